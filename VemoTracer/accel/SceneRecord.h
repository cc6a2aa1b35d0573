#pragma once
// Root record of the scene tree as the frame reads it: the scene's box and
// its models.
#include <cstdint>

struct alignas(16) SceneRecord {
  float BoxMin[4];
  float BoxMax[4];
  uint64_t ModelCount;
  void* Models;
};

// The record used while the scene has no objects: an empty box.
extern SceneRecord EmptySceneRecord;
