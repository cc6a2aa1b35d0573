// The shutter and focal stages of a 256-sample camera batch, per sample,
// against plain scalar loops that compute the same results one sample at a
// time (tails, sqrt ramp, binary search of the shape table, scalar curves).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/util/BinTables.h"
#include "VemoTracer/util/SplineCurve.h"
#include "VemoTracer/util/TimeCurves.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/util/CurveSegments.h"

namespace {

using curvetest::ClearCurve;
using curvetest::Seg;





struct Setup {
  std::unique_ptr<camtest::TestCameraSampler> sampler;
  std::unique_ptr<BucketSampleBlock> block = std::make_unique<BucketSampleBlock>();
  SplineCurve4 fov;
  alignas(32) float times[kBucketBatchLanes];

  // Constant (W 0.6), ramp, or tabulated bell; tails 0.1 .. 0.9.
  explicit Setup(ShutterKind kind) {
    camtest::SettingsScope scope;
    sampler = camtest::MakeSampler(*camtest::MakeRecord(), nullptr, false);
    CameraSampler& s = *sampler;
    TimeParams& T = s.Time;
    T.ShutterTailS = 0.1f, T.ShutterTailE = 0.9f;
    T.TailScale = 1.0f / 0.8f, T.TailOffset = 0.1f * T.TailScale;
    T.TailActive = 1;
    T.ShutterWeighted = 1;
    T.ShutterKind = kind;
    ClearCurve(T.ShutterCurve);
    if (kind == ShutterKind::Constant) {
      T.ShutterNorm = 0.6f, T.ShutterOpenValue = T.ShutterCloseValue = 0.6f;
    } else if (kind == ShutterKind::Ramp) {
      T.ShutterNorm = 0.5f, T.ShutterOpenValue = 0.0f, T.ShutterCloseValue = 1.0f;
    } else {
      T.ShutterCurve.Segments[0] = Seg(0, 0, 1.0f / 6, 0, 1.0f / 3, 1, 0.5f, 1);
      T.ShutterCurve.Segments[1] = Seg(0.5f, 1, 2.0f / 3, 1, 5.0f / 6, 0, 1, 0);
      const float mean =
          TabulateSplineCurve(T.ShutterTable, kShutterTableBins, T.ShutterCurve.Segments, 8, false, kShutterTableCoarse);
      T.ShutterNorm = 1.0f / mean, T.ShutterOpenValue = 0.0f, T.ShutterCloseValue = 0.0f;
      s.ShutterCache.Init(65536);
    }
    T.NormActive = T.ShutterNorm != 1.0f;
    FocalParams& F = s.Focal;
    ClearCurve(F.ZoomCurve);
    ClearCurve(F.FocalLengthCurve);
    ClearCurve(fov);
    F.ZoomCurve.Segments[0] = Seg(0, 1, 0.3f, 1.4f, 0.7f, 1.6f, 1, 2);
    F.FocalLengthCurve.Segments[0] = Seg(0, 35, 0.4f, 50, 0.6f, 30, 1, 85);
    fov.Segments[0] = Seg(0, 0.6f, 0.3f, 1.2f, 0.6f, 0.9f, 1, 1.5f);
    F.ZoomConstant = 0, F.FocalLengthConstant = 0;
    F.ZoomValue = 1.0f, F.FocalScale = 50.0f;
    s.Projection.SensorSize = 36.0f;
    s.BroadcastTimeParams();
    s.BroadcastFocalParams();
    s.BroadcastCameraParams();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& t : times) t = u(rng);
  }
};

void BM_ShutterStage(benchmark::State& state) {
  Setup st(static_cast<ShutterKind>(state.range(0)));
  for (auto _ : state) {
    std::memcpy(st.block->time, st.times, sizeof(st.times));
    uint8_t valid = 0;
    RunShutterStage(*st.sampler, *st.block, kBucketBatchLanes, &valid);
    benchmark::DoNotOptimize(st.block->weight);
  }
  state.SetItemsProcessed(state.iterations() * kBucketBatchLanes);
}
BENCHMARK(BM_ShutterStage)->Arg(0)->Arg(1)->Arg(2);

// The same results one sample at a time.
void BM_ShutterScalarReference(benchmark::State& state) {
  Setup st(static_cast<ShutterKind>(state.range(0)));
  CameraSampler& s = *st.sampler;
  const TimeParams& T = s.Time;
  const float* fine = T.ShutterTable + kShutterTableCoarse;
  for (auto _ : state) {
    for (int i = 0; i < kBucketBatchLanes; ++i) {
      const float u = st.times[i];
      const bool above = !(u < T.ShutterTailE);
      const bool below = (above ? 1.0f : u) <= T.ShutterTailS;
      const bool inside = !above && !below;
      const float p = inside ? u * T.TailScale - T.TailOffset : (below ? 0.0f : 1.0f);
      float t = p, w;
      if (T.ShutterKind == ShutterKind::Constant) {
        w = T.ShutterNorm;
      } else if (T.ShutterKind == ShutterKind::Ramp) {
        t = inside ? std::sqrt(p) : p;
        w = inside ? T.ShutterNorm : p * 2.0f * T.ShutterNorm;
      } else {
        float d = 1.0f;
        if (inside) {
          const int c = std::min<int>(255, static_cast<int>(std::upper_bound(fine, fine + 256, p) - fine));
          const float lo = c > 0 ? fine[c - 1] : 0.0f;
          d = (fine[c] - lo) * 256.0f;
          t = std::min(((p - lo) / (fine[c] - lo) + c) / 256.0f, 1.0f);
        }
        const float v = t <= 0.0f ? T.ShutterOpenValue
                                  : (t >= 1.0f ? T.ShutterCloseValue
                                               : EvaluateSplineCurveCached(&s.ShutterCache, T.ShutterCurve, t,
                                                                           1.0f / 1024));
        w = v * T.ShutterNorm / d;
      }
      st.block->time[i] = t;
      st.block->weight[i] = w;
    }
    benchmark::DoNotOptimize(st.block->weight);
  }
  state.SetItemsProcessed(state.iterations() * kBucketBatchLanes);
}
BENCHMARK(BM_ShutterScalarReference)->Arg(0)->Arg(1)->Arg(2);

// PerRay (animated zoom and focal length) and FromFov (zoom and field of view).
void BM_TimeCurveBatch(benchmark::State& state) {
  Setup st(ShutterKind::Constant);
  st.sampler->Focal.FocalMode = static_cast<FocalMode>(state.range(0));
  std::memcpy(st.block->time, st.times, sizeof(st.times));
  for (auto _ : state) {
    EvaluateTimeCurveBatch(*st.sampler, *st.block, kBucketBatchLanes, st.fov);
    benchmark::DoNotOptimize(st.block->focalValue);
  }
  state.SetItemsProcessed(state.iterations() * kBucketBatchLanes);
}
BENCHMARK(BM_TimeCurveBatch)
    ->Arg(static_cast<int64_t>(FocalMode::PerRay))
    ->Arg(static_cast<int64_t>(FocalMode::FromFov));

void BM_TimeCurveScalarReference(benchmark::State& state) {
  Setup st(ShutterKind::Constant);
  const FocalParams& F = st.sampler->Focal;
  const FocalMode mode = static_cast<FocalMode>(state.range(0));
  const float halfSensor = 0.5f * st.sampler->Projection.SensorSize;
  for (auto _ : state) {
    for (int i = 0; i < kBucketBatchLanes; ++i) {
      const float t = st.times[i];
      const float z = EvaluateTimeCurve(F.ZoomCurve, t, 1.0f / 1048576);
      if (mode == FocalMode::PerRay) {
        st.block->focalValue[i] = z * EvaluateTimeCurve(F.FocalLengthCurve, t, 1.0f / 1024);
      } else {
        const float a = 0.5f * EvaluateTimeCurve(st.fov, t, 1.0f / 1024);
        st.block->focalValue[i] = halfSensor * z * std::cos(a) / std::sin(a);
      }
    }
    benchmark::DoNotOptimize(st.block->focalValue);
  }
  state.SetItemsProcessed(state.iterations() * kBucketBatchLanes);
}
BENCHMARK(BM_TimeCurveScalarReference)
    ->Arg(static_cast<int64_t>(FocalMode::PerRay))
    ->Arg(static_cast<int64_t>(FocalMode::FromFov));

}  // namespace
