#include "VemoTracer/util/BlueNoise.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/scene/FileManager.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "VemoTracer/util/TransformTrack.h"
#include "platform/FpuGuard.h"
#include "platform/Time.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"
#include "shared/interfaces/IVemoRenderCallback.h"
#include "shared/interfaces/IVemoTracer.h"

// How the optimisation is made fast without changing its result.
//
// 1. Finite reach. The exponential gives exactly +0 for every input at or
//    below about -87.68, and a term's exponent -d^2/2.1^2 - D only falls as
//    the value difference grows, so a pixel farther than about 19.7 pixels
//    adds exactly +0 whatever the values. Groups of eight beyond that reach
//    are skipped; adding +0 to a double sum never changes it, so the sums are
//    bit for bit those of the full loop over 16,384 pixels.
//
// 2. A fixed order of summation: each row on its own, one double lane per
//    column mod 8, the lanes folded by a fixed formula, and the row sums
//    added in row order. The result does not depend on the thread count.
//
// 3. Early decisions. The four energies of a pair test (before and after, at
//    both pixels) are summed from the centre rows outward. Once the rows up
//    to some distance are in, the rest can change after - before by at most
//    the sum of exp(-d^2/2.1^2) over the remaining pixels times
//    1 - exp(-delta), delta bounding how much a value term can change when
//    the two values trade places (sqrt|v_i - v_j|, or the distance of the two
//    value pairs); a margin of 1e-12 relative covers rounding of the sums
//    (which is below 1e-13) and of the float terms. When the partial
//    difference lies beyond that bound the full comparison is already
//    known and the test ends; otherwise all rows are summed and compared as
//    they are, ties included. The decision is always the full comparison's.
//
// 4. Speculative pair tests. A window of upcoming pair tests (their pixels
//    drawn from the state in order) is evaluated in parallel against the
//    current tile, then committed in order on the calling thread. A test read
//    only the rows it summed (the bound holds whatever lies beyond), so it
//    stands when none of the pixels it read was changed earlier in the window
//    or belongs to an earlier test still open, and, if it swaps, when neither
//    of its pixels lies within reach of an earlier open test. Such tests
//    neither read what the others write nor write what they read, so
//    committing them equals doing them one after the other. The others are
//    evaluated again in the next window. The tile is thus exactly the one the
//    plain sequential loop gives, for any thread count.

namespace {

constexpr int32_t kSide = kBlueNoiseSide;
constexpr int32_t kPixels = kBlueNoisePixels;
constexpr int32_t kHalf = kSide / 2;
constexpr int32_t kGroups = kSide / 8;
constexpr int32_t kMaxWindow = 256;
constexpr float kIterationScale = 1.0f / 4194304.0f;  // 2^-22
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

// The spatial part of a term's exponent.
inline float SpatialExponent(int32_t dx, int32_t dy) {
  const float d2 = static_cast<float>(dx * dx + dy * dy);
  return -(d2 * kBlueNoiseSpatialScale);
}

struct Trial {
  int32_t i;
  int32_t j;
  uint8_t swap;    // the exchange stands
  uint8_t levels;  // the rows read around i and j: |dy| < levels
};

// 128 bits, one per column of a row.
struct RowBits {
  uint64_t w[2];
};

struct alignas(64) Scratch {
  // This window's pixels changed by a committed test or belonging to a test
  // still open, and the pixels of the open tests.
  RowBits written[kSide];
  int32_t openPixels[2 * kMaxWindow];
  // By |dy| and column offset (c_p - c_i) mod 128, eight more to read across
  // the wrap; the pixel itself gets -inf, whose term is exactly +0.
  alignas(32) float spatial[kHalf + 1][kSide + 8];
  // By the centre's column and |dy|: the groups of eight within reach, and
  // the columns within reach.
  uint16_t groupMask[kSide][kHalf + 1];
  RowBits reachColumns[kSide][kHalf + 1];
  // By |dy|: the largest |dx| whose term can be non-zero; -1 for none.
  int32_t reach[kHalf + 1];
  int32_t levels;  // rows with |dy| < levels are within reach
  // By level L: an upper bound of the sum of exp(spatial exponent) over the
  // pixels within reach whose |dy| >= L.
  double rest[kHalf + 2];
  Trial trials[kMaxWindow];
};

// Columns start .. start + count - 1, wrapping; count in 1 .. 128.
RowBits ColumnRange(int32_t start, int32_t count) {
  using U128 = unsigned __int128;
  const U128 ones = count >= kSide ? ~U128{0} : ((U128{1} << count) - 1);
  start &= kSide - 1;
  const U128 m = start == 0 ? ones : ((ones << start) | (ones >> (kSide - start)));
  return RowBits{{static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64)}};
}

void SetBit(RowBits* bits, int32_t p) { bits[p >> 7].w[(p >> 6) & 1] |= uint64_t{1} << (p & 63); }

// Whether any set pixel lies within reach of p in the rows |dy| < levels.
bool AnyInRows(const RowBits* bits, const Scratch& s, int32_t p, int32_t levels) {
  const int32_t r = p >> 7;
  const int32_t c = p & (kSide - 1);
  uint64_t hit = 0;
  for (int32_t dy = 0; dy < levels; ++dy) {
    const RowBits& m = s.reachColumns[c][dy];
    const RowBits& up = bits[(r + dy) & (kSide - 1)];
    const RowBits& down = bits[(r - dy) & (kSide - 1)];
    hit |= ((up.w[0] | down.w[0]) & m.w[0]) | ((up.w[1] | down.w[1]) & m.w[1]);
  }
  return hit != 0;
}

// Whether a and b are within reach of each other.
inline bool WithinReach(const Scratch& s, int32_t a, int32_t b) {
  const int32_t dy = TorusDistance(a >> 7, b >> 7);
  return dy < s.levels && TorusDistance(a & (kSide - 1), b & (kSide - 1)) <= s.reach[dy];
}

// The tables depend only on constants; built under flush-to-zero like the
// energies, so that reach and kernel agree.
void BuildTables(Scratch& s) {
  platform::FpuGuard guard;
  for (int32_t dy = 0; dy <= kHalf; ++dy) {
    for (int32_t k = 0; k < kSide + 8; ++k) {
      const int32_t o = k & (kSide - 1);
      s.spatial[dy][k] = SpatialExponent(o < kSide - o ? o : kSide - o, dy);
    }
    s.reach[dy] = -1;
    for (int32_t dx = 0; dx <= kHalf; ++dx) {
      alignas(32) float t[8];
      _mm256_store_ps(t, BlueNoiseExp(_mm256_set1_ps(SpatialExponent(dx, dy))));
      if (t[0] != 0.0f) s.reach[dy] = dx;
    }
  }
  s.levels = 0;
  while (s.levels <= kHalf && s.reach[s.levels] >= 0) ++s.levels;
  for (int32_t level = kHalf + 1; level >= 0; --level) {
    double sum = 0.0;
    for (int32_t dy = level; dy < s.levels; ++dy) {
      double row = 0.0;
      for (int32_t dx = 0; dx <= s.reach[dy]; ++dx)
        row += (dx == 0 ? 1.0 : 2.0) * std::exp(static_cast<double>(SpatialExponent(dx, dy)));
      sum += (dy == 0 ? 1.0 : 2.0) * row;
    }
    s.rest[level] = sum * (1.0 + 1e-9);
  }
  s.spatial[0][0] = -std::numeric_limits<float>::infinity();
  s.spatial[0][kSide] = -std::numeric_limits<float>::infinity();
  for (int32_t c = 0; c < kSide; ++c) {
    for (int32_t dy = 0; dy <= kHalf; ++dy) {
      const int32_t reach = s.reach[dy];
      uint32_t mask = 0;
      if (reach >= kHalf) {
        mask = 0xffffu;
      } else if (reach >= 0) {
        for (int32_t x = c - reach; x <= c + reach; ++x) mask |= 1u << ((x & (kSide - 1)) >> 3);
      }
      s.groupMask[c][dy] = static_cast<uint16_t>(mask);
      s.reachColumns[c][dy] = reach >= 0 ? ColumnRange(c - reach, 2 * reach + 1) : RowBits{{0, 0}};
    }
  }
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

// One centre pixel with its values (vc, wc); pixel `other` (or -1) read as
// (vo, wo) instead of its own values, which is how the tile looks after a
// swap without touching it.
struct Centre {
  int32_t pixel;
  float vc, wc;
  int32_t other;
  float vo, wo;
};

template <bool kTwo>
inline Acc AddGroup(Acc acc, const Scratch& s, const float* v, const float* w, const Centre& c, int32_t row,
                    int32_t dy, int32_t g) {
  const int32_t base = row * kSide + g * 8;
  __m256 vv = _mm256_load_ps(v + base);
  __m256 ww = _mm256_setzero_ps();
  if constexpr (kTwo) ww = _mm256_load_ps(w + base);
  if ((c.other & ~7) == base) {
    const __m256i lane = _mm256_cmpeq_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(c.other & 7));
    vv = _mm256_blendv_ps(vv, _mm256_set1_ps(c.vo), _mm256_castsi256_ps(lane));
    if constexpr (kTwo) ww = _mm256_blendv_ps(ww, _mm256_set1_ps(c.wo), _mm256_castsi256_ps(lane));
  }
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

// The row's sum over its groups within reach; equal to RowEnergy bit for bit.
template <bool kTwo>
double ReachRow(const Scratch& s, const float* v, const float* w, const Centre& c, int32_t row, int32_t dy) {
  uint32_t mask = s.groupMask[c.pixel & (kSide - 1)][dy];
  Acc acc{_mm256_setzero_pd(), _mm256_setzero_pd()};
  while (mask) {
    const int32_t g = __builtin_ctz(mask);
    mask &= mask - 1;
    acc = AddGroup<kTwo>(acc, s, v, w, c, row, dy, g);
  }
  return RowSum(acc);
}

// The row-ordered sum of the row sums with |dy| < levels (levels <= 64):
// equal to the sum of all rows in row order when the others are +0.
inline double PartialSum(const double* rows, int32_t centreRow, int32_t levels) {
  if (levels <= 0) return 0.0;
  const int32_t lo = centreRow - (levels - 1);
  const int32_t hi = centreRow + (levels - 1);
  double total = 0.0;
  if (lo < 0) {
    for (int32_t row = 0; row <= hi; ++row) total += rows[row];
    for (int32_t row = lo + kSide; row < kSide; ++row) total += rows[row];
  } else if (hi >= kSide) {
    for (int32_t row = 0; row <= hi - kSide; ++row) total += rows[row];
    for (int32_t row = lo; row < kSide; ++row) total += rows[row];
  } else {
    for (int32_t row = lo; row <= hi; ++row) total += rows[row];
  }
  return total;
}

// One pair test against the current tile. Before and after energies of both
// pixels grow row level by row level from the centres outward until the
// comparison is decided.
template <bool kTwo>
void EvaluateTrial(const Scratch& s, const float* v, const float* w, Trial& t) {
  const int32_t i = t.i;
  const int32_t j = t.j;
  t.swap = 1;
  t.levels = 0;
  if (i == j) return;
  const float wi = kTwo ? w[i] : 0.0f;
  const float wj = kTwo ? w[j] : 0.0f;
  // Before, then after the exchange: each centre with the other's values.
  const Centre centres[4] = {{i, v[i], wi, -1, 0.0f, 0.0f},
                             {j, v[j], wj, -1, 0.0f, 0.0f},
                             {i, v[j], wj, j, v[i], wi},
                             {j, v[i], wi, i, v[j], wj}};
  const int32_t centreRow[4] = {i >> 7, j >> 7, i >> 7, j >> 7};
  double rows[4][kSide];

  // How much one term's value factor exp(-D) can change when the two values
  // trade places: |D_after - D_before| <= delta.
  const double dv = static_cast<double>(v[i]) - static_cast<double>(v[j]);
  const double dw = static_cast<double>(wi) - static_cast<double>(wj);
  const double delta = kTwo ? std::sqrt(dv * dv + dw * dw) : std::sqrt(std::fabs(dv));
  const double spread = (1.0 - std::exp(-delta)) + kTermSlack;

  int32_t done = 0;
  double sums[4];
  for (;;) {
    for (int32_t k = 0; k < 4; ++k) {
      const int32_t up = (centreRow[k] + done) & (kSide - 1);
      const int32_t down = (centreRow[k] - done) & (kSide - 1);
      rows[k][up] = ReachRow<kTwo>(s, v, w, centres[k], up, done);
      if (down != up) rows[k][down] = ReachRow<kTwo>(s, v, w, centres[k], down, done);
    }
    ++done;
    for (int32_t k = 0; k < 4; ++k) sums[k] = PartialSum(rows[k], centreRow[k], done);
    if (done >= s.levels) break;
    if (done < 2) continue;
    const double before = sums[0] + sums[1];
    const double after = sums[2] + sums[3];
    const double bound = 2.0 * s.rest[done] * spread;
    const double margin = kSumMargin * (before + after + 4.0 * s.rest[done]) + kFlushMargin;
    const double diff = after - before;
    if (diff - bound > margin || diff + bound < -margin) {
      t.swap = diff < 0.0 ? 1 : 0;
      t.levels = static_cast<uint8_t>(done);
      return;
    }
  }
  const double before = sums[0] + sums[1];
  const double after = sums[2] + sums[3];
  t.swap = after > before ? 0 : 1;
  t.levels = static_cast<uint8_t>(done);
}

template <bool kTwo>
double EnergyRows(const Scratch& s, const float* v, const float* w, int32_t pixel, int32_t firstRow,
                  int32_t rowStep) {
  if (pixel < 0 || pixel >= kPixels || firstRow < 0 || rowStep < 1) return 0.0;
  platform::FpuGuard guard;
  const Centre c{pixel, v[pixel], kTwo ? w[pixel] : 0.0f, -1, 0.0f, 0.0f};
  double total = 0.0;
  for (int32_t row = firstRow; row < kSide; row += rowStep) total += RowEnergy<kTwo>(s, v, w, c, row);
  return total;
}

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

float* BlueNoiseGenerator::Generate1D(Xoroshiro128Plus* state, int32_t, int32_t threads,
                                      IVemoRenderCallback* callback) {
  if (!values || !scratch_ || !state) return nullptr;
  return Optimise<false>(state, threads, callback);
}

float* BlueNoiseGenerator::Generate2D(float** second, Xoroshiro128Plus* state, int32_t, int32_t threads,
                                      IVemoRenderCallback* callback) {
  if (second) *second = values2;
  if (!values || !values2 || !scratch_ || !state) return nullptr;
  return Optimise<true>(state, threads, callback);
}

template <bool kTwo>
float* BlueNoiseGenerator::Optimise(Xoroshiro128Plus* state, int32_t threads, IVemoRenderCallback* callback) {
  Scratch& s = *static_cast<Scratch*>(scratch_);
  float* const v = values;
  float* const w = kTwo ? values2 : nullptr;
  iterationsDone_ = 0;
  stopped_ = 0;
  Randomize(state);

  const uint32_t total = iterationCount_;
  // More threads than a window has tests would have nothing to do.
  const int32_t team = threads < 1 ? 1 : std::min(threads, kMaxWindow);
  uint32_t drawn = 0;       // pair tests drawn from the state
  int32_t windowCount = 0;  // tests in the window; the unresolved ones lead
  bool finished = false;
  bool draining = false;  // a report is due once the open tests are resolved
  bool stop = false;
  double lastReport = platform::GetTimeSeconds();
  auto clampWindow = [&](int32_t n) { return std::min(std::max(n, team), kMaxWindow); };
  int32_t window = team == 1 ? 1 : clampWindow(4 * team);

  // Whether p lies within reach of the first `open` open tests.
  auto seenByOpen = [&](int32_t p, int32_t open) {
    for (int32_t k = 0; k < 2 * open; ++k)
      if (WithinReach(s, s.openPixels[k], p)) return true;
    return false;
  };
  // Commits the window in order (point 4 above); returns how many tests stay
  // open, moved to the front in their order.
  auto commit = [&]() -> int32_t {
    std::memset(s.written, 0, sizeof(s.written));
    int32_t open = 0;
    for (int32_t k = 0; k < windowCount; ++k) {
      const Trial t = s.trials[k];
      if (t.i == t.j) continue;  // a swap with itself changes nothing
      const bool stale = AnyInRows(s.written, s, t.i, t.levels) || AnyInRows(s.written, s, t.j, t.levels);
      if (stale || (t.swap && (seenByOpen(t.i, open) || seenByOpen(t.j, open)))) {
        s.openPixels[2 * open] = t.i;
        s.openPixels[2 * open + 1] = t.j;
        s.trials[open++] = t;
        SetBit(s.written, t.i);
        SetBit(s.written, t.j);
        continue;
      }
      if (!t.swap) continue;
      std::swap(v[t.i], v[t.j]);
      if constexpr (kTwo) std::swap(w[t.i], w[t.j]);
      SetBit(s.written, t.i);
      SetBit(s.written, t.j);
    }
    return open;
  };

  // Runs on the calling thread between the parallel evaluations.
  auto serialStep = [&]() {
    int32_t open = 0;
    if (windowCount > 0) {
      open = commit();
      // Wider windows while few tests clash, narrower when many do.
      if (team > 1) {
        if (open * 4 > windowCount) window = clampWindow(window * 3 / 4);
        else if (open * 16 < windowCount) window = clampWindow(window + window / 4 + 1);
      }
      if (callback && !draining && platform::GetTimeSeconds() - lastReport > 1.0) draining = true;
      if (draining && open == 0) {
        ProgressInfo info{};
        info.Progress = static_cast<float>(drawn - 1) * kIterationScale * progressSpan + progressBase;
        draining = false;
        if (!callback->OnProgress(&info)) {
          stop = true;
          stopped_ = 1;
        }
        lastReport = platform::GetTimeSeconds();
      }
    }
    windowCount = open;
    if (!stop && !draining) {
      while (windowCount < window && drawn < total) {
        Trial& t = s.trials[windowCount++];
        const float u1 = state->NextFloat();
        const float u2 = state->NextFloat();
        t.i = static_cast<int32_t>(u1 * static_cast<float>(kPixels)) % kPixels;
        t.j = static_cast<int32_t>(u2 * static_cast<float>(kPixels)) % kPixels;
        ++drawn;
      }
    }
    finished = windowCount == 0;
  };

  if (team == 1) {
    platform::FpuGuard guard;
    for (;;) {
      serialStep();
      if (finished) break;
      for (int32_t k = 0; k < windowCount; ++k) EvaluateTrial<kTwo>(s, v, w, s.trials[k]);
    }
  } else {
#pragma omp parallel num_threads(team)
    {
      platform::FpuGuard guard;
      for (;;) {
#pragma omp master
        serialStep();
#pragma omp barrier
        if (finished) break;
#pragma omp for schedule(dynamic, 1)
        for (int32_t k = 0; k < windowCount; ++k) EvaluateTrial<kTwo>(s, v, w, s.trials[k]);
      }
    }
  }
  iterationsDone_ = drawn;
  return values;
}

template <bool kTwo>
double BlueNoiseGenerator::PixelEnergy(int32_t pixel, int32_t threads) const {
  if (!scratch_ || !values || (kTwo && !values2) || pixel < 0 || pixel >= kPixels) return 0.0;
  const Scratch& s = *static_cast<const Scratch*>(scratch_);
  if (threads < 2) return EnergyRows<kTwo>(s, values, values2, pixel, 0, 1);
  double rows[kSide];
  const Centre c{pixel, values[pixel], kTwo ? values2[pixel] : 0.0f, -1, 0.0f, 0.0f};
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

Hash128 BlueNoiseBlockKey() {
  // Tile side, one-component tiles, two-component tiles, pattern size.
  const int32_t record[4] = {kBlueNoiseSide, kBlueNoiseTiles1D, kBlueNoiseTiles2D, 256};
  uint64_t head = 0;
  std::memcpy(&head, record, sizeof(head));
  const Hash128 seed{(uint64_t{0x018DD3D3} << 32) | 0x00170000u, 0xc3a5c85c97cb3127ull + head};
  return CityMurmur(record, sizeof(record), seed);
}

namespace {

// Blocks from files are samples for the camera: anything outside [0, 1),
// NaN included, would put samples outside their pixels and strata.
bool ValuesInUnitRange(const void* block) {
  const float* f = static_cast<const float*>(block);
  bool ok = true;
  for (uint64_t k = 0; k < kBlueNoiseBlockBytes / sizeof(float); ++k) ok &= f[k] >= 0.0f && f[k] < 1.0f;
  return ok;
}

bool ReportProgress(IVemoRenderCallback* callback, float fraction) {
  ProgressInfo info{};
  info.Progress = fraction;
  return callback->OnProgress(&info);
}

// Fills the block's tiles with the generators; the result level.
int32_t GenerateBlock(BlueNoiseBlock* block, IVemoRenderCallback* callback, int32_t threads,
                      Xoroshiro128Plus* state, uint32_t iterations) {
  std::memset(block, 0, sizeof(BlueNoiseBlock));
  int32_t level = kLevelFine;
  bool stop = false;
  if (callback) {
    callback->SetStatusText(kBlueNoiseStatusText, nullptr, true);
    if (!ReportProgress(callback, 0.0f)) {
      stop = true;
      level = kLevelStopped;
    }
  }
  for (int32_t j = 0; j < kBlueNoiseTiles1D && !stop; ++j) {
    BlueNoiseGenerator generator(1, static_cast<float>(j) * 0.65f / 13.0f, 0.05f);
    generator.SetIterationCount(iterations);
    const float* tile = generator.Generate1D(state, 0, threads, callback);
    if (!tile) {
      FoldLevel(&level, int32_t{kLevelWarning});
      stop = true;
      break;
    }
    std::memcpy(block->tiles1D[j], tile, sizeof(block->tiles1D[j]));
    // A tile cut short by the callback is the user's stop: the others are
    // not started, so the stop takes effect at once rather than after a
    // second's work on every remaining tile.
    if (generator.StoppedByCallback()) {
      level = kLevelStopped;
      stop = true;
    }
  }
  for (int32_t k = 0; k < kBlueNoiseTiles2D && !stop; ++k) {
    BlueNoiseGenerator generator(2, 0.65f + static_cast<float>(k) * 0.35f / 5.0f, 0.07f);
    generator.SetIterationCount(iterations);
    float* second = nullptr;
    const float* first = generator.Generate2D(&second, state, 0, threads, callback);
    if (!first || !second) {
      FoldLevel(&level, int32_t{kLevelWarning});
      stop = true;
      break;
    }
    for (int32_t p = 0; p < kBlueNoisePixels; ++p) {
      block->tiles2D[k][p][0] = first[p];
      block->tiles2D[k][p][1] = second[p];
    }
    if (generator.StoppedByCallback()) {
      level = kLevelStopped;
      stop = true;
    }
  }
  if (callback && !ReportProgress(callback, 1.0f)) level = kLevelStopped;
  return level;
}

}  // namespace

int32_t ObtainBlueNoiseBlock(ResourceManager* resources, IVemoRenderCallback* callback, int32_t threads,
                             Xoroshiro128Plus* state, ResourceEntry** entry, BlueNoiseSource* source,
                             uint32_t iterations) {
  BlueNoiseSource ignored;
  if (!source) source = &ignored;
  *source = kBlueNoiseNone;
  if (!entry) return kLevelMissing;
  *entry = nullptr;
  if (!resources || !state) return kLevelMissing;
  const Hash128 key = BlueNoiseBlockKey();

  if (gDataCacheFileManager) {
    int32_t level = kLevelFine;
    ResourceEntry* cached = resources->CreateResource(nullptr, key, 0, 0, kResourceDataCache, &level);
    if (cached) {
      if (cached->data && cached->size == kBlueNoiseBlockBytes && ValuesInUnitRange(cached->data)) {
        *entry = cached;
        *source = kBlueNoiseFromCache;
        return kLevelFine;
      }
      resources->ReleaseResource(cached);
    }
  }

  int32_t level = kLevelFine;
  ResourceEntry* made = resources->AddResource(key, kBlueNoiseBlockBytes, kResourceDataCache, &level);
  if (!made || !made->data) {
    resources->ReleaseResource(made);
    return kLevelWarning;
  }
  auto* block = static_cast<BlueNoiseBlock*>(made->data);

  int32_t sizeLevel = kLevelFine;
  if (FileManager::GetFileSize(kBlueNoiseFileName, &sizeLevel) == kBlueNoiseBlockBytes && sizeLevel == kLevelFine &&
      FileManager::ReadWholeFile(kBlueNoiseFileName, block, kBlueNoiseBlockBytes) == kLevelFine &&
      ValuesInUnitRange(block)) {
    *entry = made;
    *source = kBlueNoiseFromFile;
    return kLevelFine;
  }

  level = GenerateBlock(block, callback, threads, state, iterations);
  if (level != kLevelFine) {
    // An incomplete block must not reach the data cache under the key.
    resources->ReleaseResource(made);
    return level;
  }
  if (iterations != kBlueNoiseIterations) made->key = Hash128{};
  *entry = made;
  *source = kBlueNoiseGenerated;
  return kLevelFine;
}
