#include "VemoTracer/camera/CameraSampler_Ortho.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/util/TimeCurves.h"
#include "shared/records/CameraRecord.h"

namespace {

constexpr float kZoomTolerance = 0x1p-20f;
constexpr float kFocalTolerance = 0x1p-10f;
constexpr float kParallelLimit = 0x1p-20f;
constexpr float kTwoOverPi = 0.63661975f;

inline void Transform(const Matrix3x4& m, const float* p, float w, float* out) {
  for (int r = 0; r < 3; ++r) out[r] = m.m[r][0] * p[0] + m.m[r][1] * p[1] + m.m[r][2] * p[2] + m.m[r][3] * w;
}

inline float Dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

CameraSampler_Ortho::CameraSampler_Ortho(const bridgeCamera& record, const AovChannel* channels,
                                         int32_t channelCount, int32_t* level, bool isMainCamera)
    : CameraSampler(record, channels, channelCount, level, isMainCamera) {
  const CameraOrthoDesc& desc = record.Desc.Ortho;
  const float open = gFrame.ShutterOpen;
  const float close = gFrame.ShutterClose;

  Stereo.StereoType = 0;

  FocalParams& f = Focal;
  for (int i = 0; i < 4; ++i) {
    f.FocalLengthCurve.Segments[i] = CurveSegmentFromRecordForm(desc.FocalLength.Segments[i]);
    f.ZoomCurve.Segments[i] = CurveSegmentFromRecordForm(desc.Zoom.Segments[i]);
  }
  TrimCurveToShutter(f.FocalLengthCurve, open, close);
  TrimCurveToShutter(f.ZoomCurve, open, close);
  float v = 0.0f;
  f.ZoomConstant = CurveIsConstantOver(f.ZoomCurve.Segments, 4, open, close, &v);
  if (f.ZoomConstant) f.ZoomValue = v;
  f.FocalLengthConstant = CurveIsConstantOver(f.FocalLengthCurve.Segments, 4, open, close, &v);
  if (f.FocalLengthConstant) f.FocalScale = v;
  f.FocalCurvature = 0.0f;
  f.HasFocalCurvature = 0;
  if (f.ZoomConstant && f.FocalLengthConstant) {
    f.FocalScale = f.ZoomValue * f.FocalScale;
    f.FocalMode = kFocalFixed;
  } else {
    f.FocalMode = kFocalPerRay;
  }

  Infinity = desc.Infinity != 0;

  // The image-plane terms. An image no wider than its border, a width or an
  // aspect that is not positive cannot form an image: the axis that cannot
  // be formed keeps zero terms so that nothing derived is infinite.
  const float w = static_cast<float>(FullWidth);
  const float h = static_cast<float>(FullHeight);
  const float span = static_cast<float>(FullWidth - 2 * FilterBorder);
  const float width = desc.Width;
  const float aspect = Projection.Aspect;
  const bool xValid = width > 0.0f && span > 0.0f && std::isfinite(width) && w > 0.0f;
  const bool yValid = xValid && aspect > 0.0f && std::isfinite(aspect) && h > 0.0f;
  if (!xValid || !yValid) FoldLevel(level, 1);
  const float rayDiameter = gSettings.RayDiameter;
  for (float* t : {ImagePlaneOrigin, ImagePlaneExtent, PixelsPerUnit, PixelSpreadVecX, PixelSpreadVecY})
    std::memset(t, 0, 4 * sizeof(float));
  ImagePlaneOrigin[3] = ImagePlaneExtent[3] = 1.0f;
  if (xValid) {
    ImagePlaneExtent[0] = width * w / span;
    ImagePlaneOrigin[0] = -0.5f * width * w / span;
    PixelsPerUnit[0] = w / ImagePlaneExtent[0];
    PixelSpreadVecX[0] = ImagePlaneExtent[0] / w * rayDiameter;
  }
  if (yValid) {
    ImagePlaneExtent[1] = -width * h / (aspect * span);
    ImagePlaneOrigin[1] = 0.5f * width * h / (aspect * span);
    PixelsPerUnit[1] = h / ImagePlaneExtent[1];
    PixelSpreadVecY[1] = ImagePlaneExtent[1] / h * rayDiameter;
  }
  Projection.ProjectionTerms[0] = PixelSpreadVecX[0];
  Projection.ProjectionTerms[1] = PixelSpreadVecY[1];

  BroadcastCameraParams();
  BroadcastFocalParams();
  BroadcastLensParams();
}

void CameraSampler_Ortho::ProjectToRaster(const float* worldPoint, float time, int32_t* flags, float* cameraPoint,
                                          float* raster) const {
  const Matrix3x4 m = WorldToCameraAt(time);
  float p[3];
  Transform(m, worldPoint, 1.0f, p);
  if (cameraPoint) {
    cameraPoint[0] = p[0], cameraPoint[1] = p[1], cameraPoint[2] = p[2], cameraPoint[3] = 1.0f;
  }
  const float rx = p[0] * PixelsPerUnit[0];
  const float ry = p[1] * PixelsPerUnit[1];
  if (flags) {
    const float r[2] = {rx, ry};
    *flags = RasterFlags(r) | (p[2] > 0.0f ? 16 : 0);
  }
  raster[0] = rx, raster[1] = ry, raster[2] = 0.0f, raster[3] = 0.0f;
}

void CameraSampler_Ortho::ProjectThroughLens(const float* worldPoint, const CameraRay& ray, float* lensRecord,
                                             float* raster) const {
  const float time = ray.time;
  const Matrix3x4 m = WorldToCameraAt(time);
  float p[3];
  Transform(m, worldPoint, 1.0f, p);

  // The orthographic lens sample is the ray's direction.
  const float dx = ray.stereoEyeOffset, dy = ray.stereoShift;
  const float d[3] = {dx, dy, -std::sqrt(std::fmax(0.0f, 1.0f - dx * dx - dy * dy))};
  float w[3], b[3];
  for (int k = 0; k < 3; ++k) w[k] = p[k] + d[k] * p[2];
  for (int k = 0; k < 3; ++k) b[k] = p[k] - w[k];
  const float len2 = Dot3(b, b);
  if (len2 > 0.0f) {
    const float inv = 1.0f / std::sqrt(len2);
    for (float& c : b) c *= inv;
  } else {
    b[0] = b[1] = b[2] = 0.0f;
  }

  const float q = b[2] != 0.0f ? 1.0f / std::fabs(b[2]) : 0.0f;
  const float area = std::fabs(PixelsPerUnit[0] * q) * std::fabs(PixelsPerUnit[1] * q) * q;

  const float near = Projection.NearPlane;
  float start[3] = {w[0], w[1], w[2]};
  float behind = 0.0f;
  if (Projection.ClipActive && near != 0.0f && b[2] != 0.0f) {
    const float t = std::fabs(b[2]) < kParallelLimit ? 1e30f : (-near - w[2]) / b[2];
    for (int k = 0; k < 3; ++k) start[k] = w[k] + b[k] * t;
    behind = std::fmin(0.0f, -near);
  }
  lensRecord[0] = start[0], lensRecord[1] = start[1], lensRecord[2] = start[2], lensRecord[3] = 1.0f;

  float planePoint[4] = {}, planeNormal[4] = {};
  if (GetFocusPlane(time, planePoint, planeNormal) > 0.0f) {
    const float den = Dot3(b, planeNormal);
    float diff[3];
    for (int k = 0; k < 3; ++k) diff[k] = planePoint[k] - w[k];
    float t = std::fabs(den) < kParallelLimit ? 1e30f : Dot3(diff, planeNormal) / den;
    if (!(t > 0.0f) || t == 1e30f) t = 1048576.0f;
    for (int k = 0; k < 3; ++k) w[k] += b[k] * t;
  }

  const float rx = w[0] * PixelsPerUnit[0];
  const float ry = w[1] * PixelsPerUnit[1];
  const float r[2] = {rx, ry};
  const int32_t f = RasterFlags(r) | (p[2] > behind ? 16 : 0);
  lensRecord[4] = std::bit_cast<float>(f);
  lensRecord[5] = area;
  raster[0] = rx, raster[1] = ry, raster[2] = 0.0f, raster[3] = 0.0f;
}

void CameraSampler_Ortho::ClipToFrustum(const float* origin, const float* direction, const CameraRay& ray,
                                        bool nearFlag, bool farFlag, float* tmin, float* tmax) const {
  if (*tmin >= *tmax) return;
  const float time = ray.time;
  const Matrix3x4 m = WorldToCameraAt(time);
  float o[3], d[3];
  Transform(m, origin, 1.0f, o);
  Transform(m, direction, 0.0f, d);

  const FocalParams& fp = Focal;
  float focal = fp.FocalScale;
  if (fp.FocalMode != kFocalFixed) {
    const float zoom = fp.ZoomConstant ? fp.ZoomValue : EvaluateTimeCurve(fp.ZoomCurve, time, kZoomTolerance);
    const float length =
        fp.FocalLengthConstant ? fp.FocalScale : EvaluateTimeCurve(fp.FocalLengthCurve, time, kFocalTolerance);
    focal = zoom * length;
  }

  // One plane: num = (P - o) . n, den = d . n along the plane's outward
  // normal; answers false once nothing is left.
  float lo = *tmin, hi = *tmax;
  auto clip = [&](float num, float den) {
    if (den == 0.0f) {
      if (num < 0.0f) lo = hi = 0.0f;
    } else if (den > 0.0f) {
      hi = std::fmin(hi, num / den);
    } else {
      lo = std::fmax(lo, num / den);
    }
    return hi > lo;
  };
  const float left = ImagePlaneOrigin[0], right = ImagePlaneOrigin[0] + ImagePlaneExtent[0];
  const float top = ImagePlaneOrigin[1], bottom = ImagePlaneOrigin[1] + ImagePlaneExtent[1];
  const bool clipPlanes = Projection.ClipActive != 0;
  if (clip(o[0] - left, -d[0]) && clip(right - o[0], d[0]) && clip(top - o[1], d[1]) &&
      clip(o[1] - bottom, -d[1])) {
    float zn = -focal;
    if (nearFlag && clipPlanes) zn = std::fmin(-Projection.NearPlane, -focal);
    clip(zn - o[2], d[2]);
    if (farFlag && clipPlanes && hi > lo) clip(o[2] + Projection.FarPlane, -d[2]);
  }
  *tmin = lo;
  *tmax = hi;
}

void CameraSampler_Ortho::GetPixelsPerRadian(float, float* perRadian) const {
  const float w = static_cast<float>(FullWidth) * kTwoOverPi;
  perRadian[0] = w;
  perRadian[1] = w * Projection.Aspect;
}
