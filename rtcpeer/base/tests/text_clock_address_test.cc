/*
 * Tests the base text, checksum, wrap-distance, socket-address and clock helpers. Base64 and
 * CRC-32 are checked against Python's base64 and zlib.crc32 on seeded random inputs written to a
 * temporary directory. The rest use fixed cases, including null, empty and out-of-family input.
 */
#include "base/clock.h"
#include "base/crc32.h"
#include "base/sock_addr.h"
#include "base/text.h"
#include "base/wrap_distance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <peers/files.h>
#include <peers/process.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

using namespace rtcpeer;

namespace {

// Python's own base64 (wrapped after every 64 characters, each line ended by
// a line feed) and zlib.crc32 of every file in dir, written beside it.
const char kPythonReference[] = R"(
import base64, os, sys, zlib
d = sys.argv[1]
for name in os.listdir(d):
    if not name.endswith(".bin"):
        continue
    data = open(os.path.join(d, name), "rb").read()
    text = base64.b64encode(data).decode()
    wrapped = "".join(text[i:i + 64] + "\n" for i in range(0, len(text), 64))
    open(os.path.join(d, name[:-4] + ".b64"), "w", newline="").write(wrapped)
    open(os.path.join(d, name[:-4] + ".crc"), "w").write(str(zlib.crc32(data)))
)";

}  // namespace

TEST(TextClockAddress, Base64AndCrc32AgreeWithPython) {
    peers::TempDir folder("rtcpeer-b64");
    const std::string dir = folder.path();

    // A fixed seed gives the same sizes and bytes on every run.
    std::mt19937 rng(20240117);
    // The sizes straddle 3-byte groups and the 48 input bytes that fill one 64-character line.
    std::vector<size_t> sizes = {0, 1, 2, 3, 4, 30, 47, 48, 49, 63, 64, 65, 95, 96, 97, 2000};
    std::uniform_int_distribution<size_t> any_size(0, 2000);
    for (int i = 0; i < 24; ++i) {
        sizes.push_back(any_size(rng));
    }
    std::vector<std::vector<uint8_t>> inputs;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> data(sizes[i]);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        ASSERT_TRUE(peers::WriteFile(dir + "/" + std::to_string(i) + ".bin", data));
        inputs.push_back(std::move(data));
    }
    ASSERT_TRUE(peers::WriteText(dir + "/reference.py", kPythonReference));
    // The script writes a .b64 and a .crc beside each .bin. The test needs /usr/bin/python3 and
    // gives it 60 seconds.
    ASSERT_EQ(
        peers::Run({"/usr/bin/python3", dir + "/reference.py", dir}, std::chrono::seconds(60)), 0);

    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& data = inputs[i];
        std::string base = dir + "/" + std::to_string(i);
        std::string expected_text = peers::ReadText(base + ".b64");
        // zlib.crc32 prints an unsigned decimal, which stoul reads.
        uint32_t expected_crc = static_cast<uint32_t>(std::stoul(peers::ReadText(base + ".crc")));

        std::string text = Base64Encode(data.data(), data.size());
        EXPECT_EQ(text, expected_text) << data.size() << " bytes";
        // Decoding Python's text, not the library's own, tests the decoder apart from the encoder.
        auto decoded = Base64Decode(expected_text.data(), expected_text.size());
        ASSERT_TRUE(decoded.has_value()) << data.size() << " bytes";
        EXPECT_EQ(*decoded, data) << data.size() << " bytes";
        EXPECT_EQ(Crc32(data.data(), data.size()), expected_crc) << data.size() << " bytes";
    }
}

TEST(TextClockAddress, Base64ThirtyBytesGiveFortyCharactersAndALineFeed) {
    uint8_t data[30];
    for (int i = 0; i < 30; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    std::string text = Base64Encode(data, sizeof(data));
    // 30 bytes make ten 4-character groups, 40 characters in all, which is under one line, and the
    // final line feed follows.
    ASSERT_EQ(text.size(), 41u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), 40u);
    auto back = Base64Decode(text.data(), text.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<uint8_t>(data, data + 30));
}

TEST(TextClockAddress, Base64DecodeRefusesWhatIsNotBase64) {
    // A foreign character, padding in the wrong place, and a control byte each make decoding fail.
    const char* bad[] = {"ab$d\n", "a===\n", "Zm9v\x01\n"};
    for (const char* text : bad) {
        EXPECT_FALSE(Base64Decode(text, std::strlen(text)).has_value()) << text;
    }
    // Empty text decodes to an empty vector, not a failure, while a null pointer fails.
    auto empty = Base64Decode("", 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(Base64Decode(nullptr, 4).has_value());
    EXPECT_EQ(Base64Encode(nullptr, 0), "");
}

TEST(TextClockAddress, Crc32KnownValues) {
    const std::string check = "123456789";
    // 0xCBF43926 is the well-known CRC-32 check value of "123456789".
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

TEST(TextClockAddress, RandomStringsDrawOnlyFromTheirAlphabets) {
    struct Case {
        const char* name;
        std::string text;
        size_t length;
        std::string alphabet;
    };
    const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string many_b64;
    for (int i = 0; i < 200; ++i) {
        std::string s = RandomBase64String();
        ASSERT_EQ(s.size(), 30u);
        many_b64 += s;
    }
    // 200 calls of 30 characters give 6000. RandomString draws only from the first alphabet_size
    // entries, so only p, q and r can appear in the last case.
    const Case cases[] = {
        {"hex", RandomHexString(4000), 4000, "0123456789abcdef"},
        {"base64", many_b64, 6000, b64},
        {"two letters", RandomString(500, "xy", 2), 500, "xy"},
        {"first three of an alphabet", RandomString(600, "pqrstu", 3), 600, "pqr"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text.size(), c.length) << c.name;
        EXPECT_EQ(c.text.find_first_not_of(c.alphabet), std::string::npos) << c.name;
        // With this many draws every entry of the alphabet shows up.
        std::set<char> seen(c.text.begin(), c.text.end());
        EXPECT_EQ(seen.size(), c.alphabet.size()) << c.name;
    }
    EXPECT_NE(RandomHexString(16), RandomHexString(16));
    // An empty alphabet of size 0 and a length of 0 both give empty text.
    EXPECT_EQ(RandomString(10, "", 0), "");
    EXPECT_EQ(RandomHexString(0), "");
}

TEST(TextClockAddress, EqualsIgnoreCase) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Strings are equal only at the same length and when letters differ just in case; '-' and '_'
    // are not a case pair.
    const Case cases[] = {
        {"H264", "h264", true}, {"opus", "OPUS", true},   {"rtx", "RTX", true},
        {"", "", true},         {"H264", "H2640", false}, {"h264", "h265", false},
        {"VP8", "VP", false},   {"a-b", "A_B", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(TextClockAddress, WrapAwareDistances) {
    struct Case16 {
        uint16_t a, b, d;
    };
    // When a >= b the distance is a - b. When b is larger, these cases fix it as a + 65535 - b, so
    // 3 and 10 give 65528 and 0 and 65535 give 0.
    const Case16 seq[] = {{1, 65535, 1}, {65535, 1, 65534}, {7, 7, 0},
                          {10, 3, 7},    {3, 10, 65528},    {0, 65535, 0}};
    for (const auto& c : seq) {
        EXPECT_EQ(GetSeqDistance(c.a, c.b), c.d) << c.a << " - " << c.b;
    }
    // The 32-bit and 64-bit forms follow the same rule at their own maximum.
    EXPECT_EQ(GetU32Distance(1, 0xFFFFFFFFu), 1u);
    EXPECT_EQ(GetU32Distance(0xFFFFFFFFu, 1), 0xFFFFFFFEu);
    EXPECT_EQ(GetU32Distance(90000, 3000), 87000u);
    EXPECT_EQ(GetU32Distance(5, 5), 0u);
    EXPECT_EQ(GetU64Distance(1, UINT64_MAX), 1u);
    EXPECT_EQ(GetU64Distance(UINT64_MAX, 1), UINT64_MAX - 1);
    EXPECT_EQ(GetU64Distance(9, 9), 0u);
}

TEST(TextClockAddress, SocketAddresses) {
    sockaddr_storage ss{};
    // The port goes in in network order and GetSockAddrPort returns it in host order.
    ASSERT_EQ(FillSockAddr("192.0.2.7", htons(8000), AF_INET, &ss), 0);
    auto* addr = reinterpret_cast<sockaddr*>(&ss);
    EXPECT_EQ(ss.ss_family, AF_INET);
    EXPECT_EQ(GetSockAddrPort(addr), 8000);
    char text[64];
    ASSERT_EQ(SockAddrToString(addr, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "192.0.2.7");
    char small[39];
    // 39 bytes are refused before conversion, even though this IPv4 text would fit.
    EXPECT_EQ(SockAddrToString(addr, small, sizeof(small)), -1);

    ASSERT_EQ(FillSockAddr("2001:db8::5", htons(443), AF_INET6, &ss), 0);
    EXPECT_EQ(ss.ss_family, AF_INET6);
    EXPECT_EQ(GetSockAddrPort(addr), 443);
    char v6[40];
    ASSERT_EQ(SockAddrToString(addr, v6, sizeof(v6)), 0);
    EXPECT_STREQ(v6, "2001:db8::5");
    // The longest IPv6 text fits the 40 bytes asked for.
    ASSERT_EQ(FillSockAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 0, AF_INET6, &ss), 0);
    ASSERT_EQ(SockAddrToString(addr, v6, sizeof(v6)), 0);
    EXPECT_STREQ(v6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");

    EXPECT_EQ(FillSockAddr("not-an-address", 1, AF_INET, &ss), -1);
    // Dotted IPv4 text is not accepted as an IPv6 address.
    EXPECT_EQ(FillSockAddr("10.0.0.1", 1, AF_INET6, &ss), -1);
    EXPECT_EQ(FillSockAddr("10.0.0.1", 1, AF_UNIX, &ss), -1);
    EXPECT_EQ(FillSockAddr(nullptr, 1, AF_INET, &ss), -1);
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(GetSockAddrPort(&other), 0);
    EXPECT_EQ(SockAddrToString(&other, text, sizeof(text)), -1);
    EXPECT_EQ(SockAddrToString(nullptr, text, sizeof(text)), -1);
    EXPECT_EQ(GetSockAddrPort(nullptr), 0);
}

TEST(TextClockAddress, ClockAndTimeText) {
    // Fixes the time zone so the expected texts hold on any host.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(FormatTimeString(0), "1970-01-01 00:00:00");
    // The 999 milliseconds are dropped, not rounded up to the next second.
    EXPECT_EQ(FormatTimeString(1700000000999), "2023-11-14 22:13:20");
    // Bounded by the clock GetTimeMs reads: time() follows the coarse clock,
    // which lags CLOCK_REALTIME by up to a tick.
    auto realtime_ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    int64_t before = realtime_ms();
    int64_t now = GetTimeMs();
    int64_t after = realtime_ms();
    // GetTimeMs must fall between two millisecond readings of CLOCK_REALTIME taken on either side
    // of it.
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}
