// The face-off renderer of motion templates: every face-off picture of the
// template mapped onto every tracked face through the face-off mesh, with
// the face's mouth or eyes and the nose kept by mask images.
#include "FaceOffRenderer.h"

#include <algorithm>
#include <cmath>

#include "FaceAnalyzingManager.h"
#include "FaceGeometry.h"
#include "FaceShape.h"
#include "FrameBuffer.h"
#include "JsonResource.h"
#include "ResourceManager.h"
#include "quillon/Logger.h"

namespace motion {

namespace {

const std::string kResourcePrefix = "FilterResource/faceoff/";
const char kLipsImage[] = "video_wuguanliti/lips_mask.png";
const char kNoseName[] = "faceoffnose";
const char kEyeMaskName[] = "noeyegray";
const char kMouthMaskName[] = "nomouthgray";
// Both point sets are widened by this margin around the face.
constexpr float kMeshScale = 2.0f;
// A remembered score below the raise level takes a new one only above the
// take level, so a score that jumps from low to middling is not trusted.
constexpr double kScoreRaiseLevel = 0.7;
constexpr double kScoreTakeLevel = 0.9;
constexpr int32_t kMultiplyBlend = 13;
constexpr int32_t kGreyScale = 2;
// Floats before each attribute of a vertex.
constexpr int kItemCoordOffset = 2;
constexpr int kMaskCoordOffset = 4;
constexpr int kNoseCoordOffset = 6;
constexpr int kNormalOffset = 8;
constexpr float kPi = 3.14159265358979323846f;

void destroyTexture(bgfx::TextureHandle* texture) {
    if (bgfx::isValid(*texture))
        bgfx::destroy(*texture);
    *texture = BGFX_INVALID_HANDLE;
}

// The points of a resource's point file with at least the tracker's 90, or
// empty after logging why not.
std::vector<glimr::GRPoint> readResourcePoints(const std::string& name) {
    glimr::GRPoint* points = nullptr;
    int32_t count = 0;
    std::vector<glimr::GRPoint> result;
    if (!glimr::loadFacePoints(name, &points, &count)) {
        QLN_LOGE("parse file err: %s", name.c_str());
    } else if (count < detector::kTrackerPoints) {
        QLN_LOGE("face points size err: %zu", size_t(count));
    } else {
        result.assign(points, points + count);
    }
    delete[] points;
    return result;
}

}  // namespace

FaceOffRenderer::FaceOffRenderer(fusion::FusionEngine* engine, const std::string& name,
                                 const std::string& vertexShader, const std::string& fragmentShader,
                                 int32_t maskSelector)
    : fusion::FrameBufferFetchRenderer(engine, name, vertexShader, fragmentShader, 0),
      maskSelector_(maskSelector) {}

FaceOffRenderer::~FaceOffRenderer() {
    FaceOffRenderer::release();
    activeItems_.clear();
    nose_.reset();
    items_.clear();
    faces_.clear();
}

bool FaceOffRenderer::init() {
    if (isInitialized())
        return true;
    const bool ok = fusion::FrameBufferFetchRenderer::init();
    nose_ = std::make_shared<NoseOcclusionRenderer>(engine_, "nose", "vs_motion_nose_occlusion",
                                                    "fs_motion_nose_occlusion", 0);
    // Without the nose pass the program still draws; the nose area then
    // samples the frame itself.
    nose_->init();
    layout_.begin()
        .add(bgfx::Attrib::Position, 2, bgfx::AttribType::Float)
        .add(bgfx::Attrib::TexCoord0, 2, bgfx::AttribType::Float)
        .add(bgfx::Attrib::TexCoord1, 2, bgfx::AttribType::Float)
        .add(bgfx::Attrib::TexCoord2, 2, bgfx::AttribType::Float)
        .add(bgfx::Attrib::Normal, 2, bgfx::AttribType::Float)
        .end();
    vertexData_.reset(new float[size_t(kVertexFloats)]());
    indexData_.reset(new uint16_t[size_t(kFaceOffVertexCount)]);
    for (int i = 0; i < kFaceOffVertexCount; ++i)
        indexData_[size_t(i)] = uint16_t(i);
    loaded_ = LoadResource();
    return ok && loaded_;
}

bool FaceOffRenderer::LoadResource() {
    const std::string maskName = maskSelector_ == kEyeMask ? kEyeMaskName : kMouthMaskName;
    bgfx::TextureInfo maskInfo{};
    maskTexture_ = loadTexture((kResourcePrefix + maskName + ".png").c_str(), &maskInfo);
    bgfx::TextureInfo info{};
    lipsTexture_ = loadTexture((kResourcePrefix + kLipsImage).c_str(), &info);
    noseTexture_ = loadTexture((kResourcePrefix + kNoseName + ".png").c_str(), &info);

    const bool maskOk =
        loadMaskCoords(kResourcePrefix + maskName, float(maskInfo.width), float(maskInfo.height));
    const bool noseOk = loadNoseCoords();
    return maskOk && noseOk && bgfx::isValid(maskTexture_) && bgfx::isValid(lipsTexture_) &&
           bgfx::isValid(noseTexture_);
}

bool FaceOffRenderer::loadMaskCoords(const std::string& name, float width, float height) {
    const std::vector<glimr::GRPoint> points = readResourcePoints(name);
    if (points.empty())
        return false;
    // A mask image that did not load has no size; its coordinates stay 0
    // and the renderer does not load anyway.
    if (width <= 0 || height <= 0)
        return true;
    fillPictureCoords(points, width, height, kMaskCoordOffset);
    return true;
}

bool FaceOffRenderer::loadNoseCoords() {
    const std::vector<glimr::GRPoint> points = readResourcePoints(kResourcePrefix + kNoseName);
    if (points.empty())
        return false;
    fillPictureCoords(points, NoseOcclusionRenderer::kImageWidth,
                      NoseOcclusionRenderer::kImageHeight, kNoseCoordOffset);
    return true;
}

void FaceOffRenderer::fillPictureCoords(const std::vector<glimr::GRPoint>& points, float width,
                                        float height, int offset) {
    // The mesh is placed on the face by the face-off layout, so a picture
    // lands on the face as drawn only when it is read through the same
    // layout of its own points. The face-mesh layout, which shares the
    // numbering, puts points 107..110 elsewhere on the cheeks and 131..134
    // out in the margin: read through it, the cheek triangles beside the
    // nose would fold over the picture's margin and other triangles.
    glimr::GRPoint layout[glimr::kFaceMeshPointCount] = {};
    glimr::computeFaceOffPoints(points.data(), layout, kMeshScale, 0.0f);
    for (int i = 0; i < kFaceOffVertexCount; ++i) {
        float* v = vertexData_.get() + size_t(i) * kVertexStride + offset;
        v[0] = layout[faceOffMeshIndices[i]].x / width;
        v[1] = layout[faceOffMeshIndices[i]].y / height;
    }
}

unsigned FaceOffRenderer::getPassCount() {
    sent_.clear();
    activeItems_.clear();
    if (!loaded_)
        return 0;
    for (const auto& item : items_) {
        // A texture without the coordinates that place it cannot be drawn.
        if (item != nullptr && bgfx::isValid(item->getTexture()) && item->hasTexCoords())
            activeItems_.push_back(item);
    }
    return unsigned(faces_.size() * activeItems_.size());
}

void FaceOffRenderer::setupPass(int pass) {
    const size_t faceCount = faces_.size();
    if (faceCount == 0 || size_t(pass) >= faceCount * activeItems_.size())
        return;
    const size_t itemIndex = size_t(pass) / faceCount;
    const size_t faceIndex = size_t(pass) % faceCount;
    FaceOffElement& item = *activeItems_[itemIndex];
    const auto& face = faces_[faceIndex];
    // A face without points or picture size has no place for the picture:
    // drawing would repeat the previous pass's face. The pass leaves the
    // frame as it is.
    const bool placed = face != nullptr && fillFaceVertices(*face);
    setDrawFlag(placed);
    if (!placed)
        return;

    runNosePrePass(face);
    // The pre-pass result goes back to the pool now; nothing obtains a
    // buffer before this pass draws, so its content holds until then.
    fusion::FrameBufferRef nose = nose_->takeOutput();

    fillItemCoords(item);
    sendParameters(item, nose.get());
    setVertex(vertexData_.get(), uint32_t(kVertexFloats * sizeof(float)), layout_, indexData_.get(),
              uint32_t(kFaceOffVertexCount * sizeof(uint16_t)), false, false);
    sent_.back().item = int(itemIndex);
    sent_.back().face = int(faceIndex);
}

void FaceOffRenderer::runNosePrePass(const std::shared_ptr<glimr::FaceAnalyzingManager>& face) {
    fusion::FrameBuffer* const input = inputs_.empty() ? nullptr : inputs_[0];
    if (input == nullptr)
        return;
    nose_->setOutput(fusion::FrameBufferRef(fusion::FrameBufferPool::getInstance()->obtain(
        input->width, input->height, bgfx::TextureFormat::BGRA8)));
    nose_->setFace(face);
    nose_->setInput(input);
    nose_->render();
    nose_->setFace(nullptr);
}

bool FaceOffRenderer::fillFaceVertices(const glimr::FaceAnalyzingManager& face) {
    float pitch = 0, yaw = 0, roll = 0;
    face.getFirstFaceAngles(&pitch, &yaw, &roll);
    const float angle = -yaw / 180.0f * kPi;
    float width = 0, height = 0;
    face.getFirstFaceImageSize(&width, &height);
    const detector::FacePoint* tracked = face.getFirstFacePoints(detector::kPointSet95);
    if (tracked == nullptr || !(width > 0) || !(height > 0))
        return false;
    glimr::GRPoint in[glimr::kFaceMeshPointCount] = {};
    for (int i = 0; i < detector::kTrackerPoints; ++i)
        in[i] = {tracked[i].x, tracked[i].y};
    glimr::GRPoint mesh[glimr::kFaceMeshPointCount] = {};
    glimr::computeFaceOffPoints(in, mesh, kMeshScale, angle);
    float weights[glimr::kFaceOffPointCount] = {};
    glimr::computeFaceOffPointAlpha(angle, weights);

    const float* trackedScores = face.getFirstFacePointScores(detector::kPointSet165);
    std::vector<float> scores(glimr::kFaceMeshPointCount, 1.0f);
    if (trackedScores != nullptr)
        scores = takeScores(trackedScores);
    for (int i = 0; i < kFaceOffVertexCount; ++i) {
        const uint16_t m = faceOffMeshIndices[i];
        float* v = vertexData_.get() + size_t(i) * kVertexStride;
        v[0] = 2.0f * mesh[m].x / width - 1.0f;
        v[1] = -(2.0f * mesh[m].y / height - 1.0f);
        v[kNormalOffset] = scores[m];
        v[kNormalOffset + 1] = weights[m];
    }
    return true;
}

std::vector<float> FaceOffRenderer::takeScores(const float* scores) {
    std::vector<float> work(scores, scores + glimr::kFaceMeshPointCount);
    auto rises = [](float remembered, float score) {
        return double(remembered)<kScoreRaiseLevel&& double(score)> kScoreRaiseLevel;
    };
    const bool leftRises = rises(rememberedLeft_, scores[kLeftScorePoint]);
    const bool rightRises = rises(rememberedRight_, scores[kRightScorePoint]);
    if (leftRises && double(work[kLeftScorePoint]) <= kScoreTakeLevel)
        work[kLeftScorePoint] = rememberedLeft_;
    if (rightRises && double(work[kRightScorePoint]) <= kScoreTakeLevel)
        work[kRightScorePoint] = rememberedRight_;
    rememberedLeft_ = work[kLeftScorePoint];
    rememberedRight_ = work[kRightScorePoint];
    return work;
}

void FaceOffRenderer::fillItemCoords(const FaceOffElement& item) {
    for (int i = 0; i < kFaceOffVertexCount; ++i) {
        float* v = vertexData_.get() + size_t(i) * kVertexStride + kItemCoordOffset;
        v[0] = item.texCoords[size_t(i)].x;
        v[1] = item.texCoords[size_t(i)].y;
    }
}

void FaceOffRenderer::sendParameters(FaceOffElement& item, fusion::FrameBuffer* nose) {
    const fusion::TextureInfo noseOutput{
        nose != nullptr ? nose->getTexture() : bgfx::TextureHandle(BGFX_INVALID_HANDLE),
        nose != nullptr ? int(nose->width) : 0, nose != nullptr ? int(nose->height) : 0};
    setTexture("s_texColor1", noseOutput, 1);
    setTexture("s_texColor2",
               fusion::TextureInfo{item.getTexture(), int(item.width), int(item.height)}, 2);
    setTexture("s_texColor3", fusion::TextureInfo{maskTexture_, 0, 0}, 3);
    setTexture("s_texColor4", fusion::TextureInfo{lipsTexture_, 0, 0}, 4);
    setTexture("s_texColor5", fusion::TextureInfo{noseTexture_, 0, 0}, 5);

    const bool multiply = item.blendMode == kMultiplyBlend;
    SentPass sent;
    sent.param1 = {item.blendAlpha * alpha_, 1, 0, 0};
    sent.param2 = {float(item.blendMode), float(item.blendIris), 0, 0};
    sent.param5 = {0, 0, item.grayScale == kGreyScale ? 1.0f : 0.0f, 0};
    sent.param7 = {0, 0, multiply ? alpha_ / 5 + 0.7f : 0.0f, multiply ? alpha_ / 5 + 0.64f : 0.0f};
    auto send = [this](const char* name, const std::array<float, 4>& v) {
        setVec4(name, v[0], v[1], v[2], v[3]);
    };
    send("u_param1", sent.param1);
    send("u_param2", sent.param2);
    setVec4("u_param3", 1, 1, float(item.grayScale), 1);
    setVec4("u_param4", 0, 0, 0, 0);
    send("u_param5", sent.param5);
    setVec4("u_param6", 0, 0, 0, 0);
    send("u_param7", sent.param7);
    setVec4("u_center", 0, 0, 0, 0);
    sent_.push_back(sent);
}

void FaceOffRenderer::setAlpha(float alpha) {
    // std::min with the NaN second keeps 1.0, so a NaN becomes opaque.
    alpha_ = std::max(std::min(1.0f, alpha), 0.0f);
}

void FaceOffRenderer::release() {
    destroyTexture(&maskTexture_);
    destroyTexture(&lipsTexture_);
    destroyTexture(&noseTexture_);
    vertexData_.reset();
    indexData_.reset();
    loaded_ = false;
    fusion::FrameBufferFetchRenderer::release();
}

}  // namespace motion
