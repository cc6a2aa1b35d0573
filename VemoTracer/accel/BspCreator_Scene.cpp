#include "VemoTracer/accel/BspCreator_Scene.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "VemoTracer/accel/MeshModelEntry.h"
#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/accel/SceneRecord.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/lights/RenderState.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "VemoTracer/util/TransformTrack.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"
#include "shared/memory/Pool.h"

SceneRecord EmptySceneRecord = {{1e30f, 1e30f, 1e30f, 1e30f}, {-1e30f, -1e30f, -1e30f, -1e30f}, 0, nullptr};

namespace {

constexpr uint64_t kUnitLimit = 0xFFFFFFFFull;
// Bytes of the record head that go into the key; the pointers and the
// client key (0 .. 23) and the emission field (50, 51) are left out.
constexpr uint64_t kKeyedHeadBytes = sizeof(ModelRecord);
constexpr uint32_t kLeafFlagCompact = 1, kLeafFlagOverrides = 2;

void LogError(const char16_t* text) { gVemoLog.Error()->AppendText(text)->End(); }

bool IsEmitter(const ModelRecord& r) { return (r.kind & kSceneEmitterBits) != 0; }

bool IsStaticWord(uint32_t word) {
  return word == kTrackWordStaticMatrix || word == kTrackWordStaticTranslate || word == kTrackWordStaticScale;
}

uint64_t TransformDataBytes(const ModelRecord& r) {
  return r.minusOne >= 0 ? uint64_t(uint32_t(r.minusOne)) : uint64_t{r.trackCount} * sizeof(TrackOpRecord);
}

const uint8_t* TransformData(const ModelRecord& r) { return reinterpret_cast<const uint8_t*>(&r) + r.trackOffset; }

struct TrackDeleter {
  void operator()(TransformTrack* t) const { PoolFreeIfAny(t); }
};

// The leaf's transform: the record's ready track, or the world-to-object
// track of its samples (owned). Null with *level raised when none can be had.
struct LeafTransform {
  const TransformTrack* track = nullptr;
  TransformTrack* owned = nullptr;
  uint64_t bytes = 0;

  LeafTransform(const ModelRecord& r, int32_t* level) {
    if (r.minusOne >= 0) {
      // A ready track holds at least its key and one op word.
      if (r.minusOne < int32_t(sizeof(TransformTrack) + 4)) {
        FoldLevel(level, kLevelError);
        return;
      }
      track = reinterpret_cast<const TransformTrack*>(TransformData(r));
      bytes = uint64_t(r.minusOne);
      return;
    }
    int32_t lv = 0;
    uint64_t forwardBytes = 0;
    owned = BuildPooledTrackWithShutter(r.Tracks(), r.trackCount, &forwardBytes, &lv);
    // A refused op list gives the identity; only memory fails the build.
    if (lv >= kLevelOutOfMemory || !owned) {
      FoldLevel(level, kLevelOutOfMemory);
      PoolFreeIfAny(owned);
      owned = nullptr;
      return;
    }
    track = owned;
    // The inverse may be longer than the forward track whose size was given.
    bytes = GetTrackSize(owned);
  }
  ~LeafTransform() { PoolFreeIfAny(owned); }
  LeafTransform(const LeafTransform&) = delete;
  LeafTransform& operator=(const LeafTransform&) = delete;
};

struct LeafShape {
  bool compact = false;
  bool overrides = false;
  uint16_t overrideOffset = 0;
  uint64_t bytes = 0;
};

LeafShape ShapeOf(const ModelRecord& r, uint64_t transformBytes, uint32_t firstWord) {
  LeafShape s;
  const bool overrides = ModelRecordHasOverrides(r);
  if (r.sliceCount <= 1 && IsStaticWord(firstWord)) {
    s.compact = true;
    s.overrides = overrides;
    s.overrideOffset = overrides ? uint16_t(sizeof(SceneCompactLeaf)) : 0;
    s.bytes = sizeof(SceneCompactLeaf) + (overrides ? sizeof(SceneOverrideBlock) : 0);
    return s;
  }
  const uint32_t n = r.sliceCount;
  s.bytes = sizeof(SceneLeafHead) + SceneFullLeafTimesBytes(n) + 32ull * n + transformBytes;
  // The block's offset is 16-bit: a larger leaf goes without it.
  if (overrides && s.bytes <= 0xFFFF) {
    s.overrides = true;
    s.overrideOffset = uint16_t(s.bytes);
    s.bytes += sizeof(SceneOverrideBlock);
  }
  return s;
}

uint64_t UnitsOf(uint64_t bytes) { return (bytes + kBspUnitBytes - 1) / kBspUnitBytes; }

// Resources by key, newest first as the manager lists them; built on the
// first lookup. Without memory for the table the list is walked.
class ResourceIndex {
 public:
  ~ResourceIndex() { platform::VirtualRelease(slots_); }

  ResourceEntry* Find(const Hash128& key) {
    if (!built_) Build();
    if (!slots_) {
      for (ResourceEntry* e = gResourceManager->Entries(); e; e = e->next)
        if (e->key == key) return e;
      return nullptr;
    }
    for (uint64_t i = Slot(key);; i = (i + 1) & mask_) {
      if (!slots_[i]) return nullptr;
      if (slots_[i]->key == key) return slots_[i];
    }
  }

 private:
  uint64_t Slot(const Hash128& key) const { return (key.first ^ (key.second * 0x9E3779B97F4A7C15ull)) & mask_; }

  void Build() {
    built_ = true;
    uint64_t n = 0;
    for (ResourceEntry* e = gResourceManager->Entries(); e; e = e->next) ++n;
    uint64_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    slots_ = static_cast<ResourceEntry**>(platform::VirtualAllocCommit(capacity * sizeof(ResourceEntry*)));
    if (!slots_) return;
    mask_ = capacity - 1;
    for (ResourceEntry* e = gResourceManager->Entries(); e; e = e->next) {
      uint64_t i = Slot(e->key);
      while (slots_[i] && !(slots_[i]->key == e->key)) i = (i + 1) & mask_;
      if (!slots_[i]) slots_[i] = e;  // the newest of a key stays
    }
  }

  bool built_ = false;
  ResourceEntry** slots_ = nullptr;
  uint64_t mask_ = 0;
};

SceneInstanceEntry EntryAt(const uint8_t* table, uint32_t i) {
  SceneInstanceEntry e;
  std::memcpy(&e, table + kSceneInstanceTableHead + uint64_t(i) * sizeof(e), sizeof(e));
  return e;
}

void RemapLightKeys(const uint8_t* table, uint32_t count) {
  if (!gRenderState) return;
  for (uint32_t i = 0; i < count; ++i) {
    const SceneInstanceEntry e = EntryAt(table, i);
    gRenderState->RemapLightKey(uint32_t(e.OldLightKey), e.NewLightKey);
  }
}

}  // namespace

bool ModelRecordHasOverrides(const ModelRecord& r) {
  if (r.renderId != 0 || r.secondValue > 0 || r.meshValue != 0 || r.groupNameHash != 0 || r.nameHash != 0)
    return true;
  static constexpr float kPlain[6] = {1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < 6; ++i) {
    float v;
    std::memcpy(&v, &r.settings[i], 4);
    if (v != kPlain[i]) return true;
  }
  return false;
}

void PrepareSceneOptions(SceneBspOptionsSet& set) {
  std::memset(set.Scene.LeafFlags, 0, sizeof(set.Scene.LeafFlags));
  set.Scene.BuildSwitch = 1;
  set.Scene.InitialUnits = set.Scene.EnableKind[BspWideKindSlot(BspNodeKind::Wide8Byte)] ? 0 : 2;
}

// --- Builder ------------------------------------------------------------------

BspCreator_Scene::BspCreator_Scene() {
  InitBuilderState();
  Base::options = &options.Scene;
  InitQualityPreset(options, 0, 0);
}

BspCreator_Scene::~BspCreator_Scene() {
  ClearCache();
}

void BspCreator_Scene::ClearCache() {
  masters.Clear();
  models.Clear();
}

Hash128 BspCreator_Scene::SceneKey() const {
  Hash128 key{};
  key = CityHashFold(&options, sizeof(options), key);
  key = CityHashFold(gFrame.OriginOffset, 12, key);
  for (const ModelRecord* r = models.head; r; r = r->next) {
    uint8_t head[kKeyedHeadBytes];
    std::memcpy(head, r, sizeof(head));
    std::memset(head, 0, 24);
    head[50] = head[51] = 0;
    key = CityHashFold(head, sizeof(head), key);
    key = CityHashFold(r->Slices(), uint64_t{r->sliceCount} * sizeof(BoundingSlice), key);
    key = CityHashFold(TransformData(*r), TransformDataBytes(*r), key);
  }
  const double one = 1.0;
  key = CityHashFold(&one, 8, key);
  key = CityHashFold(&gFrame.ShutterOpen, 4, key);
  return CityHashFold(&gFrame.ShutterClose, 4, key);
}

void BspCreator_Scene::MakeInstanceItems(bspscnModelEx* items) {
  const uint64_t t = uint64_t(omp_get_thread_num()), n = uint64_t(omp_get_num_threads());
  const float margin = options.Scene.BoxEnlargement;
  uint64_t i = 0;
  for (ModelRecord* r = models.head; r && i < models.count; r = r->next, ++i) {
    if (i % n != t) continue;
    bspscnModelEx& it = items[i];
    it.record = r;
    it.side = 0;
    it.transformBytes = 0;
    BspBox box = kBspEmptyBox;
    const BoundingSlice* s = r->Slices();
    for (uint32_t k = 0; k < r->sliceCount; ++k)
      for (int a = 0; a < 3; ++a) {
        box.Min[a] = std::min(box.Min[a], s[k].min[a]);
        box.Max[a] = std::max(box.Max[a], s[k].max[a]);
      }
    if (r->sliceCount > 0) box.Max[3] = 1.0f;
    if (r->sliceCount == 1) {
      for (int a = 0; a < 3; ++a) box.Min[a] -= margin;
      for (int a = 0; a < 4; ++a) box.Max[a] += margin;
    }
    box.Min[3] = r->cost;
    it.box = box;
  }
}

// --- Tree operations ----------------------------------------------------------

void BspCreator_Scene::WidenNode(BspBuildRecord* node, int32_t* level, int32_t depth, BspBuildRecord* parent) {
  if (node->Kind == BspNodeKind::Leaf) {
    node->Kind = BspNodeKind::SceneLeaf;
    return;
  }
  Base::WidenNode(node, level, depth, parent);
}

int32_t BspCreator_Scene::AssignUnits(BspBuildRecord* node, uint64_t* counter, int32_t depth,
                                      BspNodeKind kind, void* context, int32_t* level, uint64_t implicitIndex) {
  if (depth > Base::options->DepthLimit) {
    LogError(u"BSP Scene Creator: tree deep is too big\n");
    FoldLevel(level, kLevelError);
    return 0;
  }
  int32_t count = 0;
  if (node->Kind == BspNodeKind::SceneLeaf) {
    if (kind == BspNodeKind::SceneLeaf) {
      PlaceLeaf(BspAsLeaf(node), counter, depth, static_cast<SceneBuildContext*>(context), level);
      count = 1;
    }
  } else {
    count = Base::AssignUnits(node, counter, depth, kind, context, level, implicitIndex);
  }
  if (*counter >= kUnitLimit) {
    LogError(u"BSP Scene Creator: too many objects to fit into tree\n");
    FoldLevel(level, kLevelError);
  }
  return count;
}

void BspCreator_Scene::AssignLeafUnits(BspBuildRecord* root, uint64_t* counter, void* context,
                                       BspBuildResult* /*result*/, int32_t* level) {
  AssignUnits(root, counter, 1, BspNodeKind::SceneLeaf, context, level, 0);
}

void BspCreator_Scene::PlaceLeaf(BspBuildLeaf* leaf, uint64_t* counter, int32_t depth, SceneBuildContext* ctx,
                                 int32_t* level) {
  if (leaf->ItemCount != 1 || !ctx) {
    FoldLevel(level, kLevelError);
    return;
  }
  stats.NoteLeaf(depth, leaf->ItemCount);

  bspscnModelEx& it = ctx->items[leaf->FirstItem];
  const ModelRecord& r = *it.record;
  LeafTransform transform(r, level);
  if (!transform.track) return;
  const LeafShape shape = ShapeOf(r, transform.bytes, transform.track->FirstWord());
  const uint64_t units = UnitsOf(shape.bytes);
  if (transform.bytes > 0xFFFFFFFFull) {
    FoldLevel(level, kLevelError);
    return;
  }
  it.transformBytes = uint32_t(transform.bytes);
  const uint32_t flags = (shape.compact ? kLeafFlagCompact : 0) | (shape.overrides ? kLeafFlagOverrides : 0);
  std::memcpy(&leaf->Spare, &flags, sizeof(flags));
  if (leaf->Unit != -1) {
    // A unit fixed by a byte parent holds one unit only.
    if (units > 1) FoldLevel(level, kLevelError);
    return;
  }
  const uint64_t unit = *counter;
  if (unit + units >= kUnitLimit) {
    *counter = kUnitLimit;  // reported by the caller
    return;
  }
  // Units above 2^31 keep their 32 bits; -1 alone means "no unit".
  leaf->Unit = int32_t(uint32_t(unit));
  *counter = unit + units;
}

void BspCreator_Scene::WriteNode(BspBuildRecord* node, BspBuildResult* result, uint8_t* buffer, void* context,
                                 int32_t* level) {
  if (node->Kind == BspNodeKind::SceneLeaf) {
    if (omp_get_thread_num() == 0 && node->Unit != -1)
      WriteSceneLeaf(BspAsLeaf(node), buffer, static_cast<SceneBuildContext*>(context), level);
    return;
  }
  Base::WriteNode(node, result, buffer, context, level);
}

void BspCreator_Scene::WriteSceneLeaf(const BspBuildLeaf* leaf, uint8_t* buffer, SceneBuildContext* ctx,
                                      int32_t* level) {
  const bspscnModelEx& it = ctx->items[leaf->FirstItem];
  const ModelRecord& r = *it.record;
  uint32_t flags;
  std::memcpy(&flags, &leaf->Spare, sizeof(flags));
  const uint32_t unit = uint32_t(leaf->Unit);
  uint8_t* out = buffer + uint64_t(unit) * kBspUnitBytes;
  const bool emitter = IsEmitter(r);

  LeafTransform transform(r, level);
  if (!transform.track) return;
  // The track is built again from the same samples: its size cannot change.
  if (transform.bytes != it.transformBytes) {
    FoldLevel(level, kLevelError);
    return;
  }
  const LeafShape shape = ShapeOf(r, transform.bytes, transform.track->FirstWord());
  if (shape.compact != ((flags & kLeafFlagCompact) != 0)) {
    FoldLevel(level, kLevelError);
    return;
  }

  SceneLeafHead head{};
  head.SliceCount = shape.compact ? 0 : r.sliceCount;
  head.Kind = r.kind;
  head.OverrideOffset = shape.overrideOffset;
  head.ObjectId = r.objectId;
  if (emitter) {
    head.Light.LightIndex = -1;
    head.Light.LightKey = r.lightKey;
  } else {
    head.Geometry = r.geometry;
  }
  std::memcpy(out, &head, sizeof(head));

  if (shape.compact) {
    Matrix3x4 m;
    if (!GetStaticTransform(transform.track, &m)) {
      FoldLevel(level, kLevelError);
      return;
    }
    std::memcpy(out + offsetof(SceneCompactLeaf, Transform), &m, sizeof(m));
  } else {
    const uint32_t n = r.sliceCount;
    const BoundingSlice* s = r.Slices();
    auto* times = reinterpret_cast<float*>(out + sizeof(SceneLeafHead));
    const uint64_t timeCount = SceneFullLeafTimesBytes(n) / 4;
    for (uint64_t i = 0; i < timeCount; ++i) {
      const float t = i < n ? s[i].end : gFrame.ShutterClose;
      std::memcpy(times + i, &t, 4);
    }
    uint8_t* boxes = out + sizeof(SceneLeafHead) + SceneFullLeafTimesBytes(n);
    for (uint32_t i = 0; i < n; ++i) {
      const float v[8] = {s[i].min[0], s[i].min[1], s[i].min[2], 1.0f, s[i].max[0], s[i].max[1], s[i].max[2], 1.0f};
      std::memcpy(boxes + 32ull * i, v, sizeof(v));
    }
    std::memcpy(boxes + 32ull * n, transform.track, transform.bytes);
  }
  if (shape.overrides) {
    SceneOverrideBlock o;
    o.RenderId = r.renderId;
    o.MeshValue = r.meshValue;
    o.SecondValue = r.secondValue;
    o.GroupNameHash = r.groupNameHash;
    o.NameHash = r.nameHash;
    std::memcpy(o.Settings, r.settings, sizeof(o.Settings));
    std::memcpy(out + shape.overrideOffset, &o, sizeof(o));
  }

  if (ctx->written >= ctx->capacity) {
    FoldLevel(level, kLevelError);
    return;
  }
  SceneInstanceEntry e{};
  if (emitter) {
    e.Position = -1;
    e.ObjectId = -1;
    e.OldLightKey = r.objectId;
  } else {
    if (r.geometry) e.GeometryKey = r.geometry->key;
    e.Position = int64_t(uint64_t(unit) * kBspUnitBytes + 4);
    e.ObjectId = r.objectId;
    e.OldLightKey = ~r.objectId;
  }
  e.NewLightKey = int32_t(unit);
  std::memcpy(ctx->instanceTable + kSceneInstanceTableHead + uint64_t(ctx->written) * sizeof(e), &e, sizeof(e));
  ++ctx->written;
  ++stats.LeafCounters[0];
}

// --- Scene tree -----------------------------------------------------------------

ResourceEntry* BspCreator_Scene::TakeFromCache(const Hash128& key, int32_t* level) {
  int32_t lookup = 0;
  ResourceEntry* found = gResourceManager->CreateResource(nullptr, key, 0, 0, kResourceDataCache, &lookup);
  if (!found) return nullptr;
  // A stored tree is outside input: a size or offset that does not fit is a miss.
  if (!found->data || !SceneTree::IsSound(found->data, found->size)) {
    gResourceManager->ReleaseResource(found);
    return nullptr;
  }
  const uint64_t size = found->size;
  int32_t addLevel = 0;
  ResourceEntry* copy = gResourceManager->AddResource(key, size, kResourcePlain, &addLevel);
  if (!copy || !copy->data) {
    gVemoLog.Info()->AppendText(u"  Scene found in cache, but could not make a copy, recreating now...")
        ->AppendText(u"\n")->End();
    gResourceManager->ReleaseResource(found);
    gResourceManager->ReleaseResource(copy);
    return nullptr;
  }
  std::memcpy(copy->data, found->data, size);
  gResourceManager->ReleaseResource(found);
  gVemoLog.Info()->AppendText(u"  Scene loaded from cache")->AppendText(u"\n")->End();

  auto* tree = static_cast<uint8_t*>(copy->data);
  SceneTreeHeader h;
  std::memcpy(&h, tree, sizeof(h));
  const uint8_t* table = tree + h.InstanceOffset;
  uint32_t count;
  std::memcpy(&count, table, 4);
  // Every pointer first: light keys are remapped only for a tree that is kept.
  ResourceIndex index;
  Hash128 lastKey{};
  ResourceEntry* last = nullptr;
  bool missing = false;
  for (uint32_t i = 0; i < count && !missing; ++i) {
    const SceneInstanceEntry e = EntryAt(table, i);
    if (e.Position == -1) continue;
    ResourceEntry* geometry = nullptr;
    if (!(e.GeometryKey == Hash128{})) {
      if (!last || !(e.GeometryKey == lastKey)) {
        lastKey = e.GeometryKey;
        last = index.Find(e.GeometryKey);
      }
      geometry = last;
      missing = geometry == nullptr;
    }
    // A keyless leaf keeps no pointer from the run that stored it.
    std::memcpy(tree + e.Position + 4, &geometry, sizeof(geometry));
  }
  if (missing) {
    gResourceManager->ReleaseResource(copy);
    gVemoLog.Warning()
        ->AppendText(u"Cached Scene Tree references a resource that is not loaded or created, recreating now...")
        ->AppendText(u"\n")->End();
    return nullptr;
  }
  RemapLightKeys(table, count);
  FoldLevel(level, lookup);
  return copy;
}

ResourceEntry* BspCreator_Scene::BuildSceneTree(int32_t threads, int32_t* level, IVemoRenderCallback* callback) {
  *level = 0;
  if (!models.head || models.count == 0) return nullptr;
  threads = std::max(threads, 1);
  stats.Clear();
  // Set before the key so that a repeated build of the same scene keys alike.
  PrepareSceneOptions(options);
  Base::options = &options.Scene;
  const Hash128 key = SceneKey();
  if (gResourceManager)
    if (ResourceEntry* cached = TakeFromCache(key, level)) return cached;

  if (callback) callback->SetStatusDetail(u"SCENE", false);
  const uint32_t count = uint32_t(std::min<uint64_t>(models.count, ModelList::kMaxRecords));
  auto* items = static_cast<bspscnModelEx*>(platform::VirtualAllocCommit(uint64_t{count} * sizeof(bspscnModelEx)));
  auto* table = static_cast<uint8_t*>(platform::VirtualAllocCommit(SceneInstanceTableBytes(count)));
  BspBuildResult result{};
  SceneBuildContext ctx{items, uint64_t{count} * sizeof(bspscnModelEx), table, 0, count};
  if (!items || !table || !allocatorStorage_ || !nodeAllocators || !leafAllocators || !taskAllocators) {
    FoldLevel(level, kLevelOutOfMemory);
  } else {
#pragma omp parallel num_threads(threads)
    MakeInstanceItems(items);
    std::memcpy(table, &count, 4);
    int32_t local = 0;
    Build(&result, items, count, &ctx, threads, &local, callback);
    FoldLevel(level, local);
    // Every record must have become exactly one leaf.
    if (*level == 0 && ctx.written != count) FoldLevel(level, kLevelError);
  }

  ResourceEntry* tree = nullptr;
  uint64_t nodeOffset = 0, instanceOffset = 0, total = 0;
  if (*level == 0) {
    nodeOffset = options.Scene.EnableKind[BspWideKindSlot(BspNodeKind::Wide8Byte)] ? sizeof(SceneTreeHeader) : 0;
    instanceOffset = (nodeOffset + uint64_t{result.TotalUnits} * kBspUnitBytes + kBspUnitBytes - 1) &
                     ~uint64_t(kBspUnitBytes - 1);
    instanceOffset = std::max<uint64_t>(instanceOffset, sizeof(SceneTreeHeader));
    total = instanceOffset + SceneInstanceTableBytes(count);
    int32_t addLevel = 0;
    if (gResourceManager) tree = gResourceManager->AddResource(key, total, kResourceDataCache, &addLevel);
    if (!tree || !tree->data) {
      // No tree must not read as success.
      FoldLevel(level, std::max<int32_t>(addLevel, kLevelOutOfMemory));
      if (tree) gResourceManager->ReleaseResource(tree);
      tree = nullptr;
    }
  }
  if (tree) {
    // A fresh region is zero-filled already.
    auto* out = static_cast<uint8_t*>(tree->data);
    SceneTreeHeader h{};
    std::memcpy(h.BoundsMin, result.BoundsMin, sizeof(h.BoundsMin));
    std::memcpy(h.BoundsMax, result.BoundsMax, sizeof(h.BoundsMax));
    h.TotalSize = total;
    h.NodeOffset = nodeOffset;
    h.InstanceOffset = instanceOffset;
    h.LeafStart = result.LeafStart;
    h.FourChildStart = result.FourChildStart;
    h.RootUnit = result.RootUnit;
    h.TreeType = result.TreeType;
    std::memcpy(out, &h, sizeof(h));
    const uint64_t from = uint64_t{result.RootUnit} * kBspUnitBytes;
    if (result.Buffer && result.Size > from)
      std::memcpy(out + nodeOffset + from, static_cast<const uint8_t*>(result.Buffer) + from, result.Size - from);
    for (uint32_t i = 0; i < count; ++i) {
      SceneInstanceEntry e = EntryAt(table, i);
      if (e.Position == -1) continue;
      e.Position += int64_t(nodeOffset);
      std::memcpy(table + kSceneInstanceTableHead + uint64_t(i) * sizeof(e), &e, sizeof(e));
    }
    std::memcpy(out + instanceOffset, table, SceneInstanceTableBytes(count));
    RemapLightKeys(table, count);
  } else {
    LogError(u"Cannot allocate a resource for scene tree\n");
  }

  platform::VirtualRelease(items);
  platform::VirtualRelease(result.Buffer);
  platform::VirtualRelease(table);
  if (callback) callback->SetStatusDetail(u"", false);
  return tree;
}
