#include "VemoTracer/util/SumTree.h"

#include <cstring>
#include <limits>

#include "platform/VirtualMemory.h"

namespace {

constexpr int kMaxLevels = 64;

// Level node counts, leaves first; the number of levels.
int32_t LevelSizes(int64_t n, int64_t d, int64_t sizes[kMaxLevels]) {
  int32_t levels = 0;
  int64_t nodes = (n + d - 1) / d;
  sizes[levels++] = nodes;
  while (nodes > 1) {
    const int64_t need = (nodes + d - 1) / d;
    int64_t p = 1;
    while (p < need) p *= d;
    nodes = p;
    sizes[levels++] = nodes;
  }
  return levels;
}

}  // namespace

int64_t SearchTreeSize(int64_t n, int32_t d) {
  if (d < 1) return 0;
  if (n <= d) return d;
  if (d == 1 || n > (int64_t{1} << 60)) return 0;
  const int64_t leaves = (n + d - 1) / d;
  // d^0 + ... + d^(k-2): one term for every power d^1 .. d^(k-1) below n.
  int64_t sum = 0;
  int64_t term = 1;
  for (int64_t power = d; power < n;) {
    sum += term;
    term *= d;
    if (power > std::numeric_limits<int64_t>::max() / d) break;  // the next power passes n
    power *= d;
  }
  return int64_t{d} * (leaves + sum);
}

float* BuildSumTree(const float* cdf, int32_t n, int32_t d, float* output, int32_t, int32_t* outLevels,
                    int32_t* outLeafOffset) {
  if (n <= 0 || cdf == nullptr) return nullptr;
  const int64_t total = SearchTreeSize(n, d);
  if (total <= 0 || total > std::numeric_limits<int32_t>::max()) return nullptr;

  int64_t sizes[kMaxLevels];
  const int32_t levels = LevelSizes(n, d, sizes);
  int64_t offsets[kMaxLevels];  // entry offset of level i (leaves first)
  int64_t at = total;
  for (int32_t i = 0; i < levels; ++i) {
    at -= sizes[i] * d;
    offsets[i] = at;
  }

  float* out = output;
  if (out == nullptr) {
    out = static_cast<float*>(platform::VirtualAllocCommit(static_cast<size_t>(total) * sizeof(float)));
    if (out == nullptr) return nullptr;
  }

  // The leaf level first: the inner levels lie in front of it, so a table
  // that already sits at the leaf offset is read intact below.
  float* leaves = out + offsets[0];
  if (leaves != cdf) std::memmove(leaves, cdf, static_cast<size_t>(n) * sizeof(float));
  for (int64_t i = n; i < sizes[0] * d; ++i) leaves[i] = kSumTreeFill;

  int64_t childSpan = d;  // cumulative entries under one node of the level below
  for (int32_t l = 1; l < levels; ++l) {
    float* level = out + offsets[l];
    const int64_t entries = sizes[l] * d;
    for (int64_t ci = 0; ci < entries; ++ci) {
      const int64_t first = ci * childSpan;
      if (first >= n) {
        level[ci] = kSumTreeFill;
      } else {
        const int64_t last = (ci + 1) * childSpan - 1;
        level[ci] = leaves[last < n ? last : n - 1];
      }
    }
    childSpan *= d;
  }
  if (outLevels) *outLevels = levels;
  if (outLeafOffset) *outLeafOffset = static_cast<int32_t>(offsets[0]);
  return out;
}
