// The pass-record octree: its queries against brute force over the kept
// records, the shape of the tree, thinning, determinism across team sizes,
// the record budget and failures.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/util/PassRecordOctree.h"
#include "platform/VirtualMemory.h"
#include "tests/util/watchdog.h"

namespace {

using Records = std::vector<PassRecord>;

// Sets the settings the build reads and puts them back afterwards.
class PassRecordOctreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedX_ = gSettings.ImageSizeX;
    savedY_ = gSettings.ImageSizeY;
    savedRate_ = gSettings.CausticRateInd;
    savedThreads_ = gSettings.MaxThreads;
    SetBudget(1 << 20);
    gSettings.MaxThreads = 1;
  }
  void TearDown() override {
    gSettings.ImageSizeX = savedX_;
    gSettings.ImageSizeY = savedY_;
    gSettings.CausticRateInd = savedRate_;
    gSettings.MaxThreads = savedThreads_;
  }
  // An image of `budget` / 2 pixels at rate 1.
  static void SetBudget(int32_t budget) {
    gSettings.ImageSizeX = budget / 2;
    gSettings.ImageSizeY = 1;
    gSettings.CausticRateInd = 1.0f;
  }

 private:
  int32_t savedX_ = 0, savedY_ = 0, savedThreads_ = 0;
  float savedRate_ = 0.0f;
};

PassRecord MakeRecord(float x, float y, float z, uint64_t owner, float power) {
  PassRecord r;
  std::memset(static_cast<void*>(&r), 0, sizeof(r));
  r.position[0] = x;
  r.position[1] = y;
  r.position[2] = z;
  r.owner = owner;
  r.power = Spectrum8::Splat(power);
  return r;
}

enum class Layout { kUniform, kClusters, kPlane };

// Records with owners 1 to 3, random power and direction.
Records RandomRecords(uint32_t n, Layout layout, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-10.0f, 10.0f);
  std::normal_distribution<float> narrow(0.0f, 0.05f);
  std::uniform_real_distribution<float> power(0.1f, 2.0f);
  std::vector<float> centres;
  for (int i = 0; i < 30; ++i) centres.push_back(uni(rng));
  Records out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    float x = uni(rng), y = uni(rng), z = uni(rng);
    if (layout == Layout::kClusters) {
      const uint32_t c = rng() % 10;
      x = centres[3 * c] + narrow(rng);
      y = centres[3 * c + 1] + narrow(rng);
      z = centres[3 * c + 2] + narrow(rng);
    } else if (layout == Layout::kPlane) {
      z = 1.5f;
    }
    PassRecord r = MakeRecord(x, y, z, 1 + rng() % 3, power(rng));
    r.direction[0] = uni(rng);
    r.time = static_cast<float>(i);
    r.lightId = i;
    out.push_back(r);
  }
  return out;
}

// The records cut into uneven per-thread buffers, one of them empty.
struct Chain {
  std::vector<PassRecordBuffer> buffers;
  std::vector<PassRecordBufferChain> links;
  const PassRecordBufferChain* head() const { return links.empty() ? nullptr : &links[0]; }
};

Chain MakeChain(Records& records, uint32_t parts = 5) {
  Chain c;
  const uint64_t n = records.size();
  uint64_t at = 0;
  for (uint32_t p = 0; p < parts; ++p) {
    uint64_t take = p + 1 == parts ? n - at : (n - at) / 3;
    if (p == 1) take = 0;
    c.buffers.push_back({records.data() + at, take, take, 0});
    at += take;
  }
  c.links.resize(c.buffers.size());
  for (size_t i = 0; i < c.links.size(); ++i)
    c.links[i] = {i + 1 < c.links.size() ? &c.links[i + 1] : nullptr, &c.buffers[i]};
  return c;
}

// As the render scheduler does it: one thread begins, every thread works.
bool Build(PassRecordOctree& tree, const PassRecordBufferChain* chain, int threads) {
  bool begun = false;
  std::atomic<int> failed{0};
#pragma omp parallel num_threads(threads)
  {
    const int starter = omp_get_num_threads() > 1 ? 1 : 0;
    if (omp_get_thread_num() == starter) begun = tree.BeginBuild(chain);
#pragma omp barrier
    if (begun && !tree.BuildWorker()) failed.fetch_add(1);
  }
  return begun && failed.load() == 0;
}

// --- Oracle ----------------------------------------------------------------------

struct V3 {
  float x, y, z;
};

__m128 M(const V3& v) { return _mm_setr_ps(v.x, v.y, v.z, 0.0f); }

struct Along {
  float along, cross2, dist2;
};

Along Measure(const PassRecord& r, const V3& apex, const V3& axis) {
  const float dx = r.position[0] - apex.x, dy = r.position[1] - apex.y, dz = r.position[2] - apex.z;
  const float along = dx * axis.x + dy * axis.y + dz * axis.z;
  const float cx = axis.y * dz - axis.z * dy;
  const float cy = axis.z * dx - axis.x * dz;
  const float cz = axis.x * dy - axis.y * dx;
  return {along, cx * cx + cy * cy + cz * cz, dx * dx + dy * dy + dz * dz};
}

bool Inside(const PassRecord& r, const V3& lo, const V3& hi) {
  const float* p = r.position;
  return lo.x <= p[0] && p[0] <= hi.x && lo.y <= p[1] && p[1] <= hi.y && lo.z <= p[2] && p[2] <= hi.z;
}

using Pointers = std::vector<const PassRecord*>;

Pointers BruteForce(const PassRecordOctree& tree, const std::function<bool(const PassRecord&)>& accept) {
  Pointers out;
  for (uint32_t i = 0; i < tree.RecordCount(); ++i)
    if (accept(tree.Records()[i])) out.push_back(&tree.Records()[i]);
  return out;
}

V3 RandomUnit(std::mt19937& rng) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (;;) {
    const float x = g(rng), y = g(rng), z = g(rng);
    const float l = std::sqrt(x * x + y * y + z * z);
    if (l > 1e-3f) return {x / l, y / l, z / l};
  }
}

enum class Kind { kConeBox, kCylinderBox, kConeSegment, kCylinderSegment };

// Runs `queries` random queries of one kind around kept records; every
// answer must be the brute-force set, without repeats. Returns the number
// of records found over all queries.
uint64_t CheckQueries(const PassRecordOctree& tree, Kind kind, uint32_t queries, uint32_t seed,
                      float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const uint32_t n = tree.RecordCount();
  std::vector<const PassRecord*> out(n + 1);
  uint64_t total = 0;
  for (uint32_t q = 0; q < queries; ++q) {
    const PassRecord& seedRecord = tree.Records()[rng() % n];
    const V3 c{seedRecord.position[0], seedRecord.position[1], seedRecord.position[2]};
    const V3 axis = RandomUnit(rng);
    const float b = scale * 20.0f * unit(rng);
    const V3 apex{c.x - axis.x * b, c.y - axis.y * b, c.z - axis.z * b};
    // Wide cones too: tangents up to 1.5.
    const float tangent = 1.5f * unit(rng) * unit(rng);
    const float radius = scale * (0.01f + 2.0f * unit(rng) * unit(rng));
    const float half = scale * (0.01f + 3.0f * unit(rng) * unit(rng));
    const V3 lo{c.x - half, c.y - half, c.z - half}, hi{c.x + half, c.y + half, c.z + half};
    const uint64_t owner = 1 + rng() % 3;
    const float start = b - scale * 10.0f * unit(rng), end = start + scale * 20.0f * unit(rng);

    uint32_t got = 0;
    Pointers expect;
    switch (kind) {
      case Kind::kConeBox:
        got = tree.QueryConeBox(M(lo), M(hi), M(apex), M(axis), owner, tangent, out.data(), n + 1);
        expect = BruteForce(tree, [&](const PassRecord& r) {
          const Along f = Measure(r, apex, axis);
          const float a = f.along * tangent;
          return r.owner == owner && Inside(r, lo, hi) && a * a > f.cross2;
        });
        break;
      case Kind::kCylinderBox:
        got = tree.QueryCylinderBox(M(lo), M(hi), M(apex), M(axis), owner, radius, out.data(), n + 1);
        expect = BruteForce(tree, [&](const PassRecord& r) {
          const Along f = Measure(r, apex, axis);
          return r.owner == owner && Inside(r, lo, hi) && f.dist2 - f.along * f.along < radius * radius;
        });
        break;
      case Kind::kConeSegment:
        got = tree.QueryConeSegment(M(apex), M(axis), tangent, start, end, out.data(), n + 1);
        expect = BruteForce(tree, [&](const PassRecord& r) {
          const Along f = Measure(r, apex, axis);
          const float a = f.along * tangent;
          return start <= f.along && f.along <= end && a * a > f.cross2;
        });
        break;
      case Kind::kCylinderSegment:
        got = tree.QueryCylinderSegment(M(apex), M(axis), radius, start, end, out.data(), n + 1);
        expect = BruteForce(tree, [&](const PassRecord& r) {
          const Along f = Measure(r, apex, axis);
          return start <= f.along && f.along <= end && f.dist2 - f.along * f.along < radius * radius;
        });
        break;
    }
    Pointers found(out.begin(), out.begin() + got);
    std::sort(found.begin(), found.end());
    EXPECT_TRUE(std::adjacent_find(found.begin(), found.end()) == found.end()) << "query " << q << " repeats";
    EXPECT_EQ(found, expect) << "query " << q << " of kind " << static_cast<int>(kind);
    if (found != expect) break;
    total += got;
  }
  return total;
}

// Walks the flat tree: every slot's record lies in that slot's octant of its
// node (classified against the centre of the cube the walk derives), each
// record index is used once, records and nodes are numbered in flattening
// order, and no inner node lies deeper than 29. Returns the deepest depth.
int32_t CheckShape(const PassRecordOctree& tree) {
  const uint32_t nodes = tree.NodeCount(), records = tree.RecordCount();
  std::vector<uint8_t> seenRecord(records, 0), seenNode(nodes, 0);
  uint32_t nextNode = 1, nextRecord = 0;
  int32_t deepest = 0;
  std::function<void(uint32_t, V3, V3, int32_t)> visit = [&](uint32_t index, V3 lo, V3 hi, int32_t depth) {
    deepest = std::max(deepest, depth);
    EXPECT_LE(depth, kPassRecordMaxSplitDepth);
    const V3 c{(lo.x + hi.x) * 0.5f, (lo.y + hi.y) * 0.5f, (lo.z + hi.z) * 0.5f};
    std::vector<std::pair<uint32_t, uint32_t>> children;
    for (uint32_t o = 0; o < 8; ++o) {
      const uint32_t s = tree.Nodes()[index].slots[o];
      if (s == 0) continue;
      if (s & kPassRecordSlotRecord) {
        const uint32_t r = s & ~kPassRecordSlotRecord;
        EXPECT_EQ(r, nextRecord++);
        ASSERT_LT(r, records);
        EXPECT_EQ(seenRecord[r]++, 0);
        const float* p = tree.Records()[r].position;
        const uint32_t octant = (c.x <= p[0] ? 1u : 0u) | (c.y <= p[1] ? 2u : 0u) | (c.z <= p[2] ? 4u : 0u);
        EXPECT_EQ(octant, o);
      } else {
        EXPECT_EQ(s, nextNode++);
        children.push_back({s, o});
      }
    }
    for (auto [child, o] : children) {
      ASSERT_LT(child, nodes);
      EXPECT_EQ(seenNode[child]++, 0);
      const V3 clo{(o & 1) ? c.x : lo.x, (o & 2) ? c.y : lo.y, (o & 4) ? c.z : lo.z};
      const V3 chi{(o & 1) ? hi.x : c.x, (o & 2) ? hi.y : c.y, (o & 4) ? hi.z : c.z};
      visit(child, clo, chi, depth + 1);
    }
  };
  const float* mn = tree.RootMinimum();
  const float* mx = tree.RootMaximum();
  visit(0, {mn[0], mn[1], mn[2]}, {mx[0], mx[1], mx[2]}, 0);
  EXPECT_EQ(nextNode, nodes);
  EXPECT_EQ(nextRecord, records);
  return deepest;
}

// Records compared as whole 128-byte units, in a canonical order.
std::vector<std::vector<uint8_t>> Bytes(const PassRecord* r, size_t n) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&r[i]);
    out.emplace_back(b, b + sizeof(PassRecord));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- Tests -----------------------------------------------------------------------

TEST_F(PassRecordOctreeTest, QueriesAgreeWithBruteForce) {
  struct Case {
    const char* name;
    Layout layout;
    uint32_t count;
    int threads;
  };
  const Case cases[] = {
      {"uniform", Layout::kUniform, 20000, 16},
      {"clusters", Layout::kClusters, 20000, 16},
      {"plane", Layout::kPlane, 5000, 4},
      {"few", Layout::kUniform, 40, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records records = RandomRecords(c.count, c.layout, 7);
    Chain chain = MakeChain(records);
    auto tree = std::make_unique<PassRecordOctree>();
    ASSERT_TRUE(Build(*tree, chain.head(), c.threads));
    ASSERT_TRUE(tree->IsBuilt());
    // Nothing was over budget or coincident: every record is in the tree.
    ASSERT_EQ(tree->RecordCount(), c.count);
    EXPECT_EQ(Bytes(tree->Records(), c.count), Bytes(records.data(), records.size()));
    CheckShape(*tree);
    for (Kind kind : {Kind::kConeBox, Kind::kCylinderBox, Kind::kConeSegment, Kind::kCylinderSegment}) {
      const uint64_t found = CheckQueries(*tree, kind, 250, 11 + static_cast<uint32_t>(kind));
      EXPECT_GT(found, 40u) << "queries should find something";
    }
  }
}

TEST_F(PassRecordOctreeTest, RootCubeHoldsEveryRecord) {
  Records records = RandomRecords(3000, Layout::kPlane, 3);
  Chain chain = MakeChain(records);
  PassRecordOctree tree;
  ASSERT_TRUE(Build(tree, chain.head(), 8));
  const float* mn = tree.RootMinimum();
  const float* mx = tree.RootMaximum();
  EXPECT_FLOAT_EQ(mx[0] - mn[0], mx[1] - mn[1]);
  EXPECT_FLOAT_EQ(mx[0] - mn[0], mx[2] - mn[2]);
  EXPECT_EQ(mn[3], 0.0f);
  EXPECT_EQ(mx[3], 0.0f);
  for (const PassRecord& r : records)
    for (int k = 0; k < 3; ++k) {
      EXPECT_LE(mn[k], r.position[k]);
      EXPECT_GE(mx[k], r.position[k]);
    }
}

TEST_F(PassRecordOctreeTest, SixteenThreadsBuildTheSameTreeAsOne) {
  // Large enough that the root's classification is shared by helpers.
  for (bool thinned : {false, true}) {
    SCOPED_TRACE(thinned ? "thinned" : "whole");
    SetBudget(thinned ? 20000 : 1 << 20);
    Records records = RandomRecords(60000, Layout::kClusters, 5);
    Chain chain = MakeChain(records, 17);
    auto one = std::make_unique<PassRecordOctree>();
    auto many = std::make_unique<PassRecordOctree>();
    ASSERT_TRUE(Build(*one, chain.head(), 1));
    ASSERT_TRUE(Build(*many, chain.head(), 16));
    ASSERT_EQ(one->NodeCount(), many->NodeCount());
    ASSERT_EQ(one->RecordCount(), many->RecordCount());
    if (thinned) {
      EXPECT_LT(one->RecordCount(), 30000u);
    }
    EXPECT_EQ(0, std::memcmp(one->Nodes(), many->Nodes(), one->NodeCount() * sizeof(PassRecordNode)));
    EXPECT_EQ(0, std::memcmp(one->Records(), many->Records(), one->RecordCount() * sizeof(PassRecord)));
    EXPECT_EQ(0, std::memcmp(one->RootMinimum(), many->RootMinimum(), 16));
    CheckShape(*many);
    // A rebuild of the same instance gives the same tree again.
    ASSERT_TRUE(Build(*many, chain.head(), 16));
    EXPECT_EQ(0, std::memcmp(one->Records(), many->Records(), one->RecordCount() * sizeof(PassRecord)));
  }
}

// More threads than cores, so that a thread is often descheduled between
// handing in its share of a phase and comparing the running total: the
// thread that completes the phase then moves on (compaction, finish) while
// late ones still compare. A late thread comparing against the count the
// next step rewrites is a data race for the thread sanitizer, and where its
// total equals the compacted count it queues a second compaction, which
// sends the build back a phase: it stalls or scrambles the tree.
TEST_F(PassRecordOctreeTest, OversubscribedTeamsBuildTheSameTreeAsOne) {
  const int team = 3 * std::max(1, omp_get_num_procs());
  for (bool thinned : {false, true}) {
    SCOPED_TRACE(thinned ? "thinned" : "whole");
    SetBudget(thinned ? 6000 : 1 << 20);
    Records records = RandomRecords(20000, Layout::kUniform, 91);
    Chain chain = MakeChain(records, 9);
    auto one = std::make_unique<PassRecordOctree>();
    ASSERT_TRUE(Build(*one, chain.head(), 1));
    if (thinned) {
      ASSERT_LT(one->RecordCount(), 10000u);
    }
    auto many = std::make_unique<PassRecordOctree>();
    for (int round = 0; round < 4; ++round) {
      const bool built = test_support::RunWithDeadline("an oversubscribed build",
                                                        [&] { return Build(*many, chain.head(), team); });
      ASSERT_TRUE(built) << "round " << round;
      ASSERT_EQ(many->RecordCount(), one->RecordCount()) << "round " << round;
      ASSERT_EQ(many->NodeCount(), one->NodeCount()) << "round " << round;
      ASSERT_EQ(0, std::memcmp(one->Records(), many->Records(), one->RecordCount() * sizeof(PassRecord)))
          << "round " << round;
      ASSERT_EQ(0, std::memcmp(one->Nodes(), many->Nodes(), one->NodeCount() * sizeof(PassRecordNode)))
          << "round " << round;
    }
  }
}

TEST_F(PassRecordOctreeTest, LimitKeepsThePrefixOfTheWalk) {
  Records records = RandomRecords(5000, Layout::kUniform, 9);
  Chain chain = MakeChain(records);
  PassRecordOctree tree;
  ASSERT_TRUE(Build(tree, chain.head(), 4));
  const __m128 apex = _mm_setr_ps(0, 0, -30, 0), axis = _mm_setr_ps(0, 0, 1, 0);
  std::vector<const PassRecord*> all(5000), some(5000);
  const uint32_t n = tree.QueryCylinderSegment(apex, axis, 4.0f, 0.0f, 100.0f, all.data(), 5000);
  ASSERT_GT(n, 100u);
  for (uint32_t limit : {1u, 7u, 64u, n - 1, n}) {
    ASSERT_EQ(tree.QueryCylinderSegment(apex, axis, 4.0f, 0.0f, 100.0f, some.data(), limit), limit);
    EXPECT_TRUE(std::equal(some.begin(), some.begin() + limit, all.begin()));
  }
  EXPECT_EQ(tree.QueryCylinderSegment(apex, axis, 4.0f, 0.0f, 100.0f, some.data(), 0), 0u);
}

TEST_F(PassRecordOctreeTest, CoincidentRecordsAreDroppedAndNearOnesKept) {
  Records records = RandomRecords(2000, Layout::kUniform, 13);
  // An exact pair is inseparable: both go at depth 29.
  records.push_back(MakeRecord(1.25f, 2.5f, -3.0f, 1, 1.0f));
  records.push_back(MakeRecord(1.25f, 2.5f, -3.0f, 1, 1.0f));
  // Pairs one ulp apart separate only deep down, on one axis or on all.
  const float x = 4.0f, y = -2.0f, z = 7.0f;
  records.push_back(MakeRecord(x, y, z, 2, 1.0f));
  records.push_back(MakeRecord(std::nextafter(x, 10.0f), y, z, 2, 1.0f));
  records.push_back(MakeRecord(-x, -y, -z, 3, 1.0f));
  records.push_back(MakeRecord(std::nextafter(-x, -10.0f), std::nextafter(-y, 10.0f), std::nextafter(-z, -10.0f), 3,
                               1.0f));
  Chain chain = MakeChain(records);
  PassRecordOctree tree;
  ASSERT_TRUE(Build(tree, chain.head(), 8));
  ASSERT_EQ(tree.RecordCount(), records.size() - 2);
  for (uint32_t i = 0; i < tree.RecordCount(); ++i) {
    const float* p = tree.Records()[i].position;
    EXPECT_FALSE(p[0] == 1.25f && p[1] == 2.5f && p[2] == -3.0f);
  }
  EXPECT_GE(CheckShape(tree), 20);
  // Deep paths do not overflow the walk's pending stack.
  for (Kind kind : {Kind::kConeBox, Kind::kCylinderBox, Kind::kConeSegment, Kind::kCylinderSegment})
    CheckQueries(tree, kind, 200, 100 + static_cast<uint32_t>(kind));
  std::vector<const PassRecord*> out(16);
  const __m128 at = _mm_setr_ps(x, y, z, 0), axis = _mm_setr_ps(1, 0, 0, 0);
  EXPECT_EQ(tree.QueryCylinderSegment(_mm_sub_ps(at, axis), axis, 1e-3f, 0.0f, 2.0f, out.data(), 16), 2u);
}

TEST_F(PassRecordOctreeTest, QueriesAgreeInsideACubeOfAFewUlps) {
  // Records a few ulps apart on every axis: the deepest cubes are only an
  // ulp or two wide and no longer quite cubes. Queries of that size still
  // find exactly what brute force finds.
  std::mt19937 rng(77);
  Records records = RandomRecords(500, Layout::kUniform, 78);
  for (int i = 0; i < 400; ++i) {
    float p[3] = {4.0f, -2.0f, 7.0f};
    for (float& v : p)
      for (uint32_t k = rng() % 6; k > 0; --k) v = std::nextafter(v, 100.0f);
    records.push_back(MakeRecord(p[0], p[1], p[2], 1 + rng() % 3, 1.0f));
  }
  Chain chain = MakeChain(records);
  PassRecordOctree tree;
  ASSERT_TRUE(Build(tree, chain.head(), 8));
  EXPECT_GE(CheckShape(tree), 20);
  for (Kind kind : {Kind::kConeBox, Kind::kCylinderBox, Kind::kConeSegment, Kind::kCylinderSegment}) {
    CheckQueries(tree, kind, 300, 200 + static_cast<uint32_t>(kind), 1e-6f);
  }
}

TEST_F(PassRecordOctreeTest, NonFiniteCoordinatesDoNotSpoilTheCube) {
  Records records = RandomRecords(3000, Layout::kUniform, 61);
  records.push_back(MakeRecord(INFINITY, 1.0f, 1.0f, 1, 1.0f));
  records.push_back(MakeRecord(-2.0f, NAN, 3.0f, 2, 1.0f));
  records.push_back(MakeRecord(-INFINITY, -INFINITY, 2.0f, 3, 1.0f));
  Chain chain = MakeChain(records);
  PassRecordOctree tree;
  ASSERT_TRUE(Build(tree, chain.head(), 8));
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(std::isfinite(tree.RootMinimum()[k]));
    EXPECT_LT(tree.RootMaximum()[k] - tree.RootMinimum()[k], 21.0f);
  }
  uint32_t finite = 0;
  for (uint32_t i = 0; i < tree.RecordCount(); ++i) {
    const float* p = tree.Records()[i].position;
    finite += std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) ? 1 : 0;
  }
  EXPECT_EQ(finite, 3000u);
  for (Kind kind : {Kind::kConeBox, Kind::kCylinderSegment}) CheckQueries(tree, kind, 100, 62);
}

TEST_F(PassRecordOctreeTest, SingleRecordIsATaggedEntryOfTheRoot) {
  Records records = {MakeRecord(1.0f, 2.0f, 3.0f, 5, 1.0f)};
  Chain chain = MakeChain(records, 1);
  PassRecordOctree tree;
  ASSERT_TRUE(Build(tree, chain.head(), 4));
  ASSERT_EQ(tree.NodeCount(), 1u);
  ASSERT_EQ(tree.RecordCount(), 1u);
  // The cube shrinks to the point, which sits on every dividing plane: upper octant.
  EXPECT_EQ(tree.Nodes()[0].slots[7], kPassRecordSlotRecord);
  for (int o = 0; o < 7; ++o) EXPECT_EQ(tree.Nodes()[0].slots[o], 0u);

  // A record on a face of the query box is inside it.
  const PassRecord* out[2];
  const __m128 p = _mm_setr_ps(1, 2, 3, 0), axis = _mm_setr_ps(0, 0, 1, 0);
  const __m128 apex = _mm_setr_ps(1, 2, 0, 0);
  EXPECT_EQ(tree.QueryCylinderBox(p, _mm_add_ps(p, _mm_set1_ps(1)), apex, axis, 5, 0.5f, out, 2), 1u);
  EXPECT_EQ(tree.QueryCylinderBox(_mm_sub_ps(p, _mm_set1_ps(1)), p, apex, axis, 5, 0.5f, out, 2), 1u);
  EXPECT_EQ(out[0], &tree.Records()[0]);
  EXPECT_EQ(tree.QueryCylinderBox(_mm_sub_ps(p, _mm_set1_ps(1)), p, apex, axis, 6, 0.5f, out, 2), 0u);
  // On the cone's surface is outside; the far nappe counts when the box holds it.
  EXPECT_EQ(tree.QueryConeBox(_mm_set1_ps(-10), _mm_set1_ps(10), apex, axis, 5, 0.0f, out, 2), 0u);
  EXPECT_EQ(tree.QueryConeBox(_mm_set1_ps(-10), _mm_set1_ps(10), _mm_setr_ps(1, 2, 6, 0), axis, 5, 0.1f, out, 2),
            1u);
}

TEST_F(PassRecordOctreeTest, ThinningOverBudget) {
  // Under the budget nothing is thinned, records without power included.
  {
    Records records = RandomRecords(1000, Layout::kUniform, 21);
    for (uint32_t i = 0; i < records.size(); i += 3) records[i].power = Spectrum8::Zero();
    Chain chain = MakeChain(records);
    SetBudget(1000);
    PassRecordOctree tree;
    ASSERT_TRUE(Build(tree, chain.head(), 4));
    EXPECT_EQ(tree.RecordBudget(), 1000u);
    EXPECT_EQ(tree.RecordCount(), 1000u);
  }
  // Over it: about `budget` records survive with their power divided by
  // their keep probability; powerless ones never survive; a record whose
  // keep probability reaches 1 survives unchanged.
  {
    const uint32_t n = 20000, budget = 2000;
    Records records = RandomRecords(n, Layout::kUniform, 22);
    double total = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      records[i].power = Spectrum8::Splat(i % 4 == 0 ? 0.0f : 1.0f);
      records[i].lightId = i;
    }
    records[5].power = Spectrum8::Splat(1000.0f);  // keep probability 1
    for (const PassRecord& r : records) total += r.power.Sum();
    Chain chain = MakeChain(records);
    SetBudget(budget);
    PassRecordOctree tree;
    ASSERT_TRUE(Build(tree, chain.head(), 16));
    const uint32_t kept = tree.RecordCount();
    EXPECT_GT(kept, budget - 350);
    EXPECT_LT(kept, budget + 250);
    double keptPower = 0.0;
    bool sawStrong = false;
    const float scale = static_cast<float>(budget / total);
    for (uint32_t i = 0; i < kept; ++i) {
      const PassRecord& r = tree.Records()[i];
      const PassRecord& original = records[r.lightId];
      EXPECT_NE(r.lightId % 4, 0u) << "a powerless record survived";
      keptPower += r.power.Sum();
      if (r.lightId == 5) {
        sawStrong = true;
        EXPECT_EQ(r.power[0], 1000.0f);
      } else {
        EXPECT_NEAR(r.power[0], original.power[0] / scale / 8.0f, 0.01f * r.power[0]);
      }
    }
    EXPECT_TRUE(sawStrong);
    EXPECT_NEAR(keptPower, total, 0.08 * total);
    CheckShape(tree);
    CheckQueries(tree, Kind::kCylinderSegment, 100, 3);
  }
  // Over budget and no power at all: nothing survives, the tree stays unbuilt.
  {
    Records records = RandomRecords(500, Layout::kUniform, 23);
    for (PassRecord& r : records) r.power = Spectrum8::Zero();
    Chain chain = MakeChain(records);
    SetBudget(100);
    PassRecordOctree tree;
    EXPECT_FALSE(Build(tree, chain.head(), 8));
    EXPECT_FALSE(tree.IsBuilt());
    const PassRecord* out[4];
    EXPECT_EQ(tree.QueryCylinderSegment(_mm_setzero_ps(), _mm_setr_ps(1, 0, 0, 0), 100.0f, -100.0f, 100.0f, out, 4),
              0u);
  }
}

TEST_F(PassRecordOctreeTest, RecordBudgetIsFormedIn64Bits) {
  struct Case {
    int32_t width, height;
    float rate;
    uint64_t budget;
  };
  const Case cases[] = {
      {1920, 1080, 1.0f, 4147200},
      {1920, 1080, 0.25f, 1036800},
      {65536, 65536, 1.0f, uint64_t{1} << 33},   // 2^32 pixels: wraps to 0 in 32 bits
      {46341, 46341, 0.5f, 2147488256},          // wraps negative in 32 bits; float-rounded
      {100000, 50000, 1.0f, 10000000000},
      {0, 1080, 1.0f, 0},
      {-5, 1080, 1.0f, 0},
      {1920, 1080, 0.0f, 0},
      {1920, 1080, -1.0f, 0},
      {1920, 1080, NAN, 0},
      {65536, 65536, 1e30f, uint64_t{1} << 63},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PassRecordOctree::ComputeRecordBudget(c.width, c.height, c.rate), c.budget)
        << c.width << " x " << c.height << " at " << c.rate;

  // A huge image keeps every record; with a wrapped product none would survive.
  Records records = RandomRecords(3000, Layout::kUniform, 31);
  Chain chain = MakeChain(records);
  gSettings.ImageSizeX = 65536;
  gSettings.ImageSizeY = 65536;
  gSettings.CausticRateInd = 1.0f;
  PassRecordOctree tree;
  ASSERT_TRUE(Build(tree, chain.head(), 4));
  EXPECT_EQ(tree.RecordBudget(), uint64_t{1} << 33);
  EXPECT_EQ(tree.RecordCount(), 3000u);
}

TEST_F(PassRecordOctreeTest, ClearEmptiesAndReleases) {
  Records records = RandomRecords(4000, Layout::kUniform, 41);
  Chain chain = MakeChain(records);
  const PassRecord* out[8];
  const __m128 apex = _mm_setr_ps(0, 0, -30, 0), axis = _mm_setr_ps(0, 0, 1, 0);
  auto query = [&](const PassRecordOctree& t) {
    return t.QueryCylinderSegment(apex, axis, 30.0f, -100.0f, 100.0f, out, 8);
  };

  auto tree = std::make_unique<PassRecordOctree>();
  EXPECT_EQ(query(*tree), 0u);  // never built
  ASSERT_TRUE(Build(*tree, chain.head(), 8));
  EXPECT_EQ(query(*tree), 8u);
  tree->Clear(false);
  EXPECT_FALSE(tree->IsBuilt());
  EXPECT_EQ(tree->RecordCount(), 0u);
  EXPECT_EQ(tree->RootMinimum()[0], 1e30f);
  EXPECT_EQ(query(*tree), 0u);

  // Building and clearing with freeAll returns every region it took. One
  // thread, so that the pool (which keeps its chunks) is warm after one round.
  tree->Clear(true);
  ASSERT_TRUE(Build(*tree, chain.head(), 1));
  tree->Clear(true);
  const int64_t before = platform::GetVirtualMemoryStats().liveRegions;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(Build(*tree, chain.head(), 1));
    EXPECT_GE(platform::GetVirtualMemoryStats().liveRegions, before + 5);
    EXPECT_EQ(query(*tree), 8u);
    tree->Clear(true);
    EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, before);
  }

  // An empty chain builds nothing and is no failure.
  Chain empty;
  EXPECT_FALSE(tree->BeginBuild(empty.head()));
  EXPECT_FALSE(tree->IsBuilt());
  EXPECT_FALSE(tree->Failed());
}

TEST_F(PassRecordOctreeTest, AllocationFailuresLeaveTheTreeUnbuilt) {
  Records records = RandomRecords(6000, Layout::kClusters, 51);
  Chain chain = MakeChain(records);
  const PassRecord* out[4];
  auto query = [](const PassRecordOctree& t, const PassRecord** o) {
    return t.QueryCylinderSegment(_mm_setr_ps(0, 0, -30, 0), _mm_setr_ps(0, 0, 1, 0), 30.0f, -100.0f, 100.0f, o, 4);
  };

  // The record arrays cannot be had.
  auto tree = std::make_unique<PassRecordOctree>();
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_FALSE(Build(*tree, chain.head(), 4));
  }
  EXPECT_TRUE(tree->Failed());
  EXPECT_FALSE(tree->IsBuilt());
  EXPECT_EQ(query(*tree, out), 0u);

  // The arrays are there, but build nodes and the flat array are not.
  tree = std::make_unique<PassRecordOctree>();
  bool begun = false;
  std::atomic<int> failed{0};
#pragma omp parallel num_threads(8)
  {
    if (omp_get_thread_num() == 0) begun = tree->BeginBuild(chain.head());
#pragma omp barrier
    if (begun) {
      platform::ScopedAllocationFailure fail;
      if (!tree->BuildWorker()) failed.fetch_add(1);
    }
  }
  ASSERT_TRUE(begun);
  EXPECT_GT(failed.load(), 0);
  EXPECT_TRUE(tree->Failed());
  EXPECT_FALSE(tree->IsBuilt());
  EXPECT_EQ(query(*tree, out), 0u);

  // The next pass builds normally and answers correctly.
  ASSERT_TRUE(Build(*tree, chain.head(), 8));
  EXPECT_FALSE(tree->Failed());
  EXPECT_EQ(tree->RecordCount(), records.size());
  CheckShape(*tree);
  CheckQueries(*tree, Kind::kConeBox, 100, 5);
}

}  // namespace
