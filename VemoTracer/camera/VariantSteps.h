#pragma once
// Steps the planar cameras' ray-batch variants have in common: generator
// draws, the ray times, the film and image-plane points, the wavelengths and
// the fields of a CameraRay that come straight from the sample. Each step
// sweeps whole groups of eight lanes where it can; the adaptation look-ups,
// the distortion map and the spectral warps go lane by lane.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "VemoTracer/camera/CameraSampleBlock.h"
#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/camera/CdfWarps.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ShadingContext.h"
#include "VemoTracer/film/AdaptationFilter.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/textures/iTexmap.h"
#include "VemoTracer/util/SpectralSetup.h"
#include "VemoTracer/util/TransformTrack.h"

namespace camsteps {

inline __m256 Load(const float* p) { return _mm256_load_ps(p); }
inline void Store(float* p, __m256 v) { _mm256_store_ps(p, v); }
inline __m256 Set(float v) { return _mm256_set1_ps(v); }

// Largest distortion-map coordinate kept, in image widths: far outside the
// image, yet small enough that the image-plane point's squared length, which
// the ray kernels form, stays finite.
constexpr float kMaxMapCoordinate = 1e6f;

// One DrawLaneUniform for four lanes at once; s0, s1 advance.
inline __m128 DrawFourLanes(__m256i& s0, __m256i& s1) {
  const __m256i z = _mm256_add_epi64(s0, s1);
  const __m256i t = _mm256_xor_si256(s0, s1);
  s0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_or_si256(_mm256_slli_epi64(s0, 55), _mm256_srli_epi64(s0, 9)), t),
                        _mm256_slli_epi64(t, 14));
  s1 = _mm256_or_si256(_mm256_slli_epi64(t, 36), _mm256_srli_epi64(t, 28));
  // Bits 9..31 of the low word under the exponent of 1.0.
  const __m256i lowWord = _mm256_and_si256(z, _mm256_set1_epi64x(0xffffffff));
  const __m256i bits = _mm256_or_si256(_mm256_srli_epi64(lowWord, 9), _mm256_set1_epi64x(0x3f800000));
  const __m256i low = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m128i packed = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bits, low));
  return _mm_sub_ps(_mm_castsi128_ps(packed), _mm_set1_ps(1.0f));
}

// K draws per lane, the k-th into dst[k], in rounds of four lanes; the last
// group of eight of each channel is cleared first, so lanes past the draws
// read 0.
template <int L, int K>
void DrawLanes(CameraSampleBlock<L>& b, int count, float* const (&dst)[K]) {
  if (count <= 0) return;
  const int last = 8 * (LaneGroups8(count) - 1);
  for (float* d : dst) Store(d + last, _mm256_setzero_ps());
  const int lanes = LanesRoundedTo4(count);
  for (int i = 0; i < lanes; i += 4) {
    __m256i s0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.rngState0 + i));
    __m256i s1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.rngState1 + i));
    for (float* d : dst) _mm_storeu_ps(d + i, DrawFourLanes(s0, s1));
    _mm256_store_si256(reinterpret_cast<__m256i*>(b.rngState0 + i), s0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b.rngState1 + i), s1);
  }
}

// One draw per lane into `channel`.
template <int L>
void DrawChannel(CameraSampleBlock<L>& b, int count, float* channel) {
  float* const dst[1] = {channel};
  DrawLanes(b, count, dst);
}

// Two draws per lane: the first into x, the second into y.
template <int L>
void DrawPair(CameraSampleBlock<L>& b, int count, float* x, float* y) {
  float* const dst[2] = {x, y};
  DrawLanes(b, count, dst);
}

// The ray times of a batch. Without a shutter interval (`blur` false) every
// ray is at the open instant; the lens stage reads it for an animated
// F-number. Otherwise the imposed time, or the sample (drawn when `drawn`)
// through the time adaptation (its weight into `weight`), `rawTime`, the
// shutter stage and the shutter interval. True when the times were sampled,
// i.e. `rawTime` holds them.
template <int L>
bool SampleRayTimes(CameraSampler& s, CameraSampleBlock<L>& b, int n, bool blur, bool drawn, uint8_t* weightValid) {
  const int groups = LaneGroups8(n);
  const float open = gFrame.ShutterOpen;
  if (!blur || b.fixedTimeFlag) {
    const __m256 t = Set(blur ? b.fixedTime : open);
    for (int g = 0; g < groups; ++g) Store(b.time + 8 * g, t);
    return false;
  }
  if (drawn) DrawChannel(b, n, b.time);
  if (const float* cells = s.GetFilm().TimeBins.Cdf) {
    if (groups > 0) Store(b.farDistance + 8 * (groups - 1), Set(1.0f));
    alignas(32) float table[8];
    for (int i = 0; i < n; ++i) {
      FilteredAdaptationCdf(cells, s.GetFilm().BinCellsX, s.GetFilm().BinCellsY, b.pixelX[i], b.pixelY[i], table);
      b.time[i] = WarpByTable8(b.time[i], &b.farDistance[i], table);
    }
    const __m256 one = Set(1.0f);
    for (int g = 0; g < groups; ++g) {
      const int i = 8 * g;
      const __m256 weight = _mm256_div_ps(one, Load(b.farDistance + i));
      Store(b.weight + i, *weightValid ? _mm256_mul_ps(Load(b.weight + i), weight) : weight);
    }
    *weightValid = 1;
  }
  for (int g = 0; g < groups; ++g) Store(b.rawTime + 8 * g, Load(b.time + 8 * g));
  RunShutterStage(s, b, n, weightValid);
  if (!(open == 0.0f && gFrame.ShutterLength == 1.0f)) {
    const __m256 o = Set(open), len = Set(gFrame.ShutterLength);
    for (int g = 0; g < groups; ++g) Store(b.time + 8 * g, _mm256_fmadd_ps(len, Load(b.time + 8 * g), o));
  }
  return true;
}

// A map coordinate that can reach traversal: negative and NaN give 0.
inline float SanitizeMapCoordinate(float v) { return v > 0.0f ? std::fmin(v, kMaxMapCoordinate) : 0.0f; }

// The image-plane geometry of a camera: the point of film (0, 0) and the
// signed size, x and y.
struct ImagePlane {
  const float* origin;
  const float* extent;
};

// The film position (`sampleU`, `sampleV`) from the pixel corner and the
// jitter in `lensX`, `lensY` (spread about `spreadOffset`), then the
// image-plane point (`originX`, `originY`), through the radial or map
// distortion when it is active. `shiftX`, when given, moves the point in x
// (a per-lane stereo shift). With distortion `lensX`, `lensY` keep the
// distorted film point.
template <int L>
void FilmPoints(const CameraSampler& s, CameraSampleBlock<L>& b, int n, const ImagePlane& plane, float spreadOffset,
                const float* shiftX, ShadingContext& context) {
  const int groups = LaneGroups8(n);
  const __m256 spread = Set(gFrame.SpreadAA), offset = Set(spreadOffset);
  const __m256 invW = Load(s.Projection.L.InverseFullSize[0]), invH = Load(s.Projection.L.InverseFullSize[1]);
  for (int g = 0; g < groups; ++g) {
    const int i = 8 * g;
    Store(b.sampleU + i,
          _mm256_fmadd_ps(_mm256_fmadd_ps(spread, Load(b.lensX + i), offset), invW, Load(b.pixelCornerU + i)));
    Store(b.sampleV + i,
          _mm256_fmadd_ps(_mm256_fmadd_ps(spread, Load(b.lensY + i), offset), invH, Load(b.pixelCornerV + i)));
  }
  const float* srcU = b.sampleU;
  const float* srcV = b.sampleV;
  if (s.Projection.DistortionActive) {
    srcU = b.lensX, srcV = b.lensY;
    if (const iTexmap* map = s.DistortionMap) {
      std::memcpy(b.lensX, b.sampleU, sizeof(float) * 8 * groups);
      std::memcpy(b.lensY, b.sampleV, sizeof(float) * 8 * groups);
      alignas(32) float value[8];
      for (int i = 0; i < n; ++i) {
        context.uvw[0].x = b.lensX[i];
        context.uvw[0].y = b.lensY[i];
        context.uvw[0].z = 0.0f;
        context.uvw[0].w = 0.0f;
        map->Evaluate(value, context);
        b.lensX[i] = SanitizeMapCoordinate(value[0]);
        b.lensY[i] = SanitizeMapCoordinate(value[1]);
      }
    } else {
      // Radial: p, q in [-1, 1] about the centre, scaled by 1 - k r^2.
      const __m256 one = Set(1.0f), half = Set(0.5f), two = Set(2.0f);
      const __m256 k = Load(s.Projection.L.Distortion);
      for (int g = 0; g < groups; ++g) {
        const int i = 8 * g;
        const __m256 u = Load(b.sampleU + i), v = Load(b.sampleV + i);
        const __m256 p = _mm256_fmsub_ps(two, u, one), q = _mm256_fmsub_ps(two, v, one);
        const __m256 r2 = _mm256_fmadd_ps(p, p, _mm256_mul_ps(q, q));
        const __m256 sc = _mm256_mul_ps(half, _mm256_fnmadd_ps(k, r2, one));
        Store(b.lensX + i, _mm256_fmadd_ps(p, sc, half));
        Store(b.lensY + i, _mm256_fmadd_ps(q, sc, half));
      }
    }
  }
  const __m256 ox = Set(plane.origin[0]), oy = Set(plane.origin[1]);
  const __m256 ex = Set(plane.extent[0]), ey = Set(plane.extent[1]);
  for (int g = 0; g < groups; ++g) {
    const int i = 8 * g;
    const __m256 x0 = shiftX ? _mm256_add_ps(ox, Load(shiftX + i)) : ox;
    Store(b.originX + i, _mm256_fmadd_ps(ex, Load(srcU + i), x0));
    Store(b.originY + i, _mm256_fmadd_ps(ey, Load(srcV + i), oy));
  }
}

// The eight wavelengths of each sample: the imposed ones, or eight strata
// from the sample (drawn when `drawn`), through the spectrum adaptation and
// the frame's importance table (uniform without one), with their weights in
// `spectralWeights`. True when the weights were written.
template <int L>
bool SampleWavelengths(const CameraSampler& s, CameraSampleBlock<L>& b, int n, bool drawn) {
  if (b.fixedWavelengthFlag) {
    for (int i = 0; i < n; ++i) {
      std::memcpy(b.wavelengthSamples + 8 * i, b.fixedWavelengths, sizeof b.fixedWavelengths);
      std::memcpy(b.wavelengthPositions + 8 * i, b.fixedWavelengths, sizeof b.fixedWavelengths);
    }
    return false;
  }
  if (drawn) DrawChannel(b, n, b.wavelengthU);
  const float* importance = gFrame.SpectralTable ? gFrame.SpectralTable->importance : UniformCdf256();
  const float* cells = s.GetFilm().SpectralBins.Cdf;
  const __m256 steps = _mm256_setr_ps(0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f);
  const __m256 one = Set(1.0f), zero = _mm256_setzero_ps();
  alignas(32) float table[8], adapted[8], density[8];
  for (int i = 0; i < n; ++i) {
    float* samples = b.wavelengthSamples + 8 * i;
    const __m256 u = _mm256_add_ps(Set(b.wavelengthU[i]), steps);
    __m256 frac = _mm256_sub_ps(u, _mm256_floor_ps(u));
    // A sum that rounds up to 1 wraps to 0, keeping every sample in [0, 1).
    frac = _mm256_and_ps(_mm256_cmp_ps(frac, one, _CMP_LT_OQ), frac);
    Store(samples, frac);
    __m256 da = one;
    if (cells) {
      FilteredAdaptationCdf(cells, s.GetFilm().BinCellsX, s.GetFilm().BinCellsY, b.pixelX[i], b.pixelY[i], table);
      for (int k = 0; k < 8; ++k) samples[k] = WarpByTable8(samples[k], adapted + k, table);
      da = Load(adapted);
    }
    WarpByCdf256(importance, b.wavelengthPositions + 8 * i, samples, density);
    // A density that is not positive (or not a number) gives weight 0.
    const __m256 d = _mm256_mul_ps(Load(density), da);
    const __m256 ok = _mm256_cmp_ps(d, zero, _CMP_GT_OQ);
    Store(b.spectralWeights + 8 * i, _mm256_and_ps(ok, _mm256_div_ps(one, d)));
  }
  return true;
}

// What the batch's stages left for the output step.
struct BatchState {
  uint8_t weightValid = 0;
  uint8_t lensWeightValid = 0;
  bool spectral = false;      // the frame is spectral
  bool spectralDone = false;  // `spectralWeights` written
  bool pattern = false;       // pattern samples: the ray carries the blue-noise words
  bool dof = false;           // `lensU`, `lensV` hold the lens point
};

// A sample whose time, lens or every spectral weight is 0 makes no ray.
template <int L>
inline bool SampleDropped(const CameraSampleBlock<L>& b, int i, const BatchState& st) {
  if (st.weightValid && b.weight[i] == 0.0f) return true;
  if (st.lensWeightValid && b.lensWeight[i] == 0.0f) return true;
  if (st.spectralDone) {
    const __m256 w = Load(b.spectralWeights + 8 * i);
    if (_mm256_movemask_ps(_mm256_cmp_ps(w, _mm256_setzero_ps(), _CMP_NEQ_UQ)) == 0) return true;
  }
  return false;
}

// The fields of sample i's ray that come straight from the sample: the
// camera writes the geometry, time, extent, film target and stereo fields.
template <int L>
inline void WriteSampleFields(CameraRay& r, const CameraSampleBlock<L>& b, int i, int32_t bucketIndex,
                              const BatchState& st) {
  if (st.spectral) {
    std::memcpy(r.wavelengthSamples, b.wavelengthSamples + 8 * i, sizeof r.wavelengthSamples);
    std::memcpy(r.wavelengthPositions, b.wavelengthPositions + 8 * i, sizeof r.wavelengthPositions);
  } else {
    std::memset(r.wavelengthSamples, 0, sizeof r.wavelengthSamples);
    std::memset(r.wavelengthPositions, 0, sizeof r.wavelengthPositions);
  }
  r.auxWord = 0;
  r.lensPoint[0] = st.dof ? b.lensU[i] : 0.0f;
  r.lensPoint[1] = st.dof ? b.lensV[i] : 0.0f;
  for (float& c : r.throughput) c = 1.0f;
  r.rngState[0] = b.rngState0[i];
  r.rngState[1] = b.rngState1[i];
  r.pathState.Reset();
  if (st.pattern) {
    r.pathState.blueNoisePixel = (b.pixelY[i] % 128) * 128 + (b.pixelX[i] % 128);
    r.pathState.blueNoiseDimension = 0;
    r.pathState.blueNoiseSample = b.sampleIndex[i];
  }
  r.rngStartState[0] = b.rngStartState0[i];
  r.rngStartState[1] = b.rngStartState1[i];
  if (st.spectralDone)
    std::memcpy(r.spectralWeights, b.spectralWeights + 8 * i, sizeof r.spectralWeights);
  else
    for (float& c : r.spectralWeights) c = 1.0f;
  r.filmU = b.sampleU[i];
  r.filmV = b.sampleV[i];
  r.bucketIndex = static_cast<uint16_t>(bucketIndex);
  r.pixelCol = b.pixelX[i];
  r.pixelRow = b.pixelY[i];
  r.sampleScale = 1.0f;
  r.timeWeight = st.weightValid ? b.weight[i] : 1.0f;
  r.lensTransmission = st.lensWeightValid ? b.lensWeight[i] : 1.0f;
}

// out = m (v, w) for the three rows: w 1 for a point, 0 for a vector.
inline void Transform3x4(const Matrix3x4& m, const float* v, float w, float* out) {
  for (int r = 0; r < 3; ++r) out[r] = m.m[r][0] * v[0] + m.m[r][1] * v[1] + m.m[r][2] * v[2] + m.m[r][3] * w;
}

}  // namespace camsteps
