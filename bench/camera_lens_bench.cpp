// The depth-of-field lens stage on bucket batches of 256 samples, per aperture
// kind and lens sample source, next to a plain scalar loop that computes the
// same lens points one sample at a time with the C library.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ShadingContext.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A small single-threaded frame and a perspective camera with its defaults.
std::unique_ptr<camtest::TestCameraSampler> MakeSampler() {
  camtest::SettingsScope scope;
  return camtest::MakeSampler(*camtest::MakeRecord());
}

// Round, round with bias, aspect and rotation, hexagon, hexagon with curved
// blades, bias, aspect and rotation (the benchmark argument is the kind's value).
void ConfigureKind(CameraSampler& s, ApertureKind kind) {
  LensParams& p = s.Lens;
  const bool polygon = kind >= ApertureKind::Polygon;
  const bool effects = kind == ApertureKind::RoundEffects || kind == ApertureKind::PolygonEffects;
  const int n = polygon ? 6 : 1;
  const double a = kPi / n, sa = std::sin(a), ca = std::cos(a), d = 1.0 - ca, b = effects ? 0.4 : 0.0;
  p.ApertureKind = kind;
  p.NumBlades = n;
  p.BladeCount = static_cast<float>(n);
  p.BladeAngle = static_cast<float>(a);
  p.BladeCos = static_cast<float>(ca);
  p.ApertureAreaScale = polygon ? static_cast<float>(std::sqrt(kPi / (n / 2.0 * std::sin(2.0 * a)))) : 1.0f;
  p.CurvedBlades = polygon && effects;
  if (p.CurvedBlades) {
    const double h = ca - (sa * sa - b * b * d * d) / (2.0 * b * d);
    const double radiusSq = (ca - h) * (ca - h) + sa * sa;
    p.BladeArcSign = 1.0f;
    p.BladeArcCenter = static_cast<float>(h);
    p.BladeArcRadiusSq = static_cast<float>(radiusSq);
    p.BladeArcTerm = static_cast<float>((h * h - radiusSq) / (h * h));
  }
  p.CenterBias = effects ? 0.5f : 1.0f;
  p.CenterBiasActive = effects;
  p.AspectRatio = effects ? 0.2f : 0.0f;
  p.AspectActive = effects;
  const double r = effects ? 0.3 : 0.0;
  p.RotationActive = effects;
  p.RotationMatrix[0] = static_cast<float>(std::cos(r));
  p.RotationMatrix[1] = static_cast<float>(-std::sin(r));
  p.RotationMatrix[2] = static_cast<float>(std::sin(r));
  p.RotationMatrix[3] = static_cast<float>(std::cos(r));
  p.ApertureScale = 0.25f;
  p.ApertureScaleValid = 1;
  p.DofActive = 1;
  s.BroadcastLensParams();
  s.Focal.FocalScale = 0.05f;
  s.BroadcastFocalParams();
}

void FillBlock(BucketSampleBlock& b) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < kBucketBatchLanes; ++i) {
    b.lensU[i] = u(rng);
    b.lensV[i] = u(rng);
    b.focalValue[i] = 0.05f;
    b.time[i] = 0.5f;
    b.rngState0[i] = rng() | 1;
    b.rngState1[i] = rng();
  }
}

template <LensSampleSource kSource>
void BM_LensStage(benchmark::State& state) {
  auto sampler = MakeSampler();
  ConfigureKind(*sampler, static_cast<ApertureKind>(state.range(0)));
  auto block = std::make_unique<BucketSampleBlock>();
  FillBlock(*block);
  ShadingContext context;
  context.Reset();
  for (auto _ : state) {
    uint8_t flag = 0;
    RunLensStage<kBucketBatchLanes, kSource, LensFocalSource::Fixed>(*sampler, *block, kBucketBatchLanes, &flag,
                                                                     context);
    benchmark::DoNotOptimize(block->lensX[0]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBucketBatchLanes);
}
BENCHMARK_TEMPLATE(BM_LensStage, LensSampleSource::Pattern)->Arg(2)->Arg(3)->Arg(4)->Arg(5);
BENCHMARK_TEMPLATE(BM_LensStage, LensSampleSource::Generator)->Arg(2)->Arg(3)->Arg(4)->Arg(5);

// The same lens points one sample at a time (pattern samples).
void ScalarLens(const LensParams& p, float radius, float u, float v, float& x, float& y, float& w) {
  const float a = 2.0f * u - 1.0f, b = 2.0f * v - 1.0f;
  float r, phi;
  if (a * a - b * b > 0.0f) {
    r = a, phi = static_cast<float>(kPi / 4) * (b / a);
  } else {
    r = b, phi = b != 0.0f ? static_cast<float>(kPi / 2) - static_cast<float>(kPi / 4) * (a / b) : 0.0f;
  }
  const float cs = std::cos(phi), sn = std::sin(phi), ar = std::fabs(r);
  float rho = r;
  w = 1.0f;
  if (p.ApertureKind >= ApertureKind::Polygon) {
    const float dir = r < 0.0f ? phi + static_cast<float>(kPi) : phi;
    float t = dir * p.BladeCount / static_cast<float>(2 * kPi);
    t -= std::floor(t);
    const float angle = t * static_cast<float>(2 * kPi) / p.BladeCount - p.BladeAngle;
    const float cw = std::cos(angle), sw = std::sin(angle);
    float edge = p.BladeCos / cw;
    if (p.CurvedBlades) {
      const float X = ar * cw - p.BladeArcCenter, Y = ar * sw;
      w = (X * X + Y * Y) * p.BladeArcSign <= p.BladeArcRadiusSq ? 1.0f : 0.0f;
      const float disc = cw * cw - p.BladeArcTerm;
      edge = ar;
      if (disc >= 0.0f && ar > 0.0f) {
        const float l1 = p.BladeArcCenter * (cw - std::sqrt(disc)), l2 = p.BladeArcCenter * (cw + std::sqrt(disc));
        edge = l1 >= 0.0f ? l1 : (l2 >= 0.0f ? l2 : ar);
      }
    } else {
      w = ar * cw <= p.BladeCos ? 1.0f : 0.0f;
    }
    if (p.CenterBiasActive && ar > 0.0f) rho = std::copysign(edge * std::pow(ar / edge, p.CenterBias), r);
    rho *= p.ApertureAreaScale;
  } else if (p.CenterBiasActive && ar > 0.0f) {
    rho = std::copysign(std::pow(ar, p.CenterBias), r);
  }
  float px = rho * cs, py = rho * sn;
  if (p.AspectActive) px *= p.AspectScaleX, py *= p.AspectScaleY;
  px *= radius, py *= radius;
  if (p.RotationActive) {
    const float rx = p.RotationMatrix[0] * px + p.RotationMatrix[1] * py;
    py = p.RotationMatrix[2] * px + p.RotationMatrix[3] * py;
    px = rx;
  }
  x = px, y = py;
}

void BM_ScalarReference(benchmark::State& state) {
  auto sampler = MakeSampler();
  ConfigureKind(*sampler, static_cast<ApertureKind>(state.range(0)));
  auto block = std::make_unique<BucketSampleBlock>();
  FillBlock(*block);
  const LensParams& p = sampler->Lens;
  const float radius = sampler->Focal.FocalScale * p.ApertureScale;
  for (auto _ : state) {
    for (int i = 0; i < kBucketBatchLanes; ++i)
      ScalarLens(p, radius, block->lensU[i], block->lensV[i], block->lensX[i], block->lensY[i], block->lensWeight[i]);
    benchmark::DoNotOptimize(block->lensX[0]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBucketBatchLanes);
}
BENCHMARK(BM_ScalarReference)->Arg(2)->Arg(3)->Arg(4)->Arg(5);

}  // namespace
