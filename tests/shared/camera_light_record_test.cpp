#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "shared/records/CameraRecord.h"
#include "shared/records/LightRecord.h"

namespace {

// Bit patterns, written out so that the tests do not share the code's
// constants.
constexpr uint32_t kOne = 0x3F800000;
constexpr uint32_t kMinusOne = 0xBF800000;
constexpr uint32_t kPi = 0x40490FDB;
constexpr uint32_t k6500 = 0x45CB2000;
constexpr uint32_t kMinus6500 = 0xC5CB2000;
constexpr uint32_t kFarLow = 0xF149F2CA;    // -1e30
constexpr uint32_t kFarLower = 0xF2FC6F7C;  // -1e31
constexpr uint32_t kFarHigh = 0x7149F2CA;   // 1e30

struct Expect {
  size_t offset;
  size_t size;  // 1 or 4
  uint32_t bits;
};

using Table = std::vector<Expect>;

void Word(Table& t, size_t off, uint32_t bits) { t.push_back({off, 4, bits}); }
void Byte(Table& t, size_t off, uint8_t v) { t.push_back({off, 1, v}); }

// The constant curve: segment 0 whole, then only ts and te of the others.
void ConstantCurve(Table& t, size_t off, int segments, uint32_t value) {
  for (uint32_t bits : {kFarLow, kFarLower, kFarHigh, kFarHigh, value, value, value, value}) {
    Word(t, off, bits);
    off += 4;
  }
  for (int s = 1; s < segments; ++s, off += 32) {
    Word(t, off, kOne);
    Word(t, off + 12, 0);
  }
}

// The bytes a default routine leaves when it starts from a description whose
// every byte is fill.
std::vector<uint8_t> ExpectedImage(size_t size, uint8_t fill, const Table& table) {
  std::vector<uint8_t> image(size, fill);
  for (const Expect& e : table) std::memcpy(image.data() + e.offset, &e.bits, e.size);
  return image;
}

// Reports the first few differing bytes, not just "not equal".
void ExpectSameBytes(const void* actual, const std::vector<uint8_t>& expected, const char* what) {
  const auto* a = static_cast<const uint8_t*>(actual);
  int reported = 0;
  for (size_t i = 0; i < expected.size() && reported < 8; ++i) {
    if (a[i] != expected[i]) {
      ADD_FAILURE() << what << " byte " << i << ": got 0x" << std::hex << int(a[i]) << ", want 0x"
                    << int(expected[i]);
      ++reported;
    }
  }
}

Table CameraDescDefaults() {
  Table t;
  Word(t, 0, 0x7FFFFFFF);
  Word(t, 4, kOne);
  Word(t, 8, kOne);
  ConstantCurve(t, 12, 4, 0);
  Word(t, 140, 0);
  Word(t, 144, 0);
  Word(t, 148, 0);
  Word(t, 152, kOne);
  ConstantCurve(t, 156, 8, kOne);
  Word(t, 412, 0);
  Word(t, 416, kOne);
  Word(t, 420, 0xFFFFFFFF);
  Word(t, 424, 0);
  ConstantCurve(t, 428, 4, kMinusOne);
  Word(t, 556, kOne);
  for (size_t off = 560; off <= 580; off += 4) Word(t, off, 0);
  Word(t, 584, 0xFFFFFFFF);
  Word(t, 588, kMinus6500);
  for (size_t off = 592; off <= 600; off += 4) Word(t, off, kOne);
  for (size_t off = 604; off <= 612; off += 4) Word(t, off, 0);
  Word(t, 616, kOne);
  Word(t, 620, 0);
  Word(t, 624, 0);
  Word(t, 628, 0);
  ConstantCurve(t, 632, 4, 0);
  Byte(t, 760, 0);
  Byte(t, 761, 0);
  return t;
}

Table LightDescDefaults() {
  Table t;
  Word(t, 0, 0x7FFFFFFF);
  Word(t, 4, 1);
  ConstantCurve(t, 8, 4, kOne);
  for (size_t block : {size_t{136}, size_t{456}}) {
    Word(t, block + 0, 0);
    Word(t, block + 4, kOne);
    for (size_t k = 8; k <= 16; k += 4) Word(t, block + k, kMinusOne);
    for (size_t k = 20; k <= 80; k += 4) Word(t, block + k, kOne);
    Word(t, block + 84, 0);
    Word(t, block + 160, kOne);
    Word(t, block + 164, 0);
    Word(t, block + 240, kOne);
    Word(t, block + 244, 0);
  }
  ConstantCurve(t, 776, 4, k6500);
  ConstantCurve(t, 904, 8, kOne);
  ConstantCurve(t, 1160, 4, kPi);
  ConstantCurve(t, 1288, 4, kPi);
  ConstantCurve(t, 1416, 4, kOne);
  Word(t, 1544, 0xFFFFFFFF);
  Word(t, 1548, kOne);
  for (size_t off = 1556; off <= 1596; off += 4) Word(t, off, kOne);
  for (size_t off : {1604, 1605, 1608, 1609, 1610, 1611, 1612}) Byte(t, off, 1);
  return t;
}

class TestCamera : public bridgeCamera {};

}  // namespace

// Starting from a cleared description gives the defaults with zero elsewhere;
// starting from garbage shows that nothing but the listed bytes is written.
TEST(CameraRecord, InitCameraDescWritesExactlyTheDefaults) {
  const Table table = CameraDescDefaults();
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xCD}}) {
    CameraDesc d;
    std::memset(&d, fill, sizeof(d));
    InitCameraDesc(d);
    ExpectSameBytes(&d, ExpectedImage(sizeof(d), fill, table), fill ? "desc over 0xCD" : "desc");
  }
}

TEST(CameraRecord, InitCameraRecordGivesAnUnsetSecondaryCamera) {
  TestCamera cam;
  // Garbage everywhere after the vtable pointer.
  std::memset(reinterpret_cast<unsigned char*>(&cam) + 8, 0xAB, sizeof(cam) - 8);
  InitCameraRecord(cam);
  EXPECT_EQ(cam.CameraId, -1);
  EXPECT_EQ(cam.NoOriginShift, 0);
  for (float p : cam.Position) EXPECT_EQ(p, 0.0f);
  EXPECT_EQ(cam.TransformOps, nullptr);
  EXPECT_EQ(cam.NumTransformOps, 0u);
  EXPECT_EQ(cam.TargetOps, nullptr);
  EXPECT_EQ(cam.NumTargetOps, 0u);
  EXPECT_EQ(cam.HasTargetOps, 0);
  EXPECT_EQ(cam.TargetAxis, 0);
  EXPECT_EQ(cam.FocusOps, nullptr);
  EXPECT_EQ(cam.NumFocusOps, 0u);
  EXPECT_EQ(cam.HasFocusOps, 0);
  for (char16_t c : cam.Name) EXPECT_EQ(c, u'\0');
  // The description is cleared before its defaults, projection part included.
  ExpectSameBytes(&cam.Desc, ExpectedImage(sizeof(CameraDesc), 0, CameraDescDefaults()), "record desc");
  // The creator's bytes are not the initialiser's business.
  for (uint8_t b : cam.CreatorData) EXPECT_EQ(b, 0xAB);
}

TEST(CameraRecord, KindLengthsEndAtTheirLastMember) {
  EXPECT_EQ(CameraDescLength(kCameraKindPerspective), offsetof(CameraDesc, Perspective.FocalCurvature) + 4);
  EXPECT_EQ(CameraDescLength(kCameraKindFishEye), offsetof(CameraDesc, FishEye.K2) + 4);
  EXPECT_EQ(CameraDescLength(kCameraKindOrtho), offsetof(CameraDesc, Ortho.Infinity) + 4);
  EXPECT_EQ(CameraDescLength(kCameraKindCylinder), offsetof(CameraDesc, Cylinder.ProjectFromCenterPoint) + 4);
  EXPECT_EQ(CameraDescLength(kCameraKindSpherical), offsetof(CameraDesc, Spherical.Hemisphere) + 4);
  EXPECT_EQ(CameraDescLength(0), 0u);
  EXPECT_EQ(CameraDescLength(6), 0u);
  EXPECT_EQ(CameraDescLength(kCameraKindUnset), 0u);
}

TEST(LightRecord, InitLightDescWritesExactlyTheDefaults) {
  const Table table = LightDescDefaults();
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xCD}}) {
    auto d = std::make_unique<LightDesc>();
    std::memset(d.get(), fill, sizeof(LightDesc));
    InitLightDesc(*d);
    ExpectSameBytes(d.get(), ExpectedImage(sizeof(LightDesc), fill, table), fill ? "desc over 0xCD" : "desc");
  }
}

TEST(LightRecord, NewLightHasAClearedBodyAndRefersToTheMainCamera) {
  auto* light = new bridgeLight;
  EXPECT_EQ(light->LightId, -1);
  EXPECT_EQ(light->OracleCamera, 0);
  EXPECT_EQ(light->TransformOps, nullptr);
  EXPECT_EQ(light->NumTransformOps, 0u);
  // Bytes 36 .. 8291: zero but for the description's defaults at 304.
  Table body;
  for (const Expect& e : LightDescDefaults()) body.push_back({e.offset + 304, e.size, e.bits});
  std::vector<uint8_t> want = ExpectedImage(8292, 0, body);
  want.erase(want.begin(), want.begin() + 36);
  ExpectSameBytes(reinterpret_cast<const uint8_t*>(light) + 36, want, "light body");
  light->Release();
}
