#include "VemoTracer/film/FinalImageJob.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/Denoiser.h"
#include "VemoTracer/film/FilmResolve.h"
#include "VemoTracer/film/FinishingStages.h"
#include "VemoTracer/film/PostProcess.h"
#include "platform/Module.h"
#include "platform/Utf.h"
#include "platform/VirtualMemory.h"
#include "shared/memory/Pool.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/film/DenoiserStandin.h"
#include "tests/scene/NullCallback.h"
#include "tests/util/watchdog.h"

namespace {

class Callback final : public NullCallback {
 public:
  struct MapCall {
    std::thread::id thread;
    const float* pixels;
    int32_t count;
  };
  struct PutCall {
    int32_t x, y, count;
    bool map;
    float first[4];
  };
  std::mutex mutex;
  std::vector<MapCall> maps;
  std::vector<PutCall> puts;
  int refreshes = 0;

  bool MapColors(float* rgba, int32_t count) override {
    std::lock_guard<std::mutex> lock(mutex);
    maps.push_back({std::this_thread::get_id(), rgba, count});
    for (int32_t i = 0; i < 4 * count; ++i) rgba[i] *= 0.5f;
    return true;
  }
  void PutPixels(int32_t x, int32_t y, int32_t count, const float* rgba, bool map) override {
    std::lock_guard<std::mutex> lock(mutex);
    puts.push_back({x, y, count, map, {rgba[0], rgba[1], rgba[2], rgba[3]}});
  }
  void RefreshDisplay() override { ++refreshes; }
};

// What the hooks saw.
struct HookLog {
  std::mutex mutex;
  std::vector<int32_t> stages;
  std::atomic<int> setups{0}, runs{0}, releases{0};
  std::vector<float> albedo, normal;  // guide pictures handed to the job by the fake set-up
  bool guides = false;
  bool failSetup = false;
  float denoised = 0.25f;
};
HookLog* gLog = nullptr;

void RecordStage(const FinalImageJob&, int32_t stage, void*) {
  std::lock_guard<std::mutex> lock(gLog->mutex);
  gLog->stages.push_back(stage);
}
void FakeSetup(FinalImageJob& job) {
  ++gLog->setups;
  if (gLog->failSetup) {
    job.Failed = 1;
    return;
  }
  job.DenoisePending = 1;
  if (gLog->guides) {
    const size_t floats = size_t(job.RowStride) * job.Height * 4;
    gLog->albedo.assign(floats, 0.0f);
    gLog->normal.assign(floats, 0.0f);
    job.AlbedoPixels = gLog->albedo.data();
    job.NormalPixels = gLog->normal.data();
    job.AlbedoChannel = job.NormalChannel = -1;
  }
}
// A "denoiser" whose result is a flat grey, written where the library's
// output goes: the copy when the job has one, else the picture.
void FakeRun(FinalImageJob& job) {
  ++gLog->runs;
  float* out = job.Copy ? job.Copy : job.Image;
  for (size_t i = 0; i < size_t(job.RowStride) * job.Height * 4; ++i) out[i] = gLog->denoised;
  job.DenoisePending = 0;
}
void FakeRelease(FinalImageJob& job) {
  ++gLog->releases;
  job.AlbedoPixels = job.NormalPixels = nullptr;
  job.DenoisePending = 0;
}

// Regions of virtual memory held outside the pool's own chunks (the pool
// keeps chunks it has fetched).
int64_t RegionsBesidesPool() {
  PoolInitOnce();
  return platform::GetVirtualMemoryStats().liveRegions - int64_t(PoolCheckHeap(GlobalPool()).chunks);
}

uint64_t PoolBlocksInUse() {
  PoolInitOnce();
  return PoolCheckHeap(GlobalPool()).usedBlocks;
}

FinalImageJobParams Params(int32_t threads = 1) {
  FinalImageJobParams p{};
  p.Threads = threads;
  p.FirstEye = 1;
  p.PrimaryLight = 1;
  p.CausticLight = 1;
  return p;
}

class FinalImageJobTest : public ::testing::Test {
 protected:
  camtest::SettingsScope scope;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();
  std::unique_ptr<camtest::TestCameraSampler> cam;
  HookLog log;
  FinalImageJobHooks hooks{RecordStage, FakeSetup, FakeRun, FakeRelease, nullptr};
  Callback callback;

  void SetUp() override {
    gLog = &log;
    gFinalImageJobHooks = &hooks;
    gSettings.NoiseFilterType = 0;
    gSettings.NoiseReductionAmount = 1.0f;
    gFrame.SpectralMode = 0;
  }
  void TearDown() override {
    cam.reset();
    gFinalImageJobHooks = nullptr;
    gLog = nullptr;
  }

  void Make(int32_t sizeX = 40, int32_t sizeY = 27) {
    gSettings.ImageSizeX = sizeX;
    gSettings.ImageSizeY = sizeY;
    int32_t level = 0;
    cam = camtest::MakeSampler(*record, &level);
    ASSERT_EQ(level, 0);
    PostProcessBlock& b = cam->GetFilm().ColorBlock;
    b.PrimaryGain = b.CausticGain = 1.0f;
    b.OperatorType = 4;  // DISABLED: no host mapping
    b.HasToneStage = 1;
  }
  // Random light in both halves of the main image.
  void Fill() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 2.0f);
    for (void* buffer :
         {cam->GetFilm().Channels[0].PrimaryBuffers[0].Data, cam->GetFilm().Channels[0].PrimaryBuffers[1].Data}) {
      ASSERT_NE(buffer, nullptr);
      for (int32_t y = 0; y < cam->RenderHeight; ++y)
        for (int32_t x = 0; x < cam->RenderWidth; ++x) {
          float* e =
              static_cast<float*>(buffer) + cam->GetFilm().PixelIndex(x, y) * 4;
          e[0] = u(rng), e[1] = u(rng), e[2] = u(rng), e[3] = 1.0f;
        }
    }
    // A few hot pixels for glow and glare.
    float* hot = static_cast<float*>(cam->GetFilm().Channels[0].PrimaryBuffers[0].Data) +
                 cam->GetFilm().PixelIndex(9, 7) * 4;
    hot[0] = hot[1] = hot[2] = 60.0f;
  }
  void Effects(bool glow, bool glare, bool sharpen) {
    PostProcessBlock& b = cam->GetFilm().ColorBlock;
    const float w[4] = {0.5f, 0.4f, 0.6f, 1.0f};
    if (glow) {
      b.HasEffectKernels = 1, b.GlowSize = 1.0f, b.GlowScale = 0.5f, b.GlowThreshold = 1.0f;
      ASSERT_TRUE(b.GlowKernel.BuildRow(9.0f, w));
      b.GlowKernel.Finish();
    }
    if (glare) {
      b.HasEffectKernels = 1, b.GlareSize = 1.0f, b.GlareScale = 0.8f, b.GlareThreshold = 1.5f;
      ASSERT_TRUE(b.GlareKernel.BuildStreaks(10.0f, w, 5.0f, 0.0f, 4));
      b.GlareKernel.Finish();
    }
    if (sharpen) {
      const float s[4] = {0.3f, 0.3f, 0.3f, 0.3f};
      b.HasSharpenKernel = 1, b.SharpenAmount = 0.5f, b.SharpenThreshold = 0.01f;
      ASSERT_TRUE(b.SharpenKernel.BuildRow(6.0f, s));
      b.SharpenKernel.Finish();
    }
  }
  std::vector<float> Run(const FinalImageJobParams& p, int32_t* result = nullptr) {
    float* image = nullptr;
    int32_t stride = 0;
    const int32_t r = test_support::RunWithDeadline(
        "final image job", [&] { return RunFinalImage(cam->GetFilm(), &callback, &image, &stride, p); });
    if (result) *result = r;
    std::vector<float> out;
    if (image) {
      EXPECT_EQ(stride, cam->GetFilm().FinalJob.RowStride);
      for (int32_t y = 0; y < cam->RenderHeight; ++y)
        out.insert(out.end(), image + 4 * size_t(y) * stride, image + 4 * (size_t(y) * stride + cam->RenderWidth));
      PoolFreeIfAny(image);
    }
    return out;
  }
};

// Which stages run, in which order, for a table of set-ups.
TEST_F(FinalImageJobTest, StageSequences) {
  struct Case {
    const char* name;
    int32_t op;
    bool glow, glare, sharpen, denoise, guides, fireflies;
    std::vector<int32_t> stages;
  };
  const std::vector<Case> cases = {
      {"nothing", 4, false, false, false, false, false, false, {1, 14}},
      {"host mapping alone", 0, false, false, false, false, false, false, {1, 5, 14}},
      {"host mapping then tone", 0, false, false, false, false, false, false, {1, 5, 6, 14}},
      {"glare alone", 2, false, true, false, false, false, false, {1, 4, 14}},
      {"glow alone", 2, true, false, false, false, false, false, {1, 2, 3, 14}},
      {"sharpen with host mapping", 0, false, false, true, false, false, false, {1, 5, 7, 8, 9, 14}},
      {"denoise without guides", 1, false, false, false, true, false, false, {1, 12, 13, 14}},
      {"everything", 1, true, true, true, true, true, false, {1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"fireflies", 4, false, false, false, false, false, true, {0, 1, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    Fill();
    PostProcessBlock& b = cam->GetFilm().ColorBlock;
    b.OperatorType = c.op;
    // Under the host's mapping the tone bit stays with the tone stage.
    b.HasToneStage = c.op != 0 || std::string(c.name) == "host mapping then tone";
    Effects(c.glow, c.glare, c.sharpen);
    if (c.fireflies) {
      cam->GetFilm().KeepsTopSamples = 1;
      gSettings.RemoveFireFlies = 0.5f;
    }
    log.guides = c.guides;
    log.stages.clear();
    FinalImageJobParams p = Params(3);
    p.Glow = c.glow, p.Glare = c.glare, p.Sharpen = c.sharpen, p.Denoise = c.denoise;
    p.FireflyBuffers = c.fireflies;
    int32_t result = -1;
    const std::vector<float> picture = Run(p, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(picture.size(), size_t(cam->RenderWidth) * cam->RenderHeight * 4);
    EXPECT_EQ(log.stages, c.stages);
    EXPECT_TRUE(IsFinalImageDone(cam->GetFilm()));
    EXPECT_FALSE(HasFinalImageFailed(cam->GetFilm()));
    ReleaseFinalImage(cam->GetFilm());
    cam.reset();
  }
}

// Each finishing bit reaches exactly one pass.
TEST_F(FinalImageJobTest, FinishingTypeRouting) {
  struct Case {
    int32_t op;
    bool tone, curves, color, glow, glare, sharpen;
    int32_t resolve, glowType, glareType, toneType, sharpenType;
  };
  const Case cases[] = {
      // op  tone   curves color  glow   glare  sharp  res gw gl tn sh
      {2, true, true, true, false, true, false, 4, 0, 3, 0, 0},    // glare takes tone and curves
      {2, true, true, false, true, true, false, 0, 0, 3, 0, 0},    // glare before glow
      {2, true, true, false, true, false, false, 0, 3, 0, 0, 0},   // glow when no glare
      {2, true, true, true, false, false, false, 7, 0, 0, 0, 0},   // else the resolve
      {2, true, true, false, false, true, true, 0, 0, 2, 0, 1},    // curves stay with the sharpen combine
      {0, true, true, false, true, true, false, 0, 0, 0, 3, 0},    // host mapping: the tone stage keeps them
      {0, false, true, true, false, false, true, 4, 0, 0, 0, 1},
      {0, false, false, false, false, false, false, 0, 0, 0, 0, 0},
  };
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << c.op << " glow " << c.glow << " glare " << c.glare << " sharpen "
                                      << c.sharpen);
    PostProcessBlock& b = cam->GetFilm().ColorBlock;
    FreePostProcessResources(b);
    b.HasEffectKernels = b.HasSharpenKernel = 0;
    b.GlowSize = b.GlareSize = 0.0f;
    Effects(c.glow, c.glare, c.sharpen);
    b.OperatorType = c.op;
    b.HasToneStage = c.tone;
    b.HasCurveStage = c.curves;
    b.HasColorStage = c.color;
    FinalImageJobParams p = Params();
    p.Glow = c.glow, p.Glare = c.glare, p.Sharpen = c.sharpen;
    ASSERT_EQ(BeginFinalImage(cam->GetFilm(), p), 0);
    const FinalImageJob& j = cam->GetFilm().FinalJob;
    EXPECT_EQ(j.ResolveType, c.resolve);
    EXPECT_EQ(j.GlowType, c.glowType);
    EXPECT_EQ(j.GlareType, c.glareType);
    EXPECT_EQ(j.ToneType, c.toneType);
    EXPECT_EQ(j.SharpenType, c.sharpenType);
    // Every stage bit exactly once over the passes that run.
    const int32_t wanted = (c.color ? 4 : 0) | (c.tone ? 2 : 0) | (c.curves ? 1 : 0);
    int32_t seen = 0, total = 0;
    for (int32_t t : {j.ResolveType, j.DoGlow ? j.GlowType : 0, j.DoGlare ? j.GlareType : 0, j.ToneType,
                      j.DoSharpen ? j.SharpenType : 0}) {
      seen |= t;
      total += __builtin_popcount(static_cast<unsigned>(t));
    }
    EXPECT_EQ(seen, wanted);
    EXPECT_EQ(total, __builtin_popcount(static_cast<unsigned>(wanted)));
    ReleaseFinalImage(cam->GetFilm());
  }
}

TEST_F(FinalImageJobTest, PictureGeometry) {
  Make();
  struct Case {
    int32_t w, h, stride, padded, pixels;
  };
  const Case cases[] = {
      {1, 5, 8, 8, 40},     // width 1 still gets a stride of 8
      {16, 1, 16, 8, 128},  // the transposed passes need Width x PaddedHeight
      {9, 9, 16, 16, 144},
      {8, 8, 8, 8, 64},
  };
  const int32_t fullW = cam->GetFilm().FilmWidth, fullH = cam->GetFilm().FilmHeight;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
    ASSERT_LE(c.w, fullW);
    ASSERT_LE(c.h, fullH);
    cam->GetFilm().FilmWidth = c.w, cam->GetFilm().FilmHeight = c.h;
    ASSERT_EQ(BeginFinalImage(cam->GetFilm(), Params()), 0);
    const FinalImageJob& j = cam->GetFilm().FinalJob;
    EXPECT_EQ(j.RowStride, c.stride);
    EXPECT_EQ(j.PaddedHeight, c.padded);
    EXPECT_EQ(j.PicturePixels, c.pixels);
    EXPECT_GE(int64_t(j.PicturePixels), int64_t(j.Width) * j.PaddedHeight);
    EXPECT_GE(int64_t(j.PicturePixels), int64_t(j.RowStride) * j.Height);
    test_support::RunWithDeadline("small job", [&] {
      while (!IsFinalImageDone(cam->GetFilm())) StepFinalImage(cam->GetFilm(), &callback);
    });
    ReleaseFinalImage(cam->GetFilm());
  }
  cam->GetFilm().FilmWidth = fullW, cam->GetFilm().FilmHeight = fullH;
}

TEST_F(FinalImageJobTest, HostMappingRowByRowOnThreadZero) {
  Make();
  Fill();
  cam->GetFilm().ColorBlock.OperatorType = 0;
  cam->GetFilm().ColorBlock.HasToneStage = 0;
  float* image = nullptr;
  int32_t stride = 0;
  std::thread::id caller;
  test_support::RunWithDeadline("host mapping", [&] {
    caller = std::this_thread::get_id();
    return cam->RunFinalImage(&callback, &image, &stride, Params(8));  // as the scheduler calls it
  });
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(callback.maps.size(), size_t(cam->RenderHeight));
  for (size_t i = 0; i < callback.maps.size(); ++i) {
    EXPECT_EQ(callback.maps[i].thread, caller);  // thread 0 of the run's team
    EXPECT_EQ(callback.maps[i].pixels, image + 4 * i * size_t(stride));
    EXPECT_EQ(callback.maps[i].count, cam->RenderWidth);
  }
  PoolFreeIfAny(image);
}

TEST_F(FinalImageJobTest, OneAndSixteenThreadsGiveTheSamePicture) {
  Make(61, 45);
  Fill();
  PostProcessBlock& b = cam->GetFilm().ColorBlock;
  Effects(true, true, true);
  b.OperatorType = 1;
  b.ReinhardWhiteInv2 = 0.1f;
  b.HasColorStage = 1;
  b.ColorGain[0] = b.ColorGain[1] = b.ColorGain[2] = b.ColorGain[3] = 1.0f;
  b.WhiteBalance[0] = b.WhiteBalance[1] = b.WhiteBalance[2] = b.WhiteBalance[3] = 1.0f;
  b.Vignette = 0.3f;
  gSettings.NoiseReductionAmount = 0.5f;
  log.guides = true;
  FinalImageJobParams p = Params(1);
  p.Glow = p.Glare = p.Sharpen = p.Denoise = 1;
  const std::vector<float> one = Run(p);
  p.Threads = 16;
  const std::vector<float> sixteen = Run(p);
  ASSERT_FALSE(one.empty());
  ASSERT_EQ(one.size(), sixteen.size());
  EXPECT_EQ(std::memcmp(one.data(), sixteen.data(), one.size() * sizeof(float)), 0);
  EXPECT_EQ(log.runs, 2);
}

// Plain threads stepping one job (as the display task's render threads do)
// hand every item out once: the picture is the one-thread picture.
TEST_F(FinalImageJobTest, ManyThreadsSteppingGiveTheSamePicture) {
  Make(53, 37);
  Fill();
  Effects(true, true, true);
  cam->GetFilm().ColorBlock.OperatorType = 2;  // no host mapping: every plain thread counts as thread 0
  FinalImageJobParams p = Params(1);
  p.Glow = p.Glare = p.Sharpen = 1;
  const std::vector<float> one = Run(p);
  ASSERT_FALSE(one.empty());
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(BeginFinalImage(cam->GetFilm(), p), 0);
    test_support::RunWithDeadline("stepping threads", [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
          while (!IsFinalImageDone(cam->GetFilm())) StepFinalImage(cam->GetFilm(), &callback);
        });
      for (std::thread& t : threads) t.join();
    });
    const FinalImageJob& j = cam->GetFilm().FinalJob;
    ASSERT_NE(j.Image, nullptr);
    for (int32_t y = 0; y < cam->RenderHeight; ++y)
      ASSERT_EQ(std::memcmp(j.Image + 4 * size_t(y) * j.RowStride, one.data() + 4 * size_t(y) * cam->RenderWidth,
                            4 * sizeof(float) * cam->RenderWidth),
                0)
          << "row " << y;
  }
  ReleaseFinalImage(cam->GetFilm());
}

// The blend amount is limited to [0, 1]: above 1 the result is the denoised
// picture, not an overshoot past it.
TEST_F(FinalImageJobTest, BlendAmountIsClamped) {
  Make();
  Fill();
  Effects(true, false, false);  // a copy exists, so stage 13 blends
  struct Case {
    float amount;
    bool denoised;
  };
  for (const Case& c : {Case{1.7f, true}, Case{1.0f, true}, Case{0.0f, false}, Case{-0.5f, false}}) {
    SCOPED_TRACE(c.amount);
    gSettings.NoiseReductionAmount = c.amount;
    FinalImageJobParams p = Params(2);
    p.Glow = p.Denoise = 1;
    const int before = log.runs;
    const std::vector<float> picture = Run(p);
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(log.runs - before, c.denoised ? 1 : 0);
    if (c.denoised) {
      for (float v : picture) ASSERT_NEAR(v, log.denoised, 1e-5f);
    }
  }
  // Half way: the mean of the original and the denoised picture.
  gSettings.NoiseReductionAmount = 0.5f;
  FinalImageJobParams p = Params(2);
  p.Glow = 1;
  const std::vector<float> original = Run(p);
  p.Denoise = 1;
  const std::vector<float> half = Run(p);
  ASSERT_EQ(original.size(), half.size());
  for (size_t i = 0; i < half.size(); ++i) ASSERT_NEAR(half[i], 0.5f * (original[i] + log.denoised), 1e-5f);
}

TEST_F(FinalImageJobTest, StepsOnFailedOrReleasedJobsDoNothing) {
  Make();
  // Denoising asked for while the library is missing: the job fails as a
  // whole and keeps nothing.
  gFinalImageJobHooks = nullptr;
  const uint64_t blocks = PoolBlocksInUse();
  FinalImageJobParams p = Params();
  p.Denoise = 1;
  p.Glow = 1;
  Effects(true, false, false);
  const uint64_t blocksWithKernel = PoolBlocksInUse();
  (void)blocks;
  EXPECT_EQ(BeginFinalImage(cam->GetFilm(), p), 4);
  EXPECT_TRUE(HasFinalImageFailed(cam->GetFilm()));
  EXPECT_TRUE(IsFinalImageDone(cam->GetFilm()));
  EXPECT_EQ(cam->GetFilm().FinalJob.Image, nullptr);
  EXPECT_EQ(cam->GetFilm().FinalJob.Copy, nullptr);
  EXPECT_EQ(cam->GetFilm().FinalJob.Scratch, nullptr);
  EXPECT_EQ(PoolBlocksInUse(), blocksWithKernel);
  const int32_t stage = cam->GetFilm().FinalJob.Stage;
  StepFinalImage(cam->GetFilm(), &callback);
  EXPECT_TRUE(IsFinalImageDone(cam->GetFilm()));
  EXPECT_EQ(cam->GetFilm().FinalJob.Stage, stage);
  float* image = reinterpret_cast<float*>(1);
  int32_t stride = -1;
  EXPECT_EQ(RunFinalImage(cam->GetFilm(), &callback, &image, &stride, p), 4);
  EXPECT_EQ(image, nullptr);
  ShowFinalImage(cam->GetFilm(), &callback);
  EXPECT_TRUE(callback.puts.empty());

  // Released: Failed 1, Done 0, and stepping leaves it so.
  gFinalImageJobHooks = &hooks;
  ASSERT_EQ(BeginFinalImage(cam->GetFilm(), Params()), 0);
  StepFinalImage(cam->GetFilm(), &callback);
  const int32_t next = cam->GetFilm().FinalJob.NextItem;
  ReleaseFinalImage(cam->GetFilm());
  EXPECT_TRUE(HasFinalImageFailed(cam->GetFilm()));
  EXPECT_FALSE(IsFinalImageDone(cam->GetFilm()));
  StepFinalImage(cam->GetFilm(), &callback);
  EXPECT_FALSE(IsFinalImageDone(cam->GetFilm()));
  EXPECT_EQ(cam->GetFilm().FinalJob.NextItem, next);
  EXPECT_EQ(cam->GetFilm().FinalJob.Image, nullptr);

  // Without a callback: result 0 and no picture.
  ASSERT_EQ(BeginFinalImage(cam->GetFilm(), Params()), 0);
  StepFinalImage(cam->GetFilm(), nullptr);
  EXPECT_EQ(cam->GetFilm().FinalJob.NextItem, 0);
  EXPECT_EQ(RunFinalImage(cam->GetFilm(), nullptr, &image, &stride, Params()), 0);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(RunAndShowFinalImage(cam->GetFilm(), nullptr, Params()), 0);
}

TEST_F(FinalImageJobTest, AllocationFailureGivesFourAndLeaksNothing) {
  // A large film, so that its pictures need fresh memory from the system.
  Make(1500, 1000);
  Effects(true, false, true);
  cam->GetFilm().KeepsTopSamples = 1;
  gSettings.RemoveFireFlies = 0.5f;
  FinalImageJobParams p = Params();
  p.Glow = p.Sharpen = p.FireflyBuffers = 1;
  const uint64_t blocks = PoolBlocksInUse();
  const int64_t regions = RegionsBesidesPool();
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_EQ(BeginFinalImage(cam->GetFilm(), p), 4);
  }
  EXPECT_TRUE(HasFinalImageFailed(cam->GetFilm()));
  EXPECT_TRUE(IsFinalImageDone(cam->GetFilm()));
  EXPECT_EQ(PoolBlocksInUse(), blocks);
  EXPECT_EQ(RegionsBesidesPool(), regions);
  // The firefly buffers come first; a picture that cannot be made after
  // them gives them back.
  platform::FailNthAllocation(3);
  const int32_t r = BeginFinalImage(cam->GetFilm(), p);
  platform::FailNthAllocation(0);
  EXPECT_EQ(r, 4);
  EXPECT_EQ(cam->GetFilm().FinalJob.FireflyPrimary, nullptr);
  EXPECT_EQ(PoolBlocksInUse(), blocks);
  EXPECT_EQ(RegionsBesidesPool(), regions);
  // With memory the same set-up works, and its release gives everything back.
  ASSERT_EQ(BeginFinalImage(cam->GetFilm(), p), 0);
  EXPECT_NE(cam->GetFilm().FinalJob.FireflyPrimary, nullptr);
  EXPECT_NE(cam->GetFilm().FinalJob.Scratch, nullptr);
  ReleaseFinalImage(cam->GetFilm());
  EXPECT_EQ(PoolBlocksInUse(), blocks);
}

TEST_F(FinalImageJobTest, DenoiserSetupFailureAndEarlyReleaseFreeTheDenoiser) {
  Make();
  Fill();
  Effects(true, false, false);
  FinalImageJobParams p = Params();
  p.Glow = p.Denoise = 1;
  gSettings.NoiseReductionAmount = 0.5f;
  const uint64_t blocks = PoolBlocksInUse();
  log.failSetup = true;
  EXPECT_EQ(BeginFinalImage(cam->GetFilm(), p), 4);
  EXPECT_EQ(log.setups, 1);
  EXPECT_GE(log.releases, 1);
  EXPECT_EQ(cam->GetFilm().FinalJob.DenoisePending, 0);
  EXPECT_EQ(PoolBlocksInUse(), blocks);

  // Released part way, before the denoiser ran: the release frees it.
  log.failSetup = false;
  ASSERT_EQ(BeginFinalImage(cam->GetFilm(), p), 0);
  EXPECT_EQ(cam->GetFilm().FinalJob.DenoisePending, 1);
  for (int i = 0; i < 5; ++i) StepFinalImage(cam->GetFilm(), &callback);
  EXPECT_LT(cam->GetFilm().FinalJob.Stage, 12);
  const int releases = log.releases;
  ReleaseFinalImage(cam->GetFilm());
  EXPECT_EQ(log.releases, releases + 1);
  EXPECT_EQ(log.runs, 0);
  EXPECT_EQ(cam->GetFilm().FinalJob.DenoisePending, 0);
  EXPECT_EQ(PoolBlocksInUse(), blocks);
}

TEST_F(FinalImageJobTest, ShowSendsTheRowsInsideTheBorder) {
  Make();
  Fill();
  const int32_t w = cam->RenderWidth, h = cam->RenderHeight, border = cam->FilterBorder;
  EXPECT_EQ(RunAndShowFinalImage(cam->GetFilm(), &callback, Params(4)), 0);
  ASSERT_EQ(callback.puts.size(), size_t(h - 2 * border));
  EXPECT_EQ(callback.refreshes, 1);
  for (size_t i = 0; i < callback.puts.size(); ++i) {
    EXPECT_EQ(callback.puts[i].x, cam->RegionX);
    EXPECT_EQ(callback.puts[i].y, cam->RegionY + int32_t(i));
    EXPECT_EQ(callback.puts[i].count, w - 2 * border);
    EXPECT_FALSE(callback.puts[i].map);
  }
  // Stepped by hand: shown only once done; the picture stays with the job.
  callback.puts.clear();
  ASSERT_EQ(BeginFinalImage(cam->GetFilm(), Params()), 0);
  ShowFinalImage(cam->GetFilm(), &callback);
  EXPECT_TRUE(callback.puts.empty());
  test_support::RunWithDeadline("stepping", [&] {
    while (!IsFinalImageDone(cam->GetFilm())) StepFinalImage(cam->GetFilm(), &callback);
  });
  ShowFinalImage(cam->GetFilm(), &callback);
  EXPECT_EQ(callback.puts.size(), size_t(h - 2 * border));
  EXPECT_NE(cam->GetFilm().FinalJob.Image, nullptr);
  // The shown pixels are the picture's.
  const float* first =
      cam->GetFilm().FinalJob.Image + 4 * (size_t(border) * cam->GetFilm().FinalJob.RowStride + border);
  EXPECT_EQ(std::memcmp(callback.puts[0].first, first, 4 * sizeof(float)), 0);
}

// --- The real denoiser binding, through the stand-in library ----------------

#ifdef VEMO_DENOISER_STANDIN
class FinalImageDenoiserTest : public FinalImageJobTest {
 protected:
  void SetUp() override {
    FinalImageJobTest::SetUp();
    gFinalImageJobHooks = nullptr;
    scope_ = std::make_unique<filmtest::DenoiserScope>();
    ASSERT_TRUE(scope_->LoadStandin());
    gSettings.NoiseFilterType = 1;
  }
  void TearDown() override {
    FinalImageJobTest::TearDown();
    scope_.reset();
  }
  StandinReport Report() const { return scope_->control.Report(); }
  void setMode_(int mode) const { scope_->control.setMode(mode); }

  std::unique_ptr<filmtest::DenoiserScope> scope_;
};

TEST_F(FinalImageDenoiserTest, RunsTheLibraryOnceAndLetsEverythingGo) {
  Make();
  Fill();
  FinalImageJobParams p = Params(1);
  const std::vector<float> plain = Run(p);
  ASSERT_FALSE(plain.empty());
  p.Denoise = 1;
  p.HighQuality = 1;
  // The identity denoiser blended half way gives the colours back (the
  // filter neither reads nor writes the fourth lane).
  gSettings.NoiseReductionAmount = 0.5f;
  const std::vector<float> same = Run(p);
  ASSERT_EQ(same.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    if (i % 4 != 3) {
      ASSERT_EQ(same[i], plain[i]) << i;
    }
  }
  StandinReport r = Report();
  EXPECT_EQ(r.ExecuteCount, 1);
  EXPECT_EQ(r.Errors, 0);
  EXPECT_EQ(r.DeviceType, 1);
  EXPECT_EQ(r.NumThreads, 1);
  EXPECT_EQ(r.Quality, 5);
  EXPECT_EQ(r.LiveDevices + r.LiveFilters + r.LiveBuffers, 0);

  // A blurring denoiser on one thread and on eight gives one picture.
  setMode_(kStandinBlur);
  gSettings.NoiseReductionAmount = 1.0f;
  const std::vector<float> one = Run(p);
  p.Threads = 8;
  const std::vector<float> eight = Run(p);
  EXPECT_NE(one, plain);
  EXPECT_EQ(one, eight);
  r = Report();
  EXPECT_EQ(r.ExecuteCount, 3);
  EXPECT_EQ(r.NumThreads, 8);
  EXPECT_EQ(r.LiveDevices + r.LiveFilters + r.LiveBuffers, 0);
}

TEST_F(FinalImageDenoiserTest, FailingDeviceFailsTheJobAndKeepsNothing) {
  Make();
  Fill();
  FinalImageJobParams p = Params(2);
  p.Denoise = p.Glow = 1;
  Effects(true, false, false);
  gSettings.NoiseReductionAmount = 0.5f;
  const uint64_t blocks = PoolBlocksInUse();
  for (int mode : {kStandinFailDevice, kStandinFailFilter}) {
    SCOPED_TRACE(mode);
    setMode_(mode);
    int32_t result = 0;
    EXPECT_TRUE(Run(p, &result).empty());
    EXPECT_EQ(result, 4);
    EXPECT_TRUE(HasFinalImageFailed(cam->GetFilm()));
    EXPECT_TRUE(IsFinalImageDone(cam->GetFilm()));
    EXPECT_EQ(PoolBlocksInUse(), blocks);
    const StandinReport r = Report();
    EXPECT_EQ(r.LiveDevices + r.LiveFilters + r.LiveBuffers, 0);
  }
  // Released before the denoiser ran: the library's objects go too.
  setMode_(kStandinIdentity);
  ASSERT_EQ(BeginFinalImage(cam->GetFilm(), p), 0);
  EXPECT_GT(Report().LiveBuffers, 0);
  StepFinalImage(cam->GetFilm(), &callback);
  ReleaseFinalImage(cam->GetFilm());
  const StandinReport r = Report();
  EXPECT_EQ(r.ExecuteCount, 0);
  EXPECT_EQ(r.LiveDevices + r.LiveFilters + r.LiveBuffers, 0);
}
#endif

}  // namespace
