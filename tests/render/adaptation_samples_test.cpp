#include "VemoTracer/render/AdaptationSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "VemoTracer/lights/AdaptationState.h"
#include "VemoTracer/render/AdaptationCells.h"
#include "VemoTracer/render/PathFlags.h"
#include "VemoTracer/render/PathRecords.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "VemoTracer/util/Random.h"
#include "shared/hash/CityHash.h"
#include "shared/interfaces/VemoResultLevel.h"
#include "tests/util/watchdog.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The emitter key from the sample's bytes laid out by hand: light id, a zero
// word, a zero key, the position and the weight; the depth in the top byte.
uint64_t ExpectedKey(uint32_t lightId, const Float4& p, float weight, uint64_t depth) {
  uint8_t bytes[32] = {};
  std::memcpy(bytes, &lightId, 4);
  std::memcpy(bytes + 16, &p.x, 4);
  std::memcpy(bytes + 20, &p.y, 4);
  std::memcpy(bytes + 24, &p.z, 4);
  std::memcpy(bytes + 28, &weight, 4);
  return (CityHash64(bytes, 32) & ((uint64_t{1} << 56) - 1)) | (depth << 56);
}

std::vector<AdaptationCellEntry> Occupied(const AdaptationCellTable& t) {
  std::vector<AdaptationCellEntry> out;
  for (uint64_t i = 0; t.entries && i < t.capacity; ++i)
    if (t.entries[i].key) out.push_back(t.entries[i]);
  return out;
}

float Weight(const AdaptationCellEntry& e) { return std::bit_cast<float>(e.value); }

// Points gAdaptationState at a test-owned state for the test's life.
struct StateScope {
  AdaptationState* saved = gAdaptationState;
  explicit StateScope(AdaptationState* state) { gAdaptationState = state; }
  ~StateScope() { gAdaptationState = saved; }
};

struct Workspace {
  Workspace() : ws(CreateThreadWorkspace(nullptr)) {}
  ~Workspace() { DestroyThreadWorkspace(ws); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ThreadWorkspace* ws;
  PathState& Path() { return ws->pathRecords[0]; }
  PathResult& Result() { return ws->results[0]; }
  // The current path's cells with the given credits.
  void Cells(const std::vector<float>& credits) {
    ws->pathVertexCount = int32_t(credits.size());
    for (size_t k = 0; k < credits.size(); ++k) ws->pathVertices[0][k] = PathVertexRecord{0, 0, 0, 0, 1, 1, 1, credits[k]};
  }
  float Credit(int k) const { return ws->pathVertices[0][k].value; }
  int64_t Stored() const { return ws->adaptationCounts.added[static_cast<uint32_t>(AdaptationTable::Emitter)]; }
};

class AdaptationSamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(w_.ws, nullptr);
    ASSERT_EQ(state_.Prepare(true, true, false, 4), kLevelFine);
    w_.ws->emitterAdaptation = 1;
    w_.ws->pathAdaptation = 1;
    w_.ws->spectral = 0;
  }
  AdaptationCellTable Emitters() const { return state_.Table(AdaptationTable::Emitter); }

  AdaptationState state_;
  StateScope scope_{&state_};
  Workspace w_;
};

TEST(AdaptationMagnitude, LargestColourLaneOrSumOfAllLanes) {
  struct Case {
    Spectrum8 c;
    bool spectral;
    float m;  // NaN: not a number
  };
  const Spectrum8 mixed(0.2f, 0.7f, 0.1f, 5, 5, 5, 5, 5);
  const Case cases[] = {
      {mixed, false, 0.7f},
      {mixed, true, 26.0f},
      {Spectrum8(0.2f, 0.7f, 0.1f, kNaN, kInf, 0, 0, 0), false, 0.7f},  // lanes 3-7 take no part
      {Spectrum8(0.2f, kNaN, 0.9f, 0, 0, 0, 0, 0), false, kNaN},        // not hidden behind 0.9
      {Spectrum8(kNaN, 0.7f, 0.1f, 0, 0, 0, 0, 0), false, kNaN},
      {Spectrum8(0.2f, 0.7f, 0.1f, 0, 0, kNaN, 0, 0), true, kNaN},
  };
  for (const Case& c : cases) {
    const float m = AdaptationMagnitude(c.c, c.spectral);
    if (std::isnan(c.m))
      EXPECT_TRUE(std::isnan(m));
    else
      EXPECT_FLOAT_EQ(m, c.m);
  }
}

// The sample as the slot keeps it, keyed by the path's depth; the same
// sample again finds an equal key and is dropped, a shallower one replaces
// it without counting, a deeper one is dropped.
TEST_F(AdaptationSamplesTest, EmitterSampleKeepsTheShallowestOfEqualSamples) {
  w_.ws->spectral = 1;
  w_.Result().caustic.recordWeight = 2.0f;
  const Spectrum8 c(0.2f, 0.7f, 0.1f, 5, 5, 5, 5, 5);
  const Float4 p{1.5f, -2.0f, 3.0f, 1.0f};
  struct Step {
    int32_t depth;
    int64_t stored;
    uint64_t keyDepth;  // of the resident afterwards
  };
  for (const Step s : {Step{3, 1, 3}, Step{3, 1, 3}, Step{2, 1, 2}, Step{5, 1, 2}}) {
    SCOPED_TRACE(s.depth);
    w_.Path().depth = s.depth;
    RecordAdaptationSample(*w_.ws, w_.Path(), w_.Result(), c, 0x1200, p, CellCredit::All);
    EXPECT_EQ(w_.Stored(), s.stored);
    const auto cells = Occupied(Emitters());
    ASSERT_EQ(cells.size(), 1u);
    const AdaptationCellEntry& e = cells[0];
    EXPECT_EQ(e.data[0], 0x1200u);
    EXPECT_EQ(e.data[1], 0u);
    EXPECT_EQ(e.position[0], 1.5f);
    EXPECT_EQ(e.position[1], -2.0f);
    EXPECT_EQ(e.position[2], 3.0f);
    EXPECT_EQ(Weight(e), 2.0f * c.Sum());
    EXPECT_EQ(e.key, ExpectedKey(0x1200, p, 2.0f * c.Sum(), s.keyDepth));
    const uint64_t slot = (e.key >> 11) & (Emitters().capacity - 1);
    EXPECT_EQ(Emitters().entries[slot].key, e.key);
  }
}

TEST_F(AdaptationSamplesTest, WithoutAnEmitterTableOrItsSwitchOnlyThePathIsCredited) {
  const Spectrum8 c(1, 3, 2, 0, 0, 0, 0, 0);
  const Float4 p{1, 2, 3, 1};
  // A table left out of the phase, no state at all, or the switch off.
  ASSERT_EQ(state_.Prepare(false, true, false, 4), kLevelFine);
  w_.Cells({0, 1});
  RecordAdaptationSample(*w_.ws, w_.Path(), w_.Result(), c, 256, p, CellCredit::All);
  {
    StateScope none(nullptr);
    RecordAdaptationSample(*w_.ws, w_.Path(), w_.Result(), c, 256, p, CellCredit::All);
  }
  ASSERT_EQ(state_.Prepare(true, true, false, 4), kLevelFine);
  w_.ws->emitterAdaptation = 0;
  RecordAdaptationSample(*w_.ws, w_.Path(), w_.Result(), c, 256, p, CellCredit::All);
  EXPECT_EQ(w_.Stored(), 0);
  EXPECT_TRUE(Occupied(Emitters()).empty());
  EXPECT_EQ(w_.Credit(0), 9.0f);
  EXPECT_EQ(w_.Credit(1), 10.0f);

  // And the path switch off leaves the cells while the emitter sample goes in.
  w_.ws->emitterAdaptation = 1;
  w_.ws->pathAdaptation = 0;
  RecordAdaptationSample(*w_.ws, w_.Path(), w_.Result(), c, 256, p, CellCredit::All);
  EXPECT_EQ(w_.Stored(), 1);
  EXPECT_EQ(w_.Credit(0), 9.0f);
}

TEST_F(AdaptationSamplesTest, LightSamplesCreditAllCellsButTheNewestUnlessASpecularEventOrTheLastVertex) {
  struct Case {
    const char* what;
    uint32_t flags;
    int32_t specularR, specularT;
    std::vector<float> cells;
    std::vector<float> after;
  };
  const Case cases[] = {
      {"diffuse path", 0, 0, 0, {0, 1, 2, 0}, {3, 4, 5, 0}},
      {"stop after this vertex", PathFlag::StopAfterNextVertex, 0, 0, {0, 1, 2, 0}, {3, 4, 5, 3}},
      {"other flags do not count", 0xFFFFEFFFu, 0, 0, {0, 1, 2, 0}, {3, 4, 5, 0}},
      {"specular reflection", 0, 1, 0, {0, 1, 2, 0}, {3, 4, 5, 3}},
      {"specular transmission", 0, 0, 2, {0, 1, 2, 0}, {3, 4, 5, 3}},
      {"cells that stopped taking credit", 0, 1, 0, {-1, 0, -0.5f, 7}, {-1, 3, -0.5f, 10}},
      {"one cell: it is the newest", 0, 0, 0, {0}, {0}},
      {"one cell at the last vertex", PathFlag::StopAfterNextVertex, 0, 0, {0}, {3}},
      {"no cells", PathFlag::StopAfterNextVertex, 0, 0, {}, {}},
  };
  const Spectrum8 c(1, 3, 2, 0, 0, 0, 0, 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    w_.Path().pathFlags = k.flags;
    w_.Path().specularReflectionsSinceDiffuse = k.specularR;
    w_.Path().specularTransmissionsSinceDiffuse = k.specularT;
    w_.Cells(k.cells);
    // A cell past the count must stay as it is.
    w_.ws->pathVertices[0][k.cells.size()].value = 0.0f;
    RecordAdaptationSample(*w_.ws, w_.Path(), w_.Result(), c, 256, Float4{1, 2, 3, 1}, LightSampleCredit(w_.Path()));
    for (size_t i = 0; i < k.after.size(); ++i) EXPECT_EQ(w_.Credit(int(i)), k.after[i]) << i;
    EXPECT_EQ(w_.Credit(int(k.cells.size())), 0.0f);
  }
}

// A NaN or infinite magnitude is not recorded anywhere: a NaN weight could
// carry the all-ones pattern that marks a held slot.
TEST_F(AdaptationSamplesTest, NonFiniteMagnitudesRecordNothing) {
  const float lockPattern = std::bit_cast<float>(kCellLocked);
  struct Case {
    Spectrum8 c;
    bool spectral;
  };
  const Case cases[] = {
      {Spectrum8(kNaN, 1, 1, 0, 0, 0, 0, 0), false},
      {Spectrum8(1, lockPattern, 1, 0, 0, 0, 0, 0), false},
      {Spectrum8(1, 1, kInf, 0, 0, 0, 0, 0), false},
      {Spectrum8(1, 1, 1, 0, 0, lockPattern, 0, 0), true},
      {Spectrum8(1, 1, 1, 0, -kInf, 0, 0, 0), true},
      {Spectrum8::Splat(3e38f), true},  // the sum overflows
  };
  w_.Cells({0, 0, 0});
  for (const Case& c : cases) {
    w_.ws->spectral = c.spectral;
    RecordAdaptationSample(*w_.ws, w_.Path(), w_.Result(), c.c, 256, Float4{1, 2, 3, 1}, CellCredit::All);
  }
  EXPECT_EQ(w_.Stored(), 0);
  EXPECT_TRUE(Occupied(Emitters()).empty());
  for (int k = 0; k < 3; ++k) EXPECT_EQ(w_.Credit(k), 0.0f);

  // A lane outside the colour lanes does not count with spectral mode off.
  w_.ws->spectral = 0;
  RecordAdaptationSample(*w_.ws, w_.Path(), w_.Result(), Spectrum8(1, 2, 1, kNaN, 0, 0, 0, 0), 256,
                         Float4{1, 2, 3, 1}, CellCredit::All);
  EXPECT_EQ(w_.Stored(), 1);
  EXPECT_EQ(w_.Credit(2), 2.0f);

  // A finite magnitude whose weight overflows credits the path only.
  w_.Result().caustic.recordWeight = 1e30f;
  RecordAdaptationSample(*w_.ws, w_.Path(), w_.Result(), Spectrum8(1e10f, 0, 0, 0, 0, 0, 0, 0), 257,
                         Float4{1, 2, 3, 1}, CellCredit::All);
  EXPECT_EQ(w_.Stored(), 1);
  EXPECT_EQ(Occupied(Emitters()).size(), 1u);
  EXPECT_EQ(w_.Credit(2), 2.0f + 1e10f);
}

// Sixteen render threads offer 10^6 samples, many of them equal or sharing
// a home slot. Whatever the interleaving, each slot must end with the
// smallest key offered to it, holding that sample's own fields, unlocked;
// the threads' stored counts must add up to the occupied slots; and each
// thread's own cells must hold exactly its own credit.
TEST(AdaptationSamples, SixteenThreadsLeaveEachSlotTheSmallestKeyOffered) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 1000000 / kThreads;
  AdaptationState state;
  ASSERT_EQ(state.Prepare(true, true, false, 4), kLevelFine);
  StateScope scope(&state);
  const AdaptationCellTable table = state.Table(AdaptationTable::Emitter);
  ASSERT_NE(table.entries, nullptr);

  struct Sample {
    Spectrum8 c;
    Float4 p;
    int32_t lightId, depth;
  };
  // A coarse grid, so that equal samples recur across threads.
  auto make = [](Xoroshiro128Plus& g) {
    Sample s;
    const auto coarse = [&g](int n) { return float(g.Next() % uint64_t(n)); };
    const float r = coarse(4) + 1;
    const float green = coarse(3);
    s.c = Spectrum8(r, green, 0.5f, 0, 0, 0, 0, 0);
    s.p = Float4{coarse(64), coarse(64), coarse(16), 1};
    s.lightId = int32_t(g.Next() % 4) << 8;
    s.depth = int32_t(g.Next() % 6);
    return s;
  };

  std::vector<std::unique_ptr<Workspace>> workspaces;
  for (int t = 0; t < kThreads; ++t) {
    workspaces.push_back(std::make_unique<Workspace>());
    ThreadWorkspace& ws = *workspaces.back()->ws;
    ws.emitterAdaptation = ws.pathAdaptation = 1;
    workspaces.back()->Cells({0, -1, 0});
  }
  test_support::RunWithDeadline("concurrent samples", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        Workspace& w = *workspaces[t];
        Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(uint64_t(t % 4));  // four threads share each stream
        for (int i = 0; i < kPerThread; ++i) {
          const Sample s = make(g);
          w.Path().depth = s.depth;
          RecordAdaptationSample(*w.ws, w.Path(), w.Result(), s.c, s.lightId, s.p, CellCredit::AllButNewest);
        }
      });
    for (std::thread& th : threads) th.join();
  });

  // The same samples, replayed on one thread into a map of the smallest key
  // per slot.
  std::map<uint64_t, uint64_t> smallest;
  std::map<uint64_t, Sample> byKey;
  std::vector<float> credit(kThreads, 0.0f);
  for (int t = 0; t < kThreads; ++t) {
    Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(uint64_t(t % 4));
    for (int i = 0; i < kPerThread; ++i) {
      const Sample s = make(g);
      const float m = std::max({s.c[0], s.c[1], s.c[2]});
      credit[t] += m;
      const uint64_t key = ExpectedKey(uint32_t(s.lightId), s.p, m, uint64_t(s.depth));
      const uint64_t slot = (key >> 11) & (table.capacity - 1);
      auto [it, fresh] = smallest.emplace(slot, key);
      if (!fresh && key < it->second) it->second = key;
      byKey.emplace(key, s);
    }
  }
  int64_t occupied = 0;
  for (uint64_t i = 0; i < table.capacity; ++i) {
    const AdaptationCellEntry& e = table.entries[i];
    ASSERT_NE(e.value, kCellLocked) << "slot " << i;
    const auto want = smallest.find(i);
    if (want == smallest.end()) {
      ASSERT_EQ(e.key, 0u) << "slot " << i;
      continue;
    }
    ++occupied;
    ASSERT_EQ(e.key, want->second) << "slot " << i;
    const Sample& s = byKey.at(e.key);
    ASSERT_EQ(e.data[0], uint32_t(s.lightId));
    ASSERT_EQ(e.data[1], 0u);
    ASSERT_EQ(e.position[0], s.p.x);
    ASSERT_EQ(e.position[1], s.p.y);
    ASSERT_EQ(e.position[2], s.p.z);
    ASSERT_EQ(Weight(e), std::max({s.c[0], s.c[1], s.c[2]}));
  }
  int64_t stored = 0;
  for (const auto& w : workspaces) stored += w->Stored();
  EXPECT_EQ(stored, occupied);
  EXPECT_GT(occupied, 1000);
  EXPECT_LT(occupied, int64_t(byKey.size()));  // some samples lost their slot
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(workspaces[t]->Credit(0), credit[t]) << t;
    EXPECT_EQ(workspaces[t]->Credit(1), -1.0f) << t;
    EXPECT_EQ(workspaces[t]->Credit(2), 0.0f) << t;
  }
}

}  // namespace
