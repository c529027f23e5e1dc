#!/usr/bin/env bash
# Our Zmodem against lrzsz over a socketpair (socat): sz -> zmx recv and zmx send -> rz, batches
# of several files; content and file times must arrive unchanged, rz's files with a regular
# file's mode.
set -euo pipefail
zmx="${KOLOK_BIN_DIR:?}/zmx"
for p in sz rz socat; do
    command -v "$p" >/dev/null || { echo "SKIP: $p not installed (scripts/deps.sh)"; exit 0; }
done
work=$(mktemp -d /tmp/zmx-lrzsz.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*"
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; iconv -f cp866 -t utf-8 "$f" | tail -40; }; done
    exit 1
}

mkdir -p "$work/out"
head -c 0 /dev/urandom >"$work/out/empty.bin"
head -c 1 /dev/urandom >"$work/out/one.bin"
head -c 8193 /dev/urandom >"$work/out/block.bin"
head -c 1048583 /dev/urandom >"$work/out/mega.bin"
printf 'plain text\r\nwith lines\r\n' >"$work/out/notes.txt"
t=1600000000
for f in "$work"/out/*; do touch -d "@$t" "$f"; t=$((t + 2)); done
files=(empty.bin one.bin block.bin mega.bin notes.txt)

check() { # dir
    for f in "${files[@]}"; do
        [ -f "$1/$f" ] || fail "$1/$f missing"
        cmp -s "$work/out/$f" "$1/$f" || fail "$1/$f differs"
        [ "$(stat -c %Y "$work/out/$f")" = "$(stat -c %Y "$1/$f")" ] || fail "$1/$f time not kept"
    done
}

run() { # left right
    timeout 60 socat EXEC:"$1" EXEC:"$2" || fail "socat $1 | $2 ended with $?"
}

for variant in zmodem zedzap dirzap; do
    # sz -> zmx recv (sz -8 offers 8K blocks)
    in="$work/in-$variant"
    (cd "$work/out" && run "sz -q -8 ${files[*]}" "$zmx recv --variant $variant --log $work/recv-$variant.log --list $work/list-$variant $in")
    check "$in"
    [ "$(wc -l <"$work/list-$variant")" = "${#files[@]}" ] || fail "list $variant"
    # zmx send -> rz. DirZap leaves XON, XOFF and DLE unescaped, which rz does not take: it
    # is for peers that agreed on it, so rz is not one of them.
    [ $variant = dirzap ] && continue
    rzdir="$work/rz-$variant"
    mkdir -p "$rzdir"
    args=()
    for f in "${files[@]}"; do args+=("$work/out/$f"); done
    (cd "$rzdir" && run "$zmx send --variant $variant --debug --log $work/send-$variant.log ${args[*]}" "rz -q -y")
    check "$rzdir"
    # rz gives a file the mode our ZFILE header announces: a regular file's rw-r--r--.
    for f in "${files[@]}"; do
        [ "$(stat -c %a "$rzdir/$f")" = 644 ] || fail "$rzdir/$f mode $(stat -c %a "$rzdir/$f")"
    done
    iconv -f cp866 -t utf-8 "$work/send-$variant.log" >"$work/send-$variant.txt"
    grep -q "Передача mega.bin, .*$([ $variant = zmodem ] && echo Zmodem || ([ $variant = zedzap ] && echo ZedZap || echo DirZap))-32, 1048583b" "$work/send-$variant.txt" ||
        fail "start line $variant"
done
# zmx to zmx with DirZap, the variant rz does not take.
args=()
for f in "${files[@]}"; do args+=("$work/out/$f"); done
run "$zmx send --variant dirzap --log $work/send-ours.log ${args[*]}" "$zmx recv --variant dirzap --log $work/recv-ours.log $work/ours"
check "$work/ours"
# ZedZap reaches 8K subpackets with rz; plain Zmodem stays at 1K.
grep -aq "send 8192 bytes" "$work/send-zedzap.log" || fail "no 8K blocks (zedzap)"
grep -aq "send 8192 bytes" "$work/send-zmodem.log" && fail "8K blocks in plain Zmodem"
echo "PASS"
