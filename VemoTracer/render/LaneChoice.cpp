#include "VemoTracer/render/LaneChoice.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace {

constexpr float kInv4Pi = 0.079577468f;

// Nearly equal active weights: every active lane counts as the same, so the
// hero is the first active lane at or after a uniformly drawn start lane. The
// lowest active lane stands for that choice and u is left for the distance.
LanePick PickEqualGaps(uint32_t active) {
  alignas(32) float p[8] = {};
  int prev = (31 - std::countl_zero(active)) - 8;  // the highest lane, one cycle back
  for (uint32_t m = active; m != 0; m &= m - 1) {
    const int i = std::countr_zero(m);
    p[i] = LaneGapWeights[i - prev];
    prev = i;
  }
  LanePick r;
  r.probabilities = Spectrum8::Load(p);
  r.lane = std::countr_zero(active);
  return r;
}

}  // namespace

LanePick PickLane(const Spectrum8& weights, const Spectrum8& wavelengthCoordinates, float u, bool spectral) {
  const __m256 activeMask = CmpGt(weights, Spectrum8::Zero());
  const uint32_t active = static_cast<uint32_t>(_mm256_movemask_ps(activeMask));
  const int n = std::popcount(active);
  LanePick r;
  r.u = u;
  if (n == 0) {
    r.probabilities = Spectrum8::Splat(0.125f);
    r.lane = 0;
    return r;
  }
  if (n == 1) {
    r.lane = std::countr_zero(active);
    r.probabilities = KeepLanes(activeMask, Spectrum8::Splat(1.0f));
    return r;
  }
  const Spectrum8 w = KeepLanes(activeMask, weights);
  if (spectral) {
    const float hi = w.MaxLane();
    const float lo = Select(activeMask, w, Spectrum8::Splat(std::numeric_limits<float>::infinity())).MinLane();
    if (hi - lo <= hi * 0.00390625f) {
      LanePick e = PickEqualGaps(active);
      e.u = u;
      return e;
    }
  }

  const float floor = w.Sum() * 0.125f / static_cast<float>(n);
  const Spectrum8 wf = KeepLanes(activeMask, Max(w, Spectrum8::Splat(floor)));
  const float total = wf.Sum();
  r.probabilities = wf / total;

  int start = 0;
  if (spectral) {
    const float c0 = wavelengthCoordinates.MinLane();
    const uint32_t lowest =
        static_cast<uint32_t>(_mm256_movemask_ps(CmpEq(wavelengthCoordinates, Spectrum8::Splat(c0))));
    start = lowest != 0 ? std::countr_zero(lowest) : 0;
  }
  const __m256i row = _mm256_load_si256(reinterpret_cast<const __m256i*>(LaneRotations[start]));
  alignas(32) float rw[8];
  _mm256_store_ps(rw, _mm256_permutevar8x32_ps(wf.v, row));
  const uint32_t rotated = (active >> start | active << (8 - start)) & 0xffu;
  const int last = 31 - std::countl_zero(rotated);

  float t = u * total;
  int taken = last;
  for (uint32_t m = rotated; m != 0; m &= m - 1) {
    const int j = std::countr_zero(m);
    if (rw[j] >= t || j == last) {
      taken = j;
      break;
    }
    t -= rw[j];
  }
  r.lane = (start + taken) & 7;
  r.u = std::min(1.0f, t / rw[taken]);
  return r;
}

Spectrum8 HenyeyGreenstein8(const Spectrum8& g, float cosTheta) {
  const Spectrum8 g2 = g * g;
  const Spectrum8 q = NegMulAdd(g * 2.0f, Spectrum8::Splat(cosTheta), g2 + 1.0f);
  // Where q <= 0 its root is 0 or NaN and the product not positive: masked.
  const Spectrum8 q15 = q * Sqrt(Max(q, Spectrum8::Zero()));
  const Spectrum8 value = (1.0f - g2) * kInv4Pi / q15;
  return KeepLanes(CmpGt(q15, Spectrum8::Zero()), value);
}

Spectrum8 ChromaticPhaseFactor(const Spectrum8& g, float cosTheta, const Spectrum8& laneProbabilities) {
  const Spectrum8 hg = HenyeyGreenstein8(g, cosTheta);
  const float mixture = (laneProbabilities * hg).Sum();
  if (!(mixture > 0.0f)) return Spectrum8::Zero();
  return hg / mixture;
}

bool UniformAnisotropy(const Spectrum8& g, __m256 laneMask) {
  const float hi = Select(laneMask, g, Spectrum8::Splat(-std::numeric_limits<float>::infinity())).MaxLane();
  const __m256 differs = _mm256_and_ps(laneMask, CmpNe(g, Spectrum8::Splat(hi)));
  return _mm256_movemask_ps(differs) == 0;
}

float RouletteMagnitude(const Spectrum8& estimate, bool spectral) {
  const int lanes = spectral ? 0xff : 0x07;
  if ((_mm256_movemask_ps(_mm256_cmp_ps(estimate.v, estimate.v, _CMP_UNORD_Q)) & lanes) != 0)
    return std::numeric_limits<float>::quiet_NaN();
  if (spectral) return estimate.MaxLane();
  const __m256 rgb = _mm256_castsi256_ps(_mm256_setr_epi32(-1, -1, -1, 0, 0, 0, 0, 0));
  return Select(rgb, estimate, Spectrum8::Splat(-std::numeric_limits<float>::infinity())).MaxLane();
}
