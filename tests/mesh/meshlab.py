"""A mesh of kestasrv nodes, one per network namespace, for the mesh tests
and the mesh benchmark.

Every host is a namespace of its own with one address of 10.77.0.0/16 on a
bridge that lives in a further namespace (the hub), so nothing is added to
the namespace the test runs in. Names carry the test's pid. Everything made
here is recorded and removed by its own id in close(), which the callers run
in a finally block (and on SIGINT/SIGTERM).

With routers, half the hosts live in homes instead: each home is a router
namespace with a WAN interface on the hub's public bridge and a LAN
interface on a bridge of its own, masquerading its hosts (10.78.K.0/24)
behind its one public address, as a home router does. The public bridge
carries 11.77.0.0/16, addresses that exist only inside these namespaces.
"""

import collections
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

PORT = 1337
# The relay cap of the node: a search answered this many hops from the
# server the peer is linked to is the last that gets it.
REACH_HOPS = 5


def log(msg):
    print(f"mesh: {msg}", file=sys.stderr, flush=True)


def run(cmd, check=True, input_text=None, timeout=60):
    r = subprocess.run(cmd, input=input_text, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=timeout, stdin=None if input_text is not None else subprocess.DEVNULL)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {r.returncode}: {r.stderr.strip()}")
    return r


def address(i):
    return f"10.77.{i // 200}.{i % 200 + 1}"


def mac(i):
    return f"02:77:00:00:{i // 256:02x}:{i % 256:02x}"


def public_address(i):
    return f"11.77.{i // 200}.{i % 200 + 1}"


def router_wan(k):
    return f"11.77.250.{k + 1}"


def router_lan(k):
    return f"10.78.{k}.1"


def home_address(k, slot):
    return f"10.78.{k}.{slot + 2}"


def router_mac(k, side):
    return f"02:{0x78 + side:02x}:00:00:00:{k:02x}"


# --- graphs ---------------------------------------------------------------

def random_graph(n, rnd, min_diameter=0, tries=2000):
    """A connected graph of degree 3 to 4 (a ring with random chords); with
    min_diameter, drawn again until some pair is that far apart."""
    best = None
    for _ in range(tries):
        order = list(range(n))
        rnd.shuffle(order)
        adj = {i: set() for i in range(n)}

        def add(a, b):
            if a != b and b not in adj[a]:
                adj[a].add(b)
                adj[b].add(a)

        for k in range(n):
            add(order[k], order[(k + 1) % n])
        rnd.shuffle(order)
        for limit, chance in ((3, 1.0), (4, 0.4)):
            for a in order:
                if len(adj[a]) >= limit or rnd.random() > chance:
                    continue
                cands = [b for b in range(n) if len(adj[b]) < limit and b != a and b not in adj[a]]
                if cands:
                    add(a, rnd.choice(cands))
        best = adj
        if diameter(adj) >= min_diameter:
            return adj
    return best


def routed_graph(n, rnd, min_diameter=0, tries=2000):
    """Hosts 0..P-1 public (P = n - n // 2), the rest behind routers: the
    public hosts form a random graph as above, each home host links to two
    public hosts (it cannot be dialled, so it lists both)."""
    public = n - n // 2
    best = None
    for _ in range(tries):
        adj = random_graph(public, rnd, tries=1) if public >= 3 else {i: {j for j in range(public) if j != i}
                                                                     for i in range(public)}
        for h in range(public, n):
            adj[h] = set()
            for p in rnd.sample(range(public), min(2, public)):
                adj[h].add(p)
                adj[p].add(h)
        best = adj
        if diameter(adj) >= min_diameter:
            return adj
    return best


def distances(adj, src, allowed=None):
    d = {src: 0}
    q = collections.deque([src])
    while q:
        u = q.popleft()
        for v in adj[u]:
            if v not in d and (allowed is None or v in allowed):
                d[v] = d[u] + 1
                q.append(v)
    return d


def diameter(adj):
    return max(max(distances(adj, s).values()) for s in adj)


def edges_of(adj):
    return sorted({(min(a, b), max(a, b)) for a in adj for b in adj[a]})


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    k = min(len(v) - 1, max(0, int(round(p / 100.0 * (len(v) - 1)))))
    return v[k]


# --- the mesh -------------------------------------------------------------

class Mesh:
    def __init__(self, build, n, seed=1, loglevel=5, min_diameter=0, routers=0, profile_keys=None,
                 conntrack_timeout=60):
        self.build = os.path.abspath(build)
        self.n = n
        self.rnd = random.Random(seed)
        self.loglevel = loglevel
        self.tag = f"km{os.getpid():x}"
        self.hub = f"{self.tag}-hub"
        self.namespaces = []   # every namespace made, removed in close()
        self.procs = {}        # host -> Popen of its kestasrv
        self.stopped = set()   # hosts held with SIGSTOP, continued in close()
        self.extra_procs = []  # vde2 processes and peers, by Popen
        self.root = tempfile.mkdtemp(prefix=f"{self.tag}-")
        self.routers = routers
        self.profile_keys = dict(profile_keys or {})
        self.conntrack_timeout = conntrack_timeout
        self.public = n - n // 2 if routers else n
        # Home hosts go round the homes: host -> (home, slot in it).
        self.home = {h: ((h - self.public) % routers, (h - self.public) // routers) for h in range(self.public, n)}
        if routers:
            self.adj = routed_graph(n, self.rnd, min_diameter)
        else:
            self.adj = random_graph(n, self.rnd, min_diameter)
        self.edges = edges_of(self.adj)
        # Who lists an edge in connectto: one side, or both for some; a home
        # host is the only side that can dial its edges.
        self.listed = {i: [] for i in range(n)}
        for a, b in self.edges:
            if b in self.home:
                self.listed[b].append(a)
                continue
            r = self.rnd.random()
            if r < 0.25:
                self.listed[a].append(b)
                self.listed[b].append(a)
            elif r < 0.625:
                self.listed[a].append(b)
            else:
                self.listed[b].append(a)
        self.offsets = {}
        self.entry_up = {i: {} for i in range(n)}
        self.next_attempt = {i: {} for i in range(n)}  # host -> entry -> wall time due
        self.client_ids = {}
        self.lost = []  # (wall time seen, host, entry) of every "link lost" line
        self.delay_on = False

    # --- set-up -------------------------------------------------------

    def ns(self, i):
        return f"{self.tag}-h{i}"

    def host_dir(self, i):
        return os.path.join(self.root, f"h{i}")

    def addr(self, i):
        """The address host i listens on in its own namespace."""
        if i in self.home:
            return home_address(*self.home[i])
        return public_address(i) if self.routers else address(i)

    def segment(self, i):
        """The hub's bridge host i's link plugs into."""
        return f"l{self.home[i][0]}" if i in self.home else "br0"

    def router_ns(self, k):
        return f"{self.tag}-r{k}"

    def entry_name(self, j):
        return f"{self.addr(j)}:{PORT}"

    def make_namespaces(self):
        run(["ip", "netns", "add", self.hub])
        self.namespaces.append(self.hub)
        hub_cmds = ["link add br0 type bridge", "link set br0 up", "link set lo up"]
        for k in range(self.routers):
            run(["ip", "netns", "add", self.router_ns(k)])
            self.namespaces.append(self.router_ns(k))
            hub_cmds += [f"link add l{k} type bridge", f"link set l{k} up",
                         f"link add w{k} type veth peer name wan0 netns {self.router_ns(k)}",
                         f"link add n{k} type veth peer name lan0 netns {self.router_ns(k)}",
                         f"link set w{k} master br0", f"link set n{k} master l{k}", f"link set w{k} up",
                         f"link set n{k} up"]
        for i in range(self.n):
            run(["ip", "netns", "add", self.ns(i)])
            self.namespaces.append(self.ns(i))
            hub_cmds.append(f"link add v{i} type veth peer name eth0 netns {self.ns(i)}")
            hub_cmds.append(f"link set v{i} master {self.segment(i)}")
            hub_cmds.append(f"link set v{i} up")
        run(["ip", "-n", self.hub, "-batch", "-"], input_text="\n".join(hub_cmds) + "\n", timeout=300)
        for i in range(self.n):
            prefix = 24 if i in self.home else 16
            cmds = ["link set lo up", f"link set eth0 address {mac(i)}", f"addr add {self.addr(i)}/{prefix} dev eth0",
                    "link set eth0 up"]
            # Static neighbours for the links the host will have, so a busy
            # machine (or a lossy link) does not lose links to address resolution.
            for ip_, lladdr in self.neighbours(i):
                cmds.append(f"neigh replace {ip_} lladdr {lladdr} dev eth0 nud permanent")
            if i in self.home:
                cmds.append(f"route add default via {router_lan(self.home[i][0])}")
            run(["ip", "-n", self.ns(i), "-batch", "-"], input_text="\n".join(cmds) + "\n")
        for k in range(self.routers):
            self.make_router(k)

    def neighbours(self, i):
        """(address, MAC) of every next hop host i's links go through."""
        if i in self.home:
            k = self.home[i][0]
            return [(router_lan(k), router_mac(k, 1))]
        out = set()
        for j in self.adj[i]:
            if j in self.home:
                k = self.home[j][0]
                out.add((router_wan(k), router_mac(k, 0)))
            else:
                out.add((self.addr(j), mac(j)))
        return sorted(out)

    def make_router(self, k):
        """A home router: forwards from its LAN, masquerades it behind the WAN
        address, lets in only what belongs to a connection from inside, and
        forgets an idle connection after the conntrack time-out."""
        ns = self.router_ns(k)
        mine = [h for h, (home, _) in self.home.items() if home == k]
        cmds = ["link set lo up", f"link set wan0 address {router_mac(k, 0)}",
                f"link set lan0 address {router_mac(k, 1)}", f"addr add {router_wan(k)}/16 dev wan0",
                f"addr add {router_lan(k)}/24 dev lan0", "link set wan0 up", "link set lan0 up"]
        for h in mine:
            cmds.append(f"neigh replace {self.addr(h)} lladdr {mac(h)} dev lan0 nud permanent")
        for p in sorted({p for h in mine for p in self.adj[h]}):
            cmds.append(f"neigh replace {self.addr(p)} lladdr {mac(p)} dev wan0 nud permanent")
        run(["ip", "-n", ns, "-batch", "-"], input_text="\n".join(cmds) + "\n")
        rules = f"""table ip {self.tag} {{
  chain homefwd {{
    type filter hook forward priority 0; policy drop;
    iifname "lan0" oifname "wan0" accept
    iifname "wan0" ct state established,related accept
  }}
  chain homenat {{
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" masquerade
  }}
}}
"""
        run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input_text=rules)
        run(["ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        self.set_conntrack_timeout(self.conntrack_timeout)

    def set_conntrack_timeout(self, seconds):
        """The routers' time-out for an idle established connection (each
        namespace has its own); a mapping idle longer is forgotten."""
        for k in range(self.routers):
            run(["ip", "netns", "exec", self.router_ns(k), "sysctl", "-q", "-w",
                 f"net.netfilter.nf_conntrack_tcp_timeout_established={int(seconds)}"])

    def make_nodes(self):
        srv = os.path.join(self.build, "kestasrv")
        key = os.path.join(self.build, "kestakey")
        blocks = []
        dirs = [self.host_dir(i) for i in range(self.n)] + [self.peer_dir()]
        for d in dirs:
            os.makedirs(os.path.join(d, "share"))
        # Keys in parallel: start-up time matters at N = 200.
        pending = [subprocess.Popen([key, "init", "--bits", "1024", "--no-password", d], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, stdin=subprocess.DEVNULL) for d in dirs]
        for p in pending:
            if p.wait(timeout=120) != 0:
                raise RuntimeError("kestakey init failed: " + p.stderr.read().decode())
        for i, d in enumerate(dirs):
            nick = f"h{i}" if i < self.n else "meshpeer"
            self.write_profile(i, d, nick)
            blocks.append(run([key, "export", "--no-password", "--name", nick, d]).stdout)
        allkeys = os.path.join(self.root, "all.key")
        with open(allkeys, "w") as f:
            f.write("".join(blocks))
        for d in dirs:
            run([key, "trust", allkeys, d])
        for i in range(self.n):
            d = self.host_dir(i)
            # A hard link, so the program directory is the host's own.
            try:
                os.link(srv, os.path.join(d, "kestasrv"))
            except OSError:
                shutil.copy2(srv, os.path.join(d, "kestasrv"))
            with open(os.path.join(d, "share", f"meshfile-h{i}.txt"), "w") as f:
                f.write(f"mesh file of host {i}\n")
        shutil.copy2(os.path.join(self.build, "kestapeer"), os.path.join(self.peer_dir(), "kestapeer"))

    def write_profile(self, i, d, nick):
        lines = ["[profile]", f"nick={nick}", f"loglevel={self.loglevel}", "tracebroadcasts=1", "logflushauto=1", "storepass=1",
                 "keypass=", f"port={PORT}", f"databasepath={os.path.join(d, 'share')}",
                 # Transfers cross the mesh hop by hop instead of opening a
                 # direct link, so they measure relaying.
                 "directxfers_conn=0", "directxfers=0", "bcastkey=0"]
        if i < self.n:
            entries = []
            for j in self.listed[i]:
                # Both forms of an entry: with the port and without it.
                entries.append(self.addr(j) if (i + j) % 2 else self.entry_name(j))
            lines.append("connectto=" + ";".join(entries))
        lines += [f"{k}={v}" for k, v in self.profile_keys.items()]
        with open(os.path.join(d, "default.pr0"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def peer_dir(self):
        return os.path.join(self.root, "peer")

    def start(self, i):
        d = self.host_dir(i)
        self.procs[i] = subprocess.Popen(["ip", "netns", "exec", self.ns(i), os.path.join(d, "kestasrv"), "-d",
                                          os.path.join(d, "log")], cwd=d, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_all(self):
        for i in range(self.n):
            self.start(i)

    def kill(self, i, sig=signal.SIGKILL):
        self.stopped.discard(i)
        p = self.procs.pop(i, None)
        if p and p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=20)

    # --- logs ---------------------------------------------------------

    LINE = re.compile(r"connectto (\S+): (link up|link lost|next attempt in ([0-9.]+) s|attempt failed)")

    def poll_logs(self):
        now = time.time()
        for i in range(self.n):
            path = os.path.join(self.host_dir(i), "log")
            try:
                with open(path, "rb") as f:
                    f.seek(self.offsets.get(i, 0))
                    data = f.read()
            except FileNotFoundError:
                continue
            end = data.rfind(b"\n") + 1
            self.offsets[i] = self.offsets.get(i, 0) + end
            for raw in data[:end].decode("utf-8", "replace").splitlines():
                if "starting up..." in raw:
                    self.entry_up[i] = {}
                    self.next_attempt[i] = {}
                m = self.LINE.search(raw)
                if not m:
                    continue
                entry, what = m.group(1), m.group(2)
                if what == "link up":
                    self.entry_up[i][entry] = True
                    self.next_attempt[i].pop(entry, None)
                elif what == "link lost":
                    self.entry_up[i][entry] = False
                    self.lost.append((now, i, entry))
                elif what.startswith("next attempt"):
                    self.next_attempt[i][entry] = now + float(m.group(3))

    def entry_of(self, i, j):
        return self.entry_name(j)

    def unlinked(self, hosts=None, cut=None, across=False):
        """Listed edges whose listing side has no link up, skipping edges across
        cut (with across: the edges across that are still up)."""
        self.poll_logs()
        out = []
        for i in range(self.n) if hosts is None else hosts:
            for j in self.listed[i]:
                crosses = cut is not None and ((i in cut) != (j in cut))
                up = self.entry_up[i].get(self.entry_name(j))
                if across:
                    if crosses and up:
                        out.append((i, j))
                elif not crosses and not up:
                    out.append((i, j))
        return out

    def wait_whole(self, limit, cut=None):
        """Seconds until every listed entry is linked; raises past limit."""
        t0 = time.time()
        while True:
            missing = self.unlinked(cut=cut)
            if not missing:
                return time.time() - t0
            if time.time() - t0 > limit:
                raise AssertionError(f"mesh not whole after {limit:.0f} s: {len(missing)} entries down, "
                                     f"e.g. {missing[:5]}")
            time.sleep(0.1)

    def wait_relinked(self, extra, cap):
        """Seconds until every listed entry is linked again, allowed until the
        last retry due of any entry seen meanwhile plus `extra` (the backoff
        bound moves as entries fail again); raises past that or past cap."""
        t0 = time.time()
        deadline = t0 + self.backoff_bound() + extra
        while True:
            missing = self.unlinked()
            now = time.time()
            if not missing:
                return now - t0
            deadline = max(deadline, now + self.backoff_bound() + extra)
            if now > min(deadline, t0 + cap):
                raise AssertionError(f"not linked again within the backoff bound + {extra:.0f} s "
                                     f"({now - t0:.0f} s): {len(missing)} entries down, e.g. {missing[:5]}")
            time.sleep(0.1)

    def backoff_bound(self):
        """Seconds from now until the last pending retry of any entry is due."""
        self.poll_logs()
        now = time.time()
        due = [t for i in range(self.n) for t in self.next_attempt[i].values()]
        return max([0.0] + [t - now for t in due])

    def broadcast_copies(self, guid):
        """Per host, the copies of one broadcast it sent or relayed, from the trace lines."""
        pat = re.compile(r"broadcast " + guid + r" (?:sent|relayed|relayed again): .* to (\d+) links")
        out = {}
        for i in range(self.n):
            with open(os.path.join(self.host_dir(i), "log"), errors="replace") as f:
                counts = [int(m.group(1)) for m in pat.finditer(f.read())]
            if counts:
                out[i] = counts
        return out

    def log_sizes(self):
        out = {}
        for i in range(self.n):
            try:
                out[i] = os.path.getsize(os.path.join(self.host_dir(i), "log"))
            except OSError:
                out[i] = 0
        return out

    RELAYED = re.compile(r"broadcast ([0-9A-F]{32}) relayed: .* to (\d+) links")

    def relays_since(self, sizes, guids):
        """Per host, {guid: [outgoing copies of each relay]} for the broadcasts of
        `guids` it relayed, from the trace lines written after `sizes`."""
        out = {}
        for i in range(self.n):
            got = collections.defaultdict(list)
            with open(os.path.join(self.host_dir(i), "log"), "rb") as f:
                f.seek(sizes.get(i, 0))
                text = f.read().decode("utf-8", "replace")
            for mt in self.RELAYED.finditer(text):
                if mt.group(1) in guids:
                    got[mt.group(1)].append(int(mt.group(2)))
            out[i] = dict(got)
        return out

    STATUS = re.compile(r"status: messages received (\d+), relayed (\d+), dropped (\d+)")

    def status_counters(self, limit=5.0):
        """Per host, the message counters of the status its node logs on SIGUSR1:
        received, relayed and dropped since it started."""
        sizes = self.log_sizes()
        for i in range(self.n):
            if self.pid(i):
                os.kill(self.pid(i), signal.SIGUSR1)
        out = {}
        t0 = time.time()
        while len(out) < len(self.procs) and time.time() - t0 < limit:
            time.sleep(0.1)
            for i in range(self.n):
                if i in out:
                    continue
                with open(os.path.join(self.host_dir(i), "log"), "rb") as f:
                    f.seek(sizes[i])
                    mt = self.STATUS.search(f.read().decode("utf-8", "replace"))
                if mt:
                    out[i] = {"received": int(mt.group(1)), "relayed": int(mt.group(2)), "dropped": int(mt.group(3))}
        return out

    def set_profile_keys(self, keys):
        """Sets name=value lines in every host's profile and the peer's (the others
        stay as the nodes wrote them); for stopped nodes, which write theirs back."""
        for d in [self.host_dir(i) for i in range(self.n)] + [self.peer_dir()]:
            path = os.path.join(d, "default.pr0")
            with open(path) as f:
                lines = [l for l in f.read().splitlines() if l.split("=", 1)[0] not in keys]
            lines += [f"{k}={v}" for k, v in keys.items()]
            with open(path, "w") as f:
                f.write("\n".join(lines) + "\n")

    def restart_all(self, keys=None):
        """Stops every host, sets `keys` in the profiles (see set_profile_keys) and
        starts them again."""
        for i in range(self.n):
            self.kill(i)
        if keys:
            self.set_profile_keys(keys)
        # The old processes' "link up" lines must not count for the new ones.
        self.poll_logs()
        for i in range(self.n):
            self.entry_up[i] = {}
            self.next_attempt[i] = {}
        self.start_all()

    # --- the peer -------------------------------------------------------

    def flood(self, at, count, rate, size=2048, settle=2.0, fast=False, on_linked=None):
        """Runs the flooding peer in host `at`'s namespace against its server:
        (exit code, the GUIDs it sent, its standard error). on_linked() runs
        once its link is up, before the first broadcast leaves."""
        exe = os.path.join(self.build, "broadcast_flood_bench")
        cmd = ["ip", "netns", "exec", self.ns(at), exe, self.peer_dir(), self.addr(at), "--count", str(count),
               "--size", str(size), "--rate", str(rate), "--settle", str(settle)] + (["--fast"] if fast else [])
        limit = 60 + settle + (count / rate if rate > 0 else count / 50)
        p = subprocess.Popen(cmd, cwd=self.peer_dir(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.extra_procs.append(p)
        # Past the limit the peer is stopped, which ends the reads below.
        timer = threading.Timer(limit, p.kill)
        timer.start()
        err = []
        reader = threading.Thread(target=lambda: err.extend(p.stderr))
        reader.start()
        guids = []
        try:
            for line in p.stdout:
                line = line.strip()
                if line == "linked" and on_linked:
                    on_linked()
                elif re.fullmatch(r"[0-9A-F]{32}", line):
                    guids.append(line)
            rc = p.wait(timeout=20)
        finally:
            timer.cancel()
            reader.join(timeout=20)
        self.extra_procs.remove(p)
        return rc, guids, "".join(err).strip()

    def peer(self, at, args, wait, timeout_extra=60):
        """Runs kestapeer in host `at`'s namespace against its server; returns
        (exit code, stdout lines with arrival times, stderr lines with times, start)."""
        exe = os.path.join(self.peer_dir(), "kestapeer")
        cmd = ["ip", "netns", "exec", self.ns(at), exe, "--dir", self.peer_dir(), "-v", "--wait", str(wait),
               self.addr(at)] + args
        t0 = time.time()
        p = subprocess.Popen(cmd, cwd=self.peer_dir(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.extra_procs.append(p)
        out, err = [], []

        def pump(stream, sink):
            for line in stream:
                sink.append((time.time(), line.rstrip("\n")))

        threads = [threading.Thread(target=pump, args=(p.stdout, out)),
                   threading.Thread(target=pump, args=(p.stderr, err))]
        for t in threads:
            t.start()
        try:
            rc = p.wait(timeout=wait + timeout_extra)
        except subprocess.TimeoutExpired:
            p.kill()
            rc = p.wait(timeout=20)
        for t in threads:
            t.join(timeout=20)
        self.extra_procs.remove(p)
        return rc, out, err, t0

    def search(self, at, term="meshfile", wait=4):
        """One keyword search from a peer linked to host `at`: the answering
        hosts (each with its answer count), the search's guid and the times
        from the search leaving the peer to each answer."""
        rc, out, err, t0 = self.peer(at, ["search", term, "--json"], wait)
        sent = None
        guid = None
        for t, line in err:
            m = re.search(r"broadcast ([0-9A-F]{32}) sent: type 0x40", line)
            if m and sent is None:
                sent, guid = t, m.group(1)
        answers = collections.Counter()
        times = []
        for t, line in out:
            try:
                row = json.loads(line)
            except ValueError:
                continue
            m = re.match(r"/h(\d+)/", row.get("name", ""))
            if not m:
                continue
            host = int(m.group(1))
            answers[host] += 1
            self.client_ids[host] = row["node"]
            times.append(t - (sent or t0))
            if "id" in row and row["name"].endswith(f"meshfile-h{host}.txt"):
                pass
        return {"rc": rc, "answers": answers, "guid": guid, "times": times, "rows": [l for _, l in out],
                "err": [l for _, l in err]}

    # --- faults -------------------------------------------------------

    def partition(self, half):
        """Cuts every host of `half` from the others with nftables: nothing
        from across is taken in, and each TCP segment from there is answered
        with a reset, so a link across dies at its next traffic and new ones
        are refused. Only the resets cross the cut."""
        others = [i for i in range(self.n) if i not in half]
        for side, far in ((half, others), (others, half)):
            elems = ", ".join(self.addr(j) for j in far)
            rules = f"""table inet {self.tag} {{
  set far {{
    type ipv4_addr
    elements = {{ {elems} }}
  }}
  chain in {{
    type filter hook input priority 0; policy accept;
    ip saddr @far tcp flags rst accept
    ip saddr @far meta l4proto tcp reject with tcp reset
    ip saddr @far drop
  }}
}}
"""
            for i in side:
                run(["ip", "netns", "exec", self.ns(i), "nft", "-f", "-"], input_text=rules)

    def heal(self):
        for i in range(self.n):
            run(["ip", "netns", "exec", self.ns(i), "nft", "delete", "table", "inet", self.tag], check=False)

    def add_delay(self, ms, jitter):
        """Puts every host's link behind a vde2 hub and wirefilter that delay
        both directions by ms +- jitter."""
        self.add_filters(ms, jitter)

    def add_filters(self, ms, jitter, loss=0.0, band=None):
        """Puts every host's link behind a vde2 hub and a wirefilter: both
        directions delayed by ms +- jitter (uniform), `loss` per cent of the
        packets lost and, with band (bytes a second), the rate capped. A link
        between two hosts crosses two such filters, one at each end."""
        cmds = []
        for i in range(self.n):
            cmds += [f"link add b{i} type bridge", f"link set v{i} nomaster", f"link set v{i} master b{i}",
                     f"tuntap add dev ta{i} mode tap", f"tuntap add dev tb{i} mode tap",
                     f"link set ta{i} master b{i}", f"link set tb{i} master {self.segment(i)}",
                     f"link set b{i} up", f"link set ta{i} up", f"link set tb{i} up"]
        run(["ip", "-n", self.hub, "-batch", "-"], input_text="\n".join(cmds) + "\n", timeout=300)
        opts = ["-d", f"{ms}+{jitter}"] + (["-l", f"{loss}"] if loss else []) + (["-b", str(int(band))] if band else [])
        for i in range(self.n):
            sock = os.path.join(self.root, f"vde{i}")
            logf = open(os.path.join(self.root, f"vde{i}.log"), "w")
            # Both in the foreground on a pipe we hold open: each has its
            # own pid to stop, and neither sees its console close.
            sw = subprocess.Popen(["ip", "netns", "exec", self.hub, "vde_switch", "--hub", "--tap", f"ta{i}",
                                   "--sock", sock], stdin=subprocess.PIPE, stdout=logf, stderr=logf)
            self.extra_procs.append(sw)
            for _ in range(100):
                if os.path.exists(os.path.join(sock, "ctl")):
                    break
                time.sleep(0.05)
            wf = subprocess.Popen(["ip", "netns", "exec", self.hub, "wirefilter", "-v", f"{sock}:tap://tb{i}"] + opts,
                                  stdin=subprocess.PIPE, stdout=logf, stderr=logf)
            self.extra_procs.append(wf)
            logf.close()
        self.delay_on = True

    def freeze(self, i):
        """SIGSTOP: the process stops, its kernel still acknowledges."""
        os.kill(self.pid(i), signal.SIGSTOP)
        self.stopped.add(i)

    def thaw(self, i):
        self.stopped.discard(i)
        if self.pid(i):
            os.kill(self.pid(i), signal.SIGCONT)

    def black_hole(self, i, resets_only=False):
        """Host i takes in and sends out nothing at all, not even a reset; with
        resets_only it works as usual but sends no resets, so connections
        from before it was restarted are not ended from its side."""
        chains = """  chain holeout {
    type filter hook output priority -10; policy accept;
    tcp flags rst drop
  }
""" if resets_only else """  chain holein {
    type filter hook input priority -10; policy drop;
  }
  chain holeout {
    type filter hook output priority -10; policy drop;
  }
"""
        rules = f"table inet {self.tag}hole {{\n{chains}}}\n"
        run(["ip", "netns", "exec", self.ns(i), "nft", "-f", "-"], input_text=rules)

    def fill_hole(self, i):
        run(["ip", "netns", "exec", self.ns(i), "nft", "delete", "table", "inet", f"{self.tag}hole"], check=False)

    def seen_as(self, i):
        """The address host i's links come from, as their other ends see it."""
        return router_wan(self.home[i][0]) if i in self.home else self.addr(i)

    def link_sockets(self, i, far):
        """Host i's established TCP connections with address `far` on the mesh
        port (either end's), as (local, remote) address:port pairs."""
        r = run(["ip", "netns", "exec", self.ns(i), "ss", "-Htn", "state", "established"], check=False)
        out = set()
        for line in r.stdout.splitlines():
            f = line.split()
            if len(f) < 4:
                continue
            local, remote = f[-2], f[-1]
            if remote.rsplit(":", 1)[0] == far and (local.endswith(f":{PORT}") or remote.endswith(f":{PORT}")):
                out.add((local, remote))
        return out

    def ping_rtt(self, a, b, count=5):
        r = run(["ip", "netns", "exec", self.ns(a), "ping", "-c", str(count), "-i", "0.2", "-W", "2", self.addr(b)],
                check=False, timeout=30)
        m = re.search(r"= [0-9.]+/([0-9.]+)/", r.stdout)
        return float(m.group(1)) if m else None

    # --- measurements -------------------------------------------------

    def pid(self, i):
        p = self.procs.get(i)
        return p.pid if p and p.poll() is None else None

    def rss_kib(self, i):
        try:
            with open(f"/proc/{self.pid(i)}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except (OSError, TypeError):
            return None

    def memory_kib(self, i):
        """Resident, anonymous (the node's own) and proportional set size, KiB."""
        out = {}
        try:
            with open(f"/proc/{self.pid(i)}/status") as f:
                for line in f:
                    if line.startswith(("VmRSS:", "RssAnon:")):
                        out[line.split(":")[0]] = int(line.split()[1])
            with open(f"/proc/{self.pid(i)}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        out["Pss"] = int(line.split()[1])
        except (OSError, TypeError):
            return None
        return out

    def fds(self, i):
        try:
            return len(os.listdir(f"/proc/{self.pid(i)}/fd"))
        except (OSError, TypeError):
            return None

    def cpu_ticks(self, i):
        try:
            with open(f"/proc/{self.pid(i)}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])
        except (OSError, TypeError, IndexError):
            return None

    def cpu_ns(self, i):
        """CPU time of host i's process so far in nanoseconds, all its threads: the
        scheduler's own account, where cpu_ticks counts in steps of 10 ms."""
        pid = self.pid(i)
        if pid is None:
            return None
        total = 0
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            return None
        for t in tasks:
            try:
                with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                continue  # a thread that ended meanwhile
            except (OSError, ValueError, IndexError):
                ticks = self.cpu_ticks(i)
                return None if ticks is None else ticks * 1_000_000_000 // os.sysconf("SC_CLK_TCK")
        return total

    def links_of(self, i):
        return len(self.adj[i])

    # --- teardown -----------------------------------------------------

    def close(self, keep=False):
        for i in list(self.stopped):
            self.thaw(i)
        for i in list(self.procs):
            self.kill(i)
        for p in self.extra_procs:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
        self.extra_procs = []
        for ns in reversed(self.namespaces):
            run(["ip", "netns", "del", ns], check=False)
        self.namespaces = []
        if keep:
            log(f"kept {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def sha1_file(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def install_signal_cleanup():
    """SIGINT/SIGTERM unwind through the callers' finally blocks."""
    def stop(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
