#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "platform/Time.h"

namespace {

TEST(Time, MonotonicClocksAdvanceWithRealTime) {
  const uint64_t t0 = platform::MonotonicTicks();
  const double s0 = platform::MonotonicSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t t1 = platform::MonotonicTicks();
  const double s1 = platform::MonotonicSeconds();
  EXPECT_GE(t1 - t0, 19 * platform::kTicksPerSecond / 1000);
  EXPECT_GE(s1 - s0, 0.019);
  EXPECT_LT(s1 - s0, 5.0);
  // Ticks and seconds come from the same clock.
  EXPECT_NEAR(static_cast<double>(t0) / platform::kTicksPerSecond, s0, 0.01);

  const int64_t wall = platform::WallClockNanoseconds();
  EXPECT_NEAR(static_cast<double>(wall) * 1e-9, static_cast<double>(time(nullptr)), 2.0);
}

TEST(Time, ThreadIdsAreTheKernels) {
  EXPECT_EQ(platform::CurrentThreadId(), static_cast<uint32_t>(gettid()));
  EXPECT_EQ(platform::CurrentThreadId(), platform::CurrentThreadId());
  uint32_t other = 0, otherKernel = 0;
  std::thread([&] {
    other = platform::CurrentThreadId();
    otherKernel = static_cast<uint32_t>(gettid());
  }).join();
  EXPECT_EQ(other, otherKernel);
  EXPECT_NE(other, platform::CurrentThreadId());

  // The child of a fork gets its own id, not the parent's cached one.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(platform::CurrentThreadId() == static_cast<uint32_t>(getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::vector<int> CurrentSet() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

void Restrict(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
}

// Affinity tests run on a thread of their own so the test runner keeps its set.
template <class F>
void OnFreshThread(F f) {
  std::thread(f).join();
}

TEST(Thread, ProcessorCountFollowsTheAffinitySet) {
  const std::vector<int> all = CurrentSet();
  EXPECT_EQ(platform::AvailableProcessorCount(), static_cast<int>(all.size()));
  EXPECT_EQ(platform::AllowedProcessor(0), all.front());
  EXPECT_EQ(platform::AllowedProcessor(-1), all.back());
  EXPECT_EQ(platform::AllowedProcessor(static_cast<int>(all.size())), all.front());
  if (all.size() < 3) GTEST_SKIP() << "needs three processors";
  OnFreshThread([&] {
    Restrict({all[0], all[2]});
    EXPECT_EQ(platform::AvailableProcessorCount(), 2);
    EXPECT_EQ(platform::AllowedProcessor(0), all[0]);
    EXPECT_EQ(platform::AllowedProcessor(1), all[2]);
    EXPECT_EQ(platform::AllowedProcessor(2), all[0]);
    EXPECT_EQ(platform::AllowedProcessor(-1), all[2]);
  });
}

TEST(Thread, PinsToOneProcessorAndRestoresTheSet) {
  const std::vector<int> all = CurrentSet();
  OnFreshThread([&] {
    const int target = all.back();
    {
      platform::ScopedThreadAffinity pin(target);
      ASSERT_TRUE(pin.pinned());
      EXPECT_EQ(CurrentSet(), std::vector<int>{target});
      std::this_thread::yield();
      EXPECT_EQ(sched_getcpu(), target);
    }
    EXPECT_EQ(CurrentSet(), all);
  });
}

TEST(Thread, RefusesProcessorsOutsideTheSet) {
  const std::vector<int> all = CurrentSet();
  OnFreshThread([&] {
    for (int bad : {-1, CPU_SETSIZE, 100000}) {
      platform::ScopedThreadAffinity pin(bad);
      EXPECT_FALSE(pin.pinned());
      EXPECT_EQ(CurrentSet(), all);
    }
    if (all.size() < 2) return;
    Restrict({all[0]});
    {
      platform::ScopedThreadAffinity pin(all[1]);
      EXPECT_FALSE(pin.pinned());
      EXPECT_EQ(CurrentSet(), std::vector<int>{all[0]});
    }
    EXPECT_EQ(CurrentSet(), std::vector<int>{all[0]});
  });
}

TEST(Thread, LowerPriorityTouchesOnlyTheCallingThread) {
  const int mainNice = platform::CurrentThreadNice();
  OnFreshThread([&] {
    const int before = platform::CurrentThreadNice();
    {
      platform::ScopedThreadPriority low(-1);
      if (before < platform::ScopedThreadPriority::kBelowNormalNice) {
        EXPECT_TRUE(low.applied());
        EXPECT_EQ(platform::CurrentThreadNice(), platform::ScopedThreadPriority::kBelowNormalNice);
        errno = 0;
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())), mainNice);
      }
    }
    // Going back up needs privilege; without it the thread stays low.
    if (geteuid() == 0) {
      EXPECT_EQ(platform::CurrentThreadNice(), before);
    }
    platform::ScopedThreadPriority unchanged(0);
    EXPECT_FALSE(unchanged.applied());
  });
  EXPECT_EQ(platform::CurrentThreadNice(), mainNice);
}

}  // namespace
