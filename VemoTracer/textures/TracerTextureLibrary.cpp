#include "VemoTracer/textures/TracerTextureLibrary.h"

#include "platform/VirtualMemory.h"
#include "shared/memory/ThreadAllocator.h"

TracerTextureLibrary* gTextureLibrary = nullptr;

TracerTextureLibrary::TracerTextureLibrary() {
  uint64_t count = 512;
  while (count < 16384) count *= 2;
  buckets_ = platform::VirtualAllocCommit(count * kBucketBytes);
  bucketCount_ = buckets_ ? count : 0;
  gTextureLibrary = this;
}

TracerTextureLibrary::~TracerTextureLibrary() {
  if (gTextureLibrary == this) gTextureLibrary = nullptr;
  Clear();
  platform::VirtualRelease(buckets_);
  buckets_ = nullptr;
  bucketCount_ = 0;
}

void TracerTextureLibrary::Clear() {}

TracerTexture* TracerTextureLibrary::GetByIndex(int32_t index) const {
  if (index < 0 || index >= textureCount_ || !textures_) return nullptr;
  return textures_[index];
}

ThreadAllocatorArray* gTextureBlocks16 = nullptr;
ThreadAllocatorArray* gTextureBlocks72 = nullptr;
ThreadAllocatorArray* gTextureBlocks40 = nullptr;
