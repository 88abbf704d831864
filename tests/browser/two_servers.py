"""Two linked servers for the client tests: "alpha" runs the web console
and dials "beta" (connectto); beta shares a folder of files."""
import hashlib
import json
import os
import shutil
import tempfile
import unittest
import urllib.error
import urllib.request

from selenium.webdriver.common.by import By

import harness


class TwoServers:
    def __init__(self, build, beta_extra="", alpha_extra="", big_files=(), alpha_uploads=False):
        self.mesh = harness.Mesh(build)
        try:
            self.alpha = self.mesh.node("alpha", "alpha")
            self.beta = self.mesh.node("beta", "beta")
            self.mesh.trust(self.alpha, "beta")
            self.mesh.trust(self.beta, "alpha")
            self.share = os.path.join(self.beta, "share")
            os.makedirs(os.path.join(self.share, "docs"))
            self.files = {}
            self.add_file("docs/readme.txt", b"two servers, one mesh\n")
            self.add_file("docs/report-2026.bin", os.urandom(700000))
            media = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files", "data")
            os.makedirs(os.path.join(self.share, "media"))
            for src, name in (("cbr128_44k_joint.mp3", "media/song.mp3"), ("baseline_640x480.jpg", "media/photo.jpg")):
                with open(os.path.join(media, src), "rb") as f:
                    self.add_file(name, f.read())
            for name, size in big_files:
                self.add_file(name, os.urandom(size))
            self.alpha_share = os.path.join(self.alpha, "share")
            os.makedirs(self.alpha_share)
            with open(os.path.join(self.alpha_share, "gift.txt"), "wb") as f:
                f.write(b"a file alpha hands to beta\n")
            if alpha_uploads:
                alpha_extra += "webuploadpath=%s\n" % self.alpha_share
            self.beta_port, self.alpha_port, self.web = harness.free_port(), harness.free_port(), harness.free_port()
            self.mesh.start_server(self.beta, "nick=beta\nloglevel=5\nport=%d\ndatabasepath=%s\nstorepass=1\n"
                                   "keypass=\n%s" % (self.beta_port, self.share, beta_extra), self.beta_port)
            self.mesh.start_server(self.alpha, "nick=alpha\nloglevel=5\nport=%d\nwebport=%d\nconnectto=127.0.0.1:%d\n"
                                   "databasepath=%s\nstorepass=1\nkeypass=\n%s"
                                   % (self.alpha_port, self.web, self.beta_port, self.alpha_share, alpha_extra),
                                   self.alpha_port)
            self.token = self.mesh.token(self.alpha)
            harness.wait_for(lambda: len(self.get("/api/status")["links"]) == 1, 20, "alpha's link to beta")
        except BaseException:
            self.close()
            raise

    def add_file(self, rel, data):
        with open(os.path.join(self.share, rel), "wb") as f:
            f.write(data)
        self.files[rel] = data

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.web, path)

    def request(self, method, path, body=None, headers=None):
        h = {"Authorization": "Bearer " + self.token}
        if headers is not None:
            h = headers
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            h = dict(h, **{"Content-Type": "application/json"})
        req = urllib.request.Request(self.url(path), data=data, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def get(self, path):
        status, body = self.request("GET", path)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def post(self, path, body):
        status, answer = self.request("POST", path, body)
        assert status in (200, 201, 202), (path, status, answer)
        return json.loads(answer)

    def downloaded(self, name, node=None):
        with open(os.path.join(node or self.alpha, "downloads", name), "rb") as f:
            return f.read()

    @staticmethod
    def sha1(data):
        return hashlib.sha1(data).hexdigest().upper()

    def close(self):
        self.mesh.close()


class PageTest(unittest.TestCase):
    """Tests of alpha's page in one browser: servers_args go to TwoServers,
    and with saves the browser downloads into a folder of the test's own
    (cls.saved)."""
    servers_args = {}
    saves = False

    @classmethod
    def setUpClass(cls):
        cls.t = TwoServers(os.environ.get("KESTA_BUILD_DIR", "build"), **cls.servers_args)
        cls.driver = None
        cls.saved = tempfile.mkdtemp(prefix="kesta_saved_") if cls.saves else None
        try:
            cls.driver = harness.browser(download_dir=cls.saved)
            cls.driver.get(cls.t.url("/#token=" + cls.t.token))
            harness.wait_for(lambda: "alpha" in cls.driver.find_element(By.ID, "nick").text, 10, "the page")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()
        cls.t.close()
        if cls.saved:
            shutil.rmtree(cls.saved, ignore_errors=True)
