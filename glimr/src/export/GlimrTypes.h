// The records, enumerations and callback that cross the SDK's exported
// interface. Several hold std::string and travel by value or by reference,
// so the SDK and its host are built with one toolchain and one C++ run-time
// library; both compile this one declaration. The few the SDK's lowest
// layers use as well (log levels, the profile record, the frame record) are
// declared in the vocabulary folder below them and included here: a host
// builds with the two folders glimr_sdk hands on, and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "GlimrExport.h"
#include "GlimrFrame.h"
#include "GlimrLogLevel.h"
#include "GlimrProfileRecord.h"
#include "GlimrResourceRecord.h"

// Input pixel formats.
enum ImageFormat : int32_t {
    kImageFormatBGRA = 0,  // one plane, uploaded as the kit's BGRA8
    kImageFormatRGBA = 1,  // one plane, RGBA8
    kImageFormatI420 = 2,  // planar YUV 4:2:0: Y, then U, then V
    kImageFormatNV12 = 3,  // Y plane and interleaved UV plane
    kImageFormatR8 = 4,    // one 8-bit channel; native textures only
    kImageFormatRG8 = 5,   // two 8-bit channels; native textures only
};

// The requested render back end, in the graphics kit's numbering: start-up
// succeeds only when the kit runs exactly this one.
enum RendererType : int32_t {
    kRendererTypeNoop = 0,
    kRendererTypeDirect3D9 = 1,
    kRendererTypeDirect3D11 = 2,
    kRendererTypeDirect3D12 = 3,
    kRendererTypeGnm = 4,
    kRendererTypeMetal = 5,
    kRendererTypeNvn = 6,
    kRendererTypeOpenGLES = 7,
    kRendererTypeOpenGL = 8,
    kRendererTypeVulkan = 9,
};

// The five strength families. Each setter takes a code and a float; codes
// outside a family's list are ignored by the graphs.
enum SimpleBeautyType : int32_t {
    kSimpleBeautySmooth = 1,  // skin smoothing
    kSimpleBeautyFilter = 2,  // strength of the colour-lookup filter
};

enum FaceMeshType : int32_t {
    kFaceMeshBasic = 0,
    kFaceMeshShort = 1,
    kFaceMeshEnlargeEye = 2,
};

enum CosmeticType : int32_t {
    kCosmeticSmooth = 0,
    kCosmeticWrinkle = 1,
    kCosmeticEyeLighten = 2,
    kCosmeticEyePouch = 4,
    kCosmeticWhiteTeeth = 7,
    kCosmeticLips = 8,  // the lips lookup of a motion template
    kCosmeticSkinColor = 10,
};

enum FaceAdjustType : int32_t {
    kFaceAdjustWidth = 1,
    kFaceAdjustChin = 2,
    kFaceAdjustForehead = 3,
    kFaceAdjustVShape = 4,
    kFaceAdjustEyeDistance = 204,
    kFaceAdjustEyeAngle = 205,
    kFaceAdjustNoseSize = 301,
    kFaceAdjustNoseWing = 302,
    kFaceAdjustNoseHeight = 305,
    kFaceAdjustMouthSize = 401,
    kFaceAdjustMouthHeight = 403,
};

enum SegmentType : int32_t {
    kSegmentFeature = 1,     // host setting "segment_feature"
    kSegmentMode = 2,        // 1 the segmentation mask, 2 the colour key
    kSegmentSimilarity = 3,  // colour-key similarity
    kSegmentColorKey = 4,    // key colour as 0xRRGGBB
};

// All effect parameters in one flat record, applied in a fixed order by the
// manager (strengths, segment values, then the two templates).
struct GlimrParams {
    float smoothBlurStrength = 0;
    float basicFace = 0;
    float skinColor = 0;
    float eyeLighten = 0;
    float whiteTeeth = 0;
    float eyePouch = 0;
    float smooth = 0;
    float wrinkle = 0;
    float foreheadShape = 0;
    float enlargeEye = 0;
    float eyeDistance = 0;
    float eyeAngle = 0;
    float mouthSize = 0;
    float chinShape = 0;
    float faceWidth = 0;
    float vShape = 0;
    float noseWing = 0;
    float noseHeight = 0;
    float mouthHeight = 0;
    float shortFace = 0;
    float noseSize = 0;
    float filterStrength = 0;
    // Values of SegmentType 1, 2, 3 and 4, in this order.
    int32_t segmentValues[4] = {0, 0, 80, 65280};
    std::string motionTemplateKey;
    std::string motionTemplateDir;
    // Not applied with the record: the host sets it on its own.
    float motionTemplateAlpha = 0;
    std::string handTemplateKey;
    std::string handTemplateDir;
};

// The start-up record. The host owns it and keeps it alive as long as the
// SDK instance: the SDK keeps the pointer and reads it on later frames.
struct GlimrUserData {
    // Platform data of the graphics kit; each one that is set replaces the
    // kit's before start-up.
    void* nativeDisplayType = nullptr;
    void* nativeWindowHandle = nullptr;
    void* nativeContext = nullptr;
    void* backBuffer = nullptr;
    void* backBufferDepthStencil = nullptr;
    int32_t reserved0 = 0;
    // Picks the input stage's conversion (ImageFormat 2 or 3, else none).
    ImageFormat inputFormat = kImageFormatBGRA;
    int32_t reserved1 = 0;
    bool faceEqualization = false;
    bool profileEnabled = true;
    // Stages of the root chain: 8 input stage, 4 read-back stage for the AI
    // preparation (which then scales by 1.0 instead of detectScale), 2
    // display stage.
    int32_t chainOptions = 2;
    // Model folders and files, relative to the resource root.
    std::string trackerModelDir = "heliq/face-tracker/models";
    std::string alignmentModelDir = "heliq/alignment/models";
    float detectScale = 4.0f;
    bool reserved2 = false;
    // Face detection and human segmentation run on every n-th frame (values
    // below 1 count as 1).
    int32_t detectInterval = 1;
    int32_t segmentInterval = 1;
    int32_t reserved3 = 1;
    std::string segmentModelPath = "kmn/humansegment/model";
    // The inference engine's platform: 0 CPU desktop, 1 Cuda, 2 D3D, 3 CPU
    // mobile, 4 OpenCL, 5 OpenGL, 6 Metal.
    int32_t inferenceRunMode = 0;
    // Not 0: segmentation is taken as unable to run on the graphics card.
    int32_t skipRunModeCheck = 1;
    std::string gestureModelPath = "kmn/hand/gesturerecognizor_model";
    // 1 face detection, 2 face points, 4 human segmentation, 8 hand
    // gestures, on top of what the effects need.
    int32_t featureFlags = 0;
    // Hand gestures run on every n-th frame and on frame 1.
    int32_t gestureInterval = 3;
    bool reserved4 = false;
    float gestureScoreThreshold = 0.95f;
    // Short side of the picture prepared for gestures and segmentation.
    int32_t aiInputSize = 360;
};

// One native input texture, created by the host in the SDK's graphics
// context.
struct GRNativeTextureInfo {
    uint32_t handle;
    uint16_t width;
    uint16_t height;
    ImageFormat format;
};

namespace glimr {

// The host's callback object. The SDK keeps the pointer until shutdown and
// never deletes it.
class GlimrCallback {
public:
    // Every read-back frame, on the render thread, inside requestOutput:
    // `path` is the decimal frame number, rows come top first in B, G, R, A
    // order, and `data` lives only for the call.
    virtual void screenShot(const char* /*path*/, uint32_t /*width*/, uint32_t /*height*/,
                            uint32_t /*pitch*/, const void* /*data*/, uint32_t /*size*/,
                            bool /*yflip*/) {}
    // A fatal report of the graphics kit. Once it returns, the SDK instance
    // draws nothing more.
    virtual void fatal(const char* /*filePath*/, uint16_t /*line*/, int32_t /*code*/,
                       const char* /*message*/) {}
};

}  // namespace glimr

namespace grimg {

// Gesture codes of HandGestureResult::gestureType.
enum GRGestureType : int32_t {
    kGRGestureUnknown = 16,  // a hand whose label the SDK does not know
    kGRGestureFirstLabel = 17,
    kGRGestureLastLabel = 32,
    kGRGestureNone = 33,  // no hand
};

// The segmentation of the last frame it ran on: one value per pixel of the
// segmented frame (the frame prepared for recognition, not the camera's),
// rows top first; a value above 0 is foreground. Read it only on the thread
// that drives the SDK instance, between frames.
struct HumanSegmentResult {
    std::vector<float> mask;
    float width = 0;
    float height = 0;
    bool hasForeground = false;
};

// The hand of the last gesture recognition: its box in pixels of the
// analysed frame, and its gesture (GRGestureType, or a label's code 17 to
// 32). Same reading rule as above.
struct HandGestureResult {
    bool valid = false;
    float pictureWidth = 0;
    float pictureHeight = 0;
    float boxX = 0;
    float boxY = 0;
    float boxWidth = 0;
    float boxHeight = 0;
    int32_t gestureType = kGRGestureNone;
};

}  // namespace grimg

extern "C" {
// Ask the display drivers of dual-GPU machines for the high-performance GPU
// (both 1). They have no effect on Linux.
GLIMR_API extern const uint32_t NvOptimusEnablement;
GLIMR_API extern const uint32_t AmdPowerXpressRequestHighPerformance;
}
