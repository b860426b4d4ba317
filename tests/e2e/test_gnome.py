"""The program in a headless GNOME 43 session with two monitors, run as an
unprivileged user: the screenshot portal (with its permission), the overlay
on every monitor, notifications, and the custom shortcuts it adds."""

import os
import re
import shutil
import time
import unittest

import gnome
import images
import harness
from harness import SAVED, saved_files, wait_until

BINARY = os.environ.get("LUMIVORA_BINARY", "")
REGION = re.compile(r"Capture Selected Region Requested: x: (-?\d+) -- y: (-?\d+) -- width: (\d+) -- height: (\d+)")
CREATED = "✅ Overlay window created successfully."
STORED = "Initial full-desktop capture stored: 3200x1080 at origin (0, 0)\n"
# The top bar shows a clock: selections stay below it.
BELOW_BAR = 60


def skip_reason():
    if not BINARY:
        return "run through ctest, which names the program"
    if os.geteuid() != 0:
        return "the GNOME suite runs the session as a user of its own, which needs root"
    missing = gnome.missing_tools()
    if missing:
        return "the GNOME suite needs " + ", ".join(missing)
    return None


class Program(harness.Program):
    """The program as the session's user, its output in the session's folder."""

    def __init__(self, session, binary, *args):
        super().__init__(session.root, lambda out, err: session.popen(binary, *args, stdout=out, stderr=err),
                         name=f"-{time.monotonic_ns()}")

    def wait_for_output(self, text, timeout=30, count=1):
        return super().wait_for_output(text, timeout, count)


@unittest.skipIf(skip_reason(), skip_reason() or "")
class GnomeSession(unittest.TestCase):
    def setUp(self):
        self.session = gnome.GnomeSession(((1920, 1080), (1280, 1024)))
        self.addCleanup(self.session.stop)
        # The session's user may not reach the build folder (a checkout in
        # root's home): the program runs from a copy of its own.
        self.binary = os.path.join(self.session.root, "lumivora")
        shutil.copy2(BINARY, self.binary)
        os.chmod(self.binary, 0o755)

    def start(self):
        program = Program(self.session, self.binary)
        self.addCleanup(program.stop)
        # Printed once the set-up, the shortcuts' included, is done.
        program.wait_for_output("🔍 Checking for updates...\n", timeout=60)
        return program

    def ask(self, option):
        return self.session.run(self.binary, option)

    def pictures(self):
        return sorted(name for name in os.listdir(self.session.pictures) if name != "Lumivista Screenshots")

    def wait_for_the_overlay(self, reference):
        """Until every monitor shows the dimmed desktop, as another
        screenshot shows it: before that, a press lands on what was there."""
        def dimmed():
            shot = images.read_png(self.session.portal_screenshot())[0]
            return all(shot.pixel(*probe) != reference.pixel(*probe) for probe in ((100, 500), (2500, 500)))
        wait_until(dimmed, timeout=30, what="the overlay on every monitor")

    def saved(self, program, earlier):
        program.wait_for_output(SAVED, count=earlier + 1)
        region = [int(v) for v in REGION.findall(program.stdout())[earlier]]
        return images.read_png(saved_files(program.stdout())[earlier])[0], region

    def test_a_selection_on_each_monitor_and_across_both_is_the_portals_picture(self):
        self.session.grant_screenshot(True)
        reference = images.read_png(self.session.portal_screenshot())[0]
        program = self.start()
        drags = [((300, 300), (700, 500)), ((2200, 400), (2600, 700)), ((1700, 200), (2100, 600))]
        for index, (start, end) in enumerate(drags):
            started = time.monotonic()
            self.ask("--capture")
            program.wait_for_output(CREATED, count=index + 1)
            program.wait_for_output(STORED, count=index + 1)
            self.wait_for_the_overlay(reference)
            self.session.drag(start, end)
            saved, (x, y, width, height) = self.saved(program, index)
            self.assertGreaterEqual(y, BELOW_BAR)
            self.assertEqual((saved.width, saved.height), (width, height))
            self.assertEqual((x, y), (min(start[0], end[0]) + 2, min(start[1], end[1]) + 2), f"drag {index}")
            self.assertTrue(saved.pixels == reference.crop(x, y, width, height).pixels,
                            f"drag {index}: the saved block differs from the portal's picture")
            # The portal's own file of each capture is gone from Pictures.
            self.assertEqual(self.pictures(), [], f"drag {index}")
            program.wait_for_output("Force closing overlay window\n", count=index + 1)
            self.assertLess(time.monotonic() - started, 30)

        # Escape cancels, whichever monitor's window has the keyboard.
        self.ask("--capture")
        program.wait_for_output(CREATED, count=len(drags) + 1)
        program.wait_for_output(STORED, count=len(drags) + 1)
        self.wait_for_the_overlay(reference)
        closes = program.stdout().count("Force closing overlay window\n")
        wait_until(lambda: self.session.key("Escape") or
                   program.stdout().count("Force closing overlay window\n") > closes, timeout=20,
                   what="Escape to close the overlay")
        self.assertEqual(program.stdout().count(SAVED), len(drags))
        self.assertEqual(self.pictures(), [])

    def test_the_first_capture_waits_for_the_users_answer(self):
        """GNOME's "Allow Applications to Take Screenshots?" is up for as long
        as the user takes: the overlay opens once they allow it, with no
        second request meanwhile (GNOME would refuse it)."""
        self.session.clear_screenshot_permission()
        program = self.start()
        self.ask("--capture")
        # A user who reads the question first: longer than the program
        # used to wait before asking again.
        time.sleep(17)
        self.assertNotIn(CREATED, program.stdout())

        def allowed():
            # Tab to the dialog's Allow button, then Return; until the
            # dialog is up the keys reach nothing.
            self.session.key("Tab")
            self.session.key("Return")
            return CREATED in program.stdout()
        try:
            wait_until(allowed, timeout=40, interval=1, what="the overlay after Allow")
        except AssertionError as error:
            raise AssertionError(f"{error}\n{program.stdout()}\n{program.stderr()}") from None
        program.wait_for_output(STORED)
        self.assertEqual(self.session.screenshot_permission(), ["yes"])
        self.assertNotIn("Failed to capture", program.stdout())
        self.assertEqual(self.pictures(), [])

    def test_a_refused_permission_is_told_and_opens_nothing(self):
        self.session.grant_screenshot(False)
        program = self.start()
        seen = len(self.session.notifications())
        started = time.monotonic()
        self.ask("--capture")
        shown = self.session.wait_for_notification(lambda app, summary, body: summary == "Screenshot failed",
                                                   timeout=20)
        self.assertLess(time.monotonic() - started, 10)
        self.assertIn("did not allow Lumivista to take screenshots", shown[2])
        self.assertGreater(len(self.session.notifications()), seen)
        self.assertNotIn(CREATED, program.stdout())
        self.assertIn("the screenshot portal refused the request", program.stdout())
        folder = os.path.join(self.session.pictures, "Lumivista Screenshots")
        self.assertFalse(os.path.exists(folder) and os.listdir(folder))
        self.assertEqual(self.pictures(), [])

    def test_the_shortcuts_are_added_to_the_users_own_once_and_capture(self):
        self.session.grant_screenshot(True)
        self.session.set_custom_keybinding("mine", "Terminal", "true", "<Super>t")
        program = self.start()
        program.wait_for_output("Added the GNOME keyboard shortcut Ctrl+Shift+P")
        program.wait_for_output("Added the GNOME keyboard shortcut Ctrl+Alt+X")
        bindings = self.session.custom_keybindings()
        commands = {binding: command for name, command, binding in bindings.values()}
        self.assertEqual(commands.get("<Super>t"), "true", bindings)
        self.assertTrue(commands.get("<Control><Shift>p", "").endswith(" --capture"), bindings)
        self.assertTrue(commands.get("<Control><Alt>x", "").endswith(" --force-close"), bindings)
        self.assertEqual(len(bindings), 3)

        self.session.wait_for_grab("<Control><Shift>p")
        self.session.key("Control_L", "Shift_L", "p")
        program.wait_for_output(CREATED)
        program.wait_for_output(STORED)
        self.session.wait_for_grab("<Control><Alt>x")
        self.session.key("Control_L", "Alt_L", "x")
        program.wait_for_output("Force closing overlay with shortcut\n")

        # A later start adds nothing again, even once the user removed one.
        program.process.terminate()
        program.process.wait(30)
        self.session.run("gsettings", "set", "org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings",
                         str([path for path, (_, command, _) in bindings.items()
                              if not command.endswith(" --force-close")]))
        again = self.start()
        self.assertNotIn("Added the GNOME keyboard shortcut", again.stdout())
        self.assertEqual(len(self.session.custom_keybindings()), 2)

    def test_a_taken_key_is_left_to_its_owner(self):
        self.session.set_custom_keybinding("mine", "Mine", "true", "<Control><Shift>p")
        program = self.start()
        self.assertIn("Ctrl+Shift+P is already bound in GNOME's keyboard settings", program.stdout())
        commands = [command for _, command, _ in self.session.custom_keybindings().values()]
        self.assertEqual(sorted(c.split(" ")[-1] for c in commands), ["--force-close", "true"])

    def test_the_shortcut_follows_the_program_when_it_moves(self):
        """A build moved elsewhere, a package installed later: GNOME's key
        runs the program from where it runs now, not where it first ran."""
        self.session.grant_screenshot(True)
        self.session.set_custom_keybinding("mine", "Mine", "/old/place/lumivora --capture", "<Super>t")
        first = self.start()
        first.wait_for_output("Added the GNOME keyboard shortcut Ctrl+Shift+P")
        first.process.terminate()
        first.process.wait(30)
        moved = os.path.join(self.session.root, "moved")
        os.mkdir(moved)
        os.chmod(moved, 0o755)
        self.binary = shutil.move(self.binary, os.path.join(moved, "lumivora"))
        program = self.start()
        program.wait_for_output(f"The GNOME keyboard shortcut for --capture now runs `'{self.binary}' --capture`.")
        commands = {name: command for name, command, _ in self.session.custom_keybindings().values()}
        self.assertEqual(commands["Mine"], "/old/place/lumivora --capture", "the user's own shortcut is theirs")
        self.assertEqual(commands["Lumivista --capture"], f"'{self.binary}' --capture")
        self.assertEqual(commands["Lumivista --force-close"], f"'{self.binary}' --force-close")
        self.session.wait_for_grab("<Control><Shift>p")
        wait_until(lambda: CREATED in program.stdout() or self.session.key("Control_L", "Shift_L", "p"),
                   timeout=30, interval=2, what="the moved program's overlay from the key")

    def test_the_permission_question_is_told_at_once_and_so_is_its_end(self):
        """GNOME gives up on its question after 25 s and keeps no later
        answer: the user hears of the question at once, hears when it ended,
        and the next press asks again."""
        self.session.clear_screenshot_permission()
        program = self.start()
        asking = lambda app, summary, body: summary == "Allow Lumivista to take screenshots?"
        started = time.monotonic()
        self.ask("--capture")
        shown = self.session.wait_for_notification(asking, timeout=10)
        self.assertIn("The desktop is asking whether Lumivista may take screenshots", shown[2])
        self.assertLess(time.monotonic() - started, 10)
        ended = self.session.wait_for_notification(lambda app, summary, body: summary == "Screenshot failed",
                                                   timeout=45)
        self.assertLess(time.monotonic() - started, 40, "the end is told once GNOME stopped waiting")
        self.assertIn("stopped waiting for an answer", ended[2])
        self.assertIn("then press Ctrl+Shift+P again to be asked again.", ended[2])
        self.assertIsNone(self.session.screenshot_permission())
        self.assertNotIn(CREATED, program.stdout())

        # GNOME leaves its question up, and an Allow there now stores
        # nothing and opens nothing.
        self.session.key("Tab")
        self.session.key("Return")
        time.sleep(2)  # nothing to wait for: the answer goes nowhere
        self.assertIsNone(self.session.screenshot_permission())
        self.assertNotIn(CREATED, program.stdout())

        # Asked again, and this time allowed.
        questions = len([n for n in self.session.notifications() if asking(*n)])
        self.ask("--capture")
        wait_until(lambda: len([n for n in self.session.notifications() if asking(*n)]) > questions, timeout=10,
                   what="the second question's notification")

        def allowed():
            self.session.key("Tab")
            self.session.key("Return")
            return CREATED in program.stdout()
        wait_until(allowed, timeout=25, interval=1, what="the overlay after Allow")
        self.assertEqual(self.session.screenshot_permission(), ["yes"])

    def test_an_overlay_opened_in_the_overview_leaves_it(self):
        self.session.grant_screenshot(True)
        program = self.start()
        overview = lambda: self.session._call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                                              "Get", "(ss)", ["org.gnome.Shell", "OverviewActive"])[0]
        self.session.run("gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                         "/org/gnome/Shell", "--method", "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell",
                         "OverviewActive", "<true>")
        wait_until(overview, timeout=20, what="the overview")
        self.ask("--capture")
        program.wait_for_output(CREATED)
        wait_until(lambda: not overview(), timeout=10, what="the overview to close for the overlay")

    def test_starting_again_without_a_tray_opens_the_dashboard(self):
        """GNOME shows no tray icon: a second start (the app grid's entry)
        brings the running program's dashboard."""
        self.session.grant_screenshot(True)
        program = self.start()
        x, y, width, height, _ = self.session.monitors()[0]

        def white():
            shot = images.read_png(self.session.portal_screenshot())[0]
            return sum(shot.pixel(px, py)[:3] == (255, 255, 255)
                       for px in range(x + width // 2 - 400, x + width // 2 + 400, 8)
                       for py in range(y + height // 2 - 300, y + height // 2 + 300, 8))
        before = white()
        self.session.run(self.binary)  # exit status 0, or it raises
        program.wait_for_output("Started again: opening the dashboard\n")
        # The dashboard's white cards, in the middle of the primary monitor.
        wait_until(lambda: white() > before + 500, timeout=30, interval=1, what="the dashboard on screen")
        self.assertNotIn("Lumivora is already running", program.stderr())


if __name__ == "__main__":
    unittest.main()
