/*
 * Renderers of the face-region blur. There are two blur passes, a version-1 pass that redraws each
 * face's mesh region sharp onto the blurred copy, and two version-2 passes: one marks face
 * rectangles into alpha and one composes the picture by that mark. Each render override sets its
 * uniforms or geometry, turns drawFlag_ on or off, and then calls SimpleRenderer::render; with the
 * flag off, the base pass hands its input on. The version-1 pass and the mark pass point output_
 * at one of their inputs, so they draw in place instead of into the target the graph gave them.
 */
#include "ROIRenderers.h"

#include "FaceAnalyzingManager.h"
#include "FaceMeshPass.h"

namespace glimr {

namespace {

// The face mesh's own triangles among points 0..124, with the box around
// the mouth (points 99..106) closed by a fan from point 99, less the
// triangles of twelve points of the outer rim (21, 22, 24, 25, 29, 32, 50,
// 63, 84, 116, 123 and 124): one region without holes, inside the face.
const std::array<uint16_t, kROIIndexCount> kFaceRegion = {
    19,  118, 111, 118, 19,  20,  7,   67,  68,  67,  7,   6,   1,   0,   111, 56,  109, 114, 109,
    56,  57,  2,   1,   109, 69,  8,   68,  8,   69,  9,   3,   2,   107, 58,  76,  75,  76,  58,
    59,  4,   3,   107, 65,  75,  82,  65,  67,  74,  65,  82,  74,  5,   4,   107, 67,  6,   5,
    109, 107, 2,   107, 109, 57,  114, 55,  56,  55,  114, 115, 8,   7,   68,  114, 113, 38,  113,
    114, 109, 10,  9,   69,  11,  10,  70,  12,  11,  71,  36,  113, 112, 113, 36,  37,  13,  12,
    66,  41,  119, 40,  119, 41,  117, 14,  13,  108, 37,  41,  38,  41,  37,  42,  15,  14,  108,
    42,  118, 120, 118, 42,  35,  16,  15,  108, 1,   111, 112, 17,  16,  110, 109, 112, 113, 112,
    109, 1,   18,  17,  121, 96,  26,  19,  26,  96,  95,  107, 57,  65,  19,  111, 90,  20,  19,
    26,  58,  64,  59,  64,  58,  57,  121, 17,  122, 33,  92,  34,  121, 91,  18,  91,  121, 27,
    27,  93,  91,  93,  27,  34,  27,  28,  34,  28,  33,  34,  110, 122, 17,  47,  52,  46,  52,
    47,  51,  93,  34,  92,  42,  36,  35,  36,  42,  37,  35,  112, 111, 112, 35,  36,  120, 117,
    41,  38,  41,  40,  114, 38,  39,  61,  64,  62,  64,  61,  60,  37,  38,  113, 61,  108, 66,
    108, 61,  110, 39,  38,  40,  120, 41,  42,  120, 118, 20,  45,  122, 46,  122, 45,  121, 46,
    52,  45,  48,  51,  47,  64,  60,  59,  71,  11,  70,  115, 114, 39,  83,  56,  55,  56,  83,
    62,  64,  57,  56,  65,  57,  75,  5,   107, 65,  10,  69,  70,  57,  58,  75,  60,  79,  78,
    79,  60,  61,  61,  66,  79,  108, 13,  66,  16,  108, 110, 59,  60,  78,  62,  110, 61,  56,
    62,  64,  5,   65,  67,  66,  12,  71,  74,  68,  67,  68,  74,  73,  68,  73,  69,  73,  70,
    69,  70,  73,  72,  66,  71,  72,  66,  79,  80,  66,  80,  72,  71,  70,  72,  59,  78,  77,
    72,  73,  80,  81,  80,  73,  80,  81,  78,  73,  74,  81,  82,  81,  74,  81,  82,  76,  75,
    76,  82,  76,  59,  77,  77,  81,  76,  81,  77,  78,  78,  79,  80,  19,  90,  96,  0,   90,
    111, 35,  111, 118, 99,  106, 96,  106, 105, 93,  105, 104, 91,  104, 103, 14,  103, 102, 11,
    102, 101, 7,   101, 100, 4,   100, 99,  90,  0,   1,   100, 1,   2,   100, 2,   3,   100, 3,
    4,   100, 4,   5,   101, 5,   6,   101, 6,   7,   101, 7,   8,   102, 8,   9,   102, 9,   10,
    102, 10,  11,  102, 11,  12,  103, 12,  13,  103, 13,  14,  103, 14,  15,  104, 15,  16,  104,
    16,  17,  104, 17,  18,  104, 18,  91,  104, 91,  93,  105, 93,  92,  106, 92,  94,  106, 94,
    95,  106, 95,  96,  106, 96,  90,  99,  90,  0,   100, 99,  100, 101, 99,  101, 102, 99,  102,
    103, 99,  103, 104, 99,  104, 105, 99,  105, 106,
};

// Two triangles over the quad's corners in the order the mark pass writes them: top-left,
// top-right, bottom-left, bottom-right.
const std::array<uint16_t, 6> kQuadIndices = {0, 1, 2, 1, 3, 2};

// Clip-space x and y of a picture point: +y up, row 0 at the top.
float clipX(float x, float width) {
    // Maps 0..width to -1..1; for example, x 270 of width 540 gives 0.
    return 2 * x / width - 1;
}
float clipY(float y, float height) {
    // The sign is flipped so that row 0 lands at +1, the top: y 0 gives 1 and y equal to height
    // gives -1.
    return -(2 * y / height - 1);
}

// The blur's step of one pass: `radius` pixels of the first input.
void setBlurStep(fusion::SimpleRenderer& pass, float radius) {
    // The step is in texture units, so a radius of 3 on a 720-wide input gives 3/720, about
    // 0.0042. While the input size is unknown, the uniform keeps its previous value.
    const std::pair<int, int> size = pass.getInputSize();
    if (size.first > 0 && size.second > 0)
        pass.setVec4("u_param", radius / float(size.first), radius / float(size.second), 0, 0);
}

}  // namespace

const std::array<uint16_t, kROIIndexCount>& roiFaceRegionIndices() {
    return kFaceRegion;
}

// ---- blur passes -------------------------------------------------------------------

ROIBlurRendererV1::ROIBlurRendererV1(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_roi_blur_v1", "fs_roi_blur_v1", 0) {}

ROIBlurRendererV1::~ROIBlurRendererV1() = default;

void ROIBlurRendererV1::render() {
    // The step is set only while drawing; with the flag off, the pass only hands the picture on.
    if (drawFlag_)
        setBlurStep(*this, blurRadius_);
    SimpleRenderer::render();
}

ROIBlurRendererV2::ROIBlurRendererV2(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_roi_blur_v2", "fs_roi_blur_v2", 0) {}

ROIBlurRendererV2::~ROIBlurRendererV2() = default;

void ROIBlurRendererV2::render() {
    if (drawFlag_)
        setBlurStep(*this, blurRadius_);
    SimpleRenderer::render();
}

// ---- version 1: the face meshes over the blurred copy -------------------------------

ROIRendererV1::ROIRendererV1(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_roi_v1", "fs_roi_v1", 1) {}

ROIRendererV1::~ROIRendererV1() = default;

bool ROIRendererV1::init() {
    // The layout and buffers are prepared even when the base init fails, and that result is
    // returned unchanged.
    const bool ok = SimpleRenderer::init();
    // Two floats of position and two of texture coordinate per vertex, which matches
    // kVertexFloats.
    layout_.begin()
        .add(bgfx::Attrib::Position, 2, bgfx::AttribType::Float)
        .add(bgfx::Attrib::TexCoord0, 2, bgfx::AttribType::Float)
        .end();
    // Vertices stay zero until a face writes them; the index list never changes, so it is copied
    // once here.
    vertices_.fill(0.0f);
    indices_ = kFaceRegion;
    return ok;
}

void ROIRendererV1::render() {
    // The pass needs faces and the blurred copy as input 1; otherwise it draws nothing and the
    // base pass forwards the picture.
    if (faces_.empty() || inputs_.size() < 2 || inputs_[1] == nullptr) {
        drawFlag_ = false;
        SimpleRenderer::render();
        return;
    }
    drawFlag_ = true;
    // The faces are drawn onto the blurred copy: it becomes the output (with
    // a reference of its own), the target the graph gave goes back, and
    // only the picture stays an input to sample.
    output_ = fusion::FrameBufferRef::retain(inputs_[1]);
    inputs_.pop_back();
    // Every face is drawn into the same output, one draw each, so overlapping regions are drawn
    // over each other; null entries are skipped.
    for (const std::shared_ptr<FaceAnalyzingManager>& face : faces_) {
        if (face == nullptr)
            continue;
        // The face's mesh positions overwrite the vertex array, which is then uploaded with the
        // same fixed indices for each face.
        writeMeshPositions(*face, vertices_.data(), kVertexFloats);
        setVertex(vertices_.data(), kVertexBytes, layout_, indices_.data(), kIndexBytes, false,
                  false);
        SimpleRenderer::render();
    }
}

// ---- version 2: the face marks, then the composition -------------------------------

ROIBlurFactorRenderer::ROIBlurFactorRenderer(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_roi_blur_factor", "fs_roi_blur_factor", 1) {
    // Five floats per vertex (position 3, texture coordinate 2), which matches kVertexFloats and
    // the quad built in render.
    fusion::initPosTexLayout(layout_);
    // Only the mark: the colour of the input stays.
    setRenderState(BGFX_STATE_WRITE_A);
}

ROIBlurFactorRenderer::~ROIBlurFactorRenderer() = default;

const std::array<uint16_t, 6>& ROIBlurFactorRenderer::quadIndices() {
    return kQuadIndices;
}

void ROIBlurFactorRenderer::bindView() {
    // The input becomes the output before the view is bound, so the rectangles land in the
    // picture's own alpha. It is retained again only when it is not already the output.
    if (!inputs_.empty() && inputs_[0] != nullptr && output_.get() != inputs_[0])
        output_ = fusion::FrameBufferRef::retain(inputs_[0]);
    SimpleRenderer::bindView();
}

void ROIBlurFactorRenderer::render() {
    if (faces_.empty()) {
        drawFlag_ = false;
        SimpleRenderer::render();
        return;
    }
    drawFlag_ = true;
    bool marked = false;
    for (const std::shared_ptr<FaceAnalyzingManager>& face : faces_) {
        // Faces without a first item, or without a positive image size below, are skipped and draw
        // nothing.
        if (face == nullptr || face->getFirstItem() == nullptr)
            continue;
        const std::array<float, 4> rect = face->getFirstItem()->getFaceRect();
        float w = 0;
        float h = 0;
        face->getFirstFaceImageSize(&w, &h);
        if (w <= 0 || h <= 0)
            continue;
        // The rect is x, y, width, height in the face image's pixels. For example, x 100 and width
        // 200 on a 400-wide image give left -0.5 and right 0.5, with texture u 0.25 and 0.75.
        const float x = rect[0];
        const float y = rect[1];
        const float left = clipX(x, w);
        const float right = clipX(x + rect[2], w);
        const float top = clipY(y, h);
        const float bottom = clipY(y + rect[3], h);
        // Five floats per corner: clip x, clip y, z 0, then texture u and v, with v growing
        // downward as the rows do.
        quad_ = {
            left,
            top,
            0,
            x / w,
            y / h,  //
            right,
            top,
            0,
            (x + rect[2]) / w,
            y / h,  //
            left,
            bottom,
            0,
            x / w,
            (y + rect[3]) / h,  //
            right,
            bottom,
            0,
            (x + rect[2]) / w,
            (y + rect[3]) / h,  //
        };
        setVertex(quad_.data(), uint32_t(sizeof(quad_)), layout_, kQuadIndices.data(),
                  uint32_t(sizeof(kQuadIndices)), false, false);
        SimpleRenderer::render();
        // Set only after a draw, so faces skipped for missing data or size do not count toward it.
        marked = true;
    }
    // No face could be placed: the input goes on as it is.
    if (!marked) {
        drawFlag_ = false;
        SimpleRenderer::render();
    }
}

ROIRendererV2::ROIRendererV2(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_roi_v2", "fs_roi_v2", 0) {}

ROIRendererV2::~ROIRendererV2() = default;

void ROIRendererV2::render() {
    // The flag follows face presence alone; a face that cannot be placed in the mark pass still
    // leaves this pass drawing.
    drawFlag_ = !faces_.empty();
    const std::pair<int, int> size = getInputSize();
    if (drawFlag_ && size.first > 0 && size.second > 0) {
        const float w0 = float(size.first);
        const float h0 = float(size.second);
        // u_param carries the input size and the border as a fraction of it: a 4-pixel border on a
        // 1080x1920 input gives about 0.0037 and 0.0021. While the size is unknown, both the
        // uniform and param() keep their last values.
        param_ = {w0, h0, borderX_ / w0, borderY_ / h0};
        setVec4("u_param", param_[0], param_[1], param_[2], param_[3]);
    }
    SimpleRenderer::render();
}

}  // namespace glimr
