#pragma once
// The frame's table of large data blocks: committed buffers and read-only
// views of files from the data cache, the texture cache or the texture
// folders, each under a 128-bit key and a stable index.
//
// A buffer of kind 1 or 2 with a non-zero key is data the frame produced for
// that cache: at the frame's end WriteCacheFiles writes each such buffer as a
// cache file and DestroyAll empties the table.
//
// The manager has no lock: entries are added and released on the thread that
// sets up the frame; render threads only map and unmap views of existing
// entries, which the file managers guard.
#include <cstdint>

#include "VemoTracer/scene/FileManager.h"
#include "shared/hash/Hash128.h"
#include "shared/memory/ThreadAllocator.h"

enum ResourceKind : uint8_t {
  kResourcePlain = 0,
  kResourceDataCache = 1,     // gDataCacheFileManager
  kResourceTextureCache = 2,  // gTextureCacheFileManager
  kResourceTextureFile = 3,   // a file of the texture folders, gTextureFileManager
};

struct ResourceEntry {
  uint64_t size;           // bytes of the buffer or of the view
  void* data;              // the buffer or the view; null when there is none
  FileRecord* fileRecord;  // kind 3: the texture folders' record of the file
  uint32_t index;          // slot in the index table; all ones before one is given
  uint8_t mapped;          // data is a file view (unmapped on release), not a buffer
  uint8_t kind;            // ResourceKind
  uint8_t written;         // already written to its cache
  uint8_t reserved;
  Hash128 key;
  ResourceEntry* next;
  ResourceEntry* previous;
};
// Entries come from slab blocks of this size.
inline constexpr uint32_t kResourceEntryBlockSize = 72;
static_assert(sizeof(ResourceEntry) <= kResourceEntryBlockSize);

inline constexpr uint32_t kNoResourceIndex = 0xFFFFFFFFu;
// The index table grows by this many slots.
inline constexpr uint64_t kResourceTableGrowth = 65536;

class ResourceManager {
 public:
  ResourceManager();
  virtual ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // n new entries of `size` bytes each (none for size 0) under the key;
  // returns the first (the lowest index), or null with *level 4 out of
  // memory or 2 when the index table is full. Entries made before a failure
  // stay in the table.
  ResourceEntry* AddResource(const Hash128& key, uint64_t size, uint8_t kind, int32_t* level, int32_t n = 1);

  // An entry mapping (offset, length; 0 for all) of the cache file of the key
  // (kinds 1 and 2) or of the named file of the texture folders (kind 3).
  // A missing file is an ordinary miss: null with level 0.
  ResourceEntry* CreateResource(const char16_t* name, const Hash128& key, uint64_t offset, uint64_t length,
                                uint8_t kind, int32_t* level);

  // A view of the entry's file; at offset 0 it becomes the entry's data when
  // the entry has none.
  static const void* MapResource(ResourceEntry* entry, uint64_t offset, uint64_t length);
  static void UnmapResource(ResourceEntry* entry, const void* address);

  // Frees the entry's data and keeps the record, with its index, for reuse.
  // Null and an entry already released are ignored.
  void ReleaseResource(ResourceEntry* entry);

  // Frees every entry and the index table.
  void DestroyAll();

  // A buffer the frame made for a cache and that is still to be written.
  static bool IsPendingCacheFile(const ResourceEntry* entry);

  // Writes every pending entry into its cache (skipped while that cache is
  // off) and marks it written; with evict set, old cache files make room.
  // Returns the folded level.
  int32_t WriteCacheFiles(int32_t threads, bool evict);

  ResourceEntry* Entries() const { return entries_; }  // newest first
  ResourceEntry* EntryAt(uint64_t index) const { return index < count_ ? indexTable_[index] : nullptr; }
  uint64_t Count() const { return count_; }
  uint64_t Capacity() const { return capacity_; }

 private:
  static FileManager* ManagerOf(uint8_t kind);
  static void ReleaseData(ResourceEntry* entry);
  void Unlink(ResourceEntry* entry);
  // Gives back a record that could not be completed.
  void Discard(ResourceEntry* entry);

  ThreadAllocatorArray entryAllocators_{kResourceEntryBlockSize, true};
  ResourceEntry* entries_ = nullptr;
  ResourceEntry** indexTable_ = nullptr;
  uint64_t count_ = 0;
  uint64_t capacity_ = 0;
  ResourceEntry* freeEntries_ = nullptr;
};

// The tracer's instance; its owner sets it, the destructor clears it.
extern ResourceManager* gResourceManager;
