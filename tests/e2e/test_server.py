"""The real program against the real lumivora-server on loopback: the
start-up connect opens the dashboard, a capture is uploaded and its link
serves the very bytes that were saved, and the start-up update check
installs a release that an operator placed in the server's data folder."""

import base64
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

from fake_backend import install_stand_in_browser, port_is_free
from harness import Home, Xvfb, wait_for_clipboard, wait_until, x
from test_capture import CaptureSession, notified_session
from test_settings import store_settings

SERVER = os.environ.get("LUMIVORA_SERVER", "")
BACKEND_PORT = 47800  # the address the app is built to talk to by default
WELCOME = "^Welcome to Lumivista$"

UPDATE_BINARY = os.environ.get("LUMIVORA_UPDATE_TEST_BINARY", "")
UPDATE_SECRET_KEY = os.environ.get("LUMIVORA_UPDATE_TEST_SECKEY", "")
UPDATE_PORT = int(os.environ.get("LUMIVORA_UPDATE_TEST_PORT", "47899"))
MINISIGN = os.environ.get("LUMIVORA_MINISIGN", "minisign")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def fetch(url):
    with urllib.request.urlopen(url, timeout=30) as response:
        return response.status, response.headers, response.read()


class ShareServer:
    """lumivora-server on a fixed loopback port with a scratch data folder."""

    def __init__(self, test, port, prepare_data=None):
        self.root = tempfile.mkdtemp(prefix="lumivora-server-e2e-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.data = os.path.join(self.root, "data")
        if prepare_data:
            prepare_data(self.data)
        self.log_path = os.path.join(self.root, "server.log")
        out = open(os.path.join(self.root, "server.out"), "wb")
        err = open(self.log_path, "wb")
        test.addCleanup(out.close)
        test.addCleanup(err.close)
        self.process = subprocess.Popen(
            [SERVER, "--listen", f"127.0.0.1:{port}", "--data-dir", self.data],
            stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        test.addCleanup(self.stop)
        self.base = f"http://127.0.0.1:{port}"
        wait_until(lambda: "listening on" in read_text(os.path.join(self.root, "server.out"))
                   or self.process.poll() is not None, what="the server to listen")
        if self.process.poll() is not None:
            raise AssertionError("the server did not start: " + self.log())

    def log(self):
        return read_text(self.log_path)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def uploaded_link(test, session, saved, what):
    """The web link the program got for its capture, checked to serve the
    saved file byte for byte; with the image's response headers."""
    try:
        link = session.signals.wait_for("LinkShared", timeout=60)
    except AssertionError as error:
        raise AssertionError(f"{what}: {error}") from None
    test.assertIn(f"Image uploaded. URL: {link}\n", session.app.stdout())
    test.assertRegex(link, r"^http://127\.0\.0\.1:47800/i/[0-9a-f]{32}$")
    status, headers, png = fetch(link + ".png")
    test.assertEqual(status, 200)
    test.assertEqual(png, read(saved), "the served PNG differs from the saved file")
    return link, headers


@unittest.skipUnless(SERVER, "LUMIVORA_SERVER does not name the server binary")
@unittest.skipUnless(port_is_free(BACKEND_PORT),
                     f"port {BACKEND_PORT} is taken (another share server running?); the app only talks to it")
class AppAgainstServer(unittest.TestCase):
    def test_dashboard_opens_and_a_capture_link_serves_the_saved_bytes(self):
        server = ShareServer(self, BACKEND_PORT)
        opened = {}

        def prepare(home):
            opened["log"] = os.path.join(home.root, "opened.txt")
            install_stand_in_browser(home.root, opened["log"])

        s = CaptureSession(self, prepare_home=prepare)
        s.app.wait_for_output("Connected successfully\n")
        out = s.app.stdout()
        self.assertIn("Connecting to backend\n", out)
        self.assertNotIn("Startup connect failed", out)
        wait_until(lambda: x(s.display, "xdotool", "search", "--onlyvisible", "--name", WELCOME),
                   what="the dashboard to open at start")
        self.assertIn("GET /api/connect 200", server.log())

        s.open_overlay()
        s.drag((100, 100), (300, 200))
        saved = s.wait_saved()
        link, headers = uploaded_link(self, s, saved, "the upload to the server")
        self.assertEqual(headers["Content-Type"], "image/png")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")

        # The link is a page showing the image.
        status, headers, page = fetch(link)
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers["Content-Type"])
        self.assertIn(link.rsplit("/", 1)[1].encode() + b".png", page)

        # The app shared the link: opened in the (stand-in) browser and copied.
        s.app.wait_for_output(f"Copying URL to clipboard: {link}\n")
        wait_until(lambda: os.path.exists(opened["log"]) and link in read_text(opened["log"]),
                   what="the browser to be asked to open the link")
        wait_for_clipboard(s.display, link)


@unittest.skipUnless(SERVER, "LUMIVORA_SERVER does not name the server binary")
@unittest.skipUnless(port_is_free(BACKEND_PORT),
                     f"port {BACKEND_PORT} is taken (another share server running?); the app only talks to it")
class ServerLaterOrNot(unittest.TestCase):
    def session(self, **settings):
        return notified_session(self, lambda home: store_settings(home, **settings) if settings else None)

    def opened(self):
        return read_text(self.opened_log).splitlines() if os.path.exists(self.opened_log) else []

    def test_a_server_that_starts_after_the_program_gets_the_first_capture(self):
        s = self.session()
        s.app.wait_for_output("Startup connect failed: Failed to connect to backend: ")
        # The first attempt in the background fails as well: still no server.
        s.app.wait_for_output("Connecting again failed: ", timeout=30)
        server = ShareServer(self, BACKEND_PORT)

        s.open_overlay()
        s.drag((100, 100), (300, 200))
        saved = s.wait_saved()
        link, _ = uploaded_link(self, s, saved, "the upload to the server that came later")
        self.assertIn("GET /api/connect 200", server.log())
        wait_for_clipboard(s.display, link)

        # The desktop says so, and a click on it opens the link (again).
        shown = self.notifications.wait_for("Link copied")
        self.assertEqual(shown["body"], link)
        self.assertIn("default", shown["actions"])
        wait_until(lambda: self.opened() == [link], what="the browser to open the link")
        self.notifications.click(shown)
        wait_until(lambda: self.opened() == [link, link], what="the click to open the link")
        # Connecting late is not starting up: no dashboard in the middle of the work.
        self.assertFalse(x(s.display, "xdotool", "search", "--onlyvisible", "--name", WELCOME))

    def test_with_uploads_off_nothing_reaches_the_server(self):
        server = ShareServer(self, BACKEND_PORT)
        s = self.session(upload_enabled=False)
        s.app.wait_for_output("Connected successfully\n")
        s.open_overlay()
        s.drag((100, 100), (300, 200))
        saved = s.wait_saved()
        expected = pathlib.Path(os.path.realpath(saved)).as_uri()
        # The file's address is the link, once it is on the clipboard.
        self.assertEqual(s.signals.wait_for("LinkShared"), expected)
        self.assertIn(f"Copying URL to clipboard: {expected}\n", s.app.stdout())
        wait_for_clipboard(s.display, expected)
        shown = self.notifications.wait_for("Screenshot saved — file link copied")
        self.assertEqual(shown["body"], saved)
        self.assertNotIn("/upload", server.log())
        self.assertNotIn("Image uploaded", s.app.stdout())


PACKAGE = b"#!/bin/sh\necho 'Lumivista 1.9.0 from lumivora-server'\n"


@unittest.skipUnless(SERVER, "LUMIVORA_SERVER does not name the server binary")
@unittest.skipUnless(UPDATE_BINARY and UPDATE_SECRET_KEY, "the update test build is not configured")
@unittest.skipUnless(port_is_free(UPDATE_PORT), f"port {UPDATE_PORT} is taken")
class UpdateFromServer(unittest.TestCase):
    def test_a_release_placed_in_the_data_folder_is_installed(self):
        def place_release(data):
            folder = os.path.join(data, "releases", "1.9.0")
            os.makedirs(folder)
            package = os.path.join(folder, "lumivora")
            with open(package, "wb") as f:
                f.write(PACKAGE)
            subprocess.run([MINISIGN, "-S", "-s", UPDATE_SECRET_KEY, "-m", package, "-x", package + ".minisig",
                            "-t", "lumivora 1.9.0"], stdin=subprocess.DEVNULL, capture_output=True, check=True,
                           timeout=30)
            with open(os.path.join(folder, "notes.txt"), "w") as f:
                f.write("Served by lumivora-server\n")

        server = ShareServer(self, UPDATE_PORT, prepare_data=place_release)
        status, _, body = fetch(server.base + "/api/updater")
        self.assertEqual(status, 200)
        self.assertIn(base64.b64encode(read(os.path.join(server.data, "releases/1.9.0/lumivora.minisig"))), body)

        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        home = Home()
        self.addCleanup(home.remove)
        install = tempfile.mkdtemp(prefix="lumivora-install-")
        self.addCleanup(shutil.rmtree, install, True)
        program = os.path.join(install, "lumivora")
        shutil.copy2(UPDATE_BINARY, program)
        out_path = os.path.join(home.root, "stdout.txt")
        with open(out_path, "wb") as out, open(os.path.join(home.root, "stderr.txt"), "wb") as err:
            process = subprocess.Popen([program], env=home.env(xvfb.display), stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait(10)))
        wait_until(lambda: process.poll() is not None, timeout=90, what="the program to install and end")

        self.assertEqual(process.returncode, 0, read_text(os.path.join(home.root, "stderr.txt")))
        self.assertIn("Latest version: 1.9.0 \nDownloading latest from host...\n", read_text(out_path))
        self.assertEqual(read(program), PACKAGE)
        self.assertIn("GET /api/updater 200", server.log())
        self.assertIn("GET /releases/1.9.0/lumivora 200", server.log())


if __name__ == "__main__":
    unittest.main()
