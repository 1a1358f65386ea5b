#!/usr/bin/python3
"""A SOCKS 4 proxy for one connection: prints "ready", then for the client's
request "target <address>:<port>", answers it (--refuse: with code 0x5B)
and relays the connection to the target."""
import argparse
import select
import socket
import struct


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--refuse", action="store_true")
    args = ap.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(1)
    listener.settimeout(30)
    print("ready", flush=True)
    client, _ = listener.accept()
    request = b""
    while len(request) < 9:
        chunk = client.recv(9 - len(request))
        if not chunk:
            return
        request += chunk
    version, command, port = struct.unpack(">BBH", request[:4])
    address = socket.inet_ntoa(request[4:8])
    print("target %s:%d version %d command %d" % (address, port, version, command), flush=True)
    if args.refuse:
        client.sendall(b"\x00\x5b" + b"\x00" * 6)
        client.close()
        return
    upstream = socket.create_connection((address, port), timeout=10)
    client.sendall(b"\x00\x5a" + b"\x00" * 6)
    pair = {client: upstream, upstream: client}
    while True:
        ready, _, _ = select.select(list(pair), [], [], 30)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            pair[s].sendall(data)


if __name__ == "__main__":
    main()
