// The chunk stream in both directions: reassembly, header compression,
// basic headers, extended timestamps, limits and time-outs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

// Copies the packet's body into a vector. A null body gives an empty vector, which is what a
// packet holds while its message is incomplete or after it is released, so comparing against an
// expected body fails cleanly instead of reading through null.
Bytes body_of(const RTMPPacket& p) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p.m_body);
    return b ? Bytes(b, b + p.m_nBodySize) : Bytes{};
}

// A message the record sends: its body in a buffer with header room.
struct OutMessage {
    // Builds an outgoing packet whose body buffer comes from RTMPPacket_Alloc, so the send path
    // gets the header room it expects in front of the body. Defaults are chunk stream 4, a full
    // header, video type and timestamp 0.
    explicit OutMessage(const Bytes& body, int channel = 4, int header = RTMP_PACKET_SIZE_LARGE,
                        uint8_t type = RTMP_PACKET_TYPE_VIDEO, uint32_t ts = 0) {
        EXPECT_TRUE(RTMPPacket_Alloc(&packet, static_cast<uint32_t>(body.size())));
        // An empty vector may return null from data(), and memcpy with a null pointer is undefined
        // even for zero bytes, so the copy is skipped.
        if (!body.empty())
            std::memcpy(packet.m_body, body.data(), body.size());
        packet.m_nBodySize = static_cast<uint32_t>(body.size());
        packet.m_nChannel = channel;
        packet.m_headerType = static_cast<uint8_t>(header);
        packet.m_packetType = type;
        packet.m_nTimeStamp = ts;
        // Message stream id 1, the value the reader tests expect back in m_nInfoField2.
        packet.m_nInfoField2 = 1;
    }
    // Each OutMessage owns its allocated body and frees it here, so tests send &m.packet and never
    // release it themselves.
    ~OutMessage() { RTMPPacket_Release(&packet); }
    RTMPPacket packet{};
};

// At the default inbound chunk size of 128, a 300-byte message takes three chunks of 128, 128 and
// 44 bytes. c3 is a type-3 basic header for chunk stream 3.
TEST(ChunkReader, MessageSplitIntoChunks) {
    PeerLink link;
    Bytes body = pattern(300);
    link.send(concat({chunk_header(0, 3, 1000, 300, RTMP_PACKET_TYPE_VIDEO, 1),
                      Bytes(body.begin(), body.begin() + 128), hex("c3"),
                      Bytes(body.begin() + 128, body.begin() + 256), hex("c3"),
                      Bytes(body.begin() + 256, body.end())}));
    RTMPPacket p{};
    // Each RTMP_ReadPacket consumes exactly one chunk and returns 1 even when the message is
    // unfinished. m_nBytesRead grows 128 then 256, while the partial body stays in the stream's
    // own state rather than in the caller's packet.
    for (uint32_t read : {128u, 256u}) {
        ASSERT_EQ(RTMP_ReadPacket(link.rtmp(), &p), 1);
        EXPECT_FALSE(RTMPPacket_Complete(&p));
        EXPECT_EQ(p.m_nBytesRead, read);
        EXPECT_EQ(p.m_body, nullptr);  // the stream keeps the partial body
    }
    // The third chunk adds the last 44 bytes, reaching 300, so only now do the body and the type-0
    // header fields show up in p.
    ASSERT_EQ(RTMP_ReadPacket(link.rtmp(), &p), 1);
    ASSERT_TRUE(RTMPPacket_Complete(&p));
    EXPECT_EQ(body_of(p), body);
    EXPECT_EQ(p.m_nTimeStamp, 1000u);
    EXPECT_EQ(p.m_packetType, RTMP_PACKET_TYPE_VIDEO);
    EXPECT_EQ(p.m_nInfoField2, 1);
    EXPECT_EQ(p.m_nChannel, 3);
    RTMPPacket_Release(&p);
}

// Two messages on chunk streams 4 and 5 alternate chunk by chunk. Each completes on its own last
// chunk (72 bytes for a, 22 for b), so they must come back in that order with separate bodies and
// timestamps.
TEST(ChunkReader, InterleavedChunkStreams) {
    PeerLink link;
    Bytes a = pattern(200, 1), b = pattern(150, 7);
    link.send(concat(
        {chunk_header(0, 4, 10, 200, RTMP_PACKET_TYPE_VIDEO, 1), Bytes(a.begin(), a.begin() + 128),
         chunk_header(0, 5, 20, 150, RTMP_PACKET_TYPE_AUDIO, 1), Bytes(b.begin(), b.begin() + 128),
         hex("c4"), Bytes(a.begin() + 128, a.end()), hex("c5"), Bytes(b.begin() + 128, b.end())}));
    RTMPPacket p{};
    ASSERT_TRUE(read_message(link.rtmp(), &p));
    EXPECT_EQ(p.m_nChannel, 4);
    EXPECT_EQ(body_of(p), a);
    EXPECT_EQ(p.m_nTimeStamp, 10u);
    RTMPPacket_Release(&p);
    ASSERT_TRUE(read_message(link.rtmp(), &p));
    EXPECT_EQ(p.m_nChannel, 5);
    EXPECT_EQ(body_of(p), b);
    EXPECT_EQ(p.m_nTimeStamp, 20u);
    EXPECT_EQ(p.m_packetType, RTMP_PACKET_TYPE_AUDIO);
    RTMPPacket_Release(&p);
}

TEST(ChunkReader, CompressedHeadersCarryTheStreamState) {
    // type 0 at 1000, type 1 with delta 40, type 2 with delta 30, then
    // type-3 chunks starting new messages: each repeats the last delta
    PeerLink link;
    // m1 is 10 bytes and the rest are 12. The type-2 and type-3 headers carry no length, so they
    // reuse the 12 set by the type-1 header.
    Bytes m1 = pattern(10, 1), m2 = pattern(12, 2), m3 = pattern(12, 3), m4 = pattern(12, 4);
    link.send(concat({chunk_header(0, 6, 1000, 10, RTMP_PACKET_TYPE_AUDIO, 1), m1,
                      chunk_header(1, 6, 40, 12, RTMP_PACKET_TYPE_VIDEO), m2,
                      chunk_header(2, 6, 30), m3, hex("c6"), m4, hex("c6"), m4}));
    // Expected results traced through the headers: 1000 absolute, then 1000+40=1040, then
    // 1040+30=1070, then two type-3 headers repeating delta 30: 1100 and 1130. Type stays video
    // from the type-1 header on.
    const struct {
        uint32_t ts;
        uint8_t type;
        Bytes body;
    } want[] = {{1000, RTMP_PACKET_TYPE_AUDIO, m1},
                {1040, RTMP_PACKET_TYPE_VIDEO, m2},
                {1070, RTMP_PACKET_TYPE_VIDEO, m3},
                {1100, RTMP_PACKET_TYPE_VIDEO, m4},
                {1130, RTMP_PACKET_TYPE_VIDEO, m4}};
    for (const auto& w : want) {
        RTMPPacket p{};
        ASSERT_TRUE(read_message(link.rtmp(), &p, 1));
        EXPECT_EQ(p.m_nTimeStamp, w.ts);
        EXPECT_EQ(p.m_packetType, w.type);
        EXPECT_EQ(p.m_nInfoField2, 1);
        EXPECT_EQ(body_of(p), w.body);
        RTMPPacket_Release(&p);
    }
}

// After a type-0 header, the absolute timestamp 500 serves as the delta a following type-3 header
// repeats, so the second message lands at 500+500=1000, not 500.
TEST(ChunkReader, TypeThreeAfterAFullHeaderRepeatsItsTimestamp) {
    PeerLink link;
    Bytes m = pattern(4);
    link.send(concat({chunk_header(0, 7, 500, 4, RTMP_PACKET_TYPE_AUDIO, 1), m, hex("c7"), m}));
    RTMPPacket p{};
    ASSERT_TRUE(read_message(link.rtmp(), &p, 1));
    EXPECT_EQ(p.m_nTimeStamp, 500u);
    RTMPPacket_Release(&p);
    ASSERT_TRUE(read_message(link.rtmp(), &p, 1));
    EXPECT_EQ(p.m_nTimeStamp, 1000u);
    RTMPPacket_Release(&p);
}

TEST(ChunkReader, BasicHeaderForms) {
    // Covers both edges of each basic-header form. Below 64 the id fits in one byte. From 64 to
    // 319 it takes a second byte holding id-64. From 320 to 65599 (64+65535) it takes two extra
    // bytes.
    for (int channel : {2, 63, 64, 319, 320, 65599}) {
        PeerLink link;
        Bytes body = pattern(5, static_cast<uint8_t>(channel));
        Bytes h = chunk_header(0, channel, 7, 5, RTMP_PACKET_TYPE_AUDIO, 1);
        size_t basic = channel < 64 ? 1 : channel < 320 ? 2 : 3;
        // Each header is the basic header plus the 11-byte type-0 message header. For example,
        // channel 319 gives 2+11=13 bytes.
        EXPECT_EQ(h.size(), basic + 11);
        link.send(concat({h, body}));
        RTMPPacket p{};
        ASSERT_TRUE(read_message(link.rtmp(), &p, 1)) << channel;
        EXPECT_EQ(p.m_nChannel, channel);
        EXPECT_EQ(body_of(p), body);
        RTMPPacket_Release(&p);
    }
}

TEST(ChunkReader, ChunkSizeFollowsThePeer) {
    PeerLink link;
    RTMP* r = link.rtmp();
    // Rows run in order on one record, so a rejected value leaves the 4096 set by the first row.
    // "80 00 00 00" has the sign bit set and so is negative as a signed 32-bit size.
    const struct {
        const char* body;
        int32_t size_after;
    } table[] = {
        {"00 00 10 00", 4096}, {"00 00 10", 4096},  // too short: no change
        {"00 00 00 00", 4096},                      // zero would make every chunk empty
        {"80 00 00 00", 4096},                      // negative
        {"00 00 00 01", 1},
    };
    for (const auto& row : table) {
        Bytes b = hex(row.body);
        link.send(concat(
            {chunk_header(0, 2, 0, static_cast<uint32_t>(b.size()), RTMP_PACKET_TYPE_CHUNK_SIZE),
             b}));
        RTMPPacket p{};
        ASSERT_TRUE(read_message(r, &p, 1));
        // The reader does not act on a chunk-size message by itself. The size only changes when
        // the message is passed to HandleChangeChunkSize.
        HandleChangeChunkSize(r, &p);
        EXPECT_EQ(r->m_nChunkSizeIn, row.size_after) << row.body;
        RTMPPacket_Release(&p);
        // A 300-byte message in a single chunk only parses if the reader really uses 4096. At 128
        // it would wait for a type-3 continuation header that never comes.
        if (row.size_after == 4096) {
            // a 300-byte message now arrives in one chunk
            Bytes m = pattern(300);
            link.send(concat({chunk_header(0, 4, 0, 300, RTMP_PACKET_TYPE_VIDEO, 1), m}));
            ASSERT_TRUE(read_message(r, &p, 1)) << row.body;
            EXPECT_EQ(body_of(p), m);
            RTMPPacket_Release(&p);
        }
    }
    // at chunk size 1 a message takes one chunk per byte
    Bytes m = hex("0a 0b 0c");
    // At size 1, the first body byte follows the full header, and each further byte comes after
    // its own c4 basic header, giving three chunks for three bytes.
    link.send(concat({chunk_header(0, 4, 0, 3, RTMP_PACKET_TYPE_VIDEO, 1), hex("0a c4 0b c4 0c")}));
    RTMPPacket p{};
    ASSERT_TRUE(read_message(r, &p, 3));
    EXPECT_EQ(body_of(p), m);
    RTMPPacket_Release(&p);
}

// A 300-byte message with timestamp 0x01000000 in chunks of 128: whether
// or not the peer repeats the extended timestamp in its type-3 chunks, the
// body arrives intact and the stream stays in step.
TEST(ChunkReader, ExtendedTimestampInContinuationChunks) {
    // 0x01000000 does not fit the 24-bit timestamp field. The full header therefore carries the
    // escape value and a 4-byte extended timestamp, and the type-3 continuation chunks may or may
    // not repeat those 4 bytes.
    const uint32_t ts = 0x01000000;
    const struct {
        const char* what;
        bool repeats;
        size_t length;
        int mode;
    } table[] = {
        {"repeated", true, 300, RTMP_TYPE3_EXTTS_REPEATED},
        {"absent", false, 300, RTMP_TYPE3_EXTTS_ABSENT},
        // last chunk of 2 bytes: the probe reads past it and pushes back
        {"absent, short last chunk", false, 130, RTMP_TYPE3_EXTTS_ABSENT},
        {"absent, one-byte last chunk", false, 129, RTMP_TYPE3_EXTTS_ABSENT},
    };
    for (const auto& row : table) {
        PeerLink link;
        Bytes body = pattern(row.length, 3);
        Bytes wire =
            chunk_header(0, 4, ts, static_cast<uint32_t>(row.length), RTMP_PACKET_TYPE_VIDEO, 1);
        // Every slice after the first is preceded by c4. In the repeated rows it is also preceded
        // by the timestamp as 4 big-endian bytes, which equal 0x01000000.
        for (size_t off = 0; off < row.length; off += 128) {
            if (off) {
                wire.push_back(0xc4);
                if (row.repeats)
                    wire.insert(wire.end(), {0x01, 0x00, 0x00, 0x00});
            }
            size_t n = std::min<size_t>(128, row.length - off);
            wire.insert(wire.end(), body.begin() + off, body.begin() + off + n);
        }
        // then an ordinary message on another stream
        Bytes next = pattern(20, 9);
        // The trailing message on stream 5 checks that the reader consumed exactly the right
        // bytes. A wrong guess about the 4 bytes would shift this header and corrupt its fields.
        wire = concat({wire, chunk_header(0, 5, 5, 20, RTMP_PACKET_TYPE_AUDIO, 1), next});
        link.send(wire);

        RTMPPacket p{};
        ASSERT_TRUE(read_message(link.rtmp(), &p)) << row.what;
        EXPECT_EQ(body_of(p), body) << row.what;
        EXPECT_EQ(p.m_nTimeStamp, ts) << row.what;
        // m_nType3ExtTsMode records which behaviour the reader detected from the peer's
        // continuation chunks.
        EXPECT_EQ(link.rtmp()->m_nType3ExtTsMode, row.mode) << row.what;
        RTMPPacket_Release(&p);
        ASSERT_TRUE(read_message(link.rtmp(), &p)) << row.what;
        EXPECT_EQ(body_of(p), next) << row.what;
        EXPECT_EQ(p.m_nTimeStamp, 5u) << row.what;
        RTMPPacket_Release(&p);
    }
}

// Push-back holds a single batch of at most 4 bytes. A second batch is refused while the first is
// unread, and ReadN returns pushed-back bytes before the socket's, hence "01 02 05 06".
TEST(ChunkReader, PushBackHoldsOneBatch) {
    PeerLink link;
    link.send(hex("05 06"));
    EXPECT_EQ(RebackN(link.rtmp(), "\x01\x02", 2), 2);
    EXPECT_EQ(RebackN(link.rtmp(), "\x03", 1), 0);  // still pending
    char got[4];
    ASSERT_EQ(ReadN(link.rtmp(), got, 4), 4);
    EXPECT_EQ(to_hex(Bytes(got, got + 4)), "01 02 05 06");
    EXPECT_EQ(RebackN(link.rtmp(), "\x03\x04\x05\x06\x07", 5), 0);  // at most 4
}

TEST(ChunkReader, BodiesAboveTheLimitEndTheConnection) {
    LogCapture log;
    PeerLink link;
    // Only the header is sent. The oversized length is refused as soon as it is parsed, with no
    // body allocated and no body bytes awaited.
    link.send(chunk_header(0, 4, 0, RTMP_MAX_BODY_SIZE + 1, RTMP_PACKET_TYPE_VIDEO, 1));
    RTMPPacket p{};
    EXPECT_EQ(RTMP_ReadPacket(link.rtmp(), &p), 0);
    EXPECT_FALSE(RTMP_Connected(link.rtmp()));
    EXPECT_EQ(p.m_body, nullptr);
    EXPECT_EQ(log.level_of("is above the limit"), LOG_ERROR);
}

TEST(ChunkReader, LargeBodyBelowTheLimitArrivesWithAWarning) {
    LogCapture log;
    PeerLink link;
    RTMP* r = link.rtmp();
    // At chunk size 65536, 2,000,000 bytes take ceil(2000000/65536)=31 chunks: a full header with
    // the first 65536, then 30 type-3 chunks, the last holding 2000000-30*65536=33920 bytes.
    Bytes body = pattern(2000000, 5);
    Bytes wire =
        chunk_header(0, 4, 0, static_cast<uint32_t>(body.size()), RTMP_PACKET_TYPE_VIDEO, 1);
    wire.insert(wire.end(), body.begin(), body.begin() + 65536);
    for (size_t off = 65536; off < body.size(); off += 65536) {
        wire.push_back(0xc4);
        wire.insert(wire.end(), body.begin() + off,
                    body.begin() + std::min(body.size(), off + 65536));
    }
    Bytes size_msg =
        concat({chunk_header(0, 2, 0, 4, RTMP_PACKET_TYPE_CHUNK_SIZE), hex("00 01 00 00")});
    // The size message and the roughly 2 MB of chunks are sent from another thread, so sending and
    // reading go on together while the data is in flight.
    std::thread writer([&] { link.send(concat({size_msg, wire})); });
    RTMPPacket p{};
    ASSERT_TRUE(read_message(r, &p, 1));
    HandleChangeChunkSize(r, &p);
    RTMPPacket_Release(&p);
    ASSERT_TRUE(read_message(r, &p, 100));
    writer.join();
    EXPECT_EQ(body_of(p), body);
    RTMPPacket_Release(&p);
    // The message is delivered whole, yet its size is still reported at error level.
    EXPECT_EQ(log.level_of("corvane cloud packet size error! size: 2000000"), LOG_ERROR);
}

TEST(ChunkReader, PartialMessagesOnTooManyStreamsEndTheConnection) {
    LogCapture log;
    PeerLink link;
    RTMP* r = link.rtmp();
    // first chunks of messages that each need two
    for (int i = 0; i < RTMP_MAX_PARTIAL_STREAMS; i++)
        link.send(
            concat({chunk_header(0, 10 + i, 0, 200, RTMP_PACKET_TYPE_VIDEO, 1), pattern(128)}));
    RTMPPacket p{};
    for (int i = 0; i < RTMP_MAX_PARTIAL_STREAMS; i++) {
        ASSERT_EQ(RTMP_ReadPacket(r, &p), 1);
        EXPECT_FALSE(RTMPPacket_Complete(&p));
    }
    // m_nInPartial counts chunk streams currently holding an unfinished message, now at the limit
    // without being refused.
    EXPECT_EQ(r->m_nInPartial, RTMP_MAX_PARTIAL_STREAMS);

    // finishing one frees a place; a new message on the same stream
    // replaces the partial one and takes no place of its own
    link.send(concat({hex("ca"), pattern(72)}));
    ASSERT_EQ(RTMP_ReadPacket(r, &p), 1);
    ASSERT_TRUE(RTMPPacket_Complete(&p));
    RTMPPacket_Release(&p);
    EXPECT_EQ(r->m_nInPartial, RTMP_MAX_PARTIAL_STREAMS - 1);
    // Stream 11 already holds a partial message. A new type-0 header replaces it, so the count
    // stays the same.
    link.send(concat({chunk_header(0, 11, 0, 200, RTMP_PACKET_TYPE_VIDEO, 1), pattern(128)}));
    ASSERT_EQ(RTMP_ReadPacket(r, &p), 1);
    EXPECT_EQ(r->m_nInPartial, RTMP_MAX_PARTIAL_STREAMS - 1);
    // Stream 40 holds no partial message, so it takes the freed place and the count is back at the
    // limit with the connection still up.
    link.send(concat({chunk_header(0, 40, 0, 200, RTMP_PACKET_TYPE_VIDEO, 1), pattern(128)}));
    ASSERT_EQ(RTMP_ReadPacket(r, &p), 1);
    EXPECT_EQ(r->m_nInPartial, RTMP_MAX_PARTIAL_STREAMS);
    EXPECT_TRUE(RTMP_Connected(r));

    // one more is refused
    link.send(concat({chunk_header(0, 41, 0, 200, RTMP_PACKET_TYPE_VIDEO, 1), pattern(128)}));
    // One partial stream beyond the limit makes the read fail, closes the connection and leaves no
    // body in p.
    EXPECT_EQ(RTMP_ReadPacket(r, &p), 0);
    EXPECT_FALSE(RTMP_Connected(r));
    EXPECT_EQ(p.m_body, nullptr);
    EXPECT_EQ(log.level_of("chunk streams with a partial message"), LOG_ERROR);
}

TEST(ChunkReader, SilentPeerTimesOut) {
    PeerLink link;
    RTMP* r = link.rtmp();
    // With nothing sent, the read should end after the 300 ms receive time-out. The 250 ms to 3 s
    // window allows for timer slack.
    RTMP_SetRecvTimeout(r, 300);
    RTMPPacket p{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RTMP_ReadPacket(r, &p), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
    // A time-out with no bytes consumed is reported by RTMP_TimedOut and keeps the connection
    // open, so the following message still parses.
    EXPECT_TRUE(RTMP_TimedOut(r));
    // nothing was consumed: the connection can go on
    EXPECT_TRUE(RTMP_Connected(r));
    Bytes m = pattern(3);
    link.send(concat({chunk_header(0, 4, 0, 3, RTMP_PACKET_TYPE_AUDIO, 1), m}));
    ASSERT_TRUE(read_message(r, &p, 1));
    EXPECT_EQ(body_of(p), m);
    RTMPPacket_Release(&p);

    // a peer that stops inside a chunk leaves a stream that cannot be
    // followed any more: the connection ends
    link.send(concat({chunk_header(0, 4, 0, 50, RTMP_PACKET_TYPE_AUDIO, 1), pattern(10)}));
    EXPECT_EQ(RTMP_ReadPacket(r, &p), 0);
    EXPECT_FALSE(RTMP_Connected(r));
}

// Each byte restarts the receive time-out, so only the deadline ends a read
// that a peer feeds a byte at a time; once removed, reads go on.
TEST(ChunkReader, TricklingPeerMeetsTheDeadline) {
    PeerLink link;
    RTMP* r = link.rtmp();
    // Bytes arrive every 20 ms, far inside the 2000 ms time-out, so only the 300 ms deadline can
    // end the read. 1536 bytes at one per 20 ms would need about 30 s.
    RTMP_SetRecvTimeout(r, 2000);
    std::atomic<bool> go{true};
    std::atomic<int> sent{0};
    std::thread trickle([&] {
        while (go && sent < 1000) {
            link.send(Bytes{0x03});
            sent++;
            std::this_thread::sleep_for(20ms);
        }
    });
    RTMP_SetRecvDeadline(r, 300);
    std::vector<char> block(1536);
    EXPECT_EQ(ReadN(r, block.data(), static_cast<int>(block.size())), 0);
    // The count is taken before stopping the thread. More than 1 shows the read really was fed
    // during the deadline, and fewer than 1000 shows the deadline, not the thread's cap, ended it.
    const int sent_by_then = sent;
    go = false;
    trickle.join();
    EXPECT_TRUE(RTMP_TimedOut(r));
    EXPECT_TRUE(RTMP_RecvDeadlinePassed(r));
    EXPECT_GT(sent_by_then, 1) << "the peer was not trickling";
    EXPECT_LT(sent_by_then, 1000);

    // Passing 0 removes the deadline, after which RTMP_RecvDeadlinePassed is false again and reads
    // can complete.
    RTMP_SetRecvDeadline(r, 0);
    EXPECT_FALSE(RTMP_RecvDeadlinePassed(r));
    // Leftover trickled bytes are also 0x03, so the read succeeds whichever of them it takes
    // first.
    link.send(Bytes(block.size(), 0x03));
    EXPECT_EQ(ReadN(r, block.data(), static_cast<int>(block.size())),
              static_cast<int>(block.size()));
}

// Over TCP the reader is woken once the rest of a message is in, not for
// each chunk: what a publisher sends is read whole however its chunks come.
TEST(ChunkReaderOverTcp, MessagesArriveWholeHoweverTheirChunksCome) {
    PeerLink link(LinkKind::tcp);
    RTMP* r = link.rtmp();
    // The 300 ms time-out is shorter than every case's total sending time, so a message is only
    // read whole if each arriving byte restarts the wait.
    RTMP_SetRecvTimeout(r, 300);
    const Bytes picture = pattern(3000, 3), sound = pattern(200, 9);
    const size_t chunk = 128;
    auto picture_chunk = [&](size_t i) {
        const size_t from = i * chunk, to = std::min(picture.size(), from + chunk);
        return concat({i ? hex("c4") : chunk_header(0, 4, 40, 3000, RTMP_PACKET_TYPE_VIDEO, 1),
                       Bytes(picture.begin() + from, picture.begin() + to)});
    };
    // ceil(3000/128)=24 chunks: 23 full chunks and a last chunk of 3000-23*128=56 bytes.
    const size_t chunks = (picture.size() + chunk - 1) / chunk;
    const struct {
        const char* how;
        std::chrono::milliseconds pause;  // between the picture's chunks
        size_t sound_after;               // the sound's chunks after this picture chunk
        size_t piece;                     // bytes a send (0: a chunk a send)
    } cases[] = {
        {"chunk after chunk", 0ms, chunks, 0},
        {"chunks apart", 5ms, chunks, 0},
        {"sound between the picture's chunks", 5ms, 3, 0},
        // slower than the receive time-out in all: each byte that comes
        // starts it again
        {"trickled in pieces", 25ms, chunks, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::thread peer([&] {
            Bytes pending;
            // With piece 0, each chunk goes out in one send. Otherwise bytes collect in pending
            // and leave in 40-byte sends with a pause after each, so sends cut across chunk
            // boundaries.
            auto send = [&](const Bytes& bytes) {
                if (!c.piece)
                    return link.send(bytes);
                pending.insert(pending.end(), bytes.begin(), bytes.end());
                while (pending.size() >= c.piece) {
                    link.send(Bytes(pending.begin(), pending.begin() + c.piece));
                    pending.erase(pending.begin(), pending.begin() + c.piece);
                    std::this_thread::sleep_for(c.pause);
                }
            };
            for (size_t i = 0; i < chunks; i++) {
                send(picture_chunk(i));
                // When sound_after is 3, a whole 200-byte sound message goes out after the third
                // picture chunk and completes first. When it equals chunks, it follows the
                // picture's last chunk.
                if (i + 1 == c.sound_after)
                    send(concat({chunk_header(0, 5, 40, 200, RTMP_PACKET_TYPE_AUDIO, 1),
                                 Bytes(sound.begin(), sound.begin() + 128), hex("c5"),
                                 Bytes(sound.begin() + 128, sound.end())}));
                if (!c.piece)
                    std::this_thread::sleep_for(c.pause);
            }
            // Flushes any tail shorter than one piece, then sends a second sound message at
            // timestamp 80, the third message each case expects.
            link.send(pending);
            link.send(concat({chunk_header(0, 5, 80, 200, RTMP_PACKET_TYPE_AUDIO, 1),
                              Bytes(sound.begin(), sound.begin() + 128), hex("c5"),
                              Bytes(sound.begin() + 128, sound.end())}));
        });
        std::vector<std::pair<int, Bytes>> read;
        RTMPPacket p{};
        // Reads stop at three messages or at the first failed read, so a time-out shows up as a
        // short vector instead of a hang.
        while (read.size() < 3 && read_message(r, &p, 64)) {
            read.push_back({p.m_nChannel, body_of(p)});
            RTMPPacket_Release(&p);
        }
        peer.join();
        EXPECT_FALSE(RTMP_TimedOut(r));
        ASSERT_EQ(read.size(), 3u);
        // The sound comes first only when it was sent before the picture's last chunk.
        const bool sound_first = c.sound_after < chunks;
        EXPECT_EQ(read[sound_first ? 1 : 0], std::make_pair(4, picture));
        EXPECT_EQ(read[sound_first ? 0 : 1], std::make_pair(5, sound));
        EXPECT_EQ(read[2], std::make_pair(5, sound));
    }

    // a peer that goes silent inside a message is timed out, not waited for
    link.send(picture_chunk(0));
    RTMPPacket p{};
    EXPECT_EQ(RTMP_ReadPacket(r, &p), 1);
    EXPECT_EQ(RTMP_ReadPacket(r, &p), 0);
    EXPECT_TRUE(RTMP_TimedOut(r));
}

TEST(ChunkReader, PeerClosingEndsTheConnection) {
    PeerLink link;
    // 04 opens a type-0 header on chunk stream 4, but only 2 of its 11 message-header bytes follow
    // before the peer closes.
    link.send(hex("04 00 00"));
    link.close_theirs();
    RTMPPacket p{};
    EXPECT_EQ(RTMP_ReadPacket(link.rtmp(), &p), 0);
    // A closed peer ends the read as a disconnect, not as a time-out.
    EXPECT_FALSE(RTMP_TimedOut(link.rtmp()));
    EXPECT_FALSE(RTMP_Connected(link.rtmp()));
}

TEST(ChunkReader, RawChunkRecordAndResend) {
    PeerLink link;
    RTMP* r = link.rtmp();
    Bytes body = pattern(200);
    Bytes first = concat({chunk_header(0, 4, 9, 200, RTMP_PACKET_TYPE_VIDEO, 1),
                          Bytes(body.begin(), body.begin() + 128)});
    Bytes second = concat({hex("c4"), Bytes(body.begin() + 128, body.end())});
    link.send(concat({first, second}));
    RTMPRawChunk raw{};
    RTMPPacket p{};
    // With m_chunk set, each read also fills raw with the header and data sizes of the chunk just
    // read: 12 (1+11) and 128 for the first, then 1 and 72 for the continuation.
    p.m_chunk = &raw;
    ASSERT_EQ(RTMP_ReadPacket(r, &p), 1);
    EXPECT_EQ(raw.c_headerSize, 12);
    EXPECT_EQ(raw.c_chunkSize, 128);
    ASSERT_EQ(RTMP_ReadPacket(r, &p), 1);
    ASSERT_TRUE(RTMPPacket_Complete(&p));
    EXPECT_EQ(raw.c_headerSize, 1);
    EXPECT_EQ(raw.c_chunkSize, 72);
    // the chunk goes out again as it came, and the body is left as it was
    ASSERT_EQ(RTMP_SendRawChunk(r, &raw), 1);
    EXPECT_EQ(link.receive(second.size()), second);
    EXPECT_EQ(body_of(p), body);
    RTMPPacket_Release(&p);
}

// ---- sending -------------------------------------------------------------

TEST(ChunkWriter, MessageSplitIntoChunks) {
    PeerLink link;
    Bytes body = pattern(300);
    OutMessage m(body, 4, RTMP_PACKET_SIZE_LARGE, RTMP_PACKET_TYPE_VIDEO, 1000);
    ASSERT_EQ(RTMP_SendPacket(link.rtmp(), &m.packet, 0), 1);
    // The full header encodes timestamp 1000 as 00 03 e8 and length 300 as 00 01 2c. It is
    // followed by 128, 128 and 44 body bytes, each continuation preceded by c4.
    Bytes want =
        concat({hex("04 00 03 e8 00 01 2c 09 01 00 00 00"), Bytes(body.begin(), body.begin() + 128),
                hex("c4"), Bytes(body.begin() + 128, body.begin() + 256), hex("c4"),
                Bytes(body.begin() + 256, body.end())});
    EXPECT_EQ(to_hex(link.receive(want.size())), to_hex(want));
}

TEST(ChunkWriter, BasicHeaders) {
    const struct {
        int channel;
        // For a type-1 header the top bits are 01, so one-byte ids read 0x40|id. 64 gives 40 then
        // 64-64=0, and 320 gives 41 then 320-64=256 low byte first (00 01).
        const char* basic;  // of a type-1 header
    } table[] = {{3, "43"},      {63, "7f"},        {64, "40 00"},
                 {319, "40 ff"}, {320, "41 00 01"}, {65599, "41 ff ff"}};
    for (const auto& row : table) {
        PeerLink link;
        OutMessage m(hex("aa"), row.channel, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_AUDIO, 5);
        ASSERT_EQ(RTMP_SendPacket(link.rtmp(), &m.packet, 0), 1);
        // After the basic header comes the type-1 message header: timestamp delta 5, length 1, the
        // audio type byte, then the one body byte aa.
        Bytes want = concat({hex(row.basic), hex("00 00 05 00 00 01 08 aa")});
        EXPECT_EQ(to_hex(link.receive(want.size())), to_hex(want)) << row.channel;
    }
    // Ids 0 and 1 are the markers for the two- and three-byte forms, and 65600 is past the
    // three-byte range, so each send is refused and returns 0.
    for (int bad : {-1, 0, 1, 65600}) {
        PeerLink link;
        OutMessage m(hex("aa"), bad);
        EXPECT_EQ(RTMP_SendPacket(link.rtmp(), &m.packet, 0), 0) << bad;
    }
}

// The writer compares each message with the previous one on stream 6 and may pick a smaller header
// than asked. The header actually used is written back into m_headerType.
TEST(ChunkWriter, HeaderCompression) {
    // successive messages on one stream: what the caller asks for and what
    // goes on the wire
    const struct {
        int asked;
        uint32_t length;
        uint8_t type;
        uint32_t ts;
        int sent;
    } steps[] = {
        {RTMP_PACKET_SIZE_MEDIUM, 4, RTMP_PACKET_TYPE_AUDIO, 0, RTMP_PACKET_SIZE_MEDIUM},
        // same length and type, same timestamp: nothing but the basic header
        {RTMP_PACKET_SIZE_MEDIUM, 4, RTMP_PACKET_TYPE_AUDIO, 0, RTMP_PACKET_SIZE_MINIMUM},
        // same length and type, new timestamp: the delta alone
        {RTMP_PACKET_SIZE_MEDIUM, 4, RTMP_PACKET_TYPE_AUDIO, 40, RTMP_PACKET_SIZE_SMALL},
        // the same delta again: the peer repeats it from a type-3 header
        {RTMP_PACKET_SIZE_MEDIUM, 4, RTMP_PACKET_TYPE_AUDIO, 80, RTMP_PACKET_SIZE_MINIMUM},
        // an unchanged timestamp is a new delta (0): not a type-3 header
        {RTMP_PACKET_SIZE_MEDIUM, 4, RTMP_PACKET_TYPE_AUDIO, 80, RTMP_PACKET_SIZE_SMALL},
        {RTMP_PACKET_SIZE_MEDIUM, 5, RTMP_PACKET_TYPE_AUDIO, 90, RTMP_PACKET_SIZE_MEDIUM},
        {RTMP_PACKET_SIZE_MEDIUM, 5, RTMP_PACKET_TYPE_VIDEO, 90, RTMP_PACKET_SIZE_MEDIUM},
        // a full header is never compressed
        {RTMP_PACKET_SIZE_LARGE, 5, RTMP_PACKET_TYPE_VIDEO, 90, RTMP_PACKET_SIZE_LARGE},
        {RTMP_PACKET_SIZE_SMALL, 5, RTMP_PACKET_TYPE_VIDEO, 100, RTMP_PACKET_SIZE_SMALL},
    };
    // Both records share one connection: what `writer` sends is read by `reader`, so every
    // compressed header is also checked by the library's own parser.
    RecordPair pair;
    RTMP* writer = &pair.first;
    RTMP* reader = &pair.second;

    int i = 0;
    for (const auto& s : steps) {
        Bytes body = pattern(s.length, static_cast<uint8_t>(i));
        OutMessage m(body, 6, s.asked, s.type, s.ts);
        ASSERT_EQ(RTMP_SendPacket(writer, &m.packet, 0), 1) << i;
        EXPECT_EQ(m.packet.m_headerType, s.sent) << "step " << i;

        // our own reader, as any peer, rebuilds each message as it was
        RTMPPacket p{};
        ASSERT_TRUE(read_message(reader, &p, 1)) << i;
        // The reader reports the header type it parsed, which must match the writer's choice step
        // by step, and it must rebuild the absolute timestamp from the deltas.
        EXPECT_EQ(p.m_headerType, s.sent) << i;
        EXPECT_EQ(p.m_nTimeStamp, s.ts) << "step " << i;
        EXPECT_EQ(p.m_packetType, s.type) << i;
        EXPECT_EQ(body_of(p), body) << i;
        RTMPPacket_Release(&p);
        i++;
    }
}

TEST(ChunkWriter, ExtendedTimestampRoundTrip) {
    // a writer and a reader on one socket pair: the reader learns that the
    // extended timestamp is repeated in continuation chunks
    RecordPair pair;
    RTMP& writer = pair.first;
    RTMP& reader = pair.second;

    // The stamps straddle the 24-bit field. 0xfffffe fits, 0xffffff is the escape value itself,
    // and the rest need the extended field, the last with its top bit set. At 300 bytes each
    // message has continuation chunks.
    const uint32_t stamps[] = {0x00fffffe, 0x00ffffff, 0x01000000, 0x7fffffff, 0x80000010};
    for (uint32_t ts : stamps) {
        Bytes body = pattern(300, static_cast<uint8_t>(ts));
        OutMessage m(body, 4, RTMP_PACKET_SIZE_LARGE, RTMP_PACKET_TYPE_VIDEO, ts);
        ASSERT_EQ(RTMP_SendPacket(&writer, &m.packet, 0), 1);
        RTMPPacket p{};
        ASSERT_TRUE(read_message(&reader, &p, 3));
        EXPECT_EQ(p.m_nTimeStamp, ts);
        EXPECT_EQ(body_of(p), body) << std::hex << ts;
        RTMPPacket_Release(&p);
    }
    EXPECT_EQ(reader.m_nType3ExtTsMode, RTMP_TYPE3_EXTTS_REPEATED);
}

TEST(ChunkWriter, CommandsAwaitingAResultAreQueued) {
    PeerLink link;
    RTMP* r = link.rtmp();
    // "createStream", transaction 2, null
    Bytes body = hex("02 00 0c 63 72 65 61 74 65 53 74 72 65 61 6d 00 40 00 00 00 00 00 00 00 05");
    OutMessage m(body, 3, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_INVOKE);
    // The last argument asks the writer to queue the command. It is parsed and stored:
    // "createStream" has 12 characters, and the transaction number is 2.
    ASSERT_EQ(RTMP_SendPacket(r, &m.packet, 1), 1);
    ASSERT_EQ(r->m_nPendingCalls, 1);
    EXPECT_STREQ(r->m_pPendingCalls[0].name, "createStream");
    EXPECT_EQ(r->m_pPendingCalls[0].length, 12);
    EXPECT_EQ(r->m_pPendingCalls[0].txn, 2);

    // without queueing, or a body that is no command: nothing is kept
    OutMessage again(body, 3, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_INVOKE);
    ASSERT_EQ(RTMP_SendPacket(r, &again.packet, 0), 1);
    OutMessage odd(hex("02 00 30 61"), 3, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_INVOKE);
    ASSERT_EQ(RTMP_SendPacket(r, &odd.packet, 1), 1);
    // Neither the unqueued send nor the body that does not parse as a command adds an entry, so
    // the single queued call is all that remains.
    EXPECT_EQ(r->m_nPendingCalls, 1);
}

TEST(ChunkWriter, WritingToAClosedPeerFailsAndCloses) {
    PeerLink link;
    // The peer is closed before sending. The failed write returns 0 and also closes the record.
    link.close_theirs();
    OutMessage m(pattern(10));
    EXPECT_EQ(RTMP_SendPacket(link.rtmp(), &m.packet, 0), 0);
    EXPECT_FALSE(RTMP_Connected(link.rtmp()));
}

}  // namespace
