// The graphics kit's callback of an SDK instance: what reaches the host and
// what reaches the log.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "InternalCallBack.h"

namespace {

using core_test::HostCallback;
using glimr::InternalCallBack;

// Packs the variadic arguments into a va_list for traceVargs, which takes them in that form.
// va_end must follow before `args` goes out of scope.
void trace(InternalCallBack& callback, const char* file, uint16_t line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    callback.traceVargs(file, line, format, args);
    va_end(args);
}

// Only the text after the last backslash is kept as the file name. A path with forward slashes
// only is logged whole.
TEST(KitCallback, TracesGoToTheLogWithTheFileNameAfterItsLastBackslash) {
    HostCallback host;
    InternalCallBack callback(&host);
    glimr_test::LogCapture log;
    trace(callback, "C:\\kit\\src\\renderer_gl.cpp", 412, "texture %d of %s", 7, "BGRA8");
    trace(callback, "/kit/src/renderer_gl.cpp", 9, "%s", "plain");
    const std::string longText(3000, 'x');
    // A 3000-character message checks how the log cuts text that is too long.
    trace(callback, "a\\b.cpp", 1, "%s", longText.c_str());
    const std::vector<std::string> lines = log.texts(kLogLevelDebug);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "renderer_gl.cpp (412): texture 7 of BGRA8");
    EXPECT_EQ(lines[1], "/kit/src/renderer_gl.cpp (9): plain");
    // Whole until the log's own limit.
    EXPECT_EQ(lines[2], ("b.cpp (1): " + longText).substr(0, 2046));
    EXPECT_TRUE(host.fatals.empty());
}

TEST(KitCallback, FatalReportsReachTheHostAndEndTheInstance) {
    HostCallback host;
    InternalCallBack callback(&host);
    glimr_test::LogCapture log;
    EXPECT_FALSE(callback.hasFailed());
    // The debug check (code 0) too: no orderly continuation is known.
    callback.fatal("kit.cpp", 77, bgfx::Fatal::DebugCheck, "check failed");
    ASSERT_EQ(host.fatals.size(), 1u);
    EXPECT_EQ(host.fatals[0].line, 77);
    EXPECT_EQ(host.fatals[0].code, 0);
    EXPECT_EQ(host.fatals[0].message, "check failed");
    EXPECT_TRUE(callback.hasFailed());
    EXPECT_EQ(log.texts(kLogLevelError),
              std::vector<std::string>{"Fatal error: 0x00000000: check failed"});

    // After the failure, screen shots are still passed to the host with their path and bytes
    // unchanged.
    const uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    callback.screenShot("5", 2, 1, 8, pixels, 8, false);
    ASSERT_EQ(host.shots.size(), 1u);
    EXPECT_EQ(host.shots[0].path, "5");
    EXPECT_EQ(host.shots[0].bytes, std::vector<uint8_t>(pixels, pixels + 8));
}

}  // namespace
