#!/usr/bin/env python3
"""Capture time of one 3840x2160 output in a headless Wayland session (sway,
software rendering) showing the realistic desktop fixture: the program's own
screencopy source against grim, Debian's screenshot tool for wlroots, in the
same run. grim writes PPM, its cheapest format, to /dev/null, so both sides
spend their time on the copy.

    bench/wayland_capture.py build/bench/wayland_capture_probe [runs]
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import wayland  # noqa: E402


def main():
    probe = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    if os.geteuid() != 0 or wayland.missing_tools():
        print("wayland capture benchmark skipped: needs root and " + ", ".join(wayland.missing_tools() or ["sway"]))
        return 0
    desktop = os.path.join(HERE, "..", "tests", "data", "desktop-3840x2160.png")
    sway = wayland.Sway([("HEADLESS-1", 3840, 2160, 0, 0, 1, desktop)], pointer=False)
    try:
        env = sway.client_env()
        ours = subprocess.run([probe, str(runs)], env=env, capture_output=True, text=True, timeout=600, check=True)
        name, size, median = ours.stdout.split()
        grim = []
        for _ in range(runs):
            start = time.monotonic()
            subprocess.run(["grim", "-o", "HEADLESS-1", "-t", "ppm", "/dev/null"], env=env, check=True, timeout=60)
            grim.append((time.monotonic() - start) * 1000)
        peer = statistics.median(grim)
        print(f"capture of a {size} output, median of {runs}: lumivora {float(median):.1f} ms, "
              f"grim {peer:.1f} ms ({peer / float(median):.1f}x)")
    finally:
        sway.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
