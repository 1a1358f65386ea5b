// The runner of outside programs: output bounds, stopping, ending and
// reaping its program, program lookup and argument passing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "PhoneHelper.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const QString kPython = QStringLiteral("/usr/bin/python3");

// A python program that writes chunks of the given sizes, each filled with
// its own letter, a little apart so that each arrives on its own.
QStringList chunkWriter(const std::vector<int>& sizes) {
    QString list;
    for (int n : sizes)
        list += QString::number(n) + ",";
    return {kPython, "-c",
            "import os, time\n"
            "for i, n in enumerate([" +
                list +
                "]):\n"
                "    os.write(1, bytes([97 + i]) * n)\n"
                "    time.sleep(0.05)\n"};
}

std::string expectedPrefix(const std::vector<int>& sizes, size_t keep) {
    std::string out;
    for (size_t i = 0; i < keep; ++i)
        out += std::string(sizes[i], static_cast<char>('a' + i));
    return out;
}

// A python program that prints `first`, records its pid and then sleeps;
// with `ignoreTerm` it ignores SIGTERM.
QStringList sleeper(const std::string& pidFile, const char* first, bool ignoreTerm) {
    return {kPython, "-c",
            QString::fromStdString(
                std::string("import os, signal, sys, time\n") +
                (ignoreTerm ? "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" : "") + "open('" +
                pidFile + "', 'w').write(str(os.getpid()))\n" + "sys.stdout.write('" + first +
                "'); sys.stdout.flush()\n" + "time.sleep(60)\n")};
}

int readPid(const std::string& pidFile) {
    std::string text = peers::ReadText(pidFile);
    return text.empty() ? -1 : std::stoi(text);
}

class ShellRunner : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("PAVOK_PHONE_PROGRAM_DIR"); }
    peers::TempDir dir;
};

struct LimitCase {
    const char* name;
    std::vector<int> chunks;
    size_t keptChunks;
};

TEST_F(ShellRunner, KeepsAnUnbrokenBeginningBelowTheLimitWhileTheCallbackSeesAll) {
    const LimitCase cases[] = {
        // 20,000 bytes in 4,096-byte chunks: the third would reach 10,240
        {"twenty thousand", {4096, 4096, 4096, 4096, 3616}, 2},
        // a small chunk after one that did not fit is not glued on
        {"small chunk after the limit", {4096, 4096, 4096, 100}, 2},
        {"just below the limit", {4096, 4096, 2047}, 3},
        {"reaching the limit exactly", {4096, 4096, 2048}, 2},
        {"short output", {10}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t seen = 0;
        int calls = 0;
        QString out = runShell(chunkWriter(c.chunks), nullptr, [&](const char* chunk, size_t size) {
            EXPECT_EQ(chunk[size], '\0');
            seen += size;
            ++calls;
            return true;
        });
        size_t total = 0;
        for (int n : c.chunks)
            total += n;
        EXPECT_EQ(out.toStdString(), expectedPrefix(c.chunks, c.keptChunks));
        EXPECT_LT(static_cast<size_t>(out.size()), kShellOutputLimit);
        EXPECT_EQ(seen, total);
        EXPECT_EQ(calls, static_cast<int>(c.chunks.size()));
    }
}

TEST_F(ShellRunner, StoppingEndsAndReapsTheProgram) {
    struct Case {
        const char* name;
        bool ignoreTerm;
        bool byCallback;  // else by the run flag, while the program is silent
    };
    const Case cases[] = {
        {"callback refuses the first chunk", false, true},
        {"callback refuses, program ignores SIGTERM", true, true},
        {"run flag cleared while silent", false, false},
        {"run flag cleared, program ignores SIGTERM", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCatcher log;
        const std::string pidFile = dir.File(std::string("pid-") + c.name);
        std::atomic<bool> couldRun{true};
        std::thread clearer;
        if (!c.byCallback)
            clearer = std::thread([&] {
                peers::WaitUntil([&] { return readPid(pidFile) > 0; }, 10s);
                std::this_thread::sleep_for(200ms);
                couldRun = false;
            });
        int chunks = 0;
        auto started = Clock::now();
        QString out = runShell(sleeper(pidFile, c.byCallback ? "first" : "", c.ignoreTerm),
                               &couldRun, [&](const char*, size_t) {
                                   ++chunks;
                                   return !c.byCallback;
                               });
        auto took = Clock::now() - started;
        if (clearer.joinable())
            clearer.join();
        const int pid = readPid(pidFile);
        ASSERT_GT(pid, 0);
        // ended and reaped before runShell returned
        EXPECT_TRUE(peers::ProcessGone(pid));
        peers::KillAndReap(pid);
        EXPECT_LT(took, 3s);
        if (c.byCallback) {
            EXPECT_EQ(out, "first");
            EXPECT_EQ(chunks, 1);
            EXPECT_EQ(log.count("[info][PhoneHelper:"), 1);
            EXPECT_EQ(log.count(" runShell]runShell quit when tp_runShellCallBackFunc == false"),
                      1);
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(log.count(" runShell]runShell quit when couldRun == FALSE"), 1);
        }
    }
}

TEST_F(ShellRunner, EndAllStopsRunningProgramsAndOlderRuns) {
    const std::string pidFile = dir.File("pid");
    std::thread ender([&] {
        peers::WaitUntil([&] { return readPid(pidFile) > 0; }, 10s);
        endAllShellPrograms();
    });
    auto started = Clock::now();
    runShell(sleeper(pidFile, "", false));
    ender.join();
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(peers::ProcessGone(readPid(pidFile)));
    peers::KillAndReap(readPid(pidFile));

    // a run that belongs to an epoch that has passed starts nothing
    const uint64_t epoch = currentShellEpoch();
    endAllShellPrograms();
    const std::string marker = dir.File("marker");
    QString out =
        runShell({"/usr/bin/touch", QString::fromStdString(marker)}, nullptr, nullptr, epoch);
    EXPECT_EQ(out, "");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // a new run is not affected
    runShell({"/usr/bin/touch", QString::fromStdString(marker)});
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

TEST_F(ShellRunner, MissingProgramGivesEmptyOutputAtOnce) {
    for (const char* program : {"no-such-phone-tool", "/nonexistent/adb", "device/no-such-tool"}) {
        SCOPED_TRACE(program);
        auto started = Clock::now();
        EXPECT_EQ(runShell({program, "devices"}), "");
        EXPECT_LT(Clock::now() - started, 500ms);
    }
}

TEST_F(ShellRunner, ReturnsWhenTheProgramEndsEvenIfItsChildrenHoldTheOutput) {
    const std::string pidFile = dir.File("child");
    auto started = Clock::now();
    QString out = runShell(
        {"/bin/sh", "-c",
         QString::fromStdString("echo hi; sleep 30 & echo $! > '" + pidFile + "'; exit 0")});
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_EQ(out, "hi\n");
    int child = readPid(pidFile);
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
}

TEST_F(ShellRunner, PassesArgumentsAsTheyStandAndMergesErrorOutput) {
    const std::string marker = dir.File("injected");
    const QString tricky = QString::fromStdString("a; touch " + marker + " $(id) `id` \"q\" 'q'");
    QString out = runShell({"/bin/echo", tricky, "*"});
    EXPECT_EQ(out, tricky + " *\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);

    out = runShell({"/bin/sh", "-c", "echo out; echo err >&2"});
    EXPECT_TRUE(out.contains("out\n"));
    EXPECT_TRUE(out.contains("err\n"));
}

TEST_F(ShellRunner, ProgramWithAFolderIsNeverTakenFromTheWorkingFolder) {
    PlantedProgram planted(dir, "device/probe-program");

    peers::TempDir configured;
    ASSERT_EQ(mkdir(configured.File("device").c_str(), 0755), 0);
    peers::WriteText(configured.File("device/probe-program"),
                     "#!/bin/sh\necho configured folder\n");
    chmod(configured.File("device/probe-program").c_str(), 0755);

    struct Case {
        const char* name;
        const char* folder;  // PAVOK_PHONE_PROGRAM_DIR, or null
        const char* expected;
    };
    const std::string configuredPath = configured.path();
    const Case cases[] = {
        {"library folder", nullptr, "beside the library\n"},
        {"configured folder", configuredPath.c_str(), "configured folder\n"},
        {"relative configured folder is ignored", "device", "beside the library\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder)
            setenv("PAVOK_PHONE_PROGRAM_DIR", c.folder, 1);
        else
            unsetenv("PAVOK_PHONE_PROGRAM_DIR");
        EXPECT_EQ(runShell({"device/probe-program"}), c.expected);
    }
    unsetenv("PAVOK_PHONE_PROGRAM_DIR");
    EXPECT_EQ(runShell({"./device/probe-program"}), "beside the library\n");
    EXPECT_FALSE(planted.ran());
}

}  // namespace
