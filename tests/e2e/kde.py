"""A headless Plasma session for the end-to-end tests: KWin's virtual back
end, the KDE screenshot portal and kglobalaccel (inside KWin), on a private
session bus, all run as the Wayland suite's user (KWin, like every
compositor, refuses root). Debian's kwin_wayland carries a file capability
that these machines refuse to execute, so a plain copy of it runs."""

import os
import shutil
import subprocess
import tempfile
import time
import urllib.parse

from harness import wait_until
from wayland import USER, Pointer, ensure_user, user_dir

KWIN = "/usr/bin/kwin_wayland"
PORTAL = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"

# Run as the user on the session bus: one screenshot through the portal,
# the picture's path on standard output (the portal's file stays).
SCREENSHOT = """
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
token = "t%d" % GLib.random_int()
sender = bus.get_unique_name()[1:].replace(".", "_")
path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender, token)
loop = GLib.MainLoop()
answer = {}
def on_response(connection, sender, object_path, interface, signal, parameters):
    answer["response"], answer["results"] = parameters.unpack()
    loop.quit()
bus.signal_subscribe(None, "org.freedesktop.portal.Request", "Response", path, None, 0, on_response)
bus.call_sync("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Screenshot",
              "Screenshot", GLib.Variant("(sa{sv})", ("", {"handle_token": GLib.Variant("s", token),
                                                            "interactive": GLib.Variant("b", False)})),
              None, 0, 30000, None)
GLib.timeout_add(30000, loop.quit)
loop.run()
if answer.get("response") != 0:
    sys.exit("the portal answered %r" % answer.get("response"))
print(answer["results"]["uri"])
"""


def missing_tools():
    return [tool for tool in (KWIN, PORTAL, "/usr/bin/dbus-daemon", "/usr/bin/dbus-update-activation-environment")
            if not os.path.exists(tool)]


class KwinSession:
    """KWin with one virtual output of width × height."""

    def __init__(self, width, height, pointer_tool):
        self.user = ensure_user()
        self.root = tempfile.mkdtemp(prefix="lumivora-kde-")
        os.chmod(self.root, 0o755)
        self.home = user_dir(self.root, "home", self.user)
        self.pictures = user_dir(self.root, "home/Pictures", self.user)
        self.runtime = user_dir(self.root, "runtime", self.user)
        self.logs = user_dir(self.root, "logs", self.user)
        self.kwin = os.path.join(self.root, "kwin_wayland")
        # Without its extended attributes, which hold the capability.
        shutil.copyfile(KWIN, self.kwin)
        os.chmod(self.kwin, 0o755)
        self.processes = []
        self.env_base = {
            "PATH": "/usr/bin:/bin", "HOME": self.home, "USER": USER, "LANG": "C.UTF-8",
            "XDG_RUNTIME_DIR": self.runtime, "XDG_CURRENT_DESKTOP": "KDE", "XDG_SESSION_TYPE": "wayland",
            "KWIN_WAYLAND_NO_PERMISSION_CHECKS": "1", "QT_QPA_PLATFORM": "wayland",
        }
        try:
            bus = self.popen("dbus-daemon", "--session", "--nofork", "--print-address=1", stdout=subprocess.PIPE,
                             text=True)
            self.env_base["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
            with open(os.path.join(self.logs, "kwin.log"), "wb") as log:
                self.popen(self.kwin, "--virtual", "--width", str(width), "--height", str(height),
                           "--no-lockscreen", "--socket", "wayland-0", stdout=log, stderr=subprocess.STDOUT)
            wait_until(lambda: os.path.exists(os.path.join(self.runtime, "wayland-0")), timeout=30,
                       what="KWin's socket")
            self.env_base["WAYLAND_DISPLAY"] = "wayland-0"
            self.run("dbus-update-activation-environment", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
                     "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM", "KWIN_WAYLAND_NO_PERMISSION_CHECKS")
            self.mouse = Pointer(self.popen(pointer_tool, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        except BaseException:
            self.stop()
            raise

    def env(self):
        return dict(self.env_base)

    def popen(self, *command, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(list(command), env=self.env(), user=self.user.pw_uid, group=self.user.pw_gid,
                                   extra_groups=[], cwd=self.home, start_new_session=True, **kw)
        self.processes.append(process)
        return process

    def run(self, *command, timeout=60):
        result = subprocess.run(list(command), env=self.env(), user=self.user.pw_uid, group=self.user.pw_gid,
                                extra_groups=[], cwd=self.home, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError(f"{command} failed ({result.returncode}): {result.stderr[-2000:]}")
        return result.stdout

    def portal_screenshot(self):
        """The portal's picture of the screen, moved out of Pictures."""
        uri = self.run("python3", "-c", SCREENSHOT).strip()
        source = urllib.parse.unquote(urllib.parse.urlparse(uri).path)
        path = os.path.join(self.root, f"portal-{time.monotonic_ns()}.png")
        shutil.copyfile(source, path)
        os.unlink(source)
        return path

    def pointer(self, *command):
        self.mouse.command(*command)

    def drag(self, start, end):
        self.mouse.drag(start, end)

    def stop(self):
        mouse = getattr(self, "mouse", None)
        if mouse:
            mouse.close()
        for process in reversed(self.processes):
            if process.stdout and not process.stdout.closed:
                process.stdout.close()
            if process.poll() is None:
                try:
                    os.killpg(process.pid, 15)
                    process.wait(10)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    try:
                        os.killpg(process.pid, 9)
                    except ProcessLookupError:
                        pass
                    process.wait()
        self.processes = []
        # What the bus started for the session (the portals) goes with it.
        subprocess.run(["pkill", "-u", USER, "-f", "xdg-desktop-portal|xdg-document-portal|xdg-permission-store"],
                       capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)
