// The inference binding against the inference stand-in (platform/kmn): the
// run mode per platform, the engine calls of each set-up and their
// failures, the tasks on "kmn_thread" and the results they hand over. The
// stand-in is scripted through kmn_script.h; each test runs in a process of
// its own.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "GlimrTestSupport.h"
#include "KmnAiManager.h"
#include "KmnCore.h"
#include "kmn_script.h"
#include "peers/files.h"
#include "peers/kmn.h"
#include "peers/wait.h"
#include "quillon/LogLevel.h"

namespace {

using kmn::KmnAiManager;
using kmn::KmnConfig;
using kmn::KmnCore;

// An NV12 frame of one luma with a block of another, rows packed.
struct Nv12 {
    // The buffer holds width*height luma bytes plus chroma rows of the width rounded up to even,
    // one row for every two luma rows rounded up. A 16x8 frame takes 128 + 16*4 = 192 bytes. Every
    // byte starts at 128, and only the luma bytes are overwritten below.
    Nv12(int width, int height, uint8_t luma, int bx = 0, int by = 0, int bw = 0, int bh = 0,
         uint8_t blockLuma = 0, int rotation = 0)
        : bytes(size_t(width) * height + size_t((width + 1) / 2 * 2) * ((height + 1) / 2), 128) {
        // The block is half-open on both axes, so a width or height of 0 (the default) leaves the
        // whole plane at `luma`.
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const bool inBlock = x >= bx && x < bx + bw && y >= by && y < by + bh;
                bytes[size_t(y) * width + x] = inBlock ? blockLuma : luma;
            }
        }
        // Zeroing first leaves every field that isn't set below at zero, including the second
        // stride's neighbours and any unused plane pointers.
        std::memset(&frame, 0, sizeof frame);
        frame.width = width;
        frame.height = height;
        frame.rotation = rotation;
        frame.format = grimg::kGRFormatNV12;
        frame.data[0] = bytes.data();
        // The chroma plane follows the packed luma directly, which is the same layout EngineFrame
        // describes. That lets engine() hand over only the base pointer.
        frame.data[1] = bytes.data() + size_t(width) * height;
        frame.stride[0] = width;
        frame.stride[1] = (width + 1) / 2 * 2;
    }
    // Only the base pointer, size and rotation go to the engine. Strides and plane pointers are
    // not passed, so this is only right for the packed rows built here.
    kmn::EngineFrame engine() const {
        return {bytes.data(), frame.width, frame.height, frame.rotation};
    }
    std::vector<uint8_t> bytes;
    grimg::GRFrame frame;
};

// Counts this process's threads whose name, read from /proc/self/task/<id>/comm, equals `name`.
// getline drops the trailing newline, so the comparison is exact. Returns -1 when the directory
// can't be opened.
int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (dirent* entry = readdir(tasks)) {
        // Skips the "." and ".." entries, which are not threads.
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        count += line == name ? 1 : 0;
    }
    closedir(tasks);
    return count;
}

class KmnBinding : public ::testing::Test {
protected:
    // Clears PAVOK_KMN_DIR so no value from the caller's environment reaches the binding. Each
    // model file holds only the text "model"; the tests that need a failure point a path at a file
    // that doesn't exist.
    void SetUp() override {
        unsetenv("PAVOK_KMN_DIR");
        ASSERT_TRUE(peers::WriteText(dir_.File("segment"), "model"));
        ASSERT_TRUE(peers::WriteText(dir_.File("gesture"), "model"));
        config_.segmentModelPath = dir_.File("segment");
        config_.gestureModelPath = dir_.File("gesture");
        // The later log check expects this threshold printed as 0.900000.
        config_.gestureScoreThreshold = 0.9f;
    }
    // Puts the script back to its defaults, so engine behaviour scripted in one test doesn't carry
    // over.
    void TearDown() override { kmn_script_reset(); }

    // Echoes the rejected script text when kmn_script_set refuses it.
    void Script(const std::string& text) { ASSERT_EQ(kmn_script_set(text.c_str()), 0) << text; }

    std::vector<std::string> Errors() const { return log_.texts(kLogLevelError); }
    // True only for a line at exactly `level` whose whole text equals `text`.
    bool Logged(int level, const std::string& text) const {
        for (const std::string& line : log_.texts(level)) {
            if (line == text)
                return true;
        }
        return false;
    }

    peers::TempDir dir_;
    KmnConfig config_;
    glimr_test::LogCapture log_;
};

// Each case gives a platform, the modes the script reports as supported, the mode expected from
// both selectors, and whether any segmentation support question is asked. The platform's own order
// of candidates decides, not the script's order: platform 2 gets 12 from "2,13,12" but 13 from
// "2,13". Platforms 0 and 3 answer without asking. Platforms 7 and -1 give -1 without asking.
TEST_F(KmnBinding, EachPlatformTakesTheFirstOfItsRunModesThatTheEngineSupports) {
    struct Case {
        int platform;
        const char* modes;
        int mode;
        bool asks;
    } cases[] = {
        {0, "modes=12", 2, false},      {3, "modes=12", 1, false},   {1, "modes=2,12", -1, false},
        {2, "modes=2,13,12", 12, true}, {2, "modes=2,13", 13, true}, {2, "modes=2", 2, true},
        {2, "modes=1", -1, true},       {4, "modes=1,6", 6, true},   {4, "modes=1", 1, true},
        {4, "modes=7", -1, true},       {5, "modes=1,7", 7, true},   {5, "modes=1", 1, true},
        {6, "modes=2,4", 4, true},      {6, "modes=2", 2, true},     {7, "modes=2", -1, false},
        {-1, "modes=2", -1, false},
    };
    // One core serves every case. The call record is cleared before each case, so the counts below
    // are per case.
    KmnCore core;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.platform) + " " + c.modes);
        Script(c.modes);
        peers::KmnClearCalls();
        EXPECT_EQ(core.isSupport(c.platform, kmn::kTaskHumanSegment), c.mode);
        const int segmentAsks = peers::KmnCallCount("KMNHumanSegmentConfirmIsSupport");
        EXPECT_EQ(core.isSupport(c.platform, kmn::kTaskHandGesture), c.mode);
        // Segmentation asks through KMNHumanSegmentConfirmIsSupport and gestures through
        // KMNIsSupportModelRunningMode. The two counts must match, so both selectors walk the same
        // candidates.
        EXPECT_EQ(peers::KmnCallCount("KMNIsSupportModelRunningMode"), segmentAsks)
            << "segmentation asks its own test, gestures the generic one, as often";
        EXPECT_EQ(segmentAsks > 0, c.asks);
    }
}

// For each platform this checks which init-parameter call precedes KMNInitialize, the parameter
// name that opens KMNInitialize's arguments, and the mode passed to the model's create call.
// Platform 1 with mode 2 still sets up with 0 and creates with mode -1. Platform 6 makes no
// init-parameter call and passes "none".
TEST_F(KmnBinding, ASetUpStartsAContextWithItsModesInitParameterAndCreatesTheModelOnce) {
    struct Case {
        int platform;
        const char* modes;
        std::vector<std::string> calls;  // after the run-mode questions
        const char* param;
        int mode;
    } cases[] = {
        {0, "modes=2", {"KMNGetInitParam4CPU"}, "cpu", 2},
        {1, "modes=2", {"KMNGetInitParam4CPU"}, "cpu", -1},
        {2, "modes=12", {"KMNGetInitParam4D3D"}, "d3d", 12},
        {2, "modes=13", {"KMNGetInitParam4D3D"}, "d3d", 13},
        {4, "modes=5", {"KMNGetInitParam4OpenCL"}, "opencl", 5},
        {4, "modes=6", {"KMNGetInitParam4OpenCL"}, "opencl", 6},
        {5, "modes=7", {"KMNGetInitParam4OpenGL"}, "opengl", 7},
        {6, "modes=3", {}, "none", 3},
        {6, "modes=4", {}, "none", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.platform) + " " + c.modes);
        Script(c.modes);
        config_.platformType = c.platform;
        // Task 0 is segmentation and task 1 is gestures. A fresh manager for each shows that
        // creating only once holds per manager.
        for (int task : {0, 1}) {
            peers::KmnClearCalls();
            {
                KmnAiManager manager;
                EXPECT_EQ(manager.setup(config_, task), 0);
                std::vector<std::string> names;
                for (const std::string& name : peers::KmnCallNames()) {
                    // The support questions and the log-function registration are left out,
                    // because how many there are depends on the platform. That was checked in the
                    // previous test.
                    if (name != "KMNHumanSegmentConfirmIsSupport" &&
                        name != "KMNIsSupportModelRunningMode" && name != "KMNSetLogFuncSimple")
                        names.push_back(name);
                }
                std::vector<std::string> expected = c.calls;
                expected.push_back("KMNInitialize");
                expected.push_back("KMNSetParallelTaskCount");
                if (task == 0) {
                    expected.push_back("KMNHumanSegmentCreate");
                } else {
                    expected.push_back("KMNGestureRecognizorCreate");
                    expected.push_back("KMNGestureRecognizoSetScoreThreshold");
                }
                EXPECT_EQ(names, expected) << "task " << task;
                // A position of 0 means the parameter name is the first argument.
                EXPECT_EQ(peers::KmnCalls("KMNInitialize")
                              .at(0)
                              .arguments.find(std::string("param=") + c.param + " "),
                          0u);
                const std::string parallel =
                    peers::KmnCalls("KMNSetParallelTaskCount").at(0).arguments;
                // " count=1" is 8 characters, so the arguments must end with a parallel task count
                // of one.
                EXPECT_EQ(parallel.substr(parallel.size() - 8), " count=1");
                const std::string create = peers::KmnCalls(task == 0 ? "KMNHumanSegmentCreate"
                                                                     : "KMNGestureRecognizorCreate")
                                               .at(0)
                                               .arguments;
                const std::string model =
                    task == 0 ? config_.segmentModelPath : config_.gestureModelPath;
                // The gesture model adds " kind=1" after its path. The space after the mode number
                // keeps mode 1 from matching inside 12 or 13.
                EXPECT_NE(create.find(" model=" + model + (task == 0 ? "" : " kind=1") +
                                      " mode=" + std::to_string(c.mode) + " "),
                          std::string::npos)
                    << create;
                // The second set-up on the same manager returns 0 and makes no engine call,
                // because the first result is kept.
                peers::KmnClearCalls();
                EXPECT_EQ(manager.setup(config_, task), 0);
                EXPECT_TRUE(peers::KmnCallNames().empty()) << "the second set-up calls nothing";
            }
        }
    }
    // These lines are collected over all cases, so one platform 0 case and one D3D case each have
    // to have logged their context line.
    EXPECT_TRUE(Logged(kLogLevelDebug,
                       "InitContext kmn_business = 1, glimr_run_mode = Cuda, kmn_run_mode = "
                       "KMNRUNNINGMODE_DEFAULT"));
    EXPECT_TRUE(Logged(kLogLevelDebug,
                       "InitContext kmn_business = 0, glimr_run_mode = D3D, kmn_run_mode = "
                       "KMNRUNNINGMODE_D3D_FP16"));
    EXPECT_TRUE(Logged(kLogLevelDebug, "KMNGestureRecognizoSetScoreThreshold score = 0.900000"));
    EXPECT_TRUE(Errors().empty());
}

// Each case makes one engine call fail through the script. Context failures give 2, segmentation
// model creation gives 3 and gesture model creation gives 7. Each failure yields exactly two error
// lines: the engine's own log line, then the translated code.
TEST_F(KmnBinding, FailedSetUpsGiveTheirCodesOnceAndLogTheEngineCall) {
    struct Case {
        const char* script;
        int platform;
        int task;
        int32_t result;
        const char* call;  // the engine call that fails
    } cases[] = {
        {"fail=KMNGetInitParam4CPU", 0, 0, 2, "KMNGetInitParam4CPU"},
        {"modes=12\nfail=KMNGetInitParam4D3D", 2, 1, 2, "KMNGetInitParam4D3D"},
        {"fail=KMNInitialize", 0, 1, 2, "KMNInitialize"},
        {"fail=KMNSetParallelTaskCount", 0, 0, 2, "KMNSetParallelTaskCount"},
        {"fail=KMNHumanSegmentCreate", 0, 0, 3, "KMNHumanSegmentCreate"},
        {"fail=KMNGestureRecognizorCreate", 0, 1, 7, "KMNGestureRecognizorCreate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Script(c.script);
        config_.platformType = c.platform;
        KmnAiManager manager;
        // Cleared after the manager is built, so only the set-up's own lines are compared.
        log_.clear();
        EXPECT_EQ(manager.setup(config_, c.task), c.result);
        EXPECT_EQ(Errors(), (std::vector<std::string>{
                                std::string("KmnLog ") + c.call + ": fails as kmn.ini asks",
                                std::string("TranslateKmnCode ") + c.call + " code 1"}));
        // With a healthy script the second set-up still returns the stored failure and calls
        // nothing, so a failed set-up is final for that manager.
        Script("modes=2");
        peers::KmnClearCalls();
        EXPECT_EQ(manager.setup(config_, c.task), c.result) << "final";
        EXPECT_TRUE(peers::KmnCallNames().empty());
    }
}

// A missing segmentation model gives 3 without affecting gesture set-up on the same manager. A
// missing gesture model gives 7, which gestureSetupResult() also reports. A refused score
// threshold is logged but leaves set-up at 0.
TEST_F(KmnBinding, MissingModelsGiveThreeAndSevenAndARefusedThresholdStillGivesZero) {
    const std::string missing = dir_.File("none");
    {
        KmnConfig config = config_;
        config.segmentModelPath = missing;
        KmnAiManager manager;
        log_.clear();
        EXPECT_EQ(manager.setup(config, 0), 3);
        EXPECT_EQ(Errors(), (std::vector<std::string>{
                                "KmnLog KMNHumanSegmentCreate: no model file " + missing,
                                "TranslateKmnCode KMNHumanSegmentCreate code 1"}));
        EXPECT_EQ(manager.setup(config, 1), 0) << "the other task is on its own";
    }
    {
        KmnConfig config = config_;
        config.gestureModelPath = missing;
        KmnAiManager manager;
        EXPECT_EQ(manager.setup(config, 1), 7);
        EXPECT_EQ(manager.gestureSetupResult(), 7);
    }
    Script("fail=KMNGestureRecognizoSetScoreThreshold");
    KmnAiManager manager;
    log_.clear();
    EXPECT_EQ(manager.setup(config_, 1), 0);
    // The debug line with the score is never written, since it would follow a successful threshold
    // call.
    EXPECT_EQ(Errors().back(), "TranslateKmnCode KMNGestureRecognizoSetScoreThreshold code 1");
    for (const glimr_test::LogLine& line : log_.lines())
        EXPECT_EQ(line.text.find("KMNGestureRecognizoSetScoreThreshold score"), std::string::npos);
}

// A task other than 0 or 1 gives 2, makes no engine call and records nothing, so both stored
// results stay -1 and a later valid set-up still works.
TEST_F(KmnBinding, TaskFiveGivesTwoAndCachesNothing) {
    KmnAiManager manager;
    peers::KmnClearCalls();
    EXPECT_EQ(manager.setup(config_, 5), 2);
    EXPECT_EQ(manager.setup(config_, -1), 2);
    EXPECT_TRUE(peers::KmnCallNames().empty());
    EXPECT_EQ(manager.segmentSetupResult(), -1);
    EXPECT_EQ(manager.gestureSetupResult(), -1);
    EXPECT_EQ(manager.setup(config_, 0), 0);
}

// Clearing the calls inside the scope leaves only what the manager's destruction does. Models are
// destroyed before contexts, and each pair in the reverse of the order set-up created them.
TEST_F(KmnBinding, ReleaseDestroysTheModelsThenTheContextsInOrder) {
    {
        KmnAiManager manager;
        ASSERT_EQ(manager.setup(config_, 1), 0);
        ASSERT_EQ(manager.setup(config_, 0), 0);
        peers::KmnClearCalls();
    }
    std::vector<std::string> seen;
    for (const peers::KmnCall& call : peers::KmnCalls())
        seen.push_back(call.function + " " + call.arguments);
    // Contexts: #1 the gestures', #2 the segmentation's; handles likewise.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "KMNHumanSegmentDestroy handle=#2", "KMNGestureRecognizorDestroy handle=#1",
                        "KMNUninitialize context=#2", "KMNUninitialize context=#1"}));
}

// With the script's ellipse, an upright 16x8 frame yields a 16*8 = 128-entry mask with foreground,
// and the size comes back as floats. Rotation 90 reaches the engine as orientation -90. Rotation
// 180 gives 4 without an engine call.
TEST_F(KmnBinding, SegmentationPassesTheOrientationOfRotationsZeroAndNinetyOnly) {
    KmnCore core;
    ASSERT_EQ(core.Setup(config_, 0), 0);
    Script("ellipse=0.5,0.5,0.25,0.25");
    grimg::HumanSegmentResult result;
    Nv12 upright(16, 8, 0);
    peers::KmnClearCalls();
    EXPECT_EQ(core.humanSegment(upright.engine(), &result, 7), 0);
    EXPECT_EQ(result.width, 16.0f);
    EXPECT_EQ(result.height, 8.0f);
    ASSERT_EQ(result.mask.size(), 128u);
    EXPECT_TRUE(result.hasForeground);
    const std::vector<float> before = result.mask;

    // From here the script returns no foreground pixels.
    Script("ellipse=0,0,0,0");  // an empty mask from now on
    Nv12 turned(16, 8, 0, 0, 0, 0, 0, 0, 90);
    EXPECT_EQ(core.humanSegment(turned.engine(), &result, 0), 0);
    EXPECT_FALSE(result.hasForeground);
    Nv12 upsideDown(4, 2, 0, 0, 0, 0, 0, 0, 180);
    result.mask = before;
    EXPECT_EQ(core.humanSegment(upsideDown.engine(), &result, 0), 4);
    EXPECT_EQ(result.mask, before) << "the previous mask stays";
    EXPECT_EQ(result.width, 16.0f);
    EXPECT_TRUE(result.hasForeground);

    std::vector<std::string> seen;
    for (const peers::KmnCall& call : peers::KmnCalls("KMNHumanSegmentProcess"))
        seen.push_back(call.arguments);
    // Only the 0- and 90-degree frames reach KMNHumanSegmentProcess, and both use format 6 on the
    // one segmentation handle.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"handle=#1 width=16 height=8 format=6 orientation=0",
                                        "handle=#1 width=16 height=8 format=6 orientation=-90"}));
    // An engine failure also gives 4.
    Script("fail=KMNHumanSegmentProcess");
    EXPECT_EQ(core.humanSegment(upright.engine(), &result, 0), 4);
}

// Each script sets a label, score and rectangle in fractions of the picture, and the box is scaled
// by the 100x60 frame. For example, 0.25,0.5,0.5,0.25 gives x 25, y 30, w 50, h 15. A zero-width
// or zero-height rectangle, no gesture, or a failed GetRect gives invalid, type 33 and a zero box.
// Unknown "wave" keeps the box with type 16 but invalid. A failed label lookup gives valid, type
// 16. A failed Process gives 8.
TEST_F(KmnBinding, GestureResultsComeFromTheEnginesRectangleAndLabel) {
    struct Case {
        const char* script;
        int32_t code;
        bool valid;
        int32_t type;
        std::vector<float> box;  // x, y, w, h
    } cases[] = {
        {"gesture=ok score=1 rect=0.25,0.5,0,0.5", 0, false, 33, {0, 0, 0, 0}},
        {"gesture=ok score=1 rect=0.25,0.5,0.5,0", 0, false, 33, {0, 0, 0, 0}},
        {"modes=2", 0, false, 33, {0, 0, 0, 0}},
        {"gesture=ok score=1 rect=0.25,0.5,0.5,0.25", 0, true, 24, {25, 30, 50, 15}},
        {"gesture=qheart score=1 rect=0,0,1,1", 0, true, 17, {0, 0, 100, 60}},
        {"gesture=pinky score=1 rect=0,0,1,1", 0, true, 32, {0, 0, 100, 60}},
        {"gesture=wave score=1 rect=0,0,1,1", 0, false, 16, {0, 0, 100, 60}},
        {"gesture=ok score=1 rect=0,0,1,1\nfail=KMNGestureRecognizorGetGestureLabelInfo",
         0,
         true,
         16,
         {0, 0, 100, 60}},
        {"gesture=ok score=1 rect=0,0,1,1\nfail=KMNGestureRecognizorGetRect",
         0,
         false,
         33,
         {0, 0, 0, 0}},
        {"gesture=ok score=1 rect=0,0,1,1\nfail=KMNGestureRecognizorProcess",
         8,
         false,
         33,
         {0, 0, 0, 0}},
    };
    KmnCore core;
    ASSERT_EQ(core.Setup(config_, 1), 0);
    Nv12 frame(100, 60, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Script(c.script);
        grimg::HandGestureResult result;
        // The record starts out filled with non-default values, so each case shows that valid, the
        // type and the box are overwritten every time.
        result.valid = true;
        result.gestureType = 5;
        result.boxX = 9;
        EXPECT_EQ(core.HandGestureProcess(frame.engine(), &result, 0), c.code);
        EXPECT_EQ(result.valid, c.valid);
        EXPECT_EQ(result.gestureType, c.type);
        EXPECT_EQ((std::vector<float>{result.boxX, result.boxY, result.boxWidth, result.boxHeight}),
                  c.box);
        // The picture size is written in every case, including failures.
        EXPECT_EQ(result.pictureWidth, 100.0f);
        EXPECT_EQ(result.pictureHeight, 60.0f);
    }
    EXPECT_TRUE(Logged(kLogLevelDebug,
                       "KMNGestureRecognizorGetGestureLabelInfo label = wave, score = 1.000000"));
    // A failed label lookup is reported under the name KMNGestureRecognizorGetGestureLabel.
    EXPECT_TRUE(
        Logged(kLogLevelError, "TranslateKmnCode KMNGestureRecognizorGetGestureLabel code 1"));
}

// Levels 0, 1, 2, 4 and -1 are dropped. Level 3 is logged as an error with the prefix "KmnLog ".
TEST_F(KmnBinding, OnlyTheEnginesLevelThreeReachesTheLog) {
    for (int level : {0, 1, 2, 4, -1})
        kmn::KmnLog(level, "quiet");
    kmn::KmnLog(3, "loud");
    std::vector<std::string> texts;
    for (const glimr_test::LogLine& line : log_.lines())
        texts.push_back(line.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"KmnLog loud"}));
    EXPECT_EQ(Errors(), texts);
}

// The script gives segmentation by picture content, then two gestures in turn: "ok" over half the
// frame, then "palm" over all of it. The 32x16 frame has a 3x5 block of luma 200 at (4, 2), which
// yields 15 mask entries of 1.0 out of 512.
TEST_F(KmnBinding, TasksRunOnKmnThreadOnCopiesAndWaitHandsTheirResultsOver) {
    Script(
        "segment=picture\ngesture=ok score=1 rect=0,0,0.5,0.5\ngesture=palm score=1 rect=0,0,1,1");
    grimg::HumanSegmentResult mask;
    grimg::HandGestureResult hand;
    {
        KmnAiManager manager;
        // The thread exists as soon as the manager is built, before any set-up.
        EXPECT_EQ(threadsNamed("kmn_thread"), 1);
        ASSERT_EQ(manager.setup(config_, 0), 0);
        ASSERT_EQ(manager.setup(config_, 1), 0);
        Nv12 picture(32, 16, 16, 4, 2, 3, 5, 200);
        ASSERT_EQ(manager.postHumanSegment(&picture.frame, &mask, 0), 0);
        ASSERT_EQ(manager.postHandGesture(&picture.frame, &hand, 0), 0);
        // The caller's frame may change at once: the tasks read copies.
        std::fill(picture.bytes.begin(), picture.bytes.end(), uint8_t(200));
        manager.wait();
        ASSERT_EQ(mask.mask.size(), 512u);
        EXPECT_EQ(std::count(mask.mask.begin(), mask.mask.end(), 1.0f), 15);
        EXPECT_TRUE(mask.hasForeground);
        EXPECT_EQ(hand.gestureType, 24);
        // "ok" over 0.5 of a 32-wide frame gives a box width of 16.
        EXPECT_EQ(hand.boxWidth, 16.0f);

        // Kept to show later that a same-sized mask reuses its storage.
        const float* address = mask.mask.data();
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(manager.postHandGesture(&picture.frame, &hand, 0), 0);
            ASSERT_EQ(manager.postHumanSegment(&picture.frame, &mask, 0), 0);
        }
        // Four label lookups (one earlier plus three new) mean every gesture task has run. The
        // caller's records must still hold the old values until wait().
        ASSERT_TRUE(peers::WaitUntil(
            [] { return peers::KmnCallCount("KMNGestureRecognizorGetGestureLabelInfo") == 4; }));
        EXPECT_EQ(std::count(mask.mask.begin(), mask.mask.end(), 1.0f), 15)
            << "the records change only inside wait";
        EXPECT_EQ(hand.gestureType, 24);
        manager.wait();
        // Every posted gesture task ran, none skipped. The last one gives "palm" as 18, and the
        // last mask, from an all-bright frame, is all ones.
        EXPECT_EQ(peers::KmnCallCount("KMNGestureRecognizorProcess"), 4) << "every earlier task";
        EXPECT_EQ(hand.gestureType, 18);
        EXPECT_EQ(std::count(mask.mask.begin(), mask.mask.end(), 1.0f), 512);
        EXPECT_EQ(mask.mask.data(), address) << "a mask of the same size keeps its storage";
        // Only the per-frame engine calls run on kmn_thread. Set-up calls run on the test's own
        // thread.
        for (const peers::KmnCall& call : peers::KmnCalls()) {
            const bool task = call.function == "KMNHumanSegmentProcess" ||
                              call.function == "KMNGestureRecognizorProcess" ||
                              call.function == "KMNGestureRecognizorGetRect" ||
                              call.function == "KMNGestureRecognizorGetGestureLabelInfo";
            EXPECT_EQ(call.threadName == "kmn_thread", task) << call.function;
        }
        // wait() adds one to the count even when nothing is pending.
        const int waits = manager.waitCount();
        manager.wait();
        EXPECT_EQ(manager.waitCount(), waits + 1);
    }
    EXPECT_EQ(threadsNamed("kmn_thread"), 0) << "the thread ends with its manager";
}

// Posting before any set-up gives -1, and posting after a failed gesture set-up gives that
// set-up's 7. Frames that are null, RGBA, 16385 wide, narrower in stride (31) than their width
// (32), or missing a chroma plane give 4. No engine processing call follows any of them.
TEST_F(KmnBinding, NothingIsPostedWithoutASetUpOrForAFrameTheEngineCannotTake) {
    KmnAiManager manager;
    grimg::HumanSegmentResult mask;
    grimg::HandGestureResult hand;
    Nv12 picture(32, 16, 16);
    EXPECT_EQ(manager.postHumanSegment(&picture.frame, &mask, 0), -1) << "not set up";
    KmnConfig broken = config_;
    broken.gestureModelPath = dir_.File("none");
    ASSERT_EQ(manager.setup(broken, 1), 7);
    EXPECT_EQ(manager.postHandGesture(&picture.frame, &hand, 0), 7);
    ASSERT_EQ(manager.setup(config_, 0), 0);
    grimg::GRFrame packed = picture.frame;
    packed.format = grimg::kGRFormatRGBA;
    grimg::GRFrame huge = picture.frame;
    huge.width = 16385;
    grimg::GRFrame narrowStride = picture.frame;
    narrowStride.stride[0] = 31;
    grimg::GRFrame noChroma = picture.frame;
    noChroma.data[1] = nullptr;
    for (const grimg::GRFrame* frame :
         {static_cast<const grimg::GRFrame*>(nullptr), static_cast<const grimg::GRFrame*>(&packed),
          static_cast<const grimg::GRFrame*>(&huge),
          static_cast<const grimg::GRFrame*>(&narrowStride),
          static_cast<const grimg::GRFrame*>(&noChroma)})
        EXPECT_EQ(manager.postHumanSegment(frame, &mask, 0), 4);
    manager.wait();
    EXPECT_EQ(peers::KmnCallCount("KMNHumanSegmentProcess"), 0);
    EXPECT_EQ(peers::KmnCallCount("KMNGestureRecognizorProcess"), 0);
}

}  // namespace
