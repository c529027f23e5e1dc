#!/usr/bin/env python3
"""The screen's cost: an idle mailer with its screen up next to `top -d 0.5` in the same tmux
size (bytes written to the terminal and CPU time per second, and per status-line refresh), and
the log area under 1,000 lines per second (time per line, CPU, and how soon keys arrive).
Usage: python3 bench/screen_bench.py [build-dir] [seconds]"""
import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "ui"))
import screen_tmux as st  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
mailer = os.path.join(build, "kolok!2")
tick = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick


def pane(name, command):
    p = st.Tmux(name, 80, 25, command, {"TERM": "screen", "LANG": "C.UTF-8"})
    raw = tempfile.mktemp(prefix="kolok-bench-%s." % name)
    p.run("pipe-pane", "-o", "cat >> '%s'" % raw)
    return p, raw


def size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def idle():
    root = tempfile.mkdtemp(prefix="kolok-bench.")
    st.node(root + "/n", st.free_port(), st.free_port(), "")
    ours, ours_raw = pane("ours", "cd '%s/n' && exec '%s'" % (root, mailer))
    top, top_raw = pane("top", "exec top -d 0.5")
    try:
        time.sleep(8)  # start-up, modem initialisation and the monitor's WindowOff
        pids = {n: int(p.run("display", "-p", "#{pane_pid}").strip()) for n, p in
                (("ours", ours), ("top", top))}
        b0 = {"ours": size(ours_raw), "top": size(top_raw)}
        c0 = {n: cpu(pid) for n, pid in pids.items()}
        time.sleep(seconds)
        b1 = {"ours": size(ours_raw), "top": size(top_raw)}
        c1 = {n: cpu(pid) for n, pid in pids.items()}
        print("idle, %d s, 80x25, refresh every 500 ms:" % seconds)
        for n in ("ours", "top"):
            bps = (b1[n] - b0[n]) / seconds
            cps = (c1[n] - c0[n]) / seconds * 1000
            print("  %-5s %8.0f bytes/s (%6.0f per refresh)  CPU %6.2f ms/s (%5.2f ms per refresh)"
                  % (n, bps, bps / 2, cps, cps / 2))
        ours.keys("M-x")
        time.sleep(2)
    finally:
        ours.kill()
        top.kill()
        for f in (ours_raw, top_raw):
            if os.path.exists(f):
                os.unlink(f)


def flood():
    out = tempfile.mktemp(prefix="kolok-flood.")
    prog = os.path.join(build, "bench", "bench_screen_log_flood")
    p, raw = pane("flood", "exec '%s' 1000 5 '%s'" % (prog, out))
    try:
        time.sleep(1)
        sent = []
        for _ in range(5):
            sent.append(time.time() * 1000)
            p.keys("x")
            time.sleep(0.7)
        end = time.time() + 15
        while time.time() < end and not (os.path.exists(out) and "lines" in open(out).read()):
            time.sleep(0.2)
        lines = open(out).read().split("\n")
        keys = [int(l.split()[-1]) for l in lines if l.startswith("key")]
        print("log area, 1,000 lines/s for 5 s:")
        print("  " + [l for l in lines if l.startswith("lines")][0])
        print("  bytes to the terminal: %d (%.0f per line)" % (size(raw), size(raw) / 5000))
        lat = [k - s for k, s in zip(keys, sent)]
        print("  keys: %d of %d arrived, latency ms %s" % (len(keys), len(sent), lat))
    finally:
        p.kill()
        for f in (out, raw):
            if os.path.exists(f):
                os.unlink(f)


idle()
flood()
