// The engine frame format, version 3 (see quor_fmt.h). The reader trusts
// nothing in a frame: the engine's frames arrive from outside the SDK, so
// every field, extension byte and item prefix is checked against the bytes
// that remain before it is read. The writer never writes past its buffer;
// a header that does not fit is refused whole.
#include "quor_fmt.h"

#include <cstdio>
#include <cstring>

namespace {

// A broken expectation is printed and the check after it decides.
void fmt_assert(const char* expression, int line) {
    std::printf("[ASSERT] [%s] @[%s] #[%d]\n", expression, __FILE__, line);
}
// The do/while(0) wrapper keeps the macro one statement, so it fits under an unbraced if.
#define FMT_ASSERT(expression)                 \
    do {                                       \
        if (!(expression))                     \
            fmt_assert(#expression, __LINE__); \
    } while (0)

// Sizes of the standard header fields, in their order in the frame.
struct FieldSize {
    uint8_t option;
    int bytes;
};
// read_fields reads and fmt_enc_v3 writes the fields in this order, so all three must change
// together.
constexpr FieldSize kFields[] = {
    {FMT_OPT_VALUE20, 1}, {FMT_OPT_CODEC, 1},   {FMT_OPT_SEQ, 2},
    {FMT_OPT_VALUE02, 4}, {FMT_OPT_VALUE01, 4},
};

// The 0x20 value of frames that do not carry it, by codec (rows 0 to 9)
// and rate code: every entry is 1, codecs above 9 use row 0.
constexpr int kDefaultValue20 = 1;

// The rejected frame types start here.
constexpr int kFirstRejectedType = 5;
constexpr int kMaxValue20 = 5;

// E.g. options 0x35 (0x20, 0x10, 0x04, 0x01) give 1+1+2+4 = 8 bytes; the prefix and extension bits
// add nothing here.
int fields_size(uint8_t options) {
    int total = 0;
    for (const FieldSize& field : kFields)
        if (options & field.option)
            total += field.bytes;
    return total;
}

// PREFIX2 wins when both bits are set; with neither, items carry no length and the rest of the
// frame is read as one item.
int prefix_size(uint8_t options) {
    if (options & FMT_OPT_PREFIX2)
        return 2;
    if (options & FMT_OPT_PREFIX1)
        return 1;
    return 0;
}

// Bytes announced by one extension option byte.
int extension_fields_size(uint8_t ext) {
    // Bit 7 adds no bytes: it says another extension byte follows. E.g. 0x83 announces 4+4 = 8
    // bytes and one more extension byte.
    static constexpr int kBitBytes[7] = {4, 4, 2, 2, 1, 1, 1};  // bits 0..6
    int total = 0;
    for (int bit = 0; bit < 7; ++bit)
        if (ext & (1u << bit))
            total += kBitBytes[bit];
    return total;
}

// Most significant byte first; put_be(at, 0x1234, 2) writes 0x12 then 0x34 and returns at + 2.
uint8_t* put_be(uint8_t* at, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        *at++ = static_cast<uint8_t>(value >> (8 * i));
    return at;
}

uint32_t get_be(const uint8_t* at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | at[i];
    return value;
}

bool enc_valid(const fmt_enc_state* enc) {
    return enc != nullptr && enc->nMarker == FMT_MARKER;
}

// Reads the standard fields at `at`, which the caller has checked to hold
// them all.
int read_fields(const uint8_t* at, fmt_dec_frame* frm) {
    // Absent fields keep their defaults; nValue02 keeps the 0 left by fmt_dec_v3's memset.
    const uint8_t options = frm->cOptions;
    if (options & FMT_OPT_VALUE20) {
        frm->nValue20 = *at++;
        // This early return leaves nChannels and nSeq at 0, not at their absent defaults, since
        // those are set further down.
        if (frm->nValue20 == 0 || frm->nValue20 > kMaxValue20)
            return FMT_ERR_VERSION;
    }
    frm->nChannels = 1;
    if (options & FMT_OPT_CODEC) {
        // The top bit is channels minus one, bits 4-6 the rate code, the low nibble the codec:
        // 0xFB gives 2 channels, rate 7 (FMT_RATE_48000), codec 11 (FMT_CODEC_AAC).
        const uint8_t packed = *at++;
        frm->nChannels = (packed >> 7) + 1;
        frm->nRateCode = (packed >> 4) & 7;
        frm->nCodec = packed & 15;
    }
    if (!(options & FMT_OPT_VALUE20))
        frm->nValue20 = kDefaultValue20;
    frm->nSeq = 0xFFFF;
    if (options & FMT_OPT_SEQ) {
        frm->nSeq = static_cast<uint16_t>(get_be(at, 2));
        at += 2;
    }
    if (options & FMT_OPT_VALUE02) {
        frm->nValue02 = get_be(at, 4);
        at += 4;
    }
    frm->nValue01 = -1;
    if (options & FMT_OPT_VALUE01)
        frm->nValue01 = static_cast<int32_t>(get_be(at, 4));
    return FMT_OK;
}

// A type-1 frame's first item starts with a 32-bit value.
int read_type1_value(fmt_dec_frame* frm) {
    const int prefix = prefix_size(frm->cOptions);
    // Without a prefix the item is all that remains; pCur is not advanced, so fmt_payload still
    // returns this item first.
    int item = frm->nLeft;
    if (prefix == 2) {
        FMT_ASSERT(frm->nLeft >= 2);
        if (frm->nLeft < 2)
            return FMT_ERR_TYPE1;
        item = static_cast<int>(get_be(frm->pCur, 2));
    } else if (prefix == 1) {
        FMT_ASSERT(frm->nLeft >= 1);
        if (frm->nLeft < 1)
            return FMT_ERR_TYPE1;
        item = frm->pCur[0];
    }
    // E.g. a 1-byte prefix of 6 with nLeft 10: room is 9 and 6 lies within 4..9, so the value is
    // the four bytes after the prefix.
    const int room = frm->nLeft - prefix;
    FMT_ASSERT(item <= room);
    FMT_ASSERT(item >= 4);
    if (item > room || item < 4)
        return FMT_ERR_TYPE1;
    frm->nType1Value = get_be(frm->pCur + prefix, 4);
    return FMT_OK;
}

int parse_header(const uint8_t* buf, int length, fmt_dec_frame* frm) {
    FMT_ASSERT(frm->nMaxLen >= FMT_HDR_V3_MIN);
    frm->cOptions = buf[2];
    // The fields are checked against the length once here and again below, after the extension
    // bytes add their announced sizes.
    const int fields = fields_size(frm->cOptions);
    if (length < FMT_HDR_V3_MIN + fields)
        return FMT_ERR_SHORT;

    int at = FMT_HDR_V3_MIN;
    int announced = 0;
    if (frm->cOptions & FMT_OPT_EXTENSION) {
        uint8_t ext = 0;
        do {
            if (at >= length)
                return FMT_ERR_SHORT;
            ext = buf[at++];
            announced += extension_fields_size(ext);
        } while (ext & 0x80);
    }
    // E.g. options 0x85 need 6 field bytes; one extension byte 0x03 adds 8 and leaves at 4, so
    // length must be at least 18, and the payload starts there.
    if (length - at < fields + announced)
        return FMT_ERR_SHORT;

    // The standard fields sit right after the extension bytes; the announced extension fields
    // follow them and are skipped unread.
    const int fields_result = read_fields(buf + at, frm);
    if (fields_result != FMT_OK)
        return fields_result;
    at += fields + announced;
    frm->pCur = buf + at;
    frm->nLeft = length - at;

    if (frm->cType == 1) {
        const int type1 = read_type1_value(frm);
        if (type1 != FMT_OK) {
            frm->nType1Value = 0;
            return type1;
        }
    }
    // Types 5 and up are refused after parsing, so frm already holds their header fields.
    if (frm->cType >= kFirstRejectedType)
        return FMT_ERR_SHORT;
    return FMT_OK;
}

}  // namespace

int fmt_enc_size_v3_ex(const fmt_info_v3* info, int items, int payload_bytes) {
    if (info == nullptr)
        return 0;
    const int prefix = prefix_size(info->cOptions);
    // items + 1 prefixes: one per item plus the zero terminator. With 0x0C (PREFIX2, SEQ), two
    // items of 100 bytes in all need 3+2+3*2+100 = 111.
    return FMT_HDR_V3_MIN + fields_size(info->cOptions) + (items + 1) * prefix + payload_bytes;
}

int fmt_enc_v3(const fmt_info_v3* info, uint8_t* buf, int size, fmt_enc_state* enc) {
    if (info == nullptr || buf == nullptr || size <= 0 || enc == nullptr)
        return FMT_ERR_ARG;
    // The state is cleared and marked before the size check: a refused header still leaves nLeft
    // at 0, so every later fmt_enc_add fails.
    std::memset(enc, 0, sizeof(*enc));
    enc->nMarker = FMT_MARKER;
    enc->cOptions = info->cOptions;
    enc->pBuf = buf;
    enc->nLen = size;
    FMT_ASSERT(fmt_enc_size_v3_ex(info, 1, 0) <= size);
    FMT_ASSERT(!(info->cOptions & FMT_OPT_EXTENSION));

    const int header = FMT_HDR_V3_MIN + fields_size(info->cOptions);
    const int left = size - header;
    FMT_ASSERT(left >= 0);
    if (left < 0) {
        // Refused whole: nothing is written past the buffer.
        enc->nError = FMT_ERR_ARG;
        return FMT_ERR_ARG;
    }

    // Byte 0 holds the type in its high nibble, byte 1 the version whose low nibble fmt_dec_v3
    // reads, and byte 2 the options.
    uint8_t* at = buf;
    *at++ = static_cast<uint8_t>(info->cType << 4);
    *at++ = 3;
    *at++ = info->cOptions;
    if (info->cOptions & FMT_OPT_VALUE20)
        *at++ = static_cast<uint8_t>(info->nValue20);
    if (info->cOptions & FMT_OPT_CODEC)
        *at++ = static_cast<uint8_t>((info->nChannels > 1 ? 0x80 : 0) | (info->nRateCode & 7) << 4 |
                                     (info->nCodec & 15));
    if (info->cOptions & FMT_OPT_SEQ)
        at = put_be(at, info->nSeq, 2);
    if (info->cOptions & FMT_OPT_VALUE02)
        at = put_be(at, info->nValue02, 4);
    if (info->cOptions & FMT_OPT_VALUE01)
        at = put_be(at, info->nValue01, 4);

    enc->nLeft = left;
    enc->pCur = at;
    enc->bPrefix2 = (info->cOptions & FMT_OPT_PREFIX2) != 0;
    enc->bPrefix1 = !enc->bPrefix2 && (info->cOptions & FMT_OPT_PREFIX1) != 0;
    return FMT_OK;
}

int fmt_enc_add(fmt_enc_state* enc, const uint8_t* bytes, int length) {
    if (!enc_valid(enc) || bytes == nullptr || length <= 0)
        return FMT_ERR_ARG;
    const int prefix = enc->bPrefix2 ? 2 : enc->bPrefix1 ? 1 : 0;
    // A length its prefix cannot carry would be read back as another item.
    const int max_item = prefix == 2 ? 0xFFFF : prefix == 1 ? 0xFF : enc->nLeft;
    const int nLen = length;
    const int nLenSize = prefix;
    FMT_ASSERT(nLen + nLenSize <= enc->nLeft);
    // E.g. with a 1-byte prefix, a 300-byte item exceeds 0xFF and is refused; nError keeps the
    // failure, so fmt_enc_end reports it even after later adds succeed.
    if (length > max_item || nLen + nLenSize > enc->nLeft) {
        enc->nError = FMT_ERR_ARG;
        return FMT_ERR_ARG;
    }
    enc->pCur = put_be(enc->pCur, static_cast<uint32_t>(length), prefix);
    std::memcpy(enc->pCur, bytes, static_cast<size_t>(length));
    enc->pCur += length;
    enc->nLeft -= length + prefix;
    return FMT_OK;
}

int fmt_enc_end(fmt_enc_state* enc, int* frame_length) {
    if (!enc_valid(enc) || frame_length == nullptr)
        return FMT_ERR_ARG;
    const int prefix = enc->bPrefix2 ? 2 : enc->bPrefix1 ? 1 : 0;
    if (enc->nLeft < prefix)
        return FMT_ERR_ARG;
    // The zero-length prefix ends the list for fmt_payload; with no prefix nothing is written and
    // the reader takes all remaining bytes as one item.
    enc->pCur = put_be(enc->pCur, 0, prefix);
    enc->nLeft -= prefix;
    *frame_length = static_cast<int>(enc->pCur - enc->pBuf);
    return enc->nError;
}

int fmt_dec_v3(const uint8_t* buf, int length, fmt_dec_frame* frm) {
    if (frm == nullptr)
        return FMT_ERR_ARG;
    // The record is cleared and marked before the buffer check; with a null buffer nError stays 0,
    // and fmt_payload then answers FMT_ERR_VERSION from nVersion 0.
    std::memset(frm, 0, sizeof(*frm));
    frm->nMarker = FMT_MARKER;
    if (buf == nullptr || length <= 0)
        return FMT_ERR_ARG;
    frm->pBuf = buf;
    frm->nMaxLen = length;
    // Nothing of a frame shorter than the fixed header is read.
    if (length < FMT_HDR_V3_MIN) {
        frm->nError = FMT_ERR_SHORT;
        return frm->nError;
    }
    // The type is the high nibble of byte 0 and the version the low nibble of byte 1.
    frm->cType = buf[0] >> 4;
    frm->nVersion = buf[1] & 15;
    if (frm->nVersion != 3) {
        frm->nError = FMT_ERR_VERSION;
        return frm->nError;
    }
    frm->nError = parse_header(buf, length, frm);
    return frm->nError;
}

int fmt_payload(fmt_dec_frame* frm, const uint8_t** item, int* item_length) {
    if (frm == nullptr || item == nullptr || item_length == nullptr || frm->nMarker != FMT_MARKER)
        return FMT_ERR_ARG;
    *item = nullptr;
    *item_length = 0;
    // A failed decode is reported on every call, so a walk over the items stops at once.
    if (frm->nError != FMT_OK)
        return frm->nError;
    if (frm->nVersion != 3)
        return FMT_ERR_VERSION;
    if (frm->nLeft <= 0)
        return FMT_END;

    // E.g. a 1-byte prefix with 05 aa bb cc dd ee 00 left: the first call returns five bytes, and
    // the next reads the 00 prefix and returns FMT_END.
    const int prefix = prefix_size(frm->cOptions);
    int length = frm->nLeft;
    if (prefix == 2) {
        FMT_ASSERT(frm->nLeft >= 2);
    } else if (prefix == 1) {
        FMT_ASSERT(frm->nLeft >= 1);
    }
    // Zeroing nLeft on each failure makes every later call return FMT_END rather than read on.
    if (frm->nLeft < prefix) {
        frm->nLeft = 0;
        return FMT_ERR_SHORT;
    }
    if (prefix > 0) {
        length = static_cast<int>(get_be(frm->pCur, prefix));
        frm->pCur += prefix;
        frm->nLeft -= prefix;
    }
    if (length < 1) {
        frm->nLeft = 0;
        return FMT_END;
    }
    if (length > frm->nLeft) {
        frm->nLeft = 0;
        return FMT_ERR_SHORT;
    }
    *item = frm->pCur;
    *item_length = length;
    frm->pCur += length;
    frm->nLeft -= length;
    return FMT_OK;
}
