#pragma once
// Bucket cost ordering: after one measured pass the buckets are handed out
// most expensive first, so that cheap buckets fill the end of every pass.
#include <cstdint>

#include "VemoTracer/util/SortNetworks.h"

class Film;

// Reorders the film's bucket list by accumulated Cost, largest first, and
// clears every Cost. Without memory for the work pairs or the new list the
// list keeps its order and its times. Not while a pass hands out buckets.
void SortBucketsByTime(Film& film);

// Sorts pairs (Data = bucket index, Key = time) by Key, largest first: an
// in-place quicksort with an explicit stack whose short ranges go to the
// fixed networks. Equal keys keep no particular order; a NaN key may land
// anywhere, but the sort still ends and keeps every pair.
void SortBucketPairs(SortRecord8* pairs, uint32_t count);
