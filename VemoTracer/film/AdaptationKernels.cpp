#include "VemoTracer/film/AdaptationKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "VemoTracer/film/Film.h"
#include "VemoTracer/util/Math8.h"

namespace {

// t^(H/2): integer powers by multiplication, the half by a square root.
template <int H>
inline __m256 HalfPower(__m256 t) {
  __m256 r = (H & 1) ? _mm256_sqrt_ps(t) : _mm256_set1_ps(1.0f);
  for (int i = 0; i < H / 2; ++i) r = _mm256_mul_ps(r, t);
  return r;
}

struct GeneralPower {
  __m256 p;
  __m256 operator()(__m256 t) const {
    const __m256 positive = _mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_GT_OQ);
    const __m256 safe = _mm256_blendv_ps(_mm256_set1_ps(1.0f), t, positive);
    // The argument is clamped to the single-precision exponential's range.
    const __m256 arg = _mm256_mul_ps(p, Math8::Log(safe));
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(arg, _mm256_set1_ps(-88.37626f)), _mm256_set1_ps(88.37626f));
    return _mm256_and_ps(positive, Math8::Exp(clamped));
  }
};

template <int H>
struct FixedPower {
  __m256 operator()(__m256 t) const { return HalfPower<H>(t); }
};

// Budget-map row: four consecutive floats every 128 floats (4-by-32 tiles).
template <class Power>
float CurveRow(Film& cam, int32_t row, float x, float floor, const Power& power) {
  float* map = cam.Budget.Map;
  const int32_t width = cam.FilmWidth;
  if (!map || row < 0 || row >= cam.FilmHeight || width <= 0) return 0.0f;
  if (!(x > 0.0f)) x = 1.0f;
  const uint64_t base = cam.BudgetIndex(0, row);
  const __m256 xv = _mm256_set1_ps(x), inv = _mm256_set1_ps(1.0f / x), fv = _mm256_set1_ps(floor);
  const __m256 zero = _mm256_setzero_ps();
  const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
  __m256 sum = zero;
  const int32_t groups = (width + 3) / 4;
  for (int32_t g = 0; g < groups; g += 2) {
    float* lo = map + base + static_cast<uint64_t>(g) * 128;
    float* hi = lo + 128;
    const __m128i mlo = _mm_cmplt_epi32(lane, _mm_set1_epi32(width - 4 * g));
    const __m128i mhi = _mm_cmplt_epi32(lane, _mm_set1_epi32(width - 4 * (g + 1)));
    const __m256i mask = _mm256_set_m128i(mhi, mlo);
    const __m256 v = _mm256_set_m128(_mm_maskload_ps(hi, mhi), _mm_maskload_ps(lo, mlo));
    const __m256 t = _mm256_mul_ps(v, inv);
    __m256 r = _mm256_max_ps(_mm256_mul_ps(xv, power(t)), fv);
    r = _mm256_andnot_ps(_mm256_cmp_ps(v, zero, _CMP_LT_OQ), r);
    r = _mm256_and_ps(r, _mm256_castsi256_ps(mask));
    sum = _mm256_add_ps(sum, r);
    _mm_maskstore_ps(lo, mlo, _mm256_castps256_ps128(r));
    _mm_maskstore_ps(hi, mhi, _mm256_extractf128_ps(r, 1));
  }
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
}

template <bool Absolute>
void DifferenceRow(Film& cam, int32_t cellRow, float* diff, const float* a, const float* b) {
  if (!diff || !a || !b || cellRow < 0 || cellRow >= cam.BinCellsY || cam.BinCellsX <= 0) return;
  const uint64_t columns = static_cast<uint64_t>(cam.BinCellsX);
  const uint64_t first = static_cast<uint64_t>(cellRow) * columns;
  const float fallback = Absolute ? 0.0f : 0.0009765625f;
  for (uint64_t c = first; c < first + columns; ++c) {
    const float* ca = a + c * 16;
    const float* cb = b + c * 16;
    float* d = diff + c * 8;
    // A count lane still locked by a writer (all ones, a NaN) counts as too few.
    bool enough = true;
    for (int l = 0; l < 8; ++l) enough &= (ca[8 + l] > 32.0f) && (cb[8 + l] > 32.0f);
    for (int l = 0; l < 8; ++l) {
      float v = fallback;
      if (enough) {
        const float ma = ca[l] / ca[8 + l], mb = cb[l] / cb[8 + l];
        v = std::fabs(ma - mb);
        if (!Absolute) v = (ma + mb < 0.0009765625f) ? 0.0009765625f : v / (ma + mb);
      }
      const float old = d[l];
      d[l] = std::max(old > 0.05f ? 0.5f * old : 0.0f, v);
    }
  }
}

}  // namespace

void PowApprox8(const float* x, float p, float* out) {
  _mm256_storeu_ps(out, GeneralPower{_mm256_set1_ps(p)}(_mm256_loadu_ps(x)));
}

float DensityCurveRow(Film& film, int32_t row, float x, float p, float floor) {
  return CurveRow(film, row, x, floor, GeneralPower{_mm256_set1_ps(p)});
}
float DensityCurveRow05(Film& c, int32_t row, float x, float f) { return CurveRow(c, row, x, f, FixedPower<1>{}); }
float DensityCurveRow10(Film& c, int32_t row, float x, float f) { return CurveRow(c, row, x, f, FixedPower<2>{}); }
float DensityCurveRow15(Film& c, int32_t row, float x, float f) { return CurveRow(c, row, x, f, FixedPower<3>{}); }
float DensityCurveRow20(Film& c, int32_t row, float x, float f) { return CurveRow(c, row, x, f, FixedPower<4>{}); }
float DensityCurveRow25(Film& c, int32_t row, float x, float f) { return CurveRow(c, row, x, f, FixedPower<5>{}); }
float DensityCurveRow30(Film& c, int32_t row, float x, float f) { return CurveRow(c, row, x, f, FixedPower<6>{}); }
float DensityCurveRow35(Film& c, int32_t row, float x, float f) { return CurveRow(c, row, x, f, FixedPower<7>{}); }
float DensityCurveRow40(Film& c, int32_t row, float x, float f) { return CurveRow(c, row, x, f, FixedPower<8>{}); }
float DensityCurveRow45(Film& c, int32_t row, float x, float f) { return CurveRow(c, row, x, f, FixedPower<9>{}); }
float DensityCurveRow50(Film& c, int32_t row, float x, float f) { return CurveRow(c, row, x, f, FixedPower<10>{}); }

void CellDifferenceRow_Absolute(Film& film, int32_t cellRow, float* difference, const float* a, const float* b) {
  DifferenceRow<true>(film, cellRow, difference, a, b);
}

void CellDifferenceRow_Relative(Film& film, int32_t cellRow, float* difference, const float* a, const float* b) {
  DifferenceRow<false>(film, cellRow, difference, a, b);
}
