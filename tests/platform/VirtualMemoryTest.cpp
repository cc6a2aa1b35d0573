#include "platform/VirtualMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using platform::FailNthAllocation;
using platform::GetVirtualMemoryStats;
using platform::InjectedAllocationFailures;
using platform::PageSize;
using platform::ScopedAllocationFailure;
using platform::VirtualAllocCommit;
using platform::VirtualRegionSize;
using platform::VirtualRelease;

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

TEST(VirtualMemory, RegionsAreZeroFilledPageAlignedAndReleased) {
  const auto before = GetVirtualMemoryStats();
  for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1} << 20,
                      (size_t{3} << 20) + 5}) {
    SCOPED_TRACE(size);
    void* p = VirtualAllocCommit(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % PageSize(), 0u);
    EXPECT_TRUE(AllZero(p, size));
    EXPECT_EQ(VirtualRegionSize(p), size);
    std::memset(p, 0xAB, size);  // all of it is writable
    auto during = GetVirtualMemoryStats();
    EXPECT_EQ(during.liveRegions, before.liveRegions + 1);
    EXPECT_EQ(during.liveBytes, before.liveBytes + static_cast<int64_t>(size));
    EXPECT_TRUE(VirtualRelease(p));
    auto after = GetVirtualMemoryStats();
    EXPECT_EQ(after.liveRegions, before.liveRegions);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
    // A region made after a dirty one was released is clean again.
    void* q = VirtualAllocCommit(size);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(AllZero(q, size));
    EXPECT_TRUE(VirtualRelease(q));
  }
}

TEST(VirtualMemory, ZeroAndImpossibleSizesGiveNull) {
  const auto before = GetVirtualMemoryStats();
  EXPECT_EQ(VirtualAllocCommit(0), nullptr);
  for (size_t size : {SIZE_MAX, SIZE_MAX - 100, SIZE_MAX - 2 * PageSize(), size_t{1} << 62}) {
    errno = 0;
    EXPECT_EQ(VirtualAllocCommit(size), nullptr) << size;
    EXPECT_NE(errno, 0);
  }
  EXPECT_EQ(GetVirtualMemoryStats().liveRegions, before.liveRegions);
}

TEST(VirtualMemory, ReleaseRefusesPointersThatAreNotLiveRegions) {
  EXPECT_TRUE(VirtualRelease(nullptr));
  EXPECT_EQ(VirtualRegionSize(nullptr), 0u);

  const size_t page = PageSize();
  auto* p = static_cast<uint8_t*>(VirtualAllocCommit(3 * page));
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(VirtualRelease(p + 1));     // not page-aligned
  EXPECT_FALSE(VirtualRelease(p + page));  // inside the region
  EXPECT_EQ(VirtualRegionSize(p + page), 0u);

  void* heap = std::aligned_alloc(page, 4 * page);
  ASSERT_NE(heap, nullptr);
  EXPECT_FALSE(VirtualRelease(static_cast<uint8_t*>(heap) + page));
  std::free(heap);

  EXPECT_TRUE(VirtualRelease(p));
  EXPECT_FALSE(VirtualRelease(p));  // a second release is refused, not a crash
}

TEST(VirtualMemory, FailNthAllocationFailsExactlyThatOne) {
  const uint64_t injected = InjectedAllocationFailures();
  FailNthAllocation(3);
  void* a = VirtualAllocCommit(100);
  void* b = VirtualAllocCommit(100);
  errno = 0;
  void* c = VirtualAllocCommit(100);
  int cErrno = errno;
  void* d = VirtualAllocCommit(100);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(cErrno, ENOMEM);
  EXPECT_NE(d, nullptr);  // the countdown stopped after its failure
  EXPECT_EQ(InjectedAllocationFailures(), injected + 1);
  for (void* p : {a, b, d}) EXPECT_TRUE(VirtualRelease(p));

  // Disarming a pending countdown.
  FailNthAllocation(1);
  FailNthAllocation(0);
  void* e = VirtualAllocCommit(100);
  EXPECT_NE(e, nullptr);
  EXPECT_TRUE(VirtualRelease(e));
  EXPECT_EQ(InjectedAllocationFailures(), injected + 1);

  // Size 0 is null by itself and does not consume the countdown.
  FailNthAllocation(1);
  EXPECT_EQ(VirtualAllocCommit(0), nullptr);
  EXPECT_EQ(VirtualAllocCommit(100), nullptr);
  EXPECT_EQ(InjectedAllocationFailures(), injected + 2);
}

TEST(VirtualMemory, CountdownCountsAllThreadsAndFailsOnce) {
  constexpr int kThreads = 16, kPerThread = 100;
  const uint64_t injected = InjectedAllocationFailures();
  FailNthAllocation(700);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        void* p = VirtualAllocCommit(64);
        if (!p) failures.fetch_add(1);
        VirtualRelease(p);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(InjectedAllocationFailures(), injected + 1);
}

TEST(VirtualMemory, ScopedFailureFailsEverythingUntilTheLastScopeEnds) {
  const auto before = GetVirtualMemoryStats();
  {
    ScopedAllocationFailure outer;
    EXPECT_EQ(VirtualAllocCommit(1), nullptr);
    {
      ScopedAllocationFailure inner;
      EXPECT_EQ(VirtualAllocCommit(1 << 20), nullptr);
    }
    EXPECT_EQ(VirtualAllocCommit(1), nullptr);  // the outer scope still holds
    void* fromOtherThread = reinterpret_cast<void*>(1);
    std::thread([&] { fromOtherThread = VirtualAllocCommit(64); }).join();
    EXPECT_EQ(fromOtherThread, nullptr);
  }
  void* p = VirtualAllocCommit(1);
  EXPECT_NE(p, nullptr);
  EXPECT_TRUE(VirtualRelease(p));
  EXPECT_EQ(GetVirtualMemoryStats().liveRegions, before.liveRegions);
}

}  // namespace
