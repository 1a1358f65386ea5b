"""Small TCP servers for the tests of stream clients, on loopback:

    python3 -m peers.tcpserve MODE [--port N] [--host H] [--bytes N]

MODE says what each accepted connection gets:
  echo     every byte read is written back
  send     N bytes (--bytes, default 25: "abc...") at once, then silence
           until the client closes
  silent   nothing is read or written; the connection stays open
  close    closed at once (the client reads the end of the stream)
  reset    held, nothing read or written, until a line "reset" on standard
           input; then every connection held is closed with a reset
           (SO_LINGER 0) and "reset N" printed for connection N. A reset
           at accept would race the client's own connect, which may still
           be checking its result and would then fail
  discard  everything read is dropped (a sink for throughput runs); prints
           "discarded N BYTES" when connection N ends
  rtmpt    an RTMP HTTP tunnel: answers the client's "open", "send",
           "idle" and "close" posts and relays the bytes to the RTMP
           server on 127.0.0.1 --target PORT over TCP, one tunnel
           ("tunnelN", N the connection's number) per connection; prints
           "post PATH BYTES" for each post. With --strict a post with a
           wrong tunnel id or sequence number ("refused PATH"), and any
           post once the RTMP server has closed and everything it sent
           was handed on ("ended ID"), get an HTTP error and end the
           connection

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
    # Built by repetition, not byte by byte: a byte-wise loop over tens of
    # megabytes takes seconds of interpreter time (tens of seconds on a
    # busy machine) after the client connected, which a client then sees
    # as a silent server.
    alphabet = b"abcdefghijklmnopqrstuvwxyz"
    return (alphabet * (count // len(alphabet) + 1))[:count]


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


def _refuse(conn, status):
    conn.sendall(b"HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % status)


def _serve_tunnel(conn, target, number, strict):
    """One tunnel per connection. Requests are "POST /open/SEQ", then
    "POST /COMMAND/ID/SEQ" with the id the answer to "open" gave (its body
    is the id and a line end) and SEQ one more than the last. Every answer
    after that is a polling byte and the server's bytes so far; an idle
    post waits a moment for some."""
    upstream = None
    received = bytearray()
    upstream_open = [False]
    arrived = threading.Condition()
    client_id = "tunnel%d" % number
    last_seq = 0

    def pump():
        while True:
            try:
                data = upstream.recv(65536)
            except OSError:
                data = b""
            with arrived:
                if not data:
                    upstream_open[0] = False
                    arrived.notify_all()
                    return
                received.extend(data)
                arrived.notify_all()

    pending = b""
    while True:
        path, body, pending = _read_post(conn, pending)
        if path is None:
            break
        parts = path.split("/")
        command = parts[1]
        print("post %s %d" % (path, len(body)), flush=True)
        if strict:
            want = 2 if command == "open" else 3
            ok = len(parts) == want + 1 and parts[-1].isdigit() and int(parts[-1]) == last_seq + 1
            if command == "open":
                ok = ok and upstream is None
            else:
                ok = ok and upstream is not None and parts[2] == client_id
            if not ok:
                print("refused %s" % path, flush=True)
                _refuse(conn, b"400 Bad Request")
                break
            last_seq += 1
        if command == "open":
            upstream = socket.create_connection(("127.0.0.1", target))
            upstream_open[0] = True
            threading.Thread(target=pump, daemon=True).start()
            _tunnel_reply(conn, client_id.encode() + b"\n")
            continue
        if upstream is None:
            _refuse(conn, b"404 Not Found")
            break
        if command == "send":
            upstream.sendall(body)
        elif command == "close":
            upstream.close()
            _tunnel_reply(conn, b"\x00")
            break
        with arrived:
            # An idle poll gives the server a moment to answer.
            if command == "idle":
                arrived.wait_for(lambda: received or not upstream_open[0], timeout=0.05)
            if strict and not received and not upstream_open[0]:
                # the server has gone: so has the tunnel
                print("ended %s" % client_id, flush=True)
                _refuse(conn, b"404 Not Found")
                break
            out = bytes(received[:16000])
            del received[:len(out)]
        _tunnel_reply(conn, b"\x01" + out)
    if upstream is not None:
        upstream.close()


def _serve(conn, mode, count, target=0, number=1, strict=False):
    if mode == "rtmpt":
        try:
            _serve_tunnel(conn, target, number, strict)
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
        elif mode == "discard":
            received = 0
            while True:
                data = conn.recv(1 << 20)
                if not data:
                    break
                received += len(data)
            print("discarded %d %d" % (number, received), flush=True)
    except OSError:
        pass
    finally:
        conn.close()


class _HeldForReset:
    """The "reset" mode's connections, held until the test asks for the
    reset. One lock for the list and for the lines about it, so that
    "accepted N" is only ever printed for a connection a reset will find."""

    def __init__(self):
        self._lock = threading.Lock()
        self._held = []

    def add(self, number, conn):
        with self._lock:
            self._held.append((number, conn))
            print("accepted %d" % number, flush=True)

    def reset_all(self):
        with self._lock:
            for number, conn in self._held:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                print("reset %d" % number, flush=True)
            self._held = []

    def serve_requests(self):
        for line in sys.stdin:
            if line.strip() == "reset":
                self.reset_all()


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("mode",
                        choices=["echo", "send", "silent", "close", "reset", "discard", "rtmpt"])
    parser.add_argument("--target", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bytes", type=int, default=25)
    parser.add_argument("--strict", action="store_true")
    args = parser.parse_args(argv)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, args.port))
    server.listen(64)
    print("ready %d" % server.getsockname()[1], flush=True)
    held = None
    if args.mode == "reset":
        held = _HeldForReset()
        threading.Thread(target=held.serve_requests, daemon=True).start()
    accepted = 0
    while True:
        conn, _ = server.accept()
        accepted += 1
        if held is not None:
            held.add(accepted, conn)
            continue
        print("accepted %d" % accepted, flush=True)
        threading.Thread(target=_serve,
                         args=(conn, args.mode, args.bytes, args.target, accepted, args.strict),
                         daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
