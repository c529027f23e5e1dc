#!/usr/bin/env bash
# Prints a few lines of each failed test's output from a ctest log (Testing/Temporary/LastTest.log):
# the first failure message of a GoogleTest test, the last lines of any other. Run at the end of
# a failed stage, so that the end of the run's output says why.
#
#   scripts/failure_digest.sh build/Testing/Temporary/LastTest.log [lines per test]
set -u
log=$1
per=${2:-8}
[ -f "$log" ] || exit 0
awk -v per="$per" '
    function flush(   i, n, from) {
        if (!failed) return
        print "--- " name
        if (at) { from = at; n = per } else { from = count - 2; n = 3 }
        if (from < 1) from = 1
        for (i = from; i < from + n && i <= count; i++) print "    " substr(out[i], 1, 200)
    }
    / Testing: / { flush(); name = $3; count = 0; at = 0; failed = 0; inside = 0; next }
    /^Output:$/ { inside = 1; getline; next }
    /^<end of output>$/ { inside = 0; next }
    inside { out[++count] = $0; if (!at && $0 ~ /: Failure$/) at = count; next }
    /^Test Failed/ || /^Test Passed/ { failed = ($0 ~ /^Test Failed/) }
    /^Test time/ { next }
    END { flush() }
' "$log"
