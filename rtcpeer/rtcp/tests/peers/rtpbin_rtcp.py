"""GStreamer's rtpbin sending an H.264 stream for about 3 s; the compound
RTCP packets it sends are written with RFC 4571 framing (rtpstreampay) to
the file named by the first argument, up to and with the one that carries
its BYE. RTCP goes out every 200 ms."""
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def has_bye(compound):
    """Whether a compound RTCP packet holds a BYE (packet type 203)."""
    at = 0
    while at + 4 <= len(compound):
        if compound[at + 1] == 203:
            return True
        at += (int.from_bytes(compound[at + 2:at + 4], "big") + 1) * 4
    return False


def main():
    Gst.init(None)
    out = sys.argv[1]
    pipeline = Gst.parse_launch(
        "videotestsrc is-live=true num-buffers=90 "
        "! video/x-raw,width=160,height=120,framerate=30/1 "
        "! x264enc tune=zerolatency ! rtph264pay pt=102 ssrc=305419896 "
        "! rtpbin.send_rtp_sink_0 "
        "rtpbin name=rtpbin rtpbin.send_rtp_src_0 ! fakesink sync=false "
        "rtpbin.send_rtcp_src_0 ! rtpstreampay "
        f"! filesink name=rtcpfile location={out} sync=false async=false")
    rtpbin = pipeline.get_by_name("rtpbin")
    session = rtpbin.emit("get-internal-session", 0)
    session.set_property("rtcp-min-interval", 200 * Gst.MSECOND)
    loop = GLib.MainLoop()
    result = {"ok": False}

    # The BYE ends the stream. Now and then (a loaded machine) the session
    # goes on after it with receiver reports and never ends its RTCP pad:
    # the first packet after the BYE ends the file in its stead, and is
    # dropped with those that follow.
    bye = {"seen": False, "ended": False}

    def on_rtcp(pad, info):
        if bye["seen"]:
            if not bye["ended"]:
                bye["ended"] = True
                pad.send_event(Gst.Event.new_eos())
            return Gst.PadProbeReturn.DROP
        framed = info.get_buffer().extract_dup(0, info.get_buffer().get_size())
        bye["seen"] = has_bye(framed[2:])
        return Gst.PadProbeReturn.OK

    sink = pipeline.get_by_name("rtcpfile")
    sink.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_rtcp)

    def on_message(_bus, message):
        if message.type == Gst.MessageType.EOS:
            result["ok"] = True
            loop.quit()
        elif message.type == Gst.MessageType.ERROR:
            print(message.parse_error(), file=sys.stderr)
            loop.quit()

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    GLib.timeout_add_seconds(50, loop.quit)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    sys.exit(0 if result["ok"] else 1)


if __name__ == "__main__":
    main()
