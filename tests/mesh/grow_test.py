"""A mesh that grows from one seed, in network namespaces.

  grow_test.py --build build --nodes 10
  grow_test.py --build build --nodes 200 --bench

Every host has a public-style address of 11.77.0.0/16 on one bridge (the
test's own namespaces only); each lists only the seed (host 0) in connectto
and runs with autoconnect=4, the seed announcing its address with
forceip_dynip_mo=1 and no limit on its incoming links. The test waits until every host has at least 4 links
(or all it can have), checks that searches reach every host, kills the seed
and checks that the rest stays connected and searchable. Exit status 0 when
everything held. Namespaces and processes are removed by their own names and
ids at the end, also on failure.
"""

import argparse
import collections
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from meshlab import PORT, log, public_address, mac  # noqa: E402

SEED = 0
K = 4


class GrowMesh(meshlab.Mesh):
    """Public hosts, each knowing only the seed."""

    def __init__(self, build, n, seed=1, keys=None):
        super().__init__(build, n, seed=seed, loglevel=5, profile_keys=keys)
        self.listed = {i: ([] if i == SEED else [SEED]) for i in range(n)}
        self.by_addr = {public_address(i): i for i in range(n)}

    def addr(self, i):
        return public_address(i)

    def neighbours(self, i):
        # Any host may link to any other.
        return [(self.addr(j), mac(j)) for j in range(self.n) if j != i]

    def write_profile(self, i, d, nick):
        super().write_profile(i, d, nick)
        if i >= self.n:
            return
        extra = [f"autoconnect={K}"]
        if i == SEED:
            # Every host dials the seed first: its incoming limit must hold them all.
            extra += ["forceip_dynip_mo=1", f"forceip_name={self.addr(i)}", "limit_in_cons=0"]
        with open(os.path.join(d, "default.pr0"), "a") as f:
            f.write("\n".join(extra) + "\n")

    def link_graph(self, hosts=None):
        """Who holds an established link with whom on the mesh port, from each
        host's sockets (its own peer, from its own address, left out)."""
        adj = {i: set() for i in range(self.n)}
        for i in hosts if hosts is not None else range(self.n):
            r = meshlab.run(["ip", "netns", "exec", self.ns(i), "ss", "-Htn", "state", "established"], check=False)
            for line in r.stdout.splitlines():
                f = line.split()
                if len(f) < 4:
                    continue
                local, remote = f[-2], f[-1]
                if not (local.endswith(f":{PORT}") or remote.endswith(f":{PORT}")):
                    continue
                j = self.by_addr.get(remote.rsplit(":", 1)[0])
                if j is not None and j != i:
                    adj[i].add(j)
        return adj


def check(cond, text):
    if not cond:
        raise AssertionError(text)


def components(adj, alive):
    seen, parts = set(), 0
    for s in alive:
        if s in seen:
            continue
        parts += 1
        stack = [s]
        seen.add(s)
        while stack:
            a = stack.pop()
            for b in adj[a]:
                if b in alive and b not in seen:
                    seen.add(b)
                    stack.append(b)
    return parts


def eccentricity_max(adj, alive):
    worst = 0
    for s in alive:
        d = meshlab.distances({a: [b for b in adj[a] if b in alive] for a in alive}, s)
        worst = max(worst, max(d.values()))
    return worst


def wait_for_k(m, alive, limit):
    """Seconds until every alive host has K links or all the others; raises past limit."""
    t0 = time.time()
    want = min(K, len(alive) - 1)
    while True:
        adj = m.link_graph(alive)
        short = [i for i in alive if len(adj[i] & alive) < want]
        if not short:
            return time.time() - t0, adj
        if time.time() - t0 > limit:
            raise AssertionError(f"after {limit:.0f} s {len(short)} hosts have fewer than {want} links, e.g. "
                                 f"{[(i, sorted(adj[i])) for i in short[:5]]}")
        time.sleep(1.0)


def search_all(m, origins, alive, fig, tag, wait):
    ratios = []
    for o in origins:
        r = m.search(o, wait=wait)
        missing = sorted(alive - set(r["answers"]))
        check(r["rc"] == 0, f"{tag}: the search at h{o} failed: {r['err'][-3:]}")
        check(not missing, f"{tag}: the search at h{o} was not answered by {missing[:10]}")
        extra = [h for h, c in r["answers"].items() if c != 1]
        check(not extra, f"{tag}: hosts answered more than once: {extra[:10]}")
        if r["guid"]:
            copies = m.broadcast_copies(r["guid"])
            adj = m.link_graph(alive)
            sent = sum(sum(c) for c in copies.values()) + 1
            directed = sum(len(adj[h] & alive) for h in copies) + 1
            ratios.append(sent / directed)
    if ratios:
        fig[f"{tag}: messages per search / directed edges"] = (f"max {max(ratios):.3f}", "<= 1.3")


def check_books(m, alive):
    """Every alive host's book is owner-only and holds only public-style entries of other hosts."""
    sizes = []
    for i in alive:
        path = os.path.join(m.host_dir(i), "addresses.txt")
        if not os.path.exists(path):
            sizes.append(0)
            continue
        check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, f"h{i}: {path} is not owner-only")
        n = 0
        with open(path) as f:
            for line in f:
                if line.startswith("#"):
                    continue
                addr = line.split(" ", 1)[0].rsplit(":", 1)[0]
                check(addr in m.by_addr and addr != m.addr(i), f"h{i}: unexpected entry {line.strip()}")
                n += 1
        sizes.append(n)
    return sizes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--nodes", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--limit", type=float, default=180.0, help="seconds allowed to reach k links")
    ap.add_argument("--searches", type=int, default=3)
    ap.add_argument("--search-wait", type=int, default=4)
    ap.add_argument("--relayhigherttl", type=int, default=1, help="the hosts' relayhigherttl")
    ap.add_argument("--bench", action="store_true", help="print the figures beside their targets")
    ap.add_argument("--require", action="store_true", help="fail instead of skipping without root")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    if not 5 <= args.nodes <= 250:
        ap.error("--nodes is 5 to 250")

    tools = ["ip", "ss"]
    if os.geteuid() != 0 or any(shutil.which(t) is None for t in tools):
        text = "grow: needs root and " + ", ".join(tools)
        print(text if args.require else text + "; skipped", file=sys.stderr)
        return 1 if args.require else 0
    for exe in ("kestasrv", "kestakey", "kestapeer"):
        if not os.access(os.path.join(args.build, exe), os.X_OK):
            print(f"grow: {args.build}/{exe} missing", file=sys.stderr)
            return 1

    meshlab.install_signal_cleanup()
    m = GrowMesh(args.build, args.nodes, seed=args.seed, keys={"relayhigherttl": args.relayhigherttl, "linktimeout": 90})
    fig = collections.OrderedDict()
    ok = False
    try:
        m.make_namespaces()
        m.make_nodes()
        alive = set(range(m.n))
        m.start_all()
        took, adj = wait_for_k(m, alive, args.limit)
        degrees = sorted(len(adj[i]) for i in alive)
        log(f"{m.n} hosts: every host at >= {K} links {took:.1f} s after start; degrees {degrees[0]}..{degrees[-1]}")
        fig["time to k links (all hosts)"] = (f"{took:.1f} s", f"<= {args.limit:.0f} s")
        fig["link graph diameter"] = (str(eccentricity_max(adj, alive)), "<= 8")
        fig["links per host"] = f"{degrees[0]} to {degrees[-1]}, mean {sum(degrees) / len(degrees):.1f}"
        origins = [1 + (k * 7) % (m.n - 1) for k in range(args.searches)]
        search_all(m, origins, alive, fig, "with the seed", args.search_wait)

        m.kill(SEED)
        alive.discard(SEED)
        took2, adj = wait_for_k(m, alive, args.limit)
        check(components(adj, alive) == 1, "the mesh fell apart after the seed went")
        fig["links back to k after the seed went"] = f"{took2:.1f} s"
        fig["link graph diameter without the seed"] = (str(eccentricity_max(adj, alive)), "<= 8")
        search_all(m, origins, alive, fig, "without the seed", args.search_wait)
        # The books reach the disk on the 30 s timer.
        time.sleep(31)
        sizes = check_books(m, alive)
        check(min(sizes) > 0, f"hosts without an address book: {[i for i, s in zip(sorted(alive), sizes) if s == 0]}")
        fig["address book entries per host"] = f"{min(sizes)} to {max(sizes)}"
        ok = True
        print("PASS grow", flush=True)
    except (AssertionError, RuntimeError, OSError) as e:
        print(f"FAIL grow: {e}", flush=True)
    finally:
        m.close(keep=args.keep)
    if args.bench or not ok:
        print(f"\ngrow, N = {m.n}:")
        for k, v in fig.items():
            value, target = v if isinstance(v, tuple) else (v, "")
            print(f"  {k:48s} {value:24s} {target}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
