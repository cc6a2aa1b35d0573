#pragma once
// Statistics shared by the sampling tests.
#include <cmath>
#include <cstdint>
#include <vector>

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

}  // namespace sampling_test
