#pragma once
// The registry of material features and maps. The frame lifecycle needs its
// construction, its process-wide pointer and Clear.
#include <cstdint>

class TracerMaterialLibrary {
 public:
  TracerMaterialLibrary();
  ~TracerMaterialLibrary();
  TracerMaterialLibrary(const TracerMaterialLibrary&) = delete;
  TracerMaterialLibrary& operator=(const TracerMaterialLibrary&) = delete;

  // Releases every material and map.
  void Clear();
};

extern TracerMaterialLibrary* gMaterialLibrary;
