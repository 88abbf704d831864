#!/usr/bin/env python3
"""Mesh scenarios over N kestasrv hosts in network namespaces.

  mesh_test.py --build build --nodes 12 --scenarios reach,far,churn
  mesh_test.py --build build --nodes 50 --scenarios all --bench
  mesh_test.py --build build --nodes 10 --routers 3 --scenarios routed,frozen,lossdelay

With --routers half the hosts live behind home routers, and the scenarios
are those of ROUTED_ALL.

Each scenario asserts what the mesh must hold; with --bench the figures are
collected and printed at the end. Exit status 0 when every scenario passed.
Needs root (namespaces, nftables, taps); skips (status 0) without it unless
--require is given.
"""

import argparse
import collections
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from meshlab import REACH_HOPS, address, distances, log, percentile  # noqa: E402

# A request or search is a broadcast: each host relays only the first copy it
# gets, so a copy that took a longer way first can run out of hops short of a
# host at the edge of reach. Transfers resume and searches are repeated this
# many times in all before such a loss counts as a failure.
SEARCH_TRIES = 3
# Servers ping each link this often (seconds).
PING_PERIOD = 30
TRANSFER_TRIES = 3
ALL = ["reach", "amplification", "relaycost", "far", "churn", "reachttl", "partition", "delay"]
# On a mesh with home routers (--routers); lossdelay leaves its filters on, so it is last.
ROUTED_ALL = ["routed", "idle", "frozen", "blackhole", "lossdelay"]
# A host relays the first copy of a broadcast it gets if that copy has hops
# left, and the first is often not the one that came the shortest way: a
# 2 KiB broadcast is larger than the default send window, so each hop waits
# for one or two of the sender's run passes, and a copy can overtake another
# by four hops, even one sent straight to a neighbour. What holds whatever
# the race: the peer's own server relays each one, and the first host two
# hops out to get a copy got it through hosts one hop out only, which runs
# out of hops only through four of them in a row; so at each distance up to
# this one some host relays every broadcast.
FLOOD_SURE_HOPS = 2


class Failure(Exception):
    pass


def check(cond, text):
    if not cond:
        raise Failure(text)


class Run:
    def __init__(self, m, args):
        self.m = m
        self.args = args
        self.fig = collections.OrderedDict()
        self.rnd = random.Random(args.seed + 7)
        self.search_guids = []
        self.searched = self.missed = self.wanted = 0
        # The hosts the transfers start from and go to, chosen before the
        # shares are scanned at start-up.
        d = {s: distances(m.adj, s) for s in range(m.n)}
        far = max(max(v.values()) for v in d.values())
        want = min(4, far)
        self.origin, self.far_host = next((s, t) for s in range(m.n) for t, k in d[s].items() if k == want)
        self.far_hops = want
        self.dist = d
        by = lambda k: [t for t, x in d[self.origin].items() if x == k]  # noqa: E731
        self.push_host = by(2)[0]
        self.three_host = (by(3) or by(2))[0]
        if m.routers:
            # Two home hosts in different homes, three hops apart where the graph has such a pair.
            pairs = [(d[a][b], a, b) for a in m.home for b in m.home if m.home[a][0] < m.home[b][0]]
            k, a, b = min(pairs, key=lambda p: (abs(p[0] - 3), p[1], p[2]))
            self.home_pair, self.home_hops = (a, b), k
            self.origin = a

    def prepare_files(self):
        m = self.m
        self.far_file = os.path.join(m.host_dir(self.far_host), "share", "farfile.bin")
        with open(self.far_file, "wb") as f:
            f.write(random.Random(5).randbytes(self.args.far_bytes))
        if "delay" in self.args.scenarios:
            self.two_file = os.path.join(m.host_dir(self.push_host), "share", "twohops.bin")
            with open(self.two_file, "wb") as f:
                f.write(random.Random(6).randbytes(self.args.delay_bytes))
        if m.routers:
            b = self.home_pair[1]
            self.home_file = os.path.join(m.host_dir(b), "share", "homefile.bin")
            with open(self.home_file, "wb") as f:
                f.write(random.Random(10).randbytes(self.args.home_bytes))
            self.loss_file = os.path.join(m.host_dir(b), "share", "lossfile.bin")
            with open(self.loss_file, "wb") as f:
                f.write(random.Random(11).randbytes(self.args.loss_bytes))
        if self.args.bench and not m.routers:
            self.big_file = os.path.join(m.host_dir(self.three_host), "share", "bigfile.bin")
            with open(self.big_file, "wb") as f:
                block = random.Random(7).randbytes(1 << 20)
                for k in range(64):
                    f.write(bytes([k]) + block[1:])

    # --- helpers ------------------------------------------------------

    def expected_reach(self, origin, allowed=None):
        return {v for v, k in distances(self.m.adj, origin, allowed).items() if k <= REACH_HOPS}

    def search_check(self, origin, allowed=None, wait=None, strict=None):
        """One search at `origin`, judged against the hosts within reach (in
        `allowed` only, when given). Never an answer from beyond reach or twice;
        a missing answer fails the test run (strict) and is counted in the bench,
        where larger meshes lose some to copies that took a longer way first
        and ran out of hops. That loss depends on which copy wins a race, so a
        strict check searches again (a new search, judged whole) before it
        calls a host missing."""
        if strict is None:
            strict = not self.args.bench
        for attempt in range(1, SEARCH_TRIES + 1):
            # A longer wait each time too: a loaded machine answers late, not never.
            r = self.m.search(origin, wait=(wait or self.args.search_wait) * attempt)
            want = self.expected_reach(origin, allowed)
            got = set(r["answers"])
            twice = [h for h, c in r["answers"].items() if c != 1]
            beyond = got - want
            missing = want - got
            self.searched += 1
            self.missed += len(missing)
            self.wanted += len(want)
            if r["guid"]:
                self.search_guids.append(r["guid"])
            check(not beyond, f"search at h{origin}: answered beyond its reach: {sorted(beyond)}")
            check(not twice, f"search at h{origin}: hosts answered more than once: {twice}")
            if not strict or not missing:
                break
            if attempt < SEARCH_TRIES:
                log(f"search at h{origin}: no answer from {sorted(missing)}, searching again")
        if strict:
            check(not missing, f"search at h{origin}: no answer from {sorted(missing)} in {SEARCH_TRIES} searches "
                  f"(rc {r['rc']}; {r['err'][-3:]})")
        r["missing"] = missing
        r["want"] = want
        return r

    def wait_log(self, host, pattern, seconds):
        """Waits (bounded) until host's log has a line matching pattern."""
        path = os.path.join(self.m.host_dir(host), "log")
        for _ in range(int(seconds * 10)):
            with open(path, errors="replace") as f:
                if re.search(pattern, f.read()):
                    return True
            time.sleep(0.1)
        return False

    def get(self, at, name, client_id, size, wait, search_wait=None):
        m = self.m
        out = os.path.join(m.root, f"got-{name}")
        if os.path.exists(out):
            os.unlink(out)
        r = m.search(at, term=name.split(".")[0], wait=search_wait or self.args.search_wait)
        rows = [l for l in r["rows"] if f'"name":' in l and name in l]
        check(rows, f"no search answer for {name} at h{at}")
        fid = re.search(r'"id":(\d+)', rows[0]).group(1)
        path = re.search(r'"name":"([^"]+)"', rows[0]).group(1)
        t0 = time.time()
        for attempt in range(1, TRANSFER_TRIES + 1):
            rc, so, se, _ = m.peer(at, ["get", fid, path, "--from", client_id, "-o", out], wait)
            lines = [l for _, l in se]
            # Only a lost request resumes; any other failure stands.
            if rc == 0 or attempt == TRANSFER_TRIES or not any("run again to resume" in l for l in lines):
                break
            log(f"get {name}: {lines[-2:]}; resuming")
        dt = time.time() - t0
        check(rc == 0, f"get {name}: exit {rc}: {lines[-3:]}")
        check(os.path.getsize(out) == size, f"get {name}: {os.path.getsize(out)} bytes, not {size}")
        return out, dt

    def snapshot(self, hosts):
        """Descriptors and resident KiB per host: the least of a few samples,
        so the peer's link just closed or a dial under way does not count."""
        samples = []
        for _ in range(4):
            time.sleep(0.3)
            samples.append({i: (self.m.fds(i), self.m.rss_kib(i)) for i in hosts})

        def least(i, k):
            vals = [s[i][k] for s in samples if s[i][k] is not None]
            return min(vals) if vals else None
        return {i: (least(i, 0), least(i, 1)) for i in hosts}

    # --- scenarios ----------------------------------------------------

    def reach(self):
        m = self.m
        r = self.search_check(self.origin)
        log(f"reach: search at h{self.origin} answered by {len(r['answers'])} of {len(r['want'])} within "
            f"{REACH_HOPS} hops")
        if self.args.bench:
            last = []
            origins = [self.rnd.randrange(m.n) for _ in range(self.args.searches)]
            for o in origins:
                r = self.search_check(o)
                if r["times"]:
                    last.append(max(r["times"]))
            self.fig["search to last answer p50"] = f"{percentile(last, 50):.3f} s"
            self.fig["search to last answer p95"] = (f"{percentile(last, 95):.3f} s", "<= 1.0 s")

    def amplification(self):
        m = self.m
        if not self.search_guids:
            self.search_check(self.origin)
        ratios = []
        for guid in self.search_guids[:10]:
            copies = m.broadcast_copies(guid)
            check(all(len(c) == 1 for c in copies.values()),
                  f"broadcast {guid} relayed more than once by {[h for h, c in copies.items() if len(c) > 1]}")
            sent = sum(c[0] for c in copies.values()) + 1  # and the peer's copy to its server
            # Every host that relays forwards to each neighbour: its directed edges.
            relaying = [h for h in copies]
            directed = sum(len(m.adj[h]) for h in relaying) + 1
            ratios.append(sent / directed)
        # Every broadcast of the run (searches, pings): once per host.
        dup = 0
        for i in range(m.n):
            with open(os.path.join(m.host_dir(i), "log"), errors="replace") as f:
                c = collections.Counter(re.findall(r"broadcast ([0-9A-F]{32}) (?:sent|relayed):", f.read()))
            dup += sum(1 for v in c.values() if v > 1)
        check(dup == 0, f"{dup} broadcasts were relayed more than once by one host")
        log(f"amplification: messages per search / directed edges: max {max(ratios):.3f}")
        self.fig["messages per search / directed edges within reach"] = \
            (f"max {max(ratios):.3f} over {len(ratios)} searches", "<= 1.05")

    def far(self):
        m = self.m
        # Only for the holder's client id: reach itself is the reach scenario's.
        self.search_check(self.origin, strict=False)
        check(self.far_host in m.client_ids, f"no answer from h{self.far_host}, the holder of the far file")
        cid = m.client_ids[self.far_host]
        out, dt = self.get(self.origin, "farfile.bin", cid, self.args.far_bytes, wait=120)
        check(meshlab.sha1_file(out) == meshlab.sha1_file(self.far_file), "far file: SHA-1 differs")
        log(f"far: {self.args.far_bytes} bytes from h{self.far_host}, {self.far_hops + 1} links from the peer "
            f"({self.far_hops} hops from its server), in {dt:.1f} s")
        # A pushed file reaches a server two hops away.
        src = os.path.join(m.root, "pushed.bin")
        with open(src, "wb") as f:
            f.write(random.Random(9).randbytes(300000))
        for attempt in range(1, TRANSFER_TRIES + 1):
            rc, so, se, _ = m.peer(self.origin, ["push", src, "--to", f"h{self.push_host}"], wait=60)
            lines = [l for _, l in se]
            if rc == 0 or attempt == TRANSFER_TRIES or not any("stopped asking" in l for l in lines):
                break
            # The server gives up on its lost request within seconds of the peer; only
            # then is its slot for this sender free and its download resumable.
            self.wait_log(self.push_host, r"File Recv: \S*pushed\.bin: Timed out", 30)
            log(f"push to h{self.push_host}: {lines[-2:]}; offering again")
        check(rc == 0, f"push to h{self.push_host}: exit {rc}: {lines[-3:]}")
        got = os.path.join(m.host_dir(self.push_host), "downloads", "pushed.bin")
        for _ in range(100):  # the server may write its last chunk just after the peer exits
            if os.path.exists(got) and os.path.getsize(got) == 300000:
                break
            time.sleep(0.1)
        check(os.path.exists(got) and meshlab.sha1_file(got) == meshlab.sha1_file(src),
              f"pushed file did not arrive whole at h{self.push_host}")
        log(f"far: pushed file arrived at h{self.push_host}, 2 hops from h{self.origin}")
        if self.args.bench:
            self.fig[f"far transfer ({self.far_hops} hops from the server)"] = \
                f"{self.args.far_bytes / dt / 1024:.0f} KiB/s"

    def churn(self):
        m = self.m
        k = max(1, m.n // 10)
        survivors = set(range(m.n))
        rounds = []
        relink = []
        for rnd in range(self.args.churn_rounds):
            victims = self.rnd.sample(range(m.n), k)
            survivors -= set(victims)
            for v in victims:
                m.kill(v)
            time.sleep(1.0)
            # The bound of a restarted host: when its neighbours' next attempts are due.
            m.poll_logs()
            t0 = time.time()
            bounds = {v: max([0.0] + [m.next_attempt[u].get(m.entry_name(v), t0) - t0 for u in m.adj[v]])
                      for v in victims}
            for v in victims:
                m.start(v)
            done = {}
            limit = max(bounds.values()) + self.args.slack
            while len(done) < len(victims) and time.time() - t0 < limit:
                time.sleep(0.1)
                down = m.unlinked()
                for v in victims:
                    if v not in done and not any(v in e for e in down):
                        done[v] = time.time() - t0
            check(len(done) == len(victims), f"churn round {rnd + 1}: {sorted(set(victims) - set(done))} not "
                  f"linked again within {limit:.1f} s")
            took = m.wait_whole(limit)
            for v in victims:
                relink.append((done[v], bounds[v]))
            origin = self.rnd.choice(sorted(set(range(m.n)) - set(victims)))
            sr = self.search_check(origin)
            rounds.append(self.snapshot(survivors))
            log(f"churn round {rnd + 1}: restarted {sorted(victims)}, linked again in "
                f"{max(done.values()):.1f} s (neighbours' backoff bound {max(bounds.values()):.1f} s), mesh whole "
                f"in {took:.1f} s, search at h{origin} answered by {len(sr['answers'])} of {len(sr['want'])} "
                f"within reach")
        # Descriptors and memory of the hosts that survived every round.
        grew = []
        for i in survivors:
            f1, r1 = rounds[0][i]
            fl, rl = rounds[-1][i]
            if fl is None or f1 is None:
                continue
            if fl > f1 or rl > r1 + self.args.rss_slack_kib:
                grew.append((i, f1, fl, r1, rl))
        check(not grew, f"survivors grew from the first to the last round (host, fds, fds, KiB, KiB): {grew[:5]}")
        if self.args.bench:
            late = sum(1 for t, b in relink if t > b + 2)
            self.fig["restarted node linked again (max, mean)"] = \
                (f"{max(t for t, _ in relink):.1f} s, {sum(t for t, _ in relink) / len(relink):.1f} s; "
                 f"{late} of {len(relink)} later than bound + 2 s", "within backoff bound + 2 s")

    def partition(self):
        m = self.m
        order = sorted(distances(m.adj, 0).items(), key=lambda kv: kv[1])
        half = {v for v, _ in order[: m.n // 2]}
        other = set(range(m.n)) - half
        m.partition(half)
        try:
            self.partitioned(half, other)
        finally:
            m.heal()
        t0 = time.time()
        bound = m.backoff_bound() + self.args.slack
        took = m.wait_whole(bound)
        self.search_check(self.origin)
        log(f"partition: healed, whole again in {took:.1f} s (bound {bound:.1f} s)")
        if self.args.bench:
            self.fig["partition healed, whole again"] = f"{time.time() - t0:.1f} s (bound {bound:.1f} s)"

    def partitioned(self, half, other):
        m = self.m
        time.sleep(2.0)
        m.wait_whole(30, cut=half)
        for origin, side in ((0, half), (sorted(other)[0], other)):
            r = self.search_check(origin, allowed=side)
            check(set(r["answers"]) <= side, f"partition: search at h{origin} crossed the cut")
        log(f"partition: searches stayed in their halves ({len(half)} / {len(other)} hosts)")
        # Links across die at their next traffic (the searches, the pings every 30 s).
        w0 = time.time()
        while m.unlinked(cut=half, across=True) and time.time() - w0 < 45:
            time.sleep(0.2)
        alive = m.unlinked(cut=half, across=True)
        check(not alive, f"partition: links across still up after 45 s: {alive[:5]}")
        log(f"partition: every link across lost {time.time() - w0:.1f} s after the searches")

    def delay(self):
        m = self.m
        m.add_delay(50, 10)
        time.sleep(1.0)
        a = self.origin
        b = sorted(m.adj[a])[0]
        rtt = m.ping_rtt(a, b)
        m.wait_whole(60)
        r = self.search_check(self.origin, wait=self.args.search_wait + 4)
        last = max(r["times"]) if r["times"] else float("nan")
        cid = m.client_ids[self.push_host]
        out, dt = self.get(self.origin, "twohops.bin", cid, self.args.delay_bytes, wait=300)
        check(meshlab.sha1_file(out) == meshlab.sha1_file(self.two_file), "two-hop file: SHA-1 differs")
        log(f"delay: neighbour rtt {rtt} ms, search to last answer {last:.2f} s, "
            f"{self.args.delay_bytes / dt / 1024:.0f} KiB/s through two hops")
        self.fig["delay 50+-10 ms per link: neighbour ping rtt"] = f"{rtt} ms"
        self.fig["delay: search to last answer"] = f"{last:.2f} s"
        self.fig["delay: transfer through two hops"] = f"{self.args.delay_bytes / dt / 1024:.0f} KiB/s"

    # --- with home routers ----------------------------------------------

    def home_searches(self):
        """A search from one host of each home, judged against everyone within reach."""
        m = self.m
        firsts = sorted({k: h for h, (k, _) in sorted(m.home.items(), reverse=True)}.values())
        return [self.search_check(h) for h in firsts]

    def routed(self):
        m = self.m
        # The bed itself: a home host's links reach the public side from its
        # router's address only, and its private address is never seen there.
        for h, (k, _) in sorted(m.home.items()):
            for p in sorted(m.adj[h]):
                check(m.link_sockets(p, meshlab.router_wan(k)), f"routed: h{p} has no link from h{h}'s router")
                check(not m.link_sockets(p, m.addr(h)), f"routed: h{p} sees h{h}'s private address")
        rs = self.home_searches()
        a, b = self.home_pair
        check(b in m.client_ids, f"routed: no answer from h{b}")
        out, dt = self.get(a, "homefile.bin", m.client_ids[b], self.args.home_bytes, wait=120)
        check(meshlab.sha1_file(out) == meshlab.sha1_file(self.home_file), "routed: home file: SHA-1 differs")
        log(f"routed: {len(m.home)} hosts behind {m.routers} routers; searches from {len(rs)} homes answered by "
            f"everyone within reach; {self.args.home_bytes} bytes from h{b} to h{a} ({self.home_hops} hops, "
            f"both behind routers) in {dt:.1f} s")
        if self.args.bench:
            last = [max(r["times"]) for r in rs if r["times"]]
            self.fig["behind routers: search to last answer (max)"] = f"{max(last):.3f} s"

    def idle(self):
        """Routers that forget a connection sooner than the mesh pings: each link
        either keeps its mapping by the pings or is lost and dialled again."""
        m = self.m
        a = self.args
        m.set_conntrack_timeout(a.idle_conntrack)
        m.poll_logs()
        lost0 = len(m.lost)
        try:
            t0 = time.time()
            while time.time() - t0 < a.idle_quiet:
                time.sleep(0.5)
                m.poll_logs()
        finally:
            m.set_conntrack_timeout(a.conntrack_timeout)
        lost = m.lost[lost0:]
        took = m.wait_relinked(5.0, 600)
        # The public ends too: each holds one link per home host linked to it,
        # no half-open one left from a mapping that was forgotten.
        t0 = time.time()
        while True:
            extra = self.public_ends_extra()
            if not extra or time.time() - t0 > a.usertimeout + 30:
                break
            time.sleep(0.5)
        check(not extra, f"idle: public hosts still hold links a router forgot (host, router: links): {extra}")
        ends = time.time() - t0
        self.home_searches()
        log(f"idle: conntrack time-out {a.idle_conntrack} s for {a.idle_quiet:.0f} s: {len(lost)} links lost "
            f"({sorted({(i, e) for _, i, e in lost})[:6]}), every entry linked again {took:.1f} s after, "
            f"the public ends settled {ends:.1f} s after that")
        if a.bench:
            self.fig[f"idle: conntrack {a.idle_conntrack} s, {a.idle_quiet:.0f} s quiet"] = \
                (f"{len(lost)} links lost; whole again in {took:.1f} s, public ends {ends:.1f} s later",
                 "linked again within backoff bound + 5 s")

    def count_lines(self, sizes, pattern):
        """Lines matching pattern in every host's log since `sizes`."""
        m = self.m
        pat = re.compile(pattern)
        total = 0
        for i in range(m.n):
            with open(os.path.join(m.host_dir(i), "log"), "rb") as f:
                f.seek(sizes.get(i, 0))
                total += len(pat.findall(f.read().decode("utf-8", "replace")))
        return total

    def public_ends_extra(self):
        """(public host, router): link count, where a public host holds more
        links from a router's address than that home has hosts linked to it."""
        m = self.m
        out = {}
        for p in range(m.public):
            for k in range(m.routers):
                want = sum(1 for h in m.adj[p] if h in m.home and m.home[h][0] == k)
                held = len(m.link_sockets(p, meshlab.router_wan(k)))
                if held > want:
                    out[(p, k)] = held
        return out

    def victim(self):
        """A public host with the most links, none of them to the origin's server."""
        m = self.m
        cands = [v for v in range(m.public) if v != self.origin]
        return max(cands, key=lambda v: (self.origin not in m.adj[v], len(m.adj[v]), -v))

    def close_times(self, v, sockets, t0, limit):
        """Seconds from t0 until each neighbour of v no longer holds the links
        to v it held at t0 (None: still held at t0 + limit)."""
        m = self.m
        done = {}
        while len(done) < len(sockets) and time.time() - t0 < limit:
            time.sleep(0.5)
            for n, held in sockets.items():
                if n not in done and not (held & m.link_sockets(n, m.seen_as(v))):
                    done[n] = time.time() - t0
        return {n: done.get(n) for n in sockets}

    def dead_peer(self, name, v, stop, resume, bound, live_search=True):
        """Stops v with stop(); its neighbours must close their links to it
        within `bound` s while searches still reach every live host within
        reach; after resume() the mesh is whole within the backoff bound + 5 s.
        Returns (close times, relink time)."""
        m = self.m
        sockets = {n: m.link_sockets(n, m.seen_as(v)) for n in sorted(m.adj[v])}
        check(all(sockets.values()), f"{name}: neighbours of h{v} without a link to it: "
              f"{[n for n, x in sockets.items() if not x]}")
        live = set(range(m.n)) - {v}
        t0 = time.time()
        stop()
        try:
            # The search also puts data on every link into v, whose clock runs from then.
            if live_search:
                self.search_check(self.origin, allowed=live)
            closed = self.close_times(v, sockets, t0, bound + 30)
            late = {n: t for n, t in closed.items() if t is None or t > bound}
            log(f"{name}: neighbours of h{v} closed their links after "
                f"{', '.join(f'h{n} {t:.1f} s' if t is not None else f'h{n} never' for n, t in closed.items())}")
            check(not late, f"{name}: links to h{v} not closed within {bound:.0f} s: {late}")
            self.search_check(self.origin, allowed=live)
        finally:
            resume()
        took = m.wait_relinked(5.0, 600)
        self.search_check(self.origin)
        log(f"{name}: h{v} linked again {took:.1f} s after it came back")
        return closed, took

    def frozen(self):
        m = self.m
        v = self.victim()
        t = self.args.linktimeout
        check(t > 0, "frozen: needs --linktimeout")
        closed, took = self.dead_peer("frozen", v, lambda: m.freeze(v), lambda: m.thaw(v), t + 10)
        if self.args.bench:
            self.fig[f"frozen peer (SIGSTOP), linktimeout={t}: links closed (max)"] = \
                (f"{max(closed.values()):.1f} s", f"<= {t + 10} s")
            self.fig["  after SIGCONT linked again"] = f"{took:.1f} s (backoff bound + 5 s)"

    def blackhole(self):
        m = self.m
        a = self.args
        v = self.victim()
        # The defaults (no silence time-out: the user time-out catches it), and stale links yielding.
        m.restart_all({"linktimeout": 0, "replacestale": 1})
        m.wait_whole(60 + m.n * 0.5)
        try:
            # A link with data in flight closes at the user time-out; one with
            # nothing to send meets the hole at its next ping, up to 30 s later.
            closed, took = self.dead_peer("blackhole", v, lambda: m.black_hole(v), lambda: m.fill_hole(v),
                                          a.usertimeout + PING_PERIOD + 10)
            if a.bench:
                within = sum(1 for t in closed.values() if t <= a.usertimeout + 10)
                self.fig["black hole (nft drop), defaults: links closed (max)"] = \
                    (f"{max(closed.values()):.1f} s ({within} of {len(closed)} within {a.usertimeout + 10} s)",
                     "<= 130 s")
                self.fig["  after the rule goes linked again"] = f"{took:.1f} s (backoff bound + 5 s)"
            for replace in (1, 0) if a.bench else (1,):
                self.stale_return(v, replace)
        finally:
            m.fill_hole(v)
            m.restart_all({"linktimeout": a.linktimeout, "replacestale": 0})
            m.wait_whole(60 + m.n * 0.5)

    def stale_return(self, v, replace):
        """v comes back with the same key while its neighbours still hold its
        stale links: it vanishes without a reset, stays away past the stale
        age and comes back as a new process whose system does not reset the
        old connections (as a router that lost them drops their segments).
        With replacestale its own entries are admitted within 5 s; without,
        the mesh is whole within the backoff bound + 5 s of the stale links'
        end (the user time-out)."""
        m = self.m
        a = self.args
        if not replace:
            m.restart_all({"linktimeout": 0, "replacestale": 0})
            m.wait_whole(60 + m.n * 0.5)
        stale = {n: m.link_sockets(n, m.seen_as(v)) for n in sorted(m.adj[v])}
        sizes = m.log_sizes()
        m.black_hole(v)
        m.kill(v)
        time.sleep(a.stale_wait)
        m.fill_hole(v)
        m.black_hole(v, resets_only=True)
        try:
            m.poll_logs()
            m.entry_up[v] = {}
            t0 = time.time()
            m.start(v)
            mine = [m.entry_name(j) for j in m.listed[v]]
            up, ended = {}, {}
            # Until the stale links are gone: each, at the latest, at its user time-out.
            while (len(ended) < len(stale) or (replace and len(up) < len(mine))) and \
                    time.time() - t0 < a.usertimeout + 30:
                time.sleep(0.2)
                m.poll_logs()
                now = time.time() - t0
                for e in mine:
                    if e not in up and m.entry_up[v].get(e):
                        up[e] = now
                for n, held in stale.items():
                    if n not in ended and not (held & m.link_sockets(n, m.seen_as(v))):
                        ended[n] = now
            check(len(ended) == len(stale), f"stale: links to h{v} still held: {sorted(set(stale) - set(ended))}")
            if replace:
                check(len(up) == len(mine) and max(up.values(), default=0) <= 5.0,
                      f"stale: restarted h{v} not admitted within 5 s over its stale links: {up} of {mine}")
        finally:
            m.fill_hole(v)
        last_end = max(ended.values())
        took = m.wait_relinked(5.0, 600)
        admitted = max([up.get(e, last_end + took) for e in mine], default=0.0)
        replaced = self.count_lines(sizes, r"Replacing the link to .* silent for")
        self.search_check(self.origin)
        log(f"stale: replacestale={replace}: h{v} back with the same key over stale links: its own entries "
            f"admitted after {admitted:.1f} s ({replaced} stale links replaced); the last stale link ended "
            f"{last_end:.1f} s after the restart and the mesh was whole {took:.1f} s after that")
        if a.bench:
            self.fig[f"  back with the same key, replacestale={replace}: admitted (max)"] = \
                (f"{admitted:.1f} s ({replaced} stale links replaced)",
                 "<= 5 s" if replace else "backoff bound + 5 s of the stale link's end")
            self.fig[f"  replacestale={replace}: stale links ended, then whole again"] = \
                (f"{last_end:.1f} s, {took:.1f} s later", "backoff bound + 5 s of the end")

    def lossdelay(self):
        m = self.m
        a = self.args
        # Two filters on every link, one at each end, make up its delay and loss.
        each_loss = 100.0 * (1.0 - (1.0 - a.link_loss / 100.0) ** 0.5)
        m.add_filters(a.link_delay // 2, a.link_jitter // 2, round(each_loss, 3), a.link_band)
        time.sleep(1.0)
        x, y = self.origin, sorted(m.adj[self.origin])[0]
        rtt = m.ping_rtt(x, y)
        m.wait_whole(60)
        wait = a.search_wait + 4
        rs = [self.search_check(self.origin, wait=wait)]
        if a.bench:
            rs += [self.search_check(self.rnd.randrange(m.n), wait=wait) for _ in range(a.searches)]
        last = [max(r["times"]) for r in rs if r["times"]]
        b = self.home_pair[1]
        out, dt = self.get(self.origin, "lossfile.bin", m.client_ids[b], a.loss_bytes, wait=900, search_wait=wait)
        check(meshlab.sha1_file(out) == meshlab.sha1_file(self.loss_file), "lossdelay: file: SHA-1 differs")
        label = f"{a.link_loss:g}% loss, {a.link_delay}+-{a.link_jitter} ms per link"
        log(f"lossdelay: {label}: neighbour rtt {rtt} ms; search to last answer p95 {percentile(last, 95):.2f} s; "
            f"{a.loss_bytes} bytes h{b} -> h{self.origin} ({self.home_hops} hops) verified in {dt:.1f} s")
        if a.bench:
            self.fig[f"{label}: neighbour ping rtt"] = f"{rtt} ms"
            self.fig["  search to last answer p95"] = (f"{percentile(last, 95):.2f} s over {len(last)} searches",
                                                      "<= 2 s")
            self.fig["  answers missing within reach"] = \
                f"{sum(len(r['missing']) for r in rs)} of {sum(len(r['want']) for r in rs)}"
            self.fig[f"  {a.loss_bytes >> 20} MiB across {self.home_hops} hops"] = \
                (f"verified, {a.loss_bytes / dt / 1024:.0f} KiB/s", "arrives whole and verified")

    def reachttl(self):
        """The same searches with relayhigherttl 0 and 1: answers missing within
        reach and messages per search against the directed edges within reach."""
        m = self.m
        a = self.args
        origins = [self.rnd.randrange(m.n) for _ in range(a.searches)]
        rows = {}
        # The bench's overall miss figure stays the default setting's.
        counted = (self.searched, self.missed, self.wanted)
        try:
            for setting in (0, 1):
                if setting:
                    counted = (self.searched, self.missed, self.wanted)
                m.restart_all({"relayhigherttl": setting})
                m.wait_whole(60 + m.n * 0.5)
                missed = wanted = 0
                ratios = []
                for o in origins:
                    r = self.search_check(o, strict=False)
                    missed += len(r["missing"])
                    wanted += len(r["want"])
                    if r["guid"]:
                        copies = m.broadcast_copies(r["guid"])
                        sent = sum(sum(c) for c in copies.values()) + 1
                        directed = sum(len(m.adj[h]) for h in copies) + 1
                        ratios.append(sent / directed)
                rows[setting] = (missed, wanted, max(ratios) if ratios else float("nan"))
                log(f"reachttl: relayhigherttl={setting}: {missed} of {wanted} answers missing within reach in "
                    f"{len(origins)} searches; messages per search / directed edges max {rows[setting][2]:.3f}")
        finally:
            self.searched, self.missed, self.wanted = counted
            m.restart_all({"relayhigherttl": 0})
            m.wait_whole(60 + m.n * 0.5)
        if a.bench:
            for setting, (missed, wanted, ratio) in rows.items():
                self.fig[f"relayhigherttl={setting}: answers missing within reach"] = \
                    (f"{missed} of {wanted} in {len(origins)} searches", "0" if setting else "")
                self.fig[f"relayhigherttl={setting}: messages per search / directed edges"] = \
                    (f"max {ratio:.3f}", "<= 1.1")
        check(rows[1][0] == 0, f"reachttl: with relayhigherttl=1 {rows[1][0]} answers missing within reach")

    def relaycost(self):
        """A peer at the origin floods 2 KiB broadcasts that no host answers. The
        test run checks how they were relayed (see flood_round); the bench sets
        each host's CPU per relayed broadcast, less its idle rate, beside the
        cipher and digest work that broadcast needs there."""
        a = self.args
        if not a.bench:
            self.flood_round(a.flood_count, a.flood_rate, fast=False, traced=True)
            return
        # Each mode twice: with the trace lines the test counts relays by, and
        # without them (a trace line is a flushed write per relay, which a node
        # as configured does not make), counting relays by the nodes' status.
        rounds = [("default", a.relay_count, a.relay_rate, False)]
        if a.relay_fast:
            rounds.append(("fastlinks=1, conspeed 20000", a.relay_fast_count, a.relay_fast_rate, True))
        mode = {False: {"fastlinks": 0, "conspeed": 128}, True: {"fastlinks": 1, "conspeed": 20000}}
        restarted = False
        try:
            for label, count, rate, fast in rounds:
                for traced in (True, False):
                    if restarted or fast or not traced:
                        self.restart_mesh(dict(mode[fast], tracebroadcasts=int(traced)))
                        restarted = True
                    rec = self.flood_round(count, rate, fast, traced=traced, measure=True)
                    if traced:
                        # What the counters count besides the flood (pings relayed) in a
                        # round as long, taken off the count of the round without traces.
                        other = {i: max(0, c - len(rec["relays"][i])) for i, c in rec["counted"].items()}
                    else:
                        rec["counted"] = {i: max(0, c - other.get(i, 0)) for i, c in rec["counted"].items()}
                    # The cipher's own cost, timed in the same run on the same machine.
                    crypto = self.crypto_times()
                    tag = ("fast" if fast else "default") + ("" if traced else " untraced")
                    self.relay_figures(label + ("" if traced else ", no trace lines"), tag, count, rate, rec, crypto)
        finally:
            if restarted:
                # The other scenarios run on the mesh as configured.
                self.restart_mesh(dict(mode[False], tracebroadcasts=1))

    def restart_mesh(self, keys):
        m = self.m
        m.restart_all(keys)
        took = m.wait_whole(60 + m.n * 0.5)
        log(f"relaycost: restarted every host with {keys}, whole in {took:.1f} s")

    def crypto_times(self):
        exe = os.path.join(self.m.build, "broadcast_flood_bench")
        r = meshlab.run([exe, "--time-crypto"])
        return json.loads(r.stdout)

    def flood_round(self, count, rate, fast, traced, measure=False):
        """Floods `count` broadcasts from the origin. With traced, checks that no
        host relayed one twice, the origin each one, and some host at each
        distance up to FLOOD_SURE_HOPS each one. With measure, the hosts' CPU
        over the flood and over as long just before it, and their relays from
        their status counters."""
        m = self.m
        hosts = range(m.n)
        seconds = count / rate if rate > 0 else count / 500
        settle = 2.0
        rec = {}
        if measure:
            time.sleep(2.0)  # past the restart's or the last scenario's traffic
            c0, w0 = {i: m.cpu_ns(i) for i in hosts}, time.time()
            time.sleep(seconds + settle)
            c1, w1 = {i: m.cpu_ns(i) for i in hosts}, time.time()
            rec["idle_rate"] = {i: (c1[i] - c0[i]) / (w1 - w0) for i in hosts
                                if c0[i] is not None and c1[i] is not None}
            status0 = m.status_counters()
        sizes = m.log_sizes()
        start = {}

        def linked():
            # From here on: the peer's handshake is not the relays' cost.
            start["cpu"], start["t"] = {i: m.cpu_ns(i) for i in hosts}, time.time()
        rc, guids, err = m.flood(self.origin, count, rate, settle=settle, fast=fast, on_linked=linked)
        c1, w1 = {i: m.cpu_ns(i) for i in hosts}, time.time()
        check("cpu" in start, f"flood from h{self.origin}: no link (exit {rc}): {err.splitlines()[-3:]}")
        c0, w0 = start["cpu"], start["t"]
        check(rc == 0 and len(guids) == count, f"flood from h{self.origin}: exit {rc}, {len(guids)} of {count} "
              f"broadcasts sent: {err.splitlines()[-3:]}")
        rec.update(dt=w1 - w0, used={i: c1[i] - c0[i] for i in hosts if c0[i] is not None and c1[i] is not None})
        if measure:
            status1 = m.status_counters()
            # The broadcasts a host relayed (a few pings may be among them), each
            # to every link but the one it came on: the peer's server has one more.
            rec["counted"] = {i: status1[i]["relayed"] - status0[i]["relayed"] for i in hosts
                              if i in status0 and i in status1}
            rec["links"] = {i: len(m.adj[i]) + (i == self.origin) for i in hosts}
        summary = f"{count} broadcasts from h{self.origin} at {rate or 'link'} a second " \
                  f"({'fast' if fast else 'default'} mode{'' if traced else ', no trace lines'})"
        if not traced:
            log(f"relaycost: {summary}: {sum(rec['counted'].values())} relays by the status counters (pings too); "
                f"{err.splitlines()[-1] if err else ''}")
            return rec
        # logflushauto: every line is in the file once the peer has settled.
        relays = m.relays_since(sizes, set(guids))
        twice = sorted(i for i, g in relays.items() if any(len(c) > 1 for c in g.values()))
        check(not twice, f"flood: hosts relayed one broadcast more than once: {twice}")
        d = self.dist[self.origin]
        check(len(relays[self.origin]) == count and all(c[0] == len(m.adj[self.origin])
                                                        for c in relays[self.origin].values()),
              f"flood: h{self.origin} relayed {len(relays[self.origin])} of the {count} broadcasts of its peer, "
              f"not each to its {len(m.adj[self.origin])} links")
        reached = min(FLOOD_SURE_HOPS, max(d.values()))
        short = [g for g in guids if not set(range(reached + 1)) <= {d[i] for i in hosts if g in relays[i]}]
        check(not short, f"flood: {len(short)} of {count} broadcasts were relayed at fewer than all distances "
              f"up to {reached} hops, e.g. {short[:3]}")
        missing = {i: count - len(relays[i]) for i in hosts if d.get(i, 99) < REACH_HOPS and len(relays[i]) < count}
        traced_total = sum(len(r) for r in relays.values())
        log(f"relaycost: {summary}: {traced_total} relays by {sum(1 for r in relays.values() if r)} hosts"
            + (f" ({sum(rec['counted'].values())} by the status counters)" if measure else "")
            + f"; not relayed by hosts within reach (host, hops: missing): "
            f"{', '.join(f'h{i}, {d[i]}: {k}' for i, k in sorted(missing.items())) or 'none'}; "
            f"{err.splitlines()[-1] if err else ''}")
        rec["relays"] = relays
        return rec

    def relay_figures(self, label, tag, count, rate, rec, crypto):
        """CPU per relayed broadcast against its cipher and digest work, over the
        hosts that relayed, after each host's idle rate over the same time."""
        dec, md5, enc = crypto["decrypt_ns"], crypto["md5_ns"], crypto["encrypt_ns"]
        work = need = 0.0
        relayed = copies = 0
        per_host = []
        spent_all = used_sum = 0.0
        for i, used in rec["used"].items():
            if i not in rec["idle_rate"]:
                continue
            spent = used - rec["idle_rate"][i] * rec["dt"]
            spent_all += spent
            if "relays" in rec:
                n_rel = len(rec["relays"][i])
                n_out = sum(c[0] for c in rec["relays"][i].values())
            else:
                n_rel = rec["counted"].get(i, 0)
                n_out = n_rel * (rec["links"][i] - 1)
                # A host out of the flood's reach counts only pings that the
                # estimate of them missed: it relayed none of the flood.
                if n_rel < count // 10:
                    n_rel = 0
            if not n_rel:
                continue
            host_need = n_rel * (dec + md5) + n_out * enc
            used_sum += used
            work += spent
            need += host_need
            relayed += n_rel
            copies += n_out
            per_host.append(spent / host_need)
        check(relayed > 0, "relaycost: no relays measured")
        # Each copy that crossed a link was decrypted and checked where it arrived,
        # the first as the one relayed and the rest as duplicates: the peer's
        # copies and every outgoing copy of a relay.
        received = copies + count
        need_all = received * (dec + md5) + copies * enc
        cold = crypto["cold_decrypt_ns"] + crypto["cold_md5_ns"], crypto["cold_encrypt_ns"]
        need_cold = relayed * cold[0] + copies * cold[1]
        self.fig[f"relay, {label}"] = \
            f"{count} x 2 KiB at {rate or 'link speed'}/s; {relayed} relays by {len(per_host)} hosts"
        self.fig[f"  {tag}: CPU per relay, less idle"] = \
            f"{work / relayed / 1000:.1f} us ({copies / relayed:.2f} copies out)"
        self.fig[f"  {tag}: dec+MD5 once, enc per copy out"] = \
            (f"{need / relayed / 1000:.1f} us (dec {dec / 1000:.1f}, MD5 {md5 / 1000:.1f}, enc {enc / 1000:.1f}); "
             f"cold {need_cold / relayed / 1000:.1f} us")
        self.fig[f"  {tag}: CPU / cipher+digest"] = \
            (f"{work / need:.2f}x (cold {work / need_cold:.2f}x; hosts {min(per_host):.2f}x-{max(per_host):.2f}x)",
             "<= 1.2x")
        self.fig[f"  {tag}: same, duplicates' dec+MD5 too"] = \
            f"{spent_all / need_all:.2f}x (all hosts; {received / relayed:.2f} copies in per relay)"
        idle = [v / 1e7 for v in rec["idle_rate"].values()]
        self.fig[f"  {tag}: idle rate subtracted (mean, max)"] = f"{sum(idle) / len(idle):.2f} %, {max(idle):.2f} %"
        log(f"relaycost: {label}: the hosts that relayed used {used_sum / 1e6:.1f} ms over {rec['dt']:.1f} s, "
            f"{(used_sum - work) / 1e6:.1f} ms of it at their idle rates, for {relayed} relays")

    # --- bench figures ----------------------------------------------------

    def resources(self):
        m = self.m
        four = [i for i in range(m.n) if m.links_of(i) == 4]
        rss = [m.rss_kib(i) for i in four if m.rss_kib(i)]
        fds = [m.fds(i) for i in four if m.fds(i)]
        self.fig["resident per node with 4 links (mean, max)"] = \
            (f"{sum(rss) / len(rss) / 1024:.1f} MiB, {max(rss) / 1024:.1f} MiB", "<= 10 MB")
        mem = [m.memory_kib(i) for i in four]
        mem = [x for x in mem if x and "RssAnon" in x and "Pss" in x]
        if mem:
            self.fig["  of it the node's own (anonymous), mean"] = f"{sum(x['RssAnon'] for x in mem) / len(mem) / 1024:.1f} MiB"
            self.fig["  proportional (shared pages divided), mean"] = f"{sum(x['Pss'] for x in mem) / len(mem) / 1024:.1f} MiB"
        self.fig["descriptors per node with 4 links (mean, max)"] = f"{sum(fds) / len(fds):.1f}, {max(fds)}"
        hz = os.sysconf("SC_CLK_TCK")
        time.sleep(5)  # past the start-up announcements
        t0 = {i: m.cpu_ticks(i) for i in range(m.n)}
        w0 = time.time()
        time.sleep(self.args.idle_seconds)
        dt = time.time() - w0
        cpu = [(m.cpu_ticks(i) - t0[i]) / hz / dt * 100 for i in range(m.n) if t0[i] is not None]
        self.fig["idle CPU per node (mean, max)"] = (f"{sum(cpu) / len(cpu):.2f} %, {max(cpu):.2f} %", "<= 0.5 %")

    def big_transfer(self):
        m = self.m
        hz = os.sysconf("SC_CLK_TCK")
        self.search_check(self.origin, strict=False)
        cid = m.client_ids[self.three_host]
        path = meshlab.distances(m.adj, self.three_host)
        # The hosts on one shortest path from the origin to the holder.
        on_path = [self.origin]
        while on_path[-1] != self.three_host:
            u = on_path[-1]
            on_path.append(min((v for v in m.adj[u] if path[v] == path[u] - 1), default=self.three_host))
        t0 = {i: m.cpu_ticks(i) for i in range(m.n)}
        out, dt = self.get(self.origin, "bigfile.bin", cid, 64 << 20, wait=1800)
        cpu = {i: (m.cpu_ticks(i) - t0[i]) / hz / dt * 100 for i in range(m.n) if t0[i] is not None}
        check(meshlab.sha1_file(out) == meshlab.sha1_file(self.big_file), "64 MiB file: SHA-1 differs")
        os.unlink(out)
        hops = len(on_path) - 1
        log(f"64 MiB from h{self.three_host} across {hops} hops in {dt:.0f} s")
        self.fig[f"64 MiB across {hops} hops"] = f"{(64 << 20) / dt / 1024 / 1024:.2f} MiB/s"
        self.fig["CPU per node on the path during it (mean, max)"] = \
            f"{sum(cpu[i] for i in on_path) / len(on_path):.1f} %, {max(cpu[i] for i in on_path):.1f} %"
        rest = [v for i, v in cpu.items() if i not in on_path]
        self.fig["CPU per node off the path during it (mean)"] = f"{sum(rest) / max(1, len(rest)):.2f} %"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--nodes", type=int, default=12)
    ap.add_argument("--scenarios", default="reach,far,churn")
    ap.add_argument("--bench", action="store_true", help="measure and print the figures")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--searches", type=int, default=20)
    ap.add_argument("--search-wait", type=int, default=3)
    ap.add_argument("--churn-rounds", type=int, default=5)
    ap.add_argument("--far-bytes", type=int, default=1 << 20)
    ap.add_argument("--delay-bytes", type=int, default=1 << 20)
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    ap.add_argument("--slack", type=float, default=10.0, help="seconds allowed beyond the backoff bound")
    ap.add_argument("--rss-slack-kib", type=int, default=1024)
    ap.add_argument("--flood-count", type=int, default=40, help="relaycost in the test run: broadcasts flooded")
    ap.add_argument("--flood-rate", type=float, default=20.0, help="relaycost in the test run: a second")
    ap.add_argument("--relay-count", type=int, default=600, help="relaycost bench: broadcasts in default mode")
    ap.add_argument("--relay-rate", type=float, default=20.0, help="relaycost bench: a second in default mode")
    ap.add_argument("--relay-fast", action="store_true",
                    help="relaycost bench: a second round with fastlinks=1 and conspeed 20000 on every host")
    ap.add_argument("--relay-fast-count", type=int, default=3000)
    ap.add_argument("--relay-fast-rate", type=float, default=250.0)
    ap.add_argument("--routers", type=int, default=0,
                    help="half the hosts behind this many home routers (the routed scenarios)")
    ap.add_argument("--linktimeout", type=int, default=90, help="with --routers: every host's linktimeout")
    ap.add_argument("--usertimeout", type=int, default=120, help="the nodes' linkusertimeout (their default)")
    ap.add_argument("--conntrack-timeout", type=int, default=60, help="routers: idle established connection, s")
    ap.add_argument("--idle-conntrack", type=int, default=20, help="idle: the routers' time-out meanwhile")
    ap.add_argument("--idle-quiet", type=float, default=75.0, help="idle: seconds without searches")
    ap.add_argument("--stale-wait", type=float, default=50.0,
                    help="blackhole: seconds a host stays away before it comes back with the same key")
    ap.add_argument("--link-delay", type=int, default=80, help="lossdelay: ms per link")
    ap.add_argument("--link-jitter", type=int, default=20, help="lossdelay: +- ms per link")
    ap.add_argument("--link-loss", type=float, default=2.0, help="lossdelay: per cent per link")
    ap.add_argument("--link-band", type=int, default=1 << 20, help="lossdelay: bytes a second at each end")
    ap.add_argument("--home-bytes", type=int, default=1 << 20)
    ap.add_argument("--loss-bytes", type=int, default=4 << 20)
    ap.add_argument("--require", action="store_true", help="fail instead of skipping without root")
    ap.add_argument("--keep", action="store_true", help="keep the hosts' folders (logs) afterwards")
    args = ap.parse_args()
    known = ROUTED_ALL if args.routers else ALL
    args.scenarios = known if args.scenarios == "all" else args.scenarios.split(",")
    unknown = set(args.scenarios) - set(known)
    if unknown:
        ap.error(f"unknown scenarios {sorted(unknown)}" + (" with --routers" if args.routers else ""))
    # Two homes at least: the routed scenarios fetch from one home to another.
    if args.routers and not 2 <= args.routers <= args.nodes // 2:
        ap.error("--routers is 2 to half the hosts")
    if not 4 <= args.nodes <= 250:
        ap.error("--nodes is 4 to 250")

    def cannot_run(text):
        """A failure with --require, else a skip."""
        if args.require:
            print(text, file=sys.stderr)
            return 1
        print(text + "; skipped", file=sys.stderr)
        print("0 passed, 0 failed, 1 skipped")
        return 0

    tools = ["ip"] + (["nft", "sysctl", "ss"] if "partition" in args.scenarios or args.routers else []) + \
        (["vde_switch", "wirefilter"] if {"delay", "lossdelay"} & set(args.scenarios) else [])
    if os.geteuid() != 0 or any(shutil.which(t) is None for t in tools):
        return cannot_run("mesh: needs root and " + ", ".join(tools))
    probe = f"km{os.getpid():x}-probe"
    made = subprocess.run(["ip", "netns", "add", probe], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if made.returncode != 0:
        return cannot_run(f"mesh: cannot make a network namespace here ({made.stderr.strip()})")
    subprocess.run(["ip", "netns", "del", probe], stdin=subprocess.DEVNULL, capture_output=True)
    exes = ["kestasrv", "kestakey", "kestapeer"] + (["broadcast_flood_bench"] if "relaycost" in args.scenarios else [])
    for exe in exes:
        if not os.access(os.path.join(args.build, exe), os.X_OK):
            print(f"mesh: {args.build}/{exe} missing", file=sys.stderr)
            return 1

    meshlab.install_signal_cleanup()
    passed = failed = 0
    # Far transfers want a pair four hops apart; small meshes are drawn again until one exists.
    keys = {"linktimeout": args.linktimeout} if args.routers else {}
    m = meshlab.Mesh(args.build, args.nodes, seed=args.seed, min_diameter=4 if "far" in args.scenarios else 0,
                     routers=args.routers, profile_keys=keys, conntrack_timeout=args.conntrack_timeout)
    ok = False
    try:
        t0 = time.time()
        r = Run(m, args)
        log(f"{m.n} hosts{f' ({len(m.home)} behind {m.routers} routers)' if m.routers else ''}, {len(m.edges)} "
            f"edges, diameter {meshlab.diameter(m.adj)}; in {m.root}")
        m.make_namespaces()
        m.make_nodes()
        r.prepare_files()
        m.start_all()
        took = m.wait_whole(60 + m.n * 0.5)
        log(f"mesh whole {took:.1f} s after start ({time.time() - t0:.0f} s with set-up)")
        if args.bench:
            r.fig["hosts, edges, diameter"] = f"{m.n}, {len(m.edges)}, {meshlab.diameter(m.adj)}"
            if m.routers:
                r.fig["  behind home routers"] = f"{len(m.home)} hosts, {m.routers} routers"
            r.fig["mesh whole after start"] = f"{took:.1f} s"
            if not m.routers:
                r.resources()
        for name in known:
            if name not in args.scenarios:
                continue
            try:
                getattr(r, name)()
                passed += 1
                print(f"PASS {name}", flush=True)
            except (Failure, AssertionError, RuntimeError, OSError, KeyError) as e:
                failed += 1
                print(f"FAIL {name}: {e}", flush=True)
            if name == "far" and args.bench:
                try:
                    r.big_transfer()
                except (Failure, AssertionError, RuntimeError, OSError, KeyError) as e:
                    failed += 1
                    print(f"FAIL 64 MiB transfer: {e}", flush=True)
        if args.bench:
            r.fig["searches: answers missing within reach"] = \
                (f"{r.missed} of {r.wanted} in {r.searched} searches", "0 (every node within reach answers)")
            print(f"\nmesh bench, N = {m.n}:")
            print(f"  {'figure':52s} {'measured':44s} target")
            for k, v in r.fig.items():
                value, target = v if isinstance(v, tuple) else (v, "")
                print(f"  {k:52s} {value:44s} {target}")
        ok = failed == 0
    finally:
        m.close(keep=args.keep)
    print(f"{passed} passed, {failed} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
