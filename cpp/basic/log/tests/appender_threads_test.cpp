// Many threads store lines while the writer moves the buffer and the log
// closes; every line reaches the daily file (read back by the python
// decoder). Runs under the ThreadSanitizer too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basic/log/zvlog.h"
#include "basic/log/zvlog_appender.h"
#include "peers/files.h"
#include "peers/process.h"

namespace {

TEST(AppenderThreads, EveryLineOfManyThreadsReachesTheFile) {
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    peers::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string log_dir = dir.File("log");
    setenv("PAVOK_BRINDO_LOG_DIR", log_dir.c_str(), 1);
    ASSERT_TRUE(zvclogger_appender_closed()) << "each test runs in a process of its own";
    zvInitLog();

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                zvf_log(ZVLOG_INFO, "cpp\\test\\Worker", i, "Worker::run", "worker-line %d %d", t,
                        i);
                if (i % 500 == 0)
                    zvclogger_appender_flush();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // What the process's exit does; the exit's own call then finds the log
    // closed.
    zvclogger_appender_close();

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char name[64];
    strftime(name, sizeof(name), "/Brindo_%Y%m%d.jrnl", &local);
    std::string decoded = dir.File("decoded.txt");
    ASSERT_EQ(peers::Run({"/usr/bin/python3", JRNL_DECODER, log_dir + name},
                         std::chrono::seconds(120), peers::LogTo(decoded)),
              0)
        << peers::ReadText(decoded);
    std::istringstream lines(peers::ReadText(decoded));
    std::string line;
    int stored = 0, replaced = 0;
    std::vector<int> next(kThreads, 0);
    bool in_order = true;
    while (std::getline(lines, line)) {
        size_t at = line.find("][worker-line ");
        if (at != std::string::npos) {
            int t = -1, i = -1;
            sscanf(line.c_str() + at, "][worker-line %d %d", &t, &i);
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            in_order = in_order && i >= next[t];
            next[t] = i + 1;
            ++stored;
        }
        if (line.find("sg_buffer_async.Length() >= BUFFER_BLOCK_LENTH*4/5") != std::string::npos)
            ++replaced;
    }
    EXPECT_TRUE(in_order) << "one thread's lines came out of order";
    // A line arriving while the buffer is 4/5 full is replaced by a warning.
    EXPECT_EQ(stored + replaced, kThreads * kLines);
    EXPECT_GT(stored, 0);
}

}  // namespace
