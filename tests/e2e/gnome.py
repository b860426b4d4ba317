"""A headless GNOME session for the end-to-end tests: Debian's gnome-shell
with virtual monitors, the screenshot portal started on demand by the session
bus, gsd-media-keys for custom shortcuts, and Mutter's RemoteDesktop API for
keys and the pointer.

gnome-shell refuses root and leaves at once without a system bus, so the
whole session, with private system and session buses, runs as the user of
wayland.py with a scratch HOME. Its session bus refuses root, so the tests
talk on it through an agent running as the user, which also holds the one
RemoteDesktop session (Mutter ends it with the caller's connection) and a
monitor connection that records Notify calls, portal Responses and grabs."""

import ast
import json
import os
import queue
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from harness import describe_status, wait_until
from wayland import USER, ensure_user, user_dir

PYTHON = "/usr/bin/python3"  # the one with Debian's python3-gi
MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys"
CUSTOM_PATH = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/"
BTN_LEFT = 272  # evdev
FAR = -100000.0  # a relative move longer than any layout

SYSTEM_BUS_CONFIG = """<busconfig><type>system</type><listen>unix:path={path}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*" eavesdrop="true"/>
<allow receive_sender="*"/></policy></busconfig>
"""

# The agent answers each JSON request line with one JSON line of the same id;
# lines with "event" come whenever its monitor sees something of note.
AGENT = r'''
import json, sys, threading
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
lock = threading.Lock()
RD = "org.gnome.Mutter.RemoteDesktop"

def say(message):
    with lock:
        sys.stdout.write(json.dumps(message, default=repr) + "\n")
        sys.stdout.flush()

def call(dest, path, iface, method, sig=None, args=(), reply=None, timeout=30):
    return bus.call_sync(dest, path, iface, method, GLib.Variant(sig, tuple(args)) if sig else None,
                         GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE,
                         int(timeout * 1000), None).unpack()

grabs = {}  # (caller, serial) of a GrabAccelerator(s) call not answered yet: its accelerators
# org.freedesktop.Notifications belongs to a service that hands each Notify
# on to the shell itself: that second call is not another notification.
shell = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", "(s)",
             ["org.gnome.Shell"])[0]

def on_message(connection, message, incoming):
    if not incoming or message.get_destination() == connection.get_unique_name():
        return message  # BecomeMonitor and its answer
    if message.get_message_type() == Gio.DBusMessageType.METHOD_RETURN:
        accelerators = grabs.pop((message.get_destination(), message.get_reply_serial()), None)
        if accelerators is not None:
            say({"event": "grab", "accelerators": accelerators})
        return None  # a monitor never answers what it sees
    body = message.get_body().unpack() if message.get_body() is not None else ()
    member = message.get_member()
    if member == "Notify" and message.get_destination() not in (shell, "org.gnome.Shell"):
        say({"event": "notify", "app": body[0], "summary": body[3], "body": body[4]})
    elif member in ("GrabAccelerator", "GrabAccelerators"):
        grabs[(message.get_sender(), message.get_serial())] = (
            [body[0]] if member == "GrabAccelerator" else [accelerator for accelerator, _, _ in body[0]])
    elif member == "Response":
        say({"event": "response", "path": message.get_path(), "response": body[0], "results": body[1]})
    return None

monitor = Gio.DBusConnection.new_for_address_sync(
    Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
monitor.add_filter(on_message)
monitor.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                  "BecomeMonitor", GLib.Variant("(asu)", ([
                      "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
                      "type='method_call',interface='org.gnome.Shell',member='GrabAccelerator'",
                      "type='method_call',interface='org.gnome.Shell',member='GrabAccelerators'",
                      "type='signal',interface='org.freedesktop.portal.Request',member='Response'",
                      "type='method_return'"], 0)), None, Gio.DBusCallFlags.NONE, -1, None)

session = call(RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession", reply="(o)")[0]
call(RD, session, RD + ".Session", "Start")

for line in sys.stdin:
    request = json.loads(line)
    op, ident = request.pop("op"), request.pop("id")
    try:
        if op == "call":
            result = call(**request)
        elif op == "input":  # on the RemoteDesktop session; a keysym by its name
            args = [Gdk.keyval_from_name(arg) if isinstance(arg, str) else arg for arg in request["args"]]
            if 0xffffff in args:
                raise ValueError("no such keysym in %s" % request["args"])
            result = call(RD, session, RD + ".Session", request["method"], request["sig"], args)
        elif op == "screenshot":
            result = call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                          "org.freedesktop.portal.Screenshot", "Screenshot", "(sa{sv})", ("", {
                              "handle_token": GLib.Variant("s", request["token"]),
                              "interactive": GLib.Variant("b", False)}), "(o)")[0]
        else:
            raise ValueError("unknown op " + op)
        say({"id": ident, "result": result})
    except Exception as error:
        say({"id": ident, "error": "%s: %s" % (type(error).__name__, error)})
'''


def missing_tools():
    tools = [tool for tool in ("gnome-shell", "gjs", "dbus-daemon", "dbus-update-activation-environment", "gdbus",
                               "gsettings") if not shutil.which(tool)]
    return tools + [path for path in (PYTHON, "/usr/libexec/xdg-desktop-portal",
                                      "/usr/libexec/xdg-desktop-portal-gnome", "/usr/libexec/gsd-media-keys")
                    if not os.path.exists(path)]


class GnomeSession:
    """gnome-shell with one virtual monitor per (width, height), side by side
    from the left and top-aligned, the first one primary. Its folders: root
    (logs, portal pictures), home, pictures, runtime; pointer is where the
    pointer is, in layout coordinates."""

    def __init__(self, monitors=((1920, 1080), (1280, 1024))):
        self.user = ensure_user()
        self._processes = []  # each the leader of its own process session
        self._events, self._events_lock, self._answers = [], threading.Lock(), queue.Queue()
        self._request_lock, self._serial, self._stopped = threading.Lock(), 0, False
        self.root = tempfile.mkdtemp(prefix="lumivora-gnome-")
        os.chmod(self.root, 0o755)
        self.home = self._user_dir("home")
        self.pictures = os.path.join(self.home, "Pictures")
        for folder in ("Pictures", ".config", ".local", ".local/share", ".local/share/gnome-shell", ".cache"):
            self._user_dir(f"home/{folder}")
        # Without a lock screen the shell would say so once, in a banner
        # over the top of the primary monitor.
        self._user_file("home/.local/share/gnome-shell/lock-warning-shown", "")
        # As xdg-user-dirs writes it at a desktop's first login: GLib (and so
        # the shell's screenshots) knows no Pictures folder without it.
        self._user_file("home/.config/user-dirs.dirs", 'XDG_PICTURES_DIR="$HOME/Pictures"\n')
        self.runtime = self._user_dir("runtime")
        self.log_path = os.path.join(self.root, "gnome-shell.log")  # the other daemons' logs are beside it
        try:
            self._start(monitors)
        except BaseException:
            self.stop()
            raise

    def _user_dir(self, name):
        return user_dir(self.root, name, self.user)

    def _user_file(self, name, text):
        with open(os.path.join(self.root, name), "w") as f:
            f.write(text)
        os.chown(os.path.join(self.root, name), self.user.pw_uid, self.user.pw_gid)

    def _start(self, monitors):
        started = time.monotonic()
        self._env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.home, "USER": USER, "LOGNAME": USER,
            "SHELL": "/bin/sh", "LANG": "C.UTF-8", "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": f"{self.home}/.config", "XDG_DATA_HOME": f"{self.home}/.local/share",
            "XDG_CACHE_HOME": f"{self.home}/.cache", "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_TYPE": "wayland",
        }
        config = os.path.join(self.root, "system-bus.conf")
        with open(config, "w") as f:
            f.write(SYSTEM_BUS_CONFIG.format(path=os.path.join(self.runtime, "system_bus")))
        self._env["DBUS_SYSTEM_BUS_ADDRESS"] = self._bus("system-bus", "--config-file", config)
        # The session bus starts the portals, dconf and the permission store
        # with its own environment, so it gets the session's from the start.
        self._env["DBUS_SESSION_BUS_ADDRESS"] = self._bus("session-bus", "--session",
                                                          "--address", f"unix:path={self.runtime}/bus")
        # A welcome dialog would take the keys, and the hot corner would open
        # the overview whenever the pointer passes the top-left pixel.
        self.run("gsettings", "set", "org.gnome.shell", "welcome-dialog-last-shown-version", "4294967295")
        self.run("gsettings", "set", "org.gnome.desktop.interface", "enable-hot-corners", "false")
        # Mutter paints in software here: beside other suites on two cores its
        # start-up can take far longer than alone, and now and then it stalls
        # for good before its first frame, or, on a full machine, crashes in
        # its first second; one more start, with what the first one said,
        # then gives up.
        for attempt in (1, 2):
            self.shell = self._spawn("gnome-shell", "gnome-shell", "--headless", "--wayland", "--no-x11",
                                     *[arg for size in monitors for arg in ("--virtual-monitor", "%dx%d" % tuple(size))])
            try:
                wait_until(self._shell_started, timeout=75, what="gnome-shell to start")
                break
            except AssertionError as failure:
                if attempt == 2:
                    raise
                sys.stderr.write(f"{str(failure)[-4000:]}\nstarting gnome-shell once more\n")
                if self.shell.poll() is None:
                    self._signal(self.shell.pid, signal.SIGKILL, group=True)
                self.shell.wait()
                self._processes.remove(self.shell)
                for name in os.listdir(self.runtime):
                    if name.startswith("wayland-"):
                        os.remove(os.path.join(self.runtime, name))
        self._env["WAYLAND_DISPLAY"] = min(name for name in os.listdir(self.runtime)
                                           if name.startswith("wayland-") and not name.endswith(".lock"))
        self.run("dbus-update-activation-environment", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_RUNTIME_DIR",
                 "XDG_SESSION_TYPE")
        self.agent = self._spawn("agent", PYTHON, "-c", AGENT, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True, bufsize=1)
        threading.Thread(target=self._read_agent, daemon=True).start()
        # The shell starts in the overview, whose search entry takes the keys.
        self.run("gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path", "/org/gnome/Shell",
                 "--method", "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell", "OverviewActive", "<false>")
        wait_until(lambda: not self._call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                                          "Get", "(ss)", ["org.gnome.Shell", "OverviewActive"])[0],
                   timeout=20, what="the overview to close")
        self._spawn("gsd-media-keys", "/usr/libexec/gsd-media-keys")
        wait_until(lambda: self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", "(s)", ["org.gnome.SettingsDaemon.MediaKeys"])[0],
                   timeout=30, what="gsd-media-keys to start")
        # The first key of a RemoteDesktop session only gives a window the
        # keyboard focus: a modifier alone spends it. Mutter's idle time
        # starts again once the key has gone through.
        sent = time.monotonic()
        self.key("Shift_L")
        wait_until(lambda: self._call("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                      "org.gnome.Mutter.IdleMonitor", "GetIdletime")[0]
                   < (time.monotonic() - sent) * 1000, timeout=10, what="the first key to go through")
        self._monitors = self.monitors()
        self._home_pointer()
        x, y, width, height, _ = self._monitors[0]
        self.move_to(x + width // 2, y + height // 2)
        self.startup_seconds = time.monotonic() - started

    def _spawn(self, log, *command, **kw):
        """Starts a daemon as the user in a process session of its own, its
        output (stderr only, when stdout is taken) in ROOT/<log>.log."""
        with open(os.path.join(self.root, log + ".log"), "wb") as out:
            kw.setdefault("stdout", out)
            kw.setdefault("stdin", subprocess.DEVNULL)
            process = subprocess.Popen(list(command), env=self._env, cwd=self.home, user=self.user.pw_uid,
                                       group=self.user.pw_gid, extra_groups=[], start_new_session=True, stderr=out,
                                       **kw)
        self._processes.append(process)
        return process

    def _bus(self, name, *args):
        bus = self._spawn(name, "dbus-daemon", "--nofork", "--print-address=1", *args, stdout=subprocess.PIPE,
                          text=True)
        address = bus.stdout.readline().strip() if select.select([bus.stdout], [], [], 30)[0] else ""
        if not address:
            raise AssertionError(f"the {name} did not start")
        return address

    def _shell_started(self):
        if self.shell.poll() is not None:
            raise AssertionError(f"gnome-shell ended at start ({describe_status(self.shell.returncode)}):\n"
                                 + self.log())
        # Logged once the startup animation is over and the shell takes input.
        return "GNOME Shell started at" in self.log()

    def _read_agent(self):
        for line in self.agent.stdout:
            message = json.loads(line)
            if "event" in message:
                with self._events_lock:
                    self._events.append(message)
            else:
                self._answers.put(message)
        with open(os.path.join(self.root, "agent.log"), encoding="utf-8", errors="replace") as log:
            self._answers.put({"error": "the agent ended:\n" + log.read()})

    def _request(self, op, wait=30, **args):
        with self._request_lock:
            self._serial += 1
            self.agent.stdin.write(json.dumps({"op": op, "id": self._serial, **args}) + "\n")
            try:
                answer = self._answers.get(timeout=wait + 5)
            except queue.Empty:
                raise AssertionError(f"the agent did not answer {op} {args}") from None
        if "error" in answer:
            raise AssertionError(f"{op} {args}: {answer['error']}")
        return answer["result"]

    def _call(self, dest, path, iface, method, sig=None, args=(), reply=None, timeout=30):
        """A D-Bus call on the session bus, made by the agent."""
        return self._request("call", wait=timeout, dest=dest, path=path, iface=iface, method=method, sig=sig,
                             args=args, reply=reply, timeout=timeout)

    # The session's environment and commands in it.

    def env(self, extra=None):
        """What a client of this session needs: the socket's name in
        XDG_RUNTIME_DIR, the session bus, the scratch HOME, and no X."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND_")) and k not in ("DISPLAY", "HOME", "PWD", "OLDPWD")}
        return {**env, **self._env, **(extra or {})}

    def popen(self, *command, env=None, **kw):
        """Starts a command as the user in this session, in a process session
        of its own; pipes and other Popen arguments pass through."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("cwd", self.home)
        return subprocess.Popen(list(command), env=self.env(env), user=self.user.pw_uid, group=self.user.pw_gid,
                                extra_groups=[], start_new_session=True, **kw)

    def run(self, *command, check=True, timeout=30, env=None):
        """Runs a command as the user in this session; returns its stdout."""
        result = subprocess.run(list(command), env=self.env(env), user=self.user.pw_uid, group=self.user.pw_gid,
                                extra_groups=[], cwd=self.home, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{command} failed ({result.returncode}): {result.stderr}")
        return result.stdout

    def log(self):
        """gnome-shell's output so far."""
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    # The screen.

    def monitors(self):
        """Each logical monitor as (x, y, width, height, scale) in layout
        coordinates, the primary one first."""
        _, physical, logical, props = self._call(
            "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
            "GetCurrentState", reply="(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})")
        sizes = {tuple(connector): (width, height) for connector, modes, _ in physical
                 for _, width, height, _, _, _, mode in modes if mode.get("is-current")}
        found = []
        for x, y, scale, _, primary, connectors, _ in logical:
            width, height = sizes[tuple(connectors[0])]
            divisor = scale if props.get("layout-mode", 1) == 1 else 1  # only the logical layout mode scales
            found.append((not primary, (x, y, round(width / divisor), round(height / divisor), scale)))
        return [monitor for _, monitor in sorted(found, key=lambda item: item[0])]

    def layout_size(self):
        """The (width, height) of the box around all monitors: a portal picture's."""
        return (max(x + w for x, y, w, h, s in self.monitors()), max(y + h for x, y, w, h, s in self.monitors()))

    # The screenshot portal.

    def _permission(self, method, sig, args):
        self._call("org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
                   "org.freedesktop.impl.portal.PermissionStore", method, sig, args)

    def grant_screenshot(self, allowed=True):
        """Stores the answer to the shell's "Allow Applications to Take
        Screenshots?" for programs outside a sandbox, so no dialog shows."""
        self._permission("SetPermission", "(sbssas)",
                         ["screenshot", True, "screenshot", "", ["yes" if allowed else "no"]])

    def clear_screenshot_permission(self):
        """Forgets the stored answer: the next request shows the dialog."""
        try:
            self._permission("DeletePermission", "(sss)", ["screenshot", "screenshot", ""])
        except AssertionError as error:
            if "NotFound" not in str(error):
                raise

    def screenshot_permission(self):
        """The stored answer for programs outside a sandbox (["yes"] or
        ["no"]), or None while none is stored."""
        try:
            table = self._call("org.freedesktop.impl.portal.PermissionStore",
                               "/org/freedesktop/impl/portal/PermissionStore",
                               "org.freedesktop.impl.portal.PermissionStore", "Lookup", "(ss)",
                               ["screenshot", "screenshot"], reply="(a{sas}v)")
        except AssertionError as error:
            if "NotFound" in str(error):
                return None
            raise
        return table[0].get("")

    def portal_request(self, timeout=30):
        """One non-interactive org.freedesktop.portal.Screenshot request:
        (response, results) of its Response signal, 0 meaning success. The
        picture stays where the portal put it (results["uri"])."""
        self._serial += 1
        handle = self._request("screenshot", token=f"harness{self._serial}")
        return wait_until(lambda: next(((e["response"], e["results"]) for e in self._seen("response")
                                        if e["path"] == handle), None), timeout=timeout, what="the portal's Response")

    def portal_screenshot(self, timeout=30):
        """An independent picture of the whole layout (without the pointer)
        through the portal: a PNG's path in the session's root folder. The
        portal's own file leaves Pictures again."""
        response, results = self.portal_request(timeout)
        if response != 0:
            raise AssertionError(f"the screenshot portal answered {response}")
        source = urllib.parse.unquote(urllib.parse.urlparse(results["uri"]).path)
        path = os.path.join(self.root, f"portal-{self._serial}.png")
        shutil.copyfile(source, path)
        os.unlink(source)
        return path

    # Input through org.gnome.Mutter.RemoteDesktop.

    def key(self, *names):
        """A chord of keysym names, e.g. ("Control_L", "Shift_L", "p"):
        pressed in order, released in reverse."""
        for name, pressed in [(name, True) for name in names] + [(name, False) for name in reversed(names)]:
            self._request("input", method="NotifyKeyboardKeysym", sig="(ub)", args=[name, pressed])

    def _motion(self, dx, dy):
        self._request("input", method="NotifyPointerMotionRelative", sig="(dd)", args=[float(dx), float(dy)])

    def _home_pointer(self):
        """Puts the pointer on the layout's top-left pixel. Mutter clamps a
        move that would leave every monitor to the edges of the monitor it
        starts on: a far move up-left ends on that monitor's corner, and a
        step left from there reaches the monitor beside it."""
        for _ in self._monitors:
            self._motion(FAR, FAR)
            self._motion(-1, 0)
        self._motion(FAR, FAR)
        self.pointer = (0, 0)

    def move_to(self, x, y):
        """Puts the pointer on a layout point inside a monitor. Absolute
        motion would need a screen-cast stream, so PipeWire: this moves by
        the difference from the known position instead. A move that ends on
        a monitor lands exactly (Mutter accelerates no virtual pointer)."""
        if not any(mx <= x < mx + w and my <= y < my + h for mx, my, w, h, _ in self._monitors):
            raise ValueError(f"({x}, {y}) is on no monitor")
        self._motion(x - self.pointer[0], y - self.pointer[1])
        self.pointer = (x, y)

    def press(self, button=BTN_LEFT):
        self._request("input", method="NotifyPointerButton", sig="(ib)", args=[button, True])

    def release(self, button=BTN_LEFT):
        self._request("input", method="NotifyPointerButton", sig="(ib)", args=[button, False])

    def drag(self, start, end, steps=4):
        """A left-button drag in layout coordinates through a few points between."""
        self.move_to(*start)
        self.press()
        for step in range(1, steps + 1):
            self.move_to(start[0] + (end[0] - start[0]) * step // steps,
                         start[1] + (end[1] - start[1]) * step // steps)
        self.release()

    # What the monitor saw.

    def _seen(self, kind):
        with self._events_lock:
            return [event for event in self._events if event["event"] == kind]

    def notifications(self):
        """(app_name, summary, body) of every Notify call so far."""
        return [(e["app"], e["summary"], e["body"]) for e in self._seen("notify")]

    def wait_for_notification(self, predicate=lambda app, summary, body: True, timeout=20):
        """The first (app_name, summary, body) the predicate accepts, waited for."""
        return wait_until(lambda: next((n for n in self.notifications() if predicate(*n)), None), timeout=timeout,
                          what="a notification")

    def wait_for_grab(self, binding, since=0, timeout=20):
        """Waits until the shell has granted gsd-media-keys the grab of an
        accelerator such as "<Control><Shift>p": only from then on does the
        key run the shortcut. since: how many earlier grabs to pass over."""
        wait_until(lambda: any(binding in e["accelerators"] for e in self._seen("grab")[since:]), timeout=timeout,
                   what=f"the shell to grab {binding}")

    # Custom shortcuts, which gsd-media-keys runs.

    def _gsetting(self, schema, key):
        # gsettings prints GVariant text, which for strings and lists of
        # them reads as Python.
        return ast.literal_eval(self.run("gsettings", "get", schema, key).strip().removeprefix("@as "))

    def custom_keybindings(self):
        """{path: (name, command, binding)} of the custom shortcuts."""
        return {path: tuple(self._gsetting(f"{MEDIA_KEYS}.custom-keybinding:{path}", key)
                            for key in ("name", "command", "binding"))
                for path in self._gsetting(MEDIA_KEYS, "custom-keybindings")}

    def set_custom_keybinding(self, path, name, command, binding):
        """Adds or changes a custom shortcut (binding e.g. "<Control><Shift>p")
        and waits for its grab; path is a dconf path, or a name under the
        usual folder. Returns the path."""
        if not path.startswith("/"):
            path = f"{CUSTOM_PATH}{path}/"
        before, grabs = self.custom_keybindings(), len(self._seen("grab"))
        for key, value in (("name", name), ("command", command), ("binding", binding)):
            self.run("gsettings", "set", f"{MEDIA_KEYS}.custom-keybinding:{path}", key, value)
        if path not in before:
            self.run("gsettings", "set", MEDIA_KEYS, "custom-keybindings", repr([*before, path]))
        if before.get(path, ("", "", ""))[2] != binding:
            self.wait_for_grab(binding, since=grabs)
        return path

    # The end.

    def stop(self):
        """Ends every process of the session, the program under test's too,
        and removes its folders; safe to call again."""
        if self._stopped:
            return
        self._stopped = True
        if getattr(self, "agent", None) and self.agent.poll() is None:
            self.agent.stdin.close()
        # What the buses started goes first, so that no service outlives its
        # bus and wakes up on the other one.
        leaders = {process.pid for process in self._processes}
        for pid in set(self._processes_left()) - leaders:
            self._signal(pid, signal.SIGTERM)
        try:
            wait_until(lambda: set(self._processes_left(live=True)) <= leaders, timeout=5, what="the services to end")
        except AssertionError:
            pass
        for process in reversed(self._processes):  # the buses last
            self._signal(process.pid, signal.SIGTERM, group=True)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                self._signal(process.pid, signal.SIGKILL, group=True)
                process.wait()
            for stream in (process.stdin, process.stdout):
                if stream and not stream.closed:
                    stream.close()
        # dbus-daemon starts services through a process that leaves at once,
        # so they are orphans: init takes a second or so to reap them.
        try:
            wait_until(lambda: not self._processes_left(), timeout=10, what="the session's processes to end")
        finally:
            for pid in self._processes_left():
                self._signal(pid, signal.SIGKILL)
            shutil.rmtree(self.root, ignore_errors=True)

    @staticmethod
    def _signal(pid, signum, group=False):
        try:
            (os.killpg if group else os.kill)(pid, signum)
        except ProcessLookupError:
            pass

    def _processes_left(self, live=False):
        """Every process (zombies too, unless live) in a process session this
        object started, or with this session's runtime folder in its
        environment (the program under test, or a daemon that left its own)."""
        sessions = {process.pid for process in self._processes}
        marker = f"XDG_RUNTIME_DIR={self.runtime}\0".encode()
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    state, _, _, session = f.read().rsplit(")", 1)[1].split()[:4]
                if live and state == "Z":
                    continue
                if int(session) not in sessions:
                    if os.stat(f"/proc/{entry}").st_uid != self.user.pw_uid:
                        continue
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if marker not in f.read():
                            continue
                found.append(int(entry))
            except (OSError, ValueError):
                continue
        return found
