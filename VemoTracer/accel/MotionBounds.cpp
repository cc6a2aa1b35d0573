#include "VemoTracer/accel/MotionBounds.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include "VemoTracer/accel/HairPieces.h"
#include "VemoTracer/util/SplineCurve.h"
#include "platform/SpinLock.h"
#include "platform/Time.h"
#include "shared/interfaces/IVemoRenderCallback.h"

namespace {

constexpr int kTrackLevels = 8;  // depth of the evaluator's level stack
constexpr float kCurveTolerance = 0x1p-20f;  // the evaluator's stopping span
constexpr int kCurveDepth = 16;
constexpr uint32_t kChunk = 256;
constexpr int kMaxPieceDepth = 5;  // a gap is split into at most 32 pieces
constexpr int kMaxPieces = 1 << kMaxPieceDepth;
// Float evaluation of a product sum differs from the exact one by a few
// units in the last place of the summed magnitudes; boxes allow 16.
constexpr double kRoundingAllowance = 0x1p-20;

// --- Interval arithmetic ------------------------------------------------------

struct Iv {
  double lo, hi;
};

double Mag(const Iv& a) { return std::max(std::fabs(a.lo), std::fabs(a.hi)); }
Iv Point(double v) { return {v, v}; }
Iv Hull(const Iv& a, const Iv& b) { return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)}; }
Iv Widen(const Iv& a) {
  const double pad = kRoundingAllowance * Mag(a);
  return {a.lo - pad, a.hi + pad};
}
Iv Add(const Iv& a, const Iv& b) { return {a.lo + b.lo, a.hi + b.hi}; }
Iv Sub(const Iv& a, const Iv& b) { return {a.lo - b.hi, a.hi - b.lo}; }
Iv Mul(const Iv& a, const Iv& b) {
  const double p[4] = {a.lo * b.lo, a.lo * b.hi, a.hi * b.lo, a.hi * b.hi};
  return {std::min({p[0], p[1], p[2], p[3]}), std::max({p[0], p[1], p[2], p[3]})};
}
bool Finite(const Iv& a) { return std::isfinite(a.lo) && std::isfinite(a.hi); }

// Whether c + 2 pi k lies in [lo, hi] for some integer k.
bool HoldsPhase(double lo, double hi, double c) {
  const double twoPi = 2.0 * std::numbers::pi;
  const double k = std::ceil((lo - c) / twoPi);
  return c + k * twoPi <= hi;
}

void SinCosRange(const Iv& angle, Iv& s, Iv& c) {
  const double pi = std::numbers::pi;
  if (!Finite(angle) || angle.hi - angle.lo >= 2.0 * pi) {
    s = c = {-1.0, 1.0};
    return;
  }
  const double s0 = std::sin(angle.lo), s1 = std::sin(angle.hi);
  const double c0 = std::cos(angle.lo), c1 = std::cos(angle.hi);
  s = {std::min(s0, s1), std::max(s0, s1)};
  c = {std::min(c0, c1), std::max(c0, c1)};
  if (HoldsPhase(angle.lo, angle.hi, 0.5 * pi)) s.hi = 1.0;
  if (HoldsPhase(angle.lo, angle.hi, -0.5 * pi)) s.lo = -1.0;
  if (HoldsPhase(angle.lo, angle.hi, 0.0)) c.hi = 1.0;
  if (HoldsPhase(angle.lo, angle.hi, pi)) c.lo = -1.0;
  // The evaluator's single-precision sine loses accuracy with the size of
  // the angle after reduction.
  const double pad = 1e-6 + 4e-7 * Mag(angle);
  s = {std::max(-1.0, s.lo - pad), std::min(1.0, s.hi + pad)};
  c = {std::max(-1.0, c.lo - pad), std::min(1.0, c.hi + pad)};
}

struct IvRows {
  Iv m[3][4];
};

IvRows IdentityIv() {
  IvRows r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) r.m[i][j] = Point(i == j ? 1.0 : 0.0);
  return r;
}

IvRows MatrixIv(const Matrix3x4& a) {
  IvRows r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) r.m[i][j] = Point(a.m[i][j]);
  return r;
}

// a . b, both extended by the row (0, 0, 0, 1).
IvRows MultiplyIv(const IvRows& a, const IvRows& b) {
  IvRows r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      Iv s = Add(Add(Mul(a.m[i][0], b.m[0][j]), Mul(a.m[i][1], b.m[1][j])), Mul(a.m[i][2], b.m[2][j]));
      if (j == 3) s = Add(s, a.m[i][3]);
      r.m[i][j] = Widen(s);
    }
  }
  return r;
}

// --- Curve values over a time range ------------------------------------------

// Every value the evaluator's halving search can return for a time in
// [a, b]: the search keeps the lower half when its midpoint time is not
// below the time, so a half is reachable when some time of the range takes
// it. A reachable node holds all values below it (midpoints of floats lie
// between them), and the search may stop at the start value of any node.
void CurveNodeRange(float p0t, float p0v, float p1t, float p1v, float p2t, float p2v, float p3t, float p3v, float a,
                    float b, int depth, float& lo, float& hi) {
  // The search stops after every fourth halving once the kept span is
  // within the evaluator's tolerance.
  if (depth > 0 && depth % 4 == 0 && p3t - p0t <= kCurveTolerance) lo = std::min(lo, p0v), hi = std::max(hi, p0v);
  // Nodes inside the range, and the deepest ones, give the hull of their
  // values; only the nodes at the range's ends are split further.
  if (depth == kCurveDepth || (depth >= 2 && a <= p0t && p3t <= b && p0t <= p1t && p1t <= p2t && p2t <= p3t)) {
    lo = std::min({lo, p0v, p1v, p2v, p3v});
    hi = std::max({hi, p0v, p1v, p2v, p3v});
    return;
  }
  const float at = (p0t + p1t) * 0.5f, av = (p0v + p1v) * 0.5f;
  const float bt = (p1t + p2t) * 0.5f, bv = (p1v + p2v) * 0.5f;
  const float ct = (p2t + p3t) * 0.5f, cv = (p2v + p3v) * 0.5f;
  const float dt = (at + bt) * 0.5f, dv = (av + bv) * 0.5f;
  const float et = (bt + ct) * 0.5f, ev = (bv + cv) * 0.5f;
  const float mt = (dt + et) * 0.5f, mv = (dv + ev) * 0.5f;
  if (!(mt < a)) CurveNodeRange(p0t, p0v, at, av, dt, dv, mt, mv, a, b, depth + 1, lo, hi);
  if (mt < b) CurveNodeRange(mt, mv, et, ev, ct, cv, p3t, p3v, a, b, depth + 1, lo, hi);
}

// Values of a curve op over [t0, t1] (evaluation-form slots); `applied` when
// some time of the range evaluates the op, `skipped` when some time leaves it
// out (the op then acts as the identity).
void CurveRange(const float f[8], float t0, float t1, float& lo, float& hi, bool& applied, bool& skipped) {
  const float s = f[kSegP0t], e = f[kSegP3t];
  skipped = !(s <= t0) || !(t1 <= e);
  const float a = std::max(t0, s), b = std::min(t1, e);
  applied = a <= b;
  lo = 1e30f;
  hi = -1e30f;
  if (!applied) return;
  if (f[kSegP0t] > f[kSegP1t]) {
    lo = hi = f[kSegP0v];
    return;
  }
  if (!(f[kSegP1t] <= f[kSegP2t] && f[kSegP2t] <= f[kSegP3t])) {
    // Times that turn back: every value stays in the hull of the segment.
    lo = std::min({f[kSegP0v], f[kSegP1v], f[kSegP2v], f[kSegP3v]});
    hi = std::max({f[kSegP0v], f[kSegP1v], f[kSegP2v], f[kSegP3v]});
    return;
  }
  CurveNodeRange(f[kSegP0t], f[kSegP0v], f[kSegP1t], f[kSegP1v], f[kSegP2t], f[kSegP2v], f[kSegP3t], f[kSegP3v], a, b,
                 0, lo, hi);
}

uint32_t LoadU32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The look-at of a level group turns B's linear part by a rotation (or
// zeroes it) and puts the group's origin in the translation: each entry of
// column j is bounded by the length of B's column j.
IvRows AimRange(const IvRows& B, const IvRows& P) {
  const IvRows pb = MultiplyIv(P, B);
  IvRows r;
  for (int j = 0; j < 3; ++j) {
    double n2 = 0.0;
    for (int k = 0; k < 3; ++k) n2 += Mag(B.m[k][j]) * Mag(B.m[k][j]);
    const double n = std::sqrt(n2) * (1.0 + 1e-5);
    for (int i = 0; i < 3; ++i) r.m[i][j] = {-n, n};
  }
  for (int i = 0; i < 3; ++i) r.m[i][3] = pb.m[i][3];
  return r;
}

bool BoundOps(const uint32_t* ops, float t0, float t1, IvRows& out) {
  IvRows level[kTrackLevels];
  int r = 0;
  level[0] = IdentityIv();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(ops);
  for (;;) {
    uint32_t w = LoadU32(p);
    p += 4;
    for (int n = 0; n < 8; ++n, w >>= 4) {
      const uint32_t kind = w & 15;
      IvRows& L = level[r];
      if (kind == 0) continue;
      if (kind <= 9) {
        float f[8];
        std::memcpy(f, p, 32);
        p += 32;
        float lo, hi;
        bool applied, skipped;
        CurveRange(f, t0, t1, lo, hi, applied, skipped);
        if (!applied) continue;
        const int axis = static_cast<int>(kind - 1) % 3;
        const Iv v = {lo, hi};
        // Where the op is left out the level stays as it is: the result is
        // either matrix, never a turn by an angle between them.
        const IvRows unchanged = L;
        if (kind <= 3) {
          for (int j = 0; j < 4; ++j) L.m[axis][j] = Widen(Mul(L.m[axis][j], v));
        } else if (kind <= 6) {
          Iv s, c;
          SinCosRange(v, s, c);
          const int a = (axis + 1) % 3, b = (axis + 2) % 3;
          for (int j = 0; j < 4; ++j) {
            const Iv ra = L.m[a][j], rb = L.m[b][j];
            L.m[a][j] = Widen(Sub(Mul(c, ra), Mul(s, rb)));
            L.m[b][j] = Widen(Add(Mul(s, ra), Mul(c, rb)));
          }
        } else {
          L.m[axis][3] = Widen(Add(L.m[axis][3], v));
        }
        if (skipped) {
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) L.m[i][j] = Hull(L.m[i][j], unchanged.m[i][j]);
        }
      } else if (kind == 10) {
        if (++r == kTrackLevels) {
          out = IdentityIv();
          return true;
        }
        level[r] = IdentityIv();
      } else if (kind == 11) {
        if (r < 3) {
          out = IdentityIv();
          return true;
        }
        const IvRows aim = AimRange(level[r - 2], level[r - 1]);
        r -= 3;
        level[r] = MultiplyIv(aim, level[r]);
      } else if (kind == 12 || kind == 13) {
        float v[4];
        std::memcpy(v, p, 16);
        p += 16;
        for (int i = 0; i < 3; ++i) {
          if (kind == 12) {
            for (int j = 0; j < 4; ++j) L.m[i][j] = Widen(Mul(L.m[i][j], Point(v[i])));
          } else {
            L.m[i][3] = Widen(Add(L.m[i][3], Point(v[i])));
          }
        }
      } else if (kind == 14) {
        Matrix3x4 a;
        std::memcpy(&a, p, 48);
        p += 48;
        L = MultiplyIv(MatrixIv(a), L);
      } else {
        out = level[0];
        return true;
      }
    }
  }
}

}  // namespace

bool BoundTransformOverTime(const TransformTrack* track, float t0, float t1, MatrixRange3x4* out) {
  IvRows rows;
  if (!track) {
    rows = IdentityIv();
  } else if (!track->Inverted() && track->FirstWord() == kTrackWordStaticMatrix) {
    Matrix3x4 m;
    std::memcpy(&m, track->Ops() + 1, sizeof(m));
    rows = MatrixIv(m);
  } else if (!track->Inverted() && track->FirstWord() == kTrackWordIdentity) {
    rows = IdentityIv();
  } else if (track->Inverted()) {
    return false;
  } else if (!BoundOps(track->Ops(), std::min(t0, t1), std::max(t0, t1), rows)) {
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      const Iv v = Widen(rows.m[i][j]);
      out->lo[i][j] = static_cast<float>(v.lo);
      out->hi[i][j] = static_cast<float>(v.hi);
      if (!(out->lo[i][j] <= out->hi[i][j])) out->lo[i][j] = -INFINITY, out->hi[i][j] = INFINITY;
      // Rounding to float must not pull a bound inwards.
      if (static_cast<double>(out->lo[i][j]) > v.lo) out->lo[i][j] = std::nextafter(out->lo[i][j], -INFINITY);
      if (static_cast<double>(out->hi[i][j]) < v.hi) out->hi[i][j] = std::nextafter(out->hi[i][j], INFINITY);
    }
  }
  return true;
}

void InitBoundingInfo(BoundingInfo* info, int32_t intervals, float open, float close) {
  int32_t S = std::clamp(intervals, 1, 255);
  if (!(close > open)) S = 1;
  info->next = nullptr;
  info->intervalCount = static_cast<uint8_t>(S);
  info->costWeight = 0.0f;
  for (int k = 0; k < 3; ++k) info->boxMin[k] = 1e30f, info->boxMax[k] = -1e30f;
  const float step = (close - open) / static_cast<float>(S);
  BoundingSlice* s = info->Slices();
  for (int32_t i = 0; i < S; ++i) {
    s[i].start = static_cast<float>(i) * step + open;
    s[i].end = i + 1 == S ? close : static_cast<float>(i + 1) * step + open;
    for (int k = 0; k < 3; ++k) s[i].min[k] = 1e30f, s[i].max[k] = -1e30f;
  }
}

namespace {

struct Box3 {
  float lo[3] = {1e30f, 1e30f, 1e30f};
  float hi[3] = {-1e30f, -1e30f, -1e30f};
  void Add(const float p[3]) {
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  }
  void AddBox(const float a[3], const float b[3]) {
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], a[k]), hi[k] = std::max(hi[k], b[k]);
  }
  bool Empty() const { return lo[0] > hi[0]; }
};

// A piece of a gap between samples: the range of the transform over it and
// the slices whose positions it can blend.
struct GapPiece {
  MatrixRange3x4 m;
  int64_t firstSlice;
  int64_t lastSlice;
};

// Slices that SelectSlicePair can pick, as A or B, for times in [a, b].
template <class Slice>
void CandidateSlices(const Slice* first, const Slice* end, float a, float b, int64_t& lo, int64_t& hi) {
  const int64_t n = end - first;
  lo = n;
  hi = -1;
  float reach = a;
  bool covered = true;
  for (int64_t k = 0; k < n; ++k) {
    if (!(first[k].start <= b && first[k].end >= a)) continue;
    if (lo == n) covered = first[k].start <= a;
    lo = std::min(lo, k);
    hi = std::max(hi, k);
    if (first[k].start > reach) covered = false;
    reach = std::max(reach, first[k].end);
  }
  if (hi < 0 || !covered || reach < b) {
    // Some time of the range falls outside every slice: the first or the
    // last slice is taken then.
    lo = 0;
    hi = std::max<int64_t>(hi, n - 1);
  }
  hi = std::min(hi + 1, n - 1);
}

// World box of an object-space box under a matrix range.
void TransformBoxRange(const MatrixRange3x4& m, const float lo[3], const float hi[3], float outLo[3], float outHi[3]) {
  for (int i = 0; i < 3; ++i) {
    Iv s = {m.lo[i][3], m.hi[i][3]};
    double magnitude = Mag(s);
    for (int j = 0; j < 3; ++j) {
      const Iv e = {m.lo[i][j], m.hi[i][j]};
      const Iv p = {lo[j], hi[j]};
      s = Add(s, Mul(e, p));
      magnitude += Mag(e) * Mag(p);
    }
    const double pad = kRoundingAllowance * magnitude + 1e-30;
    outLo[i] = std::nextafter(static_cast<float>(s.lo - pad), -INFINITY);
    outHi[i] = std::nextafter(static_cast<float>(s.hi + pad), INFINITY);
  }
}

template <class Slice>
void SplitGap(const TransformTrack* track, const Slice* first, const Slice* end, float a, float b, int depth,
              GapPiece* pieces, int& count) {
  GapPiece piece;
  if (!BoundTransformOverTime(track, a, b, &piece.m)) {
    // Inverted streams: hull of densely sampled matrices, widened by the
    // largest step between neighbours.
    Matrix3x4 prev;
    GetTransformAt(&prev, track, a);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) piece.m.lo[i][j] = piece.m.hi[i][j] = prev.m[i][j];
    float step[3][4] = {};
    for (int k = 1; k <= 64; ++k) {
      Matrix3x4 m;
      GetTransformAt(&m, track, k == 64 ? b : a + (b - a) * (static_cast<float>(k) / 64.0f));
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
          piece.m.lo[i][j] = std::min(piece.m.lo[i][j], m.m[i][j]);
          piece.m.hi[i][j] = std::max(piece.m.hi[i][j], m.m[i][j]);
          step[i][j] = std::max(step[i][j], std::fabs(m.m[i][j] - prev.m[i][j]));
        }
      }
      prev = m;
    }
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) piece.m.lo[i][j] -= step[i][j], piece.m.hi[i][j] += step[i][j];
  } else if (depth < kMaxPieceDepth) {
    // Split where the range is much wider than the change between the
    // piece's ends: a turn that doubles back (a spin) or a wrapping product
    // of turns. Steady scaling and moving keep their one piece.
    Matrix3x4 ma, mb;
    GetTransformAt(&ma, track, a);
    GetTransformAt(&mb, track, b);
    float excess = 0.0f, size = 0.0f;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const float width = piece.m.hi[i][j] - piece.m.lo[i][j];
        excess = std::max(excess, width - std::fabs(mb.m[i][j] - ma.m[i][j]));
        size = std::max({size, std::fabs(piece.m.hi[i][j]), std::fabs(piece.m.lo[i][j])});
      }
    }
    const float mid = a + (b - a) * 0.5f;
    if (excess > size * 0.0625f && mid > a && mid < b) {
      SplitGap(track, first, end, a, mid, depth + 1, pieces, count);
      SplitGap(track, first, end, mid, b, depth + 1, pieces, count);
      return;
    }
  }
  CandidateSlices(first, end, a, b, piece.firstSlice, piece.lastSlice);
  pieces[count++] = piece;
}

// Sample times of interval [s, e]: t_k for k = 0..N. The gap after sample k
// runs to the next sample, the last gap to e exactly, so that the gaps cover
// the interval however the times round.
float SampleTime(float s, float e, int32_t k, int32_t N) {
  return N == 0 ? s : s + (e - s) * static_cast<float>(k) / static_cast<float>(N);
}
float GapEnd(float s, float e, int32_t k, int32_t N) { return k + 1 >= N ? e : SampleTime(s, e, k + 1, N); }

// A fixed transform over a single slice moves nothing between samples: the
// gap adds no box, and a static instance keeps the exact box of its points.
bool TrackIsFixed(const TransformTrack* track) {
  Matrix3x4 m;
  return !track || (!track->Inverted() && track->FirstWord() == kTrackWordIdentity) || GetStaticTransform(track, &m);
}
bool GapAddsNothing(bool fixed, const GapPiece* pieces, int count) {
  return fixed && count == 1 && pieces[0].firstSlice == pieces[0].lastSlice;
}

void MergeBox(BoundingSlice& slice, const Box3& box) {
  for (int k = 0; k < 3; ++k) {
    slice.min[k] = std::min(slice.min[k], box.lo[k]);
    slice.max[k] = std::max(slice.max[k], box.hi[k]);
  }
}

// State of one thread at one sample.
template <class Slice>
struct SampleState {
  Matrix3x4 M;
  const Slice* A;
  const Slice* B;
  float w;
  bool blend;
  bool gapReady;
  bool hasGap;
  int pieceCount;
  GapPiece pieces[kMaxPieces];
};

void Poll(const IntervalBoundsJob& job, double& lastPoll) {
  if (!job.callback) return;
  const double now = platform::GetTimeSeconds();
  if (now - lastPoll > 0.25) {
    lastPoll = now;
    int32_t state = 0;
    if (job.callback->PollAbort(&state)) job.shared->abort.store(1, std::memory_order_relaxed);
  }
}

bool Aborted(const IntervalBoundsJob& job) { return job.shared->abort.load(std::memory_order_relaxed) != 0; }

void FinishPass(const IntervalBoundsJob& job) {
#pragma omp barrier
  if (omp_get_thread_num() == 0) {
    BoundingInfo* info = job.info;
    for (int k = 0; k < 3; ++k) info->boxMin[k] = 1e30f, info->boxMax[k] = -1e30f;
    const BoundingSlice* s = info->Slices();
    for (uint32_t i = 0; i < info->intervalCount; ++i) {
      for (int k = 0; k < 3; ++k) {
        info->boxMin[k] = std::min(info->boxMin[k], s[i].min[k]);
        info->boxMax[k] = std::max(info->boxMax[k], s[i].max[k]);
      }
    }
    job.shared->ticket.store(0, std::memory_order_relaxed);
  }
}

// The ticketed walk of the triangle and hair passes: every thread walks the
// same sequence of intervals, samples and chunks and works on the chunk whose
// running number matches its ticket. A chunk bounds its items at the sample
// and over the gap to the next sample.
template <class Slice, class SampleFn, class GapFn>
void TicketPass(const IntervalBoundsJob& job, const Slice* first, const Slice* end, uint32_t itemCount,
                SampleFn&& sampleChunk, GapFn&& gapChunk) {
  IntervalBoundsShared& shared = *job.shared;
  const bool thread0 = omp_get_thread_num() == 0;
  double lastPoll = platform::GetTimeSeconds();
  uint64_t ticket = shared.ticket.fetch_add(1, std::memory_order_relaxed);
  uint64_t running = 0;
  const int32_t N = std::max(job.subSamples, 0);
  const uint32_t chunks = (itemCount + kChunk - 1) / kChunk;
  BoundingSlice* slices = job.info->Slices();
  auto state = std::make_unique<SampleState<Slice>>();
  const bool fixed = TrackIsFixed(job.track);
  if (first >= end) {
    FinishPass(job);
    return;
  }
  for (uint32_t i = 0; i < job.info->intervalCount && !Aborted(job); ++i) {
    const float s = slices[i].start, e = slices[i].end;
    float previous = 0.0f;
    for (int32_t k = 0; k <= N && !Aborted(job); ++k) {
      const float t = SampleTime(s, e, k, N);
      const bool sampled = k == 0 || t != previous;
      previous = t;
      const float gapEnd = GapEnd(s, e, k, N);
      SampleState<Slice>& st = *state;
      st.hasGap = (N == 0 || k < N) && gapEnd > t;
      if (!sampled && !st.hasGap) continue;
      GetTransformAt(&st.M, job.track, t);
      st.w = SelectSlicePair(t, &st.A, &st.B, first, end);
      st.blend = st.w != 1.0f;
      st.gapReady = false;
      for (uint32_t c = 0; c < chunks; ++c, ++running) {
        if (Aborted(job)) break;
        if (running != ticket) continue;
        const uint32_t lo = c * kChunk, hi = std::min(itemCount, lo + kChunk);
        Box3 box;
        if (sampled) sampleChunk(st, lo, hi, box);
        if (st.hasGap) {
          if (!st.gapReady) {
            st.pieceCount = 0;
            SplitGap(job.track, first, end, t, gapEnd, 0, st.pieces, st.pieceCount);
            if (GapAddsNothing(fixed, st.pieces, st.pieceCount)) st.pieceCount = 0;
            st.gapReady = true;
          }
          gapChunk(st, lo, hi, box);
        }
        if (!box.Empty()) {
          platform::SpinAcquire(shared.lock);
          MergeBox(slices[i], box);
          platform::SpinRelease(shared.lock);
        }
        ticket = shared.ticket.fetch_add(1, std::memory_order_relaxed);
        if (thread0) Poll(job, lastPoll);
      }
    }
  }
  FinishPass(job);
}

const float* Vertices(const uint8_t* mesh, const BspSlice* s) {
  return reinterpret_cast<const float*>(mesh + s->vertexOffset);
}
const FurSegment* Segments(const uint8_t* mesh, const BspFurSlice* s) {
  return reinterpret_cast<const FurSegment*>(mesh + s->segmentOffset);
}

void Blend(const float* a, const float* b, float w, int n, float* out) {
  for (int k = 0; k < n; ++k) out[k] = std::fma(a[k] - b[k], w, b[k]);
}

}  // namespace

void ComputeIntervalBounds(const IntervalBoundsJob& job, const uint8_t* mesh, const BspSlice* first,
                           const BspSlice* end, uint32_t vertexCount) {
  using St = SampleState<BspSlice>;
  auto sample = [&](const St& st, uint32_t lo, uint32_t hi, Box3& box) {
    const float* va = Vertices(mesh, st.A);
    const float* vb = Vertices(mesh, st.B);
    for (uint32_t v = lo; v < hi; ++v) {
      float a[3], p[3];
      TransformPoint3(st.M, va + 3 * uint64_t{v}, a);
      if (st.blend) {
        float b[3];
        TransformPoint3(st.M, vb + 3 * uint64_t{v}, b);
        Blend(a, b, st.w, 3, p);
        box.Add(p);
      } else {
        box.Add(a);
      }
    }
  };
  auto gap = [&](const St& st, uint32_t lo, uint32_t hi, Box3& box) {
    for (int q = 0; q < st.pieceCount; ++q) {
      const GapPiece& piece = st.pieces[q];
      for (uint32_t v = lo; v < hi; ++v) {
        Box3 object;
        for (int64_t k = piece.firstSlice; k <= piece.lastSlice; ++k) {
          object.Add(Vertices(mesh, first + k) + 3 * uint64_t{v});
        }
        float wlo[3], whi[3];
        TransformBoxRange(piece.m, object.lo, object.hi, wlo, whi);
        box.AddBox(wlo, whi);
      }
    }
  };
  TicketPass(job, first, end, vertexCount, sample, gap);
}

void ComputeIntervalBounds(const IntervalBoundsJob& job, const uint8_t* mesh, const BspFurSlice* first,
                           const BspFurSlice* end, uint32_t segmentCount) {
  using St = SampleState<BspFurSlice>;
  auto sample = [&](const St& st, uint32_t lo, uint32_t hi, Box3& box) {
    const FurSegment* sa = Segments(mesh, st.A);
    const FurSegment* sb = Segments(mesh, st.B);
    for (uint32_t i = lo; i < hi; ++i) {
      float P[4][4];
      DecodeFurSegment(sa[i], P[0], P[1], P[2], P[3]);
      if (st.blend) {
        float Q[4][4];
        DecodeFurSegment(sb[i], Q[0], Q[1], Q[2], Q[3]);
        for (int c = 0; c < 4; ++c) Blend(P[c], Q[c], st.w, 4, P[c]);
      }
      for (int c = 0; c < 4; ++c) {
        float x[3];
        TransformPoint3(st.M, P[c], x);
        std::memcpy(P[c], x, sizeof(x));
      }
      float bmin[4], bmax[4];
      TubePieceBounds(P, 0, 0, bmin, bmax);
      box.AddBox(bmin, bmax);
    }
  };
  auto gap = [&](const St& st, uint32_t lo, uint32_t hi, Box3& box) {
    for (int q = 0; q < st.pieceCount; ++q) {
      const GapPiece& piece = st.pieces[q];
      for (uint32_t i = lo; i < hi; ++i) {
        // The curve stays in the hull of its control points and the tube
        // within the largest radius of it.
        Box3 control[4];
        float radius = 0.0f;
        for (int64_t k = piece.firstSlice; k <= piece.lastSlice; ++k) {
          float P[4][4];
          const FurSegment* seg = Segments(mesh, first + k) + i;
          DecodeFurSegment(*seg, P[0], P[1], P[2], P[3]);
          for (int c = 0; c < 4; ++c) {
            control[c].Add(P[c]);
            radius = std::max(radius, std::fabs(P[c][3]));
          }
        }
        for (int c = 0; c < 4; ++c) {
          float wlo[3], whi[3];
          TransformBoxRange(piece.m, control[c].lo, control[c].hi, wlo, whi);
          for (int k = 0; k < 3; ++k) {
            wlo[k] = std::nextafter(wlo[k] - radius, -INFINITY);
            whi[k] = std::nextafter(whi[k] + radius, INFINITY);
          }
          box.AddBox(wlo, whi);
        }
      }
    }
  };
  TicketPass(job, first, end, segmentCount, sample, gap);
}

namespace {

// Calls fn(start arrays, end arrays or null, lane count) for every leaf of a
// particle slice, eight-sphere leaves first, each kind numbered from 0; only
// leaves whose number is `thread` modulo `threads` are visited. A leaf that
// would run past its region ends the walk of that region.
template <class Fn>
void ForEachSphereLeaf(const uint8_t* mesh, const BspSprSlice& slice, bool last, int32_t thread, int32_t threads,
                       Fn&& fn) {
  const uint8_t* slots = mesh + slice.slotOffset;
  const uint32_t regionEnd[2] = {std::min(slice.fourSphereStart, slice.slotEnd), slice.slotEnd};
  uint64_t slot = slice.leafStart;
  for (int kind = 0; kind < 2; ++kind) {
    const uint32_t lanes = kind == 0 ? 8 : 4;
    const uint64_t part = lanes / 4;  // slots of one array group
    if (kind == 1) slot = std::max<uint64_t>(slot, slice.fourSphereStart);
    for (uint64_t index = 0; slot + part <= regionEnd[kind]; ++index) {
      const float* start = reinterpret_cast<const float*>(slots + 64 * slot);
      bool records = false;
      for (uint32_t k = 0; k < lanes; ++k) records |= start[3 * lanes + k] < 0.0f;
      const uint64_t size = part * (1 + (last ? 0 : 1) + (records ? 1 : 0));
      if (slot + size > regionEnd[kind]) break;
      if (static_cast<int64_t>(index % static_cast<uint64_t>(threads)) == thread)
        fn(start, last ? nullptr : start + 4 * lanes, lanes);
      slot += size;
    }
  }
}

}  // namespace

void ComputeIntervalBounds(const IntervalBoundsJob& job, const uint8_t* mesh, const BspSprSlice* first,
                           const BspSprSlice* end) {
  IntervalBoundsShared& shared = *job.shared;
  const int32_t thread = omp_get_thread_num();
  const int32_t threads = std::max(1, omp_get_num_threads());
  double lastPoll = platform::GetTimeSeconds();
  const int32_t N = std::max(job.subSamples, 0);
  const int64_t count = end - first;
  BoundingSlice* slices = job.info->Slices();
  auto pieces = std::make_unique<GapPiece[]>(kMaxPieces);
  const bool fixed = TrackIsFixed(job.track);
  if (first >= end) {
    FinishPass(job);
    return;
  }
  for (uint32_t i = 0; i < job.info->intervalCount && !Aborted(job); ++i) {
    const float s = slices[i].start, e = slices[i].end;
    float previous = 0.0f;
    for (int32_t k = 0; k <= N && !Aborted(job); ++k) {
      const float t = SampleTime(s, e, k, N);
      const bool sampled = k == 0 || t != previous;
      previous = t;
      const float gapEnd = GapEnd(s, e, k, N);
      const bool hasGap = (N == 0 || k < N) && gapEnd > t;
      Box3 box;
      if (sampled) {
        Matrix3x4 M;
        GetTransformAt(&M, job.track, t);
        const BspSprSlice *A, *B;
        const float w = SelectSlicePair(t, &A, &B, first, end);
        ForEachSphereLeaf(mesh, *A, A == end - 1, thread, threads, [&](const float* a, const float* b, uint32_t n) {
          for (uint32_t l = 0; l < n; ++l) {
            float c[3] = {a[l], a[n + l], a[2 * n + l]};
            float r = std::fabs(a[3 * n + l]);
            if (b) {
              for (int q = 0; q < 3; ++q) c[q] = std::fma(c[q] - b[q * n + l], w, b[q * n + l]);
              r = std::fma(r - b[3 * n + l], w, b[3 * n + l]);
            }
            if (!(r > 0.0f)) continue;
            float p[3];
            TransformPoint3(M, c, p);
            for (int q = 0; q < 3; ++q) {
              box.lo[q] = std::min(box.lo[q], p[q] - r);
              box.hi[q] = std::max(box.hi[q], p[q] + r);
            }
          }
        });
      }
      if (hasGap && !Aborted(job)) {
        int pieceCount = 0;
        SplitGap(job.track, first, end, t, gapEnd, 0, pieces.get(), pieceCount);
        if (GapAddsNothing(fixed, pieces.get(), pieceCount)) pieceCount = 0;
        for (int q = 0; q < pieceCount; ++q) {
          const GapPiece& piece = pieces[q];
          for (int64_t sl = piece.firstSlice; sl <= piece.lastSlice; ++sl) {
            ForEachSphereLeaf(mesh, first[sl], sl == count - 1, thread, threads,
                              [&](const float* a, const float* b, uint32_t n) {
                                for (uint32_t l = 0; l < n; ++l) {
                                  Box3 centre;
                                  const float c[3] = {a[l], a[n + l], a[2 * n + l]};
                                  centre.Add(c);
                                  float r = std::fabs(a[3 * n + l]);
                                  if (b) {
                                    const float d[3] = {b[l], b[n + l], b[2 * n + l]};
                                    centre.Add(d);
                                    r = std::max(r, b[3 * n + l]);
                                  }
                                  if (!(r > 0.0f)) continue;
                                  float wlo[3], whi[3];
                                  TransformBoxRange(piece.m, centre.lo, centre.hi, wlo, whi);
                                  for (int x = 0; x < 3; ++x) {
                                    wlo[x] = std::nextafter(wlo[x] - r, -INFINITY);
                                    whi[x] = std::nextafter(whi[x] + r, INFINITY);
                                  }
                                  box.AddBox(wlo, whi);
                                }
                              });
          }
        }
      }
      if (!box.Empty()) {
        platform::SpinAcquire(shared.lock);
        MergeBox(slices[i], box);
        platform::SpinRelease(shared.lock);
      }
      if (thread == 0) Poll(job, lastPoll);
    }
  }
  FinishPass(job);
}
