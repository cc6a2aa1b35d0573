// The shutter stage (tails, shape warp, weights) and the focal stage of
// camera batches at both widths. The must-hold property is unbiasedness: for
// every shutter kind the batch mean of weight x g(time) is the shape-weighted
// mean of g. Curve values are checked against a double-precision bisection
// of the Bezier segments and the eight-lane code against a plain scalar
// transcription of the batch rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/util/BinTables.h"
#include "VemoTracer/util/SplineCurve.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/util/CurveSegments.h"

namespace {

using curvetest::Empty;
using curvetest::Line;
using curvetest::Seg;

// --- curves ------------------------------------------------------------------


SplineCurve4 Curve4(std::initializer_list<CurveSegment> segs) { return curvetest::MakeCurve<SplineCurve4>(segs); }

SplineCurve Curve8(std::initializer_list<CurveSegment> segs) {
  SplineCurve c;
  for (CurveSegment& s : c.Segments) s = Empty();
  int i = 0;
  for (const CurveSegment& s : segs) c.Segments[i++] = s;
  return c;
}

float Slot(const CurveSegment& s, int k) { return CurveSlotValue(s, k); }

// Double-precision point of a segment at parameter u.
void BezierAt(const CurveSegment& s, double u, double* t, double* v) {
  const double a = (1 - u) * (1 - u) * (1 - u), b = 3 * u * (1 - u) * (1 - u), c = 3 * u * u * (1 - u),
               d = u * u * u;
  *t = a * Slot(s, kSegP0t) + b * Slot(s, kSegP1t) + c * Slot(s, kSegP2t) + d * Slot(s, kSegP3t);
  *v = a * Slot(s, kSegP0v) + b * Slot(s, kSegP1v) + c * Slot(s, kSegP2v) + d * Slot(s, kSegP3v);
}

// The parameter where the segment's time reaches x (monotone abscissas).
double ParameterAt(const CurveSegment& s, double x) {
  double lo = 0, hi = 1;
  for (int i = 0; i < 100; ++i) {
    const double m = 0.5 * (lo + hi);
    double t, v;
    BezierAt(s, m, &t, &v);
    (t < x ? lo : hi) = m;
  }
  return 0.5 * (lo + hi);
}

// The batch rule in plain scalar C++ (same float arithmetic as the stage)
// for four times: the halving lanes are halved together, in groups of four,
// until every one of them spans at most the tolerance.
void ScalarCurve4(const SplineCurve4& c, const float* times, float tol, float* out) {
  int used = 0;
  while (used < 4 && !(Slot(c.Segments[used], kSegP0t) > Slot(c.Segments[used], kSegP3t))) ++used;
  float pt[4][4], pv[4][4], t[4];
  bool halving[4] = {};
  for (int k = 0; k < 4; ++k) {
    out[k] = 0;
    if (used == 0) continue;
    t[k] = std::max(Slot(c.Segments[0], kSegP0t), times[k]);
    t[k] = std::min(Slot(c.Segments[used - 1], kSegP3t), t[k]);
    int halve = -1;
    for (int i = 0; i < used; ++i) {
      const CurveSegment& s = c.Segments[i];
      if (!(Slot(s, kSegP0t) <= t[k] && t[k] <= Slot(s, kSegP3t))) continue;
      const float vs = Slot(s, kSegP0v);
      const bool fixed = Slot(s, kSegP0t) > Slot(s, kSegP1t) ||
                         (vs == Slot(s, kSegP1v) && vs == Slot(s, kSegP2v) && vs == Slot(s, kSegP3v));
      out[k] = vs;
      halve = fixed ? -1 : i;
    }
    if (halve < 0) continue;
    const CurveSegment& s = c.Segments[halve];
    const float a[4] = {Slot(s, kSegP0t), Slot(s, kSegP1t), Slot(s, kSegP2t), Slot(s, kSegP3t)};
    const float b[4] = {Slot(s, kSegP0v), Slot(s, kSegP1v), Slot(s, kSegP2v), Slot(s, kSegP3v)};
    std::copy(a, a + 4, pt[k]);
    std::copy(b, b + 4, pv[k]);
    halving[k] = true;
  }
  for (int group = 0; group < 7; ++group) {
    bool done = true;
    for (int k = 0; k < 4; ++k) {
      if (!halving[k]) continue;
      for (int h = 0; h < 4; ++h) {
        const bool right = ((pt[k][0] + 3.0f * pt[k][1]) + 3.0f * pt[k][2]) + pt[k][3] < 8.0f * t[k];
        for (float* p : {pt[k], pv[k]}) {
          const float sum = ((p[0] + 3.0f * p[1]) + 3.0f * p[2]) + p[3];
          if (right) {
            p[0] = sum * 0.125f, p[1] = ((p[1] + 2.0f * p[2]) + p[3]) * 0.25f, p[2] = (p[2] + p[3]) * 0.5f;
          } else {
            const float p1 = p[1];
            p[1] = (p[0] + p1) * 0.5f, p[2] = ((p[0] + 2.0f * p1) + p[2]) * 0.25f, p[3] = sum * 0.125f;
          }
        }
      }
      done = done && pt[k][3] - pt[k][0] <= tol;
    }
    if (done) break;
  }
  for (int k = 0; k < 4; ++k)
    if (halving[k]) out[k] = pv[k][0];
}

float ScalarCurve(const SplineCurve4& c, float t, float tol) {
  const float times[4] = {t, t, t, t};
  float out[4];
  ScalarCurve4(c, times, tol, out);
  return out[0];
}

// Random curve of 1..4 touching segments with increasing abscissas.
SplineCurve4 RandomCurve(std::mt19937& rng, float* start, float* end) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const int n = 1 + static_cast<int>(rng() % 4);
  SplineCurve4 c = Curve4({});
  float t0 = -1.0f + 2.0f * u(rng);
  *start = t0;
  for (int i = 0; i < n; ++i) {
    float ts[3];
    for (float& x : ts) x = t0 + 2.0f * u(rng) + 0.01f;
    std::sort(ts, ts + 3);
    c.Segments[i] = Seg(t0, 4 * u(rng) - 2, ts[0], 4 * u(rng) - 2, ts[1], 4 * u(rng) - 2, ts[2], 4 * u(rng) - 2);
    t0 = ts[2];
  }
  *end = t0;
  return c;
}

// --- sampler set-up ------------------------------------------------------------

// The eight-lane copies the stages read.
void SyncLanes(CameraSampler& s) {
  s.BroadcastTimeParams();
  s.BroadcastFocalParams();
  s.BroadcastCameraParams();
}

void SetTails(CameraSampler& s, float ts, float te) {
  TimeParams& T = s.Time;
  T.ShutterTailS = ts, T.ShutterTailE = te;
  T.TailScale = te != ts ? 1.0f / (te - ts) : 0.0f;
  T.TailOffset = ts * T.TailScale;
  T.TailActive = ts > 0.0f || (te >= 0.0f && te < 1.0f);
}

void SetWeightScale(CameraSampler& s, float w) {
  s.Time.ShutterNorm = w;
  s.Time.NormActive = w != 1.0f;
}

void SetConstantShutter(CameraSampler& s, float c, bool normalize) {
  s.Time.ShutterKind = ShutterKind::Constant;
  s.Time.ShutterOpenValue = s.Time.ShutterCloseValue = c;
  SetWeightScale(s, normalize ? 1.0f : c);
  s.Time.ShutterWeighted = s.Time.NormActive;
  s.Time.ShutterCurve = Curve8({Seg(0, c, 0.25f, c, 0.75f, c, 1, c)});
}

void SetRampShutter(CameraSampler& s, bool normalize) {
  s.Time.ShutterKind = ShutterKind::Ramp;
  s.Time.ShutterCurve = Curve8({Seg(0, 0, 0, 0, 1, 1, 1, 1)});
  s.Time.ShutterOpenValue = 0, s.Time.ShutterCloseValue = 1;
  SetWeightScale(s, normalize ? 1.0f : 0.5f);
  s.Time.ShutterWeighted = 1;
}

// As the sampler builds Tabulated: the table from TabulateSplineCurve, W from
// its integral under Normalize.
void SetTableShutter(CameraSampler& s, const SplineCurve& shape, bool normalize) {
  TimeParams& T = s.Time;
  T.ShutterKind = ShutterKind::Tabulated;
  T.ShutterCurve = shape;
  const float mean =
      TabulateSplineCurve(T.ShutterTable, kShutterTableBins, shape.Segments, 8, false, kShutterTableCoarse);
  T.ShutterOpenValue = EvaluateSplineCurve(shape.Segments, 8, 0.0f, 1.0f / 1024);
  T.ShutterCloseValue = EvaluateSplineCurve(shape.Segments, 8, 1.0f, 1.0f / 1024);
  SetWeightScale(s, normalize ? 1.0f / mean : 1.0f);
  T.ShutterWeighted = 1;
  s.ShutterCache.Init(65536);
}

// A bell that starts and ends at 0 (so its end bins live on the table's
// floor) and an S curve from 0.2 to 1.
SplineCurve Bell() {
  return Curve8({Seg(0, 0, 1.0f / 6, 0, 1.0f / 3, 1, 0.5f, 1), Seg(0.5f, 1, 2.0f / 3, 1, 5.0f / 6, 0, 1, 0)});
}
SplineCurve SCurve() { return Curve8({Seg(0, 0.2f, 0.5f, 0.2f, 0.5f, 1.0f, 1, 1.0f)}); }

struct ShutterStage : ::testing::Test {
  camtest::SettingsScope scope;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();
  std::unique_ptr<camtest::TestCameraSampler> s = camtest::MakeSampler(*record);
  std::unique_ptr<BucketSampleBlock> bucket = std::make_unique<BucketSampleBlock>();
  std::unique_ptr<PixelSampleBlock> pixel = std::make_unique<PixelSampleBlock>();

  void SetUp() override {
    SetTails(*s, 0.0f, 1.0f);
    SetConstantShutter(*s, 1.0f, false);
    s->Focal.FocalMode = FocalMode::Fixed;
    s->Focal.ZoomValue = 1.0f;
    s->Focal.FocalScale = 50.0f;
    s->Projection.SensorSize = 36.0f;
    SyncLanes(*s);
  }
};

// --- unbiasedness ------------------------------------------------------------

struct ShapeCase {
  const char* name;
  std::function<void(CameraSampler&)> set;
};

// Mean of weight x g(time) over the lanes whose raw sample lay inside the
// tails, for g = 1, t, t^2, against W x the integral of shape x g (the
// sampler's W: under Normalize, 1 / the integral of the shape).
template <int L>
void CheckUnbiased(CameraSampler& s, CameraSampleBlock<L>& b, const char* name) {
  constexpr int kSamples = 1 << 16;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  double sum[3] = {}, sum2[3] = {};
  int inside = 0;
  const float ts = s.Time.ShutterTailS, te = s.Time.ShutterTailE;
  for (int base = 0; base < kSamples; base += L) {
    for (int i = 0; i < L; ++i) {
      b.time[i] = static_cast<float>((base + i + jitter(rng)) / kSamples);  // stratified
      b.weight[i] = -7.0f;
    }
    float raw[L];
    std::memcpy(raw, b.time, sizeof(raw));
    uint8_t valid = 0;
    RunShutterStage(s, b, L, &valid);
    for (int i = 0; i < L; ++i) {
      if (s.Time.TailActive && !(raw[i] > ts && raw[i] < te)) continue;
      const double w = valid ? b.weight[i] : 1.0, t = b.time[i];
      ASSERT_TRUE(t >= 0.0 && t <= 1.0) << name;
      const double g[3] = {w, w * t, w * t * t};
      for (int k = 0; k < 3; ++k) sum[k] += g[k], sum2[k] += g[k] * g[k];
      ++inside;
    }
  }
  // Reference integrals of the shape as evaluated (tolerance 2^-10), midpoint rule.
  double ref[3] = {};
  constexpr int kGrid = 1 << 16;
  for (int i = 0; i < kGrid; ++i) {
    const double t = (i + 0.5) / kGrid;
    const double v = s.Time.ShutterKind == ShutterKind::Constant
                         ? s.Time.ShutterOpenValue
                         : (s.Time.ShutterKind == ShutterKind::Ramp
                                ? t
                                : EvaluateSplineCurve(s.Time.ShutterCurve.Segments, 8, static_cast<float>(t),
                                                      1.0f / 1024));
    ref[0] += v / kGrid, ref[1] += v * t / kGrid, ref[2] += v * t * t / kGrid;
  }
  // Per unit of shape value: Constant carries the constant in W, Ramp the
  // ramp's integral 1/2.
  double scale = s.Time.ShutterNorm;
  if (s.Time.ShutterKind == ShutterKind::Constant) scale /= s.Time.ShutterOpenValue;
  if (s.Time.ShutterKind == ShutterKind::Ramp) scale *= 2.0;
  for (int k = 0; k < 3; ++k) {
    const double mean = sum[k] / inside;
    const double var = std::max(0.0, sum2[k] / inside - mean * mean);
    const double sigma = std::sqrt(var / inside);
    const double expected = scale * ref[k];
    EXPECT_NEAR(mean, expected, 3.0 * sigma + 1e-4 * std::fabs(expected) + 1e-6)
        << name << " g=t^" << k << " L=" << L << " tails " << s.Time.TailActive;
  }
}

TEST_F(ShutterStage, ShutterWeightsAreUnbiased) {
  const std::vector<ShapeCase> cases = {
      {"constant 0.6", [](CameraSampler& c) { SetConstantShutter(c, 0.6f, false); }},
      {"constant 2.5", [](CameraSampler& c) { SetConstantShutter(c, 2.5f, false); }},
      {"ramp", [](CameraSampler& c) { SetRampShutter(c, false); }},
      {"ramp normalized", [](CameraSampler& c) { SetRampShutter(c, true); }},
      {"bell", [](CameraSampler& c) { SetTableShutter(c, Bell(), false); }},
      {"bell normalized", [](CameraSampler& c) { SetTableShutter(c, Bell(), true); }},
      {"s curve normalized", [](CameraSampler& c) { SetTableShutter(c, SCurve(), true); }},
  };
  for (const ShapeCase& c : cases) {
    for (bool tails : {false, true}) {
      if (tails) {
        SetTails(*s, 0.2f, 0.7f);
      } else {
        SetTails(*s, 0.0f, 1.0f);
      }
      c.set(*s);
      SyncLanes(*s);
      CheckUnbiased(*s, *bucket, c.name);
      CheckUnbiased(*s, *pixel, c.name);
    }
  }
}

// Normalize: the weights of a normalised tabulated shape average to 1.
TEST_F(ShutterStage, NormalizedTableAveragesToOne) {
  SetTableShutter(*s, SCurve(), true);
  // The S curve's exact integral: 0.6 (symmetric about its midpoint).
  EXPECT_NEAR(1.0 / s->Time.ShutterNorm, 0.6, 2e-3);
}

// --- tails and per-kind edge cases -------------------------------------------

template <int L>
void RunRemap(CameraSampler& s, CameraSampleBlock<L>& b, const std::vector<float>& in, std::vector<float>* out) {
  for (size_t i = 0; i < in.size(); ++i) b.time[i] = in[i];
  RemapShutterTimes(s, b, static_cast<int32_t>(in.size()));
  out->assign(b.time, b.time + in.size());
}

TEST_F(ShutterStage, TailRemapTable) {
  struct Case {
    float ts, te;
    std::vector<float> in, out;
  };
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {0.2f, 0.8f, {0.1f, 0.9f, 0.5f, 0.2f, 0.8f}, {0, 1, 0.5f, 0, 1}},
      {0.1f, 0.9f, {0.05f, 0.95f, 0.5f}, {0, 1, 0.5f}},
      {0.5f, 0.5f, {0.1f, 0.49f, 0.5f, 0.7f}, {0, 0, 1, 1}},       // equal tails: nothing inside
      {0.7f, 0.3f, {0.1f, 0.29f, 0.3f, 0.5f, 0.9f}, {0, 0, 1, 1, 1}},  // start after end
      {1.0f, 1.5f, {0.3f, 0.9f}, {0, 0}},                           // start at 1
      {0.2f, 0.8f, {nan}, {1}},
  };
  for (const Case& c : cases) {
    SetTails(*s, c.ts, c.te);
    SyncLanes(*s);
    std::vector<float> a, b;
    RunRemap(*s, *bucket, c.in, &a);
    RunRemap(*s, *pixel, c.in, &b);
    for (size_t i = 0; i < c.in.size(); ++i) {
      EXPECT_NEAR(a[i], c.out[i], 1e-6f) << c.ts << "/" << c.te << " u " << c.in[i];
      EXPECT_EQ(a[i], b[i]);
    }
  }
}

TEST_F(ShutterStage, RampWithTails) {
  for (float ts : {0.2f, 0.1f}) {
    SetTails(*s, ts, 1.0f - ts);
    SetRampShutter(*s, false);
    SyncLanes(*s);
    const float in[3] = {ts / 2, 1.0f - ts / 2, 0.5f};
    for (int i = 0; i < 3; ++i) pixel->time[i] = in[i];
    uint8_t valid = 0;
    RunShutterStage(*s, *pixel, 3, &valid);
    EXPECT_EQ(valid, 1);
    const float w = s->Time.ShutterNorm;
    EXPECT_EQ(pixel->time[0], 0.0f);
    EXPECT_EQ(pixel->time[1], 1.0f);
    EXPECT_NEAR(pixel->time[2], std::sqrt(0.5f), 1e-6f);
    EXPECT_EQ(pixel->weight[0], 0.0f);
    EXPECT_EQ(pixel->weight[1], 2 * w);
    EXPECT_EQ(pixel->weight[2], w);
  }
}

TEST_F(ShutterStage, TableOutsideLanesTakeTheEndValues) {
  SetTails(*s, 0.25f, 0.75f);
  SetTableShutter(*s, SCurve(), true);
  SyncLanes(*s);
  const float in[5] = {0.1f, 0.9f, 0.25f, 0.75f, 0.5f};
  for (int i = 0; i < 5; ++i) bucket->time[i] = in[i];
  uint8_t valid = 0;
  RunShutterStage(*s, *bucket, 5, &valid);
  const float w = s->Time.ShutterNorm;
  EXPECT_NEAR(s->Time.ShutterOpenValue, 0.2f, 1e-6f);
  for (int i : {0, 2}) {
    EXPECT_EQ(bucket->time[i], 0.0f);
    EXPECT_FLOAT_EQ(bucket->weight[i], w * s->Time.ShutterOpenValue);
  }
  for (int i : {1, 3}) {
    EXPECT_EQ(bucket->time[i], 1.0f);
    EXPECT_FLOAT_EQ(bucket->weight[i], w * s->Time.ShutterCloseValue);
  }
  EXPECT_GT(bucket->time[4], 0.0f);
  EXPECT_LT(bucket->time[4], 1.0f);
}

// A table whose first and last bins are empty: inputs at 0, just below 1
// and at 1 still land in bins of positive mass (finite weights).
TEST_F(ShutterStage, TableEndsWithEmptyBinsGiveFiniteWeights) {
  SetTableShutter(*s, Bell(), false);
  float* fine = s->Time.ShutterTable + kShutterTableCoarse;
  for (int i = 0; i < 256; ++i) fine[i] = i < 16 ? 0.0f : (i >= 240 ? 1.0f : (i - 15) / 224.0f);
  for (int k = 0; k < 16; ++k) s->Time.ShutterTable[k] = fine[16 * k + 15];
  SyncLanes(*s);
  const float in[4] = {0.0f, std::nextafter(1.0f, 0.0f), 1.0f, 0.5f};
  for (int i = 0; i < 4; ++i) pixel->time[i] = in[i];
  uint8_t valid = 0;
  RunShutterStage(*s, *pixel, 4, &valid);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::isfinite(pixel->weight[i])) << in[i];
    EXPECT_GE(pixel->time[i], 16.0f / 256) << in[i];
    EXPECT_LE(pixel->time[i], 240.0f / 256) << in[i];
  }
}

// Clear flag: the first weight stage writes; set flag: it multiplies.
TEST_F(ShutterStage, WeightFlagWritesOrMultiplies) {
  const std::vector<ShapeCase> cases = {
      {"constant", [](CameraSampler& c) { SetConstantShutter(c, 0.6f, false); }},
      {"ramp", [](CameraSampler& c) { SetRampShutter(c, false); }},
      {"table", [](CameraSampler& c) { SetTableShutter(c, Bell(), true); }},
  };
  for (const ShapeCase& c : cases) {
    for (bool tails : {false, true}) {
      SetTails(*s, tails ? 0.1f : 0.0f, tails ? 0.9f : 1.0f);
      c.set(*s);
      SyncLanes(*s);
      float w[2][11], t[2][11];
      for (uint8_t flag : {0, 1}) {
        for (int i = 0; i < 16; ++i) bucket->time[i] = (i + 0.5f) / 11.0f, bucket->weight[i] = 3.0f;
        uint8_t valid = flag;
        RunShutterStage(*s, *bucket, 11, &valid);
        EXPECT_EQ(valid, 1) << c.name;
        std::copy(bucket->weight, bucket->weight + 11, w[flag]);
        std::copy(bucket->time, bucket->time + 11, t[flag]);
      }
      for (int i = 0; i < 11; ++i) {
        EXPECT_FLOAT_EQ(w[1][i], 3.0f * w[0][i]) << c.name << " lane " << i;
        EXPECT_EQ(t[1][i], t[0][i]);
      }
    }
  }
}

// Constant with W = 1: no stage touches times, weights or the flag; with
// W != 1 every group up to the count gets W.
TEST_F(ShutterStage, ConstantShutter) {
  for (int i = 0; i < 16; ++i) pixel->time[i % 8] = 0.3f, bucket->time[i] = 0.3f, bucket->weight[i] = 5.0f;
  uint8_t valid = 0;
  SetConstantShutter(*s, 1.0f, false);
  SyncLanes(*s);
  RunShutterStage(*s, *bucket, 16, &valid);
  ApplyShutterShapeWeights(*s, *bucket, 16, &valid);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(bucket->weight[3], 5.0f);
  EXPECT_EQ(bucket->time[3], 0.3f);

  SetConstantShutter(*s, 0.4f, false);
  SyncLanes(*s);
  RunShutterStage(*s, *bucket, 9, &valid);
  EXPECT_EQ(valid, 1);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bucket->weight[i], 0.4f) << i;  // two whole groups
  EXPECT_EQ(bucket->time[3], 0.3f);

  // With tails the times are remapped too.
  SetTails(*s, 0.2f, 0.4f);
  SyncLanes(*s);
  valid = 0;
  RunShutterStage(*s, *bucket, 9, &valid);
  EXPECT_NEAR(bucket->time[3], 0.5f, 1e-6f);
  EXPECT_EQ(bucket->weight[3], 0.4f);
}

// Count 0 writes nothing but sets the flag where weights would be written.
TEST_F(ShutterStage, CountZeroFollowsTheFlagRules) {
  struct Case {
    const char* name;
    std::function<void(CameraSampler&)> set;
    uint8_t flag;
  };
  const std::vector<Case> cases = {
      {"constant W=1", [](CameraSampler& c) { SetConstantShutter(c, 1.0f, false); }, 0},
      {"constant W=2", [](CameraSampler& c) { SetConstantShutter(c, 2.0f, false); }, 1},
      {"ramp", [](CameraSampler& c) { SetRampShutter(c, false); }, 1},
      {"table", [](CameraSampler& c) { SetTableShutter(c, Bell(), false); }, 1},
  };
  for (const Case& c : cases) {
    for (bool tails : {false, true}) {
      c.set(*s);
      SyncLanes(*s);
      bucket->time[0] = 0.5f, bucket->weight[0] = 9.0f;
      uint8_t a = 0, b = 0;
      if (tails) {
        SetTails(*s, 0.1f, 0.9f);
        SyncLanes(*s);
        ApplyShutterWeights(*s, *bucket, 0, &a);
        RemapShutterTimes(*s, *bucket, 0);
      } else {
        ApplyShutterShapeWeights(*s, *bucket, 0, &a);
      }
      ApplyShutterShapeWeights(*s, *pixel, 0, &b);
      EXPECT_EQ(a, c.flag) << c.name;
      EXPECT_EQ(b, c.flag) << c.name;
      EXPECT_EQ(bucket->time[0], 0.5f);
      EXPECT_EQ(bucket->weight[0], 9.0f);
      SetTails(*s, 0.0f, 1.0f);
    }
  }
  // A count past the block is held to the block.
  SetRampShutter(*s, false);
  SyncLanes(*s);
  uint8_t v = 0;
  for (int i = 0; i < 8; ++i) pixel->time[i] = 0.25f;
  ApplyShutterShapeWeights(*s, *pixel, 1000, &v);
  EXPECT_EQ(pixel->time[7], 0.5f);
}

// --- focal stage -------------------------------------------------------------

TEST(FocalCurveRule, QuirksAndClamping) {
  const float tol = 1.0f / 1024;
  const SplineCurve4 line = Curve4({Seg(0, 0, 1.0f / 3, 1.0f / 3, 2.0f / 3, 2.0f / 3, 1, 1)});
  const auto at = [](const SplineCurve4& c, float t, float tolerance) {
    float times[4] = {t, t, t, t}, out[4];
    EvaluateCurve4Lanes(c, times, out, tolerance);
    EXPECT_EQ(out[0], out[3]);
    return out[0];
  };
  EXPECT_EQ(at(line, 0.5f, tol), 0.499755859375f);
  // Before the first and after the last segment: the end values.
  EXPECT_EQ(at(line, -3.0f, tol), 0.0f);
  EXPECT_EQ(at(line, 7.0f, tol), at(line, 1.0f, tol));
  EXPECT_NEAR(at(line, 7.0f, tol), 1.0f, tol);
  // A shared boundary takes the later segment: halving, then constant, then flat.
  const SplineCurve4 two = Curve4({Line(0, 0, 1, 1), Seg(1, 5, 0, 5, 2, 5, 2, 5)});
  EXPECT_EQ(at(two, 1.0f, tol), 5.0f);
  const SplineCurve4 lines = Curve4({Line(0, 0, 1, 1), Line(1, 5, 2, 6)});
  EXPECT_EQ(at(lines, 1.0f, tol), 5.0f);
  const SplineCurve4 rev = Curve4({Seg(0, 5, 1, 5, 1, 5, 1, 5), Line(1, 2, 2, 3)});
  EXPECT_EQ(at(rev, 1.0f, tol), 2.0f);
  EXPECT_EQ(at(rev, 0.5f, tol), 5.0f);
  // A gap gives 0; an empty curve 0.
  const SplineCurve4 gap = Curve4({Line(0, 1, 1, 2), Line(2, 3, 3, 4)});
  EXPECT_EQ(at(gap, 1.5f, tol), 0.0f);
  EXPECT_EQ(at(Curve4({}), 0.5f, tol), 0.0f);
  // Lanes are independent.
  float times[4] = {-1.0f, 0.5f, 1.5f, 2.5f}, out[4];
  EvaluateCurve4Lanes(gap, times, out, tol);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_NEAR(out[1], 1.5f, 2 * tol);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_NEAR(out[3], 3.5f, 2 * tol);
}

// Random Bezier curves against a double bisection: the value is the curve's
// value at a time within the tolerance below t (the kept piece's left end).
TEST(FocalCurveRule, RandomCurvesMatchBisection) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int trial = 0; trial < 200; ++trial) {
    float a, b;
    const SplineCurve4 c = RandomCurve(rng, &a, &b);
    for (float tol : {1.0f / 1024, 1.0f / 1048576}) {
      float times[4], out[4];
      for (float& t : times) t = a + (b - a) * u(rng);
      EvaluateCurve4Lanes(c, times, out, tol);
      float ref[4];
      ScalarCurve4(c, times, tol, ref);
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(out[k], ref[k]);
        int seg = -1;
        for (int i = 0; i < 4; ++i)
          if (!(Slot(c.Segments[i], kSegP0t) > Slot(c.Segments[i], kSegP3t)) &&
              Slot(c.Segments[i], kSegP0t) <= times[k] && times[k] <= Slot(c.Segments[i], kSegP3t))
            seg = i;
        ASSERT_GE(seg, 0);
        const CurveSegment& sg = c.Segments[seg];
        const double s1 = ParameterAt(sg, times[k]);
        const double s0 = ParameterAt(sg, std::max<double>(Slot(sg, kSegP0t), times[k] - tol));
        double lo = 1e30, hi = -1e30;
        for (int j = 0; j <= 64; ++j) {
          double t, v;
          BezierAt(sg, s0 + (s1 - s0) * j / 64.0, &t, &v);
          lo = std::min(lo, v), hi = std::max(hi, v);
        }
        EXPECT_GE(out[k], lo - 1e-4) << trial;
        EXPECT_LE(out[k], hi + 1e-4) << trial;
      }
    }
  }
}

// The focal value per sample against the scalar rule, lane by lane, at both
// widths, PerRay and FromFov, with each curve constant or animated.
template <int L>
void CheckFocalBatch(CameraSampler& s, CameraSampleBlock<L>& b, const SplineCurve4& fov, int count,
                     std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.5f, 2.5f);
  for (int i = 0; i < L; ++i) b.time[i] = u(rng), b.focalValue[i] = -3.0f;
  EvaluateTimeCurveBatch(s, b, count, fov);
  const FocalParams& F = s.Focal;
  const int rounded = (count + 3) & ~3;
  float zs[L], fs[L], as[L];
  for (int i = 0; i < rounded; i += 4) {
    ScalarCurve4(F.ZoomCurve, b.time + i, 1.0f / 1048576, zs + i);
    ScalarCurve4(F.FocalLengthCurve, b.time + i, 1.0f / 1024, fs + i);
    ScalarCurve4(fov, b.time + i, 1.0f / 1024, as + i);
  }
  for (int i = 0; i < rounded; ++i) {
    const float z = F.ZoomConstant ? F.ZoomValue : zs[i];
    if (F.FocalMode == FocalMode::PerRay) {
      const float f = F.FocalLengthConstant ? F.FocalScale : fs[i];
      EXPECT_EQ(b.focalValue[i], z * f) << "lane " << i;
    } else {
      const double a = as[i];
      const double expected = z * 0.5 * s.Projection.SensorSize / std::tan(a / 2);
      EXPECT_NEAR(b.focalValue[i], expected, 1e-5 * std::fabs(expected)) << "lane " << i;
    }
  }
  for (int i = rounded; i < 8 * LaneGroups8(count); ++i) EXPECT_EQ(b.focalValue[i], 1.0f) << "lane " << i;
  for (int i = 8 * LaneGroups8(count); i < L; ++i) EXPECT_EQ(b.focalValue[i], -3.0f) << "lane " << i;
}

TEST_F(ShutterStage, FocalBatchMatchesScalarRule) {
  std::mt19937 rng(3);
  FocalParams& F = s->Focal;
  F.ZoomCurve = Curve4({Line(-1, 0.5f, 0.5f, 2.0f), Seg(0.5f, 2.0f, 0.9f, 1.0f, 1.2f, 3.0f, 2.0f, 1.5f)});
  F.FocalLengthCurve = Curve4({Seg(-1, 20, 0, 80, 1, 30, 2, 60)});
  const SplineCurve4 fov = Curve4({Seg(-1, 0.5f, 0, 2.5f, 1, 0.3f, 2, 1.7f)});
  F.ZoomValue = 1.25f, F.FocalScale = 35.0f;
  SyncLanes(*s);
  for (FocalMode mode : {FocalMode::PerRay, FocalMode::FromFov}) {
    for (int flags = 0; flags < 4; ++flags) {
      F.FocalMode = mode;
      F.ZoomConstant = flags & 1;
      F.FocalLengthConstant = (flags >> 1) & 1;
      for (int count : {1, 3, 5, 8}) CheckFocalBatch(*s, *pixel, fov, count, rng);
      for (int count : {1, 3, 11, 100, 253, 256}) CheckFocalBatch(*s, *bucket, fov, count, rng);
    }
  }
}

TEST_F(ShutterStage, FocalModesFixedAndFov) {
  FocalParams& F = s->Focal;
  // FromFov: field of view pi/2, zoom 1, sensor 36 gives 18.
  const SplineCurve4 fov = Curve4({Seg(0, 1.5707964f, -1, 1.5707964f, 10, 1.5707964f, 10, 1.5707964f)});
  F.FocalMode = FocalMode::FromFov;
  F.ZoomConstant = 1;
  F.ZoomValue = 1.0f;
  SyncLanes(*s);
  for (int i = 0; i < 8; ++i) pixel->time[i] = 0.1f * i;
  EvaluateTimeCurveBatch(*s, *pixel, 3, fov);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(pixel->focalValue[i], 18.0f, 2e-5f);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(pixel->focalValue[i], 1.0f);
  // The constant-zoom flag wins over an empty zoom curve.
  F.ZoomCurve = Curve4({});
  F.ZoomValue = 2.0f;
  SyncLanes(*s);
  EvaluateTimeCurveBatch(*s, *pixel, 8, fov);
  EXPECT_NEAR(pixel->focalValue[7], 36.0f, 4e-5f);
  // Fixed fills FocalScale in whole groups, whatever the curves.
  F.FocalMode = FocalMode::Fixed;
  F.FocalScale = 42.0f;
  SyncLanes(*s);
  std::fill(bucket->focalValue, bucket->focalValue + 256, 0.0f);
  EvaluateTimeCurveBatch(*s, *bucket, 9, fov);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bucket->focalValue[i], 42.0f);
  EXPECT_EQ(bucket->focalValue[16], 0.0f);
  // An unknown mode writes nothing.
  F.FocalMode = static_cast<FocalMode>(7);
  EvaluateTimeCurveBatch(*s, *bucket, 40, fov);
  EXPECT_EQ(bucket->focalValue[20], 0.0f);
}

TEST_F(ShutterStage, FixedCurveValueIsTheShutterOpenValue) {
  FocalParams& F = s->Focal;
  gFrame.ShutterOpen = 0.25f;
  F.FocalMode = FocalMode::PerRay;
  F.ZoomConstant = 1;
  F.ZoomValue = 2.0f;
  F.FocalLengthCurve = Curve4({Line(0, 10, 1, 50)});
  SyncLanes(*s);
  const SplineCurve4 unused = Curve4({});
  std::fill(bucket->focalValue, bucket->focalValue + 256, 0.0f);
  FillFixedCurveValue(*s, *bucket, 10, unused);
  const float expected = 2.0f * ScalarCurve(F.FocalLengthCurve, 0.25f, 1.0f / 1024);
  EXPECT_NEAR(expected, 40.0f, 0.1f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bucket->focalValue[i], expected) << i;
  EXPECT_EQ(bucket->focalValue[16], 0.0f);
  // Fixed: FocalScale.
  F.FocalMode = FocalMode::Fixed;
  F.FocalScale = 24.0f;
  SyncLanes(*s);
  FillFixedCurveValue(*s, *pixel, 2, unused);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pixel->focalValue[i], 24.0f);
  // FromFov at the open instant, and nothing for count 0.
  F.FocalMode = FocalMode::FromFov;
  F.ZoomValue = 1.0f;
  s->Projection.SensorSize = 36.0f;
  SyncLanes(*s);
  const SplineCurve4 fov = Curve4({Line(0, 2.0f, 1, 1.0f)});
  FillFixedCurveValue(*s, *pixel, 0, fov);
  EXPECT_EQ(pixel->focalValue[0], 24.0f);
  FillFixedCurveValue(*s, *pixel, 1, fov);
  EXPECT_NEAR(pixel->focalValue[5], 18.0 / std::tan(ScalarCurve(fov, 0.25f, 1.0f / 1024) / 2), 1e-4);
}

}  // namespace
