// Opening and closing frames on the renderer object, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "VemoTracer/camera/CameraSampler_Ortho.h"
#include "VemoTracer/camera/CameraSampler_Perspective.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/PostProcess.h"
#include "VemoTracer/scene/LibraryStartup.h"
#include "platform/Thread.h"
#include "shared/interfaces/IVemoLog.h"
#include "shared/interfaces/IVemoTracer.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/RenderSettings.h"
#include "tests/scene/RecordingCallback.h"

namespace {

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

template <size_t N>
void SetText(char16_t (&dst)[N], const std::string& text) {
  std::memset(dst, 0, sizeof dst);
  const std::u16string t = U16(text);
  std::copy(t.begin(), t.end(), dst);
}

class FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tracer = VemoCoreStartup(); }
  static void TearDownTestSuite() { VemoCoreShutdown(); }

  void SetUp() override {
    char pattern[] = "/tmp/vemo_frame_XXXXXX";
    folder = mkdtemp(pattern);
    InitRenderSettings(settings);
    settings.ImageSizeX = 400;
    settings.ImageSizeY = 300;
    SetText(settings.CachePath, folder + "/");
  }
  void TearDown() override {
    tracer->GetLog()->SetCallback(nullptr);
    std::system(("rm -rf '" + folder + "'").c_str());
  }

  int32_t Frame(bool reserve = false) {
    const int32_t level = tracer->BeginFrame(&settings, &callback, reserve);
    copy = gSettings;
    tracer->EndFrame(&callback);
    return level;
  }

  std::vector<std::u16string> Lines(int kind = 2) {
    std::vector<std::u16string> out;
    for (const auto& r : callback.Reports()) {
      if (r.kind != kind) continue;
      const size_t colon = r.text.find(u"]: ");
      out.push_back(r.text.substr(colon + 3));
    }
    return out;
  }
  bool Logged(const std::u16string& line, int kind = 2) {
    const auto lines = Lines(kind);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  static IVemoTracer* tracer;
  std::string folder;
  RenderSettings settings;
  RenderSettings copy;
  RecordingCallback callback;
};

IVemoTracer* FrameTest::tracer = nullptr;

TEST_F(FrameTest, RenderRegionIsFittedToTheImage) {
  struct Case {
    int32_t x, y, w, h;
    int32_t ex, ey, ew, eh;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, 400, 300},        // unset: the whole image
      {10, 20, 0, 50, 10, 20, 390, 280},   // one size unset: both become the image, then cut
      {100, 0, 500, 300, 100, 0, 300, 300},
      {-5, -7, 50, 60, 0, 0, 50, 60},
      {350, 250, 100, 100, 350, 250, 50, 50},
  };
  for (const Case& c : cases) {
    settings.RegionX = c.x;
    settings.RegionY = c.y;
    settings.RegionSizeX = c.w;
    settings.RegionSizeY = c.h;
    EXPECT_EQ(Frame(), 0);
    EXPECT_EQ(copy.RegionX, c.ex);
    EXPECT_EQ(copy.RegionY, c.ey);
    EXPECT_EQ(copy.RegionSizeX, c.ew) << c.x << "," << c.w;
    EXPECT_EQ(copy.RegionSizeY, c.eh);
  }
}

TEST_F(FrameTest, EmptyRegionIsAnErrorUnlessTheFrameOnlyExports) {
  settings.ImageSizeX = 0;
  EXPECT_EQ(Frame(), 2);
  EXPECT_TRUE(Logged(u"Render region is zero!", 0));
  settings.ExportOnly = 1;
  EXPECT_EQ(Frame(), 0);
}

TEST_F(FrameTest, ThreadCountIsClampedToTheProcessors) {
  const int32_t p = platform::AvailableProcessorCount();
  struct Case {
    int32_t maxThreads;
    int32_t notCheck;
    bool reserve;
    int32_t expected;
  } cases[] = {
      {64 + p, 0, false, p},
      {64 + p, 0, true, std::max(1, p - 1)},
      {0, 0, false, p},
      {-3, 1, false, p},
      {64 + p, 1, false, 64 + p},
      {1, 0, true, 1},
  };
  for (const Case& c : cases) {
    settings.MaxThreads = c.maxThreads;
    settings.NotCheckMaxThreads = c.notCheck;
    Frame(c.reserve);
    EXPECT_EQ(copy.MaxThreads, c.expected) << c.maxThreads << " " << c.notCheck << " " << c.reserve;
  }
  EXPECT_TRUE(Logged(u"  Number of threads to use: " + U16(std::to_string(p))));
}

TEST_F(FrameTest, TexturePathIsScannedPieceByPieceAndKeptAsGiven) {
  SetText(settings.TexturePath, "a;b;;c");
  const RenderSettings given = settings;
  EXPECT_EQ(Frame(), 1);  // a one-character path (and the empty piece) is a warning
  std::vector<std::u16string> folders;
  for (const auto& line : Lines())
    if (line.rfind(u"  Using texture folder: ", 0) == 0) folders.push_back(line.substr(24));
  EXPECT_EQ(folders, (std::vector<std::u16string>{u"a", u"b", u"", u"c"}));
  EXPECT_EQ(std::memcmp(copy.TexturePath, given.TexturePath, sizeof given.TexturePath), 0);

  SetText(settings.TexturePath, "");
  Frame();
  EXPECT_TRUE(Logged(u"  Not using default texture folders"));
}

TEST_F(FrameTest, TimeLimitAndPlanesAreLogged) {
  settings.MaxTime = -5;
  Frame();
  EXPECT_EQ(copy.MaxTime, 2147483647);
  EXPECT_TRUE(Logged(u"  Time limit: Never"));
  EXPECT_TRUE(Logged(u"  Number of BSP planes to use: 4"));
  EXPECT_TRUE(Logged(u"  Full optimization of BSP tree: 0"));

  settings.MaxTime = 90;
  settings.BetterBspQuality = 1;
  Frame();
  EXPECT_TRUE(Logged(u"  Time limit: 90"));
  EXPECT_TRUE(Logged(u"  Number of BSP planes to use: 14"));
  EXPECT_TRUE(Logged(u"  Full optimization of BSP tree: 16"));
}

TEST_F(FrameTest, CachesFollowTheSettings) {
  settings.DataCacheSize = 2;
  settings.TextureCacheSize = 0;
  Frame();
  EXPECT_TRUE(Logged(u"  Using data cache 2MB at " + U16(folder) + u"/VemoData"));
  EXPECT_TRUE(Logged(u"  Not using texture cache", 1));
}

TEST_F(FrameTest, ExportWithoutAFolderGoesOnWithoutExport) {
  settings.ExportScene = 1;
  EXPECT_EQ(Frame(), 0);
  EXPECT_TRUE(Logged(u"Vemo Core Renderer: Cannot export scene to \n"));
}

TEST_F(FrameTest, ExportCreatesTheSceneFileWithItsHeader) {
  settings.ExportScene = 1;
  settings.FrameNumber = 12;
  SetText(settings.ExportPath, folder + "/out/scenes");
  EXPECT_EQ(tracer->BeginFrame(&settings, &callback, false), 0);
  const std::string file = folder + "/out/scenes/VemoScene_12.vemo";
  EXPECT_TRUE(Logged(u"Vemo Core Renderer: Export scene to " + U16(file) + u"\n"));
  tracer->EndFrame(&callback);
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in.good());
  char header[36] = {};
  in.read(header, sizeof header);
  EXPECT_EQ(std::string(header, 16), "vemorendererfile");
  uint32_t version = 0;
  uint64_t headerSize = 0;
  std::memcpy(&version, header + 16, 4);
  std::memcpy(&headerSize, header + 28, 8);
  EXPECT_EQ(version, 103u);
  EXPECT_EQ(headerSize, 36u);
}

TEST_F(FrameTest, SecondBeginFrameWithoutEndFrameStartsAgain) {
  settings.FrameNumber = 3;
  EXPECT_EQ(tracer->BeginFrame(&settings, &callback, false), 0);
  settings.FrameNumber = 4;
  EXPECT_EQ(tracer->BeginFrame(&settings, &callback, false), 0);
  EXPECT_EQ(gFrame.FrameNumber, 4);
  EXPECT_EQ(tracer->EndFrame(&callback), 0);
  EXPECT_TRUE(Logged(u"Vemo Core Renderer: Starting frame 4\n"));
}

TEST_F(FrameTest, EndFrameWithoutAFrameOrCallbackLogsItsClosingLines) {
  tracer->GetLog()->SetCallback(&callback);
  EXPECT_EQ(tracer->EndFrame(nullptr), 0);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind(u"Vemo Core Renderer: elapsed time  ", 0), 0u);
  EXPECT_EQ(lines[1].rfind(u"Vemo Core Renderer: SNR reached   ", 0), 0u);
  EXPECT_EQ(lines[2], u"Vemo Core Renderer: frame finished.\n");
}

TEST_F(FrameTest, FrameStateIsSetUp) {
  settings.EnableMotionBlur = 1;
  settings.SpreadAA = 1.5f;
  settings.MetricToSceneUnitsFactor = 2.0f;
  settings.FramesPerSecond = 25;
  ASSERT_EQ(tracer->BeginFrame(&settings, &callback, false), 0);
  EXPECT_EQ(gFrame.ShutterOpen, 0.0f);
  EXPECT_EQ(gFrame.ShutterClose, 1.0f);
  EXPECT_EQ(gFrame.ShutterLength, 1.0f);
  EXPECT_EQ(gFrame.SpreadAAOffset, -0.25f);
  EXPECT_EQ(gFrame.MetricSquared, 4.0f);
  EXPECT_EQ(gFrame.InvMetricSquared, 0.25f);
  EXPECT_EQ(gFrame.FramesPerSecond, 25);
  EXPECT_EQ(gFrame.Unset, -1);
  EXPECT_EQ(gFrame.ClampAAScaled, 1e30f);
  EXPECT_EQ(gFrame.Callback, &callback);
  // The stratified table: entry i is the base-2 radical inverse of i over 16 bits.
  for (uint32_t i : {0u, 1u, 2u, 3u, 5u, 12345u, 65535u}) {
    uint32_t r = 0;
    for (int b = 0; b < 16; ++b) r |= ((i >> b) & 1u) << (15 - b);
    EXPECT_EQ(gStratifiedValues[i], static_cast<float>(r) / 65536.0f) << i;
  }
  tracer->EndFrame(&callback);

  settings.EnableMotionBlur = 0;
  tracer->BeginFrame(&settings, &callback, false);
  EXPECT_EQ(gFrame.ShutterClose, 0.0f);
  EXPECT_EQ(gFrame.ShutterLength, 0.0f);
  tracer->EndFrame(&callback);
}

}  // namespace

TEST_F(FrameTest, AddCameraBuildsThePlanarCamerasAndReplacesTheMainOne) {
  settings.MaxThreads = 1;
  settings.UseSubKernels = 0;  // no blue-noise samplers to build
  settings.EnableMotionBlur = 1;
  ASSERT_LE(tracer->BeginFrame(&settings, &callback, false), 1);
  bridgeCamera record;
  InitCameraRecord(record);
  record.CameraId = 0;
  record.Desc.Kind = kCameraKindPerspective;
  record.Desc.TimeS = 0.25f;
  record.Desc.TimeE = 0.75f;
  record.Position[0] = 5.0f;
  record.Desc.BackgroundColor[1] = 0.5f;
  EXPECT_LE(tracer->AddCamera(&record), 1);
  CameraSampler* first = gFrame.MainCamera;
  ASSERT_NE(first, nullptr);
  EXPECT_NE(dynamic_cast<CameraSampler_Perspective*>(first), nullptr);
  EXPECT_EQ(gFrame.ShutterOpen, 0.25f);
  EXPECT_EQ(gFrame.ShutterClose, 0.75f);
  EXPECT_EQ(gFrame.ShutterLength, 0.5f);
  EXPECT_EQ(gFrame.OriginOffset[0], 5.0f);
  EXPECT_EQ(gFrame.BackgroundColor[1], 0.5f);
  EXPECT_TRUE(Logged(u"Shutter interval 0.250000 to 0.750000"));

  // A second main camera replaces the first; a secondary one is only listed.
  record.Desc.Kind = kCameraKindOrtho;
  record.Desc.Ortho.Width = 10.0f;
  EXPECT_LE(tracer->AddCamera(&record), 1);
  EXPECT_NE(dynamic_cast<CameraSampler_Ortho*>(gFrame.MainCamera), nullptr);
  CameraSampler* main = gFrame.MainCamera;
  record.CameraId = 3;
  record.Desc.Kind = kCameraKindPerspective;
  EXPECT_LE(tracer->AddCamera(&record), 1);
  EXPECT_EQ(gFrame.MainCamera, main);

  // Unknown projection types build nothing and leave the main camera.
  for (int32_t kind : {kCameraKindFishEye, 6, -1}) {
    record.CameraId = 0;
    record.Desc.Kind = kind;
    EXPECT_EQ(tracer->AddCamera(&record), kLevelError) << kind;
    EXPECT_EQ(gFrame.MainCamera, main);
  }
  EXPECT_EQ(tracer->AddCamera(nullptr), kLevelError);
  tracer->EndFrame(&callback);
  EXPECT_EQ(gFrame.MainCamera, nullptr);
}

TEST_F(FrameTest, MotionBlurOffClosesTheShutterAtItsOpening) {
  settings.MaxThreads = 1;
  settings.UseSubKernels = 0;
  settings.EnableMotionBlur = 0;
  ASSERT_LE(tracer->BeginFrame(&settings, &callback, false), 1);
  bridgeCamera record;
  InitCameraRecord(record);
  record.CameraId = 0;
  record.NoOriginShift = 1;
  record.Position[0] = 5.0f;
  record.Desc.Kind = kCameraKindPerspective;
  record.Desc.TimeS = 0.25f;
  record.Desc.TimeE = 0.75f;
  EXPECT_LE(tracer->AddCamera(&record), 1);
  EXPECT_EQ(gFrame.ShutterClose, 0.25f);
  EXPECT_EQ(gFrame.ShutterLength, 0.0f);
  EXPECT_EQ(gFrame.OriginOffset[0], 0.0f);
  tracer->EndFrame(&callback);
}

TEST_F(FrameTest, UpdatePostEffectsRebuildsTheMainCamerasColourBlock) {
  settings.MaxThreads = 1;
  settings.UseSubKernels = 0;
  ASSERT_LE(tracer->BeginFrame(&settings, &callback, false), 1);
  ToneSettings tone = settings.ToneOperator;
  tone.ApplyExposure = 1;
  tone.ExposureValue = 1.0f;
  tone.ApplyGlow = 1;
  tone.GlowSize = 0.01f;
  tone.GlowThreshold = 3.0f;
  // Nothing to update before there is a main camera, nor from no settings.
  tracer->UpdatePostEffects(&tone);
  tracer->UpdatePostEffects(nullptr);

  bridgeCamera record;
  InitCameraRecord(record);
  record.CameraId = 0;
  record.Desc.Kind = kCameraKindPerspective;
  ASSERT_LE(tracer->AddCamera(&record), 1);
  PostProcessBlock* block = gFrame.MainCamera->GetPostProcessBlock();
  const float gain = block->ColorGain[1];
  tracer->UpdatePostEffects(&tone);
  EXPECT_EQ(block->ColorGain[1], 2.0f * gain);
  EXPECT_EQ(gFrame.MidGreyLevel, 1.0f);  // no render has measured it
  EXPECT_EQ(block->GlowThreshold, 3.0f);
  EXPECT_TRUE(block->HasEffectKernels);
  tracer->UpdatePostEffects(nullptr);
  EXPECT_EQ(block->ColorGain[1], 2.0f * gain);
  tracer->EndFrame(&callback);
}
