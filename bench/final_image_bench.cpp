// Final image job: megapixels per second of the whole job (resolve, glow,
// glare, tone in the glare pass, sharpening) on a 1280 x 720 film, on one
// thread and on every thread.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <memory>

#include "VemoTracer/film/FinalImageJob.h"
#include "VemoTracer/film/PostProcess.h"
#include "shared/memory/Pool.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/scene/NullCallback.h"

namespace {

class QuietCallback final : public NullCallback {};

void BM_FinalImageJob(benchmark::State& state) {
  camtest::SettingsScope scope;
  gSettings.ImageSizeX = 1280;
  gSettings.ImageSizeY = 720;
  auto record = camtest::MakeRecord();
  auto cam = camtest::MakeSampler(*record);
  const FilmChannel& main = cam->GetFilm().Channels[0];
  for (void* buffer : {main.PrimaryBuffers[0].Data, main.PrimaryBuffers[1].Data}) {
    if (!buffer) continue;
    float* f = static_cast<float*>(buffer);
    for (uint64_t i = 0; i < main.PixelCount; ++i) {
      f[4 * i + 0] = 0.01f * static_cast<float>(i % 997);
      f[4 * i + 1] = 0.02f * static_cast<float>(i % 499);
      f[4 * i + 2] = 0.03f * static_cast<float>(i % 331);
      f[4 * i + 3] = 1.0f;
    }
  }
  PostProcessBlock& b = cam->GetFilm().ColorBlock;
  b.PrimaryGain = b.CausticGain = 1.0f;
  b.OperatorType = 1;
  b.ReinhardWhiteInv2 = 0.25f;
  b.HasToneStage = 1;
  const float widths[4] = {0.5f, 0.4f, 0.6f, 1.0f};
  b.HasEffectKernels = 1;
  b.GlowSize = 1.0f, b.GlowScale = 0.3f, b.GlowThreshold = 2.0f;
  b.GlowKernel.BuildRow(64.0f, widths);
  b.GlowKernel.Finish();
  b.GlareSize = 1.0f, b.GlareScale = 0.5f, b.GlareThreshold = 4.0f;
  b.GlareKernel.BuildStreaks(24.0f, widths, 5.0f, 0.0f, 6);
  b.GlareKernel.Finish();
  const float sharpen[4] = {0.3f, 0.3f, 0.3f, 0.3f};
  b.HasSharpenKernel = 1, b.SharpenAmount = 0.5f;
  b.SharpenKernel.BuildRow(6.0f, sharpen);
  b.SharpenKernel.Finish();

  FinalImageJobParams p{};
  p.Threads = static_cast<int32_t>(state.range(0));
  p.Glow = p.Glare = p.Sharpen = p.FirstEye = p.PrimaryLight = p.CausticLight = 1;
  QuietCallback callback;
  for (auto _ : state) {
    float* image = nullptr;
    int32_t stride = 0;
    RunFinalImage(cam->GetFilm(), &callback, &image, &stride, p);
    benchmark::DoNotOptimize(image);
    PoolFreeIfAny(image);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{cam->RenderWidth} * cam->RenderHeight);
  state.counters["MPix/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * cam->RenderWidth * cam->RenderHeight * 1e-6,
      benchmark::Counter::kIsRate);
  ReleaseFinalImage(cam->GetFilm());
}
BENCHMARK(BM_FinalImageJob)->Arg(1)->Arg(omp_get_max_threads())->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
