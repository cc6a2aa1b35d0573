#pragma once
// The time intervals every mesh builder makes from its chain's slices: one
// tree per interval, spanning the slice's motion to the next one.
#include <cstdint>

#include "VemoTracer/accel/BspTreeCreator.h"

struct MeshInterval {
  float t0, t1;
  uint32_t slice;  // slice block of the chain's merged arrays
  int32_t end;     // interval whose t0 is this t1, or itself
  BspBuildResult result;
};

// The smallest i from 1 with 32 x 8^i at least the item count, but not above
// the depth limit; 1 when the limit is 1 or less.
int32_t MeshDepthBound(int32_t depthLimit, uint64_t itemCount);

// Adds the slice's interval, clamped to the shutter and ordered; an interval
// inside the previous kept one is dropped unless it is the last slice.
void AddMeshInterval(MeshInterval* intervals, uint32_t* kept, float t0, float t1, uint32_t slice, bool last);
// Gives every interval the first later one that starts where it ends.
void LinkMeshIntervals(MeshInterval* intervals, uint32_t kept);

// The intervals of a slice list (each slice with next, time0 and time1);
// `intervals` holds one entry per slice. Returns the count kept.
template <class Slice>
uint32_t CollectMeshIntervals(const Slice* first, MeshInterval* intervals) {
  uint32_t kept = 0, k = 0;
  for (const Slice* s = first; s; s = s->next, ++k) AddMeshInterval(intervals, &kept, s->time0, s->time1, k, !s->next);
  LinkMeshIntervals(intervals, kept);
  return kept;
}

// Whether interval i gets a tree: the first, one that moves on to a
// successor, and one that no earlier moving tree ends in (its slice would be
// stored nowhere otherwise). The others only get their bounds.
bool MeshIntervalBuildsTree(const MeshInterval* intervals, uint32_t i);

// Expected traversal cost from the leaf statistics of all intervals, each
// interval weighted by its length.
double MeshExpectedCost(const MeshInterval* intervals, uint32_t kept, const BspBuildStats& stats,
                        const float* costWeights);
