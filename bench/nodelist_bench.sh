#!/usr/bin/env bash
# Nodelist benchmarks, each against a peer in the same run:
#   - indexing a generated 16 MB nodelist with klk!ndl against reading it once (cat > /dev/null);
#   - cold lookups (one new process per lookup) against grep finding the same line, and
#     warm lookups per second in one process.
#
#   bench/nodelist_bench.sh [BUILD_DIR]      (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
ndl="$build/klk!ndl"
gen="$build/ndlgen"
look="$build/bench/bench_nodelist_lookup"
for p in "$ndl" "$gen" "$look"; do [ -x "$p" ] || { echo "missing $p (build first)" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$gen" -s 16777000 -z 4 -r 3 -e expect nodelist.001
size=$(stat -c %s nodelist.001)
lines=$(wc -l < nodelist.001)
echo "nodelist: $size bytes, $lines lines"

now() { date +%s.%N; }
best() { # best of 15 runs of a command, seconds (the machine may be busy with other work)
    local b=999 t0 t1 d
    for _ in $(seq 15); do
        t0=$(now); "$@" > /dev/null; t1=$(now)
        d=$(echo "$t1 - $t0" | bc -l)
        b=$(echo "if ($d < $b) $d else $b" | bc -l)
    done
    echo "$b"
}
cat nodelist.001 > /dev/null # into the page cache for both
t_cat=$(best sh -c 'cat nodelist.001 > /dev/null')
t_ndl=$(best "$ndl" -m1000000 nodelist.001)
t_ndlq=$(best "$ndl" -q -m1000000 nodelist.001)
printf 'cat > /dev/null       %8.4f s\n' "$t_cat"
printf 'klk!ndl               %8.4f s   %.2fx cat\n' "$t_ndl" "$(echo "$t_ndl / $t_cat" | bc -l)"
printf 'klk!ndl -q            %8.4f s   %.2fx cat   (goal: at most 3x)\n' "$t_ndlq" "$(echo "$t_ndlq / $t_cat" | bc -l)"

# Cold: a new process per lookup, against starting a process that does nothing.
n=200
mapfile -t sample < <(awk 'NR % 97 == 0 && $2 == 0 { print $1 }' expect | head -n $n)
n=${#sample[@]}
t0=$(now)
for a in "${sample[@]}"; do "$look" "$work" --once "$a" > /dev/null; done
t1=$(now)
cold=$(echo "$n / ($t1 - $t0)" | bc -l)
t0=$(now)
for a in "${sample[@]}"; do /bin/true "$a"; done
t1=$(now)
peer=$(echo "$n / ($t1 - $t0)" | bc -l)
printf 'cold lookups          %8.0f /s  (new process each)\n' "$cold"
printf 'peer: /bin/true       %8.0f /s  (process start alone)\n' "$peer"
"$look" "$work" expect
