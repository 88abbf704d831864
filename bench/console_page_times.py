#!/usr/bin/python3
"""The console page's times on a two-node loopback mesh, in headless
Chromium: from pressing Enter in the search box to the first result on the
page, and how long the page's requests take while a fetch runs at the
fastest link mode (fast links and conspeed 20000 on both nodes).
Usage: bench/console_page_times.py [BUILD_DIR] [SEARCHES] [MIB]
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
import harness  # noqa: E402
import two_servers  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

# Times from the page itself: Enter to the first result row, measured
# with the page's own clock.
TIME_SEARCH = """
const done = arguments[arguments.length - 1];
const box = document.getElementById('search-terms');
const target = document.getElementById('search-results');
box.value = arguments[0];
const t0 = performance.now();
const seen = new MutationObserver(() => {
  if (target.querySelector('tr.result')) { seen.disconnect(); done(performance.now() - t0); }
});
seen.observe(target, {childList: true, subtree: true});
box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
document.getElementById('search-form').requestSubmit();
setTimeout(() => done(-1), 5000);
"""


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    searches = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    fast = "conspeed=20000\nfastlinks=1\n"
    t = two_servers.TwoServers(build, beta_extra=fast, alpha_extra=fast, big_files=[("docs/big-%d.bin" % mib, mib << 20)])
    d = harness.browser()
    try:
        d.get(t.url("/#token=" + t.token))
        harness.wait_for(lambda: "alpha" in d.find_element(By.ID, "nick").text, 10, "the page")
        d.find_element(By.CSS_SELECTOR, '#tabs a[data-tab="search"]').click()
        times = []
        for i in range(searches):
            ms = d.execute_async_script(TIME_SEARCH, "report" if i % 2 else "readme")
            times.append(ms)
            time.sleep(0.3)
        ok = [x for x in times if x >= 0]
        print("search: Enter to first result on the page, %d searches: median %.0f ms, max %.0f ms%s"
              % (len(times), statistics.median(ok), max(ok), "" if len(ok) == len(times) else
                 ", %d without a result in 5 s" % (len(times) - len(ok))))

        d.execute_script("performance.clearResourceTimings(); performance.setResourceTimingBufferSize(100000);")
        d.find_element(By.ID, "search-terms").clear()
        d.execute_async_script(TIME_SEARCH, "big")
        rows = harness.wait_for(lambda: [r for r in d.find_elements(By.CSS_SELECTOR, "#search-results tr.result")
                                         if "big-" in r.text], 10, "the big file")
        d.execute_script("performance.clearResourceTimings();")
        t0 = time.monotonic()
        rows[0].find_element(By.CSS_SELECTOR, "button.fetch").click()
        d.find_element(By.CSS_SELECTOR, '#tabs a[data-tab="status"]').click()
        harness.wait_for(lambda: any(x["state"] in ("done", "failed") for x in t.get("/api/downloads")
                                     if x["name"].startswith("big-")), 600, "the fetch")
        secs = time.monotonic() - t0
        durations = d.execute_script(
            "return performance.getEntriesByType('resource').filter(e => e.name.includes('/api/'))"
            ".map(e => [e.name, e.duration]);")
        vals = sorted(x[1] for x in durations)
        slow = [x for x in durations if x[1] > 100]
        print("fetch: %d MiB in %.1f s (%.1f MiB/s); %d page requests meanwhile: median %.1f ms, "
              "p99 %.1f ms, max %.1f ms, %d over 100 ms"
              % (mib, secs, mib / secs, len(vals), statistics.median(vals), vals[int(len(vals) * 0.99) - 1]
                 if len(vals) > 1 else vals[0], vals[-1], len(slow)))
        for name, ms in slow[:5]:
            print("  slow: %.1f ms %s" % (ms, name.split("127.0.0.1", 1)[1]))
    finally:
        d.quit()
        t.close()


if __name__ == "__main__":
    main()
