#pragma once
// The core's wall-clock timer and the process-wide table of evaluated track
// matrices.
#include <cstdint>

// Seconds on a monotonic clock.
double GetTimeSeconds();

// One direct-mapped entry: a tag of 0 marks it empty.
struct TrackValueEntry {
  uint64_t tag;
  uint32_t lock;
  float matrix[12];
  uint32_t pad;
};
static_assert(sizeof(TrackValueEntry) == 64);

struct TrackValueTable {
  TrackValueEntry* entries = nullptr;
  uint64_t count = 0;
  uint64_t mask = 0;
  uint32_t shift = 0;
};

extern TrackValueTable gTrackValueTable;

// Releases the table; for n > 0 commits the smallest power of two of entries
// not below n, zero-filled. When that fails no table exists and tracks are
// evaluated uncached.
void InitTrackCache(uint64_t n);
