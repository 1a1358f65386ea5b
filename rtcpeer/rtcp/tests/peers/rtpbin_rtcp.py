"""GStreamer's rtpbin sending an H.264 stream for about 3 s; the compound
RTCP packets it sends are written with RFC 4571 framing (rtpstreampay) to
the file named by the first argument. RTCP goes out every 200 ms."""
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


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
        f"! filesink location={out} sync=false async=false")
    rtpbin = pipeline.get_by_name("rtpbin")
    session = rtpbin.emit("get-internal-session", 0)
    session.set_property("rtcp-min-interval", 200 * Gst.MSECOND)
    loop = GLib.MainLoop()
    result = {"ok": False}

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
