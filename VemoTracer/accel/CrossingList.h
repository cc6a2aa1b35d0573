#pragma once
// The caller's crossing list as the kernels append to it. Once it is full, a
// nearer crossing takes the place of the farthest one kept, so the list ends
// up with the nearest crossings rather than the first ones found.
#include <cstdint>

#include "VemoTracer/accel/RayQuery.h"

class CrossingSink {
 public:
  // The kept records are those from the list start the scene level passed
  // in `hit`, or those of this call when there is none.
  CrossingSink(const HitRecord* hit, CrossingRecord** cursor, int32_t* remaining)
      : cursor_(cursor), remaining_(remaining), first_(hit && hit->listStart ? hit->listStart : *cursor) {}

  bool Full() const { return *remaining_ <= 0; }
  // Where a crossing at `distance` goes, or null when the list keeps only
  // nearer ones. The count is tested before anything is written.
  CrossingRecord* Take(float distance) {
    if (*remaining_ > 0) {
      CrossingRecord* r = *cursor_;
      ++*cursor_;
      --*remaining_;
      return r;
    }
    CrossingRecord* farthest = nullptr;
    float far = distance;
    for (CrossingRecord* r = first_; r < *cursor_; ++r)
      if (r->distance[0] > far) far = r->distance[0], farthest = r;
    return farthest;
  }
  // The distance of the farthest kept crossing; nothing beyond it can enter
  // a full list. -1e30 when nothing is kept.
  float KeptLimit() const {
    float far = -1e30f;
    for (const CrossingRecord* r = first_; r < *cursor_; ++r)
      if (r->distance[0] > far) far = r->distance[0];
    return far;
  }

 private:
  CrossingRecord** cursor_;
  int32_t* remaining_;
  CrossingRecord* first_;
};
