#pragma once
// What the writer and the reader of the scene file both need to know about
// the camera and light descriptions they store: which copy covers a kind,
// how long its stored part is, its chunk marker and where its path lies.
#include <cstdint>

#include "shared/records/CameraRecord.h"
#include "shared/records/LightRecord.h"

namespace scenefile {

using CameraDescCopyFn = CameraDesc& (*)(CameraDesc& dst, const CameraDesc& src);
using LightDescCopyFn = LightDesc& (*)(LightDesc& dst, const LightDesc& src);

// The description copy of a camera type (its stored length is
// CameraDescLength); null for a type without a stored form.
CameraDescCopyFn CameraDescCopy(int32_t type);

// Largest stored light description (kind 8).
inline constexpr uint32_t kLightDescStoredBytes = 4608;
// Units of a light description's path field, narrowed within its first
// kPathBytes bytes.
inline constexpr uint32_t kLightPathUnits = 768;

struct LightKindInfo {
  int32_t kind;
  uint32_t length;      // LightDescLength(kind)
  uint32_t marker;      // kMarker, or kMarkerSmallLight for kinds 1, 2 and 6
  uint32_t pathOffset;  // description byte of the path; 0 for a kind without one
  LightDescCopyFn copy;
};

// The stored form of a light kind; null for 7, 0, kinds above 9 and any
// other kind without one.
const LightKindInfo* FindLightKind(int32_t kind);

}  // namespace scenefile
