#include "VemoTracer/util/BinTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "VemoTracer/util/SplineCurve.h"
#include "VemoTracer/util/SumTree.h"

namespace {

constexpr float kCurveTolerance = 1.0f / 1048576.0f;  // 2^-20
constexpr int kSubSamples = 32;

// Entry i = sum of max(w_j, floor) for j <= i, normalised so that the last
// entry is exactly 1. A weight that is not a number counts as the floor; a
// table whose sum is 0 or not finite puts everything in the last bin.
void FinishCdf(float* t, int32_t n, float floor) {
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float w = t[i];
    sum += w > floor ? w : floor;
    t[i] = sum;
  }
  const float last = t[n - 1];
  const bool usable = last > 0.0f && last <= std::numeric_limits<float>::max();
  const float scale = usable ? 1.0f / last : 0.0f;
  // Held to 1 so that rounding cannot leave an entry above the last one.
  for (int32_t i = 0; i < n; ++i) t[i] = usable ? std::min(t[i] * scale, 1.0f) : 0.0f;
  t[n - 1] = 1.0f;
}

// Rearranges the cumulative table at the front of `table` into its sum tree;
// the tree is built in place, so no step can fail for want of memory. A
// degree that gives no tree leaves the plain table.
void MakeTree(float* table, int32_t n, int32_t degree) {
  if (degree <= 0) return;
  const int64_t size = SearchTreeSize(n, degree);
  if (size <= 0 || size > std::numeric_limits<int32_t>::max()) return;
  const int64_t leafOffset = size - (int64_t{n} + degree - 1) / degree * degree;
  std::memmove(table + leafOffset, table, static_cast<size_t>(n) * sizeof(float));
  BuildSumTree(table + leafOffset, n, degree, table, 0, nullptr, nullptr);
}

float SegmentStart(const CurveSegment& s) { return CurveSlotValue(s, kSegP0t); }
float SegmentEnd(const CurveSegment& s) { return CurveSlotValue(s, kSegP3t); }

// A bin weight that is not a number counts as 0, so that one bad value of a
// curve or table does not void every other bin.
inline float ValidWeight(float w) { return w == w ? w : 0.0f; }

// Segments in use: at most `count` and at most 8, up to the first empty one.
int32_t UsedSegments(const CurveSegment* segments, int32_t count) {
  if (segments == nullptr) return 0;
  const int32_t limit = std::clamp(count, 0, 8);
  int32_t used = 0;
  while (used < limit && !CurveSegmentIsEmpty(segments[used])) ++used;
  return used;
}

}  // namespace

float TabulateSplineCurve(float* table, int32_t n, const CurveSegment* segments, int32_t segmentCount,
                          bool perSample, int32_t degree) {
  if (n <= 0 || table == nullptr) return 0.0f;
  const int32_t used = UsedSegments(segments, segmentCount);
  const float binWidth = 1.0f / static_cast<float>(n);
  const float subWidth = 1.0f / (static_cast<float>(kSubSamples) * static_cast<float>(n));
  float total = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const float binStart = static_cast<float>(i) * binWidth;
    for (int32_t g = 0; g < kSubSamples; g += 4) {
      float x[4];
      for (int j = 0; j < 4; ++j) x[j] = binStart + static_cast<float>(g + j) * subWidth;
      if (perSample) {
        for (int32_t s = 0; s < used; ++s) {
          const float a = SegmentStart(segments[s]);
          const float b = SegmentEnd(segments[s]);
          for (int j = 0; j < 4; ++j)
            if (a <= x[j] && x[j] < b) lanes[j] += EvaluateCurveSegment(segments[s], x[j], kCurveTolerance);
        }
      } else {
        for (int32_t s = 0; s < used; ++s) {
          const float a = SegmentStart(segments[s]);
          const float b = SegmentEnd(segments[s]);
          bool holds = false;
          for (int j = 0; j < 4; ++j) holds |= a <= x[j] && x[j] <= b;
          if (!holds) continue;
          for (int j = 0; j < 4; ++j)
            lanes[j] += EvaluateCurveSegment(segments[s], std::clamp(x[j], a, b), kCurveTolerance);
          break;
        }
      }
    }
    const float w =
        ValidWeight(std::fabs(lanes[0]) + std::fabs(lanes[1]) + std::fabs(lanes[2]) + std::fabs(lanes[3]));
    table[i] = w;
    total += w;
  }
  const float mean = total / (static_cast<float>(kSubSamples) * static_cast<float>(n));
  FinishCdf(table, n, mean * (1.0f / 1024.0f));
  MakeTree(table, n, degree);
  return mean;
}

float RebinToCdf(float* table, int32_t n, const float* values, int32_t m, int32_t degree, float floorFraction) {
  if (n <= 0 || table == nullptr) return 0.0f;
  const int32_t cells = values != nullptr && m > 0 ? m : 0;
  const double width = static_cast<double>(cells) / n;
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double start = std::min(i * width, double(cells));
    const double end = std::min((i + 1) * width, double(cells));
    double integral = 0.0;
    double pos = start;
    while (pos < end) {
      const int64_t cell = static_cast<int64_t>(pos);  // pos >= 0
      if (cell >= cells) break;
      const double next = std::min(static_cast<double>(cell + 1), end);
      integral += (next - pos) * values[cell];
      pos = next;
    }
    const float w = ValidWeight(static_cast<float>(std::fabs(integral)));
    table[i] = w;
    sum += w;
  }
  const float mean = static_cast<float>(sum / n);
  FinishCdf(table, n, mean * floorFraction);
  MakeTree(table, n, degree);
  return mean;
}

float BuildCdf8(float weights[8], float scale, float floorFraction) {
  float sum = 0.0f;
  for (int i = 0; i < 8; ++i) sum += weights[i];
  const float total = sum * scale;
  FinishCdf(weights, 8, total > 0.0f ? total * floorFraction : 1.0f / 1024.0f);
  return total;
}

float BuildCdf16FromFunction(float table[16], int32_t, CdfFunction8 function, void* context) {
  const __m256 ramp = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  float total = 0.0f;
  for (int bin = 0; bin < 16; ++bin) {
    __m256 acc = _mm256_setzero_ps();
    for (int call = 0; call < 8; ++call) {
      const float first = static_cast<float>(bin * 64 + call * 8);
      const __m256 x = _mm256_mul_ps(_mm256_add_ps(_mm256_set1_ps(first), ramp), _mm256_set1_ps(1.0f / 1024.0f));
      acc = _mm256_add_ps(acc, function(x, context));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_andnot_ps(signBit, acc));
    float w = 0.0f;
    for (float v : lanes) w += v;
    w = ValidWeight(w);
    table[bin] = w;
    total += w;
  }
  FinishCdf(table, 16, total * (1.0f / 1048576.0f));
  return total * (1.0f / 1024.0f);
}
