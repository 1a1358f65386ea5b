"""Small TCP servers for the tests of stream clients, on loopback:

    python3 -m peers.tcpserve MODE [--port N] [--host H] [--bytes N]

MODE says what each accepted connection gets:
  echo     every byte read is written back
  send     N bytes (--bytes, default 25: "abc...") at once, then silence
           until the client closes
  silent   nothing is read or written; the connection stays open
  close    closed at once (the client reads the end of the stream)
  reset    closed with a reset (SO_LINGER 0) at once
  discard  everything read is dropped (a sink for throughput runs)

It prints "ready PORT" once listening (port 0: one the system picks) and
"accepted N" for each connection, and runs until killed.
"""
import argparse
import socket
import struct
import sys
import threading
import time


def _pattern(count):
    alphabet = b"abcdefghijklmnopqrstuvwxyz"
    return bytes(alphabet[i % len(alphabet)] for i in range(count))


def _serve(conn, mode, count):
    try:
        if mode == "echo":
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        elif mode == "send":
            conn.sendall(_pattern(count))
            while conn.recv(65536):
                pass
        elif mode == "silent":
            # Nothing is read, so a writer's buffers fill up.
            while True:
                time.sleep(3600)
        elif mode == "close":
            pass
        elif mode == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif mode == "discard":
            while conn.recv(1 << 20):
                pass
    except OSError:
        pass
    finally:
        conn.close()


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["echo", "send", "silent", "close", "reset", "discard"])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bytes", type=int, default=25)
    args = parser.parse_args(argv)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, args.port))
    server.listen(64)
    print("ready %d" % server.getsockname()[1], flush=True)
    accepted = 0
    while True:
        conn, _ = server.accept()
        accepted += 1
        print("accepted %d" % accepted, flush=True)
        threading.Thread(target=_serve, args=(conn, args.mode, args.bytes), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
