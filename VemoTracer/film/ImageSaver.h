#pragma once
// Saving the results of a production render: the finished main image as
// JPEG, TIFF and OpenEXR files and the render elements as OpenEXR files, one
// file per element or several in one shared file, once per eye.
#include <cstdint>

class Film;
struct ResolveOptions;

// Writes every file of the frame; called once on the main camera's film after the
// final display. `threads` is the number of render threads every row loop
// runs on. Answers a level: 0 all written, 1 a path could not be built or a
// file not written, 4 memory for the working buffers missing.
int32_t SaveImages(Film& film, int32_t threads, int32_t frameSeed);

// Lets the next save warn again that the denoiser is missing (the warning is
// given once per process).
void ResetDenoiserWarning();

// ---------------------------------------------------------------------------
// The row copy family: film rows resolved on a group of threads, each into
// its own scratch row, then copied into an image.
// ---------------------------------------------------------------------------

// Rows 0..Rows-1 of the film; thread t resolves into Scratch + t x
// ScratchWidth pixels (Scratch holds `threads` such rows, ScratchWidth at
// least the film width), then Count pixels from the row's start go to pixel
// (ColumnOffset, y + RowOffset) of Destination, whose rows are Stride pixels
// apart. Colour and vector pixels are four floats, scalar pixels one.
struct RowCopyTarget {
  void* Scratch;
  int32_t ScratchWidth;
  int32_t Rows;
  int32_t Count;
  void* Destination;
  int32_t ColumnOffset;
  int32_t RowOffset;
  int64_t Stride;
};

// Each answers false, copying nothing, for a target that does not hold what
// the rows need (null pointers, a scratch row narrower than the film, a copy
// outside the destination's rows). The colour members resolve with
// ResolveRows when the film holds XYZ (spectral mode), else ResolveRowsAlt,
// always at finishing type 0 unless one is given.

// A colour channel for the denoiser: no firefly buffers.
bool CopyColorRowsToDenoiser(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel,
                             bool firstEye, bool applyColorGain);
// A vector channel (normalised: the normal guide) for the denoiser.
bool CopyChannelRowsToDenoiser(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel,
                               bool normalise, bool firstEye);
// A vector element; `normalise` for normals.
bool CopyChannelRowsToElement(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel,
                              bool normalise, bool firstEye);
// A scalar element; an alpha channel (kind 2) is stored as 1 - x in [0, 1].
bool CopyScalarRowsToElement(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel,
                             bool firstEye);
// The denoiser's two guides: the albedo channel resolved without gain into
// `albedo`, then the normal channel normalised into `normal`; a guide whose
// destination is null is left out.
bool CopyAuxiliaryRows(const Film& film, int32_t threads, const RowCopyTarget& albedo, int32_t albedoChannel,
                       const RowCopyTarget& normal, int32_t normalChannel, bool firstEye);
// The main image (channel -1).
bool CopyColorRows(const Film& film, int32_t threads, const RowCopyTarget& target, const ResolveOptions& options);
bool CopyChannelRows(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel, bool normalise,
                     bool firstEye);
bool CopyScalarRows(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel, bool firstEye);
// A colour element, with the firefly buffers when given.
bool CopyColorRowsToElement(const Film& film, int32_t threads, const RowCopyTarget& target, int32_t channel,
                            bool firstEye, const float* primaryFirefly, const float* causticFirefly,
                            bool applyColorGain);
