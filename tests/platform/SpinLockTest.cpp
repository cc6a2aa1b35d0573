#include "platform/SpinLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

template <class Lock>
class SpinLockTest : public ::testing::Test {};
using LockTypes = ::testing::Types<platform::SpinLock, platform::ByteSpinLock, platform::SpinLock64>;
TYPED_TEST_SUITE(SpinLockTest, LockTypes);

// Two plain counters that must move together; without mutual exclusion
// increments get lost and the pair drifts apart.
TYPED_TEST(SpinLockTest, ProtectsCountersAgainstSixteenThreads) {
  constexpr int kThreads = 16, kRounds = 100000;
  TypeParam lock;
  uint64_t a = 0, b = 0;
  std::atomic<int> torn{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<TypeParam> hold(lock);
        if (a != b) ++torn;
        ++a;
        ++b;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(a, uint64_t{kThreads} * kRounds);
  EXPECT_EQ(b, a);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_FALSE(lock.is_locked());
}

TYPED_TEST(SpinLockTest, TryLockGivesUpOnAHeldLock) {
  TypeParam lock;
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  bool got = true;
  std::thread([&] { got = lock.try_lock_limited(1024); }).join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(lock.try_lock_limited(0));  // one attempt at least, and it fails
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_limited(1));
  lock.unlock();

  // A holder that lets go while another thread spins with a limit.
  lock.lock();
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    while (!lock.try_lock_limited(1 << 20)) {
    }
    got = true;
    lock.unlock();
  });
  while (!started.load()) {
  }
  got = false;
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(got);
}

// The free functions on a lock byte that lives inside another record.
TEST(SpinLock, FreeFunctionsWorkOnEmbeddedWords) {
  struct PageHeader {
    std::atomic<uint8_t> lock{0};
    uint8_t live = 0;
  } page;
  EXPECT_TRUE(platform::SpinAcquireLimited(page.lock, 4));
  EXPECT_FALSE(platform::SpinAcquireLimited(page.lock, 4));
  EXPECT_FALSE(platform::SpinTryAcquire(page.lock));
  platform::SpinRelease(page.lock);
  EXPECT_EQ(page.lock.load(), 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        platform::SpinAcquire(page.lock);
        ++page.live;
        platform::SpinRelease(page.lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(page.live, 160);
}

}  // namespace
