#!/usr/bin/env python3
"""The mailer's screen in tmux: layout at 80x25 and 132x43, colours (defaults and MONO), the
queue's flavour colours, the keys Ctrl-Q, Space, Alt-Q and Alt-X, a resize to 100x30, and a
session with a second mailer (monitor, progress, CD lamp, time on line). Each run uses its own
tmux server (-L) and ends only that server."""
import fcntl
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("KOLOK_BIN_DIR", "build")
MAILER = os.path.abspath(os.path.join(BIN, "kolok!2"))
FAILS = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILS.append(what)
    return cond


def tidy(root):
    """The run's folder: removed when every check passed, else kept for a look."""
    if not FAILS:
        shutil.rmtree(root, ignore_errors=True)
    else:
        print("kept", root)


def outcome():
    """Prints the count of failed checks; returns the exit code."""
    print("%d failed" % len(FAILS))
    return 1 if FAILS else 0


_HELD_PORTS = []  # lock files of the ports handed out, open until the script ends


def free_port():
    """A loopback port nothing listens on, which the program started later listens on: below
    the ephemeral ports and held by a lock on a file named after it, as the C++ tests do it
    (tests/support/loopback_port.h), so that no other test takes it meanwhile."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    first = 20000
    if low > first + 1000:
        folder = os.path.join(os.environ.get("TMPDIR") or "/tmp", "kolok-test-ports")
        os.makedirs(folder, exist_ok=True)
        start = os.getpid() * 7919 + len(_HELD_PORTS)
        for k in range(2000):
            port = first + (start + k) % (low - first)
            lock = open(os.path.join(folder, str(port)), "a")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                with socket.socket() as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.bind(("127.0.0.1", port))
            except OSError:
                lock.close()
                continue
            _HELD_PORTS.append(lock)
            return port
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Tmux:
    def __init__(self, name, width, height, command, env):
        self.sock = "kolok-screen-%d-%s" % (os.getpid(), name)
        envs = []
        for k, v in env.items():
            envs += ["-e", "%s=%s" % (k, v)]
        subprocess.run(["tmux", "-L", self.sock, "-f", "/dev/null", "new-session", "-d",
                        "-x", str(width), "-y", str(height)] + envs + [command], check=True)

    def run(self, *args):
        return subprocess.run(["tmux", "-L", self.sock] + list(args), capture_output=True,
                              text=True).stdout

    def keys(self, *keys):
        self.run("send-keys", *keys)

    def text(self):
        return self.run("capture-pane", "-p").split("\n")

    def cells(self):
        return parse_sgr(self.run("capture-pane", "-p", "-e"))

    def kill(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], capture_output=True)


def parse_sgr(out):
    """Rows of cells (char, fg, bg, bold); fg/bg are SGR colour numbers 0-7 or None."""
    rows = []
    fg = bg = None
    bold = False
    for line in out.split("\n"):
        row = []
        i = 0
        while i < len(line):
            m = re.match(r"\x1b\[([0-9;]*)m", line[i:])
            if m:
                ps = [int(p) if p else 0 for p in m.group(1).split(";")]
                j = 0
                while j < len(ps):
                    p = ps[j]
                    if p == 0:
                        fg = bg = None
                        bold = False
                    elif p == 1:
                        bold = True
                    elif p == 22:
                        bold = False
                    elif 30 <= p <= 37:
                        fg = p - 30
                    elif p == 39:
                        fg = None
                    elif 40 <= p <= 47:
                        bg = p - 40
                    elif p == 49:
                        bg = None
                    elif 90 <= p <= 97:
                        fg, bold = p - 90, True
                    elif p in (38, 48) and j + 2 < len(ps) and ps[j + 1] == 5:
                        n = ps[j + 2]
                        if p == 38:
                            fg, bold = (n - 8, True) if 8 <= n < 16 else (n, bold)
                        else:
                            bg = n
                        j += 2
                    j += 1
                i += m.end()
                continue
            m = re.match(r"\x1b[^a-zA-Z]*[a-zA-Z]", line[i:])
            if m:
                i += m.end()
                continue
            row.append((line[i], fg, bg, bold))
            i += 1
        rows.append(row)
    return rows


def row_text(cells, r):
    return "".join(c[0] for c in cells[r - 1]) if r - 1 < len(cells) else ""


def at(cells, col, r):
    row = cells[r - 1] if r - 1 < len(cells) else []
    return row[col - 1] if col - 1 < len(row) else (" ", None, None, False)


# The bounds of the waits are stretched by this factor: a loaded machine (a sanitizer build on
# two cores) draws the screen late, and a wait that holds returns as soon as it does.
WAIT_SCALE = float(os.environ.get("KOLOK_TMUX_WAIT_SCALE", "3"))


def wait_for(pane, pred, seconds=15.0, step=0.2, scaled=True):
    end = time.time() + (seconds * WAIT_SCALE if scaled else seconds)
    while time.time() < end:
        t = pane.text()
        if pred(t):
            return t
        time.sleep(step)
    return None


def log_text(work):
    try:
        with open(work + "/Kolok!.Log", encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_log(work, text, seconds=15):
    """Waits for a text in the log file (the log server writes it out within 10 seconds)."""
    end = time.time() + seconds
    while time.time() < end:
        if text in log_text(work):
            return True
        time.sleep(0.3)
    return False


def packet(path):
    hdr = struct.pack("<HHHHHHHHHHHH", 1, 9999, 2026, 11, 22, 12, 0, 0, 0, 2, 5020, 5020)
    hdr += b"\0" * (58 - len(hdr))
    with open(path, "wb") as f:
        f.write(hdr + b"\0\0")


def node(work, port, dead, video, extra=0):
    os.makedirs(work + "/out", exist_ok=True)
    os.makedirs(work + "/flags", exist_ok=True)
    with open(work + "/Kolok!.Ctl", "w") as f:
        f.write("""Define Miscellaneous
    Circle      600 300
    LogName     "Kolok!.Log"
    LogCharset  UTF-8
    InBound     ./inbound
    OutBound    ./out 2
    Flags       ./flags
    WaitMailer  60
    MaxTry      3
End
Define Modem
    Port        1
    Device      "tcp:127.0.0.1:%d"
    Init        "ATZ^r"
    Answer      "ATA^r"
    DialPrefix  "ATD"
    DialSuffix  "^r"
    Window      Yes
    WindowAt    3 3
    WindowOff   5
End
Define EMSI
    Address     2:5020/9999
    System      "Screen node"
    SysOp       "Screen Sysop"
End
Define Video
%s
End
Define KEYS
    f10         Log "Operator mark"
    f9          Exec "echo CHILD-WAS-HERE; sleep 2"
End
Define 2:5020/1
    Mode        Crash
    Phone       "127.0.0.1:%d"
    Time        CM
End
Define 2:5020/2
    Phone       "127.0.0.1:%d"
    Time        CM
End
Complete.
""" % (port, video, dead, dead))
    # Crash mail for 2:5020/1, normal for /2, hold for /3.
    packet(work + "/out/139c0001.cut")
    packet(work + "/out/139c0002.out")
    packet(work + "/out/139c0003.hut")
    for n in range(extra):  # more hold entries than the queue area has rows
        packet(work + "/out/139c%04x.hut" % (0x100 + n))


def caller(work, port, size, sparse=False):
    os.makedirs(work + "/out", exist_ok=True)
    os.makedirs(work + "/files", exist_ok=True)
    with open(work + "/Kolok!.Ctl", "w") as f:
        f.write("""Define Miscellaneous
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
    System      "Caller"
    SysOp       "Caller Sysop"
End
Define 2:5020/9999
    Mode        Crash
    Phone       "127.0.0.1:%d"
    Time        CM
End
Complete.
""" % port)
    packet(work + "/out/139c270f.cut")
    with open(work + "/files/big.bin", "wb") as f:
        if sparse:
            f.truncate(size)
        else:
            f.write(os.urandom(size))
    with open(work + "/out/139c270f.clo", "w") as f:
        f.write(work + "/files/big.bin\n")


def start(name, width, height, work):
    cmd = "cd '%s' && '%s'; echo EXIT=$?; sleep 600" % (work, MAILER)
    pane = Tmux(name, width, height, cmd, {"TERM": "screen", "LANG": "C.UTF-8"})
    up = wait_for(pane, lambda t: any("Запущена статусная" in l for l in t), 20)
    check(up is not None, "%s: the screen comes up with the status line thread's log line" % name)
    return pane


def layout(pane, name, w, h, first=True):
    # The modem monitor shows the modem's initialisation and hides after WindowOff seconds.
    if first:
        wait_for(pane, lambda t: any(" Модем " in l for l in t), 4)
    wait_for(pane, lambda t: not any(" Модем " in l for l in t), 12)
    time.sleep(0.7)
    c = pane.cells()
    check(row_text(c, 2).startswith("╔═") and at(c, w, 2)[0] == "╗" and at(c, w - 29, 2)[0] == "╤",
          "%s: row 2 frame ╔ ═ ╤ at W-29 ╗ at W" % name)
    check(row_text(c, 2)[3:13] == " Протокол ", "%s: ' Протокол ' from column 4" % name)
    check(row_text(c, 2)[w - 28:w - 18] == " Действие ", "%s: ' Действие ' from column W-27" % name)
    check(row_text(c, 12).startswith("╟─") and row_text(c, 12)[3:12] == " Очеpедь " and
          at(c, w - 29, 12)[0] == "┴" and at(c, w, 12)[0] == "╢",
          "%s: row 12 ╟ ' Очеpедь ' ┴ ╢" % name)
    check(all(at(c, 1, r)[0] == "║" and at(c, w, r)[0] == "║" for r in range(3, h - 1) if r != 12),
          "%s: side frames on rows 3..H-2" % name)
    check(all(at(c, w - 29, r)[0] == "│" for r in range(3, 12)), "%s: separator at W-29" % name)
    check(row_text(c, h - 1).startswith("╚═") and at(c, w, h - 1)[0] == "╝",
          "%s: row H-1 ╚ ═ ╝" % name)
    top = row_text(c, 1)
    check(top.startswith(" 2:5020/9999 │ Screen node, Screen Sysop"), "%s: top line identity" % name)
    check(re.search(r"│ [0-9:]+ │ \d\d%$", top.rstrip()) is not None and len(top.rstrip()) == w - 9,
          "%s: uptime and on-line share end 9 columns before the edge: %r" % (name, top.rstrip()[-20:]))
    st = row_text(c, h)
    check(st[43:46] == "DTR" and st[47:50] == "CTS" and st[58:60] == "CD" and "│ COM1" in st,
          "%s: status line lamps at 44/48/59 and the port: %r" % (name, st))
    check(re.match(r"\* +\d+[mg] +│ \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d │", st) is not None,
          "%s: free space and date on the status line" % name)
    check(sum(1 for r in range(3, 12) if re.match(r"║\d\d:\d\d ", row_text(c, r))) >= 5,
          "%s: log lines in the log area" % name)
    check("Действие:" in row_text(c, 4)[w - 28:], "%s: 'Действие:' on action line 2" % name)
    return c


def colour_case(c, w, h, mono):
    name = "MONO" if mono else "colour"
    # Logical PC colours to SGR numbers: blue 4, cyan 6, yellow 3, white 7, red 1.
    action = at(c, 3, 13)   # queue header row inside the frame
    status = at(c, 20, h)
    border = at(c, 5, 2)
    lamp_off = at(c, 56, h)  # RI
    if not mono:
        check(action[1:] == (6, 4, True), "%s: Action light cyan on blue %r" % (name, action))
        check(status[1:3] == (0, 7) and not status[3], "%s: Status black on grey %r" % (name, status))
        check(border[1:] == (7, 4, True), "%s: Border white on blue %r" % (name, border))
        check(lamp_off[1:3] == (0, 7), "%s: lamp off black on grey %r" % (name, lamp_off))
        lamp_on = [at(c, col, h) for col in range(44, 47)]
        check(all(x[1:3] == (1, 7) for x in lamp_on), "%s: DTR lit red on grey %r" % (name, lamp_on[0]))
    else:
        check(action[1] in (None, 7) and action[2] in (None, 0) and not action[3],
              "%s: Action grey on black %r" % (name, action))
        check(border[1] in (None, 7) and border[2] in (None, 0), "%s: Border grey on black %r" % (name, border))
        check(status[1:3] == (0, 7), "%s: Status black on grey %r" % (name, status))
        lamp_on = at(c, 44, h)
        check(lamp_on[1] in (None, 7) and lamp_on[2] in (None, 0),
              "%s: lamp on grey on black %r" % (name, lamp_on))


def queue_colours(c, mono):
    rows = {}
    for r in range(14, 24):
        t = row_text(c, r)
        for node in ("5020/1 ", "5020/2 ", "5020/3 "):
            if node in t:
                rows[node.strip()] = (t, at(c, 4, r))
    check(len(rows) == 3, "queue shows the three entries: %r" % sorted(rows))
    if mono or len(rows) != 3:
        return
    # The cursor line (first entry) is QueuePtr; the others in their flavour colours.
    expect = {"5020/1": [(3, 4, True), (5, 4, False)], "5020/2": [(7, 4, True), (5, 4, False)],
              "5020/3": [(7, 4, False), (5, 4, False)]}
    for n, (t, cell) in rows.items():
        check(cell[1:] in expect[n], "queue %s in its colour %r: %s" % (n, cell[1:], t.strip()[:40]))
    check(sum(1 for t, _ in rows.values() if t.lstrip("║").startswith("►")) == 1,
          "one entry carries the cursor mark")


def action_line(pane, w):
    return row_text(pane.cells(), 4)[w - 28:w - 1]


def main():
    if not shutil.which("tmux"):
        print("tmux missing")
        return 1
    root = tempfile.mkdtemp(prefix="kolok-screen.")
    panes = []
    try:
        # --- 80 x 25, default colours, keys, resize, session, Alt-X
        port, dead = free_port(), free_port()
        work = root + "/n80"
        node(work, port, dead, "")
        pane = start("80x25", 80, 25, work)
        panes.append(pane)
        c = layout(pane, "80x25", 80, 25)
        colour_case(c, 80, 25, False)
        queue_colours(c, False)

        # Ctrl-Q: quick pause (1 s) and back.
        pane.keys("C-q")
        quick = wait_for(pane, lambda t: re.search(r"Пауза [01] сек\.", "".join(t)) is not None, 5)
        check(quick is not None, "Ctrl-Q: the pause becomes 1 second")
        pane.keys("C-q")
        slow = wait_for(pane, lambda t: re.search(r"Пауза [0-9]{3} сек\.", "".join(t)) is not None, 5)
        check(slow is not None, "Ctrl-Q again: the Circle pause is back")
        # Alt-Q: rescan now ("Пpосканиpовано" once more in the log).
        log = work + "/Kolok!.Log"

        def last_log(t):
            lines = [l[1:50].rstrip() for l in t[2:11] if re.match(r"║\d\d:\d\d ", l)]
            return lines[-1] if lines else ""
        # Alt-I: the modem's dialogue shows in the monitor, which covers the log for a while.
        pane.keys("M-i")
        check(wait_for(pane, lambda t: sum(l.count("ATZ") for l in t) >= 1 and
                       any(" Модем " in l for l in t), 5) is not None,
              "Alt-I: the modem is initialised (its dialogue in the monitor)")
        wait_for(pane, lambda t: not any(" Модем " in l for l in t), 12)
        pane.keys("M-q")
        rescanned = wait_for(pane, lambda t: "Пpосканиpовано" in last_log(t), 5)
        check(rescanned is not None, "Alt-Q: the outbound is rescanned")
        # A KEYS record: F10 logs its text.
        pane.keys("F10")
        check(wait_for(pane, lambda t: "Operator mark" in last_log(t), 5) is not None,
              "F10 (KEYS record): its Log action runs")

        # F9 (Exec): the program gets the terminal, the screen comes back afterwards.
        pane.keys("F9")
        child = wait_for(pane, lambda t: any("CHILD-WAS-HERE" in l for l in t), 5, 0.1)
        check(child is not None and pane.run("display", "-p", "#{alternate_on}").strip() == "0",
              "F9 (Exec): the program runs on the terminal, the full screen left")
        back = wait_for(pane, lambda t: t[1].startswith("╔═") and "DTR" in t[24], 10)
        alt = pane.run("display", "-p", "#{alternate_on}").strip()
        check(back is not None and alt == "1",
              "F9 (Exec): the screen comes back whole after the program (%s, %s)"
              % (back is not None, alt))

        # Ctrl-Down and Ctrl-Up move the queue cursor.
        def cursor_on(t):
            rows = [l for l in t[13:23] if "►" in l]
            return rows[0].split()[0].lstrip("║►") if rows else ""
        pane.keys("C-Down")
        check(wait_for(pane, lambda t: cursor_on(t) == "2:5020/2", 5) is not None,
              "Ctrl-Down: the queue cursor moves to the next entry")
        pane.keys("C-Up")
        check(wait_for(pane, lambda t: cursor_on(t) == "2:5020/1", 5) is not None,
              "Ctrl-Up: the queue cursor moves back")
        # Space: the pause ends and the crash entry is called.
        pane.keys("Space")
        end = time.time() + 20
        called = False
        while time.time() < end and not called:
            time.sleep(0.3)
            called = "Вызываю" in open(log, encoding="utf-8", errors="replace").read()
        check(called, "Space: the pause ends and the crash entry is called")

        # Resize to 100 x 30: the layout follows.
        pane.run("resize-window", "-x", "100", "-y", "30")
        time.sleep(1.5)
        layout(pane, "100x30", 100, 30, first=False)

        # A session: another mailer calls with a file.
        raw = root + "/pane.raw"
        pane.run("pipe-pane", "-o", "cat >> '%s'" % raw)
        cw = root + "/caller"
        caller(cw, port, 40 * 1024 * 1024)
        p = subprocess.Popen([MAILER], cwd=cw, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seen = {"monitor": False, "cd": False, "online": False, "progress": False, "full": False,
                "session": False}
        end = time.time() + 90
        while time.time() < end and p.poll() is None:
            c = pane.cells()
            text = [row_text(c, r) for r in range(1, 31)]
            seen["monitor"] |= any(" Модем " in t for t in text)
            cd = at(c, 59, 30)
            seen["cd"] |= cd[0] == "C" and cd[1:3] == (1, 7)
            seen["online"] |= re.match(r"\*\s+00:\d\d │", text[29]) is not None
            seen["progress"] |= any("Позиция :" in t for t in text)
            # The session area (the monitor may cover its title): row 8 of the area.
            seen["session"] |= "Итого" in text[19] and "СВС" in text[19]
            time.sleep(0.05)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
        pane.run("pipe-pane")
        time.sleep(0.3)
        stream = open(raw, "rb").read().decode("utf-8", "replace")
        seen["full"] = "100%" in stream
        check("Осталось:" in stream and "EMSI:" in stream,
              "session: the handshake lines in the action area (output stream)")
        check("ля на сессию" in stream or "ная сессия" in stream,
              "session: the remote's identification rows in the session area (output stream)")
        got = os.path.exists(work + "/inbound/big.bin")
        check(got and os.path.getsize(work + "/inbound/big.bin") == 40 * 1024 * 1024,
              "session: the file arrived whole")
        check(seen["monitor"], "session: the modem monitor shows traffic")
        check(seen["session"], "session: the queue area shows the session's statistics rows")
        check(seen["cd"], "session: the CD lamp lights")
        check(seen["online"], "session: time on line replaces the free space")
        check(seen["progress"], "session: the progress window opens")
        check(seen["full"], "session: the progress window reaches 100% (in the terminal's output stream)")
        later = wait_for(pane, lambda t: not any(" Модем " in l for l in t), 12)
        check(later is not None, "the monitor hides after WindowOff seconds")

        # Esc during a transfer: the abort pop-up, Y ends the session before the file is whole.
        cw2 = root + "/caller2"
        big = 2000 * 1024 * 1024
        caller(cw2, port, big, sparse=True)
        p = subprocess.Popen([MAILER], cwd=cw2, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            moving = wait_for(pane, lambda t: any("Файл : big.bin" in l for l in t), 40, 0.05)
            check(moving is not None, "abort: the second transfer runs")
            pane.keys("Escape")
            popup = wait_for(pane, lambda t: any("Нажат Esc" in l for l in t) and
                             any("Действительно прервать? (Y/N)" in l for l in t), 5, 0.05)
            check(popup is not None, "abort: Esc opens the confirmation pop-up")
            pane.keys("y")
            gone = wait_for(pane, lambda t: not any("Позиция :" in l for l in t), 20)
            check(gone is not None, "abort: Y ends the transfer")
            sizes = [os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(work + "/inbound")
                     for f in fs]
            check(big not in sizes, "abort: the big file did not arrive whole")
        finally:
            p.kill()
            p.wait()

        # Alt-S during a transfer: asked, Y refuses the file and the session goes on to its end.
        cw3 = root + "/caller3"
        caller(cw3, port, big, sparse=True)
        p = subprocess.Popen([MAILER], cwd=cw3, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            moving = wait_for(pane, lambda t: any("Файл : big.bin" in l for l in t), 40, 0.05)
            check(moving is not None, "skip: the third transfer runs")
            pane.keys("M-s")
            check(wait_for(pane, lambda t: any("Нажат Ctrl-S" in l for l in t), 10) is not None,
                  "skip: Alt-S asks for confirmation")
            pane.keys("y")
            check(wait_for(pane, lambda t: not any("Позиция :" in l for l in t), 20) is not None,
                  "skip: Y ends the file's transfer")
            sizes = [os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(work + "/inbound")
                     for f in fs]
            check(big not in sizes, "skip: the skipped file is not whole in the inbound")
        finally:
            p.kill()
            p.wait()

        # Alt-X: closing lines, terminal given back. A key that arrives while the line is
        # reset after a session is taken by that wait (and beeped at): pressed again then.
        done = None
        for _ in range(18):  # a key sent while the mailer is busy may go unread: sent again
            pane.keys("M-x")
            done = wait_for(pane, lambda t: any("EXIT=0" in l for l in t), 4, scaled=False)
            if done:
                break
        check(done is not None, "Alt-X ends the run with exit code 0")
        t = "\n".join(pane.text())
        check("Конец, код выхода 0" in t and "Чтение `Kolok!.Ctl'" in t,
              "the closing lines follow the screen text from before start")
        check(pane.run("display", "-p", "#{alternate_on}").strip() == "0",
              "the terminal left the alternate screen")
        check(pane.run("display", "-p", "#{cursor_flag}").strip() == "1", "the cursor is visible again")
        text = open(log, encoding="utf-8", errors="replace").read()
        check("Прервано по Esc" in text, "abort: the log says the transfer was broken off by Esc")
        check("Отказ от пpиема по Alt-S" in text, "skip: the log says the file was refused by Alt-S")
        pane.kill()

        # --- 132 x 43
        port, dead = free_port(), free_port()
        work = root + "/n132"
        node(work, port, dead, "")
        pane = start("132x43", 132, 43, work)
        panes.append(pane)
        layout(pane, "132x43", 132, 43)
        pane.keys("M-x")
        check(wait_for(pane, lambda t: any("EXIT=0" in l for l in t), 15) is not None,
              "132x43: Alt-X ends the run")
        pane.kill()

        # --- MONO
        port, dead = free_port(), free_port()
        work = root + "/mono"
        node(work, port, dead, "    VideoMode MONO", extra=10)
        pane = start("mono", 80, 25, work)
        panes.append(pane)
        c = layout(pane, "mono", 80, 25)
        colour_case(c, 80, 25, True)
        queue_colours(c, True)

        # Alt-V: browsing the queue, one line down, Esc back to the cursor.
        def first_entry(t):
            return t[13][1:20].strip()
        top = first_entry(pane.text())
        pane.keys("M-v")
        check(wait_for(pane, lambda t: "Просмотр" in t[3] and "Esc - выход" in t[5], 5) is not None,
              "Alt-V: the browse hints on the action lines")
        pane.keys("Down")
        check(wait_for(pane, lambda t: first_entry(t) != top, 5) is not None,
              "Alt-V, Down: the queue scrolls one line")
        pane.keys("Escape")
        check(wait_for(pane, lambda t: first_entry(t) == top and "Просмотр" not in t[3], 5)
              is not None, "Alt-V, Esc: back to the cursor, hints cleared")
        pane.keys("M-x")
        wait_for(pane, lambda t: any("EXIT=0" in l for l in t), 15)
        pane.kill()

        # --- smaller than 80 x 24: headless with a log line
        port, dead = free_port(), free_port()
        work = root + "/small"
        node(work, port, dead, "")
        cmd = "cd '%s' && '%s'; echo EXIT=$?; sleep 600" % (work, MAILER)
        pane = Tmux("small", 70, 20, cmd, {"TERM": "screen", "LANG": "C.UTF-8"})
        panes.append(pane)
        end = time.time() + 15
        said = False
        while time.time() < end and not said:
            time.sleep(0.3)
            try:
                said = "меньше 80x24" in open(work + "/Kolok!.Log", encoding="utf-8").read()
            except OSError:
                pass
        check(said, "a 70x20 terminal runs headless with one log line saying so")
        check(pane.run("display", "-p", "#{alternate_on}").strip() == "0", "70x20: no full screen")
        open(work + "/flags/stop.flg", "w").close()
        pane.kill()
    finally:
        for p in panes:
            p.kill()
        tidy(root)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
