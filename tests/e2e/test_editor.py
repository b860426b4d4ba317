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


# The toolbar's first row, just below the selection; the chosen tool's
# button is filled with this purple.
ROW = TOP + HEIGHT + 26
# Inside the first row's buttons, above their text.
FILL_ROW = TOP + HEIGHT + 15
CHOSEN = (110, 41, 217)


def near(colour, reference, delta=3):
    return all(abs(a - b) <= delta for a, b in zip(colour, reference))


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
            # The pointer on the chosen tool's button, its tooltip shown.
            first, last = self.chosen_button(s, LEFT, LEFT + 1100)
            below = [(px, py) for py in range(ROW + 20, 700, 3) for px in range(first, first + 200, 3)]
            before = s.screen_pixels(below)
            x(d, "xdotool", "mousemove", str((first + last) // 2), str(ROW))
            wait_until(lambda: s.screen_pixels(below) != before, what="the tooltip for the picture")
            subprocess.run(["import", "-window", "root", "-crop", "1200x566+70+70", "+repage", "PNG24:" + SCREENSHOT],
                           env={**os.environ, "DISPLAY": d}, check=True, timeout=60, capture_output=True)
        self.key(s, "Return")
        path = s.wait_saved()
        self.assertEqual(s.wait_closed(), "saved")
        wait_until(lambda: not s.desktop_sized_window_shown(), what="the overlay's window to go")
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

    def chosen_button(self, s, start=LEFT, end=LEFT + 600):
        """The first and last x of the first chosen (purple) button along
        the toolbar's first row."""
        def chosen():
            row = s.screen_pixels([(px, FILL_ROW) for px in range(start, end)])
            return [start + i for i, colour in enumerate(row) if near(colour, CHOSEN)]
        # The toolbar is drawn just after the selection is made.
        found = wait_until(chosen, what="a button shown as chosen")
        end = next((a for a, b in zip(found, found[1:]) if b != a + 1), found[-1])
        return found[0], end

    def test_ctrl_c_copies_the_edited_picture_as_png_and_saves_nothing(self):
        s = self.start_editing()
        # Select/Move, the toolbar's first button, is chosen at first; the
        # rectangle's button follows it.
        first, last = self.chosen_button(s)
        self.assertLess(first - LEFT, 12, "the chosen button is not the first")
        x(s.display, "xdotool", "mousemove", str(last + 14), str(ROW), "click", "1")
        # Now the rectangle's button is the chosen one.
        wait_until(lambda: self.chosen_button(s)[0] > last, what="the rectangle to be shown as chosen")
        drag(s.display, (150, 150), (200, 190), (250, 230))
        self.key(s, "ctrl+c")
        self.assertEqual(s.wait_closed(), "copied")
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
        wait_until(lambda: not s.desktop_sized_window_shown(), what="the overlay's window to go")
        self.assertIn(f"Copied the edited capture to the clipboard ({WIDTH}x{HEIGHT})\n", s.app.stdout())
        self.assertNotIn(SAVED, s.app.stdout())
        self.assertEqual(saved_files(s.app.stdout()), [])
        self.assertEqual(s.signals.count("FileSaved"), 0)

    def test_a_tooltip_names_the_button_under_the_pointer_and_its_key(self):
        s = self.start_editing()
        first, last = self.chosen_button(s)
        # Below the selection, where the toolbar and its tooltips go.
        band = [(px, py) for py in range(TOP + HEIGHT + 4, 700, 2) for px in range(LEFT, LEFT + 400, 2)]
        before = s.screen_pixels(band)
        for attempt in range(2):
            x(s.display, "xdotool", "mousemove", str((first + last) // 2), str(ROW))
            changed = lambda: [p for p, a, b in zip(band, before, s.screen_pixels(band)) if a != b]
            wait_until(changed, what="a tooltip")
            # Read again until two readings agree: the whole of it is drawn.
            seen = [changed()]
            wait_until(lambda: seen.append(changed()) or seen[-1] == seen[-2], what="the tooltip to be whole")
            shown = seen[-1]
            # The tooltip is the box of changed pixels lowest down: a light
            # edge, a dark inside, light text in it.
            bottom = max(py for _, py in shown)
            rows = sorted({py for _, py in shown}, reverse=True)
            top = bottom
            for py in rows:
                if py < top - 2:
                    break
                top = py
            box = [(px, py) for px, py in shown if py >= top]
            left, right = min(px for px, _ in box), max(px for px, _ in box)
            self.assertGreater(right - left, 150, "the tooltip is too narrow to hold the name and the key")
            self.assertGreater(top, ROW + 17, "the tooltip is below the toolbar")
            inside = s.screen_pixels([(px, py) for py in range(top + 3, bottom - 2) for px in range(left + 3, right - 2)])
            edge = s.screen_pixels([(left, top + 4), (left - 1, top + 4), (left + 10, top), (left + 10, top - 1)])
            self.assertTrue(any(near(c, (209, 214, 224), 8) for c in edge), edge)
            self.assertGreater(sum(1 for c in inside if near(c, (18, 23, 38), 4)), len(inside) // 2)
            self.assertGreater(sum(1 for c in inside if min(c) > 200), 20, "no text in the tooltip")
            # Away from the toolbar it goes, and the desktop shows again.
            x(s.display, "xdotool", "mousemove", "400", "300")
            wait_until(lambda: s.screen_pixels(band) == before, what="the tooltip to go")

    def test_select_move_is_chosen_at_first_and_a_drag_moves_the_selection(self):
        s = self.start_editing()
        first, _ = self.chosen_button(s)
        self.assertLess(first - LEFT, 12)
        # Moved 40 px right and 20 px down, then saved: the picture is the
        # desktop at the selection's new place.
        drag(s.display, (400, 300), (420, 310), (440, 320))
        self.key(s, "Return")
        picture, _ = images.read_png(s.wait_saved())
        self.assertEqual((picture.width, picture.height), (WIDTH, HEIGHT))
        self.assertTrue(picture.pixels == s.pattern.crop(LEFT + 40, TOP + 20, WIDTH, HEIGHT).pixels)
        self.assertEqual(s.wait_closed(), "saved")


class EditorUnderWindowManager(Editor):
    window_manager = True

    def test_escape_leaves_nothing_and_the_plain_capture_still_works_after(self):
        s = self.start_editing()
        self.key(s, "r")
        drag(s.display, (150, 150), (200, 190), (250, 230))
        self.key(s, "Escape")
        self.assertEqual(s.wait_closed(), "cancelled")
        self.assertIn("Editing cancelled\n", s.app.stdout())
        wait_until(lambda: not s.desktop_sized_window_shown(), what="the overlay's window to go")
        folder = os.path.join(s.home.pictures, "Lumivista Screenshots")
        self.assertFalse(os.path.isdir(folder) and os.listdir(folder))
        # The plain road, right after: a drag saves at once.
        s.open_overlay()
        s.drag((100, 100), (300, 200))
        saved, _ = images.read_png(s.wait_saved())
        self.assertTrue(saved.pixels == s.pattern.crop(102, 102, 196, 96).pixels)
        self.assertEqual(s.wait_closed(), "saved")


if __name__ == "__main__":
    unittest.main()
