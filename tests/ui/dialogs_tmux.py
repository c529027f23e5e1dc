#!/usr/bin/env python3
"""The operator's dialogs on the mailer's screen in tmux: Alt-P makes a crash poll that the
queue shows, Alt-S puts a file in a file list, Alt-G writes a request, Alt-M sends a line to
the virtual modem whose answer shows in the monitor, Esc in each dialog changes nothing, and
the values typed are offered again after a restart (the profile under XDG_CONFIG_HOME in the
scratch directory). Each run uses its own tmux server and ends only that server."""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screen_tmux import MAILER, Tmux, check, free_port, wait_for  # noqa: E402
from screen_tmux import log_text, outcome, tidy, wait_log  # noqa: E402


def config(work, port):
    os.makedirs(work + "/out", exist_ok=True)
    os.makedirs(work + "/files", exist_ok=True)
    with open(work + "/Kolok!.Ctl", "w") as f:
        f.write("""Define Miscellaneous
    Circle      600 300
    LogName     "Kolok!.Log"
    LogCharset  UTF-8
    InBound     ./inbound
    OutBound    ./out 2
    Flags       ./flags
End
Define Modem
    Port        1
    Device      "tcp:127.0.0.1:%d"
    Init        "ATZ^r"
    Answer      "ATA^r"
    Window      Yes
    WindowAt    50 10
    WindowOff   30
End
Define EMSI
    Address     2:5020/9999
    System      "Dialog node"
    SysOp       "Dialog Sysop"
End
Complete.
""" % port)
    with open(work + "/files/send.txt", "w") as f:
        f.write("to be sent\n")


def start(name, work, xdg):
    cmd = "cd '%s' && '%s'; echo EXIT=$?; sleep 600" % (work, MAILER)
    pane = Tmux(name, 80, 25, cmd, {"TERM": "screen", "LANG": "C.UTF-8", "XDG_CONFIG_HOME": xdg})
    up = wait_for(pane, lambda t: any("Пауза" in l for l in t), 20)
    check(up is not None, "%s: the screen comes up and pauses" % name)
    return pane


def screen(pane):
    return "\n".join(pane.text())


def dialog(pane, key, title):
    pane.keys(key)
    return wait_for(pane, lambda t: any(title in l for l in t), 5)


def closed(pane, title):
    return wait_for(pane, lambda t: not any(title in l for l in t), 5) is not None


def type_text(pane, text):
    pane.keys("-l", text)
    time.sleep(0.2)


def outbound(work):
    return sorted(os.listdir(work + "/out"))


def stop(pane):
    for _ in range(12):  # a key sent while the mailer is busy may go unread: sent again
        pane.keys("M-x")
        if wait_for(pane, lambda t: any("EXIT=0" in l for l in t), 5, scaled=False):
            return True
    return False


def main():
    root = tempfile.mkdtemp(prefix="kolok-dialogs.")
    panes = []
    try:
        work, xdg = root + "/node", root + "/xdg"
        config(work, free_port())
        sent = work + "/files/send.txt"
        pane = start("first", work, xdg)
        panes.append(pane)
        first_line = any("восстановить" in l for l in pane.text()[2:11])

        # Alt-P: an address and the crash radio button.
        check(dialog(pane, "M-p", " Звонок ") is not None, "Alt-P opens the poll dialog")
        type_text(pane, "2:5020/7")
        pane.keys("M-c")
        pane.keys("M-d")
        check(closed(pane, " Звонок "), "Alt-D closes the poll dialog")
        clo = work + "/out/139c0007.clo"
        check(wait_for(pane, lambda t: os.path.exists(clo), 5) is not None and
              os.path.getsize(clo) == 0, "the crash poll's empty .clo is made")
        queue = wait_for(pane, lambda t: any("2:5020/7" in l for l in t[12:23]), 5)
        check(queue is not None, "the queue shows the polled address")
        if queue is None:
            print(screen(pane))

        # Alt-S: the file goes into the normal file list.
        check(dialog(pane, "M-s", " Пеpедача ") is not None, "Alt-S opens the send dialog")
        type_text(pane, "2:5020/8")
        pane.keys("M-f")
        type_text(pane, sent)
        pane.keys("M-d")
        check(closed(pane, " Пеpедача "), "Alt-D closes the send dialog")
        flo = work + "/out/139c0008.flo"
        check(wait_for(pane, lambda t: os.path.exists(flo), 5) is not None and
              open(flo).read().splitlines() == [sent], "the file list holds the file's line")

        # Alt-S with a missing file: the notice, then the dialog with the same values.
        dialog(pane, "M-s", " Пеpедача ")
        pane.keys("M-f", "End")
        type_text(pane, ".none")
        pane.keys("M-d")
        notice = wait_for(pane, lambda t: any("Hе найден " + sent + ".none" in l for l in t), 5)
        check(notice is not None, "a missing file gives the notice with its name")
        pane.keys("Enter")
        again = wait_for(pane, lambda t: any(" Пеpедача " in l for l in t) and
                         not any("Hе найден" in l for l in t), 5)
        check(again is not None and "Адpес:2:5020/8" in screen(pane),
              "after the notice the send dialog is back with the address")
        pane.keys("Escape")
        check(closed(pane, " Пеpедача "), "Esc closes the send dialog")

        # Alt-G: the request file and its poll.
        check(dialog(pane, "M-g", " Запpос ") is not None, "Alt-G opens the request dialog")
        type_text(pane, "2:5020/9")
        pane.keys("Enter")
        type_text(pane, "FILES")
        pane.keys("M-d")
        check(closed(pane, " Запpос "), "Alt-D closes the request dialog")
        req = work + "/out/139c0009.req"
        check(wait_for(pane, lambda t: os.path.exists(req), 5) is not None and
              open(req).read().splitlines() == ["FILES"], "the .req holds the requested name")
        check(os.path.exists(work + "/out/139c0009.flo"), "the request comes with a poll")

        # Alt-M: "AT|" edited to "ATI|"; the virtual modem's answer shows in the monitor.
        check(dialog(pane, "M-m", " Введите строку для передачи в модем ") is not None and
              "-> AT|" in screen(pane), "Alt-M opens the modem line box with AT|")
        pane.keys("Home", "Right", "Right")
        type_text(pane, "I")
        pane.keys("M-d")
        answer = wait_for(pane, lambda t: any("Kolok! virtual modem" in l for l in t), 8)
        check(answer is not None and any(" Модем " in l for l in answer),
              "Alt-M: ATI reaches the modem and its answer shows in the monitor")
        check(wait_log(work, "Строка в модем `ATI|'"), "Alt-M: the line is logged")

        # Esc in each dialog changes nothing.
        before, sent_lines = outbound(work), log_text(work).count("Строка в модем")
        for key, title, text in (("M-p", " Звонок ", "3:3/3"), ("M-s", " Пеpедача ", "3:3/4"),
                                 ("M-g", " Запpос ", "3:3/5"),
                                 ("M-m", " Введите строку для передачи в модем ", "Z")):
            opened = dialog(pane, key, title)
            type_text(pane, text)
            pane.keys("Escape")
            check(opened is not None and closed(pane, title), "Esc closes %r" % title.strip())
        time.sleep(0.5)
        check(outbound(work) == before, "Esc: the outbound is unchanged")
        check(log_text(work).count("Строка в модем") == sent_lines, "Esc: nothing sent to the modem")
        check(dialog(pane, "M-m", " Введите строку для передачи в модем ") is not None and
              "-> ZATI|" in screen(pane), "Alt-M again offers the cancelled text")
        pane.keys("Escape")
        closed(pane, " Введите строку для передачи в модем ")
        check(stop(pane), "Alt-X ends the first run")
        check(first_line or wait_log(work, "Hевозможно восстановить номеp телефона"),
              "first start: the keys of the empty profile are logged")
        failed_first = log_text(work).count("Hевозможно")
        pane.kill()
        check(os.path.exists(xdg + "/kolok/profile.ini"), "the profile is under XDG_CONFIG_HOME")

        # A new run offers the values typed before.
        pane = start("second", work, xdg)
        panes.append(pane)
        shown = dialog(pane, "M-p", " Звонок ")
        check(shown is not None and "Адpес:2:5020/7" in screen(pane) and
              "(*) Сpочно" in screen(pane), "after a restart the poll dialog offers its values")
        pane.keys("Escape")
        closed(pane, " Звонок ")
        dialog(pane, "M-s", " Пеpедача ")
        check("Адpес:2:5020/8" in screen(pane) and ("Файл: " + sent[:27]) in screen(pane),
              "after a restart the send dialog offers its values")
        pane.keys("Escape")
        closed(pane, " Пеpедача ")
        dialog(pane, "M-g", " Запpос ")
        check("Адpес:2:5020/9" in screen(pane) and "Файл: FILES" in screen(pane),
              "after a restart the request dialog offers its values")
        pane.keys("Escape")
        closed(pane, " Запpос ")
        check(stop(pane), "Alt-X ends the second run")
        check(log_text(work).count("Hевозможно") == failed_first,
              "the second start finds the profile: no profile lines")
        pane.kill()
    finally:
        for p in panes:
            p.kill()
        tidy(root)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
