#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfStringAttribute.h>
#include <gtest/gtest.h>
#include <half.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/film/Cryptomatte.h"
#include "VemoTracer/film/Denoiser.h"
#include "VemoTracer/film/FilmChannelRows.h"
#include "VemoTracer/film/FilmResolve.h"
#include "VemoTracer/film/ImageSaver.h"
#include "VemoTracer/film/OutputNames.h"
#include "VemoTracer/film/SampleHandIn.h"
#include "platform/Module.h"
#include "platform/Utf.h"
#include "platform/VirtualMemory.h"
#include "shared/memory/Pool.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/film/DenoiserStandin.h"
#include "tests/film/FilmTestSupport.h"
#include "tests/scene/RecordingCallback.h"
#include "tests/util/TempFolder.h"
#include "tests/util/watchdog.h"

namespace {

using TempDir = testutil::TempFolder;

template <size_t N>
void SetText(char16_t (&dst)[N], const std::string& utf8) {
  std::memset(dst, 0, sizeof dst);
  platform::Utf8ToUtf16(utf8, dst, N);
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ExrImage {
  Imath::Box2i display, data;
  std::map<std::string, Imf::PixelType> types;
  std::map<std::string, std::vector<float>> values;  // data-window pixels, row by row
  int32_t width = 0, height = 0;
  float At(const std::string& channel, int32_t x, int32_t y) const {
    return values.at(channel)[static_cast<size_t>(y - data.min.y) * width + (x - data.min.x)];
  }
};

// Every channel read as FLOAT (OpenEXR widens HALF exactly).
ExrImage ReadExr(const std::string& path) {
  ExrImage img;
  Imf::InputFile in(path.c_str());
  img.display = in.header().displayWindow();
  img.data = in.header().dataWindow();
  img.width = img.data.max.x - img.data.min.x + 1;
  img.height = img.data.max.y - img.data.min.y + 1;
  Imf::FrameBuffer fb;
  for (auto it = in.header().channels().begin(); it != in.header().channels().end(); ++it) {
    img.types[it.name()] = it.channel().type;
    auto& v = img.values[it.name()];
    v.assign(static_cast<size_t>(img.width) * img.height, -1.0f);
    char* base = reinterpret_cast<char*>(v.data()) -
                 (static_cast<ptrdiff_t>(img.data.min.x) + static_cast<ptrdiff_t>(img.data.min.y) * img.width) *
                     static_cast<ptrdiff_t>(sizeof(float));
    fb.insert(it.name(), Imf::Slice(Imf::FLOAT, base, sizeof(float), sizeof(float) * img.width));
  }
  in.setFrameBuffer(fb);
  in.readPixels(img.data.min.y, img.data.max.y);
  return img;
}

struct ElementSpec {
  int32_t type;
  const char* name;
  bool separate;
};

class ImageSaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    gSettings.SaveJPEG = 1;
    gSettings.SaveTIFF = 1;
    gSettings.SaveEXR = 1;
    gSettings.SaveAOV = 0;
    gSettings.NumChannels = 0;
    gSettings.HalfPrecision = 0;
    gSettings.ChannelShare = SettingsChannelShare::AUTO;
    gSettings.NoiseReductionAmount = 0.0f;
    gSettings.RemoveFireFlies = -1.0f;
    gSettings.FrameNumber = 7;
    gSettings.EnableCryptomatte = 0;
    SetText(gSettings.OutputPath, dir_.Path());
    SetText(gSettings.OutputName, "img_%frame");
    SetText(gSettings.Path, "");
    SetText(gSettings.Name, "aov_%name");
    gFrame.SpectralMode = 0;
    gFrame.Callback = &callback_;
    gVemoLog.SetCallback(&callback_);
  }
  void TearDown() override {
    gVemoLog.SetCallback(nullptr);
    gFrame.NameList = nullptr;
    gFrame.NameCount = 0;
  }

  void AddElement(const ElementSpec& e) {
    AovChannel& ch = gSettings.Channels[gSettings.NumChannels++];
    std::memset(&ch, 0, sizeof ch);
    ch.type = e.type;
    SetText(ch.name, e.name);
    SetText(ch.TypeLabel, "label");
    ch.SeparateFile = e.separate ? 1 : 0;
    ch.ChannelEnabled = 1;
    ch.Diffuse = ch.Reflection = ch.Transmission = ch.Coat = ch.SSS = ch.Volumetric = ch.Other = 1;
    ch.PrimaryPass = ch.CausticPass = 1;
    gSettings.SaveAOV = 1;
  }

  // The camera, with a distinct value in every pixel of every channel.
  // A stereo camera gets different values in its second eye.
  void MakeCamera(bool stereo = false, bool paint = true) {
    record_ = camtest::MakeRecord();
    if (stereo) {
      record_->Desc.StereoType = 1;
      record_->Desc.StereoBase = 0.065f;
    }
    int32_t level = 0;
    camera_ = camtest::MakeSampler(*record_, &level);
    ASSERT_EQ(level, 0);
    CameraSampler& c = *camera_;
    c.GetFilm().ColorBlock.PrimaryGain = 1.0f;
    c.GetFilm().ColorBlock.CausticGain = 1.0f;
    if (!paint) return;
    for (int32_t py = c.RegionY + c.FilterBorder; py < c.RegionY + c.RenderHeight - c.FilterBorder; ++py)
      for (int32_t px = c.RegionX + c.FilterBorder; px < c.RegionX + c.RenderWidth - c.FilterBorder; ++px) {
        for (int32_t eye = 0; eye < (stereo ? 2 : 1); ++eye) {
          CameraRay ray = filmtest::SampleAt(c, px + 0.5f, py + 0.5f);
          ray.filmTarget = static_cast<uint8_t>(eye << 1);
          ray.isStereo = stereo ? 1 : 0;
          const float colour[4] = {0.05f + 0.1f * (px % 7) + 0.5f * eye, 0.07f * (py % 9), 0.3f * ((px + py) % 5),
                                   1.0f};
          HandInSampleXYZ(c.GetFilm(), ray, -1, colour, false, false);
          for (int32_t i = 0; i < gSettings.NumChannels; ++i) {
            const int32_t type = gSettings.Channels[i].type;
            const float v[4] = {colour[0] + 0.01f * i, colour[2], colour[1] + 0.5f, 1.0f};
            if (type == 2 || type == 3 || (type >= 19 && type <= 21))
              HandInValue(c.GetFilm(), ray, i, 0.4f * ((px * 3 + py) % 4) - 0.2f, false, false);
            else if (type >= 9 && type <= 18)
              HandInColor(c.GetFilm(), ray, i, v, false);
            else if (type <= 8)
              HandInSampleXYZ(c.GetFilm(), ray, i, v, false, false);
          }
        }
      }
  }

  std::string PathOf(bool elementMode, bool useElement, const char16_t* ext, const AovChannel* element = nullptr,
                     bool firstEye = true) const {
    char16_t out[kOutputPathChars];
    EXPECT_TRUE(
        BuildOutputPath(camera_->GetFilm(), camera_->FrameSeed, out, elementMode, useElement, firstEye, ext, element));
    return platform::Utf16ToUtf8(out);
  }

  // Region row of the film as the saver resolves it.
  std::vector<float> ColourRow(int32_t channel, int32_t row, bool gain, int32_t finishing = 0,
                               bool firstEye = true) const {
    std::vector<float> out(static_cast<size_t>(camera_->RenderWidth + 8) * 4);
    ResolveRowsAlt(camera_->GetFilm(), out.data(), channel, row,
                   {.FirstEye = firstEye, .ApplyColorGain = gain, .FinishingType = finishing});
    return out;
  }

  // Checks every data-window pixel of three channels against film rows.
  void ExpectColourChannels(const ExrImage& img, const std::string& prefix, bool half,
                            const std::vector<std::vector<float>>& rows) const {
    const CameraSampler& c = *camera_;
    const char* suffix[3] = {"R", "G", "B"};
    for (int32_t k = 0; k < 3; ++k) {
      const std::string name = prefix + suffix[k];
      ASSERT_TRUE(img.types.count(name)) << name;
      EXPECT_EQ(img.types.at(name), half ? Imf::HALF : Imf::FLOAT) << name;
      for (int32_t y = img.data.min.y; y <= img.data.max.y; ++y)
        for (int32_t x = img.data.min.x; x <= img.data.max.x; ++x) {
          // Data-window pixel (x, y) is frame pixel (border + x, border + y).
          const int32_t fy = c.FilterBorder + y - c.RegionY, fx = c.FilterBorder + x - c.RegionX;
          float want = rows[fy][static_cast<size_t>(fx) * 4 + k];
          if (half) want = static_cast<float>(Imath::half(want));
          ASSERT_EQ(img.At(name, x, y), want) << name << " at " << x << "," << y;
        }
    }
  }

  std::vector<std::u16string> Lines(int kind) {
    std::vector<std::u16string> out;
    for (const auto& r : callback_.Reports())
      if (r.kind == kind) out.push_back(r.text);
    return out;
  }

  camtest::SettingsScope scope_;
  TempDir dir_;
  RecordingCallback callback_;
  std::unique_ptr<bridgeCamera> record_;
  std::unique_ptr<camtest::TestCameraSampler> camera_;
};

bool Contains(const std::u16string& text, const std::string& utf8) {
  return text.find(platform::Utf8ToUtf16(utf8)) != std::u16string::npos;
}

// --- Main images --------------------------------------------------------------

TEST_F(ImageSaverTest, MainFilesGetTheirNamesAndTheExrHoldsTheResolvedFilm) {
  struct Case {
    const char* label;
    int32_t regionX, regionY, regionW, regionH;
    bool host;
  };
  // Without a host callback the picture is still finished, not left black.
  const Case cases[] = {
      {"whole frame", 0, 0, 0, 0, true}, {"render region", 10, 6, 20, 14, true}, {"no host", 0, 0, 0, 0, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    gFrame.Callback = k.host ? &callback_ : nullptr;
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directories(dir_.Path());
    gSettings.RegionX = k.regionX;
    gSettings.RegionY = k.regionY;
    gSettings.RegionSizeX = k.regionW;
    gSettings.RegionSizeY = k.regionH;
    MakeCamera();
    const PostProcessBlock& post = camera_->GetFilm().ColorBlock;
    ASSERT_FALSE(post.HasToneStage || post.HasCurveStage);
    const int32_t finishing = post.HasColorStage ? kFinishColor : 0;

    ASSERT_EQ(camera_->SaveImages(2), 0);  // through the camera, as the scheduler calls it
    const std::string exr = PathOf(false, false, u"exr");
    EXPECT_EQ(exr, dir_.File("img_7.exr"));
    EXPECT_EQ(FilesIn(dir_.Path()), (std::vector<std::string>{"img_7.exr", "img_7.jpg", "img_7.tif"}));

    const ExrImage img = ReadExr(exr);
    EXPECT_EQ(img.display, Imath::Box2i({0, 0}, {gSettings.ImageSizeX - 1, gSettings.ImageSizeY - 1}));
    if (k.regionW > 0)
      EXPECT_EQ(img.data, Imath::Box2i({k.regionX, k.regionY}, {k.regionX + k.regionW - 1, k.regionY + k.regionH - 1}));
    else
      EXPECT_EQ(img.data, img.display);
    std::vector<std::vector<float>> rows;
    for (int32_t y = 0; y < camera_->RenderHeight; ++y) rows.push_back(ColourRow(-1, y, true, finishing));
    ExpectColourChannels(img, "", false, rows);
    // The film is not black: the comparison above means something.
    EXPECT_GT(img.At("R", img.data.min.x + 3, img.data.min.y + 3), 0.0f);
  }
}

TEST_F(ImageSaverTest, LogsOneSavingLinePerFileInOrder) {
  AddElement({1, "beauty", true});
  AddElement({3, "depth", false});
  MakeCamera();
  ASSERT_EQ(SaveImages(camera_->GetFilm(), 1, camera_->FrameSeed), 0);
  const std::vector<std::string> expected = {
      PathOf(false, false, u"jpg"), PathOf(false, false, u"tif"), PathOf(false, false, u"exr"),
      PathOf(true, true, u"exr", &gSettings.Channels[0]), PathOf(true, false, u"exr")};
  const auto info = Lines(2);
  ASSERT_EQ(info.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_TRUE(Contains(info[k], "Saving <" + expected[k] + ">")) << platform::Utf16ToUtf8(info[k]);
    EXPECT_TRUE(std::filesystem::exists(expected[k])) << expected[k];
  }
  EXPECT_TRUE(Lines(1).empty());
}

TEST_F(ImageSaverTest, NothingAskedForWritesNothing) {
  gSettings.SaveJPEG = gSettings.SaveTIFF = gSettings.SaveEXR = 0;
  MakeCamera();
  EXPECT_EQ(SaveImages(camera_->GetFilm(), 1, camera_->FrameSeed), 0);
  EXPECT_TRUE(FilesIn(dir_.Path()).empty());
  EXPECT_TRUE(Lines(2).empty());
}

TEST_F(ImageSaverTest, NoMainFolderStopsBeforeAnyFileEvenWithAnElementFolder) {
  AddElement({1, "beauty", true});
  SetText(gSettings.Path, dir_.Path());
  SetText(gSettings.OutputPath, "");
  MakeCamera();
  EXPECT_EQ(SaveImages(camera_->GetFilm(), 1, camera_->FrameSeed), 1);
  EXPECT_TRUE(FilesIn(dir_.Path()).empty());
}

// --- Elements -----------------------------------------------------------------

TEST_F(ImageSaverTest, ElementsGoToSeparateAndSharedFilesWithTheirChannels) {
  for (const bool half : {false, true}) {
    SCOPED_TRACE(half ? "half precision" : "float");
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directories(dir_.Path());
    gSettings.NumChannels = 0;
    gSettings.HalfPrecision = half ? 1 : 0;
    AddElement({1, "beauty", true});   // colour, own file
    AddElement({5, "albedo", false});  // colour without gain
    AddElement({3, "depth", false});   // scalar
    AddElement({2, "alpha", false});   // scalar, stored as 1 - v
    AddElement({9, "nrm", false});     // vector, normalised
    AddElement({6, "direct", true});
    gSettings.Channels[5].ChannelEnabled = 0;  // disabled: no file
    MakeCamera();
    ASSERT_EQ(SaveImages(camera_->GetFilm(), 3, camera_->FrameSeed), 0);
    EXPECT_EQ(FilesIn(dir_.Path()),
              (std::vector<std::string>{"aov_.exr", "aov_beauty.exr", "img_7.exr", "img_7.jpg", "img_7.tif"}));

    const CameraSampler& c = *camera_;
    std::vector<std::vector<float>> beauty, albedo, nrm;
    std::vector<std::vector<float>> depth, alpha;
    for (int32_t y = 0; y < c.RenderHeight; ++y) {
      beauty.push_back(ColourRow(0, y, true));
      albedo.push_back(ColourRow(1, y, false));
      std::vector<float> n(static_cast<size_t>(c.RenderWidth + 8) * 4);
      ReadChannelRow(c.GetFilm(), n.data(), 4, y, true, true);
      nrm.push_back(n);
      std::vector<float> d(c.RenderWidth + 8), a(c.RenderWidth + 8);
      ReadScalarChannelRow(c.GetFilm(), d.data(), 2, y, true);
      ReadScalarChannelRow(c.GetFilm(), a.data(), 3, y, true);
      for (float& v : a) v = std::clamp(1.0f - v, 0.0f, 1.0f);
      depth.push_back(d);
      alpha.push_back(a);
    }

    const ExrImage own = ReadExr(dir_.File("aov_beauty.exr"));
    EXPECT_EQ(own.types.size(), 3u);
    ExpectColourChannels(own, "beauty.", half, beauty);

    const ExrImage shared = ReadExr(dir_.File("aov_.exr"));
    std::vector<std::string> names;
    for (const auto& [name, type] : shared.types) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"albedo.B", "albedo.G", "albedo.R", "alpha", "depth", "nrm.B", "nrm.G",
                                               "nrm.R"}));
    ExpectColourChannels(shared, "albedo.", half, albedo);
    ExpectColourChannels(shared, "nrm.", half, nrm);
    bool sawAlphaOne = false;
    for (int32_t y = shared.data.min.y; y <= shared.data.max.y; ++y)
      for (int32_t x = shared.data.min.x; x <= shared.data.max.x; ++x) {
        const int32_t fx = c.FilterBorder + x, fy = c.FilterBorder + y;
        float d = depth[fy][fx], a = alpha[fy][fx];
        if (half) d = static_cast<float>(Imath::half(d)), a = static_cast<float>(Imath::half(a));
        ASSERT_EQ(shared.At("depth", x, y), d);
        ASSERT_EQ(shared.At("alpha", x, y), a);
        sawAlphaOne = sawAlphaOne || a == 1.0f;
        ASSERT_GE(a, 0.0f);
      }
    EXPECT_TRUE(sawAlphaOne);  // values of 0 and below become 1
    EXPECT_EQ(shared.types.at("depth"), half ? Imf::HALF : Imf::FLOAT);
  }
}

TEST_F(ImageSaverTest, ChannelShareDecidesWhichElementsShareAFile) {
  struct Case {
    int32_t share;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {SettingsChannelShare::SAME, {"aov_.exr"}},
      {SettingsChannelShare::SEPARATE, {"aov_a.exr", "aov_b.exr"}},
      {SettingsChannelShare::AUTO, {"aov_.exr", "aov_a.exr"}},
  };
  gSettings.SaveJPEG = gSettings.SaveTIFF = gSettings.SaveEXR = 0;
  AddElement({1, "a", true});
  AddElement({3, "b", false});
  MakeCamera();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.share);
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directories(dir_.Path());
    gSettings.ChannelShare = k.share;
    EXPECT_EQ(SaveImages(camera_->GetFilm(), 2, camera_->FrameSeed), 0);
    EXPECT_EQ(FilesIn(dir_.Path()), k.files);
  }
}

TEST_F(ImageSaverTest, LongElementNamesAreCutToFitAChannelName) {
  gSettings.SaveJPEG = gSettings.SaveTIFF = gSettings.SaveEXR = 0;
  gSettings.ChannelShare = SettingsChannelShare::SAME;
  AddElement({1, "x", false});
  AddElement({3, "y", false});
  // Full arrays without a terminator.
  for (auto& ch : gSettings.Channels[0].name) ch = u'c';
  for (auto& ch : gSettings.Channels[1].name) ch = u's';
  MakeCamera();
  ASSERT_EQ(SaveImages(camera_->GetFilm(), 1, camera_->FrameSeed), 0);
  const ExrImage img = ReadExr(dir_.File("aov_.exr"));
  std::vector<std::string> names;
  for (const auto& [name, type] : img.types) names.push_back(name);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], std::string(61, 'c') + ".B");
  EXPECT_EQ(names[3], std::string(63, 's'));
}

// --- Faults -------------------------------------------------------------------

TEST_F(ImageSaverTest, MissingDenoiserSavesTheUndenoisedImageAndWarnsOnce) {
  ReleaseDenoiserLibrary();
  ASSERT_EQ(GetDenoiserApi(), nullptr);
  ResetDenoiserWarning();
  gSettings.NoiseReductionAmount = 1.0f;
  gSettings.NoiseFilterType = SettingsNoiseFilterType::INTEL;
  MakeCamera();
  const int32_t finishing = camera_->GetFilm().ColorBlock.HasColorStage ? kFinishColor : 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(SaveImages(camera_->GetFilm(), 2, camera_->FrameSeed), 0);
    const ExrImage img = ReadExr(PathOf(false, false, u"exr"));
    std::vector<std::vector<float>> rows;
    for (int32_t y = 0; y < camera_->RenderHeight; ++y) rows.push_back(ColourRow(-1, y, true, finishing));
    ExpectColourChannels(img, "", false, rows);
  }
  EXPECT_EQ(Lines(1).size(), 1u);
}

TEST_F(ImageSaverTest, UnwritableFolderGivesLevelOneAndNamesThePath) {
  // A folder below a regular file can never be made.
  { std::ofstream(dir_.File("blocker")) << "x"; }
  SetText(gSettings.OutputPath, dir_.File("blocker") + "/out");
  gSettings.SaveJPEG = gSettings.SaveTIFF = 0;
  MakeCamera();
  EXPECT_EQ(SaveImages(camera_->GetFilm(), 1, camera_->FrameSeed), 1);
  const std::string path = dir_.File("blocker") + "/out/img_7.exr";
  const auto warnings = Lines(1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(Contains(warnings[0], path)) << platform::Utf16ToUtf8(warnings[0]);
}

TEST_F(ImageSaverTest, AWriterFailureStopsElementFilesButNotTheOtherMainFormats) {
  AddElement({1, "beauty", true});
  MakeCamera();
  // The JPEG path is a folder: that write fails, TIFF and EXR still go out.
  std::filesystem::create_directories(dir_.File("img_7.jpg"));
  EXPECT_EQ(SaveImages(camera_->GetFilm(), 1, camera_->FrameSeed), 1);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("img_7.tif")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("img_7.exr")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("aov_beauty.exr")));
}

TEST_F(ImageSaverTest, MissingMemoryGivesLevelFourAndKeepsNothing) {
  // Large enough that the frame buffer needs fresh pool memory whatever
  // earlier tests left free in the pool; the film stays empty.
  gSettings.ImageSizeX = 4096;
  gSettings.ImageSizeY = 3072;
  MakeCamera(false, false);
  PoolInitOnce();
  const int64_t poolBlocks = GlobalPool()->liveCount.load();
  const platform::VirtualMemoryStats before = platform::GetVirtualMemoryStats();
  int32_t level = 0;
  {
    platform::ScopedAllocationFailure fail;
    level = SaveImages(camera_->GetFilm(), 2, camera_->FrameSeed);
  }
  EXPECT_EQ(level, 4);
  EXPECT_EQ(GlobalPool()->liveCount.load(), poolBlocks);
  EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, before.liveRegions);
  EXPECT_TRUE(FilesIn(dir_.Path()).empty());
}

TEST_F(ImageSaverTest, MissingMemoryForASharedElementGivesLevelFourAndNoFile) {
  gSettings.ImageSizeX = 2048;
  gSettings.ImageSizeY = 1536;
  gSettings.SaveJPEG = gSettings.SaveTIFF = gSettings.SaveEXR = 0;
  AddElement({1, "beauty", false});
  gSettings.ChannelShare = SettingsChannelShare::SEPARATE;
  MakeCamera(false, false);
  // A first save leaves a frame-sized block free in the pool, so the frame
  // buffer of the second needs no fresh memory but the element's does.
  ASSERT_EQ(SaveImages(camera_->GetFilm(), 2, camera_->FrameSeed), 0);
  std::filesystem::remove_all(dir_.Path());
  std::filesystem::create_directories(dir_.Path());
  gSettings.ChannelShare = SettingsChannelShare::SAME;
  const int64_t poolBlocks = GlobalPool()->liveCount.load();
  const uint64_t injected = platform::InjectedAllocationFailures();
  platform::FailNthAllocation(1);
  const int32_t level = SaveImages(camera_->GetFilm(), 2, camera_->FrameSeed);
  platform::FailNthAllocation(0);
  ASSERT_EQ(platform::InjectedAllocationFailures(), injected + 1);
  EXPECT_EQ(level, 4);
  EXPECT_EQ(GlobalPool()->liveCount.load(), poolBlocks);
  EXPECT_TRUE(FilesIn(dir_.Path()).empty());
}

TEST_F(ImageSaverTest, OneAndSixteenThreadsWriteIdenticalFiles) {
  gSettings.RemoveFireFlies = 0.5f;  // the firefly pre-pass runs over buckets
  AddElement({0, "xyz", true});
  AddElement({3, "depth", false});
  AddElement({9, "nrm", false});
  MakeCamera();
  TempDir other;
  const std::string first = dir_.Path();
  std::map<std::string, std::vector<char>> files[2];
  for (int k = 0; k < 2; ++k) {
    SetText(gSettings.OutputPath, k == 0 ? first : other.Path());
    const int32_t threads = k == 0 ? 1 : 16;
    const int32_t level = test_support::RunWithDeadline(
        "SaveImages", [&] { return SaveImages(camera_->GetFilm(), threads, camera_->FrameSeed); });
    ASSERT_EQ(level, 0);
    const std::string folder = k == 0 ? first : other.Path();
    for (const std::string& name : FilesIn(folder)) files[k][name] = Bytes(folder + "/" + name);
  }
  EXPECT_EQ(files[0].size(), 5u);  // three main files, one own and one shared
  for (const auto& [name, bytes] : files[0]) {
    ASSERT_TRUE(files[1].count(name)) << name;
    EXPECT_TRUE(bytes == files[1][name]) << name;
  }
}

TEST_F(ImageSaverTest, StereoCameraSavesEachEyeFromItsOwnFilm) {
  SetText(gSettings.OutputName, "img_%stereo");
  gSettings.SaveJPEG = 0;
  AddElement({1, "beauty", true});
  MakeCamera(true);
  ASSERT_NE(camera_->Stereo.StereoType, 0);
  ASSERT_EQ(SaveImages(camera_->GetFilm(), 2, camera_->FrameSeed), 0);
  EXPECT_EQ(FilesIn(dir_.Path()), (std::vector<std::string>{"aov_beauty.exr", "img_left.exr", "img_left.tif",
                                                            "img_right.exr", "img_right.tif"}));
  const int32_t finishing = camera_->GetFilm().ColorBlock.HasColorStage ? kFinishColor : 0;
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "left" : "right");
    std::vector<std::vector<float>> rows;
    for (int32_t y = 0; y < camera_->RenderHeight; ++y) rows.push_back(ColourRow(-1, y, true, finishing, left));
    ExpectColourChannels(ReadExr(dir_.File(left ? "img_left.exr" : "img_right.exr")), "", false, rows);
  }
  // The element file has no %stereo: the second eye's file replaced the first.
  std::vector<std::vector<float>> rows;
  for (int32_t y = 0; y < camera_->RenderHeight; ++y) rows.push_back(ColourRow(0, y, true, 0, false));
  ExpectColourChannels(ReadExr(dir_.File("aov_beauty.exr")), "beauty.", false, rows);
}

// --- Cryptomatte ---------------------------------------------------------------

TEST_F(ImageSaverTest, CryptomatteElementsCarryRanksAndManifest) {
  gSettings.SaveJPEG = gSettings.SaveTIFF = gSettings.SaveEXR = 0;
  gSettings.EnableCryptomatte = 1;
  gSettings.HalfPrecision = 1;  // never applies to cryptomatte channels
  AddElement({23, "obj", true});
  AddElement({3, "depth", false});
  gSettings.Channels[0].MaxCryptomatteSamples = 6;
  const std::u16string nameA = u"left \"thing\"", nameB = u"right";
  const uint32_t idA = CryptomatteNameId(nameA.data(), static_cast<int32_t>(nameA.size()));
  const uint32_t idB = CryptomatteNameId(nameB.data(), static_cast<int32_t>(nameB.size()));
  CryptomatteNameRecord records[2];
  InitCryptomatteNameRecord(records[0], nameA.c_str(), 64, 1);
  InitCryptomatteNameRecord(records[1], nameB.c_str(), 64, 1);
  records[0].Next = &records[1];
  gFrame.NameList = &records[0];
  gFrame.NameCount = 2;

  MakeCamera();
  CameraSampler& c = *camera_;
  const int32_t half = c.FullWidth / 2;
  for (int32_t py = c.FilterBorder; py < c.FullHeight - c.FilterBorder; ++py)
    for (int32_t px = c.FilterBorder; px < c.FullWidth - c.FilterBorder; ++px) {
      // Pixels of the seam column see both ids, B the larger share.
      const CryptomatteIdPair seam[2] = {{idA, 0.25f}, {idB, 0.75f}};
      const CryptomatteIdPair pair{px < half ? idA : idB, 1.0f};
      const CryptomatteIdList list = px == half ? CryptomatteIdList{2, seam} : CryptomatteIdList{1, &pair};
      HandInIdList(c.GetFilm(), filmtest::SampleAt(c, px + 0.5f, py + 0.5f), 0, list, false);
    }

  for (const int32_t share : {SettingsChannelShare::AUTO, SettingsChannelShare::SAME}) {
    SCOPED_TRACE(share);
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directories(dir_.Path());
    gSettings.ChannelShare = share;
    ASSERT_EQ(SaveImages(c.GetFilm(), 2, c.FrameSeed), 0);
    const std::string file = dir_.File(share == SettingsChannelShare::AUTO ? "aov_obj.exr" : "aov_.exr");
    const ExrImage img = ReadExr(file);
    for (const char* name : {"obj00.R", "obj00.G", "obj00.B", "obj00.A"}) {
      ASSERT_TRUE(img.types.count(name)) << name;
      EXPECT_EQ(img.types.at(name), Imf::FLOAT) << name;
    }
    EXPECT_FALSE(img.types.count("obj01.R"));  // two ranks at most where the halves meet
    // Far from the seam a pixel sees one id with all of its weight.
    const int32_t y = img.data.min.y + 5;
    for (const auto& [x, id] : {std::pair{img.data.min.x + 2, idA}, std::pair{img.data.max.x - 2, idB}}) {
      EXPECT_EQ(img.At("obj00.R", x, y), CryptomatteIdToFloat(id));
      EXPECT_EQ(img.At("obj00.G", x, y), 1.0f);
      EXPECT_EQ(img.At("obj00.B", x, y), 0.0f);
      EXPECT_EQ(img.At("obj00.A", x, y), 0.0f);
    }
    // At the seam both ids share the pixel, the larger coverage first.
    const int32_t seam = half - c.FilterBorder;
    EXPECT_EQ(img.At("obj00.R", seam, y), CryptomatteIdToFloat(idB));
    EXPECT_FLOAT_EQ(img.At("obj00.G", seam, y), 0.75f);
    EXPECT_EQ(img.At("obj00.B", seam, y), CryptomatteIdToFloat(idA));
    EXPECT_FLOAT_EQ(img.At("obj00.A", seam, y), 0.25f);

    Imf::InputFile in(file.c_str());
    std::string manifest;
    for (auto it = in.header().begin(); it != in.header().end(); ++it) {
      const std::string key = it.name();
      if (key.rfind("cryptomatte/", 0) == 0 && key.size() > 9 && key.substr(key.size() - 9) == "/manifest")
        manifest = in.header().typedAttribute<Imf::StringAttribute>(key).value();
    }
    char a[9], b[9];
    std::snprintf(a, sizeof a, "%08x", idA);
    std::snprintf(b, sizeof b, "%08x", idB);
    EXPECT_NE(manifest.find("\"left \\\"thing\\\"\":\"" + std::string(a) + "\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"right\":\"" + std::string(b) + "\""), std::string::npos) << manifest;
  }
}

// --- Element denoising (stand-in library) -------------------------------------

#ifdef VEMO_DENOISER_STANDIN
class ElementDenoiseTest : public ImageSaverTest {
 protected:
  void SetUp() override {
    ImageSaverTest::SetUp();
    scope_ = std::make_unique<filmtest::DenoiserScope>();
    ASSERT_TRUE(scope_->LoadStandin());
    gSettings.SaveJPEG = gSettings.SaveTIFF = gSettings.SaveEXR = 0;
    gSettings.NoiseFilterType = SettingsNoiseFilterType::INTEL_CPU;
  }
  void TearDown() override {
    scope_.reset();
    ImageSaverTest::TearDown();
  }
  StandinReport Report() const { return scope_->control.Report(); }
  void setMode_(int mode) const { scope_->control.setMode(mode); }
  void reset_() const { scope_->control.reset(); }
  std::vector<float> Beauty(const std::string& file) const {
    const ExrImage img = ReadExr(file);
    std::vector<float> out;
    for (const char* k : {"beauty.R", "beauty.G", "beauty.B"})
      out.insert(out.end(), img.values.at(k).begin(), img.values.at(k).end());
    return out;
  }

  std::unique_ptr<filmtest::DenoiserScope> scope_;
};

TEST_F(ElementDenoiseTest, LightElementsAreDenoisedWithMatchingGuidesAndBlended) {
  AddElement({6, "beauty", true});
  AddElement({5, "albedo", false});
  AddElement({9, "normal", false});
  gSettings.Channels[0].Denoise = 1;
  MakeCamera();

  // Identity denoiser: the blend gives back the rendered element exactly.
  gSettings.NoiseReductionAmount = 0.0f;
  ASSERT_EQ(SaveImages(camera_->GetFilm(), 3, camera_->FrameSeed), 0);
  const std::vector<float> plain = Beauty(dir_.File("aov_beauty.exr"));
  EXPECT_EQ(Report().ExecuteCount, 0);
  gSettings.NoiseReductionAmount = 0.5f;
  ASSERT_EQ(SaveImages(camera_->GetFilm(), 3, camera_->FrameSeed), 0);
  EXPECT_EQ(Beauty(dir_.File("aov_beauty.exr")), plain);
  StandinReport r = Report();
  EXPECT_EQ(r.ExecuteCount, 1);
  EXPECT_EQ(r.Errors, 0);
  EXPECT_EQ(r.DeviceType, SettingsNoiseFilterType::INTEL_CPU);
  EXPECT_EQ(r.NumThreads, 3);
  EXPECT_EQ(r.Hdr, 1);
  EXPECT_STREQ(r.FilterType, "RT");
  EXPECT_EQ(r.ImagesSet, uint32_t{kStandinColor | kStandinOutput | kStandinAlbedo | kStandinNormal});
  EXPECT_EQ(r.LiveDevices + r.LiveFilters + r.LiveBuffers, 0);

  // Blurring denoiser: amount 1 takes its output, 0.5 the average.
  setMode_(kStandinBlur);
  gSettings.NoiseReductionAmount = 1.0f;
  ASSERT_EQ(SaveImages(camera_->GetFilm(), 3, camera_->FrameSeed), 0);
  const std::vector<float> denoised = Beauty(dir_.File("aov_beauty.exr"));
  EXPECT_NE(denoised, plain);
  gSettings.NoiseReductionAmount = 0.5f;
  ASSERT_EQ(SaveImages(camera_->GetFilm(), 3, camera_->FrameSeed), 0);
  const std::vector<float> blended = Beauty(dir_.File("aov_beauty.exr"));
  for (size_t k = 0; k < plain.size(); ++k) ASSERT_EQ(blended[k], plain[k] + 0.5f * (denoised[k] - plain[k])) << k;

  // A guide with another light selection is not used.
  gSettings.Channels[1].ExcludeID = 1;
  reset_();
  ASSERT_EQ(SaveImages(camera_->GetFilm(), 3, camera_->FrameSeed), 0);
  EXPECT_EQ(Report().ImagesSet, uint32_t{kStandinColor | kStandinOutput | kStandinNormal});
}

TEST_F(ElementDenoiseTest, MainImageWithoutADenoiserDeviceIsSavedUndenoised) {
  ResetDenoiserWarning();
  setMode_(kStandinFailDevice);
  gSettings.SaveEXR = 1;
  gSettings.NoiseReductionAmount = 1.0f;
  MakeCamera();
  ASSERT_EQ(SaveImages(camera_->GetFilm(), 2, camera_->FrameSeed), 0);
  const int32_t finishing = camera_->GetFilm().ColorBlock.HasColorStage ? kFinishColor : 0;
  std::vector<std::vector<float>> rows;
  for (int32_t y = 0; y < camera_->RenderHeight; ++y) rows.push_back(ColourRow(-1, y, true, finishing));
  ExpectColourChannels(ReadExr(dir_.File("img_7.exr")), "", false, rows);
  EXPECT_EQ(Lines(1).size(), 1u);
  EXPECT_EQ(Report().LiveDevices, 0);
}

TEST_F(ElementDenoiseTest, OnlyLightCarryingElementsAskingForItAreDenoised) {
  AddElement({1, "raw", true});     // not light-carrying
  AddElement({6, "direct", true});  // light-carrying, Denoise off
  gSettings.Channels[0].Denoise = 1;
  gSettings.NoiseReductionAmount = 1.0f;
  MakeCamera();
  ASSERT_EQ(SaveImages(camera_->GetFilm(), 2, camera_->FrameSeed), 0);
  EXPECT_EQ(Report().DevicesMade, 0);
  gSettings.Channels[1].Denoise = 1;
  gSettings.NoiseFilterType = SettingsNoiseFilterType::NVIDIA;  // not this library's
  ASSERT_EQ(SaveImages(camera_->GetFilm(), 2, camera_->FrameSeed), 0);
  EXPECT_EQ(Report().DevicesMade, 0);
}
#endif

// --- Row copies ---------------------------------------------------------------

TEST_F(ImageSaverTest, RowCopiesRefuseAScratchNarrowerThanTheFilm) {
  MakeCamera();
  const CameraSampler& c = *camera_;
  std::vector<float> scratch(static_cast<size_t>(c.RenderWidth) * 4 * 2);
  std::vector<float> out(static_cast<size_t>(c.RenderWidth) * c.RenderHeight * 4, -1.0f);
  RowCopyTarget t{scratch.data(), c.RenderWidth - 1, c.RenderHeight, c.RenderWidth - 1, out.data(), 0, 0,
                  c.RenderWidth};
  EXPECT_FALSE(CopyColorRows(c.GetFilm(), 2, t, {}));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -1.0f; }));
  t.ScratchWidth = c.RenderWidth;
  t.Count = c.RenderWidth;
  ASSERT_TRUE(CopyColorRows(c.GetFilm(), 2, t, {}));
  const std::vector<float> row = ColourRow(-1, 5, true);
  EXPECT_TRUE(std::equal(row.begin(), row.begin() + c.RenderWidth * 4, out.begin() + 5 * c.RenderWidth * 4));
}

}  // namespace
