// Test helpers for the RTP folder: RTP packets built field by field, and
// observers that keep what a channel hands out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtp/rtp_h264.h"
#include "rtp/rtp_header.h"

namespace rtcpeer_test {

using Bytes = std::vector<uint8_t>;

// Field values for MakeRtp; the default SSRC and payload type match what the tests expect from a
// plain packet.
struct RtpFields {
    uint16_t seq = 0;
    uint32_t ts = 0;
    bool marker = false;
    uint32_t ssrc = 0x11223344;
    int pt = 102;
    int csrc_count = 0;
    Bytes extension;  // whole extension block (profile, length, elements); sets X
    int padding = 0;  // padding bytes, the last holding the count; sets P
};

inline Bytes MakeRtp(const RtpFields& f, const Bytes& payload) {
    Bytes p(12, 0);
    // 0x80 is version 2, 0x20 the padding bit and 0x10 the extension bit. csrc_count is ORed in
    // unmasked, so it has to stay within 0 to 15.
    p[0] = static_cast<uint8_t>(0x80 | (f.padding ? 0x20 : 0) | (f.extension.empty() ? 0 : 0x10) |
                                f.csrc_count);
    // pt is ORed in unmasked next to the marker bit, so it has to stay within 0 to 127.
    p[1] = static_cast<uint8_t>((f.marker ? 0x80 : 0) | f.pt);
    rtcpeer::SetRtpSequence(p.data(), f.seq);
    rtcpeer::SetRtpTimestamp(p.data(), f.ts);
    rtcpeer::SetRtpSsrc(p.data(), f.ssrc);
    for (int i = 0; i < f.csrc_count; ++i) {
        // Each CSRC is its index in the last of four bytes.
        p.insert(p.end(), {0, 0, 0, static_cast<uint8_t>(i)});
    }
    // The block is copied as given and its length field is not checked against its size, which
    // lets a test build an extension that runs past the packet.
    p.insert(p.end(), f.extension.begin(), f.extension.end());
    p.insert(p.end(), payload.begin(), payload.end());
    for (int i = 0; i < f.padding; ++i) {
        // A padding of 4 appends 0, 0, 0, 4.
        p.push_back(i == f.padding - 1 ? static_cast<uint8_t>(f.padding) : 0);
    }
    return p;
}

// A NAL unit of the given header byte and total length, its body counting up.
inline Bytes Nal(uint8_t header, size_t length) {
    Bytes n(length);
    n[0] = header;
    for (size_t i = 1; i < length; ++i) {
        // Body bytes are i * 7 + header truncated to eight bits, so units with different headers
        // differ byte by byte.
        n[i] = static_cast<uint8_t>(i * 7 + header);
    }
    return n;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline const Bytes kStartCode = {0, 0, 0, 1};

// STAP-A payload of the given units.
inline Bytes StapA(std::initializer_list<Bytes> units) {
    uint8_t f_nri = 0;
    for (const auto& u : units) {
        // Keeps the highest NRI bits (0x60) over all units and never the F bit: units with headers
        // 0x41 and 0x67 give the indicator 0x78.
        f_nri = static_cast<uint8_t>(std::max<int>(f_nri & 0x60, u[0] & 0x60));
    }
    Bytes out = {static_cast<uint8_t>(f_nri | 24)};
    for (const auto& u : units) {
        // Each unit is preceded by its size as a 16-bit big-endian value, so a unit must stay
        // under 65536 bytes.
        out.push_back(static_cast<uint8_t>(u.size() >> 8));
        out.push_back(static_cast<uint8_t>(u.size()));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// FU-A payload: indicator, header and the fragment bytes.
inline Bytes FuA(uint8_t nal_header, bool start, bool end, const Bytes& fragment) {
    Bytes out(2 + fragment.size());
    // For header 0x65 the indicator is 0x7C (NRI 0x60 with type 28) and the start header is 0x85.
    out[0] = static_cast<uint8_t>((nal_header & 0x60) | 28);
    out[1] = static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal_header & 0x1F));
    std::copy(fragment.begin(), fragment.end(), out.begin() + 2);
    return out;
}

struct PackedPacket {
    Bytes bytes;
    uint32_t timestamp;
};

class PackCollector : public rtcpeer::H264RtpPackObserver {
public:
    void OnH264RtpPacked(uint64_t chn_id, std::unique_ptr<rtcpeer::RtpPacketHeap> packet) override {
        // Keeps only the last channel id, but every packet with its RTP timestamp.
        last_chn_id = chn_id;
        packets.push_back(
            {Bytes(packet->data, packet->data + packet->length), packet->rtp_timestamp});
    }
    std::vector<PackedPacket> packets;
    uint64_t last_chn_id = 0;
};

struct Unit {
    Bytes bytes;
    uint64_t timestamp;
    uint32_t ssrc;
    int32_t payload_type;
    int32_t extra;
};

class UnpackCollector : public rtcpeer::H264RtpUnpackObserver {
public:
    void OnUnpackRequestIdr(uint64_t) override { ++idr_requests; }
    void OnUnpackFrame(uint64_t, std::unique_ptr<rtcpeer::PcMeidaData> unit) override {
        units.push_back({Bytes(unit->data, unit->data + unit->length), unit->timestamp, unit->ssrc,
                         unit->payload_type, unit->extra});
    }
    std::vector<Unit> units;
    int idr_requests = 0;
};

// The channel id equals the SSRC that MakeRtp uses by default.
inline rtcpeer::VideoChnParam PackParam(int max_pack_size = 1400, int mode = 2) {
    rtcpeer::VideoChnParam p;
    p.chn_id = 0x11223344;
    p.chn_type = rtcpeer::kChnTypePack;
    p.input_kind = rtcpeer::kInputRawNalu;
    p.max_pack_size = max_pack_size;
    p.payload_type = 102;
    p.pack_mode = mode;
    return p;
}

inline rtcpeer::VideoChnParam UnpackParam() {
    rtcpeer::VideoChnParam p;
    p.chn_id = 0x11223344;
    p.chn_type = rtcpeer::kChnTypeUnpack;
    p.input_kind = rtcpeer::kInputRtpPacket;
    p.max_pack_size = 1400;
    p.payload_type = 0;
    p.pack_mode = 2;
    return p;
}

}  // namespace rtcpeer_test
