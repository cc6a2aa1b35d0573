#include "VemoTracer/film/Film.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/ResultLevel.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"
#include "shared/memory/ThreadAllocator.h"
#include "shared/records/RenderSettings.h"

namespace {

constexpr uint64_t kRowScratchTableEntryBytes = 16;
constexpr uint64_t kRowScratchTableInitial = 512;
constexpr float kMarkedBudget = 1e30f;

// Whole zeroed pages of count x perItem bytes; a zero or overflowing size is
// refused like an allocation the system turns down.
void* AllocZeroed(uint64_t count, uint64_t perItem) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, perItem, &bytes) || bytes == 0) return nullptr;
  return platform::VirtualAllocCommit(bytes);
}

template <class T>
T* AllocArray(uint64_t count) {
  return static_cast<T*>(AllocZeroed(count, sizeof(T)));
}

template <class T>
void Release(T*& p) {
  platform::VirtualRelease(p);
  p = nullptr;
}

void Release(FilmPixels& p) { Release(p.Data); }

// Sizes in 64 bits: a pixel count times a pixel size can pass 4 GiB.
void ZeroBuffer(void* p, uint64_t count, uint64_t perItem) {
  if (p) std::memset(p, 0, count * perItem);
}

bool IsTopSampleKind(int32_t kind) { return kind == 0 || kind == 4 || kind == 6 || kind == 7 || kind == 8; }

// Frees the overflow blocks; each block's first word links to the next.
void FreeOverflowChain(RowScratchTable& table) {
  void* block = table.OverflowChain;
  while (block) {
    void* next = *static_cast<void**>(block);
    platform::VirtualRelease(block);
    block = next;
  }
  table.OverflowChain = nullptr;
}

// The bins, the distribution (starting as even eighths) and the noise of an
// adaptation set: all or none.
bool AllocateAdaptationBins(AdaptationBins& set, uint64_t cells) {
  set.Bins[0] = AllocArray<AdaptationCell>(cells);
  set.Bins[1] = AllocArray<AdaptationCell>(cells);
  set.Cdf = static_cast<float*>(AllocZeroed(cells, 8 * sizeof(float)));
  set.Noise = static_cast<float*>(AllocZeroed(cells, 8 * sizeof(float)));
  if (!set.Bins[0] || !set.Bins[1] || !set.Cdf || !set.Noise) {
    Release(set.Bins[0]);
    Release(set.Bins[1]);
    Release(set.Cdf);
    Release(set.Noise);
    return false;
  }
  for (uint64_t c = 0; c < cells; ++c)
    for (int i = 0; i < 8; ++i) set.Cdf[c * 8 + i] = static_cast<float>(i + 1) / 8.0f;
  return true;
}

void FreeAdaptationBins(AdaptationBins& set) {
  Release(set.Bins[0]);
  Release(set.Bins[1]);
  Release(set.Cdf);
  Release(set.Noise);
}

void ClearCausticBuffers(FilmChannel& c) {
  const uint64_t n = c.PixelCount;
  for (FilmPixels& b : c.CausticBuffers) ZeroBuffer(b.Data, n, c.BytesPerPixel);
  if (c.HasTopSamples)
    for (TopSamples4Record* t : c.TopSamples4) ZeroBuffer(t, n, sizeof(TopSamples4Record));
}

}  // namespace

uint32_t FilmBytesPerPixel(int32_t kind) {
  if (kind < 0 || kind > 24) return 0;
  if (kind >= 22) return 64;
  if (kind == 2 || kind == 3 || kind == 19 || kind == 20 || kind == 21) return 8;
  return 16;
}

FilmChannel& ConfigureFilmChannel(FilmChannel& entry, const AovChannel& record) {
  const int32_t kind = record.type;
  entry.BytesPerPixel = FilmBytesPerPixel(kind);
  entry.Kind = kind;
  entry.IsSpectral = (kind >= 0 && kind <= 8 && kind != 2 && kind != 3) ? 1 : 0;
  entry.IsTristimulus = (kind >= 9 && kind <= 18) ? 1 : 0;
  entry.IsCryptomatte = (kind >= 22 && kind <= 24) ? 1 : 0;
  entry.KeepsHalves = 1;
  entry.CausticKeepsHalves = 0;
  entry.IncludeCount = std::popcount(record.IncludeID);
  entry.ExcludeCount = std::popcount(record.ExcludeID);
  entry.IncludeID = record.IncludeID;
  entry.ExcludeID = record.ExcludeID;
  entry.MaxCryptomatteSamples = record.MaxCryptomatteSamples;
  if (kind == 4) {
    // The environment pass sees only what the camera sees directly.
    entry.PrimaryPass = 1;
    entry.CausticPass = 0;
    entry.LobeMask = 0;
    entry.LobeDenyMask = 0;
    return entry;
  }
  entry.PrimaryPass = record.PrimaryPass;
  entry.CausticPass = record.CausticPass;
  auto mask = [](uint8_t diffuse, uint8_t coat, uint8_t reflection, uint8_t transmission, uint8_t sss,
                 uint8_t volumetric, uint8_t other) {
    return (diffuse ? 1 : 0) | (coat ? 2 : 0) | (reflection ? 4 : 0) | (transmission ? 8 : 0) | (sss ? 16 : 0) |
           (volumetric ? 32 : 0) | (other ? 64 : 0);
  };
  entry.LobeMask = mask(record.Diffuse, record.Coat, record.Reflection, record.Transmission, record.SSS,
                        record.Volumetric, record.Other);
  entry.LobeDenyMask = mask(record.DiffuseDeny, record.CoatDeny, record.ReflectionDeny, record.TransmissionDeny,
                            record.SSSDeny, record.VolumetricDeny, record.OtherDeny);
  return entry;
}

bool AllocateFilmChannel(FilmChannel& entry, uint64_t pixelCount, bool stereo, bool topSamples, bool halves,
                         bool causticLayer) {
  entry.KeepsHalves = halves ? 1 : 0;
  entry.PixelCount = pixelCount;
  entry.HasTopSamples = topSamples ? 1 : 0;
  const uint64_t b = entry.BytesPerPixel;
  const uint64_t n = pixelCount;
  auto pixels = [&](FilmPixels& p) { return (p.Data = AllocZeroed(n, b)) != nullptr; };

  // The order is fixed: a failure leaves the earlier buffers in the entry.
  if (!pixels(entry.PrimaryBuffers[0])) return false;
  if (halves && !pixels(entry.PrimaryBuffers[1])) return false;
  if (causticLayer && !pixels(entry.CausticBuffers[0])) return false;
  if (stereo) {
    if (!pixels(entry.PrimaryBuffers[2])) return false;
    if (halves && !pixels(entry.PrimaryBuffers[3])) return false;
    if (causticLayer && !pixels(entry.CausticBuffers[2])) return false;
  }
  if (topSamples) {
    if (!(entry.TopSamples2[0] = AllocArray<TopSamples2Record>(n))) return false;
    if (stereo && !(entry.TopSamples2[1] = AllocArray<TopSamples2Record>(n))) return false;
    if (causticLayer) {
      if (!(entry.TopSamples4[0] = AllocArray<TopSamples4Record>(n))) return false;
      if (stereo && !(entry.TopSamples4[1] = AllocArray<TopSamples4Record>(n))) return false;
    }
  }
  return true;
}

void FreeFilmChannel(FilmChannel& e) {
  for (FilmPixels& p : e.PrimaryBuffers) Release(p);
  for (FilmPixels& p : e.CausticBuffers) Release(p);
  for (TopSamples2Record*& p : e.TopSamples2) Release(p);
  for (TopSamples4Record*& p : e.TopSamples4) Release(p);
  std::memset(&e, 0, sizeof e);
}

void CreateRowScratchTable(RowScratchTable& table) {
  table.OverflowChain = nullptr;
  table.Count = 0;
  table.Locks = 0;
  table.Entries = AllocZeroed(kRowScratchTableInitial, kRowScratchTableEntryBytes);
  table.Capacity = table.Entries ? kRowScratchTableInitial : 0;
}

void ResetRowScratchTable(RowScratchTable& table, uint64_t wanted) {
  FreeOverflowChain(table);
  table.Count = 0;
  if (wanted != 0) {
    Release(table.Entries);
    uint64_t capacity = kRowScratchTableInitial;
    // Past this the byte size would wrap; such a size is refused anyway.
    constexpr uint64_t kLargest = (~uint64_t{0} / kRowScratchTableEntryBytes) / 2;
    while (capacity < wanted && capacity <= kLargest) capacity *= 2;
    table.Entries = AllocZeroed(capacity, kRowScratchTableEntryBytes);
    table.Capacity = table.Entries ? capacity : 0;
  }
  if (table.Entries) std::memset(table.Entries, 0, table.Capacity * kRowScratchTableEntryBytes);
}

void SetupRowScratch(RowScratch& scratch, int32_t filmWidth, int32_t slots) {
  Release(scratch.Slots);
  Release(scratch.Buffers);
  scratch.Stride = 0;
  scratch.SlotCount = 0;
  scratch.FreeHead = -1;

  // Two floats per pixel of the width rounded up to 8, in 128-byte rows.
  const uint64_t width = filmWidth > 0 ? static_cast<uint64_t>(filmWidth) : 0;
  const uint64_t stride = (((width + 7) & ~uint64_t{7}) * 8 + 127) & ~uint64_t{127};
  if (slots <= 0) return;
  const uint64_t count = static_cast<uint64_t>(slots);

  auto* slotArray = AllocArray<RowScratchSlot>(count);
  void* buffers = slotArray ? AllocZeroed(count, stride) : nullptr;
  if (!buffers) {
    platform::VirtualRelease(slotArray);
    return;
  }
  auto* base = static_cast<uint8_t*>(buffers);
  for (int32_t j = 0; j < slots; ++j) {
    RowScratchSlot& s = slotArray[j];
    s.RowId = -1;
    s.Users = s.Ready = 0;
    s.NextFree = j + 1 < slots ? j + 1 : -1;
    s.Buffer = reinterpret_cast<float*>(base + static_cast<uint64_t>(j) * stride);
  }
  scratch.Slots = slotArray;
  scratch.Buffers = buffers;
  scratch.Stride = stride;
  scratch.SlotCount = slots;
  scratch.FreeHead = 0;
  ResetRowScratchTable(scratch.Table, 8 * count);
}

void DestroyRowScratch(RowScratch& scratch) {
  platform::VirtualRelease(scratch.Slots);
  platform::VirtualRelease(scratch.Buffers);
  FreeOverflowChain(scratch.Table);
  platform::VirtualRelease(scratch.Table.Entries);
  scratch = RowScratch{};
}

// ---------------------------------------------------------------------------
// The film object
// ---------------------------------------------------------------------------

Film::Film() {
  InitFinalImageJob(FinalJob, this);
  CellAllocators = new (std::nothrow) poolmemThreadAllocator[kFilmCellAllocators];
  if (CellAllocators) {
    for (int i = 0; i < kFilmCellAllocators; ++i) CellAllocators[i].SetParams(64, true);
  }
  CreateRowScratchTable(Scratch.Table);
}

Film::~Film() {
  if (CellAllocators) {
    for (int i = 0; i < kFilmCellAllocators; ++i) CellAllocators[i].ReleaseUnusedGroups(true);
  }
  FreePostProcessResources(ColorBlock);
  InitColorTransformDefaults(ColorBlock);
  ReleaseFinalImageJob(FinalJob);
  Free();
  DestroyRowScratch(Scratch);
  delete[] CellAllocators;
  CellAllocators = nullptr;
}

void Film::Configure(const Setup& setup) {
  const FilmGeometry& g = setup.Geometry;
  Border = g.Border;
  ImageWidth = g.ImageWidth;
  ImageHeight = g.ImageHeight;
  RegionX = g.RegionX;
  RegionY = g.RegionY;
  FilmWidth = g.FilmWidth;
  FilmHeight = g.FilmHeight;
  RegionLastX = RegionX + FilmWidth - 1;
  RegionLastY = RegionY + FilmHeight - 1;
  // A band of the tiled buffers must hold the widest row, rounded up to
  // whole 16-pixel groups.
  FilmWidth16 = (std::max(FilmWidth, 0) + 15) & ~15;
  TileShift = 4;
  while ((int64_t{1} << TileShift) < FilmWidth16) ++TileShift;
  PositionScale[0] = static_cast<float>(ImageWidth);
  PositionScale[1] = static_cast<float>(ImageHeight);
  const float hw = static_cast<float>(ImageWidth) * 0.5f, hh = static_cast<float>(ImageHeight) * 0.5f;
  const float halfDiagonal = std::sqrt(hw * hw + hh * hh);
  RimScale = halfDiagonal > 0.0f ? 1.5707964f / halfDiagonal : 0.0f;
  BinCellsX = std::max(1, (FilmWidth + 3) / 4);
  BinCellsY = std::max(1, (FilmHeight + 3) / 4);
  const uint64_t rows = static_cast<uint64_t>(std::max(FilmHeight, 0));
  PixelCount = ((rows & ~uint64_t{15}) + 16) << TileShift;
  Budget.MapSize = ((rows & ~uint64_t{31}) + 32) << TileShift;
  Budget.RaysPerPixel = setup.RaysPerPixel;
  Filter = setup.Filter;
  Stereo = setup.Stereo ? 1 : 0;
  KeepsTopSamples = setup.KeepsTopSamples ? 1 : 0;
  CausticMetropolis = setup.CausticMetropolis ? 1 : 0;
  HasCausticLayer = setup.HasCausticLayer ? 1 : 0;
}

int32_t Film::Allocate(const Setup& setup, const AovChannel* channels, int32_t channelCount) {
  Free();
  RejectedSamples.store(0, std::memory_order_relaxed);
  int32_t level = kLevelFine;

  Budget.Counts = AllocArray<uint32_t>(PixelCount);
  if (!Budget.Counts) FoldLevel(&level, kLevelOutOfMemory);
  if (setup.Budget) {
    if (!EnsureBudgetMap()) {
      FoldLevel(&level, kLevelOutOfMemory);
    } else if (setup.NoiseImage) {
      Budget.Noise = AllocArray<float>(Budget.MapSize);
      if (!Budget.Noise) {
        // The noise image is what the budget is shaped from: no use alone.
        Release(Budget.Map);
        FoldLevel(&level, kLevelWarning);
      }
    }
  }

  const uint64_t cells = static_cast<uint64_t>(BinCellsX) * static_cast<uint64_t>(BinCellsY);
  if (setup.TimeBins && !AllocateAdaptationBins(TimeBins, cells)) FoldLevel(&level, kLevelWarning);
  if (setup.SpectralBins && !AllocateAdaptationBins(SpectralBins, cells)) FoldLevel(&level, kLevelWarning);

  FoldLevel(&level, SetupChannels(channels, channelCount));

  if (setup.RowScratchSlots > 0) {
    SetupRowScratch(Scratch, FilmWidth, setup.RowScratchSlots);
    if (FilmWidth > 0 && (!Scratch.Slots || Scratch.Table.Capacity == 0)) FoldLevel(&level, kLevelOutOfMemory);
  }
  return level;
}

int32_t Film::SetupChannels(const AovChannel* channels, int32_t channelCount) {
  for (FilmChannel& e : Channels) FreeFilmChannel(e);
  AovKindMask = 0;
  const bool topSamples = KeepsTopSamples || CausticMetropolis;
  FilmChannel& main = Channels[0];
  main.BytesPerPixel = 16;
  main.Kind = 0;
  main.IsSpectral = 1;
  main.PrimaryPass = 1;
  main.CausticPass = 1;
  main.LobeMask = 127;
  main.LobeDenyMask = 0;
  main.MaxCryptomatteSamples = 6;
  if (!AllocateFilmChannel(main, PixelCount, Stereo, topSamples, true, HasCausticLayer)) return kLevelOutOfMemory;
  if (!gSettings.SaveAOV || !channels) return kLevelFine;
  // The count comes from a settings file; the film has room for 32.
  const int32_t count = std::clamp(channelCount, 0, kFilmOutputChannels);
  for (int32_t i = 0; i < count; ++i) {
    FilmChannel& entry = ConfigureFilmChannel(Channels[i + 1], channels[i]);
    if (entry.Kind >= 0 && entry.Kind < 64) AovKindMask |= uint64_t{1} << entry.Kind;
    const bool entryTops = topSamples && IsTopSampleKind(entry.Kind);
    if (!AllocateFilmChannel(entry, PixelCount, Stereo, entryTops, false, HasCausticLayer)) return kLevelOutOfMemory;
  }
  return kLevelFine;
}

bool Film::EnsureBudgetMap() {
  if (Budget.Map) return true;
  Budget.Map = AllocArray<float>(Budget.MapSize);
  if (Budget.Map) std::fill_n(Budget.Map, Budget.MapSize, static_cast<float>(Budget.RaysPerPixel));
  return Budget.Map != nullptr;
}

void Film::Free() {
  for (FilmChannel& e : Channels) FreeFilmChannel(e);
  AovKindMask = 0;
  FreeAdaptationBins(TimeBins);
  FreeAdaptationBins(SpectralBins);
  Release(Budget.Map);
  Release(Budget.Noise);
  Release(Budget.Counts);
  Release(Buckets.Table);
  Release(Buckets.PixelOrder);
  Buckets.Count = 0;
}

void Film::AllocatePixelStatBuffers(int32_t* on, void** a, void** b, uint64_t* bytes) const {
  const uint64_t size = PixelCount * 16;
  *bytes = size;
  *a = *b = nullptr;
  *on = 0;
  if (!KeepsTopSamples || !(gSettings.RemoveFireFlies >= 0.0f)) return;
  *a = platform::VirtualAllocCommit(size);
  *b = platform::VirtualAllocCommit(size);
  if (!*a || !*b) {
    // Half a pair is of no use to the caller and would be lost.
    platform::VirtualRelease(*a);
    platform::VirtualRelease(*b);
    *a = *b = nullptr;
    return;
  }
  *on = KeepsTopSamples;
}

uint64_t Film::ImageFingerprint() const {
  const FilmChannel& image = Channels[0];
  if (FilmWidth <= 0 || FilmHeight <= 0) return 0;
  if (!image.PrimaryBuffers[0] || !image.PrimaryBuffers[1]) return 0;
  const auto* a = static_cast<const uint8_t*>(image.PrimaryBuffers[0].Data);
  const auto* b = static_cast<const uint8_t*>(image.PrimaryBuffers[1].Data);
  auto hashPair = [](uint64_t x, uint64_t y) {
    const uint64_t pair[2] = {x, y};
    return CityHash64(pair, sizeof pair);
  };
  uint64_t r = 0;
  for (int32_t y = 0; y < FilmHeight; ++y) {
    for (int32_t x = 0; x < FilmWidth; ++x) {
      const uint64_t offset = PixelIndex(x, y) * 16;
      r = hashPair(r, CityHash64(a + offset, 16));
      r = hashPair(r, CityHash64(b + offset, 16));
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Clears
// ---------------------------------------------------------------------------

void ClearFilm(Film& film, bool resetSampleBudgets, bool keepMarked) {
  for (FilmChannel& c : film.Channels) {
    const uint64_t n = c.PixelCount;
    for (FilmPixels& b : c.PrimaryBuffers) ZeroBuffer(b.Data, n, c.BytesPerPixel);
    if (c.HasTopSamples)
      for (TopSamples2Record* t : c.TopSamples2) ZeroBuffer(t, n, sizeof(TopSamples2Record));
    ClearCausticBuffers(c);
  }
  film.PathCount.store(0, std::memory_order_relaxed);
  film.RejectedSamples.store(0, std::memory_order_relaxed);

  SampleBudget& budget = film.Budget;
  if (budget.Map && resetSampleBudgets) {
    ZeroBuffer(budget.Noise, budget.MapSize, sizeof(float));
    const float rays = static_cast<float>(budget.RaysPerPixel);
    for (int32_t y = 0; y < film.FilmHeight; ++y) {
      for (int32_t x = 0; x < film.FilmWidth; ++x) {
        float& v = budget.Map[film.BudgetIndex(x, y)];
        if (!(keepMarked && v == kMarkedBudget)) v = rays;
      }
    }
  }
  ZeroBuffer(budget.Counts, film.PixelCount, sizeof(uint32_t));
}

void ClearCausticLayer(Film& film) {
  for (FilmChannel& c : film.Channels) ClearCausticBuffers(c);
  film.PathCount.store(0, std::memory_order_relaxed);
}
