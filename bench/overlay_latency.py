#!/usr/bin/env python3
"""The overlay as a hurried user meets it, on an Xvfb showing the realistic
4K desktop fixture: the real program (Ctrl+Shift+P) raced against Flameshot
(`flameshot gui`, its daemon already running), alternating in one run, each
with a warm-up, at 3840×2160 and at 1920×1080. Four figures each
(bench/overlay_probe.cpp): trigger → first frame; trigger → the rectangle
dragged from the first frame on drawn; and over a two-second drag, each
pointer step → its rectangle on screen, median and 95th percentile. Then
the medians and the ratios.

usage: overlay_latency.py <lumivora> <show_image> <overlay_probe> [runs]"""

import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import App, Home, Xvfb, wait_until, x  # noqa: E402

import harness  # noqa: E402



def pixel(display, probe_point):
    import images
    for _ in range(5):
        # xwd gives up when a window goes away meanwhile; take it again.
        dump = subprocess.run(["xwd", "-root", "-silent"], env={**os.environ, "DISPLAY": display},
                              capture_output=True, timeout=60).stdout
        if len(dump) >= 100:
            break
    return images.xwd_pixels(dump, [probe_point])[0]


class Session:
    def __init__(self, width, height):
        self.fixture = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "desktop-3840x2160.png")
        self.xvfb = Xvfb(f"{width}x{height}x24")
        self.display = self.xvfb.display
        self.probe_at = (width // 2, height // 2)
        self.home = Home()
        self.env = self.home.env(self.display)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True, env=self.env)
        self.bus = bus
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.painter = subprocess.Popen([sys.argv[2], self.fixture], env={**os.environ, "DISPLAY": self.display},
                                        stdout=subprocess.PIPE, text=True)
        assert self.painter.stdout.readline().strip() == "shown"
        self.desktop = pixel(self.display, self.probe_at)

    def probe(self, *command):
        result = subprocess.run([sys.argv[3], *map(str, self.probe_at), "15000", *command], env=self.env,
                                capture_output=True, text=True, timeout=60)
        figures = result.stdout.split()
        if result.returncode != 0 or len(figures) != 4:
            return None
        return [None if f == "timeout" else float(f) for f in figures]

    def wait_desktop(self):
        wait_until(lambda: pixel(self.display, self.probe_at) == self.desktop, timeout=30, what="the desktop")

    def stop(self):
        for p in (self.painter, self.bus):
            p.kill()
            p.wait()
        self.xvfb.stop()
        self.home.remove()


NAMES = ["first frame", "selection drawn", "drag step median", "drag step p95"]


def median_of(runs, index):
    values = [r[index] for r in runs if r and r[index] is not None]
    return statistics.median(values) if values else None


def measure(width, height, runs):
    s = Session(width, height)
    try:
        app = App(s.display, s.home, extra_env={"DBUS_SESSION_BUS_ADDRESS": s.env["DBUS_SESSION_BUS_ADDRESS"]})
        app.wait_for_output("🔍 Checking for updates...\n")
        flameshot = subprocess.Popen(["flameshot"], env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ours, theirs = [], []

        def run_ours():
            figures = s.probe()
            closes = app.stdout().count("Force closing overlay with shortcut")
            x(s.display, "xdotool", "key", "ctrl+alt+x")
            wait_until(lambda: app.stdout().count("Force closing overlay with shortcut") > closes, what="close")
            x(s.display, "xdotool", "mouseup", "1")
            s.wait_desktop()
            return figures

        def run_theirs():
            figures = s.probe("flameshot", "gui")
            x(s.display, "xdotool", "key", "Escape")
            x(s.display, "xdotool", "mouseup", "1")
            s.wait_desktop()
            return figures

        # Warm-ups: the first opening of each may start processes or load caches.
        run_ours()
        run_theirs()
        for _ in range(runs):
            ours.append(run_ours())
            theirs.append(run_theirs())
        app.stop()
        flameshot.terminate()
        flameshot.wait(10)
    finally:
        s.stop()
    print(f"{width}x{height}, medians of {runs} runs each (ms):")
    print(f"  {'':18} {'lumivora':>10} {'flameshot':>10} {'ratio':>7}")
    for i, name in enumerate(NAMES):
        mine, peer = median_of(ours, i), median_of(theirs, i)
        ratio = f"{peer / mine:6.1f}x" if mine and peer else "      -"
        show = lambda v: f"{v:10.1f}" if v is not None else f"{'timeout':>10}"  # noqa: E731
        print(f"  {name:18} {show(mine)} {show(peer)} {ratio}")
    return median_of(ours, 1), median_of(theirs, 1), median_of(ours, 2), median_of(ours, 0)


def main():
    harness.BINARY = sys.argv[1]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    for width, height in ((3840, 2160), (1920, 1080)):
        selection, peer, step, first = measure(width, height, runs)
        if selection and peer and step and first:
            print(f"  targets: selection drawn <= 150 ms and >= 5x Flameshot: "
                  f"{'met' if selection <= 150 and peer / selection >= 5 else 'NOT MET'}; "
                  f"drag step median <= 16 ms: {'met' if step <= 16 else 'NOT MET'}; "
                  f"first frame <= 50 ms: {'met' if first <= 50 else 'NOT MET'}")


if __name__ == "__main__":
    main()
