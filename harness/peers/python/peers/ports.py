"""Ports on loopback that nothing listened on a moment ago (another process
may still take one before the caller binds it: pass port 0 to what you start
where you can)."""
import socket


def _bound_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_tcp_port():
    return _bound_port(socket.SOCK_STREAM)


def free_udp_port():
    return _bound_port(socket.SOCK_DGRAM)
