// GStreamer's webrtcbin as the sending peer of the end-to-end tests, run by
// /usr/bin/python3 (sdp/tests/peers/webrtcbin_answer.py --send) inside the
// test's network namespace: it answers the offer, then sends a moving test
// picture as H.264 and a 440 Hz tone as Opus with fixed SSRCs, writes the
// encoder's byte stream and the Opus packets it sends to files, and
// answers get-stats requests.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <peers/netns.h>
#include <peers/process.h>

namespace rtcpeer_e2e {

struct PeerOptions {
    uint32_t video_ssrc = 0;
    uint32_t audio_ssrc = 0;
    int key_int_max = 60;
};

// An Opus RTP packet as the peer sent it. Its payload names it: the peer's
// tone is dithered, so no two are alike.
struct SentPacket {
    uint16_t seq = 0;
    std::vector<uint8_t> payload;
};

struct JsonDeleter {
    void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

// Figures of one outbound stream from webrtcbin's get-stats.
struct OutboundFigures {
    bool found = false;
    uint64_t packets_sent = 0;
    uint64_t pli_count = 0;
    bool has_rtt = false;
    double round_trip_time_s = 0;  // of the remote-inbound-rtp entry it names
};

class WebrtcbinPeer {
public:
    // dir: a folder for the offer, the answer and the H.264 file.
    WebrtcbinPeer(const peers::NetworkNamespace& ns, std::string dir, PeerOptions options);
    ~WebrtcbinPeer();

    // Starts the peer and waits until its pipeline is built and it is ready
    // for an offer: python and GStreamer take seconds to load on a busy
    // machine, and that belongs before the library's session exists, whose
    // ICE time-out runs from its creation.
    bool Launch(int timeout_ms);
    // Hands the peer an offer (as the peer gets it), launching it first if
    // that was not done, and waits for its answer; the answer as the peer
    // wrote it, empty when none came.
    std::string Answer(const std::string& offer, int timeout_ms);
    // webrtcbin's get-stats, null when it did not come in time.
    Json Stats(int timeout_ms);
    // The outbound stream with the given SSRC in a get-stats result.
    static OutboundFigures Outbound(json_t* stats, uint32_t ssrc);
    // Kills the peer at once (no goodbye of any kind).
    void Kill();
    // Closes its input (it ends its pipeline and exits) and reaps it.
    void Stop();

    const PeerOptions& options() const { return options_; }
    std::string h264_file() const { return dir_ + "/sent.h264"; }
    // The Opus packets it sent so far, in the order it sent them.
    std::vector<SentPacket> SentOpus() const;
    std::string output();

private:
    std::string offer_path() const { return dir_ + "/offer.sdp"; }
    std::string opus_file() const { return dir_ + "/sent_opus.txt"; }
    bool LaunchLocked(int timeout_ms);
    std::string answer_path() const { return dir_ + "/answer.sdp"; }

    const peers::NetworkNamespace& ns_;
    std::string dir_;
    PeerOptions options_;
    std::mutex mutex_;
    peers::Process process_;
    bool launched_ = false;
    int stats_requests_ = 0;
};

// The script's path (set at build time).
std::string PeerScript();

}  // namespace rtcpeer_e2e
