// Template body of WalkQuantizedTree; included by QuantizedWalk.h only.
#pragma once

#include <immintrin.h>

#include <array>
#include <cassert>
#include <cstring>

namespace quantized_walk {

// Per 8-bit hit mask: the entered lanes in increasing order, then the lanes
// not entered (also increasing), one lane number per byte.
constexpr std::array<uint64_t, 256> MakePackTable() {
  std::array<uint64_t, 256> table{};
  for (uint32_t mask = 0; mask < 256; ++mask) {
    uint64_t entry = 0;
    uint32_t out = 0;
    for (uint32_t pass = 0; pass < 2; ++pass)
      for (uint32_t lane = 0; lane < 8; ++lane)
        if (((mask >> lane) & 1u) == (pass == 0 ? 1u : 0u)) entry |= uint64_t(lane) << (8 * out++);
    table[mask] = entry;
  }
  return table;
}

// Bit of the pair (i, j), i < j, in the 6-bit comparison index; the bit is
// set when lane j comes before lane i.
constexpr uint32_t PairBit(uint32_t i, uint32_t j) {
  return i == 0 ? j - 1 : (i == 1 ? j + 1 : 5);
}

// Per 6-bit comparison index: the order of lanes 0 to 3 (bytes 0 to 3) and
// the same order for lanes 4 to 7 (bytes 4 to 7). Selection sort; a lane
// only displaces the current choice when its bit says so, so equal lanes
// keep the lower one first.
constexpr std::array<uint64_t, 64> MakeOrderTable() {
  std::array<uint64_t, 64> table{};
  for (uint32_t bits = 0; bits < 64; ++bits) {
    bool used[4] = {false, false, false, false};
    uint64_t entry = 0;
    for (uint32_t pos = 0; pos < 4; ++pos) {
      uint32_t best = 4;
      for (uint32_t c = 0; c < 4; ++c) {
        if (used[c]) continue;
        if (best == 4 || ((bits >> PairBit(best, c)) & 1u)) best = c;
      }
      used[best] = true;
      entry |= uint64_t(best) << (8 * pos);
      entry |= uint64_t(best + 4) << (8 * (pos + 4));
    }
    table[bits] = entry;
  }
  return table;
}

inline constexpr std::array<uint64_t, 256> kPackTable = MakePackTable();
inline constexpr std::array<uint64_t, 64> kOrderTable = MakeOrderTable();

inline __m256i LoadLanes(uint64_t bytes) { return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(int64_t(bytes))); }

// The 6-bit comparison index of lanes 0-3 (low) and of lanes 4-7 (high):
// a bit is set when the later lane's distance is greater.
inline void OrderIndices(__m256 d, uint32_t* low, uint32_t* high) {
  const __m256 a1 = _mm256_permute_ps(d, _MM_SHUFFLE(3, 3, 2, 1));
  const __m256 b1 = _mm256_permute_ps(d, _MM_SHUFFLE(2, 0, 0, 0));
  const __m256 a2 = _mm256_permute_ps(d, _MM_SHUFFLE(3, 3, 3, 2));
  const __m256 b2 = _mm256_permute_ps(d, _MM_SHUFFLE(1, 1, 1, 1));
  const uint32_t m1 = uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(a1, b1, _CMP_GT_OQ)));
  const uint32_t m2 = uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(a2, b2, _CMP_GT_OQ)));
  *low = (m1 & 7u) | ((m2 & 3u) << 3) | (((m1 >> 3) & 1u) << 5);
  *high = ((m1 >> 4) & 7u) | (((m2 >> 4) & 3u) << 3) | (((m1 >> 7) & 1u) << 5);
}

// Room for `count` more entries on a stack of `capacity` holding `sp`. On a
// tree deeper than the builders allow, the entries that would lie deepest
// (the farthest) are dropped rather than written past the stack.
inline uint32_t PushRoom(uint32_t sp, uint32_t count, uint32_t capacity) {
  if (__builtin_expect(sp + count > capacity, 0)) {
    assert(!"tree deeper than the traversal stack");
    return capacity - sp;
  }
  return count;
}

// Nearest-first step at an inner node with `count` >= 2 entered lanes in
// `mask`: `entry` and `index` hold the lanes' entry distances and child
// indices; with `pack` the entered lanes are first packed to the front (the
// eight-child kinds), otherwise the lanes keep their places. Pushes all
// entered children but the nearest, farthest deepest, and returns the
// nearest. With `kPairRule` two entered children at equal distance are
// visited lower lane first.
template <bool kPairRule>
__attribute__((always_inline)) inline uint32_t NearestOrder(__m256 entry, __m256i index, uint32_t mask,
                                                            uint32_t count, bool pack, TraversalStackEntry* stack,
                                                            uint32_t* sp, uint32_t capacity) {
  if (kPairRule && count == 2) {
    // The two entered lanes straight from their places: no packing needed.
    alignas(32) float d2[8];
    alignas(32) uint32_t i2[8];
    _mm256_store_ps(d2, entry);
    _mm256_store_si256(reinterpret_cast<__m256i*>(i2), index);
    const uint32_t lo = uint32_t(__builtin_ctz(mask)), hi = uint32_t(__builtin_ctz(mask & (mask - 1)));
    uint32_t push = hi, visit = lo;
    if (d2[lo] > d2[hi]) push = lo, visit = hi;
    if (__builtin_expect(*sp < capacity, 1)) {
      stack[(*sp)++] = TraversalStackEntry{d2[push], i2[push]};
    } else {
      PushRoom(*sp, 1, capacity);
    }
    return i2[visit];
  }
  const __m256i laneIota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Entered lanes keep their entry distance and index; the others get
  // -1e30 and 0.
  const __m256i hit = _mm256_cmpgt_epi32(
      _mm256_and_si256(_mm256_set1_epi32(int32_t(mask)), _mm256_sllv_epi32(_mm256_set1_epi32(1), laneIota)),
      _mm256_setzero_si256());
  entry = _mm256_blendv_ps(_mm256_set1_ps(-1e30f), entry, _mm256_castsi256_ps(hit));
  index = _mm256_and_si256(index, hit);
  if (pack) {
    const __m256i order = LoadLanes(kPackTable[mask]);
    entry = _mm256_permutevar8x32_ps(entry, order);
    index = _mm256_permutevar8x32_epi32(index, order);
  }
  alignas(32) float dist[8];
  alignas(32) uint32_t idx[8];
  uint32_t lowBits, highBits;
  OrderIndices(entry, &lowBits, &highBits);
  const __m256i order =
      LoadLanes((kOrderTable[lowBits] & 0xFFFFFFFFull) | (kOrderTable[highBits] & 0xFFFFFFFF00000000ull));
  _mm256_store_ps(dist, _mm256_permutevar8x32_ps(entry, order));
  _mm256_store_si256(reinterpret_cast<__m256i*>(idx), _mm256_permutevar8x32_epi32(index, order));
  if (count <= 4) {
    const uint32_t room = PushRoom(*sp, count - 1, capacity);
    for (uint32_t k = count - 1 - room; k + 1 < count; ++k) stack[(*sp)++] = TraversalStackEntry{dist[k], idx[k]};
    return idx[count - 1];
  }
  // Five or more (packed): merge the two ordered halves, the upper half
  // first on equal distances. Lanes 0-3 are all entered; of 4-7 the first
  // count - 4 are.
  TraversalStackEntry merged[8];
  uint32_t a = 0, b = 4;
  for (uint32_t k = 0; k < count; ++k) {
    if (b < count && (a >= 4 || dist[b] >= dist[a])) {
      merged[k] = TraversalStackEntry{dist[b], idx[b]};
      ++b;
    } else {
      merged[k] = TraversalStackEntry{dist[a], idx[a]};
      ++a;
    }
  }
  const uint32_t room = PushRoom(*sp, count - 1, capacity);
  for (uint32_t k = count - 1 - room; k + 1 < count; ++k) stack[(*sp)++] = merged[k];
  return merged[count - 1].node;
}

}  // namespace quantized_walk

inline SlabRay SlabRay::FromLocal(const LocalRay& ray) {
  SlabRay s{};
  for (int a = 0; a < 3; ++a) {
    const float d = ray.direction[a] == 0.0f ? 1e-10f : ray.direction[a];
    s.origin[a] = ray.origin[a];
    s.direction[a] = d;
    s.reciprocal[a] = 1.0f / d;
    s.originRcp[a] = ray.origin[a] * s.reciprocal[a];
    s.nearIsHigh[a] = d >= 0.0f ? 0u : 1u;
  }
  s.origin[3] = 1.0f;
  s.direction[3] = 0.0f;
  s.minDistance = ray.minDistance[0];
  s.limit = ray.maxDistance[0];
  s.time = ray.time;
  return s;
}

template <WalkOrder kOrder, bool kPairRule, uint32_t kStackEntries, class LeafHandler>
void WalkQuantizedTree(const uint8_t* nodes, uint32_t innerCount, uint32_t root, SlabRay& ray, LeafHandler&& leaf) {
  using namespace quantized_walk;
  constexpr uint32_t kCapacity = kStackEntries;

  if (root >= innerCount) {
    leaf(root, ray);
    return;
  }

  // Byte offsets of the near and far bytes per axis in both node kinds,
  // and the per-ray broadcasts, kept out of the node loop.
  const uint32_t h0 = ray.nearIsHigh[0] ? 1u : 0u, h1 = ray.nearIsHigh[1] ? 1u : 0u,
                 h2 = ray.nearIsHigh[2] ? 1u : 0u;
  const uint32_t wideNear0 = 16 + 8 * h0, wideFar0 = 24 - 8 * h0;
  const uint32_t wideNear1 = 32 + 8 * h1, wideFar1 = 40 - 8 * h1;
  const uint32_t wideNear2 = 48 + 8 * h2, wideFar2 = 56 - 8 * h2;
  const uint32_t narrowNear0 = 24 + 4 * h0, narrowFar0 = 28 - 4 * h0;
  const uint32_t narrowNear1 = 32 + 4 * h1, narrowFar1 = 36 - 4 * h1;
  const uint32_t narrowNear2 = 40 + 4 * h2, narrowFar2 = 44 - 4 * h2;
  const __m256 rcp0 = _mm256_set1_ps(ray.reciprocal[0]), rcp1 = _mm256_set1_ps(ray.reciprocal[1]),
               rcp2 = _mm256_set1_ps(ray.reciprocal[2]);
  const __m256 orc0 = _mm256_set1_ps(ray.originRcp[0]), orc1 = _mm256_set1_ps(ray.originRcp[1]),
               orc2 = _mm256_set1_ps(ray.originRcp[2]);
  const __m256 tmin = _mm256_set1_ps(ray.minDistance);
  const __m256i laneIota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);

  TraversalStackEntry stack[kCapacity];
  uint32_t sp = 0;
  uint32_t next = root;

  for (;;) {
    if (next >= innerCount) {
      if (!leaf(next, ray)) return;
    } else {
      const uint8_t* node = nodes + uint64_t(next) * 64;
      uint32_t first;
      std::memcpy(&first, node, 4);
      __m256 entry;
      __m256i index;
      uint32_t mask;
      const bool narrow = (first >> 31) != 0;
      if (__builtin_expect(!narrow, 1)) {
        const __m256 tmax = _mm256_set1_ps(ray.limit);
        const __m256 scale = _mm256_broadcast_ss(reinterpret_cast<const float*>(node));
        auto slab = [&](uint32_t offset, const float* origin, __m256 r, __m256 o) {
          uint64_t bytes;
          std::memcpy(&bytes, node + offset, 8);
          const __m256 lanes = _mm256_cvtepi32_ps(LoadLanes(bytes));
          const __m256 plane = _mm256_fmadd_ps(lanes, scale, _mm256_broadcast_ss(origin));
          return _mm256_fmsub_ps(plane, r, o);
        };
        const float* base = reinterpret_cast<const float*>(node + 4);
        const __m256 n0 = slab(wideNear0, base, rcp0, orc0), f0 = slab(wideFar0, base, rcp0, orc0);
        const __m256 n1 = slab(wideNear1, base + 1, rcp1, orc1), f1 = slab(wideFar1, base + 1, rcp1, orc1);
        const __m256 n2 = slab(wideNear2, base + 2, rcp2, orc2), f2 = slab(wideFar2, base + 2, rcp2, orc2);
        entry = _mm256_max_ps(_mm256_max_ps(n0, n1), _mm256_max_ps(n2, tmin));
        const __m256 exitD = _mm256_min_ps(_mm256_min_ps(f0, f1), _mm256_min_ps(f2, tmax));
        mask = uint32_t(_mm256_movemask_ps(_mm256_cmp_ps(entry, exitD, _CMP_LE_OQ)));
        {
          // An empty slot holds x bytes (255, 0). Rounding can still enter
          // its inverted box for a far ray, and its implicit child unit holds
          // other records: slots whose low byte lies above the high one are
          // never entered.
          uint64_t lo, hi;
          std::memcpy(&lo, node + 16, 8);
          std::memcpy(&hi, node + 24, 8);
          const __m128i l = _mm_cvtsi64_si128(int64_t(lo)), h = _mm_cvtsi64_si128(int64_t(hi));
          mask &= uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(l, h), h))) & 0xFFu;
        }
        const uint32_t firstChild = 8 * next + 1;
        if (mask & (mask - 1)) {
          // More than one child entered: the ones not visited next are
          // visited later, so start fetching them now.
          for (uint32_t m = mask; m; m &= m - 1)
            _mm_prefetch(reinterpret_cast<const char*>(nodes + uint64_t(firstChild + uint32_t(__builtin_ctz(m))) * 64),
                         _MM_HINT_T0);
        } else if (mask) {
          next = firstChild + uint32_t(__builtin_ctz(mask));
          continue;
        }
        index = _mm256_add_epi32(_mm256_set1_epi32(int32_t(firstChild)), laneIota);
      } else {
        const __m128 tmax4 = _mm_set1_ps(ray.limit);
        auto slab = [&](uint32_t offset, uint32_t a, __m256 r, __m256 o) {
          const __m128 stored = _mm_broadcast_ss(reinterpret_cast<const float*>(node + 4 * a));
          const __m128 origin = _mm_broadcast_ss(reinterpret_cast<const float*>(node + 12 + 4 * a));
          uint32_t bytes;
          std::memcpy(&bytes, node + offset, 4);
          const __m128 b = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(int32_t(bytes))));
          const __m128 plane = _mm_fnmadd_ps(b, stored, origin);
          return _mm_fmsub_ps(plane, _mm256_castps256_ps128(r), _mm256_castps256_ps128(o));
        };
        const __m128 n0 = slab(narrowNear0, 0, rcp0, orc0), f0 = slab(narrowFar0, 0, rcp0, orc0);
        const __m128 n1 = slab(narrowNear1, 1, rcp1, orc1), f1 = slab(narrowFar1, 1, rcp1, orc1);
        const __m128 n2 = slab(narrowNear2, 2, rcp2, orc2), f2 = slab(narrowFar2, 2, rcp2, orc2);
        const __m128 entry4 = _mm_max_ps(_mm_max_ps(n0, n1), _mm_max_ps(n2, _mm256_castps256_ps128(tmin)));
        const __m128 exit4 = _mm_min_ps(_mm_min_ps(f0, f1), _mm_min_ps(f2, tmax4));
        const __m128i child = _mm_loadu_si128(reinterpret_cast<const __m128i*>(node + 48));
        const __m128 valid = _mm_andnot_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(child, _mm_setzero_si128())),
                                           _mm_cmp_ps(entry4, exit4, _CMP_LE_OQ));
        mask = uint32_t(_mm_movemask_ps(valid));
        entry = _mm256_castps128_ps256(entry4);
        index = _mm256_castsi128_si256(child);
      }

      const uint32_t count = uint32_t(__builtin_popcount(mask));
      if (count == 0) {
        // nothing entered: pop below
      } else if (count == 1) {
        const uint32_t lane = uint32_t(__builtin_ctz(mask));
        if (narrow)
          std::memcpy(&next, node + 48 + 4 * lane, 4);
        else
          next = 8 * next + 1 + lane;
        continue;
      } else if constexpr (kOrder == WalkOrder::Lane) {
        const uint32_t lowest = uint32_t(__builtin_ctz(mask));
        uint32_t rest = mask & (mask - 1);
        const uint32_t room = PushRoom(sp, count - 1, kCapacity);
        // When short of room, the lowest of the stacked lanes are dropped.
        for (uint32_t skip = count - 1 - room; skip > 0; --skip) rest &= rest - 1;
        if (!narrow) {
          // Eight-child nodes keep their children at consecutive slots.
          const uint32_t firstChild = 8 * next + 1;
          while (rest) {
            stack[sp++].node = firstChild + uint32_t(__builtin_ctz(rest));
            rest &= rest - 1;
          }
          next = firstChild + lowest;
          continue;
        }
        alignas(32) uint32_t idx[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(idx), index);
        while (rest) {
          stack[sp++].node = idx[__builtin_ctz(rest)];
          rest &= rest - 1;
        }
        next = idx[lowest];
        continue;
      } else {
        next = NearestOrder<kPairRule>(entry, index, mask, count, !narrow, stack, &sp, kCapacity);
        continue;
      }
    }
    // Pop.
    if constexpr (kOrder == WalkOrder::NearestCulled) {
      for (;;) {
        if (sp == 0) return;
        const TraversalStackEntry& e = stack[--sp];
        if (e.distance < ray.limit) {
          next = e.node;
          break;
        }
      }
    } else {
      if (sp == 0) return;
      next = stack[--sp].node;
    }
  }
}
