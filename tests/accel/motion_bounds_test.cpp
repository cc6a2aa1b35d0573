// Motion-interval bounds of mesh instances: every point of the instance at
// every time of an interval lies inside that interval's box, for moving,
// scaling, spinning and deforming instances of the three mesh kinds.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "VemoTracer/accel/HairPieces.h"
#include "VemoTracer/accel/MotionBounds.h"
#include "VemoTracer/util/TransformTrack.h"
#include "shared/memory/Pool.h"
#include "tests/accel/BuilderTestSupport.h"

namespace {

using buildtest::CurveRec;
using buildtest::Linear;
using buildtest::VecRec;

constexpr int32_t kScaleX = 1, kScaleZ = 3, kRotateX = 4, kRotateY = 5, kRotateZ = 6, kTranslateX = 7,
                  kTranslateY = 8, kTranslateZ = 9, kPush = 10, kAim = 11, kStaticTranslate = 13, kStaticMatrix = 14;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// An eased curve: slow at both ends, fast in the middle.
TrackOpRecord Eased(int32_t kind, float a, float b, float t0 = 0.0f, float t1 = 1.0f) {
  return CurveRec(kind, t0, a, t0 + (t1 - t0) / 3.0f, a, t0 + 2.0f * (t1 - t0) / 3.0f, b, t1, b);
}

TrackOpRecord KindRec(int32_t kind) {
  TrackOpRecord r = DefaultTrackOpRecord();
  r.Kind = kind;
  return r;
}

struct TrackDeleter {
  void operator()(TransformTrack* t) const { PoolFreeIfAny(t); }
};
using TrackPtr = std::unique_ptr<TransformTrack, TrackDeleter>;

TrackPtr Build(const std::vector<TrackOpRecord>& ops) {
  uint64_t size = 0;
  TrackPtr t(BuildTrack(ops.data(), static_cast<uint32_t>(ops.size()), &size, false, 0.0f, 0.0f));
  EXPECT_NE(t, nullptr);
  return t;
}

// --- Mesh blocks ------------------------------------------------------------

struct SliceSpan {
  float start, end;
};

// One block of a mesh kind: a 64-byte header, the slice records, then each
// slice's payload.
template <class Slice>
struct Block {
  std::vector<uint8_t> bytes;
  uint32_t count = 0;
  const uint8_t* Base() const { return bytes.data(); }
  const Slice* First() const { return reinterpret_cast<const Slice*>(bytes.data() + 64); }
  const Slice* End() const { return First() + count; }
};

template <class Slice, class Fill>
Block<Slice> MakeBlock(const std::vector<SliceSpan>& spans, uint64_t payloadBytes, Fill&& fill) {
  Block<Slice> b;
  b.count = static_cast<uint32_t>(spans.size());
  const uint64_t head = 64 + sizeof(Slice) * spans.size();
  const uint64_t headAligned = (head + 63) / 64 * 64;
  b.bytes.assign(headAligned + payloadBytes * spans.size() + 64, 0);
  for (size_t k = 0; k < spans.size(); ++k) {
    Slice s{};
    s.start = spans[k].start;
    s.end = spans[k].end;
    const uint64_t offset = headAligned + payloadBytes * k;
    fill(s, offset, k, b.bytes.data() + offset);
    std::memcpy(b.bytes.data() + 64 + sizeof(Slice) * k, &s, sizeof(Slice));
  }
  return b;
}

using Points = std::vector<std::array<float, 3>>;

Block<BspSlice> TriangleMesh(const std::vector<SliceSpan>& spans, const std::vector<Points>& positions) {
  const uint64_t n = positions[0].size();
  return MakeBlock<BspSlice>(spans, n * 12, [&](BspSlice& s, uint64_t offset, size_t k, uint8_t* out) {
    s.vertexOffset = static_cast<int64_t>(offset);
    std::memcpy(out, positions[k].data(), n * 12);
  });
}

struct Info {
  std::vector<uint8_t> storage;
  BoundingInfo* info;
  explicit Info(int32_t intervals, float open, float close) : storage(BoundingInfoBytes(255) + 32) {
    info = reinterpret_cast<BoundingInfo*>(storage.data());
    InitBoundingInfo(info, intervals, open, close);
  }
};

template <class Run>
void InTeam(int threads, Run&& run) {
#pragma omp parallel num_threads(threads)
  run();
}

// --- Truth ------------------------------------------------------------------

// The instance's point at time t: the object-space blend of the selected
// slice pair, carried to the world by the track.
template <class Slice, class Position>
void TruthPoint(const TransformTrack* track, const Slice* first, const Slice* end, float t, Position&& objectPos,
                float out[3]) {
  Matrix3x4 M;
  GetTransformAt(&M, track, t);
  const Slice *A, *B;
  const float w = SelectSlicePair(t, &A, &B, first, end);
  float a[3], b[3], p[3];
  objectPos(A, a);
  objectPos(B, b);
  for (int k = 0; k < 3; ++k) p[k] = w == 1.0f ? a[k] : b[k] + (a[k] - b[k]) * w;
  TransformPoint3(M, p, out);
}

// Checks the intervals holding t; returns how many points were outside.
int OutsideAt(const BoundingInfo* info, float t, const float p[3], float radius = 0.0f) {
  int outside = 0;
  for (uint32_t i = 0; i < info->intervalCount; ++i) {
    const BoundingSlice& s = info->Slices()[i];
    if (!(s.start <= t && t <= s.end)) continue;
    for (int k = 0; k < 3; ++k) {
      if (!(p[k] - radius >= s.min[k] && p[k] + radius <= s.max[k])) ++outside;
    }
  }
  return outside;
}

struct MotionCase {
  const char* name;
  std::vector<TrackOpRecord> ops;
  int32_t intervals;
  int32_t subSamples;
};

std::vector<MotionCase> MotionCases() {
  const float spin = static_cast<float>(5.0 * kTwoPi);
  return {
      {"translate", {Linear(kTranslateX, -2.0f, 5.0f), Eased(kTranslateY, 0.0f, 3.0f)}, 2, 1},
      {"scale", {Linear(kScaleX, 1.0f, 3.0f), Eased(kScaleZ, 0.5f, 2.0f), VecRec(kStaticTranslate, 1, 2, 3)}, 1, 0},
      {"rotate", {Linear(kRotateZ, 0.0f, 1.5f)}, 1, 2},
      {"orbit", {VecRec(kStaticTranslate, 3, 0, 0), Eased(kRotateY, 0.0f, 2.5f)}, 3, 1},
      {"fast spin, one sample", {VecRec(kStaticTranslate, 3, 1, 0), Linear(kRotateZ, 0.0f, spin)}, 1, 0},
      {"fast spin, few samples", {VecRec(kStaticTranslate, 2, 0, 1), Linear(kRotateX, 0.0f, spin)}, 2, 2},
      {"fast spin about two axes",
       {Linear(kRotateZ, 0.0f, spin), VecRec(kStaticTranslate, 1, 0, 0), Linear(kRotateY, 0.0f, -spin * 0.6f)},
       4,
       3},
      {"partial curve", {Linear(kRotateZ, 0.0f, 3.0f, 0.2f, 0.6f), Linear(kTranslateZ, 0.0f, 2.0f, 0.5f, 1.5f)}, 2, 1},
      {"look-at",
       {KindRec(kPush), Linear(kTranslateX, 0.0f, 4.0f), KindRec(kPush), KindRec(kPush),
        Linear(kTranslateY, 5.0f, -5.0f), KindRec(kAim)},
       2,
       1},
  };
}

Points RandomPoints(std::mt19937& rng, int n, float spread) {
  std::uniform_real_distribution<float> u(-spread, spread);
  Points p(n);
  for (auto& v : p) v = {u(rng), u(rng), u(rng)};
  return p;
}

// --- Triangle meshes -----------------------------------------------------------

void CheckTriangleInstance(const MotionCase& c, const std::vector<SliceSpan>& spans, const std::vector<Points>& pos,
                           float open, float close, int threads) {
  SCOPED_TRACE(c.name);
  TrackPtr track = Build(c.ops);
  const Block<BspSlice> mesh = TriangleMesh(spans, pos);
  Info info(c.intervals, open, close);
  IntervalBoundsShared shared;
  const IntervalBoundsJob job{&shared, info.info, track.get(), c.subSamples, nullptr};
  InTeam(threads, [&] {
    ComputeIntervalBounds(job, mesh.Base(), mesh.First(), mesh.End(), static_cast<uint32_t>(pos[0].size()));
  });
  EXPECT_EQ(shared.ticket.load(), 0u);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> time(open, close);
  int outside = 0;
  for (int n = 0; n < 1000; ++n) {
    const float t = n == 0 ? open : (n == 1 ? close : time(rng));
    for (size_t v = 0; v < pos[0].size(); ++v) {
      float p[3];
      TruthPoint(track.get(), mesh.First(), mesh.End(), t, [&](const BspSlice* s, float out[3]) {
        std::memcpy(out, &pos[s - mesh.First()][v], 12);
      }, p);
      outside += OutsideAt(info.info, t, p);
      for (int k = 0; k < 3; ++k) {
        ASSERT_LE(info.info->boxMin[k], p[k]);
        ASSERT_GE(info.info->boxMax[k], p[k]);
      }
    }
  }
  EXPECT_EQ(outside, 0);
}

TEST(MotionBounds, RigidInstancesStayInsideTheirBoxesAtEveryTime) {
  std::mt19937 rng(11);
  const Points pts = RandomPoints(rng, 120, 1.5f);
  for (const MotionCase& c : MotionCases()) {
    CheckTriangleInstance(c, {{0.0f, 0.0f}}, {pts}, 0.0f, 1.0f, 4);
    CheckTriangleInstance(c, {{0.0f, 0.0f}}, {pts}, 0.1f, 0.45f, 3);
  }
}

TEST(MotionBounds, DeformingSlicesStayInsideTheirBoxesAtEveryTime) {
  std::mt19937 rng(12);
  std::vector<Points> pos;
  for (int k = 0; k < 4; ++k) pos.push_back(RandomPoints(rng, 100, 1.0f + static_cast<float>(k)));
  // Slices that cover the shutter, and ones that leave gaps and run past it.
  const std::vector<std::vector<SliceSpan>> layouts = {
      {{0.0f, 0.3f}, {0.3f, 0.5f}, {0.5f, 1.0f}, {1.0f, 1.0f}},
      {{0.2f, 0.4f}, {0.45f, 0.7f}, {0.7f, 0.75f}, {1.2f, 1.5f}},
      {{-1.0f, 0.5f}, {0.5f, 0.5f}, {0.5f, 2.0f}, {2.0f, 3.0f}},
  };
  const MotionCase still{"still", {}, 3, 1};
  for (const auto& spans : layouts) {
    CheckTriangleInstance(still, spans, pos, 0.0f, 1.0f, 4);
    for (const MotionCase& c : MotionCases()) CheckTriangleInstance(c, spans, pos, 0.0f, 1.0f, 2);
  }
}

TEST(MotionBounds, BoxesStayCloseToTheSweptVolume) {
  // Conservative, but not the whole scene: a point at radius 3 spinning
  // five turns stays within a little of its circle, and a translation
  // adds little beyond the travelled segment.
  std::mt19937 rng(1);
  const Points one = {{0.0f, 0.0f, 0.0f}};
  const float spin = static_cast<float>(5.0 * kTwoPi);
  {
    TrackPtr track = Build({VecRec(kStaticTranslate, 3, 0, 0), Linear(kRotateZ, 0.0f, spin)});
    const Block<BspSlice> mesh = TriangleMesh({{0, 0}}, {one});
    Info info(1, 0.0f, 1.0f);
    IntervalBoundsShared shared;
    const IntervalBoundsJob job{&shared, info.info, track.get(), 0, nullptr};
    InTeam(2, [&] { ComputeIntervalBounds(job, mesh.Base(), mesh.First(), mesh.End(), 1); });
    for (int k = 0; k < 2; ++k) {
      EXPECT_LE(info.info->boxMin[k], -3.0f);
      EXPECT_GE(info.info->boxMin[k], -3.6f);
      EXPECT_GE(info.info->boxMax[k], 3.0f);
      EXPECT_LE(info.info->boxMax[k], 3.6f);
    }
    EXPECT_NEAR(info.info->boxMin[2], 0.0f, 1e-5f);
    EXPECT_NEAR(info.info->boxMax[2], 0.0f, 1e-5f);
  }
  {
    TrackPtr track = Build({Linear(kTranslateX, 0.0f, 4.0f)});
    const Block<BspSlice> mesh = TriangleMesh({{0, 0}}, {one});
    Info info(2, 0.0f, 1.0f);
    IntervalBoundsShared shared;
    const IntervalBoundsJob job{&shared, info.info, track.get(), 1, nullptr};
    InTeam(2, [&] { ComputeIntervalBounds(job, mesh.Base(), mesh.First(), mesh.End(), 1); });
    EXPECT_NEAR(info.info->Slices()[0].min[0], 0.0f, 1e-4f);
    EXPECT_NEAR(info.info->Slices()[0].max[0], 2.0f, 1e-4f);
    EXPECT_NEAR(info.info->Slices()[1].min[0], 2.0f, 1e-4f);
    EXPECT_NEAR(info.info->Slices()[1].max[0], 4.0f, 1e-4f);
  }
}

TEST(MotionBounds, BoxesOfEveryMotionStayNearTheSweptBox) {
  // Against the box of densely sampled positions, each interval box grows
  // by at most a fifth of the instance's size plus its travel.
  std::mt19937 rng(13);
  const Points pts = RandomPoints(rng, 40, 1.0f);
  for (const MotionCase& c : MotionCases()) {
    if (std::string(c.name) == "look-at") continue;  // bounded by the aim's full turn
    SCOPED_TRACE(c.name);
    TrackPtr track = Build(c.ops);
    const Block<BspSlice> mesh = TriangleMesh({{0, 0}}, {pts});
    Info info(c.intervals, 0.0f, 1.0f);
    IntervalBoundsShared shared;
    const IntervalBoundsJob job{&shared, info.info, track.get(), c.subSamples, nullptr};
    InTeam(2, [&] { ComputeIntervalBounds(job, mesh.Base(), mesh.First(), mesh.End(), 40); });
    for (uint32_t i = 0; i < info.info->intervalCount; ++i) {
      const BoundingSlice& s = info.info->Slices()[i];
      float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
      for (int k = 0; k <= 4000; ++k) {
        const float t = s.start + (s.end - s.start) * static_cast<float>(k) / 4000.0f;
        Matrix3x4 M;
        GetTransformAt(&M, track.get(), t);
        for (const auto& p : pts) {
          float q[3];
          TransformPoint3(M, p.data(), q);
          for (int x = 0; x < 3; ++x) lo[x] = std::min(lo[x], q[x]), hi[x] = std::max(hi[x], q[x]);
        }
      }
      float extent = 0.0f;
      for (int x = 0; x < 3; ++x) extent = std::max(extent, hi[x] - lo[x]);
      for (int x = 0; x < 3; ++x) {
        EXPECT_LE(s.min[x], lo[x]);
        EXPECT_GE(s.max[x], hi[x]);
        EXPECT_GT(s.min[x], lo[x] - 0.2f * extent) << "interval " << i << " axis " << x;
        EXPECT_LT(s.max[x], hi[x] + 0.2f * extent) << "interval " << i << " axis " << x;
      }
    }
  }
}

TEST(MotionBounds, StaticInstanceGetsTheExactBoxOfItsPoints) {
  std::mt19937 rng(3);
  const Points pts = RandomPoints(rng, 600, 2.0f);
  Matrix3x4 m = {{{0.0f, -2.0f, 0.0f, 1.0f}, {1.5f, 0.0f, 0.0f, -3.0f}, {0.0f, 0.0f, 0.5f, 7.0f}}};
  uint64_t size = 0;
  TrackPtr fixed(CreateStaticTrack(m, &size));
  const TransformTrack* tracks[] = {nullptr, fixed.get()};
  for (const TransformTrack* track : tracks) {
    const Block<BspSlice> mesh = TriangleMesh({{0, 0}}, {pts});
    Info info(1, 0.0f, 1.0f);
    IntervalBoundsShared shared;
    const IntervalBoundsJob job{&shared, info.info, track, 0, nullptr};
    InTeam(3, [&] { ComputeIntervalBounds(job, mesh.Base(), mesh.First(), mesh.End(), 600); });
    Matrix3x4 M;
    GetTransformAt(&M, track, 0.0f);
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (const auto& p : pts) {
      float q[3];
      TransformPoint3(M, p.data(), q);
      for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], q[k]), hi[k] = std::max(hi[k], q[k]);
    }
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(info.info->Slices()[0].min[k], lo[k]);
      EXPECT_EQ(info.info->Slices()[0].max[k], hi[k]);
      EXPECT_EQ(info.info->boxMin[k], lo[k]);
      EXPECT_EQ(info.info->boxMax[k], hi[k]);
    }
  }
}

TEST(MotionBounds, TeamSizeDoesNotChangeTheBoxes) {
  std::mt19937 rng(5);
  std::vector<Points> pos = {RandomPoints(rng, 1000, 1.0f), RandomPoints(rng, 1000, 2.0f)};
  const MotionCase c = MotionCases()[5];
  TrackPtr track = Build(c.ops);
  const Block<BspSlice> mesh = TriangleMesh({{0.0f, 0.5f}, {0.5f, 1.0f}}, pos);
  std::vector<BoundingSlice> reference;
  for (int threads : {1, 2, 5}) {
    Info info(7, 0.0f, 1.0f);
    IntervalBoundsShared shared;
    const IntervalBoundsJob job{&shared, info.info, track.get(), 2, nullptr};
    InTeam(threads, [&] { ComputeIntervalBounds(job, mesh.Base(), mesh.First(), mesh.End(), 1000); });
    std::vector<BoundingSlice> got(info.info->Slices(), info.info->Slices() + 7);
    if (reference.empty()) {
      reference = got;
    } else {
      EXPECT_EQ(std::memcmp(reference.data(), got.data(), 7 * sizeof(BoundingSlice)), 0) << threads;
    }
  }
}

TEST(MotionBounds, AbortedPassLeavesBoxesEmpty) {
  std::mt19937 rng(5);
  const Points pts = RandomPoints(rng, 100, 1.0f);
  const Block<BspSlice> mesh = TriangleMesh({{0, 0}}, {pts});
  Info info(4, 0.0f, 1.0f);
  IntervalBoundsShared shared;
  shared.abort.store(1);
  const IntervalBoundsJob job{&shared, info.info, nullptr, 3, nullptr};
  InTeam(2, [&] { ComputeIntervalBounds(job, mesh.Base(), mesh.First(), mesh.End(), 100); });
  for (uint32_t i = 0; i < 4; ++i) EXPECT_GT(info.info->Slices()[i].min[0], info.info->Slices()[i].max[0]);
  EXPECT_GT(info.info->boxMin[0], info.info->boxMax[0]);
  EXPECT_EQ(shared.ticket.load(), 0u);
}

TEST(MotionBounds, IntervalsTileTheShutter) {
  struct Case {
    int32_t requested;
    float open, close;
    uint8_t expected;
  };
  for (const Case& c : {Case{3, 0.0f, 1.0f, 3}, Case{0, 0.0f, 1.0f, 1}, Case{1000, -0.5f, 0.7f, 255},
                        Case{8, 0.5f, 0.5f, 1}, Case{8, 0.7f, 0.2f, 1}, Case{7, 0.1f, 0.3f, 7}}) {
    Info info(c.requested, c.open, c.close);
    ASSERT_EQ(info.info->intervalCount, c.expected);
    const BoundingSlice* s = info.info->Slices();
    EXPECT_EQ(s[0].start, c.open);
    EXPECT_EQ(s[c.expected - 1].end, c.close);
    for (int i = 0; i + 1 < c.expected; ++i) EXPECT_EQ(s[i].end, s[i + 1].start);
    for (int i = 0; i < c.expected; ++i) EXPECT_GT(s[i].min[0], s[i].max[0]);
  }
}

TEST(MotionBounds, SlicePairSelection) {
  const Block<BspSlice> mesh = TriangleMesh({{0.0f, 0.5f}, {0.5f, 0.5f}, {0.6f, 1.0f}}, {{{}}, {{}}, {{}}});
  const BspSlice* s = mesh.First();
  struct Case {
    float t;
    int a, b;
    float w;
  };
  for (const Case& c : {Case{-1.0f, 0, 1, 1.0f}, Case{0.0f, 0, 1, 1.0f}, Case{0.25f, 0, 1, 0.5f},
                        Case{0.5f, 0, 1, 0.0f}, Case{0.55f, 2, 2, 1.0f}, Case{0.8f, 2, 2, 0.5f},
                        Case{2.0f, 2, 2, 0.0f}}) {
    const BspSlice *A, *B;
    const float w = SelectSlicePair(c.t, &A, &B, s, mesh.End());
    EXPECT_EQ(A - s, c.a) << c.t;
    EXPECT_EQ(B - s, c.b) << c.t;
    EXPECT_FLOAT_EQ(w, c.w) << c.t;
  }
  // A span of zero length gives the weight 1.
  const BspSlice *A, *B;
  EXPECT_EQ(SelectSlicePair(0.5f, &A, &B, s + 1, mesh.End()), 1.0f);
}

TEST(MotionBounds, TransformRangeHoldsEveryEvaluatedMatrix) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (const MotionCase& c : MotionCases()) {
    SCOPED_TRACE(c.name);
    TrackPtr track = Build(c.ops);
    for (int n = 0; n < 40; ++n) {
      float a = u(rng), b = u(rng);
      if (a > b) std::swap(a, b);
      MatrixRange3x4 range;
      ASSERT_TRUE(BoundTransformOverTime(track.get(), a, b, &range));
      for (int k = 0; k <= 25; ++k) {
        const float t = k == 25 ? b : a + (b - a) * static_cast<float>(k) / 25.0f;
        Matrix3x4 m;
        GetTransformAt(&m, track.get(), t);
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 4; ++j) {
            ASSERT_LE(range.lo[i][j], m.m[i][j]) << i << j << " t=" << t;
            ASSERT_GE(range.hi[i][j], m.m[i][j]) << i << j << " t=" << t;
          }
        }
      }
    }
  }
}

TEST(MotionBounds, TransformRangeHoldsRandomTracks) {
  // Random op lists: curves that cover the range or only part of it, eased
  // or linear, mixed with static ops and nested levels.
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  auto range = [&](float a, float b) { return a + (b - a) * u(rng); };
  for (int n = 0; n < 150; ++n) {
    std::vector<TrackOpRecord> ops;
    const int count = 2 + static_cast<int>(u(rng) * 6.0f);
    for (int k = 0; k < count; ++k) {
      const int pick = static_cast<int>(u(rng) * 11.0f);
      const float t0 = range(-0.3f, 0.6f), t1 = range(0.4f, 1.4f);
      if (pick < 9) {
        const int32_t kind = kScaleX + pick;
        const float a = kind <= 3 ? range(0.2f, 3.0f) : range(-20.0f, 20.0f);
        const float b = kind <= 3 ? range(0.2f, 3.0f) : range(-20.0f, 20.0f);
        ops.push_back(u(rng) < 0.5f ? Linear(kind, a, b, t0, t1) : Eased(kind, a, b, t0, t1));
      } else if (pick == 9) {
        ops.push_back(VecRec(kStaticTranslate, range(-5, 5), range(-5, 5), range(-5, 5)));
      } else {
        TrackOpRecord m{};
        m.Kind = kStaticMatrix;
        for (int i = 0; i < 12; ++i) m.Payload[i] = range(-2.0f, 2.0f);
        ops.push_back(m);
      }
    }
    TrackPtr track = Build(ops);
    for (int q = 0; q < 10; ++q) {
      float a = u(rng), b = u(rng);
      if (a > b) std::swap(a, b);
      if (q == 0) a = 0.0f, b = 1.0f;
      MatrixRange3x4 bound;
      ASSERT_TRUE(BoundTransformOverTime(track.get(), a, b, &bound));
      for (int k = 0; k <= 40; ++k) {
        const float t = k == 40 ? b : (k == 39 ? a : a + (b - a) * u(rng));
        Matrix3x4 m;
        GetTransformAt(&m, track.get(), t);
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 4; ++j) {
            ASSERT_LE(bound.lo[i][j], m.m[i][j]) << "track " << n << " entry " << i << j << " t=" << t;
            ASSERT_GE(bound.hi[i][j], m.m[i][j]) << "track " << n << " entry " << i << j << " t=" << t;
          }
        }
      }
    }
  }
}

// --- Hair ---------------------------------------------------------------------

using Strand = std::array<std::array<float, 4>, 4>;

Block<BspFurSlice> HairMesh(const std::vector<SliceSpan>& spans, const std::vector<std::vector<Strand>>& segs) {
  const uint64_t n = segs[0].size();
  return MakeBlock<BspFurSlice>(spans, n * 64, [&](BspFurSlice& s, uint64_t offset, size_t k, uint8_t* out) {
    s.segmentOffset = static_cast<int64_t>(offset);
    for (uint64_t i = 0; i < n; ++i) {
      float P[4][4];
      std::memcpy(P, segs[k][i].data(), sizeof(P));
      FurSegment f;
      ASSERT_TRUE(EncodeFurSegment(P, 0, 0, &f));
      std::memcpy(out + 64 * i, &f, 64);
    }
  });
}

std::vector<Strand> RandomStrands(std::mt19937& rng, int n, float spread) {
  std::uniform_real_distribution<float> u(-spread, spread), r(0.01f, 0.2f);
  std::vector<Strand> s(n);
  for (auto& seg : s)
    for (auto& p : seg) p = {u(rng), u(rng), u(rng), r(rng)};
  return s;
}

TEST(MotionBounds, HairStaysInsideItsBoxesAtEveryTime) {
  std::mt19937 rng(21);
  std::vector<std::vector<Strand>> segs = {RandomStrands(rng, 40, 1.0f), RandomStrands(rng, 40, 1.5f),
                                           RandomStrands(rng, 40, 1.0f)};
  const std::vector<SliceSpan> spans = {{0.0f, 0.4f}, {0.4f, 0.9f}, {0.9f, 1.0f}};
  const Block<BspFurSlice> mesh = HairMesh(spans, segs);
  for (const MotionCase& c : MotionCases()) {
    SCOPED_TRACE(c.name);
    TrackPtr track = Build(c.ops);
    Info info(c.intervals, 0.0f, 1.0f);
    IntervalBoundsShared shared;
    const IntervalBoundsJob job{&shared, info.info, track.get(), c.subSamples, nullptr};
    InTeam(3, [&] { ComputeIntervalBounds(job, mesh.Base(), mesh.First(), mesh.End(), 40); });
    std::uniform_real_distribution<float> time(0.0f, 1.0f);
    int outside = 0;
    for (int n = 0; n < 1000; ++n) {
      const float t = time(rng);
      Matrix3x4 M;
      GetTransformAt(&M, track.get(), t);
      const BspFurSlice *A, *B;
      const float w = SelectSlicePair(t, &A, &B, mesh.First(), mesh.End());
      const auto* fa = reinterpret_cast<const FurSegment*>(mesh.Base() + A->segmentOffset);
      const auto* fb = reinterpret_cast<const FurSegment*>(mesh.Base() + B->segmentOffset);
      const int i = n % 40;
      float P[4][4], Q[4][4];
      DecodeFurSegment(fa[i], P[0], P[1], P[2], P[3]);
      DecodeFurSegment(fb[i], Q[0], Q[1], Q[2], Q[3]);
      for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j) P[k][j] = Q[k][j] + (P[k][j] - Q[k][j]) * w;
      for (int s = 0; s <= 16; ++s) {
        const float u = static_cast<float>(s) / 16.0f, v = 1.0f - u;
        const float bern[4] = {v * v * v, 3 * v * v * u, 3 * v * u * u, u * u * u};
        float c[4] = {};
        for (int k = 0; k < 4; ++k)
          for (int j = 0; j < 4; ++j) c[j] += bern[k] * P[k][j];
        float p[3];
        TransformPoint3(M, c, p);
        outside += OutsideAt(info.info, t, p, c[3] * 0.999f);
      }
    }
    EXPECT_EQ(outside, 0);
  }
}

// --- Particles -----------------------------------------------------------------

struct Sphere {
  float c[3];
  float r;
};

// Particle slices with one eight-sphere leaf and one four-sphere leaf; the
// first leaf carries per-sphere records whose values must never be read as
// spheres.
Block<BspSprSlice> ParticleMesh(const std::vector<SliceSpan>& spans, const std::vector<std::vector<Sphere>>& start,
                                const std::vector<std::vector<Sphere>>& finish) {
  return MakeBlock<BspSprSlice>(spans, 64 * 10, [&](BspSprSlice& s, uint64_t offset, size_t k, uint8_t* out) {
    const bool last = k + 1 == spans.size();
    s.slotOffset = static_cast<int64_t>(offset);
    s.leafStart = 0;
    auto* f = reinterpret_cast<float*>(out);
    auto put = [&](float* at, const std::vector<Sphere>& sp, int first, int lanes, bool negate) {
      for (int l = 0; l < lanes; ++l) {
        const Sphere& q = sp[first + l];
        at[l] = q.c[0];
        at[lanes + l] = q.c[1];
        at[2 * lanes + l] = q.c[2];
        at[3 * lanes + l] = negate ? -q.r : q.r;
      }
    };
    put(f, start[k], 0, 8, true);
    uint32_t slot = 2;
    if (!last) put(f + 32, finish[k], 0, 8, false), slot += 2;
    for (int l = 0; l < 32; ++l) f[16 * slot + l] = 1e6f;  // per-sphere records
    slot += 2;
    s.fourSphereStart = slot;
    put(f + 16 * slot, start[k], 8, 4, false);
    ++slot;
    if (!last) put(f + 16 * slot, finish[k], 8, 4, false), ++slot;
    s.slotEnd = slot;
  });
}

TEST(MotionBounds, ParticlesStayInsideTheirBoxesAtEveryTime) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f), r(0.05f, 0.3f);
  const std::vector<SliceSpan> spans = {{0.0f, 0.5f}, {0.5f, 1.0f}};
  std::vector<std::vector<Sphere>> start(2, std::vector<Sphere>(12)), finish(2, std::vector<Sphere>(12));
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 12; ++i) {
      start[k][i] = {{u(rng), u(rng), u(rng)}, r(rng)};
      finish[k][i] = {{u(rng), u(rng), u(rng)}, r(rng)};
    }
    start[k][11].r = 0.0f;  // an empty lane
    finish[k][11].r = 0.0f;
    start[k][11].c[0] = 50.0f;
  }
  const Block<BspSprSlice> mesh = ParticleMesh(spans, start, finish);
  for (const MotionCase& c : MotionCases()) {
    SCOPED_TRACE(c.name);
    TrackPtr track = Build(c.ops);
    Info info(c.intervals, 0.0f, 1.0f);
    IntervalBoundsShared shared;
    const IntervalBoundsJob job{&shared, info.info, track.get(), c.subSamples, nullptr};
    InTeam(3, [&] { ComputeIntervalBounds(job, mesh.Base(), mesh.First(), mesh.End()); });
    // Records and empty lanes add nothing: nothing reaches out to 50.
    for (int k = 0; k < 3; ++k) {
      EXPECT_LT(info.info->boxMax[k], 40.0f);
      EXPECT_GT(info.info->boxMin[k], -40.0f);
    }
    std::uniform_real_distribution<float> time(0.0f, 1.0f);
    int outside = 0;
    for (int n = 0; n < 1000; ++n) {
      const float t = time(rng);
      Matrix3x4 M;
      GetTransformAt(&M, track.get(), t);
      const BspSprSlice *A, *B;
      const float w = SelectSlicePair(t, &A, &B, mesh.First(), mesh.End());
      const size_t k = static_cast<size_t>(A - mesh.First());
      const bool last = A + 1 == mesh.End();
      for (int i = 0; i < 11; ++i) {
        float c3[3];
        float radius = start[k][i].r;
        for (int j = 0; j < 3; ++j) c3[j] = start[k][i].c[j];
        if (!last) {
          for (int j = 0; j < 3; ++j) c3[j] = finish[k][i].c[j] + (c3[j] - finish[k][i].c[j]) * w;
          radius = finish[k][i].r + (radius - finish[k][i].r) * w;
        }
        float p[3];
        TransformPoint3(M, c3, p);
        outside += OutsideAt(info.info, t, p, radius * 0.999f);
      }
    }
    EXPECT_EQ(outside, 0);
  }
}

}  // namespace
