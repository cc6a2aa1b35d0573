#include "VemoTracer/scene/FileManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "VemoTracer/core/VemoBaseLog.h"
#include "platform/Time.h"
#include "platform/Utf.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"
#include "shared/interfaces/IVemoTracer.h"

FileManager* gTextureFileManager = nullptr;
FileManager* gDataCacheFileManager = nullptr;
FileManager* gTextureCacheFileManager = nullptr;

namespace {

constexpr int32_t kRecordsPerBlock = 1024;
constexpr size_t kRecordBlockHeader = 16;
constexpr size_t kViewBlockBytes = 32768;
constexpr int32_t kViewSlotsPerBlock = static_cast<int32_t>(kViewBlockBytes / sizeof(ViewRecord));
constexpr size_t kMaxPathLength = kCorePathChars - 1;

inline int32_t Fold(int32_t a, int32_t b) { return a > b ? a : b; }

inline bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

inline char16_t FoldAscii(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + (u'a' - u'A'));
  return c == u'\\' ? u'/' : c;
}

// The index hash of a name or path: its lower-cased text with backslashes
// read as "/", so that a path is found with either separator.
uint64_t HashName(const char16_t* s, size_t n) {
  char16_t folded[kCorePathChars];
  if (n > kMaxPathLength) n = kMaxPathLength;
  for (size_t i = 0; i < n; ++i) folded[i] = s[i] == u'\\' ? u'/' : platform::Utf16ToLower(s[i]);
  return CityHash64(folded, n * sizeof(char16_t));
}

inline uint64_t HashKey(const Hash128& key) { return CityHash64(&key, sizeof(key)); }

inline uint64_t HashAddress(const void* address) { return CityHash64(&address, sizeof(address)); }

inline bool IsZero(const Hash128& key) { return key.first == 0 && key.second == 0; }

inline platform::PathArg RecordPath(const FileRecord* record) {
  return platform::PathArg(std::u16string_view(record->path, platform::Utf16LengthBounded(record->path, kCorePathChars)));
}

void LogWithPath(IVemoLog::SubLog* channel, const char16_t* text, const char16_t* path) {
  channel->AppendText(text)->AppendText(path)->AppendText(u"\n")->End();
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// --- Names --------------------------------------------------------------------

void KeyToHexName(const Hash128& key, char16_t* out) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    out[i] = kDigits[(key.first >> (4 * i)) & 15];
    out[16 + i] = kDigits[(key.second >> (4 * i)) & 15];
  }
  out[32] = 0;
}

bool ParseKeyName(const char16_t* name, Hash128* key) {
  Hash128 k;
  bool ok = name != nullptr;
  for (int i = 0; ok && i < 32; ++i) {
    const int d = HexDigit(name[i]);
    if (d < 0) {
      ok = false;
    } else if (i < 16) {
      k.first |= static_cast<uint64_t>(d) << (4 * i);
    } else {
      k.second |= static_cast<uint64_t>(d) << (4 * (i - 16));
    }
  }
  ok = ok && name[32] == 0;
  if (key) *key = ok ? k : Hash128{};
  return ok;
}

bool ComparePathsNoCase(const char16_t* a, const char16_t* b) {
  if (!a) a = u"";
  if (!b) b = u"";
  for (;; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
    if (*a == 0) return true;
  }
}

int32_t FindFileNamePart(const char16_t* path, int32_t* extension) {
  int32_t name = 0;
  int32_t i = 0;
  if (path) {
    for (; path[i] != 0; ++i)
      if (path[i] == u'/' || path[i] == u':' || path[i] == u'\\') name = i + 1;
  }
  if (extension) {
    *extension = i;
    for (int32_t j = name; j < i; ++j)
      if (path[j] == u'.') *extension = j;
  }
  return name;
}

// --- Construction ---------------------------------------------------------------

FileManager::FileManager() {
  nameIndex_.Init();
  keyIndex_.Init();
  viewTable_.Init();
}

FileManager::~FileManager() {
  Clear();
  nameIndex_.Release();
  keyIndex_.Release();
  viewTable_.Release();
}

FileRecord* FileManager::RecordsOf(RecordBlock* block) {
  return reinterpret_cast<FileRecord*>(reinterpret_cast<uint8_t*>(block) + kRecordBlockHeader);
}

ViewRecord* FileManager::ViewAt(ViewBlock* block, int32_t slot) {
  return reinterpret_cast<ViewRecord*>(reinterpret_cast<uint8_t*>(block) + sizeof(ViewRecord) * slot);
}

static_assert(sizeof(ViewRecord) == 32 && kRecordBlockHeader % alignof(FileRecord) == 0);

void FileManager::Clear() {
  for (ViewBlock* b = viewBlocks_; b; b = b->next)
    for (int32_t i = 1; i < b->used; ++i)
      if (ViewRecord* v = ViewAt(b, i); v->address) CloseFile(v);
  while (viewBlocks_) {
    ViewBlock* next = viewBlocks_->next;
    platform::VirtualRelease(viewBlocks_);
    viewBlocks_ = next;
  }
  freeViews_ = nullptr;
  while (recordBlocks_) {
    RecordBlock* next = recordBlocks_->next;
    FileRecord* records = RecordsOf(recordBlocks_);
    for (int32_t i = 0; i < recordBlocks_->used; ++i) records[i].~FileRecord();  // closes the file
    platform::VirtualRelease(recordBlocks_);
    recordBlocks_ = next;
  }
  nameIndex_.Clear();
  keyIndex_.Clear();
  viewTable_.Clear();
  DropEvictionPairs();
  recordCount_ = 0;
  writtenBytes_ = 0;
}

// --- Scanning -------------------------------------------------------------------

int32_t FileManager::ScanFolder(const char16_t* path, bool cache, bool recurse, uint64_t sizeLimit) {
  const size_t n = path ? platform::Utf16LengthBounded(path, kCorePathChars) : 0;
  cacheRoot_[0] = 0;
  if (cache) {
    recurse = false;
    // A root cut to fit would name another folder, and files would be
    // written there; such a folder gets no root and no writes.
    if (n < kCorePathChars) {
      size_t rootLength = n;
      if (rootLength > 2 && IsSeparator(path[rootLength - 1])) --rootLength;
      platform::CopyUtf16(cacheRoot_, std::u16string_view(path, rootLength));
    }
  }
  sizeLimit_ = sizeLimit;
  if (!path) return kLevelFine;
  if (n >= kCorePathChars || n < 2) return kLevelWarning;
  std::memcpy(walkPath_, path, n * sizeof(char16_t));
  size_t length = n;
  if (!IsSeparator(walkPath_[length - 1])) {
    if (length >= kMaxPathLength) return kLevelWarning;
    walkPath_[length++] = u'/';
  }
  walkPath_[length] = 0;
  return WalkFolder(length, cache, recurse);
}

int32_t FileManager::WalkFolder(size_t length, bool cache, bool recurse) {
  if (length + 3 >= kCorePathChars) return kLevelWarning;
  const int64_t now = platform::WallClockNanoseconds();
  const std::u16string_view folder(walkPath_, length);
  const platform::PathArg systemFolder(folder);
  const size_t prefix = systemFolder.str().size();  // ends in "/"
  int32_t level = kLevelFine;

  const platform::ScanStatus status =
      platform::ScanFolder(systemFolder, recurse, [&](const platform::FolderEntry& e) -> platform::ScanAction {
        const std::u16string relative = platform::Utf8ToUtf16(e.path.substr(prefix));
        const size_t full = length + relative.size();
        if (e.isDirectory) {
          // The subfolder's path, a "/" and room for a walk inside it.
          if (recurse && full + 1 + 3 >= kCorePathChars) {
            level = Fold(level, kLevelWarning);
            return platform::ScanAction::SkipFolder;
          }
          return platform::ScanAction::Continue;
        }
        const std::u16string name = platform::Utf8ToUtf16(e.name);
        if (full > kMaxPathLength || name.size() > relative.size()) {
          level = Fold(level, kLevelWarning);
          return platform::ScanAction::Continue;
        }
        char16_t entryFolder[kCorePathChars];
        std::u16string_view sub = std::u16string_view(relative).substr(0, relative.size() - name.size());
        std::memcpy(entryFolder, walkPath_, length * sizeof(char16_t));
        std::memcpy(entryFolder + length, sub.data(), sub.size() * sizeof(char16_t));
        entryFolder[length + sub.size()] = 0;
        // A write time in the future counts as written just now.
        const uint64_t age = now > e.mtimeNs ? static_cast<uint64_t>(now - e.mtimeNs) / 1000000000u : 0;
        level = Fold(level, AddFolderEntry(cache, entryFolder, name.c_str(),
                                           static_cast<int32_t>(length + sub.size()), e.size, age));
        return platform::ScanAction::Continue;
      });
  if (status.result != platform::ScanResult::Ok || status.unreadableSubfolders > 0)
    level = Fold(level, kLevelMissing);
  return level;
}

FileRecord* FileManager::NewRecord(int32_t* level) {
  if (!recordBlocks_ || recordBlocks_->used >= recordBlocks_->capacity) {
    void* memory = platform::VirtualAllocCommit(kRecordBlockHeader + sizeof(FileRecord) * kRecordsPerBlock);
    if (!memory) {
      *level = Fold(*level, kLevelOutOfMemory);
      return nullptr;
    }
    RecordBlock* block = static_cast<RecordBlock*>(memory);
    block->next = recordBlocks_;
    block->used = 0;
    block->capacity = kRecordsPerBlock;
    recordBlocks_ = block;
  }
  FileRecord* record = new (&RecordsOf(recordBlocks_)[recordBlocks_->used++]) FileRecord();
  return record;
}

int32_t FileManager::IndexRecord(FileRecord* record) {
  bool ok = true;
  if (!IsZero(record->key)) ok &= keyIndex_.Insert(HashKey(record->key), record);
  const size_t length = platform::Utf16LengthBounded(record->path, kCorePathChars);
  ok &= nameIndex_.Insert(HashName(record->path, length), record);
  ok &= nameIndex_.Insert(HashName(record->path + record->nameOffset, length - record->nameOffset), record);
  ++recordCount_;
  DropEvictionPairs();
  return ok ? kLevelFine : kLevelOutOfMemory;
}

int32_t FileManager::AddFolderEntry(bool cache, const char16_t* folder, const char16_t* name,
                                    int32_t nameOffset, uint64_t size, uint64_t age) {
  const size_t folderLength = platform::Utf16LengthBounded(folder, kCorePathChars);
  const size_t nameLength = platform::Utf16LengthBounded(name, kCorePathChars);
  // A path cut to fit would name another file.
  if (nameLength == 0 || folderLength + nameLength > kMaxPathLength) return kLevelWarning;
  int32_t level = kLevelFine;
  FileRecord* record = NewRecord(&level);
  if (!record) return level;
  std::memcpy(record->path, folder, folderLength * sizeof(char16_t));
  std::memcpy(record->path + folderLength, name, nameLength * sizeof(char16_t));
  record->path[folderLength + nameLength] = 0;
  record->nameOffset = nameOffset >= 0 && static_cast<size_t>(nameOffset) <= folderLength
                           ? nameOffset
                           : static_cast<int32_t>(folderLength);
  record->size = size;
  record->age = age;
  if (cache) ParseKeyName(record->path + record->nameOffset, &record->key);
  return Fold(level, IndexRecord(record));
}

int32_t FileManager::AddFile(const char16_t* path) {
  const size_t length = path ? platform::Utf16LengthBounded(path, kCorePathChars) : 0;
  if (length == 0) return kLevelMissing;
  if (length > kMaxPathLength) return kLevelWarning;
  platform::File file;
  platform::FileInfo info;
  if (!file.OpenRead(std::u16string_view(path, length)) || !file.GetInfo(info)) return kLevelMissing;
  int32_t level = kLevelFine;
  FileRecord* record = NewRecord(&level);
  if (!record) return level;
  std::memcpy(record->path, path, length * sizeof(char16_t));
  record->path[length] = 0;
  record->nameOffset = FindFileNamePart(record->path, nullptr);
  record->size = info.size;
  return Fold(level, IndexRecord(record));
}

void FileManager::PurgeKeyedFiles() {
  if (cacheRoot_[0] == 0) return;
  ForEachRecord([](FileRecord& record) {
    if (IsZero(record.key) || record.file.IsOpen()) return;
    platform::DeleteFile(RecordPath(&record));
    record.key = Hash128{};
    record.size = 0;
  });
  DropEvictionPairs();
}

// --- Lookups ----------------------------------------------------------------------

FileRecord* FileManager::FindRecord(const char16_t* name) const {
  if (!name) return nullptr;
  const uint64_t hash = HashName(name, platform::Utf16LengthBounded(name, kCorePathChars));
  for (HashBucketNode* node = nameIndex_.Find(hash); node; node = HashBucketTable::FindNext(node)) {
    FileRecord* record = static_cast<FileRecord*>(node->value);
    if (ComparePathsNoCase(record->path + record->nameOffset, name) || ComparePathsNoCase(record->path, name))
      return record;
  }
  return nullptr;
}

FileRecord* FileManager::FindKey(const Hash128& key) const {
  if (IsZero(key)) return nullptr;
  for (HashBucketNode* node = keyIndex_.Find(HashKey(key)); node; node = HashBucketTable::FindNext(node)) {
    FileRecord* record = static_cast<FileRecord*>(node->value);
    if (record->key == key) return record;
  }
  return nullptr;
}

const char16_t* FileManager::FindFilePath(const char16_t* name, int32_t* level) {
  FileRecord* record = FindRecord(name);
  if (level) *level = record ? kLevelFine : kLevelMissing;
  return record ? record->path : nullptr;
}

FileRecord* FileManager::OpenFile(const char16_t* name) { return FindRecord(name); }

uint64_t FileManager::GetFileSize(const char16_t* name, int32_t* level) {
  FileRecord* record = gTextureFileManager ? gTextureFileManager->FindRecord(name) : nullptr;
  if (level) *level = record ? kLevelFine : kLevelMissing;
  return record ? record->size : 0;
}

int32_t FileManager::ReadWholeFile(const char16_t* name, void* destination, uint64_t count) {
  FileRecord* record = gTextureFileManager ? gTextureFileManager->FindRecord(name) : nullptr;
  if (!record) return kLevelMissing;
  if (!destination || count == 0) return kLevelFine;
  // A handle of its own: the record's stays with the record's views.
  platform::File file;
  if (!file.OpenRead(RecordPath(record))) return kLevelMissing;
  size_t got = 0;
  const platform::Status status = file.ReadAt(0, destination, static_cast<size_t>(count), &got);
  return status && got == count ? kLevelFine : kLevelWarning;
}

// --- Views --------------------------------------------------------------------------

ViewRecord* FileManager::NewView() {
  if (ViewRecord* view = freeViews_) {
    freeViews_ = view->nextFree;
    return view;
  }
  if (!viewBlocks_ || viewBlocks_->used >= viewBlocks_->capacity) {
    ViewBlock* block = static_cast<ViewBlock*>(platform::VirtualAllocCommit(kViewBlockBytes));
    if (!block) return nullptr;
    block->next = viewBlocks_;
    block->used = 1;
    block->capacity = kViewSlotsPerBlock;
    viewBlocks_ = block;
  }
  return ViewAt(viewBlocks_, viewBlocks_->used++);
}

void FileManager::FreeView(ViewRecord* view) {
  view->address = nullptr;
  view->offset = 0;
  view->length = 0;
  view->nextFree = freeViews_;
  freeViews_ = view;
}

bool FileManager::OpenRecordFile(FileRecord* record, int32_t* level) {
  platform::FileInfo info;
  if (!record->file.OpenRead(RecordPath(record)) || !record->file.GetInfo(info)) {
    record->file.Close();
    *level = Fold(*level, kLevelMissing);
    return false;
  }
  if (!IsZero(record->key) && cacheRoot_[0] != 0) {
    if (!CheckCacheFile(record, info)) {
      record->file.Close();
      ForgetCacheFile(record);
      *level = Fold(*level, kLevelMissing);
      return false;
    }
  } else {
    record->dataBytes = info.size;
  }
  record->size = info.size;
  return true;
}

bool FileManager::CheckCacheFile(FileRecord* record, const platform::FileInfo& info) {
  // A file that passed once stays good while its size and write time hold;
  // cache files are only ever replaced whole.
  if (record->dataBytes != 0 && record->checkedSize == info.size && record->checkedMtimeNs == info.mtimeNs)
    return true;
  record->dataBytes = 0;
  CacheFileTrailer trailer;
  if (info.size <= sizeof(trailer)) return false;
  const uint64_t payload = info.size - sizeof(trailer);
  size_t got = 0;
  if (!record->file.ReadAt(payload, &trailer, sizeof(trailer), &got) || got != sizeof(trailer)) return false;
  if (std::memcmp(trailer.magic, kCacheFileMagic, sizeof(trailer.magic)) != 0 ||
      trailer.version != kCacheFileVersion || trailer.trailerBytes != sizeof(trailer) ||
      !(trailer.key == record->key) || trailer.payloadBytes != payload)
    return false;
  size_t mapped = 0;
  const void* bytes = platform::MapFileRange(record->file, 0, payload, &mapped);
  if (!bytes) return false;
  const bool intact = mapped == payload && CityHash64(bytes, mapped) == trailer.payloadHash;
  platform::UnmapFileRange(bytes, mapped);
  if (!intact) return false;
  record->checkedSize = info.size;
  record->checkedMtimeNs = info.mtimeNs;
  record->dataBytes = payload;
  return true;
}

void FileManager::ForgetCacheFile(FileRecord* record) {
  LogWithPath(gVemoLog.Warning(), u"FileManager: Cache file is damaged or of another version, ignoring it: ",
              record->path);
  platform::DeleteFile(RecordPath(record));
  if (pairsBuilt_) keyedBytes_ -= std::min(keyedBytes_, record->size);
  record->key = Hash128{};
  record->size = 0;
  record->dataBytes = 0;
}

const void* FileManager::MapRecordRange(FileRecord* record, uint64_t* outLength, uint64_t offset,
                                        uint64_t length, int32_t* level, bool* refused) {
  int32_t local = kLevelFine;
  if (!level) level = &local;
  *level = kLevelFine;
  if (outLength) *outLength = 0;
  *refused = false;
  if (!record) return nullptr;
  record->age = 0;
  ViewRecord* view = NewView();
  if (!view) {
    *level = kLevelOutOfMemory;
    return nullptr;
  }
  if (!record->file.IsOpen()) {
    const bool keyed = !IsZero(record->key);
    if (!OpenRecordFile(record, level)) {
      *refused = keyed && IsZero(record->key);
      FreeView(view);
      return nullptr;
    }
  }
  const uint64_t available = record->dataBytes;
  if (offset >= available || length > available - offset) {
    LogWithPath(gVemoLog.Warning(), u"FileManager: Range past the end of file ", record->path);
    *level = Fold(*level, kLevelWarning);
    if (record->views <= 0) record->file.Close();
    FreeView(view);
    return nullptr;
  }
  if (length == 0) length = available - offset;
  size_t mapped = 0;
  const void* address = platform::MapFileRange(record->file, offset, length, &mapped);
  if (!address) {
    *level = Fold(*level, kLevelWarning);
    if (record->views <= 0) record->file.Close();
    FreeView(view);
    return nullptr;
  }
  ++record->views;
  view->record = record;
  view->address = address;
  view->offset = offset;
  view->length = mapped;
  // Without a node the view cannot be unmapped by address; Clear still does.
  if (!viewTable_.Insert(HashAddress(address), view)) *level = Fold(*level, kLevelOutOfMemory);
  if (outLength) *outLength = mapped;
  return address;
}

const void* FileManager::MapFileRange(FileRecord* record, uint64_t* outLength, uint64_t offset,
                                      uint64_t length, int32_t* level) {
  bool refused = false;
  return MapRecordRange(record, outLength, offset, length, level, &refused);
}

const void* FileManager::MapView(const Hash128& key, uint64_t* outLength, int32_t* level, uint64_t offset,
                                 uint64_t length) {
  if (level) *level = kLevelFine;
  if (outLength) *outLength = 0;
  FileRecord* record = FindKey(key);
  if (!record) return nullptr;
  bool refused = false;
  lock_.lock();
  const void* address = MapRecordRange(record, outLength, offset, length, level, &refused);
  lock_.unlock();
  // A refused file is as good as absent: the caller rebuilds the data.
  if (refused && level) *level = kLevelFine;
  return address;
}

const void* FileManager::MapFileByPath(const char16_t* name, uint64_t* outLength, int32_t* level,
                                       uint64_t offset, uint64_t length) {
  if (outLength) *outLength = 0;
  FileManager* manager = gTextureFileManager;
  FileRecord* record = manager ? manager->OpenFile(name) : nullptr;
  if (!record) {
    if (level) *level = kLevelMissing;
    return nullptr;
  }
  manager->lock_.lock();
  const void* address = manager->MapFileRange(record, outLength, offset, length, level);
  manager->lock_.unlock();
  return address;
}

int32_t FileManager::UnmapView(const void* address) {
  if (!address) return kLevelFine;
  const uint64_t hash = HashAddress(address);
  lock_.lock();
  ViewRecord* view = nullptr;
  for (HashBucketNode* node = viewTable_.Find(hash); node && !view; node = HashBucketTable::FindNext(node))
    if (static_cast<ViewRecord*>(node->value)->address == address) view = static_cast<ViewRecord*>(node->value);
  const int32_t result = view ? CloseFile(view) : kLevelWarning;
  lock_.unlock();
  return result;
}

int32_t FileManager::CloseFile(ViewRecord* view) {
  if (!view || !view->address) return kLevelWarning;
  int32_t result = kLevelFine;
  if (!platform::UnmapFileRange(view->address, static_cast<size_t>(view->length))) result = kLevelWarning;
  viewTable_.Remove(HashAddress(view->address), view);
  FileRecord* record = view->record;
  if (record && --record->views <= 0) {
    record->views = 0;
    record->file.Close();
  }
  FreeView(view);
  return result;
}

// --- Writing ----------------------------------------------------------------------

void FileManager::DropEvictionPairs() {
  platform::VirtualRelease(evictionPairs_);
  evictionPairs_ = nullptr;
  evictionPairBytes_ = 0;
  evictionPairCount_ = 0;
  pairsBuilt_ = false;
}

int32_t FileManager::BuildEvictionPairs() {
  uint64_t count = 0;
  ForEachRecord([&](FileRecord& record) { count += IsZero(record.key) ? 0 : 1; });
  EvictionPair* pairs = nullptr;
  if (count > 0) {
    pairs = static_cast<EvictionPair*>(platform::VirtualAllocCommit(count * sizeof(EvictionPair)));
    if (!pairs) return kLevelOutOfMemory;
  }
  uint64_t filled = 0;
  uint64_t bytes = 0;
  ForEachRecord([&](FileRecord& record) {
    if (IsZero(record.key)) return;
    pairs[filled++] = EvictionPair{&record, record.age};
    bytes += record.size;
  });
  std::sort(pairs, pairs + filled, [](const EvictionPair& a, const EvictionPair& b) { return a.age < b.age; });
  evictionPairs_ = pairs;
  evictionPairBytes_ = count * sizeof(EvictionPair);
  evictionPairCount_ = filled;
  keyedBytes_ = bytes + writtenBytes_;
  pairsBuilt_ = true;
  return kLevelFine;
}

bool FileManager::Evictable(const FileRecord* record) const {
  return !IsZero(record->key) && record->size != 0 && record->views <= 0 && !record->file.IsOpen();
}

int32_t FileManager::WriteFile(const Hash128& key, const void* data, uint64_t count, int32_t threads, bool add,
                               char16_t* outPath, size_t capacity, bool limit) {
  (void)threads;  // the eviction sort is quick enough on the calling thread
  if (outPath && capacity > 0) outPath[0] = 0;
  if (IsZero(key) || !data || count == 0) return kLevelFine;
  if (cacheRoot_[0] == 0) return kLevelWarning;
  if (count > UINT64_MAX - sizeof(CacheFileTrailer)) return kLevelWarning;
  const uint64_t total = count + sizeof(CacheFileTrailer);

  if (limit && sizeLimit_ != 0) {
    // Emptying the cache cannot make room for a file larger than the limit.
    if (total > sizeLimit_) return kLevelWarning;
    if (!pairsBuilt_) {
      if (int32_t level = BuildEvictionPairs(); level != kLevelFine) return level;
    }
    // Oldest first: ages are seconds since the last write or use.
    for (uint64_t i = evictionPairCount_; i-- > 0 && keyedBytes_ + total > sizeLimit_;) {
      FileRecord* record = evictionPairs_[i].record;
      if (!Evictable(record)) continue;
      const platform::Status deleted = platform::DeleteFile(RecordPath(record));
      if (!deleted && deleted.error != ENOENT) continue;
      keyedBytes_ -= std::min(keyedBytes_, record->size);
      record->size = 0;
      record->key = Hash128{};
    }
    if (keyedBytes_ + total > sizeLimit_) return kLevelWarning;
  }

  char16_t path[kCorePathChars];
  const size_t rootLength = platform::Utf16LengthBounded(cacheRoot_, kCorePathChars);
  if (rootLength + 1 + (kKeyNameChars - 1) > kMaxPathLength) return kLevelWarning;
  std::memcpy(path, cacheRoot_, rootLength * sizeof(char16_t));
  path[rootLength] = u'/';
  KeyToHexName(key, path + rootLength + 1);
  const platform::PathArg systemPath{std::u16string_view(path)};
  platform::CreateParentFolders(systemPath);

  // Written under a temporary name and renamed into place: a process that
  // maps the old file keeps its bytes, and no reader sees half a file.
  uint8_t* buffer = static_cast<uint8_t*>(platform::VirtualAllocCommit(total));
  if (!buffer) return kLevelOutOfMemory;
  std::memcpy(buffer, data, count);
  CacheFileTrailer trailer{};
  std::memcpy(trailer.magic, kCacheFileMagic, sizeof(trailer.magic));
  trailer.version = kCacheFileVersion;
  trailer.trailerBytes = sizeof(trailer);
  trailer.key = key;
  trailer.payloadBytes = count;
  trailer.payloadHash = CityHash64(data, count);
  std::memcpy(buffer + count, &trailer, sizeof(trailer));
  const platform::Status written = platform::WriteFileAtomic(systemPath, buffer, total);
  platform::VirtualRelease(buffer);
  if (!written) return kLevelMissing;

  writtenBytes_ += total;
  keyedBytes_ += total;
  int32_t level = kLevelFine;
  if (add) level = Fold(level, AddFile(path));
  if (outPath) {
    const size_t length = platform::Utf16Length(path);
    if (length < capacity) std::memcpy(outPath, path, (length + 1) * sizeof(char16_t));
  }
  return level;
}
