// The recording back end (renderer type Noop) and the bookkeeping that does
// not depend on pixels: call log, uniform sharing, memory hand-over,
// read-back timing, handle checks.
#include <bgfx/bgfx.h>
#include <bgfx/recording.h>
#include <bimg/bimg.h>
#include <gtest/gtest.h>

#include <string>

#include "layer_support.h"

namespace {

using namespace layer_test;

// The uniform's name while it lives, "" once its last user is gone.
std::string uniformName(bgfx::UniformHandle h) {
    // getUniformInfo fills info from the handle. The name is read even after destroy, which is how
    // the tests tell a freed uniform.
    bgfx::UniformInfo info;
    bgfx::getUniformInfo(h, info);
    return info.name;
}

// Each test gets a fresh Noop layer with a 64 x 32 back buffer. KeepingCallback keeps its traces
// and screen shots for the test to inspect. TearDown also runs after tests that shut the layer
// down themselves; LayerWithoutInit shows a shutdown with no layer is accepted.
class Recording : public ::testing::Test {
protected:
    void SetUp() override {
        bgfx::Init init;
        init.type = bgfx::RendererType::Noop;
        init.resolution.width = 64;
        init.resolution.height = 32;
        init.callback = &cb;
        ASSERT_TRUE(bgfx::init(init));
        ASSERT_EQ(bgfx::getRendererType(), bgfx::RendererType::Noop);
    }
    void TearDown() override { bgfx::shutdown(); }

    KeepingCallback cb;
};

// What a node pass makes of the kit: touch, inputs, view, parameters,
// state, submit, frame.
void nodePass(bgfx::ViewId view, bgfx::UniformHandle sampler, bgfx::TextureHandle input,
              bgfx::FrameBufferHandle output, bgfx::UniformHandle param, const Quad& quad,
              bgfx::ProgramHandle program) {
    // The calls are made in the order of the expected log lines in TwoPassDrawIsLoggedInCallOrder.
    bgfx::touch(view);
    bgfx::setTexture(0, sampler, input, UINT32_MAX);
    bgfx::setViewRect(view, 0, 0, 64, 32);
    bgfx::setViewFrameBuffer(view, output);
    const float values[4] = {1, 0, 0, 0};
    bgfx::setUniform(param, values, 1);
    quad.bind();
    bgfx::setState(kDefaultNodeState, 0);
    bgfx::submit(view, program, 0, BGFX_DISCARD_ALL);
    bgfx::frame();
}

// The log prints handles by index and programs by their shaders' setName names. setVertexBuffer
// and setIndexBuffer log their default start 0 and count UINT32_MAX as 4294967295. The back
// buffer, an invalid frame buffer handle, logs as 65535. Each frame() logs the frame number it
// returns.
TEST_F(Recording, TwoPassDrawIsLoggedInCallOrder) {
    // Shader text needs only a valid header here: nothing compiles.
    const std::string vs = "pavok-shader 1 vertex\n---\nnot compiled\n";
    const std::string fs = "pavok-shader 1 fragment\nuniform sampler2D s_texColor;\n---\n";
    const bgfx::ProgramHandle simple = makeProgram(vs, "vs_simple", fs, "fs_simple");
    const bgfx::ProgramHandle display = makeProgram(vs, "vs_display", fs, "fs_display");
    ASSERT_TRUE(bgfx::isValid(simple));
    const Quad quad;
    const bgfx::UniformHandle sampler =
        bgfx::createUniform("s_texColor", bgfx::UniformType::Sampler);
    const bgfx::UniformHandle param = bgfx::createUniform("u_param", bgfx::UniformType::Vec4);
    const bgfx::TextureHandle input =
        bgfx::createTexture2D(64, 32, false, 1, bgfx::TextureFormat::BGRA8, 0);
    const bgfx::FrameBufferHandle middle =
        bgfx::createFrameBuffer(64, 32, bgfx::TextureFormat::BGRA8, 10);

    // Drops the lines logged while setting up, so the log starts with the first pass.
    bgfx::recording::clear();
    nodePass(0, sampler, input, middle, param, quad, simple);
    // The second pass samples the first pass's output texture and draws to the back buffer.
    nodePass(3, sampler, bgfx::getTexture(middle), BGFX_INVALID_HANDLE, param, quad, display);

    const std::string in = std::to_string(input.idx);
    const std::string mid = std::to_string(middle.idx);
    const std::string midTex = std::to_string(bgfx::getTexture(middle).idx);
    const std::string vb = std::to_string(quad.vb.idx);
    const std::string ib = std::to_string(quad.ib.idx);
    const std::vector<std::string> expected = {
        "touch(0)",
        "setTexture(0, s_texColor, " + in + ", 0xffffffff)",
        "setViewRect(0, 0, 0, 64, 32)",
        "setViewFrameBuffer(0, " + mid + ")",
        "setUniform(u_param, 1)",
        "setVertexBuffer(0, " + vb + ", 0, 4294967295)",
        "setIndexBuffer(" + ib + ", 0, 4294967295)",
        "setState(0x000000000121200f, 0x00000000)",
        "submit(0, vs_simple+fs_simple)",
        "frame() -> 1",
        "touch(3)",
        "setTexture(0, s_texColor, " + midTex + ", 0xffffffff)",
        "setViewRect(3, 0, 0, 64, 32)",
        "setViewFrameBuffer(3, 65535)",
        "setUniform(u_param, 1)",
        "setVertexBuffer(0, " + vb + ", 0, 4294967295)",
        "setIndexBuffer(" + ib + ", 0, 4294967295)",
        "setState(0x000000000121200f, 0x00000000)",
        "submit(3, vs_display+fs_display)",
        "frame() -> 2",
    };
    EXPECT_EQ(bgfx::recording::calls(), expected);
    EXPECT_EQ(bgfx::recording::dropped(), 0u);
}

// Both creations of "s_texColor" get the same index. Each creation counts as one user, so the
// first destroy leaves the name alive.
TEST_F(Recording, UniformHandlesAreSharedByNameAndDieWithTheirLastUser) {
    const bgfx::UniformHandle a = bgfx::createUniform("s_texColor", bgfx::UniformType::Sampler);
    const bgfx::UniformHandle b = bgfx::createUniform("s_texColor", bgfx::UniformType::Sampler);
    const bgfx::UniformHandle other =
        bgfx::createUniform("s_texColor1", bgfx::UniformType::Sampler);
    EXPECT_EQ(a.idx, b.idx);
    EXPECT_NE(a.idx, other.idx);
    bgfx::destroy(a);
    EXPECT_EQ(uniformName(b), "s_texColor") << "one user left";
    bgfx::destroy(b);
    EXPECT_EQ(uniformName(b), "") << "last user gone";

    // A shader naming a uniform is one of its users, and its declaration
    // enlarges what the host created.
    const bgfx::UniformHandle hostParam =
        bgfx::createUniform("u_param", bgfx::UniformType::Vec4, 1);
    const bgfx::ShaderHandle shader = bgfx::createShader(
        shaderMemory("pavok-shader 1 fragment\nuniform vec4 u_param[3];\n---\n"));
    ASSERT_TRUE(bgfx::isValid(shader));
    bgfx::UniformInfo info;
    bgfx::getUniformInfo(hostParam, info);
    EXPECT_EQ(info.num, 3);
    EXPECT_EQ(info.type, bgfx::UniformType::Vec4);
    bgfx::destroy(hostParam);
    EXPECT_EQ(uniformName(hostParam), "u_param") << "the shader still uses it";
    bgfx::destroy(shader);
    EXPECT_EQ(uniformName(hostParam), "");

    // Names the layer fills in are not the host's to create.
    EXPECT_FALSE(bgfx::isValid(bgfx::createUniform("u_modelViewProj", bgfx::UniformType::Mat4)));
}

// destroyShaders is false, so the program does not take over the shader handles; it keeps its own
// hold on them. u_b then has two users, the fragment shader and the host. Destroying the program
// frees the shaders, and only the host's reference keeps the name.
TEST_F(Recording, ShadersOfAProgramLiveUntilTheProgramGoes) {
    const bgfx::ShaderHandle vs =
        bgfx::createShader(shaderMemory("pavok-shader 1 vertex\nuniform vec4 u_a;\n---\n"));
    const bgfx::ShaderHandle fs =
        bgfx::createShader(shaderMemory("pavok-shader 1 fragment\nuniform vec4 u_b;\n---\n"));
    const bgfx::ProgramHandle program = bgfx::createProgram(vs, fs, false);
    ASSERT_TRUE(bgfx::isValid(program));
    bgfx::destroy(vs);
    bgfx::destroy(fs);
    const bgfx::UniformHandle b = bgfx::createUniform("u_b", bgfx::UniformType::Vec4);
    bgfx::destroy(program);
    EXPECT_EQ(uniformName(b), "u_b") << "the host's own reference";
    bgfx::destroy(b);
    EXPECT_EQ(uniformName(b), "") << "shaders gone with the program";
}

// readTexture returns the frame number at which the data arrives. Nothing is written until that
// frame() returns it, and the Noop back end writes zeros. The 4 x 2 R32F texture takes 4 bytes per
// texel, 32 bytes. The screen shot covers the 64 x 32 back buffer at 4 bytes per pixel.
TEST_F(Recording, ReadTextureAndScreenShotCompleteAtTheNextFrame) {
    const bgfx::TextureHandle tex =
        bgfx::createTexture2D(4, 2, false, 1, bgfx::TextureFormat::R32F, 0);
    std::vector<uint8_t> out(4 * 2 * 4, 0xab);
    const uint32_t ready = bgfx::readTexture(tex, out.data());
    bgfx::requestScreenShot(BGFX_INVALID_HANDLE, "17");
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xab));
    EXPECT_TRUE(cb.shots.empty());
    EXPECT_EQ(bgfx::frame(), ready);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0)) << "no pixels here: zeros";
    ASSERT_EQ(cb.shots.size(), 1u);
    EXPECT_EQ(cb.shots[0].path, "17");
    EXPECT_EQ(cb.shots[0].width, 64u);
    EXPECT_EQ(cb.shots[0].size, 64u * 32 * 4);

    // A read whose texture is destroyed first never writes.
    std::fill(out.begin(), out.end(), 0xab);
    // Queued, then the texture is destroyed before frame(), so out must keep its 0xab bytes.
    bgfx::readTexture(tex, out.data());
    bgfx::destroy(tex);
    bgfx::frame();
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xab));
    // A reset changes the back buffer's size for later screen shots.
    bgfx::reset(32, 16);
    bgfx::requestScreenShot(BGFX_INVALID_HANDLE, "18");
    bgfx::frame();
    ASSERT_EQ(cb.shots.size(), 2u);
    EXPECT_EQ(cb.shots[1].width, 32u);
    EXPECT_EQ(cb.shots[1].height, 16u);
}

// Used as a Memory release callback: each call increments the int passed as user data.
struct ReleaseCounter {
    static void release(void*, void* user) { ++*static_cast<int*>(user); }
};

// Each call that receives a Memory must release it exactly once, whether it accepts or refuses it.
// 256 bytes is 8 x 8 RGBA8 and 255 is one short. Offset 4,4 with 8 x 8 passes the texture's edge.
// 3 bytes is one and a half 16-bit indices. Starting at vertex 3 of 4, 64 bytes are 8 vertices of
// 8 bytes. The 2 x 2 x 2 RGBA8 volume is 32 bytes.
TEST_F(Recording, MemoryIsReleasedOnceByEveryConsumingCall) {
    static uint8_t bytes[64 * 32 * 4];
    int released = 0;
    auto ref = [&](uint32_t size) {
        return bgfx::makeRef(bytes, size, ReleaseCounter::release, &released);
    };
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const bgfx::TextureHandle tex =
        bgfx::createTexture2D(8, 8, false, 1, bgfx::TextureFormat::RGBA8, 0);
    // Never begun, so no attributes: the vertex buffer case is refused for it.
    bgfx::VertexLayout noLayout;
    const bgfx::DynamicVertexBufferHandle dvb = bgfx::createDynamicVertexBuffer(
        4, bgfx::VertexLayout().begin().add(bgfx::Attrib::Position, 2, bgfx::AttribType::Float));
    const std::vector<Case> cases = {
        {"texture from enough memory",
         [&] { bgfx::createTexture2D(8, 8, false, 1, bgfx::TextureFormat::RGBA8, 0, ref(256)); }},
        {"texture from too little memory",
         [&] { bgfx::createTexture2D(8, 8, false, 1, bgfx::TextureFormat::RGBA8, 0, ref(255)); }},
        {"texture of an unsupported format",
         [&] { bgfx::createTexture2D(8, 8, false, 1, bgfx::TextureFormat::Unknown, 0, ref(256)); }},
        {"update inside", [&] { bgfx::updateTexture2D(tex, 0, 0, 0, 0, 8, 8, ref(256)); }},
        {"update outside", [&] { bgfx::updateTexture2D(tex, 0, 0, 4, 4, 8, 8, ref(256)); }},
        {"update short of memory", [&] { bgfx::updateTexture2D(tex, 0, 0, 0, 0, 8, 8, ref(100)); }},
        {"shader with a bad header", [&] { bgfx::createShader(ref(16)); }},
        {"vertex buffer without layout", [&] { bgfx::createVertexBuffer(ref(64), noLayout); }},
        {"index buffer with half an index", [&] { bgfx::createIndexBuffer(ref(3)); }},
        {"dynamic update past the end", [&] { bgfx::update(dvb, 3, ref(64)); }},
        {"3-D texture",
         [&] { bgfx::createTexture3D(2, 2, 2, false, bgfx::TextureFormat::RGBA8, 0, ref(32)); }},
    };
    for (const Case& c : cases) {
        released = 0;
        c.call();
        EXPECT_EQ(released, 1) << c.what;
    }
    // Even with no layer, a creation that receives memory must still release it once.
    bgfx::shutdown();
    released = 0;
    bgfx::createTexture2D(8, 8, false, 1, bgfx::TextureFormat::RGBA8, 0, ref(256));
    EXPECT_EQ(released, 1) << "before init";
}

// 8 floats at 2 per vertex make 4 vertices, so index 9 is out of range. Start 2 leaves 2 vertices
// for 3 asked. Of the 3 indices, start 2 leaves 1 for 5 asked. Each draw is refused with a trace.
TEST_F(Recording, DrawsThatWouldReadPastTheirBuffersAreRefused) {
    const std::string vs = "pavok-shader 1 vertex\n---\n";
    const std::string fs = "pavok-shader 1 fragment\n---\n";
    const bgfx::ProgramHandle program = makeProgram(vs, "vs", fs, "fs");
    const float vertices[8] = {};
    const uint16_t indices[] = {0, 1, 9};
    bgfx::VertexLayout layout;
    layout.begin().add(bgfx::Attrib::Position, 2, bgfx::AttribType::Float).end();
    const bgfx::VertexBufferHandle vb =
        bgfx::createVertexBuffer(bgfx::copy(vertices, sizeof(vertices)), layout);
    const bgfx::IndexBufferHandle ib =
        bgfx::createIndexBuffer(bgfx::copy(indices, sizeof(indices)));
    bgfx::setViewRect(0, 0, 0, 8, 8);

    bgfx::setVertexBuffer(0, vb);
    bgfx::setIndexBuffer(ib);
    bgfx::submit(0, program);
    EXPECT_TRUE(cb.traced("index 9 past the 4 vertices"));

    bgfx::setVertexBuffer(0, vb, 2, 3);
    bgfx::submit(0, program);
    EXPECT_TRUE(cb.traced("asks for 3 vertices, buffer holds 2"));

    bgfx::setVertexBuffer(0, vb);
    bgfx::setIndexBuffer(ib, 2, 5);
    bgfx::submit(0, program);
    EXPECT_TRUE(cb.traced("5 indices asked, buffer holds 1"));

    // Handles that name nothing are traced and skipped.
    bgfx::setViewFrameBuffer(0, bgfx::FrameBufferHandle{77});
    bgfx::setVertexBuffer(0, vb);
    bgfx::submit(0, program);
    EXPECT_TRUE(cb.traced("frame buffer 77, which does not exist"));
    bgfx::destroy(bgfx::TextureHandle{500});
    EXPECT_TRUE(cb.traced("destroy of texture 500"));
    bgfx::setViewRect(300, 0, 0, 1, 1);
    EXPECT_TRUE(cb.traced("view 300 out of range"));
}

// 16384 x 1024 has exactly the limit's pixels and is accepted; 16384 x 1025 has more. 16385 x 1
// has few pixels and is still refused, as is 8711 x 4101 at 35.7 million. A reset to a refused
// size must leave the back buffer at 64 wide.
TEST_F(Recording, TexturesAboveTheLargestAreRefused) {
    // The largest texture in pixels is also the largest picture the decoder
    // gives; one column or row more is refused, whatever its shape.
    const uint16_t side = 4096;
    ASSERT_EQ(uint64_t(side) * side, bimg::kMaxTexturePixels);
    struct Case {
        uint16_t width, height;
        bool accepted;
    } cases[] = {
        {side, side, true},   {side + 1, side, false}, {side, side + 1, false}, {16384, 1024, true},
        {16384, 1025, false}, {1, 16384, true},        {16385, 1, false},       {8711, 4101, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const bgfx::TextureHandle tex =
            bgfx::createTexture2D(c.width, c.height, false, 1, bgfx::TextureFormat::RGBA8, 0);
        const bgfx::FrameBufferHandle fb =
            bgfx::createFrameBuffer(c.width, c.height, bgfx::TextureFormat::BGRA8);
        EXPECT_EQ(bgfx::isValid(tex), c.accepted);
        EXPECT_EQ(bgfx::isValid(fb), c.accepted);
        if (bgfx::isValid(tex)) {
            bgfx::destroy(tex);
        }
        if (bgfx::isValid(fb)) {
            bgfx::destroy(fb);
        }
        bgfx::reset(c.width, c.height);
        EXPECT_EQ(bgfx::getStats()->width, c.accepted ? c.width : 64);
        bgfx::reset(64, 32);
    }
    // Checks the wording of the refusal trace for the 8711 x 4101 case.
    EXPECT_TRUE(cb.traced("createTexture2D(8711, 4101, format 59): size out of range"));
}

// After shutdown, every count and the width must read 0. That includes the frame buffer the test
// never destroys.
TEST_F(Recording, StatsCountObjectsUntilTheLayerFreesThem) {
    expectStatsFollowEveryObject();
    EXPECT_EQ(bgfx::getStats()->width, 64);
    EXPECT_EQ(bgfx::getStats()->height, 32);
    bgfx::reset(40, 20);
    EXPECT_EQ(bgfx::getStats()->width, 40);
    EXPECT_EQ(bgfx::getStats()->height, 20);

    // What the host leaves behind goes with the layer.
    bgfx::createFrameBuffer(8, 8, bgfx::TextureFormat::BGRA8);
    EXPECT_EQ(bgfx::getStats()->numFrameBuffers, 1);
    bgfx::shutdown();
    for (const auto& kind : liveObjects()) {
        EXPECT_EQ(kind.second, 0) << kind.first << " without a layer";
    }
    EXPECT_EQ(bgfx::getStats()->width, 0);
}

// Five more touches than the log holds push out the five oldest lines, and dropped() counts them.
// The last call has i = kMaxLines + 4, so its view is that value modulo 4.
TEST(RecordingLog, KeepsTheNewestLinesWhenFull) {
    bgfx::Init init;
    init.type = bgfx::RendererType::Noop;
    ASSERT_TRUE(bgfx::init(init));
    bgfx::recording::clear();
    for (size_t i = 0; i < bgfx::recording::kMaxLines + 5; ++i) {
        bgfx::touch(bgfx::ViewId(i % 4));
    }
    const std::vector<std::string> calls = bgfx::recording::calls();
    EXPECT_EQ(calls.size(), bgfx::recording::kMaxLines);
    EXPECT_EQ(bgfx::recording::dropped(), 5u);
    EXPECT_EQ(calls.back(), "touch(" + std::to_string((bgfx::recording::kMaxLines + 4) % 4) + ")");
    bgfx::shutdown();
}

// With no init, creations return invalid handles, getCaps returns null, the renderer type is Count
// and frame() returns 0. touch, submit and shutdown must return without effect.
TEST(LayerWithoutInit, CallsDoNothing) {
    EXPECT_FALSE(bgfx::isValid(bgfx::createUniform("u_x", bgfx::UniformType::Vec4)));
    EXPECT_FALSE(bgfx::isValid(bgfx::createFrameBuffer(4, 4, bgfx::TextureFormat::RGBA8)));
    EXPECT_EQ(bgfx::getCaps(), nullptr);
    EXPECT_EQ(bgfx::getRendererType(), bgfx::RendererType::Count);
    EXPECT_EQ(bgfx::frame(), 0u);
    bgfx::touch(0);
    bgfx::submit(0, BGFX_INVALID_HANDLE);
    bgfx::shutdown();
}

}  // namespace
