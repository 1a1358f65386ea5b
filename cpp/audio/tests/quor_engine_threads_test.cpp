// The facade under load from both sides: the engine's threads hand it
// frames and PCM and pull raw inputs while other threads start and stop
// recorders, players and raw inputs and feed frames (also run under the
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "peers/files.h"

namespace {

class CountingSink : public ZVIAudioRecordCallback {
public:
    void onRecordAAC(const uint8_t*, int length, int64_t) override { bytes += length; }
    void onRecordPCM(const int16_t*, int, int, int, int64_t) override { ++blocks; }
    std::atomic<long> bytes{0};
    std::atomic<long> blocks{0};
};

class CountingPlayer : public ZVIAudioPlayerCallback {
public:
    void onPlayAAC(const uint8_t*, int, int64_t) override {}
    bool onPlayPCM(const int16_t*, int, int, int, int64_t) override { return true; }
    bool onPlayMixPCM(const int16_t*, int, int, int, int64_t) override {
        ++blocks;
        return true;
    }
    std::atomic<long> blocks{0};
};

// The facade, with the stand-in engine loaded from its file.
ZVCQuorAudioEngine* MakeEngine(const peers::TempDir& dir) {
    const std::string settings = dir.File("settings.reg");
    EXPECT_TRUE(
        peers::WriteText(settings, std::string("[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                               "\"AudioEngineLibrary\"=\"") +
                                       QUOR_LIBRARY + "\"\n"));
    setenv("PAVOK_REGISTRY_FILE", settings.c_str(), 1);
    unsetenv("PAVOK_QUOR_SCRIPT");
    return ZVCQuorAudioEngine::GetInstance();
}

TEST(QuorEngineThreads, StartsAndStopsRaceTheEngineThreadsCleanly) {
    peers::TempDir dir;
    auto* engine = MakeEngine(dir);
    CountingSink sink;
    auto player = std::make_shared<CountingPlayer>();
    engine->SetAudioRecordCallback(&sink);
    engine->SetPlayerCallback(player);

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::thread recorders([&] {
        uint64_t id = 100;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(engine->StartAudioRecord(id, 48000, 1, nullptr));
            engine->SetMute(id % 2 == 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            engine->StopAudioRecord(id);
            ++id;
        }
    });
    std::thread players([&] {
        uint64_t id = 500;
        // A frame the stand-in's decoder will refuse: the road matters here,
        // not the sound.
        const uint8_t frame[16] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(engine->StartAudioPlay(id));
            for (int i = 0; i < 5; ++i) {
                int cache = 0;
                engine->PlayAudioData(id, 48000, 1, frame, sizeof(frame), &cache);
                engine->GetPlayCacheFigure();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            engine->StopAudioPlay(id);
            ++id;
            // Every play start drops the next ten recorded blocks; leave
            // the recorders some between the starts.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    recorders.join();
    players.join();
    engine->SetAudioRecordCallback(nullptr);
    EXPECT_EQ(engine->RunningCountForTesting(), 0u);
    EXPECT_GT(sink.blocks.load(), 0);
    EXPECT_GT(sink.bytes.load(), 0);
    EXPECT_GT(player->blocks.load(), 0);
}

// Raw inputs are closed (alone or with their player) while the engine's
// thread pulls them through their slots, and recorders come and go: an
// engine lock held by a pull would deadlock a close, a ring freed before
// its slot is unregistered would be read after its end.
TEST(QuorEngineThreads, RawInputsCloseWhileTheirSlotsArePulled) {
    peers::TempDir dir;
    auto* engine = MakeEngine(dir);
    ASSERT_TRUE(engine->StartAudioPlay(1));  // keeps the engine pulling
    std::vector<uint8_t> pcm(1920 * 3, 0x20);
    std::thread inputs([&] {
        for (uint64_t round = 0; round < 1000; ++round) {
            const uint64_t id = 1000 + round % 30;
            // About two seconds in all: the engine pulls every 20 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            engine->OpenRawAudioInputMode(id, 48000, 1 + round % 2, 16);
            engine->pushAudioData(id, pcm.data(), static_cast<int>(pcm.size()), nullptr);
            if (round % 3 == 0)
                continue;  // left open: the next open of the id replaces it
            if (round % 3 == 1) {
                EXPECT_TRUE(engine->CloseRawAudioInputMode(id));
                continue;
            }
            ASSERT_TRUE(engine->StartAudioPlay(id));
            std::this_thread::yield();
            engine->StopAudioPlay(id);
        }
    });
    std::thread recorders([&] {
        for (uint64_t id = 5000; id < 5200; ++id) {
            ASSERT_TRUE(engine->StartAudioRecord(id, 48000, 1, nullptr));
            std::this_thread::yield();
            engine->StopAudioRecord(id);
        }
    });
    inputs.join();
    recorders.join();
    for (uint64_t id = 1000; id < 1030; ++id)
        engine->CloseRawAudioInputMode(id);
    engine->StopAudioPlay(1);
    EXPECT_EQ(engine->RunningCountForTesting(), 0u);
    for (int slot = 0; slot < ZVCQuorAudioEngine::kRawInputSlots; ++slot) {
        int divisor = 0;
        int progress = 0;
        bool used = true;
        engine->RawInputSlotForTesting(slot, &divisor, &progress, &used);
        EXPECT_FALSE(used) << slot;
    }
}

}  // namespace
