// H.264 elementary streams as an encoder hands them over: an Annex-B stream
// (ffmpeg's "-f h264" output) cut into access units, one picture each.
#pragma once

#include <vector>

#include "peers/files.h"

namespace peers {

struct H264AccessUnit {
    Bytes bytes;             // Annex B, each unit behind a 4-byte start code
    std::vector<int> types;  // the units' types, in order
    bool idr = false;
};

// The access units of an Annex-B stream: a new one starts at an access unit
// delimiter, SPS, PPS or SEI that follows a picture's slices, or at a slice
// that begins a new picture (first_mb_in_slice 0). Every length stays
// inside the bytes given.
std::vector<H264AccessUnit> SplitH264AccessUnits(const Bytes& stream);

}  // namespace peers
