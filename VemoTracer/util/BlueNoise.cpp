#include "VemoTracer/util/BlueNoise.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "platform/FpuGuard.h"
#include "platform/Time.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"
#include "shared/interfaces/IVemoRenderCallback.h"
#include "shared/interfaces/IVemoTracer.h"

// How a tile is optimised.
//
// A pair test sums four window energies (before and after, at both pixels)
// over the disc of radius 12 around each pixel, 449 terms in place of 16,384.
// The tile is kept with its columns wrapped past both edges, so that every
// row of a window is one run of memory read eight lanes at a time; lanes
// outside the disc and the centre get a spatial exponent of -inf, whose term
// is exactly +0. The after energies read the tile as it stands, with the
// partner's lane replaced by the value it would get, so a swap is written
// only when it stands. The groups of eight are summed in the order of their
// weight, heaviest first, and a test ends as soon as the groups summed so far
// decide it whatever the others hold (see PairTest): most end after a third
// of the window. WindowEnergy1D/2D sum the same lanes in the same order, so
// the optimisation gives the tile of a plain loop over them.
//
// Tiles are independent: each runs sequentially on one thread, from the
// state it would start from if the tiles ran one after the other (found by
// a jump over the draws before it), so a block does not depend on how many
// threads share it.

namespace {

constexpr int32_t kSide = kBlueNoiseSide;
constexpr int32_t kPixels = kBlueNoisePixels;
constexpr int32_t kHalf = kSide / 2;
constexpr int32_t kGroups = kSide / 8;
constexpr int32_t kRadius = kBlueNoiseRadius;
constexpr int32_t kWindowRows = 2 * kRadius + 1;
// Lanes read per window row: four groups of eight cover the widest, 25.
constexpr int32_t kSpan = 32;
// A wrapped row: 12 columns from the far edge, the 128, 12 from the near
// edge, and eight lanes that a row's last group may read past them.
constexpr int32_t kStride = kSide + 2 * kRadius + 8;
constexpr float kIterationScale = 1.0f / 4194304.0f;  // 2^-22
// Pair tests between looks at the clock and at the block's stop.
constexpr uint32_t kCheckInterval = 256;
// A pair test may be decided once the groups still to come weigh less than
// kFirstCheckRest, and again each time that weight falls by kCheckRestStep.
constexpr double kFirstCheckRest = 0.6;
constexpr double kCheckRestStep = 0.5;
constexpr int32_t kMaxChecks = 16;
// Relative slack of a float term against exp of its exact exponent: the
// exponential's error and the rounding of D and of the exponent (~1e-5).
constexpr double kTermSlack = 1e-4;
// Relative margin for the rounding of the double sums.
constexpr double kSumMargin = 1e-12;
// Absolute margin for terms flushed to zero.
constexpr double kFlushMargin = 1e-30;

inline int32_t TorusDistance(int32_t a, int32_t b) {
  const int32_t d = a > b ? a - b : b - a;
  return d >= kHalf ? kSide - d : d;
}

// b - a on the torus, in -64 .. 63.
inline int32_t TorusOffset(int32_t a, int32_t b) { return ((b - a + kHalf) & (kSide - 1)) - kHalf; }

// The spatial part of a term's exponent.
inline float SpatialExponent(int32_t dx, int32_t dy) {
  const float d2 = static_cast<float>(dx * dx + dy * dy);
  return -(d2 * kBlueNoiseSpatialScale);
}

struct WindowTables {
  // By row of the window (dy + 12): the largest |dx| within the disc, and
  // the groups of eight that cover its 2 * half + 1 lanes.
  int32_t half[kWindowRows];
  int32_t groups[kWindowRows];
  // Lane k of a row is dx = k - half.
  alignas(32) float spatial[kWindowRows][kSpan];
  // The groups of eight (row, group) in the order they are summed: by
  // their largest spatial factor, largest first.
  int32_t orderCount;
  uint8_t orderRow[kWindowRows * kSpan / 8];
  uint8_t orderGroup[kWindowRows * kSpan / 8];
  // The points where a pair test may be decided: after the first
  // checkAfter[n] groups, with twice (for both centres) an upper bound of the
  // sum of exp(spatial exponent) over the groups still to come.
  int32_t checkCount;
  int32_t checkAfter[kMaxChecks];
  double checkRest[kMaxChecks];
};

struct alignas(64) Scratch {
  // By |dy| and column offset (c_p - c_i) mod 128, eight more to read across
  // the wrap; the pixel itself gets -inf, whose term is exactly +0.
  alignas(32) float spatial[kHalf + 1][kSide + 8];
  WindowTables window;
  // The tile with wrapped rows while it is optimised, one array per
  // component; column c of row r at r * kStride + kRadius + c.
  alignas(32) float wrapped[2][kSide * kStride];
};

// The tables depend only on constants; built under flush-to-zero like the
// energies.
void BuildTables(Scratch& s) {
  platform::FpuGuard guard;
  for (int32_t dy = 0; dy <= kHalf; ++dy) {
    for (int32_t k = 0; k < kSide + 8; ++k) {
      const int32_t o = k & (kSide - 1);
      s.spatial[dy][k] = SpatialExponent(o < kSide - o ? o : kSide - o, dy);
    }
  }
  s.spatial[0][0] = -std::numeric_limits<float>::infinity();
  s.spatial[0][kSide] = -std::numeric_limits<float>::infinity();

  WindowTables& t = s.window;
  for (int32_t r = 0; r < kWindowRows; ++r) {
    const int32_t dy = r - kRadius;
    int32_t half = 0;
    while ((half + 1) * (half + 1) + dy * dy <= kRadius * kRadius) ++half;
    t.half[r] = half;
    t.groups[r] = (2 * half + 1 + 7) / 8;
    for (int32_t k = 0; k < kSpan; ++k) {
      const int32_t dx = k - half;
      const bool inside = k <= 2 * half && (dx != 0 || dy != 0);
      t.spatial[r][k] = inside ? SpatialExponent(dx, dy) : -std::numeric_limits<float>::infinity();
    }
  }
  // Heaviest groups first, so that the groups summed early carry most of
  // the energy and a test is decided after few of them.
  struct Group {
    double largest;  // the largest spatial factor exp(exponent) of its lanes
    double sum;
    int32_t row;
    int32_t group;
  };
  Group groups[kWindowRows * kSpan / 8];
  int32_t count = 0;
  for (int32_t r = 0; r < kWindowRows; ++r) {
    for (int32_t g = 0; g < t.groups[r]; ++g) {
      Group& group = groups[count++];
      group = Group{0.0, 0.0, r, g};
      for (int32_t k = 8 * g; k < 8 * g + 8; ++k) {
        const double f = std::exp(static_cast<double>(t.spatial[r][k]));
        group.largest = std::max(group.largest, f);
        group.sum += f;
      }
    }
  }
  std::stable_sort(groups, groups + count, [](const Group& a, const Group& b) { return a.largest > b.largest; });
  t.orderCount = count;
  t.checkCount = 0;
  double next = kFirstCheckRest;
  for (int32_t n = 0; n < count; ++n) {
    t.orderRow[n] = static_cast<uint8_t>(groups[n].row);
    t.orderGroup[n] = static_cast<uint8_t>(groups[n].group);
    double rest = 0.0;
    for (int32_t m = n + 1; m < count; ++m) rest += groups[m].sum;
    rest *= 2.0;
    if (rest > 0.0 && rest < next && t.checkCount < kMaxChecks) {
      t.checkAfter[t.checkCount] = n + 1;
      t.checkRest[t.checkCount] = rest * (1.0 + 1e-9);
      ++t.checkCount;
      while (next > rest) next *= kCheckRestStep;
    }
  }
  std::memset(s.wrapped, 0, sizeof(s.wrapped));
}

// Eight double lanes, one per column mod 8.
struct Acc {
  __m256d lo;
  __m256d hi;
};

// Adds eight terms, one to each lane.
template <bool kTwo>
inline Acc AddTerms(Acc acc, __m256 spatial, __m256 v, __m256 w, __m256 vc, __m256 wc) {
  const __m256 dv = _mm256_sub_ps(v, vc);
  __m256 d;
  if constexpr (kTwo) {
    const __m256 dw = _mm256_sub_ps(w, wc);
    d = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(dv, dv), _mm256_mul_ps(dw, dw)));
  } else {
    d = _mm256_sqrt_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), dv));
  }
  const __m256 t = BlueNoiseExp(_mm256_sub_ps(spatial, d));
  acc.lo = _mm256_add_pd(acc.lo, _mm256_cvtps_pd(_mm256_castps256_ps128(t)));
  acc.hi = _mm256_add_pd(acc.hi, _mm256_cvtps_pd(_mm256_extractf128_ps(t, 1)));
  return acc;
}

// (lo + hi) lane by lane, then ((l0 + l1) + (l2 + l3)).
inline double RowSum(Acc acc) {
  const __m256d sum = _mm256_add_pd(acc.lo, acc.hi);
  const __m128d a = _mm256_castpd256_pd128(sum);
  const __m128d b = _mm256_extractf128_pd(sum, 1);
  return (_mm_cvtsd_f64(a) + _mm_cvtsd_f64(_mm_unpackhi_pd(a, a))) +
         (_mm_cvtsd_f64(b) + _mm_cvtsd_f64(_mm_unpackhi_pd(b, b)));
}

// --- Whole-tile energy ----------------------------------------------------------------

// One centre pixel with its values (vc, wc).
struct Centre {
  int32_t pixel;
  float vc, wc;
};

template <bool kTwo>
inline Acc AddGroup(Acc acc, const Scratch& s, const float* v, const float* w, const Centre& c, int32_t row,
                    int32_t dy, int32_t g) {
  const int32_t base = row * kSide + g * 8;
  const __m256 vv = _mm256_load_ps(v + base);
  __m256 ww = _mm256_setzero_ps();
  if constexpr (kTwo) ww = _mm256_load_ps(w + base);
  const __m256 sp = _mm256_loadu_ps(s.spatial[dy] + ((g * 8 - (c.pixel & (kSide - 1))) & (kSide - 1)));
  return AddTerms<kTwo>(acc, sp, vv, ww, _mm256_set1_ps(c.vc), _mm256_set1_ps(c.wc));
}

// The sum of one whole row.
template <bool kTwo>
double RowEnergy(const Scratch& s, const float* v, const float* w, const Centre& c, int32_t row) {
  const int32_t dy = TorusDistance(row, c.pixel >> 7);
  Acc acc{_mm256_setzero_pd(), _mm256_setzero_pd()};
  for (int32_t g = 0; g < kGroups; ++g) acc = AddGroup<kTwo>(acc, s, v, w, c, row, dy, g);
  return RowSum(acc);
}

template <bool kTwo>
double EnergyRows(const Scratch& s, const float* v, const float* w, int32_t pixel, int32_t firstRow,
                  int32_t rowStep) {
  if (pixel < 0 || pixel >= kPixels || firstRow < 0 || rowStep < 1) return 0.0;
  platform::FpuGuard guard;
  const Centre c{pixel, v[pixel], kTwo ? w[pixel] : 0.0f};
  double total = 0.0;
  for (int32_t row = firstRow; row < kSide; row += rowStep) total += RowEnergy<kTwo>(s, v, w, c, row);
  return total;
}

// --- Window energy ----------------------------------------------------------------------

// The first lane of each window row of one centre.
struct WindowRows {
  const float* v[kWindowRows];
  const float* w[kWindowRows];
};

// A centre's values before (vc, wc) and after (va, wa) the exchange, and
// where the partner lies in its window (otherRow -1 when outside); the
// partner's lane reads (vc, wc) after the exchange.
struct CentreValues {
  __m256 vc, wc, va, wa;
  __m256 otherMask;
  int32_t otherRow;
  int32_t otherGroup;
};

inline CentreValues MakeCentre(float vc, float wc, float va, float wa, int32_t otherRow, int32_t otherLane) {
  return CentreValues{_mm256_set1_ps(vc),
                      _mm256_set1_ps(wc),
                      _mm256_set1_ps(va),
                      _mm256_set1_ps(wa),
                      _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                                             _mm256_set1_epi32(otherLane & 7))),
                      otherRow,
                      otherLane >> 3};
}

// Adds group g of window row r of a centre to `before`, and with kAfter to
// `after`, sharing the loads.
template <bool kTwo, bool kAfter>
inline void AddWindowGroup(const WindowTables& t, const WindowRows& rows, int32_t r, int32_t g, const CentreValues& c,
                           Acc& before, Acc& after) {
  const __m256 spatial = _mm256_load_ps(t.spatial[r] + 8 * g);
  const __m256 vv = _mm256_loadu_ps(rows.v[r] + 8 * g);
  __m256 ww = _mm256_setzero_ps();
  if constexpr (kTwo) ww = _mm256_loadu_ps(rows.w[r] + 8 * g);
  before = AddTerms<kTwo>(before, spatial, vv, ww, c.vc, c.wc);
  if constexpr (kAfter) {
    if (r == c.otherRow && g == c.otherGroup) {
      const __m256 vo = _mm256_blendv_ps(vv, c.vc, c.otherMask);
      const __m256 wo = kTwo ? _mm256_blendv_ps(ww, c.wc, c.otherMask) : ww;
      after = AddTerms<kTwo>(after, spatial, vo, wo, c.va, c.wa);
    } else {
      after = AddTerms<kTwo>(after, spatial, vv, ww, c.va, c.wa);
    }
  }
}

inline float* WrappedRow(float* wrapped, int32_t row) { return wrapped + row * kStride + kRadius; }

inline float WrappedAt(const float* wrapped, int32_t pixel) {
  return wrapped[(pixel >> 7) * kStride + kRadius + (pixel & (kSide - 1))];
}

// Writes a pixel and its copies past the edges.
inline void WrappedPut(float* wrapped, int32_t pixel, float value) {
  const int32_t c = pixel & (kSide - 1);
  float* row = WrappedRow(wrapped, pixel >> 7);
  row[c] = value;
  if (c < kRadius) row[kSide + c] = value;
  if (c >= kSide - kRadius) row[c - kSide] = value;
}

void FillWrapped(float* wrapped, const float* values) {
  for (int32_t r = 0; r < kSide; ++r) {
    float* row = WrappedRow(wrapped, r);
    const float* src = values + r * kSide;
    std::memcpy(row, src, sizeof(float) * kSide);
    std::memcpy(row - kRadius, src + kSide - kRadius, sizeof(float) * kRadius);
    std::memcpy(row + kSide, src, sizeof(float) * kRadius);
  }
}

void EmptyWrapped(float* values, const float* wrapped) {
  for (int32_t r = 0; r < kSide; ++r)
    std::memcpy(values + r * kSide, wrapped + r * kStride + kRadius, sizeof(float) * kSide);
}

void RowsOf(const WindowTables& t, const float* v, const float* w, int32_t pixel, WindowRows* rows) {
  const int32_t r0 = pixel >> 7;
  const int32_t c = pixel & (kSide - 1);
  for (int32_t r = 0; r < kWindowRows; ++r) {
    const int32_t offset = ((r0 + r - kRadius) & (kSide - 1)) * kStride + kRadius + c - t.half[r];
    rows->v[r] = v + offset;
    rows->w[r] = w + offset;
  }
}

// One pair test on the wrapped tile; the swap is made when it does not raise
// the energy. At each check point the groups still to come can change
// after - before by at most checkRest times the most one term's value factor
// exp(-D) can change when the two values trade places, 1 - exp(-delta) with
// delta the distance of the two pixels' values (D moves by no more), plus
// kTermSlack for the float terms. A partial difference beyond that bound and
// a margin for the rounding of the sums is the full comparison's answer, so
// the test ends there; otherwise every group is summed and the sums compared
// as they are, ties included.
template <bool kTwo>
inline void PairTest(Scratch& s, int32_t i, int32_t j) {
  const WindowTables& t = s.window;
  float* v = s.wrapped[0];
  float* w = s.wrapped[1];
  const float vi = WrappedAt(v, i);
  const float vj = WrappedAt(v, j);
  const float wi = kTwo ? WrappedAt(w, i) : 0.0f;
  const float wj = kTwo ? WrappedAt(w, j) : 0.0f;
  // Where each lies in the other's window, when it does.
  int32_t rowOfJ = -1, laneOfJ = 0, rowOfI = -1, laneOfI = 0;
  const int32_t dy = TorusOffset(i >> 7, j >> 7);
  const int32_t dx = TorusOffset(i & (kSide - 1), j & (kSide - 1));
  if (dy >= -kRadius && dy <= kRadius && std::abs(dx) <= t.half[dy + kRadius]) {
    rowOfJ = kRadius + dy;
    laneOfJ = t.half[rowOfJ] + dx;
    rowOfI = kRadius - dy;
    laneOfI = t.half[rowOfI] - dx;
  }
  const CentreValues ci = MakeCentre(vi, wi, vj, wj, rowOfJ, laneOfJ);
  const CentreValues cj = MakeCentre(vj, wj, vi, wi, rowOfI, laneOfI);
  WindowRows rowsI, rowsJ;
  RowsOf(t, v, w, i, &rowsI);
  RowsOf(t, v, w, j, &rowsJ);

  const double dv = static_cast<double>(vi) - static_cast<double>(vj);
  const double dw = static_cast<double>(wi) - static_cast<double>(wj);
  const double delta = kTwo ? std::sqrt(dv * dv + dw * dw) : std::sqrt(std::fabs(dv));
  const double spread = (1.0 - std::exp(-delta)) + kTermSlack;

  Acc beforeI{_mm256_setzero_pd(), _mm256_setzero_pd()}, afterI = beforeI, beforeJ = beforeI, afterJ = beforeI;
  int32_t n = 0;
  bool swap = false;
  for (int32_t check = 0;; ++check) {
    const int32_t end = check < t.checkCount ? t.checkAfter[check] : t.orderCount;
    for (; n < end; ++n) {
      AddWindowGroup<kTwo, true>(t, rowsI, t.orderRow[n], t.orderGroup[n], ci, beforeI, afterI);
      AddWindowGroup<kTwo, true>(t, rowsJ, t.orderRow[n], t.orderGroup[n], cj, beforeJ, afterJ);
    }
    if (check == t.checkCount) {
      swap = !(RowSum(afterI) + RowSum(afterJ) > RowSum(beforeI) + RowSum(beforeJ));
      break;
    }
    const double before = RowSum(beforeI) + RowSum(beforeJ);
    const double after = RowSum(afterI) + RowSum(afterJ);
    const double rest = t.checkRest[check];
    const double bound = rest * spread;
    const double margin = kSumMargin * (before + after + 2.0 * rest) + kFlushMargin;
    const double diff = after - before;
    if (diff - bound > margin) return;
    if (diff + bound < -margin) {
      swap = true;
      break;
    }
  }
  if (!swap) return;
  WrappedPut(v, i, vj);
  WrappedPut(v, j, vi);
  if constexpr (kTwo) {
    WrappedPut(w, i, wj);
    WrappedPut(w, j, wi);
  }
}

// --- Jumps of the random state ---------------------------------------------------------------

// A xoroshiro128+ step is linear over GF(2): n steps are one 128 x 128 bit
// matrix, had by repeated squaring. Column b is the image of bit b of
// (s0, s1).
using Bits128 = unsigned __int128;

struct StepMatrix {
  Bits128 column[128];
};

inline Bits128 Pack(const Xoroshiro128Plus& g) { return Bits128{g.s0} | (Bits128{g.s1} << 64); }

Bits128 Apply(const StepMatrix& m, Bits128 x) {
  Bits128 y = 0;
  for (int32_t b = 0; b < 128; ++b) y ^= m.column[b] & (Bits128{0} - ((x >> b) & 1));
  return y;
}

// The state after n steps from g.
Xoroshiro128Plus Jump(const Xoroshiro128Plus& g, uint64_t n) {
  StepMatrix power;
  for (int32_t b = 0; b < 128; ++b) {
    const Bits128 bit = Bits128{1} << b;
    Xoroshiro128Plus e{static_cast<uint64_t>(bit), static_cast<uint64_t>(bit >> 64)};
    e.Next();
    power.column[b] = Pack(e);
  }
  Bits128 x = Pack(g);
  while (n) {
    if (n & 1) x = Apply(power, x);
    n >>= 1;
    if (n) {
      StepMatrix squared;
      for (int32_t b = 0; b < 128; ++b) squared.column[b] = Apply(power, power.column[b]);
      power = squared;
    }
  }
  return Xoroshiro128Plus{static_cast<uint64_t>(x), static_cast<uint64_t>(x >> 64)};
}

bool ReportProgress(IVemoRenderCallback* callback, float fraction) {
  ProgressInfo info{};
  info.Progress = fraction;
  return callback->OnProgress(&info);
}

}  // namespace

// Looked at every kCheckInterval pair tests; false ends the tile there.
class BlueNoiseWatch {
 public:
  virtual bool Continue(uint32_t made) = 0;

 protected:
  ~BlueNoiseWatch() = default;
};

namespace {

// A generator on its own reports its own progress.
class TileWatch final : public BlueNoiseWatch {
 public:
  TileWatch(IVemoRenderCallback* callback, float base, float span)
      : callback_(callback), base_(base), span_(span), last_(platform::MonotonicSeconds()) {}
  bool Continue(uint32_t made) override {
    if (platform::MonotonicSeconds() - last_ <= 1.0) return true;
    if (!ReportProgress(callback_, static_cast<float>(made - 1) * kIterationScale * span_ + base_)) return false;
    last_ = platform::MonotonicSeconds();
    return true;
  }

 private:
  IVemoRenderCallback* callback_;
  float base_, span_;
  double last_;
};

}  // namespace

BlueNoiseGenerator::BlueNoiseGenerator(int32_t components, float base, float span)
    : width(kSide),
      height(kSide),
      valueCount(kPixels),
      progressBase(base),
      progressSpan(span),
      values(nullptr),
      values2(nullptr) {
  values = static_cast<float*>(platform::VirtualAllocCommit(sizeof(float) * kPixels));
  if (components > 1) values2 = static_cast<float*>(platform::VirtualAllocCommit(sizeof(float) * kPixels));
  scratch_ = platform::VirtualAllocCommit(sizeof(Scratch));
  if (!values || (components > 1 && !values2) || !scratch_) {
    FreeBuffers();
    return;
  }
  BuildTables(*static_cast<Scratch*>(scratch_));
}

BlueNoiseGenerator::~BlueNoiseGenerator() { FreeBuffers(); }

void BlueNoiseGenerator::FreeBuffers() {
  platform::VirtualRelease(values);
  platform::VirtualRelease(values2);
  platform::VirtualRelease(scratch_);
  values = nullptr;
  values2 = nullptr;
  scratch_ = nullptr;
}

void BlueNoiseGenerator::Randomize(Xoroshiro128Plus* state) {
  if (values)
    for (int32_t k = 0; k < valueCount; ++k) values[k] = state->NextFloat();
  if (values2)
    for (int32_t k = 0; k < valueCount; ++k) values2[k] = state->NextFloat();
}

float* BlueNoiseGenerator::Generate1D(Xoroshiro128Plus* state, int32_t, IVemoRenderCallback* callback) {
  if (!values || !scratch_ || !state) return nullptr;
  std::optional<TileWatch> watch;
  if (callback) watch.emplace(callback, progressBase, progressSpan);
  Optimise<false>(state, watch ? &*watch : nullptr);
  return values;
}

float* BlueNoiseGenerator::Generate2D(float** second, Xoroshiro128Plus* state, int32_t,
                                      IVemoRenderCallback* callback) {
  if (second) *second = values2;
  if (!values || !values2 || !scratch_ || !state) return nullptr;
  std::optional<TileWatch> watch;
  if (callback) watch.emplace(callback, progressBase, progressSpan);
  Optimise<true>(state, watch ? &*watch : nullptr);
  return values;
}

template <bool kTwo>
void BlueNoiseGenerator::Optimise(Xoroshiro128Plus* state, BlueNoiseWatch* watch) {
  Scratch& s = *static_cast<Scratch*>(scratch_);
  iterationsDone_ = 0;
  stopped_ = 0;
  Randomize(state);
  FillWrapped(s.wrapped[0], values);
  if constexpr (kTwo) FillWrapped(s.wrapped[1], values2);

  platform::FpuGuard guard;
  const uint32_t total = iterationCount_;
  uint32_t made = 0;
  while (made < total) {
    if (watch && made % kCheckInterval == 0 && made > 0 && !watch->Continue(made)) {
      stopped_ = 1;
      break;
    }
    const float u1 = state->NextFloat();
    const float u2 = state->NextFloat();
    const int32_t i = static_cast<int32_t>(u1 * static_cast<float>(kPixels)) % kPixels;
    const int32_t j = static_cast<int32_t>(u2 * static_cast<float>(kPixels)) % kPixels;
    ++made;
    // A swap with itself changes nothing.
    if (i != j) PairTest<kTwo>(s, i, j);
  }
  EmptyWrapped(values, s.wrapped[0]);
  if constexpr (kTwo) EmptyWrapped(values2, s.wrapped[1]);
  iterationsDone_ = made;
}

template <bool kTwo>
double BlueNoiseGenerator::WindowEnergy(int32_t pixel) const {
  if (!scratch_ || !values || (kTwo && !values2) || pixel < 0 || pixel >= kPixels) return 0.0;
  const WindowTables& t = static_cast<const Scratch*>(scratch_)->window;
  // The window's rows copied out of the tile, wrapped as the optimisation
  // reads them.
  alignas(32) float v[kWindowRows][kSpan];
  alignas(32) float w[kWindowRows][kSpan] = {};
  WindowRows rows;
  const int32_t r0 = pixel >> 7;
  const int32_t c0 = pixel & (kSide - 1);
  for (int32_t r = 0; r < kWindowRows; ++r) {
    const int32_t row = ((r0 + r - kRadius) & (kSide - 1)) * kSide;
    for (int32_t k = 0; k < kSpan; ++k) {
      const int32_t p = row + ((c0 - t.half[r] + k) & (kSide - 1));
      v[r][k] = values[p];
      if constexpr (kTwo) w[r][k] = values2[p];
    }
    rows.v[r] = v[r];
    rows.w[r] = w[r];
  }
  platform::FpuGuard guard;
  const float vc = values[pixel];
  const float wc = kTwo ? values2[pixel] : 0.0f;
  const CentreValues c = MakeCentre(vc, wc, vc, wc, -1, 0);
  Acc before{_mm256_setzero_pd(), _mm256_setzero_pd()}, unused = before;
  for (int32_t n = 0; n < t.orderCount; ++n)
    AddWindowGroup<kTwo, false>(t, rows, t.orderRow[n], t.orderGroup[n], c, before, unused);
  return RowSum(before);
}

double BlueNoiseGenerator::WindowEnergy1D(int32_t pixel) const { return WindowEnergy<false>(pixel); }

double BlueNoiseGenerator::WindowEnergy2D(int32_t pixel) const { return WindowEnergy<true>(pixel); }

template <bool kTwo>
double BlueNoiseGenerator::PixelEnergy(int32_t pixel, int32_t threads) const {
  if (!scratch_ || !values || (kTwo && !values2) || pixel < 0 || pixel >= kPixels) return 0.0;
  const Scratch& s = *static_cast<const Scratch*>(scratch_);
  if (threads < 2) return EnergyRows<kTwo>(s, values, values2, pixel, 0, 1);
  double rows[kSide];
  const Centre c{pixel, values[pixel], kTwo ? values2[pixel] : 0.0f};
#pragma omp parallel num_threads(threads)
  {
    platform::FpuGuard guard;
    const int32_t t = omp_get_thread_num();
    const int32_t n = omp_get_num_threads();
    for (int32_t row = t; row < kSide; row += n) rows[row] = RowEnergy<kTwo>(s, values, values2, c, row);
  }
  double total = 0.0;
  for (int32_t row = 0; row < kSide; ++row) total += rows[row];
  return total;
}

double BlueNoiseGenerator::PixelEnergy1D(int32_t pixel, int32_t threads) const {
  return PixelEnergy<false>(pixel, threads);
}

double BlueNoiseGenerator::PixelEnergy2D(int32_t pixel, int32_t threads) const {
  return PixelEnergy<true>(pixel, threads);
}

template <bool kTwo>
double BlueNoiseGenerator::EnergyOverRows(int32_t pixel, int32_t firstRow, int32_t rowStep) const {
  if (!scratch_ || !values || (kTwo && !values2)) return 0.0;
  return EnergyRows<kTwo>(*static_cast<const Scratch*>(scratch_), values, values2, pixel, firstRow, rowStep);
}

double BlueNoiseEnergyRows1D(const BlueNoiseGenerator* generator, int32_t pixel, int32_t firstRow, int32_t rowStep) {
  return generator ? generator->EnergyOverRows<false>(pixel, firstRow, rowStep) : 0.0;
}

double BlueNoiseEnergyRows2D(const BlueNoiseGenerator* generator, int32_t pixel, int32_t firstRow, int32_t rowStep) {
  return generator ? generator->EnergyOverRows<true>(pixel, firstRow, rowStep) : 0.0;
}

namespace {

constexpr int32_t kBlockTiles = kBlueNoiseTiles1D + kBlueNoiseTiles2D;

// The block's progress, summed over its tiles and reported by the calling
// thread alone; the host's callback is not made for other threads.
class BlockProgress {
 public:
  BlockProgress(IVemoRenderCallback* callback, const std::atomic<uint32_t>* made, const float* spans,
                std::atomic<bool>* stop)
      : callback_(callback), made_(made), spans_(spans), stop_(stop), last_(platform::MonotonicSeconds()) {}

  // Reports when a second has passed since the last report; false once the
  // callback has answered false.
  bool Poll() {
    if (stop_->load(std::memory_order_relaxed)) return false;
    if (!callback_ || platform::MonotonicSeconds() - last_ <= 1.0) return true;
    float progress = 0.0f;
    for (int32_t k = 0; k < kBlockTiles; ++k)
      progress += static_cast<float>(made_[k].load(std::memory_order_relaxed)) * kIterationScale * spans_[k];
    if (!ReportProgress(callback_, std::min(progress, 1.0f))) {
      stop_->store(true, std::memory_order_relaxed);
      return false;
    }
    last_ = platform::MonotonicSeconds();
    return true;
  }

 private:
  IVemoRenderCallback* callback_;
  const std::atomic<uint32_t>* made_;
  const float* spans_;
  std::atomic<bool>* stop_;
  double last_;
};

// One tile of the block: publishes its count, heeds the block's stop, and on
// the calling thread reports for the whole block.
class BlockTileWatch final : public BlueNoiseWatch {
 public:
  BlockTileWatch(std::atomic<uint32_t>* made, std::atomic<bool>* stop, BlockProgress* reporter)
      : made_(made), stop_(stop), reporter_(reporter) {}
  bool Continue(uint32_t made) override {
    made_->store(made, std::memory_order_relaxed);
    if (reporter_) return reporter_->Poll();
    return !stop_->load(std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t>* made_;
  std::atomic<bool>* stop_;
  BlockProgress* reporter_;
};

// Blocks from files are samples for the camera: anything outside [0, 1),
// NaN included, would put samples outside their pixels and strata.
bool ValuesInUnitRange(const void* block) {
  const float* f = static_cast<const float*>(block);
  bool ok = true;
  for (uint64_t k = 0; k < kBlueNoiseBlockBytes / sizeof(float); ++k) ok &= f[k] >= 0.0f && f[k] < 1.0f;
  return ok;
}

}  // namespace

int32_t GenerateBlueNoiseBlock(BlueNoiseBlock* block, IVemoRenderCallback* callback, int32_t threads,
                               Xoroshiro128Plus* state, uint32_t iterations) {
  if (!block || !state) return kLevelMissing;
  std::memset(block, 0, sizeof(BlueNoiseBlock));
  if (callback) {
    callback->SetStatusText(kBlueNoiseStatusText, nullptr, true);
    if (!ReportProgress(callback, 0.0f)) {
      ReportProgress(callback, 1.0f);
      return kLevelStopped;
    }
  }

  // Tile k < 13 is one-component tile k, the others two-component tiles.
  std::optional<BlueNoiseGenerator> generators[kBlockTiles];
  Xoroshiro128Plus starts[kBlockTiles + 1];
  float spans[kBlockTiles];
  int32_t level = kLevelFine;
  starts[0] = *state;
  for (int32_t k = 0; k < kBlockTiles; ++k) {
    const bool two = k >= kBlueNoiseTiles1D;
    const int32_t index = two ? k - kBlueNoiseTiles1D : k;
    const float base = two ? 0.65f + static_cast<float>(index) * 0.35f / 5.0f : static_cast<float>(index) * 0.65f / 13.0f;
    spans[k] = two ? 0.07f : 0.05f;
    BlueNoiseGenerator& g = generators[k].emplace(two ? 2 : 1, base, spans[k]);
    if (!g.values || (two && !g.values2)) {
      level = kLevelWarning;
      break;
    }
    g.SetIterationCount(iterations);
    const uint64_t draws = uint64_t{kPixels} * (two ? 2 : 1) + 2 * uint64_t{iterations};
    starts[k + 1] = Jump(starts[k], draws);
  }

  if (level == kLevelFine) {
    std::atomic<uint32_t> made[kBlockTiles] = {};
    std::atomic<bool> stop{false};
    std::atomic<int32_t> finished{0};
    BlockProgress progress(callback, made, spans, &stop);
    const int32_t team = std::clamp(threads, 1, kBlockTiles);
#pragma omp parallel num_threads(team)
    {
      // Thread 0 is the calling thread: it alone talks to the callback.
      BlockProgress* reporter = omp_get_thread_num() == 0 ? &progress : nullptr;
      // The two-component tiles take longest: they go first.
#pragma omp for schedule(dynamic, 1) nowait
      for (int32_t n = 0; n < kBlockTiles; ++n) {
        const int32_t k = (n + kBlueNoiseTiles1D) % kBlockTiles;
        if (!stop.load(std::memory_order_relaxed)) {
          BlockTileWatch watch(&made[k], &stop, reporter);
          Xoroshiro128Plus tileState = starts[k];
          BlueNoiseGenerator& g = *generators[k];
          if (k >= kBlueNoiseTiles1D) {
            g.Optimise<true>(&tileState, &watch);
          } else {
            g.Optimise<false>(&tileState, &watch);
          }
          made[k].store(g.IterationsDone(), std::memory_order_relaxed);
        }
        finished.fetch_add(1, std::memory_order_acq_rel);
      }
      // Out of tiles, the calling thread keeps reporting until the others end.
      if (reporter) {
        while (finished.load(std::memory_order_acquire) < kBlockTiles && reporter->Poll())
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (stop.load()) {
      level = kLevelStopped;
    } else {
      for (int32_t k = 0; k < kBlueNoiseTiles1D; ++k)
        std::memcpy(block->tiles1D[k], generators[k]->values, sizeof(block->tiles1D[k]));
      for (int32_t k = 0; k < kBlueNoiseTiles2D; ++k) {
        const BlueNoiseGenerator& g = *generators[kBlueNoiseTiles1D + k];
        for (int32_t p = 0; p < kPixels; ++p) {
          block->tiles2D[k][p][0] = g.values[p];
          block->tiles2D[k][p][1] = g.values2[p];
        }
      }
      *state = starts[kBlockTiles];
    }
  }
  if (callback && !ReportProgress(callback, 1.0f)) level = kLevelStopped;
  return level;
}

Hash128 BlueNoiseBlockKey() {
  // Tile side, one-component tiles, two-component tiles, pattern size.
  const int32_t record[4] = {kBlueNoiseSide, kBlueNoiseTiles1D, kBlueNoiseTiles2D, 256};
  uint64_t head = 0;
  std::memcpy(&head, record, sizeof(head));
  const Hash128 seed{(uint64_t{0x018DD3D3} << 32) | 0x00170000u, 0xc3a5c85c97cb3127ull + head};
  return CityMurmur(record, sizeof(record), seed);
}

int32_t ObtainBlueNoiseBlock(BlueNoiseStore* store, IVemoRenderCallback* callback, int32_t threads,
                             Xoroshiro128Plus* state, const void** block, BlueNoiseSource* source,
                             uint32_t iterations) {
  BlueNoiseSource ignored;
  if (!source) source = &ignored;
  *source = kBlueNoiseNone;
  if (!block) return kLevelMissing;
  *block = nullptr;
  if (!store || !state) return kLevelMissing;
  const Hash128 key = BlueNoiseBlockKey();

  uint64_t bytes = 0;
  if (const void* cached = store->LoadCached(key, &bytes)) {
    if (bytes == kBlueNoiseBlockBytes && ValuesInUnitRange(cached)) {
      *block = cached;
      *source = kBlueNoiseFromCache;
      return kLevelFine;
    }
    store->Discard();
  }

  void* made = store->NewBlock(kBlueNoiseBlockBytes);
  if (!made) {
    store->Discard();
    return kLevelWarning;
  }
  if (store->LoadFile(kBlueNoiseFileName, made, kBlueNoiseBlockBytes) == kBlueNoiseBlockBytes &&
      ValuesInUnitRange(made)) {
    store->SaveCached(key);
    *block = made;
    *source = kBlueNoiseFromFile;
    return kLevelFine;
  }

  const int32_t level = GenerateBlueNoiseBlock(static_cast<BlueNoiseBlock*>(made), callback, threads, state, iterations);
  if (level != kLevelFine) {
    // An incomplete block must not reach the data cache under the key.
    store->Discard();
    return level;
  }
  if (iterations == kBlueNoiseIterations) store->SaveCached(key);
  *block = made;
  *source = kBlueNoiseGenerated;
  return kLevelFine;
}
