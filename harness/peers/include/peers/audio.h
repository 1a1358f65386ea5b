// Sound for the audio tests: AAC frames in and out of ADTS, 16-bit PCM
// from WAV files and from anything ffmpeg decodes, and how much of a
// signal's power lies at one frequency.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/files.h"

namespace peers {

// The 7-byte ADTS header of one raw AAC frame of `frame_length` bytes,
// built from its 2-byte AudioSpecificConfig.
Bytes AdtsHeader(const uint8_t config[2], int frame_length);
// The 2-byte AudioSpecificConfig an ADTS stream's first header describes;
// false when the stream does not start with one.
bool AdtsConfig(const Bytes& stream, uint8_t config[2]);
// The raw frames of an ADTS stream (headers cut off); stops at the first
// damaged header.
std::vector<Bytes> SplitAdts(const Bytes& stream);
// The samples of a 16-bit PCM WAV file (interleaved); empty when it is not
// one.
std::vector<int16_t> ReadWavSamples(const std::string& path, int* sample_rate = nullptr,
                                    int* channels = nullptr);
// Writes interleaved 16-bit samples as a PCM WAV file.
bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, int sample_rate,
              int channels);
// `seconds` of a sine of `hz` at `amplitude` (16-bit units), mono.
std::vector<int16_t> Sine(double hz, int sample_rate, double seconds, double amplitude);
// Any file ffmpeg reads, decoded to mono 16-bit samples at `sample_rate`;
// empty when ffmpeg failed.
std::vector<int16_t> DecodeAudio(const std::string& path, int sample_rate);
// The share (0 to 1) of the samples' power at `hz` (Goertzel over the
// whole signal, against the total power); 0 for silence.
double ToneShare(const std::vector<int16_t>& samples, int sample_rate, double hz);
// The share (0 to 1) of the samples' power at `hz`, measured window by
// window (whole periods of at least 10 ms) and summed: silence inserted
// anywhere (a real-time play-out that ran dry) or a sample dropped costs
// only the window it falls in, where ToneShare loses the tone's phase
// for everything after it. Corrupted or off-pitch sound still loses its
// share. 0 for silence.
double WindowedToneShare(const std::vector<int16_t>& samples, int sample_rate, double hz);
// Root mean square of the samples, in 16-bit units.
double Rms(const std::vector<int16_t>& samples);

}  // namespace peers
