// The library end to end against GStreamer's webrtcbin, through its C
// exports only: the test plays the front end (host.h), maps the SDP between
// the library's conventions and the peer's (host_sdp.h), and checks what
// arrives against what the peer sent: the H.264 stream it wrote to a file,
// a 440 Hz tone, its get-stats. Every peer runs in a network namespace the
// test creates (root).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "host.h"
#include "host_sdp.h"
#include "media_check.h"
#include "peers/files.h"
#include "peers/netns.h"
#include "peers/process.h"
#include "peers/wait.h"
#include "rtp/tests/h264_media.h"
#include "udp_relay.h"
#include "webrtcbin_peer.h"

using namespace rtcpeer_e2e;
using peers::OpenDescriptorCount;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int kVideoKind = 0;
constexpr int kAudioKind = 1;
constexpr int kVideoPayloadType = 102;
// Python, GStreamer and ICE gathering on a loaded machine. The peer is
// launched before the session is created: the library's ICE time-out
// (10 s) runs from createRtcpeer, and the host's SDP exchange is only the
// peer's answer.
constexpr int kPeerStartMs = 60000;
constexpr double kFrameMs = 1000.0 / 30.0;
// Twenty seconds of media take twenty of a live sender; the rest is room
// for a machine too busy to keep pace.
constexpr int kMediaWaitMs = 120000;
// The share of the sender's pictures and packets a run with datagrams lost
// on the way must still hand out (one without loss hands out all). A loss
// costs the pictures up to the next key unit, asked for or scheduled (every
// 2 s in these runs), so a few losses in a short run stay above half; a
// library that hands out only key units, or little of the sound, does not.
constexpr double kMinShare = 0.5;

long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count());
}

// A webrtcbin peer, the host's session with it, and optionally a relay.
struct PeerSession {
    PeerSession(const peers::NetworkNamespace& ns, const std::string& dir, int32_t id,
                const std::string& stream_id, PeerOptions options,
                std::function<bool(const uint8_t*, size_t)> relay_drop = nullptr)
        : ns_(ns),
          peer(ns, dir, options),
          session(id, stream_id, [this](const std::string& offer) { return Answer(offer); }),
          relay_drop_(std::move(relay_drop)),
          with_relay_(relay_drop_ != nullptr) {}

    // On the session's thread, inside startRtcpeer.
    std::string Answer(const std::string& offer) {
        offer_text = offer;
        peer_answer = peer.Answer(OfferForPeer(offer), kPeerStartMs);
        HostCandidate reach;
        if (with_relay_) {
            relay = std::make_unique<UdpRelay>(ns_, FirstHostCandidate(peer_answer), relay_drop_);
            reach = relay->library_side();
        }
        library_answer = AnswerForLibrary(
            peer_answer,
            {{"video", peer.options().video_ssrc}, {"audio", peer.options().audio_ssrc}}, reach);
        return library_answer;
    }

    bool Connected() {
        return HostRecord::Get().changes.WaitUntil(
                   [this] {
                       auto s = session.StatusesLocked();
                       return std::find(s.begin(), s.end(), 1) != s.end() || session.EndedLocked();
                   },
                   std::chrono::milliseconds(kPeerStartMs + 30000)) &&
               !session.ended();
    }

    std::string Diagnostics() {
        return "offer:\n" + offer_text + "\npeer answer:\n" + peer_answer + "\nlibrary answer:\n" +
               library_answer + "\npeer output:\n" + peer.output() + "\n" + session.Trace();
    }

    const peers::NetworkNamespace& ns_;
    WebrtcbinPeer peer;
    HostSession session;
    std::function<bool(const uint8_t*, size_t)> relay_drop_;
    bool with_relay_;
    std::unique_ptr<UdpRelay> relay;
    std::string offer_text, peer_answer, library_answer;
};

class WebrtcbinEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
        ns_ = std::make_unique<peers::NetworkNamespace>("rtcpeer-e2e");
        ASSERT_TRUE(ns_->ok());
    }

    std::unique_ptr<peers::NetworkNamespace> ns_;
    peers::TempDir dir_;
};

// Steps between time stamps that are not a whole number (>= 1) of intervals
// within 5 ms. A step of up to 25 ms off that follows a sender report of the
// stream ("update ssrc:S" logged between the two units) is the session's
// drift correction from the last two reports, which carries the sender's
// jitter in placing its reports; those are not counted.
std::vector<size_t> OddSteps(const std::vector<HostUnit>& units, double interval_ms,
                             size_t from_unit = 1) {
    std::vector<Clock::time_point> reports;
    if (!units.empty()) {
        const std::string key = "update ssrc:" + std::to_string(units[0].ssrc) + " ";
        auto lock = HostRecord::Get().Lock();
        for (const auto& l : HostRecord::Get().logs) {
            if (l.text.find(key) != std::string::npos) {
                reports.push_back(l.at);
            }
        }
    }
    std::vector<size_t> odd;
    for (size_t k = from_unit; k < units.size(); ++k) {
        const double step =
            static_cast<double>(static_cast<int64_t>(units[k].timestamp - units[k - 1].timestamp));
        const double intervals = std::round(step / interval_ms);
        const double off = std::fabs(step - intervals * interval_ms);
        if (intervals >= 1 && off <= 5.0) {
            continue;
        }
        const bool after_report = std::any_of(
            reports.begin(), reports.end(),
            [&](Clock::time_point t) { return t >= units[k - 1].at && t <= units[k].at; });
        if (intervals >= 1 && off <= 25.0 && after_report) {
            continue;
        }
        odd.push_back(k);
    }
    return odd;
}

std::string StepsText(const std::vector<HostUnit>& units, const std::vector<size_t>& at) {
    std::string text;
    for (size_t k : at) {
        text += "unit " + std::to_string(k) + ": " +
                std::to_string(static_cast<int64_t>(units[k].timestamp - units[k - 1].timestamp)) +
                " ms; ";
    }
    return text;
}

// The level-3 state reports of a stream, with their arrival times.
std::vector<HostLogLine> StateReports(const std::string& stream_id) {
    auto lock = HostRecord::Get().Lock();
    std::vector<HostLogLine> out;
    for (const auto& l : HostRecord::Get().logs) {
        if (l.level == 3 && l.text.find(" stream[" + stream_id + "]") != std::string::npos) {
            out.push_back(l);
        }
    }
    return out;
}

// What helps to tell a failed run: the peer's lines, the library's errors and
// warnings, and the last state report.
void PrintOnFailure(PeerSession& ps, const std::string& stream_id) {
    if (!::testing::Test::HasFailure()) {
        return;
    }
    std::printf("peer output:\n%s\n", ps.peer.output().c_str());
    ps.ns_.Run({"/bin/cat", "/proc/net/udp"});
    auto reports = StateReports(stream_id);
    auto lock = HostRecord::Get().Lock();
    const Clock::time_point start =
        HostRecord::Get().logs.empty() ? Clock::time_point() : HostRecord::Get().logs.front().at;
    for (const auto& l : HostRecord::Get().logs) {
        if (l.level <= 2 || l.text.find("HandleSr") != std::string::npos ||
            l.text.find("CalcStreamNetTimeDiff") != std::string::npos) {
            std::printf("library %ld: %s", Ms(l.at - start), l.text.c_str());
        }
    }
    if (!reports.empty()) {
        std::printf("last state report:%s", reports.back().text.c_str());
    }
}

// The packets of a remote track the library never saw (sequence numbers
// missing, summed from its receiver reports) as its last state report
// gives them: "lost:N" in the section's loss queue line; -1 without one.
// A figure of a section of the last state report (`key` with its colon),
// or -1.
long ReportedFigure(const std::string& stream_id, const std::string& section,
                    const std::string& key) {
    auto reports = StateReports(stream_id);
    if (reports.empty()) {
        return -1;
    }
    const std::string& text = reports.back().text;
    const size_t at = text.find(section);
    const size_t figure = at == std::string::npos ? at : text.find(key, at);
    return figure == std::string::npos ? -1 : std::atol(text.c_str() + figure + key.size());
}

size_t LogLinesWith(const std::string& text, Clock::time_point after = {}) {
    auto lock = HostRecord::Get().Lock();
    size_t n = 0;
    for (const auto& l : HostRecord::Get().logs) {
        n += l.at >= after && l.text.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

bool WaitForUnits(HostSession& s, size_t video, size_t audio, int timeout_ms) {
    return HostRecord::Get().changes.WaitUntil(
        [&] { return s.CountLocked(kVideoKind) >= video && s.CountLocked(kAudioKind) >= audio; },
        std::chrono::milliseconds(timeout_ms));
}

// A datagram can be lost on its way to the library with nothing at fault:
// a loop thread kept waiting on a busy machine finds its socket's receive
// buffer full, and the kernel drops what comes next. webrtcbin resends
// nothing (the library's offer carries no rtx), so a lost video datagram
// costs the pictures up to the key unit the library then asks for. The
// kernel counts those drops (UdpReceiveDrops): a picture check allows a gap
// only where such a loss can explain it, so a run without loss must still
// hand out every picture.
struct PictureRun {
    size_t sent_span = 0;         // pictures the sender made from the first unit to the last
    std::vector<size_t> resumed;  // units that follow a gap
    std::vector<long> at;         // each unit's place in the sender's stream
};

// Units decode one picture each into the pictures ffmpeg decodes from the
// sender's file, each at its own place in that stream, in the sender's
// order from a key unit on. A gap is allowed only before a key unit (the
// library's wait for one after a loss), and no more gaps than `losses`
// (datagrams lost on the way; each gap needs at least one).
void ExpectPicturesOfSentStream(const std::vector<Bytes>& units, const std::string& h264_file,
                                const std::string& work_dir, long losses, PictureRun* run) {
    SentStream sent(peers::ReadFile(h264_file));
    ASSERT_GT(sent.size(), 0u);
    ASSERT_FALSE(units.empty());
    run->at = sent.Place(units);
    const std::vector<long>& at = run->at;
    ASSERT_GE(at[0], 0) << "the first unit is not in the sender's stream";
    EXPECT_TRUE(sent.IsIdr(static_cast<size_t>(at[0])));
    std::string foreign, not_at_key;
    for (size_t k = 1; k < at.size(); ++k) {
        if (at[k] < 0) {
            foreign += "unit " + std::to_string(k) + " after " + std::to_string(at[k - 1]) + "; ";
            continue;
        }
        if (at[k] != at[k - 1] + 1) {
            run->resumed.push_back(k);
            if (!IsIdrUnit(units[k])) {
                not_at_key += "unit " + std::to_string(k) + " at " + std::to_string(at[k]) +
                              " after " + std::to_string(at[k - 1]) + "; ";
            }
        }
    }
    ASSERT_EQ(foreign, "") << "units not in the sender's stream, or out of its order (of "
                           << sent.size() << " sent)";
    EXPECT_EQ(not_at_key, "") << "pictures missing before a unit that is no key unit";
    EXPECT_LE(static_cast<long>(run->resumed.size()), losses)
        << "gaps in the pictures beyond the datagrams lost on the way";
    run->sent_span = static_cast<size_t>(at.back() - at.front() + 1);
    std::printf("pictures: %zu of the %zu sent over their span, %zu gaps, %ld datagrams lost\n",
                units.size(), run->sent_span, run->resumed.size(), losses);

    auto decoded = DecodeUnits(units);
    EXPECT_EQ(decoded.first_error_unit, -1);
    size_t not_one = 0;
    for (size_t n : decoded.pictures_per_unit) {
        not_one += n == 1 ? 0 : 1;
    }
    ASSERT_EQ(not_one, 0u) << "units that did not decode to exactly one picture";

    auto reference = FfmpegPictureHashes(h264_file, work_dir);
    ASSERT_GE(reference.size(), static_cast<size_t>(at.back()) + 1);
    size_t differ = 0;
    for (size_t k = 0; k < decoded.hashes.size(); ++k) {
        differ += decoded.hashes[k] == reference[static_cast<size_t>(at[k])] ? 0 : 1;
    }
    EXPECT_EQ(differ, 0u) << "pictures that differ from ffmpeg's decode";
}

// Opus units against the packets the peer sent, each unit placed by its
// payload (no two the peer sends are alike): the packets sent between the
// first unit's and the last unit's that were not handed out, which only
// datagrams lost on the way explain. The units' time stamps cannot tell:
// the session maps them through the sender's reports, and a busy sender's
// stamps and reports can step them by whole packets with none lost. A
// unit the peer did not send, or one out of its order, fails of its own.
size_t MissingAudioUnits(const std::vector<HostUnit>& audio, const std::vector<SentPacket>& sent) {
    EXPECT_FALSE(sent.empty()) << "the peer wrote down no Opus packet";
    std::string missing_seqs;
    size_t missing = 0;
    size_t next = 0;  // the first sent packet the next unit may be
    bool placed_one = false;
    std::vector<size_t> unplaced;
    for (size_t k = 0; k < audio.size(); ++k) {
        const auto it =
            std::find_if(sent.begin() + static_cast<long>(next), sent.end(),
                         [&](const SentPacket& p) { return p.payload == audio[k].data; });
        if (it == sent.end()) {
            unplaced.push_back(k);
            continue;
        }
        const size_t at = static_cast<size_t>(it - sent.begin());
        if (placed_one && at > next) {
            missing_seqs += " " + std::to_string(sent[next].seq);
            if (at - next > 1) {
                missing_seqs += "-" + std::to_string(sent[at - 1].seq);
            }
            missing += at - next;
        }
        placed_one = true;
        next = at + 1;
    }
    EXPECT_TRUE(unplaced.empty()) << unplaced.size() << " Opus units are none of the packets the "
                                  << "peer sent (in its order), the first unit " << unplaced[0];
    if (missing > 0) {
        std::printf("Opus packets sent and not handed out (sequence numbers):%s\n",
                    missing_seqs.c_str());
    }
    return missing;
}

bool PatternKept(const void* record, size_t offset, size_t length) {
    const uint8_t* b = static_cast<const uint8_t*>(record) + offset;
    return std::all_of(b, b + length, [](uint8_t v) { return v == kPattern; });
}

// The state report while media flowed: level 3, running, with both remote
// tracks, every 2 s of the library's clock. Arrival times alone cannot show
// that spacing: a loop thread kept waiting between reading its clock and
// writing a report shifts that report's arrival, not its reading. The
// library reads its clock once a turn, after the turn's units were handed
// out, and writes the report from that reading, all on the loop's thread:
// so a report's reading lies between the last unit handed out before it and
// its own arrival, however long the thread waited anywhere. Two readings
// are then at most the later report's arrival less the last unit before the
// earlier report apart (a report sooner than 2 s after the last shows
// there), and at least the last unit before the later report less the
// earlier report's arrival (reports far rarer than every 2 s show there).
void ExpectStateReportsEveryTwoSeconds(const std::string& stream_id,
                                       const std::vector<HostUnit>& units, Clock::time_point from,
                                       Clock::time_point until) {
    struct Reading {
        Clock::time_point after;   // the last unit before the report
        Clock::time_point before;  // the report's arrival
    };
    std::vector<Reading> running;
    for (const auto& r : StateReports(stream_id)) {
        if (r.at < from || r.at > until || r.text.find("state:Running") == std::string::npos) {
            continue;
        }
        EXPECT_NE(r.text.find("------Remote Video-----"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("------Remote Audio-----"), std::string::npos) << r.text;
        auto next =
            std::upper_bound(units.begin(), units.end(), r.at,
                             [](Clock::time_point t, const HostUnit& u) { return t < u.at; });
        ASSERT_TRUE(next != units.begin()) << "a running report before any unit";
        running.push_back({std::prev(next)->at, r.at});
    }
    EXPECT_GE(running.size(), 8u);
    std::vector<long> at_most, at_least;
    for (size_t i = 1; i < running.size(); ++i) {
        at_most.push_back(Ms(running[i].before - running[i - 1].after));
        at_least.push_back(Ms(running[i].after - running[i - 1].before));
    }
    // 10 ms below 2 s: the library's clock is whole milliseconds of the
    // system's time, the host's a steady one.
    for (long g : at_most) {
        EXPECT_GE(g, 1990) << "spacing at most " << ::testing::PrintToString(at_most);
    }
    if (!at_least.empty()) {
        std::sort(at_least.begin(), at_least.end());
        EXPECT_LE(at_least[at_least.size() / 2], 2300)
            << "spacing at least " << ::testing::PrintToString(at_least);
    }
}

// Both tracks before the connection, audio first (the answer's order), with
// the codecs webrtcbin offered.
void ExpectTracksBeforeConnection(PeerSession& ps) {
    auto statuses = ps.session.Statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(statuses.begin(), statuses.begin() + 3),
              (std::vector<int32_t>{5, 4, 1}));
    auto lock = HostRecord::Get().Lock();
    EXPECT_TRUE(ps.session.codecs.read);
    EXPECT_EQ(ps.session.codecs.sample_rate, 48000);
    EXPECT_EQ(ps.session.codecs.channels, 2);
    EXPECT_EQ(ps.session.codecs.video_codec_type, 0);
}

// The units handed out are the peer's streams as it sent them: its SSRCs,
// whole frame steps, its pictures and its tone, less only what datagrams
// lost on the way (`lost`) explain. Returns the Opus units missing.
size_t ExpectMediaAsSent(PeerSession& ps, const PeerOptions& options,
                         const std::vector<HostUnit>& video, const std::vector<HostUnit>& audio,
                         long lost, const std::string& folder) {
    for (const auto& u : video) {
        EXPECT_EQ(u.ssrc, options.video_ssrc);
        EXPECT_EQ(SliceCount(u.data), 1u) << "one access unit (one slice) per unit";
    }
    for (const auto& u : audio) {
        EXPECT_EQ(u.ssrc, options.audio_ssrc);
    }

    // Time stamps: whole frame intervals (20 ms for Opus), apart from one
    // step when the session lines the two streams up on their sender
    // reports (and the drift corrections OddSteps allows for).
    auto odd_video = OddSteps(video, kFrameMs);
    EXPECT_LE(odd_video.size(), 1u) << StepsText(video, odd_video);
    // opusenc's first packet is shorter (its look-ahead): the sender's own
    // RTP time steps by 13 ms there.
    auto odd_audio = OddSteps(audio, 20.0, 2);
    EXPECT_LE(odd_audio.size(), 1u) << StepsText(audio, odd_audio);

    // 30 pictures and 50 Opus packets a second of the sender's time: every
    // picture it made over the units' span, less what datagrams lost on the
    // way cost; with a loss, still at least kMinShare of them.
    PictureRun pictures;
    ExpectPicturesOfSentStream(UnitData(video), ps.peer.h264_file(), folder, lost, &pictures);
    EXPECT_GE(static_cast<double>(video.size()), kMinShare * pictures.sent_span);
    EXPECT_GE(pictures.sent_span, 20u * 30u);
    const size_t missing_audio = MissingAudioUnits(audio, ps.peer.SentOpus());
    std::printf("Opus units: %zu, %zu missing\n", audio.size(), missing_audio);
    EXPECT_LE(static_cast<long>(missing_audio), lost) << "Opus units missing";
    EXPECT_GE(static_cast<double>(audio.size()), kMinShare * (audio.size() + missing_audio));

    ToneCheck tone = DecodeOpusTone(UnitData(audio), 200);
    EXPECT_FALSE(tone.decode_error);
    EXPECT_GE(tone.samples, 960u * (audio.size() - 1)) << "20 ms of sound a unit";
    EXPECT_NEAR(tone.frequency, 440.0, 5.0);
    EXPECT_GT(tone.rms, 0.1);
    return missing_audio;
}

// Status records, read about once a second on the loop's thread: the peer's
// SSRCs, the reserved bytes untouched, counts that only grow.
void ExpectStatusProbes(PeerSession& ps, const PeerOptions& options) {
    std::vector<StatusProbe> probes;
    {
        auto lock = HostRecord::Get().Lock();
        probes = ps.session.probes;
    }
    ASSERT_GE(probes.size(), 15u);
    for (size_t i = 0; i < probes.size(); ++i) {
        const auto& p = probes[i];
        SCOPED_TRACE("probe " + std::to_string(i));
        ASSERT_EQ(p.audio_result, 0);
        ASSERT_EQ(p.video_result, 0);
        EXPECT_EQ(p.audio.origin_ssrc, options.audio_ssrc);
        EXPECT_EQ(p.video.origin_ssrc, options.video_ssrc);
        EXPECT_TRUE(PatternKept(&p.audio, 24, 4));
        EXPECT_TRUE(PatternKept(&p.audio, 29, 3));
        EXPECT_TRUE(PatternKept(&p.video, 25, 3));
        if (i > 0) {
            EXPECT_GE(p.audio.received_packets, probes[i - 1].audio.received_packets);
            EXPECT_GE(p.video.received_packets, probes[i - 1].video.received_packets);
            EXPECT_GE(p.video.frames, probes[i - 1].video.frames);
            EXPECT_GE(p.audio.frames, probes[i - 1].audio.frames);
        }
    }
    EXPECT_GT(probes.back().audio.received_packets, probes.front().audio.received_packets + 500);
    EXPECT_GT(probes.back().video.received_packets, probes.front().video.received_packets + 300);
    EXPECT_GT(probes.back().video.frames, probes.front().video.frames + 300);
    EXPECT_GT(probes.back().audio.frames, probes.front().audio.frames + 500);
}

// webrtcbin's round-trip times come from our receiver reports.
void ExpectPeerRoundTripTimes(const Json& stats, const PeerOptions& options) {
    for (uint32_t ssrc : {options.video_ssrc, options.audio_ssrc}) {
        auto f = WebrtcbinPeer::Outbound(stats.get(), ssrc);
        SCOPED_TRACE("outbound-rtp ssrc " + std::to_string(ssrc));
        EXPECT_TRUE(f.found);
        EXPECT_GT(f.packets_sent, 0u);
        EXPECT_TRUE(f.has_rtt);
        EXPECT_GE(f.round_trip_time_s, 0.0);
        EXPECT_LT(f.round_trip_time_s, 1.0);
    }
}

// The dead peer: status 2, and the loop ends after the 10 s ICE time-out.
// It ends at the first of two: 10 s after the last datagram (checked
// every turn), or more than 10 s after the last binding exchange (checked
// once a second; our request goes out once a second, so that exchange
// was at most a second before the kill).
void ExpectEndAfterIceTimeOut(PeerSession& ps, Clock::time_point killed) {
    ASSERT_EQ(ps.session.WaitForEnd(30000), 0);
    const long ended_after = Ms(ps.session.end_time() - killed);
    EXPECT_GE(ended_after, 9000);
    EXPECT_LE(ended_after, 12000);
    const auto statuses = ps.session.Statuses();
    EXPECT_EQ(statuses.back(), 2);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 1), 1);
    EXPECT_GE(LogLinesWith("rtcpeer end", killed), 1u);
}

// Opus units missing are packets that never reached the library, by its
// own count as well (its receiver reports went on after the kill, so the
// last state report holds every packet): one it received and then lost
// on the way out is missing beyond that count.
// A packet that came after the receive queue gave up waiting for it (a
// loop held up on a busy machine) counts as received, not lost, and is
// not handed on: the queue's received and popped figures tell those.
void ExpectOpusMissingAsReported(const std::string& stream_id, size_t missing_audio) {
    const std::string section = "------Remote Audio-----";
    const long audio_lost = ReportedFigure(stream_id, section, " lost:");
    const long received = ReportedFigure(stream_id, section, "[recv:");
    const long popped = ReportedFigure(stream_id, section, " pop:");
    ASSERT_GE(audio_lost, 0);
    ASSERT_GT(popped, 0);
    ASSERT_GE(received, popped);
    std::printf("Opus packets the library never saw: %ld, came too late: %ld\n", audio_lost,
                received - popped);
    EXPECT_LE(static_cast<long>(missing_audio), audio_lost + (received - popped))
        << "Opus units missing";
}

// Twenty seconds of webrtcbin's H.264 and Opus through the exports; then the
// peer dies and the session gives up after its ICE time-out.
TEST_F(WebrtcbinEndToEnd, TwentySecondsOfMediaThenThePeerDies) {
    const PeerOptions options{0x1D0E0A01, 0x1D0E0A02, 60};
    const std::string stream_id = "e2e-main";
    PeerSession ps(*ns_, dir_.path(), 7, stream_id, options);
    int32_t err = 77;
    ASSERT_TRUE(ps.peer.Launch(kPeerStartMs)) << ps.peer.output();
    ASSERT_TRUE(ps.session.Create(4, &err));
    EXPECT_EQ(err, 77);
    ps.session.Start(ns_.get());
    ASSERT_TRUE(ps.Connected()) << ps.Diagnostics();
    ASSERT_NO_FATAL_FAILURE(ExpectTracksBeforeConnection(ps));

    ASSERT_TRUE(WaitForUnits(ps.session, 1, 1, 20000)) << ps.Diagnostics();
    const Clock::time_point first = ps.session.Units(kVideoKind).front().at;
    // Twenty seconds of media by the units' own time stamps, however long
    // a busy machine takes to hand them out.
    ASSERT_TRUE(HostRecord::Get().changes.WaitUntil(
        [&] {
            return ps.session.SpanLocked(kVideoKind) >= 20000 &&
                   ps.session.SpanLocked(kAudioKind) >= 20000;
        },
        milliseconds(kMediaWaitMs)))
        << ps.Diagnostics();
    const Clock::time_point media_end = Clock::now();
    Json stats = ps.peer.Stats(10000);
    ASSERT_TRUE(stats) << ps.peer.output();

    // The peer goes away without a word.
    const Clock::time_point killed = Clock::now();
    ps.peer.Kill();

    auto video = ps.session.Units(kVideoKind);
    auto audio = ps.session.Units(kAudioKind);
    // Read while the session's socket is still open (until the ICE
    // time-out), after the units: every drop behind a missing unit counts.
    const long lost = UdpReceiveDrops(*ns_);
    ASSERT_GE(lost, 0);
    const size_t missing_audio = ExpectMediaAsSent(ps, options, video, audio, lost, dir_.path());

    PrintOnFailure(ps, stream_id);
    ASSERT_NO_FATAL_FAILURE(ExpectStatusProbes(ps, options));
    ExpectStateReportsEveryTwoSeconds(stream_id, ps.session.Units(), first, media_end);
    ExpectPeerRoundTripTimes(stats, options);
    ASSERT_NO_FATAL_FAILURE(ExpectEndAfterIceTimeOut(ps, killed));
    ExpectOpusMissingAsReported(stream_id, missing_audio);
}

// A relay drops one video RTP datagram every 3 s, with key frames only every
// 10 s: each loss asks for a key frame, and nothing is handed out until it
// comes. Then the host stops the session from its own thread.
TEST_F(WebrtcbinEndToEnd, LostVideoPacketsAskForKeyFramesThenTheHostStops) {
    const PeerOptions options{0x2A0B0C01, 0x2A0B0C02, 300};
    const size_t kDrops = 3;
    auto drop = std::make_shared<PeriodicRtpDrop>(kVideoPayloadType, seconds(3), kDrops);
    PeerSession ps(*ns_, dir_.path(), 9, "e2e-relay", options,
                   [drop](const uint8_t* d, size_t n) { return (*drop)(d, n); });
    int32_t err = 0;
    ASSERT_TRUE(ps.peer.Launch(kPeerStartMs)) << ps.peer.output();
    ASSERT_TRUE(ps.session.Create(4, &err));
    ps.session.Start(ns_.get());
    ASSERT_TRUE(ps.Connected()) << ps.Diagnostics();
    ASSERT_TRUE(ps.relay && ps.relay->ok());
    ASSERT_TRUE(WaitForUnits(ps.session, 1, 1, 20000)) << ps.Diagnostics();
    Json before = ps.peer.Stats(10000);
    ASSERT_TRUE(before);
    const uint64_t pli_before = WebrtcbinPeer::Outbound(before.get(), options.video_ssrc).pli_count;
    const Clock::time_point first = ps.session.Units(kVideoKind).front().at;

    // The third drop, and a key unit handed out from past the picture it
    // was in: by then every loss has been answered, however slowly.
    std::vector<PeriodicRtpDrop::Drop> drops;
    std::vector<long> dropped_pictures;
    auto picture_of = [&](const PeriodicRtpDrop::Drop& d) {
        const uint32_t ticks = d.rtp_timestamp - drop->first_rtp_timestamp();
        return std::lround(ticks / (90000.0 / 30.0));
    };
    const bool answered = peers::WaitUntil(
        [&] {
            drops = drop->drops();
            if (drops.size() < kDrops) {
                return false;
            }
            std::vector<Bytes> keys;
            for (const auto& u : ps.session.Units(kVideoKind)) {
                if (IsIdrUnit(u.data)) {
                    keys.push_back(u.data);
                }
            }
            const auto at = SentStream(peers::ReadFile(ps.peer.h264_file())).Place(keys);
            return !at.empty() && at.back() > picture_of(drops.back());
        },
        milliseconds(kMediaWaitMs), milliseconds(200));
    ASSERT_TRUE(answered) << ps.Diagnostics();
    for (const auto& d : drops) {
        dropped_pictures.push_back(picture_of(d));
    }
    Json after = ps.peer.Stats(10000);
    ASSERT_TRUE(after);
    const uint64_t pli_after = WebrtcbinPeer::Outbound(after.get(), options.video_ssrc).pli_count;
    EXPECT_GE(pli_after, pli_before + kDrops) << "webrtcbin's pli-count";
    EXPECT_GE(LogLinesWith("SendPli", first), kDrops);

    auto video = ps.session.Units(kVideoKind);
    // The relay's sockets and the library's are open until the stop.
    const long lost = UdpReceiveDrops(*ns_);
    ASSERT_GE(lost, 0);
    PictureRun pictures;
    ExpectPicturesOfSentStream(UnitData(video), ps.peer.h264_file(), dir_.path(),
                               static_cast<long>(kDrops) + lost, &pictures);
    ASSERT_FALSE(HasFatalFailure());
    // Each dropped picture lies in a gap of the pictures handed out (nothing
    // was handed out until a key unit came), and that key unit is one the
    // sender made on request: fewer than its key-int-max pictures after its
    // previous one (unasked, the next comes only key-int-max after).
    SentStream sent(peers::ReadFile(ps.peer.h264_file()));
    for (size_t i = 0; i < kDrops; ++i) {
        SCOPED_TRACE("loss " + std::to_string(i) + " in picture " +
                     std::to_string(dropped_pictures[i]));
        auto gap = std::find_if(pictures.resumed.begin(), pictures.resumed.end(), [&](size_t k) {
            return pictures.at[k - 1] < dropped_pictures[i] && dropped_pictures[i] < pictures.at[k];
        });
        ASSERT_NE(gap, pictures.resumed.end()) << "the dropped picture was handed out";
        const auto key = static_cast<size_t>(pictures.at[*gap]);
        size_t previous_key = key;
        while (previous_key > 0 && !sent.IsIdr(--previous_key)) {
        }
        EXPECT_LT(key - previous_key, static_cast<size_t>(options.key_int_max))
            << "the key unit at " << key << " came unasked";
    }
    PrintOnFailure(ps, "e2e-relay");

    // The host stops the session from this thread.
    const int fds_running = OpenDescriptorCount();
    const Clock::time_point stopped = Clock::now();
    ps.session.Stop();
    ASSERT_EQ(ps.session.WaitForEnd(5000), 0);
    const long took = Ms(ps.session.end_time() - stopped);
    std::printf("startRtcpeer returned %ld ms after stopRtcpeer\n", took);
    // Within one turn of the loop; the bound leaves a busy machine room
    // (511 ms seen with six copies on two processors).
    EXPECT_LT(took, 2000);
    EXPECT_EQ(OpenDescriptorCount(), fds_running - 1) << "the session's socket is closed";
    {
        auto lock = HostRecord::Get().Lock();
        auto& calls = HostRecord::Get().stop_stream_calls;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, 9);
        EXPECT_EQ(HostRecord::Get().CallbacksAfter(calls[0].second, 9), 0u)
            << "callbacks after stopRtcpeer carry id 0";
    }
    EXPECT_EQ(LogLinesWith("rtcpeer end", stopped), 1u);
}

// Two sessions on two host threads at once, each with a peer of its own:
// each gets only its own stream.
TEST_F(WebrtcbinEndToEnd, TwoSessionsOnTwoThreadsEachGetTheirOwnStream) {
    const PeerOptions a_options{0x31000A01, 0x31000A02, 60};
    const PeerOptions b_options{0x32000B01, 0x32000B02, 60};
    peers::TempDir a_dir, b_dir;
    PeerSession a(*ns_, a_dir.path(), 21, "e2e-a", a_options);
    PeerSession b(*ns_, b_dir.path(), 22, "e2e-b", b_options);
    int32_t err = 0;
    ASSERT_TRUE(a.peer.Launch(kPeerStartMs)) << a.peer.output();
    ASSERT_TRUE(b.peer.Launch(kPeerStartMs)) << b.peer.output();
    ASSERT_TRUE(a.session.Create(3, &err));
    ASSERT_TRUE(b.session.Create(3, &err));
    a.session.Start(ns_.get());
    b.session.Start(ns_.get());
    ASSERT_TRUE(a.Connected()) << a.Diagnostics();
    ASSERT_TRUE(b.Connected()) << b.Diagnostics();
    ASSERT_TRUE(WaitForUnits(a.session, 150, 250, kMediaWaitMs));
    ASSERT_TRUE(WaitForUnits(b.session, 150, 250, kMediaWaitMs));
    // The units, then the drops of both sessions' sockets while they are
    // open: every drop behind a missing unit counts.
    std::map<PeerSession*, std::vector<HostUnit>> videos, audios;
    for (PeerSession* ps : {&a, &b}) {
        videos[ps] = ps->session.Units(kVideoKind);
        audios[ps] = ps->session.Units(kAudioKind);
    }
    const long lost = UdpReceiveDrops(*ns_);
    ASSERT_GE(lost, 0);
    a.session.Stop();
    b.session.Stop();
    EXPECT_EQ(a.session.WaitForEnd(5000), 0);
    EXPECT_EQ(b.session.WaitForEnd(5000), 0);
    a.peer.Stop();
    b.peer.Stop();

    for (PeerSession* ps : {&a, &b}) {
        const PeerOptions& o = ps->peer.options();
        SCOPED_TRACE("session " + std::to_string(ps->session.id()));
        const auto& video = videos[ps];
        const auto& audio = audios[ps];
        for (const auto& u : video) {
            ASSERT_EQ(u.ssrc, o.video_ssrc);
        }
        for (const auto& u : audio) {
            ASSERT_EQ(u.ssrc, o.audio_ssrc);
        }
        PictureRun pictures;
        ExpectPicturesOfSentStream(UnitData(video), ps->peer.h264_file(), dir_.path(), lost,
                                   &pictures);
        EXPECT_GE(static_cast<double>(video.size()), kMinShare * pictures.sent_span);
        PrintOnFailure(*ps, ps->session.id() == 21 ? "e2e-a" : "e2e-b");
        auto lock = HostRecord::Get().Lock();
        ASSERT_FALSE(ps->session.probes.empty());
        for (const auto& p : ps->session.probes) {
            EXPECT_EQ(p.video_result, 0);
            EXPECT_EQ(p.video.origin_ssrc, o.video_ssrc);
            EXPECT_EQ(p.audio.origin_ssrc, o.audio_ssrc);
        }
    }
    // Units of a stopped session carry id 0; none has another id.
    auto lock = HostRecord::Get().Lock();
    for (const auto& u : HostRecord::Get().units) {
        EXPECT_TRUE(u.id == 21 || u.id == 22 || u.id == 0) << u.id;
    }
}

}  // namespace
