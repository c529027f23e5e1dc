#!/usr/bin/env bash
# Builds the mailer and runs two of them on the loopback in a scratch directory: node 2:5020/9999
# (the sample configuration of examples/) waits for calls; node 2:5020/1 has a netmail packet and
# a file for it, calls it once through the virtual modem, and stops when its queue is empty.
# The waiting mailer is then stopped through a flag file. Installs missing Debian packages when
# run as root. The directory is kept; the script prints where to look.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/deps.sh build
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target kolok2 klkndl
case "$build" in /*) mailer="$build/kolok!2" ;; *) mailer="$here/$build/kolok!2" ;; esac
work=$(mktemp -d "${TMPDIR:-/tmp}/kolok-demo.XXXXXX")

# A free loopback port for the waiting mailer's virtual modem.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# The waiting node: the sample configuration on that port, stopped by the flag "stop.flg".
mkdir -p "$work/node9999"
cp -R examples/. "$work/node9999/"
sed -i -e "s|tcp:127.0.0.1:24554|tcp:127.0.0.1:$port|" \
    -e 's|^ *Flag *"rescan.now" ReScan|&\n    Flag            "stop.flg" Exit 4|' \
    -e '0,/^ *Circle /s|^\( *\)Circle .*|\1Circle          2 1|' "$work/node9999/Kolok!.Ctl"

# The calling node: its own small configuration; it ends with 5 once nothing waits any more.
mkdir -p "$work/node1/out" "$work/node1/files"
cat > "$work/node1/Kolok!.Ctl" <<CTL
Define Miscellaneous
    Circle      2 1
    LogName     "Kolok!.Log"
    LogCharset  UTF-8
    InBound     ./inbound
    OutBound    ./out 2
    Flags       ./flags
    EmptyExit   5
    WaitMailer  60
    MaxTry      3
End
Define Modem
    Port        1
    Device      "tcp:127.0.0.1:0"
    Init        "ATZ^r"
    DialPrefix  "ATD"
    DialSuffix  "^r"
End
Define EMSI
    Address     2:5020/1
    System      "Demo caller"
    SysOp       "Demo Sysop"
End
Define 2:5020/9999
    Mode        Crash
    Phone       "127.0.0.1:$port"
    Time        CM
End
Complete.
CTL
# A netmail packet (a bare packet header is enough to travel) and a file attach.
python3 - "$work/node1/out/139c270f.cut" <<'PY'
import struct, sys
hdr = struct.pack('<HHHHHHHHHHHH', 1, 9999, 2026, 11, 22, 12, 0, 0, 0, 2, 5020, 5020)
hdr += b'\0' * (58 - len(hdr))
open(sys.argv[1], 'wb').write(hdr + b'\0\0')
PY
echo "A file from the demo caller." > "$work/node1/files/hello.txt"
echo "$work/node1/files/hello.txt" > "$work/node1/out/139c270f.clo"

# The password the sample gives 2:5020/1 on the waiting side.
pw=$(awk '$1=="2:5020/1"{print $2}' "$work/node9999/Kolok!.Pwd")
if [ -n "$pw" ]; then
    printf '2:5020/9999 %s\nComplete.\n' "$pw" > "$work/node1/Kolok!.Pwd"
fi

echo "=== node 2:5020/9999 waits on 127.0.0.1:$port"
( cd "$work/node9999" && exec "$mailer" > stdout.txt 2>&1 ) &
waiting=$!
sleep 2
echo "=== node 2:5020/1 calls it"
set +e
( cd "$work/node1" && timeout 180 "$mailer" > stdout.txt 2>&1 )
caller=$?
mkdir -p "$work/node9999/flags"
touch "$work/node9999/flags/stop.flg"
for _ in $(seq 1 60); do kill -0 "$waiting" 2>/dev/null || break; sleep 1; done
kill -0 "$waiting" 2>/dev/null && kill "$waiting"
wait "$waiting"
answered=$?
set -e

echo "=== caller ended with $caller (5: its queue was empty), waiting node with $answered (4: its stop flag)"
echo "--- received by 2:5020/9999 (inbound):"
find "$work/node9999/inbound" -type f -printf '    %P  %s bytes\n' 2>/dev/null || true
echo "--- session lines of the waiting node's log:"
grep -a -E 'сессия|Используем|Конец|Получ|Пpиним|Прин' "$work/node9999/Kolok!.Log" | sed 's/^/    /' || true
echo "Look at: $work/node9999/Kolok!.Log, $work/node1/Kolok!.Log, $work/node9999/inbound/"
