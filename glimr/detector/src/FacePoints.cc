// Point sets 0 and 1 of a tracked face. Every point is computed in double
// precision from the single-precision points it is built from and stored
// as a float; later points read the stored values.
#include <cmath>
#include <cstring>

#include "FaceShape.h"
#include "Vec2.h"

namespace detector {

namespace {

using Vec = glimr::Vec2;

Vec at(const FacePoint* points, int index) {
    return {points[index].x, points[index].y};
}
void put(FacePoint* points, int index, Vec value) {
    points[index] = {float(value.x), float(value.y)};
}

// Set 0, indices 0..82, from the tracker's positions only.
void buildFromTracker(const float* t, const float* s, FacePoint* p, float* q) {
    // T(i) reads tracker point i from the interleaved x, y pairs and S(i) its score, both as
    // double.
    auto T = [t](int i) { return Vec{t[2 * i], t[2 * i + 1]}; };
    auto S = [s](int i) { return double(s[i]); };
    auto set = [p, q](int index, Vec value, double score) {
        put(p, index, value);
        q[index] = float(score);
    };
    auto copy = [&](int index, int from) { set(index, T(from), S(from)); };
    // mean weighs each point of the inclusive range equally: 37..44 is 8 points at 1/8 each, and
    // the scores are averaged the same way.
    auto mean = [&](int first, int last, Vec* point, double* score) {
        Vec sum{0, 0};
        double scores = 0;
        for (int i = first; i <= last; ++i) {
            sum = sum + T(i);
            scores += S(i);
        }
        const double n = last - first + 1;
        *point = (1.0 / n) * sum;
        *score = scores / n;
    };

    set(0, mid(T(0), T(1)), (S(0) + S(1)) / 2);
    // Tracker points 0 and 1 merge into point 0, so tracker 2..18 move down one to 1..17.
    for (int i = 1; i <= 17; ++i)
        copy(i, i + 1);
    set(18, mid(T(19), T(20)), (S(19) + S(20)) / 2);
    // After tracker 19 and 20 merge into point 18, tracker 21..36 move down two to 19..34.
    for (int i = 19; i <= 34; ++i)
        copy(i, i + 2);

    // Eye A.
    set(35, T(37) + Vec{0, (T(41).x - T(37).x) / 40}, S(37));
    copy(36, 38);
    copy(37, 39);
    copy(38, 40);
    copy(39, 41);
    set(40, T(40) + 0.98 * (T(42) - T(40)), S(42));
    set(41, T(39) + 0.95 * (T(43) - T(39)), S(43));
    set(42, T(38) + 0.9 * (T(44) - T(38)), S(44));
    Vec centre{0, 0};
    double score = 0;
    // Point 43 is the mean of tracker 37..44; the next point, 44, is the midpoint of tracker 39
    // and 43 but takes tracker point 88's score.
    mean(37, 44, &centre, &score);
    set(43, centre, score);
    set(44, mid(T(39), T(43)), S(88));

    // Eye B.
    set(45, T(45) + Vec{0, (T(45).x - T(49).x) / 40}, S(45));
    copy(46, 46);
    copy(47, 47);
    copy(48, 48);
    copy(49, 49);
    set(50, T(48) + 0.98 * (T(50) - T(48)), S(50));
    set(51, T(47) + 0.95 * (T(51) - T(47)), S(51));
    set(52, T(46) + 0.9 * (T(52) - T(46)), S(52));
    // Point 53 averages tracker 45..52; point 54 takes tracker point 89's score.
    mean(45, 52, &centre, &score);
    set(53, centre, score);
    set(54, mid(T(47), T(51)), S(89));

    // Nose.
    set(55, mid(T(41), T(54)), (S(41) + S(54)) / 2);
    set(56, 0.45 * T(56) + 0.1 * T(53) + 0.45 * T(57), 0.45 * S(56) + 0.1 * S(53) + 0.45 * S(57));
    for (int i = 57; i <= 61; ++i)
        copy(i, i + 1);
    set(62, 0.45 * T(64) + 0.1 * T(53) + 0.45 * T(63), 0.45 * S(64) + 0.1 * S(53) + 0.45 * S(63));
    set(63, mid(T(49), T(54)), (S(49) + S(54)) / 2);
    // Point 64 is tracker 53, the point that also gets weight 0.1 in points 56 and 62.
    copy(64, 53);

    // Mouth.
    copy(65, 66);
    // The mouth is reordered: 66 takes tracker 72 while 67..71 keep their index.
    copy(66, 72);
    for (int i = 67; i <= 71; ++i)
        copy(i, i);
    set(72, mid(T(81), T(82)), (S(81) + S(82)) / 2);
    copy(73, 80);
    set(74, mid(T(78), T(79)), (S(78) + S(79)) / 2);
    for (int k = 0; k < 5; ++k)
        copy(75 + k, 77 - k);
    set(80, mid(T(83), T(84)), (S(83) + S(84)) / 2);
    copy(81, 85);
    set(82, mid(T(86), T(87)), (S(86) + S(87)) / 2);
}

// Set 0, indices 83..94, from the finished points before them.
void buildDerived(FacePoint* p, float* q) {
    auto P = [p](int i) { return at(p, i); };
    auto Q = [q](int i) { return double(q[i]); };
    // Points 86..89 mirror one point through another, 87 reaching 1.4 times as far, and score 1:
    // P35 (10, 10) and P6 (8, 20) put 86 at (12, 0). Every other point here reads set-0 points
    // already stored, so it sees their float-rounded values.
    auto set = [p, q](int index, Vec value, double score) {
        put(p, index, value);
        q[index] = float(score);
    };
    set(83, mid(P(55), P(63)), (Q(55) + Q(63)) / 2);
    set(84, mid(P(23), P(31)), (Q(23) + Q(31)) / 2);
    set(85, mid(P(59), P(77)), (Q(59) + Q(77)) / 2);
    set(86, P(35) + (P(35) - P(6)), 1.0);
    set(87, P(64) + 1.4 * (P(64) - P(9)), 1.0);
    set(88, P(45) + (P(45) - P(12)), 1.0);
    set(89, P(83) + (P(83) - P(59)), 1.0);
    set(90, mid(P(57), P(58)), (Q(57) + Q(58)) / 2);
    set(91, mid(P(60), P(61)), (Q(60) + Q(61)) / 2);
    set(92, (1.0 / 3) * (P(2) + P(3) + P(57)), (Q(2) + Q(3) + Q(57)) / 3);
    set(93, (1.0 / 3) * (P(15) + P(16) + P(61)), (Q(15) + Q(16) + Q(61)) / 3);
    set(94, mid(P(73), P(81)), (Q(73) + Q(81)) / 2);
}

// The face axis of set 1: u from P9 (chin) to P83, and its angle.
struct Axis {
    Vec u;
    // alpha is atan2(d.x, d.y) + pi: an upright face with d = (0, -100) gives pi + pi = 2 pi, the
    // same angle the fallback uses.
    double alpha;
};

Axis faceAxis(const FacePoint* set0) {
    const Vec d = at(set0, 83) - at(set0, 9);
    const double len = length(d);
    // A face whose chin and eye point coincide has no axis: taken as upright.
    if (!(len > 0))
        return {{0, -1}, 2 * M_PI};
    return {(1.0 / len) * d, std::atan2(d.x, d.y) + M_PI};
}

// The tail of an eye: P(corner) + 0.9 (P(corner) - P(centre)), the point on
// the line through the centre and the corner at that x (and the same point
// where that line is vertical), pulled back to the contour point's distance
// from the anchor.
Vec eyeTail(Vec corner, Vec centre, Vec anchor, Vec contour) {
    Vec tail = corner + 0.9 * (corner - centre);
    const double limit = length(anchor - contour);
    const double reach = length(anchor - tail);
    // With the anchor at (0, 0), the contour 30 away and the tail 40 away, the tail moves to 30
    // along the same ray.
    if (reach > limit)
        tail = anchor + (limit / reach) * (tail - anchor);
    return tail;
}

}  // namespace

void buildFacePoints95(const float* trackerPoints, const float* trackerScores,
                       FaceShapePoint* work) {
    // Zeroing the record first leaves points and scores 95..164 at zero, as the set's count rule
    // requires.
    std::memset(work, 0, sizeof(*work));
    // This step must run first: buildDerived reads points up to 81 written by it.
    buildFromTracker(trackerPoints, trackerScores, work->points, work->scores);
    buildDerived(work->points, work->scores);
    work->count = kSet0Count;
}

void ExtendFacePoints(FacePoint* points, float extensionScale) {
    FacePoint set0[kSet0Count];
    // Set 0 is copied because the extension overwrites 90..94 and, for a swapped eye, some of
    // 35..42 or 45..52 and 55 or 63 in place; P reads the copy, at(points, i) the new values.
    std::memcpy(set0, points, sizeof(set0));
    auto P = [&set0](int i) { return at(set0, i); };
    auto put1 = [points](int index, Vec value) { put(points, index, value); };

    const Axis axis = faceAxis(set0);
    const double ca = std::cos(axis.alpha);
    const double sa = std::sin(axis.alpha);
    // rot turns an offset in the face frame by alpha into picture coordinates; at alpha = 2 pi it
    // leaves the offset unchanged.
    auto rot = [ca, sa](double dx, double dy) {
        return Vec{dx * ca + dy * sa, -dx * sa + dy * ca};
    };

    // Tips 90, 91 and 94 move along u from P1, P17 and P59. For an upright face with |P1 - P0| =
    // 5, point 90 lies 10 pixels above P1.
    const Vec p90 = P(1) + (2 * length(P(1) - P(0))) * axis.u;
    const Vec p91 = P(17) + (2 * length(P(18) - P(17))) * axis.u;
    const Vec p94 = P(59) + (2.4 * length(P(83) - P(59))) * axis.u;
    put1(90, p90);
    put1(91, p91);
    put1(94, p94);
    // The forehead arc reads the stored tips.
    const double av = length(P(83) - at(points, 94));
    const double aA = length(P(83) - at(points, 90));
    const double aB = length(P(83) - at(points, 91));
    // av serves as the vertical radius and aB, aA as the two side radii: 92 and 93 sit at 60 and
    // 30 degrees on the +x side when upright, and 95 and 96 mirror them with aA.
    const double c60 = std::cos(M_PI / 3);
    const double s60 = std::sin(M_PI / 3);
    const double c30 = std::cos(M_PI / 6);
    const double s30 = std::sin(M_PI / 6);
    put1(92, P(83) + rot(aB * c60, -av * s60));
    put1(93, P(83) + rot(aB * c30, -av * s30));
    put1(95, P(83) + rot(-aA * c60, -av * s60));
    put1(96, P(83) + rot(-aA * c30, -av * s30));
    points[97] = {0, 0};
    points[98] = {0, 0};

    // e is the vector from point 44 to point 54 scaled by extensionScale, and n is e turned a
    // quarter turn. Points 99..106 go round a square of half-side |e| about point 64: e = (30, 0)
    // gives n = (0, 30) and 99 at tip + (-30, -30).
    const Vec e = double(extensionScale) * (P(54) - P(44));
    const Vec n{-e.y, e.x};
    const Vec tip = P(64);
    put1(99, tip - e - n);
    put1(100, tip - e);
    put1(101, tip - e + n);
    put1(102, tip + n);
    put1(103, tip + e + n);
    put1(104, tip + e);
    put1(105, tip + e - n);
    put1(106, tip - n);

    // An eye counts as swapped when point 35 lies farther from contour point 0 than point 39 does
    // (45 against 49, measured from 18, for eye B); outer and inner then pick points by that test.
    const bool swapA = length(P(0) - P(35)) > length(P(0) - P(39));
    const bool swapB = length(P(18) - P(45)) > length(P(18) - P(49));
    const Vec outerA = swapA ? P(39) : P(35);
    const Vec innerA = swapA ? P(35) : P(39);
    const Vec outerB = swapB ? P(49) : P(45);
    const Vec innerB = swapB ? P(45) : P(49);

    put1(107, mid(P(3), P(65)));
    put1(108, mid(P(15), P(66)));
    put1(109, mid(outerA, P(57)));
    put1(110, mid(outerB, P(61)));
    put1(111, eyeTail(P(35), P(44), outerA, P(0)));
    put1(121, eyeTail(P(45), P(54), outerB, P(18)));
    put1(115, mid(innerA, P(55)));
    put1(125, mid(innerB, P(63)));

    // Eye widths set the offsets: with wA = 50 and j = 0, kU is 1.3 and kL 1.0, so 113 lies 13
    // pixels from P37 and 117 lies 16 pixels from P41, on opposite sides.
    const double wA = length(P(35) - P(39));
    const double wB = length(P(45) - P(49));
    auto kU = [](int j) { return 1 + 0.3 * std::sin((2 - std::abs(j)) * M_PI / 4); };
    auto kL = [](int j) { return 1 + 0.3 * std::sin((2 - std::abs(j)) * M_PI / 2); };
    for (int j = -1; j <= 1; ++j) {
        // dirA turns by +j x 60 degrees from alpha and dirB by -j x 60 degrees, mirroring the two
        // eyes.
        const double angleA = axis.alpha + j * M_PI / 3;
        const double angleB = axis.alpha - j * M_PI / 3;
        const Vec dirA{std::sin(angleA), std::cos(angleA)};
        const Vec dirB{std::sin(angleB), std::cos(angleB)};
        put1(113 + j, P(37 + j) + (wA * 10 / 50 * kU(j)) * dirA);
        put1(117 + j, P(41 + j) - (wA * 16 / 50 * kL(j)) * dirA);
        put1(123 + j, P(47 + j) + (wB * 10 / 50 * kU(j)) * dirB);
        put1(127 + j, P(51 + j) - (wB * 16 / 50 * kL(j)) * dirB);
    }
    put1(119, mid(at(points, 116), at(points, 117)));
    put1(120, mid(at(points, 118), at(points, 117)));
    put1(129, mid(at(points, 126), at(points, 127)));
    put1(130, mid(at(points, 128), at(points, 127)));

    // The swap comes last so every point above used the copy's labels; 55 and 63 are then rebuilt
    // from the copy as P37 + 3 (P36 - P37) and P47 + 3 (P46 - P47).
    if (swapA) {
        put1(35, P(39));
        put1(39, P(35));
        put1(36, P(38));
        put1(38, P(36));
        put1(40, P(42));
        put1(42, P(40));
        put1(55, P(37) + 3 * (P(36) - P(37)));
    }
    if (swapB) {
        put1(45, P(49));
        put1(49, P(45));
        put1(46, P(48));
        put1(48, P(46));
        put1(50, P(52));
        put1(52, P(50));
        put1(63, P(47) + 3 * (P(46) - P(47)));
    }
}

void extendFacePointScores(const FacePoint* /*points*/, float* scores) {
    auto Q = [scores](int i) { return double(scores[i]); };
    // Tips 90 and 91 score as contour points 1 and 17, and points 92..96 all score 1.
    scores[90] = scores[1];
    scores[91] = scores[17];
    for (int i : {92, 93, 94, 95, 96})
        scores[i] = 1.0f;
    scores[97] = 0;
    scores[98] = 0;
    // The square scores as its weakest source: 0.9, 0.7 and 0.8 for points 44, 54 and 64 give 0.7.
    const float box = std::fmin(std::fmin(scores[44], scores[54]), scores[64]);
    for (int i = 99; i <= 106; ++i)
        scores[i] = box;
    scores[107] = float((Q(3) + Q(65)) / 2);
    scores[108] = float((Q(15) + Q(66)) / 2);
    scores[109] = float((Q(35) + Q(57)) / 2);
    scores[110] = float((Q(45) + Q(61)) / 2);
    scores[111] = scores[35];
    // Offset 76 gives 112..118 the scores of set-0 points 36..42, and 122..128 those of 46..52.
    for (int i = 112; i <= 118; ++i)
        scores[i] = scores[i - 76];
    scores[119] = float((Q(40) + Q(41)) / 2);
    scores[120] = float((Q(41) + Q(42)) / 2);
    scores[121] = scores[45];
    for (int i = 122; i <= 128; ++i)
        scores[i] = scores[i - 76];
    scores[129] = float((Q(50) + Q(51)) / 2);
    scores[130] = float((Q(51) + Q(52)) / 2);
}

void extendFaceRing(FacePoint* points, float* scores) {
    // Outline point and box point of ring points 131..164.
    static const int kRing[34][2] = {
        {95, 99},  {96, 99},  {90, 99},  {90, 100}, {0, 100},  {1, 100},  {2, 100},
        {3, 100},  {4, 100},  {4, 101},  {5, 101},  {6, 101},  {7, 101},  {7, 102},
        {8, 102},  {9, 102},  {10, 102}, {11, 102}, {11, 103}, {12, 103}, {13, 103},
        {14, 103}, {14, 104}, {15, 104}, {16, 104}, {17, 104}, {18, 104}, {91, 104},
        {91, 105}, {93, 105}, {92, 105}, {92, 106}, {94, 106}, {95, 106}};
    // Each ring point halves an outline point and a square corner, so this step needs 90..106 from
    // the extension: k = 4 puts 135 midway between contour point 0 and square point 100.
    for (int k = 0; k < 34; ++k) {
        const int a = kRing[k][0];
        const int b = kRing[k][1];
        put(points, 131 + k, mid(at(points, a), at(points, b)));
        scores[131 + k] = float((double(scores[a]) + double(scores[b])) / 2);
    }
}

void buildFacePoints165(FaceShapePoint* work, float extensionScale) {
    // Order matters: the ring reads points and scores 90..106, written by the first two steps.
    ExtendFacePoints(work->points, extensionScale);
    extendFacePointScores(work->points, work->scores);
    extendFaceRing(work->points, work->scores);
    work->count = kSet1Count;
}

}  // namespace detector
