// The recogniser's whole frame at 1280x720 BGRA with detection,
// segmentation and a gesture (preparing the detection and the NV12
// recognition frames, posting the two tasks with their frame copies,
// waiting for "kmn_thread", handing the results over, matching the face)
// against a named outside reference doing the same work: libyuv making the
// same two frames (scaled BGRA for the tracker as BGR24, scaled NV12), two
// copies of the NV12 frame, the tracker on the calling thread and the
// segmentation and gesture calls on one plain worker thread
// (peers::PlainTaskQueue), waited for. Both call the same engines (the
// stand-ins), so the ratio is what our plumbing costs against the plainest
// code that does the same. The two run frame by frame in turn within each
// round; figures and ratio are the median and range over the rounds.
#include <libyuv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <vector>

#include "CameraImageRecognizer.h"
#include "GlimrResourceRoot.h"
#include "ImagePrefixProcessor.h"
#include "hv_face_tracker.h"
#include "kmn.h"
#include "kmn_script.h"
#include "peers/facetracker.h"
#include "peers/files.h"
#include "peers/stats.h"
#include "peers/task_queue.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRounds = 9;
constexpr int kFrames = 60;

using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The reference: the same engines (the stand-ins) called as the bindings
// call them, on frames libyuv makes, inference on one plain worker thread.
class PlainPipeline {
public:
    bool open(const std::string& trackerDir, const std::string& model) {
        if (hv_face_tracker_init(trackerDir.c_str(), "config.ini") != 0 ||
            hv_face_tracker_create_handle(&tracker_) != 0)
            return false;
        KMNInitParam param;
        return KMNGetInitParam4CPU(0, &param) == 0 && KMNInitialize(&param, &context_) == 0 &&
               KMNHumanSegmentCreate(context_, model.c_str(), 2, &segmenter_) == 0 &&
               KMNGestureRecognizorCreate(context_, model.c_str(), 1, 2, &recognizer_) == 0;
    }
    void close() {
        KMNHumanSegmentDestroy(segmenter_);
        KMNGestureRecognizorDestroy(recognizer_);
        KMNUninitialize(context_);
        hv_face_tracker_destroy_handle(tracker_);
    }
    // The sizes the recogniser prepares for, taken from its first frame.
    void sizeLike(const grimg::GRFrame& detection, const grimg::GRFrame& recognition) {
        detectionWidth_ = detection.width;
        detectionHeight_ = detection.height;
        width_ = recognition.width;
        height_ = recognition.height;
        scaled_.resize(size_t(detectionWidth_) * detectionHeight_ * 4);
        bgr_.resize(size_t(detectionWidth_) * detectionHeight_ * 3);
        recognitionScaled_.resize(size_t(width_) * height_ * 4);
        nv12_.resize(size_t(width_) * height_ * 3 / 2);
        segmentCopy_.resize(nv12_.size());
        gestureCopy_.resize(nv12_.size());
        mask_.resize(size_t(width_) * height_);
    }
    // The reference's frame: libyuv prepares, the worker runs segmentation
    // and gesture on copies while this thread tracks.
    bool frame(const uint8_t* bgra, int width, int height, peers::PlainTaskQueue& worker) {
        libyuv::ARGBScale(bgra, width * 4, width, height, recognitionScaled_.data(), width_ * 4,
                          width_, height_, libyuv::kFilterNone);
        uint8_t* uv = nv12_.data() + size_t(width_) * height_;
        libyuv::ARGBToNV12(recognitionScaled_.data(), width_ * 4, nv12_.data(), width_, uv, width_,
                           width_, height_);
        std::memcpy(segmentCopy_.data(), nv12_.data(), nv12_.size());
        std::memcpy(gestureCopy_.data(), nv12_.data(), nv12_.size());
        std::promise<bool> inferred;
        worker.post([this, &inferred] { inferred.set_value(infer()); });
        libyuv::ARGBScale(bgra, width * 4, width, height, scaled_.data(), detectionWidth_ * 4,
                          detectionWidth_, detectionHeight_, libyuv::kFilterNone);
        libyuv::ARGBToRGB24(scaled_.data(), detectionWidth_ * 4, bgr_.data(), detectionWidth_ * 3,
                            detectionWidth_, detectionHeight_);
        const bool tracked = track();
        return inferred.get_future().get() && tracked;
    }

private:
    bool track() {
        hv_face_record* faces = nullptr;
        int count = 0;
        const hv_image image{bgr_.data(), detectionWidth_, detectionHeight_, HV_IMAGE_BGR24};
        if (hv_face_tracker_track(tracker_, image, &faces, &count) != 0 || count != 1)
            return false;
        hv_face_tracker_release_tracked_faces(faces);
        return true;
    }
    bool infer() {
        int32_t rect[4];
        char label[KMN_LABEL_BYTES];
        double score = 0;
        return KMNHumanSegmentProcess(segmenter_, segmentCopy_.data(), width_, height_, 6, 0,
                                      mask_.data()) == 0 &&
               KMNGestureRecognizorProcess(recognizer_, gestureCopy_.data(), width_, height_, 6,
                                           0) == 0 &&
               KMNGestureRecognizorGetRect(recognizer_, rect) == 0 &&
               KMNGestureRecognizorGetGestureLabelInfo(recognizer_, label, &score) == 0;
    }

private:
    hv_face_tracker_handle tracker_ = nullptr;
    KMNContext context_ = nullptr;
    KMNHumanSegmentHandle segmenter_ = nullptr;
    KMNGestureRecognizorHandle recognizer_ = nullptr;
    std::vector<uint8_t> scaled_;
    std::vector<uint8_t> bgr_;
    std::vector<uint8_t> recognitionScaled_;
    std::vector<uint8_t> nv12_;
    std::vector<uint8_t> segmentCopy_;
    std::vector<uint8_t> gestureCopy_;
    std::vector<float> mask_;
    int detectionWidth_ = 0;
    int detectionHeight_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace

int main() {
    unsetenv("PAVOK_FACETRACKER_DIR");
    unsetenv("PAVOK_KMN_DIR");
    peers::TempDir root;
    const std::string trackerDir = root.File("heliq/face-tracker/models");
    if (!peers::MakeFolders(trackerDir) || !peers::MakeFolders(root.File("kmn/hand")) ||
        !peers::MakeFolders(root.File("kmn/humansegment")) ||
        !peers::WriteText(root.File("kmn/humansegment/model"), "m") ||
        !peers::WriteText(root.File("kmn/hand/gesturerecognizor_model"), "m")) {
        std::fprintf(stderr, "cannot write the resource root\n");
        return 1;
    }
    peers::WriteFaceTracker(trackerDir, "script",
                            peers::FaceTrackerScript().Step().Face("id=1 cx=0.5 cy=0.5 size=0.2"));
    kmn_script_set("gesture=ok score=0.98 rect=0.3,0.3,0.2,0.3\n");
    glimr::setResourceRoot(root.path() + "/");

    GlimrUserData userData;
    userData.featureFlags = 1 | 4 | 8;
    glimr::CameraImageRecognizer recognizer;
    recognizer.init(&userData);
    PlainPipeline plain;
    if (!plain.open(trackerDir, root.File("kmn/humansegment/model"))) {
        std::fprintf(stderr, "the stand-ins refused their set-up\n");
        return 1;
    }

    std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
    for (size_t i = 0; i < bgra.size(); ++i)
        bgra[i] = uint8_t(i * 7 + (i >> 12));
    auto processor = recognizer.getImagePrefixProcessor();
    auto frame = [&] {
        processor->setSource(bgra.data(), kWidth, kHeight, grimg::kGRFormatBGRA);
        processor->process(0, grimg::kGRFormatRGBA, true, 0, 0);
        processor->process(1, grimg::kGRFormatNV12, true, 0, 360);
        recognizer.detect();
        recognizer.postHandGesture();
        recognizer.Segment();
        recognizer.WaitComplete();
    };
    frame();
    plain.sizeLike(*processor->getResult(0), *processor->getResult(1));
    if (recognizer.faceCount() != 1 || recognizer.getHumanSegmentResult() == nullptr) {
        std::fprintf(stderr, "the recogniser found no face or made no mask\n");
        return 1;
    }

    peers::PlainTaskQueue worker;
    peers::Comparison samples;
    for (int round = 0; round < kRounds; ++round) {
        double ours = 0, reference = 0;
        for (int i = 0; i < kFrames; ++i) {
            Clock::time_point start = Clock::now();
            frame();
            ours += microsecondsSince(start);
            start = Clock::now();
            if (!plain.frame(bgra.data(), kWidth, kHeight, worker)) {
                std::fprintf(stderr, "round %d: a stand-in call failed\n", round);
                return 1;
            }
            reference += microsecondsSince(start);
        }
        samples.Add(ours / kFrames, reference / kFrames);
    }
    plain.close();
    std::printf(
        "1280x720 BGRA frame, one face, segmentation and a gesture, %d rounds of %d frames "
        "taken in turn:\n",
        kRounds, kFrames);
    samples.Print("recogniser, whole frame", "libyuv + one plain worker thread, same engines",
                  "recogniser / reference", 1, "us", 2);
    glimr::setResourceRoot("");
    return 0;
}
