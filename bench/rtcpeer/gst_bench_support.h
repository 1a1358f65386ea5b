// Helpers of the peer-connection benchmarks: process CPU time, ours and a
// reference run in turn over rounds, and GStreamer pipelines fed from an
// appsrc.
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "peers/stats.h"
#include "rtp/tests/h264_media.h"

namespace rtcpeer_bench {

using Bytes = std::vector<uint8_t>;

inline double ProcessCpuMs() {
    return peers::ProcessCpuSeconds() * 1e3;
}

// CPU ms of pushing every buffer through "appsrc ! <element> ! fakesink"
// until end of stream; *out counts the buffers fakesink saw.
inline double RunGst(const char* caps, const char* element, const std::vector<Bytes>& buffers,
                     uint64_t duration_ns, long* out) {
    std::string text = std::string("appsrc name=src format=time caps=\"") + caps + "\" ! " +
                       element + " ! fakesink name=sink sync=false signal-handoffs=true";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
    if (pipeline == nullptr) {
        std::fprintf(stderr, "gst: %s\n", error->message);
        return -1;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    *out = 0;
    g_signal_connect(sink, "handoff",
                     G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer count) {
                         ++*static_cast<long*>(count);
                     }),
                     out);
    g_object_set(src, "max-bytes", static_cast<guint64>(0), "block", FALSE, nullptr);
    // Buffers are made before the clock starts: only the pipeline's work is
    // timed.
    std::vector<GstBuffer*> prepared;
    for (size_t i = 0; i < buffers.size(); ++i) {
        GstBuffer* b = gst_buffer_new_memdup(buffers[i].data(), buffers[i].size());
        GST_BUFFER_PTS(b) = duration_ns * i;
        GST_BUFFER_DTS(b) = duration_ns * i;  // the arrival time, for a jitter buffer
        prepared.push_back(b);
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const double start = ProcessCpuMs();
    for (GstBuffer* b : prepared) {
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double used = ProcessCpuMs() - start;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        std::fprintf(stderr, "gst: pipeline error\n");
    }
    gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return used;
}

// CPU ms of our code and of the reference, each round one of each in turn,
// and the ratio ours / reference of every round.
struct InTurn {
    std::vector<double> ours, reference, ratio;

    template <typename Ours, typename Reference>
    InTurn(int rounds, Ours&& run_ours, Reference&& run_reference) {
        for (int i = 0; i < rounds; ++i) {
            ours.push_back(run_ours());
            reference.push_back(run_reference());
            ratio.push_back(ours.back() / reference.back());
        }
    }
    // A run that failed reports a negative time.
    bool ok() const {
        for (size_t i = 0; i < ours.size(); ++i) {
            if (ours[i] < 0 || reference[i] <= 0) {
                return false;
            }
        }
        return true;
    }
};

inline std::string Figure(const std::vector<double>& samples, int decimals, const char* unit = "") {
    return peers::Describe(peers::Summarize(samples), decimals, unit);
}

// 20 s of 1080p30 H.264 at 6 Mbit/s made by ffmpeg (libx264) in dir, and
// its rtph264pay packets (mtu 1200). false when a tool failed.
inline bool MakeBenchStream(const peers::TempDir& dir, rtcpeer_test::Clip* clip,
                            std::vector<Bytes>* packets) {
    std::printf("making 20 s of 1080p30 H.264 at 6 Mbit/s...\n");
    std::fflush(stdout);
    if (!rtcpeer_test::MakeClip(dir, "clip", 1, clip, 600, 1920, 1080, 6000)) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return false;
    }
    *packets = rtcpeer_test::RtpH264Pay(dir, clip->mp4, {"mtu=1200"});
    if (packets->empty()) {
        std::fprintf(stderr, "no packets\n");
        return false;
    }
    return true;
}

}  // namespace rtcpeer_bench
