"""Private network namespaces for peers that would otherwise talk beyond the
machine (multicast discovery, fixed ports). Needs root, as the tests run."""
import ctypes
import itertools
import os
import subprocess

IP = "/usr/bin/ip"
CLONE_NEWNET = 0x40000000
_count = itertools.count()


class NetworkNamespace:
    """A named namespace with its loopback up, made with `ip netns add` and
    removed (close(), or the end of a with block) with what is in it."""

    def __init__(self, prefix="pavok"):
        self.name = "%s-%d-%d" % (prefix, os.getpid(), next(_count))
        subprocess.run([IP, "netns", "del", self.name], capture_output=True)
        subprocess.run([IP, "netns", "add", self.name], check=True, timeout=10)
        self.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)

    def wrap(self, argv):
        """The argument vector that runs argv inside the namespace."""
        return [IP, "netns", "exec", self.name, *argv]

    def run(self, argv, **kwargs):
        """subprocess.run of argv inside the namespace."""
        return subprocess.run(self.wrap(argv), **kwargs)

    def close(self):
        if self.name:
            subprocess.run([IP, "netns", "del", self.name], timeout=10)
            self.name = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def enter_private_network():
    """Moves the calling thread, and what it starts from then on (child
    processes, threads), into a new unnamed namespace with its loopback up:
    for a test program that keeps to itself from its start, so that fixed
    ports and services of the machine cannot meet it. Call it before other
    threads exist. False when it could not (no root)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    return subprocess.run([IP, "link", "set", "lo", "up"], timeout=10).returncode == 0
