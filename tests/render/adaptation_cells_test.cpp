#include "VemoTracer/render/AdaptationCells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "VemoTracer/util/Random.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"
#include "shared/interfaces/VemoResultLevel.h"
#include "tests/util/watchdog.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint64_t kBit63 = uint64_t{1} << 63;

uint64_t HomeSlot(uint64_t key, uint64_t capacity) { return (key >> 11) & (capacity - 1); }

float Weight(const AdaptationCellEntry& e) { return std::bit_cast<float>(e.value); }

std::vector<AdaptationCellEntry> Occupied(const AdaptationCellTable& t) {
  std::vector<AdaptationCellEntry> out;
  for (uint64_t i = 0; i < t.capacity; ++i)
    if (t.entries[i].key) out.push_back(t.entries[i]);
  return out;
}

int64_t Total(const AdaptationCounts& c) { return c.added[0] + c.added[1] + c.added[2]; }

// A test-owned table whose cells carry fields derived from their key, so that
// a slot whose fields disagree with its key shows a torn or lost write.
struct OwnTable {
  explicit OwnTable(uint64_t capacity) : entries(capacity) { std::memset(entries.data(), 0, capacity * 32); }
  AdaptationCellTable View() { return {entries.data(), entries.size()}; }
  std::vector<AdaptationCellEntry> entries;
};

AdaptationCellEntry KeyedCell(uint64_t key) {
  AdaptationCellEntry c{};
  c.data[0] = uint32_t(key);
  c.data[1] = uint32_t(key >> 32);
  c.key = key;
  c.position[0] = float(key & 0xffff);
  c.position[1] = float((key >> 16) & 0xffff);
  c.position[2] = float((key >> 32) & 0xffff);
  c.value = std::bit_cast<uint32_t>(float((key >> 40) & 0xfff) + 0.5f);
  return c;
}

bool Coherent(const AdaptationCellEntry& e) {
  if (!e.key) return true;
  const AdaptationCellEntry expected = KeyedCell(e.key);
  return std::memcmp(&e, &expected, sizeof e) == 0;
}

TEST(AdaptationCells, SlotKeepsTheSmallestKeyAndOnlyAnEmptySlotCounts) {
  OwnTable table(4);
  struct Step {
    uint64_t key;
    bool stored;               // filled an empty slot
    uint64_t slot1, slot2;     // keys held by slots 1 and 2 afterwards
  };
  const uint64_t a = (1u << 11) | 500;
  const uint64_t smaller = (1u << 11) | 100;  // differs from a only in the unused low bits
  const Step steps[] = {
      {a, true, a, 0},
      {a, false, a, 0},                                 // the same cell again
      {smaller, false, smaller, 0},                     // replaces without counting
      {(1u << 11) | 900, false, smaller, 0},            // larger: dropped
      {(5u << 11) | 1, false, smaller, 0},              // same home slot, larger: the next slot is not tried
      {(2u << 11) | 7, true, smaller, (2u << 11) | 7},  // another slot
      {kBit63 | (1u << 11), false, smaller, (2u << 11) | 7},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(InsertAdaptationCell(table.View(), KeyedCell(s.key)), s.stored);
    EXPECT_EQ(table.entries[0].key, 0u);
    EXPECT_EQ(table.entries[1].key, s.slot1);
    EXPECT_EQ(table.entries[2].key, s.slot2);
    EXPECT_EQ(table.entries[3].key, 0u);
    for (const AdaptationCellEntry& e : table.entries) {
      EXPECT_TRUE(Coherent(e));
      EXPECT_NE(e.value, kCellLocked);
    }
  }
}

TEST(AdaptationCells, TablesWithoutEntriesOrWithABadCapacityTakeNothing) {
  OwnTable table(8);
  const AdaptationCellEntry cell = KeyedCell(3u << 11);
  EXPECT_FALSE(InsertAdaptationCell({nullptr, 8}, cell));
  EXPECT_FALSE(InsertAdaptationCell({table.entries.data(), 0}, cell));
  EXPECT_FALSE(InsertAdaptationCell({table.entries.data(), 1}, cell));
  EXPECT_FALSE(InsertAdaptationCell({table.entries.data(), 6}, cell));
  EXPECT_TRUE(Occupied(table.View()).empty());
}

TEST(AdaptationCells, AWeightWithTheLockPatternIsRefusedSoTheSlotStaysUsable) {
  OwnTable table(4);
  AdaptationCellEntry bad = KeyedCell(1u << 11);
  bad.value = kCellLocked;
  EXPECT_FALSE(InsertAdaptationCell(table.View(), bad));
  EXPECT_EQ(table.entries[1].key, 0u);
  EXPECT_NE(table.entries[1].value, kCellLocked);
  // Had the pattern been stored, this insert would spin for ever.
  const bool stored = test_support::RunWithDeadline(
      "insert after a refused cell", [&] { return InsertAdaptationCell(table.View(), KeyedCell(1u << 11)); },
      std::chrono::seconds(30));
  EXPECT_TRUE(stored);
}

// Sixteen threads insert overlapping runs of random keys, each key by four
// threads. Whatever the interleaving, every slot must end with the smallest
// key that maps to it, with that key's own fields, unlocked; and exactly one
// insertion per occupied slot may have counted.
TEST(AdaptationCells, SixteenThreadsKeepTheSmallestKeyPerSlotAndCountEachSlotOnce) {
  constexpr int kThreads = 16;
  constexpr size_t kKeys = 1 << 16;
  std::vector<uint64_t> keys(kKeys);
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(42);
  for (uint64_t& k : keys) k = g.Next() | 1;
  for (uint64_t capacity : {uint64_t{4}, uint64_t{1} << 12, uint64_t{1} << 17}) {
    SCOPED_TRACE(capacity);
    OwnTable table(capacity);
    std::vector<uint64_t> expected(capacity, 0);
    for (uint64_t k : keys) {
      uint64_t& e = expected[HomeSlot(k, capacity)];
      if (!e || k < e) e = k;
    }
    std::vector<int64_t> stored(kThreads, 0);
    test_support::RunWithDeadline("concurrent inserts", [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (size_t j = 0; j < kKeys / 4; ++j) {
            const uint64_t k = keys[(t * (kKeys / kThreads) + j) % kKeys];
            stored[t] += InsertAdaptationCell(table.View(), KeyedCell(k));
          }
        });
      for (std::thread& th : threads) th.join();
    });
    int64_t occupied = 0;
    double weights = 0.0, expectedWeights = 0.0;
    for (uint64_t i = 0; i < capacity; ++i) {
      const AdaptationCellEntry& e = table.entries[i];
      ASSERT_EQ(e.key, expected[i]) << "slot " << i;
      ASSERT_TRUE(Coherent(e)) << "slot " << i;
      ASSERT_NE(e.value, kCellLocked);
      if (!e.key) continue;
      ++occupied;
      weights += Weight(e);
      expectedWeights += Weight(KeyedCell(expected[i]));
    }
    EXPECT_EQ(std::accumulate(stored.begin(), stored.end(), int64_t{0}), occupied);
    EXPECT_EQ(weights, expectedWeights);
  }
}

class AdaptationCellsState : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(state_.Prepare(true, true, true, 4), kLevelFine); }
  AdaptationCellTable Table(AdaptationTable w) const { return state_.Table(w); }

  AdaptationState state_;
  AdaptationCounts counts_{};
};

// The emitter key as the layout defines it, from bytes laid out by hand.
uint64_t ExpectedEmitterKey(int32_t lightId, float x, float y, float z, float value, uint64_t depth) {
  uint8_t bytes[32] = {};
  std::memcpy(bytes, &lightId, 4);
  std::memcpy(bytes + 16, &x, 4);
  std::memcpy(bytes + 20, &y, 4);
  std::memcpy(bytes + 24, &z, 4);
  std::memcpy(bytes + 28, &value, 4);
  return (CityHash64(bytes, 32) & ((uint64_t{1} << 56) - 1)) | (depth << 56);
}

uint64_t ExpectedPathKey(float cosTheta, float phi, float x, float y, float z, float value, uint64_t index,
                         bool caustic) {
  uint8_t bytes[32] = {};
  std::memcpy(bytes, &cosTheta, 4);
  std::memcpy(bytes + 4, &phi, 4);
  std::memcpy(bytes + 16, &x, 4);
  std::memcpy(bytes + 20, &y, 4);
  std::memcpy(bytes + 24, &z, 4);
  std::memcpy(bytes + 28, &value, 4);
  return (CityHash64(bytes, 32) & ((uint64_t{1} << 55) - 1)) | (index << 55) | (caustic ? 0 : kBit63);
}

TEST_F(AdaptationCellsState, EmitterCellStoresTheLargestColourLaneAndADepthKeyedHash) {
  const Spectrum8 contribution(0.2f, 0.7f, 0.5f, 9.f, 9.f, 9.f, 9.f, 9.f);  // lanes 3 to 7 are not colour
  struct Case {
    int32_t depth;
    uint64_t keyDepth;
  };
  for (const Case c : {Case{0, 0}, Case{3, 3}, Case{255, 255}, Case{300, 255}, Case{-2, 0}}) {
    SCOPED_TRACE(c.depth);
    ASSERT_EQ(state_.Prepare(true, false, false, 4), kLevelFine);
    AdaptationCounts counts{};
    EXPECT_TRUE(InsertEmitterCell(state_, counts, 0x1200, Float4{1.5f, -2.f, 3.f, 1.f}, 2.0f, contribution,
                                  c.depth));
    EXPECT_EQ(counts.added[0], 1);
    EXPECT_EQ(Total(counts), 1);
    const auto cells = Occupied(Table(AdaptationTable::Emitter));
    ASSERT_EQ(cells.size(), 1u);
    const AdaptationCellEntry& e = cells[0];
    EXPECT_EQ(e.data[0], 0x1200u);
    EXPECT_EQ(e.data[1], 0u);
    EXPECT_EQ(e.position[0], 1.5f);
    EXPECT_EQ(e.position[1], -2.f);
    EXPECT_EQ(e.position[2], 3.f);
    EXPECT_EQ(Weight(e), 2.0f * 0.7f);
    EXPECT_EQ(e.key, ExpectedEmitterKey(0x1200, 1.5f, -2.f, 3.f, 2.0f * 0.7f, c.keyDepth));
    // The same sample again finds its own key and counts nothing.
    EXPECT_FALSE(InsertEmitterCell(state_, counts, 0x1200, Float4{1.5f, -2.f, 3.f, 1.f}, 2.0f, contribution,
                                   c.depth));
    EXPECT_EQ(counts.added[0], 1);
  }
}

TEST_F(AdaptationCellsState, EmitterSamplesWithNonFiniteValuesOrPositionsAreDropped) {
  const Spectrum8 lockPattern(1.f, std::bit_cast<float>(kCellLocked), 1.f, 0.f, 0.f, 0.f, 0.f, 0.f);
  const Spectrum8 one = Spectrum8::Splat(1.0f);
  EXPECT_FALSE(InsertEmitterCell(state_, counts_, 256, Float4{1, 2, 3, 1}, 1.0f, lockPattern, 1));
  EXPECT_FALSE(InsertEmitterCell(state_, counts_, 256, Float4{1, 2, 3, 1}, kInf, one, 1));
  EXPECT_FALSE(InsertEmitterCell(state_, counts_, 256, Float4{1, 2, 3, 1}, 1e30f, Spectrum8::Splat(1e30f), 1));
  EXPECT_FALSE(InsertEmitterCell(state_, counts_, 256, Float4{kNaN, 2, 3, 1}, 1.0f, one, 1));
  EXPECT_FALSE(InsertEmitterCell(state_, counts_, 256, Float4{1, -kInf, 3, 1}, 1.0f, one, 1));
  EXPECT_EQ(Total(counts_), 0);
  EXPECT_TRUE(Occupied(Table(AdaptationTable::Emitter)).empty());
}

TEST_F(AdaptationCellsState, SurfaceRecordGivesOnePathCellWhoseCausticMarkFollowsTheSignedValue) {
  struct Case {
    float value, weight, phi;
    bool causticArg, caustic;
  };
  const Case cases[] = {
      {2.f, 0.5f, 1.f, false, false},
      {2.f, 0.5f, 1.f, true, true},
      {-2.f, 0.5f, 1.f, true, false},   // a negative value takes the mark from phi
      {-2.f, 0.5f, -3.f, false, true},
      {2.f, -0.5f, -3.f, false, true},  // so does a negative weight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " " << c.weight << " " << c.phi << " " << c.causticArg);
    ASSERT_EQ(state_.Prepare(false, true, true, 0), kLevelFine);
    AdaptationCounts counts{};
    const PathVertexRecord r{0.25f, c.phi, 0.f, 0.f, 4.f, 5.f, 6.f, c.value};
    InsertLightCacheCell(state_, r, 7, counts, c.weight, c.causticArg, 99);
    EXPECT_EQ(counts.added[1], 1);
    EXPECT_EQ(Total(counts), 1);
    const auto cells = Occupied(Table(AdaptationTable::Path));
    ASSERT_EQ(cells.size(), 1u);
    const AdaptationCellEntry& e = cells[0];
    const float phi = c.caustic ? c.phi - 12.566371f : c.phi;
    EXPECT_EQ(std::bit_cast<float>(e.data[0]), 0.25f);
    EXPECT_EQ(std::bit_cast<float>(e.data[1]), phi);
    EXPECT_EQ(Weight(e), 1.0f);
    EXPECT_EQ(e.key, ExpectedPathKey(0.25f, phi, 4.f, 5.f, 6.f, 1.0f, 7, c.caustic));
    EXPECT_TRUE(Occupied(Table(AdaptationTable::VolumePath)).empty());
    // The same record again keeps the stored cell and counts nothing.
    InsertLightCacheCell(state_, r, 7, counts, c.weight, c.causticArg, 99);
    EXPECT_EQ(Total(counts), 1);
    EXPECT_EQ(Occupied(Table(AdaptationTable::Path))[0].key, e.key);
  }
}

TEST_F(AdaptationCellsState, RecordIndexFillsItsEightBitsWithoutReachingTheCausticBit) {
  struct Case {
    int32_t index;
    uint64_t keyIndex;
  };
  for (bool caustic : {false, true})
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{255, 255}, Case{256, 255}, Case{1000, 255}, Case{-1, 0}}) {
      SCOPED_TRACE(testing::Message() << c.index << " caustic " << caustic);
      ASSERT_EQ(state_.Prepare(false, true, false, 0), kLevelFine);
      AdaptationCounts counts{};
      InsertLightCacheCell(state_, PathVertexRecord{-0.5f, 2.f, 0.f, 0.f, 1.f, 1.f, 1.f, 3.f}, c.index, counts,
                           1.f, caustic, 5);
      const auto cells = Occupied(Table(AdaptationTable::Path));
      ASSERT_EQ(cells.size(), 1u);
      const float phi = caustic ? 2.f - 12.566371f : 2.f;
      EXPECT_EQ(cells[0].key, ExpectedPathKey(-0.5f, phi, 1.f, 1.f, 1.f, 3.f, c.keyIndex, caustic));
      EXPECT_EQ((cells[0].key & kBit63) != 0, !caustic);
    }
  // Every caustic key lies below every non-caustic one.
  AdaptationCellEntry cell{};
  EXPECT_LT(PathCellKey(cell, 255, true), PathCellKey(cell, 0, false));
}

// The published SplitMix64 output function.
uint64_t SplitMixOutput(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

TEST_F(AdaptationCellsState, SegmentRecordStoresItsVertexAndStratifiedPointsAlongTheSegment) {
  struct Case {
    bool caustic;
    int points;
  };
  const uint64_t seed = 0x0123456789abcdefull;
  const uint64_t sum = SplitMixOutput(seed + 0x9e3779b97f4a7c15ull) + SplitMixOutput(seed + 0x3c6ef372fe94f82aull);
  const float u = std::bit_cast<float>(0x3f800000u | uint32_t((sum >> 9) & 0x7fffff)) - 1.0f;
  const float cosTheta = 0.6f, phi = 1.0f, t0 = 2.f, t1 = 10.f;
  const float v[3] = {1.f, 2.f, 3.f};
  const double d[3] = {0.8 * std::cos(1.0), 0.8 * std::sin(1.0), 0.6};
  for (const Case c : {Case{false, 16}, Case{true, 64}}) {
    SCOPED_TRACE(c.points);
    ASSERT_EQ(state_.Prepare(false, true, true, 0), kLevelFine);
    AdaptationCounts counts{};
    InsertLightCacheCell(state_, PathVertexRecord{cosTheta, phi, t0, t1, v[0], v[1], v[2], 4.f}, 9, counts, 0.5f,
                         c.caustic, seed);
    EXPECT_EQ(counts.added[2], c.points + 1);
    EXPECT_EQ(Total(counts), c.points + 1);
    EXPECT_TRUE(Occupied(Table(AdaptationTable::Path)).empty());
    const auto cells = Occupied(Table(AdaptationTable::VolumePath));
    ASSERT_EQ(int(cells.size()), c.points + 1);
    const float storedPhi = c.caustic ? phi - 12.566371f : phi;
    std::vector<int> seen(c.points, 0);
    int vertices = 0;
    for (const AdaptationCellEntry& e : cells) {
      EXPECT_EQ(std::bit_cast<float>(e.data[0]), cosTheta);
      EXPECT_EQ(std::bit_cast<float>(e.data[1]), storedPhi);
      EXPECT_EQ(Weight(e), 2.0f / float(c.points));
      EXPECT_EQ((e.key & kBit63) != 0, !c.caustic);
      const int ordinal = int((e.key >> 55) & 0xff);
      const double off[3] = {e.position[0] - v[0], e.position[1] - v[1], e.position[2] - v[2]};
      if (off[0] == 0 && off[1] == 0 && off[2] == 0) {
        EXPECT_EQ(ordinal, 9);
        ++vertices;
        continue;
      }
      // On the ray, at parameter t0 + (t1 - t0) frac(u + k / n) for its ordinal k.
      const double t = off[0] * d[0] + off[1] * d[1] + off[2] * d[2];
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(off[i], d[i] * t, 1e-4);
      ASSERT_LT(ordinal, c.points);
      ++seen[ordinal];
      const double s = u + double(ordinal) / c.points;
      EXPECT_NEAR(t, t0 + (t1 - t0) * (s - std::floor(s)), 1e-4);
    }
    EXPECT_EQ(vertices, 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), c.points);
  }
}

TEST_F(AdaptationCellsState, RecordsWithoutLightOrWithNonFiniteFieldsInsertNothing) {
  const PathVertexRecord surface{0.5f, 1.f, 0.f, 0.f, 1.f, 2.f, 3.f, 2.f};
  const PathVertexRecord segment{0.5f, 1.f, 1.f, 4.f, 1.f, 2.f, 3.f, 2.f};
  for (const PathVertexRecord& base : {surface, segment}) {
    PathVertexRecord r = base;
    r.value = 0.f;
    InsertLightCacheCell(state_, r, 0, counts_, 1.f, false, 1);
    r = base;
    r.x = r.y = r.z = 0.f;
    InsertLightCacheCell(state_, r, 0, counts_, 1.f, false, 1);
    for (int field = 0; field < 8; ++field)
      for (float bad : {kNaN, kInf, -kInf}) {
        r = base;
        std::memcpy(reinterpret_cast<char*>(&r) + 4 * field, &bad, 4);
        InsertLightCacheCell(state_, r, 0, counts_, 1.f, true, 1);
      }
    for (float weight : {kNaN, kInf, 3e38f}) InsertLightCacheCell(state_, base, 0, counts_, weight, false, 1);
  }
  EXPECT_EQ(Total(counts_), 0);
  EXPECT_TRUE(Occupied(Table(AdaptationTable::Path)).empty());
  EXPECT_TRUE(Occupied(Table(AdaptationTable::VolumePath)).empty());
}

TEST_F(AdaptationCellsState, SegmentPointsThatOverflowAreDroppedAndANearUnitCosineStillGivesAllPoints) {
  // The segment length overflows: only the vertex is finite.
  InsertLightCacheCell(state_, PathVertexRecord{0.5f, 1.f, -3e38f, 3e38f, 1.f, 2.f, 3.f, 1.f}, 0, counts_, 1.f,
                       false, 3);
  EXPECT_EQ(counts_.added[2], 1);
  // A cosine rounded past 1 still gives a unit direction.
  InsertLightCacheCell(state_, PathVertexRecord{1.0000001f, 1.f, 0.f, 1.f, -1.f, 5.f, 7.f, 1.f}, 0, counts_, 1.f,
                       false, 3);
  EXPECT_EQ(counts_.added[2], 1 + 17);
  for (const AdaptationCellEntry& e : Occupied(Table(AdaptationTable::VolumePath)))
    for (float p : e.position) EXPECT_TRUE(std::isfinite(p));
}

TEST(AdaptationCells, MissingTablesTakeNoCellsAfterAFailedPrepare) {
  AdaptationState state;
  {
    platform::ScopedAllocationFailure fail;
    ASSERT_EQ(state.Prepare(true, true, true, 16), kLevelOutOfMemory);
  }
  AdaptationCounts counts{};
  InsertLightCacheCell(state, PathVertexRecord{0.5f, 1.f, 0.f, 0.f, 1.f, 2.f, 3.f, 2.f}, 0, counts, 1.f, false, 1);
  InsertLightCacheCell(state, PathVertexRecord{0.5f, 1.f, 1.f, 4.f, 1.f, 2.f, 3.f, 2.f}, 0, counts, 1.f, true, 1);
  EXPECT_FALSE(InsertEmitterCell(state, counts, 256, Float4{1, 2, 3, 1}, 1.f, Spectrum8::Splat(1.f), 0));
  EXPECT_EQ(Total(counts), 0);

  // Only the path table present: segments go nowhere, surfaces go in.
  ASSERT_EQ(state.Prepare(false, true, false, 0), kLevelFine);
  InsertLightCacheCell(state, PathVertexRecord{0.5f, 1.f, 1.f, 4.f, 1.f, 2.f, 3.f, 2.f}, 0, counts, 1.f, true, 1);
  EXPECT_EQ(Total(counts), 0);
  InsertLightCacheCell(state, PathVertexRecord{0.5f, 1.f, 0.f, 0.f, 1.f, 2.f, 3.f, 2.f}, 0, counts, 1.f, false, 1);
  EXPECT_EQ(counts.added[1], 1);
  EXPECT_EQ(Total(counts), 1);
}

// Random records, each inserted by all sixteen threads in a thread's own
// order: since a slot keeps its smallest key whatever the order, the tables
// must equal those of one thread inserting each record once, and the
// threads' counts together must equal the occupied slots.
TEST(AdaptationCells, SixteenThreadsInsertingRecordsEndWithTheSingleThreadTables) {
  constexpr int kThreads = 16;
  constexpr int kRecords = 3000;
  struct Input {
    PathVertexRecord record;
    int32_t index;
    float weight;
    bool caustic;
    uint64_t seed;
  };
  std::vector<Input> inputs;
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(7);
  for (int i = 0; i < kRecords; ++i) {
    Input in{};
    const bool segment = g.NextFloat() < 0.4f;
    // A coarse grid of positions and values, so that equal cells recur.
    const auto coarse = [&g](float scale) { return float(int(g.NextFloat() * 8.f)) * scale; };
    in.record = {coarse(0.25f) - 1.f, coarse(0.75f), 0.f, 0.f, coarse(1.f) + 1.f, coarse(1.f), coarse(1.f),
                 coarse(0.5f) + 0.5f};
    if (segment) {
      in.record.t0 = coarse(0.5f);
      in.record.t1 = in.record.t0 + coarse(1.f) + 1.f;
    }
    if (g.NextFloat() < 0.1f) in.record.value = -in.record.value;
    in.index = int32_t(g.Next() % 4);
    in.weight = 1.f;
    in.caustic = g.NextFloat() < 0.2f;
    in.seed = g.Next() % 16;
    inputs.push_back(in);
  }

  AdaptationState single;
  ASSERT_EQ(single.Prepare(false, true, true, 0), kLevelFine);
  AdaptationCounts singleCounts{};
  for (const Input& in : inputs)
    InsertLightCacheCell(single, in.record, in.index, singleCounts, in.weight, in.caustic, in.seed);

  AdaptationState shared;
  ASSERT_EQ(shared.Prepare(false, true, true, 0), kLevelFine);
  std::vector<AdaptationCounts> counts(kThreads, AdaptationCounts{});
  test_support::RunWithDeadline("concurrent records", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int j = 0; j < kRecords; ++j) {
          const Input& in = inputs[(size_t(j) * 7 + size_t(t) * 977) % kRecords];
          InsertLightCacheCell(shared, in.record, in.index, counts[t], in.weight, in.caustic, in.seed);
        }
      });
    for (std::thread& th : threads) th.join();
  });

  for (AdaptationTable w : {AdaptationTable::Path, AdaptationTable::VolumePath}) {
    const uint32_t i = static_cast<uint32_t>(w);
    SCOPED_TRACE(i);
    const AdaptationCellTable a = single.Table(w), b = shared.Table(w);
    ASSERT_EQ(a.capacity, b.capacity);
    EXPECT_EQ(std::memcmp(a.entries, b.entries, a.capacity * 32), 0);
    const int64_t occupied = int64_t(Occupied(b).size());
    EXPECT_EQ(singleCounts.added[i], occupied);
    int64_t threadSum = 0;
    for (const AdaptationCounts& c : counts) threadSum += c.added[i];
    EXPECT_EQ(threadSum, occupied);
    EXPECT_GT(occupied, 100);
  }
  // Some cells lost their slot to a smaller key, or the test shows little.
  int64_t attempted = 0;
  for (const Input& in : inputs) {
    const bool caustic = in.record.value * in.weight < 0 ? in.record.phi < 0 : in.caustic;
    attempted += in.record.t0 == 0 && in.record.t1 == 0 ? 1 : (caustic ? 65 : 17);
  }
  EXPECT_LT(singleCounts.added[1] + singleCounts.added[2], attempted);
}

}  // namespace
