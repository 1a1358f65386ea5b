/*
 * Negotiates one-byte RTP header extension ids with a peer, then writes and reads those elements.
 * The constructor records each supported uri's own id. SetRemoteExtMaps fills id_table_ (own id to
 * peer id) and id_mask_, which GetRecvExtIdMap hands out, and BuildRtpExtKinds inverts that table
 * into the peer-id-to-kind lookup the reader takes. On send, EncodeOneByteExt writes the transport
 * sequence and orientation elements after a 12-byte header, and OneByteExtSize predicts the size.
 * On receive, ParseRtpExtension bounds-checks the CSRC list and extension block before
 * DecodeOneByteExt walks the elements.
 */
#include "rtp/rtp_extension.h"

#include <cstring>

#include "base/log.h"
#include "rtp/rtp_header.h"

namespace rtcpeer {

// A uri listed twice keeps the later id.
RtpExtensionProcessor::RtpExtensionProcessor(std::vector<ExtMap> supported)
    : supported_(std::move(supported)) {
    for (const auto& ext : supported_) {
        local_ids_[ext.uri] = static_cast<uint8_t>(ext.id);
    }
}

void RtpExtensionProcessor::SetRemoteExtMaps(const std::vector<ExtMap>& remote) {
    for (const auto& ext : remote) {
        auto local = local_ids_.find(ext.uri);
        // Only locally offered uris are taken, and only the first remote entry for each.
        if (local == local_ids_.end() || remote_ids_.count(ext.uri)) {
            continue;
        }
        const uint8_t own = local->second;
        // An own id of 15 or more would index past id_table_, so that entry is dropped.
        if (own >= kRtpExtIdCount) {
            continue;
        }
        const auto peer_id = static_cast<uint8_t>(ext.id);
        id_table_[own] = peer_id;
        remote_ids_[ext.uri] = peer_id;
        negotiated_.push_back(ext);
        id_mask_ |= 1u << own;
    }
}

const uint8_t* RtpExtensionProcessor::GetRecvExtIdMap(uint32_t* mask) const {
    if (mask != nullptr) {
        *mask = id_mask_;
    }
    return id_table_;
}

void BuildRtpExtKinds(const uint8_t ids[kRtpExtIdCount], uint8_t kinds[kRtpExtIdCount]) {
    for (int n = 0; n < kRtpExtIdCount; ++n) {
        kinds[n] = static_cast<uint8_t>(n);
    }
    // Own ids that were never negotiated have peer id 0 and write kinds[0]. The reader never looks
    // that slot up, because id 0 is padding.
    for (int k = 0; k < kRtpExtIdCount; ++k) {
        if (ids[k] < kRtpExtIdCount) {
            kinds[ids[k]] = static_cast<uint8_t>(k);
        }
    }
}

namespace {

bool IsKeyNalType(int nal_type) {
    return nal_type == 5 || nal_type == 7 || nal_type == 8;
}

constexpr uint32_t kTransportSeqFlag = 1u << RtpExtTransportSeq;
constexpr uint32_t kRotationFlag = 1u << RtpExtVideoRotation;

// Example: 3 element bytes give 4 + 4 = 8, and 5 give 4 + 8 = 12.
int PaddedTotal(int element_bytes) {
    return element_bytes == 0 ? 0 : 4 + (element_bytes + 3) / 4 * 4;
}

}  // namespace

int OneByteExtSize(int nal_type, uint32_t flags) {
    int bytes = 0;
    if (flags & kTransportSeqFlag) {
        bytes += 3;
    }
    // Counted by NAL type only: NAL type 1 with both flags gives 8 here, yet EncodeOneByteExt with
    // rotation 1 writes 5 element bytes, 12 in all.
    if ((flags & kRotationFlag) && IsKeyNalType(nal_type)) {
        bytes += 2;
    }
    return PaddedTotal(bytes);
}

int EncodeOneByteExt(uint8_t* packet, int nal_type, uint16_t sequence, int rotation, uint32_t flags,
                     const uint8_t ids[kRtpExtIdCount]) {
    if (flags == 0) {
        return 0;
    }
    uint8_t* elements = packet + kRtpHeaderSize + 4;
    int bytes = 0;
    if (flags & kTransportSeqFlag) {
        // Length field 1 means two data bytes, the big-endian sequence number.
        elements[bytes++] = static_cast<uint8_t>(ids[RtpExtTransportSeq] << 4 | 1);
        WriteBe16(elements + bytes, sequence);
        bytes += 2;
    }
    if ((flags & kRotationFlag) && (rotation != 0 || IsKeyNalType(nal_type))) {
        elements[bytes++] = static_cast<uint8_t>(ids[RtpExtVideoRotation] << 4);
        elements[bytes++] = static_cast<uint8_t>(rotation);
    }
    // When flags are set but nothing is written, as with the orientation flag alone and rotation 0
    // on a non-key NAL unit, the packet is left untouched.
    if (bytes == 0) {
        return 0;
    }
    const int total = PaddedTotal(bytes);
    // The zeroed tail is id-0 padding, which the reader skips.
    std::memset(elements + bytes, 0, static_cast<size_t>(total - 4 - bytes));
    WriteBe16(packet + kRtpHeaderSize, kOneByteExtProfile);
    WriteBe16(packet + kRtpHeaderSize + 2, static_cast<uint16_t>((total - 4) / 4));
    // Sets the X bit so that readers look for the extension.
    packet[0] |= 0x10;
    return total;
}

int ParseRtpExtension(const uint8_t* packet, int length, const uint8_t kinds[kRtpExtIdCount],
                      RtpExtValues* values) {
    if (packet == nullptr || length < kRtpHeaderSize) {
        return -1;
    }
    const int csrc_bytes = 4 * RtpCsrcCount(packet);
    if (kRtpHeaderSize + csrc_bytes > length) {
        return -1;
    }
    if (!RtpHasExtension(packet)) {
        return csrc_bytes;
    }
    const int ext_at = kRtpHeaderSize + csrc_bytes;
    if (ext_at + 4 > length) {
        return -1;
    }
    const uint16_t profile = ReadBe16(packet + ext_at);
    const int words = ReadBe16(packet + ext_at + 2);
    // words counts the 4-byte words after the 4-byte extension header, up to 65535.
    if (ext_at + 4 + 4 * words > length) {
        return -1;
    }
    // Other profiles are not decoded, but they still count in the returned length.
    if (profile == kOneByteExtProfile) {
        DecodeOneByteExt(packet + ext_at + 4, packet + ext_at + 4 + 4 * words, kinds, values);
    }
    return csrc_bytes + 4 + 4 * words;
}

void DecodeOneByteExt(const uint8_t* begin, const uint8_t* end, const uint8_t kinds[kRtpExtIdCount],
                      RtpExtValues* values) {
    // Element data lengths (RFC 8285 length field + 1) by kind.
    static const struct {
        int length_field;
        const char* message;
    } kExpected[] = {
        {-1, nullptr},
        {0, "Incorrect RTP_EXT_AUDIO_LEVEL len: %d"},
        {2, "Incorrect RTP_EXT_TRANSMISSION_TIME_OFFSET len: %d"},
        {2, "Incorrect RtpExtAbsoluteSendTime len: %d"},
        {0, "Incorrect RtpExtVideoRotation len: %d"},
        {1, "Incorrect RtpExtTransportSeq len: %d"},
        {2, "Incorrect RtpExtPlayOutDelay len: %d"},
        {0, "Incorrect RtpExtContentType len: %d"},
    };
    const uint8_t* p = begin;
    // values is only written, never reset, so a field whose element is absent keeps the caller's
    // value.
    while (p < end) {
        const int id = *p >> 4;
        if (id == 0) {
            ++p;
            continue;
        }
        if (id == 15) {
            RTC_LOG_REMOTE(kLogError, "RTP extension header 15 encountered. Terminate parsing");
            return;
        }
        const int length_field = *p & 0x0F;
        const int data_length = length_field + 1;
        const auto left = static_cast<unsigned long long>(end - p - 1);
        if (left < static_cast<unsigned long long>(data_length)) {
            RTC_LOG_REMOTE(kLogError,
                           "Incorrect one-byte extension len:%d bytes left in buffer:%llu",
                           data_length, left);
            return;
        }
        // id is 1..14 here. Kinds outside 1..7, such as the identity entries 8..14 from
        // BuildRtpExtKinds, are stepped over by their length alone.
        const int kind = kinds[id];
        if (kind >= RTP_EXT_AUDIO_LEVEL && kind <= RtpExtContentType) {
            // A wrong length on a known kind ends the whole walk; values set by earlier elements
            // stay.
            if (length_field != kExpected[kind].length_field) {
                RTC_LOG_REMOTE(kLogError, kExpected[kind].message, length_field);
                return;
            }
            if (values != nullptr && kind == RtpExtVideoRotation) {
                values->rotation = p[1] & 3;
            } else if (values != nullptr && kind == RtpExtContentType) {
                values->content_type = p[1];
            }
        }
        p += 1 + data_length;
    }
}

}  // namespace rtcpeer
