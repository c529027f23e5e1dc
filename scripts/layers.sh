#!/usr/bin/env bash
# The source folders' layers: prints them from the ground up (a folder uses only folders of
# lower layers) and fails when the includes between folders form a cycle, or when a folder
# includes one that its library, as CMakeLists.txt declares it with kolok_layer(), does not
# reach (such an include would link only by accident, or not at all).
set -euo pipefail
cd "$(dirname "$0")/.."

# "from to" for every folder that includes another: from uses to.
uses=$(for dir in */; do
    f=${dir%/}
    case $f in tests | bench | tools | examples | scripts | build*) continue ;; esac
    compgen -G "$f/*.cpp" >/dev/null || compgen -G "$f/*.h" >/dev/null || continue
    { grep -ho '^#include "[a-z_]*/' "$f"/*.h "$f"/*.cpp 2>/dev/null || true; } |
        sed -e 's/#include "//' -e 's#/##' | sort -u | awk -v f="$f" '$1 != f { print f, $1 }'
done)
# The declared links: "kolok_layer(name below...)", and "# layer: name below..." for a program
# built from a folder of its own.
declared=$(sed -n -e 's/^kolok_layer(\([^)]*\)).*/\1/p' -e 's/^# layer: //p' CMakeLists.txt)

awk -v uses="$uses" -v declared="$declared" '
BEGIN {
    n = split(declared, lines, "\n")
    for (i = 1; i <= n; i++) {
        k = split(lines[i], w, " ")
        folder[w[1]] = 1
        for (j = 2; j <= k; j++) link[w[1], w[j]] = 1
    }
    n = split(uses, lines, "\n")
    for (i = 1; i <= n; i++) {
        if (split(lines[i], w, " ") < 2) continue
        edge[w[1], w[2]] = 1; folder[w[1]] = 1; folder[w[2]] = 1
    }
    # Layers by the includes: a folder sits one above the highest folder it uses.
    left = 0
    for (f in folder) left++
    layer = 0
    while (left > 0) {
        placed = 0
        for (f in folder) {
            if (f in done) continue
            ready = 1
            for (g in folder) if ((f, g) in edge && !(g in done)) ready = 0
            if (ready) { now[f] = 1; placed++ }
        }
        if (!placed) {
            printf "layers: the includes form a cycle among:"
            for (f in folder) if (!(f in done)) printf " %s", f
            print ""
            exit 1
        }
        line = ""
        m = 0
        for (f in now) names[++m] = f
        for (i = 2; i <= m; i++) for (j = i; j > 1 && names[j - 1] > names[j]; j--) {
            t = names[j]; names[j] = names[j - 1]; names[j - 1] = t
        }
        for (i = 1; i <= m; i++) { line = line " " names[i]; done[names[i]] = 1; left-- }
        delete now
        printf "layer %d:%s\n", layer++, line
    }
    # Every include must follow the declared links (transitively).
    changed = 1
    while (changed) {
        changed = 0
        for (f in folder) for (g in folder) if ((f, g) in link)
            for (h in folder) if ((g, h) in link && !((f, h) in link)) { link[f, h] = 1; changed = 1 }
    }
    bad = 0
    for (f in folder) for (g in folder)
        if ((f, g) in edge && !((f, g) in link)) {
            printf "layers: %s/ includes %s/, which kolok_layer(%s ...) does not link\n", f, g, f
            bad = 1
        }
    exit bad
}'
