"""The road from a saved capture to its link, under openbox, against the real
lumivora-server behind a small relay on the app's address that can hold an
answer back, say the server is busy, or not be there at all: a program killed
while its upload is answered finishes it at its next start (one image on the
server, the link and the delete link in the history), a burst refused for its
rate waits and every link follows in order, a server that cannot be reached
is told in words and the link follows once it is up, and Recent Captures
sends a capture that was not uploaded again."""

import json
import os
import queue
import re
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import shutil
import time
import unittest
import urllib.request

from fake_backend import port_is_free
from harness import App, Notifications, SessionBus, TrayMenu, wait_for_clipboard, wait_until, x
from test_capture import CaptureSession
from test_server import BACKEND_PORT, SERVER, read, read_text

UPLOADED = re.compile(r"Image uploaded\. URL: (\S+)\n")


def fetch(url):
    with urllib.request.urlopen(url, timeout=30) as response:
        return response.read()


class Server:
    """lumivora-server on a port of its own, its links on the app's address."""

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="lumivora-share-road-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.data = os.path.join(self.root, "data")
        out_path = os.path.join(self.root, "server.out")
        self.log_path = os.path.join(self.root, "server.log")
        out = open(out_path, "wb")
        err = open(self.log_path, "wb")
        test.addCleanup(out.close)
        test.addCleanup(err.close)
        self.process = subprocess.Popen(
            [SERVER, "--listen", "127.0.0.1:0", "--data-dir", self.data,
             "--public-url", f"http://127.0.0.1:{BACKEND_PORT}"],
            stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        test.addCleanup(self.stop)
        found = wait_until(lambda: re.search(r"listening on http://127\.0\.0\.1:(\d+)", read_text(out_path))
                           or self.process.poll() is not None, what="the server to listen")
        if self.process.poll() is not None:
            raise AssertionError("the server did not start: " + self.log())
        self.port = int(found.group(1))

    def log(self):
        return read_text(self.log_path)

    def images(self):
        """The image files the server holds."""
        return [name for _, _, names in os.walk(os.path.join(self.data, "images")) for name in names]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(20)


def read_message(connection, head_only=False):
    """One HTTP message from the socket: (head text, body bytes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    head = head.decode("latin-1")
    match = re.search(r"(?im)^content-length:\s*(\d+)", head)
    length = int(match.group(1)) if match else 0
    if head_only:
        return head, body
    while len(body) < length:
        if re.search(r"(?im)^expect:\s*100-continue", head) and not body:
            connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        chunk = connection.recv(65536)
        if not chunk:
            break
        body += chunk
    return head, body


class Relay:
    """Listens on the app's address and passes each request to the server.
    For uploads it can instead: hold the server's answer back (the server
    stores the image, the app never hears), or answer 429 itself."""

    def __init__(self, test, server):
        self.server = server
        self.lock = threading.Lock()
        self.mode = "pass"
        self.busy = False  # uploads answered 429 with Retry-After: 2
        self.refused = 0
        self.answers = []  # (status line, body) of each upload the server answered
        self.held = []
        self.listener = None
        self.test = test
        test.addCleanup(self.close)

    def listen(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", BACKEND_PORT))
        self.listener.listen(16)
        threading.Thread(target=self.accept, args=(self.listener,), daemon=True).start()

    def accept(self, listener):
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        try:
            head, body = read_message(connection)
            if head is None:
                connection.close()
                return
            upload = head.startswith("POST /upload ")
            with self.lock:
                busy = upload and self.busy
                if busy:
                    self.refused += 1
                hold = upload and self.mode == "hold"
                refuse = upload and self.mode == "refuse"
            if refuse:
                message = b'{"error": "broken"}'
                connection.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                                   b"Content-Length: " + str(len(message)).encode()
                                   + b"\r\nConnection: close\r\n\r\n" + message)
                connection.close()
                return
            if busy:
                message = b'{"error": "too many uploads; try again in 2 seconds"}'
                connection.sendall(b"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 2\r\n"
                                   b"Content-Type: application/json\r\nContent-Length: "
                                   + str(len(message)).encode() + b"\r\nConnection: close\r\n\r\n" + message)
                connection.close()
                return
            # Plain answers, so that the relay can read them too.
            lines = [line for line in head.split("\r\n")
                     if not re.match(r"(?i)(connection|expect|accept-encoding):", line)]
            request = ("\r\n".join(lines) + "\r\nConnection: close\r\n\r\n").encode("latin-1") + body
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as upstream:
                upstream.sendall(request)
                answer = b""
                while True:
                    chunk = upstream.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            if upload:
                status = answer.partition(b"\r\n")[0].decode("latin-1")
                answer_body = answer.split(b"\r\n\r\n", 1)[-1].decode("utf-8", "replace")
                with self.lock:
                    self.answers.append((status, answer_body))
            if hold:
                # Stored on the server; the app waits for an answer that never comes.
                with self.lock:
                    self.held.append(connection)
                return
            connection.sendall(answer)
            connection.close()
        except OSError:
            connection.close()

    def close(self):
        if self.listener:
            # Shut down first: that wakes the thread blocked in accept, which
            # a close alone would leave holding the port.
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            self.listener = None
        with self.lock:
            for connection in self.held:
                connection.close()
            self.held = []


def history_db(home):
    return os.path.join(home.root, ".local/share/com.lumivora.app/history.sqlite")


def query(home, sql):
    path = history_db(home)
    if not os.path.exists(path):
        return []
    try:
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10) as db:
            return db.execute(sql).fetchall()
    except sqlite3.OperationalError:
        return []


@unittest.skipUnless(SERVER, "LUMIVORA_SERVER does not name the server binary")
@unittest.skipUnless(port_is_free(BACKEND_PORT), f"port {BACKEND_PORT} is taken; the app only talks to it")
class ShareRoad(unittest.TestCase):
    def session(self):
        self.bus = SessionBus(self)
        self.watcher = self.bus.start_service("sni_watcher.py", "watching")
        self.notifications = Notifications(self, self.bus)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.bus.address}
        return CaptureSession(self, env=self.env, window_manager=True)

    def capture(self, s, count, start=(100, 100), end=(300, 200)):
        s.open_overlay(probe=(50, 780))
        s.drag(start, end)
        saved = s.wait_saved(count)
        self.assertEqual(s.wait_closed(), "saved")
        wait_until(lambda: not s.desktop_sized_window_shown(), what="the overlay's window to go")
        return saved

    def test_killed_while_the_server_answers_the_next_start_finishes_the_upload_once(self):
        server = Server(self)
        relay = Relay(self, server)
        relay.mode = "hold"
        relay.listen()
        s = self.session()
        s.app.wait_for_output("Connected successfully\n")
        saved = self.capture(s, 1)
        wait_until(lambda: relay.answers, timeout=30, what="the server to store the upload")
        status, body = relay.answers[0]
        self.assertIn(" 201 ", status, body)
        first = json.loads(body)
        self.assertEqual(len(server.images()), 1)
        # Noted before it was sent: the history knows an upload is pending.
        wait_until(lambda: query(s.home, "SELECT path FROM pending_uploads") == [(saved,)]
                   and query(s.home, "SELECT path FROM captures") == [(saved,)],
                   what="the pending upload and the capture in the history")

        os.killpg(s.app.process.pid, signal.SIGKILL)
        s.app.process.wait(10)
        self.assertEqual(query(s.home, "SELECT link, delete_link FROM captures"), [("", "")])

        relay.mode = "pass"
        app = App(s.display, s.home, extra_env=self.env)
        self.addCleanup(app.stop)
        app.wait_for_output("Sending 1 upload(s) left from an earlier run\n", timeout=30)
        # The new run's signals are on the same bus.
        self.assertEqual(s.signals.wait_for("LinkShared", timeout=60), first["url"])
        self.assertEqual(UPLOADED.findall(app.stdout()), [first["url"]])
        wait_until(lambda: query(s.home, "SELECT link, delete_link FROM captures")
                   == [(first["url"], first["delete_url"])], what="the history to hold the link and the delete link")
        self.assertEqual(query(s.home, "SELECT count(*) FROM pending_uploads"), [(0,)])
        self.assertEqual(len(server.images()), 1, "the server holds the image once")
        self.assertIn(" 200 ", relay.answers[-1][0], "the repeat is answered with the first upload")
        self.assertEqual(fetch(first["url"] + ".png"), read(saved))
        shown = self.notifications.wait_for("Screenshot uploaded")
        self.assertEqual(shown["body"], first["url"])

    def test_a_burst_refused_for_its_rate_waits_and_every_link_follows_in_order(self):
        server = Server(self)
        relay = Relay(self, server)
        relay.listen()
        s = self.session()
        s.app.wait_for_output("Connected successfully\n")
        saved = [self.capture(s, 1, (100, 100), (300, 200))]
        s.signals.wait_for("LinkShared", timeout=30)
        # Busy from now on: the next two captures wait, each told so once.
        with relay.lock:
            relay.busy = True
        saved.append(self.capture(s, 2, (400, 300), (600, 420)))
        saved.append(self.capture(s, 3, (700, 500), (900, 700)))
        delayed = self.shown("Upload delayed — file link copied", 2)
        self.assertEqual([n["body"] for n in delayed],
                         ["The server is busy; the link will follow.\n" + path for path in saved[1:]])
        self.assertEqual(s.signals.count("LinkShared"), 1, "nothing went through meanwhile")
        with relay.lock:
            relay.busy = False
        links = [s.signals.nth("LinkShared", number, timeout=60) for number in (1, 2, 3)]
        self.assertEqual(UPLOADED.findall(s.app.stdout()), links)
        # In the order of the captures, each link serving its own capture.
        for link, path in zip(links, saved):
            self.assertEqual(fetch(link + ".png"), read(path))
        self.assertEqual(len(server.images()), 3)
        self.assertGreaterEqual(relay.refused, 1)
        self.assertIn("The upload will be sent again in 2 s\n", s.app.stdout())
        wait_for_clipboard(s.display, links[2])
        wait_until(lambda: [row[0] for row in query(s.home, "SELECT link FROM captures ORDER BY time, id")] == links,
                   what="the history to hold the three links")
        # Told once that the link will follow, and again when each link came.
        self.assertEqual([n["body"] for n in self.shown("Link copied", 3)], links)
        self.assertEqual(len([n for n in self.notifications.seen if n["summary"].startswith("Upload delayed")]), 2)

    def shown(self, summary, count, timeout=30.0):
        """The first `count` notifications with this summary, waiting for them."""
        deadline = time.monotonic() + timeout
        while True:
            found = [n for n in self.notifications.seen if n["summary"] == summary]
            if len(found) >= count:
                return found[:count]
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{len(found)} notification(s) {summary!r}; seen: {self.notifications.seen}")
            try:
                self.notifications.seen.append(json.loads(self.notifications.service.lines.get(timeout=left)))
            except queue.Empty:
                pass

    def test_a_server_that_cannot_be_reached_is_told_in_words_and_the_link_follows(self):
        server = Server(self)
        relay = Relay(self, server)
        s = self.session()
        s.app.wait_for_output("Startup connect failed: ")
        saved = self.capture(s, 1)
        delayed = self.notifications.wait_for("Upload delayed — file link copied")
        self.assertEqual(delayed["body"], "The server could not be reached; the link will follow.\n" + saved)
        # The detail stays in the log, as it was.
        self.assertIn("Image upload failed, fallback to file path. Error: Upload error: error sending request",
                      s.app.stdout())
        relay.listen()
        link = s.signals.wait_for("LinkShared", timeout=60)
        shown = self.notifications.wait_for("Link copied", timeout=30)
        self.assertEqual(UPLOADED.search(s.app.stdout()).group(1), link)
        self.assertEqual(shown["body"], link)
        wait_for_clipboard(s.display, link)
        self.assertEqual(fetch(link + ".png"), read(saved))
        for notice in self.notifications.seen:
            self.assertNotIn("error sending request", notice["body"])
            self.assertNotIn(" ms", notice["body"])

    def test_recent_captures_sends_a_capture_that_was_not_uploaded_again(self):
        server = Server(self)
        relay = Relay(self, server)
        relay.mode = "refuse"
        relay.listen()
        s = self.session()
        tray = TrayMenu(self, self.bus, self.watcher)
        s.app.wait_for_output("Connected successfully\n")
        saved = self.capture(s, 1)
        self.assertEqual(s.signals.wait_for("CaptureFailed"), "Upload failed with status: 500 Internal Server Error")
        failed = self.notifications.wait_for("Upload failed — file link copied")
        self.assertEqual(failed["body"],
                         "The server failed to store the screenshot (500 Internal Server Error).\n" + saved)
        wait_until(lambda: query(s.home, "SELECT path, link FROM captures") == [(saved, "")],
                   what="the capture in the history, not uploaded")
        self.assertEqual(query(s.home, "SELECT count(*) FROM pending_uploads"), [(0,)], "nothing waits")
        self.assertEqual(server.images(), [])

        relay.mode = "pass"
        tray.click("🕘 Recent Captures")
        window = wait_until(lambda: x(s.display, "xdotool", "search", "--onlyvisible", "--name",
                                      "^Recent Captures$").split(), timeout=30, what="the Recent Captures window")[0]
        x(s.display, "xdotool", "windowactivate", "--sync", window)

        def pressed():
            if query(s.home, "SELECT link FROM captures") != [("",)] or s.signals.count("LinkShared"):
                return True
            x(s.display, "xdotool", "key", "u")
            return False
        # The page takes keys once its list has arrived.
        wait_until(pressed, timeout=30, interval=1.0, what="U to send the capture again")
        link = s.signals.wait_for("LinkShared", timeout=30)
        self.assertEqual(UPLOADED.search(s.app.stdout()).group(1), link)
        wait_until(lambda: query(s.home, "SELECT link FROM captures") == [(link,)], what="the history to hold the link")
        self.assertNotEqual(query(s.home, "SELECT delete_link FROM captures"), [("",)])
        self.assertEqual(fetch(link + ".png"), read(saved))
        self.assertEqual(len(server.images()), 1)
        wait_for_clipboard(s.display, link)


if __name__ == "__main__":
    unittest.main()
