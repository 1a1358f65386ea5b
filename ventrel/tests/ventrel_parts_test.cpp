// The channel's parts from inside: ring reading and writing, the table of
// requests awaiting replies, and the heartbeat step, each against the
// shared words another process would see.
#include <gtest/gtest.h>
#include <peers/files.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vqd_channel.h"
#include "vqd_pending_table.h"
#include "vqd_ring.h"
#include "winobj.h"

namespace Ventrel {
namespace {

// Each test gets its own temporary folder, and SetUp points WINOBJ_DIR at an objects folder inside
// it before any ring or channel is opened in the test body.
class Parts : public ::testing::Test {
protected:
    peers::TempDir folder_{"ventrel-parts"};
    // This works only because folder_ is declared above root: members are initialised in
    // declaration order, so moving root first would read the path of an unbuilt folder.
    const std::string root = folder_.path();
    void SetUp() override { setenv("WINOBJ_DIR", (root + "/objects").c_str(), 1); }
};

// The ring's words as the other side maps them.
struct PeerView {
    winobj_mapping* map = nullptr;
    uint8_t* base = nullptr;
    // Opens a second mapping under the ring's name, sized for eight slots, so the test reads and
    // writes the same words as the ring; it suits only rings opened with eight slots.
    PeerView(const std::string& name, int32_t slot) {
        EXPECT_EQ(0, winobj_mapping_create(name.c_str(), VQDRing::mappingSize(slot, 8), &map));
        base = static_cast<uint8_t*>(winobj_mapping_map(map));
    }
    ~PeerView() { winobj_mapping_close(map); }
    // The offset is in bytes from the start of the mapping, and the word there is read as a signed
    // 32-bit value.
    int32_t* word(size_t off) { return reinterpret_cast<int32_t*>(base + off); }
};

TEST_F(Parts, RingHoldsSevenPackagesInOrder) {
    VQDRing writer, reader;
    ASSERT_EQ(0, writer.open("ring", 16, 8));
    ASSERT_EQ(0, reader.open("ring", 16, 8));
    uint8_t buf[64];
    EXPECT_EQ(VQDRing::kEmpty, reader.read(buf, sizeof(buf)));
    int next = 0, expect = 0;
    // every fill level, many times round the ring
    for (int round = 0; round < 60; round++) {
        // k runs 1 to 7 and starts again, so across 60 rounds the ring is filled to every level
        // while its indices wrap many times.
        int k = round % 7 + 1;
        for (int i = 0; i < k; i++, next++) {
            uint8_t data[16];
            memset(data, next & 0xFF, sizeof(data));
            // Package n has n % 17 bytes, all equal to n & 0xFF, so lengths cover 0 through 16: an
            // empty package and one that fills a slot; package 20, for example, has 3 bytes of
            // value 20.
            ASSERT_TRUE(writer.write(data, (uint32_t)(next % 17))) << next;
        }
        // Seven writes fill an eight-slot ring, so the eighth is refused and one slot always stays
        // unused.
        if (k == 7) {
            uint8_t extra = 0;
            EXPECT_FALSE(writer.write(&extra, 1));
        }
        for (int i = 0; i < k; i++, expect++) {
            int n = reader.read(buf, sizeof(buf));
            ASSERT_EQ(expect % 17, n) << expect;
            for (int b = 0; b < n; b++)
                ASSERT_EQ(expect & 0xFF, buf[b]);
        }
        EXPECT_EQ(VQDRing::kEmpty, reader.read(buf, sizeof(buf)));
    }
}

TEST_F(Parts, RingTakesExactlyItsSlotSize) {
    VQDRing ring;
    ASSERT_EQ(0, ring.open("ring", 16, 8));
    uint8_t data[17] = {};
    // One byte more than the 16-byte slot is refused outright.
    EXPECT_FALSE(ring.write(data, 17));
    EXPECT_TRUE(ring.write(data, 16));
    uint8_t buf[64];
    EXPECT_EQ(16, ring.read(buf, sizeof(buf)));
    EXPECT_EQ(VQDRing::kEmpty, ring.read(buf, sizeof(buf)));
}

TEST_F(Parts, RingLeavesASlotItCannotReadInPlace) {
    struct Case {
        uint32_t length;    // what the slot's length field says
        uint32_t capacity;  // the reader's buffer
    };
    // The first three lengths are more than a 16-byte slot holds, including values with the high
    // bit set; the last fits the slot but not a 15-byte buffer.
    const Case cases[] = {{17, 64}, {0x80000000u, 64}, {0xFFFFFFFFu, 64}, {16, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        VQDRing ring;
        ASSERT_EQ(0, ring.open("blocked", 16, 8));
        PeerView peer("blocked", 16);
        uint8_t data[16];
        memset(data, 7, sizeof(data));
        ASSERT_TRUE(ring.write(data, 16));
        ASSERT_TRUE(ring.write(data, 3));
        // Offset 40 is 20 bytes before the slots plus 20 for slot 0, as this test lays the mapping
        // out.
        int32_t* length = peer.word(20 + 1 * 20);  // slot 1, the first written
        ASSERT_EQ(16, *length);
        *length = (int32_t)c.length;
        // The extra 64 bytes of 0xEE would show any copy, even one past the stated capacity.
        std::vector<uint8_t> buf(c.capacity + 64, 0xEE);
        EXPECT_EQ(VQDRing::kBlocked, ring.read(buf.data(), c.capacity));
        EXPECT_EQ(VQDRing::kBlocked, ring.read(buf.data(), c.capacity));
        EXPECT_EQ(0, *peer.word(8));  // read index unmoved
        EXPECT_EQ(0xEE, buf[0]);      // nothing copied
        *length = 3;
        // Once the length is repaired, the same slot gives 3 of its 16 bytes, then the second slot
        // gives its own 3.
        EXPECT_EQ(3, ring.read(buf.data(), c.capacity));
        EXPECT_EQ(3, ring.read(buf.data(), c.capacity));
        EXPECT_EQ(VQDRing::kEmpty, ring.read(buf.data(), c.capacity));
    }
}

// A match succeeds only for a stored seq with now at or before its deadline, and it removes the
// entry whether it succeeds or not.
TEST(PendingTable, RepliesMatchOnceAndInTime) {
    VQDPendingTable t;
    t.insert(5, 100);
    t.insert(7, 100);
    EXPECT_FALSE(t.match(0, 0));    // ackSeq 0 answers nothing
    EXPECT_FALSE(t.match(6, 0));    // unknown
    EXPECT_FALSE(t.match(5, 101));  // late, and its entry is gone
    // The late match at 101 already took seq 5's entry out.
    EXPECT_FALSE(t.match(5, 0));
    EXPECT_TRUE(t.match(7, 100));  // at its deadline
    EXPECT_FALSE(t.match(7, 100));
    // deadlines compare unsigned
    t.insert(8, 0x80000000u);
    // 0x80000000 is negative as a signed number; compared unsigned it still lies after 0x7FFFFFFF,
    // so the reply is in time.
    EXPECT_TRUE(t.match(8, 0x7FFFFFFFu));
}

TEST(PendingTable, FullTableReplacesTheEarliestDeadline) {
    struct Case {
        const char* what;
        std::vector<uint32_t> deadlines;  // of seq 1..32
        int replaced;                     // seq
    };
    std::vector<uint32_t> rising, equal(32, 50), wrapped;
    for (uint32_t i = 0; i < 32; i++)
        rising.push_back(1000 + i);
    wrapped = rising;
    wrapped[8] = 0x80000000u;  // negative as a signed number, late as unsigned
    wrapped[19] = 5;
    const Case cases[] = {
        {"rising", rising, 1}, {"first of equals", equal, 1}, {"unsigned", wrapped, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VQDPendingTable t;
        for (int i = 0; i < 32; i++)
            t.insert(i + 1, c.deadlines[i]);
        t.insert(33, 2000);
        // With now 0 every entry still held is in time, so only the replaced seq fails to match.
        for (int seq = 1; seq <= 33; seq++)
            EXPECT_EQ(seq != c.replaced, t.match(seq, 0)) << seq;
    }
    // a freed entry is taken before any is replaced
    VQDPendingTable t;
    for (int i = 0; i < 32; i++)
        t.insert(i + 1, 1000 + i);
    // Matching seq 10 frees its entry, and seq 33 takes that entry instead of replacing one.
    EXPECT_TRUE(t.match(10, 0));
    t.insert(33, 5000);
    for (int seq = 1; seq <= 33; seq++)
        EXPECT_EQ(seq != 10, t.match(seq, 0)) << seq;
}

TEST_F(Parts, HeartbeatFindsAPeerThatStoppedAtTheSixthCheck) {
    struct Case {
        const char* what;
        bool touchOut, touchIn;
        int deadAt;  // 0: never
    };
    const Case cases[] = {{"silent", false, false, 6},
                          {"touches both", true, true, 0},
                          {"touches the incoming ring only", false, true, 6},
                          {"touches the outgoing ring only", true, false, 6}};
    // One protocol serves every case; the connection name changes each time, so no case opens
    // rings left over from an earlier one.
    VQDProtocol protocol;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string conn = "CONN" + std::to_string(n++);
        VQDChannelKey key{4242, 1, 77, 2, 0};
        VQDChannel channel(conn.c_str(), 16, 8, key, 126, &protocol);
        ASSERT_EQ(0, channel.open());
        // The outgoing ring is named from the key's first pair (4242, 1) and the incoming ring
        // from its second pair (77, 2).
        PeerView out(VQDChannel::ringName(conn.c_str(), 4242, 1), 16);
        PeerView in(VQDChannel::ringName(conn.c_str(), 77, 2), 16);
        // Open sets word 4 of the outgoing ring to 1000.
        EXPECT_EQ(1000, *out.word(4));
        int deadAt = 0;
        // The loop stops at the first step that reports the peer dead; the limit of 20 lets a live
        // peer end with deadAt still 0.
        for (int check = 1; check <= 20 && !deadAt; check++) {
            // A live peer keeps word 4 at zero in both rings; zeroing it in only one ring still
            // ends in death at the sixth check.
            if (c.touchOut)
                *out.word(4) = 0;
            if (c.touchIn)
                *in.word(4) = 0;
            if (channel.heartbeatStep())
                deadAt = check;
        }
        EXPECT_EQ(c.deadAt, deadAt);
    }
}

}  // namespace
}  // namespace Ventrel
