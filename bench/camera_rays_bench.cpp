// Perspective camera rays per second on one thread: full bucket batches of
// 256 samples through the ray-batch variant, for a pinhole camera, a curved
// six-blade aperture with a cat eye, motion blur with a shutter shape and
// spectral adaptation, and a stereo pair (two eye calls per batch).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "VemoTracer/camera/CameraSampler_Perspective.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ShadingContext.h"
#include "VemoTracer/render/CameraRay.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"

namespace {

enum class Scene { Pinhole, BladesCatEye, MotionSpectral, Stereo };

void LinearShape(SplineCurve& c, float a, float b) {
  InitConstantCurve(c, a);
  CurveSegment& s = c.Segments[0];
  s.ts = 0.0f, s.t1 = 1.0f / 3.0f, s.t2 = 2.0f / 3.0f, s.te = 1.0f;
  s.vs = a, s.v1 = a + (b - a) / 3.0f, s.v2 = a + 2.0f * (b - a) / 3.0f, s.ve = b;
  for (int k = 1; k < 8; ++k) c.Segments[k].ts = 1.0f, c.Segments[k].te = 0.0f;
}

void BM_PerspectiveRays(benchmark::State& state, Scene scene) {
  camtest::SettingsScope scope;
  gSettings.RayDiameter = 1.0f;
  gSettings.EnableDOF = scene == Scene::BladesCatEye || scene == Scene::Stereo ? 1 : 0;
  gFrame.SpreadAA = 1.0f;
  gFrame.SpreadAAOffset = 0.0f;
  gFrame.SpectralMode = scene == Scene::MotionSpectral ? 1 : 0;
  gFrame.SpectralTable = nullptr;
  auto record = camtest::MakeRecord();
  CameraDesc& d = record->Desc;
  d.SensorSize = 0.036f;
  InitConstantCurve(d.Perspective.FocalLength, 0.05f);
  InitConstantCurve(d.Perspective.Zoom, 1.0f);
  InitConstantCurve(d.Perspective.FovX, 0.0f);
  InitConstantCurve(d.FocusDistance, 3.0f);
  InitConstantCurve(d.Fnumber, 2.0f);
  if (scene == Scene::BladesCatEye) {
    d.NumBlades = 6;
    d.BladeCurvature = 0.3f;
    d.CatEyeDiameter = 0.04f;
    d.CatEyeDistance = 0.1f;
  }
  if (scene == Scene::MotionSpectral) {
    d.UseCustomShutter = 1;
    LinearShape(d.Shape, 0.2f, 1.0f);
  }
  if (scene == Scene::Stereo) {
    d.StereoType = 2;
    d.StereoBase = 0.03f;
    InitConstantCurve(d.StereoFocus, 3.0f);
  }
  int32_t level = 0;
  auto sampler = std::make_unique<CameraSampler_Perspective>(*record, gSettings.Channels, gSettings.NumChannels,
                                                             &level, true);
  std::vector<float> cells;
  float* savedCells = sampler->GetFilm().SpectralBins.Cdf;
  if (scene == Scene::MotionSpectral) {
    sampler->GetFilm().BinCellsX = (sampler->FullWidth + 3) / 4;
    sampler->GetFilm().BinCellsY = (sampler->FullHeight + 3) / 4;
    const float table[8] = {0.05f, 0.2f, 0.3f, 0.5f, 0.6f, 0.8f, 0.9f, 1.0f};
    cells.resize(8 * sampler->GetFilm().BinCellsX * sampler->GetFilm().BinCellsY);
    for (size_t c = 0; c < cells.size(); ++c) cells[c] = table[c % 8];
    sampler->GetFilm().SpectralBins.Cdf = cells.data();
  }

  auto block = std::make_unique<BucketSampleBlock>();
  std::memset(static_cast<void*>(block.get()), 0, sizeof(BucketSampleBlock));
  for (int i = 0; i < 256; ++i) {
    // A bucket at the image centre, where the cat eye lets most rays through.
    const int x = sampler->FullWidth / 2 - 8 + i % 16, y = sampler->FullHeight / 2 - 8 + i / 16;
    block->pixelX[i] = static_cast<uint16_t>(x);
    block->pixelY[i] = static_cast<uint16_t>(y);
    block->pixelCornerU[i] = static_cast<float>(x) / sampler->FullWidth;
    block->pixelCornerV[i] = static_cast<float>(y) / sampler->FullHeight;
    block->rngState0[i] = block->rngStartState0[i] = 0x9E3779B97F4A7C15ull * (i + 1);
    block->rngState1[i] = block->rngStartState1[i] = 0xD1B54A32D192ED03ull * (i + 3);
  }
  ShadingContext context;
  context.Reset();
  std::vector<CameraRay> rays(2 * 256);
  const int variant = scene == Scene::MotionSpectral ? 2 : 4;
  for (auto _ : state) {
    int written = 0;
    if (scene == Scene::Stereo) {
      written += sampler->RunVariant<256>(variant, *block, 0, rays.data(), 256, 2, context, nullptr, false);
      written += sampler->RunVariant<256>(variant, *block, 0, rays.data() + written, 256, 1, context, nullptr, false);
    } else {
      written = sampler->RunVariant<256>(variant, *block, 0, rays.data(), 256, 0, context, nullptr, false);
    }
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 256 * (scene == Scene::Stereo ? 2 : 1));
  sampler->GetFilm().SpectralBins.Cdf = savedCells;
}

BENCHMARK_CAPTURE(BM_PerspectiveRays, Pinhole, Scene::Pinhole);
BENCHMARK_CAPTURE(BM_PerspectiveRays, CurvedBladesCatEye, Scene::BladesCatEye);
BENCHMARK_CAPTURE(BM_PerspectiveRays, ShutterShapeSpectralAdaptation, Scene::MotionSpectral);
BENCHMARK_CAPTURE(BM_PerspectiveRays, StereoEyeRotate, Scene::Stereo);

}  // namespace
