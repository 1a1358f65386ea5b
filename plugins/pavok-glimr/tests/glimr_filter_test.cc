// The face-effects filter in a headless core: a camera-like source carries
// it with a probe on each side, and the SDK renders on its own thread over
// our shaders (the working folder holds "GlimrResource", as a host's does).
// With the smoothing switched off (the filter's default is 50) only the
// display stage runs, so frames come back unchanged but for what the
// display's alpha switch does; the smoothing and the colour lookup have
// their own section at the end.
#include <core_harness.h>
#include <dlfcn.h>
#include <obs-module.h>
#include <obs.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <core_test_environment.hpp>
#include <core_test_rig.hpp>

#include <gtest/gtest.h>
#include <peers/clip.h>
#include <peers/facetracker.h>
#include <peers/files.h>
#include <peers/kmn.h>
#include <peers/process.h>
#include <peers/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "GlimrTypes.h"
#include "bgfx/bgfx.h"
#include "glimr_filter.h"
#include "glimr_filter_main.hpp"
#include "glimr_filter_run.hpp"
#include "glimr_log.h"
#include "glimr_report.h"

namespace {

using namespace std::chrono_literals;
using core_test::CameraSettings;
using core_test::LogEntry;
using Camera = core_test::FilteredCamera;

// The size of the core's output, which main hands to the harness. The opaque and translucent
// pictures are made at this size so their frames keep it. The profile report is expected to name
// these two numbers.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;

// ---- the core's log and reports -------------------------------------------------

// Reads the face report while it is valid: which pointers are set, and the
// size it names.
bool peekFaces(const char*, const char* data, int, int, int, int, char* text, size_t size) {
    // The report's data is read as a face report only inside the peek, while the core says it is
    // valid. The text written here is what tests later compare, for example "segmentation 0 pixels
    // 1 64x48". SetUp registers this peek for "glimr_source_ai_face" before every test.
    const auto* faces = reinterpret_cast<const glimr_ai_face_report*>(data);
    if (faces == nullptr)
        return false;
    // The gesture result is null while the SDK has none.
    snprintf(text, size, "segmentation %d pixels %d %dx%d", faces->segmentation != nullptr,
             faces->pixels != nullptr, faces->width, faces->height);
    return true;
}

// Reads the face report's results while they are valid: the mask's size
// and foreground pixels, the frame's plane and size, whether a gesture
// result is there.
bool peekResults(const char*, const char* data, int, int, int, int, char* text, size_t size) {
    // Registered only by the segmentation test, in place of peekFaces. The next test's SetUp puts
    // peekFaces back.
    const auto* faces = reinterpret_cast<const glimr_ai_face_report*>(data);
    if (faces == nullptr)
        return false;
    const auto* mask = static_cast<const grimg::HumanSegmentResult*>(faces->segmentation);
    // -1 stays in the text when there is no mask, so a missing mask cannot pass for an empty one.
    // Counting values above zero gives the foreground. For example, box a (200x120) at half size
    // gives 100*60 = 6000.
    int foreground = -1;
    if (mask != nullptr)
        foreground = int(std::count_if(mask->mask.begin(), mask->mask.end(),
                                       [](float value) { return value > 0; }));
    snprintf(text, size, "mask %dx%d fg %d pixels %d %dx%d gesture %d",
             mask != nullptr ? int(mask->width) : 0, mask != nullptr ? int(mask->height) : 0,
             foreground, faces->pixels != nullptr, faces->width, faces->height,
             faces->gesture != nullptr);
    return true;
}

// Reads the profile map of a "glimr" report: the samples of the frame stamp.
bool peekProfile(const char*, const char* data, int, int, int, int, char* text, size_t size) {
    // The data of a "glimr" report is read as the profile map, keyed by method name.
    const auto* profile = reinterpret_cast<const std::map<std::string, MethodCall>*>(data);
    if (profile == nullptr)
        return false;
    // A missing entry prints -1, which no expectation accepts. The profile test expects 199 for
    // the 200th frame.
    auto entry = profile->find("setRawDataAndRender");
    snprintf(text, size, "setRawDataAndRender %d",
             entry == profile->end() ? -1 : entry->second.callTimes);
    return true;
}

// Render threads the SDK started and ended since `from`, by its own log
// lines (the graphics driver's helper threads take the name of the thread
// that made them and outlive it, so names alone cannot tell).
int renderThreadsRunning(uint64_t from) {
    // Starts minus ends since `from`. TearDown expects 0, and tests expect 1 while one filter
    // drives the SDK. A thread started before `from` and ended after it would count -1.
    return int(core_test::LinesEndingWith(from, "[thread_start]RenderThread").size()) -
           int(core_test::LinesEndingWith(from, "[thread_end]RenderThread").size());
}

// ---- pictures ------------------------------------------------------------------

// A picture for the camera, and its pixels as the source sends them.
struct Picture {
    std::string path;
    peers::Bytes bgra;
};

// The PNG is made from a lavfi expression in RGBA and then decoded as BGRA, the byte order the
// source sends. A failure is only an expectation, so `bgra` can come back empty and later byte
// comparisons fail instead.
Picture makePicture(const std::string& name, const std::string& lavfi) {
    Picture p;
    p.path = peers::ScratchDir().File(name);
    std::string errors;
    EXPECT_TRUE(peers::MakePng(lavfi, p.path, "rgba", &errors)) << errors;
    p.bgra = peers::DecodePicture(p.path, "bgra");
    return p;
}

const Picture& opaquePicture() {
    // Function-local statics: each picture is made once per program in the shared scratch folder
    // and reused by every test.
    static const Picture p = makePicture("opaque.png", "testsrc=size=64x48");
    return p;
}

// Half transparent: the display's alpha switch shows in every pixel.
const Picture& translucentPicture() {
    // Alpha 128 in every pixel, with colours that change with X and Y. Any alpha the display stage
    // writes differs from the source in every pixel, and a shifted or flipped frame would not
    // match.
    static const Picture p = makePicture(
        "translucent.png", "color=size=64x48,format=rgba,geq=r='X*3':g='Y*4':b='200-X':a=128");
    return p;
}

const Picture& widePicture() {
    // Same height as the others but 96 wide. Only the size-change test uses it, to give the filter
    // frames of a new size.
    static const Picture p = makePicture("wide.png", "testsrc=size=96x48");
    return p;
}

// Takes the bytes by value and returns the changed copy. Every fourth byte from index 3 is alpha
// in BGRA, so 64x48 writes bytes 3, 7, ..., 12287.
peers::Bytes withAlpha(peers::Bytes bgra, uint8_t alpha) {
    for (size_t i = 3; i < bgra.size(); i += 4)
        bgra[i] = alpha;
    return bgra;
}

// ---- a camera carrying the filter ------------------------------------------------

// The filter's settings, smoothing off unless `edit` says otherwise.
obs_data_t* filterSettings(std::function<void(obs_data_t*)> edit = nullptr) {
    // The caller owns the returned data and must release it (startedCamera does so itself).
    // Smoothing is written as 0 because the filter's default of 50 would change the frames.
    obs_data_t* s = obs_data_create();
    obs_data_set_int(s, "simplebeautytype_smooth_blur_strenth", 0);
    if (edit)
        edit(s);
    return s;
}

class GlimrFilter : public ::testing::Test {
protected:
    void SetUp() override {
        // Registered again before every test: the segmentation test swaps in peekResults, and this
        // puts the face peek back. "glimr_result" reports keep their text as given.
        core_harness_set_report_peek("glimr_result", core_harness_report_text);
        core_harness_set_report_peek("glimr_source_ai_face", peekFaces);
        core_harness_set_report_peek("glimr", peekProfile);
        // Both counters mark where this test begins. Checks against them see only the lines and
        // reports made during the test.
        logStart = core_harness_log_count();
        reportStart = core_harness_report_count();
    }
    void TearDown() override {
        // Runs after the test body has returned, so cameras held in its locals are already
        // destroyed. A render thread still counted here outlived its filter.
        EXPECT_EQ(renderThreadsRunning(logStart), 0) << "the SDK outlived its filter";
    }

    // A camera whose filter has started the SDK before its first frame.
    std::unique_ptr<Camera> startedCamera(const CameraSettings& settings,
                                          obs_data_t* glimr = nullptr) {
        // Taken before the camera exists, because creating the filter is what starts the SDK. The
        // start line can come before the camera constructor returns.
        const uint64_t from = core_harness_log_count();
        // The settings are owned here either way: they are released once the camera has them, so
        // callers must not release what they pass in.
        obs_data_t* s = glimr != nullptr ? glimr : filterSettings();
        auto camera = std::make_unique<Camera>(settings, "glimr_filter", s);
        obs_data_release(s);
        // Only an expectation: the camera still starts when the SDK line did not come within the
        // helper's bound. Later frame checks then report what went wrong.
        EXPECT_TRUE(core_test::WaitForLine(from, kGlimrInitDone));
        // The camera holds its frames until Start. The first frame therefore reaches a filter
        // whose SDK has already started.
        camera->Start();
        return camera;
    }

    uint64_t logStart = 0;
    uint64_t reportStart = 0;
};

// ---- registration ---------------------------------------------------------------

const char* const kSliderKeys[22] = {
    "simplebeautytype_smooth_blur_strenth",
    "facemeshtype_basic_face",
    "cosmetictype_skin_color",
    "cosmetictype_eye_lighten",
    "cosmetictype_white_teeth",
    "cosmetictype_eye_pouch",
    "cosmetictype_smooth",
    "cosmetictype_wrinkle",
    "faceadjusttype_shape_fore_head",
    "facemeshtype_enlarge_eye",
    "faceadjusttype_eye_distance",
    "faceadjusttype_eye_angle",
    "faceadjusttype_mouth_size",
    "faceadjusttype_shape_chin",
    "faceadjusttype_shape_face_width",
    "faceadjusttype_shape_v",
    "faceadjusttype_nose_wing",
    "faceadjusttype_nose_height",
    "faceadjusttype_mouth_height",
    "facemeshtype_short_face",
    "faceadjusttype_nose_size",
    "simplebeautytype_filter_strength",
};
// These sliders run from -100, every other slider from 0. All of them end at 100.
const std::vector<std::string> kSignedSliders = {
    "faceadjusttype_shape_fore_head", "faceadjusttype_eye_distance", "faceadjusttype_eye_angle",
    "faceadjusttype_mouth_size",      "faceadjusttype_shape_chin",   "faceadjusttype_nose_wing",
    "faceadjusttype_nose_height",     "faceadjusttype_mouth_height",
};

TEST(GlimrModule, RegistersTheFilterWithItsVersionDefaultsAndSliders) {
    // RTLD_NOLOAD returns a handle only if the module is already loaded, which is why null means
    // the core did not load it. This call takes one more reference, and the dlclose below gives it
    // back.
    void* module = dlopen(PAVOK_GLIMR_MODULE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr) << "the core loaded the module";
    auto ver = reinterpret_cast<uint32_t (*)()>(dlsym(module, "obs_module_ver"));
    ASSERT_NE(ver, nullptr);
    // Compared as a bare number with the module's own version function.
    EXPECT_EQ(ver(), 0x15010000u);
    dlclose(module);

    // The output flags are checked as one number, not bit by bit.
    EXPECT_EQ(obs_get_source_output_flags("glimr_filter"), 5u);
    EXPECT_STREQ(obs_source_get_display_name("glimr_filter"), "Face effects");

    // The defaults object is a new reference and is released below.
    obs_data_t* defaults = obs_get_source_defaults("glimr_filter");
    ASSERT_NE(defaults, nullptr);
    // Each slider defaults to 0, except smoothing, which defaults to 50.
    for (const char* key : kSliderKeys)
        EXPECT_EQ(obs_data_get_default_int(defaults, key),
                  std::string(key) == "simplebeautytype_smooth_blur_strenth" ? 50 : 0)
            << key;
    // Both checks are needed: the filter name has a default, and that default is the empty string,
    // which differs from having no default at all.
    EXPECT_TRUE(obs_data_has_default_value(defaults, "simplebeautytype_filter"));
    EXPECT_STREQ(obs_data_get_default_string(defaults, "simplebeautytype_filter"), "");
    EXPECT_STREQ(obs_data_get_default_string(defaults, "segment_background_path"), "jingzhibeiou");
    const std::vector<std::pair<const char*, int>> segment = {
        {"segment_feature", 1}, {"segment_mode", 1}, {"similiarity", 400}, {"color_key", 65280}};
    for (const auto& [key, value] : segment)
        EXPECT_EQ(obs_data_get_default_int(defaults, key), value) << key;
    EXPECT_TRUE(obs_data_get_default_bool(defaults, "can_open_glimr"));
    // Keys the filter reads but gives no default.
    for (const char* key : {"motion", "make_up_key", "motion_path", "make_up_value", "handgesture",
                            "handgesture_path"})
        EXPECT_FALSE(obs_data_has_default_value(defaults, key)) << key;
    obs_data_release(defaults);

    // The properties must be the 22 sliders in the same order as kSliderKeys, with nothing else
    // among them.
    obs_properties_t* props = obs_get_source_properties("glimr_filter");
    ASSERT_NE(props, nullptr);
    size_t index = 0;
    for (obs_property_t* p = obs_properties_first(props); p != nullptr; obs_property_next(&p)) {
        // Checked before the index moves on, so an extra property stops the test instead of
        // reading past the array.
        ASSERT_LT(index, 22u) << "more properties than sliders";
        const std::string key = kSliderKeys[index++];
        EXPECT_EQ(obs_property_name(p), key);
        EXPECT_EQ(obs_property_get_type(p), OBS_PROPERTY_INT) << key;
        EXPECT_EQ(obs_property_int_type(p), OBS_NUMBER_SLIDER) << key;
        const bool isSigned =
            std::find(kSignedSliders.begin(), kSignedSliders.end(), key) != kSignedSliders.end();
        EXPECT_EQ(obs_property_int_min(p), isSigned ? -100 : 0) << key;
        EXPECT_EQ(obs_property_int_max(p), 100) << key;
        EXPECT_EQ(obs_property_int_step(p), 1) << key;
        // A label equal to its key would mean the locale lookup found nothing.
        EXPECT_NE(obs_property_description(p), key) << "labelled from the locale";
    }
    // Fails when there are fewer properties than sliders.
    EXPECT_EQ(index, 22u);
    obs_properties_destroy(props);
}

// ---- create and destroy ------------------------------------------------------------

TEST_F(GlimrFilter, OneFilterDrivesTheSdkOthersPassFramesAndTheNextMayDriveAgain) {
    obs_data_t* firstSettings = filterSettings();
    // The first filter has no camera. Creating it is enough to take the SDK and start its render
    // thread.
    obs_source_t* first = obs_source_create("glimr_filter", "first", firstSettings, nullptr);
    // Exactly one "use glimr" line, logged as a warning.
    ASSERT_EQ(core_test::LinesEndingWith(logStart, "]use glimr").size(), 1u);
    EXPECT_EQ(core_test::LinesEndingWith(logStart, "]use glimr")[0].level, LOG_WARNING);
    // The filter writes its claim into its own settings as a user value, not only as a default.
    EXPECT_TRUE(obs_data_get_bool(firstSettings, "can_open_glimr"));
    EXPECT_TRUE(obs_data_has_user_value(firstSettings, "can_open_glimr"));
    ASSERT_TRUE(core_test::WaitForLine(logStart, kGlimrInitDone));
    // One render thread for the one filter that drives the SDK.
    EXPECT_EQ(renderThreadsRunning(logStart), 1);

    // A second filter, on the camera, while the first drives the SDK.
    CameraSettings settings;
    settings.paths = {translucentPicture().path};
    obs_data_t* secondSettings = filterSettings();
    {
        const uint64_t from = core_harness_log_count();
        // Made while the first filter still holds the SDK, so this one is refused when it is
        // created, before its camera starts.
        Camera camera(settings, "glimr_filter", secondSettings);
        const std::vector<LogEntry> refused =
            core_test::LinesEndingWith(from, "]allow only one dshow use glimr");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].level, LOG_WARNING);
        // The refusal is written back into the second filter's settings as false.
        EXPECT_FALSE(obs_data_get_bool(secondSettings, "can_open_glimr"));
        camera.Start();
        ASSERT_TRUE(camera.WaitForLastFrame());
        std::vector<core_harness_probed_frame> given = camera.Given();
        std::vector<core_harness_probed_frame> returned = camera.Returned();
        // A refused filter drops nothing: unlike a processing filter, it keeps even the first
        // frame.
        EXPECT_EQ(core_test::Numbers(returned), core_test::Numbers(given)) << "nothing dropped";
        // Bytes come back as given, alpha 128 included, because the display stage never runs.
        for (const auto& f : returned)
            EXPECT_TRUE(core_test::Plane0(f) == translucentPicture().bgra)
                << "frame " << f.reserved;
        // Delay reports still come, one per returned frame. Face reports do not, since this filter
        // never hands frames to the SDK.
        EXPECT_EQ(core_test::ReportsSince(reportStart, "glimr_source_delay").size(),
                  returned.size());
        EXPECT_TRUE(core_test::ReportsSince(reportStart, "glimr_source_ai_face").empty());
        // Given and Returned hand over frames that the caller frees.
        core_test::FreeFrames(given);
        core_test::FreeFrames(returned);
    }
    obs_data_release(secondSettings);

    const uint64_t beforeDestroy = core_harness_log_count();
    obs_source_release(first);
    obs_data_release(firstSettings);
    // Destruction is queued, and the wait lets the shutdown and its log lines finish. The harness
    // runs with audio so that the core waits for this queue.
    obs_wait_for_destroy_queue();
    const std::vector<LogEntry> lines = core_test::LogSince(beforeDestroy);
    // The profile line is searched only from the shutdown line on, which checks its order too.
    auto shutdownLine = std::find_if(lines.begin(), lines.end(), [](const LogEntry& e) {
        return e.text.find("]glimr shutdown") != std::string::npos;
    });
    ASSERT_NE(shutdownLine, lines.end());
    EXPECT_NE(std::find_if(shutdownLine, lines.end(),
                           [](const LogEntry& e) {
                               return e.text.find("]PROFILE_REPORT tag GLIMR_INFO") !=
                                      std::string::npos;
                           }),
              lines.end())
        << "the profile follows the shutdown line";
    // The shutdown ended the first filter's render thread.
    EXPECT_EQ(renderThreadsRunning(logStart), 0);

    // The SDK is free again: a new filter drives it and processes frames.
    const uint64_t from = core_harness_log_count();
    // With the first filter gone, the second camera's new filter takes the SDK and logs "use
    // glimr" once.
    auto camera = startedCamera(settings);
    EXPECT_EQ(core_test::LinesEndingWith(from, "]use glimr").size(), 1u);
    ASSERT_TRUE(camera->WaitForLastFrame());
    std::vector<core_harness_probed_frame> returned = camera->Returned();
    ASSERT_FALSE(returned.empty());
    // Frames now pass through the SDK, and the display stage makes every pixel opaque: 128 becomes
    // 255.
    for (const auto& f : returned)
        EXPECT_TRUE(core_test::Plane0(f) == withAlpha(translucentPicture().bgra, 255))
            << "frame " << f.reserved;
    core_test::FreeFrames(returned);
}

TEST_F(GlimrFilter, AFilterTheUserSwitchedOffPassesFramesEvenAlone) {
    CameraSettings settings;
    settings.paths = {translucentPicture().path};
    obs_data_t* off =
        filterSettings([](obs_data_t* s) { obs_data_set_bool(s, "can_open_glimr", false); });
    Camera camera(settings, "glimr_filter", off);
    obs_data_release(off);
    EXPECT_TRUE(core_test::LinesEndingWith(logStart, "]use glimr").empty());
    EXPECT_TRUE(core_test::LinesEndingWith(logStart, "[thread_start]RenderThread").empty());
    camera.Start();
    ASSERT_TRUE(camera.WaitForLastFrame());
    std::vector<core_harness_probed_frame> given = camera.Given();
    std::vector<core_harness_probed_frame> returned = camera.Returned();
    EXPECT_EQ(core_test::Numbers(returned), core_test::Numbers(given));
    for (const auto& f : returned)
        EXPECT_TRUE(core_test::Plane0(f) == translucentPicture().bgra) << "frame " << f.reserved;
    core_test::FreeFrames(given);
    core_test::FreeFrames(returned);
}

// Destroyed before its SDK has started: the shutdown queues behind the
// start-up, and there is no profile to dump yet.
TEST_F(GlimrFilter, CreatingAndDestroyingAtOnceIsClean) {
    // Five create-and-release rounds, each waiting for the destroy queue. A render thread still
    // running after any round stops the test at that round.
    for (int round = 0; round < 5; ++round) {
        obs_source_t* filter = obs_source_create("glimr_filter", "brief", nullptr, nullptr);
        obs_source_release(filter);
        obs_wait_for_destroy_queue();
        ASSERT_EQ(renderThreadsRunning(logStart), 0) << "round " << round;
    }
    // Five "use glimr" lines show that each brief filter got the SDK, so the one before had given
    // it up.
    EXPECT_EQ(core_test::LinesEndingWith(logStart, "]use glimr").size(), 5u)
        << "each drove the SDK in turn";
    EXPECT_EQ(core_test::LinesEndingWith(logStart, "]glimr shutdown").size(), 5u);
}

// ---- frames ---------------------------------------------------------------------

struct FrameCase {
    const char* name;
    const Picture& picture;
    video_format format;
    uint64_t flags;
    bool flip;
    int segmentFeature;
    // Such frames also lose the first frame to the size change.
    bool processed;     // reaches the SDK (first frame dropped, face reports)
    bool delayReports;  // one per returned frame
    // Otherwise, every alpha byte of the given frame is replaced with this value.
    int expectedAlpha;  // -1: the picture's own bytes
};

// Segment feature 1 in these cases judges the display's alpha switch alone:
// without a segmentation model the segment stage hands the picture on.
class WithoutSegmentation {
public:
    // Writes an engine configuration that makes creation of the segmentation model fail, and
    // points PAVOK_KMN_DIR at it. The environment holds this only while the object lives; the
    // destructor removes the variable.
    WithoutSegmentation() {
        EXPECT_TRUE(peers::WriteKmnConfig(engine_.path(), "fail=KMNHumanSegmentCreate\n"));
        setenv("PAVOK_KMN_DIR", engine_.path().c_str(), 1);
    }
    ~WithoutSegmentation() { unsetenv("PAVOK_KMN_DIR"); }
    WithoutSegmentation(const WithoutSegmentation&) = delete;
    WithoutSegmentation& operator=(const WithoutSegmentation&) = delete;

private:
    // Holds the engine configuration for as long as the variable points to it.
    peers::TempDir engine_;
};

TEST_F(GlimrFilter, FramesComeBackAsTheirFlagsAndFormatAsk) {
    const WithoutSegmentation noModel;
    // Flags 1 run the beauty path. Flags 3 with segment feature 1 keep the picture's alpha of 128,
    // and with feature 0 they give 255. A flipped frame, flags 0 and I420 never reach the SDK, and
    // I420 frames also get no delay report.
    const FrameCase cases[] = {
        {"opaque beauty", opaquePicture(), VIDEO_FORMAT_BGRA, 1, false, 1, true, true, -1},
        {"translucent beauty", translucentPicture(), VIDEO_FORMAT_BGRA, 1, false, 1, true, true,
         255},
        {"segment values kept", translucentPicture(), VIDEO_FORMAT_BGRA, 3, false, 1, true, true,
         128},
        {"segment values off", translucentPicture(), VIDEO_FORMAT_BGRA, 3, false, 0, true, true,
         255},
        {"BGRX", translucentPicture(), VIDEO_FORMAT_BGRX, 1, false, 1, true, true, 255},
        {"flipped", translucentPicture(), VIDEO_FORMAT_BGRA, 1, true, 1, false, true, -1},
        {"no effect wanted", translucentPicture(), VIDEO_FORMAT_BGRA, 0, false, 1, false, true, -1},
        {"I420", translucentPicture(), VIDEO_FORMAT_I420, 1, false, 1, false, false, -1},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted per case, because all cases share the fixture's start.
        const uint64_t reportFrom = core_harness_report_count();
        CameraSettings settings;
        settings.paths = {c.picture.path};
        settings.format = c.format;
        settings.effect_flags = c.flags;
        settings.flip = c.flip;
        obs_data_t* glimr = filterSettings(
            [&](obs_data_t* s) { obs_data_set_int(s, "segment_feature", c.segmentFeature); });
        // Each case gets its own camera and filter. The one before is destroyed when `camera` is
        // reassigned on the next pass of the loop.
        auto camera = startedCamera(settings, glimr);
        ASSERT_TRUE(camera->WaitForLastFrame());
        std::vector<core_harness_probed_frame> given = camera->Given();
        std::vector<core_harness_probed_frame> returned = camera->Returned();
        ASSERT_FALSE(given.empty());

        std::vector<uint64_t> expected = core_test::Numbers(given);
        if (c.processed)
            expected.erase(expected.begin());  // the first has a new size
        EXPECT_EQ(core_test::Numbers(returned), expected);
        for (size_t i = 0; i < returned.size(); ++i) {
            const core_harness_probed_frame& f = returned[i];
            // Returned frame i pairs with given frame i+1 when the first was dropped, and with
            // given frame i otherwise.
            const core_harness_probed_frame& in = given[i + (c.processed ? 1 : 0)];
            const peers::Bytes want =
                c.expectedAlpha < 0 ? core_test::Plane0(in)
                                    : withAlpha(core_test::Plane0(in), uint8_t(c.expectedAlpha));
            EXPECT_TRUE(core_test::Plane0(f) == want) << "frame " << f.reserved;
        }
        // Every case but I420 gets one delay report per returned frame.
        EXPECT_EQ(core_test::ReportsSince(reportFrom, "glimr_source_delay").size(),
                  c.delayReports ? returned.size() : 0u);
        // Every given frame of a processed run has a face report, the dropped first frame
        // included.
        EXPECT_EQ(core_test::ReportsSince(reportFrom, "glimr_source_ai_face").size(),
                  c.processed ? given.size() : 0u);
        core_test::FreeFrames(given);
        core_test::FreeFrames(returned);
    }
}

TEST_F(GlimrFilter, ASizeChangeDropsExactlyTheChangedFrame) {
    // Each picture plays until the filter has been given two frames of it:
    // the core passes over frames that wait while the one before is
    // filtered (many on a busy machine), so frame numbers do not say what
    // reached the filter.
    CameraSettings settings;
    settings.paths = {opaquePicture().path};
    // With no limit the camera runs until this test stops it. The waits below decide when enough
    // frames have passed.
    settings.limit = 0;
    settings.fps = 20;
    auto camera = startedCamera(settings);
    // Two opaque frames reach the filter first, so its size is set before the change.
    ASSERT_TRUE(camera->WaitForGiven(2));
    settings.paths = {widePicture().path};
    camera->Update(settings);
    ASSERT_TRUE(
        camera->WaitForGiven(2, [](const core_harness_probed_frame& f) { return f.width == 96; }));
    settings.paths = {opaquePicture().path};
    camera->Update(settings);
    // Counts 64-wide frames only after a wide one was seen, so the opaque frames from before the
    // change do not satisfy the wait.
    bool wideSeen = false;
    ASSERT_TRUE(camera->WaitForGiven(2, [&wideSeen](const core_harness_probed_frame& f) {
        wideSeen = wideSeen || f.width == 96;
        return wideSeen && f.width == 64;
    }));
    std::vector<core_harness_probed_frame> given;
    std::vector<core_harness_probed_frame> returned;
    // Given and returned frames are taken at one moment, so the list of given frames covers
    // everything that could have come back.
    camera->TakeFrames(&given, &returned);
    std::vector<uint64_t> expected;
    // A given frame is expected back only when its width equals that of the given frame before it.
    // Widths 64, 64, 96, 96, 64, 64 leave out the 1st, 3rd and 5th frames: the first because
    // lastWidth starts at 0.
    uint32_t lastWidth = 0;
    for (const auto& f : given) {
        if (f.width == lastWidth)
            expected.push_back(f.reserved);
        lastWidth = f.width;
    }
    EXPECT_EQ(core_test::Numbers(returned), expected);
    // Without a wide frame, the expected list would not show that the change drops anything.
    EXPECT_TRUE(std::any_of(given.begin(), given.end(), [](const core_harness_probed_frame& f) {
        return f.width == 96;
    })) << "the wide picture came between the others";
    core_test::FreeFrames(given);
    core_test::FreeFrames(returned);
}

// ---- reports ---------------------------------------------------------------------

TEST_F(GlimrFilter, ReportsCarryTheResultFacesDelayAndProfile) {
    CameraSettings settings;
    settings.paths = {opaquePicture().path};
    // Flag 16 adds the frame's pixels and size to each face report.
    settings.effect_flags = 1 | 16;
    auto camera = startedCamera(settings);
    ASSERT_TRUE(camera->WaitForLastFrame());
    std::vector<core_harness_probed_frame> given = camera->Given();
    std::vector<core_harness_probed_frame> returned = camera->Returned();

    const auto results = core_test::ReportsSince(reportStart, "glimr_result");
    // One result report per filter. It is printed by the harness's own text peek, so its text is
    // compared as given.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_STREQ(results[0].text, "");
    EXPECT_EQ(results[0].kind, 0);
    EXPECT_EQ(results[0].value, 0);
    EXPECT_EQ(results[0].value2, 2);
    EXPECT_EQ(results[0].value3, 0);

    const auto faces = core_test::ReportsSince(reportStart, "glimr_source_ai_face");
    // One face report per given frame. With flag 16 each report holds pixels at 64x48, and no
    // segmentation since flags 4 are off.
    ASSERT_EQ(faces.size(), given.size());
    for (const auto& r : faces) {
        EXPECT_EQ(r.kind, 1);
        EXPECT_STREQ(r.text, "segmentation 0 pixels 1 64x48");
    }
    // Each returned frame follows its own face report.
    for (const auto& f : returned) {
        auto pos = std::find_if(
            given.begin(), given.end(),
            [&](const core_harness_probed_frame& g) { return g.reserved == f.reserved; });
        ASSERT_NE(pos, given.end());
        // The face report is found at the index of the returned frame among the given frames. This
        // relies on the reports being in the same order as the given frames.
        EXPECT_LT(faces[size_t(pos - given.begin())].order, f.order);
    }

    const auto delays = core_test::ReportsSince(reportStart, "glimr_source_delay");
    EXPECT_EQ(delays.size(), returned.size());
    for (const auto& r : delays) {
        // Each delay is at least 40 and below 1040.
        EXPECT_GE(r.value, 40);
        EXPECT_LT(r.value, 1040);
    }
    core_test::FreeFrames(given);
    core_test::FreeFrames(returned);

    // The profile comes with the 200th rendered frame of an instance; without
    // the segmentation and gesture bits the face record is empty.
    camera.reset();
    const uint64_t from = core_harness_report_count();
    settings.effect_flags = 1;
    // No limit: a 200th frame must come however many frames the core passes over.
    settings.limit = 0;
    camera = startedCamera(settings);
    // Up to 60 seconds for the first "glimr" report, which comes with the 200th rendered frame.
    ASSERT_TRUE(
        peers::WaitUntil([&] { return !core_test::ReportsSince(from, "glimr").empty(); }, 60s));
    const auto profiles = core_test::ReportsSince(from, "glimr");
    EXPECT_EQ(profiles[0].kind, 2);
    EXPECT_EQ(profiles[0].value, int(kWidth));
    EXPECT_EQ(profiles[0].value2, int(kHeight));
    // 199, not 200: the count is stamped before the 200th call is added.
    EXPECT_STREQ(profiles[0].text, "setRawDataAndRender 199") << "stamped after each block";
    // The 200th frame's own face report follows its render.
    EXPECT_GE(core_test::ReportsSince(from, "glimr_source_ai_face").size(), 199u);
    for (const auto& r : core_test::ReportsSince(from, "glimr_source_ai_face"))
        ASSERT_STREQ(r.text, "segmentation 0 pixels 0 0x0");
}

// ---- segmentation and gestures ---------------------------------------------------

// A 1280x720 black picture with a white box, its foreground once the SDK
// has halved it for recognition.
struct BoxPicture {
    Picture picture;
    // Foreground of the box at half size, in pixels.
    int foreground;
};

BoxPicture boxPicture(const std::string& name, int x, int y, int w, int h) {
    // 160 bytes hold the lavfi text with four numbers.
    char lavfi[160];
    snprintf(lavfi, sizeof lavfi,
             "color=black:size=1280x720,format=rgba,drawbox=x=%d:y=%d:w=%d:h=%d:color=white:t=fill",
             x, y, w, h);
    // Integer halves of the box sides, multiplied. Box c (80x40) gives 40*20 = 800 pixels.
    return BoxPicture{makePicture(name, lavfi), (w / 2) * (h / 2)};
}

// The segmentation model reads this engine configuration through PAVOK_KMN_DIR.
TEST_F(GlimrFilter, SegmentationReportsCarryTheMaskOfTheLastSegmentedFrameAtThePreparedSize) {
    // The inference stand-in segments what stands out of black.
    peers::TempDir engine;
    // The configuration makes the model segment whatever is not black, so each box is the
    // foreground.
    ASSERT_TRUE(peers::WriteKmnConfig(engine.path(), "segment=picture\n"));
    setenv("PAVOK_KMN_DIR", engine.path().c_str(), 1);
    // Replaced for this test only; the next SetUp puts peekFaces back.
    core_harness_set_report_peek("glimr_source_ai_face", peekResults);
    const BoxPicture boxes[] = {boxPicture("box-a.png", 100, 100, 200, 120),
                                boxPicture("box-b.png", 400, 200, 300, 160),
                                boxPicture("box-c.png", 600, 60, 80, 40)};
    struct Case {
        uint64_t flags;
        int every;         // the detection interval the flags give: frames between segmentations
        const char* hand;  // what the report says of the hand
    } cases[] = {
        {4, 2, "pixels 0 0x0 gesture 0"},
        // Flag 16 makes every frame a detection frame; no hand stage asks
        // for gestures, so the SDK has no gesture result to hand out.
        {4 | 16, 1, "pixels 1 1280x720 gesture 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const uint64_t from = core_harness_report_count();
        CameraSettings settings;
        // Frame n shows box n % 3.
        for (int i = 0; i < 4; ++i) {
            for (const BoxPicture& box : boxes)
                settings.paths.push_back(box.picture.path);
        }
        settings.frames_per_picture = 1;
        settings.effect_flags = c.flags;
        auto camera = startedCamera(settings);
        ASSERT_TRUE(camera->WaitForLastFrame());
        std::vector<core_harness_probed_frame> given = camera->Given();
        const auto reports = core_test::ReportsSince(from, "glimr_source_ai_face");
        // One face report per given frame. At least four are needed so that both the segmented and
        // the carried masks are checked.
        ASSERT_EQ(reports.size(), given.size());
        ASSERT_GE(reports.size(), 4u);
        // A frame between two segmentations carries the mask of the last
        // one; every mask has the prepared frame's size.
        for (size_t i = 0; i < reports.size(); ++i) {
            SCOPED_TRACE(i);
            // The frame that was last segmented: i rounded down to a multiple of the interval.
            // With an interval of 2, i = 5 gives 4.
            const size_t segmented = i - i % size_t(c.every);
            // The box follows from that frame's number: (number - 1) % 3. If given[4] is frame 5,
            // that is (5 - 1) % 3 = 1, box b, with 150*80 = 12000 foreground pixels.
            const int foreground = boxes[(given[segmented].reserved - 1) % 3].foreground;
            EXPECT_EQ(std::string(reports[i].text),
                      "mask 640x360 fg " + std::to_string(foreground) + " " + c.hand);
        }
        core_test::FreeFrames(given);
    }
    unsetenv("PAVOK_KMN_DIR");
}

// ---- settings ---------------------------------------------------------------------

uint8_t newestAlpha(Camera& camera) {
    // The newest frame probed after the filter. Byte 3 of plane 0 is the first pixel's alpha, and
    // 0 is returned when nothing was probed. The probed copy is freed before returning.
    const uint64_t n = core_harness_probe_count(camera.after);
    core_harness_probed_frame f;
    if (n == 0 || !core_harness_probe_frame(camera.after, n - 1, &f))
        return 0;
    const uint8_t alpha = f.data[0][3];
    core_harness_probed_frame_free(&f);
    return alpha;
}

// Needs at least two new frames after the wait starts. A frame already on its way when the
// settings changed then cannot decide the result. Gives up after 30 seconds.
bool waitForAlpha(Camera& camera, uint8_t alpha) {
    const uint64_t from = core_harness_probe_count(camera.after);
    return peers::WaitUntil(
        [&] {
            return core_harness_probe_count(camera.after) > from + 1 &&
                   newestAlpha(camera) == alpha;
        },
        30s);
}

TEST_F(GlimrFilter, ChangedSettingsOrFlagsApplyEverySettingAgain) {
    const WithoutSegmentation noModel;
    CameraSettings settings;
    settings.paths = {translucentPicture().path};
    // Flags 3 with the settings' segment feature 1 keep the picture's alpha of 128.
    settings.effect_flags = 3;
    settings.limit = 0;
    settings.fps = 30;
    auto camera = startedCamera(settings);
    EXPECT_TRUE(waitForAlpha(*camera, 128)) << "segment feature 1 from the settings";

    obs_data_t* change = obs_data_create();
    obs_data_set_int(change, "segment_feature", 0);
    // Only the changed key is sent. The filter must still apply every other setting again, and the
    // alpha shows that the segment feature was taken.
    obs_source_update(camera->filter, change);
    EXPECT_TRUE(waitForAlpha(*camera, 255)) << "a settings change";
    obs_data_set_int(change, "segment_feature", 1);
    obs_source_update(camera->filter, change);
    obs_data_release(change);
    EXPECT_TRUE(waitForAlpha(*camera, 128)) << "and back";

    settings.effect_flags = 1;
    // Changing only the camera's flags, with unchanged filter settings, switches the segment
    // values too.
    camera->Update(settings);
    EXPECT_TRUE(waitForAlpha(*camera, 255)) << "a flag change: segment values off";
    settings.effect_flags = 3;
    camera->Update(settings);
    EXPECT_TRUE(waitForAlpha(*camera, 128)) << "and on again";
}

// ---- failures -------------------------------------------------------------------

// A resource folder of our shaders whose display program does not compile.
std::string brokenResources(const peers::TempDir& dir) {
    // The working folder gets a copy of the shipped GLSL shaders, with only the display fragment
    // program replaced by text that does not compile.
    const std::string glsl = dir.File("GlimrResource/shaders/glsl");
    EXPECT_TRUE(peers::MakeFolders(glsl));
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(GLIMR_TEST_RESOURCES) + "/shaders/glsl"))
        std::filesystem::copy(entry.path(), glsl + "/" + entry.path().filename().string());
    EXPECT_TRUE(peers::WriteText(glsl + "/fs_display.bin",
                                 "pavok-shader 1 fragment\n---\nthis is not a shader\n"));
    // The returned folder is the one to make the working folder, where "GlimrResource" is looked
    // up.
    return dir.path();
}

TEST_F(GlimrFilter, AFatalErrorIsReportedOnceAndLaterFramesPassUntouched) {
    peers::TempDir dir;
    // The working folder stays changed while `folder` lives, so the SDK started by this filter
    // reads the broken shaders.
    peers::WorkingFolder folder(brokenResources(dir));
    CameraSettings settings;
    settings.paths = {translucentPicture().path};
    // Null settings leave the filter on its defaults, smoothing 50 included. It makes no
    // difference here, since frames never reach the SDK.
    Camera camera(settings, "glimr_filter", nullptr);
    // The camera starts only after the error is reported. Every frame then meets a filter that has
    // already failed.
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return !core_test::ReportsSince(reportStart, "glimr_result").empty(); }, 30s));
    camera.Start();
    ASSERT_TRUE(camera.WaitForLastFrame());

    const auto results = core_test::ReportsSince(reportStart, "glimr_result");
    ASSERT_EQ(results.size(), 1u);
    // Kind 1 carries the graphics error code as its value, and the SDK's message as its text.
    EXPECT_EQ(results[0].kind, 1);
    EXPECT_EQ(results[0].value, int(bgfx::Fatal::InvalidShader));
    EXPECT_EQ(results[0].value2, 2);
    EXPECT_EQ(results[0].value3, 0);
    EXPECT_STRNE(results[0].text, "") << "the SDK's message";

    std::vector<core_harness_probed_frame> given = camera.Given();
    std::vector<core_harness_probed_frame> returned = camera.Returned();
    EXPECT_EQ(core_test::Numbers(returned), core_test::Numbers(given));
    for (const auto& f : returned)
        EXPECT_TRUE(core_test::Plane0(f) == translucentPicture().bgra) << "frame " << f.reserved;
    // Unlike the filter that was refused the SDK, a failed filter makes no delay reports either.
    EXPECT_TRUE(core_test::ReportsSince(reportStart, "glimr_source_delay").empty());
    EXPECT_TRUE(core_test::ReportsSince(reportStart, "glimr_source_ai_face").empty());
    core_test::FreeFrames(given);
    core_test::FreeFrames(returned);
}

// A working folder without the SDK's resources, or with a "GlimrResource"
// that lacks the shaders: the SDK refuses to start with one line naming its
// root, the filter says once that frames pass, and every frame passes
// unchanged with its delay report.
TEST_F(GlimrFilter, AnSdkThatCannotStartIsSaidOnceAndFramesPassUnchanged) {
    // The second case keeps FilterResource but has no shaders folder, so the refusal comes from
    // the shaders check and not from a missing root.
    const std::vector<std::pair<const char*, bool>> folders = {{"no resource folder", false},
                                                               {"no shaders in it", true}};
    for (const auto& [what, withFolder] : folders) {
        SCOPED_TRACE(what);
        peers::TempDir dir;
        if (withFolder) {
            ASSERT_TRUE(peers::MakeFolders(dir.File("GlimrResource")));
            std::filesystem::create_directory_symlink(
                std::string(GLIMR_TEST_RESOURCES) + "/FilterResource",
                dir.File("GlimrResource/FilterResource"));
        }
        peers::WorkingFolder folder(dir.path());
        const uint64_t from = core_harness_log_count();
        const uint64_t reportFrom = core_harness_report_count();
        CameraSettings settings;
        settings.paths = {translucentPicture().path};
        // Six frames are enough to see that every frame passes.
        settings.limit = 6;
        {
            Camera camera(settings, "glimr_filter", nullptr);
            // The SDK logs that it started with success 0. The camera waits for that line before
            // its frames flow.
            ASSERT_TRUE(core_test::WaitForLine(
                from, "GlimrManager::internalInit complete init_success 0", 60s));
            camera.Start();
            ASSERT_TRUE(camera.WaitForLastFrame());

            std::vector<core_harness_probed_frame> given = camera.Given();
            std::vector<core_harness_probed_frame> returned = camera.Returned();
            EXPECT_EQ(core_test::Numbers(returned), core_test::Numbers(given));
            for (const auto& f : returned)
                EXPECT_TRUE(core_test::Plane0(f) == translucentPicture().bgra)
                    << "frame " << f.reserved;
            EXPECT_EQ(core_test::ReportsSince(reportFrom, "glimr_source_delay").size(),
                      returned.size());
            // An SDK that never started makes no result report, unlike a fatal error after a
            // start.
            EXPECT_TRUE(core_test::ReportsSince(reportFrom, "glimr_result").empty());
            core_test::FreeFrames(given);
            core_test::FreeFrames(returned);
        }
        // Error lines are collected after the camera is destroyed, so its shutdown is covered too.
        // Exactly one is allowed.
        std::vector<LogEntry> errors;
        for (const LogEntry& line : core_test::LogSince(from)) {
            if (line.level == LOG_ERROR)
                errors.push_back(line);
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].text.find("]cannot start: the resource root \"GlimrResource/\" has "
                                      "no shaders/glsl/"),
                  std::string::npos)
            << errors[0].text;
        // The warning that frames pass comes once, however many frames followed.
        const std::vector<LogEntry> said = core_test::LinesEndingWith(
            from, "]the effects SDK did not start: frames pass through unchanged");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].level, LOG_WARNING);
    }
}

// Names from the settings are joined to resource folders: one that would
// leave its folder is refused, and nothing outside is opened.
TEST_F(GlimrFilter, NamesThatLeaveTheirFolderAreRefused) {
    peers::TempDir dir;
    const std::string root = dir.File("GlimrResource");
    // A minimal root: empty filter and background folders, and the shipped shaders linked in so
    // that the SDK can start.
    ASSERT_TRUE(peers::MakeFolders(root + "/FilterResource/filter"));
    ASSERT_TRUE(peers::MakeFolders(root + "/background"));
    std::filesystem::create_directory_symlink(std::string(GLIMR_TEST_RESOURCES) + "/shaders",
                                              root + "/shaders");
    // The same three pictures are placed in the root and in the working folder. A name like
    // "../../outside" joined under FilterResource/filter, or "../outside" under background, would
    // reach the copy in the root.
    for (const char* outside : {"outside.png", "outside_4x3.png", "outside_16x9.png"}) {
        ASSERT_TRUE(peers::CopyFile(opaquePicture().path, root + "/" + outside));
        ASSERT_TRUE(peers::CopyFile(opaquePicture().path, dir.File(outside)));
    }
    // An inotify watch on a folder reports opens of the files directly in it, not in its
    // subfolders. Non-blocking, so the read below returns -1 when nothing was opened.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, root.c_str(), IN_OPEN), 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
    peers::WorkingFolder folder(dir.path());

    const std::vector<std::pair<const char*, const char*>> names = {
        {"simplebeautytype_filter", "../../outside"},
        {"segment_background_path", "../outside"},
        {"simplebeautytype_filter", "..\\..\\outside"},
        {"segment_background_path", "/tmp/outside"},
    };
    for (const auto& [key, name] : names) {
        SCOPED_TRACE(std::string(key) + " " + name);
        const uint64_t from = core_harness_log_count();
        CameraSettings settings;
        settings.paths = {opaquePicture().path};
        // The three flags are the ones the cases above ran through the SDK. With them the frames
        // still pass through the SDK after a name is refused.
        settings.effect_flags = 1 | 2 | 4;
        settings.limit = 4;
        obs_data_t* glimr = filterSettings(
            [key = key, name = name](obs_data_t* s) { obs_data_set_string(s, key, name); });
        auto camera = startedCamera(settings, glimr);
        const std::vector<LogEntry> refused = core_test::LinesEndingWith(
            from, std::string(key) + " \"" + name + "\" is not a plain file name; not used");
        // Each refused name is logged once, as a warning that names the key and the value.
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].level, LOG_WARNING);
        ASSERT_TRUE(camera->WaitForLastFrame());
        std::vector<core_harness_probed_frame> returned = camera->Returned();
        EXPECT_FALSE(returned.empty()) << "frames still go through the SDK";
        core_test::FreeFrames(returned);
    }
    char events[4096];
    // Read once after all four cases: any open of a watched file by any case leaves an event to
    // read.
    const ssize_t got = read(watch, events, sizeof(events));
    EXPECT_LT(got, 0) << "a file outside the resource folders was opened";
    close(watch);

    // Accepted names include the empty one, the default background and a name with a single dot.
    const std::vector<std::string> plain = {"", "warm", "jingzhibeiou", "a.b"};
    for (const std::string& name : plain)
        EXPECT_TRUE(glimr_plain_resource_name(name)) << name;
    // Refused names include ones with a separator of either kind, an absolute path, and any name
    // holding "..", even inside a word.
    const std::vector<std::string> refused = {"../x", "a/b", "a\\b", "..", "x..y", "/abs"};
    for (const std::string& name : refused)
        EXPECT_FALSE(glimr_plain_resource_name(name)) << name;
}

// ---- the read-back copy ------------------------------------------------------------

// A read-back whose size differs from the frame's fills the rows and row
// bytes both have, at the frame's own row length, and nothing else.
TEST(ReadBackCopy, FillsOnlyWhatBothPicturesHave) {
    struct Case {
        const char* name;
        uint32_t width, height, pitch, size;  // of the read-back
    };
    // Each frame row is 40 bytes: 32 of pixels and 8 of padding, which must stay untouched.
    constexpr uint32_t kFrameWidth = 8, kFrameHeight = 4, kLineSize = 40;  // padded rows
    const Case cases[] = {
        {"same size", 8, 4, 32, 8 * 4 * 4},
        {"wider and taller", 12, 6, 48, 12 * 6 * 4},
        {"narrower and shorter", 5, 3, 20, 5 * 3 * 4},
        {"padded read-back rows", 6, 4, 32, 32 * 4},
        {"size short of the last row", 8, 4, 32, 32 * 3 + 10},
        {"pitch shorter than a row", 8, 4, 16, 8 * 4 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0xEE marks every byte the copy must leave alone, padding included.
        std::vector<uint8_t> plane(kLineSize * kFrameHeight, 0xEE);
        obs_source_frame frame = {};
        frame.data[0] = plane.data();
        frame.linesize[0] = kLineSize;
        frame.width = kFrameWidth;
        frame.height = kFrameHeight;
        frame.format = VIDEO_FORMAT_BGRA;
        std::vector<uint8_t> shot(c.size);
        // The read-back bytes vary with their offset, so a byte taken from the wrong row or column
        // does not match.
        for (size_t i = 0; i < shot.size(); ++i)
            shot[i] = uint8_t(i % 251);

        // The callback works on the frame set here. Only screenShot is checked, with no filter
        // behind it.
        MyCallBack callback(nullptr);
        callback.setFrame(&frame);
        callback.screenShot("1", c.width, c.height, c.pitch, shot.data(), c.size, false);

        // Bytes copied per row: the narrower of the two widths, at 4 bytes a pixel.
        const uint32_t rowBytes = std::min(c.width, kFrameWidth) * 4;
        uint32_t rows = std::min(c.height, kFrameHeight);
        // A pitch shorter than a row of pixels copies nothing.
        if (c.pitch < rowBytes)
            rows = 0;
        // Rows are dropped from the bottom until the last one fits in the read-back's size. With a
        // pitch of 32, 32 bytes a row and a size of 106, this goes from 4 rows to 3.
        while (rows > 0 && (rows - 1) * c.pitch + rowBytes > c.size)
            --rows;
        for (uint32_t y = 0; y < kFrameHeight; ++y)
            for (uint32_t x = 0; x < kLineSize; ++x) {
                const bool copied = y < rows && x < rowBytes;
                // Copied bytes come from the read-back at its own pitch and land at the frame's
                // line size of 40.
                const uint8_t want = copied ? shot[y * c.pitch + x] : 0xEE;
                ASSERT_EQ(plane[y * kLineSize + x], want) << "row " << y << " byte " << x;
            }
    }
}

// ---- the SDK's log ----------------------------------------------------------------

TEST_F(GlimrFilter, SdkLinesReachTheCoresLogWithTheirTagsAndDebugLinesDoNot) {
    struct Case {
        int level;
        int coreLevel;  // 0: dropped
        const char* tag;
    };
    // Levels 2 and 3 both go to the info level with different tags, and 4 and 5 go to warning and
    // error. Level 1 and the unknown level 9 are dropped.
    const Case cases[] = {{1, 0, ""},
                          {2, LOG_INFO, "[info]"},
                          {3, LOG_INFO, "[event]"},
                          {4, LOG_WARNING, "[warn]"},
                          {5, LOG_ERROR, "[error]"},
                          {9, 0, ""}};
    for (const Case& c : cases) {
        const uint64_t from = core_harness_log_count();
        // A Windows-style path is cut to its last name. The line becomes the tag, then
        // "[Glimr.cc:42 render]", then the text.
        glimr_sdk_log(c.level, "C:\\work\\glimr\\src\\Glimr.cc", 42, "render", nullptr, "a line");
        const std::vector<LogEntry> lines = core_test::LogSince(from);
        if (c.coreLevel == 0) {
            EXPECT_TRUE(lines.empty()) << "level " << c.level;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << "level " << c.level;
        EXPECT_EQ(lines[0].level, c.coreLevel);
        // The whole text is compared, so nothing may be added around it.
        EXPECT_EQ(lines[0].text, std::string(c.tag) + "[Glimr.cc:42 render]a line");
    }

    // The SDK's own lines, through the delegate the filter installs.
    CameraSettings settings;
    settings.paths = {opaquePicture().path};
    // Two frames are enough: the lines checked are logged at the start.
    settings.limit = 2;
    auto camera = startedCamera(settings);
    ASSERT_TRUE(camera->WaitForLastFrame());
    const std::regex sdkLine(
        R"(\[info\]\[[^\]\\]+:\d+ [\w:]+\]GlimrManager::internalInit complete init_success 1)");
    // The filter's own "use glimr" line carries its source file and the function that created it.
    const std::regex ownLine(R"(\[warn\]\[glimr_source\.cc:\d+ glimr_source_create\]use glimr)");
    bool sawSdk = false;
    bool sawOwn = false;
    // Searched from the test's start, since the lines come before the frames.
    for (const LogEntry& e : core_test::LogSince(logStart)) {
        sawSdk = sawSdk || (e.level == LOG_INFO && std::regex_match(e.text, sdkLine));
        sawOwn = sawOwn || (e.level == LOG_WARNING && std::regex_match(e.text, ownLine));
    }
    EXPECT_TRUE(sawSdk);
    EXPECT_TRUE(sawOwn);
}

// ---- smoothing and colour lookup ------------------------------------------------

constexpr int kSkinWidth = 1280;
constexpr int kSkinHeight = 720;

// A flat skin-tone field with grain and one sharp vertical edge at column
// 640 (dark on the right).
const Picture& skinPicture() {
    // The right half is dark from column 640, giving the edge. The noise is temporal, so each
    // frame has its own grain.
    static const Picture p = makePicture(
        "skin.png",
        "color=c=0xd8a080:size=1280x720,drawbox=x=640:y=0:w=640:h=720:color=0x302418:t=fill,"
        "noise=alls=20:allf=t");
    return p;
}

struct Sharpness {
    // -1 stays when no figure was read.
    double grain = -1;  // the flat area's deviation
    double edge = -1;   // the edge's Sobel response
};

// The lines peers.pictures prints for the pictures, one run for all (loading
// OpenCV is what costs), with its options; empty and a failure when it
// failed.
std::vector<std::string> pictureLines(const std::vector<const peers::Bytes*>& pictures,
                                      const std::string& size,
                                      const std::vector<std::string>& options) {
    // Each picture is written as raw BGRA into its own file, and all of them go to one Python run,
    // with the size and the options after them.
    peers::TempDir dir;
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "peers.pictures"};
    for (size_t i = 0; i < pictures.size(); ++i) {
        const std::string path = dir.File("frame" + std::to_string(i) + ".bgra");
        EXPECT_TRUE(peers::WriteFile(path, *pictures[i]));
        argv.push_back(path);
    }
    argv.insert(argv.end(), {"--size", size});
    argv.insert(argv.end(), options.begin(), options.end());
    peers::Process python(argv, peers::Collect());
    std::vector<std::string> lines;
    // A non-zero exit or no exit within 60 seconds returns no lines and records a failure with the
    // program's output.
    if (python.Wait(60s) != 0) {
        ADD_FAILURE() << "peers.pictures: " << python.output();
        return lines;
    }
    std::istringstream text(python.output());
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    // One line per picture is required. Any other count returns nothing, so no figure is matched
    // to the wrong picture.
    if (lines.size() != pictures.size()) {
        ADD_FAILURE() << "peers.pictures: " << python.output();
        lines.clear();
    }
    return lines;
}

// Measured by OpenCV on the frames' pixels (peers.pictures), in their order.
std::vector<Sharpness> measure(const std::vector<const peers::Bytes*>& frames) {
    const std::vector<std::string> lines =
        pictureLines(frames, std::to_string(kSkinWidth) + "x" + std::to_string(kSkinHeight),
                     {"--flat", "100,100,540,620", "--edge", "638,100,642,620"});
    // Sized by the frames, so a failed run leaves each figure at -1 instead of a shorter list.
    std::vector<Sharpness> out(frames.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (std::sscanf(lines[i].c_str(), "flat_deviation=%lf edge_response=%lf", &out[i].grain,
                        &out[i].edge) != 2)
            ADD_FAILURE() << "peers.pictures: " << lines[i];
    }
    return out;
}

// The frames the filter returned with the frame it was given for each (the
// first frame, of a new size, is dropped).
std::vector<FramePair> runCamera(const Picture& picture, std::function<void(obs_data_t*)> edit) {
    CameraSettings settings;
    settings.paths = {picture.path};
    // Flags 1 only, four frames at 10 per second, through RunGlimrFilter. The pairs are matched by
    // frame number, so frames the core passed over simply do not appear.
    settings.effect_flags = 1;
    settings.limit = 4;
    settings.fps = 10;
    GlimrFilterRun run;
    if (!RunGlimrFilter(settings, edit, &run))
        return {};
    return PairFrames(run);
}

// The largest difference of the colour channels between the returned frame
// and what `expected` makes of the given one.
int colorError(const FramePair& pair, const std::function<double(uint8_t)>& expected) {
    // 1000 is beyond any tolerance, so a missing or resized frame fails every check.
    if (pair.given.size() != pair.returned.size() || pair.given.empty())
        return 1000;
    double largest = 0;
    for (size_t i = 0; i < pair.given.size(); ++i) {
        // Alpha bytes are skipped. An error of 2.5, such as 130 against 127.5, rounds to 3.
        if (i % 4 != 3)
            largest = std::max(largest, std::fabs(pair.returned[i] - expected(pair.given[i])));
    }
    return int(std::lround(largest));
}

TEST_F(GlimrFilter, SmoothingFlattensGrainAndKeepsTheEdgeByStrength) {
    const int strengths[] = {0, 50, 100};
    std::map<int, std::vector<FramePair>> runs;
    for (const int strength : strengths) {
        SCOPED_TRACE("smoothing " + std::to_string(strength));
        // The three runs start one after another, each with its own camera and filter.
        runs[strength] = runCamera(skinPicture(), [&](obs_data_t* s) {
            obs_data_set_int(s, "simplebeautytype_smooth_blur_strenth", strength);
        });
        // An empty run means the SDK did not start or the frames did not reach the filter, and the
        // figures below need a pair.
        ASSERT_FALSE(runs[strength].empty());
    }
    // Nothing to do at 0: the stage is out of the chain.
    for (const FramePair& pair : runs[0])
        EXPECT_TRUE(pair.returned == pair.given) << "byte for byte";
    // The given frame, then what each strength returned.
    std::vector<const peers::Bytes*> frames = {&runs[0].back().given};
    for (const int strength : strengths)
        frames.push_back(&runs[strength].back().returned);
    const std::vector<Sharpness> measured = measure(frames);
    const Sharpness input = measured[0];
    std::map<int, Sharpness> byStrength;
    for (size_t i = 0; i < std::size(strengths); ++i)
        byStrength[strengths[i]] = measured[i + 1];
    // Too little grain in the input would make every comparison below meaningless.
    ASSERT_GT(input.grain, 5.0) << "the picture has grain";
    EXPECT_LT(byStrength[50].grain, input.grain);
    EXPECT_LT(byStrength[100].grain, byStrength[50].grain);
    // Full strength must at least halve the grain.
    EXPECT_LE(byStrength[100].grain, 0.5 * input.grain);
    for (const int strength : {50, 100})
        EXPECT_GE(byStrength[strength].edge, 0.7 * input.edge) << "smoothing " << strength;
}

TEST_F(GlimrFilter, ColourLookupGradesTheFrameByNameAndStrength) {
    // testsrc's bars hold many channel levels, so each lookup is checked over a spread of values.
    const Picture& picture = opaquePicture();  // every level of testsrc's bars
    struct Case {
        const char* name;
        int strength;
        std::function<double(uint8_t)> expected;
        int tolerance;
    };
    const Case cases[] = {
        {"identity", 100, [](uint8_t v) { return double(v); }, 2},
        {"invert", 100, [](uint8_t v) { return 255.0 - v; }, 3},
        {"invert", 50, [](uint8_t) { return 127.5; }, 3},
        // An empty name binds the blank lookup texture: the filter strength
        // the parameters apply again has nothing to mix in.
        {"", 100, [](uint8_t v) { return double(v); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("filter \"") + c.name + "\" at " + std::to_string(c.strength));
        const std::vector<FramePair> pairs = runCamera(picture, [&](obs_data_t* s) {
            // Smoothing off, so only the lookup changes the colours.
            obs_data_set_int(s, "simplebeautytype_smooth_blur_strenth", 0);
            obs_data_set_string(s, "simplebeautytype_filter", c.name);
            obs_data_set_int(s, "simplebeautytype_filter_strength", c.strength);
        });
        ASSERT_FALSE(pairs.empty());
        for (const FramePair& pair : pairs)
            EXPECT_LE(colorError(pair, c.expected), c.tolerance);
    }
}

// ---- cosmetics on tracked faces ----------------------------------------------

// The faces the tracker stand-in reports (picture mode, see main): each
// where make_face.py draws it, found by its marker above the head.
struct MarkedFace {
    int id;
    double mouth;
};
// Face 7 has a closed mouth and face 8 a mouth open by 0.3. Main scripts both, and a face is
// reported only in a picture that holds its marker.
constexpr MarkedFace kClosedMouth{7, 0.0};
constexpr MarkedFace kOpenMouth{8, 0.3};
constexpr int kFaceWidth = 640;
constexpr int kFaceHeight = 480;
constexpr double kFaceSize = 0.3;
// Used both by the tracker script and by make_face.py, so the marker is drawn where the tracker
// looks for it.
constexpr double kMarkerAbove = 0.3;  // of the height, above the face centre

std::string faceLine(const MarkedFace& face) {
    char line[128];
    // For face 7 this gives "id=7 dy=0.3 size=0.3 mouth=0", since %g drops trailing zeros.
    std::snprintf(line, sizeof(line), "id=%d dy=%g size=%g mouth=%g", face.id, kMarkerAbove,
                  kFaceSize, face.mouth);
    return line;
}

const Picture& facePicture(const MarkedFace& face) {
    // Pictures are kept by face id for the whole program. References into a std::map stay valid as
    // other ids are added.
    static std::map<int, Picture> pictures;
    auto known = pictures.find(face.id);
    if (known != pictures.end())
        return known->second;
    Picture& p = pictures[face.id];
    p.path = peers::ScratchDir().File("face" + std::to_string(face.id) + ".png");
    const std::string log = peers::ScratchDir().File("make_face.log");
    // The drawing program is given the same size, id, mouth and marker figures as the tracker
    // script, and 12 of noise. Its log is printed only on failure.
    EXPECT_EQ(peers::Run({"/usr/bin/python3", FACETRACKER_TOOLS "/make_face.py", "--width",
                          std::to_string(kFaceWidth), "--height", std::to_string(kFaceHeight),
                          "--id", std::to_string(face.id), "--size", std::to_string(kFaceSize),
                          "--mouth", std::to_string(face.mouth), "--marker", "--dy",
                          std::to_string(kMarkerAbove), "--noise", "12", "--out", p.path},
                         60s, peers::LogTo(log)),
              0)
        << peers::ReadText(log);
    p.bgra = peers::DecodePicture(p.path, "bgra");
    return p;
}

// A box of half-width `half` around the mean of tracker points of the face
// (placed as the stand-in places it), as "X0,Y0,X1,Y1".
std::string boxAround(const MarkedFace& face, std::initializer_list<int> points, int half) {
    // The points are placed as the face is drawn: centred at 0.5, 0.5, at kFaceSize, over the face
    // picture's size.
    const std::vector<peers::TrackerPoint> unit = peers::OpenMouthFacePoints(face.mouth);
    const std::vector<peers::TrackerPoint> placed =
        peers::PlaceCanonicalFace(0.5, 0.5, kFaceSize, 0, kFaceWidth, kFaceHeight, &unit);
    double x = 0, y = 0;
    for (int i : points) {
        x += placed[size_t(i)].x / double(points.size());
        y += placed[size_t(i)].y / double(points.size());
    }
    // The mean is rounded to a pixel, and the box ends one past cx + half. A half of 5 around
    // column 300 gives 295 to 306, 11 pixels across.
    const int cx = int(std::lround(x)), cy = int(std::lround(y));
    return std::to_string(cx - half) + "," + std::to_string(cy - half) + "," +
           std::to_string(cx + half + 1) + "," + std::to_string(cy + half + 1);
}

// One figure of peers.pictures ("--flat" or "--mean") over the box, for
// each picture in one run.
std::vector<double> pictureFigures(const std::vector<const peers::Bytes*>& pictures,
                                   const std::string& option, const std::string& box) {
    const std::vector<std::string> lines = pictureLines(
        pictures, std::to_string(kFaceWidth) + "x" + std::to_string(kFaceHeight), {option, box});
    // -1 stays for any picture whose line was not read.
    std::vector<double> values(pictures.size(), -1);
    for (size_t i = 0; i < lines.size(); ++i) {
        // The figure is whatever number follows the first '=' of a line.
        const size_t equals = lines[i].find('=');
        if (equals == std::string::npos ||
            std::sscanf(lines[i].c_str() + equals + 1, "%lf", &values[i]) != 1)
            ADD_FAILURE() << "peers.pictures: " << lines[i];
    }
    return values;
}

// The cheek of side A: the tracker's contour points 3 and 4 and the nose
// wing 58.
const std::initializer_list<int> kCheek = {3, 4, 58};
// Inside the mouth: the middles of the inner lips.
const std::initializer_list<int> kMouthInside = {80, 85};

TEST_F(GlimrFilter, CosmeticSmoothingQuietsTheCheeksOfATrackedFace) {
    const std::vector<FramePair> pairs = runCamera(facePicture(kClosedMouth), [](obs_data_t* s) {
        obs_data_set_int(s, "simplebeautytype_smooth_blur_strenth", 0);
        obs_data_set_int(s, "cosmetictype_smooth", 100);
    });
    ASSERT_FALSE(pairs.empty());
    const std::string cheek = boxAround(kClosedMouth, kCheek, 5);
    const std::vector<double> grain =
        pictureFigures({&pairs.back().given, &pairs.back().returned}, "--flat", cheek);
    EXPECT_GT(grain[0], 5.0) << "the picture has grain";
    // Full cosmetic smoothing must bring the cheek's grain to 60% of the input's or less.
    EXPECT_LE(grain[1], 0.6 * grain[0]);
}

TEST_F(GlimrFilter, WhiteTeethLightenAnOpenMouth) {
    const std::vector<FramePair> pairs = runCamera(facePicture(kOpenMouth), [](obs_data_t* s) {
        obs_data_set_int(s, "simplebeautytype_smooth_blur_strenth", 0);
        obs_data_set_int(s, "cosmetictype_white_teeth", 100);
    });
    ASSERT_FALSE(pairs.empty());
    // A box of 7 pixels around the middle of the inner lips of the open-mouth face.
    const std::string mouth = boxAround(kOpenMouth, kMouthInside, 3);
    const std::vector<double> light =
        pictureFigures({&pairs.back().given, &pairs.back().returned}, "--mean", mouth);
    // The mean inside the mouth must rise by at least 5.
    EXPECT_GE(light[1], light[0] + 5);
}

TEST_F(GlimrFilter, EveryCosmeticSliderAtZeroLeavesTheFaceAlone) {
    const std::vector<FramePair> pairs = runCamera(facePicture(kOpenMouth), [](obs_data_t* s) {
        obs_data_set_int(s, "simplebeautytype_smooth_blur_strenth", 0);
        // All six cosmetic sliders are set to 0 explicitly, with smoothing off too.
        for (const char* slider :
             {"cosmetictype_skin_color", "cosmetictype_eye_lighten", "cosmetictype_white_teeth",
              "cosmetictype_eye_pouch", "cosmetictype_smooth", "cosmetictype_wrinkle"})
            obs_data_set_int(s, slider, 0);
    });
    ASSERT_FALSE(pairs.empty());
    // With every slider at 0, each returned frame equals its given frame byte for byte, even
    // though a face is tracked.
    for (const FramePair& pair : pairs)
        EXPECT_TRUE(pair.returned == pair.given) << "byte for byte";
}

}  // namespace

// The face tracker runs in picture mode over two faces, each reported only
// in a picture holding its marker.
int main(int argc, char** argv) {
    // One script step that reports both faces. The tracker reports a face only in a picture that
    // holds its marker.
    return RunGlimrFilterTests(argc, argv, kWidth, kHeight, [] {
        return peers::FaceTrackerScript()
            .Step()
            .Face(faceLine(kClosedMouth))
            .Face(faceLine(kOpenMouth));
    });
}
