#pragma once
// Per-camera film bookkeeping beyond the channel buffers, and the two clear
// operations. The buffers themselves live in FilmChannels (CameraSampler.h);
// the traced-path count is the sampler's ray counter (AddRayCount).
#include <atomic>
#include <cstdint>

class CameraSampler;

struct FilmState {
  // Samples the hand-in refused because a colour lane, the weight or the
  // film position was not finite. Such a value could carry the all-ones
  // pattern that marks a locked pixel and would stall every later writer.
  std::atomic<uint64_t> RejectedSamples{0};
};

// Called by the film set-up after the channel buffers exist.
void SetupFilmState(CameraSampler& camera);

// Zeroes every image and top-sample buffer of all channels, the path count
// and the per-pixel sample counters; with resetSampleBudgets also the noise
// image and the sample budget (RaysPerPixel everywhere, except pixels holding
// exactly 1e30 when keepMarked). Call only while no sample is handed in.
void ClearFilm(CameraSampler& camera, bool resetSampleBudgets, bool keepMarked);

// Zeroes the caustic buffers and their top-sample records and the path count.
void ClearCausticLayer(CameraSampler& camera);
