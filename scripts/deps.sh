#!/usr/bin/env bash
# Debian packages the build and the tests need, and those named as arguments (scripts/lint.sh
# adds its own). As root, installs what is missing; otherwise names it.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libgtest-dev libgmock-dev googletest libbenchmark-dev
      libncurses-dev socat lrzsz ifcico tmux pv procps bc "$@")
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
