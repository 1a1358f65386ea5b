#!/usr/bin/python3
"""The same exchange as srtp_reference.py, done by GStreamer's srtpdec and
srtpenc (AES-128-ICM, HMAC-SHA1-80) with the master keys given:

  gst_srtp_exchange.py KEYFILE IN OUT

KEYFILE: base64 key texts, the one IN was protected with, then the one to
protect OUT with. IN: "rtp|rtcp PLAIN_HEX PROTECTED_HEX" lines; srtpdec
unprotects each and must give PLAIN_HEX. OUT: the plain packets protected by
srtpenc. Prints "ok N" and exits 0 when every packet matched.
"""
import base64
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
from gi.repository import Gst, GstApp  # noqa: E402

CRYPTO = ("srtp-cipher=(string)aes-128-icm, srtp-auth=(string)hmac-sha1-80, "
          "srtcp-cipher=(string)aes-128-icm, srtcp-auth=(string)hmac-sha1-80")


def make(kind, **props):
    e = Gst.ElementFactory.make(kind)
    for k, v in props.items():
        e.set_property(k.replace("_", "-"), v)
    return e


def appsink():
    return make("appsink", sync=False, emit_signals=False, max_buffers=0, drop=False)


def run(pipeline, sources, packets_by_source, sinks):
    """Pushes the packets and collects as many buffers from each sink as were
    pushed to its source (srtpdec keeps end-of-stream to itself, so there is
    no EOS to wait for). None when a sink came up short."""
    pipeline.set_state(Gst.State.PLAYING)
    for src, packets in zip(sources, packets_by_source):
        for p in packets:
            src.push_buffer(Gst.Buffer.new_wrapped(bytes(p)))
    results = []
    for sink, packets in zip(sinks, packets_by_source):
        out = []
        for _ in packets:
            sample = sink.try_pull_sample(10 * Gst.SECOND)
            if sample is None:
                break
            buf = sample.get_buffer()
            out.append(buf.extract_dup(0, buf.get_size()))
        results.append(out)
    bus = pipeline.get_bus()
    msg = bus.pop_filtered(Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if msg is not None:
        print("pipeline:", msg.parse_error())
        return None
    return results


def decrypt(key, rtp, rtcp):
    pipeline = Gst.Pipeline.new("dec")
    dec = make("srtpdec")
    key_hex = key.hex()

    def request_key(_dec, ssrc):
        return Gst.Caps.from_string(
            "application/x-srtp, ssrc=(uint)%d, srtp-key=(buffer)%s, %s" % (ssrc, key_hex, CRYPTO))

    dec.connect("request-key", request_key)
    rtp_src = make("appsrc", caps=Gst.Caps.from_string("application/x-srtp"), format=Gst.Format.TIME)
    rtcp_src = make("appsrc", caps=Gst.Caps.from_string("application/x-srtcp"), format=Gst.Format.TIME)
    rtp_sink, rtcp_sink = appsink(), appsink()
    for e in (dec, rtp_src, rtcp_src, rtp_sink, rtcp_sink):
        pipeline.add(e)
    rtp_src.get_static_pad("src").link(dec.get_static_pad("rtp_sink"))
    rtcp_src.get_static_pad("src").link(dec.get_static_pad("rtcp_sink"))
    dec.get_static_pad("rtp_src").link(rtp_sink.get_static_pad("sink"))
    dec.get_static_pad("rtcp_src").link(rtcp_sink.get_static_pad("sink"))
    return run(pipeline, [rtp_src, rtcp_src], [rtp, rtcp], [rtp_sink, rtcp_sink])


def encrypt(key, rtp, rtcp):
    pipeline = Gst.Pipeline.new("enc")
    enc = make("srtpenc", key=Gst.Buffer.new_wrapped(key), allow_repeat_tx=True)
    rtp_src = make("appsrc", caps=Gst.Caps.from_string("application/x-rtp"), format=Gst.Format.TIME)
    rtcp_src = make("appsrc", caps=Gst.Caps.from_string("application/x-rtcp"), format=Gst.Format.TIME)
    rtp_sink, rtcp_sink = appsink(), appsink()
    for e in (enc, rtp_src, rtcp_src, rtp_sink, rtcp_sink):
        pipeline.add(e)

    # srtpenc adds each source pad as its sink pad is requested.
    def pad_added(_enc, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        sink = rtp_sink if pad.get_name().startswith("rtp_src") else rtcp_sink
        pad.link(sink.get_static_pad("sink"))

    enc.connect("pad-added", pad_added)
    rtp_src.get_static_pad("src").link(enc.request_pad_simple("rtp_sink_0"))
    rtcp_src.get_static_pad("src").link(enc.request_pad_simple("rtcp_sink_0"))
    return run(pipeline, [rtp_src, rtcp_src], [rtp, rtcp], [rtp_sink, rtcp_sink])


def main(key_file, in_file, out_file):
    Gst.init(None)
    with open(key_file) as f:
        keys = [base64.b64decode(line.strip()) for line in f if line.strip()]
    entries = []
    with open(in_file) as f:
        for line in f:
            kind, plain, protected = line.split()
            entries.append((kind, bytes.fromhex(plain), bytes.fromhex(protected)))
    rtp = [e for e in entries if e[0] == "rtp"]
    rtcp = [e for e in entries if e[0] == "rtcp"]

    got = decrypt(keys[0], [e[2] for e in rtp], [e[2] for e in rtcp])
    if got is None:
        return 1
    for want, have in ((rtp, got[0]), (rtcp, got[1])):
        if [e[1] for e in want] != have:
            print("decrypt mismatch", len(want), len(have))
            return 1

    out = encrypt(keys[1], [e[1] for e in rtp], [e[1] for e in rtcp])
    if out is None or len(out[0]) != len(rtp) or len(out[1]) != len(rtcp):
        print("encrypt gave", None if out is None else (len(out[0]), len(out[1])))
        return 1
    with open(out_file, "w") as f:
        for (kind, plain, _), protected in zip(rtp + rtcp, out[0] + out[1]):
            f.write("%s %s %s\n" % (kind, plain.hex(), protected.hex()))
    print("ok", len(entries))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
