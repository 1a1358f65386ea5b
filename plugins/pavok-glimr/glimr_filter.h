// The filter "glimr_filter": its instance record, the SDK callback that
// copies the read-back into the frame, and the callbacks the core calls.
//
// Threads: the core calls create, destroy and update on its own threads and
// video on the one that delivers asynchronous frames (its graphics thread);
// the record has no lock, so update and video must not run at once for one
// filter (the core defers a video filter's updates to that same thread).
// While video waits in runBlockSync, the render thread works on the record
// and the frame; only `fatal`, which the SDK may raise on the render thread
// at any time, is read across threads without that hand-over.
#pragma once

#include <obs-module.h>

#include <atomic>
#include <memory>
#include <string>

#include "GlimrTypes.h"

class GlimrWindowsCompat;
namespace glimr {
class GlimrManager;
}

struct glimr_source;

// The SDK's callback for the driving filter: read-backs go into the frame
// being processed, fatal reports mark the filter. Final, since the SDK's
// base class has no virtual destructor.
class MyCallBack final : public glimr::GlimrCallback {
public:
    explicit MyCallBack(glimr_source* record) : record_(record) {}
    void screenShot(const char* path, uint32_t width, uint32_t height, uint32_t pitch,
                    const void* data, uint32_t size, bool yflip) override;
    void fatal(const char* filePath, uint16_t line, int32_t code, const char* message) override;

    // Set on the render thread before each read-back.
    void setFrame(obs_source_frame* frame) { frame_ = frame; }

private:
    obs_source_frame* frame_ = nullptr;
    glimr_source* record_;
};

struct glimr_source {
    obs_source_t* source = nullptr;
    // Owned, and set only while this filter drives the SDK.
    std::unique_ptr<GlimrWindowsCompat> compat;
    glimr::GlimrManager* manager = nullptr;  // the compat object's
    std::unique_ptr<MyCallBack> callback;
    // The beauty and segment values of the settings (its strings stay empty).
    GlimrParams params;
    std::string filterName;
    std::string backgroundName;
    bool work = false;
    std::unique_ptr<GlimrUserData> userData;
    // A setting or the effect flags changed: the next frame that reaches the
    // SDK applies every setting again.
    bool dirty = true;
    bool reportBound = false;
    uint32_t lastWidth = 0;
    uint32_t lastHeight = 0;
    bool facesFound = false;
    int32_t holdFrames = 10;
    bool facesAtResize = false;
    // Raised by the SDK on its render thread.
    std::atomic<bool> fatal{false};
    // The SDK's start-up failed and the filter has said so.
    bool startFailureNoted = false;
    int32_t lastFlags = 0;
    std::string motion;
    std::string makeUpKey;
    std::string motionPath;
    std::string handGesture;
    std::string handGesturePath;
    float makeUpValue = 0;
};

// The filter's description, registered by the module.
extern struct obs_source_info glimr_filter_info;

// The SDK's resource root, relative to the host's working folder.
constexpr char kGlimrResourceRoot[] = "GlimrResource/";

void glimr_source_update(void* data, obs_data_t* settings);
obs_source_frame* glimr_source_video(void* data, obs_source_frame* frame);
