#!/usr/bin/env python3
"""Trigger → painted overlay on a 3840×2160 Xvfb showing the realistic
desktop fixture: the real program (Ctrl+Shift+P) raced against Flameshot
(`flameshot gui`, its daemon already running), alternating in one run, each
with a warm-up, then the medians and their ratio.

usage: overlay_latency.py <lumivora> <show_image> <overlay_probe> [runs]"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import App, Home, Xvfb, wait_until, x  # noqa: E402

import harness  # noqa: E402

PROBE_AT = ("1920", "1080")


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
    def __init__(self):
        self.fixture = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "desktop-3840x2160.png")
        self.xvfb = Xvfb("3840x2160x24")
        self.display = self.xvfb.display
        self.home = Home()
        self.env = self.home.env(self.display)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True, env=self.env)
        self.bus = bus
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.painter = subprocess.Popen([sys.argv[2], self.fixture], env={**os.environ, "DISPLAY": self.display},
                                        stdout=subprocess.PIPE, text=True)
        assert self.painter.stdout.readline().strip() == "shown"
        self.desktop = pixel(self.display, (1920, 1080))

    def probe(self, *command):
        result = subprocess.run([sys.argv[3], *PROBE_AT, "15000", *command], env=self.env, capture_output=True,
                                text=True, timeout=60)
        return float(result.stdout) if result.returncode == 0 else None

    def wait_desktop(self):
        wait_until(lambda: pixel(self.display, (1920, 1080)) == self.desktop, timeout=30, what="the desktop")

    def stop(self):
        for p in (self.painter, self.bus):
            p.kill()
            p.wait()
        self.xvfb.stop()
        self.home.remove()


def main():
    harness.BINARY = sys.argv[1]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    s = Session()
    try:
        app = App(s.display, s.home, extra_env={"DBUS_SESSION_BUS_ADDRESS": s.env["DBUS_SESSION_BUS_ADDRESS"]})
        app.wait_for_output("🔍 Checking for updates...\n")
        flameshot = subprocess.Popen(["flameshot"], env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0)
        ours, theirs = [], []

        def run_ours():
            delay = s.probe()
            closes = app.stdout().count("Force closing overlay with shortcut")
            x(s.display, "xdotool", "key", "ctrl+alt+x")
            wait_until(lambda: app.stdout().count("Force closing overlay with shortcut") > closes, what="close")
            s.wait_desktop()
            return delay

        def run_theirs():
            delay = s.probe("flameshot", "gui")
            x(s.display, "xdotool", "key", "Escape")
            s.wait_desktop()
            return delay

        # Warm-ups: the first opening of each may start processes or load caches.
        run_ours()
        run_theirs()
        for _ in range(runs):
            ours.append(run_ours())
            theirs.append(run_theirs())
        app.stop()
        flameshot.terminate()
        flameshot.wait(10)
        ours = [d for d in ours if d is not None]
        theirs = [d for d in theirs if d is not None]
        mine, peer = statistics.median(ours), statistics.median(theirs)
        print(f"trigger -> painted overlay, 3840x2160, median of {len(ours)} / {len(theirs)}:")
        print(f"  lumivora (Ctrl+Shift+P)  {mine:7.1f} ms  (min {min(ours):.1f}, max {max(ours):.1f})")
        print(f"  flameshot gui            {peer:7.1f} ms  (min {min(theirs):.1f}, max {max(theirs):.1f})")
        print(f"  lumivora is {peer / mine:.1f}x as fast (target: >= 5x and <= 150 ms)")
    finally:
        s.stop()


if __name__ == "__main__":
    main()
