#!/usr/bin/env bash
# Builds the mailer and runs it on the sample configuration of examples/ (a virtual modem on
# 127.0.0.1) in a scratch directory that is removed afterwards. Ctrl-C ends the demo: the mailer
# itself ignores an interrupt, so the script asks it to terminate. Installs missing Debian
# packages when run as root. Extra arguments go to the mailer (for example: dump).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target kolok2 klkndl
work=$(mktemp -d "${TMPDIR:-/tmp}/kolok-demo.XXXXXX")
cp -R examples/. "$work/"
cd "$work"
echo "(demo directory $work; Ctrl-C ends the demo)"
"$here/$build/kolok!2" "$@" &
mailer=$!
trap 'kill -TERM "$mailer" 2>/dev/null || true' INT TERM
set +e
wait "$mailer"
rc=$?
[ $rc -gt 128 ] && { wait "$mailer"; rc=$?; } # the wait was cut short by the trap
set -e
if [ -f Kolok!.Log ]; then
    echo "--- the end of Kolok!.Log:"
    tail -n 15 Kolok!.Log | tr -d '\r'
fi
cd / && rm -rf "$work"
echo "(kolok!2 ended with exit code $rc)"
exit "$rc"
