// The mesh renderer base: its arrays reach the draw, and whatever it holds
// is freed once, whether or not the subclass ran init or release.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EngineTestSupport.h"
#include "GRBaseRenderer.h"

namespace {

using bgfx::TextureFormat;
using engine_test::EngineTest;
using fusion::FrameBuffer;
using fusion::FrameBufferPool;

// One triangle over the lower-left half of the target, drawn with the
// plain copy program; releases as a subclass should.
class TriangleRenderer : public glimr::GRBaseRenderer {
public:
    explicit TriangleRenderer(fusion::FusionEngine* engine)
        : GRBaseRenderer(engine, "triangle", "vs_simple", "fs_simple", 0) {}

    bool init() override {
        GRBaseRenderer::init();
        vertexLayout_.begin()
            .add(bgfx::Attrib::Position, 2, bgfx::AttribType::Float)
            .add(bgfx::Attrib::TexCoord0, 2, bgfx::AttribType::Float)
            .end();
        allocateVertices(12);
        allocateIndices(3);
        for (int i = 0; i < 3; ++i)
            indexData_[size_t(i)] = uint16_t(i);
        return true;
    }
    void render() override {
        const float vertices[12] = {-1, -1, 0, 1, 1, -1, 1, 1, -1, 1, 0, 0};
        std::memcpy(vertexData_.get(), vertices, sizeof(vertices));
        submitGeometry();
        draw();
    }
    void release() override {
        freeGeometry();
        GRBaseRenderer::release();
    }
    bool holdsGeometry() const { return vertexData_ && indexData_ && indexCount_ == 3; }
};

class GRBaseRendererTest : public EngineTest {
protected:
    FrameBuffer* solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
        std::vector<uint8_t> bgra(size_t(w) * h * 4);
        for (size_t i = 0; i < bgra.size(); i += 4) {
            bgra[i] = b;
            bgra[i + 1] = g;
            bgra[i + 2] = r;
            bgra[i + 3] = 255;
        }
        FrameBuffer* buffer = FrameBufferPool::getInstance()->obtain(w, h, TextureFormat::BGRA8);
        buffer->updateTexture(bgra.data(), uint32_t(bgra.size()), w, h);
        return buffer;
    }
    std::vector<uint8_t> readBack(const FrameBuffer* buffer) {
        std::vector<uint8_t> out(size_t(buffer->width) * buffer->height * 4);
        bgfx::readTexture(buffer->getTexture(), out.data(), 0);
        bgfx::frame();
        return out;
    }
};

TEST_F(GRBaseRendererTest, DestroyingWithoutInitOrAfterReleaseFreesOnce) {
    start(bgfx::RendererType::Noop);
    { TriangleRenderer never(&engine_); }
    auto released = std::make_unique<TriangleRenderer>(&engine_);
    ASSERT_TRUE(released->init());
    EXPECT_TRUE(released->holdsGeometry());
    released->release();
    EXPECT_FALSE(released->holdsGeometry());
    released.reset();  // AddressSanitizer reports a second free
    auto live = std::make_unique<TriangleRenderer>(&engine_);
    ASSERT_TRUE(live->init());
    live.reset();  // and a leak, should the arrays be left behind
}

TEST_F(GRBaseRendererTest, SubclassGeometryIsWhatGetsDrawn) {
    start(bgfx::RendererType::OpenGL, 32, 32);
    const int w = 32, h = 32;
    TriangleRenderer triangle(&engine_);
    ASSERT_TRUE(triangle.init());
    FrameBuffer* in = solid(w, h, 10, 200, 30);
    FrameBuffer* out = solid(w, h, 250, 0, 0);
    triangle.setInput(in);
    triangle.setOutput(fusion::FrameBufferRef::retain(out));
    triangle.setSize(w, h);
    triangle.render();
    const std::vector<uint8_t> got = readBack(out);
    auto at = [&](int x, int y) { return &got[(size_t(y) * w + x) * 4]; };
    // +y is up: the lower-left half, row h-1 at the bottom, is drawn; the
    // full-screen quad would have covered the upper-right half too.
    const uint8_t drawn[4] = {10, 200, 30, 255};
    EXPECT_EQ(std::memcmp(at(1, h - 2), drawn, 4), 0);
    EXPECT_EQ(std::memcmp(at(2, h / 2), drawn, 4), 0);
    EXPECT_NE(std::memcmp(at(w - 2, 1), drawn, 4), 0);
    EXPECT_NE(std::memcmp(at(w - 2, h / 2 - 4), drawn, 4), 0);
    triangle.release();
    in->release();
    out->release();
}

}  // namespace
