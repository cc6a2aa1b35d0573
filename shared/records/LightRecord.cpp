#include "shared/records/LightRecord.h"

#include <bit>
#include <cstring>
#include <initializer_list>

#include "shared/records/Curves.h"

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
