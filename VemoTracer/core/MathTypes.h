#pragma once
// Small value types shared by every component where no record layout is
// fixed: points and vectors passed by value, and the affine 3x4 matrix of
// transforms and cameras.
#include <cstdint>

struct Float2 {
  float x, y;
};

// Four floats, 16-byte aligned so it loads as one SSE register; w is 1 for
// points and 0 for directions.
struct alignas(16) Float4 {
  float x, y, z, w;
};

// Three rows of four floats; column 3 is the translation. A point p maps to
// (row0 . (p, 1), row1 . (p, 1), row2 . (p, 1)).
struct Matrix3x4 {
  float m[3][4];
};
static_assert(sizeof(Matrix3x4) == 48);

inline constexpr Matrix3x4 kIdentityMatrix3x4 = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
