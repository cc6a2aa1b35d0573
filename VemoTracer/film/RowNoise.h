#pragma once
// Per-row noise estimation from the film's two half-images. Each filter
// blurs both halves of the row's neighbourhood with the Gaussians of
// FilmKernelBank (diameters 0, 2, ..., 2R), keeps per pixel the pair that
// disagrees most relative to its level and turns it into a noise-map value
// (output 1) and/or a signal-to-noise ratio in decibels (output 2).
//
// Neighbouring rows are shared between threads through the film's
// RowScratch: every row is resolved once while threads work on nearby rows.
#include <atomic>
#include <cstdint>

class Film;
struct RowScratchTable;

struct RowNoiseStats {
  float sum;
  float minimum;
  float maximum;
  float sumOfMeans;
  float count;
};

// Two caller rows of the padded film width (a multiple of 8 floats): the
// pair of blurred estimates kept per pixel, reused from row to row.
struct RowNoisePair {
  float* a;
  float* b;
};

// Output 1 (noise map) and output 2 (signal-to-noise ratio).
void RowNoiseFilter_MapSnrQuadratic(Film& film, int32_t y, int32_t channel, bool firstPair, float* noiseRow,
                                    RowNoisePair out1, RowNoisePair out2, RowNoiseStats* stats1, RowNoiseStats* stats2,
                                    int32_t start1, int32_t largest1, int32_t start2, int32_t largest2,
                                    void* context = nullptr);
void RowNoiseFilter_MapSnrLinear(Film& film, int32_t y, int32_t channel, bool firstPair, float* noiseRow,
                                 RowNoisePair out1, RowNoisePair out2, RowNoiseStats* stats1, RowNoiseStats* stats2,
                                 int32_t start1, int32_t largest1, int32_t start2, int32_t largest2,
                                 void* context = nullptr);
// Output 1 only.
void RowNoiseFilter_MapQuadratic(Film& film, int32_t y, int32_t channel, bool firstPair, float* noiseRow,
                                 RowNoisePair out1, RowNoiseStats* stats1, int32_t start1, int32_t largest1,
                                 void* context = nullptr);
void RowNoiseFilter_MapLinear(Film& film, int32_t y, int32_t channel, bool firstPair, float* noiseRow,
                              RowNoisePair out1, RowNoiseStats* stats1, int32_t start1, int32_t largest1,
                              void* context = nullptr);
// Output 2 only, with or without the per-pixel decibel row for the display.
void RowNoiseFilter_SnrDisplay(Film& film, int32_t y, int32_t channel, bool firstPair, float* displayRow,
                               RowNoisePair out2, RowNoiseStats* stats2, int32_t start2, int32_t largest2,
                               void* context = nullptr);
void RowNoiseFilter_Snr(Film& film, int32_t y, int32_t channel, bool firstPair, RowNoisePair out2,
                        RowNoiseStats* stats2, int32_t start2, int32_t largest2, void* context = nullptr);

// A largest window diameter from the settings: odd values go one down,
// anything outside 0..30 becomes 30.
int32_t ClampNoiseWindowDiameter(int32_t diameter);

// One bucket of the row table (RowScratchTable::Entries, 16 bytes each).
struct RowTableBucket {
  void* head;
  uint16_t readers;
  uint16_t writers;
  int32_t flag;
};
static_assert(sizeof(RowTableBucket) == 16);

// Enters a bucket as its single writer: announces itself in the writer
// count, waits for the readers to leave, then takes the spin flag. The
// caller leaves with ReleaseEntryLock.
void AcquireEntryLock(RowTableBucket* table, uint64_t bucket);
void ReleaseEntryLock(RowTableBucket* table, uint64_t bucket);

// Rows currently indexed in the table (0 when every slot is free).
uint64_t RowTableIndexedCount(const RowScratchTable& table);
