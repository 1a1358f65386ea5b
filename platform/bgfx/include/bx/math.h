// Matrix helpers. Matrices are 16 floats; elements 12, 13 and 14 hold the
// translation (the layout the graphics kit's shaders expect).
#pragma once

namespace bx {

struct Handness {
    enum Enum { Left, Right };
};

// Orthographic projection. With _homogeneousNdc false depth maps to 0..1
// (near to far), with true to -1..1. _offset shifts x after projection.
void mtxOrtho(float* _result, float _left, float _right, float _bottom, float _top, float _near,
              float _far, float _offset, bool _homogeneousNdc,
              Handness::Enum _handness = Handness::Left);

}  // namespace bx
