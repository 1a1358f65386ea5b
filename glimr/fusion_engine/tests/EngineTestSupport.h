// Shared by the render-graph tests: a kit started on the recording back end
// or on OpenGL with our shaders as resources, leak checks by the kit's own
// counts of live objects, and a render node that records what the graph
// does with it.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "FrameBuffer.h"
#include "FusionEngine.h"
#include "GlimrResourceRoot.h"
#include "GlimrTestSupport.h"
#include "RenderGraph.h"
#include "bgfx/recording.h"

namespace engine_test {

inline std::vector<std::string> calls() {
    return bgfx::recording::calls();
}

inline int countCalls(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : calls())
        if (line.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

inline bool called(const std::string& line) {
    for (const std::string& l : calls())
        if (l == line)
            return true;
    return false;
}

// Index of the first line equal to `line` at or after `from`; -1 if none.
inline int findCall(const std::vector<std::string>& lines, const std::string& line, int from = 0) {
    for (size_t i = size_t(from); i < lines.size(); ++i)
        if (lines[i] == line)
            return int(i);
    return -1;
}

// Frame buffers the kit holds, by its own count.
inline int liveFrameBuffers() {
    return bgfx::getStats()->numFrameBuffers;
}

// Whether exactly `expected` pooled frame buffers are in use (after a
// frame, a graph keeps only its output); otherwise says how many are.
inline ::testing::AssertionResult buffersOutAre(int expected) {
    const int live = liveFrameBuffers();
    const int free = int(fusion::FrameBufferPool::getInstance()->freeCount());
    if (live - free == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << live - free << " pooled frame buffers out, expected " << expected
           << " (the kit holds " << live << ", the pool " << free << " free)";
}

// Whether the kit holds no object at all; otherwise names what it holds.
inline ::testing::AssertionResult kitHoldsNothing() {
    const bgfx::Stats& s = *bgfx::getStats();
    const std::pair<const char*, int> kinds[] = {
        {"textures", s.numTextures},          {"frame buffers", s.numFrameBuffers},
        {"programs", s.numPrograms},          {"shaders", s.numShaders},
        {"uniforms", s.numUniforms},          {"vertex buffers", s.numVertexBuffers},
        {"index buffers", s.numIndexBuffers}, {"dynamic vertex buffers", s.numDynamicVertexBuffers},
    };
    std::ostringstream held;
    for (const auto& kind : kinds)
        if (kind.second != 0)
            held << " " << kind.second << " " << kind.first;
    if (held.str().empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the kit still holds" << held.str();
}

// The kit's callback for a test: a fatal report fails the test, the rest
// is ignored (a subclass keeps the screen shots it wants).
class FatalFails : public bgfx::CallbackI {
public:
    void fatal(const char*, uint16_t, bgfx::Fatal::Enum, const char* text) override {
        ADD_FAILURE() << "fatal: " << text;
    }
    void traceVargs(const char*, uint16_t, const char*, va_list) override {}
    void profilerBegin(const char*, uint32_t, const char*, uint16_t) override {}
    void profilerBeginLiteral(const char*, uint32_t, const char*, uint16_t) override {}
    void profilerEnd() override {}
    uint32_t cacheReadSize(uint64_t) override { return 0; }
    bool cacheRead(uint64_t, void*, uint32_t) override { return false; }
    void cacheWrite(uint64_t, const void*, uint32_t) override {}
    void screenShot(const char*, uint32_t, uint32_t, uint32_t, const void*, uint32_t,
                    bool) override {}
    void captureBegin(uint32_t, uint32_t, uint32_t, bgfx::TextureFormat::Enum, bool) override {}
    void captureEnd() override {}
    void captureFrame(const void*, uint32_t) override {}
};

// Starts the kit through the engine with our shaders as resources. The
// recording back end reads "shaders/dx9/": it gets the OpenGL folder there.
class EngineTest : public ::testing::Test {
protected:
    void start(bgfx::RendererType::Enum type, unsigned width = 64, unsigned height = 64) {
        ASSERT_FALSE(root_.path().empty());
        std::filesystem::create_directories(root_.File("shaders"));
        std::filesystem::create_symlink(std::string(GLIMR_TEST_RESOURCES) + "/shaders/glsl",
                                        root_.File("shaders/dx9"));
        std::filesystem::create_symlink(std::string(GLIMR_TEST_RESOURCES) + "/shaders/glsl",
                                        root_.File("shaders/glsl"));
        glimr::setResourceRoot(root_.path());
        ASSERT_TRUE(engine_.init(type, 0, width, height, 0x4000, nullptr, callback_));
        bgfx::recording::clear();
    }
    void TearDown() override {
        fusion::FrameBufferPool::getInstance()->clear();
        if (bgfx::getRendererType() != bgfx::RendererType::Count) {
            // Whatever the test made, it let go of: shutdown would hide it.
            EXPECT_TRUE(kitHoldsNothing());
            bgfx::shutdown();
        }
        glimr::setResourceRoot("");
    }

    peers::TempDir root_;
    fusion::FusionEngine engine_;
    bgfx::CallbackI* callback_ = nullptr;
};

// A render node that draws nothing: it records its calls into a shared
// journal and, when rendering, either keeps the target the graph gave it or
// passes its first input through (with its own reference, releasing the
// target), like the engine's nodes do; or, to prove the leak checks, passes
// it through and forgets to release the target.
class ProbeRenderer : public fusion::Renderer {
public:
    ProbeRenderer(std::vector<std::string>* journal, const std::string& name,
                  bool passThrough = false)
        : journal_(journal), name_(name), passThrough_(passThrough) {}
    virtual ~ProbeRenderer() = default;

    bool init() override {
        journal_->push_back("init " + name_);
        return initResult;
    }
    void setName(const std::string& name) override { name_ = name; }
    std::string getName() override { return name_; }
    bool isEnabled() override { return true; }
    bool prepare(int /*hint*/) override { return prepareResult; }
    void setInputs(const std::vector<fusion::FrameBuffer*>& inputs) override { inputs_ = inputs; }
    void setInput(fusion::FrameBuffer* buffer) override { inputs_ = {buffer}; }
    void setOutput(fusion::FrameBufferRef buffer) override { output_ = std::move(buffer); }
    fusion::FrameBufferRef takeOutput() override { return std::move(output_); }
    std::pair<int, int> getSize() override { return size; }
    fusion::FrameBuffer* getOutput() override { return output_.get(); }
    void render() override {
        journal_->push_back("render " + name_);
        seenInputs = inputs_;
        if (onRender)
            onRender();
        if (passThrough_ && !inputs_.empty()) {
            // The edge gives the target back as the input replaces it; a
            // node can lose it only by detaching it on purpose.
            if (forgetsTargetRelease)
                output_.detach();
            output_ = fusion::FrameBufferRef::retain(inputs_[0]);
        }
        target = output_.get();
    }
    void release() override { journal_->push_back("release " + name_); }

    bool initResult = true;
    bool forgetsTargetRelease = false;  // with passThrough: detaches the target
    bool prepareResult = false;
    std::pair<int, int> size = {0, 0};
    std::function<void()> onRender;
    std::vector<fusion::FrameBuffer*> seenInputs;
    fusion::FrameBuffer* target = nullptr;  // the result of the last render

private:
    std::vector<std::string>* journal_;
    std::string name_;
    bool passThrough_;
    std::vector<fusion::FrameBuffer*> inputs_;
    fusion::FrameBufferRef output_;
};

}  // namespace engine_test
