#pragma once
#include <cstdint>

#include "shared/records/Layout.h"

// One transform op of a host's transform list (64 bytes). Hosts build arrays of
// them; they travel inside meshes, cameras and lights and are copied as they
// stand. The payload at 16..63 depends on the kind (curve control points, a
// static vector or a 3x4 matrix).
struct TrackOpRecord {
  float StartTime;   // the curve's P0 time
  float EndTime;     // the curve's P3 time
  int32_t Kind;      // TrackOpKind; 0x7FFFFFFF when unset, kinds outside 1..14 are skipped
  uint32_t Zero;
  float Payload[12];
};
VEMO_CHECK_SIZE(TrackOpRecord, 64);
VEMO_CHECK_OFFSET(TrackOpRecord, Kind, 8);
VEMO_CHECK_OFFSET(TrackOpRecord, Payload, 16);

constexpr int32_t kTrackOpUnset = 0x7FFFFFFF;

// A default record: kind unset, all zero but the float 1.0 at byte 56.
inline TrackOpRecord DefaultTrackOpRecord() {
  TrackOpRecord r{};
  r.Kind = kTrackOpUnset;
  r.Payload[10] = 1.0f;  // byte 56
  return r;
}
