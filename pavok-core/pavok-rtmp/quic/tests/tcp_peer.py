#!/usr/bin/python3
"""A TCP peer for the stream-client tests. Modes:

  echo    listens on --port, sends back what it reads
  silent  listens, reads and says nothing
  close   listens, closes each connection at once
  reset   listens, resets each connection (linger 0) once the client's
          first bytes arrive, or after a second of silence; resetting right
          at accept would let the reset beat the client's own connect check
  greet   connects to --port, reads the 25-byte greeting and answers with
          the token (--answer wrong: with bytes that do not hold it)

The listening modes print "ready" on standard output once listening.
"""
import argparse
import socket
import struct
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--token", default="")
    ap.add_argument("--answer", default="token")
    ap.add_argument("--seconds", type=float, default=30)
    args = ap.parse_args()
    deadline = time.monotonic() + args.seconds

    if args.mode == "greet":
        s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
        expected = ("====%s====" % args.token).encode()
        got = b""
        while len(got) < len(expected):
            chunk = s.recv(len(expected) - len(got))
            if not chunk:
                break
            got += chunk
        print("greeting-ok" if got == expected else "greeting-bad", flush=True)
        s.sendall(expected if args.answer == "token" else b"x" * 25)
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            while s.recv(4096):
                pass
        except (socket.timeout, OSError):
            pass
        return

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(4)
    print("ready", flush=True)
    while time.monotonic() < deadline:
        listener.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            break
        if args.mode == "close":
            conn.close()
            continue
        if args.mode == "reset":
            conn.settimeout(1.0)
            try:
                conn.recv(1)
            except (socket.timeout, OSError):
                pass
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            continue
        conn.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                if args.mode == "echo":
                    conn.sendall(data)
        except (socket.timeout, OSError):
            pass
        conn.close()


if __name__ == "__main__":
    sys.exit(main())
