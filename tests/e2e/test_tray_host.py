"""The tray follows its hosts as they come and go, shows its emoji, and a
second start says that the program already runs."""

import os
import queue
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
import images
from harness import App, Home, Xvfb, wait_until, x

STARTED = "Press Ctrl+Shift+P to take a screenshot\n"


class SessionBus(harness.SessionBus):
    """A private session bus, and StatusNotifierWatchers started on it at will."""

    def start_watcher(self):
        return self.start_service("sni_watcher.py", "watching")

    def name_owned(self, name):
        result = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                 "--object-path", "/org/freedesktop/DBus", "--method",
                                 "org.freedesktop.DBus.NameHasOwner", name],
                                env=self.env, capture_output=True, text=True, timeout=20)
        return "true" in result.stdout

    def item_property(self, service, name):
        result = subprocess.run(["gdbus", "call", "--session", "--dest", service, "--object-path",
                                 "/StatusNotifierItem", "--method", "org.freedesktop.DBus.Properties.Get",
                                 "org.kde.StatusNotifierItem", name],
                                env=self.env, capture_output=True, text=True, timeout=20)
        self.test.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout


def registration(test, watcher):
    """The item name the watcher reports, within a deadline."""
    try:
        line = watcher.lines.get(timeout=20)
    except queue.Empty:
        test.fail("the item did not register with the watcher within 20 s")
    test.assertTrue(line.startswith("registered "), line)
    return line.split(" ", 1)[1]


def stop(process):
    process.terminate()
    process.wait(10)


def start_trayer(test, display):
    trayer = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                               "--width", "200", "--height", "40", "--SetDockType", "false",
                               "--SetPartialStrut", "false", "--transparent", "false"],
                              env={**os.environ, "DISPLAY": display},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(trayer.wait)
    test.addCleanup(trayer.terminate)
    wait_until(lambda: x(display, "xdotool", "search", "--class", "trayer"), what="the tray host")
    return trayer


def geometry(display, window):
    info = x(display, "xwininfo", "-id", window)
    found = {k: re.search(k + r":\s+(-?\d+)", info) for k in ("Absolute upper-left X", "Absolute upper-left Y",
                                                               "Width", "Height")}
    if not all(found.values()):
        return None
    return tuple(int(m.group(1)) for m in found.values())


def app_windows(display, small):
    """Visible windows of the program, small ones (the embedded icon) or large ones."""
    result = []
    for window in x(display, "xdotool", "search", "--onlyvisible", "--classname", "lumivora").split():
        g = geometry(display, window)
        if g and (g[2] < 64) == small:
            result.append(g)
    return result


class Session:
    def __init__(self, test, bus=None, extra_env=None):
        self.xvfb = Xvfb()
        test.addCleanup(self.xvfb.stop)
        self.display = self.xvfb.display
        self.home = Home()
        test.addCleanup(self.home.remove)
        self.env = dict(extra_env or {})
        if bus:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        self.test = test

    def start(self):
        app = App(self.display, self.home, extra_env=self.env)
        self.test.addCleanup(app.stop)
        app.wait_for_output(STARTED)
        return app


class LateAndRestartedWatcher(unittest.TestCase):
    def test_item_registers_with_a_watcher_that_appears_later_and_again_after_a_restart(self):
        bus = SessionBus(self)
        s = Session(self, bus)
        started = time.monotonic()
        app = s.start()
        service = f"org.kde.StatusNotifierItem-{app.process.pid}-1"
        # The item is on the bus before any host exists; the panel comes 5 s later.
        wait_until(lambda: bus.name_owned(service), what="the item on the bus")
        wait_until(lambda: time.monotonic() - started >= 5, timeout=30, interval=0.2, what="5 s after start")
        watcher = bus.start_watcher()
        self.assertEqual(registration(self, watcher), service)

        # The item names its theme icon only where that is installed, and
        # always carries pixmaps for small and large panels.
        pixmaps = bus.item_property(service, "IconPixmap")
        sizes = [int(n) for n in re.findall(r"\((\d+), \1, \[", pixmaps)]
        self.assertEqual(sizes, [16, 22, 24, 32, 48, 64, 128])
        self.assertIn("Lumivista - Take screenshots with Ctrl+Shift+P", bus.item_property(service, "ToolTip"))

        # A panel restart: the watcher goes and a new one comes.
        stop(watcher)
        wait_until(lambda: not bus.name_owned("org.kde.StatusNotifierWatcher"), what="the watcher to go")
        watcher = bus.start_watcher()
        self.assertEqual(registration(self, watcher), service)
        # The item still works for the new host.
        subprocess.run(["gdbus", "call", "--session", "--dest", service, "--object-path", "/StatusNotifierItem",
                        "--method", "org.kde.StatusNotifierItem.Activate", "0", "0"],
                       env=bus.env, capture_output=True, timeout=20, check=True)
        app.wait_for_output("System tray left-clicked\n")
        self.assertTrue(app.running())


class XEmbedStandsIn(unittest.TestCase):
    def test_the_embedded_icon_is_there_exactly_while_no_watcher_has_the_item(self):
        bus = SessionBus(self)
        s = Session(self, bus)
        start_trayer(self, s.display)
        app = s.start()
        # No watcher: the XEmbed icon stands in.
        wait_until(lambda: app_windows(s.display, small=True), what="the embedded icon")
        watcher = bus.start_watcher()
        registration(self, watcher)
        wait_until(lambda: not app_windows(s.display, small=True), what="the embedded icon to go")
        # The watcher ends (the panel crashed): the icon is back in the tray.
        stop(watcher)
        g = wait_until(lambda: app_windows(s.display, small=True), what="the embedded icon to return")[0]
        x(s.display, "xdotool", "mousemove", str(g[0] + g[2] // 2), str(g[1] + g[3] // 2), "click", "1")
        app.wait_for_output("System tray left-clicked\n")


def colourful_pixels(dump, box):
    """Pixels of the box whose channels differ a lot: colour, not grey text."""
    x0, y0, w, h = box
    points = [(px, py) for py in range(y0, y0 + h) for px in range(x0, x0 + w)]
    pixels = images.xwd_pixels(dump, points)
    return sum(1 for r, g, b in pixels if max(r, g, b) - min(r, g, b) > 80), pixels


class EmojiInTheMenu(unittest.TestCase):
    """The tray menu's emoji come from the colour font: the same menu drawn
    with that font hidden from fontconfig shows no colour at all."""

    def render_menu(self, extra_env):
        s = Session(self, extra_env=extra_env)
        start_trayer(self, s.display)
        app = s.start()
        g = wait_until(lambda: app_windows(s.display, small=True), what="the embedded icon")[0]
        x(s.display, "xdotool", "mousemove", str(g[0] + g[2] // 2), str(g[1] + g[3] // 2), "click", "3")
        menu = wait_until(lambda: [m for m in app_windows(s.display, small=False) if m[3] > 60 and m[3] < 400],
                          what="the tray menu")[0]
        # Out of the menu, so no item is highlighted in the theme's colour.
        x(s.display, "xdotool", "mousemove", "5", "5")
        # The label column: the left part of the menu, where the emoji sit.
        box = (menu[0], menu[1], min(menu[2], 60), menu[3])

        def settled():
            first = subprocess.run(["xwd", "-root", "-silent"], env={**os.environ, "DISPLAY": s.display},
                                   capture_output=True, timeout=20).stdout
            second = subprocess.run(["xwd", "-root", "-silent"], env={**os.environ, "DISPLAY": s.display},
                                    capture_output=True, timeout=20).stdout
            a, b = colourful_pixels(first, box), colourful_pixels(second, box)
            return (a, box) if a[1] == b[1] else None

        (count, pixels), box = wait_until(settled, what="the menu to be drawn")
        app.stop()
        return count, images.Image(box[2], box[3], b"".join(bytes((r, g, b, 255)) for r, g, b in pixels))

    def test_menu_emoji_are_drawn_in_colour(self):
        hidden = tempfile.mkdtemp(prefix="lumivora-fonts-")
        self.addCleanup(shutil.rmtree, hidden, True)
        conf = os.path.join(hidden, "fonts.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n<fontconfig>\n'
                    '  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>\n'
                    f'  <cachedir>{hidden}/cache</cachedir>\n'
                    '  <selectfont><rejectfont><glob>*NotoColorEmoji*</glob></rejectfont></selectfont>\n'
                    '</fontconfig>\n')
        with_font, shown = self.render_menu({})
        without_font, fallback = self.render_menu({"FONTCONFIG_FILE": conf})
        try:
            self.assertGreater(with_font, 100, "the menu shows no colour emoji")
            self.assertLess(without_font, with_font // 10, "the render without the font is as colourful")
        except AssertionError:
            kept = tempfile.mkdtemp(prefix="lumivora-emoji-menu-")
            images.write_png(os.path.join(kept, "with-font.png"), shown)
            images.write_png(os.path.join(kept, "without-font.png"), fallback)
            print(f"menu renders kept in {kept}")
            raise


def luminance(rgb):
    r, g, b = rgb
    return (299 * r + 587 * g + 114 * b) // 1000


class DarkSettingsLists(unittest.TestCase):
    """In the dark theme the settings page's drop-down lists are light text
    on a dark box, not the native light face with the theme's pale text."""

    def test_dark_theme_lists_are_readable(self):
        bus = SessionBus(self)
        s = Session(self, bus)
        app = s.start()
        service = f"org.kde.StatusNotifierItem-{app.process.pid}-1"
        wait_until(lambda: bus.name_owned(service), what="the item on the bus")

        def settings_item():
            # The name may be owned a moment before the menu is exported.
            layout = subprocess.run(["gdbus", "call", "--session", "--dest", service, "--object-path", "/MenuBar",
                                     "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"],
                                    env=bus.env, capture_output=True, text=True, timeout=20).stdout
            found = re.search(r"\((\d+), \{'label': <'⚙️ Settings'>", layout)
            return found and found.group(1)

        item = wait_until(settings_item, what="the tray menu to be exported")
        subprocess.run(["gdbus", "call", "--session", "--dest", service, "--object-path", "/MenuBar", "--method",
                        "com.canonical.dbusmenu.Event", "--", item, "clicked", "<''>", "0"],
                       env=bus.env, capture_output=True, timeout=20, check=True)
        window = wait_until(lambda: x(s.display, "xdotool", "search", "--onlyvisible", "--name", "^Settings$").split(),
                            what="the settings window")[0]
        left, top, width, height = geometry(s.display, window)
        self.assertEqual((width, height), (600, 500))

        def dump():
            return subprocess.run(["xwd", "-root", "-silent"], env={**os.environ, "DISPLAY": s.display},
                                  capture_output=True, timeout=20).stdout

        def at(*points):
            return images.xwd_pixels(dump(), [(left + px, top + py) for px, py in points])

        def click(px, py):
            x(s.display, "xdotool", "mousemove", str(left + px), str(top + py), "click", "1")

        # The page starts light; until it has drawn, the window is blank.
        wait_until(lambda: luminance(at((300, 380))[0]) > 160, timeout=60, what="the settings page to be drawn")

        # The Appearance tab, then the theme list beside its label and its
        # "Dark" entry (the list opens below the box, one row per option).
        def dark_page():
            if luminance(at((300, 380))[0]) < 80:
                return True
            click(180, 66)
            click(130, 132)
            click(110, 187)
            return False

        wait_until(dark_page, timeout=60, interval=1.0, what="the dark theme")
        # The theme box: a dark face, light text on it.
        row = [(px, py) for py in range(120, 146, 2) for px in range(94, 168)]
        pixels = [luminance(p) for p in at(*row)]
        face = sorted(pixels)[len(pixels) // 2]
        text = sum(1 for v in pixels if v - face > 100)
        self.assertLess(face, 110, "the list box keeps a light face")
        self.assertGreater(text, 10, "no text stands out from the list box")


class SecondStart(unittest.TestCase):
    def test_a_second_start_says_lumivora_is_already_running(self):
        """With a tray icon to come back through, a second start only says
        that the program runs (where none is shown it opens the dashboard:
        test_tray.NoTrayHost)."""
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        start_trayer(self, xvfb.display)
        homes = [Home(), Home()]
        for home in homes:
            self.addCleanup(home.remove)
        first = App(xvfb.display, homes[0])
        self.addCleanup(first.stop)
        first.wait_for_output(STARTED)
        wait_until(lambda: x(xvfb.display, "xdotool", "search", "--name", "^Lumivista$"), what="the first start")
        wait_until(lambda: app_windows(xvfb.display, small=True), what="the embedded tray icon")
        second = App(xvfb.display, homes[1])
        self.addCleanup(second.stop)
        self.assertEqual(second.process.wait(30), 1)
        self.assertIn("Lumivora is already running", second.stderr())
        self.assertTrue(first.running())
        self.assertEqual(app_windows(xvfb.display, small=False), [], "no dashboard opened")

    def test_a_foreign_grab_is_still_reported_as_another_program(self):
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        home = Home()
        self.addCleanup(home.remove)
        # Another client holds Ctrl+Alt+X, as a desktop's own shortcut would.
        grabber = subprocess.Popen(["/usr/bin/python3", "-c", GRABBER], env={**os.environ, "DISPLAY": xvfb.display},
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(grabber.wait)
        self.addCleanup(grabber.kill)
        self.assertEqual(grabber.stdout.readline().strip(), "grabbed")
        app = App(xvfb.display, home)
        self.addCleanup(app.stop)
        self.assertEqual(app.process.wait(30), 1)
        self.assertIn("Failed to register force close hotkey: HotKey already registered: Ctrl+Alt+X is grabbed by "
                      "another program", app.stderr())
        self.assertNotIn("already running", app.stderr())


# Grabs Ctrl+Alt+X on the root window through Xlib (ctypes; no extra module).
GRABBER = r"""
import ctypes, sys, time
xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xlib.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = xlib.XOpenDisplay(None)
code = xlib.XKeysymToKeycode(d, 0x78)  # x
xlib.XGrabKey(d, code, 0x4 | 0x8, xlib.XDefaultRootWindow(d), 0, 1, 1)
xlib.XSync(d, 0)
print("grabbed", flush=True)
while True:
    time.sleep(3600)
"""


if __name__ == "__main__":
    unittest.main()
