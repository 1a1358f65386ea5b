#!/usr/bin/python3
"""Holds the request parser against requests written by curl and against
python's own request parsing.

Requests come from a table written here and from curl: the curl program
(HTTP) and libcurl's RTSP requests (airplay_rtsp_curl_client), captured by a
loopback server that answers each one. Every request goes through
airplay_request_dump, which also checks that splitting the bytes anywhere
changes nothing. For plain HTTP requests, method, path, version, headers and
body must match python's http.server on the same bytes.

Usage: request_parser_oracle.py DUMP_TOOL RTSP_CLIENT
"""
import http.server
import io
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading

DUMP, RTSP_CLIENT = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def dump_all(raws):
    """The parser's view of each request, in one run of the dump tool."""
    with tempfile.TemporaryDirectory() as folder:
        paths = []
        for i, raw in enumerate(raws):
            paths.append(os.path.join(folder, "%03d" % i))
            with open(paths[-1], "wb") as f:
                f.write(raw)
        out = subprocess.run([DUMP] + paths, capture_output=True, timeout=300)
    if out.returncode != 0:
        sys.exit("dump tool failed: %r" % out.stderr)
    if out.stderr:
        print(out.stderr.decode(errors="replace"))
    return [json.loads(line) for line in out.stdout.splitlines()]


def python_parse(raw):
    """python's own parse of one request: (command, path, version, headers,
    body by Content-Length)."""
    h = http.server.BaseHTTPRequestHandler.__new__(http.server.BaseHTTPRequestHandler)
    h.rfile, h.wfile = io.BytesIO(raw), io.BytesIO()
    h.client_address, h.server = ("127.0.0.1", 0), None
    h.raw_requestline = h.rfile.readline(65537)
    h.log_message = lambda *args: None
    if not h.parse_request():
        return None
    length = int(h.headers.get("Content-Length", "0"))
    return (h.command, h.path, h.request_version, list(h.headers.items()),
            h.rfile.read(length))


def latin1(b):
    return b.decode("latin-1")


def single_message(name, raw, got):
    """The one request the bytes hold, parsed whole and the same when
    split; None (and a failure) otherwise."""
    check(got["error"] == "HPE_OK", "%s: parser error %s" % (name, got["error"]))
    check(got["split_ok"], "%s: split parses differ" % name)
    check(got["consumed"] == len(raw), "%s: consumed %d of %d" % (name, got["consumed"], len(raw)))
    if len(got["messages"]) != 1:
        check(False, "%s: %d messages" % (name, len(got["messages"])))
        return None
    return got["messages"][0]


def compare_with_python(name, raw, got, expect_body=None):
    m = single_message(name, raw, got)
    if m is None:
        return
    ref = python_parse(raw)
    check(ref is not None, "%s: python refuses the request" % name)
    if ref is None:
        return
    command, path, version, headers, body = ref
    check(m["method"] == command, "%s: method %s, python %s" % (name, m["method"], command))
    check(m["url"] == path, "%s: url %r, python %r" % (name, m["url"], path))
    check("HTTP/%d.%d" % (m["major"], m["minor"]) == version,
          "%s: version %d.%d, python %s" % (name, m["major"], m["minor"], version))
    ours = [tuple(h) for h in m["headers"]]
    check(ours == headers, "%s: headers\n  ours   %r\n  python %r" % (name, ours, headers))
    want_body = latin1(expect_body if expect_body is not None else body)
    check(m["body"] == want_body, "%s: body %r, expected %r" % (name, m["body"][:60], want_body[:60]))


HAND_WRITTEN = [
    b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
    b"GET /info?q=1&r=%20x#frag HTTP/1.1\r\nAccept: */*\r\n\r\n",
    b"POST /pair-setup HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
    b"Content-Length: 32\r\n\r\n" + bytes(range(32)),
    b"PUT /photo HTTP/1.0\r\nContent-Length: 5\r\nX-Apple-AssetKey: F92F9B91\r\n\r\nabcde",
    b"DELETE /x HTTP/1.1\r\nX-Dup: one\r\nX-Dup: two\r\nx-dup: three\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\nEmpty:\r\nSpaced:    v\r\nTabbed:\t\tw\r\n\r\n",
    b"PATCH /p HTTP/1.1\r\nX-Latin: caf\xe9 cr\xe8me\r\nX-Utf8: \xc3\xa9t\xc3\xa9\r\n\r\n",
    b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n",
    b"PROPFIND /dav/ HTTP/1.1\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n",
    b"MKCALENDAR /cal/ HTTP/1.1\r\n\r\n",
    b"GET http://user@host.example:8080/abs/path?x HTTP/1.1\r\n\r\n",
    b"GET   /spaces   HTTP/1.1\r\nA: b\r\n\r\n",
    b"GET /lf HTTP/1.1\nHost: h\nX: y\n\n",
    b"HEAD /head HTTP/1.1\r\nConnection: close\r\nUser-Agent: AirPlay/381.13\r\n\r\n",
    b"POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n"
    b"X-Apple-Purpose: event\r\nContent-Length: 0\r\n\r\n",
    b"GET /many HTTP/1.1\r\n" + b"".join(b"H%d: %d\r\n" % (i, i * i) for i in range(60)) + b"\r\n",
]


class CaptureServer:
    """Accepts connections on loopback, keeps each request's bytes and
    answers it in the request's own protocol."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.captures = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @staticmethod
    def complete(data):
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            return False
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        if m:
            return len(rest) >= int(m.group(1))
        if re.search(rb"(?im)^transfer-encoding:\s*chunked", head):
            return rest.endswith(b"0\r\n\r\n")
        return True

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                data = b""
                while not self.complete(data):
                    try:
                        chunk = conn.recv(65536)
                    except socket.timeout:
                        break
                    if not chunk:
                        break
                    data += chunk
                self.captures.append(data)
                cseq = re.search(rb"(?im)^cseq:\s*(\d+)", data)
                if b"RTSP/1.0\r\n" in data.split(b"\n")[0] + b"\n":
                    conn.sendall(b"RTSP/1.0 200 OK\r\nCSeq: " + (cseq.group(1) if cseq else b"0") +
                                 b"\r\nSession: 12345678\r\nTransport: RTP/AVP/UDP;unicast\r\n"
                                 b"Content-Length: 0\r\n\r\n")
                else:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    def capture(self, argv):
        before = len(self.captures)
        out = subprocess.run(argv, capture_output=True, timeout=30)
        check(out.returncode == 0, "%s failed: %r" % (argv, out.stderr))
        check(len(self.captures) == before + 1, "%s: no request captured" % argv)
        return self.captures[-1] if len(self.captures) > before else b""

    def close(self):
        self.sock.close()


def check_rtsp(name, raw, got, method, url, body):
    m = single_message(name, raw, got)
    if m is None:
        return
    check(m["method"] == method, "%s: method %s" % (name, m["method"]))
    check(m["url"] == url, "%s: url %s" % (name, m["url"]))
    check((m["major"], m["minor"]) == (1, 0), "%s: version" % name)
    check(["CSeq", "1"] in m["headers"], "%s: CSeq missing from %r" % (name, m["headers"]))
    check(m["body"] == (body or ""), "%s: body %r" % (name, m["body"]))


def check_chunked(name, raw, got, body):
    check(got["error"] == "HPE_OK" and got["split_ok"], "%s: %s" % (name, got["error"]))
    check(b"\r\n0\r\n\r\n" in raw, "%s: not chunked on the wire" % name)
    if got["messages"]:
        check(got["messages"][0]["body"] == latin1(body), "%s: body" % name)


def main():
    # (name, raw bytes, check(name, raw, parsed))
    cases = [("hand-written %d" % i, raw, lambda n, r, g: compare_with_python(n, r, g))
             for i, raw in enumerate(HAND_WRITTEN)]

    server = CaptureServer()
    base = "http://127.0.0.1:%d" % server.port
    rtsp = "rtsp://127.0.0.1:%d/1563853415373217826" % server.port
    blob = bytes(range(256)) * 4
    with tempfile.NamedTemporaryFile() as payload:
        payload.write(blob)
        payload.flush()
        # no "Expect: 100-continue" pause before bodies
        curl = ["curl", "-s", "-o", "/dev/null", "-m", "10", "-H", "Expect:"]
        http_cases = [
            ("curl get", curl + [base + "/info"], None),
            ("curl get query", curl + ["-A", "AirPlay/381.13", "-H", "X-Apple-Device-ID: 0xa4d1d2800b68",
                                       base + "/server-info?a=1&b=%C3%A9"], None),
            ("curl http/1.0", curl + ["-0", base + "/old"], None),
            ("curl head", curl + ["-I", base + "/head"], None),
            ("curl post form", curl + ["-d", "name=value&x=y", base + "/form"], b"name=value&x=y"),
            ("curl post binary", curl + ["--data-binary", "@" + payload.name,
                                         "-H", "Content-Type: application/octet-stream", base + "/fp-setup"],
             blob),
            ("curl put", curl + ["-T", payload.name, base + "/upload"], blob),
            ("curl delete", curl + ["-X", "DELETE", "-H", "Empty;", base + "/thing"], None),
        ]
        for name, argv, body in http_cases:
            cases.append((name, server.capture(argv),
                          lambda n, r, g, body=body: compare_with_python(n, r, g, body)))

        # python's request parsing does not read chunked bodies: the body is
        # held against what curl was given
        raw = server.capture(curl + ["-H", "Transfer-Encoding: chunked", "--data-binary",
                                     "@" + payload.name, base + "/chunked"])
        cases.append(("curl chunked", raw, lambda n, r, g: check_chunked(n, r, g, blob)))

    rtsp_cases = [(m, None) for m in ["OPTIONS", "DESCRIBE", "ANNOUNCE", "SETUP", "PLAY", "PAUSE",
                                       "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER", "RECORD"]]
    rtsp_cases += [("SET_PARAMETER", "volume: -20.000000\r\n"), ("GET_PARAMETER", "volume\r\n")]
    for method, body in rtsp_cases:
        raw = server.capture([RTSP_CLIENT, rtsp, method] + ([body] if body else []))
        name = "libcurl %s%s" % (method, " with body" if body else "")
        cases.append((name, raw, lambda n, r, g, m=method, b=body: check_rtsp(n, r, g, m, rtsp, b)))
    server.close()

    parsed = dump_all([raw for _, raw, _ in cases])
    check(len(parsed) == len(cases), "dump tool answered %d of %d" % (len(parsed), len(cases)))
    for (name, raw, verify), got in zip(cases, parsed):
        verify(name, raw, got)

    print("%d requests, %d failures" % (len(cases), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
