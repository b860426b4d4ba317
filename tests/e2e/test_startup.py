import os
import time
import unittest

from harness import App, Home, Xvfb, map_state, wait_until, windows_named, x


class Startup(unittest.TestCase):
    def setUp(self):
        self.xvfb = Xvfb()
        self.home = Home()

    def tearDown(self):
        self.xvfb.stop()
        self.home.remove()

    def start(self, *args):
        app = App(self.xvfb.display, self.home, args)
        self.addCleanup(app.stop)
        return app

    def test_prints_the_two_lines_and_keeps_the_hidden_debug_window(self):
        app = self.start()
        app.wait_for_output("Press Ctrl+Shift+P to take a screenshot\n")
        self.assertTrue(app.stdout().startswith(
            "Starting Lumivora...\nPress Ctrl+Shift+P to take a screenshot\n"))
        ids = wait_until(lambda: windows_named(self.xvfb.display, "^Lumivista$"),
                         what="the debug window")
        self.assertEqual(len(ids), 1)
        self.assertEqual(map_state(self.xvfb.display, ids[0]), "IsUnMapped")
        # Still resident a while later: the hidden window keeps the loop alive.
        tree_before = x(self.xvfb.display, "xwininfo", "-root", "-children")
        self.assertIn("Lumivista", tree_before)
        self.assertTrue(app.running())

    def test_command_line_arguments_change_nothing(self):
        app = self.start("--help", "--version", "-x")
        app.wait_for_output("Press Ctrl+Shift+P to take a screenshot\n")
        wait_until(lambda: windows_named(self.xvfb.display, "^Lumivista$"), what="the debug window")
        self.assertTrue(app.running())
        # The update check may report an unreachable server; nothing else is an error.
        problems = [line for line in app.stderr().splitlines()
                    if "error" in line.lower() and not line.startswith("❌ Update check failed")]
        self.assertEqual(problems, [], app.stderr())

    def test_without_a_display_running_fails_with_a_message(self):
        home_env = self.home.env(":987")
        import subprocess
        from harness import BINARY
        result = subprocess.run([BINARY], env=home_env, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("running the application", result.stderr)
        self.assertIn("display", result.stderr)


if __name__ == "__main__":
    unittest.main()
