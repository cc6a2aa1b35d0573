#include "platform/Files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/Utf.h"

namespace {

namespace fs = std::filesystem;
using platform::File;
using platform::FileInfo;
using platform::FileMapping;
using platform::FolderEntry;
using platform::ScanAction;
using platform::ScanResult;
using platform::Status;

// A fresh folder under the system's temporary folder, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = platform::TempFolder() + "vemo-platform-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  static void WriteRaw(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  static std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }

  std::vector<std::string> FolderListing() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    return names;
  }

  std::string root_;
};

std::string AsString(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

std::string ReadAll(const std::string& path) {
  std::vector<uint8_t> v;
  Status st = platform::ReadWholeFile(path, v);
  EXPECT_TRUE(st.ok()) << path << ": " << platform::ErrorText(st.error);
  return std::string(v.begin(), v.end());
}

// --- Atomic writes ------------------------------------------------------------

TEST_F(FilesTest, AtomicWriteLeavesOldMappingIntactAndNewReadersSeeNewBytes) {
  const std::string path = Path("0123456789ABCDEF0123456789ABCDEF");
  const std::string oldBytes = Pattern(3 * 4096 + 17, 1);
  const std::string newBytes = Pattern(5000, 2);
  ASSERT_TRUE(platform::WriteFileAtomic(path, oldBytes.data(), oldBytes.size()).ok());

  FileMapping oldView;
  ASSERT_TRUE(oldView.MapWhole(path).ok());
  ASSERT_EQ(oldView.size(), oldBytes.size());

  ASSERT_TRUE(platform::WriteFileAtomic(path, newBytes.data(), newBytes.size()).ok());

  EXPECT_EQ(AsString(oldView.data(), oldView.size()), oldBytes);
  EXPECT_EQ(ReadAll(path), newBytes);
  FileMapping newView;
  ASSERT_TRUE(newView.MapWhole(path).ok());
  EXPECT_EQ(AsString(newView.data(), newView.size()), newBytes);
  // Only the final name is left in the folder.
  EXPECT_EQ(FolderListing(), std::vector<std::string>{"0123456789ABCDEF0123456789ABCDEF"});
}

TEST_F(FilesTest, ReadersNeverSeeAPartialFileDuringRewrites) {
  const std::string path = Path("cache.bin");
  const std::string a(64 * 1024, 'a');
  const std::string b(300 * 1024, 'b');
  ASSERT_TRUE(platform::WriteFileAtomic(path, a.data(), a.size()).ok());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    std::vector<uint8_t> v;
    while (!done.load()) {
      ++reads;
      FileMapping m;
      if (!m.MapWhole(path).ok()) {
        ++bad;  // the name must never be missing
        continue;
      }
      const std::string& expect = m.size() == a.size() ? a : b;
      if (m.size() != expect.size() || std::memcmp(m.data(), expect.data(), expect.size()) != 0) ++bad;
      if (!platform::ReadWholeFile(path, v).ok() || (v.size() != a.size() && v.size() != b.size()) ||
          v.front() != v.back())
        ++bad;
    }
  });
  int writeFailures = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string& s = (i % 2) ? a : b;
    writeFailures += !platform::WriteFileAtomic(path, s.data(), s.size(), i % 50 == 0).ok();
  }
  while (reads.load() < 50) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(writeFailures, 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(FolderListing(), std::vector<std::string>{"cache.bin"});
}

TEST_F(FilesTest, FailedAtomicWriteLeavesNothingBehind) {
  const std::string data = "payload";
  Status st = platform::WriteFileAtomic(Path("no/such/folder/file"), data.data(), data.size());
  EXPECT_EQ(st.error, ENOENT);

  ASSERT_TRUE(platform::CreateFolders(Path("taken")));
  WriteRaw(Path("taken/inner"), "keep");
  st = platform::WriteFileAtomic(Path("taken"), data.data(), data.size());
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(ReadAll(Path("taken/inner")), "keep");
  EXPECT_EQ(FolderListing(), std::vector<std::string>{"taken"});

  EXPECT_EQ(platform::WriteFileAtomic(Path("x"), nullptr, 5).error, EINVAL);
  EXPECT_TRUE(platform::WriteFileAtomic(Path("empty"), nullptr, 0).ok());
  EXPECT_EQ(fs::file_size(Path("empty")), 0u);
}

// --- Reading and mapping ------------------------------------------------------

TEST_F(FilesTest, ReadAtHandlesRangesAndTheEndOfTheFile) {
  const std::string bytes = Pattern(10000, 3);
  WriteRaw(Path("f"), bytes);
  File f;
  ASSERT_TRUE(f.OpenRead(Path("f")).ok());
  struct Case {
    uint64_t offset;
    size_t n;
    size_t expect;
  } cases[] = {{0, 10000, 10000}, {1, 50, 50}, {9990, 100, 10}, {10000, 5, 0}, {20000, 5, 0}};
  for (const Case& c : cases) {
    std::string buf(c.n, '\0');
    size_t got = 99;
    ASSERT_TRUE(f.ReadAt(c.offset, buf.data(), c.n, &got).ok()) << c.offset;
    ASSERT_EQ(got, c.expect) << c.offset;
    EXPECT_EQ(buf.substr(0, got), bytes.substr(std::min<size_t>(c.offset, bytes.size()), got));
  }
  char one;
  EXPECT_EQ(f.ReadAt(UINT64_MAX - 1, &one, 2).error, EINVAL);

  char head[16];
  size_t got = 0;
  ASSERT_TRUE(platform::ReadFile(Path("f"), head, sizeof head, &got).ok());
  EXPECT_EQ(AsString(head, got), bytes.substr(0, 16));
  EXPECT_EQ(platform::ReadFile(Path("missing"), head, sizeof head, &got).error, ENOENT);
  EXPECT_EQ(got, 0u);
}

TEST_F(FilesTest, OpenRefusesFoldersFifosAndNulInPaths) {
  File f;
  EXPECT_EQ(f.OpenRead(root_).error, EISDIR);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(f.OpenRead(Path("fifo")).error, EINVAL);  // and does not block
  EXPECT_FALSE(f.IsOpen());
  WriteRaw(Path("a"), "x");
  std::string withNul = Path("a");
  withNul += '\0';
  withNul += "b";
  EXPECT_EQ(f.OpenRead(withNul).error, EINVAL);
  EXPECT_TRUE(f.OpenRead(Path("a")).ok());
}

TEST_F(FilesTest, RangesMapAtUnalignedOffsets) {
  const size_t size = 5 * 4096 + 123;
  const std::string bytes = Pattern(size, 4);
  WriteRaw(Path("m"), bytes);
  File f;
  ASSERT_TRUE(f.OpenRead(Path("m")).ok());
  for (uint64_t offset : {0ul, 1ul, 4095ul, 4096ul, 4097ul, 12345ul, size - 1}) {
    for (uint64_t length : {1ul, 100ul, 5000ul, 0ul}) {
      if (offset + length > size) continue;
      SCOPED_TRACE(testing::Message() << offset << "+" << length);
      size_t mapped = 0;
      Status st;
      const void* p = platform::MapFileRange(f, offset, length, &mapped, &st);
      ASSERT_NE(p, nullptr) << platform::ErrorText(st.error);
      const size_t expect = length ? length : size - offset;
      ASSERT_EQ(mapped, expect);
      EXPECT_EQ(AsString(p, mapped), bytes.substr(offset, expect));
      EXPECT_TRUE(platform::UnmapFileRange(p, mapped).ok());
    }
  }
  // Ranges that are empty or pass the end are refused rather than mapped.
  Status st;
  size_t mapped = 7;
  EXPECT_EQ(platform::MapFileRange(f, size, 0, &mapped, &st), nullptr);
  EXPECT_EQ(st.error, EINVAL);
  EXPECT_EQ(mapped, 0u);
  EXPECT_EQ(platform::MapFileRange(f, 4096, size, nullptr, &st), nullptr);
  EXPECT_EQ(st.error, EINVAL);
  EXPECT_EQ(platform::MapFileRange(File(), 0, 1, nullptr, &st), nullptr);
  EXPECT_EQ(st.error, EBADF);

  // A mapping outlives the descriptor and the file's name.
  FileMapping m;
  ASSERT_TRUE(m.MapRange(f, 4097, 300).ok());
  f.Close();
  ASSERT_TRUE(platform::DeleteFile(Path("m")).ok());
  EXPECT_EQ(AsString(m.data(), m.size()), bytes.substr(4097, 300));
  FileMapping moved = std::move(m);
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(AsString(moved.data(), moved.size()), bytes.substr(4097, 300));
}

TEST_F(FilesTest, InfoGivesSizeAndModificationTime) {
  WriteRaw(Path("t"), std::string(1234, 'x'));
  const struct timespec times[2] = {{1600000000, 5}, {1600000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("t").c_str(), times, 0), 0);
  FileInfo info;
  ASSERT_TRUE(platform::GetFileInfo(Path("t"), info).ok());
  EXPECT_EQ(info.size, 1234u);
  EXPECT_EQ(info.mtimeNs, 1600000000123456789);
  EXPECT_FALSE(info.isDirectory);

  ASSERT_TRUE(platform::GetFileInfo(root_, info).ok());
  EXPECT_TRUE(info.isDirectory);
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(platform::GetFileInfo(Path("none"), info).error, ENOENT);
}

// --- Paths --------------------------------------------------------------------

TEST_F(FilesTest, Utf16PathsWithBackslashesReachTheSameFile) {
  const std::u16string folder = platform::Utf8ToUtf16(root_);
  const std::u16string name = u"\\d\u00fcr\\\U0001F600.txt";
  ASSERT_TRUE(platform::CreateParentFolders(folder + name));
  const std::string data = "hello";
  ASSERT_TRUE(platform::WriteFileAtomic(folder + name, data.data(), data.size()).ok());
  EXPECT_EQ(ReadAll(Path("d\xC3\xBCr/\xF0\x9F\x98\x80.txt")), "hello");
  FileInfo info;
  ASSERT_TRUE(platform::GetFileInfo((folder + name).c_str(), info).ok());
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(platform::ToSystemPath(u"a\\b/c\\"), "a/b/c/");
}

TEST_F(FilesTest, CreateFoldersAcceptsMixedSeparators) {
  EXPECT_TRUE(platform::CreateFolders(root_ + "\\x/y\\\\z/"));
  EXPECT_TRUE(fs::is_directory(Path("x/y/z")));
  EXPECT_TRUE(platform::CreateFolders(Path("x/y")));  // already there

  EXPECT_TRUE(platform::CreateParentFolders(root_ + "\\p\\q/file.bin"));
  EXPECT_TRUE(fs::is_directory(Path("p/q")));
  EXPECT_FALSE(fs::exists(Path("p/q/file.bin")));

  WriteRaw(Path("plain"), "f");
  EXPECT_FALSE(platform::CreateFolders(Path("plain/sub/deeper")));
  EXPECT_FALSE(platform::CreateFolders(""));
}

TEST_F(FilesTest, DeleteFileReportsMissingFiles) {
  WriteRaw(Path("d"), "x");
  EXPECT_TRUE(platform::DeleteFile(Path("d")).ok());
  EXPECT_FALSE(fs::exists(Path("d")));
  EXPECT_EQ(platform::DeleteFile(Path("d")).error, ENOENT);
}

TEST_F(FilesTest, TempFolderFollowsTmpdir) {
  const char* saved = getenv("TMPDIR");
  const std::string savedValue = saved ? saved : "";
  setenv("TMPDIR", root_.c_str(), 1);
  EXPECT_EQ(platform::TempFolder(), root_ + "/");
  EXPECT_EQ(platform::TempFolderUtf16(), platform::Utf8ToUtf16(root_ + "/"));
  setenv("TMPDIR", (root_ + "/").c_str(), 1);
  EXPECT_EQ(platform::TempFolder(), root_ + "/");
  setenv("TMPDIR", Path("missing").c_str(), 1);
  EXPECT_EQ(platform::TempFolder(), "/tmp/");
  unsetenv("TMPDIR");
  EXPECT_EQ(platform::TempFolder(), "/tmp/");
  if (saved) setenv("TMPDIR", savedValue.c_str(), 1);
}

// --- Folder scan --------------------------------------------------------------

struct Seen {
  uint64_t size;
  bool isDirectory;
};

class ScanTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    ASSERT_TRUE(platform::CreateFolders(Path("sub/deeper")));
    ASSERT_TRUE(platform::CreateFolders(Path("empty")));
    WriteRaw(Path("a.txt"), "abc");
    WriteRaw(Path("sub/b.bin"), std::string(10, 'b'));
    WriteRaw(Path("sub/deeper/c"), "");
    // A link back to the top of the tree, and one to nowhere.
    ASSERT_EQ(symlink("../..", Path("sub/deeper/up").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", Path("sub/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("sub/fifo").c_str(), 0600), 0);
  }

  std::map<std::string, Seen> Scan(bool recursive, platform::ScanStatus* status = nullptr) {
    std::map<std::string, Seen> seen;
    auto st = platform::ScanFolder(root_, recursive, [&](const FolderEntry& e) {
      EXPECT_EQ(e.path.substr(e.path.size() - e.name.size()), e.name);
      EXPECT_EQ(e.path.data()[e.path.size()], '\0');
      const std::string rel(e.path.substr(root_.size() + 1));
      EXPECT_EQ(seen.count(rel), 0u) << rel << " reported twice";
      seen[rel] = {e.size, e.isDirectory};
      return ScanAction::Continue;
    });
    if (status) *status = st;
    return seen;
  }

  static std::map<std::string, std::pair<uint64_t, bool>> Flat(const std::map<std::string, Seen>& m) {
    std::map<std::string, std::pair<uint64_t, bool>> out;
    for (auto& [k, v] : m) out[k] = {v.size, v.isDirectory};
    return out;
  }
};

TEST_F(ScanTest, ListsOneLevelOrTheWholeTree) {
  platform::ScanStatus st;
  auto top = Flat(Scan(false, &st));
  EXPECT_EQ(st.result, ScanResult::Ok);
  using Expect = std::map<std::string, std::pair<uint64_t, bool>>;
  EXPECT_EQ(top, (Expect{{"a.txt", {3, false}}, {"sub", {0, true}}, {"empty", {0, true}}}));

  auto all = Flat(Scan(true, &st));
  EXPECT_EQ(st.result, ScanResult::Ok);
  EXPECT_EQ(st.unreadableSubfolders, 0u);
  EXPECT_FALSE(st.stopped);
  // The link back up is reported as a folder but not entered; the dangling
  // link and the FIFO are left out.
  EXPECT_EQ(all, (Expect{{"a.txt", {3, false}},
                         {"sub", {0, true}},
                         {"empty", {0, true}},
                         {"sub/b.bin", {10, false}},
                         {"sub/deeper", {0, true}},
                         {"sub/deeper/c", {0, false}},
                         {"sub/deeper/up", {0, true}}}));
}

TEST_F(ScanTest, ReportsModificationTimes) {
  const struct timespec times[2] = {{1500000000, 0}, {1500000000, 250}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("sub/b.bin").c_str(), times, 0), 0);
  int64_t mtime = 0;
  platform::ScanFolder(root_, true, [&](const FolderEntry& e) {
    if (e.name == "b.bin") mtime = e.mtimeNs;
    return ScanAction::Continue;
  });
  EXPECT_EQ(mtime, 1500000000000000250);
}

TEST_F(ScanTest, VisitorCanSkipFoldersAndStop) {
  std::vector<std::string> seen;
  auto st = platform::ScanFolder(root_, true, [&](const FolderEntry& e) {
    seen.emplace_back(e.name);
    return e.name == "sub" ? ScanAction::SkipFolder : ScanAction::Continue;
  });
  EXPECT_EQ(st.result, ScanResult::Ok);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "empty", "sub"}));

  int visits = 0;
  st = platform::ScanFolder(root_, true, [&](const FolderEntry&) {
    ++visits;
    return ScanAction::Stop;
  });
  EXPECT_TRUE(st.stopped);
  EXPECT_EQ(visits, 1);
}

TEST_F(ScanTest, MissingFolderIsNotAnUnreadableOne) {
  auto never = [](const FolderEntry&) {
    ADD_FAILURE();
    return ScanAction::Continue;
  };
  auto st = platform::ScanFolder(Path("absent"), true, never);
  EXPECT_EQ(st.result, ScanResult::Missing);
  EXPECT_EQ(st.error, ENOENT);
  st = platform::ScanFolder(Path("a.txt"), true, never);
  EXPECT_EQ(st.result, ScanResult::Missing);
  EXPECT_EQ(st.error, ENOTDIR);
  st = platform::ScanFolder(std::string(5000, 'x'), false, never);
  EXPECT_EQ(st.result, ScanResult::Unreadable);
  EXPECT_EQ(st.error, ENAMETOOLONG);
  st = platform::ScanFolder(Path("empty"), true, never);
  EXPECT_EQ(st.result, ScanResult::Ok);
}

TEST_F(ScanTest, TakesBackslashedUtf16Folders) {
  std::u16string folder = platform::Utf8ToUtf16(root_) + u"\\sub\\";
  std::vector<std::string> paths;
  auto st = platform::ScanFolder(folder, false, [&](const FolderEntry& e) {
    paths.emplace_back(e.path);
    return ScanAction::Continue;
  });
  EXPECT_EQ(st.result, ScanResult::Ok);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{Path("sub/b.bin"), Path("sub/deeper")}));
}

}  // namespace
