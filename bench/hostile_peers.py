#!/usr/bin/env python3
"""How long a trusted peer waits for a server under attack.

Runs a real kestasrv (1024-bit keys, a share of 20,000 files) on loopback
and times `kestapeer info` from 127.0.0.1 -- start to finish: the link's
handshake, admission and the answer to the peer's user search -- first on a
quiet server, then during each attack:

  silent  500 TCP connections from 127.0.0.2 that send nothing
  reopen  70 sockets from 127.0.0.2, each re-opened as soon as it is dropped
  spread  500 such sockets from the 40 addresses 127.0.0.2 to 127.0.0.41
  flood   a trusted peer sending 20,000 eleven-term searches
          (build/search_flood_bench)

Targets: admitted within 2 s during silent, reopen and spread, handshake and user
search within 1 s during flood. The quiet figure shows what the tool's own
start costs.

usage: bench/hostile_peers.py [build-dir] [runs per case] [cases, e.g. silent,flood]
"""
import os
import selectors
import shutil
import socket
import statistics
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
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
CASES = sys.argv[3].split(",") if len(sys.argv) > 3 else ["quiet", "silent", "reopen", "spread", "flood"]
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
         "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"]


def make_share(d, files=20000):
    for i in range(files):
        sub = os.path.join(d, "dir%03d" % (i // 100))
        if i % 100 == 0:
            os.makedirs(sub)
        name = "_".join(WORDS[(i + k) % len(WORDS)] for k in range(0, 12, 3)) + "_%05d.txt" % i
        open(os.path.join(sub, name), "w").close()


def wait_for(pred, seconds, what):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if pred():
            return
        time.sleep(0.05)
    sys.exit("gave up waiting for " + what)


class Attack(threading.Thread):
    """Silent sockets from the attacker's addresses, opened at a steady pace up to count;
    with reopen, each one the server drops is replaced at once."""

    def __init__(self, port, count, reopen, sources=1):
        super().__init__(daemon=True)
        self.port, self.count, self.reopen = port, count, reopen
        # 127.0.0.2, 127.0.0.3, ...: more addresses than one may fill the
        # pending list by itself.
        self.sources = ["127.0.0.%d" % (2 + i) for i in range(sources)]
        self.stop = threading.Event()
        self.opened = 0

    def open_one(self, sel):
        s = socket.socket()
        s.setblocking(False)
        s.bind((self.sources[self.opened % len(self.sources)], 0))
        s.connect_ex(("127.0.0.1", self.port))
        sel.register(s, selectors.EVENT_READ)
        self.opened += 1

    def run(self):
        sel = selectors.DefaultSelector()
        # One new socket every 5 ms: a burst would mostly lose its SYNs to
        # the full backlog and come back only at the kernel's retry times.
        next_open = time.monotonic()
        while not self.stop.is_set():
            now = time.monotonic()
            while len(sel.get_map()) < self.count and now >= next_open:
                self.open_one(sel)
                next_open += 0.005
            if len(sel.get_map()) >= self.count:
                next_open = now
            for key, _ in sel.select(timeout=0.005):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    continue  # the server's half of a handshake: keep silent
                sel.unregister(s)
                s.close()
                if not self.reopen:
                    self.count -= 1
        for key in list(sel.get_map().values()):
            key.fileobj.close()


def time_info(peer_dir, port):
    t0 = time.monotonic()
    r = subprocess.run([tool("kestapeer"), "--dir", peer_dir, "127.0.0.1:%d" % port, "info", "--wait", "20"],
                       capture_output=True, text=True)
    dt = time.monotonic() - t0
    return dt, r.returncode, r.stderr.strip().splitlines()[-1:] if r.returncode else []


def measure(label, peer_dir, port, target, pause):
    times, failures = [], []
    for _ in range(RUNS):
        dt, rc, err = time_info(peer_dir, port)
        times.append(dt)
        if rc:
            failures.append(err)
        time.sleep(pause)
    met = "" if target is None else ("met" if max(times) <= target and not failures else "NOT met")
    print("%-8s median %6.3f s  max %6.3f s  failed %d/%d  %s%s" %
          (label, statistics.median(times), max(times), len(failures), RUNS,
           "" if target is None else "target %.0f s: " % target, met), flush=True)
    print("         runs: " + " ".join("%.2f" % t for t in times), flush=True)
    for f in failures[:3]:
        print("         " + " ".join(f), flush=True)


def main():
    root = tempfile.mkdtemp(prefix="kesta_hostile_")
    server = None
    try:
        port = free_port()
        srv = make_node(root, "srv", "nick=srv\nloglevel=5\nport=%d\nstorepass=1\nkeypass=\n"
                        "limit_in_cons_ho=0\ndatabasepath=%s\n" % (port, os.path.join(root, "share")))
        peer = make_node(root, "peer", "nick=peer\nloglevel=2\n")
        flood = make_node(root, "flood", "nick=flood\nloglevel=2\nconspeed=20000\n")
        for d in (peer, flood):
            trust(root, srv, os.path.basename(d))
            trust(root, d, "srv")
        make_share(os.path.join(root, "share"))
        shutil.copy(tool("kestasrv"), srv)
        log = open(os.path.join(root, "server.log"), "w")
        server = subprocess.Popen([os.path.join(srv, "kestasrv"), "-i"], cwd=srv, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log)
        wait_for(lambda: "scanning done" in open(os.path.join(root, "server.log")).read(), 120, "the share scan")
        print("server on port %d, share of 20000 files, %d runs per case" % (port, RUNS), flush=True)

        if "quiet" in CASES:
            measure("quiet", peer, port, None, 0.2)
        for label, count, reopen, sources in (("silent", 500, False, 1), ("reopen", 70, True, 1),
                                              ("spread", 500, True, 40)):
            if label not in CASES:
                continue
            a = Attack(port, count, reopen, sources)
            a.start()
            # The kernel's backlog lets attackers in only as fast as SYNs
            # are retried; after 15 s every pending slot is long taken, and
            # the runs then spread over the 20 s a silent link may hold one.
            time.sleep(15.0)
            measure(label, peer, port, 2.0, 2.0)
            a.stop.set()
            a.join()
            print("         (%d attacking connections opened)" % a.opened, flush=True)
            time.sleep(1.0)

        if "flood" not in CASES:
            return
        f = subprocess.Popen([tool("search_flood_bench"), flood, "127.0.0.1:%d" % port, "20000", "11", "5"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(2.0)
        measure("flood", peer, port, 1.0, 0.2)
        f.terminate()
        out = f.communicate(timeout=30)[0].strip()
        print("         (flooder: %s)" % (out.splitlines()[-1] if out else "no output"), flush=True)
    finally:
        benchnodes.stop_server(server)
        benchnodes.remove_root(root)


if __name__ == "__main__":
    main()
