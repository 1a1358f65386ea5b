// Publishing an FLV file's tags from the test's own process, over the RTMP
// library, for tests whose player must never wait on an outside program
// that a busy machine is slow to start.
#pragma once

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "network/librtmp/rtmp.h"
#include "peers/flv.h"

namespace network_testing {

// An owner for a publishing connection whose events the test does not read.
struct QuietOwner : ZVIRtmpOwner {
    void onRtmpEvent(int, const char*) override {}
};

// Sends one tag on chunk stream 4 with its absolute time stamp.
inline bool SendTag(RTMP* r, const peers::FlvTag& tag) {
    RTMPPacket packet = {};
    if (!RTMPPacket_Alloc(&packet, (uint32_t)tag.body.size()))
        return false;
    memcpy(packet.body, tag.body.data(), tag.body.size());
    packet.bodySize = (uint32_t)tag.body.size();
    packet.m_nChannel = 4;
    packet.headerType = RTMP_PACKET_SIZE_MEDIUM;
    packet.packetType = tag.type;
    packet.timeStamp = tag.timestamp;
    packet.streamId = r->streamId;
    bool sent = RTMP_SendPacket(r, &packet, false);
    RTMPPacket_Free(&packet);
    return sent;
}

// Sends each tag at its time stamp from now on, as a live publisher does;
// false once a send fails.
inline bool PublishInRealTime(RTMP* r, const std::vector<peers::FlvTag>& tags) {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t first = tags.empty() ? 0 : tags.front().timestamp;
    for (const auto& tag : tags) {
        // A stamp before the first (a muxer's reordering) goes at once.
        const uint32_t at = tag.timestamp > first ? tag.timestamp - first : 0;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
        if (!SendTag(r, tag))
            return false;
    }
    return true;
}

}  // namespace network_testing
