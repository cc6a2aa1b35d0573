#include "VemoTracer/camera/CameraSampler_Ortho.h"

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

inline void Transform(const Matrix3x4& m, const Float4& p, float w, float* out) {
  for (int r = 0; r < 3; ++r) out[r] = m.m[r][0] * p.x + m.m[r][1] * p.y + m.m[r][2] * p.z + m.m[r][3] * w;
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
    f.FocalMode = FocalMode::Fixed;
  } else {
    f.FocalMode = FocalMode::PerRay;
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

RasterProjection CameraSampler_Ortho::ProjectToRaster(const Float4& worldPoint, float time) const {
  const Matrix3x4 m = WorldToCameraAt(time);
  float p[3];
  Transform(m, worldPoint, 1.0f, p);
  RasterProjection out;
  out.CameraPoint = {p[0], p[1], p[2], 1.0f};
  out.Raster = {p[0] * PixelsPerUnit[0], p[1] * PixelsPerUnit[1], 0.0f, 0.0f};
  out.Flags = RasterFlags(out.Raster) | (p[2] > 0.0f ? kRasterNotBeyondImagePlane : 0);
  return out;
}

LensProjection CameraSampler_Ortho::ProjectThroughLens(const Float4& worldPoint, const CameraRay& ray) const {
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

  const FocusPlane plane = GetFocusPlane(time);
  if (plane.Distance > 0.0f) {
    const float planeNormal[3] = {plane.Normal.x, plane.Normal.y, plane.Normal.z};
    const float den = Dot3(b, planeNormal);
    const float diff[3] = {plane.Point.x - w[0], plane.Point.y - w[1], plane.Point.z - w[2]};
    float t = std::fabs(den) < kParallelLimit ? 1e30f : Dot3(diff, planeNormal) / den;
    if (!(t > 0.0f) || t == 1e30f) t = 1048576.0f;
    for (int k = 0; k < 3; ++k) w[k] += b[k] * t;
  }

  LensProjection out;
  out.Start = {start[0], start[1], start[2], 1.0f};
  out.Raster = {w[0] * PixelsPerUnit[0], w[1] * PixelsPerUnit[1], 0.0f, 0.0f};
  out.Flags = RasterFlags(out.Raster) | (p[2] > behind ? kRasterNotBeyondImagePlane : 0);
  out.AreaFactor = area;
  return out;
}

RayInterval CameraSampler_Ortho::ClipToFrustum(const Float4& origin, const Float4& direction, const CameraRay& ray,
                                               FrustumCaps caps, RayInterval segment) const {
  if (segment.TMin >= segment.TMax) return segment;
  const float time = ray.time;
  const Matrix3x4 m = WorldToCameraAt(time);
  float o[3], d[3];
  Transform(m, origin, 1.0f, o);
  Transform(m, direction, 0.0f, d);

  const FocalParams& fp = Focal;
  float focal = fp.FocalScale;
  if (fp.FocalMode != FocalMode::Fixed) {
    const float zoom = fp.ZoomConstant ? fp.ZoomValue : EvaluateTimeCurve(fp.ZoomCurve, time, kZoomTolerance);
    const float length =
        fp.FocalLengthConstant ? fp.FocalScale : EvaluateTimeCurve(fp.FocalLengthCurve, time, kFocalTolerance);
    focal = zoom * length;
  }

  // One plane: num = (P - o) . n, den = d . n along the plane's outward
  // normal; answers false once nothing is left.
  float lo = segment.TMin, hi = segment.TMax;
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
    if (caps.Near && clipPlanes) zn = std::fmin(-Projection.NearPlane, -focal);
    clip(zn - o[2], d[2]);
    if (caps.Far && clipPlanes && hi > lo) clip(o[2] + Projection.FarPlane, -d[2]);
  }
  return {lo, hi};
}

Float2 CameraSampler_Ortho::GetPixelsPerRadian(float) const {
  const float w = static_cast<float>(FullWidth) * kTwoOverPi;
  return {w, w * Projection.Aspect};
}
