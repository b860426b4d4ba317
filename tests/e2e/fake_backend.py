"""A scripted stand-in for the backend service, on loopback, for the
end-to-end tests. It records every request, body included."""

import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_PORT = 47800  # the address the app is built to talk to by default


def port_is_free(port):
    with socket.socket() as s:
        try:
            # Connections of earlier tests linger in TIME_WAIT; they do not
            # stop a server from listening, so they must not count here.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class FakeBackend:
    def __init__(self, port=DEFAULT_PORT):
        self.requests = []
        self.lock = threading.Lock()
        self.connect = (200, {"token_id": "token-for-tests"})
        self.upload = (201, {"url": "http://share.example.test/s/abc123"})
        backend = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def record(self, body=b""):
                with backend.lock:
                    backend.requests.append({"method": self.command, "path": self.path,
                                             "headers": list(self.headers.items()), "body": body})

            def answer(self, status, payload):
                data = payload.encode() if isinstance(payload, str) else json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self.record()
                if self.path == "/api/connect":
                    self.answer(*backend.connect)
                else:
                    self.answer(404, {"error": "not found"})

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                self.record(self.rfile.read(length))
                if self.path == "/upload":
                    self.answer(*backend.upload)
                else:
                    self.answer(404, {"error": "not found"})

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def recorded(self, path):
        with self.lock:
            return [r for r in self.requests if r["path"] == path]


def multipart_parts(request):
    """(headers text, data) of each part of a recorded multipart request."""
    content_type = dict((k.lower(), v) for k, v in request["headers"])["content-type"]
    boundary = b"--" + content_type.split("boundary=", 1)[1].strip('"').encode()
    parts = []
    for chunk in request["body"].split(boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk[2:].partition(b"\r\n\r\n")
        parts.append((head.decode(), data[:-2]))
    return parts


def install_stand_in_browser(home_root, record_path):
    """Makes a script the default handler for web links in the scratch
    profile; it appends every address it is asked to open to record_path."""
    import os
    import stat
    applications = os.path.join(home_root, ".local/share/applications")
    os.makedirs(applications, exist_ok=True)
    script = os.path.join(home_root, "stand-in-browser.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record_path}"\n')
    os.chmod(script, stat.S_IRWXU)
    with open(os.path.join(applications, "stand-in-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    config = os.path.join(home_root, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=stand-in-browser.desktop\n"
                "x-scheme-handler/https=stand-in-browser.desktop\n")
