#include "VemoTracer/lights/AdaptationState.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "VemoTracer/lights/RenderState.h"
#include "platform/VirtualMemory.h"
#include "shared/interfaces/VemoResultLevel.h"

namespace {

constexpr AdaptationTable kTables[] = {AdaptationTable::Emitter, AdaptationTable::Path, AdaptationTable::VolumePath};

// Tables are whole 32-byte entries, so a word scan covers every byte.
bool AllZero(const void* p, uint64_t n) {
  const auto* w = static_cast<const uint64_t*>(p);
  for (uint64_t i = 0; i < n / 8; ++i)
    if (w[i]) return false;
  return true;
}

uint64_t Bytes(const AdaptationCellTable& t) { return t.capacity * kAdaptationCellBytes; }

TEST(AdaptationState, EmitterCapacityIsAPowerOfTwoThatGrowsWithTheLightsWithinItsBounds) {
  uint64_t previous = 0;
  for (uint32_t lights : {0u, 1u, 2u, 15u, 16u, 17u, 100u, 511u, 512u, 513u, 100000u,
                          std::numeric_limits<uint32_t>::max()}) {
    SCOPED_TRACE(lights);
    const uint64_t c = EmitterTableCapacity(lights);
    EXPECT_TRUE(std::has_single_bit(c));
    EXPECT_GE(c, kMinEmitterCapacity);
    EXPECT_LE(c, kMaxEmitterCapacity);
    EXPECT_GE(c, std::min<uint64_t>(uint64_t{lights} * kEmitterSlotsPerLight, kMaxEmitterCapacity));
    EXPECT_GE(c, previous);
    previous = c;
  }
  static_assert(kMinEmitterCapacity >= 2 && std::has_single_bit(kPathCapacity) &&
                std::has_single_bit(kVolumePathCapacity) && kPathCapacity >= 2 && kVolumePathCapacity >= 2);
}

TEST(AdaptationState, PrepareMakesTheRequestedTablesZeroFilledAndNoOthers) {
  struct Case {
    bool emitters, paths, volumes;
  };
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                       Case{false, true, true}, Case{false, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.emitters << c.paths << c.volumes);
    AdaptationState state;
    EXPECT_EQ(state.Prepare(c.emitters, c.paths, c.volumes, 40), kLevelFine);
    const bool wanted[] = {c.emitters, c.paths, c.volumes};
    const uint64_t expected[] = {EmitterTableCapacity(40), kPathCapacity, kVolumePathCapacity};
    for (int i = 0; i < 3; ++i) {
      const AdaptationCellTable t = state.Table(kTables[i]);
      if (!wanted[i]) {
        EXPECT_EQ(t.entries, nullptr);
        EXPECT_EQ(t.capacity, 0u);
        continue;
      }
      ASSERT_NE(t.entries, nullptr);
      EXPECT_EQ(t.capacity, expected[i]);
      EXPECT_EQ(platform::VirtualRegionSize(t.entries), Bytes(t));
      EXPECT_TRUE(AllZero(t.entries, Bytes(t)));
    }
  }
}

TEST(AdaptationState, PrepareAgainClearsInPlaceReleasesDroppedTablesAndResizesForNewLightCounts) {
  AdaptationState state;
  ASSERT_EQ(state.Prepare(true, true, true, 1), kLevelFine);
  const AdaptationCellTable before[] = {state.Table(AdaptationTable::Emitter), state.Table(AdaptationTable::Path),
                                        state.Table(AdaptationTable::VolumePath)};
  for (const AdaptationCellTable& t : before) std::memset(static_cast<void*>(t.entries), 0x5A, Bytes(t));
  state.AddPassCounts({{3, 4, 5}});
  state.NotePass();
  const auto regions = platform::GetVirtualMemoryStats().liveRegions;

  // Same sizes: the same memory, emptied, and every count back to zero.
  ASSERT_EQ(state.Prepare(true, true, true, 1), kLevelFine);
  EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, regions);
  for (int i = 0; i < 3; ++i) {
    const AdaptationCellTable t = state.Table(kTables[i]);
    EXPECT_EQ(t.entries, before[i].entries);
    EXPECT_TRUE(AllZero(t.entries, Bytes(t)));
    EXPECT_EQ(state.Statistic(kTables[i]), 0u);
    EXPECT_EQ(state.PhaseFill(kTables[i]), 0u);
  }
  EXPECT_EQ(state.PassesSincePrepare(), 0u);

  // More lights: a larger emitter table. Volumes dropped: that table is freed.
  ASSERT_EQ(state.Prepare(true, true, false, 1000), kLevelFine);
  const AdaptationCellTable e = state.Table(AdaptationTable::Emitter);
  EXPECT_EQ(e.capacity, EmitterTableCapacity(1000));
  EXPECT_GT(e.capacity, before[0].capacity);
  EXPECT_EQ(platform::VirtualRegionSize(e.entries), Bytes(e));
  EXPECT_TRUE(AllZero(e.entries, Bytes(e)));
  EXPECT_EQ(state.Table(AdaptationTable::VolumePath).entries, nullptr);
  EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, regions - 1);

  state.Release();
  EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, regions - 3);
  for (AdaptationTable w : kTables) EXPECT_EQ(state.Table(w).entries, nullptr);
}

TEST(AdaptationState, AllocationFailureLeavesTheTableNullAndReportsOutOfMemory) {
  AdaptationState state;
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_EQ(state.Prepare(true, true, true, 8), kLevelOutOfMemory);
  }
  for (AdaptationTable w : kTables) {
    EXPECT_EQ(state.Table(w).entries, nullptr);
    EXPECT_EQ(state.Table(w).capacity, 0u);
  }
  float ratio = -1.0f;
  state.IsPhaseDue(&ratio, 16);
  EXPECT_EQ(ratio, 0.0f);

  // Only the second allocation (the path table) fails: the other two are made.
  platform::FailNthAllocation(2);
  EXPECT_EQ(state.Prepare(true, true, true, 8), kLevelOutOfMemory);
  EXPECT_NE(state.Table(AdaptationTable::Emitter).entries, nullptr);
  EXPECT_EQ(state.Table(AdaptationTable::Path).entries, nullptr);
  EXPECT_EQ(state.Table(AdaptationTable::Path).capacity, 0u);
  EXPECT_NE(state.Table(AdaptationTable::VolumePath).entries, nullptr);

  // The next preparation that can allocate recovers the missing table.
  EXPECT_EQ(state.Prepare(true, true, true, 8), kLevelFine);
  for (AdaptationTable w : kTables) EXPECT_NE(state.Table(w).entries, nullptr);
}

TEST(AdaptationState, PhaseIsDueAfterItsPassBudgetAndAFreshPrepareStartsTheCountAgain) {
  struct Case {
    int budget;
    uint32_t duePasses;
  };
  for (const Case c : {Case{16, 16}, Case{4, 4}, Case{1, 1}, Case{0, 1}, Case{-3, 1}}) {
    SCOPED_TRACE(c.budget);
    AdaptationState state;
    ASSERT_EQ(state.Prepare(false, true, false, 0), kLevelFine);
    for (uint32_t pass = 0; pass < c.duePasses; ++pass) {
      EXPECT_FALSE(state.IsPhaseDue(nullptr, c.budget)) << "after " << pass << " passes";
      state.NotePass();
    }
    EXPECT_TRUE(state.IsPhaseDue(nullptr, c.budget));
    state.NotePass();
    EXPECT_TRUE(state.IsPhaseDue(nullptr, c.budget));
    ASSERT_EQ(state.Prepare(false, true, false, 0), kLevelFine);
    EXPECT_FALSE(state.IsPhaseDue(nullptr, c.budget));
  }
  // Training ends even when no table could be made.
  AdaptationState empty;
  for (int pass = 0; pass < 16; ++pass) empty.NotePass();
  EXPECT_TRUE(empty.IsPhaseDue(nullptr, 16));
}

TEST(AdaptationState, FillRatioIsTheSmallestOverTheAllocatedTables) {
  AdaptationState state;
  ASSERT_EQ(state.Prepare(true, true, true, 1), kLevelFine);
  const uint64_t ce = state.Table(AdaptationTable::Emitter).capacity;
  float ratio = -1.0f;
  state.IsPhaseDue(&ratio, 16);
  EXPECT_EQ(ratio, 0.0f);

  // Emitter half full, path table a quarter, volume table an eighth.
  state.AddPassCounts({{int64_t(ce / 2), int64_t(kPathCapacity / 4), int64_t(kVolumePathCapacity / 8)}});
  state.IsPhaseDue(&ratio, 16);
  EXPECT_FLOAT_EQ(ratio, 0.125f);
  // Negative counts are ignored rather than wrapped.
  state.AddPassCounts({{-5, -5, int64_t(kVolumePathCapacity / 2)}});
  state.IsPhaseDue(&ratio, 16);
  EXPECT_FLOAT_EQ(ratio, 0.25f);

  // Without the path and volume tables only the emitter table counts.
  ASSERT_EQ(state.Prepare(true, false, false, 1), kLevelFine);
  state.AddPassCounts({{int64_t(ce / 4 * 3), 100, 100}});
  state.IsPhaseDue(&ratio, 16);
  EXPECT_FLOAT_EQ(ratio, 0.75f);
}

TEST(AdaptationState, PassCountsFromSixteenThreadsAddUpAndTheDisplayClearLeavesTheStatistics) {
  AdaptationState state;
  ASSERT_EQ(state.Prepare(true, true, true, 4), kLevelFine);
  constexpr int kThreads = 16;
  constexpr int kPasses = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&state, t] {
      for (int p = 0; p < kPasses; ++p) {
        state.AddPassCounts({{1, t, 2 * t + 1}});
        if (t == 0) state.NotePass();
      }
    });
  for (std::thread& th : threads) th.join();
  const uint64_t sumT = kThreads * (kThreads - 1) / 2;
  const uint64_t expected[] = {uint64_t{kThreads} * kPasses, sumT * kPasses, (2 * sumT + kThreads) * kPasses};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(state.Statistic(kTables[i]), expected[i]);
    EXPECT_EQ(state.PhaseFill(kTables[i]), expected[i]);
  }
  EXPECT_EQ(state.PassesSincePrepare(), uint32_t(kPasses));
  state.ClearPhaseFill();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(state.PhaseFill(kTables[i]), 0u);
    EXPECT_EQ(state.Statistic(kTables[i]), expected[i]);
  }
}

TEST(AdaptationState, GlobalEntryPointsUseTheLibraryStateAndEndTrainingWithoutOne) {
  AdaptationState* saved = gAdaptationState;
  gAdaptationState = nullptr;
  float ratio = -1.0f;
  EXPECT_TRUE(IsAdaptationPhaseDue(&ratio, 16));
  EXPECT_EQ(ratio, 0.0f);

  AdaptationState state;
  gAdaptationState = &state;
  RenderState lights;  // no lights built
  EXPECT_EQ(PrepareAdaptation(lights, state, true, false, true), kLevelFine);
  EXPECT_EQ(state.Table(AdaptationTable::Emitter).capacity, EmitterTableCapacity(0));
  EXPECT_EQ(state.Table(AdaptationTable::Path).entries, nullptr);
  EXPECT_NE(state.Table(AdaptationTable::VolumePath).entries, nullptr);
  EXPECT_FALSE(IsAdaptationPhaseDue(&ratio, 16));
  for (int pass = 0; pass < 16; ++pass) state.NotePass();
  EXPECT_TRUE(IsAdaptationPhaseDue(&ratio, 16));
  EXPECT_TRUE(state.RunEmitterPhase());
  EXPECT_EQ(FindAdaptationCell(state, Float4{1, 2, 3, 1}), nullptr);
  gAdaptationState = saved;
}

}  // namespace
