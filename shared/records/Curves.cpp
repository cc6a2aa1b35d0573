#include "shared/records/Curves.h"

#include <bit>
#include <cstring>

static_assert(std::bit_cast<uint32_t>(kCurveFarLow) == 0xF149F2CAu);
static_assert(std::bit_cast<uint32_t>(kCurveFarHigh) == 0x7149F2CAu);
static_assert(std::bit_cast<uint32_t>(kCurveFarLower) == 0xF2FC6F7Cu);

void SetConstantSegment(CurveSegment& s, float v) {
  s.ts = kCurveFarLow;
  s.t1 = kCurveFarLower;
  s.t2 = kCurveFarHigh;
  s.te = kCurveFarHigh;
  s.vs = s.v1 = s.v2 = s.ve = v;
}

template <int N>
static void InitConstant(CurveSegment (&segs)[N], float v) {
  SetConstantSegment(segs[0], v);
  for (int i = 1; i < N; ++i) MarkSegmentUnused(segs[i]);
}

void InitConstantCurve(SplineCurve4& c, float v) { InitConstant(c.Segments, v); }
void InitConstantCurve(SplineCurve& c, float v) { InitConstant(c.Segments, v); }

SplineCurve& ClearSplineCurve(SplineCurve& c) {
  std::memset(&c, 0, sizeof(c));
  return c;
}

SplineCurve& InitConstantSplineCurve(SplineCurve& c, float v) {
  InitConstantCurve(ClearSplineCurve(c), v);
  return c;
}

SplineCurve& CopySplineCurve(SplineCurve& dst, const SplineCurve& src) {
  std::memcpy(&dst, &src, sizeof(SplineCurve));
  return dst;
}
