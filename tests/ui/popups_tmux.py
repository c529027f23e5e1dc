#!/usr/bin/env python3
"""The operator's pop-ups in tmux: Insert shows the help window and any key closes it; Esc during
a session (a second mailer calls on the loopback) asks for confirmation and N lets the session go
on. Each run uses its own tmux server (-L) and ends only that server and the mailers it started."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screen_tmux import MAILER, caller, check, free_port, node, start, wait_for  # noqa: E402
from screen_tmux import outcome, tidy  # noqa: E402


def shows(t, text):
    return any(text in l for l in t)


def position(t):
    for l in t:
        m = re.search(r"Позиция : (\d+)", l)
        if m:
            return int(m.group(1))
    return None


def main():
    if not shutil.which("tmux"):
        print("tmux missing")
        return 1
    root = tempfile.mkdtemp(prefix="kolok-popups.")
    pane = None
    try:
        port, dead = free_port(), free_port()
        work = root + "/node"
        node(work, port, dead, "")
        pane = start("popups", 80, 25, work)
        # The modem monitor covers the middle of the screen for a while after start.
        wait_for(pane, lambda t: not shows(t, " Модем "), 12)

        # Insert: the help window (58 x 16 at column 12, row 5) with the cache line and the
        # time left; a key closes it.
        pane.keys("IC")
        helped = wait_for(pane, lambda t: shows(t, " Подсказка ") and shows(t, "Вызов следующего"), 5)
        check(helped is not None, "Insert opens the help window")
        if helped:
            top = helped[4]
            check(top[11:12] == "╔" and top[68:69] == "╗", "help: 58 columns wide from column 12")
            check(helped[19][11:12] == "╚", "help: 16 rows high from row 5")
            check(shows(helped, "Кэш ") and shows(helped, "попадание"), "help: the cache line")
            check(re.search(r" 0[01]:\d\d ", helped[19]) is not None, "help: the time left")
        pane.keys("z")
        closed = wait_for(pane, lambda t: not shows(t, " Подсказка "), 5)
        check(closed is not None, "help: a key closes it")

        # A session with a big file: Esc asks, N lets the transfer go on.
        cw = root + "/caller"
        caller(cw, port, 2000 * 1024 * 1024, sparse=True)
        p = subprocess.Popen([MAILER], cwd=cw, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            moving = wait_for(pane, lambda t: shows(t, "Файл : big.bin"), 40, 0.05)
            check(moving is not None, "session: the transfer runs")
            pane.keys("Escape")
            asked = wait_for(pane, lambda t: shows(t, " Нажат Esc ") and
                             shows(t, "Действительно прервать? (Y/N)") and
                             re.search(r"Осталось \d+ сек\.", "".join(t)) is not None, 5, 0.05)
            check(asked is not None, "session: Esc opens the confirmation with the seconds left")
            # The question goes by itself once its seconds have run out: only a close within
            # the seconds it still had shows that N closed it.
            m = re.search(r"Осталось (\d+) сек\.", "".join(asked)) if asked else None
            left = int(m.group(1)) if m else 0
            pane.keys("n")
            gone = wait_for(pane, lambda t: not shows(t, " Нажат Esc "), max(left - 2, 1), 0.05,
                            scaled=False)
            check(gone is not None, "session: N closes the confirmation")
            # The progress window is drawn again once the question has gone.
            shown = wait_for(pane, lambda t: position(t) is not None, 10, 0.05)
            before = position(shown) if shown else None
            time.sleep(1.5)
            after = wait_for(pane, lambda t: (position(t) or 0) > (before or 0), 10, 0.1)
            check(before is not None and after is not None and shows(after, "Позиция :"),
                  "session: after N the transfer goes on (%s -> %s)"
                  % (before, position(after) if after else None))
        finally:
            p.kill()
            p.wait()
        log = open(work + "/Kolok!.Log", encoding="utf-8", errors="replace").read()
        check("Прервано по Esc" not in log, "session: N did not break the transfer off")

        done = None
        for _ in range(18):  # a key sent while the mailer is busy may go unread: sent again
            pane.keys("M-x")
            done = wait_for(pane, lambda t: shows(t, "EXIT=0"), 4, scaled=False)
            if done:
                break
        check(done is not None, "Alt-X ends the run with exit code 0")
    finally:
        if pane:
            pane.kill()
        tidy(root)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
