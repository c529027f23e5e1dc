#!/usr/bin/env bash
# ifcico as a test peer over loopback TCP (raw; telnet with IFCICO_TELNET=1).
#
#   ifcico_peer.sh config DIR ADDRESS [REMOTE PASSWORD]
#       writes DIR/ifcico.cfg for an ifcico with ADDRESS (e.g. 2:5020/2@fidonet), its
#       directories under DIR, and a session password for REMOTE when given.
#   ifcico_peer.sh answer DIR PORT
#       answers one connection on 127.0.0.1:PORT, then ends (runs in the foreground).
#   ifcico_peer.sh call DIR PORT ADDRESS
#       calls 127.0.0.1:PORT as ADDRESS's system (z:n/f[.p]) and ends with the session.
#   ifcico_peer.sh
#       self-check: one ifcico calls another; the suite runs this.
#
# Every run is bounded (timeout). Logs: DIR/log, DIR/debug (with the EMSI_DAT packets), DIR/err.
set -euo pipefail
IFCICO=${IFCICO:-/usr/lib/ifmail/ifcico}
LIMIT=${IFCICO_LIMIT:-30}
TELNET=${IFCICO_TELNET:-0} # its -t mode: 0 raw TCP, 1 telnet
DEBUG=${IFCICO_DEBUG:-j} # its debug letters or level: j EMSI packets, 32 everything (Zmodem headers)

have_peer() { [ -x "$IFCICO" ] && command -v socat >/dev/null; }

# z:n/f[.p][@domain] -> ifcico's node name (f2.n5020.z2, p3.f2.n5020.z2)
node_name() {
    local a=${1%@*} z n f p=""
    z=${a%%:*}; a=${a#*:}; n=${a%%/*}; a=${a#*/}
    f=${a%%.*}; [ "$a" != "$f" ] && p=${a#*.}
    if [ -n "$p" ] && [ "$p" != 0 ]; then echo "p$p.f$f.n$n.z$z"; else echo "f$f.n$n.z$z"; fi
}

config() {
    local dir=$1 addr=$2 remote=${3:-} pass=${4:-}
    mkdir -p "$dir"/{inbound,listinbound,protinbound,outbound,public,nodelist}
    local a=${addr%@*}
    {
        echo "logfile $dir/log"
        echo "debugfile $dir/debug"
        echo "errfile $dir/err"
        echo "address $addr"
        echo "inbound $dir/inbound"
        echo "listinbound $dir/listinbound"
        echo "protinbound $dir/protinbound"
        echo "outbound $dir/outbound"
        echo "public $dir/public"
        echo "nodelist $dir/nodelist"
        echo "sequencer $dir/seq"
        echo "options NoHold NoTcp NoHydra NoJanus"
        echo "Name ifcico peer $a"
        echo "Location Loopback"
        echo "SysOp Test Sysop"
        echo "Phone -Unpublished-"
        echo "Speed 115200"
        echo "Flags XA,IFC"
        if [ -n "$remote" ]; then echo "password $remote $pass"; fi
    } >"$dir/ifcico.cfg"
    echo "$dir/ifcico.cfg"
}

answer() {
    local dir=$1 port=$2
    exec timeout "$LIMIT" socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" \
        EXEC:"$IFCICO -I $dir/ifcico.cfg -x$DEBUG -t$TELNET",nofork
}

call() {
    local dir=$1 port=$2 addr=$3
    exec timeout "$LIMIT" "$IFCICO" -I "$dir/ifcico.cfg" -x"$DEBUG" -t"$TELNET" -a "127.0.0.1:$port" "$(node_name "$addr")"
}

# true when something listens on 127.0.0.1:PORT (without connecting to it)
listening() {
    local hex
    hex=$(printf '%04X' "$1")
    grep -q "^ *[0-9]*: 0100007F:$hex 00000000:0000 0A" /proc/net/tcp 2>/dev/null
}

wait_listening() {
    for _ in $(seq 100); do listening "$1" && return 0; sleep 0.02; done
    return 1
}

held_port() {
    local lock=${TMPDIR:-/tmp}/kolok-test-ports/$1
    [ -e "$lock" ] && command -v flock >/dev/null && ! flock -n "$lock" true
}

free_port() {
    local p
    for _ in $(seq 50); do
        p=$((20000 + RANDOM % 12000)) # below the ephemeral ports of outgoing connections
        # Not one a test program holds for a listener it is about to start
        # (tests/support/loopback_port.h).
        if ! listening "$p" && ! held_port "$p"; then echo "$p"; return; fi
    done
    return 1
}

self_check() {
    if ! have_peer; then
        echo "ifcico or socat missing: nothing to check"
        return 0
    fi
    local tmp port rc=0 apid
    tmp=$(mktemp -d)
    config "$tmp/a" 2:5020/2@fidonet 2:5020/1 SECRET >/dev/null
    config "$tmp/c" 2:5020/1@fidonet 2:5020/2 SECRET >/dev/null
    # A port found free may be taken before socat binds it: another one then.
    for try in 1 2 3 4 5; do
        port=$(free_port)
        (IFCICO_LIMIT=20 answer "$tmp/a" "$port") &
        apid=$!
        wait_listening "$port" && break
        kill "$apid" 2>/dev/null || true
        wait "$apid" 2>/dev/null || true
        if [ "$try" = 5 ]; then echo "no listener on $port"; rm -rf "$tmp"; return 1; fi
    done
    (IFCICO_LIMIT=20 call "$tmp/c" "$port" 2:5020/2) || rc=$?
    wait "$apid" || true
    if ! grep -q "EMSI_DAT" "$tmp/c/debug" 2>/dev/null; then
        echo "ifcico call did not reach EMSI (rc $rc)"
        cat "$tmp/c/log" "$tmp/c/err" 2>/dev/null
        rm -rf "$tmp"
        return 1
    fi
    echo "ifcico peers ran a session"
    rm -rf "$tmp"
}

case ${1:-} in
config) shift; config "$@" ;;
answer) shift; answer "$@" ;;
call) shift; call "$@" ;;
node) shift; node_name "$@" ;;
port) free_port ;;
"") self_check ;;
*) echo "usage: $0 config|answer|call ..." >&2; exit 2 ;;
esac
