#!/usr/bin/env bash
# The mailer's screen in tmux (a private server per run): see screen_tmux.py.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v tmux >/dev/null || { echo "tmux missing (scripts/deps.sh installs it)"; exit 1; }
exec timeout 600 python3 "$here/screen_tmux.py"
