// One render-node pass at 1280x720 (a 9-tap blur of a BGRA8 picture into a
// BGRA8 frame buffer) through the layer, the way render nodes draw (touch,
// texture, view, uniform, quad, state, submit, frame), against the same
// GLSL drawn with raw OpenGL calls into a frame buffer stored the same way.
// On llvmpipe that pass is mostly rasterising, which hides what the layer
// adds to each draw; so a second case draws many quads into a 16x16 target
// (a new uniform each, one frame per 500 draws), against raw OpenGL making
// the same calls per draw. All run in the layer's context on Mesa's
// llvmpipe; each timed batch ends with glFinish. The cases take turns over
// several rounds, and each figure and ratio is the median and range over
// the rounds.
//
// llvmpipe bins a batch of draws per tile and, when an opaque draw covers a
// whole tile, throws away what the tile held queued before it: a batch of
// full-screen passes into one target with nothing in between shades only
// the last pass. Every full-size pass therefore ends with glFlush (on both
// sides), which hands it to the rasteriser as a frame's work is. The small
// draws collapse the same way within a frame on both sides; that case is
// about the calls, not the shading.
//
// After the timed passes of each round both targets are read back and must
// hold the expected blur of the picture (computed here), within a few
// levels; a mismatch prints what differs and ends the run with status 1.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <bgfx/bgfx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "peers/stats.h"

namespace {

constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 720;
constexpr int kPasses = 20;
constexpr uint16_t kTiny = 16;
constexpr int kDrawsPerFrame = 500;
constexpr int kFrames = 10;
constexpr int kRounds = 9;
// Levels a channel may differ by: llvmpipe filters with 8-bit weights.
constexpr int kTolerance = 3;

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
        // Stored as the layer stores a BGRA8 target (B, G, R, A in memory):
        // llvmpipe's set-up per draw costs several times more into a sized
        // GL_RGBA8 (R, G, B, A) target, which would measure the format, not
        // the layer.
        glCreateTextures(GL_TEXTURE_2D, 1, &target);
        glBindTexture(GL_TEXTURE_2D, target);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                     nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glTextureParameteri(target, GL_TEXTURE_MAX_LEVEL, 0);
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

using Picture = std::vector<uint8_t>;  // B, G, R, A rows, top first

Picture noisePicture() {
    Picture picture(size_t(kWidth) * kHeight * 4);
    for (size_t i = 0; i < picture.size(); ++i) {
        picture[i] = uint8_t(i * 2654435761u >> 24);
    }
    return picture;
}

// What the full-size pass must draw: each pixel the mean of nine texels of
// its row (x-4..x+4, clamped to the edge). Each tap lands on a texel's
// centre, so linear filtering returns that texel.
Picture blurred(const Picture& picture) {
    Picture out(picture.size());
    for (int y = 0; y < kHeight; ++y) {
        const uint8_t* row = &picture[size_t(y) * kWidth * 4];
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (int i = -4; i <= 4; ++i) {
                    sum += row[std::clamp(x + i, 0, kWidth - 1) * 4 + c];
                }
                out[(size_t(y) * kWidth + x) * 4 + c] = uint8_t((sum + 4) / 9);
            }
        }
    }
    return out;
}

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

    explicit LayerPass(const std::vector<uint8_t>& picture) {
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
        glFlush();
    }
    glFinish();
    return millisecondsSince(start) / kPasses;
}

// Milliseconds a full-size pass drawn with OpenGL directly.
double fullRaw(RawPass& raw, GLuint source) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPasses; ++i) {
        raw.draw(source, kTexel);
        glFlush();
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
        glFlush();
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
        glFlush();
    }
    glFinish();
    return millisecondsSince(start) * 1000 / (kFrames * kDrawsPerFrame);
}

// ---- checking what was drawn (never timed) ----

// Zeroes a target before a timed batch, so that a batch that draws nothing
// leaves it empty instead of holding the previous batch's picture.
void emptyTarget(GLuint texture) {
    const uint8_t zero[4] = {0, 0, 0, 0};
    glClearTexImage(texture, 0, GL_BGRA, GL_UNSIGNED_BYTE, zero);
    glFinish();
}

GLuint layerTargetTexture(bgfx::FrameBufferHandle target) {
    return GLuint(bgfx::getInternalTexture(bgfx::getTexture(target)));
}

// Reads a layer target the way an engine does: readTexture, then frame().
Picture readLayer(bgfx::FrameBufferHandle target, uint16_t width, uint16_t height) {
    Picture out(size_t(width) * height * 4);
    if (bgfx::readTexture(bgfx::getTexture(target), out.data()) == 0) {
        std::fprintf(stderr, "bgfx_pass_bench: the layer refused to read its target back\n");
    }
    bgfx::frame();
    return out;
}

Picture readRaw(GLuint texture, uint16_t width, uint16_t height) {
    Picture out(size_t(width) * height * 4);
    glGetTextureImage(texture, 0, GL_BGRA, GL_UNSIGNED_BYTE, GLsizei(out.size()), out.data());
    return out;
}

// True when every pixel holds the first one's value: an emptied, cleared
// or never-drawn target.
bool oneColour(const Picture& picture) {
    for (size_t i = 4; i < picture.size(); ++i) {
        if (picture[i] != picture[i % 4]) {
            return false;
        }
    }
    return true;
}

// Whether `got` holds `want` within the tolerance; if not, says where and
// by how much, and whether `got` is empty.
bool matches(const char* what, const Picture& got, const Picture& want, uint16_t width) {
    size_t bad = 0;
    size_t first = 0;
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const int d = std::abs(int(got[i]) - int(want[i]));
        worst = std::max(worst, d);
        if (d > kTolerance && bad++ == 0) {
            first = i - i % 4;
        }
    }
    if (bad == 0 && !oneColour(got)) {
        return true;
    }
    std::fprintf(stderr, "bgfx_pass_bench: %s: %zu of %zu channels differ by more than %d", what,
                 bad, got.size(), kTolerance);
    if (bad != 0) {
        const size_t pixel = first / 4;
        std::fprintf(stderr,
                     " (by up to %d); first at x %zu, y %zu: B,G,R,A %u,%u,%u,%u where %u,%u,%u,%u "
                     "was expected",
                     worst, pixel % width, pixel / width, got[first], got[first + 1],
                     got[first + 2], got[first + 3], want[first], want[first + 1], want[first + 2],
                     want[first + 3]);
    }
    if (oneColour(got)) {
        std::fprintf(stderr, "; every pixel is %u,%u,%u,%u: nothing was drawn", got[0], got[1],
                     got[2], got[3]);
    }
    std::fprintf(stderr, "\n");
    return false;
}

struct Figures {
    std::vector<double> layerMs, clearingMs, rawMs, layerRatio, clearingRatio;
    std::vector<double> smallLayerUs, smallRawUs, smallRatio, smallAdded;
};

// The full-size batches of one round: each starts on an emptied target and
// is checked after its timing ends. The first batch after the small draws
// runs slower on llvmpipe, whichever side it is, so the raw side goes first
// in odd rounds. False, with what differed printed, when a side did not
// draw the expected picture.
bool fullRound(const LayerPass& layer, RawPass& raw, const Picture& expected, bool rawFirst,
               double (&ms)[5]) {
    const GLuint source = GLuint(bgfx::getInternalTexture(layer.source));
    const GLuint layerTarget = layerTargetTexture(layer.target);
    Picture rawPicture;
    auto drawRaw = [&] {
        emptyTarget(raw.target);
        ms[2] = fullRaw(raw, source);
        rawPicture = readRaw(raw.target, kWidth, kHeight);
        return matches("full-size raw OpenGL pass", rawPicture, expected, kWidth);
    };
    bool ok = !rawFirst || drawRaw();

    emptyTarget(layerTarget);
    ms[0] = fullLayer(layer, 1);
    const Picture throughLayer = readLayer(layer.target, kWidth, kHeight);
    ok &= matches("full-size pass through the layer", throughLayer, expected, kWidth);

    emptyTarget(layerTarget);
    ms[1] = fullLayer(layer, 0);
    ok &= matches("full-size pass through the layer, view clearing",
                  readLayer(layer.target, kWidth, kHeight), expected, kWidth);

    if (!rawFirst) {
        ok &= drawRaw();
    }
    ok &=
        matches("full-size raw OpenGL pass against the layer's", rawPicture, throughLayer, kWidth);
    return ok;
}

// The small draws of one round. They sample the picture far off texel
// centres; both sides must agree, and must have drawn something.
bool smallRound(const LayerPass& layer, RawPass& rawTiny, double (&ms)[5]) {
    const GLuint source = GLuint(bgfx::getInternalTexture(layer.source));
    emptyTarget(layerTargetTexture(layer.tinyTarget));
    ms[3] = smallLayer(layer);
    emptyTarget(rawTiny.target);
    ms[4] = smallRaw(rawTiny, source);
    return matches("small draws, raw OpenGL against the layer",
                   readRaw(rawTiny.target, kTiny, kTiny), readLayer(layer.tinyTarget, kTiny, kTiny),
                   kTiny);
}

// The two sides take turns, round after round; the first round only warms
// shader variants and caches.
bool measure(const LayerPass& layer, const Picture& picture, Figures& f) {
    RawPass raw(kWidth, kHeight);
    RawPass rawTiny(kTiny, kTiny);
    const Picture expected = blurred(picture);
    for (int r = 0; r < kRounds + 1; ++r) {
        double ms[5];
        const bool ok = fullRound(layer, raw, expected, r % 2 == 1, ms);
        if (!ok || !smallRound(layer, rawTiny, ms)) {
            std::fprintf(stderr, "bgfx_pass_bench: round %d drew a wrong picture\n", r);
            return false;
        }
        if (r == 0) {
            continue;
        }
        f.layerMs.push_back(ms[0]);
        f.clearingMs.push_back(ms[1]);
        f.rawMs.push_back(ms[2]);
        f.layerRatio.push_back(ms[0] / ms[2]);
        f.clearingRatio.push_back(ms[1] / ms[2]);
        f.smallLayerUs.push_back(ms[3]);
        f.smallRawUs.push_back(ms[4]);
        f.smallRatio.push_back(ms[3] / ms[4]);
        f.smallAdded.push_back(ms[3] - ms[4]);
    }
    return true;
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
    int status = 1;
    {
        const Picture picture = noisePicture();
        const LayerPass layer(picture);
        Figures figures;
        if (!layer.ready()) {
            std::fprintf(stderr, "bgfx_pass_bench: set-up failed\n");
        } else if (measure(layer, picture, figures)) {
            report(figures);
            status = 0;
        }
    }
    bgfx::shutdown();
    return status;
}
