// The core object on OpenGL (Mesa, no display): start-up, CPU, planar and
// native-texture input through the chain to the host's screen shot, the
// read-back for the recognition inputs, fatal reports and shutdown. Pictures
// come from ffmpeg; libyuv gives the expected YUV conversions.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "CameraImageRecognizer.h"
#include "CoreTestSupport.h"
#include "FaceAnalyzingManager.h"
#include "FaceGeometry.h"
#include "FilterManager.h"
#include "ImagePrefixProcessor.h"
#include "peers/facetracker.h"

namespace {

using core_test::HostCallback;
using core_test::largestDifference;
using core_test::rawPicture;
using core_test::ShaderRoot;
using core_test::swapRedBlue;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
const char kPicture[] = "testsrc=size=640x360";
const char kOtherPicture[] = "testsrc2=size=640x360";

class Core : public ::testing::Test {
protected:
    void TearDown() override {
        if (started_)
            core.shutdown();
    }

    bool start(int options, ImageFormat input = kImageFormatBGRA, int width = kWidth,
               int height = kHeight) {
        userData.chainOptions = options;
        userData.inputFormat = input;
        started_ = true;
        return core.init(kRendererTypeOpenGL, uint32_t(width), uint32_t(height), &userData, &host);
    }
    void request() {
        host.inRequest = true;
        core.requestOutput();
        host.inRequest = false;
    }
    // One frame as the hosts drive it.
    void frame(std::vector<uint8_t>& pixels, int width, int height, ImageFormat format) {
        core.update();
        core.setRawData(pixels.data(), width, height, format, 0, 0, false);
        core.setDisplaySize(width, height);
        core.render();
        request();
    }
    void textureFrame(const std::vector<GRNativeTextureInfo>& textures, int width, int height) {
        core.update();
        core.setInputTextures(textures, 0, false);
        core.update();
        core.setDisplaySize(width, height);
        core.render();
        request();
    }
    glimr::FilterManager& pipeline() { return *core.filterManager(); }

    ShaderRoot root;
    glimr_test::LogCapture log;
    HostCallback host;
    GlimrUserData userData;
    glimr::Glimr core;

private:
    bool started_ = false;
};

GLuint hostTexture(GLenum internalFormat, GLenum format, int width, int height,
                   const uint8_t* pixels) {
    GLuint texture = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    glTextureStorage2D(texture, 1, internalFormat, width, height);
    glTextureSubImage2D(texture, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, pixels);
    return texture;
}

std::vector<uint8_t> nv12ToBgra(const std::vector<uint8_t>& nv12, int width, int height) {
    std::vector<uint8_t> out(size_t(width) * size_t(height) * 4);
    libyuv::NV12ToARGB(nv12.data(), width, nv12.data() + size_t(width) * size_t(height), width,
                       out.data(), width * 4, width, height);
    return out;
}

TEST(CoreStart, StartsOnlyOnTheBackEndTheKitRunsAndNeedsUserData) {
    ShaderRoot root;
    HostCallback host;
    GlimrUserData userData;
    {
        glimr::Glimr core;
        EXPECT_TRUE(core.init(kRendererTypeOpenGL, kWidth, kHeight, &userData, &host));
        EXPECT_EQ(core_test::chainOrder(*core.filterManager()->chain()),
                  std::vector<std::string>{"display"});
        core.shutdown();
    }
    {
        glimr::Glimr core;
        EXPECT_FALSE(core.init(kRendererTypeDirect3D11, kWidth, kHeight, &userData, &host))
            << "the kit runs OpenGL";
        core.shutdown();
    }
    {
        glimr_test::LogCapture log;
        glimr::Glimr core;
        EXPECT_FALSE(core.init(kRendererTypeOpenGL, kWidth, kHeight, nullptr, &host));
        EXPECT_EQ(
            log.texts(kLogLevelError),
            std::vector<std::string>{"FATAL ERROR init sdk  GlimrUserData can't not be null"});
        EXPECT_EQ(bgfx::getRendererType(), bgfx::RendererType::Count) << "the kit never started";
        core.shutdown();
    }
    EXPECT_TRUE(host.fatals.empty());
}

TEST_F(Core, CpuFramesComeBackWholeInsideRequestOutput) {
    ASSERT_TRUE(start(2));
    std::vector<uint8_t> picture = rawPicture(kPicture, "bgra");
    ASSERT_EQ(picture.size(), size_t(kWidth) * kHeight * 4);
    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    ASSERT_EQ(host.shots.size(), 1u);
    const core_test::Shot& shot = host.shots[0];
    EXPECT_TRUE(shot.duringRequest);
    EXPECT_EQ(shot.path, "1");
    EXPECT_EQ(shot.width, 640u);
    EXPECT_EQ(shot.height, 360u);
    EXPECT_EQ(shot.pitch, 2560u);
    EXPECT_EQ(shot.size, 921600u);
    EXPECT_FALSE(shot.yflip);
    EXPECT_TRUE(shot.bytes == picture)
        << "largest difference " << largestDifference(shot.bytes, picture);
    EXPECT_FALSE(core.isSizeChanged()) << "the size of the start-up";

    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    ASSERT_EQ(host.shots.size(), 3u);
    EXPECT_EQ(host.shots[2].path, "3");
    EXPECT_TRUE(host.shots[2].bytes == picture);
}

TEST_F(Core, FaceLinesLandOnTheTrackedMeshEdgesWhileSwitchedOn) {
    const std::string models = root.File("heliq/face-tracker/models");
    ASSERT_TRUE(peers::MakeFolders(models));
    peers::WriteFaceTracker(models, "script",
                            peers::FaceTrackerScript().Step(1000).Face("id=1 size=0.3"));
    ASSERT_TRUE(start(2));
    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4, 90);
    const uint8_t green[4] = {0, 255, 0, 255};

    core.setFacePointDebugOn(true);
    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    ASSERT_EQ(host.shots.size(), 1u);
    const std::vector<uint8_t>& shot = host.shots[0].bytes;
    const auto& faces = pipeline().recognizer()->getFaceList();
    ASSERT_EQ(faces.size(), 1u);
    const detector::FacePoint* points = faces[0]->getFirstFacePoints(1);
    ASSERT_NE(points, nullptr);
    float width = 0, height = 0;
    faces[0]->getFirstFaceImageSize(&width, &height);
    ASSERT_GT(width, 0);
    ASSERT_GT(height, 0);
    auto greenNear = [&](double x, double y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int px = int(x) + dx, py = int(y) + dy;
                if (px >= 0 && py >= 0 && px < kWidth && py < kHeight &&
                    std::memcmp(&shot[(size_t(py) * kWidth + size_t(px)) * 4], green, 4) == 0)
                    return true;
            }
        return false;
    };
    uint16_t triangles[glimr::kFaceMeshIndexCount];
    glimr::copyFaceMeshIndices(triangles);
    std::set<std::pair<int, int>> edges;
    for (int t = 0; t < glimr::kFaceMeshTriangleCount; ++t)
        for (auto [a, b] : {std::pair<int, int>{0, 1}, {0, 2}, {1, 2}}) {
            const int p = triangles[3 * t + a], q = triangles[3 * t + b];
            edges.insert({std::min(p, q), std::max(p, q)});
        }
    int checked = 0, hit = 0;
    for (const auto& [p, q] : edges) {
        const double x = (points[p].x + points[q].x) / 2 * kWidth / width;
        const double y = (points[p].y + points[q].y) / 2 * kHeight / height;
        if (x < 1 || y < 1 || x >= kWidth - 1 || y >= kHeight - 1)
            continue;
        ++checked;
        hit += greenNear(x, y) ? 1 : 0;
    }
    EXPECT_GT(checked, 300);
    EXPECT_GE(hit * 100, checked * 95) << hit << " of " << checked;

    core.setFacePointDebugOn(false);
    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    ASSERT_EQ(host.shots.size(), 2u);
    EXPECT_TRUE(host.shots[1].bytes == picture) << "switched off, the picture passes unchanged";
}

TEST_F(Core, RgbaFramesComeBackWithRedAndBlueExchangedAlsoAfterBgraOnes) {
    std::vector<uint8_t> picture = rawPicture(kPicture, "bgra");
    ASSERT_FALSE(picture.empty());
    std::vector<uint8_t> fresh;
    {
        HostCallback firstHost;
        GlimrUserData firstData;
        glimr::Glimr first;
        ASSERT_TRUE(first.init(kRendererTypeOpenGL, kWidth, kHeight, &firstData, &firstHost));
        first.setRawData(picture.data(), kWidth, kHeight, kImageFormatRGBA, 0, 0, false);
        first.render();
        first.requestOutput();
        first.shutdown();
        ASSERT_EQ(firstHost.shots.size(), 1u);
        fresh = firstHost.shots[0].bytes;
    }
    EXPECT_TRUE(fresh == swapRedBlue(picture));

    // BGRA first, then RGBA at the same size: the input buffer of the first
    // format must not take the second.
    ASSERT_TRUE(start(2));
    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    frame(picture, kWidth, kHeight, kImageFormatRGBA);
    ASSERT_EQ(host.shots.size(), 2u);
    EXPECT_TRUE(host.shots[0].bytes == picture);
    EXPECT_TRUE(host.shots[1].bytes == fresh)
        << "largest difference " << largestDifference(host.shots[1].bytes, fresh);
    EXPECT_EQ(pipeline().inputBuffer()->options->format, bgfx::TextureFormat::RGBA8);
}

TEST_F(Core, AnUnsupportedFormatUploadsNothingButStillUpdates) {
    ASSERT_TRUE(start(2));
    std::vector<uint8_t> picture = rawPicture(kPicture, "bgra");
    ASSERT_FALSE(picture.empty());
    core.addFlag(1);
    ASSERT_TRUE(pipeline().chain()->needUpdate());
    core.setRawData(picture.data(), kWidth, kHeight, kImageFormatNV12, 0, 0, false);
    EXPECT_EQ(log.texts(kLogLevelError), std::vector<std::string>{"unsupport image format"});
    EXPECT_EQ(core.frameCounter(), 0u);
    EXPECT_EQ(pipeline().inputBuffer(), nullptr);
    EXPECT_FALSE(pipeline().chain()->needUpdate()) << "update ran";
    EXPECT_EQ(core_test::chainOrder(*pipeline().chain()),
              (std::vector<std::string>{"waitAlign", "display"}));
    request();
    ASSERT_EQ(host.shots.size(), 1u);
    EXPECT_EQ(host.shots[0].path, "0");
}

TEST_F(Core, AFrameOfAnotherSizeComesBackAtItsOwnSize) {
    ASSERT_TRUE(start(2));
    std::vector<uint8_t> picture = rawPicture(kPicture, "bgra");
    std::vector<uint8_t> small = rawPicture("testsrc=size=320x240", "bgra");
    ASSERT_FALSE(picture.empty());
    ASSERT_FALSE(small.empty());
    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    EXPECT_FALSE(core.isSizeChanged());

    frame(small, 320, 240, kImageFormatBGRA);
    EXPECT_TRUE(core.isSizeChanged());
    ASSERT_EQ(host.shots.size(), 2u);
    EXPECT_EQ(host.shots[1].width, 320u);
    EXPECT_EQ(host.shots[1].height, 240u);
    EXPECT_EQ(host.shots[1].pitch, 1280u);
    EXPECT_TRUE(host.shots[1].bytes == small);
    EXPECT_EQ(bgfx::getStats()->width, 320) << "the back buffer follows";

    frame(small, 320, 240, kImageFormatBGRA);
    EXPECT_FALSE(core.isSizeChanged());
    EXPECT_TRUE(host.shots[2].bytes == small);
}

TEST_F(Core, PlanarYuvGoesUpAsThreePlanesAndComesBackAsLibyuvConvertsIt) {
    ASSERT_TRUE(start(10, kImageFormatI420));
    EXPECT_EQ(pipeline().chain()->inputStage()->getFragmentShaderName(), "fs_yuv2rgb");
    std::vector<uint8_t> yuv = rawPicture(kPicture, "yuv420p");
    ASSERT_EQ(yuv.size(), size_t(kWidth) * kHeight * 3 / 2);
    frame(yuv, kWidth, kHeight, kImageFormatI420);

    const std::vector<fusion::FrameBuffer*>& planes = pipeline().inputPlanes();
    ASSERT_EQ(planes.size(), 3u);
    const std::pair<int, int> sizes[] = {{640, 360}, {320, 180}, {320, 180}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(planes[i]->width, sizes[i].first) << i;
        EXPECT_EQ(planes[i]->height, sizes[i].second) << i;
        EXPECT_EQ(planes[i]->options->format, bgfx::TextureFormat::R8) << i;
    }
    EXPECT_EQ(core.frameCounter(), 0u) << "planar input does not count";

    std::vector<uint8_t> expected(size_t(kWidth) * kHeight * 4);
    const uint8_t* y = yuv.data();
    const uint8_t* u = y + kWidth * kHeight;
    const uint8_t* v = u + kWidth * kHeight / 4;
    libyuv::I420ToARGB(y, kWidth, u, kWidth / 2, v, kWidth / 2, expected.data(), kWidth * 4, kWidth,
                       kHeight);
    ASSERT_EQ(host.shots.size(), 1u);
    EXPECT_EQ(host.shots[0].path, "0");
    EXPECT_LE(largestDifference(host.shots[0].bytes, expected), 2);
    EXPECT_GE(largestDifference(host.shots[0].bytes, expected), 0);
}

TEST_F(Core, NativeNv12TexturesAreWrappedOnceAndFollowNewNames) {
    ASSERT_TRUE(start(10, kImageFormatNV12));
    EXPECT_EQ(pipeline().chain()->inputStage()->getFragmentShaderName(), "fs_nv122rgb");
    std::vector<uint8_t> first = rawPicture(kPicture, "nv12");
    std::vector<uint8_t> second = rawPicture(kOtherPicture, "nv12");
    ASSERT_EQ(first.size(), size_t(kWidth) * kHeight * 3 / 2);
    ASSERT_EQ(second.size(), first.size());
    const size_t lumaBytes = size_t(kWidth) * kHeight;

    GLuint textures[4] = {
        hostTexture(GL_R8, GL_RED, kWidth, kHeight, first.data()),
        hostTexture(GL_RG8, GL_RG, kWidth / 2, kHeight / 2, first.data() + lumaBytes),
        hostTexture(GL_R8, GL_RED, kWidth, kHeight, second.data()),
        hostTexture(GL_RG8, GL_RG, kWidth / 2, kHeight / 2, second.data() + lumaBytes),
    };
    auto planesOf = [&](GLuint y, GLuint uv) {
        return std::vector<GRNativeTextureInfo>{
            {y, uint16_t(kWidth), uint16_t(kHeight), kImageFormatR8},
            {uv, uint16_t(kWidth / 2), uint16_t(kHeight / 2), kImageFormatRG8},
        };
    };

    textureFrame(planesOf(textures[0], textures[1]), kWidth, kHeight);
    const std::vector<fusion::FrameBuffer*> planes = pipeline().inputPlanes();
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0]->options->format, bgfx::TextureFormat::R8);
    EXPECT_EQ(planes[1]->options->format, bgfx::TextureFormat::RG8);
    EXPECT_EQ(planes[0]->getNativeHandle(), textures[0]);
    ASSERT_EQ(host.shots.size(), 1u);
    EXPECT_LE(largestDifference(host.shots[0].bytes, nv12ToBgra(first, kWidth, kHeight)), 2);

    // New names: attached to the frame buffers there are, none made.
    const int frameBuffers = bgfx::getStats()->numFrameBuffers;
    textureFrame(planesOf(textures[2], textures[3]), kWidth, kHeight);
    EXPECT_EQ(bgfx::getStats()->numFrameBuffers, frameBuffers);
    EXPECT_EQ(pipeline().inputPlanes(), planes);
    EXPECT_EQ(planes[0]->getNativeHandle(), textures[2]);
    EXPECT_EQ(planes[1]->getNativeHandle(), textures[3]);
    ASSERT_EQ(host.shots.size(), 2u);
    const std::vector<uint8_t> expectedSecond = nv12ToBgra(second, kWidth, kHeight);
    EXPECT_LE(largestDifference(host.shots[1].bytes, expectedSecond), 2);
    EXPECT_GT(largestDifference(host.shots[1].bytes, host.shots[0].bytes), 2)
        << "the two pictures differ";

    // An empty vector changes nothing; nor does a texture of no size, which
    // is refused with an error.
    textureFrame({}, kWidth, kHeight);
    EXPECT_EQ(pipeline().inputPlanes(), planes);
    log.clear();
    core.setInputTextures({{textures[0], 0, uint16_t(kHeight), kImageFormatR8}}, 0, false);
    EXPECT_EQ(log.texts(kLogLevelError).size(), 1u);
    EXPECT_EQ(pipeline().inputPlanes(), planes);
    EXPECT_EQ(planes[0]->getNativeHandle(), textures[2]);
    ASSERT_EQ(host.shots.size(), 3u);
    EXPECT_LE(largestDifference(host.shots[2].bytes, expectedSecond), 2);
    EXPECT_EQ(core.frameCounter(), 0u);

    glDeleteTextures(4, textures);
}

// A horizontal and vertical gradient, shifted in red by `shift`.
std::vector<uint8_t> gradient(int width, int height, int shift) {
    std::vector<uint8_t> out(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &out[(size_t(y) * size_t(width) + size_t(x)) * 4];
            px[0] = uint8_t(x * 255 / (width - 1));          // B
            px[1] = uint8_t(y * 255 / (height - 1));         // G
            px[2] = uint8_t(shift + x * 100 / (width - 1));  // R
            px[3] = 255;
        }
    }
    return out;
}

// Mean of each channel, in the order given.
std::vector<double> channelMeans(const uint8_t* pixels, size_t count,
                                 const std::vector<int>& channels) {
    std::vector<double> sums(channels.size(), 0.0);
    for (size_t i = 0; i < count; ++i) {
        for (size_t c = 0; c < channels.size(); ++c)
            sums[c] += pixels[i * 4 + size_t(channels[c])];
    }
    for (double& sum : sums)
        sum /= double(count);
    return sums;
}

TEST_F(Core, NativeInputFeedsTheDetectionFrameThroughTheReadBack) {
    constexpr int kBigWidth = 1280;
    constexpr int kBigHeight = 720;
    ASSERT_TRUE(start(14, kImageFormatBGRA, kBigWidth, kBigHeight));
    std::vector<uint8_t> picture = gradient(kBigWidth, kBigHeight, 0);
    const GLuint texture = hostTexture(GL_RGBA8, GL_BGRA, kBigWidth, kBigHeight, picture.data());
    const std::vector<GRNativeTextureInfo> input = {
        {texture, uint16_t(kBigWidth), uint16_t(kBigHeight), kImageFormatBGRA}};

    // Without a recognition need the read-back stage stays out and its
    // callbacks never run, though the read size is set.
    textureFrame(input, kBigWidth, kBigHeight);
    EXPECT_EQ(core_test::chainOrder(*pipeline().chain()),
              (std::vector<std::string>{"mvpRenderer", "display"}));
    EXPECT_EQ(pipeline().chain()->readBackStage()->getReadSize(), std::make_pair(320, 180));
    EXPECT_EQ(pipeline().readBackBufferSize(), 0u);
    EXPECT_EQ(pipeline().frameIndex(), 0);
    EXPECT_EQ(core.recognizer()->getImagePrefixProcessor()->getResult(0), nullptr);

    core.addFlag(1);
    core.update();
    EXPECT_EQ(core_test::chainOrder(*pipeline().chain()),
              (std::vector<std::string>{"mvpRenderer", "readTexture", "waitAlign", "display"}));

    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        picture = gradient(kBigWidth, kBigHeight, 60 * k);
        glTextureSubImage2D(texture, 0, 0, 0, kBigWidth, kBigHeight, GL_BGRA, GL_UNSIGNED_BYTE,
                            picture.data());
        textureFrame(input, kBigWidth, kBigHeight);
        EXPECT_EQ(pipeline().chain()->readBackStage()->getReadSize(), std::make_pair(320, 180));
        EXPECT_EQ(pipeline().readBackBufferSize(), size_t(320 * 180 * 4));
        EXPECT_EQ(pipeline().frameIndex(), k + 1) << "one read-back a frame";

        const grimg::GRFrame* prepared = core.recognizer()->getImagePrefixProcessor()->getResult(0);
        ASSERT_NE(prepared, nullptr);
        EXPECT_EQ(prepared->width, 320);
        EXPECT_EQ(prepared->height, 180);
        // The read-back is R, G, B, A; the picture B, G, R, A.
        const std::vector<double> got = channelMeans(prepared->data[0], 320 * 180, {0, 1, 2});
        const std::vector<double> want =
            channelMeans(picture.data(), size_t(kBigWidth) * kBigHeight, {2, 1, 0});
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(got[size_t(c)], want[size_t(c)], 2.0) << "channel " << c;
    }
    glDeleteTextures(1, &texture);
}

TEST(CoreFailure, NothingDrawsAfterAFatalReport) {
    // Our shaders, but a display program that does not compile.
    peers::TempDir root;
    const std::string glsl = root.File("shaders/glsl");
    std::filesystem::create_directories(glsl);
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(GLIMR_TEST_RESOURCES) + "/shaders/glsl"))
        std::filesystem::copy(entry.path(), glsl + "/" + entry.path().filename().string());
    ASSERT_TRUE(peers::WriteText(glsl + "/fs_display.bin",
                                 "pavok-shader 1 fragment\n---\nthis is not a shader\n"));
    glimr::Glimr::SetResourceRoot(root.path());

    glimr_test::LogCapture log;
    HostCallback host;
    GlimrUserData userData;
    glimr::Glimr core;
    EXPECT_FALSE(core.init(kRendererTypeOpenGL, kWidth, kHeight, &userData, &host));
    ASSERT_EQ(host.fatals.size(), 1u);
    EXPECT_EQ(host.fatals[0].code, int32_t(bgfx::Fatal::InvalidShader));
    EXPECT_TRUE(core.hasFailed());

    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4, 0x80);
    log.clear();
    for (int i = 0; i < 3; ++i) {
        core.update();
        core.setRawData(picture.data(), kWidth, kHeight, kImageFormatBGRA, 0, 0, false);
        core.setDisplaySize(kWidth, kHeight);
        core.setSmoothParam(kSimpleBeautySmooth, 0.5f);
        core.render();
        core.requestOutput();
    }
    EXPECT_TRUE(host.shots.empty());
    EXPECT_EQ(core.frameCounter(), 0u);
    EXPECT_EQ(core.filterManager()->inputBuffer(), nullptr) << "nothing uploaded";
    const std::vector<std::string> errors = log.texts(kLogLevelError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("refused"), std::string::npos) << errors[0];
    core.shutdown();
    glimr::Glimr::SetResourceRoot("");
}

TEST_F(Core, ShutdownGivesEverythingBackToTheKit) {
    ASSERT_TRUE(start(14, kImageFormatI420));
    core.addFlag(1);
    std::vector<uint8_t> yuv = rawPicture(kPicture, "yuv420p");
    ASSERT_FALSE(yuv.empty());
    frame(yuv, kWidth, kHeight, kImageFormatI420);
    frame(yuv, kWidth, kHeight, kImageFormatI420);
    log.clear();
    core.shutdown();
    EXPECT_EQ(fusion::FrameBufferPool::getInstance()->freeCount(), 0u);
    EXPECT_EQ(grimg::pooledFrameCount(), 0);
    EXPECT_TRUE(log.texts(kLogLevelWarning).empty()) << log.texts(kLogLevelWarning)[0];
    const std::vector<std::string> info = log.texts(kLogLevelInfo);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back(), "shutdown");
    EXPECT_EQ(bgfx::getRendererType(), bgfx::RendererType::Count);

    // The check behind that: a texture the SDK never gave back is named.
    glimr::Glimr other;
    ASSERT_TRUE(other.init(kRendererTypeOpenGL, 64, 64, &userData, &host));
    bgfx::createTexture2D(8, 8, false, 1, bgfx::TextureFormat::BGRA8, 0, nullptr);
    log.clear();
    other.shutdown();
    EXPECT_EQ(log.texts(kLogLevelWarning),
              std::vector<std::string>{"the graphics kit still holds 1 textures at shutdown"});
}

}  // namespace
