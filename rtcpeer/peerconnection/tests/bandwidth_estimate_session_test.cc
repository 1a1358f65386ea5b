// Two sessions of the library in plain RTP/AVPF, the client with the
// receive-side bandwidth estimator on: the server sends 2.5 Mbit/s of
// libx264 video (every frame the same size) in real time through a relay
// that limits the rate to 1 Mbit/s (token bucket, 200 ms drop-tail queue).
// tshark reads the client's REMBs from a capture on lo: about one a second
// for the video stream, the placeholder rate until the estimate is valid, an
// estimate from then on, and that estimate well below the source's rate.
//
// Only what a busy machine cannot change is checked here: the client takes
// a packet's arrival time when its loop gets to read it, so a starved loop
// shows the estimator bursts the link never made. How near the link's rate
// the estimate settles is checked on the same link in simulation, with the
// link's own arrival times (BitrateTrace in the estimator's tests), and the
// one-second REMB period on the RTCP handler's own clock (RtcpHandler).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "../../rtp/tests/h264_media.h"
#include "base/clock.h"
#include "support/session_support.h"

using namespace rtcpeer;
using rtcpeer_test::Bytes;
using rtcpeer_test::SessionPeer;

namespace {

constexpr uint32_t kVideoSsrc = 0x2345;
constexpr int kVideoPt = 102;
constexpr int kSeconds = 22;
constexpr int kSourceKbps = 2500;
constexpr uint32_t kLinkBps = 1000000;
constexpr int kQueueMs = 200;
constexpr int kRelayDelayMs = 20;
// What a stream that negotiated REMB is reported at until an estimate exists.
constexpr double kPlaceholderBps = 1024000000;

struct Remb {
    double at;  // seconds after the first video packet reached the client
    double bitrate;
};

// The rate of a REMB as tshark shows it (bits a second, no unit); -1 for
// anything else.
double ParseBitrate(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return text.empty() || *end != '\0' ? -1 : value;
}

std::string Describe(const std::vector<Remb>& rembs) {
    std::string out;
    for (const Remb& r : rembs) {
        char line[64];
        std::snprintf(line, sizeof(line), "%.3f s %.0f\n", r.at, r.bitrate);
        out += line;
    }
    return out;
}

// Datagrams of one direction on the capture: when the first and the last
// passed, and how many payload bytes.
struct Flow {
    double first = -1;
    double last = -1;
    double bytes = 0;
    void Add(double at, double size) {
        first = first < 0 ? at : first;
        last = at;
        bytes += size;
    }
    double Bps() const { return last > first ? bytes * 8 / (last - first) : 0; }
};

// The ports of the two sessions and of the relay's side toward the client.
struct LinkPorts {
    uint16_t client;
    uint16_t server;
    uint16_t relay;
    std::vector<uint16_t> All() const { return {client, server, relay}; }
};

// Each unit at its capture time; the sender does not follow the REMBs.
void SendInRealTime(SessionPeer* server, const std::vector<SessionPeer*>& peers,
                    const std::vector<Bytes>& units) {
    const uint64_t t0 = static_cast<uint64_t>(GetTimeMs()) + 20;
    size_t next = 0;
    auto feed_due = [&] {
        const auto now = static_cast<uint64_t>(GetTimeMs());
        while (next < units.size() && t0 + next * 100 / 3 <= now) {
            EXPECT_EQ(
                server->Feed(kMediaVideo, kVideoSsrc, kVideoPt, t0 + next * 100 / 3, units[next]),
                0);
            ++next;
        }
    };
    EXPECT_TRUE(rtcpeer_test::DriveUntil(
        peers, [&] { return next == units.size(); }, kSeconds * 1000 + 15000, feed_due));
}

// The video into the relay and out of it; text is what tshark said.
void ReadVideoFlows(const std::string& pcap, const LinkPorts& ports, Flow* sent, Flow* delivered,
                    std::string* text) {
    const auto rows = rtcpeer_test::TsharkFields(
        pcap, ports.All(),
        {"frame.time_epoch", "udp.srcport", "udp.dstport", "udp.length", "rtp.p_type"}, text);
    ASSERT_FALSE(rows.empty()) << text->substr(0, 2000);
    const std::string video_pt = std::to_string(kVideoPt);
    for (const auto& f : rows) {
        const double at = std::strtod(f[0].c_str(), nullptr);
        const int src = std::atoi(f[1].c_str());
        const int dst = std::atoi(f[2].c_str());
        const double payload = std::strtod(f[3].c_str(), nullptr) - 8;
        if (f[4] == video_pt && src == ports.server) {
            sent->Add(at, payload);
        } else if (f[4] == video_pt && src == ports.relay && dst == ports.client) {
            delivered->Add(at, payload);
        }
    }
}

void ExpectLinkRates(const std::vector<Bytes>& units, const Flow& sent, const Flow& delivered,
                     uint32_t overflowed, const std::string& text) {
    double clip_bytes = 0;
    for (const Bytes& unit : units) {
        clip_bytes += static_cast<double>(unit.size());
    }
    std::printf("sent %.0f bit/s (%.0f of %.0f clip bytes), delivered %.0f bit/s, %u overflowed\n",
                sent.Bps(), sent.bytes, clip_bytes, delivered.Bps(), overflowed);
    ASSERT_GE(delivered.first, 0) << text.substr(0, 2000);
    // The sender sends the whole clip whatever the REMBs say (RTP headers
    // and fragment headers added, no resends; a busy capture may miss a few).
    EXPECT_GE(sent.bytes, 0.9 * clip_bytes);
    EXPECT_LE(sent.bytes, 1.1 * clip_bytes);
    // The link lets through no more than its rate allows. Its schedule is
    // kept in virtual time and the capture sees when the relay's thread sent,
    // which can only be later: a first datagram sent more than a second late
    // (a stall, not load) would be needed to lift an exact link above this.
    EXPECT_LE(delivered.Bps(), 1.05 * kLinkBps);
}

// The client's REMBs for the video stream as tshark shows them, timed from
// the first video packet delivered.
void ReadClientRembs(const std::string& pcap, const LinkPorts& ports, double start,
                     std::vector<Remb>* rembs) {
    std::string text;
    const auto shown =
        rtcpeer_test::TsharkShown(pcap, ports.All(), "rtcp.psfb.remb.fci.ssrc",
                                  {"frame.time_epoch", "udp.srcport", "rtcp.psfb.remb.fci.ssrc",
                                   "rtcp.psfb.remb.fci.bitrate"},
                                  &text);
    for (const auto& f : shown) {
        if (std::atoi(f[1].c_str()) == ports.client &&
            std::strtoul(f[2].c_str(), nullptr, 0) == kVideoSsrc) {
            rembs->push_back({std::strtod(f[0].c_str(), nullptr) - start, ParseBitrate(f[3])});
        }
    }
    ASSERT_FALSE(rembs->empty()) << text.substr(0, 3000);
    std::printf("%s", Describe(*rembs).c_str());
}

// About one a second for as long as the video flows. The session sends
// one when its turn comes a second or more after the last by its own
// clock: two closer than 0.7 s on the capture need a 300 ms stall
// between the session reading the clock and sending. A turn that comes
// late only stretches a gap: up to 5 s allows for a machine far busier
// than ours, and still fails a stream whose REMBs stop.
void ExpectRembsEverySecond(const std::vector<Remb>& rembs, const Flow& delivered) {
    ASSERT_GE(rembs.size(), 2u);
    EXPECT_LE(rembs.front().at, 5.0);
    EXPECT_GE(rembs.back().at, delivered.last - delivered.first - 5.0);
    for (size_t i = 1; i < rembs.size(); ++i) {
        const double gap = rembs[i].at - rembs[i - 1].at;
        EXPECT_GE(gap, 0.7) << i;
        EXPECT_LE(gap, 5.0) << i;
    }
}

// The stream is reported at the placeholder until the estimate is valid
// (at the first over-use, or 5 s after the first measurement), which
// takes more frames than the first REMB waits for; never again after.
// The 5 s are the client's own clock: 15 s leaves 10 for a busy machine.
void ExpectEstimateUnderSource(const std::vector<Remb>& rembs) {
    EXPECT_EQ(rembs.front().bitrate, kPlaceholderBps);
    size_t first_estimate = 0;
    while (first_estimate < rembs.size() && rembs[first_estimate].bitrate == kPlaceholderBps) {
        ++first_estimate;
    }
    ASSERT_LT(first_estimate, rembs.size());
    EXPECT_LE(rembs[first_estimate].at, 15.0);
    // An estimate from the client's own measurement of a 1 Mbit/s link: well
    // under the 2.5 Mbit/s the source sends. It may not exceed 1.5 times the
    // measured rate, and grows by 8 % a second at most; a client loop held
    // up reads a second's packets late and together, which can show a
    // measured rate above the link's, but not 1.33 times it for long enough.
    for (size_t i = first_estimate; i < rembs.size(); ++i) {
        EXPECT_NE(rembs[i].bitrate, kPlaceholderBps) << i;
        EXPECT_GT(rembs[i].bitrate, 0) << i;
        EXPECT_LT(rembs[i].bitrate, 0.8 * kSourceKbps * 1000) << i;
    }
}

}  // namespace

TEST(EstimatorSessions, RembFollowsARateLimitedLink) {
    peers::TempDir dir;
    const std::string clip = dir.File("clip.h264");
    ASSERT_TRUE(
        rtcpeer_test::MakeH264Stream(clip, 1, kSeconds * 30 + 1, 640, 360, kSourceKbps, true));
    const std::vector<Bytes> units = rtcpeer_test::SplitAccessUnits(peers::ReadFile(clip));
    ASSERT_GE(units.size(), static_cast<size_t>(kSeconds * 30));

    // The client asks for no resends: the sender answers every NACK, and
    // resends of the 60 % the link drops (each asked for up to 11 times)
    // would fill the link with old packets, leaving too few of the stream's
    // own for the delay gradient to show the queue.
    auto client_params = rtcpeer_test::DriverParams(0, 1, 1);
    client_params.SetMaxNack(0);
    SessionPeer client(0, "client", client_params);
    SessionPeer server(1, "server", rtcpeer_test::DriverParams(0, 1));
    server.observer().keep_sent = false;
    ASSERT_EQ(server.session().AddLocalVideoTrack(kVideoSsrc, "video-label"), 0);
    rtcpeer_test::Relay relay(server.socket().port(), kRelayDelayMs, nullptr,
                              rtcpeer_test::RateLimit{kLinkBps, kQueueMs});
    const LinkPorts ports{client.socket().port(), server.socket().port(), relay.client_port()};
    const std::string pcap = dir.File("lo.pcapng");
    rtcpeer_test::LoCapture capture;
    ASSERT_TRUE(capture.Start(pcap, ports.All())) << capture.output();

    std::string offer;
    ASSERT_EQ(rtcpeer_test::ExchangeDescriptions(client, server, ports.relay, &offer), "");
    EXPECT_NE(offer.find("m=video 1 RTP/AVPF 102"), std::string::npos);
    EXPECT_NE(offer.find("a=rtcp-fb:102 goog-remb"), std::string::npos);
    std::vector<SessionPeer*> peers{&client, &server};
    ASSERT_TRUE(rtcpeer_test::DriveUntil(
        peers, [&] { return client.observer().Connected() && server.observer().Connected(); },
        30000));
    SendInRealTime(&server, peers, units);
    capture.Stop();
    EXPECT_GT(relay.overflowed(), 0u);

    Flow sent;
    Flow delivered;
    std::string text;
    ASSERT_NO_FATAL_FAILURE(ReadVideoFlows(pcap, ports, &sent, &delivered, &text));
    ASSERT_NO_FATAL_FAILURE(ExpectLinkRates(units, sent, delivered, relay.overflowed(), text));
    std::vector<Remb> rembs;
    ASSERT_NO_FATAL_FAILURE(ReadClientRembs(pcap, ports, delivered.first, &rembs));
    ASSERT_NO_FATAL_FAILURE(ExpectRembsEverySecond(rembs, delivered));
    ExpectEstimateUnderSource(rembs);
}
