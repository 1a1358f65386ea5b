// RTP header extensions in the one-byte form of RFC 8285 (profile 0xBEDE):
// negotiation of the ids with the peer, the writer for outgoing video
// packets and the reader for received ones.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/session_records.h"

namespace rtcpeer {

// The library's own id of an extension is also its kind.
enum RtpExtKind : int {
    RTP_EXT_AUDIO_LEVEL = 1,
    RTP_EXT_TRANSMISSION_TIME_OFFSET = 2,
    RtpExtAbsoluteSendTime = 3,
    RtpExtVideoRotation = 4,
    RtpExtTransportSeq = 5,
    RtpExtPlayOutDelay = 6,
    RtpExtContentType = 7,
};

// Ids 0..14 index the tables; 15 is reserved by RFC 8285.
constexpr int kRtpExtIdCount = 15;
constexpr uint16_t kOneByteExtProfile = 0xBEDE;

class RtpExtensionProcessor {
public:
    explicit RtpExtensionProcessor(std::vector<ExtMap> supported);
    virtual ~RtpExtensionProcessor() = default;

    // Accepts the remote entries whose uri was offered, each uri once, and
    // takes the peer's id for it.
    void SetRemoteExtMaps(const std::vector<ExtMap>& remote);
    std::vector<ExtMap>& GetExtMaps() { return negotiated_; }
    // Own id -> the peer's id (0: not negotiated); bit n of *mask set when
    // own id n was negotiated.
    const uint8_t* GetRecvExtIdMap(uint32_t* mask) const;

private:
    std::vector<ExtMap> supported_;
    std::vector<ExtMap> negotiated_;
    std::map<std::string, uint8_t> local_ids_;
    std::map<std::string, uint8_t> remote_ids_;
    uint8_t id_table_[kRtpExtIdCount] = {};
    uint32_t id_mask_ = 0;
};

// The values the reader keeps from the elements of one packet.
struct RtpExtValues {
    int rotation = -1;      // 0..3 (x 90 degrees); -1: no orientation element
    int content_type = -1;  // the element's byte; -1: none
};

// Remote id -> own id for a channel: identity, then each negotiated own id
// k with peer id r below 15 gives kinds[r] = k.
void BuildRtpExtKinds(const uint8_t ids[kRtpExtIdCount], uint8_t kinds[kRtpExtIdCount]);

// Writes the elements for one outgoing video packet whose 12-byte header is
// in place (no CSRC): the transport-wide sequence number (bit 5 of flags) and
// the orientation (bit 4; when rotation is not 0 or the NAL unit type is 5,
// 7 or 8). Returns the bytes added after the 12 (0, or 4 + padded elements).
// The buffer must hold 12 + kRtpExtMaxBytes bytes.
constexpr int kRtpExtMaxBytes = 12;
int EncodeOneByteExt(uint8_t* packet, int nal_type, uint16_t sequence, int rotation, uint32_t flags,
                     const uint8_t ids[kRtpExtIdCount]);
// The same total for a NAL unit type, without writing; the orientation
// element counts by the NAL unit type only.
int OneByteExtSize(int nal_type, uint32_t flags);

// Length of the header after the fixed 12 bytes (CSRCs and extension), the
// one-byte elements decoded into values; -1 when the header or the extension
// runs past length (nothing past the packet is read).
int ParseRtpExtension(const uint8_t* packet, int length, const uint8_t kinds[kRtpExtIdCount],
                      RtpExtValues* values);
void DecodeOneByteExt(const uint8_t* begin, const uint8_t* end, const uint8_t kinds[kRtpExtIdCount],
                      RtpExtValues* values);

}  // namespace rtcpeer
