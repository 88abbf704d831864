#!/usr/bin/env python3
"""Can a trusted peer link while callers trickle bytes into every pending slot?

Runs a real kestasrv (1024-bit keys, nothing shared) on loopback and, while
80 TCP connections from the 20 addresses 127.0.0.2 to 127.0.0.21 (4 each,
the default per-address limit) each send one byte every 0.3 s and are
re-opened as soon as the server drops them, times `kestapeer info` from
127.0.0.1 -- start to finish: handshake, admission and the server's answer.
Each trickler has always sent something within the last second, yet sends
about 3 bytes per second of its age, far below a peer whose 40-byte hello
comes at once.

Two cases: "paced" opens the sockets (and re-opens dropped ones) at one
every 5 ms, as bench/hostile_peers.py does; "instant" re-opens a dropped
socket at once, so that every eviction is answered by a newcomer within
the same tick.

Target: the trusted peer admitted in 5 of 5 tries, each within 2 s. Also
printed: the server's "heavy load" refusals and the pending links it gave
up during the runs, and the attack's figures.

usage: bench/pending_trickle.py [build-dir] [tries] [cases, e.g. paced,instant]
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
TRIES = int(sys.argv[2]) if len(sys.argv) > 2 else 5
CASES = sys.argv[3].split(",") if len(sys.argv) > 3 else ["paced", "instant"]
ADDRESSES = 20
PER_ADDRESS = 4
PERIOD = 0.3
TARGET = 2.0


class Trickle(threading.Thread):
    """ADDRESSES x PER_ADDRESS sockets, each sending a byte as soon as it is
    connected and then every PERIOD s; a socket the server closes is opened again, at once or
    (paced) at most one opening every 5 ms."""

    def __init__(self, port, paced):
        super().__init__(daemon=True)
        self.port, self.paced = port, paced
        self.stop = threading.Event()
        self.opened = 0
        self.bytes_sent = 0

    def open_slot(self, sel, slot, now):
        s = socket.socket()
        s.setblocking(False)
        s.bind(("127.0.0.%d" % (2 + slot // PER_ADDRESS), 0))
        s.connect_ex(("127.0.0.1", self.port))
        # The first byte as soon as the socket is connected, so the server
        # never sees it silent; then one every PERIOD from then on.
        sel.register(s, selectors.EVENT_READ, [slot, now])
        self.opened += 1

    def run(self):
        sel = selectors.DefaultSelector()
        waiting = list(range(ADDRESSES * PER_ADDRESS))  # slots without a socket
        next_open = time.monotonic()
        while not self.stop.is_set():
            now = time.monotonic()
            while waiting and (not self.paced or now >= next_open):
                self.open_slot(sel, waiting.pop(0), now)
                next_open = max(next_open + 0.005, now - 0.005)
            for key, _ in sel.select(timeout=0.005):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    continue  # never answered: a trickler only drips
                waiting.append(key.data[0])
                sel.unregister(s)
                s.close()
            now = time.monotonic()
            for key in list(sel.get_map().values()):
                if now < key.data[1]:
                    continue
                try:
                    if key.fileobj.send(b"\x42") == 1:
                        self.bytes_sent += 1
                        key.data[1] = max(key.data[1] + PERIOD, now)
                except OSError:
                    pass  # not connected yet (tried again next pass), or closed: the read side reopens it
        for key in list(sel.get_map().values()):
            key.fileobj.close()


def time_info(peer_dir, port):
    t0 = time.monotonic()
    r = subprocess.run([tool("kestapeer"), "--dir", peer_dir, "127.0.0.1:%d" % port, "info", "--wait", "20"],
                       capture_output=True, text=True)
    return time.monotonic() - t0, r.returncode, r.stderr.strip().splitlines()[-1:] if r.returncode else []


def count(log_path, text):
    with open(log_path, errors="replace") as f:
        return sum(text in line for line in f)


def measure(case, port, peer, log_path):
    attack = Trickle(port, case == "paced")
    attack.start()
    time.sleep(5.0)  # every pending slot is taken long before this
    refused_before = count(log_path, "due to heavy load")
    dropped_before = count(log_path, "Dropped pending link from")
    times, failures = [], []
    for _ in range(TRIES):
        dt, rc, err = time_info(peer, port)
        times.append(dt)
        if rc:
            failures.append(err)
        time.sleep(3.0)  # the runs spread over the 20 s a trickler may hold a slot
    attack.stop.set()
    attack.join()
    refused = count(log_path, "due to heavy load") - refused_before
    dropped = count(log_path, "Dropped pending link from") - dropped_before
    time.sleep(1.0)

    ok = len(times) - len(failures)
    met = "met" if not failures and max(times) <= TARGET else "NOT met"
    print("%-8s admitted %d/%d  median %.3f s  max %.3f s  target %d/%d within %.0f s: %s" %
          (case, ok, len(times), statistics.median(times), max(times), TRIES, TRIES, TARGET, met), flush=True)
    print("         runs: " + " ".join("%.2f" % t for t in times), flush=True)
    for f in failures[:3]:
        print("         " + " ".join(f), flush=True)
    print("         during the runs: %d heavy-load refusals, %d pending links given up" % (refused, dropped),
          flush=True)
    print("         attack: %d connections opened, %d bytes trickled" % (attack.opened, attack.bytes_sent),
          flush=True)


def main():
    root = tempfile.mkdtemp(prefix="kesta_trickle_")
    server = None
    try:
        port = free_port()
        srv = make_node(root, "srv", "nick=srv\nloglevel=4\nport=%d\nstorepass=1\nkeypass=\n"
                        "limit_in_cons_ho=0\n" % port)
        peer = make_node(root, "peer", "nick=peer\nloglevel=2\n")
        trust(root, srv, "peer")
        trust(root, peer, "srv")
        shutil.copy(tool("kestasrv"), srv)
        log_path = os.path.join(root, "server.log")
        log = open(log_path, "w")
        server = subprocess.Popen([os.path.join(srv, "kestasrv"), "-i"], cwd=srv, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log)
        time.sleep(1.0)
        quiet = time_info(peer, port)
        print("server on port %d; quiet server: info in %.3f s (rc %d)" % (port, quiet[0], quiet[1]), flush=True)

        for case in CASES:
            measure(case, port, peer, log_path)
    finally:
        benchnodes.stop_server(server)
        benchnodes.remove_root(root)


if __name__ == "__main__":
    main()
