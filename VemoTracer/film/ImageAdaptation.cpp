#include "VemoTracer/film/ImageAdaptation.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "VemoTracer/film/Film.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/AdaptationKernels.h"
#include "VemoTracer/film/FilterKernel32.h"
#include "VemoTracer/util/BinTables.h"

namespace {

constexpr float kMarkedBudget = 1e30f;
constexpr float kMaxBudget = 128.0f;
constexpr float kBinFloor = 0.0009765625f;  // 2^-10

// One 16-byte film pixel: clamped brightness over the weight, 0 when a lane
// holds the writer's lock pattern.
inline float PixelBrightness(const float* p, float scale) {
  uint32_t bits[4];
  std::memcpy(bits, p, sizeof bits);
  if ((bits[0] & bits[1] & bits[2] & bits[3]) == 0xFFFFFFFFu || bits[0] == 0xFFFFFFFFu ||
      bits[1] == 0xFFFFFFFFu || bits[2] == 0xFFFFFFFFu || bits[3] == 0xFFFFFFFFu)
    return 0.0f;
  const float m = std::max({p[0], p[1], p[2], 0.0f});
  const float w = p[3] != 0.0f ? p[3] : 1.0f;
  return m * scale / w;
}

void ReadHalf(const Film& c, const void* buffer, float* out, int32_t row, float scale) {
  const int32_t width = c.FilmWidth;
  if (!buffer) {
    std::fill(out, out + width, 0.0f);
    return;
  }
  const auto* film = static_cast<const float*>(buffer);
  for (int32_t x = 0; x < width; ++x) out[x] = PixelBrightness(film + 4 * uint64_t{c.PixelIndex(x, row)}, scale);
}

struct AdaptationSet {
  float* half0;
  float* half1;
  float* cdf;
  float* targets;
};

AdaptationSet BinSet(Film& c, int32_t kind) {
  const AdaptationBins& set = kind == 0 ? c.TimeBins : c.SpectralBins;
  return {reinterpret_cast<float*>(set.Bins[0]), reinterpret_cast<float*>(set.Bins[1]), set.Cdf, set.Noise};
}

// Weight of kernel offset (dx, dy) after trimming.
inline float KernelWeight(const FilterKernel32& k, int32_t dx, int32_t dy) {
  return k.weights[dy + 15 + k.rowShift][dx + 15 + k.columnShift];
}

}  // namespace

void ReadHalfBrightnessRow(const Film& film, float* outA, float* outB, int32_t channel, bool firstEye, int32_t row) {
  const int32_t width = film.FilmWidth;
  if (width <= 0) return;
  const FilmChannel* entry = row >= 0 && row < film.FilmHeight ? film.Channel(channel) : nullptr;
  if (!entry || entry->BytesPerPixel != 16) {
    std::fill(outA, outA + width, 0.0f);
    std::fill(outB, outB + width, 0.0f);
    return;
  }
  const float scale = film.ExposureScale;
  ReadHalf(film, entry->PrimaryBuffers[firstEye ? 0 : 2].Data, outA, row, scale);
  ReadHalf(film, entry->PrimaryBuffers[firstEye ? 1 : 3].Data, outB, row, scale);
}

void MeasureRowNoiseAndSnr(Film& film, int32_t row, int32_t channel, bool firstEye, float* noiseRow,
                           float* const scratch[4], RowNoiseStats* noise, RowNoiseStats* snr, int32_t start1,
                           int32_t largest1, int32_t start2, int32_t largest2, void* context) {
  const RowNoisePair p1{scratch[0], scratch[1]}, p2{scratch[2], scratch[3]};
  if (gSettings.PreferLights > 0)
    RowNoiseFilter_MapSnrQuadratic(film, row, channel, firstEye, noiseRow, p1, p2, noise, snr, start1, largest1, start2,
                                   largest2, context);
  else
    RowNoiseFilter_MapSnrLinear(film, row, channel, firstEye, noiseRow, p1, p2, noise, snr, start1, largest1, start2,
                                largest2, context);
}

void MeasureRowNoise(Film& film, int32_t row, int32_t channel, bool firstEye, float* noiseRow, float* const scratch[2],
                     RowNoiseStats* noise, int32_t start1, int32_t largest1, void* context) {
  const RowNoisePair p1{scratch[0], scratch[1]};
  if (gSettings.PreferLights > 0)
    RowNoiseFilter_MapQuadratic(film, row, channel, firstEye, noiseRow, p1, noise, start1, largest1, context);
  else
    RowNoiseFilter_MapLinear(film, row, channel, firstEye, noiseRow, p1, noise, start1, largest1, context);
}

void MeasureRowSnr(Film& film, int32_t row, int32_t channel, bool firstEye, float* outputRow, float* const scratch[2],
                   RowNoiseStats* snr, int32_t start2, int32_t largest2, void* context) {
  const RowNoisePair p2{scratch[0], scratch[1]};
  if (outputRow)
    RowNoiseFilter_SnrDisplay(film, row, channel, firstEye, outputRow, p2, snr, start2, largest2, context);
  else
    RowNoiseFilter_Snr(film, row, channel, firstEye, p2, snr, start2, largest2, context);
}

void SpreadNoiseRow(Film& film, int32_t row, const float* noiseImage) {
  float* budget = film.Budget.Map;
  const int32_t width = film.FilmWidth, height = film.FilmHeight;
  if (!budget || !noiseImage || row < 0 || row >= height || width <= 0) return;
  const uint64_t stride = static_cast<uint64_t>(film.FilmWidth16);
  const float* own = noiseImage + static_cast<uint64_t>(row) * stride;
  const FilterKernel32& k = FilmRadialKernel;
  if (k.radius <= 0) {
    for (int32_t x = 0; x < width; ++x) budget[film.BudgetIndex(x, row)] = own[x];
    return;
  }
  // Window offsets of the trimmed kernel; rows beyond the radius (or 15) are left out.
  const int32_t reach = std::min(k.radius, 15);
  const int32_t dyFirst = std::max(k.firstRow - 15 - k.rowShift, -reach);
  const int32_t dyLast = std::min(k.lastRow - 15 - k.rowShift, reach);
  const int32_t dxFirst = k.firstColumn - 15 - k.columnShift;
  const int32_t dxLast = k.lastColumn - 15 - k.columnShift;
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  int32_t x = 0;
  // Eight pixels at a time where the window stays inside the row; the
  // blocks start at multiples of 8, so each half is one group of the map.
  for (; x + 8 <= width; x += 8) {
    if (x + dxFirst < 0 || x + 7 + dxLast >= width) continue;
    __m256 m = _mm256_setzero_ps();
    for (int32_t dy = dyFirst; dy <= dyLast; ++dy) {
      const float* line = noiseImage + static_cast<uint64_t>(std::clamp(row + dy, 0, height - 1)) * stride + x;
      for (int32_t dx = dxFirst; dx <= dxLast; ++dx) {
        const __m256 v = _mm256_and_ps(_mm256_loadu_ps(line + dx), magnitude);
        m = _mm256_max_ps(m, _mm256_mul_ps(_mm256_set1_ps(KernelWeight(k, dx, dy)), v));
      }
    }
    const __m256 r = _mm256_or_ps(m, _mm256_andnot_ps(magnitude, _mm256_loadu_ps(own + x)));
    _mm_storeu_ps(budget + film.BudgetIndex(x, row), _mm256_castps256_ps128(r));
    _mm_storeu_ps(budget + film.BudgetIndex(x + 4, row), _mm256_extractf128_ps(r, 1));
  }
  for (x = 0; x < width; ++x) {
    if ((x & ~7) + 8 <= width && (x & ~7) + dxFirst >= 0 && (x & ~7) + 7 + dxLast < width) continue;
    float m = 0.0f;
    for (int32_t dy = dyFirst; dy <= dyLast; ++dy) {
      const float* line = noiseImage + static_cast<uint64_t>(std::clamp(row + dy, 0, height - 1)) * stride;
      for (int32_t dx = dxFirst; dx <= dxLast; ++dx)
        m = std::max(m, KernelWeight(k, dx, dy) * std::fabs(line[std::clamp(x + dx, 0, width - 1)]));
    }
    budget[film.BudgetIndex(x, row)] = std::copysign(m, own[x]);
  }
}

float ShapeBudgetRow(Film& film, int32_t row, float average, int32_t code, float floor) {
  switch (code) {
    case 5:
      return DensityCurveRow05(film, row, average, floor);
    case 10:
      return DensityCurveRow10(film, row, average, floor);
    case 15:
      return DensityCurveRow15(film, row, average, floor);
    case 20:
      return DensityCurveRow20(film, row, average, floor);
    case 25:
      return DensityCurveRow25(film, row, average, floor);
    case 30:
      return DensityCurveRow30(film, row, average, floor);
    case 35:
      return DensityCurveRow35(film, row, average, floor);
    case 40:
      return DensityCurveRow40(film, row, average, floor);
    case 45:
      return DensityCurveRow45(film, row, average, floor);
    case 50:
      return DensityCurveRow50(film, row, average, floor);
    default:
      return DensityCurveRow(film, row, average, static_cast<float>(code) * 0.1f, floor);
  }
}

void ScaleBudgetRow(Film& film, int32_t row, float factor) {
  float* budget = film.Budget.Map;
  if (!budget || row < 0 || row >= film.FilmHeight) return;
  for (int32_t x = 0; x < film.FilmWidth; ++x) {
    float& b = budget[film.BudgetIndex(x, row)];
    b = b >= kMarkedBudget ? kMarkedBudget : (b < 0.0f ? -kMarkedBudget : std::min(b * factor, kMaxBudget));
  }
}

void UpdateBinNoiseRow(Film& film, int32_t cellRow, int32_t kind, bool absolute) {
  if (kind != 0 && kind != 1) return;
  const AdaptationSet s = BinSet(film, kind);
  if (!s.half0 || !s.half1 || !s.targets) return;
  if (absolute)
    CellDifferenceRow_Absolute(film, cellRow, s.targets, s.half0, s.half1);
  else
    CellDifferenceRow_Relative(film, cellRow, s.targets, s.half0, s.half1);
}

void BuildBinCdfRow(Film& film, int32_t cellRow, int32_t kind) {
  if (kind != 0 && kind != 1) return;
  const AdaptationSet s = BinSet(film, kind);
  const int32_t columns = film.BinCellsX, rows = film.BinCellsY;
  if (!s.targets || !s.cdf || cellRow < 0 || cellRow >= rows || columns <= 0) return;
  const FilterKernel32& k = FilmSeparableKernel;
  const uint64_t rowStart = static_cast<uint64_t>(cellRow) * static_cast<uint64_t>(columns);
  auto targetsOf = [&](int32_t cx, int32_t cy) {
    return s.targets + (static_cast<uint64_t>(cy) * static_cast<uint64_t>(columns) + static_cast<uint64_t>(cx)) * 8;
  };
  const int32_t reach = std::min(k.radius, 15);
  const int32_t dyFirst = std::max(k.firstRow - 15 - k.rowShift, -reach);
  const int32_t dyLast = std::min(k.lastRow - 15 - k.rowShift, reach);
  const int32_t dxFirst = k.firstColumn - 15 - k.columnShift;
  const int32_t dxLast = k.lastColumn - 15 - k.columnShift;
  for (int32_t cx = 0; cx < columns; ++cx) {
    float* cdf = s.cdf + (rowStart + static_cast<uint64_t>(cx)) * 8;
    float v[8];
    if (k.radius <= 0) {
      std::memcpy(v, targetsOf(cx, cellRow), sizeof v);
      BuildCdf8(v, 0.125f, 0.0625f);
      std::memcpy(cdf, v, sizeof v);
      continue;
    }
    std::fill(v, v + 8, 0.0f);
    for (int32_t dy = dyFirst; dy <= dyLast; ++dy) {
      const int32_t ny = std::clamp(cellRow + dy, 0, rows - 1);
      for (int32_t dx = dxFirst; dx <= dxLast; ++dx) {
        const float w = KernelWeight(k, dx, dy);
        const float* t = targetsOf(std::clamp(cx + dx, 0, columns - 1), ny);
        for (int b = 0; b < 8; ++b) v[b] = std::max(v[b], w * t[b]);
      }
    }
    float mean = 0.0f;
    for (float c : v) mean += c;
    mean *= 0.125f;
    const float u = mean > 0.0f ? mean / 16.0f : kBinFloor;
    float total = 0.0f;
    for (float& c : v) total += (c = std::max(c, u));
    const float inv = 1.0f / total;
    float running = 0.0f;
    for (int b = 0; b < 8; ++b) cdf[b] = (running += v[b]) * inv;
    cdf[7] = 1.0f;
  }
}
