/*
 * Computes a skin tone curve in three steps. skinLightness turns an sRGB colour into CIE
 * lightness. lightnessCurve builds a 256-entry curve from that lightness by solving a natural
 * cubic spline through four control points and sampling it at every integer level. fillCurveTexels
 * then stretches an equalisation window over that curve and writes one grey, opaque texel per
 * input level. Nothing is kept between calls.
 */
#include "ToneCurve.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace glimr {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The lightness the curve pulls towards.
constexpr double kReferenceLightness = 60;
constexpr size_t kLevels = 256;

// The sRGB decoding: a linear segment up to 0.04045, the 2.4 power curve above it.
float linearised(float x) {
    if (x <= 0.04045f)
        return float(double(x) / 12.92);
    return float(std::pow((double(x) + 0.055) / 1.055, 2.4));
}

struct Point {
    double x;
    double y;
};

// Second derivatives of the natural cubic spline through the points (zero
// at both ends), from the tridiagonal system.
std::vector<double> splineSecondDerivatives(const std::vector<Point>& p) {
    const size_t n = p.size();
    std::vector<double> m(n, 0.0);
    // With fewer than three points there is no interior row, so the all-zero result makes every
    // segment a straight line.
    if (n < 3)
        return m;
    std::vector<double> c(n, 0.0);  // forward-eliminated upper diagonal
    std::vector<double> r(n, 0.0);  // forward-eliminated right-hand side
    // Each interior row reads lower·m[i-1] + diagonal·m[i] + upper·m[i+1] = rhs, and the forward
    // sweep eliminates the lower term as it goes. c[0] and r[0] stay zero because m[0] is fixed at
    // zero, so the first pivot is just the diagonal.
    for (size_t i = 1; i + 1 < n; ++i) {
        const double h0 = p[i].x - p[i - 1].x;
        const double h1 = p[i + 1].x - p[i].x;
        const double lower = h0 / 6;
        const double diagonal = (h0 + h1) / 3;
        const double upper = h1 / 6;
        const double rhs = (p[i + 1].y - p[i].y) / h1 - (p[i].y - p[i - 1].y) / h0;
        const double pivot = diagonal - lower * c[i - 1];
        c[i] = upper / pivot;
        r[i] = (rhs - lower * r[i - 1]) / pivot;
    }
    // Back substitution from the last interior row, with m[n-1] left at zero as the natural end
    // condition. i is unsigned, so the loop stops once it reaches 0, and m[0] stays zero as well.
    for (size_t i = n - 2; i >= 1; --i)
        m[i] = r[i] - c[i] * m[i + 1];
    return m;
}

}  // namespace

float skinLightness(float c0, float c1, float c2) {
    const float r = linearised(c0);
    const float g = linearised(c1);
    const float b = linearised(c2);
    const float y = float(71.52 * b + 21.26 * r + 7.2 * g) / 100.0f;
    // The CIE lightness function: a cube root above the 0.008856 threshold and a linear segment
    // below it, then scaled to 0..100.
    const double f = y > 0.008856f ? std::pow(double(y), 0.333333) : 7.787 * y + 0.137931;
    return float(116 * f - 16);
}

std::vector<float> lightnessCurve(float lightness) {
    const double l = lightness;
    const double r = kReferenceLightness;
    // Worked case, lightness 30: lift is true and d = 128 + 40·sin(0.5·π/2) ≈ 156.3. The mid point
    // goes to 156.3/256 and the extra point at 0.75 to (28.3/3 + 192)/256 ≈ 0.787. At 60, d is 128
    // and every point lies on the diagonal.
    const bool lift = r > l;
    const double d = lift ? 128 + 40 * std::sin((r - l) / r * kPi / 2)
                          : 128 - 40 * (1 - std::cos((l - r) / (100 - r) * kPi / 2));
    std::vector<Point> points = {{0, 0}, {0.5, d / 256}};
    if (lift)
        points.push_back({0.75, ((d - 128) / 3 + 192) / 256});
    else
        points.push_back({0.25, ((d - 128) / 3 + 64) / 256});
    points.push_back({1, 1});
    // The extra point sits at 0.25 or 0.75, so sorting puts it into x order before the spline is
    // solved.
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return a.x < b.x; });
    // Scaled to level units, the lightness-30 points become (127.5, 155.7) and (191.25, 200.6).
    for (Point& point : points)
        point = {point.x * 255, point.y * 255};

    const std::vector<double> m = splineSecondDerivatives(points);
    std::vector<std::pair<int, double>> samples;
    for (size_t k = 0; k + 1 < points.size(); ++k) {
        const Point& a = points[k];
        const Point& b = points[k + 1];
        const double width = b.x - a.x;
        // Each segment fills levels from trunc(a.x) up to, but not including, trunc(b.x). With a
        // mid point at 127.5, the first segment stops at 126 and the second starts at 127, so no
        // level is written twice; level 127 is evaluated with h slightly below zero.
        for (int x = int(a.x); x < int(b.x); ++x) {
            const double h = (x - a.x) / width;
            const double lo = 1 - h;
            double y =
                lo * a.y + h * b.y +
                ((lo * lo * lo - lo) * m[k] + (h * h * h - h) * m[k + 1]) * width * width / 6;
            samples.emplace_back(x, std::clamp(y, 0.0, 255.0));
        }
    }
    // The loops stop short of the last control point, so level 255 is added here with that point's
    // own y.
    samples.emplace_back(int(points.back().x), points.back().y);

    // Levels the control points do not reach are padded: black below the
    // first, white above the last.
    std::vector<float> curve(kLevels, 0.0f);
    for (size_t x = 0; x < kLevels; ++x)
        curve[x] = int(x) < samples.front().first ? 0.0f : 255.0f;
    for (const auto& sample : samples) {
        if (sample.first >= 0 && sample.first < int(kLevels))
            curve[size_t(sample.first)] = float(sample.second);
    }
    return curve;
}

CurveTexels identityCurveTexels() {
    CurveTexels texels{};
    for (size_t i = 0; i < kLevels; ++i) {
        // i·255/255 is just i. All three colour channels hold the same value, so the BGRA channel
        // order does not matter.
        const auto v = uint8_t(i * 255 / 255);
        texels[i * 4 + 0] = v;
        texels[i * 4 + 1] = v;
        texels[i * 4 + 2] = v;
        texels[i * 4 + 3] = 255;
    }
    return texels;
}

bool fillCurveTexels(const std::vector<float>& curve, float low, float high, CurveTexels& texels) {
    if (curve.size() < kLevels)
        return false;
    // !(high > low) is also true when either bound is NaN, which then takes the no-width path.
    const bool noWidth = !(high > low);
    for (size_t i = 0; i < kLevels; ++i) {
        // Without a window, every level reads the curve's last entry, index 255.
        long j = long(kLevels - 1);
        if (!noWidth) {
            // Worked case, window 16..235: level 16 maps to 0 and level 235 to 255. Level 126 maps
            // to 110·255/219 ≈ 128.1, rounded to 128. Levels below the window give 0 and those
            // above it are capped at 255.
            const float stretched =
                std::min(255.0f, std::max(0.0f, float(i) - low) * 255.0f / (high - low));
            j = std::clamp(std::lround(stretched), 0L, long(kLevels - 1));
        }
        // The curve's values are clamped to 0..255 before the byte conversion, so a caller's curve
        // may hold any values.
        const auto v = uint8_t(std::min(std::max(curve[size_t(j)], 0.0f), 255.0f));
        texels[i * 4 + 0] = v;
        texels[i * 4 + 1] = v;
        texels[i * 4 + 2] = v;
        texels[i * 4 + 3] = 255;
    }
    return true;
}

}  // namespace glimr
