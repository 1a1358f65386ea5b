// The audio engine stand-in through its four exports and its interfaces:
// what each script line does, the recording road (block callback, then
// encoding, then the network sink), mixing into the play-out, the call log,
// scripted devices, events and failures, and scripts it cannot use.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/audio.h"
#include "peers/files.h"
#include "peers/process.h"
#include "peers/wait.h"
#include "quor_engine.h"

namespace {

using namespace std::chrono_literals;

// Loads the library named by QUOR_LIBRARY with RTLD_NOW, so unresolved symbols fail here rather
// than at first use. On failure `handle` stays null and every function pointer stays null. SetUp
// then reports dlerror.
struct Library {
    Library() {
        handle = dlopen(QUOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        create =
            reinterpret_cast<QuorCreateInstanceFn>(dlsym(handle, "QUOR_WinDLL_CreateInstance"));
        destroy =
            reinterpret_cast<QuorDestroyInstanceFn>(dlsym(handle, "QUOR_WinDLL_DestroyInstance"));
        version = reinterpret_cast<QuorGetVersionFn>(dlsym(handle, "QUOR_WinDLL_GetVersion"));
        set_log = reinterpret_cast<QuorSetLogFuncFn>(dlsym(handle, "QUOR_WinDLL_SetLogFunc"));
    }
    void* handle = nullptr;
    QuorCreateInstanceFn create = nullptr;
    QuorDestroyInstanceFn destroy = nullptr;
    QuorGetVersionFn version = nullptr;
    QuorSetLogFuncFn set_log = nullptr;
};

// The function-local static loads the library once for the whole test process, and every test
// shares it. It is never unloaded.
Library& Lib() {
    static Library library;
    return library;
}

// One instance with its interfaces, made with `script` (none when empty).
class Instance {
public:
    // The script reaches the instance through PAVOK_QUOR_SCRIPT. The variable is cleared when no
    // script is given, so a path set by an earlier Instance in the same process does not carry
    // over into this one.
    explicit Instance(const std::string& script_path) {
        if (script_path.empty())
            unsetenv("PAVOK_QUOR_SCRIPT");
        else
            setenv("PAVOK_QUOR_SCRIPT", script_path.c_str(), 1);
        instance = Lib().create();
        void* out = nullptr;
        // The three queries reuse `out`, and their order is fixed: the call-log test expects
        // exactly these three query_interface lines, in this order, before anything else.
        instance->QueryInterface(quor::kMainInterfaceId, &out);
        main = static_cast<quor::IMainInterface*>(out);
        instance->QueryInterface(quor::kDataInterfaceId, &out);
        data = static_cast<quor::IDataInterface*>(out);
        instance->QueryInterface(quor::kJitterInterfaceId, &out);
        jitter = static_cast<quor::CQUORJitterCtrl*>(out);
    }
    ~Instance() { Lib().destroy(instance); }

    quor::IInstance* instance = nullptr;
    quor::IMainInterface* main = nullptr;
    quor::IDataInterface* data = nullptr;
    quor::CQUORJitterCtrl* jitter = nullptr;
};

// Keeps a copy of every packet the engine sends. The lock is there because packets arrive while
// the test thread polls `count`.
class FrameSink : public quor::CNetworkSink {
public:
    int SendNetPacket(const uint8_t* data, int length, int, int) override {
        std::lock_guard<std::mutex> guard(lock);
        frames.emplace_back(data, data + length);
        return 0;
    }
    int OnNetEvent(int) override { return 0; }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return frames.size();
    }
    std::mutex lock;
    std::vector<peers::Bytes> frames;
};

// What a data callback saw.
struct Blocks {
    std::mutex lock;
    std::vector<int16_t> samples;
    quor::AudioFormat format = {0, 0, 0};
    int calls = 0;
    bool zero = false;  // zero each block after taking it
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<size_t>(calls);
    }
};

// `*length` is in bytes, so a 1024-sample block arrives as 2048. With `zero` set, the block is
// overwritten in place after it has been copied. The zeroing test shows that the engine then goes
// on with the zeroed samples.
int CollectBlock(int, int16_t* samples, int* length, quor::AudioFormat* format, void* user) {
    auto* blocks = static_cast<Blocks*>(user);
    std::lock_guard<std::mutex> guard(blocks->lock);
    blocks->samples.insert(blocks->samples.end(), samples, samples + *length / 2);
    blocks->format = *format;
    ++blocks->calls;
    if (blocks->zero)
        std::fill(samples, samples + *length / 2, 0);
    return 0;
}

// The raw AAC frames inside the engine frames of the recording, decoded.
std::vector<int16_t> DecodeRecorded(const peers::TempDir& dir,
                                    const std::vector<peers::Bytes>& frames) {
    // Each frame's raw AAC payload gets an ADTS header built from its two configuration bytes.
    // That makes one stream a decoder can read. The stream is written to a file and decoded at
    // 48000 Hz, and an empty vector comes back if the write fails.
    peers::Bytes stream;
    for (const auto& frame : frames) {
        // 15 header bytes of options 0x3F, a 2-byte prefix, 0x26 and the
        // configuration, the frame, the terminator.
        const peers::Bytes aac(frame.begin() + 20, frame.end() - 2);
        const uint8_t config[2] = {frame[18], frame[19]};
        const auto header = peers::AdtsHeader(config, static_cast<int>(aac.size()));
        stream.insert(stream.end(), header.begin(), header.end());
        stream.insert(stream.end(), aac.begin(), aac.end());
    }
    const std::string path = dir.File("recorded.aac");
    if (!peers::WriteFile(path, stream))
        return {};
    return peers::DecodeAudio(path, 48000);
}

class QuorStandin : public ::testing::Test {
protected:
    // Every test needs the library, so a failed load stops each test here and shows the loader's
    // message.
    void SetUp() override { ASSERT_NE(Lib().handle, nullptr) << dlerror(); }

    // Numbered names give each script within a test its own path. That path appears in the
    // engine's error messages.
    std::string Script(const std::string& text) {
        const std::string path = dir_.File("script" + std::to_string(scripts_++) + ".txt");
        EXPECT_TRUE(peers::WriteText(path, text));
        return path;
    }
    // Records `blocks` blocks at (rate, channels) through a kind 6 callback.
    void Record(Instance& engine, Blocks* pcm, FrameSink* sink, size_t blocks, int rate = 48000,
                int channels = 1) {
        // Setup runs in this order: callback, record format, bitrate, sink, microphone, then
        // Start. The wait ends once the callback has seen `blocks` calls, or fails after 20 s.
        engine.data->RegisterCallback(quor::kDataRecordPcm, &CollectBlock, pcm);
        engine.main->SetRecordFormat(rate, channels);
        engine.main->SetEncodeBitrate(64000, 0);
        engine.main->SetNetworkSink(sink);
        engine.main->EnableMic(true);
        ASSERT_EQ(engine.main->Start(), 0);
        ASSERT_TRUE(peers::WaitUntil([&] { return pcm->count() >= blocks; }, 20s));
        // The sink and the block store belong to the caller. They are detached only after Stop, so
        // nothing reaches them once Record returns.
        engine.main->Stop();
        engine.main->SetNetworkSink(nullptr);
        engine.data->UnregisterCallback(quor::kDataRecordPcm, &CollectBlock);
    }

    peers::TempDir dir_;
    int scripts_ = 0;
};

TEST_F(QuorStandin, ExportsNameTheStandInAndTheInterfaces) {
    char version[64] = {};
    Lib().version(version, sizeof(version));
    EXPECT_STREQ(version, "quor stand-in 1.0");
    Instance engine("");
    // `out` starts out non-null, so the expectation below shows that a failed query clears it
    // rather than leaving it untouched.
    void* out = &engine;
    EXPECT_NE(engine.instance->QueryInterface("no_such_interface", &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(engine.instance->QueryInterface(quor::kStatInterfaceId, &out), 0);
    EXPECT_NE(out, nullptr);
}

// With no script, the microphone is a 1000 Hz tone at −12 dBFS in blocks of 1024 samples.
TEST_F(QuorStandin, WithoutAScriptTheMicrophoneIsAToneEncodedToEngineFrames) {
    Instance engine("");
    Blocks pcm;
    FrameSink sink;
    Record(engine, &pcm, &sink, 60);
    EXPECT_EQ(pcm.format.sample_rate, 48000);
    EXPECT_EQ(pcm.format.channels, 1);
    EXPECT_EQ(pcm.format.bits_per_sample, 16);
    EXPECT_EQ(pcm.samples.size(), static_cast<size_t>(pcm.calls) * 1024);
    EXPECT_GT(peers::ToneShare(pcm.samples, 48000, 1000), 0.95);
    // -12 dBFS: a peak of 8,231, an RMS of 5,820.
    EXPECT_NEAR(peers::Rms(pcm.samples), 5820.0, 100.0);

    // There are fewer frames than the 60 blocks because the encoder holds some back. More than 40
    // is enough to check the layout.
    ASSERT_GT(sink.count(), 40u);
    for (const auto& frame : sink.frames) {
        ASSERT_GT(frame.size(), 22u);
        EXPECT_EQ(frame[0], 0x00);  // type 0
        EXPECT_EQ(frame[1], 0x03);
        EXPECT_EQ(frame[4] & 15, 11);  // AAC
        EXPECT_EQ(frame[17] >> 4, 2);  // two configuration bytes follow
        EXPECT_EQ(frame[18], 0x11);    // AAC-LC, 48 kHz,
        EXPECT_EQ(frame[19], 0x88);    // mono
        // Bytes 15 and 16 hold a big-endian length equal to the frame size less 19. For example, a
        // 200-byte frame carries 181.
        EXPECT_EQ(frame[15] << 8 | frame[16], static_cast<int>(frame.size()) - 19);
    }
    const auto decoded = DecodeRecorded(dir_, sink.frames);
    // The threshold is lower than the 0.95 required of the raw blocks, because decoded AAC does
    // not return the tone exactly.
    EXPECT_GT(peers::ToneShare(decoded, 48000, 1000), 0.5);

    // No script: one microphone and one speaker.
    quor::IMicControl* mic = nullptr;
    quor::ISpeakerControl* speaker = nullptr;
    ASSERT_EQ(engine.main->GetMicControl(&mic), 0);
    ASSERT_EQ(engine.main->GetSpeakerControl(&speaker), 0);
    int count = 0;
    EXPECT_EQ(mic->GetDeviceCount(&count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(speaker->GetDeviceCount(&count), 0);
    EXPECT_EQ(count, 1);
}

// The callback saw the full tone, since its RMS is above 5000. Yet the decoded stream is near
// silence, so the encoder takes each block after the callback has zeroed it.
TEST_F(QuorStandin, ABlockZeroedInTheCallbackIsEncodedAsSilence) {
    Instance engine("");
    Blocks pcm;
    pcm.zero = true;
    FrameSink sink;
    Record(engine, &pcm, &sink, 40);
    EXPECT_GT(peers::Rms(pcm.samples), 5000.0);
    const auto decoded = DecodeRecorded(dir_, sink.frames);
    ASSERT_FALSE(decoded.empty());
    EXPECT_LT(peers::Rms(decoded), 30.0);
}

// The clock thread pauses after every 200 ms of ticks; every block still
// becomes a frame (the encoder holds one or two back).
TEST_F(QuorStandin, StallLinePausesTheClockThreadBetweenFrames) {
    class TimedSink : public FrameSink {
    public:
        int SendNetPacket(const uint8_t* data, int length, int unused1, int unused2) override {
            {
                std::lock_guard<std::mutex> guard(lock);
                times.push_back(std::chrono::steady_clock::now());
            }
            return FrameSink::SendNetPacket(data, length, unused1, unused2);
        }
        std::vector<std::chrono::steady_clock::time_point> times;
    };
    // With blocks of 1024 at 48 kHz, the 60 blocks span about 1.28 s of ticks, which is some 6
    // stall points. Asking for at least 2 gaps of 120 ms leaves room for a slow machine.
    Instance engine(Script("stall every_ms=200 ms=120\n"));
    Blocks pcm;
    TimedSink sink;
    Record(engine, &pcm, &sink, 60);
    // Record has already stopped the engine. The lock still guards `frames` and `times` together
    // while they are read.
    std::lock_guard<std::mutex> guard(sink.lock);
    // Frames track blocks within 2, because the encoder may still hold one or two blocks at the
    // stop.
    EXPECT_NEAR(static_cast<double>(sink.frames.size()), static_cast<double>(pcm.count()), 2.0);
    int pauses = 0;
    for (size_t i = 1; i < sink.times.size(); ++i)
        pauses += sink.times[i] - sink.times[i - 1] >= std::chrono::milliseconds(120);
    EXPECT_GE(pauses, 2);
}

TEST_F(QuorStandin, MicLinesChooseToneLevelOrWavFile) {
    {
        // The tone is recorded at 16 kHz stereo. Both channels must carry the same sample.
        Instance engine(Script("mic tone=300 level=-6\n"));
        Blocks pcm;
        FrameSink sink;
        Record(engine, &pcm, &sink, 30, 16000, 2);
        EXPECT_EQ(pcm.format.sample_rate, 16000);
        EXPECT_EQ(pcm.format.channels, 2);
        std::vector<int16_t> left;
        for (size_t i = 0; i < pcm.samples.size(); i += 2) {
            EXPECT_EQ(pcm.samples[i], pcm.samples[i + 1]);
            left.push_back(pcm.samples[i]);
        }
        EXPECT_GT(peers::ToneShare(left, 16000, 300), 0.95);
        // At −6 dBFS the peak is 32767 × 0.501 ≈ 16423, which gives an RMS of about 11613.
        EXPECT_NEAR(peers::Rms(left), 32767 * std::pow(10.0, -6.0 / 20) / std::sqrt(2.0), 150.0);
    }
    {
        // A 16 kHz stereo file of 500 Hz, converted and looped.
        std::vector<int16_t> stereo;
        // 8000 frames at 16 kHz make 0.5 s. The 60 blocks of 1024 at 48 kHz make about 1.28 s, so
        // the file is played more than twice over.
        for (int i = 0; i < 8000; ++i) {
            const auto value = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 500 * i / 16000.0));
            stereo.push_back(value);
            stereo.push_back(value);
        }
        const std::string path = dir_.File("mic.wav");
        ASSERT_TRUE(peers::WriteWav(path, stereo, 16000, 2));
        // The comment and the blank line in the script have to be passed over without error.
        Instance engine(Script("# a comment\n\nmic wav=" + path + "\n"));
        Blocks pcm;
        FrameSink sink;
        Record(engine, &pcm, &sink, 60);  // longer than the file: looped
        EXPECT_GT(peers::ToneShare(pcm.samples, 48000, 500), 0.8);
        EXPECT_NEAR(peers::Rms(pcm.samples), 10000 / std::sqrt(2.0), 400.0);
    }
}

// The callback sets the format itself. 640 bytes are 320 samples, which is 20 ms at 16 kHz. Every
// sample is set to the int that `user` points at.
int RawInput(int, int16_t* samples, int* length, quor::AudioFormat* format, void* user) {
    // 20 ms of 16 kHz mono at a steady value.
    *length = 640;
    *format = {16000, 1, 16};
    std::fill(samples, samples + 320, static_cast<int16_t>(*static_cast<int*>(user)));
    return 0;
}

// The 16 kHz raw input at a steady 1000 must come out of the mix as 1000 at 48 kHz, in 960-sample
// (20 ms) ticks. Sampling every 97th value spreads the check across tick boundaries.
TEST_F(QuorStandin, PlayoutFileHoldsTheMixOfEveryTickFromStartToStop) {
    const std::string playout = dir_.File("out.wav");
    Instance engine(Script("playout wav=" + playout + "\n"));
    int level = 1000;
    Blocks mix;
    engine.data->RegisterCallback(quor::kDataRawPlayInput, &RawInput, &level);
    engine.data->RegisterCallback(quor::kDataPlayMix, &CollectBlock, &mix);
    ASSERT_EQ(engine.main->Start(), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return mix.count() >= 15; }, 10s));
    engine.main->Stop();
    engine.data->UnregisterCallback(quor::kDataPlayMix, &CollectBlock);
    engine.data->UnregisterCallback(quor::kDataRawPlayInput, &RawInput);
    EXPECT_EQ(mix.format.sample_rate, 48000);
    EXPECT_EQ(mix.format.channels, 1);
    EXPECT_EQ(mix.samples.size(), static_cast<size_t>(mix.calls) * 960);
    for (size_t i = 0; i < mix.samples.size(); i += 97)
        ASSERT_EQ(mix.samples[i], 1000) << i;

    int rate = 0;
    int channels = 0;
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return peers::ReadWavSamples(playout).size() >= mix.samples.size(); }, 5s));
    const auto written = peers::ReadWavSamples(playout, &rate, &channels);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 1);
    // The file holds whole ticks only, and its first sample is already the mix.
    EXPECT_EQ(written.size() % 960, 0u);
    EXPECT_EQ(written[0], 1000);
}

// Plays 15 ticks of a raw input at a steady 1000 with no play-out line,
// through the SDL2 driver `driver`; returns the mix the engine made.
std::vector<int16_t> PlayWithoutPlayoutFile(const std::string& driver, const std::string& script) {
    // The driver choice is left set after the call returns. The caller resets it to dummy once it
    // is done.
    setenv("SDL_AUDIODRIVER", driver.c_str(), 1);
    Instance engine(script);
    int level = 1000;
    Blocks mix;
    engine.data->RegisterCallback(quor::kDataRawPlayInput, &RawInput, &level);
    engine.data->RegisterCallback(quor::kDataPlayMix, &CollectBlock, &mix);
    EXPECT_EQ(engine.main->Start(), 0);
    EXPECT_TRUE(peers::WaitUntil([&] { return mix.count() >= 15; }, 10s));
    engine.main->Stop();
    engine.data->UnregisterCallback(quor::kDataPlayMix, &CollectBlock);
    engine.data->UnregisterCallback(quor::kDataRawPlayInput, &RawInput);
    return mix.samples;
}

TEST_F(QuorStandin, WithoutAPlayoutFileTheMixGoesToTheSoundDeviceOrNowhere) {
    // SDL's disk driver writes what the device plays as raw samples, after
    // a block of silence; silence again once the engine stops feeding it.
    const std::string played_path = dir_.File("device.raw");
    // The disk driver takes its output path from SDL_DISKAUDIOFILE, set here before the instance
    // is made.
    setenv("SDL_DISKAUDIOFILE", played_path.c_str(), 1);
    const std::string script = Script("calls path=" + dir_.File("calls.txt") + "\n");
    const auto mix = PlayWithoutPlayoutFile("disk", script);
    // A mix of at least 15 ticks of 960 samples, whichever driver played it.
    ASSERT_GE(mix.size(), 15u * 960);
    std::vector<int16_t> played;
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            const peers::Bytes raw = peers::ReadFile(played_path);
            // Only whole samples are kept; an odd trailing byte is dropped.
            played.assign(reinterpret_cast<const int16_t*>(raw.data()),
                          reinterpret_cast<const int16_t*>(raw.data()) + raw.size() / 2);
            // A block at least: how much of the mix the device took before
            // the stop depends on how soon a busy machine ran its thread.
            return std::count(played.begin(), played.end(), 1000) >= 960;
        },
        30s));
    // What sounded is the mix and silence (where the device ran ahead of
    // the engine's clock), nothing else.
    EXPECT_TRUE(std::all_of(played.begin(), played.end(),
                            [](int16_t value) { return value == 0 || value == 1000; }));

    // No driver that opens a device: the engine plays all the same.
    const auto unheard = PlayWithoutPlayoutFile("no_such_driver", "");
    EXPECT_GE(unheard.size(), 15u * 960);
    // Later tests in this process get the dummy driver rather than the disk driver or the missing
    // one.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

TEST_F(QuorStandin, AHostPlayingToTheSoundDeviceStillEndsOnSigterm) {
    // A host process of its own, playing through SDL (which would catch
    // SIGTERM for an SDL program), says when sound flows, then waits to be
    // ended; it gives up by itself after a minute.
    const std::string playing = dir_.File("playing");
    // The child returns 2 if sound never started and 3 if SIGTERM no longer has its default
    // action. Only when both are fine does it write the marker file.
    peers::Process host = peers::Process::Fork([&] {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        Instance engine("");
        Blocks mix;
        engine.data->RegisterCallback(quor::kDataPlayMix, &CollectBlock, &mix);
        if (engine.main->Start() != 0 || !peers::WaitUntil([&] { return mix.count() >= 2; }, 20s))
            return 2;
        struct sigaction action = {};
        sigaction(SIGTERM, nullptr, &action);
        if (action.sa_handler != SIG_DFL)
            return 3;
        peers::WriteText(playing, "yes");
        std::this_thread::sleep_for(60s);
        return 0;
    });
    // The wait ends when the marker appears or when the child has already exited. The next line
    // tells those two apart and shows the exit code.
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return access(playing.c_str(), F_OK) == 0 || !host.running(); }, 30s));
    ASSERT_TRUE(host.running()) << "the host ended with " << host.Wait(0s) << " before playing";
    host.Signal(SIGTERM);
    // The test expects Wait to report death by SIGTERM as 128 + SIGTERM. Any other value means the
    // host outlived the signal.
    EXPECT_EQ(host.Wait(30s), 128 + SIGTERM) << "SIGTERM left the host running";
}

TEST_F(QuorStandin, CallLogHasOneLinePerOperationWithItsArguments) {
    const std::string calls = dir_.File("calls.txt");
    {
        Instance engine(Script("calls path=" + calls + "\n"));
        engine.main->Initialise();
        engine.main->SetCaptureOptionPair(1, 1);
        engine.main->SetRecordFormat(44100, 2);
        engine.main->EnableAGC(true);
        engine.jitter->SetRange(400, 500, 50);
        quor::IMicControl* mic = nullptr;
        engine.main->GetMicControl(&mic);
        mic->SelectDevice(-1);
    }
    const std::string text = peers::ReadText(calls);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        const size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        // Every line starts with a run of digits that ends exactly at the first space. That run is
        // the time, which is stripped before comparing.
        EXPECT_EQ(line.find_first_not_of("0123456789"), space) << line;  // milliseconds first
        lines.push_back(line.substr(space + 1));
        at = end + 1;
    }
    // The first three lines are the queries made by the Instance constructor. No line follows for
    // destroying the instance.
    const std::vector<std::string> expected = {
        "query_interface \"quor_qt\"",
        "query_interface \"quor_do\"",
        "query_interface \"quor_JitterInfo\"",
        "initialise",
        "capture_option_pair 1 1",
        "set_record_format 44100 2",
        "enable_agc 1",
        "set_range 400 500 50",
        "get_mic_control",
        "mic_select_device -1",
    };
    EXPECT_EQ(lines, expected);
}

// Speakers keep their script order, so index 1 is "Right Speaker", and index 2, past the end,
// fails. A mic volume that was set reads back unchanged.
TEST_F(QuorStandin, DeviceLinesListTheDevicesInOrder) {
    Instance engine(
        Script("device dir=mic name=Desk Microphone\n"
               "device dir=speaker name=Left Speaker\n"
               "device dir=speaker name=Right Speaker\n"));
    quor::IMicControl* mic = nullptr;
    quor::ISpeakerControl* speaker = nullptr;
    ASSERT_EQ(engine.main->GetMicControl(&mic), 0);
    ASSERT_EQ(engine.main->GetSpeakerControl(&speaker), 0);
    int count = 0;
    ASSERT_EQ(speaker->GetDeviceCount(&count), 0);
    EXPECT_EQ(count, 2);
    char record[quor::kDeviceRecordSize];
    ASSERT_EQ(speaker->GetDeviceRecord(1, record), 0);
    EXPECT_STREQ(record, "Right Speaker");
    // The device id starts at byte 512, the second half of the record.
    EXPECT_NE(record[512], '\0');  // its id
    EXPECT_NE(speaker->GetDeviceRecord(2, record), 0);
    ASSERT_EQ(mic->GetDeviceCount(&count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(mic->GetDeviceRecord(0, record), 0);
    EXPECT_STREQ(record, "Desk Microphone");
    mic->SetVolume(35);
    int volume = 0;
    ASSERT_EQ(mic->GetVolume(&volume), 0);
    EXPECT_EQ(volume, 35);
}

// Names of 511, 512 and 600 bytes show three cases: a name that fits with its terminator, one that
// fills the half exactly, and one that is cut short at the half.
TEST_F(QuorStandin, LongDeviceNamesFillTheirHalfOfTheRecordWithoutTerminator) {
    Instance engine(Script("device dir=mic name=" + std::string(511, 'a') +
                           "\ndevice dir=mic name=" + std::string(512, 'b') +
                           "\ndevice dir=mic name=" + std::string(600, 'c') + "\n"));
    quor::IMicControl* mic = nullptr;
    ASSERT_EQ(engine.main->GetMicControl(&mic), 0);
    constexpr size_t kHalf = quor::kDeviceRecordSize / 2;
    struct Case {
        int index;
        char letter;
        size_t held;  // name bytes before the first zero of the name's half
    };
    for (const Case& c : {Case{0, 'a', 511}, Case{1, 'b', kHalf}, Case{2, 'c', kHalf}}) {
        SCOPED_TRACE(c.index);
        char record[quor::kDeviceRecordSize];
        ASSERT_EQ(mic->GetDeviceRecord(c.index, record), 0);
        // strnlen is capped at the half because a full half has no terminator.
        EXPECT_EQ(strnlen(record, kHalf), c.held);
        EXPECT_EQ(std::string(record, c.held), std::string(c.held, c.letter));
        // The id keeps its own half whole.
        EXPECT_EQ(std::string(record + kHalf).rfind("quor-mic-", 0), 0u) << record + kHalf;
    }
}

// Records each notification as kind 0 for arrival, 1 for removal and 2 for a state change, along
// with its direction and id. The lock is there because notifications come in while the test thread
// polls `seen`.
class Notifications : public quor::IDeviceNotification {
public:
    int OnDeviceArrived(int direction, void*, const wchar_t* id) override {
        return Note(0, direction, id);
    }
    int OnDeviceRemoved(int direction, void*, const wchar_t* id) override {
        return Note(1, direction, id);
    }
    int OnDeviceStateChanged(int direction, void*, const wchar_t* id) override {
        return Note(2, direction, id);
    }
    int OnDeviceOther(int, int, int, int) override { return 0; }
    int Note(int kind, int direction, const wchar_t* id) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back({kind, direction, std::wstring(id)});
        return 0;
    }
    struct Event {
        int kind;
        int direction;
        std::wstring id;
    };
    std::mutex lock;
    std::vector<Event> seen;
};

// The events are listed with the later one first. They are delivered in at_ms order, so the
// speaker at 200 ms comes before the mic removal at 300 ms. remove=0 takes away "First" and leaves
// "Second" at index 0.
TEST_F(QuorStandin, EventLinesChangeTheDevicesAndNotify) {
    Notifications notifications;
    Instance engine(
        Script("device dir=mic name=First\n"
               "device dir=mic name=Second\n"
               "device dir=speaker name=Speaker\n"
               "event at_ms=300 dir=mic kind=1 remove=0\n"
               "event at_ms=200 dir=speaker kind=0 name=USB Speaker\n"));
    engine.main->SetDeviceNotification(&notifications);
    ASSERT_TRUE(peers::WaitUntil([&] {
        std::lock_guard<std::mutex> guard(notifications.lock);
        return notifications.seen.size() == 2;
    }));
    quor::IMicControl* mic = nullptr;
    quor::ISpeakerControl* speaker = nullptr;
    engine.main->GetMicControl(&mic);
    engine.main->GetSpeakerControl(&speaker);
    char record[quor::kDeviceRecordSize];
    int count = 0;

    // Holding the lock for the rest of the test keeps later notifications from changing `seen`
    // while it is read.
    std::lock_guard<std::mutex> guard(notifications.lock);
    // In time order: the speaker's arrival first.
    EXPECT_EQ(notifications.seen[0].kind, 0);
    EXPECT_EQ(notifications.seen[0].direction, quor::kDirectionSpeaker);
    speaker->GetDeviceCount(&count);
    ASSERT_EQ(count, 2);
    speaker->GetDeviceRecord(1, record);
    EXPECT_STREQ(record, "USB Speaker");
    // The arrival notification carries the same id that the new speaker's record holds in its
    // second half.
    EXPECT_EQ(notifications.seen[0].id,
              std::wstring(record + 512, record + 512 + std::strlen(record + 512)));

    EXPECT_EQ(notifications.seen[1].kind, 1);
    EXPECT_EQ(notifications.seen[1].direction, quor::kDirectionMic);
    mic->GetDeviceCount(&count);
    ASSERT_EQ(count, 1);
    mic->GetDeviceRecord(0, record);
    EXPECT_STREQ(record, "Second");
    // The removed microphone's id differs from that of "Second", which is the one that remains.
    EXPECT_NE(notifications.seen[1].id,
              std::wstring(record + 512, record + 512 + std::strlen(record + 512)));
}

TEST_F(QuorStandin, FailLinesChangeResultsForTheirCount) {
    // With times=2, Start fails twice and then succeeds. The second line has no times=, and it
    // fails each of the three calls made below.
    Instance engine(Script("fail op=start code=9 times=2\nfail op=mic_get_device_count code=3\n"));
    EXPECT_EQ(engine.main->Start(), 9);
    EXPECT_EQ(engine.main->Start(), 9);
    EXPECT_EQ(engine.main->Start(), 0);
    EXPECT_EQ(engine.main->Stop(), 0);
    quor::IMicControl* mic = nullptr;
    ASSERT_EQ(engine.main->GetMicControl(&mic), 0);
    int count = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mic->GetDeviceCount(&count), 3);
        EXPECT_EQ(count, 1);  // filled all the same
    }
}

// Runs `body` with standard error going to a file; what it wrote.
std::string CaptureStderr(const std::string& path, const std::function<void()>& body) {
    // Flushing first keeps output buffered before the redirect from landing in the file.
    // Descriptor 2 is saved with dup and restored afterwards.
    fflush(stderr);
    const int saved = dup(2);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    close(file);
    body();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return peers::ReadText(path);
}

TEST_F(QuorStandin, UnusableScriptsAreReportedOnceAndEveryStartFails) {
    // A 1 Hz file would be resampled to 48,000 samples for each of its own.
    const std::string slow_wav = dir_.File("slow.wav");
    // A rate of 1 Hz is below the 8000 minimum, and 4096 channels (one frame of 4096 samples)
    // exceed the maximum of 8. Both are refused while the script is read.
    ASSERT_TRUE(peers::WriteWav(slow_wav, std::vector<int16_t>(4096, 100), 1, 1));
    const std::string wide_wav = dir_.File("wide.wav");
    ASSERT_TRUE(peers::WriteWav(wide_wav, std::vector<int16_t>(4096, 100), 48000, 4096));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mic tone=1000\nbogus x=1\n", ":2: unknown line \"bogus\""},
        {"mic\n", ":1: mic wants tone= or wav="},
        {"mic tone=abc\n", ":1: tone= wants a frequency in Hz"},
        {"mic tone=440 colour=red\n", ":1: unknown key colour for mic"},
        {"device dir=left name=X\n", ":1: dir= wants mic or speaker"},
        {"device dir=mic\n", ":1: device wants name="},
        {"event at_ms=-5 dir=mic kind=0\n", ":1: at_ms= wants milliseconds"},
        {"event at_ms=5 dir=mic kind=3\n", ":1: kind= wants 0, 1 or 2"},
        {"fail op=set_active code=1\n", ":1: no operation with a result is called \"set_active\""},
        {"fail op=start code=1 times=0\n", ":1: times= wants a count above 0"},
        {"calls\n", ":1: calls wants path="},
        {"stall every_ms=10 ms=100\n", ":1: every_ms= wants milliseconds from 20"},
        {"stall every_ms=200 ms=0\n", ":1: ms= wants milliseconds from 1 to 10000"},
        {"mic wav=" + dir_.File("missing.wav") + "\n", ":1: cannot open"},
        {"mic wav=" + slow_wav + "\n",
         ":1: " + slow_wav + " has a rate or channel count out of range"},
        {"mic wav=" + wide_wav + "\n",
         ":1: " + wide_wav + " has a rate or channel count out of range"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        const std::string script = Script(text);
        std::unique_ptr<Instance> engine;
        const std::string said = CaptureStderr(
            dir_.File("stderr.txt"), [&] { engine = std::make_unique<Instance>(script); });
        EXPECT_EQ(said.rfind("quor stand-in: " + script + reason, 0), 0u) << said;
        EXPECT_EQ(said.find('\n'), said.size() - 1) << said;  // once
        // A script that cannot be used makes every Start return −1, not just the first.
        EXPECT_EQ(engine->main->Start(), -1);
        EXPECT_EQ(engine->main->Start(), -1);
    }
}

// These are atomics because the engine's thread sets them while the test thread reads them.
struct SlowCallback {
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    std::atomic<int> calls{0};
};

// Sleeps 200 ms so that Unregister is sure to be called while a call is still running.
int Slow(int, int16_t*, int*, quor::AudioFormat*, void* user) {
    auto* state = static_cast<SlowCallback*>(user);
    ++state->calls;
    state->inside = true;
    std::this_thread::sleep_for(200ms);
    state->returned = true;
    return 0;
}

TEST_F(QuorStandin, RegistrationsAreOnePerKindAndFunctionAndUnregisterWaitsForRunningCalls) {
    Instance engine("");
    SlowCallback first;
    SlowCallback second;
    engine.data->RegisterCallback(quor::kDataPlayMix, &Slow, &first);
    // Registering the same kind and function again replaces the user data, so `first` is never
    // called.
    engine.data->RegisterCallback(quor::kDataPlayMix, &Slow, &second);  // replaces the user data
    ASSERT_EQ(engine.main->Start(), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return second.inside.load(); }));
    EXPECT_EQ(first.calls.load(), 0);
    // Unregister returns only after the running call has returned. After it, no more calls come
    // during the 100 ms wait.
    EXPECT_EQ(engine.data->UnregisterCallback(quor::kDataPlayMix, &Slow), 0);
    EXPECT_TRUE(second.returned.load());
    const int calls = second.calls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(second.calls.load(), calls);
    engine.main->Stop();
    // Nothing is left registered for this kind and function, so a second Unregister fails.
    EXPECT_NE(engine.data->UnregisterCallback(quor::kDataPlayMix, &Slow), 0);
}

}  // namespace
