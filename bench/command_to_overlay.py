#!/usr/bin/env python3
"""How long `lumivora --capture` takes to bring up the overlay over the
frozen desktop, in the Wayland sessions the suites run (GNOME 43 with two
monitors through the screenshot portal, Plasma's KWin with the KDE portal,
sway with two outputs through screencopy): from starting the command to the program's line that the
overlay's window exists and holds the desktop's picture, ten times each,
with --force-close between.

usage: command_to_overlay.py <lumivora> <wayland_pointer>   (as root; both
programs where the sessions' user can run them)"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import gnome  # noqa: E402
import harness  # noqa: E402
import images  # noqa: E402
import kde  # noqa: E402
import wayland  # noqa: E402
from harness import App, Home, wait_until  # noqa: E402

STORED = "Initial full-desktop capture stored"
RUNS = 10


def measure(run_command, stdout):
    times = []
    for index in range(RUNS):
        started = time.monotonic()
        run_command("--capture")
        wait_until(lambda: stdout().count(STORED) > index, timeout=30, what="the overlay")
        times.append((time.monotonic() - started) * 1000)
        run_command("--force-close")
        wait_until(lambda: stdout().count("Force closing overlay with shortcut") > index, what="the close")
    return times


def report(name, times):
    print(f"  {name:28s} median {statistics.median(times):6.0f} ms  (min {min(times):.0f}, max {max(times):.0f})")


def in_session(session, binary):
    """The program started as the session's user, measured, stopped."""
    program = harness.Program(session.root, lambda out, err: session.popen(binary, stdout=out, stderr=err))
    try:
        program.wait_for_output("Checking for updates", timeout=60)
        return measure(lambda option: session.run(binary, option), program.stdout)
    finally:
        program.stop()


def on_gnome(binary):
    session = gnome.GnomeSession(((1920, 1080), (1280, 1024)))
    try:
        session.grant_screenshot(True)
        return in_session(session, binary)
    finally:
        session.stop()


def on_plasma(binary, pointer):
    session = kde.KwinSession(1280, 720, pointer)
    try:
        return in_session(session, binary)
    finally:
        session.stop()


def on_sway(binary):
    sway = wayland.Sway([("HEADLESS-1", 1280, 720, 0, 0, 1, images.noise(1280, 720, seed=1)),
                         ("HEADLESS-2", 1024, 768, 1280, 0, 1, images.noise(1024, 768, seed=2))])
    bus = wayland.SessionBus()
    home = Home()
    try:
        runtime = os.path.join(home.root, "runtime")
        os.mkdir(runtime, 0o700)
        env = sway.client_env({"DBUS_SESSION_BUS_ADDRESS": bus.address, "XDG_RUNTIME_DIR": runtime})
        keep = {k: env[k] for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
        app = App("", home, extra_env=keep)
        app.wait_for_output("Checking for updates", timeout=60)
        run_env = {**home.env(""), **keep}

        def run_command(option):
            subprocess.run([binary, option], env=run_env, check=True, capture_output=True, timeout=30)
        times = measure(run_command, app.stdout)
        app.stop()
        return times
    finally:
        bus.stop()
        sway.stop()
        home.remove()


def main():
    binary = os.path.abspath(sys.argv[1])
    os.environ["LUMIVORA_WAYLAND_POINTER"] = os.path.abspath(sys.argv[2])
    wayland.POINTER = os.environ["LUMIVORA_WAYLAND_POINTER"]
    harness.BINARY = binary
    print(f"`lumivora --capture` to the overlay holding the desktop's picture, {RUNS} runs:")
    report("GNOME 43, 2 monitors, portal", on_gnome(binary))
    report("Plasma 5.27, KDE portal", on_plasma(binary, os.environ["LUMIVORA_WAYLAND_POINTER"]))
    report("sway, 2 outputs, screencopy", on_sway(binary))


if __name__ == "__main__":
    main()
