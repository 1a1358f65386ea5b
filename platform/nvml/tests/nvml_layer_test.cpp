// The layer: the stand-in as its script drives it, and the choice of back
// end (script, the system's library, nothing).
#include <gtest/gtest.h>
#include <peers/files.h>
#include <peers/process.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "nvml_layer.h"
#include "nvml_standin.h"

namespace {

class NvmlStandIn : public ::testing::Test {
protected:
    // Declared before `dir`, because members are built in declaration order and `dir` copies the
    // folder's path.
    peers::TempDir folder{"nvml-test"};
    const std::string dir = folder.path();
    // Without this reset the next test would start already initialised, with the previous script's
    // devices and its per-device call counts.
    void TearDown() override { standin_reset(); }
    // Writes the script and reads it into the stand-in.
    void script(const std::string& text) {
        // Every call rewrites the same file, so a loop of cases can load a fresh script on each
        // pass.
        std::string path = dir + "/script";
        ASSERT_TRUE(peers::WriteText(path, text));
        standin_setup(path.c_str());
    }
};

// The script shows that lines beginning with '#' are skipped, that spaces around a line and after
// a name are trimmed ("  device name=Second   " gives "Second"), and that utilisation lines can
// take effect at a later time.
TEST_F(NvmlStandIn, ScriptGivesDevicesNamesFiguresAndTheirChangesOverTime) {
    script(
        "# two devices\n"
        "device name=Test GPU Zero\n"
        "  device name=Second   \n"
        "memory device=0 total=8589934592 free=1000 used=8589933592\n"
        "util device=0 gpu=100 memory=50\n"
        "util device=0 from_ms=150 gpu=7\n"
        "util device=1 from_ms=0 gpu=33\n");
    // Preset to 99 so that a call which writes nothing stands out.
    unsigned count = 99;
    nvmlDevice_t d0 = nullptr, d1 = nullptr;
    EXPECT_EQ(NVML_ERROR_UNINITIALIZED, standin_count(&count));
    EXPECT_EQ(NVML_ERROR_UNINITIALIZED, standin_handle(0, &d0));
    ASSERT_EQ(NVML_SUCCESS, standin_init());
    ASSERT_EQ(NVML_SUCCESS, standin_count(&count));
    EXPECT_EQ(2u, count);
    ASSERT_EQ(NVML_SUCCESS, standin_handle(0, &d0));
    ASSERT_EQ(NVML_SUCCESS, standin_handle(1, &d1));
    EXPECT_NE(d0, d1);
    nvmlDevice_t d2 = nullptr;
    // Only indices 0 and 1 exist; the failing call leaves d2 untouched.
    EXPECT_EQ(NVML_ERROR_INVALID_ARGUMENT, standin_handle(2, &d2));
    EXPECT_EQ(nullptr, d2);

    char name[64];
    ASSERT_EQ(NVML_SUCCESS, standin_name(d0, name, sizeof(name)));
    EXPECT_STREQ("Test GPU Zero", name);
    ASSERT_EQ(NVML_SUCCESS, standin_name(d1, name, sizeof(name)));
    EXPECT_STREQ("Second", name);
    // "Second" has six characters and needs seven bytes with its terminator, so a length of 6 is
    // too small and 7 is enough.
    EXPECT_EQ(NVML_ERROR_INSUFFICIENT_SIZE, standin_name(d1, name, 6));
    EXPECT_EQ(NVML_SUCCESS, standin_name(d1, name, 7));
    // The address of a local variable was never handed out as a handle, so it is refused.
    int bogus;
    EXPECT_EQ(NVML_ERROR_INVALID_ARGUMENT,
              standin_name(reinterpret_cast<nvmlDevice_t>(&bogus), name, sizeof(name)));

    nvmlMemory_t m{};
    ASSERT_EQ(NVML_SUCCESS, standin_memory(d0, &m));
    EXPECT_EQ(8589934592ull, m.total);
    EXPECT_EQ(1000ull, m.free);
    EXPECT_EQ(8589933592ull, m.used);
    // Device 1 has no memory line, so all its figures read as zero.
    ASSERT_EQ(NVML_SUCCESS, standin_memory(d1, &m));
    EXPECT_EQ(0ull, m.total);

    // Device 0's first line has no from_ms and applies from the start (gpu 100, memory 50). Device
    // 1's line applies from 0 ms.
    nvmlUtilization_t u{};
    ASSERT_EQ(NVML_SUCCESS, standin_utilization(d0, &u));
    EXPECT_EQ(100u, u.gpu);
    EXPECT_EQ(50u, u.memory);
    ASSERT_EQ(NVML_SUCCESS, standin_utilization(d1, &u));
    EXPECT_EQ(33u, u.gpu);
    // 200 ms is past device 0's from_ms=150, so its second line takes over. That line gives no
    // memory figure, so memory reads 0: the later line replaces the whole figure. Device 1 keeps
    // 33.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(NVML_SUCCESS, standin_utilization(d0, &u));
    EXPECT_EQ(7u, u.gpu);
    EXPECT_EQ(0u, u.memory);
    ASSERT_EQ(NVML_SUCCESS, standin_utilization(d1, &u));
    EXPECT_EQ(33u, u.gpu);
}

TEST_F(NvmlStandIn, CountLineOverridesTheDevices) {
    struct Case {
        const char* script;
        unsigned count;
    };
    // A count line wins wherever it stands: "count value=0" before a device still gives 0, and 4
    // may exceed the listed devices. With no count line the number of device lines is used, and an
    // empty script gives 0.
    const Case cases[] = {{"count value=0\ndevice name=a\n", 0},
                          {"device name=a\ncount value=4\n", 4},
                          {"", 0},
                          {"device name=a\ndevice name=b\n", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Each case loads its script over the previous one and calls init again, with no reset in
        // between.
        script(c.script);
        ASSERT_EQ(NVML_SUCCESS, standin_init());
        unsigned count = 99;
        ASSERT_EQ(NVML_SUCCESS, standin_count(&count));
        EXPECT_EQ(c.count, count);
    }
}

TEST_F(NvmlStandIn, FailuresFollowOperationDeviceCallsAndTime) {
    // each script fails the utilisation query or not; one call on device 0
    // comes first, then up to five on device 1
    struct Case {
        const char* line;
        nvmlReturn_t device0;  // result of the call on device 0
        int device1FailsAt;    // first failing call on device 1, 0 none
    };
    // after_calls=N lets N matching calls through. With no device given, calls on any device
    // count: device 0's call is the first and device 1's calls are the second to fourth, so device
    // 1 fails on its third call. With device=1 after_calls=2 only device 1's calls count, so it
    // also fails on its third. A from_ms far in the future never fires, and a line for another
    // operation leaves utilisation alone.
    const Case cases[] = {
        {"fail op=nvmlDeviceGetUtilizationRates code=15 text=GPU is lost", 15, 1},
        // calls on every device count for a line without a device
        {"fail op=nvmlDeviceGetUtilizationRates code=15 after_calls=3 text=x", 0, 3},
        {"fail op=nvmlDeviceGetUtilizationRates code=15 device=0 text=x", 15, 0},
        {"fail op=nvmlDeviceGetUtilizationRates code=15 device=1 after_calls=2 text=x", 0, 3},
        {"fail op=nvmlDeviceGetUtilizationRates code=15 from_ms=100000 text=x", 0, 0},
        {"fail op=nvmlDeviceGetMemoryInfo code=15 text=x", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        script(std::string("device name=a\ndevice name=b\n") + c.line + "\n");
        ASSERT_EQ(NVML_SUCCESS, standin_init());
        nvmlDevice_t d0, d1;
        ASSERT_EQ(NVML_SUCCESS, standin_handle(0, &d0));
        ASSERT_EQ(NVML_SUCCESS, standin_handle(1, &d1));
        nvmlUtilization_t u;
        EXPECT_EQ(c.device0, standin_utilization(d0, &u));
        int failedAt = 0;
        // The loop stops at the first failure, so failedAt records that call, or stays 0 if all
        // five succeed.
        for (int call = 1; call <= 5 && !failedAt; call++) {
            nvmlReturn_t rc = standin_utilization(d1, &u);
            if (rc != NVML_SUCCESS) {
                EXPECT_EQ(15, rc);
                failedAt = call;
            }
        }
        EXPECT_EQ(c.device1FailsAt, failedAt);
    }
    // any operation can fail, init included; its text comes from the line
    const char* ops[] = {"nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2",
                         "nvmlDeviceGetName", "nvmlDeviceGetMemoryInfo"};
    for (const char* op : ops) {
        SCOPED_TRACE(op);
        // Each step runs only after the previous one succeeded, so rc holds the first failure. For
        // every listed operation that is the scripted code 42, and its error string is the line's
        // text.
        script(std::string("device name=a\nfail op=") + op + " code=42 text=Scripted " + op + "\n");
        nvmlReturn_t rc = standin_init();
        unsigned count = 0;
        nvmlDevice_t d = nullptr;
        char name[64];
        nvmlMemory_t m;
        if (rc == NVML_SUCCESS)
            rc = standin_count(&count);
        if (rc == NVML_SUCCESS)
            rc = standin_handle(0, &d);
        if (rc == NVML_SUCCESS)
            rc = standin_name(d, name, sizeof(name));
        if (rc == NVML_SUCCESS)
            rc = standin_memory(d, &m);
        EXPECT_EQ(42, rc);
        EXPECT_EQ(std::string("Scripted ") + op, standin_error_string(rc));
    }
    // a failed init leaves the stand-in uninitialised
    script("device name=a\nfail op=nvmlInit_v2 code=42 text=no\n");
    EXPECT_EQ(42, standin_init());
    unsigned count;
    // Init failed, so the count is refused even though the script itself was valid.
    EXPECT_EQ(NVML_ERROR_UNINITIALIZED, standin_count(&count));
}

TEST_F(NvmlStandIn, ErrorStringsOfTheLayersOwnResults) {
    script("device name=a\n");
    const std::pair<nvmlReturn_t, const char*> cases[] = {
        {NVML_SUCCESS, "Success"},
        {NVML_ERROR_UNINITIALIZED, "Uninitialized"},
        {NVML_ERROR_INVALID_ARGUMENT, "Invalid Argument"},
        {NVML_ERROR_INSUFFICIENT_SIZE, "Insufficient Size"},
        {NVML_ERROR_LIBRARY_NOT_FOUND, "NVML Shared Library Not Found"},
        {NVML_ERROR_UNKNOWN, "Unknown Error"},
        {12345, "Unknown Error"}};
    for (const auto& c : cases)
        EXPECT_STREQ(c.second, standin_error_string(c.first)) << c.first;
}

TEST_F(NvmlStandIn, ScriptsThatCannotBeUsedAreRefusedWithTheirLine) {
    struct Case {
        const char* script;
        const char* says;  // in the message on standard error
    };
    // Six hundred characters of name push the line past the length the reader accepts.
    const std::string longLine = "device name=" + std::string(600, 'x') + "\n";
    // Each message names the line as ":line: reason". -1 and x7 are not numbers, while 4294967296,
    // one more than an unsigned 32-bit value can hold, is out of range. A device must be declared
    // on an earlier line, and a fail line needs both code and text, in any order.
    const Case cases[] = {
        {"device name=a\nbogus x=1\n", ":2: unknown line bogus"},
        {"device\n", ":1: missing name"},
        {"device name=a\nutil device=0\n", ":2: missing gpu"},
        {"device name=a\nutil device=0 gpu=x7\n", ":2: not a number: gpu"},
        {"device name=a\nutil device=0 gpu=-1\n", ":2: not a number: gpu"},
        {"device name=a\nutil device=0 gpu=4294967296\n", ":2: out of range: gpu"},
        {"device name=a\nutil device=0 gpu=5 colour=red\n", ":2: unknown key colour"},
        {"device name=a\nutil device=1 gpu=5\n", ":2: no such device above"},
        {"util device=0 gpu=5\ndevice name=a\n", ":1: no such device above"},
        {"device name=a\nutil device=0 gpu 5\n", ":2: expected key=value"},
        {"device name=a\nfail op=nvmlSomething code=3 text=x\n", ":2: unknown operation"},
        {"device name=a\nfail op=nvmlInit_v2 code=0 text=x\n", ":2: code 0 is success"},
        {"device name=a\nfail op=nvmlInit_v2 code=3\n", ":2: missing text"},
        {"device name=a\nfail op=nvmlInit_v2 text=x code=3\n", ":2: missing code"},
        {longLine.c_str(), ":1: line too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Capture has to start before script(), because the report is written while standin_setup
        // reads the file.
        testing::internal::CaptureStderr();
        script(c.script);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(c.says)) << err;
        EXPECT_EQ(NVML_ERROR_UNKNOWN, standin_init());
        unsigned count;
        EXPECT_EQ(NVML_ERROR_UNINITIALIZED, standin_count(&count));
    }
    testing::internal::CaptureStderr();
    // A path that cannot be opened counts as an unusable script, not as "no script": init fails
    // instead of reporting a missing library.
    standin_setup((dir + "/missing").c_str());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("cannot be read"));
    EXPECT_EQ(NVML_ERROR_UNKNOWN, standin_init());
}

// The back end is picked once per process: each case runs in a child of
// its own (peers::RunInChild), which exits with the number of the first
// check that failed.

TEST(NvmlLayer, ForwardsEveryCallToTheSystemLibrary) {
    EXPECT_EQ(
        0, peers::RunInChild([] {
            // Cleared so that a script named in the parent's environment cannot pick the script
            // back end.
            unsetenv("PAVOK_NVML_SCRIPT");
            setenv("PAVOK_NVML_LIBRARY", NVML_FAKE, 1);
            if (strcmp("library", nvml_layer_backend()) != 0)
                return 1;
            unsigned count = 0;
            // The fake reports 3 devices and answers 77 for index 3. Device 2 is named "fake gpu
            // 2" and has gpu 40 + 2 = 42, memory 4, total 2^33 and free 3. Each mismatch returns
            // its own number as the child's exit status.
            if (nvmlInit_v2() != NVML_SUCCESS || nvmlDeviceGetCount_v2(&count) != 0 || count != 3)
                return 2;
            nvmlDevice_t d;
            if (nvmlDeviceGetHandleByIndex_v2(2, &d) != 0 ||
                nvmlDeviceGetHandleByIndex_v2(3, &d) != 77)
                return 3;
            char name[64];
            nvmlUtilization_t u;
            nvmlMemory_t m;
            // Fetched again so that d holds device 2's handle, whatever the failing index-3 call
            // left in it.
            nvmlDeviceGetHandleByIndex_v2(2, &d);
            if (nvmlDeviceGetName(d, name, sizeof(name)) != 0 || strcmp(name, "fake gpu 2") != 0)
                return 4;
            if (nvmlDeviceGetUtilizationRates(d, &u) != 0 || u.gpu != 42 || u.memory != 4)
                return 5;
            if (nvmlDeviceGetMemoryInfo(d, &m) != 0 || m.total != (1ull << 33) || m.free != 3)
                return 6;
            if (strcmp("fake error 77", nvmlErrorString(77)) != 0)
                return 7;
            return 0;
        }));
}

TEST(NvmlLayer, FallsBackToTheStandInWithoutAUsableLibrary) {
    // a library that lacks an entry, one that does not exist, or a script
    // that is asked for although a library is there
    struct Case {
        const char* library;
        const char* script;  // text of the script, or nullptr
        const char* backend;
    };
    // The partial build lacks nvmlDeviceGetMemoryInfo, so that library is refused as a whole, just
    // like a path that does not exist. A script, when asked for, is used even though a full
    // library is present.
    const Case cases[] = {{NVML_FAKE_PARTIAL, nullptr, "none"},
                          {"/nonexistent/libnvidia-ml.so.1", nullptr, "none"},
                          {NVML_FAKE, "device name=scripted\n", "script"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        EXPECT_EQ(0, peers::RunInChild([&] {
                      unsetenv("PAVOK_NVML_SCRIPT");
                      setenv("PAVOK_NVML_LIBRARY", c.library, 1);
                      if (c.script) {
                          char path[] = "/tmp/nvml-script-XXXXXX";
                          int fd = mkstemp(path);
                          if (fd < 0 || write(fd, c.script, strlen(c.script)) < 0)
                              return 10;
                          close(fd);
                          setenv("PAVOK_NVML_SCRIPT", path, 1);
                          // The back end is chosen once per process on the first query, which
                          // reads the script while the file still exists. Unlinking it afterwards
                          // shows that later calls do not read it again.
                          nvml_layer_backend();
                          unlink(path);
                      }
                      if (strcmp(c.backend, nvml_layer_backend()) != 0)
                          return 1;
                      nvmlReturn_t init = nvmlInit_v2();
                      unsigned count = 0;
                      nvmlReturn_t rc = nvmlDeviceGetCount_v2(&count);
                      if (c.script) {
                          char name[64];
                          nvmlDevice_t d;
                          return init == 0 && rc == 0 && count == 1 &&
                                         nvmlDeviceGetHandleByIndex_v2(0, &d) == 0 &&
                                         nvmlDeviceGetName(d, name, sizeof(name)) == 0 &&
                                         strcmp(name, "scripted") == 0
                                     ? 0
                                     : 2;
                      }
                      // without library and script the device count fails
                      if (init != NVML_ERROR_LIBRARY_NOT_FOUND || rc != NVML_ERROR_UNINITIALIZED)
                          return 3;
                      return strcmp("Uninitialized", nvmlErrorString(rc)) == 0 ? 0 : 4;
                  }));
    }
}

}  // namespace
