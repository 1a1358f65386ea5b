"""The python side of the shared test helpers (the C++ side is the library
pavok_test_peers beside this folder): waiting with a time-out, free ports,
child processes that are always reaped, private network namespaces, a
crowd of idle or trickling clients and, in peers.tls, a test certificate
authority with TLS servers.

Tests find this folder on PYTHONPATH (cmake/Testing.cmake's test
environment); a test's own peers import it the same way.
"""
from .wait import wait_until
from .ports import free_tcp_port, free_udp_port
from .process import Child
from .netns import NetworkNamespace, enter_private_network
from .crowd import ClientCrowd

__all__ = ["wait_until", "free_tcp_port", "free_udp_port", "Child", "NetworkNamespace",
           "enter_private_network", "ClientCrowd"]
