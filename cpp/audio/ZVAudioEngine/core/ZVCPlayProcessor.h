// Brings the received audio frames of one player to the engine under the
// player's id: streams at 48,000 or 16,000 Hz as engine frames, any other
// rate decoded here to 48 kHz mono PCM and fed through a raw input slot.
// The host's player callback gets PCM in its format: the raw input's own
// PCM when the formats agree, else that of a second decoder.
// Every sequence header chooses the road again.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVIAudioCallback.h"
#include "audio/ZVAudioEngine/core/ZVCAudioCodec.h"
#include "audio/ZVAudioEngine/core/ZVSAudioFrame.h"

// The statistics the render-and-decode object reads.
struct ZVCAudioJitterBuffer {
    int sample_rate = 48000;
    int channels = 1;
    std::list<ZVSAudioFrame> frames;  // always empty here
    int engine_cache_ms = 0;
    int total_cache_ms = 0;
};

class ZVCPlayProcessor : public std::enable_shared_from_this<ZVCPlayProcessor> {
public:
    ZVCPlayProcessor();
    virtual ~ZVCPlayProcessor();

    void setCallback(std::weak_ptr<ZVIAudioPlayerCallback> callback);
    void setCallbackFormat(int sample_rate, int channels, int bits);
    void setMute(bool muted);
    void start();
    // What the owner does to stop: the engine's player stops (its raw
    // input closes with it) and both codecs go.
    void stop();
    ZVSAudioFrame appendAudio(const ZVSAudioFrame* frame);
    ZVSAudioFrame appendToQUOR(const ZVSAudioFrame& frame);

    uint64_t playerId() const { return player_id_; }
    ZVCAudioJitterBuffer jitter();
    bool decodesLocally();
    int streamSampleRate();

private:
    void SelectRoad(ZVSAudioFrame* frame);
    // Hands pcm_, as `codec` decoded it, to the player callback.
    void passToHost(const std::shared_ptr<ZVIAudioPlayerCallback>& callback,
                    const ZVCAudioCodec& codec);

    std::mutex lock_;  // guards everything below
    int codec_type_ = 0;
    bool started_ = false;
    ZVCAudioJitterBuffer jitter_;
    int stream_rate_ = 48000;
    int stream_channels_ = 1;
    bool decode_locally_ = false;
    std::unique_ptr<ZVCAudioCodec> local_codec_;
    std::unique_ptr<ZVCAudioCodec> callback_codec_;
    // The local codec's PCM is the host's too: no callback codec.
    bool callback_shares_local_ = false;
    // The PCM of the frame in hand, kept to reuse its allocation.
    std::vector<uint8_t> pcm_;
    int callback_rate_ = 16000;
    int callback_channels_ = 1;
    int callback_bits_ = 16;
    bool muted_ = false;
    uint64_t player_id_;
    int engine_cache_ms_ = 0;
    std::weak_ptr<ZVIAudioPlayerCallback> callback_;
};
