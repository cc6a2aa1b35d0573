// Pool and slab allocation throughput: small blocks on one thread and on 16.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "shared/memory/Pool.h"
#include "shared/memory/ThreadAllocator.h"

namespace {

constexpr int kBatch = 256;

// Each benchmark thread allocates a batch of small blocks and frees them in
// a shuffled order, so the bins and coalescing do real work.
void BM_PoolAllocFree(benchmark::State& state) {
  PoolInitOnce();
  PoolAllocator* pool = GlobalPool();
  std::mt19937 rng(static_cast<uint32_t>(state.thread_index()));
  std::vector<uint64_t> sizes(kBatch);
  for (uint64_t& s : sizes) s = 16 + rng() % 496;
  std::vector<uint32_t> order(kBatch);
  for (uint32_t i = 0; i < kBatch; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<void*> blocks(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = PoolAlloc(pool, sizes[i], 0);
    benchmark::DoNotOptimize(blocks.data());
    for (uint32_t i : order) PoolFree(pool, blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PoolAllocFree)->Threads(1)->Threads(16)->UseRealTime();

// Blocks allocated by one thread and freed by its neighbour's batch: every
// free takes another arena's lock.
void BM_PoolCrossThreadFree(benchmark::State& state) {
  PoolInitOnce();
  PoolAllocator* pool = GlobalPool();
  // Blocks left here after a run are freed by the next run's exchanges.
  static void* shared[16][kBatch];
  const int me = state.thread_index();
  const int threads = state.threads();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      void*& slot = shared[(me + i) % threads][i];
      void* old = __atomic_exchange_n(&slot, PoolAlloc(pool, 64, 0), __ATOMIC_ACQ_REL);
      PoolFree(pool, old);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PoolCrossThreadFree)->Threads(16)->UseRealTime();

ThreadAllocatorArray gBenchSlabs{48, false};

void BM_SlabAllocFree(benchmark::State& state) {
  std::vector<void*> blocks(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = ThreadAllocAlloc(&gBenchSlabs);
    benchmark::DoNotOptimize(blocks.data());
    for (int i = kBatch - 1; i >= 0; --i) SmallBlockFree(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SlabAllocFree)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
