#include "VemoTracer/camera/CdfWarps.h"

#include <immintrin.h>

#include <cstdint>

namespace {

// Bounds of sixteen consecutive entries at or below x. Counting "at or
// below" (not "strictly below") steps over bins of zero mass: the bin found
// is the one whose [lo, hi) holds x.
inline int CountAtOrBelow16(const float* bounds, __m256 x) {
  const uint32_t a =
      static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(bounds), x, _CMP_LE_OQ)));
  const uint32_t b =
      static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(bounds + 8), x, _CMP_LE_OQ)));
  return _mm_popcnt_u32(a | (b << 8));
}

// The bin of x in the two-level table (0..255); x >= 1 gives the last bin.
inline int FindBin256(const float* table, float x) {
  const __m256 v = _mm256_set1_ps(x);
  int coarse = CountAtOrBelow16(table, v);
  coarse = coarse < 15 ? coarse : 15;
  int fine = CountAtOrBelow16(table + 16 + 16 * coarse, v);
  fine = fine < 15 ? fine : 15;
  return 16 * coarse + fine;
}

}  // namespace

void WarpByCdf256(const float* table, float* outPositions, const float* inValues, float* outDensities) {
  const float* fine = table + 16;
  alignas(32) float lo[8], hi[8], bin[8];
  for (int i = 0; i < 8; ++i) {
    const int c = FindBin256(table, inValues[i]);
    lo[i] = c > 0 ? fine[c - 1] : 0.0f;
    hi[i] = fine[c];
    bin[i] = static_cast<float>(c);
  }
  const __m256 x = _mm256_loadu_ps(inValues);
  const __m256 l = _mm256_load_ps(lo);
  const __m256 mass = _mm256_sub_ps(_mm256_load_ps(hi), l);
  const __m256 q = _mm256_mul_ps(_mm256_add_ps(_mm256_div_ps(_mm256_sub_ps(x, l), mass), _mm256_load_ps(bin)),
                                 _mm256_set1_ps(1.0f / 256.0f));
  // min takes its second operand for a NaN quotient (zero mass at x >= 1).
  _mm256_storeu_ps(outPositions, _mm256_min_ps(q, _mm256_set1_ps(1.0f)));
  _mm256_storeu_ps(outDensities, _mm256_mul_ps(mass, _mm256_set1_ps(256.0f)));
}

float* SampleShutterShapeTable(float* outPositions, const float* inValues, const uint32_t* laneMask,
                               float* outDensities, const float* table) {
  const float* fine = table + 16;
  alignas(16) float lo[4], width[4], bin[4];
  for (int i = 0; i < 4; ++i) {
    if (laneMask[i] == 0) {
      lo[i] = 0.0f, width[i] = 1.0f, bin[i] = 0.0f;
      continue;
    }
    const int c = FindBin256(table, inValues[i]);
    lo[i] = c > 0 ? fine[c - 1] : 0.0f;
    width[i] = fine[c] - lo[i];
    bin[i] = static_cast<float>(c);
  }
  const __m128 x = _mm_loadu_ps(inValues);
  const __m128 w = _mm_load_ps(width);
  const __m128 q =
      _mm_mul_ps(_mm_add_ps(_mm_div_ps(_mm_sub_ps(x, _mm_load_ps(lo)), w), _mm_load_ps(bin)), _mm_set1_ps(1.0f / 256.0f));
  _mm_storeu_ps(outPositions, _mm_min_ps(q, _mm_set1_ps(1.0f)));
  _mm_storeu_ps(outDensities, _mm_mul_ps(w, _mm_set1_ps(256.0f)));
  return outPositions;
}

float WarpByTable8(float x, float* density, const float* table) {
  const uint32_t m =
      static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(table), _mm256_set1_ps(x), _CMP_LE_OQ)));
  int k = _mm_popcnt_u32(m);
  k = k < 7 ? k : 7;
  const float lo = k > 0 ? table[k - 1] : 0.0f;
  const float mass = table[k] - lo;
  *density = mass * 8.0f;
  const float q = ((x - lo) / mass + static_cast<float>(k)) * 0.125f;
  return q < 1.0f ? q : 1.0f;  // NaN (zero mass at x >= 1) gives 1
}

namespace {
struct UniformCdfTable {
  alignas(32) float v[272];
};
constexpr UniformCdfTable MakeUniformCdfTable() {
  UniformCdfTable t{};
  for (int k = 0; k < 16; ++k) t.v[k] = static_cast<float>(16 * k + 16) / 256.0f;
  for (int k = 0; k < 256; ++k) t.v[16 + k] = static_cast<float>(k + 1) / 256.0f;
  return t;
}
constexpr UniformCdfTable kUniformCdfTable = MakeUniformCdfTable();
}  // namespace

const float* UniformCdf256() { return kUniformCdfTable.v; }
