// iOS side: the scripted forwarding program in the place of
// "device/iproxy.exe", its restarts, port changes and phone availability,
// and ending it on stop and close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSignalSpy>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "USBManagerIOS.h"
#include "pavok-phonemanager.h"
#include "signal_relay.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Holds one line of the "starts" file: the pid, local port and phone port of one run of the
// scripted forwarding program.
struct Start {
    int pid, local, phone;
};

// A TCP port held by the test: listening on any address.
class HeldPort {
public:
    // Binding port 0 lets the system choose a free port, which getsockname then reads back. The
    // socket stays listening on every address, so the manager finds that port taken.
    HeldPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_;
};

class IosUsb : public ::testing::Test {
protected:
    void SetUp() override {
        // The link is placed at device/iproxy.exe under the folder named by
        // PAVOK_PHONE_PROGRAM_DIR, matching kForwardingProgram. FAKE_IPROXY_DIR is where the
        // scripted program reads "script" and writes "starts".
        ASSERT_EQ(mkdir(programs.File("device").c_str(), 0755), 0);
        makeLink(fakesDir() + "/iproxy", programs.File("device/iproxy.exe"));
        setenv("PAVOK_PHONE_PROGRAM_DIR", programs.path().c_str(), 1);
        setenv("FAKE_IPROXY_DIR", state.path().c_str(), 1);
    }
    void TearDown() override {
        closeUSBManager();
        // Every recorded run gets up to 2 s to end after the close and is then killed and reaped.
        for (const auto& s : starts()) {
            EXPECT_TRUE(peers::WaitUntil([&] { return peers::ProcessGone(s.pid); }, 2s));
            peers::KillAndReap(s.pid);
        }
    }

    // Script lines used here are say, sleep, tick, exit and ignore-term. An empty script leaves
    // the program silent.
    void script(const std::string& text) { peers::WriteText(state.File("script"), text); }

    std::vector<Start> starts() {
        std::vector<Start> out;
        for (const auto& line : readLines(state.File("starts"))) {
            Start s;
            // Lines without three integers are skipped, such as a line still being written.
            if (sscanf(line.c_str(), "%d %d %d", &s.pid, &s.local, &s.phone) == 3)
                out.push_back(s);
        }
        return out;
    }

    bool waitForStarts(size_t n, std::chrono::milliseconds timeout = 10s) {
        return peers::WaitUntil([&] { return starts().size() >= n; }, timeout);
    }

    // Signals of one type seen by the spy: (info1, info2) pairs.
    static std::vector<std::pair<int, int>> ofType(const QSignalSpy& spy, int type) {
        std::vector<std::pair<int, int>> out;
        for (const auto& args : spy) {
            // Every manager signal seen in these tests must carry an empty moreInfo.
            EXPECT_TRUE(args.at(3).toString().isEmpty());
            if (args.at(0).toInt() == type)
                out.push_back({args.at(1).toInt(), args.at(2).toInt()});
        }
        return out;
    }

    peers::TempDir programs;
    peers::TempDir state;
    SignalRelay relay;
};

// The port is held by the test, so the manager starts the program on it twice, then moves to
// another port. It signals type 1 as (new, old) and keeps localPort() at the new value. The first
// two runs must be gone, and half a second later the third still runs with no fourth start.
TEST_F(IosUsb, TakenLocalPortMovesForwardingToAFreePort) {
    HeldPort taken;
    const int phonePort = 62078;
    QSignalSpy spy(&relay, &SignalRelay::iosState);
    startPrepareIOSUSBMirror(taken.port(), phonePort);

    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            for (const auto& p : ofType(spy, 1))
                if (p.second == taken.port() && p.first != taken.port())
                    return true;
            return false;
        },
        10s));
    int moved = 0;
    for (const auto& p : ofType(spy, 1))
        if (p.second == taken.port() && p.first != taken.port())
            moved = p.first;
    EXPECT_GT(moved, 0);
    EXPECT_EQ(getIOSInstance()->localPort(), moved);

    ASSERT_TRUE(waitForStarts(3));
    const auto s = starts();
    // the taken port is tried twice, then the new one
    EXPECT_EQ(s[0].local, taken.port());
    EXPECT_EQ(s[1].local, taken.port());
    EXPECT_EQ(s[2].local, moved);
    EXPECT_EQ(s[2].phone, phonePort);
    EXPECT_TRUE(peers::ProcessGone(s[0].pid));
    EXPECT_TRUE(peers::ProcessGone(s[1].pid));
    // the program on the new port keeps running
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(peers::ProcessGone(s[2].pid));
    EXPECT_EQ(starts().size(), 3u);
}

TEST_F(IosUsb, PhoneAvailabilityIsSignalledOncePerChange) {
    const struct {
        const char* attached;
        const char* none;
    } cases[] = {
        {"Number of available devices == 1", "Number of available devices == 0"},
        {"waiting for accept timeout when one device connect",
         "waiting for accept timeout when no device connect"},
    };
    // Each case says "attached" twice and then "none" twice. Availability must be signalled
    // exactly once per change, {1, 0} then {0, 0}, from a single run. The starts file is removed
    // first so each case counts only its own runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attached);
        unlink(state.File("starts").c_str());
        script(std::string("sleep 0.2\nsay ") + c.attached + "\nsleep 1\nsay " + c.attached +
               "\nsleep 0.3\nsay " + c.none + "\nsleep 0.3\nsay " + c.none + "\nsleep 0.3\n");
        QSignalSpy spy(&relay, &SignalRelay::iosState);
        EXPECT_FALSE(isAnyIOSUSBMirrorReady());
        startPrepareIOSUSBMirror(peers::FreeTcpPort(), 62078);
        ASSERT_TRUE(peers::WaitUntil([&] { return ofType(spy, 2).size() == 1; }, 10s));
        EXPECT_TRUE(isAnyIOSUSBMirrorReady());
        ASSERT_TRUE(peers::WaitUntil([&] { return ofType(spy, 2).size() == 2; }, 10s));
        EXPECT_FALSE(isAnyIOSUSBMirrorReady());
        // the repeated texts changed nothing
        std::this_thread::sleep_for(600ms);
        QCoreApplication::processEvents();
        EXPECT_EQ(ofType(spy, 2), (std::vector<std::pair<int, int>>{{1, 0}, {0, 0}}));
        EXPECT_EQ(starts().size(), 1u);
        closeUSBManager();
        for (const auto& s : starts()) {
            EXPECT_TRUE(peers::WaitUntil([&] { return peers::ProcessGone(s.pid); }, 2s));
            peers::KillAndReap(s.pid);
        }
    }
}

// tick makes the program print every 0.2 s. A new phone port restarts forwarding within 5 s on the
// same local port, which the ended first run freed. Setting the same phone port again starts
// nothing for a second.
TEST_F(IosUsb, PhonePortChangeRestartsForwardingAtTheNextOutput) {
    script("tick 0.2\n");
    const int local = peers::FreeTcpPort();
    startPrepareIOSUSBMirror(local, 100);
    ASSERT_TRUE(waitForStarts(1));
    std::this_thread::sleep_for(300ms);
    setIOSPhonePort(200);
    ASSERT_TRUE(waitForStarts(2, 5s));
    const auto s = starts();
    EXPECT_TRUE(peers::ProcessGone(s[0].pid));
    EXPECT_EQ(s[0].phone, 100);
    EXPECT_EQ(s[1].phone, 200);
    EXPECT_EQ(s[1].local, local);  // the port came free again
    // the same phone port again restarts nothing
    setIOSPhonePort(200);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_FALSE(peers::ProcessGone(s[1].pid));
}

// Whether the program is silent, ignores SIGTERM or keeps printing, stop and close must end it
// within 1.5 s without waiting for output. It must not be started again within the next 700 ms.
TEST_F(IosUsb, StopAndCloseEndTheForwardingProgramAtOnce) {
    const struct {
        const char* name;
        const char* script;
        void (*stop)();
    } cases[] = {
        {"silent, close", "", closeUSBManager},
        {"silent and deaf to SIGTERM, close", "ignore-term\n", closeUSBManager},
        {"silent, stop", "", stopPrepareIOSUSBMirror},
        {"talking, stop", "tick 0.1\n", stopPrepareIOSUSBMirror},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(state.File("starts").c_str());
        script(c.script);
        startPrepareIOSUSBMirror(peers::FreeTcpPort(), 62078);
        ASSERT_TRUE(waitForStarts(1));
        std::this_thread::sleep_for(300ms);  // the program is under way
        const int pid = starts().front().pid;
        c.stop();
        // without waiting for output; SIGKILL follows an unheeded SIGTERM
        EXPECT_TRUE(peers::WaitUntil([&] { return peers::ProcessGone(pid); }, 1500ms));
        peers::KillAndReap(pid);
        // and it is not started again
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(starts().size(), 1u);
    }
}

// The program announces one phone and exits at once, so the manager restarts it at least five
// times on the same local port. Every fifth pass it signals type 1 with (local, local).
// Availability is signalled only once through all the restarts.
TEST_F(IosUsb, EndedProgramIsRestartedAndThePortAnnouncedAgain) {
    script("say Number of available devices == 1\nexit 0\n");
    const int local = peers::FreeTcpPort();
    QSignalSpy spy(&relay, &SignalRelay::iosState);
    startPrepareIOSUSBMirror(local, 62078);
    ASSERT_TRUE(waitForStarts(5, 15s));
    for (const auto& s : starts())
        EXPECT_EQ(s.local, local);
    // every fifth pass on the same port tells the host the port again
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            for (const auto& p : ofType(spy, 1))
                if (p.first == local && p.second == local)
                    return true;
            return false;
        },
        10s));
    // the phone stays attached through the restarts: one signal
    EXPECT_EQ(ofType(spy, 2), (std::vector<std::pair<int, int>>{{1, 0}}));
}

// A start 700 ms after a stop must reuse the still-running preparation thread. The log shows the
// thread started once and one start that found m_bIsPreparingIOS set to 1. The new ports still
// reach the second run.
TEST_F(IosUsb, StartDuringTheGraceReusesThePreparationThread) {
    LogCatcher log;
    startPrepareIOSUSBMirror(peers::FreeTcpPort(), 62078);
    ASSERT_TRUE(waitForStarts(1));
    stopPrepareIOSUSBMirror();
    std::this_thread::sleep_for(700ms);
    const int local = peers::FreeTcpPort();
    startPrepareIOSUSBMirror(local, 1234);
    ASSERT_TRUE(waitForStarts(2));
    EXPECT_EQ(starts()[1].local, local);
    EXPECT_EQ(starts()[1].phone, 1234);
    EXPECT_EQ(log.count("prepareIOSUSBMirrorThread start"), 1);
    // the second start found the thread running
    int running = 0;
    // Matches an info line from USBManagerIOS for startPrepareIOSUSBMirror carrying that exact
    // text.
    for (const auto& line : log.lines())
        if (line.rfind("[info][USBManagerIOS:", 0) == 0 &&
            line.find(" startPrepareIOSUSBMirror]USBMangerIOS::startPrepareIOSUSBMirror "
                      "m_bIsPreparingIOS=1") != std::string::npos)
            ++running;
    EXPECT_EQ(running, 1);
}

// Without PAVOK_PHONE_PROGRAM_DIR, the manager looks only in the library's folder, which holds no
// forwarding program. A program planted under the working folder's device/iproxy.exe must not run
// during three logged passes.
TEST_F(IosUsb, ProgramPlantedInTheWorkingFolderNeverRuns) {
    unsetenv("PAVOK_PHONE_PROGRAM_DIR");
    peers::TempDir work;
    PlantedProgram planted(work, "device/iproxy.exe");
    LogCatcher log;
    startPrepareIOSUSBMirror(peers::FreeTcpPort(), 62078);
    // a few passes (the library's folder has no forwarding program)
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return log.count("prepareIOSUSBMirror set proxy done! localListenPort") >= 3; },
        10s));
    stopPrepareIOSUSBMirror();
    EXPECT_FALSE(planted.ran());
}

}  // namespace
