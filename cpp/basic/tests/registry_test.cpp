// Module status values in the process-wide registry, shared by id.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "basic/ZVCModule.h"

namespace {

// To the registry these are plain int keys; kServerAddress is also reused below with int and
// double values.
constexpr int kServerAddress = 7012;
constexpr int kFrameRate = 4001;
constexpr int kBitrate = 7001;

class Module : public ZVCModule, public ZVIModule {};

// Values are keyed by id, not by object. a's writes are read through b, and a detaches when it
// clears its id. The entry disappears only when b, the last holder, clears its id, and a new
// module taking that id starts empty.
TEST(StatusRegistry, ModulesSharingAnIdShareValuesUntilTheLastClearsIt) {
    Module a, b;
    a.setID("stream-1");
    b.setID("stream-1");
    EXPECT_TRUE(a.setStatus(kFrameRate, int64_t{25}));
    EXPECT_TRUE(a.setStatus(kServerAddress, "10.0.0.7:1935"));
    EXPECT_EQ(b.getIntStatus(kFrameRate), 25);
    EXPECT_EQ(b.getStringStatus(kServerAddress), "10.0.0.7:1935");

    a.clearID();
    EXPECT_EQ(a.getID(), "");
    EXPECT_EQ(a.getIntStatus(kFrameRate), 0);
    EXPECT_EQ(b.getIntStatus(kFrameRate), 25);
    EXPECT_TRUE(ZVCStatusRegistry::Instance().isRegistered("stream-1"));

    b.clearID();
    EXPECT_FALSE(ZVCStatusRegistry::Instance().isRegistered("stream-1"));
    Module c;
    c.setID("stream-1");
    EXPECT_EQ(c.getIntStatus(kFrameRate), 0);
    EXPECT_EQ(c.getStringStatus(kServerAddress), "");
}

// Leaving the scope without clearID is enough: destruction gives up "stream-2".
TEST(StatusRegistry, DestroyedModuleGivesUpItsId) {
    {
        Module a;
        a.setID("stream-2");
        EXPECT_TRUE(a.setStatus(kBitrate, 1.5));
    }
    EXPECT_FALSE(ZVCStatusRegistry::Instance().isRegistered("stream-2"));
}

// A key holds one value of one kind at a time, and a read of another kind gives zero or empty
// without converting. After setStatus(kServerAddress, 9), getDoubleStatus reads 0.0, not 9.0. A
// null text is accepted and reads as "".
TEST(StatusRegistry, ValueOfAnotherKindReadsAsZero) {
    Module a;
    a.setID("stream-3");
    EXPECT_TRUE(a.setStatus(kServerAddress, "10.0.0.7:1935"));
    EXPECT_TRUE(a.setStatus(kServerAddress, int64_t{9}));
    EXPECT_EQ(a.getStringStatus(kServerAddress), "");
    EXPECT_EQ(a.getIntStatus(kServerAddress), 9);
    EXPECT_EQ(a.getDoubleStatus(kServerAddress), 0.0);
    EXPECT_TRUE(a.setStatus(kServerAddress, 2.25));
    EXPECT_EQ(a.getDoubleStatus(kServerAddress), 2.25);
    EXPECT_EQ(a.getIntStatus(kServerAddress), 0);
    EXPECT_TRUE(a.setStatus(kServerAddress, static_cast<const char*>(nullptr)));
    EXPECT_EQ(a.getStringStatus(kServerAddress), "");
    EXPECT_EQ(a.getIntStatus(kBitrate), 0);
    EXPECT_EQ(a.getStringStatus(kBitrate), "");
}

// Having no id and having an empty id both refuse writes. Direct registry calls with a null id
// refuse too, and their reads give 0 and "".
TEST(StatusRegistry, SetWithoutIdIsRefused) {
    Module a;
    EXPECT_FALSE(a.setStatus(kFrameRate, int64_t{30}));
    EXPECT_FALSE(a.setStatus(kBitrate, 1.0));
    EXPECT_FALSE(a.setStatus(kServerAddress, "x"));
    EXPECT_EQ(a.getIntStatus(kFrameRate), 0);
    a.setID("");
    EXPECT_FALSE(a.setStatus(kFrameRate, int64_t{30}));
    ZVCStatusRegistry& registry = ZVCStatusRegistry::Instance();
    EXPECT_FALSE(registry.setInt(nullptr, kFrameRate, 1));
    EXPECT_EQ(registry.getInt(nullptr, kFrameRate), 0);
    EXPECT_EQ(registry.getString(nullptr, kFrameRate), "");
}

// a was the only holder of "stream-4", so moving to "stream-5" unregisters the old id with its 30
// and shows other's 15.
TEST(StatusRegistry, NewIdDropsTheOldOnesValuesAndSeesTheNewOnes) {
    Module a, other;
    other.setID("stream-5");
    EXPECT_TRUE(other.setStatus(kFrameRate, int64_t{15}));
    a.setID("stream-4");
    EXPECT_TRUE(a.setStatus(kFrameRate, int64_t{30}));
    a.setID("stream-5");
    EXPECT_EQ(a.getID(), "stream-5");
    EXPECT_EQ(a.getIntStatus(kFrameRate), 15);
    EXPECT_FALSE(ZVCStatusRegistry::Instance().isRegistered("stream-4"));
}

class CountingClear : public ZVCModule {
public:
    // Counts every clearID call so the test can see that setID goes through the virtual override.
    void clearID() override {
        ++clears;
        ZVCModule::clearID();
    }
    int clears = 0;
};

TEST(StatusRegistry, SetIdClearsThroughTheOverride) {
    CountingClear module;
    module.setID("stream-6");
    module.setID("stream-7");
    // Two setID calls give two clears, so setID clears even when no id was held yet.
    EXPECT_EQ(module.clears, 2);
    EXPECT_EQ(module.getID(), "stream-7");
}

// One thread replaces a text while another reads it: each read is a whole
// copy of one of the texts set (the race detector watches the rest).
TEST(StatusRegistry, TextReadWhileAnotherThreadSetsIt) {
    Module writer_module, reader_module;
    writer_module.setID("stream-tsan");
    reader_module.setID("stream-tsan");
    const std::string texts[] = {"10.0.0.7:1935",
                                 "quic://a-rather-longer-server-name.example:443/live"};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 100000; ++i)
            writer_module.setStatus(kServerAddress, texts[i % 2].c_str());
        done = true;
    });
    int reads = 0;
    int bad = 0;
    // The loop keeps reading until the writer is done and at least 1,000 reads are taken; reads
    // before the first write may be empty.
    while (!done || reads < 1000) {
        std::string read = reader_module.getStringStatus(kServerAddress);
        if (!read.empty() && read != texts[0] && read != texts[1])
            ++bad;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(bad, 0);
    // The last write uses i = 99999, which is odd, so texts[1] is the text left in place.
    EXPECT_EQ(reader_module.getStringStatus(kServerAddress), texts[1]);
}

}  // namespace
