"""A dashboard over a fresh board for the tests: `torvik serve` on a free
loopback port (port 0, the URL read from its first line), its board in a
temporary state directory, every process stopped at the end.

The programs come from the environment: TORVIK (the torvik program) and
VBOARD (the board tool); TORVIK_RUNNER, when set, is the command that runs
TORVIK ("wine" for torvik.exe)."""
import json
import os
import shutil
import shlex
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

TORVIK = os.environ.get("TORVIK", "")
VBOARD = os.environ.get("VBOARD", "")
RUNNER = shlex.split(os.environ.get("TORVIK_RUNNER", ""))


class Dashboard:
    def __init__(self, *serve_args, env=None, profile=None, init_args=()):
        self.dir = tempfile.mkdtemp(prefix="torvik-serve-test-")
        self.board = os.path.join(self.dir, "board")
        self.env = dict(os.environ, XDG_STATE_HOME=os.path.join(self.dir, "state"), VBOARD_STATE=self.board)
        self.env.update(env or {})
        init = [VBOARD, "init", self.board, *init_args]
        if profile is not None:
            with open(os.path.join(self.dir, "profile.json"), "w") as f:
                json.dump(profile, f)
            init += ["--profile", os.path.join(self.dir, "profile.json")]
        subprocess.run(init, check=True, stdout=subprocess.DEVNULL, env=self.env)
        self.process = subprocess.Popen([*RUNNER, TORVIK, "serve", "--listen", "127.0.0.1:0", *serve_args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env, text=True)
        line = self.process.stdout.readline()
        if "http://" not in line:
            self.process.wait(30)
            why = self.process.stderr.read()
            self.close()
            raise AssertionError(f"torvik serve did not start: {line!r} {why!r}")
        self.url = line.split()[2]
        self.host = self.url[len("http://"):].rstrip("/")
        self.token = None

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdout, self.process.stderr):
            if stream:
                stream.close()
        subprocess.run([VBOARD, "stop", self.board], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, path, method="GET", body=None, headers=None, raw=None):
        """(status, parsed JSON or text) of one request."""
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        req = urllib.request.Request(self.url.rstrip("/") + path, data=data, method=method, headers=headers or {})
        if data is not None and "Content-Type" not in (headers or {}):
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                status, text = r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read().decode()
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text

    def page_token(self):
        if self.token is None:
            _, page = self.request("/")
            self.token = page.split('name="torvik-token" content="')[1].split('"')[0]
        return self.token

    def change(self, path, body):
        return self.request(path, "POST", body, {"X-Torvik-Token": self.page_token()})

    def torvik(self, *args):
        """The command line on the same board, as a person in a terminal runs it."""
        return subprocess.run([*RUNNER, TORVIK, *args], capture_output=True, text=True, env=self.env, timeout=120)

    def vboard(self, *args):
        return subprocess.run([VBOARD, *args], capture_output=True, text=True, env=self.env, timeout=60)

    def variables(self):
        with open(os.path.join(self.board, "variables.json"), "rb") as f:
            return f.read()

    def wait(self, predicate, seconds=20, what="condition"):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
