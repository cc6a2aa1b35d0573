#include "VemoTracer/film/Film.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/VirtualMemory.h"
#include "shared/records/RenderSettings.h"
#include "tests/camera/SamplerFixture.h"

namespace {

int64_t LiveRegions() { return platform::GetVirtualMemoryStats().liveRegions; }

AovChannel Record(int32_t kind) {
  AovChannel r;
  std::memset(&r, 0, sizeof r);
  r.type = kind;
  return r;
}

bool AllZero(const void* p, size_t bytes) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < bytes; ++i)
    if (b[i]) return false;
  return true;
}

// The buffers of an entry in the order the allocation takes them.
std::vector<void*> BuffersInOrder(const FilmChannel& e) {
  return {e.PrimaryBuffers[0].Data, e.PrimaryBuffers[1].Data, e.CausticBuffers[0].Data, e.PrimaryBuffers[2].Data,
          e.PrimaryBuffers[3].Data, e.CausticBuffers[2].Data, e.TopSamples2[0],         e.TopSamples2[1],
          e.TopSamples4[0],         e.TopSamples4[1]};
}

int CountBuffers(const FilmChannel& e) {
  const void* all[] = {e.PrimaryBuffers[0].Data, e.PrimaryBuffers[1].Data, e.PrimaryBuffers[2].Data,
                       e.PrimaryBuffers[3].Data, e.CausticBuffers[0].Data, e.CausticBuffers[1].Data,
                       e.CausticBuffers[2].Data, e.CausticBuffers[3].Data, e.TopSamples2[0],
                       e.TopSamples2[1],         e.TopSamples4[0],         e.TopSamples4[1]};
  int n = 0;
  for (const void* p : all) n += p != nullptr;
  return n;
}

// ---------------------------------------------------------------------------
// Channel configuration
// ---------------------------------------------------------------------------

TEST(FilmChannels, KindsGiveBytesAndClasses) {
  struct Case {
    int32_t kind;
    uint32_t bytes;
    uint8_t color, geometry, crypto;
  };
  const Case cases[] = {
      {0, 16, 1, 0, 0},  {1, 16, 1, 0, 0},  {2, 8, 0, 0, 0},   {3, 8, 0, 0, 0},       {4, 16, 1, 0, 0},
      {5, 16, 1, 0, 0},  {6, 16, 1, 0, 0},  {7, 16, 1, 0, 0},  {8, 16, 1, 0, 0},      {9, 16, 0, 1, 0},
      {10, 16, 0, 1, 0}, {11, 16, 0, 1, 0}, {18, 16, 0, 1, 0}, {19, 8, 0, 0, 0},      {20, 8, 0, 0, 0},
      {21, 8, 0, 0, 0},  {22, 64, 0, 0, 1}, {23, 64, 0, 0, 1}, {24, 64, 0, 0, 1},     {25, 0, 0, 0, 0},
      {63, 0, 0, 0, 0},  {64, 0, 0, 0, 0},  {-1, 0, 0, 0, 0},  {INT_MIN, 0, 0, 0, 0}, {INT_MAX, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(FilmBytesPerPixel(c.kind), c.bytes);
    FilmChannel e{};
    const AovChannel r = Record(c.kind);
    EXPECT_EQ(&ConfigureFilmChannel(e, r), &e);
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.BytesPerPixel, c.bytes);
    EXPECT_EQ(e.IsSpectral, c.color);
    EXPECT_EQ(e.IsTristimulus, c.geometry);
    EXPECT_EQ(e.IsCryptomatte, c.crypto);
    EXPECT_EQ(e.KeepsHalves, 1);
    EXPECT_EQ(e.CausticKeepsHalves, 0);
  }
}

TEST(FilmChannels, ConfigureTakesCountsPassesAndMasksFromTheRecord) {
  // Each switch byte maps to its own mask bit.
  struct Flag {
    uint8_t AovChannel::*include;
    uint8_t AovChannel::*deny;
    int32_t bit;
  };
  const Flag flags[] = {
      {&AovChannel::Diffuse, &AovChannel::DiffuseDeny, 1},
      {&AovChannel::Coat, &AovChannel::CoatDeny, 2},
      {&AovChannel::Reflection, &AovChannel::ReflectionDeny, 4},
      {&AovChannel::Transmission, &AovChannel::TransmissionDeny, 8},
      {&AovChannel::SSS, &AovChannel::SSSDeny, 16},
      {&AovChannel::Volumetric, &AovChannel::VolumetricDeny, 32},
      {&AovChannel::Other, &AovChannel::OtherDeny, 64},
  };
  for (const Flag& f : flags) {
    SCOPED_TRACE(f.bit);
    AovChannel r = Record(6);
    r.*f.include = 1;
    FilmChannel e{};
    ConfigureFilmChannel(e, r);
    EXPECT_EQ(e.LobeMask, f.bit);
    EXPECT_EQ(e.LobeDenyMask, 0);
    r = Record(6);
    r.*f.deny = 2;  // any non-zero byte counts
    ConfigureFilmChannel(e, r);
    EXPECT_EQ(e.LobeMask, 0);
    EXPECT_EQ(e.LobeDenyMask, f.bit);
  }

  AovChannel r = Record(22);
  r.IncludeID = 0x80000005u;  // ids 1, 3 and the sun bit
  r.ExcludeID = 0xFFFFFFFFu;
  r.MaxCryptomatteSamples = 11;
  r.PrimaryPass = 1;
  r.CausticPass = 0;
  FilmChannel e{};
  ConfigureFilmChannel(e, r);
  EXPECT_EQ(e.IncludeCount, 3);
  EXPECT_EQ(e.ExcludeCount, 32);
  EXPECT_EQ(e.IncludeID, 0x80000005u);
  EXPECT_EQ(e.ExcludeID, 0xFFFFFFFFu);
  EXPECT_EQ(e.MaxCryptomatteSamples, 11);
  EXPECT_EQ(e.PrimaryPass, 1);
  EXPECT_EQ(e.CausticPass, 0);
  r.PrimaryPass = 0;
  r.CausticPass = 1;
  ConfigureFilmChannel(e, r);
  EXPECT_EQ(e.PrimaryPass, 0);
  EXPECT_EQ(e.CausticPass, 1);
}

TEST(FilmChannels, EnvironmentKindForcesPrimaryPassAndClearsMasks) {
  AovChannel r = Record(AovChannelType::ENV);
  r.Diffuse = r.Coat = r.Reflection = r.Transmission = r.SSS = r.Volumetric = r.Other = 1;
  r.DiffuseDeny = r.OtherDeny = 1;
  r.PrimaryPass = 0;
  r.CausticPass = 1;
  r.IncludeID = 0x3;
  r.ExcludeID = 0x1;
  FilmChannel e{};
  ConfigureFilmChannel(e, r);
  EXPECT_EQ(e.BytesPerPixel, 16u);
  EXPECT_EQ(e.IsSpectral, 1);
  EXPECT_EQ(e.PrimaryPass, 1);
  EXPECT_EQ(e.CausticPass, 0);
  EXPECT_EQ(e.LobeMask, 0);
  EXPECT_EQ(e.LobeDenyMask, 0);
  EXPECT_EQ(e.IncludeCount, 2);
  EXPECT_EQ(e.ExcludeCount, 1);
  EXPECT_EQ(e.IncludeID, 0x3u);
  EXPECT_EQ(e.ExcludeID, 0x1u);
}

// ---------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------

TEST(FilmChannels, AllocationMakesTheBuffersOfItsSwitches) {
  constexpr uint64_t n = 1001;
  struct Case {
    bool stereo, stats, second, caustics;
    int buffers;
  };
  const Case cases[] = {
      {false, false, false, false, 1}, {false, false, true, false, 2}, {true, false, true, false, 4},
      {false, true, false, false, 2},  {true, true, false, false, 4},  {false, false, false, true, 2},
      {true, true, true, true, 10},
  };
  const int64_t start = LiveRegions();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stereo << c.stats << c.second << c.caustics);
    FilmChannel e{};
    e.BytesPerPixel = 64;
    ASSERT_TRUE(AllocateFilmChannel(e, n, c.stereo, c.stats, c.second, c.caustics));
    EXPECT_EQ(CountBuffers(e), c.buffers);
    EXPECT_EQ(LiveRegions() - start, c.buffers);
    EXPECT_EQ(e.PixelCount, n);
    EXPECT_EQ(e.KeepsHalves, c.second ? 1 : 0);
    EXPECT_EQ(e.HasTopSamples, c.stats ? 1 : 0);
    EXPECT_EQ(e.CausticBuffers[1].Data, nullptr);
    EXPECT_EQ(e.CausticBuffers[3].Data, nullptr);
    EXPECT_EQ(e.PrimaryBuffers[1].Data != nullptr, c.second);
    EXPECT_EQ(e.PrimaryBuffers[3].Data != nullptr, c.second && c.stereo);
    EXPECT_EQ(e.CausticBuffers[2].Data != nullptr, c.stereo && c.caustics);
    EXPECT_EQ(e.TopSamples4[0] != nullptr, c.stats && c.caustics);
    // Sizes: the kind's bytes, 48 for statistics, 96 with caustics; zeroed.
    const void* accum[] = {e.PrimaryBuffers[0].Data, e.PrimaryBuffers[1].Data, e.PrimaryBuffers[2].Data,
                           e.PrimaryBuffers[3].Data, e.CausticBuffers[0].Data, e.CausticBuffers[2].Data};
    for (const void* p : accum) {
      if (!p) continue;
      EXPECT_EQ(platform::VirtualRegionSize(p), n * 64);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % platform::PageSize(), 0u);
      EXPECT_TRUE(AllZero(p, n * 64));
    }
    for (const void* p : {e.TopSamples2[0], e.TopSamples2[1]}) {
      if (p) {
        EXPECT_EQ(platform::VirtualRegionSize(p), n * 48);
      }
    }
    for (const void* p : {e.TopSamples4[0], e.TopSamples4[1]}) {
      if (p) {
        EXPECT_EQ(platform::VirtualRegionSize(p), n * 96);
      }
    }
    FreeFilmChannel(e);
    EXPECT_EQ(LiveRegions(), start);
    EXPECT_TRUE(AllZero(&e, sizeof(FilmChannel)));
  }
}

TEST(FilmChannels, ZeroSizeIsAFailure) {
  const int64_t start = LiveRegions();
  FilmChannel e{};
  e.BytesPerPixel = 0;  // a kind above 24
  EXPECT_FALSE(AllocateFilmChannel(e, 100, false, true, true, false));
  EXPECT_EQ(e.PrimaryBuffers[0].Data, nullptr);
  e.BytesPerPixel = 16;
  EXPECT_FALSE(AllocateFilmChannel(e, 0, false, false, false, false));
  // A byte size that does not fit 64 bits is refused, not wrapped.
  EXPECT_FALSE(AllocateFilmChannel(e, (uint64_t{1} << 62) + 1, false, false, false, false));
  EXPECT_EQ(LiveRegions(), start);
}

TEST(FilmChannels, FailedAllocationKeepsEarlierBuffersInOrderAndFreesCleanly) {
  const int64_t start = LiveRegions();
  for (uint64_t failAt = 1; failAt <= 10; ++failAt) {
    SCOPED_TRACE(failAt);
    FilmChannel e{};
    e.BytesPerPixel = 16;
    platform::FailNthAllocation(failAt);
    EXPECT_FALSE(AllocateFilmChannel(e, 300, true, true, true, true));
    platform::FailNthAllocation(0);
    const std::vector<void*> order = BuffersInOrder(e);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i] != nullptr, i + 1 < failAt) << i;
    FreeFilmChannel(e);
    EXPECT_EQ(LiveRegions(), start);
  }
}

// ---------------------------------------------------------------------------
// Set-up from the settings
// ---------------------------------------------------------------------------

class FilmSetup : public testing::Test {
 protected:
  static constexpr uint32_t kPixels = 777;

  void SetUp() override {
    film = std::make_unique<Film>();
    film->PixelCount = kPixels;
    film->Stereo = 0;
    film->KeepsTopSamples = film->CausticMetropolis = film->HasCausticLayer = 0;
    start = LiveRegions();
  }
  void TearDown() override {
    film->Free();
    EXPECT_EQ(LiveRegions(), start);
  }

  int32_t SetUpChannels(const std::vector<AovChannel>& channels, int32_t count) {
    return film->SetupChannels(channels.data(), count);
  }

  camtest::SettingsScope settings;
  std::unique_ptr<Film> film;
  int64_t start = 0;
};

TEST_F(FilmSetup, PlainMainImageHasExactlyTwoBuffers) {
  gSettings.SaveAOV = 0;
  ASSERT_EQ(film->SetupChannels(nullptr, 0), 0);
  const FilmChannel& e = film->Channels[0];
  EXPECT_NE(e.PrimaryBuffers[0].Data, nullptr);
  EXPECT_NE(e.PrimaryBuffers[1].Data, nullptr);
  EXPECT_EQ(CountBuffers(e), 2);
  EXPECT_EQ(LiveRegions() - start, 2);
  EXPECT_EQ(platform::VirtualRegionSize(e.PrimaryBuffers[0].Data), uint64_t{kPixels} * 16);
  EXPECT_EQ(e.PixelCount, kPixels);
  EXPECT_EQ(e.BytesPerPixel, 16u);
  EXPECT_EQ(e.Kind, 0);
  EXPECT_EQ(e.IsSpectral, 1);
  EXPECT_EQ(e.PrimaryPass, 1);
  EXPECT_EQ(e.CausticPass, 1);
  EXPECT_EQ(e.KeepsHalves, 1);
  EXPECT_EQ(e.HasTopSamples, 0);
  EXPECT_EQ(e.LobeMask, 127);
  EXPECT_EQ(e.LobeDenyMask, 0);
  EXPECT_EQ(e.IncludeCount, 0);
  EXPECT_EQ(e.MaxCryptomatteSamples, 6);
  EXPECT_EQ(film->AovKindMask, 0u);
}

TEST_F(FilmSetup, MainImageWithStereoStatisticsAndCausticsHasAllTenBuffers) {
  film->Stereo = 1;
  film->CausticMetropolis = 1;
  film->HasCausticLayer = 1;
  ASSERT_EQ(film->SetupChannels(nullptr, 0), 0);
  EXPECT_EQ(CountBuffers(film->Channels[0]), 10);
  EXPECT_EQ(film->Channels[0].HasTopSamples, 1);
}

TEST_F(FilmSetup, OutputChannelsOnlyWithSaveAov) {
  const std::vector<AovChannel> channels = {Record(0), Record(4), Record(9), Record(22), Record(2)};
  film->KeepsTopSamples = 1;

  gSettings.SaveAOV = 0;
  ASSERT_EQ(SetUpChannels(channels, 5), 0);
  EXPECT_EQ(film->AovKindMask, 0u);
  for (int i = 1; i <= kFilmOutputChannels; ++i) EXPECT_TRUE(AllZero(&film->Channels[i], sizeof(FilmChannel))) << i;
  EXPECT_EQ(LiveRegions() - start, 3);  // Accum, Accum2, Stats

  gSettings.SaveAOV = 1;
  ASSERT_EQ(SetUpChannels(channels, 5), 0);  // replaces the earlier film
  const Film& f = *film;
  EXPECT_EQ(f.AovKindMask, (1u << 0) | (1u << 4) | (1u << 9) | (1u << 22) | (1u << 2));
  // Statistics only for kinds 0, 4, 6, 7, 8; no second buffers.
  const int expected[] = {2, 2, 1, 1, 1};
  for (int i = 0; i < 5; ++i) {
    const FilmChannel& e = f.Channels[i + 1];
    SCOPED_TRACE(i);
    EXPECT_EQ(CountBuffers(e), expected[i]);
    EXPECT_EQ(e.KeepsHalves, 0);
    EXPECT_EQ(e.PrimaryBuffers[1].Data, nullptr);
    EXPECT_EQ(e.PixelCount, kPixels);
    EXPECT_EQ(platform::VirtualRegionSize(e.PrimaryBuffers[0].Data),
              uint64_t{kPixels} * FilmBytesPerPixel(channels[i].type));
  }
  EXPECT_EQ(f.Channels[6].PrimaryBuffers[0].Data, nullptr);
  EXPECT_EQ(LiveRegions() - start, 3 + 7);
}

TEST_F(FilmSetup, KindOutsideTheTableFailsWithoutStrayMaskBits) {
  gSettings.SaveAOV = 1;
  struct Case {
    int32_t kind;
    uint64_t mask;
  };
  const Case cases[] = {
      {25, (1u << 1) | (uint64_t{1} << 25)},
      {63, (1u << 1) | (uint64_t{1} << 63)},
      {64, 1u << 1},
      {1000, 1u << 1},
      {-1, 1u << 1},
      {INT_MIN, 1u << 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::vector<AovChannel> channels = {Record(1), Record(c.kind), Record(3)};
    EXPECT_EQ(SetUpChannels(channels, 3), 4);
    const Film& f = *film;
    EXPECT_EQ(f.AovKindMask, c.mask);
    EXPECT_EQ(f.Channels[2].BytesPerPixel, 0u);
    EXPECT_EQ(f.Channels[2].Kind, c.kind);
    EXPECT_EQ(f.Channels[2].PrimaryBuffers[0].Data, nullptr);
    // The set-up stops at the failed channel; what it built stays.
    EXPECT_NE(f.Channels[0].PrimaryBuffers[0].Data, nullptr);
    EXPECT_NE(f.Channels[1].PrimaryBuffers[0].Data, nullptr);
    EXPECT_EQ(f.Channels[3].PrimaryBuffers[0].Data, nullptr);
  }
}

TEST_F(FilmSetup, ChannelCountIsClampedToTheFilm) {
  gSettings.SaveAOV = 1;
  std::vector<AovChannel> channels(1000, Record(AovChannelType::ALPHA));
  for (int i = 0; i < 1000; ++i) channels[i].MaxCryptomatteSamples = i;
  film->BinCellsX = 12345;  // a field past the channel table
  ASSERT_EQ(SetUpChannels(channels, 1000), 0);
  const Film& f = *film;
  for (int i = 1; i <= kFilmOutputChannels; ++i) {
    EXPECT_NE(f.Channels[i].PrimaryBuffers[0].Data, nullptr) << i;
    EXPECT_EQ(f.Channels[i].MaxCryptomatteSamples, i - 1);
  }
  EXPECT_EQ(f.AovKindMask, 1u << 2);
  EXPECT_EQ(film->BinCellsX, 12345);
  EXPECT_EQ(LiveRegions() - start, 2 + kFilmOutputChannels);

  ASSERT_EQ(SetUpChannels(channels, -7), 0);
  EXPECT_EQ(LiveRegions() - start, 2);
  EXPECT_EQ(f.Channels[1].PrimaryBuffers[0].Data, nullptr);
}

TEST_F(FilmSetup, RefusedMemoryAnswersFourAndLeaksNothing) {
  gSettings.SaveAOV = 1;
  const std::vector<AovChannel> channels = {Record(0), Record(5), Record(10)};
  {
    platform::ScopedAllocationFailure refuse;
    EXPECT_EQ(SetUpChannels(channels, 3), 4);
  }
  EXPECT_EQ(film->Channels[0].PrimaryBuffers[0].Data, nullptr);
  // Main image 2 buffers, then one per channel: fail each in turn.
  for (uint64_t failAt = 1; failAt <= 5; ++failAt) {
    SCOPED_TRACE(failAt);
    platform::FailNthAllocation(failAt);
    EXPECT_EQ(SetUpChannels(channels, 3), 4);
    platform::FailNthAllocation(0);
    EXPECT_EQ(LiveRegions() - start, static_cast<int64_t>(failAt - 1));
  }
  EXPECT_EQ(SetUpChannels(channels, 3), 0);
  EXPECT_EQ(LiveRegions() - start, 5);
}

// ---------------------------------------------------------------------------
// Row scratch
// ---------------------------------------------------------------------------

TEST(RowScratch, StrideHoldsTwoFloatsPerPixelInWholeCacheRows) {
  struct Case {
    int32_t width;
    uint64_t stride;
  };
  const Case cases[] = {{1, 128}, {8, 128}, {16, 128}, {17, 256}, {100, 896}, {1920, 15360}, {1921, 15488}};
  const int64_t start = LiveRegions();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    RowScratch s{};
    CreateRowScratchTable(s.Table);
    SetupRowScratch(s, c.width, 3);
    EXPECT_EQ(s.Stride, c.stride);
    EXPECT_EQ(s.Stride % 128, 0u);
    EXPECT_GE(s.Stride, static_cast<uint64_t>((c.width + 7) / 8 * 8) * 8);
    EXPECT_EQ(platform::VirtualRegionSize(s.Buffers), 3 * c.stride);
    DestroyRowScratch(s);
    EXPECT_EQ(LiveRegions(), start);
  }
}

TEST(RowScratch, SlotsFormAFreeChainOverTheirBuffers) {
  const int64_t start = LiveRegions();
  RowScratch s{};
  CreateRowScratchTable(s.Table);
  constexpr int32_t kSlots = 41;  // one thread + 40
  SetupRowScratch(s, 100, kSlots);
  ASSERT_NE(s.Slots, nullptr);
  ASSERT_NE(s.Buffers, nullptr);
  EXPECT_EQ(s.SlotCount, kSlots);
  EXPECT_EQ(s.FreeHead, 0);
  // Walk the chain from the head: every slot once, in order.
  int32_t visited = 0;
  for (int32_t j = s.FreeHead; j != -1; j = s.Slots[j].NextFree, ++visited) {
    ASSERT_LT(visited, kSlots);
    const RowScratchSlot& slot = s.Slots[j];
    EXPECT_EQ(j, visited);
    EXPECT_EQ(slot.RowId, -1);
    EXPECT_EQ(slot.Users, 0);
    EXPECT_EQ(slot.Ready, 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(slot.Buffer), static_cast<uint8_t*>(s.Buffers) + j * s.Stride);
  }
  EXPECT_EQ(visited, kSlots);
  // The last row buffer is usable to its end.
  float* last = s.Slots[kSlots - 1].Buffer;
  last[s.Stride / sizeof(float) - 1] = 1.0f;
  // 8 x 41 = 328 entries wanted: the table keeps 512.
  EXPECT_EQ(s.Table.Capacity, 512u);

  // A second set-up replaces the first without leaking.
  SetupRowScratch(s, 64, 100);
  EXPECT_EQ(s.SlotCount, 100);
  EXPECT_EQ(s.Table.Capacity, 1024u);
  EXPECT_EQ(LiveRegions() - start, 3);
  DestroyRowScratch(s);
  EXPECT_EQ(LiveRegions(), start);
  EXPECT_TRUE(AllZero(&s, sizeof s));
}

TEST(RowScratch, RefusedOrEmptySetUpLeavesNoSlots) {
  const int64_t start = LiveRegions();
  struct Case {
    int32_t width, slots;
    uint64_t failAt;  // 0: none injected
  };
  const Case cases[] = {{100, 41, 1}, {100, 41, 2}, {0, 41, 0}, {-5, 41, 0}, {100, 0, 0}, {100, -3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " " << c.slots << " " << c.failAt);
    RowScratch s{};
    SetupRowScratch(s, 64, 5);  // an earlier set-up is freed first
    ASSERT_NE(s.Slots, nullptr);
    platform::FailNthAllocation(c.failAt);
    SetupRowScratch(s, c.width, c.slots);
    platform::FailNthAllocation(0);
    EXPECT_EQ(s.Slots, nullptr);
    EXPECT_EQ(s.Buffers, nullptr);
    EXPECT_EQ(s.SlotCount, 0);
    EXPECT_EQ(s.FreeHead, -1);
    DestroyRowScratch(s);
    EXPECT_EQ(LiveRegions(), start);
  }
}

TEST(RowScratch, TableCapacityDoublesFrom512WhileBelowWanted) {
  const int64_t start = LiveRegions();
  RowScratchTable t{};
  CreateRowScratchTable(t);
  EXPECT_EQ(t.Capacity, 512u);
  EXPECT_EQ(t.Count, 0u);
  EXPECT_EQ(t.OverflowChain, nullptr);
  ASSERT_NE(t.Entries, nullptr);
  EXPECT_EQ(platform::VirtualRegionSize(t.Entries), 512u * 16);

  struct Case {
    uint64_t wanted, capacity;
  };
  const Case cases[] = {{1, 512}, {512, 512}, {513, 1024}, {4096, 4096}, {5000, 8192}, {~uint64_t{0}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    if (t.Entries) std::memset(t.Entries, 0xAB, t.Capacity * 16);
    t.Count = 9;
    ResetRowScratchTable(t, c.wanted);
    EXPECT_EQ(t.Capacity, c.capacity);
    EXPECT_EQ(t.Count, 0u);
    EXPECT_EQ(t.Entries != nullptr, c.capacity != 0);
    if (t.Entries) {
      EXPECT_EQ(platform::VirtualRegionSize(t.Entries), c.capacity * 16);
      EXPECT_TRUE(AllZero(t.Entries, c.capacity * 16));
    }
    EXPECT_EQ(LiveRegions() - start, c.capacity ? 1 : 0);
  }
  ResetRowScratchTable(t, 600);
  EXPECT_EQ(t.Capacity, 1024u);

  // Wanted 0 keeps the page but clears it.
  void* page = t.Entries;
  std::memset(page, 0xCD, 1024 * 16);
  ResetRowScratchTable(t, 0);
  EXPECT_EQ(t.Entries, page);
  EXPECT_EQ(t.Capacity, 1024u);
  EXPECT_TRUE(AllZero(page, 1024 * 16));

  // A refused page leaves capacity 0.
  {
    platform::ScopedAllocationFailure refuse;
    ResetRowScratchTable(t, 700);
  }
  EXPECT_EQ(t.Capacity, 0u);
  EXPECT_EQ(t.Entries, nullptr);
  EXPECT_EQ(LiveRegions(), start);
  {
    platform::ScopedAllocationFailure refuse;
    CreateRowScratchTable(t);
  }
  EXPECT_EQ(t.Capacity, 0u);
  EXPECT_EQ(t.Entries, nullptr);
}

TEST(RowScratch, ResetAndDestroyFreeTheOverflowChain) {
  const int64_t start = LiveRegions();
  RowScratch s{};
  CreateRowScratchTable(s.Table);
  SetupRowScratch(s, 200, 10);
  auto addBlocks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      void* block = platform::VirtualAllocCommit(4096);
      ASSERT_NE(block, nullptr);
      *static_cast<void**>(block) = s.Table.OverflowChain;
      s.Table.OverflowChain = block;
      ++s.Table.Count;
    }
  };
  addBlocks(3);
  EXPECT_EQ(LiveRegions() - start, 3 + 3);
  ResetRowScratchTable(s.Table, 0);
  EXPECT_EQ(s.Table.OverflowChain, nullptr);
  EXPECT_EQ(s.Table.Count, 0u);
  EXPECT_EQ(LiveRegions() - start, 3);

  addBlocks(4);
  DestroyRowScratch(s);
  EXPECT_EQ(LiveRegions(), start);
  EXPECT_TRUE(AllZero(&s, sizeof s));
}

}  // namespace
