// Reading H.264 as the send thread needs it: an access unit cut at its start
// codes, and the picture size and frame rate of a sequence parameter set.
// Nothing here reads past the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ZVSNalUnitSpan {
    size_t offset = 0;  // first byte after the start code
    size_t size = 0;
};

// The units of an Annex-B access unit, in order. False when the bytes do
// not begin with a start code (zero bytes in front of the first one are
// allowed, as some encoders pad).
bool zvf_split_annexb(const uint8_t* data, size_t size, std::vector<ZVSNalUnitSpan>* units);

inline int zvf_nal_type(const uint8_t* unit) {
    return unit[0] & 0x1F;
}

constexpr int ZV_NAL_SLICE_IDR = 5;
constexpr int ZV_NAL_SEI = 6;
constexpr int ZV_NAL_SPS = 7;
constexpr int ZV_NAL_PPS = 8;
constexpr int ZV_NAL_AUD = 9;

struct ZVSSpsInfo {
    int width = 0;
    int height = 0;
    int frameRate = 0;  // 0 without VUI timing
};

// The unit with its header byte, no start code. False when it is no SPS or
// ends before the picture size.
bool zvf_parse_sps(const uint8_t* unit, size_t size, ZVSSpsInfo* info);
