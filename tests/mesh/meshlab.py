"""A mesh of kestasrv nodes, one per network namespace, for the mesh tests
and the mesh benchmark.

Every host is a namespace of its own with one address of 10.77.0.0/16 on a
bridge that lives in a further namespace (the hub), so nothing is added to
the namespace the test runs in. Names carry the test's pid. Everything made
here is recorded and removed by its own id in close(), which the callers run
in a finally block (and on SIGINT/SIGTERM).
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
    def __init__(self, build, n, seed=1, loglevel=5, min_diameter=0):
        self.build = os.path.abspath(build)
        self.n = n
        self.rnd = random.Random(seed)
        self.loglevel = loglevel
        self.tag = f"km{os.getpid():x}"
        self.hub = f"{self.tag}-hub"
        self.namespaces = []   # every namespace made, removed in close()
        self.procs = {}        # host -> Popen of its kestasrv
        self.extra_procs = []  # vde2 processes and peers, by Popen
        self.root = tempfile.mkdtemp(prefix=f"{self.tag}-")
        self.adj = random_graph(n, self.rnd, min_diameter)
        self.edges = edges_of(self.adj)
        # Who lists an edge in connectto: one side, or both for some.
        self.listed = {i: [] for i in range(n)}
        for a, b in self.edges:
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
        self.delay_on = False

    # --- set-up -------------------------------------------------------

    def ns(self, i):
        return f"{self.tag}-h{i}"

    def host_dir(self, i):
        return os.path.join(self.root, f"h{i}")

    def entry_name(self, j):
        return f"{address(j)}:{PORT}"

    def make_namespaces(self):
        run(["ip", "netns", "add", self.hub])
        self.namespaces.append(self.hub)
        hub_cmds = ["link add br0 type bridge", "link set br0 up", "link set lo up"]
        for i in range(self.n):
            run(["ip", "netns", "add", self.ns(i)])
            self.namespaces.append(self.ns(i))
            hub_cmds.append(f"link add v{i} type veth peer name eth0 netns {self.ns(i)}")
            hub_cmds.append(f"link set v{i} master br0")
            hub_cmds.append(f"link set v{i} up")
        run(["ip", "-n", self.hub, "-batch", "-"], input_text="\n".join(hub_cmds) + "\n", timeout=300)
        for i in range(self.n):
            cmds = ["link set lo up", f"link set eth0 address {mac(i)}", f"addr add {address(i)}/16 dev eth0",
                    "link set eth0 up"]
            # Static neighbours for the links the host will have, so a busy
            # machine does not lose links to address resolution.
            for j in sorted(self.adj[i]):
                cmds.append(f"neigh replace {address(j)} lladdr {mac(j)} dev eth0 nud permanent")
            run(["ip", "-n", self.ns(i), "-batch", "-"], input_text="\n".join(cmds) + "\n")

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
                entries.append(address(j) if (i + j) % 2 else self.entry_name(j))
            lines.append("connectto=" + ";".join(entries))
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

    def backoff_bound(self):
        """Seconds from now until the last pending retry of any entry is due."""
        self.poll_logs()
        now = time.time()
        due = [t for i in range(self.n) for t in self.next_attempt[i].values()]
        return max([0.0] + [t - now for t in due])

    def broadcast_copies(self, guid):
        """Per host, the copies of one broadcast it sent or relayed, from the trace lines."""
        pat = re.compile(r"broadcast " + guid + r" (?:sent|relayed): .* to (\d+) links")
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
        cmd = ["ip", "netns", "exec", self.ns(at), exe, self.peer_dir(), address(at), "--count", str(count),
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
               address(at)] + args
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
            elems = ", ".join(address(j) for j in far)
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
        cmds = []
        for i in range(self.n):
            cmds += [f"link add b{i} type bridge", f"link set v{i} nomaster", f"link set v{i} master b{i}",
                     f"tuntap add dev ta{i} mode tap", f"tuntap add dev tb{i} mode tap",
                     f"link set ta{i} master b{i}", f"link set tb{i} master br0",
                     f"link set b{i} up", f"link set ta{i} up", f"link set tb{i} up"]
        run(["ip", "-n", self.hub, "-batch", "-"], input_text="\n".join(cmds) + "\n", timeout=300)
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
            wf = subprocess.Popen(["ip", "netns", "exec", self.hub, "wirefilter", "-v", f"{sock}:tap://tb{i}",
                                   "-d", f"{ms}+{jitter}"], stdin=subprocess.PIPE, stdout=logf, stderr=logf)
            self.extra_procs.append(wf)
            logf.close()
        self.delay_on = True

    def ping_rtt(self, a, b, count=5):
        r = run(["ip", "netns", "exec", self.ns(a), "ping", "-c", str(count), "-i", "0.2", "-W", "2", address(b)],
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
