#include "platform/FpuGuard.h"

#include <xmmintrin.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <thread>

namespace {

using platform::FpuGuard;
using platform::kMxcsrDenormalsAreZero;
using platform::kMxcsrFlushToZero;

constexpr uint32_t kBoth = kMxcsrFlushToZero | kMxcsrDenormalsAreZero;
constexpr uint32_t kRoundingMask = 0x6000;
constexpr uint32_t kRoundDown = 0x2000;

// Kept out of reach of constant folding.
volatile float gDenormal = 1e-40f;
volatile float gSmallNormal = FLT_MIN;
volatile float gHalf = 0.5f;

float DenormalTimesOne() { return gDenormal * 1.0f; }       // zero with DAZ
float NormalHalved() { return gSmallNormal * gHalf; }        // zero with FTZ

TEST(FpuGuard, SetsFlushToZeroAndDenormalsAreZero) {
  const uint32_t before = _mm_getcsr();
  ASSERT_EQ(before & kBoth, 0u) << "the runner starts with IEEE behaviour";
  EXPECT_NE(DenormalTimesOne(), 0.0f);
  EXPECT_NE(NormalHalved(), 0.0f);
  {
    FpuGuard guard;
    EXPECT_EQ(_mm_getcsr() & kBoth, kBoth);
    EXPECT_EQ(DenormalTimesOne(), 0.0f);
    EXPECT_EQ(NormalHalved(), 0.0f);
  }
  EXPECT_EQ(_mm_getcsr() & kBoth, 0u);
  EXPECT_NE(DenormalTimesOne(), 0.0f);
  EXPECT_NE(NormalHalved(), 0.0f);
}

TEST(FpuGuard, RestoresOnlyItsBitsAndNests) {
  const uint32_t original = _mm_getcsr();
  _mm_setcsr((original & ~kRoundingMask) | kRoundDown);
  {
    FpuGuard outer;
    {
      FpuGuard inner;  // finds both bits set already
      EXPECT_EQ(_mm_getcsr() & kBoth, kBoth);
    }
    EXPECT_EQ(_mm_getcsr() & kBoth, kBoth);  // the inner guard left them on
  }
  EXPECT_EQ(_mm_getcsr() & kBoth, 0u);
  EXPECT_EQ(_mm_getcsr() & kRoundingMask, kRoundDown);

  // A state with only FTZ on comes back as it was.
  _mm_setcsr((_mm_getcsr() & ~kBoth) | kMxcsrFlushToZero);
  { FpuGuard guard; }
  EXPECT_EQ(_mm_getcsr() & kBoth, kMxcsrFlushToZero);
  _mm_setcsr(original);
}

// The register belongs to each thread; a thread made later copies it from
// the thread that makes it.
TEST(FpuGuard, IsPerThread) {
  std::atomic<bool> guarded{false};
  uint32_t before = kBoth, after = kBoth;
  std::thread running([&] {
    before = _mm_getcsr();
    while (!guarded.load()) {
    }
    after = _mm_getcsr();
  });
  FpuGuard guard;
  guarded = true;
  running.join();
  EXPECT_EQ(before & kBoth, 0u);
  EXPECT_EQ(after & kBoth, 0u);

  uint32_t inherited = 0;
  std::thread([&] { inherited = _mm_getcsr(); }).join();
  EXPECT_EQ(inherited & kBoth, kBoth);
}

}  // namespace
