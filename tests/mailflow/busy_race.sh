#!/usr/bin/env bash
# Two processes claim the same 1,000 busy flags at once: every round has exactly one winner.
set -euo pipefail
bin="${KOLOK_BIN_DIR:?}/tests/test_mailflow"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
rounds=1000
run() {
    KOLOK_BUSY_RACE_DIR="$dir" KOLOK_BUSY_RACE_ID=$1 KOLOK_BUSY_RACE_PEER=$2 \
        KOLOK_BUSY_RACE_ROUNDS=$rounds timeout 300 "$bin" --gtest_filter=BusyRace.Child \
        >"$dir/log.$1" 2>&1
}
run a b & pa=$!
run b a & pb=$!
sleep 0.2
touch "$dir/go"
rc=0
wait $pa || rc=1
wait $pb || rc=1
if [ $rc -ne 0 ]; then cat "$dir"/log.*; exit 1; fi
total=$(cat "$dir/won.a" "$dir/won.b" | wc -l)
distinct=$(cat "$dir/won.a" "$dir/won.b" | sort -u | wc -l)
flags=$(ls "$dir/out" | grep -c '\.bsy$')
echo "a won $(wc -l <"$dir/won.a"), b won $(wc -l <"$dir/won.b"), flags $flags"
[ "$total" -eq $rounds ] && [ "$distinct" -eq $rounds ] && [ "$flags" -eq $rounds ]
