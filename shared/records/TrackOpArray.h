#pragma once
// Arrays of transform op records on the global pool, as the core's own
// camera and light records keep them: a 16-byte header holding the count in
// front of the records.
#include <cstdint>

#include "shared/records/TrackOpRecord.h"

// count default records; null for a count of 0 or when the pool refuses.
TrackOpRecord* AllocTrackOpArray(uint32_t count);

// Frees an array from AllocTrackOpArray; null is ignored.
void FreeTrackOpArray(TrackOpRecord* ops);

// A copy of count records of src (null src or count 0: null).
TrackOpRecord* CopyTrackOpArray(const TrackOpRecord* src, uint32_t count);
