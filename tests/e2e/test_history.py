"""The Recent Captures window against the real lumivora-server, under
openbox, driven from the keyboard: three captures are listed newest first, a
link is copied, one upload is deleted from the server (its link answers 404
and its bytes leave the store), one entry is removed, and all of it is still
so after the program starts again."""

import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from fake_backend import install_stand_in_browser, port_is_free
import images
from harness import App, SessionBus, TrayMenu, saved_files, wait_for_clipboard, wait_until, x
from test_capture import SHOW_IMAGE, CaptureSession
from test_server import BACKEND_PORT, SERVER, ShareServer

WINDOW = "^Recent Captures$"


def status_of(url):
    try:
        with urllib.request.urlopen(url, timeout=30) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def history_rows(home):
    """(path, link, deleted) of every entry, newest first, read with
    Python's own SQLite."""
    path = os.path.join(home.root, ".local/share/com.lumivora.app/history.sqlite")
    if not os.path.exists(path):
        return []
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10) as db:
        return db.execute("SELECT path, link, deleted FROM captures ORDER BY time DESC, id DESC").fetchall()


def no_folder_handler(env):
    """Whether GIO knows no application for folders in this profile."""
    answer = subprocess.run(["gio", "mime", "inode/directory"], env=env, capture_output=True, text=True, timeout=10)
    return "No default applications" in answer.stdout and "Registered applications" not in answer.stdout


def files_named(folder, part):
    return [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names if part in name]


@unittest.skipUnless(SERVER, "LUMIVORA_SERVER does not name the server binary")
@unittest.skipUnless(port_is_free(BACKEND_PORT), f"port {BACKEND_PORT} is taken; the app only talks to it")
class RecentCaptures(unittest.TestCase):
    def open_window(self, s, tray):
        tray.click("🕘 Recent Captures")
        window = wait_until(lambda: x(s.display, "xdotool", "search", "--onlyvisible", "--name", WINDOW).split(),
                            timeout=30, what="the Recent Captures window")[0]
        x(s.display, "xdotool", "windowactivate", "--sync", window)
        return window

    def press_until(self, s, key, condition, what):
        """Presses the key until the condition holds: the page takes keys
        once its list has arrived."""
        def pressed():
            if condition():
                return True
            x(s.display, "xdotool", "key", key)
            return condition()
        wait_until(pressed, timeout=30, interval=0.5, what=what)

    def set_clipboard(self, s, text):
        # xclip keeps the selection until another program takes it.
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=text, env={**os.environ, "DISPLAY": s.display},
                       text=True, timeout=10, check=True)
        wait_until(lambda: self.clipboard_is(s, text), what="the clipboard to be set")

    def clipboard_is(self, s, text):
        return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env={**os.environ, "DISPLAY": s.display},
                              capture_output=True, text=True, timeout=10).stdout == text

    def test_three_captures_listed_copied_deleted_removed_and_kept_across_a_restart(self):
        server = ShareServer(self, BACKEND_PORT)
        bus = SessionBus(self)
        watcher = bus.start_service("sni_watcher.py", "watching")
        env = {"DBUS_SESSION_BUS_ADDRESS": bus.address}
        s = CaptureSession(self, env=env, window_manager=True,
                           prepare_home=lambda home: install_stand_in_browser(home.root,
                                                                              os.path.join(home.root, "opened.txt")))
        tray = TrayMenu(self, bus, watcher)
        s.app.wait_for_output("Connected successfully\n")

        # Opened on an empty history, the window shows each capture as it is
        # made (below: C copies, so the list has one).
        window = self.open_window(s, tray)

        links = []
        for count, (start, end) in enumerate((((100, 100), (300, 200)), ((400, 300), (600, 420)),
                                              ((700, 500), (900, 700))), start=1):
            s.open_overlay(probe=(50, 780))
            s.drag(start, end)
            s.wait_saved(count)
            found = wait_until(lambda: len(re.findall(r"Image uploaded\. URL: (\S+)\n", s.app.stdout())) >= count
                               and re.findall(r"Image uploaded\. URL: (\S+)\n", s.app.stdout()), timeout=60,
                               what=f"upload {count}")
            links = found
            wait_until(lambda: not s.desktop_sized_window_shown(), what="the overlay to close")
        saved = saved_files(s.app.stdout())
        self.assertEqual(len(set(links)), 3)
        wait_until(lambda: [row[1] for row in history_rows(s.home)] == links[::-1], timeout=30,
                   what="the history to hold the three links, newest first")
        self.assertEqual([row[0] for row in history_rows(s.home)], saved[::-1])

        # The window, open all along, lists the three: the first capture,
        # selected when it arrived, stays selected as the others come on
        # top of it; Home goes to the newest.
        self.set_clipboard(s, "before")
        x(s.display, "xdotool", "windowactivate", "--sync", window)
        self.press_until(s, "c", lambda: self.clipboard_is(s, links[0]), "C to copy the first capture's link")
        self.set_clipboard(s, "before")
        x(s.display, "xdotool", "key", "Home", "c")
        wait_until(lambda: self.clipboard_is(s, links[2]), what="Home and C to copy the newest link")

        # Show in folder, where no file manager answers on the session bus
        # and none is registered for folders: it says it could not, rather
        # than that it did.
        if no_folder_handler(s.home.env(s.display)):
            x(s.display, "xdotool", "key", "s")
            s.app.wait_for_output("The file could not be shown in its folder: no file manager could be started"
                                  " (no application opens folders here)\n")

        # The second: deleted from the server after the page's question.
        deleted_id = links[1].rsplit("/", 1)[1]
        self.assertEqual(status_of(links[1] + ".png"), 200)
        self.assertTrue(files_named(server.data, deleted_id), "the image is in the store before")
        x(s.display, "xdotool", "key", "Down", "Delete")
        x(s.display, "xdotool", "key", "Return")
        wait_until(lambda: status_of(links[1]) == 404 and status_of(links[1] + ".png") == 404, timeout=30,
                   what="the deleted link to answer 404")
        self.assertEqual(files_named(server.data, deleted_id), [], "the bytes are gone from the store")
        wait_until(lambda: [row[2] for row in history_rows(s.home)] == [0, 1, 0], what="the entry to say deleted")
        self.assertEqual(status_of(links[2]), 200, "the others stay")

        # The oldest: R asks first (N keeps it), then R and Enter remove it
        # from the history; its file stays.
        x(s.display, "xdotool", "key", "Down", "r", "n")
        x(s.display, "xdotool", "key", "c")
        wait_until(lambda: self.clipboard_is(s, links[0]), what="C to copy the kept entry's link")
        self.assertEqual(len(history_rows(s.home)), 3)
        x(s.display, "xdotool", "key", "r", "Return")
        wait_until(lambda: len(history_rows(s.home)) == 2, timeout=30, what="the entry to be removed")
        self.assertTrue(os.path.exists(saved[0]))
        self.assertEqual(status_of(links[0]), 200, "removing from the history deletes nothing on the server")

        # Started again: the list is as it was left.
        s.app.stop()
        app = App(s.display, s.home, extra_env=env)
        self.addCleanup(app.stop)
        app.wait_for_output("Press Ctrl+Shift+P to take a screenshot\n")
        tray = TrayMenu(self, bus, watcher)
        self.assertEqual(history_rows(s.home), [(saved[2], links[2], 0), (saved[1], links[1], 1)])
        self.set_clipboard(s, "before")
        self.open_window(s, tray)
        self.press_until(s, "c", lambda: self.clipboard_is(s, links[2]), "C to copy the newest link again")
        # The deleted one no longer has a link to copy: its file's address is.
        x(s.display, "xdotool", "key", "Down", "c")
        wait_for_clipboard(s.display, "file://" + urllib.request.pathname2url(saved[1]))


EDGE = (0x7c, 0x85, 0x92)
WHITE = (255, 255, 255)


class FramelessEdges(unittest.TestCase):
    """Our windows without the window manager's frame have an edge of their
    own: over a white window, under openbox (which draws no frame or shadow
    for them), their outermost pixels are the edge's grey, not white."""

    def white_window(self, s):
        import images
        width, height = s.size
        path = os.path.join(s.home.root, "white.png")
        images.write_png(path, images.Image(width, height, b"\xff" * (width * height * 4)))
        painter = subprocess.Popen([SHOW_IMAGE, "--window", "0", "0", path],
                                   env={**os.environ, "DISPLAY": s.display}, stdout=subprocess.PIPE, text=True)
        self.addCleanup(painter.stdout.close)
        self.addCleanup(painter.wait)
        self.addCleanup(painter.kill)
        painter.stdout.readline()
        self.assertEqual(painter.stdout.readline().strip(), "shown")

    def edges_of(self, s, window):
        geometry = x(s.display, "xdotool", "getwindowgeometry", "--shell", window)
        g = {k: int(v) for k, v in re.findall(r"(\w+)=(-?\d+)", geometry)}
        left, top, width, height = g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]
        right, bottom = left + width - 1, top + height - 1
        edge = [(left, top + height // 2), (right, top + height // 2), (left + width // 2, bottom),
                (left + width // 2, top), (left, top), (right, bottom), (left + 3, bottom), (right, top + 3)]
        # Just outside, the white window shows: the edge is against white.
        outside = [(left - 2, top + height // 2), (right + 2, top + height // 2), (left + width // 2, bottom + 2)]
        pixels = s.screen_pixels(edge + outside)
        return pixels[:len(edge)], pixels[len(edge):]

    def test_recent_captures_and_the_countdown_have_an_edge_over_a_white_window(self):
        bus = SessionBus(self)
        watcher = bus.start_service("sni_watcher.py", "watching")
        s = CaptureSession(self, env={"DBUS_SESSION_BUS_ADDRESS": bus.address}, window_manager=True)
        tray = TrayMenu(self, bus, watcher)
        self.white_window(s)

        tray.click("🕘 Recent Captures")
        history = wait_until(lambda: x(s.display, "xdotool", "search", "--onlyvisible", "--name", WINDOW).split(),
                             timeout=30, what="the Recent Captures window")[0]
        x(s.display, "xdotool", "windowactivate", "--sync", history)
        wait_until(lambda: self.edges_of(s, history)[0] == [EDGE] * 8, timeout=30,
                   what="the Recent Captures window's edge")
        edge, outside = self.edges_of(s, history)
        self.assertEqual(outside, [WHITE] * 3, "the window stands over the white one")

        tray.click("⏱ Capture in 3 s")
        countdown = wait_until(lambda: x(s.display, "xdotool", "search", "--onlyvisible", "--name",
                                         "^Capture in 3 s$").split(), timeout=5, what="the countdown window")[0]
        # It is gone after 2.75 s: the pixels are read while it is shown.
        edge, _ = self.edges_of(s, countdown)
        self.assertEqual(edge, [EDGE] * len(edge))
        self.assertNotEqual(x(s.display, "xdotool", "search", "--onlyvisible", "--name", "^Capture in 3 s$"), "",
                            "the countdown was still shown after its pixels were read")


def entries(home):
    """path -> (time, size, width, height, thumbnail) of every entry."""
    path = os.path.join(home.root, ".local/share/com.lumivora.app/history.sqlite")
    if not os.path.exists(path):
        return {}
    try:
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10) as db:
            rows = db.execute("SELECT path, time, size, width, height, thumbnail FROM captures").fetchall()
    except sqlite3.OperationalError as error:
        # The program made the file a moment ago and has yet to create its
        # tables: no entry yet.
        if "no such table" not in str(error):
            raise
        return {}
    return {row[0]: row[1:] for row in rows}


class CutOffCapture(unittest.TestCase):
    """A capture's file is written before its history entry: a program
    killed between the two leaves a file that the next start lists."""

    def test_a_capture_saved_without_its_entry_is_listed_after_a_restart(self):
        s = CaptureSession(self)
        s.open_overlay()
        s.drag((100, 100), (300, 250))
        first = s.wait_saved()
        wait_until(lambda: first in entries(s.home), what="the capture's own entry")
        folder = os.path.dirname(first)
        seconds = int(re.search(r"screenshot_(\d+)\.png$", first).group(1))

        # Killed, as at the moment between the file and its entry: the
        # next captures' files are there, whole, under the names the
        # program gives, and the history knows nothing of them.
        os.killpg(s.app.process.pid, signal.SIGKILL)
        s.app.process.wait()
        cut_off = os.path.join(folder, f"screenshot_{seconds + 7}.png")
        picture = images.noise(320, 200, seed=5)
        images.write_png(cut_off, picture)
        same_second = os.path.join(folder, f"screenshot_{seconds + 7}-1.png")
        shutil.copyfile(first, same_second)
        # Not captures of the program: another name, a link to a picture.
        images.write_png(os.path.join(folder, "holiday.png"), picture)
        outside = tempfile.NamedTemporaryFile(suffix=".png", dir=s.home.root, delete=False)
        outside.close()
        images.write_png(outside.name, picture)
        os.symlink(outside.name, os.path.join(folder, f"screenshot_{seconds + 9}.png"))
        before = entries(s.home)
        self.assertEqual(list(before), [first])

        app = App(s.display, s.home)
        self.addCleanup(app.stop)
        app.wait_for_output("Recent Captures: 2 saved capture(s) without an entry were added\n", timeout=60)
        found = entries(s.home)
        self.assertEqual(sorted(found), sorted([first, cut_off, same_second]))
        self.assertEqual(found[first], before[first], "the capture's own entry is left as it was")
        time, size, width, height, thumbnail = found[cut_off]
        self.assertEqual((time, size, width, height), (seconds + 7, os.path.getsize(cut_off), 320, 200))
        thumbnail_path = os.path.join(s.home.root, "thumbnail.png")
        with open(thumbnail_path, "wb") as f:
            f.write(thumbnail)
        shrunk, _ = images.read_png(thumbnail_path)
        self.assertEqual((shrunk.width, shrunk.height), (216, 135), "fits 240x135, keeping the shape")
        first_picture, _ = images.read_png(first)
        self.assertEqual(found[same_second][1:4],
                         (os.path.getsize(first), first_picture.width, first_picture.height))

        # Killed once more, after one more cut-off capture: only that one
        # is added, nothing twice.
        os.killpg(app.process.pid, signal.SIGKILL)
        app.process.wait()
        later = os.path.join(folder, f"screenshot_{seconds + 20}.png")
        images.write_png(later, images.noise(40, 30, seed=6))
        again = App(s.display, s.home)
        self.addCleanup(again.stop)
        again.wait_for_output("Recent Captures: 1 saved capture(s) without an entry were added\n", timeout=60)
        self.assertEqual(sorted(entries(s.home)), sorted([first, cut_off, same_second, later]))


if __name__ == "__main__":
    unittest.main()
