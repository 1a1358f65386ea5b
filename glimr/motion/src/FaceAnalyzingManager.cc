/*
 * Keeps one tracked face's samples, newest first, in a bounded history and answers numbered
 * trigger types with geometry from point set kSet0 across that history. checkTrigger caches one
 * result for 20 ms and records the time of the first computed check, which the score-dip tests use
 * as a warm-up; checkAction then dispatches to a single test. Several tests change the history
 * when they fire: head swings and brow raises cut it to the newest sample so the same motion is
 * not seen again, and blink tests mark the samples they used. The four dip tests share one firing
 * counter that decides when a region's dip flag clears.
 */
#include "FaceAnalyzingManager.h"

#include <algorithm>
#include <cmath>

#include "RandomPhase.h"
#include "TimeTrace.h"

namespace glimr {

namespace {

// Every distance and mean score in this file reads this point set.
constexpr int32_t kSet0 = detector::kPointSet95;
// The history is cut back to kHistoryKeep once it reaches kHistoryLimit.
constexpr size_t kHistoryLimit = 60;
constexpr size_t kHistoryKeep = 30;
constexpr int64_t kCheckCacheMillis = 20;
constexpr float kDipScore = 0.7f;
constexpr int32_t kDipFiringsBeforeReset = 10;

// Values are the type codes given to checkTrigger; codes not listed, such as 0, 1 or 10, make
// checkAction return false.
enum TriggerType : int32_t {
    kMouthOpen = 2,
    kBrowRaise = 3,
    kBlinkEither = 4,
    kHeadShake = 5,
    kSmallMouth = 6,
    kBlinkA = 7,
    kBlinkB = 8,
    kNod = 9,
    kNever = 11,
    kMouthScoreDip = 12,
    kEyeAScoreDip = 13,
    kEyeBScoreDip = 14,
    kEyesScoreDip = 15,
};

// Point indices in kSet0 for the regions whose mean score the dip tests watch.
const std::vector<int32_t> kMouthOuterPoints = {65, 66, 67, 68, 69, 70, 71, 75, 76, 77, 78, 79};
const std::vector<int32_t> kEyeAPoints = {35, 36, 37, 38, 39, 40, 41, 42, 43};
const std::vector<int32_t> kEyeBPoints = {45, 46, 47, 48, 49, 50, 51, 52, 53};

// Halves away from zero.
int roundedAngle(float degrees) {
    // For example 2.5 gives 3 and -2.5 gives -3.
    return int(std::lround(degrees));
}

double d(const FaceDetectorFeature& sample, int32_t a, int32_t b) {
    return sample.getPointDistance(a, b, kSet0);
}

double browRatio(const FaceDetectorFeature& sample) {
    // Both distances run to point 64, so the ratio does not change with the face's size in the
    // image.
    return d(sample, 26, 64) / d(sample, 24, 64);
}

}  // namespace

void FaceAnalyzingManager::setRandomSource(RandomSource source) {
    // Static: it sets the shared source used by drawRandomPhase and touches no instance.
    setRandomPhaseSource(std::move(source));
}

FaceAnalyzingManager::FaceAnalyzingManager(std::shared_ptr<detector::FaceShape> shape, float width,
                                           float height) {
    auto sample = std::make_shared<FaceDetectorFeature>();
    sample->imageWidth = width;
    sample->imageHeight = height;
    sample->setFace(std::move(shape));
    // Going through addFeature makes the first sample both newest_ and the front of the history.
    addFeature(sample);
    randomPhase_ = drawRandomPhase();
}

void FaceAnalyzingManager::addFeature(std::shared_ptr<FaceDetectorFeature> sample) {
    if (sample == nullptr)
        return;
    newest_ = sample;
    // Inserts go to the front, so resize keeps the newest 30; at 60 entries 30 remain and the new
    // sample makes 31.
    if (history_.size() >= kHistoryLimit)
        history_.resize(kHistoryKeep);
    // Index 0 is always the newest sample; every test reads history_[0] or front() as the current
    // face.
    history_.insert(history_.begin(), std::move(sample));
}

int32_t FaceAnalyzingManager::getFaceId() const {
    return history_.empty() ? -1 : history_.front()->getFaceId();
}

std::shared_ptr<FaceDetectorFeature> FaceAnalyzingManager::getFirstItem() const {
    return history_.empty() ? nullptr : history_.front();
}

const detector::FacePoint* FaceAnalyzingManager::getFirstFacePoints(int32_t set) const {
    return history_.empty() ? nullptr : history_.front()->getPoints(set);
}

const float* FaceAnalyzingManager::getFirstFacePointScores(int32_t set) const {
    return history_.empty() ? nullptr : history_.front()->getPointScores(set);
}

void FaceAnalyzingManager::getFirstFaceImageSize(float* width, float* height) const {
    *width = history_.empty() ? 0 : history_.front()->imageWidth;
    *height = history_.empty() ? 0 : history_.front()->imageHeight;
}

void FaceAnalyzingManager::getFirstFaceAngles(float* pitch, float* yaw, float* roll) const {
    const bool none = history_.empty();
    *pitch = none ? 0 : history_.front()->getPitch();
    *yaw = none ? 0 : history_.front()->getYaw();
    *roll = none ? 0 : history_.front()->getRoll();
}

bool FaceAnalyzingManager::checkTrigger(int32_t type) {
    const int64_t now = timeutil::currentTimeMillis();
    // Only the same type within 20 ms hits the cache; another type in between replaces it, so
    // types 2, 3, 2 within 5 ms compute three times.
    if (now - lastCheckTime_ < kCheckCacheMillis && type == lastCheckType_)
        return lastCheckResult_;
    // lastCheckTime_ is 0 only before the first computed check, so firstCheckTime_ is set once.
    if (lastCheckTime_ == 0)
        firstCheckTime_ = now;
    lastCheckTime_ = now;
    lastCheckType_ = type;
    lastCheckResult_ = checkAction(type);
    return lastCheckResult_;
}

bool FaceAnalyzingManager::checkAction(int32_t type) {
    // The tests below dereference history_.front() without checking, so this early return is what
    // keeps them off an empty history.
    if (history_.empty())
        return false;
    switch (type) {
        case kMouthOpen:
            return mouthOpenTest();
        case kBrowRaise:
            return browRatioTest();
        case kBlinkEither:
            return blinkTestA() || blinkTestB();
        case kHeadShake:
            return yawSwingTest();
        case kSmallMouth:
            return smallMouthTest();
        case kBlinkA:
            return blinkTestA();
        case kBlinkB:
            return blinkTestB();
        case kNod:
            return pitchSwingTest();
        case kNever:
            return neverTest();
        case kMouthScoreDip:
            return mouthScoreDipTest();
        case kEyeAScoreDip:
            return eyeScoreDipTestA();
        case kEyeBScoreDip:
            return eyeScoreDipTestB();
        case kEyesScoreDip:
            return eyesScoreDipTest();
        default:
            return false;
    }
}

float FaceAnalyzingManager::mouthOpenness() const {
    const FaceDetectorFeature& newest = *history_.front();
    const double lip = d(newest, 69, 73);
    // The 81–73 opening against half the 69–73 distance, capped at 5 and scaled to 0..1; e.g. an
    // opening of 2 with a lip distance of 4 gives 2 / 2 = 1, so 0.2. A non-positive lip distance
    // counts as fully open.
    const double ratio = lip <= 0 ? 5.0 : d(newest, 81, 73) / (0.5 * lip);
    return float(std::min(ratio / 5.0, 1.0));
}

bool FaceAnalyzingManager::mouthOpenTest() const {
    const FaceDetectorFeature& newest = *history_.front();
    // Fires when the 73–81 opening is more than a fifth of the 65–66 mouth width.
    return d(newest, 73, 81) > 0.2 * d(newest, 65, 66);
}

bool FaceAnalyzingManager::smallMouthTest() const {
    const FaceDetectorFeature& newest = *history_.front();
    const double width = d(newest, 65, 66);
    // Needs a face within 25° of yaw, an openness under 0.5 and an opening of at least a fifth of
    // the width; a width of zero or less passes that last condition.
    return std::fabs(newest.getYaw()) < 25 && mouthOpenness() < 0.5f &&
           (width <= 0 || d(newest, 73, 81) / width >= 0.2);
}

void FaceAnalyzingManager::keepNewestOnly() {
    // Only reached after checkAction has seen a non-empty history, so the newest sample stays;
    // newest_ is not touched.
    history_.resize(1);
}

bool FaceAnalyzingManager::browRatioTest() {
    // Fires if any older sample's ratio is at least 1.04 times the newest's; e.g. a newest ratio
    // of 1.00 needs an older one of 1.04. A single sample never fires.
    const double threshold = 1.04 * browRatio(*history_.front());
    for (size_t i = 1; i < history_.size(); ++i) {
        if (browRatio(*history_[i]) >= threshold) {
            keepNewestOnly();
            return true;
        }
    }
    return false;
}

bool FaceAnalyzingManager::yawSwingTest() {
    if (history_.size() < 2)
        return false;
    // Sums the rises and falls of rounded yaw between neighbours in the newest 10 samples; e.g.
    // newest-first yaws 0, 5, 0 give up 5 and down 5, total 10, which fires.
    const size_t n = std::min<size_t>(history_.size(), 10);
    int prev = roundedAngle(history_[0]->getYaw());
    int up = 0;
    int down = 0;
    for (size_t i = 1; i < n; ++i) {
        const int c = roundedAngle(history_[i]->getYaw());
        if (c > prev)
            up += c - prev;
        if (c < prev)
            down += prev - c;
        prev = c;
    }
    if (up >= 4 && down >= 4 && up + down >= 10) {
        keepNewestOnly();
        return true;
    }
    return false;
}

bool FaceAnalyzingManager::pitchSwingTest() {
    if (history_.size() < 2)
        return false;
    const size_t n = std::min<size_t>(history_.size(), 10);
    int prev = roundedAngle(history_[0]->getPitch());
    int up = 0;
    int down = 0;
    // Backwards in time: the recent samples may only rise, the older ones
    // only fall.
    for (size_t i = 1; i < n; ++i) {
        const int c = roundedAngle(history_[i]->getPitch());
        // Falls count only while no rise has been counted, and a rise is still added while up is 8
        // or less, so up can pass 8 by one step. E.g. newest-first pitches 0, -2, -4, 1, 5 give
        // down 4 then up 9, total 13, and fire.
        if (c > prev) {
            if (up > 8)
                break;
            up += c - prev;
        }
        if (c < prev) {
            if (up > 0)
                break;
            down += prev - c;
        }
        prev = c;
    }
    if (up >= 3 && down >= 2 && up + down >= 10) {
        keepNewestOnly();
        return true;
    }
    return false;
}

bool FaceAnalyzingManager::blinkTestA() {
    return blinkTest(37, 41);
}

bool FaceAnalyzingManager::blinkTestB() {
    return blinkTest(47, 51);
}

bool FaceAnalyzingManager::blinkTest(int32_t upper, int32_t lower) {
    // Needs 5 of the newest 15 samples, finds the smallest and largest eyelid distance among
    // samples not yet used, gives up if pitch varied by 5° or more, and fires when smallest /
    // largest is at or under the threshold.
    const size_t n = std::min<size_t>(history_.size(), 15);
    if (n < 5)
        return false;
    // With every sample already used no candidate replaces these, so the ratio is 100 / 0.01 =
    // 10000 and the test fails.
    double minD = 100;
    double maxD = 0.01;
    float minPitch = 100;
    float maxPitch = -100;
    float pitch0 = 0;
    FaceDetectorFeature* minSample = nullptr;
    FaceDetectorFeature* maxSample = nullptr;
    for (size_t i = 0; i < n; ++i) {
        FaceDetectorFeature& sample = *history_[i];
        const double distance = d(sample, upper, lower);
        if (distance < minD && !sample.usedForBlink) {
            minD = distance;
            minSample = &sample;
        }
        if (distance > maxD && !sample.usedForBlink) {
            maxD = distance;
            maxSample = &sample;
        }
        const float pitch = sample.getPitch();
        minPitch = std::min(minPitch, pitch);
        maxPitch = std::max(maxPitch, pitch);
        if (i == 0)
            pitch0 = pitch;
    }
    if (maxPitch - minPitch >= 5)
        return false;
    // The threshold rises from 0.65 to 0.75 as the newest pitch goes from -5 to -20; e.g. pitch
    // -12.5 gives (7.5 / 15) = 0.5, so 0.70.
    const double threshold = 0.65 + 0.1 * std::clamp((-5.0 - pitch0) / 15.0, 0.0, 1.0);
    // Written negated so that a NaN ratio also returns false.
    if (!(threshold >= minD / maxD))
        return false;
    // Marking both samples stops a later call from building a blink on them again.
    if (minSample != nullptr)
        minSample->usedForBlink = true;
    if (maxSample != nullptr)
        maxSample->usedForBlink = true;
    return true;
}

float FaceAnalyzingManager::meanHistoryScore(const std::vector<int32_t>& points) const {
    if (history_.size() < 3)
        return 0;
    const size_t n = std::min<size_t>(history_.size(), 5);
    float sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += history_[i]->getMeanPointScore(points, kSet0);
    // n is between 3 and 5 here, never 0.
    return sum / float(n);
}

// One region's dip and recovery: a mean below the mark sets the flag; a
// recovered mean with the flag set fires, and the shared counter decides
// when the flag goes.
bool FaceAnalyzingManager::scoreDip(float mean, bool* seen) {
    // A mean of exactly kDipScore neither sets the flag nor fires. The counter is shared by all
    // dip tests: ten firings in any region count it up, and the eleventh clears this region's flag
    // and the counter, so this region needs a new dip before firing again.
    if (mean < kDipScore) {
        *seen = true;
        return false;
    }
    if (!(*seen && mean > kDipScore))
        return false;
    if (dipFireCount_ >= kDipFiringsBeforeReset) {
        *seen = false;
        dipFireCount_ = 0;
    } else {
        ++dipFireCount_;
    }
    return true;
}

bool FaceAnalyzingManager::mouthScoreDipTest() {
    // No firing for a second after the first computed check; if checkAction is called without
    // checkTrigger, firstCheckTime_ is still 0 and the wait has already passed.
    if (timeutil::currentTimeMillis() - firstCheckTime_ < 1000)
        return false;
    return scoreDip(meanHistoryScore(kMouthOuterPoints), &dipSeenMouth_);
}

bool FaceAnalyzingManager::eyeScoreDipTestA() {
    if (float(timeutil::currentTimeMillis() - firstCheckTime_) < 1.0f)
        return false;
    return scoreDip(meanHistoryScore(kEyeAPoints), &dipSeenEye1_);
}

bool FaceAnalyzingManager::eyeScoreDipTestB() {
    if (float(timeutil::currentTimeMillis() - firstCheckTime_) < 1.0f)
        return false;
    return scoreDip(meanHistoryScore(kEyeBPoints), &dipSeenEye2_);
}

bool FaceAnalyzingManager::eyesScoreDipTest() {
    if (float(timeutil::currentTimeMillis() - firstCheckTime_) < 1.5f)
        return false;
    const float meanA = meanHistoryScore(kEyeAPoints);
    const float meanB = meanHistoryScore(kEyeBPoints);
    // Both eyes must be below the mark together to set the flag and above it together to fire; the
    // shared counter is handled as in scoreDip.
    if (meanA < kDipScore && meanB < kDipScore)
        dipSeenEyes_ = true;
    if (!(dipSeenEyes_ && meanA > kDipScore && meanB > kDipScore))
        return false;
    if (dipFireCount_ >= kDipFiringsBeforeReset) {
        dipSeenEyes_ = false;
        dipFireCount_ = 0;
    } else {
        ++dipFireCount_;
    }
    return true;
}

}  // namespace glimr
