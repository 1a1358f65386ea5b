// The AAC sampling frequency table and the two-byte AudioSpecificConfig
// (object type 2, AAC LC) built from it. The encoder's sequence header, the
// engine frame's payload item and both readers of a sequence header use the
// one table.
#pragma once

#include <cstdint>

namespace aac {

inline constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
inline constexpr int kSampleRateCount = sizeof(kSampleRates) / sizeof(kSampleRates[0]);
static_assert(kSampleRateCount == 13, "the frequency table has 13 entries");
// The index that says the rate is written out in full, used for a rate
// outside the table.
inline constexpr int kEscapeIndex = 15;

// The rate's index in the table, kEscapeIndex for a rate not in it.
inline int FrequencyIndex(int rate) {
    for (int i = 0; i < kSampleRateCount; ++i)
        if (kSampleRates[i] == rate)
            return i;
    return kEscapeIndex;
}

inline void WriteSpecificConfig(int rate, int channels, uint8_t config[2]) {
    const int index = FrequencyIndex(rate);
    config[0] = static_cast<uint8_t>(2 << 3 | index >> 1);
    config[1] = static_cast<uint8_t>((index & 1) << 7 | (channels & 15) << 3);
}

// The frequency index and channel configuration of a config's first two
// bytes.
inline void ReadSpecificConfig(const uint8_t* config, int* index, int* channels) {
    const int value = config[0] << 8 | config[1];
    *index = (value >> 7) & 15;
    *channels = (value >> 3) & 15;
}

}  // namespace aac
