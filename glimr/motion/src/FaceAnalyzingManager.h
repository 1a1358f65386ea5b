#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "FaceDetectorFeature.h"

namespace glimr {

// Follows one tracked person: keeps its recent samples, newest first, and
// answers the face-action questions motion templates trigger on (mouth
// open, blinks, nods, head shakes, brow raises, point scores dipping and
// recovering). Distances and scores come from point set 0. Render thread
// only; it holds no lock.
class FaceAnalyzingManager {
public:
    // The first sample is made from the shape; then randomPhase is drawn.
    FaceAnalyzingManager(std::shared_ptr<detector::FaceShape> shape, float width, float height);

    // Nothing for an empty sample. Keeps at most 60 samples: at 60 or more,
    // all but the newest 30 are dropped before the new one goes in front.
    void addFeature(std::shared_ptr<FaceDetectorFeature> sample);
    int32_t getFaceId() const;
    std::shared_ptr<FaceDetectorFeature> getFirstItem() const;
    const detector::FacePoint* getFirstFacePoints(int32_t set) const;
    const float* getFirstFacePointScores(int32_t set) const;
    void getFirstFaceImageSize(float* width, float* height) const;
    void getFirstFaceAngles(float* pitch, float* yaw, float* roll) const;

    // checkAction, cached: a check of the same type within 20 ms of the last
    // computed one returns that result.
    bool checkTrigger(int32_t type);
    // The test of the type on the history as it is; false with no samples.
    bool checkAction(int32_t type);

    bool mouthOpenTest() const;
    bool browRatioTest();
    bool yawSwingTest();
    bool smallMouthTest() const;
    bool blinkTestA();
    bool blinkTestB();
    bool pitchSwingTest();
    bool neverTest() const { return false; }
    bool mouthScoreDipTest();
    bool eyeScoreDipTestA();
    bool eyeScoreDipTestB();
    bool eyesScoreDipTest();
    // Mean over the newest 5 samples (0 with fewer than 3) of the mean
    // score of the points.
    float meanHistoryScore(const std::vector<int32_t>& points) const;

    float randomPhase() const { return randomPhase_; }
    const std::vector<std::shared_ptr<FaceDetectorFeature>>& history() const { return history_; }

    // Tests: the source randomPhase draws from (empty: the system's random
    // device).
    using RandomSource = std::function<uint32_t()>;
    static void setRandomSource(RandomSource source);

private:
    bool blinkTest(int32_t upper, int32_t lower);
    bool scoreDip(float mean, bool* seen);
    void keepNewestOnly();
    float mouthOpenness() const;

    float randomPhase_ = 0;
    std::vector<std::shared_ptr<FaceDetectorFeature>> history_;
    int64_t lastCheckTime_ = 0;
    int64_t firstCheckTime_ = 0;
    int32_t lastCheckType_ = 0;
    bool lastCheckResult_ = false;
    std::shared_ptr<FaceDetectorFeature> newest_;
    bool dipSeenMouth_ = false;
    bool dipSeenEye1_ = false;
    bool dipSeenEye2_ = false;
    bool dipSeenEyes_ = false;
    int32_t dipFireCount_ = 0;
};

}  // namespace glimr
