#include "shared/scenefile/SceneRecordKinds.h"

#include "shared/records/LightDescription.h"
#include "shared/scenefile/SceneFile.h"

namespace scenefile {

CameraDescCopyFn CameraDescCopy(int32_t type) {
  switch (type) {
    case kCameraKindPerspective: return CopyCameraDesc_Perspective;
    case kCameraKindFishEye: return CopyCameraDesc_FishEye;
    case kCameraKindOrtho: return CopyCameraDesc_Ortho;
    case kCameraKindCylinder: return CopyCameraDesc_Cylinder;
    case kCameraKindSpherical: return CopyCameraDesc_Spherical;
    default: return nullptr;
  }
}

namespace {

// The path of each kind that has one is the last field of its stored part.
constexpr uint32_t kPathBytesInDesc = kLightPathUnits * sizeof(char16_t);
static_assert(offsetof(LightDescSphere, iesPath) + kPathBytesInDesc == LightDescLength(1));
static_assert(offsetof(LightDescDisc, iesPath) + kPathBytesInDesc == LightDescLength(2));
static_assert(offsetof(LightDescCylinder, iesPath) + kPathBytesInDesc == LightDescLength(3));
static_assert(offsetof(LightDescRectangle, iesPath) + kPathBytesInDesc == LightDescLength(6));
static_assert(offsetof(LightDescPolygon, iesPath) + kPathBytesInDesc == LightDescLength(8));
static_assert(LightDescLength(8) == kLightDescStoredBytes);

constexpr LightKindInfo kLightKinds[] = {
    {1, LightDescLength(1), kMarkerSmallLight, offsetof(LightDescSphere, iesPath), CopyLightDescKind1},
    {2, LightDescLength(2), kMarkerSmallLight, offsetof(LightDescDisc, iesPath), CopyLightDescKind2},
    {3, LightDescLength(3), kMarker, offsetof(LightDescCylinder, iesPath), CopyLightDescKind3},
    {4, LightDescLength(4), kMarker, 0, CopyLightDescKind4},
    {5, LightDescLength(5), kMarker, 0, CopyLightDescBase},
    {6, LightDescLength(6), kMarkerSmallLight, offsetof(LightDescRectangle, iesPath), CopyLightDescKind6},
    {8, LightDescLength(8), kMarker, offsetof(LightDescPolygon, iesPath), CopyLightDescKind8},
    {9, LightDescLength(9), kMarker, 0, CopyLightDescKind9},
};

}  // namespace

const LightKindInfo* FindLightKind(int32_t kind) {
  for (const LightKindInfo& k : kLightKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

}  // namespace scenefile
