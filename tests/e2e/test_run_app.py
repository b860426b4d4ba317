"""scripts/run-app.sh, the body of `make run`, against a build folder whose
app and server are small scripts that record what they were asked to do."""

import os
import shutil
import socket
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "scripts", "run-app.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RunApp(unittest.TestCase):
    def build_folder(self, backend, server_body, app_body):
        root = tempfile.mkdtemp(prefix="lumivora-run-")
        self.addCleanup(shutil.rmtree, root, True)
        self.log = os.path.join(root, "log")
        os.makedirs(os.path.join(root, "server"))
        os.makedirs(os.path.join(root, "native"))
        with open(os.path.join(root, "CMakeCache.txt"), "w") as f:
            f.write(f"LUMIVORA_BACKEND_BASE:STRING={backend}\nLUMIVORA_UPDATER:BOOL=ON\n")
        for path, body in (("server/lumivora-server", server_body), ("native/lumivora", app_body)):
            full = os.path.join(root, path)
            with open(full, "w") as f:
                f.write("#!/usr/bin/env bash\n" + body.replace("LOG", self.log) + "\n")
            os.chmod(full, 0o755)
        return root

    def run_script(self, build):
        home = tempfile.mkdtemp(prefix="lumivora-run-home-")
        self.addCleanup(shutil.rmtree, home, True)
        env = {"PATH": os.environ["PATH"], "HOME": home, "DISPLAY": ":99"}
        return subprocess.run(["bash", SCRIPT, build], env=env, capture_output=True, text=True, timeout=60)

    def logged(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    # A server that listens on the port it is given; with "once" it ends after
    # the script's readiness probe, as a crashed server would.
    @staticmethod
    def server(once=False):
        loop = "s.accept()" if once else "while True: s.accept()"
        return ('echo "server $*" >> LOG\n'
                'exec /usr/bin/python3 -c "import socket,sys\n'
                'h,p=sys.argv[1].rsplit(\':\',1)\n'
                's=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((h,int(p)))\n'
                's.listen()\n' + loop + '" "$2"')

    def test_clean_quit_exits_zero_whatever_the_server_did(self):
        port = free_port()
        # The app returns only once nothing listens any more: the server is gone.
        gone = f"while (exec 3<>/dev/tcp/127.0.0.1/{port}) 2>/dev/null; do sleep 0.05; done\n"
        cases = [
            # (what happened, server, app, expected status)
            ("server ran until the app ended", self.server(), "exit 0", 0),
            ("server ended on its own first", self.server(once=True), gone + "exit 0", 0),
            ("app failed", self.server(), "exit 3", 3),
        ]
        for name, server, app, status in cases:
            with self.subTest(name):
                build = self.build_folder(f"http://127.0.0.1:{port}", server, "echo app >> LOG\n" + app)
                result = self.run_script(build)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn(f"server --listen 127.0.0.1:{port} --data-dir", "\n".join(self.logged()))
                self.assertIn("app", self.logged())

    def test_server_follows_the_backend_address_or_is_not_started(self):
        port = free_port()
        cases = [
            (f"http://127.0.0.1:{port}", f"--listen 127.0.0.1:{port}"),
            (f"http://localhost:{port}/", f"--listen 127.0.0.1:{port}"),
            ("https://backend.example.org", None),
            ("http://192.0.2.7:47800", None),
        ]
        for backend, listen in cases:
            with self.subTest(backend):
                build = self.build_folder(backend, self.server(), "echo app >> LOG\nexit 0")
                result = self.run_script(build)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                servers = [line for line in self.logged() if line.startswith("server ")]
                if listen:
                    self.assertEqual(len(servers), 1, self.logged())
                    self.assertIn(listen, servers[0])
                else:
                    self.assertEqual(servers, [])
                    self.assertIn("lumivora-server is not started", result.stdout)
                self.assertEqual(self.logged()[-1], "app")


if __name__ == "__main__":
    unittest.main()
