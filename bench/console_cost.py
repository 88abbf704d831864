#!/usr/bin/python3
"""What the web console costs the server: CPU time of the main thread per
main-loop tick and resident memory, with the console off and on, idle and
while a peer fetches a file (repeatedly) and a poller asks for /api/status
four times a second and /metrics once a second, as a dashboard and a
scrape would. Usage: bench/console_cost.py [BUILD_DIR] [SECONDS]
"""
import os
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
import harness  # noqa: E402

TICK_S = 0.033


def main_thread_cpu(pid):
    # schedstat's first field: nanoseconds on the CPU (finer than stat's clock ticks).
    with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
        return int(f.read().split()[0]) / 1e9


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def poll(web, token, stop):
    hdr = {"Authorization": "Bearer " + token}
    n = 0
    while not stop.is_set():
        path = "/metrics" if n % 4 == 0 else "/api/status"
        urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%d%s" % (web, path), headers=hdr),
                               timeout=5).read()
        n += 1
        stop.wait(0.25)


def measure(build, seconds, console, busy):
    mesh = harness.Mesh(build)
    try:
        server = mesh.node("server", "srv")
        peer = mesh.node("peer", "peer1")
        mesh.trust(server, "peer")
        mesh.trust(peer, "server")
        os.makedirs(os.path.join(server, "share"))
        with open(os.path.join(server, "share", "big.bin"), "wb") as f:
            f.write(os.urandom(8 << 20))
        port, web = harness.free_port(), harness.free_port()
        profile = "nick=srv\nport=%d\ndatabasepath=%s\nstorepass=1\nkeypass=\nconspeed=20000\n" % (
            port, os.path.join(server, "share"))
        if console:
            profile += "webport=%d\n" % web
        with open(os.path.join(peer, "default.pr0"), "w") as f:
            f.write("[profile]\nnick=peer1\nconspeed=20000\n")
        p = mesh.start_server(server, profile, port)
        time.sleep(1)
        stop = threading.Event()
        threads = []
        if console:
            threads.append(threading.Thread(target=poll, args=(web, mesh.token(server), stop)))
        if busy:
            def fetch():
                args = [mesh.program("kestapeer"), "--dir", peer, "127.0.0.1:%d" % port]
                out = mesh.run(args + ["search", "big", "--json", "--wait", "2"], cwd=mesh.root).stdout
                fid = out.split('"id":', 1)[1].split(",", 1)[0]
                while not stop.is_set():
                    target = os.path.join(mesh.root, "copy.bin")
                    if os.path.exists(target):
                        os.remove(target)
                    mesh.run(args + ["get", fid, "big.bin", "-o", target], cwd=mesh.root)
            threads.append(threading.Thread(target=fetch))
        for t in threads:
            t.start()
        time.sleep(1)
        cpu0, t0 = main_thread_cpu(p.pid), time.monotonic()
        time.sleep(seconds)
        cpu1, t1 = main_thread_cpu(p.pid), time.monotonic()
        rss = rss_kib(p.pid)
        stop.set()
        for t in threads:
            t.join(120)
        cpu = cpu1 - cpu0
        ticks = (t1 - t0) / (TICK_S + cpu / ((t1 - t0) / TICK_S))
        return cpu / ticks * 1e6, rss
    finally:
        mesh.close()


def run():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    print("%-22s %14s %10s" % ("case", "us/tick", "RSS KiB"))
    for busy in (False, True):
        for console in (False, True):
            us, rss = measure(build, seconds, console, busy)
            print("%-22s %14.1f %10d" % (("fetching" if busy else "idle") + (", console on" if console else ", console off"),
                                          us, rss))


if __name__ == "__main__":
    run()
