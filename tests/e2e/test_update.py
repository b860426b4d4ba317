"""The start-up update check end to end: a build of the program that trusts a
key pair made for the tests asks an update server on loopback, downloads the
signed 1.9.0 package, replaces its own executable with it and ends with
status 0. Packages are signed by the minisign tool."""

import base64
import json
import os
import subprocess
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import InstalledCopy, windows_named

BINARY = os.environ.get("LUMIVORA_UPDATE_TEST_BINARY", "")
SECRET_KEY = os.environ.get("LUMIVORA_UPDATE_TEST_SECKEY", "")
MINISIGN = os.environ.get("LUMIVORA_MINISIGN", "minisign")
PORT = int(os.environ.get("LUMIVORA_UPDATE_TEST_PORT", "47899"))

PACKAGE_PATH = "/pkg/lumivora-1.9.0"
# Any executable will do as the new program; this one says who it is.
PACKAGE = b"#!/bin/sh\necho 'Lumivista 1.9.0 installed by the updater'\n"


class UpdateServer:
    """Serves the manifest and the package on 127.0.0.1. With hold, the
    package's second half is sent only after release(), so that a test can
    look at the program while the download is under way."""

    def __init__(self, manifest, package, hold=False):
        self.requests = []
        self.gate = threading.Event()
        if not hold:
            self.gate.set()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append((self.path, self.headers.get("Accept", "")))
                if self.path == "/api/updater":
                    body = json.dumps(manifest).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                elif self.path == PACKAGE_PATH:
                    body = package
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                else:
                    body = b"not found"
                    self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                if self.path == PACKAGE_PATH:
                    half = len(body) // 2
                    self.wfile.write(body[:half])
                    self.wfile.flush()
                    server.gate.wait(60)
                    body = body[half:]
                self.wfile.write(body)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def release(self):
        self.gate.set()

    def stop(self):
        self.gate.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def sign(folder, data, comment):
    """The base64 of the minisign signature file of the data, as a manifest carries it."""
    path = os.path.join(folder, "package")
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run([MINISIGN, "-S", "-s", SECRET_KEY, "-m", path, "-x", path + ".minisig", "-t", comment],
                   stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=30)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def manifest_for(signature):
    return {
        "version": "1.9.0",
        "notes": "Faster captures",
        "pub_date": "2024-05-01T12:00:00Z",
        "platforms": {"linux-x86_64": {"url": f"http://127.0.0.1:{PORT}{PACKAGE_PATH}", "signature": signature}},
    }


UPDATE_LINES = ["🔍 Checking for updates...\n", "✅ Update check successful.\n", "current version: 1.8.9 \n",
                "Latest version: 1.9.0 \n", "Downloading latest from host...\n"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


@unittest.skipUnless(BINARY and SECRET_KEY, "the update test build is not configured")
class Update(InstalledCopy, unittest.TestCase):
    def setUp(self):
        self.install_copy(BINARY)

    def serve(self, manifest, package, hold=False):
        server = UpdateServer(manifest, package, hold)
        self.addCleanup(server.stop)
        return server

    def test_replaces_its_own_executable_with_the_signed_package_and_exits_0(self):
        server = self.serve(manifest_for(sign(self.signing, PACKAGE, "lumivora 1.9.0")), PACKAGE, hold=True)
        process = self.start()

        # The download is held half way: the progress window must be up.
        self.wait(lambda: windows_named(self.xvfb.display, "^Lumivista update$"), "the update progress window")
        server.release()
        self.wait(lambda: process.poll() is not None, "the program to end")

        self.assertEqual(process.returncode, 0, self.output("stderr.txt"))
        # The start-up connect task writes beside it; the check's own lines keep their order.
        lines = self.output("stdout.txt").splitlines(keepends=True)
        ours = [line for line in lines if line in UPDATE_LINES]
        self.assertEqual(ours, UPDATE_LINES, lines)
        self.assertIn(("/api/updater", "application/json"), server.requests)
        self.assertEqual(read(self.program), PACKAGE)
        self.assertEqual(os.stat(self.program).st_mode & 0o777, 0o755)
        self.assertEqual(os.listdir(self.install), ["lumivora"])
        ran = subprocess.run([self.program], capture_output=True, text=True, timeout=30)
        self.assertEqual(ran.returncode, 0)
        self.assertEqual(ran.stdout, "Lumivista 1.9.0 installed by the updater\n")

    def test_a_package_altered_after_signing_is_refused_and_the_program_runs_on(self):
        signature = sign(self.signing, PACKAGE, "lumivora 1.9.0")
        altered = PACKAGE.replace(b"1.9.0", b"1.9.1")  # one byte
        self.serve(manifest_for(signature), altered)
        original = read(self.program)
        process = self.start()

        self.wait(lambda: "❌ Update install failed: " in self.output("stderr.txt"), "the install failure line")
        self.assertIn("the update was refused: the signature does not match the data", self.output("stderr.txt"))
        self.assertIsNone(process.poll())
        # Still resident with its hidden window, on the old program.
        self.wait(lambda: windows_named(self.xvfb.display, "^Lumivista$"), "the debug window")
        self.assertIsNone(process.poll())
        self.assertEqual(read(self.program), original)
        self.assertEqual(os.listdir(self.install), ["lumivora"])


if __name__ == "__main__":
    unittest.main()
