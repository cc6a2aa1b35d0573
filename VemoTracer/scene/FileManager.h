#pragma once
// One folder tree of files that the core reads many times.
//
// The tree is indexed once (name, size, age and, for cache folders, the
// 128-bit key that names each file); lookups by bare name or full path never
// touch the disk. Files are read whole or mapped as counted read-only views.
// A cache folder also takes new files named after their key and deletes old
// ones to stay under its size limit.
//
// Cache files end in a trailer of their own (magic, format version, key,
// payload size and hash) behind the caller's bytes, so the payload starts at
// offset 0 and a reader that maps the file by path sees the bytes as they
// were written. A file whose trailer does not match its name, its size or
// its bytes is refused and deleted, and the caller rebuilds the data as on a
// miss.
#include <cstddef>
#include <cstdint>

#include "VemoTracer/core/CorePath.h"
#include "platform/Files.h"
#include "platform/SpinLock.h"
#include "shared/hash/Hash128.h"
#include "shared/memory/HashBucketTable.h"

// A key-named cache file: the 32 digits and a terminator.
inline constexpr size_t kKeyNameChars = 33;

// One indexed file.
struct FileRecord {
  platform::File file;  // open only while views of it exist
  int32_t views;        // views now mapped
  int32_t nameOffset;   // index of the file name within the path
  uint64_t age;         // seconds since the last write, at the scan; 0 once mapped or added later
  uint64_t size;        // bytes on disk
  Hash128 key;          // from the name in a cache folder; 0 otherwise
  // The file as opened last: its size and write time, and the bytes that
  // views may cover (a cache file's payload, else the whole file).
  uint64_t checkedSize;
  int64_t checkedMtimeNs;
  uint64_t dataBytes;
  char16_t path[kCorePathChars];  // folder as given, "/" after each subfolder, the name
};

// One mapped view.
struct ViewRecord {
  union {
    FileRecord* record;
    ViewRecord* nextFree;  // while on the free list
  };
  const void* address;
  uint64_t offset;
  uint64_t length;
};
static_assert(sizeof(ViewRecord) == 32);

// The last 64 bytes of a cache file.
struct CacheFileTrailer {
  char magic[8];          // kCacheFileMagic
  uint32_t version;       // kCacheFileVersion
  uint32_t trailerBytes;  // sizeof(CacheFileTrailer)
  Hash128 key;            // the key the file is named after
  uint64_t payloadBytes;  // file size - trailerBytes
  uint64_t payloadHash;   // CityHash64 of the payload
  uint8_t reserved[16];
};
static_assert(sizeof(CacheFileTrailer) == 64);

inline constexpr char kCacheFileMagic[8] = {'V', 'E', 'M', 'O', 'C', 'A', 'C', 'H'};
// Raised whenever the layout of any cached block changes, so that files of an
// older build are refused instead of being read as the new layout.
inline constexpr uint32_t kCacheFileVersion = 1;

class FileManager {
 public:
  FileManager();
  virtual ~FileManager();
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // Closes every view and file, forgets every record, empties the indexes and
  // the eviction pairs. The cache root and the size limit stay.
  void Clear();

  // Indexes the files of a folder. With cache set the folder becomes the
  // cache root (keys parsed from the names, no recursion) and sizeLimit the
  // bytes allowed in it (0: no limit); otherwise the cache root is emptied.
  // 3 when the folder cannot be listed.
  int32_t ScanFolder(const char16_t* path, bool cache, bool recurse, uint64_t sizeLimit);

  // Indexes one file of a scan: path = folder followed by name.
  int32_t AddFolderEntry(bool cache, const char16_t* folder, const char16_t* name, int32_t nameOffset,
                         uint64_t size, uint64_t age);

  // Indexes one file by its full path (no key, age 0); 3 when it cannot be opened.
  int32_t AddFile(const char16_t* path);

  // Deletes every key-named file of the cache folder that is not open.
  void PurgeKeyedFiles();

  // The stored full path of the file of that name or path, or null (level 3).
  const char16_t* FindFilePath(const char16_t* name, int32_t* level);

  // The record of the file of that name or path, or null; opens nothing.
  FileRecord* OpenFile(const char16_t* name);

  // Maps length bytes (0: to the end) at offset of the record's file (of its
  // payload for a key-named cache file). A range that starts or ends past the end is
  // refused (level 1). The caller holds ViewLock().
  const void* MapFileRange(FileRecord* record, uint64_t* outLength, uint64_t offset, uint64_t length,
                           int32_t* level);

  // MapFileRange of the cache file of that key, under the lock. A missing key,
  // or a file refused by its check, gives null with level 0.
  const void* MapView(const Hash128& key, uint64_t* outLength, int32_t* level, uint64_t offset,
                      uint64_t length);

  // 0, or 1 when the address is not a view of this manager or unmapping failed.
  int32_t UnmapView(const void* address);

  // Unmaps a view and closes its file with its last view; 1 when unmapping failed.
  int32_t CloseFile(ViewRecord* view);

  // Writes count bytes under the key into the cache folder, replacing the
  // file atomically. With limit set, old key-named files that are not open
  // are deleted, oldest first, until the new one fits. With add set the new
  // file is indexed (without a key). The written path is copied into outPath
  // when it fits capacity characters with its terminator. 0 for nothing to
  // write, 1 without a cache root or without room, 3 when writing failed,
  // 4 out of memory.
  int32_t WriteFile(const Hash128& key, const void* data, uint64_t count, int32_t threads, bool add,
                    char16_t* outPath, size_t capacity, bool limit);

  // On the texture-folder instance (gTextureFileManager):
  static uint64_t GetFileSize(const char16_t* name, int32_t* level);
  // Reads the first count bytes of the file into destination; 1 when fewer came.
  static int32_t ReadWholeFile(const char16_t* name, void* destination, uint64_t count);
  static const void* MapFileByPath(const char16_t* name, uint64_t* outLength, int32_t* level,
                                   uint64_t offset, uint64_t length);

  // Guards view bookkeeping; held around MapFileRange by its callers.
  platform::ByteSpinLock& ViewLock() { return lock_; }

  const char16_t* CacheRoot() const { return cacheRoot_; }
  uint64_t SizeLimit() const { return sizeLimit_; }
  uint64_t RecordCount() const { return recordCount_; }

  // Calls visit(record) for every record.
  template <class F>
  void ForEachRecord(F&& visit) {
    for (RecordBlock* b = recordBlocks_; b; b = b->next)
      for (int32_t i = 0; i < b->used; ++i) visit(RecordsOf(b)[i]);
  }

 private:
  struct RecordBlock {
    RecordBlock* next;
    int32_t used;
    int32_t capacity;
  };
  struct ViewBlock {
    ViewBlock* next;
    int32_t used;  // slots taken, the header's included
    int32_t capacity;
    uint64_t reserved[2];
  };
  struct EvictionPair {
    FileRecord* record;
    uint64_t age;
  };

  static FileRecord* RecordsOf(RecordBlock* block);
  // Slot 0 is the block header; views take slots 1 to capacity - 1.
  static ViewRecord* ViewAt(ViewBlock* block, int32_t slot);

  int32_t WalkFolder(size_t length, bool cache, bool recurse);
  FileRecord* NewRecord(int32_t* level);
  int32_t IndexRecord(FileRecord* record);
  FileRecord* FindRecord(const char16_t* name) const;
  bool OpenRecordFile(FileRecord* record, int32_t* level);
  FileRecord* FindKey(const Hash128& key) const;
  ViewRecord* NewView();
  void FreeView(ViewRecord* view);
  // Checks a cache file just opened; false when it is refused.
  bool CheckCacheFile(FileRecord* record, const platform::FileInfo& info);
  void ForgetCacheFile(FileRecord* record);
  const void* MapRecordRange(FileRecord* record, uint64_t* outLength, uint64_t offset, uint64_t length,
                             int32_t* level, bool* refused);
  int32_t BuildEvictionPairs();
  void DropEvictionPairs();
  bool Evictable(const FileRecord* record) const;

  char16_t cacheRoot_[kCorePathChars] = {};
  RecordBlock* recordBlocks_ = nullptr;  // newest first
  ViewBlock* viewBlocks_ = nullptr;
  uint64_t recordCount_ = 0;
  ViewRecord* freeViews_ = nullptr;
  bool pairsBuilt_ = false;
  EvictionPair* evictionPairs_ = nullptr;
  uint64_t evictionPairBytes_ = 0;
  uint64_t evictionPairCount_ = 0;
  uint64_t keyedBytes_ = 0;
  // Bytes written into the folder since it was scanned: files that carry no
  // key in the index but take room under the limit all the same.
  uint64_t writtenBytes_ = 0;
  uint64_t sizeLimit_ = 0;
  platform::ByteSpinLock lock_;
  HashBucketTable nameIndex_;
  HashBucketTable keyIndex_;
  HashBucketTable viewTable_;
  // The walk's folder path, shared by one scan's nested folders.
  char16_t walkPath_[kCorePathChars] = {};
};

// The 32 hexadecimal digits (0-9, A-F) of a key, each word lowest nibble
// first, and a terminator.
void KeyToHexName(const Hash128& key, char16_t* out);

// The key of a cache file's name: exactly 32 hexadecimal digits of either
// case and nothing else; false (key 0) otherwise.
bool ParseKeyName(const char16_t* name, Hash128* key);

// Equal after folding A-Z onto a-z and reading a backslash as "/".
bool ComparePathsNoCase(const char16_t* a, const char16_t* b);

// Index of the file name: just after the last "/", ":" or backslash (0 when
// there is none); *extension gets the index of the last "." after it, or the
// path's length.
int32_t FindFileNamePart(const char16_t* path, int32_t* extension);

// The process-wide instances: the texture search folders (always set while
// the tracer lives), the data cache and the texture cache (null while off).
extern FileManager* gTextureFileManager;
extern FileManager* gDataCacheFileManager;
extern FileManager* gTextureCacheFileManager;
