#!/usr/bin/env python3
"""The relaying node's CPU per relayed 2 KiB message beside the cipher and
digest work that message cannot avoid (decrypt 2088 bytes, check the MD5 of
2048, encrypt 2088 bytes again), from build/relay_bench, best of several
rounds on one core so that load from other processes hits both alike.

usage: bench/relay_cost.py [--build DIR] [--rounds N] [--cpu N]
(defaults: build, 3 rounds, CPU 0; the target is at most 1.2x).
"""
import argparse
import json
import os
import subprocess
import sys

CASES = {
    # relay_bench arguments: conspeed (send window), cipher on, fastlinks
    "128/1/0": "2 KiB windows (conspeed 128)",
    "30000/1/0": "32 KiB windows (conspeed 30000)",
    "30000/1/1": "32 KiB windows, fastlinks",
}


def run(bench, cpu):
    out = subprocess.run(["taskset", "-c", str(cpu), bench,
                          "--benchmark_filter=RelayBroadcast/.*/1/|RelayReply/.*/1/|RelayCipherShare",
                          "--benchmark_min_time=0.3", "--benchmark_repetitions=2", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True).stdout
    best = {}
    for x in json.loads(out)["benchmarks"]:
        if x.get("run_type") != "iteration":
            continue
        v = x.get("relay_node_ns_per_msg", x["cpu_time"])
        best[x["run_name"]] = min(best.get(x["run_name"], float("inf")), v)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpu", type=int, default=0)
    o = ap.parse_args()
    bench = os.path.join(o.build, "relay_bench")
    if not os.access(bench, os.X_OK):
        print(f"relay_cost: {bench} missing (build with -DKESTA_BENCH=ON)", file=sys.stderr)
        return 1
    best = {}
    for _ in range(o.rounds):
        for k, v in run(bench, o.cpu).items():
            best[k] = min(best.get(k, float("inf")), v)
    share = best["BM_RelayCipherShare"]
    print(f"cipher and digest of one relayed 2 KiB message: {share / 1000:.2f} us")
    print(f"best of {o.rounds} rounds on CPU {o.cpu}; the relaying node's time per message (target <= 1.2x):")
    for kind in ("RelayBroadcast", "RelayReply"):
        for args, text in CASES.items():
            v = best.get(f"BM_{kind}/{args}")
            if v is None:
                continue
            what = "broadcast" if kind == "RelayBroadcast" else "reply"
            print(f"  {what:9} {text:34} {v / 1000:7.2f} us = {v / share:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
