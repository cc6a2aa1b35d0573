// A scene exported through the renderer object and fed back by the loader:
// every record kind comes back as it went in, in the loader's order of
// kinds; bad files are refused with their level and a message naming the
// file and the chunk, and the bad record is never handed over.
#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/scene/LibraryStartup.h"
#include "VemoTracer/scene/SceneFileWriter.h"
#include "VemoTracer/util/Random.h"
#include "shared/bridge/VMSC_Load.h"
#include "shared/records/SettingsHelpers.h"
#include "shared/records/TrackOpArray.h"
#include "shared/scenefile/SceneFile.h"
#include "tests/scene/FileBytes.h"
#include "tests/scene/RecordingCallback.h"
#include "tests/scene/SceneSnapshots.h"
#include "tests/scene/fuzz/SceneFileFuzz.h"
#include "tests/util/TempFolder.h"
#include "tests/util/watchdog.h"

namespace {

using filebytes::Get;
using filebytes::Put;
using filebytes::ReadAll;
using filebytes::WriteAll;

using snapshot::Bytes;

template <size_t N>
void SetText(char16_t (&dst)[N], const std::u16string& text, size_t clearUnits = N) {
  std::fill_n(dst, clearUnits, u'\0');
  std::copy(text.begin(), text.end(), dst);
}

void Fill(Xoroshiro128Plus& g, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(g.Next() >> 56);
}

TrackOpRecord* RandomOps(Xoroshiro128Plus& g, uint32_t n) {
  TrackOpRecord* ops = AllocTrackOpArray(n);
  for (uint32_t i = 0; i < n; ++i) Fill(g, &ops[i], sizeof ops[i]);
  return ops;
}

// A volume cache of a few channels over its own arrays.
class TestVolume final : public IPhxCache {
 public:
  TestVolume(std::vector<int32_t> present, Xoroshiro128Plus& g) : present_(std::move(present)) {
    for (int32_t c : present_) {
      data_[c].resize(size_t(res_[0] * res_[1] * res_[2]));
      for (float& v : data_[c]) v = g.NextFloat();
    }
    for (int i = 0; i < 12; ++i) xf_[i] = float(i) * 0.5f - 1.0f;
  }
  const float* GetChannel(int32_t c, int32_t) const override {
    return c >= 0 && c < kPhxChannelCount && !data_[c].empty() ? data_[c].data() : nullptr;
  }
  int32_t HasChannel(int32_t c) const override { return GetChannel(c, 0) != nullptr; }
  void GetGridInfo(int32_t r[3]) const override { std::copy(res_, res_ + 3, r); }
  void GetTransform(float t[12]) const override { std::copy(xf_, xf_ + 12, t); }
  int32_t Reserved1() override { return 0; }
  int32_t Reserved2() override { return 0; }
  int32_t Reserved3() override { return 0; }

 private:
  std::vector<int32_t> present_;
  int32_t res_[3] = {3, 4, 5};
  float xf_[12];
  std::vector<float> data_[kPhxChannelCount];
};

// Everything a host hands the core in the exported frame, and what the
// loader should give back.
struct HostScene {
  explicit HostScene(uint64_t seed) : g(Xoroshiro128Plus::FromHash(seed)), volume({1, 2}, g) {}
  ~HostScene() {
    for (auto* m : meshChains) m->Release();
    for (auto* m : hairChains) m->Release();
    for (auto* m : particleChains) m->Release();
  }

  Xoroshiro128Plus g;
  TestVolume volume;
  std::vector<FileTextureRecord> fileTextures;
  std::vector<MemoryTextureRecord> memoryTextures;
  std::vector<std::vector<uint8_t>> pixels;
  std::vector<std::unique_ptr<TexmapRecord>> maps;
  std::vector<std::unique_ptr<MaterialRecord>> materials;
  std::vector<std::unique_ptr<TempCamera>> cameras;
  std::vector<std::unique_ptr<TempLight>> lights;
  std::vector<VMSC_Load::TriangleMesh*> meshChains;
  std::vector<VMSC_Load::FurMesh*> hairChains;
  std::vector<VMSC_Load::SprMesh*> particleChains;
  // The names the loader should see, in the order of the file.
  std::vector<std::u16string> textureNames, materialNames;
};

void AddTextures(HostScene& s) {
  const std::u16string names[] = {u"brick", u"brick", u"t\u00e9xture \U0001F600"};
  for (int i = 0; i < 3; ++i) {
    FileTextureRecord r{};
    SetText(r.Name, names[i]);
    SetText(r.Path, u"/textures/\u00fcber/wall " + std::u16string(1, char16_t(u'a' + i)) + u".png");
    r.LoadFlags = 0x1234 + i;
    r.Gamma = 2.2f + float(i);
    r.TextureId = i;
    s.fileTextures.push_back(r);
  }
  s.textureNames = {u"brick", u"brick[1]", names[2]};
  for (int32_t type = 0; type < kTexturePixelTypeCount; ++type) {
    MemoryTextureRecord r{};
    SetText(r.Name, u"pixels " + std::u16string(1, char16_t(u'A' + type)));
    r.Width = type == 11 ? 16 : 3 + type;
    r.Height = type == 11 ? 16 : 2;
    r.PixelType = type;
    r.StorageType = 11 - type;
    r.LoadFlags = type;
    r.Gamma = -1.0f;
    r.TextureId = 10 + type;
    s.pixels.emplace_back(size_t(r.Width) * size_t(r.Height) * scenefile::TexelBytes(type));
    Fill(s.g, s.pixels.back().data(), s.pixels.back().size());
    s.memoryTextures.push_back(r);
  }
  for (size_t i = 0; i < s.memoryTextures.size(); ++i) s.memoryTextures[i].Pixels = s.pixels[i].data();
}

void AddMapsAndMaterials(HostScene& s) {
  for (int32_t type = 1; type <= 27; ++type) {
    const TexmapKindInfo* kind = FindTexmapKind(type);
    if (!kind || type == 16) continue;
    auto r = std::make_unique<TexmapRecord>();
    std::memset(static_cast<void*>(r.get()), 0, sizeof(TexmapRecord));
    Fill(s.g, r.get(), kind->length);
    r->type = type;
    r->id = type;
    SetText(r->Name, u"map " + std::u16string(1, char16_t(u'a' + type)), 64);
    s.maps.push_back(std::move(r));
  }
  for (int32_t type = 1; type <= 32; ++type) {
    const MaterialKindInfo* kind = FindMaterialKind(type);
    if (!kind) continue;
    auto r = std::make_unique<MaterialRecord>();
    std::memset(static_cast<void*>(r.get()), 0, sizeof(MaterialRecord));
    Fill(s.g, r.get(), kind->copyLength);
    r->type = type;
    r->id = type;
    // Three materials of one name become Wood, Wood[1] and Wood[2].
    const bool wood = type >= 6 && type <= 8;
    const std::u16string name = wood ? u"Wood" : u"material \u00e4" + std::u16string(1, char16_t(u'a' + type));
    SetText(r->Name, name, 64);
    s.materialNames.push_back(wood ? (type == 6 ? u"Wood" : type == 7 ? u"Wood[1]" : u"Wood[2]") : name);
    if (type == MaterialType::VOLUMETRIC) {
      char16_t* fields = r->Volumetric.Channel_Density;
      for (int k = 0; k < 9; ++k) {
        char16_t* f = fields + 128 * k;
        std::fill_n(f, k == 8 ? 384 : 64, u'\0');  // the ninth is the cache path
        const std::u16string text = u"channel " + std::u16string(1, char16_t(u'0' + k));
        std::copy(text.begin(), text.end(), f);
      }
      r->Volumetric.HasCacheData = 1;
      r->Volumetric.cacheData = &s.volume;
      // A second volumetric material without a cache.
      auto bare = std::make_unique<MaterialRecord>();
      std::memcpy(static_cast<void*>(bare.get()), r.get(), sizeof(MaterialRecord));
      bare->Volumetric.HasCacheData = 0;
      bare->Volumetric.cacheData = nullptr;
      SetText(bare->Name, u"fog", 64);
      s.materials.push_back(std::move(r));
      s.materials.push_back(std::move(bare));
      s.materialNames.push_back(u"fog");
      continue;
    }
    s.materials.push_back(std::move(r));
  }
}

void AddCamerasAndLights(HostScene& s) {
  for (int32_t type = 1; type <= 5; ++type) {
    auto c = std::make_unique<TempCamera>();
    Fill(s.g, &c->Desc, CameraDescLength(type));
    c->Desc.Kind = type;
    c->CameraId = type - 1;
    c->NumTransformOps = 1 + type % 3;
    c->TransformOps = RandomOps(s.g, c->NumTransformOps);
    c->NumTargetOps = type % 2;
    c->TargetOps = RandomOps(s.g, c->NumTargetOps);
    c->HasTargetOps = type % 2;
    c->TargetAxis = type;
    c->NumFocusOps = 2;
    c->FocusOps = RandomOps(s.g, 2);
    c->HasFocusOps = 1;
    Fill(s.g, c->Position, 12);
    SetText(c->Name, u"camera " + std::u16string(1, char16_t(u'0' + type)));
    s.cameras.push_back(std::move(c));
  }
  const int32_t kinds[] = {1, 2, 3, 4, 5, 6, 8, 9};
  for (int32_t kind : kinds) {
    auto l = std::make_unique<TempLight>();
    Fill(s.g, &l->Desc, LightDescLength(kind));
    l->Desc.Kind = kind;
    const int32_t pathAt = kind == 1 ? 1748 : kind == 2 ? 1752 : kind == 3 ? 1888 : kind == 6 ? 1880 : kind == 8 ? 3072 : 0;
    if (pathAt) {
      auto* path = reinterpret_cast<char16_t*>(reinterpret_cast<uint8_t*>(&l->Desc) + pathAt);
      std::fill_n(path, 384, u'\0');
      const std::u16string text = u"/ies/lamp \u00df.ies";
      std::copy(text.begin(), text.end(), path);
    }
    l->NumTransformOps = uint32_t(kind % 3);
    l->TransformOps = RandomOps(s.g, l->NumTransformOps);
    l->LightId = 100 + kind;
    l->OracleCamera = kind % 2;
    SetText(l->Name, u"light " + std::u16string(1, char16_t(u'0' + kind)));
    SetText(l->SecondName, u"group");
    s.lights.push_back(std::move(l));
  }
}

template <class Slice>
void* Take(Slice* slice, uint64_t bytes, Xoroshiro128Plus& g) {
  void* p = slice->Allocate(bytes);
  Fill(g, p, size_t(bytes));
  return p;
}

VMSC_Load::TriangleMesh* MakeMesh(Xoroshiro128Plus& g, int32_t index, bool withStatic, int32_t uvw) {
  auto* m = new VMSC_Load::TriangleMesh;
  m->objectId = index;
  m->geometryId = withStatic ? index : 0;
  m->instanceId = 500 + index;
  m->objectValue = index * 3;
  m->motionSegments = 2;
  m->objectColor[1] = 0.5f;
  m->objectParams[2] = 7.0f;
  Fill(g, m->subdivision, sizeof m->subdivision);
  SetText(m->name, u"mesh \u00f6" + std::u16string(1, char16_t(u'0' + index)));
  SetText(m->assetName, u"asset");
  m->clientKey = 0x1000 + uint64_t(index);
  m->AdoptTransformSamples(VMSC_Load::AllocateTransformSamples(3));
  for (uint32_t i = 0; i < 3; ++i) Fill(g, &m->transformSamples[i], 40);
  int32_t vertices = 0, corners = 0;
  if (withStatic) {
    auto* s = new VMSC_Load::StaticSliceT;
    const int32_t t = 40 + index;
    s->numTriangles = t;
    s->numVertices = t + 2;
    s->numCorners = 3 * t;
    s->numUVWChannels = uvw;
    s->numEdgeCreases = 5;
    s->numVertexCreases = 4;
    s->triVertices = static_cast<int32_t*>(Take(s, 12ull * t, g));
    s->triCorners = static_cast<int32_t*>(Take(s, 16ull * t, g));
    s->edgeCreases = static_cast<EdgeCreaseRecord*>(Take(s, 12ull * 5, g));
    s->vertexCreases = static_cast<VertexCreaseRecord*>(Take(s, 8ull * 4, g));
    s->triangleBits = static_cast<uint32_t*>(Take(s, 4ull * ((t + 31) / 32), g));
    s->smoothingGroups = static_cast<uint32_t*>(Take(s, 4ull * t, g));
    s->edgeVisibility = static_cast<uint32_t*>(Take(s, 4ull * ((3 * t + 31) / 32), g));
    m->staticSlice = s;
    vertices = s->numVertices;
    corners = s->numCorners;
  }
  bridgeTimeSlice** link = &m->timeSlices;
  for (int k = 0; k < 2; ++k) {
    auto* t = new VMSC_Load::TimeSliceT;
    t->time0 = 0.25f * float(k);
    t->time1 = t->time0 + 0.25f;
    t->positions = static_cast<float*>(Take(t, 16ull * vertices, g));
    for (int32_t v = 0; v < vertices; ++v) t->positions[4 * v + 3] = 1.0f;
    t->corners = static_cast<CornerRecord*>(t->Allocate(sizeof(CornerRecord) * uint64_t(corners)));
    if (corners) std::memset(static_cast<void*>(t->corners), 0, sizeof(CornerRecord) * size_t(corners));
    for (int32_t c = 0; c < corners; ++c) {
      Fill(g, &t->corners[c], 12);
      t->corners[c].normal[3] = 1.0f;
      Fill(g, t->corners[c].uvw, 16 * size_t(uvw));
    }
    *link = t;
    link = &t->next;
  }
  return m;
}

void AddGeometry(HostScene& s) {
  VMSC_Load::TriangleMesh* chain = MakeMesh(s.g, 1, true, 8);
  chain->next = MakeMesh(s.g, 2, true, 3);
  chain->next->next = MakeMesh(s.g, 3, true, 0);
  s.meshChains.push_back(chain);
  s.meshChains.push_back(MakeMesh(s.g, 4, false, 0));  // an instance

  VMSC_Load::FurMesh* hair = nullptr;
  VMSC_Load::FurMesh** hairLink = &hair;
  VMSC_Load::SprMesh* parts = nullptr;
  VMSC_Load::SprMesh** partLink = &parts;
  for (int i = 0; i < 2; ++i) {
    auto* f = new VMSC_Load::FurMesh;
    f->numSegments = 7 + i;
    Fill(s.g, f->hair, sizeof f->hair);
    f->objectId = 20 + i;
    SetText(f->name, u"hair " + std::u16string(1, char16_t(u'0' + i)));
    f->AdoptTransformSamples(VMSC_Load::AllocateTransformSamples(1));
    Fill(s.g, f->transformSamples, 40);
    bridgeFurTimeSlice** tl = &f->timeSlices;
    for (int k = 0; k < 2; ++k) {
      auto* t = new VMSC_Load::TimeSliceF;
      t->time0 = float(k);
      t->segments = static_cast<HairSegment*>(t->Allocate(sizeof(HairSegment) * size_t(f->numSegments)));
      std::memset(static_cast<void*>(t->segments), 0, sizeof(HairSegment) * size_t(f->numSegments));
      for (int32_t j = 0; j < f->numSegments; ++j) Fill(s.g, &t->segments[j], scenefile::kStoredHairSegmentBytes);
      *tl = t;
      tl = &t->next;
    }
    *hairLink = f;
    hairLink = reinterpret_cast<VMSC_Load::FurMesh**>(&f->next);

    auto* p = new VMSC_Load::SprMesh;
    p->numParticles = 11 + i;
    p->objectId = 30 + i;
    SetText(p->name, u"dust " + std::u16string(1, char16_t(u'0' + i)));
    bridgeSprTimeSlice** pl = &p->timeSlices;
    for (int k = 0; k < 2; ++k) {
      auto* t = new VMSC_Load::TimeSliceS;
      t->time1 = float(k);
      t->particles = static_cast<SphereParticle*>(t->Allocate(sizeof(SphereParticle) * size_t(p->numParticles),
                                                              &t->particleBytes));
      Fill(s.g, t->particles, sizeof(SphereParticle) * size_t(p->numParticles));
      *pl = t;
      pl = &t->next;
    }
    *partLink = p;
    partLink = reinterpret_cast<VMSC_Load::SprMesh**>(&p->next);
  }
  s.hairChains.push_back(hair);
  s.particleChains.push_back(parts);
}


// A scene file taken apart into its chunks (payloads decompressed) and put
// together again, so that tests can change what a payload says.
struct Chunk {
  uint32_t marker;
  uint32_t kind;
  Bytes payload;
  bool stored = false;  // payload is the stored bytes as they are
};

std::vector<Chunk> Decode(const std::vector<uint8_t>& file) {
  std::vector<Chunk> out;
  scenefile::SceneFileReader r;
  EXPECT_EQ(r.OpenMemory(file.data(), file.size()), 0);
  for (uint64_t at = 0;;) {
    if (r.ReadChunkHeader(at) != 0) break;
    Chunk c{r.Header().marker, r.Header().kind, {}};
    EXPECT_EQ(r.ReadPayload(uint64_t(1) << 32, &c.payload), 0);
    out.push_back(std::move(c));
    if (r.NextChunk(&at) != 0 || at == 0) break;
  }
  return out;
}

std::vector<uint8_t> Encode(const std::vector<Chunk>& chunks, uint32_t version = 103) {
  std::vector<uint8_t> file(36);
  std::memcpy(file.data(), scenefile::kMagic, 16);
  Put<uint32_t>(file, 16, version);
  Put<uint64_t>(file, 20, chunks.size());
  Put<uint64_t>(file, 28, 36);
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::vector<uint8_t> packed = chunks[i].payload;
    if (!chunks[i].stored) {
      EXPECT_EQ(scenefile::Compress(chunks[i].payload.data(), chunks[i].payload.size(), &packed), 0);
    }
    scenefile::ChunkHeader h{chunks[i].marker, chunks[i].kind, 1, 32, packed.size(), 0};
    if (i + 1 < chunks.size()) h.next = file.size() + 32 + packed.size();
    const auto* hb = reinterpret_cast<const uint8_t*>(&h);
    file.insert(file.end(), hb, hb + sizeof h);
    file.insert(file.end(), packed.begin(), packed.end());
  }
  return file;
}

// The payload of the n-th chunk of a kind.
Bytes& PayloadOf(std::vector<Chunk>& chunks, scenefile::ChunkKind kind, int n = 0) {
  for (Chunk& c : chunks)
    if (c.kind == uint32_t(kind) && n-- == 0) return c.payload;
  ADD_FAILURE() << "no chunk of kind " << uint32_t(kind);
  static Bytes none(4096);
  return none;
}

class SceneExportLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { core = VemoCoreStartup(); }
  static void TearDownTestSuite() { VemoCoreShutdown(); }
  void TearDown() override { core->GetLog()->SetCallback(nullptr); }

  // Settings of an export-only frame into the test's folder.
  std::unique_ptr<RenderSettings> ExportSettings() {
    auto s = std::make_unique<RenderSettings>();
    ClearSettingsCurves(*s);
    InitRenderSettings(*s);
    s->ImageSizeX = 64;
    s->ImageSizeY = 48;
    s->ExportScene = 1;
    s->ExportOnly = 1;
    s->FrameNumber = 7;
    SetText(s->ExportPath, platform::Utf8ToUtf16(folder.Path()));
    SetText(s->OutputName, u"scene");
    SetText(s->CachePath, platform::Utf8ToUtf16(folder.Path() + "/cache/"));
    s->NumChannels = 2;
    SetText(s->Channels[0].name, u"beauty \u00e9");
    SetText(s->Channels[1].TypeLabel, u"RGBA");
    SetText(s->ToneOperator.LUTPath, u"/luts/film \u00fc.cube");
    s->MaxIterations = 77;
    return s;
  }

  // Exports the whole host scene, adding its kinds in a mixed order.
  int32_t Export(HostScene& h, const RenderSettings& settings) {
    int32_t level = core->BeginFrame(&settings, &callback, false);
    auto fold = [&](int32_t l) { level = std::max(level, l); };
    fold(core->AddTriangleMesh(h.meshChains[0], &callback));
    for (auto& m : h.materials) fold(core->AddMaterial(m.get()));
    for (auto& c : h.cameras) fold(core->AddCamera(c.get()));
    for (auto& t : h.memoryTextures) fold(core->AddMemoryTexture(&t, &callback));
    for (auto& m : h.maps) fold(core->AddTexmap(m.get()));
    fold(core->AddFurMesh(h.hairChains[0], &callback));
    for (auto& t : h.fileTextures) fold(core->AddFileTexture(&t, &callback));
    for (auto& l : h.lights) fold(core->AddLight(l.get()));
    fold(core->AddSphereParticles(h.particleChains[0], &callback));
    fold(core->AddTriangleMesh(h.meshChains[1], &callback));
    fold(core->EndScene());
    fold(core->EndFrame(&callback));
    return level;
  }

  // Every kind of the host scene, exported.
  int32_t ExportWholeScene(HostScene& h, const RenderSettings& settings) {
    AddTextures(h);
    AddMapsAndMaterials(h);
    AddCamerasAndLights(h);
    AddGeometry(h);
    return Export(h, settings);
  }

  std::string File() const { return folder.File("scene.vemo"); }

  // The errors and warnings reported so far, for failure messages.
  std::string Problems() {
    std::string out;
    for (const auto& r : callback.Reports())
      if (r.kind < 2) out += platform::Utf16ToUtf8(r.text);
    return out;
  }

  bool Reported(const std::u16string& piece, int kind) {
    for (const auto& r : callback.Reports())
      if (r.kind == kind && r.text.find(piece) != std::u16string::npos) return true;
    return false;
  }

  static IVemoTracer* core;
  testutil::TempFolder folder;
  RecordingCallback callback;
};

IVemoTracer* SceneExportLoad::core = nullptr;

TEST_F(SceneExportLoad, EveryRecordKindComesBackInTheLoadersOrder) {
  HostScene h(7);
  auto settings = ExportSettings();
  ASSERT_EQ(ExportWholeScene(h, *settings), 0) << Problems();
  EXPECT_TRUE(Reported(u"Export scene to ", 2));

  auto caller = std::make_unique<RenderSettings>();
  ClearSettingsCurves(*caller);
  InitRenderSettings(*caller);
  caller->ImageSizeX = 123;  // the caller's per-run fields stay
  RecordingTracer loaded;
  const std::u16string path = platform::Utf8ToUtf16(File());
  ASSERT_EQ(scenefile::LoadSceneFile(loaded, path.c_str(), caller.get(), &callback), 0);

  std::vector<std::string> expected = {"BeginFrame"};
  auto repeat = [&](const char* call, size_t n) { expected.insert(expected.end(), n, call); };
  repeat("AddFileTexture", h.fileTextures.size());
  repeat("AddMemoryTexture", h.memoryTextures.size());
  repeat("AddTexmap", h.maps.size());
  repeat("AddMaterial", h.materials.size());
  repeat("AddCamera", h.cameras.size());
  repeat("AddLight", h.lights.size());
  repeat("BeginGeometry", 1);
  repeat("AddTriangleMesh", 2);
  repeat("AddFurMesh", 1);
  repeat("AddSphereParticles", 1);
  EXPECT_EQ(loaded.calls, expected);
  EXPECT_EQ(h.maps.size(), 26u);
  EXPECT_EQ(h.materials.size(), 31u);  // 30 types and a second volumetric one

  // Settings: the stored part as exported, over the caller's record.
  ASSERT_TRUE(loaded.settings);
  EXPECT_EQ(loaded.settings->ImageSizeX, 123);
  EXPECT_EQ(loaded.settings->MaxIterations, 77);
  EXPECT_EQ(std::memcmp(&loaded.settings->ToneOperator, &settings->ToneOperator, sizeof(ToneSettings)), 0);
  EXPECT_EQ(std::memcmp(loaded.settings->Channels, settings->Channels, sizeof settings->Channels), 0);

  for (size_t i = 0; i < h.fileTextures.size(); ++i) {
    const FileTextureRecord& a = h.fileTextures[i];
    const FileTextureRecord& b = loaded.fileTextures[i];
    EXPECT_EQ(std::u16string(b.Name), h.textureNames[i]);
    EXPECT_EQ(std::u16string(b.Path), std::u16string(a.Path));
    EXPECT_EQ(b.LoadFlags, a.LoadFlags);
    EXPECT_EQ(b.Gamma, a.Gamma);
    EXPECT_EQ(b.TextureId, a.TextureId);
  }
  for (size_t i = 0; i < h.memoryTextures.size(); ++i) {
    const MemoryTextureRecord& a = h.memoryTextures[i];
    const MemoryTextureRecord& b = loaded.memoryTextures[i].record;
    EXPECT_EQ(std::u16string(b.Name), std::u16string(a.Name));
    EXPECT_EQ(std::make_tuple(b.Width, b.Height, b.PixelType, b.StorageType, b.LoadFlags, b.TextureId),
              std::make_tuple(a.Width, a.Height, a.PixelType, a.StorageType, a.LoadFlags, a.TextureId));
    EXPECT_EQ(loaded.memoryTextures[i].pixels, h.pixels[i]) << "pixel type " << a.PixelType;
  }
  for (size_t i = 0; i < h.maps.size(); ++i) {
    const TexmapKindInfo* kind = FindTexmapKind(h.maps[i]->type);
    const Bytes& b = loaded.maps[i];
    EXPECT_EQ(std::memcmp(b.data(), h.maps[i].get(), kind->length), 0) << "map kind " << kind->type;
    EXPECT_TRUE(std::all_of(b.begin() + kind->length, b.end(), [](uint8_t v) { return v == 0; }))
        << "map kind " << kind->type;
  }
  for (size_t i = 0; i < h.materials.size(); ++i) {
    const MaterialRecord& a = *h.materials[i];
    const MaterialKindInfo* kind = FindMaterialKind(a.type);
    const Bytes& b = loaded.materials[i];
    MaterialRecord expect;
    std::memcpy(static_cast<void*>(&expect), &a, sizeof expect);
    SetText(expect.Name, h.materialNames[i], 64);
    EXPECT_EQ(std::memcmp(b.data(), &expect, kind->copyLength), 0) << "material type " << a.type;
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(b.data() + 12)), h.materialNames[i]);
  }
  ASSERT_EQ(loaded.volumes.size(), 1u);
  EXPECT_EQ(loaded.volumes[0], snapshot::Of(h.volume));
  for (size_t i = 0; i < h.cameras.size(); ++i)
    EXPECT_EQ(loaded.cameras[i], snapshot::Of(*h.cameras[i])) << "camera type " << i + 1;
  for (size_t i = 0; i < h.lights.size(); ++i)
    EXPECT_EQ(loaded.lights[i], snapshot::Of(*h.lights[i])) << "light kind " << h.lights[i]->Desc.Kind;
  ASSERT_EQ(loaded.meshes.size(), 2u);
  EXPECT_EQ(loaded.meshes[0], snapshot::Chain(h.meshChains[0]));
  EXPECT_EQ(loaded.meshes[0].size(), 3u);
  EXPECT_EQ(loaded.meshes[1], snapshot::Chain(h.meshChains[1]));
  EXPECT_EQ(loaded.hair, std::vector<std::vector<Bytes>>{snapshot::Chain(h.hairChains[0])});
  EXPECT_EQ(loaded.particles, std::vector<std::vector<Bytes>>{snapshot::Chain(h.particleChains[0])});
  EXPECT_TRUE(loaded.mattesMatch);
}

TEST_F(SceneExportLoad, EdgeCasesOfExportAndLoad) {
  auto settings = ExportSettings();
  const std::u16string file = platform::Utf8ToUtf16(File());
  auto load = [&](RecordingTracer& into) { return scenefile::LoadSceneFile(into, file.c_str(), nullptr, &callback); };

  // An empty scene is its settings chunk alone.
  ASSERT_EQ(core->BeginFrame(settings.get(), &callback, false), 0);
  EXPECT_EQ(core->EndScene(), 0);
  EXPECT_EQ(core->EndFrame(&callback), 0);
  {
    scenefile::SceneFileReader r;
    ASSERT_EQ(r.Open(File()), 0);
    EXPECT_EQ(r.ChunkCount(), 1u);
    RecordingTracer t;
    EXPECT_EQ(load(t), 0);
    EXPECT_EQ(t.calls, (std::vector<std::string>{"BeginFrame", "BeginGeometry"}));
    // The renderer object loads through the same procedure, into itself.
    auto caller = ExportSettings();
    caller->ExportScene = 0;
    EXPECT_EQ(core->LoadSceneFile(file.c_str(), caller.get(), &callback), 0);
    EXPECT_EQ(gSettings.MaxIterations, 77);
    EXPECT_EQ(core->EndFrame(&callback), 0);
    EXPECT_EQ(core->LoadSceneFile(nullptr, caller.get(), &callback), 3);
    const std::u16string missing = platform::Utf8ToUtf16(folder.File("missing.vemo"));
    EXPECT_EQ(core->LoadSceneFile(missing.c_str(), caller.get(), &callback), 3);
    EXPECT_TRUE(Reported(u"Cannot load scene file " + missing + u": the file cannot be read", 0));
  }

  // A mesh whose first object has no triangles is not exported; a map that
  // only the host can evaluate and a name too long for its field make the
  // export fail as an error of the frame, and the file is refused.
  {
    Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(1);
    VMSC_Load::TriangleMesh* empty = MakeMesh(g, 1, true, 0);
    empty->staticSlice->numTriangles = 0;
    ASSERT_EQ(core->BeginFrame(settings.get(), &callback, false), 0);
    EXPECT_EQ(core->AddTriangleMesh(empty, &callback), 0);
    EXPECT_EQ(core->EndScene(), 0);
    EXPECT_EQ(core->EndFrame(&callback), 0);
    empty->Release();
    EXPECT_EQ(Decode(ReadAll(File())).size(), 1u);
  }
  auto failedExport = [&](const std::function<void()>& add) {
    ASSERT_EQ(core->BeginFrame(settings.get(), &callback, false), 0);
    add();
    EXPECT_EQ(core->EndScene(), 0);
    EXPECT_EQ(core->EndFrame(&callback), 2);
    EXPECT_TRUE(Reported(u"Vemo Core Renderer: Couldnot export scene [invalide data]", 0));
    RecordingTracer t;
    EXPECT_EQ(load(t), 2);
    EXPECT_TRUE(t.calls.empty());
  };
  failedExport([&] {
    auto map = std::make_unique<TexmapRecord>();
    std::memset(static_cast<void*>(map.get()), 0, sizeof(TexmapRecord));
    map->type = 16;
    EXPECT_EQ(core->AddTexmap(map.get()), 0);
  });
  failedExport([&] {
    FileTextureRecord r{};
    SetText(r.Name, std::u16string(50, u'\u20ac'));  // 150 bytes of UTF-8
    EXPECT_EQ(core->AddFileTexture(&r, &callback), 0);
  });

  // Files put together by hand.
  HostScene h(3);
  AddMapsAndMaterials(h);
  ASSERT_EQ(core->BeginFrame(settings.get(), &callback, false), 0);
  for (auto& m : h.maps) core->AddTexmap(m.get());
  FileTextureRecord tex{};
  SetText(tex.Name, u"t");
  core->AddFileTexture(&tex, &callback);
  core->AddMaterial(h.materials[0].get());
  auto camera = std::make_unique<TempCamera>();
  camera->Desc.Kind = 1;
  core->AddCamera(camera.get());
  EXPECT_EQ(core->EndScene(), 0);
  EXPECT_EQ(core->EndFrame(&callback), 0);
  const std::vector<Chunk> parts = Decode(ReadAll(File()));
  auto withoutKind = [&](uint32_t kind) {
    std::vector<Chunk> out;
    for (const Chunk& c : parts)
      if (c.kind != kind) out.push_back(c);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    int32_t level;
    std::vector<std::string> calls;
  };
  std::vector<std::string> allButCamera = {"BeginFrame", "AddFileTexture"};
  allButCamera.insert(allButCamera.end(), h.maps.size(), "AddTexmap");
  allButCamera.push_back("AddMaterial");
  std::vector<std::string> all = allButCamera;
  all.push_back("AddCamera");
  all.push_back("BeginGeometry");
  const Case cases[] = {
      {"as written", Encode(parts), 0, all},
      {"version 102", Encode(parts, 102), 0, all},
      {"version 104", Encode(parts, 104), 2, {}},
      {"no settings", Encode(withoutKind(1)), 3, {}},
      {"a camera without its transforms", Encode(withoutKind(3)), 2, allButCamera},
  };
  for (const Case& c : cases) {
    WriteAll(File(), c.file);
    RecordingTracer t;
    EXPECT_EQ(load(t), c.level) << c.what;
    EXPECT_EQ(t.calls, c.calls) << c.what;
  }
}

// Files changed after the export are refused with their level and a message
// naming the file and the chunk; the bad record is not handed over and the
// kinds after it are not read.
TEST_F(SceneExportLoad, HostileFilesAreRefusedWithTheirLevel) {
  HostScene h(11);
  auto settings = ExportSettings();
  ASSERT_EQ(ExportWholeScene(h, *settings), 0) << Problems();
  const std::vector<uint8_t> file = ReadAll(File());
  const std::vector<Chunk> clean = Decode(file);
  using K = scenefile::ChunkKind;
  struct Case {
    const char* what;
    std::function<void(std::vector<Chunk>&)> change;
    int32_t level;
    const char* add;  // the Add of the bad record's kind
    int32_t handed;   // how many records of the kind come before it
  };
  const Case cases[] = {
      {"mesh length field", [](auto& c) { Put<uint64_t>(PayloadOf(c, K::TriangleMesh), 0, 7); }, 2, "AddTriangleMesh", 0},
      {"negative vertex count",
       [&](auto& c) {
         Bytes& p = PayloadOf(c, K::TriangleMesh);
         Put<int32_t>(p, Get<uint64_t>(p, 8) + 64, -1);
       },
       2, "AddTriangleMesh", 0},
      {"nine UVW channels",
       [&](auto& c) {
         Bytes& p = PayloadOf(c, K::TriangleMesh);
         Put<int32_t>(p, Get<uint64_t>(p, 8) + 76, 9);
       },
       2, "AddTriangleMesh", 0},
      {"pixel type 12", [](auto& c) { Put<int32_t>(PayloadOf(c, K::MemoryTexture), 32, 12); }, 2, "AddMemoryTexture", 0},
      {"width x height overflow",
       [](auto& c) {
         Put<int32_t>(PayloadOf(c, K::MemoryTexture), 8, 0x40000000);
         Put<int32_t>(PayloadOf(c, K::MemoryTexture), 12, 0x40000000);
       },
       2, "AddMemoryTexture", 0},
      {"negative width", [](auto& c) { Put<int32_t>(PayloadOf(c, K::MemoryTexture), 8, -3); }, 2, "AddMemoryTexture", 0},
      {"camera samples past the payload", [](auto& c) { Put<uint32_t>(PayloadOf(c, K::CameraTransforms), 16, 1000000); },
       2, "AddCamera", 0},
      {"light of kind 1 with marker 100",
       [](auto& c) {
         for (Chunk& x : c)
           if (x.kind == 9 && Get<int32_t>(x.payload, 0) == 1) x.marker = 100;
       },
       2, "AddLight", 0},
      {"material payload of the wrong size", [](auto& c) { PayloadOf(c, K::Material).resize(100); }, 2, "AddMaterial", 0},
      {"volume channel past its data",
       [](auto& c) { Put<uint64_t>(PayloadOf(c, K::VolumeCache), 72 + 8, uint64_t(1) << 40); }, 2, "AddMaterial",
       23},
      {"hair segment count past the payload", [](auto& c) { Put<int32_t>(PayloadOf(c, K::Hair), 28, 1 << 28); }, 2,
       "AddFurMesh", 0},
      {"particle count negative", [](auto& c) { Put<int32_t>(PayloadOf(c, K::Particles), 28, -1); }, 2,
       "AddSphereParticles", 0},
      {"map payload of the wrong size", [](auto& c) { PayloadOf(c, K::Texmap).push_back(0); }, 2, "AddTexmap", 0},
      {"frame without a content size",
       [](auto& c) {
         for (Chunk& x : c) {
           if (x.kind != uint32_t(K::Texmap)) continue;
           ZSTD_CCtx* z = ZSTD_createCCtx();
           ZSTD_CCtx_setParameter(z, ZSTD_c_contentSizeFlag, 0);
           Bytes out(ZSTD_compressBound(x.payload.size()));
           ZSTD_outBuffer o{out.data(), out.size(), 0};
           ZSTD_inBuffer in{x.payload.data(), x.payload.size(), 0};
           ZSTD_compressStream2(z, &o, &in, ZSTD_e_end);  // no pledged size: none recorded
           ZSTD_freeCCtx(z);
           out.resize(o.pos);
           x.payload = out;
           x.stored = true;
           break;
         }
       },
       2, "AddTexmap", 0},
  };
  const std::u16string hostile = platform::Utf8ToUtf16(folder.File("hostile.vemo"));
  for (const Case& c : cases) {
    std::vector<Chunk> chunks = clean;
    c.change(chunks);
    WriteAll(folder.File("hostile.vemo"), Encode(chunks));
    RecordingTracer t;
    const int32_t level = test_support::RunWithDeadline(c.what, [&] {
      return scenefile::LoadSceneFile(t, hostile.c_str(), nullptr, &callback);
    });
    EXPECT_EQ(level, c.level) << c.what;
    EXPECT_EQ(t.Count(c.add), c.handed) << c.what;
    EXPECT_TRUE(Reported(u"Cannot load scene file " + hostile + u": ", 0)) << c.what;
    EXPECT_TRUE(Reported(u"(chunk ", 0)) << c.what;
  }

  // Settings read from a file are bounded to what their tables hold.
  {
    std::vector<Chunk> chunks = clean;
    Put<int32_t>(PayloadOf(chunks, K::Settings), offsetof(RenderSettings, NumChannels), 40);
    WriteAll(folder.File("hostile.vemo"), Encode(chunks));
    RecordingTracer t;
    EXPECT_EQ(scenefile::LoadSceneFile(t, hostile.c_str(), nullptr, &callback), 0);
    EXPECT_EQ(t.settings->NumChannels, 32);
  }

  // A file cut anywhere, at a chunk boundary too, is refused.
  uint64_t boundary = 36;
  for (const Chunk& c : clean) {
    for (uint64_t cut : {boundary, boundary + 17, boundary + 40}) {
      WriteAll(folder.File("hostile.vemo"), std::vector<uint8_t>(file.begin(), file.begin() + long(cut)));
      RecordingTracer t;
      EXPECT_GE(scenefile::LoadSceneFile(t, hostile.c_str(), nullptr, &callback), 2) << "cut at " << cut;
    }
    std::vector<uint8_t> packed;
    scenefile::Compress(c.payload.data(), c.payload.size(), &packed);
    boundary += 32 + packed.size();
  }
  ASSERT_EQ(boundary, file.size());
}

// The fuzz target's seeds, and mutations of their payloads that keep the
// frames valid so that they reach the record checks, load without a fault.
// With VEMO_FUZZ_SEED_DIR set the seeds are written there for libFuzzer.
TEST_F(SceneExportLoad, FuzzSeedsAndTheirMutationsLoadSafely) {
  HostScene h(5);
  auto settings = ExportSettings();
  ASSERT_EQ(ExportWholeScene(h, *settings), 0) << Problems();
  const std::vector<uint8_t> file = ReadAll(File());
  const std::vector<Chunk> clean = Decode(file);
  std::vector<std::vector<uint8_t>> seeds = {file};
  for (uint32_t kind = 2; kind <= 13; ++kind) {
    std::vector<Chunk> one = {clean[0]};
    for (const Chunk& c : clean)
      if (c.kind == kind || (kind == 2 && c.kind == 3) || (kind == 9 && c.kind == 10) || (kind == 5 && c.kind == 13))
        one.push_back(c);
    if (one.size() > 1 && kind != 3 && kind != 10 && kind != 13) seeds.push_back(Encode(one));
  }
  if (const char* dir = std::getenv("VEMO_FUZZ_SEED_DIR")) {
    std::filesystem::create_directories(dir);
    for (size_t i = 0; i < seeds.size(); ++i) WriteAll(std::string(dir) + "/seed" + std::to_string(i), seeds[i]);
  }
  test_support::RunWithDeadline("fuzz seeds", [&] {
    for (const auto& seed : seeds) SceneFileFuzzOne(seed.data(), seed.size());
    Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(99);
    const int32_t interesting[] = {0, -1, 1, 8, 9, 32, 33, 0x7fffffff, int32_t(0x80000000), 1 << 20, 1 << 30};
    // Each base once with its payloads as stored, so that a mutation only
    // compresses the chunk it changed.
    std::vector<std::vector<Chunk>> plain, stored;
    for (const auto& seed : seeds) {
      plain.push_back(Decode(seed));
      stored.push_back(plain.back());
      for (Chunk& c : stored.back()) {
        Bytes packed;
        scenefile::Compress(c.payload.data(), c.payload.size(), &packed);
        c.payload = std::move(packed);
        c.stored = true;
      }
    }
    for (int round = 0; round < 1500; ++round) {
      const size_t base = round % 3 ? 0 : 1 + g.Next() % (seeds.size() - 1);
      std::vector<Chunk> chunks = stored[base];
      const size_t changed = 1 + g.Next() % (chunks.size() - 1);
      chunks[changed] = plain[base][changed];
      Chunk& c = chunks[changed];
      const int words = 1 + int(g.Next() % 3);
      for (int w = 0; w < words && c.payload.size() >= 4; ++w) {
        const uint64_t at = (g.Next() % (c.payload.size() / 4)) * 4;
        const int32_t v = g.Next() % 2 ? interesting[g.Next() % std::size(interesting)] : int32_t(g.Next());
        Put<int32_t>(c.payload, at, v);
      }
      if (g.Next() % 8 == 0) c.payload.resize(g.Next() % (c.payload.size() + 1));
      const std::vector<uint8_t> bytes = Encode(chunks);
      SceneFileFuzzOne(bytes.data(), bytes.size());
    }
    for (int round = 0; round < 300; ++round) {
      std::vector<uint8_t> bytes = file;
      for (int k = 0; k < 4; ++k) bytes[g.Next() % bytes.size()] ^= uint8_t(1u << (g.Next() % 8));
      SceneFileFuzzOne(bytes.data(), bytes.size());
    }
    return 0;
  });
}

}  // namespace
