// The PCM byte ring: whole-or-nothing writes, wrapping, short reads, and a
// writer and a reader on two threads; the event's null-argument rule.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "audio/ZVAudioEngine/core/AudioEffect/AudioFileReader/XPContainer.h"
#include "audio/ZVAudioEngine/core/AudioUtil/xpevent.h"

namespace {

using ZVCloud::XPContainer;

// Byte i is (start + i) * 31 + 7 cut to eight bits, so Pattern(n, s) continues Pattern(s, 0)
// exactly: Pattern(536, 65000) is the tail of Pattern(65536, 0), which the full read-back at the
// end of the first test relies on.
std::vector<uint8_t> Pattern(int length, int start) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>((start + i) * 31 + 7);
    return bytes;
}

TEST(PcmContainer, FullContainerRefusesAWriteWholeAndTakesOneThatFits) {
    XPContainer ring;
    // A capacity of 0 selects the default of 65,536 bytes, as the next check shows.
    ASSERT_TRUE(ring.Init(false, false, 0));
    EXPECT_EQ(ring.capacity(), 65536);
    const auto held = Pattern(65000, 0);
    ASSERT_EQ(ring.DataIn(held.data(), 65000), 65000);

    const auto big = Pattern(1000, 65000);
    // 1,000 bytes against 536 free: the write is refused whole, nothing is stored and the fill
    // stays at 65,000.
    EXPECT_EQ(ring.DataIn(big.data(), 1000), 0);
    EXPECT_EQ(ring.fill(), 65000);
    const auto fits = Pattern(536, 65000);
    // Exactly the free space fits and fills the ring; after that even one byte is refused.
    EXPECT_EQ(ring.DataIn(fits.data(), 536), 536);
    EXPECT_EQ(ring.fill(), 65536);
    uint8_t one = 0;
    EXPECT_EQ(ring.DataIn(&one, 1), 0);

    // Everything comes back in order, the refused bytes nowhere.
    std::vector<uint8_t> out(65536);
    ASSERT_EQ(ring.DataOut(out.data(), 65536), 65536);
    EXPECT_EQ(out, Pattern(65536, 0));
}

TEST(PcmContainer, WriteAcrossTheEndIsReadBackInOrder) {
    XPContainer ring;
    ASSERT_TRUE(ring.Init(false, false, 4096));
    std::vector<uint8_t> out(4096);
    const auto first = Pattern(3000, 0);
    ASSERT_EQ(ring.DataIn(first.data(), 3000), 3000);
    // Reading everything moves the read position to 3,000, so the next write starts there and has
    // to wrap.
    ASSERT_EQ(ring.DataOut(out.data(), 3000), 3000);

    const auto across = Pattern(2500, 3000);  // 1096 to the end, 1404 at the start
    ASSERT_EQ(ring.DataIn(across.data(), 2500), 2500);
    out.assign(4096, 0);
    // Asking for the whole capacity returns only the 2,500 bytes held: a short read, not a
    // failure.
    ASSERT_EQ(ring.DataOut(out.data(), 4096), 2500);
    out.resize(2500);
    EXPECT_EQ(out, across);
}

TEST(PcmContainer, ReadTakesWhatIsHeldAndNothingFromEmpty) {
    XPContainer ring;
    ASSERT_TRUE(ring.Init(true, false, 0));
    std::vector<uint8_t> out(4000);
    // An empty ring returns 0 at once instead of waiting for data.
    EXPECT_EQ(ring.DataOut(out.data(), 4000), 0);
    const auto held = Pattern(1000, 5);
    ASSERT_EQ(ring.DataIn(held.data(), 1000), 1000);
    EXPECT_EQ(ring.DataOut(out.data(), 4000), 1000);
    EXPECT_EQ(ring.fill(), 0);
    out.resize(1000);
    EXPECT_EQ(out, held);
}

TEST(PcmContainer, BadCapacityArgumentsAndUninitialisedRing) {
    XPContainer ring;
    uint8_t bytes[16] = {};
    // Before Init both directions return 0. A negative capacity is refused, negative lengths and
    // null data return 0, after UnInit the capacity reads 0, and a second UnInit still reports
    // true.
    EXPECT_EQ(ring.DataIn(bytes, 16), 0);  // not initialised
    EXPECT_EQ(ring.DataOut(bytes, 16), 0);
    EXPECT_FALSE(ring.Init(false, false, -1));
    ASSERT_TRUE(ring.Init(false, true, 32));
    EXPECT_EQ(ring.DataIn(bytes, -5), 0);
    EXPECT_EQ(ring.DataIn(nullptr, 5), 0);
    EXPECT_EQ(ring.DataOut(bytes, -5), 0);
    EXPECT_TRUE(ring.UnInit());
    EXPECT_EQ(ring.capacity(), 0);
    EXPECT_EQ(ring.DataIn(bytes, 16), 0);
    EXPECT_TRUE(ring.UnInit());
}

TEST(PcmContainer, WriterAndReaderThreadsKeepEveryByteInOrder) {
    XPContainer ring;
    // 3,000 bytes hold one 1,764-byte piece but not two, so the writer is often refused whole and
    // retries, and the wrap point shifts on every lap.
    ASSERT_TRUE(ring.Init(true, false, 3000));
    constexpr int kTotal = 400000;
    const auto source = Pattern(kTotal, 0);
    std::thread writer([&] {
        int at = 0;
        while (at < kTotal) {
            // 400,000 is not a multiple of 1,764: after 226 full pieces the last piece is 1,336
            // bytes.
            const int piece = std::min(1764, kTotal - at);
            // A refused write returns 0, leaving `at` where it was for the retry.
            at += ring.DataIn(source.data() + at, piece);
            if (at < kTotal)
                std::this_thread::yield();
        }
    });
    std::vector<uint8_t> received;
    std::vector<uint8_t> block(1920);
    while (static_cast<int>(received.size()) < kTotal) {
        // Reads of 1,920 bytes against writes of 1,764 often get a partial amount; only the bytes
        // returned are appended.
        const int got = ring.DataOut(block.data(), static_cast<int>(block.size()));
        received.insert(received.end(), block.begin(), block.begin() + got);
        if (got == 0)
            std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(received, source);
}

TEST(XpEvent, NullArgumentsGiveEinvalAndARealEventSignals) {
    errno = 0;
    // 22 is EINVAL: a null argument returns it and also stores it in errno.
    EXPECT_EQ(xpevent_signal(nullptr), 22);
    EXPECT_EQ(errno, 22);
    errno = 0;
    EXPECT_EQ(xpevent_destory(nullptr), 22);
    EXPECT_EQ(errno, 22);

    xpevent* event = xpevent_create();
    ASSERT_NE(event, nullptr);
    // Signalling twice with no waiter succeeds both times.
    EXPECT_EQ(xpevent_signal(event), 0);
    EXPECT_EQ(xpevent_signal(event), 0);
    EXPECT_EQ(xpevent_destory(event), 0);
}

}  // namespace
