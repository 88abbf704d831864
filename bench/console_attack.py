#!/usr/bin/env python3
"""What hostile clients cost the web console of a real kestasrv on loopback.

Each case starts a fresh server (console on, 1024-bit keys) and attacks it
while a probe asks GET /api/status with the token every 100 ms:

  headers   four connections sending 8 KB header lines, at least 128 MB
            and 10 s (each reconnects when the server cuts it off)
  chunked   the same with chunked POST bodies of 8 KB chunks
  trickle   64 connections from 127.0.0.1 sending a header byte every 2 s
            (each reopened when dropped), then SIGTERM
  spread    the same from 64 addresses, 127.0.0.2 to 127.0.0.65
  replies   a trusted peer answering the console's search with 100,000
            one-item replies under as many client ids
            (build/search_reply_flood_bench), while a fresh peer links
            (kestapeer info) again and again

Reported: the server's RSS growth (peak during the attack over the figure
before), the slowest probe answer, for trickle and spread the time from
SIGTERM to the process's end, and for replies the main thread's longest
busy stretch (from /proc/PID/task/PID/stat sampled every millisecond: the
longest run of samples that find it running) and the slowest fresh link.

Targets: RSS growth < 16 MB and every probe answered within 1 s (headers,
chunked, trickle, spread); SIGTERM to exit within 2 s; for replies, no busy
stretch over 50 ms, RSS growth < 16 MB and a fresh peer linked within 1 s.

usage: bench/console_attack.py [build-dir] [cases, e.g. headers,replies]
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import benchnodes
from benchnodes import free_port, make_node, tool, trust

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
benchnodes.BUILD = BUILD
CASES = sys.argv[2].split(",") if len(sys.argv) > 2 else ["headers", "chunked", "trickle", "spread", "replies"]
MB = 1 << 20


def wait_for(pred, seconds, what):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if pred():
            return
        time.sleep(0.05)
    sys.exit("gave up waiting for " + what)


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class Server:
    def __init__(self, root, srv_dir, port, web_port):
        self.root, self.dir, self.port, self.web_port = root, srv_dir, port, web_port
        self.log_path = os.path.join(root, "server.log")
        log = open(self.log_path, "w")
        self.proc = subprocess.Popen([os.path.join(srv_dir, "kestasrv"), "-i"], cwd=srv_dir,
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_for(lambda: "web console on" in open(self.log_path).read(), 60, "the console")
        prof = open(os.path.join(srv_dir, "default.pr0")).read()
        self.token = prof.split("webtoken=")[1][:32]

    def request(self, method, path, body=None, timeout=5.0):
        c = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers={"Authorization": "Bearer " + self.token,
                                                        "Content-Type": "application/json"})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Sampler(threading.Thread):
    """RSS peak, and the slowest of the probe's answers."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server, self.stop = server, threading.Event()
        self.peak, self.slowest, self.failed, self.asked = 0.0, 0.0, 0, 0

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_mb(self.server.proc.pid))
            t0 = time.monotonic()
            try:
                status, _ = self.server.request("GET", "/api/status")
                ok = status == 200
            except OSError:
                ok = False
            dt = time.monotonic() - t0
            self.asked += 1
            self.slowest = max(self.slowest, dt)
            if not ok:
                self.failed += 1
            self.stop.wait(0.1)


class Busy(threading.Thread):
    """The main thread's longest stretch on the CPU: the longest run of
    samples, 1 ms apart, that find it running (state R in its stat)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.path = "/proc/%d/task/%d/stat" % (pid, pid)
        self.stop = threading.Event()
        self.longest_ms = 0.0

    def run(self):
        def running():
            with open(self.path) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "R"
        since = None
        while not self.stop.is_set():
            t = time.monotonic()
            if running():
                since = t if since is None else since
                self.longest_ms = max(self.longest_ms, (t - since) * 1000 + 1)
            else:
                since = None
            time.sleep(0.001)


def flood_requests(port, start, unit, total, streams, seconds):
    """streams connections sending start then unit again and again, each
    reconnecting when cut off, until total bytes were sent and at least
    seconds passed."""
    sent = [0]
    lock = threading.Lock()
    cuts = [0]
    until = time.monotonic() + seconds

    def over():
        return sent[0] >= total and time.monotonic() >= until

    def one():
        while True:
            with lock:
                if over():
                    return
            s = socket.create_connection(("127.0.0.1", port))
            try:
                s.sendall(start)
                n = len(start)
                while True:
                    s.sendall(unit)
                    n += len(unit)
                    with lock:
                        sent[0] += len(unit)
                        if over():
                            return
            except OSError:
                with lock:
                    cuts[0] += 1
            finally:
                s.close()

    threads = [threading.Thread(target=one) for _ in range(streams)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sent[0], cuts[0]


class Tricklers(threading.Thread):
    def __init__(self, port, count, sources):
        super().__init__(daemon=True)
        self.port, self.count, self.sources = port, count, sources
        self.stop = threading.Event()
        self.opened = 0

    def open_one(self, i):
        s = socket.socket()
        s.setblocking(False)
        s.bind((self.sources[i % len(self.sources)], 0))
        s.connect_ex(("127.0.0.1", self.port))
        self.opened += 1
        return [s, b"GET /api/status HTTP/1.1\r\nX-Trickle: ", 0]

    def run(self):
        conns = [self.open_one(i) for i in range(self.count)]
        next_byte = time.monotonic()
        while not self.stop.is_set():
            now = time.monotonic()
            send_now = now >= next_byte
            if send_now:
                next_byte = now + 2.0
            for i, c in enumerate(conns):
                s = c[0]
                try:
                    if s.recv(4096) == b"":
                        raise OSError("closed")
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    conns[i] = self.open_one(i)
                    continue
                if send_now:
                    try:
                        # The request line at once, then a header byte each time.
                        data = c[1] if c[2] == 0 else b"a"
                        s.send(data)
                        c[2] += 1
                    except OSError:
                        pass
            self.stop.wait(0.05)
        for c in conns:
            c[0].close()


def setup(root, sharing=False):
    port, web_port = free_port(), free_port()
    share = os.path.join(root, "share")
    os.makedirs(share, exist_ok=True)
    srv = make_node(root, "srv", "nick=srv\nloglevel=2\nport=%d\nwebport=%d\nstorepass=1\nkeypass=\n"
                    "limit_in_cons_ho=0\ndatabasepath=%s\n" % (port, web_port, share))
    shutil.copy(tool("kestasrv"), srv)
    return srv, port, web_port


def report(label, before, sampler, extra=""):
    growth = sampler.peak - before
    met = growth < 16 and sampler.slowest <= 1.0 and sampler.failed == 0
    print("%-8s RSS %5.1f -> %5.1f MB (+%.1f)  probe: %d asked, slowest %.3f s, %d failed%s  %s" %
          (label, before, sampler.peak, growth, sampler.asked, sampler.slowest, sampler.failed, extra,
           "met" if met else "NOT met"), flush=True)


def run_flood_case(root, label, start, unit):
    srv, port, web_port = setup(root)
    server = Server(root, srv, port, web_port)
    try:
        time.sleep(0.5)
        before = rss_mb(server.proc.pid)
        sampler = Sampler(server)
        sampler.start()
        t0 = time.monotonic()
        sent, cuts = flood_requests(web_port, start, unit, 128 * MB, 4, 10.0)
        dt = time.monotonic() - t0
        sampler.stop.set()
        sampler.join()
        report(label, before, sampler, "; %d MB sent in %.1f s over %d connections" % (sent // MB, dt, cuts + 4))
    finally:
        server.stop()


def run_trickle_case(root, label, sources):
    srv, port, web_port = setup(root)
    server = Server(root, srv, port, web_port)
    try:
        time.sleep(0.5)
        before = rss_mb(server.proc.pid)
        tr = Tricklers(web_port, 64, sources)
        tr.start()
        time.sleep(3.0)
        sampler = Sampler(server)
        sampler.start()
        time.sleep(10.0)
        sampler.stop.set()
        sampler.join()
        t0 = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        try:
            server.proc.wait(30)
            took = time.monotonic() - t0
        except subprocess.TimeoutExpired:
            took = float("inf")
        tr.stop.set()
        tr.join()
        report(label, before, sampler, "; %d connections opened; SIGTERM to exit %.3f s (%s)" %
               (tr.opened, took, "met" if took <= 2.0 else "NOT met"))
    finally:
        server.stop()


def run_replies_case(root):
    srv, port, web_port = setup(root)
    flood = make_node(root, "flood", "nick=flood\nloglevel=2\nconspeed=20000\n")
    fresh = make_node(root, "fresh", "nick=fresh\nloglevel=2\n")
    for d in (flood, fresh):
        trust(root, srv, os.path.basename(d))
        trust(root, d, "srv")
    server = Server(root, srv, port, web_port)
    try:
        fl = subprocess.Popen([tool("search_reply_flood_bench"), flood, "127.0.0.1:%d" % port, "zebra", "100000",
                               "300"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first = fl.stdout.readline()
        if "linked" not in first:
            sys.exit("the flood did not link: " + first + fl.communicate()[0])
        time.sleep(1.0)
        idle = Busy(server.proc.pid)
        idle.start()
        time.sleep(2.0)
        idle.stop.set()
        idle.join()
        quiet = []
        for _ in range(3):
            t0 = time.monotonic()
            subprocess.run([tool("kestapeer"), "--dir", fresh, "127.0.0.1:%d" % port, "info", "--wait", "20"],
                           capture_output=True)
            quiet.append(time.monotonic() - t0)
        before = rss_mb(server.proc.pid)
        busy = Busy(server.proc.pid)
        busy.start()
        sampler = Sampler(server)
        sampler.start()
        status, body = server.request("POST", "/api/searches", json.dumps({"terms": "zebra", "seconds": 120}))
        search_id = json.loads(body)["id"]
        links = []
        t_start = time.monotonic()
        while fl.poll() is None and time.monotonic() - t_start < 280:
            t0 = time.monotonic()
            r = subprocess.run([tool("kestapeer"), "--dir", fresh, "127.0.0.1:%d" % port, "info", "--wait", "20"],
                               capture_output=True, text=True)
            links.append((time.monotonic() - t0, r.returncode))
            time.sleep(0.3)
        took = time.monotonic() - t_start
        out = fl.communicate()[0].strip().splitlines()
        time.sleep(0.5)
        busy.stop.set()
        busy.join()
        sampler.stop.set()
        sampler.join()
        status, body = server.request("GET", "/api/searches/%d" % search_id)
        s = json.loads(body)
        growth = sampler.peak - before
        slow_link = max(t for t, _ in links) if links else float("nan")
        failed = sum(1 for _, rc in links if rc)
        print("replies  flood: %s (%.1f s)" % (out[-1] if out else "no output", took), flush=True)
        print("         search kept %d nodes, %d items, %d replies dropped" %
              (len(s["nodes"]), sum(len(n["results"]) for n in s["nodes"]), s["dropped_replies"]), flush=True)
        print("         main thread's longest busy stretch %.0f ms (idle server: %.0f ms); RSS %.1f -> %.1f MB (+%.1f)"
              % (busy.longest_ms, idle.longest_ms, before, sampler.peak, growth), flush=True)
        print("         fresh peer linked %d times, slowest %.3f s (before the flood: %.3f s), %d failed; "
              "probe slowest %.3f s  %s" % (len(links), slow_link, max(quiet), failed, sampler.slowest,
               "met" if busy.longest_ms <= 50 and growth < 16 and slow_link <= 1.0 and not failed else "NOT met"),
              flush=True)
    finally:
        server.stop()


def main():
    for case in CASES:
        root = tempfile.mkdtemp(prefix="kesta_console_attack_")
        try:
            if case == "headers":
                run_flood_case(root, "headers", b"GET /api/status HTTP/1.1\r\n",
                               b"X-Pad: " + b"a" * 8183 + b"\r\n")
            elif case == "chunked":
                run_flood_case(root, "chunked", b"POST /api/chat HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                               b"2000\r\n" + b"b" * 8192 + b"\r\n")
            elif case == "trickle":
                run_trickle_case(root, "trickle", ["127.0.0.1"])
            elif case == "spread":
                run_trickle_case(root, "spread", ["127.0.0.%d" % (2 + i) for i in range(64)])
            elif case == "replies":
                run_replies_case(root)
            else:
                sys.exit("no case " + case)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
