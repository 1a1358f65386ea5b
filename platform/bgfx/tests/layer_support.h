// Helpers shared by the layer's tests: a callback that keeps what the layer
// reports, shader text in our format, the full-screen quad, and the object
// counts every back end must keep.
#pragma once

#include <bgfx/bgfx.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace layer_test {

struct KeepingCallback : bgfx::CallbackI {
    struct Shot {
        std::string path;
        uint32_t width, height, pitch, size;
        bool yflip;
        std::vector<uint8_t> data;
    };
    std::vector<std::string> traces;
    std::vector<std::pair<bgfx::Fatal::Enum, std::string>> fatals;
    std::vector<Shot> shots;

    void fatal(const char*, uint16_t, bgfx::Fatal::Enum code, const char* str) override {
        fatals.emplace_back(code, str);
    }
    void traceVargs(const char*, uint16_t, const char* format, va_list args) override {
        char line[1024];
        std::vsnprintf(line, sizeof(line), format, args);
        traces.emplace_back(line);
    }
    void profilerBegin(const char*, uint32_t, const char*, uint16_t) override {}
    void profilerBeginLiteral(const char*, uint32_t, const char*, uint16_t) override {}
    void profilerEnd() override {}
    uint32_t cacheReadSize(uint64_t) override { return 0; }
    bool cacheRead(uint64_t, void*, uint32_t) override { return false; }
    void cacheWrite(uint64_t, const void*, uint32_t) override {}
    void screenShot(const char* path, uint32_t width, uint32_t height, uint32_t pitch,
                    const void* data, uint32_t size, bool yflip) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        shots.push_back(
            {path, width, height, pitch, size, yflip, std::vector<uint8_t>(bytes, bytes + size)});
    }
    void captureBegin(uint32_t, uint32_t, uint32_t, bgfx::TextureFormat::Enum, bool) override {}
    void captureEnd() override {}
    void captureFrame(const void*, uint32_t) override {}

    bool traced(const std::string& part) const {
        for (const std::string& t : traces) {
            if (t.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// Shader text as the loaders hand it over: the file plus a zero byte.
inline const bgfx::Memory* shaderMemory(const std::string& text) {
    return bgfx::copy(text.c_str(), uint32_t(text.size() + 1));
}

inline bgfx::ShaderHandle makeShader(const std::string& text, const char* name) {
    bgfx::ShaderHandle h = bgfx::createShader(shaderMemory(text));
    bgfx::setName(h, name);
    return h;
}

inline bgfx::ProgramHandle makeProgram(const std::string& vs, const char* vsName,
                                       const std::string& fs, const char* fsName) {
    return bgfx::createProgram(makeShader(vs, vsName), makeShader(fs, fsName), true);
}

// Position (3 floats) and texture coordinate, passed through the
// model-view-projection transform.
const char kVsQuad[] = R"(pavok-shader 1 vertex
uniform mat4 u_modelViewProj;
---
in vec3 a_position;
in vec2 a_texcoord0;
out vec2 v_texcoord0;
void main() {
    v_texcoord0 = a_texcoord0;
    gl_Position = u_modelViewProj * vec4(a_position, 1.0);
}
)";

const char kFsCopy[] = R"(pavok-shader 1 fragment
uniform sampler2D s_texColor;
---
in vec2 v_texcoord0;
out vec4 o_color;
void main() {
    o_color = texture(s_texColor, v_texcoord0);
}
)";

const char kFsColor[] = R"(pavok-shader 1 fragment
uniform vec4 u_color;
---
out vec4 o_color;
void main() {
    o_color = u_color;
}
)";

// Position only (2 floats), in clip space as given.
const char kVsPos2[] = R"(pavok-shader 1 vertex
---
in vec2 a_position;
void main() {
    gl_Position = vec4(a_position, 0.0, 1.0);
}
)";

// The full-screen quad render nodes draw: (x, y, z, u, v), top-left first.
struct Quad {
    bgfx::VertexLayout layout;
    bgfx::VertexBufferHandle vb;
    bgfx::IndexBufferHandle ib;

    Quad() {
        static const float kVertices[] = {-1, 1,  0, 0, 0, 1, 1,  0, 1, 0,
                                          -1, -1, 0, 0, 1, 1, -1, 0, 1, 1};
        static const uint16_t kIndices[] = {0, 1, 2, 1, 3, 2};
        layout.begin()
            .add(bgfx::Attrib::Position, 3, bgfx::AttribType::Float)
            .add(bgfx::Attrib::TexCoord0, 2, bgfx::AttribType::Float)
            .end();
        vb = bgfx::createVertexBuffer(bgfx::makeRef(kVertices, sizeof(kVertices)), layout);
        ib = bgfx::createIndexBuffer(bgfx::makeRef(kIndices, sizeof(kIndices)));
    }
    void bind() const {
        bgfx::setVertexBuffer(0, vb);
        bgfx::setIndexBuffer(ib);
    }
};

// The render-state word render nodes start from: write RGBA, blend ONE/ZERO.
constexpr uint64_t kDefaultNodeState = UINT64_C(0x000000000121200F);

// What getStats() counts, by kind.
using LiveObjects = std::map<std::string, int>;

inline LiveObjects liveObjects() {
    const bgfx::Stats& s = *bgfx::getStats();
    return {{"dynamicVertexBuffers", s.numDynamicVertexBuffers},
            {"frameBuffers", s.numFrameBuffers},
            {"indexBuffers", s.numIndexBuffers},
            {"programs", s.numPrograms},
            {"shaders", s.numShaders},
            {"textures", s.numTextures},
            {"uniforms", s.numUniforms},
            {"vertexBuffers", s.numVertexBuffers}};
}

// How many more of each kind live than in `before`; kinds whose count did
// not change are left out.
inline LiveObjects liveSince(const LiveObjects& before) {
    LiveObjects change;
    for (const auto& kind : liveObjects()) {
        const int delta = kind.second - before.at(kind.first);
        if (delta != 0) {
            change[kind.first] = delta;
        }
    }
    return change;
}

// Creates and lets go of every kind of object, and checks getStats() after
// each step: objects count until the layer frees them, which for a texture
// or shader still in use comes after its handle is destroyed.
inline void expectStatsFollowEveryObject() {
    // A uniform no fixture creates, so that the program's shader adds it.
    const char kFsTint[] =
        "pavok-shader 1 fragment\nuniform vec4 u_statsTint;\n---\n"
        "out vec4 o_color;\nvoid main() {\n    o_color = u_statsTint;\n}\n";
    const LiveObjects before = liveObjects();
    bgfx::TextureHandle texture = BGFX_INVALID_HANDLE;
    bgfx::FrameBufferHandle fb = BGFX_INVALID_HANDLE;
    bgfx::ShaderHandle vs = BGFX_INVALID_HANDLE, fs = BGFX_INVALID_HANDLE;
    bgfx::ProgramHandle program = BGFX_INVALID_HANDLE;
    bgfx::VertexBufferHandle vb = BGFX_INVALID_HANDLE;
    bgfx::IndexBufferHandle ib = BGFX_INVALID_HANDLE;
    bgfx::DynamicVertexBufferHandle dvb = BGFX_INVALID_HANDLE;
    const float vertices[8] = {};
    const uint16_t indices[3] = {0, 1, 2};
    bgfx::VertexLayout layout;
    layout.begin().add(bgfx::Attrib::Position, 2, bgfx::AttribType::Float).end();
    struct Step {
        const char* what;
        std::function<void()> act;
        LiveObjects live;  // more than before the first step
    };
    const Step steps[] = {
        {"a texture",
         [&] { texture = bgfx::createTexture2D(8, 8, false, 1, bgfx::TextureFormat::RGBA8, 0); },
         {{"textures", 1}}},
        {"a frame buffer with a texture of its own",
         [&] { fb = bgfx::createFrameBuffer(8, 8, bgfx::TextureFormat::BGRA8); },
         {{"frameBuffers", 1}, {"textures", 2}}},
        {"its texture's handle destroyed: still attached",
         [&] { bgfx::destroy(bgfx::getTexture(fb)); },
         {{"frameBuffers", 1}, {"textures", 2}}},
        {"the frame buffer destroyed: its texture goes with it",
         [&] { bgfx::destroy(fb); },
         {{"textures", 1}}},
        {"the first texture destroyed", [&] { bgfx::destroy(texture); }, {}},
        {"creations the layer refuses",
         [&] {
             bgfx::createTexture2D(8, 8, false, 1, bgfx::TextureFormat::Unknown, 0);
             bgfx::createFrameBuffer(0, 8, bgfx::TextureFormat::BGRA8);
             bgfx::createShader(shaderMemory("not a shader"));
             bgfx::createIndexBuffer(bgfx::copy(indices, 3));
         },
         {}},
        {"a program whose fragment shader names a new uniform",
         [&] {
             vs = makeShader(kVsPos2, "vs_pos2");
             fs = makeShader(kFsTint, "fs_tint");
             program = bgfx::createProgram(vs, fs, false);
         },
         {{"programs", 1}, {"shaders", 2}, {"uniforms", 1}}},
        {"the shaders' handles destroyed: the program keeps them",
         [&] {
             bgfx::destroy(vs);
             bgfx::destroy(fs);
         },
         {{"programs", 1}, {"shaders", 2}, {"uniforms", 1}}},
        {"the program destroyed: its shaders and their uniform go too",
         [&] { bgfx::destroy(program); },
         {}},
        {"a vertex, an index and a dynamic vertex buffer",
         [&] {
             vb = bgfx::createVertexBuffer(bgfx::copy(vertices, sizeof(vertices)), layout);
             ib = bgfx::createIndexBuffer(bgfx::copy(indices, sizeof(indices)));
             dvb = bgfx::createDynamicVertexBuffer(4, layout);
         },
         {{"vertexBuffers", 1}, {"indexBuffers", 1}, {"dynamicVertexBuffers", 1}}},
        {"the buffers destroyed",
         [&] {
             bgfx::destroy(vb);
             bgfx::destroy(ib);
             bgfx::destroy(dvb);
         },
         {}},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(liveSince(before), step.live) << step.what;
    }
}

}  // namespace layer_test
