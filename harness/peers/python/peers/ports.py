"""Ports on 127.0.0.1 for peers that tests start, handed out as the C++
helpers hand them out (peers/ports.h): from outside the range the kernel picks
ports from itself (a bind to port 0, the source port of a connect), and
reserved for the run by an abstract socket named after the port, so that no
other caller in any process of the run gets one while this process lives.
PEERS_PORT_RANGE="low-high" sets the range."""
import collections
import os
import random
import socket
import threading

# The fixed ports tests start services on (10003 and 20166 for the report
# server) lie below this.
_LOWEST = 21000
_HELD_AT_MOST = 512

_lock = threading.Lock()
_held = collections.deque()


def _range():
    env = os.environ.get("PEERS_PORT_RANGE", "")
    try:
        low, high = (int(x) for x in env.split("-"))
        if 1 <= low <= high <= 65535:
            return low, high
    except ValueError:
        pass
    low, high = 32768, 60999
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        pass
    if low - 1 - _LOWEST >= 2000:
        return _LOWEST, low - 1
    if 65535 - high >= 2000:
        return high + 1, 65535
    return 1024, 65535


def _reserve(port):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind(b"\0pavok-test-port-%d" % port)
        return s
    except OSError:
        s.close()
        return None


def _bindable(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def _reserved_port(kind):
    with _lock:
        low, high = _range()
        span = high - low + 1
        start = random.randrange(span)
        for i in range(span):
            port = low + (start + i) % span
            reservation = _reserve(port)
            if reservation is None:
                continue
            if not _bindable(kind, port):
                reservation.close()
                continue
            _held.append(reservation)
            if len(_held) > _HELD_AT_MOST:
                _held.popleft().close()
            return port
        return 0


def free_tcp_port():
    return _reserved_port(socket.SOCK_STREAM)


def free_udp_port():
    return _reserved_port(socket.SOCK_DGRAM)
