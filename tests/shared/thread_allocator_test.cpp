#include "shared/memory/ThreadAllocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/VirtualMemory.h"
#include "shared/memory/HashBucketTable.h"
#include "shared/memory/IdTable.h"
#include "shared/memory/OwnedBuffer.h"
#include "shared/memory/PageBufferNode.h"
#include "shared/memory/PoolmemObject.h"
#include "shared/memory/TraceCacheTable.h"

namespace {

int64_t LiveRegions() { return platform::GetVirtualMemoryStats().liveRegions; }

std::unique_ptr<ThreadAllocatorArray> MakeArray(uint32_t blockSize, bool groupRelease) {
  auto array = std::make_unique<ThreadAllocatorArray>();
  ThreadAllocatorArrayInit(array.get(), blockSize, groupRelease);
  return array;
}

poolmemThreadAllocator& Mine(ThreadAllocatorArray* array) { return array->allocators[CurrentThreadSlot()]; }

int ListLength(SlabPage* head) {
  int n = 0;
  for (; head != nullptr; head = head->next) ++n;
  return n;
}

bool OnList(SlabPage* head, const SlabPage* page) {
  for (; head != nullptr; head = head->next)
    if (head == page) return true;
  return false;
}

// Checks one allocator's lists and pages: links, owner, live counts against
// the occupancy bits, full pages only on the full list, and every group's
// pages in use equal to its pages that hold live blocks. Returns the live
// blocks; adds a failure on the first violation.
int64_t CheckAllocator(poolmemThreadAllocator& a) {
  int64_t live = 0;
  std::map<SlabPage*, int> busyPages;  // group -> pages with live blocks
  std::set<SlabPage*> groups;
  for (SlabPage* head : {a.FreshList(), a.ReusableList(), a.FullList()}) {
    SlabPage* prev = nullptr;
    for (SlabPage* p = head; p != nullptr; prev = p, p = p->next) {
      EXPECT_EQ(p->prev, prev);
      EXPECT_EQ(p->owner, &a);
      EXPECT_EQ(p->capacity, SlabCapacity(a.BlockSize()));
      int bits = 0;
      for (uint32_t w : p->occupancy) bits += std::popcount(w);
      EXPECT_EQ(bits, p->live);
      EXPECT_LE(p->live, p->nextSlot);
      if (head == a.FullList()) { EXPECT_EQ(p->live, p->capacity); }
      if (head == a.FreshList()) { EXPECT_LT(p->live, p->capacity); }
      groups.insert(p->GroupFirst());
      if (p->live != 0) ++busyPages[p->GroupFirst()];
      live += p->live;
    }
  }
  for (SlabPage* g : groups) EXPECT_EQ(g->pagesInUse, busyPages[g]) << "group " << g;
  EXPECT_EQ(groups.size() * kSlabPagesPerGroup,
            static_cast<size_t>(ListLength(a.FreshList()) + ListLength(a.ReusableList()) +
                                ListLength(a.FullList())));
  return live;
}

TEST(SlabCapacity, PerBlockSize) {
  struct Case {
    uint32_t blockSize;
    uint32_t capacity;
  };
  const Case cases[] = {{0, 252},  {8, 252},   {16, 252},  {24, 168},   {32, 126},
                        {64, 63},  {96, 42},   {1008, 4},  {2016, 2},   {4032, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockSize);
    EXPECT_EQ(SlabCapacity(c.blockSize), c.capacity);
    const int64_t start = LiveRegions();
    poolmemThreadAllocator a(c.blockSize, true);
    void* block = a.Alloc();
    ASSERT_NE(block, nullptr);
    SlabPage* page = SlabPageOf(block);
    EXPECT_EQ(static_cast<uint8_t*>(block), reinterpret_cast<uint8_t*>(page) + 64);
    EXPECT_EQ(page->capacity, c.capacity);
    EXPECT_EQ(page->blockSize, std::max(c.blockSize, kSlabMinBlockSize));
    EXPECT_EQ(page->indexInGroup, 0);  // page 0 heads the fresh list
    EXPECT_EQ(page->GroupFirst(), page);
    EXPECT_EQ(page->pagesInUse, 1);
    EXPECT_EQ(platform::VirtualRegionSize(page), kSlabGroupSize);
    EXPECT_EQ(ListLength(a.FreshList()) + ListLength(a.ReusableList()) + ListLength(a.FullList()), 64);
    EXPECT_EQ(CheckAllocator(a), 1);
    SmallBlockFree(block);
    EXPECT_EQ(LiveRegions(), start);  // group release: the group went back
  }
  // Above 4,032 bytes a page has no slot: refused without committing.
  const int64_t start = LiveRegions();
  poolmemThreadAllocator big(4033, false);
  EXPECT_EQ(big.Alloc(), nullptr);
  EXPECT_EQ(big.AllocN(2), nullptr);
  EXPECT_EQ(LiveRegions(), start);
}

TEST(SlabAlloc, ManyPagesAndGroups) {
  for (bool groupRelease : {true, false}) {
    SCOPED_TRACE(groupRelease);
    const int64_t start = LiveRegions();
    auto array = MakeArray(24, groupRelease);
    const int count = 168 * 64 + 500;  // a whole group and part of a second
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < count; ++i) {
      auto* b = static_cast<uint8_t*>(ThreadAllocAlloc(array.get()));
      ASSERT_NE(b, nullptr);
      std::memset(b, i & 0xFF, 24);
      blocks.push_back(b);
    }
    EXPECT_EQ(LiveRegions(), start + 2);
    std::vector<uint8_t*> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i) ASSERT_GE(sorted[i] - sorted[i - 1], 24);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(blocks[i][0], i & 0xFF);
      ASSERT_EQ(blocks[i][23], i & 0xFF);
    }
    EXPECT_EQ(CheckAllocator(Mine(array.get())), count);
    EXPECT_EQ(ListLength(Mine(array.get()).FullList()), 64 + 2);  // 500 more blocks fill two pages
    // Free in a scattered order.
    std::mt19937 rng(5);
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (size_t i = 0; i < blocks.size(); ++i) {
      SmallBlockFree(blocks[i]);
      if (i == blocks.size() / 2) { EXPECT_EQ(CheckAllocator(Mine(array.get())), count - count / 2 - 1); }
    }
    EXPECT_EQ(CheckAllocator(Mine(array.get())), 0);
    if (groupRelease) {
      EXPECT_EQ(LiveRegions(), start);
    } else {
      EXPECT_EQ(LiveRegions(), start + 2);
      EXPECT_EQ(ListLength(Mine(array.get()).FreshList()), 128);
      ThreadAllocatorArrayReleaseUnused(array.get());
      EXPECT_EQ(LiveRegions(), start);
    }
    ThreadAllocatorArrayDestroy(array.get());
  }
}

TEST(SlabAlloc, PageTransitions) {
  const int64_t start = LiveRegions();
  poolmemThreadAllocator a(2016, false);  // two slots per page
  // Only live block of its page: back on the fresh list, carved from slot 0.
  void* b0 = a.Alloc();
  SlabPage* page0 = SlabPageOf(b0);
  SmallBlockFree(b0);
  EXPECT_EQ(a.FreshList(), page0);
  EXPECT_EQ(page0->nextSlot, 0);
  EXPECT_EQ(page0->live, 0);
  EXPECT_EQ(page0->pagesInUse, 0);
  EXPECT_EQ(LiveRegions(), start + 1);  // no group release
  EXPECT_EQ(a.Alloc(), b0);

  // Fill the whole group: every page full, the fresh list empty.
  std::vector<void*> blocks{b0};
  for (int i = 1; i < 128; ++i) blocks.push_back(a.Alloc());
  EXPECT_EQ(ListLength(a.FullList()), 64);
  EXPECT_EQ(a.FreshList(), nullptr);
  EXPECT_EQ(page0->pagesInUse, 64);
  // One free from a full page moves it to the reusable list; the next Alloc
  // reuses that slot rather than committing a group.
  void* victim = blocks[77];
  SlabPage* vp = SlabPageOf(victim);
  SmallBlockFree(victim);
  EXPECT_TRUE(OnList(a.ReusableList(), vp));
  EXPECT_FALSE(OnList(a.FullList(), vp));
  EXPECT_EQ(a.Alloc(), victim);
  EXPECT_TRUE(OnList(a.FullList(), vp));
  EXPECT_EQ(LiveRegions(), start + 1);
  EXPECT_EQ(CheckAllocator(a), 128);
  // Freeing a block twice does not drive the counts below zero.
  SmallBlockFree(victim);
  SmallBlockFree(victim);
  EXPECT_EQ(CheckAllocator(a), 127);
  // The group full again: the next block comes from a second group.
  EXPECT_EQ(a.Alloc(), victim);
  void* extra = a.Alloc();
  EXPECT_EQ(LiveRegions(), start + 2);
  EXPECT_NE(SlabPageOf(extra)->GroupFirst(), page0);
  a.ReleaseUnusedGroups(false);  // both groups busy
  EXPECT_EQ(LiveRegions(), start + 2);
  a.ReleasePages();
  EXPECT_EQ(LiveRegions(), start);
  EXPECT_EQ(a.FreshList(), nullptr);
  EXPECT_EQ(a.FullList(), nullptr);
}

TEST(SlabAlloc, RunsOfBlocks) {
  const int64_t start = LiveRegions();
  poolmemThreadAllocator a(576, false);  // seven slots per page
  ASSERT_EQ(SlabCapacity(576), 7u);
  EXPECT_EQ(a.AllocN(8), nullptr);  // longer than a page: refused, nothing committed
  EXPECT_EQ(LiveRegions(), start);

  // A fresh page gives a run from its next slot.
  auto* run = static_cast<uint8_t*>(a.AllocN(3));
  ASSERT_NE(run, nullptr);
  SlabPage* page0 = SlabPageOf(run);
  EXPECT_EQ(run, reinterpret_cast<uint8_t*>(page0) + 64);
  EXPECT_EQ(page0->live, 3);
  EXPECT_EQ(page0->nextSlot, 3);
  EXPECT_EQ(page0->pagesInUse, 1);
  ThreadAllocatorArray dummy;  // SmallBlockFreeN steps by the array's block size
  dummy.blockSize = 576;
  SmallBlockFreeN(&dummy, run, 3);
  EXPECT_EQ(page0->live, 0);
  EXPECT_EQ(page0->pagesInUse, 0);

  // Carve the group to two slots short of the end: every page but the last
  // is full, the last has next slot = capacity - 2.
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 64 * 7 - 2; ++i) blocks.push_back(static_cast<uint8_t*>(a.Alloc()));
  SlabPage* last = a.FreshList();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->nextSlot, 5);
  // Three adjacent free slots in a full page.
  SlabPage* target = SlabPageOf(blocks[7 * 10]);
  for (int s = 2; s <= 4; ++s) SmallBlockFree(target->Slot(s));
  ASSERT_TRUE(OnList(a.ReusableList(), target));
  EXPECT_EQ(target->live, 4);
  // The short page is skipped; the run is found in the reusable page.
  void* found = a.AllocN(3);
  EXPECT_EQ(found, target->Slot(2));
  EXPECT_EQ(target->live, 7);
  EXPECT_TRUE(OnList(a.FullList(), target));
  EXPECT_EQ(last->nextSlot, 5);
  EXPECT_EQ(LiveRegions(), start + 1);
  EXPECT_EQ(CheckAllocator(a), 64 * 7 - 2);
  // No room for three anywhere: a new group.
  EXPECT_EQ(a.AllocN(3) != nullptr, true);
  EXPECT_EQ(LiveRegions(), start + 2);
  EXPECT_EQ(a.AllocN(1) != nullptr, true);  // n of 1 is Alloc
  EXPECT_EQ(a.AllocN(0) != nullptr, true);
  EXPECT_EQ(CheckAllocator(a), 64 * 7 - 2 + 5);

  // Below the 16-byte minimum the slots are 16 bytes apart; a run is freed by them.
  auto tiny = MakeArray(8, true);
  auto* r = static_cast<uint8_t*>(ThreadAllocAllocN(tiny.get(), 3));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(SlabPageOf(r)->live, 3);
  const int64_t withTiny = LiveRegions();
  SmallBlockFreeN(tiny.get(), r, 3);
  EXPECT_EQ(LiveRegions(), withTiny - 1);  // all three freed: the group went back
}

TEST(SlabFindRun, SearchesPastLiveSlotsAndFullWords) {
  alignas(4096) static uint8_t pageMemory[4096];
  auto* page = new (pageMemory) SlabPage{};
  page->blockSize = 16;
  page->capacity = 252;
  page->nextSlot = 252;  // carved to the end
  struct Case {
    std::vector<int> freeSlots;
    int n;
    int expect;  // -1: none
  };
  const Case cases[] = {
      {{}, 1, -1},
      {{5}, 1, 5},
      {{5, 6, 8, 9, 10}, 3, 8},
      {{31, 32, 33}, 3, 31},       // a run across two occupancy words
      {{100, 101, 250, 251}, 2, 100},
      {{249, 250, 251}, 3, 249},   // up to the capacity
      {{249, 250, 251}, 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::memset(page->occupancy, 0xFF, sizeof(page->occupancy));
    page->occupancy[7] &= (1u << (252 - 224)) - 1;  // no bits above the capacity
    for (int s : c.freeSlots) page->occupancy[s / 32] &= ~(1u << (s % 32));
    page->live = static_cast<uint8_t>(252 - c.freeSlots.size());
    bool firstUse = false, full = false, contended = false;
    void* b = SlabFindRun(page, &firstUse, &full, &contended, c.n);
    EXPECT_FALSE(contended);
    if (c.expect < 0) {
      EXPECT_EQ(b, nullptr);
    } else {
      EXPECT_EQ(b, page->Slot(c.expect));
      EXPECT_EQ(page->live, 252 - c.freeSlots.size() + c.n);
      EXPECT_EQ(full, page->live == 252);
      for (int s = c.expect; s < c.expect + c.n; ++s) EXPECT_TRUE(page->occupancy[s / 32] >> (s % 32) & 1);
    }
  }
  // A held page lock is reported as contention.
  page->lock.store(1);
  bool firstUse = false, full = false, contended = false;
  EXPECT_EQ(SlabFindRun(page, &firstUse, &full, &contended, 1), nullptr);
  EXPECT_TRUE(contended);
  uint32_t event = 0;
  page->nextSlot = 0;
  contended = false;
  EXPECT_EQ(SlabTakeOne(page, &event, &contended), nullptr);
  EXPECT_TRUE(contended);
}

TEST(SlabAlloc, ResetEmptiesEverythingAndKeepsCountsRight) {
  const int64_t start = LiveRegions();
  auto array = MakeArray(64, false);
  std::vector<void*> blocks;
  for (int i = 0; i < 63 * 3 + 10; ++i) blocks.push_back(ThreadAllocAlloc(array.get()));
  SmallBlockFree(blocks[5]);  // one page reusable
  std::thread([&] {
    for (int i = 0; i < 20; ++i) ThreadAllocAlloc(array.get());
  }).join();
  ThreadAllocatorArrayReset(array.get());
  for (poolmemThreadAllocator& a : array->allocators) {
    EXPECT_EQ(a.ReusableList(), nullptr);
    EXPECT_EQ(a.FullList(), nullptr);
    for (SlabPage* p = a.FreshList(); p != nullptr; p = p->next) {
      EXPECT_EQ(p->live, 0);
      EXPECT_EQ(p->nextSlot, 0);
      for (uint32_t w : p->occupancy) EXPECT_EQ(w, 0u);
    }
    EXPECT_EQ(CheckAllocator(a), 0);
  }
  EXPECT_GT(LiveRegions(), start);  // the memory is kept
  EXPECT_NE(ThreadAllocAlloc(array.get()), nullptr);
  ThreadAllocatorArrayDestroy(array.get());
  EXPECT_EQ(LiveRegions(), start);
  ThreadAllocatorArrayDestroy(array.get());  // a second destroy finds nothing
  EXPECT_EQ(LiveRegions(), start);
}

TEST(SlabAlloc, RepeatedResetsDoNotDriftTheGroupCount) {
  // A page busy on the fresh list must leave its group's count at reset;
  // otherwise the count climbs with every reset and wraps after 256.
  const int64_t start = LiveRegions();
  auto array = MakeArray(32, true);
  for (int i = 0; i < 300; ++i) {
    ASSERT_NE(ThreadAllocAlloc(array.get()), nullptr);
    ThreadAllocatorArrayReset(array.get());
    ASSERT_EQ(Mine(array.get()).FreshList()->GroupFirst()->pagesInUse, 0);
  }
  EXPECT_EQ(LiveRegions(), start + 1);
  // The group empties for real with the next block's free.
  SmallBlockFree(ThreadAllocAlloc(array.get()));
  EXPECT_EQ(LiveRegions(), start);
}

TEST(SlabAlloc, RefusedGroupLeavesListsAlone) {
  poolmemThreadAllocator a(64, false);
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_EQ(a.Alloc(), nullptr);
    EXPECT_EQ(a.AllocN(4), nullptr);
  }
  EXPECT_EQ(a.FreshList(), nullptr);
  // Fill a group, then refuse the second.
  std::vector<void*> blocks;
  for (int i = 0; i < 63 * 64; ++i) blocks.push_back(a.Alloc());
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_EQ(a.Alloc(), nullptr);
  }
  EXPECT_EQ(CheckAllocator(a), 63 * 64);
  EXPECT_EQ(ListLength(a.FullList()), 64);
}

TEST(SlabStress, SixteenThreadsFreeEachOthersBlocks) {
  const int64_t start = LiveRegions();
  for (bool groupRelease : {true, false}) {
    SCOPED_TRACE(groupRelease);
    auto array = MakeArray(48, groupRelease);
    constexpr int kThreads = 16;
    constexpr size_t kSlots = 8192;
    std::vector<std::atomic<uint64_t*>> slots(kSlots);
    std::atomic<int> corrupt{0};
    auto worker = [&](int t) {
      std::mt19937_64 rng(99 + t);
      auto publish = [&](uint64_t* q) {
        q[0] = rng() | 1;
        for (int w = 1; w < 6; ++w) q[w] = q[0] * w;
        if (uint64_t* old = slots[rng() % kSlots].exchange(q)) SmallBlockFree(old);
      };
      for (int op = 0; op < 100000; ++op) {
        std::atomic<uint64_t*>& slot = slots[rng() % kSlots];
        if (uint64_t* p = slot.exchange(nullptr)) {
          for (int w = 1; w < 6; ++w)
            if (p[w] != p[0] * w) corrupt.fetch_add(1);
          if (rng() % 8 == 0) {
            SmallBlockFreeN(array.get(), p, 1);
          } else {
            SmallBlockFree(p);  // mostly a block another thread allocated
          }
        } else if (rng() % 16 == 0) {
          // A run of two; each block then lives on its own.
          auto* q = static_cast<uint64_t*>(ThreadAllocAllocN(array.get(), 2));
          if (q == nullptr) {
            corrupt.fetch_add(1000);
            continue;
          }
          publish(q);
          publish(q + 6);
        } else {
          auto* q = static_cast<uint64_t*>(ThreadAllocAlloc(array.get()));
          if (q == nullptr) {
            corrupt.fetch_add(1000);
            continue;
          }
          publish(q);
        }
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto& th : threads) th.join();
    EXPECT_EQ(corrupt.load(), 0);
    int64_t held = 0;
    for (auto& s : slots) held += s.load() != nullptr;
    int64_t live = 0;
    for (poolmemThreadAllocator& a : array->allocators) live += CheckAllocator(a);
    EXPECT_EQ(live, held);
    for (auto& s : slots) SmallBlockFree(s.exchange(nullptr));
    for (poolmemThreadAllocator& a : array->allocators) EXPECT_EQ(CheckAllocator(a), 0);
    if (groupRelease) { EXPECT_EQ(LiveRegions(), start); }
    ThreadAllocatorArrayDestroy(array.get());
    EXPECT_EQ(LiveRegions(), start);
  }
}

// --- poolmemObject -------------------------------------------------------------

int gDestroyed = 0;

struct SlabThing : poolmemObject {
  explicit SlabThing(uint64_t v) : a(v), b(v + 1) {}
  ~SlabThing() override { ++gDestroyed; }
  uint64_t a, b;
};

TEST(PoolmemObject, LivesInSlabBlocks) {
  gDestroyed = 0;
  const int64_t start = LiveRegions();
  auto array = MakeArray(32, true);
  ASSERT_LE(sizeof(SlabThing), 32u);
  auto* t = new (*array) SlabThing(41);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->b, 42u);
  SlabPage* page = SlabPageOf(t);
  EXPECT_EQ(page->owner, &Mine(array.get()));
  EXPECT_EQ(page->live, 1);
  poolmemObject* base = t;
  delete base;  // the deleting destructor frees the slab block
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_EQ(LiveRegions(), start);
  // An object larger than the block is refused rather than overrun it.
  auto small = MakeArray(16, true);
  EXPECT_EQ(new (*small) SlabThing(1), nullptr);
  EXPECT_EQ(LiveRegions(), start);
}

// --- HashBucketTable -------------------------------------------------------------

int NodeBlocks(const HashBucketTable& t) {
  int n = 0;
  for (HashNodeBlockHeader* b = t.nodeBlocks; b != nullptr; b = b->next) ++n;
  return n;
}

TEST(HashBucketTable, InsertFindRemoveAndBlocks) {
  const int64_t start = LiveRegions();
  HashBucketTable t;
  ASSERT_TRUE(t.Init());
  EXPECT_EQ(t.bucketCount, 16384u);
  EXPECT_EQ(platform::VirtualRegionSize(t.buckets), 262144u);
  for (uint64_t i = 0; i < 16384; ++i) ASSERT_EQ(t.buckets[i].first, nullptr);
  EXPECT_EQ(t.Find(5), nullptr);

  // Same hash: newest first; same bucket, other hash: not a candidate.
  int v[4];
  ASSERT_TRUE(t.Insert(7, &v[0]));
  ASSERT_TRUE(t.Insert(7 + 16384, &v[1]));
  ASSERT_TRUE(t.Insert(7, &v[2]));
  HashBucketNode* n = t.Find(7);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->value, &v[2]);
  n = HashBucketTable::FindNext(n);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->value, &v[0]);
  EXPECT_EQ(HashBucketTable::FindNext(n), nullptr);
  EXPECT_EQ(t.Find(7 + 16384)->value, &v[1]);
  EXPECT_FALSE(t.Remove(7, &v[3]));
  EXPECT_TRUE(t.Remove(7, &v[2]));
  EXPECT_EQ(t.Find(7)->value, &v[0]);
  EXPECT_TRUE(t.RemoveNode(t.Find(7 + 16384)));
  EXPECT_EQ(t.Find(7 + 16384), nullptr);

  // 1,023 nodes per block: the 1,024th node allocation takes a second block.
  // Two removed nodes are reused first.
  HashBucketTable u;
  ASSERT_TRUE(u.Init());
  for (uint64_t i = 0; i < 1023; ++i) ASSERT_TRUE(u.Insert(i * 0x9E3779B97F4A7C15ull, &v[0]));
  EXPECT_EQ(NodeBlocks(u), 1);
  EXPECT_EQ(u.nodeBlocks->used, 1023u);
  ASSERT_TRUE(u.Insert(12345, &v[1]));
  EXPECT_EQ(NodeBlocks(u), 2);
  EXPECT_TRUE(u.Remove(12345, &v[1]));
  ASSERT_TRUE(u.Insert(777, &v[1]));
  EXPECT_EQ(u.nodeBlocks->used, 1u);  // the freed node came back
  for (uint64_t i = 0; i < 1023; ++i) ASSERT_NE(u.Find(i * 0x9E3779B97F4A7C15ull), nullptr);

  u.Clear();
  EXPECT_EQ(u.nodeBlocks, nullptr);
  EXPECT_EQ(u.Find(777), nullptr);
  EXPECT_EQ(u.bucketCount, 16384u);
  ASSERT_TRUE(u.Insert(777, &v[2]));
  EXPECT_EQ(u.Find(777)->value, &v[2]);

  t.Release();
  u.Release();
  EXPECT_EQ(t.buckets, nullptr);
  EXPECT_EQ(LiveRegions(), start);
  u.Release();  // nothing left to release
  EXPECT_EQ(LiveRegions(), start);
}

TEST(HashBucketTable, RefusedMemory) {
  const int64_t start = LiveRegions();
  HashBucketTable t;
  t.Release();  // never initialised: nothing to release
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_FALSE(t.Init());
  }
  EXPECT_EQ(t.bucketCount, 0u);
  EXPECT_EQ(t.buckets, nullptr);
  int v;
  EXPECT_FALSE(t.Insert(1, &v));
  EXPECT_EQ(t.Find(1), nullptr);
  EXPECT_FALSE(t.Remove(1, &v));
  t.Release();

  ASSERT_TRUE(t.Init());
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_FALSE(t.Insert(1, &v));  // no node block
  }
  EXPECT_EQ(t.Find(1), nullptr);
  EXPECT_TRUE(t.Insert(1, &v));
  t.Release();
  EXPECT_EQ(LiveRegions(), start);
}

TEST(BlockChain, FreesChainThenFourthWord) {
  const int64_t start = LiveRegions();
  struct Record {
    void* chain;
    uint64_t a, b;
    void* single;
  } r{};
  for (int i = 0; i < 3; ++i) {
    void* block = platform::VirtualAllocCommit(4096);
    *static_cast<void**>(block) = r.chain;
    r.chain = block;
  }
  r.single = platform::VirtualAllocCommit(100);
  EXPECT_EQ(LiveRegions(), start + 4);
  BlockChain::Free(&r);
  EXPECT_EQ(LiveRegions(), start);
  EXPECT_EQ(r.chain, nullptr);
  EXPECT_EQ(r.single, nullptr);
}

// --- IdTable, trace cache table, page nodes, owned buffers ---------------------

TEST(IdTable, Sizes) {
  struct Case {
    uint64_t n;
    uint32_t capacity, mask, log2, log2x2;
  };
  const Case cases[] = {{65536, 65536, 65535, 16, 32}, {1, 1, 0, 0, 0}, {3, 4, 3, 2, 4},
                        {1000, 1024, 1023, 10, 20},    {65537, 131072, 131071, 17, 34}};
  const int64_t start = LiveRegions();
  IdTable t{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    ASSERT_TRUE(ResizeIdTable(&t, c.n));
    EXPECT_EQ(t.capacity, c.capacity);
    EXPECT_EQ(t.mask, c.mask);
    EXPECT_EQ(t.log2, c.log2);
    EXPECT_EQ(t.log2x2, c.log2x2);
    EXPECT_EQ(platform::VirtualRegionSize(t.entries), uint64_t{c.capacity} * 64);
    const auto* bytes = static_cast<const uint8_t*>(t.entries);
    for (uint64_t i = 0; i < uint64_t{c.capacity} * 64; i += 61) ASSERT_EQ(bytes[i], 0xFF);
    EXPECT_EQ(LiveRegions(), start + 1);
  }
  // The same n again only refills.
  ASSERT_TRUE(ResizeIdTable(&t, 65536));
  void* entries = t.entries;
  std::memset(entries, 0x12, 4096);
  ASSERT_TRUE(ResizeIdTable(&t, 65536));
  EXPECT_EQ(t.entries, entries);
  EXPECT_EQ(static_cast<uint8_t*>(entries)[100], 0xFF);
  EXPECT_EQ(platform::VirtualRegionSize(entries), 4u << 20);
  // Failure and sizes beyond the 32-bit capacity leave the table empty.
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_FALSE(ResizeIdTable(&t, 100));
  }
  EXPECT_EQ(t.entries, nullptr);
  EXPECT_EQ(t.capacity, 0u);
  EXPECT_FALSE(ResizeIdTable(&t, (uint64_t{1} << 31) + 1));
  EXPECT_EQ(t.capacity, 0u);
  EXPECT_EQ(LiveRegions(), start);
  ASSERT_TRUE(ResizeIdTable(&t, 8));
  ASSERT_TRUE(ResizeIdTable(&t, 0));
  EXPECT_EQ(t.entries, nullptr);
  EXPECT_EQ(LiveRegions(), start);
}

TEST(TraceCacheTable, Sizes) {
  EXPECT_EQ(gTraceCacheTable.buffer, nullptr);  // unsized until frame start
  struct Case {
    uint64_t n;
    uint64_t count;
    uint32_t log2;
  };
  const Case cases[] = {{1024, 1024, 10}, {1, 1, 0}, {1000, 1024, 10}, {1025, 2048, 11},
                        // Doubling past 2^63 would overflow: 1,024 instead.
                        {(uint64_t{1} << 63) + 1, 1024, 10}};
  const int64_t start = LiveRegions();
  TraceCacheTable t{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    ASSERT_TRUE(t.Resize(c.n));
    EXPECT_EQ(t.count, c.count);
    EXPECT_EQ(t.mask, c.count - 1);
    EXPECT_EQ(t.log2, c.log2);
    EXPECT_EQ(platform::VirtualRegionSize(t.buffer), c.count * 11776);
    EXPECT_EQ(LiveRegions(), start + 1);
  }
  ASSERT_TRUE(t.Resize(1024));
  EXPECT_EQ(platform::VirtualRegionSize(t.buffer), 12058624u);
  const auto* bytes = static_cast<const uint8_t*>(t.buffer);
  for (uint64_t i = 0; i < 12058624; i += 4093) ASSERT_EQ(bytes[i], 0);
  // A count whose byte size does not fit 64 bits is refused, not wrapped.
  EXPECT_FALSE(t.Resize(uint64_t{1} << 60));
  EXPECT_EQ(t.buffer, nullptr);
  EXPECT_EQ(t.count, 0u);
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_FALSE(t.Resize(1024));
  }
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(t.mask, 0u);
  ASSERT_TRUE(t.Resize(4));
  t.Release();
  EXPECT_EQ(t.buffer, nullptr);
  EXPECT_EQ(LiveRegions(), start);
}

TEST(PageBufferNode, NodesAndChain) {
  const int64_t start = LiveRegions();
  PageBufferNode* head = nullptr;
  for (int i = 0; i < 3; ++i) {
    PageBufferNode* n = AllocPageNode();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->next, nullptr);
    EXPECT_EQ(n->freeMask, ~uint64_t{0});
    EXPECT_EQ(n->lock.load(), 0);
    EXPECT_EQ(platform::VirtualRegionSize(n->buffer), kPageBufferSize);
    EXPECT_EQ(SlabPageOf(n)->blockSize, 32);  // a block of the global 32-byte array
    n->next = head;
    head = n;
  }
  PageBufferNode local;
  local.next = head;
  local.freeMask = 5;
  {
    platform::ScopedAllocationFailure fail;
    NewPageNode(&local);
  }
  EXPECT_EQ(local.buffer, nullptr);
  EXPECT_EQ(local.freeMask, 0u);  // gives no page
  EXPECT_EQ(local.next, nullptr);
  ReleasePageNodeChain(head);
  EXPECT_EQ(LiveRegions(), start);  // buffers and, with group release, the node group
}

TEST(OwnedBuffer, FreedOnlyWhenOwned) {
  const int64_t start = LiveRegions();
  OwnedBuffer notOwned{platform::VirtualAllocCommit(64), 0, 0};
  FreeBufferIfOwned(&notOwned);
  EXPECT_NE(notOwned.buffer, nullptr);
  EXPECT_EQ(LiveRegions(), start + 1);
  OwnedBuffer owned{notOwned.buffer, 7, 1};
  FreeBufferIfOwned(&owned);
  EXPECT_EQ(owned.buffer, nullptr);
  EXPECT_EQ(LiveRegions(), start);
  FreeBufferIfOwned(&owned);  // cleared: a second call does nothing
  OwnedBuffer none{nullptr, 0, 1};
  FreeBufferIfOwned(&none);
  EXPECT_EQ(LiveRegions(), start);
}

}  // namespace
