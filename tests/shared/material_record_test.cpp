// MaterialRecord: defaults and the per-kind copies.
#include "shared/records/MaterialRecord.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

uint32_t Bits(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

const unsigned char* Bytes(const MaterialRecord& r) { return reinterpret_cast<const unsigned char*>(&r); }
unsigned char* Bytes(MaterialRecord& r) { return reinterpret_cast<unsigned char*>(&r); }

// Records are 13 KB: keep them off the stack.
std::unique_ptr<MaterialRecord> NewRecord(unsigned char fill) {
  auto r = std::make_unique<MaterialRecord>();
  std::memset(r.get(), fill, sizeof(MaterialRecord));
  return r;
}

// A source whose every byte differs from its neighbours and from the fill of
// the destination (0xCD never occurs).
std::unique_ptr<MaterialRecord> PatternRecord(int32_t type) {
  auto r = std::make_unique<MaterialRecord>();
  unsigned char* b = Bytes(*r);
  for (size_t i = 0; i < sizeof(MaterialRecord); ++i) {
    unsigned char v = static_cast<unsigned char>((i * 7 + 3) & 0xFF);
    b[i] = v == 0xCD ? 0x11 : v;
  }
  r->type = type;
  return r;
}

// The constant-1 8-segment curve at byte `off`, bit for bit.
void ExpectConstantOneCurve(const MaterialRecord& r, size_t off) {
  const unsigned char* c = Bytes(r) + off;
  const uint32_t seg0[8] = {0xF149F2CAu, 0xF2FC6F7Cu, 0x7149F2CAu, 0x7149F2CAu,
                            0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Bits(c + 4 * i), seg0[i]) << "curve at " << off << ", float " << i;
  for (int s = 1; s < 8; ++s) {
    for (int i = 0; i < 8; ++i) {
      const uint32_t want = i == 0 ? 0x3F800000u : 0u;  // ts 1.0, te 0.0, the rest cleared
      EXPECT_EQ(Bits(c + 32 * s + 4 * i), want) << "curve at " << off << ", segment " << s << ", float " << i;
    }
  }
}

TEST(MaterialRecord, Layout) {
  EXPECT_EQ(sizeof(MaterialRecord), 13136u);
  EXPECT_EQ(offsetof(MaterialRecord, Name), 12u);
  EXPECT_EQ(offsetof(MaterialRecord, Physical), 268u);
  EXPECT_EQ(offsetof(MaterialRecord, Volumetric.cacheData), 6496u);
  EXPECT_EQ(offsetof(MaterialRecord, Volumetric.transformSamples), 6504u);
  EXPECT_EQ(offsetof(MaterialRecord, Volumetric.transformSampleCount), 6512u);
  EXPECT_EQ(offsetof(MaterialRecord, Triplanar.CoordGen), 348u);
  EXPECT_EQ(offsetof(MaterialRecord, Uber.Exclusive), 13129u);
  // The pointers of VOLUMETRIC are 8-aligned in memory.
  auto r = NewRecord(0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Bytes(*r) + 6496) % 8, 0u);
}

TEST(MaterialRecord, Defaults) {
  auto r = NewRecord(0xAB);
  InitMaterialRecord(*r);
  EXPECT_EQ(r->type, 6);
  EXPECT_EQ(r->type, MaterialType::IDEALDIFFUSE);
  EXPECT_EQ(r->id, -1);
  EXPECT_EQ(r->AovID, 0);
  EXPECT_EQ(r->Name[0], u'\0');
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(r->IdealDiffuse.FrontColor[c], 1.0f);
    EXPECT_EQ(r->IdealDiffuse.BackColor[c], 1.0f);
    EXPECT_EQ(r->IdealDiffuse.TranslucenceColor[c], 1.0f);
  }
  // Colours (1, 1, 1) at 268, 280 and 300, maps -1 at 292, 296 and 312.
  for (size_t off : {268u, 272u, 276u, 280u, 284u, 288u, 300u, 304u, 308u}) EXPECT_EQ(Bits(Bytes(*r) + off), 0x3F800000u);
  for (size_t off : {292u, 296u, 312u}) EXPECT_EQ(Bits(Bytes(*r) + off), 0xFFFFFFFFu);
  EXPECT_EQ(r->IdealDiffuse.FrontMap, -1);
  EXPECT_EQ(r->IdealDiffuse.BackMap, -1);
  EXPECT_EQ(r->IdealDiffuse.TranslucenceMap, -1);
  ExpectConstantOneCurve(*r, 316);  // FrontSpline
  ExpectConstantOneCurve(*r, 572);  // BackSpline
  ExpectConstantOneCurve(*r, 828);  // TranslucenceSpline
}

struct KindRow {
  int32_t type;
  const char* word;
  uint32_t length;
  MaterialCopyFn routine;  // the routine the format names, or ours for the "in place" kinds
};

// the table of material kinds.
const KindRow kRows[] = {
    {1, "PHYSICAL", 6204, CopyMaterialRecord_Physical},
    {2, "BLEND_SIDED", 408, CopyMaterialRecord_BlendSided},
    {3, "TOP_BOTTOM", 536, CopyMaterialRecord_TopBottom},
    {4, "UBER", 13132, CopyMaterialRecord_Uber},
    {5, "LAMBERTIANEMISSION", 560, CopyMaterialRecord_LambertianEmission},
    {6, "IDEALDIFFUSE", 1084, CopyMaterialRecord_IdealDiffuse},
    {7, "DIFFUSE", 1352, CopyMaterialRecord_Diffuse},
    {8, "IDEALSPECULAR", 804, CopyMaterialRecord_IdealSpecular},
    {10, "BUMP", 284, CopyMaterialRecord_Bump},
    {11, "MIX", 552, CopyMaterialRecord_Mix},
    {12, "IDEALMIRROR", 540, CopyMaterialRecord_IdealMirror},
    {13, "IDEALDIELECTRIC", 1948, CopyMaterialRecord_IdealDielectric},
    {14, "CUTOUT", 284, CopyMaterialRecord_Cutout},
    {15, "NORMALMAP", 280, CopyMaterialRecord_NormalMap},
    {16, "TWOSIDED", 276, CopyMaterialRecord_TwoSided},
    {17, "IDEALCONDUCTOR", 1660, CopyMaterialRecord_IdealConductor},
    {18, "IDEALCOATING", 1956, CopyMaterialRecord_Coating},
    {19, "ROUGHDIELECTRIC", 2744, CopyMaterialRecord_RoughDielectric},
    {20, "ROUGHCONDUCTOR", 2456, CopyMaterialRecord_RoughConductor},
    {21, "ROUGHCOATING", 2752, CopyMaterialRecord_RoughCoating},
    {22, "DISPACEMENTMAP", 304, CopyMaterialRecord_DisplacementMap},
    {23, "SSS", 1668, CopyMaterialRecord_Sss},
    {24, "HAIR", 4356, CopyMaterialRecord_Hair},
    {25, "VOLUMETRIC", 6496, CopyMaterialRecord_Volumetric},
    {26, "TRIPLANAR", 496, CopyMaterialRecord_Triplanar},
    {28, "MTLPROXY", 272, CopyMaterialRecord_MtlProxy},
    {29, "RAYSWITCH", 328, CopyMaterialRecord_RaySwitch},
    {30, "THINFILM", 5800, CopyMaterialRecord_ThinFilm},
    {31, "MIE", 1140, CopyMaterialRecord_Mie},
    {32, nullptr, 328, CopyMaterialRecord_StateMask},
};

// The bytes a kind's copy writes: its length, but UBER's last byte is padding.
uint32_t CopiedLength(const KindRow& row) { return row.type == 4 ? 13131u : row.length; }

// Copies `src` over a destination filled with 0xCD and checks that exactly
// [0, n) changed to the source's bytes.
void ExpectCopiesExactly(MaterialCopyFn fn, const MaterialRecord& src, uint32_t n, const std::string& what) {
  auto dst = NewRecord(0xCD);
  MaterialRecord& ret = fn(*dst, src);
  EXPECT_EQ(&ret, dst.get()) << what << ": returns the destination";
  const unsigned char* d = Bytes(*dst);
  const unsigned char* s = Bytes(src);
  size_t firstBad = SIZE_MAX;
  for (size_t i = 0; i < sizeof(MaterialRecord); ++i) {
    const unsigned char want = i < n ? s[i] : 0xCD;
    if (d[i] != want) {
      firstBad = i;
      break;
    }
  }
  EXPECT_EQ(firstBad, SIZE_MAX) << what << ": first wrong byte, copy length " << n;
}

TEST(MaterialRecord, KindTable) {
  int stored = 0;
  for (const KindRow& row : kRows) {
    SCOPED_TRACE(row.type);
    const MaterialKindInfo* k = FindMaterialKind(row.type);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->type, row.type);
    if (row.word) {
      ASSERT_NE(k->word, nullptr);
      EXPECT_STREQ(k->word, row.word);
      EXPECT_STREQ(MaterialTypeWord(row.type), row.word);
      EXPECT_EQ(FindMaterialKindByWord(row.word), k);
    } else {
      EXPECT_EQ(k->word, nullptr);
      EXPECT_EQ(MaterialTypeWord(row.type), nullptr);
    }
    EXPECT_EQ(k->length, row.length);
    EXPECT_EQ(k->copyLength, CopiedLength(row));
    EXPECT_EQ(k->copy, row.routine);
    ++stored;
  }
  EXPECT_EQ(stored, 30);
}

TEST(MaterialRecord, EveryKindCopiesExactlyItsLength) {
  for (const KindRow& row : kRows) {
    const std::string what = "type " + std::to_string(row.type);
    auto src = PatternRecord(row.type);
    ExpectCopiesExactly(row.routine, *src, CopiedLength(row), what);
    // Through the table and through the generic routine, dispatched on src.type.
    ExpectCopiesExactly(FindMaterialKind(row.type)->copy, *src, CopiedLength(row), what + " (table)");
    ExpectCopiesExactly([](MaterialRecord& d, const MaterialRecord& s) -> MaterialRecord& {
                          EXPECT_TRUE(CopyMaterialRecord(d, s));
                          return d;
                        },
                        *src, CopiedLength(row), what + " (generic)");
  }
}

TEST(MaterialRecord, KindsWithoutStoredForm) {
  for (int32_t t : {0, 9, 27, 33, 34, -1, -27, 100, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(FindMaterialKind(t), nullptr);
    auto src = PatternRecord(t);
    auto dst = NewRecord(0xCD);
    EXPECT_FALSE(CopyMaterialRecord(*dst, *src));
    for (size_t i = 0; i < sizeof(MaterialRecord); ++i) ASSERT_EQ(Bytes(*dst)[i], 0xCD) << "byte " << i;
  }
  EXPECT_EQ(MaterialTypeWord(9), nullptr);
  EXPECT_STREQ(MaterialTypeWord(27), "NULL");
  EXPECT_EQ(FindMaterialKindByWord("NULL"), nullptr);
  EXPECT_EQ(MaterialTypeWord(0), nullptr);
  EXPECT_EQ(MaterialTypeWord(32), nullptr);
  EXPECT_EQ(MaterialTypeWord(33), nullptr);
  EXPECT_EQ(MaterialTypeWord(-1), nullptr);
  EXPECT_EQ(FindMaterialKindByWord(nullptr), nullptr);
  EXPECT_EQ(FindMaterialKindByWord("DISPLACEMENTMAP"), nullptr);  // only the misspelt word
  EXPECT_EQ(FindMaterialKindByWord("uber"), nullptr);
}

TEST(MaterialRecord, UberLastByteIsNotCopied) {
  auto src = PatternRecord(MaterialType::UBER);
  src->Uber.Exclusive = 1;
  Bytes(*src)[13130] = 0x5A;
  Bytes(*src)[13131] = 0x77;
  auto dst = NewRecord(0xCD);
  CopyMaterialRecord_Uber(*dst, *src);
  EXPECT_EQ(dst->Uber.Exclusive, 1);
  EXPECT_EQ(Bytes(*dst)[13129], 1);
  EXPECT_EQ(Bytes(*dst)[13130], 0x5A);
  EXPECT_EQ(Bytes(*dst)[13131], 0xCD);
  for (size_t i = 13131; i < sizeof(MaterialRecord); ++i) EXPECT_EQ(Bytes(*dst)[i], 0xCD) << i;
}

TEST(MaterialRecord, VolumetricLeavesRunTimeFields) {
  auto src = PatternRecord(MaterialType::VOLUMETRIC);
  auto dst = NewRecord(0);
  IPhxCache* const cache = reinterpret_cast<IPhxCache*>(uintptr_t{0x1234567890ull});
  TrackOpRecord ops[2] = {DefaultTrackOpRecord(), DefaultTrackOpRecord()};
  dst->Volumetric.cacheData = cache;
  dst->Volumetric.transformSamples = ops;
  dst->Volumetric.transformSampleCount = 2;
  src->Volumetric.HasCacheData = 1;
  src->Volumetric.EmitterResample = 1;
  unsigned char before[8];
  std::memcpy(before, Bytes(*dst) + 6496, 8);
  CopyMaterialRecord_Volumetric(*dst, *src);
  EXPECT_EQ(std::memcmp(before, Bytes(*dst) + 6496, 8), 0);
  EXPECT_EQ(dst->Volumetric.cacheData, cache);
  EXPECT_EQ(dst->Volumetric.transformSamples, ops);
  EXPECT_EQ(dst->Volumetric.transformSampleCount, 2);
  EXPECT_EQ(dst->Volumetric.HasCacheData, 1);  // byte 6493 is part of the stored part
  EXPECT_EQ(dst->Volumetric.EmitterResample, 1);
  EXPECT_EQ(std::memcmp(Bytes(*dst), Bytes(*src), 6496), 0);
}

TEST(MaterialRecord, RoughCoatingCopiesCurvesToItsEnd) {
  auto src = PatternRecord(MaterialType::ROUGHCOATING);
  InitConstantCurve(src->RoughCoating.RoughnessSpline, 0.25f);
  InitConstantCurve(src->RoughCoating.RoughnessAnisotropySpline, 0.5f);
  InitConstantCurve(src->RoughCoating.RoughnessRotationSpline, 0.75f);
  src->RoughCoating.RoughnessVector[0] = 0.1f;
  src->RoughCoating.RoughnessVector[2] = 0.3f;
  src->RoughCoating.RoughnessType = MtlMicrofacetRoughnessType::GGX;
  src->RoughCoating.Material = 7;
  auto dst = NewRecord(0xCD);
  CopyMaterialRecord_RoughCoating(*dst, *src);
  EXPECT_EQ(offsetof(MaterialRecord, RoughCoating.RoughnessSpline), 1984u);
  EXPECT_EQ(offsetof(MaterialRecord, RoughCoating.RoughnessAnisotropySpline), 2240u);
  EXPECT_EQ(offsetof(MaterialRecord, RoughCoating.RoughnessRotationSpline), 2496u);
  for (size_t off : {1984u, 2240u, 2496u}) EXPECT_EQ(std::memcmp(Bytes(*dst) + off, Bytes(*src) + off, 256), 0) << off;
  EXPECT_EQ(dst->RoughCoating.RoughnessRotationSpline.Segments[0].ve, 0.75f);
  EXPECT_EQ(dst->RoughCoating.RoughnessVector[0], 0.1f);
  EXPECT_EQ(dst->RoughCoating.RoughnessVector[2], 0.3f);
  EXPECT_EQ(dst->RoughCoating.RoughnessType, 1);
  EXPECT_EQ(dst->IdealCoating.Material, 7);
  EXPECT_EQ(std::memcmp(Bytes(*dst), Bytes(*src), 2752), 0);
  EXPECT_EQ(Bytes(*dst)[2752], 0xCD);
  // IDEALCOATING alone stops at 1956.
  auto dst2 = NewRecord(0xCD);
  CopyMaterialRecord_Coating(*dst2, *src);
  EXPECT_EQ(std::memcmp(Bytes(*dst2), Bytes(*src), 1956), 0);
  EXPECT_EQ(Bytes(*dst2)[1956], 0xCD);
}

TEST(MaterialRecord, StringArraysAreCopiedWhole) {
  auto src = NewRecord(0);
  src->type = MaterialType::VOLUMETRIC;
  const char16_t name[] = u"ab\0left-over";
  std::memcpy(src->Name, name, sizeof(name));
  src->Name[127] = u'Z';
  const char16_t path[] = u"/v.vdb\0old/path/tail";
  std::memcpy(src->Volumetric.Path, path, sizeof(path));
  src->Volumetric.Path[767] = u'Q';  // the last unit, byte 6478
  src->Volumetric.Channel_Density[0] = u'd';
  src->Volumetric.Channel_Density[1] = u'\0';
  src->Volumetric.Channel_Density[2] = u'x';
  src->Volumetric.Channel_PointUVW[127] = u'u';
  auto dst = NewRecord(0xCD);
  ASSERT_TRUE(CopyMaterialRecord(*dst, *src));
  EXPECT_EQ(std::memcmp(dst->Name, src->Name, sizeof(src->Name)), 0);
  EXPECT_EQ(dst->Name[3], u'l');
  EXPECT_EQ(dst->Name[127], u'Z');
  EXPECT_EQ(std::memcmp(dst->Volumetric.Path, src->Volumetric.Path, sizeof(src->Volumetric.Path)), 0);
  EXPECT_EQ(dst->Volumetric.Path[7], u'o');
  EXPECT_EQ(dst->Volumetric.Path[767], u'Q');
  EXPECT_EQ(dst->Volumetric.Channel_Density[2], u'x');
  EXPECT_EQ(dst->Volumetric.Channel_PointUVW[127], u'u');

  // The head's name area is copied whole by every kind, even the shortest.
  auto src2 = PatternRecord(MaterialType::MTLPROXY);
  auto dst2 = NewRecord(0xCD);
  src2->Name[0] = u'\0';
  CopyMaterialRecord_MtlProxy(*dst2, *src2);
  EXPECT_EQ(std::memcmp(dst2->Name, src2->Name, sizeof(src2->Name)), 0);
}

TEST(MaterialRecord, RoughKindsExtendIdealKinds) {
  // A rough record copied with the ideal routine carries only the ideal part.
  struct Pair {
    MaterialCopyFn ideal, rough;
    uint32_t idealLen, roughLen;
  };
  const Pair pairs[] = {
      {CopyMaterialRecord_IdealDielectric, CopyMaterialRecord_RoughDielectric, 1948, 2744},
      {CopyMaterialRecord_IdealConductor, CopyMaterialRecord_RoughConductor, 1660, 2456},
      {CopyMaterialRecord_Coating, CopyMaterialRecord_RoughCoating, 1956, 2752},
      {CopyMaterialRecord_IdealDiffuse, CopyMaterialRecord_Diffuse, 1084, 1352},
  };
  for (const Pair& p : pairs) {
    auto src = PatternRecord(0);
    ExpectCopiesExactly(p.ideal, *src, p.idealLen, "ideal " + std::to_string(p.idealLen));
    ExpectCopiesExactly(p.rough, *src, p.roughLen, "rough " + std::to_string(p.roughLen));
  }
  EXPECT_EQ(offsetof(MaterialRecord, RoughDielectric.RoughnessType), 1972u);
  EXPECT_EQ(offsetof(MaterialRecord, RoughConductor.RoughnessType), 1684u);
  EXPECT_EQ(offsetof(MaterialRecord, RoughCoating.RoughnessType), 1980u);
}

TEST(MaterialRecord, TwoRecordsDifferingBeyondTheirKindCopyAlike) {
  // The scene-file writer copies into a zero-filled buffer: leftovers of
  // another kind never reach it.
  auto a = PatternRecord(MaterialType::MIE);
  auto b = PatternRecord(MaterialType::MIE);
  for (size_t i = 1140; i < sizeof(MaterialRecord); ++i) Bytes(*b)[i] ^= 0xFF;
  auto da = NewRecord(0);
  auto db = NewRecord(0);
  ASSERT_TRUE(CopyMaterialRecord(*da, *a));
  ASSERT_TRUE(CopyMaterialRecord(*db, *b));
  EXPECT_EQ(std::memcmp(da.get(), db.get(), sizeof(MaterialRecord)), 0);
}

TEST(MaterialRecord, EnumerationWords) {
  EXPECT_STREQ(MtlDiffuseRoughnessType::kWords[MtlDiffuseRoughnessType::HAMMON], "HAMMON");
  EXPECT_STREQ(MtlMicrofacetRoughnessType::kWords[MtlMicrofacetRoughnessType::GGX], "GGX");
  EXPECT_EQ(MtlCoordType::kWords[0], nullptr);
  EXPECT_STREQ(MtlCoordType::kWords[MtlCoordType::LOCAL], "LOCAL");
  EXPECT_STREQ(MtlNormalizationType::kWords[MtlNormalizationType::BACKPROGRESSIVE], "BACKPROGRESSIVE");
  EXPECT_STREQ(MtlDisplaceType::kWords[MtlDisplaceType::NONE], "NONE");
  EXPECT_STREQ(MtlRaySwitchType::kWords[MtlRaySwitchType::SINGLE], "SINGLE");
  EXPECT_STREQ(MtlVolumeFileType::kWords[MtlVolumeFileType::AUR], "AUR");
  EXPECT_STREQ(MtlPhaseFunctionType::kWords[MtlPhaseFunctionType::MIE], "MIE");
  EXPECT_EQ(MaterialType::DISPACEMENTMAP, 22);
  EXPECT_EQ(MaterialType::MIE, 31);
  EXPECT_EQ(MaterialType::STATEMASK, 32);
}

}  // namespace
