#pragma once
// Curve segments in evaluation form for tests and benchmarks.
#include <initializer_list>

#include "VemoTracer/util/SplineCurve.h"

namespace curvetest {

// A segment from its control points P0..P3.
inline CurveSegment Seg(float p0t, float p0v, float p1t, float p1v, float p2t, float p2v, float p3t, float p3v) {
  float f[8];
  f[kSegP0t] = p0t, f[kSegP0v] = p0v;
  f[kSegP1t] = p1t, f[kSegP1v] = p1v;
  f[kSegP2t] = p2t, f[kSegP2v] = p2v;
  f[kSegP3t] = p3t, f[kSegP3v] = p3v;
  CurveSegment s;
  StoreCurveSegment(s, f);
  return s;
}

inline CurveSegment Empty() { return Seg(1, 0, 0, 0, 0, 0, 0, 0); }

// The straight segment from (t0, v0) to (t1, v1), inner points evenly spaced.
inline CurveSegment Line(float t0, float v0, float t1, float v1) {
  return Seg(t0, v0, t0 + (t1 - t0) / 3, v0 + (v1 - v0) / 3, t0 + 2 * (t1 - t0) / 3, v0 + 2 * (v1 - v0) / 3, t1,
             v1);
}

// A curve of the given segments, the rest empty.
template <typename Curve>
Curve MakeCurve(std::initializer_list<CurveSegment> segments) {
  Curve c;
  for (CurveSegment& s : c.Segments) s = Empty();
  int i = 0;
  for (const CurveSegment& s : segments) c.Segments[i++] = s;
  return c;
}

template <typename Curve>
void ClearCurve(Curve& c) {
  for (CurveSegment& s : c.Segments) s = Empty();
}

}  // namespace curvetest
