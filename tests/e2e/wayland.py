"""A headless Wayland session for the end-to-end tests: Debian's sway with
its headless back end and software renderer, a private session bus, and the
tools that act in it (swaymsg for the pointer, wtype for keys, grim as the
independent picture of the screen).

sway refuses to run as root, so the compositor runs as an unprivileged user
that this module creates; the program under test and the tools connect to
its socket by path."""

import glob
import json
import os
import pwd
import shutil
import subprocess
import tempfile

import images
from harness import wait_until

USER = "lumivora-test"
POINTER = os.environ.get("LUMIVORA_WAYLAND_POINTER", "")


def missing_tools():
    return [tool for tool in ("sway", "swaybg", "swaymsg", "grim", "wtype", "wl-paste", "dbus-daemon", "runuser")
            if not shutil.which(tool)]


def ensure_user():
    try:
        return pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", USER],
                       check=True, capture_output=True, timeout=30)
        return pwd.getpwnam(USER)


def user_dir(root, name, user):
    """A folder `name` in `root` that only the session's user may use."""
    path = os.path.join(root, name)
    os.mkdir(path, 0o700)
    os.chown(path, user.pw_uid, user.pw_gid)
    return path


class Pointer:
    """The test pointer (wayland_pointer.cpp) in a session: one command a
    line on its input, "ok" on its output once the compositor took it.
    Positions are in the layout's logical pixels; `layout` is its size, which
    the wlroots protocol needs and KWin's does not."""

    def __init__(self, process, layout=(0, 0)):
        self.process = process
        self.layout = layout
        if process.stdout.readline().strip() != "ready":
            raise AssertionError("the virtual pointer did not start")

    def command(self, *words):
        self.process.stdin.write(" ".join(str(word) for word in words) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if answer != "ok":
            raise AssertionError(f"the virtual pointer answered {answer!r} to {words}")

    def move(self, point):
        self.command("move", point[0], point[1], *self.layout)

    def drag(self, start, end):
        """A left-button drag through the middle point."""
        self.move(start)
        self.command("press")
        self.move(((start[0] + end[0]) // 2, (start[1] + end[1]) // 2))
        self.move(end)
        self.command("release")

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(10)
        self.process.stdout.close()


class Sway:
    """One compositor with the given outputs: (name, width, height, x, y,
    scale, wallpaper: an image or a PNG file's path) each, sizes in the
    output's own pixels; sway
    names them HEADLESS-1, HEADLESS-2…"""

    def __init__(self, outputs, pointer=True):
        user = ensure_user()
        self.root = tempfile.mkdtemp(prefix="lumivora-wayland-")
        os.chmod(self.root, 0o755)
        self.runtime = user_dir(self.root, "runtime", user)
        config = os.path.join(self.root, "config")
        with open(config, "w") as f:
            f.write("default_border none\nfocus_follows_mouse no\n")
            for name, width, height, x, y, scale, wallpaper in outputs:
                # The compositor's user reads the wallpaper; at the output's
                # own size it is shown pixel for pixel.
                path = os.path.join(self.root, f"wallpaper-{name}.png")
                if isinstance(wallpaper, str):
                    shutil.copyfile(wallpaper, path)
                else:
                    images.write_png(path, wallpaper)
                os.chmod(path, 0o644)
                f.write(f"output {name} resolution {width}x{height} position {x} {y} scale {scale}"
                        f" bg {path} fill\n")
        self.log_path = os.path.join(self.root, "sway.log")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "XDG_RUNTIME_DIR": self.runtime,
            "WLR_BACKENDS": "headless",
            "WLR_RENDERER": "pixman",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_HEADLESS_OUTPUTS": str(len(outputs)),
        }
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                ["runuser", "-u", USER, "--", "sway", "--config", config], env=env, stdin=subprocess.DEVNULL,
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_until(self._ready, timeout=30, what="sway to start")
        except AssertionError:
            self.stop()
            raise
        self.socket = sorted(glob.glob(os.path.join(self.runtime, "wayland-[0-9]")))[0]
        self.ipc = glob.glob(os.path.join(self.runtime, "sway-ipc.*.sock"))[0]
        self.outputs = outputs
        # The layout's size in logical pixels, which absolute pointer
        # positions are relative to.
        self.layout = (max(x + width // scale for _, width, _, x, _, scale, _ in outputs),
                       max(y + height // scale for _, _, height, _, y, scale, _ in outputs))
        # A headless compositor has no pointer until a client makes one.
        if not pointer:
            return
        try:
            self.mouse = Pointer(subprocess.Popen([POINTER], env=self.client_env(), stdin=subprocess.PIPE,
                                                  stdout=subprocess.PIPE, text=True), self.layout)
        except AssertionError:
            self.stop()
            raise
        # A desk has a keyboard all along. Without one, the seat gains a
        # keyboard only when wtype makes one, and the key it presses then may
        # reach a client before the client has bound that keyboard: the press
        # comes inside the enter event, which clients rightly do not take as
        # a press. A wtype that only waits holds a keyboard for the session.
        self.keyboard = subprocess.Popen(["wtype", "-s", "86400000"], env=self.client_env(),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        wait_until(self._has_keyboard, timeout=30, what="the resident keyboard")
        # Every wallpaper is on screen before a test looks at it.
        for name, width, height, x, y, scale, wallpaper in outputs:
            wait_until(lambda: self.grim_output(name) is not None, timeout=30, what=f"{name} to show")

    def _ready(self):
        if self.process.poll() is not None:
            raise AssertionError("sway ended at start:\n" + self.log())
        return glob.glob(os.path.join(self.runtime, "wayland-[0-9]")) and glob.glob(
            os.path.join(self.runtime, "sway-ipc.*.sock"))

    def _has_keyboard(self):
        if self.keyboard.poll() is not None:
            raise AssertionError("the resident keyboard (wtype) ended")
        inputs = json.loads(self.run("swaymsg", "-r", "-t", "get_inputs"))
        return any(device.get("type") == "keyboard" for device in inputs)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def client_env(self, extra=None):
        """What a client of this session needs: the socket by path, and no X."""
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR")}
        env["WAYLAND_DISPLAY"] = self.socket
        env["SWAYSOCK"] = self.ipc
        env.update(extra or {})
        return env

    def run(self, *command, check=True):
        result = subprocess.run(list(command), env=self.client_env(), stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=30)
        if check and result.returncode != 0:
            raise AssertionError(f"{command} failed: {result.stderr}")
        return result.stdout

    def window_rect(self, title):
        """A visible window's place in layout coordinates, (x, y, width,
        height), or None while no window has that title."""
        pending = [json.loads(self.run("swaymsg", "-r", "-t", "get_tree"))]
        while pending:
            node = pending.pop()
            if node.get("pid") and node.get("name") == title and node.get("visible"):
                rect = node["rect"]
                return rect["x"], rect["y"], rect["width"], rect["height"]
            pending += node.get("nodes", []) + node.get("floating_nodes", [])
        return None

    def grim_output(self, name):
        """grim's picture of one output, or None when grim cannot take it."""
        path = os.path.join(self.root, f"grim-{name}.png")
        result = subprocess.run(["grim", "-o", name, path], env=self.client_env(), capture_output=True, timeout=30)
        return path if result.returncode == 0 else None

    def pointer(self, *command):
        self.mouse.command(*command)

    def move(self, point):
        self.mouse.move(point)

    def drag(self, start, end):
        """A left-button drag in layout coordinates."""
        self.mouse.drag(start, end)

    def key(self, *keys):
        self.run("wtype", *keys)

    def stop(self):
        keyboard = getattr(self, "keyboard", None)
        if keyboard and keyboard.poll() is None:
            keyboard.kill()
            keyboard.wait(10)
        mouse = getattr(self, "mouse", None)
        if mouse:
            mouse.close()
        if self.process.poll() is None:
            os.killpg(self.process.pid, 15)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)
