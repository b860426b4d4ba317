"""Settings that take effect in the running program: the capture key the
user chose, and a desktop notification when a capture cannot be written."""

import json
import os
import subprocess
import unittest

from harness import Notifications, SessionBus, wait_until, x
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
