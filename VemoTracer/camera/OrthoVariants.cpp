// The orthographic ray-batch variants: one algorithm for the four variants
// (shutter open or not, pattern or drawn samples) at both batch widths. The
// stages sweep whole channels in groups of eight lanes; only the adaptation
// look-ups, the distortion map, the wavelength warps and the final write go
// ray by ray.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VemoTracer/camera/AdaptationFilter.h"
#include "VemoTracer/camera/CameraSampler_Ortho.h"
#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/camera/CdfWarps.h"
#include "VemoTracer/camera/OrthoKernels.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/render/ShadingContext.h"
#include "VemoTracer/scene/FrameContext.h"
#include "VemoTracer/textures/iTexmap.h"
#include "VemoTracer/util/SpectralSetup.h"

namespace {

inline __m256 Load(const float* p) { return _mm256_load_ps(p); }
inline void Store(float* p, __m256 v) { _mm256_store_ps(p, v); }
inline __m256 Set(float v) { return _mm256_set1_ps(v); }

// Largest distortion-map coordinate kept: far outside the image, yet an
// image-plane point built from it stays finite.
constexpr float kMaxMapCoordinate = 1e30f;
constexpr double kInvPi = 0.3183098861837907;


// Fills a channel with one draw per lane; the generators of the lanes up to
// the next multiple of four advance, the rest of the last group reads 0.
template <int L>
void DrawChannel(CameraSampleBlock<L>& b, float* channel, int n) {
  Store(channel + 8 * (LaneGroups8(n) - 1), _mm256_setzero_ps());
  const int lanes = std::min(LanesRoundedTo4(n), L);
  for (int i = 0; i < lanes; ++i) channel[i] = DrawLaneUniform(b.rngState0[i], b.rngState1[i]);
}

// Two draws per lane: the first into x, the second into y.
template <int L>
void DrawPair(CameraSampleBlock<L>& b, float* x, float* y, int n) {
  const int last = 8 * (LaneGroups8(n) - 1);
  Store(x + last, _mm256_setzero_ps());
  Store(y + last, _mm256_setzero_ps());
  const int lanes = std::min(LanesRoundedTo4(n), L);
  for (int i = 0; i < lanes; ++i) {
    x[i] = DrawLaneUniform(b.rngState0[i], b.rngState1[i]);
    y[i] = DrawLaneUniform(b.rngState0[i], b.rngState1[i]);
  }
}

// A map coordinate that can reach traversal: negative and NaN give 0.
inline float SanitizeMapCoordinate(float v) { return v > 0.0f ? std::fmin(v, kMaxMapCoordinate) : 0.0f; }

inline void Apply(const Matrix3x4& m, const float* p, float w, float* out) {
  for (int r = 0; r < 3; ++r) out[r] = m.m[r][0] * p[0] + m.m[r][1] * p[1] + m.m[r][2] * p[2] + m.m[r][3] * w;
}

template <int L, LensSampleSource kSource>
void RunLens(const CameraSampler& s, CameraSampleBlock<L>& b, int n, uint8_t* lensWeightValid,
             ShadingContext& context) {
  if (s.Focal.FocalMode != kFocalFixed)
    RunLensStage<L, kSource, LensFocalSource::PerRay>(s, b, n, lensWeightValid, context);
  else
    RunLensStage<L, kSource, LensFocalSource::Fixed>(s, b, n, lensWeightValid, context);
}

}  // namespace

template <int L>
int32_t CameraSampler_Ortho::RunVariant(int32_t variant, CameraSampleBlock<L>& b, int32_t bucketIndex,
                                        CameraRay* out, int32_t count, ShadingContext& context, const Matrix3x4*,
                                        bool pixelConeWanted) {
  if (count <= 0) return 0;
  const int n = std::min<int32_t>(count, L);
  const int groups = LaneGroups8(n);
  const bool blur = variant == 1 || variant == 2;
  const bool drawn = variant == 2 || variant == 4;
  const bool pattern = !drawn;
  const bool spectral = gFrame.SpectralMode != 0;
  const float open = gFrame.ShutterOpen;
  uint8_t weightValid = 0, lensWeightValid = 0;
  bool spectralDone = false, lensRan = false, timeSampled = false;

  // 1-3: the ray times. Without a shutter interval every ray is at the open
  // instant; the lens stage reads it for an animated F-number.
  if (blur) {
    if (b.fixedTimeFlag) {
      const __m256 t = Set(b.fixedTime);
      for (int g = 0; g < groups; ++g) Store(b.time + 8 * g, t);
    } else {
      timeSampled = true;
      if (drawn) DrawChannel(b, b.time, n);
      if (const float* cells = static_cast<const float*>(TimeAdaptation[2])) {
        Store(b.farDistance + 8 * (groups - 1), Set(1.0f));
        alignas(32) float table[8];
        for (int i = 0; i < n; ++i) {
          FilteredAdaptationCdf(cells, BlockColumns, BlockRows, b.pixelX[i], b.pixelY[i], table);
          b.time[i] = WarpByTable8(b.time[i], &b.farDistance[i], table);
        }
        const __m256 one = Set(1.0f);
        for (int g = 0; g < groups; ++g) {
          const int i = 8 * g;
          const __m256 weight = _mm256_div_ps(one, Load(b.farDistance + i));
          Store(b.weight + i, weightValid ? _mm256_mul_ps(Load(b.weight + i), weight) : weight);
        }
        weightValid = 1;
      }
      for (int g = 0; g < groups; ++g) Store(b.rawTime + 8 * g, Load(b.time + 8 * g));
      RunShutterStage(*this, b, n, &weightValid);
      if (!(open == 0.0f && gFrame.ShutterLength == 1.0f)) {
        const __m256 o = Set(open), len = Set(gFrame.ShutterLength);
        for (int g = 0; g < groups; ++g) Store(b.time + 8 * g, _mm256_fmadd_ps(len, Load(b.time + 8 * g), o));
      }
    }
  } else {
    const __m256 t = Set(open);
    for (int g = 0; g < groups; ++g) Store(b.time + 8 * g, t);
  }

  // 4: sub-pixel jitter.
  if (drawn) DrawPair(b, b.lensX, b.lensY, n);

  // 5: the film position and the image-plane point.
  {
    const __m256 spread = Set(gFrame.SpreadAA), offset = Set(gFrame.SpreadAAOffset);
    const __m256 invW = Load(Projection.L.InverseFullSize[0]), invH = Load(Projection.L.InverseFullSize[1]);
    for (int g = 0; g < groups; ++g) {
      const int i = 8 * g;
      Store(b.sampleU + i, _mm256_fmadd_ps(_mm256_fmadd_ps(spread, Load(b.lensX + i), offset), invW,
                                           Load(b.pixelCornerU + i)));
      Store(b.sampleV + i, _mm256_fmadd_ps(_mm256_fmadd_ps(spread, Load(b.lensY + i), offset), invH,
                                           Load(b.pixelCornerV + i)));
    }
    const __m256 ox = Set(ImagePlaneOrigin[0]), oy = Set(ImagePlaneOrigin[1]);
    const __m256 ex = Set(ImagePlaneExtent[0]), ey = Set(ImagePlaneExtent[1]);
    const float* srcU = b.sampleU;
    const float* srcV = b.sampleV;
    if (Projection.DistortionActive) {
      srcU = b.lensX, srcV = b.lensY;
      if (DistortionMap) {
        std::memcpy(b.lensX, b.sampleU, sizeof(float) * 8 * groups);
        std::memcpy(b.lensY, b.sampleV, sizeof(float) * 8 * groups);
        alignas(32) float value[8];
        for (int i = 0; i < n; ++i) {
          context.TexCoord[0][0] = b.lensX[i];
          context.TexCoord[0][1] = b.lensY[i];
          context.TexCoord[0][2] = 0.0f;
          context.TexCoord[0][3] = 0.0f;
          DistortionMap->Evaluate(value, context);
          b.lensX[i] = SanitizeMapCoordinate(value[0]);
          b.lensY[i] = SanitizeMapCoordinate(value[1]);
        }
      } else {
        const __m256 one = Set(1.0f), half = Set(0.5f), two = Set(2.0f);
        const __m256 k = Load(Projection.L.Distortion);
        for (int g = 0; g < groups; ++g) {
          const int i = 8 * g;
          const __m256 u = Load(b.sampleU + i), v = Load(b.sampleV + i);
          const __m256 nx = _mm256_fmsub_ps(two, u, one), ny = _mm256_fmsub_ps(two, v, one);
          const __m256 r2 = _mm256_fmadd_ps(nx, nx, _mm256_mul_ps(ny, ny));
          const __m256 sc = _mm256_mul_ps(half, _mm256_fnmadd_ps(k, r2, one));
          Store(b.lensX + i, _mm256_fmadd_ps(nx, sc, half));
          Store(b.lensY + i, _mm256_fmadd_ps(ny, sc, half));
        }
      }
    }
    for (int g = 0; g < groups; ++g) {
      const int i = 8 * g;
      Store(b.originX + i, _mm256_fmadd_ps(ex, Load(srcU + i), ox));
      Store(b.originY + i, _mm256_fmadd_ps(ey, Load(srcV + i), oy));
    }
  }

  // 6: focal values for the lens radius.
  if (Focal.FocalMode != kFocalFixed) {
    if (blur)
      EvaluateTimeCurveBatch(*this, b, n, Focal.FocalLengthCurve);
    else
      FillFixedCurveValue(*this, b, n, Focal.FocalLengthCurve);
  }

  // 7: depth of field.
  if (Lens.DofActive) {
    if (pattern)
      RunLens<L, LensSampleSource::Pattern>(*this, b, n, &lensWeightValid, context);
    else
      RunLens<L, LensSampleSource::Generator>(*this, b, n, &lensWeightValid, context);
    if (blur)
      OrthoRaysLens<L, true>(*this, b, n);
    else
      OrthoRaysLens<L, false>(*this, b, n);
    lensRan = true;
    std::memcpy(b.lensU, b.originX, sizeof(float) * n);
    std::memcpy(b.lensV, b.originY, sizeof(float) * n);
  }

  // 8: wavelengths.
  if (spectral) {
    if (b.fixedWavelengthFlag) {
      for (int i = 0; i < n; ++i) {
        std::memcpy(b.wavelengthSamples + 8 * i, b.fixedWavelengths, sizeof b.fixedWavelengths);
        std::memcpy(b.wavelengthPositions + 8 * i, b.fixedWavelengths, sizeof b.fixedWavelengths);
      }
    } else {
      if (drawn) DrawChannel(b, b.wavelengthU, n);
      const float* importance = gFrame.SpectralTable ? gFrame.SpectralTable->importance : UniformCdf256();
      const float* cells = static_cast<const float*>(SpectrumAdaptation[2]);
      alignas(32) float table[8], p8[8], density[8];
      for (int i = 0; i < n; ++i) {
        float* u = b.wavelengthSamples + 8 * i;
        const float base = b.wavelengthU[i];
        for (int k = 0; k < 8; ++k) {
          const float x = base + 0.125f * static_cast<float>(k);
          u[k] = x - std::floor(x);
          p8[k] = 1.0f;
        }
        if (cells) {
          FilteredAdaptationCdf(cells, BlockColumns, BlockRows, b.pixelX[i], b.pixelY[i], table);
          for (int k = 0; k < 8; ++k) u[k] = WarpByTable8(u[k], &p8[k], table);
        }
        WarpByCdf256(importance, b.wavelengthPositions + 8 * i, u, density);
        float* w = b.spectralWeights + 8 * i;
        for (int k = 0; k < 8; ++k) {
          const float d = density[k] * p8[k];
          w[k] = d > 0.0f ? 1.0f / d : 0.0f;
        }
      }
      spectralDone = true;
    }
  }

  // 9: the rays' extent.
  if (lensRan)
    OrthoRaysLensRange<L>(*this, b, n);
  else
    OrthoRaysPinhole<L>(*this, b, n);

  // 10-11: one record per surviving sample.
  const bool cone = L == kPixelBatchLanes || pixelConeWanted;
  const bool clip = Projection.ClipActive != 0;
  const float nearPlane = Projection.NearPlane;
  const float maxRayLength = gFrame.MaxRayLength;
  const float sceneDiameter = gFrame.SceneDiagonal;
  const double spreadArea = static_cast<double>(PixelSpreadVecX[0]) * static_cast<double>(PixelSpreadVecY[1]);
  const bool movingCamera = !Projection.CameraTrackStatic;
  Matrix3x4 toWorld = movingCamera ? CameraToWorldAt(open) : Projection.CameraMatrix;
  const uint8_t filmTarget = static_cast<uint8_t>(PassIndex & 1);
  int written = 0;
  for (int i = 0; i < n; ++i) {
    if (weightValid && b.weight[i] == 0.0f) continue;
    if (lensWeightValid && b.lensWeight[i] == 0.0f) continue;
    if (spectralDone) {
      const float* w = b.spectralWeights + 8 * i;
      bool any = false;
      for (int k = 0; k < 8; ++k) any |= w[k] != 0.0f;
      if (!any) continue;
    }
    CameraRay& r = out[written++];

    const float o[3] = {b.originX[i], b.originY[i], b.originZ[i]};
    float d[3] = {b.dirX[i], b.dirY[i], b.dirZ[i]};
    // |d| from the largest component: a direction of 1e30 squares to
    // infinity otherwise.
    const float big = std::fmax(std::fabs(d[0]), std::fmax(std::fabs(d[1]), std::fabs(d[2])));
    float length = 0.0f;
    if (big > 0.0f && big <= 3.4e38f) {
      const float inv = 1.0f / big;
      const float s[3] = {d[0] * inv, d[1] * inv, d[2] * inv};
      const float norm = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
      length = big * norm;
      for (int k = 0; k < 3; ++k) d[k] = s[k] / norm;
    }
    const float oX[3] = {o[0] + PixelSpreadVecX[0], o[1], o[2]};
    const float oY[3] = {o[0], o[1] + PixelSpreadVecY[1], o[2]};
    const float dz = std::fabs(d[2]);
    float nearOffset = clip && dz > 0.0f ? nearPlane / dz : 0.0f;
    // With clip planes the ray ends on the far plane: the direction spans
    // the range from the near plane to it.
    float maxDistance = clip ? length : maxRayLength;

    float coneInv = 0.0f, coneTan = 0.0f;
    if (cone) {
      const double v = spreadArea * static_cast<double>(d[2]) * d[2] * d[2];
      if (v != 0.0) {
        coneInv = static_cast<float>(-1.0 / v);
        coneTan = static_cast<float>(-std::sqrt(std::fabs(v) * kInvPi));
      }
    }

    const float t = blur ? b.time[i] : open;
    if (movingCamera && blur) toWorld = CameraToWorldAt(t);
    float wo[3], wx[3], wy[3], wd[3];
    Apply(toWorld, o, 1.0f, wo);
    Apply(toWorld, oX, 1.0f, wx);
    Apply(toWorld, oY, 1.0f, wy);
    Apply(toWorld, d, 0.0f, wd);
    if (Infinity) {
      for (int k = 0; k < 3; ++k) {
        wo[k] -= wd[k] * sceneDiameter;
        wx[k] -= wd[k] * sceneDiameter;
        wy[k] -= wd[k] * sceneDiameter;
      }
      maxDistance += sceneDiameter;
      nearOffset += sceneDiameter;
    }

    for (int k = 0; k < 3; ++k) {
      r.origin[k] = wo[k];
      r.direction[k] = wd[k];
      r.diffOriginX[k] = wx[k];
      r.diffOriginY[k] = wy[k];
      r.diffDirectionX[k] = wd[k];
      r.diffDirectionY[k] = wd[k];
    }
    r.origin[3] = r.diffOriginX[3] = r.diffOriginY[3] = 1.0f;
    r.direction[3] = r.diffDirectionX[3] = r.diffDirectionY[3] = 0.0f;
    if (spectral) {
      std::memcpy(r.wavelengthSamples, b.wavelengthSamples + 8 * i, sizeof r.wavelengthSamples);
      std::memcpy(r.wavelengthPositions, b.wavelengthPositions + 8 * i, sizeof r.wavelengthPositions);
    } else {
      std::memset(r.wavelengthSamples, 0, sizeof r.wavelengthSamples);
      std::memset(r.wavelengthPositions, 0, sizeof r.wavelengthPositions);
    }
    r.time = t;
    r.auxWord = 0;
    r.maxDistance = maxDistance;
    r.timeAdaptationU = timeSampled ? b.rawTime[i] : 0.0f;
    r.lensPoint[0] = Lens.DofActive ? b.lensU[i] : 0.0f;
    r.lensPoint[1] = Lens.DofActive ? b.lensV[i] : 0.0f;
    r.stereoEyeOffset = d[0];  // cameraDirXY
    r.stereoShift = d[1];
    for (float& c : r.throughput) c = 1.0f;
    r.rngState[0] = b.rngState0[i];
    r.rngState[1] = b.rngState1[i];
    r.pathState.Reset();
    if (pattern) {
      r.pathState.blueNoisePixel = (b.pixelY[i] % 128) * 128 + (b.pixelX[i] % 128);
      r.pathState.blueNoiseDimension = 0;
      r.pathState.blueNoiseSample = b.sampleIndex[i];
    }
    r.rngStartState[0] = b.rngStartState0[i];
    r.rngStartState[1] = b.rngStartState1[i];
    if (spectralDone)
      std::memcpy(r.spectralWeights, b.spectralWeights + 8 * i, sizeof r.spectralWeights);
    else
      for (float& c : r.spectralWeights) c = 1.0f;
    r.filmU = b.sampleU[i];
    r.filmV = b.sampleV[i];
    r.bucketIndex = static_cast<uint16_t>(bucketIndex);
    r.filmTarget = filmTarget;
    r.isStereo = 0;
    r.pixelCol = b.pixelX[i];
    r.pixelRow = b.pixelY[i];
    r.sampleScale = 1.0f;
    r.pixelConeInvSolidAngle = coneInv;
    r.pixelConeTan = coneTan;
    r.nearOffset = nearOffset;
    r.timeWeight = weightValid ? b.weight[i] : 1.0f;
    r.lensTransmission = lensWeightValid ? b.lensWeight[i] : 1.0f;
  }
  return written;
}

template int32_t CameraSampler_Ortho::RunVariant<8>(int32_t, CameraSampleBlock<8>&, int32_t, CameraRay*, int32_t,
                                                    ShadingContext&, const Matrix3x4*, bool);
template int32_t CameraSampler_Ortho::RunVariant<256>(int32_t, CameraSampleBlock<256>&, int32_t, CameraRay*, int32_t,
                                                      ShadingContext&, const Matrix3x4*, bool);
