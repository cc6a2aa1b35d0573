#include "VemoTracer/materials/Blackbody.h"

#include <cmath>

#include "VemoTracer/util/SpectralData.h"

namespace {

// Second radiation constant hc/k in nm K.
constexpr double kPlanckC2 = 1.438776877e7;
// 80 samples, 380 to 775 nm every 5 nm.
constexpr int kFirstNm = 380;
constexpr int kStepNm = 5;
constexpr int kSamples = 80;

}  // namespace

void BlackbodyColor(float kelvin, float out[4]) {
  out[0] = out[1] = out[2] = 0.0f;
  out[3] = 1.0f;
  if (!(kelvin > 0.0f) || !std::isfinite(kelvin)) return;
  const double t = kelvin;
  double xyz[3] = {0.0, 0.0, 0.0};
  for (int i = 0; i < kSamples; ++i) {
    const int nm = kFirstNm + i * kStepNm;
    const double lambda = nm;
    // Spectral radiance up to a constant factor; expm1 keeps the hot end exact.
    const double l5 = lambda * lambda * lambda * lambda * lambda;
    const double radiance = 1.0 / (l5 * std::expm1(kPlanckC2 / (lambda * t)));
    const double* cmf = SpectralData::kCie1931[nm - SpectralData::kCie1931First];
    for (int c = 0; c < 3; ++c) xyz[c] += radiance * cmf[c];
  }
  if (!(xyz[1] > 0.0) || !std::isfinite(xyz[1])) return;
  for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(xyz[c] / xyz[1]);
}
