// The template model: render-size factors, the template clock with the
// wall clock injected, the elements' frame counters, face-off pictures and
// their texture coordinates (against a python reference over the mesh's
// triangle list), and resource release, on the recording back end.
#include <gtest/gtest.h>
#include <peers/facetracker.h>
#include <peers/files.h>
#include <peers/process.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "FaceShape.h"
#include "GlimrTestSupport.h"
#include "MotionTemplates.h"
#include "TemplateItem.h"
#include "TimeTrace.h"

namespace {

using motion::FaceOffElement;
using motion::TemplateElement;
using motion::TemplateItem;

// A wall clock the tests move by hand. SetUp makes both template clocks read it.
std::atomic<int64_t> gNow{1700000000000};
int64_t FakeNow() {
    return gNow.load();
}

// The first 90 points of point set 0 of the tracker stand-in's canonical
// face, in a 640 x 480 picture.
std::vector<glimr::GRPoint> CanonicalFacePoints() {
    const auto placed = peers::PlaceCanonicalFace(0.5, 0.5, 0.3, 0.0, 640, 480);
    // Every tracker point gets a score of 1.0.
    std::vector<float> tracker, scores(90, 1.0f);
    for (const auto& p : placed) {
        tracker.push_back(float(p.x));
        tracker.push_back(float(p.y));
    }
    detector::FaceShapePoint work;
    // Converts the tracker points into the face-point set, of which only the first
    // kFaceInputPointCount are kept.
    detector::buildFacePoints95(tracker.data(), scores.data(), &work);
    std::vector<glimr::GRPoint> out;
    for (int i = 0; i < glimr::kFaceInputPointCount; ++i)
        out.push_back({work.points[i].x, work.points[i].y});
    return out;
}

std::string FacePointsJson(const std::vector<glimr::GRPoint>& points) {
    std::ostringstream out;
    // Nine significant digits let each float come back exactly when the generator reads the JSON.
    out.precision(9);
    out << "[";
    for (size_t i = 0; i < points.size(); ++i)
        out << (i ? ", " : "") << points[i].x << ", " << points[i].y;
    out << "]";
    return out.str();
}

class TemplateModel : public engine_test::EngineTest {
protected:
    // Both clocks are the fake one, so ticks and element start times are set by the test.
    void SetUp() override { timeutil::setClocks(FakeNow, FakeNow); }
    void TearDown() override {
        // Restores the real clocks before the engine is torn down, so no later test reads the fake
        // one.
        timeutil::setClocks(nullptr, nullptr);
        engine_test::EngineTest::TearDown();
    }

    std::shared_ptr<TemplateItem> Make(const std::vector<std::string>& args) {
        const std::string dir = root_.File("template" + std::to_string(count_++));
        EXPECT_TRUE(motion_test::makeTemplate(dir, args));
        // Parsing can fail and return null, which the callers check.
        return TemplateItem::ParseTemplateItem("sample", dir, "params");
    }
    int ErrorsWith(const std::string& text) const {
        int n = 0;
        // Counts exact matches only.
        for (const std::string& line : log_.texts(kLogLevelError))
            n += line == text;
        return n;
    }

    int count_ = 0;
    glimr_test::LogCapture log_;
};

TEST_F(TemplateModel, RenderSizeFactors) {
    TemplateItem item;
    item.itemList = {std::make_shared<TemplateElement>(), std::make_shared<TemplateElement>()};
    // Before any render size is set, the factors are 1.3333 and 1.
    EXPECT_FLOAT_EQ(item.itemList[0]->renderScaleX, 1.3333f);
    EXPECT_FLOAT_EQ(item.itemList[0]->renderScaleY, 1.0f);
    struct Case {
        float width, height, sx, sy;
    } cases[] = {
        {720, 960, 1, 1},        {400, 1000, 1.875f, 1}, {1280, 720, 1, 2.3704f},
        {720, 1280, 1.3333f, 1}, {960, 1280, 1, 1},
    };
    for (const Case& c : cases) {
        item.setRenderSize(c.width, c.height);
        for (const auto& element : item.itemList) {
            EXPECT_NEAR(element->renderScaleX, c.sx, 1e-4) << c.width << "x" << c.height;
            EXPECT_NEAR(element->renderScaleY, c.sy, 1e-4) << c.width << "x" << c.height;
        }
    }
}

TEST_F(TemplateModel, TicksStepByTheWallClockFromTheSecondOn) {
    TemplateItem item;
    auto sticker = std::make_shared<TemplateElement>();
    auto faceOff = std::make_shared<FaceOffElement>();
    item.itemList = {sticker};
    item.faceOffItemList = {faceOff};
    const int64_t loaded = gNow.load();
    // Each pair is a wall-clock offset and the expected clock. The first tick starts the clocks at
    // 0, and later ticks add the wall time since the previous tick.
    const std::pair<int64_t, int64_t> ticks[] = {{0, 0}, {40, 40}, {100, 100}};
    for (const auto& tick : ticks) {
        gNow = loaded + tick.first;
        item.tick();
        EXPECT_EQ(sticker->totalTime, tick.second) << tick.first;
        EXPECT_EQ(faceOff->elapsedTime, tick.second) << tick.first;
        // The item keeps each tick's wall time to measure the next step.
        EXPECT_EQ(item.lastTickTime, gNow.load());
    }
    EXPECT_EQ(sticker->startTime, loaded);
    // reset clears the sequence clock but not the total time.
    sticker->reset();
    // After a reset at 100 and a tick at 130, elapsed restarts with the 30 ms step. The total goes
    // on to 130, and the start time is taken again at this tick.
    gNow = loaded + 130;
    item.tick();
    EXPECT_EQ(sticker->elapsedTime, 30);
    EXPECT_EQ(sticker->totalTime, 130);
    EXPECT_EQ(sticker->startTime, loaded + 130);
}

TEST_F(TemplateModel, FrameCounters) {
    TemplateElement sticker;
    // Worked: 1000 ms at 40 ms a frame is 25 frames, giving loop 25 / 10 = 2 and frame 25 % 10 =
    // 5.
    sticker.frameDuration = 40;
    sticker.frames = 10;
    sticker.advance(1000);  // 25 frames
    EXPECT_EQ(sticker.loopCount, 2);
    EXPECT_EQ(sticker.frameIndex, 5);

    FaceOffElement faceOff;
    faceOff.frameDuration = 33.5f;
    faceOff.frames = 3;
    // 100 / 33.5 = 2.985 floors to 2, which is below 3 frames, so there is no loop yet.
    faceOff.advance(100);  // floor(2.985)
    EXPECT_EQ(faceOff.frameIndex, 2);
    EXPECT_EQ(faceOff.loopCount, 0);

    // Without a frame duration the counter is the time in milliseconds.
    TemplateElement perMillisecond;
    // Worked: 9 ms counts as 9, giving loop 9 / 4 = 2 and frame 9 % 4 = 1.
    perMillisecond.frames = 4;
    perMillisecond.advance(9);
    EXPECT_EQ(perMillisecond.frameIndex, 1);
    EXPECT_EQ(perMillisecond.loopCount, 2);

    TemplateElement noFrames;
    noFrames.frameDuration = 40;
    FaceOffElement noFaceOffFrames;
    noFaceOffFrames.frameDuration = 40;
    // With frames left at 0, both kinds stay at frame 0 and loop 0 however much time passes.
    noFrames.advance(12345);
    noFaceOffFrames.advance(12345);
    EXPECT_EQ(noFrames.frameIndex, 0);
    EXPECT_EQ(noFrames.loopCount, 0);
    EXPECT_EQ(noFaceOffFrames.frameIndex, 0);
    EXPECT_EQ(noFaceOffFrames.loopCount, 0);
}

TEST_F(TemplateModel, ElementsWithoutPictureReturnTheInvalidTexture) {
    start(bgfx::RendererType::Noop);
    FaceOffElement empty;
    // A face-off element with no picture fails to load.
    EXPECT_FALSE(empty.loadResources());
    EXPECT_FALSE(bgfx::isValid(empty.getTexture()));
    FaceOffElement sequence;
    sequence.id = "seq";
    EXPECT_FALSE(bgfx::isValid(sequence.getTexture()));  // before its first load
    TemplateElement sticker;
    EXPECT_FALSE(bgfx::isValid(sticker.getTexture()));
}

TEST_F(TemplateModel, TooFewFacePointsAreReportedAtEveryLoad) {
    start(bgfx::RendererType::Noop);
    std::vector<glimr::GRPoint> points = CanonicalFacePoints();
    // Drops the last point, leaving 89.
    points.pop_back();
    auto item = Make({"--params",
                      R"({"faceOffItemList": [{"featureType": 1, "faceExchangeImage": "f.png",
                          "facePoints": )" +
                          FacePointsJson(points) + "}]}",
                      "--image", "f.png:64x48"});
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->faceOffItemList.size(), 1u);
    FaceOffElement& element = *item->faceOffItemList[0];
    EXPECT_EQ(element.facePoints.size(), 89u);
    item->loadResources();
    // The picture still becomes a texture; only the mesh coordinates are withheld.
    EXPECT_TRUE(bgfx::isValid(element.getTexture()));
    EXPECT_EQ(ErrorsWith("face points count err 89"), 1);
    // Loading again replaces the texture instead of leaving it alive.
    item->loadResources();
    EXPECT_EQ(ErrorsWith("face points count err 89"), 2);
    // After the second load only one texture is alive.
    EXPECT_EQ(bgfx::getStats()->numTextures, 1);
    // Too few points leave no texture coordinates.
    EXPECT_FALSE(element.hasTexCoords());
    item->releaseResources();
    item->releaseResources();  // harmless
    EXPECT_FALSE(bgfx::isValid(element.getTexture()));
    EXPECT_EQ(bgfx::getStats()->numTextures, 0);
}

TEST_F(TemplateModel, FaceOffTexCoordsMatchTheReference) {
    start(bgfx::RendererType::Noop);
    const std::vector<glimr::GRPoint> points = CanonicalFacePoints();
    auto item = Make({"--params",
                      R"({"faceOffItemList": [{"featureType": 1, "faceExchangeImage": "f.png",
                          "facePoints": )" +
                          FacePointsJson(points) + "}]}",
                      "--image", "f.png:640x480"});
    ASSERT_NE(item, nullptr);
    item->loadResources();
    FaceOffElement& element = *item->faceOffItemList[0];
    ASSERT_TRUE(element.hasTexCoords());
    ASSERT_EQ(element.texCoords.size(), size_t(motion::kFaceOffVertexCount));

    // The reference reads the points as the element holds them.
    std::string text;
    char line[64];
    for (const auto& p : element.facePoints) {
        // %.9g gives the reference the same float values the element holds.
        std::snprintf(line, sizeof(line), "%.9g %.9g\n", double(p.x), double(p.y));
        text += line;
    }
    const std::string input = root_.File("points.txt");
    ASSERT_TRUE(peers::WriteText(input, text));
    peers::ProcessOptions options;
    options.out = peers::Sink::File(root_.File("reference.txt"));
    options.err = peers::Sink::File(root_.File("reference.err"));
    // The reference gets the geometry file, the points file and the picture size, and it prints x
    // and y for each vertex.
    ASSERT_EQ(peers::Run(
                  {"/usr/bin/python3", TEXCOORD_REFERENCE, GEOMETRY_REFERENCE, input, "640", "480"},
                  std::chrono::seconds(60), options),
              0)
        << peers::ReadText(root_.File("reference.err"));
    std::istringstream in(peers::ReadText(root_.File("reference.txt")));
    std::vector<double> reference;
    for (double v; in >> v;)
        reference.push_back(v);
    // Two numbers per vertex, in vertex order.
    ASSERT_EQ(reference.size(), 2 * element.texCoords.size());
    for (size_t i = 0; i < element.texCoords.size(); ++i) {
        EXPECT_NEAR(element.texCoords[i].x, reference[2 * i], 1e-6) << "vertex " << i;
        EXPECT_NEAR(element.texCoords[i].y, reference[2 * i + 1], 1e-6) << "vertex " << i;
    }
    item->releaseResources();
    EXPECT_TRUE(element.hasTexCoords());  // coordinates outlive the texture
}

TEST_F(TemplateModel, FaceOffSequenceWithoutASizeHasNoTexCoords) {
    start(bgfx::RendererType::Noop);
    const std::vector<glimr::GRPoint> points = CanonicalFacePoints();
    // The picture size of a sequence comes from the template: left out, or
    // given as 0, there is nothing to lay the mesh over.
    for (const char* size : {"", R"("width": 0, "height": 240, )"}) {
        auto item =
            Make({"--params",
                  std::string(R"({"faceOffItemList": [{"featureType": 1, "id": "face", )") + size +
                      R"("frames": 2, "facePoints": )" + FacePointsJson(points) + "}]}",
                  "--sequence", "face:2:8x8"});
        ASSERT_NE(item, nullptr);
        item->loadResources();
        const FaceOffElement& element = *item->faceOffItemList[0];
        EXPECT_FALSE(element.hasTexCoords()) << size;
        // Any coordinates left behind must be finite, so a zero size must not show up as infinity
        // or NaN.
        for (const auto& p : element.texCoords)
            EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y)) << size;
        item->releaseResources();
    }
}

TEST_F(TemplateModel, SequenceResourcesLoadAndRelease) {
    start(bgfx::RendererType::Noop);
    auto item = Make({"--params",
                      R"({"itemList": [{"id": "hat", "frames": 2, "frameDuration": 40}],
                          "faceOffItemList": [{"featureType": 1, "id": "face", "frames": 2}]})",
                      "--sequence", "hat:2:8x8", "--sequence", "face:2:8x8"});
    ASSERT_NE(item, nullptr);
    item->loadResources();
    TemplateElement& sticker = *item->itemList[0];
    FaceOffElement& faceOff = *item->faceOffItemList[0];
    ASSERT_NE(sticker.provider, nullptr);
    ASSERT_NE(faceOff.provider, nullptr);
    // Sticker frames sit in a folder named by the element's id, inside the template folder.
    EXPECT_EQ(sticker.provider->framePath(1), item->templateDir + "/hat/hat_1.png");
    EXPECT_TRUE(bgfx::isValid(sticker.getTexture()));
    EXPECT_TRUE(bgfx::isValid(faceOff.getTexture()));
    // One texture per sequence element.
    EXPECT_EQ(bgfx::getStats()->numTextures, 2);

    // Release destroys both textures but treats the two providers differently.
    item->releaseResources();
    EXPECT_EQ(bgfx::getStats()->numTextures, 0);
    EXPECT_NE(sticker.provider, nullptr);  // a sticker keeps its provider
    EXPECT_FALSE(sticker.provider->isLoaded());
    EXPECT_EQ(faceOff.provider, nullptr);  // a face-off element drops it
    EXPECT_FALSE(bgfx::isValid(faceOff.getTexture()));

    // Loading again reuses the provider the sticker kept.
    item->loadResources();
    EXPECT_TRUE(bgfx::isValid(sticker.getTexture()));
    item->releaseResources();
    // No decode job may outlive the final release.
    EXPECT_EQ(motion::getJobSystem().liveJobs(), 0u);
}

}  // namespace
