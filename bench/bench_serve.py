#!/usr/bin/python3
"""torvik serve's speed and memory, against its goals:

  first paint      the page's first contentful paint in headless Chromium   < 500 ms
  reading latency  a board change to the page showing it                    < 1.5 poll intervals
  own cost         the server's part of a poll beyond the plug-in's calls   < 1 ms
  /metrics         its answer while the board thread polls without pause    < 20 ms
  memory           peak RSS after 1k and after 100k polls, 10 streams open  within 2 MiB

    bench/bench_serve.py BIN [--polls-long 100000] [--repetitions 5]

BIN holds torvik, vboard and TORVIK32 (build/linux32/bin). The latency and
the paint run over a board process on the real clock; the own cost, the
/metrics answer and the memory over the board in the server's process, its
polls back to back on the board's virtual clock (--no-wait,
VBOARD_IN_PROCESS=1). Prints one
line per figure with its goal and exits non-zero when one misses it."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "tools", "serve"))
import harness  # noqa: E402
from browser import open_browser, wait_for  # noqa: E402


def start_server(bin_dir, env, *args):
    p = subprocess.Popen([os.path.join(bin_dir, "torvik"), "serve", "--listen", "127.0.0.1:0", *args],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    line = p.stdout.readline()
    if "http://" not in line:
        raise SystemExit(f"torvik serve did not start: {line!r} {p.stderr.read()!r}")
    return p, line.split()[2]


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def metric(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise KeyError(name)


def first_paint(o, results):
    # A three-wire fan on the SYS header, so that its drive mode shows in its speed.
    profile = {"superio": {"fans": {"chassisFan1": {"pwmInput": False}}}}
    with harness.Dashboard(profile=profile) as d, open_browser(1400, 1000) as driver:
        paints = []
        for _ in range(o.repetitions):
            driver.get(d.url)
            wait_for(driver, "return document.body.dataset.ready === '1'", 30)
            paints.append(driver.execute_script(
                "const p = performance.getEntriesByName('first-contentful-paint')[0]; return p ? p.startTime : null"))
        results.append(("first contentful paint", statistics.median(paints), "ms", 500, f"median of {len(paints)}"))

        # A board change: the SYS header's three-wire fan switched from DC to PWM drive changes its speed.
        interval = 1000
        latencies = []
        for k in range(o.repetitions):
            driver.execute_script("""window.__seen = null;
                const cards = document.querySelectorAll('#sensor-cards .sensor');
                const want = arguments[0];
                window.__before = cards[want].querySelector('.value').textContent;
                new MutationObserver(() => { if (window.__seen === null &&
                    cards[want].querySelector('.value').textContent !== window.__before) window.__seen = Date.now(); })
                  .observe(cards[want].querySelector('.value'), {childList: true, characterData: true, subtree: true});""",
                                  [s["label"] for s in d.request("/api/sensors")[1]["sensors"]].index("Chassis Fan 1"))
            started = time.time() * 1000
            words = "0x100" if k % 2 == 0 else "0x0"
            r = d.torvik("set", "SYS Fan Low Speed Control Switch", "0", "--words", words)
            if r.returncode != 0:
                raise SystemExit("the fan switch did not take: " + r.stderr)
            ended = time.time() * 1000
            seen = wait_for(driver, "return window.__seen", 10)
            # The change happened between the set's start and its end: both bounds.
            latencies.append((seen - ended, seen - started))
        worst = max(b for _, b in latencies)
        results.append(("reading latency (upper bound)", worst / interval, "intervals", 1.5,
                        f"worst of {len(latencies)}; from the set's end: "
                        f"{max(a for a, _ in latencies):.0f} ms, from its start: {worst:.0f} ms, interval {interval} ms"))


def in_process(o, results):
    work = tempfile.mkdtemp(prefix="torvik-serve-bench-")
    try:
        # The board in the server's process, on its virtual clock.
        board = os.path.join(work, "board")
        subprocess.run([os.path.join(o.bin, "vboard"), "init", board], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"), VBOARD_STATE=board, VBOARD_IN_PROCESS="1")
        # One run: the peak RSS once 1k polls were made with the 10 streams
        # open, and at the end of the long run.
        p, url = start_server(o.bin, env, "--no-wait", "--polls", str(o.polls_long))
        streams = [subprocess.Popen(["curl", "-sN", url + "api/events"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL) for _ in range(10)]
        times, at_1k, peak, last = [], None, 0, ""
        while p.poll() is None:
            t0 = time.perf_counter()
            try:
                with urllib.request.urlopen(url + "metrics", timeout=5) as r:
                    text = r.read().decode()
            except OSError:
                continue
            times.append((time.perf_counter() - t0) * 1000)
            rss = peak_rss_kib(p.pid)
            if metric(text, "torvik_serve_streams") < 10:
                continue
            last, peak = text, max(peak, rss)
            if at_1k is None and metric(text, "torvik_serve_polls_total") >= 1000:
                at_1k = (metric(text, "torvik_serve_polls_total"), rss)
        for s in streams:
            stop(s)
        stop(p)
        if at_1k is None or not last:
            raise SystemExit("the 10 streams were not open by the 1000th poll")
        polls = metric(last, "torvik_serve_polls_total")
        results.append((f"peak RSS at {at_1k[0]:.0f} polls, 10 streams", at_1k[1] / 1024, "MiB", None, ""))
        results.append((f"peak RSS at {polls:.0f} polls, 10 streams", peak / 1024, "MiB", None, ""))
        results.append(("RSS growth from 1k polls on", (peak - at_1k[1]) / 1024, "MiB", 2, ""))
        own = metric(last, "torvik_serve_own_duration_seconds_sum") / metric(last, "torvik_serve_own_duration_seconds_count")
        whole = metric(last, "torvik_serve_poll_duration_seconds_sum") / metric(last, "torvik_serve_poll_duration_seconds_count")
        results.append(("own cost per poll", own * 1000, "ms", 1, f"whole poll {whole * 1000:.3f} ms"))
        times.sort()
        results.append(("/metrics while polling, p99", times[int(len(times) * 0.99) - 1], "ms", 20,
                        f"median {statistics.median(times):.2f} ms of {len(times)}"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    a = argparse.ArgumentParser()
    a.add_argument("bin")
    a.add_argument("--polls-long", type=int, default=100000)
    a.add_argument("--repetitions", type=int, default=5)
    o = a.parse_args()
    harness.TORVIK = os.path.join(o.bin, "torvik")
    harness.VBOARD = os.path.join(o.bin, "vboard")
    results = []
    first_paint(o, results)
    in_process(o, results)
    missed = 0
    for name, value, unit, goal, note in results:
        verdict = "" if goal is None else ("ok" if value < goal else "MISSED")
        missed += verdict == "MISSED"
        goal_text = "" if goal is None else f"(goal < {goal} {unit})"
        print(f"{name:40s} {value:10.3f} {unit:10s} {goal_text:24s} {verdict:6s} {note}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
