"""The tray icon on a StatusNotifierItem host (a D-Bus watcher) and on an
XEmbed host (trayer), driven as a person would."""

import os
import re
import subprocess
import unittest

import images
from harness import App, Home, SessionBus, TrayMenu, Xvfb, wait_until, x
from test_capture import CaptureSession

DASHBOARD = "^Welcome to Lumivista$"
SMALL = "^Lumivista$"


def geometry(display, window):
    info = x(display, "xwininfo", "-id", window)
    values = {}
    for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
        values[key] = int(re.search(key + r":\s+(-?\d+)", info).group(1))
    return values


def visible(display, pattern):
    return x(display, "xdotool", "search", "--onlyvisible", "--name", pattern).split()


class TraySession:
    def __init__(self, test, session_bus=None):
        self.xvfb = Xvfb()
        test.addCleanup(self.xvfb.stop)
        self.display = self.xvfb.display
        self.home = Home()
        test.addCleanup(self.home.remove)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": session_bus} if session_bus else {}

    def start(self, test):
        self.app = App(self.display, self.home, extra_env=self.env)
        test.addCleanup(self.app.stop)
        self.app.wait_for_output("Press Ctrl+Shift+P to take a screenshot\n")
        wait_until(lambda: x(self.display, "xdotool", "search", "--name", "^Lumivista$"), what="start-up")
        return self.app


class StatusNotifierHost(unittest.TestCase):
    def setUp(self):
        bus = SessionBus(self)
        self.bus = bus.address
        self.watcher = bus.start_service("sni_watcher.py", "watching")
        self.s = TraySession(self, self.bus)
        self.app = self.s.start(self)
        self.tray = TrayMenu(self, bus, self.watcher)

    def gdbus(self, path, method, *args, check=True):
        return self.tray.gdbus(path, method, *args, check=check)

    def item_property(self, name):
        return self.gdbus("/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                          "org.kde.StatusNotifierItem", name)

    def menu(self):
        return self.tray.entries()

    def click(self, title, check=True):
        self.tray.click(title, check=check)

    def test_icon_tooltip_and_menu(self):
        self.assertIn("Lumivista - Take screenshots with Ctrl+Shift+P", self.item_property("ToolTip"))
        self.assertIn("(32, 32, ", self.item_property("IconPixmap"))
        self.assertIn("/MenuBar", self.item_property("Menu"))
        self.assertEqual([(kind, label) for _, kind, label in self.menu()],
                         [("item", "📸 Take Screenshot"), ("item", "✏️ Capture and Edit"),
                          ("item", "⏱ Capture in 3 s"), ("separator", None),
                          ("item", "🕘 Recent Captures"), ("item", "📊 Dashboard"), ("item", "⚙️ Settings"),
                          ("item", "🚪 Quit")])

    def test_left_click_opens_the_dashboard_once(self):
        self.gdbus("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0", "0")
        self.app.wait_for_output("System tray left-clicked\n")
        window = wait_until(lambda: visible(self.s.display, DASHBOARD), what="the dashboard")[0]
        g = geometry(self.s.display, window)
        self.assertEqual((g["Width"], g["Height"]), (900, 800))
        self.assertEqual(visible(self.s.display, SMALL), [], "no window that cuts the page off")
        self.gdbus("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0", "0")
        wait_until(lambda: self.app.stdout().count("System tray left-clicked\n") == 2, what="the second click")
        self.assertEqual(visible(self.s.display, DASHBOARD), [window])
        self.click("📊 Dashboard")
        self.assertEqual(visible(self.s.display, DASHBOARD), [window])

    def test_a_second_start_with_the_tray_shown_says_it_already_runs(self):
        home = Home()
        self.addCleanup(home.remove)
        again = App(self.s.display, home, extra_env=self.s.env)
        self.addCleanup(again.stop)
        self.assertEqual(again.process.wait(30), 1)
        self.assertIn("Lumivora is already running", again.stderr())
        self.assertNotIn("Started again", self.app.stdout())
        self.assertEqual(visible(self.s.display, DASHBOARD), [], "the tray is the way in")

    def test_dashboard_item_then_close_keeps_running_then_quit(self):
        self.click("📊 Dashboard")
        window = wait_until(lambda: visible(self.s.display, DASHBOARD), what="the dashboard")[0]
        g = geometry(self.s.display, window)
        self.assertEqual((g["Width"], g["Height"]), (900, 800))
        # The page's own close button (right end of its title bar).
        wait_until(lambda: "Closing window" not in self.app.stdout() and self._click_close(g) or
                   "Closing window... welcome\n" in self.app.stdout(), timeout=30, what="the page's close button")
        wait_until(lambda: not visible(self.s.display, DASHBOARD), what="the dashboard to close")
        self.assertTrue(self.app.running())
        self.click("📸 Take Screenshot")
        self.app.wait_for_output("Taking screenshot from tray menu\n")
        self.app.wait_for_output("✅ Overlay window created successfully.\n")
        # The program ends at once, before the menu call is even answered.
        self.click("🚪 Quit", check=False)
        self.assertEqual(self.app.process.wait(20), 0)

    def test_settings_item_opens_the_window_once_and_save_writes_the_file(self):
        self.click("⚙️ Settings")
        self.app.wait_for_output("Opening settings window...\n")
        window = wait_until(lambda: visible(self.s.display, "^Settings$"), what="the settings window")[0]
        g = geometry(self.s.display, window)
        self.assertEqual((g["Width"], g["Height"]), (600, 500))
        self.click("⚙️ Settings")
        wait_until(lambda: self.app.stdout().count("Opening settings window...\n") == 2, what="the second opening")
        self.assertEqual(visible(self.s.display, "^Settings$"), [window])
        # Save, at the middle of the page's bottom bar, writes the store; the
        # profile is fresh, so opening the window must have made its folder.
        settings = os.path.join(self.s.home.root, ".config", "Lumivora", "settings.json")
        save = (g["Absolute upper-left X"] + g["Width"] // 2, g["Absolute upper-left Y"] + g["Height"] - 30)

        def saved():
            if os.path.exists(settings):
                with open(settings, encoding="utf-8") as f:
                    return '"show_toast"' in f.read()
            x(self.s.display, "xdotool", "mousemove", str(save[0]), str(save[1]), "click", "1")
            return False

        wait_until(saved, timeout=30, interval=1.0, what="Save to write settings.json")
        self.assertNotIn("Failed to save settings", self.app.stdout() + self.app.stderr())

    def _click_close(self, g):
        x(self.s.display, "xdotool", "mousemove", str(g["Absolute upper-left X"] + g["Width"] - 36),
          str(g["Absolute upper-left Y"] + 28), "click", "1")
        return False


class XEmbedHost(unittest.TestCase):
    def test_left_click_menu_and_quit(self):
        s = TraySession(self)
        trayer = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                   "--width", "200", "--height", "40", "--SetDockType", "false",
                                   "--SetPartialStrut", "false", "--transparent", "false"],
                                  env={**os.environ, "DISPLAY": s.display},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(trayer.wait)
        self.addCleanup(trayer.terminate)
        wait_until(lambda: x(s.display, "xdotool", "search", "--class", "trayer"), what="the tray host")
        app = s.start(self)
        # The icon is the app's window embedded into the tray host's panel.
        def icon():
            for window in x(s.display, "xdotool", "search", "--onlyvisible", "--classname", "lumivora").split():
                g = geometry(s.display, window)
                if g["Width"] < 64:
                    return g
            return None
        g = wait_until(icon, what="the embedded tray icon")
        cx, cy = g["Absolute upper-left X"] + g["Width"] // 2, g["Absolute upper-left Y"] + g["Height"] // 2
        x(s.display, "xdotool", "mousemove", str(cx), str(cy), "click", "1")
        app.wait_for_output("System tray left-clicked\n")
        window = wait_until(lambda: visible(s.display, DASHBOARD), what="the dashboard")[0]
        self.assertEqual(geometry(s.display, window)["Width"], 900)
        # Right click opens the menu; the keyboard picks "📸 Take Screenshot", then "🚪 Quit".
        x(s.display, "xdotool", "mousemove", str(cx), str(cy), "click", "3")
        wait_until(lambda: x(s.display, "xdotool", "key", "Down", "Return") is not None and
                   "Taking screenshot from tray menu\n" in app.stdout(), timeout=20, what="the screenshot item")
        app.wait_for_output("✅ Overlay window created successfully.\n")
        x(s.display, "xdotool", "key", "ctrl+alt+x")
        app.wait_for_output("Force closing overlay with shortcut\n")
        x(s.display, "xdotool", "mousemove", str(cx), str(cy), "click", "3")
        x(s.display, "xdotool", "key", *["Down"] * 7, "Return")
        self.assertEqual(app.process.wait(20), 0)


class NoTrayHost(unittest.TestCase):
    """openbox on a 1366 × 768 screen, a session bus, and no tray host of
    either kind (as on GNOME without an extension): starting the program
    again is the way back to it."""

    def setUp(self):
        self.bus = SessionBus(self)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.bus.address}
        self.s = CaptureSession(self, screen="1366x768x24", env=self.env, window_manager=True)
        self.app = self.s.app

    def start_again(self):
        # A profile of its own, so that its output goes to files of its own.
        home = Home()
        self.addCleanup(home.remove)
        again = App(self.s.display, home, extra_env=self.env)
        self.addCleanup(again.stop)
        status = again.process.wait(30)
        return again, status

    def dashboard(self):
        return geometry(self.s.display, wait_until(lambda: visible(self.s.display, DASHBOARD),
                                                   what="the dashboard")[0])

    def test_starting_again_opens_the_dashboard_which_fits_the_screen(self):
        # No backend answers: nothing opened at start.
        self.assertEqual(visible(self.s.display, DASHBOARD), [])
        for round in (1, 2):
            again, status = self.start_again()
            self.assertEqual(status, 0, again.stdout() + again.stderr())
            self.assertNotIn("already running", again.stderr())
            self.app.wait_for_output("Started again: opening the dashboard\n", count=round)
            g = self.dashboard()
            self.assertEqual(g["Width"], 900)
            self.assertLessEqual(g["Height"], 768, "800 rows would run off the screen")
            self.assertGreaterEqual(g["Absolute upper-left Y"], 0)
            self.assertLessEqual(g["Absolute upper-left Y"] + g["Height"], 768)
            # Closed with its own button, the dashboard comes back at the next start.
            closes = self.app.stdout().count("Closing window... welcome\n")
            wait_until(lambda: self.app.stdout().count("Closing window... welcome\n") > closes or
                       self._click_close(g), timeout=30, interval=0.5, what="the page's close button")
            wait_until(lambda: not visible(self.s.display, DASHBOARD), what="the dashboard to close")
            self.assertTrue(self.app.running())

    def test_take_screenshot_on_the_dashboard_leaves_it_out_of_the_picture(self):
        again, status = self.start_again()
        self.assertEqual(status, 0, again.stderr())
        g = self.dashboard()
        created = "✅ Overlay window created successfully."
        # "Take Screenshot" is the first of the page's buttons in the
        # header's blue below the tabs, at the content's left edge; it is
        # clicked once the page shows it.
        left = g["Absolute upper-left X"] + 100
        column = [(left, y) for y in range(g["Absolute upper-left Y"] + 130,
                                           g["Absolute upper-left Y"] + g["Height"], 4)]

        def button():
            for (px, py), (r, green, b) in zip(column, self.s.screen_pixels(column)):
                if abs(r - 0x1E) < 40 and abs(green - 0x40) < 40 and abs(b - 0xAF) < 40:
                    return px + 10, py + 8
            return None
        bx, by = wait_until(button, timeout=30, interval=0.5, what="the Take Screenshot button")
        x(self.s.display, "xdotool", "mousemove", str(bx), str(by), "click", "1")
        self.app.wait_for_output(created)
        wait_until(self.s.desktop_sized_window_shown, timeout=30, what="the overlay window to be shown")
        # A drag over where the dashboard was saves the desktop under it.
        x0, y0 = g["Absolute upper-left X"] + 100, g["Absolute upper-left Y"] + 100
        probe = (20, 20)  # beside the dashboard
        wait_until(lambda: self.s.screen_pixels([probe])[0] != self.s.pattern.pixel(*probe)[:3], timeout=30,
                   what="the dimmed overlay")
        self.s.drag((x0, y0), (x0 + 300, y0 + 200))
        try:
            saved, _ = images.read_png(self.s.wait_saved())
        except AssertionError as error:
            raise AssertionError(f"{error}\nstdout:\n{self.app.stdout()}") from None
        region = [int(v) for v in re.findall(r"Capture Selected Region Requested: x: (-?\d+) -- y: (-?\d+) -- "
                                             r"width: (\d+) -- height: (\d+)", self.app.stdout())[0]]
        expected = self.s.pattern.crop(*region)
        self.assertEqual((saved.width, saved.height), (region[2], region[3]))
        self.assertTrue(saved.pixels == expected.pixels, "the dashboard is in the picture")
        # Back once the capture is over.
        self.dashboard()

    def _click_close(self, g):
        x(self.s.display, "xdotool", "mousemove", str(g["Absolute upper-left X"] + g["Width"] - 36),
          str(g["Absolute upper-left Y"] + 28), "click", "1")
        return False


if __name__ == "__main__":
    unittest.main()
