// Sound helpers for the audio tests (peers/audio.h).
#include "peers/audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "peers/process.h"

namespace peers {

// Builds a 7-byte ADTS header without CRC (0xF1 sets protection_absent) from a 2-byte
// AudioSpecificConfig, whose bits hold a 5-bit object type, a 4-bit frequency index and a 4-bit
// channel count. full, the frame length with the header, spans bytes 3 to 5 in 13 bits; 0x1F and
// 0xFC fill the buffer fullness with ones and give one raw data block. Config {0x12, 0x10} gives
// object 2, index 4 and 2 channels, so byte 2 is 0x50; frame_length 100 gives full 107 and bytes
// 0x80, 0x0D, 0x7F.
Bytes AdtsHeader(const uint8_t config[2], int frame_length) {
    const int object = config[0] >> 3;
    const int frequency = (config[0] & 7) << 1 | config[1] >> 7;
    const int channels = config[1] >> 3 & 15;
    const int full = frame_length + 7;
    return {0xFF,
            0xF1,
            static_cast<uint8_t>((object - 1) << 6 | frequency << 2 | channels >> 2),
            static_cast<uint8_t>((channels & 3) << 6 | full >> 11),
            static_cast<uint8_t>(full >> 3),
            static_cast<uint8_t>((full & 7) << 5 | 0x1F),
            0xFC};
}

// Walks frames while a sync word starts one; the header is 7 bytes when the protection_absent bit
// is set and 9 (with CRC) otherwise. It stops at the first bad sync word, at a length shorter than
// the header, or at a frame running past the end, so a truncated last frame is left out; only
// payloads are returned.
std::vector<Bytes> SplitAdts(const Bytes& stream) {
    std::vector<Bytes> frames;
    size_t at = 0;
    while (stream.size() - at >= 7 && stream[at] == 0xFF && (stream[at + 1] & 0xF0) == 0xF0) {
        const size_t header = (stream[at + 1] & 1) ? 7 : 9;
        const size_t full = (stream[at + 3] & 3) << 11 | stream[at + 4] << 3 | stream[at + 5] >> 5;
        if (full < header || full > stream.size() - at)
            break;
        frames.emplace_back(stream.begin() + static_cast<long>(at + header),
                            stream.begin() + static_cast<long>(at + full));
        at += full;
    }
    return frames;
}

// Walks the RIFF chunks from byte 12; each chunk's length is little-endian, and odd lengths carry
// one pad byte. A "fmt " chunk sets channels and sample rate only when it comes before "data",
// because the data chunk returns at once with its bytes copied as 16-bit samples. No RIFF tag, a
// chunk running past the end or no data chunk gives an empty result.
std::vector<int16_t> ReadWavSamples(const std::string& path, int* sample_rate, int* channels) {
    const Bytes bytes = ReadFile(path);
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0)
        return {};
    size_t at = 12;
    while (bytes.size() - at >= 8) {
        const uint8_t* chunk = bytes.data() + at;
        const size_t length =
            chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<size_t>(chunk[7]) << 24;
        if (length > bytes.size() - at - 8)
            return {};
        if (std::memcmp(chunk, "fmt ", 4) == 0 && length >= 16) {
            if (channels != nullptr)
                *channels = chunk[10] | chunk[11] << 8;
            if (sample_rate != nullptr)
                *sample_rate = chunk[12] | chunk[13] << 8 | chunk[14] << 16 | chunk[15] << 24;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            std::vector<int16_t> samples(length / 2);
            if (!samples.empty())
                std::memcpy(samples.data(), chunk + 8, samples.size() * 2);
            return samples;
        }
        at += 8 + length + (length & 1);
    }
    return {};
}

// Reverses AdtsHeader's packing from the first header: bytes 0x50 and 0x80 at 2 and 3 give object
// 2, index 4 and 2 channels, so config {0x12, 0x10}.
bool AdtsConfig(const Bytes& stream, uint8_t config[2]) {
    if (stream.size() < 7 || stream[0] != 0xFF || (stream[1] & 0xF0) != 0xF0)
        return false;
    const int object_type = (stream[2] >> 6) + 1;
    const int index = (stream[2] >> 2) & 15;
    const int channels = (stream[2] & 1) << 2 | stream[3] >> 6;
    config[0] = static_cast<uint8_t>(object_type << 3 | index >> 1);
    config[1] = static_cast<uint8_t>((index & 1) << 7 | channels << 3);
    return true;
}

// Writes a 44-byte PCM header (RIFF size 36 + data bytes, 16-byte fmt chunk, 16 bits per sample),
// then the samples little-endian: 48000 Hz stereo gives a byte rate of 192000 and a block align of
// 4.
bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, int sample_rate,
              int channels) {
    const auto le = [](Bytes* out, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out->push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
    Bytes wav = {'R', 'I', 'F', 'F'};
    le(&wav, 36 + data_bytes, 4);
    wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    le(&wav, 16, 4);
    le(&wav, 1, 2);  // PCM
    le(&wav, static_cast<uint32_t>(channels), 2);
    le(&wav, static_cast<uint32_t>(sample_rate), 4);
    le(&wav, static_cast<uint32_t>(sample_rate * channels * 2), 4);
    le(&wav, static_cast<uint32_t>(channels * 2), 2);
    le(&wav, 16, 2);
    wav.insert(wav.end(), {'d', 'a', 't', 'a'});
    le(&wav, data_bytes, 4);
    for (int16_t sample : samples)
        le(&wav, static_cast<uint16_t>(sample), 2);
    return WriteFile(path, wav);
}

std::vector<int16_t> Sine(double hz, int sample_rate, double seconds, double amplitude) {
    // The count is truncated: 0.5 s at 48000 Hz gives 24000 samples.
    std::vector<int16_t> samples(static_cast<size_t>(seconds * sample_rate));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(std::lround(
            amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / sample_rate)));
    return samples;
}

// ffmpeg writes mono 16-bit little-endian samples at sample_rate to path + ".s16", which is left
// in place; any nonzero status gives an empty result.
std::vector<int16_t> DecodeAudio(const std::string& path, int sample_rate) {
    const std::string raw = path + ".s16";
    const int status = Run({"ffmpeg", "-v", "error", "-y", "-i", path, "-f", "s16le", "-ac", "1",
                            "-ar", std::to_string(sample_rate), raw},
                           std::chrono::seconds(60));
    if (status != 0)
        return {};
    const Bytes bytes = ReadFile(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty())
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Goertzel recurrence over all samples for the bin at hz, then that bin's power over N times the
// total energy, scaled so a pure tone at hz gives 1: (N^2 A^2 / 4) * 2 / (N * N A^2 / 2).
double ToneShare(const std::vector<int16_t>& samples, int sample_rate, double hz) {
    if (samples.empty() || sample_rate <= 0)
        return 0;
    const double omega = 2 * M_PI * hz / sample_rate;
    const double coefficient = 2 * std::cos(omega);
    double previous = 0;
    double before = 0;
    double total = 0;
    for (int16_t sample : samples) {
        const double current = sample + coefficient * previous - before;
        before = previous;
        previous = current;
        total += static_cast<double>(sample) * sample;
    }
    if (total == 0)
        return 0;
    const double power = previous * previous + before * before - coefficient * previous * before;
    // A pure tone of N samples gives power N^2 A^2 / 4 against a total of
    // N A^2 / 2.
    return power * 2 / (static_cast<double>(samples.size()) * total);
}

// Splits the samples into windows of whole periods and averages their tone shares weighted by
// window energy, so a tone that drifts in phase is still measured window by window. At 440 Hz and
// 48000 Hz: ceil(4.4) = 5 periods, round(545.45) = 545 samples per window. The last window may be
// shorter.
double WindowedToneShare(const std::vector<int16_t>& samples, int sample_rate, double hz) {
    if (samples.empty() || sample_rate <= 0 || hz <= 0)
        return 0;
    // Whole periods of at least 10 ms: a pure tone fills the window's bin.
    const double periods = std::ceil(0.01 * hz);
    const size_t window =
        std::max<size_t>(1, static_cast<size_t>(std::lround(periods * sample_rate / hz)));
    double tone = 0;
    double total = 0;
    for (size_t at = 0; at < samples.size(); at += window) {
        const size_t end = std::min(samples.size(), at + window);
        const std::vector<int16_t> part(samples.begin() + static_cast<long>(at),
                                        samples.begin() + static_cast<long>(end));
        double energy = 0;
        for (int16_t sample : part)
            energy += static_cast<double>(sample) * sample;
        // ToneShare is the window's tone power over its energy.
        tone += ToneShare(part, sample_rate, hz) * energy;
        total += energy;
    }
    return total == 0 ? 0 : tone / total;
}

double Rms(const std::vector<int16_t>& samples) {
    if (samples.empty())
        return 0;
    double total = 0;
    for (int16_t sample : samples)
        total += static_cast<double>(sample) * sample;
    return std::sqrt(total / samples.size());
}

}  // namespace peers
