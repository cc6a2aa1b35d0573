// Geometry chunks of the scene file: triangle mesh, hair and particle chains
// written by the export writer and rebuilt as loader objects, the stored
// layout as the zstd tool decodes it, objects the writer cannot store, and
// payloads whose counts, offsets or lengths are wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VemoTracer/scene/SceneFileWriter.h"
#include "VemoTracer/util/Random.h"
#include "platform/Utf.h"
#include "shared/bridge/VMSC_Load.h"
#include "shared/hash/MurmurHash3.h"
#include "shared/scenefile/SceneFile.h"
#include "tests/scene/FileBytes.h"
#include "tests/util/TempFolder.h"

namespace {

using filebytes::Get;
using filebytes::Put;
using filebytes::ReadAll;
using filebytes::WriteAll;

using scenefile::ChunkKind;
using scenefile::SceneFileReader;
namespace rd = scenefile::reader;

template <class T>
struct ReleaseChain {
  void operator()(T* object) const {
    if (object) object->Release();
  }
};
template <class T>
using Owned = std::unique_ptr<T, ReleaseChain<T>>;

void RandomBytes(void* out, size_t n, Xoroshiro128Plus& g) {
  auto* p = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(g.Next() >> 32);
}

uint32_t Matte(const std::string& utf8) { return MurmurHash3_x86_32(utf8.data(), int32_t(utf8.size()), 0); }

// A name as the host hands it and its UTF-8 bytes, written out by hand.
struct Name {
  const char16_t* wide;
  std::string utf8;
};
const Name kGrid = {u"Grid \u03a9", "Grid \xCE\xA9"};
const Name kScene = {u"\u8def\u5f84/scene", "\xE8\xB7\xAF\xE5\xBE\x84/scene"};
const Name kInstance = {u"Instance \U0001F600", "Instance \xF0\x9F\x98\x80"};
const Name kPlain = {u"box", "box"};
const Name kEmpty = {u"", ""};

// The fields every geometry object carries, filled with values that differ
// from the defaults; samples have every byte set, so the bytes that are not
// stored show up when they come back nonzero.
template <class Object>
void FillObjectFields(Object* o, Xoroshiro128Plus& g, uint32_t samples, const Name& name, const Name& asset) {
  o->objectId = int32_t(g.Next());
  o->geometryId = int32_t(g.Next() % 1000);
  o->instanceId = int32_t(g.Next());
  o->objectValue = int32_t(g.Next() % 256);
  o->silent = 1;
  o->motionSegments = 3;
  for (float& c : o->objectColor) c = g.NextFloat();
  for (float& c : o->objectParams) c = g.NextFloat() - 0.5f;
  platform::CopyUtf16(o->name, name.wide);
  platform::CopyUtf16(o->assetName, asset.wide);
  if (samples) {
    TrackOpRecord* s = VMSC_Load::AllocateTransformSamples(samples);
    RandomBytes(s, sizeof(TrackOpRecord) * samples, g);
    o->AdoptTransformSamples(s);
  }
}

struct MeshShape {
  bool hasStatic = true;
  int32_t nv = 0, nt = 0, nc = 0, uvw = 0, nec = 0, nvc = 0;
  bool optional = false;  // edge and vertex creases, triangle bits, smoothing groups, edge visibility
  int slices = 1;
  uint32_t samples = 0;
};

template <class Slice>
void* FilledArray(Slice* slice, uint64_t bytes, Xoroshiro128Plus& g) {
  void* a = slice->Allocate(bytes);
  RandomBytes(a, size_t(bytes), g);
  return a;
}

// A source mesh whose time slices carry w values other than 1.0 and UVW
// entries beyond numUVWChannels: neither may survive the file.
VMSC_Load::TriangleMesh* MakeMesh(const MeshShape& s, uint64_t seed, const Name& name, const Name& asset) {
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(seed);
  auto* m = new VMSC_Load::TriangleMesh;
  FillObjectFields(m, g, s.samples, name, asset);
  m->oracleCamera = 2;
  m->clientKey = 0xABCDEF;  // not stored
  RandomBytes(m->subdivision, sizeof m->subdivision, g);
  if (s.hasStatic) {
    auto* st = new VMSC_Load::StaticSliceT;
    m->staticSlice = st;
    st->numVertices = s.nv;
    st->numTriangles = s.nt;
    st->numCorners = s.nc;
    st->numUVWChannels = s.uvw;
    st->numEdgeCreases = s.nec;
    st->numVertexCreases = s.nvc;
    const uint64_t t = uint64_t(s.nt);
    st->triVertices = static_cast<int32_t*>(FilledArray(st, 12 * t, g));
    st->triCorners = static_cast<int32_t*>(FilledArray(st, 16 * t, g));
    if (s.optional) {
      st->edgeCreases = static_cast<EdgeCreaseRecord*>(FilledArray(st, 12 * uint64_t(s.nec), g));
      st->vertexCreases = static_cast<VertexCreaseRecord*>(FilledArray(st, 8 * uint64_t(s.nvc), g));
      st->triangleBits = static_cast<uint32_t*>(FilledArray(st, 4 * ((t + 31) / 32), g));
      st->smoothingGroups = static_cast<uint32_t*>(FilledArray(st, 4 * t, g));
      st->edgeVisibility = static_cast<uint32_t*>(FilledArray(st, 4 * ((3 * t + 31) / 32), g));
    }
  }
  bridgeTimeSlice** tail = &m->timeSlices;
  for (int k = 0; k < s.slices; ++k) {
    auto* t = new VMSC_Load::TimeSliceT;
    *tail = t;
    tail = &t->next;
    t->time0 = 0.25f * float(k);
    t->time1 = 0.25f * float(k) + 0.125f;
    const uint64_t nv = s.hasStatic ? uint64_t(s.nv) : 0, nc = s.hasStatic ? uint64_t(s.nc) : 0;
    if (nv) {
      t->positions = static_cast<float*>(t->Allocate(16 * nv));
      for (uint64_t i = 0; i < 4 * nv; ++i) t->positions[i] = i % 4 == 3 ? 7.0f : g.NextFloat() * 10.0f;
    }
    if (nc) t->corners = static_cast<CornerRecord*>(FilledArray(t, sizeof(CornerRecord) * nc, g));
  }
  return m;
}

// The sample as the file keeps it: bytes 0 to 11 and 16 to 39, the rest zero.
TrackOpRecord StoredSample(const TrackOpRecord& s) {
  TrackOpRecord e;
  std::memset(static_cast<void*>(&e), 0, sizeof e);
  std::memcpy(&e, &s, 12);
  std::memcpy(reinterpret_cast<uint8_t*>(&e) + 16, reinterpret_cast<const uint8_t*>(&s) + 16, 24);
  return e;
}

template <class Object>
void ExpectSameObjectFields(const Object& src, const Object& got, const Name& name, const Name& asset) {
  EXPECT_EQ(got.objectId, src.objectId);
  EXPECT_EQ(got.geometryId, src.geometryId);
  EXPECT_EQ(got.instanceId, src.instanceId);
  EXPECT_EQ(got.objectValue, src.objectValue);
  EXPECT_EQ(got.silent, src.silent);
  EXPECT_EQ(got.motionSegments, src.motionSegments);
  EXPECT_EQ(std::memcmp(got.objectColor, src.objectColor, sizeof src.objectColor), 0);
  EXPECT_EQ(std::memcmp(got.objectParams, src.objectParams, sizeof src.objectParams), 0);
  EXPECT_EQ(std::u16string(got.name), std::u16string(name.wide));
  EXPECT_EQ(std::u16string(got.assetName), std::u16string(asset.wide));
  EXPECT_EQ(got.objectMatteId, Matte(name.utf8));
  EXPECT_EQ(got.assetMatteId, Matte(asset.utf8));
  ASSERT_EQ(got.numTransformSamples, src.numTransformSamples);
  ASSERT_EQ(got.transformSamples == nullptr, src.numTransformSamples == 0);
  EXPECT_EQ(VMSC_Load::TransformSampleCount(got.transformSamples), src.numTransformSamples);
  for (uint32_t i = 0; i < src.numTransformSamples; ++i) {
    const TrackOpRecord e = StoredSample(src.transformSamples[i]);
    EXPECT_EQ(std::memcmp(&got.transformSamples[i], &e, sizeof e), 0) << "sample " << i;
  }
}

void ExpectSameArray(const void* got, const void* src, uint64_t bytes, const char* what) {
  SCOPED_TRACE(what);
  if (!src || bytes == 0) {
    EXPECT_EQ(got, nullptr);
    return;
  }
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(got) % 64, 0u);
  EXPECT_EQ(std::memcmp(got, src, size_t(bytes)), 0);
}

void ExpectSameMesh(const bridgeTriangleMesh& src, const bridgeTriangleMesh& got, const Name& name,
                    const Name& asset) {
  ExpectSameObjectFields(src, got, name, asset);
  EXPECT_EQ(got.oracleCamera, src.oracleCamera);
  EXPECT_EQ(std::memcmp(got.subdivision, src.subdivision, sizeof src.subdivision), 0);
  EXPECT_EQ(got.clientKey, 0u);
  const bridgeStaticSlice* s = src.staticSlice;
  const bridgeStaticSlice* r = got.staticSlice;
  ASSERT_EQ(r == nullptr, s == nullptr);
  uint64_t nv = 0, nc = 0, uvw = 0;
  if (s) {
    EXPECT_EQ(r->numVertices, s->numVertices);
    EXPECT_EQ(r->numTriangles, s->numTriangles);
    EXPECT_EQ(r->numCorners, s->numCorners);
    EXPECT_EQ(r->numUVWChannels, s->numUVWChannels);
    EXPECT_EQ(r->numEdgeCreases, s->numEdgeCreases);
    EXPECT_EQ(r->numVertexCreases, s->numVertexCreases);
    const uint64_t t = uint64_t(s->numTriangles);
    ExpectSameArray(r->triVertices, s->triVertices, 12 * t, "triVertices");
    ExpectSameArray(r->triCorners, s->triCorners, 16 * t, "triCorners");
    ExpectSameArray(r->edgeCreases, s->edgeCreases, 12 * uint64_t(s->numEdgeCreases), "edgeCreases");
    ExpectSameArray(r->vertexCreases, s->vertexCreases, 8 * uint64_t(s->numVertexCreases), "vertexCreases");
    ExpectSameArray(r->triangleBits, s->triangleBits, 4 * ((t + 31) / 32), "triangleBits");
    ExpectSameArray(r->smoothingGroups, s->smoothingGroups, 4 * t, "smoothingGroups");
    ExpectSameArray(r->edgeVisibility, s->edgeVisibility, 4 * ((3 * t + 31) / 32), "edgeVisibility");
    nv = uint64_t(s->numVertices);
    nc = uint64_t(s->numCorners);
    uvw = uint64_t(s->numUVWChannels);
  }
  const bridgeTimeSlice* a = src.timeSlices;
  const bridgeTimeSlice* b = got.timeSlices;
  for (int k = 0; a || b; ++k, a = a->next, b = b->next) {
    SCOPED_TRACE("time slice " + std::to_string(k));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->time0, a->time0);
    EXPECT_EQ(b->time1, a->time1);
    EXPECT_EQ(b->scratch, nullptr);
    ASSERT_EQ(b->positions == nullptr, nv == 0);
    ASSERT_EQ(b->corners == nullptr, nc == 0);
    for (uint64_t v = 0; v < nv; ++v) {
      ASSERT_EQ(std::memcmp(b->positions + 4 * v, a->positions + 4 * v, 12), 0) << v;
      ASSERT_EQ(b->positions[4 * v + 3], 1.0f) << v;
    }
    for (uint64_t c = 0; c < nc; ++c) {
      const CornerRecord& x = a->corners[c];
      const CornerRecord& y = b->corners[c];
      ASSERT_EQ(std::memcmp(y.normal, x.normal, 12), 0) << c;
      ASSERT_EQ(y.normal[3], 1.0f) << c;
      ASSERT_EQ(std::memcmp(y.uvw, x.uvw, size_t(16 * uvw)), 0) << c;
      for (uint64_t e = uvw; e < 8; ++e)
        for (float f : y.uvw[e]) ASSERT_EQ(f, 0.0f) << c << " entry " << e;
    }
  }
}

// Every chain of a file, walked as the loader walks it.
template <class Object, class Read>
std::vector<Owned<Object>> ReadChains(Read read) {
  std::vector<Owned<Object>> chains;
  uint64_t position = 0;
  for (int guard = 0; guard < 64; ++guard) {
    Object* chain = nullptr;
    const int32_t s = read(&chain, &position);
    if (s == rd::kEndOfChain) {
      EXPECT_EQ(chain, nullptr);
      break;
    }
    EXPECT_EQ(s, rd::kFine);
    if (s != rd::kFine) break;
    chains.emplace_back(chain);
    if (position == 0) break;
  }
  return chains;
}

std::vector<Owned<VMSC_Load::TriangleMesh>> ReadMeshChains(SceneFileReader& r) {
  return ReadChains<VMSC_Load::TriangleMesh>(
      [&](VMSC_Load::TriangleMesh** c, uint64_t* p) { return r.ReadTriangleMeshChunk(c, false, p); });
}

template <class Object>
int ChainLength(const Object* o) {
  int n = 0;
  for (; o; o = o->next) ++n;
  return n;
}

// A chain of three meshes: one with a static slice carrying every optional
// array, eight UVW channels, two time slices and samples; an instance of its
// geometry (no static slice); and one with three UVW channels.
struct ThreeMeshes {
  Owned<VMSC_Load::TriangleMesh> chain;
  const Name* names[3][2] = {{&kGrid, &kScene}, {&kInstance, &kScene}, {&kPlain, &kEmpty}};

  ThreeMeshes() {
    MeshShape full;
    full.nv = 9, full.nt = 8, full.nc = 24, full.uvw = 8, full.nec = 3, full.nvc = 2, full.optional = true;
    full.slices = 2, full.samples = 3;
    MeshShape instance;
    instance.hasStatic = false, instance.slices = 2;
    MeshShape third;
    third.nv = 4, third.nt = 2, third.nc = 6, third.uvw = 3, third.samples = 1;
    chain.reset(MakeMesh(full, 1, kGrid, kScene));
    chain->next = MakeMesh(instance, 2, kInstance, kScene);
    chain->next->geometryId = 41;
    chain->next->next = MakeMesh(third, 3, kPlain, kEmpty);
  }
};

int32_t WriteMeshChain(SceneFileWriter& w, const bridgeTriangleMesh* m) {
  for (; m; m = m->next) w.WriteTriangleMeshChunk(*m);
  return w.status;
}

TEST(SceneFileMeshes, MeshChainsRoundTrip) {
  testutil::TempFolder folder;
  ThreeMeshes three;
  MeshShape single;
  single.nv = 3, single.nt = 1, single.nc = 3, single.uvw = 1, single.optional = true, single.slices = 1;
  Owned<VMSC_Load::TriangleMesh> alone(MakeMesh(single, 4, kPlain, kPlain));

  SceneFileWriter w;
  ASSERT_EQ(w.Create(folder.File16("m.vsc").c_str()), 0);
  ASSERT_EQ(WriteMeshChain(w, three.chain.get()), 0);
  ASSERT_EQ(WriteMeshChain(w, alone.get()), 0);
  ASSERT_EQ(w.Finish(), 0);
  EXPECT_EQ(w.ChunkCount(), 4u);

  SceneFileReader r;
  ASSERT_EQ(r.Open(folder.File("m.vsc")), 0);
  const auto chains = ReadMeshChains(r);
  ASSERT_EQ(chains.size(), 2u);
  ASSERT_EQ(ChainLength<bridgeTriangleMesh>(chains[0].get()), 3);
  ASSERT_EQ(ChainLength<bridgeTriangleMesh>(chains[1].get()), 1);
  const bridgeTriangleMesh* src = three.chain.get();
  const bridgeTriangleMesh* got = chains[0].get();
  for (int i = 0; i < 3; ++i, src = src->next, got = got->next) {
    SCOPED_TRACE("mesh " + std::to_string(i));
    ExpectSameMesh(*src, *got, *three.names[i][0], *three.names[i][1]);
  }
  ExpectSameMesh(*alone, *chains[1], kPlain, kPlain);
}

// The stored bytes as the zstd tool decodes them, against the payload
// tables: offsets, has-next words, block lengths and the order of counts.
TEST(SceneFileMeshes, MeshPayloadsAsTheZstdToolDecodesThem) {
  testutil::TempFolder folder;
  ThreeMeshes three;
  SceneFileWriter w;
  ASSERT_EQ(w.Create(folder.File16("m.vsc").c_str()), 0);
  ASSERT_EQ(WriteMeshChain(w, three.chain.get()), 0);
  ASSERT_EQ(w.Finish(), 0);
  const std::vector<uint8_t> file = ReadAll(folder.File("m.vsc"));

  std::vector<std::vector<uint8_t>> payloads;
  for (uint64_t at = 36; at != 0;) {
    ASSERT_EQ(Get<uint32_t>(file, at + 4), 6u);
    const uint64_t size = Get<uint64_t>(file, at + 16);
    WriteAll(folder.File("cut.zst"),
             std::vector<uint8_t>(file.begin() + long(at + 32), file.begin() + long(at + 32 + size)));
    const std::string decode =
        "zstd -q -d -f " + folder.File("cut.zst") + " -o " + folder.File("cut.bin") + " 2>/dev/null";
    ASSERT_EQ(std::system(decode.c_str()), 0);
    payloads.push_back(ReadAll(folder.File("cut.bin")));
    at = Get<uint64_t>(file, at + 24);
  }
  ASSERT_EQ(payloads.size(), 3u);

  // The full mesh: header, three samples, the static block, two time blocks.
  const std::vector<uint8_t>& p = payloads[0];
  const bridgeTriangleMesh& m = *three.chain;
  const bridgeStaticSlice& st = *m.staticSlice;
  const uint64_t nv = 9, nt = 8, nc = 24;
  EXPECT_EQ(Get<uint64_t>(p, 0), p.size());
  EXPECT_EQ(Get<uint64_t>(p, 24), 404u);
  EXPECT_EQ(Get<uint32_t>(p, 32), 3u);
  EXPECT_EQ(Get<int32_t>(p, 36), m.objectId);
  EXPECT_EQ(Get<int32_t>(p, 40), 2);
  EXPECT_EQ(Get<int32_t>(p, 44), 1);
  EXPECT_EQ(Get<int32_t>(p, 52), 2);  // oracle camera
  EXPECT_EQ(std::memcmp(p.data() + 96, m.subdivision, 52), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 148)), kGrid.utf8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 276)), kScene.utf8);
  for (size_t i = 148 + kGrid.utf8.size(); i < 276; ++i) ASSERT_EQ(p[i], 0) << i;
  // A sample: the words at bytes 0, 4, 16 to 36, then the kind word.
  const auto* s0 = reinterpret_cast<const uint8_t*>(&m.transformSamples[1]);
  EXPECT_EQ(std::memcmp(p.data() + 404 + 36, s0, 8), 0);
  EXPECT_EQ(std::memcmp(p.data() + 404 + 36 + 8, s0 + 16, 24), 0);
  EXPECT_EQ(std::memcmp(p.data() + 404 + 36 + 32, s0 + 8, 4), 0);

  const uint64_t sb = 404 + 3 * 36;
  EXPECT_EQ(Get<uint64_t>(p, 8), sb);
  const uint64_t sizes[7] = {12 * nt, 16 * nt, 12 * 3, 8 * 2, 4 * 1, 4 * nt, 4 * 1};
  uint64_t at = 88;
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(Get<uint64_t>(p, sb + 8 + 8 * i), at) << "array " << i;
    at += sizes[i];
  }
  EXPECT_EQ(Get<uint64_t>(p, sb), at);
  EXPECT_EQ(std::memcmp(p.data() + sb + 88, st.triVertices, 12 * nt), 0);
  EXPECT_EQ(std::memcmp(p.data() + sb + 88 + 12 * nt, st.triCorners, 16 * nt), 0);
  const int32_t counts[6] = {9, 24, 8, 8, 3, 2};  // corners before triangles
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Get<int32_t>(p, sb + 64 + 4 * i), counts[i]) << i;

  const uint64_t block = 40 + 12 * nv + nc * (12 + 16 * 8);
  const uint64_t t0 = sb + at;
  EXPECT_EQ(Get<uint64_t>(p, 16), t0);
  const bridgeTimeSlice* slice = m.timeSlices;
  for (uint64_t b = t0; b < t0 + 2 * block; b += block, slice = slice->next) {
    EXPECT_EQ(Get<uint64_t>(p, b), block);
    EXPECT_EQ(Get<float>(p, b + 8), slice->time0);
    EXPECT_EQ(Get<float>(p, b + 12), slice->time1);
    EXPECT_EQ(Get<uint64_t>(p, b + 16), 40u);
    EXPECT_EQ(Get<uint64_t>(p, b + 24), 40 + 12 * nv);
    EXPECT_EQ(Get<uint64_t>(p, b + 32), 40 + 12 * nv + 12 * nc);
    EXPECT_EQ(std::memcmp(p.data() + b + 40 + 12 * 5, slice->positions + 4 * 5, 12), 0);
    EXPECT_EQ(std::memcmp(p.data() + b + 40 + 12 * nv + 12 * 7, slice->corners[7].normal, 12), 0);
    EXPECT_EQ(std::memcmp(p.data() + b + 40 + 12 * nv + 12 * nc + 128 * 7, slice->corners[7].uvw, 128), 0);
  }
  EXPECT_EQ(t0 + 2 * block, p.size());

  // The instance: no samples, no static block, time blocks of 40 bytes.
  const std::vector<uint8_t>& q = payloads[1];
  EXPECT_EQ(q.size(), 404u + 2 * 40);
  EXPECT_EQ(Get<uint64_t>(q, 8), 0u);
  EXPECT_EQ(Get<uint64_t>(q, 16), 404u);
  EXPECT_EQ(Get<uint64_t>(q, 24), 0u);
  EXPECT_EQ(Get<int32_t>(q, 44), 1);
  EXPECT_EQ(Get<int32_t>(q, 48), 41);
  EXPECT_EQ(Get<uint64_t>(q, 404), 40u);
  EXPECT_EQ(Get<uint64_t>(q, 444), 40u);

  // The last: has-next 0; three UVW entries per corner; no optional arrays.
  const std::vector<uint8_t>& z = payloads[2];
  EXPECT_EQ(Get<int32_t>(z, 44), 0);
  const uint64_t zb = 404 + 36;
  EXPECT_EQ(Get<uint64_t>(z, zb), 88u + 12 * 2 + 16 * 2);
  for (int i = 2; i < 7; ++i) EXPECT_EQ(Get<uint64_t>(z, zb + 8 + 8 * i), 0u) << i;
  EXPECT_EQ(Get<uint64_t>(z, zb + 88 + 12 * 2 + 16 * 2), 40u + 12 * 4 + 6 * (12 + 16 * 3));
}

// Objects the writer cannot store set status 3 and write nothing.
TEST(SceneFileMeshes, WriterRefusesWhatCannotBeReadBack) {
  testutil::TempFolder folder;
  MeshShape shape;
  shape.nv = 3, shape.nt = 1, shape.nc = 3, shape.uvw = 2;
  const struct {
    const char* name;
    std::function<void(VMSC_Load::TriangleMesh*)> edit;
    int32_t status;
  } cases[] = {
      {"as built", [](VMSC_Load::TriangleMesh*) {}, 0},
      {"8 UVW channels", [](VMSC_Load::TriangleMesh* m) { m->staticSlice->numUVWChannels = 8; }, 0},
      {"9 UVW channels", [](VMSC_Load::TriangleMesh* m) { m->staticSlice->numUVWChannels = 9; }, 3},
      {"negative UVW channels", [](VMSC_Load::TriangleMesh* m) { m->staticSlice->numUVWChannels = -1; }, 3},
      {"negative vertices", [](VMSC_Load::TriangleMesh* m) { m->staticSlice->numVertices = -3; }, 3},
      {"negative corners", [](VMSC_Load::TriangleMesh* m) { m->staticSlice->numCorners = -3; }, 3},
      {"negative triangles", [](VMSC_Load::TriangleMesh* m) { m->staticSlice->numTriangles = -1; }, 3},
      {"negative edge creases", [](VMSC_Load::TriangleMesh* m) { m->staticSlice->numEdgeCreases = -1; }, 3},
      {"negative vertex creases", [](VMSC_Load::TriangleMesh* m) { m->staticSlice->numVertexCreases = -1; }, 3},
      {"triangles without triCorners",
       [](VMSC_Load::TriangleMesh* m) {
         m->staticSlice->Free(m->staticSlice->triCorners);
         m->staticSlice->triCorners = nullptr;
       },
       3},
      {"triangles without triVertices",
       [](VMSC_Load::TriangleMesh* m) {
         m->staticSlice->Free(m->staticSlice->triVertices);
         m->staticSlice->triVertices = nullptr;
       },
       3},
      {"a time slice without positions",
       [](VMSC_Load::TriangleMesh* m) {
         m->timeSlices->Free(m->timeSlices->positions);
         m->timeSlices->positions = nullptr;
       },
       3},
      {"42 three-byte characters fit", [](VMSC_Load::TriangleMesh* m) { std::fill_n(m->name, 42, u'\u20ac'); }, 0},
      {"43 three-byte characters do not",
       [](VMSC_Load::TriangleMesh* m) { std::fill_n(m->assetName, 43, u'\u20ac'); }, 3},
      {"a lone surrogate", [](VMSC_Load::TriangleMesh* m) { m->name[1] = 0xDC00; }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owned<VMSC_Load::TriangleMesh> m(MakeMesh(shape, 7, kPlain, kPlain));
    c.edit(m.get());
    SceneFileWriter w;
    ASSERT_EQ(w.Create(folder.File16("w.vsc").c_str()), 0);
    EXPECT_EQ(w.WriteTriangleMeshChunk(*m), c.status);
    EXPECT_EQ(w.ChunkCount(), c.status ? 0u : 1u);
    if (c.status) {
      EXPECT_EQ(w.position, 36u);
    }
    w.Close();
  }

  // Hair and particle objects with negative counts.
  SceneFileWriter w;
  ASSERT_EQ(w.Create(folder.File16("h.vsc").c_str()), 0);
  Owned<VMSC_Load::FurMesh> hair(new VMSC_Load::FurMesh);
  hair->numSegments = -1;
  EXPECT_EQ(w.WriteFurChunk(*hair), 3);
  SceneFileWriter w2;
  ASSERT_EQ(w2.Create(folder.File16("p.vsc").c_str()), 0);
  Owned<VMSC_Load::SprMesh> particles(new VMSC_Load::SprMesh);
  particles->numParticles = -1;
  EXPECT_EQ(w2.WriteParticlesChunk(*particles), 3);
  EXPECT_EQ(w.ChunkCount() + w2.ChunkCount(), 0u);
  w.Close();
  w2.Close();
}

// Hair and particle objects, two time slices each, with every byte of a
// segment or particle set: the 12 bytes past a segment's stored 100 come
// back zero.
VMSC_Load::FurMesh* MakeHair(int32_t segments, uint64_t seed, const Name& name, const Name& asset) {
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(seed);
  auto* o = new VMSC_Load::FurMesh;
  FillObjectFields(o, g, 2, name, asset);
  o->numSegments = segments;
  RandomBytes(o->hair, sizeof o->hair, g);
  bridgeFurTimeSlice** tail = &o->timeSlices;
  for (int k = 0; k < 2; ++k) {
    auto* t = new VMSC_Load::TimeSliceF;
    *tail = t;
    tail = &t->next;
    t->time0 = float(k);
    t->time1 = float(k) + 0.5f;
    t->segments = static_cast<HairSegment*>(FilledArray(t, sizeof(HairSegment) * uint64_t(segments), g));
  }
  return o;
}

VMSC_Load::SprMesh* MakeParticles(int32_t particles, uint64_t seed, const Name& name, const Name& asset) {
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(seed);
  auto* o = new VMSC_Load::SprMesh;
  FillObjectFields(o, g, 1, name, asset);
  o->numParticles = particles;
  o->clientKey = 99;  // not stored
  bridgeSprTimeSlice** tail = &o->timeSlices;
  for (int k = 0; k < 2; ++k) {
    auto* t = new VMSC_Load::TimeSliceS;
    *tail = t;
    tail = &t->next;
    t->time0 = float(k);
    t->time1 = float(k) + 0.5f;
    t->particles = static_cast<SphereParticle*>(
        t->Allocate(sizeof(SphereParticle) * uint64_t(particles), &t->particleBytes));
    RandomBytes(t->particles, size_t(t->particleBytes), g);
  }
  return o;
}

TEST(SceneFileMeshes, HairAndParticleChainsRoundTrip) {
  testutil::TempFolder folder;
  Owned<VMSC_Load::FurMesh> hair(MakeHair(5, 11, kGrid, kScene));
  hair->next = MakeHair(3, 12, kPlain, kEmpty);
  Owned<VMSC_Load::SprMesh> particles(MakeParticles(4, 13, kInstance, kPlain));
  particles->next = MakeParticles(0, 14, kEmpty, kEmpty);
  const Name* hairNames[2][2] = {{&kGrid, &kScene}, {&kPlain, &kEmpty}};
  const Name* particleNames[2][2] = {{&kInstance, &kPlain}, {&kEmpty, &kEmpty}};

  SceneFileWriter w;
  ASSERT_EQ(w.Create(folder.File16("h.vsc").c_str()), 0);
  // The chains interleave with a mesh: each kind walks past the others.
  ASSERT_EQ(w.WriteFurChunk(*hair), 0);
  ASSERT_EQ(w.WriteFurChunk(*hair->next), 0);
  Owned<VMSC_Load::TriangleMesh> mesh(MakeMesh(MeshShape{}, 15, kPlain, kPlain));
  ASSERT_EQ(w.WriteTriangleMeshChunk(*mesh), 0);
  ASSERT_EQ(w.WriteParticlesChunk(*particles), 0);
  ASSERT_EQ(w.WriteParticlesChunk(*particles->next), 0);
  ASSERT_EQ(w.Finish(), 0);

  SceneFileReader r;
  ASSERT_EQ(r.Open(folder.File("h.vsc")), 0);
  const auto hairs = ReadChains<VMSC_Load::FurMesh>(
      [&](VMSC_Load::FurMesh** c, uint64_t* p) { return r.ReadFurChunk(c, p); });
  ASSERT_EQ(hairs.size(), 1u);
  ASSERT_EQ(ChainLength<bridgeFurMesh>(hairs[0].get()), 2);
  const bridgeFurMesh* a = hair.get();
  const bridgeFurMesh* b = hairs[0].get();
  for (int i = 0; i < 2; ++i, a = a->next, b = b->next) {
    SCOPED_TRACE("hair " + std::to_string(i));
    ExpectSameObjectFields(*a, *b, *hairNames[i][0], *hairNames[i][1]);
    EXPECT_EQ(b->numSegments, a->numSegments);
    EXPECT_EQ(std::memcmp(b->hair, a->hair, sizeof a->hair), 0);
    const bridgeFurTimeSlice* x = a->timeSlices;
    const bridgeFurTimeSlice* y = b->timeSlices;
    for (; x || y; x = x->next, y = y->next) {
      ASSERT_TRUE(x && y);
      EXPECT_EQ(y->time0, x->time0);
      EXPECT_EQ(y->time1, x->time1);
      for (int32_t k = 0; k < a->numSegments; ++k) {
        EXPECT_EQ(std::memcmp(&y->segments[k], &x->segments[k], 100), 0) << k;
        for (uint8_t byte : y->segments[k].reserved) EXPECT_EQ(byte, 0) << k;
      }
    }
  }

  const auto sprs = ReadChains<VMSC_Load::SprMesh>(
      [&](VMSC_Load::SprMesh** c, uint64_t* p) { return r.ReadParticlesChunk(c, p); });
  ASSERT_EQ(sprs.size(), 1u);
  ASSERT_EQ(ChainLength<bridgeSprMesh>(sprs[0].get()), 2);
  const bridgeSprMesh* c = particles.get();
  const bridgeSprMesh* d = sprs[0].get();
  for (int i = 0; i < 2; ++i, c = c->next, d = d->next) {
    SCOPED_TRACE("particles " + std::to_string(i));
    ExpectSameObjectFields(*c, *d, *particleNames[i][0], *particleNames[i][1]);
    EXPECT_EQ(d->numParticles, c->numParticles);
    EXPECT_EQ(d->clientKey, 0u);
    const bridgeSprTimeSlice* x = c->timeSlices;
    const bridgeSprTimeSlice* y = d->timeSlices;
    for (; x || y; x = x->next, y = y->next) {
      ASSERT_TRUE(x && y);
      EXPECT_EQ(y->time0, x->time0);
      EXPECT_EQ(y->time1, x->time1);
      EXPECT_EQ(y->particleBytes, 32u * uint64_t(c->numParticles));
      ExpectSameArray(y->particles, x->particles, x->particleBytes, "particles");
    }
  }

  // The hair layout: samples at 396, blocks of 24 + 100 per segment.
  ASSERT_EQ(r.FindChunk(ChunkKind::Hair, 0), 0);
  std::vector<uint8_t> p;
  ASSERT_EQ(r.ReadPayload(1 << 20, &p), 0);
  EXPECT_EQ(Get<uint64_t>(p, 0), p.size());
  EXPECT_EQ(Get<uint64_t>(p, 16), 396u);
  EXPECT_EQ(Get<uint64_t>(p, 8), 396u + 2 * 36);
  EXPECT_EQ(Get<int32_t>(p, 40), 1);
  EXPECT_EQ(Get<uint64_t>(p, 396 + 72), 24u + 5 * 100);
  EXPECT_EQ(p.size(), 396u + 72 + 2 * (24 + 500));
}

// A file of raw chunks, each (kind, payload), all with one marker.
void WriteChunks(const std::string& path, const std::vector<std::pair<ChunkKind, std::vector<uint8_t>>>& chunks,
                 uint32_t marker = scenefile::kMarker) {
  SceneFileWriter w;
  ASSERT_EQ(w.Create(platform::Utf8ToUtf16(path).c_str()), 0);
  for (const auto& [kind, payload] : chunks) ASSERT_EQ(w.WriteChunk(kind, marker, payload.data(), payload.size()), 0);
  ASSERT_EQ(w.Finish(), 0);
}

// A chain ends at a mesh without a successor or at the first chunk of
// another kind, which stays for the next walk; a file may end a chain too.
TEST(SceneFileMeshes, ChainsEndAtOtherKindsAndTheNextWalkFindsThem) {
  testutil::TempFolder folder;
  MeshShape small;
  small.nv = 3, small.nt = 1, small.nc = 3;
  Owned<VMSC_Load::TriangleMesh> a(MakeMesh(small, 21, kPlain, kPlain));
  Owned<VMSC_Load::TriangleMesh> b(MakeMesh(small, 22, kGrid, kPlain));
  a->next = MakeMesh(small, 23, kEmpty, kEmpty);  // never written: a's has-next word is 1

  // Mesh (has next), map, mesh: two chains. The header counts exactly the
  // three chunks, so a walk that counted the map twice would call the
  // chain too long.
  SceneFileWriter w;
  ASSERT_EQ(w.Create(folder.File16("x.vsc").c_str()), 0);
  ASSERT_EQ(w.WriteTriangleMeshChunk(*a), 0);
  const uint64_t mapAt = w.position;
  const std::vector<uint8_t> map(300, 5);
  ASSERT_EQ(w.WriteChunk(ChunkKind::Texmap, scenefile::kMarker, map.data(), map.size()), 0);
  ASSERT_EQ(w.WriteTriangleMeshChunk(*b), 0);
  ASSERT_EQ(w.Finish(), 0);

  SceneFileReader r;
  ASSERT_EQ(r.Open(folder.File("x.vsc")), 0);
  uint64_t position = 0;
  VMSC_Load::TriangleMesh* chain = nullptr;
  ASSERT_EQ(r.ReadTriangleMeshChunk(&chain, false, &position), 0);
  Owned<VMSC_Load::TriangleMesh> first(chain);
  EXPECT_EQ(ChainLength<bridgeTriangleMesh>(chain), 1);
  EXPECT_EQ(position, mapAt);
  ASSERT_EQ(r.ReadTriangleMeshChunk(&chain, false, &position), 0);
  Owned<VMSC_Load::TriangleMesh> second(chain);
  ExpectSameMesh(*b, *chain, kGrid, kPlain);
  EXPECT_EQ(position, 0u);  // the walk is over
  // The map walk that follows finds its chunk.
  uint64_t mapWalk = 0;
  ASSERT_EQ(r.NextChunkOfKind(ChunkKind::Texmap, &mapWalk), 0);
  EXPECT_EQ(r.HeaderOffset(), mapAt);

  // A walk from the start sees both chains the same way.
  SceneFileReader again;
  ASSERT_EQ(again.Open(folder.File("x.vsc")), 0);
  EXPECT_EQ(ReadMeshChains(again).size(), 2u);

  // A chain whose last mesh claims a successor at the end of the file, and
  // meshes without successors back to back: three chains of one.
  SceneFileWriter v;
  ASSERT_EQ(v.Create(folder.File16("y.vsc").c_str()), 0);
  ASSERT_EQ(v.WriteTriangleMeshChunk(*b), 0);
  ASSERT_EQ(v.WriteTriangleMeshChunk(*b), 0);
  ASSERT_EQ(v.WriteTriangleMeshChunk(*a), 0);
  ASSERT_EQ(v.Finish(), 0);
  SceneFileReader y;
  ASSERT_EQ(y.Open(folder.File("y.vsc")), 0);
  const auto chains = ReadMeshChains(y);
  ASSERT_EQ(chains.size(), 3u);
  for (const auto& c : chains) EXPECT_EQ(ChainLength<bridgeTriangleMesh>(c.get()), 1);
}

// ---------------------------------------------------------------------------
// Hostile payloads, laid out by hand from the payload tables. With `wrap32`
// every byte count is the 32-bit product a naive reader would compute, so a
// count near 2^30 describes a tiny payload that such a reader accepts.

struct MeshSpec {
  uint32_t samples = 1;
  bool hasStatic = true;
  int32_t nv = 4, nc = 6, nt = 2, uvw = 2, nec = 1, nvc = 1;
  bool triVertices = true, triCorners = true, optional = true;
  int32_t blocks = 2;
  int32_t hasNext = 0;
  bool wrap32 = false;
};

uint64_t Sized(const MeshSpec& s, uint64_t per, int64_t count) {
  const uint64_t v = per * uint64_t(std::max<int64_t>(count, 0));
  return s.wrap32 ? uint32_t(v) : v;
}

std::vector<uint8_t> MeshPayload(const MeshSpec& s) {
  const int64_t t = std::max(s.nt, 0);
  const uint64_t arrays[7] = {Sized(s, 12, t),     Sized(s, 16, t),           Sized(s, 12, s.nec),
                              Sized(s, 8, s.nvc),  Sized(s, 4, (t + 31) / 32), Sized(s, 4, t),
                              Sized(s, 4, (3 * t + 31) / 32)};
  const bool stored[7] = {s.triVertices, s.triCorners, s.optional, s.optional, s.optional, s.optional, s.optional};
  uint64_t staticBytes = 88;
  for (int i = 0; i < 7; ++i) staticBytes += stored[i] ? arrays[i] : 0;
  const int32_t nv = s.hasStatic ? s.nv : 0, nc = s.hasStatic ? s.nc : 0;
  const uint64_t positions = Sized(s, 12, nv), normals = Sized(s, 12, nc);
  const uint64_t uvws = Sized(s, 16 * uint64_t(std::max(s.uvw, 0)), nc);
  const uint64_t block = 40 + positions + normals + (s.hasStatic ? uvws : 0);
  const uint64_t samples = Sized(s, 36, s.samples);
  const uint64_t staticAt = 404 + samples;
  const uint64_t firstTime = staticAt + (s.hasStatic ? staticBytes : 0);
  const uint64_t size = firstTime + uint64_t(std::max(s.blocks, 0)) * block;
  std::vector<uint8_t> p(size);
  for (uint64_t i = 404; i < size; ++i) p[i] = uint8_t(i * 7);
  Put<uint64_t>(p, 0, size);
  Put<uint64_t>(p, 8, s.hasStatic ? staticAt : 0);
  Put<uint64_t>(p, 16, s.blocks > 0 ? firstTime : 0);
  Put<uint64_t>(p, 24, s.samples ? 404 : 0);
  Put<uint32_t>(p, 32, s.samples);
  Put<int32_t>(p, 40, s.blocks);
  Put<int32_t>(p, 44, s.hasNext);
  Put<int32_t>(p, 68, 1);  // motion segments
  std::memcpy(p.data() + 148, "hostile", 8);
  if (s.hasStatic) {
    Put<uint64_t>(p, staticAt, staticBytes);
    uint64_t at = 88;
    for (int i = 0; i < 7; ++i) {
      Put<uint64_t>(p, staticAt + 8 + 8 * i, stored[i] ? at : 0);
      at += stored[i] ? arrays[i] : 0;
    }
    const int32_t counts[6] = {s.nv, s.nc, s.nt, s.uvw, s.nec, s.nvc};
    for (int i = 0; i < 6; ++i) Put<int32_t>(p, staticAt + 64 + 4 * i, counts[i]);
  }
  for (int32_t k = 0; k < s.blocks; ++k) {
    const uint64_t b = firstTime + uint64_t(k) * block;
    Put<uint64_t>(p, b, block);
    Put<float>(p, b + 8, float(k));
    Put<float>(p, b + 12, float(k));
    Put<uint64_t>(p, b + 16, 40);
    Put<uint64_t>(p, b + 24, 40 + positions);
    Put<uint64_t>(p, b + 32, 40 + positions + normals);
  }
  return p;
}

using Patch = std::function<void(std::vector<uint8_t>&)>;

uint64_t StaticAt(const std::vector<uint8_t>& p) { return Get<uint64_t>(p, 8); }
uint64_t FirstBlock(const std::vector<uint8_t>& p) { return Get<uint64_t>(p, 16); }

// Each hostile mesh alone and as the second mesh of a chain (so that a
// failure part way must release what was built), read from a file: the
// status, no chain handed out, nothing leaked (ASan).
TEST(SceneFileMeshes, HostileMeshPayloadsAreRefused) {
  testutil::TempFolder folder;
  const auto spec = [](auto edit) {
    MeshSpec s;
    edit(s);
    return s;
  };
  const Patch none = [](std::vector<uint8_t>&) {};
  const int32_t kTwo30 = 1 << 30;
  const struct {
    const char* name;
    MeshSpec spec;
    Patch patch;
    int32_t status;
    uint32_t marker = scenefile::kMarker;
  } cases[] = {
      {"as laid out", MeshSpec{}, none, 0},
      {"as laid out without a static slice", spec([](MeshSpec& s) { s.hasStatic = false; }), none, 0},
      {"9 UVW channels laid out as such", spec([](MeshSpec& s) { s.uvw = 9; }), none, 1},
      {"negative UVW channels", spec([](MeshSpec& s) { s.uvw = -1; }), none, 1},
      {"negative vertices", spec([](MeshSpec& s) { s.nv = -1; }), none, 1},
      {"negative corners", spec([](MeshSpec& s) { s.nc = -6; }), none, 1},
      {"negative triangles", spec([](MeshSpec& s) { s.nt = -2; }), none, 1},
      {"negative edge creases", spec([](MeshSpec& s) { s.nec = -1; }), none, 1},
      {"negative vertex creases", spec([](MeshSpec& s) { s.nvc = -1; }), none, 1},
      {"negative time block count", spec([](MeshSpec& s) { s.blocks = -1; }), none, 1},
      {"triangles without triCorners", spec([](MeshSpec& s) { s.triCorners = false; }), none, 1},
      {"triangles without triVertices", spec([](MeshSpec& s) { s.triVertices = false; }), none, 1},
      {"payload length one more", MeshSpec{}, [](std::vector<uint8_t>& p) { Put<uint64_t>(p, 0, p.size() + 1); }, 1},
      {"payload length one less", MeshSpec{}, [](std::vector<uint8_t>& p) { Put<uint64_t>(p, 0, p.size() - 1); }, 1},
      {"a payload shorter than its header", MeshSpec{},
       [](std::vector<uint8_t>& p) {
         p.resize(300);
         Put<uint64_t>(p, 0, 300);
       },
       1},
      {"bytes after the last block", MeshSpec{},
       [](std::vector<uint8_t>& p) {
         p.resize(p.size() + 16);
         Put<uint64_t>(p, 0, p.size());
       },
       1},
      {"samples offset 0 with samples", MeshSpec{}, [](std::vector<uint8_t>& p) { Put<uint64_t>(p, 24, 0); }, 1},
      {"static block offset past the end", MeshSpec{},
       [](std::vector<uint8_t>& p) { Put<uint64_t>(p, 8, p.size() + 8); }, 1},
      {"static block offset that wraps", MeshSpec{},
       [](std::vector<uint8_t>& p) { Put<uint64_t>(p, 8, ~uint64_t(0) - 7); }, 1},
      {"static block length short", MeshSpec{},
       [](std::vector<uint8_t>& p) { Put<uint64_t>(p, StaticAt(p), Get<uint64_t>(p, StaticAt(p)) - 4); }, 1},
      {"an array out of its place", MeshSpec{},
       [](std::vector<uint8_t>& p) { Put<uint64_t>(p, StaticAt(p) + 24, Get<uint64_t>(p, StaticAt(p) + 24) + 4); }, 1},
      {"time block length 16 more", MeshSpec{},
       [](std::vector<uint8_t>& p) { Put<uint64_t>(p, FirstBlock(p), Get<uint64_t>(p, FirstBlock(p)) + 16); }, 1},
      {"second time block length 12 less", MeshSpec{},
       [](std::vector<uint8_t>& p) {
         const uint64_t b = FirstBlock(p) + Get<uint64_t>(p, FirstBlock(p));
         Put<uint64_t>(p, b, Get<uint64_t>(p, b) - 12);
       },
       1},
      {"normals offset wrong", MeshSpec{},
       [](std::vector<uint8_t>& p) { Put<uint64_t>(p, FirstBlock(p) + 24, 40); }, 1},
      {"first time block past the end", MeshSpec{}, [](std::vector<uint8_t>& p) { Put<uint64_t>(p, 16, p.size()); },
       1},
      {"more time blocks than present", MeshSpec{}, [](std::vector<uint8_t>& p) { Put<int32_t>(p, 40, 3); }, 1},
      {"2^31 time blocks", MeshSpec{}, [](std::vector<uint8_t>& p) { Put<int32_t>(p, 40, INT32_MAX); }, 1},
      {"2^31 samples sized in 32 bits", spec([](MeshSpec& s) { s.samples = 1u << 31, s.wrap32 = true; }), none, 1},
      {"2^30 triangles sized in 32 bits",
       spec([&](MeshSpec& s) { s.nt = kTwo30, s.optional = false, s.wrap32 = true; }), none, 1},
      {"2^30 vertices sized in 32 bits", spec([&](MeshSpec& s) { s.nv = kTwo30, s.wrap32 = true; }), none, 1},
      {"2^30 corners of 8 UVW entries sized in 32 bits",
       spec([&](MeshSpec& s) { s.nc = kTwo30, s.uvw = 8, s.wrap32 = true; }), none, 1},
      {"2^30 edge creases sized in 32 bits", spec([&](MeshSpec& s) { s.nec = kTwo30, s.wrap32 = true; }), none, 1},
      {"a name that is not UTF-8", MeshSpec{}, [](std::vector<uint8_t>& p) { p[149] = 0xC0; }, 1},
      {"an asset name longer than 63 units", MeshSpec{},
       [](std::vector<uint8_t>& p) { std::memset(p.data() + 276, 'a', 127); }, 1},
      {"another marker", MeshSpec{}, none, 3, scenefile::kMarkerSmallLight},
  };
  const std::vector<uint8_t> leader = MeshPayload(spec([](MeshSpec& s) { s.hasNext = 1; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload = MeshPayload(c.spec);
    c.patch(payload);
    for (bool second : {false, true}) {
      SCOPED_TRACE(second ? "after a valid mesh" : "alone");
      const std::string path = folder.File("bad.vsc");
      std::vector<std::pair<ChunkKind, std::vector<uint8_t>>> chunks;
      if (second) chunks.push_back({ChunkKind::TriangleMesh, leader});
      chunks.push_back({ChunkKind::TriangleMesh, payload});
      WriteChunks(path, chunks, c.marker == scenefile::kMarker || second ? scenefile::kMarker : c.marker);
      if (c.marker != scenefile::kMarker && second) {
        // The marker of the second chunk alone.
        std::vector<uint8_t> file = ReadAll(path);
        const uint64_t at = Get<uint64_t>(file, 36 + 24);
        Put<uint32_t>(file, at, c.marker);
        WriteAll(path, file);
      }
      SceneFileReader r;
      ASSERT_EQ(r.Open(path), 0);
      uint64_t position = 0;
      // Not null beforehand: a failing reader must clear it.
      VMSC_Load::TriangleMesh* chain = reinterpret_cast<VMSC_Load::TriangleMesh*>(&position);
      const int32_t s = r.ReadTriangleMeshChunk(&chain, false, &position);
      Owned<VMSC_Load::TriangleMesh> owned(s == 0 ? chain : nullptr);
      EXPECT_EQ(s, c.status);
      if (s != 0) {
        EXPECT_EQ(chain, nullptr);
        EXPECT_EQ(r.status, c.status);
      } else {
        EXPECT_EQ(ChainLength<bridgeTriangleMesh>(chain), second ? 2 : 1);
      }
    }
  }
}

struct ItemSpec {
  int32_t count = 3;
  int32_t blocks = 2;
  uint32_t samples = 1;
  int32_t hasNext = 0;
  bool wrap32 = false;
};

// Hair (kind 8) and particle (kind 7) payloads: the header, samples, then
// blocks of a 24-byte header and `count` items of 100 or 32 bytes.
std::vector<uint8_t> ItemPayload(ChunkKind kind, const ItemSpec& s) {
  const uint64_t head = kind == ChunkKind::Hair ? 396 : 344;
  const uint64_t item = kind == ChunkKind::Hair ? 100 : 32;
  const auto wrap = [&](uint64_t v) { return s.wrap32 ? uint64_t(uint32_t(v)) : v; };
  const uint64_t samples = wrap(36 * uint64_t(s.samples));
  const uint64_t block = 24 + wrap(item * uint64_t(std::max(s.count, 0)));
  const uint64_t first = head + samples;
  const uint64_t size = first + uint64_t(std::max(s.blocks, 0)) * block;
  std::vector<uint8_t> p(size);
  for (uint64_t i = head; i < size; ++i) p[i] = uint8_t(i * 13);
  Put<uint64_t>(p, 0, size);
  Put<uint64_t>(p, 8, s.blocks > 0 ? first : 0);
  Put<uint64_t>(p, 16, s.samples ? head : 0);
  Put<int32_t>(p, 24, s.blocks);
  Put<int32_t>(p, 28, s.count);
  Put<uint32_t>(p, 32, s.samples);
  Put<int32_t>(p, 40, s.hasNext);
  for (int32_t k = 0; k < s.blocks; ++k) {
    Put<uint64_t>(p, first + uint64_t(k) * block, block);
    Put<uint64_t>(p, first + uint64_t(k) * block + 16, 24);
  }
  return p;
}

TEST(SceneFileMeshes, HostileHairAndParticlePayloadsAreRefused) {
  testutil::TempFolder folder;
  const auto spec = [](auto edit) {
    ItemSpec s;
    edit(s);
    return s;
  };
  const Patch none = [](std::vector<uint8_t>&) {};
  for (ChunkKind kind : {ChunkKind::Hair, ChunkKind::Particles}) {
    const bool hair = kind == ChunkKind::Hair;
    SCOPED_TRACE(hair ? "hair" : "particles");
    // A count whose item bytes are a multiple of 2^32.
    const int32_t wraps = hair ? 1 << 30 : 1 << 27;
    const struct {
      const char* name;
      ItemSpec spec;
      Patch patch;
      int32_t status;
    } cases[] = {
        {"as laid out", ItemSpec{}, none, 0},
        {"no items", spec([](ItemSpec& s) { s.count = 0; }), none, 0},
        {"negative count", spec([](ItemSpec& s) { s.count = -1; }), none, 1},
        {"negative time block count", spec([](ItemSpec& s) { s.blocks = -2; }), none, 1},
        {"count sized in 32 bits", spec([&](ItemSpec& s) { s.count = wraps, s.wrap32 = true; }), none, 1},
        {"2^31 samples sized in 32 bits", spec([](ItemSpec& s) { s.samples = 1u << 31, s.wrap32 = true; }), none,
         1},
        {"more time blocks than present", ItemSpec{}, [](std::vector<uint8_t>& p) { Put<int32_t>(p, 24, 3); }, 1},
        {"payload length wrong", ItemSpec{}, [](std::vector<uint8_t>& p) { Put<uint64_t>(p, 0, p.size() - 1); }, 1},
        {"block length wrong", ItemSpec{},
         [](std::vector<uint8_t>& p) {
           const uint64_t first = Get<uint64_t>(p, 8);
           Put<uint64_t>(p, first, Get<uint64_t>(p, first) + 4);
         },
         1},
        {"items offset wrong", ItemSpec{},
         [](std::vector<uint8_t>& p) { Put<uint64_t>(p, Get<uint64_t>(p, 8) + 16, 0); }, 1},
        {"first block offset that wraps", ItemSpec{},
         [](std::vector<uint8_t>& p) { Put<uint64_t>(p, 8, ~uint64_t(0)); }, 1},
        {"a payload shorter than its header", ItemSpec{},
         [](std::vector<uint8_t>& p) {
           p.resize(200);
           Put<uint64_t>(p, 0, 200);
         },
         1},
    };
    const std::vector<uint8_t> leader = ItemPayload(kind, spec([](ItemSpec& s) { s.hasNext = 1; }));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> payload = ItemPayload(kind, c.spec);
      c.patch(payload);
      for (bool second : {false, true}) {
        SCOPED_TRACE(second ? "after a valid object" : "alone");
        std::vector<std::pair<ChunkKind, std::vector<uint8_t>>> chunks;
        if (second) chunks.push_back({kind, leader});
        chunks.push_back({kind, payload});
        WriteChunks(folder.File("bad.vsc"), chunks);
        SceneFileReader r;
        ASSERT_EQ(r.Open(folder.File("bad.vsc")), 0);
        uint64_t position = 0;
        int32_t s;
        int length = 0;
        if (hair) {
          VMSC_Load::FurMesh* chain = nullptr;
          s = r.ReadFurChunk(&chain, &position);
          Owned<VMSC_Load::FurMesh> owned(chain);
          length = ChainLength<bridgeFurMesh>(chain);
        } else {
          VMSC_Load::SprMesh* chain = nullptr;
          s = r.ReadParticlesChunk(&chain, &position);
          Owned<VMSC_Load::SprMesh> owned(chain);
          length = ChainLength<bridgeSprMesh>(chain);
        }
        EXPECT_EQ(s, c.status);
        EXPECT_EQ(length, s ? 0 : second ? 2 : 1);
      }
    }
  }
}

}  // namespace
