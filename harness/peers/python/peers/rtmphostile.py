"""An RTMP server that never lets a client get anywhere, on loopback:

    python3 -m peers.rtmphostile MODE [--port N] [--interval S] [--every S]
                                 [--tunnel SHAPE] [--delay S]

MODE says how each accepted connection is held:
  trickle     the handshake answer (S0, S1, S2) one byte every --interval
              seconds (default 2)
  chunkflood  a whole handshake, then a Set Chunk Size message every
              --every seconds (default 0.005), and the client's connect
              command is never answered
  pings       a whole handshake and every answer up to publishing or
              playing (connect, createStream, publish or play with their
              status events), then a Ping Request and a Set Chunk Size
              alternately every --every seconds, and never any audio or
              video
  partial     as pings, but first the opening chunk of a video message
              whose rest never comes
  deaf        every answer up to publishing or playing, then nothing is
              read or sent any more (a publisher's writes fill the
              buffers and block)
  emptymedia  as pings, but after play started an audio and a video message
              without body, alternately every --every seconds, on the
              play's stream: messages of media that hold none
  hollowmedia as emptymedia, but messages that carry no coded unit, in
              turn: an AVC unit packet without units, an AAC frame without
              payload, an AVC unit of length 0, an AVC unit longer than the
              body, AVC and AAC sequence headers, an AVC end of sequence,
              and an aggregate of such a tag (with --every 0, 64 of each
              in a row, without a pause)

With --tunnel the server speaks the RTMP HTTP tunnel ("rtmpt": posts
"/open/1", then "/send|idle|close/ID/SEQ" with the id its open answer gave,
every answer a polling byte and the server's RTMP bytes), in one of these
shapes:
  plain         every post answered at once (idle ones within 50 ms)
  trickle-open  the answer to "open" one byte every --interval seconds
  bytewise      every answer carries at most one RTMP byte and comes
                --interval seconds after its post
  trickle-body  once publishing or playing started, every answer's body
                one byte every --interval seconds
  late          every answer --delay seconds after its post (default 9)
  held          once publishing or playing started, every answer held back
                until a line "release" comes on standard input

Everything the client sends is read (so its writes never block) and its
messages are put together with the client's chunk size of 128. It prints
"ready PORT" once listening, then for connection N: "accepted N",
"handshake N" (C0 and C1 read), "connect N" (the connect command read),
"started N" (publish or play answered with its start status), "media N"
(emptymedia: the first empty audio and video messages sent; hollowmedia:
each of its messages sent once), "command NAME N" for each command read and
"closed N" (the client ended the connection); with --tunnel also "post PATH
BYTES" for each post, and with "held" "held COMMAND N" for each answer held
back and "released N" when they went. It runs until killed.
"""
import argparse
import os
import select
import socket
import struct
import sys
import threading
import time

_print_lock = threading.Lock()
_CLIENT_CHUNK = 128
_OUR_CHUNK = 4096
_SIG = 1536


def _say(text):
    with _print_lock:
        print(text, flush=True)


def _amf_string(text):
    data = text.encode()
    return b"\x02" + struct.pack(">H", len(data)) + data


def _amf_number(value):
    return b"\x00" + struct.pack(">d", value)


def _amf_object(pairs):
    out = b"\x03"
    for key, value in pairs:
        name = key.encode()
        out += struct.pack(">H", len(name)) + name + value
    return out + b"\x00\x00\x09"


def _message(channel, kind, body, stream_id=0):
    # One format-0 header; every body we send fits one chunk of _OUR_CHUNK.
    assert len(body) <= _OUR_CHUNK
    return (bytes([channel]) + b"\x00\x00\x00" + struct.pack(">I", len(body))[1:] +
            bytes([kind]) + struct.pack("<I", stream_id) + body)


def _partial_video(stream_id):
    # Announces 2 * _OUR_CHUNK bytes and sends the first chunk only.
    length = 2 * _OUR_CHUNK
    return (bytes([6]) + b"\x00\x00\x28" + struct.pack(">I", length)[1:] + b"\x09" +
            struct.pack("<I", stream_id) + b"\x17\x01" + b"\x00" * (_OUR_CHUNK - 2))


def _flv_tag(kind, body):
    return (bytes([kind]) + struct.pack(">I", len(body))[1:] + b"\x00" * 7 + body +
            struct.pack(">I", 11 + len(body)))


_AVC_SEQUENCE_HEADER = (b"\x17\x00\x00\x00\x00" + b"\x01\x64\x00\x1f\xff\xe1\x00\x04" +
                        b"\x67\x64\x00\x1f\x01\x00\x04\x68\xee\x3c\x80")

# hollowmedia's messages (type, body): media messages that carry no coded
# unit, nothing a decoder makes sound or a picture of.
_HOLLOW = [
    (9, b"\x17\x01\x00\x00\x00"),  # an AVC unit packet without units
    (8, b"\xaf\x01"),  # an AAC frame without payload
    (9, b"\x27\x01\x00\x00\x00" + b"\x00\x00\x00\x00"),  # one AVC unit of length 0
    (9, b"\x27\x01\x00\x00\x00" + b"\x00\x00\x00\x09\x65"),  # a unit of 9, 1 byte there
    (9, _AVC_SEQUENCE_HEADER),
    (8, b"\xaf\x00\x12\x10"),  # AAC sequence header
    (9, b"\x17\x02\x00\x00\x00"),  # AVC end of sequence
    (22, _flv_tag(9, b"\x17\x01\x00\x00\x00")),  # an aggregate of a hollow tag
]


def _set_chunk_size(size):
    return _message(2, 1, struct.pack(">I", size))


def _ping_request(value):
    return _message(2, 4, struct.pack(">HI", 6, value & 0xFFFFFFFF))


def _status(code, stream_id):
    info = _amf_object([("level", _amf_string("status")), ("code", _amf_string(code)),
                        ("description", _amf_string(code))])
    body = _amf_string("onStatus") + _amf_number(0) + b"\x05" + info
    return _message(5, 20, body, stream_id)


def _result(txn, *values):
    return _message(3, 20, _amf_string("_result") + _amf_number(txn) + b"".join(values))


class _Reader:
    """The client's bytes, read whole, with its messages put together."""

    def __init__(self, conn):
        self.conn = conn
        self.pending = b""
        self.channels = {}

    def take(self, count):
        while len(self.pending) < count:
            data = self.conn.recv(65536)
            if not data:
                raise EOFError
            self.pending += data
        out, self.pending = self.pending[:count], self.pending[count:]
        return out

    def message(self):
        """The next complete message as (type, body)."""
        while True:
            first = self.take(1)[0]
            fmt, channel = first >> 6, first & 0x3F
            if channel == 0:
                channel = 64 + self.take(1)[0]
            elif channel == 1:
                low, high = self.take(2)
                channel = 64 + low + high * 256
            state = self.channels.setdefault(channel, {"length": 0, "type": 0, "body": b"",
                                                       "extended": False})
            if fmt <= 2:
                header = self.take((11, 7, 3)[fmt])
                stamp = int.from_bytes(header[0:3], "big")
                if fmt <= 1:
                    state["length"] = int.from_bytes(header[3:6], "big")
                    state["type"] = header[6]
                state["extended"] = stamp == 0xFFFFFF
                if state["extended"]:
                    self.take(4)
            elif state["extended"]:
                self.take(4)
            missing = state["length"] - len(state["body"])
            state["body"] += self.take(min(missing, _CLIENT_CHUNK))
            if len(state["body"]) >= state["length"]:
                body, state["body"] = state["body"], b""
                return state["type"], body


def _command(body):
    """The name and transaction id of an AMF0 command body."""
    if len(body) < 3 or body[0] != 0x02:
        return "", 0
    length = struct.unpack(">H", body[1:3])[0]
    name = body[3:3 + length].decode(errors="replace")
    rest = body[3 + length:]
    txn = struct.unpack(">d", rest[1:9])[0] if len(rest) >= 9 and rest[0] == 0 else 0
    return name, txn


class _Connection:
    def __init__(self, conn, number, args):
        self.conn = conn
        self.number = number
        self.args = args
        self.write_lock = threading.Lock()
        self.closed = threading.Event()
        self.has_started = threading.Event()
        # bytes sent in all, and by the time publishing or playing started
        self.sent = 0
        self.start_mark = 0

    def send(self, data):
        with self.write_lock:
            self.conn.sendall(data)
            self.sent += len(data)

    def flood(self, with_pings, stream_id=0):
        count = 0
        while not self.closed.wait(self.args.every):
            count += 1
            if self.args.mode == "emptymedia" and stream_id:
                # Audio on chunk stream 4, video on 6, as servers send them.
                message = _message(4, 8, b"", stream_id) if count % 2 else _message(
                    6, 9, b"", stream_id)
            elif self.args.mode == "hollowmedia" and stream_id:
                kind, body = _HOLLOW[(count - 1) % len(_HOLLOW)]
                message = _message(4 if kind == 8 else 6, kind, body, stream_id)
                if self.args.every == 0:
                    # without a pause: a batch a send, so that the
                    # client's reads always find the next one waiting
                    message *= 64
            elif with_pings and count % 2:
                message = _ping_request(count)
            else:
                message = _set_chunk_size(_OUR_CHUNK)
            try:
                self.send(message)
            except OSError:
                return
            if stream_id and (count == 2 and self.args.mode == "emptymedia" or
                              count == len(_HOLLOW) and self.args.mode == "hollowmedia"):
                _say("media %d" % self.number)

    def start_flood(self, with_pings, stream_id=0):
        threading.Thread(target=self.flood, args=(with_pings, stream_id), daemon=True).start()

    def trickle(self, answer):
        for byte in answer:
            if self.closed.wait(self.args.interval):
                return
            try:
                self.send(bytes([byte]))
            except OSError:
                return

    def answer(self, reader):
        stream_id = 1
        while True:
            kind, body = reader.message()
            if kind not in (17, 20):
                continue
            name, txn = _command(body[1:] if kind == 17 else body)
            _say("command %s %d" % (name, self.number))
            if name == "connect":
                _say("connect %d" % self.number)
                if self.args.mode == "chunkflood":
                    continue
                props = _amf_object([("fmsVer", _amf_string("FMS/3,0,1,123")),
                                     ("capabilities", _amf_number(31))])
                info = _amf_object([("level", _amf_string("status")),
                                    ("code", _amf_string("NetConnection.Connect.Success"))])
                self.send(_result(txn, props, info))
            elif name == "createStream":
                self.send(_result(txn, b"\x05", _amf_number(stream_id)))
            elif name == "publish":
                self.send(_status("NetStream.Publish.Start", stream_id))
                self.started()
            elif name == "play":
                self.send(_message(2, 4, struct.pack(">HI", 0, stream_id)))
                self.send(_status("NetStream.Play.Start", stream_id))
                self.started(stream_id)

    def started(self, play_stream_id=0):
        _say("started %d" % self.number)
        with self.write_lock:
            self.start_mark = self.sent
        self.has_started.set()
        if self.args.mode == "deaf":
            threading.Event().wait()
        if self.args.mode == "partial":
            self.send(_partial_video(1))
        self.start_flood(with_pings=True, stream_id=play_stream_id)

    def serve(self):
        reader = _Reader(self.conn)
        try:
            c0c1 = reader.take(1 + _SIG)
            _say("handshake %d" % self.number)
            s1 = struct.pack(">II", int(time.monotonic() * 1000) & 0xFFFFFFFF, 0) + os.urandom(
                _SIG - 8)
            answer = b"\x03" + s1 + c0c1[1:]
            if self.args.mode == "trickle":
                threading.Thread(target=self.trickle, args=(answer,), daemon=True).start()
                while reader.conn.recv(65536):
                    pass
                raise EOFError
            self.send(answer + _set_chunk_size(_OUR_CHUNK))
            reader.take(_SIG)
            if self.args.mode == "chunkflood":
                self.start_flood(with_pings=False)
            self.answer(reader)
        except (EOFError, OSError):
            pass
        finally:
            self.closed.set()
            _say("closed %d" % self.number)
            with self.write_lock:
                self.conn.close()


_TUNNEL_PAD = b"X-Pad: " + b"p" * 64 + b"\r\n"


def _answer_head(length):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/x-fcs\r\n" + _TUNNEL_PAD +
            b"Connection: Keep-Alive\r\nContent-Length: %d\r\n\r\n" % length)


def _read_post(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            raise EOFError
        pending += data
    head, rest = pending.split(b"\r\n\r\n", 1)
    path = head.split(b"\r\n")[0].split(b" ")[1].decode()
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            raise EOFError
        rest += data
    return path, rest[:length], rest[length:]


class _Tunnel:
    """The HTTP tunnel in front of one connection's RTMP behaviour, which
    runs on a socket pair inside this program."""

    def __init__(self, conn, number, args):
        self.conn = conn
        self.number = number
        self.args = args
        self.inner, rtmp_side = socket.socketpair()
        self.rtmp = _Connection(rtmp_side, number, args)
        self.waiting = b""
        self.relayed = 0
        # "held": the answers kept back, and whether they still are
        self.hold_lock = threading.Lock()
        self.held = []
        self.holding = False
        self.ended = False

    def rtmp_bytes(self, wait):
        """What the RTMP side has written so far (waiting up to `wait`)."""
        if select.select([self.inner], [], [], wait)[0]:
            self.waiting += self.inner.recv(65536)
        limit = 1 if self.args.tunnel == "bytewise" else 16000
        out, self.waiting = self.waiting[:limit], self.waiting[limit:]
        self.relayed += len(out)
        return out

    def past_start(self):
        """Whether every byte up to the start of the stream was handed on."""
        return self.rtmp.has_started.is_set() and self.relayed >= self.rtmp.start_mark

    def trickle(self, data):
        for byte in data:
            time.sleep(self.args.interval)
            self.conn.sendall(bytes([byte]))

    def reply(self, body, trickled=False):
        head = _answer_head(len(body))
        if trickled:
            self.conn.sendall(head)
            self.trickle(body)
        else:
            self.conn.sendall(head + body)

    def hold(self, answer, command, begin):
        """Keeps `answer` back while the answers are held, or when
        `begin` says holding begins with it: False when it is not kept."""
        with self.hold_lock:
            if not self.holding and not begin:
                return False
            if not self.holding:
                self.holding = True
                threading.Thread(target=self.send_held, daemon=True).start()
            self.held.append(answer)
        _say("held %s %d" % (command, self.number))
        return True

    def send_held(self):
        _released.wait()
        with self.hold_lock:
            count = len(self.held)
            try:
                for answer in self.held:
                    self.conn.sendall(answer)
            except OSError:
                pass
            self.held = []
            self.holding = False
            if self.ended:
                self.conn.close()
        _say("released %d" % count)

    def serve(self):
        threading.Thread(target=self.rtmp.serve, daemon=True).start()
        shape = self.args.tunnel
        pending = b""
        try:
            while True:
                path, body, pending = _read_post(self.conn, pending)
                _say("post %s %d" % (path, len(body)))
                command = path.split("/")[1]
                if shape == "late":
                    time.sleep(self.args.delay)
                elif shape == "bytewise":
                    time.sleep(self.args.interval)
                if command == "open":
                    answer = b"tunnel%d\n" % self.number
                    if shape == "trickle-open":
                        self.trickle(_answer_head(len(answer)) + answer)
                    else:
                        self.reply(answer)
                    continue
                if command == "send":
                    self.inner.sendall(body)
                # asked before the answer takes what the RTMP side wrote:
                # the answer that carries the start status goes out whole
                started = self.past_start()
                if command == "close":
                    answer = b"\x00"
                else:
                    answer = b"\x01" + self.rtmp_bytes(0.05 if command == "idle" else 0)
                begin_holding = shape == "held" and started and not _released.is_set()
                if not self.hold(_answer_head(len(answer)) + answer, command, begin_holding):
                    self.reply(answer,
                               trickled=shape == "trickle-body" and started and command != "close")
                if command == "close":
                    break
        except (EOFError, OSError):
            pass
        finally:
            self.inner.close()
            with self.hold_lock:
                self.ended = True
                # held answers go (or fail) once released, and close it then
                held = self.holding
            if not held:
                self.conn.close()


_released = threading.Event()


def _read_release():
    for line in sys.stdin:
        if line.strip() == "release":
            _released.set()


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["trickle", "chunkflood", "pings", "partial", "deaf",
                                         "emptymedia", "hollowmedia"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--interval", type=float, default=2.0)
    parser.add_argument("--every", type=float, default=0.005)
    parser.add_argument("--tunnel",
                        choices=["plain", "trickle-open", "bytewise", "trickle-body", "late",
                                 "held"])
    parser.add_argument("--delay", type=float, default=9.0)
    args = parser.parse_args(argv)
    threading.Thread(target=_read_release, daemon=True).start()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(16)
    _say("ready %d" % server.getsockname()[1])
    number = 0
    while True:
        conn, _ = server.accept()
        number += 1
        _say("accepted %d" % number)
        serving = _Tunnel(conn, number, args) if args.tunnel else _Connection(conn, number, args)
        threading.Thread(target=serving.serve, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
