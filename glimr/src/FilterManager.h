#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FrameBuffer.h"
#include "FusionEngine.h"
#include "GlimrTypes.h"
#include "bgfx/bgfx.h"
#include "bimg/bimg.h"

namespace motion {
class MotionRendererFactory;
}

namespace glimr {

class CameraImageRecognizer;
class CosmeticRenderGraph;
class FaceAdjustMeshRenderer;
class InternalCallBack;
class RootRenderChain;
class SegmentGraph;
class SimpleBeautyGraph;

// The per-instance pipeline of the SDK: starts the render engine and builds
// the root chain; takes each frame's input (CPU BGRA or RGBA, CPU planar
// YUV 4:2:0, or native textures) into persistent frame buffers; prepares the
// recognition inputs and decides, frame by frame, whether detection,
// gestures and segmentation run; hands the frame's face data to the stages
// behind the wait-align stage; routes the effect setters and marks the
// chain for rebuild when a stage switches on or off. Render thread only; it
// takes no lock.
class FilterManager {
public:
    FilterManager();
    virtual ~FilterManager();
    FilterManager(const FilterManager&) = delete;
    FilterManager& operator=(const FilterManager&) = delete;

    // Life cycle, in this order.
    void setRecognizer(std::shared_ptr<CameraImageRecognizer> recognizer);
    // Starts the engine with the user data's platform data; without user
    // data also makes a recogniser of its own. False when the kit does not
    // run exactly `type`.
    bool initFusionEngine(int type, uint16_t vendorId, unsigned width, unsigned height,
                          unsigned resetFlags, GlimrUserData* userData, InternalCallBack* callback);
    bool initEngine(int type, uint16_t vendorId, unsigned width, unsigned height,
                    unsigned resetFlags, bgfx::PlatformData* platformData,
                    bgfx::CallbackI* callback);
    void initChain(GlimrUserData* userData);
    // Releases the chain and the input buffers and logs the frame counts.
    void release();

    // Input, once per frame. `frameIndex` numbers the frame for the skip
    // rules; `format` is BGRA8 or RGBA8.
    void setRawData(const void* pixels, uint32_t byteSize, int width, int height, int frameIndex,
                    bgfx::TextureFormat::Enum format, bool sizeChanged);
    // Y (width x height), then U and V (width/2 x height/2 each) at offsets
    // width x height and width x height x 5/4.
    void setYUVData(const void* pixels, int width, int height, int rotation, bool flip);
    // Accepted; nothing is uploaded.
    void setYUVData(const uint8_t* y, int strideY, const uint8_t* u, int strideU, const uint8_t* v,
                    int strideV, int width, int height, int rotation, bool flip);
    void setYUVData(const uint8_t* y, int strideY, const uint8_t* uv, int strideUV, int width,
                    int height, int rotation, bool flip);
    void setInputTextures(const std::vector<GRNativeTextureInfo>& textures, int rotation,
                          bool flip);
    // Holds the picture until the next face-data hand-over.
    void setInputPic(const std::string& path);

    void update();
    void render();
    void setDisplaySize(float width, float height);
    void getOutputData(void* destination);
    uintptr_t getOutputTexture();
    int faceCount() const;
    void setTextureSize(int width, int height);

    // Feature flags: the user data's featureFlags word, read sign-extended.
    bool hasFlag(uint64_t mask) const;
    void addFlag(uint64_t mask);
    void removeFlag(uint64_t mask);
    void notifyUserDataChanged();

    // What the frame's recognition has to deliver, for the skip rules and
    // the chain's rebuild.
    bool needFaceDetect() const;
    bool needFacePoints() const;
    bool needSegment() const;
    bool needHandDetect() const;

    // Effect setters. Each reaches one stage of the chain; a stage that is
    // not there makes its setter do nothing.
    void setSmoothParam(SimpleBeautyType type, float value);
    void setLookupPath(const std::string& path);
    void SetLookUpFaceColorPath(const std::string& path);
    void setCosmeticStrength(CosmeticType type, float value);
    void setFaceAdjustStrength(FaceAdjustType type, float value);
    void setFaceMeshStrength(FaceMeshType type, float value);
    void setFacePointDebugOn(bool on);
    void setHandDebugOn(bool on);
    void SetSegmentType(SegmentType type, int value);
    void setSegmentBackground(const GlimrResource& resource);
    void SetMotionTemplate(const std::string& name, const std::string& directory);
    void SetHandTemplate(const std::string& name, const std::string& directory);
    void SetMotionTemplateAlpha(float alpha);
    void debugTest() {}

    // The chain's callbacks: the wait-align stage's action, and the
    // read-back stage's before and after its pass.
    void dispatchFaceData();
    void readbackPreRender();
    void readbackPostRender();

    // Recognition inputs of frame `frameIndex` from four-byte pixels
    // (GRFormat 2 or 3), by the skip rules.
    void imagePrefixProcess(const void* pixels, int width, int height, int frameIndex, int format);
    void detectEqualization2(int frameIndex);

    std::shared_ptr<CameraImageRecognizer> recognizer() const { return recognizer_; }
    std::shared_ptr<RootRenderChain> chain() const { return chain_; }
    std::shared_ptr<fusion::FusionEngine> engine() const { return engine_; }
    int frameIndex() const { return frameIndex_; }
    int detectJumpCount() const { return detectJumpCount_; }
    int segmentJumpCount() const { return segmentJumpCount_; }
    int gestureInterval() const { return gestureInterval_; }
    size_t readBackBufferSize() const { return readBack_.size(); }
    fusion::FrameBuffer* inputBuffer() const { return inputBuffer_; }
    const std::vector<fusion::FrameBuffer*>& inputPlanes() const { return inputPlanes_; }
    const bimg::ImageContainer* inputPicture() const { return inputPicture_; }

private:
    GlimrUserData* userData() const;
    // The chain's simple beauty graph; null without a chain, or when the
    // slot holds another kind of stage.
    SimpleBeautyGraph* simpleBeauty() const;
    motion::MotionRendererFactory* motionFactory() const;
    motion::MotionRendererFactory* handFactory() const;
    // Loads into the factory (the chain is rebuilt when it took a new
    // folder) and sizes the template it holds.
    void loadTemplate(motion::MotionRendererFactory* factory, const std::string& name,
                      const std::string& directory);
    // The chain's face reshaping stage, alike.
    FaceAdjustMeshRenderer* faceReshape() const;
    // Applies a change to the reshaping stage; the chain is rebuilt when the
    // change switched the stage on or off.
    template <typename Change>
    void changeFaceReshape(const Change& change);
    // The chain's cosmetic graph; null as above.
    CosmeticRenderGraph* cosmeticGraph() const;
    // The chain's segment graph; null as above.
    SegmentGraph* segmentGraph() const;
    // An interval from the user data; below 1 counts as 1 (a warning the
    // first time).
    int interval(int value);
    void destroyInputBuffer();
    void destroyPlanes();
    void freeInputPicture();

    std::shared_ptr<CameraImageRecognizer> recognizer_;
    InternalCallBack* callback_ = nullptr;
    std::shared_ptr<RootRenderChain> chain_;
    std::shared_ptr<fusion::FusionEngine> engine_;
    std::vector<uint8_t> readBack_;
    // Persistent: owned here, ended with destroyHandle and delete.
    fusion::FrameBuffer* inputBuffer_ = nullptr;
    std::vector<fusion::FrameBuffer*> inputPlanes_;
    // The planes wrap the host's textures (native input), not pooled ones.
    bool planesAreNative_ = false;
    int textureWidth_ = 0;
    int textureHeight_ = 0;
    bimg::ImageContainer* inputPicture_ = nullptr;
    int frameIndex_ = 0;
    int segmentJumpCount_ = 0;
    int detectJumpCount_ = 0;
    int gestureInterval_ = 3;
    bool intervalWarned_ = false;
};

}  // namespace glimr
