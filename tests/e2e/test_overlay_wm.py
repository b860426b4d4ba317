"""The overlay under a real window manager (openbox): it takes the keyboard
from the window the user was typing in, a drag right after it appears is
honoured, pressing again never photographs the overlay itself, a held
shortcut opens one overlay, no web-engine menu appears, a new overlay never
shows an older picture, and overlays closed at once with another tool's in
between leave the program running."""

import os
import time
import subprocess
import unittest

import images
from harness import wait_until, x
import test_capture
from test_capture import SHOW_IMAGE, CaptureSession

HERE = os.path.dirname(os.path.abspath(__file__))
CREATED = "✅ Overlay window created successfully."


def shown_app_windows(display):
    """Ids of the program's mapped windows (the hidden debug window is not)."""
    return set(x(display, "xdotool", "search", "--onlyvisible", "--classname", "^lumivora$").split())


class KeyLogger:
    """The application underneath: a focused window that records its keys."""

    def __init__(self, test, display):
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "key_logger.py"), "typing here"],
                                        env={**os.environ, "DISPLAY": display, "NO_AT_BRIDGE": "1"},
                                        stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.process.stdout.close)
        test.addCleanup(self.process.wait)
        test.addCleanup(self.process.kill)
        self.lines = []
        assert self.process.stdout.readline().strip() == "ready"
        self.display = display
        self.window = wait_until(lambda: x(display, "xdotool", "search", "--name", "^typing here$").split(),
                                 what="the key logger window")[0]
        x(display, "xdotool", "windowactivate", "--sync", self.window)

    def keys_after(self, marker):
        """Keys logged after the marker key, which the test types itself."""
        os.set_blocking(self.process.stdout.fileno(), False)
        while True:
            line = self.process.stdout.readline()
            if not line:
                break
            self.lines.append(line.strip())
        os.set_blocking(self.process.stdout.fileno(), True)
        if f"key {marker}" not in self.lines:
            return None
        return self.lines[self.lines.index(f"key {marker}") + 1:]

    def typed(self, key):
        return wait_until(lambda: self.keys_after(key) is not None, what=f"the logger to receive {key}")


class OverlayUnderWindowManager(unittest.TestCase):
    assert_saved_block = test_capture.Capture.assert_saved_block

    def session(self):
        return CaptureSession(self, window_manager=True)

    def test_escape_cancels_and_no_key_reaches_the_window_underneath(self):
        s = self.session()
        logger = KeyLogger(self, s.display)
        x(s.display, "xdotool", "key", "F2")
        logger.typed("F2")
        s.open_overlay(probe=(640, 600))
        # Typed while the overlay is open: the overlay has the keyboard.
        x(s.display, "xdotool", "key", "a", "b", "Escape")
        wait_until(lambda: "Force closing overlay window\n" in s.app.stdout(), what="Escape to close the overlay")
        # Once the overlay is gone the logger has the keyboard again; what it
        # got in between must be nothing but the shortcut's own modifiers.
        wait_until(lambda: s.screen_pixels([(640, 600)])[0] == s.pattern.pixel(640, 600)[:3],
                   what="the desktop to show again")
        x(s.display, "xdotool", "windowactivate", "--sync", logger.window)
        x(s.display, "xdotool", "key", "F3")
        wait_until(lambda: "key F3" in (logger.keys_after("F2") or []), what="the logger to get F3")
        between = logger.keys_after("F2")
        between = between[:between.index("key F3")]
        self.assertEqual([k for k in between if k not in ("key Control_L", "key Shift_L")], [],
                         "keys reached the window underneath while the overlay was open")

    def test_drag_right_after_the_overlay_appears_saves_the_exact_block(self):
        s = self.session()
        KeyLogger(self, s.display)
        s.open_overlay(probe=(640, 600))
        s.drag((500, 300), (800, 520))
        path = s.wait_saved()
        self.assert_saved_block(s, path, 502, 302, 296, 216)

    def test_pressing_again_while_open_keeps_dimming_out_of_the_picture(self):
        s = self.session()
        s.open_overlay(probe=(640, 600))
        first = shown_app_windows(s.display)
        created = s.app.stdout().count(CREATED)
        x(s.display, "xdotool", "key", "ctrl+shift+p")
        wait_until(lambda: s.app.stdout().count(CREATED) > created, what="the second overlay")
        wait_until(lambda: shown_app_windows(s.display) - first, what="the second overlay to be shown")
        s.drag((500, 300), (800, 520))
        path = s.wait_saved()
        self.assert_saved_block(s, path, 502, 302, 296, 216)

    def test_pressing_again_at_once_then_dragging_saves_the_desktop(self):
        # A hurried second press: before the first overlay has even been
        # painted. The saved block is the desktop, never a window of ours.
        s = self.session()
        x(s.display, "xdotool", "key", "ctrl+shift+p")
        s.app.wait_for_output(CREATED)
        s.open_overlay(probe=(640, 600))
        self.assertEqual(s.app.stdout().count(CREATED), 2)
        s.drag((500, 300), (800, 600))
        path = s.wait_saved()
        self.assert_saved_block(s, path, 502, 302, 296, 296)

    def test_a_drag_held_across_the_auto_close_still_saves(self):
        # Pressed at 25 s, held past the 30 s close and released at 32 s.
        s = self.session()
        s.open_overlay(probe=(640, 600))
        opened = time.monotonic()
        time.sleep(max(0, 25 - (time.monotonic() - opened)))
        x(s.display, "xdotool", "mousemove", "300", "200", "mousedown", "1", "mousemove", "450", "300")
        time.sleep(max(0, 32 - (time.monotonic() - opened)))
        self.assertNotIn("Auto-closing overlay window after timeout", s.app.stdout())
        x(s.display, "xdotool", "mousemove", "600", "400", "mouseup", "1")
        self.assert_saved_block(s, s.wait_saved(), 302, 202, 296, 196)
        self.assertNotIn("Auto-closing overlay window after timeout", s.app.stdout())

    def test_a_cancelled_overlay_leaves_nothing_for_the_next(self):
        s = self.session()
        s.open_overlay(probe=(640, 600))
        x(s.display, "xdotool", "key", "Escape")
        wait_until(lambda: "Force closing overlay window\n" in s.app.stdout(), what="the overlay to close")
        wait_until(lambda: s.screen_pixels([(640, 600)])[0] == s.pattern.pixel(640, 600)[:3],
                   what="the desktop to show again")
        # The desktop changes; the next overlay must show and save it as it is now.
        s.pattern = images.noise(*s.size, seed=7)
        path = os.path.join(s.home.root, "changed.png")
        images.write_png(path, s.pattern)
        painter = subprocess.Popen([SHOW_IMAGE, path], env={**os.environ, "DISPLAY": s.display},
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(painter.stdout.close)
        self.addCleanup(painter.wait)
        self.addCleanup(painter.kill)
        self.assertEqual(painter.stdout.readline().strip(), "shown")
        wait_until(lambda: s.screen_pixels([(640, 600)])[0] == s.pattern.pixel(640, 600)[:3],
                   what="the changed desktop")
        s.open_overlay(probe=(640, 600))
        s.drag((100, 100), (400, 300))
        self.assert_saved_block(s, s.wait_saved(), 102, 102, 296, 196)

    def test_overlays_closed_at_once_with_another_tools_overlay_between(self):
        # Each overlay is closed by Ctrl+Alt+X the moment it exists, while its
        # page is still starting; another tool's overlay takes the keyboard
        # and the pointer in between. The program survives and still captures.
        s = self.session()
        closes = 0
        for _ in range(6):
            created = s.app.stdout().count(CREATED)
            x(s.display, "xdotool", "key", "ctrl+shift+p")
            wait_until(lambda: s.app.stdout().count(CREATED) > created, what="an overlay")
            x(s.display, "xdotool", "key", "ctrl+alt+x")
            closes += 1
            wait_until(lambda: s.app.stdout().count("Force closing overlay with shortcut") >= closes,
                       what="the close shortcut")
            other = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "other_overlay.py")],
                                     env={**os.environ, "DISPLAY": s.display, "NO_AT_BRIDGE": "1"},
                                     stdout=subprocess.PIPE, text=True)
            self.assertEqual(other.stdout.readline().strip(), "grabbed")
            other.terminate()
            other.wait(10)
            other.stdout.close()
            self.assertTrue(s.app.running(), s.app.stderr()[-2000:])
        s.open_overlay(probe=(640, 600))
        s.drag((500, 300), (800, 520))
        self.assert_saved_block(s, s.wait_saved(), 502, 302, 296, 216)
        self.assertTrue(s.app.running())

    def test_holding_the_shortcut_opens_one_overlay(self):
        s = self.session()
        x(s.display, "xdotool", "keydown", "ctrl+shift+p")
        # The hold itself: long enough for the server to repeat the key many
        # times (its delay is 660 ms, then 25 repeats a second).
        wait_until(lambda: s.app.stdout().count(CREATED) >= 1, what="the overlay")
        held = subprocess.run(["sleep", "2"])
        self.assertEqual(held.returncode, 0)
        x(s.display, "xdotool", "keyup", "p", "keyup", "shift", "keyup", "ctrl")
        # The close shortcut comes after every repeat in the server's order.
        x(s.display, "xdotool", "key", "ctrl+alt+x")
        wait_until(lambda: "Force closing overlay with shortcut\n" in s.app.stdout(), what="the close shortcut")
        self.assertEqual(s.app.stdout().count("🪟 Creating overlay"), 1)

    def test_right_button_shows_no_menu_and_leaves_nothing_stuck(self):
        s = self.session()
        s.open_overlay(probe=(640, 600))
        # A right click and a right-button drag do nothing: no menu (which
        # would take the pointer and swallow the drag that follows), no
        # selection left hanging, nothing captured.
        x(s.display, "xdotool", "mousemove", "700", "400", "click", "3")
        x(s.display, "xdotool", "mousemove", "100", "100", "mousedown", "3", "mousemove", "200", "150",
          "mousemove", "300", "200", "mouseup", "3")
        s.drag((500, 300), (800, 520))
        path = s.wait_saved()
        self.assertEqual(s.app.stdout().count("Capture Selected Region Requested"), 1)
        self.assert_saved_block(s, path, 502, 302, 296, 216)


if __name__ == "__main__":
    unittest.main()
