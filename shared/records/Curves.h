#pragma once
// Curve blocks shared by the settings, material, map, camera and light records.
#include <cstdint>

#include "shared/records/Layout.h"

// One cubic Bezier arc through (ts, vs), (t1, v1), (t2, v2), (te, ve). A segment
// after the first whose ts is greater than its te is unused and ends the curve.
struct CurveSegment {
  float ts, t1, t2, te;
  float vs, v1, v2, ve;
};
VEMO_CHECK_SIZE(CurveSegment, 32);

struct SplineCurve {  // eight segments
  CurveSegment Segments[8];
};
VEMO_CHECK_SIZE(SplineCurve, 256);

struct SplineCurve4 {  // four segments: animated values
  CurveSegment Segments[4];
};
VEMO_CHECK_SIZE(SplineCurve4, 128);

// A colour over time: four segments of ts, te, then the six control points of
// the three channels.
struct ColorCurveSegment {
  float ts, te;
  float t1[3], t2[3];
  float vs[3], v1[3], v2[3], ve[3];
};
VEMO_CHECK_SIZE(ColorCurveSegment, 80);

struct ColorSplineCurve {
  ColorCurveSegment Segments[4];
};
VEMO_CHECK_SIZE(ColorSplineCurve, 320);

// The single-precision values the constant curve is built from, bit for bit.
constexpr float kCurveFarLow = -1e30f;    // 0xF149F2CA
constexpr float kCurveFarHigh = 1e30f;    // 0x7149F2CA
constexpr float kCurveFarLower = -1e31f;  // 0xF2FC6F7C

// Marks a segment unused: ts 1.0 and te 0.0, the other values untouched.
inline void MarkSegmentUnused(CurveSegment& s) {
  s.ts = 1.0f;
  s.te = 0.0f;
}

// Writes segment 0 of the constant curve of value v (all eight values).
void SetConstantSegment(CurveSegment& s, float v);

// The constant curve of value v: segment 0 whole, and only ts/te of the others.
void InitConstantCurve(SplineCurve4& c, float v);
void InitConstantCurve(SplineCurve& c, float v);

// All segments zero; returns c.
SplineCurve& ClearSplineCurve(SplineCurve& c);

// The constant curve of value v on a cleared curve: unlike InitConstantCurve,
// no float of the previous contents survives. Returns c.
SplineCurve& InitConstantSplineCurve(SplineCurve& c, float v);

SplineCurve& CopySplineCurve(SplineCurve& dst, const SplineCurve& src);
