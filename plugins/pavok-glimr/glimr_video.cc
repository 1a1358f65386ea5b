// One frame through the SDK: settings applied again when they or the
// frame's effect flags changed, upload, render and read-back in one block on
// the SDK's render thread while the core's thread waits, and the reports
// around it.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "Glimr.h"
#include "GlimrManager.h"
#include "GlimrWindowsCompat.h"
#include "glimr_filter.h"
#include "glimr_log.h"
#include "glimr_report.h"

namespace {

// Effect-flag bits of a frame.
constexpr uint64_t kFlagBeauty = 1;
constexpr uint64_t kFlagSegmentValues = 2;
constexpr uint64_t kFlagSegmentation = 4 | 8;
constexpr uint64_t kFlagGesture = 16;
// The SDK's feature flag for human segmentation.
constexpr uint64_t kFeatureSegmentation = 4;

// Frames of the new size still dropped when faces were present at a size
// change.
constexpr int32_t kHoldAfterResize = 8;
// Rendered frames between two profile reports.
constexpr int kReportPeriod = 200;
// Pictures within the tolerance of this aspect ratio get the 16:9
// background, all others the 4:3 one.
constexpr float kWideRatio = 1.77f;
constexpr float kRatioTolerance = 0.1f;

const char kFilterFolder[] = "FilterResource/filter/";
const char kBackgroundFolder[] = "background/";

uint32_t wallClockMillis() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return uint32_t(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000);
}

// The frame's age in milliseconds; both clocks are cut to 32 bits, so the
// difference wraps with them.
void reportDelay(const obs_source_frame* frame) {
    const uint32_t delay = wallClockMillis() - uint32_t(frame->timestamp);
    obs_user_report("glimr_source_delay", nullptr, 1, int(delay), 0, 0);
}

void reportProfile(const char* tag, int32_t kind, int32_t width, int32_t height, int32_t fps,
                   std::map<std::string, MethodCall> profile) {
    obs_user_report(tag, reinterpret_cast<const char*>(&profile), kind, width, height, fps);
}

// Settings onto the SDK, on the render thread, as the frame's flags ask.
void applySettings(glimr_source* record, glimr::Glimr& core, uint64_t flags,
                   const obs_source_frame* frame) {
    GlimrParams params;
    GlimrUserData& userData = *record->userData;
    bool motionActive = false;
    if (flags & kFlagBeauty) {
        params = record->params;
        core.setLookupPath(
            record->filterName.empty() ? "" : kFilterFolder + record->filterName + ".png",
            params.filterStrength);
        if (!record->makeUpKey.empty()) {
            params.motionTemplateKey = record->makeUpKey;
            params.motionTemplateDir = record->motionPath;
            params.motionTemplateAlpha = record->makeUpValue;
            motionActive = true;
        } else if (!record->motion.empty()) {
            params.motionTemplateKey = record->motion;
            params.motionTemplateDir = record->motionPath;
            motionActive = true;
        } else {
            userData.detectInterval = 2;
            userData.reserved4 = true;
            params.motionTemplateKey.clear();
            params.motionTemplateDir.clear();
        }
    } else {
        core.setLookupPath("", 0);
    }
    if (flags & kFlagGesture) {
        params.handTemplateKey = record->handGesture;
        params.handTemplateDir = record->handGesturePath;
        userData.detectInterval = 1;
        userData.reserved4 = false;
    } else {
        params.handTemplateKey.clear();
        params.handTemplateDir.clear();
        userData.detectInterval = motionActive ? 1 : 2;
        userData.reserved4 = !motionActive;
    }
    if (flags & kFlagSegmentValues)
        std::copy(std::begin(record->params.segmentValues), std::end(record->params.segmentValues),
                  params.segmentValues);
    else
        params.segmentValues[0] = 0;
    if (!record->backgroundName.empty() && frame->height != 0) {
        const float ratio = float(frame->width) / float(frame->height);
        const char* variant =
            std::fabs(ratio - kWideRatio) < kRatioTolerance ? "_16x9.png" : "_4x3.png";
        glimr::GlimrResource background;
        background.path = kBackgroundFolder + record->backgroundName + variant;
        background.kind = 1;
        core.setSegmentBackground(background);
    }
    record->manager->setBeautyParamsSync(params);
    if (!record->makeUpKey.empty())
        core.SetMotionTemplateAlpha(params.motionTemplateAlpha);
    if (flags & kFlagSegmentation)
        core.addFlag(kFeatureSegmentation);
    else
        core.removeFlag(kFeatureSegmentation);
}

// The block the render thread runs for one frame, while the core's thread
// waits for it.
void renderFrame(glimr_source* record, bool wasDirty, obs_source_frame* frame) {
    std::shared_ptr<glimr::Glimr> core = record->manager->getGlimrCore();
    if (core == nullptr)
        return;
    const uint64_t flags = frame->effect_flags;
    if (wasDirty)
        applySettings(record, *core, flags, frame);
    const int width = int(frame->width);
    const int height = int(frame->height);
    core->update();
    core->setRawData(frame->data[0], width, height, kImageFormatBGRA, 1, 0, false);
    core->setDisplaySize(width, height);
    core->render();
    record->facesFound = core->faceCount() != 0;
    record->callback->setFrame(frame);

    glimr_ai_face_report faces = {};
    if (flags & kFlagSegmentation)
        faces.segmentation = core->GetHumanSegmentResult();
    if (flags & kFlagGesture) {
        faces.gesture = core->GetHandGesureResult();
        faces.pixels = frame->data[0];
        faces.width = width;
        faces.height = height;
    }
    obs_user_report("glimr_source_ai_face", reinterpret_cast<const char*>(&faces), 1, 0, 0, 0);
    core->requestOutput();
    record->callback->setFrame(nullptr);
}

// The SDK reads width x height x 4 bytes from the first plane.
bool planeHoldsPicture(const obs_source_frame* frame) {
    return frame->data[0] != nullptr && frame->width > 0 && frame->height > 0 &&
           frame->linesize[0] >= frame->width * 4;
}

// A dropped frame goes back to its source, which would otherwise keep it in
// its cache as in use.
obs_source_frame* dropFrame(glimr_source* record, obs_source_frame* frame) {
    obs_source_release_frame(obs_filter_get_parent(record->source), frame);
    return nullptr;
}

// A start-up that ran and failed (the SDK logged why, naming its resource
// root) leaves the filter passing frames through: said once, not per frame.
void noteFailedStart(glimr_source* record) {
    if (!record->work || record->manager == nullptr || record->startFailureNoted)
        return;
    if (!record->manager->IsInited() || record->manager->IsInitSucceed())
        return;
    record->startFailureNoted = true;
    GLIMR_LOG(LOG_WARNING, "the effects SDK did not start: frames pass through unchanged");
}

}  // namespace

void MyCallBack::screenShot(const char* /*path*/, uint32_t width, uint32_t height, uint32_t pitch,
                            const void* data, uint32_t size, bool /*yflip*/) {
    obs_source_frame* frame = frame_;
    if (frame == nullptr || data == nullptr || frame->data[0] == nullptr)
        return;
    // Rows common to both pictures, at most what the read-back carries,
    // written at the frame's own row length.
    const uint32_t rowBytes = std::min(std::min(width, frame->width) * 4, frame->linesize[0]);
    uint32_t rows = std::min(height, frame->height);
    if (rowBytes == 0 || pitch < rowBytes)
        return;
    if (rows > 0 && uint64_t(rows - 1) * pitch + rowBytes > size)
        rows = size >= rowBytes ? (size - rowBytes) / pitch + 1 : 0;
    const auto* from = static_cast<const uint8_t*>(data);
    uint8_t* to = frame->data[0];
    if (pitch == rowBytes && frame->linesize[0] == rowBytes) {
        std::memcpy(to, from, size_t(rows) * rowBytes);
        return;
    }
    for (uint32_t row = 0; row < rows; ++row)
        std::memcpy(to + size_t(row) * frame->linesize[0], from + size_t(row) * pitch, rowBytes);
}

void MyCallBack::fatal(const char* /*filePath*/, uint16_t /*line*/, int32_t code,
                       const char* message) {
    if (record_ == nullptr)
        return;
    record_->fatal = true;
    obs_user_report("glimr_result", message != nullptr ? message : "", 1, code, 2, 0);
}

obs_source_frame* glimr_source_video(void* data, obs_source_frame* frame) {
    auto* record = static_cast<glimr_source*>(data);
    const uint64_t flags = frame->effect_flags;
    if (uint64_t(int64_t(record->lastFlags)) != flags)
        record->dirty = true;
    record->lastFlags = int32_t(uint32_t(flags));

    if (frame->flip || flags == 0) {
        reportDelay(frame);
        return frame;
    }

    bool sizeChanged = false;
    if (frame->width != record->lastWidth || frame->height != record->lastHeight) {
        GLIMR_LOG(LOG_INFO, "lastWidth %d lastHeight %d", int(frame->width), int(frame->height));
        record->lastWidth = frame->width;
        record->lastHeight = frame->height;
        record->holdFrames = kHoldAfterResize;
        record->facesAtResize = record->facesFound;
        sizeChanged = true;
    }

    const bool wasDirty = record->dirty;
    if (record->dirty) {
        GLIMR_LOG(LOG_INFO, "work %d format %d ", int(record->work), int(frame->format));
        if (record->manager != nullptr && record->manager->IsInitSucceed())
            GLIMR_LOG(LOG_INFO, "c->init success");
    }
    if (record->fatal)
        return frame;
    if (!record->work || record->manager == nullptr || !record->manager->IsInitSucceed()) {
        noteFailedStart(record);
        reportDelay(frame);
        return frame;
    }

    if (!record->reportBound) {
        if (std::shared_ptr<glimr::Glimr> core = record->manager->getGlimrCore()) {
            std::shared_ptr<glimr::PerformanceMonitor> monitor = core->getPerformaceMonitor();
            monitor->bindReportProc(reportProfile);
            monitor->setReportPerFrames(kReportPeriod);
        }
        record->reportBound = true;
        obs_user_report("glimr_result", "", 0, 0, 2, 0);
    }

    if (frame->format == VIDEO_FORMAT_I420)
        return frame;
    if ((frame->format == VIDEO_FORMAT_BGRA || frame->format == VIDEO_FORMAT_BGRX) &&
        planeHoldsPicture(frame)) {
        // The mark stays until a frame reaches the SDK, so a change seen
        // only before the SDK had started still applies.
        record->dirty = false;
        record->compat->beforeRender();
        record->manager->runBlockSync(
            [record, wasDirty, frame] { renderFrame(record, wasDirty, frame); });
        record->compat->endRender();
        if (sizeChanged)
            return dropFrame(record, frame);
        if (record->holdFrames > 0 && record->facesAtResize) {
            record->holdFrames--;
            return dropFrame(record, frame);
        }
    }
    reportDelay(frame);
    return frame;
}
