#pragma once
// The registry of the scene's textures. The frame lifecycle needs its
// construction (with its bucket table), its process-wide pointer and Clear.
#include <cstdint>

class TracerTexture;

class TracerTextureLibrary {
 public:
  static constexpr uint64_t kBucketBytes = 16;

  TracerTextureLibrary();
  virtual ~TracerTextureLibrary();
  TracerTextureLibrary(const TracerTextureLibrary&) = delete;
  TracerTextureLibrary& operator=(const TracerTextureLibrary&) = delete;

  // Releases every texture and empties the index.
  void Clear();

  // The texture under an index; null for -1, an index past the table or an
  // empty entry. No reference is taken.
  TracerTexture* GetByIndex(int32_t index) const;

  // 0 when the bucket table could not be committed.
  uint64_t BucketCount() const { return bucketCount_; }

 private:
  uint64_t bucketCount_ = 0;
  void* buckets_ = nullptr;
  TracerTexture** textures_ = nullptr;  // by index
  int32_t textureCount_ = 0;
};

extern TracerTextureLibrary* gTextureLibrary;

// Block allocators of the library's small records (16, 72 and 40 bytes),
// built at library start-up and released at unload.
struct ThreadAllocatorArray;
extern ThreadAllocatorArray* gTextureBlocks16;
extern ThreadAllocatorArray* gTextureBlocks72;
extern ThreadAllocatorArray* gTextureBlocks40;
