#include "shared/records/TexmapRecord.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

unsigned char* BytesOf(TexmapRecord& r) { return reinterpret_cast<unsigned char*>(&r); }
const unsigned char* BytesOf(const TexmapRecord& r) {
  return reinterpret_cast<const unsigned char*>(&r);
}

// Source and destination patterns differ at every byte and vary with the
// position, so a copy that lands shifted or runs one byte long shows up.
unsigned char SourceByte(size_t i) { return static_cast<unsigned char>(i * 131 + 7); }
unsigned char DestByte(size_t i) { return static_cast<unsigned char>(~SourceByte(i)); }

std::unique_ptr<TexmapRecord> PatternRecord(unsigned char (*pattern)(size_t)) {
  auto r = std::make_unique<TexmapRecord>();
  for (size_t i = 0; i < sizeof(TexmapRecord); ++i) BytesOf(*r)[i] = pattern(i);
  return r;
}

// Checks that dst holds the source pattern exactly on [begin, end) and the
// destination pattern everywhere else; reports the first stray byte.
void ExpectCopiedExactly(const TexmapRecord& dst, size_t begin, size_t end) {
  for (size_t i = 0; i < sizeof(TexmapRecord); ++i) {
    const bool inside = i >= begin && i < end;
    const unsigned char want = inside ? SourceByte(i) : DestByte(i);
    if (BytesOf(dst)[i] != want) {
      ADD_FAILURE() << "byte " << i << (inside ? " not copied" : " copied")
                    << " (expected copy of [" << begin << ", " << end << "))";
      return;
    }
  }
}

// The stored kinds, written out independently of the library's own table.
struct StoredKind {
  int32_t code;
  const char* word;
  uint32_t length;
  TexmapCopyFn routine;
};

const StoredKind kStoredKinds[] = {
    {1, "IMAGE", 1468, CopyTexmapRecord_Image},
    {2, "SIMPLEIMAGE", 276, CopyTexmapRecord_SimpleImage},
    {3, "BLEND", 316, CopyTexmapRecord_Blend},
    {4, "MATH", 312, CopyTexmapRecord_Math},
    {5, "COLORCORRECTION", 6564, CopyTexmapRecord_ColorCorrection},
    {6, "MATHBLEND", 336, CopyTexmapRecord_MathBlend},
    {7, "COMPOSITE", 1804, CopyTexmapRecord_Composite},
    {8, "NOISE", 1592, CopyTexmapRecord_Noise},
    {9, "OUTPUT", 1324, CopyTexmapRecord_Output},
    {10, "RGB_MULTIPLY", 300, CopyTexmapRecord_RgbMultiply},
    {11, "RGB_TINT", 316, CopyTexmapRecord_RgbTint},
    {12, "SHUFFLE", 444, CopyTexmapRecord_Shuffle},
    {13, "COLOR", 1536, CopyTexmapRecord_Color},
    {14, "GRADIENT", 1888, CopyTexmapRecord_Gradient},
    {15, "TRIPLANAR", 1572, CopyTexmapRecord_Triplanar},
    {17, "SELECTMAP", 1636, CopyTexmapRecord_SelectMap},
    {18, "OCEANSURFACE", 1780, CopyTexmapRecord_OceanSurface},
    {19, "CACHE", 272, CopyTexmapRecord_Cache},
    {20, "RAYSWITCH", 364, CopyTexmapRecord_RaySwitch},
    {21, "WIREFRAME", 332, CopyTexmapRecord_Wireframe},
    {22, "AO", 2448, CopyTexmapRecord_AO},
    {23, "NORMALMAP", 320, CopyTexmapRecord_NormalMap},
    {24, "FALLOFF", 1748, CopyTexmapRecord_Falloff},
    {25, "UVWSET", 276, CopyTexmapRecord_UVWset},
    {26, "RETILE", 296, CopyTexmapRecord_ReTile},
    {27, "SUN", 380, CopyTexmapRecord_Sun},
};

void PrintTo(const StoredKind& k, std::ostream* os) {
  *os << k.word << " (code " << k.code << ", " << k.length << " bytes)";
}

class TexmapKindCopy : public ::testing::TestWithParam<StoredKind> {};

TEST_P(TexmapKindCopy, LookupGivesWordLengthAndRoutine) {
  const StoredKind& k = GetParam();
  const TexmapKindInfo* info = FindTexmapKind(k.code);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, k.code);
  ASSERT_NE(info->word, nullptr);
  EXPECT_STREQ(info->word, k.word);
  EXPECT_EQ(info->length, k.length);
  EXPECT_EQ(info->copy, k.routine);
}

TEST_P(TexmapKindCopy, CopiesExactlyTheStoredPart) {
  const StoredKind& k = GetParam();
  auto src = PatternRecord(SourceByte);
  auto dst = PatternRecord(DestByte);
  TexmapRecord& result = k.routine(*dst, *src);
  EXPECT_EQ(&result, dst.get());
  ExpectCopiedExactly(*dst, 0, k.length);
}

// What the scene file does: copy into a zero record and keep `length` bytes.
// Two records of one kind that differ only past their part store the same bytes.
TEST_P(TexmapKindCopy, LeftoversOfAnotherKindDoNotReachTheStoredForm) {
  const StoredKind& k = GetParam();
  auto a = PatternRecord(SourceByte);
  auto b = PatternRecord(SourceByte);
  std::memset(BytesOf(*b) + k.length, 0xEE, sizeof(TexmapRecord) - k.length);
  auto storedA = std::make_unique<TexmapRecord>();
  auto storedB = std::make_unique<TexmapRecord>();
  k.routine(*storedA, *a);
  k.routine(*storedB, *b);
  EXPECT_EQ(std::memcmp(storedA.get(), storedB.get(), sizeof(TexmapRecord)), 0);
  for (size_t i = k.length; i < sizeof(TexmapRecord); ++i) {
    if (BytesOf(*storedA)[i] != 0) {
      ADD_FAILURE() << "byte " << i << " past the stored part is not zero";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllStoredKinds, TexmapKindCopy, ::testing::ValuesIn(kStoredKinds),
                         [](const ::testing::TestParamInfo<StoredKind>& info) {
                           return std::string(info.param.word);
                         });

TEST(TexmapKindLookup, KindsWithoutStoredFormAreNull) {
  for (int32_t code : {16, 28, 0, -1, 29, 1000, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(FindTexmapKind(code), nullptr) << "code " << code;
  }
  int stored = 0;
  for (int32_t code = 1; code <= 28; ++code) stored += FindTexmapKind(code) != nullptr;
  EXPECT_EQ(stored, static_cast<int>(std::size(kStoredKinds)));
}

TEST(TexmapBlockCopy, BaseAndColorOutputCopyOnlyTheirBytes) {
  {
    auto src = PatternRecord(SourceByte);
    auto dst = PatternRecord(DestByte);
    EXPECT_EQ(&CopyTexmapBase(*dst, *src), dst.get());
    ExpectCopiedExactly(*dst, 0, kTexmapBaseSize);
  }
  {
    // The output block of AO sits at 1384; nothing around it may change.
    auto src = PatternRecord(SourceByte);
    auto dst = PatternRecord(DestByte);
    EXPECT_EQ(&CopyColorOutput(dst->AO.ColorOutput, src->AO.ColorOutput), &dst->AO.ColorOutput);
    ExpectCopiedExactly(*dst, 1384, 1384 + sizeof(ColorOutput));
  }
}

// An IMAGE record reusing a record that held a COLORCORRECTION: writing stores
// 1,468 bytes, and reading back into a zero record leaves zero past them.
TEST(TexmapImageStore, StoresExactly1468BytesAndReadsBackZeroBeyond) {
  auto rec = std::make_unique<TexmapRecord>();
  rec->type = static_cast<int32_t>(TexmapType::COLORCORRECTION);
  for (int i = 0; i < kColorCorrectionPathUnits - 1; ++i) rec->ColorCorrection.LUT[i] = u'L';
  rec->ColorCorrection.NumPoints[3] = 17;
  rec->type = static_cast<int32_t>(TexmapType::IMAGE);
  rec->id = 4;
  std::memcpy(rec->Name, u"wood", sizeof(u"wood"));
  rec->Image.CoordGen.CoordinateMatrix.Rows[0][0] = 2.0f;
  rec->Image.ColorOutput.SplineA.Segments[7].ve = 0.75f;
  rec->Image.Texture = 12;

  const TexmapKindInfo* info = FindTexmapKind(rec->type);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->length, 1468u);

  auto staged = std::make_unique<TexmapRecord>();
  info->copy(*staged, *rec);
  std::vector<unsigned char> file(BytesOf(*staged), BytesOf(*staged) + info->length);

  auto fromFile = std::make_unique<TexmapRecord>();
  std::memcpy(fromFile.get(), file.data(), file.size());
  auto back = std::make_unique<TexmapRecord>();
  info->copy(*back, *fromFile);

  EXPECT_EQ(std::memcmp(back.get(), rec.get(), 1468), 0);
  EXPECT_EQ(back->Image.Texture, 12);
  EXPECT_EQ(back->Image.ColorOutput.SplineA.Segments[7].ve, 0.75f);
  EXPECT_EQ(back->ColorCorrection.LUT[0], u'\0');
  EXPECT_EQ(back->ColorCorrection.NumPoints[3], 0);
  for (size_t i = 1468; i < sizeof(TexmapRecord); ++i) {
    if (BytesOf(*back)[i] != 0) {
      ADD_FAILURE() << "byte " << i << " read back non-zero";
      break;
    }
  }
}

TEST(TexmapColorCorrectionCopy, PathArraysAreCopiedWholePastTheTerminator) {
  auto src = std::make_unique<TexmapRecord>();
  src->type = static_cast<int32_t>(TexmapType::COLORCORRECTION);
  TexmapColorCorrectionPart& cc = src->ColorCorrection;
  for (int i = 0; i < kColorCorrectionPathUnits; ++i) {
    cc.LUT[i] = static_cast<char16_t>(0x4100 + i);
    cc.SecondPath[i] = static_cast<char16_t>(0x6200 + i);
  }
  std::memcpy(cc.LUT, u"/luts/film.cube", sizeof(u"/luts/film.cube"));  // terminator at 15
  cc.SecondPath[0] = u'\0';
  cc.Channel[7].Curve.Segments[7].ve = -3.5f;
  cc.Curves[3].Points[63].Y = 0.125f;

  auto dst = std::make_unique<TexmapRecord>();
  CopyTexmapRecord_ColorCorrection(*dst, *src);
  EXPECT_EQ(std::memcmp(dst->ColorCorrection.LUT, cc.LUT, sizeof(cc.LUT)), 0);
  EXPECT_EQ(std::memcmp(dst->ColorCorrection.SecondPath, cc.SecondPath, sizeof(cc.SecondPath)), 0);
  EXPECT_EQ(dst->ColorCorrection.LUT[16], static_cast<char16_t>(0x4100 + 16));
  EXPECT_EQ(dst->ColorCorrection.SecondPath[383], static_cast<char16_t>(0x6200 + 383));
  EXPECT_EQ(dst->ColorCorrection.Channel[7].Curve.Segments[7].ve, -3.5f);
  EXPECT_EQ(dst->ColorCorrection.Curves[3].Points[63].Y, 0.125f);
}

// The identity test of the coordinate matrix: an element matches only strictly
// within 2^-20 of the identity's value.
struct IdentityCase {
  const char* what;
  int row, col;  // element changed from the identity; row -1 for none
  float value;
  uint8_t wholeDiffers;   // byte 98
  uint8_t linearDiffers;  // byte 99
};

const float kEps = std::ldexp(1.0f, -20);
const float kNaN = std::numeric_limits<float>::quiet_NaN();

const IdentityCase kIdentityCases[] = {
    {"identity", -1, 0, 0.0f, 0, 0},
    {"translation 0.5", 0, 3, 0.5f, 1, 0},
    {"diagonal just below 1+eps", 1, 1, std::nextafter(1.0f + kEps, 0.0f), 0, 0},
    {"diagonal at 1+eps", 1, 1, 1.0f + kEps, 1, 1},
    {"diagonal just above 1-eps", 2, 2, std::nextafter(1.0f - kEps, 2.0f), 0, 0},
    {"diagonal at 1-eps", 2, 2, 1.0f - kEps, 1, 1},
    {"off-diagonal just below eps", 0, 1, std::nextafter(kEps, 0.0f), 0, 0},
    {"off-diagonal at eps", 0, 1, kEps, 1, 1},
    {"off-diagonal just above -eps", 2, 0, std::nextafter(-kEps, 0.0f), 0, 0},
    {"off-diagonal at -eps", 2, 0, -kEps, 1, 1},
    {"translation just below eps", 1, 3, std::nextafter(kEps, 0.0f), 0, 0},
    {"translation at -eps", 2, 3, -kEps, 1, 0},
    {"diagonal NaN", 0, 0, kNaN, 1, 1},
    {"translation NaN", 0, 3, kNaN, 1, 0},
};

TEST(CoordGenIdentityFlags, StrictToleranceOnEveryElement) {
  for (const IdentityCase& tc : kIdentityCases) {
    SCOPED_TRACE(tc.what);
    CoordGen c;
    std::memset(&c, 0x5C, sizeof(c));  // stale flags and neighbours
    for (int r = 0; r < 3; ++r)
      for (int col = 0; col < 4; ++col) c.CoordinateMatrix.Rows[r][col] = r == col ? 1.0f : 0.0f;
    if (tc.row >= 0) c.CoordinateMatrix.Rows[tc.row][tc.col] = tc.value;

    CoordGen before = c;
    SetCoordGenIdentityFlags(c);
    const auto* b = reinterpret_cast<const unsigned char*>(&c);
    EXPECT_EQ(b[98], tc.wholeDiffers);
    EXPECT_EQ(b[99], tc.linearDiffers);
    const auto* a = reinterpret_cast<const unsigned char*>(&before);
    for (size_t i = 0; i < sizeof(CoordGen); ++i) {
      if (i != 98 && i != 99) {
        ASSERT_EQ(a[i], b[i]) << "byte " << i << " changed";
      }
    }
  }
}

}  // namespace
