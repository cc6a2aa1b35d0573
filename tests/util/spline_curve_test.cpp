// Bezier segment evaluation, spline curves, the value caches and spectral
// parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "VemoTracer/util/SplineCurve.h"

namespace {

// Evaluation-form segment from control points P0..P3.
CurveSegment Seg(float t0, float v0, float t1, float v1, float t2, float v2, float t3, float v3) {
  const float f[8] = {t0, v0, t2, v2, t1, v1, t3, v3};
  CurveSegment s;
  StoreCurveSegment(s, f);
  return s;
}

// The Bezier's v where its t equals x, in double precision: solve t(s) = x by
// bisection (t increasing), then evaluate v(s).
double ReferenceValue(const double p[4][2], double x) {
  auto at = [&](double s, int k) {
    double r = 1.0 - s;
    return r * r * r * p[0][k] + 3 * r * r * s * p[1][k] + 3 * r * s * s * p[2][k] + s * s * s * p[3][k];
  };
  double lo = 0.0, hi = 1.0;
  for (int i = 0; i < 100; ++i) {
    double m = 0.5 * (lo + hi);
    (at(m, 0) < x ? lo : hi) = m;
  }
  return at(0.5 * (lo + hi), 1);
}

SplineCurve EmptyCurve() {
  SplineCurve c;
  std::memset(&c, 0, sizeof(c));
  for (CurveSegment& s : c.Segments) MakeCurveSegmentEmpty(s);
  return c;
}

TEST(SplineCurve, SegmentMatchesDoubleBezier) {
  // The value is the kept half's left end, so its error is the v change over
  // a t span of the tolerance: small where t runs steadily, larger where t
  // stalls (the last shape's t has zero slope at both ends).
  const struct {
    double p[4][2];
    double tol;
  } shapes[] = {
      {{{0, 0}, {0.2, 1.5}, {0.7, -0.5}, {1, 1}}, 2e-4},
      {{{400, 1.2}, {450, 1.6}, {500, 1.3}, {700, 1.45}}, 2e-5},
      {{{-1, 5}, {-0.9, -3}, {0.9, 7}, {1, -2}}, 2e-3},
      {{{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 2e-3},
  };
  for (const auto& shape : shapes) {
    const auto& p = shape.p;
    CurveSegment s = Seg(float(p[0][0]), float(p[0][1]), float(p[1][0]), float(p[1][1]), float(p[2][0]),
                         float(p[2][1]), float(p[3][0]), float(p[3][1]));
    const double span = p[3][0] - p[0][0];
    for (int i = 0; i <= 200; ++i) {
      double x = p[0][0] + span * i / 200.0;
      double want = ReferenceValue(p, x);
      // Halving to a t span of tol leaves a v error of about |dv/dt| tol.
      float scalar = EvaluateCurveSegment(s, float(x), float(span) * 0x1p-20f);
      EXPECT_NEAR(scalar, want, shape.tol) << x;
    }
  }
}

TEST(SplineCurve, ConstantSegmentIgnoresOtherValues) {
  CurveSegment s = Seg(0, 2.5f, -1, 9, 1, -9, 1, 4);
  EXPECT_TRUE(CurveSegmentIsConstant(s));
  EXPECT_EQ(EvaluateCurveSegment(s, 0.5f, 1e-6f), 2.5f);
  SplineCurve c = EmptyCurve();
  c.Segments[0] = s;
  Spectrum8 out;
  EvaluateSpectralParam(nullptr, out, c, Spectrum8(0.25f));
  EXPECT_EQ(out[0], 2.5f);
}

TEST(SplineCurve, RecordFormConversion) {
  // Settings float i goes to evaluation slot 0, 4, 2, 6, 1, 5, 3, 7.
  CurveSegment rec;
  const float in[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  StoreCurveSegment(rec, in);
  float out[8];
  LoadCurveSegment(CurveSegmentFromRecordForm(rec), out);
  const float want[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST(SplineCurve, ScalarCurveEdges) {
  SplineCurve c = EmptyCurve();
  EXPECT_EQ(EvaluateSplineCurve(c.Segments, 8, 0.5f, 1e-3f), 0.0f);
  c.Segments[0] = Seg(0, 1, 0.3f, 1.5f, 0.6f, 1.8f, 1, 2);       // [0, 1]
  c.Segments[1] = Seg(1, 7, 1.3f, 7, 1.6f, 7, 2, 7);             // [1, 2], flat 7
  c.Segments[2] = Seg(3, 4, 3.3f, 4.5f, 3.6f, 4.8f, 4, 5);       // gap (2, 3)
  const float tol = 0x1p-10f;
  EXPECT_EQ(EvaluateSplineCurve(c.Segments, 8, -5.0f, tol), 1.0f);  // before: first P0 v
  EXPECT_EQ(EvaluateSplineCurve(c.Segments, 8, 9.0f, tol), 5.0f);   // after: last P3 v
  EXPECT_EQ(EvaluateSplineCurve(c.Segments, 8, 2.5f, tol), 0.0f);   // gap
  EXPECT_EQ(EvaluateSplineCurve(c.Segments, 8, NAN, tol), 0.0f);
  // A joint takes the first segment in the scalar evaluator ...
  EXPECT_NEAR(EvaluateSplineCurve(c.Segments, 8, 1.0f, tol), 2.0f, 1e-2);
  // ... and the second in the eight-lane one, which also gives 0 outside.
  Spectrum8 out;
  EvaluateSpectralParam(nullptr, out, c, Spectrum8(1.0f, -5.0f, 9.0f, 2.5f, 1.5f, 0.0f, 4.0f, NAN));
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_EQ(out[4], 7.0f);
  EXPECT_EQ(out[5], 1.0f);
  EXPECT_NEAR(out[6], 5.0f, 1e-4);
  EXPECT_EQ(out[7], 0.0f);
  // Only the first `count` segments are read.
  EXPECT_EQ(EvaluateSplineCurve(c.Segments, 1, 9.0f, tol), 2.0f);
}

TEST(SplineCurve, ScalarCacheReturnsStoredValues) {
  SplineCurve c = EmptyCurve();
  c.Segments[0] = Seg(0, 0, 0.2f, 1, 0.8f, -1, 1, 0.5f);
  CurveValueCache cache;
  cache.Init(1000);
  ASSERT_TRUE(cache.HasTable());
  EXPECT_EQ(cache.Count, 1024u);
  EXPECT_EQ(cache.Mask, 1023u);
  for (int i = 0; i < 100; ++i) {
    float x = float(i) / 99.0f;
    float direct = EvaluateSplineCurve(c.Segments, 8, x, 0x1p-10f);
    EXPECT_EQ(EvaluateSplineCurveCached(&cache, c, x, 0x1p-10f), direct);
    EXPECT_EQ(EvaluateSplineCurveCached(&cache, c, x, 0x1p-10f), direct);
  }
  // The empty marker's own abscissa is evaluated, not taken from an empty slot.
  SplineCurve k = EmptyCurve();
  k.Segments[0] = Seg(-1e30f, 3, -1e31f, 3, 1e30f, 3, 1e30f, 3);
  EXPECT_EQ(EvaluateSplineCurveCached(&cache, k, -1e30f, 0x1p-10f), 3.0f);
  EXPECT_EQ(EvaluateSplineCurveCached(&cache, k, NAN, 0x1p-10f), 0.0f);
  cache.Init(0);
  EXPECT_FALSE(cache.HasTable());
  EXPECT_NEAR(EvaluateSplineCurveCached(&cache, c, 0.5f, 0x1p-10f), EvaluateSplineCurve(c.Segments, 8, 0.5f, 0x1p-10f),
              0.0f);
}

TEST(SplineCurve, SpectralParamCacheIsRotationInvariant) {
  SpectralParam p;
  EXPECT_FALSE(p.Cache.HasTable());
  Spectrum8 out;
  EvaluateSpectralParam(p, out, Spectrum8(0.5f));
  EXPECT_TRUE(out.IsZero());  // cleared: empty curve
  p.Curve.Segments[0] = Seg(380, 1.5f, 450, 1.2f, 600, 1.9f, 780, 1.4f);
  p.Cache.InitEightLane(65536);
  ASSERT_TRUE(p.Cache.HasTable());
  const Spectrum8 w(610, 380, 433.3f, 780, 512, 555.5f, 690, 401);
  Spectrum8 uncached, first, second, rotated;
  EvaluateSpectralParam(nullptr, uncached, p.Curve, RotateLanesLeft(w, 1));  // key order
  EvaluateSpectralParam(p, first, w);
  EXPECT_TRUE(BitEqual(RotateLanesLeft(first, 1), uncached));
  EvaluateSpectralParam(p, second, w);
  EXPECT_TRUE(BitEqual(first, second));
  EvaluateSpectralParam(p, rotated, RotateLanesLeft(w, 3));
  EXPECT_TRUE(BitEqual(rotated, RotateLanesLeft(first, 3)));
  // Exactly one slot was written.
  const uint32_t* words = static_cast<const uint32_t*>(p.Cache.Entries);
  int written = 0;
  for (uint32_t i = 0; i < p.Cache.Count; ++i) written += words[i * 16] != 0xFFFFFFFFu;
  EXPECT_EQ(written, 1);
  // Against the double-precision curve.
  const double ref[4][2] = {{380, 1.5}, {450, 1.2}, {600, 1.9}, {780, 1.4}};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(first[i], ReferenceValue(ref, w[i]), 1e-5) << w[i];
  // NaN wavelengths bypass the cache and give 0.
  Spectrum8 nanOut;
  EvaluateSpectralParam(p, nanOut, Spectrum8(NAN));
  EXPECT_TRUE(nanOut.IsZero());
}

TEST(SplineCurve, ChannelCurveUsesHalfOpenSpans) {
  SplineCurve c = EmptyCurve();
  c.Segments[0] = Seg(0, 1, -1, 1, 0.5f, 1, 0.5f, 1);         // constant 1 on [0, 0.5)
  c.Segments[1] = Seg(0.5f, 2, 0.6f, 2, 0.9f, 3, 1.0f, 3);    // Bezier on [0.5, 1)
  Spectrum8 v = EvaluateChannelCurve(c, Spectrum8(0.0f, 0.25f, 0.5f, 0.75f, 1.0f, -0.1f, 0.499f, NAN));
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_NEAR(v[2], 2.0f, 1e-5);  // joint: the second segment only
  const double ref[4][2] = {{0.5, 2}, {0.6, 2}, {0.9, 3}, {1.0, 3}};
  EXPECT_NEAR(v[3], ReferenceValue(ref, 0.75), 1e-4);
  EXPECT_EQ(v[4], 0.0f);  // u = P3 t is outside
  EXPECT_EQ(v[5], 0.0f);
  EXPECT_EQ(v[6], 1.0f);
  EXPECT_EQ(v[7], 0.0f);
}

TEST(SplineCurve, PrepareMovesKeptSegmentsToTheFront) {
  SplineCurve4 c;
  c.Segments[0] = Seg(-3, 1, -2.5f, 2, -2.2f, 3, -2, 4);  // before [0, 1]
  c.Segments[1] = Seg(0.1f, 5, 0.3f, 6, 0.6f, 7, 0.9f, 8);
  c.Segments[2] = Seg(2, 1, 2.5f, 2, 2.7f, 3, 3, 4);      // after
  MakeCurveSegmentEmpty(c.Segments[3]);
  const CurveSegment kept = c.Segments[1];
  PrepareCurveSegments(&c, 0.0f, 1.0f, 0x1p-20f);
  EXPECT_EQ(std::memcmp(&c.Segments[0], &kept, sizeof(kept)), 0);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(CurveSegmentIsEmpty(c.Segments[i])) << i;
  PrepareCurveSegments(nullptr, 0.0f, 1.0f, 0x1p-20f);  // ignored
}

TEST(SplineCurve, RefusedCommitLeavesCacheUncached) {
  CurveValueCache cache;
  cache.InitEightLane(1u << 31);  // 128 GiB: refused or too large
  if (cache.HasTable()) GTEST_SKIP() << "the system committed 128 GiB";
  SplineCurve c = EmptyCurve();
  c.Segments[0] = Seg(0, 1, 0.3f, 2, 0.6f, 3, 1, 4);
  Spectrum8 a, b;
  EvaluateSpectralParam(&cache, a, c, Spectrum8(0.5f));
  EvaluateSpectralParam(nullptr, b, c, Spectrum8(0.5f));
  EXPECT_TRUE(BitEqual(a, b));
}

}  // namespace
