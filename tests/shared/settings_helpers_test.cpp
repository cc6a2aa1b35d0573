// Settings clearing and the path helpers of the caches and the export.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Files.h"
#include "platform/Utf.h"
#include "shared/records/SettingsHelpers.h"

namespace {

constexpr size_t kPath = 384;
constexpr char16_t kGuard = u'#';

// An output path array followed by guard units: a write past the array
// shows in the guard.
struct GuardedPath {
  char16_t out[kPath];
  char16_t guard[16];
  GuardedPath() {
    std::fill(std::begin(out), std::end(out), u'?');
    std::fill(std::begin(guard), std::end(guard), kGuard);
  }
  bool GuardIntact() const {
    for (char16_t c : guard)
      if (c != kGuard) return false;
    return true;
  }
  std::u16string Text() const { return std::u16string(platform::Utf16View(out)); }
};

std::string Narrow(const std::u16string& s) { return platform::Utf16ToUtf8(s); }

// --- BuildSceneFileName -------------------------------------------------------

TEST(BuildSceneFileName, NamesFromTemplates) {
  struct Case {
    const char16_t* folder;
    const char16_t* tmpl;
    const char16_t* ext;
    int32_t frame;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"C:\\out", u"", u"vemo", 12, u"C:\\out/VemoScene_12.vemo"},
      {u"C:\\out", nullptr, u"vemo", 12, u"C:\\out/VemoScene_12.vemo"},
      {u"C:\\out", u"%name_%frame%stereo", u"vemo", 3, u"C:\\out/_3.vemo"},
      {u"C:\\out\\", u"shot_%type%frame", u"settings.xml", 7, u"C:\\out\\shot_7.settings.xml"},
      {u"/srv/x/", u"%frame-%frame", u"mainCamera.xml", -45, u"/srv/x/-45--45.mainCamera.xml"},
      {u"d", u"f", u"vemo", -2147483647 - 1, u"d/f.vemo"},
      {u"d", u"%frame", u"vemo", -2147483647 - 1, u"d/-2147483648.vemo"},
      // Partial or unknown tokens are plain text.
      {u"d", u"shot%fr", u"vemo", 9, u"d/shot%fr.vemo"},
      {u"d", u"a%fram", u"vemo", 9, u"d/a%fram.vemo"},
      {u"d", u"%", u"vemo", 9, u"d/%.vemo"},
      {u"d", u"%na%ty%stere", u"vemo", 9, u"d/%na%ty%stere.vemo"},
      {u"d", u"%Frame", u"vemo", 9, u"d/%Frame.vemo"},
      {u"d", u"%frames", u"vemo", 9, u"d/9s.vemo"},
      {u"d", u"%%frame", u"vemo", 9, u"d/%9.vemo"},
      {u"d", u"x", nullptr, 1, u"d/x."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.expected));
    GuardedPath p;
    EXPECT_TRUE(BuildSceneFileName(p.out, c.folder, c.tmpl, c.ext, c.frame));
    EXPECT_EQ(p.Text(), c.expected);
    EXPECT_TRUE(p.GuardIntact());
  }
}

TEST(BuildSceneFileName, EmptyFolderGivesFalseAndEmptyName) {
  for (const char16_t* folder : {static_cast<const char16_t*>(nullptr), u""}) {
    GuardedPath p;
    EXPECT_FALSE(BuildSceneFileName(p.out, folder, u"x", u"vemo", 1));
    EXPECT_EQ(p.out[0], 0);
  }
}

// "d/" + name + ".vemo" is exactly `total` characters long.
std::u16string FolderFor(size_t total, const std::u16string& name) {
  return std::u16string(total - 1 - name.size() - 5, u'd');
}

TEST(BuildSceneFileName, FitsAtExactly383Characters) {
  const std::u16string folder = FolderFor(383, u"x");
  GuardedPath p;
  EXPECT_TRUE(BuildSceneFileName(p.out, folder.c_str(), u"x", u"vemo", 0));
  EXPECT_EQ(p.Text(), folder + u"/x.vemo");
  EXPECT_EQ(p.out[383], 0);
  EXPECT_TRUE(p.GuardIntact());
}

TEST(BuildSceneFileName, OverflowKeepsWhatFittedWithinTheArray) {
  struct Case {
    const char* what;
    std::u16string folder;
    std::u16string tmpl;
  };
  const Case cases[] = {
      {"one over", FolderFor(384, u"x"), u"x"},
      {"frame number over", FolderFor(383, u"x"), u"%frame"},  // "12" replaces "x"
      {"template over", u"d", std::u16string(1000, u't')},
      {"folder over", std::u16string(1000, u'd'), u"x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedPath p;
    EXPECT_FALSE(BuildSceneFileName(p.out, c.folder.c_str(), c.tmpl.c_str(), u"vemo", 12));
    EXPECT_EQ(p.out[383], 0);
    EXPECT_EQ(platform::Utf16Length(p.out), 383u);
    EXPECT_TRUE(p.GuardIntact());
  }
}

// A record's folder array without terminator is read no further than its
// length and cannot give a name.
TEST(BuildSceneFileName, UnterminatedFolderArray) {
  struct {
    char16_t folder[kPath];
    char16_t after[8];
  } rec;
  std::fill(std::begin(rec.folder), std::end(rec.folder), u'f');
  std::fill(std::begin(rec.after), std::end(rec.after), u'Z');
  GuardedPath p;
  EXPECT_FALSE(BuildSceneFileName(p.out, rec.folder, u"x", u"vemo", 1));
  EXPECT_EQ(p.Text(), std::u16string(383, u'f'));
  EXPECT_TRUE(p.GuardIntact());
}

// --- ResolveCacheRoot ---------------------------------------------------------

TEST(ResolveCacheRoot, GivenFolders) {
  struct Case {
    std::u16string folder;
    int32_t level;
    std::u16string expected;
  };
  const std::u16string f382(382, u'c');
  const std::u16string f383(383, u'c');
  const std::u16string f382s = f382 + u"\\";
  const Case cases[] = {
      {u"D:\\cache", 0, u"D:\\cache/"},
      {u"D:\\cache\\", 0, u"D:\\cache\\"},
      {u"/var/cache/", 0, u"/var/cache/"},
      {u"D:", 0, u"D:"},
      {f382, 0, f382 + u"/"},       // 383 with the separator
      {f382s, 0, f382s},            // 383, separator already there
      {f383, 1, u""},               // no room for the separator
      {std::u16string(384, u'c'), 1, u""},
      {std::u16string(2000, u'c'), 1, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.size());
    GuardedPath p;
    EXPECT_EQ(ResolveCacheRoot(p.out, c.folder.c_str()), c.level);
    EXPECT_EQ(p.Text(), c.expected);
    EXPECT_TRUE(p.GuardIntact());
  }
}

TEST(ResolveCacheRoot, EmptyFolderTakesTheTemporaryFolder) {
  const std::u16string temp = platform::TempFolderUtf16();
  ASSERT_FALSE(temp.empty());
  for (const char16_t* folder : {static_cast<const char16_t*>(nullptr), u""}) {
    GuardedPath p;
    EXPECT_EQ(ResolveCacheRoot(p.out, folder), 0);
    EXPECT_EQ(p.Text(), temp);
    EXPECT_EQ(p.out[platform::Utf16Length(p.out) - 1], u'/');
  }
}

// A unique scratch folder under the system's temporary folder.
class ScratchFolder {
 public:
  ScratchFolder() {
    static int counter = 0;
    path_ = std::filesystem::path(platform::TempFolder()) /
            ("vemo_settings_helpers_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(ResolveCacheRoot, TemporaryFolderTooLongGivesLevelOne) {
  ScratchFolder scratch;
  std::filesystem::path longPath = scratch.path();
  while (longPath.string().size() <= 400) longPath /= std::string(100, 'l');
  ASSERT_TRUE(std::filesystem::create_directories(longPath));

  const char* old = getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", longPath.c_str(), 1);
  GuardedPath p;
  const int32_t level = ResolveCacheRoot(p.out, u"");
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(level, 1);
  EXPECT_EQ(p.out[0], 0);
  EXPECT_TRUE(p.GuardIntact());
}

// --- CopyWideString ----------------------------------------------------------

TEST(CopyWideString, CopiesWhatFits) {
  struct Case {
    size_t capacity;
    const char16_t* src;
    bool fitted;
    std::u16string expected;
  };
  const Case cases[] = {
      {4, u"abcd", false, u"abc"},
      {5, u"abcd", true, u"abcd"},
      {1, u"", true, u""},
      {1, u"a", false, u""},
      {8, nullptr, true, u""},
      {3, u"a\xD83D\xDE00", false, u"a"},  // never half a surrogate pair
      {4, u"a\xD83D\xDE00", true, u"a\xD83D\xDE00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " " << Narrow(c.expected));
    std::vector<char16_t> buf(c.capacity + 4, u'x');
    EXPECT_EQ(CopyWideString(buf.data(), c.capacity, c.src), c.fitted);
    EXPECT_EQ(std::u16string(buf.data()), c.expected);
    EXPECT_EQ(buf[c.capacity - 1], 0);  // the last unit is always the terminator
    for (size_t i = c.capacity; i < buf.size(); ++i) EXPECT_EQ(buf[i], u'x') << "unit " << i;
  }
}

TEST(CopyWideString, NoDestinationOrNoRoom) {
  EXPECT_FALSE(CopyWideString(nullptr, 4, u"a"));
  char16_t c = u'x';
  EXPECT_FALSE(CopyWideString(&c, 0, u"a"));
  EXPECT_FALSE(CopyWideString(&c, 0, nullptr));
  EXPECT_EQ(c, u'x');
}

// --- ClearSettingsCurves -----------------------------------------------------

TEST(ClearSettingsCurves, ClearsExactlyTheNamedBytes) {
  auto rec = std::make_unique<RenderSettings>();
  std::memset(rec.get(), 0xAB, sizeof(RenderSettings));
  ClearSettingsCurves(*rec);

  // [begin, end) byte ranges, by offset in the record.
  std::vector<std::pair<size_t, size_t>> cleared = {
      {208, 2256},    // the eight texture-channel curves
      {2260, 10436},  // the 511 table entries after them
      {10644, 10680}, // the 36 bytes before the AOV section
  };
  for (size_t i = 0; i < 32; ++i) cleared.push_back({10704 + 564 * i, 10704 + 564 * i + 12});
  const size_t tone = 28752;
  cleared.push_back({tone + 28, tone + 40});  // TintRGB
  for (size_t curve : {192u, 1348u, 2504u}) cleared.push_back({tone + curve, tone + curve + 1024});

  std::vector<bool> expectZero(sizeof(RenderSettings), false);
  for (auto [b, e] : cleared)
    for (size_t i = b; i < e; ++i) expectZero[i] = true;

  const auto* bytes = reinterpret_cast<const uint8_t*>(rec.get());
  size_t wrong = 0;
  for (size_t i = 0; i < sizeof(RenderSettings); ++i) {
    const uint8_t want = expectZero[i] ? 0 : 0xAB;
    if (bytes[i] != want && wrong++ < 10) ADD_FAILURE() << "byte " << i << " is " << int(bytes[i]);
  }
  EXPECT_EQ(wrong, 0u);
}

// --- CreateDirectoryPath ------------------------------------------------------

std::u16string Wide(const std::filesystem::path& p) { return platform::Utf8ToUtf16(p.string()); }

TEST(CreateDirectoryPath, MixedSeparators) {
  ScratchFolder scratch;
  const std::filesystem::path& root = scratch.path();

  // A file path: its folders, not the file.
  CreateDirectoryPath((Wide(root) + u"\\a/b\\scene.vemo").c_str());
  EXPECT_TRUE(std::filesystem::is_directory(root / "a"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b"));
  EXPECT_FALSE(std::filesystem::exists(root / "a" / "b" / "scene.vemo"));

  // A folder path ending in a separator: the folder itself; existing
  // folders on the way are no obstacle.
  CreateDirectoryPath((Wide(root) + u"/a\\c\\").c_str());
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "c"));

  // A name without a separator creates nothing.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(root);
  CreateDirectoryPath(u"loose");
  CreateDirectoryPath(nullptr);
  CreateDirectoryPath(u"");
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(root / "loose"));
}

}  // namespace
