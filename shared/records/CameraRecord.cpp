#include "shared/records/CameraRecord.h"

#include <cstring>

#include "shared/records/TrackOpArray.h"

void bridgeCamera::Release() { delete this; }

bridgeCamera::~bridgeCamera() = default;

void InitCameraDesc(CameraDesc& desc) {
  desc.Kind = kCameraKindUnset;
  desc.SensorSize = 1.0f;
  desc.Aspect = 1.0f;
  InitConstantCurve(desc.FocusDistance, 0.0f);
  desc.NearPlane = 0.0f;
  desc.FarPlane = 0.0f;
  desc.TimeS = 0.0f;
  desc.TimeE = 1.0f;
  InitConstantCurve(desc.Shape, 1.0f);
  desc.ShutterTailS = 0.0f;
  desc.ShutterTailE = 1.0f;
  desc.Map = -1;
  desc.NumBlades = 0;
  InitConstantCurve(desc.Fnumber, -1.0f);
  desc.BladeCurvature = 1.0f;
  desc.Rotation = 0.0f;
  desc.AspectRatio = 0.0f;
  desc.CenterBias = 0.0f;
  desc.CatEyeDiameter = 0.0f;
  desc.CatEyeDistance = 0.0f;
  desc.Distortion = 0.0f;
  desc.DistortionMap = -1;
  desc.WhiteBalanceK = -6500.0f;
  for (float& c : desc.WhiteBalanceRGB) c = 1.0f;
  for (float& c : desc.BackgroundColor) c = 0.0f;
  desc.Exposure = 1.0f;
  desc.EV100 = 0.0f;
  desc.StereoType = 0;
  desc.StereoBase = 0.0f;
  InitConstantCurve(desc.StereoFocus, 0.0f);
  desc.Normalize = 0;
  desc.UseCustomShutter = 0;
}

void InitCameraRecord(bridgeCamera& camera) {
  camera.NoOriginShift = 0;
  for (float& p : camera.Position) p = 0.0f;
  camera.TransformOps = nullptr;
  camera.NumTransformOps = 0;
  camera.TargetOps = nullptr;
  camera.NumTargetOps = 0;
  camera.HasTargetOps = 0;
  camera.TargetAxis = 0;
  camera.FocusOps = nullptr;
  camera.NumFocusOps = 0;
  camera.HasFocusOps = 0;
  camera.CameraId = -1;
  std::memset(camera.Name, 0, sizeof(camera.Name));
  std::memset(&camera.Desc, 0, sizeof(camera.Desc));
  InitCameraDesc(camera.Desc);
}

TempCamera::TempCamera() { InitCameraRecord(*this); }

TempCamera::TempCamera(const bridgeCamera& src) {
  InitCameraRecord(*this);
  CopyRecordBytes<bridgeCamera>(*this, src, kCameraRecordCopyBegin, kCameraRecordCopyBegin + kCameraRecordCopyLength);
  TransformOps = CopyTrackOpArray(src.TransformOps, src.NumTransformOps);
  if (!TransformOps) NumTransformOps = 0;
  TargetOps = CopyTrackOpArray(src.TargetOps, src.NumTargetOps);
  if (!TargetOps) NumTargetOps = 0;
  FocusOps = CopyTrackOpArray(src.FocusOps, src.NumFocusOps);
  if (!FocusOps) NumFocusOps = 0;
}

TempCamera::~TempCamera() {
  FreeTrackOpArray(TransformOps);
  FreeTrackOpArray(TargetOps);
  FreeTrackOpArray(FocusOps);
}

namespace {

// Copies the members that fill [begin, end) of the description. The ranges
// follow the members of each kind (offsets checked in the header).
void CopyDescRange(CameraDesc& dst, const CameraDesc& src, size_t begin, size_t end) {
  CopyRecordBytes(dst, src, begin, end);
}

}  // namespace

CameraDesc& CopyCameraDescBase(CameraDesc& dst, const CameraDesc& src) {
  CopyDescRange(dst, src, 0, kCameraDescBaseLength);
  return dst;
}

CameraDesc& CopyCameraDesc_Perspective(CameraDesc& dst, const CameraDesc& src) {
  CopyCameraDescBase(dst, src);
  CopyDescRange(dst, src, 764, 1160);  // three curves, lens shift, focal curvature
  return dst;
}

CameraDesc& CopyCameraDesc_FishEye(CameraDesc& dst, const CameraDesc& src) {
  CopyCameraDescBase(dst, src);
  CopyDescRange(dst, src, 764, 1020);   // FocalLength and Zoom
  CopyDescRange(dst, src, 1020, 1036);  // curvature, mapping, K1, K2
  return dst;
}

CameraDesc& CopyCameraDesc_Ortho(CameraDesc& dst, const CameraDesc& src) {
  CopyCameraDescBase(dst, src);
  CopyDescRange(dst, src, 764, 768);    // Width
  CopyDescRange(dst, src, 768, 1024);   // FocalLength and Zoom
  CopyDescRange(dst, src, 1024, 1028);  // Infinity
  return dst;
}

CameraDesc& CopyCameraDesc_Cylinder(CameraDesc& dst, const CameraDesc& src) {
  CopyCameraDescBase(dst, src);
  CopyDescRange(dst, src, 764, 780);    // FovX, FovY, Height, LensShiftY
  CopyDescRange(dst, src, 780, 1036);   // FocalLength and Zoom
  CopyDescRange(dst, src, 1036, 1040);  // ProjectFromCenterPoint
  return dst;
}

CameraDesc& CopyCameraDesc_Spherical(CameraDesc& dst, const CameraDesc& src) {
  CopyCameraDescBase(dst, src);
  CopyDescRange(dst, src, 764, 1020);   // FocalLength and Zoom
  CopyDescRange(dst, src, 1020, 1032);  // FovX, FovY, Hemisphere
  return dst;
}
