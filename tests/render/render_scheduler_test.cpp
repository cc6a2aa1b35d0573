// The render scheduler driven end to end through the landed perspective
// camera and film, with fake kernel forms in the dispatcher's table.
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfFrameBuffer.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VemoTracer/camera/CameraSampler_Perspective.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/film/Film.h"
#include "VemoTracer/film/FilmChannelRows.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/RenderScheduler.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "VemoTracer/render/TraceKernel.h"
#include "platform/Thread.h"
#include "platform/Utf.h"
#include "platform/VirtualMemory.h"
#include "shared/interfaces/NullRenderCallback.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/util/TempFolder.h"

namespace {

constexpr int32_t kW = 24, kH = 16, kRays = 2, kMaxPasses = 64;

// What the fake kernels see and do; the table takes plain functions.
struct FakeKernel {
  CameraSampler* camera = nullptr;
  RenderScheduler* scheduler = nullptr;
  std::vector<std::atomic<int32_t>> counts = std::vector<std::atomic<int32_t>>(kMaxPasses * kW * kH);
  float value = 0.25f;
  bool hashed = false;
  std::atomic<int64_t> calls{0};
  int64_t stopAfter = -1;
  std::atomic<int32_t> csrWithoutFlush{0};
  std::mutex m;
  std::vector<std::pair<int32_t, std::vector<int>>> affinities;
  bool recordAffinity = false;
};
FakeKernel* gFake = nullptr;

float HashValue(const CameraRay& r) {
  uint64_t h = r.rngStartState[0] * 0x9e3779b97f4a7c15ull ^ (uint64_t(r.pixelCol) << 32 | uint32_t(r.pixelRow));
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return float(h >> 40) / float(1 << 24);
}

void FakeForm(PathState& path, PathResult& result, bool, int32_t) {
  FakeKernel& f = *gFake;
  const CameraRay& ray = path.ray;
  const int32_t pass = f.camera->GetPassIndex();
  if (pass >= 0 && pass < kMaxPasses && ray.pixelCol >= 0 && ray.pixelCol < kW && ray.pixelRow >= 0 &&
      ray.pixelRow < kH)
    f.counts[(pass * kH + ray.pixelRow) * kW + ray.pixelCol].fetch_add(1, std::memory_order_relaxed);
  const float v = f.hashed ? HashValue(ray) : f.value;
  result.main.radiance = Spectrum8(v, v, v, 0, 0, 0, 0, 0);
  path.workspace->passRayCount = 1;
  constexpr uint32_t kBits = 0x8040;
  if ((_mm_getcsr() & kBits) != kBits) f.csrWithoutFlush.fetch_add(1);
  if (f.recordAffinity) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    std::lock_guard<std::mutex> lock(f.m);
    f.affinities.emplace_back(omp_get_thread_num(), cpus);
  }
  const int64_t n = f.calls.fetch_add(1) + 1;
  if (n == f.stopAfter) f.scheduler->RequestStop();
}

// Installs the fake in every form for the life of the scope.
struct KernelScope {
  TraceKernelFn saved[kTraceKernelForms];
  explicit KernelScope(TraceKernelFn fn) {
    for (int i = 0; i < kTraceKernelForms; ++i) saved[i] = gTraceKernels[i], gTraceKernels[i] = fn;
  }
  ~KernelScope() {
    for (int i = 0; i < kTraceKernelForms; ++i) gTraceKernels[i] = saved[i];
  }
};

class RecordingCallback : public NullRenderCallback {
 public:
  std::mutex m;
  std::vector<std::u16string> info;
  std::vector<int32_t> codes;
  std::vector<ProgressInfo> progress;
  int32_t rowsPut = 0;
  int32_t badRows = 0;
  int32_t displayMode = 0;
  bool refuseStart = false;
  std::function<bool(int32_t*)> poll;

  bool OnProgress(const ProgressInfo* p) override {
    std::lock_guard<std::mutex> lock(m);
    progress.push_back(*p);
    return !(refuseStart && p->Phase == kProgressPhaseStart);
  }
  bool PollAbort(int32_t* state) override {
    *state = 0;
    return poll ? poll(state) : false;
  }
  int32_t GetDisplayMode() override { return displayMode; }
  void SetStatusCode(int32_t code, bool) override {
    std::lock_guard<std::mutex> lock(m);
    codes.push_back(code);
  }
  void PutPixels(int32_t, int32_t, int32_t count, const float*, bool) override {
    std::lock_guard<std::mutex> lock(m);
    ++rowsPut;
    if (count != kW) ++badRows;
  }
  void ReportInfo(const char16_t* text, int32_t, int64_t) override {
    std::lock_guard<std::mutex> lock(m);
    info.emplace_back(text);
  }
  bool Logged(const std::u16string& text) {
    std::lock_guard<std::mutex> lock(m);
    for (const auto& line : info)
      if (line.find(text) != std::u16string::npos) return true;
    return false;
  }
};

struct RenderFixture {
  camtest::SettingsScope scope;
  FakeKernel fake;
  KernelScope kernels{FakeForm};
  std::unique_ptr<CameraSampler> camera;
  std::unique_ptr<RenderScheduler> scheduler;
  RecordingCallback log;

  // A perspective camera unless `noProjection`: the base camera has no
  // buckets, so its passes trace nothing.
  explicit RenderFixture(bool noProjection = false, const std::function<void()>& settings = {}) {
    camtest::PlainFilter();
    gSettings.ImageSizeX = kW;
    gSettings.ImageSizeY = kH;
    gSettings.RaysPerPixel = kRays;
    gSettings.MaxIterations = 2;
    gSettings.MaxTime = 0;
    gSettings.AvrNoise = 100.0f;
    gSettings.SaveJPEG = gSettings.SaveTIFF = gSettings.SaveEXR = 0;
    gSettings.NoAffinityMask = 1;
    gSettings.EnableCaustics = 0;
    gSettings.EmitterAdaptation = gSettings.PathAdaptation = 0;
    gSettings.ImageAdaptationInterval = 8;
    gSettings.PollMode = 1;
    gSettings.NumEmitterSamples = 1;
    gFrame.ClampAAScaled = 1e30f;
    gFrame.SpectralMode = 0;
    if (settings) settings();
    auto record = camtest::MakeRecord();
    int32_t level = 0;
    if (noProjection)
      camera = std::make_unique<camtest::TestCameraSampler>(*record, gSettings.Channels, 0, &level, true);
    else
      camera = std::make_unique<CameraSampler_Perspective>(*record, gSettings.Channels, 0, &level, true);
    scheduler = std::make_unique<RenderScheduler>(nullptr);
    scheduler->cameraOverride = camera.get();
    fake.camera = camera.get();
    fake.scheduler = scheduler.get();
    gFake = &fake;
    gVemoLog.SetCallback(&log);
  }
  ~RenderFixture() {
    gVemoLog.SetCallback(nullptr);
    gFake = nullptr;
  }

  int32_t Count(int32_t pass, int32_t x, int32_t y) const { return fake.counts[(pass * kH + y) * kW + x].load(); }
  std::vector<float> Row(int32_t y) const {
    std::vector<float> row(size_t(camera->GetFilm().FilmWidth16) * 4 + 64, -1.0f);
    camera->ResolveRowsAlt(row.data(), -1, y, {.ApplyColorGain = false});
    return row;
  }
};

// Each pixel gets exactly its samples in every pass whatever the team size,
// and a deterministic kernel gives the same image on 1, 3 or 16 threads.
TEST(RenderScheduler, EveryPixelGetsItsSamplesAndTheImageIsTheSameOnAnyTeam) {
  std::vector<std::vector<float>> reference;
  for (int32_t threads : {1, 3, 16}) {
    SCOPED_TRACE(threads);
    RenderFixture f;
    f.fake.hashed = true;
    ASSERT_EQ(f.scheduler->Run(threads, nullptr, false, false), 0);
    EXPECT_EQ(f.scheduler->passNumber, 1);
    int32_t wrong = 0;
    for (int32_t pass = 0; pass < 2; ++pass)
      for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) wrong += f.Count(pass, x, y) != kRays;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(f.fake.calls.load(), int64_t(2) * kRays * kW * kH);
    EXPECT_EQ(f.fake.csrWithoutFlush.load(), 0);
    std::vector<std::vector<float>> image;
    for (int32_t y = 0; y < kH; ++y) image.push_back(f.Row(y));
    if (reference.empty()) {
      reference = image;
      continue;
    }
    for (int32_t y = 0; y < kH; ++y)
      for (int32_t x = 0; x < kW * 4; ++x)
        ASSERT_NEAR(image[y][x], reference[y][x], 1e-5f * std::max(1.0f, std::fabs(reference[y][x]))) << x << "," << y;
  }
}

// A team smaller than asked (a render started inside a parallel region
// gets one thread) renders every sample as well.
TEST(RenderScheduler, SmallerTeamThanAskedRendersRight) {
  RenderFixture f;
  int32_t level = -1;
  const int saved = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    level = f.scheduler->Run(8, nullptr, false, false);
  }
  omp_set_max_active_levels(saved);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(f.fake.calls.load(), int64_t(2) * kRays * kW * kH);
}

TEST(RenderScheduler, ConstantKernelResolvesToItsValueAndIsSaved) {
  testutil::TempFolder dir;
  RenderFixture f(false, [&] {
    gSettings.SaveEXR = 1;
    gSettings.HalfPrecision = 0;
    gSettings.FrameNumber = 3;
    gSettings.RemoveFireFlies = -1.0f;
    gSettings.NoiseReductionAmount = 0.0f;
    platform::Utf8ToUtf16(dir.Path(), gSettings.OutputPath, 384);
    platform::Utf8ToUtf16("constant_%frame", gSettings.OutputName, 64);
  });
  ASSERT_EQ(f.scheduler->Run(4, nullptr, false, false), 0);
  for (int32_t y = 0; y < kH; ++y) {
    const std::vector<float> row = f.Row(y);
    for (int32_t x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(row[4 * x + c], 0.25f, 1e-6f) << x << "," << y;
  }
  const std::string path = dir.File("constant_3.exr");
  ASSERT_TRUE(std::filesystem::exists(path));
  Imf::InputFile in(path.c_str());
  const Imath::Box2i box = in.header().dataWindow();
  const int32_t w = box.max.x - box.min.x + 1, h = box.max.y - box.min.y + 1;
  ASSERT_EQ(w, kW);
  ASSERT_EQ(h, kH);
  std::vector<float> red(size_t(w) * h, -1.0f);
  Imf::FrameBuffer fb;
  fb.insert("R", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(red.data()), sizeof(float), sizeof(float) * w));
  in.setFrameBuffer(fb);
  in.readPixels(box.min.y, box.max.y);
  // The file carries the camera's exposure; the film itself holds the value.
  const float want = 0.25f * f.camera->GetExposureScale();
  for (float v : red) ASSERT_NEAR(v, want, 1e-4f * want);
}

// The jobs of a final render come in the order of the end-of-pass rules:
// image adaptation after passes 7, 15, ...; the noise estimate after 3, 11,
// ...; one display, between an update and a pass end, once thread 0 has read
// the host's changed selection.
TEST(RenderScheduler, JobsComeInTheirOrder) {
  RenderFixture f(false, [] {
    gSettings.MaxIterations = 9;
    gSettings.UseImageNoiseAdaptation = 1;
  });
  f.log.displayMode = 1;
  std::vector<JobKind> kinds;
  f.scheduler->jobCompleted = [](JobKind k, void* c) { static_cast<std::vector<JobKind>*>(c)->push_back(k); };
  f.scheduler->jobCompletedContext = &kinds;
  ASSERT_EQ(f.scheduler->Run(3, &f.log, false, false), 0);
  using K = JobKind;
  std::vector<K> want;
  for (int32_t pass = 0; pass < 9; ++pass) {
    want.push_back(K::TracePass);
    if (pass == 8) break;
    if (pass == 7) want.push_back(K::ImageAdaptation);
    else if (pass == 3) want.push_back(K::NoiseEstimate);
    want.push_back(K::AdaptationUpdate);
    want.push_back(K::PassEnd);
  }
  std::vector<K> withoutDisplay;
  int32_t displays = 0;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] != K::Display) {
      withoutDisplay.push_back(kinds[i]);
      continue;
    }
    ++displays;
    ASSERT_TRUE(i > 0 && i + 1 < kinds.size());
    EXPECT_EQ(kinds[i - 1], K::AdaptationUpdate);
    EXPECT_EQ(kinds[i + 1], K::PassEnd);
  }
  EXPECT_EQ(withoutDisplay, want);
  EXPECT_EQ(displays, 1);
  // The display job's rows (no border), then the edit loop's first and last
  // pictures.
  EXPECT_EQ(f.log.rowsPut, 3 * kH);
  EXPECT_EQ(f.log.badRows, 0);
  // The start notification, then one report per pass end.
  ASSERT_EQ(f.log.progress.size(), 9u);
  EXPECT_EQ(f.log.progress.front().Phase, kProgressPhaseStart);
  EXPECT_EQ(f.log.progress.back().PassesDone, 8);
}

TEST(RenderScheduler, SilentDisplayStillEndsThePass) {
  RenderFixture f(false, [] { gSettings.SilentRender = 1; });
  f.log.displayMode = 1;
  std::vector<JobKind> kinds;
  f.scheduler->jobCompleted = [](JobKind k, void* c) { static_cast<std::vector<JobKind>*>(c)->push_back(k); };
  f.scheduler->jobCompletedContext = &kinds;
  ASSERT_EQ(f.scheduler->Run(2, &f.log, false, false), 0);
  EXPECT_EQ(f.log.rowsPut, 2 * kH);  // only the edit loop's two pictures
  const auto display = std::find(kinds.begin(), kinds.end(), JobKind::Display);
  ASSERT_NE(display, kinds.end());
  ASSERT_NE(display + 1, kinds.end());
  EXPECT_EQ(display[1], JobKind::PassEnd);
}

struct StopCase {
  const char* name;
  std::function<void()> settings;
  std::function<void(RenderFixture&)> arm;
  int32_t level;
  const char16_t* message;
  bool noProjection = false;
};

TEST(RenderScheduler, StopRules) {
  const StopCase cases[] = {
      {"time (quick preview: a quarter)",
       [] {
         gSettings.MaxIterations = 0;
         gSettings.MaxTime = 1;
         gSettings.DraftMode = 1;
       },
       {}, 0, u"Render Sheduller: tracing finished by time"},
      {"passes", [] { gSettings.MaxIterations = 3; }, {}, 0,
       u"Render Sheduller: tracing finished by number of passes"},
      {"signal to noise",
       [] {
         gSettings.MaxIterations = 50;
         gSettings.AvrNoise = 0.0f;
         gSettings.MinNoise = -1.0f;
       },
       {}, 0, u"Render Sheduller: tracing finished by SNR"},
      {"keep refining turns the SNR rule off",
       [] {
         gSettings.MaxIterations = 6;
         gSettings.AvrNoise = 0.0f;
         gSettings.MinNoise = -1.0f;
         gSettings.UseImageNoiseAdaptation = 1;
         gSettings.EnableBlueNoiseTail = 1;
       },
       [](RenderFixture&) { gSettings.UseSubKernels = 1; }, 0,
       u"Render Sheduller: tracing finished by number of passes"},
      {"cancel poll",
       [] {
         gSettings.MaxIterations = 0;
         gSettings.MaxTime = 60;
       },
       [](RenderFixture& f) { f.log.poll = [](int32_t* s) { return *s = 0, true; }; }, 5,
       u"Render Sheduller: tracing canceled by user"},
      {"stop-after-pass poll",
       [] {
         gSettings.MaxIterations = 0;
         gSettings.MaxTime = 60;
       },
       [](RenderFixture& f) { f.log.poll = [](int32_t* s) { return *s = 1, true; }; }, 5,
       u"Render Sheduller: tracing stopped by user"},
      {"StopRender",
       [] {
         gSettings.MaxIterations = 0;
         gSettings.MaxTime = 60;
       },
       [](RenderFixture& f) { f.fake.stopAfter = 3 * kW * kH; }, 5, u"Render Sheduller: tracing canceled by user"},
      {"empty pass", {}, {}, 0, u"Render Sheduller: tracing finished because no rays were traced during a pass",
       true},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    RenderFixture f(c.noProjection, c.settings);
    if (c.arm) c.arm(f);
    EXPECT_EQ(f.scheduler->Run(3, &f.log, false, false), c.level);
    EXPECT_TRUE(f.log.Logged(c.message));
  }
}

// A render stopped before it traced anything leaves the files of earlier
// renders alone; one stopped after it traced saves what it has.
TEST(RenderScheduler, StoppedRendersSaveOnlyWhatTheyTraced) {
  testutil::TempFolder dir;
  auto settings = [&] {
    gSettings.SaveEXR = 1;
    platform::Utf8ToUtf16(dir.Path(), gSettings.OutputPath, 384);
    platform::Utf8ToUtf16("kept", gSettings.OutputName, 64);
  };
  {
    RenderFixture f(false, settings);
    f.log.refuseStart = true;
    EXPECT_EQ(f.scheduler->Run(2, &f.log, false, false), 5);
    EXPECT_EQ(f.fake.calls.load(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("kept.exr")));
  {
    RenderFixture f(false, settings);
    f.fake.stopAfter = 1;
    EXPECT_EQ(f.scheduler->Run(2, nullptr, false, false), 5);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.File("kept.exr")));
}

// Interactive calls render one pass each and continue the pass count; a
// restart begins again at pass 0 with a cleared film.
TEST(RenderScheduler, InteractiveCallsRenderOnePassEach) {
  RenderFixture f(false, [] { gSettings.MaxIterations = 0; });
  for (int32_t call = 0; call < 3; ++call) {
    ASSERT_EQ(f.scheduler->Run(2, &f.log, true, call == 0), 0);
    EXPECT_EQ(f.scheduler->passNumber, call + 1);
  }
  EXPECT_EQ(f.Count(2, 5, 5), kRays);
  EXPECT_TRUE(f.log.progress.empty());  // an interactive render reports no progress
  ASSERT_EQ(f.scheduler->Run(2, &f.log, true, true), 0);
  EXPECT_EQ(f.scheduler->passNumber, 1);
}

// Allocation failures anywhere end the render at level 4 (or let it finish
// through a fallback); nothing hangs or crashes.
TEST(RenderScheduler, InjectedAllocationFailuresEndAtLevelFour) {
  for (uint64_t n = 1; n <= 24; ++n) {
    SCOPED_TRACE(n);
    RenderFixture f;
    platform::FailNthAllocation(n);
    const int32_t level = f.scheduler->Run(4, nullptr, false, false);
    platform::FailNthAllocation(0);
    EXPECT_TRUE(level == 0 || level == 4) << level;
  }
}

// After a final render the calling thread has its affinity, priority and
// floating-point modes back; each worker ran pinned to the processor its
// number and the shift name, and every kernel call ran flush-to-zero.
TEST(RenderScheduler, ThreadsArePinnedDuringTheRenderAndGivenBackAfter) {
  RenderFixture f(false, [] {
    gSettings.NoAffinityMask = 0;
    gSettings.AffinityShift = 60;
    gSettings.LowPriority = -1;
  });
  f.fake.recordAffinity = true;
  cpu_set_t before, after;
  sched_getaffinity(0, sizeof(before), &before);
  const int niceBefore = getpriority(PRIO_PROCESS, 0);
  const unsigned csrBefore = _mm_getcsr();
  ASSERT_EQ(f.scheduler->Run(8, nullptr, false, false), 0);
  sched_getaffinity(0, sizeof(after), &after);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), niceBefore);
  EXPECT_EQ(_mm_getcsr(), csrBefore);
  EXPECT_EQ(f.fake.csrWithoutFlush.load(), 0);
  ASSERT_FALSE(f.fake.affinities.empty());
  for (const auto& [thread, cpus] : f.fake.affinities) {
    ASSERT_EQ(cpus.size(), 1u) << thread;
    EXPECT_EQ(cpus[0], platform::AllowedProcessor(60 + thread)) << thread;
  }
}

// The sample clamp keeps an RGB sample's hue and zeroes what is not a
// positive finite value.
TEST(RenderScheduler, SampleClampKeepsHue) {
  const float nan = std::nanf("");
  const struct {
    Spectrum8 in;
    bool spectral;
    Spectrum8 out;
  } cases[] = {
      {Spectrum8(4, 2, 1, 9, 9, 9, 9, 9), false, Spectrum8(2, 1, 0.5f, 9, 9, 9, 9, 9)},
      {Spectrum8(1, 0.5f, 0.25f, 0, 0, 0, 0, 0), false, Spectrum8(1, 0.5f, 0.25f, 0, 0, 0, 0, 0)},
      {Spectrum8(4, 2, 1, 3, -1, nan, 2e30f, 0.5f), true, Spectrum8(2, 2, 1, 2, 0, 0, 2, 0.5f)},
      {Spectrum8(nan, -1, 1, 1, 1, 1, 1, 1), false, Spectrum8(0, 0, 1, 1, 1, 1, 1, 1)},
  };
  for (const auto& c : cases) {
    const Spectrum8 got = ClampSampleValue(c.in, 2.0f, c.spectral);
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << i;
  }
}

TEST(ThreadWorkspace, PassFlagsFollowTheSettings) {
  camtest::SettingsScope scope;
  auto record = camtest::MakeRecord();
  int32_t level = 0;
  CameraSampler_Perspective camera(*record, gSettings.Channels, 0, &level, true);
  ThreadWorkspace* ws = CreateThreadWorkspace(&camera);
  ASSERT_NE(ws, nullptr);
  const struct {
    int32_t spectral, gi2aa, force, material;
    int32_t wantLanes, wantSplits, wantMaterial;
  } cases[] = {
      {0, 0, 0, 7, 3, 1, -1}, {1, 20, 1, 7, 8, 16, 7}, {0, 4, 0, 3, 3, 4, -1}, {1, -3, 1, -1, 8, 1, -1}};
  for (const auto& c : cases) {
    gFrame.SpectralMode = c.spectral;
    gSettings.GI2AA = c.gi2aa;
    gSettings.ForceStartingMedium = c.force;
    gSettings.StartingVolumetricMaterial = c.material;
    ws->InitFlags(5, &camera);
    int32_t lanes = 0;
    for (int32_t m : ws->laneMask) lanes += m == -1;
    EXPECT_EQ(lanes, c.wantLanes);
    EXPECT_EQ(ws->laneMask[2], -1);
    EXPECT_EQ(ws->splitCount, c.wantSplits);
    EXPECT_EQ(ws->startingMediumMaterial, c.wantMaterial);
    EXPECT_EQ(ws->threadIndex, 5);
    EXPECT_EQ(ws->layerStack.capacity, kLayerStackCapacity);
  }
  // The record lists start with room for their records; the splat lists
  // have none until their records exist.
  EXPECT_EQ(ws->surfaceRecords.capacity, kRecordListStartCapacity);
  EXPECT_EQ(ws->spheres.capacity, kRecordListStartCapacity);
  DestroyThreadWorkspace(ws);
}

// The dispatcher's form choice: spectral mode picks the odd forms, emitter
// sampling the upper pair, and resumed paths never sample emitters.
TEST(TraceKernel, DispatcherPicksTheFormAndMasksTheLanes) {
  camtest::SettingsScope scope;
  static int picked = -1;
  static float seenLane5 = -1.0f;
  TraceKernelFn forms[kTraceKernelForms];
  forms[0] = [](PathState& p, PathResult&, bool, int32_t) { picked = 0, seenLane5 = p.ray.throughput[5]; };
  forms[1] = [](PathState& p, PathResult&, bool, int32_t) { picked = 1, seenLane5 = p.ray.throughput[5]; };
  forms[2] = forms[3] = forms[4] = forms[5] = [](PathState&, PathResult&, bool, int32_t) { picked = 99; };
  forms[6] = [](PathState& p, PathResult&, bool, int32_t) { picked = 6, seenLane5 = p.ray.throughput[5]; };
  forms[7] = [](PathState& p, PathResult&, bool, int32_t) { picked = 7, seenLane5 = p.ray.throughput[5]; };
  TraceKernelFn saved[kTraceKernelForms];
  std::copy(gTraceKernels, gTraceKernels + kTraceKernelForms, saved);
  std::copy(forms, forms + kTraceKernelForms, gTraceKernels);
  ThreadWorkspace* ws = CreateThreadWorkspace(nullptr);
  ASSERT_NE(ws, nullptr);
  PathState& path = ws->pathRecords[0];
  const struct {
    int32_t spectral, emitterSamples;
    bool cameraPath;
    int want;
    float lane5;
  } cases[] = {{0, 1, true, 6, 0}, {1, 1, true, 7, 1}, {0, 0, true, 0, 0},
               {1, 0, true, 1, 1}, {0, 4, false, 0, 0}, {1, 4, false, 1, 1}};
  for (const auto& c : cases) {
    gFrame.SpectralMode = c.spectral;
    gSettings.NumEmitterSamples = c.emitterSamples;
    ws->InitFlags(0, nullptr);
    for (float& t : path.ray.throughput) t = 1.0f;
    ws->passRayCount = 77;
    DispatchTraceKernel(path, ws->results[0], c.cameraPath);
    EXPECT_EQ(picked, c.want);
    EXPECT_EQ(seenLane5, c.lane5);
    EXPECT_EQ(ws->passRayCount, 0);
  }
  std::copy(saved, saved + kTraceKernelForms, gTraceKernels);
  DestroyThreadWorkspace(ws);
}

// The caustic chain of a resumed path: with caustic radiance proportional to
// the chain value, every state's contribution, accepted or rejected, is
// weighted back to the deferred path's own value, so the chain hands in
// exactly the path's caustic energy; with a constant value it also hands in
// exactly the path's film weight.
constexpr float kCausticScale = 0.5f;
bool gConstantChain = false;

float ChainValue(const CameraRay& r) {
  if (gConstantChain) return 1.2f;
  uint64_t h = uint64_t(uint32_t(r.pixelCol)) << 32 | uint32_t(r.pixelRow);
  h ^= uint64_t(std::bit_cast<uint32_t>(r.filmU)) * 0x9e3779b97f4a7c15ull;
  h ^= uint64_t(std::bit_cast<uint32_t>(r.filmV)) * 0xbf58476d1ce4e5b9ull;
  h ^= h >> 31;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 29;
  return 1.0f + 0.25f * float(h >> 40) / float(1 << 24);
}

void ChainForm(PathState& path, PathResult& result, bool, int32_t) {
  const float g = ChainValue(path.ray);
  result.resultFlags = kResultAnyEvent | kResultCaustic;
  result.eventBits = 1;
  result.caustic.chainValue = g;
  result.caustic.causticRadiance = Spectrum8(kCausticScale * g, kCausticScale * g, kCausticScale * g, 0, 0, 0, 0, 0);
  path.workspace->passRayCount = 1;
}

TEST(RenderScheduler, ResumedPathHandsInExactlyItsCausticEnergy) {
  for (bool constant : {false, true}) {
    SCOPED_TRACE(constant ? "constant chain value" : "varying chain value");
    gConstantChain = constant;
    RenderFixture f(false, [] {
      gSettings.ImageSizeX = 400;
      gSettings.ImageSizeY = 400;
      gSettings.GI2AA = 1;
      gSettings.EnableDOF = 0;
    });
    KernelScope chain(ChainForm);
    CameraSampler& cam = *f.camera;
    cam.SetPassInfo(0, 1, 0, 2);
    cam.ResetBuckets();
    ThreadWorkspace* ws = CreateThreadWorkspace(&cam);
    ASSERT_NE(ws, nullptr);
    ws->InitFlags(0, &cam);
    // A camera ray in the middle of the image.
    DeferredPathRecord R{};
    bool found = false;
    for (Bucket* slot = nullptr; !found;) {
      const int32_t n = cam.TraceBucket(ws->rays.Rays, kRayBatchCapacity, &slot, &ws->batchSideOutput);
      if (n == 0 && !slot) break;
      if (n == 0) slot = nullptr;
      for (int32_t i = 0; i < n && !found; ++i) {
        found = ws->rays.Rays[i].pixelCol == 200 && ws->rays.Rays[i].pixelRow == 200;
        if (found) R.ray = ws->rays.Rays[i];
      }
    }
    ASSERT_TRUE(found);
    R.causticBlock.deferredSplits = 1;
    R.eventBits = 1;
    R.resultFlags = kResultAnyEvent | kResultCaustic;
    // The chain starts from the value of its own sample traced again.
    CameraRay again;
    const FixedSampleRecord zero{};
    ASSERT_TRUE(cam.TracePixel(R.ray, &again, &ws->pixelSideOutput, zero, nullptr));
    R.chainValue = ChainValue(again);
    cam.ClearFilm(false, false);

    constexpr int32_t kBudget = 32;
    int64_t rays = 0, started = 0;
    f.scheduler->ResumeDeferredPath(R, ws, &rays, &started, ws->pathRecords[0], kBudget);
    EXPECT_EQ(started, kBudget);
    EXPECT_EQ(rays, kBudget);
    const Film& film = cam.GetFilm();
    double colour = 0, weight = 0;
    for (int half = 0; half < 2; ++half) {
      const float* p = film.Channel(-1)->PrimaryBuffers[half].Floats();
      if (!p) continue;
      for (uint64_t i = 0; i < film.PixelCount; ++i) colour += p[4 * i], weight += p[4 * i + 3];
    }
    EXPECT_NEAR(colour, kCausticScale * R.chainValue, 1e-5 * colour);
    if (constant) {
      EXPECT_NEAR(weight, 1.0, 1e-5);
    }
    DestroyThreadWorkspace(ws);
  }
}

// Camera paths that the kernel defers wait for the end of the camera
// batches and are then resumed as chains whose budget is a quarter of the
// camera paths per deferred path: 768 paths, 2 deferred, 96 steps each (a
// step whose pixel leaves the region is not traced).
TEST(RenderScheduler, DeferredPathsAreResumedAfterTheBatches) {
  static std::atomic<int32_t> deferred{0}, resumed{0};
  deferred = resumed = 0;
  RenderFixture f(false, [] {
    gSettings.MaxIterations = 1;
    gSettings.GI2AA = 1;
  });
  KernelScope chain(ChainForm);
  gConstantChain = true;
  gTraceKernels[6] = [](PathState& path, PathResult& result, bool, int32_t) {
    if (path.ray.pixelCol == 5 && path.ray.pixelRow == 5) {
      ChainForm(path, result, false, 0);
      result.caustic.deferredMark = 1;
      result.caustic.deferredSplits = 1;
      deferred.fetch_add(1);
    }
  };
  gTraceKernels[0] = [](PathState& path, PathResult& result, bool, int32_t) {
    ChainForm(path, result, false, 0);
    resumed.fetch_add(1);
  };
  ASSERT_EQ(f.scheduler->Run(3, nullptr, false, false), 0);
  EXPECT_EQ(deferred.load(), kRays);
  EXPECT_GT(resumed.load(), kRays * 16);
  EXPECT_LE(resumed.load(), kRays * 96);
}

// A deferred path that the list cannot take (no memory to grow it) goes to
// the film at once with its caustic energy instead of being lost.
TEST(RenderScheduler, DeferredPathWithoutRoomIsHandedInAtOnce) {
  static std::atomic<int32_t> deferred{0};
  deferred = 0;
  RenderFixture f(false, [] {
    gSettings.MaxIterations = 1;
    gSettings.GI2AA = 1;
  });
  KernelScope chain(ChainForm);
  gConstantChain = true;
  gTraceKernels[6] = [](PathState& path, PathResult& result, bool, int32_t) {
    if (path.ray.pixelCol != 5 || path.ray.pixelRow != 5) return;
    ChainForm(path, result, false, 0);
    result.caustic.deferredMark = 1;
    result.caustic.deferredSplits = 1;
    // The first deferral finds the list without room and no memory to grow it.
    if (deferred.fetch_add(1) == 0) platform::FailNthAllocation(1);
  };
  // Resumed chains find nothing, so the film holds only what went in at once.
  gTraceKernels[0] = [](PathState& path, PathResult&, bool, int32_t) { path.workspace->passRayCount = 1; };
  ASSERT_EQ(f.scheduler->Run(1, nullptr, false, false), 0);
  platform::FailNthAllocation(0);
  ASSERT_EQ(deferred.load(), kRays);
  // The path that went in at once brought its whole caustic energy.
  const Film& film = f.camera->GetFilm();
  double colour = 0;
  for (int half = 0; half < 2; ++half)
    if (const float* p = film.Channel(-1)->PrimaryBuffers[half].Floats())
      for (uint64_t i = 0; i < film.PixelCount; ++i) colour += p[4 * i];
  EXPECT_NEAR(colour, kCausticScale * 1.2, 1e-6);
}

// Render elements get their values by their channel's handling: a colour
// element its sum, an identifier element its coverage list. A coverage
// element of kind 23 alone switches on only its own coverage kind.
void ElementForm(PathState& path, PathResult& result, bool, int32_t) {
  FakeForm(path, result, false, 0);
  result.main.aovSums[0] = Spectrum8(0.125f, 0.25f, 0.375f, 0, 0, 0, 0, 0);
  CryptomatteRecord& objects = result.coverage[1];  // kind 23
  objects.count = 1;
  objects.pairs[0] = CryptomatteIdPair{7u, 1.0f};
}

TEST(RenderScheduler, RenderElementsGetTheirValues) {
  RenderFixture f(false, [] {
    gSettings.SaveAOV = 1;
    gSettings.NumChannels = 2;
    gSettings.Channels[0].type = 6;
    gSettings.Channels[0].ChannelEnabled = 1;
    gSettings.Channels[1].type = 23;
    gSettings.Channels[1].ChannelEnabled = 1;
    gSettings.Channels[1].MaxCryptomatteSamples = 16;
  });
  // The fixture's camera has no elements: build one with them.
  auto record = camtest::MakeRecord();
  int32_t level = 0;
  f.camera = std::make_unique<CameraSampler_Perspective>(*record, gSettings.Channels, 2, &level, true);
  ASSERT_LE(level, 1);  // a warning at most
  f.scheduler->cameraOverride = f.camera.get();
  f.fake.camera = f.camera.get();
  KernelScope elements(ElementForm);

  ThreadWorkspace* ws = CreateThreadWorkspace(f.camera.get());
  ASSERT_NE(ws, nullptr);
  ws->InitFlags(0, f.camera.get());
  EXPECT_TRUE(ws->anyCoverage);
  EXPECT_TRUE(ws->coverageKind23);
  EXPECT_FALSE(ws->coverageKind22);
  EXPECT_FALSE(ws->coverageKind24);
  DestroyThreadWorkspace(ws);

  ASSERT_LE(f.scheduler->Run(3, nullptr, false, false), 1);  // the elements have no folder to go to
  const Film& film = f.camera->GetFilm();
  std::vector<float> row(size_t(film.FilmWidth16) * 4 + 64);
  ReadChannelRow(film, row.data(), 0, kH / 2, false, true);
  EXPECT_NEAR(row[4 * 5 + 0], 0.125f, 1e-6f);
  EXPECT_NEAR(row[4 * 5 + 2], 0.375f, 1e-6f);
  const FilmChannel* ids = film.Channel(1);
  ASSERT_NE(ids, nullptr);
  ASSERT_TRUE(ids->PrimaryBuffers[0]);
  const CryptomatteCell& cell = ids->PrimaryBuffers[0].Cells()[film.PixelIndex(5, kH / 2)];
  EXPECT_EQ(cell.ids[0], 7u);
}

}  // namespace
