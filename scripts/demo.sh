#!/usr/bin/env bash
# Builds the mailer and runs it on the sample configuration of examples/ in a
# scratch directory that is removed afterwards. Installs missing Debian packages when run as
# root. Extra arguments go to the mailer (for example: dump).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target kolok2 klkndl
work=$(mktemp -d "${TMPDIR:-/tmp}/kolok-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R examples/. "$work/"
cd "$work"
set +e
"$here/$build/kolok!2" "$@"
rc=$?
set -e
echo "(kolok!2 ended with exit code $rc; demo directory $work removed)"
exit "$rc"
