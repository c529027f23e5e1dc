#!/usr/bin/env bash
# Debian packages the build and the tests need. As root, installs what is missing;
# otherwise names it.
#
#   scripts/deps.sh build   building and running the mailer (and the demo)
#   scripts/deps.sh test    that and the tests: GoogleTest, Google Benchmark, clang for the
#                           sanitizer and fuzz builds, the test peers and tools (default)
set -euo pipefail
build=(cmake ninja-build g++ libncurses-dev python3)
test=(clang libgtest-dev libgmock-dev googletest libbenchmark-dev socat lrzsz ifcico crashmail tmux pv
      procps bc groff-base man-db)
case "${1:-test}" in
build) pkgs=("${build[@]}") ;;
test) pkgs=("${build[@]}" "${test[@]}") ;;
*) echo "usage: $0 [build|test]" >&2; exit 2 ;;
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
