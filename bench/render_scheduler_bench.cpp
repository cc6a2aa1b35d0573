// Interactive passes per second: one RenderInteractive-sized call of the
// scheduler per iteration (team start, pass set-up, camera batches through a
// kernel form that only hands a constant back, pass end), at several image
// sizes and team sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "VemoTracer/camera/CameraSampler_Perspective.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/RenderScheduler.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "VemoTracer/render/TraceKernel.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"

namespace {

void ConstantForm(PathState& path, PathResult& result, bool, int32_t) {
  result.main.radiance = Spectrum8(0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0);
  path.workspace->passRayCount = 1;
}

void BM_InteractivePass(benchmark::State& state) {
  camtest::SettingsScope scope;
  const int32_t size = int32_t(state.range(0));
  const int32_t threads = int32_t(state.range(1));
  gSettings.ImageSizeX = size;
  gSettings.ImageSizeY = size * 3 / 4;
  gSettings.RaysPerPixel = 1;
  gSettings.MaxIterations = 0;
  gSettings.NoAffinityMask = 1;
  gSettings.ImageAdaptationInterval = -1;
  gSettings.ReconstructionFilter = 0;
  gSettings.UseReconstructionSubKernels = 0;
  gFrame.ClampAAScaled = 1e30f;
  TraceKernelFn saved[kTraceKernelForms];
  for (int i = 0; i < kTraceKernelForms; ++i) saved[i] = gTraceKernels[i], gTraceKernels[i] = ConstantForm;
  auto record = camtest::MakeRecord();
  int32_t level = 0;
  auto camera = std::make_unique<CameraSampler_Perspective>(*record, gSettings.Channels, 0, &level, true);
  auto scheduler = std::make_unique<RenderScheduler>(nullptr);
  scheduler->cameraOverride = camera.get();
  bool restart = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(scheduler->Run(threads, nullptr, true, restart));
    restart = false;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["passes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["paths/s"] =
      benchmark::Counter(double(state.iterations()) * size * (size * 3 / 4), benchmark::Counter::kIsRate);
  for (int i = 0; i < kTraceKernelForms; ++i) gTraceKernels[i] = saved[i];
}

BENCHMARK(BM_InteractivePass)
    ->Args({64, 1})
    ->Args({64, 4})
    ->Args({320, 1})
    ->Args({320, 4})
    ->Args({640, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
