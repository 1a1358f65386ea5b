// Clock, text, path, picture, machine-fact, processor-usage and host-name
// helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basic/zvf_util.h"
#include "peers/process.h"

namespace {

using std::chrono::milliseconds;

// The helpers read CLOCK_REALTIME: the checks bound them by that clock, not
// by time() (the coarse clock, up to a tick behind) nor the monotonic one.
uint64_t RealtimeMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

TEST(Clock, ReadingsAgreeWithTheSystemClock) {
    uint64_t before = RealtimeMs();
    uint64_t ms = zvf_gettimems();
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, RealtimeMs());
    int64_t tick = zvf_getsystemtick();
    EXPECT_GE(tick, static_cast<int64_t>(ms) * 10);
    EXPECT_LE(tick, static_cast<int64_t>(zvf_gettimems()) * 10 + 10);

    uint64_t past = zvf_gettimems() - 5000;
    uint64_t elapsed = zvf_elapsedms_since(past);
    EXPECT_GE(elapsed, 5000u);
    EXPECT_LT(elapsed, 60000u);
    // A stamp in the future: near 2^64, not a negative number.
    uint64_t future = zvf_gettimems() + 5000;
    uint64_t wrapped = zvf_elapsedms_since(future);
    EXPECT_GT(wrapped, UINT64_MAX - 5001);
    EXPECT_LE(wrapped, UINT64_MAX - 4000);

    EXPECT_EQ(zvf_filetime_elapsed(), 0u);
    // It sleeps until a CLOCK_REALTIME deadline.
    uint64_t started = RealtimeMs();
    zvf_sleep_us(20000);
    EXPECT_GE(RealtimeMs() - started, 20u);
    EXPECT_GE(zvf_filetime_elapsed(), 200000u);  // 20 ms in 100-ns units
}

TEST(Text, Utf8ToWideAndBack) {
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"ascii", "abc", L"abc"},
        {"two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
         L"\u00E9\u4E2D\U0001F600"},
        {"empty", "", L""},
        {"stray continuation", "a\x80z", L"a\uFFFDz"},
        {"invalid lead byte", "a\xFFz", L"a\uFFFDz"},
        {"cut at the end", "a\xE4\xB8", L"a\uFFFD"},
        {"cut before another character", "\xE4\xB8z", L"\uFFFDz"},
        {"overlong", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zvf_utf8_to_wstring(c.utf8), c.wide);
    }
    EXPECT_EQ(zvf_wstring_to_utf8(L"\u00E9\u4E2D\U0001F600x"),
              "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80x");
    std::wstring bad = {static_cast<wchar_t>(0xD800), L'a', static_cast<wchar_t>(0x110000)};
    EXPECT_EQ(zvf_wstring_to_utf8(bad),
              "\xEF\xBF\xBD"
              "a\xEF\xBF\xBD");
}

TEST(Text, StringFormat) {
    std::string out = "previous";
    std::string big(3000, 'b');
    zvf_string_format(out, "[%s]%d", big.c_str(), 42);
    EXPECT_EQ(out, "[" + big + "]42");
    zvf_string_format(out, "%2$s-%1$s", "one", "two");
    EXPECT_EQ(out, "two-one");
    zvf_string_format(out, "%s", "");
    EXPECT_EQ(out, "two-one");
    // An empty format (not a literal, as a host's would be) leaves the string as it was.
    const char* empty_format = "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    zvf_string_format(out, empty_format);
#pragma GCC diagnostic pop
    EXPECT_EQ(out, "two-one");
    zvf_string_format(out, nullptr);
    EXPECT_EQ(out, "two-one");
    std::string exact(1023, 'e');
    zvf_string_format(out, "%s", exact.c_str());
    EXPECT_EQ(out, exact);
    zvf_string_format(out, "%s!", exact.c_str());
    EXPECT_EQ(out, exact + "!");
    EXPECT_EQ(zvf_int_to_string(-2147483647 - 1), "-2147483648");
}

TEST(Text, PathHelpers) {
    struct Case {
        std::string path, with_separator, dir, name, extension;
    } cases[] = {
        {"C:\\a\\b.c.txt", "C:\\a\\b.c.txt\\", "C:\\a\\", "b.c", ".txt"},
        {"C:\\a\\", "C:\\a\\", "C:\\a\\", "", ""},
        {"/usr/lib/", "/usr/lib/", "/usr/lib\\", "", ""},
        {"dir/file", "dir/file\\", "dir\\", "file", ""},
        {"a.b\\c", "a.b\\c\\", "a.b\\", "c", ""},
        {"file.txt", "file.txt\\", "file.txt\\", "file", ".txt"},
        {".hidden", ".hidden\\", ".hidden\\", "", ".hidden"},
        {"D:name.ext", "D:name.ext\\", "D:name.ext\\", "name", ".ext"},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(zvf_path_add_separator(c.path), c.with_separator);
        EXPECT_EQ(zvf_path_dir(c.path), c.dir);
        EXPECT_EQ(zvf_path_filename(c.path), c.name);
        EXPECT_EQ(zvf_path_extension(c.path), c.extension);
    }
    std::string long_name(400, 'n');
    EXPECT_EQ(zvf_path_filename("x\\" + long_name + ".e"), long_name.substr(0, 260));
}

TEST(Picture, I420ToRgb32EqualsLibyuvOnTheSamePlanes) {
    constexpr int kWidth = 64, kHeight = 48;
    std::vector<uint8_t> frame(kWidth * kHeight * 3 / 2);
    std::mt19937 random(7);
    for (uint8_t& b : frame)
        b = static_cast<uint8_t>(random());
    std::vector<uint8_t> ours(kWidth * kHeight * 4, 0x11), reference(kWidth * kHeight * 4, 0x22);
    EXPECT_TRUE(zvf_i420_to_rgb32(frame.data(), kWidth, kHeight, ours.data()));
    const uint8_t* y = frame.data();
    const uint8_t* u = y + kWidth * kHeight;
    const uint8_t* v = u + kWidth * kHeight / 4;
    libyuv::I420ToARGB(y, kWidth, u, kWidth / 2, v, kWidth / 2, reference.data(), kWidth * 4,
                       kWidth, kHeight);
    EXPECT_EQ(ours, reference);
    for (size_t i = 3; i < ours.size(); i += 4)
        ASSERT_EQ(ours[i], 255);
}

TEST(MachineFacts, OperatingSystemAndProgram) {
    struct utsname name;
    ASSERT_EQ(uname(&name), 0);
    std::string os = zvf_get_os_name();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(os, m, std::regex(R"((\w+) (\d+)\.(\d+))"))) << os;
    EXPECT_EQ(m[1].str(), name.sysname);
    std::string release = name.release;
    EXPECT_EQ(release.compare(0, m[2].length() + 1 + m[3].length(), m[2].str() + "." + m[3].str()),
              0)
        << release;
    std::string version = zvf_get_sys_version();
    ASSERT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+\.0)"))) << version;
    EXPECT_EQ(version.compare(0, os.size() - m[1].length() - 1, os.substr(m[1].length() + 1)), 0);
    EXPECT_EQ(zvf_get_app_version(), "0.0.0.0");
    EXPECT_EQ(zvf_get_app_name(), "brindo_helpers_test");
}

// The probe takes commands on its standard input and answers on its output.
peers::ProcessOptions ProbeOptions() {
    peers::ProcessOptions options = peers::Collect();
    options.input_pipe = true;
    return options;
}

// Threads of the SDK (a session stopping, the report sender) may ask for
// the device id while the process exits: it outlives the destructors of the
// program's statics.
TEST(MachineFacts, DeviceIdIsReadableWhileTheProcessExits) {
    peers::Process probe({BRINDO_PROBE}, ProbeOptions());
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.Write("device-id-at-exit\nexit\n"));
    ASSERT_EQ(probe.Wait(std::chrono::seconds(60)), 0) << probe.output();
    EXPECT_TRUE(
        std::regex_search(probe.output(), std::regex("at exit [0-9A-F]{8}-[0-9A-F-]{27}\n")))
        << probe.output();
}

TEST(MachineFacts, DeviceIdIsStableWithinAndAcrossRuns) {
    std::string id = zvf_get_device_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                "[0-9A-F]{12}")))
        << id;
    EXPECT_EQ(zvf_get_device_id(), id);
    peers::Process probe({BRINDO_PROBE}, ProbeOptions());
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.Write("device-id\n"));
    std::string line;
    ASSERT_TRUE(probe.ReadLine(&line, std::chrono::seconds(30)));
    EXPECT_EQ(line, "ok " + id);
    probe.CloseInput();
    EXPECT_EQ(probe.Wait(std::chrono::seconds(30)), 0);
}

TEST(MachineFacts, GuidsAreNewEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string guid = zvf_create_guid();
        ASSERT_EQ(guid.size(), 36u);
        ASSERT_TRUE(std::regex_match(
            guid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
            << guid;
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

namespace {

// The process's own CPU time and the wall clock, taken together; the helper
// reads the same two from /proc and CLOCK_REALTIME.
struct UsageSample {
    double cpu_seconds;
    double wall_seconds;
};

UsageSample SampleUsage() {
    timespec cpu{}, wall{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    clock_gettime(CLOCK_REALTIME, &wall);
    return {static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9,
            static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9};
}

}  // namespace

// What a busy thread gets of a processor depends on what else runs, so the
// figure is judged against the process's own CPU time over the same interval:
// it must be that time as a share of all processors, whatever the load.
TEST(ProcessorUsage, OneBusyThreadReadsAsTheProcessCpuTimeOverAllProcessors) {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_GT(processors, 0);
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    ASSERT_GT(ticks_per_second, 0);
    // The first sample spans a moment, but is still a share of the machine.
    float first = zvf_process_cpu_usage(0);
    EXPECT_GE(first, 0.0f);
    EXPECT_LE(first, 1.0f);
    // The system figure is cached for 2,000 ms after this first call.
    zvf_system_cpu_usage();
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    UsageSample before_start = SampleUsage();
    zvf_process_cpu_usage(0);
    UsageSample after_start = SampleUsage();
    // Long enough for the system figure to be recomputed, and enough CPU
    // time for the share to stand well above the helper's 1 % steps; a
    // starved thread only takes longer to get there.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        UsageSample now = SampleUsage();
        if (now.wall_seconds - after_start.wall_seconds >= 2.3 &&
            now.cpu_seconds - after_start.cpu_seconds >= 1.0)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up)
            << "the busy thread got " << now.cpu_seconds - after_start.cpu_seconds << " s of CPU";
        std::this_thread::sleep_for(milliseconds(50));
    }
    UsageSample before_end = SampleUsage();
    float process = zvf_process_cpu_usage(0);
    UsageSample after_end = SampleUsage();
    float system = zvf_system_cpu_usage();
    stop = true;
    busy.join();
    // The helper's samples lie somewhere inside each bracket. /proc counts in
    // clock ticks and may lag a running thread's time by one scheduler tick;
    // the result is rounded to whole percents.
    double cpu_slack = 3.0 / static_cast<double>(ticks_per_second);
    double least = (before_end.cpu_seconds - after_start.cpu_seconds - cpu_slack) /
                   (after_end.wall_seconds - before_start.wall_seconds) /
                   static_cast<double>(processors);
    double most = (after_end.cpu_seconds - before_start.cpu_seconds + cpu_slack) /
                  (before_end.wall_seconds - after_start.wall_seconds) /
                  static_cast<double>(processors);
    EXPECT_GE(process, least - 0.006) << "at most " << most;
    EXPECT_LE(process, most + 0.006) << "at least " << least;
    EXPECT_GT(process, 0.0f);
    EXPECT_GE(system, process - 0.02);
    EXPECT_LE(system, 1.0f);
}

TEST(ResolveUrlHost, LocalhostAndTheFailureCodes) {
    char addresses[4][128];
    int lengths[4] = {};
    int count = 4;
    ASSERT_EQ(zvf_resolve_url_host("http://localhost:80/", addresses, lengths, &count), 0);
    ASSERT_GE(count, 1);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        char text[INET6_ADDRSTRLEN] = {};
        if (lengths[i] == sizeof(sockaddr_in)) {
            auto* address = reinterpret_cast<sockaddr_in*>(addresses[i]);
            EXPECT_EQ(address->sin_family, AF_INET);
            inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
            EXPECT_STREQ(text, "127.0.0.1");
            EXPECT_EQ(ntohs(address->sin_port), 80);
        } else {
            ASSERT_EQ(lengths[i], static_cast<int>(sizeof(sockaddr_in6)));
            auto* address = reinterpret_cast<sockaddr_in6*>(addresses[i]);
            EXPECT_EQ(address->sin6_family, AF_INET6);
            inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof(text));
            EXPECT_STREQ(text, "::1");
        }
    }
    int one = 1;
    EXPECT_EQ(zvf_resolve_url_host("rtmp://localhost/live", addresses, lengths, &one), 0);
    EXPECT_EQ(one, 1);

    struct Case {
        const char* url;
        int expected;
    } cases[] = {{"localhost:80", -1}, {"http://", -2}, {"http://:80/", -3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        int n = 4;
        EXPECT_EQ(zvf_resolve_url_host(c.url, addresses, lengths, &n), c.expected);
    }
    EXPECT_EQ(zvf_resolve_url_host("http://localhost/", addresses, lengths, nullptr), -1);
}

}  // namespace
