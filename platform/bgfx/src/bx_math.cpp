/*
 * Builds a 4x4 orthographic projection. x maps [left, right] to [-1, 1]; for example, 0..800 gives
 * a scale of 0.0025 and a translation of -1, plus _offset. Left-handed z maps [near, far] to [-1,
 * 1] when _homogeneousNdc is set, otherwise to [0, 1]. Right-handed negates the z scale, so
 * [-near, -far] is mapped instead.
 */
#include <cstring>

#include "bx/math.h"

namespace bx {

void mtxOrtho(float* _result, float _left, float _right, float _bottom, float _top, float _near,
              float _far, float _offset, bool _homogeneousNdc, Handness::Enum _handness) {
    const float aa = 2.0f / (_right - _left);
    const float bb = 2.0f / (_top - _bottom);
    const float cc = (_homogeneousNdc ? 2.0f : 1.0f) / (_far - _near);
    const float dd = (_left + _right) / (_left - _right);
    const float ee = (_top + _bottom) / (_bottom - _top);
    const float ff = _homogeneousNdc ? (_near + _far) / (_near - _far) : _near / (_near - _far);

    std::memset(_result, 0, sizeof(float) * 16);
    _result[0] = aa;
    _result[5] = bb;
    _result[10] = _handness == Handness::Right ? -cc : cc;
    _result[12] = dd + _offset;
    _result[13] = ee;
    _result[14] = ff;
    _result[15] = 1.0f;
}

}  // namespace bx
