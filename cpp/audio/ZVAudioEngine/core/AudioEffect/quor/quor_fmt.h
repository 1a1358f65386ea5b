// The audio engine's frame format, version 3: the form in which the engine
// hands its encoded frames to the network sink and takes received AAC to
// play. Plain functions over two records, the writer state and the reader
// record; no lock, no allocation.
//
// Error rule: every function returns FMT_OK (0) on success and one of the
// negative FMT_ERR_* results otherwise; fmt_payload returns FMT_END (1)
// when no further item follows. Every read is checked against the bytes
// the frame holds, every write against the room the buffer has.
#pragma once

#include <cstdint>

enum {
    FMT_OK = 0,
    FMT_END = 1,
    FMT_ERR_ARG = -1,      // bad argument or a record without its marker
    FMT_ERR_SHORT = -2,    // too short, bad prefix or item length, rejected type
    FMT_ERR_VERSION = -3,  // version other than 3, or a 0x20 value outside 1..5
    FMT_ERR_TYPE1 = -4,    // bad first item of a type-1 frame
};

// Option bits of the third header byte.
enum : uint8_t {
    FMT_OPT_VALUE01 = 0x01,
    FMT_OPT_VALUE02 = 0x02,
    FMT_OPT_SEQ = 0x04,
    FMT_OPT_PREFIX2 = 0x08,
    FMT_OPT_CODEC = 0x10,
    FMT_OPT_VALUE20 = 0x20,
    FMT_OPT_PREFIX1 = 0x40,
    FMT_OPT_EXTENSION = 0x80,
};

constexpr int FMT_HDR_V3_MIN = 3;
constexpr uint32_t FMT_MARKER = 0x12345678;
constexpr int FMT_CODEC_AAC = 11;

// Rate codes the SDK uses.
enum : int {
    FMT_RATE_8000 = 0,
    FMT_RATE_16000 = 2,
    FMT_RATE_24000 = 4,
    FMT_RATE_32000 = 6,
    FMT_RATE_48000 = 7,
};

// The writer's input.
struct fmt_info_v3 {
    uint8_t cOptions;
    uint8_t cType;
    uint32_t nValue01;
    uint32_t nValue02;  // the time stamp in frames from the SDK
    int nChannels;
    int nRateCode;
    int nCodec;
    int nValue20;
    uint16_t nSeq;
};

struct fmt_enc_state {
    uint32_t nMarker;
    uint8_t cOptions;
    uint8_t* pBuf;
    int nLen;
    int nLeft;
    uint8_t* pCur;
    bool bPrefix2;
    bool bPrefix1;
    int nError;
};

struct fmt_dec_frame {
    uint8_t cOptions;
    int cType;
    int nVersion;
    int32_t nValue01;   // -1 when absent
    uint32_t nValue02;  // 0 when absent
    int nChannels;      // 1 when absent
    int nRateCode;      // 0 when absent
    int nCodec;         // 0 when absent
    int nValue20;
    uint32_t nType1Value;
    uint16_t nSeq;  // 0xFFFF when absent
    uint32_t nMarker;
    int nError;
    const uint8_t* pBuf;
    int nMaxLen;
    const uint8_t* pCur;
    int nLeft;  // bytes left for payload items
};

// The size of a frame of `items` payload items holding `payload_bytes` in
// all, terminator included; (info, 1, 0) is the header with one empty item.
int fmt_enc_size_v3_ex(const fmt_info_v3* info, int items, int payload_bytes);
int fmt_enc_v3(const fmt_info_v3* info, uint8_t* buf, int size, fmt_enc_state* enc);
int fmt_enc_add(fmt_enc_state* enc, const uint8_t* bytes, int length);
int fmt_enc_end(fmt_enc_state* enc, int* frame_length);

int fmt_dec_v3(const uint8_t* buf, int length, fmt_dec_frame* frm);
int fmt_payload(fmt_dec_frame* frm, const uint8_t** item, int* item_length);
