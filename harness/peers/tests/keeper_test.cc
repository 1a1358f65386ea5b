// What a test process starts ends with it, however it ends: a probe starts
// servers the way tests do and is killed with SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/files.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/wait.h"
#include "peers/xvfb.h"

namespace {

using namespace std::chrono_literals;

// Ended: no process has the id, or it is a zombie nobody reaped yet.
bool Ended(pid_t pid) {
    if (peers::ProcessGone(pid))
        return true;
    const std::string stat = peers::ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    return name_end == std::string::npos ||
           (name_end + 2 < stat.size() && stat[name_end + 2] == 'Z');
}

// The probe: nginx (a master and its worker), a host's display (a process
// group of its own), a program in a session of its own, and a program
// started from a thread that has ended; their ids go to `report`, then it
// waits to be killed.
int StartServersAndWait(int report) {
    peers::NginxRtmp nginx;
    peers::Xvfb display(64, 64, true);
    peers::Process session({"/usr/bin/setsid", "/bin/sleep", "600"});
    peers::Process from_thread;
    std::thread([&] { from_thread.Start({"/bin/sleep", "600"}); }).join();
    if (!nginx.ready() || !display.ok() || !session.started() || !from_thread.started())
        return 1;
    std::ostringstream ids;
    ids << nginx.pid() << ' ' << display.pid() << ' ' << session.pid() << ' ' << from_thread.pid()
        << '\n';
    const std::string text = ids.str();
    if (write(report, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return 1;
    pause();
    return 0;
}

TEST(Keeper, ServersEndWithTheTestProcessThatIsKilled) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    peers::Process probe = peers::Process::Fork([&] {
        close(ends[0]);
        return StartServersAndWait(ends[1]);
    });
    close(ends[1]);
    FILE* report = fdopen(ends[0], "r");
    ASSERT_NE(report, nullptr);
    int nginx = 0, display = 0, session = 0, from_thread = 0;
    const int read = std::fscanf(report, "%d %d %d %d", &nginx, &display, &session, &from_thread);
    std::fclose(report);
    ASSERT_EQ(read, 4) << "the probe could not start its servers";

    std::vector<pid_t> servers = {nginx, display, session, from_thread};
    std::vector<pid_t> workers;
    ASSERT_TRUE(
        peers::WaitUntil([&] { return !(workers = peers::ChildProcesses(nginx)).empty(); }, 30s));
    servers.insert(servers.end(), workers.begin(), workers.end());
    // All running while the probe lives, the one started from the ended
    // thread too.
    for (pid_t pid : servers)
        EXPECT_FALSE(Ended(pid)) << pid;
    EXPECT_EQ(getpgid(display), display);
    EXPECT_EQ(getsid(session), session);

    probe.Kill();
    for (pid_t pid : servers)
        EXPECT_TRUE(peers::WaitUntil([&] { return Ended(pid); }, 30s)) << pid << " runs on";
    for (pid_t pid : servers)
        if (!Ended(pid))
            kill(pid, SIGKILL);
}

}  // namespace
