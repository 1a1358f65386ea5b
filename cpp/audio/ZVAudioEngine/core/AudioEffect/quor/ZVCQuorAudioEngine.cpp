// The audio engine facade (see ZVCQuorAudioEngine.h). Two rules beyond the
// engine's own: the data callbacks of recording stay registered while any
// recorder runs and the play-mix callback while any player runs (the
// engine keeps one registration per kind and function, so the repeat at
// every start does no harm); and a stop for an id that was never started
// changes nothing, so a stray stop cannot wrap the running count.
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/ZVAudioEngine/core/AudioCodec/AACCodec/AACSampleRates.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVSdkLibraryPath.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/quor_fmt.h"
#include "basic/ZVCSettings.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

namespace {

// Passed with kDefaultLibrary to ZVSdkLibraryPath, whose result is the path LoadLibrary opens.
constexpr const char* kLibrarySetting = "AudioEngineLibrary";
constexpr const char* kDefaultLibrary = "libQUOR.so";
// Size of the zero-filled version buffer. LoadLibrary passes one less to the library, so the last
// byte stays zero and the logged text is always terminated.
constexpr int kVersionBytes = 520;
constexpr int kEncoderOption = 4108;
// The record PCM blocks dropped after each StartAudioPlay. Every play start sets the counter back
// to 10, and RecordPcmCallback takes one off per block, so ten blocks never reach the sink.
constexpr int kSkipBlocksAfterPlayStart = 10;
// Cap on the play-info records GetPlayCacheFigure asks for. It also sizes that method's stack
// buffer, so the clamp there must keep to it.
constexpr int kMaxPlayInfoRecords = 10;
// Written as nValue20 into every frame that PlayAudioData encodes.
constexpr int kFrameValue20 = 2;
// One AAC frame to play; larger input is not a frame.
constexpr int kMaxAacFrame = 8192;
// The frame's size beyond its AAC bytes: header 15, prefix 2, item head 3,
// terminator 2.
constexpr int kFrameOverhead = 22;

// Taken only on the slow path of GetInstance, when no engine has been published yet.
std::mutex g_creation_lock;
// Stored with release after construction and read with acquire, so a thread that sees a non-null
// engine also sees everything its constructor set up.
std::atomic<ZVCQuorAudioEngine*> g_instance{nullptr};

// Handed to the library as its log function; it drops every line.
void DiscardEngineLog(const char*) {}

// The encode bitrate for a record rate; 0 where the engine chooses.
int EncodeBitrate(int rate) {
    // Maps the record rate straight to SetEncodeBitrate's argument. For example, 44100 gives 64000
    // and 22050 gives 32000, while an unlisted rate such as 11025 gives 0.
    switch (rate) {
        case 48000:
        case 44100:
            return 64000;
        case 32000:
            return 54000;
        case 24000:
            return 48000;
        case 22050:
        case 16000:
        case 12000:
            return 32000;
        case 8000:
            return 24000;
        default:
            return 0;
    }
}

// Only these five rates have a frame rate code. 44100, 22050 and every other rate give -1, and
// PlayAudioData rejects those before it builds a frame.
int RateCode(int rate) {
    switch (rate) {
        case 8000:
            return FMT_RATE_8000;
        case 16000:
            return FMT_RATE_16000;
        case 24000:
            return FMT_RATE_24000;
        case 32000:
            return FMT_RATE_32000;
        case 48000:
            return FMT_RATE_48000;
        default:
            return -1;
    }
}

// Samples per channel in one AAC frame, unless its configuration says 960.
constexpr int kAacFrameSamples = 1024;
// Chosen by FrameTiming when the configuration's frame-length bit is set. The other value, 1024,
// is the default that SendNetPacket passes in.
constexpr int kAacShortFrameSamples = 960;

// The rate and frame length an encoded frame's AudioSpecificConfig gives;
// what it cannot tell stays as it came (the recording's rate, 1024).
void FrameTiming(const uint8_t* config, int config_length, int* sample_rate, int* samples) {
    // Object types 1 to 4 are the plain AAC ones, whose frames this reads.
    const int object_type = config_length >= 2 ? config[0] >> 3 : 0;
    // The object type is the top five bits of the first byte, so 0x12 >> 3 = 2 is read. A
    // configuration shorter than two bytes yields 0 and returns here, so the rate and the 1024
    // samples the caller passed stay unchanged.
    if (object_type < 1 || object_type > 4)
        return;
    int index = 0;
    int channels = 0;
    // Fills the rate index and the channel count. Only the index is used below.
    aac::ReadSpecificConfig(config, &index, &channels);
    // An index past the table leaves the caller's rate in place instead of reading outside
    // kSampleRates.
    if (index < aac::kSampleRateCount)
        *sample_rate = aac::kSampleRates[index];
    // The frame-length flag follows the channel configuration.
    if ((config[1] >> 2) & 1)
        *samples = kAacShortFrameSamples;
}

}  // namespace

// Double-checked creation: the common path is one atomic load with no lock. Only the first callers
// contend on g_creation_lock.
ZVCQuorAudioEngine* ZVCQuorAudioEngine::GetInstance() {
    ZVCQuorAudioEngine* engine = g_instance.load(std::memory_order_acquire);
    if (engine != nullptr)
        return engine;
    std::lock_guard<std::mutex> guard(g_creation_lock);
    // A relaxed reload is enough here, because the mutex orders it after any store made by another
    // creator holding the same lock.
    engine = g_instance.load(std::memory_order_relaxed);
    if (engine == nullptr) {
        // Lives for the rest of the process.
        engine = new ZVCQuorAudioEngine();
        // Published only after the constructor, and so InitEngine, has finished.
        g_instance.store(engine, std::memory_order_release);
    }
    return engine;
}

// A failed InitEngine leaves main_ null. The methods that check main_ then return early until
// InitEngine is called again and succeeds.
ZVCQuorAudioEngine::ZVCQuorAudioEngine() {
    InitEngine();
}

// The sinks are cleared before teardown, so a frame delivered while the engine stops reaches no
// sink. The task loop is quit and joined last, after the engine is released.
ZVCQuorAudioEngine::~ZVCQuorAudioEngine() {
    record_sink_ = nullptr;
    test_sink_ = nullptr;
    UnInitEngine();
    tasks_.quit();
    tasks_.join();
}

// RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps the library's symbols out of the
// global scope. Returns true even if the create or destroy exports are missing; then
// QueryEngineInterface creates no instance and InitEngine fails on a null main_.
bool ZVCQuorAudioEngine::LoadLibrary() {
    const std::string path = ZVSdkLibraryPath(kLibrarySetting, kDefaultLibrary);
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Logs 0 on success and a fixed nonzero code on failure.
    ZVLOG(ZVLOG_DEBUG, "LoadLibraryEx: %lu", library_ != nullptr ? 0UL : 126UL);
    if (library_ == nullptr) {
        const char* reason = dlerror();
        ZVLOG(ZVLOG_ERROR, "LoadLibraryEx %s: %s", path.c_str(), reason != nullptr ? reason : "");
        return false;
    }
    // The log and version exports are optional: each is called only if dlsym finds it.
    if (auto set_log =
            reinterpret_cast<QuorSetLogFuncFn>(dlsym(library_, "QUOR_WinDLL_SetLogFunc")))
        set_log(&DiscardEngineLog);
    if (auto get_version =
            reinterpret_cast<QuorGetVersionFn>(dlsym(library_, "QUOR_WinDLL_GetVersion"))) {
        char version[kVersionBytes] = {};
        get_version(version, kVersionBytes - 1);
        ZVLOG(ZVLOG_DEBUG, "QUOR version: %s", version);
    }
    create_instance_ =
        reinterpret_cast<QuorCreateInstanceFn>(dlsym(library_, "QUOR_WinDLL_CreateInstance"));
    destroy_instance_ =
        reinterpret_cast<QuorDestroyInstanceFn>(dlsym(library_, "QUOR_WinDLL_DestroyInstance"));
    return true;
}

// Idempotent: a second call with main_ set returns 0 at once. Returns -1 when no main interface
// can be obtained.
int ZVCQuorAudioEngine::InitEngine() {
    std::lock_guard<std::mutex> guard(lock_);
    if (main_ != nullptr)
        return 0;
    ZVLOG(ZVLOG_DEBUG, "InitQuorEngine");
    // The library is opened only once. A failed open leaves library_ null, so a later InitEngine
    // tries again; after UnInitEngine the same handle is reused.
    if (library_ == nullptr)
        LoadLibrary();
    void* main = nullptr;
    QueryEngineInterface(quor::kMainInterfaceId, &main);
    main_ = static_cast<quor::IMainInterface*>(main);
    if (main_ == nullptr) {
        ZVLOG(ZVLOG_ERROR, "InitQuorEngine getAudioEngine failed");
        return -1;
    }
    // Runs only with a valid main_, under the engine lock taken above.
    BindInterfaces();
    accompany_.InitAudioHookModule();
    return 0;
}

// Initialises the engine, registers this object for device notices and stores the speaker and mic
// controls. It ends with the mic off and the engine inactive; StartEngineLocked and
// StartAudioRecord turn them on when a user starts.
void ZVCQuorAudioEngine::BindInterfaces() {
    ZVLOG(ZVLOG_DEBUG, "InitEngine: %d", main_->Initialise());
    main_->SetDeviceNotification(this);
    quor::ISpeakerControl* speaker = nullptr;
    ZVLOG(ZVLOG_DEBUG, "GetSpeakerControl: %d", main_->GetSpeakerControl(&speaker));
    speaker_.control = speaker;
    quor::IMicControl* mic = nullptr;
    ZVLOG(ZVLOG_DEBUG, "GetMicControl: %d", main_->GetMicControl(&mic));
    mic_.control = mic;
    main_->SwitchC(true);
    main_->EnableAGC(true);
    main_->SwitchD(true);
    main_->EnableAGC(false);
    main_->SwitchA(false);
    main_->SwitchB(false);

    void* out = nullptr;
    QueryEngineInterface(quor::kDataInterfaceId, &out);
    data_ = static_cast<quor::IDataInterface*>(out);
    out = nullptr;
    QueryEngineInterface(quor::kJitterInterfaceId, &out);
    jitter_ = static_cast<quor::CQUORJitterCtrl*>(out);
    // A missing jitter or statistics interface is only logged. StartEngineLocked skips the jitter
    // settings when jitter_ is null.
    if (jitter_ == nullptr)
        ZVLOG(ZVLOG_ERROR, "getQuorInterface[CQUORJitterCtrl] failed");
    out = nullptr;
    QueryEngineInterface(quor::kStatInterfaceId, &out);
    stat_ = static_cast<quor::CQUOREngieStatInterface*>(out);
    if (stat_ == nullptr)
        ZVLOG(ZVLOG_ERROR, "getQuorInterface[CQUOREngieStatInterface] failed");
    main_->EnableMic(false);
    main_->SetActive(false);
}

// Called with the engine lock held (from InitEngine) or by a caller that
// holds it.
bool ZVCQuorAudioEngine::QueryEngineInterface(const char* id, void** out) {
    if (out == nullptr)
        return false;
    *out = nullptr;
    if (instance_ == nullptr && create_instance_ != nullptr) {
        instance_ = create_instance_();
        if (instance_ != nullptr)
            accompany_.SetEngineInstance(instance_);
    }
    if (instance_ == nullptr)
        return false;
    instance_->QueryInterface(id, out);
    return true;
}

// The order matters: raw inputs close while data_ can still unregister their slots, data callbacks
// go before the main interface stops, and the instance is destroyed last. library_ stays open, so
// a later InitEngine skips LoadLibrary.
void ZVCQuorAudioEngine::UnInitEngine() {
    std::lock_guard<std::mutex> guard(lock_);
    ZVLOG(ZVLOG_DEBUG, "UnInitQuorEngine");
    accompany_.Release();
    speaker_.control = nullptr;
    mic_.control = nullptr;
    // Gives every slot back while the data interface can still unregister it.
    CloseAllRawInputsLocked();
    if (data_ != nullptr) {
        data_->StopKind(quor::kDataRecordIdle);
        data_->UnregisterCallback(1, &RecordIdleCallback);
        data_->UnregisterCallback(quor::kDataRawPlayInput, &RecordIdleCallback);
    }
    data_ = nullptr;
    jitter_ = nullptr;
    stat_ = nullptr;
    if (main_ != nullptr) {
        main_->SetNetworkSink(nullptr);
        main_->ClearNotifications();
        ZVLOG(ZVLOG_DEBUG, "StopEngine: %d", main_->Stop());
        ZVLOG(ZVLOG_DEBUG, "UninitEngine: %d", main_->Uninitialise());
        main_ = nullptr;
    }
    // Destroys the instance only if one was created and the destroy export resolved.
    if (instance_ != nullptr && library_ != nullptr && destroy_instance_ != nullptr)
        destroy_instance_(instance_);
    instance_ = nullptr;
}

// The jitter values are applied before every Start. Values set by SetJitterParameters therefore
// take effect at the next start, including the restart StopEngineLocked makes for the remaining
// users.
bool ZVCQuorAudioEngine::StartEngineLocked() {
    if (jitter_ != nullptr) {
        jitter_->SetFirstParameter(jitter_first_);
        jitter_->SetRange(jitter_low_, jitter_high_, 50);
    }
    const int started = main_->Start();
    ZVLOG(ZVLOG_DEBUG, "StartEngine: %d", started);
    // On failure the engine stays inactive, and callers neither count the user nor record its id.
    if (started != 0)
        return false;
    main_->SetActive(true);
    return true;
}

// A second start for a running record_id is refused. The format, rate and channels are set again
// on every start, so the latest recorder's values hold for all recorders and for the stamps
// SendNetPacket computes.
bool ZVCQuorAudioEngine::StartAudioRecord(uint64_t record_id, int sample_rate, int channels,
                                          void*) {
    std::lock_guard<std::mutex> guard(lock_);
    ZVLOG(ZVLOG_DEBUG, "StartAudioRecord");
    if (main_ == nullptr || recorders_.count(record_id) != 0)
        return false;
    record_rate_ = sample_rate;
    record_channels_ = channels;
    // A recording that starts when none runs starts its own time line.
    if (recorders_.empty())
        record_timeline_.reset();
    if (mic_.control != nullptr)
        mic_.control->SelectDevice(mic_.selected);

    main_->SetCaptureOptionPair(1, 1);
    main_->SetNetworkSink(this);
    main_->SetRecordFormat(sample_rate, channels);
    main_->SetEncoderOption(kEncoderOption, 0);
    main_->SetEncodeBitrate(EncodeBitrate(sample_rate), 0);
    if (data_ != nullptr) {
        const quor::AudioFormat format = {sample_rate, 1, 16};
        data_->RegisterCallback(quor::kDataRecordIdle, &RecordIdleCallback, nullptr);
        data_->RegisterCallback(quor::kDataRecordPcm, &RecordPcmCallback, this);
        data_->SetFormat(quor::kDataRecordIdle, &format);
        data_->SetFormat(quor::kDataRecordPcm, &format);
    }
    // Only the first user starts the engine; later users only raise the count. For example, a
    // recorder then a player gives a count of 2 and one Start.
    if (running_count_ == 0 && !StartEngineLocked())
        return false;
    ++running_count_;
    recorders_[record_id] = 0;

    ZVLOG(ZVLOG_DEBUG, "StartAudioRecord: enable mic");
    // Uses the value kept by EnableMic, which may have been set while no recording ran.
    if (!main_->IsMicEnabled())
        main_->EnableMic(mic_enabled_);
    // A system-voice request made earlier, or kept from a previous recording, is hooked again at
    // each start.
    if (voice_requested_)
        accompany_.ApplyRequest(voice_request_);
    recording_ = true;
    return true;
}

// Stops the engine for one user that leaves; starts it again when others
// remain.
void ZVCQuorAudioEngine::StopEngineLocked() {
    const int stopped = main_->Stop();
    --running_count_;
    if (running_count_ > 0) {
        StartEngineLocked();
        return;
    }
    main_->SetActive(false);
    ZVLOG(ZVLOG_DEBUG, "StopEngine: %d", stopped);
    recording_ = false;
}

// Always returns 0. An unknown id, or a call without a main interface, returns before any engine
// call.
int ZVCQuorAudioEngine::StopAudioRecord(uint64_t record_id) {
    std::lock_guard<std::mutex> guard(lock_);
    ZVLOG(ZVLOG_DEBUG, "StopAudioRecord");
    if (recorders_.erase(record_id) == 0 || main_ == nullptr)
        return 0;
    // The last recorder removes the record callbacks, the hook, the mic and the network sink.
    // Other recorders leave all of these in place.
    if (recorders_.empty()) {
        if (data_ != nullptr) {
            data_->UnregisterCallback(quor::kDataRecordIdle, &RecordIdleCallback);
            data_->UnregisterCallback(quor::kDataRecordPcm, &RecordPcmCallback);
        }
        // The request stays: the next recording start hooks again.
        accompany_.Unhook();
        ZVLOG(ZVLOG_DEBUG, "StopAudioRecord: disable mic");
        main_->EnableMic(false);
        main_->SetNetworkSink(nullptr);
    }
    StopEngineLocked();
    return 0;
}

// Each play start makes the record path drop its next kSkipBlocksAfterPlayStart PCM blocks. The
// play-mix format is fixed at 48000 whatever rate the players use.
bool ZVCQuorAudioEngine::StartAudioPlay(uint64_t player_id) {
    std::lock_guard<std::mutex> guard(lock_);
    ZVLOG(ZVLOG_DEBUG, "StartAudioPlay: playerid = %llu",
          static_cast<unsigned long long>(player_id));
    if (main_ == nullptr)
        return false;
    skip_blocks_ = kSkipBlocksAfterPlayStart;
    if (speaker_.control != nullptr)
        speaker_.control->SelectDevice(speaker_.selected);
    if (data_ != nullptr) {
        const quor::AudioFormat format = {48000, 1, 16};
        data_->RegisterCallback(quor::kDataPlayMix, &PlayMixCallback, this);
        data_->SetFormat(quor::kDataPlayMix, &format);
    }
    if (running_count_ == 0 && !StartEngineLocked())
        return false;
    ++running_count_;
    players_.emplace(player_id, PlayerState{});
    // AGC is switched on once a second player runs. StopAudioPlay switches it off again below two
    // players.
    if (players_.size() > 1)
        ZVLOG(ZVLOG_DEBUG, "EnableAGC(true): %d", main_->EnableAGC(true));
    return true;
}

// Uses a unique_lock because the engine lock is released around Stop.
void ZVCQuorAudioEngine::StopAudioPlay(uint64_t player_id) {
    std::unique_lock<std::mutex> guard(lock_);
    ZVLOG(ZVLOG_DEBUG, "playerid = %llu", static_cast<unsigned long long>(player_id));
    // The erase decides whether this id counted as a user. Only a stored id lowers running_count_.
    if (players_.erase(player_id) == 0 || main_ == nullptr) {
        // Never started (or its start failed): the engine and the count
        // belong to the users that did start.
        ZVLOG(ZVLOG_WARN, "StopAudioPlay: player %llu was not started",
              static_cast<unsigned long long>(player_id));
        // Its raw input may still have been opened: its slot is not lost.
        CloseRawInputLocked(player_id);
        return;
    }
    if (players_.empty() && data_ != nullptr)
        data_->UnregisterCallback(quor::kDataPlayMix, &PlayMixCallback);
    // Also true when the last player leaves, which turns AGC off.
    if (players_.size() < 2)
        ZVLOG(ZVLOG_DEBUG, "EnableAGC(false): %d", main_->EnableAGC(false));
    ZVLOG(ZVLOG_DEBUG, "bRecording[%d] existing players[%d]", recording_ ? 1 : 0,
          static_cast<int>(players_.size()));
    // Captured while locked, so Stop runs on the interface seen together with the erase and count
    // checks.
    quor::IMainInterface* main = main_;
    guard.unlock();
    const int stopped = main->Stop();
    guard.lock();
    --running_count_;
    // The same leave logic as StopEngineLocked, done inline because Stop ran outside the lock.
    if (running_count_ == 0) {
        main_->SetActive(false);
        ZVLOG(ZVLOG_DEBUG, "StopEngine: %d", stopped);
        recording_ = false;
    } else {
        StartEngineLocked();
    }
    // Taken with the engine lock already held, which matches the lock order that raw_lock_
    // requires.
    CloseRawInputLocked(player_id);
}

// Sequence and stamp advance under the lock before the input is checked, so a rejected frame still
// uses them. The first frame takes the current milliseconds, say 5000, and later frames get 6024,
// 7048 and so on, whatever their sample count.
void ZVCQuorAudioEngine::PlayAudioData(uint64_t player_id, int sample_rate, int channels,
                                       const uint8_t* data, int length, int* cache_figure) {
    uint16_t sequence = 0;
    uint32_t time_stamp = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (main_ == nullptr) {
            ZVLOG(ZVLOG_ERROR, "PlayAudioData: uninit AudioEngine");
            return;
        }
        auto found = players_.find(player_id);
        if (found == players_.end()) {
            ZVLOG(ZVLOG_ERROR, "PlayAudioData: invalid playID[%u], do you forget StartAudioPlay?",
                  static_cast<unsigned>(player_id));
            return;
        }
        PlayerState& player = found->second;
        player.sequence += 1;
        player.time_stamp = player.time_stamp == 0 ? static_cast<uint32_t>(zvf_gettimems())
                                                   : player.time_stamp + 1024;
        // Cut to 16 bits, so the 65536th frame wraps to sequence 0.
        sequence = static_cast<uint16_t>(player.sequence);
        time_stamp = player.time_stamp;
    }
    const int rate_code = RateCode(sample_rate);
    if (rate_code < 0) {
        ZVLOG(ZVLOG_ERROR, "PlayAudioData: invalid sampleRate[%d]", sample_rate);
        return;
    }
    if (channels != 1 && channels != 2) {
        ZVLOG(ZVLOG_ERROR, "PlayAudioData: invalid channel[%d]", channels);
        return;
    }
    // Accepts 1 to kMaxAacFrame bytes of AAC; anything else is not treated as one frame.
    if (data == nullptr || length <= 0 || length > kMaxAacFrame) {
        ZVLOG(ZVLOG_ERROR, "PlayAudioData: invalid frame length[%d]", length);
        return;
    }

    // The item is a head byte, two configuration bytes from WriteSpecificConfig, then the AAC. The
    // head's high nibble is 2 either way, which is how SendNetPacket finds the AAC at offset 3.
    std::vector<uint8_t> item(static_cast<size_t>(length) + 3);
    item[0] = static_cast<uint8_t>(channels == 1 ? 0x26 : 0x27);
    aac::WriteSpecificConfig(sample_rate, channels, item.data() + 1);
    std::memcpy(item.data() + 3, data, static_cast<size_t>(length));

    fmt_info_v3 info{};
    info.cOptions = 0x3F;
    info.cType = 0;
    info.nChannels = channels;
    info.nRateCode = rate_code;
    info.nCodec = FMT_CODEC_AAC;
    info.nValue20 = kFrameValue20;
    info.nSeq = sequence;
    info.nValue02 = time_stamp;
    info.nValue01 = 0;
    // For example, 300 AAC bytes give a 303-byte item and a 322-byte frame. The encoder must
    // report exactly this size, or the frame is dropped, so kFrameOverhead has to match the
    // encoder's layout.
    const int size = length + kFrameOverhead;
    std::vector<uint8_t> frame(static_cast<size_t>(size));
    fmt_enc_state enc;
    int written = 0;
    if (fmt_enc_v3(&info, frame.data(), size, &enc) != FMT_OK ||
        fmt_enc_add(&enc, item.data(), static_cast<int>(item.size())) != FMT_OK ||
        fmt_enc_end(&enc, &written) != FMT_OK || written != size) {
        ZVLOG(ZVLOG_ERROR, "AddQuorHeader enc Quor buf failed!");
        return;
    }
    // The lock is taken again only to hand over the frame, since encoding ran unlocked. main_ is
    // checked again because UnInitEngine may have run in between.
    std::lock_guard<std::mutex> guard(lock_);
    if (main_ != nullptr)
        main_->PlayNetworkFrame(frame.data(), size, static_cast<uint32_t>(player_id),
                                static_cast<uint32_t>(player_id >> 32), cache_figure, 0);
}

// Runs on an engine thread without the engine lock. Each failing step returns its own code, from
// -1 to -5, and nothing reaches the sinks.
int ZVCQuorAudioEngine::SendNetPacket(const uint8_t* data, int length, int, int) {
    fmt_dec_frame frm;
    const int decoded = fmt_dec_v3(data, length, &frm);
    if (decoded != FMT_OK) {
        ZVLOG(ZVLOG_ERROR, "decode quor failed! ecode[%d]!", decoded);
        return -1;
    }
    if (frm.nCodec != FMT_CODEC_AAC) {
        ZVLOG(ZVLOG_ERROR, "quor frame is not aac! codec = %d", frm.nCodec);
        return -2;
    }
    if (frm.cType != 0) {
        ZVLOG(ZVLOG_ERROR, "quor frame is not audio frame! cType = %d", frm.cType);
        return -3;
    }
    const uint8_t* item = nullptr;
    int item_length = 0;
    const int payload = fmt_payload(&frm, &item, &item_length);
    if (payload != FMT_OK) {
        ZVLOG(ZVLOG_ERROR, "quor fmt_payload failed[%d]!", payload);
        return -4;
    }
    // The high nibble of the item's head is the configuration length. For example, a head of 0x26
    // gives 2, so the AAC starts at item + 3.
    const int configuration = item[0] >> 4;
    // An item of exactly configuration + 1 bytes passes and delivers an empty AAC frame.
    if (item_length < configuration + 1) {
        ZVLOG(ZVLOG_ERROR, "quor fmt_payload length invalid!");
        return -5;
    }
    const uint8_t* aac = item + configuration + 1;
    const int aac_length = item_length - configuration - 1;
    int sample_rate = record_rate_.load();
    int samples = kAacFrameSamples;
    // Corrects the default rate and 1024-sample length from the frame's own configuration when it
    // can be read.
    FrameTiming(item + 1, configuration, &sample_rate, &samples);
    const auto now = static_cast<int64_t>(clock_ ? clock_() : zvf_gettimems());
    // The stamp follows the samples counted on the time line, anchored at now, not each frame's
    // arrival time.
    const int64_t stamp = record_timeline_.stamp(now, samples, sample_rate);
    // Both sinks receive the same frame and stamp. Each pointer is loaded once, so a sink swapped
    // mid-call does not see half a delivery.
    if (ZVIAudioRecordCallback* sink = record_sink_.load())
        sink->onRecordAAC(aac, aac_length, stamp);
    if (ZVIAudioRecordCallback* sink = test_sink_.load())
        sink->onRecordAAC(aac, aac_length, stamp);
    return 0;
}

// Restarting the time line keeps stamps from mixing the old clock's anchor with the new one.
void ZVCQuorAudioEngine::SetClockForTesting(Clock clock) {
    clock_ = std::move(clock);
    record_timeline_.restart();
}

int ZVCQuorAudioEngine::OnNetEvent(int) {
    return 0;
}

// Registered under the record-idle kind; it leaves the samples untouched and reports success.
int ZVCQuorAudioEngine::RecordIdleCallback(int, int16_t*, int*, quor::AudioFormat*, void*) {
    return 0;
}

int ZVCQuorAudioEngine::RecordPcmCallback(int, int16_t* samples, int* length, quor::AudioFormat*,
                                          void* user) {
    auto* engine = static_cast<ZVCQuorAudioEngine*>(user);
    if (engine == nullptr || samples == nullptr || length == nullptr || *length <= 0)
        return -1;
    // The blocks right after a play starts are dropped whole.
    int skip = engine->skip_blocks_.load();
    while (skip > 0) {
        if (engine->skip_blocks_.compare_exchange_weak(skip, skip - 1))
            return 0;
    }
    // The sink gets the real sound before the mute below takes effect.
    if (ZVIAudioRecordCallback* sink = engine->record_sink_.load())
        sink->onRecordPCM(samples, *length, engine->record_rate_.load(),
                          engine->record_channels_.load(), static_cast<int64_t>(zvf_gettimems()));
    // Zeroed after the host had the sound: the engine encodes silence.
    if (engine->muted_.load())
        std::memset(samples, 0, static_cast<size_t>(*length));
    return 0;
}

int ZVCQuorAudioEngine::PlayMixCallback(int, int16_t* samples, int* length,
                                        quor::AudioFormat* format, void* user) {
    auto* engine = static_cast<ZVCQuorAudioEngine*>(user);
    if (engine == nullptr || samples == nullptr || length == nullptr || *length <= 0 ||
        format == nullptr)
        return -1;
    std::shared_ptr<ZVIAudioPlayerCallback> callback;
    {
        std::lock_guard<std::mutex> guard(engine->player_callback_lock_);
        // Locking the weak pointer keeps the callback alive through the call below, even if
        // SetPlayerCallback replaces it, and the call runs outside player_callback_lock_.
        callback = engine->player_callback_.lock();
    }
    if (callback)
        callback->onPlayMixPCM(samples, *length, format->sample_rate, format->channels,
                               static_cast<int64_t>(zvf_gettimems()));
    return 0;
}

void ZVCQuorAudioEngine::EnableMic(bool enabled) {
    std::lock_guard<std::mutex> guard(lock_);
    // Always stored. It reaches the engine now only while recording; otherwise StartAudioRecord
    // applies it.
    mic_enabled_ = enabled;
    if (recording_ && main_ != nullptr)
        main_->EnableMic(enabled);
}

// Null texts become empty ones. A request equal to the current one is ignored, so a repeat does
// not hook again.
void ZVCQuorAudioEngine::OpenSystemVoiceInput(const char* first, const char* second, uint8_t flag) {
    CAudioACcompany::Request request;
    request.first = first != nullptr ? first : "";
    request.second = second != nullptr ? second : "";
    request.flag = flag;
    std::lock_guard<std::mutex> guard(lock_);
    if (voice_requested_ && request == voice_request_)
        return;
    voice_request_ = request;
    voice_requested_ = true;
    // Without a running recording the request only waits for the next StartAudioRecord.
    if (recording_)
        accompany_.ApplyRequest(voice_request_);
}

void ZVCQuorAudioEngine::CloseSystemVoiceInput() {
    // Reading the atomic before locking lets a call with no active request return without the
    // engine lock.
    if (!voice_requested_)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    voice_requested_ = false;
    // Outside a recording there is no hook to remove; clearing the flag keeps the next start from
    // hooking.
    if (recording_)
        accompany_.Unhook();
}

void ZVCQuorAudioEngine::SetSystemVoiceVolume(int volume) {
    // Changes only the flag and takes no engine lock; the next recording start reads it.
    voice_requested_ = volume != 0;
    accompany_.SetVolume(volume);
}

int ZVCQuorAudioEngine::SystemVoiceHookKindForTesting() {
    return accompany_.hook_kind();
}

void ZVCQuorAudioEngine::SetMute(bool muted) {
    // Read once per PCM block by RecordPcmCallback, so a change applies from the next block.
    muted_ = muted;
}

void ZVCQuorAudioEngine::SetPlayerCallback(std::weak_ptr<ZVIAudioPlayerCallback> callback) {
    std::lock_guard<std::mutex> guard(player_callback_lock_);
    player_callback_ = std::move(callback);
}

void ZVCQuorAudioEngine::SetAudioRecordCallback(ZVIAudioRecordCallback* sink) {
    ZVLOG(ZVLOG_DEBUG, "SetAudioRecordCallback");
    // Stored atomically, because SendNetPacket and RecordPcmCallback load it on engine threads for
    // each frame or block.
    record_sink_ = sink;
}

void ZVCQuorAudioEngine::SetTestMicRecordCallback(ZVIAudioRecordCallback* sink) {
    ZVLOG(ZVLOG_DEBUG, "SetTestMicRecordCallback");
    test_sink_ = sink;
}

int ZVCQuorAudioEngine::GetPlayStatistics() {
    std::lock_guard<std::mutex> guard(lock_);
    if (main_ == nullptr)
        return 0;
    // Sized in 32-bit words from the record's byte size. The result is the fifth word, and it is 0
    // when the engine writes nothing.
    int32_t record[quor::kStatisticsRecordSize / 4] = {};
    main_->GetStatistics(record);
    return record[4];
}

int ZVCQuorAudioEngine::GetPlayCacheFigure() {
    std::lock_guard<std::mutex> guard(lock_);
    if (main_ == nullptr)
        return 0;
    int count = 0;
    main_->GetPlayInfoCount(&count);
    // Keeps the count between 0 and kMaxPlayInfoRecords so the engine writes no more records than
    // the buffer holds. For example, 15 becomes 10 and -1 becomes 0.
    count = std::min(std::max(count, 0), kMaxPlayInfoRecords);
    int32_t records[kMaxPlayInfoRecords * quor::kPlayInfoRecordSize / 4] = {};
    main_->GetPlayInfo(records, &count);
    // The third word, which belongs to the first record; it stays 0 when no record is written.
    return records[2];
}

// Only stored here. The values reach the engine at the next StartEngineLocked.
void ZVCQuorAudioEngine::SetJitterParameters(int first, int low, int high) {
    std::lock_guard<std::mutex> guard(lock_);
    jitter_first_ = first;
    jitter_low_ = low;
    jitter_high_ = high;
}

void ZVCQuorAudioEngine::GetJitterParameters(int* first, int* low, int* high) {
    std::lock_guard<std::mutex> guard(lock_);
    if (first != nullptr)
        *first = jitter_first_;
    if (low != nullptr)
        *low = jitter_low_;
    if (high != nullptr)
        *high = jitter_high_;
}

// Counts recorders plus players; a user whose start failed is never included.
unsigned ZVCQuorAudioEngine::RunningCountForTesting() {
    std::lock_guard<std::mutex> guard(lock_);
    return running_count_;
}
