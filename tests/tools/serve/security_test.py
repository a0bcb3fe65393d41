#!/usr/bin/python3
"""torvik serve refuses what a page of another site, a rebound DNS name or a
peer beyond the loopback could make it do: a change without the page's
token, a foreign Origin, a foreign Host, a listen address beyond the
loopback without a password file, a body larger than the request takes.
Each refused change leaves the board's stored settings as they were."""
import base64
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import TORVIK, Dashboard  # noqa: E402

FAST_BOOT = {"item": "Fast Boot", "value": "Auto", "to": "stored"}


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Dashboard()

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def test_changes_without_the_token_or_from_another_origin_are_refused(self):
        d = self.d
        before = d.variables()
        token = d.page_token()
        cases = [
            ("no token", {}),
            ("a wrong token", {"X-Torvik-Token": "0" * 32}),
            ("the token from another origin", {"X-Torvik-Token": token, "Origin": "http://evil.example"}),
            ("the token from a look-alike origin", {"X-Torvik-Token": token, "Origin": f"http://{d.host}.evil.example"}),
        ]
        for what, headers in cases:
            with self.subTest(what):
                status, body = d.request("/api/set", "POST", FAST_BOOT, headers)
                self.assertEqual(status, 403, body)
                self.assertIn("refused", body["error"])
        for path in ("/api/reboot", "/api/profile/undo", "/api/interval"):
            with self.subTest(path):
                self.assertEqual(d.request(path, "POST", {"ms": 500})[0], 403)
        self.assertEqual(d.variables(), before, "a refused change reached the firmware's settings")
        # The same change with the token and the page's own origin is made.
        status, body = d.request("/api/set", "POST", FAST_BOOT, {"X-Torvik-Token": token, "Origin": f"http://{d.host}"})
        self.assertEqual(status, 200, body)
        self.assertNotEqual(d.variables(), before)

    def test_a_foreign_host_header_gets_nothing(self):
        d = self.d
        port = d.host.split(":")[1]
        for host in (f"evil.example:{port}", "127.0.0.1:1", f"localhost.evil.example:{port}", ""):
            with self.subTest(host):
                for path in ("/", "/api/sensors", "/metrics"):
                    status, body = d.request(path, headers={"Host": host})
                    self.assertEqual(status, 403, (path, body))
        for host in (f"localhost:{port}", f"127.0.0.1:{port}"):
            self.assertEqual(d.request("/api/sensors", headers={"Host": host})[0], 200)

    def test_reads_answer_no_cross_origin_request(self):
        status, body = self.d.request("/api/sensors", headers={"Origin": "http://evil.example"})
        self.assertEqual(status, 403)
        status, _ = self.d.request("/api/sensors")
        self.assertEqual(status, 200)

    def test_a_body_larger_than_the_request_takes_is_not_read(self):
        status, body = self.d.request("/api/set", "POST", raw=b"x" * (70 * 1024),
                                      headers={"X-Torvik-Token": self.d.page_token()})
        self.assertEqual(status, 413, body)

    def test_an_unknown_path_and_method(self):
        self.assertEqual(self.d.request("/api/nothing")[0], 404)
        self.assertEqual(self.d.request("/api/set", "PUT", {}, {"X-Torvik-Token": self.d.page_token()})[0], 405)


class BusyBoard(unittest.TestCase):
    def test_a_change_while_another_program_holds_the_session_is_refused_and_shown(self):
        with Dashboard() as d:
            before = d.variables()
            holder = subprocess.Popen([os.environ["BOARD_TOOLS_PROBE"], "hold", "fenwick update (pid 4242)"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=d.env)
            try:
                self.assertEqual(holder.stdout.readline().strip(), "granted")
                status, body = d.change("/api/set", FAST_BOOT)
                self.assertEqual(status, 409, body)
                self.assertIn("fenwick update (pid 4242)", body["error"])
                self.assertIn("fenwick update (pid 4242)", d.request("/api/board")[1]["busy"])
                self.assertEqual(d.variables(), before)
            finally:
                holder.stdin.close()
                holder.wait(30)
            status, body = d.change("/api/set", FAST_BOOT)
            self.assertEqual(status, 200, body)
            self.assertEqual(d.request("/api/board")[1]["busy"], "")


class ListenAddress(unittest.TestCase):
    def test_beyond_the_loopback_only_with_a_password_file(self):
        for listen in ("0.0.0.0:0", "[::]:0", "192.0.2.1:0"):
            with self.subTest(listen):
                r = subprocess.run([TORVIK, "serve", "--listen", listen], capture_output=True, text=True, timeout=30,
                                   env=dict(os.environ, VBOARD_STATE="/nonexistent/board"))
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, "")
                self.assertIn("--password-file", r.stderr)
                self.assertFalse(os.path.exists("/nonexistent/board"))

    def test_malformed_listen_addresses(self):
        for listen in ("127.0.0.1", "127.0.0.1:99999", "127.0.0.1:x", ":80", "[::1]80"):
            with self.subTest(listen):
                r = subprocess.run([TORVIK, "serve", "--listen", listen], capture_output=True, text=True, timeout=30)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("ADDR:PORT", r.stderr)

    def test_a_password_file_asks_every_request_for_it(self):
        import tempfile
        with tempfile.NamedTemporaryFile("w", suffix=".pw", delete=False) as f:
            f.write("admin:s3cret\n")
        try:
            with Dashboard("--password-file", f.name) as d:
                self.assertEqual(d.request("/api/sensors")[0], 401)
                self.assertEqual(d.request("/metrics")[0], 401)
                wrong = base64.b64encode(b"admin:guess").decode()
                self.assertEqual(d.request("/api/sensors", headers={"Authorization": "Basic " + wrong})[0], 401)
                right = base64.b64encode(b"admin:s3cret").decode()
                status, body = d.request("/api/sensors", headers={"Authorization": "Basic " + right})
                self.assertEqual(status, 200)
                self.assertTrue(body["sensors"])
        finally:
            os.unlink(f.name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
