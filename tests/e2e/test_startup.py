import os
import stat
import subprocess
import time
import unittest

import harness
from harness import App, Home, Notifications, SessionBus, Xvfb, map_state, wait_until, windows_named, x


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

    def test_without_a_display_running_fails_with_a_message(self):
        home_env = self.home.env(":987")
        import subprocess
        from harness import BINARY
        result = subprocess.run([BINARY], env=home_env, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("running the application", result.stderr)
        self.assertIn("display", result.stderr)


OVERLAY = "^lumivora$"


class CommandLine(unittest.TestCase):
    """The actions for key bindings and scripts, asked of the running
    instance over a private session bus."""

    def setUp(self):
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)
        self.home = Home()
        self.addCleanup(self.home.remove)
        self.bus = SessionBus(self)
        self.env = {**self.home.env(self.xvfb.display), "DBUS_SESSION_BUS_ADDRESS": self.bus.address}

    def run_once(self, *args):
        return subprocess.run([harness.BINARY, *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)

    def overlay_shown(self):
        return x(self.xvfb.display, "xdotool", "search", "--onlyvisible", "--classname", OVERLAY)

    def test_help_and_version_print_and_start_nothing(self):
        shown = self.run_once("--help")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        for option in ("--capture", "--capture-edit", "--force-close", "--help", "--version"):
            self.assertIn(option, shown.stdout)
        version = self.run_once("--version")
        self.assertEqual((version.returncode, version.stdout), (0, "Lumivora 1.8.9\n"))
        self.assertEqual(windows_named(self.xvfb.display, "^Lumivista$"), [])

    def test_an_unknown_option_is_refused_with_the_usage(self):
        for args in (("-x",), ("--capture", "--force-close"), ("--help", "--version")):
            refused = self.run_once(*args)
            self.assertEqual(refused.returncode, 2, args)
            self.assertIn("Usage: lumivora", refused.stderr)
            self.assertEqual(refused.stdout, "")
        self.assertEqual(windows_named(self.xvfb.display, "^Lumivista$"), [])

    def test_force_close_with_nothing_running_says_so(self):
        closed = self.run_once("--force-close")
        self.assertEqual(closed.returncode, 0, closed.stderr)
        self.assertIn("Lumivora is not running", closed.stdout)

    def test_capture_starts_the_program_then_asks_it_and_force_close_closes(self):
        first = App(self.xvfb.display, self.home, ("--capture",), extra_env=self.env)
        self.addCleanup(first.stop)
        wait_until(self.overlay_shown, timeout=30, what="the overlay of a first --capture")
        self.assertTrue(first.running())
        first.wait_for_output("Press Ctrl+Shift+P to take a screenshot\n")

        # Asked again and again: each answer is quick and the instance acts.
        for round_ in range(2):
            closed = self.run_once("--force-close")
            self.assertEqual(closed.returncode, 0, closed.stderr)
            wait_until(lambda: not self.overlay_shown(), timeout=15, what=f"the overlay to close ({round_})")
            asked = self.run_once("--capture")
            self.assertEqual(asked.returncode, 0, asked.stderr)
            self.assertEqual(asked.stdout, "")
            wait_until(self.overlay_shown, timeout=15, what=f"the overlay of --capture ({round_})")
        self.assertEqual(first.stdout().count("Creating overlay"), 3)
        self.assertEqual(first.stdout().count("Force closing overlay"), 2)

        # No tray shows the icon here: a second plain start brings the
        # running one's dashboard instead of a second program.
        second = self.run_once()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn("already running", second.stderr)
        first.wait_for_output("Started again: opening the dashboard\n")
        wait_until(lambda: windows_named(self.xvfb.display, "^Welcome to Lumivista$"), what="the dashboard")
        self.assertTrue(first.running())
        self.assertEqual(len(windows_named(self.xvfb.display, "^Lumivista$")), 1)


def plant(kind, path):
    """Puts something that is no file of its kind under the name."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "link to /dev/zero":
        os.symlink("/dev/zero", path)
    elif kind == "huge sparse file":
        with open(path, "wb") as f:
            f.truncate(8 << 30)
    else:
        os.makedirs(os.path.join(path, "inside"))


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class HostileStartFiles(unittest.TestCase):
    """Every file the program reads at start, replaced by a FIFO, a link to
    /dev/zero, a huge sparse file or a folder: it starts, takes a capture,
    sets its own files aside and says so, and its memory stays small. Four
    starts, each file meeting each kind once."""

    FILES = {
        "settings": ".config/Lumivora/settings.json",
        "identifier": ".local/share/com.lumivora.app/client_uuid.txt",
        "user folders": ".config/user-dirs.dirs",
        "history": ".local/share/com.lumivora.app/history.sqlite",
    }
    KINDS = ["fifo", "link to /dev/zero", "huge sparse file", "folder"]

    def test_each_start_file_as_each_kind_of_non_file(self):
        from test_capture import CaptureSession
        names = list(self.FILES)
        for shift in range(len(self.KINDS)):
            planted = {name: self.KINDS[(index + shift) % len(self.KINDS)] for index, name in enumerate(names)}
            with self.subTest(**{name.replace(" ", "_"): kind for name, kind in planted.items()}):
                self.start_once(CaptureSession, planted)

    def start_once(self, session, planted):
        def prepare(home):
            for name, kind in planted.items():
                plant(kind, os.path.join(home.root, self.FILES[name]))

        bus = SessionBus(self)
        notifications = Notifications(self, bus)
        s = session(self, prepare_home=prepare, env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        root = s.home.root

        def path_of(name):
            return os.path.join(root, self.FILES[name])

        s.app.wait_for_output(f"The settings file {path_of('settings')} is not usable (", timeout=30)
        s.app.wait_for_output(f"The client identifier file {path_of('identifier')} is not usable (", timeout=30)
        # The user folders file is not the program's: left as it is, and the
        # pictures folder falls back to the one under the home folder. The
        # capture's entry opens the history.
        s.open_overlay()
        s.drag((100, 100), (300, 200))
        saved = s.wait_saved()
        s.app.wait_for_output(f"The capture history {path_of('history')} cannot be read; it was set aside as ",
                              timeout=30)
        wait_until(lambda: os.path.isfile(path_of("history")), what="a fresh history")
        self.assertEqual(os.path.dirname(saved), os.path.join(root, "Pictures", "Lumivista Screenshots"))
        self.assertTrue(os.path.lexists(path_of("user folders")))
        # The program's own files are fresh, regular ones; what held their
        # names was moved aside whole (a link as a link).
        wait_until(lambda: os.path.isfile(path_of("identifier")) and not os.path.islink(path_of("identifier")),
                   what="a new client identifier")
        for name in ("settings", "identifier", "history"):
            folder, base = os.path.split(path_of(name))
            aside = [entry for entry in os.listdir(folder) if entry.startswith(base + ".damaged-")]
            self.assertEqual(len(aside), 1, f"{name}: {os.listdir(folder)}")
            moved = os.path.join(folder, aside[0])
            kind = planted[name]
            if kind == "fifo":
                self.assertTrue(stat.S_ISFIFO(os.lstat(moved).st_mode), name)
            elif kind == "link to /dev/zero":
                self.assertEqual(os.readlink(moved), "/dev/zero", name)
            elif kind == "folder":
                self.assertTrue(os.path.isdir(os.path.join(moved, "inside")), name)
            else:
                self.assertEqual(os.path.getsize(moved), 8 << 30, name)
        # The user is told where each went.
        for summary, name in (("Settings reset", "settings"), ("Client identifier reset", "identifier")):
            shown = notifications.wait_for(summary)
            self.assertIn(path_of(name) + " is not usable (", shown["body"])
            self.assertIn(" set aside as " + path_of(name) + ".damaged-", shown["body"])
        with open(path_of("identifier")) as f:
            self.assertRegex(f.read(), r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        # Nothing was read whole: a flood would have taken gigabytes.
        self.assertLess(peak_kib(s.app.process.pid), 1024 * 1024)
        s.app.stop()


if __name__ == "__main__":
    unittest.main()
