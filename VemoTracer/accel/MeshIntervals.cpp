#include "VemoTracer/accel/MeshIntervals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VemoTracer/core/FrameContext.h"

int32_t MeshDepthBound(int32_t depthLimit, uint64_t itemCount) {
  if (depthLimit <= 1) return 1;
  for (int32_t i = 1; i < depthLimit; ++i)
    if (32.0 * std::pow(8.0, i) >= double(itemCount)) return i;
  return depthLimit;
}

void AddMeshInterval(MeshInterval* intervals, uint32_t* kept, float t0, float t1, uint32_t slice, bool last) {
  const float open = gFrame.ShutterOpen, close = gFrame.ShutterClose;
  const float lo = std::min(open, close), hi = std::max(open, close);
  // A time that is not a number cannot be ordered: it takes the shutter's end.
  t0 = std::isnan(t0) ? lo : std::clamp(t0, lo, hi);
  t1 = std::isnan(t1) ? hi : std::clamp(t1, lo, hi);
  if (t0 > t1) std::swap(t0, t1);
  if (*kept > 0 && !last && t0 >= intervals[*kept - 1].t0 && t1 <= intervals[*kept - 1].t1) return;
  MeshInterval& iv = intervals[(*kept)++];
  std::memset(static_cast<void*>(&iv), 0, sizeof(iv));
  iv.t0 = t0;
  iv.t1 = t1;
  iv.slice = slice;
  iv.end = int32_t(*kept - 1);
}

void LinkMeshIntervals(MeshInterval* intervals, uint32_t kept) {
  for (uint32_t i = 0; i < kept; ++i)
    for (uint32_t j = i + 1; j < kept; ++j)
      if (intervals[j].t0 == intervals[i].t1) {
        intervals[i].end = int32_t(j);
        break;
      }
}

bool MeshIntervalBuildsTree(const MeshInterval* intervals, uint32_t i) {
  if (i == 0 || intervals[i].end != int32_t(i)) return true;
  for (uint32_t j = 0; j < i; ++j)
    if (intervals[j].end == int32_t(i)) return false;
  return true;
}

double MeshExpectedCost(const MeshInterval* intervals, uint32_t kept, const BspBuildStats& stats,
                        const float* C) {
  double cost = 0.0;
  const double leaves = double(stats.LeafCounters[0]) + stats.LeafCounters[1] + stats.LeafCounters[2];
  for (uint32_t i = 0; i < kept && leaves > 0.0; ++i) {
    if (i != 0 && intervals[i].end == int32_t(i)) continue;
    const double dt = intervals[i].t1 == intervals[i].t0 ? 1.0 : double(intervals[i].t1) - intervals[i].t0;
    cost += double(stats.LeafDepthSum) / leaves * dt * C[0] + stats.LeafCounters[0] * dt * C[1] / leaves +
            stats.LeafCounters[1] * dt * C[2] / leaves + stats.LeafCounters[2] * dt * C[3] / leaves;
  }
  return cost;
}
