#pragma once
// The scene-level tree builder as the renderer object holds it: its options
// set, the frame's model records and master table, and the build of the one
// tree over all model records, kept as a resource under a key of everything
// it depends on and taken back from the data cache when the scene repeats.
#include <cstdint>

#include "VemoTracer/accel/BspBuildOptions.h"
#include "VemoTracer/accel/BspTreeCreator.h"
#include "VemoTracer/accel/ModelRecord.h"
#include "VemoTracer/accel/SceneTree.h"
#include "shared/hash/Hash128.h"
#include "shared/records/Layout.h"

class IVemoRenderCallback;
struct ResourceEntry;

// One model record of a scene tree build.
struct bspscnModelEx {
  BspBox box;  // Min[3]: the record's cost
  ModelRecord* record;
  int32_t side;
  uint32_t transformBytes;  // of the leaf's transform, set when the leaf is placed
};
VEMO_CHECK_SIZE(bspscnModelEx, 48);
VEMO_CHECK_OFFSET(bspscnModelEx, record, 32);
VEMO_CHECK_OFFSET(bspscnModelEx, side, 40);

struct bspscnExInfo : BspDefaultInfo<bspscnModelEx> {};

// What the build hands to its leaf operations.
struct SceneBuildContext {
  bspscnModelEx* items;
  uint64_t itemBytes;
  uint8_t* instanceTable;  // count, 4 zero bytes, entries
  uint32_t written;
  uint32_t capacity;
};

// Render id, either further value, a name hash or the object settings differ
// from a plain object's.
bool ModelRecordHasOverrides(const ModelRecord& record);

// The scene options set with the leaf flags cleared and the build switch and
// initial units of a scene build.
void PrepareSceneOptions(SceneBspOptionsSet& set);

class BspCreator_Scene : public BspTreeCreator<bspscnModelEx, bspscnExInfo> {
 public:
  using Base = BspTreeCreator<bspscnModelEx, bspscnExInfo>;

  BspCreator_Scene();
  ~BspCreator_Scene() override;
  BspCreator_Scene(const BspCreator_Scene&) = delete;
  BspCreator_Scene& operator=(const BspCreator_Scene&) = delete;

  void WidenNode(BspBuildRecord* node, int32_t* level, int32_t depth, BspBuildRecord* parent) override;
  int32_t AssignUnits(BspBuildRecord* node, uint64_t* counter, int32_t depth, BspNodeKind kind, void* context,
                      int32_t* level, uint64_t implicitIndex) override;
  void AssignLeafUnits(BspBuildRecord* root, uint64_t* counter, void* context, BspBuildResult* result,
                       int32_t* level) override;
  void WriteNode(BspBuildRecord* node, BspBuildResult* result, uint8_t* buffer, void* context,
                 int32_t* level) override;

  // The scene tree resource of the model list, from the cache when the same
  // scene was built before; null when the list is empty or on failure.
  // *level: 0, or the highest level (1 warning, 2 error, 4 out of memory,
  // 5 cancelled).
  ResourceEntry* BuildSceneTree(int32_t threads, int32_t* level, IVemoRenderCallback* callback);

  // Frees the master table's entries and every model record.
  void ClearCache();

  // The tree's key for the current options, frame and model list.
  Hash128 SceneKey() const;

  // One thread's share of the items (record i goes to thread i mod team).
  void MakeInstanceItems(bspscnModelEx* items);

  SceneBspOptionsSet options{};
  ModelList models;
  MasterTable masters;

 private:
  // A tree found under the key, copied and patched; null on a miss.
  ResourceEntry* TakeFromCache(const Hash128& key, int32_t* level);
  void PlaceLeaf(BspBuildLeaf* leaf, uint64_t* counter, int32_t depth, SceneBuildContext* ctx, int32_t* level);
  void WriteSceneLeaf(const BspBuildLeaf* leaf, uint8_t* buffer, SceneBuildContext* ctx, int32_t* level);

};
