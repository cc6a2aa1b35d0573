// The perspective ray-batch variants: one chain of stages over the sample
// block (time samples and adaptation, shutter, focal values, axis shift,
// jitter, film-plane point with distortion, lens, wavelengths, finishing),
// then one CameraRay per surviving sample. The variant (shutter open or
// empty, pattern or drawn samples), the focal form and the kernels are chosen
// once per batch; per-ray work is limited to the adaptation look-ups, the
// distortion map, the per-lane spectral warps and the output step.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VemoTracer/camera/AdaptationFilter.h"
#include "VemoTracer/camera/CameraSampler_Perspective.h"
#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/camera/CdfWarps.h"
#include "VemoTracer/camera/PerspectiveKernels.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/render/ShadingContext.h"
#include "VemoTracer/scene/FrameContext.h"
#include "VemoTracer/textures/iTexmap.h"
#include "VemoTracer/util/SpectralSetup.h"

namespace {

inline __m256 Load(const float* p) { return _mm256_load_ps(p); }
inline void Store(float* p, __m256 v) { _mm256_store_ps(p, v); }
inline __m256 Set(float v) { return _mm256_set1_ps(v); }

// One draw per lane into `dst` from each lane's generator, in rounds of four
// lanes; the last partial group is zeroed first.
template <int L>
void DrawChannel(CameraSampleBlock<L>& b, int count, float* dst) {
  if (count <= 0) return;
  Store(dst + (((count - 1) >> 3) << 3), _mm256_setzero_ps());
  const int lanes = LanesRoundedTo4(count);
  const __m256i one = _mm256_set1_epi64x(0x3f800000);
  const __m256i low = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  for (int i = 0; i < lanes; i += 4) {
    __m256i s0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.rngState0 + i));
    __m256i s1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b.rngState1 + i));
    const __m256i z = _mm256_add_epi64(s0, s1);
    const __m256i t = _mm256_xor_si256(s0, s1);
    s0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_or_si256(_mm256_slli_epi64(s0, 55), _mm256_srli_epi64(s0, 9)), t),
                          _mm256_slli_epi64(t, 14));
    s1 = _mm256_or_si256(_mm256_slli_epi64(t, 36), _mm256_srli_epi64(t, 28));
    const __m256i lowWord = _mm256_and_si256(z, _mm256_set1_epi64x(0xffffffff));
    const __m256i bits = _mm256_or_si256(_mm256_srli_epi64(lowWord, 9), one);
    const __m128i packed = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bits, low));
    _mm_storeu_ps(dst + i, _mm_sub_ps(_mm_castsi128_ps(packed), _mm_set1_ps(1.0f)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(b.rngState0 + i), s0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b.rngState1 + i), s1);
  }
}


// A distortion map's coordinate: negative values and NaN become 0, so no
// ray leaves the camera with a non-finite film point.
inline float DistortionCoordinate(float v) { return v > 0.0f ? v : 0.0f; }

inline void Normalize3(float* a) {
  const float l2 = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
  if (l2 > 0.0f) {
    const float r = 1.0f / std::sqrt(l2);
    a[0] *= r, a[1] *= r, a[2] *= r;
  }
}

inline void Transform(const Matrix3x4& m, const float* v, float w, float* out) {
  for (int r = 0; r < 3; ++r) out[r] = m.m[r][0] * v[0] + m.m[r][1] * v[1] + m.m[r][2] * v[2] + m.m[r][3] * w;
  out[3] = w;
}

template <int L, RayFocal kFocal, RayTiming kTiming>
void RunLensKernel(const CameraSampler_Perspective& s, CameraSampleBlock<L>& b, int n, uint8_t* lensWeightValid) {
  if (s.Lens.CatEyeActive)
    PerspectiveRaysLens<L, kFocal, kTiming, RayCatEye::CatEye>(s, b, n, lensWeightValid);
  else
    PerspectiveRaysLens<L, kFocal, kTiming, RayCatEye::Plain>(s, b, n, lensWeightValid);
}

template <int L, bool kOpen, bool kDraw>
int32_t RunChain(CameraSampler_Perspective& s, CameraSampleBlock<L>& b, int32_t bucketIndex, CameraRay* out,
                 int32_t count, int32_t eye, ShadingContext& context, const Matrix3x4* transformOverride,
                 bool pixelCone) {
  constexpr RayTiming kTiming = kOpen ? RayTiming::Blur : RayTiming::NoBlur;
  const int n = std::clamp<int32_t>(count, 0, L);
  const int groups = LaneGroups8(n);
  uint8_t weightValid = 0, lensWeightValid = 0;
  bool focalFilled = false, rayBuilt = false, spectralDone = false, stereoShiftDone = false;
  const bool spectralMode = gFrame.SpectralMode != 0;
  const bool perRayFocal = s.Focal.FocalMode != kFocalFixed;
  const float shutterOpen = gFrame.ShutterOpen;

  for (int g = 0; g < groups; ++g) Store(b.rawTime + 8 * g, _mm256_setzero_ps());

  // 1-4: time samples, adaptation, shutter and the shutter interval.
  if constexpr (kOpen) {
    if (b.fixedTimeFlag) {
      for (int j = 0; j < 8; ++j) b.time[j] = b.fixedTime;
    } else {
      if constexpr (kDraw) DrawChannel(b, n, b.time);
      for (int g = 0; g < groups; ++g) Store(b.rawTime + 8 * g, Load(b.time + 8 * g));
      const float* cells = static_cast<const float*>(s.TimeAdaptation[2]);
      if (cells) {
        if (groups > 0) Store(b.farDistance + 8 * (groups - 1), Set(1.0f));
        alignas(32) float table[8];
        for (int i = 0; i < n; ++i) {
          FilteredAdaptationCdf(cells, s.BlockColumns, s.BlockRows, b.pixelX[i], b.pixelY[i], table);
          float density;
          b.time[i] = WarpByTable8(b.time[i], &density, table);
          b.farDistance[i] = density;
        }
        for (int g = 0; g < groups; ++g) {
          Store(b.weight + 8 * g, _mm256_div_ps(Set(1.0f), Load(b.farDistance + 8 * g)));
          Store(b.rawTime + 8 * g, Load(b.time + 8 * g));
        }
        weightValid = 1;
      }
      RunShutterStage(s, b, n, &weightValid);
      if (!(shutterOpen == 0.0f && gFrame.ShutterLength == 1.0f)) {
        const __m256 a = Set(shutterOpen), d = Set(gFrame.ShutterLength);
        for (int g = 0; g < groups; ++g) Store(b.time + 8 * g, _mm256_fmadd_ps(d, Load(b.time + 8 * g), a));
      }
    }
  } else {
    // Every ray lives at the shutter-open instant; stages that read `time`
    // (an animated F-number) see that instant too.
    for (int g = 0; g < groups; ++g) Store(b.time + 8 * g, Set(shutterOpen));
  }

  // 5: focal values.
  if (perRayFocal) {
    if constexpr (kOpen)
      EvaluateTimeCurveBatch(s, b, n, s.FovXCurve);
    else
      FillFixedCurveValue(s, b, n, s.FovXCurve);
    focalFilled = true;
  }

  // 6: axis-shift stereo.
  if (eye != 0 && s.Stereo.StereoType == 3) {
    if (perRayFocal)
      PerspectiveRaysAxisShift<L, RayFocal::TimeCurve, kTiming>(s, b, n, eye == 2);
    else
      PerspectiveRaysAxisShift<L, RayFocal::Fixed, kTiming>(s, b, n, eye == 2);
    stereoShiftDone = true;
  }

  // 7: jitter.
  if constexpr (kDraw) {
    DrawChannel(b, n, b.lensX);
    DrawChannel(b, n, b.lensY);
  }

  // 8: film-plane point.
  {
    const float spread = gFrame.SpreadAA;
    const __m256 g8 = Set(spread), h8 = Set(0.5f - 0.5f * spread);
    const __m256 iw = Load(s.Projection.L.InverseFullSize[0]), ih = Load(s.Projection.L.InverseFullSize[1]);
    const __m256 ox = Set(s.ImagePlaneOrigin[0]), oy = Set(s.ImagePlaneOrigin[1]);
    const __m256 ex = Set(s.ImagePlaneExtent[0]), ey = Set(s.ImagePlaneExtent[1]);
    const bool distort = s.Projection.DistortionActive != 0;
    for (int g = 0; g < groups; ++g) {
      const int i = 8 * g;
      const __m256 x = _mm256_fmadd_ps(_mm256_fmadd_ps(g8, Load(b.lensX + i), h8), iw, Load(b.pixelCornerU + i));
      const __m256 y = _mm256_fmadd_ps(_mm256_fmadd_ps(g8, Load(b.lensY + i), h8), ih, Load(b.pixelCornerV + i));
      Store(b.sampleU + i, x);
      Store(b.sampleV + i, y);
      if (distort) {
        Store(b.lensX + i, x);
        Store(b.lensY + i, y);
      } else {
        const __m256 shift = stereoShiftDone ? Load(b.stereoShiftX + i) : _mm256_setzero_ps();
        Store(b.originX + i, _mm256_fmadd_ps(ex, x, _mm256_add_ps(ox, shift)));
        Store(b.originY + i, _mm256_fmadd_ps(ey, y, oy));
      }
    }
    if (distort) {
      const iTexmap* map = s.DistortionMap;
      if (map) {
        alignas(32) float value[8];
        for (int i = 0; i < n; ++i) {
          context.TexCoord[0][0] = b.lensX[i];
          context.TexCoord[0][1] = b.lensY[i];
          context.TexCoord[0][2] = context.TexCoord[0][3] = 0.0f;
          map->Evaluate(value, context);
          b.lensX[i] = DistortionCoordinate(value[0]);
          b.lensY[i] = DistortionCoordinate(value[1]);
        }
      }
      const __m256 k = Load(s.Projection.L.Distortion);
      const __m256 half = Set(0.5f), one = Set(1.0f);
      for (int g = 0; g < groups; ++g) {
        const int i = 8 * g;
        __m256 u = Load(b.lensX + i), v = Load(b.lensY + i);
        if (!map) {
          // Radial: p, q in [-1, 1] about the centre, scaled by 1 - k r^2.
          const __m256 p = _mm256_fmsub_ps(Set(2.0f), u, one), q = _mm256_fmsub_ps(Set(2.0f), v, one);
          const __m256 f = _mm256_fnmadd_ps(k, _mm256_fmadd_ps(p, p, _mm256_mul_ps(q, q)), one);
          u = _mm256_fmadd_ps(_mm256_mul_ps(half, p), f, half);
          v = _mm256_fmadd_ps(_mm256_mul_ps(half, q), f, half);
        }
        const __m256 shift = stereoShiftDone ? Load(b.stereoShiftX + i) : _mm256_setzero_ps();
        Store(b.originX + i, _mm256_fmadd_ps(ex, u, _mm256_add_ps(ox, shift)));
        Store(b.originY + i, _mm256_fmadd_ps(ey, v, oy));
      }
    }
  }

  // 9: depth of field.
  if (s.Lens.DofActive) {
    constexpr LensSampleSource kSource = kDraw ? LensSampleSource::Generator : LensSampleSource::Pattern;
    if (perRayFocal) {
      RunLensStage<L, kSource, LensFocalSource::PerRay>(s, b, n, &lensWeightValid, context);
      RunLensKernel<L, RayFocal::TimeCurve, kTiming>(s, b, n, &lensWeightValid);
    } else {
      RunLensStage<L, kSource, LensFocalSource::Fixed>(s, b, n, &lensWeightValid, context);
      RunLensKernel<L, RayFocal::Fixed, kTiming>(s, b, n, &lensWeightValid);
    }
    rayBuilt = true;
    std::memcpy(b.lensU, b.originX, sizeof(float) * n);
    std::memcpy(b.lensV, b.originY, sizeof(float) * n);
  }

  // 10: wavelengths.
  if (spectralMode) {
    if (b.fixedWavelengthFlag) {
      std::memcpy(b.wavelengthSamples, b.fixedWavelengths, sizeof b.fixedWavelengths);
      std::memcpy(b.wavelengthPositions, b.fixedWavelengths, sizeof b.fixedWavelengths);
    } else {
      if constexpr (kDraw) DrawChannel(b, n, b.wavelengthU);
      const float* importance = gFrame.SpectralTable ? gFrame.SpectralTable->importance : UniformCdf256();
      const float* cells = static_cast<const float*>(s.SpectrumAdaptation[2]);
      const __m256 steps = _mm256_setr_ps(0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f);
      alignas(32) float table[8], densA[8], densB[8];
      for (int i = 0; i < n; ++i) {
        float* samples = b.wavelengthSamples + 8 * i;
        const __m256 u = _mm256_add_ps(Set(b.wavelengthU[i]), steps);
        __m256 frac = _mm256_sub_ps(u, _mm256_floor_ps(u));
        // A sum that rounds up to 1 wraps to 0, keeping every sample in [0, 1).
        frac = _mm256_and_ps(_mm256_cmp_ps(frac, Set(1.0f), _CMP_LT_OQ), frac);
        Store(samples, frac);
        __m256 da = Set(1.0f);
        if (cells) {
          FilteredAdaptationCdf(cells, s.BlockColumns, s.BlockRows, b.pixelX[i], b.pixelY[i], table);
          for (int k = 0; k < 8; ++k) samples[k] = WarpByTable8(samples[k], densA + k, table);
          da = Load(densA);
        }
        WarpByCdf256(importance, b.wavelengthPositions + 8 * i, samples, densB);
        Store(b.spectralWeights + 8 * i, _mm256_div_ps(Set(1.0f), _mm256_mul_ps(da, Load(densB))));
      }
      spectralDone = true;
    }
  }

  // 11: finishing. Stereo lens rays are normalised here too (unclipped: the
  // eye step clips them), so both eyes carry unit directions.
  if (eye == 0 || rayBuilt) {
    const bool clip = eye == 0 && s.Projection.ClipActive != 0;
    if (rayBuilt)
      PerspectiveRaysLensRange(s, b, n, clip);
    else if (perRayFocal)
      PerspectiveRaysPinhole<L, RayFocal::TimeCurve>(s, b, n);
    else
      PerspectiveRaysPinhole<L, RayFocal::Fixed>(s, b, n);
    rayBuilt = true;
  }

  // 12: output.
  const bool clipOn = s.Projection.ClipActive != 0;
  const float nearPlane = s.Projection.NearPlane, farPlane = s.Projection.FarPlane;
  const float spreadX = s.PixelSpreadVecX[0], spreadY = s.PixelSpreadVecY[1];
  const uint8_t target = static_cast<uint8_t>((s.PassIndex & 1) | (eye == 2 ? 2 : 0));
  const bool blueNoise = !kDraw;
  const bool cone = L == kPixelBatchLanes || pixelCone;
  const Matrix3x4* fixedM = nullptr;
  if (L == kPixelBatchLanes && transformOverride)
    fixedM = transformOverride;
  else if (s.Projection.CameraTrackStatic)
    fixedM = &s.Projection.CameraMatrix;
  int written = 0;
  for (int i = 0; i < n; ++i) {
    if (weightValid && b.weight[i] == 0.0f) continue;
    if (lensWeightValid && b.lensWeight[i] == 0.0f) continue;
    if (spectralDone) {
      const __m256 w = Load(b.spectralWeights + 8 * i);
      if (_mm256_movemask_ps(_mm256_cmp_ps(w, _mm256_setzero_ps(), _CMP_NEQ_UQ)) == 0) continue;
    }
    const float t = kOpen ? b.time[i] : shutterOpen;
    const float focal = focalFilled ? b.focalValue[i] : s.Focal.FocalScale;
    alignas(16) float o[4] = {0, 0, 0, 1}, d[4] = {0, 0, 0, 0}, p[4] = {0, 0, 0, 1};
    alignas(16) float dX[4] = {0, 0, 0, 0}, dY[4] = {0, 0, 0, 0};
    float nearOff = 0.0f;
    if (rayBuilt) {
      o[0] = b.originX[i], o[1] = b.originY[i], o[2] = b.originZ[i];
      d[0] = b.dirX[i], d[1] = b.dirY[i], d[2] = b.dirZ[i];
      dX[0] = b.diffDirX[i], dX[1] = b.dirY[i], dX[2] = b.dirZ[i];
      dY[0] = b.dirX[i], dY[1] = b.diffDirY[i], dY[2] = b.dirZ[i];
      Normalize3(dX);
      Normalize3(dY);
      p[0] = b.lensPointX[i], p[1] = b.lensPointY[i];
      if (eye == 0 && clipOn) nearOff = b.nearDistance[i];
    } else {
      const float v[3] = {b.originX[i], b.originY[i], -focal};
      for (int k = 0; k < 3; ++k) d[k] = dX[k] = dY[k] = v[k];
      dX[0] += spreadX;
      dY[1] += spreadY;
      Normalize3(d);
      Normalize3(dX);
      Normalize3(dY);
    }
    float invSolid = 0.0f, coneTan = 0.0f;
    if (cone) {
      const double dz = d[2], f = focal;
      const double a = static_cast<double>(spreadX) * spreadY * dz * (dz / f) * (dz / f);
      const double c = 1.0 - a / (2.0 * 3.14159265358979323846);
      invSolid = static_cast<float>(1.0 / a);
      coneTan = static_cast<float>(std::sqrt(1.0 - c * c) / c);
    }
    float eyeOffset = 0.0f, maxDistance;
    if (eye != 0) {
      alignas(16) float offset[4] = {0, 0, 0, 0};
      s.ApplyStereoEye(t, o, d, p, dX, dY, eye == 2, offset);
      eyeOffset = offset[0];
      if (clipOn) {
        nearOff = (-nearPlane - o[2]) / d[2];
        for (int k = 0; k < 3; ++k) o[k] += nearOff * d[k];
        maxDistance = (nearPlane - farPlane) / d[2];
      } else {
        nearOff = 0.0f;
        maxDistance = gFrame.MaxRayLength;
      }
    } else {
      maxDistance = clipOn ? b.farDistance[i] : gFrame.MaxRayLength;
    }
    Matrix3x4 moving;
    const Matrix3x4* m = fixedM ? fixedM : GetTransformAt(&moving, s.CameraTrack, t);
    if (m != &moving && !fixedM) moving = *m, m = &moving;

    CameraRay& r = out[written++];
    Transform(*m, o, 1.0f, r.origin);
    Transform(*m, d, 0.0f, r.direction);
    if (spectralMode) {
      std::memcpy(r.wavelengthSamples, b.wavelengthSamples + 8 * i, sizeof r.wavelengthSamples);
      std::memcpy(r.wavelengthPositions, b.wavelengthPositions + 8 * i, sizeof r.wavelengthPositions);
    } else {
      std::memset(r.wavelengthSamples, 0, sizeof r.wavelengthSamples);
      std::memset(r.wavelengthPositions, 0, sizeof r.wavelengthPositions);
    }
    r.time = t;
    r.auxWord = 0;
    r.maxDistance = maxDistance;
    r.timeAdaptationU = b.rawTime[i];
    r.lensPoint[0] = s.Lens.DofActive ? b.lensU[i] : 0.0f;
    r.lensPoint[1] = s.Lens.DofActive ? b.lensV[i] : 0.0f;
    r.stereoEyeOffset = eyeOffset;
    r.stereoShift = stereoShiftDone ? b.stereoShiftX[i] : 0.0f;
    Transform(*m, p, 1.0f, r.diffOriginX);
    std::memcpy(r.diffOriginY, r.diffOriginX, sizeof r.diffOriginY);
    Transform(*m, dX, 0.0f, r.diffDirectionX);
    Transform(*m, dY, 0.0f, r.diffDirectionY);
    for (float& v : r.throughput) v = 1.0f;
    r.rngState[0] = b.rngState0[i];
    r.rngState[1] = b.rngState1[i];
    r.pathState.Reset();
    if (blueNoise) {
      r.pathState.blueNoisePixel = (b.pixelY[i] % 128) * 128 + (b.pixelX[i] % 128);
      r.pathState.blueNoiseDimension = 0;
      r.pathState.blueNoiseSample = b.sampleIndex[i];
    }
    r.rngStartState[0] = b.rngStartState0[i];
    r.rngStartState[1] = b.rngStartState1[i];
    if (spectralDone)
      std::memcpy(r.spectralWeights, b.spectralWeights + 8 * i, sizeof r.spectralWeights);
    else
      for (float& v : r.spectralWeights) v = 1.0f;
    r.filmU = b.sampleU[i];
    r.filmV = b.sampleV[i];
    r.bucketIndex = static_cast<uint16_t>(bucketIndex);
    r.filmTarget = target;
    r.isStereo = eye != 0 ? 1 : 0;
    r.pixelCol = b.pixelX[i];
    r.pixelRow = b.pixelY[i];
    r.sampleScale = 1.0f;
    r.pixelConeInvSolidAngle = invSolid;
    r.pixelConeTan = coneTan;
    r.nearOffset = nearOff;
    r.timeWeight = weightValid ? b.weight[i] : 1.0f;
    r.lensTransmission = lensWeightValid ? b.lensWeight[i] : 1.0f;
  }
  return written;
}

}  // namespace

template <int L>
int32_t CameraSampler_Perspective::RunVariant(int32_t variant, CameraSampleBlock<L>& block, int32_t bucketIndex,
                                              CameraRay* out, int32_t count, int32_t eye, ShadingContext& context,
                                              const Matrix3x4* transformOverride, bool pixelConeWanted) {
  switch (variant) {
    case 1:
      return RunChain<L, true, false>(*this, block, bucketIndex, out, count, eye, context, transformOverride,
                                      pixelConeWanted);
    case 2:
      return RunChain<L, true, true>(*this, block, bucketIndex, out, count, eye, context, transformOverride,
                                     pixelConeWanted);
    case 3:
      return RunChain<L, false, false>(*this, block, bucketIndex, out, count, eye, context, transformOverride,
                                       pixelConeWanted);
    case 4:
      return RunChain<L, false, true>(*this, block, bucketIndex, out, count, eye, context, transformOverride,
                                      pixelConeWanted);
    default:
      return 0;
  }
}

template int32_t CameraSampler_Perspective::RunVariant<8>(int32_t, CameraSampleBlock<8>&, int32_t, CameraRay*,
                                                          int32_t, int32_t, ShadingContext&, const Matrix3x4*, bool);
template int32_t CameraSampler_Perspective::RunVariant<256>(int32_t, CameraSampleBlock<256>&, int32_t, CameraRay*,
                                                            int32_t, int32_t, ShadingContext&, const Matrix3x4*, bool);
