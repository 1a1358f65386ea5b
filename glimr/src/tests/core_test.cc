// The core object on OpenGL (Mesa, no display): start-up, CPU, planar and
// native-texture input through the chain to the host's screen shot, the
// read-back for the recognition inputs, fatal reports and shutdown. Pictures
// come from ffmpeg; libyuv gives the expected YUV conversions.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "CameraImageRecognizer.h"
#include "CoreTestSupport.h"
#include "FaceAnalyzingManager.h"
#include "FaceGeometry.h"
#include "FilterManager.h"
#include "HandAnalyzing.h"
#include "ImagePrefixProcessor.h"
#include "kmn_script.h"
#include "peers/facetracker.h"
#include "peers/files.h"
#include "peers/process.h"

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
    // Unlike frame, update runs both before and after the textures are set, so render sees the
    // state the second update leaves. Each call adds at most one entry to host.shots, and tests
    // count shots to tell which frames produced output.
    void textureFrame(const std::vector<GRNativeTextureInfo>& textures, int width, int height) {
        core.update();
        core.setInputTextures(textures, 0, false);
        core.update();
        core.setDisplaySize(width, height);
        core.render();
        request();
    }
    // Dereferences filterManager without a check, so it is used only after start has succeeded.
    glimr::FilterManager& pipeline() { return *core.filterManager(); }

    // Tests build model folders under it through root.File before calling start.
    ShaderRoot root;
    // Tests read and clear the error, warning and info lines captured here. Some tests call clear
    // first so that only the lines of one step are counted.
    glimr_test::LogCapture log;
    // Collects the shots and fatal reports that the core hands back.
    HostCallback host;
    // init receives a pointer to this object. It is declared before core, so it is destroyed after
    // core, and so is host.
    GlimrUserData userData;
    glimr::Glimr core;

private:
    // This flag is set even when init fails, so TearDown still shuts down a core whose start was
    // refused.
    bool started_ = false;
};

// Creates an immutable, single-level GL texture through the direct-state-access calls and fills it
// with unsigned bytes in the given client format. A GL context must be current, so callers start
// the core first, and callers delete the texture themselves with glDeleteTextures.
GLuint hostTexture(GLenum internalFormat, GLenum format, int width, int height,
                   const uint8_t* pixels) {
    GLuint texture = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    glTextureStorage2D(texture, 1, internalFormat, width, height);
    glTextureSubImage2D(texture, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, pixels);
    return texture;
}

// libyuv's ARGB is B, G, R, A in memory, so the result compares byte for byte with the BGRA shots.
// The interleaved UV plane starts after width*height luma bytes, which is 230400 for 640x360. Its
// stride equals width because each row holds width/2 U,V pairs.
std::vector<uint8_t> nv12ToBgra(const std::vector<uint8_t>& nv12, int width, int height) {
    std::vector<uint8_t> out(size_t(width) * size_t(height) * 4);
    libyuv::NV12ToARGB(nv12.data(), width, nv12.data() + size_t(width) * size_t(height), width,
                       out.data(), width * 4, width, height);
    return out;
}

// Three separate starts are tried. OpenGL starts with a chain that holds only display. Direct3D11
// is refused. A null user-data pointer is refused with one error line. None of them adds a fatal
// report to the host.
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
        // The test reads a renderer type of Count as the kit not running at all.
        EXPECT_EQ(bgfx::getRendererType(), bgfx::RendererType::Count) << "the kit never started";
        core.shutdown();
    }
    EXPECT_TRUE(host.fatals.empty());
}

// Two roots are tried: a folder that does not exist, and a folder with the effect images but no
// shaders. Each must fail init with exactly one error line that quotes the root as it was passed,
// trailing slash included. Later frames and parameter calls must then stay silent.
TEST(CoreStart, ARootWithoutTheShadersFailsTheStartWithOneLineNamingIt) {
    peers::TempDir elsewhere;
    // A folder with the effect images but not the shaders: a root one
    // level off, say.
    std::filesystem::create_symlink(std::string(GLIMR_TEST_RESOURCES) + "/FilterResource",
                                    elsewhere.File("FilterResource"));
    const std::string roots[] = {elsewhere.File("no-such-folder") + "/", elsewhere.path() + "/"};
    // A mid-grey BGRA frame; its content does not matter because no shot may appear.
    const std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4, 0x80);
    for (const std::string& root : roots) {
        glimr::Glimr::SetResourceRoot(root);
        glimr_test::LogCapture log;
        HostCallback host;
        GlimrUserData userData;
        glimr::Glimr core;
        EXPECT_FALSE(core.init(kRendererTypeOpenGL, kWidth, kHeight, &userData, &host)) << root;
        EXPECT_EQ(bgfx::getRendererType(), bgfx::RendererType::Count)
            << "the kit is shut down again";
        // Frames after it bring no picture at all, rather than a blank one,
        // and no further line.
        for (int i = 0; i < 2; ++i) {
            core.update();
            core.setRawData(const_cast<uint8_t*>(picture.data()), kWidth, kHeight, kImageFormatBGRA,
                            0, 0, false);
            core.setDisplaySize(kWidth, kHeight);
            core.render();
            // requestOutput is called directly here, outside the fixture's request bracket, since
            // no shot is expected either way.
            core.requestOutput();
        }
        core.setSmoothParam(kSimpleBeautySmooth, 0.5f);
        EXPECT_TRUE(host.shots.empty()) << root;
        const std::vector<std::string> errors = log.texts(kLogLevelError);
        ASSERT_EQ(errors.size(), 1u) << root;
        EXPECT_EQ(errors[0],
                  "cannot start: the resource root \"" + root +
                      "\" has no shaders/glsl/vs_yuv2rgb.bin (nor .wmc); set the root to the "
                      "SDK's resources folder");
        core.shutdown();
        EXPECT_TRUE(host.fatals.empty());
    }
    // The resource root is set process-wide, so it is cleared again for the tests that follow.
    glimr::Glimr::SetResourceRoot("");
}

// A BGRA frame at the start-up size must return byte-exact inside requestOutput. The shot's path
// reads as the count of CPU frames so far: 1 after the first frame and 3 after the third. Tests
// where frameCounter stays 0 see path 0.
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
    // The pitch is 640*4 = 2560 bytes, and the size is 2560*360 = 921600 bytes, which is the whole
    // BGRA frame with no row padding.
    EXPECT_EQ(shot.pitch, 2560u);
    EXPECT_EQ(shot.size, 921600u);
    EXPECT_FALSE(shot.yflip);
    EXPECT_TRUE(shot.bytes == picture)
        << "largest difference " << largestDifference(shot.bytes, picture);
    // The frame has the size that init was given, so no size change is reported.
    EXPECT_FALSE(core.isSizeChanged()) << "the size of the start-up";

    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    ASSERT_EQ(host.shots.size(), 3u);
    EXPECT_EQ(host.shots[2].path, "3");
    EXPECT_TRUE(host.shots[2].bytes == picture);
}

// How many of the face mesh's distinct edges, their midpoints projected
// from the face's point set 1 into a width x height picture, lie within one
// pixel of a pure green pixel of `shot` (BGRA); midpoints on the picture's
// border are not counted.
struct EdgeHits {
    // Counts the edges whose projected midpoint lies at least one pixel inside the picture.
    int checked = 0;
    // Counts those checked edges that have pure green in the 3x3 block around them.
    int hit = 0;
};

// If the face has no point set or no image size, the expectations record the failure and zero hits
// are returned. The caller's checked > 300 then fails as well.
EdgeHits meshEdgesNearGreen(const std::vector<uint8_t>& shot, int pictureWidth, int pictureHeight,
                            const glimr::FaceAnalyzingManager& face) {
    EdgeHits hits;
    const detector::FacePoint* points = face.getFirstFacePoints(1);
    float width = 0, height = 0;
    face.getFirstFaceImageSize(&width, &height);
    EXPECT_NE(points, nullptr);
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    // Writing !(width > 0) rather than width <= 0 also rejects a NaN size.
    if (points == nullptr || !(width > 0) || !(height > 0))
        return hits;
    const uint8_t green[4] = {0, 255, 0, 255};
    // Truncates the midpoint to whole pixels and looks for an exact B=0, G=255, R=0, A=255 match
    // in the 3x3 block around it, skipping positions that fall outside the picture.
    auto greenNear = [&](double x, double y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int px = int(x) + dx, py = int(y) + dy;
                if (px >= 0 && py >= 0 && px < pictureWidth && py < pictureHeight &&
                    std::memcmp(&shot[(size_t(py) * pictureWidth + size_t(px)) * 4], green, 4) == 0)
                    return true;
            }
        return false;
    };
    uint16_t triangles[glimr::kFaceMeshIndexCount];
    glimr::copyFaceMeshIndices(triangles);
    // Triangles that share an edge would name it twice. Storing each edge as (smaller, larger)
    // index makes the set keep it once: triangle (5, 2, 9) gives (2,5), (5,9) and (2,9).
    std::set<std::pair<int, int>> edges;
    for (int t = 0; t < glimr::kFaceMeshTriangleCount; ++t)
        for (auto [a, b] : {std::pair<int, int>{0, 1}, {0, 2}, {1, 2}}) {
            const int p = triangles[3 * t + a], q = triangles[3 * t + b];
            edges.insert({std::min(p, q), std::max(p, q)});
        }
    for (const auto& [p, q] : edges) {
        // The tracker's coordinates are relative to the image size it reports, so the midpoint is
        // scaled to the shot. For example, with a reported width of 320, a midpoint x of 100 lands
        // at 200 in the 640-wide picture.
        const double x = (points[p].x + points[q].x) / 2 * pictureWidth / width;
        const double y = (points[p].y + points[q].y) / 2 * pictureHeight / height;
        // Midpoints within one pixel of the border are left out of checked altogether rather than
        // counted as misses.
        if (x < 1 || y < 1 || x >= pictureWidth - 1 || y >= pictureHeight - 1)
            continue;
        ++hits.checked;
        hits.hit += greenNear(x, y) ? 1 : 0;
    }
    return hits;
}

// The scripted tracker reports one face over a flat picture of value 90, so any pure green in the
// shot comes from the mesh overlay. The 95% threshold is kept in integers: with 400 edges checked,
// at least 380 must be hits.
TEST_F(Core, FaceLinesLandOnTheTrackedMeshEdgesWhileSwitchedOn) {
    const std::string models = root.File("heliq/face-tracker/models");
    ASSERT_TRUE(peers::MakeFolders(models));
    peers::WriteFaceTracker(models, "script",
                            peers::FaceTrackerScript().Step(1000).Face("id=1 size=0.3"));
    ASSERT_TRUE(start(2));
    // Every byte is 90, alpha included, so the unchanged picture compares exactly against the
    // second shot.
    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4, 90);

    core.setFacePointDebugOn(true);
    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    ASSERT_EQ(host.shots.size(), 1u);
    const auto& faces = pipeline().recognizer()->getFaceList();
    ASSERT_EQ(faces.size(), 1u);
    const EdgeHits hits = meshEdgesNearGreen(host.shots[0].bytes, kWidth, kHeight, *faces[0]);
    EXPECT_GT(hits.checked, 300);
    EXPECT_GE(hits.hit * 100, hits.checked * 95) << hits.hit << " of " << hits.checked;

    // Once the overlay is switched off, the same frame must return byte for byte.
    core.setFacePointDebugOn(false);
    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    ASSERT_EQ(host.shots.size(), 2u);
    EXPECT_TRUE(host.shots[1].bytes == picture) << "switched off, the picture passes unchanged";
}

// The tracker in picture mode finds the face make_face.py drew by its
// marker; the lines must follow that drawn face, not a scripted one.
TEST_F(Core, FaceLinesLandOnTheMeshEdgesOfADrawnFaceTheTrackerFinds) {
    // The face picture is drawn by the Python tool and converted to raw BGRA by ffmpeg. Each step
    // is limited to 60 seconds, and its log is printed when it exits non-zero.
    peers::TempDir dir;
    const std::string png = dir.File("face.png");
    const std::string raw = dir.File("face.raw");
    const std::string line = dir.File("face.txt");
    ASSERT_EQ(peers::Run({"/usr/bin/python3", FACETRACKER_TOOLS "/make_face.py", "--width",
                          std::to_string(kWidth), "--height", std::to_string(kHeight), "--size",
                          "0.3", "--marker", "--dy", "0.05", "--out", png, "--line", line},
                         std::chrono::seconds(60), peers::LogTo(dir.File("make_face.log"))),
              0)
        << peers::ReadText(dir.File("make_face.log"));
    ASSERT_EQ(peers::Run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", png, "-f", "rawvideo",
                          "-pix_fmt", "bgra", raw},
                         std::chrono::seconds(60), peers::LogTo(dir.File("ffmpeg.log"))),
              0)
        << peers::ReadText(dir.File("ffmpeg.log"));
    const peers::Bytes bytes = peers::ReadFile(raw);
    std::vector<uint8_t> picture(bytes.begin(), bytes.end());
    // ffmpeg's rawvideo output has no header, so its size must be exactly one 640x360 BGRA frame.
    ASSERT_EQ(picture.size(), size_t(kWidth) * kHeight * 4);
    std::string keys = peers::ReadText(line);
    // The tool's line must begin with "face ". rfind from position 0 only matches at the start.
    ASSERT_EQ(keys.rfind("face ", 0), 0u) << keys;
    // Drops the prefix and any trailing newlines. For "face abc\n" the last non-newline character
    // is at index 7, so substr(5, 3) gives "abc".
    keys = keys.substr(5, keys.find_last_not_of("\n") - 4);

    const std::string models = root.File("heliq/face-tracker/models");
    ASSERT_TRUE(peers::MakeFolders(models));
    // The keys from the tool's line become the face description for the picture-mode tracker.
    peers::WriteFaceTracker(models, "picture", peers::FaceTrackerScript().Step().Face(keys));
    ASSERT_TRUE(start(2));
    core.setFacePointDebugOn(true);
    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    ASSERT_EQ(host.shots.size(), 1u);
    const auto& faces = pipeline().recognizer()->getFaceList();
    // Exactly one face is expected, the one drawn with the marker.
    ASSERT_EQ(faces.size(), 1u) << "the marker's face";
    const EdgeHits hits = meshEdgesNearGreen(host.shots[0].bytes, kWidth, kHeight, *faces[0]);
    EXPECT_GT(hits.checked, 300);
    EXPECT_GE(hits.hit * 100, hits.checked * 95) << hits.hit << " of " << hits.checked;
}

// The inference stand-in boxes the pixels of luma 235 (white) in the
// detection frame; the hand overlay must outline that box, scaled back to
// the picture, and leave every other pixel as it came.
TEST_F(Core, TheHandBoxIsOutlinedInYellowOverAnUnchangedPicture) {
    // The hand model file only needs to exist; its content is a single character.
    ASSERT_TRUE(peers::MakeFolders(root.File("kmn/hand")));
    ASSERT_TRUE(peers::WriteText(root.File("kmn/hand/gesturerecognizor_model"), "m"));
    // The script is process-wide. The guard below resets it on every exit from the test, including
    // a failed ASSERT that returns early.
    ASSERT_EQ(kmn_script_set("hand=picture\ngesture=ok score=1 rect=0,0,0,0\n"), 0);
    struct ResetScript {
        ~ResetScript() { kmn_script_reset(); }
    } resetScript;
    // A textured background whose luma stays far below the hand's, and a
    // white block on multiples of 4 so that the detection frame's scaling
    // keeps its edges.
    const int blockX = 200, blockY = 100, blockWidth = 160, blockHeight = 120;
    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &picture[(size_t(y) * kWidth + size_t(x)) * 4];
            const bool hand =
                x >= blockX && x < blockX + blockWidth && y >= blockY && y < blockY + blockHeight;
            // The background's blue stays below 160 and its green stays below 160, with red fixed
            // at 100, so no background pixel comes near the white block's 255s.
            p[0] = hand ? 255 : uint8_t((x * 3) % 160);
            p[1] = hand ? 255 : uint8_t((y * 2) % 160);
            p[2] = hand ? 255 : 100;
            p[3] = 255;
        }

    userData.featureFlags = 8;
    ASSERT_TRUE(start(2));
    core.SetHandDebugOn(true);
    // Hands join the list after a few equal collections.
    for (int n = 0; n < 40 && pipeline().recognizer()->getHandList().empty(); ++n)
        frame(picture, kWidth, kHeight, kImageFormatBGRA);
    ASSERT_FALSE(pipeline().recognizer()->getHandList().empty()) << "the stand-in saw no hand";
    // One more frame is rendered after the hand is listed, so its shot carries the outline for
    // that hand.
    const size_t shotsBefore = host.shots.size();
    frame(picture, kWidth, kHeight, kImageFormatBGRA);
    ASSERT_EQ(host.shots.size(), shotsBefore + 1);
    const std::vector<uint8_t>& shot = host.shots.back().bytes;

    // The stand-in's box, read from the hand list and scaled to the picture,
    // is the white block.
    const glimr::HandList& hands = pipeline().recognizer()->getHandList();
    ASSERT_EQ(hands.size(), 1u);
    float frameWidth = 0, frameHeight = 0;
    hands[0]->getImageSize(&frameWidth, &frameHeight);
    ASSERT_GT(frameWidth, 0);
    ASSERT_GT(frameHeight, 0);
    const grimg::HandGestureResult* box = hands[0]->hand();
    ASSERT_NE(box, nullptr);
    // Converts the box from the detection frame to picture pixels. If the frame were 320x180, a
    // boxX of 100 would map to 200.
    const double left = box->boxX * kWidth / frameWidth;
    const double top = box->boxY * kHeight / frameHeight;
    const double right = (box->boxX + box->boxWidth) * kWidth / frameWidth;
    const double bottom = (box->boxY + box->boxHeight) * kHeight / frameHeight;
    // A tolerance of 2 pixels allows for rounding in the detection frame's scaling.
    EXPECT_NEAR(left, blockX, 2);
    EXPECT_NEAR(top, blockY, 2);
    EXPECT_NEAR(right, blockX + blockWidth, 2);
    EXPECT_NEAR(bottom, blockY + blockHeight, 2);

    // Distance of a pixel centre from the box's outline.
    auto outlineDistance = [&](int x, int y) {
        const double cx = x + 0.5, cy = y + 0.5;
        const double dx = std::max({left - cx, cx - right, 0.0});
        const double dy = std::max({top - cy, cy - bottom, 0.0});
        if (dx > 0 || dy > 0)
            return std::hypot(dx, dy);
        return std::min({cx - left, right - cx, cy - top, bottom - cy});
    };
    // Yellow in BGRA byte order: B=0, G=255, R=255, A=255.
    const uint8_t yellow[4] = {0, 255, 255, 255};
    auto yellowAt = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < kWidth && y < kHeight &&
               std::memcmp(&shot[(size_t(y) * kWidth + size_t(x)) * 4], yellow, 4) == 0;
    };
    // Every pixel more than 2 away from the outline must match the input exactly and must not be
    // yellow.
    int changedAway = 0, yellowAway = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const size_t at = (size_t(y) * kWidth + size_t(x)) * 4;
            if (outlineDistance(x, y) <= 2)
                continue;
            changedAway += std::memcmp(&shot[at], &picture[at], 4) != 0 ? 1 : 0;
            yellowAway += yellowAt(x, y) ? 1 : 0;
        }
    EXPECT_EQ(changedAway, 0) << "pixels changed more than 2 pixels off the outline";
    EXPECT_EQ(yellowAway, 0);

    // Every point of the four edges has yellow within 2 pixels across it.
    auto yellowAcross = [&](int x, int y, bool horizontalEdge) {
        for (int d = -2; d <= 2; ++d)
            if (horizontalEdge ? yellowAt(x, y + d) : yellowAt(x + d, y))
                return true;
        return false;
    };
    int missing = 0;
    // The 2 pixels at each end of an edge are left out, so corners, where the two directions meet,
    // are not tested.
    for (int x = int(left) + 2; x < int(right) - 2; ++x) {
        missing += yellowAcross(x, int(top), true) ? 0 : 1;
        missing += yellowAcross(x, int(bottom), true) ? 0 : 1;
    }
    for (int y = int(top) + 2; y < int(bottom) - 2; ++y) {
        missing += yellowAcross(int(left), y, false) ? 0 : 1;
        missing += yellowAcross(int(right), y, false) ? 0 : 1;
    }
    EXPECT_EQ(missing, 0) << "points of the outline without yellow";
}

// A BGRA picture handed in as RGBA must come back with bytes 0 and 2 of every pixel exchanged. The
// reference is taken from a separate core that renders one frame without update or setDisplaySize
// and is shut down before its shot is read.
TEST_F(Core, RgbaFramesComeBackWithRedAndBlueExchangedAlsoAfterBgraOnes) {
    std::vector<uint8_t> picture = rawPicture(kPicture, "bgra");
    ASSERT_FALSE(picture.empty());
    std::vector<uint8_t> fresh;
    {
        HostCallback firstHost;
        GlimrUserData firstData;
        // Declared after firstHost and firstData, so it is destroyed before them.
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
    // The same bytes are sent with the other format at the same size. The input buffer must then
    // carry RGBA8 rather than keep the BGRA layout.
    frame(picture, kWidth, kHeight, kImageFormatRGBA);
    ASSERT_EQ(host.shots.size(), 2u);
    EXPECT_TRUE(host.shots[0].bytes == picture);
    EXPECT_TRUE(host.shots[1].bytes == fresh)
        << "largest difference " << largestDifference(host.shots[1].bytes, fresh);
    EXPECT_EQ(pipeline().inputBuffer()->options->format, bgfx::TextureFormat::RGBA8);
}

// NV12 through setRawData, on a core started for BGRA, is refused with one error line. Nothing is
// uploaded and nothing is counted. The update the call still performs clears needUpdate and adds
// waitAlign to the chain, and a shot with path 0 is still returned.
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

// isSizeChanged is true only on the frame whose size differs from the one before, and false again
// on the next frame of the same size. The pitch is 320*4 = 1280, and the back buffer follows the
// new width.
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

// The input stage uses fs_yuv2rgb, and each of the Y, U and V planes is uploaded as an R8 frame
// buffer. The output is compared with libyuv's conversion, allowing a difference of up to 2.
TEST_F(Core, PlanarYuvGoesUpAsThreePlanesAndComesBackAsLibyuvConvertsIt) {
    ASSERT_TRUE(start(10, kImageFormatI420));
    EXPECT_EQ(pipeline().chain()->inputStage()->getFragmentShaderName(), "fs_yuv2rgb");
    std::vector<uint8_t> yuv = rawPicture(kPicture, "yuv420p");
    // 640*360*3/2 = 345600 bytes: 230400 of luma and 57600 for each chroma plane.
    ASSERT_EQ(yuv.size(), size_t(kWidth) * kHeight * 3 / 2);
    frame(yuv, kWidth, kHeight, kImageFormatI420);

    const std::vector<fusion::FrameBuffer*>& planes = pipeline().inputPlanes();
    ASSERT_EQ(planes.size(), 3u);
    // The chroma planes are half size in each direction, matching 4:2:0.
    const std::pair<int, int> sizes[] = {{640, 360}, {320, 180}, {320, 180}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(planes[i]->width, sizes[i].first) << i;
        EXPECT_EQ(planes[i]->height, sizes[i].second) << i;
        EXPECT_EQ(planes[i]->options->format, bgfx::TextureFormat::R8) << i;
    }
    EXPECT_EQ(core.frameCounter(), 0u) << "planar input does not count";

    std::vector<uint8_t> expected(size_t(kWidth) * kHeight * 4);
    // U starts at 230400 bytes and V at 230400 + 57600 = 288000 bytes. Both chroma strides are
    // 320.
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

// Host-created NV12 textures are wrapped as an R8 and an RG8 plane. A second pair of names is
// attached to the same frame buffers: none are created, the plane pointers stay the same, and the
// native handles change. Texture input leaves frameCounter at 0.
TEST_F(Core, NativeNv12TexturesAreWrappedOnceAndFollowNewNames) {
    ASSERT_TRUE(start(10, kImageFormatNV12));
    EXPECT_EQ(pipeline().chain()->inputStage()->getFragmentShaderName(), "fs_nv122rgb");
    std::vector<uint8_t> first = rawPicture(kPicture, "nv12");
    std::vector<uint8_t> second = rawPicture(kOtherPicture, "nv12");
    ASSERT_EQ(first.size(), size_t(kWidth) * kHeight * 3 / 2);
    ASSERT_EQ(second.size(), first.size());
    const size_t lumaBytes = size_t(kWidth) * kHeight;

    // Two Y/UV pairs, one for each test picture. The UV texture is half size and stores the
    // interleaved U,V bytes as RG.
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
    // The plane pointers are copied, so later comparisons check that the same FrameBuffer objects
    // are still in use.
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
    // Guards against both shots showing the same picture, which would make the renaming check pass
    // trivially.
    EXPECT_GT(largestDifference(host.shots[1].bytes, host.shots[0].bytes), 2)
        << "the two pictures differ";

    // An empty vector changes nothing; nor does a texture of no size, which
    // is refused with an error.
    textureFrame({}, kWidth, kHeight);
    EXPECT_EQ(pipeline().inputPlanes(), planes);
    log.clear();
    // A zero width is refused with one error line. The call renders nothing, so the shot count
    // stays at 3.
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

// A 1280x720 native BGRA texture drives the chain. The read size is 320x180, a quarter of each
// side, but the read-back stage joins the chain only after the recognition flag is added. After
// that, each frame reads back 320*180*4 = 230400 bytes, advances frameIndex by one and yields a
// prepared 320x180 frame.
TEST_F(Core, NativeInputFeedsTheDetectionFrameThroughTheReadBack) {
    constexpr int kBigWidth = 1280;
    constexpr int kBigHeight = 720;
    ASSERT_TRUE(start(14, kImageFormatBGRA, kBigWidth, kBigHeight));
    std::vector<uint8_t> picture = gradient(kBigWidth, kBigHeight, 0);
    // The storage is RGBA8, filled from bytes in GL_BGRA order.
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
        // Red is shifted by 60 per round, so each round's means differ and a stale read-back would
        // fail the comparison.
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

// A copy of the test shaders with fs_display.bin replaced by text that does not compile. Init
// fails with exactly one InvalidShader fatal report. Three later rounds of frame calls produce no
// shot, count nothing, upload nothing and log one error line in total, not one per call.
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
    // The root is process-wide and is cleared at the end of the test.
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

// After two I420 frames with the recognition flag, shutdown must leave no free pooled frame
// buffers and no pooled frames. It must log no warning, end the info lines with "shutdown" and
// leave the kit stopped.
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
    // The streamed message is evaluated only when the expectation fails, that is, when the list is
    // non-empty, so index 0 has an element.
    EXPECT_TRUE(log.texts(kLogLevelWarning).empty()) << log.texts(kLogLevelWarning)[0];
    const std::vector<std::string> info = log.texts(kLogLevelInfo);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back(), "shutdown");
    EXPECT_EQ(bgfx::getRendererType(), bgfx::RendererType::Count);

    // The check behind that: a texture the SDK never gave back is named.
    glimr::Glimr other;
    // Reuses the fixture's userData and host, which outlive this local core.
    ASSERT_TRUE(other.init(kRendererTypeOpenGL, 64, 64, &userData, &host));
    // The handle is not kept or destroyed, so the kit still holds this texture at shutdown and
    // reports a count of 1.
    bgfx::createTexture2D(8, 8, false, 1, bgfx::TextureFormat::BGRA8, 0, nullptr);
    log.clear();
    other.shutdown();
    EXPECT_EQ(log.texts(kLogLevelWarning),
              std::vector<std::string>{"the graphics kit still holds 1 textures at shutdown"});
}

}  // namespace
