// Transform track evaluation: direct decoding against the shared table, for
// an animated instance (translation, rotation and scale curves) and for a
// look-at group, on one thread and on 16.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "VemoTracer/util/TransformTrack.h"
#include "shared/memory/Pool.h"

namespace {

TrackOpRecord Curve(int32_t kind, float v0, float v1) {
  TrackOpRecord r{};
  r.Kind = kind;
  r.StartTime = 0.0f;
  r.EndTime = 1.0f;
  r.Payload[0] = 0.3f;  // P1 time
  r.Payload[1] = 0.6f;  // P2 time
  r.Payload[2] = v0;
  r.Payload[3] = v1;
  r.Payload[4] = v0 + 0.3f * (v1 - v0);
  r.Payload[5] = v0 + 0.7f * (v1 - v0);
  return r;
}

TrackOpRecord Kind(int32_t kind) {
  TrackOpRecord r = DefaultTrackOpRecord();
  r.Kind = kind;
  return r;
}

std::vector<TrackOpRecord> Animated() {
  return {Curve(1, 1.0f, 2.0f),  Curve(5, 0.0f, 1.5f), Curve(6, -0.5f, 0.5f),
          Curve(7, 0.0f, 10.0f), Curve(8, 1.0f, 3.0f), Curve(9, -2.0f, 2.0f)};
}

std::vector<TrackOpRecord> LookAt() {
  return {Kind(10), Curve(6, 0.0f, 1.0f), Kind(10), Curve(7, -4.0f, 4.0f), Kind(10), Curve(8, 20.0f, 25.0f), Kind(11)};
}

TransformTrack* Make(const std::vector<TrackOpRecord>& ops) {
  uint64_t size = 0;
  return BuildTrack(ops.data(), static_cast<uint32_t>(ops.size()), &size, true, 0.0f, 1.0f);
}

// Times drawn from a small set, as ray batches of one shutter sample repeat
// them; the table then mostly hits. The table is kept from one run to the
// next so that the measured loop does not pay for its first touch.
std::vector<float> Times(int distinct, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> pool(distinct), out(1024);
  for (float& t : pool) t = u(rng);
  for (float& t : out) t = pool[rng() % distinct];
  return out;
}

void Run(benchmark::State& state, const std::vector<TrackOpRecord>& ops, bool cached) {
  static TransformTrack* track = nullptr;
  if (state.thread_index() == 0) {
    PoolFreeIfAny(track);
    track = Make(ops);
    const bool have = gTrackValueTable.entries != nullptr;
    if (have != cached) InitTrackCache(cached ? 65536 : 0);
  }
  const std::vector<float> times = Times(64, static_cast<uint32_t>(state.thread_index()));
  size_t i = 0;
  Matrix3x4 m;
  for (auto _ : state) {
    EvaluateTrackCached(track, times[i++ & 1023], &m);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AnimatedUncached(benchmark::State& state) { Run(state, Animated(), false); }
void BM_AnimatedCached(benchmark::State& state) { Run(state, Animated(), true); }
void BM_LookAtUncached(benchmark::State& state) { Run(state, LookAt(), false); }
void BM_LookAtCached(benchmark::State& state) { Run(state, LookAt(), true); }

}  // namespace

BENCHMARK(BM_AnimatedUncached)->Threads(1)->Threads(16);
BENCHMARK(BM_AnimatedCached)->Threads(1)->Threads(16);
BENCHMARK(BM_LookAtUncached)->Threads(1);
BENCHMARK(BM_LookAtCached)->Threads(1);
