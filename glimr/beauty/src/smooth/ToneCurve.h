#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace glimr {

// The skin-lightness arithmetic of the simple beauty graph: the CIE
// lightness of a colour, the tone curve that pulls a frame's skin towards a
// reference lightness, and the curve texels for an equalisation window.

// CIE L* (0..100) of an sRGB colour given as 0..1 components; the luminance
// weights go 21.26 % to `c0`, 7.2 % to `c1` and 71.52 % to `c2`.
float skinLightness(float c0, float c1, float c2);

// 256 outputs (0..255) indexed by input level: a natural cubic spline
// through four control points that lift (lightness below 60) or lower
// (above 60) the mid-tones; 60 gives the identity.
std::vector<float> lightnessCurve(float lightness);

// One BGRA8 texel per input level.
using CurveTexels = std::array<uint8_t, 256 * 4>;

// Every level to itself, opaque.
CurveTexels identityCurveTexels();

// Level i, stretched from the window [low, high] to 0..255, looked up in
// `curve`. A window of no width (high at or below low) maps every level to
// the curve's last entry. False, with `texels` untouched, when `curve` has
// fewer than 256 entries.
bool fillCurveTexels(const std::vector<float>& curve, float low, float high, CurveTexels& texels);

}  // namespace glimr
