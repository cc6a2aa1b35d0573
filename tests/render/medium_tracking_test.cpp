// The medium records and their merge, and the trackers against analytic
// transmittance: homogeneous media in closed form, piecewise-constant region
// media exactly with tight region bounds and within the statistical error
// of ratio tracking with loose ones, and the walk's limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/lights/LightSelection.h"
#include "VemoTracer/render/Media.h"
#include "VemoTracer/render/ShadingPoint.h"
#include "tests/materials/FeatureFakes.h"
#include "tests/render/MediumFakes.h"

namespace {

// A feature with the base's medium answers, on the stack.
class PlainFeature final : public FakeFeature {};

using mediatest::Homogeneous;
using mediatest::LeadingLanes;
using mediatest::SlabMedium;

Spectrum8 Lanes(std::initializer_list<float> v) {
  alignas(32) float f[8] = {};
  int i = 0;
  for (float x : v) f[i++] = x;
  return Spectrum8::Load(f);
}

Float4 Normalised(float x, float y, float z) {
  const float n = std::sqrt(x * x + y * y + z * z);
  return {x / n, y / n, z / n, 0.0f};
}

// Optical depth of one lane of a slab medium along the world ray over
// [0, length], in metres: the sum of each slab's extinction times the
// length of the ray inside it.
double SlabDepth(const SlabMedium& m, const Matrix3x4& w2m, const Float4& o, const Float4& d, double length, int lane,
                 double k) {
  const double z0 = double(w2m.m[2][0]) * o.x + double(w2m.m[2][1]) * o.y + double(w2m.m[2][2]) * o.z + w2m.m[2][3];
  const double dz = double(w2m.m[2][0]) * d.x + double(w2m.m[2][1]) * d.y + double(w2m.m[2][2]) * d.z;
  double depth = 0.0;
  for (size_t i = 0; i + 1 < m.edges.size(); ++i) {
    double ta = (m.edges[i] - z0) / dz, tb = (m.edges[i + 1] - z0) / dz;
    if (ta > tb) std::swap(ta, tb);
    const double inside = std::max(0.0, std::min(tb, length) - std::max(ta, 0.0));
    depth += double(m.absorption[i][lane] + m.scattering[i][lane]) * inside / k;
  }
  return depth;
}

class MediumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedMetric_ = gFrame.Metric;
    gFrame.Metric = 1.0f;
    point_ = std::make_unique<ShadingPoint>();
    point_->Reset();
    media_ = std::make_unique<ActiveMedia>();
    stack_ = std::make_unique<MediumStack>();
    stack_->Clear();
    random_ = Xoroshiro128Plus::FromHash(1234);
  }
  void TearDown() override { gFrame.Metric = savedMetric_; }

  // The merged media of these entries, in stack order.
  ActiveMedia& Merged(const std::vector<MediumRecord>& entries) {
    stack_->Clear();
    for (const MediumRecord& e : entries) EXPECT_TRUE(stack_->Push(e));
    MergeMediumStack(*stack_, *media_);
    return *media_;
  }

  MediaContext Context() { return {&random_, point_.get()}; }

  Spectrum8 Track(const Float4& origin, const Float4& direction, float length, __m256 lanes = LeadingLanes(8),
                  __m256 wavelengths = LeadingLanes(8)) {
    return TrackMediumStack(Context(), wavelengths, lanes, origin, direction, length, *media_);
  }

  float savedMetric_ = 1.0f;
  std::unique_ptr<ShadingPoint> point_;
  std::unique_ptr<ActiveMedia> media_;
  std::unique_ptr<MediumStack> stack_;
  Xoroshiro128Plus random_;
};

// --- Records and the merge -------------------------------------------------------------

struct Entry {
  float absorption, scattering;
  int16_t priority;
  uint16_t flags;
  int32_t group;
};

struct MergeCase {
  std::string name;
  std::vector<Entry> entries;
  float absorption, scattering;
  uint16_t flags;
  int16_t priority;
  int32_t group;
  int32_t tracked;
  int lastTaken;  // entry whose feature and transform the merge keeps; -1 none
};

TEST_F(MediumTest, MergeFollowsPriorityExclusivityAndGroups) {
  const uint16_t C = kMediumCoefficients, T = kMediumTracked, X = kMediumExclusive, R = kMediumRegion;
  const std::vector<MergeCase> cases = {
      {"empty stack", {}, 0, 0, 0, 0, -1, 0, -1},
      {"equal priority adds", {{1, 2, 1, C, 4}, {10, 20, 1, uint16_t(C | T), 5}}, 11, 22, C | T, 1, 5, 1, 1},
      {"lower priority ignored", {{1, 2, 2, C, 4}, {10, 20, 1, C, 5}}, 1, 2, C, 2, 4, 0, 0},
      {"exclusive replaces what came before",
       {{1, 2, 1, uint16_t(C | T), 1}, {10, 20, 1, uint16_t(C | X | T), 2}, {100, 200, 1, C, 3}},
       10,
       20,
       C | X | T,
       1,
       2,
       1,
       1},
      {"exclusive takes its own group",
       {{1, 2, 1, C, 1}, {10, 20, 1, uint16_t(C | X), 2}, {100, 200, 1, uint16_t(C | T), 2}},
       110,
       220,
       C | X | T,
       1,
       2,
       1,
       2},
      {"exclusive without coefficients clears",
       {{1, 2, 1, uint16_t(C | T), 1}, {10, 20, 1, X, 2}},
       0,
       0,
       X,
       1,
       2,
       0,
       1},
      {"all-zero flags never win", {{1, 2, 1, C, 1}, {10, 20, 5, 0, 2}}, 1, 2, C, 1, 1, 0, 0},
      {"no entry with flags is vacuum", {{10, 20, 3, 0, 2}}, 0, 0, 0, 0, -1, 0, -1},
      {"region entry adds no coefficients",
       {{1, 2, 1, C, 1}, {10, 20, 1, uint16_t(C | T | R), 2}},
       1,
       2,
       C | T | R,
       1,
       2,
       1,
       1},
  };
  std::vector<std::unique_ptr<PlainFeature>> features;
  for (int i = 0; i < 4; ++i) features.push_back(std::make_unique<PlainFeature>());
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MediumRecord> records;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const Entry& e = c.entries[i];
      MediumRecord r =
          Homogeneous(Spectrum8::Splat(e.absorption), Spectrum8::Splat(e.scattering), e.priority, e.flags, e.group);
      r.feature = features[i].get();
      r.worldToMedium.m[0][3] = float(i + 1);
      r.counters[0] = 1;
      records.push_back(r);
    }
    const ActiveMedia& m = Merged(records);
    EXPECT_EQ(m.merged.absorption[0], c.absorption);
    EXPECT_EQ(m.merged.scattering[7], c.scattering);
    EXPECT_EQ(m.merged.flags, c.flags);
    EXPECT_EQ(m.merged.priority, c.priority);
    EXPECT_EQ(m.merged.groupId, c.group);
    EXPECT_EQ(m.count, c.tracked);
    if (c.lastTaken < 0) {
      EXPECT_EQ(m.merged.feature, nullptr);
      EXPECT_EQ(m.merged.worldToMedium.m[0][3], 0.0f);
      EXPECT_EQ(m.merged.indexA[3], 1.0f);  // vacuum
    } else {
      EXPECT_EQ(m.merged.feature, features[size_t(c.lastTaken)].get());
      EXPECT_EQ(m.merged.worldToMedium.m[0][3], float(c.lastTaken + 1));
    }
  }
}

TEST_F(MediumTest, MergeCopiesFactorsAndAddsCounters) {
  MediumRecord a = Homogeneous(Spectrum8::Splat(1), Spectrum8::Splat(0), 2, kMediumCoefficients | kMediumRefraction);
  a.indexA = Spectrum8::Splat(1.33f);
  a.counters[2] = 3;
  MediumRecord b = Homogeneous(Spectrum8::Splat(2), Spectrum8::Splat(0), 2, kMediumSecondFactors | kMediumTracked);
  b.indexA = Spectrum8::Splat(9.0f);  // not flagged: not copied
  b.indexB = Spectrum8::Splat(0.5f);
  b.counters[2] = 4;
  b.anisotropy = Spectrum8::Splat(0.7f);
  const ActiveMedia& m = Merged({a, b});
  EXPECT_EQ(m.merged.indexA[0], 1.33f);
  EXPECT_EQ(m.merged.indexB[0], 0.5f);
  EXPECT_EQ(m.merged.counters[2], 7);
  // Without coefficient flags an entry changes neither the sums nor the flags.
  EXPECT_EQ(m.merged.absorption[0], 1.0f);
  EXPECT_EQ(m.merged.flags, kMediumCoefficients | kMediumRefraction);
  EXPECT_EQ(m.merged.anisotropy[0], 0.0f);
  ASSERT_EQ(m.count, 1);
  EXPECT_EQ(m.entries[0].indexB[0], 0.5f);
}

TEST_F(MediumTest, ReadyHeadBlockIsTheMergedRecord) {
  stack_->Push(Homogeneous(Spectrum8::Splat(5), Spectrum8::Splat(5), 1, kMediumCoefficients | kMediumTracked));
  stack_->heads[0] = Homogeneous(Spectrum8::Splat(0.5f), Spectrum8::Splat(0.25f), 0, kMediumCoefficients);
  stack_->heads[0].indexA = Lanes({0, 0, 0, 0, 0, 0, 0, 1.5f});
  MergeMediumStack(*stack_, *media_);
  EXPECT_EQ(media_->merged.absorption[0], 0.5f);
  EXPECT_EQ(media_->count, 0);
  stack_->Clear();  // clears the ready block too
  EXPECT_TRUE(stack_->heads[0].indexA.IsZero());
  stack_->Push(Homogeneous(Spectrum8::Splat(5), Spectrum8::Splat(5), 1, kMediumCoefficients | kMediumTracked));
  MergeMediumStack(*stack_, *media_);
  EXPECT_EQ(media_->merged.absorption[0], 5.0f);
  EXPECT_EQ(media_->count, 1);
}

TEST_F(MediumTest, FullStackTakesNoPushAndRemoveFindsTheTopmost) {
  PlainFeature f;
  MediumRecord r = Homogeneous(Spectrum8::Splat(1), Spectrum8::Zero(), 1, kMediumCoefficients);
  r.feature = &f;
  for (int i = 0; i < kMaxMediumEntries; ++i) {
    r.counters[0] = uint16_t(i);
    ASSERT_TRUE(stack_->Push(r));
  }
  EXPECT_FALSE(stack_->Push(mediatest::Vacuum()));
  EXPECT_EQ(stack_->count, kMaxMediumEntries);
  EXPECT_EQ(stack_->entries[kMaxMediumEntries - 1].feature, &f);
  EXPECT_TRUE(stack_->Remove(&f, kNoMediumGroup));
  EXPECT_EQ(stack_->count, kMaxMediumEntries - 1);
  EXPECT_EQ(stack_->entries[kMaxMediumEntries - 2].counters[0], kMaxMediumEntries - 2);
  EXPECT_FALSE(stack_->Remove(&f, 7));
  // A count from a damaged record is not trusted.
  stack_->count = 1000;
  EXPECT_FALSE(stack_->Push(r));
  MergeMediumStack(*stack_, *media_);
  EXPECT_EQ(media_->merged.absorption[0], float(kMaxMediumEntries));
}

// --- Tracking --------------------------------------------------------------------------

TEST_F(MediumTest, HomogeneousMediumTransmitsInClosedForm) {
  struct Case {
    float absorption, scattering, length, k;
    int lanes;
  };
  const Case cases[] = {
      {0.5f, 0.25f, 3.0f, 1.0f, 8},  {2.0f, 0.0f, 150.0f, 100.0f, 3}, {0.0f, 1.5f, 0.254f, 0.0254f, 8},
      {40.0f, 40.0f, 1.0f, 1.0f, 5}, {1e-3f, 1e-3f, 1e4f, 1.0f, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.absorption << " " << c.scattering << " " << c.length << " " << c.k);
    gFrame.Metric = c.k;
    Merged({Homogeneous(Spectrum8::Splat(c.absorption), Spectrum8::Splat(c.scattering))});
    const Spectrum8 t = Track({1, 2, 3, 1}, Normalised(1, -1, 2), c.length, LeadingLanes(c.lanes));
    const double expected = std::exp(-double(c.absorption + c.scattering) * c.length / c.k);
    for (int l = 0; l < 8; ++l) {
      if (l < c.lanes)
        EXPECT_NEAR(t[l], expected, 2e-6 * expected) << l;
      else
        EXPECT_EQ(t[l], 0.0f) << l;
    }
  }
}

TEST_F(MediumTest, EmptyStackTransmitsEverythingWithoutDrawing) {
  Merged({});
  const Xoroshiro128Plus before = random_;
  const Spectrum8 t = Track({0, 0, 0, 1}, {0, 0, 1, 0}, 10.0f, LeadingLanes(3));
  for (int l = 0; l < 8; ++l) EXPECT_EQ(t[l], l < 3 ? 1.0f : 0.0f);
  EXPECT_EQ(random_.s0, before.s0);
  EXPECT_EQ(random_.s1, before.s1);
}

TEST_F(MediumTest, StepBoundsUseTheirOwnLaneMasks) {
  SlabMedium slabs;
  slabs.edges = {2, 4};
  slabs.absorption = {Spectrum8::Splat(1.0f)};
  slabs.scattering = {Spectrum8::Splat(2.0f)};
  const Spectrum8 a = Lanes({3, 2, 4, 1, 5, 0.5f, 9, 8});
  Merged({Homogeneous(a, a * 10.0f), slabs.Record()});
  point_->context.position = {0, 0, 1, 1};
  point_->context.worldToObject.m[0][3] = 5.0f;
  MediumInterval iv;
  ASSERT_TRUE(StepMediumStack(iv, Context(), LeadingLanes(3), LeadingLanes(5), 10.0f, {0, 0, 0, 1}, {0, 0, 1, 0}, 1.0f,
                              *media_));
  // Lowest over the three lanes with throughput, highest over the five
  // wavelengths, plus the region before the slabs (nothing in it).
  EXPECT_EQ(iv.bounds.lowAbsorption, 2.0f);
  EXPECT_EQ(iv.bounds.lowScattering, 20.0f);
  EXPECT_EQ(iv.bounds.highAbsorption, 5.0f);
  EXPECT_EQ(iv.bounds.highScattering, 50.0f);
  EXPECT_EQ(iv.intervalEnd, 2.0f);
  // The point is put back, the transforms are the identity.
  EXPECT_EQ(point_->context.position.z, 1.0f);
  EXPECT_EQ(point_->context.worldToObject.m[0][3], 0.0f);

  point_->context.position = {0, 0, 2, 1};
  ASSERT_TRUE(StepMediumStack(iv, Context(), LeadingLanes(3), LeadingLanes(5), 10.0f, {0, 0, 0, 1}, {0, 0, 1, 0}, 2.0f,
                              *media_));
  EXPECT_EQ(iv.intervalEnd, 4.0f);
  EXPECT_EQ(iv.bounds.lowAbsorption, 3.0f);
  EXPECT_EQ(iv.bounds.highScattering, 52.0f);
}

TEST_F(MediumTest, PiecewiseRegionWithTightBoundsIsExact) {
  SlabMedium slabs;
  slabs.edges = {0.5f, 1.0f, 1.75f, 3.0f};
  slabs.absorption = {Spectrum8::Splat(0.2f), Spectrum8::Splat(2.0f), Spectrum8::Splat(0.0f)};
  slabs.scattering = {Spectrum8::Splat(0.3f), Spectrum8::Splat(1.0f), Spectrum8::Splat(0.6f)};
  const Matrix3x4 scaled = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 2, -1}}};
  const Matrix3x4 swapped = {{{0, 0, 1, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}}};  // world x is local z
  struct Case {
    const char* name;
    Matrix3x4 w2m;
    Float4 origin, direction;
    float length, k;
  };
  const Case cases[] = {
      {"identity", kIdentityMatrix3x4, {0, 0, 0, 1}, {0, 0, 1, 0}, 4.0f, 1.0f},
      {"oblique, ends inside", kIdentityMatrix3x4, {0.3f, 0, 0.2f, 1}, Normalised(0.6f, 0, 0.8f), 2.5f, 1.0f},
      {"scaled and moved", scaled, {0, 0, 0, 1}, {0, 0, 1, 0}, 3.0f, 1.0f},
      {"axes swapped", swapped, {0, 0, 0, 1}, {1, 0, 0, 0}, 4.0f, 0.5f},
      {"backwards", kIdentityMatrix3x4, {0, 0, 3.5f, 1}, {0, 0, -1, 0}, 3.25f, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gFrame.Metric = c.k;
    Merged({slabs.Record(0, c.w2m)});
    const Spectrum8 t = Track(c.origin, c.direction, c.length);
    const double expected = std::exp(-SlabDepth(slabs, c.w2m, c.origin, c.direction, c.length, 0, c.k));
    EXPECT_LT(expected, 0.9);
    for (int l = 0; l < 8; ++l) EXPECT_NEAR(t[l], expected, 4e-6) << l;
  }
}

// Each lane of the mean of many walks against its exact transmittance, to
// within three standard errors computed from the walks themselves.
TEST_F(MediumTest, RatioTrackingMatchesBeerLambert) {
  SlabMedium slabs;
  slabs.coarse = true;
  slabs.edges = {0.0f, 0.4f, 1.1f, 1.5f, 2.0f};
  slabs.absorption = {Lanes({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}), Spectrum8::Splat(0.05f),
                      Lanes({2.0f, 1.5f, 1.0f, 0.5f, 0.25f, 0.1f, 0.0f, 0.0f}), Spectrum8::Splat(0.3f)};
  slabs.scattering = {Spectrum8::Splat(0.4f), Spectrum8::Splat(0.0f), Spectrum8::Splat(0.5f),
                      Lanes({0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f})};
  const Spectrum8 varying = Lanes({0.3f, 0.35f, 0.4f, 0.5f, 0.6f, 0.8f, 1.0f, 1.2f});
  MediumRecord homogeneous = Homogeneous(varying, varying * 0.5f);
  MediumRecord shortBoost = homogeneous;
  shortBoost.flags |= kMediumShortSegments;
  const Float4 origin = {0.1f, -0.2f, -0.5f, 1.0f};
  const Float4 direction = Normalised(0.1f, 0.05f, 1.0f);
  const float length = 2.8f;
  const float k = 0.8f;
  const Matrix3x4 w2m = kIdentityMatrix3x4;
  gFrame.Metric = k;

  struct Case {
    const char* name;
    std::vector<MediumRecord> records;
    bool region, constant;
  };
  const Case cases[] = {
      {"homogeneous, lanes differ", {homogeneous}, false, true},
      {"piecewise region", {slabs.Record()}, true, false},
      {"both", {homogeneous, slabs.Record()}, true, true},
      {"both, short-segment majorant", {shortBoost, slabs.Record()}, true, true},
  };
  constexpr int kWalks = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Merged(c.records);
    random_ = Xoroshiro128Plus::FromHash(0x5eed);
    double sum[8] = {}, sumSq[8] = {};
    for (int i = 0; i < kWalks; ++i) {
      const Spectrum8 t = Track(origin, direction, length);
      for (int l = 0; l < 8; ++l) sum[l] += t[l], sumSq[l] += double(t[l]) * t[l];
    }
    for (int l = 0; l < 8; ++l) {
      double depth = 0.0;
      if (c.region) depth += SlabDepth(slabs, w2m, origin, direction, length, l, k);
      if (c.constant) depth += double(varying[l] * 1.5f) * length / k;
      const double exact = std::exp(-depth);
      const double mean = sum[l] / kWalks;
      const double variance = std::max(0.0, sumSq[l] / kWalks - mean * mean);
      const double error = std::sqrt(variance / (kWalks - 1));
      EXPECT_LT(error, 0.004) << "too few walks for lane " << l;
      EXPECT_NEAR(mean, exact, std::max(3.0 * error, 1e-5)) << "lane " << l << " error " << error;
    }
  }
}

TEST_F(MediumTest, BudgetBoundsTheWalk) {
  // Four thousand and some empty regions: more intervals than the plain
  // budget allows, fewer than three times it.
  SlabMedium slabs;
  for (int i = 0; i <= 4200; ++i) slabs.edges.push_back(0.001f * float(i));
  slabs.absorption.assign(4200, Spectrum8::Zero());
  slabs.scattering.assign(4200, Spectrum8::Zero());
  Merged({slabs.Record()});
  Spectrum8 t = Track({0, 0, 0, 1}, {0, 0, 1, 0}, 5.0f);
  EXPECT_TRUE(t.IsZero()) << "a walk past its budget counts as opaque";
  slabs.quality = 3.0f;
  t = Track({0, 0, 0, 1}, {0, 0, 1, 0}, 5.0f);
  for (int l = 0; l < 8; ++l) EXPECT_EQ(t[l], 1.0f);
}

TEST_F(MediumTest, RegionMediumWithoutRegionAheadEndsTheWalk) {
  SlabMedium slabs;
  slabs.edges = {0.0f, 1.0f, 2.0f};
  slabs.absorption = {Spectrum8::Splat(0.5f), Spectrum8::Splat(0.5f)};
  slabs.scattering = {Spectrum8::Zero(), Spectrum8::Zero()};
  slabs.regionLimit = 1.0f;
  Merged({slabs.Record()});
  const Spectrum8 t = Track({0, 0, 0, 1}, {0, 0, 1, 0}, 2.0f);
  // What the first region gave stays; the walk asks ten times for the next.
  for (int l = 0; l < 8; ++l) EXPECT_NEAR(t[l], std::exp(-0.5), 1e-6);
  EXPECT_EQ(slabs.regionQueries, 1 + 10);
  EXPECT_GT(point_->context.position.z, 1.0f);

  // A feature that knows no regions fails the first step.
  PlainFeature plain;
  MediumRecord r = slabs.Record();
  r.feature = &plain;
  Merged({Homogeneous(Spectrum8::Splat(1), Spectrum8::Zero()), r});
  const Spectrum8 u = Track({0, 0, 0, 1}, {0, 0, 1, 0}, 2.0f, LeadingLanes(3));
  for (int l = 0; l < 8; ++l) EXPECT_EQ(u[l], l < 3 ? 1.0f : 0.0f);
}

TEST_F(MediumTest, CollisionsThatAbsorbEveryLaneEndTheWalkAtOnce) {
  SlabMedium slabs;
  slabs.edges = {0.0f, 10.0f};
  slabs.absorption = {Spectrum8::Splat(10.0f)};
  slabs.scattering = {Spectrum8::Zero()};
  slabs.overrideBounds = true;
  slabs.bounds = {0.0f, 0.0f, 1.0f, 0.0f};  // understated: every collision absorbs
  Merged({slabs.Record()});
  const Spectrum8 t = Track({0, 0, 0, 1}, {0, 0, 1, 0}, 10.0f);
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(slabs.pointQueries, 1);
}

// Bounds from a damaged volume must not keep a walk going without end: an
// unbounded majorant blocks the ray, and a huge one (a free path of about
// 1e-30 per draw) ends at the collision limit as opaque.
TEST_F(MediumTest, UnboundedOrHugeBoundsEndTheWalk) {
  for (float high : {std::numeric_limits<float>::infinity(), 1e30f}) {
    SCOPED_TRACE(high);
    SlabMedium slabs;
    slabs.edges = {0.0f, 10.0f};
    slabs.absorption = {Spectrum8::Splat(1.0f)};
    slabs.scattering = {Spectrum8::Zero()};
    slabs.overrideBounds = true;
    slabs.bounds = {0.0f, 0.0f, high, 0.0f};
    Merged({slabs.Record()});
    random_ = Xoroshiro128Plus::FromHash(1);  // draws no exact 0 within the limit
    EXPECT_TRUE(Track({0, 0, 0, 1}, {0, 0, 1, 0}, 10.0f).IsZero());
    EXPECT_EQ(slabs.pointQueries, std::isinf(high) ? 0 : 1 << 20);
  }
}

TEST_F(MediumTest, ZeroRandomNumberSendsTheFreePathToTheEnd) {
  SlabMedium slabs;
  slabs.coarse = true;
  slabs.edges = {0.0f, 1.0f, 2.0f};
  slabs.absorption = {Spectrum8::Splat(0.5f), Spectrum8::Splat(1.5f)};
  slabs.scattering = {Spectrum8::Zero(), Spectrum8::Zero()};
  Merged({slabs.Record()});
  random_ = {0, 0};  // every draw is exactly 0
  const Spectrum8 t = Track({0, 0, 0, 1}, {0, 0, 1, 0}, 2.0f);
  EXPECT_EQ(slabs.pointQueries, 0);
  for (int l = 0; l < 8; ++l) EXPECT_NEAR(t[l], std::exp(-0.5 * 2.0), 1e-6) << "only the closed-form part";
}

// --- Point queries ---------------------------------------------------------------------

TEST_F(MediumTest, PointQueriesAddRegionCoefficientsAndRefreshTheEntries) {
  SlabMedium slabs;
  slabs.edges = {0.0f, 1.0f, 2.0f};
  slabs.absorption = {Spectrum8::Splat(100.0f), Spectrum8::Splat(5.0f)};
  slabs.scattering = {Spectrum8::Splat(100.0f), Spectrum8::Splat(6.0f)};
  slabs.emission = {Spectrum8::Splat(100.0f), Spectrum8::Splat(9.0f)};
  // World z 0.5 is local z 1.5: the second slab answers.
  const Matrix3x4 moved = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 1}}};
  MediumRecord homogeneous =
      Homogeneous(Spectrum8::Splat(1), Spectrum8::Splat(2), 0, kMediumCoefficients | kMediumTracked | kMediumEmissive);
  homogeneous.emission = Spectrum8::Splat(3);
  Merged({homogeneous, slabs.Record(kMediumEmissive, moved)});
  auto lights = mediatest::LightsWithKeys({10, 20, 30, 40});
  ASSERT_TRUE(lights);
  mediatest::ScopedRenderState scoped(lights.get());

  const Float4 p = {0.25f, 0.5f, 0.5f, 1.0f};
  MediumInterval iv;
  point_->context.position = p;
  SampleMediumStack(iv, Context(), LeadingLanes(3), {0, 0, 1, 0}, *media_);
  EXPECT_EQ(iv.absorption[0], 6.0f);
  EXPECT_EQ(iv.scattering[2], 8.0f);
  EXPECT_EQ(iv.absorption[3], 0.0f);
  const MediumRecord& region = media_->entries[1];
  EXPECT_EQ(region.absorption[0], 5.0f);
  EXPECT_EQ(region.anisotropy[0], 0.25f);
  EXPECT_EQ(region.extraSpectrum[0], 0.5f);
  EXPECT_EQ(region.extraScalars[1], 3.0f);
  EXPECT_EQ(region.emission[0], 7.0f);  // the record's own stays
  EXPECT_EQ(point_->context.position.z, p.z);

  EvaluateMediumStack(iv, Context(), LeadingLanes(8), {0, 0, 1, 0}, *media_);
  EXPECT_EQ(iv.emission[7], 12.0f);
  EXPECT_EQ(iv.absorption[7], 6.0f);

  const uint32_t ids[2] = {1u << kLightIdShift, 3u << kLightIdShift};
  LightSelectionQuery query{{0, 0, 0, 0}, nullptr};
  EXPECT_FLOAT_EQ(EvaluateMediumStackLightPdf(iv, Context(), LeadingLanes(8), {0, 0, 1, 0}, *media_, ids, query), 0.5f);
  EXPECT_EQ(query.position.y, p.y);
  EXPECT_EQ(iv.emission[0], 12.0f);
  const uint32_t none[2] = {kNoLightId, 99u << kLightIdShift};
  EXPECT_EQ(EvaluateMediumStackLightPdf(iv, Context(), LeadingLanes(8), {0, 0, 1, 0}, *media_, none, query), 0.0f);

  Merged({slabs.Record()});
  EXPECT_EQ(EvaluateMediumStackLightPdf(iv, Context(), LeadingLanes(8), {0, 0, 1, 0}, *media_, ids, query), 0.0f)
      << "no emissive entry";
}

}  // namespace
