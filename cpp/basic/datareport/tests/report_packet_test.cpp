// The report protocol's bytes without a network: the writers' encodings,
// whole entries when a message is full, the reply framing and decoding
// through the store's RecvResponse, the byte ring, stream ids, the URL
// masking, and the one ZVLiveCommon per process.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ZVLiveCommon.h"
#include "basic/datareport/ZVCDataReportBase.h"
#include "basic/datareport/ZVCDataReportNetThread.h"
#include "basic/datareport/zvpb.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"
#include "peers/lines.h"

namespace {

// Records each log line's level and text; a null info records level -1.
void Capture(const zvclogger_info* info, const char* log) {
    peers::ProgramLines().Add(info ? info->level : -1, log ? log : "");
}

// How many captured lines peers::ProgramLines counts for part; the tests compare counts before and
// after a step.
size_t CountLines(const std::string& part) {
    return peers::ProgramLines().Count(part);
}

class Report : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture is emptied before each test, and min level 0 lets lines of every level reach
        // Capture; TearDown puts level 6 back and removes the appender.
        peers::ProgramLines().Clear();
        zvclogger_set_appender(&Capture);
        zvclogger_set_min_level(0);
    }
    void TearDown() override {
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
    }
};

std::string Bytes(const stPbBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// Upper-case byte pairs separated by spaces; for example, bytes 0xEC 0x07 give "EC 07".
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST_F(Report, VarintsAndFieldsHaveTheirWireBytes) {
    struct Case {
        uint64_t value;
        const char* hex;
    } cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "80 01"},
        {1004, "EC 07"},
        {0xFFFFFFFFull, "FF FF FF FF 0F"},
        {~0ull, "FF FF FF FF FF FF FF FF FF 01"},
    };
    for (const Case& c : cases) {
        uint8_t out[kPbMaxVarint];
        int n = pbEncodeVarint(out, c.value);
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out), n)), c.hex) << c.value;
    }
    uint8_t block[64];
    stPbBuffer buffer = {block, sizeof(block), 0};
    ASSERT_TRUE(pbWriteVarintField(&buffer, 7, 1004));
    ASSERT_TRUE(pbWriteBytesField(&buffer, 6, "", 0));
    // Tag bytes are field << 3 | wire type: 7 << 3 | 0 = 0x38, and 6 << 3 | 2 = 0x32 with length
    // 0.
    EXPECT_EQ(Hex(Bytes(buffer)), "38 EC 07 32 00") << "module id 1004, an empty stream id";
}

TEST_F(Report, HeadWritesElevenFieldsInOrderAndNegativeNumbersAsUnsigned32) {
    uint8_t block[256];
    stPbBuffer head = {block, sizeof(block), 0};
    ASSERT_TRUE(
        pbWriteReportHead(&head, 7, "3.2.1", "5000", "", -1, 1, 49999, 1700000000ull, "tok"));
    // Fields 1 and 4 carry 1 and 0, which are not among the arguments. The -1 module id is written
    // as its 32-bit unsigned form in five bytes, and 49999 becomes CF 86 03.
    EXPECT_EQ(Hex(Bytes(head)),
              "08 01 10 07 1A 05 33 2E 32 2E 31 20 00 2A 04 35 30 30 30 32 00 "
              "38 FF FF FF FF 0F 40 01 48 CF 86 03 50 80 E2 CF AA 06 5A 03 74 6F 6B");
    int failed = 0;
    // Fields 1 to 5 take 2 + 2 + 7 + 2 + 6 = 19 bytes, and field 6 with "abc" needs 5 more than
    // the 20-byte block leaves.
    stPbBuffer small = {block, 20, 0};
    EXPECT_FALSE(pbWriteReportHead(&small, 7, "3.2.1", "5000", "abc", 1004, 1, 1, 1, "t", &failed));
    EXPECT_EQ(failed, 6) << "the stream id is the first field that does not fit";
    EXPECT_EQ(small.length, 19) << "fields 1 to 5, nothing of field 6";
}

TEST_F(Report, KeyValueEntriesOf127And128BytesAndWholeEntriesOnly) {
    std::vector<uint8_t> block(1024);
    // key "k" and a value making the content 127 bytes: 2 + 1 + 2 + 122.
    std::string value127(122, 'v');
    stPbBuffer buffer = {block.data(), 1024, 0};
    ASSERT_TRUE(pbWriteKeyValue(&buffer, "k", value127.c_str()));
    // The entry is tag 0A, a one-byte length 7F, then the content: 0A 01 'k' for the key, and 12
    // 7A followed by 122 bytes for the value.
    EXPECT_EQ(buffer.length, 2 + 127);
    EXPECT_EQ(Hex(Bytes(buffer).substr(0, 6)), "0A 7F 0A 01 6B 12");
    EXPECT_EQ(static_cast<uint8_t>(buffer.data[6]), 122);

    // A 123-byte value makes the content 128 bytes, which needs the two-byte length 80 01, so the
    // entry takes 3 + 128 = 131 bytes.
    std::string value128(123, 'v');
    buffer.length = 0;
    ASSERT_TRUE(pbWriteKeyValue(&buffer, "k", value128.c_str()));
    EXPECT_EQ(buffer.length, 3 + 128);
    EXPECT_EQ(Hex(Bytes(buffer).substr(0, 7)), "0A 80 01 0A 01 6B 12")
        << "a two-byte length, the content moved up one byte";
    EXPECT_EQ(Bytes(buffer).substr(8), value128);

    // An entry that does not fit leaves nothing behind, at every cut.
    for (int32_t capacity : {10, 130, 131, 132}) {
        stPbBuffer tight = {block.data(), capacity, 0};
        bool ok = pbWriteKeyValue(&tight, "k", value128.c_str());
        EXPECT_EQ(ok, capacity >= 131) << capacity;
        EXPECT_EQ(tight.length, ok ? 131 : 0) << capacity;
    }
}

// Pushes a reply frame (or any bytes) into the sender's ring and decodes
// it as the store does.
int32_t Decode(const std::string& bytes) {
    CZVDataReportNetThread::GetInstance()->PushReplyForTesting(
        reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
    return CZVDataReportBase::GetInstance()->RecvResponse();
}

// A frame is '(', a four-byte big-endian length, the body, then ')'. For example,
// Frame("\x18\x05") is 8 bytes with length 00 00 00 02.
std::string Frame(const std::string& body, uint32_t length) {
    std::string out = "(";
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(length >> shift));
    return out + body + ")";
}

std::string Frame(const std::string& body) {
    return Frame(body, static_cast<uint32_t>(body.size()));
}

TEST_F(Report, RepliesAreFramedAndDecodedAsTheTableSays) {
    const std::string dr =
        "\xA1\xBE"
        "DR"
        "\xA1\xBF";
    // An empty ring gives -1 and logs that line once.
    EXPECT_EQ(Decode(""), -1) << "nothing received";
    EXPECT_EQ(CountLines(dr + "TCP timeout (4s): Proxy Drop Report"), 1u);

    struct Case {
        const char* name;
        std::string bytes;
        int32_t result;
        const char* log;
    } cases[] = {
        {"length 0", Frame("", 0), 0, "body len 0 (max 1kB)"},
        {"length 1025", Frame(std::string(1025, '\0')), 0, "body len 1025 (max 1kB)"},
        {"length 1", Frame(std::string(1, '\0')), 0, nullptr},
        {"length 1024 with result 7", Frame(std::string("\x18\x07", 2) + std::string(1022, '\0')),
         7, nullptr},
        {"bytes before the frame are skipped", "xyz" + Frame("\x18\x05"), 5, nullptr},
        {"field 2 announcing 600 bytes", Frame("\x12\xd8\x04" + std::string(600, 's')), 0,
         "failed decode streamID"},
        {"wire type 3 above field 9", Frame("\x53\x00"), 0, nullptr},
        {"a missing end mark", Frame("\x18\x05").substr(0, 7) + "x", 0, "not ETX_C"},
        {"a body shorter than announced", Frame("\x18\x05", 9).substr(0, 7), 0,
         "body len 9 ,but read 0"},
        {"a truncated varint", Frame("\x18\x85"), 0, "failed decode result"},
        {"an unknown field skipped", Frame(std::string("\x6a\x02zz\x18\x03", 6)), 3, nullptr},
    };
    for (const Case& c : cases) {
        size_t before = c.log ? CountLines(dr + c.log) : 0;
        EXPECT_EQ(Decode(c.bytes), c.result) << c.name;
        if (c.log) {
            EXPECT_EQ(CountLines(dr + c.log), before + 1) << c.name;
        }
        // whatever a failure left in the ring must not leak into the next case
        uint8_t rest[4096];
        while (CZVDataReportNetThread::GetInstance()->ReadReply(rest, 1) == 1) {
        }
    }
    EXPECT_EQ(CountLines("\xCD\xF8\xC2\xE7\xCA\xD5\xB0\xFC\xD2\xEC\xB3\xA3"), 2u)
        << "the refused lengths' GBK text";
}

TEST_F(Report, ServerSendIntervalsAreBoundedToAMinute) {
    // The same base-128 encoding as pbEncodeVarint; 1000 becomes E8 07.
    auto varint = [](uint64_t value) {
        std::string out;
        do {
            uint8_t byte = value & 0x7f;
            value >>= 7;
            out.push_back(static_cast<char>(value ? byte | 0x80 : byte));
        } while (value);
        return out;
    };
    const struct {
        uint64_t asked;
        int32_t used;
    } cases[] = {
        {0, 0},
        {1000, 1000},
        {60000, 60000},
        {60001, 60000},
        {2147483, 60000},  // 36 minutes after every exchange
        {3000000, 60000},  // its microseconds do not fit 32 bits
        {0x80000000, 60000},
        {0xFFFFFFFF, 60000},  // -1 when taken as 32-bit signed
    };
    auto* sender = CZVDataReportNetThread::GetInstance();
    for (const auto& c : cases) {
        // Result 1, then field 8.
        EXPECT_EQ(Decode(Frame("\x18\x01\x40" + varint(c.asked))), 1) << c.asked;
        EXPECT_EQ(sender->SendInterval(), c.used) << c.asked;
    }
    // Only the 3000000 case logs with this exact text; the other bounded cases log their own
    // numbers.
    EXPECT_EQ(CountLines("send interval 3000000 ms from the server, 60000 ms used"), 1u);
    Decode(Frame("\x18\x01"));
    // A reply without field 8 sets the interval back to 0, so an old value does not linger.
    EXPECT_EQ(sender->SendInterval(), 0) << "a reply without the field";
}

TEST_F(Report, ReplyBodyDefaultsAndTextBounds) {
    stReportReply reply;
    const char* failure = "x";
    // A lone zero byte decodes successfully and leaves every default; success also sets failure to
    // null.
    stPbReader reader = {reinterpret_cast<const uint8_t*>("\x00"), 1, 0};
    ASSERT_TRUE(pbDecodeReportReply(&reader, &reply, &failure));
    EXPECT_EQ(failure, nullptr);
    EXPECT_EQ(reply.resend_times, 30u);
    EXPECT_EQ(reply.islongconn, 0u);
    EXPECT_STREQ(reply.stream_id, "");

    std::string text(511, 'e');
    // Field 2 "abc", field 5 = 1, field 9 = 0 and field 8 = 1000 (E8 07) follow the text.
    const char tail[] =
        "\x12\x03"
        "abc"
        "\x28\x01\x48\x00\x40\xe8\x07";
    // 0x22 is field 4 with length FF 03, which is 511.
    std::string body = "\x22\xff\x03" + text + std::string(tail, sizeof(tail) - 1);
    stReportReply full;
    stPbReader whole = {reinterpret_cast<const uint8_t*>(body.data()),
                        static_cast<uint32_t>(body.size()), 0};
    ASSERT_TRUE(pbDecodeReportReply(&whole, &full, &failure));
    EXPECT_EQ(std::string(full.err_info), text) << "511 bytes is the longest text";
    EXPECT_STREQ(full.stream_id, "abc");
    EXPECT_EQ(full.islongconn, 1u);
    EXPECT_EQ(full.resend_times, 0u);
    EXPECT_EQ(full.send_interval, 1000u);

    // 80 04 announces 512 bytes, one past the limit, so decoding fails with the errInfo text.
    std::string too_long = "\x22\x80\x04" + std::string(512, 'e');
    stPbReader over = {reinterpret_cast<const uint8_t*>(too_long.data()),
                       static_cast<uint32_t>(too_long.size()), 0};
    EXPECT_FALSE(pbDecodeReportReply(&over, &full, &failure));
    EXPECT_STREQ(failure,
                 "\xA1\xBE"
                 "DR"
                 "\xA1\xBF"
                 "failed decode errInfo");
}

TEST_F(Report, TheRingKeepsTheNewestBytesDroppingTheOldestHalfAtATime) {
    CZVDataReportNetThread::CCycleQueue ring;
    std::vector<uint8_t> input(5000);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>(i * 7 + i / 251);
    ring.Push(input.data(), static_cast<int32_t>(input.size()));
    // 4,095 fit; the 4,096th byte drops 2,047: 2,048 + 905 remain.
    ASSERT_EQ(ring.Held(), 5000 - 2047);
    std::vector<uint8_t> out(ring.Held());
    EXPECT_EQ(ring.Pop(out.data(), ring.Held() + 1), 0) << "all or nothing";
    ASSERT_EQ(ring.Pop(out.data(), static_cast<int32_t>(out.size())),
              static_cast<int32_t>(out.size()));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), input.end() - out.size()));
    EXPECT_EQ(ring.Held(), 0);

    // The first push leaves 1,095 free; the second fills them, drops 2,047, and wraps write_ past
    // the end of the array.
    ring.Push(input.data(), 3000);
    ring.Push(input.data() + 3000, 2000);
    std::vector<uint8_t> again(ring.Held());
    ring.Pop(again.data(), static_cast<int32_t>(again.size()));
    EXPECT_TRUE(std::equal(again.begin(), again.end(), input.end() - again.size()))
        << "the same across a wrap";
}

TEST_F(Report, StreamIdIsThePathsLastPartBeforeTheQuery) {
    struct Case {
        const char* url;
        const char* id;
    } cases[] = {
        {"rtmp://host/live/abc?k=v", "abc"},
        {"rtmp://host/live/abc.flv", "abc.flv"},
        {"rtmp://host/live/abc?next=/x/y", "abc"},
        {"rtmp://host/live/", ""},
        {"", ""},
        {"no-slash-at-all", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CZVDataReportBase::GetStreamIDFromUrl(c.url), c.id) << c.url;
    // Two of these URLs are logged as invalid.
    EXPECT_EQ(CountLines("\xA1\xBE"
                         "DR"
                         "\xA1\xBF"
                         "invalid url"),
              2u);
}

TEST_F(Report, SecretsInUrlsAreMasked) {
    struct Case {
        const char* url;
        const char* masked;
    } cases[] = {
        {"rtmp://h/live/s?zvSecret=s3cr3t&t=1", "rtmp://h/live/s?zvSecret=***&t=1"},
        {"rtmp://h/live/s?a=1&ZVSECRET=x&MyToken=y&tokenx=z&sec=w",
         "rtmp://h/live/s?a=1&ZVSECRET=***&MyToken=***&tokenx=***&sec=w"},
        {"rtmp://h/live/s?client_secret=q#frag", "rtmp://h/live/s?client_secret=***#frag"},
        {"rtmp://h/live/s token=abc live=1", "rtmp://h/live/s token=*** live=1"},
        {"rtmp://h/live/s?x=1 app=live token=abc", "rtmp://h/live/s?x=1 app=live token=***"},
        {"rtmp://h/live/s", "rtmp://h/live/s"},
        {"rtmp://h/live/s?zvSecret", "rtmp://h/live/s?zvSecret"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zvf_mask_url_secrets(c.url), c.masked) << c.url;
}

TEST_F(Report, SecretsInJsonMembersAreMasked) {
    struct Case {
        const char* json;
        const char* masked;
    } cases[] = {
        {R"({"bizid":1,"zvSecret":"s3cr3t","zvTime":"5F"})",
         R"({"bizid":1,"zvSecret":"***","zvTime":"5F"})"},
        {R"({"a":{"AccessToken" : "t\"q","n":[1]},"client_secret":"x"})",
         R"({"a":{"AccessToken" : "***","n":[1]},"client_secret":"***"})"},
        // A number under a secret name stays; the next name is not masked.
        {R"({"token":12,"name":"secret"})", R"({"token":12,"name":"secret"})"},
        {R"({"secret":["a","b"]})", R"({"secret":["***","***"]})"},
        {R"({"zvSecret":"cut)", R"({"zvSecret":"***)"},
        {"not json", "not json"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zvf_mask_json_secrets(c.json), c.masked) << c.json;
    EXPECT_TRUE(zvf_is_secret_name("zvSecret"));
    EXPECT_TRUE(zvf_is_secret_name("X-Token"));
    EXPECT_FALSE(zvf_is_secret_name("forward_stream"));
}

// Two threads making the first call at the same time must get the same object.
TEST_F(Report, GetInstanceFromTwoThreadsReturnsOneObject) {
    ZVLiveCommon* seen[2] = {};
    std::thread a([&] { seen[0] = ZVLiveCommon::getInstance(); });
    std::thread b([&] { seen[1] = ZVLiveCommon::getInstance(); });
    a.join();
    b.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(ZVLiveCommon::getInstance(), seen[0]);
    // Self-assignment must return the object itself and change nothing.
    EXPECT_EQ(&(*seen[0] = *seen[1]), seen[0]) << "assignment does nothing";
}

}  // namespace
