#pragma once
// Firefly removal. The film keeps each pixel's brightest camera samples (two)
// and caustic splats (four) with their film positions; a kept sample that
// makes its pixel much brighter than the pixel without it is taken back out
// by splatting its negation, with the taps it was added with, into a firefly
// buffer of the film's layout. The film itself is only read, so the removal
// can be redone with another level; the resolve adds the buffer to the sums.
#include <cstdint>

#include "VemoTracer/film/Film.h"

// The removal factor c = 3 (1 - L) for firefly level L. Levels above 1 act as
// 1: a negative factor would make every kept sample "stand out", even one
// darker than the rest of its pixel. A negative or NaN level switches the
// removal off (answer -1).
float FireflyFactor(float level);

// The weight that a sample at film position (u, v) (normalised over the
// bordered image), handed in for film pixel (x, y), gave that pixel: the
// centred tap when the film uses the shared centred taps, else the tap of the
// taps built at the sample's own position.
float OwnPixelTapWeight(const Film& film, float u, float v, int32_t x, int32_t y);

// Both take the level from gSettings.RemoveFireFlies and handle the pixels of
// one bucket (channel -1 the main image, 0..31 an output channel; firstEye
// selects eye 0). Calls for different buckets may run at once into the same
// buffer. They do nothing without top samples, for a bucket index outside the
// list or with the removal switched off.
void RemovePrimaryFireflies(Film& film, void* fireflyBuffer, int32_t channel, uint32_t bucketIndex, bool firstEye);
void RemoveCausticFireflies(Film& film, void* fireflyBuffer, int32_t channel, uint32_t bucketIndex, bool firstEye);
