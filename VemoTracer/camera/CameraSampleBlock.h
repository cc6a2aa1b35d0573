#pragma once
// The structure of arrays in which a camera builds a batch of samples: L
// lanes per channel, 256 in a bucket batch and 8 in a single-pixel batch, the
// same channels in the same order in both. Sample i is element i of every
// channel. Stages work on whole groups of eight lanes: lanes past the count in
// the last group are computed and never read back.
#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

inline constexpr int kBucketBatchLanes = 256;
inline constexpr int kPixelBatchLanes = 8;

template <int L>
struct alignas(32) CameraSampleBlock {
  static_assert(L % 8 == 0 && L >= 8, "whole groups of eight lanes");
  static constexpr int kLanes = L;

  uint64_t rngStartState0[L];  // channels 0-1: the generator as seeded by the loop
  uint64_t rngStartState1[L];  // 2-3
  uint64_t rngState0[L];       // 4-5: the live generator
  uint64_t rngState1[L];       // 6-7
  float pixelCornerU[L];       // 8
  float pixelCornerV[L];       // 9
  float sampleU[L];            // 10
  float sampleV[L];            // 11
  float lensX[L];              // 12: pixel jitter on entry, lens point after the lens stage
  float lensY[L];              // 13
  float stereoShiftX[L];       // 14
  float lensU[L];              // 15: lens sample in [0, 1)
  float lensV[L];              // 16
  float channel17[L];          // 17
  float lensWeight[L];         // 18: lens transmission, 0 = dropped
  float time[L];               // 19: sample in [0, 1), then shutter position, then ray time
  float wavelengthU[L];        // 20
  uint16_t pixelX[L];          // 21: two u16 arrays in one slot
  uint16_t pixelY[L];
  float weight[L];             // 22: time weight
  float rawTime[L];            // 23: time sample before the shutter stage
  float farDistance[L];        // 24: density of the time warp, later the far-plane distance
  float spectralWeights[8 * L];      // 25-32
  float wavelengthSamples[8 * L];    // 33-40
  float wavelengthPositions[8 * L];  // 41-48
  float focalValue[L];         // 49: the focal value at the ray's time
  float nearDistance[L];       // 50
  float originX[L];            // 51
  float originY[L];            // 52
  float originZ[L];            // 53
  float dirX[L];               // 54
  float dirY[L];               // 55
  float dirZ[L];               // 56
  float diffDirX[L];           // 57
  float diffDirY[L];           // 58
  float lensPointX[L];         // 59
  float lensPointY[L];         // 60
  float channels61[6][L];      // 61-66
  int32_t sampleIndex[L];      // 67

  // What the single-pixel loop imposes; the bucket loop clears both flags.
  float fixedWavelengths[8];
  float fixedTime;
  uint8_t fixedTimeFlag;
  uint8_t fixedWavelengthFlag;

  static constexpr size_t ChannelOffset(int c) { return static_cast<size_t>(c) * L * 4; }
};

// Channel positions are fixed: each channel c starts at c * L * 4 bytes.
#define VEMO_CHECK_BLOCK_CHANNEL(L, field, c) \
  static_assert(offsetof(CameraSampleBlock<L>, field) == CameraSampleBlock<L>::ChannelOffset(c))
#define VEMO_CHECK_BLOCK(L)                              \
  VEMO_CHECK_BLOCK_CHANNEL(L, rngState0, 4);             \
  VEMO_CHECK_BLOCK_CHANNEL(L, lensX, 12);                \
  VEMO_CHECK_BLOCK_CHANNEL(L, lensU, 15);                \
  VEMO_CHECK_BLOCK_CHANNEL(L, lensWeight, 18);           \
  VEMO_CHECK_BLOCK_CHANNEL(L, time, 19);                 \
  VEMO_CHECK_BLOCK_CHANNEL(L, pixelX, 21);               \
  VEMO_CHECK_BLOCK_CHANNEL(L, weight, 22);               \
  VEMO_CHECK_BLOCK_CHANNEL(L, farDistance, 24);          \
  VEMO_CHECK_BLOCK_CHANNEL(L, spectralWeights, 25);      \
  VEMO_CHECK_BLOCK_CHANNEL(L, wavelengthPositions, 41);  \
  VEMO_CHECK_BLOCK_CHANNEL(L, focalValue, 49);           \
  VEMO_CHECK_BLOCK_CHANNEL(L, lensPointY, 60);           \
  VEMO_CHECK_BLOCK_CHANNEL(L, sampleIndex, 67);          \
  VEMO_CHECK_BLOCK_CHANNEL(L, fixedWavelengths, 68)
VEMO_CHECK_BLOCK(8);
VEMO_CHECK_BLOCK(256);
#undef VEMO_CHECK_BLOCK
#undef VEMO_CHECK_BLOCK_CHANNEL

using BucketSampleBlock = CameraSampleBlock<kBucketBatchLanes>;
using PixelSampleBlock = CameraSampleBlock<kPixelBatchLanes>;

// Groups of eight lanes that hold `count` samples (0 for no sample).
inline int LaneGroups8(int count) { return count > 0 ? ((count - 1) >> 3) + 1 : 0; }
// Lanes up to the next multiple of four (the draw rounds).
inline int LanesRoundedTo4(int count) { return count > 0 ? (count + 3) & ~3 : 0; }

// The per-lane generator draw: xoroshiro128+ (55, 14, 36) on the lane's live
// state; the float is bits 9..31 of the low word of the sum under the
// exponent of 1.0, minus 1.
inline float DrawLaneUniform(uint64_t& s0, uint64_t& s1) {
  const uint64_t z = s0 + s1;
  const uint64_t t = s0 ^ s1;
  s0 = std::rotl(s0, 55) ^ t ^ (t << 14);
  s1 = std::rotl(t, 36);
  return std::bit_cast<float>(0x3f800000u | (static_cast<uint32_t>(z) >> 9)) - 1.0f;
}

// Weight-flag convention: a stage that produces a weight multiplies it into
// the channel when the flag is set, else stores it and sets the flag. A clear
// flag means the channel counts as 1 for every sample of the batch.
