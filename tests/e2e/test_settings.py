"""Settings that take effect in the running program: the capture key the
user chose (also chosen in the settings window with real key presses), and a
desktop notification when a capture cannot be written."""

import json
import os
import subprocess
import unittest

from harness import Notifications, SessionBus, TrayMenu, wait_until, x
from test_capture import CaptureSession

OVERLAY = "✅ Overlay window created successfully."


def store_settings(home, **values):
    """Writes the settings file of the scratch profile, defaults and `values`."""
    settings = {"show_toast": True, "upload_enabled": True, "screenshot_format": "png",
                "global_hotkey": "Ctrl+Shift+P", **values}
    folder = os.path.join(home.root, ".config", "Lumivora")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.json"), "w", encoding="utf-8") as f:
        json.dump(settings, f)


class CaptureKey(unittest.TestCase):
    def test_the_stored_key_captures_and_the_default_one_does_not(self):
        s = CaptureSession(self, window_manager=True,
                           prepare_home=lambda home: store_settings(home, global_hotkey="Ctrl+Alt+K"))
        # Key events arrive in order: had Ctrl+Shift+P opened an overlay,
        # it would be there before the one of Ctrl+Alt+K.
        x(s.display, "xdotool", "key", "ctrl+shift+p")
        s.open_overlay(key="ctrl+alt+k")
        self.assertEqual(s.app.stdout().count(OVERLAY), 1)
        s.drag((100, 100), (300, 200))
        saved = s.wait_saved()
        self.assertTrue(os.path.exists(saved))
        # And the same again: the key keeps working.
        s.open_overlay(key="ctrl+alt+k")
        s.drag((400, 300), (500, 400))
        s.wait_saved(count=2)

    def test_a_stored_key_that_cannot_be_used_falls_back_to_the_default(self):
        s = CaptureSession(self, prepare_home=lambda home: store_settings(home, global_hotkey="Ctrl+Alt+X"))
        self.assertIn("The capture shortcut Ctrl+Alt+X cannot be used", s.app.stdout())
        s.open_overlay()
        s.drag((100, 100), (300, 200))
        s.wait_saved()


def read_settings(home):
    with open(os.path.join(home.root, ".config", "Lumivora", "settings.json"), encoding="utf-8") as f:
        return json.load(f)


class SettingsWindowKeys(unittest.TestCase):
    """The settings window under openbox, driven as a person would: a click
    on the shortcut field, real key presses, Save from the keyboard, the
    message box, and the key that Save stored pressed anywhere."""

    BEGUN = "Recording a shortcut: every key goes to the settings window\n"
    ENDED = "Recording a shortcut ended\n"

    def setUp(self):
        bus = SessionBus(self)
        watcher = bus.start_service("sni_watcher.py", "watching")
        self.s = CaptureSession(self, window_manager=True, env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        self.tray = TrayMenu(self, bus, watcher)
        self.tray.click("⚙️ Settings")
        self.window = wait_until(lambda: self.visible("^Settings$"), timeout=30, what="the settings window")[0]
        geometry = x(self.s.display, "xdotool", "getwindowgeometry", self.window)
        self.left, self.top = (int(v) for v in geometry.split("Position: ")[1].split()[0].split(","))
        # Until the page is there a click goes nowhere: wait until its
        # light panel is drawn over the noise behind the window.
        probe = (self.left + 300, self.top + 380)
        wait_until(lambda: min(self.s.screen_pixels([probe])[0][:3]) > 200, timeout=60,
                   what="the settings page to be drawn")
        self.focus()

    def visible(self, pattern):
        return x(self.s.display, "xdotool", "search", "--onlyvisible", "--name", pattern).split()

    def keys(self, *names):
        for name in names:
            x(self.s.display, "xdotool", "key", "--clearmodifiers", name)

    def focus(self):
        x(self.s.display, "xdotool", "windowactivate", "--sync", self.window)
        wait_until(lambda: x(self.s.display, "xdotool", "getactivewindow").strip() == self.window,
                   what="the settings window to have the focus")

    def record(self, key):
        """Clicks the shortcut field (in the General tab, right of its
        label), which then takes every key, and presses the combination."""
        out = self.s.app.stdout
        begun, ended = out().count(self.BEGUN), out().count(self.ENDED)
        # A click the page missed while it settled is given again.
        def taking():
            if out().count(self.BEGUN) > begun:
                return True
            x(self.s.display, "xdotool", "mousemove", str(self.left + 270), str(self.top + 261), "click", "1")
            return False

        wait_until(taking, timeout=30, interval=1.0, what="the field to take the keys")
        self.keys(key)
        wait_until(lambda: out().count(self.ENDED) > ended, what=f"the field to record {key}")

    def save(self):
        """Tab from the field to Save, press it, and close its message box;
        returns the box's window title."""
        before = set(self.visible("."))
        self.keys("Tab", "Return")

        def box():
            new = [w for w in self.visible(".") if w not in before and w != self.window]
            return new and new[0]

        found = wait_until(box, timeout=30, what="Save's message box")
        title = x(self.s.display, "xdotool", "getwindowname", found).strip()
        x(self.s.display, "xdotool", "windowactivate", "--sync", found)
        self.keys("Return")
        wait_until(lambda: found not in self.visible("."), what="the message box to close")
        self.focus()
        return title

    def overlays(self):
        return self.s.app.stdout().count(OVERLAY)

    def close_overlay(self):
        self.keys("Escape")
        wait_until(lambda: not self.s.desktop_sized_window_shown(), timeout=30, what="the overlay to close")
        self.focus()

    def test_combinations_are_recorded_refused_with_the_reason_and_take_effect(self):
        # Ctrl+C is every program's Copy: refused, the key stays, and the
        # box carries the program's name, not the web engine's.
        self.record("ctrl+c")
        self.assertEqual(self.save(), "Lumivista")
        self.s.app.wait_for_output("The capture shortcut was not changed: “Ctrl+C” already means Copy")
        self.assertEqual(read_settings(self.s.home)["global_hotkey"], "Ctrl+Shift+P")
        # Ctrl+C is not grabbed: only the capture key after it opens an
        # overlay (key events arrive in order).
        self.keys("ctrl+c")
        self.s.open_overlay()
        self.assertEqual(self.overlays(), 1)
        self.close_overlay()

        # A function key alone: stored, and it captures.
        self.record("F5")
        self.save()
        self.assertEqual(read_settings(self.s.home)["global_hotkey"], "F5")
        self.s.open_overlay(key="F5")
        self.assertEqual(self.overlays(), 2)
        self.close_overlay()

        # Print, which openbox holds for its screenshot command: the field
        # still records it (it takes every key while recording), and Save
        # refuses it with the reason; F5 stays.
        self.record("Print")
        self.save()
        self.s.app.wait_for_output("The capture shortcut was not changed: “Print” cannot be used")
        self.assertEqual(read_settings(self.s.home)["global_hotkey"], "F5")

        # Typed letters go nowhere: the field holds the last combination.
        self.record("ctrl+alt+k")
        x(self.s.display, "xdotool", "type", "--delay", "30", "Aa+")
        self.save()
        self.assertEqual(read_settings(self.s.home)["global_hotkey"], "Ctrl+Alt+K")
        self.s.open_overlay(key="ctrl+alt+k")


@unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
class FullDisk(unittest.TestCase):
    def test_a_capture_that_cannot_be_written_says_why_and_leaves_no_part(self):
        bus = SessionBus(self)
        notifications = Notifications(self, bus)
        folder = {}

        def full_folder(home):
            # The screenshots folder is a tiny file system, filled up.
            path = os.path.join(home.pictures, "Lumivista Screenshots")
            os.makedirs(path)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", path], check=True, timeout=20)
            self.addCleanup(subprocess.run, ["umount", "-l", path], timeout=20)
            fd = os.open(os.path.join(path, "filler"), os.O_WRONLY | os.O_CREAT)
            try:
                while True:
                    os.write(fd, b"\0" * 4096)
            except OSError:
                pass
            finally:
                os.close(fd)
            folder["path"] = path

        s = CaptureSession(self, prepare_home=full_folder, env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        s.open_overlay()
        s.drag((100, 100), (600, 500))
        reason = s.signals.wait_for("CaptureFailed")
        self.assertTrue(reason.startswith("Error saving screenshot: "), reason)
        self.assertIn("No space left on device", reason)
        shown = notifications.wait_for("Screenshot not saved")
        self.assertIn("No space left on device", shown["body"])
        self.assertIn(folder["path"], shown["body"])
        self.assertEqual(os.listdir(folder["path"]), ["filler"], "no partial file is left")

        # With room again, the same capture is saved.
        os.remove(os.path.join(folder["path"], "filler"))
        if s.desktop_sized_window_shown():
            x(s.display, "xdotool", "key", "Escape")
        wait_until(lambda: not s.desktop_sized_window_shown(), timeout=40, what="the overlay to close")
        s.open_overlay()
        s.drag((100, 100), (200, 150))
        saved = s.wait_saved()
        self.assertEqual(os.path.dirname(saved), folder["path"])
