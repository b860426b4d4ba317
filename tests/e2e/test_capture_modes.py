"""The capture modes beside the drag, under openbox: a click saves the window
under the pointer exactly as ImageMagick's `import -window` grabs its frame,
Enter saves the monitor under the pointer, and the tray's delayed capture
opens the overlay 3 s after the click, without its countdown in the picture."""

import os
import re
import shutil
import subprocess
import time
import unittest

import images
from harness import SessionBus, TrayMenu, wait_until, x
import test_capture
from test_capture import SHOW_IMAGE, CaptureSession


def parent_of(display, window):
    """The window's parent, or None when that is the root."""
    tree = x(display, "xwininfo", "-tree", "-id", window)
    line = next(line for line in tree.splitlines() if "Parent window id:" in line)
    if "(the root window)" in line:
        return None
    return line.split(":", 1)[1].split()[0]


def geometry(display, window):
    info = x(display, "xwininfo", "-id", window)
    return tuple(int(re.search(key + r":\s+(-?\d+)", info).group(1))
                 for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


class PatternWindow:
    """An ordinary top-level window of noise, framed by the window manager."""

    def __init__(self, test, session, x0, y0, width, height, seed=5):
        self.image = images.noise(width, height, seed=seed)
        path = os.path.join(session.home.root, f"window-{seed}.png")
        images.write_png(path, self.image)
        display = session.display
        self.process = subprocess.Popen([SHOW_IMAGE, "--window", str(x0), str(y0), path],
                                        env={**os.environ, "DISPLAY": display}, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.process.stdout.close)
        test.addCleanup(self.process.wait)
        test.addCleanup(self.process.kill)
        self.client = self.process.stdout.readline().split()[1]
        test.assertEqual(self.process.stdout.readline().strip(), "shown")
        # The frame is whole once the window manager has said how wide it is.
        wait_until(lambda: "=" in x(display, "xprop", "-id", self.client, "_NET_FRAME_EXTENTS"),
                   what="openbox to frame the window")
        self.frame = self.client
        while (parent := parent_of(display, self.frame)) is not None:
            self.frame = parent
        self.frame_geometry = geometry(display, self.frame)


@unittest.skipUnless(shutil.which("import"), "ImageMagick's import is not installed")
class WindowAndMonitor(unittest.TestCase):
    def test_a_click_saves_the_window_under_the_pointer_frame_and_all(self):
        s = CaptureSession(self, window_manager=True)
        window = PatternWindow(self, s, 200, 150, 300, 200)
        fx, fy, fw, fh = window.frame_geometry
        self.assertGreater((fw, fh), (300, 200), "openbox draws a frame around the window")
        reference_path = os.path.join(s.home.root, "reference.png")
        subprocess.run(["import", "-window", window.frame, "PNG32:" + reference_path],
                       env={**os.environ, "DISPLAY": s.display}, check=True, timeout=60, capture_output=True)
        reference, _ = images.read_png(reference_path)
        self.assertEqual((reference.width, reference.height), (fw, fh))

        s.open_overlay(probe=(900, 600))
        # Hovering shows the window undimmed, in the picture the overlay holds.
        inside = (fx + fw // 2, fy + fh // 2)
        x(s.display, "xdotool", "mousemove", str(inside[0]), str(inside[1]))
        wait_until(lambda: s.screen_pixels([inside])[0] == reference.pixel(fw // 2, fh // 2)[:3], timeout=20,
                   what="the window under the pointer to be shown undimmed")
        self.assertNotEqual(s.screen_pixels([(900, 600)])[0], s.pattern.pixel(900, 600)[:3],
                            "the rest stays dimmed")
        x(s.display, "xdotool", "click", "1")
        path = s.wait_saved()
        saved, _ = images.read_png(path)
        self.assertEqual((saved.width, saved.height), (fw, fh))
        self.assertTrue(saved.pixels == reference.pixels, "the saved window differs from import's picture of it")
        self.assertIn(f"Capture Selected Region Requested: x: {fx} -- y: {fy} -- width: {fw} -- height: {fh}\n",
                      s.app.stdout())
        self.assertEqual(s.wait_closed(), "saved")

    def test_a_click_where_no_window_is_keeps_the_overlay_open(self):
        s = CaptureSession(self, window_manager=True)
        PatternWindow(self, s, 200, 150, 300, 200)
        s.open_overlay(probe=(900, 600))
        x(s.display, "xdotool", "mousemove", "1000", "650", "click", "1")
        # Still open and usable: a drag afterwards is the one capture.
        s.drag((700, 500), (800, 580))
        path = s.wait_saved()
        self.assertEqual(s.app.stdout().count("Capture Selected Region Requested"), 1)
        test_capture.Capture.assert_saved_block(self, s, path, 702, 502, 96, 76)
        # The click closed nothing: the one close is the drag's.
        self.assertEqual(s.wait_closed(), "saved")
        self.assertEqual(s.signals.names().count("OverlayClosed"), 1)

    def test_enter_saves_the_monitor_under_the_pointer_each_time(self):
        s = CaptureSession(self, screen="2560x800x24", window_manager=True,
                           monitors=[("left", "1280/0x800/0+0+0"), ("right", "1280/0x800/0+1280+0")])
        for count, (pointer, left) in enumerate((((1500, 300), 1280), ((100, 500), 0)), start=1):
            s.open_overlay(probe=(640, 400))
            x(s.display, "xdotool", "mousemove", str(pointer[0]), str(pointer[1]))
            x(s.display, "xdotool", "key", "Return")
            path = s.wait_saved(count)
            test_capture.Capture.assert_saved_block(self, s, path, left, 0, 1280, 800)
            self.assertEqual(s.wait_closed(), "saved")
            wait_until(lambda: not s.desktop_sized_window_shown(), what="the overlay's window to go")


class Delay(unittest.TestCase):
    def test_the_tray_item_counts_down_three_seconds_then_opens_the_overlay(self):
        bus = SessionBus(self)
        watcher = bus.start_service("sni_watcher.py", "watching")
        s = CaptureSession(self, env={"DBUS_SESSION_BUS_ADDRESS": bus.address}, window_manager=True)
        tray = TrayMenu(self, bus, watcher)
        countdown = "^Capture in 3 s$"

        # The program counts from the click it receives, which lies between
        # these two moments: the overlay never opens sooner than 3 s after the
        # first, and soon after 3 s from the second, however busy the machine
        # is with showing windows.
        clicking = time.monotonic()
        tray.click("⏱ Capture in 3 s")
        clicked = time.monotonic()
        wait_until(lambda: x(s.display, "xdotool", "search", "--onlyvisible", "--name", countdown), timeout=5,
                   what="the countdown window")
        self.assertEqual(s.signals.count("OverlayShown"), 0)
        s.signals.wait_for("OverlayShown", timeout=10)
        shown = time.monotonic()
        self.assertGreaterEqual(shown - clicking, 2.95)
        self.assertLess(shown - clicked, 3.7)
        self.assertEqual(x(s.display, "xdotool", "search", "--onlyvisible", "--name", countdown), "")
        # Where the countdown was (the middle of the screen), the picture is
        # the desktop itself.
        wait_until(s.desktop_sized_window_shown, timeout=30, what="the overlay to be shown")
        s.drag((500, 300), (780, 500))
        test_capture.Capture.assert_saved_block(self, s, s.wait_saved(), 502, 302, 276, 196)


if __name__ == "__main__":
    unittest.main()
