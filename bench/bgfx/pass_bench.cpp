// One render-node pass at 1280x720 (a 9-tap blur of a BGRA8 picture into a
// BGRA8 frame buffer) through the layer, the way render nodes draw (touch,
// texture, view, uniform, quad, state, submit, frame), against the same
// GLSL drawn with raw OpenGL calls into a frame buffer. On llvmpipe that
// pass is mostly rasterising, which hides what the layer adds to each draw;
// so a second case draws many quads into a 16x16 target (a new uniform
// each, one frame per 500 draws), against raw OpenGL making the same calls
// per draw. All run in the layer's context on Mesa's llvmpipe; each timed
// batch ends with glFinish. The cases take turns over several rounds, and
// each figure and ratio is the median and range over the rounds.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <bgfx/bgfx.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "peers/stats.h"

namespace {

constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 720;
constexpr int kPasses = 60;
constexpr uint16_t kTiny = 16;
constexpr int kDrawsPerFrame = 500;
constexpr int kFrames = 10;
constexpr int kRounds = 9;

const char kVsBody[] = R"(
in vec3 a_position;
in vec2 a_texcoord0;
out vec2 v_texcoord0;
void main() {
    v_texcoord0 = a_texcoord0;
    gl_Position = u_modelViewProj * vec4(a_position, 1.0);
}
)";

const char kFsBody[] = R"(
in vec2 v_texcoord0;
out vec4 o_color;
void main() {
    vec4 sum = vec4(0.0);
    for (int i = -4; i <= 4; ++i) {
        sum += texture(s_texColor, v_texcoord0 + vec2(float(i) * u_texel.x, 0.0));
    }
    o_color = sum / 9.0;
}
)";

const float kQuad[] = {-1, 1, 0, 0, 0, 1, 1, 0, 1, 0, -1, -1, 0, 0, 1, 1, -1, 0, 1, 1};
const uint16_t kIndices[] = {0, 1, 2, 1, 3, 2};
constexpr uint64_t kState = UINT64_C(0x000000000121200F);

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

GLuint compile(GLenum stage, const std::string& text) {
    const GLuint shader = glCreateShader(stage);
    const char* src = text.c_str();
    glShaderSource(shader, 1, &src, nullptr);
    glCompileShader(shader);
    return shader;
}

// The raw reference: its own program, target, quad and sampler, and every
// piece of state set again for each draw.
struct RawPass {
    GLuint program = 0, fbo = 0, target = 0, vbo = 0, ibo = 0, vao = 0, sampler = 0;
    GLint texelLoc = -1, mvpLoc = -1, samplerLoc = -1;
    GLsizei width, height;

    RawPass(GLsizei targetWidth, GLsizei targetHeight) : width(targetWidth), height(targetHeight) {
        const std::string vs =
            std::string("#version 450 core\nuniform mat4 u_modelViewProj;\n") + kVsBody;
        const std::string fs =
            std::string(
                "#version 450 core\nuniform sampler2D s_texColor;\nuniform vec4 u_texel;\n") +
            kFsBody;
        program = glCreateProgram();
        const GLuint v = compile(GL_VERTEX_SHADER, vs);
        const GLuint f = compile(GL_FRAGMENT_SHADER, fs);
        glAttachShader(program, v);
        glAttachShader(program, f);
        glLinkProgram(program);
        glDeleteShader(v);
        glDeleteShader(f);
        texelLoc = glGetUniformLocation(program, "u_texel");
        mvpLoc = glGetUniformLocation(program, "u_modelViewProj");
        samplerLoc = glGetUniformLocation(program, "s_texColor");
        glCreateTextures(GL_TEXTURE_2D, 1, &target);
        glTextureStorage2D(target, 1, GL_RGBA8, width, height);
        glCreateFramebuffers(1, &fbo);
        glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, target, 0);
        glCreateBuffers(1, &vbo);
        glNamedBufferData(vbo, sizeof(kQuad), kQuad, GL_STATIC_DRAW);
        glCreateBuffers(1, &ibo);
        glNamedBufferData(ibo, sizeof(kIndices), kIndices, GL_STATIC_DRAW);
        glCreateVertexArrays(1, &vao);
        glVertexArrayVertexBuffer(vao, 0, vbo, 0, 20);
        glVertexArrayElementBuffer(vao, ibo);
        const GLint pos = glGetAttribLocation(program, "a_position");
        const GLint uv = glGetAttribLocation(program, "a_texcoord0");
        glEnableVertexArrayAttrib(vao, GLuint(pos));
        glVertexArrayAttribFormat(vao, GLuint(pos), 3, GL_FLOAT, GL_FALSE, 0);
        glVertexArrayAttribBinding(vao, GLuint(pos), 0);
        glEnableVertexArrayAttrib(vao, GLuint(uv));
        glVertexArrayAttribFormat(vao, GLuint(uv), 2, GL_FLOAT, GL_FALSE, 12);
        glVertexArrayAttribBinding(vao, GLuint(uv), 0);
        glCreateSamplers(1, &sampler);
        glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    ~RawPass() {
        glDeleteSamplers(1, &sampler);
        glDeleteVertexArrays(1, &vao);
        glDeleteBuffers(1, &vbo);
        glDeleteBuffers(1, &ibo);
        glDeleteFramebuffers(1, &fbo);
        glDeleteTextures(1, &target);
        glDeleteProgram(program);
    }
    void draw(GLuint source, const float* texel) {
        static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
        glViewport(0, 0, width, height);
        glDisable(GL_BLEND);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glUseProgram(program);
        glUniform4fv(texelLoc, 1, texel);
        glUniformMatrix4fv(mvpLoc, 1, GL_FALSE, identity);
        glUniform1i(samplerLoc, 0);
        glBindTextureUnit(0, source);
        glBindSampler(0, sampler);
        glBindVertexArray(vao);
        glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
    }
};

// The layer's side of the comparison: the picture, the targets, the blur
// program and its uniforms, as an engine pass holds them.
struct LayerPass {
    bgfx::TextureHandle source = BGFX_INVALID_HANDLE;
    bgfx::FrameBufferHandle target = BGFX_INVALID_HANDLE;
    bgfx::FrameBufferHandle tinyTarget = BGFX_INVALID_HANDLE;
    bgfx::ProgramHandle program = BGFX_INVALID_HANDLE;
    bgfx::UniformHandle sampler = BGFX_INVALID_HANDLE;
    bgfx::UniformHandle texelUniform = BGFX_INVALID_HANDLE;
    bgfx::VertexBufferHandle vb = BGFX_INVALID_HANDLE;
    bgfx::IndexBufferHandle ib = BGFX_INVALID_HANDLE;

    LayerPass() {
        std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4);
        for (size_t i = 0; i < picture.size(); ++i) {
            picture[i] = uint8_t(i * 2654435761u >> 24);
        }
        source = bgfx::createTexture2D(kWidth, kHeight, false, 1, bgfx::TextureFormat::BGRA8,
                                       BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP,
                                       bgfx::copy(picture.data(), uint32_t(picture.size())));
        target = bgfx::createFrameBuffer(kWidth, kHeight, bgfx::TextureFormat::BGRA8);
        tinyTarget = bgfx::createFrameBuffer(kTiny, kTiny, bgfx::TextureFormat::BGRA8);

        const std::string vs =
            std::string("pavok-shader 1 vertex\nuniform mat4 u_modelViewProj;\n---\n") + kVsBody;
        const std::string fs =
            std::string(
                "pavok-shader 1 fragment\nuniform sampler2D s_texColor;\nuniform vec4 "
                "u_texel;\n---\n") +
            kFsBody;
        const bgfx::ShaderHandle vsh =
            bgfx::createShader(bgfx::copy(vs.c_str(), uint32_t(vs.size() + 1)));
        const bgfx::ShaderHandle fsh =
            bgfx::createShader(bgfx::copy(fs.c_str(), uint32_t(fs.size() + 1)));
        program = bgfx::createProgram(vsh, fsh, true);
        sampler = bgfx::createUniform("s_texColor", bgfx::UniformType::Sampler);
        texelUniform = bgfx::createUniform("u_texel", bgfx::UniformType::Vec4);
        bgfx::VertexLayout layout;
        layout.begin()
            .add(bgfx::Attrib::Position, 3, bgfx::AttribType::Float)
            .add(bgfx::Attrib::TexCoord0, 2, bgfx::AttribType::Float)
            .end();
        vb = bgfx::createVertexBuffer(bgfx::makeRef(kQuad, sizeof(kQuad)), layout);
        ib = bgfx::createIndexBuffer(bgfx::makeRef(kIndices, sizeof(kIndices)));

        // View 1 keeps its target (like the raw draw); view 0 clears it
        // first, as the engine's main view does; view 2 draws into the tiny
        // target.
        bgfx::setViewClear(1, BGFX_CLEAR_NONE);
        bgfx::setViewClear(0, BGFX_CLEAR_COLOR | BGFX_CLEAR_DEPTH, 0x303030ff);
        bgfx::setViewClear(2, BGFX_CLEAR_NONE);
    }

    ~LayerPass() {
        bgfx::destroy(tinyTarget);
        bgfx::destroy(program);
        bgfx::destroy(sampler);
        bgfx::destroy(texelUniform);
        bgfx::destroy(vb);
        bgfx::destroy(ib);
        bgfx::destroy(target);
        bgfx::destroy(source);
    }

    bool ready() const { return bgfx::isValid(program) && bgfx::isValid(target); }

    void draw(bgfx::ViewId view, bgfx::FrameBufferHandle into, uint16_t width, uint16_t height,
              const float* uniform) const {
        bgfx::touch(view);
        bgfx::setTexture(0, sampler, source);
        bgfx::setViewRect(view, 0, 0, width, height);
        bgfx::setViewFrameBuffer(view, into);
        bgfx::setUniform(texelUniform, uniform);
        bgfx::setVertexBuffer(0, vb);
        bgfx::setIndexBuffer(ib);
        bgfx::setState(kState);
        bgfx::submit(view, program);
    }
};

const float kTexel[4] = {1.0f / kWidth, 1.0f / kHeight, 0, 0};

// A uniform that changes with every draw, so that each one uploads it.
void tinyTexel(int i, float* out) {
    out[0] = float(1 + i % 4) / kTiny;
    out[1] = float(1 + i % 3) / kTiny;
    out[2] = out[3] = 0;
}

// Milliseconds a full-size pass through the layer.
double fullLayer(const LayerPass& layer, bgfx::ViewId view) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPasses; ++i) {
        layer.draw(view, layer.target, kWidth, kHeight, kTexel);
        bgfx::frame();
    }
    glFinish();
    return millisecondsSince(start) / kPasses;
}

// Milliseconds a full-size pass drawn with OpenGL directly.
double fullRaw(RawPass& raw, GLuint source) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPasses; ++i) {
        raw.draw(source, kTexel);
    }
    glFinish();
    return millisecondsSince(start) / kPasses;
}

// Microseconds a small draw through the layer.
double smallLayer(const LayerPass& layer) {
    float uniform[4];
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < kFrames; ++f) {
        for (int i = 0; i < kDrawsPerFrame; ++i) {
            tinyTexel(i, uniform);
            layer.draw(2, layer.tinyTarget, kTiny, kTiny, uniform);
        }
        bgfx::frame();
    }
    glFinish();
    return millisecondsSince(start) * 1000 / (kFrames * kDrawsPerFrame);
}

// Microseconds a small draw with OpenGL directly.
double smallRaw(RawPass& rawTiny, GLuint source) {
    float uniform[4];
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < kFrames; ++f) {
        for (int i = 0; i < kDrawsPerFrame; ++i) {
            tinyTexel(i, uniform);
            rawTiny.draw(source, uniform);
        }
    }
    glFinish();
    return millisecondsSince(start) * 1000 / (kFrames * kDrawsPerFrame);
}

struct Figures {
    std::vector<double> layerMs, clearingMs, rawMs, layerRatio, clearingRatio;
    std::vector<double> smallLayerUs, smallRawUs, smallRatio, smallAdded;
};

// The two sides take turns, round after round; the first round only warms
// shader variants and caches.
Figures measure(const LayerPass& layer) {
    RawPass raw(kWidth, kHeight);
    RawPass rawTiny(kTiny, kTiny);
    const GLuint source = GLuint(bgfx::getInternalTexture(layer.source));
    Figures f;
    for (int round = 0; round < kRounds + 1; ++round) {
        const double full = fullLayer(layer, 1);
        const double clearing = fullLayer(layer, 0);
        const double reference = fullRaw(raw, source);
        const double small = smallLayer(layer);
        const double smallReference = smallRaw(rawTiny, source);
        if (round == 0) {
            continue;
        }
        f.layerMs.push_back(full);
        f.clearingMs.push_back(clearing);
        f.rawMs.push_back(reference);
        f.layerRatio.push_back(full / reference);
        f.clearingRatio.push_back(clearing / reference);
        f.smallLayerUs.push_back(small);
        f.smallRawUs.push_back(smallReference);
        f.smallRatio.push_back(small / smallReference);
        f.smallAdded.push_back(small - smallReference);
    }
    return f;
}

void report(const Figures& f) {
    auto line = [](const char* what, const std::vector<double>& samples, int decimals,
                   const char* unit) {
        std::printf("  %-34s %s\n", what,
                    peers::Describe(peers::Summarize(samples), decimals, unit).c_str());
    };
    std::printf("full-screen pass 1280x720, 9-tap blur, %d rounds of %d passes\n", kRounds,
                kPasses);
    line("through the layer:", f.layerMs, 3, "ms/pass");
    line("raw OpenGL draw (reference):", f.rawMs, 3, "ms/pass");
    line("ratio layer/raw:", f.layerRatio, 3, "");
    line("through the layer, view clearing:", f.clearingMs, 3, "ms/pass");
    line("ratio layer clearing/raw:", f.clearingRatio, 3, "");
    std::printf("small draws: %dx%d target, %d rounds of %d frames of %d draws\n", kTiny, kTiny,
                kRounds, kFrames, kDrawsPerFrame);
    line("through the layer:", f.smallLayerUs, 2, "us/draw");
    line("raw OpenGL draw (reference):", f.smallRawUs, 2, "us/draw");
    line("ratio layer/raw:", f.smallRatio, 3, "");
    line("added by the layer (layer - raw):", f.smallAdded, 2, "us/draw");
}

}  // namespace

int main() {
    bgfx::Init init;
    init.type = bgfx::RendererType::OpenGL;
    init.resolution.width = kWidth;
    init.resolution.height = kHeight;
    if (!bgfx::init(init)) {
        std::fprintf(stderr, "bgfx_pass_bench: the layer did not start (no OpenGL 4.5?)\n");
        return 1;
    }
    int status = 0;
    {
        const LayerPass layer;
        if (layer.ready()) {
            report(measure(layer));
        } else {
            std::fprintf(stderr, "bgfx_pass_bench: set-up failed\n");
            status = 1;
        }
    }
    bgfx::shutdown();
    return status;
}
