// The library log: level filter, the mapping onto the core's levels, the
// message prefix, hex dumps and the stream writers.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "test_support.hpp"

namespace {

class RtmpLog : public ::testing::Test {
protected:
    void SetUp() override { RTMP_SetLogLevel(RTMP_LOGALL); }
    void TearDown() override { RTMP_SetLogLevel(RTMP_LOGALL); }

    // The texts after the "[RTMP][file:line function]" prefix, which must be
    // that of the given function in log.c.
    std::vector<std::string> bodies(const std::string& function) {
        std::vector<std::string> out;
        std::regex prefix("^\\[RTMP\\]\\[log\\.c:[0-9]+ " + function + "\\](.*)$");
        for (const auto& e : log.entries()) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(e.text, m, prefix)) << e.text;
            out.push_back(m[1]);
        }
        return out;
    }

    LogCapture log;
};

TEST_F(RtmpLog, LevelsReachTheCoreOnItsOwnScale) {
    // library level -> core level (100 error, 200 warning, 300 info, 400 debug)
    const struct {
        int level;
        int core;
    } table[] = {{RTMP_LOGCRIT, LOG_ERROR},      {RTMP_LOGERROR, LOG_ERROR},
                 {RTMP_LOGWARNING, LOG_WARNING}, {RTMP_LOGINFO, LOG_INFO},
                 {RTMP_LOGDEBUG, LOG_DEBUG},     {RTMP_LOGDEBUG2, LOG_DEBUG},
                 {RTMP_LOGALL, LOG_DEBUG}};
    for (const auto& row : table) {
        log.clear();
        RTMP_Log(row.level, "message at %d", row.level);
        auto entries = log.entries();
        ASSERT_EQ(entries.size(), 1u) << "level " << row.level;
        EXPECT_EQ(entries[0].level, row.core) << "level " << row.level;
        EXPECT_EQ(entries[0].text, "message at " + std::to_string(row.level));
    }
}

TEST_F(RtmpLog, MessagesAboveTheLibraryLevelAreDropped) {
    RTMP_SetLogLevel(RTMP_LOGDEBUG);
    EXPECT_EQ(RTMP_GetLogLevel(), RTMP_LOGDEBUG);
    RTMP_Log(RTMP_LOGDEBUG2, "dump");
    RTMP_LogHex(RTMP_LOGDEBUG2, reinterpret_cast<const uint8_t*>("abc"), 3);
    RTMP_LogHexString(RTMP_LOGDEBUG2, reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_TRUE(log.entries().empty());

    RTMP_Log(RTMP_LOGDEBUG, "debug");
    RTMP_Log(RTMP_LOGCRIT, "crit");
    ASSERT_EQ(log.entries().size(), 2u);
}

TEST_F(RtmpLog, PrefixNamesSourceFileLineAndFunction) {
    int line = __LINE__ + 1;
    RTMP_LOG(RTMP_LOGINFO, "%s=%d", "x", 7);
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "[RTMP][log_test.cpp:" + std::to_string(line) + " TestBody]x=7");
    EXPECT_STREQ(RTMP_LogFileName("C:\\src\\rtmp\\amf.c"), "amf.c");
    EXPECT_STREQ(RTMP_LogFileName("amf.c"), "amf.c");
}

TEST_F(RtmpLog, HexLinesHoldSixteenPairs) {
    Bytes data = pattern(20, 0x0e);
    RTMP_LogHex(RTMP_LOGDEBUG, data.data(), data.size());
    auto lines = bodies("RTMP_LogHex");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d");
    EXPECT_EQ(lines[1], "1e 1f 20 21 ");  // a partial line keeps its blank
}

TEST_F(RtmpLog, HexStringLayout) {
    // offset, colon, 16 pairs with a gap after the eighth, then the
    // printable characters; every line 78 columns wide
    Bytes data = concat(
        {Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'},
         hex("00 7f 20 7e")});
    RTMP_LogHexString(RTMP_LOGDEBUG, data.data(), data.size());
    auto lines = bodies("RTMP_LogHexString");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "  0000:  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   "
              "ABCDEFGHIJKLMNOP  ");
    EXPECT_EQ(lines[1],
              "  0010:  00 7f 20 7e                                        "
              ".. ~              ");
    EXPECT_EQ(lines[0].size(), 78u);
    EXPECT_EQ(lines[1].size(), 78u);
}

TEST_F(RtmpLog, HexStringEdges) {
    // nothing to dump: one empty line
    RTMP_LogHexString(RTMP_LOGDEBUG, reinterpret_cast<const uint8_t*>(""), 0);
    auto lines = bodies("RTMP_LogHexString");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "");

    // the offset column counts modulo 65535
    log.clear();
    Bytes big(65552, 0x41);
    RTMP_LogHexString(RTMP_LOGDEBUG, big.data(), big.size());
    lines = bodies("RTMP_LogHexString");
    ASSERT_EQ(lines.size(), 65552u / 16);
    EXPECT_EQ(lines[4094].substr(0, 7), "  ffe0:");
    EXPECT_EQ(lines[4095].substr(0, 7), "  fff0:");
    EXPECT_EQ(lines[4096].substr(0, 7), "  0001:");

    // no data: nothing at all
    log.clear();
    RTMP_LogHexString(RTMP_LOGDEBUG, nullptr, 4);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(RtmpLog, StreamWritersAndPendingNewline) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    RTMP_SetLogStream(f);

    RTMP_LogStatusLine("progress %d%%", 50);
    RTMP_LogToStream("done %s\n", "now");

    // at level 0 the writers are silent
    RTMP_SetLogLevel(RTMP_LOGCRIT);
    RTMP_LogToStream("silent\n");
    RTMP_LogStatusLine("silent");

    std::rewind(f);
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    EXPECT_EQ(std::string(buf, n), "progress 50%\ndone now\n");
    RTMP_SetLogStream(stderr);
    std::fclose(f);

    // what goes to the stream also reaches the core at debug level
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LOG_DEBUG);
    EXPECT_EQ(entries[0].text, "[RTMPSVR]done now\n");
}

}  // namespace
