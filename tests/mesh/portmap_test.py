"""A home server with portmap=1 behind a router running Debian's miniupnpd,
in network namespaces of the test's own.

  portmap_test.py --build build [--methods upnp,natpmp]

Hosts: h0 and h1 public (11.77.0.0/16), h2 at home behind router r0. h2 lists
h0 in connectto and maps its port; h1 lists h0 and runs autoconnect=2, so it
learns h2's mapped address from h2's pings and must dial in through the
router. Checked for UPnP IGD (miniupnpd with UPnP on) and NAT-PMP (UPnP off):
h2 logs the mapping, h1 links to h2 through the router's address, and after
h2 shuts down the mapping is gone from the router. Namespaces and processes
are removed by their own names and ids, also on failure.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from meshlab import PORT, log, router_wan, router_lan  # noqa: E402

HOME = 2


class RouterMesh(meshlab.Mesh):
    def __init__(self, build, method):
        super().__init__(build, 3, seed=1, loglevel=5, routers=1, profile_keys={"linktimeout": 90})
        self.method = method
        self.listed = {0: [], 1: [0], 2: [0]}
        self.daemon = None

    def write_profile(self, i, d, nick):
        super().write_profile(i, d, nick)
        extra = {1: ["autoconnect=2"], 2: ["portmap=1"]}.get(i, [])
        with open(os.path.join(d, "default.pr0"), "a") as f:
            f.write("".join(line + "\n" for line in extra))

    def make_router(self, k):
        super().make_router(k)
        ns = self.router_ns(k)
        # What the router forwards in for a mapping; miniupnpd fills its chains.
        rules = """table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    iifname "lan0" accept
    ct state established,related accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
"""
        meshlab.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input_text=rules)
        # The home table's own forward chain lets the mapped connections through too.
        meshlab.run(["ip", "netns", "exec", ns, "nft", "insert", "rule", "ip", self.tag, "homefwd", "ct", "status",
                     "dnat", "accept"])
        d = os.path.join(self.root, f"router{k}")
        os.makedirs(d)
        conf = os.path.join(d, "miniupnpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "ext_ifname=wan0", "listening_ip=lan0", "http_port=0",
                f"enable_upnp={'yes' if self.method == 'upnp' else 'no'}", "enable_natpmp=yes",
                f"lease_file={os.path.join(d, 'leases')}", "secure_mode=yes", "system_uptime=yes",
                "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b",
                f"allow 1024-65535 10.78.{k}.0/24 1024-65535", "deny 0-65535 0.0.0.0/0 0-65535", ""]))
        self.daemon = subprocess.Popen(["ip", "netns", "exec", ns, "miniupnpd", "-d", "-f", conf, "-P",
                                        os.path.join(d, "pid")], stdin=subprocess.DEVNULL,
                                       stdout=open(os.path.join(d, "out"), "w"), stderr=subprocess.STDOUT)
        self.extra_procs.append(self.daemon)

    def mapping_rules(self):
        r = meshlab.run(["ip", "netns", "exec", self.router_ns(0), "nft", "list", "chain", "inet", "filter",
                         "prerouting_miniupnpd"], check=False)
        return [l.strip() for l in r.stdout.splitlines() if f"dport {PORT}" in l]

    def log_of(self, i):
        try:
            with open(os.path.join(self.host_dir(i), "log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def check(cond, text):
    if not cond:
        raise AssertionError(text)


def wait_for(what, fn, limit):
    t0 = time.time()
    while time.time() - t0 < limit:
        v = fn()
        if v:
            return v, time.time() - t0
        time.sleep(0.1)
    raise AssertionError(f"{what} not within {limit:.0f} s")


def scenario(build, method, keep):
    m = RouterMesh(build, method)
    try:
        m.make_namespaces()
        m.make_nodes()
        time.sleep(0.5)  # miniupnpd reads its interfaces
        check(m.daemon.poll() is None, f"miniupnpd ended: {open(os.path.join(m.root, 'router0', 'out')).read()}")
        m.start(0)
        m.start(1)
        t0 = time.time()
        m.start(HOME)
        wan = router_wan(0)
        mapped, _ = wait_for("h2's mapping line",
                             lambda: re.search(r"portmap: port \d+ mapped to (\S+) by (.*) \(lease", m.log_of(HOME)),
                             15)
        check(mapped.group(1) == f"{wan}:{PORT}", f"mapped to {mapped.group(1)}, not {wan}:{PORT}")
        want = "UPnP IGD" if method == "upnp" else "NAT-PMP"
        check(mapped.group(2) == want, f"mapped by {mapped.group(2)}, not {want}")
        check(m.mapping_rules(), "no DNAT rule for the port on the router")
        _, took = wait_for("h1's link to h2 through the router",
                           lambda: f"autoconnect {wan}:{PORT}: link up to h2" in m.log_of(1), 60)
        took = time.time() - t0
        # The link h1 dialled arrives at h2 from h1's own address.
        check(m.link_sockets(HOME, m.addr(1)), "h2 holds no link from h1")
        log(f"{method}: mapped by {want}; h1 dialled in {took:.1f} s after h2 started")
        m.kill(HOME, signal.SIGTERM)
        check("portmap: mapping of port 1337 removed" in m.log_of(HOME), "h2 did not log the removal")
        check(not m.mapping_rules(), f"the router still maps the port: {m.mapping_rules()}")
        return took
    finally:
        m.close(keep=keep)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--methods", default="upnp,natpmp")
    ap.add_argument("--bench", action="store_true")
    ap.add_argument("--require", action="store_true", help="fail instead of skipping without root or miniupnpd")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    tools = ["ip", "nft", "sysctl", "ss", "miniupnpd"]
    if os.geteuid() != 0 or any(shutil.which(t) is None and not os.path.exists(f"/usr/sbin/{t}") for t in tools):
        text = "portmap: needs root and " + ", ".join(tools)
        print(text if args.require else text + "; skipped", file=sys.stderr)
        return 1 if args.require else 0
    meshlab.install_signal_cleanup()
    failed = 0
    figures = {}
    for method in args.methods.split(","):
        try:
            figures[method] = scenario(args.build, method, args.keep)
            print(f"PASS portmap {method}", flush=True)
        except (AssertionError, RuntimeError, OSError) as e:
            failed += 1
            print(f"FAIL portmap {method}: {e}", flush=True)
    if args.bench:
        for method, took in figures.items():
            print(f"  home server dialled from outside after start ({method}): {took:.1f} s (target <= 10 s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
