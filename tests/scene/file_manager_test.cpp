#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/scene/FileManager.h"
#include "platform/Files.h"
#include "platform/Utf.h"
#include "shared/hash/CityHash.h"
#include "tests/scene/RecordingCallback.h"

namespace fs = std::filesystem;

namespace {

std::u16string U16(const std::string& s) { return platform::Utf8ToUtf16(s); }
std::string U8(const std::u16string& s) { return platform::Utf16ToUtf8(s); }

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

std::u16string HexName(const Hash128& key) {
  char16_t name[kKeyNameChars];
  KeyToHexName(key, name);
  return name;
}

// A fresh folder under the system's temporary folder, removed afterwards;
// the core's log is bound to a recording callback meanwhile.
class FileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = platform::TempFolder() + "vemo-files-" + std::to_string(getpid()) + "-" +
            std::to_string(counter.fetch_add(1));
    fs::remove_all(root_);
    fs::create_directories(root_);
    testing::internal::CaptureStderr();
    gVemoLog.SetCallback(&log_);
    testing::internal::GetCapturedStderr();
    savedTexture_ = gTextureFileManager;
  }
  void TearDown() override {
    gTextureFileManager = savedTexture_;
    testing::internal::CaptureStderr();
    gVemoLog.SetCallback(nullptr);
    testing::internal::GetCapturedStderr();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::u16string Path16(const std::string& rel) const { return U16(Path(rel)); }

  void Write(const std::string& rel, const std::vector<uint8_t>& bytes) const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> Read(const std::string& rel) const {
    std::vector<uint8_t> out;
    EXPECT_TRUE(platform::ReadWholeFile(Path(rel), out).ok()) << rel;
    return out;
  }
  // Sets the last write time to this many seconds ago.
  void SetAge(const std::string& rel, int64_t seconds) const {
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= seconds;
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, Path(rel).c_str(), t, 0), 0) << rel;
  }
  std::set<std::string> Listing(const std::string& rel = "") const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Path(rel))) names.insert(e.path().filename().string());
    return names;
  }
  int WarningsWith(const std::u16string& piece) {
    int n = 0;
    for (const auto& r : log_.Reports()) n += r.kind == 1 && r.text.find(piece) != std::u16string::npos;
    return n;
  }

  // Writes a cache file of the key through a cache instance of `folder`.
  void WriteCacheFile(const std::string& folder, const Hash128& key, const std::vector<uint8_t>& bytes) {
    FileManager writer;
    writer.ScanFolder(Path16(folder).c_str(), true, false, 0);
    ASSERT_EQ(writer.WriteFile(key, bytes.data(), bytes.size(), 1, false, nullptr, 0, false), 0);
  }

  std::string root_;
  RecordingCallback log_;
  FileManager* savedTexture_ = nullptr;
};

// --- Names --------------------------------------------------------------------

TEST(FileManagerNames, KeyNameIsThirtyTwoDigitsLowestNibbleFirst) {
  EXPECT_EQ(HexName({31, 0}), u"F1" + std::u16string(30, u'0'));
  EXPECT_EQ(HexName({0, 0xABCDEF0123456789ull}), std::u16string(16, u'0') + u"9876543210FEDCBA");

  const Hash128 keys[] = {{1, 2}, {~0ull, ~0ull}, {0x0123456789abcdefull, 0xfedcba9876543210ull}};
  for (const Hash128& key : keys) {
    const std::u16string name = HexName(key);
    ASSERT_EQ(name.size(), 32u);
    for (char16_t c : name) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << U8(name);
    Hash128 parsed;
    EXPECT_TRUE(ParseKeyName(name.c_str(), &parsed));
    EXPECT_EQ(parsed, key);
    std::u16string lower = name;
    for (char16_t& c : lower) c = platform::Utf16ToLower(c);
    EXPECT_TRUE(ParseKeyName(lower.c_str(), &parsed));
    EXPECT_EQ(parsed, key);
  }
}

TEST(FileManagerNames, OnlyExactlyThirtyTwoHexDigitsMakeAKey) {
  const std::u16string good = HexName({5, 6});
  const std::u16string bad[] = {good.substr(0, 31), good + u"0", good + u".bin", u"G" + good.substr(1),
                                u"", u"readme.txt"};
  for (const auto& name : bad) {
    Hash128 key{9, 9};
    EXPECT_FALSE(ParseKeyName(name.c_str(), &key)) << U8(name);
    EXPECT_EQ(key, (Hash128{0, 0})) << U8(name);
  }
  EXPECT_FALSE(ParseKeyName(nullptr, nullptr));
}

TEST(FileManagerNames, NamePartAndExtension) {
  struct Case {
    const char16_t* path;
    int32_t name;
    int32_t extension;
  } cases[] = {
      {u"", 0, 0},
      {u"file", 0, 4},
      {u"file.txt", 0, 4},
      {u"a/b.c/file", 6, 10},
      {u"a\\b\\file.tar.gz", 4, 12},
      {u"C:file.png", 2, 6},
      {u"dir/", 4, 4},
  };
  for (const Case& c : cases) {
    int32_t extension = -1;
    EXPECT_EQ(FindFileNamePart(c.path, &extension), c.name) << U8(c.path);
    EXPECT_EQ(extension, c.extension) << U8(c.path);
  }
}

TEST(FileManagerNames, PathComparisonFoldsAsciiCaseAndSlashes) {
  EXPECT_TRUE(ComparePathsNoCase(u"/Tmp/Tex/A.PNG", u"/tmp/tex/a.png"));
  EXPECT_TRUE(ComparePathsNoCase(u"\\tmp\\tex\\a.png", u"/TMP/tex/A.png"));
  EXPECT_FALSE(ComparePathsNoCase(u"/tmp/tex/a.png", u"/tmp/tex/a.pn"));
  EXPECT_FALSE(ComparePathsNoCase(u"a.png", u"b.png"));
  EXPECT_TRUE(ComparePathsNoCase(nullptr, u""));
}

// --- Scanning and lookups -----------------------------------------------------

class FileManagerScan : public FileFixture {
 protected:
  void SetUp() override {
    FileFixture::SetUp();
    Write("tex/a.txt", Bytes(3, 1));
    Write("tex/Sub/B.Txt", Bytes(10, 2));
    Write("tex/Sub/deeper/c.bin", Bytes(20, 3));
  }
};

TEST_F(FileManagerScan, RecursiveScanIndexesTheWholeTree) {
  FileManager fm;
  EXPECT_EQ(fm.ScanFolder(Path16("tex").c_str(), false, true, 0), 0);
  EXPECT_EQ(fm.RecordCount(), 3u);
  EXPECT_EQ(fm.CacheRoot()[0], 0);

  int32_t level = -1;
  const char16_t* found = fm.FindFilePath(u"c.bin", &level);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(std::u16string(found), Path16("tex/Sub/deeper/c.bin"));
  FileRecord* record = fm.OpenFile(u"C.BIN");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size, 20u);
  EXPECT_EQ(std::u16string(record->path + record->nameOffset), u"c.bin");
  EXPECT_FALSE(record->file.IsOpen());

  FileManager flat;
  EXPECT_EQ(flat.ScanFolder(Path16("tex/").c_str(), false, false, 0), 0);
  EXPECT_EQ(flat.RecordCount(), 1u);
  EXPECT_EQ(std::u16string(flat.FindFilePath(u"a.txt", nullptr)), Path16("tex/a.txt"));
}

TEST_F(FileManagerScan, FoundByNameOrFullPathInAnyCaseButNotByPartialPath) {
  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("tex").c_str(), false, true, 0), 0);
  std::u16string backslashed = Path16("TEX/sub/b.txt");
  for (char16_t& c : backslashed)
    if (c == u'/') c = u'\\';
  const std::u16string hits[] = {u"b.txt", u"B.TXT", Path16("tex/Sub/B.Txt"), Path16("TEX/SUB/b.txt"),
                                 backslashed};
  for (const auto& q : hits) EXPECT_NE(fm.OpenFile(q.c_str()), nullptr) << U8(q);

  const std::u16string misses[] = {u"Sub/B.Txt", u"deeper/c.bin", u"b.tx", u"missing.txt"};
  for (const auto& q : misses) {
    int32_t level = 0;
    EXPECT_EQ(fm.FindFilePath(q.c_str(), &level), nullptr) << U8(q);
    EXPECT_EQ(level, 3) << U8(q);
  }
}

TEST_F(FileManagerScan, MissingFolderGivesThreeAndTooLongAFolderOne) {
  FileManager fm;
  EXPECT_EQ(fm.ScanFolder(Path16("absent").c_str(), false, true, 0), 3);
  EXPECT_EQ(fm.ScanFolder(Path16("tex/a.txt").c_str(), false, true, 0), 3);
  EXPECT_EQ(fm.ScanFolder(nullptr, false, true, 0), 0);
  EXPECT_EQ(fm.ScanFolder(u"x", false, true, 0), 1);
  EXPECT_EQ(fm.RecordCount(), 0u);

  // With the "/" the walk appends: 380 characters can still be walked (the
  // folder is missing), 381 cannot.
  const std::u16string base = Path16("");
  EXPECT_EQ(fm.ScanFolder((base + std::u16string(379 - base.size(), u'x')).c_str(), false, true, 0), 3);
  EXPECT_EQ(fm.ScanFolder((base + std::u16string(380 - base.size(), u'x')).c_str(), false, true, 0), 1);
  EXPECT_EQ(fm.ScanFolder(std::u16string(400, u'x').c_str(), false, true, 0), 1);
}

TEST_F(FileManagerScan, FilesWhosePathDoesNotFitAreLeftOutWithAWarning) {
  // Nested folders so that every name stays short while the path grows.
  std::string deep = "tex/Sub";
  while (Path(deep).size() < 360) deep += "/dddddddd";
  Write(deep + "/x", Bytes(1, 0));                                   // fits
  Write(deep + "/a-name-too-long-for-the-path.bin", Bytes(1, 0));  // does not
  FileManager fm;
  EXPECT_EQ(fm.ScanFolder(Path16("tex").c_str(), false, true, 0), 1);
  EXPECT_NE(fm.OpenFile(u"x"), nullptr);
  EXPECT_EQ(fm.OpenFile(u"a-name-too-long-for-the-path.bin"), nullptr);
  EXPECT_NE(fm.OpenFile(u"c.bin"), nullptr);
}

TEST_F(FileManagerScan, AddFileIndexesOneFile) {
  FileManager fm;
  Write("other/extra.dat", Bytes(7, 4));
  EXPECT_EQ(fm.AddFile(Path16("other/extra.dat").c_str()), 0);
  FileRecord* record = fm.OpenFile(u"EXTRA.dat");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size, 7u);
  EXPECT_EQ(record->age, 0u);
  EXPECT_EQ(record->key, (Hash128{0, 0}));
  EXPECT_EQ(fm.AddFile(Path16("other/none.dat").c_str()), 3);
  EXPECT_EQ(fm.AddFile(nullptr), 3);
  EXPECT_EQ(fm.RecordCount(), 1u);
}

TEST_F(FileManagerScan, TextureFolderReadsGoThroughTheTextureInstance) {
  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("tex").c_str(), false, true, 0), 0);
  int32_t level = -1;
  gTextureFileManager = nullptr;
  EXPECT_EQ(FileManager::GetFileSize(u"b.txt", &level), 0u);
  EXPECT_EQ(level, 3);

  gTextureFileManager = &fm;
  EXPECT_EQ(FileManager::GetFileSize(u"b.txt", &level), 10u);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(FileManager::GetFileSize(u"nothing", &level), 0u);
  EXPECT_EQ(level, 3);

  std::vector<uint8_t> got(10, 0);
  EXPECT_EQ(FileManager::ReadWholeFile(u"b.txt", got.data(), got.size()), 0);
  EXPECT_EQ(got, Bytes(10, 2));
  std::vector<uint8_t> more(11, 0);
  EXPECT_EQ(FileManager::ReadWholeFile(u"b.txt", more.data(), more.size()), 1);
  EXPECT_EQ(FileManager::ReadWholeFile(u"nothing", got.data(), got.size()), 3);
  fs::remove(Path("tex/a.txt"));  // gone since the scan
  EXPECT_EQ(FileManager::ReadWholeFile(u"a.txt", got.data(), 3), 3);
}

// --- Views --------------------------------------------------------------------

TEST_F(FileManagerScan, RangesStayInsideTheFile) {
  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("tex").c_str(), false, true, 0), 0);
  gTextureFileManager = &fm;
  const std::vector<uint8_t> bytes = Bytes(10, 2);
  struct Case {
    uint64_t offset, length;
    uint64_t expect;  // bytes mapped; 0 for refused
  } cases[] = {
      {0, 0, 10}, {4, 0, 6}, {4, 6, 6}, {9, 1, 1}, {0, 10, 10},
      {4, 7, 0},  {10, 0, 0}, {11, 1, 0}, {~0ull, 2, 0}, {2, ~0ull, 0},
  };
  for (const Case& c : cases) {
    uint64_t length = 99;
    int32_t level = -1;
    const void* view = FileManager::MapFileByPath(u"b.txt", &length, &level, c.offset, c.length);
    if (c.expect == 0) {
      EXPECT_EQ(view, nullptr) << c.offset << "+" << c.length;
      EXPECT_EQ(level, 1) << c.offset << "+" << c.length;
      EXPECT_EQ(length, 0u);
      continue;
    }
    ASSERT_NE(view, nullptr) << c.offset << "+" << c.length;
    EXPECT_EQ(level, 0);
    EXPECT_EQ(length, c.expect);
    EXPECT_EQ(std::memcmp(view, bytes.data() + c.offset, c.expect), 0);
    EXPECT_EQ(fm.UnmapView(view), 0);
  }
  // A refused range leaves the file closed.
  FileRecord* record = fm.OpenFile(u"b.txt");
  EXPECT_FALSE(record->file.IsOpen());
  EXPECT_EQ(record->views, 0);

  int32_t level = -1;
  EXPECT_EQ(FileManager::MapFileByPath(u"missing", nullptr, &level, 0, 0), nullptr);
  EXPECT_EQ(level, 3);
}

TEST_F(FileManagerScan, LastUnmapClosesTheFileAndStrangersAreRefused) {
  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("tex").c_str(), false, true, 0), 0);
  FileRecord* record = fm.OpenFile(u"c.bin");
  ASSERT_NE(record, nullptr);
  record->age = 77;
  uint64_t length = 0;
  int32_t level = -1;
  const void* a = fm.MapFileRange(record, &length, 0, 0, &level);
  const void* b = fm.MapFileRange(record, &length, 5, 5, &level);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(record->age, 0u);
  EXPECT_EQ(record->views, 2);
  EXPECT_TRUE(record->file.IsOpen());

  const int stranger = 5;
  EXPECT_EQ(fm.UnmapView(&stranger), 1);
  EXPECT_EQ(fm.UnmapView(static_cast<const uint8_t*>(a) + 1), 1);
  EXPECT_EQ(fm.UnmapView(nullptr), 0);
  EXPECT_EQ(record->views, 2);

  EXPECT_EQ(fm.UnmapView(a), 0);
  EXPECT_EQ(record->views, 1);
  EXPECT_TRUE(record->file.IsOpen());
  EXPECT_EQ(fm.UnmapView(a), 1);  // no longer a view
  EXPECT_EQ(fm.UnmapView(b), 0);
  EXPECT_EQ(record->views, 0);
  EXPECT_FALSE(record->file.IsOpen());

  EXPECT_EQ(fm.MapFileRange(nullptr, &length, 0, 0, &level), nullptr);
  EXPECT_EQ(level, 0);
}

TEST_F(FileManagerScan, ClearClosesViewsAndForgetsRecords) {
  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("tex").c_str(), false, true, 0), 0);
  // More views than one block holds, so that the free list and new blocks are used.
  std::vector<const void*> views;
  FileRecord* record = fm.OpenFile(u"c.bin");
  for (int i = 0; i < 1100; ++i) views.push_back(fm.MapFileRange(record, nullptr, 0, 0, nullptr));
  for (const void* v : views) ASSERT_NE(v, nullptr);
  for (size_t i = 0; i < views.size(); i += 2) EXPECT_EQ(fm.UnmapView(views[i]), 0);
  EXPECT_EQ(record->views, 550);
  fm.Clear();
  EXPECT_EQ(fm.RecordCount(), 0u);
  EXPECT_EQ(fm.OpenFile(u"c.bin"), nullptr);
  EXPECT_EQ(fm.ScanFolder(Path16("tex").c_str(), false, true, 0), 0);
  EXPECT_EQ(fm.RecordCount(), 3u);
}

// --- Cache folders ------------------------------------------------------------

TEST_F(FileFixture, WrittenCacheFileMapsBackByKey) {
  FileManager fm;
  const std::u16string folder = Path16("cache/VemoData");  // made by the write
  fm.ScanFolder((folder + u"/").c_str(), true, true, 0);
  EXPECT_EQ(std::u16string(fm.CacheRoot()), folder);

  const Hash128 key{0x1122334455667788ull, 0x99aabbccddeeff00ull};
  const std::vector<uint8_t> data = Bytes(10000, 9);
  char16_t outPath[kCorePathChars];
  ASSERT_EQ(fm.WriteFile(key, data.data(), data.size(), 4, false, outPath, kCorePathChars, true), 0);
  EXPECT_EQ(std::u16string(outPath), folder + u"/" + HexName(key));
  // Exactly the key's name, no extension, and no temporary file left behind.
  EXPECT_EQ(Listing("cache/VemoData"), std::set<std::string>{U8(HexName(key))});

  // Files written after the scan carry no key until the next scan.
  int32_t level = -1;
  EXPECT_EQ(fm.MapView(key, nullptr, &level, 0, 0), nullptr);
  EXPECT_EQ(level, 0);

  fm.Clear();
  ASSERT_EQ(fm.ScanFolder(folder.c_str(), true, false, 0), 0);
  uint64_t length = 0;
  const void* view = fm.MapView(key, &length, &level, 0, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(level, 0);
  ASSERT_EQ(length, data.size());
  EXPECT_EQ(std::memcmp(view, data.data(), data.size()), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(view) % 4096, 0u);

  const void* tail = fm.MapView(key, &length, &level, 8192, 0);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(length, data.size() - 8192);
  EXPECT_EQ(std::memcmp(tail, data.data() + 8192, length), 0);
  // Ranges are those of the payload: its end is the end.
  EXPECT_EQ(fm.MapView(key, &length, &level, 4096, data.size() - 4096 + 1), nullptr);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(fm.MapView(key, &length, &level, data.size(), 0), nullptr);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(fm.UnmapView(view), 0);
  EXPECT_EQ(fm.UnmapView(tail), 0);

  EXPECT_EQ(fm.MapView({1, 1}, &length, &level, 0, 0), nullptr);
  EXPECT_EQ(level, 0);
}

TEST_F(FileFixture, WriteFileEdgeCases) {
  FileManager fm;
  const std::vector<uint8_t> data = Bytes(100, 1);
  char16_t out[kCorePathChars] = u"stale";
  // No cache root.
  EXPECT_EQ(fm.WriteFile({1, 2}, data.data(), data.size(), 1, false, out, kCorePathChars, false), 1);
  EXPECT_EQ(out[0], 0);

  fm.ScanFolder(Path16("c").c_str(), true, false, 0);
  EXPECT_EQ(fm.WriteFile({0, 0}, data.data(), data.size(), 1, false, nullptr, 0, true), 0);
  EXPECT_EQ(fm.WriteFile({1, 2}, nullptr, data.size(), 1, false, nullptr, 0, true), 0);
  EXPECT_EQ(fm.WriteFile({1, 2}, data.data(), 0, 1, false, nullptr, 0, true), 0);
  EXPECT_FALSE(fs::exists(Path("c")));

  // A path that would fill the buffer leaves it empty; the file is written all the same.
  const size_t pathLength = Path16("c").size() + 33;
  out[0] = u'x';
  EXPECT_EQ(fm.WriteFile({1, 2}, data.data(), data.size(), 1, false, out, pathLength, false), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(fm.WriteFile({1, 2}, data.data(), data.size(), 1, false, out, pathLength + 1, false), 0);
  EXPECT_EQ(std::u16string(out), Path16("c/") + HexName({1, 2}));

  // With add the new file is indexed by its path, without a key.
  EXPECT_EQ(fm.WriteFile({3, 4}, data.data(), data.size(), 1, true, nullptr, 0, false), 0);
  FileRecord* added = fm.OpenFile(HexName({3, 4}).c_str());
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->key, (Hash128{0, 0}));

  // A root too long for a key name gets nothing written.
  FileManager deep;
  const std::u16string longRoot = Path16("") + std::u16string(351 - Path16("").size(), u'r');
  deep.ScanFolder(longRoot.c_str(), true, false, 0);
  EXPECT_EQ(deep.WriteFile({1, 2}, data.data(), data.size(), 1, false, nullptr, 0, false), 1);
  // A root that does not fit at all is no root.
  deep.ScanFolder(std::u16string(390, u'r').c_str(), true, false, 0);
  EXPECT_EQ(deep.CacheRoot()[0], 0);
  EXPECT_EQ(deep.WriteFile({1, 2}, data.data(), data.size(), 1, false, nullptr, 0, false), 1);
}

TEST_F(FileFixture, OnlyKeyNamedFilesAreCacheFiles) {
  const Hash128 key{0xfeedull, 0xbeefull};
  const std::vector<uint8_t> data = Bytes(500, 3);
  WriteCacheFile("cache", key, data);
  const std::string name = U8(HexName(key));
  const std::string strangers[] = {name.substr(0, 31), name + "0", name + ".bin"};
  for (const auto& s : strangers) fs::copy_file(Path("cache/" + name), Path("cache/" + s));

  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, 0), 0);
  EXPECT_EQ(fm.RecordCount(), 4u);
  fm.ForEachRecord([&](FileRecord& r) {
    const bool keyed = std::u16string(r.path + r.nameOffset) == HexName(key);
    EXPECT_EQ(r.key, (keyed ? key : Hash128{0, 0})) << U8(r.path);
  });

  // Lower-case names are keys as well.
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  fs::rename(Path("cache/" + name), Path("cache/" + lower));
  fm.Clear();
  ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, 0), 0);
  int32_t level = -1;
  const void* view = fm.MapView(key, nullptr, &level, 0, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(fm.UnmapView(view), 0);

  // Purging deletes the key-named file only.
  fm.PurgeKeyedFiles();
  EXPECT_EQ(Listing("cache"), (std::set<std::string>(std::begin(strangers), std::end(strangers))));
}

TEST_F(FileFixture, PurgeSparesOpenFilesAndNonCacheInstances) {
  const Hash128 a{1, 0}, b{2, 0};
  WriteCacheFile("cache", a, Bytes(100, 1));
  WriteCacheFile("cache", b, Bytes(100, 2));

  FileManager plain;  // the same folder as a plain folder: no keys, nothing to purge
  ASSERT_EQ(plain.ScanFolder(Path16("cache").c_str(), false, false, 0), 0);
  plain.ForEachRecord([](FileRecord& r) { EXPECT_EQ(r.key, (Hash128{0, 0})); });
  plain.PurgeKeyedFiles();
  EXPECT_EQ(Listing("cache").size(), 2u);

  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, 0), 0);
  int32_t level = -1;
  const void* view = fm.MapView(a, nullptr, &level, 0, 0);
  ASSERT_NE(view, nullptr);
  fm.PurgeKeyedFiles();
  EXPECT_EQ(Listing("cache"), std::set<std::string>{U8(HexName(a))});
  EXPECT_EQ(fm.MapView(b, nullptr, &level, 0, 0), nullptr);
  EXPECT_EQ(fm.UnmapView(view), 0);
}

// A damaged cache file is refused like a missing one, deleted with a warning,
// and the data written again is taken.
TEST_F(FileFixture, DamagedOrForeignCacheFilesAreRefusedAndRebuilt) {
  const Hash128 key{0x0123456789abcdefull, 0x42ull};
  const std::vector<uint8_t> data = Bytes(6000, 5);
  const std::string name = U8(HexName(key));
  const std::string file = "cache/" + name;

  struct Damage {
    const char* what;
    void (*apply)(const std::string& path, const std::vector<uint8_t>& data);
  } damages[] = {
      {"truncated by one byte", [](const std::string& p, const std::vector<uint8_t>&) {
         fs::resize_file(p, fs::file_size(p) - 1);
       }},
      {"cut inside the payload", [](const std::string& p, const std::vector<uint8_t>&) { fs::resize_file(p, 100); }},
      {"empty", [](const std::string& p, const std::vector<uint8_t>&) { fs::resize_file(p, 0); }},
      {"one payload byte flipped", [](const std::string& p, const std::vector<uint8_t>&) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1234);
         f.put(static_cast<char>(0x5a));
       }},
      {"an older format", [](const std::string& p, const std::vector<uint8_t>& d) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(d.size() + offsetof(CacheFileTrailer, version)));
         const uint32_t old = kCacheFileVersion - 1;
         f.write(reinterpret_cast<const char*>(&old), sizeof(old));
       }},
      {"raw bytes without a trailer", [](const std::string& p, const std::vector<uint8_t>& d) {
         std::ofstream(p, std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
       }},
      {"bytes appended", [](const std::string& p, const std::vector<uint8_t>&) {
         std::ofstream(p, std::ios::binary | std::ios::app).write("xyz", 3);
       }},
  };
  int warnings = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    WriteCacheFile("cache", key, data);
    d.apply(Path(file), data);

    FileManager fm;
    ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, 0), 0);
    uint64_t length = 7;
    int32_t level = -1;
    EXPECT_EQ(fm.MapView(key, &length, &level, 0, 0), nullptr);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(fs::exists(Path(file)));
    EXPECT_EQ(WarningsWith(HexName(key)), ++warnings);
    EXPECT_EQ(fm.MapView(key, &length, &level, 0, 0), nullptr);  // stays a miss

    // The caller rebuilds and writes the data again; the next frame takes it.
    ASSERT_EQ(fm.WriteFile(key, data.data(), data.size(), 1, false, nullptr, 0, true), 0);
    fm.Clear();
    ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, 0), 0);
    const void* view = fm.MapView(key, &length, &level, 0, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(std::memcmp(view, data.data(), data.size()), 0);
    EXPECT_EQ(fm.UnmapView(view), 0);
    fs::remove(Path(file));
  }
}

TEST_F(FileFixture, AFileUnderAnotherKeysNameIsRefused) {
  const Hash128 key{7, 7}, other{8, 8};
  WriteCacheFile("cache", key, Bytes(300, 1));
  fs::rename(Path("cache/" + U8(HexName(key))), Path("cache/" + U8(HexName(other))));
  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, 0), 0);
  int32_t level = -1;
  EXPECT_EQ(fm.MapView(other, nullptr, &level, 0, 0), nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_TRUE(Listing("cache").empty());
}

TEST_F(FileFixture, ReplacingACacheFileKeepsOldViewsIntact) {
  const Hash128 key{11, 12};
  const std::vector<uint8_t> before = Bytes(5000, 1), after = Bytes(7000, 2);
  WriteCacheFile("cache", key, before);
  FileManager reader;
  ASSERT_EQ(reader.ScanFolder(Path16("cache").c_str(), true, false, 0), 0);
  uint64_t length = 0;
  int32_t level = -1;
  const void* view = reader.MapView(key, &length, &level, 0, 0);
  ASSERT_NE(view, nullptr);

  WriteCacheFile("cache", key, after);  // another writer, the same key
  EXPECT_EQ(std::memcmp(view, before.data(), before.size()), 0);
  EXPECT_EQ(Listing("cache"), std::set<std::string>{U8(HexName(key))});
  // The open file stays the old one while it has views.
  const void* second = reader.MapView(key, &length, &level, 0, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(length, before.size());
  EXPECT_EQ(reader.UnmapView(second), 0);
  EXPECT_EQ(reader.UnmapView(view), 0);

  // Reopened, it is the new file, checked again.
  view = reader.MapView(key, &length, &level, 0, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(length, after.size());
  EXPECT_EQ(std::memcmp(view, after.data(), after.size()), 0);
  EXPECT_EQ(reader.UnmapView(view), 0);
}

TEST_F(FileFixture, ViewsFromManyThreadsKeepTheCountsRight) {
  const Hash128 key{21, 22};
  const std::vector<uint8_t> data = Bytes(3 * 4096, 4);
  WriteCacheFile("cache", key, data);
  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, 0), 0);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const uint64_t offset = static_cast<uint64_t>((t + i) % 3) * 4096;
        uint64_t length = 0;
        int32_t level = -1;
        const void* view = fm.MapView(key, &length, &level, offset, 4096);
        if (!view || length != 4096 || std::memcmp(view, data.data() + offset, 4096) != 0) ++bad;
        if (fm.UnmapView(view) != 0) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  FileRecord* record = nullptr;
  fm.ForEachRecord([&](FileRecord& r) { record = &r; });
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->views, 0);
  EXPECT_FALSE(record->file.IsOpen());
}

// --- Size limit -----------------------------------------------------------------

class FileManagerEviction : public FileFixture {
 protected:
  static constexpr size_t kPayload = 1000;
  static constexpr uint64_t kOnDisk = kPayload + sizeof(CacheFileTrailer);

  // Four cache files, key i + 1 written i hours before the last.
  void SetUp() override {
    FileFixture::SetUp();
    for (uint64_t i = 0; i < 4; ++i) {
      WriteCacheFile("cache", Key(i), Bytes(kPayload, static_cast<uint8_t>(i)));
      SetAge("cache/" + U8(HexName(Key(i))), 3600 * static_cast<int64_t>(4 - i));
    }
  }
  static Hash128 Key(uint64_t i) { return {i + 1, 0x5eed}; }
  bool Exists(uint64_t i) const { return fs::exists(Path("cache/" + U8(HexName(Key(i))))); }
  uint64_t FolderBytes() const {
    uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(Path("cache"))) total += fs::file_size(e.path());
    return total;
  }
};

TEST_F(FileManagerEviction, OldestFilesGoFirstUntilTheNewOneFits) {
  FileManager fm;
  const uint64_t limit = 3 * kOnDisk + 10;
  ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, limit), 0);
  EXPECT_EQ(fm.SizeLimit(), limit);
  const std::vector<uint8_t> data = Bytes(kPayload, 9);
  ASSERT_EQ(fm.WriteFile({100, 1}, data.data(), data.size(), 8, false, nullptr, 0, true), 0);
  // 4 + 1 files do not fit 3: the two oldest go.
  EXPECT_FALSE(Exists(0));
  EXPECT_FALSE(Exists(1));
  EXPECT_TRUE(Exists(2));
  EXPECT_TRUE(Exists(3));
  EXPECT_LE(FolderBytes(), limit);

  // Later writes of the same frame count the earlier ones.
  ASSERT_EQ(fm.WriteFile({101, 1}, data.data(), data.size(), 8, false, nullptr, 0, true), 0);
  ASSERT_EQ(fm.WriteFile({102, 1}, data.data(), data.size(), 8, true, nullptr, 0, true), 0);
  EXPECT_FALSE(Exists(2));
  EXPECT_FALSE(Exists(3));
  EXPECT_LE(FolderBytes(), limit);
  // Nothing evictable is left (the new files carry no key yet): no room.
  EXPECT_EQ(fm.WriteFile({103, 1}, data.data(), data.size(), 8, false, nullptr, 0, true), 1);
  EXPECT_LE(FolderBytes(), limit);

  // Without the limit flag the limit is not applied.
  EXPECT_EQ(fm.WriteFile({104, 1}, data.data(), data.size(), 8, false, nullptr, 0, false), 0);
}

TEST_F(FileManagerEviction, MappedFilesCountAsNewAndOpenOnesStay) {
  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, 3 * kOnDisk + 10), 0);
  int32_t level = -1;
  // The oldest was used this frame and is still open; the second oldest was
  // used and closed again.
  const void* open = fm.MapView(Key(0), nullptr, &level, 0, 0);
  ASSERT_NE(open, nullptr);
  const void* used = fm.MapView(Key(1), nullptr, &level, 0, 0);
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(fm.UnmapView(used), 0);

  const std::vector<uint8_t> data = Bytes(kPayload, 9);
  ASSERT_EQ(fm.WriteFile({100, 1}, data.data(), data.size(), 1, false, nullptr, 0, true), 0);
  EXPECT_TRUE(Exists(0));
  EXPECT_TRUE(Exists(1));
  EXPECT_FALSE(Exists(2));
  EXPECT_FALSE(Exists(3));
  EXPECT_EQ(fm.UnmapView(open), 0);
}

TEST_F(FileManagerEviction, FilesOpenedAfterTheOrderWasMadeStay) {
  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, 5 * kOnDisk + 10), 0);
  const std::vector<uint8_t> data = Bytes(kPayload, 9);
  ASSERT_EQ(fm.WriteFile({100, 1}, data.data(), data.size(), 1, false, nullptr, 0, true), 0);  // fits
  int32_t level = -1;
  const void* open = fm.MapView(Key(0), nullptr, &level, 0, 0);
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(fm.WriteFile({101, 1}, data.data(), data.size(), 1, false, nullptr, 0, true), 0);
  EXPECT_TRUE(Exists(0));
  EXPECT_FALSE(Exists(1));
  EXPECT_TRUE(Exists(2));
  EXPECT_EQ(fm.UnmapView(open), 0);
}

TEST_F(FileManagerEviction, AFileLargerThanTheLimitEvictsNothing) {
  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, 2 * kOnDisk), 0);
  const std::vector<uint8_t> big = Bytes(2 * kOnDisk, 1);
  EXPECT_EQ(fm.WriteFile({100, 1}, big.data(), big.size(), 1, false, nullptr, 0, true), 1);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_TRUE(Exists(i)) << i;
  EXPECT_FALSE(fs::exists(Path("cache/" + U8(HexName({100, 1})))));
}

TEST_F(FileManagerEviction, ZeroLimitMeansNone) {
  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, 0), 0);
  const std::vector<uint8_t> data = Bytes(kPayload, 9);
  EXPECT_EQ(fm.WriteFile({100, 1}, data.data(), data.size(), 1, false, nullptr, 0, true), 0);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_TRUE(Exists(i)) << i;
}

TEST_F(FileManagerEviction, RescanReadsAgesFromWriteTimes) {
  FileManager fm;
  ASSERT_EQ(fm.ScanFolder(Path16("cache").c_str(), true, false, 0), 0);
  std::vector<std::pair<uint64_t, uint64_t>> ages;  // (key word, age)
  fm.ForEachRecord([&](FileRecord& r) { ages.emplace_back(r.key.first, r.age); });
  ASSERT_EQ(ages.size(), 4u);
  for (const auto& [k, age] : ages) {
    const uint64_t expect = 3600 * (4 - (k - 1));
    EXPECT_GE(age, expect - 2) << k;
    EXPECT_LE(age, expect + 2) << k;
  }
}

}  // namespace
