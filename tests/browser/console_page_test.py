"""The dashboard in a real browser: the token page without the token; with
it, the linked peer in the links table and a progress bar that moves while
the peer fetches a file."""
import os
import sys
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import harness

BUILD = os.environ.get("KESTA_BUILD_DIR", "build")


class DashboardPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mesh = harness.Mesh(BUILD)
        cls.driver = None
        try:
            cls.server = cls.mesh.node("server", "srv")
            cls.peer = cls.mesh.node("peer", "peer1")
            cls.mesh.trust(cls.server, "peer")
            cls.mesh.trust(cls.peer, "server")
            os.makedirs(os.path.join(cls.server, "share"))
            harness.random_file(os.path.join(cls.server, "share", "big.bin"), 600000, 3)
            cls.port, cls.web = harness.free_port(), harness.free_port()
            # Sending is throttled so the fetch lasts long enough to watch.
            cls.mesh.start_server(cls.server, "nick=srv\nport=%d\nwebport=%d\ndatabasepath=%s\nstorepass=1\n"
                                  "keypass=\nthrottleflag=2\nthrottlesend=80\n"
                                  % (cls.port, cls.web, os.path.join(cls.server, "share")), cls.port)
            cls.token = cls.mesh.token(cls.server)
            cls.driver = harness.browser()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        cls.mesh.close()

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.web, path)

    def test_1_without_the_token_the_token_page(self):
        d = self.driver
        d.get(self.url())
        d.execute_script("sessionStorage.clear()")
        d.get(self.url())
        form = harness.wait_for(lambda: d.find_element(By.ID, "token-form").is_displayed(), 10, "the token form")
        self.assertTrue(form)
        self.assertFalse(d.find_element(By.ID, "app").is_displayed())
        # A wrong token says so, and the form stays.
        d.find_element(By.ID, "token").send_keys("0" * 32 + Keys.ENTER)
        harness.wait_for(lambda: "not accepted" in d.find_element(By.ID, "token-error").text, 10, "the refusal")
        self.assertFalse(d.find_element(By.ID, "app").is_displayed())
        # The right one opens the console and no cookie holds it.
        d.find_element(By.ID, "token").send_keys(self.token + Keys.ENTER)
        harness.wait_for(lambda: "srv" in d.find_element(By.ID, "nick").text, 10, "the node's nick")
        self.assertEqual(d.get_cookies(), [])

    def test_2_link_and_moving_progress_bar(self):
        d = self.driver
        d.get(self.url("/#token=" + self.token))
        # The token left the address; the tab's storage keeps it, no cookie.
        harness.wait_for(lambda: "srv" in d.find_element(By.ID, "nick").text, 10, "the node's nick")
        self.assertEqual(d.current_url, self.url("/"))
        self.assertEqual(d.get_cookies(), [])

        peer = [os.path.join(BUILD, "kestapeer"), "--dir", self.peer, "127.0.0.1:%d" % self.port]
        out = self.mesh.run(peer + ["search", "big", "--json", "--wait", "2"], cwd=self.mesh.root).stdout
        file_id = out.split('"id":', 1)[1].split(",", 1)[0]
        self.mesh.spawn(peer + ["get", file_id, "big.bin"], cwd=self.mesh.root)

        harness.wait_for(lambda: any("peer1" in c.text for c in d.find_elements(By.CSS_SELECTOR, "#links td.peer")),
                         20, "the peer in the links table")

        def bar_value():
            bars = d.find_elements(By.CSS_SELECTOR, "#transfers progress.xfer")
            return float(bars[0].get_attribute("value")) if bars else None

        first = harness.wait_for(lambda: (bar_value() or 0) > 0 and bar_value(), 20, "a progress bar")
        harness.wait_for(lambda: (bar_value() or 0) > first, 20, "the bar to move on from %s" % first)
        shot = os.environ.get("KESTA_SCREENSHOT")
        if shot:
            d.save_screenshot(shot)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
