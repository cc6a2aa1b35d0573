// Model records shared by every mesh kind: slice similarity and merging, the
// record's layout and fields, its boxes from the kind's bounding pass, and
// independence from the team size.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <vector>

#include "VemoTracer/accel/HairPieces.h"
#include "VemoTracer/accel/ModelRecord.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/scene/FileManager.h"
#include "shared/memory/Pool.h"
#include "tests/scene/CacheFolderFixture.h"

namespace {

BoundingSlice Slice(float x0, float y0, float z0, float x1, float y1, float z1, float t0 = 0, float t1 = 1) {
  return BoundingSlice{{x0, y0, z0}, {x1, y1, z1}, t0, t1};
}

TEST(ModelRecord, SliceSimilarityTable) {
  struct Case {
    BoundingSlice b;
    float tolerance;
    bool similar;
    bool contains;
  };
  const BoundingSlice a = Slice(0, 0, 0, 10, 20, 40);
  const Case cases[] = {
      {Slice(0, 0, 0, 10, 20, 40), 0.0f, true, true},
      {Slice(0, 0, 0, 10, 20, 40), 0.1f, true, true},
      {Slice(0.5f, 1, 2, 9.5f, 19, 38), 0.1f, true, true},   // inside, within 10 %
      {Slice(-0.9f, 0, 0, 10, 20, 40), 0.1f, true, false},  // x extent 10: 0.9 < 1
      {Slice(-1.1f, 0, 0, 10, 20, 40), 0.1f, false, false},
      {Slice(0, 0, 0, 10, 20, 43.9f), 0.1f, true, false},   // z extent 40: 3.9 < 4
      {Slice(0, 0, 0, 10, 20, 44.1f), 0.1f, false, false},
      {Slice(0, 2.5f, 0, 10, 20, 40), 0.1f, false, true},   // inside but too far
      {Slice(0, 0, 0, 10, 20, 40.001f), 0.0f, false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    bool contains = !cases[i].contains;
    EXPECT_EQ(SliceBoxesSimilar(a, cases[i].b, cases[i].tolerance, &contains), cases[i].similar);
    EXPECT_EQ(contains, cases[i].contains);
  }
}

TEST(ModelRecord, MergingKeepsUnionsAndTimes) {
  std::vector<BoundingSlice> s = {
      Slice(0, 0, 0, 10, 10, 10, 0.0f, 0.25f),      // kept
      Slice(0.5f, 0, 0, 10, 10, 10, 0.25f, 0.5f),  // contained: merges, box unchanged
      Slice(-0.5f, 0, 0, 10, 10, 10, 0.5f, 0.75f),  // similar, widens x min
      Slice(50, 50, 50, 60, 60, 60, 0.75f, 1.0f),   // far: new slice
  };
  const uint32_t kept = MergeModelSlices(s.data(), 4, 0.1f);
  ASSERT_EQ(kept, 2u);
  EXPECT_FLOAT_EQ(s[0].min[0], -0.5f);
  EXPECT_FLOAT_EQ(s[0].max[0], 10.0f);
  EXPECT_FLOAT_EQ(s[0].start, 0.0f);
  EXPECT_FLOAT_EQ(s[0].end, 0.75f);
  EXPECT_FLOAT_EQ(s[1].min[0], 50.0f);
  EXPECT_FLOAT_EQ(s[1].start, 0.75f);
  EXPECT_FLOAT_EQ(s[1].end, 1.0f);

  std::vector<BoundingSlice> none = s;
  EXPECT_EQ(MergeModelSlices(none.data(), 0, 0.1f), 0u);
  // With tolerance 0 only identical slices merge.
  std::vector<BoundingSlice> same(5, Slice(1, 2, 3, 4, 5, 6));
  for (int i = 0; i < 5; ++i) same[i].start = 0.2f * i, same[i].end = 0.2f * (i + 1);
  EXPECT_EQ(MergeModelSlices(same.data(), 5, 0.0f), 1u);
  EXPECT_FLOAT_EQ(same[0].end, 1.0f);
}

// A unit cube moving along x with speed v (context), bounded by thread 0 at
// every slice's ends; other threads only join.
void MovingCubePass(const IntervalBoundsJob& job, const void* context) {
  const float v = *static_cast<const float*>(context);
  if (omp_get_thread_num() != 0) return;
  BoundingSlice* s = job.info->Slices();
  for (uint32_t i = 0; i < job.info->intervalCount; ++i) {
    const float a = v * s[i].start, b = v * s[i].end;
    s[i].min[0] = std::min(a, b), s[i].max[0] = std::max(a, b) + 1.0f;
    s[i].min[1] = s[i].min[2] = 0.0f;
    s[i].max[1] = s[i].max[2] = 1.0f;
  }
}

struct FrameGuard {
  FrameContext saved = gFrame;
  FileManager* savedCache = gDataCacheFileManager;
  FrameGuard(float open, float close, bool keepCache = false) {
    gFrame.ShutterOpen = open;
    gFrame.ShutterClose = close;
    gFrame.ShutterLength = close - open;
    for (float& o : gFrame.OriginOffset) o = 0.0f;
    if (!keepCache) gDataCacheFileManager = nullptr;
  }
  ~FrameGuard() {
    gFrame = saved;
    gDataCacheFileManager = savedCache;
  }
};

ModelMeshFields Fields(int32_t slices, const std::vector<TrackOpRecord>& tracks) {
  ModelMeshFields f;
  f.clientKey = 0x1122334455667788ull;
  f.objectId = 17;
  f.renderId = 5;
  f.meshValue = 99;
  f.groupNameHash = 0xAAAA;
  f.nameHash = 0xBBBB;
  for (int i = 0; i < 6; ++i) f.settings[i] = 100 + i;
  f.tracks = tracks.empty() ? nullptr : tracks.data();
  f.trackCount = static_cast<uint32_t>(tracks.size());
  f.boundSlices = slices;
  return f;
}

struct RecordPtr {
  ModelRecord* r = nullptr;
  ~RecordPtr() { FreeModelRecord(r); }
};

TEST(ModelRecord, FieldsLayoutAndCost) {
  FrameGuard frame(0.0f, 1.0f);
  TrackOpRecord t = DefaultTrackOpRecord();
  t.Kind = 13;  // static translate, zero: the identity
  t.Payload[0] = 0.0f;
  const std::vector<TrackOpRecord> tracks = {t, t};
  const float speed = 10.0f;
  ModelRecordInput in;
  in.expectedCost = 3.0f;
  in.mergeTolerance = 0.0f;
  in.pass = MovingCubePass;
  in.passContext = &speed;
  int32_t level = 0;
  RecordPtr p;
  p.r = BuildModelRecord(in, Fields(4, tracks), 4, nullptr, &level);
  ASSERT_NE(p.r, nullptr);
  EXPECT_EQ(level, 0);
  const ModelRecord& r = *p.r;
  EXPECT_EQ(r.trackOffset, 136u + 32u * 4);
  EXPECT_EQ(r.totalSize, 136u + 32u * 4 + 64u * 2);
  EXPECT_EQ(r.trackCount, 2u);
  EXPECT_EQ(r.minusOne, -1);
  EXPECT_EQ(r.sliceCount, 4);
  EXPECT_EQ(r.kind, ModelKindByte(ModelKind::Hair));
  EXPECT_EQ(r.clientKey, 0x1122334455667788ull);
  EXPECT_EQ(r.objectId, 17);
  EXPECT_EQ(r.renderId, 5);
  EXPECT_EQ(r.meshValue, 99);
  EXPECT_EQ(r.groupNameHash, 0xAAAAu);
  EXPECT_EQ(r.nameHash, 0xBBBBu);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.settings[i], 100u + i);
  EXPECT_EQ(std::memcmp(r.Tracks(), tracks.data(), 128), 0);
  const BoundingSlice* s = r.Slices();
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(s[i].start, 0.25f * i);
    EXPECT_FLOAT_EQ(s[i].end, 0.25f * (i + 1));
    EXPECT_FLOAT_EQ(s[i].min[0], 2.5f * i);
    EXPECT_FLOAT_EQ(s[i].max[0], 2.5f * (i + 1) + 1.0f);
  }
  EXPECT_FLOAT_EQ(r.boxMin[0], 0.0f);
  EXPECT_FLOAT_EQ(r.boxMax[0], 11.0f);
  // 2 (11 + 1 + 11) x 3
  EXPECT_FLOAT_EQ(r.cost, 2.0f * 23.0f * 3.0f);
}

TEST(ModelRecord, StillObjectMergesToOneSlice) {
  FrameGuard frame(0.0f, 1.0f);
  const float speed = 0.0f;
  ModelRecordInput in;
  in.expectedCost = 1.0f;
  in.mergeTolerance = 0.01f;
  in.pass = MovingCubePass;
  in.passContext = &speed;
  int32_t level = 0;
  RecordPtr p;
  p.r = BuildModelRecord(in, Fields(6, {}), 2, nullptr, &level);
  ASSERT_NE(p.r, nullptr);
  EXPECT_EQ(p.r->sliceCount, 1);
  // The slice area keeps its size before merging.
  EXPECT_EQ(p.r->trackOffset, 136u + 32u * 6);
  EXPECT_EQ(p.r->totalSize, 136u + 32u * 6);
  EXPECT_FLOAT_EQ(p.r->Slices()[0].start, 0.0f);
  EXPECT_FLOAT_EQ(p.r->Slices()[0].end, 1.0f);
}

TEST(ModelRecord, SliceCountsAreClampedAndClosedShutterGivesOne) {
  const float speed = 1.0f;
  ModelRecordInput in;
  in.pass = MovingCubePass;
  in.passContext = &speed;
  struct Case {
    float open, close;
    int32_t asked;
    uint8_t expected;
  };
  const Case cases[] = {{0, 1, 0, 1}, {0, 1, -7, 1}, {0, 1, 1000, 255}, {0.5f, 0.5f, 8, 1}, {1, 0, 8, 1}};
  for (const Case& c : cases) {
    FrameGuard frame(c.open, c.close);
    int32_t level = 0;
    RecordPtr p;
    p.r = BuildModelRecord(in, Fields(c.asked, {}), 3, nullptr, &level);
    ASSERT_NE(p.r, nullptr);
    EXPECT_EQ(p.r->sliceCount, c.expected) << c.asked;
    EXPECT_EQ(p.r->trackOffset, 136u + 32u * c.expected);
  }
}

TEST(ModelRecord, MissingTrackListCountsAsEmpty) {
  FrameGuard frame(0.0f, 1.0f);
  const float speed = 0.0f;
  ModelRecordInput in;
  in.pass = MovingCubePass;
  in.passContext = &speed;
  ModelMeshFields f = Fields(1, {});
  f.trackCount = 1u << 30;  // a count without a list
  int32_t level = 0;
  RecordPtr p;
  p.r = BuildModelRecord(in, f, 1, nullptr, &level);
  ASSERT_NE(p.r, nullptr);
  EXPECT_EQ(p.r->trackCount, 0u);
  EXPECT_EQ(p.r->totalSize, 136u + 32u);
}

TEST(ModelRecord, NoBoundingPassIsRefused) {
  FrameGuard frame(0.0f, 1.0f);
  ModelRecordInput in;
  int32_t level = 0;
  EXPECT_EQ(BuildModelRecord(in, Fields(1, {}), 1, nullptr, &level), nullptr);
  EXPECT_EQ(level, 2);
}

// A hair block of one static interval, bounded by the hair pass.
struct HairBlock {
  std::vector<uint8_t> bytes;
  uint32_t segments = 0;
};

struct HairPassContext {
  const uint8_t* block;
  const BspFurSlice* first;
  const BspFurSlice* end;
  uint32_t segments;
};

void HairPass(const IntervalBoundsJob& job, const void* context) {
  const auto* c = static_cast<const HairPassContext*>(context);
  ComputeIntervalBounds(job, c->block, c->first, c->end, c->segments);
}

TEST(ModelRecord, HairBoxesHoldTheTubesWithAnyTeamSize) {
  HairBlock b;
  b.segments = 3;
  b.bytes.assign(128 + 64 * b.segments, 0);
  BspFurSlice slice{};
  slice.start = 0.0f;
  slice.end = 1.0f;
  slice.segmentOffset = 128;
  std::memcpy(b.bytes.data() + 64, &slice, sizeof(slice));
  const float P[3][4][4] = {
      {{0, 0, 0, 0.1f}, {1, 0, 0, 0.1f}, {2, 0, 0, 0.1f}, {3, 0, 0, 0.1f}},
      {{0, 5, 0, 0.5f}, {0, 6, 0, 0.5f}, {0, 7, 0, 0.5f}, {0, 8, 0, 0.5f}},
      {{-1, -1, -1, 0.2f}, {-1, -1, 2, 0.2f}, {-1, -1, 3, 0.2f}, {-1, -1, 4, 0.2f}},
  };
  for (uint32_t i = 0; i < b.segments; ++i) {
    FurSegment f;
    ASSERT_TRUE(EncodeFurSegment(P[i], 0, 0, &f));
    std::memcpy(b.bytes.data() + 128 + 64 * i, &f, 64);
  }
  const auto* first = reinterpret_cast<const BspFurSlice*>(b.bytes.data() + 64);
  const HairPassContext ctx{b.bytes.data(), first, first + 1, b.segments};
  ModelRecordInput in;
  in.expectedCost = 2.0f;
  in.mergeTolerance = 0.0f;
  in.pass = HairPass;
  in.passContext = &ctx;
  FrameGuard frame(0.0f, 1.0f);
  std::vector<uint8_t> reference;
  for (int threads : {1, 4, 16}) {
    int32_t level = 0;
    RecordPtr p;
    p.r = BuildModelRecord(in, Fields(3, {}), threads, nullptr, &level);
    ASSERT_NE(p.r, nullptr);
    EXPECT_EQ(level, 0);
    // Static geometry: the three equal slices merge into one.
    EXPECT_EQ(p.r->sliceCount, 1);
    const float lo[3] = {-1.2f, -1.2f, -1.2f}, hi[3] = {3.1f, 8.5f, 4.2f};
    for (int a = 0; a < 3; ++a) {
      EXPECT_LE(p.r->boxMin[a], lo[a] + 1e-3f);
      EXPECT_GE(p.r->boxMax[a], hi[a] - 1e-3f);
      EXPECT_GE(p.r->boxMin[a], lo[a] - 0.1f);
      EXPECT_LE(p.r->boxMax[a], hi[a] + 0.1f);
    }
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(p.r),
                               reinterpret_cast<const uint8_t*>(p.r) + p.r->totalSize);
    if (reference.empty()) reference = bytes;
    EXPECT_EQ(bytes, reference) << threads;
  }
}

TEST(ModelRecord, MasterTableFindsEveryIdAcrossBlocks) {
  MasterTable t;
  std::vector<ModelRecord> records(3000);
  for (int32_t i = 0; i < 3000; ++i) ASSERT_TRUE(t.Insert(i * 7 - 5000, &records[i]));
  EXPECT_TRUE(t.Insert(-1, &records[0]));  // never entered
  for (int32_t i = 0; i < 3000; ++i) {
    const int32_t id = i * 7 - 5000;
    EXPECT_EQ(t.Find(id), id < 0 ? nullptr : &records[i]) << id;
  }
  EXPECT_EQ(t.Find(1), nullptr);
  // A later master under the same id replaces the earlier one.
  ASSERT_TRUE(t.Insert(2, &records[5]));
  EXPECT_EQ(t.Find(2), &records[5]);
  t.Clear();
  EXPECT_EQ(t.Find(2), nullptr);
  ASSERT_TRUE(t.Insert(2, &records[6]));
  EXPECT_EQ(t.Find(2), &records[6]);
}

TEST(ModelRecord, ModelListPutsRecordsInFrontAndStopsWhenFull) {
  ModelList list;
  auto make = [] { return static_cast<ModelRecord*>(PoolAllocGlobal(sizeof(ModelRecord), 1)); };
  ModelRecord* a = make();
  ModelRecord* b = make();
  ASSERT_TRUE(list.Add(a, 1, 10));
  ASSERT_TRUE(list.Add(b, 2, 20));
  EXPECT_EQ(list.head, b);
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(b->objectId, 2);
  EXPECT_EQ(a->clientKey, 10u);
  EXPECT_EQ(list.count, 2u);
  EXPECT_FALSE(list.Add(nullptr, 3, 30));
  const uint64_t saved = list.count;
  list.count = ModelList::kMaxRecords;
  EXPECT_FALSE(list.Add(make(), 4, 40));  // freed, not added
  EXPECT_EQ(list.head, b);
  list.count = saved;
  list.Clear();
  EXPECT_EQ(list.head, nullptr);
}

TEST(ModelRecord, CacheKeySeesEveryInput) {
  FrameGuard frame(0.0f, 1.0f);
  TrackOpRecord t = DefaultTrackOpRecord();
  t.Kind = 13;
  const std::vector<TrackOpRecord> tracks = {t};
  const Hash128 g{1, 2};
  const Hash128 k0 = ModelRecordKey(g, Fields(2, tracks));
  EXPECT_EQ(ModelRecordKey(g, Fields(2, tracks)), k0);
  std::vector<Hash128> keys;
  keys.push_back(ModelRecordKey({1, 3}, Fields(2, tracks)));
  keys.push_back(ModelRecordKey(g, Fields(3, tracks)));
  keys.push_back(ModelRecordKey(g, Fields(2, {})));
  std::vector<TrackOpRecord> moved = tracks;
  moved[0].Payload[0] = 1.0f;
  keys.push_back(ModelRecordKey(g, Fields(2, moved)));
  ModelMeshFields f = Fields(2, tracks);
  f.meshValue = 100;
  keys.push_back(ModelRecordKey(g, f));
  f = Fields(2, tracks);
  f.kind = ModelKind::Particles;
  keys.push_back(ModelRecordKey(g, f));
  gFrame.ShutterOpen = 0.25f;
  keys.push_back(ModelRecordKey(g, Fields(2, tracks)));
  gFrame.ShutterOpen = 0.0f;
  gFrame.OriginOffset[1] = 5.0f;
  keys.push_back(ModelRecordKey(g, Fields(2, tracks)));
  gFrame.OriginOffset[1] = 0.0f;
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_NE(keys[i], k0) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
  }
}

using ModelCache = CacheFolderFixture;

TEST_F(ModelCache, StoredRecordIsReusedWithTheNewMeshFields) {
  FrameGuard frame(0.0f, 1.0f, true);
  float speed = 4.0f;
  ModelRecordInput in;
  in.geometryHash = {0x1234, 0x5678};
  in.expectedCost = 1.0f;
  in.pass = MovingCubePass;
  in.passContext = &speed;
  int32_t level = 0;
  RecordPtr first;
  first.r = BuildModelRecord(in, Fields(4, {}), 2, nullptr, &level);
  ASSERT_NE(first.r, nullptr);
  ASSERT_EQ(level, 0);
  Rescan();

  // The pass would now give other boxes: a hit never runs it.
  speed = 100.0f;
  ModelMeshFields f = Fields(4, {});
  f.renderId = 77;
  f.nameHash = 0xCCCC;
  auto* geometry = reinterpret_cast<ResourceEntry*>(uintptr_t{0x40});
  in.geometry = geometry;
  RecordPtr second;
  second.r = BuildModelRecord(in, f, 2, nullptr, &level);
  ASSERT_NE(second.r, nullptr);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(second.r->geometry, geometry);
  EXPECT_EQ(second.r->next, nullptr);
  EXPECT_EQ(second.r->renderId, 77);
  EXPECT_EQ(second.r->nameHash, 0xCCCCu);
  EXPECT_EQ(second.r->totalSize, first.r->totalSize);
  EXPECT_FLOAT_EQ(second.r->boxMax[0], first.r->boxMax[0]);

  // Another geometry hash is another key: built afresh.
  in.geometryHash = {0x1234, 0x5679};
  RecordPtr third;
  third.r = BuildModelRecord(in, f, 2, nullptr, &level);
  ASSERT_NE(third.r, nullptr);
  EXPECT_FLOAT_EQ(third.r->boxMax[0], 101.0f);
}

TEST_F(ModelCache, DamagedStoredRecordsAreRebuilt) {
  FrameGuard frame(0.0f, 1.0f, true);
  const float speed = 2.0f;
  ModelRecordInput in;
  in.geometryHash = {9, 9};
  in.pass = MovingCubePass;
  in.passContext = &speed;
  const ModelMeshFields f = Fields(2, {});
  const Hash128 key = ModelRecordKey(in.geometryHash, f);
  std::vector<std::vector<uint8_t>> damaged;
  damaged.push_back(std::vector<uint8_t>(40, 0xFF));  // shorter than a head
  {
    std::vector<uint8_t> b(136 + 64, 0);
    ModelRecord head{};
    head.totalSize = b.size();
    head.trackOffset = 136 + 64;
    head.sliceCount = 9;  // more slices than the area holds
    std::memcpy(b.data(), &head, sizeof(head));
    damaged.push_back(b);
    head.sliceCount = 2;
    head.trackCount = 3;  // track bytes missing
    std::memcpy(b.data(), &head, sizeof(head));
    damaged.push_back(b);
    head.trackCount = 0;
    head.totalSize = 1u << 20;  // size disagrees with the file
    std::memcpy(b.data(), &head, sizeof(head));
    damaged.push_back(b);
    head.totalSize = b.size();
    head.trackOffset = 136 + 50;  // not on a slice boundary
    std::memcpy(b.data(), &head, sizeof(head));
    damaged.push_back(b);
  }
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(data_.WriteFile(key, damaged[i].data(), damaged[i].size(), 1, false, nullptr, 0, false), 0);
    Rescan();
    int32_t level = 0;
    RecordPtr p;
    p.r = BuildModelRecord(in, f, 2, nullptr, &level);
    ASSERT_NE(p.r, nullptr);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(p.r->sliceCount, 2);
    EXPECT_FLOAT_EQ(p.r->boxMax[0], 3.0f);
  }
}

}  // namespace
