#!/usr/bin/env python3
"""The simulator against the namespace bench on the same mesh: the graph of
N hosts that meshlab draws from --seed, the same delay on every host's link,
and the same searches from the same hosts with relayhigherttl 0 and 1. Prints
reach (answers back at the searching client, of the hosts within reach) and
messages per search against the directed edges, side by side. Needs root,
vde2 and the build's kestasrv, kestakey, kestapeer and simulate.
  bench/sim_vs_mesh.py [--build build] [--nodes 50] [--seed 1] [--searches 20]
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "mesh"))
import meshlab  # noqa: E402
from meshlab import REACH_HOPS, distances, log  # noqa: E402


def graph_text(adj):
    lines = [str(len(adj))]
    for a in sorted(adj):
        lines += [f"{a} {b}" for b in sorted(adj[a]) if b > a]
    return "\n".join(lines) + "\n"


def copies_of(m, guid):
    """Per host, the copies of one broadcast it sent, relayed, or relayed once
    more (relayhigherttl), from the trace lines."""
    pat = re.compile(r"broadcast " + guid + r" (?:sent|relayed|relayed again): .* to (\d+) links")
    out = {}
    for i in range(m.n):
        with open(os.path.join(m.host_dir(i), "log"), errors="replace") as f:
            counts = [int(x.group(1)) for x in pat.finditer(f.read())]
        if counts:
            out[i] = counts
    return out


def bench_side(m, origins, wait):
    rows = {}
    for rule in (0, 1):
        m.restart_all({"relayhigherttl": rule})
        m.wait_whole(60 + m.n * 0.5)
        per = []
        for o in origins:
            r = m.search(o, wait=wait)
            want = {v for v, k in distances(m.adj, o).items() if k <= REACH_HOPS}
            got = set(r["answers"]) & want
            copies = copies_of(m, r["guid"]) if r["guid"] else {}
            sent = sum(sum(c) for c in copies.values()) + 1
            directed = sum(len(m.adj[h]) for h in copies) + 1
            per.append((o, len(got), len(want), sent / directed))
        rows[rule] = per
    return rows


def sim_side(build, adj, origins, wait, delay, jitter, seed):
    with tempfile.NamedTemporaryFile("w", suffix=".graph", delete=False) as f:
        f.write(graph_text(adj))
        path = f.name
    try:
        cmd = [os.path.join(build, "simulate"), "--graph", path, "--seed", str(seed), "--delay", str(delay),
               "--jitter", str(jitter), "--origins", ",".join(map(str, origins)), "--window", str(wait + 1),
               "--quiet", "0", "--json"]
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=1800, check=True,
                             stdin=subprocess.DEVNULL).stdout
    finally:
        os.unlink(path)
    print(out, end="")
    js = json.loads([l for l in out.splitlines() if l.startswith("JSON ")][-1][5:])
    rows = {}
    for rule in (0, 1):
        r = js["rules"][str(rule)]
        rows[rule] = [(o, got, want, ratio) for (o, got, want), ratio in zip(r["origins"], r["ratios"])]
    return rows


def totals(per):
    got = sum(p[1] for p in per)
    want = sum(p[2] for p in per)
    return got / want if want else float("nan"), sum(p[3] for p in per) / len(per), max(p[3] for p in per)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--nodes", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--searches", type=int, default=20)
    ap.add_argument("--wait", type=int, default=4, help="seconds each search waits for answers")
    ap.add_argument("--delay", type=int, default=10, help="ms of each host's filter (a link crosses two)")
    ap.add_argument("--jitter", type=int, default=2, help="+- ms of each host's filter")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("sim_vs_mesh: needs root (network namespaces)", file=sys.stderr)
        return 1
    build = os.path.abspath(args.build)
    meshlab.install_signal_cleanup()
    m = meshlab.Mesh(build, args.nodes, seed=args.seed)
    rnd = random.Random(args.seed * 101 + 7)
    origins = [rnd.randrange(args.nodes) for _ in range(args.searches)]
    try:
        m.make_namespaces()
        m.make_nodes()
        m.start_all()
        m.wait_whole(60 + m.n * 0.5)
        m.add_delay(args.delay, args.jitter)
        bench = bench_side(m, origins, args.wait)
    finally:
        m.close()
    log("namespace bench done; the simulator on the same graph")
    sim = sim_side(build, m.adj, origins, args.wait, args.delay, args.jitter, args.seed)
    print(f"\n{args.nodes} hosts, {len(m.edges)} edges, seed {args.seed}, {args.delay}+-{args.jitter} ms at each end "
          f"of a link, {len(origins)} searches from the same hosts")
    print(f"  {'rule':18s} {'figure':40s} {'namespaces':>12s} {'simulator':>12s} {'difference':>11s}")
    worst = 0.0
    for rule in (0, 1):
        b, s = totals(bench[rule]), totals(sim[rule])
        for name, bv, sv in (("reach (answers within reach)", b[0], s[0]),
                             ("messages per search / directed, mean", b[1], s[1]),
                             ("messages per search / directed, max", b[2], s[2])):
            diff = (sv - bv) / bv * 100 if bv else float("nan")
            worst = max(worst, abs(diff))
            print(f"  relayhigherttl={rule:<3d} {name:40s} {bv:12.4f} {sv:12.4f} {diff:+10.1f}%")
    print(f"  largest difference {worst:.1f}% (target: within 10%)")
    return 0 if worst <= 10.0 else 1


if __name__ == "__main__":
    sys.exit(main())
