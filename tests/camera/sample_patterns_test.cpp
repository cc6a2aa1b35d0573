#include "VemoTracer/camera/SamplePatterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/scene/ResourceManager.h"
#include "VemoTracer/util/BlueNoise.h"
#include "VemoTracer/util/Random.h"
#include "platform/VirtualMemory.h"
#include "shared/hash/CityHash.h"
#include "shared/interfaces/IVemoTracer.h"
#include "tests/camera/SamplerFixture.h"
#include "tests/scene/CacheFolderFixture.h"
#include "tests/scene/NullCallback.h"
#include "tests/util/watchdog.h"

// The pattern tile's steps, defined next to the builder.
namespace sample_patterns_internal {
void FillPatternBlocks(PatternRecord* tile, Xoroshiro128Plus* g);
int32_t RepairPatternRecords(PatternRecord* tile, int32_t patternSeed, int32_t passSeed, int32_t threads);
}  // namespace sample_patterns_internal

namespace {

constexpr int kSide = kPatternTileSide;
constexpr size_t kTileBytes = size_t{kPatternRecords} * sizeof(PatternRecord);

const uint8_t* Bytes(const PatternRecord& r) { return reinterpret_cast<const uint8_t*>(&r); }

// A record whose 256 bytes are all different passes every check.
PatternRecord DistinctRecord() {
  PatternRecord r;
  for (int row = 0; row < 32; ++row)
    for (int c = 0; c < 8; ++c) r.Rows[row][c] = static_cast<uint8_t>(row * 8 + c);
  return r;
}

// Records of the 5 x 5 toroidal neighbourhood of each record that share a
// byte at the same position with it.
int CountClashingRecords(const PatternRecord* tile) {
  int clashing = 0;
  for (int i = 0; i < kSide; ++i) {
    for (int j = 0; j < kSide; ++j) {
      const uint8_t* a = Bytes(tile[i * kSide + j]);
      bool clash = false;
      for (int di = -2; di <= 2 && !clash; ++di) {
        for (int dj = -2; dj <= 2 && !clash; ++dj) {
          if (!di && !dj) continue;
          const uint8_t* b = Bytes(tile[((i + di + kSide) % kSide) * kSide + (j + dj + kSide) % kSide]);
          for (int p = 0; p < 256 && !clash; ++p) clash = a[p] == b[p];
        }
      }
      clashing += clash;
    }
  }
  return clashing;
}

// Copies of the tables a build published.
struct Tables {
  std::vector<uint8_t> tile;
  std::vector<float> rows1, rows2, strata1, strata2, pairs, records;
  bool operator==(const Tables&) const = default;
};

Tables Capture(const SamplePatternTables& t) {
  Tables c;
  if (t.PatternIndexTable) {
    const auto* b = reinterpret_cast<const uint8_t*>(t.PatternIndexTable);
    c.tile.assign(b, b + kTileBytes);
  }
  auto grab = [](std::vector<float>& v, const float* p, size_t n) {
    if (p) v.assign(p, p + n);
  };
  grab(c.rows1, t.Strata1DRows, 256 * 256);
  grab(c.rows2, t.Strata2DRows, 256 * 512);
  grab(c.strata1, t.Strata1D, 4096);
  grab(c.strata2, t.Strata2D, 8192);
  grab(c.pairs, t.BlueNoisePairs, 2 * 16384);
  grab(c.records, t.BlueNoiseRecords, 2048 * 32);
  return c;
}

bool AllNull(const SamplePatternTables& t) {
  return !t.PatternIndexTable && !t.Strata1DRows && !t.Strata2DRows && !t.Strata1D && !t.Strata2D &&
         !t.BlueNoisePairs && !t.BlueNoiseRecords && !t.BlueNoise1D && !t.BlueNoiseData && !t.BlueNoiseEntry &&
         !t.PatternEntry;
}

// Answers progress with `answer` and records the status texts.
class HostCallback final : public NullCallback {
 public:
  bool OnProgress(const ProgressInfo* info) override {
    progress.push_back(info->Progress);
    return answer;
  }
  void SetStatusText(const char16_t* title, const char16_t*, bool) override {
    titles.push_back(title ? title : u"");
  }
  std::vector<float> progress;
  std::vector<std::u16string> titles;
  bool answer = true;
};

class SamplePatternsTest : public CacheFolderFixture {
 protected:
  void SetUp() override {
    CacheFolderFixture::SetUp();
    savedManager_ = gResourceManager;
    gResourceManager = &rm_;
    savedGlobals_ = gSamplePatterns;
    gSamplePatterns = SamplePatternTables{};
    gFrame.Callback = nullptr;
    gSettings.AddChaos = 0.0f;
    record_ = camtest::MakeRecord();
    camera_ = camtest::MakeSampler(*record_);
    FreePatternTables(*camera_, true);
    camera_->PatternSeed = 7;
    camera_->PassSeed = 3;
    // A white-noise block is all the tables need.
    block_ = std::make_unique<BlueNoiseBlock>();
    Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(99);
    float* f = &block_->tiles2D[0][0][0];
    for (size_t k = 0; k < kBlueNoiseBlockBytes / sizeof(float); ++k) f[k] = g.NextFloat();
  }
  void TearDown() override {
    FreePatternTables(*camera_, true);
    camera_.reset();
    gSamplePatterns = savedGlobals_;
    gResourceManager = savedManager_;
    CacheFolderFixture::TearDown();
  }

  void AttachBlock(CameraSampler& camera) {
    camera.Patterns.BlueNoiseData = block_.get();
    camera.Patterns.BlueNoise1D = block_->tiles1D[0];
  }

  // A fresh build from the in-memory block; the copies of its tables.
  Tables Build(int threads) {
    FreePatternTables(*camera_, true);
    AttachBlock(*camera_);
    EXPECT_TRUE(BuildSamplePatterns(*camera_, threads));
    return Capture(camera_->Patterns);
  }

  void WriteBlueNoiseFile(size_t bytes) {
    std::ofstream(root_ + "/tex/BlueNoise_0_0.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(block_.get()), static_cast<std::streamsize>(bytes));
    Rescan();
  }

  bool AnyPendingCacheFile() {
    for (ResourceEntry* e = rm_.Entries(); e; e = e->next)
      if (ResourceManager::IsPendingCacheFile(e)) return true;
    return false;
  }

  Hash128 PatternKey(int32_t patternSeed, int32_t passSeed) {
    const int32_t record[3] = {patternSeed, passSeed, 0x17593635};
    return CityMurmur(record, sizeof(record), Hash128{0xc3a5c85c97cb3127ull, 0xb492b66fbe98f273ull});
  }

  camtest::SettingsScope settings_;
  std::unique_ptr<bridgeCamera> record_;
  std::unique_ptr<camtest::TestCameraSampler> camera_;
  std::unique_ptr<BlueNoiseBlock> block_;
  ResourceManager* savedManager_ = nullptr;
  SamplePatternTables savedGlobals_{};
};

}  // namespace

TEST(CheckPatternRowsDistinct, ReportsTheFirstFailingRowAndKind) {
  struct Case {
    const char* what;
    int row_a, col_a, row_b, col_b;  // byte (row_b, col_b) is set to byte (row_a, col_a)
    bool pass;
    int row, kind;
  };
  const Case cases[] = {
      {"b1 = b0", 3, 0, 3, 1, false, 3, 0},
      {"b1 = b2", 9, 2, 9, 1, false, 9, 1},
      {"b5 = b4", 31, 4, 31, 5, false, 31, 4},
      {"b4 of the next row", 10, 4, 11, 4, false, 10, 4},
      {"b5 two rows on", 0, 5, 2, 5, false, 0, 5},
      {"b6 two rows on", 29, 6, 31, 6, false, 29, 6},
      {"b6 three rows on", 5, 6, 8, 6, true, 0, 0},
      {"b4 of r against b5 of the next row", 5, 4, 6, 5, true, 0, 0},
      {"b0 = b3", 7, 0, 7, 3, true, 0, 0},
      {"b7 of the next row", 1, 7, 2, 7, true, 0, 0},
  };
  for (const Case& c : cases) {
    PatternRecord r = DistinctRecord();
    r.Rows[c.row_b][c.col_b] = r.Rows[c.row_a][c.col_a];
    int32_t row = -1, kind = -1;
    EXPECT_EQ(CheckPatternRowsDistinct(r, &row, &kind), c.pass) << c.what;
    if (!c.pass) {
      EXPECT_EQ(row, c.row) << c.what;
      EXPECT_EQ(kind, c.kind) << c.what;
    }
  }
  // Within-row failures come before those between rows.
  PatternRecord r = DistinctRecord();
  r.Rows[1][4] = r.Rows[0][4];
  r.Rows[20][1] = r.Rows[20][0];
  int32_t row = -1, kind = -1;
  EXPECT_FALSE(CheckPatternRowsDistinct(r, &row, &kind));
  EXPECT_EQ(row, 20);
  EXPECT_EQ(kind, 0);
}

TEST(SamplePatternBlocks, EachBytePositionOfABlockIsAPermutation) {
  std::vector<PatternRecord> tile(kPatternRecords);
  Xoroshiro128Plus g = Xoroshiro128Plus::FromKeyWords(3 | (0xEull << 16) | (7ull << 20), 0);
  sample_patterns_internal::FillPatternBlocks(tile.data(), &g);
  int misplaced = 0;
  bool permutations = true;
  for (int bi = 0; bi < kSide; bi += 16) {
    for (int bj = 0; bj < kSide; bj += 16) {
      for (int p = 0; p < 256; ++p) {
        std::vector<bool> seen(256, false);
        for (int m = 0; m < 256; ++m) {
          const uint8_t v = Bytes(tile[(bi + m / 16) * kSide + bj + m % 16])[p];
          permutations &= !seen[v];
          seen[v] = true;
          misplaced += v != m;
        }
      }
    }
  }
  EXPECT_TRUE(permutations);
  // Shuffled, not left in place: a random permutation fixes about one of 256.
  EXPECT_GT(misplaced, kPatternRecords * 256 * 99 / 100);

  // The repair leaves every record passing its check, whatever the thread count.
  std::vector<PatternRecord> a = tile, b = tile;
  EXPECT_EQ(sample_patterns_internal::RepairPatternRecords(a.data(), 7, 3, 1), 0);
  EXPECT_EQ(sample_patterns_internal::RepairPatternRecords(b.data(), 7, 3, 8), 0);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), kTileBytes), 0);
  int passing = 0;
  for (const PatternRecord& r : a) {
    int32_t row, kind;
    passing += CheckPatternRowsDistinct(r, &row, &kind);
  }
  EXPECT_EQ(passing, kPatternRecords);
}

TEST_F(SamplePatternsTest, TablesDoNotDependOnTheThreadCount) {
  gSettings.AddChaos = 0.75f;  // the jitter draws too
  const Tables one = Build(1);
  ASSERT_EQ(one.tile.size(), kTileBytes);
  EXPECT_EQ(Build(4), one);
  EXPECT_EQ(Build(16), one);
  // Another pass seed is another tile and other rows.
  camera_->PassSeed = 4;
  const Tables other = Build(4);
  EXPECT_NE(other.tile, one.tile);
  EXPECT_NE(other.rows1, one.rows1);
  EXPECT_EQ(other.strata1, one.strata1);
}

TEST_F(SamplePatternsTest, BuiltTileMeetsItsChecksAndIsPublished) {
  Build(4);
  const SamplePatternTables& t = camera_->Patterns;
  ASSERT_NE(t.PatternIndexTable, nullptr);
  ASSERT_NE(t.PatternEntry, nullptr);
  // Registered under its key for the data cache.
  EXPECT_EQ(t.PatternEntry->key, PatternKey(7, 3));
  EXPECT_TRUE(ResourceManager::IsPendingCacheFile(t.PatternEntry));
  // Published.
  EXPECT_EQ(gSamplePatterns.PatternIndexTable, t.PatternIndexTable);
  EXPECT_EQ(gSamplePatterns.Strata1DRows, t.Strata1DRows);
  EXPECT_EQ(gSamplePatterns.BlueNoiseRecords, t.BlueNoiseRecords);

  int passing = 0;
  for (int c = 0; c < kPatternRecords; ++c) {
    int32_t row, kind;
    passing += CheckPatternRowsDistinct(t.PatternIndexTable[c], &row, &kind);
  }
  EXPECT_EQ(passing, kPatternRecords);

  // Records whose 5 x 5 neighbourhood shares a byte position: only records
  // near block edges, whose neighbours come from other blocks, can clash,
  // and the decorrelation must not make that worse than the undecorrelated
  // tile.
  std::vector<PatternRecord> plain(kPatternRecords);
  Xoroshiro128Plus g = Xoroshiro128Plus::FromKeyWords(3 | (0xEull << 16) | (7ull << 20), 0);
  sample_patterns_internal::FillPatternBlocks(plain.data(), &g);
  sample_patterns_internal::RepairPatternRecords(plain.data(), 7, 3, 4);
  const int before = CountClashingRecords(plain.data());
  const int after = CountClashingRecords(t.PatternIndexTable);
  RecordProperty("ClashingRecordsBefore", before);
  RecordProperty("ClashingRecordsAfter", after);
  EXPECT_LE(after, before);
  EXPECT_LT(after, kPatternRecords);
}

TEST_F(SamplePatternsTest, LockedPatternSeedGivesTheSameTileForEveryFrame) {
  camera_->PatternSeed = 0;
  camera_->FrameSeed = 11;
  const Tables first = Build(2);
  camera_->FrameSeed = 12;
  const Tables second = Build(2);
  EXPECT_EQ(first.tile, second.tile);
  EXPECT_EQ(first, second);
  camera_->PatternSeed = 12;
  EXPECT_NE(Build(2).tile, first.tile);
}

TEST_F(SamplePatternsTest, RowsAreExactStrataWithoutChaosAndJitteredInsideThemWithIt) {
  for (const float chaos : {0.0f, 1.0f}) {
    SCOPED_TRACE(chaos);
    gSettings.AddChaos = chaos;
    const Tables t = Build(3);
    bool exact = true, inside = true, stratified = true;
    for (int r = 0; r < 256; ++r) {
      std::set<int> strata;
      for (int i = 0; i < 256; ++i) {
        const float v = t.rows1[r * 256 + i];
        const int k = static_cast<int>(std::floor(v * 256.0f));
        strata.insert(k);
        if (chaos == 0.0f) exact &= v == static_cast<float>(k) / 256.0f;
        inside &= v >= 0.0f && v < 1.0f;
      }
      stratified &= strata.size() == 256;
      std::set<std::pair<int, int>> cells;
      for (int i = 0; i < 256; ++i) {
        const float x = t.rows2[r * 512 + 2 * i], y = t.rows2[r * 512 + 2 * i + 1];
        const int cx = static_cast<int>(std::floor(x * 16.0f)), cy = static_cast<int>(std::floor(y * 16.0f));
        cells.insert({cx, cy});
        if (chaos == 0.0f) exact &= x == cx / 16.0f && y == cy / 16.0f;
        inside &= x >= 0.0f && x < 1.0f && y >= 0.0f && y < 1.0f;
      }
      stratified &= cells.size() == 256;
    }
    EXPECT_TRUE(exact);
    EXPECT_TRUE(inside);
    EXPECT_TRUE(stratified);
    // Every row has its own order.
    EXPECT_FALSE(std::equal(t.rows1.begin(), t.rows1.begin() + 256, t.rows1.begin() + 256));
    EXPECT_FALSE(std::equal(t.rows2.begin(), t.rows2.begin() + 512, t.rows2.begin() + 512));
  }
}

TEST_F(SamplePatternsTest, FixedSequencesAreStratifiedAtEveryLevel) {
  const Tables t = Build(1);
  for (int level = 0; level <= 6; ++level) {
    const int block = 1 << (2 * level);
    const int side = 1 << level;
    bool ok1 = true, ok2 = true;
    for (int start = 0; start < 4096; start += block) {
      std::set<int> strata;
      std::set<std::pair<int, int>> cells;
      for (int k = start; k < start + block; ++k) {
        strata.insert(static_cast<int>(std::floor(t.strata1[k] * static_cast<float>(block))));
        cells.insert({static_cast<int>(std::floor(t.strata2[2 * k] * static_cast<float>(side))),
                      static_cast<int>(std::floor(t.strata2[2 * k + 1] * static_cast<float>(side)))});
      }
      ok1 &= static_cast<int>(strata.size()) == block && *strata.begin() >= 0 && *strata.rbegin() < block;
      ok2 &= static_cast<int>(cells.size()) == block;
    }
    EXPECT_TRUE(ok1) << level;
    EXPECT_TRUE(ok2) << level;
  }
}

TEST_F(SamplePatternsTest, BlueNoiseTablesComeFromTheirTiles) {
  const Tables t = Build(2);
  bool pairs = true, records = true;
  for (int i = 0; i < 16384; ++i)
    pairs &= t.pairs[2 * i] == block_->tiles1D[0][i] && t.pairs[2 * i + 1] == block_->tiles1D[1][i];
  for (int i = 0; i < 2048; ++i) {
    for (int g = 0; g < 8; ++g) {
      const float* q = &t.records[32 * i + 4 * g];
      const int p = 8 * i + g;
      records &= q[0] == block_->tiles2D[0][p][0] && q[1] == block_->tiles2D[0][p][1] && q[2] == 0.0f &&
                 q[3] == block_->tiles1D[2][p];
    }
  }
  EXPECT_TRUE(pairs);
  EXPECT_TRUE(records);
  EXPECT_EQ(camera_->Patterns.BlueNoise1D, block_->tiles1D[0]);

  // Nothing to build from.
  FreePatternTables(*camera_, true);
  EXPECT_FALSE(BuildSamplePatterns(*camera_, 1));
  EXPECT_TRUE(AllNull(gSamplePatterns));

  // A block resource shorter than the block is not read.
  int32_t level = 0;
  ResourceEntry* shortBlock = rm_.AddResource(Hash128{}, kBlueNoiseBlockBytes / 2, kResourcePlain, &level);
  ASSERT_NE(shortBlock, nullptr);
  camera_->Patterns.BlueNoiseEntry = shortBlock;
  camera_->Patterns.BlueNoiseData = shortBlock->data;
  EXPECT_FALSE(BuildSamplePatterns(*camera_, 1));
  EXPECT_EQ(camera_->Patterns.BlueNoisePairs, nullptr);
  EXPECT_TRUE(AllNull(gSamplePatterns));
}

TEST_F(SamplePatternsTest, RefusedPagesEndTheBuildWithoutLeaks) {
  Build(2);  // warms the resource manager's own tables
  FreePatternTables(*camera_, true);
  const auto baseline = platform::GetVirtualMemoryStats();
  int refused = 0;
  for (uint64_t n = 1; n <= 10; ++n) {
    AttachBlock(*camera_);
    const uint64_t injected = platform::InjectedAllocationFailures();
    platform::FailNthAllocation(n);
    const bool ok = BuildSamplePatterns(*camera_, 2);
    platform::FailNthAllocation(0);
    const bool hit = platform::InjectedAllocationFailures() != injected;
    EXPECT_EQ(ok, !hit) << n;
    if (!ok) {
      EXPECT_TRUE(AllNull(gSamplePatterns)) << n;
    }
    refused += hit;
    FreePatternTables(*camera_, true);
    EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, baseline.liveRegions) << n;
  }
  EXPECT_GE(refused, 8);
  // A second build replaces the first one's tables.
  Build(1);
  const auto once = platform::GetVirtualMemoryStats();
  EXPECT_TRUE(BuildSamplePatterns(*camera_, 1));
  EXPECT_EQ(platform::GetVirtualMemoryStats().liveRegions, once.liveRegions);
  EXPECT_EQ(gSamplePatterns.Strata1DRows, camera_->Patterns.Strata1DRows);
}

TEST_F(SamplePatternsTest, PatternTileComesFromTheDataCacheOnlyWithItsExactSize) {
  const Tables fresh = Build(2);
  EXPECT_EQ(rm_.WriteCacheFiles(1, false), kLevelFine);
  FreePatternTables(*camera_, true);
  Rescan();
  const Tables cached = Build(2);
  ASSERT_NE(camera_->Patterns.PatternEntry, nullptr);
  EXPECT_TRUE(camera_->Patterns.PatternEntry->mapped);
  EXPECT_EQ(cached, fresh);

  // A cache file of another size under the key of another seed is not used.
  FreePatternTables(*camera_, true);
  camera_->PatternSeed = 8;
  const Tables other = Build(2);
  FreePatternTables(*camera_, true);
  rm_.DestroyAll();
  std::filesystem::remove_all(root_ + "/VemoData");
  std::filesystem::create_directories(root_ + "/VemoData");
  Rescan();
  int32_t level = 0;
  ResourceEntry* bad = rm_.AddResource(PatternKey(8, 3), kTileBytes / 2, kResourceDataCache, &level);
  ASSERT_NE(bad, nullptr);
  std::memset(bad->data, 0, kTileBytes / 2);
  EXPECT_EQ(rm_.WriteCacheFiles(1, false), kLevelFine);
  rm_.DestroyAll();
  Rescan();
  const Tables rebuilt = Build(2);
  ASSERT_NE(camera_->Patterns.PatternEntry, nullptr);
  EXPECT_FALSE(camera_->Patterns.PatternEntry->mapped);
  EXPECT_EQ(rebuilt, other);
}

TEST_F(SamplePatternsTest, FreeClearsTheCameraAndTheRenderWidePointers) {
  Build(1);  // the resource manager's own tables stay
  FreePatternTables(*camera_, true);
  const auto before = platform::GetVirtualMemoryStats();
  for (const bool clearGlobals : {true, false}) {
    Build(2);
    ASSERT_FALSE(AllNull(gSamplePatterns));
    FreePatternTables(*camera_, clearGlobals);
    EXPECT_TRUE(AllNull(camera_->Patterns));
    // Render-wide pointers into freed tables would dangle either way.
    EXPECT_TRUE(AllNull(gSamplePatterns)) << clearGlobals;
  }
  EXPECT_EQ(platform::GetVirtualMemoryStats().liveBytes, before.liveBytes);
  EXPECT_FALSE(AnyPendingCacheFile());
  // Twice is harmless.
  FreePatternTables(*camera_, true);
  EXPECT_TRUE(AllNull(camera_->Patterns));
}

TEST_F(SamplePatternsTest, SetupReadsAFileOfTheExactSize) {
  WriteBlueNoiseFile(kBlueNoiseBlockBytes);
  HostCallback host;
  gFrame.Callback = &host;
  EXPECT_EQ(SetupBlueNoise(*camera_, 2), kLevelFine);
  EXPECT_TRUE(host.titles.empty());
  const SamplePatternTables& t = camera_->Patterns;
  ASSERT_NE(t.BlueNoiseEntry, nullptr);
  EXPECT_EQ(t.BlueNoiseData, t.BlueNoiseEntry->data);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(t.BlueNoise1D),
            static_cast<const uint8_t*>(t.BlueNoiseData) + kBlueNoiseTiles1DOffset);
  EXPECT_EQ(std::memcmp(t.BlueNoiseData, block_.get(), kBlueNoiseBlockBytes), 0);
  EXPECT_EQ(gSamplePatterns.BlueNoisePairs, t.BlueNoisePairs);
  EXPECT_EQ(gSamplePatterns.PatternIndexTable, t.PatternIndexTable);
  EXPECT_EQ(t.BlueNoisePairs[1], block_->tiles1D[1][0]);
  // Kept under their keys for the data cache.
  EXPECT_EQ(t.BlueNoiseEntry->key, BlueNoiseBlockKey());
  EXPECT_TRUE(ResourceManager::IsPendingCacheFile(t.BlueNoiseEntry));
  EXPECT_TRUE(ResourceManager::IsPendingCacheFile(t.PatternEntry));

  // Written to the data cache, the block is mapped from there next time.
  EXPECT_EQ(rm_.WriteCacheFiles(1, false), kLevelFine);
  FreePatternTables(*camera_, true);
  std::filesystem::remove(root_ + "/tex/BlueNoise_0_0.dat");
  Rescan();
  EXPECT_EQ(SetupBlueNoise(*camera_, 2), kLevelFine);
  ASSERT_NE(camera_->Patterns.BlueNoiseEntry, nullptr);
  EXPECT_TRUE(camera_->Patterns.BlueNoiseEntry->mapped);
  EXPECT_EQ(std::memcmp(camera_->Patterns.BlueNoiseData, block_.get(), kBlueNoiseBlockBytes), 0);
  EXPECT_TRUE(host.titles.empty());
}

TEST_F(SamplePatternsTest, CachedBlockOfTheWrongSizeIsNotUsed) {
  int32_t level = 0;
  ResourceEntry* bad = rm_.AddResource(BlueNoiseBlockKey(), kBlueNoiseBlockBytes - 4096, kResourceDataCache, &level);
  ASSERT_NE(bad, nullptr);
  std::memcpy(bad->data, block_.get(), kBlueNoiseBlockBytes - 4096);
  EXPECT_EQ(rm_.WriteCacheFiles(1, false), kLevelFine);
  rm_.DestroyAll();
  Rescan();
  HostCallback host;
  host.answer = false;
  gFrame.Callback = &host;
  EXPECT_EQ(SetupBlueNoise(*camera_, 1), kLevelStopped);
  EXPECT_EQ(host.titles, std::vector<std::u16string>{kBlueNoiseStatusText});
  EXPECT_TRUE(AllNull(camera_->Patterns));
}

TEST_F(SamplePatternsTest, WrongSizedFileIsIgnoredAndACancelGivesLevel5) {
  HostCallback host;
  host.answer = false;
  gFrame.Callback = &host;
  for (const size_t bytes : {kBlueNoiseBlockBytes - 4, kBlueNoiseBlockBytes / 2, size_t{0}}) {
    SCOPED_TRACE(bytes);
    WriteBlueNoiseFile(bytes);
    host.titles.clear();
    host.progress.clear();
    const int32_t level =
        test_support::RunWithDeadline("cancelled set-up", [&] { return SetupBlueNoise(*camera_, 2); });
    EXPECT_EQ(level, kLevelStopped);
    // The file was not taken: the tiles were to be generated.
    EXPECT_EQ(host.titles, std::vector<std::u16string>{kBlueNoiseStatusText});
    ASSERT_FALSE(host.progress.empty());
    EXPECT_EQ(host.progress.front(), 0.0f);
    EXPECT_TRUE(AllNull(camera_->Patterns));
    EXPECT_TRUE(AllNull(gSamplePatterns));
    EXPECT_FALSE(AnyPendingCacheFile());
  }
}

TEST_F(SamplePatternsTest, FailureWithoutACallbackIsLevel1) {
  ASSERT_EQ(gFrame.Callback, nullptr);
  // No memory for the block.
  {
    platform::ScopedAllocationFailure fail;
    EXPECT_EQ(SetupBlueNoise(*camera_, 1), kLevelWarning);
  }
  EXPECT_TRUE(AllNull(camera_->Patterns));
  EXPECT_TRUE(AllNull(gSamplePatterns));
  EXPECT_FALSE(AnyPendingCacheFile());

  // The block is had but the first tile's generator is not: the generation
  // fails on its own, which is no stop by the user.
  {
    HostCallback host;
    host.answer = false;
    gFrame.Callback = &host;
    ASSERT_EQ(SetupBlueNoise(*camera_, 1), kLevelStopped);  // warms the manager's tables
    gFrame.Callback = nullptr;
  }
  const uint64_t injected = platform::InjectedAllocationFailures();
  platform::FailNthAllocation(2);
  const int32_t level = test_support::RunWithDeadline(
      "failed generation", [&] { return SetupBlueNoise(*camera_, 1); }, std::chrono::seconds(30));
  platform::FailNthAllocation(0);
  EXPECT_EQ(platform::InjectedAllocationFailures(), injected + 1);
  EXPECT_EQ(level, kLevelWarning);
  EXPECT_TRUE(AllNull(camera_->Patterns));
  EXPECT_TRUE(AllNull(gSamplePatterns));
  EXPECT_FALSE(AnyPendingCacheFile());

  // Without a resource manager nothing can be had.
  gResourceManager = nullptr;
  EXPECT_EQ(SetupBlueNoise(*camera_, 1), kLevelWarning);
  gResourceManager = &rm_;
}
