#!/usr/bin/env bash
# Builds everything and runs every test. Installs missing Debian packages when run as root.
#
#   scripts/test.sh          the suite with g++, then again with clang under AddressSanitizer and
#                            UndefinedBehaviorSanitizer, with the fuzz targets run for a bounded
#                            number of iterations, then the whole suite under ThreadSanitizer (the
#                            threaded parts: log server, write-behind file processor, busy-flag
#                            thread, resume-base check, and the tests that run both ends at once)
#   scripts/test.sh quick    the g++ suite only
#
# First the layers of the source folders and the layout of the sources (.clang-format) are
# checked. Every stage builds with -Werror (KOLOK_WERROR), so a new warning of either compiler
# fails it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/deps.sh test
bash scripts/layers.sh
bash scripts/lint.sh format
mode=${1:-full}
jobs=${JOBS:-$(nproc)}

stage() { # name build-dir ctest-args... -- cmake-args...
    local name=$1 dir=$2
    shift 2
    local ctest_args=() cmake_args=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    cmake_args=("$@")
    echo "=== $name"
    cmake -S . -B "$dir" -G Ninja "${cmake_args[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
    local rc=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}" || rc=$?
    if [ $rc -ne 0 ]; then
        echo "=== $name: the failed tests said"
        bash scripts/failure_digest.sh "$dir/Testing/Temporary/LastTest.log"
        exit $rc
    fi
}

stage "g++ suite" build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLOK_WERROR=ON
[ "$mode" = quick ] && exit 0
stage "clang ASan+UBSan suite with fuzzing" build-asan -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKOLOK_SANITIZE=address -DKOLOK_FUZZ=ON \
    -DKOLOK_BENCH=OFF -DKOLOK_WERROR=ON
stage "clang TSan suite" build-tsan -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKOLOK_SANITIZE=thread -DKOLOK_BENCH=OFF \
    -DKOLOK_WERROR=ON
