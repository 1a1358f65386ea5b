#pragma once

#include <cmath>

namespace glimr {

// A point or direction in picture coordinates, computed in double: face
// point sets are built in double and stored as float.
struct Vec2 {
    double x;
    double y;
};

inline Vec2 operator+(Vec2 a, Vec2 b) {
    return {a.x + b.x, a.y + b.y};
}
inline Vec2 operator-(Vec2 a, Vec2 b) {
    return {a.x - b.x, a.y - b.y};
}
inline Vec2 operator*(double k, Vec2 a) {
    return {k * a.x, k * a.y};
}
inline double length(Vec2 a) {
    return std::hypot(a.x, a.y);
}
inline double dot(Vec2 a, Vec2 b) {
    return a.x * b.x + a.y * b.y;
}
inline double dist(Vec2 a, Vec2 b) {
    return length(a - b);
}
inline Vec2 mid(Vec2 a, Vec2 b) {
    return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}
inline Vec2 lerp(Vec2 a, Vec2 b, double t) {
    return {a.x * (1 - t) + b.x * t, a.y * (1 - t) + b.y * t};
}

}  // namespace glimr
