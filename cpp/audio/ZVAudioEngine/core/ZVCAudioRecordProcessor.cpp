// See ZVCAudioRecordProcessor.h.
#include "audio/ZVAudioEngine/core/ZVCAudioRecordProcessor.h"

#include <unistd.h>

#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

namespace {

// The switch file is checked at every encoded frame. Creating it during a push starts the dump at
// the next frame; removing it stops further writes but leaves the file open.
constexpr const char* kDumpSwitchFile = "outlog_test.txt";
constexpr const char* kAacDumpFile = "quor.aac";
// Samples per channel in one frame of the encoder (AAC-LC).
constexpr int kAacFrameSamples = 1024;

// The encoded dump: opened at the first frame while the switch file
// exists, kept for the process.
std::mutex g_dump_lock;
FILE* g_aac_dump = nullptr;  // guarded by g_dump_lock

// Opens the dump lazily under the lock, and a failed open is tried again at the next frame. Each
// write is flushed, so the file is complete up to the last frame.
void DumpFrame(const uint8_t* data, int length) {
    std::lock_guard<std::mutex> guard(g_dump_lock);
    if (g_aac_dump == nullptr)
        g_aac_dump = std::fopen(kAacDumpFile, "wb+");
    if (g_aac_dump == nullptr)
        return;
    std::fwrite(data, 1, static_cast<size_t>(length), g_aac_dump);
    std::fflush(g_aac_dump);
}

void SetEngineRecordSink(ZVIAudioRecordCallback* sink) {
    ZVLOG(ZVLOG_DEBUG, "m_AudioRecordCB: 0x%08X",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(sink)));
    ZVCQuorAudioEngine::GetInstance()->SetAudioRecordCallback(sink);
}

}  // namespace

// The record id is taken from the tick once, at construction, and every start and stop of the
// engine source reuses it.
ZVCAudioRecordProcessor::ZVCAudioRecordProcessor()
    : record_id_(static_cast<uint64_t>(zvf_getsystemtick())) {}

// The encoder is moved out under lock_ and stopped outside it. The local shared pointer keeps it
// alive through stop, whatever other holders do.
ZVCAudioRecordProcessor::~ZVCAudioRecordProcessor() {
    std::shared_ptr<ZVCFAACEncoder> encoder;
    {
        std::lock_guard<std::mutex> guard(lock_);
        encoder = std::move(encoder_);
    }
    if (encoder)
        encoder->stop();
}

// The format and source are stored for every kind. Kinds other than 1 and 1001 return true without
// starting anything.
bool ZVCAudioRecordProcessor::start(int source, int, int, int sample_rate, int channels, int bits) {
    sample_rate_ = sample_rate;
    channels_ = channels;
    bits_ = bits;
    source_ = source;
    if (source == kSourceEngine) {
        // The sink is read from the atomic only here. A later setAudioRecordCallback reaches the
        // engine only at the next start.
        SetEngineRecordSink(record_sink_.load());
        ZVCQuorAudioEngine::GetInstance()->StartAudioRecord(record_id_, sample_rate, channels,
                                                            nullptr);
        return true;
    }
    if (source != kSourcePcm)
        return true;
    std::lock_guard<std::mutex> guard(lock_);
    // A second start while an encoder exists keeps that encoder and returns true; the new format
    // is not applied to it.
    if (encoder_)
        return true;
    auto encoder = std::make_shared<ZVCFAACEncoder>();
    // The timeline is reset so the new encoder's first frame anchors a new recording. If init
    // fails, encoder_ stays null and false is returned.
    timeline_.reset();
    if (!encoder->init(sample_rate, channels, bits, this))
        return false;
    // The thread starts before encoder_ is published under lock_, so encoder() never hands out an
    // encoder that has not started.
    encoder->startThread();
    encoder_ = std::move(encoder);
    return true;
}

int ZVCAudioRecordProcessor::stop() {
    if (source_ == kSourceEngine) {
        SetEngineRecordSink(nullptr);
        ZVCQuorAudioEngine::GetInstance()->StopAudioRecord(record_id_);
    } else if (source_ == kSourcePcm) {
        std::shared_ptr<ZVCFAACEncoder> encoder;
        {
            std::lock_guard<std::mutex> guard(lock_);
            encoder = std::move(encoder_);
        }
        if (encoder)
            encoder->stop();
    }
    // Whatever ran, source_ falls back to the engine kind, and 0 is returned in every case.
    source_ = kSourceEngine;
    return 0;
}

std::shared_ptr<ZVCFAACEncoder> ZVCAudioRecordProcessor::encoder() {
    std::lock_guard<std::mutex> guard(lock_);
    return encoder_;
}

// Each frame is dumped when the switch file exists and is then passed to the sink if one is set.
// Stamps advance by 1024 samples at sample_rate_: at 48000 Hz that is 21.33 ms, so steps are 21 or
// 22 ms.
void ZVCAudioRecordProcessor::onAACEncoded(const uint8_t* data, int length) {
    if (data == nullptr || length < 1)
        return;
    if (access(kDumpSwitchFile, F_OK) == 0)
        DumpFrame(data, length);
    if (ZVIAudioRecordCallback* sink = record_sink_.load())
        sink->onRecordAAC(
            data, length,
            timeline_.stamp(static_cast<int64_t>(zvf_gettimems()), kAacFrameSamples, sample_rate_));
}
