#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/scene/FileManager.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "platform/Files.h"
#include "platform/Utf.h"
#include "platform/VirtualMemory.h"
#include "tests/scene/CacheFolderFixture.h"
#include "tests/scene/RecordingCallback.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 13 + (i >> 9));
  return v;
}

std::string HexName8(const Hash128& key) {
  char16_t name[kKeyNameChars];
  KeyToHexName(key, name);
  return platform::Utf16ToUtf8(name);
}

class ResourceFixture : public CacheFolderFixture {
 protected:
  void WriteTexture(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(root_ + "/tex/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string CachePath(const Hash128& key) const { return root_ + "/VemoData/" + HexName8(key); }
  void Cache(const Hash128& key, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(data_.WriteFile(key, bytes.data(), bytes.size(), 1, false, nullptr, 0, false), 0);
  }
};

TEST_F(ResourceFixture, AddResourceMakesBuffersUnderConsecutiveIndices) {
  int32_t level = -1;
  ResourceEntry* empty = rm_.AddResource({1, 2}, 0, kResourcePlain, &level);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(empty->data, nullptr);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->index, 0u);
  EXPECT_EQ(rm_.Capacity(), kResourceTableGrowth);

  ResourceEntry* first = rm_.AddResource({3, 4}, 5000, kResourceDataCache, &level, 3);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(rm_.Count(), 4u);
  for (uint32_t i = 0; i < 3; ++i) {
    ResourceEntry* e = rm_.EntryAt(1 + i);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, 1 + i);
    EXPECT_EQ(e->size, 5000u);
    EXPECT_EQ(e->kind, kResourceDataCache);
    EXPECT_EQ(e->key, (Hash128{3, 4}));
    EXPECT_FALSE(e->mapped);
    ASSERT_NE(e->data, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(e->data);
    EXPECT_EQ(bytes[0] | bytes[4999], 0);  // committed memory starts zeroed
    std::memset(e->data, 0xab, 5000);
  }
  EXPECT_EQ(first, rm_.EntryAt(1));
  // The list runs newest first.
  std::vector<uint32_t> order;
  for (ResourceEntry* e = rm_.Entries(); e; e = e->next) order.push_back(e->index);
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 2, 1, 0}));

  EXPECT_EQ(rm_.AddResource({5, 6}, 10, 0, &level, 0), nullptr);
  EXPECT_EQ(level, 0);
}

TEST_F(ResourceFixture, IndexTableGrowsAndKeepsEveryIndex) {
  int32_t level = -1;
  std::vector<ResourceEntry*> entries;
  for (uint64_t i = 0; i <= kResourceTableGrowth; ++i) {
    entries.push_back(rm_.AddResource({i + 1, 0}, 0, kResourcePlain, &level));
    ASSERT_NE(entries.back(), nullptr) << i;
    if (i == kResourceTableGrowth - 1) {
      EXPECT_EQ(rm_.Capacity(), kResourceTableGrowth);
    }
  }
  EXPECT_EQ(rm_.Capacity(), 2 * kResourceTableGrowth);
  EXPECT_EQ(rm_.Count(), kResourceTableGrowth + 1);
  for (uint64_t i = 0; i < entries.size(); i += 997) {
    EXPECT_EQ(rm_.EntryAt(i), entries[i]);
    EXPECT_EQ(entries[i]->index, i);
    EXPECT_EQ(entries[i]->key.first, i + 1);
  }
  EXPECT_EQ(rm_.EntryAt(kResourceTableGrowth), entries.back());
  rm_.DestroyAll();
  EXPECT_EQ(rm_.Count(), 0u);
  EXPECT_EQ(rm_.Capacity(), 0u);
  EXPECT_EQ(rm_.Entries(), nullptr);
}

TEST_F(ResourceFixture, ReleasedRecordAndIndexAreReused) {
  int32_t level = -1;
  ResourceEntry* a = rm_.AddResource({1, 0}, 100, kResourcePlain, &level);
  ResourceEntry* b = rm_.AddResource({2, 0}, 100, kResourcePlain, &level);
  ResourceEntry* c = rm_.AddResource({3, 0}, 100, kResourcePlain, &level);
  const auto before = platform::GetVirtualMemoryStats();
  rm_.ReleaseResource(b);
  EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, before.liveRegions - 1);
  EXPECT_EQ(rm_.EntryAt(1), nullptr);
  EXPECT_EQ(b->data, nullptr);
  rm_.ReleaseResource(b);  // twice: ignored
  rm_.ReleaseResource(nullptr);
  EXPECT_EQ(rm_.Entries(), c);
  EXPECT_EQ(c->next, a);
  EXPECT_EQ(a->previous, c);

  ResourceEntry* again = rm_.AddResource({4, 0}, 0, kResourcePlain, &level);
  EXPECT_EQ(again, b);
  EXPECT_EQ(again->index, 1u);
  EXPECT_EQ(again->key, (Hash128{4, 0}));
  EXPECT_EQ(rm_.EntryAt(1), again);
  EXPECT_EQ(rm_.Count(), 3u);
  // A group of several always takes new indices.
  rm_.ReleaseResource(again);
  ResourceEntry* group = rm_.AddResource({5, 0}, 0, kResourcePlain, &level, 2);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->index, 3u);
  EXPECT_EQ(rm_.EntryAt(4)->index, 4u);
}

TEST_F(ResourceFixture, OutOfMemoryGivesLevelFour) {
  int32_t level = -1;
  {
    platform::ScopedAllocationFailure fail;  // the index table
    EXPECT_EQ(rm_.AddResource({1, 0}, 0, kResourcePlain, &level), nullptr);
  }
  EXPECT_EQ(level, 4);
  EXPECT_EQ(rm_.Count(), 0u);

  ASSERT_NE(rm_.AddResource({1, 0}, 0, kResourcePlain, &level), nullptr);
  {
    platform::ScopedAllocationFailure fail;  // the buffer
    EXPECT_EQ(rm_.AddResource({2, 0}, 4096, kResourcePlain, &level, 2), nullptr);
  }
  EXPECT_EQ(level, 4);
  EXPECT_EQ(rm_.Count(), 1u);
  // The record that got no buffer is not lost: the next one reuses it or
  // takes a fresh one, and the table stays consistent.
  ResourceEntry* e = rm_.AddResource({3, 0}, 4096, kResourcePlain, &level);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(rm_.EntryAt(e->index), e);

  // No record at all: a fresh manager's slab page cannot be had.
  ResourceManager fresh;
  platform::FailNthAllocation(2);  // the index table comes first, then the page group
  EXPECT_EQ(fresh.AddResource({1, 0}, 0, kResourcePlain, &level), nullptr);
  platform::FailNthAllocation(0);
  EXPECT_EQ(level, 4);
  bool logged = false;
  for (const auto& r : log_.Reports())
    logged |= r.kind == 0 && r.text.find(u"ResourceManager: Memory allocation fail") != std::u16string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ResourceFixture, CacheMissesAreNotErrors) {
  int32_t level = -1;
  gDataCacheFileManager = nullptr;  // no data cache in use
  EXPECT_EQ(rm_.CreateResource(nullptr, {1, 2}, 0, 0, kResourceDataCache, &level), nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(rm_.Count(), 0u);

  gDataCacheFileManager = &data_;
  EXPECT_EQ(rm_.CreateResource(nullptr, {1, 2}, 0, 0, kResourceDataCache, &level), nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(rm_.CreateResource(u"none.png", {}, 0, 0, kResourceTextureFile, &level), nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(rm_.CreateResource(u"x", {1, 2}, 0, 0, kResourcePlain, &level), nullptr);
  EXPECT_EQ(level, 0);
  // The entries these made went straight back.
  EXPECT_EQ(rm_.Entries(), nullptr);
}

TEST_F(ResourceFixture, CachedBlockIsMappedReleasedAndClosed) {
  const Hash128 key{0xabcdef, 0x123456};
  const std::vector<uint8_t> block = Bytes(20000, 4);
  Cache(key, block);
  Rescan();

  int32_t level = -1;
  ResourceEntry* e = rm_.CreateResource(nullptr, key, 0, 0, kResourceDataCache, &level);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_TRUE(e->mapped);
  EXPECT_EQ(e->kind, kResourceDataCache);
  EXPECT_EQ(e->key, key);
  ASSERT_EQ(e->size, block.size());
  EXPECT_EQ(std::memcmp(e->data, block.data(), block.size()), 0);
  EXPECT_FALSE(ResourceManager::IsPendingCacheFile(e));

  ResourceEntry* part = rm_.CreateResource(nullptr, key, 4096, 100, kResourceDataCache, &level);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->size, 100u);
  EXPECT_EQ(std::memcmp(part->data, block.data() + 4096, 100), 0);

  FileRecord* record = nullptr;
  data_.ForEachRecord([&](FileRecord& r) { record = &r; });
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->views, 2);
  rm_.ReleaseResource(e);
  rm_.ReleaseResource(part);
  EXPECT_EQ(record->views, 0);
  EXPECT_FALSE(record->file.IsOpen());

  // The frame's writes skip it: it is a view, not new data.
  EXPECT_EQ(rm_.WriteCacheFiles(1, true), 0);
}

TEST_F(ResourceFixture, DamagedCachedBlockIsAMissAndIsRebuilt) {
  const Hash128 key{77, 88};
  const std::vector<uint8_t> block = Bytes(9000, 6);
  Cache(key, block);
  fs::resize_file(CachePath(key), 8000);
  Rescan();

  int32_t level = -1;
  EXPECT_EQ(rm_.CreateResource(nullptr, key, 0, 0, kResourceDataCache, &level), nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_FALSE(fs::exists(CachePath(key)));

  // The builder makes the block again; the frame's end writes it.
  ResourceEntry* built = rm_.AddResource(key, block.size(), kResourceDataCache, &level);
  ASSERT_NE(built, nullptr);
  std::memcpy(built->data, block.data(), block.size());
  EXPECT_EQ(rm_.WriteCacheFiles(1, true), 0);
  rm_.DestroyAll();
  Rescan();
  ResourceEntry* e = rm_.CreateResource(nullptr, key, 0, 0, kResourceDataCache, &level);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->size, block.size());
  EXPECT_EQ(std::memcmp(e->data, block.data(), block.size()), 0);
}

TEST_F(ResourceFixture, TextureFileEntryKeepsItsRecordAndMapsOnDemand) {
  const std::vector<uint8_t> bytes = Bytes(3 * 4096 + 5, 8);
  WriteTexture("Wall.htx", bytes);
  Rescan();

  int32_t level = -1;
  ResourceEntry* e = rm_.CreateResource(u"wall.HTX", {9, 9}, 0, 4096, kResourceTextureFile, &level);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(e->fileRecord, textures_.OpenFile(u"wall.htx"));
  EXPECT_EQ(e->size, 4096u);
  EXPECT_EQ(e->key, (Hash128{9, 9}));
  const void* header = e->data;

  // A page beyond the first, then the data dropped and mapped again at 0.
  const void* page = ResourceManager::MapResource(e, 8192, 4096);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(std::memcmp(page, bytes.data() + 8192, 4096), 0);
  EXPECT_EQ(e->data, header);
  ResourceManager::UnmapResource(e, page);
  EXPECT_EQ(e->data, header);
  ResourceManager::UnmapResource(e, header);
  EXPECT_EQ(e->data, nullptr);
  EXPECT_EQ(e->fileRecord->views, 0);

  const void* whole = ResourceManager::MapResource(e, 0, 0);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(e->data, whole);
  EXPECT_EQ(std::memcmp(whole, bytes.data(), bytes.size()), 0);
  // Past the end: refused.
  EXPECT_EQ(ResourceManager::MapResource(e, bytes.size(), 0), nullptr);
  EXPECT_EQ(ResourceManager::MapResource(e, 4096, bytes.size()), nullptr);
  rm_.ReleaseResource(e);
  EXPECT_EQ(textures_.OpenFile(u"wall.htx")->views, 0);
}

TEST_F(ResourceFixture, ViewMappedIntoAnEmptyCacheEntryIsNotWrittenBack) {
  const Hash128 key{5, 5};
  const std::vector<uint8_t> block = Bytes(5000, 1);
  Cache(key, block);
  Rescan();
  const auto mtime = fs::last_write_time(CachePath(key));

  int32_t level = -1;
  ResourceEntry* e = rm_.AddResource(key, 0, kResourceDataCache, &level);
  ASSERT_NE(e, nullptr);
  const void* view = ResourceManager::MapResource(e, 0, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(e->data, view);
  EXPECT_FALSE(ResourceManager::IsPendingCacheFile(e));
  EXPECT_EQ(rm_.WriteCacheFiles(1, true), 0);
  EXPECT_EQ(fs::last_write_time(CachePath(key)), mtime);

  ResourceManager::UnmapResource(e, view);
  EXPECT_EQ(e->data, nullptr);
  // Plain entries map nothing.
  ResourceEntry* plain = rm_.AddResource(key, 0, kResourcePlain, &level);
  EXPECT_EQ(ResourceManager::MapResource(plain, 0, 0), nullptr);
  EXPECT_EQ(ResourceManager::MapResource(nullptr, 0, 0), nullptr);
  rm_.ReleaseResource(e);  // nothing left to unmap
}

TEST_F(ResourceFixture, FrameEndWritesExactlyTheNewCacheBuffers) {
  int32_t level = -1;
  const std::vector<uint8_t> block = Bytes(3000, 2);
  auto add = [&](const Hash128& key, uint64_t size, uint8_t kind) {
    ResourceEntry* e = rm_.AddResource(key, size, kind, &level);
    EXPECT_NE(e, nullptr);
    if (e && e->data) std::memcpy(e->data, block.data(), std::min<uint64_t>(size, block.size()));
    return e;
  };
  ResourceEntry* data = add({1, 1}, block.size(), kResourceDataCache);
  ResourceEntry* texture = add({2, 2}, block.size(), kResourceTextureCache);  // no texture cache in use
  add({}, block.size(), kResourceDataCache);                                   // no key
  add({3, 3}, block.size(), kResourcePlain);                                   // not a cache kind
  add({4, 4}, 0, kResourceDataCache);                                          // no data
  ResourceEntry* done = add({5, 5}, block.size(), kResourceDataCache);
  done->written = 1;

  EXPECT_TRUE(ResourceManager::IsPendingCacheFile(data));
  EXPECT_TRUE(ResourceManager::IsPendingCacheFile(texture));
  EXPECT_EQ(rm_.WriteCacheFiles(4, true), 0);
  EXPECT_TRUE(data->written);
  EXPECT_FALSE(texture->written);
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(root_ + "/VemoData")) files.push_back(f.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{HexName8({1, 1})});
  EXPECT_TRUE(fs::is_empty(root_ + "/VemoTextures"));

  // Once written, an entry is not written again; the texture one is, once
  // its cache is in use.
  FileManager textureCache;
  textureCache.ScanFolder(platform::Utf8ToUtf16(root_ + "/VemoTextures").c_str(), true, false, 0);
  gTextureCacheFileManager = &textureCache;
  fs::remove(CachePath({1, 1}));
  EXPECT_EQ(rm_.WriteCacheFiles(4, true), 0);
  gTextureCacheFileManager = nullptr;
  EXPECT_FALSE(fs::exists(CachePath({1, 1})));
  EXPECT_TRUE(fs::exists(root_ + "/VemoTextures/" + HexName8({2, 2})));

  rm_.DestroyAll();
  EXPECT_EQ(rm_.Entries(), nullptr);
  EXPECT_EQ(rm_.Count(), 0u);
}

TEST_F(ResourceFixture, FrameEndWriteReportsAFullCache) {
  data_.Clear();
  ASSERT_EQ(data_.ScanFolder(platform::Utf8ToUtf16(root_ + "/VemoData").c_str(), true, false, 1000), 0);
  int32_t level = -1;
  ResourceEntry* e = rm_.AddResource({1, 1}, 5000, kResourceDataCache, &level);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(rm_.WriteCacheFiles(1, true), 1);
  EXPECT_FALSE(e->written);
  EXPECT_EQ(rm_.WriteCacheFiles(1, false), 0);
  EXPECT_TRUE(e->written);
}

TEST_F(ResourceFixture, DestructorClearsTheGlobalPointerOnlyForItself) {
  auto* mine = new ResourceManager;
  gResourceManager = mine;
  int32_t level = -1;
  ASSERT_NE(mine->AddResource({1, 0}, 100, kResourcePlain, &level, 3), nullptr);
  delete mine;
  EXPECT_EQ(gResourceManager, nullptr);

  gResourceManager = &rm_;
  { ResourceManager temporary; }
  EXPECT_EQ(gResourceManager, &rm_);
  gResourceManager = nullptr;
}

}  // namespace
