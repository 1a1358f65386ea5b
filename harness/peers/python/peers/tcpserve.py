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
  rtmpt    an RTMP HTTP tunnel: answers the client's "open", "send",
           "idle" and "close" posts and relays the bytes to the RTMP
           server on 127.0.0.1 --target PORT over TCP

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


_TUNNEL_PAD = b"X-Pad: " + b"p" * 64 + b"\r\n"


def _tunnel_reply(conn, body):
    # Clients wait for a whole reply head of some length: pad it.
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\n" + _TUNNEL_PAD +
            b"Connection: Keep-Alive\r\nContent-Length: %d\r\n\r\n" % len(body))
    conn.sendall(head + body)


def _read_post(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, None, pending
        pending += data
    head, rest = pending.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    path = lines[0].split(b" ")[1].decode()
    length = 0
    for line in head.replace(b"\r\n", b"\n").split(b"\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            return None, None, b""
        rest += data
    return path, rest[:length], rest[length:]


def _serve_tunnel(conn, target):
    upstream = None
    received = bytearray()
    lock = threading.Lock()

    def pump():
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            with lock:
                received.extend(data)

    pending = b""
    while True:
        path, body, pending = _read_post(conn, pending)
        if path is None:
            break
        command = path.split("/")[1]
        if command == "open":
            upstream = socket.create_connection(("127.0.0.1", target))
            threading.Thread(target=pump, daemon=True).start()
            _tunnel_reply(conn, b"tunnel1\n")
            continue
        if command == "send":
            upstream.sendall(body)
        elif command == "close":
            upstream.close()
            _tunnel_reply(conn, b"\x00")
            break
        # An idle poll gives the server a moment to answer.
        deadline = time.time() + (0.05 if command == "idle" else 0)
        while time.time() < deadline:
            with lock:
                if received:
                    break
            time.sleep(0.005)
        with lock:
            out = bytes(received[:16000])
            del received[:len(out)]
        _tunnel_reply(conn, b"\x01" + out)


def _serve(conn, mode, count, target=0):
    if mode == "rtmpt":
        try:
            _serve_tunnel(conn, target)
        except OSError:
            pass
        finally:
            conn.close()
        return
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
    parser.add_argument("mode",
                        choices=["echo", "send", "silent", "close", "reset", "discard", "rtmpt"])
    parser.add_argument("--target", type=int, default=0)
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
        threading.Thread(target=_serve, args=(conn, args.mode, args.bytes, args.target), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
