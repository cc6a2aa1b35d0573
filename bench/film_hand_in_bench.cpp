// Sample hand-in: samples per second per thread into the main image, with
// the owner's bucket (unlocked interior) against every pixel locked, and
// the shared centred taps against taps built per sample.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "VemoTracer/film/SampleHandIn.h"
#include "VemoTracer/render/CameraRay.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"

namespace {

// One camera per tap mode, built by whichever thread asks first and kept for
// the process: the threads of a run start before any of them is timed.
camtest::TestCameraSampler* SamplerFor(bool perSample) {
  static std::mutex lock;
  static std::unique_ptr<camtest::SettingsScope> scope;
  static std::unique_ptr<bridgeCamera> record;
  static std::unique_ptr<camtest::TestCameraSampler> cams[2];
  std::lock_guard<std::mutex> guard(lock);
  if (!scope) {
    scope = std::make_unique<camtest::SettingsScope>();
    record = camtest::MakeRecord();
  }
  auto& cam = cams[perSample ? 1 : 0];
  if (!cam) {
    gSettings.ImageSizeX = 512;
    gSettings.ImageSizeY = 512;
    gSettings.MaxThreads = 8;
    gSettings.ReconstructionFilter = SettingsFilter::GAUSSIAN;
    gSettings.UseReconstructionSubKernels = perSample ? 1 : 0;
    gSettings.RemoveFireFlies = 0.5f;
    cam = camtest::MakeSampler(*record);
  }
  return cam.get();
}

// Arguments: bucket owned (0/1), taps per sample (0 centred, 1 from the
// position). Each thread walks its own bucket's pixels.
void BM_HandIn(benchmark::State& state) {
  const bool owned = state.range(0) != 0;
  const bool perSample = state.range(1) != 0;
  camtest::TestCameraSampler* cam = SamplerFor(perSample);
  // Google Benchmark starts every thread's timing together after this.
  std::vector<CameraRay> samples;
  {
    const uint32_t bucket = static_cast<uint32_t>(state.thread_index()) % cam->GetFilm().Buckets.Count;
    const Bucket& b = cam->GetFilm().Buckets.Table[bucket];
    for (int32_t y = 0; y < cam->BucketSize; ++y) {
      for (int32_t x = 0; x < cam->BucketSize; ++x) {
        CameraRay r;
        const float px = static_cast<float>(b.X + x + cam->RegionX) + 0.37f;
        const float py = static_cast<float>(b.Y + y + cam->RegionY) + 0.61f;
        r.filmU = px / static_cast<float>(cam->FullWidth);
        r.filmV = py / static_cast<float>(cam->FullHeight);
        r.pixelCol = b.X + x;
        r.pixelRow = b.Y + y;
        r.bucketIndex = static_cast<uint16_t>(bucket);
        r.filmTarget = static_cast<uint8_t>((x + y) & 1);
        r.sampleScale = 1.0f;
        r.time = 0.5f;
        samples.push_back(r);
      }
    }
  }
  const float colour[4] = {0.25f, 0.5f, 0.75f, 0.0f};
  size_t i = 0;
  for (auto _ : state) {
    HandInSampleXYZ(cam->GetFilm(), samples[i], -1, colour, owned, false);
    if (++i == samples.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandIn)
    ->ArgNames({"owned", "perSampleTaps"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Threads(1)
    ->Threads(4);

}  // namespace
