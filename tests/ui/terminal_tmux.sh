#!/usr/bin/env bash
# Terminal mode in tmux (a private server per run) with lrzsz behind socat: see terminal_tmux.py.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in tmux socat sz rz; do
    command -v "$tool" >/dev/null || { echo "$tool missing (scripts/deps.sh installs it)"; exit 1; }
done
# Under ThreadSanitizer the program runs too slowly for the screen checks' timing; its threads
# are checked there by the unit tests.
if [ "${KOLOK_SANITIZE:-}" = thread ]; then
    echo "skipped in the ThreadSanitizer build"
    exit 77
fi
exec timeout 600 python3 "$here/terminal_tmux.py"
