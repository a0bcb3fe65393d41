#!/usr/bin/python3
"""The dashboard in a real browser (headless Chromium through Selenium), as a
person uses it, over a fresh board per case: every sensor with a number and
a drawn chart; a set in the item's unit shows live, stored and the pending
banner; a value out of range shows the command line's message and changes
nothing; a set made by `torvik set` in a terminal appears without a reload;
a reboot from the page applies the pending value."""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from browser import open_browser, wait_for  # noqa: E402
from harness import Dashboard  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

DRAM = "0302001B"       # DRAM Voltage: 1.000..1.800 V, stored in the firmware's settings
FAST_BOOT = "10080003"  # Fast Boot: Disabled|Auto


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser_context = open_browser(1400, 1000)
        cls.driver = cls.browser_context.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.browser_context.__exit__(None, None, None)

    def setUp(self):
        self.d = Dashboard()
        self.addCleanup(self.d.close)
        self.driver.get(self.d.url)
        wait_for(self.driver, "return document.body.dataset.ready === '1'", 30)

    def row(self, item):
        return self.driver.find_element(By.CSS_SELECTOR, f'tr.setting[data-id="{item}"]')

    def cell(self, item, name):
        return self.row(item).find_element(By.CSS_SELECTOR, "." + name).text

    def wait_cell(self, item, name, text, seconds=20):
        wait_for(self.driver, f"""const r = document.querySelector('tr.setting[data-id="{item}"] .{name}');
                                  return r && r.textContent === {json.dumps(text)};""", seconds)

    def set_in_page(self, item, value, to):
        row = self.row(item)
        box = row.find_element(By.CSS_SELECTOR, ".value-input")
        if box.tag_name == "select":
            Select(box).select_by_value(value)
        else:
            box.clear()
            box.send_keys(value)
        Select(row.find_element(By.CSS_SELECTOR, "select.to")).select_by_value(to)
        row.find_element(By.CSS_SELECTOR, "button.set").click()
        wait_for(self.driver, f"""const m = document.querySelector('tr.setting[data-id="{item}"] .message');
                                  return m && m.textContent !== '' && m.textContent !== 'setting…';""", 30)
        return row.find_element(By.CSS_SELECTOR, ".message")

    def test_every_sensor_shows_a_number_and_a_drawn_chart(self):
        # Two readings from the live stream, so every chart has a line to draw.
        wait_for(self.driver, "return window.__readings >= 2", 20)
        status, api = self.d.request("/api/sensors")
        self.assertEqual(status, 200)
        sensors = api["sensors"]
        self.assertGreaterEqual(len(sensors), 10)
        cards = self.driver.find_elements(By.CSS_SELECTOR, "#sensor-cards .sensor")
        self.assertEqual([c.get_attribute("data-id") for c in cards], [s["idHex"] for s in sensors])
        for card, sensor in zip(cards, sensors):
            with self.subTest(sensor["label"]):
                value = card.find_element(By.CSS_SELECTOR, ".value").text
                self.assertRegex(value, r"^-?\d+(\.\d+)? (°C|RPM|V|W)$")
                self.assertAlmostEqual(float(value.split()[0]), sensor["value"], delta=abs(sensor["value"]) * 0.2 + 2)
                # The series' pixels: uPlot draws the line into its canvas.
                drawn = self.driver.execute_script("""
                    const c = arguments[0].querySelector('canvas');
                    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                    let n = 0;
                    for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && d[i + 2] > 120 && d[i] < 100) n++;
                    return n;""", card)
                self.assertGreater(drawn, 20, "no line drawn in the chart")
        kinds = [k.get_attribute("data-kind") for k in self.driver.find_elements(By.CSS_SELECTOR, "#kind-charts .kind")]
        self.assertEqual(kinds, ["temperature", "fan", "voltage"])

    def test_a_set_in_its_unit_shows_live_stored_and_the_pending_banner(self):
        self.assertEqual(self.cell(DRAM, "live"), "1.200 V")
        self.assertFalse(self.driver.find_element(By.ID, "pending-banner").is_displayed())
        message = self.set_in_page(DRAM, "1.35V", "stored")
        self.assertEqual(message.text, "stored (applied at the next boot; the board runs 1.200 V until then)")
        self.wait_cell(DRAM, "stored", "1.350 V")
        self.assertEqual(self.cell(DRAM, "live"), "1.200 V")
        self.assertEqual(self.cell(DRAM, "state"), "pending at next boot")
        banner = self.driver.find_element(By.ID, "pending-banner")
        self.assertTrue(banner.is_displayed())
        self.assertIn("DRAM Voltage 1.200 V → 1.350 V", banner.text)
        # The board: a new host process reads the old voltage live.
        got = json.loads(self.d.torvik("--json", "get", DRAM).stdout)
        self.assertEqual(got["display"]["text"], "1.200 V")
        self.assertIn('torvik_setting_pending{id="0302001B",label="DRAM Voltage",unit="V"} 1', self.d.request("/metrics")[1])

    def test_a_value_out_of_range_shows_the_command_line_message_and_changes_nothing(self):
        before = self.d.variables()
        cli = self.d.torvik("set", "DRAM Voltage", "9V", "--apply")
        self.assertEqual(cli.returncode, 1)
        expected = re.sub(r"^torvik: ", "", cli.stderr.strip())
        message = self.set_in_page(DRAM, "9V", "both")
        self.assertEqual(message.text, expected)
        self.assertIn("error", message.get_attribute("class"))
        self.assertEqual(self.cell(DRAM, "live"), "1.200 V")
        self.assertEqual(self.d.variables(), before)
        self.assertEqual(self.d.request("/api/changes")[1]["changes"], [])
        self.assertEqual(self.d.torvik("history").stdout, "no changes recorded on this board\n")

    def test_a_set_made_in_a_terminal_appears_without_a_reload(self):
        # Fast Boot is a field of the firmware's settings: its get reports what is stored.
        self.assertEqual(self.cell(FAST_BOOT, "stored"), "Disabled")
        self.driver.execute_script("window.__sameDocument = true")
        cli = self.d.torvik("set", "Fast Boot", "Auto", "--apply")
        self.assertEqual(cli.returncode, 0, cli.stderr)
        self.wait_cell(FAST_BOOT, "stored", "Auto")
        wait_for(self.driver, f"""return [...document.querySelectorAll('#changes tr.change[data-id="{FAST_BOOT}"]')]
                                  .some(r => r.textContent.includes('Disabled → Auto'));""", 20)
        self.assertTrue(self.driver.execute_script("return window.__sameDocument === true"), "the page was reloaded")
        # One history for both: the page's set is in `torvik history` beside the terminal's.
        self.set_in_page(DRAM, "1.35V", "stored")
        lines = self.d.torvik("history").stdout.splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertIn("torvik set", lines[0])
        self.assertIn("10080003 Fast Boot: Disabled", lines[0])
        self.assertIn("torvik serve set", lines[1])
        self.assertIn("0302001B DRAM Voltage: 1.200 V", lines[1])
        wait_for(self.driver, f"""return [...document.querySelectorAll('#changes tr.change[data-id="{DRAM}"]')]
                                  .some(r => r.textContent.includes('torvik serve set'));""", 20)

    def test_a_reboot_applies_the_pending_value(self):
        self.set_in_page(DRAM, "1.35V", "stored")
        self.wait_cell(DRAM, "state", "pending at next boot")
        self.driver.find_element(By.ID, "reboot").click()
        wait_for(self.driver, "return document.getElementById('pending-banner').hidden", 30)
        self.wait_cell(DRAM, "live", "1.350 V")
        self.assertEqual(self.cell(DRAM, "state"), "")
        with open(os.path.join(self.d.board, "boot.json")) as f:
            boot = json.load(f)
        self.assertEqual(boot["cause"], "reboot")
        self.assertIn("DRAM Voltage: index 70", boot["applied"])
        got = json.loads(self.d.torvik("--json", "get", DRAM).stdout)
        self.assertEqual(got["display"]["text"], "1.350 V")


if __name__ == "__main__":
    unittest.main(verbosity=2)
