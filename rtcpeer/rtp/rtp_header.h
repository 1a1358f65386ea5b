// Reading and writing the fields of an RTP fixed header (RFC 3550), and the
// lengths of the parts after it, checked against the packet.
#pragma once

#include <cstdint>

namespace rtcpeer {

constexpr int kRtpHeaderSize = 12;

inline uint16_t ReadBe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t ReadBe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void WriteBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void WriteBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The caller has checked that the packet holds the 12 fixed bytes.
inline bool RtpMarker(const uint8_t* p) {
    return (p[1] & 0x80) != 0;
}
inline int RtpPayloadType(const uint8_t* p) {
    return p[1] & 0x7F;
}
inline uint16_t RtpSequence(const uint8_t* p) {
    return ReadBe16(p + 2);
}
inline uint32_t RtpTimestamp(const uint8_t* p) {
    return ReadBe32(p + 4);
}
inline uint32_t RtpSsrc(const uint8_t* p) {
    return ReadBe32(p + 8);
}
inline int RtpCsrcCount(const uint8_t* p) {
    return p[0] & 0x0F;
}
inline bool RtpHasExtension(const uint8_t* p) {
    return (p[0] & 0x10) != 0;
}
inline bool RtpHasPadding(const uint8_t* p) {
    return (p[0] & 0x20) != 0;
}
inline void SetRtpMarker(uint8_t* p, bool marker) {
    p[1] = static_cast<uint8_t>((p[1] & 0x7F) | (marker ? 0x80 : 0));
}
inline void SetRtpSequence(uint8_t* p, uint16_t seq) {
    WriteBe16(p + 2, seq);
}
inline void SetRtpTimestamp(uint8_t* p, uint32_t ts) {
    WriteBe32(p + 4, ts);
}
inline void SetRtpSsrc(uint8_t* p, uint32_t ssrc) {
    WriteBe32(p + 8, ssrc);
}

// s is newer than d: s - d is 1..32767 in 16 bits, or exactly 32768 with
// s numerically greater.
inline bool SeqNewerThan(uint16_t s, uint16_t d) {
    const auto diff = static_cast<uint16_t>(s - d);
    return (diff >= 1 && diff <= 32767) || (diff == 32768 && s > d);
}

// Length of the CSRC list and the header extension after the fixed 12 bytes
// (4 x CSRC count, + 4 + 4 x extension words when X is set), or -1 when the
// packet is too short for the fixed header or for what the header announces.
inline int RtpHeaderExtraLength(const uint8_t* p, int length) {
    if (p == nullptr || length < kRtpHeaderSize) {
        return -1;
    }
    int extra = 4 * RtpCsrcCount(p);
    if (kRtpHeaderSize + extra > length) {
        return -1;
    }
    if (RtpHasExtension(p)) {
        if (kRtpHeaderSize + extra + 4 > length) {
            return -1;
        }
        extra += 4 + 4 * ReadBe16(p + kRtpHeaderSize + extra + 2);
        if (kRtpHeaderSize + extra > length) {
            return -1;
        }
    }
    return extra;
}

// The padding length: the last byte when P is set and that byte is smaller
// than the packet, else 0.
inline int RtpPaddingLength(const uint8_t* p, int length) {
    if (length <= 0 || !RtpHasPadding(p)) {
        return 0;
    }
    int pad = p[length - 1];
    return pad < length ? pad : 0;
}

}  // namespace rtcpeer
