// The audio engine facade against the engine stand-in (libQUOR.so, loaded
// at run time as the SDK loads it; the AudioEngineLibrary setting names it
// here). Each test runs in a process of its own (ctest), since the facade
// is one instance for the process and the stand-in reads its script when
// the facade creates the engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/ZVAudioEngine/core/AudioCodec/AACCodec/AACEncoder/FAACEncoder/ZVCFAACEncoder.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "audio/ZVAudioEngine/core/ZVCAudioConfig.h"
#include "audio/ZVAudioEngine/core/ZVCAudioRecordProcessor.h"
#include "audio/ZVAudioEngine/core/ZVCPlayProcessor.h"
#include "basic/log/zvlog.h"
#include "peers/audio.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/process.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;

// 48 kHz mono AAC-LC.
const uint8_t kConfig48kMono[2] = {0x11, 0x88};

// Log lines from every test in the process go here; the lock is needed because the engine's own
// threads log while the test thread reads.
std::mutex g_log_lock;
std::vector<std::string> g_log_lines;

// A null text is stored as an empty line, so Logged never dereferences it.
void CaptureLog(const zvclogger_info*, const char* text) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log_lines.push_back(text != nullptr ? text : "");
}

// Matches a substring anywhere in any captured line, so callers pass a distinctive fragment of the
// message.
bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    return std::any_of(g_log_lines.begin(), g_log_lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    });
}

// Collects what a recorder delivers. Every member takes the lock, because the engine calls in from
// its own thread while the test reads the results.
class RecordSink : public ZVIAudioRecordCallback {
public:
    void onRecordAAC(const uint8_t* data, int length, int64_t) override {
        std::lock_guard<std::mutex> guard(lock_);
        aac_.emplace_back(data, data + length);
    }
    void onRecordPCM(const int16_t* data, int length, int sample_rate, int channels,
                     int64_t) override {
        std::lock_guard<std::mutex> guard(lock_);
        ++blocks_;
        last_length_ = length;
        rate_ = sample_rate;
        channels_ = channels;
        // `length` is in bytes, so length / 2 int16 samples are kept; a 2,048-byte block holds
        // 1,024 mono samples.
        pcm_.insert(pcm_.end(), data, data + length / 2);
    }
    // The number of AAC frames received, which the tests poll to wait for progress.
    size_t frames() {
        std::lock_guard<std::mutex> guard(lock_);
        return aac_.size();
    }
    size_t blocks() {
        std::lock_guard<std::mutex> guard(lock_);
        return blocks_;
    }
    std::vector<peers::Bytes> aac() {
        std::lock_guard<std::mutex> guard(lock_);
        return aac_;
    }
    std::vector<int16_t> pcm() {
        std::lock_guard<std::mutex> guard(lock_);
        return pcm_;
    }
    // Reports the format of the most recent PCM block only; it is 0 until one arrives.
    void Format(int* rate, int* channels, int* length) {
        std::lock_guard<std::mutex> guard(lock_);
        *rate = rate_;
        *channels = channels_;
        *length = last_length_;
    }

private:
    std::mutex lock_;
    std::vector<peers::Bytes> aac_;
    std::vector<int16_t> pcm_;
    size_t blocks_ = 0;
    int last_length_ = 0;
    int rate_ = 0;
    int channels_ = 0;
};

// Only the mix callback is recorded; plain PCM and AAC deliveries are accepted and dropped.
class PlayerSink : public ZVIAudioPlayerCallback {
public:
    void onPlayAAC(const uint8_t*, int, int64_t) override {}
    bool onPlayPCM(const int16_t*, int, int, int, int64_t) override { return true; }
    bool onPlayMixPCM(const int16_t* pcm, int length, int sample_rate, int channels,
                      int64_t) override {
        std::lock_guard<std::mutex> guard(lock_);
        ++blocks_;
        rate_ = sample_rate;
        channels_ = channels;
        // As with recording, the length is in bytes and becomes length / 2 samples.
        mix_.insert(mix_.end(), pcm, pcm + length / 2);
        return true;
    }
    size_t blocks() {
        std::lock_guard<std::mutex> guard(lock_);
        return blocks_;
    }
    std::vector<int16_t> mix() {
        std::lock_guard<std::mutex> guard(lock_);
        return mix_;
    }
    int rate() {
        std::lock_guard<std::mutex> guard(lock_);
        return rate_;
    }
    int channels() {
        std::lock_guard<std::mutex> guard(lock_);
        return channels_;
    }

private:
    std::mutex lock_;
    std::vector<int16_t> mix_;
    size_t blocks_ = 0;
    int rate_ = 0;
    int channels_ = 0;
};

// The AAC frames decoded by ffmpeg (ADTS headers added from the config).
std::vector<int16_t> DecodeFrames(const peers::TempDir& dir,
                                  const std::vector<peers::Bytes>& frames,
                                  const std::string& name) {
    // Raw frames carry no headers, so each one gets an ADTS header built from the 48 kHz mono
    // config and its own size before the stream is written and decoded to 48 kHz. A failed write
    // yields an empty vector, which the callers' size checks catch.
    peers::Bytes stream;
    for (const auto& frame : frames) {
        const peers::Bytes header =
            peers::AdtsHeader(kConfig48kMono, static_cast<int>(frame.size()));
        stream.insert(stream.end(), header.begin(), header.end());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const std::string path = dir.File(name + ".aac");
    if (!peers::WriteFile(path, stream))
        return {};
    return peers::DecodeAudio(path, 48000);
}

// The last `count` frames, or all of them when fewer exist; the min keeps the iterator inside the
// vector.
std::vector<peers::Bytes> Tail(const std::vector<peers::Bytes>& frames, size_t count) {
    return std::vector<peers::Bytes>(
        frames.end() - static_cast<long>(std::min(count, frames.size())), frames.end());
}

class QuorEngine : public ::testing::Test {
protected:
    // With level 0 every message reaches CaptureLog; the call log and play-out paths live in the
    // test's temporary folder.
    void SetUp() override {
        zvclogger_set_appender(&CaptureLog);
        zvclogger_set_min_level(0);
        calls_ = dir_.File("calls.txt");
        playout_ = dir_.File("playout.wav");
    }
    // Detaches the appender so nothing logs into the capture once the test has finished.
    void TearDown() override { zvclogger_set_appender(nullptr); }

    // Writes the settings and the stand-in's script, then makes the facade.
    // The hook service stand-in runs `hook_lines` (its call log is added).
    ZVCQuorAudioEngine* Engine(const std::string& script_lines = "",
                               const std::string& library = QUOR_LIBRARY,
                               const std::string& hook_lines = "",
                               const std::string& hook_library = AUDIOHOOK_LIBRARY) {
        // The settings file names the engine and hook libraries. All three environment variables
        // must be set before GetInstance, because the engine reads its settings and script when
        // the facade creates it, and the facade exists once per process.
        const std::string settings = dir_.File("settings.reg");
        EXPECT_TRUE(peers::WriteText(settings,
                                     "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                     "\"AudioEngineLibrary\"=\"" +
                                         library + "\"\n\"AudioHookLibrary\"=\"" + hook_library +
                                         "\"\n"));
        // The last argument 1 overwrites any earlier value.
        setenv("PAVOK_REGISTRY_FILE", settings.c_str(), 1);
        hook_calls_ = dir_.File("hook_calls.txt");
        const std::string hook_script = dir_.File("hook.txt");
        // The hook script's first line tells it where to write its call log; `hook_lines` follow.
        EXPECT_TRUE(peers::WriteText(hook_script, "calls path=" + hook_calls_ + "\n" + hook_lines));
        setenv("PAVOK_AUDIOHOOK_SCRIPT", hook_script.c_str(), 1);
        const std::string script = dir_.File("script.txt");
        EXPECT_TRUE(peers::WriteText(
            script, "calls path=" + calls_ + "\nplayout wav=" + playout_ + "\n" + script_lines));
        setenv("PAVOK_QUOR_SCRIPT", script.c_str(), 1);
        return ZVCQuorAudioEngine::GetInstance();
    }

    // The call log's lines without their times (the hook service's when
    // `path` names it).
    std::vector<std::string> Calls(const std::string& path = "") {
        // Each line loses its first space-separated field, the time: "12.5 start" becomes "start".
        // A last line without a newline is still kept.
        std::vector<std::string> lines;
        std::string text = peers::ReadText(path.empty() ? calls_ : path);
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            const size_t space = line.find(' ');
            lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        return lines;
    }
    // `mark` is a line count taken earlier; clamping it to the current size keeps the iterator
    // valid if the log is shorter.
    std::vector<std::string> CallsSince(size_t mark) {
        auto lines = Calls();
        return std::vector<std::string>(
            lines.begin() + static_cast<long>(std::min(mark, lines.size())), lines.end());
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static bool HasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
        // rfind(prefix, 0) only looks at position 0, so this is a starts-with test.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }

    // Reads the hook service's log, written at the path given in its script.
    std::vector<std::string> HookCalls() { return Calls(hook_calls_); }

    // Each test gets its own temporary folder, so call logs and play-out files never mix between
    // tests.
    peers::TempDir dir_;
    std::string calls_;
    std::string playout_;
    std::string hook_calls_;
};

TEST_F(QuorEngine, RecordingDeliversTheToneAsAacAndPcm) {
    // The engine's microphone plays a 1 kHz tone at -12 dB.
    auto* engine = Engine("mic tone=1000 level=-12\n");
    RecordSink sink;
    engine->SetAudioRecordCallback(&sink);
    ASSERT_TRUE(engine->StartAudioRecord(11, 48000, 1, nullptr));
    // A second start with the same id is refused while the first is running.
    EXPECT_FALSE(engine->StartAudioRecord(11, 48000, 1, nullptr));
    // At 46.875 frames a second, 100 frames take a little over two seconds.
    ASSERT_TRUE(peers::WaitUntil([&] { return sink.frames() >= 100; }, 20s));
    engine->StopAudioRecord(11);
    engine->SetAudioRecordCallback(nullptr);

    int rate = 0;
    int channels = 0;
    int length = 0;
    sink.Format(&rate, &channels, &length);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 1);
    // One AAC frame per 1,024-sample block: 46.875 frames a second at 48 kHz.
    EXPECT_EQ(length, 2048);
    // Each PCM block is encoded into one frame, so the two counts differ by at most the block in
    // flight.
    EXPECT_NEAR(static_cast<double>(sink.frames()), static_cast<double>(sink.blocks()), 2.0);

    EXPECT_GT(peers::ToneShare(sink.pcm(), 48000, 1000), 0.9);
    const auto decoded = DecodeFrames(dir_, sink.aac(), "tone");
    // Over 48,000 samples means more than a second of audio decoded; the 440 Hz check below makes
    // sure the high 1 kHz share is the recorded tone and not a general level.
    ASSERT_GT(decoded.size(), 48000u);
    EXPECT_GT(peers::ToneShare(decoded, 48000, 1000), 0.5);
    EXPECT_LT(peers::ToneShare(decoded, 48000, 440), 0.01);

    // These calls show the facade set up the engine for 48 kHz mono and a 64,000 bit-per-second
    // encode.
    const auto calls = Calls();
    EXPECT_TRUE(Has(calls, "capture_option_pair 1 1"));
    EXPECT_TRUE(Has(calls, "set_record_format 48000 1"));
    EXPECT_TRUE(Has(calls, "encoder_option 4108 0"));
    EXPECT_TRUE(Has(calls, "set_encode_bitrate 64000 0"));
}

TEST_F(QuorEngine, MutedRecordingEncodesSilenceWhileTheSinkHearsTheTone) {
    // With no mic line the script still records the 1 kHz tone checked below.
    auto* engine = Engine();
    RecordSink sink;
    engine->SetAudioRecordCallback(&sink);
    engine->SetMute(true);
    ASSERT_TRUE(engine->StartAudioRecord(12, 48000, 1, nullptr));
    ASSERT_TRUE(peers::WaitUntil([&] { return sink.frames() >= 50; }, 20s));
    engine->StopAudioRecord(12);

    // Muting applies only on the way to the encoder: the sink's PCM stays loud while the decoded
    // AAC stays below an RMS of 30.
    EXPECT_GT(peers::Rms(sink.pcm()), 3000.0);
    EXPECT_GT(peers::ToneShare(sink.pcm(), 48000, 1000), 0.9);
    const auto decoded = DecodeFrames(dir_, sink.aac(), "muted");
    // 24,000 samples is half a second; 50 frames make about a second.
    ASSERT_GT(decoded.size(), 24000u);
    EXPECT_LT(peers::Rms(decoded), 30.0);
}

TEST_F(QuorEngine, SendNetPacketJudgesHandBuiltFrames) {
    auto* engine = Engine();
    RecordSink sink;
    engine->SetAudioRecordCallback(&sink);
    struct Case {
        const char* what;
        peers::Bytes frame;
        int result;
    };
    // Each malformed frame is expected to return its own negative code, from -1 for the too-short
    // and wrong-version frames to -5 for an item that is too short.
    const std::vector<Case> cases = {
        {"one byte", {0x00}, -1},
        {"two bytes", {0x00, 0x03}, -1},
        {"version 2", {0x00, 0x02, 0x10, 0x0B, 0x20, 0, 0}, -1},
        {"codec 10", {0x00, 0x03, 0x10, 0x0A, 0x20, 0, 0}, -2},
        {"frame type 2", {0x20, 0x03, 0x10, 0x0B, 0x20, 0, 0}, -3},
        {"item past the end", {0x00, 0x03, 0x18, 0x0B, 0x00, 0x09, 0x20}, -4},
        {"item 20 of 2 bytes", {0x00, 0x03, 0x10, 0x0B, 0x20, 0x00}, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peers::Bytes frame = c.frame;
        EXPECT_EQ(engine->SendNetPacket(frame.data(), static_cast<int>(frame.size()), 0, 0),
                  c.result);
    }
    // None of the refused frames reached the sink.
    EXPECT_EQ(sink.frames(), 0u);
    EXPECT_TRUE(Logged("decode quor failed! ecode[-2]!"));
    EXPECT_TRUE(Logged("quor frame is not aac! codec = 10"));
    EXPECT_TRUE(Logged("quor frame is not audio frame! cType = 2"));
    EXPECT_TRUE(Logged("quor fmt_payload length invalid!"));

    // A well-formed frame whose item has no payload is accepted and delivered as one empty AAC
    // frame.
    peers::Bytes empty = {0x00, 0x03, 0x10, 0x0B, 0x20, 0x00, 0x00};
    EXPECT_EQ(engine->SendNetPacket(empty.data(), static_cast<int>(empty.size()), 0, 0), 0);
    ASSERT_EQ(sink.frames(), 1u);
    EXPECT_TRUE(sink.aac()[0].empty());
    engine->SetAudioRecordCallback(nullptr);
}

// The engine's frames are stamped by their samples, whenever they come:
// a stall and the burst after it keep the 1,024-sample spacing, a long
// silence of the engine re-anchors at the clock.
TEST_F(QuorEngine, RecordedFramesAreStampedByTheirSamplesThroughStallsAndGaps) {
    // The facade's clock is replaced by `now`, so every arrival time below is exact and chosen by
    // the test.
    auto* engine = Engine();
    class StampSink : public ZVIAudioRecordCallback {
    public:
        void onRecordAAC(const uint8_t*, int, int64_t time) override { stamps.push_back(time); }
        void onRecordPCM(const int16_t*, int, int, int, int64_t) override {}
        std::vector<int64_t> stamps;
    } sink;
    int64_t now = 5000000;
    engine->SetClockForTesting([&] { return static_cast<uint64_t>(now); });
    engine->SetAudioRecordCallback(&sink);
    // Type 0, version 3, option 0x10 (mono, 48 kHz, AAC), one item: two
    // configuration bytes (AAC-LC, 48000 Hz, mono) and a frame.
    const peers::Bytes frame = {0x00, 0x03, 0x10, 0x7B, 0x20, 0x11, 0x88, 0x21, 0x10};
    auto deliver = [&] {
        EXPECT_EQ(engine->SendNetPacket(frame.data(), static_cast<int>(frame.size()), 0, 0), 0);
    };
    const int64_t start = now;
    auto sample_time = [](int64_t anchor, int64_t index) {
        // The integer time of sample block `index`: 1,024 samples at 48 kHz are 21.33 units, so
        // block 1 is at 21, block 2 at 42 and block 3 at 64.
        return anchor + index * 1024000 / 48000;
    };
    int64_t index = 0;
    for (; index < 10; ++index) {
        // Each of the first ten frames arrives 2 units after its samples' time; the first of them
        // sets the anchor at start + 2.
        now = sample_time(start, index) + 2;
        deliver();
    }
    // Frame 10 should be at start + 213; it arrives 110 late, and the five after it arrive at the
    // same moment, yet all six keep their spacing by samples.
    now = sample_time(start, index) + 110;  // the stall; then a burst
    for (int k = 0; k < 6; ++k, ++index)
        deliver();
    for (; index < 30; ++index) {
        // Frames 16 to 29 arrive 1 unit after their sample time, which is earlier than the
        // anchored stamp start + 2 + their offset; they are still stamped by samples, not by
        // arrival.
        now = sample_time(start, index) + 1;
        deliver();
    }
    // Frame 30 would be at start + 640; the engine is silent for 3,000 more, so the stamps restart
    // at start + 3,640 rather than continuing from start + 2 + 640.
    const int64_t resumed = sample_time(start, index) + 3000;  // the engine was silent
    for (int k = 0; k < 3; ++k) {
        now = sample_time(resumed, k);
        deliver();
    }
    engine->SetAudioRecordCallback(nullptr);
    engine->SetClockForTesting(nullptr);

    // 10 steady frames, 6 in the burst, 14 more and 3 after the silence make 33.
    ASSERT_EQ(sink.stamps.size(), 33u);
    for (size_t i = 1; i < sink.stamps.size(); ++i)
        EXPECT_GT(sink.stamps[i], sink.stamps[i - 1]) << "frame " << i;
    // Anchored where the first frame came, 2 ms after its samples' time.
    for (int64_t i = 0; i < 30; ++i)
        EXPECT_EQ(sink.stamps[static_cast<size_t>(i)], sample_time(start + 2, i)) << "frame " << i;
    for (int64_t k = 0; k < 3; ++k)
        EXPECT_EQ(sink.stamps[static_cast<size_t>(30 + k)], sample_time(resumed, k));
}

TEST_F(QuorEngine, PlayedAacReachesThePlayoutFileAndThePlayerCallback) {
    peers::ClipOptions clip;
    clip.video = "";
    clip.audio = "sine=frequency=440:sample_rate=48000";
    clip.seconds = 2;
    // A 2-second, 440 Hz mono ADTS AAC clip at 48 kHz gives about 94 frames of 1,024 samples,
    // hence the check for more than 80.
    clip.audio_codec = {"-c:a", "aac", "-ac", "1", "-b:a", "64k"};
    clip.format = "adts";
    const std::string clip_path = dir_.File("tone440.aac");
    std::string errors;
    ASSERT_TRUE(peers::MakeClip(clip, clip_path, &errors)) << errors;
    const auto frames = peers::SplitAdts(peers::ReadFile(clip_path));
    ASSERT_GT(frames.size(), 80u);

    auto* engine = Engine();
    auto player = std::make_shared<PlayerSink>();
    // The player callback is shared, so the sink outlives whatever the facade keeps.
    engine->SetPlayerCallback(player);
    ASSERT_TRUE(engine->StartAudioPlay(21));
    int cache = -1;
    for (const auto& frame : frames)
        engine->PlayAudioData(21, 48000, 1, frame.data(), static_cast<int>(frame.size()), &cache);
    EXPECT_GT(cache, 1000);  // about two seconds wait to be played
    EXPECT_GT(engine->GetPlayCacheFigure(), 0);
    // The statistics count each frame handed to the engine, one per call here.
    EXPECT_EQ(engine->GetPlayStatistics(), static_cast<int>(frames.size()));

    // A rate the frame cannot carry is refused after the sequence and time
    // stamp advanced: the next frame carries the sequence after it.
    engine->PlayAudioData(21, 44100, 1, frames[0].data(), static_cast<int>(frames[0].size()),
                          nullptr);
    EXPECT_TRUE(Logged("PlayAudioData: invalid sampleRate[44100]"));
    engine->PlayAudioData(21, 48000, 1, frames[0].data(), static_cast<int>(frames[0].size()),
                          nullptr);
    const auto calls = Calls();
    std::vector<std::string> played;
    for (const auto& line : calls)
        if (line.rfind("play_network_frame", 0) == 0)
            played.push_back(line);
    // Every clip frame and the last 48 kHz frame were played; the 44.1 kHz one was not.
    ASSERT_EQ(played.size(), frames.size() + 1);
    long long first_stamp = 0;
    // The format skips the size and reads the stamp of the first frame, which is played for player
    // 21 with sequence 1.
    ASSERT_EQ(std::sscanf(played[0].c_str(), "play_network_frame %*d 21 0 1 %lld", &first_stamp),
              1);
    // With n frames the clip used sequences 1 to n, the refused frame n + 1, so the last one
    // carries n + 2 and a stamp 1,024 × (n + 1) after the first, kept to 32 bits. The logged size
    // is the AAC frame's plus 22.
    const std::string expected_last =
        "play_network_frame " + std::to_string(frames[0].size() + 22) + " 21 0 " +
        std::to_string(frames.size() + 2) + " " +
        std::to_string((first_stamp + 1024LL * static_cast<long long>(frames.size() + 1)) &
                       0xFFFFFFFFLL);
    EXPECT_EQ(played.back(), expected_last);

    // Player 99 was never started, so its frame is not played and only logged.
    engine->PlayAudioData(99, 48000, 1, frames[0].data(), static_cast<int>(frames[0].size()),
                          nullptr);
    EXPECT_TRUE(Logged("do you forget StartAudioPlay?"));

    // 120 mix blocks are over two seconds of play-out, enough for the tone share to be meaningful.
    ASSERT_TRUE(peers::WaitUntil([&] { return player->blocks() >= 120; }, 20s));
    engine->StopAudioPlay(21);
    EXPECT_EQ(player->rate(), 48000);
    EXPECT_EQ(player->channels(), 1);
    EXPECT_GT(peers::ToneShare(player->mix(), 48000, 440), 0.5);

    int rate = 0;
    int channels = 0;
    ASSERT_TRUE(
        peers::WaitUntil([&] { return peers::ReadWavSamples(playout_).size() >= 96000; }, 10s));
    const auto written = peers::ReadWavSamples(playout_, &rate, &channels);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 1);
    EXPECT_GT(peers::Rms(written), 1000.0);
    EXPECT_GT(peers::ToneShare(written, 48000, 440), 0.5);
}

TEST_F(QuorEngine, TenRecordedBlocksAfterAPlayStartAreNeitherDeliveredNorMuted) {
    auto* engine = Engine();
    RecordSink sink;
    engine->SetAudioRecordCallback(&sink);
    engine->SetMute(true);
    ASSERT_TRUE(engine->StartAudioRecord(31, 48000, 1, nullptr));
    // Frames and blocks both count the recording before play starts, so their difference is the
    // baseline.
    ASSERT_TRUE(peers::WaitUntil([&] { return sink.frames() >= 20; }, 20s));
    // Frames and blocks come from one engine thread, one block and then its
    // frame: their difference is steady but for the block in flight.
    const long before = static_cast<long>(sink.frames()) - static_cast<long>(sink.blocks());
    const size_t frames_before = sink.frames();
    ASSERT_TRUE(engine->StartAudioPlay(32));
    // Waits until 25 blocks past the frames counted at the play start have reached the sink, well
    // past the ten-block window being measured.
    ASSERT_TRUE(peers::WaitUntil([&] { return sink.blocks() + 5 >= frames_before + 30; }, 20s));
    engine->StopAudioPlay(32);
    engine->StopAudioRecord(31);
    const long after = static_cast<long>(sink.frames()) - static_cast<long>(sink.blocks());
    // Ten more frames than PCM blocks: ten recorded blocks were encoded without being delivered to
    // the host.
    EXPECT_NEAR(static_cast<double>(after - before), 10.0, 1.0);

    // Unmuted blocks reached the encoder: the muted stream carries sound.
    const auto decoded = DecodeFrames(dir_, sink.aac(), "skipped");
    // Everything else was muted, so an RMS above 500 can only come from those ten blocks encoded
    // unmuted.
    EXPECT_GT(peers::Rms(decoded), 500.0);
}

TEST_F(QuorEngine, AgcFollowsThePlayersAndStopsRestartTheEngineWhileUsersRemain) {
    auto* engine = Engine();
    ASSERT_TRUE(engine->StartAudioPlay(41));
    // Only calls after this mark belong to the second player's start.
    size_t mark = Calls().size();
    ASSERT_TRUE(engine->StartAudioPlay(42));
    auto calls = CallsSince(mark);
    EXPECT_TRUE(Has(calls, "enable_agc 1"));
    // The exact line "start" must be absent: a second player does not start the engine again.
    EXPECT_FALSE(Has(calls, "start"));  // already running
    EXPECT_EQ(engine->RunningCountForTesting(), 2u);

    mark = Calls().size();
    engine->StopAudioPlay(41);
    calls = CallsSince(mark);
    EXPECT_TRUE(Has(calls, "enable_agc 0"));
    // The restart shows up in the log as a stop followed by a later start.
    const auto stop = std::find(calls.begin(), calls.end(), "stop");
    ASSERT_NE(stop, calls.end());
    EXPECT_NE(std::find(stop, calls.end(), "start"), calls.end());
    EXPECT_FALSE(Has(calls, "unregister_callback 4"));  // a player remains

    mark = Calls().size();
    engine->StopAudioPlay(42);
    calls = CallsSince(mark);
    // The last player stops the engine without a restart and releases its callback and active
    // state.
    EXPECT_TRUE(Has(calls, "stop"));
    EXPECT_FALSE(Has(calls, "start"));
    EXPECT_TRUE(Has(calls, "unregister_callback 4"));
    EXPECT_TRUE(Has(calls, "set_active 0"));
    EXPECT_EQ(engine->RunningCountForTesting(), 0u);
    EXPECT_TRUE(Logged("StopEngine: 0"));
}

TEST_F(QuorEngine, StoppingOneOfTwoRecordersKeepsPcmAndMuting) {
    auto* engine = Engine();
    RecordSink sink;
    RecordSink test_sink;
    engine->SetAudioRecordCallback(&sink);
    engine->SetTestMicRecordCallback(&test_sink);
    // The ids distinguish the two recorders by role only in the comments; both start the same way.
    ASSERT_TRUE(engine->StartAudioRecord(51, 48000, 1, nullptr));  // the push
    ASSERT_TRUE(engine->StartAudioRecord(52, 48000, 1, nullptr));  // the microphone test
    const size_t mark = Calls().size();
    engine->StopAudioRecord(52);
    engine->SetTestMicRecordCallback(nullptr);
    const auto calls = CallsSince(mark);
    // No callback is released while one recorder remains.
    EXPECT_FALSE(HasPrefix(calls, "unregister_callback"));

    // Taken before muting so the wait below measures blocks delivered after it.
    const size_t blocks = sink.blocks();
    engine->SetMute(true);
    const size_t frames = sink.frames();
    ASSERT_TRUE(peers::WaitUntil([&] { return sink.frames() >= frames + 40; }, 20s));
    EXPECT_GE(sink.blocks(), blocks + 35);  // PCM still reaches the host
    // The last 20 of at least 40 new frames, so all of them were encoded after the mute.
    const auto decoded = DecodeFrames(dir_, Tail(sink.aac(), 20), "after");
    ASSERT_FALSE(decoded.empty());
    EXPECT_LT(peers::Rms(decoded), 30.0);  // and muting still silences the air

    const size_t last = Calls().size();
    engine->StopAudioRecord(51);
    const auto final_calls = CallsSince(last);
    // Only the last recorder's stop releases the recording callbacks and the network sink.
    EXPECT_TRUE(Has(final_calls, "unregister_callback 2"));
    EXPECT_TRUE(Has(final_calls, "unregister_callback 6"));
    EXPECT_TRUE(Has(final_calls, "set_network_sink 0"));
    engine->SetAudioRecordCallback(nullptr);
}

TEST_F(QuorEngine, StoppingOneOfTwoPlayersKeepsTheMixCallback) {
    auto* engine = Engine();
    auto player = std::make_shared<PlayerSink>();
    engine->SetPlayerCallback(player);
    ASSERT_TRUE(engine->StartAudioPlay(61));
    ASSERT_TRUE(engine->StartAudioPlay(62));
    // The mix must keep arriving after one of two players stops, checked by 20 more blocks below.
    engine->StopAudioPlay(62);
    const size_t blocks = player->blocks();
    EXPECT_TRUE(peers::WaitUntil([&] { return player->blocks() >= blocks + 20; }, 20s));
    engine->StopAudioPlay(61);
}

TEST_F(QuorEngine, StopOfAPlayerNeverStartedChangesNothing) {
    // The script fails the engine's first start with code 7, once only.
    auto* engine = Engine("fail op=start code=7 times=1\n");
    EXPECT_FALSE(engine->StartAudioPlay(71));  // the engine refused to start
    EXPECT_TRUE(Logged("StartEngine: 7"));
    EXPECT_EQ(engine->RunningCountForTesting(), 0u);
    size_t mark = Calls().size();
    engine->StopAudioPlay(71);
    // A player that never started leaves no engine calls and no running count to undo.
    EXPECT_TRUE(CallsSince(mark).empty());
    EXPECT_EQ(engine->RunningCountForTesting(), 0u);

    // The one scripted failure is used up, so this start succeeds.
    ASSERT_TRUE(engine->StartAudioRecord(72, 48000, 1, nullptr));
    EXPECT_EQ(engine->RunningCountForTesting(), 1u);
    mark = Calls().size();
    // Player 73 was never started: its stop must leave the recorder running.
    engine->StopAudioPlay(73);
    EXPECT_TRUE(CallsSince(mark).empty());
    EXPECT_EQ(engine->RunningCountForTesting(), 1u);
    engine->StopAudioRecord(72);
    EXPECT_EQ(engine->RunningCountForTesting(), 0u);
}

TEST_F(QuorEngine, WithoutTheLibraryEveryOperationIsNeutral) {
    // A library path that does not exist: the facade logs the failure and every call below returns
    // zero, false or an empty name.
    auto* engine = Engine("", dir_.File("no-such-libQUOR.so"));
    EXPECT_TRUE(Logged("InitQuorEngine getAudioEngine failed"));
    EXPECT_FALSE(engine->StartAudioRecord(81, 48000, 1, nullptr));
    EXPECT_FALSE(engine->StartAudioPlay(82));
    EXPECT_EQ(engine->MicDeviceCount(), 0);
    EXPECT_EQ(engine->SpeakerDeviceCount(), 0);
    EXPECT_EQ(engine->MicDeviceName(0), "");
    EXPECT_EQ(engine->MicVolume(), 0);
    EXPECT_EQ(engine->GetPlayCacheFigure(), 0);
    EXPECT_EQ(engine->GetPlayStatistics(), 0);
    const uint8_t frame[4] = {1, 2, 3, 4};
    engine->PlayAudioData(82, 48000, 1, frame, 4, nullptr);
    EXPECT_TRUE(Logged("PlayAudioData: uninit AudioEngine"));
    engine->StopAudioPlay(82);
    // Stopping a recorder that never started returns 0 here.
    EXPECT_EQ(engine->StopAudioRecord(81), 0);
    EXPECT_EQ(engine->RunningCountForTesting(), 0u);
}

TEST_F(QuorEngine, DevicesAreListedSelectedAndFollowedThroughEvents) {
    // Two microphones and one speaker; 1.5 seconds in, an event removes a microphone.
    auto* engine = Engine(
        "device dir=mic name=Desk Microphone\n"
        "device dir=mic name=Headset Microphone\n"
        "device dir=speaker name=Desk Speaker\n"
        "event at_ms=1500 dir=mic kind=1 remove=1\n");
    EXPECT_EQ(engine->MicDeviceCount(), 2);
    EXPECT_EQ(engine->SpeakerDeviceCount(), 1);
    EXPECT_EQ(engine->MicDeviceName(1), "Headset Microphone");
    EXPECT_EQ(engine->SpeakerDeviceName(0), "Desk Speaker");
    EXPECT_EQ(engine->MicDeviceName(5), "");

    size_t mark = Calls().size();
    engine->SelectMicDevice(1);
    // A repeated selection is skipped, so the selection call is counted once.
    engine->SelectMicDevice(1);  // already selected: the engine is not called
    auto calls = CallsSince(mark);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "mic_select_device 1"), 1);

    ASSERT_TRUE(engine->StartAudioRecord(91, 48000, 1, nullptr));
    // The chosen microphone goes while recording: the engine takes the
    // default, and so does the next start.
    mark = Calls().size();
    // The removal arrives while recording, and the engine is told to use the default device, -1.
    ASSERT_TRUE(
        peers::WaitUntil([&] { return Has(CallsSince(mark), "mic_select_device -1"); }, 10s));
    engine->StopAudioRecord(91);
    mark = Calls().size();
    ASSERT_TRUE(engine->StartAudioRecord(92, 48000, 1, nullptr));
    // The removed choice is not restored at the next start: the default is selected again.
    EXPECT_TRUE(Has(CallsSince(mark), "mic_select_device -1"));
    EXPECT_FALSE(Has(CallsSince(mark), "mic_select_device 1"));
    engine->StopAudioRecord(92);

    // Volumes set through the facade read back unchanged.
    engine->SetMicVolume(40);
    EXPECT_EQ(engine->MicVolume(), 40);
    engine->SetSpeakerVolume(70);
    EXPECT_EQ(engine->SpeakerVolume(), 70);
}

TEST_F(QuorEngine, DeviceCountsAreBoundedWhateverTheEngineReports) {
    std::string devices;
    for (int index = 0; index < 300; ++index)
        devices += "device dir=mic name=Mic " + std::to_string(index) + "\n";
    auto* engine = Engine(devices);
    // 300 devices are reported, but the count is capped at 256.
    EXPECT_EQ(engine->MicDeviceCount(), 256);
    // Past the bound a device is still named by its index.
    EXPECT_EQ(engine->MicDeviceName(299), "Mic 299");
}

// PCM of `frames` frames of `channels` channels, every sample `value`.
peers::Bytes SteadyPcm(int frames, int channels, int16_t value) {
    // Little-endian 16-bit samples, every channel of every frame the same; 10,000 becomes 0x10
    // then 0x27.
    peers::Bytes bytes;
    for (int i = 0; i < frames * channels; ++i) {
        bytes.push_back(static_cast<uint8_t>(value));
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8));
    }
    return bytes;
}

// The first sample of each 20-ms block of the mix.
std::vector<int> BlockLevels(const std::vector<int16_t>& mix, size_t blocks) {
    std::vector<int> levels;
    // 960 samples are 20 ms of 48 kHz mono mix; the condition stops at the end of the mix even
    // when fewer blocks exist.
    for (size_t block = 0; block < blocks && block * 960 < mix.size(); ++block)
        levels.push_back(mix[block * 960]);
    return levels;
}

TEST_F(QuorEngine, RawInputSlotsFadeInTheirFirstBlocks) {
    auto* engine = Engine();
    auto player = std::make_shared<PlayerSink>();
    engine->SetPlayerCallback(player);
    const struct {
        uint64_t id;
        int channels;
        std::vector<int> divisors;  // one per block until the fade ends
    } cases[] = {
        {101, 1, {100, 97, 92, 85, 76, 66, 56, 46, 36, 27, 20, 14, 9, 6, 3, 1}},
        {102, 2, {100, 95, 85, 72, 57, 42, 29, 18, 10, 5, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        // Held before the engine pulls: every block comes whole.
        engine->OpenRawAudioInputMode(c.id, 48000, c.channels, 16);
        int buffered = -1;
        // The fade plus three blocks at full level: 19 blocks mono and 14 stereo.
        const size_t blocks = c.divisors.size() + 3;
        const peers::Bytes pcm = SteadyPcm(960 * static_cast<int>(blocks + 1), c.channels, 10000);
        // One block more than needed is pushed so the last block checked is never short: mono 20
        // blocks are 38,400 bytes, stereo 15 blocks are 57,600, both under 65,536.
        engine->pushAudioData(c.id, pcm.data(), static_cast<int>(pcm.size()), &buffered);
        // The buffered amount is reported in milliseconds, 20 per block: 400 for mono, 300 for
        // stereo.
        EXPECT_EQ(buffered, static_cast<int>(blocks + 1) * 20);
        const size_t before = player->mix().size();
        ASSERT_TRUE(engine->StartAudioPlay(c.id));
        ASSERT_TRUE(
            peers::WaitUntil([&] { return player->mix().size() >= before + blocks * 960; }, 10s));
        const auto mix = player->mix();
        const auto levels = BlockLevels(
            std::vector<int16_t>(mix.begin() + static_cast<long>(before), mix.end()), blocks);
        std::vector<int> expected;
        for (int divisor : c.divisors)
            expected.push_back(10000 / divisor);
        // After the fade each block plays at the full 10,000.
        expected.insert(expected.end(), 3, 10000);
        EXPECT_EQ(levels, expected);
        engine->StopAudioPlay(c.id);
        // -2 means the id has no entry at all; -1 later means an entry without a slot.
        EXPECT_EQ(engine->RawInputSlotOfForTesting(c.id), -2);  // closed with the player
    }
}

TEST_F(QuorEngine, RawInputSlotsAreLentTwentyAtATimeAndFadesRestartOnEachOpen) {
    auto* engine = Engine();
    // Opened while the engine is stopped: no slot is pulled.
    for (uint64_t id = 1; id <= 20; ++id) {
        // Ids 1 to 20 take slots 0 to 19 in order.
        engine->OpenRawAudioInputMode(id, 48000, 1, 16);
        EXPECT_EQ(engine->RawInputSlotOfForTesting(id), static_cast<int>(id - 1));
    }
    EXPECT_FALSE(Logged("no idle pcm play callback found!"));
    engine->OpenRawAudioInputMode(21, 48000, 1, 16);
    EXPECT_TRUE(Logged("no idle pcm play callback found!"));
    // The twenty-first entry is kept without a slot.
    EXPECT_EQ(engine->RawInputSlotOfForTesting(21), -1);

    // Closing frees the slot for the next open; the twenty-first keeps none.
    EXPECT_TRUE(engine->CloseRawAudioInputMode(7));
    // A second close of the same id finds no entry and returns false.
    EXPECT_FALSE(engine->CloseRawAudioInputMode(7));
    engine->OpenRawAudioInputMode(22, 48000, 1, 16);
    // The slot freed by id 7 is taken by the next open.
    EXPECT_EQ(engine->RawInputSlotOfForTesting(22), 6);
    int divisor = 0;
    int progress = 0;
    bool used = false;
    // Closing the entry without a slot succeeds and leaves slot 6 with id 22.
    EXPECT_TRUE(engine->CloseRawAudioInputMode(21));
    engine->RawInputSlotForTesting(6, &divisor, &progress, &used);
    EXPECT_TRUE(used);

    // One slot's fade runs (pulled by the engine); the next open restarts it.
    for (uint64_t id = 1; id <= 22; ++id)
        if (id != 2)
            engine->CloseRawAudioInputMode(id);
    // Only id 2 is left, in slot 1; starting its player lets the engine pull that slot.
    ASSERT_TRUE(engine->StartAudioPlay(2));
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            engine->RawInputSlotForTesting(1, &divisor, &progress, &used);
            return divisor == 0;
        },
        10s));
    // The mono fade of 16 blocks takes 320 ms of 20-ms blocks; a divisor of 0 marks the end.
    EXPECT_EQ(progress, 320);
    engine->OpenRawAudioInputMode(3, 48000, 1, 16);
    engine->RawInputSlotForTesting(1, &divisor, &progress, &used);
    EXPECT_TRUE(used);
    // Pulled again at once; within one block of the restart at the most.
    EXPECT_GE(divisor, 97);
    EXPECT_LE(progress, 20);
    engine->StopAudioPlay(2);
    engine->CloseRawAudioInputMode(3);
    // With the player stopped and id 3 closed, no slot remains in use.
    for (int slot = 0; slot < ZVCQuorAudioEngine::kRawInputSlots; ++slot) {
        engine->RawInputSlotForTesting(slot, &divisor, &progress, &used);
        EXPECT_FALSE(used) << slot;
    }
}

TEST_F(QuorEngine, RawInputPushAndPopTakeWholeBlocksOnly) {
    auto* engine = Engine();
    engine->OpenRawAudioInputMode(31, 48000, 1, 16);
    // More than the ring holds: refused whole.
    const peers::Bytes big = SteadyPcm(35000, 1, 5);
    int buffered = -1;
    engine->pushAudioData(31, big.data(), static_cast<int>(big.size()), &buffered);
    EXPECT_EQ(buffered, 0);

    // One byte short of a 20-ms block: nothing comes out and nothing goes.
    const peers::Bytes short_block(1919, 0x11);
    engine->pushAudioData(31, short_block.data(), 1919, &buffered);
    // At 48 kHz mono 16-bit a millisecond is 96 bytes: 1,919 bytes read as 19 ms.
    EXPECT_EQ(buffered, 19);
    std::vector<int16_t> buffer(8192, 7);
    int length = static_cast<int>(buffer.size() * 2);
    int rate = 0;
    int channels = 0;
    int bits = 0;
    // A pop needs a whole 1,920-byte block; with fewer it returns -1 but still reports the block
    // size and the format, and leaves the buffer untouched.
    EXPECT_EQ(engine->popAudioData(31, buffer.data(), &length, &rate, &channels, &bits), -1);
    EXPECT_EQ(length, 1920);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(buffer[0], 7);
    engine->pushAudioData(31, short_block.data(), 1, &buffered);
    // One more byte completes the block: 20 ms.
    EXPECT_EQ(buffered, 20);
    length = static_cast<int>(buffer.size() * 2);
    EXPECT_EQ(engine->popAudioData(31, buffer.data(), &length, &rate, &channels, &bits), 0);
    // The block of 0x11 bytes comes out as samples of 0x1111.
    EXPECT_EQ(buffer[0], 0x1111);
    // A buffer smaller than the block is never written past.
    engine->pushAudioData(31, short_block.data(), 1919, &buffered);
    engine->pushAudioData(31, short_block.data(), 1, &buffered);
    length = 1000;
    // With 1,920 bytes held but room for only 1,000 the pop fails and does not report writing more
    // than it was given.
    EXPECT_EQ(engine->popAudioData(31, buffer.data(), &length, &rate, &channels, &bits), -1);
    EXPECT_LE(length, 1000);

    // The engine's pull of a short ring fails, yet the fade advances over
    // the engine's buffer.
    engine->CloseRawAudioInputMode(31);
    engine->OpenRawAudioInputMode(32, 48000, 1, 16);
    engine->pushAudioData(32, short_block.data(), 1919, &buffered);
    const int slot = engine->RawInputSlotOfForTesting(32);
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(engine->StartAudioPlay(33));
    int divisor = 0;
    int progress = 0;
    bool used = false;
    // The engine keeps pulling this slot and failing on the short ring; the fade still advances by
    // 20 ms per pull, so 40 means two pulls.
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            engine->RawInputSlotForTesting(slot, &divisor, &progress, &used);
            return progress >= 40;
        },
        10s));
    // A null push of 0 bytes only reports the amount held: still 19 ms, so the failed pulls took
    // nothing.
    engine->pushAudioData(32, nullptr, 0, &buffered);
    EXPECT_EQ(buffered, 19);
    engine->StopAudioPlay(33);
    engine->CloseRawAudioInputMode(32);

    // No entry: logged, nothing else.
    engine->pushAudioData(34, short_block.data(), 10, &buffered);
    EXPECT_TRUE(Logged("pushAudioData: no audio info with playID = 34"));
    EXPECT_EQ(engine->popAudioData(34, buffer.data(), &length, &rate, &channels, &bits), -1);
    EXPECT_TRUE(Logged("popAudioData: no audio info with playID = 34"));
    // A format the slots cannot carry opens nothing.
    engine->OpenRawAudioInputMode(35, 48000, 1, 24);
    EXPECT_EQ(engine->RawInputSlotOfForTesting(35), -2);
}

size_t CountLogged(const std::string& part) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    // Counts lines containing `part`, where Logged only says whether any does.
    return static_cast<size_t>(std::count_if(
        g_log_lines.begin(), g_log_lines.end(),
        [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

TEST_F(QuorEngine, DeviceEventsFindTheChosenDeviceByItsIdAtItsNewIndex) {
    // The script fails the first microphone count with code 5, then sends a microphone event at 1
    // s and two speaker events at 2 and 3 s.
    auto* engine = Engine(
        "device dir=mic name=Mic A\n"
        "device dir=mic name=Mic B\n"
        "device dir=mic name=Mic C\n"
        "device dir=speaker name=Speaker A\n"
        "device dir=speaker name=Speaker B\n"
        "fail op=mic_get_device_count code=5 times=1\n"
        "event at_ms=1000 dir=mic kind=0 remove=0 name=Mic D\n"
        "event at_ms=2000 dir=speaker kind=2 remove=0 name=Speaker C\n"
        "event at_ms=3000 dir=speaker kind=0\n");
    // A failed count reads 0 although the engine filled it.
    EXPECT_EQ(engine->MicDeviceCount(), 0);
    EXPECT_EQ(engine->MicDeviceCount(), 3);
    // Each count logs the device names, the failed one included, so Mic C appears twice.
    EXPECT_EQ(CountLogged("Microphone Device: Mic C"), 2u);
    EXPECT_EQ(engine->SpeakerDeviceCount(), 2);
    EXPECT_TRUE(Logged("Speaker Device: Speaker B"));
    // The choices are stored while the engine is stopped: Mic C at index 2, Speaker B at index 1.
    engine->SelectMicDevice(2);
    engine->SelectSpeakerDevice(1);

    // Mic A goes before it: Mic C is found at index 1, not selected while
    // the engine is stopped.
    const size_t mark = Calls().size();
    // After the event the chosen microphone is found at its new index, 1, by its id rather than
    // its old index.
    ASSERT_TRUE(
        peers::WaitUntil([&] { return Logged("adjustMicDevice Device: Mic C, IndexID:1"); }, 10s));
    // The speaker rescans on arrival only, with the same log text.
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return Logged("adjustMicDevice Device: Speaker B, IndexID:0"); }, 10s));
    // Only one of the two speaker events led to a rescan.
    EXPECT_EQ(CountLogged("adjustMicDevice Device: Speaker B"), 1u);
    // While stopped, the new indexes are only stored; the engine is not told.
    EXPECT_FALSE(HasPrefix(CallsSince(mark), "mic_select_device"));
    EXPECT_FALSE(HasPrefix(CallsSince(mark), "speaker_select_device"));

    ASSERT_TRUE(engine->StartAudioRecord(111, 48000, 1, nullptr));
    ASSERT_TRUE(engine->StartAudioPlay(112));
    // The start applies the choices at their new indexes.
    EXPECT_TRUE(Has(CallsSince(mark), "mic_select_device 1"));
    EXPECT_TRUE(Has(CallsSince(mark), "speaker_select_device 0"));
    engine->StopAudioPlay(112);
    engine->StopAudioRecord(111);
}

TEST_F(QuorEngine, DeviceEventsWithNoDeviceChosenSelectTheDefaultWhileRunning) {
    auto* engine = Engine(
        "device dir=mic name=Mic A\n"
        "event at_ms=1500 dir=mic kind=2 name=Mic B\n");
    ASSERT_TRUE(engine->StartAudioRecord(121, 48000, 1, nullptr));
    const size_t mark = Calls().size();
    // With no microphone chosen, an arrival while recording makes the engine use the default, -1.
    ASSERT_TRUE(
        peers::WaitUntil([&] { return Has(CallsSince(mark), "mic_select_device -1"); }, 10s));
    engine->StopAudioRecord(121);
}

TEST_F(QuorEngine, SystemVoiceAddsTheHookedSoundToThePush) {
    const std::string wav = dir_.File("tone600.wav");
    ASSERT_TRUE(peers::WriteWav(wav, peers::Sine(600, 48000, 1.0, 8000), 48000, 1));
    auto* engine = Engine("", QUOR_LIBRARY, "sound wav=" + wav + "\n");
    RecordSink sink;
    engine->SetAudioRecordCallback(&sink);
    ASSERT_TRUE(engine->StartAudioRecord(131, 48000, 1, nullptr));
    // Two empty texts and flag 1 request the system hook.
    engine->OpenSystemVoiceInput("", "", 1);
    EXPECT_EQ(engine->SystemVoiceHookKindForTesting(), CAudioACcompany::kSystem);
    EXPECT_TRUE(Has(HookCalls(), "HookSystem"));
    EXPECT_TRUE(Logged("CAudioACcompany::AudioHookLogCB:: hooked the system"));
    // The first ten frames after the hook are skipped because they may hold only the microphone.
    const size_t from = sink.frames() + 10;  // past the first additions
    ASSERT_TRUE(peers::WaitUntil([&] { return sink.frames() >= from + 60; }, 20s));
    const auto frames = sink.aac();
    const auto decoded = DecodeFrames(
        dir_, std::vector<peers::Bytes>(frames.begin() + static_cast<long>(from), frames.end()),
        "voice");
    // The microphone's 1 kHz and the hooked 600 Hz, each a clear share.
    EXPECT_GT(peers::ToneShare(decoded, 48000, 1000), 0.2);
    EXPECT_GT(peers::ToneShare(decoded, 48000, 600), 0.2);
    engine->StopAudioRecord(131);
    engine->SetAudioRecordCallback(nullptr);
    // The last recorder unhooks; the request stays for the next start.
    EXPECT_EQ(engine->SystemVoiceHookKindForTesting(), CAudioACcompany::kNone);
    EXPECT_TRUE(engine->SystemVoiceRequestedForTesting());
    // The unhook passes a null instance to the hook service.
    EXPECT_TRUE(Has(HookCalls(), "SetQuorInstance null 0"));
}

TEST_F(QuorEngine, SystemVoiceRequestsHookOnlyWhileRecording) {
    auto* engine = Engine();
    const auto count = [&](const std::string& line) {
        const auto calls = HookCalls();
        return std::count(calls.begin(), calls.end(), line);
    };
    // Not recording: stored, hooked at the next start.
    engine->OpenSystemVoiceInput("player.exe", "", 1);
    // Not recording: no hook call yet.
    EXPECT_EQ(count("HookProcess \"player.exe\" 1"), 0);
    ASSERT_TRUE(engine->StartAudioRecord(141, 48000, 1, nullptr));
    // The stored request is hooked once at the start.
    EXPECT_EQ(count("HookProcess \"player.exe\" 1"), 1);
    EXPECT_EQ(engine->SystemVoiceHookKindForTesting(), CAudioACcompany::kProcess);

    // The same request twice hooks once; another process of the same kind
    // does not hook again.
    engine->OpenSystemVoiceInput("player.exe", "", 1);
    engine->OpenSystemVoiceInput("other.exe", "", 1);
    // The kind is already process, so neither request hooks again.
    EXPECT_EQ(count("HookProcess \"player.exe\" 1"), 1);
    EXPECT_EQ(count("HookProcess \"other.exe\" 1"), 0);
    // Both texts: the extended hook with the flag.
    engine->OpenSystemVoiceInput("player.exe", "Window", 0);
    // Flag 0 here gives the extended call with both texts.
    EXPECT_EQ(count("HookProcessEx \"player.exe\" \"Window\" 0"), 1);
    // Only a second text: a system hook.
    engine->OpenSystemVoiceInput("", "Window", 1);
    EXPECT_EQ(count("HookSystem"), 1);
    EXPECT_EQ(engine->SystemVoiceHookKindForTesting(), CAudioACcompany::kSystem);

    // Volume 0 clears the request without unhooking, and hands the volume on.
    const auto unhooks = count("Unhook");
    engine->SetSystemVoiceVolume(0);
    EXPECT_FALSE(engine->SystemVoiceRequestedForTesting());
    EXPECT_EQ(count("Unhook"), unhooks);
    // Volume 0 reaches both the hook volume and the system volume.
    EXPECT_EQ(count("SetAccompanyHookVolume 0"), 1);
    EXPECT_EQ(count("SetAccompanySystemVolume 0"), 1);
    // The request is cleared, yet the system hook stays in place.
    EXPECT_EQ(engine->SystemVoiceHookKindForTesting(), CAudioACcompany::kSystem);
    // With the flag clear, closing does nothing; the hook stays until the
    // recording stops, and the next start applies no request.
    engine->CloseSystemVoiceInput();
    EXPECT_EQ(count("Unhook"), unhooks);
    engine->StopAudioRecord(141);
    EXPECT_EQ(engine->SystemVoiceHookKindForTesting(), CAudioACcompany::kNone);
    const auto hooks = count("HookSystem");
    ASSERT_TRUE(engine->StartAudioRecord(142, 48000, 1, nullptr));
    // The request was cleared, so this start hooks nothing.
    EXPECT_EQ(count("HookSystem"), hooks);

    // A request while recording hooks at once; closing it unhooks.
    engine->OpenSystemVoiceInput("", "", 1);
    // Recording already, the request hooks at once.
    EXPECT_EQ(count("HookSystem"), hooks + 1);
    engine->CloseSystemVoiceInput();
    EXPECT_EQ(engine->SystemVoiceHookKindForTesting(), CAudioACcompany::kNone);
    EXPECT_FALSE(engine->SystemVoiceRequestedForTesting());
    engine->StopAudioRecord(142);
}

TEST_F(QuorEngine, SystemVoiceHookFailuresLeaveTheKindUnchanged) {
    // The script makes the first HookSystem call return 0, once.
    auto* engine = Engine("", QUOR_LIBRARY, "result op=HookSystem code=0 times=1\n");
    ASSERT_TRUE(engine->StartAudioRecord(151, 48000, 1, nullptr));
    engine->OpenSystemVoiceInput("", "", 1);
    // The hook call returned 0, so the kind stays none.
    EXPECT_EQ(engine->SystemVoiceHookKindForTesting(), CAudioACcompany::kNone);
    // A new request of the same kind tries again.
    engine->OpenSystemVoiceInput("", "", 0);
    // The second request hooks, and the call succeeds this time.
    EXPECT_EQ(engine->SystemVoiceHookKindForTesting(), CAudioACcompany::kSystem);
    engine->StopAudioRecord(151);
}

TEST_F(QuorEngine, SystemVoiceWithoutTheHookLibraryOnlyStoresTheRequest) {
    // The hook library path does not exist: requests are stored and cleared, but the hook service
    // is never called, so its log stays empty.
    auto* engine = Engine("", QUOR_LIBRARY, "", dir_.File("no-such-hook.so"));
    EXPECT_TRUE(Logged("AudioHook Load VEVerodOderAzazive.dll Fail ErrorCode[0x007E]"));
    ASSERT_TRUE(engine->StartAudioRecord(161, 48000, 1, nullptr));
    engine->OpenSystemVoiceInput("", "", 1);
    EXPECT_TRUE(engine->SystemVoiceRequestedForTesting());
    EXPECT_EQ(engine->SystemVoiceHookKindForTesting(), CAudioACcompany::kNone);
    engine->SetSystemVoiceVolume(50);
    engine->CloseSystemVoiceInput();
    EXPECT_FALSE(engine->SystemVoiceRequestedForTesting());
    engine->StopAudioRecord(161);
    EXPECT_TRUE(HookCalls().empty());
}

class EncodedFrames : public ZVCFAACEncoderCallback {
public:
    void onAACEncoded(const uint8_t* data, int length) override {
        std::lock_guard<std::mutex> guard(lock_);
        // Frames arrive on the encoder's thread, hence the lock.
        frames_.emplace_back(data, data + length);
    }
    std::vector<peers::Bytes> frames() {
        std::lock_guard<std::mutex> guard(lock_);
        return frames_;
    }

private:
    std::mutex lock_;
    std::vector<peers::Bytes> frames_;
};

peers::Bytes PcmBytes(const std::vector<int16_t>& samples) {
    peers::Bytes bytes;
    for (int16_t sample : samples) {
        bytes.push_back(static_cast<uint8_t>(sample));
        // Little-endian bytes, as the encoder's appendPCM expects for 16-bit PCM.
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8));
    }
    return bytes;
}

// "faacEncoderThread" as the system keeps it (15 characters).
constexpr const char* kEncoderThreadName = "faacEncoderThre";

TEST_F(QuorEngine, AacEncoderTurnsAppendedPcmIntoRawAacOfTheTone) {
    ZVCFAACEncoder refused;
    EncodedFrames none;
    // Stereo 24- and 32-bit frames exceed the work buffer.
    EXPECT_FALSE(refused.init(48000, 2, 24, &none));
    EXPECT_FALSE(refused.init(48000, 2, 32, &none));
    EXPECT_FALSE(refused.startThread());
    EXPECT_FALSE(refused.running());

    ZVCFAACEncoder encoder;
    EncodedFrames encoded;
    ASSERT_TRUE(encoder.init(48000, 1, 16, &encoded));
    // One frame of 1,024 mono 16-bit samples is 2,048 bytes; the ring holds six frames, 12,288
    // bytes.
    EXPECT_EQ(encoder.frameBytes(), 2048);
    EXPECT_EQ(encoder.ringCapacity(), 12288);
    uint8_t config[2] = {};
    encoder.audioSpecificConfig(config);
    EXPECT_EQ(config[0], 0x11);
    EXPECT_EQ(config[1], 0x88);

    // A full ring refuses one more byte whole.
    const peers::Bytes tone = PcmBytes(peers::Sine(1000, 48000, 2.0, 10000));
    // Before the thread runs nothing drains the ring, so these 12,288 bytes fill it exactly.
    ASSERT_TRUE(encoder.appendPCM(tone.data(), 12288));
    EXPECT_FALSE(encoder.appendPCM(tone.data(), 1));

    ASSERT_TRUE(encoder.startThread());
    size_t at = 12288;
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            // Two seconds of tone are 192,000 bytes, appended a frame at a time as the thread
            // makes room; a refused append leaves `at` unchanged and the wait retries.
            while (at < tone.size() && encoder.appendPCM(tone.data() + at, 2048))
                at += 2048;
            return at >= tone.size();
        },
        20s));
    // 85 frames are about 1.8 seconds of the 2-second tone.
    ASSERT_TRUE(peers::WaitUntil([&] { return encoded.frames().size() >= 85; }, 20s));
    auto names = peers::ThreadNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), kEncoderThreadName), 1);
    EXPECT_EQ(encoder.stop(), 0);
    EXPECT_EQ(encoder.stop(), 0);  // twice is harmless
    EXPECT_FALSE(encoder.running());

    peers::Bytes stream;
    for (const auto& frame : encoded.frames()) {
        // The encoder's output must be raw: a frame starting with the 12-bit ADTS sync would be an
        // error.
        ASSERT_FALSE(frame.size() >= 2 && frame[0] == 0xFF && (frame[1] & 0xF0) == 0xF0)
            << "an ADTS header";
        const auto header = peers::AdtsHeader(config, static_cast<int>(frame.size()));
        stream.insert(stream.end(), header.begin(), header.end());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const std::string path = dir_.File("encoded.aac");
    ASSERT_TRUE(peers::WriteFile(path, stream));
    const auto decoded = peers::DecodeAudio(path, 48000);
    ASSERT_GT(decoded.size(), 48000u);
    EXPECT_GT(peers::ToneShare(decoded, 48000, 1000), 0.9);
}

TEST_F(QuorEngine, AacEncoderWithAnEmptyRingOnlyCountsPolls) {
    ZVCFAACEncoder encoder;
    EncodedFrames encoded;
    ASSERT_TRUE(encoder.init(16000, 2, 16, &encoded));
    // At 16 kHz stereo a frame is 1,024 × 2 channels × 2 bytes = 4,096 bytes.
    EXPECT_EQ(encoder.frameBytes(), 4096);
    ASSERT_TRUE(peers::WriteText("outlog_test.txt", ""));  // would log a frame's second
    // The poll count is shared by every encoder in the process, so the wait compares it with a
    // baseline taken before the start.
    const int polls = ZVCFAACEncoder::emptyPollsForTesting();
    ASSERT_TRUE(encoder.startThread());
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return ZVCFAACEncoder::emptyPollsForTesting() >= polls + 20; }, 10s));
    // Starting again replaces the thread.
    ASSERT_TRUE(encoder.startThread());
    encoder.stop();
    unlink("outlog_test.txt");
    const auto names = peers::ThreadNames();
    // After stop no thread of that name is left, even though the thread was started twice.
    EXPECT_EQ(std::count(names.begin(), names.end(), kEncoderThreadName), 0);
    EXPECT_TRUE(encoded.frames().empty());
    EXPECT_FALSE(Logged("ZVCFAACEncoder::doEncoder"));
}

TEST_F(QuorEngine, RecordProcessorRunsTheEngineOrItsOwnEncoderBySource) {
    // The test works in its temporary folder, so "quor.aac" and "outlog_test.txt" below are
    // created and removed there.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);  // the dump files go to the working folder
    auto* engine = Engine();
    RecordSink sink;
    {
        ZVCAudioRecordProcessor processor;
        processor.setAudioRecordCallback(&sink);
        // The engine source: the sink becomes the engine's record sink.
        ASSERT_TRUE(processor.start(1, 0, 0, 48000, 1, 16));
        char line[64];
        // The log prints the sink's address as eight hex digits, so the pointer is cut to 32 bits
        // in the same way.
        std::snprintf(line, sizeof(line), "m_AudioRecordCB: 0x%08X",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(&sink)));
        EXPECT_TRUE(Logged(line));
        EXPECT_EQ(engine->RunningCountForTesting(), 1u);
        ASSERT_TRUE(peers::WaitUntil([&] { return sink.frames() >= 10; }, 20s));
        processor.stop();
        EXPECT_TRUE(Logged("m_AudioRecordCB: 0x00000000"));
        EXPECT_EQ(engine->RunningCountForTesting(), 0u);

        // Stored only: nothing starts, and stop only resets the kind.
        const size_t mark = Calls().size();
        // Source 1002 is only stored: no engine call and no encoder; stop puts the source back to
        // 1.
        ASSERT_TRUE(processor.start(1002, 0, 0, 44100, 2, 16));
        EXPECT_EQ(processor.source(), 1002);
        processor.stop();
        EXPECT_EQ(processor.source(), 1);
        EXPECT_TRUE(CallsSince(mark).empty());

        // The PCM source: one encoder on its thread, however often started.
        ASSERT_TRUE(processor.start(1001, 0, 0, 48000, 1, 16));
        const auto encoder = processor.encoder();
        ASSERT_NE(encoder, nullptr);
        // A second start with the PCM source keeps the encoder it already has.
        ASSERT_TRUE(processor.start(1001, 0, 0, 48000, 1, 16));
        EXPECT_EQ(processor.encoder(), encoder);
        EXPECT_TRUE(CallsSince(mark).empty());
        const size_t before = sink.frames();
        // 0.3 s at 48 kHz are 14,400 samples, 28,800 bytes.
        const peers::Bytes tone = PcmBytes(peers::Sine(1000, 48000, 0.3, 10000));
        size_t at = 0;
        const auto feed = [&](size_t until) {
            return peers::WaitUntil(
                [&] {
                    while (at < until && encoder->appendPCM(tone.data() + at, 2048))
                        at += 2048;
                    return at >= until;
                },
                10s);
        };
        // Without the switch file nothing is dumped; with it, the next frames.
        ASSERT_TRUE(feed(tone.size() / 2));
        ASSERT_TRUE(peers::WaitUntil([&] { return sink.frames() > before + 2; }, 10s));
        EXPECT_EQ(access("quor.aac", F_OK), -1);
        ASSERT_TRUE(peers::WriteText("outlog_test.txt", ""));
        const size_t switched = sink.frames();
        // 14,400 / 2,048 is 7, so the target is 7 × 2,048 × 2 = 28,672: six more frames, ending
        // inside the 28,800 bytes.
        ASSERT_TRUE(feed(tone.size() / 2 / 2048 * 2048 * 2));
        ASSERT_TRUE(peers::WaitUntil([&] { return sink.frames() >= switched + 3; }, 10s));
        processor.stop();
        EXPECT_EQ(processor.encoder(), nullptr);
        EXPECT_EQ(processor.source(), 1);
        const auto frames = sink.aac();
        size_t dumped = 0;
        for (size_t i = switched; i < frames.size(); ++i)
            dumped += frames[i].size();
        // Every frame since the switch file appeared is in the dump, and maybe one encoded just
        // before.
        EXPECT_GE(peers::ReadFile("quor.aac").size(), dumped);
        EXPECT_GT(peers::ReadFile("quor.aac").size(), 0u);
        unlink("outlog_test.txt");
    }
}

TEST_F(QuorEngine, MicTestPlaysTheRecordedToneBack) {
    auto* engine = Engine();
    auto player = std::make_shared<PlayerSink>();
    engine->SetPlayerCallback(player);
    ZVCAudioConfig config;
    size_t mark = Calls().size();
    // Stopping a test that is not running makes no engine call and does not log the callback.
    config.stopMicTest();  // none runs: nothing happens
    EXPECT_TRUE(CallsSince(mark).empty());
    EXPECT_FALSE(Logged("m_TestMicRecordCB"));

    config.startMicTest();
    char line[64];
    std::snprintf(line, sizeof(line), "m_TestMicRecordCB: 0x%08X",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(&config)));
    EXPECT_TRUE(Logged(line));
    EXPECT_TRUE(config.micTestRunning());
    // The microphone test runs a recorder and a player, hence two.
    EXPECT_EQ(engine->RunningCountForTesting(), 2u);
    // The play-out file's length is written at the stop.
    ASSERT_TRUE(peers::WaitUntil([&] { return player->mix().size() >= 48000u * 2; }, 20s));
    config.stopMicTest();
    EXPECT_TRUE(Logged("m_TestMicRecordCB: 0x00000000"));
    EXPECT_FALSE(config.micTestRunning());
    EXPECT_EQ(engine->RunningCountForTesting(), 0u);
    std::vector<int16_t> played;
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            played = peers::ReadWavSamples(playout_);
            return played.size() >= 48000u * 2;
        },
        5s));
    // The last second of what was played.
    const std::vector<int16_t> tail(played.end() - 48000, played.end());
    EXPECT_GT(peers::ToneShare(tail, 48000, 1000), 0.8);
    mark = Calls().size();
    // A second stop changes nothing.
    config.stopMicTest();
    EXPECT_TRUE(CallsSince(mark).empty());
}

// What a player callback of a play processor got.
class PlaySink : public ZVIAudioPlayerCallback {
public:
    void onPlayAAC(const uint8_t*, int, int64_t) override { ++aac_frames; }
    bool onPlayPCM(const int16_t* pcm, int length, int sample_rate, int channels,
                   int64_t time_ms) override {
        std::lock_guard<std::mutex> guard(lock);
        // Bytes again: length / 2 samples are kept; the rate, channels and time are those of the
        // latest block.
        samples.insert(samples.end(), pcm, pcm + length / 2);
        rate = sample_rate;
        channel_count = channels;
        time = time_ms;
        return true;
    }
    bool onPlayMixPCM(const int16_t*, int, int, int, int64_t) override { return true; }

    // Counted without the lock, so the tests can read it while frames arrive.
    std::atomic<int> aac_frames{0};
    std::mutex lock;
    std::vector<int16_t> samples;
    int rate = 0;
    int channel_count = 0;
    int64_t time = -1;
};

// An AAC stream made by ffmpeg from lavfi sources: its configuration and
// raw frames.
struct AacStream {
    // Left zero when ffmpeg or the header read fails.
    uint8_t config[2] = {};
    std::vector<peers::Bytes> frames;
};

AacStream MakeAac(const peers::TempDir& dir, const std::string& name,
                  const std::vector<std::string>& source_args) {
    const std::string path = dir.File(name + ".aac");
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), source_args.begin(), source_args.end());
    argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "128k", "-f", "adts", path});
    AacStream stream;
    // On failure the stream stays empty, and the callers' frame-count checks stop the test.
    if (peers::Run(argv, std::chrono::seconds(60)) != 0)
        return stream;
    const peers::Bytes bytes = peers::ReadFile(path);
    if (!peers::AdtsConfig(bytes, stream.config))
        return stream;
    stream.frames = peers::SplitAdts(bytes);
    return stream;
}

std::vector<std::string> Sine(int hz, int rate, int seconds) {
    return {"-f", "lavfi", "-i",
            "sine=frequency=" + std::to_string(hz) + ":sample_rate=" + std::to_string(rate) +
                ":duration=" + std::to_string(seconds)};
}

ZVSAudioFrame HeaderFrame(const uint8_t config[2]) {
    ZVSAudioFrame frame;
    // The frame points at `config` without copying it, so the array must outlive the frame's use.
    frame.data = config;
    frame.length = 2;
    frame.frame_kind = ZVSAudioFrame::kSequenceHeader;
    frame.codec_type = ZVSAudioFrame::kAac;
    return frame;
}

// Hands the stream to the processor about as fast as it plays (the raw
// input holds at most 65,536 bytes): ahead by at most 300 ms of what the
// engine or the raw input holds.
void Feed(ZVCQuorAudioEngine* engine, ZVCPlayProcessor& processor, const AacStream& stream) {
    // Called with null before the header, as each feed of a new stream begins.
    processor.appendAudio(nullptr);
    const ZVSAudioFrame header = HeaderFrame(stream.config);
    processor.appendAudio(&header);
    const auto held = [&] {
        int buffered = 0;
        // The raw input's backlog is counted only when the processor decodes locally; a null push
        // of 0 bytes just reads it.
        if (processor.decodesLocally())
            engine->pushAudioData(processor.playerId(), nullptr, 0, &buffered);
        return buffered + engine->GetPlayCacheFigure();
    };
    for (const auto& aac : stream.frames) {
        ZVSAudioFrame frame;
        frame.data = aac.data();
        frame.length = static_cast<int>(aac.size());
        frame.codec_type = ZVSAudioFrame::kAac;
        processor.appendAudio(&frame);
        const auto until = std::chrono::steady_clock::now() + 2s;
        // Waits while more than 300 ms are held, but no longer than two seconds per frame, so a
        // stalled engine cannot hang the feed.
        while (held() > 300 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
    }
}

// Samples from the first to the last one above `level`.
size_t SoundingSpan(const std::vector<int16_t>& samples, int level) {
    // An int16 promotes to int before std::abs, so -32,768 gives 32,768 rather than overflowing.
    const auto loud = [&](int16_t value) { return std::abs(value) > level; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    if (first == samples.end())
        return 0;
    // rend() - last is the index one past the last loud sample: loud samples at 2 to 5 of 10 give
    // 6 - 2 = 4.
    return static_cast<size_t>(samples.rend() - last) -
           static_cast<size_t>(first - samples.begin());
}

TEST_F(QuorEngine, PlayProcessorDecodesA44kStereoStreamThroughARawInputAtFullLength) {
    // 440 Hz on the left, 660 Hz on the right.
    std::vector<std::string> sources = Sine(440, 44100, 4);
    const auto right = Sine(660, 44100, 4);
    sources.insert(sources.end(), right.begin(), right.end());
    sources.insert(sources.end(), {"-filter_complex", "amerge=inputs=2", "-ac", "2"});
    const AacStream stream = MakeAac(dir_, "stereo44k", sources);
    ASSERT_GT(stream.frames.size(), 150u);
    EXPECT_EQ(stream.config[0], 0x12);  // AAC-LC, 44.1 kHz
    // The stream is 44.1 kHz stereo, so it cannot go to the engine as is and is decoded locally
    // into a raw input slot.
    EXPECT_EQ(stream.config[1], 0x10);  // stereo

    auto* engine = Engine();
    auto sink = std::make_shared<PlaySink>();
    auto processor = std::make_shared<ZVCPlayProcessor>();
    processor->setCallbackFormat(48000, 1, 16);
    processor->setCallback(sink);
    processor->start();
    Feed(engine, *processor, stream);
    EXPECT_TRUE(processor->decodesLocally());
    EXPECT_EQ(processor->streamSampleRate(), 44100);
    EXPECT_GE(engine->RawInputSlotOfForTesting(processor->playerId()), 0);
    // One AAC callback per frame plus one for the header.
    EXPECT_EQ(sink->aac_frames.load(), static_cast<int>(stream.frames.size()) + 1);
    const auto jitter = processor->jitter();
    // Locally decoded data sits in the raw input as well as the engine, so the total is larger
    // than the engine's share.
    EXPECT_GT(jitter.total_cache_ms, jitter.engine_cache_ms);
    ASSERT_TRUE(peers::WaitUntil([&] { return processor->jitter().total_cache_ms >= 0; }, 1s));
    std::this_thread::sleep_for(600ms);  // what the slot still holds plays out
    processor->stop();
    EXPECT_EQ(engine->RawInputSlotOfForTesting(processor->playerId()), -2);
    EXPECT_FALSE(HasPrefix(Calls(), "play_network_frame"));

    // The host's PCM: 48 kHz mono, time 0, both channels' tones.
    {
        std::lock_guard<std::mutex> guard(sink->lock);
        EXPECT_EQ(sink->rate, 48000);
        EXPECT_EQ(sink->channel_count, 1);
        EXPECT_EQ(sink->time, 0);
        EXPECT_GT(peers::ToneShare(sink->samples, 48000, 440), 0.3);
        EXPECT_GT(peers::ToneShare(sink->samples, 48000, 660), 0.3);
        // Four seconds at 48 kHz within two frames: 1,024 samples at 44.1 kHz become 1,115 at 48
        // kHz.
        EXPECT_NEAR(static_cast<double>(sink->samples.size()), 4.0 * 48000, 2 * 1115);
    }
    // The play-out: both tones, as long as the input within two frames
    // (played 44.1 kHz as 48 kHz it would be 9 % short, the other way 9 %
    // long).
    std::vector<int16_t> played;
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            played = peers::ReadWavSamples(playout_);
            return !played.empty();
        },
        5s));
    EXPECT_GT(peers::ToneShare(played, 48000, 440), 0.3);
    EXPECT_GT(peers::ToneShare(played, 48000, 660), 0.3);
    // The span from the first to the last sample louder than 30 measures the length without the
    // silence around it.
    EXPECT_NEAR(static_cast<double>(SoundingSpan(played, 30)), 4.0 * 48000, 2 * 1115);
}

TEST_F(QuorEngine, PlayProcessorSends48kStreamsAsEngineFramesAndSwitchesRoadAtEachHeader) {
    const AacStream first = MakeAac(dir_, "part44k", Sine(440, 44100, 2));
    const AacStream second = MakeAac(dir_, "part48k", Sine(440, 48000, 2));
    ASSERT_GT(first.frames.size(), 80u);
    ASSERT_GT(second.frames.size(), 80u);
    auto* engine = Engine();
    auto sink = std::make_shared<PlaySink>();
    auto processor = std::make_shared<ZVCPlayProcessor>();
    processor->setCallbackFormat(48000, 1, 16);
    processor->setCallback(sink);
    processor->start();
    Feed(engine, *processor, first);
    EXPECT_TRUE(processor->decodesLocally());
    // The 44.1 kHz part is decoded locally, so none of its frames reach the engine.
    EXPECT_FALSE(HasPrefix(Calls(), "play_network_frame"));
    const size_t mark = Calls().size();
    Feed(engine, *processor, second);
    // The raw input closed; the 48 kHz frames went to the engine.
    EXPECT_FALSE(processor->decodesLocally());
    EXPECT_EQ(engine->RawInputSlotOfForTesting(processor->playerId()), -2);
    const auto after = CallsSince(mark);
    // The raw input's callback is released when the 48 kHz header arrives.
    EXPECT_TRUE(HasPrefix(after, "unregister_callback 3"));
    EXPECT_EQ(static_cast<size_t>(std::count_if(after.begin(), after.end(),
                                                [](const std::string& line) {
                                                    return line.rfind("play_network_frame", 0) == 0;
                                                })),
              second.frames.size());
    const auto jitter = processor->jitter();
    // With no local buffer the whole cache is the engine's.
    EXPECT_EQ(jitter.total_cache_ms, jitter.engine_cache_ms);
    std::this_thread::sleep_for(600ms);
    processor->stop();
    std::vector<int16_t> played;
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            played = peers::ReadWavSamples(playout_);
            return !played.empty();
        },
        5s));
    // Both parts at the right pitch, judged 100 ms at a time (the phase
    // jumps where the parts meet). A window holding a gap is not judged: on
    // a busy machine the mixer can run dry between two fed frames, and the
    // silence (a run of exact zeros no 440 Hz tone has) and the phase jump
    // after it say nothing of the pitch.
    struct Pitch {
        int loud = 0;   // windows with sound
        int whole = 0;  // of those, windows without a gap
        int right = 0;  // of those, windows at 440 Hz
    };
    const auto pitch_of = [](const std::vector<int16_t>& samples) {
        Pitch pitch;
        // 4,800 samples are 100 ms at 48 kHz.
        for (size_t at = 0; at + 4800 <= samples.size(); at += 4800) {
            const std::vector<int16_t> window(samples.begin() + static_cast<long>(at),
                                              samples.begin() + static_cast<long>(at + 4800));
            if (peers::Rms(window) < 300)
                continue;
            ++pitch.loud;
            size_t zeros = 0;
            bool gap = false;
            for (const int16_t sample : window) {
                zeros = sample == 0 ? zeros + 1 : 0;
                // 24 zeros in a row (half a millisecond) count as a gap; one zero alone is a
                // normal crossing.
                gap = gap || zeros >= 24;
            }
            if (gap)
                continue;
            ++pitch.whole;
            pitch.right += peers::ToneShare(window, 48000, 440) > 0.7 ? 1 : 0;
        }
        return pitch;
    };
    const Pitch played_pitch = pitch_of(played);
    EXPECT_GE(played_pitch.loud, 35);  // about 4 s of sound
    EXPECT_GE(played_pitch.whole, 10);
    // Up to three whole windows may miss the pitch, such as those where the two parts meet.
    EXPECT_GE(played_pitch.right, played_pitch.whole - 3);
    std::lock_guard<std::mutex> guard(sink->lock);
    const Pitch host_pitch = pitch_of(sink->samples);
    EXPECT_GE(host_pitch.loud, 35);
    EXPECT_GE(host_pitch.whole, 10);
    EXPECT_GE(host_pitch.right, host_pitch.whole - 3);
}

TEST_F(QuorEngine, PlayProcessorEdgeHeadersAndMute) {
    Engine();
    auto sink = std::make_shared<PlaySink>();
    auto processor = std::make_shared<ZVCPlayProcessor>();
    processor->setCallback(sink);
    processor->start();
    // Frequency index 15 is read as entry 2 of the table: 64 kHz, decoded
    // here (where the decoder refuses it).
    const uint8_t index15[2] = {0x17, 0x88};
    const ZVSAudioFrame header = HeaderFrame(index15);
    // The returned frame carries the rate and channels read from the header.
    const ZVSAudioFrame out = processor->appendAudio(&header);
    EXPECT_EQ(out.sample_rate, 64000);
    EXPECT_EQ(out.channels, 1);
    EXPECT_TRUE(processor->decodesLocally());
    // A header of one byte changes nothing.
    ZVSAudioFrame short_header = HeaderFrame(index15);
    short_header.length = 1;
    // A one-byte header returns a frame with rate 0 and leaves the stream's rate as it was.
    EXPECT_EQ(processor->appendAudio(&short_header).sample_rate, 0);
    EXPECT_EQ(processor->streamSampleRate(), 64000);

    // Muted: not passed on, not played.
    processor->setMute(true);
    const int before = sink->aac_frames.load();
    const size_t mark = Calls().size();
    const uint8_t config48k[2] = {0x11, 0x88};
    const ZVSAudioFrame header48k = HeaderFrame(config48k);
    const ZVSAudioFrame muted = processor->appendAudio(&header48k);
    // Muted frames come back without data and do not reach the callback.
    EXPECT_EQ(muted.data, nullptr);
    EXPECT_EQ(sink->aac_frames.load(), before);
    // While muted the 48 kHz header does not move the stream to the engine.
    EXPECT_TRUE(processor->decodesLocally());
    EXPECT_FALSE(HasPrefix(CallsSince(mark), "play_network_frame"));
    processor->stop();
}

TEST_F(QuorEngine, AudioCodecInitialisesAgainOnlyForADifferentHeader) {
    const AacStream stream = MakeAac(dir_, "mono48k", Sine(440, 48000, 1));
    ASSERT_GT(stream.frames.size(), 20u);
    ZVCAudioCodec codec(ZVSAudioFrame::kAac);
    codec.setFormat(48000.0, 1, 16);
    std::vector<uint8_t> pcm;
    ZVSAudioFrame out;
    const uint8_t stereo44k[2] = {0x12, 0x10};
    // The first header initialises the decoder and yields no PCM.
    EXPECT_EQ(codec.decode(HeaderFrame(stereo44k), &out, &pcm), 0);
    EXPECT_TRUE(pcm.empty());
    EXPECT_FALSE(Logged("when recv repeat aac seq header , need reInit decoder"));
    // A different header initialises it again and logs both rates and channel counts.
    EXPECT_EQ(codec.decode(HeaderFrame(stream.config), &out, &pcm), 0);
    EXPECT_TRUE(
        Logged("when recv repeat aac seq header , need reInit decoder, samplerate[48000|48000] , "
               "channel [1|1]"));
    // The same header again is decoded like a frame (and is none).
    EXPECT_EQ(codec.decode(HeaderFrame(stream.config), &out, &pcm), 0);
    EXPECT_TRUE(pcm.empty());
    EXPECT_TRUE(Logged("Audio Decode frame fail"));
    // Two initialisations: the repeat of the same header did not cause a third.
    EXPECT_EQ(CountLogged("init audio deconder"), 2u);
    size_t samples = 0;
    for (const auto& aac : stream.frames) {
        ZVSAudioFrame frame;
        frame.data = aac.data();
        frame.length = static_cast<int>(aac.size());
        frame.codec_type = ZVSAudioFrame::kAac;
        ASSERT_EQ(codec.decode(frame, &out, &pcm), 0);
        samples += pcm.size() / 2;
        EXPECT_EQ(out.codec_type, ZVSAudioFrame::kPcm);
        EXPECT_EQ(out.sample_rate, 48000);
    }
    // One second of 48 kHz audio, within two frames.
    EXPECT_NEAR(static_cast<double>(samples), 48000.0, 2048.0);
    // A PCM codec refuses to decode an AAC header and returns -1.
    EXPECT_EQ(ZVCAudioCodec(ZVSAudioFrame::kPcm).decode(HeaderFrame(stream.config), &out, &pcm),
              -1);
}

TEST_F(QuorEngine, AudioCodecResamplesALongStreamWithoutHoldingSamplesBack) {
    // 44.1 kHz frames give 1114.6 samples at 48 kHz each: the fraction must
    // come out with later frames, not pile up inside the resampler as a
    // delay that grows with the stream.
    const AacStream stream = MakeAac(dir_, "mono44k", Sine(440, 44100, 30));
    // 30 seconds at 44.1 kHz are about 1,292 frames of 1,024 samples.
    ASSERT_GT(stream.frames.size(), 1200u);
    ZVCAudioCodec codec(ZVSAudioFrame::kAac);
    codec.setFormat(48000.0, 1, 16);
    std::vector<uint8_t> pcm;
    ZVSAudioFrame out;
    ASSERT_EQ(codec.decode(HeaderFrame(stream.config), &out, &pcm), 0);
    size_t samples = 0;
    for (const auto& aac : stream.frames) {
        ZVSAudioFrame frame;
        frame.data = aac.data();
        frame.length = static_cast<int>(aac.size());
        frame.codec_type = ZVSAudioFrame::kAac;
        ASSERT_EQ(codec.decode(frame, &out, &pcm), 0);
        samples += pcm.size() / 2;
    }
    // Each 1,024-sample frame should yield 1,024 × 48,000 / 44,100 samples over the whole stream.
    const double decoded = stream.frames.size() * 1024.0 * 48000 / 44100;
    // What the resampler's filter holds back: a few dozen samples.
    EXPECT_NEAR(static_cast<double>(samples), decoded, 64.0);
}

}  // namespace
