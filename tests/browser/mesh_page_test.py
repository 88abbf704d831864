"""The page as a client of the mesh, in a real browser, with two linked
servers: a search lists the other node's file, a click fetches it (the bar
reaches 100% and the SHA-1 is verified; the bytes on disk are the same), a
browse lists a folder, a chat line reaches the other server and its
auto-reply shows, and a POST without the header token is refused."""
import os
import sys
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import harness
import two_servers

BUILD = os.environ.get("KESTA_BUILD_DIR", "build")


class MeshPage(two_servers.PageTest):
    def tab(self, name):
        self.driver.find_element(By.CSS_SELECTOR, '#tabs a[data-tab="%s"]' % name).click()

    def rows_named(self, container, name):
        return [r for r in self.driver.find_elements(By.CSS_SELECTOR, "#%s tr.result" % container)
                if r.find_element(By.CSS_SELECTOR, "td.name").text.endswith(name)]

    def test_1_search_then_fetch(self):
        d = self.driver
        self.tab("search")
        box = d.find_element(By.ID, "search-terms")
        box.send_keys("report")
        box.send_keys(Keys.ENTER)
        rows = harness.wait_for(lambda: self.rows_named("search-results", "report-2026.bin"), 10, "the result")
        header = d.find_element(By.CSS_SELECTOR, "#search-results .result-node h3").text
        self.assertIn("beta", header)

        rows[0].find_element(By.CSS_SELECTOR, "td.name button").click()
        self.tab("fetches")
        harness.wait_for(
            lambda: [r for r in d.find_elements(By.CSS_SELECTOR, "#fetches tr.fetch-row")
                     if r.get_attribute("data-state") in ("done", "failed")], 60, "the fetch to end")
        # An ended fetch is drawn for the last time: its row stays.
        time.sleep(1.5)
        row = d.find_element(By.CSS_SELECTOR, "#fetches tr.fetch-row")
        self.assertEqual(row.get_attribute("data-state"), "done", row.text)
        bar = row.find_element(By.CSS_SELECTOR, "progress.fetch-bar")
        self.assertEqual(bar.get_attribute("value"), bar.get_attribute("max"))
        self.assertIn("100%", row.text)
        data = self.t.files["docs/report-2026.bin"]
        self.assertIn("%s verified" % self.t.sha1(data), row.find_element(By.CSS_SELECTOR, "td.sha").text)
        self.assertEqual(self.t.downloaded("report-2026.bin"), data)

    def test_2_browse_lists_a_folder(self):
        d = self.driver
        self.tab("browse")
        path = d.find_element(By.ID, "browse-path")
        path.clear()
        path.send_keys("/beta/share/docs/")
        path.send_keys(Keys.ENTER)
        harness.wait_for(lambda: self.rows_named("browse-results", "readme.txt"), 10, "the folder's files")
        self.assertTrue(self.rows_named("browse-results", "report-2026.bin"))

    def test_3_chat_reaches_the_other_server(self):
        d = self.driver
        self.tab("chat")
        d.find_element(By.ID, "chat-to").send_keys("beta")
        d.find_element(By.ID, "chat-text").send_keys("hello from the page" + Keys.ENTER)
        harness.wait_for(lambda: "privmsg(alpha): hello from the page" in harness.Mesh.log_of(self.t.beta), 10,
                         "the line in beta's log")
        harness.wait_for(lambda: any("← beta: [autoreply]" in l.text
                                     for l in d.find_elements(By.CSS_SELECTOR, "#chat-log .line")), 10,
                         "beta's auto-reply on the page")

    def test_5_results_show_the_media_text_and_sort(self):
        d = self.driver
        self.tab("search")
        box = d.find_element(By.ID, "search-terms")
        box.clear()
        box.send_keys("media" + Keys.ENTER)
        harness.wait_for(lambda: len(self.rows_named("search-results", ".mp3") + self.rows_named("search-results", ".jpg")) == 2,
                         10, "both media files")
        media = lambda name: self.rows_named("search-results", name)[0].find_elements(By.TAG_NAME, "td")[3].text
        self.assertEqual(media("song.mp3"), "MP3 128kbps 44kHz Joint Stereo 0:12")
        self.assertEqual(media("photo.jpg"), "JPEG 640x480")
        # Sorting by size puts the small picture first, a second click the song.
        names = lambda: [r.find_element(By.CSS_SELECTOR, "td.name").text
                         for r in d.find_elements(By.CSS_SELECTOR, "#search-results tr.result")]
        size_head = d.find_element(By.CSS_SELECTOR, '#search-results th[data-key="size"] button')
        size_head.click()
        self.assertTrue(names()[0].endswith("photo.jpg"), names())
        d.find_element(By.CSS_SELECTOR, '#search-results th[data-key="size"] button').click()
        self.assertTrue(names()[0].endswith("song.mp3"), names())

    def test_4_post_without_the_header_token_is_refused(self):
        # What any page can make the browser send (its cookies included):
        # without the header the node does nothing.
        status = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/api/searches', {method: 'POST', credentials: 'include',
                                    headers: {'Content-Type': 'application/json'},
                                    body: JSON.stringify({terms: 'report'})}).then(r => done(r.status));""")
        self.assertEqual(status, 401)
        self.assertEqual(self.driver.get_cookies(), [])


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
