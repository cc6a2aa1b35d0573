// Film resolve: megapixels per second through each finishing type, for the
// XYZ and the RGB resolve, on a 1920 x 1080 film with both pass halves, a
// caustic layer, a white balance, highlight compression and Reinhard tone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "VemoTracer/film/FilmResolve.h"
#include "tests/camera/SamplerFixture.h"

namespace {

struct ResolveFixture {
  camtest::SettingsScope scope;
  std::unique_ptr<bridgeCamera> record = camtest::MakeRecord();
  std::unique_ptr<camtest::TestCameraSampler> cam;

  ResolveFixture() {
    gSettings.ImageSizeX = 1920;
    gSettings.ImageSizeY = 1080;
    gSettings.CausticUseParticles = 1;
    cam = camtest::MakeSampler(*record);
    const FilmChannel& main = cam->GetFilm().Channels[0];
    void* buffers[3] = {main.PrimaryBuffers[0].Data, main.PrimaryBuffers[1].Data, main.CausticBuffers[0].Data};
    for (void* b : buffers) {
      if (!b) continue;
      float* f = static_cast<float*>(b);
      for (uint64_t i = 0; i < main.PixelCount; ++i) {
        f[4 * i + 0] = 0.001f * static_cast<float>(i % 997);
        f[4 * i + 1] = 0.002f * static_cast<float>(i % 499);
        f[4 * i + 2] = 0.003f * static_cast<float>(i % 331);
        f[4 * i + 3] = 1.0f + static_cast<float>(i % 7);
      }
    }
    cam->AddRayCount(1000000);
    PostProcessBlock& b = cam->GetFilm().ColorBlock;
    b.PrimaryGain = 1.0f;
    b.CausticGain = 1.0f;
    b.WhiteBalance[0] = 1.1f, b.WhiteBalance[2] = 0.9f;
    b.HighlightCompress = 0.5f;
    b.OperatorType = 1;
    b.ReinhardWhiteInv2 = 0.25f;
    b.Gamma = 0.9f;
  }
};

// Arguments: finishing type, spectral (1: ResolveRows, 0: ResolveRowsAlt).
void BM_ResolveRow(benchmark::State& state) {
  const int32_t type = static_cast<int32_t>(state.range(0));
  const bool spectral = state.range(1) != 0;
  ResolveFixture f;
  const int32_t width = f.cam->RenderWidth, height = f.cam->RenderHeight;
  std::vector<float> row(4 * static_cast<size_t>(width));
  int32_t y = 0;
  for (auto _ : state) {
    (spectral ? ResolveRows : ResolveRowsAlt)(f.cam->GetFilm(), row.data(), -1, y, {.FinishingType = type});
    benchmark::DoNotOptimize(row.data());
    y = y + 1 < height ? y + 1 : 0;
  }
  state.SetItemsProcessed(state.iterations() * width);
  state.counters["MPix/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * width * 1e-6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResolveRow)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1}});

}  // namespace
