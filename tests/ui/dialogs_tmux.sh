#!/usr/bin/env bash
# The operator's dialogs of the mailer's screen in tmux (a private server per run): see
# dialogs_tmux.py.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v tmux >/dev/null || { echo "tmux missing (scripts/deps.sh installs it)"; exit 1; }
exec timeout 300 python3 "$here/dialogs_tmux.py"
