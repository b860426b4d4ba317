#!/usr/bin/env python3
"""Drawing in Capture and Edit on a 4K selection, as the user meets it: on an
Xvfb showing the realistic 4K desktop fixture, the real program's pen
(bench/stroke_probe.cpp: each pointer step → the stroke under the pointer on
screen) against its own plain selection drag in the same run
(bench/overlay_probe.cpp: each step → the rectangle's corner on screen),
alternating, after a warm-up of each. Medians and the ratio.

usage: stroke_latency.py <lumivora> <show_image> <overlay_probe> <stroke_probe> [runs]"""

import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import App, wait_until, x  # noqa: E402

import harness  # noqa: E402
import overlay_latency  # noqa: E402


def main():
    harness.BINARY = sys.argv[1]
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    # overlay_latency's session reads its helpers from its own command line.
    sys.argv = [sys.argv[0], sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]]
    s = overlay_latency.Session(3840, 2160)
    pen, drag = [], []
    try:
        app = App(s.display, s.home, extra_env={"DBUS_SESSION_BUS_ADDRESS": s.env["DBUS_SESSION_BUS_ADDRESS"]})
        app.wait_for_output("🔍 Checking for updates...\n")

        def close():
            closes = app.stdout().count("Force closing overlay")
            x(s.display, "xdotool", "key", "ctrl+alt+x")
            wait_until(lambda: app.stdout().count("Force closing overlay") > closes, what="close")
            x(s.display, "xdotool", "mouseup", "1")
            s.wait_desktop()

        def run_pen():
            result = subprocess.run([sys.argv[4], "20000"], env=s.env, capture_output=True, text=True, timeout=90)
            close()
            figures = result.stdout.split()
            return float(figures[0]) if figures and figures[0] != "timeout" else None

        def run_drag():
            figures = s.probe()
            close()
            return figures[2] if figures else None

        run_pen()
        run_drag()
        for _ in range(runs):
            pen.append(run_pen())
            drag.append(run_drag())
        app.stop()
    finally:
        s.stop()
    pen_ms = statistics.median([v for v in pen if v is not None] or [float("nan")])
    drag_ms = statistics.median([v for v in drag if v is not None] or [float("nan")])
    print(f"Capture and Edit at 3840x2160, medians of {runs} runs (ms):")
    print(f"  pointer step -> pen stroke on screen:       {pen_ms:6.1f}")
    print(f"  pointer step -> selection corner on screen: {drag_ms:6.1f}  (the plain drag, same run)")
    print(f"  ratio: {pen_ms / drag_ms:.2f}x; target: stroke <= 16 ms: {'met' if pen_ms <= 16 else 'NOT MET'}")
    return 0 if pen_ms <= 16 else 1


if __name__ == "__main__":
    sys.exit(main())
