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

# About 16 MB, under the 16 MiB a location's offset reaches: the generator stops at the end
# of a net, some kilobytes past the size asked for.
"$gen" -s 16000000 -z 4 -r 3 -e expect nodelist.001
size=$(stat -c %s nodelist.001)
lines=$(wc -l < nodelist.001)
echo "nodelist: $size bytes, $lines lines"
if (( size >= 16777216 )); then
    echo "the nodelist passes 16 MiB: its last lines would not be indexed" >&2
    exit 1
fi

now() { date +%s.%N; }

# Indexing against one plain read. Both sides are started the same way (directly by this shell,
# output to /dev/null) and timed with the shell's own clock, so no helper process is counted on
# either side. The runs alternate (the order turned every round) so that a busy spell of the
# machine falls on all sides alike. cat is timed twice: as started here, and with LC_ALL=C, where
# it does not look for locale data first (about half a millisecond under a UTF-8 locale) - the
# stricter anchor.
rounds=${NDL_ROUNDS:-41}
timed() { # microseconds of one run of a command
    local t0 t1
    t0=$EPOCHREALTIME
    "$@" > /dev/null
    t1=$EPOCHREALTIME
    echo $(( ${t1/./} - ${t0/./} ))
}
sides=(cat catc ndl ndlq)
run_side() {
    case $1 in
    cat) timed cat nodelist.001 ;;
    catc) LC_ALL=C timed cat nodelist.001 ;;
    ndl) timed "$ndl" -m1000000 nodelist.001 ;;
    ndlq) timed "$ndl" -q -m1000000 nodelist.001 ;;
    esac >> "t_$1"
}
for s in "${sides[@]}"; do : > "t_$s"; done
cat nodelist.001 > /dev/null # into the page cache for both
"$ndl" -m1000000 nodelist.001 > first.txt
grep -a 'beyond 16 MB' first.txt || true
for r in $(seq "$rounds"); do
    if (( r % 2 )); then order=(0 1 2 3); else order=(3 2 1 0); fi
    for i in "${order[@]}"; do run_side "${sides[$i]}"; done
done
stats() { # median best p90 of a file of microseconds, in seconds
    sort -n "$1" | awk '{ v[NR] = $1 } END {
        printf "%.4f %.4f %.4f\n", v[int((NR + 1) / 2)] / 1e6, v[1] / 1e6, v[int(NR * 0.9 + 0.5)] / 1e6 }'
}
read -r c_med c_best c_p90 < <(stats t_cat)
read -r cc_med cc_best cc_p90 < <(stats t_catc)
echo "indexing, $rounds interleaved rounds (load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-22s %8s %8s %8s %8s %8s %10s\n' '' median best p90 'x cat' '(best)' 'x cat LC=C'
printf '%-22s %8.4f %8.4f %8.4f\n' 'cat > /dev/null' "$c_med" "$c_best" "$c_p90"
printf '%-22s %8.4f %8.4f %8.4f\n' 'LC_ALL=C cat' "$cc_med" "$cc_best" "$cc_p90"
for side in ndl ndlq; do
    read -r med bst p90 < <(stats "t_$side")
    label='klk!ndl'; [ "$side" = ndlq ] && label='klk!ndl -q'
    printf '%-22s %8.4f %8.4f %8.4f %8.2f %8.2f %10.2f\n' "$label" "$med" "$bst" "$p90" \
        "$(echo "$med / $c_med" | bc -l)" "$(echo "$bst / $c_best" | bc -l)" \
        "$(echo "$med / $cc_med" | bc -l)"
done
echo "(goal: klk!ndl at most 2x cat; ratios of medians, and of the best runs)"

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
