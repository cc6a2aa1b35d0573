#include "VemoTracer/film/PostEffects.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "VemoTracer/film/Film.h"
#include "VemoTracer/film/FinishingStages.h"
#include "VemoTracer/film/PostProcess.h"

namespace {

// Pixels per stack chunk of the column and glare passes (1 KiB of RGBA).
constexpr int32_t kChunk = 64;
// Glare taps handled together over the whole row, so they stay in cache.
constexpr int32_t kGlareGroup = 64;

inline size_t PixelOffset(int64_t pixel) { return static_cast<size_t>(pixel) * 4; }

inline __m128 Fold(__m256 v) { return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)); }

// Sum over k of w[k] * f(src[o + i + k]) for the taps that land inside
// [0, length); f(s) = max(0, s - t) with Threshold, else s. Two taps per
// 256-bit operation: the row table keeps each tap's four weights together.
template <bool Threshold>
inline __m128 ConvolveAt(const float* src, int32_t length, const float* weights, int32_t first, int32_t count,
                         int32_t i, __m256 t8) {
  const int64_t start = static_cast<int64_t>(first) + i;
  const int64_t k0 = std::max<int64_t>(0, -start);
  const int64_t k1 = std::min<int64_t>(count, static_cast<int64_t>(length) - start);
  if (k0 >= k1) return _mm_setzero_ps();
  const float* s = src + PixelOffset(start + k0);
  const float* w = weights + PixelOffset(k0);
  const int64_t m = k1 - k0;
  const __m256 zero = _mm256_setzero_ps();
  __m256 a0 = zero, a1 = zero;
  int64_t j = 0;
  for (; j + 4 <= m; j += 4) {
    __m256 s0 = _mm256_loadu_ps(s + 4 * j);
    __m256 s1 = _mm256_loadu_ps(s + 4 * j + 8);
    if constexpr (Threshold) {
      s0 = _mm256_max_ps(_mm256_sub_ps(s0, t8), zero);
      s1 = _mm256_max_ps(_mm256_sub_ps(s1, t8), zero);
    }
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + 4 * j), s0, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + 4 * j + 8), s1, a1);
  }
  if (j + 2 <= m) {
    __m256 s0 = _mm256_loadu_ps(s + 4 * j);
    if constexpr (Threshold) s0 = _mm256_max_ps(_mm256_sub_ps(s0, t8), zero);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + 4 * j), s0, a0);
    j += 2;
  }
  __m128 r = Fold(_mm256_add_ps(a0, a1));
  if (j < m) {
    __m128 s0 = _mm_loadu_ps(s + 4 * j);
    if constexpr (Threshold) s0 = _mm_max_ps(_mm_sub_ps(s0, _mm256_castps256_ps128(t8)), _mm_setzero_ps());
    r = _mm_fmadd_ps(_mm_loadu_ps(w + 4 * j), s0, r);
  }
  return r;
}

// A kernel usable by the one-row passes: its row table exists.
inline bool HasRowTable(const PixelSplatList& k) { return k.rowTable != nullptr && k.taps != nullptr && k.count > 0; }

bool FilmFits(const Film& c, int32_t stride, int32_t paddedHeight) {
  return c.FilmWidth > 0 && c.FilmHeight > 0 && stride >= c.FilmWidth && paddedHeight >= c.FilmHeight;
}

// Row convolution into the transposed scratch (glow and sharpen row passes).
void RowConvolve(const Film& c, const PixelSplatList& kernel, float* scratch, const float* source, int32_t y,
                 int32_t stride, int32_t paddedHeight, float threshold, float scale) {
  if (!scratch || !source || y < 0 || y >= c.FilmHeight || !FilmFits(c, stride, paddedHeight)) return;
  const int32_t width = c.FilmWidth;
  const float* row = source + PixelOffset(static_cast<int64_t>(y) * stride);
  float* out = scratch + PixelOffset(y);
  const size_t step = PixelOffset(paddedHeight);
  if (!HasRowTable(kernel)) {
    for (int32_t i = 0; i < width; ++i) _mm_storeu_ps(out + step * i, _mm_setzero_ps());
    return;
  }
  const __m256 t8 = _mm256_set1_ps(threshold);
  const __m128 s4 = _mm_set1_ps(scale);
  const int32_t first = kernel.taps[0].dx;
  for (int32_t i = 0; i < width; ++i) {
    const __m128 r = ConvolveAt<true>(row, width, kernel.rowTable, first, kernel.count, i, t8);
    _mm_storeu_ps(out + step * i, _mm_mul_ps(r, s4));
  }
}

// The finishing place of a picture column: rows and columns swapped, so the
// vignette's running offset advances down the column.
FinishRowPlace ColumnPlace(const Film& c) {
  FinishRowPlace p = FinishRowPlaceOf(c);
  std::swap(p.ImageWidth, p.ImageHeight);
  std::swap(p.RegionX, p.RegionY);
  return p;
}

inline __m128 Clamp01(__m128 v) { return _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f)); }

}  // namespace

void GlowRowPass(Film& film, float* scratch, const float* source, int32_t y, int32_t stride, int32_t paddedHeight) {
  const PostProcessBlock& b = film.ColorBlock;
  RowConvolve(film, b.GlowKernel, scratch, source, y, stride, paddedHeight, b.GlowThreshold, b.GlowScale);
}

void SharpenRowPass(Film& film, float* scratch, const float* image, int32_t y, int32_t stride, int32_t paddedHeight) {
  RowConvolve(film, film.ColorBlock.SharpenKernel, scratch, image, y, stride, paddedHeight, 0.0f, 1.0f);
}

void GlowColumnPass(Film& film, float* image, const float* scratch, int32_t x, int32_t stride, int32_t paddedHeight,
                    int32_t finishingType) {
  if (finishingType < 0 || finishingType > 3) return;
  if (!image || !scratch || x < 0 || x >= film.FilmWidth || !FilmFits(film, stride, paddedHeight)) return;
  const PostProcessBlock& b = film.ColorBlock;
  const int32_t height = film.FilmHeight;
  const bool finish = finishingType >= 2;
  const FinishRowPlace place = ColumnPlace(film);
  const float* column = scratch + PixelOffset(static_cast<int64_t>(x) * paddedHeight);
  const bool taps = HasRowTable(b.GlowKernel);
  if (!taps && !finish) return;
  const int32_t first = taps ? b.GlowKernel.taps[0].dx : 0;
  const __m256 t8 = _mm256_setzero_ps();
  alignas(32) float chunk[kChunk * 4];
  for (int32_t i0 = 0; i0 < height; i0 += kChunk) {
    const int32_t n = std::min(kChunk, height - i0);
    for (int32_t j = 0; j < n; ++j) {
      float* p = image + PixelOffset(static_cast<int64_t>(i0 + j) * stride + x);
      __m128 v = _mm_loadu_ps(p);
      if (taps) v = _mm_add_ps(v, ConvolveAt<false>(column, height, b.GlowKernel.rowTable, first,
                                                     b.GlowKernel.count, i0 + j, t8));
      _mm_store_ps(chunk + 4 * j, v);
    }
    // Column x, rows i0.. in the swapped place: the same vignette as the row pass.
    if (finish) FinishPixels(b, chunk, n, x, i0, place, finishingType);
    for (int32_t j = 0; j < n; ++j)
      _mm_storeu_ps(image + PixelOffset(static_cast<int64_t>(i0 + j) * stride + x), _mm_load_ps(chunk + 4 * j));
  }
}

void SharpenColumnPass(Film& film, float* blurred, const float* scratch, int32_t x, int32_t stride,
                       int32_t paddedHeight) {
  if (!blurred || !scratch || x < 0 || x >= film.FilmWidth || !FilmFits(film, stride, paddedHeight)) return;
  const PixelSplatList& k = film.ColorBlock.SharpenKernel;
  const int32_t height = film.FilmHeight;
  const float* column = scratch + PixelOffset(static_cast<int64_t>(x) * paddedHeight);
  const bool taps = HasRowTable(k);
  const int32_t first = taps ? k.taps[0].dx : 0;
  const __m256 t8 = _mm256_setzero_ps();
  for (int32_t i = 0; i < height; ++i) {
    const __m128 r = taps ? ConvolveAt<false>(column, height, k.rowTable, first, k.count, i, t8) : _mm_setzero_ps();
    _mm_storeu_ps(blurred + PixelOffset(static_cast<int64_t>(i) * stride + x), r);
  }
}

namespace {

// Glare taps g0..g1 over the row pixels [x0, x1), 64 pixels at a time, each
// tap clipped to the pixels whose source lies inside the picture.
void GlareSpan(const PixelSplatList& k, int32_t g0, int32_t g1, float* imageRow, const float* source, int32_t y,
               int32_t stride, int32_t width, int32_t height, int32_t x0, int32_t x1, __m256 t8, __m128 scale) {
  const __m256 zero = _mm256_setzero_ps();
  alignas(32) float acc[kChunk * 4];
  for (int32_t c0 = x0; c0 < x1; c0 += kChunk) {
    const int32_t n = std::min(kChunk, x1 - c0);
    for (int32_t j = 0; j < 4 * n; j += 8) _mm256_store_ps(acc + j, zero);
    bool any = false;
    for (int32_t e = g0; e < g1; ++e) {
      const SplatTap& t = k.taps[e];
      const int32_t sy = y + t.dy;
      if (sy < 0 || sy >= height) continue;
      const int32_t lo = std::max(c0, -static_cast<int32_t>(t.dx));
      const int32_t hi = std::min(c0 + n, width - static_cast<int32_t>(t.dx));
      if (lo >= hi) continue;
      any = true;
      const __m128 w4 = _mm_setr_ps(t.weightR, t.weightG, t.weightB, 0.0f);
      const __m256 w8 = _mm256_set_m128(w4, w4);
      const float* s = source + PixelOffset(static_cast<int64_t>(sy) * stride + lo + t.dx);
      float* a = acc + 4 * (lo - c0);
      const int32_t m = hi - lo;
      int32_t j = 0;
      for (; j + 2 <= m; j += 2) {
        const __m256 v = _mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(s + 4 * j), t8), zero);
        _mm256_storeu_ps(a + 4 * j, _mm256_fmadd_ps(v, w8, _mm256_loadu_ps(a + 4 * j)));
      }
      if (j < m) {
        const __m128 v =
            _mm_max_ps(_mm_sub_ps(_mm_loadu_ps(s + 4 * j), _mm256_castps256_ps128(t8)), _mm_setzero_ps());
        _mm_storeu_ps(a + 4 * j, _mm_fmadd_ps(v, w4, _mm_loadu_ps(a + 4 * j)));
      }
    }
    if (!any) continue;
    float* out = imageRow + PixelOffset(c0);
    for (int32_t j = 0; j < n; ++j)
      _mm_storeu_ps(out + 4 * j, _mm_fmadd_ps(scale, _mm_load_ps(acc + 4 * j), _mm_loadu_ps(out + 4 * j)));
  }
}

}  // namespace

void GlareRowPass(Film& film, float* imageRow, const float* source, int32_t y, int32_t stride, int32_t finishingType) {
  if (finishingType < 0 || finishingType > 3) return;
  if (!imageRow || !source || y < 0 || y >= film.FilmHeight || !FilmFits(film, stride, film.FilmHeight)) return;
  const PostProcessBlock& b = film.ColorBlock;
  const PixelSplatList& k = b.GlareKernel;
  const int32_t width = film.FilmWidth;
  const int32_t height = film.FilmHeight;
  const __m256 t8 = _mm256_set1_ps(b.GlareThreshold);
  const __m256 zero = _mm256_setzero_ps();
  const __m128 scale = _mm_set1_ps(b.GlareScale);
  const __m256 scale8 = _mm256_set1_ps(b.GlareScale);
  const int32_t count = k.taps ? k.count : 0;
  for (int32_t g0 = 0; g0 < count; g0 += kGlareGroup) {
    const int32_t g1 = std::min(count, g0 + kGlareGroup);
    // The pixels every tap of the group reaches inside the row: there eight
    // pixels at a time keep their sums in registers.
    int32_t minDx = INT32_MAX, maxDx = INT32_MIN;
    bool rowHit = false;
    for (int32_t e = g0; e < g1; ++e) {
      const int32_t sy = y + k.taps[e].dy;
      if (sy < 0 || sy >= height) continue;
      rowHit = true;
      minDx = std::min<int32_t>(minDx, k.taps[e].dx);
      maxDx = std::max<int32_t>(maxDx, k.taps[e].dx);
    }
    if (!rowHit) continue;
    const int32_t in0 = std::max(0, -minDx);
    const int32_t in1 = std::min(width, width - maxDx);
    int32_t blockEnd = in0;
    if (in1 - in0 >= 8) {
      for (; blockEnd + 8 <= in1; blockEnd += 8) {
        __m256 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        for (int32_t e = g0; e < g1; ++e) {
          const SplatTap& t = k.taps[e];
          const int32_t sy = y + t.dy;
          if (sy < 0 || sy >= height) continue;
          const __m128 w4 = _mm_setr_ps(t.weightR, t.weightG, t.weightB, 0.0f);
          const __m256 w8 = _mm256_set_m128(w4, w4);
          const float* s = source + PixelOffset(static_cast<int64_t>(sy) * stride + blockEnd + t.dx);
          a0 = _mm256_fmadd_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(s), t8), zero), w8, a0);
          a1 = _mm256_fmadd_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(s + 8), t8), zero), w8, a1);
          a2 = _mm256_fmadd_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(s + 16), t8), zero), w8, a2);
          a3 = _mm256_fmadd_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(s + 24), t8), zero), w8, a3);
        }
        float* out = imageRow + PixelOffset(blockEnd);
        _mm256_storeu_ps(out, _mm256_fmadd_ps(scale8, a0, _mm256_loadu_ps(out)));
        _mm256_storeu_ps(out + 8, _mm256_fmadd_ps(scale8, a1, _mm256_loadu_ps(out + 8)));
        _mm256_storeu_ps(out + 16, _mm256_fmadd_ps(scale8, a2, _mm256_loadu_ps(out + 16)));
        _mm256_storeu_ps(out + 24, _mm256_fmadd_ps(scale8, a3, _mm256_loadu_ps(out + 24)));
      }
      GlareSpan(k, g0, g1, imageRow, source, y, stride, width, height, 0, in0, t8, scale);
      GlareSpan(k, g0, g1, imageRow, source, y, stride, width, height, blockEnd, width, t8, scale);
    } else {
      GlareSpan(k, g0, g1, imageRow, source, y, stride, width, height, 0, width, t8, scale);
    }
  }
  if (finishingType != 0) FinishPixels(b, imageRow, width, y, 0, FinishRowPlaceOf(film), finishingType);
}

void SharpenCombineRow(Film& film, float* imageRow, const float* blurredRow, int32_t finishingType) {
  if (!imageRow || !blurredRow || film.FilmWidth <= 0) return;
  const PostProcessBlock& b = film.ColorBlock;
  const int32_t width = film.FilmWidth;
  const bool curves = finishingType == kFinishCurves;
  const __m128 k = _mm_set1_ps(curves ? b.SharpenAmount : b.SharpenAmount + 1.0f);
  const float threshold = b.SharpenThreshold;
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  for (int32_t x = 0; x < width; ++x) {
    float* p = imageRow + 4 * static_cast<size_t>(x);
    const __m128 i = _mm_loadu_ps(p);
    const __m128 d = _mm_sub_ps(i, _mm_loadu_ps(blurredRow + 4 * static_cast<size_t>(x)));
    alignas(16) float a[4];
    _mm_store_ps(a, _mm_and_ps(d, absMask));
    const float lum = 0.212671f * a[0] + 0.71516f * a[1] + 0.072169f * a[2];
    const __m128 r = lum >= threshold ? _mm_fmadd_ps(k, d, i) : i;
    _mm_storeu_ps(p, Clamp01(r));
  }
  if (curves) {
    FinishPixels(b, imageRow, width, 0, 0, FinishRowPlaceOf(film), kFinishCurves);
    for (int32_t x = 0; x < width; ++x) {
      float* p = imageRow + 4 * static_cast<size_t>(x);
      _mm_storeu_ps(p, Clamp01(_mm_loadu_ps(p)));
    }
  }
}
