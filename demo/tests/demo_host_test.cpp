// The demo host as a user runs it: its arguments, how it ends on SIGINT and
// SIGTERM on both roads, and its named objects. The phone road runs in a
// network namespace of its own (the source listens on the fixed port 1935;
// needs root, as the tests run), started as a session leader, so that a
// signal to its process group is what a terminal's Ctrl-C sends and
// whatever it leaves behind is found by its session.
#include <peers/files.h>
#include <peers/netns.h>
#include <peers/process.h>
#include <peers/wait.h>

#include <winobj_pipe.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Failure bounds only, for a loaded machine and a sanitizer build.
constexpr auto kArgumentsBound = 120s;
constexpr auto kPicturesBound = 180s;
constexpr auto kShutdownBound = 180s;

const char kPhoneStreamPipe[] = "\\\\.\\pipe\\\\.pipephone_stream_pipe";

std::vector<std::string> HostArgv(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {DEMO_HOST};
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

// The host started as a session leader, in `network` when given.
peers::Process StartHost(const std::vector<std::string> &args,
			 const peers::NetworkNamespace *network,
			 std::vector<std::string> env = {})
{
	std::vector<std::string> argv = {"setsid"};
	for (const std::string &a : HostArgv(args))
		argv.push_back(a);
	if (network)
		argv = network->Wrap(argv);
	peers::ProcessOptions options = peers::Collect();
	options.env = std::move(env);
	return peers::Process(argv, options);
}

std::set<std::string> FolderEntries(const std::string &path)
{
	std::set<std::string> names;
	DIR *dir = opendir(path.c_str());
	if (!dir)
		return names;
	while (struct dirent *e = readdir(dir)) {
		const std::string name = e->d_name;
		if (name != "." && name != "..")
			names.insert(name);
	}
	closedir(dir);
	return names;
}

bool Exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// The frames in the phone road's summary line, or -1 without one.
long FramesReceived(const std::string &output)
{
	std::smatch m;
	static const std::regex summary(
		R"(frames received (\d+), picture \d+x\d+)");
	return std::regex_search(output, m, summary) ? std::stol(m[1]) : -1;
}

std::string ObjectsFolder(const std::string &output)
{
	std::smatch m;
	static const std::regex line(R"(named objects in (\S+))");
	return std::regex_search(output, m, line) ? m[1].str() : "";
}

// ---- arguments ----

struct RefusedCase {
	const char *name;
	std::vector<std::string> args;
	const char *says;
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
	*os << c.name;
}

class DemoHostArguments : public ::testing::TestWithParam<RefusedCase> {};

// Refused before anything starts: status 2, the reason, the usage, and no
// folder made in the working folder.
TEST_P(DemoHostArguments, RefusedWithStatusTwoBeforeAnythingStarts)
{
	const RefusedCase &c = GetParam();
	peers::TempDir work;
	peers::WriteText(work.File("a-file"), "not a folder\n");
	std::vector<std::string> args;
	for (const std::string &a : c.args)
		args.push_back(a == "@FILE@" ? work.File("a-file") : a);
	peers::ProcessOptions options = peers::Collect();
	options.cwd = work.path();
	peers::Process host(HostArgv(args), options);
	ASSERT_TRUE(host.started());
	EXPECT_EQ(host.Wait(kArgumentsBound), 2);
	EXPECT_NE(host.output().find(c.says), std::string::npos)
		<< host.output();
	EXPECT_NE(host.output().find("usage: demo_host"), std::string::npos)
		<< host.output();
	EXPECT_EQ(FolderEntries(work.path()), std::set<std::string>{"a-file"});
}

const RefusedCase kRefused[] = {
	{"seconds_not_a_number", {"-t", "abc"}, "-t wants whole seconds"},
	{"seconds_with_a_tail", {"-t", "5s"}, "-t wants whole seconds"},
	{"seconds_zero", {"-t", "0"}, "-t wants whole seconds"},
	{"seconds_negative",
	 {"--effects", "-t", "-3"},
	 "-t wants whole seconds"},
	{"seconds_missing", {"-t"}, "-t wants a value"},
	{"out_names_a_file", {"--out", "@FILE@"}, "--out names a file"},
	{"out_empty", {"--out", ""}, "--out wants a folder"},
	{"unknown_option", {"--bogus", "1"}, "unknown option \"--bogus\""},
	{"reverse_not_an_address",
	 {"--reverse", "phone:1937"},
	 "--reverse wants a dotted IPv4"},
	{"reverse_port_out_of_range",
	 {"--reverse", "10.0.0.7:70000"},
	 "--reverse wants"},
	{"effects_with_a_phone",
	 {"--effects", "--wait"},
	 "--effects takes no --wait"},
	{"wait_and_reverse",
	 {"--wait", "--reverse", "10.0.0.7:1937"},
	 "not both"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DemoHostArguments,
			 ::testing::ValuesIn(kRefused),
			 [](const auto &param_info) {
				 return std::string(param_info.param.name);
			 });

TEST(DemoHostHelp, ListsEveryOptionAndTheExitStatuses)
{
	for (const char *ask : {"--help", "-h"}) {
		std::string output;
		EXPECT_EQ(peers::RunForOutput(HostArgv({ask}), kArgumentsBound,
					      &output),
			  0)
			<< ask;
		for (const char *part :
		     {"-t SECONDS", "--out DIR", "--wait",
		      "--reverse ADDRESS:PORT", "--effects", "-v", "--help",
		      "WINOBJ_DIR", "130", "143", "2 bad arguments"})
			EXPECT_NE(output.find(part), std::string::npos)
				<< ask << " lacks " << part;
	}
}

// ---- stopping ----

struct StopCase {
	const char *name;
	int signal;
	bool to_group; // a terminal's Ctrl-C: the host, the stand-in and all
	int status;
};

void PrintTo(const StopCase &c, std::ostream *os)
{
	*os << c.name;
}

class DemoHostStops : public ::testing::TestWithParam<StopCase> {};

// Once pictures arrive, a stop signal ends the run as its end would: the
// stand-in, the source and the core shut down before the core's X server,
// the summary is printed, the status is the signal's, and nothing of the
// run is left: no process of its session (Xvfb, ffmpeg), no named-object
// folder.
TEST_P(DemoHostStops, PhoneRoadShutsDownPrintsItsSummaryAndLeavesNothing)
{
	const StopCase &c = GetParam();
	peers::NetworkNamespace network("demostop");
	ASSERT_TRUE(network.ok());
	peers::TempDir out;
	peers::Process host =
		StartHost({"-t", "600", "--out", out.path()}, &network);
	ASSERT_TRUE(host.started());
	ASSERT_TRUE(host.WaitFor("snapshot ", kPicturesBound)) << host.output();
	const pid_t session = host.pid();
	ASSERT_EQ(kill(c.to_group ? -session : session, c.signal), 0);

	EXPECT_EQ(host.Wait(kShutdownBound), c.status) << host.output();
	const std::string output = host.output();
	EXPECT_NE(output.find("stopping: a stop signal came"), std::string::npos)
		<< output;
	EXPECT_GT(FramesReceived(output), 0) << output;
	EXPECT_NE(output.find("state 6: destroyed"), std::string::npos)
		<< output;
	EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
	EXPECT_TRUE(peers::ProcessesInSession(session).empty())
		<< "left behind";
	const std::string objects = ObjectsFolder(output);
	ASSERT_FALSE(objects.empty()) << output;
	EXPECT_FALSE(Exists(objects)) << objects;
	EXPECT_TRUE(Exists(out.File("snapshot-01.png")));
	for (pid_t left : peers::ProcessesInSession(session))
		peers::KillAndReap(left);
}

const StopCase kStops[] = {
	{"ctrl_c_to_the_group", SIGINT, true, 130},
	{"sigterm_to_the_host", SIGTERM, false, 143},
	{"sigterm_to_the_group", SIGTERM, true, 143},
};

INSTANTIATE_TEST_SUITE_P(Signals, DemoHostStops, ::testing::ValuesIn(kStops),
			 [](const auto &param_info) {
				 return std::string(param_info.param.name);
			 });

// The effects road too: a Ctrl-C once the SDK runs ends it with its
// figures line and status 130; the output folder holds at most the two
// snapshots, and the working folder with the intermediate pictures is gone.
TEST(DemoHostEffectsStops,
     CtrlCEndsTheRoadWithItsFiguresAndLeavesOnlyTheSnapshots)
{
	peers::TempDir out, tmp;
	peers::Process host =
		StartHost({"--effects", "-t", "600", "--out", out.path()},
			  nullptr, {"TMPDIR=" + tmp.path()});
	ASSERT_TRUE(host.started());
	ASSERT_TRUE(host.WaitFor("effects: core ", kPicturesBound))
		<< host.output();
	const pid_t session = host.pid();
	ASSERT_EQ(kill(-session, SIGINT), 0);

	EXPECT_EQ(host.Wait(kShutdownBound), 130) << host.output();
	EXPECT_NE(host.output().find("effects: frames processed"),
		  std::string::npos)
		<< host.output();
	EXPECT_TRUE(peers::ProcessesInSession(session).empty())
		<< "left behind";
	for (const std::string &name : FolderEntries(out.path()))
		EXPECT_TRUE(name == "effects-before.png" ||
			    name == "effects-after.png")
			<< name;
	EXPECT_TRUE(FolderEntries(tmp.path()).empty());
}

// A whole effects run writes the two snapshots the README names and
// nothing else, beside a phone run's snapshots, which stay.
TEST(DemoHostEffectsOutput, OnlyTheTwoSnapshotsAndThePhoneSnapshotsStay)
{
	peers::TempDir out, tmp;
	peers::WriteText(out.File("snapshot-01.png"), "a phone run's\n");
	peers::Process host =
		StartHost({"--effects", "-t", "1", "--out", out.path()},
			  nullptr, {"TMPDIR=" + tmp.path()});
	ASSERT_TRUE(host.started());
	EXPECT_EQ(host.Wait(kShutdownBound), 0) << host.output();
	EXPECT_EQ(FolderEntries(out.path()),
		  (std::set<std::string>{"effects-after.png",
					 "effects-before.png",
					 "snapshot-01.png"}))
		<< host.output();
	EXPECT_TRUE(FolderEntries(tmp.path()).empty());
}

// ---- named objects ----

// Two demos at once, each in a network of its own: before, both created
// their phone-stream pipe in the user's one folder and the second failed.
TEST(DemoHostObjects, TwoHostsInSeparateNetworksRunSideBySide)
{
	peers::NetworkNamespace first_network("demoa"), second_network("demob");
	ASSERT_TRUE(first_network.ok());
	ASSERT_TRUE(second_network.ok());
	peers::TempDir first_out, second_out;
	peers::Process first = StartHost(
		{"-t", "600", "--out", first_out.path()}, &first_network);
	ASSERT_TRUE(first.WaitFor("snapshot ", kPicturesBound))
		<< first.output();
	peers::Process second = StartHost(
		{"-t", "600", "--out", second_out.path()}, &second_network);
	// A host's standard output and error (and its stand-in phone's) go to
	// one pipe that is read only while the test looks at that host: the
	// first one's is read meanwhile, else its threads stop at their next
	// log line once the pipe is full.
	ASSERT_TRUE(peers::WaitUntil(
		[&] {
			first.output();
			return second.WaitFor("snapshot ", 100ms);
		},
		kPicturesBound))
		<< second.output();
	EXPECT_NE(ObjectsFolder(first.output()),
		  ObjectsFolder(second.output()));
	for (peers::Process *host : {&first, &second})
		host->Signal(SIGTERM);
	for (peers::Process *host : {&first, &second}) {
		EXPECT_EQ(host->Wait(kShutdownBound), 143) << host->output();
		EXPECT_GT(FramesReceived(host->output()), 0) << host->output();
	}
}

// A folder the user names is used as it is and kept; when another host's
// pipe is there, the error names the folder and the setting that moves it.
TEST(DemoHostObjects, TakenPipeIsReportedWithTheFolderAndTheSetting)
{
	peers::NetworkNamespace network("demotaken");
	ASSERT_TRUE(network.ok());
	peers::TempDir objects, out;
	ASSERT_EQ(chmod(objects.path().c_str(), 0700), 0);
	setenv("WINOBJ_DIR", objects.path().c_str(), 1);
	winobj_pipe *taken = nullptr;
	ASSERT_EQ(winobj_pipe_create(kPhoneStreamPipe, &taken), 0);
	unsetenv("WINOBJ_DIR");

	peers::Process host = StartHost({"--out", out.path()}, &network,
					{"WINOBJ_DIR=" + objects.path()});
	EXPECT_EQ(host.Wait(kShutdownBound), 1) << host.output();
	EXPECT_NE(host.output().find("cannot create the phone-stream pipe in " +
				     objects.path()),
		  std::string::npos)
		<< host.output();
	EXPECT_NE(host.output().find("WINOBJ_DIR sets the named-object folder"),
		  std::string::npos);
	winobj_pipe_close(taken);
	EXPECT_TRUE(Exists(objects.path()));
}

} // namespace
