#include "VemoTracer/util/ImportanceTree.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "platform/SpinLock.h"
#include "shared/memory/Pool.h"
#include "shared/memory/ThreadAllocator.h"

namespace {

constexpr float kNoCost = 1e30f;
constexpr float kFlatRatio = 0.984375f;  // 63/64
constexpr float kMinExtent2D = 1.0f / 64.0f;
constexpr float kMinExtent3D = 1.0f / 256.0f;
constexpr int kGrid2D = 16;
constexpr int kMaxGrid3D = 64;
constexpr int kLeafGrid3D = 8;

// 1/k, so that the search multiplies where it would divide.
struct Reciprocals {
  float v[kMaxGrid3D + 1];
  constexpr Reciprocals() : v() {
    v[0] = 0.0f;
    for (int k = 1; k <= kMaxGrid3D; ++k) v[k] = 1.0f / static_cast<float>(k);
  }
};
constexpr Reciprocals kRecip;

inline float HorizontalSum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Sum of |v - mean| over `blocks` runs of `len` floats (a multiple of 16),
// `stride` floats apart.
float AbsDeviation(const float* data, int32_t blocks, int64_t stride, int32_t len, float mean) {
  const __m256 m = _mm256_set1_ps(mean);
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  for (int32_t b = 0; b < blocks; ++b) {
    const float* p = data + b * stride;
    for (int32_t i = 0; i < len; i += 16) {
      acc0 = _mm256_add_ps(acc0, _mm256_andnot_ps(signBit, _mm256_sub_ps(_mm256_loadu_ps(p + i), m)));
      acc1 = _mm256_add_ps(acc1, _mm256_andnot_ps(signBit, _mm256_sub_ps(_mm256_loadu_ps(p + i + 8), m)));
    }
  }
  return HorizontalSum(_mm256_add_ps(acc0, acc1));
}

// The slices across one axis as the search reads them: slice s is, in each
// of `blocks` blocks `blockStride` floats apart, the run of `sliceLen`
// floats at s * sliceLen.
struct SliceLayout {
  const float* data;
  const float* sliceSums;
  int32_t slices;
  int32_t sliceLen;
  int32_t blocks;
  int64_t blockStride;
  float perSample;  // 1 / samples per slice (a power of two)
};

struct Cut {
  float cost = kNoCost;
  int32_t axis = -1;
  int32_t k = 0;
  float devLower = 0.0f;
  float devUpper = 0.0f;
};

// Candidate k keeps slices 0..k below the plane and k+1..n-1 above it.
// Only strictly cheaper candidates replace the best, so lower planes and
// earlier axes win ties.
void SearchAxis(const SliceLayout& s, int32_t axis, float* devUpper, Cut& best) {
  const int32_t n = s.slices;
  float sum = 0.0f;
  for (int32_t k = n - 2; k >= 1; --k) {
    sum += s.sliceSums[k + 1];
    const int32_t upper = n - 1 - k;
    const float mean = sum * kRecip.v[upper] * s.perSample;
    devUpper[k] = AbsDeviation(s.data + static_cast<int64_t>(k + 1) * s.sliceLen, s.blocks, s.blockStride,
                               upper * s.sliceLen, mean);
  }
  sum = s.sliceSums[0];
  for (int32_t k = 1; k <= n - 2; ++k) {
    sum += s.sliceSums[k];
    const float mean = sum * kRecip.v[k + 1] * s.perSample;
    const float devLower = AbsDeviation(s.data, s.blocks, s.blockStride, (k + 1) * s.sliceLen, mean);
    const float cost = devLower + devUpper[k];
    if (cost < best.cost) {
      best.cost = cost;
      best.axis = axis;
      best.k = k;
      best.devLower = devLower;
      best.devUpper = devUpper[k];
    }
  }
}

// The children's priorities; the upper part's deviation is divided by its
// slice count plus two.
void ChildPriorities(const Cut& c, int32_t n, float measure0, float measure1, float* p0, float* p1) {
  *p0 = measure0 * c.devLower / static_cast<float>(c.k + 1);
  *p1 = measure1 * c.devUpper / static_cast<float>(n - c.k + 1);
}

// Every build node comes from a bank local to the build and goes with it.
class NodeBank {
 public:
  explicit NodeBank(uint32_t blockSize) : bank_(blockSize, false) {}
  ~NodeBank() { ThreadAllocatorArrayDestroy(&bank_); }
  NodeBank(const NodeBank&) = delete;
  NodeBank& operator=(const NodeBank&) = delete;

  template <class Node>
  Node* New() {
    void* p = ThreadAllocAlloc(&bank_);
    if (p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(Node));
    Node* n = static_cast<Node*>(p);
    n->element = -1;
    n->number = -1;
    return n;
  }

 private:
  ThreadAllocatorArray bank_;
};

// Picks the leaf of highest priority, the newest on ties. The scan starts
// from the root, whose -1 after its cut any leaf beats; an interior choice
// therefore means no leaf has a usable priority, and refining stops (null).
template <class Node>
Node* ChooseCell(Node* head, Node* root) {
  Node* choice = root;
  for (Node* n = head; n != nullptr; n = n->next)
    if (n->priority >= 0.0f && n->priority > choice->priority) choice = n;
  return choice->child0 != nullptr ? nullptr : choice;
}

// ---------------------------------------------------------------- 2-D ----

struct Node2D : BuildNode {
  float x0, y0, w, h;
  float priority;  // -1 once interior
  Node2D* next;    // node list, newest first
};

struct Grid2D {
  alignas(32) float byX[kGrid2D * kGrid2D];  // column i (fixed x) at i * 16
  alignas(32) float byY[kGrid2D * kGrid2D];  // row j (fixed y) at j * 16
  float columnSums[kGrid2D];
  float rowSums[kGrid2D];
  float smallest;
  float largest;
  float total;
};

void SampleGrid2D(ISampler* importance, const Node2D& c, Grid2D& g) {
  const float dx = c.w / kGrid2D;
  const float dy = c.h / kGrid2D;
  const __m128 footprint = _mm_setr_ps(dx, 0.0f, 0.0f, dy);
  std::memset(g.columnSums, 0, sizeof(g.columnSums));
  std::memset(g.rowSums, 0, sizeof(g.rowSums));
  float lo = std::numeric_limits<float>::infinity();
  float hi = -lo;
  float total = 0.0f;
  for (int j = 0; j < kGrid2D; ++j) {
    const float y = c.y0 + static_cast<float>(j) * dy;
    for (int i = 0; i < kGrid2D; ++i) {
      const float x = c.x0 + static_cast<float>(i) * dx;
      const float v = importance->Importance(_mm_setr_ps(x, y, 0.0f, 0.0f), footprint, nullptr, 0);
      g.byX[i * kGrid2D + j] = v;
      g.byY[j * kGrid2D + i] = v;
      g.columnSums[i] += v;
      g.rowSums[j] += v;
      lo = std::min(v, lo);  // a NaN sample is passed over
      hi = std::max(v, hi);
      total += v;
    }
  }
  g.smallest = lo;
  g.largest = hi;
  g.total = total;
}

void CutCell2D(Node2D* cell, const Cut& cut, Node2D* c0, Node2D* c1) {
  const float f = static_cast<float>(cut.k + 1) / kGrid2D;
  *c0 = *cell;
  *c1 = *cell;
  c0->child0 = c0->child1 = c1->child0 = c1->child1 = nullptr;
  c0->element = c1->element = -1;
  c0->number = c1->number = -1;
  if (cut.axis == 0) {
    const float fw = f * cell->w;
    c0->w = fw;
    c1->x0 = cell->x0 + fw;
    c1->w = cell->w - fw;
  } else {
    const float fh = f * cell->h;
    c0->h = fh;
    c1->y0 = cell->y0 + fh;
    c1->h = cell->h - fh;
  }
  cell->split = MakeSignedSplit(static_cast<uint32_t>(cut.axis), f);
  cell->child0 = c0;
  cell->child1 = c1;
  cell->priority = -1.0f;
}

}  // namespace

uint32_t ImportanceCutAxes2D(float w, float h) {
  const bool x = h < 2.0f * w && w >= kMinExtent2D;
  const bool y = x ? (w < 2.0f * h && h >= kMinExtent2D) : true;
  return (x ? 1u : 0u) | (y ? 2u : 0u);
}

uint32_t ImportanceCutAxes3D(const float extent[3]) {
  const float m = std::max(extent[0], std::max(extent[1], extent[2]));
  uint32_t mask = 0;
  for (int a = 0; a < 3; ++a)
    if (2.0f * extent[a] > m && extent[a] >= kMinExtent3D) mask |= 1u << a;
  if (mask == 0) mask = extent[0] == m ? 1u : extent[1] == m ? 2u : 4u;
  return mask;
}

bool BuildImportanceTree2D(CompactKdTree* tree, ISampler* importance, float* weights, float* inverseAreas,
                           float* rects, int32_t count) {
  CompactKdTree::Free(tree);
  // Nothing can be written for a count below 1.
  if (count > kCompactKdMaxElements || count < 1 || importance == nullptr) return false;
  const size_t n = static_cast<size_t>(count);
  if (weights) std::memset(weights, 0, n * sizeof(float));
  if (inverseAreas) std::memset(inverseAreas, 0, n * sizeof(float));
  if (rects) std::memset(rects, 0, n * 4 * sizeof(float));

  NodeBank bank(sizeof(Node2D));
  Node2D* root = bank.New<Node2D>();
  if (root == nullptr) return false;
  root->x0 = root->y0 = 0.0f;
  root->w = root->h = 1.0f;
  root->priority = 0.0f;
  Node2D* head = root;

  Grid2D grid;
  float devUpper[kGrid2D];
  int32_t leaves = 1;
  while (leaves < count) {
    Node2D* cell = ChooseCell(head, root);
    if (cell == nullptr) break;
    const uint32_t axes = ImportanceCutAxes2D(cell->w, cell->h);
    SampleGrid2D(importance, *cell, grid);
    if (leaves > 1 && grid.smallest >= kFlatRatio * grid.largest) break;

    Cut best;
    if (axes & 1u) {
      SliceLayout s{grid.byX, grid.columnSums, kGrid2D, kGrid2D, 1, 0, 1.0f / kGrid2D};
      SearchAxis(s, 0, devUpper, best);
    }
    if (axes & 2u) {
      SliceLayout s{grid.byY, grid.rowSums, kGrid2D, kGrid2D, 1, 0, 1.0f / kGrid2D};
      SearchAxis(s, 1, devUpper, best);
    }
    const bool searched = best.axis >= 0;
    if (!searched) {  // samples that are not finite: a fixed cut, no priority
      best.axis = 0;
      best.k = kGrid2D / 2;
    }

    Node2D* c0 = bank.New<Node2D>();
    Node2D* c1 = bank.New<Node2D>();
    if (c0 == nullptr || c1 == nullptr) return false;
    CutCell2D(cell, best, c0, c1);
    if (searched) {
      ChildPriorities(best, kGrid2D, c0->w * c0->h, c1->w * c1->h, &c0->priority, &c1->priority);
    } else {
      c0->priority = c1->priority = 0.0f;
    }
    c1->next = head;
    c0->next = c1;
    head = c0;
    ++leaves;
  }

  // Final pass: number the leaves in list order and estimate their integrals.
  int32_t element = 0;
  for (Node2D* nd = head; nd != nullptr; nd = nd->next) {
    if (nd->priority < 0.0f) {
      nd->element = -1;
      continue;
    }
    const int32_t e = element++;
    nd->element = e;
    SampleGrid2D(importance, *nd, grid);
    const float area = nd->w * nd->h;
    if (weights) weights[e] = area * grid.total / 256.0f;
    if (inverseAreas) inverseAreas[e] = area > 0.0f ? 1.0f / area : 0.0f;
    if (rects) {
      float* r = rects + static_cast<size_t>(e) * 4;
      r[0] = nd->x0;
      r[1] = nd->y0;
      r[2] = nd->w;
      r[3] = nd->h;
    }
  }
  if (root->child0 == nullptr) return false;
  return CompactKdTreeFromBuildNodes(tree, root);
}

// ---------------------------------------------------------------- 3-D ----

namespace {

struct Node3D : BuildNode {
  alignas(16) float lo[4];  // (x, y, z, 0)
  float hi[4];              // (x, y, z, 1)
  float priority;
  Node3D* next;
};

constexpr int64_t kMaxSamples3D = int64_t{kMaxGrid3D} * kMaxGrid3D * kMaxGrid3D;

// The 3-D search's scratch, one pool block per build.
struct alignas(64) Scratch3D {
  float byZ[kMaxSamples3D];  // (z * ny + y) * nx + x: z- and y-slices in runs
  float byX[kMaxSamples3D];  // (x * ny + y) * nz + z: x-slices whole
  float coord[3][kMaxGrid3D];
  float sliceSums[3][kMaxGrid3D];
  float smallest;
  float largest;
  std::atomic<uint8_t> flag;
};

int32_t SamplesAlong(float extent) { return extent > 0.5f ? 64 : extent > 0.25f ? 32 : 16; }

// Samples the cell's grid on T threads; thread t takes the z-slices t, t + T, ...
void SampleGrid3D(ISampler* importance, const Node3D& c, const int32_t n[3], Scratch3D& s, int32_t threads) {
  float step[3];
  for (int a = 0; a < 3; ++a) {
    const float e = c.hi[a] - c.lo[a];
    step[a] = e / static_cast<float>(n[a]);
    for (int32_t i = 0; i < n[a]; ++i) s.coord[a][i] = c.lo[a] + static_cast<float>(i) * step[a];
  }
  std::memset(s.sliceSums, 0, sizeof(s.sliceSums));
  s.smallest = std::numeric_limits<float>::infinity();
  s.largest = -std::numeric_limits<float>::infinity();
  s.flag.store(0, std::memory_order_relaxed);
  const __m128 footprint = _mm_setr_ps(step[0], step[1], step[2], 0.0f);
  const int32_t nx = n[0], ny = n[1], nz = n[2];

#pragma omp parallel num_threads(threads)
  {
    const int32_t t = omp_get_thread_num();
    const int32_t team = omp_get_num_threads();
    float sums[3][kMaxGrid3D] = {};
    float lo = std::numeric_limits<float>::infinity();
    float hi = -lo;
    for (int32_t z = t; z < nz; z += team) {
      for (int32_t y = 0; y < ny; ++y) {
        float* rowZ = s.byZ + (static_cast<int64_t>(z) * ny + y) * nx;
        for (int32_t x = 0; x < nx; ++x) {
          const __m128 p = _mm_setr_ps(s.coord[0][x], s.coord[1][y], s.coord[2][z], 0.0f);
          const float v = importance->Importance(p, footprint, nullptr, t);
          rowZ[x] = v;
          s.byX[(static_cast<int64_t>(x) * ny + y) * nz + z] = v;
          sums[0][x] += v;
          sums[1][y] += v;
          sums[2][z] += v;
          lo = std::min(v, lo);
          hi = std::max(v, hi);
        }
      }
    }
    platform::SpinAcquire(s.flag);
    for (int a = 0; a < 3; ++a)
      for (int32_t i = 0; i < n[a]; ++i) s.sliceSums[a][i] += sums[a][i];
    s.smallest = std::min(lo, s.smallest);
    s.largest = std::max(hi, s.largest);
    platform::SpinRelease(s.flag);
  }
}

void CutCell3D(Node3D* cell, const Cut& cut, int32_t slices, Node3D* c0, Node3D* c1) {
  const int a = cut.axis;
  const float f = static_cast<float>(cut.k + 1) / static_cast<float>(slices);
  // The plane as the descent computes it, so that the boxes and the tree agree.
  const float plane = std::fma(f, cell->hi[a] - cell->lo[a], cell->lo[a]);
  *c0 = *cell;
  *c1 = *cell;
  c0->child0 = c0->child1 = c1->child0 = c1->child1 = nullptr;
  c0->element = c1->element = -1;
  c0->number = c1->number = -1;
  c0->hi[a] = plane;
  c1->lo[a] = plane;
  cell->split = MakeAxisSplit(static_cast<uint32_t>(a), f);
  cell->child0 = c0;
  cell->child1 = c1;
  cell->priority = -1.0f;
}

float Volume(const Node3D& c) { return (c.hi[0] - c.lo[0]) * (c.hi[1] - c.lo[1]) * (c.hi[2] - c.lo[2]); }

// Leaf j is estimated by thread j mod T on an 8 x 8 x 8 grid.
void EvaluateLeaves3D(ISampler* importance, Node3D* head, float* weights, float* inverseVolumes, float* boxes,
                      int32_t threads) {
#pragma omp parallel num_threads(threads)
  {
    const int32_t t = omp_get_thread_num();
    const int32_t team = omp_get_num_threads();
    for (Node3D* nd = head; nd != nullptr; nd = nd->next) {
      if (nd->element < 0 || nd->element % team != t) continue;
      float step[3];
      for (int a = 0; a < 3; ++a) step[a] = (nd->hi[a] - nd->lo[a]) / kLeafGrid3D;
      const __m128 footprint = _mm_setr_ps(step[0], step[1], step[2], 0.0f);
      float sum = 0.0f;
      for (int z = 0; z < kLeafGrid3D; ++z) {
        const float pz = nd->lo[2] + static_cast<float>(z) * step[2];
        for (int y = 0; y < kLeafGrid3D; ++y) {
          const float py = nd->lo[1] + static_cast<float>(y) * step[1];
          for (int x = 0; x < kLeafGrid3D; ++x) {
            const float px = nd->lo[0] + static_cast<float>(x) * step[0];
            sum += importance->Importance(_mm_setr_ps(px, py, pz, 0.0f), footprint, nullptr, t);
          }
        }
      }
      const size_t e = static_cast<size_t>(nd->element);
      const float volume = Volume(*nd);
      if (weights) weights[e] = volume * sum / 512.0f;
      if (inverseVolumes) inverseVolumes[e] = volume > 0.0f ? 1.0f / volume : 0.0f;
      if (boxes) {
        std::memcpy(boxes + e * 8, nd->lo, sizeof(nd->lo));
        std::memcpy(boxes + e * 8 + 4, nd->hi, sizeof(nd->hi));
      }
    }
  }
}

}  // namespace

bool BuildImportanceTree3D(CompactKdTree* tree, ISampler* importance, float* weights, float* inverseVolumes,
                           float* boxes, int32_t count, int32_t threadCount) {
  CompactKdTree::Free(tree);
  if (count > kCompactKdMaxElements || count < 1 || importance == nullptr) return false;
  const int32_t threads = std::max(threadCount, 1);
  const size_t n = static_cast<size_t>(count);
  if (weights) std::memset(weights, 0, n * sizeof(float));
  if (inverseVolumes) std::memset(inverseVolumes, 0, n * sizeof(float));
  if (boxes) std::memset(boxes, 0, n * 8 * sizeof(float));

  NodeBank bank(sizeof(Node3D));
  void* scratchBlock = PoolAllocGlobal(sizeof(Scratch3D), 0);
  if (scratchBlock == nullptr) return false;
  Scratch3D* scratch = new (scratchBlock) Scratch3D;
  struct ScratchGuard {
    Scratch3D* p;
    ~ScratchGuard() { PoolFreeIfAny(p); }
  } guard{scratch};

  Node3D* root = bank.New<Node3D>();
  if (root == nullptr) return false;
  for (int a = 0; a < 3; ++a) root->hi[a] = 1.0f;
  root->hi[3] = 1.0f;
  root->priority = 0.0f;
  Node3D* head = root;

  float devUpper[kMaxGrid3D];
  int32_t leaves = 1;
  while (leaves < count) {
    Node3D* cell = ChooseCell(head, root);
    if (cell == nullptr) break;
    float extent[3];
    int32_t slices[3];
    for (int a = 0; a < 3; ++a) {
      extent[a] = cell->hi[a] - cell->lo[a];
      slices[a] = SamplesAlong(extent[a]);
    }
    const uint32_t axes = ImportanceCutAxes3D(extent);
    SampleGrid3D(importance, *cell, slices, *scratch, threads);
    if (leaves > 1 && scratch->smallest >= kFlatRatio * scratch->largest) break;

    const int32_t nx = slices[0], ny = slices[1], nz = slices[2];
    Cut best;
    if (axes & 1u) {
      SliceLayout s{scratch->byX, scratch->sliceSums[0], nx, ny * nz, 1, 0, 1.0f / static_cast<float>(ny * nz)};
      SearchAxis(s, 0, devUpper, best);
    }
    if (axes & 2u) {
      SliceLayout s{scratch->byZ, scratch->sliceSums[1], ny, nx, nz, int64_t{ny} * nx,
                    1.0f / static_cast<float>(nx * nz)};
      SearchAxis(s, 1, devUpper, best);
    }
    if (axes & 4u) {
      SliceLayout s{scratch->byZ, scratch->sliceSums[2], nz, nx * ny, 1, 0, 1.0f / static_cast<float>(nx * ny)};
      SearchAxis(s, 2, devUpper, best);
    }
    const bool searched = best.axis >= 0;
    if (!searched) {
      best.axis = 0;
      best.k = std::min(nx, std::min(ny, nz)) / 2;
    }

    Node3D* c0 = bank.New<Node3D>();
    Node3D* c1 = bank.New<Node3D>();
    if (c0 == nullptr || c1 == nullptr) return false;
    CutCell3D(cell, best, slices[best.axis], c0, c1);
    if (searched) {
      ChildPriorities(best, slices[best.axis], Volume(*c0), Volume(*c1), &c0->priority, &c1->priority);
    } else {
      c0->priority = c1->priority = 0.0f;
    }
    c1->next = head;
    c0->next = c1;
    head = c0;
    ++leaves;
  }

  int32_t element = 0;
  for (Node3D* nd = head; nd != nullptr; nd = nd->next) nd->element = nd->priority < 0.0f ? -1 : element++;
  EvaluateLeaves3D(importance, head, weights, inverseVolumes, boxes, threads);
  if (root->child0 == nullptr) return false;
  return CompactKdTreeFromBuildNodes(tree, root);
}
