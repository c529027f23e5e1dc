#!/usr/bin/env bash
# Checks the tracked sources against .clang-format and runs the checks of .clang-tidy over the
# compile database of a clang configuration in build-lint (configured only, not built).
# Installs what it needs (scripts/deps.sh lint) when run as root.
#
#   scripts/lint.sh          both
#   scripts/lint.sh format   clang-format only
#   scripts/lint.sh tidy     clang-tidy only (JOBS instances at once, default the processor count)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/deps.sh lint
mode=${1:-all}
jobs=${JOBS:-$(nproc)}
status=0

if [ "$mode" = all ] || [ "$mode" = format ]; then
    echo "=== clang-format"
    git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror || status=1
fi
if [ "$mode" = all ] || [ "$mode" = tidy ]; then
    echo "=== clang-tidy"
    cmake -S . -B build-lint -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    run-clang-tidy -p build-lint -j "$jobs" -quiet "^$here/" || status=1
fi
exit $status
