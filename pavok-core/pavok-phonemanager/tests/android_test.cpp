// Android side: port reversal through a scripted adb (and Debian's real
// one), device events from the helper library's stand-in, start-up and
// closing.
#include <gtest/gtest.h>
#include <mobrex_script.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ConnectManagerUSB.h"
#include "pavok-phonemanager.h"
#include "signal_relay.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Each test places one line like this in the scripted adb's "devices" file, so every expected
// reverse call below is aimed at serial ABC123 through "-s ABC123".
const std::string kDeviceLine =
    "ABC123 device product:sdk model:Pixel device:generic transport_id:1";
// These are whole argument lines as the scripted adb records them in its "calls" file. Tests
// compare complete lines, so a change in argument order or spacing in the manager makes them fail.
const char kRebind[] = "-s ABC123 reverse --no-rebind tcp:1935 tcp:1935";
const char kRemove[] = "-s ABC123 reverse --remove tcp:1935";
const char kReverse[] = "-s ABC123 reverse tcp:1935 tcp:1935";
const char kList[] = "-s ABC123 reverse --list";
// A phone that refuses to set up a reversal through "--no-rebind".
const char kRefused[] = "adb: error: cannot bind listener: closed\n";

// Points PATH at a folder holding only a link to the scripted adb, and FAKE_ADB_DIR at a temporary
// folder. The scripted adb reads its answers from that folder and appends one line per call to
// "calls".
class AndroidUsb : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears counts and settings from earlier tests, so counts such as
        // mobrex_script_count("create") start from zero in each test.
        mobrex_script_reset();
        setenv("FAKE_ADB_DIR", adb.path().c_str(), 1);
        originalPath = getenv("PATH") ? getenv("PATH") : "";
        // The link folder is put in front of the original PATH so it is found before any real adb.
        // DebiansRealAdbWithoutAPhoneReportsNoDevice restores originalPath to reach the real one.
        setenv("PATH", (fakeBin.path() + ":" + originalPath).c_str(), 1);
        makeLink(fakesDir() + "/adb", fakeBin.File("adb"));
    }
    void TearDown() override {
        // Closing first ends every program the manager started and uninitialises the Android side.
        // The next test, and its start-up counts, therefore begins from a closed manager.
        closeUSBManager();
        setenv("PATH", originalPath.c_str(), 1);
    }

    // Runs one asynchronous check and returns the state it signals.
    int checkOnce() {
        // The spy is made before the call so that a signal emitted quickly on the library's thread
        // is not missed. Only the first state is returned. -1 means no signal came within 20 s; it
        // is a value none of the states 0, 1 or 2 uses.
        QSignalSpy spy(&relay, &SignalRelay::androidState);
        asyncCheckAndroidUSBMirrorReady();
        if (!peers::WaitUntil([&] { return spy.count() >= 1; }, 20s))
            return -1;
        return spy.takeFirst().at(0).toInt();
    }

    std::vector<std::string> calls() { return readLines(adb.File("calls")); }

    void waitInitialised() {
        // initAndroidUSB returns before start-up ends because start-up runs on its own thread, so
        // the flag is polled for up to 10 s.
        ASSERT_TRUE(peers::WaitUntil([] { return getAndroidInstance()->isInitialised(); }, 10s));
    }

    peers::TempDir adb;
    peers::TempDir fakeBin;
    std::string originalPath;
    SignalRelay relay;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// `expected` appears in `v` in this order (other lines may come between).
bool inOrder(const std::vector<std::string>& v, const std::vector<std::string>& expected) {
    // Each expected line is searched for only after the previous match, so repeated entries need
    // repeated calls. For example, {kRebind, kRebind} against {devices -l, kRebind, kList,
    // kRebind} matches index 1 and then index 3. Against a single kRebind it returns false. An
    // empty `expected` returns true.
    auto it = v.begin();
    for (const auto& e : expected) {
        it = std::find(it, v.end(), e);
        if (it == v.end())
            return false;
        ++it;
    }
    return true;
}

// Holds one row of the parameterised preparation test. `eol` is the line-end style the scripted
// adb writes ("lf", "crlf" or "lfcr"). `reversed` lists serials whose reversal is already in
// place. `norebind` is printed for "--no-rebind" calls; nullptr leaves that file unwritten.
// `forbiddenCalls` are substrings that no recorded call may contain.
struct PrepareCase {
    const char* name;
    // what the scripted adb knows and answers
    std::string devices, eol, reversed, help;  // help empty: its usage text
    const char* norebind;
    std::string reverseOutput;
    // what the preparation does
    int status;
    std::vector<std::string> expectedCalls;  // in this order
    std::vector<std::string> forbiddenCalls;
};

// Lets gtest print the case name in failure messages instead of the raw bytes of the struct.
void PrintTo(const PrepareCase& c, std::ostream* os) {
    *os << c.name;
}

// Has extra spaces after the serial and a "usb:" field before "product:". The case using it still
// expects the calls for serial ABC123, so parsing cannot rely on fixed field positions.
const std::string kUsbLine = "ABC123     device usb:1-1 product:sdk model:Pixel transport_id:2";
// Two phones with XYZ789 listed first. OneOfTwoPhonesReversed expects each phone to get its own
// "--no-rebind" call, in listed order.
const std::string kTwoPhones =
    "XYZ789 device product:a model:b device:c transport_id:4\n" + kDeviceLine;
const char kOtherRebind[] = "-s XYZ789 reverse --no-rebind tcp:1935 tcp:1935";
const char kUnknownReverse[] = "adb: unknown command reverse\n";
const char kDebianHelp[] = "adb: reverse requires an argument\n";
const char kReverseError[] = "adb: error: more than one device/emulator\n";

// clang-format off
const PrepareCase kPrepareCases[] = {
    {"NoDevice", "", "lf", "", "", nullptr, "", 1, {"devices -l", "devices -l"}, {"reverse"}},
    {"ReversalAlreadyInPlace", kDeviceLine, "lf", "ABC123\n", "", nullptr, "", 0,
     {"devices -l", kRebind}, {kRemove, kReverse}},
    {"ReversedByRemoveAndReverse", kDeviceLine, "lf", "", "", kRefused, "", 0,
     {"devices -l", kRebind, kRebind, kList, "devices -l", "reverse", kRemove, kReverse,
      kRebind, kRebind, kList}, {}},
    {"CrLfLineEnds", kDeviceLine, "crlf", "", "", kRefused, "", 0, {kRemove, kReverse}, {}},
    {"LfCrLineEnds", kDeviceLine, "lfcr", "", "", kRefused, "", 0, {kRemove, kReverse}, {}},
    {"UsbPortBeforeProduct", kUsbLine, "lf", "", "", kRefused, "", 0, {kRemove, kReverse}, {}},
    {"AdbWithoutPortReversal", kDeviceLine, "lf", "", kUnknownReverse, kRefused, "", 2,
     {"reverse"}, {kRemove, kReverse}},
    {"DebianAdbHelpText", kDeviceLine, "lf", "", kDebianHelp, kRefused, "", 0,
     {"reverse", kRemove, kReverse}, {}},
    {"ReversePrintsAnError", kDeviceLine, "lf", "", "", kRefused, kReverseError, 1,
     {kRemove, kReverse}, {}},
    {"UnauthorizedPhoneIsNoDevice", "ABC123 unauthorized usb:1-1 transport_id:3", "lf", "", "",
     nullptr, "", 1, {"devices -l", "devices -l"}, {kRebind}},
    {"OneOfTwoPhonesReversed", kTwoPhones, "crlf", "ABC123\n", "", nullptr, "", 0,
     {kOtherRebind, kRebind}, {kRemove}},
};
// clang-format on

class AndroidPrepare : public AndroidUsb, public ::testing::WithParamInterface<PrepareCase> {};

// Each row fills the scripted adb's answer files and checks three things: the signalled state, the
// order of the expected calls, and that no forbidden substring appears. In NoDevice, the forbidden
// "reverse" rules out any reversal call, and "devices -l" must appear twice.
TEST_P(AndroidPrepare, StatusFollowsWhatAdbAnswers) {
    const PrepareCase& c = GetParam();
    peers::WriteText(adb.File("devices"), c.devices + "\n");
    peers::WriteText(adb.File("eol"), c.eol);
    peers::WriteText(adb.File("reversed"), c.reversed);
    // Without a "help" file, the scripted adb answers a bare "reverse" with its own usage text.
    if (!c.help.empty())
        peers::WriteText(adb.File("help"), c.help);
    if (c.norebind)
        peers::WriteText(adb.File("norebind"), c.norebind);
    peers::WriteText(adb.File("reverse_output"), c.reverseOutput);

    EXPECT_EQ(checkOnce(), c.status);
    const auto seen = calls();
    EXPECT_TRUE(inOrder(seen, c.expectedCalls)) << ::testing::PrintToString(seen);
    for (const auto& f : c.forbiddenCalls)
        for (const auto& line : seen)
            EXPECT_EQ(line.find(f), std::string::npos) << line;
}

// Parameterised test names must be identifiers, so the case names are kept to letters only.
INSTANTIATE_TEST_SUITE_P(Adb, AndroidPrepare, ::testing::ValuesIn(kPrepareCases),
                         [](const ::testing::TestParamInfo<PrepareCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// An empty folder as PATH leaves no adb to find. The check must still signal state 1 and not stay
// silent, which checkOnce would report as -1.
TEST_F(AndroidUsb, MissingAdbReportsNoDevice) {
    peers::TempDir empty;
    setenv("PATH", empty.path().c_str(), 1);
    EXPECT_EQ(checkOnce(), 1);
}

// Uses the real adb from the original PATH. The server port lies between 20000 and 39999 and
// depends on the pid; for example, pid 12345 gives 32345. kill-server runs with the same variable
// still set, so it ends that private server, and only then is the variable removed.
TEST_F(AndroidUsb, DebiansRealAdbWithoutAPhoneReportsNoDevice) {
    // a private server port, so that no other adb server is touched
    const std::string port = std::to_string(20000 + getpid() % 20000);
    setenv("ANDROID_ADB_SERVER_PORT", port.c_str(), 1);
    setenv("PATH", originalPath.c_str(), 1);
    const int state = checkOnce();
    // end the server that adb started
    QProcess::execute("adb", {"kill-server"});
    unsetenv("ANDROID_ADB_SERVER_PORT");
    EXPECT_EQ(state, 1);
}

// The scripted adb sleeps 30 s and records its pid. Closing must end it within 1.5 s. The
// interrupted preparation still signals 1 within 3 s of the close, and a single recorded pid shows
// that no further adb was started. KillAndReap cleans up even if the first expectation failed.
TEST_F(AndroidUsb, CloseEndsARunningAdbCommand) {
    peers::WriteText(adb.File("sleep"), "30");
    QSignalSpy spy(&relay, &SignalRelay::androidState);
    asyncCheckAndroidUSBMirrorReady();
    ASSERT_TRUE(peers::WaitUntil([&] { return !readLines(adb.File("pids")).empty(); }, 10s));
    const int pid = std::stoi(readLines(adb.File("pids")).front());
    auto closed = std::chrono::steady_clock::now();
    closeUSBManager();
    EXPECT_TRUE(peers::WaitUntil([&] { return peers::ProcessGone(pid); }, 1500ms));
    peers::KillAndReap(pid);
    // the interrupted preparation still reports, and starts no new command
    ASSERT_TRUE(peers::WaitUntil([&] { return spy.count() == 1; }, 5s));
    EXPECT_EQ(spy.takeFirst().at(0).toInt(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
    EXPECT_EQ(readLines(adb.File("pids")).size(), 1u);
}

// hold_create(1) keeps "create" blocked, so the second initAndroidUSB call arrives during start-up
// and must not create again. After start-up a third call changes nothing. Close stops and releases
// everything, and a later init creates a second time, giving 2 since the reset.
TEST_F(AndroidUsb, StartUpRunsOnceAndAgainAfterClose) {
    mobrex_script_hold_create(1);
    EXPECT_TRUE(initAndroidUSB());
    ASSERT_TRUE(peers::WaitUntil([] { return mobrex_script_count("create") == 1; }, 5s));
    EXPECT_TRUE(initAndroidUSB());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(mobrex_script_count("create"), 1);
    mobrex_script_hold_create(0);
    waitInitialised();
    EXPECT_TRUE(initAndroidUSB());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(mobrex_script_count("create"), 1);
    EXPECT_EQ(mobrex_script_count("start"), 1);
    EXPECT_EQ(mobrex_script_count("register_ex"), 1);

    closeUSBManager();
    EXPECT_FALSE(getAndroidInstance()->isInitialised());
    EXPECT_EQ(mobrex_script_count("stop"), 1);
    EXPECT_EQ(mobrex_script_count("device_manager_stop"), 1);
    EXPECT_EQ(mobrex_script_count("live"), 0);  // every library object released

    EXPECT_TRUE(initAndroidUSB());
    waitInitialised();
    EXPECT_EQ(mobrex_script_count("create"), 2);
}

// In each row, createFirst and createLater are the results of the first and later "create" calls.
// For example, in "repaired" the first create returns 3, one repair returns 0, and a second create
// succeeds. That gives counts of 2 creates, 1 repair, 1 start, 0 plain registers and 1 extended
// register.
TEST_F(AndroidUsb, StartUpOutcomes) {
    struct Case {
        const char* name;
        int createFirst, createLater, repair, start, registerResult;
        bool extended;
        bool initialised;
        int creates, repairs, starts, registers, registersEx;
    };
    const Case cases[] = {
        {"plain", 0, 0, 0, 0, 0, true, true, 1, 0, 1, 0, 1},
        {"without the extended device manager", 0, 0, 0, 0, 0, false, true, 1, 0, 1, 1, 0},
        {"repaired", 3, 0, 0, 0, 0, true, true, 2, 1, 1, 0, 1},
        {"repair fails", 3, 0, -1, 0, 0, true, false, 1, 1, 0, 0, 0},
        {"create fails", -1, 0, 0, 0, 0, true, false, 1, 0, 0, 0, 0},
        {"start fails", 0, 0, 0, -1, 0, true, false, 1, 0, 1, 0, 0},
        {"registration fails", 0, 0, 0, 0, -1, true, false, 1, 0, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mobrex_script_reset();
        mobrex_script_set_create_results(c.createFirst, c.createLater);
        mobrex_script_set_repair_result(c.repair);
        mobrex_script_set_start_result(c.start);
        mobrex_script_set_register_result(c.registerResult);
        mobrex_script_set_extended_device_manager(c.extended);
        initAndroidUSB();
        // A failed start-up sets no flag to wait on. The test waits for the expected create count
        // and then 300 ms for any remaining steps before checking the manager is still
        // uninitialised.
        if (c.initialised) {
            waitInitialised();
        } else {
            // the start-up (and any initialisation result) is over
            peers::WaitUntil([&] { return mobrex_script_count("create") == c.creates; }, 5s);
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(getAndroidInstance()->isInitialised());
        }
        EXPECT_EQ(mobrex_script_count("create"), c.creates);
        EXPECT_EQ(mobrex_script_count("repair"), c.repairs);
        EXPECT_EQ(mobrex_script_count("start"), c.starts);
        EXPECT_EQ(mobrex_script_count("register"), c.registers);
        EXPECT_EQ(mobrex_script_count("register_ex"), c.registersEx);
        // Closing inside the loop gives each row a fresh start-up, and "live" 0 shows every
        // library object from that row was released.
        closeUSBManager();
        EXPECT_EQ(mobrex_script_count("live"), 0);
    }
}

// An arrival (event 1) makes the manager connect with useUi 1 and signal two preparations, both
// with state 0. The first adb call is kRebind by serial, not "devices -l". A second arrival keeps
// the list at one entry, and a removal (event 2) signals once more and empties the list.
TEST_F(AndroidUsb, ArrivalConnectsListsAndPreparesTheDevice) {
    const char* id = "USB\\VID_18D1&PID_4EE7\\ABC123";
    peers::WriteText(adb.File("devices"), kDeviceLine + "\n");
    peers::WriteText(adb.File("reversed"), "ABC123\n");
    mobrex_script_set_adb_name(id, "ABC123");
    initAndroidUSB();
    waitInitialised();
    QSignalSpy spy(&relay, &SignalRelay::androidState);
    ASSERT_EQ(mobrex_script_device_event(1, id), 0);
    // one preparation for the arrival, one for the connection result
    ASSERT_TRUE(peers::WaitUntil([&] { return spy.count() == 2; }, 10s));
    EXPECT_EQ(spy.at(0).at(0).toInt(), 0);
    EXPECT_EQ(spy.at(1).at(0).toInt(), 0);
    char connected[128] = {};
    int useUi = 0;
    ASSERT_EQ(mobrex_script_last_connect(connected, sizeof connected, &useUi), 0);
    EXPECT_STREQ(connected, id);
    EXPECT_EQ(useUi, 1);
    EXPECT_EQ(getAndroidInstance()->androidDeviceIds(), QStringList{"ABC123"});
    // a phone with the reversal in place: checked by serial, nothing removed
    const auto seen = calls();
    EXPECT_EQ(seen.front(), kRebind);
    EXPECT_FALSE(contains(seen, kRemove));

    // the same phone again is listed once; its removal unlists it
    ASSERT_EQ(mobrex_script_device_event(1, id), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return spy.count() == 4; }, 10s));
    EXPECT_EQ(getAndroidInstance()->androidDeviceIds(), QStringList{"ABC123"});
    ASSERT_EQ(mobrex_script_device_event(2, id), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return spy.count() == 5; }, 10s));
    EXPECT_TRUE(getAndroidInstance()->androidDeviceIds().isEmpty());
}

// With automatic preparation off, arrivals are still prepared by serial but are neither connected
// nor listed. Without a known adb name, the serial is taken after the last backslash. An arrival
// with no id, and a removal, fall back to "devices -l". Event 6 does nothing.
TEST_F(AndroidUsb, DeviceEventsWithoutAutomaticPreparation) {
    struct Case {
        const char* name;
        int event;
        const char* id;
        bool mapped;  // the library knows the adb name
        std::string firstCall;
    };
    const Case cases[] = {
        // still prepared by serial, neither connected nor listed
        {"arrival", 1, "USB\\VID_18D1\\ABC123", true, kRebind},
        // the serial is the part after the last backslash
        {"arrival, name from the id", 1, "USB\\VID_18D1\\ABC123", false, kRebind},
        {"arrival without an id", 1, "", false, "devices -l"},
        {"removal", 2, "USB\\VID_18D1\\ABC123", true, "devices -l"},
        {"other event", 6, "USB\\VID_18D1\\ABC123", true, ""},
    };
    peers::WriteText(adb.File("devices"), kDeviceLine + "\n");
    peers::WriteText(adb.File("reversed"), "ABC123\n");
    mobrex_script_set_connect_result(0, 0);
    setShouldAutoPrepareAndroidUSBMirror(false);
    initAndroidUSB();
    waitInitialised();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the call log before each case makes calls().front() that case's first call.
        unlink(adb.File("calls").c_str());
        mobrex_script_set_adb_name("USB\\VID_18D1\\ABC123", c.mapped ? "ABC123" : nullptr);
        QSignalSpy spy(&relay, &SignalRelay::androidState);
        ASSERT_EQ(mobrex_script_device_event(c.event, c.id), 0);
        if (c.firstCall.empty()) {
            std::this_thread::sleep_for(300ms);
            // Delivers any queued signal to the spy before checking that none arrived.
            QCoreApplication::processEvents();
            EXPECT_EQ(spy.count(), 0);
            EXPECT_TRUE(calls().empty());
            continue;
        }
        ASSERT_TRUE(peers::WaitUntil([&] { return spy.count() == 1; }, 10s));
        EXPECT_EQ(spy.at(0).at(0).toInt(), 0);
        ASSERT_FALSE(calls().empty());
        EXPECT_EQ(calls().front(), c.firstCall);
    }
    EXPECT_EQ(mobrex_script_count("connect"), 0);
    EXPECT_TRUE(getAndroidInstance()->androidDeviceIds().isEmpty());
    // The manager is shared by all tests, so the setting is put back for later tests.
    setShouldAutoPrepareAndroidUSBMirror(true);
}

// A successful connection result (status 0) prepares by serial, starting with kRebind. Status 5
// falls back to "devices -l". Both cases still signal state 0.
TEST_F(AndroidUsb, ConnectResultPreparesByNameOnlyOnSuccess) {
    const char* id = "USB\\VID_18D1\\ABC123";
    peers::WriteText(adb.File("devices"), kDeviceLine + "\n");
    peers::WriteText(adb.File("reversed"), "ABC123\n");
    mobrex_script_set_adb_name(id, "ABC123");
    // connection results come only when the test raises them
    mobrex_script_set_connect_result(0, 0);
    initAndroidUSB();
    waitInitialised();
    QSignalSpy spy(&relay, &SignalRelay::androidState);
    // an arrival makes the manager ask for a connection
    ASSERT_EQ(mobrex_script_device_event(1, id), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return spy.count() == 1; }, 10s));
    ASSERT_EQ(mobrex_script_count("connect"), 1);

    const struct {
        int status;
        std::string firstCall;
    } cases[] = {{0, kRebind}, {5, "devices -l"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        unlink(adb.File("calls").c_str());
        spy.clear();
        ASSERT_EQ(mobrex_script_connect_result(c.status, id), 0);
        ASSERT_TRUE(peers::WaitUntil([&] { return spy.count() == 1; }, 10s));
        EXPECT_EQ(spy.at(0).at(0).toInt(), 0);
        ASSERT_FALSE(calls().empty());
        EXPECT_EQ(calls().front(), c.firstCall);
    }
}

// In adb mode, rewriting the "devices" file alone makes the phone appear and disappear. Its
// listing follows the file, and the last signalled state goes from 0 to 1.
TEST_F(AndroidUsb, StandInFollowsAdbInItsAdbMode) {
    mobrex_script_use_adb(100);
    peers::WriteText(adb.File("reversed"), "ABC123\n");
    initAndroidUSB();
    waitInitialised();
    QSignalSpy spy(&relay, &SignalRelay::androidState);
    peers::WriteText(adb.File("devices"), kDeviceLine + "\n");
    ASSERT_TRUE(peers::WaitUntil(
        [] { return getAndroidInstance()->androidDeviceIds() == QStringList{"ABC123"}; }, 10s));
    ASSERT_TRUE(peers::WaitUntil([&] { return spy.count() >= 1; }, 10s));
    EXPECT_EQ(spy.last().at(0).toInt(), 0);

    peers::WriteText(adb.File("devices"), "\n");
    ASSERT_TRUE(
        peers::WaitUntil([] { return getAndroidInstance()->androidDeviceIds().isEmpty(); }, 10s));
    ASSERT_TRUE(peers::WaitUntil([&] { return spy.last().at(0).toInt() == 1; }, 10s));
}

}  // namespace
