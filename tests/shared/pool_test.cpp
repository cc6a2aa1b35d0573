#include "shared/memory/Pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/VirtualMemory.h"
#include "shared/memory/PoolHeapObject.h"
#include "shared/memory/PoolStdAllocator.h"

namespace {

// A pool of its own per test, so that the arena of this thread starts empty.
std::unique_ptr<PoolAllocator> FreshPool() { return std::make_unique<PoolAllocator>(); }

PoolArena* MyArena(PoolAllocator* pool) { return &pool->arenas[CurrentThreadSlot()]; }

uint64_t PayloadSize(void* p) { return PoolHeaderOf(p)->Size(); }

// Free blocks of the arena in bin order: (payload size, bin).
std::vector<std::pair<uint64_t, uint32_t>> FreeBlocks(PoolArena* arena) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (uint32_t i = 0; i < kPoolBinCount; ++i)
    for (PoolBlockHeader* b = arena->bins[i]; b != nullptr; b = b->NextFree()) out.emplace_back(b->Size(), i);
  return out;
}

void ExpectHeapOk(PoolAllocator* pool) {
  const PoolHeapReport r = PoolCheckHeap(pool);
  EXPECT_TRUE(r.ok) << r.error;
}

TEST(PoolSizes, RoundingAndBins) {
  struct Case {
    uint64_t request;
    uint64_t len;  // 0: refused
  };
  const Case cases[] = {
      {0, 64},
      {1, 64},
      {61, 64},
      {64, 64},
      {65, 128},
      {128, 128},
      {129, 192},
      {1048512, 1048512},
      {1048513, 1048576},
      {kPoolMaxRequest, kPoolMaxRequest},
      // Near 2^64 the rounding would wrap to a tiny block.
      {kPoolMaxRequest + 1, 0},
      {UINT64_MAX - 2, 0},
      {UINT64_MAX, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PoolRoundSize(c.request), c.len) << c.request;

  struct BinCase {
    uint64_t size;
    uint32_t bin;
  };
  const BinCase bins[] = {{64, 0}, {128, 1}, {192, 1}, {256, 2}, {1048512, 13}, {1048576, 14},
                          {uint64_t{1} << 61, 55}, {kPoolSizeMask & ~uint64_t{63}, 55}};
  for (const BinCase& c : bins) EXPECT_EQ(PoolBinIndex(c.size), c.bin) << c.size;
}

TEST(PoolSizes, ThreadSlotHashOfKnownIds) {
  static_assert(ThreadSlotHash(1) == 131 && ThreadSlotHash(2) == 88 && ThreadSlotHash(3) == 244 &&
                ThreadSlotHash(100) == 150);
  // Slots spread: 1,000 consecutive ids reach most of the 256 slots.
  std::vector<bool> seen(256);
  for (uint32_t id = 1000; id < 2000; ++id) seen[ThreadSlotHash(id)] = true;
  EXPECT_GT(std::count(seen.begin(), seen.end(), true), 200);
}

TEST(PoolAlloc, FirstRequestInEmptyArena) {
  struct Case {
    uint64_t request;
    uint64_t payload;
    uint64_t chunkBytes;
    uint64_t freeAfter;  // payload of the free rest, 0 when none
  };
  const Case cases[] = {
      {0, 64, 1048576, 1048576 - 64 - 64 - 64},
      {65, 128, 1048576, 1048576 - 64 - 128 - 64},
      {1048512, 1048512, 1048576, 0},
      // Rounded to 1,048,576: its chunk is len + 64 rounded up to 4 KiB.
      {1048513, 1048576, 1052672, 1052672 - 64 - 1048576 - 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto pool = FreshPool();
    void* p = PoolAlloc(pool.get(), c.request, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(PayloadSize(p), c.payload);
    EXPECT_TRUE(PoolHeaderOf(p)->InUse());
    EXPECT_EQ(PoolHeaderOf(p)->Arena(), MyArena(pool.get()));
    PoolChunkRecord* chunk = MyArena(pool.get())->chunks;
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->next, nullptr);
    EXPECT_EQ(chunk->size, c.chunkBytes);
    EXPECT_EQ(platform::VirtualRegionSize(chunk->base), c.chunkBytes);
    EXPECT_EQ(static_cast<uint8_t*>(p), static_cast<uint8_t*>(chunk->base) + 64);
    const auto free = FreeBlocks(MyArena(pool.get()));
    if (c.freeAfter == 0) {
      EXPECT_TRUE(free.empty());
      EXPECT_TRUE(PoolHeaderOf(p)->IsLast());
    } else {
      ASSERT_EQ(free.size(), 1u);
      EXPECT_EQ(free[0].first, c.freeAfter);
    }
    std::memset(p, 0x5A, c.payload);  // the whole payload is usable
    EXPECT_EQ(pool->liveCount.load(), 1);
    ExpectHeapOk(pool.get());
    PoolFree(pool.get(), p);
    EXPECT_EQ(pool->liveCount.load(), 0);
    ExpectHeapOk(pool.get());
  }
}

TEST(PoolAlloc, WholeHandOutBelowSplitThreshold) {
  const uint64_t len = 1024;
  struct Case {
    uint64_t freePayload;
    uint64_t handedOut;
    int64_t restPayload;  // -1: no split
  };
  const Case cases[] = {
      {len, len, -1},
      {len + 64, len + 64, -1},
      {len + 128, len + 128, -1},
      {len + 192, len, 128},
      {len + 256, len, 192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freePayload);
    auto pool = FreshPool();
    void* hole = PoolAlloc(pool.get(), c.freePayload, 0);
    void* guard = PoolAlloc(pool.get(), 64, 0);
    ASSERT_TRUE(hole && guard);
    PoolFree(pool.get(), hole);
    // First fit: the hole lies in a lower bin than the chunk's big tail.
    void* p = PoolAlloc(pool.get(), len, 0);
    ASSERT_EQ(p, hole);
    EXPECT_EQ(PayloadSize(p), c.handedOut);
    if (c.restPayload < 0) {
      EXPECT_EQ(PoolHeaderOf(p)->Next(), PoolHeaderOf(guard));
    } else {
      PoolBlockHeader* rest = PoolHeaderOf(p)->Next();
      EXPECT_FALSE(rest->InUse());
      EXPECT_EQ(rest->Size(), static_cast<uint64_t>(c.restPayload));
      EXPECT_EQ(rest->prevBlock, PoolHeaderOf(p));
      EXPECT_EQ(PoolHeaderOf(guard)->prevBlock, rest);
    }
    ExpectHeapOk(pool.get());
    PoolFree(pool.get(), p);
    PoolFree(pool.get(), guard);
    ExpectHeapOk(pool.get());
  }
}

TEST(PoolFree, CoalescesNeighboursInAnyOrder) {
  // Blocks A, B, C between a leading and a trailing guard; freeing all three
  // in any order leaves one free block spanning them, in its size's bin.
  const int orders[][3] = {{0, 2, 1}, {2, 0, 1}, {1, 0, 2}, {0, 1, 2}, {2, 1, 0}};
  const uint64_t sizes[3] = {256, 512, 1024};
  for (const auto& order : orders) {
    auto pool = FreshPool();
    void* lead = PoolAlloc(pool.get(), 64, 0);
    void* blocks[3];
    for (int i = 0; i < 3; ++i) blocks[i] = PoolAlloc(pool.get(), sizes[i], 0);
    void* trail = PoolAlloc(pool.get(), 64, 0);
    for (int i : order) {
      PoolFree(pool.get(), blocks[i]);
      ExpectHeapOk(pool.get());
    }
    PoolBlockHeader* merged = PoolHeaderOf(blocks[0]);
    const uint64_t total = 256 + 512 + 1024 + 2 * 64;
    EXPECT_FALSE(merged->InUse());
    EXPECT_EQ(merged->Size(), total);
    EXPECT_EQ(merged->Next(), PoolHeaderOf(trail));
    EXPECT_EQ(PoolHeaderOf(trail)->prevBlock, merged);
    bool inBin = false;
    for (PoolBlockHeader* b = MyArena(pool.get())->bins[PoolBinIndex(total)]; b; b = b->NextFree())
      inBin |= b == merged;
    EXPECT_TRUE(inBin);
    EXPECT_EQ(PoolCheckHeap(pool.get()).freeBlocks, 2u);  // the span and the chunk's tail
    PoolFree(pool.get(), lead);
    PoolFree(pool.get(), trail);
    const PoolHeapReport r = PoolCheckHeap(pool.get());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.freeBlocks, 1u);
    EXPECT_EQ(r.freeBytes, 1048576u - 64);
  }
}

TEST(PoolFree, NullAndFreedBlocksChangeNothing) {
  auto pool = FreshPool();
  void* p = PoolAlloc(pool.get(), 100, 0);
  const int64_t live = pool->liveCount.load();
  PoolFree(pool.get(), nullptr);
  PoolFreeIfAny(nullptr);
  EXPECT_EQ(pool->liveCount.load(), live);
  // A header whose in-use bit is clear is left alone by the block free.
  void* q = PoolAlloc(pool.get(), 100, 0);
  PoolFree(pool.get(), q);
  {
    const auto before = FreeBlocks(MyArena(pool.get()));
    PoolFreeBlock(MyArena(pool.get()), q);
    EXPECT_EQ(FreeBlocks(MyArena(pool.get())), before);
  }
  ExpectHeapOk(pool.get());
  PoolFree(pool.get(), p);
}

TEST(PoolFree, FreeHolder) {
  PoolInitOnce();
  PoolAllocator* pool = GlobalPool();
  const int64_t live = pool->liveCount.load();
  PoolFreeHolder(nullptr);
  PoolBufferHolder empty{nullptr};
  PoolFreeHolder(&empty);
  EXPECT_EQ(empty.buffer, nullptr);
  PoolBufferHolder holder{PoolAllocGlobal(300, 0)};
  ASSERT_NE(holder.buffer, nullptr);
  EXPECT_EQ(pool->liveCount.load(), live + 1);
  PoolFreeHolder(&holder);
  EXPECT_EQ(holder.buffer, nullptr);
  EXPECT_EQ(pool->liveCount.load(), live);
  PoolFreeHolder(&holder);  // a second run finds nothing to free
  EXPECT_EQ(pool->liveCount.load(), live);
}

TEST(PoolRealloc, Cases) {
  auto fill = [](void* p, uint64_t n, uint8_t seed) {
    for (uint64_t i = 0; i < n; ++i) static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(seed + i * 7);
  };
  auto same = [](const void* p, uint64_t n, uint8_t seed) {
    for (uint64_t i = 0; i < n; ++i)
      if (static_cast<const uint8_t*>(p)[i] != static_cast<uint8_t>(seed + i * 7)) return false;
    return true;
  };

  {
    SCOPED_TRACE("size 0 frees");
    auto pool = FreshPool();
    void* p = PoolAlloc(pool.get(), 500, 0);
    EXPECT_EQ(PoolRealloc(pool.get(), p, 0), nullptr);
    EXPECT_EQ(pool->liveCount.load(), 0);
    EXPECT_FALSE(PoolHeaderOf(p)->InUse());
    ExpectHeapOk(pool.get());
  }
  {
    SCOPED_TRACE("null payload allocates without clearing");
    auto pool = FreshPool();
    void* p = PoolAlloc(pool.get(), 256, 0);
    fill(p, 256, 3);
    PoolFree(pool.get(), p);
    void* q = PoolRealloc(pool.get(), nullptr, 256);
    ASSERT_EQ(q, p);  // the same place, first fit
    EXPECT_TRUE(same(q, 256, 3));
    EXPECT_EQ(pool->liveCount.load(), 1);
    PoolFree(pool.get(), q);
    void* z = PoolAlloc(pool.get(), 256, 1);  // the zero flag does clear
    ASSERT_EQ(z, p);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(static_cast<uint8_t*>(z)[i], 0);
    PoolFree(pool.get(), z);
  }
  {
    SCOPED_TRACE("shrink within the threshold keeps the block whole");
    auto pool = FreshPool();
    void* p = PoolAlloc(pool.get(), 1024, 0);
    EXPECT_EQ(PoolRealloc(pool.get(), p, 900), p);  // len 960, 1024 < 960 + 192
    EXPECT_EQ(PayloadSize(p), 1024u);
    ExpectHeapOk(pool.get());
    PoolFree(pool.get(), p);
  }
  {
    SCOPED_TRACE("shrink splits the tail, which joins the free space behind");
    auto pool = FreshPool();
    void* p = PoolAlloc(pool.get(), 1024, 0);
    fill(p, 512, 9);
    EXPECT_EQ(PoolRealloc(pool.get(), p, 512), p);
    EXPECT_EQ(PayloadSize(p), 512u);
    EXPECT_TRUE(same(p, 512, 9));
    const auto free = FreeBlocks(MyArena(pool.get()));
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(free[0].first, 1048576u - 64 - 512 - 64);
    ExpectHeapOk(pool.get());
    PoolFree(pool.get(), p);
  }
  {
    SCOPED_TRACE("grow in place into a free successor, merged whole");
    auto pool = FreshPool();
    void* a = PoolAlloc(pool.get(), 256, 0);
    void* b = PoolAlloc(pool.get(), 256, 0);
    void* guard = PoolAlloc(pool.get(), 64, 0);
    fill(a, 256, 1);
    PoolFree(pool.get(), b);
    EXPECT_EQ(PoolRealloc(pool.get(), a, 512), a);
    EXPECT_EQ(PayloadSize(a), 256u + 256 + 64);  // 64 left over: below 128, not split
    EXPECT_EQ(PoolHeaderOf(guard)->prevBlock, PoolHeaderOf(a));
    EXPECT_TRUE(same(a, 256, 1));
    EXPECT_EQ(pool->liveCount.load(), 2);
    ExpectHeapOk(pool.get());
    PoolFree(pool.get(), a);
    PoolFree(pool.get(), guard);
  }
  {
    SCOPED_TRACE("grow in place, splitting the rest off");
    auto pool = FreshPool();
    void* a = PoolAlloc(pool.get(), 256, 0);
    void* b = PoolAlloc(pool.get(), 2048, 0);
    void* guard = PoolAlloc(pool.get(), 64, 0);
    PoolFree(pool.get(), b);
    EXPECT_EQ(PoolRealloc(pool.get(), a, 1024), a);
    EXPECT_EQ(PayloadSize(a), 1024u);
    PoolBlockHeader* rest = PoolHeaderOf(a)->Next();
    EXPECT_FALSE(rest->InUse());
    EXPECT_EQ(rest->Size(), 256u + 2048 + 64 - 1024 - 64);
    EXPECT_EQ(PoolHeaderOf(guard)->prevBlock, rest);
    ExpectHeapOk(pool.get());
    PoolFree(pool.get(), a);
    PoolFree(pool.get(), guard);
  }
  {
    SCOPED_TRACE("grow that moves keeps the whole old payload");
    auto pool = FreshPool();
    void* a = PoolAlloc(pool.get(), 300, 0);
    void* guard = PoolAlloc(pool.get(), 64, 0);
    const uint64_t old = PayloadSize(a);
    fill(a, old, 77);
    void* m = PoolRealloc(pool.get(), a, 100000);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m, a);
    EXPECT_GE(PayloadSize(m), 100000u);
    EXPECT_TRUE(same(m, old, 77));
    EXPECT_FALSE(PoolHeaderOf(a)->InUse());
    EXPECT_EQ(pool->liveCount.load(), 2);
    ExpectHeapOk(pool.get());
    PoolFree(pool.get(), m);
    PoolFree(pool.get(), guard);
  }
  {
    SCOPED_TRACE("a move that finds no memory keeps the old block");
    auto pool = FreshPool();
    void* a = PoolAlloc(pool.get(), 300, 0);
    void* guard = PoolAlloc(pool.get(), 64, 0);
    fill(a, 300, 5);
    {
      platform::ScopedAllocationFailure fail;
      EXPECT_EQ(PoolRealloc(pool.get(), a, 4 << 20), nullptr);
    }
    // A size that cannot be rounded fails the same way.
    EXPECT_EQ(PoolRealloc(pool.get(), a, UINT64_MAX), nullptr);
    EXPECT_TRUE(PoolHeaderOf(a)->InUse());
    EXPECT_TRUE(same(a, 300, 5));
    EXPECT_EQ(pool->liveCount.load(), 2);
    ExpectHeapOk(pool.get());
    PoolFree(pool.get(), a);
    PoolFree(pool.get(), guard);
  }
}

TEST(PoolAlloc, RefusedMemoryLeavesLiveCount) {
  auto pool = FreshPool();
  const auto start = platform::GetVirtualMemoryStats();
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_EQ(PoolAlloc(pool.get(), 100, 0), nullptr);
    EXPECT_EQ(PoolAlloc(pool.get(), 0, 1), nullptr);
  }
  EXPECT_EQ(pool->liveCount.load(), 0);
  EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, start.liveRegions);
  // Sizes that would wrap in the rounding fail without touching the system.
  EXPECT_EQ(PoolAlloc(pool.get(), UINT64_MAX, 0), nullptr);
  EXPECT_EQ(PoolAlloc(pool.get(), UINT64_MAX - 60, 1), nullptr);
  EXPECT_EQ(pool->liveCount.load(), 0);

  // The chunk refused on the first attempt: the second attempt grows but
  // there is no third search, so the call fails; the chunk serves the next one.
  platform::FailNthAllocation(2);  // 1: the chunk-record page group, 2: the chunk
  EXPECT_EQ(PoolAlloc(pool.get(), 100, 0), nullptr);
  EXPECT_EQ(pool->liveCount.load(), 0);
  const PoolHeapReport r = PoolCheckHeap(pool.get());
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.chunks, 1u);
  void* p = PoolAlloc(pool.get(), 100, 0);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(PoolCheckHeap(pool.get()).chunks, 1u);
  PoolFree(pool.get(), p);
}

TEST(PoolReleaseAll, ReturnsEveryChunkAndRecord) {
  const auto start = platform::GetVirtualMemoryStats();
  auto pool = FreshPool();
  std::vector<void*> blocks;
  for (uint64_t size : {100ull, 5000ull, 3000000ull, 64ull}) blocks.push_back(PoolAlloc(pool.get(), size, 0));
  std::thread([&] { blocks.push_back(PoolAlloc(pool.get(), 2000, 0)); }).join();
  for (void* b : blocks) ASSERT_NE(b, nullptr);
  EXPECT_GT(platform::GetVirtualMemoryStats().liveRegions, start.liveRegions);
  EXPECT_EQ(PoolReleaseAll(pool.get()), pool.get());
  EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, start.liveRegions);
  EXPECT_EQ(platform::GetVirtualMemoryStats().liveBytes, start.liveBytes);
  for (const PoolArena& arena : pool->arenas) {
    EXPECT_EQ(arena.chunks, nullptr);
    for (PoolBlockHeader* bin : arena.bins) EXPECT_EQ(bin, nullptr);
  }
}

// The unload sequence works on the global pool; it runs in a child process so
// that no other test's blocks are live and the global state is its own.
int UnloadScenario() {
  if (GlobalPool() != nullptr) {
    if (GlobalPool()->liveCount.load() != 0) return 2;
    PoolAtExit();  // release what earlier tests left so the counts start clean
    if (GlobalPool() != nullptr) return 3;
  }
  PoolAtExit();  // nothing to do on an unbuilt pool
  if (GlobalPool() != nullptr) return 4;

  const auto start = platform::GetVirtualMemoryStats();
  void* a = PoolAllocGlobal(100, 0);
  void* b = nullptr;
  std::thread([&] { b = PoolAllocGlobal(3 << 20, 1); }).join();
  if (a == nullptr || b == nullptr) return 5;
  PoolAllocator* pool = GlobalPool();
  PoolAtExit();
  if (GlobalPool() != pool || pool->releaseFlag.load() == 0) return 6;  // blocks still live
  PoolFreeIfAny(b);  // freed on another arena than it was taken from
  if (GlobalPool() != pool) return 7;
  PoolFreeIfAny(a);
  if (GlobalPool() != nullptr) return 8;
  const auto released = platform::GetVirtualMemoryStats();
  if (released.liveRegions != start.liveRegions || released.liveBytes != start.liveBytes) return 9;

  // An allocation after release builds a fresh pool.
  void* c = PoolAllocGlobal(10, 0);
  if (c == nullptr || GlobalPool() == nullptr) return 10;
  if (GlobalPool()->releaseFlag.load() != 0 || GlobalPool()->liveCount.load() != 1) return 11;
  PoolFreeIfAny(c);
  if (GlobalPool() == nullptr) return 12;  // not flagged: stays
  // With nothing live the unload hook releases at once.
  PoolAtExit();
  if (GlobalPool() != nullptr) return 13;
  if (platform::GetVirtualMemoryStats().liveRegions != start.liveRegions) return 14;
  return 0;
}

TEST(PoolLifecycleDeathTest, ReleaseAtUnload) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(UnloadScenario()), ::testing::ExitedWithCode(0), "");
}

struct PoolCounted : PoolHeapObject {
  explicit PoolCounted(int v) : value(v) {}
  int value;
  char pad[200];
};

TEST(PoolStdAllocator, ContainersLiveOnTheGlobalPool) {
  PoolInitOnce();
  PoolAllocator* pool = GlobalPool();
  const int64_t live = pool->liveCount.load();
  {
    std::vector<int, PoolStdAllocator<int>> v;
    for (int i = 0; i < 100000; ++i) v.push_back(i);
    EXPECT_EQ(PoolHeaderOf(v.data())->Arena(), MyArena(pool));
    EXPECT_EQ(pool->liveCount.load(), live + 1);
    std::map<int, int, std::less<int>, PoolStdAllocator<std::pair<const int, int>>> m;
    for (int i = 0; i < 1000; ++i) m[i] = -i;
    EXPECT_EQ(pool->liveCount.load(), live + 1 + 1000);
    int64_t sum = 0;
    for (int x : v) sum += x;
    EXPECT_EQ(sum, 4999950000);
    EXPECT_EQ(m[999], -999);
    {
      platform::ScopedAllocationFailure fail;
      EXPECT_THROW(v.reserve(100000000), std::bad_alloc);
    }
    EXPECT_EQ(v.size(), 100000u);
    EXPECT_THROW(PoolStdAllocator<int>().allocate(SIZE_MAX / 2), std::bad_alloc);
  }
  EXPECT_EQ(pool->liveCount.load(), live);

  auto* o = new PoolCounted(7);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(PoolHeaderOf(o)->InUse());
  EXPECT_EQ(pool->liveCount.load(), live + 1);
  delete o;
  auto* arr = new PoolCounted[3]{PoolCounted(1), PoolCounted(2), PoolCounted(3)};
  EXPECT_EQ(arr[2].value, 3);
  delete[] arr;
  EXPECT_EQ(pool->liveCount.load(), live);
}

// --- Many threads ------------------------------------------------------------

// A block starts with its request size and a seed; the rest is a pattern of
// the seed, so a block handed out twice or overwritten shows.
void Stamp(void* p, uint64_t size, uint64_t seed) {
  auto* b = static_cast<uint8_t*>(p);
  std::memcpy(b, &size, 8);
  std::memcpy(b + 8, &seed, 8);
  for (uint64_t i = 16; i < size; ++i) b[i] = static_cast<uint8_t>(seed * 131 + i);
}

bool Intact(const void* p, uint64_t* size, uint64_t* seed) {
  const auto* b = static_cast<const uint8_t*>(p);
  std::memcpy(size, b, 8);
  std::memcpy(seed, b + 8, 8);
  for (uint64_t i = 16; i < *size; ++i)
    if (b[i] != static_cast<uint8_t>(*seed * 131 + i)) return false;
  return true;
}

TEST(PoolStress, SixteenThreadsWithCrossThreadFrees) {
  auto pool = FreshPool();
  constexpr int kThreads = 16;
  constexpr int kOps = 20000;
  constexpr size_t kSlots = 2048;
  std::vector<std::atomic<void*>> slots(kSlots);
  std::atomic<int> corrupt{0};
  std::atomic<int> refused{0};

  auto worker = [&](int t) {
    std::mt19937_64 rng(1234 + t);
    auto randomSize = [&rng]() -> uint64_t {
      const uint64_t r = rng() % 1000;
      if (r < 800) return 16 + rng() % 500;
      if (r < 990) return 16 + rng() % 70000;
      return 16 + rng() % 2500000;
    };
    for (int op = 0; op < kOps; ++op) {
      std::atomic<void*>& slot = slots[rng() % kSlots];
      void* p = slot.exchange(nullptr);
      if (p != nullptr) {
        uint64_t size, seed;
        if (!Intact(p, &size, &seed)) corrupt.fetch_add(1);
        if (rng() % 3 == 0) {
          const uint64_t newSize = randomSize();
          void* q = PoolRealloc(pool.get(), p, newSize);
          if (q == nullptr) {
            refused.fetch_add(1);
            PoolFree(pool.get(), p);
            continue;
          }
          uint64_t keptSize, keptSeed;
          const uint64_t kept = std::min(size, newSize);
          std::memcpy(&keptSize, q, 8);
          std::memcpy(&keptSeed, static_cast<uint8_t*>(q) + 8, 8);
          for (uint64_t i = 16; i < kept; ++i)
            if (static_cast<uint8_t*>(q)[i] != static_cast<uint8_t>(seed * 131 + i)) {
              corrupt.fetch_add(1);
              break;
            }
          Stamp(q, newSize, rng());
          if (void* old = slot.exchange(q)) PoolFree(pool.get(), old);
        } else {
          PoolFree(pool.get(), p);  // often a block another thread allocated
        }
      } else {
        const uint64_t size = randomSize();
        void* q = PoolAlloc(pool.get(), size, rng() % 2);
        if (q == nullptr) {
          refused.fetch_add(1);
          continue;
        }
        Stamp(q, size, rng());
        if (void* old = slot.exchange(q)) PoolFree(pool.get(), old);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread& th : threads) th.join();

  EXPECT_EQ(corrupt.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  int64_t held = 0;
  for (auto& s : slots) held += s.load() != nullptr;
  PoolHeapReport r = PoolCheckHeap(pool.get());
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(static_cast<int64_t>(r.usedBlocks), held);
  EXPECT_EQ(pool->liveCount.load(), held);
  EXPECT_GT(r.chunks, 1u);

  for (auto& s : slots) {
    if (void* p = s.exchange(nullptr)) {
      uint64_t size, seed;
      EXPECT_TRUE(Intact(p, &size, &seed));
      PoolFree(pool.get(), p);
    }
  }
  r = PoolCheckHeap(pool.get());
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.usedBlocks, 0u);
  EXPECT_EQ(pool->liveCount.load(), 0);
  // With nothing live every chunk is one free block again.
  EXPECT_EQ(r.freeBlocks, r.chunks);
  EXPECT_EQ(r.freeBytes, r.chunkBytes - 64 * r.chunks);
}

TEST(PoolCheckHeap, ReportsABrokenHeap) {
  auto pool = FreshPool();
  void* a = PoolAlloc(pool.get(), 256, 0);
  void* b = PoolAlloc(pool.get(), 256, 0);
  ASSERT_TRUE(PoolCheckHeap(pool.get()).ok);
  struct Case {
    const char* what;
    void (*breakIt)(void* a, void* b, PoolAllocator* pool);
  };
  const Case cases[] = {
      {"live count", [](void*, void*, PoolAllocator* p) { p->liveCount.fetch_add(1); }},
      {"previous chain", [](void*, void* b, PoolAllocator*) { PoolHeaderOf(b)->prevBlock = nullptr; }},
      {"size", [](void* a, void*, PoolAllocator*) { PoolHeaderOf(a)->sizeWord += 8; }},
      {"free not in bin", [](void* a, void*, PoolAllocator* p) {
         p->liveCount.fetch_sub(1);
         PoolHeaderOf(a)->sizeWord &= ~kPoolInUseBit;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolBlockHeader saveA = *PoolHeaderOf(a), saveB = *PoolHeaderOf(b);
    const int64_t live = pool->liveCount.load();
    c.breakIt(a, b, pool.get());
    const PoolHeapReport r = PoolCheckHeap(pool.get());
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error, nullptr);
    *PoolHeaderOf(a) = saveA;
    *PoolHeaderOf(b) = saveB;
    pool->liveCount.store(live);
    EXPECT_TRUE(PoolCheckHeap(pool.get()).ok);
  }
  PoolFree(pool.get(), a);
  PoolFree(pool.get(), b);
}

}  // namespace
