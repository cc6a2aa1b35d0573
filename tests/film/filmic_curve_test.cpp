#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "VemoTracer/film/FilmicCurve.h"

namespace {

bool IsIdentitySegment(const FilmicSegment& s) {
  return s.offsetX == 0.0f && s.offsetY == 0.0f && s.scaleX == 1.0f && s.scaleY == 1.0f && s.lnA == 0.0f &&
         s.B == 1.0f;
}

// The curve at a normalised input: toe below x0, straight section up to x1,
// shoulder above.
double EvalCurve(const FilmicCurve& c, double x) {
  const int i = x < c.x0 ? 0 : (x < c.x1 ? 1 : 2);
  return c.segments[i].Eval(static_cast<float>(x));
}

// d/dx of a segment, in double from its fields.
double SegmentSlope(const FilmicSegment& s, double x) {
  const double u = (x - s.offsetX) * s.scaleX;
  if (u <= 0.0) return 0.0;
  return s.scaleY * s.scaleX * s.B * std::exp(s.lnA + (s.B - 1.0) * std::log(u));
}

void ExpectNear(double a, double b, double rel, const char* what) {
  EXPECT_NEAR(a, b, rel * std::fmax(1.0, std::fabs(b))) << what;
}

}  // namespace

TEST(FilmicCurveTest, ResetStateAndInverseSegmentsUntouchedByBuild) {
  FilmicCurve c;
  std::memset(&c, 0x7f, sizeof(c));
  c.Reset();
  EXPECT_EQ(c.W, 1.0f);
  EXPECT_EQ(c.invW, 1.0f);
  EXPECT_EQ(c.x0, 0.25f);
  EXPECT_EQ(c.y0, 0.25f);
  EXPECT_EQ(c.x1, 0.75f);
  EXPECT_EQ(c.y1, 0.75f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(IsIdentitySegment(c.segments[i])) << i;
    EXPECT_TRUE(IsIdentitySegment(c.inverseSegments[i])) << i;
  }

  std::memset(&c, 0x7f, sizeof(c));
  BuildFilmicCurve(c, MakeFilmicCurveParams(0.5f, 0.5f, 0.3f, 1.5f, 0.4f, 1.2f));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsIdentitySegment(c.inverseSegments[i])) << i;
}

TEST(FilmicCurveTest, IdentityParametersGiveIdentitySegments) {
  FilmicCurve c;
  BuildFilmicCurve(c, FilmicCurveParams{0.25f, 0.25f, 0.75f, 0.75f, 1.0f, 0.0f, 0.0f, 1.0f});
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(c.segments[i].lnA, 0.0f, 1e-6f) << i;
    EXPECT_NEAR(c.segments[i].B, 1.0f, 1e-6f) << i;
    EXPECT_NEAR(std::fabs(c.segments[i].scaleY), 1.0f, 1e-6f) << i;
  }
  for (double x = 0.01; x <= 1.0; x += 0.01) EXPECT_NEAR(EvalCurve(c, x), x, 1e-5) << x;
}

// Direct parameters from a spread of tone settings, plus some given directly.
TEST(FilmicCurveTest, FitIsContinuousMonotoneAndMapsWhiteToOne) {
  std::vector<FilmicCurveParams> cases = {
      MakeFilmicCurveParams(0.0f, 0.5f, 0.0f, 0.5f, 0.0f, 1.0f),  // the settings' defaults
      MakeFilmicCurveParams(0.5f, 0.5f, 2.0f, 0.5f, 0.0f, 1.0f),
      MakeFilmicCurveParams(0.7f, 0.3f, 1.0f, 0.8f, 0.5f, 1.0f),
      MakeFilmicCurveParams(0.3f, 0.6f, 3.0f, 0.4f, 1.0f, 2.2f),
      MakeFilmicCurveParams(0.2f, 0.8f, 0.5f, 0.6f, 0.25f, 0.8f),
      FilmicCurveParams{1.0f, 0.3f, 3.0f, 0.8f, 8.0f, 2.0f, 0.1f, 1.0f},
      FilmicCurveParams{0.1f, 0.05f, 0.6f, 0.7f, 1.5f, 0.0f, 0.2f, 1.4f},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(n);
    const FilmicCurveParams& p = cases[n];
    FilmicCurve c;
    BuildFilmicCurve(c, p);
    const FilmicSegment& toe = c.segments[0];
    const FilmicSegment& mid = c.segments[1];
    const FilmicSegment& sh = c.segments[2];
    // The white-point factor is what the straight section's scale became.
    const double k = mid.scaleY;

    EXPECT_FLOAT_EQ(c.W, p.W);
    EXPECT_FLOAT_EQ(c.invW, 1.0f / p.W);
    EXPECT_FLOAT_EQ(c.x0, p.x0 / p.W);
    EXPECT_FLOAT_EQ(c.x1, p.x1 / p.W);
    EXPECT_FLOAT_EQ(c.y0, std::pow(p.y0, p.gamma));
    EXPECT_FLOAT_EQ(c.y1, std::pow(p.y1, p.gamma));

    // Through the straight section's end points, from every segment that meets there.
    ExpectNear(toe.Eval(c.x0), c.y0 * k, 1e-4, "toe at x0");
    ExpectNear(mid.Eval(c.x0), c.y0 * k, 1e-4, "straight at x0");
    ExpectNear(mid.Eval(c.x1), c.y1 * k, 1e-4, "straight at x1");
    ExpectNear(sh.Eval(c.x1), c.y1 * k, 1e-4, "shoulder at x1");

    // The straight section is (m x + b)^g of the linear end points.
    const double m = (p.y1 - p.y0) / (c.x1 - c.x0);
    const double xm = 0.5 * (c.x0 + c.x1);
    ExpectNear(mid.Eval(static_cast<float>(xm)), k * std::pow(p.y0 + (xm - c.x0) * m, p.gamma), 1e-4,
               "straight mid");

    // Continuous slope at both joints.
    ExpectNear(SegmentSlope(toe, c.x0), SegmentSlope(mid, c.x0), 1e-3, "slope at x0");
    ExpectNear(SegmentSlope(mid, c.x1), SegmentSlope(sh, c.x1), 1e-3, "slope at x1");

    // White point.
    EXPECT_NEAR(EvalCurve(c, 1.0), 1.0, 1e-5);
    EXPECT_NEAR(EvalCurve(c, p.W * c.invW), 1.0, 1e-5);

    // Monotone from 0 to the white point.
    double prev = EvalCurve(c, 0.0);
    EXPECT_GE(prev, 0.0);
    for (int i = 1; i <= 4000; ++i) {
      const double y = EvalCurve(c, i / 4000.0);
      ASSERT_GE(y, prev - 1e-6) << "at " << i / 4000.0;
      prev = y;
    }
  }
}

TEST(FilmicCurveTest, ZeroWidthStraightSectionUsesSlopeOne) {
  FilmicCurve c;
  BuildFilmicCurve(c, FilmicCurveParams{0.4f, 0.3f, 0.4f, 0.6f, 1.0f, 0.0f, 0.0f, 1.0f});
  EXPECT_EQ(c.segments[1].lnA, 0.0f);  // g * ln 1
  EXPECT_EQ(c.segments[1].B, 1.0f);
  // b = y0 - x0, offsetX = -b.
  EXPECT_FLOAT_EQ(c.segments[1].offsetX, 0.4f - 0.3f);
  for (const FilmicSegment& s : c.segments) {
    EXPECT_TRUE(std::isfinite(s.lnA));
    EXPECT_TRUE(std::isfinite(s.B));
  }
}

TEST(FilmicCurveTest, NonPositiveEndPointOutputsAreRaisedSoLogsStayFinite) {
  // Toe strength 1 puts the start of the straight section at output 0.
  const FilmicCurveParams p = MakeFilmicCurveParams(1.0f, 0.5f, 1.0f, 0.2f, 0.0f, 1.0f);
  ASSERT_EQ(p.y0, 0.0f);
  FilmicCurve c;
  BuildFilmicCurve(c, p);
  EXPECT_EQ(c.y0, 1e-5f);
  for (const FilmicSegment& s : c.segments) {
    EXPECT_TRUE(std::isfinite(s.lnA));
    EXPECT_TRUE(std::isfinite(s.B));
  }
  EXPECT_NEAR(EvalCurve(c, 1.0), 1.0, 1e-5);
}

TEST(FilmicCurveTest, WithoutOvershootTheCurveIsDividedByOnePlusOy) {
  const float overshootY = 0.25f;
  const float gamma = 1.5f;
  FilmicCurve c;
  BuildFilmicCurve(c, FilmicCurveParams{0.2f, 0.15f, 0.5f, 0.55f, 2.0f, 0.0f, overshootY, gamma});
  const float onePlusOy = std::pow(1.0f + overshootY, gamma);
  EXPECT_FLOAT_EQ(c.segments[0].scaleY, 1.0f / onePlusOy);
  EXPECT_FLOAT_EQ(c.segments[1].scaleY, 1.0f / onePlusOy);
  EXPECT_FLOAT_EQ(c.segments[2].scaleY, -1.0f / onePlusOy);
  EXPECT_FLOAT_EQ(c.segments[2].offsetY, 1.0f);
  EXPECT_EQ(c.segments[0].offsetY, 0.0f);
  EXPECT_NEAR(EvalCurve(c, 1.0), 1.0, 1e-6);
}

// Shoulder length sets the straight section's end and the overshoot;
// shoulder strength sets the white point, in stops.
TEST(FilmicCurveTest, ToneSettingsGiveDirectParameters) {
  const double ts = 0.4, tl = 0.6, ss = 1.7, sl = 0.3, sa = 0.5;
  const FilmicCurveParams p = MakeFilmicCurveParams(float(ts), float(tl), float(ss), float(sl), float(sa), 2.2f);
  const double x0 = 0.5 * std::pow(tl, 2.2);
  const double y0 = (1 - ts) * x0;
  const double d = (1 - sl) * (1 - y0);
  const double w = std::exp2(ss) - 1 + (1 - y0 + x0);
  EXPECT_NEAR(p.x0, x0, 1e-6);
  EXPECT_NEAR(p.y0, y0, 1e-6);
  EXPECT_NEAR(p.x1, x0 + d, 1e-6);
  EXPECT_NEAR(p.y1, y0 + d, 1e-6);
  EXPECT_NEAR(p.W, w, 1e-5);
  EXPECT_NEAR(p.overshootX, 2 * w * sa * sl, 1e-5);
  EXPECT_NEAR(p.overshootY, 0.5 * sa * sl, 1e-6);
  EXPECT_EQ(p.gamma, 2.2f);

  // Negative length counts as 0, a strength below 1e-5 as 1e-5.
  const FilmicCurveParams q = MakeFilmicCurveParams(0.0f, 0.5f, -3.0f, -1.0f, 1.0f, 1.0f);
  EXPECT_FLOAT_EQ(q.x1, q.x0 + (1.0f - q.y0));
  EXPECT_EQ(q.overshootX, 0.0f);
  EXPECT_FLOAT_EQ(q.W, (std::exp2(1e-5f) - 1.0f) + (1.0f - q.y0 + q.x0));
}

// Shoulder length 0 without angle runs the straight section up to the
// asymptote; the shoulder stays finite and the white point still maps to 1.
TEST(FilmicCurveTest, ShoulderWithoutHeightStaysFinite) {
  for (float strength : {0.0f, 0.5f, 3.0f}) {
    FilmicCurve c;
    BuildFilmicCurve(c, MakeFilmicCurveParams(0.3f, 0.5f, strength, 0.0f, 0.0f, 1.0f));
    for (const FilmicSegment& s : c.segments) {
      EXPECT_TRUE(std::isfinite(s.lnA)) << strength;
      EXPECT_TRUE(std::isfinite(s.B)) << strength;
    }
    double prev = 0.0;
    for (int i = 0; i <= 1000; ++i) {
      const double y = EvalCurve(c, i / 1000.0);
      ASSERT_TRUE(std::isfinite(y));
      ASSERT_GE(y, prev - 1e-5);
      prev = y;
    }
    EXPECT_NEAR(EvalCurve(c, 1.0), 1.0, 1e-5);
  }
}
