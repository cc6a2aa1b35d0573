#pragma once
// Transform tracks: the transform of every instance, camera and light as a
// compact, hashed, read-only stream of ops that yields a 3x4 matrix at any
// time of the shutter, and the process-wide table of evaluated matrices.
//
// A track is a u64 key followed by the op stream. The key is CityHash64 of
// the bytes after it with the top bit replaced by the inverse flag (the track
// stands for the inverse of what its ops describe). The stream is 32-bit op
// words of eight 4-bit TrackOpKind nibbles, lowest first, each word followed
// by the payloads of its ops in nibble order; nibble 0 is skipped and 15 ends
// the stream. Tracks come from the global pool and are freed with
// PoolFreeIfAny; their allocation is the size rounded up to 12 bytes.
#include <immintrin.h>

#include <cstdint>

#include "VemoTracer/core/MathTypes.h"
#include "shared/records/TrackOpRecord.h"

enum class TrackOpKind : uint8_t {
  None = 0,
  ScaleX = 1,  // curve ops: one segment (32 bytes, evaluation form)
  ScaleY = 2,
  ScaleZ = 3,
  RotateX = 4,  // radians
  RotateY = 5,
  RotateZ = 6,
  TranslateX = 7,
  TranslateY = 8,
  TranslateZ = 9,
  PushLevel = 10,        // opens a level of the evaluation stack
  AimLevels = 11,        // closes three levels into a look-at matrix
  StaticScale = 12,      // (sx, sy, sz, 1)
  StaticTranslate = 13,  // (tx, ty, tz, 1)
  StaticMatrix = 14,     // a Matrix3x4
  EndOfOps = 15,
};

struct TransformTrack {
  uint64_t key;
  // The op stream follows the key.
  const uint32_t* Ops() const { return reinterpret_cast<const uint32_t*>(this + 1); }
  uint32_t FirstWord() const { return *Ops(); }
  bool Inverted() const { return (key >> 63) != 0; }
};
static_assert(sizeof(TransformTrack) == 8);

inline constexpr uint64_t kTrackInverseFlag = uint64_t{1} << 63;

// Single-word forms: one op followed by EndOfOps nibbles, answered without
// decoding.
inline constexpr uint32_t kTrackWordIdentity = 0xFFFFFFFF;         // 12 bytes
inline constexpr uint32_t kTrackWordStaticMatrix = 0xFFFFFFFE;     // 60 bytes
inline constexpr uint32_t kTrackWordStaticTranslate = 0xFFFFFFFD;  // 28 bytes
inline constexpr uint32_t kTrackWordStaticScale = 0xFFFFFFFC;      // 28 bytes

// An op list is refused when an AimLevels op closes levels that no PushLevel
// opened (fewer than three open levels at its nesting). Records of kinds
// outside 1..14 are skipped.
bool TrackOpListIsWellFormed(const TrackOpRecord* records, uint32_t count);

// Packs a host op list into a new track; the byte size goes to *outSize (0
// on failure). With clip set the list is first reduced to [open, close].
// Null records count as an empty list; an empty list gives the identity.
// Null when the pool is exhausted or the list is refused (not well-formed).
TransformTrack* BuildTrack(const TrackOpRecord* records, uint32_t count, uint64_t* outSize, bool clip, float open,
                           float close);

// A single-word StaticMatrix track (60 bytes), or null with size 0.
TransformTrack* CreateStaticTrack(const Matrix3x4& matrix, uint64_t* outSize);

// A new track for the inverse transform; null for a null track or when the
// pool is exhausted. Streams holding look-at groups, and inverse tracks, are
// copied with the inverse flag flipped; others are rewritten with every op
// inverted, in reverse order.
TransformTrack* InvertTrack(const TransformTrack* track);

// Byte size: key, op words and payloads up to the word holding EndOfOps.
uint64_t GetTrackSize(const TransformTrack* track);

// The matrix of an op stream at a time; invert is the key's top bit.
void EvaluateTrack(const uint32_t* ops, float time, Matrix3x4* out, bool invert);

// The same through the process-wide table when it exists. Returns out. A null
// track gives the identity.
const Matrix3x4* EvaluateTrackCached(const TransformTrack* track, float time, Matrix3x4* out);

// The stored matrix of a static-matrix track, the identity for the identity
// form, otherwise EvaluateTrackCached. Returns out.
Matrix3x4* GetTransformAt(Matrix3x4* out, const TransformTrack* track, float time);

// For a single-word StaticScale, StaticTranslate or StaticMatrix track: true
// with its matrix; false and nothing written otherwise.
bool GetStaticTransform(const TransformTrack* track, Matrix3x4* out);

// The point (x, y, z, 1) transformed by the track at the time; w stays 1.
__m128 TransformPointAt(__m128 point, const TransformTrack* track, float time);

// Host op lists of the current frame: the three origin-offset translations
// are appended and the list is clipped to the frame's shutter. The forward
// (object-to-world) track, or, pooled, its inverse (world-to-object); the
// size is the forward track's. *level is raised, never lowered: to 4 when
// memory ran out (the result is then the identity, or null when no track
// could be had at all), to 2 for a refused op list (whose ops are then
// ignored).
TransformTrack* BuildTrackWithShutter(const TrackOpRecord* records, uint32_t count, uint64_t* outSize, int32_t* level);
TransformTrack* BuildPooledTrackWithShutter(const TrackOpRecord* records, uint32_t count, uint64_t* outSize,
                                            int32_t* level);

// --- Building blocks, exposed for tests -------------------------------------

// Reduces records[0..count) in place to the interval [open, close] (one
// instant when close <= open) and returns the new count: curves are cut to
// the interval, constant ones take their constant form, identities are
// dropped and static runs and static look-at groups are folded.
uint32_t ClipTrackToInterval(TrackOpRecord* records, uint32_t count, float open, float close);

// The static kind a kind folds into: scales to StaticScale, rotations to
// StaticMatrix, translations to StaticTranslate, 12..14 unchanged, every
// other value EndOfOps.
TrackOpKind GeneralTrackOp(int32_t kind);

// Rewrites a curve or static vector record as the target static kind, using
// the curve's P0 value; records already of that kind, StaticMatrix,
// PushLevel and AimLevels are left alone.
void SimplifyTrackOp(TrackOpRecord& record, TrackOpKind target);

// The inverse of rotation times scale: row j = (column j, -column j . t) / n_j
// with n_j the squared length of column j (1 when below 2^-20). Exact only
// when the columns are orthogonal.
Matrix3x4 InvertRotationScale(const Matrix3x4& m);

// The inverse of any invertible matrix (folded static ops are rarely rotation
// times scale); a nearly singular one falls back to InvertRotationScale.
// Inverse tracks and inverted StaticMatrix ops use this.
Matrix3x4 InvertMatrix3x4(const Matrix3x4& m);

// One direct-mapped entry: a tag of 0 marks it empty. The version is odd
// while a writer changes the entry, so that a reader never takes a matrix
// mixed from two writes. Readers copy the matrix while a writer may be
// changing it, so it is held as six 8-byte words (the bits of a Matrix3x4)
// that are read and written as atomics.
struct TrackValueEntry {
  uint64_t tag;
  uint32_t version;
  uint32_t lock;
  uint64_t matrix[6];
};
static_assert(sizeof(TrackValueEntry) == 64 && sizeof(TrackValueEntry::matrix) == sizeof(Matrix3x4));

struct TrackValueTable {
  TrackValueEntry* entries = nullptr;
  uint64_t count = 0;
  uint64_t mask = 0;
  uint32_t shift = 0;
};

extern TrackValueTable gTrackValueTable;

// Releases the table; for n > 0 commits the smallest power of two of entries
// not below n, zero-filled. When that fails no table exists and tracks are
// evaluated uncached.
void InitTrackCache(uint64_t n);
