"""Node folders for the bench scripts that run real kestasrv processes on
loopback: the build's programs, a free port, a folder with a 1024-bit key
and a profile, trust between two such folders, and the end of a run.
A script sets BUILD to its build folder before the first call."""
import os
import shutil
import socket
import subprocess
import sys

BUILD = None


def tool(name, build=None):
    build = build or BUILD
    path = os.path.join(build, name)
    if not os.access(path, os.X_OK):
        sys.exit("no %s; build it first (ninja -C %s %s)" % (path, build, name))
    return path


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_node(root, name, profile):
    """ROOT/NAME with a key, the profile text under [profile], and the
    exported key in ROOT/NAME.key."""
    d = os.path.join(root, name)
    os.makedirs(d)
    subprocess.run([tool("kestakey"), "init", "--bits", "1024", "--no-password", d], check=True,
                   capture_output=True)
    with open(os.path.join(d, "default.pr0"), "w") as f:
        f.write("[profile]\n" + profile)
    key = subprocess.run([tool("kestakey"), "export", "--no-password", "--name", name, d], check=True,
                         capture_output=True).stdout
    with open(os.path.join(root, name + ".key"), "wb") as f:
        f.write(key)
    return d


def trust(root, d, whom):
    subprocess.run([tool("kestakey"), "trust", os.path.join(root, whom + ".key"), d], check=True,
                   capture_output=True)


def stop_server(server):
    """SIGTERM, then SIGKILL after 20 s; None is fine."""
    if not server:
        return
    server.terminate()
    try:
        server.wait(timeout=20)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def remove_root(root):
    """The run's folder, unless KESTA_BENCH_KEEP asks to keep it."""
    if os.environ.get("KESTA_BENCH_KEEP"):
        print("kept " + root)
    else:
        shutil.rmtree(root, ignore_errors=True)
