// brindo_host, the SDK's host program, as a user runs it: bad command lines
// refused with exit 2, each failure of a run (server, URL, recording,
// camera, display) ended by its own exit code and one line on standard
// error, and SIGINT or SIGTERM during a push or a play stopping it cleanly
// with 128 + the signal, leaving no process behind. The program runs in a
// private network namespace of its own (a name that cannot be resolved
// asks no resolver beyond it), against nginx's RTMP module; the engine
// stand-in plays out through SDL's dummy driver, so SDL's start-up is on
// the road the signals take.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "peers/brindo.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/netns.h"
#include "peers/nginx.h"
#include "peers/ports.h"
#include "peers/process.h"

using namespace std::chrono_literals;

namespace {

// The bound on a run that should end at once or on its own failure: far
// beyond what the host needs, and far below the --seconds it was given.
constexpr auto kPromptly = 45s;
constexpr const char* kLongRun = "600";

class HostProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peers::EnterPrivateNetwork()) << "needs root";
        // Whatever the host leaves running becomes a child of this program,
        // where the test can see it.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        nginx_ = std::make_unique<peers::NginxRtmp>();
        ASSERT_TRUE(nginx_->ready()) << nginx_->log();
        ASSERT_TRUE(standins_.Cameras({{200, "640x480"}}));
        // No play-out file: the mix goes to SDL's (dummy) device.
        ASSERT_TRUE(standins_.AudioEngine("mic tone=1000\n"));
    }

    // brindo_host with its output collected, its log in the test's folder.
    std::unique_ptr<peers::Process> StartHost(const std::vector<std::string>& args,
                                              const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {BRINDO_HOST};
        argv.insert(argv.end(), args.begin(), args.end());
        return StartProgram(argv, env, false);
    }
    std::unique_ptr<peers::Process> StartProgram(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env, bool input) {
        peers::ProcessOptions options = peers::Collect();
        options.env = env;
        options.env.push_back("PAVOK_BRINDO_LOG_DIR=" + folder_.File("log"));
        options.env.push_back("SDL_AUDIODRIVER=dummy");
        options.input_pipe = input;
        return std::make_unique<peers::Process>(argv, options);
    }

    // The processes of ours besides nginx and the peers the test started.
    std::vector<pid_t> LeftBehind(std::vector<pid_t> peers = {}) const {
        peers.push_back(nginx_->pid());
        std::vector<pid_t> left;
        for (pid_t child : peers::ChildProcesses(getpid()))
            if (std::find(peers.begin(), peers.end(), child) == peers.end())
                left.push_back(child);
        return left;
    }

    std::string Url() const { return nginx_->Url("live", "x"); }

    peers::TempDir folder_{"host-program"};
    peers::BrindoStandIns standins_{folder_.path(), QUOR_LIBRARY};
    std::unique_ptr<peers::NginxRtmp> nginx_;
};

// The host the guide shows publishes, and stops at Enter.
TEST_F(HostProgram, TheGuidesHostPublishesUntilEnter) {
    auto host = StartProgram({GUIDE_HOST, Url()}, {}, true);
    ASSERT_TRUE(host->WaitFor("event 1002 ", 60s)) << host->output() << nginx_->log();
    // Camera 0 opened, whichever came first.
    ASSERT_TRUE(host->WaitFor("event 1003 EVT_PARAM1=0", 60s)) << host->output();
    ASSERT_TRUE(host->Write("\n"));
    EXPECT_EQ(host->Wait(kPromptly), 0) << host->output();
    EXPECT_EQ(LeftBehind(), std::vector<pid_t>{});
}

// Where the SDK finds no camera, the guide's host says so and ends before
// it starts a session.
TEST_F(HostProgram, TheGuidesHostEndsWithoutACamera) {
    peers::WriteText(folder_.File("broken-cameras.txt"), "camera name=A\nnonsense here\n");
    auto host = StartProgram({GUIDE_HOST, Url()},
                             {"PAVOK_CAMERA_SCRIPT=" + folder_.File("broken-cameras.txt")}, true);
    EXPECT_EQ(host->Wait(kPromptly), 1) << host->output();
    EXPECT_NE(host->output().find("no camera found"), std::string::npos) << host->output();
    EXPECT_EQ(host->output().find("event "), std::string::npos) << host->output();
}

// A host that calls exit() while the camera's thread delivers pictures (and
// a push runs) ends with its own status and nothing else: the exit handlers
// free nothing those threads still use (the address sanitizer reports a
// use after free). The host's own library holds the exit, after the SDK's
// static objects are gone, until more pictures have come through.
TEST_F(HostProgram, AHostThatExitsWithTheCameraRunningEndsCleanly) {
    const std::vector<std::vector<std::string>> cases = {{EXIT_HOST}, {EXIT_HOST, Url()}};
    for (const std::vector<std::string>& argv : cases) {
        SCOPED_TRACE(argv.size() == 1 ? "camera" : "camera and push");
        auto host = StartProgram(argv, {}, false);
        EXPECT_EQ(host->Wait(kPromptly), 0) << host->output();
        const std::string output = host->output();
        EXPECT_NE(output.find("exiting\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
        // The session's threads ran on through the exit handlers.
        const char kDuring[] = "pictures during the exit ";
        const size_t during = output.find(kDuring);
        ASSERT_NE(during, std::string::npos) << output;
        EXPECT_GT(std::atoi(output.c_str() + during + sizeof kDuring - 1), 0) << output;
        EXPECT_EQ(LeftBehind(), std::vector<pid_t>{});
    }
}

// A command line the host refuses before it starts anything, and the words
// its one line on standard error must hold.
struct RefusedLine {
    std::vector<std::string> args;
    std::string says;
};

TEST_F(HostProgram, RefusesBadCommandLinesWithExitTwoAndOneLine) {
    const std::string url = Url();
    const std::vector<RefusedLine> table = {
        {{}, "usage: brindo_host push"},
        {{"record"}, "unknown mode \"record\""},
        {{"push", "--bogus", "1"}, "unknown option --bogus"},
        {{"play", "--url", url, "--bogus"}, "unknown option --bogus"},
        {{"push", "--url", url, "--seconds", "abc"}, "--seconds takes a whole number"},
        {{"push", "--url", url, "--seconds", "5s"}, "--seconds takes a whole number"},
        {{"play", "--url", url, "--seconds", "-1"}, "--seconds takes a whole number"},
        {{"play", "--url", url, "--type", "2"}, "--type takes a whole number from 0 to 1"},
        {{"play", "--url", url, "--format", ""}, "--format takes a whole number"},
        {{"push", "--url", url, "--preset", "9"}, "--preset takes a whole number from 1 to 7"},
        {{"push", "--url", url, "--source", "tv"}, "--source takes camera, screen or none"},
        {{"push", "--url", url, "--report-proxy", "127.0.0.1"}, "--report-proxy takes HOST:PORT"},
        {{"push", "--url", url, "--report-proxy", "h:99999"}, "--report-proxy takes HOST:PORT"},
        {{"push", "--url", url, "--window=1"}, "--window takes no value"},
        {{"push", "--url"}, "--url needs a value"},
        {{"push", "--seconds", "3"}, "--url is needed"},
        {{"play"}, "--url is needed"},
        {{"play", url}, "unexpected argument"},
    };
    for (const RefusedLine& line : table) {
        std::string command;
        for (const std::string& arg : line.args)
            command += " " + arg;
        auto host = StartHost(line.args);
        EXPECT_EQ(host->Wait(kPromptly), 2) << command << "\n" << host->output();
        EXPECT_NE(host->output().find(line.says), std::string::npos) << command << "\n"
                                                                     << host->output();
        EXPECT_EQ(host->output().find("ready"), std::string::npos) << command;
    }
}

TEST_F(HostProgram, HelpOfEveryModeListsEveryOptionAndExitCode) {
    const std::vector<std::string> words = {
        "push",       "play",    "--url",    "--seconds",      "--source",     "--camera",
        "--preset",   "--ratio", "--record", "--report-proxy", "--nearest-ip", "--window",
        "--stdin",    "--type",  "--format", "start-push",     "snapshot",     "out_1.mp4",
        "exit codes", "130",     "143"};
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"-h"},
                                               {"push", "--help"},
                                               {"play", "--help"},
                                               {"push", "--url", Url(), "--help"}}) {
        auto host = StartHost(args);
        ASSERT_EQ(host->Wait(kPromptly), 0) << args[0] << "\n" << host->output();
        for (const std::string& word : words)
            EXPECT_NE(host->output().find(word), std::string::npos) << word << " for " << args[0];
        EXPECT_EQ(host->output().find("ready"), std::string::npos);
    }
}

// A run that cannot do what it was asked: the code it must end with, long
// before its --seconds, and the words of its line.
struct FailedRun {
    const char* name;
    std::vector<std::string> args;  // @URL@: the nginx stream, @DIR@: a folder
    std::vector<std::string> env;
    int code;
    std::string says;
};

// Its name, for the test's listing.
void PrintTo(const FailedRun& run, std::ostream* out) {
    *out << run.name;
}

class HostProgramFailure : public HostProgram, public ::testing::WithParamInterface<FailedRun> {
protected:
    std::string Fill(std::string text) {
        // One closed port for the run's arguments and its line alike.
        if (closed_port_ == 0)
            closed_port_ = peers::FreeTcpPort();
        for (const auto& [mark, value] :
             {std::pair<std::string, std::string>{"@URL@", Url()},
              {"@DIR@", folder_.path()},
              {"@CLOSED@", "rtmp://127.0.0.1:" + std::to_string(closed_port_) + "/live/x"}})
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
                text.replace(at, mark.size(), value);
        return text;
    }

    int closed_port_ = 0;
};

TEST_P(HostProgramFailure, EndsWithItsCodeAndOneLine) {
    const FailedRun& run = GetParam();
    peers::WriteText(folder_.File("broken-cameras.txt"), "camera name=A\nnonsense here\n");
    std::vector<std::string> args, env;
    for (const std::string& arg : run.args)
        args.push_back(Fill(arg));
    for (const std::string& entry : run.env)
        env.push_back(Fill(entry));
    auto host = StartHost(args, env);
    ASSERT_EQ(host->Wait(kPromptly), run.code) << host->output();
    const std::string output = host->output();
    const size_t said = output.find("brindo_host " + args[0] + ": " + Fill(run.says));
    EXPECT_NE(said, std::string::npos) << output;
    // The end is told once, after the summary of what the run saw.
    EXPECT_EQ(output.find("brindo_host " + args[0] + ": ", said + 1), std::string::npos) << output;
    EXPECT_EQ(LeftBehind(), std::vector<pid_t>{});
}

// A refused connection, a URL of another protocol, a text that is no URL,
// a port out of range: each run's line names its own cause.
const FailedRun kFailedRuns[] = {
    {"PushToAClosedPort",
     {"push", "--url", "@CLOSED@", "--seconds", kLongRun},
     {},
     3,
     "cannot connect to @CLOSED@: Connection refused (event 1102)"},
    {"PushToANonUrl",
     {"push", "--url", "not a url", "--seconds", kLongRun},
     {},
     3,
     "cannot connect to not a url: not a URL (one reads rtmp://HOST[:PORT]/APP/STREAM)"},
    {"PushToAnHttpUrl",
     {"push", "--url", "http://127.0.0.1/live/x", "--seconds", kLongRun},
     {},
     3,
     "cannot connect to http://127.0.0.1/live/x: the SDK speaks rtmp:// (and rtmpt://), not "
     "http://"},
    {"PushToAPortOutOfRange",
     {"push", "--url", "rtmp://127.0.0.1:99999/live/x", "--seconds", kLongRun},
     {},
     3,
     "cannot connect to rtmp://127.0.0.1:99999/live/x: the port is not a number from 1 to 65535"},
    {"PlayFromANonUrl",
     {"play", "--url", "127.0.0.1/live/x", "--seconds", kLongRun},
     {},
     3,
     "cannot connect to 127.0.0.1/live/x: not a URL"},
    {"PushToAnUnknownHost",
     {"push", "--url", "rtmp://no-such-host.invalid/live/x", "--seconds", kLongRun},
     {},
     3,
     "cannot resolve the server's name in rtmp://no-such-host.invalid/live/x"},
    {"PlayFromAClosedPort",
     {"play", "--url", "@CLOSED@", "--seconds", kLongRun},
     {},
     3,
     "cannot connect to @CLOSED@: Connection refused (event 2103)"},
    {"PlayFromAnUnknownHost",
     {"play", "--url", "rtmp://no-such-host.invalid/live/x", "--seconds", kLongRun},
     {},
     3,
     "cannot connect to rtmp://no-such-host.invalid/live/x: cannot resolve no-such-host.invalid: "},
    {"RecordIntoAMissingFolder",
     {"push", "--url", "@URL@", "--record", "@DIR@/missing/out.mp4", "--seconds", kLongRun},
     {},
     5,
     "cannot create the recording @DIR@/missing/out.mp4"},
    {"PlayWhereNothingIsPublished",
     {"play", "--url", "@URL@", "--seconds", "3"},
     {},
     4,
     "nothing arrived from "},
    {"PushWithABrokenCameraScript",
     {"push", "--url", "@URL@", "--seconds", kLongRun},
     {"PAVOK_CAMERA_SCRIPT=@DIR@/broken-cameras.txt"},
     6,
     "no camera 0: the SDK found 0"},
    {"PushFromACameraThatDoesNotExist",
     {"push", "--url", "@URL@", "--camera", "1"},
     {},
     6,
     "no camera 1: the SDK found 1"},
    {"PushWindowWithoutDisplay",
     {"push", "--url", "@URL@", "--window"},
     {"DISPLAY="},
     7,
     "cannot open the X display (DISPLAY is not set) for --window"},
    {"PushScreenWithoutDisplay",
     {"push", "--url", "@URL@", "--source", "screen"},
     {"DISPLAY="},
     7,
     "cannot open the X display (DISPLAY is not set) for --source screen"},
    {"PlayWindowWithoutDisplay",
     {"play", "--url", "@URL@", "--window"},
     {"DISPLAY=:9"},
     7,
     "cannot open the X display \":9\" for --window"},
};

INSTANTIATE_TEST_SUITE_P(Runs, HostProgramFailure, ::testing::ValuesIn(kFailedRuns),
                         [](const auto& run) { return std::string(run.param.name); });

class HostProgramSignal : public HostProgram, public ::testing::WithParamInterface<int> {};

TEST_P(HostProgramSignal, PushStopsCleanlyWithItsCode) {
    const int signal = GetParam();
    auto host = StartHost({"push", "--url", Url(), "--seconds", kLongRun});
    ASSERT_TRUE(host->WaitFor("event 1002 ", 60s)) << host->output() << nginx_->log();
    host->Signal(signal);
    ASSERT_EQ(host->Wait(kPromptly), 128 + signal) << host->output();
    const std::string output = host->output();
    // A death by the signal would also read 128 + signal: the summary and
    // the line come only from a host that stopped its session itself.
    EXPECT_NE(output.find("\nsummary events="), std::string::npos) << output;
    EXPECT_NE(output.find(std::string("brindo_host push: stopped by ") +
                          (signal == SIGINT ? "SIGINT" : "SIGTERM")),
              std::string::npos)
        << output;
    EXPECT_EQ(LeftBehind(), std::vector<pid_t>{});
}

TEST_P(HostProgramSignal, PlayStopsCleanlyWithItsCode) {
    const int signal = GetParam();
    peers::ClipOptions clip;
    clip.seconds = 120;
    clip.realtime = true;
    clip.progress = folder_.File("progress.txt");
    peers::Process publisher(peers::ClipCommand(clip, Url()),
                             peers::LogTo(folder_.File("publisher.txt")));
    // A play of a stream with no media yet ends at its read bound: the host
    // starts once a slow publisher's pictures flow.
    ASSERT_TRUE(peers::WaitUntilPicturesFlow(clip.progress, 60s))
        << peers::ReadText(folder_.File("publisher.txt"));
    auto host = StartHost({"play", "--url", Url(), "--seconds", kLongRun});
    ASSERT_TRUE(host->WaitFor("\nvideo 320x240 1", 60s))
        << host->output() << peers::ReadText(folder_.File("publisher.txt"));
    host->Signal(signal);
    ASSERT_EQ(host->Wait(kPromptly), 128 + signal) << host->output();
    const std::string output = host->output();
    EXPECT_NE(output.find("\nsummary events="), std::string::npos) << output;
    EXPECT_NE(output.find(std::string("brindo_host play: stopped by ") +
                          (signal == SIGINT ? "SIGINT" : "SIGTERM")),
              std::string::npos)
        << output;
    EXPECT_EQ(LeftBehind({publisher.pid()}), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, HostProgramSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& each) {
                             return std::string(each.param == SIGINT ? "Sigint" : "Sigterm");
                         });

}  // namespace
