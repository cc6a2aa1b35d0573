#pragma once
// Emissive triangles become lights: every leaf of an emitting material in a
// triangle geometry block is queued as one light of its triangles, and a
// chain whose last examined material emits from its medium as one more.
#include <cstdint>

#include "shared/records/TrackOpRecord.h"

// True when at least one light was queued. `block` is a triangle geometry
// block (TriGeometryBlock.h); `lightKey` is the complement of the mesh's
// object id.
bool EmitMeshLights(const void* block, int32_t lightKey, int32_t renderId, const TrackOpRecord* tracks,
                    uint32_t trackCount);
