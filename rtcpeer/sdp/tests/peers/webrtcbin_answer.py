#!/usr/bin/python3
"""Answers an SDP offer with GStreamer's webrtcbin (H.264 and Opus senders).

usage: webrtcbin_answer.py OFFER_FILE ANSWER_FILE [TIMEOUT_S]

Writes the answer once ICE gathering is complete. Meant to run inside a
private network namespace: libnice's UPnP and ICE-TCP are switched off and
127.0.0.1 is added as the agent's only local address.
"""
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

PIPELINE = (
    "webrtcbin name=peer bundle-policy=max-bundle "
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! "
    "videoconvert ! x264enc tune=zerolatency ! rtph264pay config-interval=-1 ! "
    f"capsfilter caps=\"{VIDEO_CAPS}\" ! peer. "
    "audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc ! "
    f"rtpopuspay ! capsfilter caps=\"{AUDIO_CAPS}\" ! peer. ")


def main():
    offer_path, answer_path = sys.argv[1], sys.argv[2]
    timeout_s = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    Gst.init(None)
    loop = GLib.MainLoop()
    result = {"rc": 1}

    pipe = Gst.parse_launch(PIPELINE)
    peer = pipe.get_by_name("peer")
    # keep both wrappers alive: dropping the ice-agent wrapper early unrefs it
    ice = peer.get_property("ice-agent")
    agent = ice.get_property("agent")
    agent.set_property("upnp", False)
    agent.set_property("ice-tcp", False)
    addr = Nice.Address.new()
    addr.set_from_string("127.0.0.1")
    agent.add_local_address(addr)

    def fail(msg):
        print("webrtcbin_answer: " + msg, file=sys.stderr)
        loop.quit()
        return False

    def write_answer():
        desc = peer.get_property("local-description")
        with open(answer_path, "w", newline="") as f:
            f.write(desc.sdp.as_text())
        result["rc"] = 0
        loop.quit()
        return False

    def on_gathering(element, _pspec):
        state = element.get_property("ice-gathering-state")
        if state == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            GLib.idle_add(write_answer)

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

    peer.connect("notify::ice-gathering-state", on_gathering)
    bus = pipe.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_bus)
    pipe.set_state(Gst.State.PAUSED)

    with open(offer_path, newline="") as f:
        text = f.read()
    ok, sdp = GstSdp.SDPMessage.new_from_text(text)
    if ok != GstSdp.SDPResult.OK:
        return fail("offer does not parse") or 1
    offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
    peer.emit("set-remote-description", offer,
              Gst.Promise.new_with_change_func(on_remote_set, None))

    GLib.timeout_add_seconds(timeout_s, fail, "timed out")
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
