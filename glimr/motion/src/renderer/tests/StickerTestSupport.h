// Shared by the sticker renderer's tests: the kit started through the
// engine with our shaders, templates made by the template generator and
// loaded at a render size, and one frame through the renderer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "MotionCommonRenderer.h"
#include "MotionTemplates.h"
#include "TemplateItem.h"
#include "TimeTrace.h"

namespace sticker_test {

using fusion::FrameBufferPool;
using fusion::FrameBufferRef;

// The time both test clocks report; startKit resets it, so each test starts at 100000 unless it
// changes gNow itself.
inline int64_t gNow = 100000;
inline int64_t fakeNow() {
    return gNow;
}

// B, G, R, A rows, top first.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;
    // There is no bounds check; at width 640, pixel (1, 1) starts at byte (640 + 1) * 4 = 2564.
    const uint8_t* at(int x, int y) const {
        return &bytes[(size_t(y) * size_t(width) + size_t(x)) * 4];
    }
};

inline Picture plainPicture(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
    // Four bytes per pixel in B, G, R, A order; alpha is always 255.
    Picture picture{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
    for (size_t i = 0; i < picture.bytes.size(); i += 4) {
        picture.bytes[i] = b;
        picture.bytes[i + 1] = g;
        picture.bytes[i + 2] = r;
        picture.bytes[i + 3] = 255;
    }
    return picture;
}

class StickerTest : public engine_test::EngineTest {
protected:
    void startKit(bgfx::RendererType::Enum type, int width, int height) {
        width_ = width;
        height_ = height;
        // The clock is reset before it is installed, so a value left by an earlier test never
        // reaches this one.
        gNow = 100000;
        timeutil::setClocks(fakeNow, fakeNow);
        start(type, unsigned(width), unsigned(height));
        renderer_ = std::make_unique<motion::MotionCommonRenderer>(&engine_, "sticker");
        ASSERT_TRUE(renderer_->init());
    }
    void TearDown() override {
        // The renderer is released before the templates it may still hold, and both go before the
        // clocks are removed and the engine is torn down.
        if (renderer_ != nullptr)
            renderer_->release();
        renderer_.reset();
        for (const auto& item : templates_)
            item->releaseResources();
        templates_.clear();
        timeutil::setClocks(nullptr, nullptr);
        engine_test::EngineTest::TearDown();
    }
    // A template of `params` (JSON) with `generatorArgs` (sequences,
    // colours), loaded and sized for the render size; also the renderer's.
    std::shared_ptr<motion::TemplateItem> load(const std::string& params,
                                               const std::vector<std::string>& generatorArgs) {
        // The folder and the item id both take the template count, so each load gets its own
        // template0, template1, … and t0, t1, ….
        const std::string dir = root_.File("template" + std::to_string(templates_.size()));
        std::vector<std::string> args = {"--params", params};
        args.insert(args.end(), generatorArgs.begin(), generatorArgs.end());
        // EXPECT rather than ASSERT, so that parsing is still tried; a parse failure then returns
        // nullptr.
        EXPECT_TRUE(motion_test::makeTemplate(dir, args));
        auto item = motion::TemplateItem::ParseTemplateItem("t" + std::to_string(templates_.size()),
                                                            dir, "params");
        if (item == nullptr) {
            ADD_FAILURE() << "template not parsed: " << params;
            return nullptr;
        }
        item->loadResources();
        item->setRenderSize(float(width_), float(height_));
        templates_.push_back(item);
        // Each load replaces the renderer's template; earlier ones stay in templates_ until
        // TearDown releases their resources.
        renderer_->setTemplate(item);
        return item;
    }
    // One frame of the renderer over the picture; its output read back.
    Picture render(const Picture& picture) {
        FrameBufferRef in(
            FrameBufferPool::getInstance()->obtain(width_, height_, bgfx::TextureFormat::BGRA8));
        in->updateTexture(picture.bytes.data(), uint32_t(picture.bytes.size()), width_, height_);
        // The renderer takes the input as a raw pointer into the local reference, so it is cleared
        // before `in` goes out of scope.
        renderer_->setInput(in.get());
        renderer_->setOutput(fusion::FrameBufferRef(
            FrameBufferPool::getInstance()->obtain(width_, height_, bgfx::TextureFormat::BGRA8)));
        renderer_->render();
        Picture out{width_, height_, std::vector<uint8_t>(picture.bytes.size())};
        bgfx::readTexture(renderer_->getOutput()->getTexture(), out.bytes.data(), 0);
        // The frame that follows carries out the queued texture read, which fills out.bytes.
        bgfx::frame();
        renderer_->setOutput(nullptr);
        renderer_->setInput(nullptr);
        return out;
    }

    int width_ = 0;
    int height_ = 0;
    std::unique_ptr<motion::MotionCommonRenderer> renderer_;
    std::vector<std::shared_ptr<motion::TemplateItem>> templates_;
};

}  // namespace sticker_test
