#pragma once
// Statistics shared by the sampling tests.
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "VemoTracer/util/ISampler.h"

namespace sampling_test {

// The chi-square value exceeded with probability p by k degrees of freedom,
// Wilson-Hilferty approximation; `z` is the normal quantile of 1 - p
// (4.265 for p = 1e-5).
inline double ChiSquareCritical(double k, double z = 4.265) {
  const double a = 2.0 / (9.0 * k);
  const double t = 1.0 - a + z * std::sqrt(a);
  return k * t * t * t;
}

// Pearson's statistic of observed counts against expected probabilities;
// cells expected fewer than five times are pooled, and the degrees of
// freedom counted, so the approximation holds.
struct ChiSquare {
  double statistic = 0.0;
  int64_t dof = -1;
};
inline ChiSquare PearsonChiSquare(const std::vector<int64_t>& observed, const std::vector<double>& probability,
                                  int64_t samples) {
  ChiSquare r;
  double pooledExpected = 0.0, pooledObserved = 0.0;
  for (size_t i = 0; i < observed.size(); ++i) {
    const double e = probability[i] * static_cast<double>(samples);
    if (e < 5.0) {
      pooledExpected += e;
      pooledObserved += static_cast<double>(observed[i]);
      continue;
    }
    const double d = static_cast<double>(observed[i]) - e;
    r.statistic += d * d / e;
    ++r.dof;
  }
  if (pooledExpected >= 5.0) {
    const double d = pooledObserved - pooledExpected;
    r.statistic += d * d / pooledExpected;
    ++r.dof;
  } else if (pooledObserved > 0.0 && pooledExpected == 0.0) {
    r.statistic = INFINITY;  // samples where the density is zero
  }
  return r;
}

// Mean and variance of a sequence of estimates.
struct Moments {
  double sum = 0.0, sumSq = 0.0;
  int64_t n = 0;
  void Add(double v) {
    sum += v;
    sumSq += v * v;
    ++n;
  }
  double Mean() const { return sum / static_cast<double>(n); }
  double Variance() const {
    const double m = Mean();
    return sumSq / static_cast<double>(n) - m * m;
  }
};


// An importance function given as a lambda, recording how it was called.
class FunctionSampler final : public ISampler {
 public:
  explicit FunctionSampler(std::function<float(float, float, float)> f) : f_(std::move(f)) {}
  float Importance(__m128 point, __m128, const void*, int32_t thread) override {
    float p[4];
    _mm_storeu_ps(p, point);
    calls.fetch_add(1, std::memory_order_relaxed);
    int32_t seen = maxThread.load(std::memory_order_relaxed);
    while (thread > seen && !maxThread.compare_exchange_weak(seen, thread)) {
    }
    if (thread < 0) negativeThread = true;
    return f_(p[0], p[1], p[2]);
  }
  std::atomic<int64_t> calls{0};
  std::atomic<int32_t> maxThread{0};
  std::atomic<bool> negativeThread{false};

 private:
  std::function<float(float, float, float)> f_;
};

inline float Peak2D(float x, float y) {
  const float dx = x - 0.3f, dy = y - 0.7f;
  return std::exp(-(dx * dx + dy * dy) / (2.0f * 0.05f * 0.05f)) + 0.05f;
}
// Integral over the unit square; the peak lies well inside it.
inline const double kPeak2DIntegral = 2.0 * M_PI * 0.05 * 0.05 + 0.05;

inline float Peak3D(float x, float y, float z) {
  const float dx = x - 0.6f, dy = y - 0.4f, dz = z - 0.5f;
  return std::exp(-(dx * dx + dy * dy + dz * dz) / (2.0f * 0.1f * 0.1f)) + 0.1f;
}
inline const double kPeak3DIntegral = std::pow(2.0 * M_PI * 0.1 * 0.1, 1.5) + 0.1;

}  // namespace sampling_test
