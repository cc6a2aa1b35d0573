#include "VemoTracer/util/BinTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "VemoTracer/util/SplineCurve.h"
#include "VemoTracer/util/SumTree.h"

namespace {

// Cumulative table of explicit weights, in double, normalised.
std::vector<double> ExpectedCdf(const std::vector<double>& w) {
  std::vector<double> c(w.size());
  double s = 0.0;
  for (size_t i = 0; i < w.size(); ++i) c[i] = s += w[i];
  for (double& v : c) v /= s;
  return c;
}

void ExpectCdf(const float* table, const std::vector<double>& expected, double tol = 1e-6) {
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(table[i], expected[i], tol) << "entry " << i;
  EXPECT_EQ(table[expected.size() - 1], 1.0f);
}

TEST(BinTables, Cdf8) {
  // A zero total falls back to the floor 2^-10: a uniform table.
  float zero[8] = {};
  EXPECT_EQ(BuildCdf8(zero, 0.125f, 1.0f / 16), 0.0f);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(zero[i], static_cast<float>(i + 1) / 8.0f);

  // Total 4 * 1/8 = 0.5, floor 1/32 for the empty bins.
  float w[8] = {1, 0, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(BuildCdf8(w, 0.125f, 1.0f / 16), 0.5f);
  ExpectCdf(w, ExpectedCdf({1, 1.0 / 32, 1.0 / 32, 1.0 / 32, 1.0 / 32, 1.0 / 32, 1.0 / 32, 3}));

  // A weight that is not a number takes the floor; the rest keep their shares.
  float bad[8] = {std::numeric_limits<float>::quiet_NaN(), 1, 1, 1, 1, 1, 1, 1};
  BuildCdf8(bad, 1.0f, 0.5f);
  for (int i = 1; i < 8; ++i) EXPECT_GT(bad[i], bad[i - 1]);
  EXPECT_EQ(bad[7], 1.0f);
}

TEST(BinTables, Cdf16FromFunction) {
  auto linear = [](__m256 x, void*) { return x; };
  float table[16];
  const float mean = BuildCdf16FromFunction(table, 0, linear, nullptr);
  // Bin b sums k/1024 for k = 64b .. 64b+63.
  std::vector<double> w(16);
  double total = 0.0;
  for (int b = 0; b < 16; ++b) {
    for (int k = 0; k < 64; ++k) w[b] += (64.0 * b + k) / 1024.0;
    total += w[b];
  }
  EXPECT_NEAR(mean, total / 1024.0, 1e-6);
  ExpectCdf(table, ExpectedCdf(w));

  // Signs cancel inside a lane before the absolute value: -1 everywhere
  // weighs like +1.
  auto negative = [](__m256, void* ctx) { return _mm256_set1_ps(*static_cast<float*>(ctx)); };
  float minusOne = -1.0f;
  BuildCdf16FromFunction(table, 0, negative, &minusOne);
  for (int b = 0; b < 16; ++b) EXPECT_FLOAT_EQ(table[b], (b + 1) / 16.0f);

  // Zero everywhere: no floor, every sample goes to the last bin.
  float zeroValue = 0.0f;
  EXPECT_EQ(BuildCdf16FromFunction(table, 0, negative, &zeroValue), 0.0f);
  for (int b = 0; b < 15; ++b) EXPECT_EQ(table[b], 0.0f);
  EXPECT_EQ(table[15], 1.0f);
}

TEST(BinTables, RebinSplitsCellsByOverlap) {
  struct Case {
    std::vector<float> values;
    int32_t n;
    std::vector<double> weights;
  };
  const std::vector<Case> cases{
      {{1, 3}, 4, {0.5, 0.5, 1.5, 1.5}},  // more bins than cells
      {{1, 2, 3, 4}, 2, {3, 7}},          // fewer bins than cells
      {{1, 2, 4}, 2, {2, 5}},             // bin ends inside a cell
      {{-2, 1}, 1, {1}},                  // the absolute value of the integral
      {{2}, 3, {2.0 / 3, 2.0 / 3, 2.0 / 3}},
  };
  for (const Case& c : cases) {
    std::vector<float> table(static_cast<size_t>(c.n));
    double sum = 0.0;
    for (double v : c.weights) sum += v;
    const float mean = RebinToCdf(table.data(), c.n, c.values.data(), static_cast<int32_t>(c.values.size()), 0,
                                  1.0f / 1024);
    EXPECT_FLOAT_EQ(mean, static_cast<float>(sum / c.n));
    ExpectCdf(table.data(), ExpectedCdf(c.weights));
  }
}

TEST(BinTables, FloorKeepsEmptyBinsReachable) {
  const float values[3] = {1, 0, 1};
  float table[3];
  RebinToCdf(table, 3, values, 3, 0, 1.0f / 1024);
  const double floor = (2.0 / 3.0) / 1024.0;
  ExpectCdf(table, ExpectedCdf({1, floor, 1}));
  EXPECT_GT(table[1], table[0]);

  // A value that is not a number spoils only its own bin.
  const float withNan[3] = {1, std::numeric_limits<float>::quiet_NaN(), 1};
  RebinToCdf(table, 3, withNan, 3, 0, 1.0f / 1024);
  ExpectCdf(table, ExpectedCdf({1, floor, 1}));

  // No cells at all: every sample goes to the last bin.
  EXPECT_EQ(RebinToCdf(table, 3, nullptr, 0, 0, 1.0f / 1024), 0.0f);
  EXPECT_EQ(table[0], 0.0f);
  EXPECT_EQ(table[1], 0.0f);
  EXPECT_EQ(table[2], 1.0f);

  // Nothing to write for no bins.
  EXPECT_EQ(RebinToCdf(table, 0, values, 3, 0, 1.0f / 1024), 0.0f);
}

TEST(BinTables, RebinWithTreeKeepsTheTableAtTheLeafLevel) {
  std::vector<float> values(300);
  for (size_t j = 0; j < values.size(); ++j) values[j] = 1.0f + static_cast<float>(j % 7);
  std::vector<float> plain(256), tree(272);
  RebinToCdf(plain.data(), 256, values.data(), 300, 0, 1.0f / 1024);
  RebinToCdf(tree.data(), 256, values.data(), 300, 16, 1.0f / 1024);
  for (int c = 0; c < 16; ++c) EXPECT_EQ(tree[c], plain[16 * c + 15]);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(tree[16 + i], plain[i]);
}

CurveSegment Constant(float a, float b, float v) {
  CurveSegment s;
  MakeCurveSegmentConstant(s, a, b, v);
  return s;
}

CurveSegment Empty() {
  CurveSegment s{};
  MakeCurveSegmentEmpty(s);
  return s;
}

// The Bezier segment of v = t from (0, 0) to (1, 1).
CurveSegment Diagonal() {
  const float slots[8] = {0.0f, 0.0f, 2.0f / 3, 2.0f / 3, 1.0f / 3, 1.0f / 3, 1.0f, 1.0f};
  CurveSegment s;
  StoreCurveSegment(s, slots);
  return s;
}

TEST(BinTables, TabulateCurve) {
  SplineCurve curve;
  for (CurveSegment& s : curve.Segments) s = Empty();
  float table[272];

  // The empty curve: no weight, every sample in the last bin.
  EXPECT_EQ(TabulateSplineCurve(table, 8, curve.Segments, 8, true, 0), 0.0f);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(table[i], 0.0f);
  EXPECT_EQ(table[7], 1.0f);

  // A constant: a uniform table and the constant as mean, either rule.
  curve.Segments[0] = Constant(0.0f, 1.0f, 2.0f);
  for (bool perSample : {false, true}) {
    EXPECT_FLOAT_EQ(TabulateSplineCurve(table, 16, curve.Segments, 8, perSample, 0), 2.0f);
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(table[i], (i + 1) / 16.0f);
  }

  // v = t, sampled at k / 512: bin i sums (32 i + k) / 512 over k < 32.
  curve.Segments[0] = Diagonal();
  const float mean = TabulateSplineCurve(table, 16, curve.Segments, 8, true, 0);
  std::vector<double> w(16);
  double total = 0.0;
  for (int i = 0; i < 16; ++i) {
    for (int k = 0; k < 32; ++k) w[i] += (32.0 * i + k) / 512.0;
    total += w[i];
  }
  EXPECT_NEAR(mean, total / 512.0, 1e-5);
  ExpectCdf(table, ExpectedCdf(w), 1e-5);

  // With a degree the table becomes its sum tree.
  TabulateSplineCurve(table, 256, curve.Segments, 8, true, 16);
  for (int c = 0; c < 15; ++c) EXPECT_EQ(table[c], table[16 + 16 * c + 15]);
  EXPECT_EQ(table[15], 1.0f);
  EXPECT_EQ(table[271], 1.0f);
}

// At the joint of two segments the per-sample rule takes the second (half-
// open ranges); the grouped rule gives the whole group of four to the first
// segment whose closed range holds any of them.
TEST(BinTables, TabulateJointRules) {
  SplineCurve curve;
  for (CurveSegment& s : curve.Segments) s = Empty();
  curve.Segments[0] = Constant(0.0f, 0.5f, 1.0f);
  curve.Segments[1] = Constant(0.5f, 1.0f, 3.0f);
  float table[1];
  EXPECT_FLOAT_EQ(TabulateSplineCurve(table, 1, curve.Segments, 8, true, 0), (16 * 1 + 16 * 3) / 32.0f);
  EXPECT_FLOAT_EQ(TabulateSplineCurve(table, 1, curve.Segments, 8, false, 0), (20 * 1 + 12 * 3) / 32.0f);
}

// A four-segment curve has no empty segment to end it; the count bounds the
// walk so that what follows it is never read.
TEST(BinTables, TabulateReadsNoMoreSegmentsThanGiven) {
  CurveSegment segs[8];
  for (int i = 0; i < 4; ++i) segs[i] = Constant(0.25f * i, 0.25f * (i + 1), 1.0f);
  for (int i = 4; i < 8; ++i) segs[i] = Constant(0.0f, 1.0f, 1000.0f);
  float table[4];
  EXPECT_FLOAT_EQ(TabulateSplineCurve(table, 4, segs, 4, true, 0), 1.0f);
  EXPECT_FLOAT_EQ(TabulateSplineCurve(table, 4, segs, 0, true, 0), 0.0f);
  EXPECT_GT(TabulateSplineCurve(table, 4, segs, 8, true, 0), 1000.0f);
  EXPECT_EQ(TabulateSplineCurve(table, 0, segs, 4, true, 0), 0.0f);
}

}  // namespace
