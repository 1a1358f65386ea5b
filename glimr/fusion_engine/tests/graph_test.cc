// Frame buffers, their pool and render graphs on the recording back end:
// reuse, counting, layers, render order, and what stays out after a frame.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "FrameBuffer.h"
#include "RenderGraph.h"

namespace {

using bgfx::TextureFormat;
using engine_test::buffersOutAre;
using engine_test::EngineTest;
using engine_test::liveFrameBuffers;
using engine_test::ProbeRenderer;
using fusion::FrameBuffer;
using fusion::FrameBufferPool;
using fusion::FrameBufferRef;
using fusion::TextureOptions;

// Every pool call in these tests goes through FrameBufferPool::getInstance(), so all of them share
// one pool object.
FrameBufferPool& pool() {
    return *FrameBufferPool::getInstance();
}

class Pool : public EngineTest {
protected:
    // Each pool test starts the engine on the Noop renderer first, so the pool can create bgfx
    // handles without a display.
    void SetUp() override { start(bgfx::RendererType::Noop); }
};

// The key's first letter follows asTexture: false gives f and true gives t. The number after the
// flags is the layer count, which goes from 1 to 2. The last byte is the mip count itself: with
// default options that byte is 1, written "\x01", and numMips = 10 gives byte 10, which is "\n".
TEST(PoolKey, SevenPartsWithTheMipCountAsOneByte) {
    TextureOptions options;
    options.flags = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;
    // The key spells format and flags in decimal: BGRA8 is 58, R8 29, the
    // two clamps 10.
    EXPECT_EQ(fusion::frameBufferKey(1280, 720, options, false),
              std::string("fh_1280x720_58_10_1_\x01", 21));
    options.format = TextureFormat::R8;
    options.numLayers = 2;
    options.numMips = 10;
    EXPECT_EQ(fusion::frameBufferKey(7, 3, options, true), std::string("th_7x3_29_10_2_\n", 16));
}

TEST_F(Pool, ReleasedBuffersComeBackFirstInFirstOut) {
    FrameBuffer* a = pool().obtain(64, 32, TextureFormat::BGRA8);
    // A buffer obtained with just a format is a frame buffer, not a bare texture, and it starts
    // with the caller's one reference.
    EXPECT_EQ(a->getRefCount(), 1);
    EXPECT_FALSE(a->isTexture);
    EXPECT_TRUE(a->isValid());
    // Without options, pooled buffers clamp in both directions.
    EXPECT_EQ(a->options->flags, BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP);
    a->release();
    EXPECT_EQ(a->getRefCount(), 0);
    // live is read after the release. Obtaining the same key again must reuse a rather than create
    // a frame buffer, so the live count stays the same.
    const int live = liveFrameBuffers();
    FrameBuffer* again = pool().obtain(64, 32, TextureFormat::BGRA8);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->getRefCount(), 1);
    EXPECT_EQ(liveFrameBuffers(), live);

    // The oldest released buffer of a key comes back first: a is released before b, so the next
    // two obtains return a, then b.
    FrameBuffer* b = pool().obtain(64, 32, TextureFormat::BGRA8);
    a->release();
    b->release();
    EXPECT_EQ(pool().obtain(64, 32, TextureFormat::BGRA8), a);
    EXPECT_EQ(pool().obtain(64, 32, TextureFormat::BGRA8), b);
    a->release();
    b->release();
}

// The last three requests each differ from the first in one part only: asTexture, numMips or
// width. All four are held at once, so each gets its own buffer. After the releases, asking again
// in the same order must return the same buffer at each index, which holds only if no two of them
// share a key.
TEST_F(Pool, RequestsShareBuffersOnlyWhenEveryPartIsEqual) {
    TextureOptions base;
    base.format = TextureFormat::RGBA8;
    base.flags = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;
    TextureOptions mips = base;
    mips.numMips = 2;
    struct Request {
        const TextureOptions* options;
        bool asTexture;
        int width;
    } requests[] = {{&base, false, 16}, {&base, true, 16}, {&mips, false, 16}, {&base, false, 17}};
    std::vector<FrameBuffer*> first;
    for (const Request& r : requests)
        first.push_back(pool().obtain(r.width, 16, r.options, r.asTexture));
    for (FrameBuffer* b : first)
        b->release();
    for (size_t i = 0; i < std::size(requests); ++i) {
        const Request& r = requests[i];
        FrameBuffer* b = pool().obtain(r.width, 16, r.options, r.asTexture);
        EXPECT_EQ(b, first[i]) << i;
        EXPECT_EQ(b->isTexture, r.asTexture) << i;
        b->release();
    }
    // A texture-backed buffer has a valid texture handle and no frame buffer handle.
    EXPECT_TRUE(first[1]->isTexture);
    EXPECT_TRUE(bgfx::isValid(first[1]->textureHandle));
    EXPECT_FALSE(bgfx::isValid(first[1]->frameBufferHandle));
}

TEST_F(Pool, CountsPersistenceAndClear) {
    // Handed to three consumers: back in the pool after the third release.
    FrameBuffer* shared = pool().obtain(8, 8, TextureFormat::BGRA8);
    // The one reference from obtain plus two makes three, so the first two releases leave the
    // buffer out of the pool.
    shared->retain(2);
    shared->release();
    shared->release();
    EXPECT_EQ(pool().freeCount(), 0u);
    shared->release();
    EXPECT_EQ(pool().freeCount(), 1u);

    // Persistent buffers are not counted and never pooled.
    FrameBuffer* mine = pool().obtain(8, 8, TextureFormat::BGRA8);
    mine->persistent = true;
    // On a persistent buffer, retain(3) and the two releases change nothing: the count stays at
    // the 1 that obtain gave.
    mine->retain(3);
    mine->release();
    mine->release();
    EXPECT_EQ(mine->getRefCount(), 1);
    EXPECT_EQ(pool().freeCount(), 0u);

    // clear destroys the free buffers only; a held one keeps working and,
    // once released, is the only entry of its key.
    FrameBuffer* held = pool().obtain(16, 16, TextureFormat::BGRA8);
    FrameBuffer* spare = pool().obtain(16, 16, TextureFormat::BGRA8);
    spare->release();
    // Stats are taken after spare's release, so the drop of one frame buffer and one texture is
    // pinned to the one free buffer that clear destroys.
    const bgfx::Stats before = *bgfx::getStats();
    pool().clear();
    EXPECT_EQ(bgfx::getStats()->numFrameBuffers, before.numFrameBuffers - 1);
    EXPECT_EQ(bgfx::getStats()->numTextures, before.numTextures - 1) << "with its texture";
    EXPECT_EQ(pool().freeCount(), 0u);
    EXPECT_TRUE(held->isValid());
    held->release();
    EXPECT_EQ(pool().freeCount(), 1u);
    // With spare destroyed, held is the only buffer of this key, so the next obtain returns it.
    EXPECT_EQ(pool().obtain(16, 16, TextureFormat::BGRA8), held);
    held->release();

    // mine never went back to the pool, so the test destroys its handle and deletes the object
    // itself. After destroyHandle, isValid is false and the native handle reads 0.
    mine->destroyHandle();
    EXPECT_FALSE(mine->isValid());
    EXPECT_EQ(mine->getNativeHandle(), 0u);
    delete mine;
}

TEST_F(Pool, AHolderGivesItsReferenceBackOnceWhereverItEnds) {
    FrameBuffer* buffer = pool().obtain(8, 8, TextureFormat::BGRA8);
    {
        // FrameBufferRef adopts the reference it is built with and does not add one; share() does
        // add one, which makes 2.
        fusion::FrameBufferRef first(buffer);
        fusion::FrameBufferRef second = first.share();
        EXPECT_EQ(buffer->getRefCount(), 2);
        // Moving leaves first empty and carries its reference over without changing the count.
        fusion::FrameBufferRef moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(moved.get(), buffer);
        second = std::move(moved);  // the reference second held goes back
        EXPECT_EQ(buffer->getRefCount(), 1);
        EXPECT_EQ(pool().freeCount(), 0u);
    }
    // Leaving the scope destroys second, which gives back the last reference and so puts the
    // buffer in the pool.
    EXPECT_EQ(buffer->getRefCount(), 0);
    EXPECT_EQ(pool().freeCount(), 1u);

    // detach hands the reference over; reset gives it back at once.
    fusion::FrameBufferRef held(pool().obtain(8, 8, TextureFormat::BGRA8));
    // buffer is the only free buffer of this key, so obtain hands it out again.
    EXPECT_EQ(held.get(), buffer);
    FrameBuffer* handed = held.detach();
    EXPECT_FALSE(held);
    EXPECT_EQ(handed->getRefCount(), 1);
    // reset(handed) adopts the detached reference without counting it again, so the count stays 1
    // until reset() releases it.
    held.reset(handed);
    held.reset();
    EXPECT_EQ(buffer->getRefCount(), 0);
    EXPECT_EQ(pool().freeCount(), 1u);

    // Nothing to count for null, nor for a persistent buffer, which no
    // holder ever sends to the pool.
    EXPECT_FALSE(fusion::FrameBufferRef::retain(nullptr));
    FrameBuffer* mine = pool().obtain(8, 8, TextureFormat::BGRA8);
    mine->persistent = true;
    // retain on a persistent buffer adds nothing to its count.
    fusion::FrameBufferRef extra = fusion::FrameBufferRef::retain(mine);
    EXPECT_EQ(mine->getRefCount(), 1);
    extra.reset();
    // A temporary holder built from mine and reset at once must not lower the count either.
    fusion::FrameBufferRef(mine).reset();
    EXPECT_EQ(mine->getRefCount(), 1);
    EXPECT_EQ(pool().freeCount(), 0u);
    mine->destroyHandle();
    delete mine;
}

TEST_F(Pool, DiffersFromComparesSizeAndFormat) {
    FrameBuffer* b = pool().obtain(64, 32, TextureFormat::RGBA8);
    // Each case changes one of width, height or format from the buffer's 64x32 RGBA8; only the
    // identical case does not differ.
    struct Case {
        int w, h, format;
        bool differs;
    } cases[] = {{64, 32, TextureFormat::RGBA8, false},
                 {65, 32, TextureFormat::RGBA8, true},
                 {64, 31, TextureFormat::RGBA8, true},
                 {64, 32, TextureFormat::BGRA8, true}};
    for (const Case& c : cases)
        EXPECT_EQ(b->differsFrom(c.w, c.h, c.format), c.differs) << c.w << "x" << c.h;
    b->release();
}

TEST_F(Pool, NativeTexturesAndOwnTextureFrameBuffers) {
    fusion::TextureOptions options;
    // The native id passed in shows up in the journal, next to the index of the bgfx texture that
    // wraps it. The wrapper comes back persistent, so it is not the pool's to free.
    FrameBuffer* wrapped = createFrameBufferFromNativeTexture(1234, 32, 16, &options, false);
    EXPECT_TRUE(wrapped->persistent);
    EXPECT_FALSE(wrapped->isTexture);
    EXPECT_TRUE(engine_test::called("overrideInternal(" +
                                    std::to_string(wrapped->getTexture().idx) + ", 1234)"));
    // Persistent and never pooled, so the test frees the handle and deletes the object.
    wrapped->destroyHandle();
    delete wrapped;

    bgfx::TextureHandle texture = BGFX_INVALID_HANDLE;
    bgfx::FrameBufferHandle frameBuffer = BGFX_INVALID_HANDLE;
    // Both handles start invalid, so this call creates the texture and the frame buffer.
    fusion::ensureTextureFrameBuffer(32, 16, TextureFormat::BGRA8, texture, frameBuffer);
    ASSERT_TRUE(bgfx::isValid(texture));
    ASSERT_TRUE(bgfx::isValid(frameBuffer));
    // keep records the texture index, to show that the second call, with both handles valid, does
    // not recreate the texture.
    const bgfx::TextureHandle keep = texture;
    fusion::ensureTextureFrameBuffer(32, 16, TextureFormat::BGRA8, texture,
                                     frameBuffer);  // both exist: no change
    EXPECT_EQ(texture.idx, keep.idx);
    // These handles are not pooled buffers, so the test destroys them.
    bgfx::destroy(frameBuffer);
    bgfx::destroy(texture);
}

// ---- graphs ----------------------------------------------------------------------------

class Graph : public EngineTest {
protected:
    void SetUp() override { start(bgfx::RendererType::Noop); }

    // Probes live in probes_ until the fixture ends, so graphs can keep raw pointers to them, and
    // they all write to journal_. With passThrough set, a probe hands its input on as its output.
    ProbeRenderer* probe(const std::string& name, bool passThrough = false) {
        probes_.push_back(std::make_unique<ProbeRenderer>(&journal_, name, passThrough));
        return probes_.back().get();
    }
    // Keeps only the journal lines that start with "render ", strips those 7 characters and leaves
    // the node names in render order.
    std::vector<std::string> renders() const {
        std::vector<std::string> out;
        for (const std::string& line : journal_)
            if (line.rfind("render ", 0) == 0)
                out.push_back(line.substr(7));
        return out;
    }
    // An input the graph consumes one reference of.
    FrameBuffer* input() { return pool().obtain(32, 16, TextureFormat::BGRA8); }

    std::vector<std::string> journal_;
    std::vector<std::unique_ptr<ProbeRenderer>> probes_;
};

// A node with several parents is not simply one layer below its deepest parent. In the diamond,
// D's parents are both at layer 1 and D is at 3; S, below two layer-0 roots, is at 2. Adding nodes
// and links sets needUpdate, and updateGraph assigns the layers and clears the flag.
TEST_F(Graph, LayersFollowTheLinks) {
    struct Shape {
        const char* what;
        std::vector<const char*> nodes;
        std::vector<std::pair<const char*, const char*>> links;
        std::map<std::string, unsigned> layers;
    } shapes[] = {
        {"chain", {"A", "B", "C"}, {{"A", "B"}, {"B", "C"}}, {{"A", 0}, {"B", 1}, {"C", 2}}},
        {"diamond",
         {"A", "B", "C", "D"},
         {{"A", "B"}, {"A", "C"}, {"B", "D"}, {"C", "D"}},
         {{"A", 0}, {"B", 1}, {"C", 1}, {"D", 3}}},
        {"two roots",
         {"R1", "R2", "S"},
         {{"R1", "S"}, {"R2", "S"}},
         {{"R1", 0}, {"R2", 0}, {"S", 2}}},
    };
    for (const Shape& s : shapes) {
        fusion::RenderGraph graph(&engine_);
        for (const char* n : s.nodes)
            graph.addNode(probe(n), n);
        for (const auto& l : s.links)
            graph.link(l.first, l.second);
        EXPECT_TRUE(graph.needUpdate());
        graph.updateGraph();
        EXPECT_FALSE(graph.needUpdate());
        for (const auto& want : s.layers)
            EXPECT_EQ(graph.node(want.first)->layer, want.second) << s.what << " " << want.first;
    }
}

TEST_F(Graph, AChainRendersInOrderAndHandsTargetsBackEarly) {
    fusion::RenderGraph graph(&engine_);
    ProbeRenderer* a = probe("A");
    ProbeRenderer* b = probe("B");
    ProbeRenderer* c = probe("C");
    graph.addNode(a, "A")->addNode(b, "B")->addNode(c, "C")->link("A", "B")->link("B", "C");
    graph.updateGraph();
    // A's target is back in the pool once B has rendered: C is given it.
    c->onRender = [&] { EXPECT_EQ(c->getOutput(), a->target); };
    for (int frame = 0; frame < 4; ++frame) {
        journal_.clear();
        // A fresh pooled input each frame. The graph adopts its one reference and gives it back
        // after the render, as in's count of 0 shows.
        FrameBuffer* in = input();
        graph.setInput(FrameBufferRef(in));
        graph.render();
        EXPECT_EQ(renders(), (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_EQ(graph.getOutput(), c->target);
        // B sees exactly one input, A's target.
        EXPECT_EQ(b->seenInputs, std::vector<FrameBuffer*>{a->target});
        // The input went back too: the graph's output is the only buffer out.
        EXPECT_EQ(in->getRefCount(), 0);
        EXPECT_TRUE(buffersOutAre(1)) << "frame " << frame;
    }
    // clear gives back the output that the last frame left out.
    graph.clear();
    EXPECT_TRUE(buffersOutAre(0));
}

TEST_F(Graph, ADiamondJoinsItsBranchesInLinkOrder) {
    fusion::RenderGraph graph(&engine_);
    ProbeRenderer* a = probe("A");
    ProbeRenderer* b = probe("B");
    ProbeRenderer* c = probe("C");
    ProbeRenderer* d = probe("D");
    graph.addNode(a, "A")->addNode(b, "B")->addNode(c, "C")->addNode(d, "D");
    graph.link("A", "B")->link("A", "C")->link("B", "D")->link("C", "D");
    graph.updateGraph();
    // A's result is held by both branches until both have rendered.
    c->onRender = [&] { EXPECT_EQ(a->target->getRefCount(), 1); };
    // D has the same size and is given A's target, which both branches have given back by the time
    // D renders.
    d->onRender = [&] { EXPECT_EQ(d->getOutput(), a->target); };
    for (int frame = 0; frame < 3; ++frame) {
        journal_.clear();
        graph.setInput(FrameBufferRef(input()));
        graph.render();
        EXPECT_EQ(renders(), (std::vector<std::string>{"A", "B", "C", "D"}));
        // D receives its inputs in link order, B's before C's.
        EXPECT_EQ(d->seenInputs, (std::vector<FrameBuffer*>{b->target, c->target}));
        EXPECT_EQ(graph.getOutput(), d->target);
        EXPECT_TRUE(buffersOutAre(1));
    }
}

TEST_F(Graph, SeveralSinksOrNoRootsLeakNothing) {
    // Two roots share the input; two sinks: the one visited last is the result.
    fusion::RenderGraph sinks(&engine_);
    ProbeRenderer* r1 = probe("R1");
    ProbeRenderer* r2 = probe("R2");
    ProbeRenderer* s1 = probe("S1");
    ProbeRenderer* s2 = probe("S2", true);  // passes R2's result through
    sinks.addNode(r1, "R1")->addNode(r2, "R2")->addNode(s1, "S1")->addNode(s2, "S2");
    sinks.link("R1", "S1")->link("R2", "S2");
    sinks.updateGraph();
    for (int frame = 0; frame < 4; ++frame) {
        FrameBuffer* in = input();
        sinks.setInput(FrameBufferRef(in));
        sinks.render();
        EXPECT_EQ(r1->seenInputs, std::vector<FrameBuffer*>{in});
        EXPECT_EQ(r2->seenInputs, std::vector<FrameBuffer*>{in});
        // S2 passes R2's target through, so the result is R2's target. The S1 branch gives its
        // buffers back, leaving only that one out.
        EXPECT_EQ(sinks.getOutput(), r2->target);
        EXPECT_TRUE(buffersOutAre(1)) << "frame " << frame;
    }
    sinks.clear();
    EXPECT_TRUE(buffersOutAre(0));

    // A graph without roots renders nothing and gives its input back.
    fusion::RenderGraph empty(&engine_, "empty");
    for (int frame = 0; frame < 3; ++frame) {
        FrameBuffer* in = input();
        empty.setInput(FrameBufferRef(in));
        empty.render();
        EXPECT_EQ(empty.getOutput(), nullptr);
        EXPECT_TRUE(buffersOutAre(0)) << "frame " << frame;
    }
}

TEST_F(Graph, TheCountChecksReportANodeThatForgetsARelease) {
    // A passes its result to a node that passes it on but keeps the target
    // the graph gave it out of the pool.
    fusion::RenderGraph graph(&engine_);
    ProbeRenderer* a = probe("A");
    ProbeRenderer* leaky = probe("leaky", true);
    leaky->forgetsTargetRelease = true;
    graph.addNode(a, "A")->addNode(leaky, "leaky")->link("A", "leaky");
    graph.updateGraph();
    FrameBuffer* forgotten = nullptr;
    // Inside onRender, getOutput is the target the graph assigned to leaky. The probe keeps it
    // without a release and outputs A's result instead.
    leaky->onRender = [&] { forgotten = leaky->getOutput(); };
    graph.setInput(FrameBufferRef(input()));
    graph.render();
    ASSERT_EQ(graph.getOutput(), a->target);
    ASSERT_NE(forgotten, nullptr);

    // buffersOutAre returns an AssertionResult, so its failure text can be checked: A's target as
    // the output plus the kept target make 2.
    const ::testing::AssertionResult afterFrame = buffersOutAre(1);
    EXPECT_FALSE(afterFrame);
    EXPECT_NE(std::string(afterFrame.message()).find("2 pooled frame buffers out, expected 1"),
              std::string::npos)
        << afterFrame.message();
    // With the graph gone nothing should be out; the forgotten target is.
    graph.clear();
    EXPECT_FALSE(buffersOutAre(0));
    // pool().clear() destroys the free buffers, so whatever the kit still holds after it belongs
    // to buffers still out, here only the forgotten one with its texture and frame buffer.
    pool().clear();
    const ::testing::AssertionResult atTheEnd = engine_test::kitHoldsNothing();
    EXPECT_FALSE(atTheEnd);
    EXPECT_STREQ(atTheEnd.message(), "the kit still holds 1 textures 1 frame buffers");

    // That one buffer was the whole leak.
    forgotten->release();
    EXPECT_TRUE(buffersOutAre(0));
}

TEST_F(Graph, AGraphHoldsItsInputsUntilItsRenderAndGivesBackThoseItNeverRendered) {
    fusion::RenderGraph graph(&engine_);
    graph.addNode(probe("A"), "A");
    graph.updateGraph();
    FrameBufferRef held(input());
    // Given to look at, as a parent graph gives it: the graph takes a
    // reference of its own, and new inputs give the old one back.
    graph.setInput(held.get());
    EXPECT_EQ(held->getRefCount(), 2);
    // Setting the same buffer again gives back the graph's old reference and takes a new one, so
    // the count stays at 2.
    graph.setInput(held.get());
    EXPECT_EQ(held->getRefCount(), 2);
    graph.render();
    EXPECT_EQ(held->getRefCount(), 1) << "the render consumed the graph's reference";
    held.reset();
    EXPECT_TRUE(buffersOutAre(1)) << "the graph's output";

    // Handed over and never rendered: clear() gives it back, and so does
    // the graph's end.
    graph.setInput(FrameBufferRef(input()));
    // The new input plus the previous frame's output: two buffers out.
    EXPECT_TRUE(buffersOutAre(2));
    graph.clear();
    // clear gives back both the unrendered input and the output.
    EXPECT_TRUE(buffersOutAre(0));
    {
        fusion::RenderGraph unrendered(&engine_);
        std::vector<FrameBufferRef> two;
        two.emplace_back(input());
        two.emplace_back(input());
        // setInputs adopts both references, and the graph's destructor at the end of the block
        // gives them back.
        unrendered.setInputs(std::move(two));
        EXPECT_TRUE(buffersOutAre(2));
    }
    EXPECT_TRUE(buffersOutAre(0));
}

TEST_F(Graph, NestedGraphsPassCountsThrough) {
    // outer: first -> inner(x -> y) -> last; a nested graph without roots
    // beside them must hand back the target its parent assigned.
    fusion::RenderGraph inner(&engine_, "inner");
    ProbeRenderer* x = probe("x");
    ProbeRenderer* y = probe("y");
    // getNodeName prefixes the graph's name, so the nodes are named inner_x and inner_y, the names
    // the link below uses.
    inner.addNode(x, inner.getNodeName("x"))->addNode(y, inner.getNodeName("y"));
    inner.link("inner_x", "inner_y");
    inner.updateGraph();
    fusion::RenderGraph hollow(&engine_, "hollow");

    fusion::RenderGraph outer(&engine_, "outer");
    ProbeRenderer* first = probe("first");
    ProbeRenderer* last = probe("last");
    // inner and hollow are whole graphs added as nodes of outer; hollow hangs off first beside
    // inner.
    outer.addNode(first, "first")->addNode(&inner, "inner")->addNode(&hollow, "hollow");
    outer.addNode(last, "last");
    outer.link("first", "inner")->link("inner", "last")->link("first", "hollow");
    outer.updateGraph();
    EXPECT_EQ(inner.getName(), "inner");
    for (int frame = 0; frame < 3; ++frame) {
        journal_.clear();
        outer.setInput(FrameBufferRef(input()));
        outer.render();
        // hollow has no probes, so it adds no render line; inner's two nodes render between first
        // and last.
        EXPECT_EQ(renders(), (std::vector<std::string>{"first", "inner_x", "inner_y", "last"}));
        EXPECT_EQ(x->seenInputs, std::vector<FrameBuffer*>{first->target});
        EXPECT_EQ(last->seenInputs, std::vector<FrameBuffer*>{y->target});
        EXPECT_EQ(outer.getOutput(), last->target);
        // Only last's target is out. hollow gave back the target outer assigned it, and inner's
        // intermediate targets came back.
        EXPECT_TRUE(buffersOutAre(1)) << "frame " << frame;
    }
}

TEST_F(Graph, SizesInitialisationAndPreparation) {
    fusion::RenderGraph graph(&engine_);
    ProbeRenderer* a = probe("A");
    ProbeRenderer* b = probe("B");
    ProbeRenderer* c = probe("C");
    b->size = {10, 6};
    graph.addNode(a, "A")->addNode(b, "B")->addNode(c, "C")->link("A", "B")->link("B", "C");
    graph.updateGraph();
    graph.setInput(FrameBufferRef(input()));
    graph.render();
    // A node of size 0x0 takes its first input's size.
    EXPECT_EQ(a->target->width, 32);
    EXPECT_EQ(b->target->width, 10);
    // C is 0x0 too, so it takes B's 10x6 output, not the 32x16 graph input.
    EXPECT_EQ(c->target->width, 10);
    EXPECT_EQ(c->target->height, 6);

    a->initResult = false;
    journal_.clear();
    // init stops at the first node whose init fails, so only A is journalled.
    EXPECT_FALSE(graph.init());
    EXPECT_EQ(journal_, std::vector<std::string>{"init A"});
    a->initResult = true;
    journal_.clear();
    EXPECT_TRUE(graph.init());
    EXPECT_EQ(journal_, (std::vector<std::string>{"init A", "init B", "init C"}));

    // prepare is false while every probe returns false, true once B returns true, and false for a
    // graph with no nodes.
    EXPECT_FALSE(graph.prepare(1));
    b->prepareResult = true;
    EXPECT_TRUE(graph.prepare(1));
    EXPECT_FALSE(fusion::RenderGraph(&engine_).prepare(1));

    graph.setNeedUpdate();
    journal_.clear();
    // release clears the pending update and releases the nodes in the order A, B, C.
    graph.release();
    EXPECT_FALSE(graph.needUpdate());
    EXPECT_EQ(journal_, (std::vector<std::string>{"release A", "release B", "release C"}));
}

TEST_F(Graph, NamesAndLinkedChains) {
    struct Case {
        const char* graph;
        const char* node;
        const char* qualified;
    } cases[] = {{"beauty", "blur", "beauty_blur"}, {"", "blur", "blur"}};
    for (const Case& c : cases) {
        fusion::RenderGraph graph(&engine_, c.graph);
        // getNodeName joins the graph name and the node name with an underscore; an empty graph
        // name leaves the node name as it is.
        EXPECT_EQ(graph.getNodeName(c.node), c.qualified);
        EXPECT_FALSE(graph.hasNode(c.node));
        graph.addNode(probe("p"), c.qualified);
        // hasNode takes the short name and qualifies it the same way before looking it up.
        EXPECT_TRUE(graph.hasNode(c.node));
    }
    // Lookups are case-sensitive.
    fusion::RenderGraph graph(&engine_);
    // Without a name argument, the node is found under the probe's own name.
    graph.addNode(probe("deepBlur"));
    EXPECT_TRUE(graph.hasNode("deepBlur"));
    EXPECT_FALSE(graph.hasNode("deepblur"));

    fusion::LinkedRenderGraph chain(&engine_, "chain");
    // append links each node after the one appended before it, so the chain has one root and one
    // next per node.
    chain.append(probe("A"))->append(probe("B"))->append(probe("C"));
    ASSERT_EQ(chain.roots().size(), 1u);
    EXPECT_EQ(chain.roots()[0]->name, "A");
    EXPECT_EQ(chain.node("A")->next, std::vector<fusion::GraphNode*>{chain.node("B")});
    EXPECT_EQ(chain.node("B")->next, std::vector<fusion::GraphNode*>{chain.node("C")});
    // clear drops every node, so a later append starts a new chain whose root is D and A is no
    // longer found.
    chain.clear();
    chain.append(probe("D"))->append(probe("E"));
    ASSERT_EQ(chain.roots().size(), 1u);
    EXPECT_EQ(chain.roots()[0]->name, "D");
    EXPECT_EQ(chain.node("A"), nullptr);

    // A name added again replaces the node and its place among the roots.
    fusion::RenderGraph twice(&engine_);
    twice.addNode(probe("X"), "X")->addNode(probe("X2"), "X");
    EXPECT_EQ(twice.roots().size(), 1u);
}

}  // namespace
