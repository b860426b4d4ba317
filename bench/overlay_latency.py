#!/usr/bin/env python3
"""Hotkey → painted overlay on a 3840×2160 desktop showing the realistic
fixture: median over several openings of the real program under Xvfb.

usage: overlay_latency.py <lumivora> <show_image> <overlay_probe> [runs]"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import App, Home, Xvfb, wait_until, x  # noqa: E402

import harness  # noqa: E402


def main():
    binary, show_image, probe = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    harness.BINARY = binary
    fixture = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "desktop-3840x2160.png")
    xvfb = Xvfb("3840x2160x24")
    home = Home()
    painter = subprocess.Popen([show_image, fixture], env={**os.environ, "DISPLAY": xvfb.display},
                               stdout=subprocess.PIPE, text=True)
    try:
        assert painter.stdout.readline().strip() == "shown"
        app = App(xvfb.display, home)
        app.wait_for_output("Press Ctrl+Shift+P to take a screenshot\n")
        wait_until(lambda: x(xvfb.display, "xdotool", "search", "--name", "^Lumivista$"), what="start-up")
        time.sleep(1)  # let the start-up connect attempt finish; not part of any measurement
        delays = []
        for run in range(runs + 1):
            result = subprocess.run([probe, "1920", "1080", "10000"], env={**os.environ, "DISPLAY": xvfb.display},
                                    capture_output=True, text=True)
            closes = app.stdout().count("Force closing overlay with shortcut")
            x(xvfb.display, "xdotool", "key", "ctrl+alt+x")
            wait_until(lambda: app.stdout().count("Force closing overlay with shortcut") > closes, what="close")
            time.sleep(0.3)  # the desktop repaints after the overlay is gone
            if run == 0:
                continue  # the first opening also starts the page's web process
            if result.returncode == 0:
                delays.append(float(result.stdout))
        app.stop()
        print(f"hotkey -> painted overlay, 3840x2160: median {statistics.median(delays):.0f} ms "
              f"(min {min(delays):.0f}, max {max(delays):.0f}, {len(delays)} runs)")
    finally:
        painter.kill()
        painter.wait()
        painter.stdout.close()
        xvfb.stop()
        home.remove()


if __name__ == "__main__":
    main()
