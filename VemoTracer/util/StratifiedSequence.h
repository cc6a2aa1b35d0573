#pragma once
// Stratified sample sequences: orderings of 4^depth positions such that the
// first 4^k entries fall one into each stratum of level k.
#include <cstdint>

// One entry of a sequence: four floats; a 1-D sequence writes (value, 0, 0, 0).
struct SequenceEntry {
  float v[4];
};

// The callers' descriptor of a sequence.
struct StratifiedSequence {
  SequenceEntry* entries = nullptr;  // whole committed pages
  int32_t count = 0;                 // 4^depth
  int32_t depth = 0;
  uint8_t ownsEntries = 0;
};

// Fills entries offset + stride*j, j = 0 .. 4^depth - 1, over [lo, hi): the
// base-2 radical inverse order. The descriptor is passed along, not read.
void BuildStratifiedSequence1D(StratifiedSequence* descriptor, float lo, float hi, SequenceEntry* entries,
                               int32_t depth, uint32_t stride, uint32_t offset);
