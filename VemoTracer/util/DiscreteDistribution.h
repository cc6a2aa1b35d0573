#pragma once
// Discrete distributions: a piecewise-constant density over the unit square
// (cube) made from an importance function, sampled with one uniform point and
// evaluated at any point.
//
// Two trees share the cells: the spatial (importance) tree, whose leaf k is
// cell k of the domain, and the warp tree, whose leaf k has an area (volume)
// proportional to cell k's weight. A draw descends the warp tree with a
// uniform point u to cell k; if k's density is 0 the draw is rejected;
// otherwise s = clamp((u - warp corner) * inverse warp size, 0, 1) and the
// point is clamp(spatial corner + spatial size * s, 0, 1), of density
// `density`. Evaluation descends the spatial tree and reads the cell's
// density. Split words are in signed form in 2-D and axis form in 3-D.
//
// Everything a query reads lies in one block: the per-cell records, then the
// warp tree's nodes, then the spatial tree's nodes.
#include <cstdint>

#include "VemoTracer/util/CompactKdTree.h"
#include "VemoTracer/util/ISampler.h"

struct DistributionCell2D {
  float warpCell[4];          // x0, y0, w, h
  float inverseWarpSize[2];   // 1/w, 1/h; 0 unless w*h > 0
  float spatialCell[4];       // x0, y0, w, h
  float inverseSpatialSize[2];
  float density[4];           // warp area / spatial area in every lane
};
static_assert(sizeof(DistributionCell2D) == 64);

struct DistributionCell3D {
  float warpCorner[4];        // (x, y, z, 0)
  float warpSize[4];          // (x, y, z, 1)
  float inverseWarpSize[4];   // per lane, 0 in lanes of size 0; all 0 unless the volume is above 0
  float spatialCorner[4];
  float spatialSize[4];
  float inverseSpatialSize[4];
  float density[4];           // warp volume / spatial volume in every lane
};
static_assert(sizeof(DistributionCell3D) == 112);

struct DiscreteDistribution {
  CompactKdNode* spatialNodes = nullptr;  // inside the block
  CompactKdNode* warpNodes = nullptr;
  void* block = nullptr;                  // whole committed pages; null when empty
  int32_t spatialRoot = kCompactKdEmptyRoot;
  int32_t warpRoot = kCompactKdEmptyRoot;
  int32_t blockSize = 0;
  float total = 0.0f;    // integral estimate of the importance, before the floor
  int32_t useCount = 0;  // holders sharing the block

  bool Empty() const { return block == nullptr; }
  template <class Cell>
  const Cell* Cells() const {
    return static_cast<const Cell*>(block);
  }
};

// Both builders: `n` cells wanted (2 to 32,767); every non-zero cell weight
// is raised to at least total / (n * factor). The total is written to
// *outTotal (may be null) and to the distribution. A total not above 0 is no
// failure: the call returns true with an empty distribution. On failure the
// distribution is empty.
bool BuildDistribution(DiscreteDistribution* dist, ISampler* importance, int32_t n, int32_t unused,
                       float* outTotal, float factor);
bool BuildDiscreteDistributionParallel(DiscreteDistribution* dist, ISampler* importance, int32_t n,
                                       int32_t threadCount, float* outTotal, float factor);

// Drops this holder's share: releases the block when no holder is left and
// leaves the distribution empty with a total of 0.
void ResetDistribution(DiscreteDistribution* dist);
