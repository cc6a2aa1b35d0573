#include "VemoTracer/util/DiscreteDistribution.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "VemoTracer/util/ImportanceTree.h"
#include "VemoTracer/util/WarpTree.h"
#include "platform/VirtualMemory.h"
#include "shared/memory/Pool.h"

namespace {

// The build's temporary arrays and trees, released on every path out.
struct BuildScratch {
  float* weights = nullptr;
  float* inverseMeasures = nullptr;
  float* warpAreas = nullptr;
  float* spatialCells = nullptr;
  WeightPair* pairs = nullptr;
  float* warpCells = nullptr;
  CompactKdTree spatial;
  CompactKdTree warp;

  BuildScratch() = default;
  BuildScratch(const BuildScratch&) = delete;
  BuildScratch& operator=(const BuildScratch&) = delete;
  ~BuildScratch() {
    for (void* p : {static_cast<void*>(weights), static_cast<void*>(inverseMeasures),
                    static_cast<void*>(warpAreas), static_cast<void*>(spatialCells), static_cast<void*>(pairs),
                    static_cast<void*>(warpCells)})
      PoolFreeIfAny(p);
    CompactKdTree::Free(&spatial);
    CompactKdTree::Free(&warp);
  }

  bool Allocate(size_t n, size_t cellFloats, bool areas) {
    weights = static_cast<float*>(PoolAllocGlobal(n * sizeof(float), 1));
    inverseMeasures = static_cast<float*>(PoolAllocGlobal(n * sizeof(float), 1));
    warpAreas = areas ? static_cast<float*>(PoolAllocGlobal(n * sizeof(float), 1)) : nullptr;
    spatialCells = static_cast<float*>(PoolAllocGlobal(n * cellFloats * sizeof(float), 1));
    pairs = static_cast<WeightPair*>(PoolAllocGlobal(n * sizeof(WeightPair), 1));
    warpCells = static_cast<float*>(PoolAllocGlobal(n * cellFloats * sizeof(float), 1));
    return weights && inverseMeasures && (warpAreas || !areas) && spatialCells && pairs && warpCells;
  }
};

inline float Reciprocal(float x) { return x != 0.0f ? 1.0f / x : 0.0f; }

void FillCell2D(DistributionCell2D& c, const float* warp, const float* spatial) {
  std::memcpy(c.warpCell, warp, sizeof(c.warpCell));
  std::memcpy(c.spatialCell, spatial, sizeof(c.spatialCell));
  const float warpArea = warp[2] * warp[3];
  const float spatialArea = spatial[2] * spatial[3];
  if (warpArea > 0.0f) {
    c.inverseWarpSize[0] = 1.0f / warp[2];
    c.inverseWarpSize[1] = 1.0f / warp[3];
  }
  if (spatialArea > 0.0f) {
    c.inverseSpatialSize[0] = 1.0f / spatial[2];
    c.inverseSpatialSize[1] = 1.0f / spatial[3];
    const float d = warpArea / spatialArea;
    for (float& v : c.density) v = d;
  }
}

// Boxes are lower corner (x, y, z, 0) then upper corner (x, y, z, 1).
void FillCell3D(DistributionCell3D& c, const float* warp, const float* spatial) {
  for (int i = 0; i < 4; ++i) {
    c.warpCorner[i] = warp[i];
    c.warpSize[i] = warp[4 + i] - warp[i];
    c.spatialCorner[i] = spatial[i];
    c.spatialSize[i] = spatial[4 + i] - spatial[i];
  }
  const float warpVolume = c.warpSize[0] * c.warpSize[1] * c.warpSize[2];
  const float spatialVolume = c.spatialSize[0] * c.spatialSize[1] * c.spatialSize[2];
  if (warpVolume > 0.0f)
    for (int i = 0; i < 4; ++i) c.inverseWarpSize[i] = Reciprocal(c.warpSize[i]);
  if (spatialVolume > 0.0f) {
    for (int i = 0; i < 4; ++i) c.inverseSpatialSize[i] = Reciprocal(c.spatialSize[i]);
    const float d = warpVolume / spatialVolume;
    for (float& v : c.density) v = d;
  }
}

bool Build(DiscreteDistribution* dist, ISampler* importance, int32_t n, int32_t threadCount, float* outTotal,
           float factor, bool threeD) {
  ResetDistribution(dist);
  if (outTotal) *outTotal = 0.0f;
  if (n < 2 || n > kCompactKdMaxElements || importance == nullptr) return false;

  const size_t cells = static_cast<size_t>(n);
  const size_t cellFloats = threeD ? 8 : 4;
  BuildScratch s;
  if (!s.Allocate(cells, cellFloats, !threeD)) return false;

  const bool built = threeD ? BuildImportanceTree3D(&s.spatial, importance, s.weights, s.inverseMeasures,
                                                    s.spatialCells, n, threadCount)
                            : BuildImportanceTree2D(&s.spatial, importance, s.weights, s.inverseMeasures,
                                                    s.spatialCells, n);
  if (!built) return false;

  // A cell whose estimate is negative or not a number gets no share of the
  // samples rather than poisoning the total.
  float total = 0.0f;
  for (size_t k = 0; k < cells; ++k) {
    if (!(s.weights[k] >= 0.0f)) s.weights[k] = 0.0f;
    total += s.weights[k];
  }
  if (outTotal) *outTotal = total;
  dist->total = total;
  if (!std::isfinite(total)) return false;  // no proportion of an infinite total is meaningful

  // The floor keeps every cell the importance tree saw as non-zero reachable.
  if (factor > 0.0f) {
    const float floor = total / (static_cast<float>(n) * factor);
    for (size_t k = 0; k < cells; ++k)
      if (s.weights[k] > 0.0f && s.weights[k] < floor) s.weights[k] = floor;
  }
  for (size_t k = 0; k < cells; ++k) s.pairs[k] = WeightPair{s.weights[k], static_cast<int32_t>(k)};
  if (!(total > 0.0f)) return true;

  const bool warped = threeD ? BuildCompactWarpTree3D(&s.warp, s.pairs, n, threadCount, s.warpCells)
                             : BuildCompactWarpTree2D(&s.warp, s.pairs, n, 0, s.warpAreas, s.warpCells);
  if (!warped) return false;

  const size_t recordSize = threeD ? sizeof(DistributionCell3D) : sizeof(DistributionCell2D);
  const uint64_t size = uint64_t{cells} * recordSize +
                        sizeof(CompactKdNode) * (uint64_t(s.warp.count) + uint64_t(s.spatial.count));
  if (size == 0 || size > uint64_t{std::numeric_limits<int32_t>::max()}) return false;
  auto* block = static_cast<uint8_t*>(platform::VirtualAllocCommit(size));
  if (block == nullptr) return false;
  std::memset(block, 0, size);

  if (threeD) {
    auto* rec = reinterpret_cast<DistributionCell3D*>(block);
    for (size_t k = 0; k < cells; ++k) FillCell3D(rec[k], s.warpCells + 8 * k, s.spatialCells + 8 * k);
  } else {
    auto* rec = reinterpret_cast<DistributionCell2D*>(block);
    for (size_t k = 0; k < cells; ++k) FillCell2D(rec[k], s.warpCells + 4 * k, s.spatialCells + 4 * k);
  }
  auto* warpNodes = reinterpret_cast<CompactKdNode*>(block + cells * recordSize);
  auto* spatialNodes = warpNodes + s.warp.count;
  if (s.warp.count > 0) std::memcpy(warpNodes, s.warp.nodes, sizeof(CompactKdNode) * size_t(s.warp.count));
  if (s.spatial.count > 0)
    std::memcpy(spatialNodes, s.spatial.nodes, sizeof(CompactKdNode) * size_t(s.spatial.count));

  dist->block = block;
  dist->blockSize = static_cast<int32_t>(size);
  dist->useCount = 1;
  dist->warpNodes = s.warp.count > 0 ? warpNodes : nullptr;
  dist->spatialNodes = s.spatial.count > 0 ? spatialNodes : nullptr;
  dist->warpRoot = s.warp.root;
  dist->spatialRoot = s.spatial.root;
  return true;
}

}  // namespace

bool BuildDistribution(DiscreteDistribution* dist, ISampler* importance, int32_t n, int32_t, float* outTotal,
                       float factor) {
  return Build(dist, importance, n, 1, outTotal, factor, false);
}

bool BuildDiscreteDistributionParallel(DiscreteDistribution* dist, ISampler* importance, int32_t n,
                                       int32_t threadCount, float* outTotal, float factor) {
  return Build(dist, importance, n, threadCount, outTotal, factor, true);
}

void ResetDistribution(DiscreteDistribution* dist) {
  dist->spatialNodes = nullptr;
  dist->warpNodes = nullptr;
  dist->spatialRoot = kCompactKdEmptyRoot;
  dist->warpRoot = kCompactKdEmptyRoot;
  if (dist->block != nullptr) {
    if (--dist->useCount <= 0) platform::VirtualRelease(dist->block);
    dist->block = nullptr;
    dist->blockSize = 0;
  }
  dist->total = 0.0f;
}
