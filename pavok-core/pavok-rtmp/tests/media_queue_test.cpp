// The media queues between the serving thread and the decode threads: FLV
// framing of queued messages, the readers' headers, caps, abort, and the
// synchronised get that paces pictures against the sound clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "rtmpsvr_internal.h"
#include "test_support.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace {

using namespace std::chrono_literals;

// Fills a stack packet whose body pointer borrows the bytes of body, then returns what
// rtmp_packet_copy makes of it. The tests either release that result with rtmp_packet_free or hand
// it to packet_queue_put.
RTMPPacket* message(uint8_t type, uint32_t ts, const Bytes& body) {
    RTMPPacket p{};
    p.m_packetType = type;
    p.m_nTimeStamp = ts;
    p.m_nBodySize = static_cast<uint32_t>(body.size());
    p.m_body = reinterpret_cast<char*>(const_cast<uint8_t*>(body.data()));
    return rtmp_packet_copy(&p);
}

// Gives flv_queue_put a heap copy of b, which the tests never free themselves. An empty b still
// gets one byte, so malloc is never asked for zero.
uint8_t* owned(const Bytes& b) {
    uint8_t* p = static_cast<uint8_t*>(malloc(b.size() ? b.size() : 1));
    std::memcpy(p, b.data(), b.size());
    return p;
}

// Each expected header is, in order: the previous tag size in four bytes, the message type, the
// body size in three bytes, the low three timestamp bytes, the top timestamp byte, then three zero
// bytes. In the first row, prev 0, type 08, size 4 and timestamp 0x01020304 give 00 00 00 00, 08,
// 00 00 04, 02 03 04, 01, 00 00 00.
TEST(FlvFraming, TagsFromMessages) {
    const struct {
        uint8_t type;
        uint32_t ts;
        Bytes body;
        uint32_t prev;
        const char* header;
    } table[] = {
        {RTMP_PACKET_TYPE_AUDIO, 0x01020304, hex("af 01 21 10"), 0,
         "00 00 00 00 08 00 00 04 02 03 04 01 00 00 00"},
        // the next element of the queue names the size of the one before
        {RTMP_PACKET_TYPE_AUDIO, 0x01020318, hex("af 01 21 10"), 15,
         "00 00 00 0f 08 00 00 04 02 03 18 01 00 00 00"},
        {RTMP_PACKET_TYPE_VIDEO, 0, hex("17 00"), 0x01020304,
         "01 02 03 04 09 00 00 02 00 00 00 00 00 00 00"},
        {RTMP_PACKET_TYPE_INFO, 0xffffffff, Bytes{}, 0,
         "00 00 00 00 12 00 00 00 ff ff ff ff 00 00 00"},
    };
    for (const auto& row : table) {
        RTMPPacket* p = message(row.type, row.ts, row.body);
        Bytes tag(row.body.size() + FLV_TAG_OVERHEAD);
        // On success the function returns the number of bytes it wrote, which must be the whole
        // body plus the 15 header bytes.
        ASSERT_EQ(flv_tag_from_rtmp_packet(p, tag.data(), tag.size(), row.prev), tag.size());
        EXPECT_EQ(to_hex(tag), to_hex(concat({hex(row.header), row.body})));
        // one byte short: nothing written
        EXPECT_EQ(flv_tag_from_rtmp_packet(p, tag.data(), tag.size() - 1, row.prev), 0u);
        rtmp_packet_free(p);
    }
}

// Uses the server's own media state. Each reader therefore gets a freshly initialised queue, and
// its header flag is cleared so the header is due again. The two expected headers differ only in
// their fifth byte.
TEST(FlvFraming, ReadersHandOutTheHeaderFirst) {
    struct rtmpsvr_media* m = rtmpsvr_served_media();
    const struct {
        struct flv_queue* q;
        int (*read)(void*, uint8_t*, int);
        media_flag* flag;
        const char* header;
    } readers[] = {
        {&m->audio_queue, flv_read_audio, &m->audio_header_sent, "46 4c 56 01 04 00 00 00 09"},
        {&m->video_queue, flv_read_video, &m->video_header_sent, "46 4c 56 01 01 00 00 00 09"},
    };
    for (const auto& r : readers) {
        flv_queue_init(r.q, 1 << 20, 100);
        r.flag->store(0);
        // A 16-byte element: a 15-byte tag header for a one-byte audio body, followed by that
        // byte.
        Bytes element = hex("00 00 00 00 08 00 00 01 00 00 00 00 00 00 00 af");
        ASSERT_EQ(flv_queue_put(r.q, owned(element), element.size()), 0);
        uint8_t buf[64];
        // Even with room for 64 bytes, the first read returns only the 9 header bytes; the queued
        // element comes whole on the next read.
        ASSERT_EQ(r.read(r.q, buf, sizeof(buf)), 9);
        EXPECT_EQ(to_hex(Bytes(buf, buf + 9)), r.header);
        ASSERT_EQ(r.read(r.q, buf, sizeof(buf)), static_cast<int>(element.size()));
        EXPECT_EQ(Bytes(buf, buf + element.size()), element);
        flv_queue_abort(r.q);
        // After an abort this reader returns AVERROR_EOF, whereas a plain flv_queue_read returns
        // -1 (see the abort test below).
        EXPECT_EQ(r.read(r.q, buf, sizeof(buf)), AVERROR_EOF);
        flv_queue_destroy(r.q);
    }
}

// A read copies at most what is left of the head element and remembers how far it got. The element
// leaves the queue only once its last byte has been read.
TEST(FlvQueue, ReadsInPiecesAndWholeElements) {
    flv_queue q;
    flv_queue_init(&q, 1 << 20, 100);
    ASSERT_EQ(flv_queue_put(&q, owned(pattern(10)), 10), 0);
    ASSERT_EQ(flv_queue_put(&q, owned(pattern(3, 50)), 3), 0);
    uint8_t buf[16];
    EXPECT_EQ(flv_queue_read(&q, buf, 4, 1), 4);  // more than asked for: a piece
    EXPECT_EQ(Bytes(buf, buf + 4), pattern(4));
    EXPECT_EQ(flv_queue_read(&q, buf, 6, 1), 6);  // exactly the rest: the element ends
    EXPECT_EQ(Bytes(buf, buf + 6), Bytes({4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(flv_queue_read(&q, buf, 16, 1), 3);  // never across elements
    EXPECT_EQ(Bytes(buf, buf + 3), pattern(3, 50));
    EXPECT_EQ(flv_queue_read(&q, buf, 16, 0), 0);  // empty, not blocking
    flv_queue_destroy(&q);
}

// Three readers wait on empty queues; the last argument 1, or the sync's last field, asks them to
// wait. The 100 ms sleep lets them start waiting, and the aborts must wake each one with -1 within
// 2 s.
TEST(MediaQueues, AbortWakesAWaitingReader) {
    flv_queue fq;
    packet_queue pq;
    flv_queue_init(&fq, 1 << 20, 100);
    packet_queue_init(&pq, 1 << 20, 100);
    auto flv_reader = std::async(std::launch::async, [&] {
        uint8_t buf[8];
        return flv_queue_read(&fq, buf, sizeof(buf), 1);
    });
    auto packet_reader = std::async(std::launch::async, [&] {
        RTMPPacket* p = nullptr;
        return packet_queue_get(&pq, &p, 1);
    });
    auto synced_reader = std::async(std::launch::async, [&] {
        RTMPPacket* p = nullptr;
        // Fields in order: the sound clock in ms, then diff_ms and better (filled in by the get),
        // then whether to wait.
        packet_sync sync{1000, -1, -1, 1};
        return packet_queue_get_synced(&pq, &p, &sync);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(flv_reader.wait_for(0s), std::future_status::timeout);
    flv_queue_abort(&fq);
    packet_queue_abort(&pq);
    ASSERT_EQ(flv_reader.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(packet_reader.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(synced_reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(flv_reader.get(), -1);
    EXPECT_EQ(packet_reader.get(), -1);
    EXPECT_EQ(synced_reader.get(), -1);
    // an aborted queue takes nothing
    EXPECT_EQ(flv_queue_put(&fq, owned(pattern(2)), 2), MEDIA_QUEUE_ABORTED);
    EXPECT_EQ(packet_queue_put(&pq, message(9, 0, pattern(2))), MEDIA_QUEUE_ABORTED);
    flv_queue_destroy(&fq);
    packet_queue_destroy(&pq);
}

// A stream that ended is read to its end (an abort drops what is left):
// both kinds hand out what was queued, then -1, and take nothing more.
TEST(MediaQueues, EndedQueuesHandOutWhatIsLeft) {
    flv_queue fq;
    packet_queue pq;
    flv_queue_init(&fq, 1 << 20, 100);
    packet_queue_init(&pq, 1 << 20, 100);
    ASSERT_EQ(flv_queue_put(&fq, owned(pattern(3)), 3), 0);
    ASSERT_EQ(packet_queue_put(&pq, message(9, 40, pattern(2))), 0);
    ASSERT_EQ(packet_queue_put(&pq, message(9, 80, pattern(2))), 0);
    // Ending refuses further puts with the same MEDIA_QUEUE_ABORTED code as an abort, but keeps
    // what is already queued readable.
    flv_queue_end(&fq);
    packet_queue_end(&pq);
    EXPECT_EQ(flv_queue_put(&fq, owned(pattern(2)), 2), MEDIA_QUEUE_ABORTED);
    EXPECT_EQ(packet_queue_put(&pq, message(9, 120, pattern(2))), MEDIA_QUEUE_ABORTED);

    uint8_t buf[8];
    EXPECT_EQ(flv_queue_read(&fq, buf, sizeof(buf), 1), 3);
    EXPECT_EQ(flv_queue_read(&fq, buf, sizeof(buf), 1), -1) << "ended: no wait";
    RTMPPacket* p = nullptr;
    ASSERT_EQ(packet_queue_get(&pq, &p, 1), 1);
    EXPECT_EQ(p->m_nTimeStamp, 40u);
    rtmp_packet_free(p);
    packet_sync sync{1000, -1, -1, 1};
    // The synced get returns how many packets remain queued (here 0), so only a non-negative
    // result is required.
    ASSERT_GE(packet_queue_get_synced(&pq, &p, &sync), 0);
    EXPECT_EQ(p->m_nTimeStamp, 80u);
    rtmp_packet_free(p);
    EXPECT_EQ(packet_queue_get(&pq, &p, 1), -1);
    // An ended queue is not reported as aborted; only packet_queue_abort makes media_queue_aborted
    // true.
    EXPECT_FALSE(media_queue_aborted(&pq.base));
    packet_queue_abort(&pq);
    EXPECT_TRUE(media_queue_aborted(&pq.base));

    // a reader waiting on an empty queue is woken by the end
    packet_queue wq;
    // A separate empty queue is needed, because pq is already ended and would not make the reader
    // wait.
    packet_queue_init(&wq, 1 << 20, 100);
    auto reader = std::async(std::launch::async, [&] {
        RTMPPacket* got = nullptr;
        return packet_queue_get(&wq, &got, 1);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
    packet_queue_end(&wq);
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
    packet_queue_destroy(&wq);
    flv_queue_destroy(&fq);
    packet_queue_destroy(&pq);
}

// Trace of the caps: 4 and 4 fit (8 bytes, 2 entries); 3 more would make 11 bytes; 2 reaches
// exactly 10 bytes and 3 entries, so reaching a cap is allowed; 1 more would be a fourth entry.
TEST(MediaQueues, CapsRefuseUntilThereIsRoom) {
    // caps of 3 entries and 10 bytes
    const struct {
        size_t size;
        int want;
    } puts[] = {{4, 0}, {4, 0}, {3, MEDIA_QUEUE_FULL}, {2, 0}, {1, MEDIA_QUEUE_FULL}};
    flv_queue fq;
    packet_queue pq;
    flv_queue_init(&fq, 10, 3);
    packet_queue_init(&pq, 10, 3);
    for (const auto& p : puts) {
        EXPECT_EQ(flv_queue_put(&fq, owned(pattern(p.size)), p.size), p.want) << p.size;
        // The packet queue must give the same answers, so its byte count follows the body sizes.
        EXPECT_EQ(packet_queue_put(&pq, message(9, 0, pattern(p.size))), p.want) << p.size;
    }
    // taking one element makes room again
    uint8_t buf[16];
    // A non-waiting read of the first 4-byte element leaves 6 bytes in 2 entries, so 3 more bytes
    // fit.
    EXPECT_EQ(flv_queue_read(&fq, buf, sizeof(buf), 0), 4);
    EXPECT_EQ(flv_queue_put(&fq, owned(pattern(3)), 3), 0);
    RTMPPacket* p = nullptr;
    ASSERT_EQ(packet_queue_get(&pq, &p, 0), 1);
    rtmp_packet_free(p);
    EXPECT_EQ(packet_queue_put(&pq, message(9, 0, pattern(3))), 0);
    flv_queue_destroy(&fq);
    packet_queue_destroy(&pq);
}

// The get still hands out the head picture even when better is 1. It only reports through sync
// whether the next queued picture would suit the clock better, and leaves any skipping to the
// caller.
TEST(PacketSync, PicturesCloserToTheSoundClockWin) {
    const struct {
        int64_t clock;
        std::vector<uint32_t> queued;
        // per get: the taken timestamp, its distance and whether the next
        // queued picture is better
        std::vector<std::tuple<uint32_t, int32_t, int32_t>> gets;
    } table[] = {
        // 900 is skipped (100 - 40 = 60 > 36); 960 against 1010: 40 - 10 = 30
        {1000, {900, 960, 1010}, {{900, -100, 1}, {960, -40, -1}, {1010, 10, -1}}},
        // exactly 36 closer is not enough
        {1000, {964, 1000}, {{964, -36, -1}, {1000, 0, -1}}},
        {1000, {963, 1000}, {{963, -37, 1}, {1000, 0, -1}}},
        // pictures ahead of the clock: the earlier one is the closer
        {1000, {1040, 1080}, {{1040, 40, -1}, {1080, 80, -1}}},
    };
    for (const auto& row : table) {
        packet_queue q;
        packet_queue_init(&q, 1 << 20, 100);
        for (uint32_t ts : row.queued)
            ASSERT_EQ(packet_queue_put(&q, message(9, ts, pattern(3))), 0);
        size_t left = row.queued.size();
        // diff_ms is the taken timestamp minus the clock. better is 1 only when the next queued
        // picture is more than 36 ms closer to the clock, and -1 otherwise, including when nothing
        // follows. In the third row, 37 - 0 = 37 > 36 gives 1.
        for (const auto& [ts, diff, better] : row.gets) {
            packet_sync sync{row.clock, -1, -1, 1};
            RTMPPacket* p = nullptr;
            // The return value is the number of packets still queued after this get, so it falls
            // by one each time.
            EXPECT_EQ(packet_queue_get_synced(&q, &p, &sync), static_cast<int>(--left));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->m_nTimeStamp, ts);
            EXPECT_EQ(sync.diff_ms, diff) << ts;
            EXPECT_EQ(sync.better, better) << ts;
            rtmp_packet_free(p);
        }
        packet_sync sync{row.clock, -1, -1, 0};
        RTMPPacket* p = nullptr;
        EXPECT_EQ(packet_queue_get_synced(&q, &p, &sync), 0);  // empty, not blocking
        packet_queue_destroy(&q);
    }
}

}  // namespace
