#!/bin/bash
# Without GoogleTest (and Google Benchmark) the tree still configures, with the programs and
# without the tests: the demo needs nothing but the compiler, CMake and ncursesw.
set -euo pipefail
src=${KOLOK_SOURCE_DIR:?}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kolok-nogtest.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
gen=()
command -v ninja > /dev/null && gen=(-G Ninja)
cmake -S "$src" -B "$scratch" "${gen[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON > "$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log" >&2; echo "FAIL: configure without GoogleTest" >&2; exit 1; }
grep -q "GoogleTest not found: tests not built" "$scratch/configure.log" ||
    { echo "FAIL: no word that the tests are off" >&2; exit 1; }
targets=$(cmake --build "$scratch" --target help 2>/dev/null || true)
for t in kolok2 klkndl; do
    grep -q "$t" <<<"$targets" || { echo "FAIL: no target $t" >&2; exit 1; }
done
if grep -q "test_app" <<<"$targets"; then echo "FAIL: test targets without GoogleTest" >&2; exit 1; fi
echo "configure without GoogleTest: ok"
