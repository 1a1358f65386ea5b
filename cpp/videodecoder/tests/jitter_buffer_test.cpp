// The video jitter buffer with the test's clock and a stand-in for the
// render-and-decode object: the interval rule's table, the frame-rate
// estimate, releases tick by tick and with a carry, the samples for the
// report, packets that come while it runs, a stream's end, and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "peers/wait.h"
#include "videodecoder/ZVCVideoJitterBuffer.h"

namespace {

using namespace std::chrono_literals;

// Stands for a stream's end among the released packets.
constexpr uint64_t kStreamEnd = ~0ull;

struct StandInDecoder : ZVIVideoJitterBufferCallback {
    std::atomic<unsigned> audioCacheMs{0};
    std::atomic<int> pending{0};
    std::mutex lock;
    std::vector<uint64_t> released;  // dts of each released packet, or kStreamEnd

    unsigned int getAudioCacheTime() override { return audioCacheMs; }
    void onReleaseVideoPacket(ZVSNALPacketPtr packet) override {
        std::lock_guard<std::mutex> guard(lock);
        released.push_back(packet->dts);
    }
    int getPendingDecodeCount() override { return pending; }
    void onVideoStreamEnded() override {
        std::lock_guard<std::mutex> guard(lock);
        released.push_back(kStreamEnd);
    }
    std::vector<uint64_t> releasedNow() {
        std::lock_guard<std::mutex> guard(lock);
        return released;
    }
    size_t releasedCount() {
        std::lock_guard<std::mutex> guard(lock);
        return released.size();
    }
};

ZVSNALPacketPtr Packet(uint64_t dts, uint64_t pts = 0) {
    auto packet = std::make_shared<ZVSNALPacket>();
    packet->dts = dts;
    packet->pts = pts ? pts : dts;
    packet->nalData = "\0\0\0\1e";
    return packet;
}

class JitterBuffer : public ::testing::Test {
protected:
    JitterBuffer() : buffer_(&decoder_, [this] { return now_.load(); }) {}

    void Append(uint64_t dts, uint64_t pts = 0) {
        unsigned before = buffer_.queued();
        buffer_.appendNAL(Packet(dts, pts));
        ASSERT_TRUE(peers::WaitUntil([&] { return buffer_.queued() == before + 1; }, 5s));
    }

    StandInDecoder decoder_;
    std::atomic<uint64_t> now_{100000};
    ZVCVideoJitterBuffer buffer_;
};

TEST(JitterBufferInterval, Table) {
    struct Case {
        unsigned audio, inFlight, queued, fps, expected;
    } cases[] = {
        {0, 0, 1, 15, 66},   {0, 0, 2, 15, 66},  {0, 0, 3, 15, 57},    {0, 0, 9, 15, 57},
        {0, 0, 2, 25, 40},   {0, 0, 3, 25, 34},  {0, 0, 2, 8, 125},    {0, 0, 3, 8, 107},
        {0, 0, 6, 8, 107},   {0, 0, 7, 8, 20},   {0, 0, 0, 1, 1000},   {0, 0, 1, 1, 850},
        {0, 0, 2, 1, 850},   {0, 0, 3, 1, 20},   {600, 10, 0, 15, 60}, {600, 0, 5, 15, 66},
        {0, 0, 40, 200, 20}, {0, 0, 0, 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.fps << " fps, " << c.queued << " queued, " << c.audio << " ms of sound");
        EXPECT_EQ(ZVCVideoJitterBuffer::releaseInterval(c.audio, c.inFlight, c.queued, c.fps),
                  c.expected);
    }
}

TEST_F(JitterBuffer, FrameRateFollowsTheDecodeTimes) {
    for (int i = 0; i < 6; ++i)
        Append(1000 + 40 * i);
    EXPECT_EQ(buffer_.fps(), 15u);
    Append(1240);
    EXPECT_EQ(buffer_.fps(), 25u);
    EXPECT_EQ(buffer_.inFlight(), 7u);
    EXPECT_EQ(buffer_.cacheCount(), 7u);
    // With sound, the packets in flight share it.
    decoder_.audioCacheMs = 700;
    EXPECT_EQ(buffer_.releaseInterval(), 100u);
}

TEST_F(JitterBuffer, OneMsStepsCapTheRateAt200AndAFirstTimeOf0AddsNoSample) {
    for (int i = 0; i < 7; ++i)
        Append(5000 + i);
    EXPECT_EQ(buffer_.fps(), 200u);

    ZVCVideoJitterBuffer fresh(&decoder_, [this] { return now_.load(); });
    auto append = [&](uint64_t dts) {
        unsigned before = fresh.queued();
        fresh.appendNAL(Packet(dts, 1));
        ASSERT_TRUE(peers::WaitUntil([&] { return fresh.queued() == before + 1; }, 5s));
    };
    // 0 is stored as "no time yet": the next packet only stores its own.
    for (uint64_t dts : {0, 1000, 1100, 1200, 1300, 1400, 1500})
        append(dts);
    EXPECT_EQ(fresh.fps(), 15u);
    append(1600);
    EXPECT_EQ(fresh.fps(), 10u);
}

TEST_F(JitterBuffer, OneReleasePerTickAndBackToBackWhileTheCarryLasts) {
    for (int i = 0; i < 4; ++i)
        Append(1000 + 66 * i);
    // The first packet goes at the first tick.
    buffer_.releaseDue();
    EXPECT_EQ(decoder_.releasedCount(), 1u);
    EXPECT_EQ(buffer_.queued(), 3u);
    // 57 ms with three queued: ticks of 5 ms release nothing until then.
    int ticks = 0;
    while (decoder_.releasedCount() == 1 && ticks < 100) {
        now_ += 5;
        ++ticks;
        buffer_.releaseDue();
    }
    EXPECT_EQ(ticks, 12);  // 60 ms: the first tick past 57
    EXPECT_EQ(buffer_.queued(), 2u);
    // Held up for 300 ms: one release per tick without the clock moving,
    // while the carry lasts (300 - 66 = 234, then 168).
    now_ += 300;
    buffer_.releaseDue();
    buffer_.releaseDue();
    EXPECT_EQ(decoder_.releasedCount(), 4u);
    EXPECT_EQ(buffer_.queued(), 0u);
    // An empty queue at a due tick drops the carry.
    buffer_.releaseDue();
    Append(2000);
    buffer_.releaseDue();
    EXPECT_EQ(decoder_.releasedCount(), 4u);
    now_ += 66;
    buffer_.releaseDue();
    EXPECT_EQ(decoder_.releasedCount(), 5u);
    EXPECT_EQ(decoder_.released, (std::vector<uint64_t>{1000, 1066, 1132, 1198, 2000}));
    // Decoded pictures lower the count in flight, never below 0.
    for (int i = 0; i < 7; ++i)
        buffer_.onFrameDecoded();
    EXPECT_TRUE(peers::WaitUntil([&] { return buffer_.inFlight() == 0; }, 5s));
}

// A stop clears the time releases fell behind with the queue: the next
// stream's packets are paced from its own first release.
TEST_F(JitterBuffer, AStopDropsTheCarry) {
    for (int i = 0; i < 4; ++i)
        Append(1000 + 66 * i);
    buffer_.releaseDue();
    now_ += 300;
    buffer_.releaseDue();
    ASSERT_EQ(decoder_.releasedCount(), 2u);  // and a carry of 234 ms
    buffer_.stop();
    ASSERT_TRUE(peers::WaitUntil([&] { return buffer_.queued() == 0; }, 5s));
    Append(5000);
    Append(5066);
    buffer_.releaseDue();
    EXPECT_EQ(decoder_.releasedCount(), 3u);
    buffer_.releaseDue();
    EXPECT_EQ(decoder_.releasedCount(), 3u) << "released on a stale carry";
    now_ += 66;
    buffer_.releaseDue();
    EXPECT_EQ(decoder_.releasedCount(), 4u);
}

TEST_F(JitterBuffer, AFullQueueDropsItsOldestPacketForEachNewOne) {
    const unsigned cap = ZVCVideoJitterBuffer::kMaxQueuedPackets;
    for (unsigned i = 0; i < cap + 3; ++i)
        buffer_.appendNAL(Packet(1000 + i));
    // The loop runs its tasks in order: once this one is done, so are the
    // appends.
    buffer_.onFrameDecoded();
    ASSERT_TRUE(peers::WaitUntil([&] { return buffer_.inFlight() == cap - 1; }, 5s));
    EXPECT_EQ(buffer_.queued(), cap);
    EXPECT_EQ(buffer_.cacheCount(), cap);
    buffer_.releaseDue();
    ASSERT_EQ(decoder_.releasedCount(), 1u);
    EXPECT_EQ(decoder_.released[0], 1003u);
    EXPECT_EQ(buffer_.queued(), cap - 1);
}

// A stream's end waits behind its packets and is told right after the last
// of them was released, before any packet of the next stream; with nothing
// queued it is told at once. A stop drops an end not reached yet.
TEST_F(JitterBuffer, AStreamsEndIsToldAfterItsLastPacketAndBeforeTheNextStreams) {
    buffer_.appendEnd();
    ASSERT_TRUE(peers::WaitUntil([&] { return decoder_.releasedCount() == 1; }, 5s));
    Append(1000);
    Append(1066);
    buffer_.appendEnd();
    // Queued behind the end (the loop runs its tasks in order).
    Append(5000);
    buffer_.releaseDue();
    EXPECT_EQ(decoder_.releasedNow(), (std::vector<uint64_t>{kStreamEnd, 1000}));
    now_ += 66;
    buffer_.releaseDue();
    EXPECT_EQ(decoder_.releasedNow(), (std::vector<uint64_t>{kStreamEnd, 1000, 1066, kStreamEnd}));
    // The ended stream's units are out of the decoder, a picture or not:
    // only the next stream's packet is in flight.
    EXPECT_TRUE(peers::WaitUntil([&] { return buffer_.inFlight() == 1; }, 5s));
    now_ += 66;
    buffer_.releaseDue();
    EXPECT_EQ(decoder_.releasedNow(),
              (std::vector<uint64_t>{kStreamEnd, 1000, 1066, kStreamEnd, 5000}));

    Append(6000);
    buffer_.appendEnd();
    buffer_.stop();
    ASSERT_TRUE(peers::WaitUntil([&] { return buffer_.queued() == 0; }, 5s));
    Append(7000);
    buffer_.releaseDue();
    EXPECT_EQ(decoder_.releasedNow(),
              (std::vector<uint64_t>{kStreamEnd, 1000, 1066, kStreamEnd, 5000, 7000}));
}

TEST_F(JitterBuffer, RunsOnItsTicksSamplesTheCacheAndStopsClean) {
    decoder_.pending = 2;
    for (int i = 0; i < 3; ++i)
        Append(1000 + 66 * i, 5000 + 66 * i);
    buffer_.lastRenderedTime = 4800;
    buffer_.start();
    // The loop's ticks release on the test's clock.
    EXPECT_TRUE(peers::WaitUntil([&] { return decoder_.releasedCount() == 1; }, 5s));
    now_ += 66;
    EXPECT_TRUE(peers::WaitUntil([&] { return decoder_.releasedCount() == 2; }, 5s));
    // Past the 200 ms since the start: one sample of the cache (pending 2
    // plus the queue, 1 or 0 depending on whether the tick released first).
    now_ += 200;
    EXPECT_TRUE(peers::WaitUntil([&] { return buffer_.cacheAverage() > 0; }, 5s));
    EXPECT_GE(buffer_.cacheAverage(), 2u);
    EXPECT_LE(buffer_.cacheAverage(), 3u);
    EXPECT_EQ(buffer_.cacheMax(), buffer_.cacheAverage());
    EXPECT_EQ(buffer_.getAverage(), 5132u - 4800u);
    EXPECT_EQ(buffer_.getAverage(), 0u);

    buffer_.appendNAL(Packet(3000));
    buffer_.stop();
    EXPECT_TRUE(peers::WaitUntil(
        [&] { return buffer_.queued() == 0 && buffer_.inFlight() == 0 && buffer_.fps() == 15; },
        5s));
    // The chain ends at its next tick.
    uint64_t ticks = 0;
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            uint64_t before = buffer_.ticks();
            std::this_thread::sleep_for(30ms);
            ticks = buffer_.ticks();
            return ticks == before;
        },
        5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(buffer_.ticks(), ticks);
}

// Packets that come while the loop ticks wait for its next tick, or wake
// it when the queue ran dry: none is lost or overtaken. A packet appended
// just after a stop is kept for the next start.
TEST_F(JitterBuffer, WhatComesWhileItRunsIsReleasedInOrderAndAStopKeepsWhatCameAfterIt) {
    buffer_.start();
    std::vector<uint64_t> sent;
    auto send = [&](uint64_t dts) {
        buffer_.appendNAL(Packet(dts));
        sent.push_back(dts);
    };
    for (int i = 0; i < 4; ++i)
        send(1000 + 40 * i);
    ASSERT_TRUE(peers::WaitUntil([&] { return decoder_.releasedCount() >= 1; }, 5s));
    for (int i = 4; i < 12; ++i) {
        send(1000 + 40 * i);
        // Past any interval of this stream: at least one more is due.
        now_ += 100;
        ASSERT_TRUE(peers::WaitUntil(
            [&] { return decoder_.releasedCount() >= static_cast<size_t>(i - 2); }, 5s));
    }
    now_ += 1000;
    ASSERT_TRUE(peers::WaitUntil([&] { return decoder_.releasedCount() == sent.size(); }, 5s));
    {
        std::lock_guard<std::mutex> guard(decoder_.lock);
        EXPECT_EQ(decoder_.released, sent);
    }
    EXPECT_EQ(buffer_.fps(), 25u);

    buffer_.stop();
    buffer_.appendNAL(Packet(9000));
    // The stop's clearing (the estimate back at 15) came before it.
    ASSERT_TRUE(
        peers::WaitUntil([&] { return buffer_.fps() == 15u && buffer_.queued() == 1u; }, 5s));
    buffer_.start();
    ASSERT_TRUE(peers::WaitUntil([&] { return decoder_.releasedCount() == sent.size() + 1; }, 5s));
    std::lock_guard<std::mutex> guard(decoder_.lock);
    EXPECT_EQ(decoder_.released.back(), 9000u);
}

}  // namespace
