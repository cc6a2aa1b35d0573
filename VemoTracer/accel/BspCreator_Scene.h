#pragma once
// The scene-level tree builder as the renderer object holds it: its options
// set, its master table and its tree cache.
#include <cstdint>

#include "VemoTracer/accel/BspBuildOptions.h"

class BspCreator_Scene {
 public:
  static constexpr uint64_t kMasterBuckets = 16384;
  static constexpr uint64_t kBucketBytes = 16;

  BspCreator_Scene();
  ~BspCreator_Scene();
  BspCreator_Scene(const BspCreator_Scene&) = delete;
  BspCreator_Scene& operator=(const BspCreator_Scene&) = delete;

  // Forgets the cached scene tree.
  void ClearCache();

  SceneBspOptionsSet options{};
  // 0 when the master table could not be committed.
  uint64_t MasterBucketCount() const { return masterBucketCount_; }

 private:
  void* masterBuckets_ = nullptr;
  uint64_t masterBucketCount_ = 0;
};
