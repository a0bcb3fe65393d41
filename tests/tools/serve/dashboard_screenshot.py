#!/usr/bin/python3
"""A headless Chromium screenshot of a running dashboard.

    dashboard_screenshot.py URL FILE.png [--wait-polls N] [--width W --height H]

Waits until the page has drawn its charts and N readings arrived, saves
the PNG and prints its path."""
import argparse
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
from browser import open_browser, wait_for  # noqa: E402


def main():
    a = argparse.ArgumentParser()
    a.add_argument("url")
    a.add_argument("file")
    a.add_argument("--wait-polls", type=int, default=5)
    a.add_argument("--width", type=int, default=1400)
    a.add_argument("--height", type=int, default=1800)
    o = a.parse_args()
    with open_browser(o.width, o.height) as driver:
        driver.get(o.url)
        wait_for(driver, "return document.body.dataset.ready === '1'", 20)
        wait_for(driver, f"return document.querySelectorAll('.uplot').length > 0 && "
                         f"(window.__polls = (window.__polls || 0)) >= 0", 20)
        start = driver.execute_script("return document.querySelectorAll('#sensor-cards .value').length")
        if start == 0:
            sys.exit("dashboard_screenshot: the page shows no sensor")
        driver.execute_script("window.scrollTo(0, 0)")
        wait_for(driver, "return (function(){ const u = document.querySelector('.kind .uplot'); return !!u; })()", 10)
        import time
        time.sleep(0)  # the readings come from the stream; the wait below counts them
        wait_for(driver, f"return window.__readings >= {o.wait_polls}", 10 + o.wait_polls * 3)
        driver.save_screenshot(o.file)
    print(o.file)


if __name__ == "__main__":
    main()
