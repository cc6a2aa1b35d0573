#include "VemoTracer/scene/ResourceManager.h"

#include <cstring>

#include "VemoTracer/core/VemoBaseLog.h"
#include "platform/VirtualMemory.h"
#include "shared/interfaces/IVemoTracer.h"

ResourceManager* gResourceManager = nullptr;

namespace {

inline int32_t Fold(int32_t a, int32_t b) { return a > b ? a : b; }

inline bool IsZero(const Hash128& key) { return key.first == 0 && key.second == 0; }

constexpr uint64_t kMaxResourceCount = 4294967295u;

}  // namespace

ResourceManager::ResourceManager() = default;

ResourceManager::~ResourceManager() {
  if (gResourceManager == this) gResourceManager = nullptr;
  DestroyAll();
  ThreadAllocatorArrayDestroy(&entryAllocators_);
}

FileManager* ResourceManager::ManagerOf(uint8_t kind) {
  switch (kind) {
    case kResourceDataCache:
      return gDataCacheFileManager;
    case kResourceTextureCache:
      return gTextureCacheFileManager;
    case kResourceTextureFile:
      return gTextureFileManager;
    default:
      return nullptr;
  }
}

void ResourceManager::Unlink(ResourceEntry* entry) {
  if (entry->previous) entry->previous->next = entry->next;
  else entries_ = entry->next;
  if (entry->next) entry->next->previous = entry->previous;
  entry->next = entry->previous = nullptr;
}

void ResourceManager::Discard(ResourceEntry* entry) {
  if (entry->index != kNoResourceIndex) {
    entry->next = freeEntries_;
    freeEntries_ = entry;
  } else {
    SmallBlockFree(entry);
  }
}

ResourceEntry* ResourceManager::AddResource(const Hash128& key, uint64_t size, uint8_t kind, int32_t* level,
                                            int32_t n) {
  int32_t local = kLevelFine;
  if (!level) level = &local;
  *level = kLevelFine;
  if (n < 1) return nullptr;

  if (count_ + static_cast<uint64_t>(n) > capacity_) {
    uint64_t capacity = capacity_;
    while (count_ + static_cast<uint64_t>(n) > capacity) capacity += kResourceTableGrowth;
    auto** table = static_cast<ResourceEntry**>(platform::VirtualAllocCommit(capacity * sizeof(ResourceEntry*)));
    if (!table) {
      *level = Fold(*level, kLevelOutOfMemory);
      return nullptr;
    }
    if (indexTable_) std::memcpy(table, indexTable_, count_ * sizeof(ResourceEntry*));
    platform::VirtualRelease(indexTable_);
    indexTable_ = table;
    capacity_ = capacity;
  }

  ResourceEntry* first = nullptr;
  int32_t stop = kLevelFine;
  for (int32_t i = 0; i < n && stop == kLevelFine; ++i) {
    ResourceEntry* entry = freeEntries_;
    if (entry) {
      freeEntries_ = entry->next;
    } else {
      entry = static_cast<ResourceEntry*>(ThreadAllocAlloc(&entryAllocators_));
      if (!entry) {
        gVemoLog.Error()->AppendText(u"ResourceManager: Memory allocation fail\n")->End();
        stop = kLevelOutOfMemory;
        break;
      }
      entry->index = kNoResourceIndex;
    }
    entry->size = 0;
    entry->data = nullptr;
    entry->fileRecord = nullptr;
    entry->mapped = 0;
    entry->kind = 0;
    entry->written = 0;
    entry->reserved = 0;
    entry->key = Hash128{};
    entry->next = entry->previous = nullptr;
    if (size > 0) {
      entry->data = platform::VirtualAllocCommit(size);
      if (!entry->data) {
        Discard(entry);
        stop = kLevelOutOfMemory;
        break;
      }
    }
    if (n > 1 || entry->index == kNoResourceIndex) {
      if (count_ >= kMaxResourceCount) {
        platform::VirtualRelease(entry->data);
        entry->data = nullptr;
        Discard(entry);
        stop = kLevelError;
        break;
      }
      entry->index = static_cast<uint32_t>(count_);
      indexTable_[count_++] = entry;
    } else {
      indexTable_[entry->index] = entry;
    }
    entry->size = size;
    entry->kind = kind;
    entry->key = key;
    entry->next = entries_;
    if (entries_) entries_->previous = entry;
    entries_ = entry;
    if (!first) first = entry;
  }
  if (stop != kLevelFine) {
    *level = Fold(*level, stop);
    return nullptr;
  }
  return first;
}

ResourceEntry* ResourceManager::CreateResource(const char16_t* name, const Hash128& key, uint64_t offset,
                                               uint64_t length, uint8_t kind, int32_t* level) {
  int32_t local = kLevelFine;
  if (!level) level = &local;
  *level = kLevelFine;
  FileManager* manager = ManagerOf(kind);
  if (kind >= kResourceDataCache && kind <= kResourceTextureFile && !manager) return nullptr;

  int32_t addLevel = kLevelFine;
  ResourceEntry* entry = AddResource(Hash128{}, 0, kind, &addLevel, 1);
  if (!entry) {
    *level = Fold(addLevel, kLevelOutOfMemory);
    return nullptr;
  }

  const void* view = nullptr;
  FileRecord* record = nullptr;
  uint64_t mappedLength = 0;
  int32_t mapLevel = kLevelFine;
  if (kind == kResourceDataCache || kind == kResourceTextureCache) {
    view = manager->MapView(key, &mappedLength, &mapLevel, offset, length);
  } else if (kind == kResourceTextureFile) {
    view = FileManager::MapFileByPath(name, &mappedLength, &mapLevel, offset, length);
    record = manager->OpenFile(name);
  }
  *level = mapLevel;

  if (!view && !record) {
    // A missing file is an ordinary miss; the empty entry goes straight back.
    if (*level == kLevelMissing) *level = kLevelFine;
    ReleaseResource(entry);
    return nullptr;
  }
  entry->data = const_cast<void*>(view);
  entry->fileRecord = record;
  entry->size = view ? mappedLength : 0;
  entry->key = key;
  entry->mapped = 1;
  entry->kind = kind;
  return entry;
}

const void* ResourceManager::MapResource(ResourceEntry* entry, uint64_t offset, uint64_t length) {
  if (!entry) return nullptr;
  const void* view = nullptr;
  uint64_t mappedLength = 0;
  int32_t level = kLevelFine;
  FileManager* manager = ManagerOf(entry->kind);
  if (!manager) return nullptr;
  if (entry->kind == kResourceDataCache || entry->kind == kResourceTextureCache) {
    view = manager->MapView(entry->key, &mappedLength, &level, offset, length);
  } else if (entry->kind == kResourceTextureFile && entry->fileRecord) {
    manager->ViewLock().lock();
    view = manager->MapFileRange(entry->fileRecord, &mappedLength, offset, length, &level);
    manager->ViewLock().unlock();
  }
  if (view && offset == 0 && !entry->data) {
    // The view is now the entry's data: released by unmapping, and never
    // taken for a buffer still to be written to the cache.
    entry->data = const_cast<void*>(view);
    entry->mapped = 1;
  }
  return view;
}

void ResourceManager::UnmapResource(ResourceEntry* entry, const void* address) {
  if (!entry) return;
  if (address == entry->data) entry->data = nullptr;
  if (FileManager* manager = ManagerOf(entry->kind)) manager->UnmapView(address);
}

void ResourceManager::ReleaseData(ResourceEntry* entry) {
  if (entry->mapped && entry->kind >= kResourceDataCache && entry->kind <= kResourceTextureFile) {
    // Without its manager the view cannot be given back; it is left alone.
    if (FileManager* manager = ManagerOf(entry->kind)) {
      manager->UnmapView(entry->data);
      entry->mapped = 0;
      entry->data = nullptr;
    }
    return;
  }
  platform::VirtualRelease(entry->data);
  entry->data = nullptr;
}

void ResourceManager::ReleaseResource(ResourceEntry* entry) {
  if (!entry) return;
  // Releasing twice would link the record into the free list twice.
  if (entry->index >= count_ || indexTable_[entry->index] != entry) return;
  Unlink(entry);
  ReleaseData(entry);
  indexTable_[entry->index] = nullptr;
  entry->next = freeEntries_;
  freeEntries_ = entry;
}

void ResourceManager::DestroyAll() {
  for (ResourceEntry* entry = entries_; entry;) {
    ResourceEntry* next = entry->next;
    ReleaseData(entry);
    SmallBlockFree(entry);
    entry = next;
  }
  for (ResourceEntry* entry = freeEntries_; entry;) {
    ResourceEntry* next = entry->next;
    SmallBlockFree(entry);
    entry = next;
  }
  platform::VirtualRelease(indexTable_);
  entries_ = nullptr;
  freeEntries_ = nullptr;
  indexTable_ = nullptr;
  count_ = 0;
  capacity_ = 0;
}

bool ResourceManager::IsPendingCacheFile(const ResourceEntry* entry) {
  return entry && (entry->kind == kResourceDataCache || entry->kind == kResourceTextureCache) && !entry->mapped &&
         entry->data && entry->size > 0 && !IsZero(entry->key) && !entry->written;
}

int32_t ResourceManager::WriteCacheFiles(int32_t threads, bool evict) {
  int32_t level = kLevelFine;
  for (ResourceEntry* entry = entries_; entry; entry = entry->next) {
    if (!IsPendingCacheFile(entry)) continue;
    FileManager* manager = ManagerOf(entry->kind);
    if (!manager) continue;
    const int32_t written =
        manager->WriteFile(entry->key, entry->data, entry->size, threads, false, nullptr, 0, evict);
    level = Fold(level, written);
    if (written == kLevelFine) entry->written = 1;
  }
  return level;
}
