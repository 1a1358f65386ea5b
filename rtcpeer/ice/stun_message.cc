/*
 * Checks, parses, verifies and builds STUN messages. StunMsgCheck does the cheap header test.
 * DecodeStunAttributes records the offset of the first attribute of each kind, and the two Verify
 * functions recompute HMAC-SHA1 and CRC-32 from those offsets. StunMessageWriter fills a caller's
 * buffer: Begin writes the header and each Add appends through Reserve, which keeps the header
 * length equal to the body written so far. AddMessageIntegrity and then AddFingerprint must come
 * last, in that order, because each covers everything before it.
 */
#include "ice/stun_message.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "base/crc32.h"
#include "base/log.h"

namespace rtcpeer {

namespace {

constexpr size_t kAttributeHeaderLength = 4;
constexpr size_t kIntegrityLength = 20;
constexpr size_t kFingerprintLength = 4;

uint16_t ReadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void WriteU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void WriteU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Rounds up to a multiple of four: 0 stays 0, 5 becomes 8 and 8 stays 8.
size_t Padded(size_t n) {
    return (n + 3) & ~static_cast<size_t>(3);
}

// HMAC-SHA1 over the first `covered` bytes of message with the header length
// replaced by body_length.
bool IntegrityOf(const uint8_t* message, size_t covered, size_t body_length, const std::string& key,
                 uint8_t out[kIntegrityLength]) {
    // The length field is hashed as the body length up to the end of the integrity attribute, not
    // the value in the message. A FINGERPRINT after it therefore does not change the result.
    uint8_t header_length[2];
    WriteU16(header_length, static_cast<uint16_t>(body_length));
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) {
        return false;
    }
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    size_t written = 0;
    // Feeds bytes 0-1, the substituted length, then bytes 4 up to covered, the integrity
    // attribute's offset, so that attribute is excluded. Any failing step, including a null
    // context, gives false, and both objects are freed on every path after the fetch.
    bool ok = ctx &&
              EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                           params) == 1 &&
              EVP_MAC_update(ctx, message, 2) == 1 && EVP_MAC_update(ctx, header_length, 2) == 1 &&
              EVP_MAC_update(ctx, message + 4, covered - 4) == 1 &&
              EVP_MAC_final(ctx, out, &written, kIntegrityLength) == 1 &&
              written == kIntegrityLength;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return ok;
}

// CRC-32 of the first `covered` bytes of message with the header length
// replaced by body_length, XOR the STUN constant. False for a message larger
// than any this side sends or accepts.
bool FingerprintOf(const uint8_t* message, size_t covered, size_t body_length, uint32_t* out) {
    // Works on a copy, so the caller's message is left untouched when its length field is
    // replaced.
    uint8_t copy[kStunMessageBufferSize];
    // A message above kStunMessageBufferSize or shorter than a header gives false rather than
    // overflowing the copy.
    if (covered < kStunHeaderLength || covered > sizeof(copy)) {
        return false;
    }
    std::memcpy(copy, message, covered);
    WriteU16(copy + 2, static_cast<uint16_t>(body_length));
    *out = Crc32(copy, covered) ^ kStunFingerprintXor;
    return true;
}

}  // namespace

int StunMsgCheck(const uint8_t* data, size_t length) {
    // Returns -1 for null or short input and -2 when the first byte is neither 0x00 nor 0x01.
    // Returns -4 when the datagram length differs from header plus length field, and -5 for a body
    // that is not a multiple of four.
    if (!data || length < kStunHeaderLength) {
        return -1;
    }
    if (data[0] != 0x00 && data[0] != 0x01) {
        return -2;
    }
    size_t body = ReadU16(data + 2);
    // Example: a 100-byte datagram needs a length field of 80; a field of 76 gives -4.
    if (length != body + kStunHeaderLength) {
        RTC_LOG_REMOTE(kLogError, "MsgLen:%d+%d = %d", static_cast<int>(body),
                       static_cast<int>(kStunHeaderLength), static_cast<int>(length));
        return -4;
    }
    if (body % 4 != 0) {
        return -5;
    }
    return 0;
}

void DecodeStunAttributes(const uint8_t* message, size_t length, StunAttributes* out) {
    *out = StunAttributes();
    // Offsets point at attribute headers and stay negative for kinds not found. Only the first
    // attribute of each kind is kept, so a repeated MESSAGE-INTEGRITY or USERNAME cannot replace
    // the one verified.
    size_t pos = kStunHeaderLength;
    while (pos + kAttributeHeaderLength <= length) {
        uint16_t type = ReadU16(message + pos);
        size_t value_length = ReadU16(message + pos + 2);
        // A value running past the end stops decoding, and attributes already recorded stay.
        if (pos + kAttributeHeaderLength + value_length > length) {
            break;
        }
        long offset = static_cast<long>(pos);
        switch (type) {
            case kStunAttrUsername:
                if (out->username < 0) {
                    out->username = offset;
                    // The text is cut to kStunMaxUsernameLength bytes, while the offset still
                    // marks the whole attribute.
                    size_t n = value_length < kStunMaxUsernameLength ? value_length
                                                                     : kStunMaxUsernameLength;
                    out->username_text.assign(
                        reinterpret_cast<const char*>(message + pos + kAttributeHeaderLength), n);
                }
                break;
            case kStunAttrMessageIntegrity:
                if (out->message_integrity < 0) {
                    out->message_integrity = offset;
                }
                break;
            case kStunAttrPriority:
                if (out->priority < 0) {
                    out->priority = offset;
                }
                break;
            case kStunAttrUseCandidate:
                if (out->use_candidate < 0) {
                    out->use_candidate = offset;
                }
                break;
            case kStunAttrFingerprint:
                if (out->fingerprint < 0) {
                    out->fingerprint = offset;
                }
                break;
            case kStunAttrIceControlling:
                if (out->ice_controlling < 0) {
                    out->ice_controlling = offset;
                }
                break;
            default:
                break;
        }
        // Values are padded to four bytes: a 5-byte USERNAME at offset 20 moves the next attribute
        // to 32.
        pos += kAttributeHeaderLength + Padded(value_length);
    }
}

bool VerifyStunMessageIntegrity(const uint8_t* message, size_t length, long offset,
                                const std::string& key) {
    // A negative offset means the attribute was absent.
    if (offset < static_cast<long>(kStunHeaderLength)) {
        return false;
    }
    size_t pos = static_cast<size_t>(offset);
    size_t end = pos + kAttributeHeaderLength + kIntegrityLength;
    if (end > length || ReadU16(message + pos + 2) != kIntegrityLength) {
        return false;
    }
    uint8_t expected[kIntegrityLength];
    // Hashed as if the message ended after this attribute. For integrity at offset 36, end is 60
    // and the length used is 40.
    if (!IntegrityOf(message, pos, end - kStunHeaderLength, key, expected)) {
        return false;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(expected, message + pos + kAttributeHeaderLength, kIntegrityLength) == 0;
}

bool VerifyStunFingerprint(const uint8_t* message, size_t length, long offset) {
    if (offset < static_cast<long>(kStunHeaderLength)) {
        return false;
    }
    size_t pos = static_cast<size_t>(offset);
    size_t end = pos + kAttributeHeaderLength + kFingerprintLength;
    // FINGERPRINT must be the last attribute, ending exactly at the message end.
    if (end != length || ReadU16(message + pos + 2) != kFingerprintLength) {
        return false;
    }
    uint32_t expected = 0;
    return FingerprintOf(message, pos, end - kStunHeaderLength, &expected) &&
           expected == ReadU32(message + pos + kAttributeHeaderLength);
}

bool StunMessageWriter::Begin(uint16_t type,
                              const uint8_t transaction_id[kStunTransactionIdLength]) {
    if (!buffer_) {
        RTC_LOG(kLogError, "pBuff is null");
        return false;
    }
    if (capacity_ < kStunHeaderLength) {
        RTC_LOG(kLogError, "Len[%d] err", static_cast<int>(capacity_));
        return false;
    }
    WriteU16(buffer_, type);
    WriteU16(buffer_ + 2, 0);
    // The header length starts at 0 and length_ is reset to the header alone, so one writer can
    // start a new message.
    WriteU32(buffer_ + 4, kStunMagicCookie);
    std::memcpy(buffer_ + 8, transaction_id, kStunTransactionIdLength);
    length_ = kStunHeaderLength;
    return true;
}

uint8_t* StunMessageWriter::Reserve(uint16_t type, size_t value_length, size_t min_room) {
    if (!buffer_) {
        RTC_LOG(kLogError, "buff is null");
        return nullptr;
    }
    // The value is zero-padded to four bytes while the length field keeps the unpadded size.
    // min_room additionally requires that much space to be left before anything is written.
    size_t need = kAttributeHeaderLength + Padded(value_length);
    size_t left = capacity_ - length_;
    if (left < need || left < min_room) {
        RTC_LOG(kLogError, "Len[%d] err", static_cast<int>(left));
        return nullptr;
    }
    uint8_t* p = buffer_ + length_;
    WriteU16(p, type);
    WriteU16(p + 2, static_cast<uint16_t>(value_length));
    std::memset(p + kAttributeHeaderLength, 0, Padded(value_length));
    length_ += need;
    // Updated after every attribute, so the header always matches what has been written so far.
    SetHeaderLength(length_ - kStunHeaderLength);
    return p + kAttributeHeaderLength;
}

void StunMessageWriter::SetHeaderLength(size_t body_length) {
    WriteU16(buffer_ + 2, static_cast<uint16_t>(body_length));
}

bool StunMessageWriter::AddUsername(const std::string& remote_ufrag,
                                    const std::string& local_ufrag) {
    std::string text = remote_ufrag + ":" + local_ufrag;
    if (text.size() > kStunMaxUsernameLength) {
        RTC_LOG(kLogError, "Len[%d] err", static_cast<int>(text.size()));
        return false;
    }
    uint8_t* value = Reserve(kStunAttrUsername, text.size(), kStunUsernameMinRoom);
    if (!value) {
        return false;
    }
    std::memcpy(value, text.data(), text.size());
    return true;
}

bool StunMessageWriter::AddXorMappedAddress(const sockaddr* address) {
    if (!address || address->sa_family != AF_INET) {
        RTC_LOG(kLogError, "Len[%d] err", 0);
        return false;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    uint8_t* value = Reserve(kStunAttrXorMappedAddress, 8, 0);
    if (!value) {
        return false;
    }
    value[0] = 0;
    value[1] = 0x01;
    // The port is XORed with the top 16 bits of the magic cookie and the address with the whole
    // cookie. Both are taken in host order and written big-endian, and family byte 0x01 marks
    // IPv4.
    WriteU16(value + 2, static_cast<uint16_t>(ntohs(in->sin_port) ^ (kStunMagicCookie >> 16)));
    WriteU32(value + 4, ntohl(in->sin_addr.s_addr) ^ kStunMagicCookie);
    return true;
}

bool StunMessageWriter::AddPriority(uint32_t priority) {
    uint8_t* value = Reserve(kStunAttrPriority, 4, 0);
    if (!value) {
        return false;
    }
    WriteU32(value, priority);
    return true;
}

bool StunMessageWriter::AddUseCandidate() {
    return Reserve(kStunAttrUseCandidate, 0, 0) != nullptr;
}

bool StunMessageWriter::AddIceControlling(uint32_t word0, uint32_t word1) {
    uint8_t* value = Reserve(kStunAttrIceControlling, 8, 0);
    if (!value) {
        return false;
    }
    // The tie-breaker is an opaque 64-bit value: the two words go in as they
    // lie in memory.
    std::memcpy(value, &word0, 4);
    std::memcpy(value + 4, &word1, 4);
    return true;
}

bool StunMessageWriter::AddMessageIntegrity(const std::string& key) {
    if (!buffer_) {
        RTC_LOG(kLogError, "head_buf is null");
        return false;
    }
    size_t left = capacity_ - length_;
    if (left < kAttributeHeaderLength + kIntegrityLength) {
        RTC_LOG(kLogError, "left_len[%d] err", static_cast<int>(left));
        return false;
    }
    if (length_ < kStunHeaderLength || length_ > kStunMessageBufferSize) {
        RTC_LOG(kLogError, "Msg Len[%d] err", static_cast<int>(length_));
        return false;
    }
    // covered is taken before Reserve advances length_, so the HMAC covers everything before this
    // attribute while the length used includes it. Example: length_ 48 becomes 72, so 48 bytes are
    // hashed with a length of 52.
    size_t covered = length_;
    uint8_t* value = Reserve(kStunAttrMessageIntegrity, kIntegrityLength, 0);
    if (!value) {
        return false;
    }
    if (!IntegrityOf(buffer_, covered, length_ - kStunHeaderLength, key, value)) {
        RTC_LOG(kLogError, "Msg Len[%d] err", static_cast<int>(length_));
        return false;
    }
    return true;
}

bool StunMessageWriter::AddFingerprint() {
    // Same pattern as integrity. For length_ 72, the CRC covers 72 bytes with a length of 60,
    // which counts the 8-byte FINGERPRINT attribute itself.
    size_t covered = length_;
    if (covered > kStunMessageBufferSize) {
        RTC_LOG(kLogError, "Len[%d] err", static_cast<int>(covered));
        return false;
    }
    uint8_t* value = Reserve(kStunAttrFingerprint, kFingerprintLength, 0);
    if (!value) {
        return false;
    }
    uint32_t crc = 0;
    if (!FingerprintOf(buffer_, covered, length_ - kStunHeaderLength, &crc)) {
        RTC_LOG(kLogError, "Len[%d] err", static_cast<int>(covered));
        return false;
    }
    WriteU32(value, crc);
    return true;
}

}  // namespace rtcpeer
