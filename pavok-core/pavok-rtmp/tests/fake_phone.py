#!/usr/bin/python3
"""A phone application as the server's reverse connection meets it: it
listens, reads the greeting, and then, by mode:

  relay   answers with the token and relays the connection to the first
          client of --relay-port (an RTMP publisher such as ffmpeg); a
          server connection that ends before answering the publisher
          hands it on to the next one
  silent  says nothing
  wrong   answers every read with 25 bytes that do not hold the token

Every event goes to --events as "<event> <monotonic seconds>", one a line.
Stops after --seconds.
"""
import argparse
import select
import socket
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--mode", choices=["relay", "silent", "wrong"], required=True)
    ap.add_argument("--relay-port", type=int)
    ap.add_argument("--events", required=True)
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()

    events = open(args.events, "a", buffering=1)
    lock = threading.Lock()

    def event(name):
        with lock:
            events.write("%s %.3f\n" % (name, time.monotonic()))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, args.port))
    listener.listen(4)
    relay_listener = None
    if args.relay_port:
        relay_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        relay_listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        relay_listener.bind(("127.0.0.1", args.relay_port))
        relay_listener.listen(1)
    event("listening")

    expected = ("====%s====" % args.token).encode()
    deadline = time.monotonic() + args.seconds

    def read_greeting(conn):
        data = b""
        conn.settimeout(5)
        try:
            while len(data) < len(expected):
                chunk = conn.recv(len(expected) - len(data))
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        event("greeting-ok" if data == expected else "greeting-bad")
        return data == expected

    def wait_closed(conn):
        conn.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            while conn.recv(4096):
                pass
            event("closed")
        except (socket.timeout, OSError):
            event("still-open")

    # The publisher outlives a server connection that ends before the
    # server has answered it: like a phone application that keeps its
    # stream ready, it starts again on the next connection with what it
    # had sent (its handshake hello), which the server has not seen.
    publisher = {"sock": None, "sent": b""}

    def drop_publisher():
        publisher["sock"].close()
        publisher["sock"] = None
        publisher["sent"] = b""

    def relay(conn):
        if publisher["sock"] is None:
            relay_listener.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                publisher["sock"], _ = relay_listener.accept()
            except socket.timeout:
                event("no-publisher")
                return
            event("publisher")
        client = publisher["sock"]
        answered = False
        pair = {conn: client, client: conn}
        ended = None
        try:
            if publisher["sent"]:
                conn.sendall(publisher["sent"])
        except OSError:
            ended = "closed"
        while ended is None and time.monotonic() < deadline:
            ready, _, _ = select.select(list(pair), [], [], 0.2)
            for s in ready:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    ended = "closed" if s is conn else "publisher-left"
                    break
                if s is conn:
                    answered = True
                elif not answered:
                    publisher["sent"] += data
                try:
                    pair[s].sendall(data)
                except OSError:
                    ended = "closed" if s is client else "publisher-left"
                    break
        event(ended or "timeout")
        if ended != "closed" or answered:
            drop_publisher()

    while time.monotonic() < deadline:
        listener.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            break
        event("accepted")
        if not read_greeting(conn):
            conn.close()
            continue
        if args.mode == "relay":
            conn.sendall(expected)
            relay(conn)
        elif args.mode == "wrong":
            try:
                for _ in range(4):
                    conn.sendall(b"x" * 25)
                    time.sleep(0.05)
            except OSError:
                pass
            wait_closed(conn)
        else:
            wait_closed(conn)
        conn.close()


if __name__ == "__main__":
    main()
