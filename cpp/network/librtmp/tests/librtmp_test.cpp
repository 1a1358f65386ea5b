// The SDK's RTMP library against scripted servers: AMF values, URLs and
// options, chunks as they leave and as they arrive, control messages, the
// bounds on what a server may send, and the command sequences of connecting
// to publish and to play.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/log/testing/captured_log.h"
#include "network/RTMPUtil.h"
#include "network/librtmp/amf.h"
#include "network/librtmp/rtmp.h"
#include "network/librtmp/rtmp_internal.h"
#include "network/librtmp/testing/scripted_server.h"
#include "network/librtmp/testing/scripted_stream_client.h"

namespace {

// Keeps every event code and its text in two parallel vectors in arrival order, so a test can
// compare the whole sequence a connection raised, including events that accumulate over several
// calls.
struct RecordingOwner : ZVIRtmpOwner {
    std::vector<int> events;
    std::vector<std::string> texts;
    void onRtmpEvent(int code, const char* text) override {
        events.push_back(code);
        texts.push_back(text);
    }
};

// The fixture holds at most one record at a time in r_. A test that frees its record itself sets
// r_ back to null, so that the next Record call and TearDown never touch a freed record.
class Librtmp : public ::testing::Test {
protected:
    // First in, last out: the code under test may log until it is gone.
    CapturedLog log_;

    // Frees only a record still held; tests that freed theirs left r_ null.
    void TearDown() override {
        if (r_)
            RTMP_Free(r_);
    }
    // A connected record whose server says `input`.
    RTMP* Record(const std::string& input, bool publish = true) {
        // A fresh script for each record, so state_ always describes the latest record's client.
        // The state outlives the client, which lets a test check `deleted` after the record has
        // deleted it.
        state_ = std::make_shared<ScriptedStreamState>();
        state_->input = input;
        r_ = RTMP_Alloc();
        // The record takes ownership of the client; the fixture keeps only the shared state.
        RTMP_Init(r_, new ScriptedStreamClient(state_), publish, &owner_);
        r_->sendAcks = 1;
        return r_;
    }

    // Null whenever no record is held.
    RTMP* r_ = nullptr;
    std::shared_ptr<ScriptedStreamState> state_;
    // Shared by every record a test builds, so tests with several cases clear its events between
    // them.
    RecordingOwner owner_;
};

// --- AMF ---

TEST_F(Librtmp, AmfStringOfMoreThan65535BytesIsLongStringAndCommandBodyDecodes) {
    // 65,536 is the first length past 65,535, the smallest string that needs the long-string form.
    std::string text(65536, 'a');
    std::vector<char> buf(text.size() + 16);
    char* end = AMF_EncodeString(buf.data(), buf.data() + buf.size(), RTMPStr{text.data(), 65536});
    ASSERT_NE(end, nullptr);
    EXPECT_EQ((unsigned char)buf[0], 0x0C);
    // Marker 0x0C, then a 4-byte big-endian length, so the encoding takes 1 + 4 + 65,536 = 65,541
    // bytes.
    EXPECT_EQ(std::string(buf.data() + 1, 4), Be(65536, 4));
    EXPECT_EQ(end - buf.data(), 65536 + 5);
    // A buffer ending after 65,540 bytes is one byte short of those 65,541, and the encoder gives
    // up with null instead of writing part of the string.
    EXPECT_EQ(AMF_EncodeString(buf.data(), buf.data() + 65540, RTMPStr{text.data(), 65536}),
              nullptr);

    // Four values: the command name, the transaction number 1, a null, and an object with two
    // properties.
    std::string body = AmfString("_result") + AmfNumber(1) + Bytes({0x05}) +
                       AmfObject({{"level", "status"}, {"code", "NetConnection.Connect.Success"}});
    AMFObj obj;
    // Success returns the count of bytes consumed, which here is the whole body.
    ASSERT_EQ(AMF_Decode(&obj, body.data(), (int)body.size(), false), (int)body.size());
    ASSERT_EQ(obj.num, 4);
    EXPECT_EQ(obj.props[0].type, AMF_STRING);
    EXPECT_EQ(obj.props[1].number, 1);
    EXPECT_EQ(obj.props[2].type, AMF_NULL);
    ASSERT_EQ(obj.props[3].type, AMF_OBJECT);
    EXPECT_EQ(obj.props[3].obj.num, 2);
    // Frees what the decode allocated before obj is decoded into again.
    AMF_Reset(&obj);

    // 0x20 stands where a marker byte belongs; the decoder fails the whole body with -1.
    std::string bad = AmfString("_result") + AmfNumber(1) + Bytes({0x20});
    EXPECT_EQ(AMF_Decode(&obj, bad.data(), (int)bad.size(), false), -1);
}

// The first three bytes of a U29 give 7 bits each, with the high bit meaning that more bytes
// follow, and a fourth byte gives all 8 bits. For {0x80, 0xC0, 0x80, 0x00}: 0 << 22 | 0x40 << 15 |
// 0 << 8 | 0 = 1 << 21. As an integer, bit 28 is a sign bit: 0x1FFFFFFF reads as -1 and 1 << 28
// reads as -(1 << 28).
TEST_F(Librtmp, Amf3U29FormsAndLengthsStayUnsignedWhileIntegersKeepTheirSign) {
    struct Case {
        std::string bytes;
        double integer;  // as marker 0x04 reads it
        uint32_t unsignedValue;
    } cases[] = {
        {Bytes({0x7F}), 127, 127},
        {Bytes({0x81, 0x00}), 128, 128},
        {Bytes({0xFF, 0xFF, 0x7F}), 0x1FFFFF, 0x1FFFFF},
        {Bytes({0x80, 0xC0, 0x80, 0x00}), 1 << 21, 1 << 21},
        {Bytes({0xBF, 0xFF, 0xFF, 0xFF}), 0x0FFFFFFF, 0x0FFFFFFF},
        {Bytes({0xC0, 0x80, 0x80, 0x00}), -(1 << 28), 1u << 28},
        {Bytes({0xFF, 0xFF, 0xFF, 0xFF}), -1, 0x1FFFFFFF},
    };
    // Each case is checked three ways: the whole encoding reads with its byte count, a buffer one
    // byte short returns 0, and behind the integer marker 0x04 the value comes back signed.
    for (const auto& c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(AMF3ReadU29(c.bytes.data(), (int)c.bytes.size(), &value), (int)c.bytes.size());
        EXPECT_EQ(value, c.unsignedValue);
        EXPECT_EQ(AMF3ReadU29(c.bytes.data(), (int)c.bytes.size() - 1, &value), 0);
        std::string integer = Bytes({0x04}) + c.bytes;
        AMFProp prop;
        ASSERT_EQ(AMF3Prop_Decode(&prop, integer.data(), (int)integer.size(), false),
                  (int)integer.size());
        EXPECT_EQ(prop.number, c.integer);
    }
    // A string length of 2^28 and more is a length, never negative: it runs
    // past the body and fails.
    std::string huge = Bytes({0x06, 0xFF, 0xFF, 0xFF, 0xFF, 'a'});
    // 0x06 is the AMF3 string marker; the U29 after it announces far more bytes than the single
    // 'a' that follows.
    AMFProp prop;
    EXPECT_EQ(AMF3Prop_Decode(&prop, huge.data(), (int)huge.size(), false), -1);
    RTMPStr text;
    // In an AMF3 string header the low bit marks an inline string and the rest is the length: 0x07
    // >> 1 = 3.
    std::string three = Bytes({0x07, 'a', 'b'});  // 3 bytes announced, 2 there
    EXPECT_EQ(AMF3ReadString(three.data(), (int)three.size(), &text), -1);
    std::string ok = Bytes({0x07, 'a', 'b', 'c'});
    // 4 counts the header byte and the three characters.
    EXPECT_EQ(AMF3ReadString(ok.data(), (int)ok.size(), &text), 4);
    EXPECT_EQ(std::string(text.val, text.len), "abc");
}

TEST_F(Librtmp, NestingDeeperThan64FailsInAmf0AndAmf3Together) {
    // `depth` objects: AMF0 ones, or half AMF0 and the inner half AMF3
    // (dynamic objects behind the AMF3 switch).
    auto nested = [](int depth, bool amf3Inside) {
        // With AMF3 inside, the outer depth / 2 levels are AMF0 and the rest are AMF3. For 65 that
        // is 32 AMF0 levels around 33 AMF3 ones, so the limit is counted across both encodings.
        int amf0Levels = amf3Inside ? depth / 2 : depth;
        // The innermost value is an AMF0 null when every level is AMF0.
        std::string value = Bytes({0x05});
        if (amf3Inside) {
            // 0x11 switches the AMF0 reader to AMF3 for the value that follows.
            value = Bytes({0x11});
            for (int j = amf0Levels; j < depth; ++j)
                value += Bytes({0x0A, 0x0B, 0x01, 0x03, 'k'});
            // The innermost value is AMF3 false.
            value += Bytes({0x02});
            // An empty string, 0x01, ends each dynamic object's members.
            for (int j = amf0Levels; j < depth; ++j)
                value += Bytes({0x01});
        }
        for (int i = 0; i < amf0Levels; ++i)
            value = Bytes({0x03, 0x00, 0x01, 'k'}) + value + Bytes({0, 0, 9});
        // A command name in front makes the value the body of a command, as AMF_Decode expects.
        return AmfString("onStatus") + value;
    };
    for (bool amf3 : {false, true}) {
        SCOPED_TRACE(amf3 ? "AMF3 inside" : "AMF0 only");
        AMFObj obj;
        std::string fits = nested(64, amf3);
        // Exactly 64 levels decode in both forms, while 65 fail.
        ASSERT_GT(AMF_Decode(&obj, fits.data(), (int)fits.size(), false), 0);
        AMF_Reset(&obj);
        std::string deep = nested(65, amf3);
        EXPECT_EQ(AMF_Decode(&obj, deep.data(), (int)deep.size(), false), -1);
    }
    // A megabyte of nested objects ends at the limit, not in the stack.
    std::string bomb = AmfString("x") + Bytes({0x03});
    for (int i = 0; i < 250000; ++i)
        bomb += Bytes({0x00, 0x01, 'k', 0x03});
    AMFObj obj;
    EXPECT_EQ(AMF_Decode(&obj, bomb.data(), (int)bomb.size(), false), -1);
}

// --- URLs ---

TEST_F(Librtmp, ParseUrlTable) {
    // The protocol numbers in the table are 0 for rtmp, 1 for rtmpt and 4 for rtmps, whatever
    // their case in the URL. A port that is missing or out of range (99999) parses as 0, and the
    // out-of-range one logs its complaint. A third path segment joins the app. ".flv" is dropped
    // from the playpath, while ".mp4" gains an "mp4:" prefix unless it already has one. %20 is
    // decoded. With slist the app keeps the whole query and the playpath comes from slist. A URL
    // without "://" or without a host fails.
    struct Case {
        const char* url;
        bool ok;
        int protocol;
        const char* host;
        unsigned port;
        const char* app;
        const char* playpath;
    } cases[] = {
        {"rtmp://h.example/live/key", true, 0, "h.example", 0, "live", "key"},
        {"rtmp://h:99999/live/key", true, 0, "h", 0, "live", "key"},
        {"RTMPS://h/live/key", true, 4, "h", 0, "live", "key"},
        {"rtmpt://h:8080/live/key?a=b", true, 1, "h", 8080, "live", "key?a=b"},
        {"rtmp://h/live/inst/name", true, 0, "h", 0, "live/inst", "name"},
        {"rtmp://h/ondemand/a/b.flv", true, 0, "h", 0, "ondemand", "a/b"},
        {"rtmp://h/vod/clip.mp4", true, 0, "h", 0, "vod", "mp4:clip"},
        {"rtmp://h/vod/mp4:clip.mp4", true, 0, "h", 0, "vod", "mp4:clip.mp4"},
        {"rtmp://h/vod/a%20b", true, 0, "h", 0, "vod", "a b"},
        {"rtmp://h/app?slist=s1.flv&x=1", true, 0, "h", 0, "app?slist=s1.flv&x=1", "s1.flv"},
        {"rtmp://h", true, 0, "h", 0, "", ""},
        {"h/live/key", false, 0, "", 0, "", ""},
        {"rtmp://", false, 0, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Seeded with values the parser must overwrite, so a port of 0 shows that the parser set
        // it.
        int protocol = -1;
        RTMPStr host = {nullptr, 0}, playpath, app;
        unsigned port = 1;
        ASSERT_EQ(RTMP_ParseURL(c.url, &protocol, &host, &port, &playpath, &app), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(protocol, c.protocol);
        EXPECT_EQ(std::string(host.val, host.len), c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(std::string(app.val ? app.val : "", app.len), c.app);
        EXPECT_EQ(std::string(playpath.val ? playpath.val : "", playpath.len), c.playpath);
        // Each case frees the playpath the parser returned.
        free((void*)playpath.val);
    }
    // Logged by the 99999 case, which still parses.
    EXPECT_TRUE(CapturedLog::Contains("Invalid port number!"));
}

// A port written in the URL stays in tcUrl even when it is out of range, while the dialled port
// falls back to each protocol's default (1935, 443, 80). An app= option rebuilds tcUrl with that
// app and with the default port written out.
TEST_F(Librtmp, SetupUrlDefaultsPortsBuildsTcUrlAndTakesOptions) {
    struct Case {
        std::string url;
        unsigned port;
        const char* tcUrl;
    } cases[] = {
        {"rtmp://h:99999/live/key", 1935, "rtmp://h:99999/live"},
        {"RTMPS://h/live/key", 443, "RTMPS://h/live"},
        {"rtmpt://h/live/key", 80, "rtmpt://h/live"},
        {"rtmp://h/live/key app=other", 1935, "rtmp://h:1935/other"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        RTMP* r = RTMP_Alloc();
        // No client and no owner: setting up a URL needs no connection.
        RTMP_Init(r, nullptr, true, nullptr);
        // RTMP_SetupURL takes a writable buffer, so the URL is copied with its terminator.
        std::vector<char> text(c.url.begin(), c.url.end());
        text.push_back('\0');
        ASSERT_TRUE(RTMP_SetupURL(r, text.data()));
        EXPECT_EQ(r->Link.port, c.port);
        EXPECT_EQ(std::string(r->Link.tcUrl.val, r->Link.tcUrl.len), c.tcUrl);
        RTMP_Free(r);
    }

    RTMP* r = Record("");
    // Set before setup; the URL's live=0 option does not clear it.
    r->Link.lFlags |= RTMP_LF_LIVE;
    // conn=O:1 and conn=O:0 bracket one object holding the single property k = v. The later token=
    // option gives Link.token, and the token in the playpath's query must be masked in the log.
    char url[] = "rtmp://h/live/key?token=s3cret live=0 conn=O:1 conn=NS:k:v conn=O:0 token=abc";
    ASSERT_TRUE(RTMP_SetupURL(r, url));
    EXPECT_TRUE(r->Link.lFlags & RTMP_LF_LIVE);
    ASSERT_EQ(r->Link.extras.num, 1);
    ASSERT_EQ(r->Link.extras.props[0].type, AMF_OBJECT);
    ASSERT_EQ(r->Link.extras.props[0].obj.num, 1);
    const AMFProp& k = r->Link.extras.props[0].obj.props[0];
    EXPECT_EQ(std::string(k.name.val, k.name.len), "k");
    EXPECT_EQ(std::string(k.str.val, k.str.len), "v");
    EXPECT_EQ(std::string(r->Link.token.val, r->Link.token.len), "abc");
    EXPECT_FALSE(CapturedLog::Contains("s3cret"));
    EXPECT_TRUE(CapturedLog::Contains("Parsed playPath: key?token=***"));

    // An option the parser does not know fails the whole setup and logs the list of valid options.
    char unknown[] = "rtmp://h/live/key nosuch=1";
    RTMP* other = RTMP_Alloc();
    RTMP_Init(other, nullptr, true, nullptr);
    EXPECT_FALSE(RTMP_SetupURL(other, unknown));
    RTMP_Free(other);
    EXPECT_TRUE(CapturedLog::Contains("Unknown option nosuch"));
    EXPECT_TRUE(CapturedLog::Contains("Valid RTMP options are:"));
    EXPECT_TRUE(
        CapturedLog::Contains("      conn AMF      Append arbitrary AMF data to Connect message"));
}

TEST_F(Librtmp, ConnectRtmpRefusesUrlsLongerThan2047AndTlsAndDialsTheAddressUrlHost) {
    // Builds a URL of exactly `length` characters by padding the playpath with 'k'.
    auto withLength = [](size_t length) {
        std::string url = "rtmp://127.0.0.1:9/live/";
        url += std::string(length - url.size(), 'k');
        return url;
    };
    auto state = std::make_shared<ScriptedStreamState>();
    // The factory lambda captures nothing, so the script it hands out is kept in a static.
    static std::shared_ptr<ScriptedStreamState> s_state;
    s_state = state;
    RtmpClientFactory factory = [](bool) -> CZVSyncNetClientWrapper* {
        return new ScriptedStreamClient(s_state);
    };
    RecordingOwner owner;
    // At 2,048 characters the URL is refused before any client is made, and no event is raised:
    // the owner's events checked below come only from the 2,047 case.
    EXPECT_EQ(connectRtmp(withLength(2048).c_str(), withLength(2048).c_str(), false, true, &owner,
                          factory),
              nullptr);
    EXPECT_TRUE(
        CapturedLog::Contains("connectRtmp : rtmpRawUrl length [2048] is greater than[2047]"));
    // 2,047 characters pass the length check and reach the handshake, which
    // the silent script fails.
    EXPECT_EQ(connectRtmp(withLength(2047).c_str(), withLength(2047).c_str(), false, true, &owner,
                          factory),
              nullptr);
    EXPECT_TRUE(CapturedLog::Contains("handshake failed."));
    // 11017 for the handshake's failed read, then 11005 for the failed connect.
    EXPECT_EQ(owner.events, (std::vector<int>{11017, 11005}));

    EXPECT_EQ(connectRtmp("rtmps://127.0.0.1/live/x", "rtmps://127.0.0.1/live/x", false, true,
                          &owner, factory),
              nullptr);
    EXPECT_TRUE(CapturedLog::Contains("RTMP_Connect1, no SSL/TLS support"));

    // The address URL names the host and port dialled; tcUrl stays.
    RTMP* r = RTMP_Alloc();
    // A record built by hand, so that its publish and address URLs can differ.
    RTMP_Init(r, new ScriptedStreamClient(state), true, &owner);
    // publishUrl names a host under .invalid, while addressUrl names the IP address and port
    // actually dialled.
    strcpy(r->publishUrl, "rtmp://stream.invalid/live/x");
    strcpy(r->addressUrl, "rtmp://127.0.0.1:1936/live/x");
    strcpy(r->setupUrl, r->publishUrl);
    ASSERT_TRUE(RTMP_SetupURL(r, r->setupUrl));
    // The result is not checked: only what the connect chose to dial matters here.
    RTMP_Connect(r);
    EXPECT_EQ(std::string(r->serverAddress), "127.0.0.1");
    EXPECT_EQ(r->Link.port, 1936);
    EXPECT_EQ(std::string(r->Link.tcUrl.val, r->Link.tcUrl.len), "rtmp://stream.invalid/live");
    char address[64];
    int length = sizeof(address);
    int64_t resolved = 0, connected = 0;
    // length goes in as the buffer's capacity and comes back as the number of characters written.
    RTMP_GetConnectInfo(r, &resolved, &connected, address, &length);
    EXPECT_EQ(std::string(address, length), "127.0.0.1:1936");
    EXPECT_GT(resolved, 0);
    RTMP_Free(r);
    // Drops the static's hold on the script so it does not outlive the test.
    s_state.reset();
}

// A URL the parser cannot use raises the connect failure with its words
// (the owner reconnects as after any failed connect); one it took with a
// complaint adds that complaint to a failure before publishing or playing.
TEST_F(Librtmp, ConnectRtmpNamesWhatTheParserFoundWrong) {
    // Captureless factory again; each case puts its own script in the static.
    static std::shared_ptr<ScriptedStreamState> s_state;
    RtmpClientFactory factory = [](bool) -> CZVSyncNetClientWrapper* {
        return new ScriptedStreamClient(s_state);
    };
    // An unusable URL raises 11006 when publishing and 12004 when playing, with the parser's
    // words. A URL taken with complaints goes on to the silent script, whose failed handshake read
    // carries "URL[...]" and is followed by the connect failure with empty text.
    struct Case {
        const char* url;
        bool publish;
        std::vector<int> events;
        std::vector<std::string> texts;
    } cases[] = {
        {"not a url", true, {11006}, {"RTMP URL: No :// in url!"}},
        {"not a url", false, {12004}, {"RTMP URL: No :// in url!"}},
        {"rtmp://", true, {11006}, {"No hostname in URL!"}},
        // A host the parser kept none of.
        {"rtmp:///live/x", false, {12004}, {"No hostname in URL!"}},
        {"rtmp://127.0.0.1/live/x nosuch=1", true, {11006}, {"Unknown option nosuch"}},
        {"rtmp://127.0.0.1/live/x conn=Q:1", true, {11006}, {"Invalid AMF parameter: Q:1"}},
        {"rtmp://127.0.0.1/live/x conn=S:\\4",
         true,
         {11006},
         {"Invalid escape in an option value!"}},
        // The silent script: the handshake's read fails (the script's own
        // text is empty), then the handshake.
        {"rtmp://127.0.0.1:99999/live/x", true, {11017, 11005}, {"URL[Invalid port number!]", ""}},
        {"rtmpx://127.0.0.1",
         false,
         {12013, 12005},
         {"URL[Unknown protocol! No application or playpath in URL!]", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The factory picks up this case's fresh script.
        s_state = std::make_shared<ScriptedStreamState>();
        RecordingOwner owner;
        EXPECT_EQ(connectRtmp(c.url, c.url, false, c.publish, &owner, factory), nullptr);
        EXPECT_EQ(owner.events, c.events);
        EXPECT_EQ(owner.texts, c.texts);
    }
    s_state.reset();
}

// --- chunks leaving ---

TEST_F(Librtmp, SendPacketCompressesHeadersAndCutsChunks) {
    RTMP* r = Record("");
    auto send = [&](int channel, int headerType, uint32_t stamp, const std::string& body) {
        // Zeroed so every field the lambda leaves alone starts at 0.
        RTMPPacket packet = {};
        RTMPPacket_Alloc(&packet, (uint32_t)body.size());
        memcpy(packet.body, body.data(), body.size());
        packet.bodySize = (uint32_t)body.size();
        packet.m_nChannel = channel;
        packet.headerType = (uint8_t)headerType;
        packet.packetType = RTMP_PACKET_TYPE_AUDIO;
        packet.timeStamp = stamp;
        // Stream id 1 appears in a full header as the little-endian bytes 1, 0, 0, 0.
        packet.streamId = 1;
        size_t before = state_->writes.size();
        EXPECT_TRUE(RTMP_SendPacket(r, &packet, false));
        RTMPPacket_Free(&packet);
        EXPECT_EQ(state_->writes.size(), before + 1);  // one write each here
        return state_->writes.back();
    };
    std::string body(10, 'x');
    std::string first = send(4, 0, 100, body);
    // Format 0 on channel 4 gives 0x04, then time stamp 100, size 10, type 8 and stream 1: 12
    // bytes in all.
    EXPECT_EQ(first.substr(0, 12), Bytes({0x04, 0, 0, 100, 0, 0, 10, 8, 1, 0, 0, 0}));
    // Type 1 with equal size and type becomes 2, carrying the difference.
    EXPECT_EQ(send(4, 1, 120, body).substr(0, 4), Bytes({0x84, 0, 0, 20}));
    // Equal time stamp as well: a 1-byte header.
    EXPECT_EQ(send(4, 1, 120, body), Bytes({0xC4}) + body);
    // Type 0 goes out as it is.
    EXPECT_EQ(send(4, 0, 120, body).substr(0, 1), Bytes({0x04}));

    // At the default chunk size of 128, a 300-byte body goes out as 128 + 128 + 44 bytes, each
    // continuation behind a 1-byte 0xC5 (format 3, channel 5): 12 + 300 + 2 bytes.
    std::string big(300, 'b');
    std::string all = send(5, 0, 0, big);
    ASSERT_EQ(all.size(), 12u + 300 + 2);
    EXPECT_EQ((unsigned char)all[12 + 128], 0xC5);
    EXPECT_EQ((unsigned char)all[12 + 128 + 1 + 128], 0xC5);
    EXPECT_EQ(all.substr(12 + 128 + 1 + 128 + 1), std::string(44, 'b'));

    // Channel 100 takes the 2-byte basic header: 0x00, then 100 - 64 = 36.
    EXPECT_EQ(send(100, 0, 0, body).substr(0, 2), Bytes({0x00, 36}));
    // Channel 400 takes the 3-byte form 0x01, then 400 - 64 = 336 = 0x150 with the low byte first:
    // 0x50, 0x01.
    EXPECT_EQ(send(400, 0, 0, body).substr(0, 3), Bytes({0x01, 0x50, 0x01}));

    // A time stamp at or above 0xFFFFFF puts 0xFFFFFF in the 3-byte field and the real value in 4
    // bytes after the header. Each continuation repeats those 4 bytes after its 0xC6, so the size
    // is 16 + 300 + 2 × 5.
    std::string extended = send(6, 0, 0x01000000, big);
    EXPECT_EQ(extended.substr(1, 3), Bytes({0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(extended.substr(12, 4), Be(0x01000000, 4));
    EXPECT_EQ(extended.substr(16 + 128, 5), Bytes({0xC6}) + Be(0x01000000, 4));
    EXPECT_EQ(extended.size(), 16u + 300 + 2 * 5);

    // A large message leaves in pieces of at most 4,096 bytes.
    std::string large(20000, 'v');
    RTMPPacket packet = {};
    RTMPPacket_Alloc(&packet, (uint32_t)large.size());
    memcpy(packet.body, large.data(), large.size());
    packet.bodySize = (uint32_t)large.size();
    packet.m_nChannel = 4;
    packet.packetType = RTMP_PACKET_TYPE_VIDEO;
    size_t before = state_->writes.size();
    ASSERT_TRUE(RTMP_SendPacket(r, &packet, false));
    RTMPPacket_Free(&packet);
    size_t total = 0;
    for (size_t i = before; i < state_->writes.size(); ++i) {
        EXPECT_LE(state_->writes[i].size(), 4096u);
        total += state_->writes[i].size();
    }
    // 12 header bytes, the body, and one continuation byte for each chunk after the first: (20000
    // - 1) / 128 = 156.
    EXPECT_EQ(total, 12 + 20000 + (20000 - 1) / 128);
}

TEST_F(Librtmp, FailedWritesRaiseTheirEventsAndCloseOnlyTheStreamClient) {
    struct Case {
        bool publish;
        int result;
        int event;
    } cases[] = {{true, -4, 11007}, {true, -1, 11018}, {false, -4, 12009}, {false, -7, 12014}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        // owner_ is shared across records, so each case starts with no events.
        owner_.events.clear();
        Record("", c.publish);
        state_->sendFailure = c.result;
        EXPECT_FALSE(RTMP_SendCtrl(r_, 6, 1, 0));
        EXPECT_EQ(owner_.events, std::vector<int>{c.event});
        // The failed write closed the client, but the record still owns it until RTMP_Free, so it
        // has not been deleted.
        EXPECT_FALSE(state_->connected);
        EXPECT_FALSE(state_->deleted);
        // Freed here so that the next Record and TearDown never touch it.
        RTMP_Free(r_);
        r_ = nullptr;
    }
}

// --- chunks arriving ---

TEST_F(Librtmp, ReadPacketPushesBackAMissingExtendedFieldAndBoundsBodies) {
    // A server that does not repeat the extended time stamp in the
    // continuation chunk: those 4 bytes are payload.
    std::string body(200, 'p');
    // Bytes 0 to 199, so any byte lost or shifted shows in the comparison.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = (char)i;
    // Message writes the extended time stamp only in the first chunk. The continuation carries
    // 0xC6 and then body bytes 128, 129, ..., which are not the time stamp, so the reader must
    // hand those 4 bytes back as payload.
    std::string wire = Message(6, 9, 0x01000000, body);
    RTMP* r = Record(wire);
    RTMPPacket packet = {};
    // The first read takes only the first 128-byte chunk, and the packet is not yet complete.
    ASSERT_TRUE(RTMP_ReadPacket(r, &packet));
    EXPECT_FALSE(RTMPPacket_IsReady(&packet));
    ASSERT_TRUE(RTMP_ReadPacket(r, &packet));
    ASSERT_TRUE(RTMPPacket_IsReady(&packet));
    EXPECT_EQ(packet.timeStamp, 0x01000000u);
    EXPECT_EQ(std::string(packet.body, packet.bodySize), body);
    RTMPPacket_Free(&packet);
    RTMP_Free(r_);
    r_ = nullptr;

    // 1,048,576 is the largest body size accepted, and one byte more fails at the header with a
    // log line. Only 200 body bytes follow, so the read returns after the first chunk either way.
    for (uint32_t size : {1048576u, 1048577u}) {
        SCOPED_TRACE(size);
        std::string header = Bytes({0x04, 0, 0, 0}) + Be(size, 3) + Bytes({9, 1, 0, 0, 0});
        Record(header + std::string(200, 'z'));
        RTMPPacket p = {};
        EXPECT_EQ(RTMP_ReadPacket(r_, &p), size == 1048576u);
        RTMPPacket_Free(&p);
        RTMP_Free(r_);
        r_ = nullptr;
    }
    EXPECT_TRUE(CapturedLog::Contains("packet size error! size: 1048577 > 1024*1024"));
}

TEST_F(Librtmp, EveryChunkStreamIdKeepsItsOwnHeaderAndTimeStamp) {
    // Ids on both sides of the basic header's forms and of the state's
    // pages, up to the largest a 3-byte basic header names.
    const int ids[] = {2, 63, 64, 127, 128, 319, 320, 383, 384, 40000, 65599};
    // Ids below 64 fit in one byte. Ids up to 319 take a second byte holding id - 64. Larger ids
    // take two bytes holding id - 64 with the low byte first, so 65599 gives 0xFFFF.
    auto basic = [](int format, int id) {
        if (id < 64)
            return Bytes({(uint8_t)(format << 6 | id)});
        if (id < 320)
            return Bytes({(uint8_t)(format << 6), (uint8_t)(id - 64)});
        return Bytes(
            {(uint8_t)(format << 6 | 1), (uint8_t)((id - 64) & 0xFF), (uint8_t)((id - 64) >> 8)});
    };
    std::string wire;
    const size_t count = std::size(ids);
    for (size_t i = 0; i < count; ++i) {
        // A full header: time stamp 1000 + i, 8 bytes, type 8 or 9, stream i.
        wire += basic(0, ids[i]) + Be(1000 + (uint32_t)i, 3) + Be(8, 3) +
                Bytes({(uint8_t)(8 + i % 2), (uint8_t)i, 0, 0, 0}) + std::string(8, 'a');
    }
    // The second pass goes in reverse order, so each id must find its own last header again after
    // all the others.
    for (size_t i = count; i-- > 0;) {
        // Time stamp deltas only: size, type and stream come from the id's
        // last header.
        wire += basic(2, ids[i]) + Be(10 + (uint32_t)i, 3) + std::string(8, 'b');
    }
    Record(wire);
    for (size_t n = 0; n < 2 * count; ++n) {
        // n counts through the ids and then back.
        const size_t i = n < count ? n : 2 * count - 1 - n;
        SCOPED_TRACE(ids[i]);
        RTMPPacket packet = {};
        ASSERT_TRUE(RTMP_ReadPacket(r_, &packet));
        ASSERT_TRUE(RTMPPacket_IsReady(&packet));
        EXPECT_EQ(packet.m_nChannel, ids[i]);
        EXPECT_EQ(packet.packetType, 8 + i % 2);
        EXPECT_EQ(packet.streamId, (int32_t)i);
        // The second message's time stamp is the first one plus the delta: for i = 10 (id 65599),
        // 1010 + 20 = 1030.
        EXPECT_EQ(packet.timeStamp, n < count ? 1000 + i : 1000 + i + 10 + i);
        RTMPPacket_Free(&packet);
    }

    // Sending on the largest id compresses against its own last header.
    RTMPPacket packet = {};
    // The second send matches the first in size, type and time stamp, so it leaves with a format-3
    // header: three basic-header bytes for this id, then the body.
    for (int round = 0; round < 2; ++round) {
        RTMPPacket_Alloc(&packet, 4);
        packet.bodySize = 4;
        packet.m_nChannel = 65599;
        packet.headerType = RTMP_PACKET_SIZE_MEDIUM;
        packet.packetType = RTMP_PACKET_TYPE_AUDIO;
        packet.timeStamp = 50;
        ASSERT_TRUE(RTMP_SendPacket(r_, &packet, false));
        RTMPPacket_Free(&packet);
    }
    EXPECT_EQ(state_->writes.back(), basic(3, 65599) + std::string(4, '\0'));
}

TEST_F(Librtmp, ControlMessagesAndTheirBounds) {
    struct Case {
        const char* name;
        std::string wire;
        bool closes;
        int inChunkSize, serverBW, clientBW, limitType;
        // The defaults are an input chunk size of 128, 2,500,000 for both bandwidths and a limit
        // type of 2. A chunk size of 0 or 2^31 closes the connection, and a window ack or peer
        // bandwidth body that is too short changes nothing. A 4-byte peer bandwidth leaves the
        // limit type at 255, while a fifth byte supplies it.
        std::string reply;  // the body the client answers with
    } cases[] = {
        {"chunk size 0", Message(2, 1, 0, Be(0, 4)), true, 128, 2500000, 2500000, 2, ""},
        {"chunk size 2^31", Message(2, 1, 0, Be(0x80000000u, 4)), true, 128, 2500000, 2500000, 2,
         ""},
        {"chunk size 4096", Message(2, 1, 0, Be(4096, 4)), false, 4096, 2500000, 2500000, 2, ""},
        {"short window ack", Message(2, 5, 0, Bytes({1, 2})), false, 128, 2500000, 2500000, 2, ""},
        {"window ack", Message(2, 5, 0, Be(7000, 4)), false, 128, 7000, 2500000, 2, ""},
        {"short peer bandwidth", Message(2, 6, 0, Bytes({1, 2, 3})), false, 128, 2500000, 2500000,
         2, ""},
        {"peer bandwidth of 4 bytes", Message(2, 6, 0, Be(5000000, 4)), false, 128, 2500000,
         5000000, 255, ""},
        {"peer bandwidth of 5 bytes", Message(2, 6, 0, Be(5000000, 4) + Bytes({1})), false, 128,
         2500000, 5000000, 1, ""},
        {"ping 1234", Message(2, 4, 0, Be(6, 2) + Be(1234, 4)), false, 128, 2500000, 2500000, 2,
         Be(7, 2) + Be(1234, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Record(c.wire);
        RTMPPacket packet = {};
        ASSERT_TRUE(RTMP_ReadPacket(r_, &packet));
        ASSERT_TRUE(RTMPPacket_IsReady(&packet));
        EXPECT_EQ(RTMP_ClientPacket(r_, &packet), 0);
        RTMPPacket_Free(&packet);
        EXPECT_EQ(state_->deleted, c.closes);
        EXPECT_EQ(r_->inChunkSize, c.inChunkSize);
        EXPECT_EQ(r_->serverBW, c.serverBW);
        EXPECT_EQ(r_->clientBW, c.clientBW);
        EXPECT_EQ(r_->clientBW2, c.limitType);
        std::string written = state_->Written();
        // Skips the 8-byte header of the client's reply (basic header, time stamp, size and type).
        // The ping's reply is type 7 carrying the same 1234. In every other case nothing is
        // written.
        EXPECT_EQ(written.size() > 8 ? written.substr(8) : written, c.reply);
        RTMP_Free(r_);
        r_ = nullptr;
    }
}

TEST_F(Librtmp, MorePartialChunkStreamsThanTheLimitCloseTheConnection) {
    std::string wire;
    // Each stream starts a 1,000-byte message and sends only its first chunk.
    for (int i = 0; i <= RTMP_MAX_PARTIAL_CHANNELS; ++i)
        wire += Message(10 + i, 9, 0, std::string(1000, 'm')).substr(0, 12 + 128);
    Record(wire);
    RTMPPacket packet = {};
    // Each read within the limit returns true with a partial message stored on its channel.
    for (int i = 0; i < RTMP_MAX_PARTIAL_CHANNELS; ++i)
        ASSERT_TRUE(RTMP_ReadPacket(r_, &packet)) << i;
    EXPECT_FALSE(state_->deleted);
    // The one stream past the limit fails the read and closes the connection. The caller's packet
    // is left with no body.
    EXPECT_FALSE(RTMP_ReadPacket(r_, &packet));
    EXPECT_TRUE(state_->deleted);
    EXPECT_EQ(packet.body, nullptr);
}

TEST_F(Librtmp, ShortSecureTokensAreNotDecoded) {
    char out[64];
    int length = 0;
    RTMPStr key = RTMPSTR("0123456789abcdef");
    // Hex tokens of 0, 6, 14 and 17 characters are all refused; only 16 hex characters decode,
    // giving 8 bytes.
    for (const char* hex : {"", "abcdef", "0123456789abcd", "0123456789abcdef0"})
        EXPECT_FALSE(RTMP_DecodeSecureToken(RTMPStr{hex, (int)strlen(hex)}, key, out, &length))
            << hex;
    EXPECT_TRUE(RTMP_DecodeSecureToken(RTMPSTR("0123456789abcdef"), key, out, &length));
    EXPECT_EQ(length, 8);
}

// --- connecting ---

struct Sent {
    // The message's packet type, as read back.
    int type;
    // The command name for type 20, a "ctrl" line for type 4, and empty otherwise.
    std::string method;
    // The transaction number of a command, or -1 for any other message.
    double txn;
};

// The messages the client wrote after its handshake (`skip` bytes), read
// back.
std::vector<Sent> SentMessages(const std::string& written, size_t skip = 1537 + 1536) {
    // The client's own output is read back through a second record, since chunks leaving have the
    // same form as chunks arriving. The default skip is the client's handshake: a version byte and
    // two blocks of 1,536 bytes.
    auto state = std::make_shared<ScriptedStreamState>();
    state->input = written.substr(skip);
    RTMP* r = RTMP_Alloc();
    RTMP_Init(r, new ScriptedStreamClient(state), true, nullptr);
    std::vector<Sent> out;
    RTMPPacket packet = {};
    // The loop ends when the script runs out, which the scripted client reports as a receive
    // time-out.
    while (RTMP_ReadPacket(r, &packet)) {
        // Partial messages are skipped until their last chunk arrives.
        if (!RTMPPacket_IsReady(&packet))
            continue;
        Sent s = {packet.packetType, "", -1};
        AMFObj obj;
        // Type 20 is an AMF0 command: its name is value 0 and its transaction value 1.
        if (packet.packetType == 20 &&
            AMF_Decode(&obj, packet.body, (int)packet.bodySize, false) > 0) {
            RTMPStr m = AMFProp_GetString(AMF_GetProp(&obj, nullptr, 0));
            s.method.assign(m.val, m.len);
            s.txn = AMFProp_GetNumber(AMF_GetProp(&obj, nullptr, 1));
            AMF_Reset(&obj);
        } else if (packet.packetType == 4) {
            s.method =
                "ctrl " + std::to_string(AMF_DecodeInt16(packet.body)) + " " +
                std::to_string(AMF_DecodeInt32(packet.body + 2)) +
                (packet.bodySize == 10 ? " " + std::to_string(AMF_DecodeInt32(packet.body + 6))
                                       : "");
        }
        out.push_back(s);
        RTMPPacket_Free(&packet);
        // Reset after the free so the next read starts from an empty packet.
        packet = RTMPPacket{};
    }
    RTMP_Free(r);
    return out;
}

// What each command of the server, and each onStatus code, does to a
// playing connection that waits for the answer to one call (transaction 7).
TEST_F(Librtmp, ServerCommandsAndStatusCodesActOnTheConnection) {
    // A command body: name, transaction number, and a null command object.
    auto command = [](const std::string& method, double txn) {
        return AmfString(method) + AmfNumber(txn) + Bytes({0x05});
    };
    auto status = [&](const std::string& code) {
        return command("onStatus", 0) + AmfObject({{"level", "status"}, {"code", code}});
    };
    // A close resets the record (no pending calls, stream -1, flags 0) and
    // deletes a stream still open; a failure status gives the stream up
    // first, so that nothing is deleted.
    struct Case {
        std::string body;
        const char* pending;  // the call waiting for its answer
        int result;           // RTMP_ClientPacket's: 2 when the stream ended
        bool closes;
        bool answered;  // the pending call is no longer waited for
        // Expected after the packet: 1 once a play or publish has started.
        int playing;
        int streamId;
        // Expected flags; every case starts from the value set below, and Seek.Notify alone
        // changes them without a close.
        uint8_t readFlags;
        std::string reply;  // the command the client answers with
    } cases[] = {
        {command("_result", 7), "play", 0, false, true, 1, 5, 3, ""},
        {command("_result", 7), "publish", 0, false, true, 1, 5, 3, ""},
        {command("_result", 8), "play", 0, false, false, 0, 5, 3, ""},
        {command("_error", 7), "play", 0, false, false, 0, 5, 3, ""},
        {command("close", 0), "play", 0, true, true, 0, -1, 0, "deleteStream"},
        {command("onBWDone", 0), "play", 0, false, false, 0, 5, 3, "_checkbw"},
        {command("_onbwcheck", 4), "play", 0, false, false, 0, 5, 3, "_result"},
        {command("_onbwdone", 0), "_checkbw", 0, false, true, 0, 5, 3, ""},
        {command("ping", 4), "play", 0, false, false, 0, 5, 3, "pong"},
        {command("onFCUnsubscribe", 0), "play", 2, true, true, 0, -1, 0, "deleteStream"},
        {command("playlist_ready", 0), "set_playlist", 0, false, true, 0, 5, 3, ""},
        {command("onSomethingElse", 0), "play", 0, false, false, 0, 5, 3, ""},
        {status("NetStream.Failed"), "play", 0, true, true, 0, -1, 0, ""},
        {status("NetStream.Play.Failed"), "play", 0, true, true, 0, -1, 0, ""},
        {status("NetStream.Play.StreamNotFound"), "play", 0, true, true, 0, -1, 0, ""},
        {status("NetConnection.Connect.InvalidApp"), "play", 0, true, true, 0, -1, 0, ""},
        {status("NetStream.Play.Start"), "play", 0, false, true, 1, 5, 3, ""},
        {status("NetStream.Publish.Start"), "publish", 0, false, true, 1, 5, 3, ""},
        {status("NetStream.Publish.Start"), "play", 0, false, false, 1, 5, 3, ""},
        {status("NetStream.Play.Complete"), "play", 2, true, true, 0, -1, 0, "deleteStream"},
        {status("NetStream.Play.Stop"), "play", 2, true, true, 0, -1, 0, "deleteStream"},
        {status("NetStream.Play.UnpublishNotify"), "play", 2, true, true, 0, -1, 0, "deleteStream"},
        {status("NetStream.Seek.Notify"), "play", 0, false, false, 0, 5, 1, ""},
        {status("NetStream.Play.Reset"), "play", 0, false, false, 0, 5, 3, ""},
    };
    for (const auto& c : cases) {
        // Names the case by the command name, read using its 2-byte AMF length at offset 1, plus
        // the pending call and the case's index.
        SCOPED_TRACE(std::string(c.body.data() + 3, AMF_DecodeInt16(c.body.data() + 1)) + " " +
                     c.pending + " " + std::to_string(&c - cases));
        // A playing record, since a close must act on a stream being played.
        Record(Message(3, 20, 0, c.body), false);
        r_->streamId = 5;
        r_->readFlags = RTMP_READ_VIDEO | RTMP_READ_SEEKING;
        // A single call, transaction 7, waiting for its answer.
        rtmp_add_call(r_, RTMPStr{c.pending, (int)strlen(c.pending)}, 7);
        RTMPPacket packet = {};
        ASSERT_TRUE(RTMP_ReadPacket(r_, &packet));
        ASSERT_TRUE(RTMPPacket_IsReady(&packet));
        // Cleared so that only the client's reply to this command is counted.
        state_->writes.clear();
        EXPECT_EQ(RTMP_ClientPacket(r_, &packet), c.result);
        RTMPPacket_Free(&packet);
        EXPECT_EQ(state_->deleted, c.closes);
        EXPECT_EQ(r_->numCalls, c.answered ? 0 : 1);
        EXPECT_EQ(r_->playing, c.playing);
        EXPECT_EQ(r_->streamId, c.streamId);
        EXPECT_EQ(r_->readFlags, c.readFlags);
        // No handshake precedes these writes, so nothing is skipped.
        auto sent = SentMessages(state_->Written(), 0);
        EXPECT_EQ(sent.empty() ? "" : sent[0].method, c.reply);
        if (c.reply == "_checkbw" || c.reply == "_result" || c.reply == "pong") {
            // The _checkbw call sent in answer to onBWDone uses transaction 1; _result and pong
            // echo the server's transaction 4.
            EXPECT_EQ(sent[0].txn, c.reply == "_checkbw" ? 1 : 4);
        }
        RTMP_Free(r_);
        r_ = nullptr;
    }
}

TEST_F(Librtmp, PublishingSendsTheCommandsInOrderAndWarnsOnOddHandshakes) {
    // The handshake version 6 and the server's filler bytes cause the two warnings below. Result 1
    // answers connect and result 4 answers createStream with stream 1, while result 9 answers
    // nothing the client asked.
    Record(ServerHandshake(6) + Result(1, AmfObject({{"fmsVer", "x"}})) + Result(4, AmfNumber(1)) +
           Result(9, "") + Status("NetStream.Publish.Start"));
    char url[] = "rtmp://127.0.0.1/live/key";
    ASSERT_TRUE(RTMP_SetupURL(r_, url));
    ASSERT_TRUE(RTMP_Connect1(r_));
    ASSERT_TRUE(RTMP_ConnectStream(r_));
    EXPECT_EQ(r_->streamId, 1);
    EXPECT_TRUE(CapturedLog::Contains("Type mismatch: client sent 3, server answered 6"));
    EXPECT_TRUE(CapturedLog::Contains("client signature does not match!"));
    EXPECT_TRUE(CapturedLog::Contains("received result id 9 without matching request"));
    std::string written = state_->Written();
    auto sent = SentMessages(written);
    ASSERT_EQ(sent.size(), 5u);
    // Transactions run from 1 to 5 in this order, so createStream is 4 and its answer above
    // matches.
    const char* order[] = {"connect", "releaseStream", "FCPublish", "createStream", "publish"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sent[i].method, order[i]);
        EXPECT_EQ(sent[i].txn, i + 1);
    }
    // The connect object's properties, in their order.
    size_t app = written.find("app"), type = written.find("nonprivate"), tc = written.find("tcUrl");
    ASSERT_NE(tc, std::string::npos);
    EXPECT_LT(app, type);
    EXPECT_LT(type, tc);
    EXPECT_EQ(written.find("fpad"), std::string::npos);
    // Closing a publishing stream unpublishes and deletes it.
    state_->writes.clear();
    // Closing the publishing stream sends both FCUnpublish and deleteStream.
    RTMP_Close(r_);
    EXPECT_NE(state_->Written().find("FCUnpublish"), std::string::npos);
    EXPECT_NE(state_->Written().find("deleteStream"), std::string::npos);
}

TEST_F(Librtmp, PlayingSendsItsSequenceAndStreamNotFoundClosesWithoutDeleteStream) {
    // createStream is answered with transaction 2 and stream id 7, and the play is then refused.
    Record(ServerHandshake() + Result(1, "") + Result(2, AmfNumber(7)) +
               Status("NetStream.Play.StreamNotFound"),
           false);
    r_->Link.lFlags |= RTMP_LF_LIVE;
    // The last ctrl message, "3 7 3600000", sets stream 7's buffer to this length. The earlier "3
    // 0 300" is sent for stream 0.
    r_->bufferMS = 3600000;
    char url[] = "rtmp://127.0.0.1/live/key";
    ASSERT_TRUE(RTMP_SetupURL(r_, url));
    ASSERT_TRUE(RTMP_Connect1(r_));
    auto state = state_;
    EXPECT_FALSE(RTMP_ConnectStream(r_));
    EXPECT_EQ(r_->streamId, -1);
    auto sent = SentMessages(state->Written());
    std::vector<std::string> methods;
    for (const auto& s : sent)
        methods.push_back(s.type == 5 ? "window ack" : s.method);
    EXPECT_EQ(methods,
              (std::vector<std::string>{"connect", "window ack", "ctrl 3 0 300", "createStream",
                                        "FCSubscribe", "play", "ctrl 3 7 3600000"}));
    EXPECT_EQ(state->Written().find("deleteStream"), std::string::npos);
    // The refusal closed the connection and deleted the client, yet no deleteStream went out.
    EXPECT_TRUE(state->deleted);
}

TEST_F(Librtmp, ARefusedPublishEndsAtTheReceiveTimeOut) {
    // BadName is not a status that closes the connection, so ConnectStream keeps reading until the
    // script runs out.
    Record(ServerHandshake() + Result(1, "") + Result(4, AmfNumber(1)) +
           Status("NetStream.Publish.BadName"));
    char url[] = "rtmp://127.0.0.1/live/key";
    ASSERT_TRUE(RTMP_SetupURL(r_, url));
    ASSERT_TRUE(RTMP_Connect1(r_));
    EXPECT_FALSE(RTMP_ConnectStream(r_));
    // The receive time-out is the only event raised.
    EXPECT_EQ(owner_.events, std::vector<int>{11017});
}

}  // namespace
