#!/usr/bin/env bash
# The operator's pop-ups in tmux (a private server per run): see popups_tmux.py.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v tmux >/dev/null || { echo "tmux missing (scripts/deps.sh installs it)"; exit 1; }
exec timeout 300 python3 "$here/popups_tmux.py"
