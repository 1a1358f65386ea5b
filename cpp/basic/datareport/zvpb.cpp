/*
 * Encodes the report protocol's packets in the protocol-buffers wire format and decodes the
 * server's reply. Each writer builds a whole piece (tag varint, optional length, payload) in a
 * local array, or checks room with Fits, before Append copies it. As a result, a piece lands whole
 * or not at all. pbWriteReportHead chains field writers in a fixed order, and pbWriteKeyValue
 * nests two bytes fields in one entry whose length it patches afterwards. Readers move an
 * stPbReader's position forward. pbDecodeReportReply picks a target by field number, reads varints
 * and texts into stReportReply, and passes unknown fields to pbSkipField.
 */
#include "basic/datareport/zvpb.h"

#include <cstring>

#include "basic/datareport/zvreport_texts.h"

namespace {
// Wire types are the low three bits of a tag, which is field << 3 | wire type.
constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWireFixed64 = 1;
constexpr uint32_t kWireBytes = 2;
constexpr uint32_t kWireFixed32 = 5;

// True only when the room left, capacity minus length, covers count; a null buffer never fits.
bool Fits(const stPbBuffer* buffer, size_t count) {
    return buffer && buffer->length >= 0 &&
           static_cast<size_t>(buffer->capacity - buffer->length) >= count;
}

// Has no bounds check of its own: every caller in this file calls Fits for the same count first.
void Append(stPbBuffer* buffer, const void* bytes, size_t count) {
    memcpy(buffer->data + buffer->length, bytes, count);
    buffer->length += static_cast<int32_t>(count);
}

// A null text counts as empty and is written as a zero-length bytes field.
size_t TextLength(const char* text) {
    return text ? strlen(text) : 0;
}
}  // namespace

// Little-endian groups of 7 bits, with the high bit set on every byte but the last. For example,
// 300 (0x12C) gives 0xAC 0x02 and returns 2. `out` must hold kPbMaxVarint bytes.
int pbEncodeVarint(uint8_t* out, uint64_t value) {
    int n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<uint8_t>(value);
    return n;
}

// The value is encoded on the stack first, so the buffer is untouched unless all of it fits.
bool pbWriteVarint(stPbBuffer* buffer, uint64_t value) {
    uint8_t bytes[kPbMaxVarint];
    int n = pbEncodeVarint(bytes, value);
    if (!Fits(buffer, n))
        return false;
    Append(buffer, bytes, n);
    return true;
}

// Tag and value go into one array, so a single Fits check covers both. For example, field 4 with
// value 0 gives 0x20 0x00.
bool pbWriteVarintField(stPbBuffer* buffer, uint32_t field, uint64_t value) {
    uint8_t bytes[2 * kPbMaxVarint];
    int n = pbEncodeVarint(bytes, (static_cast<uint64_t>(field) << 3) | kWireVarint);
    n += pbEncodeVarint(bytes + n, value);
    if (!Fits(buffer, n))
        return false;
    Append(buffer, bytes, n);
    return true;
}

// The Fits check covers tag, length prefix and payload together, so a head is never left without
// its bytes. For example, field 3 holding "3.2.1" gives 0x1A 0x05 and then the five characters. A
// zero count writes only tag and length, and `bytes` is not read.
bool pbWriteBytesField(stPbBuffer* buffer, uint32_t field, const void* bytes, size_t count) {
    uint8_t head[2 * kPbMaxVarint];
    int n = pbEncodeVarint(head, (static_cast<uint64_t>(field) << 3) | kWireBytes);
    n += pbEncodeVarint(head + n, count);
    if (!Fits(buffer, n + count))
        return false;
    Append(buffer, head, n);
    if (count)
        Append(buffer, bytes, count);
    return true;
}

// The else-if chain stops at the first field that fails, and `failed` becomes that field's number.
// Fields written before it stay in the buffer. Fields 1 and 4 always carry 1 and 0.
bool pbWriteReportHead(stPbBuffer* buffer, int32_t platform, const char* sdk_version,
                       const char* fixed_text, const char* stream_id, int32_t module_id,
                       int32_t report_status, int32_t event_id, uint64_t send_time,
                       const char* token, int* failed_field) {
    auto text = [&](uint32_t field, const char* value) {
        return pbWriteBytesField(buffer, field, value, TextLength(value));
    };
    // 32-bit numbers travel as unsigned 32-bit values: no sign extension.
    auto u32 = [](int32_t value) { return static_cast<uint64_t>(static_cast<uint32_t>(value)); };
    int failed = 0;
    if (!pbWriteVarintField(buffer, 1, 1))
        failed = 1;
    else if (!pbWriteVarintField(buffer, 2, u32(platform)))
        failed = 2;
    else if (!text(3, sdk_version))
        failed = 3;
    else if (!pbWriteVarintField(buffer, 4, 0))
        failed = 4;
    else if (!text(5, fixed_text))
        failed = 5;
    else if (!text(6, stream_id))
        failed = 6;
    else if (!pbWriteVarintField(buffer, 7, u32(module_id)))
        failed = 7;
    else if (!pbWriteVarintField(buffer, 8, u32(report_status)))
        failed = 8;
    else if (!pbWriteVarintField(buffer, 9, u32(event_id)))
        failed = 9;
    else if (!pbWriteVarintField(buffer, 10, send_time))
        failed = 10;
    else if (!text(11, token))
        failed = 11;
    // `failed_field` is optional; when given, it is 0 after a full write.
    if (failed_field)
        *failed_field = failed;
    return failed == 0;
}

// Writes a placeholder entry head, then key (field 1) and value (field 2), then patches the real
// length into the head. Any failure resets length to entry_start, so no partial entry remains.
bool pbWriteKeyValue(stPbBuffer* buffer, const char* key, const char* value) {
    if (!buffer)
        return false;
    int32_t entry_start = buffer->length;
    // 0x0A is field 1 with the bytes wire type. The zero is a one-byte length placeholder, which
    // is already the right size when the content is under 128 bytes.
    static const uint8_t kEntryHead[2] = {(1 << 3) | kWireBytes, 0x00};
    if (!Fits(buffer, sizeof(kEntryHead)))
        return false;
    Append(buffer, kEntryHead, sizeof(kEntryHead));
    int32_t content_start = buffer->length;
    if (!pbWriteBytesField(buffer, 1, key, TextLength(key)) ||
        !pbWriteBytesField(buffer, 2, value, TextLength(value))) {
        // Rolls back the entry head and a key field that may already be written.
        buffer->length = entry_start;
        return false;
    }
    size_t content = static_cast<size_t>(buffer->length - content_start);
    uint8_t size[kPbMaxVarint];
    int n = pbEncodeVarint(size, content);
    // For example, key "k" and a 200-byte value give content 3 + 203 = 206, whose varint 0xCE 0x01
    // needs two bytes. The content therefore moves right by one.
    if (n > 1) {
        if (!Fits(buffer, n - 1)) {
            buffer->length = entry_start;
            return false;
        }
        // Source and target overlap, hence memmove.
        memmove(buffer->data + content_start + n - 1, buffer->data + content_start, content);
        buffer->length += n - 1;
    }
    // The placeholder sits at content_start - 1. A longer length also fills the n - 1 bytes opened
    // by the move.
    memcpy(buffer->data + content_start - 1, size, n);
    return true;
}

// Adds 7 bits per byte until a byte without the high bit, over at most ten bytes. Input that ends
// first, or runs past ten bytes, fails. The position has still moved past the bytes read. Only the
// low 32 bits are stored, and `value` is written only on success.
bool pbReadVarint(stPbReader* reader, uint32_t* value) {
    uint64_t result = 0;
    for (int i = 0; i < kPbMaxVarint; ++i) {
        if (reader->position >= reader->length)
            return false;
        uint8_t byte = reader->data[reader->position++];
        result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            *value = static_cast<uint32_t>(result);
            return true;
        }
    }
    return false;
}

// `left` is taken once before the switch. The fixed widths and byte counts are checked against it,
// or against what remains after the length prefix. Wire types other than 0, 1, 2 and 5 fail.
bool pbSkipField(stPbReader* reader, uint32_t wire_type) {
    uint32_t left = reader->length - reader->position;
    switch (wire_type) {
        case kWireVarint:
            while (reader->position < reader->length) {
                if (!(reader->data[reader->position++] & 0x80))
                    return true;
            }
            return false;
        case kWireFixed64:
            if (left < 8)
                return false;
            reader->position += 8;
            return true;
        case kWireFixed32:
            if (left < 4)
                return false;
            reader->position += 4;
            return true;
        case kWireBytes: {
            uint32_t count;
            if (!pbReadVarint(reader, &count) || count > reader->length - reader->position)
                return false;
            reader->position += count;
            return true;
        }
        default:
            return false;
    }
}

namespace {
// The length must be at most kPbMaxReplyText (511) and within the input. The array is zeroed
// first, so the text always ends in a zero. On failure `out` is left as it was.
bool ReadText(stPbReader* reader, char (&out)[512]) {
    uint32_t count;
    if (!pbReadVarint(reader, &count) || count > kPbMaxReplyText ||
        count > reader->length - reader->position)
        return false;
    memset(out, 0, sizeof(out));
    memcpy(out, reader->data + reader->position, count);
    reader->position += count;
    return true;
}
}  // namespace

// Reads tags until the input ends. Fields 2 and 4 are texts. The other known fields store their
// varint through `number` after the switch, and the rest are skipped by wire type. Fields the
// reply lacks keep the values already in `reply`, and a repeated field keeps the last one. A
// failed tag read or skip leaves *failure_text null.
bool pbDecodeReportReply(stPbReader* reader, stReportReply* reply, const char** failure_text) {
    *failure_text = nullptr;
    while (reader->position < reader->length) {
        uint32_t tag;
        if (!pbReadVarint(reader, &tag))
            return false;
        // A zero tag ends the message with success, and any bytes after it are ignored.
        if (tag == 0)
            return true;
        uint32_t* number = nullptr;
        const char* text = nullptr;
        // The field number is tag >> 3. For example, tag 0x30 is field 6 with wire type 0.
        switch (tag >> 3) {
            case 1:
                number = &reply->module_id;
                text = ZV_DR_TEXT("failed decode moudleID");
                break;
            case 2:
                if (!ReadText(reader, reply->stream_id)) {
                    *failure_text = ZV_DR_TEXT("failed decode streamID");
                    return false;
                }
                continue;
            case 3:
                number = &reply->result;
                text = ZV_DR_TEXT("failed decode result");
                break;
            case 4:
                if (!ReadText(reader, reply->err_info)) {
                    *failure_text = ZV_DR_TEXT("failed decode errInfo");
                    return false;
                }
                continue;
            case 5:
                number = &reply->islongconn;
                text = ZV_DR_TEXT("failed decode islongconn");
                break;
            case 6:
                number = &reply->report_interval;
                text = ZV_DR_TEXT("failed decode report interval");
                break;
            case 7:
                number = &reply->log_flag;
                text = ZV_DR_TEXT("failed decode log_flag");
                break;
            case 8:
                number = &reply->send_interval;
                text = ZV_DR_TEXT("failed decode send interval");
                break;
            case 9:
                number = &reply->resend_times;
                text = ZV_DR_TEXT("failed decode resend times");
                break;
            default:
                if (!pbSkipField(reader, tag & 7))
                    return false;
                continue;
        }
        // One varint read serves every numeric case; on failure it reports the text that case
        // chose.
        if (!pbReadVarint(reader, number)) {
            *failure_text = text;
            return false;
        }
    }
    return true;
}
