// The scene file's record chunks: textures, maps, materials with their
// volume caches, cameras and lights written by the export writer and read
// back by the reader, records the writer refuses, and hostile payloads the
// reader refuses without handing anything out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VemoTracer/scene/SceneFileWriter.h"
#include "VemoTracer/util/Random.h"
#include "platform/Utf.h"
#include "shared/bridge/IPhxCache.h"
#include "shared/bridge/VMSC_Load.h"
#include "shared/memory/Pool.h"
#include "shared/records/CameraRecord.h"
#include "shared/records/LightRecord.h"
#include "shared/records/MaterialRecord.h"
#include "shared/records/TexmapRecord.h"
#include "shared/records/TextureRecords.h"
#include "shared/scenefile/SceneFile.h"
#include "tests/scene/FileBytes.h"
#include "tests/util/TempFolder.h"

namespace {

using filebytes::Get;
using filebytes::Put;

using scenefile::ChunkKind;
using scenefile::SceneFileReader;
namespace rd = scenefile::reader;

// Stored lengths by map kind and material type, as the file format lists
// them (0: no stored form).
constexpr uint32_t kMapLength[28] = {0,    1468, 276,  316,  312,  6564, 336, 1804, 1592, 1324,
                                     300,  316,  444,  1536, 1888, 1572, 0,   1636, 1780, 272,
                                     364,  332,  2448, 320,  1748, 276,  296, 380};
constexpr uint32_t kMaterialLength[33] = {0,    6204, 408,  536,  13132, 560,  1084, 1352, 804, 0,    284,
                                          552,  540,  1948, 284,  280,   276,  1660, 1956, 2744, 2456, 2752,
                                          304,  1668, 4356, 6496, 496,   0,    272,  328,  5800, 1140, 328};
constexpr uint32_t kCameraLength[6] = {0, 1160, 1036, 1028, 1040, 1032};
// Light kinds with a stored form, their lengths, markers and path offsets.
struct LightCase {
  int32_t kind;
  uint32_t length;
  uint32_t marker;
  uint32_t path;
};
constexpr LightCase kLights[] = {{1, 3284, 101, 1748}, {2, 3288, 101, 1752}, {3, 3424, 100, 1888},
                                 {4, 1740, 100, 0},    {5, 1616, 100, 0},    {6, 3416, 101, 1880},
                                 {8, 4608, 100, 3072}, {9, 1856, 100, 0}};

void Randomize(void* bytes, size_t n, uint64_t seed) {
  Xoroshiro128Plus g = Xoroshiro128Plus::FromHash(seed);
  auto* p = static_cast<uint8_t*>(bytes);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(g.Next() >> 32);
}

template <class T>
std::unique_ptr<T> RandomRecord(uint64_t seed) {
  auto r = std::make_unique<T>();
  Randomize(r.get(), sizeof(T), seed);
  return r;
}

// Text and its terminator at the start of a field; the units after it keep
// what they held.
void SetText(char16_t* field, std::u16string_view text) {
  std::memcpy(field, text.data(), text.size() * 2);
  field[text.size()] = 0;
}

// The field as a record read back holds it: the text, zero to `keep` bytes.
void ExpectText(uint8_t* record, size_t at, std::u16string_view text, size_t keep) {
  std::memset(record + at, 0, keep);
  std::memcpy(record + at, text.data(), text.size() * 2);
}

::testing::AssertionResult SameBytes(const void* got, const void* want, size_t n) {
  const auto* a = static_cast<const uint8_t*>(got);
  const auto* b = static_cast<const uint8_t*>(want);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i])
      return ::testing::AssertionFailure() << "byte " << i << ": " << int(a[i]) << " != " << int(b[i]);
  return ::testing::AssertionSuccess();
}

std::vector<TrackOpRecord> RandomSamples(uint32_t n, uint64_t seed) {
  std::vector<TrackOpRecord> s(n);
  if (n) Randomize(s.data(), n * sizeof(TrackOpRecord), seed);
  return s;
}

// A sample read back: its stored words, zero elsewhere.
void ExpectSamples(const TrackOpRecord* got, const std::vector<TrackOpRecord>& want, uint32_t count) {
  ASSERT_EQ(count, want.size());
  if (count == 0) {
    EXPECT_EQ(got, nullptr);
    return;
  }
  ASSERT_NE(got, nullptr);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t expected[64] = {};
    std::memcpy(expected, &want[i], 12);
    std::memcpy(expected + 16, reinterpret_cast<const uint8_t*>(&want[i]) + 16, 24);
    EXPECT_TRUE(SameBytes(&got[i], expected, 64)) << "sample " << i;
  }
}

struct RawChunk {
  uint32_t kind;
  uint32_t marker;
  std::vector<uint8_t> payload;
};

// A scene file in a temporary folder: written by the export writer, read
// back by chunk or by record.
class SceneFile {
 public:
  SceneFile() { created_ = writer.Create(folder_.File16("records.vemo").c_str()); }
  int32_t Created() const { return created_; }
  const std::string Path() const { return folder_.File("records.vemo"); }

  // Every chunk of the finished file, payloads decompressed.
  std::vector<RawChunk> Raw() const {
    std::vector<RawChunk> chunks;
    SceneFileReader r;
    EXPECT_EQ(r.Open(Path()), 0);
    for (uint64_t at = 0;;) {
      if (r.ReadChunkHeader(at) != 0) break;
      RawChunk c{r.Header().kind, r.Header().marker, {}};
      EXPECT_EQ(r.ReadPayload(uint64_t(1) << 32, &c.payload), 0);
      chunks.push_back(std::move(c));
      if (r.NextChunk(&at) != 0 || at == 0) break;
    }
    return chunks;
  }

  // Replaces the file with these chunks.
  void Rewrite(const std::vector<RawChunk>& chunks) {
    SceneFileWriter w;
    ASSERT_EQ(w.Create(folder_.File16("records.vemo").c_str()), 0);
    for (const RawChunk& c : chunks)
      ASSERT_EQ(w.WriteChunk(ChunkKind(c.kind), c.marker, c.payload.data(), c.payload.size()), 0);
    ASSERT_EQ(w.Finish(), 0);
  }

  SceneFileWriter writer;

 private:
  testutil::TempFolder folder_;
  int32_t created_ = -1;
};

// Reads records with `read` until the walk ends: 5 at the end of the chain,
// or the first failure. `take` sees each record read.
int32_t Walk(const std::function<int32_t(uint64_t*)>& read, const std::function<void()>& take) {
  for (uint64_t position = 0;;) {
    const int32_t s = read(&position);
    if (s != rd::kFine) return s;
    take();
    if (position == 0) return rd::kEndOfChain;
  }
}

// A volume cache with chosen channels; `listed` channels answer HasChannel,
// channels with data answer GetChannel.
class FakeCache final : public IPhxCache {
 public:
  int32_t resolution[3] = {2, 3, 4};
  float transform[12] = {1, 0, 0, 5, 0, 2, 0, 6, 0, 0, 3, 7};
  bool listed[kPhxChannelCount] = {};
  std::vector<float> data[kPhxChannelCount];

  void AddChannel(int32_t c, float base) {
    listed[c] = true;
    data[c].resize(size_t(resolution[0]) * resolution[1] * resolution[2]);
    for (size_t i = 0; i < data[c].size(); ++i) data[c][i] = base + float(i);
  }
  const float* GetChannel(int32_t c, int32_t) const override {
    return c >= 0 && c < kPhxChannelCount && !data[c].empty() ? data[c].data() : nullptr;
  }
  int32_t HasChannel(int32_t c) const override { return c >= 0 && c < kPhxChannelCount && listed[c]; }
  void GetGridInfo(int32_t r[3]) const override { std::memcpy(r, resolution, sizeof resolution); }
  void GetTransform(float t[12]) const override { std::memcpy(t, transform, sizeof transform); }
  int32_t Reserved1() override { return 0; }
  int32_t Reserved2() override { return 0; }
  int32_t Reserved3() override { return 0; }
};

// A material record read back releases its cache with it.
struct ReadMaterial {
  ReadMaterial() : record(std::make_unique<MaterialRecord>()) {}
  ~ReadMaterial() { Release(); }
  void Release() {
    if (record->type == MaterialType::VOLUMETRIC && record->Volumetric.cacheData) {
      static_cast<VMSC_Load::PhxData*>(record->Volumetric.cacheData)->Release();
      record->Volumetric.cacheData = nullptr;
    }
  }
  std::unique_ptr<MaterialRecord> record;
};

const std::u16string kWideName = u"n\u00e4me \u20ac \U0001D11E";  // two-, three- and four-byte UTF-8

// ---------------------------------------------------------------------------
// Textures

TEST(SceneFileRecords, FileTexturesRoundTrip) {
  SceneFile f;
  ASSERT_EQ(f.Created(), 0);
  auto tex = std::make_unique<FileTextureRecord>();
  SetText(tex->Name, kWideName);
  const std::u16string path = u"/textures/\u00fcber/" + std::u16string(300, u'p') + u"\U0001F600.exr";
  SetText(tex->Path, path);
  tex->LoadFlags = 0x15;
  tex->Gamma = 2.2f;
  tex->TextureId = 7;
  ASSERT_EQ(f.writer.WriteFileTextureChunk(*tex), 0);
  ASSERT_EQ(f.writer.Finish(), 0);

  const std::vector<RawChunk> raw = f.Raw();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].payload.size(), 908u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw[0].payload.data()) + 12), platform::Utf16ToUtf8(kWideName));

  SceneFileReader r;
  ASSERT_EQ(r.Open(f.Path()), 0);
  auto back = std::make_unique<FileTextureRecord>();
  int n = 0;
  EXPECT_EQ(Walk([&](uint64_t* p) { return r.ReadFileTextureChunk(back.get(), p); }, [&] { ++n; }), rd::kEndOfChain);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::u16string(back->Name), kWideName);
  EXPECT_EQ(std::u16string(back->Path), path);
  EXPECT_EQ(back->LoadFlags, 0x15);
  EXPECT_EQ(back->Gamma, 2.2f);
  EXPECT_EQ(back->TextureId, 7);
}

TEST(SceneFileRecords, MemoryTexturesOfEveryPixelTypeRoundTrip) {
  SceneFile f;
  ASSERT_EQ(f.Created(), 0);
  static constexpr uint32_t kTexel[12] = {4, 8, 8, 16, 1, 2, 2, 4, 8, 16, 16, 32};
  std::vector<std::vector<uint8_t>> pixels(12);
  for (int32_t type = 0; type < 12; ++type) {
    const int32_t w = type == 11 ? 16 : 3 + type, h = type == 11 ? 16 : 2 + type % 3;
    pixels[size_t(type)].resize(size_t(w) * size_t(h) * kTexel[type]);
    Randomize(pixels[size_t(type)].data(), pixels[size_t(type)].size(), 100 + uint64_t(type));
    MemoryTextureRecord tex{};
    SetText(tex.Name, u"pixels " + platform::Utf8ToUtf16(std::to_string(type)));
    tex.LoadFlags = type;
    tex.Gamma = -1.0f;
    tex.Width = w;
    tex.Height = h;
    tex.TextureId = 20 + type;
    tex.StorageType = 11 - type;
    tex.PixelType = type;
    tex.Pixels = pixels[size_t(type)].data();
    ASSERT_EQ(f.writer.WriteMemoryTextureChunk(tex), 0) << type;
  }
  // An empty texture has no pixels to point at.
  MemoryTextureRecord empty{};
  empty.PixelType = 3;
  empty.Height = 5;
  ASSERT_EQ(f.writer.WriteMemoryTextureChunk(empty), 0);
  ASSERT_EQ(f.writer.Finish(), 0);

  // 16 x 16 texels of type 11: 8,192 pixel bytes after the 172-byte header.
  const std::vector<RawChunk> raw = f.Raw();
  ASSERT_EQ(raw.size(), 13u);
  EXPECT_EQ(raw[11].payload.size(), 172u + 8192u);
  EXPECT_EQ(Get<uint64_t>(raw[11].payload, 0), 172u + 8192u);
  EXPECT_EQ(Get<uint64_t>(raw[11].payload, 36), 172u);

  SceneFileReader r;
  ASSERT_EQ(r.Open(f.Path()), 0);
  MemoryTextureRecord back{};
  int32_t type = 0;
  const int32_t end = Walk([&](uint64_t* p) { return r.ReadMemoryTextureChunk(&back, p); },
                           [&] {
                             if (type < 12) {
                               const std::vector<uint8_t>& want = pixels[size_t(type)];
                               EXPECT_EQ(back.PixelType, type);
                               EXPECT_EQ(back.StorageType, 11 - type);
                               EXPECT_EQ(back.TextureId, 20 + type);
                               EXPECT_EQ(back.LoadFlags, type);
                               EXPECT_EQ(back.Gamma, -1.0f);
                               EXPECT_EQ(uint64_t(back.Width) * uint64_t(back.Height) * kTexel[type], want.size());
                               EXPECT_EQ(std::u16string(back.Name),
                                         u"pixels " + platform::Utf8ToUtf16(std::to_string(type)));
                               EXPECT_TRUE(back.Pixels && SameBytes(back.Pixels, want.data(), want.size()));
                             } else {
                               EXPECT_EQ(back.Width, 0);
                               EXPECT_EQ(back.Height, 5);
                               EXPECT_EQ(back.Pixels, nullptr);
                             }
                             scenefile::FreePixels(back.Pixels);
                             ++type;
                           });
  EXPECT_EQ(end, rd::kEndOfChain);
  EXPECT_EQ(type, 13);
}

// ---------------------------------------------------------------------------
// Maps and materials

TEST(SceneFileRecords, EveryStorableMapKindStoresItsPartAndReadsItBack) {
  SceneFile f;
  ASSERT_EQ(f.Created(), 0);
  std::vector<std::unique_ptr<TexmapRecord>> written;
  for (int32_t type = 1; type <= 27; ++type) {
    if (type == 16) continue;
    auto map = RandomRecord<TexmapRecord>(uint64_t(type));
    map->type = type;
    SetText(map->Name, kWideName);
    ASSERT_EQ(f.writer.WriteTexmapChunk(*map), 0) << type;
    written.push_back(std::move(map));
  }
  ASSERT_EQ(f.writer.Finish(), 0);
  ASSERT_EQ(written.size(), 26u);

  const std::vector<RawChunk> raw = f.Raw();
  ASSERT_EQ(raw.size(), written.size());
  for (size_t i = 0; i < raw.size(); ++i)
    EXPECT_EQ(raw[i].payload.size(), kMapLength[written[i]->type]) << "kind " << written[i]->type;

  SceneFileReader r;
  ASSERT_EQ(r.Open(f.Path()), 0);
  auto back = std::make_unique<TexmapRecord>();
  size_t i = 0;
  const int32_t end = Walk([&](uint64_t* p) { return r.ReadTexmapChunk(back.get(), p); },
                           [&] {
                             ASSERT_LT(i, written.size());
                             // The stored part as written, the name back in UTF-16, zero beyond.
                             const uint32_t n = kMapLength[written[i]->type];
                             auto want = std::make_unique<TexmapRecord>();
                             std::memset(static_cast<void*>(want.get()), 0, sizeof *want);
                             std::memcpy(static_cast<void*>(want.get()), written[i].get(), n);
                             ExpectText(reinterpret_cast<uint8_t*>(want.get()), 8, kWideName, 128);
                             EXPECT_TRUE(SameBytes(back.get(), want.get(), sizeof *want)) << "kind " << want->type;
                             ++i;
                           });
  EXPECT_EQ(end, rd::kEndOfChain);
  EXPECT_EQ(i, written.size());
  EXPECT_TRUE(r.lostText.empty());
}

// The volumetric material's text fields and where they lie.
struct VolumeField {
  size_t at;
  size_t keep;
};
constexpr VolumeField kVolumeText[] = {{2896, 128}, {3152, 128}, {3408, 128}, {3664, 128}, {3920, 128},
                                       {4176, 128}, {4432, 128}, {4688, 128}, {4944, 768}};

std::u16string VolumeText(size_t k) {
  if (k == 8) return u"/caches/\u00e9t\u00e9/" + std::u16string(250, u'v') + u"/smoke.aur";
  return u"channel " + platform::Utf8ToUtf16(std::to_string(k)) + u" \U0001D11E";
}

TEST(SceneFileRecords, EveryStorableMaterialTypeStoresItsPartAndReadsItBack) {
  SceneFile f;
  ASSERT_EQ(f.Created(), 0);
  std::vector<std::unique_ptr<MaterialRecord>> written;
  for (int32_t type = 1; type <= 32; ++type) {
    if (type == 9 || type == 27) continue;
    auto m = RandomRecord<MaterialRecord>(1000 + uint64_t(type));
    m->type = type;
    SetText(m->Name, kWideName);
    if (type == MaterialType::VOLUMETRIC) {
      m->Volumetric.cacheData = nullptr;
      for (size_t k = 0; k < 9; ++k)
        SetText(reinterpret_cast<char16_t*>(reinterpret_cast<uint8_t*>(m.get()) + kVolumeText[k].at), VolumeText(k));
    }
    ASSERT_EQ(f.writer.WriteMaterialChunk(*m), 0) << type;
    written.push_back(std::move(m));
  }
  ASSERT_EQ(f.writer.Finish(), 0);
  ASSERT_EQ(written.size(), 30u);

  const std::vector<RawChunk> raw = f.Raw();
  ASSERT_EQ(raw.size(), written.size());  // no cache, no kind 13
  for (size_t i = 0; i < raw.size(); ++i)
    EXPECT_EQ(raw[i].payload.size(), kMaterialLength[written[i]->type]) << "type " << written[i]->type;

  SceneFileReader r;
  ASSERT_EQ(r.Open(f.Path()), 0);
  ReadMaterial back;
  size_t i = 0;
  const int32_t end = Walk([&](uint64_t* p) { return r.ReadMaterialChunk(back.record.get(), p); },
                           [&] {
                             ASSERT_LT(i, written.size());
                             const int32_t type = written[i]->type;
                             auto want = std::make_unique<MaterialRecord>();
                             auto* bytes = reinterpret_cast<uint8_t*>(want.get());
                             std::memset(bytes, 0, sizeof *want);
                             std::memcpy(bytes, written[i].get(), kMaterialLength[type]);
                             ExpectText(bytes, 12, kWideName, 128);
                             if (type == MaterialType::UBER) bytes[13131] = 0;  // padding, not copied
                             if (type == MaterialType::VOLUMETRIC) {
                               for (size_t k = 0; k < 9; ++k)
                                 ExpectText(bytes, kVolumeText[k].at, VolumeText(k), kVolumeText[k].keep);
                               bytes[6493] = 0;  // no cache
                             }
                             EXPECT_TRUE(SameBytes(back.record.get(), want.get(), sizeof *want)) << "type " << type;
                             ++i;
                           });
  EXPECT_EQ(end, rd::kEndOfChain);
  EXPECT_EQ(i, written.size());
  EXPECT_TRUE(r.lostText.empty());
}

std::unique_ptr<MaterialRecord> Volumetric(IPhxCache* cache) {
  auto m = std::make_unique<MaterialRecord>();
  m->type = MaterialType::VOLUMETRIC;
  m->id = 3;
  SetText(m->Name, u"smoke");
  m->Volumetric.cacheData = cache;
  return m;
}

// A cache with channels 1 and 2 stores two blocks at 0 and nx ny nz x 4; a
// channel listed without data and one with data but not listed are absent.
TEST(SceneFileRecords, VolumeCacheStoresItsPresentChannelsAndReadsBackAsACache) {
  FakeCache cache;
  cache.AddChannel(1, 10.0f);
  cache.AddChannel(2, 100.0f);
  cache.listed[3] = true;
  cache.AddChannel(5, 50.0f);
  cache.listed[5] = false;
  SceneFile f;
  ASSERT_EQ(f.Created(), 0);
  ASSERT_EQ(f.writer.WriteMaterialChunk(*Volumetric(&cache)), 0);
  ASSERT_EQ(f.writer.WriteMaterialChunk(*Volumetric(nullptr)), 0);
  ASSERT_EQ(f.writer.Finish(), 0);

  const std::vector<RawChunk> raw = f.Raw();
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0].kind, 5u);
  EXPECT_EQ(raw[0].payload[6493], 1);
  ASSERT_EQ(raw[1].kind, 13u);
  EXPECT_EQ(raw[1].marker, 100u);
  EXPECT_EQ(raw[2].payload[6493], 0);
  const std::vector<uint8_t>& c = raw[1].payload;
  const uint64_t block = 24 * 4;
  ASSERT_EQ(c.size(), 280 + 2 * block);
  EXPECT_EQ(Get<uint32_t>(c, 0), 0u);
  EXPECT_EQ(Get<int32_t>(c, 4), 2);
  EXPECT_EQ(Get<int32_t>(c, 8), 3);
  EXPECT_EQ(Get<int32_t>(c, 12), 4);
  EXPECT_TRUE(SameBytes(c.data() + 16, cache.transform, 48));
  EXPECT_EQ(Get<uint64_t>(c, 64), 2 * block);
  for (uint32_t ch = 0; ch < 26; ++ch)
    EXPECT_EQ(Get<uint64_t>(c, 72 + 8 * ch), ch == 1 ? 0 : ch == 2 ? block : ~uint64_t(0)) << ch;
  EXPECT_TRUE(SameBytes(c.data() + 280, cache.data[1].data(), block));
  EXPECT_TRUE(SameBytes(c.data() + 280 + block, cache.data[2].data(), block));

  SceneFileReader r;
  ASSERT_EQ(r.Open(f.Path()), 0);
  uint64_t position = 0;
  ReadMaterial first, second;
  ASSERT_EQ(r.ReadMaterialChunk(first.record.get(), &position), 0);
  IPhxCache* back = first.record->Volumetric.cacheData;
  ASSERT_NE(back, nullptr);
  int32_t res[3];
  back->GetGridInfo(res);
  EXPECT_EQ(res[0] * 100 + res[1] * 10 + res[2], 234);
  float xf[12];
  back->GetTransform(xf);
  EXPECT_TRUE(SameBytes(xf, cache.transform, sizeof xf));
  for (int32_t ch = 0; ch < 26; ++ch) EXPECT_EQ(back->HasChannel(ch) != 0, ch == 1 || ch == 2) << ch;
  EXPECT_TRUE(SameBytes(back->GetChannel(1, 0), cache.data[1].data(), block));
  EXPECT_TRUE(SameBytes(back->GetChannel(2, 0), cache.data[2].data(), block));
  EXPECT_EQ(first.record->Volumetric.HasCacheData, 1);

  ASSERT_EQ(r.ReadMaterialChunk(second.record.get(), &position), 0);
  EXPECT_EQ(second.record->Volumetric.cacheData, nullptr);
  EXPECT_EQ(second.record->Volumetric.HasCacheData, 0);
  EXPECT_EQ(position, 0u);
}

// The flag of a volumetric material promises a cache, but a map stands
// next: the material has no cache, the material after the map is still
// found, and the map walk finds the map.
TEST(SceneFileRecords, FlaggedMaterialWithoutItsCacheLeavesTheNextChunkToTheWalks) {
  SceneFile f;
  ASSERT_EQ(f.Created(), 0);
  auto flagged = Volumetric(nullptr);
  std::vector<uint8_t> payload(6496);
  std::memcpy(payload.data(), flagged.get(), payload.size());
  payload[6493] = 1;
  ASSERT_EQ(f.writer.WriteChunk(ChunkKind::Material, scenefile::kMarker, payload.data(), payload.size()), 0);
  TexmapRecord map{};
  map.type = 19;
  SetText(map.Name, u"after the material");
  ASSERT_EQ(f.writer.WriteTexmapChunk(map), 0);
  auto next = std::make_unique<MaterialRecord>();
  next->type = MaterialType::IDEALDIFFUSE;
  SetText(next->Name, u"next");
  ASSERT_EQ(f.writer.WriteMaterialChunk(*next), 0);
  // Flagged again, as the last chunk of the file.
  ASSERT_EQ(f.writer.WriteChunk(ChunkKind::Material, scenefile::kMarker, payload.data(), payload.size()), 0);
  ASSERT_EQ(f.writer.Finish(), 0);

  SceneFileReader r;
  ASSERT_EQ(r.Open(f.Path()), 0);
  ReadMaterial back;
  std::vector<int32_t> types;
  EXPECT_EQ(Walk([&](uint64_t* p) { return r.ReadMaterialChunk(back.record.get(), p); },
                 [&] {
                   types.push_back(back.record->type);
                   if (back.record->type == MaterialType::VOLUMETRIC) {
                     EXPECT_EQ(back.record->Volumetric.cacheData, nullptr);
                     EXPECT_EQ(back.record->Volumetric.HasCacheData, 1);
                   }
                 }),
            rd::kEndOfChain);
  EXPECT_EQ(types, (std::vector<int32_t>{25, 6, 25}));

  auto mapBack = std::make_unique<TexmapRecord>();
  std::vector<std::u16string> names;
  EXPECT_EQ(Walk([&](uint64_t* p) { return r.ReadTexmapChunk(mapBack.get(), p); },
                 [&] { names.emplace_back(mapBack->Name); }),
            rd::kEndOfChain);
  EXPECT_EQ(names, std::vector<std::u16string>{u"after the material"});
}

// ---------------------------------------------------------------------------
// Cameras and lights

TEST(SceneFileRecords, CamerasOfEveryTypeRoundTripWithTheirThreeLists) {
  SceneFile f;
  ASSERT_EQ(f.Created(), 0);
  struct Written {
    std::unique_ptr<CameraDesc> desc;
    std::vector<TrackOpRecord> lists[3];
  };
  std::vector<Written> written;
  for (int32_t type = 1; type <= 5; ++type) {
    Written w;
    w.desc = RandomRecord<CameraDesc>(200 + uint64_t(type));
    w.desc->Kind = type;
    const uint32_t counts[3] = {uint32_t(type), uint32_t(type % 3), uint32_t(4 - type % 2)};
    for (int l = 0; l < 3; ++l) w.lists[l] = RandomSamples(counts[l], 300 + uint64_t(type * 3 + l));
    bridgeCamera cam;
    std::memcpy(static_cast<void*>(&cam.Desc), w.desc.get(), sizeof(CameraDesc));
    cam.TransformOps = w.lists[0].data();
    cam.NumTransformOps = counts[0];
    cam.TargetOps = w.lists[1].empty() ? nullptr : w.lists[1].data();
    cam.NumTargetOps = counts[1];
    cam.FocusOps = w.lists[2].data();
    cam.NumFocusOps = counts[2];
    cam.HasTargetOps = counts[1] != 0;
    cam.TargetAxis = type;
    cam.HasFocusOps = 1;
    cam.CameraId = type - 1;
    cam.NoOriginShift = 1;
    cam.Position[0] = 1.5f * float(type);
    cam.Position[1] = -2.0f;
    cam.Position[2] = 3.25f;
    cam.Position[3] = 9.0f;
    SetText(cam.Name, kWideName);
    ASSERT_EQ(f.writer.WriteCameraChunk(cam), 0) << type;
    written.push_back(std::move(w));
  }
  ASSERT_EQ(f.writer.Finish(), 0);

  const std::vector<RawChunk> raw = f.Raw();
  ASSERT_EQ(raw.size(), 10u);
  for (int32_t type = 1; type <= 5; ++type) {
    const RawChunk& d = raw[size_t(type - 1) * 2];
    const RawChunk& t = raw[size_t(type - 1) * 2 + 1];
    EXPECT_EQ(d.kind, 2u);
    EXPECT_EQ(d.payload.size(), kCameraLength[type]);
    ASSERT_EQ(t.kind, 3u);
    const uint64_t c1 = written[size_t(type - 1)].lists[0].size(), c2 = written[size_t(type - 1)].lists[1].size(),
                   c3 = written[size_t(type - 1)].lists[2].size();
    EXPECT_EQ(t.payload.size(), 200 + 36 * (c1 + c2 + c3));
    EXPECT_EQ(Get<uint64_t>(t.payload, 0), t.payload.size());
    EXPECT_EQ(Get<uint64_t>(t.payload, 8), 200u);
    EXPECT_EQ(Get<uint64_t>(t.payload, 20), 200 + 36 * c1);
    EXPECT_EQ(Get<uint64_t>(t.payload, 32), 200 + 36 * (c1 + c2));
  }

  SceneFileReader r;
  ASSERT_EQ(r.Open(f.Path()), 0);
  const TempCamera fresh;
  TempCamera back;
  size_t i = 0;
  const int32_t end = Walk(
      [&](uint64_t* p) { return r.ReadCameraChunk(&back, p); },
      [&] {
        ASSERT_LT(i, written.size());
        const Written& w = written[i];
        const int32_t type = int32_t(i) + 1;
        // The type's part as written, the defaults beyond it.
        CameraDesc want;
        std::memcpy(&want, &fresh.Desc, sizeof want);
        std::memcpy(&want, w.desc.get(), kCameraLength[type]);
        EXPECT_TRUE(SameBytes(&back.Desc, &want, sizeof want)) << "type " << type;
        ExpectSamples(back.TransformOps, w.lists[0], back.NumTransformOps);
        ExpectSamples(back.TargetOps, w.lists[1], back.NumTargetOps);
        ExpectSamples(back.FocusOps, w.lists[2], back.NumFocusOps);
        EXPECT_EQ(back.HasTargetOps, int32_t(!w.lists[1].empty()));
        EXPECT_EQ(back.TargetAxis, type);
        EXPECT_EQ(back.HasFocusOps, 1);
        EXPECT_EQ(back.CameraId, type - 1);
        EXPECT_EQ(back.NoOriginShift, 0);  // not stored
        EXPECT_EQ(back.Position[0], 1.5f * float(type));
        EXPECT_EQ(back.Position[1], -2.0f);
        EXPECT_EQ(back.Position[2], 3.25f);
        EXPECT_EQ(back.Position[3], 1.0f);
        EXPECT_EQ(std::u16string(back.Name), kWideName);
        ++i;
      });
  EXPECT_EQ(end, rd::kEndOfChain);
  EXPECT_EQ(i, 5u);
}

TEST(SceneFileRecords, LightsOfEveryStorableKindRoundTripWithTheirMarkersAndPaths) {
  SceneFile f;
  ASSERT_EQ(f.Created(), 0);
  const std::u16string path = u"/ies/\u00e9clairage/" + std::u16string(300, u'i') + u"\U0001F4A1.ies";
  std::vector<std::unique_ptr<LightDesc>> descs;
  std::vector<std::vector<TrackOpRecord>> samples;
  for (const LightCase& c : kLights) {
    auto desc = RandomRecord<LightDesc>(400 + uint64_t(c.kind));
    desc->Kind = c.kind;
    if (c.path) SetText(reinterpret_cast<char16_t*>(reinterpret_cast<uint8_t*>(desc.get()) + c.path), path);
    samples.push_back(RandomSamples(uint32_t(c.kind % 4), 500 + uint64_t(c.kind)));
    auto light = std::make_unique<bridgeLight>();
    std::memcpy(static_cast<void*>(&light->Desc), desc.get(), sizeof(LightDesc));
    light->TransformOps = samples.back().empty() ? nullptr : samples.back().data();
    light->NumTransformOps = uint32_t(samples.back().size());
    light->LightId = 40 + c.kind;
    light->OracleCamera = c.kind % 3;
    SetText(light->Name, kWideName);
    SetText(light->SecondName, u"parent \U0001D11E");
    ASSERT_EQ(f.writer.WriteLightChunk(*light), 0) << c.kind;
    descs.push_back(std::move(desc));
  }
  ASSERT_EQ(f.writer.Finish(), 0);

  const std::vector<RawChunk> raw = f.Raw();
  ASSERT_EQ(raw.size(), 2 * std::size(kLights));
  for (size_t i = 0; i < std::size(kLights); ++i) {
    EXPECT_EQ(raw[2 * i].kind, 9u);
    EXPECT_EQ(raw[2 * i].marker, kLights[i].marker) << "kind " << kLights[i].kind;
    EXPECT_EQ(raw[2 * i].payload.size(), kLights[i].length);
    EXPECT_EQ(raw[2 * i + 1].kind, 10u);
    EXPECT_EQ(raw[2 * i + 1].marker, 100u);
    EXPECT_EQ(raw[2 * i + 1].payload.size(), 284 + 36 * samples[i].size());
  }

  SceneFileReader r;
  ASSERT_EQ(r.Open(f.Path()), 0);
  auto fresh = std::make_unique<TempLight>();
  auto back = std::make_unique<TempLight>();
  size_t i = 0;
  const int32_t end = Walk(
      [&](uint64_t* p) { return r.ReadLightChunk(back.get(), p); },
      [&] {
        ASSERT_LT(i, std::size(kLights));
        const LightCase& c = kLights[i];
        auto want = std::make_unique<LightDesc>();
        std::memcpy(static_cast<void*>(want.get()), &fresh->Desc, sizeof(LightDesc));
        std::memcpy(static_cast<void*>(want.get()), descs[i].get(), c.length);
        if (c.path) ExpectText(reinterpret_cast<uint8_t*>(want.get()), c.path, path, 768);
        EXPECT_TRUE(SameBytes(&back->Desc, want.get(), sizeof(LightDesc))) << "kind " << c.kind;
        ExpectSamples(back->TransformOps, samples[i], back->NumTransformOps);
        EXPECT_EQ(back->LightId, 40 + c.kind);
        EXPECT_EQ(back->OracleCamera, c.kind % 3);
        EXPECT_EQ(std::u16string(back->Name), kWideName);
        EXPECT_EQ(std::u16string(back->SecondName), u"parent \U0001D11E");
        ++i;
      });
  EXPECT_EQ(end, rd::kEndOfChain);
  EXPECT_EQ(i, std::size(kLights));
  EXPECT_TRUE(r.lostText.empty());
}

// ---------------------------------------------------------------------------
// Text

// A name in a field of its own must fit its 128 bytes with the terminator,
// else the record is refused; names that fit come back unchanged.
TEST(SceneFileRecords, NamesInTheirOwnFieldsFitOrRefuseTheRecord) {
  struct Case {
    const char* what;
    std::u16string name;
    int32_t status;
  };
  const std::u16string lone = u"a" + std::u16string(1, char16_t(0xD800)) + u"b";
  const Case cases[] = {
      {"63 ASCII", std::u16string(63, u'x'), 0},
      {"42 three-byte characters, 127 bytes", std::u16string(42, u'\u20ac'), 0},
      {"43 three-byte characters, 130 bytes", std::u16string(43, u'\u20ac'), 3},
      {"31 surrogate pairs, 125 bytes", [] {
         std::u16string s;
         for (int i = 0; i < 31; ++i) s += u"\U0001D11E";
         return s;
       }(), 0},
      {"32 surrogate pairs, 129 bytes", [] {
         std::u16string s;
         for (int i = 0; i < 32; ++i) s += u"\U0001D11E";
         return s;
       }(), 3},
      {"a lone surrogate", lone, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SceneFile f;
    ASSERT_EQ(f.Created(), 0);
    auto tex = std::make_unique<FileTextureRecord>();
    std::memcpy(tex->Name, c.name.data(), std::min<size_t>(c.name.size(), 64) * 2);
    EXPECT_EQ(f.writer.WriteFileTextureChunk(*tex), c.status);
    bridgeCamera cam;
    cam.Desc.Kind = kCameraKindPerspective;
    std::memcpy(cam.Name, c.name.data(), std::min<size_t>(c.name.size(), 64) * 2);
    if (c.status == 0) {
      EXPECT_EQ(f.writer.WriteCameraChunk(cam), 0);
      ASSERT_EQ(f.writer.Finish(), 0);
      SceneFileReader r;
      ASSERT_EQ(r.Open(f.Path()), 0);
      uint64_t position = 0;
      auto back = std::make_unique<FileTextureRecord>();
      ASSERT_EQ(r.ReadFileTextureChunk(back.get(), &position), 0);
      EXPECT_EQ(std::u16string(back->Name), c.name);
      TempCamera camBack;
      position = 0;
      ASSERT_EQ(r.ReadCameraChunk(&camBack, &position), 0);
      EXPECT_EQ(std::u16string(camBack.Name), c.name);
    } else {
      // Nothing was written, and the writer keeps its status.
      EXPECT_EQ(f.writer.ChunkCount(), 0u);
      EXPECT_EQ(f.writer.WriteCameraChunk(cam), c.status);
      SceneFile g;
      EXPECT_EQ(g.writer.WriteCameraChunk(cam), c.status);
      EXPECT_EQ(g.writer.ChunkCount(), 0u);
    }
  }
}

// A map name narrowed in place keeps what fits its 128 bytes, cut at a
// whole character; text that cannot be narrowed is lost, not refused. On
// the way back invalid UTF-8 is lost and reported.
TEST(SceneFileRecords, MapNamesAreNarrowedInPlaceAndLostTextIsReported) {
  struct Case {
    const char* what;
    std::u16string name;
    std::u16string back;
  };
  const Case cases[] = {
      {"63 ASCII", std::u16string(63, u'm'), std::u16string(63, u'm')},
      {"mixed widths", kWideName, kWideName},
      {"63 three-byte characters, cut to 42", std::u16string(63, u'\u20ac'), std::u16string(42, u'\u20ac')},
      {"a lone surrogate", u"x" + std::u16string(1, char16_t(0xDC00)), u""},
  };
  SceneFile f;
  ASSERT_EQ(f.Created(), 0);
  for (const Case& c : cases) {
    TexmapRecord map{};
    map.type = 2;
    SetText(map.Name, c.name);
    ASSERT_EQ(f.writer.WriteTexmapChunk(map), 0) << c.what;
  }
  ASSERT_EQ(f.writer.Finish(), 0);
  // One more map whose stored name is not UTF-8.
  std::vector<RawChunk> raw = f.Raw();
  raw.push_back(raw[0]);
  raw.back().payload[8] = 0xC3;
  raw.back().payload[9] = 0x28;
  f.Rewrite(raw);

  SceneFileReader r;
  ASSERT_EQ(r.Open(f.Path()), 0);
  auto back = std::make_unique<TexmapRecord>();
  size_t i = 0;
  EXPECT_EQ(Walk([&](uint64_t* p) { return r.ReadTexmapChunk(back.get(), p); },
                 [&] {
                   if (i < std::size(cases)) {
                     EXPECT_EQ(std::u16string(back->Name), cases[i].back) << cases[i].what;
                     EXPECT_TRUE(r.lostText.empty()) << cases[i].what;
                   } else {
                     EXPECT_EQ(back->Name[0], 0);
                     ASSERT_EQ(r.lostText.size(), 1u);
                     EXPECT_STREQ(r.lostText[0], "map name");
                   }
                   ++i;
                 }),
            rd::kEndOfChain);
  EXPECT_EQ(i, std::size(cases) + 1);
}

// ---------------------------------------------------------------------------
// Records the writer refuses: status 3 and no chunk.

TEST(SceneFileRecords, RecordsWithoutAStoredFormAreRefusedAndWriteNothing) {
  struct Case {
    std::string what;
    std::function<int32_t(SceneFileWriter&)> write;
  };
  std::vector<Case> cases;
  for (int32_t type : {0, 16, 28, 29, -1})
    cases.push_back({"map kind " + std::to_string(type), [type](SceneFileWriter& w) {
                       TexmapRecord map{};
                       map.type = type;
                       return w.WriteTexmapChunk(map);
                     }});
  for (int32_t type : {0, 9, 27, 33, -5})
    cases.push_back({"material type " + std::to_string(type), [type](SceneFileWriter& w) {
                       auto m = std::make_unique<MaterialRecord>();
                       m->type = type;
                       return w.WriteMaterialChunk(*m);
                     }});
  for (int32_t type : {0, 6, kCameraKindUnset})
    cases.push_back({"camera type " + std::to_string(type), [type](SceneFileWriter& w) {
                       bridgeCamera cam;
                       cam.Desc.Kind = type;
                       return w.WriteCameraChunk(cam);
                     }});
  for (int32_t kind : {0, 7, 10, 11, kLightKindUnset})
    cases.push_back({"light kind " + std::to_string(kind), [kind](SceneFileWriter& w) {
                       auto light = std::make_unique<bridgeLight>();
                       light->Desc.Kind = kind;
                       return w.WriteLightChunk(*light);
                     }});
  struct Texture {
    const char* what;
    int32_t type, width, height;
    bool pixels;
  };
  for (const Texture& t : {Texture{"pixel type 12", 12, 2, 2, true}, Texture{"pixel type -1", -1, 2, 2, true},
                           Texture{"no pixels", 0, 2, 2, false}, Texture{"negative width", 0, -2, -2, true}})
    cases.push_back({t.what, [t](SceneFileWriter& w) {
                       static const uint8_t kPixels[256] = {};
                       MemoryTextureRecord tex{};
                       tex.PixelType = t.type;
                       tex.Width = t.width;
                       tex.Height = t.height;
                       tex.Pixels = t.pixels ? kPixels : nullptr;
                       return w.WriteMemoryTextureChunk(tex);
                     }});
  cases.push_back({"camera list without its samples", [](SceneFileWriter& w) {
                     bridgeCamera cam;
                     cam.Desc.Kind = 1;
                     cam.NumFocusOps = 2;
                     return w.WriteCameraChunk(cam);
                   }});
  cases.push_back({"light second name with a lone surrogate", [](SceneFileWriter& w) {
                     auto light = std::make_unique<bridgeLight>();
                     light->Desc.Kind = 5;
                     light->SecondName[0] = 0xDBFF;
                     return w.WriteLightChunk(*light);
                   }});
  cases.push_back({"file path of 768 bytes", [](SceneFileWriter& w) {
                     auto tex = std::make_unique<FileTextureRecord>();
                     std::fill_n(tex->Path, 384, u'\u00e9');
                     return w.WriteFileTextureChunk(*tex);
                   }});
  cases.push_back({"volume cache of negative resolution", [](SceneFileWriter& w) {
                     FakeCache cache;
                     cache.resolution[1] = -3;
                     return w.WriteMaterialChunk(*Volumetric(&cache));
                   }});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SceneFile f;
    ASSERT_EQ(f.Created(), 0);
    EXPECT_EQ(c.write(f.writer), SceneFileWriter::kInvalidData);
    EXPECT_EQ(f.writer.status, SceneFileWriter::kInvalidData);
    EXPECT_EQ(f.writer.ChunkCount(), 0u);
    const uint64_t end = f.writer.position;
    EXPECT_EQ(end, scenefile::kFileHeaderBytes);  // not a byte after the header
  }

  // A path of 767 bytes still fits.
  SceneFile f;
  auto tex = std::make_unique<FileTextureRecord>();
  std::fill_n(tex->Path, 383, u'\u00e9');
  tex->Path[383] = u'x';
  EXPECT_EQ(f.writer.WriteFileTextureChunk(*tex), 0);
}

// ---------------------------------------------------------------------------
// Hostile payloads

// w x h x 32 wraps to 64 in 64 bits: (2^30 + 2^16 + 2)(2^29 - 2^15 + 1) =
// 2^59 + 2.
constexpr int32_t kWrapWidth = (1 << 30) + (1 << 16) + 2;
constexpr int32_t kWrapHeight = (1 << 29) - (1 << 15) + 1;
static_assert((unsigned __int128)kWrapWidth * kWrapHeight * 32 == ((unsigned __int128)1 << 64) + 64);

// One valid record of every kind, as chunks to patch.
std::vector<RawChunk> ValidChunks() {
  SceneFile f;
  EXPECT_EQ(f.Created(), 0);
  auto file = std::make_unique<FileTextureRecord>();
  SetText(file->Name, u"file");
  EXPECT_EQ(f.writer.WriteFileTextureChunk(*file), 0);
  static const uint8_t kPixels[64] = {1, 2, 3};
  MemoryTextureRecord tex{};
  tex.PixelType = 11;  // 2 x 1 texels of 32 bytes
  tex.Width = 2;
  tex.Height = 1;
  tex.Pixels = kPixels;
  EXPECT_EQ(f.writer.WriteMemoryTextureChunk(tex), 0);
  TexmapRecord map{};
  map.type = 2;
  EXPECT_EQ(f.writer.WriteTexmapChunk(map), 0);
  FakeCache cache;
  cache.AddChannel(1, 1.0f);
  cache.AddChannel(2, 2.0f);
  EXPECT_EQ(f.writer.WriteMaterialChunk(*Volumetric(&cache)), 0);
  bridgeCamera cam;
  cam.Desc.Kind = 1;
  std::vector<TrackOpRecord> samples = RandomSamples(2, 9);
  cam.TransformOps = samples.data();
  cam.NumTransformOps = 2;
  EXPECT_EQ(f.writer.WriteCameraChunk(cam), 0);
  auto light = std::make_unique<bridgeLight>();
  light->Desc.Kind = 1;
  light->TransformOps = samples.data();
  light->NumTransformOps = 2;
  EXPECT_EQ(f.writer.WriteLightChunk(*light), 0);
  EXPECT_EQ(f.writer.Finish(), 0);
  return f.Raw();
}

enum class Record { FileTexture, MemoryTexture, Map, Material, Camera, Light };

// Reads the first record of the kind; the record must be handed out empty
// when the read fails.
int32_t ReadFirst(SceneFileReader& r, Record which) {
  uint64_t position = 0;
  int32_t s = rd::kFine;
  switch (which) {
    case Record::FileTexture: {
      auto rec = std::make_unique<FileTextureRecord>();
      s = r.ReadFileTextureChunk(rec.get(), &position);
      if (s) {
        EXPECT_EQ(rec->Name[0], 0);
      }
      break;
    }
    case Record::MemoryTexture: {
      MemoryTextureRecord rec{};
      s = r.ReadMemoryTextureChunk(&rec, &position);
      if (s) {
        EXPECT_EQ(rec.Pixels, nullptr);
      }
      scenefile::FreePixels(rec.Pixels);
      break;
    }
    case Record::Map: {
      auto rec = std::make_unique<TexmapRecord>();
      s = r.ReadTexmapChunk(rec.get(), &position);
      if (s) {
        EXPECT_EQ(rec->type, 0);
      }
      break;
    }
    case Record::Material: {
      ReadMaterial rec;
      s = r.ReadMaterialChunk(rec.record.get(), &position);
      if (s) {
        EXPECT_EQ(rec.record->type, 0);
        EXPECT_EQ(rec.record->Volumetric.cacheData, nullptr);
      }
      break;
    }
    case Record::Camera: {
      TempCamera rec;
      s = r.ReadCameraChunk(&rec, &position);
      if (s) {
        EXPECT_EQ(rec.TransformOps, nullptr);
        EXPECT_EQ(rec.NumTransformOps, 0u);
        EXPECT_EQ(rec.Desc.Kind, kCameraKindUnset);
      }
      break;
    }
    case Record::Light: {
      auto rec = std::make_unique<TempLight>();
      s = r.ReadLightChunk(rec.get(), &position);
      if (s) {
        EXPECT_EQ(rec->TransformOps, nullptr);
        EXPECT_EQ(rec->NumTransformOps, 0u);
        EXPECT_EQ(rec->Desc.Kind, kLightKindUnset);
      }
      break;
    }
  }
  return s;
}

RawChunk& First(std::vector<RawChunk>& chunks, uint32_t kind) {
  for (RawChunk& c : chunks)
    if (c.kind == kind) return c;
  ADD_FAILURE() << "no chunk of kind " << kind;
  return chunks[0];
}

size_t IndexOf(const std::vector<RawChunk>& chunks, uint32_t kind) {
  for (size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].kind == kind) return i;
  return chunks.size();
}

TEST(SceneFileRecords, HostilePayloadsAreRefusedWithTheirStatusAndNothingHandedOut) {
  using Patch = std::function<void(std::vector<RawChunk>&)>;
  struct Case {
    const char* what;
    Record record;
    Patch patch;
    int32_t status;
  };
  auto payload = [](uint32_t kind) {
    return [kind](std::vector<RawChunk>& c) -> std::vector<uint8_t>& { return First(c, kind).payload; };
  };
  const auto fileTex = payload(11), memTex = payload(12), map = payload(4), material = payload(5),
             cache = payload(13), camDesc = payload(2), camXf = payload(3), lightDesc = payload(9),
             lightXf = payload(10);
  const Case cases[] = {
      {"valid file texture", Record::FileTexture, [](auto&) {}, 0},
      {"file texture one byte short", Record::FileTexture, [&](auto& c) { fileTex(c).pop_back(); }, 1},
      {"file texture name not UTF-8", Record::FileTexture, [&](auto& c) { fileTex(c)[12] = 0xFF; }, 1},
      {"file texture marker 101", Record::FileTexture, [](auto& c) { First(c, 11).marker = 101; }, 3},

      {"valid memory texture", Record::MemoryTexture, [](auto&) {}, 0},
      {"length field one more", Record::MemoryTexture, [&](auto& c) { Put<uint64_t>(memTex(c), 0, 172 + 64 + 1); }, 1},
      {"pixels offset past the payload", Record::MemoryTexture,
       [&](auto& c) { Put<uint64_t>(memTex(c), 36, 172 + 64 + 8); }, 1},
      {"pixels offset inside the header", Record::MemoryTexture, [&](auto& c) { Put<uint64_t>(memTex(c), 36, 108); },
       1},
      {"pixel type 12", Record::MemoryTexture, [&](auto& c) { Put<int32_t>(memTex(c), 32, 12); }, 1},
      {"width x height x texel wraps to the stored bytes", Record::MemoryTexture,
       [&](auto& c) {
         Put<int32_t>(memTex(c), 8, kWrapWidth);
         Put<int32_t>(memTex(c), 12, kWrapHeight);
       },
       1},
      {"negative width and height whose product fits", Record::MemoryTexture,
       [&](auto& c) {
         Put<int32_t>(memTex(c), 8, -2);
         Put<int32_t>(memTex(c), 12, -1);
       },
       1},
      {"negative width of a texture without texels", Record::MemoryTexture,
       [&](auto& c) {
         Put<int32_t>(memTex(c), 8, -2);
         Put<int32_t>(memTex(c), 12, 0);
         memTex(c).resize(172);
         Put<uint64_t>(memTex(c), 0, 172);
       },
       1},
      {"pixel bytes other than width x height", Record::MemoryTexture, [&](auto& c) { Put<int32_t>(memTex(c), 8, 1); },
       1},
      {"memory texture shorter than its header", Record::MemoryTexture, [&](auto& c) { memTex(c).resize(100); }, 1},

      {"valid map", Record::Map, [](auto&) {}, 0},
      {"map one byte longer than its kind", Record::Map, [&](auto& c) { map(c).push_back(0); }, 1},
      {"map of kind 16", Record::Map, [&](auto& c) { Put<int32_t>(map(c), 0, 16); }, 1},
      {"map of kind 0", Record::Map, [&](auto& c) { Put<int32_t>(map(c), 0, 0); }, 1},
      {"map of kind 28", Record::Map, [&](auto& c) { Put<int32_t>(map(c), 0, 28); }, 1},
      {"map marker 101", Record::Map, [](auto& c) { First(c, 4).marker = 101; }, 3},
      {"map payload of 2 bytes", Record::Map, [&](auto& c) { map(c).resize(2); }, 1},

      {"valid material", Record::Material, [](auto&) {}, 0},
      {"material of type 9", Record::Material, [&](auto& c) { Put<int32_t>(material(c), 0, 9); }, 1},
      {"material of type 27", Record::Material, [&](auto& c) { Put<int32_t>(material(c), 0, 27); }, 1},
      {"volumetric material one byte short", Record::Material, [&](auto& c) { material(c).pop_back(); }, 1},
      {"cache marker 101", Record::Material, [](auto& c) { First(c, 13).marker = 101; }, 3},
      {"cache channel offset past the data", Record::Material,
       [&](auto& c) { Put<uint64_t>(cache(c), 72 + 8 * 2, 2 * 96 - 4); }, 1},
      {"cache channel offset beyond the payload", Record::Material,
       [&](auto& c) { Put<uint64_t>(cache(c), 72 + 8 * 7, uint64_t(1) << 40); }, 1},
      {"cache channel offset not a float's", Record::Material, [&](auto& c) { Put<uint64_t>(cache(c), 72 + 8, 2); },
       1},
      {"cache data size other than the payload's", Record::Material,
       [&](auto& c) { Put<uint64_t>(cache(c), 64, 2 * 96 + 4); }, 1},
      {"cache of negative resolution", Record::Material, [&](auto& c) { Put<int32_t>(cache(c), 8, -3); }, 1},
      {"cache shorter than its header", Record::Material, [&](auto& c) { cache(c).resize(200); }, 1},

      {"valid camera", Record::Camera, [](auto&) {}, 0},
      {"camera type 6", Record::Camera, [&](auto& c) { Put<int32_t>(camDesc(c), 0, 6); }, 1},
      {"camera description of another type's length", Record::Camera,
       [&](auto& c) { Put<int32_t>(camDesc(c), 0, 2); }, 1},
      {"camera description marker 101", Record::Camera, [](auto& c) { First(c, 2).marker = 101; }, 3},
      {"camera transforms marker 101", Record::Camera, [](auto& c) { First(c, 3).marker = 101; }, 3},
      {"camera sample count past the payload", Record::Camera, [&](auto& c) { Put<uint32_t>(camXf(c), 16, 3); }, 1},
      {"third list past the payload", Record::Camera,
       [&](auto& c) {
         Put<uint32_t>(camXf(c), 40, 1);
         Put<uint64_t>(camXf(c), 32, camXf(c).size() - 35);
       },
       1},
      {"camera list inside the header", Record::Camera, [&](auto& c) { Put<uint64_t>(camXf(c), 8, 100); }, 1},
      {"camera length field wrong", Record::Camera, [&](auto& c) { Put<uint64_t>(camXf(c), 0, 200); }, 1},
      {"camera name not UTF-8", Record::Camera, [&](auto& c) { camXf(c)[72] = 0xE2; }, 1},
      {"camera not followed by its transforms", Record::Camera,
       [](auto& c) { std::swap(c[IndexOf(c, 3)], c[IndexOf(c, 4)]); }, 1},
      {"camera description as the last chunk", Record::Camera, [](auto& c) { c.resize(IndexOf(c, 3)); }, 1},

      {"valid light", Record::Light, [](auto&) {}, 0},
      {"sphere light with marker 100", Record::Light, [](auto& c) { First(c, 9).marker = 100; }, 3},
      {"base light with marker 101", Record::Light,
       [&](auto& c) {
         Put<int32_t>(lightDesc(c), 0, 5);
         lightDesc(c).resize(1616);
       },
       3},
      {"light of kind 7", Record::Light, [&](auto& c) { Put<int32_t>(lightDesc(c), 0, 7); }, 1},
      {"light description of another kind's length", Record::Light,
       [&](auto& c) { Put<int32_t>(lightDesc(c), 0, 2); }, 1},
      {"light transforms marker 101", Record::Light, [](auto& c) { First(c, 10).marker = 101; }, 3},
      {"light sample count past the payload", Record::Light, [&](auto& c) { Put<uint32_t>(lightXf(c), 16, 3); }, 1},
      {"light samples offset past the payload", Record::Light,
       [&](auto& c) { Put<uint64_t>(lightXf(c), 8, ~uint64_t(0) - 8); }, 1},
      {"light length field wrong", Record::Light, [&](auto& c) { Put<uint64_t>(lightXf(c), 0, 1); }, 1},
      {"light second name not UTF-8", Record::Light, [&](auto& c) { lightXf(c)[156] = 0x80; }, 1},
      {"light not followed by its transforms", Record::Light, [](auto& c) { c.resize(IndexOf(c, 10)); }, 1},
  };
  const std::vector<RawChunk> valid = ValidChunks();
  ASSERT_EQ(valid.size(), 9u);
  PoolInitOnce();  // the pool exists once anything used it; this test may be the first
  const int64_t live = GlobalPool()->liveCount.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RawChunk> chunks = valid;
    c.patch(chunks);
    SceneFile f;
    ASSERT_EQ(f.Created(), 0);
    f.Rewrite(chunks);
    SceneFileReader r;
    ASSERT_EQ(r.Open(f.Path()), 0);
    EXPECT_EQ(ReadFirst(r, c.record), c.status);
    EXPECT_EQ(r.status, c.status);
  }
  // The sample arrays of the records that failed went back to the pool.
  EXPECT_EQ(GlobalPool()->liveCount.load(), live);
}

}  // namespace
