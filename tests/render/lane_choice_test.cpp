#include "VemoTracer/render/LaneChoice.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "VemoTracer/render/AdaptationSamples.h"
#include "VemoTracer/util/Random.h"
#include "tests/util/ChiSquared.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const Spectrum8 kStratified(0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f);
// Stratified coordinates whose smallest value sits in lane 4.
const Spectrum8 kRotatedCoords(0.6f, 0.725f, 0.85f, 0.975f, 0.1f, 0.225f, 0.35f, 0.475f);

std::array<float, 8> Lanes(const Spectrum8& s) {
  std::array<float, 8> a;
  s.StoreU(a.data());
  return a;
}

Spectrum8 StratifiedFrom(float u0) {
  alignas(32) float c[8];
  for (int i = 0; i < 8; ++i) c[i] = std::fmod(u0 + i * 0.125f, 1.0f);
  return Spectrum8::Load(c);
}

struct PickCase {
  const char* name;
  Spectrum8 weights;
  bool spectral;
  float u;
  int lane;
  std::array<float, 8> p;
  float uOut;
};

// Cases whose result is exact: no sample consumed, or weights chosen so that
// the walk's arithmetic is exact in float.
TEST(PickLane, DecisionCases) {
  const float e = 0.125f;
  const PickCase cases[] = {
      {"no active lane", Spectrum8(0, -1, kNaN, 0, 0, 0, 0, 0), true, 0.3f, 0, {e, e, e, e, e, e, e, e}, 0.3f},
      {"no active lane plain", Spectrum8::Zero(), false, 0.3f, 0, {e, e, e, e, e, e, e, e}, 0.3f},
      {"one lane among negative and NaN", Spectrum8(-2, 0, kNaN, 0, 0, 0.3f, -1, 0), true, 0.7f, 5,
       {0, 0, 0, 0, 0, 1, 0, 0}, 0.7f},
      {"one lane plain", Spectrum8(0, 0, 4, 0, 0, 0, 0, 0), false, 0.7f, 2, {0, 0, 1, 0, 0, 0, 0, 0}, 0.7f},
      {"lanes 2-7 equal", Spectrum8(0, 0, 2, 2, 2, 2, 2, 2), true, 0.9f, 2, {0, 0, 3 * e, e, e, e, e, e}, 0.9f},
      {"all equal", Spectrum8(0.5f), true, 0.9f, 0, {e, e, e, e, e, e, e, e}, 0.9f},
      {"lanes 0 and 4 nearly equal", Spectrum8(1.0f, 0, 0, 0, 0.999f, 0, 0, 0), true, 0.9f, 0,
       {0.5f, 0, 0, 0, 0.5f, 0, 0, 0}, 0.9f},
      {"gaps 3, 1, 4", Spectrum8(0, 1, 0, 0, 1, 1, 0, 0), true, 0.2f, 1, {0, 4 * e, 0, 0, 3 * e, e, 0, 0}, 0.2f},
      // The plain form has no equal-weight rule: it walks and rescales u.
      // t = 0.3 * 8 = 2.4 passes lanes 0 and 1 and leaves 0.4 of lane 2.
      {"all equal plain", Spectrum8(1.0f), false, 0.3f, 2, {e, e, e, e, e, e, e, e}, 0.4f},
  };
  for (const PickCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LanePick r = PickLane(c.weights, kStratified, c.u, c.spectral);
    EXPECT_EQ(r.lane, c.lane);
    const auto p = Lanes(r.probabilities);
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(p[i], c.p[i]) << "lane " << i;
    EXPECT_NEAR(r.u, c.uOut, 1e-6f);
  }
}

// Spread exactly max/256 counts as equal; one ulp more sends the choice
// through the weighted walk, which at u = 0.9 lands on the larger lane.
TEST(PickLane, NearEqualThreshold) {
  const LanePick gap = PickLane(Spectrum8(255.0f, 256.0f, 0, 0, 0, 0, 0, 0), kStratified, 0.9f, true);
  EXPECT_EQ(gap.lane, 0);
  EXPECT_EQ(gap.u, 0.9f);
  EXPECT_FLOAT_EQ(gap.probabilities[0], 7.0f / 8);
  EXPECT_FLOAT_EQ(gap.probabilities[1], 1.0f / 8);

  const float below = std::nextafter(255.0f, 0.0f);
  const LanePick walk = PickLane(Spectrum8(below, 256.0f, 0, 0, 0, 0, 0, 0), kStratified, 0.9f, true);
  EXPECT_EQ(walk.lane, 1);
  EXPECT_NEAR(walk.probabilities[0], below / (below + 256.0f), 1e-6f);
  EXPECT_NEAR(walk.u, (0.9f * (below + 256.0f) - below) / 256.0f, 1e-5f);

  // The plain form never takes the equal-weight rule.
  const LanePick plain = PickLane(Spectrum8(255.0f, 256.0f, 0, 0, 0, 0, 0, 0), kStratified, 0.9f, false);
  EXPECT_EQ(plain.lane, 1);
  EXPECT_NE(plain.u, 0.9f);
}

// Lays the lanes' probability intervals end to end in `order` and checks that
// a u in the middle of each interval takes that lane and leaves u' = 1/2.
void ExpectWalkOrder(const Spectrum8& weights, const Spectrum8& coords, bool spectral, const std::array<int, 8>& order) {
  const auto p = Lanes(PickLane(weights, coords, 0.5f, spectral).probabilities);
  double before = 0;
  for (int lane : order) {
    if (p[lane] == 0) continue;  // inactive: no interval
    const float u = static_cast<float>(before + 0.5 * p[lane]);
    const LanePick r = PickLane(weights, coords, u, spectral);
    EXPECT_EQ(r.lane, lane) << "u " << u;
    EXPECT_NEAR(r.u, 0.5f, 1e-4f) << "lane " << lane;
    before += p[lane];
  }
}

TEST(PickLane, WalkFollowsWavelengthOrder) {
  const Spectrum8 w(1, 2, 3, 4, 5, 6, 7, 8);
  {
    SCOPED_TRACE("spectral from the smallest coordinate");
    ExpectWalkOrder(w, kRotatedCoords, true, {4, 5, 6, 7, 0, 1, 2, 3});
    EXPECT_EQ(PickLane(w, kRotatedCoords, 1e-4f, true).lane, 4);
  }
  {
    SCOPED_TRACE("plain from lane 0");
    ExpectWalkOrder(w, kRotatedCoords, false, {0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(PickLane(w, kRotatedCoords, 1e-4f, false).lane, 0);
  }
  {
    SCOPED_TRACE("equal smallest coordinates: the lower lane starts");
    const Spectrum8 tied(0.5f, 0.6f, 0.1f, 0.7f, 0.8f, 0.9f, 0.1f, 0.95f);
    ExpectWalkOrder(w, tied, true, {2, 3, 4, 5, 6, 7, 0, 1});
  }
  {
    SCOPED_TRACE("inactive lanes are skipped, the start lane inactive");
    const Spectrum8 sparse(1, 0, 3, 0, 0, 6, 0, 8);
    ExpectWalkOrder(sparse, kRotatedCoords, true, {5, 7, 0, 2, 1, 3, 4, 6});  // 1, 3, 4, 6 inactive
  }
  {
    SCOPED_TRACE("NaN coordinates fall back to lane 0");
    ExpectWalkOrder(w, Spectrum8(kNaN), true, {0, 1, 2, 3, 4, 5, 6, 7});
  }
}

// Random weight vectors with inactive, negative and tiny lanes.
std::vector<Spectrum8> RandomWeights(uint64_t seed, int count) {
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(seed);
  std::vector<Spectrum8> out;
  for (int k = 0; k < count; ++k) {
    alignas(32) float w[8];
    for (float& x : w) {
      const float kind = rng.NextFloat();
      const float v = rng.NextFloat();
      x = kind < 0.2f ? 0.0f : kind < 0.3f ? -v : kind < 0.4f ? 1e-4f * v : 10.0f * v;
    }
    out.push_back(Spectrum8::Load(w));
  }
  return out;
}

// P sums to 1, is 0 on inactive lanes, is at least the floor's share on
// active lanes, and follows the weights' ratios above the floor.
TEST(PickLane, ProbabilitiesFollowFlooredWeights) {
  for (bool spectral : {false, true}) {
    for (const Spectrum8& w : RandomWeights(spectral ? 11 : 12, 500)) {
      const auto v = Lanes(w);
      int n = 0;
      double sum = 0;
      for (float x : v)
        if (x > 0) ++n, sum += x;
      if (n < 2) continue;
      const double floor = sum * 0.125 / n;
      double total = 0;
      for (float x : v)
        if (x > 0) total += std::max<double>(x, floor);
      const LanePick r = PickLane(w, StratifiedFrom(0.3f), 0.5f, spectral);
      const auto p = Lanes(r.probabilities);
      const float hi = *std::max_element(v.begin(), v.end());
      float lo = hi;
      for (float x : v)
        if (x > 0) lo = std::min(lo, x);
      if (spectral && hi - lo <= hi / 256) continue;  // the gap rule, covered above
      double psum = 0;
      for (int i = 0; i < 8; ++i) {
        psum += p[i];
        if (v[i] > 0) {
          EXPECT_GE(p[i], floor / total * (1 - 1e-5));
          EXPECT_NEAR(p[i], std::max<double>(v[i], floor) / total, 1e-5);
        } else {
          EXPECT_EQ(p[i], 0.0f);
        }
      }
      EXPECT_NEAR(psum, 1.0, 1e-5);
      EXPECT_GT(v[r.lane], 0.0f);
      EXPECT_GE(r.u, 0.0f);
      EXPECT_LE(r.u, 1.0f);
    }
  }
}

// Over uniform u the lanes come up with probability P, and the reused sample
// is uniform on [0, 1) within each lane: a biased walk order, a wrong floor
// or a u' rescaled by the wrong weight all show here.
TEST(PickLane, DrawsMatchProbabilitiesAndReusedSampleIsUniform) {
  constexpr int kDraws = 200000;
  constexpr int kBins = 16;
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(0x5eed);
  int checked = 0;
  for (bool spectral : {false, true}) {
    for (const Spectrum8& w : RandomWeights(spectral ? 21 : 22, 6)) {
      const Spectrum8 coords = StratifiedFrom(rng.NextFloat());
      const LanePick ref = PickLane(w, coords, 0.5f, spectral);
      const auto p = Lanes(ref.probabilities);
      std::array<int, 8> count{};
      std::array<std::array<int, kBins>, 8> bins{};
      for (int k = 0; k < kDraws; ++k) {
        const LanePick r = PickLane(w, coords, rng.NextFloat(), spectral);
        ++count[r.lane];
        ++bins[r.lane][std::min(kBins - 1, static_cast<int>(r.u * kBins))];
      }
      double stat = 0;
      int dof = -1;
      for (int i = 0; i < 8; ++i) {
        if (p[i] == 0) {
          EXPECT_EQ(count[i], 0);
          continue;
        }
        const double expect = p[i] * kDraws;
        stat += (count[i] - expect) * (count[i] - expect) / expect;
        ++dof;
      }
      if (dof > 0) {
        EXPECT_LT(stat, chisq::Critical(dof)) << "lane frequencies, spectral " << spectral;
        ++checked;
      }
      // u' stays the same sample: uniform given the lane (where a lane has
      // enough draws for the test to mean something).
      for (int i = 0; i < 8; ++i) {
        if (count[i] < 50 * kBins || count[i] == kDraws) continue;
        double s = 0;
        const double expect = static_cast<double>(count[i]) / kBins;
        for (int b = 0; b < kBins; ++b) s += (bins[i][b] - expect) * (bins[i][b] - expect) / expect;
        EXPECT_LT(s, chisq::Critical(kBins - 1)) << "u' in lane " << i << ", spectral " << spectral;
      }
    }
  }
  EXPECT_GE(checked, 8);
}

double HgIntegral(float g, int power) {
  // Midpoint rule in cos theta; the azimuth contributes 2 pi.
  constexpr int kSteps = 1 << 20;
  const Spectrum8 gs(g);
  double s = 0;
  for (int k = 0; k < kSteps; ++k) {
    const double c = -1.0 + (k + 0.5) * 2.0 / kSteps;
    s += HenyeyGreenstein8(gs, static_cast<float>(c))[0] * (power ? c : 1.0);
  }
  return s * 2.0 * M_PI * 2.0 / kSteps;
}

// Normalised over the sphere, and its mean cosine is g (the defining property
// of the anisotropy parameter).
TEST(HenyeyGreenstein8, NormalisedWithMeanCosineG) {
  for (float g : {-0.8f, -0.3f, 0.0f, 0.2f, 0.6f, 0.85f}) {
    SCOPED_TRACE(g);
    EXPECT_NEAR(HgIntegral(g, 0), 1.0, 2e-4);
    EXPECT_NEAR(HgIntegral(g, 1), g, 2e-4);
  }
}

TEST(HenyeyGreenstein8, LanesAreIndependentAndDegenerateLanesAreZero) {
  const Spectrum8 g(0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.9f, 0.0f, 0.3f);
  for (float c : {-1.0f, -0.2f, 0.0f, 0.7f, 1.0f}) {
    const auto v = Lanes(HenyeyGreenstein8(g, c));
    const auto gl = Lanes(g);
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(std::isfinite(v[i])) << "lane " << i << " c " << c;
      if (gl[i] == 0) {
        EXPECT_FLOAT_EQ(v[i], 0.079577468f);
      }
    }
  }
  // g = 1 towards the front and g = -1 towards the back: q = 0.
  EXPECT_EQ(HenyeyGreenstein8(g, 1.0f)[3], 0.0f);
  EXPECT_EQ(HenyeyGreenstein8(g, -1.0f)[4], 0.0f);
  // Backward peak of g = -0.5: (1 - g^2) / (4 pi (1 + g)^3) at c = -1.
  EXPECT_NEAR(HenyeyGreenstein8(g, -1.0f)[2], 0.75 / (4 * M_PI * 0.125), 1e-5);
}

TEST(ChromaticPhaseFactor, Cases) {
  const Spectrum8 p(0.2f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.1f);
  {
    SCOPED_TRACE("uniform g: no change on any lane");
    const auto f = Lanes(ChromaticPhaseFactor(Spectrum8(0.3f), 0.4f, p));
    for (float x : f) EXPECT_NEAR(x, 1.0f, 1e-6f);
  }
  {
    SCOPED_TRACE("one lane with HG 0 gets 0, the P-weighted mean stays 1");
    const Spectrum8 g(1.0f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.5f);
    const Spectrum8 f = ChromaticPhaseFactor(g, 1.0f, p);
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_GT(f[7], f[1]);
    EXPECT_NEAR((p * f).Sum(), 1.0f, 1e-6f);
  }
  {
    SCOPED_TRACE("all probability on a lane with HG 0: every lane 0");
    const Spectrum8 g(1.0f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.5f);
    EXPECT_TRUE(ChromaticPhaseFactor(g, 1.0f, Spectrum8(1, 0, 0, 0, 0, 0, 0, 0)).IsZero());
  }
  for (float c : {-0.9f, -0.1f, 0.5f, 0.99f}) {
    SCOPED_TRACE(c);
    const Spectrum8 g(-0.4f, 0.0f, 0.2f, 0.4f, 0.6f, 0.7f, 0.8f, 0.9f);
    EXPECT_NEAR((p * ChromaticPhaseFactor(g, c, p)).Sum(), 1.0f, 1e-5f);
  }
}

// HG sampling with the hero lane's g, inverse of the cumulative in cos theta.
float SampleHgCos(float g, float u) {
  if (std::fabs(g) < 1e-3f) return 1 - 2 * u;
  const float s = (1 - g * g) / (1 + g * (2 * u - 1));
  return (1 + g * g - s * s) / (2 * g);
}

// One-sample MIS over lanes: a hero lane drawn with P, a direction drawn with
// its g, the factor estimates each lane's phase integral, which is 1.
TEST(ChromaticPhaseFactor, OneSampleEstimateOfEachLaneIsUnbiased) {
  const Spectrum8 g(-0.5f, -0.1f, 0.1f, 0.3f, 0.5f, 0.6f, 0.75f, 0.9f);
  const Spectrum8 w(1.0f, 0.5f, 2.0f, 0.7f, 1.2f, 0.05f, 0.9f, 1.5f);
  const auto gl = Lanes(g);
  Xoroshiro128Plus rng = Xoroshiro128Plus::FromHash(77);
  constexpr int kDraws = 400000;
  std::array<double, 8> sum{}, sum2{};
  for (int k = 0; k < kDraws; ++k) {
    const LanePick pick = PickLane(w, kRotatedCoords, rng.NextFloat(), true);
    const float c = SampleHgCos(gl[pick.lane], pick.u);
    const auto f = Lanes(ChromaticPhaseFactor(g, c, pick.probabilities));
    for (int i = 0; i < 8; ++i) sum[i] += f[i], sum2[i] += double(f[i]) * f[i];
  }
  for (int i = 0; i < 8; ++i) {
    const double mean = sum[i] / kDraws;
    const double err = std::sqrt((sum2[i] / kDraws - mean * mean) / kDraws);
    EXPECT_NEAR(mean, 1.0, 5 * err + 1e-4) << "lane " << i;
  }
}

TEST(UniformAnisotropy, Cases) {
  const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  const __m256 rgb = _mm256_castsi256_ps(_mm256_setr_epi32(-1, -1, -1, 0, 0, 0, 0, 0));
  const Spectrum8 oneDiffers(0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.31f, 0.3f);
  EXPECT_TRUE(UniformAnisotropy(Spectrum8(0.3f), all));
  EXPECT_TRUE(UniformAnisotropy(Spectrum8(-0.7f), all));
  EXPECT_FALSE(UniformAnisotropy(oneDiffers, all));
  EXPECT_TRUE(UniformAnisotropy(oneDiffers, rgb));  // the differing lane is masked off
  EXPECT_FALSE(UniformAnisotropy(Spectrum8(0.3f, 0.3f, kNaN, 0, 0, 0, 0, 0), rgb));
}

TEST(LaneReductions, RouletteAndAdaptationMagnitudes) {
  const Spectrum8 estimate(0.1f, 0.3f, 0.2f, 0.0f, 0.4f, 0.9f, 0.5f, 0.6f);
  EXPECT_EQ(RouletteMagnitude(estimate, true), 0.9f);   // lane 5
  EXPECT_EQ(RouletteMagnitude(estimate, false), 0.3f);  // lanes 3-7 play no part
  EXPECT_EQ(RouletteMagnitude(Spectrum8(-1, -2, -3, 5, 5, 5, 5, 5), false), -1.0f);
  const Spectrum8 nanLane6(0.1f, 0.3f, 0.2f, 0, 0, 0, kNaN, 0);
  EXPECT_EQ(RouletteMagnitude(nanLane6, false), 0.3f);
  EXPECT_TRUE(std::isnan(RouletteMagnitude(nanLane6, true)));
  EXPECT_EQ(AdaptationMagnitude(Spectrum8(0.5f), true), 4.0f);
}

TEST(LaneTables, GapWeightsAndRotations) {
  for (int k = 0; k <= 8; ++k) EXPECT_EQ(LaneGapWeights[k], k / 8.0f);
  const Spectrum8 lanes(0, 1, 2, 3, 4, 5, 6, 7);
  for (int k = 0; k < 8; ++k) {
    const __m256i row = _mm256_load_si256(reinterpret_cast<const __m256i*>(LaneRotations[k]));
    EXPECT_TRUE(BitEqual(_mm256_permutevar8x32_ps(lanes.v, row), RotateLanesLeft(lanes, k))) << k;
  }
}

}  // namespace
