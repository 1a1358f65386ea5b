// Render nodes, shader parameters, the engine start-up and the graph dumps
// on the recording back end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DisplayRenderer.h"
#include "EngineTestSupport.h"
#include "MVPRenderer.h"
#include "ReadTextureRenderer.h"
#include "SimpleRenderer.h"

namespace {

using bgfx::TextureFormat;
using engine_test::called;
using engine_test::calls;
using engine_test::countCalls;
using engine_test::EngineTest;
using engine_test::findCall;
using fusion::FrameBuffer;
using fusion::FrameBufferPool;

FrameBufferPool& pool() {
    return *FrameBufferPool::getInstance();
}

// The journal prints handles as their decimal index.
std::string idx(uint16_t handle) {
    return std::to_string(handle);
}

class Nodes : public EngineTest {
protected:
    void SetUp() override { start(bgfx::RendererType::Noop); }
};

TEST_F(Nodes, ADrawBindsInputsViewParametersThenSubmitsAndEndsTheFrame) {
    // The last constructor argument is the view the node draws on, 1 here, as the recorded touch
    // and submit show.
    fusion::SimpleRenderer node(&engine_, "node", "vs_simple", "fs_simple", 1);
    ASSERT_TRUE(node.init());
    ASSERT_TRUE(bgfx::isValid(node.getProgram()));
    FrameBuffer* in[3] = {pool().obtain(32, 16, TextureFormat::BGRA8),
                          pool().obtain(8, 8, TextureFormat::R8), nullptr};
    // Null options with asTexture true give a texture-backed buffer, which is sampled below
    // through textureHandle.
    in[2] = pool().obtain(4, 4, nullptr, true);  // texture-backed
    FrameBuffer* out = pool().obtain(32, 16, TextureFormat::BGRA8);
    node.setInputs({in[0], in[1], in[2]});
    node.setOutput(fusion::FrameBufferRef(out));
    // The input size is that of the first input, 32x16.
    EXPECT_EQ(node.getInputSize(), std::make_pair(32, 16));
    std::vector<std::string> order;
    // Each callback records the last journal line at the moment it runs. The pre-render one runs
    // right after touch(1); the post-render one runs after the frame has ended.
    node.setPreRenderCallback([&] { order.push_back("pre " + calls().back()); });
    node.setPostRenderCallback([&] { order.push_back("post " + calls().back()); });
    // Clearing the journal here keeps the set-up calls out of the order checks.
    bgfx::recording::clear();
    node.render();

    const std::vector<std::string> lines = calls();
    const int touch = findCall(lines, "touch(1)");
    const int rect = findCall(lines, "setViewRect(1, 0, 0, 32, 16)");
    const int target =
        findCall(lines, "setViewFrameBuffer(1, " + idx(out->frameBufferHandle.idx) + ")");
    const int state = findCall(lines, "setState(0x000000000121200f, 0x00000000)");
    const int submit = findCall(lines, "submit(1, vs_simple+fs_simple)");
    ASSERT_GE(touch, 0);
    EXPECT_LT(touch, rect);
    EXPECT_LT(rect, target);
    EXPECT_LT(target, state);
    EXPECT_LT(state, submit);
    // The line right after submit must be the frame() call, so a draw ends its own frame.
    EXPECT_EQ(lines[size_t(submit) + 1].rfind("frame() -> ", 0), 0u);
    // Samplers by input: stage i, "s_texColor" then "s_texColor1", ...
    const char* samplers[] = {"s_texColor", "s_texColor1", "s_texColor2"};
    const uint16_t textures[] = {in[0]->getTexture().idx, in[1]->getTexture().idx,
                                 in[2]->textureHandle.idx};
    // Every binding must fall between touch and submit. 0xffffffff is UINT32_MAX, the bgfx value
    // that keeps a texture's own sampler flags.
    for (int i = 0; i < 3; ++i) {
        const int at = findCall(lines, "setTexture(" + std::to_string(i) + ", " + samplers[i] +
                                           ", " + idx(textures[i]) + ", 0xffffffff)");
        EXPECT_GT(at, touch) << samplers[i];
        EXPECT_LT(at, submit) << samplers[i];
    }
    EXPECT_EQ(order, (std::vector<std::string>{"pre touch(1)", "post " + lines.back()}));

    // Without an output the node draws into the back buffer; the target
    // went back to the pool.
    node.setOutput(nullptr);
    EXPECT_EQ(out->getRefCount(), 0);
    bgfx::recording::clear();
    node.render();
    // 65535 is the index of bgfx's invalid handle, which points the view at the back buffer; no
    // view rect is set in that case.
    EXPECT_TRUE(called("setViewFrameBuffer(1, 65535)"));
    EXPECT_EQ(countCalls("setViewRect("), 0);

    // release frees the program and leaves the node uninitialised.
    node.release();
    EXPECT_FALSE(node.isInitialized());
    EXPECT_FALSE(bgfx::isValid(node.getProgram()));
    for (FrameBuffer* b : {in[0], in[1], in[2]})
        b->release();
}

TEST_F(Nodes, BypassHandsTheInputOn) {
    fusion::SimpleRenderer node(&engine_, "node", "vs_simple", "fs_simple", 0);
    node.init();
    FrameBuffer* in = pool().obtain(16, 16, TextureFormat::BGRA8);
    FrameBuffer* assigned = pool().obtain(16, 16, TextureFormat::BGRA8);
    node.setInput(in);
    node.setOutput(fusion::FrameBufferRef(assigned));
    // With drawing off, render submits nothing. It hands its input on as the output, so in is held
    // by the caller and by the node's output edge.
    node.setDrawFlag(false);
    bgfx::recording::clear();
    node.render();
    EXPECT_EQ(node.getOutput(), in);
    EXPECT_EQ(in->getRefCount(), 2);
    EXPECT_EQ(assigned->getRefCount(), 0);  // back in the pool
    EXPECT_EQ(countCalls("submit("), 0);
    // No input: nothing to pass on, nothing changes.
    node.setInputs({});
    node.render();
    EXPECT_EQ(node.getOutput(), in);
    // The edge holds the input's second reference until it is emptied.
    node.setOutput(nullptr);
    EXPECT_EQ(in->getRefCount(), 1);
    in->release();
}

TEST_F(Nodes, ParametersAreReplacedByName) {
    fusion::SimpleRenderer node(&engine_, "node", "vs_simple", "fs_simple", 0);
    node.init();
    node.setOutput(fusion::FrameBufferRef(pool().obtain(16, 16, TextureFormat::BGRA8)));

    // Five floats: a vec4 array of two elements.
    const float five[5] = {1, 2, 3, 4, 5};
    bgfx::recording::clear();
    // Five floats round up to two vec4s. The check takes the uniform's handle from the text after
    // the last space of the journal's last line.
    node.setArray("u_weights", five, 5);
    EXPECT_TRUE(called("createUniform(u_weights, 2, 2) -> " +
                       calls().back().substr(calls().back().rfind(' ') + 1)));
    node.setVec4("u_weights", 0, 0, 0, 1);  // replaces it: one user less
    EXPECT_EQ(countCalls("destroy(uniform"), 1);

    // The same sampler twice: only the second texture and stage remain.
    fusion::TextureInfo first, second;
    FrameBuffer* a = pool().obtain(4, 4, TextureFormat::BGRA8);
    FrameBuffer* b = pool().obtain(8, 8, TextureFormat::BGRA8);
    first.handle = a->getTexture();
    second.handle = b->getTexture();
    node.setTexture("s_mask", first, 3);
    // The second call with the same name replaces the first texture and stage.
    node.setTexture("s_mask", second, 4);
    bgfx::recording::clear();
    node.render();
    EXPECT_EQ(countCalls("setTexture(3, s_mask"), 0);
    EXPECT_TRUE(called("setTexture(4, s_mask, " + idx(second.handle.idx) + ", 0xffffffff)"));

    // "vertex" from setVertexArray replaces the quad and its index buffer.
    EXPECT_EQ(countCalls("setIndexBuffer("), 1);
    // Three vertices of five floats, 20 bytes each, which is the stride of the layout built by
    // initPosTexLayout.
    static const float triangle[15] = {-1, -1, 0, 0, 1, 1, -1, 0, 1, 1, 0, 1, 0, 0.5f, 0};
    bgfx::VertexLayout layout;
    fusion::initPosTexLayout(layout);
    EXPECT_EQ(layout.getStride(), 20);
    bgfx::recording::clear();
    // Replacing the quad destroys both its vertex buffer and its index buffer. The new geometry
    // draws from a dynamic vertex buffer without indices.
    node.setVertexArray(triangle, sizeof(triangle), layout, false);
    EXPECT_EQ(countCalls("destroy(vertex buffer"), 1);
    EXPECT_EQ(countCalls("destroy(index buffer"), 1);
    bgfx::recording::clear();
    node.render();
    EXPECT_EQ(countCalls("setIndexBuffer("), 0);
    EXPECT_EQ(countCalls("setVertexBuffer(0, dynamic"), 1);
    // And back: owned geometry is freed with the parameter.
    float* quad = new float[20]();
    uint16_t* indices = new uint16_t[6]{0, 1, 2, 1, 3, 2};
    // 80 bytes are four 20-byte vertices and 12 bytes are six 16-bit indices. Setting this
    // parameter destroys the dynamic vertex buffer that setVertexArray made.
    node.setVertex(quad, 80, layout, indices, 12, true, true);
    EXPECT_EQ(countCalls("destroy(dynamic vertex buffer"), 1);
    EXPECT_TRUE(node.hasParameter(fusion::kParamVertex));

    // The model-view-projection parameter goes to the node's view.
    float m[16];
    fusion::identityMatrix(m);
    node.setMVP(m, m, m);
    node.setModel(m);
    bgfx::recording::clear();
    node.render();
    // The node draws on view 0, its last constructor argument, hence setViewTransform(0).
    EXPECT_TRUE(called("setViewTransform(0)"));
    EXPECT_EQ(countCalls("setTransform(1)"), 2);

    node.release();  // frees the owned geometry (checked by the leak checker)
    for (FrameBuffer* f : {a, b})
        f->release();
}

TEST_F(Nodes, SamplerUniformsAreSharedAndDieWithTheirLastUser) {
    fusion::SimpleRenderer one(&engine_, "one", "vs_simple", "fs_simple", 0);
    fusion::SimpleRenderer two(&engine_, "two", "vs_simple", "fs_simple", 0);
    one.init();
    two.init();
    FrameBuffer* in = pool().obtain(8, 8, TextureFormat::BGRA8);
    FrameBuffer* out = pool().obtain(8, 8, TextureFormat::BGRA8);
    for (fusion::SimpleRenderer* n : {&one, &two}) {
        n->setInput(in);
        // retain adds a reference for each node, so out is held three times while both nodes have
        // it.
        n->setOutput(fusion::FrameBufferRef::retain(out));
    }
    bgfx::recording::clear();
    for (int frame = 0; frame < 3; ++frame) {
        one.render();
        two.render();
    }
    // Each node makes its sampler's uniform at its first draw and keeps it;
    // the programs hold the name too, so both share one handle.
    const std::vector<std::string> lines = calls();
    std::vector<std::string> handles;
    for (const std::string& line : lines)
        if (line.rfind("createUniform(s_texColor, 0, 1) -> ", 0) == 0)
            handles.push_back(line.substr(line.rfind(' ') + 1));
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles[0], handles[1]);
    EXPECT_EQ(countCalls("destroy(uniform"), 0);
    one.release();
    two.release();
    // Nothing is destroyed while both nodes live. Each release then destroys the sampler's uniform
    // once, matching the two creations.
    EXPECT_EQ(countCalls("destroy(uniform"), 2);
    in->release();
    out->release();
}

// A frame-buffer-fetch node with a fixed number of passes.
class Passes : public fusion::FrameBufferFetchRenderer {
public:
    Passes(fusion::FusionEngine* engine, unsigned passes)
        : FrameBufferFetchRenderer(engine, "passes", "vs_simple", "fs_simple", 1),
          passes_(passes) {}
    // The base class asks for the pass count and calls setupPass once per pass, as the setup log
    // records.
    unsigned getPassCount() override { return passes_; }
    void setupPass(int pass) override {
        setup.push_back(pass);
        setVec4("u_pass", float(pass), 0, 0, 0);
    }
    std::vector<int> setup;

private:
    unsigned passes_;
};

TEST_F(Nodes, FrameBufferFetchEndsOnTheBufferItsLastPassDrewInto) {
    struct Case {
        unsigned passes;
        const char* output;  // "input", "assigned" or "pooled"
        int inputCount, assignedCount;
    } cases[] = {
        {0, "input", 2, 0}, {1, "assigned", 1, 1}, {2, "pooled", 1, 0}, {3, "assigned", 1, 1}};
    for (const Case& c : cases) {
        Passes node(&engine_, c.passes);
        ASSERT_TRUE(node.init());
        FrameBuffer* in = pool().obtain(32, 16, TextureFormat::BGRA8);
        FrameBuffer* assigned = pool().obtain(32, 16, TextureFormat::BGRA8);
        node.setInput(in);
        node.setOutput(fusion::FrameBufferRef(assigned));
        // The journal is not cleared between cases, so calls are counted before the render and
        // compared as differences.
        const int passes = countCalls("submit(1, vs_simple+fs_simple)");
        const int copies = countCalls("submit(0, vs_simple+fs_simple)");
        const int clears = countCalls("setViewClear(1, 0x0000, 0x000000ff)");
        node.render();
        FrameBuffer* out = node.getOutput();
        const std::string got = out == in ? "input" : out == assigned ? "assigned" : "pooled";
        EXPECT_EQ(got, c.output) << c.passes << " passes";
        EXPECT_EQ(in->getRefCount(), c.inputCount) << c.passes << " passes";
        EXPECT_EQ(assigned->getRefCount(), c.assignedCount) << c.passes << " passes";
        EXPECT_EQ(node.getInputs(), std::vector<FrameBuffer*>{in});
        EXPECT_EQ(int(node.setup.size()), int(c.passes));
        // A copy and a pass per pass; the views never clear the copy away.
        EXPECT_EQ(countCalls("submit(1, vs_simple+fs_simple)") - passes, int(c.passes));
        EXPECT_EQ(countCalls("submit(0, vs_simple+fs_simple)") - copies, int(c.passes));
        EXPECT_EQ(countCalls("setViewClear(1, 0x0000, 0x000000ff)") - clears, int(c.passes));
        node.setOutput(nullptr);
        in->release();
        // Once the output is dropped and in is released, nothing is out, including any pooled
        // buffer used between passes.
        EXPECT_TRUE(engine_test::buffersOutAre(0)) << c.passes << " passes";
    }
}

TEST_F(Nodes, CropKeepsTheInputsAspectRatio) {
    struct Case {
        int mode;
        int inW, inH, w, h;
        float left, top, right, bottom;
    } cases[] = {
        {1, 1280, 720, 720, 1280, 0.341797f, 0, 0.658203f, 1},
        {1, 720, 1280, 1280, 720, 0, 0.341797f, 1, 0.658203f},
        {1, 1280, 720, 1280, 720, 0, 0, 1, 1},
        {0, 1280, 720, 720, 1280, 0, 0, 1, 1},
    };
    // For mode 1 with 1280x720 into 720x1280, the output's aspect 720 / 1280 = 0.5625 keeps 720 x
    // 0.5625 = 405 of the 1280 columns, which is 0.31640625 of the width, so left = (1 -
    // 0.31640625) / 2 = 0.341796875. Equal aspects keep the whole input, and mode 0 does not crop.
    for (const Case& c : cases) {
        fusion::CropRenderer crop(&engine_, "crop");
        crop.init();
        crop.setCropType(c.mode);
        FrameBuffer* in = pool().obtain(c.inW, c.inH, TextureFormat::BGRA8);
        crop.setInput(in);
        crop.updateCropSize(c.w, c.h);
        EXPECT_NEAR(crop.cropLeft(), c.left, 1e-6) << c.inW << " -> " << c.w;
        EXPECT_NEAR(crop.cropTop(), c.top, 1e-6) << c.inW << " -> " << c.w;
        EXPECT_NEAR(crop.cropRight(), c.right, 1e-6) << c.inW << " -> " << c.w;
        EXPECT_NEAR(crop.cropBottom(), c.bottom, 1e-6) << c.inW << " -> " << c.w;
        in->release();
    }
    // Ignored: a zero side, and any call before an input is set.
    fusion::CropRenderer crop(&engine_, "crop");
    crop.setCropType(1);
    // Without an input, updateCropSize changes nothing, so left stays 0.
    crop.updateCropSize(720, 1280);
    EXPECT_EQ(crop.cropLeft(), 0.0f);
    FrameBuffer* in = pool().obtain(1280, 720, TextureFormat::BGRA8);
    crop.setInput(in);
    crop.updateCropSize(0, 1280);
    EXPECT_EQ(crop.cropLeft(), 0.0f);
    in->release();
}

TEST_F(Nodes, InputTransformSizesAndProjection) {
    fusion::MVPRenderer mvp(&engine_, "mvpRenderer", "vs_yuv2rgb", "fs_simple", 2);
    ASSERT_TRUE(mvp.init());
    struct Case {
        int rotation;
        bool flip;
        int w, h;
        float m0, m1, first;
    } cases[] = {
        {0, false, 1280, 720, 1, 0, 1},
        {90, false, 720, 1280, 0, -1, 1},
        {180, false, 1280, 720, -1, 0, 1},
        {270, true, 720, 1280, 0, 1, -1},
    };
    for (const Case& c : cases) {
        // 90 and 270 turn the 1280x720 input into 720x1280. The first two model entries are (1,
        // 0), (0, -1), (-1, 0) and (0, 1) for 0, 90, 180 and 270, and the flip negates the first
        // projection entry.
        mvp.setInputTransform(1280, 720, c.rotation, c.flip);
        EXPECT_EQ(mvp.getSize(), std::make_pair(c.w, c.h)) << c.rotation;
        EXPECT_NEAR(mvp.model()[0], c.m0, 1e-6) << c.rotation;
        EXPECT_NEAR(mvp.model()[1], c.m1, 1e-6) << c.rotation;
        EXPECT_EQ(mvp.projection()[0], c.first) << c.rotation;
        EXPECT_FLOAT_EQ(mvp.projection()[10], 0.001f);
        EXPECT_FLOAT_EQ(mvp.projection()[14], 0.0f);
    }
    FrameBuffer* in = pool().obtain(1280, 720, TextureFormat::BGRA8);
    FrameBuffer* out = pool().obtain(720, 1280, TextureFormat::BGRA8);
    mvp.setInput(in);
    mvp.setOutput(fusion::FrameBufferRef::retain(out));
    bgfx::recording::clear();
    mvp.render();
    // The node's view is 2, its last constructor argument.
    EXPECT_TRUE(called("setViewTransform(2)"));
    EXPECT_TRUE(called("submit(2, vs_yuv2rgb+fs_simple)"));
    in->release();
    out->release();
}

TEST_F(Nodes, DisplayDrawsIntoTheBackBufferAtTheDisplaySize) {
    glimr_test::LogCapture log;
    fusion::DisplayRenderer display(&engine_, "display");
    display.init();
    display.SetAlphaEnable(false);
    // init logs enable_alpha 1, so alpha starts enabled; turning it off logs 0.
    EXPECT_EQ(log.texts(kLogLevelInfo),
              (std::vector<std::string>{"enable_alpha 1", "enable_alpha 0"}));
    display.setDisplaySize(800, 600);
    FrameBuffer* in = pool().obtain(64, 32, TextureFormat::BGRA8);
    FrameBuffer* assigned = pool().obtain(64, 32, TextureFormat::BGRA8);
    display.setInput(in);
    display.setOutput(fusion::FrameBufferRef::retain(assigned));
    bgfx::recording::clear();
    display.render();
    // The view rect follows the display size, not the 64x32 input, on view 3 with the back buffer.
    EXPECT_TRUE(called("setViewRect(3, 0, 0, 800, 600)"));
    EXPECT_TRUE(called("setViewFrameBuffer(3, 65535)"));
    EXPECT_TRUE(called("setUniform(u_param, 1)"));
    EXPECT_TRUE(called("submit(3, vs_display+fs_display)"));
    // Scaled to the display, the picture is filtered; at its own size it is
    // read at its texel centres, unfiltered.
    const std::string texture = idx(in->getTexture().idx);
    EXPECT_TRUE(called("setTexture(0, s_texColor, " + texture + ", 0xffffffff)"));
    // At 64x32 the display matches the input, so the texture is bound point-sampled and clamped.
    display.setDisplaySize(64, 32);
    bgfx::recording::clear();
    display.render();
    char pointwise[16];
    // Formats the flags the way the journal prints them: 0x and eight hex digits.
    std::snprintf(pointwise, sizeof(pointwise), "0x%08x",
                  unsigned(BGFX_SAMPLER_POINT | BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP));
    EXPECT_TRUE(called("setTexture(0, s_texColor, " + texture + ", " + pointwise + ")"));
    in->release();
    assigned->release();
}

TEST_F(Nodes, ReadBackDrawsIntoItsTargetAndPassesThePictureOn) {
    fusion::ReadTextureRenderer reader(&engine_, "readTexture");
    ASSERT_TRUE(reader.init());
    // setReadSize creates the RGBA8 target. The same size again keeps it; a new size replaces it
    // and sends the old one back to the pool.
    reader.setReadSize(40, 20);
    FrameBuffer* target = reader.target();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->options->format, TextureFormat::RGBA8);
    reader.setReadSize(40, 20);
    EXPECT_EQ(reader.target(), target);
    reader.setReadSize(20, 10);
    EXPECT_NE(reader.target(), nullptr);
    EXPECT_EQ(target->getRefCount(), 0);  // the old one went back to the pool
    EXPECT_EQ(reader.getReadSize(), std::make_pair(20, 10));

    FrameBuffer* in = pool().obtain(64, 32, TextureFormat::BGRA8);
    FrameBuffer* assigned = pool().obtain(64, 32, TextureFormat::BGRA8);
    reader.setInput(in);
    reader.setOutput(fusion::FrameBufferRef(assigned));
    bgfx::recording::clear();
    reader.render();
    EXPECT_TRUE(called("setViewRect(0, 0, 0, 20, 10)"));
    EXPECT_TRUE(
        called("setViewFrameBuffer(0, " + idx(reader.target()->frameBufferHandle.idx) + ")"));
    EXPECT_EQ(countCalls("submit(0, vs_readtexture+fs_readtexture)"), 1);
    // The node passes its input on as its output, so in is held twice and the assigned target goes
    // back to the pool.
    EXPECT_EQ(reader.getOutput(), in);
    EXPECT_EQ(in->getRefCount(), 2);
    EXPECT_EQ(assigned->getRefCount(), 0);
    std::vector<uint8_t> pixels(20 * 10 * 4, 0xAA);
    EXPECT_TRUE(reader.read(pixels.data()));
    // readTexture returns the frame on which the data will be ready. That number must equal what
    // the next bgfx::frame() returns, and frame() is called while the expected line is built.
    EXPECT_TRUE(called("readTexture(" + idx(reader.target()->getTexture().idx) + ", 0) -> " +
                       std::to_string(bgfx::frame())));
    reader.setOutput(nullptr);
    in->release();
}

// ---- engine start-up and dumps -----------------------------------------------------

TEST(Engine, StartsTheKitAndSetsTheViewClears) {
    struct Case {
        const char* what;
        bool withPlatformData;
        void* window;
        int type;
        bool started;
    } cases[] = {
        {"no platform data", false, nullptr, 0, true},
        {"platform data all null", true, nullptr, 0, true},
        {"a window", true, reinterpret_cast<void*>(0x1234), 0, true},
        {"a back end the kit does not run", false, nullptr, 2, false},
    };
    // No fixture: each case starts its own engine and shuts bgfx down at the end.
    for (const Case& c : cases) {
        bgfx::recording::clear();
        fusion::FusionEngine engine;
        bgfx::PlatformData data;
        data.nwh = c.window;
        // Type 0 starts Noop, as the init line shows, and type 2 fails, yet rendererType records
        // the type in both cases. Platform data reach bgfx only when a window is given.
        ASSERT_EQ(
            engine.init(c.type, 0, 64, 48, 0x4000, c.withPlatformData ? &data : nullptr, nullptr),
            c.started)
            << c.what;
        EXPECT_EQ(engine.rendererType, c.type);
        EXPECT_EQ(called("setPlatformData()"), c.window != nullptr) << c.what;
        if (c.started) {
            EXPECT_TRUE(called("init(Noop, 64, 48, 0x00004000)")) << c.what;
            for (const char* clear :
                 {"setViewClear(0, 0x0003, 0x303030ff)", "setViewClear(1, 0x0000, 0x303030ff)",
                  "setViewClear(3, 0x0003, 0x00000000)", "setViewClear(4, 0x0003, 0x00000000)"})
                EXPECT_TRUE(called(clear)) << clear;
            EXPECT_EQ(countCalls("setViewClear(2,"), 0);
        }
        bgfx::shutdown();
    }
}

TEST_F(Nodes, GraphDumpsListTheLinks) {
    std::vector<std::string> journal;
    std::vector<std::unique_ptr<engine_test::ProbeRenderer>> probes;
    // A local probe maker like the Graph fixture's, with its own journal and its own storage.
    auto probe = [&](const std::string& name) {
        probes.push_back(std::make_unique<engine_test::ProbeRenderer>(&journal, name));
        return probes.back().get();
    };
    // root: input -> beauty (beauty_smooth -> beauty_sharp) -> display,
    // and input -> side.
    fusion::RenderGraph beauty(&engine_, "beauty");
    beauty.addNode(probe("s"), beauty.getNodeName("smooth"));
    beauty.addNode(probe("t"), beauty.getNodeName("sharp"));
    beauty.link("beauty_smooth", "beauty_sharp");
    beauty.updateGraph();
    fusion::LinkedRenderGraph root(&engine_, "root");
    root.addNode(probe("input"), "input")->addNode(&beauty, "beauty");
    root.addNode(probe("display"), "display")->addNode(probe("side"), "side");
    root.link("input", "beauty")->link("beauty", "display")->link("input", "side");
    root.updateGraph();

    glimr_test::LogCapture log;
    root.dumpGraph();
    // dumpGraph lists a node's edges, then the edges inside a nested graph indented with a tab,
    // then that graph's own outgoing edge: input's two edges, beauty's inner edge, then beauty ->
    // display.
    EXPECT_EQ(log.texts(kLogLevelDebug),
              (std::vector<std::string>{" \"input\" -> \"beauty\"", " \"input\" -> \"side\"",
                                        "\t \"beauty_smooth\" -> \"beauty_sharp\"",
                                        " \"beauty\" -> \"display\""}));

    log.clear();
    engine_.dumper.clear();
    root.collectEdges();
    // Three edges of root and one of beauty.
    ASSERT_EQ(engine_.dumper.edges.size(), 4u);
    // Deep names are left out of the collected dump; graphs keep the order
    // of their first edge, edges their layers.
    engine_.dumper.addEdge("deep", "a_b_c_d", "e", 1);
    engine_.dumper.addEdge("deep", "a_b_c", "e", 0);
    engine_.dumper.addEdge("root", "late", "later", 0);
    // root's edges come first, with the added layer-0 edge ahead of those at 1 and 2; beauty's
    // follow, and the deep graph keeps only a_b_c -> e.
    engine_.dumper.dump();
    EXPECT_EQ(log.texts(kLogLevelDebug),
              (std::vector<std::string>{"late -> later :layer 0", "input -> beauty :layer 1",
                                        "input -> side :layer 1", "beauty -> display :layer 2",
                                        "beauty_smooth -> beauty_sharp :layer 1",
                                        "a_b_c -> e :layer 0"}));
}

}  // namespace
