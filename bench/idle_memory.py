#!/usr/bin/env python3
"""Idle footprint: the proportional set size (PSS) of the program and every
process it started (the web engine's), summed, on a 3840×2160 Xvfb showing
the realistic desktop fixture: after start-up, and after one overlay was
opened, a region saved and 20 s passed. Flameshot's idle daemon is measured beside it,
and, when given, the web engine's floor: a bare program with one hidden page
that keeps running (bench/webkit_floor.cpp), which is what the program must
keep alive from start to end for its hidden debug window.

usage: idle_memory.py <lumivora> <show_image> [webkit_floor]"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import App, Home, Xvfb, children, wait_until, x  # noqa: E402

import harness  # noqa: E402


def tree(pid):
    pids = [pid]
    for child, _ in children(pid):
        pids += tree(child)
    return pids


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def settled_pss(pid):
    """PSS of the tree once it has stopped moving (three samples within 1 %)."""
    samples = []

    def steady():
        samples.append(sum(pss_kib(p) for p in tree(pid)))
        last = samples[-3:]
        return len(last) == 3 and max(last) - min(last) <= 0.01 * max(last)

    wait_until(steady, timeout=60, interval=0.5, what="memory to settle")
    return samples[-1], {(p, name_of(p)): pss_kib(p) for p in tree(pid)}


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def describe(parts):
    return ", ".join(f"{name} {kib / 1024:.0f}" for (_, name), kib in sorted(parts.items(), key=lambda item: -item[1]))


def main():
    harness.BINARY = sys.argv[1]
    fixture = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "desktop-3840x2160.png")
    xvfb = Xvfb("3840x2160x24")
    home = Home()
    env = home.env(xvfb.display)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    painter = subprocess.Popen([sys.argv[2], fixture], env={**os.environ, "DISPLAY": xvfb.display},
                               stdout=subprocess.PIPE, text=True)
    try:
        assert painter.stdout.readline().strip() == "shown"
        app = App(xvfb.display, home, extra_env={"DBUS_SESSION_BUS_ADDRESS": env["DBUS_SESSION_BUS_ADDRESS"]})
        app.wait_for_output("🔍 Checking for updates...\n")
        start_total, start_parts = settled_pss(app.process.pid)

        x(xvfb.display, "xdotool", "key", "ctrl+shift+p")
        app.wait_for_output("Initial full-desktop capture stored")
        wait_until(lambda: x(xvfb.display, "xdotool", "search", "--onlyvisible", "--classname", "^lumivora$"),
                   what="the overlay")
        x(xvfb.display, "xdotool", "mousemove", "1000", "600", "mousedown", "1", "mousemove", "1500", "900",
          "mousemove", "2000", "1200", "mouseup", "1")
        app.wait_for_output("Returning local URL: file://", timeout=60)
        wait_until(lambda: not x(xvfb.display, "xdotool", "search", "--onlyvisible", "--classname", "^lumivora$"),
                   what="the overlay to close")
        # What stays resident: 20 s after the overlay closed, by definition
        # of the measure.
        time.sleep(20)
        after_total, after_parts = settled_pss(app.process.pid)
        # Once the frozen copy kept for a quick next capture has gone too.
        time.sleep(20)
        later_total, later_parts = settled_pss(app.process.pid)
        app.stop()

        flameshot = subprocess.Popen(["flameshot"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: pss_kib(flameshot.pid) > 0, what="flameshot")
        peer_total, _ = settled_pss(flameshot.pid)
        flameshot.terminate()
        flameshot.wait(10)

        floor_total = None
        if len(sys.argv) > 3:
            floor = subprocess.Popen([sys.argv[3]], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
            assert floor.stdout.readline().strip() == "ready"
            floor_total, floor_parts = settled_pss(floor.pid)
            floor.terminate()
            floor.wait(10)

        print("idle PSS, all processes summed (MB):")
        print(f"  lumivora after start-up      {start_total / 1024:6.0f}  ({describe(start_parts)})")
        print(f"  lumivora 20 s after overlay  {after_total / 1024:6.0f}  ({describe(after_parts)})")
        print(f"  lumivora 40 s after overlay  {later_total / 1024:6.0f}  ({describe(later_parts)})")
        print(f"  flameshot idle daemon        {peer_total / 1024:6.0f}")
        if floor_total is not None:
            print(f"  web engine, one hidden page  {floor_total / 1024:6.0f}  ({describe(floor_parts)})")
        print("  target: <= 100 MB at both moments:",
              "met" if max(start_total, after_total) <= 100 * 1024 else "NOT MET")
    finally:
        for p in (painter, bus):
            p.kill()
            p.wait()
        xvfb.stop()
        home.remove()


if __name__ == "__main__":
    main()
