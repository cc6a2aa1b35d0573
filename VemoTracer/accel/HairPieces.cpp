#include "VemoTracer/accel/HairPieces.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VemoTracer/core/VemoBaseLog.h"

namespace {

float HalfToFloat(uint16_t h) { return _cvtsh_ss(h); }
uint16_t FloatToHalf(float f) { return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)); }

// Multiples of a piece index and the piece widths 2^-level.
constexpr float kPieceIndex[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr float kPieceWidth[5] = {1.0f, 0.5f, 0.25f, 0.125f, 0.0625f};

float Distance3(const float a[4], const float b[4]) {
  const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

float EstimateLength(const float p0[4], const float p1[4], const float p2[4], const float p3[4], float flatness,
                     int32_t depth) {
  const float polygon = Distance3(p0, p1) + Distance3(p1, p2) + Distance3(p2, p3);
  const float chord = Distance3(p0, p3);
  if (depth <= 0 || !(polygon - chord > flatness * polygon)) return 0.5f * (polygon + chord);
  float a[4], b[4], c[4], d[4], e[4], m[4];
  for (int k = 0; k < 4; ++k) {
    a[k] = (p0[k] + p1[k]) * 0.5f;
    b[k] = (p1[k] + p2[k]) * 0.5f;
    c[k] = (p2[k] + p3[k]) * 0.5f;
    d[k] = (a[k] + b[k]) * 0.5f;
    e[k] = (b[k] + c[k]) * 0.5f;
    m[k] = (d[k] + e[k]) * 0.5f;
  }
  return EstimateLength(p0, a, d, m, flatness, depth - 1) + EstimateLength(m, e, c, p3, flatness, depth - 1);
}

float Bezier(float p0, float p1, float p2, float p3, float t) {
  const float s = 1.0f - t;
  return s * s * s * p0 + 3.0f * s * s * t * p1 + 3.0f * s * t * t * p2 + t * t * t * p3;
}

// Roots in [0, 1] of the derivative of a cubic with control values p;
// 0 stands for a missing root.
void DerivativeRoots(const float p[4], float& t1, float& t2) {
  const float A = 9.0f * (p[1] - p[2]) + 3.0f * (p[3] - p[0]);
  const float B = 6.0f * (p[0] + p[2]) - 12.0f * p[1];
  const float C = 3.0f * (p[1] - p[0]);
  const float D = B * B - 4.0f * A * C;
  t1 = t2 = 0.0f;
  if (A == 0.0f && B != 0.0f) {
    t1 = t2 = -C / B;
  } else if (D >= 0.0f) {
    const float s = std::sqrt(D);
    const float q = B >= 0.0f ? -0.5f * (B + s) : -0.5f * (B - s);
    if (A != 0.0f && q != 0.0f) {
      t1 = q / A;
      t2 = C / q;
    }
  }
  if (!(t1 >= 0.0f && t1 <= 1.0f)) t1 = 0.0f;
  if (!(t2 >= 0.0f && t2 <= 1.0f)) t2 = 0.0f;
}

}  // namespace

void DecodeFurSegment(const FurSegment& s, float p0[4], float p1[4], float p2[4], float p3[4]) {
  const float* A = s.firstEnd;
  const float* B = s.secondEnd;
  const float e = std::max({std::fabs(B[0] - A[0]), std::fabs(B[1] - A[1]), std::fabs(B[2] - A[2])});
  for (int k = 0; k < 3; ++k) {
    p0[k] = A[k];
    p1[k] = A[k] + e * HalfToFloat(s.firstInner[k]);
    p2[k] = B[k] + e * HalfToFloat(s.secondInner[k]);
    p3[k] = B[k];
  }
  p0[3] = s.radiusScale * HalfToFloat(s.firstEndRadius);
  p1[3] = s.radiusScale * HalfToFloat(s.firstInner[3]);
  p2[3] = s.radiusScale * HalfToFloat(s.secondInner[3]);
  p3[3] = s.radiusScale * HalfToFloat(s.secondEndRadius);
}

bool EncodeFurSegment(const float P[4][4], int32_t curveId, uint32_t materialId, FurSegment* out) {
  if (materialId > 0xFFFFu) {
    gVemoLog.Warning()->AppendText(u"Hair: material id ")->AppendInt64(materialId)->AppendText(
        u" does not fit a hair segment; the segment is left out")->End();
    return false;
  }
  FurSegment s{};
  for (int k = 0; k < 3; ++k) {
    s.firstEnd[k] = P[0][k];
    s.secondEnd[k] = P[3][k];
  }
  const float e = std::max({std::fabs(P[3][0] - P[0][0]), std::fabs(P[3][1] - P[0][1]), std::fabs(P[3][2] - P[0][2])});
  float scale = 0.0f;
  for (int k = 0; k < 4; ++k) scale = std::max(scale, std::fabs(P[k][3]));
  s.radiusScale = scale;
  const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
  const float invE = e > 0.0f ? 1.0f / e : 0.0f;
  for (int k = 0; k < 3; ++k) {
    s.firstInner[k] = FloatToHalf((P[1][k] - P[0][k]) * invE);
    s.secondInner[k] = FloatToHalf((P[2][k] - P[3][k]) * invE);
  }
  s.firstEndRadius = FloatToHalf(P[0][3] * inv);
  s.firstInner[3] = FloatToHalf(P[1][3] * inv);
  s.secondInner[3] = FloatToHalf(P[2][3] * inv);
  s.secondEndRadius = FloatToHalf(P[3][3] * inv);
  s.curveId = curveId;
  s.materialId = static_cast<uint16_t>(materialId);
  *out = s;
  return true;
}

float EstimateCurveLength(const float p0[4], const float p1[4], const float p2[4], const float p3[4], float flatness,
                          int32_t depth) {
  return EstimateLength(p0, p1, p2, p3, flatness, depth);
}

void CutTubePiece(const float P[4][4], int32_t level, int32_t piece, float Q[4][4]) {
  if (level <= 0) {
    std::memcpy(Q, P, sizeof(float) * 16);
    return;
  }
  const float a = kPieceIndex[piece] * kPieceWidth[level];
  const float b = kPieceIndex[piece + 1] * kPieceWidth[level];
  // Blossoms (a,a,a), (a,a,b), (a,b,b), (b,b,b), sharing their first steps.
  for (int k = 0; k < 4; ++k) {
    const float d0 = P[1][k] - P[0][k], d1 = P[2][k] - P[1][k], d2 = P[3][k] - P[2][k];
    const float a0 = P[0][k] + d0 * a, a1 = P[1][k] + d1 * a, a2 = P[2][k] + d2 * a;
    const float b0 = P[0][k] + d0 * b, b1 = P[1][k] + d1 * b, b2 = P[2][k] + d2 * b;
    const float aa0 = a0 + (a1 - a0) * a, aa1 = a1 + (a2 - a1) * a;
    const float ab0 = a0 + (a1 - a0) * b, ab1 = a1 + (a2 - a1) * b;
    const float bb0 = b0 + (b1 - b0) * b, bb1 = b1 + (b2 - b1) * b;
    Q[0][k] = aa0 + (aa1 - aa0) * a;
    Q[1][k] = aa0 + (aa1 - aa0) * b;
    Q[2][k] = ab0 + (ab1 - ab0) * b;
    Q[3][k] = bb0 + (bb1 - bb0) * b;
  }
}

void TubeLaneRange(const float c[4], const float r[4], float* lo, float* hi) {
  // Lower and upper offset curves: centre minus / plus the radius.
  const float lower[4] = {c[0] - r[0], c[1] - r[1], c[2] - r[2], c[3] - r[3]};
  const float upper[4] = {c[0] + r[0], c[1] + r[1], c[2] + r[2], c[3] + r[3]};
  float l = std::min({lower[0], upper[0], lower[3], upper[3]});
  float h = std::max({lower[0], upper[0], lower[3], upper[3]});
  for (const float* p : {lower, upper}) {
    // Inner control values within the ends' range keep the curve there.
    if (std::min(p[1], p[2]) >= std::min(p[0], p[3]) && std::max(p[1], p[2]) <= std::max(p[0], p[3])) continue;
    float t1, t2;
    DerivativeRoots(p, t1, t2);
    for (const float t : {t1, t2}) {
      if (t == 0.0f) continue;  // no root, or the start already taken
      const float v = Bezier(p[0], p[1], p[2], p[3], t);
      l = std::min(l, v);
      h = std::max(h, v);
    }
  }
  *lo = l;
  *hi = h;
}

bool TubePieceBounds(const float P[4][4], int32_t level, int32_t piece, float outMin[4], float outMax[4]) {
  level = std::clamp(level, 0, kMaxPieceLevel);
  if (piece < 0 || piece >= (1 << level)) {
    for (int k = 0; k < 4; ++k) outMin[k] = 1e30f, outMax[k] = -1e30f;
    return false;
  }
  float Q[4][4];
  CutTubePiece(P, level, piece, Q);
  const float r[4] = {Q[0][3], Q[1][3], Q[2][3], Q[3][3]};
  for (int k = 0; k < 3; ++k) {
    const float c[4] = {Q[0][k], Q[1][k], Q[2][k], Q[3][k]};
    TubeLaneRange(c, r, &outMin[k], &outMax[k]);
  }
  // The radius lane is no bound; it keeps the range of 0 and 2r at the ends.
  outMin[3] = std::min({0.0f, r[0] + r[0], r[3] + r[3]});
  outMax[3] = std::max({0.0f, r[0] + r[0], r[3] + r[3]});
  return true;
}

void bspFurStrandEx::ExtentAlong(const float o[4], const float d[4], const FurSlicePair& slices, float* lo,
                                 float* hi) const {
  for (int k = 0; k < 3; ++k) {
    if (d[k] == 1.0f && d[(k + 1) % 3] == 0.0f && d[(k + 2) % 3] == 0.0f && d[3] == 0.0f) {
      *lo = box.Min[k] - o[k];
      *hi = box.Max[k] - o[k];
      return;
    }
  }
  // Only the frame's row along d is read: the other two rows do not move
  // a coordinate along d.
  float n[3] = {d[0], d[1], d[2]};
  const float n2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  if (!(n2 < 1.0f / 1048576.0f)) {
    const float inv = 1.0f / std::sqrt(n2);
    for (float& v : n) v *= inv;
  }
  const int32_t L = std::clamp(level, 0, kMaxPieceLevel);
  const int32_t j = std::clamp(piece, 0, (1 << L) - 1);
  const FurBuildSegment* curves[2] = {slices.start + segment, slices.end + segment};
  const int count = slices.end != slices.start ? 2 : 1;
  float l = 1e30f, h = -1e30f;
  for (int s = 0; s < count; ++s) {
    float Q[4][4];
    CutTubePiece(curves[s]->P, L, j, Q);
    float z[4], r[4];
    for (int i = 0; i < 4; ++i) {
      z[i] = (Q[i][0] - o[0]) * n[0] + (Q[i][1] - o[1]) * n[1] + (Q[i][2] - o[2]) * n[2];
      r[i] = Q[i][3];
    }
    float a, b;
    TubeLaneRange(z, r, &a, &b);
    l = std::min(l, a);
    h = std::max(h, b);
  }
  *lo = l;
  *hi = h;
}

uint32_t ChooseSegmentLevels(FurBuildSegment* segments, const HairChainRecord& mesh, uint32_t baseIndex,
                             int8_t* levels, uint32_t levelCount, int32_t thread, int32_t threads) {
  if (threads < 1) threads = 1;
  int32_t minLevel = 0, maxLevel = 0;
  float tolerance = 1e30f;
  if (mesh.subdivide != 0) {
    minLevel = std::clamp(mesh.minLevel, 0, kMaxPieceLevel);
    maxLevel = std::clamp(mesh.maxLevel, 0, kMaxPieceLevel);
    tolerance = mesh.lengthTolerance;
  }
  const uint32_t count = mesh.segmentCount;
  uint32_t refused = 0;
  for (uint64_t i = static_cast<uint64_t>(thread); i < count; i += static_cast<uint64_t>(threads)) {
    FurBuildSegment& s = segments[i];
    for (int r = 0; r < 3; ++r) {
      int32_t& ref = s.references[r];
      if (r > 0 && ref < 0) continue;
      // References come from the host: one outside the mesh's own segments
      // would later index another mesh's segment or run off the array.
      if (ref < 0 || static_cast<uint32_t>(ref) >= count ||
          static_cast<uint64_t>(baseIndex) + static_cast<uint32_t>(ref) > 0x7FFFFFFFu) {
        ref = -1;
        ++refused;
        continue;
      }
      ref += static_cast<int32_t>(baseIndex);
    }
    const uint64_t slot = static_cast<uint64_t>(baseIndex) + i;
    if (!levels || slot >= levelCount || maxLevel <= 0 || !(tolerance < 1e30f || minLevel > 0)) continue;
    float len = EstimateCurveLength(s.P[0], s.P[1], s.P[2], s.P[3]);
    int32_t L = 0;
    while (len > tolerance && L < maxLevel) {
      ++L;
      len *= 0.5f;
    }
    L = std::min(std::max(L, minLevel), maxLevel);
    if (levels[slot] < L) levels[slot] = static_cast<int8_t>(L);
  }
  return refused;
}

namespace {
int32_t LevelOf(const int8_t* levels, uint64_t i) {
  return levels ? std::clamp<int32_t>(levels[i], 0, kMaxPieceLevel) : 0;
}
}  // namespace

uint64_t CountPieceItems(const int8_t* levels, uint32_t segmentCount) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < segmentCount; ++i) n += uint64_t{1} << LevelOf(levels, i);
  return n;
}

bool MakePieceItems(const FurBuildSegment* A, const FurBuildSegment* B, uint32_t segmentCount,
                    bspFurStrandEx* items, uint64_t itemCount, const int8_t* levels, const BoxMargin& margin,
                    int32_t thread, int32_t threads) {
  if (threads < 1) threads = 1;
  uint64_t pos = 0;
  bool fits = true;
  for (uint64_t i = 0; i < segmentCount; ++i) {
    const int32_t L = LevelOf(levels, i);
    const uint64_t m = uint64_t{1} << L;
    if (pos + m > itemCount) {
      fits = false;
      break;
    }
    if (static_cast<int64_t>(i % static_cast<uint64_t>(threads)) != thread) {
      pos += m;
      continue;
    }
    for (uint64_t j = 0; j < m; ++j, ++pos) {
      float lo[4], hi[4];
      TubePieceBounds(A[i].P, L, static_cast<int32_t>(j), lo, hi);
      if (B != A) {
        float lo2[4], hi2[4];
        TubePieceBounds(B[i].P, L, static_cast<int32_t>(j), lo2, hi2);
        for (int k = 0; k < 4; ++k) lo[k] = std::min(lo[k], lo2[k]), hi[k] = std::max(hi[k], hi2[k]);
      }
      bspFurStrandEx& item = items[pos];
      for (int k = 0; k < 4; ++k) {
        const float pad = std::max(std::min((hi[k] - lo[k]) * margin.relative, margin.upper), margin.lower);
        const float a = lo[k] - pad, b = hi[k] + pad;
        item.box.Min[k] = std::min(a, b);
        item.box.Max[k] = std::max(a, b);
      }
      item.box.Min[3] = 1.0f;
      item.side = 0;
      item.segment = static_cast<int32_t>(i);
      item.level = L;
      item.piece = static_cast<int32_t>(j);
    }
  }
  return fits;
}
