// The tracker binding driven against the tracker stand-in: what picture
// reaches the tracker (through the stand-in's picture dump), how its
// records become shapes, its failures and the result's life time.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "DetectorManager.h"
#include "FaceDetector.h"
#include "HVSDKCore.h"
#include "hv_face_tracker_test.h"
#include "peers/facetracker.h"
#include "peers/files.h"
#include "quillon/Logger.h"

namespace {

// One captured logger call: its level, the calling function's name and the formatted text.
struct LogLine {
    int level;
    std::string function;
    std::string text;
};

class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("PAVOK_FACETRACKER_DIR");
        // Every log line from the code under test is appended here. The lock lets Logged read log_
        // while other lines may still be arriving.
        qln::Logger::GetInstance().SetDelegate([this](int level, const char*, int,
                                                      const char* function, const void*,
                                                      const char* text) {
            std::lock_guard<std::mutex> guard(logLock_);
            log_.push_back({level, function, text});
        });
    }
    // Resetting to an empty delegate stops the logger from calling into this fixture after it is
    // destroyed.
    void TearDown() override { qln::Logger::GetInstance().SetDelegate(qln::Logger::Delegate()); }

    // Sets the stand-in up with `script` (dumping every picture) and a
    // detector on it.
    std::unique_ptr<detector::FaceDetector> Detector(const peers::FaceTrackerScript& script,
                                                     float ratio = 1.0f, int mask = 3) {
        // The script and the name of the picture dump are written into the test's own directory,
        // which is also the model directory passed to init.
        peers::WriteFaceTracker(dir_.path(), "script", script, "seen.ppm");
        auto made = std::make_unique<detector::FaceDetector>();
        detector::DetectorConfig config;
        config.trackerModelDir = dir_.path();
        EXPECT_EQ(made->init(config), 0);
        detector::FaceModelParam param;
        param.imgScaleRatio = ratio;
        param.pointSetMask = mask;
        // With the default mask of 3, both the 95-point and the 165-point sets are built.
        made->setFaceModelParam(param);
        return made;
    }

    // The dumped picture: its size and its R, G, B bytes.
    bool Seen(int* width, int* height, std::vector<uint8_t>* rgb) {
        const peers::Bytes ppm = peers::ReadFile(dir_.File("seen.ppm"));
        const std::string text(ppm.begin(), ppm.end());
        int maxval = 0;
        int consumed = 0;
        // %n records how many header bytes were consumed, so the binary pixels are taken from just
        // past the header. Anything other than three parsed numbers fails.
        if (std::sscanf(text.c_str(), "P6\n%d %d\n%d\n%n", width, height, &maxval, &consumed) != 3)
            return false;
        rgb->assign(ppm.begin() + consumed, ppm.end());
        // The dump counts only when the maximum value is 255 and there are exactly three bytes per
        // pixel; for example, 256 by 192 needs 147456 bytes.
        return maxval == 255 && rgb->size() == size_t(*width) * size_t(*height) * 3;
    }

    bool Logged(int level, const std::string& text, const std::string& function = "") {
        std::lock_guard<std::mutex> guard(logLock_);
        for (const LogLine& line : log_) {
            if (line.level == level && line.text == text &&
                (function.empty() || line.function == function))
                return true;
        }
        return false;
    }

    peers::TempDir dir_;
    std::mutex logLock_;
    std::vector<LogLine> log_;
};

// The fixed seed of 7 gives the same four bytes per pixel on every run, so expected pictures can
// be recomputed.
std::vector<uint8_t> NoisePicture(int width, int height) {
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    std::mt19937 random(7);
    for (uint8_t& byte : pixels)
        byte = uint8_t(random());
    return pixels;
}

detector::InputImage Input(const std::vector<uint8_t>& pixels, int width, int height, int format) {
    detector::InputImage input;
    input.width = width;
    input.height = height;
    // The input only borrows the vector's bytes, so the vector must outlive every detection that
    // uses it.
    input.pixels = pixels.data();
    input.format = format;
    return input;
}

// libyuv's 24-bit picture (B, G, R) as R, G, B.
std::vector<uint8_t> ExpectedRgb(const std::vector<uint8_t>& bgra, int width, int height) {
    std::vector<uint8_t> bgr(size_t(width) * height * 3);
    // ARGBToRGB24 drops alpha and writes B, G, R. The swap turns each triple into the R, G, B
    // order of the dump.
    libyuv::ARGBToRGB24(bgra.data(), width * 4, bgr.data(), width * 3, width, height);
    for (size_t i = 0; i < bgr.size(); i += 3)
        std::swap(bgr[i], bgr[i + 2]);
    return bgr;
}

TEST_F(Binding, TracksAtThePictureSizeOrDividedByTheDetectorsOwnRatio) {
    const std::vector<uint8_t> picture = NoisePicture(640, 480);
    const detector::InputImage input = Input(picture, 640, 480, detector::kInputFormatBGRA);
    auto face = Detector(peers::FaceTrackerScript().Step());
    detector::DetectorFace* result = nullptr;
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;

    ASSERT_EQ(face->detectSubImageChange(&input, &result), 0);
    ASSERT_TRUE(Seen(&width, &height, &rgb));
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    // At ratio 1 the tracker sees the picture at full size and no scaled frame is kept.
    EXPECT_EQ(result->scale, 1.0f);
    EXPECT_EQ(face->scaledFrameData(), nullptr) << "no scaling at ratio 1";

    detector::FaceModelParam param = *face->getFaceModelParam();
    param.imgScaleRatio = 2.5f;
    face->setFaceModelParam(param);
    ASSERT_EQ(face->detectSubImageChange(&input, &result), 0);
    ASSERT_TRUE(Seen(&width, &height, &rgb));
    // 640 / 2.5 = 256 and 480 / 2.5 = 192, so the tracker sees the picture divided by the ratio.
    EXPECT_EQ(width, 256);
    EXPECT_EQ(height, 192);
    EXPECT_EQ(result->scale, 2.5f);
    EXPECT_EQ(result->width, 256.0f);
    EXPECT_EQ(result->height, 192.0f);
    const uint8_t* scaled = face->scaledFrameData();
    ASSERT_NE(scaled, nullptr);
    ASSERT_EQ(face->detectSubImageChange(&input, &result), 0);
    // Pointer identity shows that the same scaled frame is reused rather than reallocated when the
    // size is unchanged.
    EXPECT_EQ(face->scaledFrameData(), scaled) << "the scaled frame is kept while its size stays";
    // Point-sampled: the scaled picture is libyuv's unfiltered scaling.
    std::vector<uint8_t> small(256 * 192 * 4);
    libyuv::ARGBScale(picture.data(), 640 * 4, 640, 480, small.data(), 256 * 4, 256, 192,
                      libyuv::kFilterNone);
    EXPECT_EQ(rgb, ExpectedRgb(small, 256, 192));

    // The manager forces ratio 1 whatever it is given.
    detector::DetectorManager manager;
    detector::DetectorConfig config;
    config.trackerModelDir = dir_.path();
    ASSERT_EQ(manager.init(config), 0);
    param.imgScaleRatio = 2.5f;
    manager.setFaceModelParam(param);
    // Even after being given 2.5, the manager's detector holds a ratio of 1, and the next picture
    // reaches the tracker at the full width of 640.
    EXPECT_EQ(manager.detector()->getFaceModelParam()->imgScaleRatio, 1.0f);
    ASSERT_EQ(manager.detect(&input, &result, true), 0);
    ASSERT_TRUE(Seen(&width, &height, &rgb));
    EXPECT_EQ(width, 640);
}

TEST_F(Binding, PicturesReachTheTrackerAsLibyuvsTwentyFourBitPicture) {
    // The odd size gives rows of 388 input bytes and 291 dumped bytes, so any row-stride mistake
    // would show in the comparison.
    const int width = 97;
    const int height = 61;
    const std::vector<uint8_t> bgra = NoisePicture(width, height);
    std::vector<uint8_t> rgba(bgra.size());
    // Swapping R and B makes an R, G, B, A copy of the same picture, so format 2 with this copy
    // and format 3 with the original must dump identical bytes.
    libyuv::ARGBToABGR(bgra.data(), width * 4, rgba.data(), width * 4, width, height);
    auto face = Detector(peers::FaceTrackerScript().Step());
    detector::DetectorFace* result = nullptr;
    int seenWidth = 0, seenHeight = 0;
    std::vector<uint8_t> rgb;
    const std::vector<uint8_t> expected = ExpectedRgb(bgra, width, height);

    detector::InputImage input = Input(bgra, width, height, detector::kInputFormatBGRA);
    ASSERT_EQ(face->detectSubImageChange(&input, &result), 0);
    ASSERT_TRUE(Seen(&seenWidth, &seenHeight, &rgb));
    EXPECT_EQ(rgb, expected) << "format 3";

    input = Input(rgba, width, height, detector::kInputFormatRGBA);
    ASSERT_EQ(face->detectSubImageChange(&input, &result), 0);
    ASSERT_TRUE(Seen(&seenWidth, &seenHeight, &rgb));
    EXPECT_EQ(rgb, expected) << "format 2";

    // Formats 0 and 1 still reach the tracker, but as an all-zero picture of the same size.
    for (int format : {0, 1}) {
        input = Input(bgra, width, height, format);
        ASSERT_EQ(face->detectSubImageChange(&input, &result), 0);
        ASSERT_TRUE(Seen(&seenWidth, &seenHeight, &rgb));
        EXPECT_EQ(rgb, std::vector<uint8_t>(rgb.size(), 0)) << "format " << format;
    }

    // Refused pictures change nothing: no call, the same state and result.
    detector::DetectorFace* before = result;
    const int calls = hv_face_tracker_call_count("hv_face_tracker_track");
    // A state set before the refused calls lets the test check that refusal leaves the state
    // alone.
    face->setState(3);
    // The three refusals are an unknown format 7, a width of 0 and a format of -1. A null picture
    // is refused the same way below. Each returns -11, leaves out null and makes no tracking call.
    detector::InputImage refused[] = {Input(bgra, width, height, 7), Input(bgra, 0, height, 3),
                                      Input(bgra, width, height, -1)};
    refused[1].width = 0;
    detector::DetectorFace* out = nullptr;
    for (const detector::InputImage& bad : refused) {
        EXPECT_EQ(face->detectSubImageChange(&bad, &out), -11);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(face->detectSubImageChange(nullptr, &out), -11);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(face->getState(), 3);
    EXPECT_EQ(hv_face_tracker_call_count("hv_face_tracker_track"), calls);
    // After the refusals a valid picture is still tracked normally.
    ASSERT_EQ(face->detectSubImageChange(&input, &out), 0);
    EXPECT_NE(out, nullptr);
    (void)before;
}

TEST_F(Binding, RecordsBecomeShapesWithNegatedAnglesAndTheSetsTheMaskAsksFor) {
    const std::vector<uint8_t> picture = NoisePicture(320, 240);
    const detector::InputImage input = Input(picture, 320, 240, detector::kInputFormatBGRA);
    // The first scripted step has no face and the second has two, the first of them with explicit
    // angles and a box.
    const peers::FaceTrackerScript script =
        peers::FaceTrackerScript()
            .Step()
            .Step()
            .Face("id=17 cx=0.3 cy=0.5 size=0.2 pitch=5 yaw=-10.5 rollangle=15 rect=3,4,50,60")
            .Face("id=4 cx=0.7 cy=0.5 size=0.25");
    struct Case {
        int mask;
        bool set0;
        bool set1;
    } cases[] = {{1, true, false}, {2, false, true}, {3, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        auto face = Detector(script, 1.0f, c.mask);
        detector::DetectorFace* result = nullptr;
        const int releases = hv_face_tracker_call_count("hv_face_tracker_release_tracked_faces");
        if (c.mask == 1) {
            // The first step has no face: no array, no release.
            ASSERT_EQ(face->detectSubImageChange(&input, &result), 0);
            EXPECT_FALSE(result->hasFaces);
            EXPECT_EQ(result->faceCount, 0);
            EXPECT_TRUE(result->faces.empty());
            EXPECT_EQ(hv_face_tracker_call_count("hv_face_tracker_release_tracked_faces"),
                      releases);
        }
        ASSERT_EQ(face->detectSubImageChange(&input, &result), 0);
        ASSERT_TRUE(result->hasFaces);
        ASSERT_EQ(result->faceCount, 2);
        ASSERT_EQ(result->faces.size(), 2u);
        // Exactly one release covers the two-face array.
        EXPECT_EQ(hv_face_tracker_call_count("hv_face_tracker_release_tracked_faces"),
                  releases + 1);
        const detector::FaceShape& first = *result->faces[0];
        EXPECT_EQ(first.faceId, 17);
        EXPECT_EQ(result->faces[1]->faceId, 4);
        // The script's pitch 5, yaw -10.5 and rollangle 15 come back negated.
        EXPECT_EQ(first.pitch, -5.0f);
        EXPECT_EQ(first.yaw, 10.5f);
        EXPECT_EQ(first.roll, -15.0f);
        // The scripted box 3, 4, 50, 60 is copied unchanged as floats.
        EXPECT_EQ(std::vector<float>(first.faceRect, first.faceRect + 4),
                  (std::vector<float>{3, 4, 50, 60}));
        // Key 0 of pointSets holds 95 points and key 1 holds 165. Each is present only when its
        // mask bit is set.
        EXPECT_EQ(first.pointSets.count(0), c.set0 ? 1u : 0u);
        EXPECT_EQ(first.pointSets.count(1), c.set1 ? 1u : 0u);
        if (c.set0) {
            EXPECT_EQ(first.pointSets.at(0)->count, 95);
        }
        if (c.set1) {
            EXPECT_EQ(first.pointSets.at(1)->count, 165);
        }
    }
}

TEST_F(Binding, LogsTheTrackersInitialisationAndItsOwnLines) {
    const std::vector<uint8_t> picture = NoisePicture(64, 48);
    const detector::InputImage input = Input(picture, 64, 48, detector::kInputFormatBGRA);
    auto face = Detector(peers::FaceTrackerScript().Step());
    detector::DetectorFace* result = nullptr;
    ASSERT_EQ(face->detectSubImageChange(&input, &result), 0);
    EXPECT_TRUE(
        Logged(kLogLevelDebug, "hv_face_tracker_init : 0", "detector::HVSDKCore::hvInitTracker"));
    // The tracker's own line is relayed at info level under the callback's function name.
    EXPECT_TRUE(Logged(kLogLevelInfo, "HVLogCallback track 1: 0 faces", "HVLogCallback"));
    EXPECT_TRUE(Logged(kLogLevelDebug,
                       "setFaceModelParam imgScaleRatio = 1.000000, imgWidth = 0, imgHeight = 0"));

    detector::FaceDetector missing;
    detector::DetectorConfig config;
    config.trackerModelDir = dir_.File("nowhere");
    // With a model directory that does not exist, the tracker's init returns 1, which is logged
    // before init reports -4.
    EXPECT_EQ(missing.init(config), -4);
    EXPECT_TRUE(Logged(kLogLevelDebug, "hv_face_tracker_init : 1"));
}

TEST_F(Binding, DestroyingAnyDetectorStopsTrackingUntilTheNextInit) {
    const std::vector<uint8_t> picture = NoisePicture(64, 48);
    const detector::InputImage input = Input(picture, 64, 48, detector::kInputFormatBGRA);
    auto face = Detector(peers::FaceTrackerScript().Step().Face("id=1 size=0.3"));
    detector::DetectorFace* result = nullptr;
    ASSERT_EQ(face->detectSubImageChange(&input, &result), 0);
    EXPECT_TRUE(result->hasFaces);

    // Destroying a detector that was never initialised still releases the shared core: the handle
    // is destroyed and the tracker is deinitialised once each.
    auto other = std::make_unique<detector::FaceDetector>();
    other.reset();
    EXPECT_EQ(hv_face_tracker_call_count("hv_face_tracker_deinit"), 1);
    EXPECT_EQ(hv_face_tracker_call_count("hv_face_tracker_destroy_handle"), 1);
    const int calls = hv_face_tracker_call_count("hv_face_tracker_track");
    // The surviving detector now gets -3 with no faces and makes no tracking call, because the
    // shared core is inactive.
    EXPECT_EQ(face->detectSubImageChange(&input, &result), -3);
    EXPECT_FALSE(result->hasFaces);
    EXPECT_EQ(hv_face_tracker_call_count("hv_face_tracker_track"), calls);

    detector::DetectorConfig config;
    config.trackerModelDir = dir_.path();
    // Initialising again reactivates the core, and tracking resumes for the same detector.
    ASSERT_EQ(face->init(config), 0);
    EXPECT_EQ(face->detectSubImageChange(&input, &result), 0);
    EXPECT_TRUE(result->hasFaces);
}

TEST_F(Binding, ATrackerErrorGivesNoFacesAndNothingOfItIsRead) {
    const std::vector<uint8_t> picture = NoisePicture(64, 48);
    const detector::InputImage input = Input(picture, 64, 48, detector::kInputFormatBGRA);
    auto face =
        Detector(peers::FaceTrackerScript().Step().Error(5, 3).Step().Face("id=2 size=0.3"));
    detector::DetectorFace* result = nullptr;
    const int releases = hv_face_tracker_call_count("hv_face_tracker_release_tracked_faces");
    EXPECT_EQ(face->detectSubImageChange(&input, &result), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->hasFaces);
    // The count of 3 from the failed call must not show up in the result.
    EXPECT_EQ(result->faceCount, 0) << "not the count of a failed call";
    EXPECT_TRUE(result->faces.empty());
    // No release happens, because the failed call returned no array.
    EXPECT_EQ(hv_face_tracker_call_count("hv_face_tracker_release_tracked_faces"), releases);
    EXPECT_TRUE(Logged(kLogLevelDebug, "hv_face_tracker_track: 5, count: 3"));
    EXPECT_EQ(face->detectSubImageChange(&input, &result), 0);
    EXPECT_EQ(result->faceCount, 1);
}

#if defined(__SANITIZE_ADDRESS__)
// Reads a field of a result the detector has destroyed.
void TouchResult(detector::DetectorFace* result) {
    // The volatile read cannot be optimised away, so AddressSanitizer sees the access to freed
    // memory.
    volatile float width = result->width;
    (void)width;
}

TEST_F(Binding, ASecondDetectionLeavesOnlyItsOwnResultAlive) {
    // The threadsafe style re-executes the test binary for the death test, so the child rebuilds
    // the fixture instead of forking a copy of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<uint8_t> picture = NoisePicture(64, 48);
    const detector::InputImage input = Input(picture, 64, 48, detector::kInputFormatBGRA);
    auto face = Detector(peers::FaceTrackerScript().Step().Face("id=2 size=0.3"));
    detector::DetectorFace* first = nullptr;
    detector::DetectorFace* second = nullptr;
    ASSERT_EQ(face->detectSubImageChange(&input, &first), 0);
    ASSERT_EQ(face->detectSubImageChange(&input, &second), 0);
    TouchResult(second);
    // The second detection destroyed the first result. Reading it must abort with
    // AddressSanitizer's heap-use-after-free report, while reading the second result succeeds.
    EXPECT_DEATH(TouchResult(first), "heap-use-after-free");
}
#endif

}  // namespace
