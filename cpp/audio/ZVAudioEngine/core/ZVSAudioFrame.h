// The audio frame record that the render-and-decode object fills from a
// received packet and the play processor reads; the same layout carries
// decoded PCM.
#pragma once

#include <cstdint>

struct ZVSAudioFrame {
    enum Kind { kData = 0, kSequenceHeader = 2, kOther = 3 };
    enum Codec { kPcm = 1, kMp3 = 2, kAac = 10 };

    const uint8_t* data = nullptr;  // frame bytes, or decoded PCM
    int length = 0;
    int capacity = 0;
    int sample_rate = 0;
    int channels = 0;
    int bits = 0;
    int64_t time_stamp = 0;
    int32_t reserved1 = 0;
    int frame_kind = kData;
    int codec_type = 0;
    int32_t reserved2 = 0;
};
