// Copies of camera and light records: the description copies by kind and the
// core's own records with their op arrays.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/VirtualMemory.h"
#include "shared/memory/Pool.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/LightRecord.h"
#include "shared/records/TrackOpArray.h"

namespace {

uint8_t SourceByte(size_t i) { return static_cast<uint8_t>(i * 7 + 3) | 1; }
constexpr uint8_t kDestFill = 0x00;

// Runs a copy routine on a pattern-filled source and a destination of
// kDestFill; returns the first byte where the result differs from "source up
// to len, untouched after", or -1.
template <class Desc, class Fn>
long CheckCopy(Fn copy, size_t len) {
  auto src = std::make_unique<Desc>();
  auto dst = std::make_unique<Desc>();
  auto* s = reinterpret_cast<uint8_t*>(src.get());
  auto* d = reinterpret_cast<uint8_t*>(dst.get());
  for (size_t i = 0; i < sizeof(Desc); ++i) s[i] = SourceByte(i);
  std::memset(d, kDestFill, sizeof(Desc));
  if (&copy(*dst, *src) != dst.get()) return -2;
  for (size_t i = 0; i < sizeof(Desc); ++i) {
    if (d[i] != (i < len ? s[i] : kDestFill)) return static_cast<long>(i);
  }
  return -1;
}

TrackOpRecord Op(int i) {
  TrackOpRecord r{};
  r.StartTime = float(i);
  r.EndTime = float(i) + 0.5f;
  r.Kind = 1 + i % 14;
  for (int k = 0; k < 12; ++k) r.Payload[k] = float(i * 100 + k);
  return r;
}

class HostCamera : public bridgeCamera {};

uint64_t LiveBlocks() { return GlobalPool() ? static_cast<uint64_t>(GlobalPool()->liveCount.load()) : 0; }

}  // namespace

TEST(CameraLightCopy, CameraDescriptionCopiesStopAtTheirKindsLength) {
  using Fn = CameraDesc& (*)(CameraDesc&, const CameraDesc&);
  struct Case {
    const char* name;
    Fn fn;
    size_t len;
  } cases[] = {
      {"base", CopyCameraDescBase, 764},           {"perspective", CopyCameraDesc_Perspective, 1160},
      {"fisheye", CopyCameraDesc_FishEye, 1036},   {"ortho", CopyCameraDesc_Ortho, 1028},
      {"cylinder", CopyCameraDesc_Cylinder, 1040}, {"spherical", CopyCameraDesc_Spherical, 1032},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckCopy<CameraDesc>(c.fn, c.len), -1) << c.name;
  for (int kind = 1; kind <= 5; ++kind) EXPECT_EQ(CameraDescLength(kind), cases[kind].len);
}

TEST(CameraLightCopy, LightDescriptionCopiesStopAtTheirKindsLength) {
  using Fn = LightDesc& (*)(LightDesc&, const LightDesc&);
  struct Case {
    int kind;
    Fn fn;
    size_t len;
  } cases[] = {
      {5, CopyLightDescBase, 1616},  {1, CopyLightDescKind1, 3284}, {2, CopyLightDescKind2, 3288},
      {3, CopyLightDescKind3, 3424}, {4, CopyLightDescKind4, 1740}, {6, CopyLightDescKind6, 3416},
      {8, CopyLightDescKind8, 4608}, {9, CopyLightDescKind9, 1856},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckCopy<LightDesc>(c.fn, c.len), -1) << "kind " << c.kind;
    EXPECT_EQ(LightDescLength(c.kind), c.len) << "kind " << c.kind;
  }
  for (int kind : {0, 7, 10, 11, 12, 0x7FFFFFFF}) EXPECT_EQ(LightDescLength(kind), 0u) << kind;
}

TEST(CameraLightCopy, TempCameraCopiesTheRecordAndDeepCopiesTheLists) {
  std::vector<TrackOpRecord> a, c;
  for (int i = 0; i < 3; ++i) a.push_back(Op(i));
  for (int i = 0; i < 9; ++i) c.push_back(Op(10 + i));
  HostCamera src;
  auto* bytes = reinterpret_cast<uint8_t*>(&src);
  for (size_t i = 8; i < sizeof(src); ++i) bytes[i] = SourceByte(i);
  src.TransformOps = a.data();
  src.NumTransformOps = 3;
  src.TargetOps = c.data();  // a pointer with count 0 is an empty list
  src.NumTargetOps = 0;
  src.FocusOps = c.data();
  src.NumFocusOps = 9;

  const uint64_t live = LiveBlocks();
  auto* copy = new TempCamera(src);
  ASSERT_NE(copy, nullptr);
  const auto* out = reinterpret_cast<const uint8_t*>(copy);
  // Bytes 20 .. 1399 come from the source, pointers aside.
  for (size_t i = 20; i < 1400; ++i) {
    const bool pointer = (i >= 48 && i < 56) || (i >= 64 && i < 72) || (i >= 88 && i < 96);
    if (!pointer) {
      ASSERT_EQ(out[i], bytes[i]) << "byte " << i;
    }
  }
  // The creator's bytes, the unread word and the tail are not copied.
  for (size_t i = 8; i < 20; ++i) EXPECT_EQ(out[i], 0) << "byte " << i;
  for (size_t i = 1400; i < 1408; ++i) EXPECT_EQ(out[i], 0) << "byte " << i;

  EXPECT_EQ(copy->NumTransformOps, 3u);
  ASSERT_NE(copy->TransformOps, nullptr);
  EXPECT_NE(copy->TransformOps, a.data());
  EXPECT_EQ(std::memcmp(copy->TransformOps, a.data(), 3 * sizeof(TrackOpRecord)), 0);
  EXPECT_EQ(copy->TargetOps, nullptr);
  EXPECT_EQ(copy->NumTargetOps, 0u);
  ASSERT_NE(copy->FocusOps, nullptr);
  EXPECT_EQ(copy->NumFocusOps, 9u);
  EXPECT_EQ(std::memcmp(copy->FocusOps, c.data(), 9 * sizeof(TrackOpRecord)), 0);
  EXPECT_GT(LiveBlocks(), live);  // the object and its arrays live on the pool

  // A copy of the copy is independent of it.
  auto* second = new TempCamera(*copy);
  copy->Release();
  EXPECT_EQ(std::memcmp(second->FocusOps, c.data(), 9 * sizeof(TrackOpRecord)), 0);
  static_cast<bridgeCamera*>(second)->Release();
  EXPECT_EQ(LiveBlocks(), live);
}

TEST(CameraLightCopy, TempCameraOfAnEmptyCameraHasNoLists) {
  HostCamera src;
  InitCameraRecord(src);
  TempCamera copy(src);
  EXPECT_EQ(copy.TransformOps, nullptr);
  EXPECT_EQ(copy.TargetOps, nullptr);
  EXPECT_EQ(copy.FocusOps, nullptr);
  EXPECT_EQ(copy.CameraId, -1);
  EXPECT_EQ(std::memcmp(&copy.Desc, &src.Desc, sizeof(CameraDesc)), 0);
  // A count without an array is an empty list too.
  src.NumTransformOps = 4;
  TempCamera odd(src);
  EXPECT_EQ(odd.TransformOps, nullptr);
  EXPECT_EQ(odd.NumTransformOps, 0u);
}

TEST(CameraLightCopy, TempCameraListThatCannotBeHadIsLeftEmpty) {
  PoolFreeIfAny(PoolAllocGlobal(64, 0));
  std::vector<TrackOpRecord> big(40000, Op(1));  // more than any free chunk holds
  HostCamera src;
  InitCameraRecord(src);
  src.TransformOps = big.data();
  src.NumTransformOps = 40000;
  src.TargetOps = big.data();
  src.NumTargetOps = 2;
  {
    platform::ScopedAllocationFailure fail;
    TempCamera copy(src);
    EXPECT_EQ(copy.TransformOps, nullptr);
    EXPECT_EQ(copy.NumTransformOps, 0u);
    ASSERT_NE(copy.TargetOps, nullptr);  // small enough for the pool's chunk
    EXPECT_EQ(copy.NumTargetOps, 2u);
  }
}

TEST(CameraLightCopy, TempLightFreesItsArray) {
  const uint64_t live = LiveBlocks();
  auto* light = new TempLight;
  ASSERT_NE(light, nullptr);
  EXPECT_EQ(light->LightId, -1);
  EXPECT_EQ(light->OracleCamera, 0);
  light->TransformOps = AllocTrackOpArray(5);
  light->NumTransformOps = 5;
  ASSERT_NE(light->TransformOps, nullptr);
  const TrackOpRecord def = DefaultTrackOpRecord();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::memcmp(&light->TransformOps[i], &def, sizeof(def)), 0);
  EXPECT_EQ(LiveBlocks(), live + 2);
  static_cast<bridgeLight*>(light)->Release();
  EXPECT_EQ(LiveBlocks(), live);

  EXPECT_EQ(AllocTrackOpArray(0), nullptr);
  EXPECT_EQ(CopyTrackOpArray(nullptr, 3), nullptr);
  FreeTrackOpArray(nullptr);
}
