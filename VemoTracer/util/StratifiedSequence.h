#pragma once
// Stratified sample sequences: orderings of 4^depth positions in an interval
// or a square such that the first 4^k entries, and every block of 4^k entries
// that starts at a multiple of 4^k, fall one into each stratum of level k.
// The orders are fixed; no random numbers are drawn.
#include <cstdint>

// One entry of a sequence: four floats. A 1-D sequence writes (value, 0, 0, 0);
// a 2-D sequence writes x and y, and into the fourth float of the entry whose
// index is a cell number the position of the sample in that cell.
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

// Fills entries offset + stride*j, j = 0 .. 4^depth - 1, with the lower-left
// corners of the cells of [x0, x1) x [y0, y1), quadrant by quadrant (lower
// left, upper right, upper left, lower right). With the descriptor's depth R
// it also writes the inverse table: the fourth float of entry row*2^R + column
// gets the position of the sample that lies in that cell of the 2^R x 2^R grid
// over the unit square. A null descriptor writes no inverse table; a corner
// outside the unit square has no cell and writes none.
void BuildStratifiedSequence2D(StratifiedSequence* descriptor, float x0, float y0, float x1, float y1,
                               SequenceEntry* entries, int32_t depth, uint32_t stride, uint32_t offset);
