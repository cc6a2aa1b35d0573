// Record-form curves as descriptions and records hand them over: scalar
// curves, four abscissas at once, colour curve sets, and the constant-curve
// helpers. Bezier values are checked against a double-precision solve of the
// cubic's parameter.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "VemoTracer/util/SplineCurve.h"

namespace {

constexpr float kTol = 0x1p-20f;

CurveSegment Unused() { return CurveSegment{1, 0, 0, 0, 0, 0, 0, 0}; }

SplineCurve4 Curve4(std::initializer_list<CurveSegment> used) {
  SplineCurve4 c;
  for (CurveSegment& s : c.Segments) s = Unused();
  int i = 0;
  for (const CurveSegment& s : used) c.Segments[i++] = s;
  return c;
}

// Straight segment from (t0, v0) to (t1, v1), inner points at the thirds.
CurveSegment Line(float t0, float v0, float t1, float v1) {
  return CurveSegment{t0, t0 + (t1 - t0) / 3, t0 + 2 * (t1 - t0) / 3, t1, v0, v0 + (v1 - v0) / 3,
                      v0 + 2 * (v1 - v0) / 3, v1};
}

// --- Double-precision truth --------------------------------------------------

struct Bezier {
  double t[4], v[4];
};

double Bernstein(const double p[4], double s) {
  double r = 1.0 - s;
  return r * r * r * p[0] + 3 * r * r * s * p[1] + 3 * r * s * s * p[2] + s * s * s * p[3];
}

// The smallest parameter whose abscissa reaches x (the abscissa never falls
// along the segments made here), by bisection to the end of double precision.
double SolveParameter(const Bezier& b, double x) {
  double lo = 0.0, hi = 1.0;
  if (Bernstein(b.t, 0.0) >= x) return 0.0;
  if (Bernstein(b.t, 1.0) < x) return 1.0;
  for (int i = 0; i < 200 && hi - lo > 0; ++i) {
    double m = 0.5 * (lo + hi);
    if (m <= lo || m >= hi) break;
    (Bernstein(b.t, m) < x ? lo : hi) = m;
  }
  return hi;
}

// What an evaluation at x may return: the curve's value at a parameter whose
// abscissa lies in [x - width, x] (the left end of a final bracket at most
// `width` wide that holds x), widened by float rounding.
struct Allowed {
  double lo, hi;
};

Allowed BracketValues(const Bezier& b, double x, double width) {
  double tScale = std::max({std::fabs(b.t[0]), std::fabs(b.t[3]), std::fabs(x)});
  double tSlack = 16 * tScale * 0x1p-24;
  double sa = SolveParameter(b, x - width - tSlack), sb = SolveParameter(b, x + tSlack);
  double lo = INFINITY, hi = -INFINITY;
  for (int i = 0; i <= 512; ++i) {
    double v = Bernstein(b.v, sa + (sb - sa) * i / 512.0);
    lo = std::min(lo, v), hi = std::max(hi, v);
  }
  double vScale = std::max({std::fabs(b.v[0]), std::fabs(b.v[1]), std::fabs(b.v[2]), std::fabs(b.v[3])});
  double vSlack = 2e-5 * vScale;
  return {lo - vSlack, hi + vSlack};
}

Bezier FromRecord(const CurveSegment& s) {
  return Bezier{{s.ts, s.t1, s.t2, s.te}, {s.vs, s.v1, s.v2, s.ve}};
}

// The widest final bracket: the tolerance once reached, else the abscissa
// span of 2^-28 of the parameter (|dt/ds| is at most 3 span).
double FinalWidth(const CurveSegment& s, float tolerance) {
  return std::max(double(tolerance), 3.0 * (double(s.te) - double(s.ts)) * 0x1p-28);
}

// The format's rules for a record-form curve at x: either an exact value or
// a Bezier bracket to check against the truth.
struct Expected {
  bool exact;
  float value;       // when exact
  int segment = -1;  // otherwise: the bracket
};

Expected ExpectedAt(const SplineCurve4& c, float x, bool clamp) {
  const CurveSegment* s = c.Segments;
  if (s[0].ts > s[0].te) return {true, 0.0f};
  int last = 0;
  for (int i = 0; i < 4 && s[i].ts <= s[i].te; ++i) {
    last = i;
    if (s[i].ts <= x && x <= s[i].te) {
      if (s[i].ts > s[i].t1) return {true, s[i].vs};
      return {false, 0.0f, i};
    }
  }
  if (!clamp) return {true, 0.0f};
  if (x < s[0].ts) return {true, s[0].vs};
  return {true, x > s[last].te ? s[last].ve : 0.0f};
}

void CheckAgainstTruth(const SplineCurve4& c, float x, float tolerance, float got, bool clamp, const char* what) {
  Expected e = ExpectedAt(c, x, clamp);
  if (e.exact) {
    EXPECT_EQ(got, e.value) << what << " x=" << x;
    return;
  }
  const CurveSegment& s = c.Segments[e.segment];
  Allowed a = BracketValues(FromRecord(s), x, FinalWidth(s, tolerance));
  EXPECT_GE(got, a.lo) << what << " x=" << x << " segment " << e.segment;
  EXPECT_LE(got, a.hi) << what << " x=" << x << " segment " << e.segment;
}

// --- Random monotone curves ----------------------------------------------------

struct CurveMaker {
  std::mt19937 rng{20240611u};

  float Uniform(float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); }
  int Int(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); }

  // Inner abscissas inside [ts, te] in order keep the abscissa monotone; the
  // picks include inner points on the ends and on each other.
  void InnerAbscissas(float ts, float te, float& t1, float& t2) {
    float u1 = Uniform(0, 1), u2 = Uniform(0, 1);
    if (u1 > u2) std::swap(u1, u2);
    switch (Int(0, 5)) {
      case 0: u1 = 0.0f; break;
      case 1: u2 = 1.0f; break;
      case 2: u2 = u1; break;
      default: break;
    }
    t1 = ts + u1 * (te - ts);
    t2 = ts + u2 * (te - ts);
  }

  float Ordinate(float scale) { return Uniform(-scale, scale); }

  SplineCurve4 Make() {
    SplineCurve4 c = Curve4({});
    int used = Int(1, 4);
    float t = Uniform(-100, 100);
    float vScale = std::pow(10.0f, Uniform(-1, 2));
    for (int i = 0; i < used; ++i) {
      float span = std::pow(10.0f, Uniform(-2, 3));
      if (i > 0 && Int(0, 3) == 0) t += span * Uniform(0.1f, 1.0f);  // a gap
      CurveSegment& s = c.Segments[i];
      s.ts = t;
      s.te = t + span;
      InnerAbscissas(s.ts, s.te, s.t1, s.t2);
      s.vs = Ordinate(vScale), s.v1 = Ordinate(vScale), s.v2 = Ordinate(vScale), s.ve = Ordinate(vScale);
      switch (Int(0, 9)) {
        case 0: s.v1 = s.v2 = s.ve = s.vs; break;    // flat
        case 1: s.t1 = s.ts - 1.0f; break;           // constant
        case 2: s.te = s.t2 = s.t1 = s.ts; break;    // a single point
        default: break;
      }
      if (i > 0 && Int(0, 1) == 0) s.vs = c.Segments[i - 1].ve;
      t = s.te;
    }
    // A well-formed segment after the end mark must be ignored.
    if (used < 3 && Int(0, 1) == 0) c.Segments[used + 1] = Line(t, 50, t + 10, 60);
    return c;
  }

  // Abscissas around and on the knots of a curve.
  std::vector<float> Abscissas(const SplineCurve4& c) {
    std::vector<float> xs;
    float lo = c.Segments[0].ts, hi = lo;
    for (const CurveSegment& s : c.Segments) {
      if (s.ts > s.te) break;
      hi = s.te;
      for (float k : {s.ts, s.t1, s.t2, s.te}) {
        xs.push_back(k);
        xs.push_back(std::nextafter(k, -INFINITY));
        xs.push_back(std::nextafter(k, INFINITY));
      }
    }
    float margin = 0.1f * (hi - lo) + 1.0f;
    for (int i = 0; i < 40; ++i) xs.push_back(Uniform(lo - margin, hi + margin));
    xs.push_back(-1e31f);
    xs.push_back(1e31f);
    return xs;
  }
};

TEST(RecordCurves, ScalarAndFourLaneFormsMatchDoubleBezier) {
  CurveMaker maker;
  for (int n = 0; n < 400; ++n) {
    SplineCurve4 c = maker.Make();
    float tolerance = maker.Int(0, 3) == 0 ? maker.Uniform(1e-3f, 0.3f) : kTol;
    std::vector<float> xs = maker.Abscissas(c);
    for (float x : xs) CheckAgainstTruth(c, x, tolerance, EvaluateSplineCurve(c, x, tolerance), true, "scalar");
    for (size_t i = 0; i + 4 <= xs.size(); i += 4) {
      // Shuffled so each batch mixes knots, gaps and outside lanes.
      std::array<float, 4> x = {xs[i], xs[(i * 7 + 3) % xs.size()], xs[(i * 13 + 5) % xs.size()], xs[i + 3]};
      std::array<float, 4> got = EvaluateSplineCurveAt4(c, x, tolerance);
      for (int j = 0; j < 4; ++j) CheckAgainstTruth(c, x[j], tolerance, got[j], false, "four-lane");
    }
    if (HasFailure()) {
      ADD_FAILURE() << "curve " << n;
      return;
    }
  }
}

TEST(RecordCurves, ScalarEdges) {
  SplineCurve4 constant;
  InitConstantCurve(constant, 2.5f);
  SplineCurve4 cleared;
  std::memset(&cleared, 0, sizeof(cleared));
  const SplineCurve4 twoPieces = Curve4({Line(0, 1, 1, 3), Line(2, 5, 3, 9)});
  const SplineCurve4 empty = Curve4({});
  const struct {
    const SplineCurve4* curve;
    float x;
    float want;
  } cases[] = {
      {&constant, -1e31f, 2.5f}, {&constant, 0.0f, 2.5f}, {&constant, 1e31f, 2.5f},
      {&cleared, -1.0f, 0.0f},   {&cleared, 0.0f, 0.0f},   {&cleared, 1.0f, 0.0f},
      {&twoPieces, -4.0f, 1.0f},  // before the start: first vs
      {&twoPieces, 1.5f, 0.0f},   // gap
      {&twoPieces, 2.0f, 5.0f},   // second segment's start
      {&twoPieces, 7.0f, 9.0f},   // after the end: last ve
      {&twoPieces, NAN, 0.0f},    {&empty, 0.0f, 0.0f},
  };
  for (const auto& k : cases) EXPECT_EQ(EvaluateSplineCurve(*k.curve, k.x, kTol), k.want) << k.x;
  // The end of the first segment belongs to it (3), not to the gap.
  EXPECT_NEAR(EvaluateSplineCurve(twoPieces, 1.0f, kTol), 3.0f, 1e-5);

  // 28 halvings over 1e6 leave a bracket of 1e6 / 2^28 (about 0.0037): the
  // value is its left end, not an interpolation.
  const SplineCurve4 wide = Curve4({Line(0, 0, 1e6f, 1e6f)});
  // (Abscissas near 0, where a float resolves such a bracket.)
  for (float x : {0.3f, 17.25f, 1000.1f}) {
    double v = EvaluateSplineCurve(wide, x, kTol);
    EXPECT_LE(v, double(x) + 1e-4) << x;
    EXPECT_GE(v, double(x) - 1e6 * 0x1p-28 - 1e-4) << x;
  }
  // A straight segment at its middle: within one bracket below the line.
  const SplineCurve4 line = Curve4({Line(0, 0, 1, 2)});
  float mid = EvaluateSplineCurve(line, 0.5f, kTol);
  EXPECT_LE(mid, 1.0f + 1e-6f);
  EXPECT_GE(mid, 1.0f - 2 * kTol - 1e-6f);
}

TEST(RecordCurves, FourLaneFormDoesNotClamp) {
  const SplineCurve4 c = Curve4({Line(0, 4, 1, 6), CurveSegment{1, 1.2f, 1.5f, 2, 7, 7, 7, 7}, Line(3, 1, 4, 2)});
  // Outside lanes give 0 where the scalar form clamps; a flat bracket gives
  // its vs without halving.
  std::array<float, 4> got = EvaluateSplineCurveAt4(c, {-1.0f, 1.5f, 2.5f, 9.0f}, kTol);
  EXPECT_EQ(got[0], 0.0f);
  EXPECT_EQ(EvaluateSplineCurve(c, -1.0f, kTol), 4.0f);
  EXPECT_EQ(got[1], 7.0f);
  EXPECT_EQ(got[2], 0.0f);
  EXPECT_EQ(got[3], 0.0f);
  EXPECT_EQ(EvaluateSplineCurve(c, 9.0f, kTol), 2.0f);
  std::array<float, 4> none = EvaluateSplineCurveAt4(Curve4({}), {0.0f, 1.0f, NAN, -1.0f}, kTol);
  for (float v : none) EXPECT_EQ(v, 0.0f);
  std::array<float, 4> nan = EvaluateSplineCurveAt4(c, {NAN, 0.5f, NAN, 3.5f}, kTol);
  EXPECT_EQ(nan[0], 0.0f);
  EXPECT_NEAR(nan[1], 5.0f, 1e-5);
  EXPECT_EQ(nan[2], 0.0f);
  EXPECT_NEAR(nan[3], 1.5f, 1e-5);
}

// --- Colour curve sets ------------------------------------------------------------

ColorCurveSegment UnusedColour() {
  ColorCurveSegment s;
  std::memset(&s, 0, sizeof(s));
  s.ts = 1.0f;
  return s;
}

// Channel c of a set as a scalar record-form curve.
SplineCurve4 ChannelCurve(const ColorSplineCurve& set, int c) {
  SplineCurve4 out;
  for (int i = 0; i < 4; ++i) {
    const ColorCurveSegment& s = set.Segments[i];
    out.Segments[i] = CurveSegment{s.ts, s.t1[c], s.t2[c], s.te, s.vs[c], s.v1[c], s.v2[c], s.ve[c]};
  }
  return out;
}

TEST(CurveSets, ChannelsMatchScalarCurvesAndDoubleBezier) {
  CurveMaker maker;
  int sharedSets = 0, ownSets = 0;
  for (int n = 0; n < 400; ++n) {
    // Three random channels over common segment ends, R never constant.
    ColorSplineCurve set;
    for (ColorCurveSegment& s : set.Segments) s = UnusedColour();
    // Odd sets give their own inner abscissas to one channel or to all.
    const bool shared = n % 2 == 0;
    const int own = shared ? -1 : maker.Int(0, 3);  // channel, or 3 for all
    int used = maker.Int(1, 4);
    float t = maker.Uniform(-10, 10);
    for (int i = 0; i < used; ++i) {
      ColorCurveSegment& s = set.Segments[i];
      float span = std::pow(10.0f, maker.Uniform(-2, 2));
      if (i > 0 && maker.Int(0, 3) == 0) t += span;
      s.ts = t;
      s.te = t + span;
      for (int c = 0; c < 3; ++c) {
        const int base = own == 0 ? 1 : 0;  // the channel the sharers copy
        if (c == base || c == own || own == 3) {
          maker.InnerAbscissas(s.ts, s.te, s.t1[c], s.t2[c]);
        } else {
          s.t1[c] = s.t1[base];
          s.t2[c] = s.t2[base];
        }
        s.vs[c] = maker.Ordinate(3), s.v1[c] = maker.Ordinate(3), s.v2[c] = maker.Ordinate(3);
        s.ve[c] = maker.Ordinate(3);
      }
      if (!shared && maker.Int(0, 2) == 0) s.t1[2] = s.ts - 1.0f;  // B alone constant
      if (maker.Int(0, 2) == 0) s.v1[1] = s.v2[1] = s.ve[1] = s.vs[1];  // G flat
      t = s.te;
    }
    bool sameInner = true;
    for (int i = 0; i < used; ++i) {
      const ColorCurveSegment& s = set.Segments[i];
      sameInner &= s.t1[0] == s.t1[1] && s.t1[0] == s.t1[2] && s.t2[0] == s.t2[1] && s.t2[0] == s.t2[2];
    }
    (sameInner ? sharedSets : ownSets)++;
    SplineCurve4 channels[3] = {ChannelCurve(set, 0), ChannelCurve(set, 1), ChannelCurve(set, 2)};
    for (float x : maker.Abscissas(channels[0])) {
      Float4 got = EvaluateCurveSet(set, x, kTol);
      const float rgb[3] = {got.x, got.y, got.z};
      for (int c = 0; c < 3; ++c) {
        float scalar = EvaluateSplineCurve(channels[c], x, kTol);
        EXPECT_EQ(std::bit_cast<uint32_t>(rgb[c]), std::bit_cast<uint32_t>(scalar))
            << "set " << n << " channel " << c << " x=" << x << ": " << rgb[c] << " vs " << scalar;
        CheckAgainstTruth(channels[c], x, kTol, rgb[c], true, "set");
      }
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(sharedSets, 50);
  EXPECT_GT(ownSets, 50);
}

TEST(CurveSets, EdgesAndFourthComponent) {
  ColorSplineCurve set;
  for (ColorCurveSegment& s : set.Segments) s = UnusedColour();
  // Empty set.
  Float4 v = EvaluateCurveSet(set, 0.5f, kTol);
  EXPECT_EQ(v.x, 0.0f); EXPECT_EQ(v.y, 0.0f); EXPECT_EQ(v.z, 0.0f); EXPECT_EQ(v.w, 1.0f);

  // The light description's unit colour: ts 0, te 1, t1 -1, t2 1, all ones.
  ColorCurveSegment& unit = set.Segments[0];
  unit.ts = 0, unit.te = 1;
  for (int c = 0; c < 3; ++c) {
    unit.t1[c] = -1, unit.t2[c] = 1;
    unit.vs[c] = unit.v1[c] = unit.v2[c] = unit.ve[c] = 1;
  }
  for (float x : {-5.0f, 0.0f, 0.5f, 1.0f, 5.0f}) {
    v = EvaluateCurveSet(set, x, kTol);
    EXPECT_EQ(v.x, 1.0f); EXPECT_EQ(v.y, 1.0f); EXPECT_EQ(v.z, 1.0f); EXPECT_EQ(v.w, 1.0f);
  }

  // R's t1 before ts makes the whole segment constant, whatever G and B hold.
  ColorCurveSegment& s = set.Segments[0];
  const float vs[3] = {0.25f, 0.5f, 0.75f};
  for (int c = 0; c < 3; ++c) {
    s.t1[c] = c == 0 ? -1.0f : 0.3f;
    s.t2[c] = 0.6f;
    s.vs[c] = vs[c], s.v1[c] = 9, s.v2[c] = -9, s.ve[c] = 4;
  }
  v = EvaluateCurveSet(set, 0.5f, kTol);
  EXPECT_EQ(v.x, 0.25f); EXPECT_EQ(v.y, 0.5f); EXPECT_EQ(v.z, 0.75f);

  // Two segments with a gap: clamps at both ends, 0 in the gap.
  set.Segments[1] = set.Segments[0];
  set.Segments[1].ts = 2, set.Segments[1].te = 3;
  for (int c = 0; c < 3; ++c) set.Segments[1].ve[c] = float(10 + c);
  struct {
    float x, r, g, b;
  } cases[] = {{-1, 0.25f, 0.5f, 0.75f}, {1.5f, 0, 0, 0}, {2, 0.25f, 0.5f, 0.75f}, {4, 10, 11, 12}};
  for (const auto& k : cases) {
    v = EvaluateCurveSet(set, k.x, kTol);
    EXPECT_EQ(v.x, k.r) << k.x;
    EXPECT_EQ(v.y, k.g) << k.x;
    EXPECT_EQ(v.z, k.b) << k.x;
    EXPECT_EQ(v.w, 1.0f) << k.x;
  }
}

TEST(CurveSets, InitColorTrackKeepsOnlyTheEnds) {
  ColorSplineCurve set;
  std::memset(&set, 0, sizeof(set));
  InitColorTrack(set);  // cleared set: te 0 < ts 1, empty
  Float4 v = EvaluateCurveSet(set, 0.0f, kTol);
  EXPECT_EQ(v.x, 0.0f); EXPECT_EQ(v.y, 0.0f); EXPECT_EQ(v.z, 0.0f);

  std::memset(&set, 0x5A, sizeof(set));
  for (int i = 0; i < 4; ++i) set.Segments[i].te = float(i) - 1.5f;
  InitColorTrack(set);
  for (int i = 0; i < 4; ++i) {
    ColorCurveSegment want;
    std::memset(&want, 0, sizeof(want));
    want.ts = 1.0f;
    want.te = float(i) - 1.5f;
    EXPECT_EQ(std::memcmp(&set.Segments[i], &want, sizeof(want)), 0) << i;
  }
}

// --- Constant curves, scaling ----------------------------------------------------

TEST(RecordCurves, ConstantCurveRecognition) {
  SplineCurve4 made;
  InitConstantCurve(made, -3.5f);
  SplineCurve4 cleared;
  std::memset(&cleared, 0, sizeof(cleared));
  const CurveSegment c1{0, -1, 1, 1, 2, 0, 0, 2}, c2{1, 0, 2, 2, 2, 0, 0, 2}, c3{1, 0, 2, 2, 3, 0, 0, 3};
  const struct {
    const char* name;
    SplineCurve4 curve;
    bool constant;
    float value;
  } cases[] = {
      {"InitConstantCurve", made, true, -3.5f},
      {"two joined constant pieces", Curve4({c1, c2}), true, 2.0f},
      {"a step between pieces", Curve4({c1, c3}), false, 0.0f},
      {"a Bezier piece", Curve4({c1, Line(1, 2, 2, 2)}), false, 0.0f},
      {"empty", Curve4({}), false, 0.0f},
      {"cleared (t1 = ts is not constant)", cleared, false, 0.0f},
  };
  for (const auto& k : cases) {
    float value = -99.0f;
    EXPECT_EQ(IsConstantSplineCurve4(k.curve, value), k.constant) << k.name;
    if (k.constant) {
      EXPECT_EQ(value, k.value) << k.name;
    }
  }
}

TEST(RecordCurves, ScaleLeavesUnusedSegments) {
  SplineCurve4 c = Curve4({CurveSegment{0, 0.2f, 0.7f, 1, 1, -2, 3, 0.5f}, Line(1, 0.5f, 2, -4)});
  c.Segments[2].vs = 5.0f;           // unused: left alone
  c.Segments[3] = Line(5, 1, 6, 2);  // ts <= te: scaled even after the end mark
  const SplineCurve4 before = c;
  ScaleSplineCurve4(c, 4.0f);
  EXPECT_EQ(std::memcmp(&c.Segments[2], &before.Segments[2], 32), 0);
  for (int i : {0, 1, 3}) {
    const CurveSegment &a = c.Segments[i], &b = before.Segments[i];
    EXPECT_EQ(a.ts, b.ts); EXPECT_EQ(a.t1, b.t1); EXPECT_EQ(a.t2, b.t2); EXPECT_EQ(a.te, b.te);
    EXPECT_EQ(a.vs, 4 * b.vs); EXPECT_EQ(a.v1, 4 * b.v1); EXPECT_EQ(a.v2, 4 * b.v2); EXPECT_EQ(a.ve, 4 * b.ve);
  }
  // A power-of-two factor scales every evaluation exactly.
  for (float x : {-1.0f, 0.0f, 0.3f, 1.0f, 1.7f, 9.0f})
    EXPECT_EQ(EvaluateSplineCurve(c, x, kTol), 4 * EvaluateSplineCurve(before, x, kTol)) << x;
}

TEST(RecordCurves, InitConstantSplineCurveOverwritesEverything) {
  for (float v : {1.0f, 0.0f, -2.75f, 1e20f}) {
    SplineCurve c;
    std::memset(&c, 0xA7, sizeof(c));
    SplineCurve& back = InitConstantSplineCurve(c, v);
    EXPECT_EQ(&back, &c);
    const uint32_t want0[8] = {0xF149F2CAu, 0xF2FC6F7Cu, 0x7149F2CAu, 0x7149F2CAu, std::bit_cast<uint32_t>(v),
                               std::bit_cast<uint32_t>(v), std::bit_cast<uint32_t>(v), std::bit_cast<uint32_t>(v)};
    EXPECT_EQ(std::memcmp(&c.Segments[0], want0, 32), 0) << v;
    const CurveSegment unused{1, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 1; i < 8; ++i) EXPECT_EQ(std::memcmp(&c.Segments[i], &unused, 32), 0) << v << " segment " << i;
    // Read through the core's evaluation form, the value holds everywhere.
    CurveSegment eval[8];
    for (int i = 0; i < 8; ++i) eval[i] = CurveSegmentFromRecordForm(c.Segments[i]);
    for (float x : {-1e30f, -1.0f, 0.0f, 123.0f, 1e30f}) EXPECT_EQ(EvaluateSplineCurve(eval, 8, x, kTol), v) << x;
  }
}

}  // namespace
