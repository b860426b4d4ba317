"""Capture and Edit, driven with xdotool on the bare X server and under
openbox: one of each tool drawn over a noise desktop, Enter, and the saved
PNG checked pixel by pixel against what the test expects of each shape and
against the desktop itself everywhere no tool touched; Ctrl+C puts the
edited picture on the clipboard as image/png; Esc leaves nothing."""

import os
import shutil
import subprocess
import unittest

import images
from harness import SAVED, saved_files, wait_until, x
from test_capture import CaptureSession

# Where to put a picture of the editor at work, when asked.
SCREENSHOT = os.environ.get("LUMIVORA_EDITOR_SCREENSHOT", "")

RED = (229, 57, 53)
YELLOW = (253, 216, 53)
# The drag from (100, 100) to (700, 500) selects this, as a plain capture would.
LEFT, TOP, WIDTH, HEIGHT = 102, 102, 596, 396
EDITING = f"Editing a selection of {WIDTH}x{HEIGHT} at ({LEFT}, {TOP})\n"


def drag(display, *points):
    command = ["xdotool", "mousemove", str(points[0][0]), str(points[0][1]), "mousedown", "1"]
    for px, py in points[1:]:
        command += ["mousemove", str(px), str(py)]
    x(display, *command, "mouseup", "1")


class Editor(unittest.TestCase):
    window_manager = False

    def start_editing(self):
        s = CaptureSession(self, window_manager=self.window_manager)
        s.open_overlay(key="ctrl+shift+e")
        s.app.wait_for_output("Capture and Edit\n")
        s.drag((100, 100), (700, 500))
        s.app.wait_for_output(EDITING)
        return s

    def key(self, s, *keys):
        x(s.display, "xdotool", "key", *keys)

    def assert_untouched(self, s, picture, boxes):
        """Every pixel of the boxes (desktop coordinates) is the desktop's."""
        for bx, by, bw, bh in boxes:
            for py in range(by, by + bh):
                row = picture.crop(bx - LEFT, py - TOP, bw, 1).pixels
                self.assertTrue(row == s.pattern.crop(bx, py, bw, 1).pixels, f"row {py} of {bx},{bw} was touched")

    def pixel(self, picture, px, py):
        return picture.pixel(px - LEFT, py - TOP)[:3]

    def test_one_of_each_tool_saved_exactly_where_drawn(self):
        s = self.start_editing()
        d = s.display
        self.key(s, "r")
        drag(d, (150, 150), (200, 190), (250, 230))
        self.key(s, "l")
        drag(d, (300, 150), (300, 200), (300, 250))
        self.key(s, "a")
        drag(d, (350, 150), (400, 150), (450, 150))
        self.key(s, "e")
        drag(d, (500, 150), (550, 190), (600, 230))
        self.key(s, "p")
        drag(d, (150, 300), (200, 300), (250, 300))
        # Yellow for the rest.
        self.key(s, "2", "h")
        drag(d, (300, 300), (350, 300), (400, 300))
        self.key(s, "n")
        x(d, "xdotool", "mousemove", "470", "300", "click", "1")
        self.key(s, "t")
        x(d, "xdotool", "mousemove", "520", "280", "click", "1")
        self.key(s, "H", "i", "Return")
        self.key(s, "x")
        drag(d, (150, 380), (220, 420), (300, 470))
        # The README's picture of the editor, taken as the user sees it.
        if SCREENSHOT and shutil.which("import"):
            x(d, "xdotool", "mousemove", "640", "420")
            subprocess.run(["import", "-window", "root", "-crop", "1200x490+70+70", "+repage", "PNG24:" + SCREENSHOT],
                           env={**os.environ, "DISPLAY": d}, check=True, timeout=60, capture_output=True)
        self.key(s, "Return")
        path = s.wait_saved()
        wait_until(lambda: not s.desktop_sized_window_shown(), what="the overlay to close")
        self.assertNotIn("Capture Selected Region Requested", s.app.stdout())

        picture, header = images.read_png(path)
        self.assertEqual((picture.width, picture.height), (WIDTH, HEIGHT))
        # Strokes 4 pixels wide, centred on the path: two pixels each side.
        for px, py in ((149, 190), (150, 190), (200, 149), (200, 150), (251, 190), (200, 231),  # rectangle
                       (299, 200), (300, 200),  # line
                       (380, 149), (380, 150), (446, 150),  # arrow: shaft and head
                       (550, 149), (550, 150), (599, 190), (600, 190),  # ellipse: top and right
                       (175, 299), (175, 300), (225, 300)):  # pen
            self.assertEqual(self.pixel(picture, px, py), RED, (px, py))
        # The highlighter: 16 pixels wide, 40 % yellow over the desktop.
        for px, py in ((330, 294), (350, 300), (370, 306)):
            under = s.pattern.pixel(px, py)[:3]
            seen = self.pixel(picture, px, py)
            for c in range(3):
                self.assertAlmostEqual(seen[c], 0.4 * YELLOW[c] + 0.6 * under[c], delta=2, msg=(px, py))
        # The step marker: a yellow disc of radius 16 (its number in the middle).
        for px, py in ((458, 300), (482, 300), (470, 288)):
            self.assertEqual(self.pixel(picture, px, py), YELLOW, (px, py))
        # The text: bold yellow glyphs right of and below the click.
        glyph = sum(1 for py in range(280, 310) for px in range(520, 560) if self.pixel(picture, px, py) == YELLOW)
        self.assertGreater(glyph, 30, "the typed text is not there")
        # The pixelation: blocks of 12 × 12 from its corner, none of the
        # desktop's pixels left in it.
        area = (150, 380, 150, 90)
        originals = {s.pattern.pixel(px, py)[:3] for py in range(area[1], area[1] + area[3])
                     for px in range(area[0], area[0] + area[2])}
        for py in range(area[1], area[1] + area[3]):
            for px in range(area[0], area[0] + area[2]):
                seen = self.pixel(picture, px, py)
                self.assertNotIn(seen, originals, (px, py))
                corner = (area[0] + (px - area[0]) // 12 * 12, area[1] + (py - area[1]) // 12 * 12)
                self.assertEqual(seen, self.pixel(picture, *corner), (px, py))
        # Everywhere no tool went: the desktop exactly.
        self.assert_untouched(s, picture, [(LEFT, TOP, WIDTH, 40), (610, TOP, 88, HEIGHT), (LEFT, 480, WIDTH, 18),
                                           (320, 330, 180, 40), (LEFT, 250, 40, 120)])

    def test_ctrl_c_copies_the_edited_picture_as_png_and_saves_nothing(self):
        s = self.start_editing()
        # The toolbar's first button, the rectangle, just below the
        # selection's left end.
        x(s.display, "xdotool", "mousemove", str(LEFT + 10), str(TOP + HEIGHT + 26), "click", "1")
        drag(s.display, (150, 150), (200, 190), (250, 230))
        self.key(s, "ctrl+c")
        s.app.wait_for_output(f"Copied the edited capture to the clipboard ({WIDTH}x{HEIGHT})\n")
        png = wait_until(lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "image/png"],
                                                env={**os.environ, "DISPLAY": s.display}, capture_output=True,
                                                timeout=20).stdout, what="the picture on the clipboard")
        path = os.path.join(s.home.root, "clipboard.png")
        with open(path, "wb") as f:
            f.write(png)
        picture, _ = images.read_png(path)
        self.assertEqual((picture.width, picture.height), (WIDTH, HEIGHT))
        self.assertEqual(self.pixel(picture, 150, 190), RED)
        self.assert_untouched(s, picture, [(LEFT, TOP, WIDTH, 40), (300, 250, 300, 200)])
        wait_until(lambda: not s.desktop_sized_window_shown(), what="the overlay to close")
        self.assertNotIn(SAVED, s.app.stdout())
        self.assertEqual(saved_files(s.app.stdout()), [])

class EditorUnderWindowManager(Editor):
    window_manager = True

    def test_escape_leaves_nothing_and_the_plain_capture_still_works_after(self):
        s = self.start_editing()
        self.key(s, "r")
        drag(s.display, (150, 150), (200, 190), (250, 230))
        self.key(s, "Escape")
        s.app.wait_for_output("Editing cancelled\n")
        wait_until(lambda: not s.desktop_sized_window_shown(), what="the overlay to close")
        folder = os.path.join(s.home.pictures, "Lumivista Screenshots")
        self.assertFalse(os.path.isdir(folder) and os.listdir(folder))
        # The plain road, right after: a drag saves at once.
        s.open_overlay()
        s.drag((100, 100), (300, 200))
        saved, _ = images.read_png(s.wait_saved())
        self.assertTrue(saved.pixels == s.pattern.crop(102, 102, 196, 96).pixels)


if __name__ == "__main__":
    unittest.main()
