"""The real program against hostile stand-ins for its servers: a backend
whose answers never end, decompress into hundreds of megabytes or carry
links that are not web addresses (javascript:, file:, 50,000 characters),
and an update server that offers an old signed release as a far newer one
or a package without end. The program stays up, small, and hands nothing
hostile on: the user gets the saved file's address and a notification."""

import base64
import html
import json
import os
import pathlib
import sqlite3
import subprocess
import threading
import unittest
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import fake_backend
from harness import InstalledCopy, wait_for_clipboard
from test_capture import notified_session

BACKEND_PORT = fake_backend.DEFAULT_PORT
CEILING = "is larger than the 65536 bytes this exchange accepts"
MiB = 1 << 20


def peak_memory(pid):
    """The process's peak resident size in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


class HostileServer:
    """Answers each path from a table of (status, headers, body) where the
    body is bytes or a generator of bytes; counts what it sent. Writing
    stops when the client hangs up."""

    def __init__(self, port):
        self.routes = {}
        self.sent = 0
        self.requests = []
        self.lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length", "0") or 0)
                if length:
                    self.rfile.read(length)
                path = self.path.split("?")[0]
                with server.lock:
                    server.requests.append(path)
                status, headers, body = server.routes.get(path, (404, {}, b"not found"))
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                if isinstance(body, bytes):
                    self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                chunks = [body] if isinstance(body, bytes) else body()
                try:
                    for chunk in chunks:
                        self.wfile.write(chunk)
                        with server.lock:
                            server.sent += len(chunk)
                except OSError:
                    pass  # the client hung up, as it should
                self.close_connection = True

            do_GET = answer
            do_POST = answer

        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def route(self, path, status, body, headers=None):
        self.routes[path] = (status, {"Content-Type": "application/json", **(headers or {})}, body)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def endless(total, piece=b" " * 65536):
    """A body of `total` bytes, no length announced; the client's ceiling
    should end it long before."""
    def chunks():
        left = total
        while left > 0:
            yield piece[:left]
            left -= len(piece)
    return chunks


def gzip_of_zeros(size):
    block = b"\0" * MiB
    out = []
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    for _ in range(size // MiB):
        out.append(compressor.compress(block))
    out.append(compressor.flush())
    return b"".join(out)


@unittest.skipUnless(fake_backend.port_is_free(BACKEND_PORT), f"port {BACKEND_PORT} is taken")
class HostileBackend(unittest.TestCase):
    def start_server(self):
        server = HostileServer(BACKEND_PORT)
        self.addCleanup(server.stop)
        server.route("/api/connect", 200, json.dumps({"token_id": "token-for-tests"}).encode())
        return server

    def session(self):
        return notified_session(self)

    def capture_and_expect_the_file_address(self, s, reason, count):
        s.open_overlay()
        s.drag((100, 100), (300, 200))
        path = s.wait_saved(count)
        expected = pathlib.Path(os.path.realpath(path)).as_uri()
        s.app.wait_for_output(f"Copying URL to clipboard: {expected}\n", timeout=60, count=1)
        self.assertIn(f"Image upload failed, fallback to file path. Error: {reason}", s.app.stdout())
        wait_for_clipboard(s.display, expected)
        shown = self.notifications.wait_for("Upload failed — file link copied")
        # Told in words; the reason itself is for the log.
        self.assertEqual(html.unescape(shown["body"]), "The server's answer could not be read.\n" + path)
        # The next capture's notification is looked for among new ones only.
        self.notifications.seen.clear()
        return path

    def history_links(self, s):
        path = os.path.join(s.home.root, ".local/share/com.lumivora.app/history.sqlite")
        if not os.path.exists(path):
            return []
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10) as db:
            return [row[0] for row in db.execute("SELECT link FROM captures")]

    def test_an_endless_connect_answer_at_start_is_cut_off(self):
        server = self.start_server()
        server.route("/api/connect", 200, endless(256 * MiB))
        s = self.session()
        s.app.wait_for_output("Startup connect failed: Failed to connect to backend: the answer from "
                              f"http://127.0.0.1:{BACKEND_PORT}/api/connect {CEILING}\n", timeout=60)
        self.assertLess(server.sent, 32 * MiB, "the app read on past its ceiling")
        self.assertLess(peak_memory(s.app.process.pid), 200 * MiB)
        self.assertTrue(s.app.running())

    def test_a_compressed_upload_answer_is_read_only_up_to_its_ceiling(self):
        server = self.start_server()
        # 512 MiB of zeros in about half a megabyte of gzip.
        bomb = gzip_of_zeros(512 * MiB)
        s = self.session()
        s.app.wait_for_output("Connected successfully\n")
        # A first capture with a sane answer: what a capture itself takes
        # (the overlay, the frame, the encoder) is in the peak before the bomb.
        link = "http://share.example.test/s/abc123"
        server.route("/upload", 201, json.dumps({"url": link}).encode())
        s.open_overlay()
        s.drag((100, 100), (300, 200))
        s.wait_saved(1)
        s.app.wait_for_output(f"Copying URL to clipboard: {link}\n", timeout=60)
        self.notifications.wait_for("Link copied")
        self.notifications.seen.clear()
        before = peak_memory(s.app.process.pid)
        server.route("/upload", 201, bomb, {"Content-Encoding": "gzip"})
        self.capture_and_expect_the_file_address(
            s, f"Upload error: the answer from http://127.0.0.1:{BACKEND_PORT}/upload {CEILING}", 2)
        self.assertLess(peak_memory(s.app.process.pid) - before, 64 * MiB)
        self.assertTrue(s.app.running())

    def test_links_that_are_not_web_addresses_are_the_uploads_failure(self):
        server = self.start_server()
        s = self.session()
        s.app.wait_for_output("Connected successfully\n")
        cases = [
            ("javascript:alert(document.cookie)", "The link in the response is not a web address"),
            ("file:///etc/passwd", "The link in the response is not a web address"),
            # Once a SIGSEGV: the open scope's matcher recursed once per character.
            ("https://share.example.test/" + "a" * 50000, "The link in the response is longer than 2048 bytes"),
        ]
        for count, (link, reason) in enumerate(cases, start=1):
            with self.subTest(link=link[:40]):
                server.route("/upload", 201, json.dumps({"url": link}).encode())
                self.capture_and_expect_the_file_address(s, reason, count)
                self.assertNotIn(f"Image uploaded. URL: {link[:40]}", s.app.stdout())
        self.assertTrue(s.app.running())
        self.assertFalse(os.path.exists(self.opened_log), "the stand-in browser was asked to open something")
        for kept in self.history_links(s):
            self.assertIn(kept, (None, ""), "a hostile link was kept in the history")


UPDATE_BINARY = os.environ.get("LUMIVORA_UPDATE_TEST_BINARY", "")
SECRET_KEY = os.environ.get("LUMIVORA_UPDATE_TEST_SECKEY", "")
MINISIGN = os.environ.get("LUMIVORA_MINISIGN", "minisign")
UPDATE_PORT = int(os.environ.get("LUMIVORA_UPDATE_TEST_PORT", "47899"))
OLD_RELEASE = b"#!/bin/sh\necho 'Lumivista 1.0.0, long since replaced'\n"


def sign(folder, data, comment):
    path = os.path.join(folder, "package")
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run([MINISIGN, "-S", "-s", SECRET_KEY, "-m", path, "-x", path + ".minisig", "-t", comment],
                   stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=30)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


@unittest.skipUnless(UPDATE_BINARY and SECRET_KEY, "the update test build is not configured")
class HostileUpdateServer(InstalledCopy, unittest.TestCase):
    def setUp(self):
        self.install_copy(UPDATE_BINARY)
        with open(self.program, "rb") as f:
            self.original = f.read()
        self.server = HostileServer(UPDATE_PORT)
        self.addCleanup(self.server.stop)

    def offer(self, version, signature, package_body, size=None):
        entry = {"url": f"http://127.0.0.1:{UPDATE_PORT}/pkg/lumivora", "signature": signature}
        if size is not None:
            entry["size"] = size
        manifest = {"version": version, "pub_date": "2024-05-01T12:00:00Z", "platforms": {"linux-x86_64": entry}}
        self.server.route("/api/updater", 200, json.dumps(manifest).encode())
        self.server.route("/pkg/lumivora", 200, package_body, {"Content-Type": "application/octet-stream"})

    def wait_for_error(self, text):
        self.wait(lambda: text in self.output("stderr.txt"), repr(text))

    def assert_program_untouched(self, process):
        self.assertIsNone(process.poll(), "the program ended")
        with open(self.program, "rb") as f:
            self.assertEqual(f.read(), self.original, "the program's file was replaced")
        self.assertEqual(os.listdir(self.install), ["lumivora"])

    def test_an_old_signed_release_offered_as_newer_is_refused(self):
        # Correctly signed, as what it is: 1.0.0.
        self.offer("99.0.0", sign(self.signing, OLD_RELEASE, "lumivora 1.0.0"), OLD_RELEASE)
        process = self.start()
        self.wait_for_error("❌ Update install failed: the update was refused: the manifest offers version 99.0.0 "
                            "but the package is signed as 1.0.0\n")
        self.assertIn("Latest version: 99.0.0 \n", self.output("stdout.txt"))
        self.assertNotIn("/pkg/lumivora", self.server.requests, "the package was downloaded all the same")
        self.assert_program_untouched(process)

    def test_a_package_without_end_is_cut_off_at_its_stated_size(self):
        package = b"#!/bin/sh\necho 'Lumivista 1.9.0'\n"
        self.offer("1.9.0", sign(self.signing, package, "lumivora 1.9.0"), endless(256 * MiB), size=len(package))
        process = self.start()
        self.wait_for_error(f"❌ Update install failed: downloading the update failed: the answer from "
                            f"http://127.0.0.1:{UPDATE_PORT}/pkg/lumivora is larger than the {len(package)} bytes "
                            "this exchange accepts\n")
        self.assertLess(self.server.sent, 32 * MiB)
        self.assert_program_untouched(process)


if __name__ == "__main__":
    unittest.main()
