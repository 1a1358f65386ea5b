/*
 * Runs a python webrtcbin peer as a child process inside a network namespace and talks to it over
 * its standard input and output and through files in dir_. Launch starts the script and waits for
 * READY. Answer launches it first if needed, then passes the offer and answer through the offer
 * and answer files. Stats sends a numbered request and parses the matching reply line as JSON,
 * which Outbound then searches. SentOpus reads the packet log the script writes. Every method that
 * touches process_ holds mutex_, so calls from different threads take turns.
 */
#include "webrtcbin_peer.h"

#include <peers/files.h>
#include <peers/netns.h>
#include <peers/wait.h>

#include <chrono>
#include <cstdlib>

#include "ice/tests/support/peer_output.h"

namespace rtcpeer_e2e {

namespace {

// GstWebRTCStatsType values.
constexpr int kStatsOutboundRtp = 3;
constexpr int kStatsRemoteInboundRtp = 4;

// Gives 0 when the key is missing or its value is not an integer, so an entry without a "type"
// never matches either stats type constant.
uint64_t JsonUnsigned(json_t* object, const char* key) {
    json_t* v = json_object_get(object, key);
    return json_is_integer(v) ? static_cast<uint64_t>(json_integer_value(v)) : 0;
}

}  // namespace

std::string PeerScript() {
    return RTCPEER_E2E_PEER_SCRIPT;
}

WebrtcbinPeer::WebrtcbinPeer(const peers::NetworkNamespace& ns, std::string dir,
                             PeerOptions options)
    : ns_(ns), dir_(std::move(dir)), options_(options) {}

WebrtcbinPeer::~WebrtcbinPeer() {
    Stop();
}

bool WebrtcbinPeer::Launch(int timeout_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    return LaunchLocked(timeout_ms);
}

bool WebrtcbinPeer::LaunchLocked(int timeout_ms) {
    // Set before the start is tried, so Answer does not relaunch after a failed Launch.
    launched_ = true;
    const bool started =
        process_.Start(ns_.Wrap({"/usr/bin/python3", PeerScript(), offer_path(), answer_path(),
                                 std::to_string(timeout_ms / 1000), "--send", "--video-ssrc",
                                 std::to_string(options_.video_ssrc), "--audio-ssrc",
                                 std::to_string(options_.audio_ssrc), "--key-int-max",
                                 std::to_string(options_.key_int_max), "--h264-file", h264_file(),
                                 "--opus-file", opus_file(), "--offer-on-input"}),
                       rtcpeer_test::PeerIo());
    // A failed start short-circuits, so there is no wait for READY.
    return started && process_.WaitFor("READY\n", std::chrono::milliseconds(timeout_ms));
}

std::string WebrtcbinPeer::Answer(const std::string& offer, int timeout_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_ && !LaunchLocked(timeout_ms)) {
        return {};
    }
    return rtcpeer_test::AnswerFromScript(process_, offer_path(), answer_path(), offer,
                                          std::chrono::milliseconds(timeout_ms));
}

Json WebrtcbinPeer::Stats(int timeout_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The trailing space stops "STATS 1 " from matching a reply to request 10. The number also
    // keeps a late reply to an earlier request from being taken as this one.
    const std::string tag = "STATS " + std::to_string(++stats_requests_) + " ";
    process_.Write("stats " + std::to_string(stats_requests_) + "\n");
    std::string out;
    size_t at = std::string::npos;
    // Polls every 20 ms until the tag and a newline after it are both in the output, so a
    // half-written reply line is never parsed.
    const bool whole = peers::WaitUntil(
        [&] {
            out = process_.output();
            at = out.find(tag);
            return at != std::string::npos && out.find('\n', at) != std::string::npos;
        },
        std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(20));
    if (!whole) {
        return nullptr;
    }
    at += tag.size();
    const std::string line = out.substr(at, out.find('\n', at) - at);
    json_error_t error;
    // json_loads gives null on malformed text, so a bad reply also comes back as a null Json.
    return Json(json_loads(line.c_str(), 0, &error));
}

OutboundFigures WebrtcbinPeer::Outbound(json_t* stats, uint32_t ssrc) {
    OutboundFigures f;
    const char* key = nullptr;
    json_t* entry = nullptr;
    // The keys of stats are entry ids, and an outbound entry's "remote-id" names another key of
    // the same object.
    json_object_foreach(stats, key, entry) {
        if (JsonUnsigned(entry, "type") != kStatsOutboundRtp ||
            JsonUnsigned(entry, "ssrc") != ssrc) {
            continue;
        }
        // If several entries match the SSRC, the figures of the last one visited stand.
        f.found = true;
        f.packets_sent = JsonUnsigned(entry, "packets-sent");
        f.pli_count = JsonUnsigned(entry, "pli-count");
        json_t* remote_id = json_object_get(entry, "remote-id");
        json_t* remote = json_is_string(remote_id)
                             ? json_object_get(stats, json_string_value(remote_id))
                             : nullptr;
        if (remote != nullptr && JsonUnsigned(remote, "type") == kStatsRemoteInboundRtp) {
            json_t* rtt = json_object_get(remote, "round-trip-time");
            if (json_is_number(rtt)) {
                f.has_rtt = true;
                f.round_trip_time_s = json_number_value(rtt);
            }
        }
    }
    return f;
}

std::vector<SentPacket> WebrtcbinPeer::SentOpus() const {
    // "SEQ HEX" a line; a peer killed while writing leaves a last line
    // without its end, which is left out.
    std::vector<SentPacket> sent;
    const std::string text = peers::ReadText(opus_file());
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        const size_t space = line.find(' ');
        // The line is skipped when it has no space or an odd number of hex digits. An empty
        // payload after the space passes, since 0 is even.
        if (space == std::string::npos || (line.size() - space - 1) % 2 != 0) {
            continue;
        }
        SentPacket p;
        // strtoul stops at the space. The cast keeps only the low 16 bits, so "17 a1b2" gives seq
        // 17 and payload {0xa1, 0xb2}.
        p.seq = static_cast<uint16_t>(std::strtoul(line.c_str(), nullptr, 10));
        for (size_t i = space + 1; i < line.size(); i += 2) {
            p.payload.push_back(
                static_cast<uint8_t>(std::strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
        }
        sent.push_back(std::move(p));
    }
    return sent;
}

void WebrtcbinPeer::Kill() {
    std::lock_guard<std::mutex> lock(mutex_);
    process_.Kill();
}

void WebrtcbinPeer::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closing input comes first, so the script can end its pipeline and exit within the 5 s wait.
    // Stop follows whether or not it exited.
    process_.CloseInput();
    process_.Wait(std::chrono::seconds(5));
    process_.Stop();
}

std::string WebrtcbinPeer::output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return process_.output();
}

}  // namespace rtcpeer_e2e
