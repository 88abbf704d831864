"""Node folders for the bench scripts that run real kestasrv processes on
loopback: the build's programs, a free port, a folder with a 1024-bit key
and a profile, and trust between two such folders."""
import os
import socket
import subprocess
import sys


def tool(build, name):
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


def make_node(build, root, name, profile):
    """ROOT/NAME with a key, the profile text under [profile], and the
    exported key in ROOT/NAME.key."""
    d = os.path.join(root, name)
    os.makedirs(d)
    subprocess.run([tool(build, "kestakey"), "init", "--bits", "1024", "--no-password", d], check=True,
                   capture_output=True)
    with open(os.path.join(d, "default.pr0"), "w") as f:
        f.write("[profile]\n" + profile)
    key = subprocess.run([tool(build, "kestakey"), "export", "--no-password", "--name", name, d], check=True,
                         capture_output=True).stdout
    with open(os.path.join(root, name + ".key"), "wb") as f:
        f.write(key)
    return d


def trust(build, root, d, whom):
    subprocess.run([tool(build, "kestakey"), "trust", os.path.join(root, whom + ".key"), d], check=True,
                   capture_output=True)
