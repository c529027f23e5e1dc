#!/usr/bin/env bash
# Zmodem throughput against lrzsz, measured in the same run, printed as ratios.
#   bench/zmodem_throughput.sh [BUILD_DIR]
# 1. Unthrottled socketpair (socat): sz->rz is the reference; ours->ours, zmx send->rz and
#    sz->zmx recv are printed as ratios to it, and our plain Zmodem (1 KB subpackets) sending
#    to rz as a ratio to sz's plain Zmodem to rz. Then, with strace, the system calls per MB
#    of each sending side and of our receiving side (SKIP_STRACE=1 leaves them out).
# 2. A 115200 bit/s line (11,520 bytes/s each way, pv in both directions through fifos) with
#    incompressible data: ZedZap and DirZap (ours at both ends) and sz->rz, as a share of the
#    line's capacity.
# FAST_MB (default 50) and SLOW_KB (default 1024) set the file sizes; ROUNDS (default 5) how
# often part 1 runs all pairings in turn (ratios are taken within a round, then the median and
# range are printed); SKIP_FAST=1 runs only 2, SKIP_SLOW=1 only 1.
set -euo pipefail
build=${1:-build}
zmx=$(cd "$build" && pwd)/zmx
for p in sz rz socat pv; do command -v $p >/dev/null || { echo "needs $p (scripts/deps.sh)"; exit 1; }; done
work=$(mktemp -d /tmp/zmx-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
fast_mb=${FAST_MB:-50}
slow_kb=${SLOW_KB:-1024}
head -c $((fast_mb * 1000000)) /dev/urandom >"$work/fast.bin"
head -c $((slow_kb * 1024)) /dev/urandom >"$work/slow.bin"

seconds() { # command... -> wall seconds on stdout
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
}
fresh() { rm -rf "$work/in"; mkdir -p "$work/in"; }
pair() { (cd "$work/in" && timeout 600 socat EXEC:"$1" EXEC:"$2"); }
verify() { cmp -s "$work/$1" "$work/in/$1" || { echo "transfer of $1 failed"; exit 1; }; }

fast() { # label left right
    fresh
    local t
    t=$(seconds pair "$2" "$3")
    verify fast.bin
    echo "$t"
}
rate() { echo "scale=1; $fast_mb / $1" | bc -l; }

if [ -z "${SKIP_FAST:-}" ]; then
rounds=${ROUNDS:-5}
echo "== unthrottled socketpair, $fast_mb MB random, $rounds rounds taking turns =="
: >"$work/times"
for ((r = 1; r <= rounds; r++)); do
    ref=$(fast "sz->rz" "sz -q -8 $work/fast.bin" "rz -q -y")
    ours=$(fast "ours" "$zmx send --variant zedzap $work/fast.bin" "$zmx recv --variant zedzap $work/in")
    dz=$(fast "ours dirzap" "$zmx send --variant dirzap $work/fast.bin" "$zmx recv --variant dirzap $work/in")
    tx=$(fast "zmx->rz" "$zmx send --variant zedzap $work/fast.bin" "rz -q -y")
    rx=$(fast "sz->zmx" "sz -q -8 $work/fast.bin" "$zmx recv --variant zedzap $work/in")
    plain=$(fast "sz plain->rz" "sz -q $work/fast.bin" "rz -q -y")
    zm=$(fast "zmx zmodem->rz" "$zmx send --variant zmodem $work/fast.bin" "rz -q -y")
    echo "$ref $ours $dz $tx $rx $plain $zm" >>"$work/times"
done
# Per round: each pairing's ratio to its reference of the same round; the median and the range.
python3 - "$work/times" "$fast_mb" <<'PY'
import statistics, sys
rounds = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
mb = float(sys.argv[2])
# name, column, column of its reference (None: a reference)
rows = [("sz -8 -> rz (reference)", 0, None), ("ours ZedZap -> ours", 1, 0),
        ("ours DirZap -> ours", 2, 0), ("zmx send -> rz", 3, 0), ("sz -8 -> zmx recv", 4, 0),
        ("sz -> rz (plain, reference)", 5, None), ("zmx send zmodem -> rz", 6, 5)]
for name, i, ref in rows:
    t = [r[i] for r in rounds]
    if ref is None:
        print("%-28s %8.1f MB/s  (median of %d; %.1f-%.1f)" % (name, mb / statistics.median(t), len(t), mb / max(t), mb / min(t)))
        continue
    ratio = [r[ref] / r[i] for r in rounds]
    print("%-28s %8.1f MB/s  ratio median %.2f, range %.2f-%.2f" % (name, mb / statistics.median(t), statistics.median(ratio), min(ratio), max(ratio)))
PY

if [ -z "${SKIP_STRACE:-}" ] && command -v strace >/dev/null; then
    echo "== system calls per MB (strace -f -c, $fast_mb MB) =="
    calls() { # side label left right: strace on the left (send) or right (recv) program
        fresh
        local out="$work/strace.txt" l=$3 r=$4
        if [ "$1" = send ]; then l="strace -f -c -o $out $l"; else r="strace -f -c -o $out $r"; fi
        pair "$l" "$r"
        verify fast.bin
        awk -v mb="$fast_mb" -v label="$2" '$NF == "total" { printf "%-40s %8.0f per MB\n", label, $(NF-2) / mb }' "$out"
    }
    calls send "sz -8 (ZedZap-sized) sending to rz" "sz -q -8 $work/fast.bin" "rz -q -y"
    calls send "sz (plain Zmodem) sending to rz" "sz -q $work/fast.bin" "rz -q -y"
    calls send "zmx send zedzap to rz" "$zmx send --variant zedzap $work/fast.bin" "rz -q -y"
    calls send "zmx send zmodem to rz" "$zmx send --variant zmodem $work/fast.bin" "rz -q -y"
    calls recv "zmx recv zedzap from zmx" "$zmx send --variant zedzap $work/fast.bin" "$zmx recv --variant zedzap $work/in"
    calls recv "rz from sz -8" "sz -q -8 $work/fast.bin" "rz -q -y"
fi

fi

[ -n "${SKIP_SLOW:-}" ] && exit 0
echo "== 115200 bit/s line (11520 bytes/s each way), $slow_kb KB random =="
slow() { # left right -> seconds
    fresh
    rm -f "$work/a2b" "$work/b2a"
    mkfifo "$work/a2b" "$work/b2a"
    local t0 t1
    t0=$(date +%s.%N)
    (cd "$work/in" && $1 <"$work/b2a" | pv -q -L 11520 >"$work/a2b") &
    local left=$!
    (cd "$work/in" && $2 <"$work/a2b" | pv -q -L 11520 >"$work/b2a")
    wait $left || true
    t1=$(date +%s.%N)
    verify slow.bin
    echo "$t1 - $t0" | bc -l
}
share() { echo "scale=1; $slow_kb * 1024 * 100 / ($1 * 11520)" | bc -l; }
relay=$( { t0=$(date +%s.%N); pv -q -L 11520 <"$work/slow.bin" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; } )
szrz=$(slow "sz -q -8 $work/slow.bin" "rz -q -y")
zz=$(slow "$zmx send --variant zedzap $work/slow.bin" "$zmx recv --variant zedzap $work/in")
dd=$(slow "$zmx send --variant dirzap $work/slow.bin" "$zmx recv --variant dirzap $work/in")
printf "%-28s %6s %% of capacity\n" "bare relay" "$(share "$relay")" "sz -8 -> rz" "$(share "$szrz")" \
    "ours ZedZap" "$(share "$zz")" "ours DirZap" "$(share "$dd")"
printf "ratios to sz -> rz: ZedZap %s, DirZap %s\n" "$(echo "scale=3; $szrz / $zz" | bc -l)" \
    "$(echo "scale=3; $szrz / $dd" | bc -l)"
