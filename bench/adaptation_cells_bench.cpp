// Adaptation cell inserts: path, volume-path and emitter cells on one thread,
// the same from up to 16 threads into shared tables, and the worst case of
// every thread fighting over two slots. The records are shifted on every
// round so that the cells keep landing on fresh slots of the whole table, as
// a pass's do, instead of on a cached few.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "VemoTracer/render/AdaptationCells.h"
#include "VemoTracer/util/Random.h"

namespace {

constexpr size_t kRecords = 1 << 14;

std::vector<PathVertexRecord> MakeRecords(bool segments, uint64_t seed) {
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(seed);
  std::vector<PathVertexRecord> out(kRecords);
  for (PathVertexRecord& r : out) {
    r.cosTheta = 2.0f * g.NextFloat() - 1.0f;
    r.phi = 6.2831853f * g.NextFloat();
    r.t0 = segments ? g.NextFloat() : 0.0f;
    r.t1 = segments ? r.t0 + 1.0f + 4.0f * g.NextFloat() : 0.0f;
    r.x = 100.0f * g.NextFloat() - 50.0f;
    r.y = 100.0f * g.NextFloat() - 50.0f;
    r.z = 100.0f * g.NextFloat() - 50.0f;
    r.value = 0.01f + g.NextFloat();
  }
  return out;
}

AdaptationState& SharedState() {
  static AdaptationState state;
  return state;
}

void PathCells(benchmark::State& st, bool segments) {
  if (st.thread_index() == 0) SharedState().Prepare(true, true, true, 64);
  const std::vector<PathVertexRecord> records = MakeRecords(segments, 17 + st.thread_index());
  AdaptationCounts counts{};
  size_t i = 0;
  uint64_t seed = uint64_t(st.thread_index()) << 32;
  float shift = 0.0f;
  for (auto _ : st) {
    PathVertexRecord r = records[i];
    r.x += shift;
    InsertLightCacheCell(SharedState(), r, int32_t(i & 3), counts, 0.5f, false, seed++);
    i = (i + 1) & (kRecords - 1);
    if (i == 0) shift += 0.001f;
  }
  st.SetItemsProcessed(st.iterations());
  benchmark::DoNotOptimize(counts);
}

void BM_SurfaceCell(benchmark::State& st) { PathCells(st, false); }
void BM_SegmentCells(benchmark::State& st) { PathCells(st, true); }  // 17 cells per record

void BM_EmitterCell(benchmark::State& st) {
  if (st.thread_index() == 0) SharedState().Prepare(true, true, true, 64);
  const std::vector<PathVertexRecord> records = MakeRecords(false, 91 + st.thread_index());
  const Spectrum8 contribution(0.3f, 0.5f, 0.2f, 0.f, 0.f, 0.f, 0.f, 0.f);
  AdaptationCounts counts{};
  size_t i = 0;
  float shift = 0.0f;
  for (auto _ : st) {
    const PathVertexRecord& r = records[i];
    InsertEmitterCell(SharedState(), counts, int32_t(i & 63) << 8, Float4{r.x + shift, r.y, r.z, 1.0f}, r.value,
                      contribution, int32_t(i & 7));
    i = (i + 1) & (kRecords - 1);
    if (i == 0) shift += 0.001f;
  }
  st.SetItemsProcessed(st.iterations());
  benchmark::DoNotOptimize(counts);
}

// Every thread inserts into the same two slots: the lock's worst case.
alignas(64) AdaptationCellEntry gHotSlots[2];

void BM_HotSlots(benchmark::State& st) {
  if (st.thread_index() == 0) std::memset(static_cast<void*>(gHotSlots), 0, sizeof gHotSlots);
  const AdaptationCellTable table{gHotSlots, 2};
  AdaptationCellEntry cell{};
  cell.value = 0x3f800000u;
  uint64_t key = (uint64_t(st.thread_index()) << 40) | 1;
  for (auto _ : st) {
    cell.key = key;
    benchmark::DoNotOptimize(InsertAdaptationCell(table, cell));
    key += uint64_t{1} << 11;
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_SurfaceCell)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_SegmentCells)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_EmitterCell)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_HotSlots)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
