// The hand and face-point debug overlays of the root chain.
#include "DebugOverlayRenderer.h"

#include <numeric>

#include "FaceAnalyzingManager.h"
#include "FrameBuffer.h"
#include "HandAnalyzing.h"
#include "quillon/Logger.h"

namespace glimr {
namespace {

// Both overlays draw on view 1.
constexpr bgfx::ViewId kOverlayView = 1;

// Gesture codes and their display labels, copied into gestureLabels_ by the hand renderer's
// constructor.
const std::pair<int32_t, const char*> kGestureLabels[] = {
    {17, "qheart"}, {18, "palm"}, {19, "yeah"}, {20, "fist"}, {21, "point"}, {22, "loveyou"},
    {23, "good"},   {24, "ok"},   {25, "rock"}, {26, "six"},  {32, "pinky"}, {27, "middle"},
    {28, "three"},  {29, "four"}, {30, "diss"}, {31, "gun"},  {33, "other"}};

// The box points joined into the four edges: top, right, bottom, left.
constexpr int kBoxEdgeEnds[8] = {1, 3, 3, 8, 8, 6, 6, 1};

// Two floats per vertex, matching the GRPoint arrays handed to setVertex.
void initPositionLayout(bgfx::VertexLayout& layout) {
    layout.begin().add(bgfx::Attrib::Position, 2, bgfx::AttribType::Float).end();
}

// Maps pixel coordinates across the picture to -1..1: x = 0 gives -1, x = width gives 1, and 19 of
// 38 gives 0. No y flip is applied.
GRPoint toPictureNdc(float x, float y, float width, float height) {
    return {2 * x / width - 1, 2 * y / height - 1};
}

}  // namespace

// baseState_ keeps the render state as built, so each draw can swap only the primitive bits
// against it.
InPlaceOverlayRenderer::InPlaceOverlayRenderer(fusion::FusionEngine* engine,
                                               const std::string& name,
                                               const std::string& vertexShader,
                                               const std::string& fragmentShader)
    : fusion::SimpleRenderer(engine, name, vertexShader, fragmentShader, kOverlayView),
      baseState_(getRenderState()) {}

// Draws into the first input's frame buffer rather than a separate one, retaining it as output
// when it differs, so the overlay lands on the picture passed in.
void InPlaceOverlayRenderer::bindView() {
    if (!inputs_.empty() && inputs_[0] != nullptr && inputs_[0] != output_.get())
        setOutput(fusion::FrameBufferRef::retain(inputs_[0]));
    fusion::SimpleRenderer::bindView();
}

// ---- hand boxes ----------------------------------------------------------------------

HandDebugRenderer::HandDebugRenderer(fusion::FusionEngine* engine, const std::string& name)
    : InPlaceOverlayRenderer(engine, name, "vs_hand_debug", "fs_hand_debug") {
    // Indices 0..n-1, so the box vertices are drawn as consecutive pairs.
    std::iota(std::begin(boxIndices_), std::end(boxIndices_), uint16_t(0));
    initPositionLayout(layout_);
    for (const auto& entry : kGestureLabels)
        gestureLabels_.emplace(entry.first, entry.second);
}

HandDebugRenderer::~HandDebugRenderer() {
    gestureLabels_.clear();
    hands_.clear();
}

// The guard skips copying onto itself; the renderer keeps shared ownership of the hands until the
// next call.
void HandDebugRenderer::setHandData(const std::vector<std::shared_ptr<HandAnalyzing>>& hands) {
    if (&hands != &hands_)
        hands_ = hands;
}

// Looks the code up without inserting, unlike drawHand's operator[].
std::string HandDebugRenderer::gestureLabel(int32_t code) const {
    const auto it = gestureLabels_.find(code);
    return it == gestureLabels_.end() ? std::string() : it->second;
}

// With no hands, the base render still runs once with drawing off; otherwise it runs once per
// non-null hand, each time drawing that hand's box.
void HandDebugRenderer::render() {
    if (hands_.empty()) {
        QLN_LOGD("hand gesture = none");
        setDrawFlag(false);
        fusion::SimpleRenderer::render();
        return;
    }
    for (const auto& hand : hands_)
        if (hand)
            drawHand(*hand);
}

void HandDebugRenderer::drawHand(const HandAnalyzing& hand) {
    // An unknown code joins the table with an empty label.
    const std::string& label = gestureLabels_[hand.getGestureType()];
    QLN_LOGD("hand gesture = %s", label.c_str());
    float width = 0, height = 0;
    hand.getImageSize(&width, &height);
    const HandPoint* box = hand.getHandPoint();
    // Eight ends make four line segments; kBoxEdgeEnds picks which hand points are joined.
    for (int i = 0; i < 8; ++i) {
        const HandPoint& p = box[kBoxEdgeEnds[i]];
        boxVertices_[i] = toPictureNdc(p.x, p.y, width, height);
    }
    // Clears only the primitive-type bits of the base state and selects lines, keeping everything
    // else.
    setRenderState((baseState_ & ~BGFX_STATE_PT_MASK) | BGFX_STATE_PT_LINES);
    setVertex(boxVertices_, sizeof(boxVertices_), layout_, boxIndices_, sizeof(boxIndices_), false,
              false);
    setDrawFlag(true);
    fusion::SimpleRenderer::render();
}

// ---- face points and mesh edges ------------------------------------------------------

FacePointDebugRenderer::FacePointDebugRenderer(fusion::FusionEngine* engine,
                                               const std::string& name, int mode)
    : InPlaceOverlayRenderer(engine, name, "vs_face_point_debug", "fs_face_point_debug"),
      mode_(mode),
      lineVertices_(kLineVertices, GRPoint{0, 0}),
      lineIndices_(kLineVertices),
      pointVertices_(kMeshPoints, GRPoint{0, 0}),
      pointIndices_(kMeshPoints) {
    std::iota(lineIndices_.begin(), lineIndices_.end(), uint16_t(0));
    std::iota(pointIndices_.begin(), pointIndices_.end(), uint16_t(0));
    // The mesh triangle indices, three per triangle, used in line mode.
    copyFaceMeshIndices(triangles_);
    initPositionLayout(pointLayout_);
}

void FacePointDebugRenderer::setFaceData(
    const std::vector<std::shared_ptr<FaceAnalyzingManager>>& faces) {
    if (&faces != &faces_)
        faces_ = faces;
}

// enabled_ ends false only when there are no faces.
void FacePointDebugRenderer::render() {
    enabled_ = true;
    if (faces_.empty()) {
        enabled_ = false;
        setDrawFlag(false);
        fusion::SimpleRenderer::render();
        return;
    }
    setDrawFlag(true);
    for (const auto& face : faces_)
        if (face)
            drawFace(*face);
}

void FacePointDebugRenderer::drawFace(const FaceAnalyzingManager& face) {
    const detector::FacePoint* points = face.getFirstFacePoints(detector::kPointSet165);
    if (points == nullptr)
        return;
    float width = 0, height = 0;
    face.getFirstFaceImageSize(&width, &height);
    // Written as !(x > 0) so that a NaN size is skipped too, avoiding a division by zero in
    // toPictureNdc.
    if (!(width > 0) || !(height > 0))
        return;
    auto ndc = [&](int i) { return toPictureNdc(points[i].x, points[i].y, width, height); };
    // Line mode writes each triangle's three edges as six vertices (a-b, a-c, b-c) at 6*t+k, so
    // edges shared by two triangles are drawn twice.
    if (mode_ == kModeLines) {
        for (int t = 0; t < kFaceMeshTriangleCount; ++t) {
            const uint16_t a = triangles_[3 * t], b = triangles_[3 * t + 1],
                           c = triangles_[3 * t + 2];
            const uint16_t ends[6] = {a, b, a, c, b, c};
            for (int k = 0; k < 6; ++k)
                lineVertices_[size_t(6 * t + k)] = ndc(ends[k]);
        }
        // u_mode is 1 in line mode and 2 in point mode.
        setVec4("u_mode", 1, 0, 0, 0);
        setRenderState((baseState_ & ~BGFX_STATE_PT_MASK) | BGFX_STATE_PT_LINES);
        setVertex(lineVertices_.data(), uint32_t(lineVertices_.size() * sizeof(GRPoint)),
                  pointLayout_, lineIndices_.data(),
                  uint32_t(lineIndices_.size() * sizeof(uint16_t)), false, false);
    } else {
        for (int i = 0; i < kMeshPoints; ++i)
            pointVertices_[size_t(i)] = ndc(i);
        setVec4("u_mode", 2, 0, 0, 0);
        // Point mode also replaces the point-size bits, drawing points of size 4.
        setRenderState((baseState_ & ~(BGFX_STATE_PT_MASK | BGFX_STATE_POINT_SIZE_MASK)) |
                       BGFX_STATE_PT_POINTS | BGFX_STATE_POINT_SIZE(4));
        setVertex(pointVertices_.data(), uint32_t(pointVertices_.size() * sizeof(GRPoint)),
                  pointLayout_, pointIndices_.data(),
                  uint32_t(pointIndices_.size() * sizeof(uint16_t)), false, false);
    }
    // One base render per face, after that face's vertices are set.
    fusion::SimpleRenderer::render();
}

}  // namespace glimr
