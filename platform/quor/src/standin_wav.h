// 16-bit PCM WAV files for the stand-in: the microphone's source and the
// play-out file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quor_standin {

// The sound formats the stand-in converts: beyond them a file or a caller
// describes no real sound, and a tiny rate would turn a small input into
// gigabytes of resampled samples.
constexpr int kMinInputRate = 8000;
constexpr int kMaxInputRate = 192000;
constexpr int kMaxInputChannels = 8;

// Reads a 16-bit PCM WAV file as mono at `out_rate`; false with a reason
// for anything else.
bool ReadWavMono(const std::string& path, int out_rate, std::vector<int16_t>* samples,
                 std::string* reason);

// Brings interleaved 16-bit samples of any rate and channel count to mono
// at `out_rate` (linear interpolation, channels averaged).
void ToMono(const int16_t* samples, int frames, int sample_rate, int channels, int out_rate,
            std::vector<int16_t>* out);

// A WAV file written as it goes; the header's sizes are brought up to date
// by Flush and at the end, and what was written before reaches the file
// there (sooner only as its buffer fills).
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    bool Open(const std::string& path, int sample_rate, int channels);
    void Write(const int16_t* samples, int count);
    void Flush();

private:
    // About 0.7 s of the mix between writes to the disk.
    static constexpr size_t kBufferBytes = 64 * 1024;

    // The file's buffer, until it closes.
    std::vector<char> buffer_ = std::vector<char>(kBufferBytes);
    // One block in the file's byte order.
    std::vector<uint8_t> bytes_;
    FILE* file_ = nullptr;
    uint32_t data_bytes_ = 0;
};

}  // namespace quor_standin
