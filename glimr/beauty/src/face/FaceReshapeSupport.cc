/*
 * Keeps one record per person across frames, feeds the face adjust program and fades the template
 * deformations. updatePeopleFaces matches each frame's persons to records by their newest sample,
 * ages every record and drops stale ones; collectPeopleFaces then turns the records into persons
 * and weights that fall from 1 towards 0 as a record goes unmatched. computeFaceAdjustStrengths
 * and computeFaceAdjustPositions fill the program's 23 strengths and 23 four-float region rows in
 * one fixed order. The fade functions and grid strip builders are independent helpers that only
 * read their arguments.
 */
#include "FaceReshapeSupport.h"

#include <algorithm>
#include <cmath>

#include "FaceAnalyzingManager.h"
#include "FaceDetectorFeature.h"
#include "Vec2.h"

namespace glimr {

namespace {

// A record unmatched this many frames in a row is dropped.
constexpr int32_t kForgetAfterFrames = 9;

// The adjust program's entries: which strength code each carries and the
// coefficient that puts the user's -1..1 into the program's range.
struct StrengthEntry {
    int32_t code;
    float coefficient;
};
// The position in this table is the output index in computeFaceAdjustStrengths, so the order must
// match the program's entries, not the code values.
constexpr StrengthEntry kStrengthEntries[kFaceAdjustEntryCount] = {
    {201, -0.32f}, {203, -0.3f}, {202, -0.4f}, {205, 0.1f},  {204, 1.6f},  {301, 0.6f},
    {302, 1.0f},   {303, 0.8f},  {305, 0.8f},  {304, -2.0f}, {401, -0.3f}, {402, -0.38f},
    {403, -0.8f},  {404, -1.0f}, {405, 3.0f},  {2, 1.0f},    {502, 0.6f},  {501, 0.9f},
    {503, 0.17f},  {1, 0.12f},   {4, 0.17f},   {3, 2.0f},    {5, 0.17f},
};

// Yaw beyond this (radians, about 47.86 degrees) widens the forehead no more.
constexpr double kForeheadYawLimit = 0.8353981;

constexpr double kDegrees = M_PI / 180.0;

using Vec = Vec2;

// Widens the float point to the double vector all region maths uses.
Vec at(const GRPoint* points, int index) {
    return {points[index].x, points[index].y};
}
// The direction from a to b turned a quarter clockwise on screen.
double across(Vec a, Vec b) {
    return std::atan2(b.y - a.y, b.x - a.x) + M_PI / 2;
}
// Averages points first..last, both ends included: 19..26 averages eight points.
Vec mean(const GRPoint* points, int first, int last) {
    Vec sum{0, 0};
    for (int i = first; i <= last; ++i)
        sum = sum + at(points, i);
    return (1.0 / double(last - first + 1)) * sum;
}

// Writes the region vectors in table order, each group of four as one row.
class RegionWriter {
public:
    RegionWriter(float* out, double width, double height) : out_(out), w_(width), h_(height) {}
    void put(double a, double b, double c, double d) {
        out_[next_++] = float(a);
        out_[next_++] = float(b);
        out_[next_++] = float(c);
        out_[next_++] = float(d);
    }
    double x(double v) const { return v / w_; }
    double y(double v) const { return v / h_; }

private:
    float* out_;
    double w_;
    double h_;
    int next_ = 0;
};

}  // namespace

// ---- people ----------------------------------------------------------------------------

void FaceInfoOfPeople::addSample(const std::shared_ptr<FaceDetectorFeature>& sample) {
    // A null sample is ignored, so callers can pass a failed lookup straight in.
    if (!sample)
        return;
    samples.push_back(sample);
    if (samples.size() > kMaxSamples)
        samples.erase(samples.begin());
}

// Back to -1 so the increment at the end of updatePeopleFaces leaves a freshly matched record at
// 0.
void FaceInfoOfPeople::reset() {
    clearSamples();
    missedFrames = -1;
}

std::shared_ptr<FaceDetectorFeature> FaceInfoOfPeople::lastSample() const {
    return samples.empty() ? nullptr : samples.back();
}

void FaceInfoOfPeople::collapseSamples() {
    if (samples.empty())
        return;
    // Walks from the newest back; when no sample matches, kept stays null and addSample leaves the
    // history empty.
    const std::shared_ptr<FaceDetectorFeature> oldest = samples.front();
    std::shared_ptr<FaceDetectorFeature> kept;
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        if (oldest->isSameFace(**it)) {
            kept = *it;
            break;
        }
    }
    samples.clear();
    addSample(kept);
}

namespace {

std::shared_ptr<FaceInfoOfPeople> matchingRecord(const FaceDetectorFeature& newest,
                                                 const PeopleList& people) {
    // The first record whose newest sample is the same face wins; a record with an empty history
    // never matches.
    for (const auto& record : people) {
        const std::shared_ptr<FaceDetectorFeature> last = record->lastSample();
        if (last && newest.isSameFace(*last))
            return record;
    }
    return nullptr;
}

}  // namespace

// Because every record is incremented after matching, a record matched this frame ends at 0 and
// one seen in the previous frame but not this one ends at 1.
void updatePeopleFaces(const PersonList& frame, PeopleList& people) {
    for (const auto& person : frame) {
        const std::shared_ptr<FaceDetectorFeature> newest =
            person ? person->getFirstItem() : nullptr;
        if (!newest)
            continue;
        std::shared_ptr<FaceInfoOfPeople> record = matchingRecord(*newest, people);
        if (!record) {
            record = std::make_shared<FaceInfoOfPeople>();
            people.push_back(record);
        } else if (record->missedFrames > 0) {
            record->reset();
        }
        record->person = person;
        record->addSample(newest);
    }
    // Records at 1..8 are collapsed to one sample; at 9 they are removed below.
    for (const auto& record : people) {
        ++record->missedFrames;
        if (record->missedFrames > 0 && record->missedFrames < kForgetAfterFrames)
            record->collapseSamples();
    }
    people.erase(std::remove_if(people.begin(), people.end(),
                                [](const std::shared_ptr<FaceInfoOfPeople>& record) {
                                    return record->missedFrames >= kForgetAfterFrames;
                                }),
                 people.end());
}

// persons and weights are appended to, not cleared. Weight example: missedFrames 8 gives x =
// 0.889, t = 0.877, smoothStep 0.958, weight about 0.04; missedFrames 0 gives weight 1.
void collectPeopleFaces(const PersonList& frame, PeopleList& people, PersonList& persons,
                        std::vector<float>& weights) {
    updatePeopleFaces(frame, people);
    for (const auto& record : people) {
        const std::shared_ptr<FaceAnalyzingManager>& person = record->person;
        // A person the tracker has lost is given its record's last sample so it can still be drawn
        // while fading.
        if (!person->getFirstItem())
            person->addFeature(record->lastSample());
        persons.push_back(person);
        weights.push_back(
            1.0f - smoothStep(0.1f, 1.0f, float(record->missedFrames) / float(kForgetAfterFrames)));
    }
}

// Hermite ease, 3t² - 2t³ with t clamped to 0..1; x = 0.55 between 0.1 and 1 gives t = 0.5 and
// 0.5.
float smoothStep(float edge0, float edge1, float x) {
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// ---- adjust pass ------------------------------------------------------------------------

void computeFaceAdjustStrengths(float* out, const FaceAdjustStrengths& map) {
    for (int i = 0; i < kFaceAdjustEntryCount; ++i) {
        const StrengthEntry& entry = kStrengthEntries[i];
        const auto found = map.find(entry.code);
        // Example: code 1 at 0.5 gives 0.06, raised to 0.069 below; code 404 at 0.5 gives -0.5,
        // deepened to -0.7.
        float v = (found == map.end() ? 0.0f : found->second) * entry.coefficient;
        if ((entry.code == 1 || entry.code == 4) && v > 0)
            v *= 1.15f;
        else if (entry.code == 3 && v > 0)
            v *= 1.5f;
        else if (entry.code == 402 && v < 0)
            v *= 0.8f;
        else if (entry.code == 404 && v < 0)
            v *= 1.4f;
        out[i] = v;
    }
}

void computeFaceAdjustPositions(const GRPoint* p, float width, float height, float* out,
                                float pitchDegrees, float yawDegrees, float* angles) {
    RegionWriter r(out, width, height);
    auto P = [p](int i) { return at(p, i); };
    const Vec E = mid(P(55), P(63));
    const Vec B = mid(P(23), P(31));
    const Vec N = mid(P(56), P(62));
    const Vec M = 0.25 * (P(67) + P(71) + P(75) + P(79));
    const double mw = r.x(dist(P(65), P(66)));
    const double mh = r.y(dist(P(69), P(77)));
    const Vec jawA = mid(P(4), P(5));
    const Vec jawB = mid(P(13), P(14));
    const Vec noseBase = mid(P(57), P(61));

    // Each row is four floats; the first rows hold the two eyes' width, height and centre.
    r.put(r.x(dist(P(35), P(39))), r.y(dist(P(37), P(41))), r.x(P(43).x), r.y(P(43).y));
    r.put(r.x(dist(P(45), P(49))), r.y(dist(P(47), P(51))), r.x(P(53).x), r.y(P(53).y));
    const Vec bridge = mid(P(59), E);
    r.put(r.x(bridge.x), r.y(bridge.y), r.x(dist(P(57), P(61))), r.y(dist(E, P(59))));
    // An all-zero row keeps the later rows at their table positions.
    r.put(0, 0, 0, 0);
    r.put(r.x(P(64).x), r.y(P(64).y), r.x((dist(P(57), P(61)) + dist(P(56), P(62))) / 2),
          r.y(dist(N, P(59))));
    r.put(r.x(noseBase.x), r.y(noseBase.y), r.x(M.x), r.y(M.y));
    const double jawReach =
        std::min({dist(M, P(4)), dist(M, P(5)), dist(M, P(13)), dist(M, P(14))});
    // Mouth-region size: width not below three quarters of the mouth width nor above it, height
    // capped by the mouth height.
    r.put(std::min(mw, std::max(0.75 * mw, r.x(jawReach))),
          std::min(mh, r.y(std::min(0.9 * dist(M, P(9)), dist(M, P(59))))), mw / 3,
          r.y(dist(P(2), P(8))));
    r.put(mw / 3, r.y(dist(P(10), P(16))), r.x(jawA.x), r.y(jawA.y));
    r.put(r.x(jawB.x), r.y(jawB.y), across(P(1), P(8)), across(P(10), P(17)));
    r.put(r.x(P(65).x), r.y(P(65).y), r.x(P(66).x), r.y(P(66).y));
    r.put(r.x((P(4).x + P(14).x) / 2), r.y(0.6 * P(4).y + 0.4 * P(14).y), r.x(dist(P(3), P(15))),
          r.y(dist(P(9), P(59))));
    const Vec browA = mean(p, 19, 26);
    const Vec browB = mean(p, 27, 34);
    r.put(r.x(dist(P(19), P(23))), r.y(dist(P(21), P(25))), r.x(browA.x), r.y(browA.y));
    r.put(r.x(dist(P(27), P(31))), r.y(dist(P(29), P(33))), r.x(browB.x), r.y(browB.y));
    const Vec temples = mid(P(1), P(17));
    r.put(r.x(dist(P(0), P(18))), r.y(1.1 * dist(P(9), B)), r.x(temples.x), r.y(temples.y));
    const Vec cheekA = 0.07 * N + 0.93 * jawA;
    const Vec cheekB = 0.07 * N + 0.93 * jawB;
    r.put(r.x(dist(P(2), P(57))), r.y(dist(P(1), P(8))), r.x(cheekA.x), r.y(cheekA.y));
    r.put(r.x(dist(P(16), P(61))), r.y(dist(P(10), P(16))), r.x(cheekB.x), r.y(cheekB.y));
    r.put(r.x(N.x), r.y(N.y), across(P(2), P(8)), across(P(10), P(16)));

    // The forehead region above the contour ends, widened as the head turns
    // and shifted towards the side that turns away.
    const double yc =
        std::clamp(double(yawDegrees) * kDegrees, -kForeheadYawLimit, kForeheadYawLimit);
    // With the clamp, c stays at or above about 0.67, so the divisions by c and 2c below stay
    // finite and widen the forehead by at most about 1.49 times.
    const double c = std::cos(yc);
    // k runs 0..1 as yaw runs from -limit to +limit; at yaw 0, k = 0.5 and c = 1, so the x below
    // is the midpoint of A and Z.
    const double k = (yc + kForeheadYawLimit) / (2 * kForeheadYawLimit);
    // S points from the mid contour row up to the contour ends; A and Z sit 1.5 S above points 0
    // and 18.
    const Vec S = mid(P(0), P(18)) - mid(P(3), P(15));
    const Vec A = P(0) + 1.5 * S;
    const Vec Z = P(18) + 1.5 * S;
    r.put(r.x(dist(P(0), P(18))) / c, r.y(dist(mid(P(3), P(15)), mid(P(0), P(18)))),
          r.x((A.x + (Z.x - A.x) / (2 * c)) * (1 - k) + (Z.x + (A.x - Z.x) / (2 * c)) * k),
          r.y((A.y + Z.y) / 2));

    const Vec templeA = mid(P(0), P(1));
    const Vec templeB = mid(P(17), P(18));
    r.put(r.x(dist(P(0), P(35))), r.y(dist(P(0), P(2))), r.x(templeA.x), r.y(templeA.y));
    r.put(r.x(dist(P(18), P(45))), r.y(dist(P(16), P(18))), r.x(templeB.x), r.y(templeB.y));
    r.put(across(P(0), P(2)), across(P(16), P(18)), r.x(dist(P(0), P(35))), r.y(dist(P(0), P(3))));
    r.put(r.x(P(1).x), r.y(P(1).y), across(P(0), P(3)), across(P(15), P(18)));
    r.put(r.x(dist(P(18), P(45))), r.y(dist(P(15), P(18))), r.x(P(17).x), r.y(P(17).y));

    angles[0] = float(double(pitchDegrees) * kDegrees);
    angles[1] = float(double(yawDegrees) * kDegrees);
    // Angle of the line between the two eye row centres, in radians, screen y downwards.
    angles[2] = float(std::atan2(P(53).y - P(43).y, P(53).x - P(43).x));
}

// ---- mesh pass fades ----------------------------------------------------------------------

float applyStrengthCurve(float value, int32_t curveType) {
    // Example for type 2: 0.2 gives 0.125, 0.4 gives 0.25, 0.7 gives 0.625.
    if (curveType != 2 || value < 0.0f || value > 1.0f)
        return value;
    if (value <= 0.4f)
        return evaluateLine(value, {0.0f, 0.0f}, {0.4f, 0.25f});
    return evaluateLine(value, {0.4f, 0.25f}, {1.0f, 1.0f});
}

float evaluateLine(float x, GRPoint a, GRPoint b) {
    // A vertical segment has no slope, so x passes through unchanged.
    if (std::fabs(a.x - b.x) < 1e-5f)
        return x;
    return a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x);
}

float computeBorderFade(const DeformationPlacement& placement, const FaceDetectorFeature& sample) {
    const float w = sample.imageWidth;
    const float h = sample.imageHeight;
    const float m = std::min(w, h);
    const float faceWidth = sample.faceRect[2];
    // Example: a 1280x720 picture, face width 300 and radius 0.2 give reach min(108, 75, 144) =
    // 75, so a centre 30 pixels from an edge fades to 0.4.
    const float reach = std::min(0.15f * m, std::min(0.25f * faceWidth, placement.radius * m));
    const float x = placement.x + placement.dx;
    const float y = placement.y + placement.dy;
    // Without a reach (no face width, no radius) only the edge itself and
    // beyond fade, as a division by zero would have it, without the NaN.
    auto fade = [reach](float distance) {
        if (distance <= 0.0f)
            return 0.0f;
        return reach > 0.0f ? std::min(distance / reach, 1.0f) : 1.0f;
    };
    return std::min({fade(x), fade(w - x), fade(y), fade(h - y)});
}

float computeTurnFade(int32_t point, float turn, float tilt, float threshold) {
    float f = 1.0f;
    // Point 9 belongs to neither side, so turning never fades it.
    const bool sideA = point >= 0 && point <= 8;
    const bool sideB = point >= 10 && point <= 18;
    if ((turn < -threshold && sideA) || (turn > threshold && sideB))
        f = std::max(0.0f, 1.0f - (std::fabs(turn) - threshold) / (1.6f - threshold));
    if (tilt < -0.6f && point >= 4 && point <= 14)
        f *= std::max(0.0f, 1.0f - (std::fabs(tilt) - 0.6f) * 0.7f);
    return f;
}

// ---- grid strips ----------------------------------------------------------------------------

namespace {

void writeStrip(float* out, int columns, int rows, float x0, float y0, float cellWidth,
                float cellHeight, int skip) {
    // A negative skip counts as 0; out must hold columns x 2(rows + 1) x stride floats.
    const int stride = 2 + std::max(skip, 0);
    float y = y0;
    float* vertex = out;
    auto emit = [&](float vx, float vy) {
        vertex[0] = vx;
        vertex[1] = vy;
        vertex += stride;
    };
    for (int column = 0; column < columns; ++column) {
        const float left = x0 + cellWidth * float(column);
        const float right = left + cellWidth;
        // Columns alternate downward and upward, so each column starts at the y where the previous
        // ended and the strip needs no jump between columns.
        const bool down = column % 2 == 0;
        for (int level = 0; level <= rows; ++level) {
            if (down)
                emit(left, y);
            else
                emit(right, y);
            if (down)
                emit(right, y);
            else
                emit(left, y);
            // y is not advanced after the last level, which keeps the next column's first row on
            // the same edge.
            if (level < rows)
                y += down ? cellHeight : -cellHeight;
        }
    }
}

}  // namespace

void buildGridStrip(float* out, int columns, int rows, GridRect rect, int skip) {
    if (columns <= 0 || rows <= 0)
        return;
    writeStrip(out, columns, rows, rect.x, rect.y, rect.w / float(columns), rect.h / float(rows),
               skip);
}

void buildGridStripNdc(float* out, int columns, int rows, GridRect rect, int skip) {
    if (columns <= 0 || rows <= 0)
        return;
    // 2v - 1 maps 0..1 to -1..1, so widths and heights double: rect.x 0.25 starts at -0.5.
    writeStrip(out, columns, rows, 2 * rect.x - 1, 2 * rect.y - 1, 2 * rect.w / float(columns),
               2 * rect.h / float(rows), skip);
}

}  // namespace glimr
