// The facade under load from both sides: the engine's threads hand it
// frames and PCM while two threads start and stop recorders and players
// and feed frames (also run under the ThreadSanitizer).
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

TEST(QuorEngineThreads, StartsAndStopsRaceTheEngineThreadsCleanly) {
    peers::TempDir dir;
    const std::string settings = dir.File("settings.reg");
    ASSERT_TRUE(
        peers::WriteText(settings, std::string("[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                               "\"AudioEngineLibrary\"=\"") +
                                       QUOR_LIBRARY + "\"\n"));
    setenv("PAVOK_REGISTRY_FILE", settings.c_str(), 1);
    unsetenv("PAVOK_QUOR_SCRIPT");
    auto* engine = ZVCQuorAudioEngine::GetInstance();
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

}  // namespace
