// The eight-lane elementary functions against the C library, as the maximum
// ulp distance over dense sweeps of the ranges the renderer uses.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "VemoTracer/util/Math8.h"
#include "VemoTracer/util/Spectrum8.h"

namespace {

// Distance in units in the last place of the correctly rounded result.
double UlpError(float got, double want) {
  if (std::isnan(want)) return std::isnan(got) ? 0.0 : 1e9;
  if (std::isinf(want)) return got == static_cast<float>(want) ? 0.0 : 1e9;
  float wf = static_cast<float>(want);
  float ulp = std::max(std::nextafter(std::fabs(wf), INFINITY) - std::fabs(wf), 0x1p-24f * 0x1p-126f);
  return std::fabs(static_cast<double>(got) - want) / ulp;
}

struct Sweep {
  const char* name;
  __m256 (*f)(__m256);
  double (*ref)(double);
  float lo, hi;
  double maxUlp;
  bool absoluteNearZero;  // error measured against 2^-24 where |result| < 1
};

double MaxError(const Sweep& s, int n) {
  double worst = 0.0;
  alignas(32) float in[8], out[8];
  for (int i = 0; i < n; i += 8) {
    for (int k = 0; k < 8; ++k) in[k] = s.lo + (s.hi - s.lo) * (static_cast<float>(i + k) / static_cast<float>(n));
    _mm256_store_ps(out, s.f(_mm256_load_ps(in)));
    for (int k = 0; k < 8; ++k) {
      double want = s.ref(static_cast<double>(in[k]));
      double e = UlpError(out[k], want);
      if (s.absoluteNearZero && std::fabs(want) < 1.0) e = std::min(e, std::fabs(out[k] - want) / 0x1p-24);
      worst = std::max(worst, e);
    }
  }
  return worst;
}

TEST(Math8, MatchesLibmOverSweeps) {
  const std::vector<Sweep> sweeps = {
      {"Exp", Math8::Exp, [](double x) { return std::exp(x); }, -87.0f, 88.0f, 2, false},
      {"Exp2", Math8::Exp2, [](double x) { return std::exp2(x); }, -125.0f, 127.0f, 2, false},
      {"Log", Math8::Log, [](double x) { return std::log(x); }, 1e-30f, 1e4f, 2, false},
      {"LogNearOne", Math8::Log, [](double x) { return std::log(x); }, 0.5f, 2.0f, 2, false},
      {"Log2", Math8::Log2, [](double x) { return std::log2(x); }, 0.25f, 1e6f, 2, false},
      {"Sin", Math8::Sin, [](double x) { return std::sin(x); }, -8192.0f, 8192.0f, 2, true},
      {"Cos", Math8::Cos, [](double x) { return std::cos(x); }, -8192.0f, 8192.0f, 2, true},
      {"SinSmall", Math8::Sin, [](double x) { return std::sin(x); }, -4.0f, 4.0f, 2, true},
      {"Atan", Math8::Atan, [](double x) { return std::atan(x); }, -100.0f, 100.0f, 3, false},
      {"Asin", Math8::Asin, [](double x) { return std::asin(x); }, -1.0f, 1.0f, 3, false},
      {"Acos", Math8::Acos, [](double x) { return std::acos(x); }, -1.0f, 1.0f, 3, false},
      {"Tanh", Math8::Tanh, [](double x) { return std::tanh(x); }, -12.0f, 12.0f, 3, false},
      {"Rsqrt", Math8::Rsqrt, [](double x) { return 1.0 / std::sqrt(x); }, 1e-6f, 1e6f, 3, false},
      {"Rcp", Math8::Rcp, [](double x) { return 1.0 / x; }, 1e-6f, 1e6f, 2, false},
  };
  for (const Sweep& s : sweeps) EXPECT_LE(MaxError(s, 1 << 18), s.maxUlp) << s.name;
}

TEST(Math8, PowAndAtan2MatchLibm) {
  double worst = 0.0;
  alignas(32) float x[8], y[8], out[8];
  for (int i = 0; i < 4096; ++i) {
    for (int k = 0; k < 8; ++k) {
      x[k] = 1e-3f + 50.0f * static_cast<float>((i * 8 + k) % 997) / 997.0f;
      y[k] = -4.0f + 8.0f * static_cast<float>((i * 8 + k) % 1009) / 1009.0f;
    }
    _mm256_store_ps(out, Math8::Pow(_mm256_load_ps(x), _mm256_load_ps(y)));
    for (int k = 0; k < 8; ++k) worst = std::max(worst, UlpError(out[k], std::pow(double(x[k]), double(y[k]))));
  }
  EXPECT_LE(worst, 4.0) << "Pow";

  worst = 0.0;
  for (int i = 0; i < 4096; ++i) {
    for (int k = 0; k < 8; ++k) {
      float a = 6.2831853f * static_cast<float>(i * 8 + k) / 32768.0f;
      float r = 0.01f + static_cast<float>(k);
      x[k] = r * std::cos(a);
      y[k] = r * std::sin(a);
    }
    _mm256_store_ps(out, Math8::Atan2(_mm256_load_ps(y), _mm256_load_ps(x)));
    for (int k = 0; k < 8; ++k) worst = std::max(worst, UlpError(out[k], std::atan2(double(y[k]), double(x[k]))));
  }
  EXPECT_LE(worst, 3.0) << "Atan2";
}

TEST(Math8, SpecialValues) {
  const float inf = INFINITY;
  struct Case {
    const char* name;
    __m256 (*f)(__m256);
    float in, want;
  };
  const Case cases[] = {
      {"exp(-inf)", Math8::Exp, -inf, 0.0f},  {"exp(inf)", Math8::Exp, inf, inf},
      {"exp(100)", Math8::Exp, 100.0f, inf},  {"exp(-200)", Math8::Exp, -200.0f, 0.0f},
      {"log(0)", Math8::Log, 0.0f, -inf},     {"log(inf)", Math8::Log, inf, inf},
      {"log(1)", Math8::Log, 1.0f, 0.0f},     {"log2(8)", Math8::Log2, 8.0f, 3.0f},
      {"exp2(10)", Math8::Exp2, 10.0f, 1024.0f}, {"rsqrt(0)", Math8::Rsqrt, 0.0f, inf},
      {"rsqrt(inf)", Math8::Rsqrt, inf, 0.0f}, {"rcp(0)", Math8::Rcp, 0.0f, inf},
      {"tanh(40)", Math8::Tanh, 40.0f, 1.0f},  {"tanh(-40)", Math8::Tanh, -40.0f, -1.0f},
  };
  for (const Case& c : cases) {
    float got = _mm256_cvtss_f32(c.f(_mm256_set1_ps(c.in)));
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_TRUE(std::isnan(_mm256_cvtss_f32(Math8::Log(_mm256_set1_ps(-1.0f)))));
  EXPECT_TRUE(std::isnan(_mm256_cvtss_f32(Math8::Exp(_mm256_set1_ps(NAN)))));
  EXPECT_TRUE(std::isnan(_mm256_cvtss_f32(Math8::Sin(_mm256_set1_ps(inf)))));
  EXPECT_TRUE(std::isnan(_mm256_cvtss_f32(Math8::Asin(_mm256_set1_ps(1.5f)))));
  // pow's edges: x^0 = 1 (also 0^0), 1^y = 1, 0^y, negative base.
  auto pow1 = [](float x, float y) {
    return _mm256_cvtss_f32(Math8::Pow(_mm256_set1_ps(x), _mm256_set1_ps(y)));
  };
  EXPECT_EQ(pow1(0.0f, 0.0f), 1.0f);
  EXPECT_EQ(pow1(1.0f, 1e9f), 1.0f);
  EXPECT_EQ(pow1(0.0f, 2.0f), 0.0f);
  EXPECT_EQ(pow1(0.0f, -2.0f), inf);
  EXPECT_EQ(pow1(2.0f, 200.0f), inf);
  EXPECT_EQ(pow1(inf, -1.0f), 0.0f);
  EXPECT_TRUE(std::isnan(pow1(-2.0f, 2.0f)));
  // atan2 quadrants on the axes.
  auto atan2_1 = [](float y, float x) {
    return _mm256_cvtss_f32(Math8::Atan2(_mm256_set1_ps(y), _mm256_set1_ps(x)));
  };
  EXPECT_FLOAT_EQ(atan2_1(0.0f, -1.0f), 3.14159265f);
  EXPECT_FLOAT_EQ(atan2_1(-0.0f, -1.0f), -3.14159265f);
  EXPECT_FLOAT_EQ(atan2_1(1.0f, 0.0f), 1.57079633f);
  EXPECT_EQ(atan2_1(0.0f, 0.0f), 0.0f);
}

TEST(Spectrum8, LaneOperations) {
  Spectrum8 a(1, 2, 3, 4, 5, 6, 7, 8);
  EXPECT_EQ(a.Sum(), 36.0f);
  EXPECT_EQ(a.MaxLane(), 8.0f);
  EXPECT_EQ(a.MinLane(), 1.0f);
  EXPECT_EQ(a.PositiveMask(), 0xFFu);
  EXPECT_EQ((a - 4.5f).PositiveMask(), 0xF0u);
  Spectrum8 r = RotateLanesLeft(a, 3);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r[i], a[(i + 3) % 8]);
  EXPECT_TRUE(BitEqual(RotateLanesLeft(r, 5), a));
  EXPECT_TRUE(Spectrum8::Zero().IsZero());
  Spectrum8 m = MulAdd(a, Spectrum8(2.0f), Spectrum8(1.0f));
  EXPECT_EQ(m[7], 17.0f);
  a.SetLane(2, -1.0f);
  EXPECT_EQ(a[2], -1.0f);
  EXPECT_EQ(Clamp01(a)[2], 0.0f);
  EXPECT_EQ(Select(CmpLt(a, Spectrum8(3.0f)), Spectrum8(9.0f), a)[0], 9.0f);
}

}  // namespace

TEST(Math4, ExpMatchesTheLibraryAndClampsItsInput) {
  for (float x = -87.0f; x <= 88.0f; x += 0.37f) {
    alignas(16) float out[4];
    _mm_store_ps(out, Math4::Exp(_mm_setr_ps(x, x * 0.5f, -x * 0.25f, 0.0f)));
    const float in[4] = {x, x * 0.5f, -x * 0.25f, 0.0f};
    for (int k = 0; k < 4; ++k) {
      const double ref = std::exp(double(in[k]));
      EXPECT_NEAR(out[k], ref, 4e-7 * ref) << in[k];
    }
  }
  alignas(16) float out[4];
  _mm_store_ps(out, Math4::Exp(_mm_setr_ps(1000.0f, -1000.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f)));
  EXPECT_NEAR(out[0], std::exp(88.37626), 1e33);
  EXPECT_TRUE(std::isfinite(out[0]));
  EXPECT_LT(out[1], 1e-37f);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_EQ(out[3], 1.0f);
}
