#include "VemoTracer/accel/BspCreator_TriMesh.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "VemoTracer/accel/MeshEmitterLights.h"
#include "VemoTracer/accel/MeshIntervals.h"
#include "VemoTracer/accel/MeshModelEntry.h"
#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/accel/TreeBlockCheck.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"

namespace {

void LogError(const char16_t* text) { gVemoLog.Error()->AppendText(text)->End(); }
void LogMemoryFail() { LogError(u"BSP Creator: Memory allocation fail\n"); }

uint64_t Align64(uint64_t v) { return (v + 63) & ~uint64_t{63}; }
uint64_t Align4096(uint64_t v) { return (v + 4095) & ~uint64_t{4095}; }

bool KindEnabled(const TriangleBspOptions& o, TriLeafKind kind) { return o.LeafKindEnable[TriLeafKindSlot(kind)] != 0; }

bool IsLeaf(const BspBuildRecord* r) { return r->Kind == BspNodeKind::Leaf; }

bool IsEightWide(TriLeafKind kind) { return kind == TriLeafKind::Eight || kind == TriLeafKind::PlaneEight; }
bool IsPlaneKind(TriLeafKind kind) { return kind == TriLeafKind::PlaneFour || kind == TriLeafKind::PlaneEight; }

// Bytes of a leaf's rows before its count.
uint64_t LeafRowBytes(TriLeafKind kind, bool moving) {
  switch (kind) {
    case TriLeafKind::Four: return uint64_t(kTriFourRowBytes) * (moving ? 2 : 1);
    case TriLeafKind::Eight: return uint64_t(kTriEightRowBytes) * (moving ? 2 : 1);
    case TriLeafKind::PlaneFour: return kTriPlaneFourRowBytes;
    case TriLeafKind::PlaneEight: return kTriPlaneEightRowBytes;
    default: return 0;
  }
}


// Refuses the chain with the problem named; level 2.
bool Refuse(int32_t* level, const char16_t* text) {
  LogError(text);
  FoldLevel(level, kLevelError);
  return false;
}

// Everything the host hands over is checked before anything is indexed
// with it: counts, arrays and every vertex and corner index.
bool CheckChain(const bridgeTriangleMesh* chain, int32_t* level, uint64_t* triangles, uint64_t* vertices,
                uint64_t* corners, uint32_t* slices) {
  *triangles = *vertices = *corners = 0;
  *slices = 0;
  for (const bridgeTimeSlice* s = chain->timeSlices; s; s = s->next) {
    if (*slices == 0xFFFF) return Refuse(level, u"BSP Creator: too many time slices for a model chain\n");
    ++*slices;
  }
  for (const bridgeTriangleMesh* m = chain; m; m = m->next) {
    const bridgeStaticSlice* st = m->staticSlice;
    if (!st) return Refuse(level, u"BSP Creator: mesh without geometry in a model chain\n");
    if (st->numVertices < 0 || st->numTriangles < 0 || st->numCorners < 0 || st->numEdgeCreases < 0 ||
        st->numVertexCreases < 0)
      return Refuse(level, u"BSP Creator: negative count in a mesh\n");
    if (st->numUVWChannels < 0 || st->numUVWChannels > kTriMaxAttributes)
      return Refuse(level, u"BSP Creator: corner attribute count outside 0 to 8\n");
    const uint64_t T = uint64_t(st->numTriangles), V = uint64_t(st->numVertices), C = uint64_t(st->numCorners);
    if (T > 0 && (!st->triVertices || !st->triCorners))
      return Refuse(level, u"BSP Creator: mesh without triangle arrays\n");
    const bridgeTimeSlice* a = chain->timeSlices;
    const bridgeTimeSlice* b = m->timeSlices;
    for (; a && b; a = a->next, b = b->next) {
      if (a->time0 != b->time0 || a->time1 != b->time1) break;
      if ((V > 0 && !b->positions) || (C > 0 && !b->corners))
        return Refuse(level, u"BSP Creator: time slice without vertex or corner array\n");
    }
    if (a || b) return Refuse(level, u"BSP Creator: different time slices for a model chain\n");
    for (uint64_t t = 0; t < T; ++t) {
      const int32_t* v = st->triVertices + 3 * t;
      const int32_t* c = st->triCorners + 4 * t;
      for (int k = 0; k < 3; ++k) {
        if (v[k] < 0 || uint64_t(v[k]) >= V)
          return Refuse(level, u"BSP Creator: vertex index outside the vertex array\n");
        if (c[k] < 0 || uint64_t(c[k]) >= C)
          return Refuse(level, u"BSP Creator: corner index outside the corner array\n");
      }
    }
    *triangles += T;
    *vertices += V;
    *corners += C;
  }
  if (*triangles > kTriMaxTriangles || *vertices > kTriMaxVertices || *corners > kTriMaxCorners)
    return Refuse(level, u"BSP Creator: too many objects to fit into tree\n");
  return true;
}

}  // namespace

// --- Leaf rule and kinds ------------------------------------------------------

double TriLeafCost(const BspBox& box, const BspBuildOptions& o, uint32_t n) {
  if (n == 0) return 0.0;
  const double A = BspBoxArea(box);
  const bool four = o.LeafFlags[0], eight = o.LeafFlags[1], index = o.LeafFlags[2];
  if (!eight || n <= 4) {
    if (four) return double(float((n + 3) / 4) * o.CostWeights[2]) * A;
    if (index) return double(float(n) * o.CostWeights[1]) * A;
  }
  return double(float((n + 7) / 8) * o.CostWeights[3]) * A;
}

uint32_t TriLeafAtOnce(const BspBuildOptions& o) {
  if (o.LeafFlags[2]) return uint32_t(std::max(o.LeafSizes[1], 1));
  if (o.LeafFlags[1]) return 8;
  if (o.LeafFlags[0]) return 4;
  return 1;
}

uint32_t TriLeafByCost(const BspBuildOptions& o) {
  if (o.LeafFlags[2]) return std::max(uint32_t(std::max(o.LeafSizes[0], 1)), TriLeafAtOnce(o));
  return TriLeafAtOnce(o);
}

bool TriTreeRules::LeafAtSplit(const BspBuildTask& t, const BspBuildOptions& o) {
  const uint32_t n = t.ItemCount;
  const uint32_t S = t.GroupKey ? TriLeafAtOnce(o) : 1u, L = t.GroupKey ? TriLeafByCost(o) : 1u;
  if (n > L) return false;
  if (n <= S) return true;
  return t.BestCost >= 0.0 && t.AreaWeight <= double(o.CostWeights[0]) * t.Area + t.BestCost;
}

const void* TriTreeRules::ChildGroupKey(const bspsmTriangleEx* items, uint32_t first, uint32_t count,
                                        const void* parentKey) {
  if (!parentKey)
    for (uint32_t i = 1; i < count; ++i)
      if (items[first + i].material != items[first].material) return nullptr;
  return &items[first];
}

TriLeafKind TriLeafKindFor(const TriangleBspOptions& o, uint32_t n) {
  if (n <= 4 && KindEnabled(o, TriLeafKind::Four)) return TriLeafKind::Four;
  if (n <= 4 && KindEnabled(o, TriLeafKind::PlaneFour)) return TriLeafKind::PlaneFour;
  if (KindEnabled(o, TriLeafKind::Index)) return TriLeafKind::Index;
  if (KindEnabled(o, TriLeafKind::Eight)) return TriLeafKind::Eight;
  if (KindEnabled(o, TriLeafKind::PlaneEight)) return TriLeafKind::PlaneEight;
  return TriLeafKind::None;
}

uint64_t TriLeafBytes(TriLeafKind kind, uint32_t n, bool moving) {
  return LeafRowBytes(kind, moving) + 8 + uint64_t(sizeof(TriLeafRecord)) * n;
}

void MakeTriItems(const bspsmExInfo& info, const TriMergedTriangle* triangles, const TriMergedCorners* corners,
                  uint32_t count, const TriangleBspOptions& o, int32_t thread, int32_t threads) {
  const bool two = info.endVertices != info.startVertices;
  for (uint64_t i = uint64_t(thread); i < count; i += uint64_t(threads)) {
    const TriMergedTriangle& t = triangles[i];
    float lo[4], hi[4];
    for (int k = 0; k < 4; ++k) lo[k] = 1e30f, hi[k] = -1e30f;
    for (const float* vs : {info.startVertices, two ? info.endVertices : nullptr}) {
      if (!vs) continue;
      for (int j = 0; j < 3; ++j) {
        const float* p = vs + 4 * uint64_t(t.v[j]);
        for (int k = 0; k < 4; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
      }
    }
    bspsmTriangleEx& item = info.items[i];
    std::memset(static_cast<void*>(&item), 0, sizeof(item));
    for (int k = 0; k < 3; ++k) {
      const float m = std::max(std::min(o.ItemMarginLargest, (hi[k] - lo[k]) * o.ItemMarginRelative),
                               o.ItemMarginSmallest);
      item.box.Min[k] = lo[k] - m;
      item.box.Max[k] = hi[k] + m;
    }
    item.box.Min[3] = 1.0f;
    std::memcpy(item.v, t.v, sizeof(item.v));
    item.material = corners[i].material;
    item.triangle = uint32_t(i);
  }
}

// --- Builder ------------------------------------------------------------------

BspCreator_SlicedTriMesh::BspCreator_SlicedTriMesh(const TriangleBspOptions& triangleOptions)
    : saved(triangleOptions), working(triangleOptions) {
  InitBuilderState();
  options = &working.Common;
}

BspCreator_SlicedTriMesh::~BspCreator_SlicedTriMesh() {
  ReleaseMerged();
}

void BspCreator_SlicedTriMesh::ReleaseMerged() {
  for (void* p : {static_cast<void*>(triangles_), static_cast<void*>(cornerIndex_), static_cast<void*>(vertices_),
                  static_cast<void*>(corners_), static_cast<void*>(vertexMap_), static_cast<void*>(cornerMap_)})
    platform::VirtualRelease(p);
  triangles_ = nullptr;
  cornerIndex_ = nullptr;
  vertices_ = nullptr;
  corners_ = nullptr;
  vertexMap_ = nullptr;
  cornerMap_ = nullptr;
  triangleCount_ = verticesPerSlice_ = cornersPerSlice_ = attributeCount_ = 0;
  usedVertices_ = usedCorners_ = 0;
}

void BspCreator_SlicedTriMesh::WidenNode(BspBuildRecord* node, int32_t* level, int32_t depth,
                                         BspBuildRecord* parent) {
  // A leaf's kind follows from its count (TriLeafKind).
  if (IsLeaf(node)) return;
  Base::WidenNode(node, level, depth, parent);
}

int32_t BspCreator_SlicedTriMesh::AssignUnits(BspBuildRecord* node, uint64_t* counter, int32_t depth,
                                              BspNodeKind kind, void* context, int32_t* level, uint64_t implicitIndex) {
  if (IsLeaf(node)) return 0;  // placed by AssignLeafUnits
  return Base::AssignUnits(node, counter, depth, kind, context, level, implicitIndex);
}

void BspCreator_SlicedTriMesh::AssignLeafUnits(BspBuildRecord* root, uint64_t* counter, void* context,
                                               BspBuildResult* result, int32_t* level) {
  const auto* info = static_cast<const bspsmExInfo*>(context);
  result->Extra[0] = 0;
  if (KindEnabled(working, TriLeafKind::Eight) || KindEnabled(working, TriLeafKind::PlaneEight)) {
    PlaceLeaves(root, counter, 0, info, TriLeafKind::Eight, level);
    PlaceLeaves(root, counter, 0, info, TriLeafKind::PlaneEight, level);
    result->Extra[0] = *counter;
  }
  PlaceLeaves(root, counter, 0, info, TriLeafKind::Four, level);
  PlaceLeaves(root, counter, 0, info, TriLeafKind::PlaneFour, level);
  PlaceLeaves(root, counter, 0, info, TriLeafKind::Index, level);
}

void BspCreator_SlicedTriMesh::PlaceLeaves(BspBuildRecord* r, uint64_t* counter, int32_t depth,
                                           const bspsmExInfo* info, TriLeafKind kind, int32_t* level) {
  if (!IsLeaf(r)) {
    for (BspBuildRecord* c : BspAsNode(r)->Child)
      if (c) PlaceLeaves(c, counter, depth + 1, info, kind, level);
    return;
  }
  BspBuildLeaf* leaf = BspAsLeaf(r);
  if (r->Unit >= 0 || leaf->ItemCount == 0 || TriLeafKindFor(working, leaf->ItemCount) != kind) return;
  const BspBuildOptions& o = *options;
  if (depth > o.DepthLimit) {
    LogError(u"BSP Creator: tree deep is too big\n");
    FoldLevel(level, kLevelError);
    return;
  }
  stats.NoteLeaf(depth, leaf->ItemCount);

  const bool moving = info->endVertices != info->startVertices;
  uint64_t skipped = 0;
  if (kind != TriLeafKind::Index && o.PageRule) {
    // The rows are read as one block: they never straddle a page.
    const uint64_t rows = LeafRowBytes(kind, moving);
    const uint64_t last = *counter + (rows - 1) / kBspUnitBytes;
    if (*counter / 64 != last / 64) skipped = Align64(*counter) - *counter;
  }
  const uint64_t units = (TriLeafBytes(kind, leaf->ItemCount, moving) + kBspUnitBytes - 1) / kBspUnitBytes;
  const uint64_t unit = *counter + skipped;
  if (unit + units >= 0xFFFFFFFFull) {
    LogError(u"BSP Creator: too many objects to fit into tree\n");
    FoldLevel(level, kLevelError);
    return;
  }
  r->Unit = int32_t(uint32_t(unit));
  *counter = unit + units;
}

void BspCreator_SlicedTriMesh::WriteNode(BspBuildRecord* node, BspBuildResult* result, uint8_t* buffer,
                                         void* context, int32_t* level) {
  if (!IsLeaf(node)) return Base::WriteNode(node, result, buffer, context, level);
  // One writer keeps the statistics simple; the wide nodes go in parallel.
  if (node->Unit < 0 || omp_get_thread_num() != 0) return;
  WriteTriLeaf(buffer + uint64_t(uint32_t(node->Unit)) * kBspUnitBytes, BspAsLeaf(node),
               static_cast<const bspsmExInfo*>(context));
}

void BspCreator_SlicedTriMesh::WriteTriLeaf(uint8_t* out, const BspBuildLeaf* leaf, const bspsmExInfo* info) {
  const uint32_t n = leaf->ItemCount;
  const bspsmTriangleEx* items = info->items + leaf->FirstItem;
  const TriLeafKind kind = TriLeafKindFor(working, n);
  const bool moving = info->endVertices != info->startVertices;
  if (kind == TriLeafKind::Index) {
    std::atomic_ref<int32_t>(stats.LeafCounters[0]).fetch_add(1, std::memory_order_relaxed);
    stats.LeafSums[0] += 1.0f;
    stats.LeafSums[1] += 1.0f;
  } else {
    const bool eight = IsEightWide(kind);
    const bool planes = IsPlaneKind(kind);
    std::atomic_ref<int32_t>(stats.LeafCounters[eight ? 2 : 1]).fetch_add(1, std::memory_order_relaxed);
    stats.LeafSums[0] += float(n) * (eight ? 0.125f : 0.25f);
    stats.LeafSums[1] += float(n) * 0.125f;
    const uint32_t L = eight ? 8 : 4;
    const uint32_t rowCount = planes ? 12 : 9;
    // Plane leaves exist for single-interval meshes only: one copy.
    const int copies = (moving && !planes) ? 2 : 1;
    for (int slice = 0; slice < copies; ++slice) {
      const float* vs = slice == 0 ? info->startVertices : info->endVertices;
      float rows[12 * 8] = {};
      for (uint32_t i = 0; i < n && i < L; ++i) {
        const float* p0 = vs + 4 * uint64_t(items[i].v[0]);
        const float* p1 = vs + 4 * uint64_t(items[i].v[1]);
        const float* p2 = vs + 4 * uint64_t(items[i].v[2]);
        rows[0 * L + i] = p0[2];
        rows[1 * L + i] = p0[0];
        rows[2 * L + i] = p0[1];
        for (int k = 0; k < 3; ++k) {
          rows[(3 + k) * L + i] = p1[k];
          rows[(6 + k) * L + i] = p2[k];
        }
        if (planes) {
          const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
          const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
          rows[9 * L + i] = e1[1] * e2[2] - e1[2] * e2[1];
          rows[10 * L + i] = e1[2] * e2[0] - e1[0] * e2[2];
          rows[11 * L + i] = e1[0] * e2[1] - e1[1] * e2[0];
        }
      }
      std::memcpy(out, rows, size_t(rowCount) * L * 4);
      out += size_t(rowCount) * L * 4;
    }
  }
  const uint32_t head[2] = {n, n ? items[0].material : 0};
  std::memcpy(out, head, sizeof(head));
  out += sizeof(head);
  for (uint32_t i = 0; i < n; ++i) {
    const TriMergedTriangle& t = triangles_[items[i].triangle];
    const TriMergedCorners& c = cornerIndex_[items[i].triangle];
    TriLeafRecord rec;
    for (int k = 0; k < 3; ++k) {
      rec.vertex[k] = info->vertexMap[t.v[k]] | (t.edge[k] ? kTriEdgeFlagBit : 0u);
      rec.corner[k] = info->cornerMap[c.c[k]];
    }
    std::memcpy(out + uint64_t(i) * sizeof(rec), &rec, sizeof(rec));
  }
}

void BspCreator_SlicedTriMesh::ComputeItemLayout(void* context, BspBuildResult* result, int32_t* level) {
  auto* info = static_cast<bspsmExInfo*>(context);
  if (info->position == 0 && !vertexMap_) {
    const uint64_t vb = uint64_t(verticesPerSlice_) * 4, cb = uint64_t(cornersPerSlice_) * 4;
    vertexMap_ = static_cast<uint32_t*>(platform::VirtualAllocCommit(vb));
    cornerMap_ = static_cast<uint32_t*>(platform::VirtualAllocCommit(cb));
    if (!vertexMap_ || !cornerMap_) {
      LogMemoryFail();
      FoldLevel(level, kLevelOutOfMemory);
      return;
    }
    std::memset(vertexMap_, 0xFF, vb);
    std::memset(cornerMap_, 0xFF, cb);
    usedVertices_ = usedCorners_ = 0;
  }
  if (!vertexMap_ || !cornerMap_) {
    FoldLevel(level, kLevelOutOfMemory);
    return;
  }
  info->vertexMap = vertexMap_;
  info->cornerMap = cornerMap_;
  info->vertexMapBytes = uint64_t(verticesPerSlice_) * 4;
  info->cornerMapBytes = uint64_t(cornersPerSlice_) * 4;
  info->cornerRecordBytes = 12 + 12 * attributeCount_;
  result->Extra[3] = info->cornerRecordBytes;
}

void BspCreator_SlicedTriMesh::ComputeBlockSize(void* context, BspBuildResult* result, int32_t* /*level*/) {
  const auto* info = static_cast<const bspsmExInfo*>(context);
  const uint64_t s = Align64(result->Size);
  const uint64_t cornerStart = Align64(s + 12ull * verticesPerSlice_ + 16);
  result->Extra[1] = s;
  result->Extra[2] = cornerStart;
  result->Size = cornerStart + (uint64_t(cornersPerSlice_) + 1) * info->cornerRecordBytes;
}

void BspCreator_SlicedTriMesh::NumberLeaves(BspBuildRecord* r, TriLeafKind kind, const bspsmExInfo* info) {
  if (!IsLeaf(r)) {
    for (BspBuildRecord* c : BspAsNode(r)->Child)
      if (c) NumberLeaves(c, kind, info);
    return;
  }
  const BspBuildLeaf* leaf = BspAsLeaf(r);
  if (r->Unit < 0 || TriLeafKindFor(working, leaf->ItemCount) != kind) return;
  for (uint32_t i = 0; i < leaf->ItemCount; ++i) {
    const bspsmTriangleEx& it = info->items[leaf->FirstItem + i];
    for (int k = 0; k < 3; ++k) {
      uint32_t& v = info->vertexMap[it.v[k]];
      if (v == 0xFFFFFFFFu) v = usedVertices_++;
      uint32_t& c = info->cornerMap[cornerIndex_[it.triangle].c[k]];
      if (c == 0xFFFFFFFFu) c = usedCorners_++;
    }
  }
}

void BspCreator_SlicedTriMesh::RemapItems(void* context, BspBuildResult* result, BspBuildRecord* /*created*/,
                                          int32_t* /*level*/) {
  const auto* info = static_cast<const bspsmExInfo*>(context);
  // Numbers follow the leaves in unit order (the order they were placed in),
  // whatever order the threads made them in.
  if (info->position == 0 && root_) {
    for (TriLeafKind kind : {TriLeafKind::Eight, TriLeafKind::PlaneEight, TriLeafKind::Four, TriLeafKind::PlaneFour,
                             TriLeafKind::Index})
      NumberLeaves(root_, kind, info);
  }
  auto* buffer = static_cast<uint8_t*>(result->Buffer);
  uint8_t* va = buffer + result->Extra[1];
  uint8_t* ca = buffer + result->Extra[2];
  for (uint64_t v = 0; v < verticesPerSlice_; ++v) {
    const uint32_t to = info->vertexMap[v];
    if (to != 0xFFFFFFFFu) std::memcpy(va + 12ull * to, info->startVertices + 4 * v, 12);
  }
  const uint32_t entries = attributeCount_ + 1;
  for (uint64_t c = 0; c < cornersPerSlice_; ++c) {
    const uint32_t to = info->cornerMap[c];
    if (to == 0xFFFFFFFFu) continue;
    const auto* src = reinterpret_cast<const uint8_t*>(info->startCorners + c);
    uint8_t* dst = ca + uint64_t(to) * info->cornerRecordBytes;
    for (uint32_t e = 0; e < entries; ++e) std::memcpy(dst + 12 * e, src + 16 * e, 12);
  }
}

// --- Keys and checks ----------------------------------------------------------

Hash128 HashTriStaticSlice(const bridgeStaticSlice& s, Hash128 key) {
  const uint64_t T = uint64_t(std::max(s.numTriangles, 0));
  if (s.triVertices) key = CityHashFold(s.triVertices, T * 12, key);
  if (s.triCorners) key = CityHashFold(s.triCorners, T * 16, key);
  const int32_t ne = s.edgeCreases ? std::max(s.numEdgeCreases, 0) : 0;
  key = CityHashFold(&ne, 4, key);
  if (ne) key = CityHashFold(s.edgeCreases, uint64_t(ne) * sizeof(EdgeCreaseRecord), key);
  const int32_t nv = s.vertexCreases ? std::max(s.numVertexCreases, 0) : 0;
  key = CityHashFold(&nv, 4, key);
  if (nv) key = CityHashFold(s.vertexCreases, uint64_t(nv) * sizeof(VertexCreaseRecord), key);
  // Which optional arrays are present counts as well.
  const uint8_t present[3] = {s.triangleBits != nullptr, s.edgeVisibility != nullptr, s.smoothingGroups != nullptr};
  key = CityHashFold(present, sizeof(present), key);
  if (s.triangleBits) key = CityHashFold(s.triangleBits, (T + 31) / 32 * 4, key);
  if (s.edgeVisibility) key = CityHashFold(s.edgeVisibility, (3 * T + 31) / 32 * 4, key);
  if (s.smoothingGroups) key = CityHashFold(s.smoothingGroups, T * 4, key);
  const int32_t counts[4] = {s.numVertices, s.numTriangles, s.numCorners, s.numUVWChannels};
  return CityHashFold(counts, sizeof(counts), key);
}

Hash128 HashTriMesh(const bridgeTriangleMesh& mesh, Hash128 key, bool slicesOnly) {
  uint64_t V = 0, C = 0;
  if (mesh.staticSlice) {
    key = HashTriStaticSlice(*mesh.staticSlice, key);
    V = uint64_t(std::max(mesh.staticSlice->numVertices, 0));
    C = uint64_t(std::max(mesh.staticSlice->numCorners, 0));
  }
  for (const bridgeTimeSlice* s = mesh.timeSlices; s; s = s->next) {
    if (s->positions) key = CityHashFold(s->positions, V * 16, key);
    if (s->corners) key = CityHashFold(s->corners, C * sizeof(CornerRecord), key);
    const float times[2] = {s->time0, s->time1};
    key = CityHashFold(times, sizeof(times), key);
  }
  key = CityHashFold(mesh.subdivision, sizeof(mesh.subdivision), key);
  if (!slicesOnly) {
    if (mesh.transformSamples)
      key = CityHashFold(mesh.transformSamples, uint64_t(mesh.numTransformSamples) * sizeof(TrackOpRecord), key);
    key = CityHashFold(&mesh.numTransformSamples, 4, key);
  }
  return key;
}

Hash128 BspCreator_SlicedTriMesh::GeometryKey(const bridgeTriangleMesh* chain) {
  Hash128 key{};
  for (const bridgeTriangleMesh* m = chain; m; m = m->next) key = HashTriMesh(*m, key, true);
  key = CityHashFold(&working, sizeof(working), key);
  const double one = 1.0;
  key = CityHashFold(&one, 8, key);
  key = CityHashFold(&gFrame.ShutterOpen, 4, key);
  return CityHashFold(&gFrame.ShutterClose, 4, key);
}

namespace {

// The interval a moving tree's leaves blend towards, as traversal links
// them: the first later one that starts where it ends, else itself.
uint32_t TriEndInterval(const uint8_t* block, uint32_t count, uint32_t i) {
  TriIntervalEntry a;
  std::memcpy(&a, block + sizeof(TriBlockHeader) + uint64_t(i) * sizeof(a), sizeof(a));
  for (uint32_t j = i + 1; j < count; ++j) {
    float t0;
    std::memcpy(&t0, block + sizeof(TriBlockHeader) + uint64_t(j) * sizeof(a) + offsetof(TriIntervalEntry, t0), 4);
    if (t0 == a.t1) return j;
  }
  return i;
}

// Bytes a leaf's readers touch: the rows, the count and material, and the
// triangle records, each of whose vertices and corners must be one of the
// block's used records; 0 for an unsound leaf.
uint64_t CheckedLeafBytes(const TriBlockHeader& h, const TriIntervalEntry& e, bool blend, uint32_t unit,
                          const uint8_t* leaf, uint64_t room) {
  uint64_t rows = 0;
  uint32_t lanes = ~0u;
  if (h.treeType != kTriTreeIndexLeaves) {
    lanes = unit < e.eightLeafEnd ? 8 : 4;
    // Plane leaves hold one copy; edge leaves a second one while they blend.
    rows = TriLeafRowBytes(h.treeType, unit, e.eightLeafEnd, blend);
  }
  if (room < rows + 8) return 0;
  int32_t n;
  std::memcpy(&n, leaf + rows, 4);
  if (n < 1 || uint32_t(n) > lanes) return 0;
  const uint64_t bytes = rows + 8 + uint64_t(n) * sizeof(TriLeafRecord);
  if (bytes > room) return 0;
  const uint8_t* records = leaf + rows + 8;
  for (uint32_t i = 0; i < uint32_t(n); ++i) {
    TriLeafRecord r;
    std::memcpy(&r, records + uint64_t(i) * sizeof(r), sizeof(r));
    for (int k = 0; k < 3; ++k)
      if ((r.vertex[k] & ~kTriEdgeFlagBit) >= h.usedVertices || r.corner[k] >= h.usedCorners) return 0;
  }
  return bytes;
}

// CityHash128 of the block with its first 16 bytes read as zero, without a
// copy: for 16 bytes or more CityHash128 hashes the rest with those bytes
// as the seed, the second word plus the hash's constant k0.
Hash128 TriBlockHash(const uint8_t* block, uint64_t size) {
  constexpr uint64_t kCityK0 = 0xc3a5c85c97cb3127ull;
  return CityHash128WithSeed(block + 16, size - 16, Hash128{0, kCityK0});
}

}  // namespace

bool TriBlockIsSound(const uint8_t* block, uint64_t size) {
  if (!block || size < sizeof(TriBlockHeader)) return false;
  TriBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  if (h.size != size || h.intervalCount == 0 || h.attributeCount > uint32_t(kTriMaxAttributes)) return false;
  if (h.cornerRecordBytes != 12 + 12 * h.attributeCount) return false;
  if (h.usedVertices > h.verticesPerSlice || h.usedCorners > h.cornersPerSlice) return false;
  if (uint64_t(h.intervalCount) * sizeof(TriIntervalEntry) > size - sizeof(TriBlockHeader)) return false;
  for (uint32_t i = 0; i < h.intervalCount; ++i) {
    TriIntervalEntry e;
    std::memcpy(&e, block + sizeof(TriBlockHeader) + uint64_t(i) * sizeof(e), sizeof(e));
    if (e.treeOffset % 64 != 0 || e.treeOffset > size) return false;
    if (e.vertexOffset < e.treeOffset || e.vertexOffset > size ||
        (size - e.vertexOffset) / 12 < uint64_t(h.verticesPerSlice))
      return false;
    if (e.cornerOffset < e.vertexOffset + 12ull * h.verticesPerSlice || e.cornerOffset > size ||
        (size - e.cornerOffset) / h.cornerRecordBytes < uint64_t(h.cornersPerSlice) + 1)
      return false;
    const uint64_t tree = e.vertexOffset - e.treeOffset;
    if (uint64_t(e.leafStart) * 64 > tree || uint64_t(e.eightLeafEnd) * 64 > tree) return false;
    if (tree > 0 && uint64_t(e.rootUnit) * 64 + 64 > tree) return false;
  }
  // Traversal walks the tree of every interval that has one in the form of
  // the tree type (other types have no kernel): each node and leaf reached
  // is checked, and every record a leaf names lies in the areas.
  if (h.treeType >= kTriTreeIndexLeaves && h.treeType <= kTriTreeWidePaged) {
    UnitClaims claims;
    for (uint32_t i = 0; i < h.intervalCount; ++i) {
      TriIntervalEntry e;
      std::memcpy(&e, block + sizeof(TriBlockHeader) + uint64_t(i) * sizeof(e), sizeof(e));
      if (e.vertexOffset <= e.treeOffset) continue;
      const bool blend = h.intervalCount > 1 && TriEndInterval(block, h.intervalCount, i) != i;
      auto leaf = [&](uint32_t unit, const uint8_t* p, uint64_t room) {
        return CheckedLeafBytes(h, e, blend, unit, p, room);
      };
      if (!QuantizedTreeIsSound(block + e.treeOffset, e.vertexOffset - e.treeOffset, e.leafStart, e.rootUnit,
                                kTraversalStackEntries, claims, leaf))
        return false;
    }
  }
  // The stored hash is of the block with its first 16 bytes zero.
  return TriBlockHash(block, size) == h.hash;
}

void TriModelSliceBounds(const IntervalBoundsJob& job, const void* context) {
  const auto* block = static_cast<const uint8_t*>(context);
  TriBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  const auto* first = reinterpret_cast<const BspSlice*>(block + sizeof(TriBlockHeader));
  ComputeIntervalBounds(job, block, first, first + h.intervalCount, h.usedVertices);
}

ModelMeshFields ModelFieldsFromTriMesh(const bridgeTriangleMesh& mesh) {
  return ModelFieldsOfMesh(mesh, ModelKind::Triangles, mesh.objectValue);
}

// --- Geometry build -----------------------------------------------------------

ResourceEntry* BspCreator_SlicedTriMesh::BuildGeometry(const bridgeTriangleMesh* chain, int32_t threads,
                                                       int32_t* level, IVemoRenderCallback* callback) {
  *level = 0;
  ReleaseMerged();
  working = saved;
  stats.Clear();
  if (!chain || !gResourceManager || !allocatorStorage_) {
    FoldLevel(level, kLevelOutOfMemory);
    return nullptr;
  }
  if (threads < 1) threads = 1;
  BspBuildOptions& o = working.Common;
  uint64_t T = 0, V = 0, C = 0;
  uint32_t sliceCount = 0;
  if (!CheckChain(chain, level, &T, &V, &C, &sliceCount)) return nullptr;
  // Plane leaves hold one time copy: a moving chain gets paged edge leaves.
  if (sliceCount > 1 &&
      (o.TreeType == kTriTreePlaneLeaves || KindEnabled(working, TriLeafKind::PlaneFour) ||
       KindEnabled(working, TriLeafKind::PlaneEight))) {
    if (KindEnabled(working, TriLeafKind::PlaneFour)) working.LeafKindEnable[TriLeafKindSlot(TriLeafKind::Four)] = 1;
    if (KindEnabled(working, TriLeafKind::PlaneEight)) working.LeafKindEnable[TriLeafKindSlot(TriLeafKind::Eight)] = 1;
    working.LeafKindEnable[TriLeafKindSlot(TriLeafKind::PlaneFour)] = 0;
    working.LeafKindEnable[TriLeafKindSlot(TriLeafKind::PlaneEight)] = 0;
    o.TreeType = kTriTreeWidePaged;
    o.PageRule = 1;
  }
  // Only kinds 1, 3, 4, 5 and 6 have a format; without any of them index
  // leaves are the one every reader handles.
  if (!KindEnabled(working, TriLeafKind::Index) && !KindEnabled(working, TriLeafKind::Four) &&
      !KindEnabled(working, TriLeafKind::Eight) && !KindEnabled(working, TriLeafKind::PlaneFour) &&
      !KindEnabled(working, TriLeafKind::PlaneEight))
    working.LeafKindEnable[TriLeafKindSlot(TriLeafKind::Index)] = 1;
  o.LeafFlags[0] = KindEnabled(working, TriLeafKind::Four) || KindEnabled(working, TriLeafKind::PlaneFour);
  o.LeafFlags[1] = KindEnabled(working, TriLeafKind::Eight) || KindEnabled(working, TriLeafKind::PlaneEight);
  o.LeafFlags[2] = KindEnabled(working, TriLeafKind::Index);
  o.InteriorOnly = 1;
  if (T == 0 || V == 0 || C == 0 || sliceCount == 0) {
    LogMemoryFail();
    FoldLevel(level, kLevelOutOfMemory);
    return nullptr;
  }

  const Hash128 key = GeometryKey(chain);
  {
    int32_t found = 0;
    ResourceEntry* e = gResourceManager->CreateResource(nullptr, key, 0, 0, kResourceDataCache, &found);
    FoldLevel(level, found);
    if (e && e->data && TriBlockIsSound(static_cast<const uint8_t*>(e->data), e->size) && *level == 0) return e;
    if (e) gResourceManager->ReleaseResource(e);
    if (*level > 0) return nullptr;
  }

  // Merge.
  uint32_t attributes = 0;
  for (const bridgeTriangleMesh* m = chain; m; m = m->next)
    attributes = std::max(attributes, uint32_t(m->staticSlice->numUVWChannels));
  triangles_ = static_cast<TriMergedTriangle*>(platform::VirtualAllocCommit(T * sizeof(TriMergedTriangle)));
  cornerIndex_ = static_cast<TriMergedCorners*>(platform::VirtualAllocCommit(T * sizeof(TriMergedCorners)));
  vertices_ = static_cast<float*>(platform::VirtualAllocCommit(V * sliceCount * 16));
  corners_ = static_cast<CornerRecord*>(platform::VirtualAllocCommit(C * sliceCount * sizeof(CornerRecord)));
  if (!triangles_ || !cornerIndex_ || !vertices_ || !corners_) {
    LogMemoryFail();
    FoldLevel(level, kLevelOutOfMemory);
    ReleaseMerged();
    return nullptr;
  }
  triangleCount_ = uint32_t(T);
  verticesPerSlice_ = uint32_t(V);
  cornersPerSlice_ = uint32_t(C);
  attributeCount_ = attributes;
  bool refusedPositions = false;
  {
    uint64_t tBase = 0, vBase = 0, cBase = 0;
    for (const bridgeTriangleMesh* m = chain; m; m = m->next) {
      const bridgeStaticSlice& st = *m->staticSlice;
      const uint64_t mt = uint64_t(st.numTriangles), mv = uint64_t(st.numVertices), mc = uint64_t(st.numCorners);
      for (uint64_t t = 0; t < mt; ++t) {
        TriMergedTriangle& out = triangles_[tBase + t];
        TriMergedCorners& co = cornerIndex_[tBase + t];
        for (int k = 0; k < 3; ++k) {
          out.v[k] = uint32_t(st.triVertices[3 * t + k]) + uint32_t(vBase);
          co.c[k] = uint32_t(st.triCorners[4 * t + k]) + uint32_t(cBase);
          const uint64_t bit = 3 * t + uint64_t(k);
          out.edge[k] = st.edgeVisibility ? uint8_t((st.edgeVisibility[bit >> 5] >> (bit & 31)) & 1) : 0;
        }
        out.zero = 0;
        co.material = uint32_t(st.triCorners[4 * t + 3]);
      }
      uint32_t k = 0;
      for (const bridgeTimeSlice* s = m->timeSlices; s; s = s->next, ++k) {
        float* dv = vertices_ + (uint64_t(k) * V + vBase) * 4;
        if (mv) std::memcpy(dv, s->positions, mv * 16);
        // Positions nothing can bound would poison every box above them.
        for (uint64_t i = 0; i < mv * 4; ++i)
          if (!std::isfinite(dv[i])) dv[i] = 0.0f, refusedPositions = true;
        if (mc) std::memcpy(corners_ + uint64_t(k) * C + cBase, s->corners, mc * sizeof(CornerRecord));
      }
      tBase += mt;
      vBase += mv;
      cBase += mc;
    }
  }
  if (refusedPositions)
    gVemoLog.Warning()->AppendText(u"BSP Creator: positions that are not finite numbers were set to zero\n")->End();

  o.DepthBound = MeshDepthBound(o.DepthLimit, T);

  auto* intervals = static_cast<MeshInterval*>(platform::VirtualAllocCommit(sizeof(MeshInterval) * sliceCount));
  if (!intervals) {
    LogMemoryFail();
    FoldLevel(level, kLevelOutOfMemory);
    ReleaseMerged();
    return nullptr;
  }
  const uint32_t kept = CollectMeshIntervals(chain->timeSlices, intervals);

  auto* items = static_cast<bspsmTriangleEx*>(platform::VirtualAllocCommit(T * sizeof(bspsmTriangleEx)));
  if (!items) FoldLevel(level, kLevelOutOfMemory);
  for (uint32_t i = 0; i < kept && *level == 0; ++i) {
    MeshInterval& iv = intervals[i];
    bspsmExInfo info{};
    info.startVertices = vertices_ + uint64_t(iv.slice) * V * 4;
    info.endVertices = vertices_ + uint64_t(intervals[iv.end].slice) * V * 4;
    info.items = items;
    info.startCorners = corners_ + uint64_t(iv.slice) * C;
    info.position = i;
    info.itemBytes = T * sizeof(bspsmTriangleEx);
    rules.vertices = info.startVertices;
#pragma omp parallel num_threads(threads)
    MakeTriItems(info, triangles_, cornerIndex_, uint32_t(T), working, omp_get_thread_num(), omp_get_num_threads());
    // Only an interval that an earlier moving tree ends in may skip its own
    // tree; otherwise its slice would be stored nowhere.
    o.BuildSwitch = MeshIntervalBuildsTree(intervals, i) ? 1 : 0;
    o.InitialUnits = 0;
    int32_t lv = 0;
    Build(&iv.result, items, uint32_t(T), &info, threads, &lv, callback);
    FoldLevel(level, lv);
    if (*level == 0 && !iv.result.Buffer) FoldLevel(level, kLevelOutOfMemory);
  }
  platform::VirtualRelease(items);
  rules.vertices = nullptr;

  const double cost = MeshExpectedCost(intervals, kept, stats, o.CostWeights);

  uint64_t cursor = sizeof(TriBlockHeader) + uint64_t(kept) * sizeof(TriIntervalEntry);
  auto* entries = static_cast<TriIntervalEntry*>(platform::VirtualAllocCommit(sizeof(TriIntervalEntry) * (kept + 1)));
  if (!entries && *level == 0) {
    LogMemoryFail();
    FoldLevel(level, kLevelOutOfMemory);
  }
  for (uint32_t i = 0; i < kept && entries && *level == 0; ++i) {
    const BspBuildResult& r = intervals[i].result;
    TriIntervalEntry& e = entries[i];
    std::memcpy(e.boxMin, r.BoundsMin, 12);
    std::memcpy(e.boxMax, r.BoundsMax, 12);
    e.t0 = intervals[i].t0;
    e.t1 = intervals[i].t1;
    e.treeOffset = i == 0 ? Align64(cursor) : Align4096(cursor);
    e.vertexOffset = e.treeOffset + r.Extra[1];
    e.cornerOffset = e.treeOffset + r.Extra[2];
    e.leafStart = r.LeafStart;
    e.fourChildStart = r.FourChildStart;
    e.eightLeafEnd = uint32_t(std::min<uint64_t>(r.Extra[0], 0xFFFFFFFFu));
    e.rootUnit = r.RootUnit;
    cursor = e.treeOffset + r.Size;
  }
  ResourceEntry* entry = AddGeometryBlock(key, cursor, callback, level);
  if (entry) {
    auto* block = static_cast<uint8_t*>(entry->data);
    TriBlockHeader h{};
    h.size = cursor;
    h.treeType = o.TreeType;
    h.intervalCount = kept;
    h.attributeCount = attributeCount_;
    h.cornerRecordBytes = 12 + 12 * attributeCount_;
    h.verticesPerSlice = verticesPerSlice_;
    h.cornersPerSlice = cornersPerSlice_;
    h.expectedCost = float(cost);
    h.usedVertices = usedVertices_;
    h.usedCorners = usedCorners_;
    std::memcpy(block, &h, sizeof(h));
    for (uint32_t i = 0; i < kept; ++i) {
      std::memcpy(block + sizeof(h) + uint64_t(i) * sizeof(TriIntervalEntry), &entries[i], sizeof(TriIntervalEntry));
      const BspBuildResult& r = intervals[i].result;
      if (r.Buffer) std::memcpy(block + entries[i].treeOffset, r.Buffer, r.Size);
    }
    const Hash128 hash = CityHash128(block, cursor);
    std::memcpy(block, &hash, sizeof(hash));
  }
  for (uint32_t i = 0; i < kept; ++i) platform::VirtualRelease(intervals[i].result.Buffer);
  platform::VirtualRelease(entries);
  platform::VirtualRelease(intervals);
  ReleaseMerged();
  if (*level > 0) {
    if (entry) gResourceManager->ReleaseResource(entry);
    return nullptr;
  }
  return entry;
}

namespace {

// What the shared entry reads of a chain: a chain without a static slice is
// an instance.
struct TriChainView {
  const void* timeSlices;
  int32_t geometryId;
  int32_t objectId;
  uint64_t clientKey;
};

}  // namespace

ResourceEntry* BuildMeshBsp_SlicedTriMesh(const TriangleBspOptions& options, ModelList* models, MasterTable* masters,
                                          const bridgeTriangleMesh* chain, int32_t threads, int32_t* level,
                                          IVemoRenderCallback* callback) {
  if (!chain) {
    *level = 0;
    FoldLevel(level, kLevelError);
    return nullptr;
  }
  const TriChainView view{chain->staticSlice, chain->geometryId, chain->objectId, chain->clientKey};
  ResourceEntry* geometry = AddBuiltMeshModel<BspCreator_SlicedTriMesh>(
      options, models, masters, ModelKind::Triangles, chain, &view, threads, level, callback,
      [&](const auto& o, ResourceEntry* g, int32_t* lv) {
        ModelRecord* record = BuildBlockModelRecord<TriBlockHeader>(
            o, g, TriModelSliceBounds, ModelFieldsFromTriMesh(*chain), threads, callback, lv);
        // Whether the triangles emit is learned after the record is made.
        if (record) record->emission = 0xFFFF;
        return record;
      });
  if (!geometry) return nullptr;
  // The geometry's owner decides whether its triangles emit; an instance of
  // a master that gave no light makes none either.
  ModelRecord* owner = chain->staticSlice ? models->head : (masters ? masters->Find(chain->geometryId) : nullptr);
  if (owner && owner->emission != 0) {
    const bool lights = EmitMeshLights(geometry->data, ~chain->objectId, chain->instanceId, chain->transformSamples,
                                       chain->transformSamples ? chain->numTransformSamples : 0);
    owner->emission = lights ? 1 : 0;
  }
  return geometry;
}
