"""Drives the real program under a private Xvfb, as a person would.

Every wait has a deadline and polls a real signal (a console line, a window,
a file); nothing sleeps blindly.
"""

import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse

BINARY = os.environ.get("LUMIVORA_BINARY", "")
HERE = os.path.dirname(os.path.abspath(__file__))
SAVED = "Returning local URL: file://"


def saved_files(output):
    """The files the program said it saved, from its percent-encoded addresses."""
    return [urllib.parse.unquote(line[len(SAVED):]) for line in output.splitlines() if line.startswith(SAVED)]


def describe_status(returncode):
    """How a process ended, as Popen's returncode says it."""
    if returncode is not None and returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


def wait_until(condition, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class Xvfb:
    """A private X server. -noreset: without it the server resets when its
    last client leaves and drops any client that connected in that moment,
    so a program starting while a test's xdotool poll disconnects would lose
    its display."""

    def __init__(self, screen="1280x800x24", extra_args=()):
        # Servers started at the same moment can pick the same free display
        # number; the one that loses the lock file exits at once, and a new
        # start picks the next free number.
        deadline = time.monotonic() + 30
        for attempt in range(8):
            number = self._start(screen, extra_args, deadline)
            if number:
                self.display = ":" + number
                return
            self.process.kill()
            self.process.wait()
            if time.monotonic() > deadline:
                break
        raise RuntimeError("Xvfb did not start")

    def _start(self, screen, extra_args, deadline):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp", "-noreset", *extra_args],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb", buffering=0) as pipe:
            while time.monotonic() < deadline:
                c = pipe.read(1)
                if not c or c == b"\n":
                    break
                number += c
        return number.decode()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Home:
    """A scratch user profile: HOME and the XDG folders point inside it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="lumivora-e2e-")
        self.pictures = os.path.join(self.root, "Pictures")

    def env(self, display):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update({
            "HOME": self.root,
            "DISPLAY": display,
            "XDG_CONFIG_HOME": os.path.join(self.root, ".config"),
            "XDG_DATA_HOME": os.path.join(self.root, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.root, ".cache"),
            "NO_AT_BRIDGE": "1",
        })
        # No session bus unless a test provides one (extra_env), and no
        # Wayland session: the program prefers one to the X display.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class InstalledCopy:
    """A test case's own copy of a program in a folder of its own (where an
    update may replace it), started with its output kept in files of the
    scratch HOME. A mixin for unittest.TestCase."""

    def install_copy(self, binary):
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)
        self.home = Home()
        self.addCleanup(self.home.remove)
        # The program's folder: only the program lives there.
        self.install = tempfile.mkdtemp(prefix="lumivora-install-")
        self.addCleanup(shutil.rmtree, self.install, True)
        self.program = os.path.join(self.install, "lumivora")
        shutil.copy2(binary, self.program)
        self.signing = tempfile.mkdtemp(prefix="lumivora-signing-")
        self.addCleanup(shutil.rmtree, self.signing, True)

    def start(self):
        out = open(os.path.join(self.home.root, "stdout.txt"), "wb")
        err = open(os.path.join(self.home.root, "stderr.txt"), "wb")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        process = subprocess.Popen([self.program], env=self.home.env(self.xvfb.display), stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err, start_new_session=True)
        self.addCleanup(self.stop, process)
        return process

    def stop(self, process):
        # The whole group: WebKit's helper processes go with the program.
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(10)

    def wait(self, condition, what):
        """wait_until, with the program's own output in the failure."""
        try:
            wait_until(condition, timeout=60, what=what)
        except AssertionError as error:
            raise AssertionError(f"{error}\nstdout:\n{self.output('stdout.txt')}\n"
                                 f"stderr:\n{self.output('stderr.txt')}") from None

    def output(self, name):
        with open(os.path.join(self.home.root, name), encoding="utf-8", errors="replace") as f:
            return f.read()


class Program:
    """A program under test whose standard output and error go to files in
    `folder` (stdout<name>.txt, stderr<name>.txt). `start(out, err)` starts
    it, in a process session of its own, and returns the Popen."""

    def __init__(self, folder, start, name=""):
        self.out_path = os.path.join(folder, f"stdout{name}.txt")
        self.err_path = os.path.join(folder, f"stderr{name}.txt")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = start(out, err)

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_output(self, text, timeout=20.0, count=1):
        """Until standard output holds `text` `count` times."""
        try:
            return wait_until(lambda: self.stdout().count(text) >= count, timeout, what=repr(text))
        except AssertionError as error:
            raise AssertionError(f"{error}\nstdout:\n{self.stdout()}\nstderr:\n{self.stderr()}") from None

    def running(self):
        return self.process.poll() is None

    def stop(self):
        if self.running():
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


class App(Program):
    """The program as root on the display, with the scratch profile."""

    def __init__(self, display, home, args=(), extra_env=None):
        self.display = display
        env = home.env(display)
        env.update(extra_env or {})
        super().__init__(home.root, lambda out, err: subprocess.Popen(
            [BINARY, *args], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True))


def children(pid):
    """(pid, name) of every process whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                name, fields = f.read().split(" (", 1)[1].rsplit(")", 1)
        except (OSError, ValueError):
            continue
        if int(fields.split()[1]) == pid:
            found.append((int(entry), name))
    return found


def x(display, *command):
    """Runs an X client tool against the display and returns its output."""
    result = subprocess.run(list(command), env={**os.environ, "DISPLAY": display},
                            capture_output=True, text=True, timeout=20)
    return result.stdout


def wait_for_clipboard(display, text, timeout=20.0):
    """Waits until the clipboard holds the text: the program logs the copy just before it takes the selection."""
    last = {}

    def holds():
        last["value"] = x(display, "xclip", "-o", "-selection", "clipboard")
        return last["value"] == text

    try:
        wait_until(holds, timeout, interval=0.1, what=f"the clipboard to hold {text!r}")
    except AssertionError as error:
        raise AssertionError(f"{error}; it holds {last.get('value')!r}") from None


def windows_named(display, pattern):
    """Ids of every window (mapped or not) whose name matches the pattern."""
    return x(display, "xdotool", "search", "--name", pattern).split()


def map_state(display, window_id):
    for line in x(display, "xwininfo", "-id", window_id).splitlines():
        line = line.strip()
        if line.startswith("Map State:"):
            return line.split(":", 1)[1].strip()
    return ""


class SessionBus:
    """A private session bus, and helper services started on it at will."""

    def __init__(self, test):
        # The services the bus starts (the accessibility bus that GTK asks
        # for) share its process group and end with it, so none holds the
        # suite's output open after it has ended.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        test.addCleanup(bus.stdout.close)
        test.addCleanup(bus.wait, 10)
        test.addCleanup(self._end, bus)
        self.address = bus.stdout.readline().strip()
        if not self.address:
            raise AssertionError("dbus-daemon did not start")
        self.env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.address}
        self.test = test

    @staticmethod
    def _end(bus):
        try:
            os.killpg(bus.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def call(self, method):
        """Calls one of the program's own methods on this bus."""
        return subprocess.run(
            ["gdbus", "call", "--session", "--dest", "com.lumivora.app", "--object-path", "/com/lumivora/app",
             "--method", "com.lumivora.app." + method],
            env=self.env, capture_output=True, text=True, timeout=30)

    def start_service(self, script, ready, args=()):
        """Runs a Python service of this folder on the bus until it prints
        `ready`; its further lines arrive in the process's `lines` queue."""
        service = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, script), *args], env=self.env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.test.addCleanup(service.stdout.close)
        self.test.addCleanup(service.stdin.close)
        self.test.addCleanup(service.wait)
        self.test.addCleanup(service.terminate)
        # Lines go through a queue, so that a wait for one has a deadline.
        service.lines = queue.Queue()

        def read():
            for line in service.stdout:
                service.lines.put(line.strip())

        threading.Thread(target=read, daemon=True).start()
        self.test.assertEqual(service.lines.get(timeout=20), ready)
        return service


class Signals:
    """What the program's captures tell the session (the signals of
    com.lumivora.app on /com/lumivora/app), as dbus-monitor sees them on a
    private bus. Each wait takes the next signal of its name, in order."""

    # The number of string arguments of each signal.
    ARGUMENTS = {"OverlayShown": 0, "FileSaved": 1, "LinkShared": 1, "CaptureFailed": 1, "OverlayClosed": 1}

    def __init__(self, test, address):
        self.process = subprocess.Popen(
            ["dbus-monitor", "--session", "type='signal',path='/com/lumivora/app',interface='com.lumivora.app'"],
            env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": address}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            start_new_session=True)
        test.addCleanup(self.process.stdout.close)
        test.addCleanup(self.process.wait, 10)
        test.addCleanup(self.process.terminate)
        self.seen = []
        self.taken = {}
        self.changed = threading.Condition()
        ready = threading.Event()

        def read():
            current = None
            for line in self.process.stdout:
                line = line.rstrip("\n")
                if line.startswith("signal "):
                    member = re.search(r"member=(\w+)", line)
                    ours = "interface=com.lumivora.app;" in line and member and member.group(1) in self.ARGUMENTS
                    current = (member.group(1), []) if ours else None
                    if "member=NameLost" in line:
                        ready.set()
                elif current and line.strip().startswith('string "') and line.endswith('"'):
                    current[1].append(line.strip()[len('string "'):-1])
                if current and len(current[1]) == self.ARGUMENTS[current[0]]:
                    with self.changed:
                        self.seen.append((current[0], current[1][0] if current[1] else None))
                        self.changed.notify_all()
                    current = None

        threading.Thread(target=read, daemon=True).start()
        # The monitor is told its own name is lost once it watches the bus.
        if not ready.wait(20):
            raise AssertionError("dbus-monitor did not start watching")

    def names(self):
        with self.changed:
            return [name for name, _ in self.seen]

    def count(self, member):
        with self.changed:
            return sum(1 for name, _ in self.seen if name == member)

    def nth(self, member, number, timeout=30.0):
        """The argument of the number-th `member` signal (from 1), waiting for it."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                matching = [argument for name, argument in self.seen if name == member]
                if len(matching) >= number:
                    return matching[number - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {member} signal number {number} within {timeout}s; seen: {self.seen}")
                self.changed.wait(left)

    def wait_for(self, member, timeout=30.0):
        """The argument of the next `member` signal not waited for yet (None
        for one without), waiting for it until the deadline."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                matching = [argument for name, argument in self.seen if name == member]
                index = self.taken.get(member, 0)
                if len(matching) > index:
                    self.taken[member] = index + 1
                    return matching[index]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {member} signal within {timeout}s; seen: {self.seen}")
                self.changed.wait(left)


class Notifications:
    """The stand-in notification service on a private bus: what the program
    showed, and clicks on it."""

    def __init__(self, test, bus, markup=False):
        self.service = bus.start_service("notification_service.py", "serving", ["--markup"] if markup else [])
        self.seen = []

    def wait_for(self, summary, timeout=30.0):
        """The first notification with this summary, waiting for it."""
        deadline = time.monotonic() + timeout
        while True:
            for shown in self.seen:
                if shown["summary"] == summary:
                    return shown
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no notification {summary!r}; seen: {self.seen}")
            try:
                self.seen.append(json.loads(self.service.lines.get(timeout=left)))
            except queue.Empty:
                pass

    def click(self, shown):
        self.service.stdin.write(f"click {shown['id']}\n")
        self.service.stdin.flush()


class TrayMenu:
    """The program's tray item and menu as a StatusNotifierItem host sees
    them, through the stand-in watcher on a private bus."""

    def __init__(self, test, bus, watcher):
        line = watcher.lines.get(timeout=20)
        test.assertTrue(line.startswith("registered "), line)
        self.service = line.split(" ", 1)[1]
        self.bus = bus
        self.test = test

    def gdbus(self, path, method, *args, check=True):
        # "--" keeps arguments such as -1 from being read as options.
        result = subprocess.run(["gdbus", "call", "--session", "--dest", self.service, "--object-path", path,
                                 "--method", method, "--", *args],
                                env=self.bus.env, capture_output=True, text=True, timeout=20)
        if check:
            self.test.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def entries(self):
        """(id, "item" or "separator", label) for each entry, in order."""
        layout = self.gdbus("/MenuBar", "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
        entries = []
        for match in re.finditer(r"<\((\d+), \{([^}]*)\}", layout):
            props = match.group(2)
            label = re.search(r"'label': <'([^']*)'>", props)
            kind = "separator" if "'type': <'separator'>" in props else "item"
            entries.append((int(match.group(1)), kind, label.group(1) if label else None))
        return entries

    def click(self, title, check=True):
        item = next(i for i, kind, label in self.entries() if label == title)
        self.gdbus("/MenuBar", "com.canonical.dbusmenu.Event", str(item), "clicked", "<''>", "0", check=check)
