#!/usr/bin/python3
"""The dashboard's firmware view over the update library it loads: a plan
of what the capsule would erase and program, fenwick's guards (no write
without the confirmation, no reinstall or downgrade without their flag),
an update written with progress per region on the event stream, and the
board running the new firmware afterwards as the command line reads it."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from harness import Dashboard  # noqa: E402

VBOARD_FLASH = os.environ.get("VBOARD_FLASH", "")
FENWICK = os.environ.get("FENWICK", "")


class Firmware(unittest.TestCase):
    def setUp(self):
        self.keys = tempfile.mkdtemp(prefix="torvik-serve-key-")
        self.addCleanup(shutil.rmtree, self.keys, True)
        self.key = os.path.join(self.keys, "key.pem")
        self.d = Dashboard(init_args=("--key", self.key))
        self.addCleanup(self.d.close)

    def capsule(self, version):
        path = os.path.join(self.d.dir, f"{version}.cap")
        subprocess.run([VBOARD_FLASH, "capsule", "make", self.key, path, "--version", version, "--board-seed", "0",
                        "--change", "FV_MAIN", "--change", "FV_BB"], check=True, capture_output=True, env=self.d.env)
        with open(path, "rb") as f:
            return f.read()

    def fenwick(self, command, capsule, **query):
        q = "&".join(f"{k}={v}" for k, v in query.items())
        return self.d.request(f"/api/firmware/{command}?{q}", "POST", raw=capsule,
                              headers={"X-Torvik-Token": self.d.page_token(), "Content-Type": "application/octet-stream"})

    def running_version(self):
        info = subprocess.run([FENWICK, "--json", "info"], capture_output=True, text=True, env=self.d.env)
        return json.loads(info.stdout)["running"]["version"]

    def test_plan_guards_and_an_update_with_progress(self):
        newer = self.capsule("0x0820")
        status, plan = self.fenwick("plan", newer)
        self.assertEqual(status, 200, plan)
        self.assertEqual(plan["statusName"], "UPDATE_STATUS_OK")
        self.assertIn("FV_MAIN", [r["region"] for r in plan["regions"]])
        self.assertGreater(plan["eraseBlocks"], 0)

        status, refused = self.fenwick("update", newer)
        self.assertEqual(status, 422)
        self.assertIn("not confirmed", refused["error"])
        self.assertEqual(self.running_version(), "08.10")

        events = []
        stream = urllib.request.urlopen(self.d.url + "api/events", timeout=60)
        reader = threading.Thread(target=lambda: [events.append(line.decode()) for line in stream], daemon=True)
        reader.start()
        status, done = self.fenwick("update", newer, confirm=1, name="newer.cap")
        self.assertEqual(status, 200, done)
        self.assertEqual(done["statusName"], "UPDATE_STATUS_OK")
        self.assertEqual(done["capsule"]["version"], "08.20")
        self.assertEqual(self.running_version(), "08.20")
        self.d.wait(lambda: any('"percent":100' in e for e in events), 20, "the update's last progress event")
        stream.close()
        progress = [json.loads(e[len("data: "):]) for e in events if e.startswith("data: {\"region\"")]
        regions = [p["region"] for p in progress]
        self.assertIn("FV_MAIN", regions)
        self.assertEqual([p["percent"] for p in progress], sorted(p["percent"] for p in progress))
        self.assertEqual(self.d.request("/api/board")[1]["firmwareVersion"], "08.20")

        # The same version again, and an older one: refused without their flag.
        status, again = self.fenwick("update", newer, confirm=1)
        self.assertEqual(status, 422)
        self.assertIn("is the running version", again["error"])
        status, older = self.fenwick("update", self.capsule("0x0815"), confirm=1)
        self.assertEqual(status, 422)
        self.assertIn("older than the running firmware", older["error"])
        self.assertEqual(self.running_version(), "08.20")

    def test_a_file_that_is_no_capsule_is_refused_before_the_library_sees_it(self):
        status, body = self.fenwick("check", b"\x00" * 4096)
        self.assertEqual(status, 422)
        self.assertIn("bytes", body["error"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
