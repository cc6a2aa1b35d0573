// Hair segment pieces: tube boxes against the analytic cubic, piece levels
// from segment lengths, the piece items of a chain, their extents along split
// directions, and packing of segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "VemoTracer/accel/HairPieces.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "tests/scene/RecordingCallback.h"

namespace {

using Cubic = float[4][4];

void Point(const float P[4][4], double u, double out[4]) {
  const double v = 1.0 - u;
  const double b[4] = {v * v * v, 3 * v * v * u, 3 * v * u * u, u * u * u};
  for (int k = 0; k < 4; ++k) out[k] = b[0] * P[0][k] + b[1] * P[1][k] + b[2] * P[2][k] + b[3] * P[3][k];
}

void RandomCubic(std::mt19937& rng, float P[4][4], float spread = 3.0f) {
  std::uniform_real_distribution<float> u(-spread, spread), r(0.0f, 0.4f);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 3; ++k) P[i][k] = u(rng);
    P[i][3] = r(rng);
  }
}

double Tolerance(const float lo[4], const float hi[4]) {
  double m = 0.0;
  for (int k = 0; k < 3; ++k) m = std::max({m, std::fabs(double{lo[k]}), std::fabs(double{hi[k]})});
  return 2e-6 * (1.0 + m);
}

TEST(HairPieces, PieceBoxesHoldTheTubeAndCoverTheStrandWithoutGaps) {
  std::mt19937 rng(4);
  for (int n = 0; n < 60; ++n) {
    float P[4][4];
    RandomCubic(rng, P);
    for (int level = 0; level <= 4; ++level) {
      const int pieces = 1 << level;
      std::vector<std::array<float, 8>> boxes(pieces);
      for (int j = 0; j < pieces; ++j) {
        ASSERT_TRUE(TubePieceBounds(P, level, j, boxes[j].data(), boxes[j].data() + 4));
      }
      // Every point of the strand, with its radius, lies in the box of the
      // piece that holds its parameter (both pieces at a shared end).
      for (int s = 0; s <= 512; ++s) {
        const double u = s / 512.0;
        double c[4];
        Point(P, u, c);
        const double scaled = u * pieces;
        const int j0 = std::min(pieces - 1, static_cast<int>(std::floor(scaled)));
        for (int j : {j0, scaled == j0 && j0 > 0 ? j0 - 1 : j0}) {
          const float* lo = boxes[j].data();
          const float* hi = lo + 4;
          const double tol = Tolerance(lo, hi);
          for (int k = 0; k < 3; ++k) {
            ASSERT_GE(c[k] - c[3], lo[k] - tol) << "level " << level << " piece " << j << " u " << u;
            ASSERT_LE(c[k] + c[3], hi[k] + tol) << "level " << level << " piece " << j << " u " << u;
          }
        }
      }
      // Tight: each face of a piece's box is touched by its tube.
      for (int j = 0; j < pieces; ++j) {
        double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
        for (int s = 0; s <= 400; ++s) {
          double c[4];
          Point(P, (j + s / 400.0) / pieces, c);
          for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], c[k] - c[3]), hi[k] = std::max(hi[k], c[k] + c[3]);
        }
        for (int k = 0; k < 3; ++k) {
          EXPECT_NEAR(boxes[j][k], lo[k], 1e-3) << level << " " << j;
          EXPECT_NEAR(boxes[j][4 + k], hi[k], 1e-3) << level << " " << j;
        }
      }
    }
  }
}

TEST(HairPieces, StraightAndBulgingSegments) {
  // A straight tube of constant radius: its end points widened by r.
  const float straight[4][4] = {{0, 0, 0, 0.25f}, {1, 2, 3, 0.25f}, {2, 4, 6, 0.25f}, {3, 6, 9, 0.25f}};
  float lo[4], hi[4];
  ASSERT_TRUE(TubePieceBounds(straight, 0, 0, lo, hi));
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(lo[k], straight[0][k] - 0.25f);
    EXPECT_FLOAT_EQ(hi[k], straight[3][k] + 0.25f);
  }
  ASSERT_TRUE(TubePieceBounds(straight, 2, 1, lo, hi));
  EXPECT_FLOAT_EQ(lo[0], 0.75f - 0.25f);
  EXPECT_FLOAT_EQ(hi[0], 1.5f + 0.25f);
  // An arc bulging in y: its top at u = 1/2 is 0.75 h, beyond both ends.
  const float arc[4][4] = {{0, 0, 0, 0.1f}, {0, 2, 0, 0.1f}, {2, 2, 0, 0.1f}, {2, 0, 0, 0.1f}};
  ASSERT_TRUE(TubePieceBounds(arc, 0, 0, lo, hi));
  EXPECT_NEAR(hi[1], 1.5f + 0.1f, 1e-6f);
  EXPECT_NEAR(lo[1], -0.1f, 1e-6f);
  // Pieces outside the level's range are refused with an empty box.
  for (const auto& [level, piece] : std::vector<std::pair<int, int>>{{0, 1}, {2, 4}, {4, 16}, {3, -1}}) {
    EXPECT_FALSE(TubePieceBounds(arc, level, piece, lo, hi));
    EXPECT_GT(lo[0], hi[0]);
  }
}

TEST(HairPieces, CurveLengthEstimate) {
  const float line[4][4] = {{0, 0, 0, 0}, {8.0f / 3, 0, 0, 0}, {16.0f / 3, 0, 0, 0}, {8, 0, 0, 0}};
  EXPECT_FLOAT_EQ(EstimateCurveLength(line[0], line[1], line[2], line[3]), 8.0f);
  // A quarter circle of radius 1 (cubic approximation): length pi / 2.
  const float k = 0.5522847f;
  const float quarter[4][4] = {{1, 0, 0, 0}, {1, k, 0, 0}, {k, 1, 0, 0}, {0, 1, 0, 0}};
  EXPECT_NEAR(EstimateCurveLength(quarter[0], quarter[1], quarter[2], quarter[3]), 1.5708f, 2e-3f);
}

FurBuildSegment StraightSegment(float length, int32_t ref0 = 0, int32_t ref1 = -1, int32_t ref2 = -1) {
  FurBuildSegment s{};
  for (int i = 0; i < 4; ++i) s.P[i][0] = length * static_cast<float>(i) / 3.0f, s.P[i][3] = 0.1f;
  s.references[0] = ref0;
  s.references[1] = ref1;
  s.references[2] = ref2;
  return s;
}

TEST(HairPieces, SegmentLevelsFollowTheirLength) {
  struct Case {
    float length;
    HairChainRecord mesh;
    int8_t expected;
  };
  const Case cases[] = {
      {8.0f, {1, 1, 0, 4, 1.0f}, 3},   // 8 -> 4 -> 2 -> 1
      {8.0f, {1, 1, 0, 2, 1.0f}, 2},   // capped by the maximum
      {0.5f, {1, 1, 0, 4, 1.0f}, 0},   // already short enough
      {0.5f, {1, 1, 2, 4, 1.0f}, 2},   // raised to the minimum
      {8.0f, {1, 0, 3, 4, 1.0f}, 0},   // subdivision off
      {100.0f, {1, 1, 0, 9, 1.0f}, 4}, // levels stop at 4
      {8.0f, {1, 1, 0, 4, 1e30f}, 0},  // no tolerance and no minimum
  };
  for (const Case& c : cases) {
    FurBuildSegment s = StraightSegment(c.length);
    int8_t level = 0;
    ChooseSegmentLevels(&s, c.mesh, 0, &level, 1, 0, 1);
    EXPECT_EQ(level, c.expected) << c.length;
  }
  // Without a level array nothing is written and nothing fails.
  FurBuildSegment s = StraightSegment(8.0f);
  EXPECT_EQ(ChooseSegmentLevels(&s, {1, 1, 0, 4, 1.0f}, 0, nullptr, 0, 0, 1), 0u);
}

TEST(HairPieces, LevelsAreSharedByAllTimeSlicesAndReferencesMoveIntoTheChain) {
  // Mesh of three segments at base 5 of a chain of 8; two time slices in
  // which segment 1 asks for 3 and then for 1 level; two threads.
  std::vector<int8_t> levels(8, 0);
  const HairChainRecord mesh{3, 1, 0, 4, 1.0f};
  for (float length : {8.0f, 2.0f}) {
    std::vector<FurBuildSegment> segs = {StraightSegment(0.5f, 0, 1), StraightSegment(length, 1, 0, 2),
                                         StraightSegment(0.5f, 2, 1, -7)};
    uint32_t refused = 0;
    for (int t = 0; t < 2; ++t) refused += ChooseSegmentLevels(segs.data(), mesh, 5, levels.data(), 8, t, 2);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(segs[0].references[0], 5);
    EXPECT_EQ(segs[0].references[1], 6);
    EXPECT_EQ(segs[0].references[2], -1);
    EXPECT_EQ(segs[1].references[0], 6);
    EXPECT_EQ(segs[1].references[2], 7);
    EXPECT_EQ(segs[2].references[2], -7);
  }
  EXPECT_EQ(levels[6], 3);
  EXPECT_EQ(levels[5], 0);
  EXPECT_EQ(CountPieceItems(levels.data(), 8), 7u + 8u);
  EXPECT_EQ(CountPieceItems(nullptr, 8), 8u);

  // References from outside that leave the mesh's segments are dropped, and
  // segments beyond the level array keep level 0.
  std::vector<FurBuildSegment> bad = {StraightSegment(8.0f, 3, 99), StraightSegment(8.0f, -4, 0, 2)};
  std::vector<int8_t> shortLevels(1, 0);
  EXPECT_EQ(ChooseSegmentLevels(bad.data(), {2, 1, 0, 4, 1.0f}, 0, shortLevels.data(), 1, 0, 1), 4u);
  EXPECT_EQ(bad[0].references[0], -1);
  EXPECT_EQ(bad[0].references[1], -1);
  EXPECT_EQ(bad[1].references[0], -1);
  EXPECT_EQ(bad[1].references[1], 0);
  EXPECT_EQ(bad[1].references[2], -1);
  EXPECT_EQ(shortLevels[0], 3);
}

TEST(HairPieces, PieceItemsOfAChain) {
  std::mt19937 rng(8);
  const uint32_t count = 9;
  std::vector<FurBuildSegment> A(count), B(count);
  for (uint32_t i = 0; i < count; ++i) {
    RandomCubic(rng, A[i].P);
    RandomCubic(rng, B[i].P);
  }
  std::vector<int8_t> levels = {0, 3, 1, 4, 0, 2, 9, -3, 1};  // bytes outside 0..4 count as clamped
  const uint64_t items = CountPieceItems(levels.data(), count);
  ASSERT_EQ(items, 1u + 8 + 2 + 16 + 1 + 4 + 16 + 1 + 2);
  const BoxMargin margin{0.01f, 0.05f, 0.001f};
  for (bool withB : {false, true}) {
    std::vector<bspFurStrandEx> one(items + 1), team(items + 1);
    std::memset(&one.back(), 0x5A, sizeof(bspFurStrandEx));
    const FurBuildSegment* b = withB ? B.data() : A.data();
    EXPECT_TRUE(MakePieceItems(A.data(), b, count, one.data(), items, levels.data(), margin, 0, 1));
    for (int t = 0; t < 3; ++t) {
      EXPECT_TRUE(MakePieceItems(A.data(), b, count, team.data(), items, levels.data(), margin, t, 3));
    }
    EXPECT_EQ(std::memcmp(one.data(), team.data(), items * sizeof(bspFurStrandEx)), 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&one.back())[0], 0x5A);  // nothing past the items
    uint64_t pos = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const int L = std::clamp<int>(levels[i], 0, 4);
      for (int j = 0; j < (1 << L); ++j, ++pos) {
        const bspFurStrandEx& it = one[pos];
        EXPECT_EQ(it.segment, static_cast<int32_t>(i));
        EXPECT_EQ(it.level, L);
        EXPECT_EQ(it.piece, j);
        EXPECT_EQ(it.box.Min[3], 1.0f);
        float lo[4], hi[4], lo2[4], hi2[4];
        TubePieceBounds(A[i].P, L, j, lo, hi);
        TubePieceBounds(b[i].P, L, j, lo2, hi2);
        for (int k = 0; k < 3; ++k) {
          const float mn = std::min(lo[k], lo2[k]), mx = std::max(hi[k], hi2[k]);
          const float pad = std::max(std::min((mx - mn) * margin.relative, margin.upper), margin.lower);
          EXPECT_FLOAT_EQ(it.box.Min[k], mn - pad);
          EXPECT_FLOAT_EQ(it.box.Max[k], mx + pad);
        }
      }
    }
  }
  // Too few items for the levels: refused, nothing written past the end.
  std::vector<bspFurStrandEx> few(5);
  std::memset(few.data(), 0, few.size() * sizeof(bspFurStrandEx));
  EXPECT_FALSE(MakePieceItems(A.data(), A.data(), count, few.data(), 4, levels.data(), margin, 0, 1));
  EXPECT_EQ(few[4].segment, 0);
  EXPECT_EQ(few[4].box.Min[3], 0.0f);
}

// Along a slanted direction the interval is the tube's own (no box, no
// margin) over both slices; along the axes it is the padded box.
TEST(HairPieces, ExtentAlongFollowsTheTubeInBothSlices) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::normal_distribution<double> g(0.0, 1.0);
  const BoxMargin margin{0.05f, 0.2f, 0.02f};  // large enough to show in the result
  const float axes[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  for (int trial = 0; trial < 120; ++trial) {
    FurBuildSegment A{}, B{};
    RandomCubic(rng, A.P);
    RandomCubic(rng, B.P);
    if (trial % 3 == 0) std::memcpy(B.P, A.P, sizeof(A.P));  // end slice equal in content, other array
    if (trial % 7 == 0) std::memcpy(A.P[3], A.P[0], 12);    // closed loop
    const bool two = trial % 2 == 1;
    const FurSlicePair pair{&A, two ? &B : &A};
    const int8_t level = static_cast<int8_t>(trial % 5);
    std::vector<bspFurStrandEx> items(size_t{1} << level);
    ASSERT_TRUE(MakePieceItems(&A, pair.end, 1, items.data(), items.size(), &level, margin, 0, 1));
    const float o[4] = {u(rng), u(rng), u(rng), 0.0f};
    for (const bspFurStrandEx& it : items) {
      for (const auto& d : axes) {
        float lo, hi;
        it.ExtentAlong(o, d, pair, &lo, &hi);
        const int k = d[0] == 1.0f ? 0 : d[1] == 1.0f ? 1 : 2;
        EXPECT_EQ(lo, it.box.Min[k] - o[k]);
        EXPECT_EQ(hi, it.box.Max[k] - o[k]);
      }
      const double t0 = double(it.piece) / double(1 << level), t1 = double(it.piece + 1) / double(1 << level);
      for (int dir = 0; dir < 6; ++dir) {
        double dd[3] = {g(rng), g(rng), g(rng)};
        if (dir == 0) dd[0] = 1.0, dd[1] = 1.0, dd[2] = 0.0;  // a diagonal of the direction table
        const double len = std::sqrt(dd[0] * dd[0] + dd[1] * dd[1] + dd[2] * dd[2]);
        const float d[4] = {float(dd[0] / len), float(dd[1] / len), float(dd[2] / len), 0.0f};
        float lo, hi;
        it.ExtentAlong(o, d, pair, &lo, &hi);
        // Dense samples of both slices' tubes: centre along d -+ radius.
        double sLo = 1e30, sHi = -1e30;
        for (const FurBuildSegment* s : {pair.start, pair.end}) {
          for (int i = 0; i <= 4000; ++i) {
            double p[4];
            Point(s->P, t0 + (t1 - t0) * i / 4000.0, p);
            const double z = (p[0] - o[0]) * d[0] + (p[1] - o[1]) * d[1] + (p[2] - o[2]) * d[2];
            sLo = std::min({sLo, z - p[3], z + p[3]});
            sHi = std::max({sHi, z - p[3], z + p[3]});
          }
        }
        const double eps = 1e-5 * (1.0 + std::max(std::fabs(sLo), std::fabs(sHi)));
        EXPECT_LE(lo, sLo + eps) << trial << " piece " << it.piece;
        EXPECT_GE(hi, sHi - eps) << trial << " piece " << it.piece;
        EXPECT_GE(lo, sLo - 1e-4) << trial << " piece " << it.piece;  // tight: no margin, no box
        EXPECT_LE(hi, sHi + 1e-4) << trial << " piece " << it.piece;
        if (two) {
          // Exactly the union of the two slices taken alone.
          float a0, a1, b0, b1;
          it.ExtentAlong(o, d, FurSlicePair{&A, &A}, &a0, &a1);
          it.ExtentAlong(o, d, FurSlicePair{&B, &B}, &b0, &b1);
          EXPECT_EQ(lo, std::min(a0, b0));
          EXPECT_EQ(hi, std::max(a1, b1));
        }
      }
    }
  }
}

TEST(HairPieces, SegmentsPackAndUnpack) {
  std::mt19937 rng(2);
  for (int n = 0; n < 50; ++n) {
    float P[4][4];
    RandomCubic(rng, P);
    FurSegment s;
    ASSERT_TRUE(EncodeFurSegment(P, 77, 65535u, &s));
    EXPECT_EQ(s.materialId, 65535);
    EXPECT_EQ(s.curveId, 77);
    float Q[4][4];
    DecodeFurSegment(s, Q[0], Q[1], Q[2], Q[3]);
    float extent = 0.0f, scale = 0.0f;
    for (int k = 0; k < 3; ++k) extent = std::max(extent, std::fabs(P[3][k] - P[0][k]));
    for (int i = 0; i < 4; ++i) scale = std::max(scale, P[i][3]);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(Q[0][k], P[0][k]);
      EXPECT_EQ(Q[3][k], P[3][k]);
      // Inner points travel as half-float offsets from their end point.
      EXPECT_NEAR(Q[1][k], P[1][k], std::fabs(P[1][k] - P[0][k]) * 1e-3f + extent * 1e-6f);
      EXPECT_NEAR(Q[2][k], P[2][k], std::fabs(P[2][k] - P[3][k]) * 1e-3f + extent * 1e-6f);
    }
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(Q[i][3], P[i][3], scale * 1e-3f);
  }
}

TEST(HairPieces, MaterialIdsBeyondSixteenBitsAreRefused) {
  RecordingCallback callback;
  gVemoLog.SetCallback(&callback);
  const float P[4][4] = {{0, 0, 0, 0.1f}, {1, 0, 0, 0.1f}, {2, 0, 0, 0.1f}, {3, 0, 0, 0.1f}};
  FurSegment s;
  std::memset(&s, 0x33, sizeof(s));
  const FurSegment before = s;
  for (uint32_t id : {65536u, 70000u, 0xFFFFFFu}) {
    EXPECT_FALSE(EncodeFurSegment(P, 1, id, &s)) << id;
    EXPECT_EQ(std::memcmp(&s, &before, sizeof(s)), 0);  // untouched, not mapped to id & 0xFFFF
  }
  gVemoLog.SetCallback(nullptr);
  int warnings = 0;
  for (const auto& r : callback.Reports()) {
    if (r.kind == 1 && r.text.find(u"material") != std::u16string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 3);
}

}  // namespace
