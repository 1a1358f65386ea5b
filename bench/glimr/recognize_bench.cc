// The recogniser's own work per 1280x720 BGRA frame with detection,
// segmentation and a gesture (preparing the detection and the NV12
// recognition frames, posting the two tasks with their frame copies,
// waiting for "kmn_thread", handing the results over, matching the face)
// against the stand-ins' own processing of the same prepared frames
// (one tracker call, one segmentation, one gesture recognition with its
// two getters), called directly. The recogniser's own work is its frame
// time less the stand-ins' time; the figures and the ratio are the median
// and range over the rounds, the two measured in turn.
#include <libyuv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "CameraImageRecognizer.h"
#include "Glimr.h"
#include "ImagePrefixProcessor.h"
#include "hv_face_tracker.h"
#include "kmn.h"
#include "kmn_script.h"
#include "peers/facetracker.h"
#include "peers/files.h"
#include "peers/stats.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRounds = 9;
constexpr int kFrames = 60;

using Clock = std::chrono::steady_clock;

double microsecondsPerFrame(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFrames;
}

// The stand-ins called as the bindings call them, on copies of the frames
// the recogniser prepared.
class StandIns {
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
    void take(const grimg::GRFrame& detection, const grimg::GRFrame& recognition) {
        bgr_.resize(size_t(detection.width) * detection.height * 3);
        libyuv::ARGBToRGB24(detection.data[0], detection.stride[0], bgr_.data(),
                            detection.width * 3, detection.width, detection.height);
        detectionWidth_ = detection.width;
        detectionHeight_ = detection.height;
        width_ = recognition.width;
        height_ = recognition.height;
        nv12_.assign(recognition.data[0], recognition.data[0] + size_t(width_) * height_ * 3 / 2);
        mask_.resize(size_t(width_) * height_);
    }
    bool run() {
        hv_face_record* faces = nullptr;
        int count = 0;
        const hv_image image{bgr_.data(), detectionWidth_, detectionHeight_, HV_IMAGE_BGR24};
        if (hv_face_tracker_track(tracker_, image, &faces, &count) != 0 || count != 1)
            return false;
        hv_face_tracker_release_tracked_faces(faces);
        int32_t rect[4];
        char label[KMN_LABEL_BYTES];
        double score = 0;
        return KMNHumanSegmentProcess(segmenter_, nv12_.data(), width_, height_, 6, 0,
                                      mask_.data()) == 0 &&
               KMNGestureRecognizorProcess(recognizer_, nv12_.data(), width_, height_, 6, 0) == 0 &&
               KMNGestureRecognizorGetRect(recognizer_, rect) == 0 &&
               KMNGestureRecognizorGetGestureLabelInfo(recognizer_, label, &score) == 0;
    }

private:
    hv_face_tracker_handle tracker_ = nullptr;
    KMNContext context_ = nullptr;
    KMNHumanSegmentHandle segmenter_ = nullptr;
    KMNGestureRecognizorHandle recognizer_ = nullptr;
    std::vector<uint8_t> bgr_;
    std::vector<uint8_t> nv12_;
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
    glimr::Glimr::SetResourceRoot(root.path() + "/");

    GlimrUserData userData;
    userData.featureFlags = 1 | 4 | 8;
    glimr::CameraImageRecognizer recognizer;
    recognizer.init(&userData);
    StandIns standIns;
    if (!standIns.open(trackerDir, root.File("kmn/humansegment/model"))) {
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
    standIns.take(*processor->getResult(0), *processor->getResult(1));
    if (recognizer.faceCount() != 1 || recognizer.getHumanSegmentResult() == nullptr) {
        std::fprintf(stderr, "the recogniser found no face or made no mask\n");
        return 1;
    }

    std::vector<double> whole, own, engines, ratio;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kFrames; ++i)
            frame();
        const double recognise = microsecondsPerFrame(start);
        start = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            if (!standIns.run()) {
                std::fprintf(stderr, "round %d: a stand-in call failed\n", round);
                return 1;
            }
        }
        const double standInTime = microsecondsPerFrame(start);
        whole.push_back(recognise);
        engines.push_back(standInTime);
        own.push_back(recognise - standInTime);
        ratio.push_back((recognise - standInTime) / standInTime);
    }
    standIns.close();
    std::printf(
        "1280x720 BGRA frame, one face, segmentation and a gesture, %d rounds of %d frames:\n",
        kRounds, kFrames);
    std::printf("  recogniser, whole frame                           %s\n",
                peers::Describe(peers::Summarize(whole), 1, "us").c_str());
    std::printf("  stand-ins' own processing (tracker, kmn, kmn)     %s\n",
                peers::Describe(peers::Summarize(engines), 1, "us").c_str());
    std::printf("  recogniser's own work (whole less stand-ins)      %s\n",
                peers::Describe(peers::Summarize(own), 1, "us").c_str());
    std::printf("  ratio own work / stand-ins                        %s\n",
                peers::Describe(peers::Summarize(ratio), 3).c_str());
    glimr::Glimr::SetResourceRoot("");
    return 0;
}
