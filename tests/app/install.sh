#!/bin/bash
# cmake --install into scratch prefixes: every file under the prefix (DESTDIR and --prefix),
# the aliases beside the programs, the manual pages rendered without warnings, the service
# template naming the installed program and accepted by systemd-analyze where it exists.
set -euo pipefail
build=${KOLOK_BIN_DIR:?}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kolok-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expected='./usr/bin/klk!ndl
./usr/bin/klkndl -> klk!ndl
./usr/bin/kolok!2
./usr/bin/kolok2 -> kolok!2
./usr/lib/systemd/system/kolok@.service
./usr/share/doc/kolok/README.md
./usr/share/doc/kolok/examples/Kolok!.Ctl
./usr/share/doc/kolok/examples/Kolok!.Pwd
./usr/share/doc/kolok/examples/Kolok!.Sch
./usr/share/doc/kolok/examples/nodelist.001
./usr/share/doc/kolok/examples/nodelist.pts
./usr/share/man/man5/kolok.ctl.5
./usr/share/man/man8/klkndl.8
./usr/share/man/man8/kolok2.8'

listing() { (cd "$1" && find . -type f -printf '%p\n' -o -type l -printf '%p -> %l\n' | LC_ALL=C sort); }

# 1. DESTDIR and a prefix other than the configured one: nothing lands outside DESTDIR.
DESTDIR="$scratch/dest" cmake --install "$build" --prefix /usr > "$scratch/dest.log"
got=$(listing "$scratch/dest")
echo "installed under DESTDIR=<scratch> --prefix /usr:"
sed 's/^/    /' <<<"$got"
[ "$got" = "$(LC_ALL=C sort <<<"$expected")" ] || { diff <(LC_ALL=C sort <<<"$expected") <(echo "$got") >&2 || true; fail "installed files under DESTDIR"; }
grep -qx 'ExecStart=/usr/bin/kolok2 /etc/kolok/%i.ctl' "$scratch/dest/usr/lib/systemd/system/kolok@.service" || fail "unit's ExecStart"

# 2. --prefix alone: the same files under it, working programs behind the aliases.
prefix="$scratch/pfx"
cmake --install "$build" --prefix "$prefix" > "$scratch/pfx.log"
got=$(listing "$prefix")
[ "$got" = "$(LC_ALL=C sort <<<"${expected//.\/usr/.}")" ] || { echo "$got" >&2; fail "installed files under --prefix"; }
"$prefix/bin/kolok2" --version | grep -q 'V1.0 Linux' || fail "kolok2 --version"
"$prefix/bin/klkndl" --version | grep -q 'NodeList indexer' || fail "klkndl --version"
LANG=C.UTF-8 "$prefix/bin/kolok2" --help | grep -qF "$prefix/share/doc/kolok/examples" || fail "usage names the installed samples"
grep -qx "ExecStart=$prefix/bin/kolok2 /etc/kolok/%i.ctl" "$prefix/lib/systemd/system/kolok@.service" || fail "unit's ExecStart under --prefix"

# 3. Manual pages: rendered without a warning.
if command -v groff > /dev/null; then
    for page in "$prefix"/share/man/man*/*; do
        out=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null) || fail "groff $page"
        [ -z "$out" ] || fail "groff warnings in $page: $out"
        if command -v man > /dev/null; then
            out=$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null) || fail "man -l $page"
            [ -z "$out" ] || fail "man -l warnings in $page: $out"
        fi
    done
else
    echo "SKIP: groff not installed, manual pages not rendered"
fi

# 4. The unit, where systemd-analyze exists.
if command -v systemd-analyze > /dev/null; then
    unit="$scratch/kolok@line1.service"
    cp "$prefix/lib/systemd/system/kolok@.service" "$unit"
    out=$(systemd-analyze verify --man=no "$unit" 2>&1) || { echo "$out" >&2; fail "systemd-analyze verify"; }
    # Only complaints about this unit count (a container's own units may be odd).
    if grep -F 'kolok@' <<<"$out" >&2; then fail "systemd-analyze verify"; fi
else
    echo "SKIP: systemd-analyze not installed, unit not verified"
fi
echo "install: ok"
