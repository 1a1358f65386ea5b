// See ZVCPlayProcessor.h.
#include "audio/ZVAudioEngine/core/ZVCPlayProcessor.h"

#include "audio/ZVAudioEngine/core/AudioCodec/AACCodec/AACSampleRates.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

namespace {

// The rates the engine frame road carries.
bool EngineTakes(int rate) {
    // Only these two rates go to the engine as encoded frames; 44100 or 32000, for example, take
    // the local decode road.
    return rate == 48000 || rate == 16000;
}

// Player ids come from the clock; two processors made within one tick
// still get their own.
uint64_t NewPlayerId() {
    // Function-local statics are shared by every processor. When the tick repeats or goes back,
    // last + 1 is used, so ticks 700, 700, 699 give ids 700, 701, 702.
    static std::mutex lock;
    static uint64_t last = 0;
    std::lock_guard<std::mutex> guard(lock);
    uint64_t id = static_cast<uint64_t>(zvf_getsystemtick());
    if (id <= last)
        id = last + 1;
    last = id;
    return id;
}

}  // namespace

ZVCPlayProcessor::ZVCPlayProcessor() : player_id_(NewPlayerId()) {}

ZVCPlayProcessor::~ZVCPlayProcessor() = default;

// Stored under lock_ for appendToQUOR, and also handed to the engine singleton outside the lock.
void ZVCPlayProcessor::setCallback(std::weak_ptr<ZVIAudioPlayerCallback> callback) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        callback_ = callback;
    }
    ZVCQuorAudioEngine::GetInstance()->SetPlayerCallback(std::move(callback));
}

// Only the next SelectRoad reads these, to decide the sharing and set up the callback codec. A
// change takes effect at the stream's next sequence header.
void ZVCPlayProcessor::setCallbackFormat(int sample_rate, int channels, int bits) {
    std::lock_guard<std::mutex> guard(lock_);
    callback_rate_ = sample_rate;
    callback_channels_ = channels;
    callback_bits_ = bits;
}

void ZVCPlayProcessor::setMute(bool muted) {
    std::lock_guard<std::mutex> guard(lock_);
    muted_ = muted;
}

// Does nothing while started. Each start resets the cache figure and sets AAC, the type every
// codec in SelectRoad is built with. Before the first start the type is 0, so codecs built then
// have no decoder and decode returns -1.
void ZVCPlayProcessor::start() {
    std::lock_guard<std::mutex> guard(lock_);
    if (started_)
        return;
    ZVCQuorAudioEngine::GetInstance()->StartAudioPlay(player_id_);
    engine_cache_ms_ = 0;
    codec_type_ = ZVSAudioFrame::kAac;
    started_ = true;
}

// Runs every time, unlike start. decode_locally_ and the stream format are kept.
void ZVCPlayProcessor::stop() {
    std::lock_guard<std::mutex> guard(lock_);
    ZVCQuorAudioEngine::GetInstance()->StopAudioPlay(player_id_);
    started_ = false;
    local_codec_.reset();
    callback_codec_.reset();
    callback_shares_local_ = false;
}

// A null frame gives a default, empty frame.
ZVSAudioFrame ZVCPlayProcessor::appendAudio(const ZVSAudioFrame* frame) {
    if (frame == nullptr)
        return ZVSAudioFrame();
    return appendToQUOR(*frame);
}

// A sequence header: the stream's format, and the road its frames take.
void ZVCPlayProcessor::SelectRoad(ZVSAudioFrame* frame) {
    // The sample-rate index and channels are read from the header bytes. The index is taken modulo
    // the table size, so any index stays inside kSampleRates.
    int index = 0;
    aac::ReadSpecificConfig(frame->data, &index, &stream_channels_);
    stream_rate_ = aac::kSampleRates[index % aac::kSampleRateCount];
    frame->sample_rate = stream_rate_;
    frame->channels = stream_channels_;
    ZVLOG(ZVLOG_INFO, "playID = %llu, sampleRate = %d, channels = %d\n",
          static_cast<unsigned long long>(player_id_), stream_rate_, stream_channels_);
    auto* engine = ZVCQuorAudioEngine::GetInstance();
    std::vector<uint8_t> pcm;
    // The raw input is closed only when the previous road had opened it.
    if (EngineTakes(stream_rate_)) {
        // Back to engine frames: the raw input and the local codec go.
        if (decode_locally_)
            engine->CloseRawAudioInputMode(player_id_);
        decode_locally_ = false;
        local_codec_.reset();
    } else {
        // The local codec is asked for 48 kHz mono 16-bit and decodes the header itself. The raw
        // input then opens with the format the decoder reports after that decode.
        decode_locally_ = true;
        local_codec_ = std::make_unique<ZVCAudioCodec>(codec_type_);
        local_codec_->setFormat(48000, 1, 16);
        ZVSAudioFrame out;
        local_codec_->decode(*frame, &out, &pcm);
        ZVLOG(ZVLOG_INFO, "decode playID = %llu, sampleRate = %d, channels = %d\n",
              static_cast<unsigned long long>(player_id_), local_codec_->sampleRate(),
              local_codec_->channels());
        engine->OpenRawAudioInputMode(player_id_, local_codec_->sampleRate(),
                                      local_codec_->channels(), local_codec_->bits());
    }
    // The host's PCM in the raw input's own format is the raw input's PCM:
    // one decode serves both. Only another format needs a decoder of its
    // own.
    callback_shares_local_ =
        decode_locally_ && local_codec_ && local_codec_->sampleRate() == callback_rate_ &&
        local_codec_->channels() == callback_channels_ && local_codec_->bits() == callback_bits_;
    // Sharing is decided again at every header. For example, a local decode at 48000/1/16 with
    // callback format 48000/1/16 shares, while the default 16000/1/16 needs its own codec. On the
    // engine road there is no local codec, so one is always built.
    callback_codec_.reset();
    if (callback_shares_local_)
        return;
    // The callback codec also decodes the header. pcm here is only scratch and is discarded.
    callback_codec_ = std::make_unique<ZVCAudioCodec>(codec_type_);
    callback_codec_->setFormat(callback_rate_, callback_channels_, callback_bits_);
    ZVSAudioFrame out;
    callback_codec_->decode(*frame, &out, &pcm);
}

void ZVCPlayProcessor::passToHost(const std::shared_ptr<ZVIAudioPlayerCallback>& callback,
                                  const ZVCAudioCodec& codec) {
    if (callback && !pcm_.empty())
        callback->onPlayPCM(reinterpret_cast<const int16_t*>(pcm_.data()),
                            static_cast<int>(pcm_.size()), codec.sampleRate(), codec.channels(), 0);
}

// lock_ is held for the whole frame, so SelectRoad or stop cannot swap codecs in the middle of it.
// A muted processor returns an empty frame before the callback sees the AAC.
ZVSAudioFrame ZVCPlayProcessor::appendToQUOR(const ZVSAudioFrame& input) {
    std::lock_guard<std::mutex> guard(lock_);
    if (muted_)
        return ZVSAudioFrame();
    ZVSAudioFrame frame = input;
    // The weak callback is locked once per frame. If the host has released it, only the engine
    // path runs.
    const std::shared_ptr<ZVIAudioPlayerCallback> callback = callback_.lock();
    if (callback)
        callback->onPlayAAC(frame.data, frame.length, frame.time_stamp);
    // A header never reaches the engine here. One shorter than two bytes is returned without
    // choosing a road.
    if (frame.frame_kind == ZVSAudioFrame::kSequenceHeader) {
        if (frame.data != nullptr && frame.length >= 2)
            SelectRoad(&frame);
        return frame;
    }
    if (frame.data == nullptr || frame.length <= 0)
        return frame;
    auto* engine = ZVCQuorAudioEngine::GetInstance();
    int total_ms = 0;
    bool decoded_locally = false;
    // Only PCM that decoded and is non-empty is pushed. The total is the engine's cache figure
    // plus what pushAudioData reports as buffered. A failed decode leaves the total at 0 and
    // decoded_locally false.
    if (decode_locally_) {
        ZVSAudioFrame out;
        if (local_codec_ && local_codec_->decode(frame, &out, &pcm_) == 0 && !pcm_.empty()) {
            decoded_locally = true;
            int buffered_ms = 0;
            engine->pushAudioData(player_id_, pcm_.data(), static_cast<int>(pcm_.size()),
                                  &buffered_ms);
            engine_cache_ms_ = engine->GetPlayCacheFigure();
            total_ms = engine_cache_ms_ + buffered_ms;
        }
    } else {
        // On the engine road the engine writes its cache figure into engine_cache_ms_ directly,
        // and that figure is the total.
        engine->PlayAudioData(player_id_, stream_rate_, stream_channels_, frame.data, frame.length,
                              &engine_cache_ms_);
        total_ms = engine_cache_ms_;
    }
    // When sharing, pcm_ still holds the local decode, so the host gets the same PCM without a
    // second decode, or nothing if that decode failed. Otherwise the callback codec decodes the
    // same input frame again into pcm_.
    if (callback_shares_local_) {
        if (decoded_locally)
            passToHost(callback, *local_codec_);
    } else if (callback_codec_) {
        ZVSAudioFrame out;
        if (callback_codec_->decode(frame, &out, &pcm_) == 0)
            passToHost(callback, *callback_codec_);
    }
    // Overwritten at every data frame. A frame whose local decode failed reports a total of 0 next
    // to the last engine figure.
    jitter_.engine_cache_ms = engine_cache_ms_;
    jitter_.total_cache_ms = total_ms;
    return frame;
}

// Returns a copy taken under lock_, so the reader never sees a half-updated record.
ZVCAudioJitterBuffer ZVCPlayProcessor::jitter() {
    std::lock_guard<std::mutex> guard(lock_);
    return jitter_;
}

bool ZVCPlayProcessor::decodesLocally() {
    std::lock_guard<std::mutex> guard(lock_);
    return decode_locally_;
}

int ZVCPlayProcessor::streamSampleRate() {
    std::lock_guard<std::mutex> guard(lock_);
    return stream_rate_;
}
