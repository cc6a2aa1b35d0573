#include "shared/records/CameraRecord.h"

#include <cstring>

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
