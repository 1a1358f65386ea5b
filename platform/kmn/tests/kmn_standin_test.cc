// The inference stand-in, driven through its nineteen functions as the SDK
// calls them. Each test runs in a process of its own.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kmn.h"
#include "kmn_script.h"
#include "peers/files.h"
#include "peers/kmn.h"

namespace {

// Tests the KMN functions by calling them the way an SDK would. A Kmn fixture points gLines at its
// own vector and installs collect as the log function, so each test can compare exact log lines.
// Configurations come from a kmn.ini written next to a temporary model file, from the
// PAVOK_KMN_DIR folder, or from kmn_script_set. Pictures are synthetic NV12 frames with one flat
// block. Because each test runs in its own process, context and handle numbering starts again at
// #1 in every test.
std::vector<std::string>* gLines = nullptr;

// Each line is stored as "<level> <text>", for example "3 KMNInitialize: fails as kmn.ini asks".
void collect(int level, const char* text) {
    if (gLines != nullptr)
        gLines->push_back(std::to_string(level) + " " + text);
}

class Kmn : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared so that a folder set in the environment cannot replace the kmn.ini that a test
        // writes next to its model.
        unsetenv("PAVOK_KMN_DIR");
        gLines = &lines_;
        // This call itself becomes the first call-log entry, which TheCallLog... expects to see.
        KMNSetLogFuncSimple(collect);
        ASSERT_TRUE(peers::WriteText(model_, "model"));
    }
    void TearDown() override {
        // The log function is removed before gLines is cleared, so no late line can reach a vector
        // that is going away.
        KMNSetLogFuncSimple(nullptr);
        gLines = nullptr;
        // Ends any script so that kmn.ini is read again from then on.
        kmn_script_reset();
    }

    // Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
    // value; on failure the returned context stays null.
    KMNContext Context() {
        KMNInitParam param;
        EXPECT_EQ(KMNGetInitParam4CPU(0, &param), 0);
        KMNContext context = nullptr;
        EXPECT_EQ(KMNInitialize(&param, &context), 0);
        return context;
    }

    // An NV12 picture of one luma, with a block of another.
    std::vector<uint8_t> Picture(int width, int height, uint8_t luma, int bx = 0, int by = 0,
                                 int bw = 0, int bh = 0, uint8_t blockLuma = 0) {
        // The first width*height bytes are luma; the rest is the chroma plane, filled with 128. An
        // 8x8 frame therefore takes 96 bytes. Only luma is drawn. The block covers columns bx to
        // bx+bw-1 and rows by to by+bh-1, so the default bw of 0 draws no block.
        std::vector<uint8_t> nv12(size_t(width) * height * 3 / 2, 128);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const bool inBlock = x >= bx && x < bx + bw && y >= by && y < by + bh;
                nv12[size_t(y) * width + x] = inBlock ? blockLuma : luma;
            }
        }
        return nv12;
    }

    struct Hand {
        int rc;
        std::vector<int32_t> rect;
        std::string label;
        double score;
    };
    Hand Recognise(KMNGestureRecognizorHandle handle, const std::vector<uint8_t>& picture,
                   int width, int height) {
        Hand hand;
        hand.rc = KMNGestureRecognizorProcess(handle, picture.data(), width, height,
                                              KMN_PIXEL_FORMAT_NV12, 0);
        // Prefilled with -1 so that an output the call never writes shows up in the comparison.
        int32_t rect[4] = {-1, -1, -1, -1};
        EXPECT_EQ(KMNGestureRecognizorGetRect(handle, rect), 0);
        hand.rect.assign(rect, rect + 4);
        char label[KMN_LABEL_BYTES];
        EXPECT_EQ(KMNGestureRecognizorGetGestureLabelInfo(handle, label, &hand.score), 0);
        hand.label = label;
        return hand;
    }

    peers::TempDir dir_;
    // Relies on dir_ being declared, and so constructed, before model_.
    std::string model_ = dir_.File("model");
    std::vector<std::string> lines_;
};

TEST_F(Kmn, ReadsItsControlFileFromTheOverrideFolderOrElseTheModelsFolder) {
    peers::TempDir other;
    // The models folder asks for mode 12 only. The other folder's text also checks that comments
    // and blank lines are skipped.
    ASSERT_TRUE(peers::WriteKmnConfig(dir_.path(), "modes=12\n"));
    ASSERT_TRUE(peers::WriteKmnConfig(other.path(), "# a comment\n\nmodes=5,6  # trailing\n"));
    EXPECT_EQ(KMNHumanSegmentConfirmIsSupport(2), 0) << "defaults before any file";
    EXPECT_NE(KMNHumanSegmentConfirmIsSupport(12), 0);

    // KMNInitialize reloads with no folder, and PAVOK_KMN_DIR is unset, so the defaults stay in
    // force.
    KMNContext context = Context();
    KMNHumanSegmentHandle segmenter = nullptr;
    // Creating a segmenter reloads kmn.ini from the model file's folder.
    ASSERT_EQ(KMNHumanSegmentCreate(context, model_.c_str(), 2, &segmenter), 0);
    EXPECT_EQ(KMNHumanSegmentConfirmIsSupport(12), 0) << "the model's folder";
    EXPECT_NE(KMNHumanSegmentConfirmIsSupport(2), 0);

    setenv("PAVOK_KMN_DIR", other.path().c_str(), 1);
    // Now only modes 5 and 6 apply, so 12 is no longer supported.
    KMNContext second = Context();
    int supported = -1;
    ASSERT_EQ(KMNIsSupportModelRunningMode(6, &supported), 0);
    EXPECT_EQ(supported, 1) << "KMNInitialize reads the override";
    ASSERT_EQ(KMNIsSupportModelRunningMode(12, &supported), 0);
    EXPECT_EQ(supported, 0);

    setenv("PAVOK_KMN_DIR", "", 1);
    KMNGestureRecognizorHandle recognizer = nullptr;
    // The empty variable is ignored, and the model folder's modes=12 applies again.
    ASSERT_EQ(KMNGestureRecognizorCreate(second, model_.c_str(), 1, 2, &recognizer), 0);
    EXPECT_EQ(KMNHumanSegmentConfirmIsSupport(12), 0) << "an empty override counts as none";

    peers::TempDir bare;
    const std::string bareModel = bare.File("model");
    ASSERT_TRUE(peers::WriteText(bareModel, "m"));
    KMNHumanSegmentHandle third = nullptr;
    // A folder with no kmn.ini gives the defaults, not the last configuration that was loaded.
    ASSERT_EQ(KMNHumanSegmentCreate(context, bareModel.c_str(), 2, &third), 0);
    EXPECT_EQ(KMNHumanSegmentConfirmIsSupport(2), 0) << "no kmn.ini: the defaults";

    EXPECT_EQ(KMNHumanSegmentDestroy(segmenter), 0);
    EXPECT_EQ(KMNHumanSegmentDestroy(third), 0);
    EXPECT_EQ(KMNGestureRecognizorDestroy(recognizer), 0);
    EXPECT_EQ(KMNUninitialize(context), 0);
    EXPECT_EQ(KMNUninitialize(second), 0);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(Kmn, AMissingModelABadControlFileAndForcedFailuresAreErrorsLoggedAtLevelThree) {
    KMNContext context = Context();
    KMNHumanSegmentHandle segmenter = nullptr;
    const std::string missing = dir_.File("nothing");
    // A missing model returns 1, leaves the out handle null and logs one level-3 line.
    EXPECT_EQ(KMNHumanSegmentCreate(context, missing.c_str(), 2, &segmenter), 1);
    EXPECT_EQ(segmenter, nullptr);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "3 KMNHumanSegmentCreate: no model file " + missing);

    lines_.clear();
    ASSERT_TRUE(peers::WriteKmnConfig(dir_.path(), "modes=12\nsize=3\n"));
    ASSERT_EQ(KMNHumanSegmentCreate(context, model_.c_str(), 2, &segmenter), 0);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("line 2: unknown key: size; the defaults hold"), std::string::npos)
        << lines_[0];
    EXPECT_EQ(KMNHumanSegmentConfirmIsSupport(2), 0) << "the defaults";

    // Every function kmn.ini can make fail.
    const char* const names[] = {"KMNGetInitParam4CPU",
                                 "KMNGetInitParam4OpenCL",
                                 "KMNGetInitParam4OpenGL",
                                 "KMNGetInitParam4D3D",
                                 "KMNInitialize",
                                 "KMNSetParallelTaskCount",
                                 "KMNHumanSegmentCreate",
                                 "KMNGestureRecognizorCreate",
                                 "KMNGestureRecognizoSetScoreThreshold",
                                 "KMNHumanSegmentProcess",
                                 "KMNGestureRecognizorProcess",
                                 "KMNGestureRecognizorGetRect",
                                 "KMNGestureRecognizorGetGestureLabelInfo"};
    KMNGestureRecognizorHandle recognizer = nullptr;
    ASSERT_EQ(KMNGestureRecognizorCreate(context, model_.c_str(), 1, 2, &recognizer), 0);
    std::vector<uint8_t> picture = Picture(8, 8, 16);
    std::vector<float> mask(64);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        lines_.clear();
        // "fail=Other" shows that a name no function has does no harm. A script also stops the bad
        // kmn.ini from being reread by the create calls, so the only log line is the forced
        // failure.
        ASSERT_EQ(kmn_script_set((std::string("fail=") + name + "\nfail=Other\n").c_str()), 0);
        KMNInitParam param;
        KMNContext made = nullptr;
        KMNHumanSegmentHandle madeSegmenter = nullptr;
        KMNGestureRecognizorHandle madeRecognizer = nullptr;
        int32_t rect[4];
        char label[KMN_LABEL_BYTES];
        double score;
        // A braced list evaluates its items left to right, so KMNInitialize sees the param filled
        // by the calls before it. The order must match `names`, because result i is checked
        // against names[i].
        const int results[] = {
            KMNGetInitParam4CPU(0, &param),
            KMNGetInitParam4OpenCL(0, &param),
            KMNGetInitParam4OpenGL(0, &param),
            KMNGetInitParam4D3D(0, nullptr, nullptr, &param),
            KMNInitialize(&param, &made),
            KMNSetParallelTaskCount(context, 1),
            KMNHumanSegmentCreate(context, model_.c_str(), 2, &madeSegmenter),
            KMNGestureRecognizorCreate(context, model_.c_str(), 1, 2, &madeRecognizer),
            KMNGestureRecognizoSetScoreThreshold(recognizer, 0.5f),
            KMNHumanSegmentProcess(segmenter, picture.data(), 8, 8, 6, 0, mask.data()),
            KMNGestureRecognizorProcess(recognizer, picture.data(), 8, 8, 6, 0),
            KMNGestureRecognizorGetRect(recognizer, rect),
            KMNGestureRecognizorGetGestureLabelInfo(recognizer, label, &score),
        };
        for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i)
            EXPECT_EQ(results[i], names[i] == std::string(name) ? 1 : 0) << names[i];
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_EQ(lines_[0], std::string("3 ") + name + ": fails as kmn.ini asks");
        if (made != nullptr)
            KMNUninitialize(made);
        if (madeSegmenter != nullptr)
            KMNHumanSegmentDestroy(madeSegmenter);
        if (madeRecognizer != nullptr)
            KMNGestureRecognizorDestroy(madeRecognizer);
    }
    // The refused script sends a level-3 line of its own, which nothing checks here.
    EXPECT_EQ(kmn_script_set("modes=x"), 1) << "a script that does not parse";
    KMNHumanSegmentDestroy(segmenter);
    KMNGestureRecognizorDestroy(recognizer);
    KMNUninitialize(context);
}

TEST_F(Kmn, MasksAreAnEllipseOrThePixelsThatStandOutOfTheBackground) {
    KMNContext context = Context();
    KMNHumanSegmentHandle segmenter = nullptr;
    ASSERT_EQ(KMNHumanSegmentCreate(context, model_.c_str(), 2, &segmenter), 0);
    const int width = 40;
    const int height = 20;
    // Background luma 16 with a 4x3 block of luma 41 at (30, 2): 12 block pixels in all.
    std::vector<uint8_t> picture = Picture(width, height, 16, 30, 2, 4, 3, 41);
    std::vector<float> mask(size_t(width) * height, -1.0f);
    auto at = [&](int x, int y) { return mask[size_t(y) * width + x]; };

    ASSERT_EQ(KMNHumanSegmentProcess(segmenter, picture.data(), width, height, 6, 0, mask.data()),
              0);
    // The default ellipse: centre (20, 10), radii 10 and 8.
    EXPECT_EQ(at(20, 10), 1.0f);
    // Along row 10, pixels 10 through 29 are inside: ten on each side of the centre 20, and 9 and
    // 30 are outside. Rows 2 and 18 bound the ellipse the same way vertically.
    EXPECT_EQ(at(10, 10), 1.0f);
    EXPECT_EQ(at(9, 10), 0.0f);
    EXPECT_EQ(at(29, 10), 1.0f);
    EXPECT_EQ(at(30, 10), 0.0f);
    EXPECT_EQ(at(20, 2), 1.0f);
    EXPECT_EQ(at(20, 1), 0.0f);
    EXPECT_EQ(at(0, 0), 0.0f);

    // Centre (10, 10), radius 0.1*40 = 4 across and 1*20 = 20 down, so the ellipse spans every row
    // but x 14 is already outside.
    ASSERT_EQ(kmn_script_set("ellipse=0.25,0.5,0.1,1\n"), 0);
    ASSERT_EQ(KMNHumanSegmentProcess(segmenter, picture.data(), width, height, 6, -90, mask.data()),
              0);
    EXPECT_EQ(at(10, 0), 1.0f) << "the orientation changes nothing";
    EXPECT_EQ(at(14, 10), 0.0f);
    EXPECT_EQ(at(20, 10), 0.0f);

    ASSERT_EQ(kmn_script_set("segment=picture\n"), 0);
    ASSERT_EQ(KMNHumanSegmentProcess(segmenter, picture.data(), width, height, 6, 0, mask.data()),
              0);
    int foreground = 0;
    for (float value : mask)
        foreground += value == 1.0f ? 1 : 0;
    // The default background is 16 with threshold 24. 41 - 16 = 25 exceeds 24, so exactly the 12
    // block pixels become foreground.
    EXPECT_EQ(foreground, 12) << "luma 41 differs from 16 by more than 24";
    EXPECT_EQ(at(30, 2), 1.0f);
    EXPECT_EQ(at(29, 2), 0.0f);

    // With background 40 and threshold 0, 41 differs by 1 and 16 by 24, both above 0, so every
    // pixel is foreground.
    ASSERT_EQ(kmn_script_set("segment=picture\nbackground_luma=40\nthreshold=0\n"), 0);
    ASSERT_EQ(KMNHumanSegmentProcess(segmenter, picture.data(), width, height, 6, 0, mask.data()),
              0);
    EXPECT_EQ(at(30, 2), 1.0f);
    EXPECT_EQ(at(0, 0), 1.0f);
    KMNHumanSegmentDestroy(segmenter);
    KMNUninitialize(context);
}

TEST_F(Kmn, GestureLinesAnswerTheProcessCallsInOrderAndTheLastOneEveryLaterCall) {
    ASSERT_TRUE(peers::WriteKmnConfig(dir_.path(),
                                      "gesture=ok score=0.97 rect=0.25,0.5,0.5,0.25\n"
                                      "gesture=nohand score=0 rect=0.1,0.1,0,0.2\n"
                                      "gesture=palm score=0.5 rect=0.1,0.2,0.3,0.4\n"));
    KMNContext context = Context();
    KMNGestureRecognizorHandle recognizer = nullptr;
    ASSERT_EQ(KMNGestureRecognizorCreate(context, model_.c_str(), 1, 2, &recognizer), 0);
    // A 64x36 frame, so each rect fraction is scaled by 64 across and 36 down.
    const std::vector<uint8_t> picture = Picture(64, 36, 100);
    struct Expect {
        std::vector<int32_t> rect;
        std::string label;
        double score;
    } calls[] = {
        {{18, 16, 32, 9}, "ok", 0.97},  // (y, x, width, height), rounded
        {{4, 6, 0, 7}, "nohand", 0},    // width 0: no hand
        {{7, 6, 19, 14}, "palm", 0.5},
        {{7, 6, 19, 14}, "palm", 0.5},  // the last line again
    };
    for (const Expect& expect : calls) {
        const Hand hand = Recognise(recognizer, picture, 64, 36);
        EXPECT_EQ(hand.rc, 0);
        EXPECT_EQ(hand.rect, expect.rect);
        EXPECT_EQ(hand.label, expect.label);
        EXPECT_DOUBLE_EQ(hand.score, expect.score);
    }
    // A new recogniser starts at the first line again.
    KMNGestureRecognizorHandle second = nullptr;
    ASSERT_EQ(KMNGestureRecognizorCreate(context, model_.c_str(), 1, 2, &second), 0);
    EXPECT_EQ(Recognise(second, picture, 64, 36).label, "ok");

    // The script has no gesture line, and it replaces kmn.ini, so the recogniser now reports
    // nothing.
    ASSERT_EQ(kmn_script_set("modes=2\n"), 0);
    const Hand none = Recognise(recognizer, picture, 64, 36);
    EXPECT_EQ(none.rect, (std::vector<int32_t>{0, 0, 0, 0})) << "no gesture line: no hand";
    EXPECT_EQ(none.label, "");
    KMNGestureRecognizorDestroy(recognizer);
    KMNGestureRecognizorDestroy(second);
    KMNUninitialize(context);
}

TEST_F(Kmn, APictureHandIsTheBoxOfThePixelsNearTheHandLuma) {
    ASSERT_EQ(kmn_script_set("hand=picture\n"
                             "gesture=yeah score=0.9 rect=0,0,0,0\n"
                             "gesture=ok score=0.1 rect=0,0,1,1\n"),
              0);
    KMNContext context = Context();
    KMNGestureRecognizorHandle recognizer = nullptr;
    ASSERT_EQ(KMNGestureRecognizorCreate(context, model_.c_str(), 1, 2, &recognizer), 0);
    // A 7x4 block at (10, 5) with luma 237, two away from the default hand luma 235. The box is
    // reported as (y, x, width, height). The label and score still come from the first gesture
    // line, even though that line's rect is all zero.
    Hand hand = Recognise(recognizer, Picture(64, 36, 100, 10, 5, 7, 4, 237), 64, 36);
    EXPECT_EQ(hand.rect, (std::vector<int32_t>{5, 10, 7, 4}));
    EXPECT_EQ(hand.label, "yeah") << "the first line's label and score";
    EXPECT_DOUBLE_EQ(hand.score, 0.9);
    // 238 is three away from 235, so no pixel counts as hand.
    hand = Recognise(recognizer, Picture(64, 36, 100, 10, 5, 7, 4, 238), 64, 36);
    EXPECT_EQ(hand.rect, (std::vector<int32_t>{0, 0, 0, 0})) << "3 away from 235: no hand";

    ASSERT_EQ(kmn_script_set("hand=picture\nhand_luma=100\ngesture=fist score=1 rect=0,0,0,0\n"),
              0);
    // The 0-luma block covers rows 0 to 34, leaving only row 35 at luma 100, which is now the hand
    // luma; the hand is therefore one full-width row.
    hand = Recognise(recognizer, Picture(64, 36, 100, 0, 0, 64, 35, 0), 64, 36);
    EXPECT_EQ(hand.rect, (std::vector<int32_t>{35, 0, 64, 1}));
    KMNGestureRecognizorDestroy(recognizer);
    KMNUninitialize(context);
}

TEST_F(Kmn, TheCallLogHoldsEveryCallWithItsArgumentsAndThread) {
    KMNInitParam param;
    // Null native pointers are accepted, and the returned param records the D3D kind.
    ASSERT_EQ(KMNGetInitParam4D3D(0, nullptr, nullptr, &param), 0);
    EXPECT_EQ(param.kind, KMN_INIT_PARAM_D3D);
    KMNContext context = nullptr;
    ASSERT_EQ(KMNInitialize(&param, &context), 0);
    ASSERT_EQ(KMNSetParallelTaskCount(context, 1), 0);
    KMNHumanSegmentHandle segmenter = nullptr;
    ASSERT_EQ(KMNHumanSegmentCreate(context, model_.c_str(), 12, &segmenter), 0);
    std::vector<uint8_t> picture = Picture(4, 2, 0);
    std::vector<float> mask(8);
    // The worker names itself, so the call log can show which thread made the process call.
    std::thread worker([&] {
        pthread_setname_np(pthread_self(), "kmn_thread");
        KMNHumanSegmentProcess(segmenter, picture.data(), 4, 2, 6, -90, mask.data());
    });
    worker.join();
    KMNHumanSegmentDestroy(segmenter);
    KMNUninitialize(context);

    const std::vector<peers::KmnCall> calls = peers::KmnCalls();
    std::vector<std::string> seen;
    for (const auto& call : calls)
        seen.push_back(call.function + " " + call.arguments);
    // The first entry comes from SetUp's KMNSetLogFuncSimple. Context and handle are #1 because
    // this process made no earlier ones.
    const std::vector<std::string> expected = {
        "KMNSetLogFuncSimple func",
        "KMNGetInitParam4D3D device=0",
        "KMNInitialize param=d3d context=#1",
        "KMNSetParallelTaskCount context=#1 count=1",
        "KMNHumanSegmentCreate context=#1 model=" + model_ + " mode=12 handle=#1",
        "KMNHumanSegmentProcess handle=#1 width=4 height=2 format=6 orientation=-90",
        "KMNHumanSegmentDestroy handle=#1",
        "KMNUninitialize context=#1",
    };
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(calls.size(), expected.size());
    EXPECT_EQ(calls[5].threadName, "kmn_thread");
    // The create call ran on the test's own thread, not the worker.
    EXPECT_NE(calls[4].threadName, "kmn_thread");
    peers::KmnClearCalls();
    EXPECT_EQ(peers::KmnCallCount("KMNUninitialize"), 0);
}

TEST_F(Kmn, RefusesUnknownHandlesNullOutputsAndPicturesOfNoSizeOrOtherLayouts) {
    KMNContext context = Context();
    KMNHumanSegmentHandle segmenter = nullptr;
    ASSERT_EQ(KMNHumanSegmentCreate(context, model_.c_str(), 2, &segmenter), 0);
    KMNGestureRecognizorHandle recognizer = nullptr;
    ASSERT_EQ(KMNGestureRecognizorCreate(context, model_.c_str(), 1, 2, &recognizer), 0);
    // A zero-filled 16x16 frame; only the arguments matter here.
    std::vector<uint8_t> picture(16 * 16 * 3 / 2);
    std::vector<float> mask(256);
    const uint8_t* pixels = picture.data();
    struct Case {
        const char* what;
        int result;
    } cases[] = {
        {"width 0", KMNHumanSegmentProcess(segmenter, pixels, 0, 16, 6, 0, mask.data())},
        {"too wide", KMNHumanSegmentProcess(segmenter, pixels, 16385, 1, 6, 0, mask.data())},
        {"layout 3", KMNHumanSegmentProcess(segmenter, pixels, 16, 16, 3, 0, mask.data())},
        {"no mask", KMNHumanSegmentProcess(segmenter, pixels, 16, 16, 6, 0, nullptr)},
        {"no pixels", KMNGestureRecognizorProcess(recognizer, nullptr, 16, 16, 6, 0)},
        {"negative height", KMNGestureRecognizorProcess(recognizer, pixels, 16, -1, 6, 0)},
        {"a recogniser as segmenter",
         KMNHumanSegmentProcess(reinterpret_cast<KMNHumanSegmentHandle>(recognizer), pixels, 16, 16,
                                6, 0, mask.data())},
        {"null context", KMNSetParallelTaskCount(nullptr, 1)},
        {"null out handle", KMNHumanSegmentCreate(context, model_.c_str(), 2, nullptr)},
        {"null parameter", KMNInitialize(nullptr, &context)},
        {"null support out", KMNIsSupportModelRunningMode(2, nullptr)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, 3) << c.what;
    EXPECT_EQ(KMNHumanSegmentDestroy(segmenter), 0);
    // The first destroy forgets the handle, so the second call finds it unknown and returns 3.
    EXPECT_EQ(KMNHumanSegmentDestroy(segmenter), 3) << "twice";
    EXPECT_EQ(KMNGestureRecognizorDestroy(recognizer), 0);
    EXPECT_EQ(KMNUninitialize(context), 0);
    // After the first call erases the context, contextNumber finds nothing and gives 0, so the
    // second call returns 3.
    EXPECT_EQ(KMNUninitialize(context), 3);
}

}  // namespace
