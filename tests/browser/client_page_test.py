"""The page as a person uses it, in headless Chromium against two linked
servers: searches that end with the right words, a search, fetch and save
done by keyboard alone (the saved bytes equal the source), this server's
own files, an MP3 that plays, a range request that resumes, an offer that
reports back, and the page at 360 px, in the dark scheme and under axe-core."""
import json
import os
import sys
import unittest
import urllib.request

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import harness
import two_servers

BUILD = os.environ.get("KESTA_BUILD_DIR", "build")
AXE = os.environ.get("KESTA_AXE", os.path.join(BUILD, "axe", "node_modules", "axe-core", "axe.min.js"))
TABS = ("status", "search", "browse", "fetches", "nodes", "chat")


class ClientPage(two_servers.PageTest):
    servers_args = {"alpha_uploads": True}
    saves = True

    def go(self, route):
        self.driver.execute_script("location.hash = arguments[0]", route)

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def tab_to(self, script, what):
        """Presses Tab until the focused element satisfies script (bounded)."""
        for _ in range(300):
            if self.driver.execute_script("const e = document.activeElement; return !!(" + script + ");"):
                return self.driver.switch_to.active_element
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
        raise AssertionError("Tab never reached " + what)

    def keys(self, *k):
        ActionChains(self.driver).send_keys(*k).perform()

    def fetched_row(self, name):
        rows = [r for r in self.driver.find_elements(By.CSS_SELECTOR, "#fetches tr.fetch-row")
                if r.find_element(By.CSS_SELECTOR, "td").text == name]
        return rows[0] if rows else None

    def test_1_searches_end_with_what_they_found(self):
        d = self.driver
        cases = (("report", "1 result from 1 node"), ("nothingmatchesthis", "No results"))
        for terms, want in cases:
            with self.subTest(terms=terms):
                self.go("#/search?q=%s&s=1" % terms)
                harness.wait_for(lambda: self.text("search-state") == want, 15, "'%s' for %s" % (want, terms))
                sid = d.find_element(By.ID, "search-results").get_attribute("data-search")
                s = self.t.get("/api/searches/" + sid)
                self.assertFalse(s["open"])
                self.assertEqual(sum(len(n["results"]) for n in s["nodes"]), 1 if want[0] == "1" else 0)
                if want == "No results":
                    self.assertIn("Nothing matched", self.text("search-results"))

    def test_2_keyboard_search_fetch_and_save(self):
        d = self.driver
        self.go("#/status")
        d.find_element(By.TAG_NAME, "body").click()
        self.tab_to("e.dataset && e.dataset.tab === 'search'", "the Search tab")
        self.keys(Keys.ENTER)
        self.tab_to("e.id === 'search-terms'", "the search box")
        self.keys("report", Keys.ENTER)
        harness.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#search-results button.fetch"), 10, "a result")
        self.tab_to("e.classList.contains('fetch') && e.title.endsWith('report-2026.bin')", "its Fetch button")
        self.keys(Keys.ENTER)
        self.tab_to("e.dataset && e.dataset.tab === 'fetches'", "the Transfers tab")
        self.keys(Keys.ENTER)
        harness.wait_for(lambda: (self.fetched_row("report-2026.bin") is not None and
                                  self.fetched_row("report-2026.bin").get_attribute("data-state") == "done"),
                         60, "the fetch to finish")
        row = self.fetched_row("report-2026.bin")
        self.assertIn("average", row.find_elements(By.TAG_NAME, "td")[4].text)
        self.assertEqual(row.find_elements(By.TAG_NAME, "td")[1].text, "beta")
        self.tab_to("e.classList.contains('save') && e.title.startsWith('save report-2026.bin')", "its Save button")
        self.keys(Keys.ENTER)
        path = os.path.join(self.saved, "report-2026.bin")
        harness.wait_for(lambda: os.path.exists(path) and not any(f.endswith(".crdownload")
                                                                  for f in os.listdir(self.saved)), 30, "the saved file")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.t.files["docs/report-2026.bin"])

    def test_3_a_range_request_resumes(self):
        fetches = self.t.get("/api/downloads")
        done = [f for f in fetches if f["name"] == "report-2026.bin" and f["state"] == "done"]
        self.assertTrue(done, fetches)
        link = self.t.post("/api/links", {"file": "fetch/%d" % done[0]["id"]})["url"]
        data = self.t.files["docs/report-2026.bin"]
        # The signed link alone, no token: as a browser resuming it would.
        req = urllib.request.Request(self.t.url(link), headers={"Range": "bytes=100000-"})
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 206)
            self.assertEqual(r.headers["Content-Range"], "bytes 100000-%d/%d" % (len(data) - 1, len(data)))
            self.assertEqual(r.read(), data[100000:])

    def test_3b_a_file_already_here(self):
        first = [f for f in self.t.get("/api/downloads") if f["name"] == "report-2026.bin"][0]
        again = self.t.post("/api/downloads", {"node": first["node"], "id": first["file_id"], "name": first["name"]})
        row = harness.wait_for(lambda: [f for f in self.t.get("/api/downloads")
                                        if f["id"] == again["id"] and f["state"] not in ("queued", "running")], 30,
                               "the second fetch to end")[0]
        self.assertEqual(row["state"], "already here", row)
        self.assertEqual(row["rate"], 0)
        status, body = self.t.request("GET", "/api/files/fetch/%d" % again["id"])
        self.assertEqual(status, 200)
        self.assertEqual(body, self.t.files["docs/report-2026.bin"])

    def test_4_own_files_as_this_server(self):
        d = self.driver
        self.go("#/browse?path=/alpha/&s=1")
        heads = harness.wait_for(lambda: [h.text for h in d.find_elements(By.CSS_SELECTOR, "#browse-results h3")
                                          if "this server" in h.text], 10, "this server in the browse")
        self.assertIn("alpha", heads[0])
        self.go("#/search?q=gift&s=1")
        harness.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#search-results button.offer"), 10, "gift.txt")
        self.assertIn("this server", d.find_element(By.CSS_SELECTOR, "#search-results h3").text)

    def test_5_an_offer_reports_back(self):
        d = self.driver
        self.go("#/search?q=gift&s=1")
        harness.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#search-results button.offer"), 10, "gift.txt")
        d.find_element(By.CSS_SELECTOR, "#search-results button.offer").click()
        to = d.find_element(By.ID, "push-to")
        to.send_keys("nosuchnode" + Keys.ENTER)
        harness.wait_for(lambda: "nosuchnode" in self.text("push-error"), 10, "the refusal beside the form")
        to.clear()
        to.send_keys("beta" + Keys.ENTER)
        harness.wait_for(lambda: [r for r in d.find_elements(By.CSS_SELECTOR, "#pushes tr.push-row")
                                  if r.get_attribute("data-state") == "done"], 30, "the offer to be done")
        self.assertEqual(self.text("push-error"), "")

    def test_6_an_mp3_plays(self):
        d = self.driver
        self.go("#/search?q=song&s=1")
        fetch = harness.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#search-results button.fetch"), 10, "song")
        fetch[0].click()
        self.go("#/fetches")
        harness.wait_for(lambda: (self.fetched_row("song.mp3") is not None and
                                  self.fetched_row("song.mp3").get_attribute("data-state") == "done"), 60, "the song")
        self.fetched_row("song.mp3").find_element(By.CSS_SELECTOR, "button.play").click()
        duration = harness.wait_for(lambda: d.execute_script(
            "const a = document.querySelector('#player audio'); return a && a.duration > 0 && a.duration;"),
            20, "the audio's duration")
        self.assertGreater(duration, 5)

    def test_7_no_sideways_scrolling_at_360_px(self):
        d = self.driver
        d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": 360, "height": 800, "deviceScaleFactor": 1, "mobile": True})
        try:
            for tab in TABS:
                with self.subTest(tab=tab):
                    self.go("#/" + tab)
                    harness.wait_for(lambda: d.find_element(By.ID, "tab-" + tab).is_displayed(), 5, tab)
                    wide = d.execute_script("""
                        const w = document.documentElement.clientWidth, out = [];
                        for (const e of document.querySelectorAll('body *')) {
                          const r = e.getBoundingClientRect();
                          if (r.width && r.right > w + 1) out.push(e.tagName + '#' + e.id + '.' + e.className + ' ' + r.right);
                        }
                        if (document.documentElement.scrollWidth > w) out.push('page ' + document.documentElement.scrollWidth);
                        return out;""")
                    self.assertEqual(wide, [], tab)
        finally:
            d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_5b_an_upload_that_another_node_fetches(self):
        d = self.driver
        data = os.urandom(2 * 960 * 1024 + 123)  # pieces in parallel, the last one short
        src = os.path.join(self.saved, "holiday clip.bin")
        with open(src, "wb") as f:
            f.write(data)
        files_before = self.t.get("/api/status")["share"]["files"]
        self.go("#/fetches")
        harness.wait_for(lambda: d.find_element(By.ID, "upload-form").is_displayed(), 10, "the upload form")
        d.find_element(By.ID, "upload-file").send_keys(src)
        harness.wait_for(lambda: "is stored" in self.text("upload-state"), 30, "the upload to end")
        self.assertEqual(self.text("upload-error"), "")
        with open(os.path.join(self.t.alpha_share, "holiday clip.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        harness.wait_for(lambda: self.t.get("/api/status")["share"]["files"] > files_before, 20, "the rescan")
        # The picker: this server's own result, offered to beta, fetched by it.
        self.go("#/search?q=holiday&s=1")
        offer = harness.wait_for(lambda: [b for b in d.find_elements(By.CSS_SELECTOR, "#search-results button.offer")
                                          if "holiday clip.bin" in b.get_attribute("title")], 10, "the upload's result")
        offer[0].click()
        to = d.find_element(By.ID, "push-to")
        to.clear()
        to.send_keys("beta" + Keys.ENTER)
        harness.wait_for(lambda: [r for r in d.find_elements(By.CSS_SELECTOR, "#pushes tr.push-row")
                                  if r.get_attribute("data-state") == "done" and "holiday" in r.text], 30,
                         "beta to fetch it")
        harness.wait_for(lambda: os.path.exists(os.path.join(self.t.beta, "downloads", "holiday clip.bin")), 10,
                         "the file at beta")
        self.assertEqual(self.t.downloaded("holiday clip.bin", self.t.beta), data)

    def colours(self, scheme):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                    {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        return self.driver.execute_script(
            "const c = e => getComputedStyle(e); return [c(document.body).backgroundColor, c(document.body).color, "
            "c(document.querySelector('section')).backgroundColor];")

    def test_8_dark_scheme(self):
        self.go("#/status")
        try:
            light, dark = self.colours("light"), self.colours("dark")
        finally:
            self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        for a, b in zip(light, dark):
            self.assertNotEqual(a, b)

    def test_9_no_serious_accessibility_fault(self):
        with open(AXE) as f:
            axe = f.read()
        d = self.driver
        try:
            for scheme in ("light", "dark"):
                self.colours(scheme)
                for tab in TABS:
                    with self.subTest(tab=tab, scheme=scheme):
                        self.go("#/" + tab)
                        harness.wait_for(lambda: d.find_element(By.ID, "tab-" + tab).is_displayed(), 5, tab)
                        if not d.execute_script("return !!window.axe"):
                            d.execute_script(axe)
                        found = d.execute_async_script("""
                            const done = arguments[arguments.length - 1];
                            axe.run(document, {resultTypes: ['violations']}).then(r => done(r.violations
                                .filter(v => v.impact === 'serious' || v.impact === 'critical')
                                .map(v => v.id + ': ' + v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(', '))));""")
                        self.assertEqual(found, [], json.dumps(found, indent=1))
        finally:
            d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
