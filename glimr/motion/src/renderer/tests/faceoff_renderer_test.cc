// The motion renderer factory, the face-off renderer and its nose pre-pass
// on the recording back end: which nodes a template gives, what each pass
// of a frame sends, how the resources' faults are reported.
#include <gtest/gtest.h>
#include <peers/files.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "FaceAnalyzingManager.h"
#include "FaceOffRenderer.h"
#include "FaceShape.h"
#include "GlimrTestSupport.h"
#include "MotionRendererFactory.h"
#include "NoseOcclusionRenderer.h"
#include "StickerTestSupport.h"
#include "TrackedFaceSupport.h"

namespace {

using motion::FaceOffRenderer;
using motion::MotionRendererFactory;
using sticker_test::Picture;

// Tests the motion renderer factory, the face-off renderer and the nose occlusion renderer on
// bgfx's Noop back end, whose recorded calls are counted by program text. Each test builds a
// template folder with the generator, loads it into a factory or straight into a FaceOffRenderer,
// hands it tracked faces from face_test, runs one frame through renderFrame and then inspects the
// passes, uniforms and vertices the renderer kept. The fixture links the resource root's
// FilterResource folder to the shared test resources. Fault tests first copy those resources to a
// temporary folder, damage one file and relink with useResources, all before the renderer is
// built. LogCapture gathers the log lines so that errorsWith can count reported faults.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Exact text of the recorded submit call on view 0 for each program; countCalls matches these, so
// one count is one draw of that program.
const char kFaceOffProgram[] = "submit(0, vs_motion_face_off+fs_motion_face_off)";
const char kNoseProgram[] = "submit(0, vs_motion_nose_occlusion+fs_motion_nose_occlusion)";

// The "facePoints" array of a resource point file, as JSON text.
std::string resourcePointsJson(const std::string& name) {
    // The text runs from the first '[' to the last ']', so for {"facePoints": [1, 2]} open is 15,
    // close is 20 and the result is "[1, 2]"; the closing '}' and any other keys are left out.
    const std::string text = peers::ReadText(std::string(GLIMR_TEST_RESOURCES) +
                                             "/FilterResource/faceoff/" + name + ".json");
    const size_t open = text.find('[');
    const size_t close = text.rfind(']');
    EXPECT_NE(open, std::string::npos);
    // A file with no '[' fails the expectation above and yields "[]" rather than substr on npos.
    return open == std::string::npos ? "[]" : text.substr(open, close - open + 1);
}

// A face-off item with a picture of its own and the mask image's points.
std::string faceOffItem(const std::string& image,
                        const std::string& extra = R"(, "blendAlpha": 1.0)") {
    // featureType comes first and extra is added after the points, so callers can add or override
    // keys by passing their own extra, which starts with a comma.
    return R"({"featureType": 1, "faceExchangeImage": ")" + image + R"(", "facePoints": )" +
           resourcePointsJson("nomouthgray") + extra + "}";
}

// The two stickers differ only in the orderMode key, so a test can put both kinds in one itemList.
const char kFaceSticker[] = R"({"id": "s", "type": 2, "triggerType": 2, "frames": 1,
    "width": 100, "height": 100, "alignFacePoints": [43, 53]})";

const char kLateFaceSticker[] = R"({"id": "s", "type": 2, "triggerType": 2, "frames": 1,
    "orderMode": 2, "width": 100, "height": 100, "alignFacePoints": [43, 53]})";

// Builds the template's params document; the face-off list, when present, holds one item naming
// f.png, a picture that makeFolder always generates.
std::string templateDocument(int orderMode, bool faceOff, bool sticker) {
    std::string doc = R"({"orderMode": )" + std::to_string(orderMode);
    if (faceOff)
        doc += R"(, "faceOffItemList": [)" + faceOffItem("f.png") + "]";
    // Order mode 0 is kept only for stickers of both orders; otherwise
    // the template derives it from them.
    if (sticker && orderMode == 0)
        doc += R"(, "itemList": [)" + std::string(kFaceSticker) + ", " + kLateFaceSticker + "]";
    else if (sticker)
        doc += R"(, "itemList": [)" + std::string(kFaceSticker) + "]";
    // The document is opened with the orderMode key, so every branch above appends with a leading
    // comma and only this closing brace finishes it.
    return doc + "}";
}

class FaceOffTest : public sticker_test::StickerTest {
protected:
    void SetUp() override {
        // The Noop renderer records the calls instead of drawing, which is what countCalls and the
        // buffer checks read.
        startKit(bgfx::RendererType::Noop, kWidth, kHeight);
        useResources(std::string(GLIMR_TEST_RESOURCES) + "/FilterResource");
    }
    // The resource root's FilterResource folder becomes `folder`.
    void useResources(const std::string& folder) {
        // create_symlink fails when the link already exists, so the old link is removed first;
        // removing a symlink leaves its target folder alone.
        std::filesystem::remove(root_.File("FilterResource"));
        std::filesystem::create_symlink(folder, root_.File("FilterResource"));
    }
    // A template folder from the generator, with the pictures every
    // document here names.
    std::string makeFolder(const std::string& document) {
        // Each call gets a fresh folder from the counter, because a factory refuses a second load
        // of a folder it already holds, as the test at 201 shows.
        const std::string dir = root_.File("template" + std::to_string(folders_++));
        // Both pictures and the 8 x 8 red sequence "s" are generated for every template, whatever
        // the document names, so a missing picture only comes from a name such as missing.png.
        EXPECT_TRUE(motion_test::makeTemplate(
            dir, {"--params", document, "--image", "f.png:64x48", "--image", "g.png:64x48",
                  "--sequence", "s:1:8x8", "--colour", "s:255,0,0,255"}));
        return dir;
    }
    // A tracked face a quarter of the frame in size, centred at fraction cx across the 640 x 480
    // frame; cx 0.3 and 0.7 give two faces that do not overlap.
    std::shared_ptr<glimr::FaceAnalyzingManager> face(double cx) {
        face_test::FacePlacement placement;
        placement.cx = cx;
        placement.size = 0.25;
        return face_test::trackedFace(placement, kWidth, kHeight);
    }
    // One frame of `node` over a plain picture; pooled buffers are back.
    void renderFrame(fusion::SimpleRenderer* node) {
        // The input is a plain picture with colour values 10, 20 and 30, so whatever is drawn
        // comes only from the renderer's passes.
        const Picture picture = sticker_test::plainPicture(kWidth, kHeight, 10, 20, 30);
        fusion::FrameBufferRef in(fusion::FrameBufferPool::getInstance()->obtain(
            kWidth, kHeight, bgfx::TextureFormat::BGRA8));
        in->updateTexture(picture.bytes.data(), uint32_t(picture.bytes.size()), kWidth, kHeight);
        node->setInput(in.get());
        node->setOutput(fusion::FrameBufferRef(fusion::FrameBufferPool::getInstance()->obtain(
            kWidth, kHeight, bgfx::TextureFormat::BGRA8)));
        // Render, then flush the frame, so the recording holds this frame's submits before any
        // counts are read.
        node->render();
        bgfx::frame();
        // Dropping output and input gives the pooled buffers back; buffersOutAre(0) in the tests
        // depends on this reset.
        node->setOutput(nullptr);
        node->setInput(nullptr);
    }

    int folders_ = 0;
    glimr_test::LogCapture log_;
};

// The renderers of a linked graph, in the order they run.
std::vector<fusion::Renderer*> graphOrder(fusion::RenderGraph* graph) {
    // Collects each node's renderer in the order traverse visits them from the roots, which is the
    // order the graph runs them.
    std::vector<fusion::Renderer*> order;
    graph->traverse(graph->roots(),
                    [&order](fusion::GraphNode* n) { order.push_back(n->renderer); });
    return order;
}

// Counts log lines equal to text exactly, so tests can check that a fault is reported once and not
// repeated on later calls.
int errorsWith(const glimr_test::LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& line : log.lines())
        if (line.text == text)
            ++n;
    return n;
}

// ---------------------------------------------------------------- factory

TEST_F(FaceOffTest, FactoryNodesFollowOrderModeAndFaceOffItems) {
    // The expected root: none, the sticker renderer alone, the face-off renderer alone, or a
    // linked graph of both.
    enum Root { kNone, kSticker, kFaceOff, kGraph };
    struct Case {
        int orderMode;
        bool faceOff;
        Root root;
        bool hasFaceOff;
        bool hasSticker;
    };
    // Every case's document carries stickers; with order mode 2 or -1 no sticker renderer is
    // expected, and with face-off and a sticker both present the root is always a graph.
    const Case cases[] = {
        {1, false, kSticker, false, true}, {1, true, kGraph, true, true},
        {0, false, kGraph, false, true},   {0, true, kGraph, true, true},
        {2, false, kNone, false, false},   {2, true, kGraph, true, false},
        {-1, false, kNone, false, false},  {-1, true, kFaceOff, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("orderMode " + std::to_string(c.orderMode) +
                     (c.faceOff ? " with face-off" : ""));
        MotionRendererFactory factory;
        // Each case gets a new factory and its own folder, so no state from the case before can
        // carry over.
        ASSERT_TRUE(factory.loadTemplate(
            &engine_, "t", makeFolder(templateDocument(c.orderMode, c.faceOff, true))));
        ASSERT_NE(factory.templateItem(), nullptr);
        ASSERT_EQ(factory.templateItem()->orderMode, c.orderMode);
        EXPECT_EQ(factory.faceOffRenderer() != nullptr, c.hasFaceOff);
        EXPECT_EQ(factory.stickerRenderer() != nullptr, c.hasSticker);
        const auto& root = factory.rootRenderer();
        // The roots are compared by pointer, so a sticker or face-off root must be the very object
        // the factory's getter returns.
        switch (c.root) {
            case kNone:
                EXPECT_EQ(root, nullptr);
                EXPECT_FALSE(factory.needFaceDetect()) << "nothing draws, so no face is needed";
                break;
            case kSticker:
                EXPECT_EQ(root, factory.stickerRenderer());
                break;
            case kFaceOff:
                EXPECT_EQ(root, factory.faceOffRenderer());
                break;
            case kGraph: {
                auto* graph = dynamic_cast<fusion::LinkedRenderGraph*>(root.get());
                ASSERT_NE(graph, nullptr);
                // The graph takes the template name passed to loadTemplate.
                EXPECT_EQ(graph->getName(), "t");
                // The face-off renderer runs before the sticker renderer.
                std::vector<fusion::Renderer*> expected;
                if (c.hasFaceOff)
                    expected.push_back(factory.faceOffRenderer().get());
                if (c.hasSticker)
                    expected.push_back(factory.stickerRenderer().get());
                EXPECT_EQ(graphOrder(graph), expected);
                break;
            }
        }
        // Whenever anything draws, face detection is required, and only when the root is null is
        // it not.
        if (root != nullptr) {
            EXPECT_TRUE(factory.needFaceDetect()) << "the face sticker needs faces";
        }
        // The alpha reaches only a face-off renderer.
        factory.setAlpha(0.25f);
        if (c.hasFaceOff) {
            EXPECT_FLOAT_EQ(factory.faceOffRenderer()->alpha(), 0.25f);
        }
        // One face against one face-off item leaves exactly one item on the renderer.
        factory.setFaceData({face(0.5)});
        if (c.hasFaceOff) {
            EXPECT_EQ(factory.faceOffRenderer()->items().size(), 1u);
        }
    }
}

TEST_F(FaceOffTest, FactoryKeepsTheFirstTemplateForTheSameFolderUnderAnotherName) {
    MotionRendererFactory factory;
    const std::string dir = makeFolder(templateDocument(1, true, true));
    ASSERT_TRUE(factory.loadTemplate(&engine_, "first", dir));
    const auto first = factory.templateItem();
    const auto root = factory.rootRenderer();
    // The same folder under a new name is refused: false is returned and the template, root and
    // first name all stay.
    EXPECT_FALSE(factory.loadTemplate(&engine_, "second", dir));
    EXPECT_EQ(factory.templateItem(), first);
    EXPECT_EQ(factory.rootRenderer(), root);
    EXPECT_EQ(factory.templateItem()->templateName, "first");
}

TEST_F(FaceOffTest, FactoryOfFaceOffOnlyInOrderModeOneGivesGraphWithEmptyStickerRenderer) {
    MotionRendererFactory factory;
    // Order mode 1 with face-off and no stickers still makes the sticker renderer, so the graph
    // keeps its two nodes, the face-off one first.
    ASSERT_TRUE(factory.loadTemplate(&engine_, "t", makeFolder(templateDocument(1, true, false))));
    auto* graph = dynamic_cast<fusion::LinkedRenderGraph*>(factory.rootRenderer().get());
    ASSERT_NE(graph, nullptr);
    ASSERT_NE(factory.faceOffRenderer(), nullptr);
    ASSERT_NE(factory.stickerRenderer(), nullptr);
    EXPECT_TRUE(factory.templateItem()->itemList.empty());
    const std::vector<fusion::Renderer*> expected = {factory.faceOffRenderer().get(),
                                                     factory.stickerRenderer().get()};
    EXPECT_EQ(graphOrder(graph), expected);
}

TEST_F(FaceOffTest, TwoFactoriesWithTemplatesOfOneNameGiveDistinctNodeNames) {
    MotionRendererFactory a, b;
    ASSERT_TRUE(a.loadTemplate(&engine_, "same", makeFolder(templateDocument(1, true, true))));
    ASSERT_TRUE(b.loadTemplate(&engine_, "same", makeFolder(templateDocument(1, true, true))));
    // Both factories use the name "same", yet their node names must differ; the shared prefixes
    // below show the names are built from the template name with something unique added.
    EXPECT_NE(a.faceOffRenderer()->getName(), b.faceOffRenderer()->getName());
    EXPECT_NE(a.stickerRenderer()->getName(), b.stickerRenderer()->getName());
    EXPECT_EQ(a.stickerRenderer()->getName().rfind("motion_", 0), 0u);
    EXPECT_EQ(a.faceOffRenderer()->getName().rfind("faceoff_", 0), 0u);
}

TEST_F(FaceOffTest, EmptyFolderUnloadsWithoutOpeningAnyFile) {
    MotionRendererFactory factory;
    ASSERT_TRUE(factory.loadTemplate(&engine_, "t", makeFolder(templateDocument(1, true, true))));
    ASSERT_NE(factory.rootRenderer(), nullptr);
    // Textures counted before unloading, to show afterwards that the unload freed every one of
    // them.
    const int texturesLoaded = bgfx::getStats()->numTextures;
    EXPECT_GT(texturesLoaded, 0);

    const size_t linesBefore = log_.lines().size();
    // An empty folder unloads the current template and returns true, while every getter goes back
    // to null.
    EXPECT_TRUE(factory.loadTemplate(&engine_, "t", ""));
    EXPECT_EQ(factory.templateItem(), nullptr);
    EXPECT_EQ(factory.rootRenderer(), nullptr);
    EXPECT_EQ(factory.faceOffRenderer(), nullptr);
    EXPECT_EQ(factory.stickerRenderer(), nullptr);
    EXPECT_FALSE(factory.needFaceDetect());
    const auto lines = log_.lines();
    // Only lines logged after the unload are checked, so that no open of a params file under an
    // empty path, or of any other file, was tried.
    for (size_t i = linesBefore; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].text, "failed open: /params.wmc");
        EXPECT_NE(lines[i].text, "failed open: /params.json");
        EXPECT_EQ(lines[i].text.find("failed open"), std::string::npos) << lines[i].text;
    }
    // The template's pictures went with it.
    EXPECT_EQ(bgfx::getStats()->numTextures, 0);
    // An empty folder twice changes nothing more.
    EXPECT_FALSE(factory.loadTemplate(&engine_, "t", ""));
}

TEST_F(FaceOffTest, FactoryWithUnreadableTemplateHoldsNothingButTakesTheFolder) {
    MotionRendererFactory factory;
    // A missing folder still returns true and is taken as the current folder, though nothing loads
    // from it, so every later call finds no renderer.
    EXPECT_TRUE(factory.loadTemplate(&engine_, "t", root_.File("no-such-template")));
    EXPECT_EQ(factory.templateItem(), nullptr);
    EXPECT_EQ(factory.rootRenderer(), nullptr);
    factory.setAlpha(0.5f);  // nothing to reach
    factory.setFaceData({face(0.5)});
    EXPECT_FALSE(factory.needFaceDetect());
    EXPECT_FALSE(factory.needHandDetect());
}

// ------------------------------------------------------ face-off renderer

class FaceOffRendererTest : public FaceOffTest {
protected:
    std::unique_ptr<FaceOffRenderer> makeRenderer(const std::string& document) {
        // The pictures are generated as in makeFolder; when the document fails to load, the
        // renderer is still returned, with no items.
        auto item = load(document, {"--image", "f.png:64x48", "--image", "g.png:64x48"});
        // The last argument, 0, is the view, matching the view in the submit text of
        // kFaceOffProgram.
        auto renderer = std::make_unique<FaceOffRenderer>(&engine_, "faceoff", "vs_motion_face_off",
                                                          "fs_motion_face_off", 0);
        renderer->init();
        if (item != nullptr)
            renderer->setItems(item->faceOffItemList);
        return renderer;
    }
};

TEST_F(FaceOffRendererTest, PassesRunEveryFaceOfAnItemBeforeTheNextItem) {
    // The middle item names a picture the generator never makes, so it must be dropped while the
    // items on either side stay.
    auto renderer = makeRenderer(R"({"faceOffItemList": [)" + faceOffItem("f.png") + ", " +
                                 faceOffItem("missing.png") + ", " + faceOffItem("g.png") + "]}");
    ASSERT_TRUE(renderer->isLoaded());
    renderer->setFaces({face(0.3), face(0.7)});
    bgfx::recording::clear();
    renderFrame(renderer.get());

    ASSERT_EQ(renderer->activeItems().size(), 2u) << "the item without a picture is left out";
    const auto& passes = renderer->sentPasses();
    ASSERT_EQ(passes.size(), 4u);
    // Passes are item-major: both faces for item 0, then both faces for item 1, with 2 items and 2
    // faces giving 4 passes.
    const std::pair<int, int> order[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(passes[i].item, order[i].first) << "pass " << i;
        EXPECT_EQ(passes[i].face, order[i].second) << "pass " << i;
    }
    EXPECT_EQ(engine_test::countCalls(kFaceOffProgram), 4);
    // Each face-off pass is preceded by its own nose draw, so the nose count always equals the
    // face-off count.
    EXPECT_EQ(engine_test::countCalls(kNoseProgram), 4) << "one nose pre-pass per pass";
    // Every pre-pass buffer went back to the pool.
    EXPECT_TRUE(engine_test::buffersOutAre(0));
    renderer->release();
}

TEST_F(FaceOffRendererTest, FacesWithoutPointsOrPictureSizeDrawNothing) {
    // Between two placed faces: a pass that drew anyway would repeat the
    // face before it.
    auto renderer = makeRenderer(R"({"faceOffItemList": [)" + faceOffItem("f.png") + "]}");
    ASSERT_TRUE(renderer->isLoaded());
    // Five faces: placed, sized zero, null, without points, placed again; pass face indexes are
    // places in this list, so the second pass reports 4 rather than 1.
    auto sizeless = face_test::trackedFace(face_test::FacePlacement(), 0, 0);
    auto pointless = std::make_shared<glimr::FaceAnalyzingManager>(
        std::make_shared<detector::FaceShape>(), float(kWidth), float(kHeight));
    renderer->setFaces({face(0.2), sizeless, nullptr, pointless, face(0.8)});
    bgfx::recording::clear();
    renderFrame(renderer.get());

    const auto& passes = renderer->sentPasses();
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].face, 0);
    EXPECT_EQ(passes[1].face, 4);
    EXPECT_EQ(engine_test::countCalls(kFaceOffProgram), 2);
    EXPECT_EQ(engine_test::countCalls(kNoseProgram), 2);
    EXPECT_TRUE(engine_test::buffersOutAre(0));
    renderer->release();
}

TEST_F(FaceOffRendererTest, ItemWithoutTexCoordsIsLeftOut) {
    // 89 points: the picture loads but cannot be placed.
    std::string points = resourcePointsJson("nomouthgray");
    // The last comma's index, less one, is where the search for the comma before it starts, so
    // "[1, 2, 3, 4]" becomes "[1, 2]": the last x, y pair is dropped, leaving 89 points.
    points = points.substr(0, points.rfind(',', points.rfind(',') - 1)) + "]";
    auto renderer = makeRenderer(
        R"({"faceOffItemList": [{"faceExchangeImage": "f.png", "facePoints": )" + points + "}]}");
    renderer->setFaces({face(0.5)});
    // The item lacks texture coordinates and is dropped, so no pass is counted even with a face in
    // place.
    EXPECT_EQ(renderer->getPassCount(), 0u);
    renderer->release();
}

TEST_F(FaceOffRendererTest, AlphaIsLimitedToZeroToOne) {
    FaceOffRenderer renderer(&engine_, "faceoff", "vs_motion_face_off", "fs_motion_face_off", 0);
    // Each input and the clamped value expected back: over 1 becomes 1, under 0 becomes 0, a NaN
    // becomes 1.
    const std::pair<float, float> cases[] = {{1.7f, 1.0f},
                                             {-0.2f, 0.0f},
                                             {0.35f, 0.35f},
                                             {std::numeric_limits<float>::quiet_NaN(), 1.0f}};
    for (const auto& c : cases) {
        renderer.setAlpha(c.first);
        EXPECT_FLOAT_EQ(renderer.alpha(), c.second) << c.first;
    }
}

TEST_F(FaceOffRendererTest, RememberedScoresTakeALowSideOnlyAboveTheTakeLevel) {
    struct Case {
        float remembered;
        float incoming;
        float taken;
    };
    const Case cases[] = {
        {0.5f, 0.8f, 0.5f},    // rising, not past 0.9: the old score stays
        {0.5f, 0.95f, 0.95f},  // rising past 0.9: taken
        {0.8f, 0.75f, 0.75f},  // already high: follows the tracker
        {0.8f, 0.3f, 0.3f},    // falling is always taken
    };
    for (const Case& c : cases) {
        // A new renderer per case, so the scores remembered in one case never reach the next.
        FaceOffRenderer renderer(&engine_, "faceoff", "vs_motion_face_off", "fs_motion_face_off",
                                 0);
        // A high score first, so that any remembered value can follow.
        std::vector<float> scores(glimr::kFaceMeshPointCount, 0.95f);
        // The first call with 0.95 everywhere raises the remembered value past the take level, so
        // the next call is taken whatever it is and lands the case's starting value.
        renderer.takeScores(scores.data());
        scores.assign(scores.size(), c.remembered);
        renderer.takeScores(scores.data());
        ASSERT_FLOAT_EQ(renderer.rememberedScores()[0], c.remembered);
        // Every point but the two score points gets 0.6, to show that those others pass straight
        // through unchanged.
        scores.assign(scores.size(), 0.6f);
        scores[FaceOffRenderer::kLeftScorePoint] = c.incoming;
        scores[FaceOffRenderer::kRightScorePoint] = c.incoming;
        const std::vector<float> used = renderer.takeScores(scores.data());
        SCOPED_TRACE(std::to_string(c.remembered) + " then " + std::to_string(c.incoming));
        EXPECT_FLOAT_EQ(renderer.rememberedScores()[0], c.taken);
        EXPECT_FLOAT_EQ(renderer.rememberedScores()[1], c.taken);
        EXPECT_FLOAT_EQ(used[FaceOffRenderer::kLeftScorePoint], c.taken);
        EXPECT_FLOAT_EQ(used[0], 0.6f) << "other points follow the tracker";
    }
}

TEST_F(FaceOffRendererTest, UniformsFollowTheItemKeysAndTheAlpha) {
    auto renderer = makeRenderer(R"({"faceOffItemList": [)" +
                                 faceOffItem("f.png", R"(, "blendMode": 13, "blendAlpha": 0.8,
                                     "blendIris": 1, "grayScale": 2)") +
                                 "]}");
    ASSERT_TRUE(renderer->isLoaded());
    renderer->setAlpha(0.5f);
    renderer->setFaces({face(0.5)});
    renderFrame(renderer.get());
    ASSERT_EQ(renderer->sentPasses().size(), 1u);
    const auto& sent = renderer->sentPasses()[0];
    // 0.4 is the item's blendAlpha 0.8 times the renderer's alpha 0.5.
    EXPECT_FLOAT_EQ(sent.param1[0], 0.4f);
    EXPECT_FLOAT_EQ(sent.param2[0], 13.0f);
    EXPECT_FLOAT_EQ(sent.param2[1], 1.0f);
    EXPECT_FLOAT_EQ(sent.param5[2], 1.0f) << "grayScale 2 draws grey";
    // Expected values for param7 from this item's keys, compared one by one.
    const std::array<float, 4> multiply = {0, 0, 0.8f, 0.74f};
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(sent.param7[size_t(i)], multiply[size_t(i)]) << i;
    // Vertices land in device coordinates and carry the item's texture.
    const float* v = renderer->vertices();
    // Each vertex's first two floats are the device position; finite and within 1.5 of the centre
    // on x means the face stays near the frame rather than flying off.
    for (int i = 0; i < motion::kFaceOffVertexCount; ++i) {
        const float* vertex = v + i * FaceOffRenderer::kVertexStride;
        ASSERT_TRUE(std::isfinite(vertex[0]) && std::isfinite(vertex[1])) << i;
        EXPECT_LE(std::fabs(vertex[0]), 1.5f) << i;
    }
    renderer->release();
}

// The largest distance, in picture pixels, of the vertices' coordinates in a
// picture (floats `offset` on, times `size`) from the best turn, scale and
// shift of their places on the face: zero when the picture is read through
// the layout that places the mesh.
double similarityMisfit(const float* vertices, int offset, std::complex<double> size) {
    // Complex numbers hold the points, so one complex scale carries both the turn and the size of
    // a similarity.
    std::vector<std::complex<double>> placed, read;
    for (int i = 0; i < motion::kFaceOffVertexCount; ++i) {
        const float* v = vertices + i * FaceOffRenderer::kVertexStride;
        // Device coordinates back to the frame's pixels, rows downwards.
        placed.emplace_back((v[0] + 1.0) / 2.0 * kWidth, (1.0 - v[1]) / 2.0 * kHeight);
        // The texture coordinates at offset, scaled by the picture's width and height to give
        // picture pixels.
        read.emplace_back(v[offset] * size.real(), v[offset + 1] * size.imag());
    }
    std::complex<double> placedMean, readMean;
    for (size_t i = 0; i < placed.size(); ++i) {
        placedMean += placed[i] / double(placed.size());
        readMean += read[i] / double(read.size());
    }
    std::complex<double> cross;
    double spread = 0;
    for (size_t i = 0; i < placed.size(); ++i) {
        // Least squares for a complex scale: the sum of read deviations times conjugate placed
        // deviations, divided by the placed spread, is the best turn and size.
        cross += (read[i] - readMean) * std::conj(placed[i] - placedMean);
        spread += std::norm(placed[i] - placedMean);
    }
    const std::complex<double> scale = cross / spread;
    double worst = 0;
    for (size_t i = 0; i < placed.size(); ++i)
        worst = std::max(worst, std::abs(read[i] - (readMean + scale * (placed[i] - placedMean))));
    return worst;
}

TEST_F(FaceOffRendererTest, PictureMaskAndNoseAreReadThroughTheLayoutThatPlacesTheMesh) {
    // The item's points are the mask's, its picture 64 x 48; the mask and
    // the nose image are 800 x 1067. The face is the mask's own face turned,
    // so every picture's mesh must be the placed mesh turned back: a layout
    // that differs anywhere shows as a misfit there. Only the eye corners
    // (35, 45) and the ring points beside them (111, 121) are built along
    // the picture's rows rather than the face's axis, and stray by under 2
    // picture pixels at 30 degrees.
    auto renderer = makeRenderer(R"({"faceOffItemList": [)" + faceOffItem("f.png") + "]}");
    ASSERT_TRUE(renderer->isLoaded());
    const struct {
        const char* name;
        int offset;
        std::complex<double> size;
    } pictures[] = {{"item", 2, {64, 48}}, {"mask", 4, {800, 1067}}, {"nose", 6, {800, 1067}}};
    // A roll of zero and two turns in opposite directions, so a layout error that tracks the turn
    // cannot cancel out.
    for (double roll : {0.0, 15.0, -30.0}) {
        face_test::FacePlacement placement;
        placement.size = 0.35;
        placement.roll = roll;
        renderer->setFaces({face_test::trackedFace(placement, kWidth, kHeight)});
        renderFrame(renderer.get());
        ASSERT_EQ(renderer->sentPasses().size(), 1u);
        for (const auto& picture : pictures) {
            SCOPED_TRACE(std::string(picture.name) + " at roll " + std::to_string(roll));
            const double misfit =
                similarityMisfit(renderer->vertices(), picture.offset, picture.size);
            // The 2.5 limit leaves room for the eye corner points that stray by under 2 pixels.
            EXPECT_LT(misfit, 2.5) << "picture pixels";
        }
    }
    renderer->release();
}

TEST_F(FaceOffRendererTest, MaskPointFileOfEightyNinePointsLeavesTheFrameUnchanged) {
    peers::TempDir resources;
    // The shared resources are copied so that rewriting one file cannot touch other tests.
    std::filesystem::copy(std::string(GLIMR_TEST_RESOURCES) + "/FilterResource", resources.path(),
                          std::filesystem::copy_options::recursive);
    std::string points = resourcePointsJson("nomouthgray");
    points = points.substr(0, points.rfind(',', points.rfind(',') - 1)) + "]";
    // The mask point file is replaced with the truncated list, which keeps only the facePoints
    // key.
    peers::WriteText(resources.File("faceoff/nomouthgray.json"),
                     R"({"facePoints": )" + points + "}");
    useResources(resources.path());

    auto renderer = makeRenderer(R"({"faceOffItemList": [)" + faceOffItem("f.png") + "]}");
    EXPECT_FALSE(renderer->isLoaded());
    // The count of 89 reaches the log exactly once, when the renderer is built.
    EXPECT_EQ(errorsWith(log_, "face points size err: 89"), 1);
    renderer->setFaces({face(0.5)});
    bgfx::recording::clear();
    renderFrame(renderer.get());
    EXPECT_EQ(engine_test::countCalls(kFaceOffProgram), 0);
    // Any submit at all would fail this check, the nose pre-pass included, so an unloaded renderer
    // sends nothing and the frame passes through.
    EXPECT_EQ(engine_test::countCalls("submit("), 0) << "the frame passes through";
    renderer->release();
}

TEST_F(FaceOffRendererTest, MissingLipsMaskLeavesTheRendererUnloaded) {
    peers::TempDir resources;
    std::filesystem::copy(std::string(GLIMR_TEST_RESOURCES) + "/FilterResource", resources.path(),
                          std::filesystem::copy_options::recursive);
    // Only the lips mask is removed; every other resource stays, so this file alone is enough to
    // leave the renderer unloaded.
    std::filesystem::remove(resources.File("faceoff/video_wuguanliti/lips_mask.png"));
    useResources(resources.path());
    auto renderer = makeRenderer(R"({"faceOffItemList": [)" + faceOffItem("f.png") + "]}");
    EXPECT_FALSE(renderer->isLoaded());
    renderer->setFaces({face(0.5)});
    // Even with a face in place, an unloaded renderer reports no passes.
    EXPECT_EQ(renderer->getPassCount(), 0u);
    renderer->release();
}

// ------------------------------------------------- nose occlusion renderer

TEST_F(FaceOffTest, NoseRendererWithoutFacePassesItsInputOn) {
    motion::NoseOcclusionRenderer nose(&engine_, "nose", "vs_motion_nose_occlusion",
                                       "fs_motion_nose_occlusion", 0);
    ASSERT_TRUE(nose.init());
    fusion::FrameBufferRef in(fusion::FrameBufferPool::getInstance()->obtain(
        kWidth, kHeight, bgfx::TextureFormat::BGRA8));
    nose.setInput(in.get());
    nose.setOutput(fusion::FrameBufferRef(fusion::FrameBufferPool::getInstance()->obtain(
        kWidth, kHeight, bgfx::TextureFormat::BGRA8)));
    bgfx::recording::clear();
    nose.render();
    // With no face set, the node hands its input on as its output, and the nose program is never
    // submitted.
    EXPECT_EQ(nose.getOutput(), in.get());
    EXPECT_EQ(engine_test::countCalls(kNoseProgram), 0);
    nose.setOutput(nullptr);
    nose.setInput(nullptr);
    nose.release();
}

TEST_F(FaceOffTest, NoseRendererMapsImagePointsToDeviceCoordinates) {
    motion::NoseOcclusionRenderer nose(&engine_, "nose", "vs_motion_nose_occlusion",
                                       "fs_motion_nose_occlusion", 0);
    ASSERT_TRUE(nose.init());
    auto shape = std::make_shared<detector::FaceShape>();
    auto set1 = std::make_shared<detector::FaceShapePoint>();
    // Every point sits at the centre of a 1280 x 720 image except point 7, in the top right
    // corner.
    for (auto& p : set1->points)
        p = {640, 360};
    set1->points[7] = {1280, 0};
    set1->count = 165;
    // The 95-point set gets a copy, while the 165-point set is the original object itself.
    shape->pointSets[detector::kPointSet95] = std::make_shared<detector::FaceShapePoint>(*set1);
    shape->pointSets[detector::kPointSet165] = set1;
    nose.setFace(std::make_shared<glimr::FaceAnalyzingManager>(shape, 1280.0f, 720.0f));
    renderFrame(&nose);
    uint16_t mesh[glimr::kFaceMeshIndexCount];
    glimr::copyFaceMeshIndices(mesh);
    // Vertex i takes mesh point mesh[i]; the centre (640, 360) maps to (0, 0), and (1280, 0) maps
    // to x = 1280 / 1280 * 2 - 1 = 1, y = 1 - 0 / 720 * 2 = 1.
    for (int i = 0; i < motion::NoseOcclusionRenderer::kVertexCount; ++i) {
        const float* v = nose.vertices() + i * motion::NoseOcclusionRenderer::kVertexFloats;
        const bool corner = mesh[i] == 7;
        EXPECT_FLOAT_EQ(v[0], corner ? 1.0f : 0.0f) << i;
        EXPECT_FLOAT_EQ(v[1], corner ? 1.0f : 0.0f) << i;
    }
    nose.release();
}

TEST_F(FaceOffTest, NosePointFileOfSixtyPointsIsReportedAndPassesThrough) {
    peers::TempDir resources;
    std::filesystem::copy(std::string(GLIMR_TEST_RESOURCES) + "/FilterResource", resources.path(),
                          std::filesystem::copy_options::recursive);
    std::string points = "[";
    // Sixty x, y pairs, all at (100, 200), a count that init rejects.
    for (int i = 0; i < 60; ++i)
        points += std::string(i ? ", " : "") + "100, 200";
    peers::WriteText(resources.File("faceoff/faceoffnose.json"),
                     R"({"facePoints": )" + points + "]}");
    useResources(resources.path());
    motion::NoseOcclusionRenderer nose(&engine_, "nose", "vs_motion_nose_occlusion",
                                       "fs_motion_nose_occlusion", 0);
    // init fails on the point count and logs it once; with a face set, the frame still passes
    // through without a nose draw.
    EXPECT_FALSE(nose.init());
    EXPECT_EQ(errorsWith(log_, "face points size err: 60"), 1);
    nose.setFace(face(0.5));
    bgfx::recording::clear();
    renderFrame(&nose);
    EXPECT_EQ(engine_test::countCalls(kNoseProgram), 0);
    nose.release();
}

}  // namespace
