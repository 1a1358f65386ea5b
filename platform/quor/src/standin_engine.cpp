// The stand-in engine (see standin_engine.h and README.md). One lock guards
// the engine's state; callbacks into the facade are made without it, each
// registration counted while it runs so that an unregister can wait for
// its calls to return.
#include "standin_engine.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quor_standin {
namespace {

// Each tick of the clock thread captures one slice of microphone sound and mixes one block of
// playback.
constexpr int kTickMs = 20;
// 48000 / (1000 / 20) = 960 mono samples at the mix rate make one 20 ms tick.
constexpr int kMixBlock = kMixRate / (1000 / kTickMs);  // samples a tick
// A player holds at most this much decoded sound; older sound goes first.
constexpr size_t kMaxPlayerSamples = kMixRate * 5;
// The microphone additions queue holds at most this much.
constexpr size_t kMaxMixInputSamples = kMixRate * 10;
// A raw play input fills at most this many bytes a pull.
constexpr int kRawInputBytes = 16384;
// A device record holds the name in its first half and the id in its second half, each kNameBytes
// long.
constexpr int kNameBytes = quor::kDeviceRecordSize / 2;

// Maps a record rate to the value BuildFrame packs into bits 4 to 6 of the codec byte; any rate
// not listed gets the same value as 8000.
int RateCode(int rate) {
    switch (rate) {
        case 8000:
            return 0;
        case 16000:
            return 2;
        case 24000:
            return 4;
        case 32000:
            return 6;
        case 48000:
            return 7;
        default:
            return 0;
    }
}

// The engine frame of one recorded AAC frame: options 0x3F, type 0, codec
// 11, one item of the configuration byte, the AudioSpecificConfig and the
// raw frame.
std::vector<uint8_t> BuildFrame(const uint8_t asc[2], const std::vector<uint8_t>& aac, int channels,
                                int rate, uint16_t sequence, uint32_t stamp) {
    // The item is the configuration byte, the two AudioSpecificConfig bytes and the AAC frame, so
    // its two-byte length prefix counts 3 bytes more than the frame.
    const size_t item = 3 + aac.size();
    std::vector<uint8_t> frame = {
        0x00,
        0x03,
        0x3F,
        0x02,
        static_cast<uint8_t>((channels > 1 ? 0x80 : 0) | RateCode(rate) << 4 | 11),
        static_cast<uint8_t>(sequence >> 8),
        static_cast<uint8_t>(sequence),
        static_cast<uint8_t>(stamp >> 24),
        static_cast<uint8_t>(stamp >> 16),
        static_cast<uint8_t>(stamp >> 8),
        static_cast<uint8_t>(stamp),
        0,
        0,
        0,
        0,
        static_cast<uint8_t>(item >> 8),
        static_cast<uint8_t>(item),
        static_cast<uint8_t>(channels > 1 ? 0x27 : 0x26),
        asc[0],
        asc[1]};
    // The raw AAC bytes follow the AudioSpecificConfig directly; the two zero bytes appended after
    // them lie outside the item length, so ParseFrame leaves them unread.
    frame.insert(frame.end(), aac.begin(), aac.end());
    frame.push_back(0);
    frame.push_back(0);
    return frame;
}

// The defaults mark fields a frame did not carry: sequence and stamp stay -1 when their option
// bits are clear, and Note logs them that way.
struct ParsedFrame {
    int codec = 0;
    int sequence = -1;
    long long stamp = -1;
    const uint8_t* item = nullptr;
    int item_length = 0;
};

// Reads what the engine needs of a frame to play: codec and first item.
bool ParseFrame(const uint8_t* frame, int length, ParsedFrame* out) {
    // Only frames whose second byte has 3 in its low four bits are read; BuildFrame always writes
    // 0x03 there.
    if (frame == nullptr || length < 3 || (frame[1] & 15) != 3)
        return false;
    const uint8_t options = frame[2];
    int at = 3;
    int skip = 0;
    // Each extension byte adds to the bytes skipped before the item: one per set bit among 0x40,
    // 0x20 and 0x10, two per set bit among 0x08 and 0x04, and four per set bit among 0x02 and
    // 0x01. For example, ext 0x05 adds 2 + 4 = 6. Bit 0x80 chains another extension byte.
    if (options & 0x80) {
        uint8_t ext = 0;
        do {
            if (at >= length)
                return false;
            ext = frame[at++];
            skip += (ext & 0x70 ? ((ext >> 6 & 1) + (ext >> 5 & 1) + (ext >> 4 & 1)) : 0) +
                    2 * ((ext >> 3 & 1) + (ext >> 2 & 1)) + 4 * ((ext >> 1 & 1) + (ext & 1));
        } while (ext & 0x80);
    }
    // Option 0x20 adds one byte that is skipped unread, so reading the fields starts one byte
    // after it.
    const int value20 = (options & 0x20) ? 1 : 0;
    // For BuildFrame's options 0x3F this is 1 + 1 + 2 + 4 + 4 = 12 bytes: the skipped byte, the
    // codec byte, the sequence, the stamp and four zero bytes.
    const int fields = value20 + ((options & 0x10) ? 1 : 0) + ((options & 0x04) ? 2 : 0) +
                       ((options & 0x02) ? 4 : 0) + ((options & 0x01) ? 4 : 0);
    // All fixed fields and extension bytes must lie inside the frame before any of them is read,
    // so the reads below stay in bounds.
    if (length - at < fields + skip)
        return false;
    int field = at + value20;
    if (options & 0x10)
        out->codec = frame[field++] & 15;
    if (options & 0x04) {
        out->sequence = frame[field] << 8 | frame[field + 1];
        field += 2;
    }
    // The first byte is widened to long long before the shift so that a top bit set in it gives a
    // positive stamp.
    if (options & 0x02)
        out->stamp = static_cast<long long>(frame[field]) << 24 | frame[field + 1] << 16 |
                     frame[field + 2] << 8 | frame[field + 3];
    // The 4-byte field under option 0x01 is counted in the skip but never read.
    at += fields + skip;
    // Without a length prefix, the item runs to the end of the frame.
    int left = length - at;
    int item = left;
    // Option 0x08 selects a two-byte big-endian item length and takes precedence over 0x40's
    // one-byte length. BuildFrame's 0x3F selects the two-byte form.
    const int prefix = (options & 0x08) ? 2 : (options & 0x40) ? 1 : 0;
    if (left < prefix)
        return false;
    if (prefix == 2)
        item = frame[at] << 8 | frame[at + 1];
    else if (prefix == 1)
        item = frame[at];
    at += prefix;
    left -= prefix;
    // An empty item, or one that claims more bytes than remain, rejects the whole frame.
    if (item <= 0 || item > left)
        return false;
    out->item = frame + at;
    out->item_length = item;
    return true;
}

// Each char becomes one wchar_t with the same value; no multibyte decoding is done.
std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

}  // namespace

// Closes the log only if Open managed to create the file.
CallLog::~CallLog() {
    if (file_ != nullptr)
        std::fclose(file_);
}

// The origin is the engine's creation time, so each logged time is measured from when the engine
// was built.
void CallLog::Open(const std::string& path, Clock::time_point origin) {
    origin_ = origin;
    file_ = std::fopen(path.c_str(), "w");
}

// Called from any thread; the mutex keeps each line whole and in order.
void CallLog::Write(const char* operation, const char* format, ...) {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ == nullptr)
        return;
    // The time is taken inside the lock, so the times on successive lines never go down.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin_).count();
    char arguments[512];
    va_list list;
    va_start(list, format);
    // Arguments longer than 511 characters are cut short rather than overflowing the buffer.
    std::vsnprintf(arguments, sizeof(arguments), format, list);
    va_end(list);
    // Each line is "ms operation arguments"; the space before the arguments is left out when they
    // are empty.
    std::fprintf(file_, "%lld %s%s%s\n", static_cast<long long>(ms), operation,
                 arguments[0] ? " " : "", arguments);
    // The file is flushed on every line, so the log is complete even if the process dies.
    std::fflush(file_);
}

// With no script path, or when the script fails to load, script_ keeps its defaults, so no
// devices, failures or events are set up.
Engine::Engine(const char* script_path) : created_(Clock::now()) {
    if (script_path != nullptr && script_path[0] != '\0')
        LoadScriptFile(script_path);
    // Devices take their ids from one counter shared by both directions, so no speaker and
    // microphone ever share an id.
    for (const std::string& name : script_.speakers)
        devices_[quor::kDirectionSpeaker].push_back({name, NewDeviceId(quor::kDirectionSpeaker)});
    for (const std::string& name : script_.mics)
        devices_[quor::kDirectionMic].push_back({name, NewDeviceId(quor::kDirectionMic)});
    failures_ = script_.failures;
    SetStall(script_.stall_every_ms, script_.stall_ms);
    // A WAV playout path replaces the device output; if the WAV cannot be opened, playback is
    // mixed but written nowhere.
    if (!script_.playout_wav.empty()) {
        playout_ = std::make_unique<WavWriter>();
        if (!playout_->Open(script_.playout_wav, kMixRate, 1))
            playout_.reset();
    } else {
        device_playout_ = std::make_unique<SdlPlayout>();
    }
    // The clock thread starts at once but idles until Start sets started_.
    clock_ = std::thread([this] { ClockThread(); });
    if (!script_.events.empty())
        events_ = std::thread([this] { EventThread(); });
}

// Sets quit_ under the lock, so both threads' waits see it when they wake.
Engine::~Engine() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
        started_ = false;
    }
    wake_.notify_all();
    // The event thread is joined first; it exits as soon as quit_ wakes its timed wait.
    if (events_.joinable())
        events_.join();
    clock_.join();
}

void Engine::LoadScriptFile(const char* script_path) {
    std::string error;
    Script loaded;
    // A script that fails to load leaves script_usable_ false, and Start then returns -1.
    if (!LoadScript(script_path, &loaded, &error)) {
        std::fprintf(stderr, "quor stand-in: %s\n", error.c_str());
        script_usable_ = false;
        return;
    }
    // The script is copied into script_ only after it has fully parsed, so a failed load leaves no
    // partial state.
    script_ = loaded;
    if (!script_.calls_path.empty())
        calls_.Open(script_.calls_path, created_);
    // The microphone WAV is read once here at the mix rate; Capture then resamples it by stepping
    // through it.
    if (script_.mic_is_wav) {
        std::string reason;
        if (!ReadWavMono(script_.mic_wav, kMixRate, &mic_wav_, &reason)) {
            std::fprintf(stderr, "quor stand-in: %s:%d: %s\n", script_path, script_.mic_wav_line,
                         reason.c_str());
            script_usable_ = false;
        }
    }
}

// The counter is not locked here; it is used from the constructor and from FireEvent, which calls
// it while holding lock_.
std::string Engine::NewDeviceId(int direction) {
    return (direction == quor::kDirectionMic ? "quor-mic-" : "quor-speaker-") +
           std::to_string(next_device_number_++);
}

// Formats the arguments once, then passes them through "%s", so any '%' in them is written
// literally.
void Engine::Note(const char* operation, const char* format, ...) {
    char arguments[512];
    va_list list;
    va_start(list, format);
    std::vsnprintf(arguments, sizeof(arguments), format, list);
    va_end(list);
    calls_.Write(operation, "%s", arguments);
}

// Each entry with times > 0 fails that many calls and then is skipped, letting a later entry for
// the same operation apply. An entry with negative times fails every call. A return of 0 means no
// scripted failure.
int Engine::Failure(const char* operation) {
    std::lock_guard<std::mutex> guard(failures_lock_);
    // failures_lock_ keeps this apart from lock_, so operations can check for failures whether or
    // not they hold lock_.
    for (ScriptFailure& failure : failures_) {
        if (failure.operation != operation || failure.times == 0)
            continue;
        if (failure.times > 0)
            --failure.times;
        return failure.code;
    }
    return 0;
}

// *out is cleared first, so every failing path leaves it null.
int Engine::QueryInterface(const char* id, void** out) {
    if (out == nullptr)
        return -1;
    *out = nullptr;
    if (id == nullptr)
        return -1;
    Note("query_interface", "\"%s\"", id);
    // Each static_cast yields the pointer adjusted to that base, which is what the caller must use
    // for that interface.
    if (std::strcmp(id, quor::kMainInterfaceId) == 0)
        *out = static_cast<quor::IMainInterface*>(this);
    else if (std::strcmp(id, quor::kDataInterfaceId) == 0)
        *out = static_cast<quor::IDataInterface*>(this);
    else if (std::strcmp(id, quor::kJitterInterfaceId) == 0)
        *out = static_cast<quor::CQUORJitterCtrl*>(this);
    else if (std::strcmp(id, quor::kStatInterfaceId) == 0)
        *out = static_cast<quor::CQUOREngieStatInterface*>(this);
    return *out != nullptr ? 0 : -1;
}

// Initialisation does nothing but log and report any scripted failure.
int Engine::Initialise() {
    Note("initialise", "%s", "");
    return Failure("initialise");
}

int Engine::Uninitialise() {
    Note("uninitialise", "%s", "");
    return Failure("uninitialise");
}

void Engine::SetNetworkSink(quor::CNetworkSink* sink) {
    Note("set_network_sink", "%d", sink != nullptr);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Capture reads sink_ under lock_ to decide whether to record at all; the sending path
        // uses its own copy below.
        sink_ = sink;
    }
    // The caller may free the old sink once this returns: a send to it in
    // progress on the clock thread is waited for, as unregistering waits for
    // a callback (the sink itself may change the sink from its send).
    std::unique_lock<std::mutex> guard(callbacks_lock_);
    // The send path reads sending_sink_ under callbacks_lock_, so after this line no new send
    // reaches the old sink.
    sending_sink_ = sink;
    // The clock thread's own send is counted in sink_sends_, so waiting there would never end.
    if (std::this_thread::get_id() != clock_thread_id_)
        callbacks_done_.wait(guard, [&] { return sink_sends_ == 0; });
}

void Engine::SetCaptureOptionPair(int first, int second) {
    Note("capture_option_pair", "%d %d", first, second);
}

// Start checks the scripted failure first, then whether the script was usable.
int Engine::Start() {
    Note("start", "%s", "");
    if (const int failure = Failure("start"))
        return failure;
    if (!script_usable_)
        return -1;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A second Start while running changes nothing and does not bump the generation.
        if (started_)
            return 0;
        started_ = true;
        // The generation lets the clock thread see a Stop followed by a Start between two ticks:
        // its inner loop ends, and the device is reopened and the timing restarted.
        ++start_generation_;
    }
    wake_.notify_all();
    return 0;
}

// Returns at once: a tick in progress finishes on the clock thread, so a
// stop never waits for a callback that may wait for its caller.
int Engine::Stop() {
    Note("stop", "%s", "");
    if (const int failure = Failure("stop"))
        return failure;
    std::lock_guard<std::mutex> guard(lock_);
    // The clock thread sees this at its next wait and stops ticking; a WAV playout is flushed
    // then.
    started_ = false;
    return 0;
}

void Engine::SetRecordFormat(int sample_rate, int channels) {
    Note("set_record_format", "%d %d", sample_rate, channels);
    // An out-of-range format is logged and ignored, keeping the previous one.
    if (sample_rate < 8000 || sample_rate > 96000 || channels < 1 || channels > 2)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    // The new format is applied on the next tick's Capture, and ProcessBlock rebuilds the encoder
    // when the format differs.
    record_rate_ = sample_rate;
    record_channels_ = channels;
}

void Engine::SetEncoderOption(int option, int value) {
    Note("encoder_option", "%d %d", option, value);
}

// The second argument is only logged; the bitrate takes effect when ProcessBlock next checks its
// encoder.
void Engine::SetEncodeBitrate(int bits_per_second, int unused) {
    Note("set_encode_bitrate", "%d %d", bits_per_second, unused);
    std::lock_guard<std::mutex> guard(lock_);
    bitrate_ = bits_per_second;
}

// Both control getters hand out members of the engine, so the controls live as long as the engine.
int Engine::GetSpeakerControl(quor::ISpeakerControl** control) {
    Note("get_speaker_control", "%s", "");
    if (control == nullptr)
        return -1;
    *control = nullptr;
    if (const int failure = Failure("get_speaker_control"))
        return failure;
    *control = &speaker_control_;
    return 0;
}

int Engine::GetMicControl(quor::IMicControl** control) {
    Note("get_mic_control", "%s", "");
    if (control == nullptr)
        return -1;
    *control = nullptr;
    if (const int failure = Failure("get_mic_control"))
        return failure;
    *control = &mic_control_;
    return 0;
}

void Engine::EnableMic(bool enabled) {
    Note("enable_mic", "%d", enabled);
    std::lock_guard<std::mutex> guard(lock_);
    mic_enabled_ = enabled;
}

bool Engine::IsMicEnabled() {
    Note("is_mic_enabled", "%s", "");
    std::lock_guard<std::mutex> guard(lock_);
    return mic_enabled_;
}

void Engine::SetActive(bool active) {
    Note("set_active", "%d", active);
    std::lock_guard<std::mutex> guard(lock_);
    active_ = active;
}

void Engine::SetDeviceNotification(quor::IDeviceNotification* notification) {
    Note("set_device_notification", "%d", notification != nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    notification_ = notification;
}

void Engine::ClearNotifications() {
    Note("clear_notifications", "%s", "");
    std::lock_guard<std::mutex> guard(lock_);
    notification_ = nullptr;
}

// The cache figure is the player's buffered sound in ms after this frame. The last argument is
// only logged.
int Engine::PlayNetworkFrame(const uint8_t* frame, int length, uint32_t player_low,
                             uint32_t player_high, int* cache_figure, int unused) {
    // The two 32-bit halves make one 64-bit player id, high half first.
    const uint64_t player = static_cast<uint64_t>(player_high) << 32 | player_low;
    ParsedFrame parsed;
    // The call is logged before the checks, so rejected frames appear in the log too, with
    // sequence and stamp -1 when unread.
    const bool readable = ParseFrame(frame, length, &parsed);
    Note("play_network_frame", "%d %llu %d %d %lld", length,
         static_cast<unsigned long long>(player), unused, parsed.sequence, parsed.stamp);
    if (const int failure = Failure("play_network_frame"))
        return failure;
    if (!readable)
        return -1;
    // Only codec 11 is played; any other codec returns -2 without creating a player.
    if (parsed.codec != 11)
        return -2;
    // The high nibble of the item's first byte is the length of the configuration that follows.
    // For a frame built by BuildFrame, 0x26 or 0x27 gives 2, the two AudioSpecificConfig bytes.
    const int configuration = parsed.item[0] >> 4;
    if (parsed.item_length < configuration + 1)
        return -1;
    // Decoding runs under lock_, so Mix waits for it.
    std::lock_guard<std::mutex> guard(lock_);
    Player& state = players_[player];
    // A player's decoder is opened once, from its first readable frame; after a failed open it is
    // never retried, and its frames are counted but add no sound.
    if (!state.decoder && !state.decoder_failed) {
        state.decoder = std::make_unique<AacDecoder>();
        if (!state.decoder->Open(parsed.item + 1, configuration)) {
            state.decoder.reset();
            state.decoder_failed = true;
        }
    }
    std::vector<int16_t> decoded;
    if (state.decoder)
        state.decoder->Decode(parsed.item + 1 + configuration,
                              parsed.item_length - 1 - configuration, &decoded);
    state.buffered.insert(state.buffered.end(), decoded.begin(), decoded.end());
    // The oldest sound is dropped down to 5 s, 240000 samples. For example, 250000 buffered
    // samples lose the first 10000.
    while (state.buffered.size() > kMaxPlayerSamples)
        state.buffered.pop_front();
    ++state.frames;
    ++frames_played_;
    if (cache_figure != nullptr)
        *cache_figure = static_cast<int>(state.buffered.size() * 1000 / kMixRate);
    return 0;
}

// The four switches are stored under the lock and only logged; nothing else shown reads them.
void Engine::SwitchA(bool on) {
    Note("switch_a", "%d", on);
    std::lock_guard<std::mutex> guard(lock_);
    switches_[0] = on;
}
void Engine::SwitchB(bool on) {
    Note("switch_b", "%d", on);
    std::lock_guard<std::mutex> guard(lock_);
    switches_[1] = on;
}
void Engine::SwitchC(bool on) {
    Note("switch_c", "%d", on);
    std::lock_guard<std::mutex> guard(lock_);
    switches_[2] = on;
}
void Engine::SwitchD(bool on) {
    Note("switch_d", "%d", on);
    std::lock_guard<std::mutex> guard(lock_);
    switches_[3] = on;
}

int Engine::EnableAGC(bool on) {
    Note("enable_agc", "%d", on);
    if (const int failure = Failure("enable_agc"))
        return failure;
    std::lock_guard<std::mutex> guard(lock_);
    agc_ = on;
    return 0;
}

// Counts every player that has sent a frame; players are never removed in this file.
int Engine::GetPlayInfoCount(int* count) {
    Note("get_play_info_count", "%s", "");
    if (count == nullptr)
        return -1;
    if (const int failure = Failure("get_play_info_count"))
        return failure;
    std::lock_guard<std::mutex> guard(lock_);
    *count = static_cast<int>(players_.size());
    return 0;
}

// Each record: player id (two halves), cache in ms, frames taken, playing.
int Engine::GetPlayInfo(void* records, int* count) {
    // *count is the number of records the buffer holds on entry and the number written on return.
    Note("get_play_info", "%d", count != nullptr ? *count : -1);
    if (records == nullptr || count == nullptr || *count < 0)
        return -1;
    if (const int failure = Failure("get_play_info"))
        return failure;
    std::lock_guard<std::mutex> guard(lock_);
    int written = 0;
    auto* out = static_cast<uint8_t*>(records);
    // Players beyond the caller's capacity are left out, and the call still returns 0.
    for (const auto& [id, player] : players_) {
        if (written == *count)
            break;
        // The last three words are zero, filling the record to kPlayInfoRecordSize.
        const int32_t words[8] = {static_cast<int32_t>(id & 0xFFFFFFFFu),
                                  static_cast<int32_t>(id >> 32),
                                  static_cast<int32_t>(player.buffered.size() * 1000 / kMixRate),
                                  static_cast<int32_t>(player.frames),
                                  player.playing,
                                  0,
                                  0,
                                  0};
        static_assert(sizeof(words) == quor::kPlayInfoRecordSize, "play-info record");
        // Records are packed back to back at kPlayInfoRecordSize bytes each.
        std::memcpy(out + written * quor::kPlayInfoRecordSize, words, sizeof(words));
        ++written;
    }
    *count = written;
    return 0;
}

// Words: blocks recorded, frames sent, players, AGC, frames played.
int Engine::GetStatistics(void* record) {
    Note("get_statistics", "%s", "");
    if (record == nullptr)
        return -1;
    if (const int failure = Failure("get_statistics"))
        return failure;
    std::lock_guard<std::mutex> guard(lock_);
    // Words after the five that are set stay zero.
    int32_t words[quor::kStatisticsRecordSize / 4] = {};
    words[0] = static_cast<int32_t>(blocks_recorded_);
    words[1] = static_cast<int32_t>(frames_sent_);
    words[2] = static_cast<int32_t>(players_.size());
    words[3] = agc_;
    words[4] = static_cast<int32_t>(frames_played_);
    std::memcpy(record, words, sizeof(words));
    return 0;
}

// The scripted failure is checked before the null callback, so a scripted code wins over -1.
int Engine::RegisterCallback(int kind, quor::DataCallback callback, void* user) {
    Note("register_callback", "%d", kind);
    if (const int failure = Failure("register_callback"))
        return failure;
    if (callback == nullptr)
        return -1;
    std::lock_guard<std::mutex> guard(callbacks_lock_);
    for (const auto& registration : registrations_) {
        // One registration per kind and function: a repeat only updates
        // the user data.
        if (registration->kind == kind && registration->callback == callback) {
            registration->user = user;
            return 0;
        }
    }
    // Held by shared_ptr, so a snapshot in ForEachRegistration keeps an entry alive after it is
    // erased here.
    auto registration = std::make_shared<Registration>();
    registration->kind = kind;
    registration->callback = callback;
    registration->user = user;
    registrations_.push_back(registration);
    return 0;
}

int Engine::UnregisterCallback(int kind, quor::DataCallback callback) {
    Note("unregister_callback", "%d", kind);
    if (const int failure = Failure("unregister_callback"))
        return failure;
    std::unique_lock<std::mutex> guard(callbacks_lock_);
    auto found =
        std::find_if(registrations_.begin(), registrations_.end(), [&](const auto& registration) {
            return registration->kind == kind && registration->callback == callback;
        });
    // Unregistering a kind and function that was never registered returns -1.
    if (found == registrations_.end())
        return -1;
    std::shared_ptr<Registration> registration = *found;
    registrations_.erase(found);
    // Set under callbacks_lock_, so ForEachRegistration makes no new call to this entry after this
    // line.
    registration->removed = true;
    // A callback that unregisters itself cannot wait for itself.
    if (std::this_thread::get_id() != clock_thread_id_)
        callbacks_done_.wait(guard, [&] { return registration->running == 0; });
    return 0;
}

int Engine::StopKind(int kind) {
    Note("stop_kind", "%d", kind);
    return Failure("stop_kind");
}

// A null format is logged without its fields and rejected; otherwise the format is only logged,
// and the result is any scripted failure.
int Engine::SetFormat(int kind, const quor::AudioFormat* format) {
    if (format == nullptr) {
        Note("set_format", "%d", kind);
        return -1;
    }
    Note("set_format", "%d %d %d %d", kind, format->sample_rate, format->channels,
         format->bits_per_sample);
    return Failure("set_format");
}

void Engine::SetFirstParameter(int value) {
    Note("set_first_parameter", "%d", value);
    std::lock_guard<std::mutex> guard(lock_);
    // The priming time is kept between 0 and 5000 ms; Mix turns it into samples.
    jitter_first_ = std::clamp(value, 0, 5000);
}

void Engine::SetRange(int low, int high, int step) {
    Note("set_range", "%d %d %d", low, high, step);
    std::lock_guard<std::mutex> guard(lock_);
    // The step is only logged.
    jitter_low_ = low;
    jitter_high_ = high;
}

int Engine::Reserved() {
    Note("stat_reserved", "%s", "");
    return 0;
}

template <typename Call>
void Engine::ForEachRegistration(int kind, Call call) {
    // The list is copied under the lock and then called without it, so a callback may register or
    // unregister, even itself, without deadlock.
    std::vector<std::shared_ptr<Registration>> of_kind;
    {
        std::lock_guard<std::mutex> guard(callbacks_lock_);
        for (const auto& registration : registrations_)
            if (registration->kind == kind)
                of_kind.push_back(registration);
    }
    for (const auto& registration : of_kind) {
        void* user = nullptr;
        {
            std::lock_guard<std::mutex> guard(callbacks_lock_);
            // The removed flag is checked again just before each call, so an entry unregistered by
            // an earlier callback in the same pass is skipped.
            if (registration->removed)
                continue;
            ++registration->running;
            user = registration->user;
        }
        // The user data read under the lock is passed, so a repeated RegisterCallback that changes
        // it takes effect on the next call.
        call(registration->callback, user);
        {
            std::lock_guard<std::mutex> guard(callbacks_lock_);
            --registration->running;
        }
        // Wakes UnregisterCallback and SetNetworkSink waiters, which recheck their counters.
        callbacks_done_.notify_all();
    }
}

void Engine::ClockThread() {
    pthread_setname_np(pthread_self(), "quor_clock");
    {
        // Stored under callbacks_lock_ because UnregisterCallback and SetNetworkSink compare
        // against it under that lock.
        std::lock_guard<std::mutex> guard(callbacks_lock_);
        clock_thread_id_ = std::this_thread::get_id();
    }
    std::unique_lock<std::mutex> guard(lock_);
    while (!quit_) {
        // Sleeps until Start or the destructor; a spurious wake-up is absorbed by the predicate.
        wake_.wait(guard, [&] { return quit_ || started_; });
        if (quit_)
            break;
        // The generation is taken at the start of a run; a Start after a Stop changes it and ends
        // this run.
        const uint64_t generation = start_generation_;
        if (device_playout_) {
            guard.unlock();
            // Opening the device may block, so lock_ is released while it runs.
            device_playout_->Open(kMixRate);
            guard.lock();
        }
        // Ticks are timed from an absolute start, so time spent inside a tick does not build up
        // into drift.
        auto next = Clock::now();
        int64_t tick = 0;
        while (!quit_ && started_ && generation == start_generation_) {
            // Capture and Mix take lock_ themselves, and callbacks must run without it.
            guard.unlock();
            Capture(tick);
            Mix();
            ++tick;
            next += std::chrono::milliseconds(kTickMs);
            // A machine too busy to run this thread: the missed ticks
            // follow at once, their frames in a burst.
            const int stall_every_ms = stall_every_ms_.load();
            // Stalls fall every stall_every_ms / 20 ticks, at least every tick. For example, every
            // 1000 ms stalls once in 50 ticks.
            if (stall_every_ms > 0 && tick % std::max(1, stall_every_ms / kTickMs) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms_.load()));
            guard.lock();
            // A deadline already past returns at once, so ticks missed in a stall run back to back
            // until the schedule is met.
            wake_.wait_until(guard, next, [&] { return quit_ || !started_; });
        }
        if (playout_) {
            guard.unlock();
            // Each stop flushes the WAV, so the file is readable while the engine is idle.
            playout_->Flush();
            guard.lock();
        }
    }
    guard.unlock();
    // Runs after the loop, on the thread that used the device.
    if (device_playout_)
        device_playout_->LeaveThread();
}

// pending_, tone_phase_ and mic_position_ are touched only on the clock thread, so they need no
// lock.
void Engine::Capture(int64_t tick) {
    int rate = 0;
    int channels = 0;
    int bitrate = 0;
    std::vector<int16_t> additions;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // With no sink or the microphone disabled, nothing is recorded; the partial block is
        // dropped, and queued microphone additions are left for later.
        if (sink_ == nullptr || !mic_enabled_) {
            pending_.clear();
            return;
        }
        rate = record_rate_;
        channels = record_channels_;
        bitrate = bitrate_;
        // At most one tick, 960 samples at 48 kHz, of queued additions is taken per tick.
        const size_t wanted = std::min(mix_input_.size(), static_cast<size_t>(kMixBlock));
        additions.assign(mix_input_.begin(), mix_input_.begin() + static_cast<long>(wanted));
        mix_input_.erase(mix_input_.begin(), mix_input_.begin() + static_cast<long>(wanted));
    }
    // Frames this tick, counted so the per-tick rounding never drifts. At 11025 Hz, ticks
    // alternate between 220 and 221 frames; at 16000 Hz each tick gives 320.
    const int frames = static_cast<int>((tick + 1) * rate / 50 - tick * rate / 50);
    std::vector<int16_t> added;
    if (!additions.empty())
        ToMono(additions.data(), static_cast<int>(additions.size()), kMixRate, 1, rate, &added);
    // dBFS to a linear peak: -6 dBFS gives about 32767 × 0.501, about 16422.
    const double amplitude = 32767.0 * std::pow(10.0, script_.tone_dbfs / 20.0);
    // An empty microphone WAV falls back to the tone.
    const bool tone = !script_.mic_is_wav || mic_wav_.empty();
    // The tone turns by one step a sample: a sine and a cosine a tick and
    // the angle-sum rule between them, rather than a sine a sample (the
    // clock thread's largest cost after the encoder). Over a tick the
    // rule drifts far less than one sample value.
    const double step = 2 * M_PI * script_.tone_hz / rate;
    const double step_sine = std::sin(step), step_cosine = std::cos(step);
    double sine = tone ? std::sin(tone_phase_) : 0, cosine = tone ? std::cos(tone_phase_) : 0;
    for (int i = 0; i < frames; ++i) {
        double value = 0;
        if (!tone) {
            // The WAV is read at the mix rate and stepped by 48000 / rate samples per frame,
            // taking the sample below the position. At 16000 Hz this is every third sample,
            // wrapping at the end.
            value = mic_wav_[static_cast<size_t>(mic_position_) % mic_wav_.size()];
            mic_position_ = std::fmod(mic_position_ + static_cast<double>(kMixRate) / rate,
                                      static_cast<double>(mic_wav_.size()));
        } else {
            value = amplitude * sine;
            const double next_sine = sine * step_cosine + cosine * step_sine;
            cosine = cosine * step_cosine - sine * step_sine;
            sine = next_sine;
        }
        if (static_cast<size_t>(i) < added.size())
            value += added[static_cast<size_t>(i)];
        // The tone plus additions is rounded and clamped to 16 bits, then the same value is
        // written once per channel, interleaved.
        const auto sample = static_cast<int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
        for (int channel = 0; channel < channels; ++channel)
            pending_.push_back(sample);
    }
    if (tone)
        tone_phase_ = std::fmod(tone_phase_ + frames * step, 2 * M_PI);
    const size_t block = static_cast<size_t>(quor::kRecordBlockSamples) * channels;
    // Only whole blocks are processed; any remainder waits in pending_ for the next tick.
    while (pending_.size() >= block) {
        std::vector<int16_t> samples(pending_.begin(), pending_.begin() + static_cast<long>(block));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(block));
        ProcessBlock(samples.data(), rate, channels, bitrate);
    }
}

// Runs on the clock thread with no locks held; it reports the block raw, then encodes it and sends
// the frames.
void Engine::ProcessBlock(int16_t* block, int rate, int channels, int bitrate) {
    const int bytes = quor::kRecordBlockSamples * channels * 2;
    int peak = 0;
    for (int i = 0; i < quor::kRecordBlockSamples * channels; ++i)
        peak = std::max(peak, std::abs(static_cast<int>(block[i])));
    // Both the idle and PCM record kinds receive the unencoded block, with its length in bytes and
    // its format.
    for (int kind :
         {static_cast<int>(quor::kDataRecordIdle), static_cast<int>(quor::kDataRecordPcm)}) {
        ForEachRegistration(kind, [&](quor::DataCallback callback, void* user) {
            int length = bytes;
            quor::AudioFormat format = {rate, channels, 16};
            callback(0, block, &length, &format, user);
        });
    }
    // The encoder is rebuilt whenever rate, channels or bitrate differ from those it was opened
    // with. While Open keeps failing, encoder_ stays null and a new attempt is made on every
    // block.
    if (!encoder_ || encoder_rate_ != rate || encoder_channels_ != channels ||
        encoder_bitrate_ != bitrate) {
        encoder_ = std::make_unique<AacEncoder>();
        encoder_rate_ = rate;
        encoder_channels_ = channels;
        encoder_bitrate_ = bitrate;
        if (!encoder_->Open(rate, channels, bitrate))
            encoder_.reset();
    }
    std::vector<std::vector<uint8_t>> frames;
    if (encoder_)
        encoder_->Encode(block, &frames);
    uint32_t sent = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++blocks_recorded_;
        level_[quor::kDirectionMic] = peak;
        // The count before this block numbers its frames, so sequence numbers run on across
        // blocks.
        sent = frames_sent_;
        frames_sent_ += static_cast<uint32_t>(frames.size());
    }
    for (const auto& aac : frames) {
        // The sequence is the frame count's low 16 bits, and the stamp advances 1024 per frame.
        // For example, frame 3 has stamp 3072.
        const auto frame = BuildFrame(encoder_->audio_specific_config(), aac, channels, rate,
                                      static_cast<uint16_t>(sent), sent * 1024u);
        ++sent;
        quor::CNetworkSink* sink = nullptr;
        {
            std::lock_guard<std::mutex> guard(callbacks_lock_);
            sink = sending_sink_;
            // Counting the send under the same lock as SetNetworkSink's swap lets that call wait
            // until no send to the old sink is left.
            if (sink != nullptr)
                ++sink_sends_;
        }
        if (sink == nullptr)
            break;  // taken away during the block
        // The send runs without locks, so the sink may call back into the engine, even to change
        // the sink.
        sink->SendNetPacket(frame.data(), static_cast<int>(frame.size()), 0, 0);
        {
            std::lock_guard<std::mutex> guard(callbacks_lock_);
            --sink_sends_;
        }
        callbacks_done_.notify_all();
    }
}

void Engine::Mix() {
    // The reused member buffers keep the tick from allocating after the first.
    std::vector<int32_t>& sum = mix_sum_;
    // Sums are 32-bit, so several players can add up past 16 bits before the final clamp.
    sum.assign(kMixBlock, 0);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // For example, a priming time of 60 ms means 2880 samples.
        const size_t prime = static_cast<size_t>(jitter_first_) * kMixRate / 1000;
        for (auto& [id, player] : players_) {
            // A silent player starts only once it has buffered the priming amount, at least one
            // sample; after it runs dry, it must prime again.
            if (!player.playing && player.buffered.size() >= std::max<size_t>(prime, 1))
                player.playing = true;
            if (!player.playing)
                continue;
            const size_t taken = std::min(player.buffered.size(), static_cast<size_t>(kMixBlock));
            for (size_t i = 0; i < taken; ++i)
                sum[i] += player.buffered[i];
            player.buffered.erase(player.buffered.begin(),
                                  player.buffered.begin() + static_cast<long>(taken));
            if (player.buffered.empty())
                player.playing = false;
        }
    }
    ForEachRegistration(quor::kDataRawPlayInput, [&](quor::DataCallback callback, void* user) {
        std::vector<int16_t>& pulled = mix_pulled_;
        // The buffer is zeroed so that samples the callback leaves unwritten are silence.
        pulled.assign(kRawInputBytes / 2, 0);
        int length = kRawInputBytes;
        quor::AudioFormat format = {0, 0, 0};
        const int result = callback(0, pulled.data(), &length, &format, user);
        // A failing result, an out-of-range length or an unsupported format drops this input for
        // the tick without affecting the mix.
        if (result != 0 || length <= 0 || length > kRawInputBytes || format.bits_per_sample != 16 ||
            format.channels < 1 || format.channels > 2 || format.sample_rate < kMinInputRate ||
            format.sample_rate > kMaxInputRate)
            return;
        std::vector<int16_t>& mono = mix_mono_;
        mono.clear();
        // Whole frames only: 16384 bytes of 16-bit stereo is 4096 frames.
        ToMono(pulled.data(), length / 2 / format.channels, format.sample_rate, format.channels,
               kMixRate, &mono);
        // Only the first 960 resampled samples, one tick at the mix rate, are mixed; the rest is
        // dropped.
        for (size_t i = 0; i < mono.size() && i < sum.size(); ++i)
            sum[i] += mono[i];
    });
    std::vector<int16_t>& mix = mix_block_;
    mix.resize(kMixBlock);
    int peak = 0;
    // Each summed sample is clamped to 16 bits, and the peak is taken from the clamped values.
    for (int i = 0; i < kMixBlock; ++i) {
        mix[static_cast<size_t>(i)] =
            static_cast<int16_t>(std::clamp(sum[static_cast<size_t>(i)], -32768, 32767));
        peak = std::max(peak, std::abs(static_cast<int>(mix[static_cast<size_t>(i)])));
    }
    ForEachRegistration(quor::kDataPlayMix, [&](quor::DataCallback callback, void* user) {
        int length = kMixBlock * 2;
        quor::AudioFormat format = {kMixRate, 1, 16};
        callback(0, mix.data(), &length, &format, user);
    });
    // A WAV playout takes precedence; the constructor creates at most one of the two.
    if (playout_)
        playout_->Write(mix.data(), kMixBlock);
    else if (device_playout_)
        device_playout_->Write(mix.data(), kMixBlock);
    std::lock_guard<std::mutex> guard(lock_);
    // The speaker level is the last tick's peak, read by DeviceLevel.
    level_[quor::kDirectionSpeaker] = peak;
}

void Engine::EventThread() {
    // Copied and stable-sorted, so events at the same time fire in script order.
    std::vector<ScriptEvent> events = script_.events;
    std::stable_sort(events.begin(), events.end(),
                     [](const ScriptEvent& a, const ScriptEvent& b) { return a.at_ms < b.at_ms; });
    for (const ScriptEvent& event : events) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            // Deadlines are measured from the engine's creation, not from Start; a past deadline
            // fires at once. Only quit_ ends the wait early.
            if (wake_.wait_until(guard, created_ + std::chrono::milliseconds(event.at_ms),
                                 [&] { return quit_; }))
                return;
        }
        FireEvent(event);
    }
}

// The device list is changed under lock_, but the notification is called without it, so the
// handler may call back into the engine.
void Engine::FireEvent(const ScriptEvent& event) {
    std::string id;
    quor::IDeviceNotification* notification = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<Device>& devices = devices_[event.direction];
        // A removal index outside the list is ignored.
        if (event.remove >= 0 && static_cast<size_t>(event.remove) < devices.size()) {
            id = devices[static_cast<size_t>(event.remove)].id;
            devices.erase(devices.begin() + event.remove);
        }
        if (event.has_name) {
            devices.push_back({event.name, NewDeviceId(event.direction)});
            // A removal event reports the removed device's id, or the added one's if nothing was
            // removed. Any other kind reports the newly added device whenever there is one.
            if (event.kind != quor::kDeviceRemoved || id.empty())
                id = devices.back().id;
        }
        notification = notification_;
    }
    if (notification == nullptr)
        return;
    // Without a removal or a name, the id is empty and an empty string is sent.
    const std::wstring wide = Widen(id);
    switch (event.kind) {
        case quor::kDeviceArrived:
            notification->OnDeviceArrived(event.direction, nullptr, wide.c_str());
            break;
        case quor::kDeviceRemoved:
            notification->OnDeviceRemoved(event.direction, nullptr, wide.c_str());
            break;
        // Any kind other than arrival or removal is reported as a state change.
        default:
            notification->OnDeviceStateChanged(event.direction, nullptr, wide.c_str());
            break;
    }
}

int Engine::DeviceCount(int direction, int* count) {
    const char* operation =
        direction == quor::kDirectionMic ? "mic_get_device_count" : "speaker_get_device_count";
    Note(operation, "%s", "");
    if (count == nullptr)
        return -1;
    std::lock_guard<std::mutex> guard(lock_);
    *count = static_cast<int>(devices_[direction].size());
    return Failure(operation);
}

int Engine::DeviceRecord(int direction, int index, char* record) {
    const char* operation =
        direction == quor::kDirectionMic ? "mic_get_device_record" : "speaker_get_device_record";
    Note(operation, "%d", index);
    if (record == nullptr)
        return -1;
    if (const int failure = Failure(operation))
        return failure;
    std::lock_guard<std::mutex> guard(lock_);
    const std::vector<Device>& devices = devices_[direction];
    if (index < 0 || static_cast<size_t>(index) >= devices.size())
        return -1;
    // The record is zeroed first, so the short fields end in zeros.
    std::memset(record, 0, quor::kDeviceRecordSize);
    const Device& device = devices[static_cast<size_t>(index)];
    // A name of kNameBytes or more fills its half without a terminator, as
    // a real engine's long device name can: the reader must bound it.
    std::memcpy(record, device.name.data(), std::min(device.name.size(), size_t(kNameBytes)));
    // At most kNameBytes - 1 bytes are copied into the zeroed half, so the id always ends with a
    // terminator.
    std::strncpy(record + kNameBytes, device.id.c_str(), kNameBytes - 1);
    return 0;
}

void Engine::SelectDevice(int direction, int index) {
    Note(direction == quor::kDirectionMic ? "mic_select_device" : "speaker_select_device", "%d",
         index);
    std::lock_guard<std::mutex> guard(lock_);
    // The index is stored as given, with no range check.
    selected_[direction] = index;
}

int Engine::DeviceVolume(int direction, int* volume) {
    const char* operation =
        direction == quor::kDirectionMic ? "mic_get_volume" : "speaker_get_volume";
    Note(operation, "%s", "");
    if (volume == nullptr)
        return -1;
    if (const int failure = Failure(operation))
        return failure;
    std::lock_guard<std::mutex> guard(lock_);
    *volume = volume_[direction];
    return 0;
}

void Engine::SetDeviceVolume(int direction, int volume) {
    Note(direction == quor::kDirectionMic ? "mic_set_volume" : "speaker_set_volume", "%d", volume);
    std::lock_guard<std::mutex> guard(lock_);
    // Volume is kept between 0 and 100.
    volume_[direction] = std::clamp(volume, 0, 100);
}

int Engine::DeviceLevel(int direction, int* level) {
    const char* operation =
        direction == quor::kDirectionMic ? "mic_get_level" : "speaker_get_level";
    Note(operation, "%s", "");
    if (level == nullptr)
        return -1;
    if (const int failure = Failure(operation))
        return failure;
    std::lock_guard<std::mutex> guard(lock_);
    *level = level_[direction];
    return 0;
}

// Negative values become 0, turning stalls off; the fields are atomics, which the clock thread
// reads without lock_.
void Engine::SetStall(int every_ms, int stall_ms) {
    stall_ms_ = std::max(stall_ms, 0);
    stall_every_ms_ = std::max(every_ms, 0);
}

// Returns the frames accepted: 0 for invalid input or when the queue would pass 10 s, and all
// frames otherwise.
int Engine::MixInput(const int16_t* samples, int frames, int sample_rate, int channels) {
    if (samples == nullptr || frames <= 0 || sample_rate < kMinInputRate ||
        sample_rate > kMaxInputRate || channels < 1 || channels > kMaxInputChannels)
        return 0;
    std::vector<int16_t> mono;
    // Conversion runs before the lock is taken, keeping lock_ held briefly.
    ToMono(samples, frames, sample_rate, channels, kMixRate, &mono);
    std::lock_guard<std::mutex> guard(lock_);
    // A batch that would overflow 480000 samples is refused whole rather than cut short.
    if (mix_input_.size() + mono.size() > kMaxMixInputSamples)
        return 0;
    mix_input_.insert(mix_input_.end(), mono.begin(), mono.end());
    return frames;
}

int MicControl::GetDeviceCount(int* count) {
    return engine_->DeviceCount(quor::kDirectionMic, count);
}
int MicControl::GetDeviceRecord(int index, char* record) {
    return engine_->DeviceRecord(quor::kDirectionMic, index, record);
}
void MicControl::SelectDevice(int index) {
    engine_->SelectDevice(quor::kDirectionMic, index);
}
int MicControl::GetVolume(int* volume) {
    return engine_->DeviceVolume(quor::kDirectionMic, volume);
}
void MicControl::SetVolume(int volume) {
    engine_->SetDeviceVolume(quor::kDirectionMic, volume);
}
// Muting is only logged and does not silence capture.
int MicControl::SetMuted(bool muted) {
    engine_->Note("mic_set_muted", "%d", muted);
    return 0;
}
int MicControl::SetBoost(bool boost) {
    engine_->Note("mic_set_boost", "%d", boost);
    return 0;
}
// Boost is always reported as off.
int MicControl::GetBoost(bool* boost) {
    engine_->Note("mic_get_boost", "%s", "");
    if (boost != nullptr)
        *boost = false;
    return 0;
}
int MicControl::GetLevel(int* level) {
    return engine_->DeviceLevel(quor::kDirectionMic, level);
}

int SpeakerControl::GetDeviceCount(int* count) {
    return engine_->DeviceCount(quor::kDirectionSpeaker, count);
}
int SpeakerControl::GetDeviceRecord(int index, char* record) {
    return engine_->DeviceRecord(quor::kDirectionSpeaker, index, record);
}
void SpeakerControl::SelectDevice(int index) {
    engine_->SelectDevice(quor::kDirectionSpeaker, index);
}
int SpeakerControl::GetVolume(int* volume) {
    return engine_->DeviceVolume(quor::kDirectionSpeaker, volume);
}
void SpeakerControl::SetVolume(int volume) {
    engine_->SetDeviceVolume(quor::kDirectionSpeaker, volume);
}
// Muting is only logged; the mix is not silenced.
int SpeakerControl::SetMuted(bool muted) {
    engine_->Note("speaker_set_muted", "%d", muted);
    return 0;
}
int SpeakerControl::GetLevel(int* level) {
    return engine_->DeviceLevel(quor::kDirectionSpeaker, level);
}

}  // namespace quor_standin
