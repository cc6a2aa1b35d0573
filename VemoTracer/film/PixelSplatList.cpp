#include "VemoTracer/film/PixelSplatList.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "VemoTracer/util/Math8.h"
#include "shared/memory/Pool.h"

namespace {

// The tap array keeps its element count in a 16-byte header, so the taps
// stay 16-byte aligned.
constexpr uint64_t kTapArrayHeader = 16;
constexpr int32_t kTapGrowth = 1024;
constexpr int32_t kInt32Max = 2147483647;
// Offsets are stored as int16: extents are limited so that the outermost
// offset tried, half the extent plus 3, still fits.
constexpr float kMaxExtent = 65530.0f;
constexpr float kRowCutoff = 0.0009765625f;  // 2^-10

SplatTap* AllocTaps(int64_t n) {
  if (n <= 0 || n > kInt32Max) return nullptr;
  void* p = PoolAllocGlobal(kTapArrayHeader + static_cast<uint64_t>(n) * sizeof(SplatTap), 0);
  if (!p) return nullptr;
  *static_cast<int64_t*>(p) = n;
  return reinterpret_cast<SplatTap*>(static_cast<uint8_t*>(p) + kTapArrayHeader);
}

void FreeTaps(SplatTap* taps) {
  if (taps) PoolFreeIfAny(reinterpret_cast<uint8_t*>(taps) - kTapArrayHeader);
}

// exp(-t^2 / (2 s_c^2)) per channel for |t| < 1.5, else 0. The centre is 1
// whatever the width, so a zero width gives a single tap.
inline __m128 Gauss4(float t, __m128 twoS2) {
  if (!(std::fabs(t) < 1.5f)) return _mm_setzero_ps();
  if (t == 0.0f) return _mm_set1_ps(1.0f);
  return Math4::Exp(_mm_div_ps(_mm_set1_ps(-t * t), twoS2));
}

// 2 s^2 per channel; the unused fourth lane gets a harmless width of 1.
inline __m128 TwoSquaredWidths(const float* widths) {
  const __m128 s = _mm_setr_ps(widths[0], widths[1], widths[2], 1.0f);
  return _mm_mul_ps(_mm_set1_ps(2.0f), _mm_mul_ps(s, s));
}

// Appends a tap when one of its three weights is positive and adds its
// weights to the channel sums; grows the array when full.
bool AppendTap(PixelSplatList& list, __m128 w, int32_t dx, int32_t dy, __m128& sum) {
  if ((_mm_movemask_ps(_mm_cmpgt_ps(w, _mm_setzero_ps())) & 7) == 0) return true;
  if (list.count == list.capacity) {
    // At least kTapGrowth, and half again for large arrays: fixed steps
    // would copy a glare list of a few hundred thousand taps hundreds of times.
    const int64_t step = list.capacity / 2 > kTapGrowth ? list.capacity / 2 : kTapGrowth;
    const int64_t grownCapacity = int64_t{list.capacity} + step;
    if (grownCapacity > kInt32Max) return false;
    SplatTap* grown = AllocTaps(grownCapacity);
    if (!grown) return false;
    if (list.count > 0) std::memcpy(grown, list.taps, static_cast<size_t>(list.count) * sizeof(SplatTap));
    FreeTaps(list.taps);
    list.taps = grown;
    list.capacity = static_cast<int32_t>(grownCapacity);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, w);
  SplatTap& tap = list.taps[list.count++];
  tap.weightR = lanes[0];
  tap.weightG = lanes[1];
  tap.weightB = lanes[2];
  tap.dx = static_cast<int16_t>(dx);
  tap.dy = static_cast<int16_t>(dy);
  sum = _mm_add_ps(sum, w);
  return true;
}

// Each channel times 1 / its sum, or 0 for a sum of 0.
void Normalise(PixelSplatList& list, __m128 sum) {
  const __m128 nonZero = _mm_cmpneq_ps(sum, _mm_setzero_ps());
  alignas(16) float k[4];
  _mm_store_ps(k, _mm_and_ps(nonZero, _mm_div_ps(_mm_set1_ps(1.0f), sum)));
  for (int32_t i = 0; i < list.count; ++i) {
    list.taps[i].weightR *= k[0];
    list.taps[i].weightG *= k[1];
    list.taps[i].weightB *= k[2];
  }
}

// max(lo, x) with NaN taken as lo, then limited to kMaxExtent.
float ClampExtent(float x, float lo) {
  if (!(x > lo)) return lo;
  return x < kMaxExtent ? x : kMaxExtent;
}

inline bool TapLess(const SplatTap& a, const SplatTap& b) {
  return a.dy < b.dy || (a.dy == b.dy && a.dx < b.dx);
}

inline void CompareExchange(SplatTap* t, int i, int j) {
  if (TapLess(t[j], t[i])) std::swap(t[i], t[j]);
}

template <size_t N>
inline void RunNetwork(SplatTap* t, const int (&pairs)[N][2]) {
  for (const auto& p : pairs) CompareExchange(t, p[0], p[1]);
}

}  // namespace

void PixelSplatList::Free() {
  FreeTaps(taps);
  PoolFreeIfAny(rowTable);
  taps = nullptr;
  rowTable = nullptr;
  count = 0;
  capacity = 0;
}

bool PixelSplatList::BuildRow(float extent, const float* widths) {
  Free();
  const float d = ClampExtent(extent, 2.0f);
  const int32_t h = static_cast<int32_t>(std::ceil(d * 0.5f));
  taps = AllocTaps(2 * int64_t{h} + 18);
  if (!taps) return false;
  capacity = 2 * h + 18;

  const __m128 twoS2 = TwoSquaredWidths(widths);
  const __m128 cutoff = _mm_set1_ps(kRowCutoff);
  __m128 sum = _mm_setzero_ps();
  for (int32_t dx = -(h + 2); dx <= h + 2; ++dx) {
    const float t = std::fabs(3.0f * static_cast<float>(dx) / d);
    __m128 w = Gauss4(t, twoS2);
    w = _mm_and_ps(w, _mm_cmpgt_ps(w, cutoff));
    if (!AppendTap(*this, w, dx, 0, sum)) return false;
  }
  Normalise(*this, sum);
  return true;
}

bool PixelSplatList::BuildStreaks(float length, const float* widths, float breadth, float rotation,
                                  int32_t streakCount) {
  Free();
  const int32_t n = streakCount < 1 ? 1 : (streakCount > 32 ? 32 : streakCount);
  float cosT[32];
  float sinT[32];
  const float step = 6.28318530717958648f / static_cast<float>(n);
  for (int32_t k = 0; k < n; ++k) {
    const float theta = static_cast<float>(k) * step - rotation;
    cosT[k] = theta == 0.0f ? 1.0f : std::cos(theta);
    sinT[k] = theta == 0.0f ? 0.0f : std::sin(theta);
  }

  const float lp = ClampExtent(length, 10.0f);
  const float bp = ClampExtent(breadth, 5.0f);
  const int32_t a = static_cast<int32_t>(std::ceil(lp * 0.5f));
  const int32_t b = static_cast<int32_t>(std::ceil(bp * 0.5f));
  const int32_t r = a > b ? a : b;
  const int64_t initial = 4 * (int64_t{a} + 1) * (int64_t{b} + 1);
  taps = AllocTaps(initial);
  if (!taps) return false;
  capacity = static_cast<int32_t>(initial);

  const __m128 twoS2 = TwoSquaredWidths(widths);
  const __m128 floorTerm = _mm_set1_ps(1.0f / 128.0f);
  const __m128 span = _mm_set1_ps(127.0f / 128.0f);
  __m128 sum = _mm_setzero_ps();
  for (int32_t dy = -(r + 1); dy <= r + 1; ++dy) {
    const float fy = static_cast<float>(dy);
    for (int32_t dx = -(r + 1); dx <= r + 1; ++dx) {
      const float fx = static_cast<float>(dx);
      __m128 w = _mm_setzero_ps();
      for (int32_t k = 0; k < n; ++k) {
        const float u = fx * cosT[k] - fy * sinT[k];
        if (n >= 2 && u < 0.0f) continue;
        const float v = fx * sinT[k] + fy * cosT[k];
        const float tu = 3.0f * u / lp;
        const float tv = 3.0f * v / bp;
        // Outside the streak every channel is 0: skip the exponentials.
        if (!(std::fabs(tu) < 1.5f) || !(std::fabs(tv) < 1.5f)) continue;
        const __m128 g = _mm_mul_ps(Gauss4(tu, twoS2), Gauss4(tv, twoS2));
        const __m128 q = _mm_div_ps(_mm_sub_ps(g, floorTerm), span);
        // Only positive q count; a NaN q is dropped.
        w = _mm_max_ps(q, w);
      }
      if (!AppendTap(*this, w, dx, dy, sum)) return false;
    }
  }
  Normalise(*this, sum);
  return true;
}

void PixelSplatList::Finish() {
  if (count <= 0 || !taps) return;
  if (count >= 2) SortSplatTaps(taps, taps + (count - 1));
  if (count < capacity) {
    SplatTap* trimmed = AllocTaps(count);
    if (trimmed) {
      std::memcpy(trimmed, taps, static_cast<size_t>(count) * sizeof(SplatTap));
      FreeTaps(taps);
      taps = trimmed;
      capacity = count;
    }
  }
  // A second Finish must not leak the first table.
  PoolFreeIfAny(rowTable);
  rowTable = nullptr;
  if (taps[0].dy == taps[count - 1].dy) {
    rowDy = taps[0].dy;
    // Without the table the list still serves as a two-dimensional one.
    rowTable = static_cast<float*>(PoolAllocGlobal(static_cast<uint64_t>(count) * 4 * sizeof(float), 0));
    if (rowTable) {
      for (int32_t i = 0; i < count; ++i) {
        rowTable[4 * i + 0] = taps[i].weightR;
        rowTable[4 * i + 1] = taps[i].weightG;
        rowTable[4 * i + 2] = taps[i].weightB;
        rowTable[4 * i + 3] = 1.0f;
      }
    }
  }
}

void SortSplatTaps2(SplatTap* t) { CompareExchange(t, 0, 1); }

void SortSplatTaps3(SplatTap* t) {
  static constexpr int kPairs[][2] = {{1, 2}, {0, 2}, {0, 1}};
  RunNetwork(t, kPairs);
}

void SortSplatTaps4(SplatTap* t) {
  static constexpr int kPairs[][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}};
  RunNetwork(t, kPairs);
}

void SortSplatTaps5(SplatTap* t) {
  static constexpr int kPairs[][2] = {{0, 1}, {3, 4}, {2, 4}, {2, 3}, {0, 3}, {0, 2}, {1, 4}, {1, 3}, {1, 2}};
  RunNetwork(t, kPairs);
}

void SortSplatTaps6(SplatTap* t) {
  static constexpr int kPairs[][2] = {{1, 2}, {0, 2}, {0, 1}, {4, 5}, {3, 5}, {3, 4},
                                      {0, 3}, {1, 4}, {2, 5}, {2, 4}, {1, 3}, {2, 3}};
  RunNetwork(t, kPairs);
}

void SortSplatTaps7(SplatTap* t) {
  static constexpr int kPairs[][2] = {{1, 2}, {0, 2}, {0, 1}, {3, 4}, {5, 6}, {3, 5}, {4, 6}, {4, 5},
                                      {0, 4}, {0, 3}, {1, 5}, {2, 6}, {2, 5}, {1, 3}, {2, 4}, {2, 3}};
  RunNetwork(t, kPairs);
}

void SortSplatTaps8(SplatTap* t) {
  static constexpr int kPairs[][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}, {4, 5}, {6, 7},
                                      {4, 6}, {5, 7}, {5, 6}, {0, 4}, {1, 5}, {1, 4}, {2, 6},
                                      {3, 7}, {3, 6}, {2, 4}, {3, 5}, {3, 4}};
  RunNetwork(t, kPairs);
}

void SortSplatTaps(SplatTap* first, SplatTap* last) {
  using NetworkFn = void (*)(SplatTap*);
  static constexpr NetworkFn kNetworks[9] = {nullptr,        nullptr,        SortSplatTaps2,
                                             SortSplatTaps3, SortSplatTaps4, SortSplatTaps5,
                                             SortSplatTaps6, SortSplatTaps7, SortSplatTaps8};
  if (!first || last <= first) return;
  // The larger part is pushed and the smaller one sorted next, so the depth
  // stays below log2 of the tap count.
  struct Range {
    SplatTap* base;
    int64_t n;
  };
  Range stack[40];
  int top = 0;
  SplatTap* base = first;
  int64_t n = (last - first) + 1;
  for (;;) {
    if (n <= 8) {
      if (n >= 2) kNetworks[n](base);
      if (top == 0) return;
      --top;
      base = stack[top].base;
      n = stack[top].n;
      continue;
    }
    std::swap(base[0], base[n / 2]);
    const SplatTap pivot = base[0];
    int64_t i = 0;
    int64_t j = n - 1;
    for (;;) {
      while (i + 1 < n && !TapLess(pivot, base[i + 1])) ++i;
      while (j > 0 && !TapLess(base[j], pivot)) --j;
      if (i + 1 <= j) {
        std::swap(base[i + 1], base[j]);
      } else {
        break;
      }
    }
    std::swap(base[0], base[j]);
    // Before j: <= pivot; i + 1 onwards: >= pivot; between: equal to it.
    Range lower{base, j};
    Range upper{base + i + 1, n - (i + 1)};
    Range next{nullptr, 0};
    if (upper.n <= lower.n) {
      if (lower.n >= 2) stack[top++] = lower;
      if (upper.n >= 2) next = upper;
    } else {
      if (upper.n >= 2) stack[top++] = upper;
      if (lower.n >= 2) next = lower;
    }
    if (next.n >= 2) {
      base = next.base;
      n = next.n;
    } else {
      n = 0;  // nothing to continue with: pop
    }
  }
}
