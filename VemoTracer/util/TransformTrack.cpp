#include "VemoTracer/util/TransformTrack.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/util/SplineCurve.h"
#include "VemoTracer/util/TimeCurves.h"
#include "platform/Time.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"
#include "shared/memory/Pool.h"

TrackValueTable gTrackValueTable;

void InitTrackCache(uint64_t n) {
  platform::VirtualRelease(gTrackValueTable.entries);
  gTrackValueTable = TrackValueTable{};
  if (n == 0) return;
  uint64_t count = 1;
  uint32_t shift = 0;
  while (count < n) {
    if (count > (uint64_t{1} << 40)) {  // no sane table is this large
      count = 65536;
      shift = 16;
      break;
    }
    count <<= 1;
    ++shift;
  }
  auto* entries = static_cast<TrackValueEntry*>(platform::VirtualAllocCommit(count * sizeof(TrackValueEntry)));
  if (!entries) return;
  gTrackValueTable.entries = entries;
  gTrackValueTable.count = count;
  gTrackValueTable.mask = count - 1;
  gTrackValueTable.shift = shift;
}

namespace {

constexpr float kClipMargin = 0x1p-20f;
constexpr float kCurveTolerance = 0x1p-20f;
constexpr int kStackLevels = 8;
constexpr uint32_t kPackScratch = 256;
constexpr uint32_t kShutterScratch = 32;

// Record fields of the curve ops beyond start and end.
enum RecordSlot : int { kRecP1t = 0, kRecP2t = 1, kRecP0v = 2, kRecP3v = 3, kRecP1v = 4, kRecP2v = 5 };

bool IsValidKind(int32_t k) { return k >= 1 && k <= 14; }
bool IsCurveKind(int32_t k) { return k >= 1 && k <= 9; }
bool IsStaticKind(int32_t k) { return k >= 12 && k <= 14; }

constexpr int32_t K(TrackOpKind k) { return static_cast<int32_t>(k); }

uint32_t PayloadBytes(uint32_t kind) {
  if (kind >= 1 && kind <= 9) return 32;
  if (kind == 12 || kind == 13) return 16;
  if (kind == 14) return 48;
  return 0;
}

uint64_t RoundTo12(uint64_t n) { return (n + 11) / 12 * 12; }

uint64_t HashBody(const TransformTrack* t, uint64_t size) {
  return CityHash64(reinterpret_cast<const uint8_t*>(t) + 8, size - 8) & ~kTrackInverseFlag;
}

TransformTrack* AllocTrack(uint64_t size) { return static_cast<TransformTrack*>(PoolAllocGlobal(RoundTo12(size), 1)); }

uint32_t LoadWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

void StoreWord(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }

// --- Matrices ---------------------------------------------------------------

Matrix3x4 Multiply(const Matrix3x4& a, const Matrix3x4& b) {  // a.b, both extended by (0, 0, 0, 1)
  Matrix3x4 r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      float s = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
      if (j == 3) s += a.m[i][3];
      r.m[i][j] = s;
    }
  }
  return r;
}

Matrix3x4 Rotation(int axis, float angle) {
  const float c = angle == 0.0f ? 1.0f : std::cos(angle);
  const float s = angle == 0.0f ? 0.0f : std::sin(angle);
  Matrix3x4 r = kIdentityMatrix3x4;
  const int a = (axis + 1) % 3, b = (axis + 2) % 3;  // the plane rotated, right-handed
  r.m[a][a] = c;
  r.m[a][b] = -s;
  r.m[b][a] = s;
  r.m[b][b] = c;
  return r;
}

// Look-at of a group: the object (P after B) turned so that its local +z
// points from the target T to it.
Matrix3x4 AimMatrix(const Matrix3x4& B, const Matrix3x4& P, const Matrix3x4& T) {
  const Matrix3x4 pb = Multiply(P, B);
  float o[3], d[3];
  for (int i = 0; i < 3; ++i) {
    o[i] = pb.m[i][3];
    d[i] = o[i] - T.m[i][3];
  }
  auto normalise = [](float v[3]) {
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len > 0.0f) {
      for (int i = 0; i < 3; ++i) v[i] /= len;
    }
  };
  normalise(d);
  float u0[3] = {0.0f, 0.0f, 1.0f};
  if (d[0] == 0.0f && d[1] == 0.0f) u0[1] = 1.0f, u0[2] = 0.0f;
  float s[3] = {u0[1] * d[2] - u0[2] * d[1], u0[2] * d[0] - u0[0] * d[2], u0[0] * d[1] - u0[1] * d[0]};
  normalise(s);
  const float u[3] = {d[1] * s[2] - d[2] * s[1], d[2] * s[0] - d[0] * s[2], d[0] * s[1] - d[1] * s[0]};
  Matrix3x4 rm;
  for (int i = 0; i < 3; ++i) {
    rm.m[i][0] = s[i];
    rm.m[i][1] = u[i];
    rm.m[i][2] = d[i];
    rm.m[i][3] = 0.0f;
  }
  Matrix3x4 bl = B;
  for (int i = 0; i < 3; ++i) bl.m[i][3] = 0.0f;
  Matrix3x4 aim = Multiply(rm, bl);
  for (int i = 0; i < 3; ++i) aim.m[i][3] = o[i];
  return aim;
}

// --- Records ----------------------------------------------------------------

float& Slot(TrackOpRecord& r, RecordSlot s) { return r.Payload[s]; }
float Slot(const TrackOpRecord& r, RecordSlot s) { return r.Payload[s]; }

CurveSegment SegmentOf(const TrackOpRecord& r) {
  float f[8];
  f[kSegP0t] = r.StartTime;
  f[kSegP0v] = Slot(r, kRecP0v);
  f[kSegP2t] = Slot(r, kRecP2t);
  f[kSegP2v] = Slot(r, kRecP2v);
  f[kSegP1t] = Slot(r, kRecP1t);
  f[kSegP1v] = Slot(r, kRecP1v);
  f[kSegP3t] = r.EndTime;
  f[kSegP3v] = Slot(r, kRecP3v);
  CurveSegment s;
  StoreCurveSegment(s, f);
  return s;
}

void SetSegment(TrackOpRecord& r, const CurveSegment& s) {
  float f[8];
  LoadCurveSegment(s, f);
  r.StartTime = f[kSegP0t];
  Slot(r, kRecP0v) = f[kSegP0v];
  Slot(r, kRecP2t) = f[kSegP2t];
  Slot(r, kRecP2v) = f[kSegP2v];
  Slot(r, kRecP1t) = f[kSegP1t];
  Slot(r, kRecP1v) = f[kSegP1v];
  r.EndTime = f[kSegP3t];
  Slot(r, kRecP3v) = f[kSegP3v];
}

bool ConstantMarked(const TrackOpRecord& r) { return r.StartTime > Slot(r, kRecP1t); }

bool Flat(const TrackOpRecord& r) {
  const float v = Slot(r, kRecP0v);
  return v == Slot(r, kRecP1v) && v == Slot(r, kRecP2v) && v == Slot(r, kRecP3v);
}

void ConstantForm(TrackOpRecord& r, float start, float end, float v) {
  r.StartTime = start;
  r.EndTime = end;
  Slot(r, kRecP1t) = start - 1.0f;
  Slot(r, kRecP2t) = end;
  Slot(r, kRecP0v) = Slot(r, kRecP1v) = Slot(r, kRecP2v) = Slot(r, kRecP3v) = v;
}

Matrix3x4 RecordMatrix(const TrackOpRecord& r) {
  Matrix3x4 m;
  std::memcpy(&m, r.Payload, sizeof(m));
  return m;
}

void SetRecordMatrix(TrackOpRecord& r, const Matrix3x4& m) {
  std::memcpy(r.Payload, &m, sizeof(m));
  r.Kind = K(TrackOpKind::StaticMatrix);
}

void Remove(TrackOpRecord* records, uint32_t& n, uint32_t at, uint32_t howMany = 1) {
  std::memmove(records + at, records + at + howMany, (n - at - howMany) * sizeof(TrackOpRecord));
  n -= howMany;
}

// The reduction's view of one record against the interval.
struct Interval {
  float open, close;
  bool blur;  // close > open; otherwise the one instant open

  bool Overlaps(const TrackOpRecord& r) const {
    return blur ? (r.EndTime > open && r.StartTime < close) : (r.StartTime <= open && open < r.EndTime);
  }
  bool Covers(const TrackOpRecord& r) const { return r.StartTime <= open && r.EndTime >= close; }
  bool ConstantOver(const TrackOpRecord& r) const { return ConstantMarked(r) || !Overlaps(r) || Flat(r); }
  // A constant-marked curve is its P0 value everywhere, which is what the
  // evaluator gives; only a flat curve may be read at its far end.
  float Value(const TrackOpRecord& r) const {
    if (ConstantMarked(r)) return Slot(r, kRecP0v);
    return r.StartTime < open ? Slot(r, kRecP3v) : Slot(r, kRecP0v);
  }
  // A static op applies at every time, so a constant curve folds into one
  // only when it applies throughout the interval.
  bool Static(const TrackOpRecord& r) const {
    return IsStaticKind(r.Kind) || (IsCurveKind(r.Kind) && ConstantOver(r) && Covers(r));
  }
};

float IdentityValue(int32_t kind) { return kind <= K(TrackOpKind::ScaleZ) ? 1.0f : 0.0f; }

// Walks back from the AimLevels at index `aim` over a static group; folds it
// into one StaticMatrix in place of its outermost PushLevel. Returns that
// index, or -1 when the group is not static.
int64_t FoldAimGroup(TrackOpRecord* records, uint32_t& n, uint32_t aim, const Interval& iv) {
  int64_t j = int64_t{aim} - 1;
  int64_t level[3] = {-1, -1, -1};  // T, P, B
  for (int k = 0; k < 3; ++k) {
    if (j >= 0 && iv.Static(records[j])) level[k] = j--;
    if (j < 0 || records[j].Kind != K(TrackOpKind::PushLevel)) return -1;
    if (k < 2) --j;
  }
  const int64_t push = j;
  Matrix3x4 m[3];
  for (int k = 0; k < 3; ++k) {
    m[k] = kIdentityMatrix3x4;
    if (level[k] >= 0) {
      TrackOpRecord r = records[level[k]];
      SimplifyTrackOp(r, TrackOpKind::StaticMatrix);
      m[k] = RecordMatrix(r);
    }
  }
  SetRecordMatrix(records[push], AimMatrix(m[2], m[1], m[0]));
  Remove(records, n, static_cast<uint32_t>(push) + 1, aim - static_cast<uint32_t>(push));
  return push;
}

// Merges the static record at i+1 into the one at i.
void MergeStatics(TrackOpRecord& a, const TrackOpRecord& bIn) {
  TrackOpRecord b = bIn;
  const TrackOpKind ga = GeneralTrackOp(a.Kind), gb = GeneralTrackOp(b.Kind);
  const TrackOpKind target = ga == gb ? ga : TrackOpKind::StaticMatrix;
  SimplifyTrackOp(a, target);
  SimplifyTrackOp(b, target);
  if (a.Kind != b.Kind) SimplifyTrackOp(a, static_cast<TrackOpKind>(b.Kind));
  if (a.Kind == K(TrackOpKind::StaticScale)) {
    for (int i = 0; i < 3; ++i) a.Payload[i] *= b.Payload[i];
  } else if (a.Kind == K(TrackOpKind::StaticTranslate)) {
    for (int i = 0; i < 3; ++i) a.Payload[i] += b.Payload[i];
  } else {
    SetRecordMatrix(a, Multiply(RecordMatrix(b), RecordMatrix(a)));
  }
}

// --- Packing ----------------------------------------------------------------

// Writes the curve segment of a record in the stream's slot order.
void WriteCurvePayload(uint8_t* p, const TrackOpRecord& r) {
  const CurveSegment s = SegmentOf(r);
  std::memcpy(p, &s, sizeof(s));
}

TransformTrack* Pack(const TrackOpRecord* records, uint32_t count, uint64_t* outSize) {
  uint64_t ops = 0, payload = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!IsValidKind(records[i].Kind)) continue;
    ++ops;
    payload += PayloadBytes(static_cast<uint32_t>(records[i].Kind));
  }
  const uint64_t size = 8 + payload + 4 * (ops / 8 + 1);
  TransformTrack* track = AllocTrack(size);
  if (!track) return nullptr;
  uint8_t* const base = reinterpret_cast<uint8_t*>(track);
  uint8_t* p = base + 8;
  uint8_t* word = nullptr;
  uint64_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const TrackOpRecord& r = records[i];
    if (!IsValidKind(r.Kind)) continue;
    const uint32_t nibble = static_cast<uint32_t>(written % 8);
    if (nibble == 0) {
      word = p;
      StoreWord(word, 0xFFFFFFFF);
      p += 4;
    }
    uint32_t w = LoadWord(word);
    w = (w & ~(0xFu << (4 * nibble))) | (static_cast<uint32_t>(r.Kind) << (4 * nibble));
    StoreWord(word, w);
    ++written;
    if (IsCurveKind(r.Kind)) {
      WriteCurvePayload(p, r);
      p += 32;
    } else if (r.Kind == K(TrackOpKind::StaticScale) || r.Kind == K(TrackOpKind::StaticTranslate)) {
      const float v[4] = {r.Payload[0], r.Payload[1], r.Payload[2], 1.0f};
      std::memcpy(p, v, 16);
      p += 16;
    } else if (r.Kind == K(TrackOpKind::StaticMatrix)) {
      std::memcpy(p, r.Payload, 48);
      p += 48;
    }
  }
  if (written % 8 == 0) {
    StoreWord(p, 0xFFFFFFFF);
    p += 4;
  }
  track->key = HashBody(track, size);
  if (outSize) *outSize = size;
  return track;
}

// --- Decoding ---------------------------------------------------------------

// Calls f(kind, payload) for every op of a stream; returns the stream's size
// after the key.
template <class F>
uint64_t ForEachOp(const uint32_t* ops, F&& f) {
  const uint8_t* const start = reinterpret_cast<const uint8_t*>(ops);
  const uint8_t* p = start;
  for (;;) {
    uint32_t w = LoadWord(p);
    p += 4;
    for (int n = 0; n < 8; ++n, w >>= 4) {
      const uint32_t kind = w & 15;
      if (kind == 0) continue;
      if (kind == 15) return static_cast<uint64_t>(p - start);
      f(kind, p);
      p += PayloadBytes(kind);
    }
  }
}

// --- Evaluation -------------------------------------------------------------

// Sine and cosine of four angles (Cephes single-precision polynomials after
// reduction by pi/4 in three parts; accurate for |x| up to about 8192).
void SinCos4(__m128 x, __m128& sinOut, __m128& cosOut) {
  const __m128 signMask = _mm_set1_ps(-0.0f);
  __m128 sinSign = _mm_and_ps(x, signMask);
  x = _mm_andnot_ps(signMask, x);
  __m128i j = _mm_cvttps_epi32(_mm_mul_ps(x, _mm_set1_ps(1.27323954473516f)));
  j = _mm_and_si128(_mm_add_epi32(j, _mm_set1_epi32(1)), _mm_set1_epi32(~1));
  const __m128 y = _mm_cvtepi32_ps(j);
  const __m128 swapSign = _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(j, _mm_set1_epi32(4)), 29));
  const __m128 cosSign =
      _mm_castsi128_ps(_mm_slli_epi32(_mm_andnot_si128(_mm_sub_epi32(j, _mm_set1_epi32(2)), _mm_set1_epi32(4)), 29));
  const __m128 polyMask = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(j, _mm_set1_epi32(2)), _mm_setzero_si128()));
  sinSign = _mm_xor_ps(sinSign, swapSign);
  x = _mm_add_ps(x, _mm_mul_ps(y, _mm_set1_ps(-0.78515625f)));
  x = _mm_add_ps(x, _mm_mul_ps(y, _mm_set1_ps(-2.4187564849853515625e-4f)));
  x = _mm_add_ps(x, _mm_mul_ps(y, _mm_set1_ps(-3.77489497744594108e-8f)));
  const __m128 z = _mm_mul_ps(x, x);
  __m128 pc = _mm_set1_ps(2.443315711809948E-005f);
  pc = _mm_add_ps(_mm_mul_ps(pc, z), _mm_set1_ps(-1.388731625493765E-003f));
  pc = _mm_add_ps(_mm_mul_ps(pc, z), _mm_set1_ps(4.166664568298827E-002f));
  pc = _mm_mul_ps(_mm_mul_ps(pc, z), z);
  pc = _mm_sub_ps(pc, _mm_mul_ps(z, _mm_set1_ps(0.5f)));
  pc = _mm_add_ps(pc, _mm_set1_ps(1.0f));
  __m128 ps = _mm_set1_ps(-1.9515295891E-4f);
  ps = _mm_add_ps(_mm_mul_ps(ps, z), _mm_set1_ps(8.3321608736E-3f));
  ps = _mm_add_ps(_mm_mul_ps(ps, z), _mm_set1_ps(-1.6666654611E-1f));
  ps = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(ps, z), x), x);
  const __m128 s = _mm_blendv_ps(pc, ps, polyMask);
  const __m128 c = _mm_blendv_ps(ps, pc, polyMask);
  sinOut = _mm_xor_ps(s, sinSign);
  cosOut = _mm_xor_ps(c, cosSign);
}

struct Rows {
  __m128 r[3];
};

Rows IdentityRows() { return {{_mm_setr_ps(1, 0, 0, 0), _mm_setr_ps(0, 1, 0, 0), _mm_setr_ps(0, 0, 1, 0)}}; }

Rows LoadRows(const float* m) { return {{_mm_loadu_ps(m), _mm_loadu_ps(m + 4), _mm_loadu_ps(m + 8)}}; }

void StoreRows(const Rows& rows, float* m) {
  _mm_storeu_ps(m, rows.r[0]);
  _mm_storeu_ps(m + 4, rows.r[1]);
  _mm_storeu_ps(m + 8, rows.r[2]);
}

Matrix3x4 ToMatrix(const Rows& rows) {
  Matrix3x4 m;
  StoreRows(rows, &m.m[0][0]);
  return m;
}

// a . rows, a extended by (0, 0, 0, 1).
Rows LeftMultiply(const Matrix3x4& a, const Rows& in) {
  Rows out;
  const __m128 w = _mm_setr_ps(0, 0, 0, 1);
  for (int i = 0; i < 3; ++i) {
    __m128 s = _mm_mul_ps(_mm_set1_ps(a.m[i][0]), in.r[0]);
    s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(a.m[i][1]), in.r[1]));
    s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(a.m[i][2]), in.r[2]));
    out.r[i] = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(a.m[i][3]), w));
  }
  return out;
}

void StoreIdentity(Matrix3x4* out) { *out = kIdentityMatrix3x4; }

// --- Cache ------------------------------------------------------------------

void LockEntry(TrackValueEntry& e) {
  std::atomic_ref<uint32_t> lock(e.lock);
  while (lock.exchange(1, std::memory_order_acquire) != 0) {
    while (lock.load(std::memory_order_relaxed) != 0) _mm_pause();
  }
}

void UnlockEntry(TrackValueEntry& e) { std::atomic_ref<uint32_t>(e.lock).store(0, std::memory_order_release); }

// Row i of an entry's matrix, its two words read as relaxed atomics and
// joined in a register: a copy through memory would stall the row loads on
// store forwarding.
__m128 LoadEntryRow(TrackValueEntry& e, int i) {
  const uint64_t lo = std::atomic_ref<uint64_t>(e.matrix[2 * i]).load(std::memory_order_relaxed);
  const uint64_t hi = std::atomic_ref<uint64_t>(e.matrix[2 * i + 1]).load(std::memory_order_relaxed);
  return _mm_castsi128_ps(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)));
}

void StoreEntryRow(TrackValueEntry& e, int i, __m128 row) {
  const __m128i bits = _mm_castps_si128(row);
  std::atomic_ref<uint64_t>(e.matrix[2 * i])
      .store(static_cast<uint64_t>(_mm_cvtsi128_si64(bits)), std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(e.matrix[2 * i + 1])
      .store(static_cast<uint64_t>(_mm_extract_epi64(bits, 1)), std::memory_order_relaxed);
}

}  // namespace

// ----------------------------------------------------------------------------

TrackOpKind GeneralTrackOp(int32_t kind) {
  switch (kind) {
    case 1:
    case 2:
    case 3:
      return TrackOpKind::StaticScale;
    case 4:
    case 5:
    case 6:
      return TrackOpKind::StaticMatrix;
    case 7:
    case 8:
    case 9:
      return TrackOpKind::StaticTranslate;
    case 12:
    case 13:
    case 14:
      return static_cast<TrackOpKind>(kind);
    default:
      return TrackOpKind::EndOfOps;
  }
}

void SimplifyTrackOp(TrackOpRecord& r, TrackOpKind target) {
  const int32_t kind = r.Kind;
  if (kind == K(target) || kind == K(TrackOpKind::StaticMatrix) || kind == K(TrackOpKind::PushLevel) ||
      kind == K(TrackOpKind::AimLevels))
    return;
  if (IsCurveKind(kind)) {
    const float v = Slot(r, kRecP0v);
    const int axis = (kind - 1) % 3;
    if (kind <= 3) {  // scales
      if (target == TrackOpKind::StaticScale) {
        for (int i = 0; i < 4; ++i) r.Payload[i] = 1.0f;
        r.Payload[axis] = v;
        r.Kind = K(TrackOpKind::StaticScale);
      } else {
        Matrix3x4 m = kIdentityMatrix3x4;
        m.m[axis][axis] = v;
        SetRecordMatrix(r, m);
      }
    } else if (kind <= 6) {
      SetRecordMatrix(r, Rotation(axis, v));
    } else {
      if (target == TrackOpKind::StaticTranslate) {
        for (int i = 0; i < 3; ++i) r.Payload[i] = 0.0f;
        r.Payload[3] = 1.0f;
        r.Payload[axis] = v;
        r.Kind = K(TrackOpKind::StaticTranslate);
      } else {
        Matrix3x4 m = kIdentityMatrix3x4;
        m.m[axis][3] = v;
        SetRecordMatrix(r, m);
      }
    }
    return;
  }
  if (kind == K(TrackOpKind::StaticScale)) {
    Matrix3x4 m = kIdentityMatrix3x4;
    for (int i = 0; i < 3; ++i) m.m[i][i] = r.Payload[i];
    SetRecordMatrix(r, m);
  } else if (kind == K(TrackOpKind::StaticTranslate)) {
    Matrix3x4 m = kIdentityMatrix3x4;
    for (int i = 0; i < 3; ++i) m.m[i][3] = r.Payload[i];
    SetRecordMatrix(r, m);
  }
}

Matrix3x4 InvertRotationScale(const Matrix3x4& m) {
  Matrix3x4 r;
  for (int j = 0; j < 3; ++j) {
    const float c0 = m.m[0][j], c1 = m.m[1][j], c2 = m.m[2][j];
    float n = c0 * c0 + c1 * c1 + c2 * c2;
    if (n < 0x1p-20f) n = 1.0f;
    const float dot = c0 * m.m[0][3] + c1 * m.m[1][3] + c2 * m.m[2][3];
    r.m[j][0] = c0 / n;
    r.m[j][1] = c1 / n;
    r.m[j][2] = c2 / n;
    r.m[j][3] = -dot / n;
  }
  return r;
}

Matrix3x4 InvertMatrix3x4(const Matrix3x4& m) {
  const float(*a)[4] = m.m;
  const float c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1];
  const float c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2];
  const float c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
  const float det = a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02;
  float len[3];
  for (int j = 0; j < 3; ++j) len[j] = std::sqrt(a[0][j] * a[0][j] + a[1][j] * a[1][j] + a[2][j] * a[2][j]);
  // Nearly singular (a zero scale): the column form, which maps a collapsed
  // axis to zero instead of dividing by nothing.
  if (!(std::abs(det) > 0x1p-20f * len[0] * len[1] * len[2])) return InvertRotationScale(m);
  const float inv = 1.0f / det;
  Matrix3x4 r;
  r.m[0][0] = c00 * inv;
  r.m[1][0] = c01 * inv;
  r.m[2][0] = c02 * inv;
  r.m[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) * inv;
  r.m[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) * inv;
  r.m[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) * inv;
  r.m[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) * inv;
  r.m[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) * inv;
  r.m[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) * inv;
  for (int i = 0; i < 3; ++i) r.m[i][3] = -(r.m[i][0] * a[0][3] + r.m[i][1] * a[1][3] + r.m[i][2] * a[2][3]);
  return r;
}

bool TrackOpListIsWellFormed(const TrackOpRecord* records, uint32_t count) {
  if (!records) return true;
  uint64_t open = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].Kind == K(TrackOpKind::PushLevel)) {
      ++open;
    } else if (records[i].Kind == K(TrackOpKind::AimLevels)) {
      if (open < 3) return false;
      open -= 3;
    }
  }
  return true;
}

uint32_t ClipTrackToInterval(TrackOpRecord* records, uint32_t count, float open, float close) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {  // skipped kinds would only stand between ops that fold
    if (IsValidKind(records[i].Kind)) records[n++] = records[i];
  }
  if (!(close > open)) close = open;  // one instant, also for a reversed interval
  const Interval iv{open, close, close > open};

  // Phase 1: curves against the interval.
  for (uint32_t i = 0; i < n;) {
    TrackOpRecord& r = records[i];
    if (!IsCurveKind(r.Kind)) {
      ++i;
      continue;
    }
    if (!iv.Overlaps(r)) {
      Remove(records, n, i);
      continue;
    }
    if (i + 1 < n) {
      TrackOpRecord& next = records[i + 1];
      if (next.Kind == r.Kind && iv.Overlaps(next) && iv.ConstantOver(r) && iv.ConstantOver(next) &&
          r.EndTime == next.StartTime && iv.Value(r) == iv.Value(next)) {
        ConstantForm(next, r.StartTime, next.EndTime, iv.Value(next));
        Remove(records, n, i);
        continue;
      }
    }
    const bool trueCurve = !ConstantMarked(r) && !Flat(r);
    if (trueCurve || !iv.Covers(r)) {
      if (!ConstantMarked(r) && Flat(r))
        ConstantForm(r, std::max(r.StartTime, open), std::min(r.EndTime, close), iv.Value(r));
      CurveSegment s = SegmentOf(r);
      ClipCurveSegment(s, open, close, kClipMargin);
      SetSegment(r, s);
      if (iv.ConstantOver(r) && iv.Covers(r))
        ConstantForm(r, std::max(r.StartTime, open), std::min(r.EndTime, close), iv.Value(r));
    } else {
      ConstantForm(r, std::max(r.StartTime, open), std::min(r.EndTime, close), iv.Value(r));
    }
    if (iv.blur && (r.EndTime <= open || r.StartTime >= close || r.StartTime >= r.EndTime)) {
      Remove(records, n, i);
      continue;
    }
    if (iv.ConstantOver(r) && iv.Value(r) == IdentityValue(r.Kind)) {
      Remove(records, n, i);
      continue;
    }
    ++i;
  }

  // Phase 2: fold static ops.
  for (uint32_t i = 0; i < n;) {
    TrackOpRecord& r = records[i];
    if (r.Kind == K(TrackOpKind::PushLevel)) {
      ++i;
      continue;
    }
    if (r.Kind == K(TrackOpKind::AimLevels)) {
      const int64_t at = FoldAimGroup(records, n, i, iv);
      i = at < 0 ? i + 1 : static_cast<uint32_t>(at > 0 ? at - 1 : 0);
      continue;
    }
    if (i + 1 < n && iv.Static(r) && iv.Static(records[i + 1]) && r.StartTime == records[i + 1].StartTime &&
        r.EndTime == records[i + 1].EndTime) {
      MergeStatics(r, records[i + 1]);
      Remove(records, n, i + 1);
      continue;
    }
    ++i;
  }
  return n;
}

TransformTrack* BuildTrack(const TrackOpRecord* records, uint32_t count, uint64_t* outSize, bool clip, float open,
                           float close) {
  if (outSize) *outSize = 0;
  if (!records) count = 0;
  if (!TrackOpListIsWellFormed(records, count)) return nullptr;
  if (!clip || count == 0) return Pack(records, count, outSize);
  TrackOpRecord scratch[kPackScratch];
  TrackOpRecord* work = scratch;
  if (count > kPackScratch) {
    work = static_cast<TrackOpRecord*>(PoolAllocGlobal(uint64_t{count} * sizeof(TrackOpRecord), 0));
    if (!work) return nullptr;
  }
  std::memcpy(work, records, uint64_t{count} * sizeof(TrackOpRecord));
  const uint32_t n = ClipTrackToInterval(work, count, open, close);
  TransformTrack* track = Pack(work, n, outSize);
  if (work != scratch) PoolFreeIfAny(work);
  return track;
}

TransformTrack* CreateStaticTrack(const Matrix3x4& matrix, uint64_t* outSize) {
  if (outSize) *outSize = 0;
  TransformTrack* track = AllocTrack(60);
  if (!track) return nullptr;
  uint8_t* p = reinterpret_cast<uint8_t*>(track);
  StoreWord(p + 8, kTrackWordStaticMatrix);
  std::memcpy(p + 12, &matrix, 48);
  track->key = HashBody(track, 60);
  if (outSize) *outSize = 60;
  return track;
}

uint64_t GetTrackSize(const TransformTrack* track) {
  if (!track) return 0;
  if (track->FirstWord() == kTrackWordStaticMatrix) return 60;
  return 8 + ForEachOp(track->Ops(), [](uint32_t, const uint8_t*) {});
}

TransformTrack* InvertTrack(const TransformTrack* track) {
  if (!track) return nullptr;
  const uint64_t size = GetTrackSize(track);
  bool grouped = false;
  uint64_t ops = 0;
  ForEachOp(track->Ops(), [&](uint32_t kind, const uint8_t*) {
    ++ops;
    if (kind == 10 || kind == 11) grouped = true;
  });
  TransformTrack* out = AllocTrack(size);
  if (!out) return nullptr;
  if (size == 12 || grouped || track->Inverted()) {
    std::memcpy(out, track, size);
    if (size != 12) out->key = track->key ^ kTrackInverseFlag;
    return out;
  }

  // Where each op's payload lies, to write them back in reverse.
  struct OpRef {
    uint32_t kind;
    uint32_t offset;  // of the payload from the track's start
  };
  OpRef local[64];
  OpRef* list = local;
  if (ops > 64) {
    list = static_cast<OpRef*>(PoolAllocGlobal(ops * sizeof(OpRef), 0));
    if (!list) {
      PoolFreeIfAny(out);
      return nullptr;
    }
  }
  uint64_t k = 0;
  const uint8_t* const src = reinterpret_cast<const uint8_t*>(track);
  ForEachOp(track->Ops(), [&](uint32_t kind, const uint8_t* payload) {
    list[k++] = {kind, static_cast<uint32_t>(payload - src)};
  });

  uint8_t* const base = reinterpret_cast<uint8_t*>(out);
  uint8_t* p = base + 8;
  uint8_t* word = nullptr;
  for (uint64_t i = 0; i < ops; ++i) {
    const OpRef& op = list[ops - 1 - i];
    const uint32_t nibble = static_cast<uint32_t>(i % 8);
    if (nibble == 0) {
      word = p;
      StoreWord(word, 0xFFFFFFFF);
      p += 4;
    }
    StoreWord(word, (LoadWord(word) & ~(0xFu << (4 * nibble))) | (op.kind << (4 * nibble)));
    const uint32_t bytes = PayloadBytes(op.kind);
    float f[12];
    std::memcpy(f, src + op.offset, bytes);
    if (op.kind >= 1 && op.kind <= 3) {
      for (int s : {kSegP0v, kSegP1v, kSegP2v, kSegP3v}) f[s] = f[s] == 0.0f ? 0.0f : 1.0f / f[s];
    } else if (op.kind >= 4 && op.kind <= 9) {
      for (int s : {kSegP0v, kSegP1v, kSegP2v, kSegP3v}) f[s] = -f[s];
    } else if (op.kind == 12) {
      for (int s = 0; s < 3; ++s) f[s] = f[s] == 0.0f ? 0.0f : 1.0f / f[s];
    } else if (op.kind == 13) {
      for (int s = 0; s < 3; ++s) f[s] = -f[s];
    } else if (op.kind == 14) {
      Matrix3x4 m;
      std::memcpy(&m, f, 48);
      m = InvertMatrix3x4(m);
      std::memcpy(f, &m, 48);
    }
    std::memcpy(p, f, bytes);
    p += bytes;
  }
  if (static_cast<uint64_t>(p - base) + 4 <= size) StoreWord(p, 0xFFFFFFFF);
  if (list != local) PoolFreeIfAny(list);
  out->key = HashBody(out, size);
  return out;
}

void EvaluateTrack(const uint32_t* ops, float time, Matrix3x4* out, bool invert) {
  Rows level[kStackLevels];
  int r = 0;
  level[0] = IdentityRows();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(ops);
  for (;;) {
    uint32_t w = LoadWord(p);
    p += 4;
    for (int n = 0; n < 8; ++n, w >>= 4) {
      const uint32_t kind = w & 15;
      Rows& L = level[r];
      switch (kind) {
        case 0:
          break;
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9: {
          CurveSegment seg;
          std::memcpy(&seg, p, sizeof(seg));
          p += 32;
          float f[8];
          std::memcpy(f, &seg, sizeof(f));
          if (!(f[kSegP0t] <= time && time <= f[kSegP3t])) break;
          const float v = EvaluateCurveSegment(seg, time, kCurveTolerance);
          const int axis = static_cast<int>(kind - 1) % 3;
          if (kind <= 3) {
            L.r[axis] = _mm_mul_ps(L.r[axis], _mm_set1_ps(v));
          } else if (kind <= 6) {
            __m128 s, c;
            SinCos4(_mm_set_ss(v), s, c);
            const __m128 sv = _mm_shuffle_ps(s, s, 0), cv = _mm_shuffle_ps(c, c, 0);
            const int a = (axis + 1) % 3, b = (axis + 2) % 3;
            const __m128 ra = L.r[a], rb = L.r[b];
            L.r[a] = _mm_sub_ps(_mm_mul_ps(cv, ra), _mm_mul_ps(sv, rb));
            L.r[b] = _mm_add_ps(_mm_mul_ps(sv, ra), _mm_mul_ps(cv, rb));
          } else {
            L.r[axis] = _mm_add_ps(L.r[axis], _mm_setr_ps(0, 0, 0, v));
          }
          break;
        }
        case 10:
          if (++r == kStackLevels) {
            StoreIdentity(out);
            return;
          }
          level[r] = IdentityRows();
          break;
        case 11: {
          if (r < 3) {  // a group without its levels: not a stream BuildTrack makes
            StoreIdentity(out);
            return;
          }
          const Matrix3x4 aim = AimMatrix(ToMatrix(level[r - 2]), ToMatrix(level[r - 1]), ToMatrix(level[r]));
          r -= 3;
          level[r] = LeftMultiply(aim, level[r]);
          break;
        }
        case 12: {
          float v[4];
          std::memcpy(v, p, 16);
          p += 16;
          for (int i = 0; i < 3; ++i) L.r[i] = _mm_mul_ps(L.r[i], _mm_set1_ps(v[i]));
          break;
        }
        case 13: {
          float v[4];
          std::memcpy(v, p, 16);
          p += 16;
          for (int i = 0; i < 3; ++i) L.r[i] = _mm_add_ps(L.r[i], _mm_setr_ps(0, 0, 0, v[i]));
          break;
        }
        case 14: {
          Matrix3x4 a;
          std::memcpy(&a, p, 48);
          p += 48;
          L = LeftMultiply(a, L);
          break;
        }
        default: {  // 15
          Matrix3x4 m = ToMatrix(level[0]);
          *out = invert ? InvertMatrix3x4(m) : m;
          return;
        }
      }
    }
  }
}

const Matrix3x4* EvaluateTrackCached(const TransformTrack* track, float time, Matrix3x4* out) {
  if (!track) {
    StoreIdentity(out);
    return out;
  }
  const TrackValueTable& table = gTrackValueTable;
  if (!table.entries) {
    EvaluateTrack(track->Ops(), time, out, track->Inverted());
    return out;
  }
  uint8_t key[12];
  std::memcpy(key, &track->key, 8);
  std::memcpy(key + 8, &time, 4);
  const uint64_t h0 = HashKey12(key);
  uint64_t h = h0;
  if (table.shift > 0) {
    for (uint32_t s = table.shift; s < 64 && (h0 >> s) != 0; s += table.shift) h ^= h0 >> s;
  }
  if (h == 0) {  // the tag of an empty entry: never cached
    EvaluateTrack(track->Ops(), time, out, track->Inverted());
    return out;
  }
  TrackValueEntry& e = table.entries[h & table.mask];
  std::atomic_ref<uint64_t> tag(e.tag);
  std::atomic_ref<uint32_t> version(e.version);

  // A sequence lock: the matrix is copied as relaxed atomics (a writer may
  // be changing it), and the fence orders the copy before the second look
  // at the version, which tells whether the copy is whole.
  const uint32_t v0 = version.load(std::memory_order_acquire);
  if ((v0 & 1) == 0 && tag.load(std::memory_order_relaxed) == h) {
    const Rows rows = {{LoadEntryRow(e, 0), LoadEntryRow(e, 1), LoadEntryRow(e, 2)}};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (tag.load(std::memory_order_relaxed) == h && version.load(std::memory_order_relaxed) == v0) {
      StoreRows(rows, &out->m[0][0]);
      return out;
    }
  }

  EvaluateTrack(track->Ops(), time, out, track->Inverted());
  const Rows rows = LoadRows(&out->m[0][0]);
  LockEntry(e);
  const uint32_t v = version.load(std::memory_order_relaxed);
  tag.store(0, std::memory_order_relaxed);
  version.store(v + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < 3; ++i) StoreEntryRow(e, i, rows.r[i]);
  version.store(v + 2, std::memory_order_release);
  tag.store(h, std::memory_order_release);
  UnlockEntry(e);
  return out;
}

Matrix3x4* GetTransformAt(Matrix3x4* out, const TransformTrack* track, float time) {
  if (track && !track->Inverted()) {
    const uint32_t w = track->FirstWord();
    if (w == kTrackWordStaticMatrix) {
      std::memcpy(out, track->Ops() + 1, sizeof(Matrix3x4));
      return out;
    }
    if (w == kTrackWordIdentity) {
      StoreIdentity(out);
      return out;
    }
  }
  EvaluateTrackCached(track, time, out);
  return out;
}

bool GetStaticTransform(const TransformTrack* track, Matrix3x4* out) {
  if (!track || track->Inverted()) return false;
  const uint32_t w = track->FirstWord();
  float v[4];
  switch (w) {
    case kTrackWordStaticMatrix:
      std::memcpy(out, track->Ops() + 1, sizeof(Matrix3x4));
      return true;
    case kTrackWordStaticScale:
      std::memcpy(v, track->Ops() + 1, 16);
      *out = kIdentityMatrix3x4;
      for (int i = 0; i < 3; ++i) out->m[i][i] = v[i];
      return true;
    case kTrackWordStaticTranslate:
      std::memcpy(v, track->Ops() + 1, 16);
      *out = kIdentityMatrix3x4;
      for (int i = 0; i < 3; ++i) out->m[i][3] = v[i];
      return true;
    default:
      return false;
  }
}

__m128 TransformPointAt(__m128 point, const TransformTrack* track, float time) {
  const __m128 one = _mm_setr_ps(0, 0, 0, 1);
  point = _mm_blend_ps(point, one, 8);
  Matrix3x4 m;
  if (track && !track->Inverted()) {
    const uint32_t w = track->FirstWord();
    const float* payload = reinterpret_cast<const float*>(track->Ops() + 1);
    switch (w) {
      case kTrackWordIdentity:
        return point;
      case kTrackWordStaticScale:
        return _mm_blend_ps(_mm_mul_ps(point, _mm_loadu_ps(payload)), one, 8);
      case kTrackWordStaticTranslate:
        return _mm_blend_ps(_mm_add_ps(point, _mm_loadu_ps(payload)), one, 8);
      case kTrackWordStaticMatrix:
        std::memcpy(&m, payload, sizeof(m));
        break;
      default:
        EvaluateTrackCached(track, time, &m);
        break;
    }
  } else {
    EvaluateTrackCached(track, time, &m);
  }
  const Rows rows = LoadRows(&m.m[0][0]);
  // Row dot (x, y, z, 1) for the three rows, packed as (x', y', z', 1).
  const __m128 x = _mm_dp_ps(rows.r[0], point, 0xF1);
  const __m128 y = _mm_dp_ps(rows.r[1], point, 0xF2);
  const __m128 z = _mm_dp_ps(rows.r[2], point, 0xF4);
  return _mm_or_ps(_mm_or_ps(x, y), _mm_or_ps(z, one));
}

namespace {

TransformTrack* BuildWithShutter(const TrackOpRecord* records, uint32_t count, uint64_t* outSize, int32_t* level,
                                 bool pooled) {
  if (outSize) *outSize = 0;
  if (!records) count = 0;
  if (!TrackOpListIsWellFormed(records, count)) {
    FoldLevel(level, 2);
    count = 0;
  }
  TrackOpRecord scratch[kShutterScratch];
  TrackOpRecord* work = scratch;
  const uint64_t total = uint64_t{count} + 3;
  if (total > kShutterScratch) {
    work = static_cast<TrackOpRecord*>(PoolAllocGlobal(total * sizeof(TrackOpRecord), 0));
    if (!work) {
      FoldLevel(level, 4);
      work = scratch;
      count = 0;
    }
  }
  if (count) std::memcpy(work, records, uint64_t{count} * sizeof(TrackOpRecord));
  uint32_t n = count;
  // Every track maps into the world whose origin is the frame's origin offset.
  for (int axis = 0; axis < 3; ++axis) {
    TrackOpRecord& r = work[n++];
    r = TrackOpRecord{};
    r.Kind = K(TrackOpKind::TranslateX) + axis;
    r.StartTime = -1e30f;
    r.EndTime = 1e30f;
    Slot(r, kRecP1t) = -1e30f;
    Slot(r, kRecP2t) = 1e30f;
    const float v = -gFrame.OriginOffset[axis];
    Slot(r, kRecP0v) = Slot(r, kRecP1v) = Slot(r, kRecP2v) = Slot(r, kRecP3v) = v;
  }
  TransformTrack* forward = BuildTrack(work, n, outSize, true, gFrame.ShutterOpen, gFrame.ShutterClose);
  if (work != scratch) PoolFreeIfAny(work);
  if (!forward) {
    FoldLevel(level, 4);
    return nullptr;
  }
  if (!pooled) return forward;
  TransformTrack* inverse = InvertTrack(forward);
  PoolFreeIfAny(forward);
  if (!inverse) FoldLevel(level, 4);
  return inverse;
}

}  // namespace

TransformTrack* BuildTrackWithShutter(const TrackOpRecord* records, uint32_t count, uint64_t* outSize, int32_t* level) {
  return BuildWithShutter(records, count, outSize, level, false);
}

TransformTrack* BuildPooledTrackWithShutter(const TrackOpRecord* records, uint32_t count, uint64_t* outSize,
                                            int32_t* level) {
  return BuildWithShutter(records, count, outSize, level, true);
}
