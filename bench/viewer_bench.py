#!/usr/bin/env python3
"""Times pages of the viewer in headless Chromium for bench/viewer_bench.cpp: for each
NAME=URL, the time from navigation start to the first picture shown (the page marks it),
ROUNDS times with the browser's cache off; prints the median, fastest and slowest.
Exits 77 when Chromium, its WebDriver or Selenium is missing.

Usage: viewer_bench.py ROUNDS NAME=URL...
"""

import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kelvadorin", "testing"))
import viewer_browser as vb  # noqa: E402

FIRST_PICTURE = """
const mark = performance.getEntriesByName("kdr-first-picture")[0];
return mark ? mark.startTime : null;
"""


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    if missing := vb.missing():
        print(f"{', '.join(missing)} missing", file=sys.stderr)
        sys.exit(77)
    rounds = int(sys.argv[1])
    pages = [arg.split("=", 1) for arg in sys.argv[2:]]
    with tempfile.TemporaryDirectory(prefix="kdr-viewer-bench-") as work:
        driver = vb.browser(os.path.join(work, "profile"))
        try:
            driver.execute_cdp_cmd("Network.enable", {})
            driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
            viewer = vb.Viewer(driver, "")
            print(f"{'page':<36} {'median ms':>10} {'fastest':>8} {'slowest':>8}")
            for name, url in pages:
                times = []
                for _ in range(rounds):
                    driver.get("about:blank")
                    driver.get(url)
                    viewer.wait.until(lambda d: d.execute_script(FIRST_PICTURE) is not None)
                    times.append(driver.execute_script(FIRST_PICTURE))
                print(f"{name:<36} {statistics.median(times):>10.0f} {min(times):>8.0f} {max(times):>8.0f}")
        finally:
            driver.quit()


if __name__ == "__main__":
    main()
