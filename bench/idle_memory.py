#!/usr/bin/env python3
"""Idle footprint: the proportional set size (PSS) of the program and every
process it started (the web engine's), summed, on a 3840×2160 Xvfb showing
the realistic desktop fixture: after start-up, and after one overlay was
opened, a region saved and 20 s passed. Flameshot's idle daemon is measured beside it,
and, when given, the web engine's floor: a bare program with one hidden page
that keeps running (bench/webkit_floor.cpp), which is what the program must
keep alive from start to end for its hidden debug window.

With --captures N1,N2,... it measures growth instead: real captures one
after another (the capture key, a drag, the saved file, the overlay gone),
and the idle PSS after N1, N2... of them, each once the program has been
left alone for 45 s (past the moment the frozen copy kept for a quick next
capture is let go), with the figure of each count as a ratio to the first.

usage: idle_memory.py <lumivora> <show_image> [webkit_floor]
       idle_memory.py <lumivora> <show_image> --captures 10,200 [--screen WxH]"""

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


def anonymous_kib(pid):
    """Anonymous memory of the tree: the program's own, which no other
    process's mapping of the same libraries makes look smaller."""
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Anonymous:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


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


def capture_once(xvfb, app, count, size):
    """One capture through the overlay, as a person makes it; returns once
    the file is saved and the overlay has gone."""
    created = app.stdout().count("✅ Overlay window created successfully.")
    x(xvfb.display, "xdotool", "key", "ctrl+shift+p")
    wait_until(lambda: app.stdout().count("✅ Overlay window created successfully.") > created, timeout=30,
               what="the overlay")
    wait_until(lambda: x(xvfb.display, "xdotool", "search", "--onlyvisible", "--classname", "^lumivora$"),
               timeout=30, what="the overlay to show")
    width, height = size
    # Each capture a different region, so that no two files are alike.
    left = 50 + (count * 37) % (width // 3)
    top = 50 + (count * 23) % (height // 3)
    x(xvfb.display, "xdotool", "mousemove", str(left), str(top), "mousedown", "1",
      "mousemove", str(left + width // 6), str(top + height // 6),
      "mousemove", str(left + width // 3), str(top + height // 3), "mouseup", "1")
    app.wait_for_output(harness.SAVED, timeout=60, count=count)
    wait_until(lambda: not x(xvfb.display, "xdotool", "search", "--onlyvisible", "--classname", "^lumivora$"),
               timeout=30, what="the overlay to close")


class Desktop:
    """An Xvfb of `screen` showing the 4K desktop fixture, a scratch HOME and
    a session bus of its own, and the program started on them."""

    def __init__(self, screen):
        fixture = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "desktop-3840x2160.png")
        self.xvfb = Xvfb(f"{screen}x24")
        self.home = Home()
        self.env = self.home.env(self.xvfb.display)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.painter = subprocess.Popen([sys.argv[2], fixture], env={**os.environ, "DISPLAY": self.xvfb.display},
                                        stdout=subprocess.PIPE, text=True)

    def start_app(self):
        assert self.painter.stdout.readline().strip() == "shown"
        app = App(self.xvfb.display, self.home,
                  extra_env={"DBUS_SESSION_BUS_ADDRESS": self.env["DBUS_SESSION_BUS_ADDRESS"]})
        app.wait_for_output("🔍 Checking for updates...\n")
        return app

    def stop(self):
        for p in (self.painter, self.bus):
            p.kill()
            p.wait()
        self.xvfb.stop()
        self.home.remove()


def captures_mode(counts, screen):
    size = tuple(int(v) for v in screen.split("x"))
    desktop = Desktop(screen)
    xvfb = desktop.xvfb
    figures = []
    try:
        app = desktop.start_app()
        start_total, _ = settled_pss(app.process.pid)
        done = 0
        for target in counts:
            while done < target:
                done += 1
                capture_once(xvfb, app, done, size)
            time.sleep(45)
            total, parts = settled_pss(app.process.pid)
            anonymous = anonymous_kib(app.process.pid)
            figures.append((target, total, anonymous))
            print(f"  after {target:4d} captures: {total / 1024:6.1f} MB, anonymous {anonymous / 1024:6.1f} MB "
                  f"({describe(parts)})", flush=True)
        app.stop()
    finally:
        desktop.stop()

    print(f"idle PSS, all processes summed, {screen} screen (MB); anonymous memory beside it, which other")
    print("processes mapping the same libraries cannot make look smaller:")
    print(f"  after start-up        {start_total / 1024:6.1f}")
    first, first_anonymous = figures[0][1], figures[0][2]
    for target, total, anonymous in figures:
        print(f"  after {target:4d} captures {total / 1024:6.1f}  ({total / first:.3f} of the figure after "
              f"{figures[0][0]}); anonymous {anonymous / 1024:6.1f} ({anonymous / first_anonymous:.3f})")
    worst = max(total for _, total, _ in figures)
    print(f"  target: within 10 % of the figure after {figures[0][0]} captures:",
          "met" if worst <= 1.10 * first else "NOT MET")


def main():
    harness.BINARY = sys.argv[1]
    if "--captures" in sys.argv:
        counts = [int(v) for v in sys.argv[sys.argv.index("--captures") + 1].split(",")]
        screen = sys.argv[sys.argv.index("--screen") + 1] if "--screen" in sys.argv else "3840x2160"
        captures_mode(counts, screen)
        return
    desktop = Desktop("3840x2160")
    xvfb, env = desktop.xvfb, desktop.env
    try:
        app = desktop.start_app()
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
        desktop.stop()


if __name__ == "__main__":
    main()
