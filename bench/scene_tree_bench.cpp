// The scene-level tree over a million model records, static and moving, on
// 16 OpenMP threads; reports the process's peak virtual memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "VemoTracer/accel/BspCreator_Scene.h"
#include "VemoTracer/accel/QualityPresets.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "shared/memory/Pool.h"
#include "tests/accel/BuilderTestSupport.h"

namespace {

constexpr int32_t kThreads = 16;
constexpr uint32_t kRecords = 1000000;

// VmPeak of /proc/self/status in bytes; 0 when unreadable.
double PeakVirtualBytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0.0;
  char line[256];
  double kb = 0.0;
  while (std::fgets(line, sizeof(line), f))
    if (std::strncmp(line, "VmPeak:", 7) == 0) kb = std::atof(line + 7);
  std::fclose(f);
  return kb * 1024.0;
}

// Instances scattered in clusters; moving ones have three slices and a
// curve, static ones one slice and a static op.
void Fill(BspCreator_Scene& b, bool moving) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uni(-1000.0f, 1000.0f), size(0.5f, 5.0f);
  std::normal_distribution<float> gauss(0.0f, 20.0f);
  float centres[512][3];
  for (auto& c : centres)
    for (float& v : c) v = uni(rng);
  const uint32_t n = moving ? 3 : 1;
  for (uint32_t i = 0; i < kRecords; ++i) {
    const float* c = centres[rng() % 512];
    const float x = c[0] + gauss(rng), y = c[1] + gauss(rng), z = c[2] + gauss(rng), w = size(rng);
    auto* r = static_cast<ModelRecord*>(PoolAllocGlobal(ModelRecordBytes(n, 1), 1));
    r->trackOffset = sizeof(ModelRecord) + 32ull * n;
    r->totalSize = ModelRecordBytes(n, 1);
    r->trackCount = 1;
    r->minusOne = -1;
    r->sliceCount = uint8_t(n);
    r->kind = ModelKindByte(ModelKind::Triangles);
    r->cost = w * w;
    const float plain[6] = {1, 1, 1, 0, 0, 0};
    std::memcpy(r->settings, plain, sizeof(plain));
    BoundingSlice* s = r->Slices();
    for (uint32_t k = 0; k < n; ++k)
      s[k] = {{x + 0.5f * float(k), y, z}, {x + w + 0.5f * float(k), y + w, z + w}, float(k) / float(n),
              float(k + 1) / float(n)};
    const TrackOpRecord op = moving ? buildtest::Linear(7, 0.0f, 1.0f) : buildtest::VecRec(13, x, y, 0.0f);
    std::memcpy(reinterpret_cast<uint8_t*>(r) + r->trackOffset, &op, sizeof(op));
    b.models.Add(r, int32_t(i), i);
  }
}

void BM_SceneTree(benchmark::State& state) {
  const bool moving = state.range(0) != 0;
  ResourceManager rm;
  buildtest::FrameSetup frame;
  // No data cache: always a fresh build.
  frame.Begin(&rm, buildtest::FrameOptions{.clearDataCache = true, .framePlaneCap = true});
  auto b = std::make_unique<BspCreator_Scene>();
  InitQualityPreset(b->options, 2, 0);
  Fill(*b, moving);
  uint64_t bytes = 0;
  for (auto _ : state) {
    int32_t level = 0;
    ResourceEntry* e = b->BuildSceneTree(kThreads, &level, nullptr);
    if (!e) {
      state.SkipWithError("no scene tree");
      break;
    }
    bytes = e->size;
    state.PauseTiming();
    rm.ReleaseResource(e);
    state.ResumeTiming();
  }
  state.counters["tree_bytes"] = double(bytes);
  state.counters["peak_virtual_bytes"] = PeakVirtualBytes();
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
  b.reset();
  frame.End();
}
BENCHMARK(BM_SceneTree)->Arg(0)->Arg(1)->ArgName("moving")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
