// A host of libglimr_sdk.so: built with the export folder alone on its
// include path and linked to the shared library, as the filter plug-in is.
// What the library exports, the records' defaults, and one frame through the
// core object on OpenGL.
#include <gtest/gtest.h>
#include <peers/clip.h>
#include <peers/files.h>
#include <peers/process.h>

#include <chrono>
#include <string>
#include <vector>

#include "Glimr.h"
#include "GlimrLog.h"

namespace {

// The size of the test picture and of the core's frame.
constexpr int kWidth = 640;
constexpr int kHeight = 360;

// The library's dynamic symbols, demangled.
std::string exportedSymbols() {
    // nm -D lists the dynamic symbols and -C demangles them. --defined-only drops the imports, so
    // only what the library itself provides is listed. The output goes to a temporary file, with a
    // 60 second limit and an expected exit status of 0.
    peers::TempDir dir;
    peers::ProcessOptions options;
    options.out = peers::Sink::File(dir.File("symbols"));
    const int status = peers::Run({"nm", "-DC", "--defined-only", GLIMR_SDK_PATH},
                                  std::chrono::seconds(60), options);
    EXPECT_EQ(status, 0);
    return peers::ReadText(dir.File("symbols"));
}

TEST(HostLibrary, ExportsTheFacadeButNotItsInside) {
    const std::string symbols = exportedSymbols();
    // Entries ending in "(" match as prefixes, whatever parameter list follows.
    const char* const exported[] = {
        "glimr::Glimr::Glimr()",
        "glimr::Glimr::Glimr(glimr::Glimr const&)",
        "glimr::Glimr::operator=(glimr::Glimr const&)",
        "glimr::Glimr::~Glimr()",
        "glimr::Glimr::init(RendererType, unsigned int, unsigned int, GlimrUserData*, "
        "glimr::GlimrCallback*)",
        "glimr::Glimr::init(int, unsigned short, unsigned int, unsigned int, GlimrUserData*, "
        "unsigned int, glimr::GlimrCallback*)",
        "glimr::Glimr::Init(int, GlimrUserData*, glimr::GlimrCallback*)",
        "glimr::Glimr::setRawData(void*, int, int, ImageFormat, int, int, bool)",
        "glimr::Glimr::setInputTextures(",
        "glimr::Glimr::setInputTexture(unsigned int, unsigned short, unsigned short, "
        "ImageFormat, int, bool)",
        "glimr::Glimr::update()",
        "glimr::Glimr::render()",
        "glimr::Glimr::requestOutput()",
        "glimr::Glimr::setDisplaySize(int, int)",
        "glimr::Glimr::GetOutputData(void*)",
        "glimr::Glimr::faceCount()",
        "glimr::Glimr::setSmoothParam(SimpleBeautyType, float)",
        "glimr::Glimr::SetSegmentType(SegmentType, int)",
        "glimr::Glimr::addFlag(unsigned long)",
        "glimr::Glimr::hasFlag(unsigned long)",
        "glimr::Glimr::Detect(grimg::GRFrame*)",
        "glimr::Glimr::Segment(grimg::GRFrame*, float**, int*, int*, bool*)",
        "glimr::Glimr::GetHandGesureResult()",
        "glimr::Glimr::getPerformaceMonitor()",
        "glimr::Glimr::shutdown()",
        "glimr::Glimr::GetResourceRoot()",
        "glimr::Glimr::SetResourceRoot(",
        "glimr::Glimr::SetWriterRoot(",
        "glimr::PerformanceMonitor::PerformanceMonitor()",
        "glimr::PerformanceMonitor::updateFps()",
        "glimr::PerformanceMonitor::bindReportProc(",
        "glimr::PerformanceMonitor::setReportPerFrames(int)",
        "glimr::PerformanceMonitor::dumpProfile(",
        "glimr::PerformanceMonitor::getAvgFps()",
        "glimr::PerformanceMonitor::getRealTimeFps()",
        "glimr::GlimrManager::GlimrManager()",
        "glimr::GlimrManager::~GlimrManager()",
        "glimr::GlimrManager::init(RendererType, int, int, bool, GlimrUserData*, "
        "glimr::GlimrCallback*)",
        "glimr::GlimrManager::Init(int, GlimrUserData*, glimr::GlimrCallback*)",
        "glimr::GlimrManager::IsInited()",
        "glimr::GlimrManager::IsInitSucceed()",
        "glimr::GlimrManager::getGlimrCore()",
        "glimr::GlimrManager::runBlockSync(",
        "glimr::GlimrManager::runBlockAsync(",
        "glimr::GlimrManager::setBeautyParams(GlimrParams)",
        "glimr::GlimrManager::setBeautyParamsSync(GlimrParams const&)",
        "glimr::GlimrManager::render()",
        "glimr::GlimrManager::shutdown()",
        "glimr::GlimrManager::SetResourceRoot(",
        "glimr::GlimrManager::setLogLevel(LogLevel)",
        "glimr::GlimrManager::setLogProxy(",
        "GlimrWindowsCompat::GlimrWindowsCompat()",
        "GlimrWindowsCompat::operator=(GlimrWindowsCompat const&)",
        "GlimrWindowsCompat::initWindow(int, int)",
        "GlimrWindowsCompat::adjust(unsigned int, unsigned int, bool)",
        "GlimrWindowsCompat::init(int, int, GlimrUserData*, glimr::GlimrCallback*)",
        "GlimrWindowsCompat::setRawDataAndRender(void*, int, int, ImageFormat, int, int)",
        "GlimrWindowsCompat::beforeRender()",
        "GlimrWindowsCompat::endRender()",
        "GlimrWindowsCompat::shutdown()",
        "glimr_init",
        "glimr_render",
        "glimr_shutdown",
        "NvOptimusEnablement",
        "AmdPowerXpressRequestHighPerformance",
        "SetLevel",
        "SetLogDelegate",
    };
    // nm prints an address and type before each name, so the leading space ties a name to the
    // start of a symbol.
    for (const char* name : exported)
        EXPECT_NE(symbols.find(std::string(" ") + name), std::string::npos) << name;
    const char* const hidden[] = {
        "glimr::Glimr::pipeline(",
        "glimr::Glimr::setTextureSize(",
        "glimr::Glimr::recognizer()",
        "glimr::FilterManager::",
        "glimr::RootRenderChain::",
        "glimr::CameraImageRecognizer::",
        "glimr::InternalCallBack::",
        "glimr::GlimrManager::internalInit(",
        "GlimrWindowsCompat::processInstance(",
        "RenderThread::",
        "RenderHandler::",
        "winwnd_",
        "fusion::",
        "qln::",
    };
    // Hidden names are searched with no leading space, so an occurrence anywhere, even inside
    // another symbol, fails.
    for (const char* name : hidden)
        EXPECT_EQ(symbols.find(name), std::string::npos) << name;
}

TEST(HostLibrary, GpuSelectionWordsReadOne) {
    // Both words are read through the shared library's exports.
    EXPECT_EQ(NvOptimusEnablement, 1u);
    EXPECT_EQ(AmdPowerXpressRequestHighPerformance, 1u);
}

TEST(HostRecords, DefaultsAreThoseTheHostStartsFrom) {
    const GlimrParams params;
    const float strengths[] = {
        params.smoothBlurStrength,
        params.basicFace,
        params.skinColor,
        params.eyeLighten,
        params.whiteTeeth,
        params.eyePouch,
        params.smooth,
        params.wrinkle,
        params.foreheadShape,
        params.enlargeEye,
        params.eyeDistance,
        params.eyeAngle,
        params.mouthSize,
        params.chinShape,
        params.faceWidth,
        params.vShape,
        params.noseWing,
        params.noseHeight,
        params.mouthHeight,
        params.shortFace,
        params.noseSize,
        params.filterStrength,
        params.motionTemplateAlpha,
    };
    for (float strength : strengths)
        EXPECT_EQ(strength, 0.0f);
    // Only the first four segment values are compared.
    EXPECT_EQ(std::vector<int>(params.segmentValues, params.segmentValues + 4),
              (std::vector<int>{0, 0, 80, 65280}));
    for (const std::string* text : {&params.motionTemplateKey, &params.motionTemplateDir,
                                    &params.handTemplateKey, &params.handTemplateDir})
        EXPECT_TRUE(text->empty());

    const GlimrUserData data;
    for (void* pointer : {data.nativeDisplayType, data.nativeWindowHandle, data.nativeContext,
                          data.backBuffer, data.backBufferDepthStencil})
        EXPECT_EQ(pointer, nullptr);
    // Each numeric field is widened to double so one loop can compare the integer, bool and float
    // fields. gestureScoreThreshold is compared with double(0.95f), because the float 0.95 widened
    // is not the double 0.95.
    struct Field {
        const char* name;
        double value;
        double expected;
    } fields[] = {
        {"reserved0", double(data.reserved0), 0},
        {"inputFormat", double(data.inputFormat), 0},
        {"reserved1", double(data.reserved1), 0},
        {"faceEqualization", double(data.faceEqualization), 0},
        {"profileEnabled", double(data.profileEnabled), 1},
        {"chainOptions", double(data.chainOptions), 2},
        {"detectScale", double(data.detectScale), 4.0},
        {"reserved2", double(data.reserved2), 0},
        {"detectInterval", double(data.detectInterval), 1},
        {"segmentInterval", double(data.segmentInterval), 1},
        {"reserved3", double(data.reserved3), 1},
        {"inferenceRunMode", double(data.inferenceRunMode), 0},
        {"skipRunModeCheck", double(data.skipRunModeCheck), 1},
        {"featureFlags", double(data.featureFlags), 0},
        {"gestureInterval", double(data.gestureInterval), 3},
        {"reserved4", double(data.reserved4), 0},
        {"gestureScoreThreshold", double(data.gestureScoreThreshold), double(0.95f)},
        {"aiInputSize", double(data.aiInputSize), 360},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.value, f.expected) << f.name;
    EXPECT_EQ(data.trackerModelDir, "heliq/face-tracker/models");
    EXPECT_EQ(data.alignmentModelDir, "heliq/alignment/models");
    EXPECT_EQ(data.segmentModelPath, "kmn/humansegment/model");
    EXPECT_EQ(data.gestureModelPath, "kmn/hand/gesturerecognizor_model");
}

// Records the path, size and pitch of every screenshot but keeps only the last frame's bytes;
// fatal records each error code.
class Host : public glimr::GlimrCallback {
public:
    void screenShot(const char* path, uint32_t width, uint32_t height, uint32_t pitch,
                    const void* data, uint32_t size, bool /*yflip*/) override {
        paths.push_back(path);
        widths.push_back(width);
        heights.push_back(height);
        pitches.push_back(pitch);
        const auto* bytes = static_cast<const uint8_t*>(data);
        last.assign(bytes, bytes + size);
    }
    void fatal(const char* /*filePath*/, uint16_t /*line*/, int32_t code,
               const char* /*message*/) override {
        fatals.push_back(code);
    }
    std::vector<std::string> paths;
    std::vector<uint32_t> widths, heights, pitches;
    std::vector<uint8_t> last;
    std::vector<int32_t> fatals;
};

TEST(HostFrame, OneFrameThroughTheSharedLibrary) {
    peers::TempDir dir;
    peers::ClipOptions clip;
    // One 640x360 frame of the testsrc pattern, raw BGRA, with no audio.
    clip.video = "testsrc=size=640x360";
    clip.audio.clear();
    clip.frames = 1;
    clip.video_codec = {"-c:v", "rawvideo", "-pix_fmt", "bgra"};
    clip.format = "rawvideo";
    std::string errors;
    ASSERT_TRUE(peers::MakeClip(clip, dir.File("picture.raw"), &errors)) << errors;
    std::vector<uint8_t> picture = peers::ReadFile(dir.File("picture.raw"));
    // 640*360*4 = 921600 bytes.
    ASSERT_EQ(picture.size(), size_t(kWidth) * kHeight * 4);

    SetLevel(kLogLevelWarning);
    glimr::Glimr::SetResourceRoot(GLIMR_TEST_RESOURCES "/");
    Host host;
    GlimrUserData userData;
    glimr::Glimr core;
    ASSERT_TRUE(core.init(kRendererTypeOpenGL, kWidth, kHeight, &userData, &host));
    // Each pass runs update, setRawData, setDisplaySize, render and requestOutput in order. Each
    // requestOutput yields one screenshot.
    for (int i = 0; i < 2; ++i) {
        core.update();
        core.setRawData(picture.data(), kWidth, kHeight, kImageFormatBGRA, 0, 0, false);
        core.setDisplaySize(kWidth, kHeight);
        core.render();
        core.requestOutput();
    }
    // Screenshots are named by their number: "1", then "2".
    EXPECT_EQ(host.paths, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(host.widths, (std::vector<uint32_t>{640, 640}));
    EXPECT_EQ(host.heights, (std::vector<uint32_t>{360, 360}));
    // The pitch is 640 pixels times 4 bytes: 2560.
    EXPECT_EQ(host.pitches, (std::vector<uint32_t>{2560, 2560}));
    // With default parameters the picture comes back byte for byte as it went in.
    EXPECT_TRUE(host.last == picture);
    EXPECT_TRUE(host.fatals.empty());
    core.shutdown();
    glimr::Glimr::SetResourceRoot("");
}

}  // namespace
