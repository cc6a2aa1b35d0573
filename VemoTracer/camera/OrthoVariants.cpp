// The orthographic ray-batch variants: one algorithm for the four variants
// (shutter open or not, pattern or drawn samples) at both batch widths. The
// stages sweep whole channels in groups of eight lanes; only the adaptation
// look-ups, the distortion map, the wavelength warps and the final write go
// ray by ray.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "VemoTracer/camera/CameraSampler_Ortho.h"
#include "VemoTracer/camera/CameraStages.h"
#include "VemoTracer/camera/OrthoKernels.h"
#include "VemoTracer/camera/VariantSteps.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ShadingContext.h"
#include "VemoTracer/render/CameraRay.h"

namespace {

constexpr double kInvPi = 0.3183098861837907;

template <int L, LensSampleSource kSource>
void RunLens(const CameraSampler& s, CameraSampleBlock<L>& b, int n, uint8_t* lensWeightValid,
             ShadingContext& context) {
  if (s.Focal.FocalMode != FocalMode::Fixed)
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
  const bool blur = variant == 1 || variant == 2;
  const bool drawn = variant == 2 || variant == 4;
  const bool pattern = !drawn;
  const float open = gFrame.ShutterOpen;
  camsteps::BatchState st;
  st.spectral = gFrame.SpectralMode != 0;
  st.pattern = pattern;
  st.dof = Lens.DofActive != 0;
  bool lensRan = false;

  // 1-3: the ray times.
  const bool timeSampled = camsteps::SampleRayTimes(*this, b, n, blur, drawn, &st.weightValid);

  // 4: sub-pixel jitter.
  if (drawn) camsteps::DrawPair(b, n, b.lensX, b.lensY);

  // 5: the film position and the image-plane point.
  camsteps::FilmPoints(*this, b, n, {ImagePlaneOrigin, ImagePlaneExtent}, gFrame.SpreadAAOffset, nullptr, context);

  // 6: focal values for the lens radius.
  if (Focal.FocalMode != FocalMode::Fixed) {
    if (blur)
      EvaluateTimeCurveBatch(*this, b, n, Focal.FocalLengthCurve);
    else
      FillFixedCurveValue(*this, b, n, Focal.FocalLengthCurve);
  }

  // 7: depth of field.
  if (Lens.DofActive) {
    if (pattern)
      RunLens<L, LensSampleSource::Pattern>(*this, b, n, &st.lensWeightValid, context);
    else
      RunLens<L, LensSampleSource::Generator>(*this, b, n, &st.lensWeightValid, context);
    if (blur)
      OrthoRaysLens<L, true>(*this, b, n);
    else
      OrthoRaysLens<L, false>(*this, b, n);
    lensRan = true;
    std::memcpy(b.lensU, b.originX, sizeof(float) * n);
    std::memcpy(b.lensV, b.originY, sizeof(float) * n);
  }

  // 8: wavelengths.
  if (st.spectral) st.spectralDone = camsteps::SampleWavelengths(*this, b, n, drawn);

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
    if (camsteps::SampleDropped(b, i, st)) continue;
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
    camsteps::Transform3x4(toWorld, o, 1.0f, wo);
    camsteps::Transform3x4(toWorld, oX, 1.0f, wx);
    camsteps::Transform3x4(toWorld, oY, 1.0f, wy);
    camsteps::Transform3x4(toWorld, d, 0.0f, wd);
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
    camsteps::WriteSampleFields(r, b, i, bucketIndex, st);
    r.time = t;
    r.maxDistance = maxDistance;
    r.timeAdaptationU = timeSampled ? b.rawTime[i] : 0.0f;
    r.stereoEyeOffset = d[0];  // cameraDirXY
    r.stereoShift = d[1];
    r.filmTarget = filmTarget;
    r.isStereo = 0;
    r.pixelConeInvSolidAngle = coneInv;
    r.pixelConeTan = coneTan;
    r.nearOffset = nearOffset;
  }
  return written;
}

template int32_t CameraSampler_Ortho::RunVariant<8>(int32_t, CameraSampleBlock<8>&, int32_t, CameraRay*, int32_t,
                                                    ShadingContext&, const Matrix3x4*, bool);
template int32_t CameraSampler_Ortho::RunVariant<256>(int32_t, CameraSampleBlock<256>&, int32_t, CameraRay*, int32_t,
                                                      ShadingContext&, const Matrix3x4*, bool);
