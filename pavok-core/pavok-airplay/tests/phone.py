"""A phone's side of the receiver's control protocol, for the tests.

Written from the message tables of the protocol with python3-cryptography
(X25519, Ed25519, AES, SHA-512); it shares no code with the receiver.
"""
import plistlib
import socket
import subprocess
import time

import peers

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey, Ed25519PublicKey)
from cryptography.hazmat.primitives.asymmetric.x25519 import (
    X25519PrivateKey, X25519PublicKey)
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

RAW = serialization.Encoding.Raw
RAW_PUB = serialization.PublicFormat.Raw


def sha512(data):
    h = hashes.Hash(hashes.SHA512())
    h.update(data)
    return h.finalize()


class Receiver:
    """The test receiver program: port, log lines and callback lines."""

    def __init__(self, program, idle_timeout_ms=None, request_deadline_ms=None):
        # -1 keeps the receiver's own setting
        settings = [idle_timeout_ms, request_deadline_ms]
        while settings and settings[-1] is None:
            settings.pop()
        args = [program] + [str(-1 if v is None else v) for v in settings]
        self.child = peers.Child(args, stdin=True)
        port_line = self.child.wait_line("PORT ", timeout=30)
        if port_line is None:
            lines = self.child.lines()
            self.child.kill()
            raise RuntimeError("receiver did not start: %r" % lines)
        self.port = int(port_line.split()[1])

    def logs(self):
        return self.child.lines()

    def wait_line(self, text, timeout=5.0):
        return self.child.wait_line(text, timeout) is not None

    def count(self, text):
        return sum(1 for l in self.logs() if text in l)

    def wait_count(self, text, n, timeout=5.0):
        """The count of lines holding text, once it reaches n or the time
        is up: lines reach the reader thread some time after the answer
        that follows them."""
        return self.child.wait_count(text, n, timeout)

    def close(self):
        """Ends its input, which ends it; its exit status."""
        self.child.close_input()
        code = self.child.wait(10)
        if code is None:
            self.child.kill()
            raise subprocess.TimeoutExpired(self.child.proc.args, 10)
        return self.child.kill()


class Response:
    def __init__(self, status_line, headers, body, raw):
        self.status_line = status_line
        parts = status_line.split(" ", 2)
        self.protocol = parts[0]
        self.code = int(parts[1])
        self.reason = parts[2] if len(parts) > 2 else ""
        self.headers = headers  # list of (name, value), in order
        self.body = body
        self.raw = raw

    def header(self, name):
        for n, v in self.headers:
            if n == name:
                return v
        return None


class Connection:
    """One RTSP/HTTP connection to the receiver."""

    def __init__(self, port, timeout=5.0, source=None, deadline=None):
        """source: the local address to connect from; deadline: a
        time.monotonic() by which every answer must have come."""
        self.deadline = deadline
        if deadline is not None:
            timeout = self._left()
        self.sock = socket.create_connection(
            ("127.0.0.1", port), timeout=timeout,
            source_address=(source, 0) if source else None)
        self.buf = b""
        self.cseq = 0

    def _left(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("deadline passed")
        return left

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    @staticmethod
    def build(method, url, headers=(), body=b"", cseq=None,
              protocol="RTSP/1.0"):
        lines = ["%s %s %s" % (method, url, protocol)]
        if cseq is not None:
            lines.append("CSeq: %d" % cseq)
        for n, v in headers:
            lines.append("%s: %s" % (n, v))
        if body:
            lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    def _fill(self):
        if self.deadline is not None:
            self.sock.settimeout(self._left())
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed by the receiver")
        self.buf += data

    def read_response(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = []
        for l in lines[1:]:
            n, v = l.split(": ", 1)
            headers.append((n, v))
        length = 0
        for n, v in headers:
            if n == "Content-Length":
                length = int(v)
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return Response(lines[0], headers, body, head + b"\r\n\r\n" + body)

    def request(self, method, url, headers=(), body=b"", protocol="RTSP/1.0"):
        self.cseq += 1
        self.send_raw(self.build(method, url, headers, body, self.cseq,
                                 protocol))
        res = self.read_response()
        if res.header("CSeq") != str(self.cseq):
            raise AssertionError("answer carries CSeq %r, sent %d" %
                                 (res.header("CSeq"), self.cseq))
        return res

    def trickle(self, data, interval, limit):
        """Sends data one byte every interval seconds, then its last byte
        over and over; True when the receiver closes the connection within
        limit seconds (what it answers meanwhile lands in buf)."""
        end = time.monotonic() + limit
        sent = 0
        self.sock.settimeout(interval)
        while time.monotonic() < end:
            try:
                self.sock.send(data[min(sent, len(data) - 1):][:1])
                sent += 1
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                return True
            if not chunk:
                return True
            self.buf += chunk
        return False

    def closed_by_peer(self, timeout=3.0):
        """True when the receiver closes the connection within timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buf += data
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    # --- pairing ------------------------------------------------------

    def pair_setup(self):
        key = Ed25519PrivateKey.generate().public_key().public_bytes(
            RAW, RAW_PUB)
        return self.request("POST", "/pair-setup",
                            [("Content-Type", "application/octet-stream")],
                            key)


class Phone:
    """Pairing keys and the verify exchange of one phone."""

    def __init__(self):
        self.sign_key = Ed25519PrivateKey.generate()
        self.agree_key = X25519PrivateKey.generate()

    def sign_public(self):
        return self.sign_key.public_key().public_bytes(RAW, RAW_PUB)

    def agree_public(self):
        return self.agree_key.public_key().public_bytes(RAW, RAW_PUB)

    def verify_message_1(self):
        return b"\x01\x00\x00\x00" + self.agree_public() + self.sign_public()

    def keystream_cipher(self, shared):
        key = sha512(b"Pair-Verify-AES-Key" + shared)[:16]
        iv = sha512(b"Pair-Verify-AES-IV" + shared)[:16]
        return Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()

    def check_answer_1(self, body, receiver_public):
        """Checks the receiver's signature; returns message 2."""
        if len(body) != 96:
            raise AssertionError("first verify answer of %d bytes" % len(body))
        receiver_agree = body[:32]
        shared = self.agree_key.exchange(
            X25519PublicKey.from_public_bytes(receiver_agree))
        stream = self.keystream_cipher(shared)
        signature = stream.update(body[32:96])
        # raises InvalidSignature when the receiver signed anything else
        Ed25519PublicKey.from_public_bytes(receiver_public).verify(
            signature, receiver_agree + self.agree_public())
        own = self.sign_key.sign(self.agree_public() + receiver_agree)
        encrypted = stream.update(own)
        self.shared = shared
        return b"\x00\x00\x00\x00" + encrypted


def pair(conn, phone=None):
    """Pair-setup and both verify steps; returns the phone."""
    phone = phone or Phone()
    res = conn.pair_setup()
    assert res.code == 200 and len(res.body) == 32, res.raw
    receiver_public = res.body
    res = conn.request("POST", "/pair-verify",
                       [("Content-Type", "application/octet-stream")],
                       phone.verify_message_1())
    assert res.code == 200, res.raw
    message2 = phone.check_answer_1(res.body, receiver_public)
    res = conn.request("POST", "/pair-verify",
                       [("Content-Type", "application/octet-stream")],
                       message2)
    assert res.code == 200 and res.body == b"", res.raw
    return phone


def plist_request(conn, method, value, url="rtsp://127.0.0.1/1"):
    return conn.request(method, url,
                        [("Content-Type", "application/x-apple-binary-plist")],
                        plistlib.dumps(value, fmt=plistlib.FMT_BINARY))


def first_setup(conn, ekey=bytes(range(16)), eiv=bytes(range(16, 32)),
                extra=None):
    value = {"ekey": ekey, "eiv": eiv, "timingPort": 7010,
             "model": "Phone1,1", "osVersion": "1.0"}
    value.update(extra or {})
    return plist_request(conn, "SETUP", value)
