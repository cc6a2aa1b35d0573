#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "VemoTracer/util/TimeCurves.h"
#include "tests/util/CurveSegments.h"

namespace {

using curvetest::Empty;
using curvetest::Seg;

// The straight line from (0, 0) to (1, 1).
CurveSegment Line01() { return Seg(0, 0, 1.0f / 3, 1.0f / 3, 2.0f / 3, 2.0f / 3, 1, 1); }

float At(const CurveSegment& s, int slot) {
  float f[8];
  LoadCurveSegment(s, f);
  return f[slot];
}

// Exact point of the cubic Bezier at parameter u, in double.
void BezierAt(const CurveSegment& s, double u, double& t, double& v) {
  const double w0 = (1 - u) * (1 - u) * (1 - u), w1 = 3 * u * (1 - u) * (1 - u), w2 = 3 * u * u * (1 - u),
               w3 = u * u * u;
  t = w0 * At(s, kSegP0t) + w1 * At(s, kSegP1t) + w2 * At(s, kSegP2t) + w3 * At(s, kSegP3t);
  v = w0 * At(s, kSegP0v) + w1 * At(s, kSegP1v) + w2 * At(s, kSegP2v) + w3 * At(s, kSegP3v);
}

// Value of a segment whose time is increasing, at time x, by bisection.
double ValueAtTime(const CurveSegment& s, double x) {
  double lo = 0, hi = 1, t, v;
  for (int i = 0; i < 80; ++i) {
    const double mid = 0.5 * (lo + hi);
    BezierAt(s, mid, t, v);
    (t < x ? lo : hi) = mid;
  }
  BezierAt(s, 0.5 * (lo + hi), t, v);
  return v;
}

SplineCurve4 Curve(std::initializer_list<CurveSegment> segs) { return curvetest::MakeCurve<SplineCurve4>(segs); }

}  // namespace

TEST(TimeCurves, EvaluateTimeCurveWalksSegments) {
  // Two constant pieces that do not touch, then the line on [3, 4].
  const SplineCurve4 c = Curve({Seg(0, 5, -1, 0, 1, 0, 1, 0), Seg(2, 7, 1, 0, 2.5f, 0, 2.5f, 0),
                                Seg(3, 0, 10.0f / 3, 1.0f / 3, 11.0f / 3, 2.0f / 3, 4, 1)});
  struct Case {
    float t, want;
  } cases[] = {
      {-3.0f, 5.0f},  // before the first segment: its P0 v
      {0.5f, 5.0f},   // constant segment: vs without halving
      {1.5f, 0.0f},   // gap between used segments
      {2.5f, 7.0f},   // end of the second, inclusive
      {5.0f, 1.0f},   // after the last used segment: its P3 v
      {NAN, 0.0f},
  };
  for (const Case& k : cases) EXPECT_EQ(EvaluateTimeCurve(c, k.t, 0x1p-20f), k.want) << "t=" << k.t;
  EXPECT_NEAR(EvaluateTimeCurve(c, 3.5f, 0x1p-20f), 0.5f, 1e-5f);

  // A shared boundary goes to the earlier segment.
  const SplineCurve4 joint = Curve({Seg(0, 1, -1, 0, 1, 0, 1, 0), Seg(1, 2, 0, 0, 2, 0, 2, 0)});
  EXPECT_EQ(EvaluateTimeCurve(joint, 1.0f, 0x1p-20f), 1.0f);

  // A curve whose first segment is empty is 0 everywhere, even with used
  // segments after it.
  const SplineCurve4 none = Curve({Empty(), Seg(0, 3, -1, 0, 1, 0, 1, 0)});
  for (float t : {-1.0f, 0.5f, 2.0f}) EXPECT_EQ(EvaluateTimeCurve(none, t, 0x1p-20f), 0.0f);
}

TEST(TimeCurves, EvaluateTimeCurveReturnsTheLeftEndOfTheFinalBracket) {
  // The first midpoint equals the target and is not below it, so the left
  // half is kept; after three groups the bracket is [0.5 - 2^-12, 0.5].
  const SplineCurve4 c = Curve({Line01()});
  EXPECT_EQ(EvaluateTimeCurve(c, 0.5f, 0x1p-10f), 0.499755859375f);
}

TEST(TimeCurves, EvaluateTimeCurveFollowsTheBezier) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> val(-4, 4), inner(0.05f, 0.95f);
  for (int n = 0; n < 200; ++n) {
    // Increasing times keep t(u) monotonic.
    float t1 = inner(rng), t2 = inner(rng);
    if (t1 > t2) std::swap(t1, t2);
    const CurveSegment s = Seg(0, val(rng), t1, val(rng), t2, val(rng), 1, val(rng));
    const SplineCurve4 c = Curve({s});
    const float t = inner(rng);
    // 2^-20 in time moves the value by at most the curve's slope times that.
    EXPECT_NEAR(EvaluateTimeCurve(c, t, 0x1p-20f), ValueAtTime(s, t), 1e-3) << n;
  }
}

TEST(TimeCurves, ClipToOneInstantGivesTheConstantAtThatTime) {
  // Beyond the segment's end: the halving always keeps the right half and
  // stops after five groups, at 1 - 2^-20.
  CurveSegment s = Line01();
  ClipCurveSegment(s, 2.0f, 2.0f, 0x1p-20f);
  EXPECT_EQ(At(s, kSegP0t), 2.0f);
  EXPECT_EQ(At(s, kSegP1t), 1.0f);
  EXPECT_EQ(At(s, kSegP2t), 2.0f);
  EXPECT_EQ(At(s, kSegP3t), 2.0f);
  for (int v : {kSegP0v, kSegP1v, kSegP2v, kSegP3v}) EXPECT_EQ(At(s, v), 0.99999904632568359375f);
  EXPECT_EQ(EvaluateTimeCurve(Curve({s}), 2.0f, 0x1p-20f), 0.99999904632568359375f);

  // A constant segment keeps its value and moves to the instant.
  CurveSegment k = Seg(0, 4, -1, 9, 1, 9, 1, 9);
  ClipCurveSegment(k, 0.25f, 0.25f, 0x1p-20f);
  EXPECT_EQ(At(k, kSegP0t), 0.25f);
  EXPECT_EQ(At(k, kSegP1t), -0.75f);
  EXPECT_EQ(At(k, kSegP3v), 4.0f);
}

TEST(TimeCurves, ClipCutsToTheIntervalKeepingTheShape) {
  const CurveSegment orig = Seg(0, 1, 2, 8, 7, -3, 10, 5);
  CurveSegment s = orig;
  ClipCurveSegment(s, 2.0f, 3.0f, 0x1p-20f);
  EXPECT_EQ(At(s, kSegP0t), 2.0f);
  EXPECT_EQ(At(s, kSegP3t), 3.0f);
  EXPECT_NEAR(At(s, kSegP0v), ValueAtTime(orig, 2.0), 1e-4);
  EXPECT_NEAR(At(s, kSegP3v), ValueAtTime(orig, 3.0), 1e-4);
  const SplineCurve4 cut = Curve({s});
  for (float t = 2.0f; t <= 3.0f; t += 0.0625f)
    EXPECT_NEAR(EvaluateTimeCurve(cut, t, 0x1p-20f), ValueAtTime(orig, t), 1e-4) << t;
}

TEST(TimeCurves, ClipLeavesOrEmptiesSegmentsOutsideTheCut) {
  struct Case {
    const char* what;
    CurveSegment seg;
    bool emptied;
  } cases[] = {
      {"true curve wholly before", Line01(), true},
      {"constant wholly before", Seg(0, 1, -1, 1, 1, 1, 1, 1), false},
      {"flat wholly before", Seg(0, 1, 0.3f, 1, 0.6f, 1, 1, 1), false},
      {"inside the widened interval", Seg(2.0000005f, 0, 2.3f, 1, 2.6f, 2, 3.0000005f, 3), false},
      {"already empty", Empty(), true},
  };
  for (const Case& c : cases) {
    CurveSegment s = c.seg;
    ClipCurveSegment(s, 2.0f, 3.0f, 0x1p-20f);
    if (c.emptied) {
      EXPECT_EQ(At(s, kSegP0t), 1.0f) << c.what;
      EXPECT_EQ(At(s, kSegP3t), 0.0f) << c.what;
    } else {
      EXPECT_EQ(std::memcmp(&s, &c.seg, sizeof(s)), 0) << c.what;
    }
  }
}

TEST(TimeCurves, FindSegmentParameterBracketsTheTarget) {
  // Midpoint exactly on the target: 0.5 for either end.
  EXPECT_EQ(FindSegmentParameter(Line01(), 0.5f, 0x1p-20f, SegmentEnd::Left), 0.5f);
  EXPECT_EQ(FindSegmentParameter(Line01(), 0.5f, 0x1p-20f, SegmentEnd::Right), 0.5f);

  const CurveSegment s = Seg(0, 0, 1, 0, 2, 0, 10, 0);  // t(u) not linear
  for (float x : {0.3f, 2.0f, 7.25f}) {
    const float lo = FindSegmentParameter(s, x, 0x1p-20f, SegmentEnd::Left);
    const float hi = FindSegmentParameter(s, x, 0x1p-20f, SegmentEnd::Right);
    double tlo, thi, v;
    BezierAt(s, lo, tlo, v);
    BezierAt(s, hi, thi, v);
    EXPECT_LE(lo, hi);
    EXPECT_LE(tlo, x + 1e-6) << x;
    EXPECT_GE(thi, x - 1e-6) << x;
    EXPECT_LT(thi - tlo, 1e-4) << x;
  }
}

TEST(TimeCurves, SplitKeepsEitherHalfOfTheSameCurve) {
  const CurveSegment s = Seg(0, 1, 2, 8, 7, -3, 10, 5);
  for (float at : {0.25f, 0.6f}) {
    CurveSegment left = s, right = s;
    SplitCurveSegment(left, at, false);
    SplitCurveSegment(right, at, true);
    // Both halves meet at the split point, and each half retraces its part.
    double t, v;
    BezierAt(s, at, t, v);
    EXPECT_NEAR(At(left, kSegP3t), t, 1e-5);
    EXPECT_NEAR(At(right, kSegP0v), v, 1e-5);
    EXPECT_EQ(At(left, kSegP3t), At(right, kSegP0t));
    for (double u : {0.1, 0.5, 0.9}) {
      double tl, vl, tr, vr, to, vo;
      BezierAt(left, u, tl, vl);
      BezierAt(s, u * at, to, vo);
      EXPECT_NEAR(tl, to, 1e-5);
      EXPECT_NEAR(vl, vo, 1e-5);
      BezierAt(right, u, tr, vr);
      BezierAt(s, at + u * (1 - at), to, vo);
      EXPECT_NEAR(tr, to, 1e-5);
      EXPECT_NEAR(vr, vo, 1e-5);
    }
  }
}
