// WAV reading and writing. The reader checks every chunk length against the
// bytes the file holds.
#include "standin_wav.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quor_standin {
namespace {

// A microphone file larger than this is not a test sound.
constexpr size_t kMaxWavBytes = 256u << 20;

// Assembles four bytes lowest first. The top byte is widened to uint32_t before its 24-bit shift
// so that a byte of 0x80 or more is not shifted into the sign bit of an int. For example, bytes 10
// 00 00 00 give 16.
uint32_t Le32(const uint8_t* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}
// Assembles two bytes lowest first. For example, bytes 01 00 give 1 and bytes FF FF give 65535.
uint16_t Le16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// Stores the value lowest byte first whatever the host's byte order. For example, 1956 becomes A4
// 07 00 00.
void Put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

// Loads the whole file into memory and then walks its chunks from offset 12. A fmt chunk has to
// come before the data chunk. The first data chunk ends the walk, and it replaces the contents of
// `samples` with mono at `out_rate`. Any failure leaves a message in `reason` that begins with the
// path.
bool ReadWavMono(const std::string& path, int out_rate, std::vector<int16_t>* samples,
                 std::string* reason) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *reason = "cannot open " + path;
        return false;
    }
    // The size comes from seeking to the end, so it is known before anything is allocated.
    in.seekg(0, std::ios::end);
    const auto size = static_cast<size_t>(in.tellg());
    // The cap is checked before the vector is sized, so an oversized file never gets a buffer.
    if (size > kMaxWavBytes) {
        *reason = path + " is larger than 256 MiB";
        return false;
    }
    in.seekg(0);
    std::vector<uint8_t> bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // The size check has to come first, because the second comparison reads bytes 8 to 11.
    if (size < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        *reason = path + " is not a WAV file";
        return false;
    }
    int channels = 0;
    int rate = 0;
    size_t at = 12;
    // Each chunk needs an 8-byte header: four bytes of id, then a four-byte length.
    while (size - at >= 8) {
        const uint8_t* chunk = bytes.data() + at;
        const uint32_t length = Le32(chunk + 4);
        // The length is checked against the bytes that remain after the header. It is written as a
        // subtraction rather than as at + 8 + length, so a huge length cannot wrap the sum around.
        if (length > size - at - 8) {
            *reason = path + ": a chunk runs past the end";
            return false;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // Offsets are counted from the chunk id. The format tag sits at +8 and must be 1
            // (PCM), and the bits per sample sit at +22 and must be 16. Anything shorter than 16
            // bytes of format is refused before those fields are read.
            if (length < 16 || Le16(chunk + 8) != 1 || Le16(chunk + 22) != 16) {
                *reason = path + " is not 16-bit PCM";
                return false;
            }
            channels = Le16(chunk + 10);
            const uint32_t file_rate = Le32(chunk + 12);
            // The limits come from the header: 1 to 8 channels and 8000 to 192000 Hz. They keep
            // ToMono from being handed a rate that would multiply the output size.
            if (channels < 1 || channels > kMaxInputChannels || file_rate < kMinInputRate ||
                file_rate > kMaxInputRate) {
                *reason = path + " has a rate or channel count out of range";
                return false;
            }
            rate = static_cast<int>(file_rate);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // A data chunk seen before any fmt chunk still has zero channels, so it is refused. A
            // length below one frame is refused too; stereo, for example, needs at least 4 bytes.
            if (channels <= 0 || rate <= 0 || length < 2u * channels) {
                *reason = path + ": no usable format before the data";
                return false;
            }
            // A trailing partial frame is dropped. For example, 10 bytes of stereo give 2 frames
            // (4 samples) and leave 2 bytes unread. The 256 MiB cap keeps the frame count within
            // an int.
            const int frames = static_cast<int>(length / 2 / channels);
            std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
            for (size_t i = 0; i < pcm.size(); ++i)
                pcm[i] = static_cast<int16_t>(Le16(chunk + 8 + 2 * i));
            samples->clear();
            ToMono(pcm.data(), frames, rate, channels, out_rate, samples);
            // The comma expression stores the reason and yields false only when conversion
            // produced nothing.
            return !samples->empty() || (*reason = path + ": no samples", false);
        }
        // RIFF pads every odd-length chunk with one byte, so the step past a 7-byte chunk is 16
        // bytes.
        at += 8 + length + (length & 1);
    }
    *reason = path + ": no data chunk";
    return false;
}

// The destructor body runs while `buffer_` still exists, so the stream is flushed and closed
// before the buffer it uses goes away.
WavWriter::~WavWriter() {
    if (file_ == nullptr)
        return;
    Flush();
    std::fclose(file_);
}

bool WavWriter::Open(const std::string& path, int sample_rate, int channels) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr)
        return false;
    // The clock thread writes a block every tick: with the library's page
    // of buffer that is a write to the disk every other tick. Readers wait
    // for a stop anyway, where Flush brings the header up to date.
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    // Both size fields, at offsets 4 and 40, stay zero until Flush fills them in from
    // `data_bytes_`.
    uint8_t header[44] = {};
    std::memcpy(header, "RIFF", 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    // The fmt chunk is 16 bytes long, with format tag 1 for PCM.
    Put32(header + 16, 16);
    Put16(header + 20, 1);
    Put16(header + 22, static_cast<uint16_t>(channels));
    Put32(header + 24, static_cast<uint32_t>(sample_rate));
    // This is the byte rate. For example, 48000 Hz mono gives 48000 × 1 × 2 = 96000 bytes per
    // second.
    Put32(header + 28, static_cast<uint32_t>(sample_rate * channels * 2));
    // This is the block align, the bytes per frame: 2 for mono, 4 for stereo.
    Put16(header + 32, static_cast<uint16_t>(channels * 2));
    Put16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    std::fwrite(header, 1, sizeof(header), file_);
    // The header reaches the file at once, so the file is a WAV with zero data even before any
    // Write.
    Flush();
    return true;
}

void WavWriter::Write(const int16_t* samples, int count) {
    if (file_ == nullptr || count <= 0)
        return;
    // `bytes_` is reused from block to block. It only grows when a larger count arrives.
    bytes_.resize(static_cast<size_t>(count) * 2);
    for (int i = 0; i < count; ++i)
        Put16(bytes_.data() + 2 * i, static_cast<uint16_t>(samples[i]));
    // The count adds what fwrite accepted, not what was asked for, so the header describes the
    // bytes that are actually there.
    data_bytes_ += static_cast<uint32_t>(std::fwrite(bytes_.data(), 1, bytes_.size(), file_));
}

// Patches the two size fields and then seeks back to the remembered end so that later Writes
// append. For example, after 960 mono samples the data size is 1920 and the RIFF size is 1956.
void WavWriter::Flush() {
    if (file_ == nullptr)
        return;
    uint8_t size[4];
    const long end = std::ftell(file_);
    Put32(size, 36 + data_bytes_);
    std::fseek(file_, 4, SEEK_SET);
    std::fwrite(size, 1, 4, file_);
    Put32(size, data_bytes_);
    std::fseek(file_, 40, SEEK_SET);
    std::fwrite(size, 1, 4, file_);
    std::fseek(file_, end, SEEK_SET);
    std::fflush(file_);
}

void ToMono(const int16_t* samples, int frames, int sample_rate, int channels, int out_rate,
            std::vector<int16_t>* out) {
    // Invalid arguments add nothing to `out`. Otherwise samples are appended to what `out` already
    // holds.
    if (samples == nullptr || frames <= 0 || sample_rate <= 0 || channels <= 0 || out_rate <= 0)
        return;
    // The sum is an int: eight channels at 32767 come to 262136, well within range. Averaging
    // keeps the result inside the 16-bit range.
    const auto mono_at = [&](int index) {
        int sum = 0;
        for (int channel = 0; channel < channels; ++channel)
            sum += samples[index * channels + channel];
        return static_cast<double>(sum) / channels;
    };
    // The output length is truncated, and the product is done in long long so it cannot overflow
    // an int. For example, 8000 frames converted from 16000 Hz to 48000 Hz give 24000 samples.
    const long long produced = static_cast<long long>(frames) * out_rate / sample_rate;
    out->reserve(out->size() + static_cast<size_t>(produced));
    if (sample_rate == out_rate) {
        // Every position falls on a sample: nothing to interpolate.
        for (int i = 0; i < frames; ++i)
            out->push_back(static_cast<int16_t>(std::clamp(mono_at(i), -32768.0, 32767.0)));
        return;
    }
    for (long long i = 0; i < produced; ++i) {
        // Maps output sample i to a point in input time. For example, converting 16000 Hz to 48000
        // Hz with i = 1 gives position 1/3, index 0 and fraction 0.333.
        const double position = static_cast<double>(i) * sample_rate / out_rate;
        const int index = std::min(static_cast<int>(position), frames - 1);
        // At the last frame, next equals index, so the final input sample is repeated rather than
        // read past the end.
        const int next = std::min(index + 1, frames - 1);
        const double fraction = position - index;
        const double value = mono_at(index) * (1.0 - fraction) + mono_at(next) * fraction;
        out->push_back(static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0)));
    }
}

}  // namespace quor_standin
