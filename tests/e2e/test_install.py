"""Installs the build into a scratch prefix and packs it as a Debian package,
then checks the trees as a desktop and a package manager would and starts
the installed program under Xvfb."""

import glob
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import harness
from harness import App, Home, Xvfb, wait_until, windows_named

BUILD_DIR = os.environ.get("LUMIVORA_BUILD_DIR", "")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APP_ID = "com.lumivora.app"
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]
STARTED = "Starting Lumivora...\nPress Ctrl+Shift+P to take a screenshot\n"


def run(*command, **kwargs):
    return subprocess.run(list(command), capture_output=True, text=True, timeout=kwargs.pop("timeout", 600), **kwargs)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", head[16:24])


def scratch(test, prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, path, True)
    return path


class InstalledTree:
    """Checks shared by the installed prefix and the unpacked package."""

    def check_tree(self, root):
        for name in ("lumivora", "lumivora-server"):
            path = os.path.join(root, "bin", name)
            self.assertTrue(os.access(path, os.X_OK), path)
            # Release binaries carry no symbol tables.
            self.assertIn("stripped", run("file", "-b", path).stdout)
            self.assertNotIn("not stripped", run("file", "-b", path).stdout)

        desktop = os.path.join(root, "share", "applications", APP_ID + ".desktop")
        result = run("desktop-file-validate", desktop)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        with open(desktop, encoding="utf-8") as f:
            entry = f.read()
        for line in ("Exec=lumivora\n", f"Icon={APP_ID}\n", "Name=Lumivista\n", "Type=Application\n"):
            self.assertIn(line, entry)

        metainfo = os.path.join(root, "share", "metainfo", APP_ID + ".metainfo.xml")
        result = run("appstreamcli", "validate", "--no-net", "--pedantic", metainfo)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(metainfo, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>', text)
        self.assertRegex(text, r'<release version="\d+\.\d+\.\d+" date="\d{4}-\d\d-\d\d"/>')

        icons = os.path.join(root, "share", "icons", "hicolor")
        self.assertTrue(os.path.isfile(os.path.join(icons, "scalable", "apps", APP_ID + ".svg")))
        for size in ICON_SIZES:
            png = os.path.join(icons, f"{size}x{size}", "apps", APP_ID + ".png")
            self.assertEqual(png_size(png), (size, size), png)
        found = sorted(glob.glob(os.path.join(icons, "*", "apps", "*")))
        self.assertEqual(len(found), len(ICON_SIZES) + 1, found)

        for page in ("lumivora.1.gz", "lumivora-server.1.gz"):
            result = run("gzip", "-t", os.path.join(root, "share", "man", "man1", page))
            self.assertEqual(result.returncode, 0, page + result.stderr)
        doc = os.path.join(root, "share", "doc", "lumivora")
        self.assertTrue(os.path.isfile(os.path.join(doc, "copyright")))
        result = run("gzip", "-t", os.path.join(doc, "changelog.gz"))
        self.assertEqual(result.returncode, 0, result.stderr)

    def check_starts(self, executable):
        """The installed program starts under Xvfb with its two lines."""
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        home = Home()
        self.addCleanup(home.remove)
        saved, harness.BINARY = harness.BINARY, executable
        try:
            app = App(xvfb.display, home)
        finally:
            harness.BINARY = saved
        self.addCleanup(app.stop)
        app.wait_for_output(STARTED)
        self.assertTrue(app.stdout().startswith(STARTED), app.stdout())
        wait_until(lambda: windows_named(xvfb.display, "^Lumivista$"), what="the hidden debug window")
        self.assertTrue(app.running(), app.stderr())


class Install(InstalledTree, unittest.TestCase):
    def test_install_into_a_prefix(self):
        prefix = scratch(self, "lumivora-prefix-")
        result = run("cmake", "--install", BUILD_DIR, "--prefix", prefix, "--strip")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.check_tree(prefix)
        # The autostart entry is the build option's, not a default.
        self.assertEqual(glob.glob(os.path.join(prefix, "**", "autostart", "*"), recursive=True), [])
        self.check_starts(os.path.join(prefix, "bin", "lumivora"))

    def test_the_autostart_option_installs_a_valid_entry(self):
        # A configure of its own with the option on; only the entry is installed.
        build = scratch(self, "lumivora-autostart-build-")
        prefix = scratch(self, "lumivora-autostart-prefix-")
        result = run("cmake", "-S", SOURCE_DIR, "-B", build, "-G", "Ninja", "-DLUMIVORA_INSTALL_AUTOSTART=ON",
                     "-DLUMIVORA_BUILD_TESTS=OFF", "-DLUMIVORA_BUILD_SERVER=OFF", "-DLUMIVORA_BUILD_BENCH=OFF")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = run("cmake", "--install", build, "--prefix", prefix, "--component", "autostart")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        entry = os.path.join(prefix, "etc", "xdg", "autostart", APP_ID + ".desktop")
        result = run("desktop-file-validate", entry)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        with open(entry, encoding="utf-8") as f:
            self.assertIn("Exec=lumivora\n", f.read())


@unittest.skipUnless(shutil.which("dpkg-deb"), "dpkg-deb is not installed: the Debian package is not checked")
class DebianPackage(InstalledTree, unittest.TestCase):
    def test_package_contents_dependencies_lintian_and_start(self):
        out = scratch(self, "lumivora-deb-")
        result = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        debs = glob.glob(os.path.join(out, "*.deb"))
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = debs[0]

        fields = {k: run("dpkg-deb", "-f", deb, k).stdout.strip() for k in ("Package", "Version", "Depends",
                                                                            "Section", "Architecture")}
        self.assertEqual(fields["Package"], "lumivora")
        self.assertRegex(fields["Version"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(fields["Section"], "graphics")
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        # From the shared libraries, and what the program needs besides.
        for needed in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libsqlite3-0", "libc6",
                       "fonts-noto-color-emoji", "xdg-utils", "libglib2.0-bin", "tesseract-ocr-eng",
                       "libtesseract5"):
            self.assertIn(needed, depends, fields["Depends"])

        listing = run("dpkg-deb", "-c", deb).stdout
        for path in ("./usr/bin/lumivora", "./usr/bin/lumivora-server",
                     f"./usr/share/applications/{APP_ID}.desktop", f"./usr/share/metainfo/{APP_ID}.metainfo.xml",
                     f"./usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg", "./usr/share/doc/lumivora/copyright"):
            self.assertIn(path + "\n", listing + "\n")
        for line in listing.splitlines():
            self.assertIn("root/root", line, "every file belongs to root")

        result = run("lintian", "--fail-on", "error", "--tag-display-limit", "0", deb, timeout=900)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual((result.returncode, errors), (0, []), result.stdout + result.stderr)

        root = scratch(self, "lumivora-unpacked-")
        result = run("dpkg-deb", "-x", deb, root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.check_tree(os.path.join(root, "usr"))
        self.check_starts(os.path.join(root, "usr", "bin", "lumivora"))


if __name__ == "__main__":
    unittest.main()
