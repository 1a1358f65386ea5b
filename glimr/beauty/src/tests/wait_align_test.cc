// The wait-align stage on the recording back end: what it runs, what it
// hands on, and the counts of the buffers it passes; and the input image
// formats' texture formats.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "TextureFormat.h"
#include "WaitAlignRenderer.h"

namespace {

using engine_test::EngineTest;
using fusion::FrameBuffer;
using fusion::FrameBufferPool;
using fusion::FrameBufferRef;
using glimr::WaitAlignRenderer;

class WaitAlign : public EngineTest {
protected:
    void SetUp() override { start(bgfx::RendererType::Noop); }

    FrameBuffer* pooled() {
        return FrameBufferPool::getInstance()->obtain(32, 16, bgfx::TextureFormat::BGRA8);
    }
    // What a graph does around a node's render: a pooled target as output,
    // then the output taken back, its reference now the caller's.
    FrameBuffer* renderOnce(WaitAlignRenderer& node, FrameBuffer* input) {
        node.setInput(input);
        node.setOutput(FrameBufferRef(pooled()));
        node.render();
        return node.takeOutput().detach();
    }
};

TEST_F(WaitAlign, RunsTheActionOnlyWhenTheConditionHoldsAndHandsItsInputOn) {
    struct Case {
        bool condition;
        int actions;
    } cases[] = {{false, 0}, {true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        WaitAlignRenderer node(&engine_, "waitAlign");
        ASSERT_TRUE(node.init());
        FrameBuffer* input = pooled();
        FrameBuffer* targetAtAction = nullptr;
        int conditions = 0;
        int actions = 0;
        node.setWaitCondition([&] {
            ++conditions;
            return c.condition;
        });
        node.setWaitAction([&] {
            ++actions;
            targetAtAction = node.getOutput();
        });
        node.setInput(input);
        FrameBuffer* target = pooled();
        const int freeBefore = int(FrameBufferPool::getInstance()->freeCount());
        node.setOutput(FrameBufferRef(target));
        node.render();
        EXPECT_EQ(conditions, 1);
        EXPECT_EQ(actions, c.actions);
        if (c.condition) {
            EXPECT_EQ(targetAtAction, target) << "the action runs before the output is set";
        }
        EXPECT_EQ(node.getOutput(), input);
        EXPECT_EQ(input->getRefCount(), 2);
        // The target it was given went back to the pool.
        EXPECT_EQ(int(FrameBufferPool::getInstance()->freeCount()), freeBefore + 1);
        node.setOutput(nullptr);  // gives the input's reference back
        EXPECT_EQ(input->getRefCount(), 1);
        input->release();
    }
}

TEST_F(WaitAlign, EachRenderTakesAnotherReferenceOfTheSameInput) {
    WaitAlignRenderer node(&engine_, "waitAlign");
    node.setWaitCondition([] { return true; });
    int actions = 0;
    node.setWaitAction([&] { ++actions; });
    FrameBuffer* input = pooled();
    FrameBuffer* first = renderOnce(node, input);
    EXPECT_EQ(first, input);
    EXPECT_EQ(input->getRefCount(), 2);
    // Without the graph taking the output back, the previous output is
    // released as the next render replaces it.
    node.setInput(input);
    node.setOutput(FrameBufferRef(first));
    node.render();
    EXPECT_EQ(node.getOutput(), input);
    EXPECT_EQ(input->getRefCount(), 2);
    // A new target given to the node gives back the output it still held.
    FrameBuffer* third = renderOnce(node, input);
    EXPECT_EQ(third, input);
    EXPECT_EQ(input->getRefCount(), 2);
    EXPECT_EQ(actions, 3);
    input->release();
    input->release();
    EXPECT_TRUE(engine_test::buffersOutAre(0));
}

TEST_F(WaitAlign, NeverDrawsAndLoadsNoProgram) {
    WaitAlignRenderer node(&engine_, "waitAlign");
    ASSERT_TRUE(node.init());
    node.setWaitCondition([] { return false; });
    node.setDrawFlag(true);
    FrameBuffer* input = pooled();
    FrameBuffer* out = renderOnce(node, input);
    EXPECT_FALSE(node.getDrawFlag());
    EXPECT_EQ(engine_test::countCalls("submit("), 0);
    EXPECT_EQ(engine_test::countCalls("createShader("), 0);
    EXPECT_EQ(bgfx::getStats()->numPrograms, 0);
    out->release();
    input->release();
}

TEST_F(WaitAlign, MissingFunctionsFailAsEmptyCalls) {
    FrameBuffer* input = pooled();
    {
        WaitAlignRenderer node(&engine_, "waitAlign");
        node.setInput(input);
        EXPECT_THROW(node.render(), std::bad_function_call) << "no condition";
        node.setWaitCondition([] { return true; });
        EXPECT_THROW(node.render(), std::bad_function_call) << "a true condition, no action";
    }
    input->release();
}

TEST(TextureFormat, InputFormatsMapToTheKitsFormats) {
    const std::pair<int, bgfx::TextureFormat::Enum> cases[] = {
        {kImageFormatBGRA, bgfx::TextureFormat::BGRA8},
        {kImageFormatRGBA, bgfx::TextureFormat::RGBA8},
        {kImageFormatI420, bgfx::TextureFormat::BGRA8},
        {kImageFormatNV12, bgfx::TextureFormat::BGRA8},
        {kImageFormatR8, bgfx::TextureFormat::R8},
        {kImageFormatRG8, bgfx::TextureFormat::RG8},
        {6, bgfx::TextureFormat::BGRA8},
        {-1, bgfx::TextureFormat::BGRA8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toBgfxTextureFormat(c.first), c.second) << c.first;
}

}  // namespace
