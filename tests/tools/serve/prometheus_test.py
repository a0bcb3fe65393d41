#!/usr/bin/python3
"""/metrics as a monitoring system reads it: the exposition passes
`promtool check metrics`, and a real Prometheus server (started here on a
free loopback port, scraping every second) stores the fan and temperature
series, which a query through its HTTP API returns with the board's
readings in base units."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from harness import Dashboard, free_port  # noqa: E402


class Scrape(unittest.TestCase):
    def setUp(self):
        self.d = Dashboard()
        self.addCleanup(self.d.close)

    def test_the_exposition_passes_promtool(self):
        status, text = self.d.request("/metrics")
        self.assertEqual(status, 200)
        check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        sensors = self.d.request("/api/sensors")[1]["sensors"]
        cpu = next(s for s in sensors if s["label"] == "CPU")
        self.assertIn(f'torvik_sensor_celsius{{id="{cpu["idHex"]}",label="CPU"}} ', text)
        volts = next(s for s in sensors if s["unit"] == "V")
        self.assertIn(f'torvik_sensor_volts{{id="{volts["idHex"]}",label="{volts["label"]}"}} ', text)
        for family in ("torvik_sensor_rpm", "torvik_sensor_alarm", "torvik_setting_live", "torvik_setting_stored",
                       "torvik_board_up 1", "torvik_firmware_info{model=\"KORAL-X100-EDGE-M2\",version=\"08.10\"} 1",
                       "torvik_serve_polls_total", "torvik_serve_poll_duration_seconds_sum",
                       "torvik_serve_plugin_errors_total"):
            self.assertIn(family, text)

    def test_prometheus_scrapes_fans_and_temperatures(self):
        work = tempfile.mkdtemp(prefix="torvik-prometheus-")
        self.addCleanup(shutil.rmtree, work, True)
        port = free_port()
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: torvik\n    static_configs:\n"
                    f"      - targets: ['{self.d.host}']\n")
        prometheus = subprocess.Popen(["prometheus", f"--config.file={config}", f"--storage.tsdb.path={work}/data",
                                       f"--web.listen-address=127.0.0.1:{port}"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            prometheus.terminate()
            try:
                prometheus.wait(20)
            except subprocess.TimeoutExpired:
                prometheus.kill()
                prometheus.wait()
        self.addCleanup(stop)

        def query(expr):
            url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
            try:
                with urllib.request.urlopen(url, timeout=5) as r:
                    answer = json.load(r)
            except OSError:
                return []
            return answer["data"]["result"] if answer.get("status") == "success" else []

        fans = self.d.wait(lambda: query("torvik_sensor_rpm"), 60, "Prometheus to hold the fan series")
        temperatures = self.d.wait(lambda: query("torvik_sensor_celsius"), 10, "the temperature series")
        sensors = {s["label"]: s for s in self.d.request("/api/sensors")[1]["sensors"]}
        self.assertIn("CPU Fan", {r["metric"]["label"] for r in fans})
        self.assertEqual({r["metric"]["job"] for r in fans}, {"torvik"})
        by_label = {r["metric"]["label"]: float(r["value"][1]) for r in temperatures}
        self.assertAlmostEqual(by_label["CPU"], sensors["CPU"]["value"], delta=5)
        self.assertEqual(set(by_label), {s["label"] for s in sensors.values() if s["kind"] == "temperature"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
