// The SDK's exported core object and its performance monitor. Like the
// records they take (GlimrTypes.h), they include nothing from outside the
// export folder.
//
// Threads: every operation of a core object that touches graphics (start-up,
// input, update, render, read-back, setters, shutdown) runs on one thread,
// the render thread in the normal set-up; the object has no lock. The
// recognition calls on a single image run on their caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GlimrExport.h"
#include "GlimrTypes.h"

// The frame-rate counter of the SDK's timing library.
class FPS;

namespace detector {
struct DetectorFace;
}

namespace grimg {
struct HumanSegmentResult;
struct HandGestureResult;
}  // namespace grimg

namespace glimr {

class CameraImageRecognizer;
class FilterManager;
class InternalCallBack;
struct ResourceRoot;

// Measures the frame rate of one SDK instance and hands the host, every N
// rendered frames, a copy of the SDK's timing profile (the process-wide
// registry every named trace of the SDK adds to). No lock: it is ticked on
// one thread at a time, and the report procedure runs on that thread.
class GLIMR_API PerformanceMonitor {
public:
    using ReportProc =
        std::function<void(const char* tag, int32_t kind, int32_t width, int32_t height,
                           int32_t fps, std::map<std::string, MethodCall> profile)>;

    PerformanceMonitor();
    ~PerformanceMonitor();
    // Copies share the frame-rate counter and copy the procedure; a move
    // leaves the source without either.
    PerformanceMonitor(const PerformanceMonitor& other);
    PerformanceMonitor& operator=(const PerformanceMonitor& other);
    PerformanceMonitor(PerformanceMonitor&& other) noexcept;
    PerformanceMonitor& operator=(PerformanceMonitor&& other) noexcept;

    // Switches the process-wide profile on or off.
    void setEnable(bool enable);
    // Empties the profile and starts it again.
    void start();
    // Stops the profile, logs "stop" and empties it.
    void stop();
    void setUserData(const GlimrUserData* userData);
    // Period of the reports in frames; 0 or less: never.
    void setReportPerFrames(int frames);
    void bindReportProc(ReportProc proc);
    void setResolution(int width, int height);
    // One rendered frame; reports when the period is complete.
    void updateFps();
    // Frames per second since the counter started, truncated.
    int getAvgFps();
    // Frames of the last completed one-second window.
    int getRealTimeFps();
    // Replaces `out` by the profile and logs it ("PROFILE_REPORT" lines).
    void dumpProfile(std::map<std::string, MethodCall>& out);

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t frameCount_ = 0;
    int32_t reportEvery_ = 1000;
    ReportProc report_;
    std::shared_ptr<FPS> fps_;
    const GlimrUserData* userData_ = nullptr;
};

// One SDK instance: input, the render chain and its read-back, effect
// setters and recognition. Start it with init on the thread that will
// render, and shut it down on that thread before destroying it.
class GLIMR_API Glimr {
public:
    Glimr();
    ~Glimr();
    // Copies share the recogniser, the pipeline, the monitor and the kit's
    // callback; only one of them may be shut down.
    Glimr(const Glimr& other);
    Glimr& operator=(const Glimr& other);

    // Starts the graphics kit on `type` with a back buffer of width x
    // height and builds the render chain from `userData` (kept, not owned;
    // required). False when the user data is missing, the kit does not run
    // exactly `type`, the resource root lacks the shaders of the chain's
    // fixed stages (one error line naming the root, which reaches standard
    // error even without a log delegate; the kit is shut down again), or
    // the kit reported a fatal error during start-up. After a false result
    // every per-frame call and setter does nothing and no picture comes.
    bool init(RendererType type, uint32_t width, uint32_t height, GlimrUserData* userData,
              GlimrCallback* callback);
    // The older start-up: no result; also loads the default colour lookup.
    // It refuses a resource root as the other does.
    void init(int type, uint16_t vendor, uint32_t width, uint32_t height, GlimrUserData* userData,
              uint32_t resetFlags, GlimrCallback* callback);
    // Recognition only: no graphics kit, no chain.
    bool Init(int unused, GlimrUserData* userData, GlimrCallback* callback);
    // The user data changed: the chain is rebuilt at the next update.
    void notifyUserDataChanged();

    // Input. Formats 0 and 1 (and the two plane-wise YUV calls, and
    // setInputPic) advance the frame counter that names the read-back;
    // format 2 (planes one after the other) does not; others are refused
    // with a log line. update() follows in every case.
    void setRawData(void* data, int width, int height, ImageFormat format, int reserved,
                    int rotation, bool flip);
    // Accepted and counted; nothing is uploaded.
    void setYUVData(const uint8_t* y, int strideY, const uint8_t* u, int strideU, const uint8_t* v,
                    int strideV, int width, int height, int rotation, bool flip);
    void setYUVData(const uint8_t* y, int strideY, const uint8_t* uv, int strideUV, int width,
                    int height, int rotation, bool flip);
    // Textures the host made in the SDK's graphics context.
    void setInputTexture(uint32_t handle, uint16_t width, uint16_t height, ImageFormat format,
                         int rotation, bool flip);
    void setInputTextures(const std::vector<GRNativeTextureInfo>& textures, int rotation,
                          bool flip);
    void setInputPic(const std::string& path);

    // Per frame.
    void update();
    void render();
    // Reads the back buffer back: the callback's screenShot runs before this
    // returns, named by the frame counter.
    void requestOutput();
    void setDisplaySize(int width, int height);
    uint32_t getOutputTexture();
    // Requests a copy of the chain's output into `buffer` (4 bytes a pixel),
    // which must stay valid until the kit has written it.
    void GetOutputData(void* buffer);
    int faceCount();

    // Effect setters.
    void setSmoothParam(SimpleBeautyType type, float value);
    void setCosmeticStrength(CosmeticType type, float value);
    void setFaceAdjustStrength(FaceAdjustType type, float value);
    void setFaceMeshStrength(FaceMeshType type, float value);
    void SetSegmentType(SegmentType type, int value);
    void setSegmentBackground(const GlimrResource& resource);
    void SetLookUpFaceColorPath(const std::string& path);
    void SetMotionTemplate(const std::string& key, const std::string& directory);
    void SetHandTemplate(const std::string& key, const std::string& directory);
    void SetMotionTemplateAlpha(float alpha);
    void setFacePointDebugOn(bool on);
    void SetHandDebugOn(bool on);
    // Smoothing and lookup strength together.
    void setBeauty(float value);
    // An empty path turns the lookup off (strength 0).
    void setLookupPath(const std::string& path, float strength);

    // Feature flags: the low 32 bits of `flags` in the user data's
    // featureFlags; each change rebuilds the chain at the next update.
    // Nothing (false) without user data.
    void addFlag(uint64_t flags);
    void removeFlag(uint64_t flags);
    bool hasFlag(uint64_t flags);

    // Recognition on a single image, on the caller's thread.
    bool Detect(grimg::GRFrame* frame);
    // On success the mask (owned by the SDK, valid until the next
    // segmentation), its size and its foreground flag.
    bool Segment(grimg::GRFrame* frame, float** mask, int* width, int* height, bool* flag);
    bool HandGestureProcess(grimg::GRFrame* frame);

    // Results of the last recognition; null when there is none.
    detector::DetectorFace* GetDetectorFace();
    grimg::HumanSegmentResult* GetHumanSegmentResult();
    grimg::HandGestureResult* GetHandGesureResult();

    std::shared_ptr<PerformanceMonitor> getPerformaceMonitor();
    // Logs the profile through the monitor.
    void SimpleDumpProfiler();
    void debugTest();

    // Ends the instance: the chain, the frame-buffer pool and the graphics
    // kit go; "shutdown" is logged.
    void shutdown();

    // The process-wide resource and writer roots. A relative resource path
    // is read under the resource root; model paths are the root followed
    // directly by the model strings of the user data, so a root ends with
    // a separator ("GlimrResource/"). Set them before any instance starts.
    static ResourceRoot& GetResourceRoot();
    static void SetResourceRoot(const std::string& root);
    static void SetWriterRoot(const std::string& root);

    // For the SDK's own callers.
    GLIMR_LOCAL bool isSizeChanged() const { return sizeChanged_; }
    GLIMR_LOCAL uint64_t frameCounter() const { return frameCounter_; }
    GLIMR_LOCAL std::shared_ptr<CameraImageRecognizer> recognizer() const { return recognizer_; }
    GLIMR_LOCAL std::shared_ptr<FilterManager> filterManager() const { return filterManager_; }
    // A fatal report of the graphics kit ended this instance's drawing.
    GLIMR_LOCAL bool hasFailed() const;

private:
    GLIMR_LOCAL void setTextureSize(int width, int height);
    // The pipeline for `operation`, or null: before a successful start-up,
    // and after a fatal report (logged the first time).
    GLIMR_LOCAL FilterManager* pipeline(const char* operation);
    GLIMR_LOCAL void SetAiInput(grimg::GRFrame* frame, int width, int height);
    // Starts the kit and checks the resource root; false (the kit shut down
    // again, no pipeline left) when either fails.
    GLIMR_LOCAL bool startPipeline(int type, uint16_t vendor, uint32_t width, uint32_t height,
                                   uint32_t resetFlags, GlimrUserData* userData);
    // Lets go of the pipeline and shuts the kit down.
    GLIMR_LOCAL void stopKit();

    std::shared_ptr<CameraImageRecognizer> recognizer_;
    // Exists only when the host gave a callback; shared by copies.
    std::shared_ptr<InternalCallBack> internalCallback_;
    std::shared_ptr<FilterManager> filterManager_;
    std::shared_ptr<PerformanceMonitor> monitor_;
    uint64_t frameCounter_ = 0;
    int32_t inputWidth_ = 0;
    int32_t inputHeight_ = 0;
    bool sizeChanged_ = false;
    int32_t reserved0_ = 0;
    bool failureLogged_ = false;
};

}  // namespace glimr
