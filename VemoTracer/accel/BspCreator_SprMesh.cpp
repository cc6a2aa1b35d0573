#include "VemoTracer/accel/BspCreator_SprMesh.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "VemoTracer/accel/MeshIntervals.h"
#include "VemoTracer/accel/MeshModelEntry.h"
#include "VemoTracer/accel/TreeBlockCheck.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "platform/SpinLock.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"

namespace {

void LogError(const char16_t* text) { gVemoLog.Error()->AppendText(text)->End(); }

uint64_t Align64(uint64_t v) { return (v + 63) & ~uint64_t{63}; }

bool IsEmpty(const SphereParticle& p) { return p.materialId == -1; }

bool IsPlain(const SphereParticle& p, int32_t common) {
  return p.materialId == common && p.values[0] == 0.0f && p.values[1] == 0.0f && p.values[2] == 0.0f;
}

// A centre or radius that cannot bound a sphere makes the slot empty; a
// negative radius would also be read as the non-uniform marker.
void CopyParticle(const SphereParticle& in, SphereParticle* out) {
  *out = in;
  bool sound = std::isfinite(in.radius) && in.radius >= 0.0f;
  for (float c : in.position) sound = sound && std::isfinite(c);
  if (!sound) {
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    out->materialId = -1;
  }
}

// Units of 64 bytes.
uint32_t UnitsOf(SprLeafFormat format) { return SprLeafBytes(format) / 64; }

void MakeSprItems(const bspSprExInfo& info, uint32_t n, const BoxMargin& margin, int32_t thread, int32_t threads) {
  const bool two = info.endParticles != info.startParticles;
  for (uint64_t i = uint64_t(thread); i < n; i += uint64_t(threads)) {
    const SphereParticle& a = info.startParticles[i];
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) lo[k] = a.position[k] - a.radius, hi[k] = a.position[k] + a.radius;
    if (two) {
      const SphereParticle& b = info.endParticles[i];
      for (int k = 0; k < 3; ++k)
        lo[k] = std::min(lo[k], b.position[k] - b.radius), hi[k] = std::max(hi[k], b.position[k] + b.radius);
    }
    bspSprEx& item = info.items[i];
    std::memset(static_cast<void*>(&item), 0, sizeof(item));
    for (int k = 0; k < 3; ++k) {
      const float pad = std::max(std::min((hi[k] - lo[k]) * margin.relative, margin.upper), margin.lower);
      const float x = lo[k] - pad, y = hi[k] + pad;
      item.box.Min[k] = std::min(x, y);
      item.box.Max[k] = std::max(x, y);
      item.centre[k] = a.position[k];
    }
    item.box.Min[3] = 1.0f;
    item.radius = a.radius;
    item.particle = uint32_t(i);
  }
}


}  // namespace

// --- Items and leaves ---------------------------------------------------------

void bspSprEx::ExtentAlong(const bspSprEx& it, const float* origin, const float* dir, float* lo, float* hi) {
  for (int a = 0; a < 3; ++a) {
    if (dir[a] == 1.0f && dir[(a + 1) % 3] == 0.0f && dir[(a + 2) % 3] == 0.0f) {
      *lo = it.box.Min[a] - origin[a];
      *hi = it.box.Max[a] - origin[a];
      return;
    }
  }
  float p = 0.0f;
  for (int k = 0; k < 3; ++k) p += (it.centre[k] - origin[k]) * dir[k];
  *lo = p - it.radius;
  *hi = p + it.radius;
}

double SprLeafCost(const BspBox& box, const BspBuildOptions& o, uint32_t n) { return FurLeafCost(box, o, n); }

uint32_t SprLeafBytes(SprLeafFormat format) {
  const uint32_t row = SprLeafIsEight(format) ? 32 : 16;
  uint32_t rows = SprLeafIsMoving(format) ? 8 : 4;
  if (SprLeafHasRecords(format)) rows += 4;  // 16 bytes per lane: as four rows
  return rows * row;
}

SprLeafFormat SprLeafFormatOf(const bspSprExInfo& info, const bspSprEx* first, uint32_t count) {
  const bool moving = info.moving || info.endParticles != info.startParticles;
  bool plain = true;
  for (uint32_t i = 0; i < count && plain; ++i) {
    const uint32_t p = first[i].particle;
    plain = IsPlain(info.startParticles[p], info.commonMaterial) && IsPlain(info.endParticles[p], info.commonMaterial);
  }
  return SprLeafFormatFrom(count > 4, moving, !plain);
}

int32_t SprCommonMaterial(const SphereParticle* particles, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    if (particles[i].materialId != -1) return particles[i].materialId;
  return -1;
}

// --- Builder ------------------------------------------------------------------

BspCreator_SlicedSprMesh::BspCreator_SlicedSprMesh(const ParticleBspOptions& particleOptions)
    : saved(particleOptions), working(particleOptions) {
  InitBuilderState();
  options = &working.Common;
}

BspCreator_SlicedSprMesh::~BspCreator_SlicedSprMesh() {
}

void BspCreator_SlicedSprMesh::WidenNode(BspBuildRecord* node, int32_t* level, int32_t depth,
                                         BspBuildRecord* parent) {
  if (node->Kind == BspNodeKind::Leaf) return;
  Base::WidenNode(node, level, depth, parent);
}

int32_t BspCreator_SlicedSprMesh::AssignUnits(BspBuildRecord* node, uint64_t* counter, int32_t depth,
                                              BspNodeKind kind, void* context, int32_t* level, uint64_t implicitIndex) {
  if (node->Kind == BspNodeKind::Leaf) return 0;  // placed by AssignLeafUnits
  return Base::AssignUnits(node, counter, depth, kind, context, level, implicitIndex);
}

void BspCreator_SlicedSprMesh::AssignLeafUnits(BspBuildRecord* root, uint64_t* counter, void* context,
                                               BspBuildResult* result, int32_t* level) {
  const auto* info = static_cast<const bspSprExInfo*>(context);
  PlaceLeaves(root, counter, 0, info, true, level);
  result->Extra[0] = *counter;
  PlaceLeaves(root, counter, 0, info, false, level);
  result->Extra[1] = *counter;
}

void BspCreator_SlicedSprMesh::PlaceLeaves(BspBuildRecord* r, uint64_t* counter, int32_t depth,
                                           const bspSprExInfo* info, bool eight, int32_t* level) {
  if (r->Kind != BspNodeKind::Leaf) {
    for (BspBuildRecord* c : BspAsNode(r)->Child)
      if (c) PlaceLeaves(c, counter, depth + 1, info, eight, level);
    return;
  }
  if (r->Unit >= 0) return;
  BspBuildLeaf* leaf = BspAsLeaf(r);
  if (leaf->ItemCount == 0 || (leaf->ItemCount > 4) != eight) return;
  const BspBuildOptions& o = *options;
  if (leaf->ItemCount > kSprLeafMaxItems) {
    LogError(u"BSP Creator: too many objects to fit into tree\n");
    FoldLevel(level, kLevelError);
    return;
  }
  if (depth > o.DepthLimit) {
    LogError(u"BSP Creator: tree deep is too big\n");
    FoldLevel(level, kLevelError);
  }
  stats.NoteLeaf(depth, leaf->ItemCount);

  const uint64_t units = UnitsOf(SprLeafFormatOf(*info, info->items + leaf->FirstItem, leaf->ItemCount));
  // Leaves are read back to back, so no page gap is left between them; only
  // units already taken are skipped.
  for (;;) {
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
}

void BspCreator_SlicedSprMesh::WriteNode(BspBuildRecord* node, BspBuildResult* result, uint8_t* buffer,
                                         void* context, int32_t* level) {
  if (node->Kind != BspNodeKind::Leaf) return Base::WriteNode(node, result, buffer, context, level);
  if (node->Unit < 0) return;
  if (uint32_t(node->Unit) % uint32_t(omp_get_num_threads()) != uint32_t(omp_get_thread_num())) return;
  WriteSprLeaf(buffer + uint64_t(uint32_t(node->Unit)) * kBspUnitBytes, BspAsLeaf(node),
               static_cast<const bspSprExInfo*>(context));
}

void BspCreator_SlicedSprMesh::WriteSprLeaf(uint8_t* out, const BspBuildLeaf* leaf, const bspSprExInfo* info) {
  const uint32_t n = std::min(leaf->ItemCount, kSprLeafMaxItems);
  const bspSprEx* items = info->items + leaf->FirstItem;
  const SprLeafFormat format = SprLeafFormatOf(*info, items, n);
  const bool eight = SprLeafIsEight(format), moving = SprLeafIsMoving(format), records = SprLeafHasRecords(format);
  std::atomic_ref<int32_t>(stats.LeafCounters[eight ? 2 : 1]).fetch_add(1, std::memory_order_relaxed);
  formatCounts[SprLeafFormatIndex(format)].fetch_add(1, std::memory_order_relaxed);
  platform::SpinAcquire(sumLock_);
  stats.LeafSums[0] += float(n) * (eight ? 0.125f : 0.25f);
  stats.LeafSums[1] += float(n) * 0.125f;
  sumLock_.store(0, std::memory_order_release);

  const uint32_t L = eight ? 8 : 4;
  float rows[8 * 8 + 8 * 4] = {};  // start rows, end rows, records
  float unusedEnd[8 * 4];           // a static leaf has no end rows
  float* start = rows;
  float* end = moving ? rows + 4 * L : unusedEnd;
  float* rec = moving ? rows + 8 * L : rows + 4 * L;
  bool marked = false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t p = items[i].particle;
    SphereParticle a = info->startParticles[p];
    SphereParticle b = info->endParticles[p];
    if (IsEmpty(a)) {
      std::memset(static_cast<void*>(&a), 0, sizeof(a));
      a.materialId = info->commonMaterial;
      b = a;
    } else if (IsEmpty(b)) {
      b = a;
    }
    for (int k = 0; k < 3; ++k) start[k * L + i] = a.position[k], end[k * L + i] = b.position[k];
    start[3 * L + i] = records ? -a.radius : a.radius;
    end[3 * L + i] = b.radius;
    marked |= start[3 * L + i] < 0.0f;
    if (records) {
      std::memcpy(rec + 4 * i, a.values, 12);
      std::memcpy(rec + 4 * i + 3, &a.materialId, 4);
    }
  }
  // Only zero radii: minus zero is no mark, so the smallest normal radius
  // carries it.
  if (records && !marked) start[3 * L] = -FLT_MIN;
  std::memcpy(out, rows, SprLeafBytes(format));
}

// --- Keys and checks ----------------------------------------------------------

Hash128 BspCreator_SlicedSprMesh::GeometryKey(const bridgeSprMesh* chain) {
  Hash128 key{};
  for (const bridgeSprMesh* m = chain; m; m = m->next) {
    const uint64_t count = m->numParticles > 0 ? uint64_t(m->numParticles) : 0;
    key = CityHashFold(&count, sizeof(count), key);
    for (const bridgeSprTimeSlice* s = m->timeSlices; s; s = s->next) {
      if (s->particles) key = CityHashFold(s->particles, count * sizeof(SphereParticle), key);
      const float times[2] = {s->time0, s->time1};
      key = CityHashFold(times, sizeof(times), key);
    }
  }
  key = CityHashFold(&working, sizeof(working), key);
  const double one = 1.0;
  key = CityHashFold(&one, 8, key);
  key = CityHashFold(&gFrame.ShutterOpen, 4, key);
  return CityHashFold(&gFrame.ShutterClose, 4, key);
}

namespace {

// Entries of the particle kernels' walk stack: trees 64 levels deep.
constexpr uint32_t kParticleStackEntries = 7 * 64 + 1;

}  // namespace

bool SprBlockIsSound(const uint8_t* block, uint64_t size) {
  if (!block || size < sizeof(SprBlockHeader)) return false;
  SprBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  if (h.size != size || h.intervalCount == 0) return false;
  if (uint64_t(h.intervalCount) * sizeof(SprIntervalView) > size - sizeof(SprBlockHeader)) return false;
  for (uint32_t i = 0; i < h.intervalCount; ++i) {
    SprIntervalView e;
    std::memcpy(&e, block + sizeof(SprBlockHeader) + uint64_t(i) * sizeof(e), sizeof(e));
    if (e.treeOffset % 64 != 0 || e.treeOffset > size) return false;
    if (!(e.leafStart <= e.eightLeafEnd && e.eightLeafEnd <= e.fourLeafEnd)) return false;
    if (uint64_t(e.fourLeafEnd) * 64 > size - e.treeOffset) return false;
    if (e.fourLeafEnd > 0 && (e.rootOffset < e.treeOffset || e.rootOffset + 64 > e.treeOffset + 64ull * e.fourLeafEnd))
      return false;
  }
  // Traversal walks the tree of every interval that has one (kinds 1 to 4
  // only): each node and leaf reached must lie in its units and be reached
  // once. A leaf's width follows its unit, its end rows every interval but
  // the last, and its records a negative start radius, as traversal reads it.
  if (h.treeType >= 1 && h.treeType <= 4) {
    UnitClaims claims;
    for (uint32_t i = 0; i < h.intervalCount; ++i) {
      SprIntervalView e;
      std::memcpy(&e, block + sizeof(SprBlockHeader) + uint64_t(i) * sizeof(e), sizeof(e));
      if (e.fourLeafEnd == 0) continue;
      const bool moving = i + 1 < h.intervalCount;
      auto leaf = [&](uint32_t unit, const uint8_t* p, uint64_t room) -> uint64_t {
        const bool eight = unit < e.eightLeafEnd;
        const uint32_t lanes = eight ? 8 : 4;
        if (room < 16ull * lanes) return 0;
        bool records = false;
        for (uint32_t k = 0; k < lanes; ++k) {
          float r;
          std::memcpy(&r, p + 12ull * lanes + 4 * k, 4);
          if (r < 0.0f) records = true;
        }
        return SprLeafBytes(SprLeafFormatFrom(eight, moving, records));
      };
      const uint64_t root = (e.rootOffset - e.treeOffset) / 64;
      if (!QuantizedTreeIsSound(block + e.treeOffset, 64ull * e.fourLeafEnd, e.leafStart, uint32_t(root),
                                kParticleStackEntries, claims, leaf))
        return false;
    }
  }
  return true;
}

void SprModelSliceBounds(const IntervalBoundsJob& job, const void* context) {
  const auto* block = static_cast<const uint8_t*>(context);
  SprBlockHeader h;
  std::memcpy(&h, block, sizeof(h));
  const auto* first = reinterpret_cast<const BspSprSlice*>(block + sizeof(SprBlockHeader));
  ComputeIntervalBounds(job, block, first, first + h.intervalCount);
}

ModelMeshFields ModelFieldsFromSprMesh(const bridgeSprMesh& mesh) {
  return ModelFieldsOfMesh(mesh, ModelKind::Particles, 0);
}

// --- Geometry build -----------------------------------------------------------

ResourceEntry* BspCreator_SlicedSprMesh::BuildGeometry(const bridgeSprMesh* chain, int32_t threads, int32_t* level,
                                                       IVemoRenderCallback* callback) {
  *level = 0;
  working = saved;
  stats.Clear();
  for (auto& c : formatCounts) c.store(0, std::memory_order_relaxed);
  working.Common.LeafFlags[2] = 0;
  working.Common.InteriorOnly = 1;
  if (!chain || !gResourceManager || !allocatorStorage_) {
    FoldLevel(level, kLevelOutOfMemory);
    return nullptr;
  }
  if (threads < 1) threads = 1;

  // Chain check: counts and array sizes come from the host.
  uint64_t count = 0;
  uint32_t sliceCount = 0;
  for (const bridgeSprTimeSlice* s = chain->timeSlices; s; s = s->next) ++sliceCount;
  for (const bridgeSprMesh* m = chain; m; m = m->next) {
    bool sound = m->numParticles >= 0;
    const bridgeSprTimeSlice* a = chain->timeSlices;
    const bridgeSprTimeSlice* b = m->timeSlices;
    sound = sound && b != nullptr;
    for (; a && b; a = a->next, b = b->next) {
      sound = sound && a->time0 == b->time0 && a->time1 == b->time1;
      if (sound && b->particles && b->particleBytes / sizeof(SphereParticle) < uint64_t(m->numParticles))
        sound = false;
    }
    if (!sound || a || b) {
      LogError(u"BSP Creator: different time slices for a model chain\n");
      FoldLevel(level, kLevelError);
      return nullptr;
    }
    count += uint64_t(m->numParticles);
  }
  if (count == 0 || sliceCount == 0) {
    LogError(u"BSP Creator: Memory allocation fail\n");
    FoldLevel(level, kLevelOutOfMemory);
    return nullptr;
  }
  if (count > kSprMaxParticles) {
    LogError(u"BSP Creator: too many objects to fit into tree\n");
    FoldLevel(level, kLevelError);
    return nullptr;
  }
  const uint32_t n = uint32_t(count);

  const Hash128 key = GeometryKey(chain);
  {
    int32_t found = 0;
    ResourceEntry* e = gResourceManager->CreateResource(nullptr, key, 0, 0, kResourceDataCache, &found);
    if (e && e->data && SprBlockIsSound(static_cast<const uint8_t*>(e->data), e->size)) return e;
    if (e) gResourceManager->ReleaseResource(e);
  }

  auto* parts = static_cast<SphereParticle*>(
      platform::VirtualAllocCommit(uint64_t(n) * sliceCount * sizeof(SphereParticle)));
  auto* intervals = static_cast<MeshInterval*>(platform::VirtualAllocCommit(sizeof(MeshInterval) * sliceCount));
  if (!parts || !intervals) {
    LogError(u"BSP Creator: Memory allocation fail\n");
    FoldLevel(level, kLevelOutOfMemory);
    platform::VirtualRelease(parts);
    platform::VirtualRelease(intervals);
    return nullptr;
  }
  uint32_t base = 0;
  for (const bridgeSprMesh* m = chain; m; m = m->next) {
    uint32_t k = 0;
    for (const bridgeSprTimeSlice* s = m->timeSlices; s; s = s->next, ++k) {
      SphereParticle* dst = parts + uint64_t(k) * n + base;
      for (uint32_t i = 0; i < uint32_t(m->numParticles); ++i) {
        if (s->particles) {
          CopyParticle(s->particles[i], dst + i);
        } else {
          std::memset(static_cast<void*>(dst + i), 0, sizeof(SphereParticle));
          dst[i].materialId = -1;
        }
      }
    }
    base += uint32_t(m->numParticles);
  }
  // The first mesh's part of the first slice decides.
  const int32_t common = SprCommonMaterial(parts, uint64_t(std::max(chain->numParticles, 0)));

  working.Common.DepthBound = MeshDepthBound(working.Common.DepthLimit, n);

  const uint32_t kept = CollectMeshIntervals(chain->timeSlices, intervals);

  auto* items = static_cast<bspSprEx*>(platform::VirtualAllocCommit(uint64_t(n) * sizeof(bspSprEx)));
  if (!items) {
    LogError(u"BSP Creator: Memory allocation fail\n");
    FoldLevel(level, kLevelOutOfMemory);
  }
  const BoxMargin margin{working.ItemMarginRelative, working.ItemMarginLargest, working.ItemMarginSmallest};
  for (uint32_t i = 0; i < kept && *level == 0; ++i) {
    MeshInterval& iv = intervals[i];
    const SphereParticle* A = parts + uint64_t(iv.slice) * n;
    const SphereParticle* B = parts + uint64_t(intervals[iv.end].slice) * n;
    bspSprExInfo info{A, B, items, common, i + 1 < kept};
#pragma omp parallel num_threads(threads)
    MakeSprItems(info, n, margin, omp_get_thread_num(), omp_get_num_threads());
    // Only an interval that an earlier moving tree ends in may skip its own
    // tree; otherwise its slice would be stored nowhere.
    working.Common.BuildSwitch = MeshIntervalBuildsTree(intervals, i) ? 1 : 0;
    working.Common.InitialUnits = 0;
    int32_t lv = 0;
    Build(&iv.result, items, n, &info, threads, &lv, callback);
    FoldLevel(level, lv);
  }
  platform::VirtualRelease(items);

  const double cost = MeshExpectedCost(intervals, kept, stats, working.Common.CostWeights);

  uint64_t cursor = sizeof(SprBlockHeader) + uint64_t(kept) * sizeof(SprIntervalView);
  auto* views = static_cast<SprIntervalView*>(platform::VirtualAllocCommit(sizeof(SprIntervalView) * (kept + 1)));
  if (!views) FoldLevel(level, kLevelOutOfMemory);
  for (uint32_t i = 0; i < kept && views; ++i) {
    const BspBuildResult& r = intervals[i].result;
    SprIntervalView& v = views[i];
    std::memcpy(v.boxMin, r.BoundsMin, 12);
    std::memcpy(v.boxMax, r.BoundsMax, 12);
    v.start = intervals[i].t0;
    v.end = intervals[i].t1;
    v.treeOffset = Align64(cursor);
    v.rootOffset = v.treeOffset + uint64_t(kBspUnitBytes) * r.RootUnit;
    v.leafStart = r.LeafStart;
    v.eightLeafEnd = uint32_t(std::min<uint64_t>(r.Extra[0], 0xFFFFFFFFu));
    v.fourLeafEnd = r.TotalUnits;
    v.zero = 0;
    cursor = v.treeOffset + r.Size;
  }
  ResourceEntry* entry = AddGeometryBlock(key, cursor, callback, level);
  if (entry) {
    auto* block = static_cast<uint8_t*>(entry->data);
    SprBlockHeader h{};
    h.size = cursor;
    h.intervalCount = kept;
    h.commonMaterial = common;
    h.expectedCost = float(cost);
    h.treeType = working.Common.TreeType;
    std::memcpy(block, &h, sizeof(h));
    for (uint32_t i = 0; i < kept; ++i) {
      std::memcpy(block + sizeof(h) + uint64_t(i) * sizeof(SprIntervalView), &views[i], sizeof(SprIntervalView));
      const BspBuildResult& r = intervals[i].result;
      if (r.Buffer) std::memcpy(block + views[i].treeOffset, r.Buffer, r.Size);
    }
    const Hash128 hash = CityHash128(block, cursor);
    std::memcpy(block, &hash, sizeof(hash));
  }
  for (uint32_t i = 0; i < kept; ++i) platform::VirtualRelease(intervals[i].result.Buffer);
  platform::VirtualRelease(views);
  platform::VirtualRelease(intervals);
  platform::VirtualRelease(parts);
  if (*level > 0) {
    if (entry) gResourceManager->ReleaseResource(entry);
    return nullptr;
  }
  return entry;
}

ResourceEntry* BuildMeshBsp_SlicedSprMesh(const ParticleBspOptions& options, ModelList* models, MasterTable* masters,
                                          const bridgeSprMesh* chain, int32_t threads, int32_t* level,
                                          IVemoRenderCallback* callback) {
  return AddBuiltMeshModel<BspCreator_SlicedSprMesh>(
      options, models, masters, ModelKind::Particles, chain, chain, threads, level, callback,
      [&](const auto& o, ResourceEntry* geometry, int32_t* lv) {
        return BuildBlockModelRecord<SprBlockHeader>(
            o, geometry, SprModelSliceBounds, ModelFieldsFromSprMesh(*chain), threads, callback, lv);
      });
}
