#!/usr/bin/python3
"""Answers an SDP offer with GStreamer's webrtcbin (H.264 and Opus senders).

usage: webrtcbin_answer.py OFFER_FILE ANSWER_FILE [TIMEOUT_S] [--send ...]

Writes the answer once ICE gathering is complete. Meant to run inside a
private network namespace: libnice's UPnP and ICE-TCP are switched off and
127.0.0.1 is added as the agent's only local address.

Without --send the pipeline stays paused: only the answer is wanted, and a
capsfilter after each payloader gives webrtcbin the formats to answer with.

With --send the peer goes on to send, from the moment its connection is up
(DTLS done; media made before that would leave in one burst): a moving test
picture through x264enc (one slice a picture, constrained baseline) and a
440 Hz tone through opusenc, each payloader with a fixed SSRC. The
encoder's byte stream is also written to --h264-file, and each Opus RTP
packet the payloader sends to --opus-file, a line each before it goes on:
its sequence number and its payload in hex. The tone is made in floating
point and dithered into the encoder's 16 bits, so that no two packets are
alike (a bare 440 Hz tone repeats its packets every ten) and a receiver's
payload names the packet. rtph264pay puts the stream's own
profile-level-id and sprop-parameter-sets into its caps, so a capssetter
replaces them with the three format parameters the offer asks for. The peer then reads
commands on standard input, one a line:
  stats N   prints "STATS N " and webrtcbin's get-stats as one JSON line
and ends when its input closes (or after --lifetime seconds). It prints
"ANSWERED" once the answer is written, "ICE <state>" as libnice's
connection state changes and "SENDING" when the media starts.

With --offer-on-input the peer first builds its pipeline, prints "READY"
and reads the offer file only when a line comes on its input: the slow
start of the interpreter and of GStreamer then lies before the offerer's
session exists, and the answer follows the offer at once.
"""
import argparse
import json
import math
import os
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

VIDEO_CAPS = ("application/x-rtp,media=video,encoding-name=H264,payload=102,"
              "clock-rate=90000,packetization-mode=(string)1,"
              "profile-level-id=(string)42001f,"
              "level-asymmetry-allowed=(string)1")
AUDIO_CAPS = ("application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
              "clock-rate=48000")

ANSWER_ONLY_PIPELINE = (
    "webrtcbin name=peer bundle-policy=max-bundle "
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! "
    "videoconvert ! x264enc tune=zerolatency ! rtph264pay config-interval=-1 ! "
    f"capsfilter caps=\"{VIDEO_CAPS}\" ! peer. "
    "audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc ! "
    f"rtpopuspay ! capsfilter caps=\"{AUDIO_CAPS}\" ! peer. ")


def send_pipeline(args):
    video_caps = ("application/x-rtp,media=(string)video,clock-rate=(int)90000,"
                  "encoding-name=(string)H264,payload=(int)102,"
                  f"ssrc=(uint){args.video_ssrc},packetization-mode=(string)1,"
                  "profile-level-id=(string)42001f")
    audio_caps = AUDIO_CAPS + f",ssrc=(uint){args.audio_ssrc}"
    return (
        "webrtcbin name=peer bundle-policy=max-bundle "
        "videotestsrc is-live=true pattern=ball "
        f"! video/x-raw,width={args.width},height={args.height},framerate=30/1 "
        "! valve name=video_valve drop=true drop-mode=forward-sticky-events "
        "! videoconvert "
        f"! x264enc tune=zerolatency threads=1 key-int-max={args.key_int_max} "
        "! video/x-h264,profile=constrained-baseline,stream-format=byte-stream "
        # The file branch has no queue: the tee writes each unit to the file
        # before the sending branch gets it, so the file holds every unit sent.
        "! tee name=t "
        f"t. ! filesink location=\"{args.h264_file}\" buffer-mode=unbuffered "
        "sync=false async=false "
        "t. ! queue "
        f"! rtph264pay config-interval=-1 pt=102 ssrc={args.video_ssrc} "
        f"! capssetter replace=true caps=\"{video_caps}\" ! peer. "
        "audiotestsrc is-live=true freq=440 ! audio/x-raw,format=F32LE "
        "! valve name=audio_valve drop=true drop-mode=forward-sticky-events "
        "! audioconvert dithering=tpdf ! audioresample "
        f"! opusenc ! rtpopuspay name=opus_pay pt=111 ssrc={args.audio_ssrc} "
        f"! capsfilter caps=\"{audio_caps}\" ! peer. ")


def plain(value):
    """A GstStructure field as a JSON value (null for a non-finite number)."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, (bool, int, str)) or value is None:
        return value
    if isinstance(value, Gst.Structure):
        return structure_dict(value)
    try:
        return int(value)
    except (TypeError, ValueError):
        return str(value)


def structure_dict(structure):
    out = {}
    for i in range(structure.n_fields()):
        name = structure.nth_field_name(i)
        # GStreamer's own per-source dump holds NTP times beyond a C long,
        # which the bindings fail to convert (leaving an error behind).
        if name.startswith("gst-"):
            continue
        out[name] = plain(structure.get_value(name))
    return out


def record_opus_packets(pipe, path):
    """Writes each Opus RTP packet leaving the payloader to `path` as it
    passes, unbuffered: a peer that is killed has written every packet it
    sent."""
    out = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)

    def on_packet(_pad, info):
        buf = info.get_buffer()
        ok, mapped = buf.map(Gst.MapFlags.READ)
        if not ok:
            return Gst.PadProbeReturn.OK
        packet = bytes(mapped.data)
        buf.unmap(mapped)
        seq = int.from_bytes(packet[2:4], "big")
        start = 12 + 4 * (packet[0] & 0x0F)
        if packet[0] & 0x10:
            start += 4 + 4 * int.from_bytes(packet[start + 2:start + 4], "big")
        end = len(packet) - (packet[-1] if packet[0] & 0x20 else 0)
        os.write(out, b"%d %s\n" % (seq, packet[start:end].hex().encode()))
        return Gst.PadProbeReturn.OK

    pad = pipe.get_by_name("opus_pay").get_static_pad("src")
    pad.add_probe(Gst.PadProbeType.BUFFER, on_packet)


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("offer")
    p.add_argument("answer")
    p.add_argument("timeout", nargs="?", type=int, default=20)
    p.add_argument("--send", action="store_true")
    p.add_argument("--video-ssrc", type=int, default=0x1D0E0A01)
    p.add_argument("--audio-ssrc", type=int, default=0x1D0E0A02)
    p.add_argument("--h264-file", default="/dev/null")
    p.add_argument("--opus-file", default="/dev/null")
    p.add_argument("--key-int-max", type=int, default=60)
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--lifetime", type=int, default=180)
    p.add_argument("--offer-on-input", action="store_true")
    return p.parse_args()


def main():
    args = parse_args()
    Gst.init(None)
    loop = GLib.MainLoop()
    result = {"rc": 1, "answered": False}

    def say(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    pipe = Gst.parse_launch(send_pipeline(args) if args.send else ANSWER_ONLY_PIPELINE)
    peer = pipe.get_by_name("peer")
    # keep both wrappers alive: dropping the ice-agent wrapper early unrefs it
    ice = peer.get_property("ice-agent")
    agent = ice.get_property("agent")
    agent.set_property("upnp", False)
    agent.set_property("ice-tcp", False)
    addr = Nice.Address.new()
    addr.set_from_string("127.0.0.1")
    agent.add_local_address(addr)
    if args.send:
        record_opus_packets(pipe, args.opus_file)
        # Sender reports by capture time: by send time (the default), this
        # version's reports advance their RTP time at twice the rate of
        # their NTP time once the streams are bundled.
        peer.get_by_name("rtpbin").set_property("rtcp-sync-send-time", False)

    def fail(msg):
        print("webrtcbin_answer: " + msg, file=sys.stderr)
        result["rc"] = 1
        loop.quit()
        return False

    def write_answer():
        desc = peer.get_property("local-description")
        with open(args.answer, "w", newline="") as f:
            f.write(desc.sdp.as_text())
        result["rc"] = 0
        result["answered"] = True
        if not args.send:
            loop.quit()
        else:
            say("ANSWERED")
        return False

    def on_gathering(element, _pspec):
        state = element.get_property("ice-gathering-state")
        if state == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            GLib.idle_add(write_answer)

    def on_ice_state(element, _pspec):
        state = element.get_property("ice-connection-state")
        GLib.idle_add(say, "ICE " + state.value_nick)

    def open_valves():
        for name in ("video_valve", "audio_valve"):
            pipe.get_by_name(name).set_property("drop", False)
        say("SENDING")
        return False

    def on_connection_state(element, _pspec):
        state = element.get_property("connection-state")
        if state == GstWebRTC.WebRTCPeerConnectionState.CONNECTED:
            GLib.idle_add(open_valves)

    def on_answer_created(promise, _data):
        promise.wait()
        reply = promise.get_reply()
        if reply is None or reply.get_value("answer") is None:
            GLib.idle_add(fail, "create-answer failed: %s" % reply)
            return
        answer = reply.get_value("answer")
        peer.emit("set-local-description", answer, Gst.Promise.new())

    def on_remote_set(promise, _data):
        promise.wait()
        reply = promise.get_reply()
        if reply is not None and reply.has_field("error"):
            GLib.idle_add(fail, "set-remote-description failed: %s" % reply)
            return
        peer.emit("create-answer", None,
                  Gst.Promise.new_with_change_func(on_answer_created, None))

    def on_bus(_bus, msg):
        if msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            fail("pipeline error: %s %s" % (err, dbg))
        return True

    def print_stats(tag):
        def on_stats(promise, _data):
            promise.wait()
            reply = promise.get_reply()
            try:
                stats = structure_dict(reply) if reply is not None else {}
            except Exception as e:  # noqa: BLE001 - an answer either way
                stats = {"error": str(e)}
            GLib.idle_add(say, "STATS %s %s" % (tag, json.dumps(stats)))
        peer.emit("get-stats", None, Gst.Promise.new_with_change_func(on_stats, None))

    def on_command(source, _condition):
        line = source.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 2 and words[0] == "stats":
            print_stats(words[1])
        return True

    peer.connect("notify::ice-gathering-state", on_gathering)
    if args.send:
        peer.connect("notify::ice-connection-state", on_ice_state)
        peer.connect("notify::connection-state", on_connection_state)
        GLib.io_add_watch(sys.stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                          on_command)
    bus = pipe.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_bus)
    pipe.set_state(Gst.State.PLAYING if args.send else Gst.State.PAUSED)

    if args.offer_on_input:
        say("READY")
        if not sys.stdin.readline():
            pipe.set_state(Gst.State.NULL)
            return 1
    with open(args.offer, newline="") as f:
        text = f.read()
    ok, sdp = GstSdp.SDPMessage.new_from_text(text)
    if ok != GstSdp.SDPResult.OK:
        return fail("offer does not parse") or 1
    offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
    peer.emit("set-remote-description", offer,
              Gst.Promise.new_with_change_func(on_remote_set, None))

    def answer_late():
        if not result["answered"]:
            fail("timed out")
        return False

    GLib.timeout_add_seconds(args.timeout, answer_late)
    if args.send:
        GLib.timeout_add_seconds(args.lifetime, fail, "lifetime over")
    loop.run()
    pipe.set_state(Gst.State.NULL)
    return result["rc"]


if __name__ == "__main__":
    rc = main()
    sys.stdout.flush()
    sys.stderr.flush()
    # Skip the interpreter's teardown: releasing the GStreamer wrappers late
    # only prints reference-count warnings.
    os._exit(rc)
