#pragma once
// Sum trees: a normalised cumulative table of n entries laid out as an
// implicit d-ary search tree, so that a sample finds its bin with one node
// of d side-by-side values per level.
//
// Levels are stored root first, each level's nodes of d floats one after
// another, the leaf level last. Leaf node j holds cumulative entries
// j*d .. j*d+d-1. Every level above has the smallest power of d nodes not
// below ceil(nodes below / d); entry c of a node is the last cumulative value
// of its child c. Entries beyond the table, and nodes of a level beyond those
// that cover it, hold 1e30, which no sample reaches.
#include <immintrin.h>

#include <cstdint>

inline constexpr float kSumTreeFill = 1e30f;  // 0x7149F2CA

// Floats of the tree over n entries with degree d: d when n <= d, else
// d * (ceil(n/d) + 1 + d + ... + d^(k-2)) with d^k the first power >= n.
// 0 when no such tree exists (d < 1, or d = 1 with n > 1).
int64_t SearchTreeSize(int64_t n, int32_t d);

// Builds the tree over `cdf` (n entries) into `output`, or into a new
// region of committed memory (release with platform::VirtualRelease) when
// output is null. `output` may be the cumulative table's own storage with
// the entries placed at the leaf offset already. Writes the number of levels
// and the leaf level's entry offset. Null when n <= 0, d < 2 and n > d, the
// tree would exceed 2^31 - 1 floats, or memory is refused.
float* BuildSumTree(const float* cdf, int32_t n, int32_t d, float* output, int32_t reserved, int32_t* outLevels,
                    int32_t* outLeafOffset);

// The descent for u in [0, 1): in each node count the entries strictly below
// u and go to that child; at the leaf level node * D + count is the bin. The
// bin's bounds are its leaf entry and the one before it (0 for bin 0).
// Samples above 1 (or not a number) are taken as 1: with the table's last
// entry at 1, as every builder leaves it, no entry of a filled node is then
// ever counted, so the descent cannot leave the table.
template <int D>
inline int32_t SumTreeFindBin(const float* tree, int32_t levels, int32_t n, float u) {
  u = u <= 1.0f ? u : 1.0f;
  int64_t node = 0;
  int64_t offset = 0;
  int64_t levelNodes = 1;
  for (int32_t l = 0; l < levels; ++l) {
    const float* e = tree + offset + node * D;
    int32_t c;
    if constexpr (D == 16) {
      const __m256 v = _mm256_set1_ps(u);
      const uint32_t lo = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(e), v, _CMP_LT_OQ)));
      const uint32_t hi =
          static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(e + 8), v, _CMP_LT_OQ)));
      c = _mm_popcnt_u32(lo | (hi << 8));
    } else {
      c = 0;
      for (int i = 0; i < D; ++i) c += e[i] < u ? 1 : 0;
    }
    if (c > D - 1) c = D - 1;
    node = node * D + c;
    offset += levelNodes * D;
    levelNodes *= D;
  }
  return node < n ? static_cast<int32_t>(node) : n - 1;
}
