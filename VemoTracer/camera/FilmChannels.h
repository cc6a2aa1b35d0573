#pragma once
// The film's per-pixel buffers on the main camera, and the row scratch of its
// neighbourhood filters. What the buffers hold per sample is the film's.
#include <cstdint>

#include "VemoTracer/camera/CameraSampler.h"

struct AovChannel;

// Bytes per pixel of an output kind: 8 for 2, 3, 19, 20, 21; 64 for 22..24;
// 16 for the others up to 24; 0 above (and below 0).
uint32_t FilmBytesPerPixel(int32_t kind);

void ZeroFilmEntries(FilmChannels& film);
FilmChannel& ConfigureFilmChannel(FilmChannel& entry, const AovChannel& record);
bool AllocateFilmChannel(FilmChannel& entry, uint64_t pixelCount, bool stereo, bool statistics, bool second,
                         bool particleCaustics);
void FreeFilmChannels(FilmChannels& film);

// The main image and, with SaveAOV, the output channels (at most 32; kinds
// outside 0..24 fail). 0, or 4 when a buffer cannot be had.
int32_t SetupFilmChannels(CameraSampler& camera, const AovChannel* channels, int32_t channelCount);

void CreateRowScratchTable(RowScratchTable& table);
void ResetRowScratchTable(RowScratchTable& table, uint64_t wanted);
// Slots and row buffers for `slots` rows of the render width (both or none).
void SetupRowScratch(RowScratch& scratch, int32_t renderWidth, int32_t slots);
void DestroyRowScratch(RowScratch& scratch);
