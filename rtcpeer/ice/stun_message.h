// STUN binding messages with the ICE attributes: the checks and attribute
// walk of received messages, their integrity and fingerprint checks, and a
// writer that builds requests and responses in a caller's buffer.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtcpeer {

constexpr uint16_t kStunBindingRequest = 0x0001;
constexpr uint16_t kStunBindingResponse = 0x0101;
constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr uint32_t kStunFingerprintXor = 0x5354554E;
constexpr size_t kStunHeaderLength = 20;
constexpr size_t kStunTransactionIdLength = 12;
// Room for attributes in a message this side builds.
constexpr size_t kStunMaxAttributeBytes = 2028;
constexpr size_t kStunMessageBufferSize = kStunHeaderLength + kStunMaxAttributeBytes;
// Longest USERNAME text kept from a received message.
constexpr size_t kStunMaxUsernameLength = 512;
// The USERNAME encoder wants at least this much room.
constexpr size_t kStunUsernameMinRoom = 520;

enum StunAttributeType : uint16_t {
    kStunAttrUsername = 0x0006,
    kStunAttrMessageIntegrity = 0x0008,
    kStunAttrXorMappedAddress = 0x0020,
    kStunAttrPriority = 0x0024,
    kStunAttrUseCandidate = 0x0025,
    kStunAttrFingerprint = 0x8028,
    kStunAttrIceControlling = 0x802A,
};

// Candidate type preferences; our requests use server-reflexive with
// component 1.
constexpr uint32_t kTypePreferenceHost = 126;
constexpr uint32_t kTypePreferenceSrflx = 100;
constexpr uint32_t kTypePreferencePrflx = 110;
constexpr uint32_t kTypePreferenceRelay = 0;
constexpr uint32_t CandidatePriority(uint32_t type_preference, uint32_t local_preference,
                                     uint32_t component) {
    return (type_preference << 24) + (local_preference << 8) + (256 - component);
}

// 0, or -1 (under 20 bytes), -2 (first byte neither 0 nor 1), -4 (length
// field disagrees with the datagram), -5 (length not a multiple of 4).
int StunMsgCheck(const uint8_t* data, size_t length);

// Where the attributes we act on sit in a received message: offsets of their
// type fields from the start of the message, -1 when absent. The first of
// repeated attributes counts.
struct StunAttributes {
    long username = -1;
    long ice_controlling = -1;
    long use_candidate = -1;
    long priority = -1;
    long message_integrity = -1;
    long fingerprint = -1;
    std::string username_text;  // at most kStunMaxUsernameLength bytes
};

// Walks the attributes of a message that passed StunMsgCheck; an attribute
// that would reach past the end ends the walk.
void DecodeStunAttributes(const uint8_t* message, size_t length, StunAttributes* out);

// MESSAGE-INTEGRITY at offset (HMAC-SHA1 keyed with key over the message
// before it, the header length counting it) matches.
bool VerifyStunMessageIntegrity(const uint8_t* message, size_t length, long offset,
                                const std::string& key);
// FINGERPRINT at offset is the message's last attribute and matches.
bool VerifyStunFingerprint(const uint8_t* message, size_t length, long offset);

// Builds one message in a caller's buffer. Every Add checks the room left
// and logs why it refused.
class StunMessageWriter {
public:
    StunMessageWriter(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    bool Begin(uint16_t type, const uint8_t transaction_id[kStunTransactionIdLength]);
    // "remote_ufrag:local_ufrag".
    bool AddUsername(const std::string& remote_ufrag, const std::string& local_ufrag);
    // IPv4 only.
    bool AddXorMappedAddress(const sockaddr* address);
    bool AddPriority(uint32_t priority);
    bool AddUseCandidate();
    bool AddIceControlling(uint32_t word0, uint32_t word1);
    bool AddMessageIntegrity(const std::string& key);
    bool AddFingerprint();

    size_t length() const { return length_; }

private:
    uint8_t* Reserve(uint16_t type, size_t value_length, size_t min_room);
    void SetHeaderLength(size_t body_length);

    uint8_t* buffer_;
    size_t capacity_;
    size_t length_ = 0;
};

}  // namespace rtcpeer
