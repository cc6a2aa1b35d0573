#pragma once
// The camera record that hosts hand the renderer, and its camera description.
// Both cross the library boundary and the description is stored in scene
// files, so the layout is fixed and checked below.
#include <cstdint>

#include "shared/memory/PoolHeapObject.h"
#include "shared/records/Curves.h"
#include "shared/records/Layout.h"
#include "shared/records/TrackOpRecord.h"

constexpr int32_t kCameraKindUnset = 0x7FFFFFFF;
constexpr int32_t kCameraKindPerspective = 1;
constexpr int32_t kCameraKindFishEye = 2;
constexpr int32_t kCameraKindOrtho = 3;
constexpr int32_t kCameraKindCylinder = 4;
constexpr int32_t kCameraKindSpherical = 5;

// Projection parts; each lies at byte 764 of the description.
struct CameraPerspectiveDesc {
  SplineCurve4 FocalLength;
  SplineCurve4 FovX;
  SplineCurve4 Zoom;
  float LensShiftX;
  float LensShiftY;
  float FocalCurvature;
};

struct CameraFishEyeDesc {
  SplineCurve4 FocalLength;
  SplineCurve4 Zoom;
  float FocalCurvature;
  int32_t MappingType;
  float K1;
  float K2;
};

struct CameraOrthoDesc {
  float Width;
  SplineCurve4 FocalLength;
  SplineCurve4 Zoom;
  int32_t Infinity;
};

struct CameraCylinderDesc {
  float FovX;
  float FovY;
  float Height;
  float LensShiftY;
  SplineCurve4 FocalLength;
  SplineCurve4 Zoom;
  int32_t ProjectFromCenterPoint;
};

struct CameraSphericalDesc {
  SplineCurve4 FocalLength;
  SplineCurve4 Zoom;
  float FovX;
  float FovY;
  int32_t Hemisphere;
};

// The camera description: members common to every kind (bytes 0..763), then
// the part of the kind. Each kind is stored up to its own length only.
struct CameraDesc {
  int32_t Kind;  // kCameraKind*; kCameraKindUnset when unset
  float SensorSize;
  float Aspect;
  SplineCurve4 FocusDistance;
  float NearPlane;
  float FarPlane;
  float TimeS;  // shutter interval
  float TimeE;
  SplineCurve Shape;  // shutter opening over the interval
  float ShutterTailS;
  float ShutterTailE;
  int32_t Map;  // aperture map id, -1 none
  int32_t NumBlades;
  SplineCurve4 Fnumber;
  float BladeCurvature;
  float Rotation;
  float AspectRatio;
  float CenterBias;
  float CatEyeDiameter;
  float CatEyeDistance;
  float Distortion;
  int32_t DistortionMap;  // map id, -1 none
  float WhiteBalanceK;
  float WhiteBalanceRGB[3];
  float BackgroundColor[3];
  float Exposure;
  float EV100;
  int32_t StereoType;  // 0 none, 1 PARALLEL, 2 EYE_ROTATE, 3 AXIS_SHIFT
  float StereoBase;
  SplineCurve4 StereoFocus;
  uint8_t Normalize;  // shutter shape flags
  uint8_t UseCustomShutter;
  uint8_t Pad762[2];
  union {
    CameraPerspectiveDesc Perspective;
    CameraFishEyeDesc FishEye;
    CameraOrthoDesc Ortho;
    CameraCylinderDesc Cylinder;
    CameraSphericalDesc Spherical;
  };
  uint8_t Reserved[4];  // inside the record's copied range, used by no kind
};

constexpr uint32_t kCameraDescBaseLength = 764;

// Bytes of the description that a kind covers; 0 for an unknown kind.
constexpr uint32_t CameraDescLength(int32_t kind) {
  switch (kind) {
    case kCameraKindPerspective: return 1160;
    case kCameraKindFishEye: return 1036;
    case kCameraKindOrtho: return 1028;
    case kCameraKindCylinder: return 1040;
    case kCameraKindSpherical: return 1032;
    default: return 0;
  }
}

// The camera record. Release deletes the object on its creator's heap.
class bridgeCamera {
 public:
  virtual void Release();
  virtual ~bridgeCamera();

  uint8_t CreatorData[8] = {};  // belongs to the creating side
  int32_t HostWord = 0;         // copied along, never read
  int32_t NoOriginShift = 0;    // set: the main camera does not move the frame origin
  uint8_t Reserved24[8] = {};
  float Position[4] = {};  // becomes the frame's origin offset
  // The camera's transform ops.
  TrackOpRecord* TransformOps = nullptr;
  uint32_t NumTransformOps = 0;  // UNTRUSTED count of TransformOps
  uint32_t Reserved60 = 0;
  // The target's ops, read only when HasTargetOps is set.
  TrackOpRecord* TargetOps = nullptr;
  uint32_t NumTargetOps = 0;  // UNTRUSTED
  int32_t HasTargetOps = 0;
  int32_t TargetAxis = 0;  // the target also sets the camera's axis (tilt)
  uint32_t Reserved84 = 0;
  // The (stereo) focus target's ops, read only when HasFocusOps is set.
  TrackOpRecord* FocusOps = nullptr;
  uint32_t NumFocusOps = 0;  // UNTRUSTED
  int32_t HasFocusOps = 0;
  int32_t CameraId = 0;  // 0 the main camera, other ids oracle cameras, -1 unset
  char16_t Name[64] = {};
  CameraDesc Desc{};
  uint8_t Reserved1400[8] = {};
};

// Defaults of a description that the caller has cleared.
void InitCameraDesc(CameraDesc& desc);

// An empty record: no lists, NoOriginShift 0, Position 0, id -1, empty name,
// a cleared description with its defaults.
void InitCameraRecord(bridgeCamera& camera);

// The core's own camera record, on the global pool (new gives null when the
// pool refuses). A copy takes everything from NoOriginShift to the end of the
// description and deep-copies the three op lists; an empty list stays null.
// A list whose array cannot be had is left empty (null, count 0) rather
// than null with the source's count.
class TempCamera final : public bridgeCamera, public PoolHeapObject {
 public:
  // An empty record (InitCameraRecord).
  TempCamera();
  explicit TempCamera(const bridgeCamera& src);
  TempCamera(const TempCamera& src) : TempCamera(static_cast<const bridgeCamera&>(src)) {}
  TempCamera& operator=(const TempCamera&) = delete;
  // Frees the three op arrays.
  ~TempCamera() override;
};

// Bytes from NoOriginShift to the end of the description.
constexpr uint32_t kCameraRecordCopyBegin = 20;
constexpr uint32_t kCameraRecordCopyLength = 1380;

// Description copies: each copies its kind's part (CameraDescLength) member
// by member, nothing beyond it. The kind routines start with the base.
CameraDesc& CopyCameraDescBase(CameraDesc& dst, const CameraDesc& src);
CameraDesc& CopyCameraDesc_Perspective(CameraDesc& dst, const CameraDesc& src);
CameraDesc& CopyCameraDesc_FishEye(CameraDesc& dst, const CameraDesc& src);
CameraDesc& CopyCameraDesc_Ortho(CameraDesc& dst, const CameraDesc& src);
CameraDesc& CopyCameraDesc_Cylinder(CameraDesc& dst, const CameraDesc& src);
CameraDesc& CopyCameraDesc_Spherical(CameraDesc& dst, const CameraDesc& src);

VEMO_CHECK_SIZE(CameraPerspectiveDesc, 1160 - 764);
VEMO_CHECK_SIZE(CameraFishEyeDesc, 1036 - 764);
VEMO_CHECK_SIZE(CameraOrthoDesc, 1028 - 764);
VEMO_CHECK_SIZE(CameraCylinderDesc, 1040 - 764);
VEMO_CHECK_SIZE(CameraSphericalDesc, 1032 - 764);

VEMO_CHECK_SIZE(CameraDesc, 1164);
VEMO_CHECK_OFFSET(CameraDesc, SensorSize, 4);
VEMO_CHECK_OFFSET(CameraDesc, Aspect, 8);
VEMO_CHECK_OFFSET(CameraDesc, FocusDistance, 12);
VEMO_CHECK_OFFSET(CameraDesc, NearPlane, 140);
VEMO_CHECK_OFFSET(CameraDesc, FarPlane, 144);
VEMO_CHECK_OFFSET(CameraDesc, TimeS, 148);
VEMO_CHECK_OFFSET(CameraDesc, TimeE, 152);
VEMO_CHECK_OFFSET(CameraDesc, Shape, 156);
VEMO_CHECK_OFFSET(CameraDesc, ShutterTailS, 412);
VEMO_CHECK_OFFSET(CameraDesc, ShutterTailE, 416);
VEMO_CHECK_OFFSET(CameraDesc, Map, 420);
VEMO_CHECK_OFFSET(CameraDesc, NumBlades, 424);
VEMO_CHECK_OFFSET(CameraDesc, Fnumber, 428);
VEMO_CHECK_OFFSET(CameraDesc, BladeCurvature, 556);
VEMO_CHECK_OFFSET(CameraDesc, Rotation, 560);
VEMO_CHECK_OFFSET(CameraDesc, AspectRatio, 564);
VEMO_CHECK_OFFSET(CameraDesc, CenterBias, 568);
VEMO_CHECK_OFFSET(CameraDesc, CatEyeDiameter, 572);
VEMO_CHECK_OFFSET(CameraDesc, CatEyeDistance, 576);
VEMO_CHECK_OFFSET(CameraDesc, Distortion, 580);
VEMO_CHECK_OFFSET(CameraDesc, DistortionMap, 584);
VEMO_CHECK_OFFSET(CameraDesc, WhiteBalanceK, 588);
VEMO_CHECK_OFFSET(CameraDesc, WhiteBalanceRGB, 592);
VEMO_CHECK_OFFSET(CameraDesc, BackgroundColor, 604);
VEMO_CHECK_OFFSET(CameraDesc, Exposure, 616);
VEMO_CHECK_OFFSET(CameraDesc, EV100, 620);
VEMO_CHECK_OFFSET(CameraDesc, StereoType, 624);
VEMO_CHECK_OFFSET(CameraDesc, StereoBase, 628);
VEMO_CHECK_OFFSET(CameraDesc, StereoFocus, 632);
VEMO_CHECK_OFFSET(CameraDesc, Normalize, 760);
VEMO_CHECK_OFFSET(CameraDesc, UseCustomShutter, 761);
VEMO_CHECK_OFFSET(CameraDesc, Perspective, kCameraDescBaseLength);
VEMO_CHECK_OFFSET(CameraDesc, Perspective.FocalLength, 764);
VEMO_CHECK_OFFSET(CameraDesc, Perspective.FovX, 892);
VEMO_CHECK_OFFSET(CameraDesc, Perspective.Zoom, 1020);
VEMO_CHECK_OFFSET(CameraDesc, Perspective.LensShiftX, 1148);
VEMO_CHECK_OFFSET(CameraDesc, Perspective.LensShiftY, 1152);
VEMO_CHECK_OFFSET(CameraDesc, Perspective.FocalCurvature, 1156);
VEMO_CHECK_OFFSET(CameraDesc, FishEye.FocalLength, 764);
VEMO_CHECK_OFFSET(CameraDesc, FishEye.Zoom, 892);
VEMO_CHECK_OFFSET(CameraDesc, FishEye.FocalCurvature, 1020);
VEMO_CHECK_OFFSET(CameraDesc, FishEye.MappingType, 1024);
VEMO_CHECK_OFFSET(CameraDesc, FishEye.K1, 1028);
VEMO_CHECK_OFFSET(CameraDesc, FishEye.K2, 1032);
VEMO_CHECK_OFFSET(CameraDesc, Ortho.Width, 764);
VEMO_CHECK_OFFSET(CameraDesc, Ortho.FocalLength, 768);
VEMO_CHECK_OFFSET(CameraDesc, Ortho.Zoom, 896);
VEMO_CHECK_OFFSET(CameraDesc, Ortho.Infinity, 1024);
VEMO_CHECK_OFFSET(CameraDesc, Cylinder.FovX, 764);
VEMO_CHECK_OFFSET(CameraDesc, Cylinder.FovY, 768);
VEMO_CHECK_OFFSET(CameraDesc, Cylinder.Height, 772);
VEMO_CHECK_OFFSET(CameraDesc, Cylinder.LensShiftY, 776);
VEMO_CHECK_OFFSET(CameraDesc, Cylinder.FocalLength, 780);
VEMO_CHECK_OFFSET(CameraDesc, Cylinder.Zoom, 908);
VEMO_CHECK_OFFSET(CameraDesc, Cylinder.ProjectFromCenterPoint, 1036);
VEMO_CHECK_OFFSET(CameraDesc, Spherical.FocalLength, 764);
VEMO_CHECK_OFFSET(CameraDesc, Spherical.Zoom, 892);
VEMO_CHECK_OFFSET(CameraDesc, Spherical.FovX, 1020);
VEMO_CHECK_OFFSET(CameraDesc, Spherical.FovY, 1024);
VEMO_CHECK_OFFSET(CameraDesc, Spherical.Hemisphere, 1028);
VEMO_CHECK_OFFSET(CameraDesc, Reserved, 1160);

VEMO_LAYOUT_BEGIN
VEMO_CHECK_SIZE(bridgeCamera, 1408);
VEMO_CHECK_OFFSET(bridgeCamera, CreatorData, 8);
VEMO_CHECK_OFFSET(bridgeCamera, HostWord, 16);
VEMO_CHECK_OFFSET(bridgeCamera, NoOriginShift, 20);
VEMO_CHECK_OFFSET(bridgeCamera, Position, 32);
VEMO_CHECK_OFFSET(bridgeCamera, TransformOps, 48);
VEMO_CHECK_OFFSET(bridgeCamera, NumTransformOps, 56);
VEMO_CHECK_OFFSET(bridgeCamera, TargetOps, 64);
VEMO_CHECK_OFFSET(bridgeCamera, NumTargetOps, 72);
VEMO_CHECK_OFFSET(bridgeCamera, HasTargetOps, 76);
VEMO_CHECK_OFFSET(bridgeCamera, TargetAxis, 80);
VEMO_CHECK_OFFSET(bridgeCamera, FocusOps, 88);
VEMO_CHECK_OFFSET(bridgeCamera, NumFocusOps, 96);
VEMO_CHECK_OFFSET(bridgeCamera, HasFocusOps, 100);
VEMO_CHECK_OFFSET(bridgeCamera, CameraId, 104);
VEMO_CHECK_OFFSET(bridgeCamera, Name, 108);
VEMO_CHECK_OFFSET(bridgeCamera, Desc, 236);
VEMO_CHECK_OFFSET(bridgeCamera, Reserved1400, 1400);
VEMO_CHECK_SIZE(TempCamera, 1408);
VEMO_CHECK_OFFSET(bridgeCamera, NoOriginShift, kCameraRecordCopyBegin);
static_assert(kCameraRecordCopyBegin + kCameraRecordCopyLength == offsetof(bridgeCamera, Desc) + sizeof(CameraDesc));
VEMO_LAYOUT_END
