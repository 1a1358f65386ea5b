/*
 * Checks that entries logged on any thread reach a host's plain C log function once SetLogDelegate
 * installs it, that SetLevel filters them, and that a null delegate sends output back to the
 * default stderr sink. It also checks that the shared library exposes only the C log interface.
 * hostLog copies each entry into a global vector under a mutex, and takeEntries drains that
 * vector. The fixture drains it before each test and resets the delegate, the level and the
 * environment variable afterwards, so no test sees another's entries or settings.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GlimrLog.h"
#include "TestSupport.h"
#include "quillon/HandlerThread.h"
#include "quillon/Logger.h"

namespace {

using qln_test::StderrCapture;

// Each string is copied so the entry does not depend on the caller's buffers after hostLog
// returns.
struct HostEntry {
    int level;
    std::string file;
    int line;
    std::string function;
    const void* context;
    std::string text;
};
std::mutex g_mutex;
std::vector<HostEntry> g_entries;

// A host's log function: plain C, called on any SDK thread.
void hostLog(int level, const char* file, int line, const char* function, const void* context,
             const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entries.push_back({level, file, line, function, context, text});
}

std::vector<HostEntry> takeEntries() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Moving out through the vector's move constructor leaves g_entries empty for the next test.
    return std::move(g_entries);
}

class GlimrLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        takeEntries();
        SetLevel(kLogLevelDebug);
    }
    void TearDown() override {
        SetLogDelegate(nullptr);
        SetLevel(kLogLevelDebug);
        unsetenv("PAVOK_DEBUG_OUTPUT");
    }
};

TEST_F(GlimrLogTest, DelegateGetsEntriesFromSeveralThreads) {
    SetLogDelegate(hostLog);
    constexpr int kThreads = 6;
    constexpr int kEntries = 200;
    const std::string long_text(3000, 'z');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEntries; ++i) {
                const char* file =
                    (i % 2 == 0) ? "D:\\work\\glimr\\src\\Render.cpp" : "/work/glimr/src/Render.cc";
                qln::Logger::GetInstance().Log(kLogLevelInfo, file, i, "glimr::Render::draw",
                                               nullptr, "%d:%d:%s", t, i,
                                               i == 7 ? long_text.c_str() : "");
            }
        });
    }
    // The SDK's own threads log their start and end through the same path.
    {
        // The block ends the thread before the entries are taken, so both its start and its end
        // events are logged.
        qln::HandlerThread sdk_thread("RenderThread");
        sdk_thread.Start();
        sdk_thread.getLooper();
    }
    for (auto& t : threads)
        t.join();

    std::vector<HostEntry> entries = takeEntries();
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kEntries, false));
    int thread_events = 0;
    for (const HostEntry& e : entries) {
        if (e.text == "[thread_start]RenderThread" || e.text == "[thread_end]RenderThread") {
            EXPECT_EQ(e.level, kLogLevelEvent);
            EXPECT_EQ(e.function, "qln::Thread::invoke");
            ++thread_events;
            continue;
        }
        if (e.function != "glimr::Render::draw")
            continue;
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(e.text.c_str(), "%d:%d:", &t, &i), 2) << e.text;
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEntries);
        EXPECT_FALSE(seen[t][i]);
        seen[t][i] = true;
        EXPECT_EQ(e.level, kLogLevelInfo);
        EXPECT_EQ(e.line, i);
        EXPECT_EQ(e.context, nullptr);
        // A backslash path is cut to its base name, while a slash path arrives whole.
        EXPECT_EQ(e.file, i % 2 == 0 ? "Render.cpp" : "/work/glimr/src/Render.cc");
        if (i == 7) {
            std::string prefix = std::to_string(t) + ":7:";
            // Text is cut to 2046 characters. For t=3 the prefix "3:7:" is 4 characters, leaving
            // 2042 'z's.
            EXPECT_EQ(e.text, prefix + long_text.substr(0, 2046 - prefix.size()));
        }
    }
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEntries; ++i)
            EXPECT_TRUE(seen[t][i]) << t << ":" << i;
    EXPECT_EQ(thread_events, 2);
}

TEST_F(GlimrLogTest, LevelFilterHolds) {
    SetLogDelegate(hostLog);
    SetLevel(kLogLevelWarning);
    // At level Warning (4), levels 0 to 6 give only 4, 5 and 6, so the threshold is inclusive.
    for (int level = 0; level <= 6; ++level)
        qln::Logger::GetInstance().Log(level, "f.cc", 1, "fn", nullptr, "%d", level);
    std::vector<HostEntry> entries = takeEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].level, 4);
    EXPECT_EQ(entries[1].level, 5);
    EXPECT_EQ(entries[2].level, 6);
    EXPECT_EQ(qln::Logger::GetInstance().GetLevel(), kLogLevelWarning);
}

TEST_F(GlimrLogTest, NullDelegateRestoresTheDefaultSink) {
    // With this variable set the default sink writes to stderr, which the second half depends on.
    setenv("PAVOK_DEBUG_OUTPUT", "1", 1);
    SetLogDelegate(hostLog);
    {
        StderrCapture err;
        qln::Logger::GetInstance().Log(kLogLevelWarning, "a.cc", 2, "fn", nullptr, "first");
        // While a delegate is set, nothing reaches stderr.
        EXPECT_EQ(err.text(), "");
    }
    SetLogDelegate(nullptr);
    StderrCapture err;
    qln::Logger::GetInstance().Log(kLogLevelWarning, "a.cc", 2, "fn", nullptr, "second");
    EXPECT_NE(err.text().find("Quillon[Warning][a.cc][2]second\n"), std::string::npos);
    std::vector<HostEntry> entries = takeEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "first");
}

TEST(GlimrSdkLibrary, ExportsOnlyItsInterface) {
    // RTLD_LOCAL keeps the library's symbols out of the global lookup, so dlsym sees only what the
    // library itself exports.
    void* sdk = dlopen(GLIMR_SDK_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(sdk, nullptr) << dlerror();
    auto set_level = reinterpret_cast<void (*)(int)>(dlsym(sdk, "SetLevel"));
    auto set_delegate = reinterpret_cast<void (*)(GlimrLogDelegate)>(dlsym(sdk, "SetLogDelegate"));
    EXPECT_NE(set_level, nullptr);
    EXPECT_NE(set_delegate, nullptr);
    // The inside stays hidden.
    EXPECT_EQ(dlsym(sdk, "_ZN3qln6Logger11GetInstanceEv"), nullptr);
    EXPECT_EQ(dlsym(sdk, "_ZN3qln6Thread5StartEv"), nullptr);
    // Calls go through the pointers only when both were found, so a missing symbol fails the
    // expectations above without a crash.
    if (set_level != nullptr && set_delegate != nullptr) {
        set_delegate(hostLog);
        set_level(kLogLevelError);
        set_delegate(nullptr);
    }
    dlclose(sdk);
}

}  // namespace
