#include "VemoTracer/camera/CameraSampler_Perspective.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/util/TimeCurves.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/RenderSettings.h"

namespace {

constexpr float kZoomTolerance = 0x1p-20f;
constexpr float kFocalTolerance = 0x1p-10f;
constexpr float kFocusTolerance = 0x1p-20f;
constexpr float kMinDepth = 0x1p-10f;
// Used when the record gives no usable focal length: a 45 degree horizontal
// field of view, i.e. SensorSize / 2 / tan(22.5 degrees).
constexpr float kFallbackHalfFovTan = 0.41421356f;

inline void RaiseTo(int32_t* level, int32_t to) {
  if (level && *level < to) *level = to;
}

inline float FiniteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

template <int N>
void CopyFromRecordForm(CurveSegment (&dst)[N], const CurveSegment (&src)[N]) {
  for (int i = 0; i < N; ++i) dst[i] = CurveSegmentFromRecordForm(src[i]);
}

// Constancy over the shutter interval; a NaN value is never a constant (it
// differs from everything, itself included).
bool ConstantOverShutter(const SplineCurve4& curve, float* value) {
  float v = 0.0f;
  if (!CurveIsConstantOver(curve.Segments, 4, gFrame.ShutterOpen, gFrame.ShutterClose, &v) || std::isnan(v))
    return false;
  *value = v;
  return true;
}

// Focal value from a horizontal field of view (radians) and a zoom.
inline float FocalFromFov(float sensor, float fov, float zoom) {
  const float half = 0.5f * fov;
  return (zoom * 0.5f * sensor * std::cos(half)) / std::sin(half);
}

inline void TransformPoint(const Matrix3x4& m, const float* p, float* out) {
  for (int r = 0; r < 3; ++r) out[r] = m.m[r][0] * p[0] + m.m[r][1] * p[1] + m.m[r][2] * p[2] + m.m[r][3];
}

inline float Dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

CameraSampler_Perspective::CameraSampler_Perspective(const bridgeCamera& record, const AovChannel* channels,
                                                     int32_t channelCount, int32_t* level, bool isMainCamera)
    : CameraSampler(record, channels, channelCount, level, isMainCamera) {
  const CameraPerspectiveDesc& desc = record.Desc.Perspective;
  FocalParams& fp = Focal;
  const float open = gFrame.ShutterOpen;
  const float close = gFrame.ShutterClose;

  CopyFromRecordForm(fp.FocalLengthCurve.Segments, desc.FocalLength.Segments);
  CopyFromRecordForm(FovXCurve.Segments, desc.FovX.Segments);
  CopyFromRecordForm(fp.ZoomCurve.Segments, desc.Zoom.Segments);
  fp.FocalCurvature = desc.FocalCurvature;
  // A shift that is not a number would poison every image-plane term.
  LensShiftX = FiniteOrZero(desc.LensShiftX);
  LensShiftY = FiniteOrZero(desc.LensShiftY);

  TrimCurveToShutter(fp.FocalLengthCurve, open, close);
  TrimCurveToShutter(FovXCurve, open, close);
  TrimCurveToShutter(fp.ZoomCurve, open, close);

  fp.ZoomValue = 0.0f;
  fp.FocalScale = 0.0f;
  fp.ZoomConstant = ConstantOverShutter(fp.ZoomCurve, &fp.ZoomValue);
  fp.FocalLengthConstant = ConstantOverShutter(fp.FocalLengthCurve, &fp.FocalScale);
  fp.HasFocalCurvature = fp.FocalCurvature != 0.0f;

  const float sensor = Projection.SensorSize;
  bool usable = true;
  if (fp.ZoomConstant && fp.FocalLengthConstant && fp.FocalScale > 0.0f) {
    fp.FocalScale *= fp.ZoomValue;
    fp.FocalMode = FocalMode::Fixed;
  } else if (!fp.FocalLengthConstant || fp.FocalScale > 0.0f) {
    fp.FocalMode = FocalMode::PerRay;
  } else {
    float fov = 0.0f;
    if (CurveSegmentIsEmpty(FovXCurve.Segments[0])) {
      // Neither a focal length nor a field of view: a per-ray field of view
      // of 0 would put the image plane at infinity.
      usable = false;
    } else if (fp.ZoomConstant && ConstantOverShutter(FovXCurve, &fov)) {
      fp.FocalScale = FocalFromFov(sensor, fov, fp.ZoomValue);
      fp.FocalLengthConstant = 1;
      fp.FocalMode = FocalMode::Fixed;
    } else {
      fp.FocalMode = FocalMode::FromFov;
    }
  }
  // A fixed focal value must be a positive finite distance, else rays get a
  // zero-length or infinite direction: the camera cannot form an image.
  if (!usable || (fp.FocalMode == FocalMode::Fixed && !(fp.FocalScale > 0.0f && std::isfinite(fp.FocalScale)))) {
    RaiseTo(level, 1);
    fp.FocalMode = FocalMode::Fixed;
    fp.FocalLengthConstant = 1;
    const float fallback = 0.5f * sensor / kFallbackHalfFovTan;
    fp.FocalScale = fallback > 0.0f && std::isfinite(fallback) ? fallback : 1.0f;
  }

  // Image-plane terms. A degenerate size (no image inside the border, a
  // sensor or aspect of 0 or less) gives 0 lanes instead of inf / NaN.
  const float W = static_cast<float>(FullWidth);
  const float H = static_cast<float>(FullHeight);
  const float w = static_cast<float>(FullWidth - 2 * FilterBorder);
  const float A = Projection.Aspect;
  const bool xValid = sensor > 0.0f && w > 0.0f;
  const bool yValid = xValid && A > 0.0f;
  const float extentX = xValid ? FiniteOrZero(sensor * W / w) : 0.0f;
  const float extentY = yValid ? FiniteOrZero(-sensor * H / (A * w)) : 0.0f;
  ImagePlaneExtent[0] = extentX;
  ImagePlaneExtent[1] = extentY;
  ImagePlaneExtent[2] = 0.0f;
  ImagePlaneExtent[3] = 1.0f;
  const float shiftX = FiniteOrZero(LensShiftX * sensor);
  const float shiftY = FiniteOrZero(LensShiftY * sensor);
  ImagePlaneOrigin[0] = -0.5f * extentX - shiftX;
  ImagePlaneOrigin[1] = -0.5f * extentY - shiftY;
  ImagePlaneOrigin[2] = 0.0f;
  ImagePlaneOrigin[3] = 1.0f;
  PixelsPerUnit[0] = extentX != 0.0f ? FiniteOrZero(W / extentX) : 0.0f;
  PixelsPerUnit[1] = extentY != 0.0f ? FiniteOrZero(H / extentY) : 0.0f;
  PixelsPerUnit[2] = PixelsPerUnit[3] = 0.0f;
  LensShiftOffset[0] = -shiftX;
  LensShiftOffset[1] = -shiftY;
  LensShiftOffset[2] = LensShiftOffset[3] = 0.0f;
  const float diameter = FiniteOrZero(gSettings.RayDiameter);
  std::memset(PixelSpreadVecX, 0, sizeof PixelSpreadVecX);
  std::memset(PixelSpreadVecY, 0, sizeof PixelSpreadVecY);
  PixelSpreadVecX[0] = W > 0.0f ? FiniteOrZero(extentX / W * diameter) : 0.0f;
  PixelSpreadVecY[1] = H > 0.0f ? FiniteOrZero(extentY / H * diameter) : 0.0f;
  Projection.ProjectionTerms[0] = PixelSpreadVecX[0];
  Projection.ProjectionTerms[1] = PixelSpreadVecY[1];

  BroadcastCameraParams();
  BroadcastFocalParams();
  BroadcastLensParams();
}

float CameraSampler_Perspective::FocalLengthAt(float time) const {
  const FocalParams& fp = Focal;
  if (fp.FocalMode == FocalMode::Fixed) return fp.FocalScale;
  const float zoom = fp.ZoomConstant ? fp.ZoomValue : EvaluateTimeCurve(fp.ZoomCurve, time, kZoomTolerance);
  if (fp.FocalMode == FocalMode::PerRay) {
    const float length =
        fp.FocalLengthConstant ? fp.FocalScale : EvaluateTimeCurve(fp.FocalLengthCurve, time, kFocalTolerance);
    return zoom * length;
  }
  // A field of view of 0 has no finite focal length.
  return FiniteOrZero(FocalFromFov(Projection.SensorSize, EvaluateTimeCurve(FovXCurve, time, kFocalTolerance), zoom));
}

RasterProjection CameraSampler_Perspective::ProjectToRaster(const Float4& worldPoint, float time) const {
  const Matrix3x4 m = WorldToCameraAt(time);
  const float w[3] = {worldPoint.x, worldPoint.y, worldPoint.z};
  float p[3];
  TransformPoint(m, w, p);
  RasterProjection out;
  out.CameraPoint = {p[0], p[1], p[2], 1.0f};
  const float f = FocalLengthAt(time);
  const float s = std::fabs(p[2]) > kMinDepth ? -f / p[2] : 0.0f;
  // The image centre sits at LensShiftOffset on the image plane: take it
  // off before scaling, so a shifted image still centres on raster (0, 0).
  out.Raster = {(s * p[0] - LensShiftOffset[0]) * PixelsPerUnit[0], (s * p[1] - LensShiftOffset[1]) * PixelsPerUnit[1],
                0.0f, 0.0f};
  out.Flags = RasterFlags(out.Raster) | (p[2] > -f ? kRasterNotBeyondImagePlane : 0);
  return out;
}

Float2 CameraSampler_Perspective::GetPixelsPerRadian(float time) const {
  const float halfWidth = 0.5f * static_cast<float>(FullWidth - 2 * FilterBorder);
  const float halfAngle = std::atan(0.5f * Projection.SensorSize / FocalLengthAt(time));
  const float px = halfAngle != 0.0f ? FiniteOrZero(halfWidth / halfAngle) : 0.0f;
  // A pixel is S / (A w) high but S / w wide: A times as many per unit of y.
  return {px, px * Projection.Aspect};
}

FocusPlane CameraSampler::GetFocusPlane(float time) const {
  const ProjectionParams& p = Projection;
  FocusPlane plane;
  plane.Normal = {0.0f, 0.0f, 1.0f, 0.0f};
  if (p.FocusKind == FocusKind::Track) {
    Matrix3x4 target;
    if (p.TargetTrackStatic)
      target = p.TargetMatrix;
    else
      GetTransformAt(&target, p.TargetTrack, time);
    const Matrix3x4 toCamera = WorldToCameraAt(time);
    float origin[3] = {target.m[0][3], target.m[1][3], target.m[2][3]};
    float position[3];
    TransformPoint(toCamera, origin, position);
    float axis[3] = {0.0f, 0.0f, 1.0f};
    if (p.TargetAxisFlag) {
      // The target's z axis in camera space; its length is the target's
      // scale, which must not change the distance.
      for (int r = 0; r < 3; ++r)
        axis[r] =
            toCamera.m[r][0] * target.m[0][2] + toCamera.m[r][1] * target.m[1][2] + toCamera.m[r][2] * target.m[2][2];
      const float len = std::sqrt(Dot3(axis, axis));
      if (len > 0.0f)
        for (float& a : axis) a /= len;
      else
        axis[0] = 0.0f, axis[1] = 0.0f, axis[2] = 1.0f;
    }
    // Without the tilt the plane faces the camera at the target's depth, as
    // a still target gives it.
    float distance = Dot3(position, axis);
    if (distance < 0.0f) {
      distance = -distance;
      for (float& a : axis) a = -a;
    }
    plane.Distance = distance;
    plane.Point = {position[0], position[1], position[2], 1.0f};
    plane.Normal = {axis[0], axis[1], axis[2], 0.0f};
    return plane;
  }
  if (p.FocusKind == FocusKind::Curve) {
    plane.Distance = EvaluateTimeCurve(p.FocusDistanceCurve, time, kFocusTolerance);
  } else {
    plane.Distance = p.FocusDistanceValue;
    // The tilt needs a target: without one the stored plane point is the
    // lens centre, which would put the plane of focus through the lens.
    if (p.TargetAxisFlag && p.TargetTrackStatic) {
      plane.Point = {p.FocusTarget[0], p.FocusTarget[1], p.FocusTarget[2], p.FocusTarget[3]};
      plane.Normal = {p.FocusAxis[0], p.FocusAxis[1], p.FocusAxis[2], 0.0f};
      return plane;
    }
  }
  plane.Point = {0.0f, 0.0f, -plane.Distance, 1.0f};
  return plane;
}

bool CameraSampler_Perspective::EyeRotation(float time, bool rightEye, Matrix3x4* toCamera) const {
  const StereoParams& st = Stereo;
  if (st.StereoType != 2) return false;
  // Eye frames are stored for eye 0 looking along (+base, 0, focus), the
  // side with sign +1, i.e. the right eye; their transposes turn eye-frame
  // vectors into camera space (columns x, y, z).
  if (st.StereoFocusKind == FocusKind::Constant) {
    *toCamera = st.EyeFramesInverse[rightEye ? 0 : 1];
    return true;
  }
  const float sgn = rightEye ? 1.0f : -1.0f;
  float depth;
  if (st.StereoFocusKind == FocusKind::Curve) {
    depth = EvaluateTimeCurve(st.StereoFocusCurve, time, kFocusTolerance);
  } else {
    float world[3];
    if (st.StereoTrackStatic) {
      world[0] = st.StereoMatrix.m[0][3], world[1] = st.StereoMatrix.m[1][3], world[2] = st.StereoMatrix.m[2][3];
    } else {
      alignas(16) float out[4];
      _mm_store_ps(out, TransformPointAt(_mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f), st.StereoTrack, time));
      world[0] = out[0], world[1] = out[1], world[2] = out[2];
    }
    float cam[3];
    TransformPoint(WorldToCameraAt(time), world, cam);
    depth = -cam[2];
  }
  float z[3] = {sgn * st.StereoBase, 0.0f, depth};
  const float len = std::sqrt(Dot3(z, z));
  if (len > 0.0f)
    for (float& c : z) c /= len;
  const float x[3] = {z[2], 0.0f, -z[0]};
  const float y[3] = {0.0f, 1.0f, 0.0f};
  for (int r = 0; r < 3; ++r) {
    toCamera->m[r][0] = x[r];
    toCamera->m[r][1] = y[r];
    toCamera->m[r][2] = z[r];
    toCamera->m[r][3] = 0.0f;
  }
  return true;
}

void CameraSampler_Perspective::ApplyStereoEye(float time, float* a, float* b, float* c, float* d, float* e,
                                               bool rightEye, float* eyeOffset) const {
  const float sgn = rightEye ? 1.0f : -1.0f;
  const float offset = sgn * Stereo.StereoBase;
  Matrix3x4 r;
  if (EyeRotation(time, rightEye, &r)) {
    for (float* v : {a, b, c, d, e}) {
      const float in[3] = {v[0], v[1], v[2]};
      for (int k = 0; k < 3; ++k) v[k] = r.m[k][0] * in[0] + r.m[k][1] * in[1] + r.m[k][2] * in[2];
      v[3] = 0.0f;
    }
  }
  // The two points move with the eye; the vectors are directions.
  a[0] += offset;
  c[0] += offset;
  eyeOffset[0] = offset;
  eyeOffset[1] = eyeOffset[2] = eyeOffset[3] = 0.0f;
}
