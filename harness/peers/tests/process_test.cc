// Child processes: statuses, pipes, files, kill-and-reap.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "peers/files.h"
#include "peers/process.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(Process, ExitStatusesAndSignals) {
    struct Case {
        std::vector<std::string> argv;
        int status;
    };
    // A child killed by a signal reports 128 plus the signal number, as the shell does.
    const Case cases[] = {
        {{"/bin/true"}, 0},
        {{"false"}, 1},  // found on PATH
        {{"/bin/sh", "-c", "exit 7"}, 7},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        EXPECT_EQ(peers::Run(c.argv, 10s), c.status);
    }
    // A program that cannot be started reports -1.
    EXPECT_EQ(peers::Run({"/nonexistent/program"}, 10s), -1);
}

TEST(Process, RunForOutputCollectsBothStreamsWithTheStatus) {
    std::string output;
    EXPECT_EQ(
        peers::RunForOutput({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 10s, &output), 3);
    EXPECT_NE(output.find("out\n"), std::string::npos) << output;
    EXPECT_NE(output.find("err\n"), std::string::npos) << output;
    // Killed at the time-out: what came before it is kept.
    EXPECT_EQ(peers::RunForOutput({"/bin/sh", "-c", "echo early; exec sleep 30"}, 300ms, &output),
              -1);
    // The string holds exactly "early\n", so each call replaces output instead of appending to it.
    EXPECT_EQ(output, "early\n");
    EXPECT_EQ(peers::RunForOutput({"/nonexistent/program"}, 10s, &output), -1);
    EXPECT_EQ(output, "");
}

TEST(Process, PipeCollectsOutputLinesAndTakesInput) {
    peers::ProcessOptions options = peers::Collect();
    options.input_pipe = true;
    options.env = {"PEERS_GREETING=hello there"};
    // With Collect, standard error is read as lines alongside standard output, in the order they
    // come.
    peers::Process shell({"/bin/sh", "-c",
                          "echo \"$PEERS_GREETING\"; echo to-stderr >&2; "
                          "while read line; do echo \"got $line\"; done; printf tail"},
                         options);
    ASSERT_TRUE(shell.started());
    std::string line;
    ASSERT_TRUE(shell.ReadLine(&line, 10s));
    EXPECT_EQ(line, "hello there");
    ASSERT_TRUE(shell.ReadLine(&line, 10s));
    EXPECT_EQ(line, "to-stderr");
    ASSERT_TRUE(shell.Write("one\ntwo\n"));
    // WaitFor finds text anywhere in what has come in, while ReadLine keeps its own place: "got
    // one" is still read next after "got two" has been seen.
    EXPECT_TRUE(shell.WaitFor("got two", 10s));
    EXPECT_FALSE(shell.WaitFor("never said", 50ms));
    // Closing input ends the read loop, so the shell prints "tail" and exits.
    shell.CloseInput();
    EXPECT_EQ(shell.Wait(10s), 0);
    ASSERT_TRUE(shell.ReadLine(&line, 1s));
    EXPECT_EQ(line, "got one");
    ASSERT_TRUE(shell.ReadLine(&line, 1s));
    // Skips "got two".
    ASSERT_TRUE(shell.ReadLine(&line, 1s));
    EXPECT_EQ(line, "tail") << "the last line without its newline, at the end";
    // Every line has been read, so this times out.
    EXPECT_FALSE(shell.ReadLine(&line, 50ms));
    EXPECT_EQ(shell.output(), "hello there\nto-stderr\ngot one\ngot two\ntail");
}

// A line that comes in two writes: its start is there before its end.
TEST(Process, WaitsForTheWholeLineHoldingAText) {
    peers::ProcessOptions options = peers::Collect();
    options.input_pipe = true;
    peers::Process peer({"/bin/sh", "-c", "printf 'key: 12'; read go; printf '34\\nnext'"},
                        options);
    ASSERT_TRUE(peer.started());
    // WaitFor matches a partial line, but WaitForLineWith needs the newline after the text.
    ASSERT_TRUE(peer.WaitFor("key: 12", 10s));
    EXPECT_FALSE(peer.WaitForLineWith("key: ", 50ms));
    // The newline lets read return, so the shell finishes the line with "34\n".
    ASSERT_TRUE(peer.Write("\n"));
    EXPECT_TRUE(peer.WaitForLineWith("key: ", 10s));
    EXPECT_EQ(peer.output().substr(0, 10), "key: 1234\n");
    EXPECT_EQ(peer.Wait(10s), 0);
    // The last output has no newline, so it never counts as a line.
    EXPECT_FALSE(peer.WaitForLineWith("next", 50ms)) << "ended without its newline";
}

TEST(Process, OutputAndErrorsToFiles) {
    peers::TempDir dir;
    peers::ProcessOptions options;
    options.out = peers::Sink::File(dir.File("out"));
    options.err = peers::Sink::File(dir.File("err"));
    EXPECT_EQ(peers::Run({"/bin/sh", "-c", "echo out; echo err >&2"}, 10s, options), 0);
    EXPECT_EQ(peers::ReadText(dir.File("out")), "out\n");
    EXPECT_EQ(peers::ReadText(dir.File("err")), "err\n");
    // LogTo sends both streams into the one file.
    EXPECT_EQ(peers::Run({"/bin/sh", "-c", "echo both; echo both >&2"}, 10s,
                         peers::LogTo(dir.File("log"))),
              0);
    EXPECT_EQ(peers::ReadText(dir.File("log")), "both\nboth\n");
}

TEST(Process, WorkingFolderAndProcessorTime) {
    peers::TempDir dir;
    peers::ProcessOptions options = peers::Collect();
    options.cwd = dir.path();
    peers::Process shell(
        {"/bin/sh", "-c", "pwd; i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done"}, options);
    // The loop keeps the shell busy long enough for its processor time to be measurable.
    ASSERT_EQ(shell.Wait(60s), 0);
    // pwd prints the working folder the child was started in.
    EXPECT_EQ(shell.output(), dir.path() + "\n");
    EXPECT_GT(shell.cpu_seconds(), 0.0) << "the loop's time, counted at reaping";
    EXPECT_LT(shell.cpu_seconds(), 60.0);

    // The same time through RunForCpuSeconds; a failure or a time-out is -1.
    const double loop = peers::RunForCpuSeconds(
        {"/bin/sh", "-c", "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done"}, 60s);
    EXPECT_GT(loop, 0.0);
    EXPECT_LT(loop, 60.0);
    // A nonzero exit gives -1, not the time it used.
    EXPECT_EQ(peers::RunForCpuSeconds({"/bin/sh", "-c", "exit 3"}, 60s), -1);
    EXPECT_EQ(peers::RunForCpuSeconds({"/bin/sleep", "30"}, 200ms), -1);
}

// The holder going, a late Run and Stop each leave no process behind, not
// even a zombie, whatever the child does with SIGTERM.
TEST(Process, EveryEndKillsAndReaps) {
    pid_t pid;
    {
        peers::Process sleeper({"/bin/sleep", "60"});
        pid = sleeper.pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(sleeper.running());
        // A short Wait that times out returns -1 and leaves the child running.
        EXPECT_EQ(sleeper.Wait(20ms), -1);
    }
    // Destroying the holder killed and reaped the child.
    EXPECT_TRUE(peers::ProcessGone(pid));

    peers::Process stubborn({"/bin/sh", "-c", "trap '' TERM; echo ready; sleep 60"},
                            peers::Collect());
    // "ready" is printed after the trap is set, so waiting for it ensures SIGTERM is already
    // ignored when Stop runs.
    ASSERT_TRUE(stubborn.WaitFor("ready", 10s));
    pid = stubborn.pid();
    // SIGTERM is ignored, so after the 100ms grace Stop falls back to SIGKILL, giving 128 +
    // SIGKILL.
    EXPECT_EQ(stubborn.Stop(100ms), 128 + SIGKILL);
    EXPECT_TRUE(peers::ProcessGone(pid));
    EXPECT_FALSE(stubborn.running());

    // Run kills the child at the time-out and reports -1.
    EXPECT_EQ(peers::Run({"/bin/sleep", "60"}, 50ms), -1);

    peers::Process moved({"/bin/sleep", "60"});
    pid = moved.pid();
    peers::Process holder = std::move(moved);
    // The moved-from holder no longer owns a child, so its pid is -1.
    EXPECT_EQ(moved.pid(), -1);
    // Assigning an empty Process ends the child the holder had.
    holder = peers::Process();
    EXPECT_TRUE(peers::ProcessGone(pid));
}

TEST(Process, KillAndReapEndsAChildStartedElsewhere) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The child waits until a signal comes.
        pause();
        _exit(0);
    }
    // A child that is still running is not gone.
    EXPECT_FALSE(peers::ProcessGone(pid));
    peers::KillAndReap(pid);
    EXPECT_TRUE(peers::ProcessGone(pid));
}

TEST(Process, ChildProcessesListsTheRunningChildrenOnly) {
    auto listed = [](pid_t pid) {
        const std::vector<pid_t> children = peers::ChildProcesses(getpid());
        return std::count(children.begin(), children.end(), pid);
    };
    peers::Process waiting = peers::Process::Fork([] {
        pause();
        return 0;
    });
    // A child that has ended but is not reaped yet is no longer running.
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    // The exit takes a moment to show, hence the wait; once it has, the unreaped child is no
    // longer listed.
    ASSERT_TRUE(peers::WaitUntil([&] { return listed(ended) == 0; }, 10s));
    EXPECT_EQ(listed(waiting.pid()), 1);
    // The process is not listed as its own child.
    EXPECT_EQ(listed(getpid()), 0);
    const pid_t pid = waiting.pid();
    waiting.Kill();
    // Right after Kill returns, the child is no longer listed.
    EXPECT_EQ(listed(pid), 0);
    // Reaps the ended child so it is not left as a zombie.
    peers::KillAndReap(ended);
}

TEST(Process, ForkedBodyReturnsItsResult) {
    EXPECT_EQ(peers::RunInChild([] { return 42; }), 42);
    // A body that aborts gives 128 + SIGABRT.
    EXPECT_EQ(peers::RunInChild([]() -> int { abort(); }), 128 + SIGABRT);
    peers::Process child = peers::Process::Fork([] {
        pause();
        return 0;
    });
    // The body is still waiting in pause, so the short Wait times out.
    EXPECT_EQ(child.Wait(20ms), -1);
    child.Signal(SIGUSR1);
    // SIGUSR1 is not handled in the child and ends it, giving 128 + SIGUSR1.
    EXPECT_EQ(child.Wait(10s), 128 + SIGUSR1);
}

TEST(Process, ThreadNamesListTheThreadsOfThisProcess) {
    auto named = [](const std::string& name) {
        const std::vector<std::string> names = peers::ThreadNames();
        return std::count(names.begin(), names.end(), name);
    };
    EXPECT_EQ(named("peers-worker-x"), 0);
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        // The name is 14 characters, inside the 15 that Linux thread names allow.
        pthread_setname_np(pthread_self(), "peers-worker-x");
        while (!stop)
            std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(peers::WaitUntil([&] { return named("peers-worker-x") == 1; }, 10s));
    stop = true;
    worker.join();
    EXPECT_EQ(named("peers-worker-x"), 0) << "a joined thread is gone";
    EXPECT_GE(peers::ThreadNames().size(), 1u);
}

TEST(Process, OpenDescriptorCountFollowsThisProcess) {
    const int before = peers::OpenDescriptorCount();
    // Standard input, output and error are open, so there are at least three.
    ASSERT_GE(before, 3);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // pipe opens two descriptors, and closing both brings the count back.
    EXPECT_EQ(peers::OpenDescriptorCount(), before + 2);
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(peers::OpenDescriptorCount(), before);
}

}  // namespace
