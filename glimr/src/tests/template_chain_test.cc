// Motion and hand templates through the filter manager on the recording
// back end: where their nodes sit in the root chain, what loading and
// unloading rebuild, and the lips route of a template's lips lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "CosmeticRenderGraph.h"
#include "FaceFeatureRenderer.h"
#include "FilterManager.h"
#include "MotionRendererFactory.h"
#include "MotionTemplates.h"

namespace {

using core_test::chainOrder;
using core_test::ShaderRoot;
using Order = std::vector<std::string>;

// A small target keeps the recording back end cheap.
constexpr int kWidth = 64;
constexpr int kHeight = 36;

// One screen sticker item. kLipsTemplate is the same item with a lipsLut naming lips.png, which
// makeFolder writes into every folder.
const char kScreenSticker[] = R"({"itemList": [{"id": "s", "type": 1, "triggerType": 1,
    "frames": 1, "width": 100, "height": 100, "position": [0.5, 0.5, 0]}]})";
const char kLipsTemplate[] = R"({"lipsLut": "lips.png", "itemList": [{"id": "s", "type": 1,
    "triggerType": 1, "frames": 1, "width": 100, "height": 100, "position": [0.5, 0.5, 0]}]})";

class TemplateChain : public ::testing::Test {
protected:
    // The chain options must be set before init, which reads them. started_ keeps TearDown from
    // shutting down a core whose init assertion failed and left SetUp early.
    void SetUp() override {
        userData_.chainOptions = 14;
        ASSERT_TRUE(core_.init(kRendererTypeNoop, kWidth, kHeight, &userData_, nullptr));
        started_ = true;
    }
    void TearDown() override {
        if (started_)
            core_.shutdown();
    }
    glimr::FilterManager& pipeline() { return *core_.filterManager(); }
    glimr::RootRenderChain& chain() { return *pipeline().chain(); }
    motion::MotionRendererFactory& motionFactory() { return *chain().effects().motionFactory; }
    // A dynamic_cast to a reference throws std::bad_cast if the cosmetic stage is not a
    // CosmeticRenderGraph.
    glimr::FaceFeatureRenderer& lips() {
        return *dynamic_cast<glimr::CosmeticRenderGraph&>(*chain().effects().cosmetic)
                    .faceFeature();
    }
    // Each call makes a new numbered folder: template0, template1 and so on. Each holds the
    // parameters, a one-frame 8 x 8 sequence "s" and a 64 x 1 lips.png.
    std::string makeFolder(const std::string& document) {
        const std::string dir = temp_.File("template" + std::to_string(folders_++));
        EXPECT_TRUE(motion_test::makeTemplate(
            dir, {"--params", document, "--sequence", "s:1:8x8", "--image", "lips.png:64x1"}));
        return dir;
    }

    ShaderRoot root_;
    peers::TempDir temp_;
    glimr_test::LogCapture log_;
    GlimrUserData userData_;
    glimr::Glimr core_;
    int folders_ = 0;

private:
    bool started_ = false;
};

TEST_F(TemplateChain, LoadedTemplateSitsBetweenCosmeticsAndReshapingUntilUnloaded) {
    // The plain chain is read after an update.
    core_.update();
    const Order plain = chainOrder(chain());
    ASSERT_EQ(plain, (Order{"mvpRenderer", "display"}));

    pipeline().SetMotionTemplate("t", makeFolder(kScreenSticker));
    // The lambda runs at once. Its collected log text is printed only if the assertion fails.
    ASSERT_NE(motionFactory().rootRenderer(), nullptr) << [this] {
        std::string all;
        for (const auto& line : log_.lines())
            all += line.text + "\n";
        return all;
    }();
    EXPECT_TRUE(chain().needUpdate()) << "a new template marks the chain";
    core_.update();
    const std::string sticker = motionFactory().stickerRenderer()->getName();
    // Its sticker asks for faces, which brings the recognition stages.
    EXPECT_TRUE(pipeline().needFaceDetect());
    // The sticker wants faces, so the read-back and align stages are inserted ahead of its node.
    EXPECT_EQ(chainOrder(chain()),
              (Order{"mvpRenderer", "readTexture", "waitAlign", sticker, "display"}));

    // The same folder again changes nothing.
    pipeline().SetMotionTemplate("other", motionFactory().templateDir());
    // The folder, not the name, decides whether anything is rebuilt.
    EXPECT_FALSE(chain().needUpdate());

    // Emptying the template takes its node out again.
    pipeline().SetMotionTemplate("", "");
    // The root renderer is cleared at once. The chain itself is rebuilt only by the next update.
    EXPECT_EQ(motionFactory().rootRenderer(), nullptr);
    core_.update();
    EXPECT_EQ(chainOrder(chain()), plain);
    EXPECT_FALSE(pipeline().needFaceDetect());
}

// The hand template is set first, yet its node lands after the motion node.
TEST_F(TemplateChain, HandTemplateFollowsTheHandDebugStage) {
    pipeline().SetHandTemplate("h", makeFolder(kScreenSticker));
    pipeline().SetMotionTemplate("t", makeFolder(kScreenSticker));
    core_.update();
    const std::string motionNode = motionFactory().stickerRenderer()->getName();
    const std::string handNode = chain().effects().handFactory->stickerRenderer()->getName();
    EXPECT_NE(motionNode, handNode);
    EXPECT_EQ(chainOrder(chain()),
              (Order{"mvpRenderer", "readTexture", "waitAlign", motionNode, handNode, "display"}));
}

TEST_F(TemplateChain, LipsLookupOfATemplateFollowsTheTemplateAlpha) {
    const std::string folder = makeFolder(kLipsTemplate);
    pipeline().SetMotionTemplate("t", folder);
    // A template with a lips lookup sets the strength to 1 and the path to the template folder
    // plus "/lips.png". The alpha then scales the strength.
    EXPECT_FLOAT_EQ(lips().lipsStrength(), 1.0f);
    EXPECT_EQ(lips().lipsLutPath(), folder + "/lips.png");
    pipeline().SetMotionTemplateAlpha(0.35f);
    EXPECT_FLOAT_EQ(lips().lipsStrength(), 0.35f);

    // A template without a lips lookup turns the lips off and the alpha
    // then leaves them alone.
    pipeline().SetMotionTemplate("u", makeFolder(kScreenSticker));
    EXPECT_FLOAT_EQ(lips().lipsStrength(), 0.0f);
    EXPECT_EQ(lips().lipsLutPath(), glimr::FaceFeatureRenderer::kDefaultLipsLutPath)
        << "an empty path brings the cosmetic default back";
    pipeline().SetMotionTemplateAlpha(0.6f);
    EXPECT_FLOAT_EQ(lips().lipsStrength(), 0.0f);
}

}  // namespace
