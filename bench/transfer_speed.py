#!/usr/bin/env python3
"""Moves a file between nodes on loopback and prints MB/s beside one
Blowfish cumulative encryption pass measured in the same run, with the CPU
each node spent per MB.

Paths: "direct" is `kestapeer get` from a kestasrv that shares the file;
"relay" is `kestapeer get --from` a kestasrv that shares the file and keeps
a link (`connectto`) to the kestasrv the peer links to, which relays every
request and chunk. Modes:
"default" (both ends as described: 33 ms ticks) and "fast" (fastlinks on
every node). A case ending in "-verified" has the sender compute the
file's SHA-1 (maxsizesha above the file's size) and the peer check it; the
others set maxsizesha=0, so nothing is hashed and the two sit side by side. The rounds alternate the cases and the cipher pass, and the
best of each is kept, since the machine is shared with other work.

usage: bench/transfer_speed.py [--build DIR] [--mib N] [--default-mib N]
                               [--rounds N] [--conspeed N] [--only CASE,...]
(defaults: build, 256 MiB in fast mode, 2 MiB in default mode, which moves
about 120 KB/s; 3 rounds; conspeed 20000 for fast mode, 128 for default).
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

CLK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """User plus system CPU of a running process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def sha1_of(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Bench:
    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.procs = []

    def tool(self, name):
        return os.path.join(self.build, name)

    def node_dir(self, name, server=False):
        d = os.path.join(self.work, name)
        os.makedirs(d, exist_ok=True)
        if server:
            shutil.copy(self.tool("kestasrv"), d)
        subprocess.run([self.tool("kestakey"), "init", "--bits", "2048", "--no-password", d],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.work, name + ".key"), "w") as f:
            subprocess.run([self.tool("kestakey"), "export", "--no-password", "--name", name, d],
                           check=True, stdout=f)
        return d

    def trust(self, d, other):
        subprocess.run([self.tool("kestakey"), "trust", os.path.join(self.work, other + ".key"), d],
                       check=True, stdout=subprocess.DEVNULL)

    @staticmethod
    def profile(d, **keys):
        with open(os.path.join(d, "default.pr0"), "w") as f:
            f.write("[profile]\n")
            for k, v in keys.items():
                f.write(f"{k}={v}\n")
        for stale in ("default.pr2",):
            p = os.path.join(d, stale)
            if os.path.exists(p):
                os.remove(p)

    def start(self, args, cwd, log):
        p = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=open(log, "w"))
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs.remove(p)

    def stop_all(self):
        for p in list(self.procs):
            self.stop(p)

    def peer(self, d, port, fast, *args, wait=None):
        cmd = [self.tool("kestapeer"), "--dir", d]
        if fast:
            cmd.append("--fast")
        cmd += [f"127.0.0.1:{port}"] + list(args)
        if wait is not None:
            cmd += ["--wait", str(wait)]
        return cmd


def wait_listening(port, limit=10.0):
    end = time.time() + limit
    while time.time() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.1)
    return False


def wait_for_line(path, text, limit=15.0):
    end = time.time() + limit
    while time.time() < end:
        with open(path, errors="replace") as f:
            if text in f.read():
                return True
        time.sleep(0.1)
    return False


def run_get(b, peer_dir, port, fast, file_id, name, out_dir, sender_pids, from_id=None):
    """Runs one get; returns (seconds, peer CPU s, {pid: CPU s})."""
    for f in os.listdir(out_dir):
        os.remove(os.path.join(out_dir, f))
    args = ["get", str(file_id), name]
    if from_id:
        args += ["--from", from_id]
    before = {pid: cpu_seconds(pid) for pid in sender_pids}
    ru0 = os.times()
    t0 = time.time()
    r = subprocess.run(b.peer(peer_dir, port, fast, *args, wait=60), cwd=out_dir,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    t1 = time.time()
    ru1 = os.times()
    after = {pid: cpu_seconds(pid) for pid in sender_pids}
    if r.returncode != 0:
        raise RuntimeError(f"get failed: {r.stderr.strip()}")
    peer_cpu = (ru1.children_user - ru0.children_user) + (ru1.children_system - ru0.children_system)
    return t1 - t0, peer_cpu, {pid: after[pid] - before[pid] for pid in sender_pids}, r.stdout


# The described pacing of a default node: run passes per tick and the send
# window by conspeed (both ends alike), a 4,144-byte message per chunk.
def run_passes(c):
    return 1 + (c >= 64) + (c >= 384) + 2 * (c >= 1600) + 3 * (c >= 20000)


def chunk_window(c):
    return 512 if c < 64 else 2048 if c < 384 else 4096 if c < 1600 else 8192 if c < 20000 else 32768


def default_cap(c):
    """Bytes of file per second: one chunk per transfer step, a window per pass."""
    passes = run_passes(c)
    chunks_per_tick = min(passes, passes * chunk_window(c) / 4144)
    return chunks_per_tick * 4096 / 0.033


UNITS = {"B": 1, "KiB": 1024, "MiB": 1024 ** 2, "GiB": 1024 ** 3}


def reported_rate(stdout):
    """The rate kestapeer reports for the download itself (from its first
    request to its end, without linking), in bytes per second."""
    m = re.search(r"fetched .*, ([0-9.]+) (B|KiB|MiB|GiB)/s", stdout)
    return float(m.group(1)) * UNITS[m.group(2)] if m else 0.0


def blowfish_pass(build):
    """Bytes per second of one cumulative Blowfish encryption pass."""
    out = subprocess.run([os.path.join(build, "symmetric_bench"),
                          "--benchmark_filter=^bf_encrypt_cumulative$", "--benchmark_format=json",
                          "--benchmark_min_time=0.3"], capture_output=True, text=True, check=True).stdout
    return json.loads(out)["benchmarks"][0]["bytes_per_second"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--default-mib", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--conspeed", type=int, default=20000)
    ap.add_argument("--default-conspeed", type=int, default=128)
    ap.add_argument("--only", default="direct-default,direct-fast,direct-fast-verified,relay-default,relay-fast,"
                                      "relay-fast-verified")
    o = ap.parse_args()
    build = os.path.abspath(o.build)
    cases = o.only.split(",")
    work = tempfile.mkdtemp(prefix="kesta-transfer-")
    b = Bench(build, work)
    try:
        srv = b.node_dir("srv", server=True)   # direct: serves the file
        rel = b.node_dir("rel", server=True)   # relay: between holder and peer
        hold = b.node_dir("hold", server=True)  # relay: a server linked to it, holding the file
        peer = b.node_dir("peer")              # fetches
        for a, c in (("srv", "peer"), ("peer", "srv"), ("rel", "peer"), ("peer", "rel"),
                     ("rel", "hold"), ("hold", "rel")):
            b.trust(os.path.join(work, a), c)
        share = {}
        for mib in sorted({o.mib, o.default_mib}):
            d = os.path.join(work, f"share{mib}")
            os.makedirs(d)
            path = os.path.join(d, f"bench-{mib}.bin")
            with open(path, "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
            share[mib] = (d, os.path.basename(path), sha1_of(path))
        out_dir = os.path.join(work, "out")
        os.makedirs(out_dir)
        hold_id = "0123456789ABCDEF0123456789ABCDEF"

        best = {}
        ratios = {}  # case -> the sender's CPU per MB over this round's own cipher pass, per round
        cipher = 0.0
        for rnd in range(o.rounds):
            round_cipher = blowfish_pass(build)
            cipher = max(cipher, round_cipher)
            for case in cases:
                path_kind, mode, *extra = case.split("-")
                fast = mode == "fast"
                verified = extra == ["verified"]
                mib = o.mib if fast else o.default_mib
                conspeed = o.conspeed if fast else o.default_conspeed
                share_dir, name, digest = share[mib]
                port = free_port()
                flags = dict(conspeed=conspeed, fastlinks=1 if fast else 0, loglevel=2)
                b.profile(peer, nick="peer", **flags)
                sha = dict(maxsizesha=mib + 1 if verified else 0)
                if path_kind == "direct":
                    b.profile(srv, nick="srv", port=port, databasepath=share_dir, storepass=1, keypass="", **sha, **flags)
                    server = b.start(["./kestasrv", "-i"], srv, os.path.join(work, "srv.log"))
                    nodes = {"server": server}
                    if not wait_listening(port):
                        raise RuntimeError("the server does not listen")
                    # The server's share database lists the one file as id 0.
                    time.sleep(0.5)
                    t, peer_cpu, cpu, out = run_get(b, peer, port, fast, 0, name, out_dir, [server.pid])
                else:
                    b.profile(rel, nick="rel", port=port, storepass=1, keypass="", **flags)
                    relay = b.start(["./kestasrv", "-i"], rel, os.path.join(work, "rel.log"))
                    if not wait_listening(port):
                        raise RuntimeError("the relay does not listen")
                    # The holder is a server that keeps a link to the relay
                    # and offers no direct link, so every chunk is relayed.
                    hold_log = os.path.join(work, "hold.log")
                    b.profile(hold, nick="hold", clientid128=hold_id, databasepath=share_dir, port=free_port(),
                              storepass=1, keypass="", directxfers=0, connectto=f"127.0.0.1:{port}", **sha,
                              **dict(flags, loglevel=4))
                    holder = b.start(["./kestasrv", "-i"], hold, hold_log)
                    if not wait_for_line(hold_log, "link up"):
                        raise RuntimeError("the holder did not link to the relay")
                    nodes = {"relay": relay, "holder": holder}
                    time.sleep(0.5)
                    t, peer_cpu, cpu, out = run_get(b, peer, port, fast, 0, name, out_dir,
                                                    [relay.pid, holder.pid], from_id=hold_id)
                got = os.path.join(out_dir, name)
                if sha1_of(got) != digest:
                    raise RuntimeError(f"{case}: the copy differs")
                if ("SHA-1 " + digest.upper() + " VERIFIED" in out.upper()) != verified:
                    raise RuntimeError(f"{case}: the peer's report on the SHA-1 is not as set: {out.strip()}")
                mb = mib * 1048576 / 1e6
                rate = reported_rate(out) / 1e6
                rec = {"s": t, "MB/s": rate, "wall MB/s": mb / t, "peer": peer_cpu / mb * 1000,
                       "core": {"peer": peer_cpu / t}}
                for role, p in nodes.items():
                    rec[role] = cpu[p.pid] / mb * 1000
                    rec["core"][role] = cpu[p.pid] / t
                # Against the pass of the same round: a burst of load then
                # slows both alike, which the best of all rounds would not.
                sender_ms = rec.get("server", rec.get("holder"))
                ratios.setdefault(case, []).append(sender_ms / (1000 / (round_cipher / 1e6)))
                for p in nodes.values():
                    b.stop(p)
                print(f"round {rnd + 1}: {case:15} {mib:4} MiB in {t:7.2f} s ({rec['wall MB/s']:.3f} MB/s with"
                      f" linking), download {rec['MB/s']:.3f} MB/s", flush=True)
                if case not in best or rec["MB/s"] > best[case]["MB/s"]:
                    best[case] = rec

        cipher_mb = cipher / 1e6
        cipher_ms = 1000 / cipher_mb
        cap = default_cap(o.default_conspeed)
        print()
        print(f"one Blowfish cumulative encryption pass: {cipher_mb:.1f} MB/s = {cipher_ms:.2f} ms CPU per MB")
        print(f"default mode cap at conspeed {o.default_conspeed}: {cap / 1e6:.4f} MB/s"
              f" ({cap / 1024:.1f} KiB/s: a 33 ms tick, {run_passes(o.default_conspeed)} passes of one chunk"
              f" and one {chunk_window(o.default_conspeed)}-byte window each)")
        print(f"best of {o.rounds} alternating rounds; MB/s of the download as kestapeer reports it"
              " (linking excluded); CPU of each whole run in ms per MB moved and in share of one core:")
        roles = ("server", "holder", "relay", "peer")
        for case in cases:
            r = best[case]
            per_mb = " ".join(f"{k} {r[k]:.2f}" for k in roles if k in r)
            core = " ".join(f"{k} {100 * r['core'][k]:.1f}%" for k in roles if k in r["core"])
            sender = r.get("server", r.get("holder"))
            line = f"  {case:15} {r['MB/s']:8.3f} MB/s = {r['MB/s'] / cipher_mb:.3f}x the cipher pass"
            if case.endswith("default"):
                line += f" = {r['MB/s'] * 1e6 / cap:.2f}x the cap"
            print(line)
            rs = sorted(ratios[case])
            median = rs[len(rs) // 2] if len(rs) % 2 else (rs[len(rs) // 2 - 1] + rs[len(rs) // 2]) / 2
            print(f"  {'':15} CPU ms/MB: {per_mb}; sender {sender / cipher_ms:.2f}x the cipher's cost"
                  f" (against each round's own pass: best {rs[0]:.2f}x, median {median:.2f}x); core: {core}")
        for path_kind in ("direct", "relay"):
            plain, ver = best.get(path_kind + "-fast"), best.get(path_kind + "-fast-verified")
            if plain and ver:
                print(f"  {path_kind} fast, verified against unverified: download {ver['MB/s'] / plain['MB/s']:.3f}x,"
                      f" whole get (linking and both digests included) {plain['s'] / ver['s']:.3f}x the speed")
    finally:
        b.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
