// The FLV reader over a record pair whose far record plays the server:
// resuming a file cut after a key frame (what it leaves out, what it keeps,
// when it gives up, aggregates), and what was converted before the stream
// ended is still handed out.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <thread>

#include "peers/flv.h"
#include "test_support.hpp"

namespace {

struct Tag {
    uint8_t type;
    uint32_t ts;
    Bytes body;
};

bool operator==(const Tag& a, const Tag& b) {
    return a.type == b.type && a.ts == b.ts && a.body == b.body;
}

std::ostream& operator<<(std::ostream& out, const Tag& t) {
    return out << "{type " << int(t.type) << ", " << t.ts << " ms, " << t.body.size() << " bytes}";
}

Bytes text_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// "onMetaData" with one number.
Bytes metadata(double duration) {
    Bytes out = concat({hex("02 000a"), text_bytes("onMetaData"), hex("03 0008"),
                        text_bytes("duration"), hex("00")});
    uint64_t bits;
    std::memcpy(&bits, &duration, 8);
    for (int i = 7; i >= 0; i--)
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return concat({out, hex("00 00 09")});
}

Bytes key_frame(uint8_t seed) {
    return concat({hex("17 01 000000"), pattern(40, seed)});
}
Bytes inter_frame(uint8_t seed) {
    return concat({hex("27 01 000000"), pattern(30, seed)});
}
Bytes sound(uint8_t seed) {
    return concat({hex("af 01"), pattern(20, seed)});
}

// The server's side: sends messages on the play's chunk streams.
void send(RTMP* server, const Tag& tag) {
    RTMPPacket p{};
    ASSERT_TRUE(RTMPPacket_Alloc(&p, static_cast<uint32_t>(tag.body.size())));
    std::memcpy(p.m_body, tag.body.data(), tag.body.size());
    p.m_nBodySize = static_cast<uint32_t>(tag.body.size());
    p.m_nChannel = tag.type == RTMP_PACKET_TYPE_AUDIO ? 5 : 6;
    p.m_headerType = RTMP_PACKET_SIZE_LARGE;
    p.m_packetType = tag.type;
    p.m_nTimeStamp = tag.ts;
    p.m_nInfoField2 = 1;
    EXPECT_EQ(RTMP_SendPacket(server, &p, 0), 1);
    RTMPPacket_Release(&p);
}

// An aggregate message of the tags, their stamps as they are.
Tag aggregate(const std::vector<Tag>& tags) {
    Tag out{RTMP_PACKET_TYPE_FLASH_VIDEO, tags.front().ts, {}};
    for (const Tag& t : tags) {
        uint32_t size = static_cast<uint32_t>(t.body.size());
        Bytes head = {t.type,
                      static_cast<uint8_t>(size >> 16),
                      static_cast<uint8_t>(size >> 8),
                      static_cast<uint8_t>(size),
                      static_cast<uint8_t>(t.ts >> 16),
                      static_cast<uint8_t>(t.ts >> 8),
                      static_cast<uint8_t>(t.ts),
                      static_cast<uint8_t>(t.ts >> 24),
                      0,
                      0,
                      0};
        uint32_t whole = size + 11;
        out.body =
            concat({out.body, head, t.body,
                    Bytes{static_cast<uint8_t>(whole >> 24), static_cast<uint8_t>(whole >> 16),
                          static_cast<uint8_t>(whole >> 8), static_cast<uint8_t>(whole)}});
    }
    return out;
}

struct Played {
    int last = 0;           // RTMP_ReadFlv's final result: 0 at the end, -1 on error
    Bytes bytes;            // all it gave
    std::vector<Tag> tags;  // the tags in them (behind a file header or not)
};

// Sends the messages, ends the connection, and reads everything with reads
// of `chunk` bytes.
Played play(RecordPair& pair, const std::vector<Tag>& messages, size_t chunk = 65536) {
    // on a thread of its own: more than a socket buffer may be on the way
    std::thread server([&] {
        for (const Tag& m : messages)
            send(&pair.second, m);
        RTMP_Close(&pair.second);
    });
    Played out;
    std::vector<char> buf(chunk);
    int n;
    while ((n = RTMP_ReadFlv(&pair.first, buf.data(), static_cast<int>(buf.size()))) > 0)
        out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + n);
    out.last = n;
    server.join();
    Bytes parsed = out.bytes;
    if (parsed.size() < 3 || parsed[0] != 'F' || parsed[1] != 'L' || parsed[2] != 'V')
        parsed.insert(parsed.begin(), {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0});
    for (auto& t : peers::ParseFlv(parsed).tags)
        out.tags.push_back({t.type, t.timestamp, t.body});
    return out;
}

bool starts_with_file_header(const Bytes& bytes) {
    return bytes.size() >= 3 && bytes[0] == 'F' && bytes[1] == 'L' && bytes[2] == 'V';
}

// The file being continued ends with the key frame at 1000 ms and holds
// the metadata of duration 6.
void resume_at_key_frame(RTMP* r) {
    Bytes kf = key_frame(1), meta = metadata(6);
    ASSERT_TRUE(
        RTMP_SetResume(r, 1000, RTMP_PACKET_TYPE_VIDEO, reinterpret_cast<const char*>(kf.data()),
                       static_cast<uint32_t>(kf.size()), reinterpret_cast<const char*>(meta.data()),
                       static_cast<uint32_t>(meta.size())));
    EXPECT_EQ(r->m_link.seekTime, 1000);
}

const uint8_t A = RTMP_PACKET_TYPE_AUDIO, V = RTMP_PACKET_TYPE_VIDEO, M = RTMP_PACKET_TYPE_INFO;

TEST(FlvResume, ContinuesAfterTheResumeKeyFrame) {
    RecordPair pair;
    resume_at_key_frame(&pair.first);
    LogCapture capture;
    Played p = play(pair, {{M, 0, metadata(6)},        // the file has it
                           {V, 960, inter_frame(2)},   // before the frame
                           {A, 980, sound(3)},         //
                           {A, 1000, sound(4)},        // before it, at its stamp
                           {V, 1000, key_frame(1)},    // the file's last
                           {A, 1000, sound(5)},        // after it: new
                           {V, 1040, inter_frame(6)},  //
                           {A, 1020, sound(7)}});
    EXPECT_EQ(p.last, 0);
    EXPECT_FALSE(starts_with_file_header(p.bytes)) << "the file has its header";
    std::vector<Tag> want = {{A, 1000, sound(5)}, {V, 1040, inter_frame(6)}, {A, 1020, sound(7)}};
    EXPECT_EQ(p.tags, want);
    EXPECT_TRUE(capture.contains("Checked keyframe successfully!"));
    EXPECT_TRUE(capture.contains("Stream does not start with requested frame, ignoring data"));
}

TEST(FlvResume, KeepsMetadataThatChanged) {
    RecordPair pair;
    resume_at_key_frame(&pair.first);
    Played p =
        play(pair, {{M, 0, metadata(7)}, {V, 1000, key_frame(1)}, {V, 1040, inter_frame(6)}});
    EXPECT_EQ(p.last, 0);
    std::vector<Tag> want = {{M, 0, metadata(7)}, {V, 1040, inter_frame(6)}};
    EXPECT_EQ(p.tags, want);
}

TEST(FlvResume, StreamThatCannotContinueTheFileFails) {
    struct Case {
        const char* what;
        std::vector<Tag> messages;
        const char* said;
    };
    std::vector<Case> cases = {
        {"another frame at the stamp",
         {{V, 960, inter_frame(2)}, {V, 1000, key_frame(9)}, {V, 1040, inter_frame(6)}},
         "FLV Stream: Keyframe doesn't match!"},
        {"past the stamp without the frame",
         {{V, 960, inter_frame(2)}, {V, 1040, inter_frame(6)}, {V, 1080, inter_frame(7)}},
         "was not in the stream"},
        {"too many frames before it", {}, "frames before the resume frame"},
    };
    for (uint32_t i = 0; i < 51; i++)
        cases.back().messages.push_back({A, i * 10, sound(static_cast<uint8_t>(i))});
    cases.back().messages.push_back({V, 1000, key_frame(1)});
    for (const Case& c : cases) {
        RecordPair pair;
        resume_at_key_frame(&pair.first);
        LogCapture capture;
        Played p = play(pair, c.messages);
        EXPECT_EQ(p.last, -1) << c.what;
        EXPECT_TRUE(p.tags.empty()) << c.what;
        EXPECT_TRUE(capture.contains(c.said)) << c.what;
    }
}

TEST(FlvResume, FindsTheKeyFrameInsideAnAggregate) {
    RecordPair pair;
    resume_at_key_frame(&pair.first);
    LogCapture capture;
    // stamps inside count from the message's: 980 + (x - 5000)
    Tag agg = aggregate({{A, 5000, sound(3)},
                         {V, 5020, key_frame(1)},
                         {A, 5030, sound(5)},
                         {V, 5060, inter_frame(6)}});
    agg.ts = 980;
    Played p = play(pair, {{A, 900, sound(2)}, agg, {A, 1100, sound(8)}});
    EXPECT_EQ(p.last, 0);
    std::vector<Tag> want = {{A, 1010, sound(5)}, {V, 1040, inter_frame(6)}, {A, 1100, sound(8)}};
    EXPECT_EQ(p.tags, want);
    EXPECT_TRUE(capture.contains("Found keyframe with resume-keyframe timestamp!"));
    EXPECT_TRUE(capture.contains("Checked keyframe successfully!"));
}

TEST(FlvResume, RefusesAFrameThatIsNotSoundOrPicture) {
    RTMP r;
    RTMP_SetDefaults(&r);
    Bytes meta = metadata(1);
    EXPECT_EQ(RTMP_SetResume(&r, 1000, M, reinterpret_cast<const char*>(meta.data()),
                             static_cast<uint32_t>(meta.size()), nullptr, 0),
              0);
    EXPECT_EQ(RTMP_SetResume(&r, 1000, V, nullptr, 0, nullptr, 0), 0);
    EXPECT_FALSE(r.m_flvRead.flags & RTMP_READ_RESUME);
    RTMP_Close(&r);
}

TEST(FlvReader, HandsOutWhatItConvertedBeforeTheStreamEnded) {
    // No metadata and pictures only: the reader holds the stream back
    // until it ends, then gives all of it, a few bytes at a time.
    RecordPair pair;
    std::vector<Tag> sent;
    for (uint32_t i = 0; i < 20; i++)
        sent.push_back(
            {V, i * 40,
             i % 10 ? inter_frame(static_cast<uint8_t>(i)) : key_frame(static_cast<uint8_t>(i))});
    Played p = play(pair, sent, 100);
    EXPECT_EQ(p.last, 0);
    ASSERT_TRUE(starts_with_file_header(p.bytes));
    EXPECT_EQ(p.bytes[4], 0x01) << "pictures only";
    EXPECT_EQ(p.tags, sent);
}

TEST(FlvReader, AggregateWhoseLastTagLacksItsSizeGetsOne) {
    // As large as the reader's first buffer (128 KiB), so that the size it
    // adds lies beyond what the message itself needs.
    RecordPair pair;
    Tag big{V, 40, concat({hex("17 01 000000"), pattern(131072 - 11 - 5)})};
    Tag agg = aggregate({big});
    agg.body.resize(agg.body.size() - 4);
    ASSERT_EQ(agg.body.size(), 131072u);
    LogCapture capture;
    Played p = play(pair, {agg});
    EXPECT_EQ(p.last, 0);
    std::vector<Tag> want = {big};
    EXPECT_EQ(p.tags, want);
    EXPECT_TRUE(capture.contains("No tagSize found, appending!"));
    ASSERT_GE(p.bytes.size(), 4u);
    Bytes size(p.bytes.end() - 4, p.bytes.end());
    EXPECT_EQ(size, hex("00 02 00 00")) << "the tag's size, 11 + its body";
}

TEST(FlvReader, HeaderTellsSoundAndPicturesWithoutMetadata) {
    RecordPair pair;
    std::vector<Tag> sent = {{V, 0, key_frame(1)}, {A, 0, sound(2)}, {V, 40, inter_frame(3)}};
    Played p = play(pair, sent);
    EXPECT_EQ(p.last, 0);
    ASSERT_TRUE(starts_with_file_header(p.bytes));
    EXPECT_EQ(p.bytes[4], 0x05);
    EXPECT_EQ(p.tags, sent);
}

// A message of the play as the server writes it, in one chunk.
Bytes media_message(const Tag& tag) {
    return concat({chunk_header(0, tag.type == A ? 5 : 6, tag.ts,
                                static_cast<uint32_t>(tag.body.size()), tag.type, 1),
                   tag.body});
}

std::string http_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(FlvReader, FailuresAreReportedAsErrorsNotAsTheEnd) {
    // "0 once the stream has ended; -1 after an error": only the server's
    // close between messages (or its end-of-stream status) is an end.
    struct Case {
        const char* what;
        std::function<void(PeerLink&)> before;  // the record set up
        std::function<void(PeerLink&)> server;  // after one picture
        int want;
    };
    const Tag picture{V, 0, key_frame(1)};
    const Case cases[] = {
        {"closed between messages", nullptr, [](PeerLink& l) { l.close_theirs(); }, 0},
        {"connection reset", nullptr,
         [](PeerLink& l) {
             linger hard{1, 0};
             setsockopt(l.theirs(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
             l.close_theirs();
         },
         -1},
        {"receive time-out", [](PeerLink& l) { RTMP_SetRecvTimeout(l.rtmp(), 300); },
         [](PeerLink&) {}, -1},
        {"closed inside a message", nullptr,
         [](PeerLink& l) {
             l.send(concat({chunk_header(0, 6, 40, 100, V, 1), pattern(50)}));
             l.close_theirs();
         },
         -1},
        {"message above the size limit", nullptr,
         [](PeerLink& l) { l.send(chunk_header(0, 6, 40, RTMP_MAX_BODY_SIZE + 1, V, 1)); }, -1},
        {"resumed stream that ends before its resume frame",
         [](PeerLink& l) { resume_at_key_frame(l.rtmp()); },
         [](PeerLink& l) {
             l.send(media_message({V, 960, inter_frame(2)}));
             l.close_theirs();
         },
         -1},
    };
    for (const Case& c : cases) {
        PeerLink link(LinkKind::tcp);
        if (c.before)
            c.before(link);
        link.send(media_message(picture));
        c.server(link);
        std::vector<char> buf(65536);
        int n;
        while ((n = RTMP_ReadFlv(link.rtmp(), buf.data(), static_cast<int>(buf.size()))) > 0) {
        }
        EXPECT_EQ(n, c.want) << c.what;
    }

    // Through the tunnel: an answer that is not one.
    PeerLink link(LinkKind::tcp);
    RTMP* r = link.rtmp();
    r->m_link.protocol = RTMP_FEATURE_HTTP;
    r->m_link.hostname = AMFText{const_cast<char*>("example.test"), 12};
    const std::string open = http_answer("abc\n");
    link.send(Bytes(open.begin(), open.end()));
    ASSERT_TRUE(RTMPT_Open(r));
    const Bytes data = media_message(picture);
    const std::string answer =
        http_answer(std::string("\x01", 1) + std::string(data.begin(), data.end())) +
        "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n";
    std::thread server([&] {
        // the reader's idle post is answered, and then comes a second
        // answer that is not one
        link.receive(1);
        link.send(Bytes(answer.begin(), answer.end()));
    });
    std::vector<char> buf(65536);
    int n;
    while ((n = RTMP_ReadFlv(r, buf.data(), static_cast<int>(buf.size()))) > 0) {
    }
    server.join();
    EXPECT_EQ(n, -1) << "invalid tunnel answer";
}

}  // namespace
