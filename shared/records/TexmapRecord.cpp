#include "shared/records/TexmapRecord.h"

#include <cstring>

namespace {

// Every routine below is a sequence of byte ranges and block copies that
// together cover exactly [0, length).
void CopyHead(TexmapRecord& dst, const TexmapRecord& src) {
  CopyRecordBytes(dst, src, 0, kTexmapHeadSize);
}

// Kinds copied in place: the whole stored part as one block.
template <size_t Length>
TexmapRecord& CopyInPlace(TexmapRecord& dst, const TexmapRecord& src) {
  static_assert(Length > kTexmapHeadSize && Length <= kTexmapRecordSize);
  CopyRecordBytes(dst, src, 0, Length);
  return dst;
}

template <typename Part>
constexpr size_t KindLength() {
  return kTexmapHeadSize + sizeof(Part);
}

bool NearIdentityElement(float v, float identity) {
  constexpr float kTolerance = 1.0f / 1048576.0f;  // 2^-20
  // Written so that NaN fails both comparisons and counts as differing.
  return v > identity - kTolerance && v < identity + kTolerance;
}

}  // namespace

void SetCoordGenIdentityFlags(CoordGen& c) {
  bool linearIdentity = true;
  bool translationIdentity = true;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      if (!NearIdentityElement(c.CoordinateMatrix.Rows[row][col], row == col ? 1.0f : 0.0f))
        linearIdentity = false;
    }
    if (!NearIdentityElement(c.CoordinateMatrix.Rows[row][3], 0.0f)) translationIdentity = false;
  }
  c.MatrixNotIdentity = (linearIdentity && translationIdentity) ? 0 : 1;
  c.LinearNotIdentity = linearIdentity ? 0 : 1;
}

ColorOutput& CopyColorOutput(ColorOutput& dst, const ColorOutput& src) {
  // Seven words and four flag bytes, then the four curves.
  std::memcpy(&dst, &src, offsetof(ColorOutput, SplineR));
  CopySplineCurve(dst.SplineR, src.SplineR);
  CopySplineCurve(dst.SplineG, src.SplineG);
  CopySplineCurve(dst.SplineB, src.SplineB);
  CopySplineCurve(dst.SplineA, src.SplineA);
  return dst;
}

TexmapRecord& CopyTexmapBase(TexmapRecord& dst, const TexmapRecord& src) {
  CopyHead(dst, src);
  dst.Image.CoordGen = src.Image.CoordGen;
  CopyColorOutput(dst.Image.ColorOutput, src.Image.ColorOutput);
  return dst;
}

TexmapRecord& CopyTexmapRecord_Image(TexmapRecord& dst, const TexmapRecord& src) {
  CopyTexmapBase(dst, src);
  dst.Image.Texture = src.Image.Texture;
  return dst;
}

TexmapRecord& CopyTexmapRecord_ColorCorrection(TexmapRecord& dst, const TexmapRecord& src) {
  CopyHead(dst, src);
  TexmapColorCorrectionPart& d = dst.ColorCorrection;
  const TexmapColorCorrectionPart& s = src.ColorCorrection;
  CopyRecordBytes(dst, src, kTexmapHeadSize, offsetof(TexmapRecord, ColorCorrection.Channel));
  for (int i = 0; i < kColorCorrectionChannels; ++i) {
    std::memcpy(&d.Channel[i], &s.Channel[i], offsetof(ColorCorrectionChannel, Curve));
    CopySplineCurve(d.Channel[i].Curve, s.Channel[i].Curve);
  }
  CopyRecordBytes(dst, src, offsetof(TexmapRecord, ColorCorrection.BrightnessAlt),
            offsetof(TexmapRecord, ColorCorrection.LUT));
  // Whole arrays, the units after the terminator included.
  std::memcpy(d.LUT, s.LUT, sizeof(d.LUT));
  std::memcpy(d.SecondPath, s.SecondPath, sizeof(d.SecondPath));
  return dst;
}

TexmapRecord& CopyTexmapRecord_Noise(TexmapRecord& dst, const TexmapRecord& src) {
  CopyTexmapBase(dst, src);
  CopyRecordBytes(dst, src, kTexmapBaseSize, KindLength<TexmapNoisePart>());
  return dst;
}

TexmapRecord& CopyTexmapRecord_Output(TexmapRecord& dst, const TexmapRecord& src) {
  CopyHead(dst, src);
  dst.Output.Map = src.Output.Map;
  CopyColorOutput(dst.Output.ColorOutput, src.Output.ColorOutput);
  return dst;
}

TexmapRecord& CopyTexmapRecord_Color(TexmapRecord& dst, const TexmapRecord& src) {
  CopyTexmapBase(dst, src);
  CopyRecordBytes(dst, src, kTexmapBaseSize, KindLength<TexmapColorPart>());
  return dst;
}

TexmapRecord& CopyTexmapRecord_Gradient(TexmapRecord& dst, const TexmapRecord& src) {
  CopyTexmapBase(dst, src);
  CopyRecordBytes(dst, src, kTexmapBaseSize, offsetof(TexmapRecord, Gradient.Curve));
  CopySplineCurve(dst.Gradient.Curve, src.Gradient.Curve);
  CopyRecordBytes(dst, src, offsetof(TexmapRecord, Gradient.RefSpace), KindLength<TexmapGradientPart>());
  return dst;
}

TexmapRecord& CopyTexmapRecord_Triplanar(TexmapRecord& dst, const TexmapRecord& src) {
  CopyTexmapBase(dst, src);
  CopyRecordBytes(dst, src, kTexmapBaseSize, KindLength<TexmapTriplanarPart>());
  return dst;
}

TexmapRecord& CopyTexmapRecord_SelectMap(TexmapRecord& dst, const TexmapRecord& src) {
  CopyTexmapBase(dst, src);
  CopyRecordBytes(dst, src, kTexmapBaseSize, KindLength<TexmapSelectMapPart>());
  return dst;
}

TexmapRecord& CopyTexmapRecord_OceanSurface(TexmapRecord& dst, const TexmapRecord& src) {
  CopyTexmapBase(dst, src);
  CopyRecordBytes(dst, src, kTexmapBaseSize, offsetof(TexmapRecord, OceanSurface.SpectrumCurve));
  CopySplineCurve(dst.OceanSurface.SpectrumCurve, src.OceanSurface.SpectrumCurve);
  CopyRecordBytes(dst, src, offsetof(TexmapRecord, OceanSurface.Is3D),
            KindLength<TexmapOceanSurfacePart>());
  return dst;
}

TexmapRecord& CopyTexmapRecord_AO(TexmapRecord& dst, const TexmapRecord& src) {
  CopyHead(dst, src);
  // The object handles travel as plain bytes.
  CopyRecordBytes(dst, src, kTexmapHeadSize, offsetof(TexmapRecord, AO.ColorOutput));
  CopyColorOutput(dst.AO.ColorOutput, src.AO.ColorOutput);
  CopyRecordBytes(dst, src, offsetof(TexmapRecord, AO.TraceInside), KindLength<TexmapAOPart>());
  return dst;
}

TexmapRecord& CopyTexmapRecord_Falloff(TexmapRecord& dst, const TexmapRecord& src) {
  CopyHead(dst, src);
  CopyRecordBytes(dst, src, kTexmapHeadSize, offsetof(TexmapRecord, Falloff.Curve));
  CopySplineCurve(dst.Falloff.Curve, src.Falloff.Curve);
  CopyColorOutput(dst.Falloff.ColorOutput, src.Falloff.ColorOutput);
  CopyRecordBytes(dst, src, offsetof(TexmapRecord, Falloff.Extrapolate),
            KindLength<TexmapFalloffPart>());
  return dst;
}

#define VEMO_TEXMAP_IN_PLACE(Name, Part)                                            \
  TexmapRecord& CopyTexmapRecord_##Name(TexmapRecord& dst, const TexmapRecord& src) { \
    return CopyInPlace<KindLength<Part>()>(dst, src);                               \
  }
VEMO_TEXMAP_IN_PLACE(SimpleImage, TexmapSimpleImagePart)
VEMO_TEXMAP_IN_PLACE(Blend, TexmapBlendPart)
VEMO_TEXMAP_IN_PLACE(Math, TexmapMathPart)
VEMO_TEXMAP_IN_PLACE(MathBlend, TexmapMathBlendPart)
VEMO_TEXMAP_IN_PLACE(Composite, TexmapCompositePart)
VEMO_TEXMAP_IN_PLACE(RgbMultiply, TexmapRgbMultiplyPart)
VEMO_TEXMAP_IN_PLACE(RgbTint, TexmapRgbTintPart)
VEMO_TEXMAP_IN_PLACE(Shuffle, TexmapShufflePart)
VEMO_TEXMAP_IN_PLACE(Cache, TexmapCachePart)
VEMO_TEXMAP_IN_PLACE(RaySwitch, TexmapRaySwitchPart)
VEMO_TEXMAP_IN_PLACE(Wireframe, TexmapWireframePart)
VEMO_TEXMAP_IN_PLACE(NormalMap, TexmapNormalMapPart)
VEMO_TEXMAP_IN_PLACE(UVWset, TexmapUVWsetPart)
VEMO_TEXMAP_IN_PLACE(ReTile, TexmapReTilePart)
VEMO_TEXMAP_IN_PLACE(Sun, TexmapSunPart)
#undef VEMO_TEXMAP_IN_PLACE

namespace {

// Indexed by type code; entries 16 and 28 (and 0) have no stored form.
constexpr TexmapKindInfo kKinds[kTexmapTypeLast + 1] = {
    {0, nullptr, 0, nullptr},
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
    {16, nullptr, 0, nullptr},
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
    {28, nullptr, 0, nullptr},
};

constexpr bool KindsAreIndexed() {
  for (int32_t i = 0; i <= kTexmapTypeLast; ++i)
    if (kKinds[i].type != i) return false;
  return true;
}
static_assert(KindsAreIndexed());

}  // namespace

const TexmapKindInfo* FindTexmapKind(int32_t type) {
  if (type < kTexmapTypeFirst || type > kTexmapTypeLast) return nullptr;
  const TexmapKindInfo& k = kKinds[type];
  return k.copy ? &k : nullptr;
}
