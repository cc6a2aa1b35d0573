#include "shared/records/LightRecord.h"

#include <bit>
#include <cstring>
#include <initializer_list>

#include "shared/records/Curves.h"
#include "shared/records/TrackOpArray.h"

namespace {

// pi rounded to single precision.
constexpr float kPi = std::bit_cast<float>(0x40490FDBu);

unsigned char* At(LightDesc& d, size_t offset) { return reinterpret_cast<unsigned char*>(&d) + offset; }

template <class T>
void Put(LightDesc& d, size_t offset, T value) {
  std::memcpy(At(d, offset), &value, sizeof(T));
}

// Curves are rebuilt in place so that the values of the unused segments that
// the constant curve leaves alone stay as they were.
template <class Curve>
void PutConstantCurve(LightDesc& d, size_t offset, float v) {
  Curve c;
  std::memcpy(&c, At(d, offset), sizeof(c));
  InitConstantCurve(c, v);
  std::memcpy(At(d, offset), &c, sizeof(c));
}

// A colour curve whose first segment is 1.0 in every channel over [0, 1].
void PutUnitColorCurve(LightDesc& d, size_t offset) {
  ColorSplineCurve c;
  std::memcpy(&c, At(d, offset), sizeof(c));
  ColorCurveSegment& s = c.Segments[0];
  s.ts = 0.0f;
  s.te = 1.0f;
  for (int i = 0; i < 3; ++i) {
    s.t1[i] = -1.0f;
    s.t2[i] = 1.0f;
    s.vs[i] = s.v1[i] = s.v2[i] = s.ve[i] = 1.0f;
  }
  for (int k = 1; k < 4; ++k) {
    c.Segments[k].ts = 1.0f;
    c.Segments[k].te = 0.0f;
  }
  std::memcpy(At(d, offset), &c, sizeof(c));
}

}  // namespace

void InitLightDesc(LightDesc& d) {
  d.Kind = kLightKindUnset;
  Put<int32_t>(d, 4, 1);
  PutConstantCurve<SplineCurve4>(d, 8, 1.0f);
  PutUnitColorCurve(d, 136);
  PutUnitColorCurve(d, 456);
  PutConstantCurve<SplineCurve4>(d, 776, 6500.0f);
  PutConstantCurve<SplineCurve>(d, 904, 1.0f);
  PutConstantCurve<SplineCurve4>(d, 1160, kPi);
  PutConstantCurve<SplineCurve4>(d, 1288, kPi);
  PutConstantCurve<SplineCurve4>(d, 1416, 1.0f);
  Put<int32_t>(d, 1544, -1);
  Put<float>(d, 1548, 1.0f);
  for (size_t off = 1556; off <= 1596; off += 4) Put<float>(d, off, 1.0f);
  for (size_t off : {1604, 1605, 1608, 1609, 1610, 1611, 1612}) Put<uint8_t>(d, off, 1);
}

bridgeLight::bridgeLight() { InitLightDesc(Desc); }

void bridgeLight::Release() { delete this; }

bridgeLight::~bridgeLight() = default;

TempLight::~TempLight() { FreeTrackOpArray(TransformOps); }

namespace {

// One path of 384 UTF-16 units.
constexpr size_t kPathBytes = 384 * 2;

void CopyRange(LightDesc& dst, const LightDesc& src, size_t begin, size_t end) {
  CopyRecordBytes(dst, src, begin, end);
}

void CopyPaths(LightDesc& dst, const LightDesc& src, size_t first) {
  CopyRange(dst, src, first, first + kPathBytes);
  CopyRange(dst, src, first + kPathBytes, first + 2 * kPathBytes);
}

}  // namespace

LightDesc& CopyLightDescBase(LightDesc& dst, const LightDesc& src) {
  CopyRange(dst, src, 0, kLightDescBaseLength);
  return dst;
}

LightDesc& CopyLightDescKind1(LightDesc& dst, const LightDesc& src) {
  CopyLightDescBase(dst, src);
  CopyRange(dst, src, 1616, 1744);  // SplineCurve4
  CopyRange(dst, src, 1744, 1748);
  CopyPaths(dst, src, 1748);
  return dst;
}

LightDesc& CopyLightDescKind2(LightDesc& dst, const LightDesc& src) {
  CopyLightDescBase(dst, src);
  CopyRange(dst, src, 1616, 1752);
  CopyPaths(dst, src, 1752);
  return dst;
}

LightDesc& CopyLightDescKind3(LightDesc& dst, const LightDesc& src) {
  CopyLightDescBase(dst, src);
  CopyRange(dst, src, 1616, 1872);  // SplineCurve
  CopyRange(dst, src, 1872, 1888);
  CopyPaths(dst, src, 1888);
  return dst;
}

LightDesc& CopyLightDescKind4(LightDesc& dst, const LightDesc& src) {
  CopyLightDescBase(dst, src);
  CopyRange(dst, src, 1616, 1740);
  return dst;
}

LightDesc& CopyLightDescKind6(LightDesc& dst, const LightDesc& src) {
  CopyLightDescBase(dst, src);
  CopyRange(dst, src, 1616, 1872);  // SplineCurve
  CopyRange(dst, src, 1872, 1880);
  CopyPaths(dst, src, 1880);
  return dst;
}

LightDesc& CopyLightDescKind8(LightDesc& dst, const LightDesc& src) {
  CopyLightDescBase(dst, src);
  CopyRange(dst, src, 1616, 1620);
  CopyRange(dst, src, 1620, 1620 + 48 * 28);  // 48 entries of 28 bytes
  CopyRange(dst, src, 2964, 2964 + 8 * 12);   // 8 entries of 12 bytes
  CopyRange(dst, src, 3060, 3072);
  CopyPaths(dst, src, 3072);
  return dst;
}

LightDesc& CopyLightDescKind9(LightDesc& dst, const LightDesc& src) {
  CopyLightDescKind4(dst, src);
  CopyRange(dst, src, 1740, 1856);
  return dst;
}
