"""The start-up connect and the upload after a capture, against a fake
backend on the address the app is built for."""

import html
import os
import pathlib
import socket
import threading
import unittest
import xml.dom.minidom

import fake_backend
from fake_backend import FakeBackend, install_stand_in_browser, multipart_parts
from harness import Notifications, SessionBus, wait_for_clipboard, wait_until, x
from test_capture import CaptureSession

WELCOME = "^Welcome to Lumivista$"
# Seconds the app's HTTP client waits on a silent peer (LUMIVORA_HTTP_STALL_TIMEOUT_S).
STALL_LIMIT = int(os.environ.get("LUMIVORA_HTTP_STALL_TIMEOUT_S", "30"))


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


@unittest.skipUnless(fake_backend.port_is_free(fake_backend.DEFAULT_PORT),
                     f"port {fake_backend.DEFAULT_PORT} is taken (a share server running?)")
class Backend(unittest.TestCase):
    def start_backend(self):
        backend = FakeBackend()
        self.addCleanup(backend.stop)
        return backend

    def session(self, env=None):
        self.opened_log = None

        def prepare(home):
            self.opened_log = os.path.join(home.root, "opened.txt")
            install_stand_in_browser(home.root, self.opened_log)

        return CaptureSession(self, prepare_home=prepare, env=env)

    def capture(self, s):
        s.open_overlay()
        s.drag((100, 100), (300, 200))
        return s.wait_saved()

    def test_connect_opens_the_dashboard_and_the_link_is_shared(self):
        backend = self.start_backend()
        s = self.session()
        s.app.wait_for_output("Connected successfully\n")
        wait_until(lambda: x(s.display, "xdotool", "search", "--onlyvisible", "--name", WELCOME),
                   what="the dashboard")
        connect = backend.recorded("/api/connect")[0]
        headers = dict(connect["headers"])
        self.assertEqual(headers["VERSION_KEY"], "1.8.7")
        stored = read_text(os.path.join(s.home.root, ".local/share/com.lumivora.app/client_uuid.txt"))
        self.assertEqual(headers["AUTH_UUID"], stored)
        self.assertEqual(len(stored), 36)

        path = self.capture(s)
        link = "http://share.example.test/s/abc123"
        s.app.wait_for_output(f"Copying URL to clipboard: {link}\n")
        wait_until(lambda: os.path.exists(self.opened_log) and link in read_text(self.opened_log),
                   what="the stand-in browser to be asked to open the link")
        wait_for_clipboard(s.display, link)
        upload = backend.recorded("/upload")[0]
        parts = multipart_parts(upload)
        self.assertEqual(len(parts), 2)
        self.assertIn('name="image"; filename="screenshot.png"', parts[0][0])
        self.assertIn("Content-Type: image/png", parts[0][0])
        with open(path, "rb") as f:
            self.assertEqual(parts[0][1], f.read(), "the uploaded bytes are the saved file")
        self.assertIn('name="userId"', parts[1][0])
        self.assertEqual(parts[1][1].decode(), stored)

    def test_identifier_is_kept_across_runs(self):
        backend = self.start_backend()
        first = self.session()
        first.app.wait_for_output("Connected successfully\n")
        first.app.stop()
        data = os.path.join(first.home.root, ".local/share")
        second_home = first.home  # the same profile, a new run
        from harness import App
        again = App(first.display, second_home)
        self.addCleanup(again.stop)
        wait_until(lambda: len(backend.recorded("/api/connect")) >= 2, what="the second connect")
        ids = [dict(r["headers"])["AUTH_UUID"] for r in backend.recorded("/api/connect")]
        self.assertEqual(ids[0], ids[1])
        self.assertEqual(os.listdir(os.path.join(data, "com.lumivora.app")), ["client_uuid.txt"])

    def test_backend_error_text_keeps_the_dashboard_closed(self):
        backend = self.start_backend()
        backend.connect = (500, {"error": "maintenance"})
        s = self.session()
        s.app.wait_for_output("Startup connect failed: maintenance\n")
        self.assertIn("Connection failed: maintenance\n", s.app.stdout())
        self.assertFalse(x(s.display, "xdotool", "search", "--name", WELCOME))

    def test_backend_down_no_dashboard_and_the_file_address_is_copied(self):
        bus = SessionBus(self)
        # A service that reads markup, as GNOME Shell's does: the reason
        # reaches it escaped and reads as sent.
        notifications = Notifications(self, bus, markup=True)
        s = self.session(env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        s.app.wait_for_output("Startup connect failed: Failed to connect to backend: ")
        self.assertFalse(x(s.display, "xdotool", "search", "--name", WELCOME))
        path = self.capture(s)
        expected = pathlib.Path(os.path.realpath(path)).as_uri()
        s.app.wait_for_output(f"Copying URL to clipboard: {expected}\n")
        self.assertIn("Image upload failed, fallback to file path. Error: Upload error: ", s.app.stdout())
        self.assertIn("Failed to open local file: ", s.app.stdout())
        wait_for_clipboard(s.display, expected)
        self.assertFalse(os.path.exists(self.opened_log))
        # Told in words, the detail left to the log; the upload waits for the server.
        shown = notifications.wait_for("Upload delayed — file link copied")
        # Well-formed markup (a bare & or < would not be), which reads as the text.
        xml.dom.minidom.parseString("<body>" + shown["body"] + "</body>")
        reason, path_shown = html.unescape(shown["body"]).split("\n")
        self.assertEqual(reason, "The server could not be reached; the link will follow.")
        self.assertEqual(path_shown, path)
        self.assertEqual(shown["actions"], [], "nothing to open on a click: the file address is not allowed")

    def test_backend_that_never_answers_times_out_and_leaves_no_thread(self):
        # Accepts every connection and reads what comes, but never answers.
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", fake_backend.DEFAULT_PORT))
        listener.listen(16)
        self.addCleanup(listener.close)
        held = []
        stop = threading.Event()

        def accept_and_hold():
            listener.settimeout(0.2)
            while not stop.is_set():
                try:
                    conn, _ = listener.accept()
                except (socket.timeout, OSError):
                    continue
                conn.setblocking(False)
                held.append(conn)
                for c in held:
                    try:
                        c.recv(65536)
                    except OSError:
                        pass

        holder = threading.Thread(target=accept_and_hold, daemon=True)
        holder.start()
        self.addCleanup(lambda: [c.close() for c in held])
        self.addCleanup(holder.join, 5)
        self.addCleanup(stop.set)

        s = self.session()
        # Well past the stall limit of the app's HTTP client, well short of forever.
        s.app.wait_for_output("Startup connect failed: Failed to connect to backend: ", timeout=STALL_LIMIT + 30)
        self.assertFalse(x(s.display, "xdotool", "search", "--name", WELCOME))

        def threads():
            # The background attempts to connect come and go on their own
            # schedule; they carry their own name and are not counted.
            names = []
            for task in os.listdir(f"/proc/{s.app.process.pid}/task"):
                try:
                    names.append(read_text(f"/proc/{s.app.process.pid}/task/{task}/comm").strip())
                except OSError:
                    pass
            return len([name for name in names if name != "reconnecting"])

        def stalled_capture():
            path = self.capture(s)
            expected = pathlib.Path(os.path.realpath(path)).as_uri()
            # The upload first tries to connect (the start-up connect failed),
            # then uploads: two stalls.
            s.app.wait_for_output(f"Copying URL to clipboard: {expected}\n", timeout=2 * STALL_LIMIT + 30)
            self.assertIn("Image upload failed, fallback to file path. Error: Upload error: ", s.app.stdout())
            wait_for_clipboard(s.display, expected)

        # The first capture starts what stays for the program's life (the web
        # engine of the first page, the screen source's own thread); the
        # count is taken after it, once it stays put for a second.
        stalled_capture()
        settled = []
        wait_until(lambda: settled.append(threads()) or (len(settled) > 20 and len(set(settled[-20:])) == 1),
                   timeout=30, what="the thread count to settle")
        before = settled[-1]

        stalled_capture()
        wait_until(lambda: threads() <= before, timeout=25, what=f"the thread count to fall back to {before}")
        self.assertTrue(s.app.running())


if __name__ == "__main__":
    unittest.main()
