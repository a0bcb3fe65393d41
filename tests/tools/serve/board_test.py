#!/usr/bin/python3
"""torvik serve over a board that goes away and comes back: stopped under
the running dashboard, the board is shown stopped (and stays stopped: the
dashboard powers nothing on); started again, with a reading the old board
never gave, the page's API shows the new board's readings. A reboot asked
for through the API runs `vboard reboot` in the board process and applies
the pending stored value. The same script runs under Wine
(tests/e2e/torvik_serve_board.test.sh, TORVIK_RUNNER=wine)."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Dashboard  # noqa: E402

MOTHERBOARD = "06030020"
DRAM = "0302001B"


def sensor(d, id_hex):
    status, body = d.request("/api/sensors")
    assert status == 200, (status, body)
    return body["poll"], next(s for s in body["sensors"] if s["idHex"] == id_hex)


def metric(d, name):
    _, text = d.request("/metrics")
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise AssertionError(f"{name} not in /metrics")


class BoardGoesAndComes(unittest.TestCase):
    def setUp(self):
        self.d = Dashboard("--interval", "250")
        self.addCleanup(self.d.close)

    def test_a_stopped_board_is_shown_stopped_and_a_started_one_is_read_anew(self):
        d = self.d
        d.wait(lambda: sensor(d, MOTHERBOARD)[0] >= 2, what="two polls")
        before = sensor(d, MOTHERBOARD)[1]["value"]
        self.assertIsNotNone(before)
        self.assertEqual(d.vboard("stop", d.board).returncode, 0)
        d.wait(lambda: d.request("/api/board")[1]["answering"] is False, what="the board shown stopped")
        self.assertEqual(metric(d, "torvik_board_up"), 0)
        # The next power-on reads a motherboard temperature the old one never gave.
        pinned = 61 if round(before) != 61 else 63
        with open(os.path.join(d.board, "profile.json"), "w") as f:
            json.dump({"superio": {"pinned": {"motherboard": {"pin": True, "raw": pinned}}}}, f)
        # Past the dashboard's next tries, the board is still off.
        time.sleep(2.5)
        self.assertIn("stopped", d.vboard("status", d.board).stdout)
        self.assertIs(d.request("/api/board")[1]["answering"], False)
        started = d.vboard("run", d.board, "--detach")
        self.assertEqual(started.returncode, 0, started.stderr)
        d.wait(lambda: d.request("/api/board")[1]["answering"] is True, what="the board shown back")
        poll_back = sensor(d, MOTHERBOARD)[0]
        d.wait(lambda: sensor(d, MOTHERBOARD)[0] > poll_back + 1, what="polls of the new board")
        now = sensor(d, MOTHERBOARD)[1]
        self.assertTrue(now["available"], now)
        self.assertEqual(now["value"], pinned, now)
        self.assertEqual(metric(d, "torvik_board_up"), 1)
        self.assertGreaterEqual(metric(d, "torvik_serve_board_losses_total"), 1)
        # The command line on the same board agrees.
        got = json.loads(d.torvik("--json", "get", MOTHERBOARD).stdout)
        self.assertEqual(got["display"]["text"].split()[0], f"{pinned:.1f}", got["display"])

    def test_a_reboot_from_the_api_applies_the_pending_stored_value(self):
        d = self.d
        status, answer = d.change("/api/set", {"item": DRAM, "value": "1.35V", "to": "stored"})
        self.assertEqual(status, 200, answer)
        setting = lambda: next(s for s in d.request("/api/settings")[1]["settings"] if s["idHex"] == DRAM)
        self.assertTrue(setting()["state"]["pending"], setting()["state"])
        status, answer = d.change("/api/reboot", {})
        self.assertEqual(status, 200, answer)
        self.assertIn("applied  DRAM Voltage: index 70", answer["output"])
        with open(os.path.join(d.board, "boot.json")) as f:
            boot = json.load(f)
        self.assertEqual(boot["cause"], "reboot")
        self.assertIn("DRAM Voltage: index 70", boot["applied"])
        d.wait(lambda: not setting()["state"]["pending"], what="nothing pending after the boot")
        self.assertEqual(setting()["state"]["live"]["text"], "1.350 V", setting()["state"])
        got = json.loads(d.torvik("--json", "get", DRAM).stdout)
        self.assertEqual(got["display"]["text"], "1.350 V")


if __name__ == "__main__":
    unittest.main(verbosity=2)
