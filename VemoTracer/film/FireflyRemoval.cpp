#include "VemoTracer/film/FireflyRemoval.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/ReconstructionFilter.h"
#include "VemoTracer/film/SampleHandIn.h"
#include "shared/records/RenderSettings.h"

namespace {

constexpr uint32_t kLocked = 0xFFFFFFFFu;
// The summed weight a pixel needs before its brightest samples are judged.
constexpr float kMinimumWeight = 16.0f;

struct Vec4 {
  float v[4];
};

inline Vec4 Zero4() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }

// Loads n lanes that other threads may be writing; true when none holds the
// lock pattern.
inline bool LoadLanes(const void* base, uint64_t firstLane, int n, float* out) {
  const auto* lanes = static_cast<const uint32_t*>(base) + firstLane;
  bool clean = true;
  for (int i = 0; i < n; ++i) {
    const uint32_t bits = __atomic_load_n(lanes + i, __ATOMIC_RELAXED);
    clean &= bits != kLocked;
    out[i] = std::bit_cast<float>(bits);
  }
  return clean;
}

// A pixel of a 16-byte film buffer; absent or being written reads as zero.
inline Vec4 LoadPixel(const void* buffer, uint64_t index) {
  Vec4 p = Zero4();
  if (buffer && !LoadLanes(buffer, index * 4, 4, p.v)) p = Zero4();
  return p;
}

inline Vec4 Add(const Vec4& a, const Vec4& b) {
  return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
}
inline Vec4 Sub(const Vec4& a, const Vec4& b) {
  return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
}
inline Vec4 Scale(const Vec4& a, float f) { return {{a.v[0] * f, a.v[1] * f, a.v[2] * f, a.v[3] * f}}; }
inline Vec4 Mul(const Vec4& a, const Vec4& b) {
  return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}};
}
// The pixel's mean colour, or the sums themselves without weight.
inline Vec4 Mean(const Vec4& a) { return a.v[3] > 0.0f ? Scale(a, 1.0f / a.v[3]) : a; }
inline bool AnyColourAbove(const Vec4& a, const Vec4& t) {
  return a.v[0] > t.v[0] || a.v[1] > t.v[1] || a.v[2] > t.v[2];
}
// The threshold c x reference. A negative reference (a pixel darkened by the
// negative lobes of a neighbour's bright sample) would turn the test around
// and make every kept sample stand out, so it counts as black.
inline Vec4 Threshold(const Vec4& reference, float c) {
  Vec4 t;
  for (int k = 0; k < 4; ++k) t.v[k] = c * std::fmax(reference.v[k], 0.0f);
  return t;
}
inline bool IsZero(const Vec4& a) { return a.v[0] == 0.0f && a.v[1] == 0.0f && a.v[2] == 0.0f && a.v[3] == 0.0f; }

// A kept sample of a top-sample record: its colour (weight in lane 3) and
// film position; an entry being written reads as zero.
struct KeptSample {
  Vec4 colour;
  float u, v;
};

template <int E>
void LoadKept(const void* records, uint64_t pixel, KeptSample (&out)[E]) {
  constexpr uint64_t kFloats = 6 * E;
  const uint64_t base = pixel * kFloats;
  for (int i = 0; i < E; ++i) {
    float pos[2];
    const bool colourClean = LoadLanes(records, base + 4 * uint64_t(i), 4, out[i].colour.v);
    const bool positionClean = LoadLanes(records, base + 4 * E + 2 * uint64_t(i), 2, pos);
    if (colourClean && positionClean) {
      out[i].u = pos[0];
      out[i].v = pos[1];
    } else {
      out[i] = {Zero4(), 0.0f, 0.0f};
    }
  }
}

// Walks the bucket's pixels in list order, skipping those off the film.
template <class Visit>
void ForEachBucketPixel(const Film& film, const Bucket& bucket, Visit&& visit) {
  if (!film.Buckets.PixelOrder) return;
  for (uint32_t m = 0; m < film.Buckets.PixelsPerBucket; ++m) {
    const BucketPixel& e = film.Buckets.PixelOrder[m];
    const int64_t x = int64_t{bucket.X} + e.X, y = int64_t{bucket.Y} + e.Y;
    if (x < 0 || y < 0 || x >= film.FilmWidth || y >= film.FilmHeight) continue;
    visit(static_cast<int32_t>(x), static_cast<int32_t>(y));
  }
}

const Bucket* BucketOf(const Film& film, uint32_t bucketIndex) {
  if (!film.Buckets.Table || bucketIndex >= film.Buckets.Count) return nullptr;
  return &film.Buckets.Table[bucketIndex];
}

void RemoveKept(const Film& film, void* buffer, const KeptSample& s, int32_t x, int32_t y, const Bucket& bucket) {
  if (IsZero(s.colour)) return;  // nothing was added
  const float negated[4] = {-s.colour.v[0], -s.colour.v[1], -s.colour.v[2], -s.colour.v[3]};
  SplatColorBucket(film, buffer, s.u, s.v, negated, x, y, bucket);
}

}  // namespace

float FireflyFactor(float level) {
  if (!(level >= 0.0f)) return -1.0f;
  return 3.0f * (1.0f - std::fmin(level, 1.0f));
}

float OwnPixelTapWeight(const Film& film, float u, float v, int32_t x, int32_t y) {
  // The same taps as the hand-in spread the sample with.
  FilterTaps local;
  const FilterTaps* taps;
  int64_t anchorX, anchorY;
  if (!SampleTaps(film, u, v, x, y, false, false, local, taps, anchorX, anchorY)) return 0.0f;
  const int64_t k = int64_t{x} + film.RegionX - anchorX + 3;
  const int64_t j = int64_t{y} + film.RegionY - anchorY + 3;
  if (k < 0 || k > 7 || j < 0 || j > 7) return 0.0f;
  return taps->weights[j][k];
}

void RemovePrimaryFireflies(Film& film, void* fireflyBuffer, int32_t channel, uint32_t bucketIndex, bool firstEye) {
  const FilmChannel* ch = film.Channel(channel);
  const Bucket* bucket = BucketOf(film, bucketIndex);
  const float c = FireflyFactor(gSettings.RemoveFireFlies);
  if (!ch || !ch->HasTopSamples || ch->BytesPerPixel != 16 || !bucket || !fireflyBuffer || c < 0.0f) return;
  const int32_t eye = firstEye ? 0 : 1;
  const void* records = ch->TopSamples2[eye];
  if (!records) return;
  const void* half0 = ch->PrimaryBuffers[2 * eye].Data;
  const void* half1 = ch->PrimaryBuffers[2 * eye + 1].Data;

  ForEachBucketPixel(film, *bucket, [&](int32_t x, int32_t y) {
    const uint64_t index = film.PixelIndex(x, y);
    const Vec4 S = Add(LoadPixel(half0, index), LoadPixel(half1, index));
    if (!(S.v[3] >= kMinimumWeight)) return;
    KeptSample s[2];
    LoadKept<2>(records, uint64_t(y) * uint64_t(film.FilmWidth) + uint64_t(x), s);
    // Each sample's share of this pixel, with the taps it was added with.
    const Vec4 c0 = Scale(s[0].colour, OwnPixelTapWeight(film, s[0].u, s[0].v, x, y));
    const Vec4 c1 = Scale(s[1].colour, OwnPixelTapWeight(film, s[1].u, s[1].v, x, y));
    const Vec4 T = Threshold(Mean(Sub(S, Add(c0, c1))), c);
    const bool remove0 = AnyColourAbove(Mean(Sub(S, c1)), T);
    const bool remove1 = AnyColourAbove(Mean(Sub(S, c0)), T);
    if (remove0) RemoveKept(film, fireflyBuffer, s[0], x, y, *bucket);
    if (remove1) RemoveKept(film, fireflyBuffer, s[1], x, y, *bucket);
  });
}

void RemoveCausticFireflies(Film& film, void* fireflyBuffer, int32_t channel, uint32_t bucketIndex, bool firstEye) {
  const FilmChannel* ch = film.Channel(channel);
  const Bucket* bucket = BucketOf(film, bucketIndex);
  const float c = FireflyFactor(gSettings.RemoveFireFlies);
  if (!ch || !ch->HasTopSamples || ch->BytesPerPixel != 16 || !bucket || !fireflyBuffer || c < 0.0f) return;
  const int32_t eye = firstEye ? 0 : 1;
  const void* half0 = ch->CausticBuffers[2 * eye].Data;
  const void* half1 = ch->CausticBuffers[2 * eye + 1].Data;
  const void* records = ch->TopSamples4[eye];
  if (!half0 || !records) return;

  const uint64_t paths = film.Paths();
  const float n = paths > 0 ? 1.0f / static_cast<float>(paths) : 0.0f;
  const Vec4 N = {{n, n, n, 1.0f}};

  ForEachBucketPixel(film, *bucket, [&](int32_t x, int32_t y) {
    const uint64_t index = film.PixelIndex(x, y);
    const Vec4 S = Mul(Add(LoadPixel(half0, index), LoadPixel(half1, index)), N);
    if (!(S.v[3] >= 0.0f)) return;
    KeptSample s[4];
    LoadKept<4>(records, uint64_t(y) * uint64_t(film.FilmWidth) + uint64_t(x), s);
    Vec4 share[4];
    Vec4 all = Zero4();
    for (int i = 0; i < 4; ++i) {
      share[i] = Mul(Scale(s[i].colour, OwnPixelTapWeight(film, s[i].u, s[i].v, x, y)), N);
      all = Add(all, share[i]);
    }
    const Vec4 T = Threshold(Sub(S, all), c);
    bool remove[4];
    for (int i = 0; i < 4; ++i) {
      // The pixel with s_i as the only one of its kept splats.
      Vec4 others = Zero4();
      for (int j = 0; j < 4; ++j)
        if (j != i) others = Add(others, share[j]);
      remove[i] = AnyColourAbove(Sub(S, others), T);
    }
    for (int i = 0; i < 4; ++i)
      if (remove[i]) RemoveKept(film, fireflyBuffer, s[i], x, y, *bucket);
  });
}
