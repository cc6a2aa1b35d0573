#pragma once
// The film of the main camera: the accumulation buffers of the main image and
// of up to 32 render-element channels, the per-pixel records of the brightest
// samples, the per-cell statistics over shutter time and wavelength, the
// per-pixel sample budget, and the row scratch of the neighbourhood filters.
// The camera sampler owns one and hands it its geometry and filter when it is
// built; every film operation takes the film, never the camera.
#include <atomic>
#include <cstdint>

#include "VemoTracer/core/PixelTiling.h"
#include "VemoTracer/film/FinalImageJob.h"
#include "VemoTracer/film/PostProcess.h"

struct AovChannel;
class poolmemThreadAllocator;

inline constexpr int kFilmOutputChannels = 32;
// The channel index of the main image; render elements are 0..31.
inline constexpr int32_t kMainImageChannel = -1;

// One image buffer of a channel, BytesPerPixel x PixelCount bytes in the film
// tiling: four floats a pixel (colour kinds), two (one-float kinds) or one
// CryptomatteCell (identifier kinds).
struct CryptomatteCell;
struct FilmPixels {
  void* Data;
  float* Floats() const { return static_cast<float*>(Data); }
  uint32_t* Lanes() const { return static_cast<uint32_t*>(Data); }
  CryptomatteCell* Cells() const { return static_cast<CryptomatteCell*>(Data); }
  explicit operator bool() const { return Data != nullptr; }
};

// A 64-byte identifier pixel: six slots (a coverage of 0 marks a free one),
// the total coverage, a lock word (0 free, 1 held) and a chain of overflow
// cells of the same layout from the film's per-thread block allocators.
struct CryptomatteCell {
  uint32_t ids[6];
  float coverage[6];
  float total;
  int32_t lock;
  CryptomatteCell* overflow;
};
static_assert(sizeof(CryptomatteCell) == 64);

// The two brightest primary samples of a pixel: colour e1 the brightest, e0
// the second, then their film positions. e0's weight (its fourth float) is
// the record's lock; a weight of 0 marks an empty slot.
struct TopSamples2Record {
  float Colors[2][4];
  float Positions[2][2];
};
static_assert(sizeof(TopSamples2Record) == 48);

// The four brightest caustic samples, ascending.
struct TopSamples4Record {
  float Colors[4][4];
  float Positions[4][2];
};
static_assert(sizeof(TopSamples4Record) == 96);

struct FilmChannel {
  FilmPixels PrimaryBuffers[4];       // element 2 x eye + half
  FilmPixels CausticBuffers[4];       // halves 1 and 3 are never allocated
  TopSamples2Record* TopSamples2[2];  // per eye
  TopSamples4Record* TopSamples4[2];
  uint64_t PixelCount;
  uint32_t BytesPerPixel;  // 16, 8, 64, or 0 above kind 24
  int32_t Kind;            // 0..24, 0 for the main image
  uint8_t HasTopSamples;
  uint8_t IsSpectral;     // kinds 0, 1, 4..8
  uint8_t IsTristimulus;  // kinds 9..18
  uint8_t IsCryptomatte;  // kinds 22..24
  uint8_t PrimaryPass;
  uint8_t CausticPass;
  uint8_t KeepsHalves;
  uint8_t CausticKeepsHalves;
  int32_t IncludeCount;  // identifiers the channel's setting names
  int32_t ExcludeCount;
  int32_t LobeMask;  // Diffuse 1, Coat 2, Reflection 4, Transmission 8, SSS 16, Volumetric 32, Other 64
  int32_t LobeDenyMask;
  int32_t MaxCryptomatteSamples;
  uint32_t IncludeID;  // the identifier bits the channel takes (0: all) and those it refuses
  uint32_t ExcludeID;
};

// Per-cell brightness statistics of 4 x 4 pixels: eight sums, then eight
// counts, one pair per eighth of the shutter time (or of the wavelength
// range). A count with all bits set is its bin's lock.
struct AdaptationCell {
  float Sums[8];
  float Counts[8];
};
static_assert(sizeof(AdaptationCell) == 64);

// One set of adaptation statistics: the bins per half, the cumulative
// distribution the camera samples from (8 floats a cell, starting as 1/8 ..
// 8/8) and the bins' noise (8 floats a cell). All or none exist.
struct AdaptationBins {
  AdaptationCell* Bins[2];
  float* Cdf;
  float* Noise;
  explicit operator bool() const { return Cdf != nullptr; }
};

// The camera's per-pixel sample budget in the budget tiling, the noise image
// beside it (rows of FilmWidth rounded up to 16 floats) and the per-pixel
// sample counters in the film tiling. A budget of exactly 1e30 marks a pixel
// whose neighbourhood a deferred path asked to refine.
struct SampleBudget {
  float* Map;
  float* Noise;
  uint32_t* Counts;
  uint64_t MapSize;  // entries of Map and Noise
  int32_t RaysPerPixel;
};

// Row scratch of the film's neighbourhood filters.
struct RowScratchSlot {
  int32_t RowId;     // -1 unused
  int32_t Users;     // readers of the row
  int32_t Ready;     // the row's values are computed
  int32_t NextFree;  // -1 at the end
  float* Buffer;
};
static_assert(sizeof(RowScratchSlot) == 24);

struct RowScratchTable {
  void* OverflowChain;  // blocks linked through their first word
  uint64_t Count;
  uint64_t Capacity;  // 512 at creation; 0 when the entry page was refused
  void* Entries;      // Capacity x 16 bytes
  uint64_t Locks;     // bit 0 the row cache, bit 1 the pool of index nodes
};

struct RowScratch {
  RowScratchSlot* Slots;
  void* Buffers;
  uint64_t Stride;  // bytes per row buffer, a multiple of 128
  int32_t SlotCount;
  int32_t FreeHead;
  RowScratchTable Table;
};

// The squares of pixels the render threads take one at a time; a thread that
// owns a bucket writes the pixels of its interior without locks.
struct Bucket {
  float U0, V0, U1, V1;  // corners in film coordinates
  uint32_t NextPixel;    // index into the bucket pixel order
  int32_t X, Y;          // pixel origin inside the render region
  float Cost;            // tracing seconds spent on it
};
static_assert(sizeof(Bucket) == 32);

struct BucketPixel {
  float U, V;  // x / ImageWidth, y / ImageHeight
  int32_t X, Y;
};

// The buckets of the film, in the order the render threads take them, and
// the walk order of the pixels inside one bucket.
struct BucketTable {
  Bucket* Table;
  BucketPixel* PixelOrder;  // PixelsPerBucket pixels of one bucket
  uint32_t Count;
  uint32_t PixelsPerBucket;
};

// Where the film lies in the bordered image, fixed when the camera is built.
struct FilmGeometry {
  int32_t Border;                   // reconstruction-filter margin on every side
  int32_t ImageWidth, ImageHeight;  // the image with its border
  int32_t RegionX, RegionY;         // the film's origin in the bordered image
  int32_t FilmWidth, FilmHeight;    // the render region with its border
};

// The reconstruction filter the hand-in spreads samples with.
struct FilmFilter {
  int32_t Type;
  float Radius;                    // in the filter's own units
  float Ratio;                     // half-width in pixels over Radius
  int32_t HalfWidth;               // whole pixels a sample reaches
  int32_t BucketInnerLimit;        // last pixel of a bucket's lock-free interior
  alignas(16) float Footprint[4];  // extent in film coordinates (x, y, x, y)
  uint8_t SubKernels;              // taps built at every sample's position
  uint8_t Pure;                    // interactive: no shared centred taps
};

// How a film row is resolved: which eye, which light (the primary layer of
// camera paths, the caustic layer of particle splats), the firefly images to
// take off each (null for none), whether the camera's colour gain applies,
// and the finishing stages.
struct ResolveOptions {
  bool FirstEye = true;
  bool UsePrimary = true;
  bool UseCaustic = true;
  const float* PrimaryFirefly = nullptr;
  const float* CausticFirefly = nullptr;
  bool ApplyColorGain = true;
  int32_t FinishingType = 0;
};

class Film {
 public:
  Film();
  ~Film();
  Film(const Film&) = delete;
  Film& operator=(const Film&) = delete;

  // What decides which buffers exist.
  struct Setup {
    FilmGeometry Geometry;
    FilmFilter Filter;
    bool Stereo;
    bool KeepsTopSamples;    // firefly removal on
    bool CausticMetropolis;  // top samples for the caustic sampler
    bool HasCausticLayer;
    bool TimeBins;      // shutter-time adaptation
    bool SpectralBins;  // wavelength adaptation
    bool Budget;        // a per-pixel sample budget
    bool NoiseImage;    // and the noise image beside it
    int32_t RaysPerPixel;
    int32_t RowScratchSlots;  // 0: no neighbourhood filters
  };

  // Sets the geometry and the filter. The buffers follow in Allocate.
  void Configure(const Setup& setup);

  // After Configure: the sample counters, the budget, the adaptation bins,
  // the channels (SetupChannels) and the row scratch. The level folds by
  // maximum: 4 when the counters, the budget, an image buffer or the row
  // scratch cannot be had, 1 when only the budget's noise image or the
  // adaptation bins are missing (the render goes on without them).
  int32_t Allocate(const Setup& setup, const AovChannel* channels, int32_t channelCount);
  // Whether the tiled buffers of the configured geometry have a size the
  // film can hold (entries counted in 32 bits).
  bool SizesFit() const { return PixelCount <= 0xFFFFFFFFu && Budget.MapSize <= 0xFFFFFFFFu; }
  // The main image and, with SaveAOV, the render-element channels (at most
  // 32) in the order of the settings' list, replacing any earlier ones. 0, or
  // 4 at the first buffer that cannot be had (a kind outside 0..24 has no
  // pixel size): the channels before it keep their buffers.
  int32_t SetupChannels(const AovChannel* channels, int32_t channelCount);
  // Releases every buffer; the film keeps its geometry.
  void Free();
  // The sample budget, filled with RaysPerPixel, unless it exists already.
  bool EnsureBudgetMap();

  // Channel c: -1 the main image, 0..31 a render element; null outside.
  FilmChannel* Channel(int32_t c) {
    return c < kMainImageChannel || c >= kFilmOutputChannels ? nullptr : &Channels[c + 1];
  }
  const FilmChannel* Channel(int32_t c) const {
    return c < kMainImageChannel || c >= kFilmOutputChannels ? nullptr : &Channels[c + 1];
  }

  uint64_t PixelIndex(int32_t x, int32_t y) const { return TiledPixelIndex<PixelTiling::Film2x16>(x, y, TileShift); }
  uint64_t BudgetIndex(int32_t x, int32_t y) const { return TiledPixelIndex<PixelTiling::Budget4x32>(x, y, TileShift); }
  bool InFilm(int32_t x, int32_t y) const { return x >= 0 && y >= 0 && x < FilmWidth && y < FilmHeight; }

  // Two zeroed per-pixel pages of 16 bytes a film pixel for the firefly
  // images, when top samples are kept and RemoveFireFlies is not negative.
  void AllocatePixelStatBuffers(int32_t* on, void** a, void** b, uint64_t* bytes) const;
  // 64-bit fingerprint of the main image's two halves over the film.
  uint64_t ImageFingerprint() const;

  // Traced paths since the last clear; the caustic layer is divided by it.
  void AddPathCount(uint64_t n) { PathCount.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Paths() const { return PathCount.load(std::memory_order_relaxed); }

  // --- Geometry ---
  int32_t Border = 0;
  int32_t ImageWidth = 0, ImageHeight = 0;
  int32_t RegionX = 0, RegionY = 0;
  int32_t FilmWidth = 0, FilmHeight = 0;
  int32_t RegionLastX = -1, RegionLastY = -1;
  int32_t TileShift = 4;
  int32_t FilmWidth16 = 0;      // FilmWidth rounded up to whole 16-pixel groups
  uint64_t PixelCount = 0;      // pixels of every image buffer
  float PositionScale[2] = {};  // ImageWidth, ImageHeight
  float RimScale = 0;           // pi/2 over the half diagonal, for the vignette
  FilmFilter Filter{};

  // --- Buffers ---
  uint64_t AovKindMask = 0;  // bit k: a render-element channel of kind k exists
  FilmChannel Channels[kFilmOutputChannels + 1] = {};
  AdaptationBins TimeBins{};
  AdaptationBins SpectralBins{};
  int32_t BinCellsX = 1, BinCellsY = 1;
  SampleBudget Budget{};
  RowScratch Scratch{};
  // Per-thread blocks for the overflow cells of identifier pixels; they live
  // until the film goes.
  poolmemThreadAllocator* CellAllocators = nullptr;

  // --- State ---
  uint8_t Stereo = 0;
  uint8_t KeepsTopSamples = 0;
  uint8_t CausticMetropolis = 0;
  uint8_t HasCausticLayer = 0;
  std::atomic<uint64_t> PathCount{0};
  // Samples the hand-in refused because a colour lane, the weight or the
  // film position was not finite. Such a value could carry the all-ones
  // pattern that marks a locked pixel and would stall every later writer.
  std::atomic<uint64_t> RejectedSamples{0};
  // The camera's exposure as the resolve and the noise filters apply it.
  float ExposureScale = 1;
  float NoiseThresholdScale = 1;
  // Built by the camera, which hands them out; reordered by cost.
  BucketTable Buckets{};

  PostProcessBlock ColorBlock{};
  FinalImageJob FinalJob{};
};

inline constexpr int kFilmCellAllocators = 256;

// Bytes per pixel of a render-element kind: 8 for 2, 3, 19, 20, 21; 64 for
// 22..24; 16 for the others up to 24; 0 above (and below 0).
uint32_t FilmBytesPerPixel(int32_t kind);

// Channel set-up, exposed for tests.
FilmChannel& ConfigureFilmChannel(FilmChannel& entry, const AovChannel& record);
bool AllocateFilmChannel(FilmChannel& entry, uint64_t pixelCount, bool stereo, bool topSamples, bool halves,
                         bool causticLayer);
void FreeFilmChannel(FilmChannel& entry);

void CreateRowScratchTable(RowScratchTable& table);
void ResetRowScratchTable(RowScratchTable& table, uint64_t wanted);
// Slots and row buffers for `slots` rows of the film width (both or none).
void SetupRowScratch(RowScratch& scratch, int32_t filmWidth, int32_t slots);
void DestroyRowScratch(RowScratch& scratch);

// Zeroes every image and top-sample buffer of all channels, the path count
// and the per-pixel sample counters; with resetSampleBudgets also the noise
// image and the sample budget (RaysPerPixel everywhere, except pixels holding
// exactly 1e30 when keepMarked). Call only while no sample is handed in.
void ClearFilm(Film& film, bool resetSampleBudgets, bool keepMarked);

// Zeroes the caustic buffers and their top-sample records and the path count.
void ClearCausticLayer(Film& film);
