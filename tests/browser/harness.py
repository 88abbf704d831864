"""Node folders, server processes and a headless browser for the page tests.

Everything runs on 127.0.0.1. Every process started here is stopped by its
own pid in close(), also when a test fails; every wait is bounded.
"""
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            value = pred()
        except StaleElementReferenceException:
            value = None  # the page redrew what was being read: look again
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out after %ss waiting for %s" % (seconds, what))


class Mesh:
    """Node folders under one temporary directory, each with a seed and a key."""

    def __init__(self, build_dir):
        self.build = os.path.abspath(build_dir)
        self.root = tempfile.mkdtemp(prefix="kesta_browser_")
        self.procs = []
        self.files = []
        self.keys = {}

    def program(self, name):
        return os.path.join(self.build, name)

    def run(self, args, **kw):
        return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                              check=True, **kw)

    def node(self, name, nick):
        d = os.path.join(self.root, name)
        os.makedirs(d)
        self.run([self.program("kestakey"), "init", "--bits", "1024", "--no-password", d])
        key = os.path.join(self.root, name + ".key")
        with open(key, "w") as f:
            f.write(self.run([self.program("kestakey"), "export", "--no-password", "--name", nick, d]).stdout)
        self.keys[name] = key
        return d

    def trust(self, folder, whose):
        self.run([self.program("kestakey"), "trust", self.keys[whose], folder])

    def start_server(self, folder, profile, port):
        shutil.copy(self.program("kestasrv"), os.path.join(folder, "kestasrv"))
        with open(os.path.join(folder, "default.pr0"), "w") as f:
            f.write("[profile]\n" + profile)
        log = open(os.path.join(folder, "server.log"), "w")
        self.files.append(log)
        p = subprocess.Popen([os.path.join(folder, "kestasrv"), "-i"], cwd=folder, stdin=subprocess.DEVNULL,
                             stdout=log, stderr=log)
        self.procs.append(p)
        wait_for(lambda: self._accepts(port), 20, "the server on port %d" % port)
        if "webport=" in profile:
            # The console comes up right after the mesh listener.
            wait_for(lambda: "web console on" in self.log_of(folder), 20, "the web console")
        return p

    @staticmethod
    def log_of(folder):
        with open(os.path.join(folder, "server.log"), errors="replace") as f:
            return f.read()

    def spawn(self, args, cwd):
        p = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    @staticmethod
    def _accepts(port):
        with socket.socket() as s:
            s.settimeout(0.5)
            return s.connect_ex(("127.0.0.1", port)) == 0

    @staticmethod
    def token(folder):
        with open(os.path.join(folder, "default.pr0")) as f:
            for line in f:
                if line.startswith("webtoken="):
                    return line.strip().split("=", 1)[1]
        return ""

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)
        for f in self.files:
            f.close()
        shutil.rmtree(self.root, ignore_errors=True)


def random_file(path, size, seed):
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(size)))


def browser(download_dir=None):
    """Headless Chromium (as root only with --no-sandbox), driven by Debian's chromedriver."""
    opts = webdriver.ChromeOptions()
    if download_dir:
        opts.add_experimental_option("prefs", {"download.default_directory": download_dir,
                                               "download.prompt_for_download": False})
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--disable-dev-shm-usage", "--disable-gpu",
              "--window-size=1280,1400", "--no-first-run", "--disable-extensions"):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    driver.set_page_load_timeout(30)
    if download_dir:
        driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir})
    return driver
