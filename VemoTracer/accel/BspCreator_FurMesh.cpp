#include "VemoTracer/accel/BspCreator_FurMesh.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "VemoTracer/accel/MeshIntervals.h"
#include "VemoTracer/accel/MeshModelEntry.h"
#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/accel/TreeBlockCheck.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "platform/SpinLock.h"
#include "platform/VirtualMemory.h"
#include "shared/bridge/BridgeMesh.h"
#include "shared/hash/CityHash.h"

namespace {

uint16_t ToHalf(float f) { return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)); }

void LogError(const char16_t* text) { gVemoLog.Error()->AppendText(text)->End(); }

uint64_t Align64(uint64_t v) { return (v + 63) & ~uint64_t{63}; }

void Cross(const float a[3], const float b[3], float out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}
float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void NormaliseRow(float v[3]) {
  const float l2 = Dot(v, v);
  if (l2 < 1.0f / 1048576.0f) return;  // counts as unit length
  const float inv = 1.0f / std::sqrt(l2);
  for (int k = 0; k < 3; ++k) v[k] *= inv;
}

// Control points relative to o in the frame (rows e1, e2, m), radius kept.
void ToFrame(const float Q[4][4], const float o[3], const float rows[3][3], float L[4][4]) {
  for (int i = 0; i < 4; ++i) {
    const float d[3] = {Q[i][0] - o[0], Q[i][1] - o[1], Q[i][2] - o[2]};
    for (int r = 0; r < 3; ++r) L[i][r] = Dot(rows[r], d);
    L[i][3] = Q[i][3];
  }
}

uint32_t PieceLevelOf(const bspFurStrandEx& it) { return static_cast<uint32_t>(std::clamp(it.level, 0, 4)); }

}  // namespace

// --- Geometry of pieces -------------------------------------------------------

void BezierAxisExtent(const float P[4][4], int32_t depth, float* zMin, float* zMax, float* distance2) {
  if (depth > 0) {
    float A[4][4], B[4][4];
    CutTubePiece(P, 1, 0, A);
    CutTubePiece(P, 1, 1, B);
    float z0, z1, d0, y0, y1, e0;
    BezierAxisExtent(A, depth - 1, &z0, &z1, &d0);
    BezierAxisExtent(B, depth - 1, &y0, &y1, &e0);
    *zMin = std::min(z0, y0);
    *zMax = std::max(z1, y1);
    *distance2 = std::max(d0, e0);
    return;
  }
  // The tube lies in the hull of its control points grown by the largest
  // control radius (the radius is a Bezier function of the control radii).
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (int i = 0; i < 4; ++i) {
    const float r = std::fabs(P[i][3]);
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], P[i][k] - r), hi[k] = std::max(hi[k], P[i][k] + r);
  }
  *zMin = lo[2];
  *zMax = hi[2];
  const float x2 = std::max(lo[0] * lo[0], hi[0] * hi[0]);
  const float y2 = std::max(lo[1] * lo[1], hi[1] * hi[1]);
  *distance2 = x2 + y2;
}

FurCylinder FurPieceCylinder(const FurBuildSegment& a, const FurBuildSegment& b, bool twoSlices, int32_t level,
                             int32_t piece) {
  level = std::clamp(level, 0, kMaxPieceLevel);
  piece = std::clamp(piece, 0, (1 << level) - 1);
  float Q[4][4], R[4][4];
  CutTubePiece(a.P, level, piece, Q);
  if (twoSlices) CutTubePiece(b.P, level, piece, R);
  float m[3] = {Q[3][0] - Q[0][0], Q[3][1] - Q[0][1], Q[3][2] - Q[0][2]};
  const float len = std::sqrt(Dot(m, m));
  if (len > 0.0f) {
    for (float& v : m) v /= len;
  } else {
    // A closed piece still needs an axis for its extent.
    m[0] = 0.0f, m[1] = 0.0f, m[2] = 1.0f;
  }
  float o[3] = {Q[0][0], Q[0][1], Q[0][2]};
  if (twoSlices) {
    for (int k = 0; k < 3; ++k) o[k] = (Q[0][k] + R[0][k]) * 0.5f;
  }
  const float h[3] = {std::fabs(m[0]) > 0.99f ? 0.0f : 1.0f, std::fabs(m[0]) > 0.99f ? 1.0f : 0.0f, 0.0f};
  float rows[3][3];
  Cross(h, m, rows[0]);
  NormaliseRow(rows[0]);
  Cross(m, rows[0], rows[1]);
  NormaliseRow(rows[1]);
  std::memcpy(rows[2], m, sizeof(m));
  NormaliseRow(rows[2]);
  float L[4][4];
  ToFrame(Q, o, rows, L);
  float zMin, zMax, d2;
  BezierAxisExtent(L, 6, &zMin, &zMax, &d2);
  if (twoSlices) {
    ToFrame(R, o, rows, L);
    float z0, z1, e2;
    BezierAxisExtent(L, 6, &z0, &z1, &e2);
    zMin = std::min(zMin, z0), zMax = std::max(zMax, z1), d2 = std::max(d2, e2);
  }
  FurCylinder c{};
  float end[3];
  for (int k = 0; k < 3; ++k) c.start[k] = o[k] + zMin * m[k], end[k] = o[k] + zMax * m[k];
  const float d[3] = {end[0] - c.start[0], end[1] - c.start[1], end[2] - c.start[2]};
  c.length = std::sqrt(Dot(d, d));
  for (int k = 0; k < 3; ++k) c.direction[k] = c.length > 0.0f ? d[k] / c.length : 0.0f;
  c.radius = std::sqrt(d2);
  return c;
}

double FurLeafCost(const BspBox& box, const BspBuildOptions& o, uint32_t n) {
  if (n == 0) return 0.0;
  const bool eight = (o.LeafFlags[1] && n > 4) || !o.LeafFlags[0];
  const double blocks = eight ? double((n + 7) / 8) : double((n + 3) / 4);
  const double C = eight ? o.CostWeights[3] : o.CostWeights[2];
  return blocks * C * BspBoxArea(box);
}

bool FurTreeRules::LeafAtSplit(const BspBuildTask& t, const BspBuildOptions& o) {
  if (t.ItemCount > kFurLeafMaxItems) return false;
  if (t.BestCost < 0.0) return true;
  // The split's cost counts area times items; a four-wide leaf costs C2
  // per four items, and the node itself C0 per area.
  const double split = double(o.CostWeights[0]) * t.Area + t.BestCost * double(o.CostWeights[2]) * 0.25;
  return t.AreaWeight <= split;
}

// --- Builder ------------------------------------------------------------------

BspCreator_SlicedFurMesh::BspCreator_SlicedFurMesh(const HairBspOptions& hairOptions)
    : saved(hairOptions), working(hairOptions) {
  InitBuilderState();
  options = &working.Common;
}

BspCreator_SlicedFurMesh::~BspCreator_SlicedFurMesh() {
}

void BspCreator_SlicedFurMesh::WidenNode(BspBuildRecord* node, int32_t* level, int32_t depth,
                                         BspBuildRecord* parent) {
  if (node->Kind == BspNodeKind::Leaf) return;
  Base::WidenNode(node, level, depth, parent);
}

int32_t BspCreator_SlicedFurMesh::AssignUnits(BspBuildRecord* node, uint64_t* counter, int32_t depth,
                                              BspNodeKind kind, void* context, int32_t* level, uint64_t implicitIndex) {
  if (node->Kind == BspNodeKind::Leaf) return 0;  // leaves are placed by AssignLeafUnits
  return Base::AssignUnits(node, counter, depth, kind, context, level, implicitIndex);
}

void BspCreator_SlicedFurMesh::AssignLeafUnits(BspBuildRecord* root, uint64_t* counter, void* context,
                                               BspBuildResult* result, int32_t* level) {
  PlaceLeaves(root, counter, 0, static_cast<bspFurExInfo*>(context), level);
  result->Extra[0] = *counter;
}

void BspCreator_SlicedFurMesh::PlaceLeaves(BspBuildRecord* r, uint64_t* counter, int32_t depth, bspFurExInfo* info,
                                           int32_t* level) {
  if (r->Kind != BspNodeKind::Leaf) {
    for (BspBuildRecord* c : BspAsNode(r)->Child)
      if (c) PlaceLeaves(c, counter, depth + 1, info, level);
    return;
  }
  if (r->Unit >= 0) return;
  BspBuildLeaf* leaf = BspAsLeaf(r);
  const BspBuildOptions& o = *options;
  if (leaf->ItemCount > kFurLeafMaxItems) {
    // A leaf record holds eight pieces; more would be lost silently.
    LogError(u"BSP Creator: too many objects to fit into tree\n");
    FoldLevel(level, kLevelError);
    return;
  }
  if (depth > o.DepthLimit) {
    LogError(u"BSP Creator: tree deep is too big\n");
    FoldLevel(level, kLevelError);
  }
  stats.NoteLeaf(depth, leaf->ItemCount);

  const uint64_t units = leaf->ItemCount > 4 ? 3 : 2;
  for (;;) {
    if (o.PageRule && (*counter % 64) + units > 64) *counter = (*counter + 63) / 64 * 64;
    bool clear = true;
    for (uint64_t u = 0; u < units; ++u) clear = clear && !ids.Test(*counter + u);
    if (clear) break;
    ++*counter;
  }
  if (*counter + units >= 0xFFFFFFFFull) {
    LogError(u"BSP Creator: too many objects to fit into tree\n");
    FoldLevel(level, kLevelError);
    return;
  }
  r->Unit = int32_t(uint32_t(*counter));
  for (uint64_t u = 0; u < units; ++u)
    if (!ids.Set(*counter + u)) FoldLevel(level, kLevelOutOfMemory);
  *counter += units;

  if (info && info->nextNumber >= 0) {
    for (uint32_t i = 0; i < leaf->ItemCount; ++i) {
      const uint32_t s = uint32_t(info->items[leaf->FirstItem + i].segment);
      if (s < info->segmentCount && info->orderMap[s] == ~0u) info->orderMap[s] = uint32_t(info->nextNumber++);
    }
  }
}

void BspCreator_SlicedFurMesh::WriteNode(BspBuildRecord* node, BspBuildResult* result, uint8_t* buffer,
                                         void* context, int32_t* level) {
  if (node->Kind != BspNodeKind::Leaf) return Base::WriteNode(node, result, buffer, context, level);
  if (node->Unit < 0) return;
  if (uint32_t(node->Unit) % uint32_t(omp_get_num_threads()) != uint32_t(omp_get_thread_num())) return;
  WriteFurLeaf(buffer + uint64_t(uint32_t(node->Unit)) * kBspUnitBytes, BspAsLeaf(node),
               static_cast<const bspFurExInfo*>(context));
}

void BspCreator_SlicedFurMesh::WriteFurLeaf(uint8_t* out, const BspBuildLeaf* leaf, const bspFurExInfo* info) {
  const uint32_t n = std::min(leaf->ItemCount, kFurLeafMaxItems);
  const bool eight = n > 4;
  std::atomic_ref<int32_t>(stats.LeafCounters[eight ? 2 : 1]).fetch_add(1, std::memory_order_relaxed);
  platform::SpinAcquire(sumLock_);
  stats.LeafSums[0] += float(n) * (eight ? 0.125f : 0.25f);
  stats.LeafSums[1] += float(n) * 0.125f;
  sumLock_.store(0, std::memory_order_release);

  FurCylinder cyl[kFurLeafMaxItems];
  uint32_t words[kFurLeafMaxItems] = {}, levels = 0;
  float qLo[3] = {1e30f, 1e30f, 1e30f}, qHi[3] = {-1e30f, -1e30f, -1e30f};
  float rLo[3] = {1e30f, 1e30f, 1e30f}, rHi[3] = {-1e30f, -1e30f, -1e30f};
  const bool two = info->endSegments != info->startSegments;
  for (uint32_t i = 0; i < n; ++i) {
    const bspFurStrandEx& it = info->items[leaf->FirstItem + i];
    const uint32_t s = uint32_t(it.segment);
    cyl[i] = FurPieceCylinder(info->startSegments[s], info->endSegments[s], two, it.level, it.piece);
    for (int k = 0; k < 3; ++k) {
      const float r = cyl[i].start[k] + cyl[i].direction[k] * cyl[i].length;
      qLo[k] = std::min(qLo[k], cyl[i].start[k]), qHi[k] = std::max(qHi[k], cyl[i].start[k]);
      rLo[k] = std::min(rLo[k], r), rHi[k] = std::max(rHi[k], r);
    }
    levels |= PieceLevelOf(it) << (4 * i);
    words[i] = (info->orderMap[s] & (kFurMaxSegments - 1)) | (uint32_t(it.piece) << kFurSegmentNumberBits);
  }
  float c[3], d[3];
  for (int k = 0; k < 3; ++k) c[k] = (qLo[k] + qHi[k]) * 0.5f, d[k] = (qHi[k] - qLo[k]) * 0.5f;
  const float l = std::sqrt(Dot(d, d));
  const float invL = l > 0.0f ? 1.0f / l : 0.0f;
  if (!eight) {
    FurLeaf4 f{};
    std::memcpy(f.centre, c, sizeof(c));
    f.halfDiagonal = l;
    f.levels = levels;
    f.count = n;
    for (uint32_t i = 0; i < n; ++i) {
      f.radius[i] = cyl[i].radius;
      f.length[i] = cyl[i].length;
      for (int k = 0; k < 3; ++k) {
        f.start[k][i] = ToHalf((cyl[i].start[k] - c[k]) * invL);
        f.direction[k][i] = ToHalf(cyl[i].direction[k]);
      }
      f.piece[i] = words[i];
    }
    std::memcpy(out, &f, sizeof(f));
    return;
  }
  FurLeaf8 f{};
  std::memcpy(f.centre, c, sizeof(c));
  f.halfDiagonal = l;
  float A = 0.0f;
  for (uint32_t i = 0; i < n; ++i) A = std::max(A, cyl[i].radius);
  float rc[3];
  for (int k = 0; k < 3; ++k) rc[k] = (rLo[k] + rHi[k]) * 0.5f - c[k];
  const float w = std::sqrt(Dot(rc, rc));
  f.largestRadius = A;
  f.endDistance = w;
  f.levels = levels;
  f.count = n;
  const float invA = A > 0.0f ? 1.0f / A : 0.0f, invW = w > 0.0f ? 1.0f / w : 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    f.radius[i] = ToHalf(cyl[i].radius * invA);
    f.length[i] = ToHalf(cyl[i].length * invW);
    for (int k = 0; k < 3; ++k) {
      f.start[k][i] = ToHalf((cyl[i].start[k] - c[k]) * invL);
      f.direction[k][i] = ToHalf(cyl[i].direction[k]);
    }
    f.piece[i] = words[i];
  }
  std::memcpy(out, &f, sizeof(f));
}

// --- Keys ---------------------------------------------------------------------

Hash128 HashFurMesh(const bridgeFurMesh& mesh, Hash128 running) {
  const uint64_t count = mesh.numSegments > 0 ? uint64_t(mesh.numSegments) : 0;
  for (const bridgeFurTimeSlice* s = mesh.timeSlices; s; s = s->next) {
    if (s->segments) running = CityHashFold(s->segments, count * sizeof(HairSegment), running);
    const float times[2] = {s->time0, s->time1};
    running = CityHashFold(times, sizeof(times), running);
  }
  return CityHashFold(mesh.hair, sizeof(mesh.hair), running);
}

Hash128 BspCreator_SlicedFurMesh::GeometryKey(const bridgeFurMesh* chain) {
  Hash128 key{};
  for (const bridgeFurMesh* m = chain; m; m = m->next) key = HashFurMesh(*m, key);
  key = CityHashFold(&working, sizeof(working), key);
  const double one = 1.0;
  key = CityHashFold(&one, 8, key);
  key = CityHashFold(&gFrame.ShutterOpen, 4, key);
  return CityHashFold(&gFrame.ShutterClose, 4, key);
}

bool FurBlockIsSound(const uint8_t* block, uint64_t size) {
  if (!block || size < sizeof(FurBlockHeader)) return false;
  FurBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  if (h.size != size || h.intervalCount == 0 || h.segmentCount == 0 || h.segmentCount > kFurMaxSegments) return false;
  if (uint64_t(h.intervalCount) * sizeof(FurIntervalView) > size - sizeof(FurBlockHeader)) return false;
  for (uint32_t i = 0; i < h.intervalCount; ++i) {
    FurIntervalView e;
    std::memcpy(&e, block + sizeof(FurBlockHeader) + uint64_t(i) * sizeof(e), sizeof(e));
    if (e.segmentOffset % 64 != 0 || e.segmentOffset > size ||
        uint64_t(h.segmentCount) * sizeof(FurSegment) > size - e.segmentOffset)
      return false;
    // The tree lies before the segment records; a non-empty tree holds its root.
    if (e.treeOffset % 64 != 0 || e.treeOffset > e.segmentOffset) return false;
    const uint64_t treeBytes = e.segmentOffset - e.treeOffset;
    if (treeBytes > 0 && (e.rootOffset < e.treeOffset || e.rootOffset + 64 > e.segmentOffset)) return false;
    if (uint64_t(e.leafStart) * 64 > treeBytes) return false;
  }
  // Traversal walks the tree of every interval that has one (kinds 1 to 4
  // only): each node and leaf reached must lie in it and be reached once.
  // A leaf is read as eight items past a count of four; the segment numbers
  // in it are checked by traversal itself.
  if (h.treeType >= 1 && h.treeType <= 4) {
    UnitClaims claims;
    auto leaf = [](uint32_t, const uint8_t* p, uint64_t room) -> uint64_t {
      if (room < offsetof(FurLeaf4, count) + 4) return 0;
      int32_t count;
      std::memcpy(&count, p + offsetof(FurLeaf4, count), 4);
      return count > 4 ? sizeof(FurLeaf8) : sizeof(FurLeaf4);
    };
    for (uint32_t i = 0; i < h.intervalCount; ++i) {
      FurIntervalView e;
      std::memcpy(&e, block + sizeof(FurBlockHeader) + uint64_t(i) * sizeof(e), sizeof(e));
      if (e.segmentOffset <= e.treeOffset) continue;
      const uint64_t root = (e.rootOffset - e.treeOffset) / 64;
      if (!QuantizedTreeIsSound(block + e.treeOffset, e.segmentOffset - e.treeOffset, e.leafStart, uint32_t(root),
                                kTraversalStackEntries, claims, leaf))
        return false;
    }
  }
  return true;
}

void FurModelBoundsPass(const IntervalBoundsJob& job, const void* context) {
  const auto* block = static_cast<const uint8_t*>(context);
  FurBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  const auto* first = reinterpret_cast<const BspFurSlice*>(block + sizeof(FurBlockHeader));
  ComputeIntervalBounds(job, block, first, first + h.intervalCount, h.segmentCount);
}

// --- Geometry build -----------------------------------------------------------

namespace {

struct FurMeshSettings {
  int32_t subdivide, minLevel, maxLevel;
  float target;
  int32_t keepStrandValue;
};

FurMeshSettings SettingsOf(const bridgeFurMesh& m) {
  FurMeshSettings s;
  std::memcpy(&s.subdivide, m.hair + 0, 4);
  std::memcpy(&s.minLevel, m.hair + 4, 4);
  std::memcpy(&s.maxLevel, m.hair + 8, 4);
  std::memcpy(&s.target, m.hair + 12, 4);
  std::memcpy(&s.keepStrandValue, m.hair + 48, 4);
  return s;
}


void ToBuildSegment(const HairSegment& in, bool keepStrand, FurBuildSegment* out) {
  std::memcpy(out->P, in.controlPoints, sizeof(out->P));
  out->shading[0] = in.segmentValues[0];
  out->shading[1] = in.segmentValues[1];
  out->shading[2] = in.startValue;
  out->shading[3] = in.endValue;
  out->shading[4] = keepStrand ? in.strandValue : 0.0f;
  out->materialId = in.materialAndIndex;
  out->curveId = 0;
  out->references[0] = in.sliceIndex;
  out->references[1] = in.prevSegment;
  out->references[2] = in.nextSegment;
}

// Packs one segment; the strand's first segment comes from the checked index.
void PackSegment(const FurBuildSegment& s, FurSegment* out) {
  const uint32_t material = s.materialId & 0xFFFFFFu;
  const uint32_t position = s.materialId >> 24;
  const int32_t self = s.references[0];
  const int32_t first = self >= 0 && uint32_t(self) >= position ? self - int32_t(position) : self;
  // A refused material id leaves the record empty: a tube of radius 0.
  if (!EncodeFurSegment(s.P, first, material, out)) return;
  for (int k = 0; k < 4; ++k) out->shading[k] = ToHalf(s.shading[k]);
  out->shape = ToHalf(s.shading[4]);
}

}  // namespace

ResourceEntry* BspCreator_SlicedFurMesh::BuildGeometry(const bridgeFurMesh* chain, int32_t threads, int32_t* level,
                                                       IVemoRenderCallback* callback) {
  *level = 0;
  working = saved;
  stats.Clear();
  working.Common.LeafFlags[2] = 0;
  working.Common.InteriorOnly = 1;
  if (!chain || !gResourceManager || !allocatorStorage_) {
    FoldLevel(level, kLevelOutOfMemory);
    return nullptr;
  }
  if (threads < 1) threads = 1;

  // Chain check: counts are outside input, slice lists must agree.
  uint64_t segmentCount = 0;
  uint32_t sliceCount = 0;
  for (const bridgeFurTimeSlice* s = chain->timeSlices; s; s = s->next) ++sliceCount;
  for (const bridgeFurMesh* m = chain; m; m = m->next) {
    if (m->numSegments < 0) {
      LogError(u"BSP Creator: different time slices for a model chain\n");
      FoldLevel(level, kLevelError);
      return nullptr;
    }
    segmentCount += uint64_t(m->numSegments);
    const bridgeFurTimeSlice* a = chain->timeSlices;
    const bridgeFurTimeSlice* b = m->timeSlices;
    bool same = b != nullptr;
    for (; a && b; a = a->next, b = b->next) same = same && a->time0 == b->time0 && a->time1 == b->time1;
    if (!same || a || b) {
      LogError(u"BSP Creator: different time slices for a model chain\n");
      FoldLevel(level, kLevelError);
      return nullptr;
    }
  }
  if (segmentCount == 0 || sliceCount == 0) {
    LogError(u"BSP Creator: Memory allocation fail\n");
    FoldLevel(level, kLevelOutOfMemory);
    return nullptr;
  }
  if (segmentCount >= kFurMaxSegments) {
    // Leaf words keep 28 bits of a segment number.
    LogError(u"BSP Creator: too many objects to fit into tree\n");
    FoldLevel(level, kLevelError);
    return nullptr;
  }
  const uint32_t n = uint32_t(segmentCount);

  const Hash128 key = GeometryKey(chain);
  {
    int32_t found = 0;
    ResourceEntry* e = gResourceManager->CreateResource(nullptr, key, 0, 0, kResourceDataCache, &found);
    if (e && e->data && FurBlockIsSound(static_cast<const uint8_t*>(e->data), e->size)) return e;
    if (e) gResourceManager->ReleaseResource(e);
  }

  const uint64_t segBytes = uint64_t(n) * sliceCount * sizeof(FurBuildSegment);
  auto* segs = static_cast<FurBuildSegment*>(platform::VirtualAllocCommit(segBytes));
  auto* levels = static_cast<int8_t*>(platform::VirtualAllocCommit(n));
  auto* intervals = static_cast<MeshInterval*>(platform::VirtualAllocCommit(sizeof(MeshInterval) * sliceCount));
  if (!segs || !levels || !intervals) {
    LogError(u"BSP Creator: Memory allocation fail\n");
    FoldLevel(level, kLevelOutOfMemory);
    platform::VirtualRelease(segs);
    platform::VirtualRelease(levels);
    platform::VirtualRelease(intervals);
    return nullptr;
  }

  // Segment pass per mesh and slice.
  uint32_t base = 0;
  for (const bridgeFurMesh* m = chain; m; m = m->next) {
    const FurMeshSettings st = SettingsOf(*m);
    HairChainRecord rec{uint32_t(m->numSegments), st.subdivide, st.minLevel, st.maxLevel,
                        st.subdivide ? st.target : 1e30f};
    uint32_t k = 0;
    for (const bridgeFurTimeSlice* s = m->timeSlices; s; s = s->next, ++k) {
      FurBuildSegment* dst = segs + uint64_t(k) * n + base;
      for (uint32_t i = 0; i < rec.segmentCount; ++i) {
        if (s->segments) {
          ToBuildSegment(s->segments[i], st.keepStrandValue != 0, dst + i);
        } else {
          std::memset(static_cast<void*>(dst + i), 0, sizeof(FurBuildSegment));
          dst[i].references[0] = int32_t(i);
          dst[i].references[1] = dst[i].references[2] = -1;
        }
      }
#pragma omp parallel num_threads(threads)
      ChooseSegmentLevels(dst, rec, base, levels, n, omp_get_thread_num(), omp_get_num_threads());
    }
    base += rec.segmentCount;
  }

  const uint64_t itemCount = CountPieceItems(levels, n);
  working.Common.DepthBound = MeshDepthBound(working.Common.DepthLimit, itemCount);

  // Intervals from the first mesh's slices, clamped to the shutter.
  const uint32_t kept = CollectMeshIntervals(chain->timeSlices, intervals);

  auto* items = static_cast<bspFurStrandEx*>(platform::VirtualAllocCommit(itemCount * sizeof(bspFurStrandEx)));
  auto* orderMap = static_cast<uint32_t*>(platform::VirtualAllocCommit(uint64_t(n) * 4));
  if (!items || !orderMap || itemCount > 0xFFFFFFFFull) {
    FoldLevel(level, kLevelOutOfMemory);
  } else {
    std::memset(orderMap, 0xFF, uint64_t(n) * 4);
  }
  const BoxMargin margin{working.ItemMarginRelative, working.ItemMarginLargest, working.ItemMarginSmallest};
  for (uint32_t i = 0; i < kept && *level == 0; ++i) {
    MeshInterval& iv = intervals[i];
    const FurBuildSegment* A = segs + uint64_t(iv.slice) * n;
    const FurBuildSegment* B = segs + uint64_t(intervals[iv.end].slice) * n;
    bspFurExInfo info{A, B, items, orderMap, i == 0 ? 0 : -1, n};
    rules.slices = {A, B};
#pragma omp parallel num_threads(threads)
    MakePieceItems(A, B, n, items, itemCount, levels, margin, omp_get_thread_num(), omp_get_num_threads());
    working.Common.BuildSwitch = MeshIntervalBuildsTree(intervals, i) ? 1 : 0;
    working.Common.InitialUnits = 0;
    int32_t lv = 0;
    Build(&iv.result, items, uint32_t(itemCount), &info, threads, &lv, callback);
    FoldLevel(level, lv);
    if (i == 0 && *level == 0) {
      // Segments no leaf reached still need a record.
      int64_t next = info.nextNumber;
      for (uint32_t s = 0; s < n; ++s)
        if (orderMap[s] == ~0u) orderMap[s] = uint32_t(next++);
    }
  }
  rules.slices = {nullptr, nullptr};
  platform::VirtualRelease(items);
  platform::VirtualRelease(levels);

  // Expected cost over the statistics of all intervals.
  const double cost = MeshExpectedCost(intervals, kept, stats, working.Common.CostWeights);

  // Layout.
  uint64_t cursor = sizeof(FurBlockHeader) + uint64_t(kept) * sizeof(FurIntervalView);
  FurIntervalView* views = static_cast<FurIntervalView*>(platform::VirtualAllocCommit(sizeof(FurIntervalView) * (kept + 1)));
  if (!views) FoldLevel(level, kLevelOutOfMemory);
  for (uint32_t i = 0; i < kept && views; ++i) {
    const BspBuildResult& r = intervals[i].result;
    FurIntervalView& v = views[i];
    std::memcpy(v.boxMin, r.BoundsMin, 12);
    std::memcpy(v.boxMax, r.BoundsMax, 12);
    v.start = intervals[i].t0;
    v.end = intervals[i].t1;
    v.treeOffset = Align64(cursor);
    v.rootOffset = v.treeOffset + uint64_t(kBspUnitBytes) * r.RootUnit;
    v.segmentOffset = Align64(v.treeOffset + r.Size);
    v.leafStart = r.LeafStart;
    v.zero = 0;
    cursor = v.segmentOffset + uint64_t(n) * sizeof(FurSegment);
  }
  ResourceEntry* entry = AddGeometryBlock(key, cursor, callback, level);
  if (entry) {
    auto* block = static_cast<uint8_t*>(entry->data);
    FurBlockHeader h{};
    h.size = cursor;
    h.segmentCount = n;
    h.intervalCount = kept;
    h.expectedCost = float(cost);
    h.treeType = working.Common.TreeType;
    std::memcpy(block, &h, sizeof(h));
    for (uint32_t i = 0; i < kept; ++i) {
      std::memcpy(block + sizeof(h) + uint64_t(i) * sizeof(FurIntervalView), &views[i], sizeof(FurIntervalView));
      const BspBuildResult& r = intervals[i].result;
      if (r.Buffer) std::memcpy(block + views[i].treeOffset, r.Buffer, r.Size);
      const FurBuildSegment* A = segs + uint64_t(intervals[i].slice) * n;
      auto* out = reinterpret_cast<FurSegment*>(block + views[i].segmentOffset);
      for (uint32_t s = 0; s < n; ++s) {
        const uint32_t slot = orderMap[s];
        if (slot < n) PackSegment(A[s], out + slot);
      }
    }
    const Hash128 hash = CityHash128(block, cursor);
    std::memcpy(block, &hash, sizeof(hash));
  }
  for (uint32_t i = 0; i < kept; ++i) platform::VirtualRelease(intervals[i].result.Buffer);
  platform::VirtualRelease(views);
  platform::VirtualRelease(intervals);
  platform::VirtualRelease(orderMap);
  platform::VirtualRelease(segs);
  if (*level > 0) {
    if (entry) gResourceManager->ReleaseResource(entry);
    return nullptr;
  }
  return entry;
}

ResourceEntry* BuildMeshBsp_SlicedFurMesh(const HairBspOptions& options, ModelList* models, MasterTable* masters,
                                          const bridgeFurMesh* chain, int32_t threads, int32_t* level,
                                          IVemoRenderCallback* callback) {
  return AddBuiltMeshModel<BspCreator_SlicedFurMesh>(
      options, models, masters, ModelKind::Hair, chain, chain, threads, level, callback,
      [&](const auto& o, ResourceEntry* geometry, int32_t* lv) {
        return BuildBlockModelRecord<FurBlockHeader>(
            o, geometry, FurModelBoundsPass, ModelFieldsFromFurMesh(*chain), threads, callback, lv);
      });
}
