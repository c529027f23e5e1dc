#!/usr/bin/env bash
# Debian packages the build and the tests need. As root, installs what is missing;
# otherwise names it.
#
#   scripts/deps.sh build   building and running the mailer (and the demo)
#   scripts/deps.sh test    that and the tests: GoogleTest, Google Benchmark, clang for the
#                           sanitizer and fuzz builds, the test peers and tools (default)
#   scripts/deps.sh lint    the build's, clang, the test and benchmark headers, clang-format and
#                           clang-tidy (scripts/lint.sh)
set -euo pipefail
build=(cmake ninja-build g++ libncurses-dev python3)
test=(clang libgtest-dev libgmock-dev googletest libbenchmark-dev socat lrzsz ifcico crashmail binkd tmux pv
      procps bc groff-base man-db)
case "${1:-test}" in
build) pkgs=("${build[@]}") ;;
test) pkgs=("${build[@]}" "${test[@]}") ;;
lint) pkgs=("${build[@]}" clang libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy) ;;
*) echo "usage: $0 [build|test|lint]" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
else
    echo "missing Debian packages (install them as root): ${missing[*]}" >&2
    exit 1
fi
