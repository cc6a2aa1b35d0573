#include "VemoTracer/camera/FilmChannels.h"

#include <bit>
#include <cstring>

#include "VemoTracer/core/FrameContext.h"
#include "platform/VirtualMemory.h"
#include "shared/records/RenderSettings.h"

namespace {

constexpr uint64_t kStatsBytesPerPixel = 48;
constexpr uint64_t kCausticStatsBytesPerPixel = 96;
constexpr uint64_t kRowScratchTableEntryBytes = 16;
constexpr uint64_t kRowScratchTableInitial = 512;

// Whole zeroed pages of count x perItem bytes; a zero or overflowing size is
// refused like an allocation the system turns down.
void* AllocZeroed(uint64_t count, uint64_t perItem) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, perItem, &bytes) || bytes == 0) return nullptr;
  return platform::VirtualAllocCommit(bytes);
}

void Release(void*& p) {
  platform::VirtualRelease(p);
  p = nullptr;
}

bool IsStatisticsKind(int32_t kind) { return kind == 0 || kind == 4 || kind == 6 || kind == 7 || kind == 8; }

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

}  // namespace

uint32_t FilmBytesPerPixel(int32_t kind) {
  if (kind < 0 || kind > 24) return 0;
  if (kind >= 22) return 64;
  if (kind == 2 || kind == 3 || kind == 19 || kind == 20 || kind == 21) return 8;
  return 16;
}

void ZeroFilmEntries(FilmChannels& film) { std::memset(&film, 0, sizeof film); }

FilmChannel& ConfigureFilmChannel(FilmChannel& entry, const AovChannel& record) {
  const int32_t kind = record.type;
  entry.BytesPerPixel = FilmBytesPerPixel(kind);
  entry.Kind = kind;
  entry.ColorLike = (kind >= 0 && kind <= 8 && kind != 2 && kind != 3) ? 1 : 0;
  entry.GeometryLike = (kind >= 9 && kind <= 18) ? 1 : 0;
  entry.Cryptomatte = (kind >= 22 && kind <= 24) ? 1 : 0;
  entry.HasSecond = 1;
  entry.Reserved = 0;
  entry.IncludeCount = std::popcount(record.IncludeID);
  entry.ExcludeCount = std::popcount(record.ExcludeID);
  entry.MaxCryptomatteSamples = record.MaxCryptomatteSamples;
  if (kind == 4) {
    // The environment pass sees only what the camera sees directly.
    entry.PrimaryPass = 1;
    entry.CausticPass = 0;
    entry.IncludeMask = 0;
    entry.DenyMask = 0;
    return entry;
  }
  entry.PrimaryPass = record.PrimaryPass;
  entry.CausticPass = record.CausticPass;
  auto mask = [](uint8_t diffuse, uint8_t coat, uint8_t reflection, uint8_t transmission, uint8_t sss,
                 uint8_t volumetric, uint8_t other) {
    return (diffuse ? 1 : 0) | (coat ? 2 : 0) | (reflection ? 4 : 0) | (transmission ? 8 : 0) | (sss ? 16 : 0) |
           (volumetric ? 32 : 0) | (other ? 64 : 0);
  };
  entry.IncludeMask = mask(record.Diffuse, record.Coat, record.Reflection, record.Transmission, record.SSS,
                           record.Volumetric, record.Other);
  entry.DenyMask = mask(record.DiffuseDeny, record.CoatDeny, record.ReflectionDeny, record.TransmissionDeny,
                        record.SSSDeny, record.VolumetricDeny, record.OtherDeny);
  return entry;
}

bool AllocateFilmChannel(FilmChannel& entry, uint64_t pixelCount, bool stereo, bool statistics, bool second,
                         bool particleCaustics) {
  entry.HasSecond = second ? 1 : 0;
  entry.PixelCount = pixelCount;
  entry.HasStats = statistics ? 1 : 0;
  const uint64_t b = entry.BytesPerPixel;
  const uint64_t n = pixelCount;

  // The order is fixed: a failure leaves the earlier buffers in the entry.
  if (!(entry.Accum = AllocZeroed(n, b))) return false;
  if (second && !(entry.Accum2 = AllocZeroed(n, b))) return false;
  if (particleCaustics && !(entry.CausticAccum = AllocZeroed(n, b))) return false;
  if (stereo) {
    if (!(entry.StereoAccum = AllocZeroed(n, b))) return false;
    if (second && !(entry.StereoAccum2 = AllocZeroed(n, b))) return false;
    if (particleCaustics && !(entry.StereoCausticAccum = AllocZeroed(n, b))) return false;
  }
  if (statistics) {
    if (!(entry.Stats = AllocZeroed(n, kStatsBytesPerPixel))) return false;
    if (stereo && !(entry.StereoStats = AllocZeroed(n, kStatsBytesPerPixel))) return false;
    if (particleCaustics) {
      if (!(entry.CausticStats = AllocZeroed(n, kCausticStatsBytesPerPixel))) return false;
      if (stereo && !(entry.StereoCausticStats = AllocZeroed(n, kCausticStatsBytesPerPixel))) return false;
    }
  }
  return true;
}

void FreeFilmChannels(FilmChannels& film) {
  for (FilmChannel& e : film.Entries) {
    void** buffers[] = {&e.Accum,        &e.Accum2,        &e.StereoAccum,        &e.StereoAccum2,
                        &e.CausticAccum, &e.CausticAccum2, &e.StereoCausticAccum, &e.StereoCausticAccum2,
                        &e.Stats,        &e.StereoStats,   &e.CausticStats,       &e.StereoCausticStats};
    for (void** p : buffers) Release(*p);
    std::memset(&e, 0, sizeof e);
  }
}

int32_t SetupFilmChannels(CameraSampler& camera, const AovChannel* channels, int32_t channelCount) {
  FilmChannels& film = camera.Film;
  FreeFilmChannels(film);
  ZeroFilmEntries(film);
  SetupFilmState(camera);

  const uint64_t pixels = camera.CountMapSize;
  const bool stereo = camera.Stereo.StereoType != 0;
  const bool statistics = camera.FireflyStats || camera.MetropolisStats;
  const bool caustics = camera.ParticleCaustics != 0;

  FilmChannel& main = film.Entries[0];
  main.BytesPerPixel = 16;
  main.Kind = 0;
  main.ColorLike = 1;
  main.PrimaryPass = 1;
  main.CausticPass = 1;
  main.IncludeMask = 127;
  main.DenyMask = 0;
  main.MaxCryptomatteSamples = 6;
  if (!AllocateFilmChannel(main, pixels, stereo, statistics, true, caustics)) return 4;

  if (!gSettings.SaveAOV || !channels) return 0;
  // The count comes from a settings file; the film has room for 32.
  const int32_t count =
      channelCount < 0 ? 0 : (channelCount > kFilmOutputChannels ? kFilmOutputChannels : channelCount);
  for (int32_t i = 0; i < count; ++i) {
    FilmChannel& entry = ConfigureFilmChannel(film.Entries[i + 1], channels[i]);
    if (entry.Kind >= 0 && entry.Kind < 64) film.KindMask |= uint64_t{1} << entry.Kind;
    const bool channelStats = statistics && IsStatisticsKind(entry.Kind);
    if (!AllocateFilmChannel(entry, pixels, stereo, channelStats, false, caustics)) return 4;
  }
  return 0;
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

void SetupRowScratch(RowScratch& scratch, int32_t renderWidth, int32_t slots) {
  platform::VirtualRelease(scratch.Slots);
  platform::VirtualRelease(scratch.Buffers);
  scratch.Slots = nullptr;
  scratch.Buffers = nullptr;
  scratch.Stride = 0;
  scratch.SlotCount = 0;
  scratch.FreeHead = -1;

  // Two floats per pixel of the width rounded up to 8, in 128-byte rows.
  const uint64_t width = renderWidth > 0 ? static_cast<uint64_t>(renderWidth) : 0;
  const uint64_t stride = (((width + 7) & ~uint64_t{7}) * 8 + 127) & ~uint64_t{127};
  if (slots <= 0) return;
  const uint64_t count = static_cast<uint64_t>(slots);

  auto* slotArray = static_cast<RowScratchSlot*>(AllocZeroed(count, sizeof(RowScratchSlot)));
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
  std::memset(&scratch, 0, sizeof scratch);
}
