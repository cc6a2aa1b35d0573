#pragma once
// Record-form curves and camera-track operations for the camera tests.
#include <cstring>
#include <initializer_list>

#include "VemoTracer/util/TransformTrack.h"
#include "shared/records/Curves.h"
#include "shared/records/TrackOpRecord.h"

namespace camtest {

// Record form {ts, t1, t2, te, vs, v1, v2, ve}: the straight line from
// (t0, v0) to (t1, v1), inner points evenly spaced.
inline CurveSegment RecordLine(float t0, float v0, float t1, float v1) {
  return CurveSegment{t0, t0 + (t1 - t0) / 3, t0 + 2 * (t1 - t0) / 3, t1, v0, v0 + (v1 - v0) / 3,
                      v0 + 2 * (v1 - v0) / 3, v1};
}

// The given segments, the rest unused (ts 1, te 0, every other value 0).
template <int N>
void SetRecordCurve(CurveSegment (&dst)[N], std::initializer_list<CurveSegment> segs) {
  int i = 0;
  for (const CurveSegment& s : segs) dst[i++] = s;
  for (; i < N; ++i) dst[i] = CurveSegment{1, 0, 0, 0, 0, 0, 0, 0};
}
inline void SetRecordCurve(SplineCurve4& c, std::initializer_list<CurveSegment> segs) {
  SetRecordCurve(c.Segments, segs);
}

// A track operation for all time.
inline TrackOpRecord StaticOp(TrackOpKind kind) {
  TrackOpRecord r = DefaultTrackOpRecord();
  r.Kind = static_cast<int32_t>(kind);
  r.StartTime = -1e30f;
  r.EndTime = 1e30f;
  return r;
}

inline TrackOpRecord StaticTranslate(float x, float y, float z) {
  TrackOpRecord r = StaticOp(TrackOpKind::StaticTranslate);
  r.Payload[0] = x, r.Payload[1] = y, r.Payload[2] = z, r.Payload[3] = 1.0f;
  return r;
}

inline TrackOpRecord StaticMatrix(const Matrix3x4& m) {
  TrackOpRecord r = StaticOp(TrackOpKind::StaticMatrix);
  std::memcpy(r.Payload, &m, sizeof m);
  return r;
}

// An operation of kind first + axis (0 x, 1 y, 2 z) whose value moves
// linearly from v0 at t0 to v1 at t1.
inline TrackOpRecord LinearAxisOp(TrackOpKind first, int axis, float t0, float v0, float t1, float v1) {
  TrackOpRecord r{};
  r.Kind = static_cast<int32_t>(first) + axis;
  r.StartTime = t0;
  r.EndTime = t1;
  r.Payload[0] = t0 + (t1 - t0) / 3;  // P1 t
  r.Payload[1] = t0 + 2 * (t1 - t0) / 3;
  r.Payload[2] = v0;  // P0 v
  r.Payload[3] = v1;  // P3 v
  r.Payload[4] = v0 + (v1 - v0) / 3;
  r.Payload[5] = v0 + 2 * (v1 - v0) / 3;
  return r;
}

// A translation along one axis, moving linearly.
inline TrackOpRecord MovingTranslate(int axis, float t0, float v0, float t1, float v1) {
  return LinearAxisOp(TrackOpKind::TranslateX, axis, t0, v0, t1, v1);
}

// A rotation about one axis moving linearly from a0 at t0 to a1 at t1
// (radians).
inline TrackOpRecord Rotate(int axis, float t0, float a0, float t1, float a1) {
  return LinearAxisOp(TrackOpKind::RotateX, axis, t0, a0, t1, a1);
}

}  // namespace camtest
