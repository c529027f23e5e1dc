#!/usr/bin/env python3
"""Terminal mode in tmux on the virtual modem: Alt-T from the main loop, typing to the modem
(ATI), dialling a loopback service by host:port and by FTN address, ANSI art with a cursor
report, the capture file, Alt-E, Alt-T, Alt-H, Zmodem with lrzsz at the far end (PgDn and the
remote's own start, PgUp), and Alt-X back to the mailer; then Execute Terminal as the whole
run. Each run uses its own tmux server and ends only what it started."""
import filecmp
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screen_tmux import MAILER, Tmux, check, free_port, wait_for, row_text, at  # noqa: E402
from screen_tmux import log_text, outcome, tidy, wait_log  # noqa: E402

ESC = "\x1b"
# What the ANSI service sends: a cleared screen, coloured text at fixed places, a cursor
# report request, and after the report a line that tells what it got.
ART = (ESC + "[2J" + ESC + "[1;1H" + ESC + "[1;33mYELLOW" + ESC + "[0m" +
       ESC + "[5;10H" + ESC + "[31;44mRED-ON-BLUE" + ESC + "[0m" +
       ESC + "[3;70H" + ESC + "[6n")


def config(work, port, service, execute="Mailer", words=""):
    os.makedirs(work + "/out", exist_ok=True)
    os.makedirs(work + "/in", exist_ok=True)
    with open(work + "/Kolok!.Ctl", "w") as f:
        f.write("""Define Miscellaneous
    Circle      600 300
    LogName     "Kolok!.Log"
    LogCharset  UTF-8
    InBound     ./in
    OutBound    ./out 2
    ReDial      2
    Execute     %s
End
Define Modem
    Port        1
    Device      "tcp:127.0.0.1:%d"
    Init        "ATZ^r"
    Answer      "ATA^r"
    DialPrefix  "ATD"
    DialSuffix  "^r"
End
Define EMSI
    Address     2:5020/9999
    System      "Terminal node"
    SysOp       "Terminal Sysop"
End
%s
Define 2:5020/7
    Phone       "127.0.0.1:%d"
End
Complete.
""" % (execute, port, words, service))


class AnsiService:
    """A loopback service: on each connection sends ART, reads the cursor report and answers
    with the report it got."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.reports = []
        self.received = b""
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(0.5)
                time.sleep(1)  # the connect's log lines are shown first
                conn.sendall(ART.encode())
                got = b""
                end = time.time() + 10
                while time.time() < end and b"R" not in got:
                    try:
                        d = conn.recv(64)
                    except socket.timeout:
                        continue
                    if not d:
                        break
                    got += d
                self.reports.append(got)
                conn.sendall(b"\r\nREPORT=" + got.replace(b"\x1b", b"<ESC>") + b"\r\n")
                end = time.time() + 30
                while time.time() < end and not self.stop:
                    try:
                        d = conn.recv(256)
                    except socket.timeout:
                        continue
                    if not d:
                        break
                    self.received += d

    def close(self):
        self.stop = True
        self.thread.join(3)
        self.sock.close()


def listening(port):
    """Whether a socket listens on the loopback port (from /proc/net/tcp, state 0A)."""
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return True
    return False


def lrzsz_service(command, cwd):
    """socat on a free loopback port running a shell command once; returns (process, port)."""
    port = free_port()
    p = subprocess.Popen(["timeout", "60", "socat",
                          "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                          "SYSTEM:%s" % command], cwd=cwd,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A probe would take socat's only connection: wait for the listening socket instead.
    end = time.time() + 5
    while time.time() < end:
        if listening(port):
            break
        time.sleep(0.1)
    return p, port


def end_process(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def screen_text(pane):
    return "\n".join(pane.text())


def hung_up(t):
    text = "\n".join(t)
    return "OK" in text[text.rfind("Положим трубку"):]


def hang_up(pane):
    pane.keys("M-h")
    return wait_for(pane, hung_up, 15) is not None


def dial(pane, text):
    # ATD typed to the modem; the connect result arrives as text.
    pane.keys("-l", "ATD" + text)
    pane.keys("Enter")


def clear_field(pane):
    # The box's field holds the last text: Home, then Delete to its end.
    pane.keys("Home")
    for _ in range(40):
        pane.keys("DC")


def main():
    if not shutil.which("tmux"):
        print("tmux missing")
        return 1
    root = tempfile.mkdtemp(prefix="kolok-terminal.")
    panes, procs = [], []
    service = AnsiService()
    try:
        work = root + "/node"
        port = free_port()
        config(work, port, service.port,
               words='Define XLAT\n    Display "LOGIN" "LOGON"\nEnd')
        cmd = "cd '%s' && '%s'; echo EXIT=$?; sleep 600" % (work, MAILER)
        env = {"TERM": "screen", "LANG": "C.UTF-8", "XDG_CONFIG_HOME": root + "/config"}
        pane = Tmux("term", 80, 25, cmd, env)
        panes.append(pane)
        up = wait_for(pane, lambda t: any("Запущена статусная" in l for l in t), 20)
        check(up is not None, "the mailer's screen comes up")
        time.sleep(1)

        # Alt-T: the terminal window with TTY on the status line.
        pane.keys("M-t")
        t = wait_for(pane, lambda t: "Терминал активизирован" in "".join(t) and "TTY │" in t[24], 10)
        check(t is not None, "Alt-T: the terminal opens, the status line shows TTY")
        check(t is not None and not any(l.startswith("╔═") for l in t[:3]),
              "Alt-T: the main screen's areas are hidden")

        # Typing ATI: the virtual modem answers.
        pane.keys("-l", "ATI")
        pane.keys("Enter")
        check(wait_for(pane, lambda t: "Kolok! virtual modem" in "".join(t), 5) is not None,
              "ATI typed: the modem's answer is shown")

        # Alt-E and Alt-T toggle as logged.
        for key, text, what in (("M-e", "Локальное эхо включено", "Alt-E: local echo on"),
                                ("M-e", "Локальное эхо выключено", "Alt-E again: local echo off"),
                                ("M-t", "Трансляция выключена", "Alt-T in the terminal: translation off"),
                                ("M-t", "Трансляция включена", "Alt-T again: translation on")):
            pane.keys(key)
            check(wait_for(pane, lambda t: text in "".join(t), 5) is not None, what + ", logged")

        # Alt-L: the capture file (the box offers Kolok!.Cap).
        pane.keys("M-l")
        check(wait_for(pane, lambda t: "Введите имя файла" in "".join(t), 5) is not None,
              "Alt-L: the box asks for the capture file")
        pane.keys("M-d")  # " Выполнить "
        check(wait_for(pane, lambda t: "Открыт файл сохранения" in "".join(t) and
                       "Cap │" in t[24], 5) is not None,
              "Alt-L: the capture file is open, Cap on the status line")

        # Alt-D by host:port: a service with ANSI art, the cursor report and the screen.
        pane.keys("M-d")
        check(wait_for(pane, lambda t: "Введите адрес или телефон" in "".join(t), 5) is not None,
              "Alt-D: the box asks for an address or number")
        clear_field(pane)
        pane.keys("-l", "#127.0.0.1:%d" % service.port)
        pane.keys("M-d")
        rep = wait_for(pane, lambda t: "REPORT=" in "".join(t), 15)
        check(rep is not None, "Alt-D #host:port: the ANSI service answered")
        check(wait_log(work, "Набираю `ATD127.0.0.1:%d" % service.port),
              "Alt-D #host:port: the dial is logged with the modem's prefix")
        check(service.reports and service.reports[0] == b"\x1b[3;70R",
              "ESC[6n at row 3, column 70: the report ESC[3;70R went out (%r)"
              % (service.reports[:1],))
        # Read once the rows are drawn (a capture may meet the terminal in the middle of an
        # update).
        wait_for(pane, lambda t: t[0].startswith("YELLOW") and t[4][9:20] == "RED-ON-BLUE", 3)
        c = pane.cells()
        check(row_text(c, 1).startswith("YELLOW") and at(c, 1, 1)[1] == 3 and at(c, 1, 1)[3],
              "ESC[1;33m: bright yellow text at row 1")
        red = at(c, 10, 5)
        check(row_text(c, 5)[9:20] == "RED-ON-BLUE" and red[1] == 1 and red[2] == 4,
              "ESC[5;10H ESC[31;44m: red on blue at row 5, column 10 (%r, row %r)"
              % (red, row_text(c, 5)))
        check(wait_for(pane, lambda t: "ANS │" in t[24], 3) is not None,
              "after a control sequence the status line shows ANS")
        # Typed text goes to the remote.
        pane.keys("-l", "hello")
        end = time.time() + 5
        while time.time() < end and b"hello" not in service.received:
            time.sleep(0.1)
        check(b"hello" in service.received, "typed characters reach the remote")
        # Alt-L again closes the capture: it holds the stream byte for byte.
        pane.keys("M-l")
        check(wait_for(pane, lambda t: "Файл сохранения закрыт" in "".join(t) and
                       "Cap │" not in t[24], 5) is not None, "Alt-L again: the capture is closed")
        with open(work + "/Kolok!.Cap", "rb") as f:
            cap = f.read()
        check(cap == ART.encode() + b"\r\nREPORT=<ESC>[3;70R\r\n",
              "the capture holds the received stream byte for byte (%d bytes)" % len(cap))

        # Alt-H hangs up.
        pane.keys("M-h")
        check(wait_for(pane, lambda t: "Положим трубку" in "".join(t), 5) is not None,
              "Alt-H: logged")
        check(wait_for(pane, hung_up, 15) is not None, "Alt-H: the line is hung up (OK)")

        # Alt-D by FTN address: the per-system table's phone.
        reports = len(service.reports)
        pane.keys("M-d")
        wait_for(pane, lambda t: "Введите адрес или телефон" in "".join(t), 5)
        clear_field(pane)
        pane.keys("-l", "2:5020/7")
        pane.keys("M-d")
        end = time.time() + 15
        while time.time() < end and len(service.reports) <= reports:
            time.sleep(0.2)
        check(len(service.reports) > reports, "Alt-D 2:5020/7: the system's phone is dialled")
        hang_up(pane)
        # An address without a phone.
        pane.keys("M-d")
        wait_for(pane, lambda t: "Введите адрес или телефон" in "".join(t), 5)
        clear_field(pane)
        pane.keys("-l", "2:5020/8")
        pane.keys("M-d")
        check(wait_for(pane, lambda t: "Телефон для адреса `2:5020/8' не известен" in "".join(t),
                       5) is not None, "Alt-D 2:5020/8: the phone is not known")
        # A dead number: the redial pause, ended by Ctrl-A.
        pane.keys("M-d")
        wait_for(pane, lambda t: "Введите адрес или телефон" in "".join(t), 5)
        clear_field(pane)
        pane.keys("-l", "#127.0.0.1:%d" % free_port())
        pane.keys("M-d")
        paused = wait_for(pane, lambda t: "Пауза" in "".join(t) and
                          "до следующей попытки" in "".join(t), 15)
        check(paused is not None, "a dead number: the redial pause window counts down")
        pane.keys("C-a")
        check(wait_for(pane, lambda t: "Пауза" not in "".join(t), 5) is not None,
              "Ctrl-A ends the redial pause")
        dials = log_text(work).count("Набираю")
        time.sleep(3)
        check(log_text(work).count("Набираю") == dials, "after Ctrl-A no more dials")

        # Zmodem: the remote's sz starts the receiver by itself (CAN B00).
        src = root + "/src"
        os.makedirs(src)
        with open(src + "/auto.bin", "wb") as f:
            f.write(os.urandom(300000))
        p, sp = lrzsz_service("sz -q auto.bin", src)
        procs.append(p)
        dial(pane, "127.0.0.1:%d" % sp)
        done = None
        end = time.time() + 40
        while time.time() < end and done is None:
            time.sleep(0.3)
            if "Прием закончен" in log_text(work):
                done = log_text(work)
        check(done is not None and "Прием закончен успешно" in done,
              "sz at the far end: the receiver starts by itself and ends well")
        got = work + "/in/auto.bin"
        check(os.path.exists(got) and filecmp.cmp(got, src + "/auto.bin", shallow=False),
              "sz at the far end: the received file equals the sent one")
        end_process(p)
        hang_up(pane)

        # PgDn: receive by hand, the sender starting later.
        with open(src + "/pgdn.bin", "wb") as f:
            f.write(os.urandom(200000))
        p, sp = lrzsz_service("sleep 2; exec sz -q pgdn.bin", src)
        procs.append(p)
        # Alt-C clears the window: the connect line to wait for is then the new one.
        pane.keys("M-c")
        check(wait_for(pane, lambda t: not "".join(t[:24]).strip(), 5) is not None,
              "Alt-C: the terminal window is cleared")
        dial(pane, "127.0.0.1:%d" % sp)
        wait_for(pane, lambda t: "CONNECT" in "".join(t), 10)
        pane.keys("PageDown")
        end = time.time() + 40
        ok = False
        while time.time() < end and not ok:
            time.sleep(0.3)
            ok = log_text(work).count("Прием закончен") >= 2
        check(ok and os.path.exists(work + "/in/pgdn.bin") and
              filecmp.cmp(work + "/in/pgdn.bin", src + "/pgdn.bin", shallow=False),
              "PgDn: what sz sends is received and equal")
        end_process(p)
        hang_up(pane)

        # PgUp: ZedZap to rz at the far end.
        dst = root + "/dst"
        os.makedirs(dst)
        with open(work + "/up.bin", "wb") as f:
            f.write(os.urandom(250000))
        p, sp = lrzsz_service("exec rz -q -y", dst)
        procs.append(p)
        pane.keys("M-c")
        wait_for(pane, lambda t: not "".join(t[:24]).strip(), 5)
        dial(pane, "127.0.0.1:%d" % sp)
        wait_for(pane, lambda t: "CONNECT" in "".join(t), 10)
        pane.keys("PageUp")
        check(wait_for(pane, lambda t: "Введите имя передаваемого файла" in "".join(t), 5)
              is not None, "PgUp: the send dialog opens")
        pane.keys("-l", "up.bin")
        pane.keys("M-e")  # ZedZap
        pane.keys("M-d")
        end = time.time() + 40
        sent = False
        while time.time() < end and not sent:
            time.sleep(0.3)
            sent = "Передача выполнена успешно" in log_text(work)
        check(sent, "PgUp: the transfer ends well")
        p.wait(20) if p.poll() is None else None
        got = dst + "/up.bin"
        check(os.path.exists(got) and filecmp.cmp(got, work + "/up.bin", shallow=False),
              "PgUp: rz received a file equal to the sent one")
        check("ZedZap" in log_text(work), "PgUp: the variant chosen in the dialog is used")
        end_process(p)
        hang_up(pane)

        # PgDn without carrier.
        pane.keys("PageDown")
        check(wait_for(pane, lambda t: "не принимаем файлы" in "".join(t), 5) is not None,
              "PgDn without carrier: nothing is started")

        # A carrier lost in the middle of a transfer: logged, and the terminal goes on.
        with open(src + "/big.bin", "wb") as f:
            for _ in range(40):
                f.write(os.urandom(1 << 20))
        p, sp = lrzsz_service("exec sz -q big.bin", src)
        procs.append(p)
        dial(pane, "127.0.0.1:%d" % sp)
        started = wait_for(pane, lambda t: "Прием big.bin" in "".join(t), 20, 0.05)
        end_process(p)
        check(started is not None and wait_log(work, "Прием закончен не успешно", 30),
              "the carrier lost during a transfer: the reception ends as failed")
        time.sleep(1)
        pane.keys("M-c")
        wait_for(pane, lambda t: not "".join(t[:24]).strip(), 5)
        pane.keys("-l", "ATI")
        pane.keys("Enter")
        check(wait_for(pane, lambda t: "Kolok! virtual modem" in "".join(t), 10) is not None,
              "after the lost carrier the terminal goes on (ATI answered)")

        # Insert: the terminal's help.
        pane.keys("IC")
        check(wait_for(pane, lambda t: "Подсказка" in "".join(t) and "Стереть экран" in "".join(t),
                       5) is not None, "Insert: the help window with the terminal's keys")
        pane.keys("Space")
        check(wait_for(pane, lambda t: "Подсказка" not in "".join(t), 5) is not None,
              "a key closes the help window")

        # Alt-O: the command shell on the terminal, and back.
        pane.keys("M-o")
        time.sleep(1)
        pane.keys("-l", "echo SHELL-$((6*7))")
        pane.keys("Enter")
        check(wait_for(pane, lambda t: "SHELL-42" in "".join(t), 10) is not None,
              "Alt-O: a shell runs on the terminal")
        pane.keys("-l", "exit")
        pane.keys("Enter")
        check(wait_for(pane, lambda t: ("TTY │" in t[24] or "ANS │" in t[24]) and
                       "SHELL-42" not in "".join(t), 10) is not None,
              "Alt-O: after the shell the terminal is back")

        # Alt-X: back to the mailer, which initialises the modem again.
        pane.keys("M-x")
        back = wait_for(pane, lambda t: t[1].startswith("╔═") and "TTY" not in t[24], 10)
        check(back is not None, "Alt-X: the main screen is back")
        end = time.time() + 10
        log = ""
        while time.time() < end:
            log = log_text(work)
            if "Терминал завершился" in log and log.rfind("ATZ") > log.rfind("Терминал завершился"):
                break
            time.sleep(0.3)
        check("Терминал завершился" in log, "Alt-X: the terminal's end is logged")
        check(pane.text()[24].find("TTY") < 0, "Alt-X: the status line shows the mailer's fields")
        pane.keys("M-x")
        check(wait_for(pane, lambda t: any("EXIT=0" in l for l in t), 20) is not None,
              "Alt-X in the mailer: the run ends with 0")

        # Execute Terminal: the terminal is the whole run.
        work2 = root + "/term"
        config(work2, free_port(), service.port, "Terminal")
        cmd = "cd '%s' && '%s'; echo EXIT=$?; sleep 600" % (work2, MAILER)
        pane2 = Tmux("run", 80, 25, cmd, env)
        panes.append(pane2)
        t = wait_for(pane2, lambda t: "TTY │" in t[24], 20)
        check(t is not None, "Execute Terminal: the run opens the terminal")
        pane2.keys("M-x")
        check(wait_for(pane2, lambda t: any("EXIT=0" in l for l in t), 20) is not None,
              "Execute Terminal: Alt-X ends the run with 0")
    finally:
        service.close()
        for p in procs:
            end_process(p)
        for pane in panes:
            pane.kill()
        tidy(root)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
