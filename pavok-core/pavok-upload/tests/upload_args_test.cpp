/*
 * Checks the uploader's text helpers against fixed inputs and expected outputs, and the log writer
 * against a temporary file. The code page and the log path are process-wide, so the tests that set
 * them put them back to empty at the end.
 */
#include <gtest/gtest.h>
#include <peers/files.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "upload_args.h"

// The rows cover a value holding its own "=", segments with no key or no "=", a repeated key, and
// empty segments around ampersands.
TEST(ParseArgPairs, Table) {
    struct Case {
        const char* text;
        ArgMap want;
    } cases[] = {
        {"oper=upload_log&uid=7", {{"oper", "upload_log"}, {"uid", "7"}}},
        {"err_type=x=y", {{"err_type", "x=y"}}},
        {"=v&k&k2=", {{"k2", ""}}},
        {"k=1&k=2", {{"k", "1"}}},
        {"&&a=1&", {{"a", "1"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        ArgMap map;
        ParseArgPairs(c.text, map);
        EXPECT_EQ(map, c.want) << c.text;
    }
}

TEST(ReplaceAll, EveryOccurrenceWithoutRescanning) {
    EXPECT_EQ(ReplaceAll("a|b||c", "|", "&"), "a&b&&c");
    EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

TEST(AnsiToUtf8, ConvertsFromTheConfiguredCodePage) {
    SetAnsiCodePage("CP1252");
    // e-acute, euro sign, a byte with no character in CP1252, then ASCII
    EXPECT_EQ(AnsiToUtf8("caf\xE9 \x80 \x81!"), "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD!");
    EXPECT_EQ(AnsiToUtf8("plain"), "plain");
    SetAnsiCodePage("");
}

TEST(WriteLogLine, AppendsTextBlankAndLineFeed) {
    peers::TempDir dir("upload-log");
    std::string path = dir.File("pavok-upload.log");

    SetLogFilePath("");
    WriteLogLine("not written");  // no name set yet
    SetLogFilePath(path);
    WriteLogLine("first");
    WriteLogLine("http_code 200");

    EXPECT_EQ(peers::ReadText(path), "first \nhttp_code 200 \n");
    SetLogFilePath("");
}
