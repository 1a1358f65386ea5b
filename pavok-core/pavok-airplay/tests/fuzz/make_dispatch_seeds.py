"""Writes the seed corpus of the request-handling fuzz target."""
import os
import plistlib
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "rtsp_dispatch_corpus")
os.makedirs(out, exist_ok=True)


def req(method, url, headers=(), body=b"", cseq=1):
    head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, url, cseq)
    for n, v in headers:
        head += "%s: %s\r\n" % (n, v)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    return (head + "\r\n").encode() + body


def bplist(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY)


PL = [("Content-Type", "application/x-apple-binary-plist")]
first = bplist({"ekey": bytes(16), "eiv": bytes(16), "timingPort": 7000,
                "model": "m", "osVersion": "1"})
seeds = {
    "options": b"\x00" + req("OPTIONS", "*"),
    "info": b"\x00" + req("GET", "/info"),
    "pair_setup": b"\x00" + req("POST", "/pair-setup", body=bytes(32)),
    "pair_verify": b"\x00" + req("POST", "/pair-setup", body=bytes(32)) +
    req("POST", "/pair-verify", body=b"\x01" + bytes(67), cseq=2) +
    req("POST", "/pair-verify", body=bytes(68), cseq=3),
    "setup_all": b"\x01" + req("SETUP", "rtsp://h/1", PL, first) +
    req("SETUP", "rtsp://h/1", PL, bplist(
        {"streams": [{"type": 110, "streamConnectionID": 5},
                     {"type": 96, "controlPort": 6000}]}), cseq=2) +
    req("SET_PARAMETER", "rtsp://h/1", [("Content-Type", "text/parameters")],
        b"volume: -12.5\r\n", cseq=3) +
    req("FLUSH", "rtsp://h/1", [("RTP-Info", "seq=77;rtptime=1")], cseq=4) +
    req("TEARDOWN", "rtsp://h/1", PL,
        bplist({"streams": [{"type": 96}, {"type": 110}]}), cseq=5),
    "setup_wrapped": b"\x01" + req("SETUP", "rtsp://h/1", PL, bplist(
        {"ekey": bytes(72), "eiv": bytes(16)})),
    "setup_unknown": b"\x01" + req("SETUP", "rtsp://h/1", PL, first) +
    req("SETUP", "rtsp://h/1", PL, bplist({"streams": [{"type": 97}]}),
        cseq=2),
    "parameters": b"\x00" + req("GET_PARAMETER", "rtsp://h/1",
                                [("Content-Type", "text/parameters")],
                                b"volume\r\nother\r\n") +
    req("SET_PARAMETER", "rtsp://h/1", [("Content-Type", "image/png")],
        b"\x89PNG", cseq=2) +
    req("SET_PARAMETER", "rtsp://h/1",
        [("Content-Type", "application/x-dmap-tagged")], b"mlit", cseq=3),
}
for name, data in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(data)
