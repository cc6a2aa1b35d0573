#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/bridge/BridgeMesh.h"
#include "shared/bridge/IPhxCache.h"
#include "shared/bridge/VMSC_Load.h"

namespace {

// Vtable slot of a virtual member function under the Itanium C++ ABI: its
// member pointer holds 1 + the slot's byte offset.
template <class PMF>
int64_t SlotOf(PMF pmf) {
  static_assert(sizeof(PMF) == 16);
  struct {
    uintptr_t ptr;
    intptr_t adj;
  } rep;
  std::memcpy(&rep, &pmf, sizeof(rep));
  if ((rep.ptr & 1) == 0) return -1;  // not virtual
  return static_cast<int64_t>((rep.ptr - 1) / sizeof(void*));
}

bool AllZero(const void* p, size_t from, size_t to) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

bool Aligned64(const void* p) { return reinterpret_cast<uintptr_t>(p) % 64 == 0; }

}  // namespace

// The other side of the boundary calls these operations by slot.
TEST(BridgeLayout, VirtualSlotsInInterfaceOrder) {
  EXPECT_EQ(SlotOf(&bridgeTriangleMesh::Release), 0);
  EXPECT_EQ(SlotOf(&bridgeFurMesh::Release), 0);
  EXPECT_EQ(SlotOf(&bridgeSprMesh::Release), 0);
  // Slots 1 and 2 hold the destructor pair.
  EXPECT_EQ(SlotOf(&VMSC_Load::TriangleMesh::FreeArrays), 3);
  EXPECT_EQ(SlotOf(&VMSC_Load::FurMesh::FreeArrays), 3);
  EXPECT_EQ(SlotOf(&VMSC_Load::SprMesh::FreeArrays), 3);

  EXPECT_EQ(SlotOf(&bridgeStaticSlice::Allocate), 0);
  EXPECT_EQ(SlotOf(&bridgeStaticSlice::Free), 1);
  EXPECT_EQ(SlotOf(&bridgeStaticSlice::Release), 2);
  EXPECT_EQ(SlotOf(&bridgeStaticSlice::FreeArrays), 3);
  EXPECT_EQ(SlotOf(&bridgeTimeSlice::Allocate), 0);
  EXPECT_EQ(SlotOf(&bridgeTimeSlice::Free), 1);
  EXPECT_EQ(SlotOf(&bridgeTimeSlice::Release), 2);
  EXPECT_EQ(SlotOf(&bridgeTimeSlice::FreeArrays), 3);
  EXPECT_EQ(SlotOf(&bridgeFurTimeSlice::Allocate), 0);
  EXPECT_EQ(SlotOf(&bridgeFurTimeSlice::FreeArrays), 3);
  EXPECT_EQ(SlotOf(&bridgeSprTimeSlice::Allocate), 0);
  EXPECT_EQ(SlotOf(&bridgeSprTimeSlice::Free), 1);
  EXPECT_EQ(SlotOf(&bridgeSprTimeSlice::Release), 2);
  EXPECT_EQ(SlotOf(&bridgeSprTimeSlice::FreeArrays), 3);

  // Slots 0 and 1: the destructor pair.
  EXPECT_EQ(SlotOf(&IPhxCache::GetChannel), 2);
  EXPECT_EQ(SlotOf(&IPhxCache::HasChannel), 3);
  EXPECT_EQ(SlotOf(&IPhxCache::GetGridInfo), 4);
  EXPECT_EQ(SlotOf(&IPhxCache::GetTransform), 5);
  EXPECT_EQ(SlotOf(&IPhxCache::Reserved1), 6);
  EXPECT_EQ(SlotOf(&IPhxCache::Reserved2), 7);
  EXPECT_EQ(SlotOf(&IPhxCache::Reserved3), 8);
  EXPECT_EQ(SlotOf(&VMSC_Load::PhxData::Release), 9);
}

// ---------------------------------------------------------------------------
// Defaults

TEST(BridgeDefaults, TriangleMesh) {
  auto* m = new VMSC_Load::TriangleMesh;
  const bridgeTriangleMesh& b = *m;
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(b.staticSlice, nullptr);
  EXPECT_EQ(b.timeSlices, nullptr);
  EXPECT_EQ(b.transformSamples, nullptr);
  EXPECT_EQ(b.numTransformSamples, 0u);
  EXPECT_EQ(b.objectId, 0);
  EXPECT_EQ(b.geometryId, -1);
  EXPECT_EQ(b.oracleCamera, 0);
  EXPECT_EQ(b.instanceId, -1);
  EXPECT_EQ(b.objectValue, 0);
  EXPECT_EQ(b.silent, 0);
  EXPECT_EQ(b.motionSegments, 1);
  EXPECT_EQ(b.objectMatteId, 0u);
  EXPECT_EQ(b.assetMatteId, 0u);
  for (float c : b.objectColor) EXPECT_EQ(c, 1.0f);
  for (float p : b.objectParams) EXPECT_EQ(p, 0.0f);
  // Subdivision block, names, reserved word, client key: all zero.
  EXPECT_TRUE(AllZero(m, 104, 432));
  m->Release();
}

TEST(BridgeDefaults, FurMesh) {
  auto* m = new VMSC_Load::FurMesh;
  const bridgeFurMesh& b = *m;
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(b.timeSlices, nullptr);
  EXPECT_EQ(b.numSegments, 0);
  EXPECT_EQ(b.reserved0, 0);
  EXPECT_EQ(b.transformSamples, nullptr);
  EXPECT_TRUE(AllZero(m, 40, 92));  // hair settings
  EXPECT_EQ(b.numTransformSamples, 0u);
  EXPECT_EQ(b.objectId, 0);
  EXPECT_EQ(b.silent, 0);
  EXPECT_EQ(b.objectMatteId, 0u);
  EXPECT_EQ(b.assetMatteId, 0u);
  for (float c : b.objectColor) EXPECT_EQ(c, 1.0f);
  for (float p : b.objectParams) EXPECT_EQ(p, 0.0f);
  EXPECT_EQ(b.geometryId, -1);
  EXPECT_EQ(b.instanceId, -1);
  EXPECT_EQ(b.motionSegments, 1);
  EXPECT_EQ(b.objectValue, 0);
  EXPECT_TRUE(AllZero(m, 152, 424));  // names, client key, reserved
  m->Release();
}

TEST(BridgeDefaults, SprMesh) {
  auto* m = new VMSC_Load::SprMesh;
  const bridgeSprMesh& b = *m;
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(b.timeSlices, nullptr);
  EXPECT_EQ(b.clientKey, 0u);
  EXPECT_EQ(b.transformSamples, nullptr);
  EXPECT_EQ(b.numParticles, 0);
  EXPECT_EQ(b.numTransformSamples, 0u);
  EXPECT_EQ(b.objectId, 0);
  EXPECT_EQ(b.silent, 0);
  EXPECT_EQ(b.objectMatteId, 0u);
  EXPECT_EQ(b.assetMatteId, 0u);
  for (float c : b.objectColor) EXPECT_EQ(c, 1.0f);
  for (float p : b.objectParams) EXPECT_EQ(p, 0.0f);
  EXPECT_EQ(b.geometryId, -1);
  EXPECT_EQ(b.instanceId, -1);
  EXPECT_EQ(b.motionSegments, 1);
  EXPECT_EQ(b.objectValue, 0);
  EXPECT_TRUE(AllZero(m, 104, 368));
  m->Release();
}

TEST(BridgeDefaults, SlicesStartEmpty) {
  auto* s = new VMSC_Load::StaticSliceT;
  EXPECT_TRUE(AllZero(s, 8, sizeof(*s)));
  s->Release();
  auto* t = new VMSC_Load::TimeSliceT;
  EXPECT_TRUE(AllZero(t, 8, sizeof(*t)));
  t->Release();
  auto* f = new VMSC_Load::TimeSliceF;
  EXPECT_TRUE(AllZero(f, 8, sizeof(*f)));
  f->Release();
  auto* p = new VMSC_Load::TimeSliceS;
  EXPECT_TRUE(AllZero(p, 8, sizeof(*p)));
  p->Release();
}

TEST(BridgeDefaults, InterfaceReleaseDoesNothing) {
  bridgeTriangleMesh t;
  t.Release();
  bridgeFurMesh f;
  f.Release();
  bridgeSprMesh s;
  s.Release();
  EXPECT_EQ(t.motionSegments, 1);  // still alive and untouched
}

// ---------------------------------------------------------------------------
// Transform samples

TEST(BridgeSamples, DefaultRecordsWithCountInFront) {
  EXPECT_EQ(VMSC_Load::AllocateTransformSamples(0), nullptr);
  EXPECT_EQ(VMSC_Load::TransformSampleCount(nullptr), 0u);
  VMSC_Load::FreeTransformSamples(nullptr);

  TrackOpRecord* s = VMSC_Load::AllocateTransformSamples(3);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(Aligned64(s));
  EXPECT_EQ(VMSC_Load::TransformSampleCount(s), 3u);
  for (int i = 0; i < 3; ++i) {
    uint32_t words[16];
    std::memcpy(words, &s[i], sizeof(words));
    for (int w = 0; w < 16; ++w) {
      const uint32_t want = w == 2 ? 0x7FFFFFFFu : w == 14 ? 0x3F800000u : 0u;
      EXPECT_EQ(words[w], want) << "record " << i << " word " << w;
    }
  }
  VMSC_Load::FreeTransformSamples(s);
}

TEST(BridgeSamples, MeshAdoptsAndFreesItsSamples) {
  auto* m = new VMSC_Load::FurMesh;
  EXPECT_EQ(m->AdoptTransformSamples(VMSC_Load::AllocateTransformSamples(5)), m->transformSamples);
  EXPECT_EQ(m->numTransformSamples, 5u);
  // Adopting a second array frees the first.
  m->AdoptTransformSamples(VMSC_Load::AllocateTransformSamples(2));
  EXPECT_EQ(m->numTransformSamples, 2u);
  EXPECT_EQ(m->FreeArrays(), 0);
  EXPECT_EQ(m->transformSamples, nullptr);
  EXPECT_EQ(m->numTransformSamples, 0u);
  EXPECT_EQ(m->FreeArrays(), 0);
  m->AdoptTransformSamples(VMSC_Load::AllocateTransformSamples(1));
  m->Release();  // frees the array
}

// ---------------------------------------------------------------------------
// Chains

namespace {

struct ReleaseLog {
  std::vector<int> destroyed;     // ids, in order
  std::vector<bool> chainEmpty;   // next was null when the object was destroyed
  int slicesDestroyed = 0;
};

template <class Base>
class CountingMesh : public Base {
 public:
  CountingMesh(int id, ReleaseLog* log) : id_(id), log_(log) {}
  ~CountingMesh() override {
    log_->destroyed.push_back(id_);
    log_->chainEmpty.push_back(this->next == nullptr);
  }

 private:
  int id_;
  ReleaseLog* log_;
};

template <class Base>
class CountingSlice : public Base {
 public:
  explicit CountingSlice(ReleaseLog* log) : log_(log) {}
  ~CountingSlice() override { ++log_->slicesDestroyed; }

 private:
  ReleaseLog* log_;
};

struct TriangleKind {
  using Mesh = VMSC_Load::TriangleMesh;
  static void AddSlices(Mesh& m, ReleaseLog* log) {
    auto* s = new CountingSlice<VMSC_Load::StaticSliceT>(log);
    s->triVertices = static_cast<int32_t*>(s->Allocate(36));
    m.staticSlice = s;
    auto* t0 = new CountingSlice<VMSC_Load::TimeSliceT>(log);
    auto* t1 = new CountingSlice<VMSC_Load::TimeSliceT>(log);
    t0->positions = static_cast<float*>(t0->Allocate(48));
    t1->corners = static_cast<CornerRecord*>(t1->Allocate(sizeof(CornerRecord)));
    t0->next = t1;
    m.timeSlices = t0;
  }
  static constexpr int kSlicesPerMesh = 3;
};

struct FurKind {
  using Mesh = VMSC_Load::FurMesh;
  static void AddSlices(Mesh& m, ReleaseLog* log) {
    auto* t0 = new CountingSlice<VMSC_Load::TimeSliceF>(log);
    auto* t1 = new CountingSlice<VMSC_Load::TimeSliceF>(log);
    t0->segments = static_cast<HairSegment*>(t0->Allocate(2 * sizeof(HairSegment)));
    t0->next = t1;
    m.timeSlices = t0;
  }
  static constexpr int kSlicesPerMesh = 2;
};

struct SprKind {
  using Mesh = VMSC_Load::SprMesh;
  static void AddSlices(Mesh& m, ReleaseLog* log) {
    auto* t0 = new CountingSlice<VMSC_Load::TimeSliceS>(log);
    t0->particles = static_cast<SphereParticle*>(t0->Allocate(4 * sizeof(SphereParticle), &t0->particleBytes));
    m.timeSlices = t0;
  }
  static constexpr int kSlicesPerMesh = 1;
};

template <class Kind>
class BridgeChain : public ::testing::Test {};
using MeshKinds = ::testing::Types<TriangleKind, FurKind, SprKind>;
TYPED_TEST_SUITE(BridgeChain, MeshKinds);

}  // namespace

TYPED_TEST(BridgeChain, FirstReleaseFreesEveryMeshOnceWithEmptyChains) {
  using Mesh = typename TypeParam::Mesh;
  ReleaseLog log;
  auto* a = new CountingMesh<Mesh>(1, &log);
  auto* b = new CountingMesh<Mesh>(2, &log);
  auto* c = new CountingMesh<Mesh>(3, &log);
  a->next = b;
  b->next = c;
  for (Mesh* m : {static_cast<Mesh*>(a), static_cast<Mesh*>(b), static_cast<Mesh*>(c)}) {
    TypeParam::AddSlices(*m, &log);
    m->AdoptTransformSamples(VMSC_Load::AllocateTransformSamples(2));
  }
  a->Release();
  EXPECT_EQ(log.destroyed, (std::vector<int>{1, 2, 3}));
  // The first still holds its chain when it starts; each successor has been
  // unlinked before its release.
  EXPECT_EQ(log.chainEmpty, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(log.slicesDestroyed, 3 * TypeParam::kSlicesPerMesh);
}

TYPED_TEST(BridgeChain, EmptyMeshReleasesOnlyItself) {
  using Mesh = typename TypeParam::Mesh;
  ReleaseLog log;
  auto* a = new CountingMesh<Mesh>(7, &log);
  a->Release();
  EXPECT_EQ(log.destroyed, (std::vector<int>{7}));
  EXPECT_EQ(log.slicesDestroyed, 0);
}

TEST(BridgeChainMixed, SuccessorOfAnotherImplementationIsReleasedThroughItsOwnRelease) {
  // A host mesh in the chain: its Release is its own business.
  struct HostMesh : bridgeTriangleMesh {
    int* releases;
    explicit HostMesh(int* r) : releases(r) {}
    void Release() override { ++*releases; }
  };
  int releases = 0;
  HostMesh host(&releases);
  auto* a = new VMSC_Load::TriangleMesh;
  auto* c = new VMSC_Load::TriangleMesh;
  a->next = &host;
  host.next = c;
  a->Release();
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(host.next, nullptr);  // c was unlinked and released by a
}

// ---------------------------------------------------------------------------
// Slices replaced inside the renderer

namespace {

// Slices of "another module": their own heap (malloc) and their own counters.
struct CoreHeap {
  int allocations = 0;
  int frees = 0;
  int releases = 0;
};

void* CoreAlloc(CoreHeap* h, uint64_t bytes) {
  ++h->allocations;
  return std::aligned_alloc(64, (bytes + 63) / 64 * 64);
}

void CoreFree(CoreHeap* h, void* p) {
  if (!p) return;
  ++h->frees;
  std::free(p);
}

class CoreStaticSlice : public bridgeStaticSlice {
 public:
  explicit CoreStaticSlice(CoreHeap* h) : heap_(h) {}
  void* Allocate(uint64_t bytes) override { return CoreAlloc(heap_, bytes); }
  void Free(void* p) override { CoreFree(heap_, p); }
  void Release() override {
    ++heap_->releases;
    delete this;
  }
  int32_t FreeArrays() override {
    Free(triVertices);
    triVertices = nullptr;
    return 0;
  }
  ~CoreStaticSlice() override { FreeArrays(); }

 private:
  CoreHeap* heap_;
};

class CoreTimeSlice : public bridgeTimeSlice {
 public:
  explicit CoreTimeSlice(CoreHeap* h) : heap_(h) {}
  void* Allocate(uint64_t bytes) override { return CoreAlloc(heap_, bytes); }
  void Free(void* p) override { CoreFree(heap_, p); }
  void Release() override {
    ++heap_->releases;
    delete this;
  }
  int32_t FreeArrays() override {
    Free(positions);
    Free(corners);
    Free(scratch);
    positions = nullptr;
    corners = nullptr;
    scratch = nullptr;
    return 0;
  }
  ~CoreTimeSlice() override { FreeArrays(); }

 private:
  CoreHeap* heap_;
};

// What mesh processing does to a caller's mesh during the Add call.
void ReplaceSlices(bridgeTriangleMesh& mesh, CoreHeap* heap) {
  for (bridgeTimeSlice* t = mesh.timeSlices; t;) {
    bridgeTimeSlice* next = t->next;
    t->scratch = t->Allocate(256);
    t->Free(t->scratch);
    t->scratch = nullptr;
    t->Release();
    t = next;
  }
  if (mesh.staticSlice) mesh.staticSlice->Release();

  auto* s = new CoreStaticSlice(heap);
  s->triVertices = static_cast<int32_t*>(s->Allocate(12));
  auto* t0 = new CoreTimeSlice(heap);
  auto* t1 = new CoreTimeSlice(heap);
  t0->positions = static_cast<float*>(t0->Allocate(64));
  t1->positions = static_cast<float*>(t1->Allocate(64));
  t0->next = t1;
  mesh.staticSlice = s;
  mesh.timeSlices = t0;
}

}  // namespace

TEST(BridgeReplacedSlices, CallerReleasesCoreSlicesWithCoreCode) {
  auto* m = new VMSC_Load::TriangleMesh;
  auto* s = new VMSC_Load::StaticSliceT;
  s->triVertices = static_cast<int32_t*>(s->Allocate(12));
  s->triCorners = static_cast<int32_t*>(s->Allocate(16));
  auto* t = new VMSC_Load::TimeSliceT;
  t->positions = static_cast<float*>(t->Allocate(48));
  t->corners = static_cast<CornerRecord*>(t->Allocate(3 * sizeof(CornerRecord)));
  m->staticSlice = s;
  m->timeSlices = t;

  CoreHeap heap;
  ReplaceSlices(*m, &heap);
  EXPECT_EQ(heap.releases, 0);

  m->Release();
  EXPECT_EQ(heap.releases, 3);  // the core's static slice and two time slices
  EXPECT_EQ(heap.frees, heap.allocations);
}

// ---------------------------------------------------------------------------
// Slice arrays

TEST(BridgeSlices, AllocateIs64ByteAlignedAndFreeIgnoresNull) {
  VMSC_Load::StaticSliceT s;
  VMSC_Load::TimeSliceT t;
  VMSC_Load::TimeSliceF f;
  VMSC_Load::TimeSliceS p;
  for (uint64_t bytes : {1ull, 12ull, 100ull, 4096ull}) {
    void* a = s.Allocate(bytes);
    void* b = t.Allocate(bytes);
    void* c = f.Allocate(bytes);
    uint64_t reported = 0;
    void* d = p.Allocate(bytes, &reported);
    for (void* q : {a, b, c, d}) {
      ASSERT_NE(q, nullptr);
      EXPECT_TRUE(Aligned64(q));
    }
    EXPECT_EQ(reported, bytes);
    s.Free(a);
    t.Free(b);
    f.Free(c);
    p.Free(d);
  }
  s.Free(nullptr);
  t.Free(nullptr);
  f.Free(nullptr);
  p.Free(nullptr);
}

namespace {
template <class Base>
class FreeCounter : public Base {
 public:
  void Free(void* block) override {
    ++frees;
    Base::Free(block);
  }
  int frees = 0;
};
}  // namespace

TEST(BridgeSlices, FreeArraysNullsEveryArrayAndIsIdempotent) {
  {
    FreeCounter<VMSC_Load::StaticSliceT> s;
    s.triVertices = static_cast<int32_t*>(s.Allocate(12));
    s.triCorners = static_cast<int32_t*>(s.Allocate(16));
    s.edgeCreases = static_cast<EdgeCreaseRecord*>(s.Allocate(12));
    s.vertexCreases = static_cast<VertexCreaseRecord*>(s.Allocate(8));
    s.triangleBits = static_cast<uint32_t*>(s.Allocate(4));
    s.smoothingGroups = static_cast<uint32_t*>(s.Allocate(4));
    s.edgeVisibility = static_cast<uint32_t*>(s.Allocate(4));
    s.numTriangles = 1;
    EXPECT_EQ(s.FreeArrays(), 0);
    EXPECT_EQ(s.frees, 7);
    EXPECT_TRUE(AllZero(&s, 8, 64));
    EXPECT_EQ(s.numTriangles, 1);  // counts are the owner's to reset
    EXPECT_EQ(s.FreeArrays(), 0);
    EXPECT_EQ(s.frees, 7);
  }
  {
    FreeCounter<VMSC_Load::TimeSliceT> t;
    t.positions = static_cast<float*>(t.Allocate(16));
    t.corners = static_cast<CornerRecord*>(t.Allocate(144));
    t.scratch = t.Allocate(32);
    EXPECT_EQ(t.FreeArrays(), 0);
    EXPECT_EQ(t.frees, 3);
    EXPECT_EQ(t.positions, nullptr);
    EXPECT_EQ(t.corners, nullptr);
    EXPECT_EQ(t.scratch, nullptr);
    EXPECT_EQ(t.FreeArrays(), 0);
    EXPECT_EQ(t.frees, 3);
  }
  {
    FreeCounter<VMSC_Load::TimeSliceF> f;
    f.segments = static_cast<HairSegment*>(f.Allocate(112));
    EXPECT_EQ(f.FreeArrays(), 0);
    EXPECT_EQ(f.FreeArrays(), 0);
    EXPECT_EQ(f.frees, 1);
    EXPECT_EQ(f.segments, nullptr);
  }
  {
    FreeCounter<VMSC_Load::TimeSliceS> p;
    p.particles = static_cast<SphereParticle*>(p.Allocate(64, &p.particleBytes));
    EXPECT_EQ(p.particleBytes, 64u);
    EXPECT_EQ(p.FreeArrays(), 0);
    EXPECT_EQ(p.FreeArrays(), 0);
    EXPECT_EQ(p.frees, 1);
    EXPECT_EQ(p.particles, nullptr);
    EXPECT_EQ(p.particleBytes, 0u);
  }
}

TEST(BridgeSlices, DestructorFreesArraysLeftInPlace) {
  // Leak-checked under AddressSanitizer.
  auto* s = new VMSC_Load::StaticSliceT;
  s->smoothingGroups = static_cast<uint32_t*>(s->Allocate(40));
  s->edgeVisibility = static_cast<uint32_t*>(s->Allocate(40));
  s->Release();
  auto* t = new VMSC_Load::TimeSliceT;
  t->scratch = t->Allocate(40);
  t->Release();
  auto* p = new VMSC_Load::TimeSliceS;
  p->particles = static_cast<SphereParticle*>(p->Allocate(64, &p->particleBytes));
  p->Release();
  SUCCEED();
}

// ---------------------------------------------------------------------------
// Volume cache

namespace {

constexpr uint64_t kAbsent = ~uint64_t{0};

struct Payload {
  uint8_t* bytes = nullptr;
  uint64_t size = 0;
};

// A payload with the given grid, a recognisable transform, the channel
// offsets (kAbsent where not given) and dataBytes of voxel data, each float
// of which holds its own index.
Payload MakePayload(int32_t nx, int32_t ny, int32_t nz, const std::vector<std::pair<int, uint64_t>>& offsets,
                    uint64_t dataBytes) {
  Payload p;
  p.size = VMSC_Load::PhxData::kHeaderBytes + dataBytes;
  p.bytes = VMSC_Load::PhxData::AllocatePayload(p.size);
  std::memset(p.bytes, 0, p.size);
  const int32_t res[3] = {nx, ny, nz};
  std::memcpy(p.bytes + 4, res, sizeof(res));
  for (int i = 0; i < 12; ++i) {
    const float v = 0.5f + static_cast<float>(i);
    std::memcpy(p.bytes + 16 + 4 * i, &v, 4);
  }
  std::memcpy(p.bytes + 64, &dataBytes, 8);
  for (int c = 0; c < kPhxChannelCount; ++c) std::memcpy(p.bytes + 72 + 8 * c, &kAbsent, 8);
  for (auto [c, off] : offsets) std::memcpy(p.bytes + 72 + 8 * c, &off, 8);
  for (uint64_t i = 0; i < dataBytes / 4; ++i) {
    const float v = static_cast<float>(i);
    std::memcpy(p.bytes + 280 + 4 * i, &v, 4);
  }
  return p;
}

void ExpectStoredGrid(const IPhxCache& cache, int32_t nx, int32_t ny, int32_t nz) {
  int32_t res[3] = {-7, -7, -7};
  cache.GetGridInfo(res);
  EXPECT_EQ(res[0], nx);
  EXPECT_EQ(res[1], ny);
  EXPECT_EQ(res[2], nz);
  float xf[12];
  cache.GetTransform(xf);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(xf[i], 0.5f + static_cast<float>(i));
}

void ExpectNoChannels(const IPhxCache& cache) {
  for (int32_t c : {INT_MIN, -1, 0, 1, 12, 25, 26, 100, INT_MAX}) {
    EXPECT_EQ(cache.HasChannel(c), 0) << c;
    EXPECT_EQ(cache.GetChannel(c, 0), nullptr) << c;
  }
}

}  // namespace

TEST(BridgePhxData, ChannelsPointIntoTheVoxelData) {
  // 2 x 2 x 2 grid: 32 bytes a channel.
  Payload p = MakePayload(2, 2, 2, {{0, 0}, {5, 32}, {25, 64}}, 96);
  auto* phx = new VMSC_Load::PhxData(p.bytes, p.size);
  ExpectStoredGrid(*phx, 2, 2, 2);
  for (int c = 0; c < kPhxChannelCount; ++c) {
    const bool present = c == 0 || c == 5 || c == 25;
    EXPECT_EQ(phx->HasChannel(c) != 0, present) << c;
    EXPECT_EQ(phx->GetChannel(c, 0) != nullptr, present) << c;
  }
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(phx->GetChannel(5, 0)), p.bytes + 280 + 32);
  EXPECT_EQ(phx->GetChannel(5, 0)[0], 8.0f);
  EXPECT_EQ(phx->GetChannel(25, 0)[7], 23.0f);
  EXPECT_EQ(phx->GetChannel(5, 3), phx->GetChannel(5, 0));  // index is ignored
  EXPECT_EQ(phx->HasChannel(100), 0);
  EXPECT_EQ(phx->GetChannel(100, 0), nullptr);
  EXPECT_EQ(phx->HasChannel(-1), 0);
  EXPECT_EQ(phx->HasChannel(26), 0);
  EXPECT_EQ(phx->Reserved1(), 0);
  EXPECT_EQ(phx->Reserved2(), 0);
  EXPECT_EQ(phx->Reserved3(), 0);
  phx->Release();  // frees the payload too
}

TEST(BridgePhxData, AllOffsetsAbsentKeepsGridAndTransform) {
  Payload p = MakePayload(3, 4, 5, {}, 0);
  auto* phx = new VMSC_Load::PhxData(p.bytes, p.size);
  ExpectNoChannels(*phx);
  ExpectStoredGrid(*phx, 3, 4, 5);
  phx->Release();
}

// Offsets read from a file must not lead outside the payload.
TEST(BridgePhxData, ChannelsOutsideThePayloadAreAbsent) {
  struct Case {
    const char* what;
    int32_t nx, ny, nz;
    uint64_t offset;
    uint64_t dataBytes;
    bool present;
  };
  const Case cases[] = {
      {"fits exactly", 2, 2, 2, 32, 64, true},
      {"starts at the end", 2, 2, 2, 64, 64, false},
      {"runs past the end", 2, 2, 2, 48, 64, false},
      {"far beyond", 2, 2, 2, uint64_t{1} << 62, 64, false},
      {"offset near the top", 1, 1, 1, ~uint64_t{0} - 3, 64, false},
      {"not float aligned", 1, 1, 1, 2, 64, false},
      {"negative resolution", -1, 2, 2, 0, 64, false},
      {"resolution product overflows", INT_MAX, INT_MAX, INT_MAX, 0, 64, false},
      {"empty grid inside", 0, 4, 4, 0, 64, true},
  };
  for (const Case& k : cases) {
    Payload p = MakePayload(k.nx, k.ny, k.nz, {{3, k.offset}}, k.dataBytes);
    auto* phx = new VMSC_Load::PhxData(p.bytes, p.size);
    EXPECT_EQ(phx->HasChannel(3) != 0, k.present) << k.what;
    EXPECT_EQ(phx->GetChannel(3, 0) != nullptr, k.present) << k.what;
    ExpectStoredGrid(*phx, k.nx, k.ny, k.nz);
    phx->Release();
  }
}

TEST(BridgePhxData, TruncatedPayloadIsRefused) {
  for (uint64_t size : {uint64_t{0}, uint64_t{16}, uint64_t{279}}) {
    uint8_t* bytes = VMSC_Load::PhxData::AllocatePayload(size == 0 ? 1 : size);
    std::memset(bytes, 0xFF, size);
    if (size >= 16) {
      const int32_t res[3] = {1, 1, 1};
      std::memcpy(bytes + 4, res, 12);
    }
    auto* phx = new VMSC_Load::PhxData(bytes, size);  // takes the block, frees it at once
    ExpectNoChannels(*phx);
    int32_t res[3] = {9, 9, 9};
    phx->GetGridInfo(res);
    EXPECT_EQ(res[0], 0);
    EXPECT_EQ(res[1], 0);
    EXPECT_EQ(res[2], 0);
    float xf[12];
    std::memset(xf, 0xFF, sizeof(xf));
    phx->GetTransform(xf);
    for (float v : xf) EXPECT_EQ(std::bit_cast<uint32_t>(v), 0u);
    phx->Release();
  }
}

TEST(BridgePhxData, NullPayloadHasNothing) {
  IPhxCache* cache = new VMSC_Load::PhxData(nullptr, 0);
  ExpectNoChannels(*cache);
  int32_t res[3] = {9, 9, 9};
  cache->GetGridInfo(res);
  EXPECT_EQ(res[0] | res[1] | res[2], 0);
  delete cache;  // through the interface's destructor
}
