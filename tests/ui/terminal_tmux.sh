#!/usr/bin/env bash
# Terminal mode in tmux (a private server per run) with lrzsz behind socat: see terminal_tmux.py.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in tmux socat sz rz; do
    command -v "$tool" >/dev/null || { echo "$tool missing (scripts/deps.sh installs it)"; exit 1; }
done
exec timeout 600 python3 "$here/terminal_tmux.py"
