"""A quality-report server for the SDK's report sender: it reads the
framed packets ("(", head length and body length as 32-bit big-endian, the
head, the body, ")") and answers each with a reply frame ("(", length,
protocol-buffers body, ")").

    python3 -m peers.report_server [--ports 20166,10003] [--short]
                                   [--resend N] [--send-interval MS]

Each port listens on 127.0.0.1 (use a private network namespace for the
fixed ports). The reply carries the packet's module id (field 1), result 0
(field 3), islongconn 1 (field 5) unless --short, the resend times
(field 9) with --resend and the send interval (field 8) with
--send-interval. A connection is kept open until the client closes it.

Output, one line each: "ready" once every port listens; for every packet
"packet PORT CONNECTION HEX" (CONNECTION counts accepted connections from
1, HEX is the whole framed packet); "closed PORT CONNECTION" when a client
goes; "bad PORT CONNECTION REASON" for a frame it could not read (the
connection is then closed).
"""
import argparse
import socket
import sys
import threading

_lock = threading.Lock()
_connections = 0
# Largest head or body a packet may announce (the sender writes at most
# 10,240 bytes of each).
_MAX_PART = 1 << 20


def _say(line):
    with _lock:
        print(line, flush=True)


def _varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _read_varint(data, pos):
    value = shift = 0
    while pos < len(data):
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos
    raise ValueError("varint runs past the end")


def head_fields(head):
    """Field number -> value (int for varints, bytes for texts)."""
    fields = {}
    pos = 0
    while pos < len(head):
        tag, pos = _read_varint(head, pos)
        number, wire = tag >> 3, tag & 7
        if wire == 0:
            fields[number], pos = _read_varint(head, pos)
        elif wire == 2:
            length, pos = _read_varint(head, pos)
            fields[number] = head[pos:pos + length]
            pos += length
        else:
            raise ValueError("wire type %d in the head" % wire)
    return fields


def _recv_exact(conn, count):
    data = bytearray()
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def _reply(fields, args):
    body = bytearray()
    body += _varint(1 << 3) + _varint(fields.get(7, 0))
    body += _varint(3 << 3) + _varint(0)
    if not args.short:
        body += _varint(5 << 3) + _varint(1)
    if args.send_interval is not None:
        body += _varint(8 << 3) + _varint(args.send_interval)
    if args.resend is not None:
        body += _varint(9 << 3) + _varint(args.resend)
    return b"(" + len(body).to_bytes(4, "big") + bytes(body) + b")"


def _serve(conn, port, number, args):
    try:
        while True:
            start = _recv_exact(conn, 9)
            if start is None:
                break
            if start[0:1] != b"(":
                _say("bad %d %d no-start" % (port, number))
                break
            head_len = int.from_bytes(start[1:5], "big")
            body_len = int.from_bytes(start[5:9], "big")
            if head_len > _MAX_PART or body_len > _MAX_PART:
                _say("bad %d %d too-long" % (port, number))
                break
            rest = _recv_exact(conn, head_len + body_len + 1)
            if rest is None or rest[-1:] != b")":
                _say("bad %d %d no-end" % (port, number))
                break
            packet = start + rest
            _say("packet %d %d %s" % (port, number, packet.hex()))
            try:
                fields = head_fields(rest[:head_len])
            except ValueError:
                fields = {}
            conn.sendall(_reply(fields, args))
    except OSError:
        pass
    finally:
        conn.close()
        _say("closed %d %d" % (port, number))


def _listen(server, port, args):
    global _connections
    while True:
        conn, _ = server.accept()
        with _lock:
            _connections += 1
            number = _connections
        threading.Thread(target=_serve, args=(conn, port, number, args), daemon=True).start()


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--ports", default="20166,10003")
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--resend", type=int)
    parser.add_argument("--send-interval", type=int)
    args = parser.parse_args(argv)
    threads = []
    for port in [int(p) for p in args.ports.split(",") if p]:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", port))
        server.listen(64)
        thread = threading.Thread(target=_listen, args=(server, port, args), daemon=True)
        thread.start()
        threads.append(thread)
    _say("ready")
    for thread in threads:
        thread.join()


if __name__ == "__main__":
    sys.exit(main())
