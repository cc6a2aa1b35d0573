#include "shared/records/MaterialRecord.h"

#include <cstring>

namespace {

// The head and the kind's part up to byte `end`, as one block.
template <size_t kEnd>
MaterialRecord& CopyKind(MaterialRecord& dst, const MaterialRecord& src) {
  static_assert(kEnd > kMaterialRecordHeadSize && kEnd <= kMaterialRecordSize);
  CopyRecordBytes(dst, src, 0, kEnd);
  return dst;
}

// Lengths of the stored kinds.
constexpr size_t kLenPhysical = 6204;
constexpr size_t kLenBlendSided = 408;
constexpr size_t kLenTopBottom = 536;
constexpr size_t kLenUber = 13132;
constexpr size_t kCopyUber = 13131;  // the last byte is padding
constexpr size_t kLenLambertianEmission = 560;
constexpr size_t kLenIdealDiffuse = 1084;
constexpr size_t kLenDiffuse = 1352;
constexpr size_t kLenIdealSpecular = 804;
constexpr size_t kLenBump = 284;
constexpr size_t kLenMix = 552;
constexpr size_t kLenIdealMirror = 540;
constexpr size_t kLenIdealDielectric = 1948;
constexpr size_t kLenCutout = 284;
constexpr size_t kLenNormalMap = 280;
constexpr size_t kLenTwoSided = 276;
constexpr size_t kLenIdealConductor = 1660;
constexpr size_t kLenIdealCoating = 1956;
constexpr size_t kLenRoughDielectric = 2744;
constexpr size_t kLenRoughConductor = 2456;
constexpr size_t kLenRoughCoating = 2752;
constexpr size_t kLenDisplacementMap = 304;
constexpr size_t kLenSss = 1668;
constexpr size_t kLenHair = 4356;
constexpr size_t kLenVolumetric = 6496;
constexpr size_t kLenTriplanar = 496;
constexpr size_t kLenMtlProxy = 272;
constexpr size_t kLenRaySwitch = 328;
constexpr size_t kLenThinFilm = 5800;
constexpr size_t kLenMie = 1140;
constexpr size_t kLenStateMask = 328;

// The lengths agree with the structs: each kind's members end at its length.
#define VEMO_KIND_END(member, len) \
  static_assert(kMaterialRecordHeadSize + sizeof(MaterialRecord::member) == (len), #member " ends at its length")
VEMO_KIND_END(Physical, kLenPhysical);
VEMO_KIND_END(BlendSided, kLenBlendSided);
VEMO_KIND_END(TopBottom, kLenTopBottom);
VEMO_KIND_END(Uber, kLenUber);
VEMO_KIND_END(LambertianEmission, kLenLambertianEmission);
VEMO_KIND_END(IdealDiffuse, kLenIdealDiffuse);
VEMO_KIND_END(Diffuse, kLenDiffuse);
VEMO_KIND_END(IdealSpecular, kLenIdealSpecular);
VEMO_KIND_END(Bump, kLenBump);
VEMO_KIND_END(Mix, kLenMix);
VEMO_KIND_END(IdealMirror, kLenIdealMirror);
VEMO_KIND_END(IdealDielectric, kLenIdealDielectric);
VEMO_KIND_END(Cutout, kLenCutout);
VEMO_KIND_END(NormalMap, kLenNormalMap);
VEMO_KIND_END(TwoSided, kLenTwoSided);
VEMO_KIND_END(IdealConductor, kLenIdealConductor);
VEMO_KIND_END(IdealCoating, kLenIdealCoating);
VEMO_KIND_END(RoughDielectric, kLenRoughDielectric);
VEMO_KIND_END(RoughConductor, kLenRoughConductor);
VEMO_KIND_END(RoughCoating, kLenRoughCoating);
VEMO_KIND_END(DisplacementMap, kLenDisplacementMap);
VEMO_KIND_END(Sss, kLenSss);
VEMO_KIND_END(Hair, kLenHair);
VEMO_KIND_END(Triplanar, kLenTriplanar);
VEMO_KIND_END(MtlProxy, kLenMtlProxy);
VEMO_KIND_END(RaySwitch, kLenRaySwitch);
VEMO_KIND_END(ThinFilm, kLenThinFilm);
VEMO_KIND_END(Mie, kLenMie);
VEMO_KIND_END(StateMask, kLenStateMask);
#undef VEMO_KIND_END
// UBER's copy ends after Reserved13130; VOLUMETRIC's stored part at cacheData.
static_assert(offsetof(MaterialRecord, Uber.Reserved13130) + 1 == kCopyUber);
static_assert(offsetof(MaterialRecord, Volumetric.cacheData) == kLenVolumetric);
// The rough kinds start with the members of the ideal kinds.
static_assert(offsetof(MaterialRecord, RoughDielectric.RoughnessVector) == kLenIdealDielectric);
static_assert(offsetof(MaterialRecord, RoughConductor.RoughnessVector) == kLenIdealConductor);
static_assert(offsetof(MaterialRecord, RoughCoating.RoughnessVector) == kLenIdealCoating);
static_assert(offsetof(MaterialRecord, Diffuse.RoughnessType) == kLenIdealDiffuse);

}  // namespace

// ---- Defaults.

void InitMaterialRecord(MaterialRecord& r) {
  std::memset(&r, 0, sizeof(r));  // the unspecified bytes: zero
  r.type = MaterialType::IDEALDIFFUSE;
  r.id = kMaterialNone;
  r.AovID = 0;
  r.Name[0] = u'\0';
  MaterialIdealDiffuse& d = r.IdealDiffuse;
  for (int c = 0; c < 3; ++c) {
    d.FrontColor[c] = 1.0f;
    d.BackColor[c] = 1.0f;
    d.TranslucenceColor[c] = 1.0f;
  }
  d.FrontMap = kMaterialNone;
  d.BackMap = kMaterialNone;
  d.TranslucenceMap = kMaterialNone;
  ClearSplineCurve(d.FrontSpline);
  ClearSplineCurve(d.BackSpline);
  ClearSplineCurve(d.TranslucenceSpline);
  InitConstantCurve(d.FrontSpline, 1.0f);
  InitConstantCurve(d.BackSpline, 1.0f);
  InitConstantCurve(d.TranslucenceSpline, 1.0f);
}

// ---- Copies with a routine of their own.

MaterialRecord& CopyMaterialRecord_Physical(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenPhysical>(d, s);
}
MaterialRecord& CopyMaterialRecord_BlendSided(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenBlendSided>(d, s);
}
MaterialRecord& CopyMaterialRecord_TopBottom(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenTopBottom>(d, s);
}
// Bytes 0 to 13,130: the last byte of the kind (13,131) is padding.
MaterialRecord& CopyMaterialRecord_Uber(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kCopyUber>(d, s);
}
MaterialRecord& CopyMaterialRecord_LambertianEmission(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenLambertianEmission>(d, s);
}
MaterialRecord& CopyMaterialRecord_IdealDiffuse(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenIdealDiffuse>(d, s);
}
// The IDEALDIFFUSE part, then RoughnessType, RoughnessValue, RoughnessMap and
// RoughnessSpline (1084 to 1351).
MaterialRecord& CopyMaterialRecord_Diffuse(MaterialRecord& d, const MaterialRecord& s) {
  CopyMaterialRecord_IdealDiffuse(d, s);
  d.Diffuse.RoughnessType = s.Diffuse.RoughnessType;
  d.Diffuse.RoughnessValue = s.Diffuse.RoughnessValue;
  d.Diffuse.RoughnessMap = s.Diffuse.RoughnessMap;
  CopySplineCurve(d.Diffuse.RoughnessSpline, s.Diffuse.RoughnessSpline);
  return d;
}
MaterialRecord& CopyMaterialRecord_IdealSpecular(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenIdealSpecular>(d, s);
}
MaterialRecord& CopyMaterialRecord_IdealMirror(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenIdealMirror>(d, s);
}
MaterialRecord& CopyMaterialRecord_IdealDielectric(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenIdealDielectric>(d, s);
}
MaterialRecord& CopyMaterialRecord_IdealConductor(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenIdealConductor>(d, s);
}
MaterialRecord& CopyMaterialRecord_Coating(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenIdealCoating>(d, s);
}
// The IDEALDIELECTRIC part, then 1948 to 2743: RoughnessVector, the three
// roughness maps, RoughnessType (a 64-bit word and five 32-bit words) and the three curves.
MaterialRecord& CopyMaterialRecord_RoughDielectric(MaterialRecord& d, const MaterialRecord& s) {
  CopyMaterialRecord_IdealDielectric(d, s);
  CopyRecordBytes(d, s, kLenIdealDielectric, kLenRoughDielectric);
  return d;
}
// The IDEALCONDUCTOR part, then 1660 to 2455, laid out as for ROUGHDIELECTRIC.
MaterialRecord& CopyMaterialRecord_RoughConductor(MaterialRecord& d, const MaterialRecord& s) {
  CopyMaterialRecord_IdealConductor(d, s);
  CopyRecordBytes(d, s, kLenIdealConductor, kLenRoughConductor);
  return d;
}
// The IDEALCOATING part through CopyMaterialRecord_Coating, then the 64-bit
// word at 1956 and the five 32-bit words at 1964 (RoughnessVector, the three
// maps, RoughnessType: 1956 to 1983), then the three curves at 1984, 2240 and
// 2496 through CopySplineCurve.
MaterialRecord& CopyMaterialRecord_RoughCoating(MaterialRecord& d, const MaterialRecord& s) {
  CopyMaterialRecord_Coating(d, s);
  CopyRecordBytes(d, s, kLenIdealCoating, offsetof(MaterialRecord, RoughCoating.RoughnessSpline));
  CopySplineCurve(d.RoughCoating.RoughnessSpline, s.RoughCoating.RoughnessSpline);
  CopySplineCurve(d.RoughCoating.RoughnessAnisotropySpline, s.RoughCoating.RoughnessAnisotropySpline);
  CopySplineCurve(d.RoughCoating.RoughnessRotationSpline, s.RoughCoating.RoughnessRotationSpline);
  return d;
}
MaterialRecord& CopyMaterialRecord_Sss(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenSss>(d, s);
}
MaterialRecord& CopyMaterialRecord_Hair(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenHair>(d, s);
}
// The stored part only (0 to 6,495): not the cache pointer at 6496 nor the
// other run-time fields after it.
MaterialRecord& CopyMaterialRecord_Volumetric(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenVolumetric>(d, s);
}
MaterialRecord& CopyMaterialRecord_ThinFilm(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenThinFilm>(d, s);
}
MaterialRecord& CopyMaterialRecord_Mie(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenMie>(d, s);
}

// ---- The kinds copied "in place".

MaterialRecord& CopyMaterialRecord_Bump(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenBump>(d, s);
}
MaterialRecord& CopyMaterialRecord_Mix(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenMix>(d, s);
}
MaterialRecord& CopyMaterialRecord_Cutout(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenCutout>(d, s);
}
MaterialRecord& CopyMaterialRecord_NormalMap(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenNormalMap>(d, s);
}
MaterialRecord& CopyMaterialRecord_TwoSided(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenTwoSided>(d, s);
}
MaterialRecord& CopyMaterialRecord_DisplacementMap(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenDisplacementMap>(d, s);
}
MaterialRecord& CopyMaterialRecord_Triplanar(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenTriplanar>(d, s);
}
MaterialRecord& CopyMaterialRecord_MtlProxy(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenMtlProxy>(d, s);
}
MaterialRecord& CopyMaterialRecord_RaySwitch(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenRaySwitch>(d, s);
}
MaterialRecord& CopyMaterialRecord_StateMask(MaterialRecord& d, const MaterialRecord& s) {
  return CopyKind<kLenStateMask>(d, s);
}

// ---- The table of stored kinds.

namespace {

constexpr uint32_t U(size_t n) { return static_cast<uint32_t>(n); }

// Indexed by type code; entries with a null copy routine have no stored form.
constexpr MaterialKindInfo kKinds[MaterialType::kLast + 1] = {
    {0, nullptr, 0, 0, false, nullptr},
    {1, "PHYSICAL", U(kLenPhysical), U(kLenPhysical), false, CopyMaterialRecord_Physical},
    {2, "BLEND_SIDED", U(kLenBlendSided), U(kLenBlendSided), false, CopyMaterialRecord_BlendSided},
    {3, "TOP_BOTTOM", U(kLenTopBottom), U(kLenTopBottom), false, CopyMaterialRecord_TopBottom},
    {4, "UBER", U(kLenUber), U(kCopyUber), false, CopyMaterialRecord_Uber},
    {5, "LAMBERTIANEMISSION", U(kLenLambertianEmission), U(kLenLambertianEmission), false,
     CopyMaterialRecord_LambertianEmission},
    {6, "IDEALDIFFUSE", U(kLenIdealDiffuse), U(kLenIdealDiffuse), false, CopyMaterialRecord_IdealDiffuse},
    {7, "DIFFUSE", U(kLenDiffuse), U(kLenDiffuse), false, CopyMaterialRecord_Diffuse},
    {8, "IDEALSPECULAR", U(kLenIdealSpecular), U(kLenIdealSpecular), false, CopyMaterialRecord_IdealSpecular},
    {9, nullptr, 0, 0, false, nullptr},
    {10, "BUMP", U(kLenBump), U(kLenBump), true, CopyMaterialRecord_Bump},
    {11, "MIX", U(kLenMix), U(kLenMix), true, CopyMaterialRecord_Mix},
    {12, "IDEALMIRROR", U(kLenIdealMirror), U(kLenIdealMirror), false, CopyMaterialRecord_IdealMirror},
    {13, "IDEALDIELECTRIC", U(kLenIdealDielectric), U(kLenIdealDielectric), false,
     CopyMaterialRecord_IdealDielectric},
    {14, "CUTOUT", U(kLenCutout), U(kLenCutout), true, CopyMaterialRecord_Cutout},
    {15, "NORMALMAP", U(kLenNormalMap), U(kLenNormalMap), true, CopyMaterialRecord_NormalMap},
    {16, "TWOSIDED", U(kLenTwoSided), U(kLenTwoSided), true, CopyMaterialRecord_TwoSided},
    {17, "IDEALCONDUCTOR", U(kLenIdealConductor), U(kLenIdealConductor), false, CopyMaterialRecord_IdealConductor},
    {18, "IDEALCOATING", U(kLenIdealCoating), U(kLenIdealCoating), false, CopyMaterialRecord_Coating},
    {19, "ROUGHDIELECTRIC", U(kLenRoughDielectric), U(kLenRoughDielectric), false,
     CopyMaterialRecord_RoughDielectric},
    {20, "ROUGHCONDUCTOR", U(kLenRoughConductor), U(kLenRoughConductor), false, CopyMaterialRecord_RoughConductor},
    {21, "ROUGHCOATING", U(kLenRoughCoating), U(kLenRoughCoating), false, CopyMaterialRecord_RoughCoating},
    {22, "DISPACEMENTMAP", U(kLenDisplacementMap), U(kLenDisplacementMap), true, CopyMaterialRecord_DisplacementMap},
    {23, "SSS", U(kLenSss), U(kLenSss), false, CopyMaterialRecord_Sss},
    {24, "HAIR", U(kLenHair), U(kLenHair), false, CopyMaterialRecord_Hair},
    {25, "VOLUMETRIC", U(kLenVolumetric), U(kLenVolumetric), false, CopyMaterialRecord_Volumetric},
    {26, "TRIPLANAR", U(kLenTriplanar), U(kLenTriplanar), true, CopyMaterialRecord_Triplanar},
    {27, nullptr, 0, 0, false, nullptr},  // NULL: not stored
    {28, "MTLPROXY", U(kLenMtlProxy), U(kLenMtlProxy), true, CopyMaterialRecord_MtlProxy},
    {29, "RAYSWITCH", U(kLenRaySwitch), U(kLenRaySwitch), true, CopyMaterialRecord_RaySwitch},
    {30, "THINFILM", U(kLenThinFilm), U(kLenThinFilm), false, CopyMaterialRecord_ThinFilm},
    {31, "MIE", U(kLenMie), U(kLenMie), false, CopyMaterialRecord_Mie},
    {32, nullptr, U(kLenStateMask), U(kLenStateMask), true, CopyMaterialRecord_StateMask},  // no type word
};

constexpr bool TableIsIndexed() {
  for (int32_t i = 0; i <= MaterialType::kLast; ++i)
    if (kKinds[i].type != i) return false;
  return true;
}
static_assert(TableIsIndexed(), "kKinds is indexed by type code");

// the 33 type strings (index = code; 0, 9 and 32 have none).
constexpr const char* kTypeWords[MaterialType::kLast + 1] = {
    nullptr,          "PHYSICAL",       "BLEND_SIDED",    "TOP_BOTTOM",     "UBER",
    "LAMBERTIANEMISSION", "IDEALDIFFUSE", "DIFFUSE",      "IDEALSPECULAR",  nullptr,
    "BUMP",           "MIX",            "IDEALMIRROR",    "IDEALDIELECTRIC", "CUTOUT",
    "NORMALMAP",      "TWOSIDED",       "IDEALCONDUCTOR", "IDEALCOATING",   "ROUGHDIELECTRIC",
    "ROUGHCONDUCTOR", "ROUGHCOATING",   "DISPACEMENTMAP", "SSS",            "HAIR",
    "VOLUMETRIC",     "TRIPLANAR",      "NULL",           "MTLPROXY",       "RAYSWITCH",
    "THINFILM",       "MIE",            nullptr,
};

}  // namespace

const MaterialKindInfo* FindMaterialKind(int32_t type) {
  if (type < MaterialType::kFirst || type > MaterialType::kLast) return nullptr;
  const MaterialKindInfo& k = kKinds[type];
  return k.copy ? &k : nullptr;
}

const char* MaterialTypeWord(int32_t type) {
  if (type < 0 || type > MaterialType::kLast) return nullptr;
  return kTypeWords[type];
}

const MaterialKindInfo* FindMaterialKindByWord(const char* word) {
  if (!word) return nullptr;
  for (int32_t i = MaterialType::kFirst; i <= MaterialType::kLast; ++i) {
    const MaterialKindInfo& k = kKinds[i];
    if (k.copy && k.word && std::strcmp(k.word, word) == 0) return &k;
  }
  return nullptr;
}

bool CopyMaterialRecord(MaterialRecord& dst, const MaterialRecord& src) {
  const MaterialKindInfo* k = FindMaterialKind(src.type);
  if (!k) return false;
  k->copy(dst, src);
  return true;
}
