"""Ctrl+Shift+P, a drag, and the saved PNG equals what was on the screen."""

import os
import subprocess
import time
import unittest

import images
from fake_backend import install_stand_in_browser
from harness import SAVED, App, Home, Notifications, SessionBus, Signals, Xvfb, children, saved_files, wait_until, x

SHOW_IMAGE = os.environ.get("LUMIVORA_SHOW_IMAGE", "")


def start_openbox(test, display):
    """Runs openbox on the display and waits until it manages the screen."""
    wm = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, "DISPLAY": display},
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    test.addCleanup(wm.wait)
    test.addCleanup(wm.terminate)
    wait_until(lambda: "window id" in x(display, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"),
               what="openbox to manage the screen")
    return wm


def engine_processes(pid):
    """The web engine's processes among the program's children."""
    return [name for _, name in children(pid) if name.startswith("WebKit")]


class CaptureSession:
    """One running program with a known noise image on the screen, and the
    signals it sends on its session bus (a private one unless `env` names
    one)."""

    def __init__(self, test, screen="1280x800x24", env=None, monitors=(), prepare_home=None, window_manager=False):
        self.xvfb = Xvfb(screen)
        test.addCleanup(self.xvfb.stop)
        self.display = self.xvfb.display
        if window_manager:
            start_openbox(test, self.display)
        # The first monitor takes over Xvfb's one output ("screen"), so that it
        # replaces the monitor covering the whole framebuffer.
        for index, (name, geometry) in enumerate(monitors):
            subprocess.run(["xrandr", "--setmonitor", name, geometry, "screen" if index == 0 else "none"],
                           env={**os.environ, "DISPLAY": self.display}, check=True, timeout=20,
                           capture_output=True)
        width, height = (int(v) for v in screen.split("x")[:2])
        self.size = (width, height)
        self.home = Home()
        test.addCleanup(self.home.remove)
        if prepare_home:
            prepare_home(self.home)
        self.pattern = images.noise(width, height)
        pattern_path = os.path.join(self.home.root, "pattern.png")
        images.write_png(pattern_path, self.pattern)
        self.painter = subprocess.Popen([SHOW_IMAGE, pattern_path], env={**os.environ, "DISPLAY": self.display},
                                        stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.painter.stdout.close)
        test.addCleanup(self.painter.wait)
        test.addCleanup(self.painter.kill)
        assert self.painter.stdout.readline().strip() == "shown"
        env = dict(env or {})
        if "DBUS_SESSION_BUS_ADDRESS" not in env:
            env["DBUS_SESSION_BUS_ADDRESS"] = SessionBus(test).address
        self.app_bus = env["DBUS_SESSION_BUS_ADDRESS"]
        self.signals = Signals(test, self.app_bus)
        self.app = App(self.display, self.home, extra_env=env)
        test.addCleanup(self.app.stop)
        self.app.wait_for_output("Press Ctrl+Shift+P to take a screenshot\n")
        # The shortcuts are grabbed during set-up, right after the hidden window exists.
        wait_until(lambda: x(self.display, "xdotool", "search", "--name", "^Lumivista$"),
                   what="start-up to finish")
        # The update check is started by the set-up after both shortcuts are
        # registered: its first line says that a press is no longer lost.
        self.app.wait_for_output("🔍 Checking for updates...\n")

    def screen_pixels(self, points):
        # xwd gives up when a window it inspects goes away meanwhile, which
        # happens while an overlay closes: such a dump is taken again.
        for _ in range(5):
            dump = subprocess.run(["xwd", "-root", "-silent"], env={**os.environ, "DISPLAY": self.display},
                                  capture_output=True, timeout=30).stdout
            if len(dump) >= 100:
                break
        return images.xwd_pixels(dump, points)

    def open_overlay(self, probe=(640, 400), key="ctrl+shift+p"):
        """Presses the capture key and waits until the dimmed overlay is painted."""
        x(self.display, "xdotool", "key", key)
        self.signals.wait_for("OverlayShown")
        # Another window of the program (the dashboard) may cover the probe,
        # so the overlay must also be a shown window the size of the desktop.
        wait_until(self.desktop_sized_window_shown, timeout=30, what="the overlay window to be shown")
        original = self.pattern.pixel(*probe)[:3]
        wait_until(lambda: self.screen_pixels([probe])[0] != original, timeout=30,
                   what="the dimmed overlay to be painted")

    def desktop_sized_window_shown(self):
        for window in x(self.display, "xdotool", "search", "--onlyvisible", "--classname", "^lumivora$").split():
            geometry = x(self.display, "xdotool", "getwindowgeometry", window)
            if f"Geometry: {self.size[0]}x{self.size[1]}" in geometry:
                return True
        return False

    def drag(self, start, end):
        x(self.display, "xdotool", "mousemove", str(start[0]), str(start[1]), "mousedown", "1",
          "mousemove", str((start[0] + end[0]) // 2), str((start[1] + end[1]) // 2),
          "mousemove", str(end[0]), str(end[1]), "mouseup", "1")

    def wait_saved(self, count=1):
        """The path of the count-th capture saved, waiting for it."""
        return self.signals.nth("FileSaved", count)

    def wait_closed(self, timeout=30.0):
        """How the next overlay closed, waiting for it."""
        return self.signals.wait_for("OverlayClosed", timeout)



def notified_session(test, prepare_home=None):
    """A capture session on a private bus with a stand-in notification
    service (test.notifications) and browser (test.opened_log records what
    it was asked to open)."""
    bus = SessionBus(test)
    test.notifications = Notifications(test, bus)
    test.opened_log = None

    def prepare(home):
        test.opened_log = os.path.join(home.root, "opened.txt")
        install_stand_in_browser(home.root, test.opened_log)
        if prepare_home:
            prepare_home(home)

    return CaptureSession(test, prepare_home=prepare, env={"DBUS_SESSION_BUS_ADDRESS": bus.address})


class Capture(unittest.TestCase):
    def assert_saved_block(self, session, path, x0, y0, width, height):
        saved, header = images.read_png(path)
        self.assertEqual(header[2:4], (8, 6), "an 8-bit RGBA PNG")
        self.assertEqual((saved.width, saved.height), (width, height))
        expected = session.pattern.crop(x0, y0, width, height)
        self.assertTrue(saved.pixels == expected.pixels, "saved pixels differ from the screen")

    def test_drag_saves_the_exact_block(self):
        s = CaptureSession(self)
        s.open_overlay()
        s.drag((100, 100), (300, 200))
        path = s.wait_saved()
        self.assertTrue(path.startswith(os.path.realpath(s.home.pictures) + "/Lumivista Screenshots/screenshot_"))
        self.assertIn("Capture Selected Region Requested: x: 102 -- y: 102 -- width: 196 -- height: 96\n",
                      s.app.stdout())
        self.assert_saved_block(s, path, 102, 102, 196, 96)
        # The overlay went away after the selection.
        self.assertEqual(s.wait_closed(), "saved")

    def test_the_selection_drawn_while_dragging_is_the_one_saved(self):
        # What the user sees while the button is down: the desktop undimmed
        # inside the rectangle, rgba(51, 51, 51, 0.65) over it outside, and a
        # 2 px dashed red border; the saved block is that rectangle's inside.
        s = CaptureSession(self)
        s.open_overlay()

        def dimmed(point):
            return tuple(round(51 * 166 / 255 + v * (1 - 166 / 255)) for v in s.pattern.pixel(*point)[:3])

        def close(seen, expected):
            return all(abs(a - b) <= 2 for a, b in zip(seen, expected))

        x(s.display, "xdotool", "mousemove", "100", "100", "mousedown", "1")
        for corner in ((200, 180), (300, 200)):
            x(s.display, "xdotool", "mousemove", str(corner[0]), str(corner[1]))
            inside = (corner[0] - 10, corner[1] - 10)
            wait_until(lambda: s.screen_pixels([inside])[0] == s.pattern.pixel(*inside)[:3],
                       what=f"the selection to {corner}")
            outside = [(50, 50), (corner[0] + 20, corner[1] + 20), (150, corner[1] + 30)]
            for point, seen in zip(outside, s.screen_pixels(outside)):
                self.assertTrue(close(seen, dimmed(point)), f"{point}: {seen}, not dimmed {dimmed(point)}")
            # The border's first dash at the top-left corner, on both edges.
            for point in ((100, 100), (104, 101), (101, 106)):
                self.assertEqual(s.screen_pixels([point])[0], (255, 0, 0), point)
        x(s.display, "xdotool", "mouseup", "1")
        path = s.wait_saved()
        self.assertIn("x: 102 -- y: 102 -- width: 196 -- height: 96", s.app.stdout())
        self.assert_saved_block(s, path, 102, 102, 196, 96)

    def test_no_web_engine_process_lives_while_no_page_is_shown(self):
        # The hidden debug window's page waits until it is shown, and the
        # overlay's page goes with the overlay: between two captures the
        # program runs alone.
        s = CaptureSession(self)
        self.assertEqual(engine_processes(s.app.process.pid), [])
        for _ in range(2):
            s.open_overlay()
            s.drag((100, 100), (300, 200))
            s.wait_saved(count=s.signals.count("FileSaved") + 1)
            wait_until(lambda: not engine_processes(s.app.process.pid), timeout=30,
                       what="the web engine's processes to end")

    def test_escape_cancels_and_saves_nothing(self):
        s = CaptureSession(self)
        s.open_overlay()
        x(s.display, "xdotool", "key", "Escape")
        self.assertEqual(s.wait_closed(), "cancelled")
        self.assertEqual(s.signals.count("FileSaved"), 0)
        folder = os.path.join(s.home.pictures, "Lumivista Screenshots")
        self.assertFalse(os.path.exists(folder) and os.listdir(folder))
        self.assertNotIn("Capture Selected Region Requested", s.app.stdout())

    def test_ctrl_alt_x_closes_the_overlay(self):
        s = CaptureSession(self)
        s.open_overlay()
        x(s.display, "xdotool", "key", "ctrl+alt+x")
        self.assertEqual(s.wait_closed(), "force-closed")
        probe = (640, 400)
        wait_until(lambda: s.screen_pixels([probe])[0] == s.pattern.pixel(*probe)[:3],
                   what="the desktop to show again")

    def test_each_way_an_overlay_ends_prints_its_line_and_signals_how(self):
        # The console lines stay as they were, for those who read them; the
        # signals say the same to scripts. Last, the overlay left alone
        # closes by itself after 30 seconds.
        s = CaptureSession(self)
        cases = [
            ("Escape", lambda: x(s.display, "xdotool", "key", "Escape"), "cancelled",
             ["Force closing overlay window\n"]),
            ("Ctrl+Alt+X", lambda: x(s.display, "xdotool", "key", "ctrl+alt+x"), "force-closed",
             ["Force closing overlay with shortcut\n"]),
            ("a drag", lambda: s.drag((100, 100), (300, 200)), "saved",
             ["Capture Selected Region Requested: x: 102 -- y: 102 -- width: 196 -- height: 96\n",
              "Screenshot saved.\n", SAVED, "Force closing overlay window\n"]),
            ("nothing", lambda: None, "auto-closed", ["Auto-closing overlay window after timeout\n"]),
        ]
        for name, act, how, lines in cases:
            with self.subTest(name):
                before = len(s.app.stdout())
                # The timer starts once the program has the key, after this
                # moment however long the overlay then takes to show.
                asked = time.monotonic()
                s.open_overlay()
                act()
                self.assertEqual(s.wait_closed(timeout=60), how)
                if how == "auto-closed":
                    # GLib's whole-second timers may round to the second before.
                    self.assertGreaterEqual(time.monotonic() - asked, 29)
                # The lines may follow the signal by a moment.
                for line in lines:
                    s.app.wait_for_output(line, timeout=10, count=s.app.stdout()[:before].count(line) + 1)
                probe = (640, 400)
                wait_until(lambda: s.screen_pixels([probe])[0] == s.pattern.pixel(*probe)[:3],
                           what="the desktop to show again")
        # The one file saved: the same in the console's address and the signal.
        self.assertEqual(saved_files(s.app.stdout()), [os.path.realpath(s.wait_saved())])
        self.assertEqual(s.signals.count("OverlayShown"), len(cases))

    def test_the_capture_key_again_replaces_the_overlay_and_scripts_see_the_signals(self):
        s = CaptureSession(self)
        # What a script finds when it asks the program what it offers.
        described = subprocess.run(
            ["gdbus", "introspect", "--session", "--dest", "com.lumivora.app", "--object-path", "/com/lumivora/app"],
            env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": s.app_bus}, capture_output=True, text=True, timeout=30)
        for signature in ("OverlayShown();", "FileSaved(s path);", "LinkShared(s link);",
                          "CaptureFailed(s reason);", "OverlayClosed(s how);"):
            self.assertIn(signature, described.stdout)
        s.open_overlay()
        s.open_overlay()
        self.assertEqual(s.wait_closed(), "replaced")
        x(s.display, "xdotool", "key", "Escape")
        self.assertEqual(s.wait_closed(), "cancelled")
        self.assertEqual(s.signals.names(), ["OverlayShown", "OverlayClosed", "OverlayShown", "OverlayClosed"])

    def test_small_selection_keeps_the_overlay_open(self):
        s = CaptureSession(self)
        s.open_overlay()
        s.drag((100, 100), (109, 150))
        # Still dimmed and still usable: a proper drag afterwards captures.
        s.drag((400, 300), (500, 380))
        path = s.wait_saved()
        self.assertEqual(s.app.stdout().count("Capture Selected Region Requested"), 1)
        self.assert_saved_block(s, path, 402, 302, 96, 76)

    def test_scaled_desktop(self):
        s = CaptureSession(self, env={"GDK_SCALE": "2"})
        s.open_overlay()
        # Physical pointer positions; the page sees half of them in CSS pixels.
        s.drag((200, 200), (600, 400))
        path = s.wait_saved()
        self.assertIn("x: 204 -- y: 204 -- width: 392 -- height: 192", s.app.stdout())
        self.assert_saved_block(s, path, 204, 204, 392, 192)


class Monitors(unittest.TestCase):
    """Several monitors on one large screen, defined with xrandr --setmonitor."""

    def check(self, screen, monitors, drag, expected):
        s = CaptureSession(self, screen=screen, monitors=monitors)
        s.open_overlay(probe=(drag[0][0] + 5, drag[0][1] + 5))
        s.drag(*drag)
        path = s.wait_saved()
        Capture.assert_saved_block(self, s, path, *expected)
        return s

    def test_side_by_side(self):
        s = self.check("2560x800x24", [("left", "1280/0x800/0+0+0"), ("right", "1280/0x800/0+1280+0")],
                       ((1200, 300), (1400, 400)), (1202, 302, 196, 96))
        self.assertIn("size: 2560x800", s.app.stdout())

    def test_stacked(self):
        self.check("1280x1600x24", [("top", "1280/0x800/0+0+0"), ("bottom", "1280/0x800/0+0+800")],
                   ((100, 700), (300, 900)), (102, 702, 196, 196))

    def test_offset(self):
        self.check("2560x1000x24", [("left", "1280/0x800/0+0+200"), ("right", "1280/0x800/0+1280+0")],
                   ((1100, 250), (1500, 500)), (1102, 252, 396, 246))


if __name__ == "__main__":
    unittest.main()
