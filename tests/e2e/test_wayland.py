"""The program in a Wayland session (headless sway): the session method
opens the overlay, a drag saves exactly the selected block as grim sees it,
Escape cancels."""

import os
import re
import shutil
import subprocess
import unittest

import fake_backend
import images
import wayland
from fake_backend import FakeBackend, install_stand_in_browser, multipart_parts
from harness import SAVED, App, Home, SessionBus, Xvfb, saved_files, wait_until, x

REGION = re.compile(r"Capture Selected Region Requested: x: (-?\d+) -- y: (-?\d+) -- width: (\d+) -- height: (\d+)")


def skip_reason():
    if not os.environ.get("LUMIVORA_WAYLAND_POINTER"):
        return "run through ctest, which names the virtual pointer tool"
    missing = wayland.missing_tools()
    if missing:
        return "the Wayland suite needs " + ", ".join(missing)
    if os.geteuid() != 0:
        return "the Wayland suite runs sway as a user of its own, which needs root"
    return None


@unittest.skipIf(skip_reason(), skip_reason() or "")
class WaylandSession(unittest.TestCase):
    def start(self, outputs, prepare_home=None, dashboard=False, desktop=None):
        """outputs: (width, height, x, y, scale) each; each shows its own noise.
        dashboard: the program reaches its backend, so the dashboard opens at
        start; the wallpaper is checked around it."""
        self.walls = {}
        described = []
        for index, (width, height, x, y, scale) in enumerate(outputs, start=1):
            name = f"HEADLESS-{index}"
            self.walls[name] = images.noise(width, height, seed=index)
            described.append((name, width, height, x, y, scale, self.walls[name]))
        try:
            self.sway = wayland.Sway(described)
        except AssertionError as failure:
            if "sway ended at start" in str(failure):
                self.skipTest("sway cannot start here: " + str(failure)[-400:])
            raise
        self.addCleanup(self.sway.stop)
        self.bus = SessionBus(self)
        self.home = Home()
        self.addCleanup(self.home.remove)
        if prepare_home:
            prepare_home(self.home)
        runtime = os.path.join(self.home.root, "runtime")
        os.mkdir(runtime, 0o700)
        env = self.sway.client_env({"DBUS_SESSION_BUS_ADDRESS": self.bus.address, "XDG_RUNTIME_DIR": runtime})
        extra = {k: env[k] for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
        if desktop:
            extra["XDG_CURRENT_DESKTOP"] = desktop
        if hasattr(self, "before_app"):
            self.before_app()
        self.app = App("", self.home, extra_env=extra)
        self.addCleanup(self.app.stop)
        self.app.wait_for_output("Press Ctrl+Shift+P to take a screenshot\n", timeout=60)
        self.app.wait_for_output("🔍 Checking for updates...\n", timeout=60)
        # The compositor draws the pointer into the picture: it waits in the
        # layout's far corner, away from every selection.
        self.sway.move((self.sway.layout[0] - 1, self.sway.layout[1] - 1))
        # A connected program opens its dashboard at start; the pictures are
        # taken once it is on screen, or it could appear between them and
        # the checks below.
        covered = None
        if dashboard:
            self.app.wait_for_output("Connected successfully\n", timeout=60)
            covered = wait_until(lambda: self.sway.window_rect("Welcome to Lumivista"), timeout=30,
                                 what="the dashboard to show")
        # grim's pictures of the desktop with no window of ours on it but the
        # dashboard.
        self.reference = {}
        for name, _, _, ox, oy, scale, wall in described:
            path = self.sway.grim_output(name)
            self.assertIsNotNone(path, f"grim cannot read {name}")
            self.reference[name], _ = images.read_png(path)
            corner = (wall.width - 100, wall.height - 100)
            # The window's place in this output's own pixels.
            mine = covered and tuple(v * scale for v in (covered[0] - ox, covered[1] - oy, *covered[2:]))
            for x, y, width, height in self.uncovered(corner, mine):
                if self.reference[name].crop(x, y, width, height).pixels != wall.crop(x, y, width, height).pixels:
                    self.fail(f"{name} does not show its wallpaper pixel for pixel in {width}x{height} at {x},{y}; "
                              f"{self.differing_area(self.reference[name], wall, corner)}\n"
                              f"program output:\n{self.app.stdout()}{self.app.stderr()}")

    @staticmethod
    def uncovered(size, rect, margin=16):
        """The parts of the box (0, 0, size) outside rect (x, y, width,
        height) widened by margin, as boxes; the whole box when rect is None
        or lies outside it."""
        width, height = size
        if rect is None:
            return [(0, 0, width, height)]
        left, top = max(0, rect[0] - margin), max(0, rect[1] - margin)
        right, bottom = min(width, rect[0] + rect[2] + margin), min(height, rect[1] + rect[3] + margin)
        if left >= right or top >= bottom:
            return [(0, 0, width, height)]
        boxes = [(0, 0, left, height), (right, 0, width - right, height),
                 (left, 0, right - left, top), (left, bottom, right - left, height - bottom)]
        return [box for box in boxes if box[2] > 0 and box[3] > 0]

    @staticmethod
    def differing_area(seen, wall, size):
        """The box around every pixel that differs, for a failure message."""
        points = [(x, y) for y in range(0, size[1], 4) for x in range(0, size[0], 4)
                  if seen.pixel(x, y) != wall.pixel(x, y)]
        if not points:
            return "no sampled pixel differs"
        xs, ys = [p[0] for p in points], [p[1] for p in points]
        return (f"{len(points)} sampled pixels differ within x {min(xs)}..{max(xs)}, y {min(ys)}..{max(ys)}; "
                f"at {points[0]} grim saw {seen.pixel(*points[0])}, the wallpaper is {wall.pixel(*points[0])}")

    def dimmed_output(self, probe=(40, 40)):
        """The output on which the overlay shows, once it is painted."""
        for name, wall in self.walls.items():
            path = self.sway.grim_output(name)
            if path and images.read_png(path)[0].pixel(*probe) != wall.pixel(*probe):
                return name
        return None

    def open_overlay(self):
        created = self.app.stdout().count("✅ Overlay window created successfully.")
        answer = self.bus.call("Capture")
        self.assertEqual(answer.returncode, 0, answer.stderr)
        wait_until(lambda: self.app.stdout().count("✅ Overlay window created successfully.") > created,
                   what="the overlay window")
        return wait_until(self.dimmed_output, timeout=30, what="the dimmed overlay to be painted")

    def saved_region(self, earlier=0):
        """The file and region of the first capture saved after `earlier` ones."""
        wait_until(lambda: self.app.stdout().count(SAVED) > earlier, timeout=30, what="the saved capture")
        region = [int(v) for v in REGION.findall(self.app.stdout())[earlier]]
        return saved_files(self.app.stdout())[earlier], region

    def assert_saved_as_grim_saw_it(self, output, origin, earlier=0, reference=None):
        """The saved PNG equals grim's picture of the region the program names."""
        path, (x, y, width, height) = self.saved_region(earlier)
        saved, header = images.read_png(path)
        self.assertEqual(header[2:4], (8, 6), "an 8-bit RGBA PNG")
        self.assertEqual((saved.width, saved.height), (width, height))
        expected = (reference or self.reference[output]).crop(x - origin[0], y - origin[1], width, height)
        self.assertTrue(saved.pixels == expected.pixels, "saved pixels differ from grim's picture")
        return x, y, width, height

    def layout_reference(self, outputs):
        """grim's pictures of outputs of one scale put together at their
        places, in physical pixels: the reference for a selection across them."""
        right = max(x + width for width, _, x, _, _ in outputs)
        bottom = max(y + height for _, height, _, y, _ in outputs)
        rows = [bytearray(right * 4) for _ in range(bottom)]
        for index, (width, height, x, y, _) in enumerate(outputs, start=1):
            picture = self.reference[f"HEADLESS-{index}"]
            for row in range(height):
                rows[y + row][x * 4:(x + width) * 4] = picture.pixels[row * width * 4:(row + 1) * width * 4]
        return images.Image(right, bottom, b"".join(rows))

    def dimmed_outputs(self, probe=(40, 40)):
        return sorted(name for name, wall in self.walls.items()
                      if (path := self.sway.grim_output(name)) and images.read_png(path)[0].pixel(*probe)
                      != wall.pixel(*probe))

    def close_overlay(self):
        closes = self.app.stdout().count("Force closing overlay window\n")
        wait_until(lambda: self.app.stdout().count("Force closing overlay window\n") > closes or
                   not self.dimmed_outputs(), what="the overlay to close")
        wait_until(lambda: not self.dimmed_outputs(), what="the desktop to show again")

    def test_session_method_then_drag_saves_the_exact_block(self):
        self.start([(1280, 720, 0, 0, 1)])
        self.assertEqual(self.open_overlay(), "HEADLESS-1")
        self.sway.drag((100, 100), (300, 200))
        region = self.assert_saved_as_grim_saw_it("HEADLESS-1", (0, 0))
        self.assertEqual(region, (102, 102, 196, 96))
        wait_until(lambda: "Force closing overlay window\n" in self.app.stdout(), what="the overlay to close")

    def test_two_outputs_side_by_side(self):
        """Every output is covered and dimmed; a selection on either output,
        and one across both, saves exactly what grim saw."""
        outputs = [(1280, 720, 0, 0, 1), (1024, 768, 1280, 0, 1)]
        self.start(outputs)
        whole = self.layout_reference(outputs)
        drags = [((500, 300), (700, 420), (502, 302, 196, 116)),
                 ((1780, 300), (1980, 420), (1782, 302, 196, 116)),
                 ((1100, 500), (1500, 700), (1102, 502, 396, 196)),
                 # Started on the right output, ended on the left.
                 ((1400, 100), (1200, 200), (1202, 102, 196, 96))]
        for index, (start, end, expected) in enumerate(drags):
            self.open_overlay()
            wait_until(lambda: self.dimmed_outputs() == ["HEADLESS-1", "HEADLESS-2"], timeout=30,
                       what="every output dimmed")
            self.assertIn("Initial full-desktop capture stored: 2304x768 at origin (0, 0)\n", self.app.stdout())
            self.sway.drag(start, end)
            region = self.assert_saved_as_grim_saw_it(None, (0, 0), earlier=index, reference=whole)
            self.assertEqual(region, expected, f"drag {index}")
            self.close_overlay()

    def test_outputs_of_two_scales(self):
        """A selection on each output of a layout that mixes scales is exact."""
        self.start([(2560, 1440, 0, 0, 2), (1024, 768, 1280, 0, 1)])
        self.open_overlay()
        wait_until(lambda: self.dimmed_outputs() == ["HEADLESS-1", "HEADLESS-2"], timeout=30,
                   what="every output dimmed")
        self.sway.drag((100, 100), (300, 200))
        x, y, width, height = self.assert_saved_as_grim_saw_it("HEADLESS-1", (0, 0))
        # The page lives on the output of the smallest scale, so its 2 px
        # border inset is 2 of the desktop's pixels here (4 on a layout of
        # scale 2 alone).
        self.assertEqual((x, y, width, height), (202, 202, 396, 196))
        self.close_overlay()
        self.open_overlay()
        self.sway.drag((1500, 300), (1700, 420))
        # The second output's place in physical pixels is its logical place
        # at its own scale.
        x, y, width, height = self.assert_saved_as_grim_saw_it("HEADLESS-2", (1280, 0), earlier=1)
        self.assertEqual((width, height), (196, 116))

    def test_output_at_scale_two(self):
        self.start([(2560, 1440, 0, 0, 2)])
        self.open_overlay()
        # Layout coordinates are logical: the block is twice as large in the
        # output's own pixels.
        self.sway.drag((100, 100), (300, 200))
        x, y, width, height = self.assert_saved_as_grim_saw_it("HEADLESS-1", (0, 0))
        self.assertEqual((width, height), (392, 192))
        self.assertEqual((x, y), (204, 204))

    @unittest.skipUnless(fake_backend.port_is_free(fake_backend.DEFAULT_PORT),
                         f"port {fake_backend.DEFAULT_PORT} is taken (a share server running?)")
    def test_the_capture_is_uploaded_opened_and_its_link_copied(self):
        backend = FakeBackend()
        self.addCleanup(backend.stop)
        opened = []

        def prepare(home):
            opened.append(os.path.join(home.root, "opened.txt"))
            install_stand_in_browser(home.root, opened[0])

        self.start([(1280, 720, 0, 0, 1)], prepare_home=prepare, dashboard=True)
        self.open_overlay()
        self.sway.drag((100, 100), (300, 200))
        path, _ = self.saved_region()
        link = "http://share.example.test/s/abc123"
        self.app.wait_for_output(f"Copying URL to clipboard: {link}\n", timeout=30)
        def browser_asked():
            if not os.path.exists(opened[0]):
                return False
            with open(opened[0], encoding="utf-8") as f:
                return link in f.read()

        wait_until(browser_asked, what="the stand-in browser to be asked to open the link")
        # The clipboard as another Wayland client reads it.
        wait_until(lambda: self.sway.run("wl-paste", "--no-newline", check=False) == link,
                   what="the link on the clipboard")
        parts = multipart_parts(backend.recorded("/upload")[0])
        with open(path, "rb") as f:
            self.assertEqual(parts[0][1], f.read(), "the uploaded bytes are the saved file")

    def test_a_second_start_brings_the_first_ones_dashboard(self):
        """sway here has no bar, so no tray shows the icon: a second start
        brings the first one's dashboard and ends, and the first one still
        answers."""
        self.start([(1280, 720, 0, 0, 1)])
        runtime = os.path.join(self.home.root, "runtime")
        env = {"WAYLAND_DISPLAY": self.sway.socket, "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
               "XDG_RUNTIME_DIR": runtime}
        second_home = Home()
        self.addCleanup(second_home.remove)
        second = App("", second_home, extra_env=env)
        self.addCleanup(second.stop)
        self.assertEqual(second.process.wait(60), 0, second.stderr())
        self.assertNotIn("already running", second.stderr())
        self.app.wait_for_output("Started again: opening the dashboard\n")
        # The first one still answers.
        self.assertEqual(self.open_overlay(), "HEADLESS-1")

    @unittest.skipUnless(shutil.which("kglobalaccel5") and shutil.which("Xvfb"), "needs kglobalaccel5 and Xvfb")
    def test_plasma_keys_through_kglobalaccel(self):
        """On Plasma the program registers its keys with kglobalaccel, the
        daemon that takes Plasma's global keys; here it listens on an X
        display of its own, where xdotool presses them."""
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        accel_home = Home()
        self.addCleanup(accel_home.remove)

        def start_kglobalaccel():
            daemon = subprocess.Popen(
                ["kglobalaccel5"], env={**accel_home.env(xvfb.display), "QT_QPA_PLATFORM": "xcb",
                                        "DBUS_SESSION_BUS_ADDRESS": self.bus.address},
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            self.addCleanup(lambda: (daemon.terminate(), daemon.wait(10)))
            wait_until(lambda: self.bus_has("org.kde.kglobalaccel"), timeout=20, what="kglobalaccel")
        self.before_app = start_kglobalaccel
        self.start([(1280, 720, 0, 0, 1)], desktop="KDE")
        self.assertNotIn("is not bound in Plasma", self.app.stderr())
        created = self.app.stdout().count("✅ Overlay window created successfully.")
        x(xvfb.display, "xdotool", "key", "ctrl+shift+p")
        wait_until(lambda: self.app.stdout().count("✅ Overlay window created successfully.") > created,
                   what="the overlay from Plasma's key")
        wait_until(self.dimmed_output, timeout=30, what="the dimmed overlay to be painted")
        x(xvfb.display, "xdotool", "key", "ctrl+alt+x")
        wait_until(lambda: "Force closing overlay with shortcut\n" in self.app.stdout(), what="the close key")
        wait_until(lambda: not self.dimmed_outputs(), what="the desktop to show again")

    def bus_has(self, name):
        answer = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
                                env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.bus.address},
                                capture_output=True, text=True, timeout=10)
        return "true" in answer.stdout

    def test_escape_cancels(self):
        # Over two outputs: every surface goes, whichever has the keyboard.
        self.start([(1280, 720, 0, 0, 1), (1024, 768, 1280, 0, 1)])
        self.open_overlay()
        wait_until(lambda: self.dimmed_outputs() == ["HEADLESS-1", "HEADLESS-2"], timeout=30,
                   what="every output dimmed")
        # A key that arrives before the overlay's surface has been given the
        # keyboard goes nowhere, so it is pressed again until the overlay
        # answers.
        def escape_closes():
            self.sway.key("-k", "Escape")
            try:
                return wait_until(lambda: "Force closing overlay window\n" in self.app.stdout(), timeout=3)
            except AssertionError:
                return False
        try:
            wait_until(escape_closes, timeout=20, what="Escape to close the overlay")
        except AssertionError as error:
            raise AssertionError(f"{error}\nstdout:\n{self.app.stdout()}\nstderr:\n{self.app.stderr()}") from None
        wait_until(lambda: not self.dimmed_outputs(), what="the desktop to show again")
        folder = os.path.join(self.home.pictures, "Lumivista Screenshots")
        self.assertFalse(os.path.exists(folder) and os.listdir(folder))

    def test_force_close_method_closes_the_overlay(self):
        self.start([(1280, 720, 0, 0, 1), (1024, 768, 0, 720, 1)])
        self.open_overlay()
        wait_until(lambda: self.dimmed_outputs() == ["HEADLESS-1", "HEADLESS-2"], timeout=30,
                   what="every output dimmed")
        self.assertEqual(self.bus.call("ForceClose").returncode, 0)
        wait_until(lambda: "Force closing overlay with shortcut\n" in self.app.stdout(), what="the method")
        wait_until(lambda: not self.dimmed_outputs(), what="the desktop to show again")


if __name__ == "__main__":
    unittest.main()
