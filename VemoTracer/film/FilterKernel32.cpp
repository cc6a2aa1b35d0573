#include "VemoTracer/film/FilterKernel32.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VemoTracer/util/Math8.h"

FilterKernel32 FilmKernelBank[16];
FilterKernel32 FilmRadialKernel;
FilterKernel32 FilmSeparableKernel;

__m128 KernelGaussian4(__m128 t) {
  const __m128 y = Math4::Exp(_mm_mul_ps(_mm_mul_ps(t, t), _mm_set1_ps(-1.2518024f)));
  const __m128 absT = _mm_andnot_ps(_mm_set1_ps(-0.0f), t);
  const __m128 keep = _mm_and_ps(_mm_cmplt_ps(absT, _mm_set1_ps(PixelFilterRadius())),
                                 _mm_cmpge_ps(y, _mm_set1_ps(1.25e-5f)));
  return _mm_and_ps(keep, y);
}

namespace {

constexpr int kSub = 15;     // sub-samples per axis and cell
constexpr int kCentre = 15;  // untrimmed index of offset 0

// Sub-sample offsets -14/30, -12/30, ..., 14/30, and a sixteenth lane far
// outside the support so that it adds 0.
alignas(16) constexpr float kSubOffsets[16] = {
    -14 / 30.0f, -12 / 30.0f, -10 / 30.0f, -8 / 30.0f, -6 / 30.0f, -4 / 30.0f, -2 / 30.0f, 0.0f,
    2 / 30.0f,   4 / 30.0f,   6 / 30.0f,   8 / 30.0f,  10 / 30.0f, 12 / 30.0f, 14 / 30.0f, 1e6f};

inline float HorizontalSum(__m128 v) {
  alignas(16) float l[4];
  _mm_store_ps(l, v);
  return (l[0] + l[1]) + (l[2] + l[3]);
}

// Sum of g((offset + v) s) over the 15 sub-offsets v.
float AxisSum(int offset, float s) {
  __m128 acc = _mm_setzero_ps();
  const __m128 base = _mm_set1_ps(static_cast<float>(offset));
  for (int q = 0; q < 16; q += 4) {
    const __m128 pos = _mm_add_ps(base, _mm_load_ps(kSubOffsets + q));
    acc = _mm_add_ps(acc, KernelGaussian4(_mm_mul_ps(pos, _mm_set1_ps(s))));
  }
  return HorizontalSum(acc);
}

// Sum of g(s |(x + v, y + u)|) over the 15 x 15 sub-offsets.
float RadialSum(int x, int y, float s) {
  __m128 acc = _mm_setzero_ps();
  const __m128 bx = _mm_set1_ps(static_cast<float>(x));
  for (int u = 0; u < kSub; ++u) {
    const float dy = static_cast<float>(y) + kSubOffsets[u];
    const __m128 dy2 = _mm_set1_ps(dy * dy);
    for (int q = 0; q < 16; q += 4) {
      const __m128 dx = _mm_add_ps(bx, _mm_load_ps(kSubOffsets + q));
      const __m128 dist = _mm_sqrt_ps(_mm_fmadd_ps(dx, dx, dy2));
      acc = _mm_add_ps(acc, KernelGaussian4(_mm_mul_ps(dist, _mm_set1_ps(s))));
    }
  }
  return HorizontalSum(acc);
}

}  // namespace

void BuildFilterKernel32(FilterKernel32& kernel, int32_t diameter, bool normaliseBySum, bool radial) {
  int32_t d = diameter;
  if (d & 1) d -= 1;
  d = std::clamp(d, 0, 30);
  kernel.radius = d / 2;
  kernel.columnShift = 0;
  kernel.rowShift = 0;
  std::memset(kernel.weights, 0, sizeof kernel.weights);

  if (d == 0) {
    kernel.weights[kCentre][kCentre] = 1.0f;
  } else {
    // The support of radius 1.5 covers (d + 1) / 2 cells on each side.
    const float s = 2.0f * PixelFilterRadius() / static_cast<float>(d + 1);
    float axis[32];
    if (!radial) {
      for (int i = 0; i < 32; ++i) axis[i] = AxisSum(i - kCentre, s);
    }
    float total = 0.0f;
    for (int r = 0; r < 32; ++r) {
      for (int c = 0; c < 32; ++c) {
        // Separable: the double sum factors into the two axis sums.
        const float sum = radial ? RadialSum(c - kCentre, r - kCentre, s) : axis[r] * axis[c];
        const float v = std::fabs(sum) < 0.01f ? 0.0f : sum;
        kernel.weights[r][c] = v;
        total += v;
      }
    }
    if (normaliseBySum) {
      const float f = total != 0.0f ? 1.0f / total : 0.0f;
      for (auto& row : kernel.weights) {
        for (float& w : row) w *= f;
      }
    }
  }

  // Non-zero rectangle.
  auto rowUsed = [&](int r) {
    for (int c = 0; c < 32; ++c) {
      if (kernel.weights[r][c] != 0.0f) return true;
    }
    return false;
  };
  auto columnUsed = [&](int c) {
    for (int r = 0; r < 32; ++r) {
      if (kernel.weights[r][c] != 0.0f) return true;
    }
    return false;
  };
  int firstRow = 0, lastRow = 31, firstColumn = 0, lastColumn = 31;
  while (firstRow < 31 && !rowUsed(firstRow)) ++firstRow;
  while (lastRow > 0 && !rowUsed(lastRow)) --lastRow;
  while (firstColumn < 31 && !columnUsed(firstColumn)) ++firstColumn;
  while (lastColumn > 0 && !columnUsed(lastColumn)) --lastColumn;
  // An all-zero table (not reachable: the centre cell is always kept) stays
  // a 1 x 1 table of 0 rather than a negative extent.
  if (lastRow < firstRow) lastRow = firstRow;
  if (lastColumn < firstColumn) lastColumn = firstColumn;

  // Every source lies at or after its destination, so the move is in place.
  if (firstRow != 0 || firstColumn != 0) {
    for (int r = 0; r < 32; ++r) {
      for (int c = 0; c < 32; ++c) {
        const int sr = r + firstRow, sc = c + firstColumn;
        kernel.weights[r][c] = (sr < 32 && sc < 32) ? kernel.weights[sr][sc] : 0.0f;
      }
    }
  }

  kernel.firstRow = 0;
  kernel.firstColumn = 0;
  kernel.lastRow = lastRow - firstRow;
  kernel.lastColumn = lastColumn - firstColumn;
  kernel.rowShift = -firstRow;
  kernel.columnShift = -firstColumn;
  uint32_t mask = 0;
  for (int k = 0; k < 8; ++k) {
    if (4 * k <= kernel.lastColumn) mask |= 1u << k;
  }
  kernel.columnGroupMask = mask;
}

int32_t FilmRadialKernelDiameter(int32_t k) {
  if (k > 30) return 30;
  const int32_t d = k + (k & 1);
  return d >= 2 ? d : 0;
}

int32_t FilmSeparableKernelDiameter(int32_t k) {
  int32_t d = k / 4;
  d += d & 1;
  if (d <= 0) return 0;
  if (d < 8) return 8;
  return std::min(d, 30);
}

void BuildFilmKernelBank() {
  for (int n = 0; n < 16; ++n) BuildFilterKernel32(FilmKernelBank[n], 2 * n, true, false);
}

void BuildFilmSizedKernels(int32_t kernelSizeSetting) {
  FilmRadialKernel = FilterKernel32{};
  FilmSeparableKernel = FilterKernel32{};
  const int32_t radialDiameter = FilmRadialKernelDiameter(kernelSizeSetting);
  if (radialDiameter > 0) {
    BuildFilterKernel32(FilmRadialKernel, radialDiameter, false, true);
    NormalizeKernelByMax32(FilmRadialKernel);
  }
  const int32_t separableDiameter = FilmSeparableKernelDiameter(kernelSizeSetting);
  if (separableDiameter > 0) {
    BuildFilterKernel32(FilmSeparableKernel, separableDiameter, false, false);
    NormalizeKernelByMax32(FilmSeparableKernel);
  }
}
