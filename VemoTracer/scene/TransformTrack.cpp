#include "VemoTracer/scene/TransformTrack.h"

#include "platform/Time.h"
#include "platform/VirtualMemory.h"

TrackValueTable gTrackValueTable;

double GetTimeSeconds() { return platform::MonotonicSeconds(); }

void InitTrackCache(uint64_t n) {
  platform::VirtualRelease(gTrackValueTable.entries);
  gTrackValueTable = TrackValueTable{};
  if (n == 0) return;
  uint64_t count = 1;
  uint32_t shift = 0;
  while (count < n) {
    if (count > (uint64_t{1} << 40)) {  // no sane table is this large
      count = 65536;
      shift = 16;
      break;
    }
    count <<= 1;
    ++shift;
  }
  auto* entries = static_cast<TrackValueEntry*>(platform::VirtualAllocCommit(count * sizeof(TrackValueEntry)));
  if (!entries) return;
  gTrackValueTable.entries = entries;
  gTrackValueTable.count = count;
  gTrackValueTable.mask = count - 1;
  gTrackValueTable.shift = shift;
}
