#include "VemoTracer/util/TimeCurves.h"

#include <immintrin.h>

namespace {

// Curve halving is done on (t, v) pairs held together in one vector: lanes
// 0 and 1 are t and v, lanes 2 and 3 stay 0.
struct Bezier {
  __m128 p0, p1, p2, p3;
};

Bezier Load(const CurveSegment& seg) {
  float f[8];
  LoadCurveSegment(seg, f);
  return {_mm_setr_ps(f[kSegP0t], f[kSegP0v], 0, 0), _mm_setr_ps(f[kSegP1t], f[kSegP1v], 0, 0),
          _mm_setr_ps(f[kSegP2t], f[kSegP2v], 0, 0), _mm_setr_ps(f[kSegP3t], f[kSegP3v], 0, 0)};
}

void Store(CurveSegment& seg, const Bezier& b) {
  float p[4][4];
  _mm_storeu_ps(p[0], b.p0);
  _mm_storeu_ps(p[1], b.p1);
  _mm_storeu_ps(p[2], b.p2);
  _mm_storeu_ps(p[3], b.p3);
  float f[8];
  f[kSegP0t] = p[0][0], f[kSegP0v] = p[0][1];
  f[kSegP1t] = p[1][0], f[kSegP1v] = p[1][1];
  f[kSegP2t] = p[2][0], f[kSegP2v] = p[2][1];
  f[kSegP3t] = p[3][0], f[kSegP3v] = p[3][1];
  StoreCurveSegment(seg, f);
}

float T(__m128 p) { return _mm_cvtss_f32(p); }

// P0 + 3 P1 + 3 P2 + P3: eight times the midpoint.
__m128 MidSum(const Bezier& b) {
  const __m128 three = _mm_set1_ps(3.0f);
  return _mm_add_ps(_mm_add_ps(_mm_add_ps(b.p0, _mm_mul_ps(three, b.p1)), _mm_mul_ps(three, b.p2)), b.p3);
}

void KeepRight(Bezier& b, __m128 sum) {
  const __m128 two = _mm_set1_ps(2.0f);
  const __m128 half = _mm_set1_ps(0.5f), quarter = _mm_set1_ps(0.25f);
  b.p0 = _mm_mul_ps(sum, _mm_set1_ps(0.125f));
  b.p1 = _mm_mul_ps(_mm_add_ps(_mm_add_ps(b.p1, _mm_mul_ps(two, b.p2)), b.p3), quarter);
  b.p2 = _mm_mul_ps(_mm_add_ps(b.p2, b.p3), half);
}

void KeepLeft(Bezier& b, __m128 sum) {
  const __m128 two = _mm_set1_ps(2.0f);
  const __m128 half = _mm_set1_ps(0.5f), quarter = _mm_set1_ps(0.25f);
  const __m128 p1 = b.p1;
  b.p1 = _mm_mul_ps(_mm_add_ps(b.p0, p1), half);
  b.p2 = _mm_mul_ps(_mm_add_ps(_mm_add_ps(b.p0, _mm_mul_ps(two, p1)), b.p2), quarter);
  b.p3 = _mm_mul_ps(sum, _mm_set1_ps(0.125f));
}

float SlotOf(const CurveSegment& s, int slot) {
  float f[8];
  LoadCurveSegment(s, f);
  return f[slot];
}

}  // namespace

float EvaluateTimeCurve(const SplineCurve4& curve, float t, float tolerance) {
  const CurveSegment* seg = curve.Segments;
  if (SlotOf(seg[0], kSegP0t) > SlotOf(seg[0], kSegP3t)) return 0.0f;
  if (t < SlotOf(seg[0], kSegP0t)) return SlotOf(seg[0], kSegP0v);
  int last = 0;
  for (int i = 0; i < 4; ++i) {
    float f[8];
    LoadCurveSegment(seg[i], f);
    if (f[kSegP0t] > f[kSegP3t]) break;
    last = i;
    if (f[kSegP0t] <= t && t <= f[kSegP3t]) return EvaluateCurveSegment(seg[i], t, tolerance);
  }
  if (t > SlotOf(seg[last], kSegP3t)) return SlotOf(seg[last], kSegP3v);
  return 0.0f;
}

float FindSegmentParameter(const CurveSegment& seg, float x, float tol, SegmentEnd end) {
  Bezier b = Load(seg);
  float p0 = 0.0f, p3 = 1.0f;
  const float x8 = 8.0f * x;
  for (int i = 0; i < 50; ++i) {
    const __m128 sum = MidSum(b);
    const float pm = (p0 + p3) * 0.5f;
    if (x8 > T(sum)) {
      KeepRight(b, sum);
      p0 = pm;
    } else if (x8 == T(sum)) {
      return pm;
    } else {
      KeepLeft(b, sum);
      p3 = pm;
    }
    if (T(b.p3) - T(b.p0) <= tol) break;
  }
  return end == SegmentEnd::Left ? p0 : p3;
}

void SplitCurveSegment(CurveSegment& seg, float s, bool keepRight) {
  Bezier b = Load(seg);
  const __m128 ws = _mm_set1_ps(s), wr = _mm_set1_ps(1.0f - s);
  auto lerp = [&](__m128 p, __m128 q) { return _mm_add_ps(_mm_mul_ps(wr, p), _mm_mul_ps(ws, q)); };
  const __m128 q0 = lerp(b.p0, b.p1), q1 = lerp(b.p1, b.p2), q2 = lerp(b.p2, b.p3);
  const __m128 r0 = lerp(q0, q1), r1 = lerp(q1, q2);
  const __m128 m = lerp(r0, r1);
  if (keepRight)
    b = {m, r1, q2, b.p3};
  else
    b = {b.p0, q0, r0, m};
  Store(seg, b);
}

void ClipCurveSegment(CurveSegment& seg, float a, float b, float margin) {
  float f[8];
  LoadCurveSegment(seg, f);
  if (f[kSegP0t] > f[kSegP3t]) return;  // empty
  const bool constant = f[kSegP0t] > f[kSegP1t];
  if (a == b) {
    // The halving runs without checking that a lies on the segment: an
    // instant beyond either end takes the end's value.
    const float v = constant ? f[kSegP0v] : EvaluateCurveSegment(seg, a, 0x1p-20f);
    f[kSegP0t] = a, f[kSegP1t] = a - 1.0f, f[kSegP2t] = a, f[kSegP3t] = a;
    f[kSegP0v] = f[kSegP1v] = f[kSegP2v] = f[kSegP3v] = v;
    StoreCurveSegment(seg, f);
    return;
  }
  const bool flat = f[kSegP0v] == f[kSegP1v] && f[kSegP0v] == f[kSegP2v] && f[kSegP0v] == f[kSegP3v];
  if (constant || flat) return;
  if (f[kSegP0t] >= a - margin && f[kSegP3t] <= b + margin) return;
  if (f[kSegP3t] < a || f[kSegP0t] > b) {
    f[kSegP0t] = 1.0f;
    f[kSegP3t] = 0.0f;
    StoreCurveSegment(seg, f);
    return;
  }
  CurveSegment work = seg;
  if (f[kSegP0t] < a - margin && f[kSegP3t] > a + margin) {
    SplitCurveSegment(work, FindSegmentParameter(work, a, margin, SegmentEnd::Left), true);
    LoadCurveSegment(work, f);
    f[kSegP0t] = a;
    StoreCurveSegment(work, f);
  }
  LoadCurveSegment(work, f);
  if (f[kSegP3t] > b + margin && f[kSegP0t] < b - margin) {
    SplitCurveSegment(work, FindSegmentParameter(work, b, margin, SegmentEnd::Right), false);
    LoadCurveSegment(work, f);
    f[kSegP3t] = b;
    StoreCurveSegment(work, f);
  }
  seg = work;
}
