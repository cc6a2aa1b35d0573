#include "VemoTracer/util/SplineCurve.h"

#include <bit>

#include "platform/VirtualMemory.h"
#include "shared/hash/TableHash.h"

namespace {

constexpr float kSpectralTolerance = 0x1p-20f;
constexpr int kMaxHalvings = 28;
constexpr uint32_t kEmptyScalarX = 0xF149F2CAu;  // -1e30

struct ScalarEntry {
  float x;
  float value;
};
static_assert(sizeof(ScalarEntry) == 8);

uint64_t PackPair(float a, float b) {
  return uint64_t(std::bit_cast<uint32_t>(a)) | (uint64_t(std::bit_cast<uint32_t>(b)) << 32);
}

void FillEmpty(void* entries, uint32_t count, bool eightLane) {
  if (eightLane) {
    std::memset(entries, 0xFF, size_t(count) * 64);
    return;
  }
  uint64_t empty = PackPair(std::bit_cast<float>(kEmptyScalarX), 0.0f);
  uint64_t* e = static_cast<uint64_t*>(entries);
  for (uint32_t i = 0; i < count; ++i) e[i] = empty;
}

// Control points of one Bezier segment per lane.
struct LaneSegments {
  __m256 t0, v0, t1, v1, t2, v2, t3, v3;
};

// One de Casteljau halving per lane, applied where `active` is set; each lane
// keeps the half whose t span holds its x.
inline void HalveLanes(LaneSegments& s, __m256 x, __m256 active) {
  const __m256 half = _mm256_set1_ps(0.5f);
  __m256 at = _mm256_mul_ps(_mm256_add_ps(s.t0, s.t1), half), av = _mm256_mul_ps(_mm256_add_ps(s.v0, s.v1), half);
  __m256 bt = _mm256_mul_ps(_mm256_add_ps(s.t1, s.t2), half), bv = _mm256_mul_ps(_mm256_add_ps(s.v1, s.v2), half);
  __m256 ct = _mm256_mul_ps(_mm256_add_ps(s.t2, s.t3), half), cv = _mm256_mul_ps(_mm256_add_ps(s.v2, s.v3), half);
  __m256 dt = _mm256_mul_ps(_mm256_add_ps(at, bt), half), dv = _mm256_mul_ps(_mm256_add_ps(av, bv), half);
  __m256 et = _mm256_mul_ps(_mm256_add_ps(bt, ct), half), ev = _mm256_mul_ps(_mm256_add_ps(bv, cv), half);
  __m256 mt = _mm256_mul_ps(_mm256_add_ps(dt, et), half), mv = _mm256_mul_ps(_mm256_add_ps(dv, ev), half);
  __m256 right = _mm256_cmp_ps(mt, x, _CMP_LT_OQ);
  __m256 goRight = _mm256_and_ps(right, active);
  __m256 goLeft = _mm256_andnot_ps(right, active);
  s.t0 = _mm256_blendv_ps(s.t0, mt, goRight);
  s.v0 = _mm256_blendv_ps(s.v0, mv, goRight);
  s.t1 = _mm256_blendv_ps(s.t1, _mm256_blendv_ps(at, et, right), active);
  s.v1 = _mm256_blendv_ps(s.v1, _mm256_blendv_ps(av, ev, right), active);
  s.t2 = _mm256_blendv_ps(s.t2, _mm256_blendv_ps(dt, ct, right), active);
  s.v2 = _mm256_blendv_ps(s.v2, _mm256_blendv_ps(dv, cv, right), active);
  s.t3 = _mm256_blendv_ps(s.t3, mt, goLeft);
  s.v3 = _mm256_blendv_ps(s.v3, mv, goLeft);
}

inline __m256 Converged(const LaneSegments& s, __m256 tol) {
  return _mm256_cmp_ps(_mm256_sub_ps(s.t3, s.t0), tol, _CMP_LE_OQ);
}

// The curve at the eight x: the last segment whose closed range holds a lane
// decides; lanes searching a Bezier segment are halved in two groups of four,
// a group stopping once all of its searching lanes have converged.
__m256 EvaluateSpectralDirect(const SplineCurve& curve, __m256 x) {
  LaneSegments s;
  s.t0 = s.v0 = s.t1 = s.v1 = s.t2 = s.v2 = s.t3 = s.v3 = _mm256_setzero_ps();
  __m256 found = _mm256_setzero_ps();
  for (int i = 0; i < 8; ++i) {
    float f[8];
    LoadCurveSegment(curve.Segments[i], f);
    if (f[kSegP0t] > f[kSegP3t]) break;
    __m256 in = _mm256_and_ps(_mm256_cmp_ps(_mm256_set1_ps(f[kSegP0t]), x, _CMP_LE_OQ),
                              _mm256_cmp_ps(x, _mm256_set1_ps(f[kSegP3t]), _CMP_LE_OQ));
    if (_mm256_movemask_ps(in) == 0) continue;
    found = _mm256_or_ps(found, in);
    s.t0 = _mm256_blendv_ps(s.t0, _mm256_set1_ps(f[kSegP0t]), in);
    s.v0 = _mm256_blendv_ps(s.v0, _mm256_set1_ps(f[kSegP0v]), in);
    s.t1 = _mm256_blendv_ps(s.t1, _mm256_set1_ps(f[kSegP1t]), in);
    s.v1 = _mm256_blendv_ps(s.v1, _mm256_set1_ps(f[kSegP1v]), in);
    s.t2 = _mm256_blendv_ps(s.t2, _mm256_set1_ps(f[kSegP2t]), in);
    s.v2 = _mm256_blendv_ps(s.v2, _mm256_set1_ps(f[kSegP2v]), in);
    s.t3 = _mm256_blendv_ps(s.t3, _mm256_set1_ps(f[kSegP3t]), in);
    s.v3 = _mm256_blendv_ps(s.v3, _mm256_set1_ps(f[kSegP3v]), in);
  }
  if (_mm256_movemask_ps(found) == 0) return _mm256_setzero_ps();
  __m256 flat = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(s.v0, s.v1, _CMP_EQ_OQ), _mm256_cmp_ps(s.v1, s.v2, _CMP_EQ_OQ)),
                              _mm256_cmp_ps(s.v2, s.v3, _CMP_EQ_OQ));
  __m256 constant = _mm256_or_ps(_mm256_cmp_ps(s.t0, s.t1, _CMP_GT_OQ), flat);
  __m256 constValue = s.v0;
  __m256 search = _mm256_andnot_ps(constant, found);
  if (_mm256_movemask_ps(search) != 0) {
    const __m256 tol = _mm256_set1_ps(kSpectralTolerance);
    __m256 active = _mm256_setzero_ps();
    // A group takes part while it has a searching lane.
    int searchBits = _mm256_movemask_ps(search);
    __m256 groupLo = _mm256_castsi256_ps(_mm256_setr_epi32(-1, -1, -1, -1, 0, 0, 0, 0));
    __m256 groupHi = _mm256_castsi256_ps(_mm256_setr_epi32(0, 0, 0, 0, -1, -1, -1, -1));
    if (searchBits & 0x0F) active = _mm256_or_ps(active, groupLo);
    if (searchBits & 0xF0) active = _mm256_or_ps(active, groupHi);
    for (int k = 0; k < kMaxHalvings; ++k) {
      HalveLanes(s, x, active);
      int pending = _mm256_movemask_ps(_mm256_andnot_ps(Converged(s, tol), search));
      if (!(pending & 0x0F)) active = _mm256_andnot_ps(groupLo, active);
      if (!(pending & 0xF0)) active = _mm256_andnot_ps(groupHi, active);
      if (_mm256_movemask_ps(active) == 0) break;
    }
  }
  __m256 value = _mm256_blendv_ps(s.v0, constValue, constant);
  return _mm256_and_ps(value, found);
}

// Lane index of the smallest value (the lowest such lane).
inline int SmallestLane(__m256 v) {
  __m256 m = _mm256_min_ps(v, _mm256_permute2f128_ps(v, v, 0x01));
  m = _mm256_min_ps(m, _mm256_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm256_min_ps(m, _mm256_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
  return std::countr_zero(static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, m, _CMP_EQ_OQ))));
}

inline __m256 RotateLeft(__m256 v, int k) {
  __m256i idx = _mm256_and_si256(_mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(k)),
                                 _mm256_set1_epi32(7));
  return _mm256_permutevar8x32_ps(v, idx);
}

}  // namespace

void MakeCurveSegmentEmpty(CurveSegment& s) {
  float f[8];
  LoadCurveSegment(s, f);
  f[kSegP0t] = 1.0f;
  f[kSegP3t] = 0.0f;
  StoreCurveSegment(s, f);
}

void MakeCurveSegmentConstant(CurveSegment& s, float start, float end, float v) {
  float f[8];
  f[kSegP0t] = start;
  f[kSegP1t] = start - 1.0f;
  f[kSegP2t] = end;
  f[kSegP3t] = end;
  f[kSegP0v] = f[kSegP1v] = f[kSegP2v] = f[kSegP3v] = v;
  StoreCurveSegment(s, f);
}

CurveSegment CurveSegmentFromRecordForm(const CurveSegment& record) {
  static constexpr int kSlotOf[8] = {kSegP0t, kSegP1t, kSegP2t, kSegP3t, kSegP0v, kSegP1v, kSegP2v, kSegP3v};
  float in[8], out[8];
  LoadCurveSegment(record, in);
  for (int i = 0; i < 8; ++i) out[kSlotOf[i]] = in[i];
  CurveSegment s;
  StoreCurveSegment(s, out);
  return s;
}

// --- Caches ------------------------------------------------------------------

static void InitCache(CurveValueCache& c, uint32_t n, bool eightLane) {
  c.Release();
  if (n == 0) return;
  uint64_t count = std::bit_ceil(uint64_t(n));
  if (count > (uint64_t(1) << 31)) return;
  size_t bytes = size_t(count) * (eightLane ? 64 : 8);
  void* p = platform::VirtualAllocCommit(bytes);
  if (!p) return;
  FillEmpty(p, uint32_t(count), eightLane);
  uint32_t lg = uint32_t(std::countr_zero(count));
  c.Entries = p;
  c.Count = uint32_t(count);
  c.Mask = uint32_t(count - 1);
  c.ShiftA = lg;
  c.ShiftB = 2 * lg;
}

void CurveValueCache::Init(uint32_t n) { InitCache(*this, n, false); }
void CurveValueCache::InitEightLane(uint32_t n) { InitCache(*this, n, true); }

void CurveValueCache::Release() {
  if (Entries) platform::VirtualRelease(Entries);
  Entries = nullptr;
  Count = Mask = ShiftA = ShiftB = 0;
}

// Shifts of 32 or more (tables of 2^16 entries and up) contribute nothing.
static inline uint32_t CacheSlot(const CurveValueCache& c, uint32_t h) {
  uint64_t w = h;
  return uint32_t((w ^ (w >> c.ShiftA) ^ (w >> c.ShiftB)) & c.Mask);
}

// --- Scalar curves -------------------------------------------------------------

float EvaluateSplineCurve(const CurveSegment* segments, int count, float x, float tolerance) {
  if (count > 8) count = 8;
  if (count <= 0 || CurveSegmentIsEmpty(segments[0])) return 0.0f;
  float first[8];
  LoadCurveSegment(segments[0], first);
  if (x < first[kSegP0t]) return first[kSegP0v];
  int last = 0;
  for (int i = 0; i < count; ++i) {
    float f[8];
    LoadCurveSegment(segments[i], f);
    if (f[kSegP0t] > f[kSegP3t]) break;
    last = i;
    if (f[kSegP0t] <= x && x <= f[kSegP3t]) return EvaluateCurveSegment(segments[i], x, tolerance);
  }
  float f[8];
  LoadCurveSegment(segments[last], f);
  return x > f[kSegP3t] ? f[kSegP3v] : 0.0f;
}

float EvaluateSplineCurveCached(CurveValueCache* cache, const CurveSegment* segments, int count, float x,
                                float tolerance) {
  // The empty entries' own abscissa cannot be looked up: it would hit them.
  bool cached = cache && cache->Entries && std::bit_cast<uint32_t>(x) != kEmptyScalarX;
  uint64_t* slot = nullptr;
  if (cached) {
    uint32_t slotIndex = CacheSlot(*cache, TableHash32(&x, 4));
    slot = static_cast<uint64_t*>(cache->Entries) + slotIndex;
    uint64_t e = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (std::bit_cast<float>(uint32_t(e)) == x) return std::bit_cast<float>(uint32_t(e >> 32));
  }
  float value = EvaluateSplineCurve(segments, count, x, tolerance);
  if (slot) __atomic_store_n(slot, PackPair(x, value), __ATOMIC_RELAXED);
  return value;
}

// --- Spectral parameters -----------------------------------------------------

void SpectralParam::Clear() {
  for (CurveSegment& s : Curve.Segments) {
    std::memset(&s, 0, sizeof(s));
    MakeCurveSegmentEmpty(s);
  }
  Cache.Release();
}

void EvaluateSpectralParam(CurveValueCache* cache, Spectrum8& out, const SplineCurve& curve,
                           const Spectrum8& wavelengths) {
  __m256 w = wavelengths.v;
  bool anyNaN = _mm256_movemask_ps(_mm256_cmp_ps(w, w, _CMP_UNORD_Q)) != 0;
  if (!cache || !cache->Entries || anyNaN) {
    out = EvaluateSpectralDirect(curve, w);
    return;
  }
  int k = SmallestLane(w);
  __m256 key = RotateLeft(w, k);
  alignas(32) uint32_t keyWords[8];
  _mm256_store_ps(reinterpret_cast<float*>(keyWords), key);
  uint32_t slotIndex = CacheSlot(*cache, TableHash32x8(keyWords));
  float* entry = static_cast<float*>(cache->Entries) + size_t(slotIndex) * 16;
  __m256 e0 = _mm256_load_ps(entry);
  __m256 e1 = _mm256_load_ps(entry + 8);
  __m256 storedW = _mm256_castpd_ps(
      _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(e0, e1, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
  __m256 values;
  if (BitEqual(storedW, key)) {
    values = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(e0, e1, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
  } else {
    values = EvaluateSpectralDirect(curve, key);
    __m256 lo = _mm256_unpacklo_ps(key, values);
    __m256 hi = _mm256_unpackhi_ps(key, values);
    alignas(32) uint64_t pairs[8];
    _mm256_store_ps(reinterpret_cast<float*>(pairs), _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_store_ps(reinterpret_cast<float*>(pairs + 4), _mm256_permute2f128_ps(lo, hi, 0x31));
    uint64_t* dst = reinterpret_cast<uint64_t*>(entry);
    for (int i = 0; i < 8; ++i) __atomic_store_n(dst + i, pairs[i], __ATOMIC_RELAXED);
  }
  out = RotateLeft(values, (8 - k) & 7);
}

// --- Texture-channel curves ----------------------------------------------------

Spectrum8 EvaluateChannelCurve(const SplineCurve& curve, const Spectrum8& u) {
  __m256 x = u.v;
  __m256 sum = _mm256_setzero_ps();
  const __m256 tol = _mm256_set1_ps(kSpectralTolerance);
  for (int i = 0; i < 8; ++i) {
    float f[8];
    LoadCurveSegment(curve.Segments[i], f);
    if (f[kSegP0t] > f[kSegP3t]) continue;
    __m256 in = _mm256_and_ps(_mm256_cmp_ps(_mm256_set1_ps(f[kSegP0t]), x, _CMP_LE_OQ),
                              _mm256_cmp_ps(x, _mm256_set1_ps(f[kSegP3t]), _CMP_LT_OQ));
    if (_mm256_movemask_ps(in) == 0) continue;
    if (f[kSegP0t] > f[kSegP1t]) {
      sum = _mm256_add_ps(sum, _mm256_and_ps(in, _mm256_set1_ps(f[kSegP0v])));
      continue;
    }
    LaneSegments s;
    s.t0 = _mm256_set1_ps(f[kSegP0t]), s.v0 = _mm256_set1_ps(f[kSegP0v]);
    s.t1 = _mm256_set1_ps(f[kSegP1t]), s.v1 = _mm256_set1_ps(f[kSegP1v]);
    s.t2 = _mm256_set1_ps(f[kSegP2t]), s.v2 = _mm256_set1_ps(f[kSegP2v]);
    s.t3 = _mm256_set1_ps(f[kSegP3t]), s.v3 = _mm256_set1_ps(f[kSegP3v]);
    // Each lane halves until its own span is small enough.
    __m256 active = in;
    for (int k = 0; k < kMaxHalvings && _mm256_movemask_ps(active) != 0; ++k) {
      HalveLanes(s, x, active);
      active = _mm256_andnot_ps(Converged(s, tol), active);
    }
    sum = _mm256_add_ps(sum, _mm256_and_ps(in, s.v0));
  }
  return sum;
}

// --- Clipping ----------------------------------------------------------------

void PrepareCurveSegments(SplineCurve4* curve, float a, float b, float margin) {
  if (!curve) return;
  int kept = 0;
  for (int i = 0; i < 4; ++i) {
    CurveSegment s = curve->Segments[i];
    ClipCurveSegment(s, a, b, margin);
    if (!CurveSegmentIsEmpty(s)) curve->Segments[kept++] = s;
  }
  for (int i = kept; i < 4; ++i) MakeCurveSegmentEmpty(curve->Segments[i]);
}

// --- Record-form curves ----------------------------------------------------------

namespace {

inline bool RecordSegmentUnused(const CurveSegment& s) { return s.ts > s.te; }

// The used record-form segment whose closed range holds x, the earlier one at
// a shared point; -1 when none does (or x is NaN).
int FindRecordBracket(const CurveSegment (&segs)[4], float x) {
  for (int i = 0; i < 4; ++i) {
    if (RecordSegmentUnused(segs[i])) break;
    if (segs[i].ts <= x && x <= segs[i].te) return i;
  }
  return -1;
}

// One channel of a colour segment as an evaluation-form segment.
CurveSegment ChannelSegment(const ColorCurveSegment& s, int c) {
  float f[8];
  f[kSegP0t] = s.ts, f[kSegP0v] = s.vs[c];
  f[kSegP1t] = s.t1[c], f[kSegP1v] = s.v1[c];
  f[kSegP2t] = s.t2[c], f[kSegP2v] = s.v2[c];
  f[kSegP3t] = s.te, f[kSegP3v] = s.ve[c];
  CurveSegment out;
  StoreCurveSegment(out, f);
  return out;
}

// The halving of EvaluateCurveSegment on (t, R, G, B) points: the same
// midpoint chain, so each channel comes out bit for bit as its scalar curve.
Float4 HalveColourSegment(const ColorCurveSegment& s, float x, float tolerance) {
  const __m128 half = _mm_set1_ps(0.5f);
  __m128 p0 = _mm_setr_ps(s.ts, s.vs[0], s.vs[1], s.vs[2]);
  __m128 p1 = _mm_setr_ps(s.t1[0], s.v1[0], s.v1[1], s.v1[2]);
  __m128 p2 = _mm_setr_ps(s.t2[0], s.v2[0], s.v2[1], s.v2[2]);
  __m128 p3 = _mm_setr_ps(s.te, s.ve[0], s.ve[1], s.ve[2]);
  for (int round = 0; round < 7; ++round) {
    for (int k = 0; k < 4; ++k) {
      __m128 a = _mm_mul_ps(_mm_add_ps(p0, p1), half);
      __m128 b = _mm_mul_ps(_mm_add_ps(p1, p2), half);
      __m128 c = _mm_mul_ps(_mm_add_ps(p2, p3), half);
      __m128 d = _mm_mul_ps(_mm_add_ps(a, b), half);
      __m128 e = _mm_mul_ps(_mm_add_ps(b, c), half);
      __m128 m = _mm_mul_ps(_mm_add_ps(d, e), half);
      if (_mm_cvtss_f32(m) < x) {
        p0 = m, p1 = e, p2 = c;
      } else {
        p1 = a, p2 = d, p3 = m;
      }
    }
    if (_mm_cvtss_f32(p3) - _mm_cvtss_f32(p0) <= tolerance) break;
  }
  alignas(16) float out[4];
  _mm_store_ps(out, p0);
  return Float4{out[1], out[2], out[3], 1.0f};
}

}  // namespace

float EvaluateSplineCurve(const SplineCurve4& curve, float x, float tolerance) {
  CurveSegment segs[4];
  for (int i = 0; i < 4; ++i) segs[i] = CurveSegmentFromRecordForm(curve.Segments[i]);
  return EvaluateSplineCurve(segs, 4, x, tolerance);
}

std::array<float, 4> EvaluateSplineCurveAt4(const SplineCurve4& curve, const std::array<float, 4>& x,
                                            float tolerance) {
  // Lanes 4-7 stay idle; lanes without a Bezier bracket keep `value`.
  alignas(32) float t0[8] = {}, v0[8] = {}, t1[8] = {}, v1[8] = {}, t2[8] = {}, v2[8] = {}, t3[8] = {}, v3[8] = {};
  alignas(32) float xs[8] = {};
  alignas(32) int32_t searching[8] = {};
  std::array<float, 4> value = {0.0f, 0.0f, 0.0f, 0.0f};
  bool any = false;
  for (int j = 0; j < 4; ++j) {
    xs[j] = x[j];
    int b = FindRecordBracket(curve.Segments, x[j]);
    if (b < 0) continue;
    const CurveSegment& s = curve.Segments[b];
    if (s.ts > s.t1 || (s.vs == s.v1 && s.v1 == s.v2 && s.v2 == s.ve)) {
      value[j] = s.vs;
      continue;
    }
    t0[j] = s.ts, v0[j] = s.vs, t1[j] = s.t1, v1[j] = s.v1;
    t2[j] = s.t2, v2[j] = s.v2, t3[j] = s.te, v3[j] = s.ve;
    searching[j] = -1;
    any = true;
  }
  if (!any) return value;
  LaneSegments s{_mm256_load_ps(t0), _mm256_load_ps(v0), _mm256_load_ps(t1), _mm256_load_ps(v1),
                 _mm256_load_ps(t2), _mm256_load_ps(v2), _mm256_load_ps(t3), _mm256_load_ps(v3)};
  const __m256 lanes = _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(searching)));
  const __m256 xv = _mm256_load_ps(xs);
  const __m256 tol = _mm256_set1_ps(tolerance);
  for (int k = 0; k < kMaxHalvings; ++k) {
    HalveLanes(s, xv, lanes);
    if (_mm256_movemask_ps(_mm256_andnot_ps(Converged(s, tol), lanes)) == 0) break;
  }
  alignas(32) float left[8];
  _mm256_store_ps(left, s.v0);
  for (int j = 0; j < 4; ++j)
    if (searching[j]) value[j] = left[j];
  return value;
}

Float4 EvaluateCurveSet(const ColorSplineCurve& set, float x, float tolerance) {
  const ColorCurveSegment* segs = set.Segments;
  const ColorCurveSegment& first = segs[0];
  if (first.ts > first.te) return Float4{0.0f, 0.0f, 0.0f, 1.0f};
  if (x < first.ts) return Float4{first.vs[0], first.vs[1], first.vs[2], 1.0f};
  int last = 0, bracket = -1;
  for (int i = 0; i < 4; ++i) {
    if (segs[i].ts > segs[i].te) break;
    last = i;
    if (segs[i].ts <= x && x <= segs[i].te) {
      bracket = i;
      break;
    }
  }
  if (bracket < 0) {
    const ColorCurveSegment& l = segs[last];
    if (x > l.te) return Float4{l.ve[0], l.ve[1], l.ve[2], 1.0f};
    return Float4{0.0f, 0.0f, 0.0f, 1.0f};
  }
  const ColorCurveSegment& s = segs[bracket];
  if (s.ts > s.t1[0]) return Float4{s.vs[0], s.vs[1], s.vs[2], 1.0f};
  if (s.t1[0] == s.t1[1] && s.t1[0] == s.t1[2] && s.t2[0] == s.t2[1] && s.t2[0] == s.t2[2])
    return HalveColourSegment(s, x, tolerance);
  float out[3];
  for (int c = 0; c < 3; ++c) {
    bool flat = s.vs[c] == s.v1[c] && s.v1[c] == s.v2[c] && s.v2[c] == s.ve[c];
    out[c] = (flat || s.ts > s.t1[c]) ? s.vs[c] : EvaluateCurveSegment(ChannelSegment(s, c), x, tolerance);
  }
  return Float4{out[0], out[1], out[2], 1.0f};
}

void ScaleSplineCurve4(SplineCurve4& curve, float factor) {
  for (CurveSegment& s : curve.Segments) {
    if (RecordSegmentUnused(s)) continue;
    s.vs *= factor;
    s.v1 *= factor;
    s.v2 *= factor;
    s.ve *= factor;
  }
}

bool IsConstantSplineCurve4(const SplineCurve4& curve, float& value) {
  const CurveSegment* segs = curve.Segments;
  if (RecordSegmentUnused(segs[0])) return false;
  for (int i = 0; i < 4; ++i) {
    if (RecordSegmentUnused(segs[i])) break;
    if (!(segs[i].ts > segs[i].t1)) return false;
    if (i > 0 && segs[i].vs != segs[i - 1].ve) return false;
  }
  value = segs[0].vs;
  return true;
}

void InitColorTrack(ColorSplineCurve& set) {
  for (ColorCurveSegment& s : set.Segments) {
    const float te = s.te;
    std::memset(&s, 0, sizeof(s));
    s.ts = 1.0f;
    s.te = te;
  }
}
