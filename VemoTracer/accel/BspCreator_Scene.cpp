#include "VemoTracer/accel/BspCreator_Scene.h"

#include "VemoTracer/accel/SceneRecord.h"
#include "VemoTracer/scene/QualityPresets.h"
#include "platform/VirtualMemory.h"

SceneRecord EmptySceneRecord = {{1e30f, 1e30f, 1e30f, 1e30f}, {-1e30f, -1e30f, -1e30f, -1e30f}, 0, nullptr};

BspCreator_Scene::BspCreator_Scene() {
  uint64_t count = 512;
  while (count < kMasterBuckets) count *= 2;
  masterBuckets_ = platform::VirtualAllocCommit(count * kBucketBytes);
  masterBucketCount_ = masterBuckets_ ? count : 0;
  InitQualityPreset(options, 0, 0);
}

BspCreator_Scene::~BspCreator_Scene() {
  ClearCache();
  platform::VirtualRelease(masterBuckets_);
}

void BspCreator_Scene::ClearCache() {}
