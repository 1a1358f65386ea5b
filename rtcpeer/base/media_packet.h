// Datagrams, RTP packets and media units handed between the session and its
// channels. Whatever changes hands travels as a std::unique_ptr: a received
// datagram from the socket into the receive queue's ring, a media unit from
// the ring or the depacketiser to the session's owner, an RTP packet from the
// packetiser through the send history to the socket.
#pragma once

#include <cstdint>
#include <memory>

namespace rtcpeer {

// One datagram or RTP packet; does not own its bytes.
class Packet {
public:
    Packet() = default;
    Packet(uint8_t* bytes, int32_t byte_count) : data(bytes), length(byte_count) {}
    virtual ~Packet() = default;
    // Hands over bytes allocated with new[] that this packet owns, so that a
    // received datagram reaches the receive queue without a copy; null when
    // the packet owns nothing.
    virtual uint8_t* ReleaseData() { return nullptr; }

    uint8_t* data = nullptr;
    int32_t length = 0;
};

// A packet around a buffer its creator keeps for the duration of a send.
class PcPacket : public Packet {
public:
    PcPacket() = default;
    PcPacket(uint8_t* bytes, int32_t byte_count, uint32_t extra_value = 0)
        : Packet(bytes, byte_count), value(extra_value) {}

    uint32_t value = 0;
};

// An RTP packet that owns its bytes (allocated with new[]).
class RtpPacketHeap : public Packet {
public:
    // Takes ownership of owned_data.
    RtpPacketHeap(uint8_t* owned_data, int32_t byte_count, uint32_t timestamp)
        : Packet(owned_data, byte_count), rtp_timestamp(timestamp) {}
    RtpPacketHeap(std::unique_ptr<uint8_t[]> owned_data, int32_t byte_count, uint32_t timestamp)
        : RtpPacketHeap(owned_data.release(), byte_count, timestamp) {}
    ~RtpPacketHeap() override { delete[] data; }
    uint8_t* ReleaseData() override {
        uint8_t* owned = data;
        data = nullptr;
        return owned;
    }
    // Copies would free the bytes twice.
    RtpPacketHeap(const RtpPacketHeap&) = delete;
    RtpPacketHeap& operator=(const RtpPacketHeap&) = delete;

    uint32_t rtp_timestamp = 0;  // host order
};

// One media unit: an encoded audio frame or a video access unit. Owns nothing.
class MeidaData {
public:
    MeidaData() = default;
    virtual ~MeidaData() = default;

    int32_t media_kind = 0;  // 0 video, 1 audio
    uint8_t* data = nullptr;
    int32_t length = 0;
    // Receive path: the RTP timestamp, replaced by the mapped millisecond
    // time where the session can map it. Send path: capture time in ms.
    uint64_t timestamp = 0;
    uint32_t ssrc = 0;
    uint32_t frame_length = 0;  // audio samples per frame on the send path
    int32_t extra = 0;          // video send: handed to the packetiser with the unit
    int32_t payload_type = 0;
};

// A media unit that owns its bytes (allocated with new[]).
class PcMeidaData : public MeidaData {
public:
    PcMeidaData() = default;
    // Takes ownership of owned_data.
    PcMeidaData(uint8_t* owned_data, int32_t byte_count) {
        data = owned_data;
        length = byte_count;
    }
    PcMeidaData(std::unique_ptr<uint8_t[]> owned_data, int32_t byte_count)
        : PcMeidaData(owned_data.release(), byte_count) {}
    ~PcMeidaData() override { delete[] data; }
    PcMeidaData(const PcMeidaData&) = delete;
    PcMeidaData& operator=(const PcMeidaData&) = delete;

    // Frees the bytes held so far and takes ownership of owned_data.
    void TakeData(uint8_t* owned_data, int32_t new_length) {
        if (owned_data != data) {
            delete[] data;
        }
        data = owned_data;
        length = new_length;
    }
};

}  // namespace rtcpeer
