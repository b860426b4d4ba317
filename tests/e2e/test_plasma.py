"""The program in a headless Plasma session (KWin's virtual back end with
the KDE screenshot portal), run as the Wayland suite's user: a capture from
the command line to the saved file, with the keys registered with the
kglobalaccel inside KWin."""

import os
import re
import shutil
import tempfile
import time
import unittest

import harness
import images
import kde
from harness import SAVED, saved_files, wait_until

BINARY = os.environ.get("LUMIVORA_BINARY", "")
POINTER = os.environ.get("LUMIVORA_WAYLAND_POINTER", "")
REGION = re.compile(r"Capture Selected Region Requested: x: (-?\d+) -- y: (-?\d+) -- width: (\d+) -- height: (\d+)")
STORED = "Initial full-desktop capture stored: 1280x720 at origin (0, 0)"


def skip_reason():
    if not BINARY or not POINTER:
        return "run through ctest, which names the programs"
    if os.geteuid() != 0:
        return "the Plasma suite runs the session as a user of its own, which needs root"
    missing = kde.missing_tools()
    if missing:
        return "the Plasma suite needs " + ", ".join(missing)
    return None


@unittest.skipIf(skip_reason(), skip_reason() or "")
class PlasmaSession(unittest.TestCase):
    def setUp(self):
        # The session's user may not reach the build folder: the programs
        # run from copies of their own.
        self.programs = tempfile.mkdtemp(prefix="lumivora-programs-")
        os.chmod(self.programs, 0o755)
        self.addCleanup(shutil.rmtree, self.programs, True)
        self.session = kde.KwinSession(1280, 720, self.copy(POINTER))
        self.addCleanup(self.session.stop)

    def copy(self, program):
        path = os.path.join(self.programs, os.path.basename(program))
        shutil.copy2(program, path)
        os.chmod(path, 0o755)
        return path

    def test_a_capture_from_the_command_line_saves_the_portals_pixels(self):
        binary = self.copy(BINARY)
        program = harness.Program(self.session.root,
                                  lambda out, err: self.session.popen(binary, stdout=out, stderr=err))
        self.addCleanup(program.stop)
        program.wait_for_output("🔍 Checking for updates...\n", timeout=60)
        self.assertNotIn("is not bound in Plasma", program.stderr())

        # The KDE portal draws the pointer into its pictures: it rests in a
        # corner while both the reference and the program's picture are taken.
        self.session.pointer("move", 1270, 710, 0, 0)
        reference = images.read_png(self.session.portal_screenshot())[0]
        self.assertEqual((reference.width, reference.height), (1280, 720))
        started = time.monotonic()
        self.session.run(binary, "--capture")
        program.wait_for_output(STORED, timeout=30)
        took = time.monotonic() - started

        def dimmed():
            shot = images.read_png(self.session.portal_screenshot())[0]
            return shot.pixel(640, 360) != reference.pixel(640, 360)
        wait_until(dimmed, timeout=30, what="the dimmed overlay")
        self.session.drag((200, 200), (500, 400))
        program.wait_for_output(SAVED, timeout=30)
        x, y, width, height = (int(v) for v in REGION.search(program.stdout()).groups())
        self.assertEqual((x, y, width, height), (202, 202, 296, 196))
        saved = images.read_png(saved_files(program.stdout())[0])[0]
        self.assertTrue(saved.pixels == reference.crop(x, y, width, height).pixels,
                        "the saved block differs from the portal's picture")
        # Only our own screenshots folder is left among the pictures.
        self.assertEqual(os.listdir(self.session.pictures), ["Lumivista Screenshots"])
        print(f"\nPlasma: --capture to the overlay with its picture: {took * 1000:.0f} ms")


if __name__ == "__main__":
    unittest.main()
