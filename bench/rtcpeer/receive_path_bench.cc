// CPU time of the whole receive path of a connected session: SRTP datagrams
// of 20 s of 1080p30 H.264 at 6 Mbit/s (rtph264pay, mtu 1200) and 20 ms Opus
// packets, protected with known SDES keys and replayed from memory as the
// session driver hands them over (a 2,048-byte buffer per datagram,
// ProcessRemoteData, OnTime after each burst), through unprotect, the
// receive queues, depacketising and time stamp mapping to the observer that
// stands for the host's data callback. The reference is GStreamer's
// `srtpdec ! rtpjitterbuffer ! rtph264depay` fed the video datagrams from an
// appsrc. The three runs (ours with video, ours with video and Opus,
// GStreamer) take turns over several rounds; prints the median and range of
// each and of the ratios (ours / GStreamer; below 1 means we use less CPU).
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "gst_bench_support.h"
#include "rtp/tests/h264_media.h"
#include "srtp/srtp_channel.h"
#include "support/session_support.h"

using namespace rtcpeer;
using namespace rtcpeer_bench;
using rtcpeer_test::SessionPeer;

namespace {

constexpr uint32_t kVideoSsrc = 0x0B0E0C01;
constexpr uint32_t kAudioSsrc = 0x0B0E0C02;
constexpr int kVideoPt = 102;
constexpr int kAudioPt = 111;
constexpr int kBurst = 8;  // datagrams a loop turn drains before OnTime

struct Datagram {
    Bytes bytes;
    bool video = false;
};

void SetRtp(Bytes& p, int pt, bool marker, uint16_t seq, uint32_t ts, uint32_t ssrc) {
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    const uint32_t t = htonl(ts), s = htonl(ssrc);
    std::memcpy(&p[4], &t, 4);
    std::memcpy(&p[8], &s, 4);
}

// The video packets with our payload type and SSRC and the Opus packets,
// in the order of their media times, protected with the key.
std::vector<Datagram> MakeDatagrams(const std::vector<Bytes>& video_rtp,
                                    const std::vector<Bytes>& opus, const std::string& key) {
    SrtpChannel sender;
    if (!sender.SetSrtpKeys(key, key)) {
        return {};
    }
    std::vector<Datagram> out;
    uint32_t first_ts = 0;
    size_t audio = 0;
    for (size_t i = 0; i < video_rtp.size(); ++i) {
        Bytes p = video_rtp[i];
        uint32_t ts = 0;
        std::memcpy(&ts, &p[4], 4);
        ts = ntohl(ts);
        if (i == 0) {
            first_ts = ts;
        }
        const double video_ms = (ts - first_ts) / 90.0;
        while (audio < opus.size() && audio * 20.0 <= video_ms) {
            Bytes a(12 + opus[audio].size());
            SetRtp(a, kAudioPt, false, static_cast<uint16_t>(audio),
                   static_cast<uint32_t>(audio * 960), kAudioSsrc);
            std::memcpy(&a[12], opus[audio].data(), opus[audio].size());
            out.push_back({std::move(a), false});
            ++audio;
        }
        SetRtp(p, kVideoPt, (p[1] & 0x80) != 0, static_cast<uint16_t>(i), ts, kVideoSsrc);
        out.push_back({std::move(p), true});
    }
    for (auto& d : out) {
        int32_t length = static_cast<int32_t>(d.bytes.size());
        d.bytes.resize(d.bytes.size() + 16);
        if (sender.ProtectRtp(d.bytes.data(), &length) != 0) {
            return {};
        }
        d.bytes.resize(static_cast<size_t>(length));
    }
    return out;
}

// A client session with the driver's parameters (SDES on, for known keys),
// connected over loopback to a server session that announced the tracks.
struct ConnectedPair {
    ConnectedPair()
        : client(0, "bench", rtcpeer_test::DriverParams(1, 0)),
          server(1, "server", rtcpeer_test::DriverParams(1, 0)) {}
    bool Connect(std::string* server_key) {
        server.session().AddLocalVideoTrack(kVideoSsrc, "video");
        server.session().AddLocalAudioTrack(kAudioSsrc, "audio");
        std::string answer;
        if (!rtcpeer_test::ExchangeDescriptions(client, server, server.socket().port(), nullptr,
                                                &answer)
                 .empty()) {
            return false;
        }
        std::smatch m;
        if (!std::regex_search(answer, m,
                               std::regex("AES_CM_128_HMAC_SHA1_80 inline:([^\\s|]+)"))) {
            return false;
        }
        *server_key = m[1].str();
        return rtcpeer_test::DriveUntil(
            {&client, &server}, [&] { return client.observer().Connected(); }, 20000);
    }
    SessionPeer client;
    SessionPeer server;
};

// CPU ms of replaying the datagrams into a fresh connected session, protected
// with that session's key; *units: what it handed out.
double RunOurs(const std::vector<Bytes>& video_rtp, const std::vector<Bytes>& opus, bool with_audio,
               long* units, size_t* datagram_count) {
    ConnectedPair pair;
    std::string key;
    if (!pair.Connect(&key)) {
        std::fprintf(stderr, "sessions did not connect\n");
        return -1;
    }
    auto datagrams = MakeDatagrams(video_rtp, with_audio ? opus : std::vector<Bytes>{}, key);
    if (datagrams.empty()) {
        std::fprintf(stderr, "cannot protect\n");
        return -1;
    }
    *datagram_count = datagrams.size();
    auto& seen = pair.client.observer();
    seen.keep_units = false;  // counted only, as a host's callback would
    const size_t before = seen.units_seen;
    NetAddr sender;
    sender.net_type = 0;
    sender.ip = "127.0.0.1";
    sender.port = htons(pair.server.socket().port());
    PeerConnection& session = pair.client.session();
    const double start = ProcessCpuMs();
    int in_burst = 0;
    for (const auto& d : datagrams) {
        auto* buffer = new uint8_t[2048];
        std::memcpy(buffer, d.bytes.data(), d.bytes.size());
        session.ProcessRemoteData(
            std::make_unique<RtpPacketHeap>(buffer, static_cast<int32_t>(d.bytes.size()), 0),
            sender);
        if (++in_burst == kBurst) {
            session.OnTime(static_cast<uint64_t>(GetTimeMs()));
            in_burst = 0;
        }
    }
    session.OnTime(static_cast<uint64_t>(GetTimeMs()));
    const double used = ProcessCpuMs() - start;
    *units = static_cast<long>(seen.units_seen - before);
    return used;
}

std::string Hex(const std::string& base64_key) {
    auto raw = Base64Decode(base64_key.c_str(), base64_key.size());
    std::string hex;
    char two[3];
    for (uint8_t b : raw ? *raw : std::vector<uint8_t>{}) {
        std::snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    SetLogThreshold(0);
    peers::TempDir dir;
    rtcpeer_test::Clip clip;
    std::vector<Bytes> video_rtp;
    if (!MakeBenchStream(dir, &clip, &video_rtp)) {
        return 1;
    }
    auto opus = rtcpeer_test::MakeOpusPackets(dir.path(), 20, 440);
    if (opus.empty()) {
        std::fprintf(stderr, "no Opus packets\n");
        return 1;
    }
    constexpr int kRounds = 5;

    // The reference gets the video datagrams under a key of its own.
    uint8_t master[30];
    for (int i = 0; i < 30; ++i) {
        master[i] = static_cast<uint8_t>(i * 29 + 3);
    }
    const std::string key = Base64Encode(master, sizeof(master));
    std::string key_text = key;
    key_text.erase(std::remove(key_text.begin(), key_text.end(), '\n'), key_text.end());
    auto datagrams = MakeDatagrams(video_rtp, {}, key_text);
    std::vector<Bytes> protected_video;
    for (auto& d : datagrams) {
        protected_video.push_back(d.bytes);
    }
    const std::string caps =
        "application/x-srtp,media=(string)video,clock-rate=(int)90000,"
        "encoding-name=(string)H264,payload=(int)102,ssrc=(uint)" +
        std::to_string(kVideoSsrc) + ",srtp-key=(buffer)" + Hex(key_text) +
        ",srtp-cipher=(string)aes-128-icm,srtp-auth=(string)hmac-sha1-80,"
        "srtcp-cipher=(string)aes-128-icm,srtcp-auth=(string)hmac-sha1-80";
    const uint64_t ns_per_packet = 20000000000ull / protected_video.size();

    long units_video = 0, units_all = 0, theirs_out = 0;
    size_t count_video = 0, count_all = 0;
    std::vector<double> ours_video, ours_all, theirs, ratio_video, ratio_all;
    for (int round = 0; round < kRounds; ++round) {
        ours_video.push_back(RunOurs(video_rtp, opus, false, &units_video, &count_video));
        ours_all.push_back(RunOurs(video_rtp, opus, true, &units_all, &count_all));
        theirs.push_back(RunGst(caps.c_str(), "srtpdec ! rtpjitterbuffer ! rtph264depay",
                                protected_video, ns_per_packet, &theirs_out));
        if (ours_video.back() < 0 || ours_all.back() < 0 || theirs.back() <= 0) {
            return 1;
        }
        ratio_video.push_back(ours_video.back() / theirs.back());
        ratio_all.push_back(ours_all.back() / theirs.back());
    }
    std::printf("receive path, 20 s of 1080p30 H.264 at 6 Mbit/s, %zu SRTP datagrams, %d rounds\n",
                count_video, kRounds);
    std::printf("  %-44s %s, %ld units\n", "rtcpeer connected session",
                Figure(ours_video, 1, "ms CPU").c_str(), units_video);
    std::printf("  %-44s %s, %ld units\n", "srtpdec ! rtpjitterbuffer ! rtph264depay",
                Figure(theirs, 1, "ms CPU").c_str(), theirs_out);
    std::printf("  %-44s %s\n", "ratio (ours / GStreamer)", Figure(ratio_video, 2).c_str());
    std::printf("the same with the Opus datagrams, %zu datagrams\n", count_all);
    std::printf("  %-44s %s, %ld units\n", "rtcpeer connected session",
                Figure(ours_all, 1, "ms CPU").c_str(), units_all);
    std::printf("  %-44s %s\n", "ratio (ours with Opus / GStreamer video)",
                Figure(ratio_all, 2).c_str());
    return 0;
}
