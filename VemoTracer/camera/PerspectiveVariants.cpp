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

#include "VemoTracer/camera/CameraSampler_Perspective.h"
#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/camera/PerspectiveKernels.h"
#include "VemoTracer/camera/VariantSteps.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ShadingContext.h"
#include "VemoTracer/render/CameraRay.h"

namespace {

inline void Normalize3(float* a) {
  const float l2 = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
  if (l2 > 0.0f) {
    const float r = 1.0f / std::sqrt(l2);
    a[0] *= r, a[1] *= r, a[2] *= r;
  }
}

inline void Transform(const Matrix3x4& m, const float* v, float w, float* out) {
  camsteps::Transform3x4(m, v, w, out);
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
  camsteps::BatchState st;
  st.spectral = gFrame.SpectralMode != 0;
  st.pattern = !kDraw;
  st.dof = s.Lens.DofActive != 0;
  bool focalFilled = false, rayBuilt = false, stereoShiftDone = false;
  const bool perRayFocal = s.Focal.FocalMode != FocalMode::Fixed;
  const float shutterOpen = gFrame.ShutterOpen;

  // The ray record reads `rawTime` as is: 0 unless the times are sampled.
  for (int g = 0; g < groups; ++g) camsteps::Store(b.rawTime + 8 * g, _mm256_setzero_ps());

  // 1-4: time samples, adaptation, shutter and the shutter interval.
  camsteps::SampleRayTimes(s, b, n, kOpen, kDraw, &st.weightValid);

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
  if constexpr (kDraw) camsteps::DrawPair(b, n, b.lensX, b.lensY);

  // 8: film-plane point.
  camsteps::FilmPoints(s, b, n, {s.ImagePlaneOrigin, s.ImagePlaneExtent}, 0.5f - 0.5f * gFrame.SpreadAA,
                       stereoShiftDone ? b.stereoShiftX : nullptr, context);

  // 9: depth of field.
  if (s.Lens.DofActive) {
    constexpr LensSampleSource kSource = kDraw ? LensSampleSource::Generator : LensSampleSource::Pattern;
    if (perRayFocal) {
      RunLensStage<L, kSource, LensFocalSource::PerRay>(s, b, n, &st.lensWeightValid, context);
      RunLensKernel<L, RayFocal::TimeCurve, kTiming>(s, b, n, &st.lensWeightValid);
    } else {
      RunLensStage<L, kSource, LensFocalSource::Fixed>(s, b, n, &st.lensWeightValid, context);
      RunLensKernel<L, RayFocal::Fixed, kTiming>(s, b, n, &st.lensWeightValid);
    }
    rayBuilt = true;
    std::memcpy(b.lensU, b.originX, sizeof(float) * n);
    std::memcpy(b.lensV, b.originY, sizeof(float) * n);
  }

  // 10: wavelengths.
  if (st.spectral) st.spectralDone = camsteps::SampleWavelengths(s, b, n, kDraw);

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
  const bool cone = L == kPixelBatchLanes || pixelCone;
  const Matrix3x4* fixedM = nullptr;
  if (L == kPixelBatchLanes && transformOverride)
    fixedM = transformOverride;
  else if (s.Projection.CameraTrackStatic)
    fixedM = &s.Projection.CameraMatrix;
  int written = 0;
  for (int i = 0; i < n; ++i) {
    if (camsteps::SampleDropped(b, i, st)) continue;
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
    camsteps::WriteSampleFields(r, b, i, bucketIndex, st);
    r.time = t;
    r.maxDistance = maxDistance;
    r.timeAdaptationU = b.rawTime[i];
    r.stereoEyeOffset = eyeOffset;
    r.stereoShift = stereoShiftDone ? b.stereoShiftX[i] : 0.0f;
    Transform(*m, p, 1.0f, r.diffOriginX);
    std::memcpy(r.diffOriginY, r.diffOriginX, sizeof r.diffOriginY);
    Transform(*m, dX, 0.0f, r.diffDirectionX);
    Transform(*m, dY, 0.0f, r.diffDirectionY);
    r.filmTarget = target;
    r.isStereo = eye != 0 ? 1 : 0;
    r.pixelConeInvSolidAngle = invSolid;
    r.pixelConeTan = coneTan;
    r.nearOffset = nearOff;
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
