#!/usr/bin/env python3
"""Measures a lumivora-server binary under two attacks, on loopback only:

  slow   64 connections, each from its own 127.0.0.x address, trickle a
         request head or an upload body a byte every 200 ms while one client
         times 15 ordinary requests (5 s time-out each) (healthz, connect, a small upload).
  flood  four requests of a million header lines each (12 MB apiece); the
         server's resident size idle, at its peak and 5 s after.

Usage: attack_figures.py SERVER_BINARY [slow|flood|both]

Every wait has a deadline and every loop a bound; the server is started on a
free port with a scratch data folder and stopped at the end. Works against
older builds too (it passes no flag they lack), to compare before and after.
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib


def png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes((x * 7 + y) & 255 for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Server:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="lumivora-bench-")
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--data-dir", self.dir + "/data", "--quiet"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        match = re.search(r"127\.0\.0\.1:(\d+)", line)
        if not match:
            raise SystemExit("the server did not start: " + line)
        self.port = int(match.group(1))

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def request(port, method, path, body=None, headers=None, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        r.read()
        return r.status
    except OSError:
        return 0
    finally:
        c.close()


def slow(binary):
    server = Server(binary)
    try:
        conns = []
        for i in range(64):
            s = socket.socket()
            s.bind((f"127.0.0.{10 + i}", 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", server.port))
            if i % 2 == 0:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            else:
                s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                          b"Content-Length: 1000000\r\n\r\n--b\r\n")
            conns.append(s)
        done = threading.Event()

        def trickle():
            end = time.monotonic() + 120
            while not done.is_set() and time.monotonic() < end:
                for s in conns:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
                done.wait(0.2)
        t = threading.Thread(target=trickle)
        t.start()
        time.sleep(1)  # let the trickle settle in before timing
        client = str(uuid.uuid4())
        image = png(64, 48)
        boundary = "benchboundary"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"s.png\"\r\n"
                f"Content-Type: image/png\r\n\r\n").encode() + image + (
                f"\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"userId\"\r\n\r\n{client}\r\n"
                f"--{boundary}--\r\n").encode()
        auth = {"AUTH_UUID": client, "VERSION_KEY": "1.8.7"}
        times, answered = [], 0
        for _ in range(5):
            for method, path, data, headers, good in (
                    ("GET", "/healthz", None, {}, 200),
                    ("GET", "/api/connect", None, auth, 200),
                    ("POST", "/upload", body, {**auth, "Content-Type": "multipart/form-data; boundary=" + boundary},
                     201)):
                start = time.monotonic()
                status = request(server.port, method, path, data, headers, timeout=5)
                times.append(time.monotonic() - start)
                answered += status == good
        done.set()
        t.join()
        for s in conns:
            s.close()
        times.sort()
        print(f"[slow-clients] {binary}: {answered} of {len(times)} legitimate requests answered as expected; "
              f"median {times[len(times) // 2]:.3f} s, slowest {times[-1]:.3f} s")
    finally:
        server.stop()


def flood(binary):
    server = Server(binary)
    try:
        for _ in range(20):
            request(server.port, "GET", "/healthz")
        idle = server.rss_kib()
        head = b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + b"X-Flood: 1\r\n" * 1000000
        peak = [idle]
        statuses = []

        def send(k):
            s = socket.socket()
            s.bind((f"127.0.0.{20 + k}", 0))
            s.settimeout(60)
            try:
                s.connect(("127.0.0.1", server.port))
                s.sendall(head + b"\r\n")
                statuses.append(s.recv(64)[:12].decode(errors="replace"))
            except OSError as e:
                statuses.append(type(e).__name__)
            finally:
                s.close()
        threads = [threading.Thread(target=send, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak[0] = max(peak[0], server.rss_kib())
            time.sleep(0.05)
        for t in threads:
            t.join()
        after_end = time.monotonic() + 5
        while time.monotonic() < after_end:
            peak[0] = max(peak[0], server.rss_kib())
            time.sleep(0.1)
        settled = server.rss_kib()
        alive = request(server.port, "GET", "/healthz")
        print(f"[header-flood] {binary}: answers {statuses}; resident {idle} KiB idle, peak {peak[0]} KiB, "
              f"{settled} KiB 5 s after; healthz afterwards {alive}")
    finally:
        server.stop()


def main():
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        raise SystemExit(__doc__)
    which = sys.argv[2] if len(sys.argv) > 2 else "both"
    if which in ("slow", "both"):
        slow(sys.argv[1])
    if which in ("flood", "both"):
        flood(sys.argv[1])


if __name__ == "__main__":
    main()
