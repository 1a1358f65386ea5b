/*
 * Binds one process-wide object to the face tracker library and turns its records into FaceShape
 * objects. activate sets active_, and hvInitTracker (which returns -3 before that) registers the
 * log callback, initialises the tracker from a model directory and creates a handle. faceDetect
 * runs one tracking call per picture, copies each record's box and id into a new shape, and has
 * fillFace add angles and the point sets that param_.pointSetMask asks for. release destroys the
 * handle and deinitialises, after which faceDetect answers -3 until the next activation. The
 * handle, param_ and active_ are shared by every caller of getInstance.
 */
#include "HVSDKCore.h"

#include <memory>

#include "TimeTrace.h"
#include "quillon/Logger.h"

// The tracker hands its own log lines to the SDK's log.
static void HVLogCallback(const char* text) {
    // The null check keeps a null pointer from reaching the %s conversion.
    QLN_LOGI("HVLogCallback %s", text != nullptr ? text : "");
}

namespace detector {

namespace {

// More faces than any picture holds: a larger count from the tracker is
// cut to this (with a warning) rather than read past its array.
constexpr int kMaxTrackedFaces = 64;

}  // namespace

HVSDKCore* HVSDKCore::getInstance() {
    static HVSDKCore* instance = new HVSDKCore();
    return instance;
}

int HVSDKCore::activate() {
    std::lock_guard<std::mutex> guard(lock_);
    active_ = true;
    return 0;
}

int HVSDKCore::hvInitTracker(const std::string& modelDir) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!active_)
        return -3;
    hv_face_tracker_register_callback(HVLogCallback);
    const int result = hv_face_tracker_init(modelDir.c_str(), "config.ini");
    QLN_LOGD("hv_face_tracker_init : %d", result);
    if (result != 0)
        return -4;
    // A handle is created only when none exists, so a second successful init keeps the current
    // one. release nulls it, so the next init makes a fresh handle.
    if (handle_ == nullptr)
        hv_face_tracker_create_handle(&handle_);
    return 0;
}

int HVSDKCore::setFaceModelParam(const FaceModelParam& param) {
    QLN_LOGD("setFaceModelParam imgScaleRatio = %f, imgWidth = %d, imgHeight = %d",
             double(param.imgScaleRatio), param.imgWidth, param.imgHeight);
    // The whole struct is copied. fillFace reads pointSetMask and extensionScale from it on each
    // later detection.
    param_ = param;
    return 0;
}

float HVSDKCore::getImgScaleRatio() {
    std::lock_guard<std::mutex> guard(lock_);
    return param_.imgScaleRatio;
}

int HVSDKCore::faceDetect(const TrackImage& image, DetectorFace* result, bool /*notFirst*/) {
    if (!active_)
        return -3;
    // The descriptor points into image.pixels without copying them, so the picture must outlive
    // the tracking call.
    const hv_image descriptor{image.pixels.data(), image.width, image.height, image.format};
    hv_face_record* faces = nullptr;
    int count = 0;
    static timeutil::TimeTrace trace("detectSubTrackReal", false);
    trace.begin();
    const int tracked = hv_face_tracker_track(handle_, descriptor, &faces, &count);
    trace.endCount(100);
    if (tracked != 0) {
        // A failed call filled neither the array nor the count: nothing of
        // it is read.
        QLN_LOGD("hv_face_tracker_track: %d, count: %d", tracked, count);
        result->faceCount = 0;
        result->hasFaces = false;
        result->faces.clear();
        if (faces != nullptr)
            hv_face_tracker_release_tracked_faces(faces);
        return 0;
    }
    // A positive count with no array becomes zero faces, so the loop below never indexes a null
    // array.
    if (count > 0 && faces == nullptr) {
        QLN_LOGW("tracker reported %d faces without an array", count);
        count = 0;
    }
    // For example, a count of 70 is cut to 64 shapes. The extra records are not read, and the
    // whole array is still released at the end.
    if (count > kMaxTrackedFaces) {
        QLN_LOGW("tracker reported %d faces, %d are read", count, kMaxTrackedFaces);
        count = kMaxTrackedFaces;
    }
    result->faceCount = count > 0 ? count : 0;
    // A zero or negative count still releases an array if the tracker returned one.
    if (count <= 0) {
        result->hasFaces = false;
        if (faces != nullptr)
            hv_face_tracker_release_tracked_faces(faces);
        return 0;
    }
    result->hasFaces = true;
    // Clearing first keeps faces[i] matched to record i for the fillFace loop below.
    result->faces.clear();
    for (int i = 0; i < count; ++i) {
        auto shape = std::make_shared<FaceShape>();
        for (int k = 0; k < 4; ++k)
            shape->faceRect[k] = float(faces[i].rect[k]);
        shape->faceId = faces[i].face_id;
        result->faces.push_back(std::move(shape));
    }
    // One buffer is reused for every face: fillFace overwrites it and copies it into each
    // requested set.
    auto work = std::make_unique<FaceShapePoint>();
    for (int i = 0; i < count; ++i)
        fillFace(faces[i], result->faces[size_t(i)].get(), work.get());
    // Released only after every read. The shapes hold copied values, not pointers into the array.
    hv_face_tracker_release_tracked_faces(faces);
    return 0;
}

void HVSDKCore::fillFace(const hv_face_record& record, FaceShape* shape, FaceShapePoint* work) {
    // Each angle is negated; for example, a tracker pitch of 5 becomes -5.
    shape->pitch = -record.angles[0];
    shape->yaw = -record.angles[1];
    shape->roll = -record.angles[2];
    buildFacePoints95(record.points, record.scores, work);
    // Bit 1 asks for the 95-point set and bit 2 for the 165-point set. The 95-point copy must be
    // taken before buildFacePoints165 rewrites the work buffer in place.
    if ((param_.pointSetMask & 1) != 0)
        shape->pointSets[kPointSet95] = std::make_shared<FaceShapePoint>(*work);
    if ((param_.pointSetMask & 2) != 0) {
        buildFacePoints165(work, param_.extensionScale);
        shape->pointSets[kPointSet165] = std::make_shared<FaceShapePoint>(*work);
    }
}

int HVSDKCore::alignFace(const TrackImage& /*image*/, DetectorFace* /*result*/) {
    return 0;
}

int HVSDKCore::release() {
    std::lock_guard<std::mutex> guard(lock_);
    // A release before activation, or a second release, does nothing, so deinit runs at most once
    // per activation.
    if (!active_)
        return 0;
    active_ = false;
    if (handle_ != nullptr) {
        hv_face_tracker_destroy_handle(handle_);
        handle_ = nullptr;
    }
    hv_face_tracker_deinit();
    return 0;
}

}  // namespace detector
