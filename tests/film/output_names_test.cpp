// Output paths: folder and template fall-backs, token expansion, the
// 384-character limit, and names from settings that try to leave the folder.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "VemoTracer/film/OutputNames.h"
#include "platform/Utf.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"

namespace {

using camtest::MakeRecord;
using camtest::MakeSampler;
using camtest::SettingsScope;

template <size_t N>
void SetText(char16_t (&field)[N], const std::string& utf8) {
  std::memset(field, 0, sizeof field);
  platform::Utf8ToUtf16(utf8, field);
}

struct NameSettings {
  std::string outputPath, outputName, aovPath, aovName;
};

void Apply(const NameSettings& n) {
  SetText(gSettings.OutputPath, n.outputPath);
  SetText(gSettings.OutputName, n.outputName);
  SetText(gSettings.Path, n.aovPath);
  SetText(gSettings.Name, n.aovName);
}

AovChannel Element(const std::string& name, const std::string& label) {
  AovChannel e{};
  SetText(e.name, name);
  SetText(e.TypeLabel, label);
  return e;
}

class OutputNamesTest : public ::testing::Test {
 protected:
  SettingsScope scope;
  std::unique_ptr<camtest::TestCameraSampler> camera;

  void SetUp() override {
    auto record = MakeRecord();
    camera = MakeSampler(*record);
    ASSERT_TRUE(camera);
  }
  void SetFrame(int32_t frame, bool stereo) {
    camera->SetPassInfo(0, frame, 0, 0);
    camera->GetFilm().Stereo = stereo ? 1 : 0;
  }
  // The built path as UTF-8, or "<false>".
  std::string Build(bool elementMode, bool useElement, bool firstEye, const char16_t* ext,
                    const AovChannel* element) {
    char16_t out[kOutputPathChars + 8];
    for (char16_t& c : out) c = u'#';
    const bool ok =
        BuildOutputPath(camera->GetFilm(), camera->FrameSeed, out, elementMode, useElement, firstEye, ext, element);
    // Nothing beyond the caller's 384 characters is touched.
    for (int i = kOutputPathChars; i < kOutputPathChars + 8; ++i) EXPECT_EQ(out[i], u'#');
    if (!ok) return "<false>";
    EXPECT_LT(platform::Utf16LengthBounded(out, kOutputPathChars), static_cast<size_t>(kOutputPathChars));
    return platform::Utf16ToUtf8(out);
  }
};

TEST_F(OutputNamesTest, TemplatesTokensAndFallbacks) {
  struct Case {
    const char* what;
    NameSettings names;
    int32_t frame;
    bool stereo, elementMode, useElement, firstEye;
    bool withElement;
    const char16_t* ext;
    const char* expected;
  };
  const NameSettings plain{"C:\\out", "", "", ""};
  const NameSettings shot{"C:\\out", "shot_%frame", "", ""};
  const Case cases[] = {
      {"mono default", plain, 12, false, false, false, true, false, u"jpg", "C:\\out/defaultOutput__12.jpg"},
      {"stereo first eye", plain, 12, true, false, false, true, false, u"jpg", "C:\\out/defaultOutput_left_12.jpg"},
      {"stereo second eye", plain, 12, true, false, false, false, false, u"jpg",
       "C:\\out/defaultOutput_right_12.jpg"},
      {"separate element file", plain, 12, false, true, true, true, true, u"exr",
       "C:\\out/defaultOutput__12_Diffuse_Diffuse_Direct.exr"},
      {"shared element file", plain, 12, false, true, false, true, true, u"exr", "C:\\out/defaultOutput__12__.exr"},
      {"element without record", plain, 12, false, true, true, true, false, u"exr",
       "C:\\out/defaultOutput__12__.exr"},
      {"stereo element, second eye", plain, 7, true, true, true, false, true, u"tif",
       "C:\\out/defaultOutput_right_7_Diffuse_Diffuse_Direct.tif"},
      {"folder ending in backslash", {"D:\\renders\\", "shot_%frame", "", ""}, 12, false, false, false, true, false,
       u"exr", "D:\\renders\\shot_12.exr"},
      {"folder ending in slash", {"/tmp/r/", "shot_%frame", "", ""}, 12, false, false, false, true, false, u"exr",
       "/tmp/r/shot_12.exr"},
      {"element falls back to the main template", shot, 12, false, true, true, true, true, u"exr",
       "C:\\out/shot_12.exr"},
      {"main file with the same template", shot, 12, false, false, false, true, false, u"exr", "C:\\out/shot_12.exr"},
      {"element folder and template", {"C:\\out", "shot_%frame", "/aov", "el_%name_%type"}, 12, false, true, true,
       true, true, u"exr", "/aov/el_Diffuse_Diffuse_Direct.exr"},
      {"main ignores the element settings", {"C:\\out", "shot_%frame", "/aov", "el_%name"}, 12, false, false, false,
       true, true, u"exr", "C:\\out/shot_12.exr"},
      {"negative frame", shot, -3, false, false, false, true, false, u"jpg", "C:\\out/shot_-3.jpg"},
      {"most negative frame", shot, INT_MIN, false, false, false, true, false, u"jpg",
       "C:\\out/shot_-2147483648.jpg"},
      {"frame 0", shot, 0, false, false, false, true, false, u"jpg", "C:\\out/shot_0.jpg"},
      {"%frames", {"C:\\out", "%frames", "", ""}, 12, false, false, false, true, false, u"jpg", "C:\\out/12s.jpg"},
      {"case and lone percent", {"C:\\out", "%Frame_%_100%", "", ""}, 12, false, false, false, true, false, u"jpg",
       "C:\\out/%Frame_%_100%.jpg"},
      {"element tokens in a main template", {"C:\\out", "a%name_%type", "", ""}, 12, true, false, true, true, true,
       u"jpg", "C:\\out/a_.jpg"},
      {"stereo token on a mono camera", {"C:\\out", "%stereo%frame", "", ""}, 5, false, false, false, false, false,
       u"jpg", "C:\\out/5.jpg"},
      {"spaces only change in the type", {"C:\\out", "", "", "%name|%type"}, 1, false, true, true, true, true, u"exr",
       "C:\\out/Diffuse|Diffuse_Direct.exr"},
  };
  const AovChannel element = Element("Diffuse", "Diffuse Direct");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Apply(c.names);
    SetFrame(c.frame, c.stereo);
    EXPECT_EQ(Build(c.elementMode, c.useElement, c.firstEye, c.ext, c.withElement ? &element : nullptr),
              c.expected);
  }
  // A name with a space keeps it: only the type label's spaces change.
  Apply({"/o", "", "", "%name"});
  const AovChannel spaced = Element("My Pass", "My Label");
  EXPECT_EQ(Build(true, true, true, u"exr", &spaced), "/o/My Pass.exr");
}

TEST_F(OutputNamesTest, NoFolderOrTooLongFails) {
  SetFrame(12, false);
  const AovChannel element = Element("Diffuse", "Diffuse Direct");

  Apply({"", "shot", "", ""});
  EXPECT_EQ(Build(false, false, true, u"jpg", nullptr), "<false>");
  EXPECT_EQ(Build(true, true, true, u"exr", &element), "<false>");
  // The element folder alone serves element files only.
  Apply({"", "shot", "/aov", ""});
  EXPECT_EQ(Build(true, true, true, u"exr", &element), "/aov/shot.exr");
  EXPECT_EQ(Build(false, false, true, u"jpg", nullptr), "<false>");

  // 380-character folder, "/", a 10-character template and ".exr".
  const std::string folder380(380, 'f');
  Apply({folder380, "shot_%frame", "", ""});
  EXPECT_EQ(Build(false, false, true, u"exr", nullptr), "<false>");

  // The path with its terminator must fit 384: 383 characters pass, 384 fail.
  const std::string folder377(377, 'f');  // + "/" + "a" + ".exr" = 383
  Apply({folder377, "a", "", ""});
  EXPECT_EQ(Build(false, false, true, u"exr", nullptr), folder377 + "/a.exr");
  Apply({folder377, "ab", "", ""});
  EXPECT_EQ(Build(false, false, true, u"exr", nullptr), "<false>");

  // A long element name pushes an element path over the limit too.
  Apply({std::string(300, 'f'), "", "", ""});
  const AovChannel longName = Element(std::string(100, 'n'), "t");
  EXPECT_EQ(Build(true, true, true, u"exr", &longName), "<false>");
}

TEST_F(OutputNamesTest, UnterminatedSettingsStayInsideTheirFields) {
  SetFrame(1, false);
  // Full arrays without a terminator: the template reads as its 64
  // characters, the element name as its 128, never the next field.
  Apply({"/o", "", "", ""});
  for (char16_t& c : gSettings.OutputName) c = u'x';
  std::memset(gSettings.HTXSavePath, 0, sizeof gSettings.HTXSavePath);
  gSettings.HTXSavePath[0] = u'Z';
  EXPECT_EQ(Build(false, false, true, u"jpg", nullptr), "/o/" + std::string(64, 'x') + ".jpg");

  Apply({"/o", "", "", "%name"});
  AovChannel e{};
  for (char16_t& c : e.name) c = u'n';
  for (char16_t& c : e.TypeLabel) c = u't';
  EXPECT_EQ(Build(true, true, true, u"exr", &e), "/o/" + std::string(128, 'n') + ".exr");

  // A folder that fills its whole array leaves no room for the rest.
  Apply({"", "a", "", ""});
  for (char16_t& c : gSettings.OutputPath) c = u'p';
  EXPECT_EQ(Build(false, false, true, u"jpg", nullptr), "<false>");
}

TEST_F(OutputNamesTest, NamesCannotLeaveTheFolder) {
  SetFrame(4, false);
  struct Case {
    const char* what;
    NameSettings names;
    const char* elementName;
    const char* label;
    const char16_t* ext;
    const char* expected;
  };
  const Case cases[] = {
      {"parent in the template", {"/out", "../x", "", ""}, "e", "t", u"exr", "/out/.._x.exr"},
      {"folder in the template", {"/out", "a/b", "", ""}, "e", "t", u"exr", "/out/a_b.exr"},
      {"dots as template", {"/out", "..", "", ""}, "e", "t", u"exr", "/out/...exr"},
      {"backslashes in the template", {"/out", "..\\..\\x", "", ""}, "e", "t", u"exr", "/out/.._.._x.exr"},
      {"absolute template", {"/out", "/etc/passwd", "", ""}, "e", "t", u"exr", "/out/_etc_passwd.exr"},
      {"element name", {"/out", "", "", "%name"}, "../../etc/x", "t", u"exr", "/out/.._.._etc_x.exr"},
      {"type label", {"/out", "", "", "%type"}, "e", "..\\a b/c", u"exr", "/out/.._a_b_c.exr"},
      {"element template", {"/out", "", "/aov/", "../%frame"}, "e", "t", u"exr", "/aov/.._4.exr"},
      {"dot file name without extension", {"/out", ".", "", ""}, "e", "t", u"", "/out/__"},
      {"separator in the extension", {"/out", "a", "", ""}, "e", "t", u"/../x", "/out/a._.._x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Apply(c.names);
    const AovChannel element = Element(c.elementName, c.label);
    const std::string path = Build(true, true, true, c.ext, &element);
    EXPECT_EQ(path, c.expected);
    // Whatever the names, the file sits directly in the chosen folder.
    const std::string folder = c.names.aovPath.empty() ? c.names.outputPath : c.names.aovPath;
    const std::string base = folder.back() == '/' ? folder : folder + "/";
    ASSERT_EQ(path.compare(0, base.size(), base), 0);
    const std::string file = path.substr(base.size());
    EXPECT_EQ(file.find_first_of("/\\"), std::string::npos);
    EXPECT_NE(file, ".");
    EXPECT_NE(file, "..");
  }
}

}  // namespace
