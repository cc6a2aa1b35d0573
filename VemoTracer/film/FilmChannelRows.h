#pragma once
// Film rows read as plain weighted averages (non-colour output channels, the
// denoiser's normal input) and the false-colour diagnostic views of the
// adaptive machinery. Each call writes FilmWidth pixels of one row; rows
// are independent and read-only on the film.
#include <cstdint>

class Film;

// p / p.w of the channel's first pass half (four floats, 0 without samples);
// with normalise the result is divided by the length of its colour part.
// A channel outside -1..31, without 16-byte pixels, or a row outside the film
// gives zeros; so does a pixel held by a writer.
void ReadChannelRow(const Film& film, float* out, int32_t channel, int32_t row, bool normalise, bool firstEye);
// value / weight of an 8-byte-pixel channel, one float a pixel.
void ReadScalarChannelRow(const Film& film, float* out, int32_t channel, int32_t row, bool firstEye);
// Heat ramp of the summed sample weight of both pass halves per pass.
void ViewSampleDensityRow(const Film& film, float* out, int32_t channel, int32_t row, int32_t passes, bool firstEye);
// Heat ramp of the pixel's sample budget over RaysPerPixel.
void ViewSampleBudgetRow(const Film& film, float* out, int32_t row);
// The pixel's blended eight-bin distribution as a mix of bin colours.
void ViewTimeBinsRow(const Film& film, float* out, int32_t row);
void ViewSpectralBinsRow(const Film& film, float* out, int32_t row);
// Signal-to-noise ratios in decibels (FilmWidth floats) as colours.
void ViewSnrRow(const Film& film, float* out, const float* snr);
// Values in [0, 1] (FilmWidth floats) as colours.
void ViewRampRow(const Film& film, float* out, const float* values);

// The colour ramps, one pixel (four floats).
void HeatRamp(float v, float* out);
void SnrRamp(float decibels, float avrNoise, float* out);
void ValueRamp(float v, float* out);
