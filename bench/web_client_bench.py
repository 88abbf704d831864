#!/usr/bin/python3
"""The web client's figures on a two-node loopback mesh, in one run:
- Enter to the first result row of another node in headless Chromium;
- Save of a big file from the console (curl with the token header, the same
  path the browser's signed link takes) beside curl of the same file from a
  plain `python3 -m http.server` on the same machine;
- an upload of the same size from headless Chromium (file picker to "is stored");
- the page's weight (HTML + CSS + JS);
- the server's CPU with 10 open, idle tabs.
Usage: bench/web_client_bench.py [BUILD_DIR] [MIB]
"""
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
import harness  # noqa: E402
import two_servers  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

FIRST_RESULT = """
const done = arguments[arguments.length - 1];
const box = document.getElementById('search-terms'), target = document.getElementById('search-results');
box.value = arguments[0];
const t0 = performance.now();
const seen = new MutationObserver(() => {
  if (target.querySelector('tr.result')) { seen.disconnect(); done(performance.now() - t0); }
});
seen.observe(target, {childList: true, subtree: true});
document.getElementById('search-form').requestSubmit();
setTimeout(() => done(-1), 5000);
"""


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def curl_rate(url, headers=()):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download}"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [url], capture_output=True, text=True, timeout=300, check=True).stdout
    return float(out.replace(",", "."))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    t = two_servers.TwoServers(build, alpha_uploads=True)
    work = tempfile.mkdtemp(prefix="kesta_webbench_")
    driver, server = None, None
    try:
        big = os.path.join(t.alpha_share, "big.bin")
        with open(big, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        alpha_pid = t.mesh.procs[1].pid
        os.kill(alpha_pid, signal.SIGHUP)  # rescan: big.bin joins the shares
        harness.wait_for(lambda: t.get("/api/status")["share"]["files"] >= 2, 60, "the rescan")

        driver = harness.browser()
        driver.get(t.url("/#token=" + t.token))
        harness.wait_for(lambda: "alpha" in driver.find_element(By.ID, "nick").text, 10, "the page")
        driver.execute_script("location.hash = '#/search'")
        firsts = [driver.execute_async_script(FIRST_RESULT, "report") for _ in range(10)]
        firsts = [x for x in firsts if x >= 0]
        print("first result of another node: median %.0f ms, max %.0f ms over %d searches (target <= 500 ms)"
              % (statistics.median(firsts), max(firsts), len(firsts)))

        weight = 0
        for page in ("/", "/app.js", "/app.css"):
            with urllib.request.urlopen(t.url(page), timeout=10) as r:
                weight += len(r.read())
        print("page weight: %.1f KB (HTML + CSS + JS; target <= 100 KB)" % (weight / 1000))

        sid = t.post("/api/searches", {"terms": "big", "seconds": 1})["id"]
        s = harness.wait_for(lambda: [n for n in t.get("/api/searches/%d" % sid)["nodes"] if n["own"]], 10, "own")
        fid = [r for r in s[0]["results"] if r["name"].endswith("big.bin")][0]["id"]
        port = harness.free_port()
        server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1"],
                                  cwd=t.alpha_share, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_for(lambda: t.mesh._accepts(port), 10, "http.server")
        link = t.post("/api/links", {"file": "share/%d" % fid})["url"]
        ours = max(curl_rate(t.url(link)) for _ in range(3))
        plain = max(curl_rate("http://127.0.0.1:%d/big.bin" % port) for _ in range(3))
        print("save of %d MiB: console %.0f MB/s, python3 -m http.server %.0f MB/s, ratio %.2f (targets >= 200 MB/s, >= 0.5)"
              % (mib, ours / 1e6, plain / 1e6, ours / plain))

        driver.execute_script("location.hash = '#/fetches'")
        harness.wait_for(lambda: driver.find_element(By.ID, "upload-form").is_displayed(), 10, "the upload form")
        src = os.path.join(work, "up.bin")
        os.link(big, src) if os.stat(big).st_dev == os.stat(work).st_dev else subprocess.run(["cp", big, src], check=True)
        t0 = time.monotonic()
        driver.find_element(By.ID, "upload-file").send_keys(src)
        harness.wait_for(lambda: "is stored" in driver.find_element(By.ID, "upload-state").text
                         or driver.find_element(By.ID, "upload-error").text, 600, "the upload")
        took = time.monotonic() - t0
        err = driver.find_element(By.ID, "upload-error").text
        print("upload of %d MiB from Chromium: %.1f s, %.0f MB/s%s (target >= 100 MB/s)"
              % (mib, took, mib * 1048576 / took / 1e6, " ERROR " + err if err else ""))

        driver.execute_script("location.hash = '#/status'")
        for _ in range(9):
            driver.switch_to.new_window("tab")
            driver.get(t.url("/#/status"))
        time.sleep(5)
        c0, w0 = cpu_seconds(alpha_pid), time.monotonic()
        time.sleep(30)
        c1, w1 = cpu_seconds(alpha_pid), time.monotonic()
        print("server CPU with 10 open tabs (one in front, headless): %.2f%% of a core over %.0f s (target <= 0.5%%)"
              % ((c1 - c0) / (w1 - w0) * 100, w1 - w0))
    finally:
        if server:
            server.terminate()
            server.wait(10)
        if driver:
            driver.quit()
        t.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
