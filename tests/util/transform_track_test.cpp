// Transform tracks: packing, clipping to the shutter, evaluation against a
// double-precision composition of the host's op list, inversion and the
// shared table of evaluated matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/util/TransformTrack.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"
#include "shared/memory/Pool.h"

namespace {

// --- Records ----------------------------------------------------------------

constexpr int32_t kScaleX = 1, kRotateX = 4, kTranslateX = 7, kPush = 10, kAim = 11, kStaticScale = 12,
                  kStaticTranslate = 13, kStaticMatrix = 14;

// A curve record from its four control points (time, value).
TrackOpRecord CurveRec(int32_t kind, float t0, float v0, float t1, float v1, float t2, float v2, float t3, float v3) {
  TrackOpRecord r{};
  r.Kind = kind;
  r.StartTime = t0;
  r.EndTime = t3;
  r.Payload[0] = t1;
  r.Payload[1] = t2;
  r.Payload[2] = v0;
  r.Payload[3] = v3;
  r.Payload[4] = v1;
  r.Payload[5] = v2;
  return r;
}

// A flat curve over all time, as hosts write constants.
TrackOpRecord ConstRec(int32_t kind, float v) { return CurveRec(kind, -1e30f, v, -1e30f, v, 1e30f, v, 1e30f, v); }

TrackOpRecord VecRec(int32_t kind, float x, float y, float z, float start = 0, float end = 0) {
  TrackOpRecord r{};
  r.Kind = kind;
  r.StartTime = start;
  r.EndTime = end;
  r.Payload[0] = x;
  r.Payload[1] = y;
  r.Payload[2] = z;
  r.Payload[3] = 1.0f;
  return r;
}

TrackOpRecord MatRec(const Matrix3x4& m, float start = 0, float end = 0) {
  TrackOpRecord r{};
  r.Kind = kStaticMatrix;
  r.StartTime = start;
  r.EndTime = end;
  std::memcpy(r.Payload, &m, sizeof(m));
  return r;
}

TrackOpRecord KindRec(int32_t kind) {
  TrackOpRecord r = DefaultTrackOpRecord();
  r.Kind = kind;
  return r;
}

using Ops = std::vector<TrackOpRecord>;

// --- Double-precision reference -----------------------------------------------

struct DMat {
  double m[3][4];
};

DMat DIdentity() { return {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}}; }

DMat DMul(const DMat& a, const DMat& b) {
  DMat r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] + (j == 3 ? a.m[i][3] : 0);
    }
  }
  return r;
}

DMat DFrom(const Matrix3x4& m) {
  DMat r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) r.m[i][j] = m.m[i][j];
  return r;
}

// The value of a record's curve at time t (times increasing along the curve).
double CurveValue(const TrackOpRecord& r, double t) {
  if (r.StartTime > r.Payload[0]) return r.Payload[2];
  const double pt[4] = {r.StartTime, r.Payload[0], r.Payload[1], r.EndTime};
  const double pv[4] = {r.Payload[2], r.Payload[4], r.Payload[5], r.Payload[3]};
  auto at = [](const double p[4], double u) {
    const double w = 1 - u;
    return w * w * w * p[0] + 3 * u * w * w * p[1] + 3 * u * u * w * p[2] + u * u * u * p[3];
  };
  double lo = 0, hi = 1;
  for (int i = 0; i < 80; ++i) {
    const double mid = 0.5 * (lo + hi);
    (at(pt, mid) < t ? lo : hi) = mid;
  }
  return at(pv, 0.5 * (lo + hi));
}

DMat DRotation(int axis, double a) {
  DMat r = DIdentity();
  const int p = (axis + 1) % 3, q = (axis + 2) % 3;
  r.m[p][p] = std::cos(a);
  r.m[p][q] = -std::sin(a);
  r.m[q][p] = std::sin(a);
  r.m[q][q] = std::cos(a);
  return r;
}

DMat DAim(const DMat& B, const DMat& P, const DMat& T) {
  const DMat pb = DMul(P, B);
  double o[3], d[3];
  for (int i = 0; i < 3; ++i) o[i] = pb.m[i][3], d[i] = o[i] - T.m[i][3];
  auto norm = [](double v[3]) {
    const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (l > 0)
      for (int i = 0; i < 3; ++i) v[i] /= l;
  };
  norm(d);
  double u0[3] = {0, 0, 1};
  if (d[0] == 0 && d[1] == 0) u0[1] = 1, u0[2] = 0;
  double s[3] = {u0[1] * d[2] - u0[2] * d[1], u0[2] * d[0] - u0[0] * d[2], u0[0] * d[1] - u0[1] * d[0]};
  norm(s);
  const double u[3] = {d[1] * s[2] - d[2] * s[1], d[2] * s[0] - d[0] * s[2], d[0] * s[1] - d[1] * s[0]};
  DMat rm;
  for (int i = 0; i < 3; ++i) rm.m[i][0] = s[i], rm.m[i][1] = u[i], rm.m[i][2] = d[i], rm.m[i][3] = 0;
  DMat bl = B;
  for (int i = 0; i < 3; ++i) bl.m[i][3] = 0;
  DMat aim = DMul(rm, bl);
  for (int i = 0; i < 3; ++i) aim.m[i][3] = o[i];
  return aim;
}

// The host's list composed as written: every op applied on the left.
DMat Reference(const Ops& ops, double t) {
  std::vector<DMat> level(1, DIdentity());
  for (const TrackOpRecord& r : ops) {
    const int32_t k = r.Kind;
    DMat& L = level.back();
    if (k >= 1 && k <= 9) {
      if (!(r.StartTime <= t && t <= r.EndTime)) continue;
      const double v = CurveValue(r, t);
      const int axis = (k - 1) % 3;
      if (k <= 3) {
        for (int j = 0; j < 4; ++j) L.m[axis][j] *= v;
      } else if (k <= 6) {
        L = DMul(DRotation(axis, v), L);
      } else {
        L.m[axis][3] += v;
      }
    } else if (k == kPush) {
      level.push_back(DIdentity());
    } else if (k == kAim) {
      const size_t n = level.size();
      const DMat aim = DAim(level[n - 3], level[n - 2], level[n - 1]);
      level.resize(n - 3);
      level.back() = DMul(aim, level.back());
    } else if (k == kStaticScale) {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) L.m[i][j] *= r.Payload[i];
    } else if (k == kStaticTranslate) {
      for (int i = 0; i < 3; ++i) L.m[i][3] += r.Payload[i];
    } else if (k == kStaticMatrix) {
      Matrix3x4 a;
      std::memcpy(&a, r.Payload, sizeof(a));
      L = DMul(DFrom(a), L);
    }
  }
  return level[0];
}

double MaxError(const Matrix3x4& got, const DMat& want) {
  double e = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) e = std::max(e, std::abs(got.m[i][j] - want.m[i][j]) / (1 + std::abs(want.m[i][j])));
  return e;
}

// --- Random op lists ----------------------------------------------------------

constexpr float kOpen = 0.2f, kClose = 0.8f;

Matrix3x4 ToMatrix(const DMat& d) {
  Matrix3x4 m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) m.m[i][j] = static_cast<float>(d.m[i][j]);
  return m;
}

struct Generator {
  std::mt19937 rng;
  explicit Generator(uint32_t seed) : rng(seed) {}

  float U(float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); }
  int I(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); }

  float Value(int32_t kind) {
    if (kind <= 3) return U(0.5f, 2.0f);
    if (kind <= 6) return U(-3.0f, 3.0f);
    return U(-10.0f, 10.0f);
  }

  // A curve over a range that may cover the shutter or only part of it.
  TrackOpRecord Curve(int32_t kind) {
    const float t0 = U(-0.3f, 0.55f), t3 = U(0.45f, 1.3f);
    float a = U(0.1f, 0.9f), b = U(0.1f, 0.9f);
    if (a > b) std::swap(a, b);
    return CurveRec(kind, t0, Value(kind), t0 + (t3 - t0) * a, Value(kind), t0 + (t3 - t0) * b, Value(kind), t3,
                    Value(kind));
  }

  // Rotation times scale plus a translation.
  Matrix3x4 RigidScale() {
    DMat m = DMul(DRotation(I(0, 2), U(-3, 3)), DRotation(I(0, 2), U(-3, 3)));
    const double s[3] = {U(0.5f, 2), U(0.5f, 2), U(0.5f, 2)};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m.m[i][j] *= s[j];
    for (int i = 0; i < 3; ++i) m.m[i][3] = U(-5, 5);
    return ToMatrix(m);
  }

  // Static ops sometimes carry the shutter's times so that they fold with
  // constant curves.
  float StaticStart(bool& shutterTimes) { return (shutterTimes = I(0, 1) == 1) ? kOpen : 0.0f; }

  void Op(Ops& ops) {
    bool st = false;
    switch (I(0, 9)) {
      case 0:
      case 1:
      case 2:
        ops.push_back(Curve(I(1, 9)));
        break;
      case 3: {  // a flat curve over the whole shutter
        const int32_t k = I(1, 9);
        const float v = Value(k);
        ops.push_back(CurveRec(k, U(-1, kOpen), v, 0.3f, v, 0.6f, v, U(kClose, 2), v));
        break;
      }
      case 4: {  // constant-marked: its P0 value, whatever the others
        const int32_t k = I(1, 9);
        ops.push_back(CurveRec(k, 0.1f, Value(k), -1.0f, Value(k), 0.5f, Value(k), 0.9f, Value(k)));
        break;
      }
      case 5: {
        const float s = StaticStart(st);
        ops.push_back(VecRec(kStaticScale, U(0.5f, 2), U(0.5f, 2), U(0.5f, 2), s, st ? kClose : 0.0f));
        break;
      }
      case 6: {
        const float s = StaticStart(st);
        ops.push_back(VecRec(kStaticTranslate, U(-5, 5), U(-5, 5), U(-5, 5), s, st ? kClose : 0.0f));
        break;
      }
      case 7: {
        const float s = StaticStart(st);
        ops.push_back(MatRec(RigidScale(), s, st ? kClose : 0.0f));
        break;
      }
      case 8: {  // a channel split into two constant pieces that meet
        const int32_t k = I(1, 9);
        const float v = Value(k), m = U(kOpen, kClose);
        ops.push_back(CurveRec(k, -1e30f, v, -1e30f, v, m, v, m, v));
        ops.push_back(CurveRec(k, m, v, m, v, 1e30f, v, 1e30f, v));
        break;
      }
      default:
        Group(ops);
        break;
    }
  }

  // A look-at group: base, object and target level, each with at most one op.
  void Group(Ops& ops) {
    ops.push_back(KindRec(kPush));
    switch (I(0, 2)) {
      case 0:
        ops.push_back(MatRec(RigidScale()));
        break;
      case 1:
        ops.push_back(Curve(I(4, 6)));
        break;
      default:
        break;
    }
    ops.push_back(KindRec(kPush));
    switch (I(0, 2)) {
      case 0:
        ops.push_back(VecRec(kStaticTranslate, U(-5, 5), U(-5, 5), U(-5, 5)));
        break;
      case 1:
        ops.push_back(Curve(I(7, 9)));
        break;
      default:
        break;
    }
    ops.push_back(KindRec(kPush));
    if (I(0, 1) == 0)
      ops.push_back(VecRec(kStaticTranslate, U(20, 30), U(-30, -20), U(5, 10)));
    else
      ops.push_back(ConstRec(kTranslateX + I(0, 2), U(20, 30)));
    ops.push_back(KindRec(kAim));
  }

  Ops List(int maxOps) {
    Ops ops;
    const int n = I(1, maxOps);
    for (int i = 0; i < n; ++i) Op(ops);
    return ops;
  }
};

struct TrackDeleter {
  void operator()(TransformTrack* t) const { PoolFreeIfAny(t); }
};
using TrackPtr = std::unique_ptr<TransformTrack, TrackDeleter>;

TrackPtr Build(const Ops& ops, bool clip = true, float open = kOpen, float close = kClose, uint64_t* size = nullptr) {
  uint64_t s = 0;
  TrackPtr t(BuildTrack(ops.data(), static_cast<uint32_t>(ops.size()), &s, clip, open, close));
  if (size) *size = s;
  return t;
}

Matrix3x4 Eval(const TransformTrack* t, float time) {
  Matrix3x4 m;
  EvaluateTrack(t->Ops(), time, &m, t->Inverted());
  return m;
}

std::vector<uint32_t> Words(const TransformTrack* t, uint64_t size) {
  std::vector<uint32_t> w((size - 8) / 4);
  std::memcpy(w.data(), t->Ops(), size - 8);
  return w;
}

DMat Product(const Matrix3x4& a, const Matrix3x4& b) { return DMul(DFrom(a), DFrom(b)); }

double IdentityError(const DMat& m) { return MaxError(ToMatrix(m), DIdentity()); }

}  // namespace

// --- Evaluation ------------------------------------------------------------------

TEST(TransformTrack, EvaluationMatchesTheComposedOpList) {
  Generator gen(12345);
  int folded = 0;
  for (int n = 0; n < 400; ++n) {
    const Ops ops = gen.List(8);
    uint64_t clippedSize = 0, fullSize = 0;
    TrackPtr clipped = Build(ops, true, kOpen, kClose, &clippedSize);
    TrackPtr full = Build(ops, false, 0, 0, &fullSize);
    ASSERT_TRUE(clipped && full);
    EXPECT_EQ(GetTrackSize(clipped.get()), clippedSize);
    EXPECT_EQ(GetTrackSize(full.get()), fullSize);
    folded += clippedSize < fullSize;
    for (int k = 0; k < 4; ++k) {
      const float t = gen.U(kOpen, kClose);
      const DMat want = Reference(ops, t);
      EXPECT_LT(MaxError(Eval(full.get(), t), want), 1e-4) << "list " << n << " t " << t;
      EXPECT_LT(MaxError(Eval(clipped.get(), t), want), 1e-3) << "list " << n << " t " << t;
    }
  }
  EXPECT_GT(folded, 100);  // the reduction did fold most lists
}

TEST(TransformTrack, OneInstantFoldsEveryCurveIntoStatics) {
  Generator gen(99);
  const float t = 0.37f;
  for (int n = 0; n < 200; ++n) {
    const Ops ops = gen.List(6);
    TrackPtr track = Build(ops, true, t, t);
    ASSERT_TRUE(track);
    EXPECT_LT(MaxError(Eval(track.get(), t), Reference(ops, t)), 1e-3) << "list " << n;
  }
  // A reversed interval is the instant at its open time.
  const Ops some = gen.List(6);
  uint64_t a = 0, b = 0;
  TrackPtr rev = Build(some, true, t, t - 0.1f, &a), inst = Build(some, true, t, t, &b);
  ASSERT_EQ(a, b);
  EXPECT_EQ(std::memcmp(rev.get(), inst.get(), a), 0);

  // Two curves of one instant fold into one translation.
  const Ops ops = {CurveRec(kTranslateX, 0, 0, 0.3f, 1, 0.6f, 2, 1, 3),
                   CurveRec(kTranslateX + 1, 0, 5, 0.3f, 5, 0.6f, 6, 1, 7)};
  uint64_t size = 0;
  TrackPtr track = Build(ops, true, t, t, &size);
  EXPECT_EQ(size, 28u);
  EXPECT_EQ(track->FirstWord(), kTrackWordStaticTranslate);
  Matrix3x4 m;
  ASSERT_TRUE(GetStaticTransform(track.get(), &m));
  EXPECT_NEAR(m.m[0][3], CurveValue(ops[0], t), 1e-5);
  EXPECT_NEAR(m.m[1][3], CurveValue(ops[1], t), 1e-5);
}

TEST(TransformTrack, CurveRangesAreInclusiveAtBothEnds) {
  const float end = 0.5f;
  const Ops applies = {CurveRec(kTranslateX, 0, 2, 0.1f, 2, 0.4f, 2, end, 2)};
  const Ops before = {CurveRec(kTranslateX, 0, 2, 0.1f, 2, 0.4f, 2, std::nextafter(end, 0.0f), 2)};
  EXPECT_EQ(Eval(Build(applies, false).get(), end).m[0][3], 2.0f);
  EXPECT_EQ(Eval(Build(before, false).get(), end).m[0][3], 0.0f);
  EXPECT_EQ(Eval(Build(applies, false).get(), 0.0f).m[0][3], 2.0f);
}

TEST(TransformTrack, RotationsHoldForLargeAngles) {
  for (float a : {0.0f, 1e-3f, 0.7853982f, 1.5707964f, 3.0f, -7.0f, 100.0f, -1000.0f, 5000.0f}) {
    for (int axis = 0; axis < 3; ++axis) {
      const Ops ops = {ConstRec(kRotateX + axis, a)};
      const Matrix3x4 m = Eval(Build(ops, false).get(), 0.5f);
      EXPECT_LT(MaxError(m, Reference(ops, 0.5)), 2e-6) << a << " about " << axis;
      if (a == 0.0f) {
        EXPECT_EQ(std::memcmp(&m, &kIdentityMatrix3x4, sizeof(m)), 0);
      }
    }
  }
}

TEST(TransformTrack, StaticScaleScalesWholeRowsLikeTheAxisScales) {
  const Ops rot = {ConstRec(kRotateX + 2, 0.7f), ConstRec(kRotateX, -0.4f)};
  Ops a = rot, b = rot;
  a.push_back(VecRec(kStaticScale, 2, 3, 4));
  b.push_back(ConstRec(kScaleX, 2));
  b.push_back(ConstRec(kScaleX + 1, 3));
  b.push_back(ConstRec(kScaleX + 2, 4));
  const Matrix3x4 ma = Eval(Build(a, false).get(), 0.5f), mb = Eval(Build(b, false).get(), 0.5f);
  EXPECT_LT(MaxError(ma, DFrom(mb)), 1e-6);
  EXPECT_LT(MaxError(ma, Reference(a, 0.5)), 1e-5);
}

TEST(TransformTrack, ConstantRotationThenScaleFoldsIntoOneMatrix) {
  const Ops ops = {ConstRec(kRotateX + 1, 0.9f), ConstRec(kScaleX, 2.5f)};
  uint64_t size = 0;
  TrackPtr track = Build(ops, true, kOpen, kClose, &size);
  EXPECT_EQ(size, 60u);
  EXPECT_EQ(track->FirstWord(), kTrackWordStaticMatrix);
  Matrix3x4 m;
  ASSERT_TRUE(GetStaticTransform(track.get(), &m));
  EXPECT_LT(MaxError(m, Reference(ops, 0.5)), 1e-6);
  // Scale times rotation has no orthogonal columns; its inverse still holds.
  TrackPtr inv(InvertTrack(track.get()));
  Matrix3x4 mi;
  ASSERT_TRUE(GetStaticTransform(inv.get(), &mi));
  EXPECT_LT(IdentityError(Product(mi, m)), 1e-6);
}

TEST(TransformTrack, IdentityConstantsPackToTheIdentityTrack) {
  const Ops ops = {ConstRec(kScaleX, 1),
                   ConstRec(kRotateX + 1, 0),
                   ConstRec(kTranslateX + 2, 0),
                   KindRec(kTrackOpUnset),
                   KindRec(0),
                   KindRec(15),
                   KindRec(-3)};
  uint64_t size = 0;
  TrackPtr track = Build(ops, true, kOpen, kClose, &size);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(track->FirstWord(), kTrackWordIdentity);
  // An empty and a null list do the same.
  TrackPtr empty(BuildTrack(nullptr, 5, &size, true, kOpen, kClose));
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(empty->key, track->key);
}

TEST(TransformTrack, ConstantsOverPartOfTheShutterStayTimed) {
  // A step: nothing before 0.5, then an offset of 4. Folding the second piece
  // into a static op would move the object over the whole shutter.
  const Ops ops = {CurveRec(kTranslateX, 0.5f, 4, -1, 4, 2, 4, 2, 4),
                   CurveRec(kTranslateX + 1, 0.5f, 3, -1, 3, 2, 3, 2, 3)};
  TrackPtr track = Build(ops);
  EXPECT_EQ(Eval(track.get(), 0.3f).m[0][3], 0.0f);
  EXPECT_EQ(Eval(track.get(), 0.3f).m[1][3], 0.0f);
  EXPECT_EQ(Eval(track.get(), 0.7f).m[0][3], 4.0f);
  EXPECT_EQ(Eval(track.get(), 0.7f).m[1][3], 3.0f);
}

TEST(TransformTrack, ClippingKeepsTheCurveInsideTheInterval) {
  const Ops ops = {CurveRec(kRotateX + 2, -2, -1, 0.5f, 3, 1, -2, 3, 1.5f),
                   CurveRec(kScaleX, -1, 1, 0, 2, 2, 0.5f, 2.5f, 1.2f)};
  TrackOpRecord work[2] = {ops[0], ops[1]};
  ASSERT_EQ(ClipTrackToInterval(work, 2, 0.25f, 0.75f), 2u);
  for (const TrackOpRecord& r : work) {
    EXPECT_EQ(r.StartTime, 0.25f);
    EXPECT_EQ(r.EndTime, 0.75f);
  }
  for (int i = 0; i < 2; ++i) {
    for (float t = 0.25f; t <= 0.75f; t += 1.0f / 32)
      EXPECT_NEAR(CurveValue(work[i], t), CurveValue(ops[i], t), 1e-4) << "op " << i << " t " << t;
  }
}

TEST(TransformTrack, ReductionDropsAndMergesAsItShould) {
  struct Case {
    const char* what;
    Ops ops;
    float open, close;
    std::vector<int32_t> kinds;  // after the reduction
  } cases[] = {
      {"curve outside the shutter", {CurveRec(kRotateX, 0.9f, 1, 1, 2, 1.1f, 3, 1.2f, 4)}, kOpen, kClose, {}},
      {"meeting constants",
       {CurveRec(kTranslateX, -1e30f, 2, -1e30f, 2, 0.5f, 2, 0.5f, 2),
        CurveRec(kTranslateX, 0.5f, 2, 0.5f, 2, 1e30f, 2, 1e30f, 2)},
       kOpen,
       kClose,
       {kTranslateX}},
      {"static run",
       {VecRec(kStaticTranslate, 1, 2, 3), VecRec(kStaticTranslate, 1, 1, 1), VecRec(kStaticScale, 2, 2, 2)},
       kOpen,
       kClose,
       {kStaticMatrix}},
      {"statics of other times",
       {VecRec(kStaticScale, 1, 2, 3, 0, 0), VecRec(kStaticScale, 2, 2, 2, 0, 1)},
       kOpen,
       kClose,
       {kStaticScale, kStaticScale}},
      {"static group",
       {KindRec(kPush), VecRec(kStaticScale, 2, 2, 2), KindRec(kPush), KindRec(kPush),
        VecRec(kStaticTranslate, 9, 9, 9), KindRec(kAim)},
       kOpen,
       kClose,
       {kStaticMatrix}},
      {"animated group",
       {KindRec(kPush), KindRec(kPush), CurveRec(kTranslateX, 0, 0, 0.3f, 1, 0.6f, 2, 1, 3), KindRec(kPush),
        KindRec(kAim)},
       kOpen,
       kClose,
       {kPush, kPush, kTranslateX, kPush, kAim}},
      {"skipped kinds vanish",
       {KindRec(0), VecRec(kStaticScale, 2, 2, 2), KindRec(kTrackOpUnset), VecRec(kStaticScale, 2, 2, 2)},
       kOpen,
       kClose,
       {kStaticScale}},
  };
  for (Case& c : cases) {
    Ops work = c.ops;
    const uint32_t n = ClipTrackToInterval(work.data(), static_cast<uint32_t>(work.size()), c.open, c.close);
    std::vector<int32_t> kinds;
    for (uint32_t i = 0; i < n; ++i) kinds.push_back(work[i].Kind);
    EXPECT_EQ(kinds, c.kinds) << c.what;
    // Whatever the reduction did, the track means the same (away from the
    // meeting point, where both pieces of a channel apply unreduced).
    TrackPtr t = Build(c.ops);
    EXPECT_LT(MaxError(Eval(t.get(), 0.45f), Reference(c.ops, 0.45)), 1e-5) << c.what;
  }
}

// --- Packing -----------------------------------------------------------------------

TEST(TransformTrack, OpWordsHoldEightNibblesEach) {
  for (int n : {1, 7, 8, 9, 16}) {
    Ops ops;
    for (int i = 0; i < n; ++i) ops.push_back(VecRec(kStaticTranslate, float(i), 0, 0));
    uint64_t size = 0;
    TrackPtr t = Build(ops, false, 0, 0, &size);
    ASSERT_EQ(size, 8u + 16u * n + 4u * (n / 8 + 1)) << n;
    EXPECT_EQ(GetTrackSize(t.get()), size);
    const std::vector<uint32_t> w = Words(t.get(), size);
    EXPECT_EQ(w[0], n >= 8 ? 0xDDDDDDDDu : (0xFFFFFFFFu << (4 * n)) | (0xDDDDDDDDu >> (32 - 4 * n))) << n;
    if (n >= 8) {
      EXPECT_EQ(w[1 + 8 * 4], n == 16 ? 0xDDDDDDDDu : (n == 8 ? 0xFFFFFFFFu : 0xFFFFFFFDu)) << n;
    }
    if (n % 8 == 0) {
      EXPECT_EQ(w.back(), 0xFFFFFFFFu) << n;
    }
    // The first payload is (0, 0, 0, 1).
    float v[4];
    std::memcpy(v, &w[1], 16);
    EXPECT_EQ(v[3], 1.0f);
  }
}

TEST(TransformTrack, SingleWordFormsAndSizes) {
  struct Case {
    Ops ops;
    uint32_t word;
    uint64_t size;
  } cases[] = {
      {{}, kTrackWordIdentity, 12},
      {{VecRec(kStaticScale, 1, 2, 3)}, kTrackWordStaticScale, 28},
      {{VecRec(kStaticTranslate, 1, 2, 3)}, kTrackWordStaticTranslate, 28},
      {{MatRec(Matrix3x4{{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}})}, kTrackWordStaticMatrix, 60},
      {{ConstRec(kScaleX, 2)}, 0xFFFFFFF1u, 44},
  };
  for (const Case& c : cases) {
    uint64_t size = 0;
    TrackPtr t = Build(c.ops, false, 0, 0, &size);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(t->FirstWord(), c.word);
    EXPECT_EQ(GetTrackSize(t.get()), c.size);
    // Key: CityHash64 of every byte after it, top bit clear.
    EXPECT_EQ(t->key, CityHash64(reinterpret_cast<const uint8_t*>(t.get()) + 8, size - 8) & ~kTrackInverseFlag);
    // The readers answer the single-word forms without decoding, and agree
    // with the decoder.
    const Matrix3x4 want = Eval(t.get(), 0.5f);
    Matrix3x4 m;
    GetTransformAt(&m, t.get(), 0.5f);
    EXPECT_EQ(std::memcmp(&m, &want, sizeof(m)), 0);
    const bool isStatic =
        c.word == kTrackWordStaticScale || c.word == kTrackWordStaticTranslate || c.word == kTrackWordStaticMatrix;
    Matrix3x4 s{};
    EXPECT_EQ(GetStaticTransform(t.get(), &s), isStatic);
    if (isStatic) {
      EXPECT_EQ(std::memcmp(&s, &want, sizeof(s)), 0);
    }
    alignas(16) float p[4];
    _mm_store_ps(p, TransformPointAt(_mm_setr_ps(1.5f, -2, 3, 1), t.get(), 0.5f));
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(p[i], want.m[i][0] * 1.5f - 2 * want.m[i][1] + 3 * want.m[i][2] + want.m[i][3], 1e-5);
    EXPECT_EQ(p[3], 1.0f);
  }
}

TEST(TransformTrack, CreateStaticTrackIsTheSingleMatrixForm) {
  const Matrix3x4 m = {{{1, 0, 0, 4}, {0, 0, -1, 5}, {0, 1, 0, 6}}};
  uint64_t size = 0;
  TrackPtr t(CreateStaticTrack(m, &size));
  ASSERT_TRUE(t);
  EXPECT_EQ(size, 60u);
  EXPECT_EQ(t->FirstWord(), kTrackWordStaticMatrix);
  TrackPtr built = Build({MatRec(m)}, false);
  EXPECT_EQ(std::memcmp(t.get(), built.get(), 60), 0);
}

// --- Refused lists -----------------------------------------------------------------

TEST(TransformTrack, ListsWithoutTheLevelsOfTheirGroupsAreRefused) {
  struct Case {
    Ops ops;
    bool ok;
  } cases[] = {
      {{KindRec(kAim)}, false},
      {{KindRec(kPush), KindRec(kPush), KindRec(kAim)}, false},
      {{KindRec(kPush), KindRec(kPush), KindRec(kPush), KindRec(kAim), KindRec(kAim)}, false},
      {{KindRec(kPush), KindRec(kPush), KindRec(kPush), KindRec(kAim)}, true},
      // Skipped kinds are not levels.
      {{KindRec(kPush), KindRec(kPush), KindRec(0x7FFFFFFF), KindRec(kAim)}, false},
      {{KindRec(kPush), KindRec(kPush), KindRec(kPush), KindRec(kPush), KindRec(kAim)}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrackOpListIsWellFormed(c.ops.data(), static_cast<uint32_t>(c.ops.size())), c.ok);
    for (bool clip : {false, true}) {
      uint64_t size = 99;
      TrackPtr t(BuildTrack(c.ops.data(), static_cast<uint32_t>(c.ops.size()), &size, clip, kOpen, kClose));
      EXPECT_EQ(t != nullptr, c.ok);
      if (!c.ok) {
        EXPECT_EQ(size, 0u);
      }
    }
  }

  // The frame's builders report the error and ignore the ops.
  gFrame.ShutterOpen = kOpen;
  gFrame.ShutterClose = kClose;
  gFrame.OriginOffset[0] = 1;
  gFrame.OriginOffset[1] = 2;
  gFrame.OriginOffset[2] = 3;
  const Ops bad = {ConstRec(kTranslateX, 50), KindRec(kAim)};
  int32_t level = 1;
  uint64_t size = 0;
  TrackPtr t(BuildTrackWithShutter(bad.data(), 2, &size, &level));
  ASSERT_TRUE(t);
  EXPECT_EQ(level, 2);
  const Matrix3x4 m = Eval(t.get(), 0.5f);
  EXPECT_EQ(m.m[0][3], -1.0f);
  EXPECT_EQ(m.m[1][3], -2.0f);
  EXPECT_EQ(m.m[2][3], -3.0f);
  gFrame = FrameContext{};
}

TEST(TransformTrack, MalformedStreamsEvaluateToTheIdentity) {
  // Streams BuildTrack never makes: an aim with no levels, eight nested levels.
  const float seg[8] = {0, 5, 1, 5, 0.5f, 5, 1, 5};  // 5 over [0, 1]
  uint32_t stream[9];
  stream[0] = 0xFFFFFFB7u;  // TranslateX, then AimLevels
  std::memcpy(stream + 1, seg, 32);
  Matrix3x4 m;
  EvaluateTrack(stream, 0.5f, &m, false);
  EXPECT_EQ(std::memcmp(&m, &kIdentityMatrix3x4, sizeof(m)), 0);
  const uint32_t deep[] = {0xAAAAAAAAu, 0xFFFFFFFFu};
  EvaluateTrack(deep, 0.5f, &m, false);
  EXPECT_EQ(std::memcmp(&m, &kIdentityMatrix3x4, sizeof(m)), 0);
}

// --- Inversion ------------------------------------------------------------------------

TEST(TransformTrack, InverseTimesForwardIsTheIdentity) {
  Generator gen(4242);
  for (int n = 0; n < 300; ++n) {
    // Op-wise inversion: every op but scale curves (whose reciprocal control
    // values are only an approximation of the reciprocal curve).
    Ops ops;
    const int count = gen.I(1, 10);
    for (int i = 0; i < count; ++i) {
      switch (gen.I(0, 4)) {
        case 0:
          ops.push_back(gen.Curve(gen.I(4, 9)));
          break;
        case 1:
          ops.push_back(ConstRec(gen.I(1, 3), gen.U(0.5f, 2)));
          break;
        case 2:
          ops.push_back(VecRec(kStaticScale, gen.U(0.5f, 2), gen.U(0.5f, 2), gen.U(0.5f, 2)));
          break;
        case 3:
          ops.push_back(VecRec(kStaticTranslate, gen.U(-5, 5), gen.U(-5, 5), gen.U(-5, 5)));
          break;
        default:
          ops.push_back(MatRec(gen.RigidScale()));
          break;
      }
    }
    for (bool clip : {false, true}) {
      TrackPtr fwd = Build(ops, clip);
      TrackPtr inv(InvertTrack(fwd.get()));
      ASSERT_TRUE(inv);
      EXPECT_FALSE(inv->Inverted());
      EXPECT_EQ(GetTrackSize(inv.get()), GetTrackSize(fwd.get()));
      const uint64_t size = GetTrackSize(inv.get());
      EXPECT_EQ(inv->key, CityHash64(reinterpret_cast<const uint8_t*>(inv.get()) + 8, size - 8) & ~kTrackInverseFlag);
      for (int k = 0; k < 3; ++k) {
        const float t = gen.U(kOpen, kClose);
        EXPECT_LT(IdentityError(Product(Eval(inv.get(), t), Eval(fwd.get(), t))), 1e-4) << n;
        EXPECT_LT(IdentityError(Product(Eval(fwd.get(), t), Eval(inv.get(), t))), 1e-4) << n;
      }
    }
  }
}

TEST(TransformTrack, GroupsInvertThroughTheFlag) {
  // Scale first, then a look-at group: rotation times scale, which the flag's
  // column inversion undoes exactly.
  const Ops ops = {VecRec(kStaticScale, 2, 0.5f, 3),
                   KindRec(kPush),
                   CurveRec(kRotateX + 2, 0, 0, 0.3f, 1, 0.6f, 2, 1, 3),
                   KindRec(kPush),
                   CurveRec(kTranslateX, 0, -4, 0.3f, 1, 0.6f, 2, 1, 5),
                   KindRec(kPush),
                   VecRec(kStaticTranslate, 20, -25, 7),
                   KindRec(kAim)};
  TrackPtr fwd = Build(ops);
  TrackPtr inv(InvertTrack(fwd.get()));
  ASSERT_TRUE(inv);
  const uint64_t size = GetTrackSize(fwd.get());
  EXPECT_TRUE(inv->Inverted());
  EXPECT_EQ(inv->key, fwd->key ^ kTrackInverseFlag);
  EXPECT_EQ(std::memcmp(inv->Ops(), fwd->Ops(), size - 8), 0);
  for (float t : {0.25f, 0.5f, 0.75f}) {
    EXPECT_LT(MaxError(Eval(fwd.get(), t), Reference(ops, t)), 1e-4);
    EXPECT_LT(IdentityError(Product(Eval(inv.get(), t), Eval(fwd.get(), t))), 1e-5);
  }
  // The inverse of the inverse is the forward stream again.
  TrackPtr back(InvertTrack(inv.get()));
  EXPECT_EQ(std::memcmp(back.get(), fwd.get(), size), 0);
  // The identity form is its own inverse.
  TrackPtr id = Build({});
  TrackPtr idInv(InvertTrack(id.get()));
  EXPECT_EQ(std::memcmp(idInv.get(), id.get(), 12), 0);
  EXPECT_EQ(InvertTrack(nullptr), nullptr);
}

TEST(TransformTrack, MatrixInverses) {
  Generator gen(5);
  for (int n = 0; n < 100; ++n) {
    const Matrix3x4 m = gen.RigidScale();
    EXPECT_LT(IdentityError(Product(InvertRotationScale(m), m)), 1e-5);
    EXPECT_LT(IdentityError(Product(m, InvertRotationScale(m))), 1e-5);
    EXPECT_LT(MaxError(InvertMatrix3x4(m), DFrom(InvertRotationScale(m))), 1e-5);
    // Scale after rotation, and shear: only the general inverse holds.
    Matrix3x4 g = ToMatrix(DMul(DFrom(m), DFrom(gen.RigidScale())));
    g.m[0][1] += gen.U(-1, 1);
    EXPECT_LT(IdentityError(Product(InvertMatrix3x4(g), g)), 1e-4);
    EXPECT_LT(IdentityError(Product(g, InvertMatrix3x4(g))), 1e-4);
  }
  // A collapsed axis maps to zero rather than to infinity.
  const Matrix3x4 flat = {{{2, 0, 0, 1}, {0, 0, 0, 2}, {0, 0, 3, 3}}};
  const Matrix3x4 inv = InvertMatrix3x4(flat);
  const Matrix3x4 want = {{{0.5f, 0, 0, -0.5f}, {0, 0, 0, 0}, {0, 0, 1.0f / 3, -1}}};
  EXPECT_LT(MaxError(inv, DFrom(want)), 1e-7);
}

// --- Frame builders ----------------------------------------------------------------------

TEST(TransformTrack, FrameBuildersMapIntoTheOriginShiftedWorld) {
  gFrame.ShutterOpen = kOpen;
  gFrame.ShutterClose = kClose;
  gFrame.OriginOffset[0] = 10;
  gFrame.OriginOffset[1] = -20;
  gFrame.OriginOffset[2] = 30;
  Generator gen(77);
  for (int n = 0; n < 50; ++n) {
    // Lists longer than the builders' scratch too.
    const Ops ops = gen.List(n % 2 ? 40 : 6);
    int32_t level = 0;
    uint64_t fwdSize = 0, invSize = 0;
    TrackPtr fwd(BuildTrackWithShutter(ops.data(), static_cast<uint32_t>(ops.size()), &fwdSize, &level));
    TrackPtr inv(BuildPooledTrackWithShutter(ops.data(), static_cast<uint32_t>(ops.size()), &invSize, &level));
    ASSERT_TRUE(fwd && inv);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(fwdSize, invSize);
    EXPECT_EQ(GetTrackSize(fwd.get()), fwdSize);
    const float t = gen.U(kOpen, kClose);
    DMat want = Reference(ops, t);
    for (int i = 0; i < 3; ++i) want.m[i][3] -= gFrame.OriginOffset[i];
    EXPECT_LT(MaxError(Eval(fwd.get(), t), want), 1e-3) << n;
    TrackPtr expected(InvertTrack(fwd.get()));
    EXPECT_EQ(std::memcmp(inv.get(), expected.get(), fwdSize), 0) << n;
  }
  gFrame = FrameContext{};
}

TEST(TransformTrack, ExhaustedPoolGivesNullOrTheIdentity) {
  PoolFreeIfAny(PoolAllocGlobal(64, 0));  // the pool exists before the failures start
  Ops big(20000, VecRec(kStaticScale, 1, 1, 1));
  uint64_t size = 1;
  {
    platform::ScopedAllocationFailure fail;
    // The clip's work array is more than any chunk holds.
    EXPECT_EQ(BuildTrack(big.data(), 20000, &size, true, kOpen, kClose), nullptr);
    EXPECT_EQ(size, 0u);
    // The frame builder cannot copy the list: level 4 and the origin track.
    int32_t level = 1;
    TrackPtr t(BuildTrackWithShutter(big.data(), 20000, &size, &level));
    EXPECT_EQ(level, 4);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->FirstWord(), kTrackWordIdentity);
  }
}

// --- Shared table --------------------------------------------------------------------------

TEST(TransformTrack, CachedEvaluationEqualsDirectFromManyThreads) {
  Generator gen(2024);
  std::vector<TrackPtr> tracks;
  for (int i = 0; i < 24; ++i) {
    tracks.push_back(Build(gen.List(6)));
    if (i % 4 == 0) tracks.push_back(TrackPtr(InvertTrack(tracks.back().get())));
  }
  std::vector<float> times;
  for (int i = 0; i < 40; ++i) times.push_back(gen.U(kOpen, kClose));
  std::vector<Matrix3x4> want;
  for (const TrackPtr& t : tracks)
    for (float time : times) want.push_back(Eval(t.get(), time));

  // Small tables: entries are overwritten all the time. A single entry
  // shared by three keys is hit by a third of the lookups, which copy it
  // while other threads rewrite it.
  for (uint64_t entries : {64u, 1u}) {
    InitTrackCache(entries);
    ASSERT_NE(gTrackValueTable.entries, nullptr);
    ASSERT_EQ(gTrackValueTable.count, entries);
    const size_t keys = entries == 1 ? 3 : want.size();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 16; ++th) {
      threads.emplace_back([&, th] {
        std::mt19937 rng(th);
        for (int it = 0; it < 20000; ++it) {
          const size_t i = rng() % keys;
          Matrix3x4 m;
          const Matrix3x4* r = EvaluateTrackCached(tracks[i / times.size()].get(), times[i % times.size()], &m);
          if (r != &m || std::memcmp(&m, &want[i], sizeof(m)) != 0) ++mismatches;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0) << entries << " entries";
  }

  // Without a table the same results come directly.
  InitTrackCache(0);
  Matrix3x4 m;
  EvaluateTrackCached(tracks[0].get(), times[0], &m);
  EXPECT_EQ(std::memcmp(&m, &want[0], sizeof(m)), 0);
}

TEST(TransformTrack, TableEntriesCarryTheFoldedHash) {
  InitTrackCache(65536);
  TrackPtr t = Build({CurveRec(kTranslateX, 0, 0, 0.3f, 1, 0.6f, 2, 1, 3)});
  const float time = 0.4f;
  Matrix3x4 m;
  EvaluateTrackCached(t.get(), time, &m);
  uint8_t key[12];
  std::memcpy(key, &t->key, 8);
  std::memcpy(key + 8, &time, 4);
  const uint64_t h0 = CityHash64(key, 12);
  uint64_t h = h0;
  for (int s = 16; s < 64; s += 16) h ^= h0 >> s;
  const TrackValueEntry& e = gTrackValueTable.entries[h & 65535];
  EXPECT_EQ(e.tag, h);
  EXPECT_EQ(std::memcmp(e.matrix, &m, sizeof(m)), 0);
  EXPECT_EQ(e.lock, 0u);
  // A hit hands back the same matrix.
  Matrix3x4 again;
  EvaluateTrackCached(t.get(), time, &again);
  EXPECT_EQ(std::memcmp(&again, &m, sizeof(m)), 0);
  InitTrackCache(0);
}
