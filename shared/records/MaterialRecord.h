#pragma once
// MaterialRecord: the plain, fixed-layout description of one material that
// crosses the core's boundary and lives in scene files, with its defaults and the per-kind copy routines.
//
// 13,136 bytes, little-endian: a head of 268 bytes (type code, id, AOV id,
// name), then one kind-specific part per type code, all starting at byte 268
// and overlaying each other (the anonymous union of MaterialRecord). A record
// holds the fields of its own kind only; the bytes its kind does not use are
// unspecified. Offsets in the comments are from the record start; every one is
// checked at compile time at the end of this file.
//
// Field names are the XML element and attribute names. Names that are not
// identifiers: `-` becomes `_` (`MieIOR-Kcolor` -> MieIOR_Kcolor) and a
// leading digit gets `_` (`3D` -> _3D). Within UBER and THINFILM, whose groups
// repeat the same names, every field of a bracketed group takes
// the group as prefix: Coating_, RTC_, Diffuse_, SSS_, Emission_, Special_,
// ThinFilm_; the ReflectionRetro sub-groups take CoatingRetro_ / RTCRetro_ and
// the IOR sub-groups under Transmission take CoatingTransmission_ /
// RTCTransmission_. The weights, integers and bools of UBER carry no prefix
// except the bools that occur twice (Coating_TreatAsNormalMap, ...). VOLUMETRIC's
// eight channel names take Channel_ (Channel_Velocity beside the float Velocity).
//
// Building blocks: colour = float[3] (R, G, B); map id = int32 index of a
// TexmapRecord, -1 none; material id = int32 index of another MaterialRecord,
// -1 none; bool = uint8_t, 0 off, anything else on; SplineCurve4 (4 segments,
// animated values), SplineCurve (8 segments, a factor over the wavelength),
// ColorSplineCurve (colour over time), see Curves.h.
//
// UNTRUSTED INPUT. A record comes from scene files, XML descriptions and other
// modules. Fields marked UNTRUSTED in the comments are counts, indices or
// enumerations that a user must range-check before using them to index,
// loop or dispatch:
//   - `type` (look it up with FindMaterialKind / MaterialTypeWord; codes
//     outside 1..32 and the kinds 9 and 27 have no stored form);
//   - every map id (against the map table) and material id (against the
//     material table), -1 meaning none; a material id may also name the record
//     itself or form a cycle;
//   - counts: MIX NumChildren (0..16), DISPACEMENTMAP iterations, VOLUMETRIC
//     AccelerationDeep and the run-time transformSampleCount;
//   - enumerations stored as int32 (RoughnessType, CoordType,
//     NormalizationType, DisplaceType, the ray switch Type, FileType,
//     PhaseFunctionType, PHYSICAL AnisotropyChannel): any int32 may arrive;
//   - UTF-16 strings (Name, VOLUMETRIC channel names and Path) may lack their
//     terminator: bound every scan by the array length.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "shared/records/Curves.h"
#include "shared/records/Layout.h"
#include "shared/records/TexmapRecord.h"
#include "shared/records/TrackOpRecord.h"

class IPhxCache;  // the volume cache object of a VOLUMETRIC material (run time only)

constexpr size_t kMaterialRecordSize = 13136;
constexpr size_t kMaterialRecordHeadSize = 268;  // type, id, AovID, Name
constexpr size_t kMaterialNameUnits = 128;       // the name area: 256 bytes
constexpr size_t kMaterialNameWriteUnits = 64;   // writers store <= 63 characters + NUL
constexpr int32_t kMaterialNone = -1;            // "no material" / "no map" id
constexpr int32_t kMixMaxChildren = 16;

// Material type codes: the record's `type`, named by the type
// word of the XML description. Scoped in a namespace so that the words (MIX,
// NORMALMAP, TRIPLANAR, ...) do not clash with the map kinds.
namespace MaterialType {
enum Code : int32_t {
  PHYSICAL = 1,
  BLEND_SIDED = 2,
  TOP_BOTTOM = 3,
  UBER = 4,
  LAMBERTIANEMISSION = 5,
  IDEALDIFFUSE = 6,
  DIFFUSE = 7,
  IDEALSPECULAR = 8,
  RTCD = 9,  // no type word, no record kind: the general layered feature
  BUMP = 10,
  MIX = 11,
  IDEALMIRROR = 12,
  IDEALDIELECTRIC = 13,
  CUTOUT = 14,
  NORMALMAP = 15,
  TWOSIDED = 16,
  IDEALCONDUCTOR = 17,
  IDEALCOATING = 18,
  ROUGHDIELECTRIC = 19,
  ROUGHCONDUCTOR = 20,
  ROUGHCOATING = 21,
  DISPACEMENTMAP = 22,  // spelled so in the type word
  SSS = 23,
  HAIR = 24,
  VOLUMETRIC = 25,
  TRIPLANAR = 26,
  NULL_ = 27,  // type word "NULL" (NULL itself is a macro); no stored form
  MTLPROXY = 28,
  RAYSWITCH = 29,
  THINFILM = 30,
  MIE = 31,
  STATEMASK = 32,  // no type word
};
constexpr int32_t kFirst = 1;
constexpr int32_t kLast = 32;
}  // namespace MaterialType

// The other enumerations, stored as int32 and written as their words
// (kWords[value]; a null word has no name). Values outside the list may arrive.
namespace MtlDiffuseRoughnessType {  // RoughnessType of the diffuse kinds
enum Value : int32_t { LAMBERT = 0, OREN_NAYAR = 1, DISNEY = 2, HAMMON = 3 };
constexpr const char* kWords[] = {"LAMBERT", "OREN_NAYAR", "DISNEY", "HAMMON"};
}  // namespace MtlDiffuseRoughnessType
namespace MtlMicrofacetRoughnessType {  // RoughnessType of the microfacet kinds
enum Value : int32_t { Beckmann = 0, GGX = 1 };
constexpr const char* kWords[] = {"Beckmann", "GGX"};
}  // namespace MtlMicrofacetRoughnessType
namespace MtlCoordType {  // TOP_BOTTOM CoordType
enum Value : int32_t { WORLD = 1, LOCAL = 2 };
constexpr const char* kWords[] = {nullptr, "WORLD", "LOCAL"};  // 0 has no name
}  // namespace MtlCoordType
namespace MtlNormalizationType {  // MIX NormalizationType
enum Value : int32_t { NONE = 0, NORMALIZE = 1, PROGRESSIVE = 2, BACKPROGRESSIVE = 3 };
constexpr const char* kWords[] = {"NONE", "NORMALIZE", "PROGRESSIVE", "BACKPROGRESSIVE"};
}  // namespace MtlNormalizationType
namespace MtlDisplaceType {  // MIX DisplaceType
enum Value : int32_t { BASE = 0, MIX = 1, ADD = 2, NONE = 3 };
constexpr const char* kWords[] = {"BASE", "MIX", "ADD", "NONE"};
}  // namespace MtlDisplaceType
namespace MtlRaySwitchType {  // RAYSWITCH Type
enum Value : int32_t { FIRST = 0, LAST = 1, SINGLE = 2 };
constexpr const char* kWords[] = {"FIRST", "LAST", "SINGLE"};
}  // namespace MtlRaySwitchType
namespace MtlVolumeFileType {  // VOLUMETRIC FileType
enum Value : int32_t { OPENVDB = 0, AUR = 1 };
constexpr const char* kWords[] = {"OPENVDB", "AUR"};
}  // namespace MtlVolumeFileType
namespace MtlPhaseFunctionType {  // VOLUMETRIC PhaseFunctionType
enum Value : int32_t { HG = 0, MIE = 1 };
constexpr const char* kWords[] = {"HG", "MIE"};
}  // namespace MtlPhaseFunctionType

// One child of a MIX (16 bytes).
struct MaterialMixChild {
  int32_t Material;   // material id, UNTRUSTED
  float Weight;
  int32_t WeightMap;  // map id, UNTRUSTED
  float MapMix;
};
VEMO_CHECK_SIZE(MaterialMixChild, 16);

// One pattern entry of the state mask (12 bytes).
struct MaterialStatePattern {
  int32_t States;    // pattern; 0 = entry off
  int32_t AnyState;  // nonzero = on
  int32_t Material;  // material id, UNTRUSTED
};
VEMO_CHECK_SIZE(MaterialStatePattern, 12);

// ---- The kind-specific parts, one struct per type code. Each begins at byte
// 268 of the record; every byte up to the kind's stored length is a member
// (padding included), so a copy of the members is a copy of the byte range.

// PHYSICAL (1): animated values, each followed by its map id.
struct MaterialPhysical {
  SplineCurve4 CoatWeight;                         // 268 4-segment curve
  int32_t CoatWeightMap;                           // 396 map id, UNTRUSTED
  ColorSplineCurve CoatColor;                      // 400 colour curve
  int32_t CoatColorMap;                            // 720 map id, UNTRUSTED
  SplineCurve4 CoatRoughness;                      // 724 4-segment curve
  int32_t CoatRoughnessMap;                        // 852 map id, UNTRUSTED
  SplineCurve4 CoatIOR;                            // 856 4-segment curve
  SplineCurve4 CoatUnderlyingColor;                // 984 4-segment curve
  SplineCurve4 CoatUnderlyingRoughness;            // 1112 4-segment curve
  SplineCurve4 CoatBumpHeight;                     // 1240 4-segment curve
  int32_t CoatBumpMap;                             // 1368 map id, UNTRUSTED
  SplineCurve4 BaseWeight;                         // 1372 4-segment curve
  int32_t BaseWeightMap;                           // 1500 map id, UNTRUSTED
  ColorSplineCurve BaseColor;                      // 1504 colour curve
  int32_t BaseColorMap;                            // 1824 map id, UNTRUSTED
  SplineCurve4 BaseRoughness;                      // 1828 4-segment curve
  int32_t BaseRoughnessMap;                        // 1956 map id, UNTRUSTED
  SplineCurve4 BumpHeight;                         // 1960 4-segment curve
  int32_t BumpMap;                                 // 2088 map id, UNTRUSTED
  SplineCurve4 DisplacementHeight;                 // 2092 4-segment curve
  int32_t DisplacementMap;                         // 2220 map id, UNTRUSTED
  int32_t CutoutMap;                               // 2224 map id, UNTRUSTED
  SplineCurve4 ReflectionWeight;                   // 2228 4-segment curve
  int32_t ReflectionWeight_Map;                    // 2356 map id, UNTRUSTED
  ColorSplineCurve ReflectionColor;                // 2360 colour curve
  int32_t ReflectionColor_Map;                     // 2680 map id, UNTRUSTED
  SplineCurve4 ReflectionRoughness;                // 2684 4-segment curve
  int32_t ReflectionRoughness_Map;                 // 2812 map id, UNTRUSTED
  SplineCurve4 ReflectionMetalness;                // 2816 4-segment curve
  int32_t ReflectionMetalness_Map;                 // 2944 map id, UNTRUSTED
  SplineCurve4 IOR;                                // 2948 4-segment curve
  int32_t IORMap;                                  // 3076 map id, UNTRUSTED
  SplineCurve4 TransmissionWeight;                 // 3080 4-segment curve
  int32_t TransmissionWeightMap;                   // 3208 map id, UNTRUSTED
  ColorSplineCurve TransmissionColor;              // 3212 colour curve
  int32_t TransmissionColorMap;                    // 3532 map id, UNTRUSTED
  SplineCurve4 TransmissionRoughness;              // 3536 4-segment curve
  int32_t TransmissionRoughnessMap;                // 3664 map id, UNTRUSTED
  SplineCurve4 TransmissionDepth;                  // 3668 4-segment curve; negative = thin
  SplineCurve4 SSS_Weight;                         // 3796 4-segment curve
  int32_t SSS_WeightMap;                           // 3924 map id, UNTRUSTED
  ColorSplineCurve SSS_Color;                      // 3928 colour curve
  int32_t SSS_ColorMap;                            // 4248 map id, UNTRUSTED
  ColorSplineCurve SSS_ScatterColor;               // 4252 colour curve
  SplineCurve4 SSS_Depth;                          // 4572 4-segment curve
  SplineCurve4 SSS_Scale;                          // 4700 4-segment curve
  int32_t SSS_ScaleMap;                            // 4828 map id, UNTRUSTED
  SplineCurve4 EmissionWeight;                     // 4832 4-segment curve
  int32_t EmissionWeight_Map;                      // 4960 map id, UNTRUSTED
  ColorSplineCurve EmissionColor;                  // 4964 colour curve
  int32_t EmissionColor_Map;                       // 5284 map id, UNTRUSTED
  SplineCurve4 EmissionLuminance;                  // 5288 4-segment curve
  SplineCurve4 EmissionKelvin;                     // 5416 4-segment curve
  SplineCurve4 IOR_CustomFacing;                   // 5544 4-segment curve
  SplineCurve4 IOR_CustomEdge;                     // 5672 4-segment curve
  SplineCurve4 IOR_CustomSlope;                    // 5800 4-segment curve
  SplineCurve4 AnisotropyValue;                    // 5928 4-segment curve
  int32_t AnisotropyValueMap;                      // 6056 map id, UNTRUSTED
  SplineCurve4 AnisotropyAngle;                    // 6060 4-segment curve
  int32_t AnisotropyAngleMap;                      // 6188 map id, UNTRUSTED
  int32_t AnisotropyChannel;                       // 6192 UNTRUSTED: channel index
  uint8_t CoatRoughnessInvert;                     // 6196 bool
  uint8_t BaseRoughnessInvert;                     // 6197 bool
  uint8_t ReflectionRoughnessInvert;               // 6198 bool
  uint8_t TransmissionRoughnessInvert;             // 6199 bool
  uint8_t IOR_UseCustom;                           // 6200 bool
  uint8_t Pad6201[3];                              // 6201 padding, copied with the kind
};

// BLEND_SIDED (2).
struct MaterialBlendSided {
  int32_t FrontMaterial;                           // 268 material id, UNTRUSTED
  int32_t BackMaterial;                            // 272 material id, UNTRUSTED
  SplineCurve4 TranslucencySpline;                 // 276 4-segment curve
  int32_t TranslucencyMap;                         // 404 map id, UNTRUSTED
};

// TOP_BOTTOM (3). No feature reads this kind.
struct MaterialTopBottom {
  int32_t TopMaterial;                             // 268 material id, UNTRUSTED
  int32_t BottomMaterial;                          // 272 material id, UNTRUSTED
  SplineCurve4 BlendSpline;                        // 276 4-segment curve
  SplineCurve4 PositionSpline;                     // 404 4-segment curve
  int32_t CoordType;                               // 532 MtlCoordType, UNTRUSTED
};

// UBER (4). Byte 13,131 (after Reserved13130) is padding that no copy carries.
struct MaterialUber {
  float CoatWeightValue;                           // 268
  int32_t CoatWeightMap;                           // 272 map id, UNTRUSTED
  float CoatWeightMapMix;                          // 276
  float DiffuseWeightValue;                        // 280
  int32_t DiffuseWeightMap;                        // 284 map id, UNTRUSTED
  float RTCWeightValue;                            // 288
  int32_t RTCWeightMap;                            // 292 map id, UNTRUSTED
  float ReflectionWeightValue;                     // 296
  int32_t ReflectionWeightMap;                     // 300 map id, UNTRUSTED
  float TransmissionWeightValue;                   // 304
  int32_t TransmissionWeightMap;                   // 308 map id, UNTRUSTED
  float TransmissionWeightMapMix;                  // 312
  float Coating_BumpHeightValue;                   // 316
  int32_t Coating_BumpMap;                         // 320 map id, UNTRUSTED
  float RTC_BumpHeightValue;                       // 324
  int32_t RTC_BumpMap;                             // 328 map id, UNTRUSTED
  float Coating_RoughnessValue;                    // 332
  float Coating_RoughnessMapMix;                   // 336
  float Coating_RoughnessAnisotropyValue;          // 340
  float Coating_RoughnessAngleValue;               // 344
  int32_t Coating_RoughnessType;                   // 348 MtlMicrofacetRoughnessType, UNTRUSTED
  int32_t Coating_RoughnessMap;                    // 352 map id, UNTRUSTED
  int32_t Coating_RoughnessAnisotropyMap;          // 356 map id, UNTRUSTED
  int32_t Coating_RoughnessAngleMap;               // 360 map id, UNTRUSTED
  SplineCurve Coating_RoughnessSpline;             // 364 8-segment curve
  SplineCurve Coating_RoughnessAnisotropySpline;   // 620 8-segment curve
  SplineCurve Coating_RoughnessAngleSpline;        // 876 8-segment curve
  float Coating_ReflectionValue;                   // 1132
  float Coating_ReflectionColor[3];                // 1136 colour
  int32_t Coating_ReflectionMap;                   // 1148 map id, UNTRUSTED
  SplineCurve Coating_ReflectionSpline;            // 1152 8-segment curve
  float Coating_EdgeColor[3];                      // 1408 colour
  int32_t Coating_EdgeMap;                         // 1420 map id, UNTRUSTED
  int32_t Coating_EdgeWeightMap;                   // 1424 map id, UNTRUSTED
  float Coating_EdgeValue;                         // 1428
  SplineCurve Coating_EdgeSpline;                  // 1432 8-segment curve
  float CoatingRetro_ReflectionColor[3];           // 1688 colour
  int32_t CoatingRetro_ReflectionMap;              // 1700 map id, UNTRUSTED
  float CoatingRetro_ReflectionWeight;             // 1704
  int32_t CoatingRetro_ReflectionWeightMap;        // 1708 map id, UNTRUSTED
  SplineCurve CoatingRetro_ReflectionSpline;       // 1712 8-segment curve
  float Coating_TransmissionValue;                 // 1968
  float Coating_TransmissionMapMix;                // 1972
  float Coating_TransmissionColor[3];              // 1976 colour
  int32_t Coating_TransmissionMap;                 // 1988 map id, UNTRUSTED
  SplineCurve Coating_TransmissionSpline;          // 1992 8-segment curve
  float Coating_UnderlyingValue;                   // 2248
  int32_t Coating_UnderlyingMap;                   // 2252 map id, UNTRUSTED
  float Coating_DepthValue;                        // 2256
  int32_t Coating_DepthMap;                        // 2260 map id, UNTRUSTED
  float Coating_ThicknessValue;                    // 2264
  int32_t Coating_ThicknessMap;                    // 2268 map id, UNTRUSTED
  SplineCurve Coating_DepthSpline;                 // 2272 8-segment curve
  float CoatingTransmission_IOR_Value;             // 2528
  float CoatingTransmission_IOR_Abbe;              // 2532
  float CoatingTransmission_IOR_MapMix;            // 2536
  float CoatingTransmission_IOR_Color[3];          // 2540 colour
  int32_t CoatingTransmission_IOR_Map;             // 2552 map id, UNTRUSTED
  SplineCurve CoatingTransmission_IOR_Spline;      // 2556 8-segment curve
  float CoatingRetro_RoughnessValue;               // 2812
  float CoatingRetro_RoughnessAnisotropyValue;     // 2816
  float CoatingRetro_RoughnessAngleValue;          // 2820
  int32_t CoatingRetro_RoughnessType;              // 2824 MtlMicrofacetRoughnessType, UNTRUSTED
  int32_t CoatingRetro_RoughnessMap;               // 2828 map id, UNTRUSTED
  int32_t CoatingRetro_RoughnessAnisotropyMap;     // 2832 map id, UNTRUSTED
  int32_t CoatingRetro_RoughnessAngleMap;          // 2836 map id, UNTRUSTED
  SplineCurve CoatingRetro_RoughnessSpline;        // 2840 8-segment curve
  SplineCurve CoatingRetro_RoughnessAnisotropySpline; // 3096 8-segment curve
  SplineCurve CoatingRetro_RoughnessAngleSpline;   // 3352 8-segment curve
  float Coating_IOR_Value;                         // 3608
  float Coating_IOR_Color[3];                      // 3612 colour
  int32_t Coating_IOR_Map;                         // 3624 map id, UNTRUSTED
  float Coating_IOR_Abbe;                          // 3628
  SplineCurve Coating_IOR_Spline;                  // 3632 8-segment curve
  float Diffuse_RoughnessValue;                    // 3888
  float Diffuse_RoughnessAnisotropyValue;          // 3892
  float Diffuse_RoughnessAngleValue;               // 3896
  int32_t Diffuse_RoughnessType;                   // 3900 MtlDiffuseRoughnessType, UNTRUSTED
  int32_t Diffuse_RoughnessMap;                    // 3904 map id, UNTRUSTED
  SplineCurve Diffuse_RoughnessSpline;             // 3908 8-segment curve
  SplineCurve Diffuse_RoughnessAnisotropySpline;   // 4164 8-segment curve
  SplineCurve Diffuse_RoughnessAngleSpline;        // 4420 8-segment curve
  float Diffuse_FrontValue;                        // 4676
  float Diffuse_FrontColor[3];                     // 4680 colour
  int32_t Diffuse_FrontMap;                        // 4692 map id, UNTRUSTED
  float Diffuse_FrontMapMix;                       // 4696
  SplineCurve Diffuse_FrontSpline;                 // 4700 8-segment curve
  float Diffuse_TranslucenceValue;                 // 4956
  float Diffuse_TranslucenceColor[3];              // 4960 colour
  int32_t Diffuse_TranslucenceMap;                 // 4972 map id, UNTRUSTED
  float Diffuse_TranslucenceMapMix;                // 4976
  SplineCurve Diffuse_TranslucenceSpline;          // 4980 8-segment curve
  float Diffuse_BackValue;                         // 5236
  float Diffuse_BackColor[3];                      // 5240 colour
  int32_t Diffuse_BackMap;                         // 5252 map id, UNTRUSTED
  float Diffuse_BackMapMix;                        // 5256
  SplineCurve Diffuse_BackSpline;                  // 5260 8-segment curve
  float RTC_RoughnessValue;                        // 5516
  float RTC_RoughnessAnisotropyValue;              // 5520
  float RTC_RoughnessAngleValue;                   // 5524
  int32_t RTC_RoughnessType;                       // 5528 MtlMicrofacetRoughnessType, UNTRUSTED
  int32_t RTC_RoughnessMap;                        // 5532 map id, UNTRUSTED
  int32_t RTC_RoughnessAnisotropyMap;              // 5536 map id, UNTRUSTED
  int32_t RTC_RoughnessAngleMap;                   // 5540 map id, UNTRUSTED
  float RTC_RoughnessMapMix;                       // 5544
  float RTC_RoughnessAnisotropyMapMix;             // 5548
  float RTC_RoughnessAngleMapMix;                  // 5552
  SplineCurve RTC_RoughnessSpline;                 // 5556 8-segment curve
  SplineCurve RTC_RoughnessAnisotropySpline;       // 5812 8-segment curve
  SplineCurve RTC_RoughnessAngleSpline;            // 6068 8-segment curve
  float RTCRetro_RoughnessValue;                   // 6324
  float RTCRetro_RoughnessAnisotropyValue;         // 6328
  float RTCRetro_RoughnessAngleValue;              // 6332
  int32_t RTCRetro_RoughnessType;                  // 6336 MtlMicrofacetRoughnessType, UNTRUSTED
  int32_t RTCRetro_RoughnessMap;                   // 6340 map id, UNTRUSTED
  int32_t RTCRetro_RoughnessAnisotropyMap;         // 6344 map id, UNTRUSTED
  int32_t RTCRetro_RoughnessAngleMap;              // 6348 map id, UNTRUSTED
  float RTCRetro_RoughnessMapMix;                  // 6352
  float RTCRetro_ReflectionMapMix;                 // 6356
  float RTCRetro_ReflectionColorMapMix;            // 6360
  SplineCurve RTCRetro_RoughnessSpline;            // 6364 8-segment curve
  SplineCurve RTCRetro_RoughnessAnisotropySpline;  // 6620 8-segment curve
  SplineCurve RTCRetro_RoughnessAngleSpline;       // 6876 8-segment curve
  float RTC_IOR_Value;                             // 7132
  float RTC_IORK_Value;                            // 7136
  float RTC_IOR_Color[3];                          // 7140 colour
  float RTC_IORK_Color[3];                         // 7152 colour
  int32_t RTC_IOR_Map;                             // 7164 map id, UNTRUSTED
  int32_t RTC_IORK_Map;                            // 7168 map id, UNTRUSTED
  float RTC_IOR_Abbe;                              // 7172
  SplineCurve RTC_IOR_Spline;                      // 7176 8-segment curve
  SplineCurve RTC_IORK_Spline;                     // 7432 8-segment curve
  float RTC_ReflectionColor[3];                    // 7688 colour
  int32_t RTC_ReflectionMap;                       // 7700 map id, UNTRUSTED
  float RTC_ReflectionWeightR_dielectricOnly;      // 7704
  float RTC_ReflectionMapMix;                      // 7708
  SplineCurve RTC_ReflectionSpline;                // 7712 8-segment curve
  float RTC_EdgeValue;                             // 7968
  float RTC_EdgeColor[3];                          // 7972 colour
  int32_t RTC_EdgeMap;                             // 7984 map id, UNTRUSTED
  float RTC_EdgeMapMix;                            // 7988
  SplineCurve RTC_EdgeSpline;                      // 7992 8-segment curve
  float RTCRetro_ReflectionWeight;                 // 8248
  int32_t RTCRetro_ReflectionWeightMap;            // 8252 map id, UNTRUSTED
  float RTCRetro_ReflectionColor[3];               // 8256 colour
  int32_t RTCRetro_ReflectionMap;                  // 8268 map id, UNTRUSTED
  SplineCurve RTCRetro_ReflectionSpline;           // 8272 8-segment curve
  float RTC_MetalnessValue;                        // 8528
  int32_t RTC_MetalnessMap;                        // 8532 map id, UNTRUSTED
  float RTC_TransmissionLinColor[3];               // 8536 colour
  int32_t RTC_TransmissionLinMap;                  // 8548 map id, UNTRUSTED
  float RTC_TransmissionLinMapMix;                 // 8552
  SplineCurve RTC_TransmissionLinSpline;           // 8556 8-segment curve
  float RTC_TransmissionExpColor[3];               // 8812 colour
  int32_t RTC_TransmissionExpMap;                  // 8824 map id, UNTRUSTED
  float RTC_TransmissionExpMapMix;                 // 8828
  SplineCurve RTC_TransmissionExpSpline;           // 8832 8-segment curve
  float RTC_DepthValue;                            // 9088
  int32_t RTC_DepthMap;                            // 9092 map id, UNTRUSTED
  float RTC_DepthColor[3];                         // 9096 colour
  SplineCurve RTC_DepthSpline;                     // 9108 8-segment curve
  float RTCTransmission_IOR_Value;                 // 9364
  float RTCTransmission_IOR_Color[3];              // 9368 colour
  int32_t RTCTransmission_IOR_Map;                 // 9380 map id, UNTRUSTED
  float RTCTransmission_IOR_MapMix;                // 9384
  float RTCTransmission_IOR_Abbe;                  // 9388
  SplineCurve RTCTransmission_IOR_Spline;          // 9392 8-segment curve
  float RTCTransmission_IORK_Value;                // 9648
  float RTCTransmission_IORK_Color[3];             // 9652 colour
  float RTCTransmission_IOR_Color_cnd[3];          // 9664 colour
  int32_t RTCTransmission_IORK_Map;                // 9676 map id, UNTRUSTED
  SplineCurve RTCTransmission_IORK_Spline;         // 9680 8-segment curve
  float SSS_AbsorptionColor[3];                    // 9936 colour
  int32_t SSS_AbsorptionMap;                       // 9948 map id, UNTRUSTED
  float SSS_AbsorptionValue;                       // 9952
  float SSS_AbsorptionMapMix;                      // 9956
  float SSS_ScatteringColor[3];                    // 9960 colour
  int32_t SSS_ScatteringMap;                       // 9972 map id, UNTRUSTED
  float SSS_ScatteringValue;                       // 9976
  float SSS_ScatteringMapMix;                      // 9980
  float SSS_DepthColor[3];                         // 9984 colour
  int32_t SSS_DepthMap;                            // 9996 map id, UNTRUSTED
  float SSS_DepthValue;                            // 10000
  float SSS_PhaseColor[3];                         // 10004 colour
  int32_t SSS_PhaseMap;                            // 10016 map id, UNTRUSTED
  float SSS_PhaseValue;                            // 10020
  float SSS_EmissionColor[3];                      // 10024 colour
  int32_t SSS_EmissionMap;                         // 10036 map id, UNTRUSTED
  float SSS_EmissionValue;                         // 10040
  int32_t SSS_KelvinMap;                           // 10044 map id, UNTRUSTED
  float SSS_KelvinValue;                           // 10048
  SplineCurve SSS_AbsorptionSpline;                // 10052 8-segment curve
  SplineCurve SSS_ScatteringSpline;                // 10308 8-segment curve
  SplineCurve SSS_DepthSpline;                     // 10564 8-segment curve
  SplineCurve SSS_PhaseSpline;                     // 10820 8-segment curve
  SplineCurve SSS_EmissionSpline;                  // 11076 8-segment curve
  float Emission_EmissionColor[3];                 // 11332 colour
  int32_t Emission_EmissionMap;                    // 11344 map id, UNTRUSTED
  float Emission_EmissionIntensityValue;           // 11348
  float Emission_EmissionMapMix;                   // 11352
  int32_t Emission_EmissionIntensityMap;           // 11356 map id, UNTRUSTED
  SplineCurve Emission_EmissionIntensitySpline;    // 11360 8-segment curve
  float Emission_KelvinValue;                      // 11616
  int32_t Emission_KelvinMap;                      // 11620 map id, UNTRUSTED
  float Emission_SpotInner;                        // 11624 degrees
  float Emission_SpotOuter;                        // 11628 degrees
  float Emission_SpotPower;                        // 11632 exponent
  float Special_DisplacementValue;                 // 11636
  float Special_DisplacementScale;                 // 11640
  float Special_DisplacementAdd;                   // 11644
  int32_t Special_DisplacementMap;                 // 11648 map id, UNTRUSTED
  int32_t Special_CutoutMap;                       // 11652 map id, UNTRUSTED
  float Special_CutoutColor[3];                    // 11656 colour
  float Special_CutoutValue;                       // 11668
  float Special_CutoutMapMix;                      // 11672
  float Special_FlyThroughValue;                   // 11676
  float ThinFilm_ReflectionValue;                  // 11680
  float ThinFilm_ReflectionColor[3];               // 11684 colour
  SplineCurve ThinFilm_ReflectionSpline;           // 11696 8-segment curve
  int32_t ThinFilm_ReflectionColorMap;             // 11952 map id, UNTRUSTED
  int32_t ThinFilm_ReflectionWeightMap;            // 11956 map id, UNTRUSTED
  float ThinFilm_EdgeValue;                        // 11960
  float ThinFilm_EdgeColor[3];                     // 11964 colour
  SplineCurve ThinFilm_EdgeSpline;                 // 11976 8-segment curve
  int32_t ThinFilm_EdgeColorMap;                   // 12232 map id, UNTRUSTED
  int32_t ThinFilm_EdgeWeightMap;                  // 12236 map id, UNTRUSTED
  float ThinFilm_IORvalue;                         // 12240
  float ThinFilm_AbbeValue;                        // 12244
  float ThinFilm_IORcolor[3];                      // 12248 colour
  SplineCurve ThinFilm_IORspline;                  // 12260 8-segment curve
  int32_t ThinFilm_IORmap;                         // 12516 map id, UNTRUSTED
  float ThinFilm_ThicknessValue;                   // 12520
  int32_t ThinFilm_ThicknessMap;                   // 12524 map id, UNTRUSTED
  float ThinFilm_TransmissionValue;                // 12528
  float ThinFilm_TransmissionColor[3];             // 12532 colour
  SplineCurve ThinFilm_TransmissionSpline;         // 12544 8-segment curve
  int32_t ThinFilm_TransmissionColorMap;           // 12800 map id, UNTRUSTED
  int32_t ThinFilm_TransmissionWeightMap;          // 12804 map id, UNTRUSTED
  float ThinFilm_DepthValue;                       // 12808
  float ThinFilm_DepthColor[3];                    // 12812 colour
  SplineCurve ThinFilm_DepthSpline;                // 12824 8-segment curve
  int32_t ThinFilm_DepthMap;                       // 13080 map id, UNTRUSTED
  int32_t NestedPriority;                          // 13084
  int32_t States;                                  // 13088 bit set
  int32_t CausticsZone;                            // 13092
  int32_t Expert;                                  // 13096
  uint8_t Coating_TreatAsNormalMap;                // 13100 bool
  uint8_t RTC_TreatAsNormalMap;                    // 13101 bool
  uint8_t Coating_TreatAsGlossiness;               // 13102 bool
  uint8_t RTC_TreatAsGlossiness;                   // 13103 bool
  uint8_t SimplifiedModel;                         // 13104 bool
  uint8_t Thin;                                    // 13105 bool
  uint8_t FakedShadows;                            // 13106 bool
  uint8_t IgnoreDirectEmitters;                    // 13107 bool
  uint8_t UseForAnyTransmissionType;               // 13108 bool
  uint8_t EmissionIsIndirectlyVisible;             // 13109 bool
  uint8_t OptimizeEmissionMaps;                    // 13110 bool
  uint8_t EmissionIsLambertian;                    // 13111 bool
  uint8_t EmissionIsTwoSided;                      // 13112 bool
  uint8_t EmissionGlowOnly;                        // 13113 bool
  uint8_t EmissionCaustics;                        // 13114 bool
  uint8_t EmissionNonCaustics;                     // 13115 bool
  uint8_t DisplacementIsVector3;                   // 13116 bool
  uint8_t UseThinFilm;                             // 13117 bool
  uint8_t UseAdvancedSSS;                          // 13118 bool
  uint8_t NoInternalEmitters;                      // 13119 bool
  uint8_t NoColorForReflection;                    // 13120 bool
  uint8_t SeparateIORforConductor;                 // 13121 bool
  uint8_t UseSingleScatterSSS;                     // 13122 bool
  uint8_t CutoutClip;                              // 13123 bool
  uint8_t RTCRetro_TreatAsGlossiness;              // 13124 bool
  uint8_t UseForMetallic;                          // 13125 bool
  uint8_t RTC_UsePBRforRetro;                      // 13126 bool
  uint8_t CoatingRetro_TreatAsGlossiness;          // 13127 bool
  uint8_t Coating_UsePBRforRetro;                  // 13128 bool
  uint8_t Exclusive;                               // 13129 bool
  uint8_t Reserved13130;                           // 13130 byte without a name or XML element; copied (the copy ends at 13,131)
};

// LAMBERTIANEMISSION (5).
struct MaterialLambertianEmission {
  float EmissionColor[3];                          // 268 colour
  int32_t EmissionMap;                             // 280 map id, UNTRUSTED
  float IntensityValue;                            // 284
  int32_t IntensityMap;                            // 288 map id, UNTRUSTED
  float KelvinValue;                               // 292
  int32_t KelvinMap;                               // 296 map id, UNTRUSTED
  uint8_t Visible;                                 // 300 bool
  uint8_t Lambertian;                              // 301 bool
  uint8_t TwoSided;                                // 302 bool
  uint8_t OptimizeMaps;                            // 303 bool
  SplineCurve SplineIntensity;                     // 304 8-segment curve
};

// IDEALDIFFUSE (6); also the default record of the factory.
struct MaterialIdealDiffuse {
  float FrontColor[3];                             // 268 colour
  float BackColor[3];                              // 280 colour
  int32_t FrontMap;                                // 292 map id, UNTRUSTED
  int32_t BackMap;                                 // 296 map id, UNTRUSTED
  float TranslucenceColor[3];                      // 300 colour
  int32_t TranslucenceMap;                         // 312 map id, UNTRUSTED
  SplineCurve FrontSpline;                         // 316 8-segment curve
  SplineCurve BackSpline;                          // 572 8-segment curve
  SplineCurve TranslucenceSpline;                  // 828 8-segment curve
};

// DIFFUSE (7): the IDEALDIFFUSE part, then the roughness.
struct MaterialDiffuse {
  float FrontColor[3];                             // 268 colour
  float BackColor[3];                              // 280 colour
  int32_t FrontMap;                                // 292 map id, UNTRUSTED
  int32_t BackMap;                                 // 296 map id, UNTRUSTED
  float TranslucenceColor[3];                      // 300 colour
  int32_t TranslucenceMap;                         // 312 map id, UNTRUSTED
  SplineCurve FrontSpline;                         // 316 8-segment curve
  SplineCurve BackSpline;                          // 572 8-segment curve
  SplineCurve TranslucenceSpline;                  // 828 8-segment curve
  int32_t RoughnessType;                           // 1084 MtlDiffuseRoughnessType, UNTRUSTED
  float RoughnessValue;                            // 1088
  int32_t RoughnessMap;                            // 1092 map id, UNTRUSTED
  SplineCurve RoughnessSpline;                     // 1096 8-segment curve
};

// IDEALSPECULAR (8).
struct MaterialIdealSpecular {
  float SpecularColor[3];                          // 268 colour
  float PowerValue;                                // 280
  int32_t SpecularMap;                             // 284 map id, UNTRUSTED
  int32_t PowerMap;                                // 288 map id, UNTRUSTED
  SplineCurve SpecularSpline;                      // 292 8-segment curve
  SplineCurve PowerSpline;                         // 548 8-segment curve
};

// BUMP (10).
struct MaterialBump {
  int32_t BumpMap;                                 // 268 map id, UNTRUSTED
  int32_t BumpHeightMap;                           // 272 map id, UNTRUSTED
  float BumpHeightValue;                           // 276
  int32_t Material;                                // 280 material id, UNTRUSTED
};

// MIX (11).
struct MaterialMix {
  int32_t NumChildren;                             // 268 UNTRUSTED: count, 0 to kMixMaxChildren (16)
  int32_t NormalizationType;                       // 272 MtlNormalizationType, UNTRUSTED
  int32_t GlobalMask;                              // 276 map id, UNTRUSTED
  int32_t DisplaceType;                            // 280 MtlDisplaceType, UNTRUSTED
  MaterialMixChild Child[16];                      // 284 16 entries of 16 bytes
  float Upper;                                     // 540
  float Lower;                                     // 544
  uint8_t UseCurve;                                // 548 bool
  uint8_t UseMaskAsChoice;                         // 549 bool
  uint8_t Pad550[2];                               // 550 padding, copied with the kind
};

// IDEALMIRROR (12).
struct MaterialIdealMirror {
  float ReflectionColor[3];                        // 268 colour
  int32_t ReflectionMap;                           // 280 map id, UNTRUSTED
  SplineCurve ReflectionSpline;                    // 284 8-segment curve
};

// IDEALDIELECTRIC (13).
struct MaterialIdealDielectric {
  float ReflectionColor[3];                        // 268 colour
  int32_t ReflectionMap;                           // 280 map id, UNTRUSTED
  float ReflectionWeight;                          // 284
  int32_t ReflectionWeightMap;                     // 288 map id, UNTRUSTED
  float EdgeColor[3];                              // 292 colour
  int32_t EdgeMap;                                 // 304 map id, UNTRUSTED
  int32_t EdgeWeightMap;                           // 308 map id, UNTRUSTED
  float EdgeValue;                                 // 312
  float RetroColor[3];                             // 316 colour
  int32_t RetroMap;                                // 328 map id, UNTRUSTED
  int32_t RetroWeightMap;                          // 332 map id, UNTRUSTED
  float RetroValue;                                // 336
  float TransmissionColor[3];                      // 340 colour
  int32_t TransmissionMap;                         // 352 map id, UNTRUSTED
  float IOR_Color[3];                              // 356 colour
  int32_t IOR_Map;                                 // 368 map id, UNTRUSTED
  float IOR_Value;                                 // 372
  float TransmissionValue;                         // 376
  int32_t TransmissionWeightMap;                   // 380 map id, UNTRUSTED
  float DepthColor[3];                             // 384 colour
  float DepthValue;                                // 396
  int32_t DepthMap;                                // 400 map id, UNTRUSTED
  int32_t NestedPriority;                          // 404
  SplineCurve ReflectionSpline;                    // 408 8-segment curve
  SplineCurve EdgeSpline;                          // 664 8-segment curve
  SplineCurve RetroSpline;                         // 920 8-segment curve
  SplineCurve TransmissionSpline;                  // 1176 8-segment curve
  SplineCurve IOR_Spline;                          // 1432 8-segment curve
  SplineCurve DepthSpline;                         // 1688 8-segment curve
  uint8_t Thin;                                    // 1944 bool
  uint8_t FakedShadows;                            // 1945 bool
  uint8_t Pad1946[2];                              // 1946 padding, copied with the kind
};

// CUTOUT (14).
struct MaterialCutout {
  int32_t MaskMap;                                 // 268 map id, UNTRUSTED
  int32_t Material;                                // 272 material id, UNTRUSTED
  float MaskValue;                                 // 276
  float FlyThroughValue;                           // 280
};

// NORMALMAP (15).
struct MaterialNormalMap {
  int32_t NormalMap;                               // 268 map id, UNTRUSTED
  float ScaleValue;                                // 272
  int32_t Material;                                // 276 material id, UNTRUSTED
};

// TWOSIDED (16).
struct MaterialTwoSided {
  int32_t FrontMaterial;                           // 268 material id, UNTRUSTED
  int32_t BackMaterial;                            // 272 material id, UNTRUSTED
};

// IDEALCONDUCTOR (17).
struct MaterialIdealConductor {
  float ReflectionColor[3];                        // 268 colour
  float EdgeColor[3];                              // 280 colour
  float RetroColor[3];                             // 292 colour
  float IOR_Color[3];                              // 304 colour
  float IORK_Color[3];                             // 316 colour
  int32_t ReflectionMap;                           // 328 map id, UNTRUSTED
  int32_t EdgeMap;                                 // 332 map id, UNTRUSTED
  int32_t RetroMap;                                // 336 map id, UNTRUSTED
  int32_t ReflectionWeightMap;                     // 340 map id, UNTRUSTED
  int32_t EdgeWeightMap;                           // 344 map id, UNTRUSTED
  int32_t RetroWeightMap;                          // 348 map id, UNTRUSTED
  int32_t IOR_Map;                                 // 352 map id, UNTRUSTED
  int32_t IORK_Map;                                // 356 map id, UNTRUSTED
  float ReflectionWeight;                          // 360
  float EdgeWeight;                                // 364
  float RetroWeight;                               // 368
  float IOR_Value;                                 // 372
  float IORK_Value;                                // 376
  SplineCurve ReflectionSpline;                    // 380 8-segment curve
  SplineCurve EdgeSpline;                          // 636 8-segment curve
  SplineCurve RetroSpline;                         // 892 8-segment curve
  SplineCurve IOR_Spline;                          // 1148 8-segment curve
  SplineCurve IORK_Spline;                         // 1404 8-segment curve
};

// IDEALCOATING (18): the coat over a child material.
struct MaterialIdealCoating {
  float ReflectionColor[3];                        // 268 colour
  int32_t ReflectionMap;                           // 280 map id, UNTRUSTED
  float ReflectionValue;                           // 284
  float EdgeColor[3];                              // 288 colour
  int32_t EdgeMap;                                 // 300 map id, UNTRUSTED
  int32_t EdgeWeightMap;                           // 304 map id, UNTRUSTED
  float EdgeValue;                                 // 308
  float RetroColor[3];                             // 312 colour
  int32_t RetroMap;                                // 324 map id, UNTRUSTED
  int32_t RetroWeightMap;                          // 328 map id, UNTRUSTED
  float RetroWeight;                               // 332
  float IOR_Color[3];                              // 336 colour
  int32_t IOR_Map;                                 // 348 map id, UNTRUSTED
  float IOR_Value;                                 // 352
  float TransmissionColor[3];                      // 356 colour
  int32_t TransmissionMap;                         // 368 map id, UNTRUSTED
  float TransmissionValue;                         // 372
  float ThicknessValue;                            // 376
  int32_t ThicknessMap;                            // 380 map id, UNTRUSTED
  float UnderlyingValue;                           // 384
  int32_t UnderlyingMap;                           // 388 map id, UNTRUSTED
  float DepthValue;                                // 392
  int32_t DepthMap;                                // 396 map id, UNTRUSTED
  int32_t Material;                                // 400 material id, UNTRUSTED
  int32_t BumpMap;                                 // 404 map id, UNTRUSTED
  int32_t BumpHeightMap;                           // 408 map id, UNTRUSTED
  float BumpHeightValue;                           // 412
  SplineCurve ReflectionSpline;                    // 416 8-segment curve
  SplineCurve EdgeSpline;                          // 672 8-segment curve
  SplineCurve RetroSpline;                         // 928 8-segment curve
  SplineCurve IOR_Spline;                          // 1184 8-segment curve
  SplineCurve TransmissionSpline;                  // 1440 8-segment curve
  SplineCurve DepthSpline;                         // 1696 8-segment curve
  uint8_t Simplified;                              // 1952 bool
  uint8_t NormalMap;                               // 1953 bool
  uint8_t Pad1954[2];                              // 1954 padding, copied with the kind
};

// ROUGHDIELECTRIC (19): the IDEALDIELECTRIC part, then the roughness.
struct MaterialRoughDielectric {
  float ReflectionColor[3];                        // 268 colour
  int32_t ReflectionMap;                           // 280 map id, UNTRUSTED
  float ReflectionWeight;                          // 284
  int32_t ReflectionWeightMap;                     // 288 map id, UNTRUSTED
  float EdgeColor[3];                              // 292 colour
  int32_t EdgeMap;                                 // 304 map id, UNTRUSTED
  int32_t EdgeWeightMap;                           // 308 map id, UNTRUSTED
  float EdgeValue;                                 // 312
  float RetroColor[3];                             // 316 colour
  int32_t RetroMap;                                // 328 map id, UNTRUSTED
  int32_t RetroWeightMap;                          // 332 map id, UNTRUSTED
  float RetroValue;                                // 336
  float TransmissionColor[3];                      // 340 colour
  int32_t TransmissionMap;                         // 352 map id, UNTRUSTED
  float IOR_Color[3];                              // 356 colour
  int32_t IOR_Map;                                 // 368 map id, UNTRUSTED
  float IOR_Value;                                 // 372
  float TransmissionValue;                         // 376
  int32_t TransmissionWeightMap;                   // 380 map id, UNTRUSTED
  float DepthColor[3];                             // 384 colour
  float DepthValue;                                // 396
  int32_t DepthMap;                                // 400 map id, UNTRUSTED
  int32_t NestedPriority;                          // 404
  SplineCurve ReflectionSpline;                    // 408 8-segment curve
  SplineCurve EdgeSpline;                          // 664 8-segment curve
  SplineCurve RetroSpline;                         // 920 8-segment curve
  SplineCurve TransmissionSpline;                  // 1176 8-segment curve
  SplineCurve IOR_Spline;                          // 1432 8-segment curve
  SplineCurve DepthSpline;                         // 1688 8-segment curve
  uint8_t Thin;                                    // 1944 bool
  uint8_t FakedShadows;                            // 1945 bool
  uint8_t Pad1946[2];                              // 1946 padding, copied with the kind
  float RoughnessVector[3];                        // 1948 roughness, anisotropy, rotation
  int32_t RoughnessMap;                            // 1960 map id, UNTRUSTED
  int32_t RoughnessAnisotropyMap;                  // 1964 map id, UNTRUSTED; no XML element
  int32_t RoughnessRotationMap;                    // 1968 map id, UNTRUSTED; no XML element
  int32_t RoughnessType;                           // 1972 MtlMicrofacetRoughnessType, UNTRUSTED
  SplineCurve RoughnessSpline;                     // 1976 8-segment curve
  SplineCurve RoughnessAnisotropySpline;           // 2232 8-segment curve
  SplineCurve RoughnessRotationSpline;             // 2488 8-segment curve
};

// ROUGHCONDUCTOR (20): the IDEALCONDUCTOR part, then the roughness.
struct MaterialRoughConductor {
  float ReflectionColor[3];                        // 268 colour
  float EdgeColor[3];                              // 280 colour
  float RetroColor[3];                             // 292 colour
  float IOR_Color[3];                              // 304 colour
  float IORK_Color[3];                             // 316 colour
  int32_t ReflectionMap;                           // 328 map id, UNTRUSTED
  int32_t EdgeMap;                                 // 332 map id, UNTRUSTED
  int32_t RetroMap;                                // 336 map id, UNTRUSTED
  int32_t ReflectionWeightMap;                     // 340 map id, UNTRUSTED
  int32_t EdgeWeightMap;                           // 344 map id, UNTRUSTED
  int32_t RetroWeightMap;                          // 348 map id, UNTRUSTED
  int32_t IOR_Map;                                 // 352 map id, UNTRUSTED
  int32_t IORK_Map;                                // 356 map id, UNTRUSTED
  float ReflectionWeight;                          // 360
  float EdgeWeight;                                // 364
  float RetroWeight;                               // 368
  float IOR_Value;                                 // 372
  float IORK_Value;                                // 376
  SplineCurve ReflectionSpline;                    // 380 8-segment curve
  SplineCurve EdgeSpline;                          // 636 8-segment curve
  SplineCurve RetroSpline;                         // 892 8-segment curve
  SplineCurve IOR_Spline;                          // 1148 8-segment curve
  SplineCurve IORK_Spline;                         // 1404 8-segment curve
  float RoughnessVector[3];                        // 1660 roughness, anisotropy, rotation
  int32_t RoughnessMap;                            // 1672 map id, UNTRUSTED
  int32_t RoughnessAnisotropyMap;                  // 1676 map id, UNTRUSTED; no XML element
  int32_t RoughnessRotationMap;                    // 1680 map id, UNTRUSTED; no XML element
  int32_t RoughnessType;                           // 1684 MtlMicrofacetRoughnessType, UNTRUSTED
  SplineCurve RoughnessSpline;                     // 1688 8-segment curve
  SplineCurve RoughnessAnisotropySpline;           // 1944 8-segment curve
  SplineCurve RoughnessRotationSpline;             // 2200 8-segment curve
};

// ROUGHCOATING (21): the IDEALCOATING part, then the roughness.
struct MaterialRoughCoating {
  float ReflectionColor[3];                        // 268 colour
  int32_t ReflectionMap;                           // 280 map id, UNTRUSTED
  float ReflectionValue;                           // 284
  float EdgeColor[3];                              // 288 colour
  int32_t EdgeMap;                                 // 300 map id, UNTRUSTED
  int32_t EdgeWeightMap;                           // 304 map id, UNTRUSTED
  float EdgeValue;                                 // 308
  float RetroColor[3];                             // 312 colour
  int32_t RetroMap;                                // 324 map id, UNTRUSTED
  int32_t RetroWeightMap;                          // 328 map id, UNTRUSTED
  float RetroWeight;                               // 332
  float IOR_Color[3];                              // 336 colour
  int32_t IOR_Map;                                 // 348 map id, UNTRUSTED
  float IOR_Value;                                 // 352
  float TransmissionColor[3];                      // 356 colour
  int32_t TransmissionMap;                         // 368 map id, UNTRUSTED
  float TransmissionValue;                         // 372
  float ThicknessValue;                            // 376
  int32_t ThicknessMap;                            // 380 map id, UNTRUSTED
  float UnderlyingValue;                           // 384
  int32_t UnderlyingMap;                           // 388 map id, UNTRUSTED
  float DepthValue;                                // 392
  int32_t DepthMap;                                // 396 map id, UNTRUSTED
  int32_t Material;                                // 400 material id, UNTRUSTED
  int32_t BumpMap;                                 // 404 map id, UNTRUSTED
  int32_t BumpHeightMap;                           // 408 map id, UNTRUSTED
  float BumpHeightValue;                           // 412
  SplineCurve ReflectionSpline;                    // 416 8-segment curve
  SplineCurve EdgeSpline;                          // 672 8-segment curve
  SplineCurve RetroSpline;                         // 928 8-segment curve
  SplineCurve IOR_Spline;                          // 1184 8-segment curve
  SplineCurve TransmissionSpline;                  // 1440 8-segment curve
  SplineCurve DepthSpline;                         // 1696 8-segment curve
  uint8_t Simplified;                              // 1952 bool
  uint8_t NormalMap;                               // 1953 bool
  uint8_t Pad1954[2];                              // 1954 padding, copied with the kind
  float RoughnessVector[3];                        // 1956 roughness, anisotropy, rotation
  int32_t RoughnessMap;                            // 1968 map id, UNTRUSTED
  int32_t RoughnessAnisotropyMap;                  // 1972 map id, UNTRUSTED; no XML element
  int32_t RoughnessRotationMap;                    // 1976 map id, UNTRUSTED; no XML element
  int32_t RoughnessType;                           // 1980 MtlMicrofacetRoughnessType, UNTRUSTED
  SplineCurve RoughnessSpline;                     // 1984 8-segment curve
  SplineCurve RoughnessAnisotropySpline;           // 2240 8-segment curve
  SplineCurve RoughnessRotationSpline;             // 2496 8-segment curve
};

// DISPACEMENTMAP (22), type word spelled so.
struct MaterialDisplacementMap {
  int32_t Map;                                     // 268 map id, UNTRUSTED
  int32_t Map2;                                    // 272 map id, UNTRUSTED
  float HeightValue;                               // 276
  float HeightValue2;                              // 280
  float WaterLevel;                                // 284
  float WaterLevel2;                               // 288
  int32_t iterations;                              // 292 UNTRUSTED: iteration count
  int32_t Material;                                // 296 material id, UNTRUSTED
  uint8_t _3D;                                     // 300 bool; XML `3D`
  uint8_t _3D_2;                                   // 301 bool; XML `3D_2`
  uint8_t Pad302[2];                               // 302 padding, copied with the kind
};

// SSS (23).
struct MaterialSss {
  float AbsorptionColor[3];                        // 268 colour
  int32_t AbsorptionMap;                           // 280 map id, UNTRUSTED
  float AbsorptionValue;                           // 284
  float ScatteringColor[3];                        // 288 colour
  int32_t ScatteringMap;                           // 300 map id, UNTRUSTED
  float ScatteringValue;                           // 304
  float DepthColor[3];                             // 308 colour
  int32_t DepthMap;                                // 320 map id, UNTRUSTED
  float DepthValue;                                // 324
  float PhaseColor[3];                             // 328 colour
  int32_t PhaseMap;                                // 340 map id, UNTRUSTED
  float PhaseValue;                                // 344
  float EmissionColor[3];                          // 348 colour
  int32_t EmissionMap;                             // 360 map id, UNTRUSTED
  float EmissionValue;                             // 364
  int32_t KelvinMap;                               // 368 map id, UNTRUSTED
  float KelvinValue;                               // 372
  int32_t Material;                                // 376 material id, UNTRUSTED
  SplineCurve AbsorptionSpline;                    // 380 8-segment curve
  SplineCurve ScatteringSpline;                    // 636 8-segment curve
  SplineCurve DepthSpline;                         // 892 8-segment curve
  SplineCurve PhaseSpline;                         // 1148 8-segment curve
  SplineCurve EmissionSpline;                      // 1404 8-segment curve
  int32_t Expert;                                  // 1660
  uint8_t UseAdvancedSSS;                          // 1664 bool
  uint8_t SingleScatter;                           // 1665 bool; no XML element
  uint8_t Exclusive;                               // 1666 bool
  uint8_t Pad1667;                                 // 1667 padding, copied with the kind
};

// HAIR (24): every quantity a root-to-tip pair with a mix curve along the strand.
struct MaterialHair {
  float GlobalI_RootValue;                         // 268
  float GlobalI_TipValue;                          // 272
  SplineCurve4 GlobalI_MixSpline;                  // 276 4-segment curve
  int32_t GlobalI_RootMap;                         // 404 map id, UNTRUSTED
  int32_t GlobalI_TipMap;                          // 408 map id, UNTRUSTED
  int32_t GlobalI_MixMap;                          // 412 map id, UNTRUSTED
  float GlobalT_RootColor[3];                      // 416 colour
  float GlobalT_TipColor[3];                       // 428 colour
  SplineCurve4 GlobalT_MixSpline;                  // 440 4-segment curve
  int32_t GlobalT_RootMap;                         // 568 map id, UNTRUSTED
  int32_t GlobalT_TipMap;                          // 572 map id, UNTRUSTED
  int32_t GlobalT_MixMap;                          // 576 map id, UNTRUSTED
  float DesiredC_RootColor[3];                     // 580 colour
  float DesiredC_TipColor[3];                      // 592 colour
  SplineCurve4 DesiredC_MixSpline;                 // 604 4-segment curve
  int32_t DesiredC_RootMap;                        // 732 map id, UNTRUSTED
  int32_t DesiredC_TipMap;                         // 736 map id, UNTRUSTED
  int32_t DesiredC_MixMap;                         // 740 map id, UNTRUSTED
  float Eumelanin_RootValue;                       // 744
  float Eumelanin_TipValue;                        // 748
  float Eumelanin_RootColor[3];                    // 752 colour
  float Eumelanin_TipColor[3];                     // 764 colour
  SplineCurve4 Eumelanin_MixSpline;                // 776 4-segment curve
  int32_t Eumelanin_RootMap;                       // 904 map id, UNTRUSTED
  int32_t Eumelanin_TipColorMap;                   // 908 map id, UNTRUSTED
  int32_t Eumelanin_RootColorMap;                  // 912 map id, UNTRUSTED
  int32_t Eumelanin_TipMap;                        // 916 map id, UNTRUSTED
  int32_t Eumelanin_MixMap;                        // 920 map id, UNTRUSTED
  int32_t Eumelanin_RandomizeMap;                  // 924 map id, UNTRUSTED
  float Eumelanin_RandomizeValue;                  // 928
  float Pheumelanin_RootValue;                     // 932
  float Pheumelanin_TipValue;                      // 936
  float Pheumelanin_RootColor[3];                  // 940 colour
  float Pheumelanin_TipColor[3];                   // 952 colour
  SplineCurve4 Pheumelanin_MixSpline;              // 964 4-segment curve
  int32_t Pheumelanin_RootMap;                     // 1092 map id, UNTRUSTED
  int32_t Pheumelanin_TipMap;                      // 1096 map id, UNTRUSTED
  int32_t Pheumelanin_RootColorMap;                // 1100 map id, UNTRUSTED
  int32_t Pheumelanin_TipColorMap;                 // 1104 map id, UNTRUSTED
  int32_t Pheumelanin_MixMap;                      // 1108 map id, UNTRUSTED
  int32_t Pheumelanin_RandomizeMap;                // 1112 map id, UNTRUSTED
  float Pheumelanin_RandomizeValue;                // 1116
  float ReflectionI_RootValue;                     // 1120
  float ReflectionI_TipValue;                      // 1124
  SplineCurve4 ReflectionI_MixSpline;              // 1128 4-segment curve
  int32_t ReflectionI_RootMap;                     // 1256 map id, UNTRUSTED
  int32_t ReflectionI_TipMap;                      // 1260 map id, UNTRUSTED
  int32_t ReflectionI_MixMap;                      // 1264 map id, UNTRUSTED
  float ReflectionT_RootColor[3];                  // 1268 colour
  float ReflectionT_TipColor[3];                   // 1280 colour
  SplineCurve4 ReflectionT_MixSpline;              // 1292 4-segment curve
  int32_t ReflectionT_RootMap;                     // 1420 map id, UNTRUSTED
  int32_t ReflectionT_TipMap;                      // 1424 map id, UNTRUSTED
  int32_t ReflectionT_MixMap;                      // 1428 map id, UNTRUSTED
  float SecondaryRT_RootColor[3];                  // 1432 colour
  float SecondaryRT_TipColor[3];                   // 1444 colour
  SplineCurve4 SecondaryRT_MixSpline;              // 1456 4-segment curve
  int32_t SecondaryRT_RootMap;                     // 1584 map id, UNTRUSTED
  int32_t SecondaryRT_TipMap;                      // 1588 map id, UNTRUSTED
  int32_t SecondaryRT_MixMap;                      // 1592 map id, UNTRUSTED
  float Roughness_RootValue;                       // 1596
  float Roughness_TipValue;                        // 1600
  SplineCurve4 Roughness_MixSpline;                // 1604 4-segment curve
  int32_t Roughness_RootMap;                       // 1732 map id, UNTRUSTED
  int32_t Roughness_TipMap;                        // 1736 map id, UNTRUSTED
  int32_t Roughness_MixMap;                        // 1740 map id, UNTRUSTED
  SplineCurve Roughness_RootSpline;                // 1744 8-segment curve
  SplineCurve Roughness_TipSpline;                 // 2000 8-segment curve
  float RoughnessA_RootValue;                      // 2256
  float RoughnessA_TipValue;                       // 2260
  SplineCurve4 RoughnessA_MixSpline;               // 2264 4-segment curve
  int32_t RoughnessA_RootMap;                      // 2392 map id, UNTRUSTED
  int32_t RoughnessA_TipMap;                       // 2396 map id, UNTRUSTED
  int32_t RoughnessA_MixMap;                       // 2400 map id, UNTRUSTED
  SplineCurve RoughnessA_RootSpline;               // 2404 8-segment curve
  SplineCurve RoughnessA_TipSpline;                // 2660 8-segment curve
  float RoughnessS_RootValue;                      // 2916
  float RoughnessS_TipValue;                       // 2920
  SplineCurve4 RoughnessS_MixSpline;               // 2924 4-segment curve
  int32_t RoughnessS_RootMap;                      // 3052 map id, UNTRUSTED
  int32_t RoughnessS_TipMap;                       // 3056 map id, UNTRUSTED
  int32_t RoughnessS_MixMap;                       // 3060 map id, UNTRUSTED
  float IOR_RootValue;                             // 3064
  float IOR_TipValue;                              // 3068
  SplineCurve4 IOR_MixSpline;                      // 3072 4-segment curve
  int32_t IOR_RootMap;                             // 3200 map id, UNTRUSTED
  int32_t IOR_TipMap;                              // 3204 map id, UNTRUSTED
  int32_t IOR_MixMap;                              // 3208 map id, UNTRUSTED
  SplineCurve IOR_RootSpline;                      // 3212 8-segment curve
  SplineCurve IOR_TipSpline;                       // 3468 8-segment curve
  float TransmissionI_RootValue;                   // 3724
  float TransmissionI_TipValue;                    // 3728
  SplineCurve4 TransmissionI_MixSpline;            // 3732 4-segment curve
  int32_t TransmissionI_RootMap;                   // 3860 map id, UNTRUSTED
  int32_t TransmissionI_TipMap;                    // 3864 map id, UNTRUSTED
  int32_t TransmissionI_MixMap;                    // 3868 map id, UNTRUSTED
  float TransmissionT_RootColor[3];                // 3872 colour
  float TransmissionT_TipColor[3];                 // 3884 colour
  SplineCurve4 TransmissionT_MixSpline;            // 3896 4-segment curve
  int32_t TransmissionT_RootMap;                   // 4024 map id, UNTRUSTED
  int32_t TransmissionT_TipMap;                    // 4028 map id, UNTRUSTED
  int32_t TransmissionT_MixMap;                    // 4032 map id, UNTRUSTED
  float Opacity_RootValue;                         // 4036
  float Opacity_TipValue;                          // 4040
  SplineCurve4 Opacity_MixSpline;                  // 4044 4-segment curve
  int32_t Opacity_RootMap;                         // 4172 map id, UNTRUSTED
  int32_t Opacity_TipMap;                          // 4176 map id, UNTRUSTED
  int32_t Opacity_MixMap;                          // 4180 map id, UNTRUSTED
  float Material_RootValue;                        // 4184
  float Material_TipValue;                         // 4188
  SplineCurve4 Material_MixSpline;                 // 4192 4-segment curve
  int32_t Material_RootMap;                        // 4320 map id, UNTRUSTED
  int32_t Material_TipMap;                         // 4324 map id, UNTRUSTED
  int32_t Material_MixMap;                         // 4328 map id, UNTRUSTED
  int32_t Material;                                // 4332 material id, UNTRUSTED
  uint8_t UseDesiredColor;                         // 4336 bool
  uint8_t GlobalI_UseTip;                          // 4337 bool
  uint8_t GlobalT_UseTip;                          // 4338 bool
  uint8_t DesiredC_UseTip;                         // 4339 bool
  uint8_t Eumelanin_UseTip;                        // 4340 bool
  uint8_t Pheumelanin_UseTip;                      // 4341 bool
  uint8_t ReflectionI_UseTip;                      // 4342 bool
  uint8_t ReflectionT_UseTip;                      // 4343 bool
  uint8_t SecondaryRT_UseTip;                      // 4344 bool
  uint8_t Roughness_UseTip;                        // 4345 bool
  uint8_t RoughnessA_UseTip;                       // 4346 bool
  uint8_t RoughnessS_UseTip;                       // 4347 bool
  uint8_t IOR_UseTip;                              // 4348 bool
  uint8_t TransmissionI_bTip;                      // 4349 bool
  uint8_t TransmissionT_UseTip;                    // 4350 bool
  uint8_t Opacity_UseTip;                          // 4351 bool
  uint8_t Material_UseTip;                         // 4352 bool
  uint8_t Pad4353[3];                              // 4353 padding, copied with the kind
};

// VOLUMETRIC (25). The stored part ends at 6,496; three run-time
// fields follow, without XML element, never stored nor copied. The pointers lie
// at 6496 and 6504 of the record, which is 4 mod 8 inside a part that starts at
// 268: the struct is packed to 4 so that they sit there, and MaterialRecord is
// alignas(8) so that they are 8-aligned in memory all the same. Do not take
// their address; read and write them by value.
#pragma pack(push, 4)
struct MaterialVolumetric {
  float AbsorptionColor[3];                        // 268 colour
  int32_t AbsorptionMap;                           // 280 map id, UNTRUSTED
  float AbsorptionValue;                           // 284
  float ScatteringColor[3];                        // 288 colour
  int32_t ScatteringMap;                           // 300 map id, UNTRUSTED
  float ScatteringValue;                           // 304
  float DepthValue;                                // 308
  float PhaseColor[3];                             // 312 colour
  int32_t PhaseMap;                                // 324 map id, UNTRUSTED
  float PhaseValue;                                // 328
  float MieIORcolor[3];                            // 332 colour
  float MieIOR_Kcolor[3];                          // 344 colour; XML `MieIOR-Kcolor`
  int32_t MieSizeMap;                              // 356 map id, UNTRUSTED
  int32_t MieIORmap;                               // 360 map id, UNTRUSTED
  int32_t MieIOR_Kmap;                             // 364 map id, UNTRUSTED; XML `MieIOR-Kmap`
  float MieSizeValue;                              // 368
  float MieIORvalue;                               // 372
  float MieIOR_Kvalue;                             // 376 XML `MieIOR-Kvalue`
  float MieGainValue;                              // 380
  float MieSpreadValue;                            // 384
  float EmissionColor[3];                          // 388 colour
  int32_t EmissionMap;                             // 400 map id, UNTRUSTED
  float EmissionValue;                             // 404
  int32_t KelvinMap;                               // 408 map id, UNTRUSTED
  float KelvinValue;                               // 412
  float DisplacementScale[3];                      // 416
  int32_t DisplacementScaleMap;                    // 428 map id, UNTRUSTED
  float DensityValue;                              // 432
  int32_t DensityMap;                              // 436 map id, UNTRUSTED
  float EquAngularFactor;                          // 440
  int32_t PhaseFunctionType;                       // 444 MtlPhaseFunctionType, UNTRUSTED
  int32_t Material;                                // 448 material id, UNTRUSTED
  float ModelSpaceBoxMin[3];                       // 452
  float ModelSpaceBoxMax[3];                       // 464
  SplineCurve AbsorptionSpline;                    // 476 8-segment curve
  SplineCurve ScatteringSpline;                    // 732 8-segment curve
  SplineCurve PhaseSpline;                         // 988 8-segment curve
  SplineCurve EmissionSpline;                      // 1244 8-segment curve
  SplineCurve DensitySpline;                       // 1500 8-segment curve; value mapping
  SplineCurve IntensitySpline;                     // 1756 8-segment curve; value mapping
  SplineCurve KelvinSpline;                        // 2012 8-segment curve; value mapping
  SplineCurve MieIORspline;                        // 2268 8-segment curve
  SplineCurve MieIOR_Kspline;                      // 2524 8-segment curve; XML `MieIOR-Kspline`
  int32_t AccelerationDeep;                        // 2780 UNTRUSTED: depth
  int32_t NestedPriority;                          // 2784
  int32_t Expert;                                  // 2788
  float Threshold;                                 // 2792
  float SamplingQuality;                           // 2796
  float EmissionQuality;                           // 2800
  int32_t FileType;                                // 2804 MtlVolumeFileType, UNTRUSTED
  int32_t AnimationSpeed;                          // 2808
  int32_t AnimationOffset;                         // 2812
  float Velocity;                                  // 2816
  float DensityInputLow;                           // 2820
  float DensityInputHigh;                          // 2824
  float DensityOutputLow;                          // 2828
  float DensityOutputHigh;                         // 2832
  float DensityBias;                               // 2836
  float IntensityInputLow;                         // 2840
  float IntensityInputHigh;                        // 2844
  float IntensityOutputLow;                        // 2848
  float IntensityOutputHigh;                       // 2852
  float IntensityBias;                             // 2856
  float KelvinInputLow;                            // 2860
  float KelvinInputHigh;                           // 2864
  float KelvinOutputLow;                           // 2868
  float KelvinOutputHigh;                          // 2872
  float KelvinBias;                                // 2876
  float KelvinPhysical;                            // 2880
  float PointRadius;                               // 2884
  int32_t PointRadiusScale;                        // 2888
  int32_t PointMaterial;                           // 2892 material id, UNTRUSTED
  char16_t Channel_Density[128];                   // 2896 channel name, XML `Density`; UTF-16, UNTRUSTED: may lack a NUL
  char16_t Channel_Intensity[128];                 // 3152 channel name, XML `Intensity`; UTF-16, UNTRUSTED: may lack a NUL
  char16_t Channel_Kelvin[128];                    // 3408 channel name, XML `Kelvin`; UTF-16, UNTRUSTED: may lack a NUL
  char16_t Channel_Velocity[128];                  // 3664 channel name, XML `Velocity`; UTF-16, UNTRUSTED: may lack a NUL
  char16_t Channel_PointPosition[128];             // 3920 channel name, XML `PointPosition`; UTF-16, UNTRUSTED: may lack a NUL
  char16_t Channel_PointRadius[128];               // 4176 channel name, XML `PointRadius`; UTF-16, UNTRUSTED: may lack a NUL
  char16_t Channel_PointVelocity[128];             // 4432 channel name, XML `PointVelocity`; UTF-16, UNTRUSTED: may lack a NUL
  char16_t Channel_PointUVW[128];                  // 4688 channel name, XML `PointUVW`; UTF-16, UNTRUSTED: may lack a NUL
  char16_t Path[768];                              // 4944 UTF-16 file path to byte 6479; UNTRUSTED: may lack a NUL
  uint8_t ForceBounce;                             // 6480 bool
  uint8_t ForceFlyOut;                             // 6481 bool
  uint8_t SingleBounce;                            // 6482 bool
  uint8_t RelativeUVWcoordinates;                  // 6483 bool
  uint8_t BestSamplingQuality;                     // 6484 bool
  uint8_t NoInternalEmitters;                      // 6485 bool
  uint8_t Caustics;                                // 6486 bool
  uint8_t UseDensityMapping;                       // 6487 bool
  uint8_t UseIntensityMapping;                     // 6488 bool
  uint8_t UseKelvinMapping;                        // 6489 bool
  uint8_t OptimizeEmission;                        // 6490 bool
  uint8_t ApplyDensityToEmission;                  // 6491 bool
  uint8_t Exclusive;                               // 6492 bool
  uint8_t HasCacheData;                            // 6493 bool; no XML element: cache data belongs to the material (a separate chunk of the scene file)
  uint8_t EmitterResample;                         // 6494 bool
  uint8_t Pad6495;                                 // 6495 padding, copied with the kind (its stored part ends at 6,496)
  IPhxCache* cacheData;                            // 6496 run time, not stored nor copied: the volume cache object
  TrackOpRecord* transformSamples;                 // 6504 run time, not stored nor copied
  int32_t transformSampleCount;                    // 6512 run time, not stored nor copied; UNTRUSTED: count of transformSamples
};
#pragma pack(pop)

// TRIPLANAR (26).
struct MaterialTriplanar {
  int32_t SmoothMap;                               // 268 map id, UNTRUSTED
  float SmoothValue;                               // 272
  float ScaleX;                                    // 276
  float ScaleY;                                    // 280
  float ScaleZ;                                    // 284
  int32_t MaterialX;                               // 288 material id, UNTRUSTED
  int32_t MaterialY;                               // 292 material id, UNTRUSTED
  int32_t MaterialZ;                               // 296 material id, UNTRUSTED
  float ReferenceMatrix[3][4];                     // 300 three rows of four, the fourth column the translation
  ::CoordGen CoordGen;                              // 348 the coordinate block of the maps
  uint8_t UseReferenceMatrix;                      // 492 bool
  uint8_t Pad493[3];                               // 493 padding, copied with the kind
};

// MTLPROXY (28).
struct MaterialMtlProxy {
  int32_t Material;                                // 268 material id, UNTRUSTED
};

// RAYSWITCH (29).
struct MaterialRaySwitch {
  int32_t MaterialDiffuse;                         // 268 material id, UNTRUSTED
  float WeightDiffuse;                             // 272
  int32_t MaterialDirect;                          // 276 material id, UNTRUSTED
  float WeightDirect;                              // 280
  int32_t MaterialGI;                              // 284 material id, UNTRUSTED
  float WeightGI;                                  // 288
  int32_t MaterialReflection;                      // 292 material id, UNTRUSTED
  float WeightReflection;                          // 296
  int32_t MaterialTransmission;                    // 300 material id, UNTRUSTED
  float WeightTransmission;                        // 304
  int32_t MaterialShadow;                          // 308 material id, UNTRUSTED
  float WeightShadow;                              // 312
  int32_t Type;                                    // 316 MtlRaySwitchType, UNTRUSTED
  int32_t DisplaceSource;                          // 320 1 direct, 2 GI, 3 reflection, 4 transmission, 5 shadow, other values the default
  uint8_t NoShadow;                                // 324 bool
  uint8_t Pad325[3];                               // 325 padding, copied with the kind
};

// THINFILM (30).
struct MaterialThinFilm {
  float ThinFilm_ReflectionValue;                  // 268
  float ThinFilm_ReflectionColor[3];               // 272 colour
  SplineCurve ThinFilm_ReflectionSpline;           // 284 8-segment curve
  int32_t ThinFilm_ReflectionColorMap;             // 540 map id, UNTRUSTED
  int32_t ThinFilm_ReflectionWeightMap;            // 544 map id, UNTRUSTED
  float ThinFilm_EdgeValue;                        // 548
  float ThinFilm_EdgeColor[3];                     // 552 colour
  SplineCurve ThinFilm_EdgeSpline;                 // 564 8-segment curve
  int32_t ThinFilm_EdgeColorMap;                   // 820 map id, UNTRUSTED
  int32_t ThinFilm_EdgeWeightMap;                  // 824 map id, UNTRUSTED
  float ThinFilm_IORvalue;                         // 828
  float ThinFilm_AbbeValue;                        // 832
  float ThinFilm_IORcolor[3];                      // 836 colour
  SplineCurve ThinFilm_IORspline;                  // 848 8-segment curve
  int32_t ThinFilm_IORmap;                         // 1104 map id, UNTRUSTED
  float ThinFilm_ThicknessValue;                   // 1108
  int32_t ThinFilm_ThicknessMap;                   // 1112 map id, UNTRUSTED
  float ThinFilm_TransmissionValue;                // 1116
  float ThinFilm_TransmissionColor[3];             // 1120 colour
  SplineCurve ThinFilm_TransmissionSpline;         // 1132 8-segment curve
  int32_t ThinFilm_TransmissionColorMap;           // 1388 map id, UNTRUSTED
  int32_t ThinFilm_TransmissionWeightMap;          // 1392 map id, UNTRUSTED
  float ThinFilm_DepthValue;                       // 1396
  float ThinFilm_DepthColor[3];                    // 1400 colour
  SplineCurve ThinFilm_DepthSpline;                // 1412 8-segment curve
  int32_t ThinFilm_DepthMap;                       // 1668 map id, UNTRUSTED
  float ThinFilm_MetalnessValue;                   // 1672
  int32_t ThinFilm_MetalnessMap;                   // 1676 map id, UNTRUSTED
  float RTC_ReflectionValue;                       // 1680
  float RTC_ReflectionColor[3];                    // 1684 colour
  SplineCurve RTC_ReflectionSpline;                // 1696 8-segment curve
  int32_t RTC_ReflectionMap;                       // 1952 map id, UNTRUSTED
  int32_t RTC_ReflectionWeightMap;                 // 1956 map id, UNTRUSTED
  float RTC_EdgeValue;                             // 1960
  float RTC_EdgeColor[3];                          // 1964 colour
  SplineCurve RTC_EdgeSpline;                      // 1976 8-segment curve
  int32_t RTC_EdgeMap;                             // 2232 map id, UNTRUSTED
  int32_t RTC_EdgeWeightMap;                       // 2236 map id, UNTRUSTED
  float RTCRetro_RetroValue;                       // 2240
  float RTCRetro_RetroColor[3];                    // 2244 colour
  SplineCurve RTCRetro_RetroSpline;                // 2256 8-segment curve
  int32_t RTCRetro_RetroMap;                       // 2512 map id, UNTRUSTED
  int32_t RTCRetro_RetroWeightMap;                 // 2516 map id, UNTRUSTED
  float RTCRetro_RoughnessValue;                   // 2520
  float RTCRetro_RoughnessAnisotropyValue;         // 2524
  float RTCRetro_RoughnessAngleValue;              // 2528
  int32_t RTCRetro_RoughnessType;                  // 2532 MtlMicrofacetRoughnessType, UNTRUSTED
  int32_t RTCRetro_RoughnessMap;                   // 2536 map id, UNTRUSTED
  int32_t RTCRetro_RoughnessAnisotropyMap;         // 2540 map id, UNTRUSTED
  int32_t RTCRetro_RoughnessAngleMap;              // 2544 map id, UNTRUSTED
  SplineCurve RTCRetro_RoughnessSpline;            // 2548 8-segment curve
  SplineCurve RTCRetro_RoughnessAnisotropySpline;  // 2804 8-segment curve
  SplineCurve RTCRetro_RoughnessAngleSpline;       // 3060 8-segment curve
  float RTC_IOR_Value;                             // 3316
  float RTC_IORK_Value;                            // 3320
  float RTC_IOR_Color[3];                          // 3324 colour
  float RTC_IORK_Color[3];                         // 3336 colour
  int32_t RTC_IOR_Map;                             // 3348 map id, UNTRUSTED
  int32_t RTC_IORK_Map;                            // 3352 map id, UNTRUSTED
  float RTC_IOR_Abbe;                              // 3356
  SplineCurve RTC_IOR_Spline;                      // 3360 8-segment curve
  SplineCurve RTC_IORK_Spline;                     // 3616 8-segment curve
  float RTC_TransmissionValue;                     // 3872
  float RTC_TransmissionColor[3];                  // 3876 colour
  SplineCurve RTC_TransmissionSpline;              // 3888 8-segment curve
  int32_t RTC_TransmissionMap;                     // 4144 map id, UNTRUSTED
  int32_t RTC_TransmissionWeightMap;               // 4148 map id, UNTRUSTED
  float RTC_DepthValue;                            // 4152
  float RTC_DepthColor[3];                         // 4156 colour
  SplineCurve RTC_DepthSpline;                     // 4168 8-segment curve
  int32_t RTC_DepthMap;                            // 4424 map id, UNTRUSTED
  float RTCTransmission_IOR_Value;                 // 4428
  float RTCTransmission_IOR_Abbe;                  // 4432
  float RTCTransmission_IOR_Color[3];              // 4436 colour
  SplineCurve RTCTransmission_IOR_Spline;          // 4448 8-segment curve
  int32_t RTCTransmission_IOR_Map;                 // 4704 map id, UNTRUSTED
  float RTCTransmission_IORK_Value;                // 4708
  float RTCTransmission_IORK_Color[3];             // 4712 colour
  SplineCurve RTCTransmission_IORK_Spline;         // 4724 8-segment curve
  int32_t RTCTransmission_IORK_Map;                // 4980 map id, UNTRUSTED
  int32_t RTC_RoughnessType;                       // 4984 MtlMicrofacetRoughnessType, UNTRUSTED
  float RTC_RoughnessValue;                        // 4988
  SplineCurve RTC_RoughnessSpline;                 // 4992 8-segment curve
  int32_t RTC_RoughnessMap;                        // 5248 map id, UNTRUSTED
  float RTC_RoughnessAnisotropyValue;              // 5252
  SplineCurve RTC_RoughnessAnisotropySpline;       // 5256 8-segment curve
  int32_t RTC_RoughnessAnisotropyMap;              // 5512 map id, UNTRUSTED
  float RTC_RoughnessAngleValue;                   // 5516
  SplineCurve RTC_RoughnessAngleSpline;            // 5520 8-segment curve
  int32_t RTC_RoughnessAngleMap;                   // 5776 map id, UNTRUSTED
  float RTC_BumpHeightValue;                       // 5780
  int32_t RTC_BumpMap;                             // 5784 map id, UNTRUSTED
  int32_t NestedPriority;                          // 5788
  uint8_t HasDielectricBody;                       // 5792 bool
  uint8_t TreatAsNormalMap;                        // 5793 bool
  uint8_t FakedShadows;                            // 5794 bool
  uint8_t Thin;                                    // 5795 bool
  uint8_t UseForMetallic;                          // 5796 bool
  uint8_t UsePBRforRetro;                          // 5797 bool
  uint8_t Pad5798[2];                              // 5798 padding, copied with the kind
};

// MIE (31).
struct MaterialMie {
  float MieIORcolor[3];                            // 268 colour
  float MieIOR_Kcolor[3];                          // 280 colour; XML `MieIOR-Kcolor`
  int32_t MieSizeMap;                              // 292 map id, UNTRUSTED
  int32_t MieIORmap;                               // 296 map id, UNTRUSTED
  int32_t MieIOR_Kmap;                             // 300 map id, UNTRUSTED; XML `MieIOR-Kmap`
  float MieSizeValue;                              // 304
  float MieIORvalue;                               // 308
  float MieIOR_Kvalue;                             // 312 XML `MieIOR-Kvalue`
  float MieGainValue;                              // 316
  float MieBiasValue;                              // 320
  float MieSpreadValue;                            // 324
  SplineCurve MieIORspline;                        // 328 8-segment curve
  SplineCurve MieIOR_Kspline;                      // 584 8-segment curve; XML `MieIOR-Kspline`
  float TintColor[3];                              // 840 colour
  int32_t TintMap;                                 // 852 map id, UNTRUSTED
  SplineCurve TintSpline;                          // 856 8-segment curve
  float MaterialWeightValue;                       // 1112
  int32_t MaterialWeightMap;                       // 1116 map id, UNTRUSTED
  int32_t Material;                                // 1120 material id, UNTRUSTED
  int32_t CutoutMap;                               // 1124 map id, UNTRUSTED
  float CutoutValue;                               // 1128
  int32_t NestedPriority;                          // 1132
  uint8_t FakedShadows;                            // 1136 bool
  uint8_t Resample;                                // 1137 bool
  uint8_t Pad1138[2];                              // 1138 padding, copied with the kind
};

// State mask (32): no type word.
struct MaterialStateMask {
  int32_t States;                                  // 268 bit set
  int32_t DefaultMaterial;                         // 272 material id, UNTRUSTED
  int32_t NestedPriority;                          // 276
  MaterialStatePattern Pattern[4];                 // 280 four entries of 12 bytes
};

// ---- The record.
struct alignas(8) MaterialRecord {
  int32_t type;                     // 0 type code, UNTRUSTED: 1..32, see FindMaterialKind
  int32_t id;                       // 4 material id, the index in the library's table; UNTRUSTED
  int32_t AovID;                    // 8 id of the material in render elements
  char16_t Name[kMaterialNameUnits];  // 12 NUL-terminated; writers use the first 64 units; UNTRUSTED: may lack a NUL
  union {                           // 268 the kind-specific part
    MaterialPhysical Physical;                      // 1
    MaterialBlendSided BlendSided;                  // 2
    MaterialTopBottom TopBottom;                    // 3
    MaterialUber Uber;                              // 4
    MaterialLambertianEmission LambertianEmission;  // 5
    MaterialIdealDiffuse IdealDiffuse;              // 6
    MaterialDiffuse Diffuse;                        // 7
    MaterialIdealSpecular IdealSpecular;            // 8
    MaterialBump Bump;                              // 10
    MaterialMix Mix;                                // 11
    MaterialIdealMirror IdealMirror;                // 12
    MaterialIdealDielectric IdealDielectric;        // 13
    MaterialCutout Cutout;                          // 14
    MaterialNormalMap NormalMap;                    // 15
    MaterialTwoSided TwoSided;                      // 16
    MaterialIdealConductor IdealConductor;          // 17
    MaterialIdealCoating IdealCoating;              // 18
    MaterialRoughDielectric RoughDielectric;        // 19
    MaterialRoughConductor RoughConductor;          // 20
    MaterialRoughCoating RoughCoating;              // 21
    MaterialDisplacementMap DisplacementMap;        // 22 DISPACEMENTMAP
    MaterialSss Sss;                                // 23
    MaterialHair Hair;                              // 24
    MaterialVolumetric Volumetric;                  // 25
    MaterialTriplanar Triplanar;                    // 26
    MaterialMtlProxy MtlProxy;                      // 28
    MaterialRaySwitch RaySwitch;                    // 29
    MaterialThinFilm ThinFilm;                      // 30
    MaterialMie Mie;                                // 31
    MaterialStateMask StateMask;                    // 32
    uint8_t Raw[kMaterialRecordSize - kMaterialRecordHeadSize];  // the whole area as bytes
  };
};

// ---- Layout checks: the record, its head and every documented offset.
VEMO_CHECK_SIZE(MaterialRecord, 13136);
static_assert(std::is_standard_layout_v<MaterialRecord>, "MaterialRecord is standard layout");
static_assert(std::is_trivially_copyable_v<MaterialRecord>, "MaterialRecord is copied as bytes");
static_assert(alignof(MaterialRecord) == 8, "MaterialRecord is 8-aligned (the pointers of VOLUMETRIC)");
VEMO_CHECK_OFFSET(MaterialRecord, type, 0);
VEMO_CHECK_OFFSET(MaterialRecord, id, 4);
VEMO_CHECK_OFFSET(MaterialRecord, AovID, 8);
VEMO_CHECK_OFFSET(MaterialRecord, Name, 12);
VEMO_CHECK_OFFSET(MaterialRecord, Raw, 268);
VEMO_CHECK_SIZE(decltype(MaterialRecord::Name), 256);

// Physical (1)
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CoatWeight, 268);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CoatWeightMap, 396);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CoatColor, 400);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CoatColorMap, 720);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CoatRoughness, 724);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CoatRoughnessMap, 852);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CoatIOR, 856);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CoatUnderlyingColor, 984);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CoatUnderlyingRoughness, 1112);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CoatBumpHeight, 1240);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CoatBumpMap, 1368);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.BaseWeight, 1372);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.BaseWeightMap, 1500);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.BaseColor, 1504);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.BaseColorMap, 1824);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.BaseRoughness, 1828);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.BaseRoughnessMap, 1956);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.BumpHeight, 1960);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.BumpMap, 2088);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.DisplacementHeight, 2092);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.DisplacementMap, 2220);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CutoutMap, 2224);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.ReflectionWeight, 2228);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.ReflectionWeight_Map, 2356);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.ReflectionColor, 2360);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.ReflectionColor_Map, 2680);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.ReflectionRoughness, 2684);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.ReflectionRoughness_Map, 2812);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.ReflectionMetalness, 2816);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.ReflectionMetalness_Map, 2944);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.IOR, 2948);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.IORMap, 3076);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.TransmissionWeight, 3080);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.TransmissionWeightMap, 3208);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.TransmissionColor, 3212);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.TransmissionColorMap, 3532);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.TransmissionRoughness, 3536);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.TransmissionRoughnessMap, 3664);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.TransmissionDepth, 3668);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.SSS_Weight, 3796);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.SSS_WeightMap, 3924);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.SSS_Color, 3928);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.SSS_ColorMap, 4248);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.SSS_ScatterColor, 4252);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.SSS_Depth, 4572);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.SSS_Scale, 4700);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.SSS_ScaleMap, 4828);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.EmissionWeight, 4832);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.EmissionWeight_Map, 4960);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.EmissionColor, 4964);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.EmissionColor_Map, 5284);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.EmissionLuminance, 5288);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.EmissionKelvin, 5416);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.IOR_CustomFacing, 5544);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.IOR_CustomEdge, 5672);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.IOR_CustomSlope, 5800);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.AnisotropyValue, 5928);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.AnisotropyValueMap, 6056);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.AnisotropyAngle, 6060);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.AnisotropyAngleMap, 6188);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.AnisotropyChannel, 6192);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.CoatRoughnessInvert, 6196);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.BaseRoughnessInvert, 6197);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.ReflectionRoughnessInvert, 6198);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.TransmissionRoughnessInvert, 6199);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.IOR_UseCustom, 6200);
VEMO_CHECK_OFFSET(MaterialRecord, Physical.Pad6201, 6201);
VEMO_CHECK_SIZE(MaterialPhysical, 6204 - 268);
// BlendSided (2)
VEMO_CHECK_OFFSET(MaterialRecord, BlendSided.FrontMaterial, 268);
VEMO_CHECK_OFFSET(MaterialRecord, BlendSided.BackMaterial, 272);
VEMO_CHECK_OFFSET(MaterialRecord, BlendSided.TranslucencySpline, 276);
VEMO_CHECK_OFFSET(MaterialRecord, BlendSided.TranslucencyMap, 404);
VEMO_CHECK_SIZE(MaterialBlendSided, 408 - 268);
// TopBottom (3)
VEMO_CHECK_OFFSET(MaterialRecord, TopBottom.TopMaterial, 268);
VEMO_CHECK_OFFSET(MaterialRecord, TopBottom.BottomMaterial, 272);
VEMO_CHECK_OFFSET(MaterialRecord, TopBottom.BlendSpline, 276);
VEMO_CHECK_OFFSET(MaterialRecord, TopBottom.PositionSpline, 404);
VEMO_CHECK_OFFSET(MaterialRecord, TopBottom.CoordType, 532);
VEMO_CHECK_SIZE(MaterialTopBottom, 536 - 268);
// Uber (4)
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatWeightValue, 268);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatWeightMap, 272);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatWeightMapMix, 276);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.DiffuseWeightValue, 280);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.DiffuseWeightMap, 284);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCWeightValue, 288);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCWeightMap, 292);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ReflectionWeightValue, 296);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ReflectionWeightMap, 300);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.TransmissionWeightValue, 304);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.TransmissionWeightMap, 308);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.TransmissionWeightMapMix, 312);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_BumpHeightValue, 316);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_BumpMap, 320);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_BumpHeightValue, 324);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_BumpMap, 328);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_RoughnessValue, 332);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_RoughnessMapMix, 336);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_RoughnessAnisotropyValue, 340);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_RoughnessAngleValue, 344);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_RoughnessType, 348);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_RoughnessMap, 352);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_RoughnessAnisotropyMap, 356);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_RoughnessAngleMap, 360);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_RoughnessSpline, 364);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_RoughnessAnisotropySpline, 620);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_RoughnessAngleSpline, 876);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_ReflectionValue, 1132);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_ReflectionColor, 1136);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_ReflectionMap, 1148);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_ReflectionSpline, 1152);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_EdgeColor, 1408);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_EdgeMap, 1420);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_EdgeWeightMap, 1424);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_EdgeValue, 1428);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_EdgeSpline, 1432);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_ReflectionColor, 1688);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_ReflectionMap, 1700);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_ReflectionWeight, 1704);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_ReflectionWeightMap, 1708);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_ReflectionSpline, 1712);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_TransmissionValue, 1968);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_TransmissionMapMix, 1972);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_TransmissionColor, 1976);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_TransmissionMap, 1988);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_TransmissionSpline, 1992);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_UnderlyingValue, 2248);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_UnderlyingMap, 2252);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_DepthValue, 2256);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_DepthMap, 2260);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_ThicknessValue, 2264);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_ThicknessMap, 2268);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_DepthSpline, 2272);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingTransmission_IOR_Value, 2528);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingTransmission_IOR_Abbe, 2532);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingTransmission_IOR_MapMix, 2536);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingTransmission_IOR_Color, 2540);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingTransmission_IOR_Map, 2552);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingTransmission_IOR_Spline, 2556);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_RoughnessValue, 2812);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_RoughnessAnisotropyValue, 2816);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_RoughnessAngleValue, 2820);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_RoughnessType, 2824);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_RoughnessMap, 2828);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_RoughnessAnisotropyMap, 2832);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_RoughnessAngleMap, 2836);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_RoughnessSpline, 2840);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_RoughnessAnisotropySpline, 3096);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_RoughnessAngleSpline, 3352);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_IOR_Value, 3608);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_IOR_Color, 3612);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_IOR_Map, 3624);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_IOR_Abbe, 3628);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_IOR_Spline, 3632);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_RoughnessValue, 3888);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_RoughnessAnisotropyValue, 3892);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_RoughnessAngleValue, 3896);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_RoughnessType, 3900);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_RoughnessMap, 3904);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_RoughnessSpline, 3908);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_RoughnessAnisotropySpline, 4164);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_RoughnessAngleSpline, 4420);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_FrontValue, 4676);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_FrontColor, 4680);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_FrontMap, 4692);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_FrontMapMix, 4696);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_FrontSpline, 4700);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_TranslucenceValue, 4956);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_TranslucenceColor, 4960);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_TranslucenceMap, 4972);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_TranslucenceMapMix, 4976);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_TranslucenceSpline, 4980);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_BackValue, 5236);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_BackColor, 5240);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_BackMap, 5252);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_BackMapMix, 5256);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Diffuse_BackSpline, 5260);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessValue, 5516);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessAnisotropyValue, 5520);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessAngleValue, 5524);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessType, 5528);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessMap, 5532);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessAnisotropyMap, 5536);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessAngleMap, 5540);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessMapMix, 5544);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessAnisotropyMapMix, 5548);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessAngleMapMix, 5552);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessSpline, 5556);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessAnisotropySpline, 5812);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_RoughnessAngleSpline, 6068);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_RoughnessValue, 6324);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_RoughnessAnisotropyValue, 6328);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_RoughnessAngleValue, 6332);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_RoughnessType, 6336);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_RoughnessMap, 6340);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_RoughnessAnisotropyMap, 6344);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_RoughnessAngleMap, 6348);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_RoughnessMapMix, 6352);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_ReflectionMapMix, 6356);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_ReflectionColorMapMix, 6360);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_RoughnessSpline, 6364);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_RoughnessAnisotropySpline, 6620);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_RoughnessAngleSpline, 6876);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_IOR_Value, 7132);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_IORK_Value, 7136);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_IOR_Color, 7140);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_IORK_Color, 7152);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_IOR_Map, 7164);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_IORK_Map, 7168);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_IOR_Abbe, 7172);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_IOR_Spline, 7176);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_IORK_Spline, 7432);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_ReflectionColor, 7688);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_ReflectionMap, 7700);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_ReflectionWeightR_dielectricOnly, 7704);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_ReflectionMapMix, 7708);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_ReflectionSpline, 7712);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_EdgeValue, 7968);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_EdgeColor, 7972);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_EdgeMap, 7984);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_EdgeMapMix, 7988);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_EdgeSpline, 7992);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_ReflectionWeight, 8248);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_ReflectionWeightMap, 8252);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_ReflectionColor, 8256);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_ReflectionMap, 8268);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_ReflectionSpline, 8272);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_MetalnessValue, 8528);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_MetalnessMap, 8532);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_TransmissionLinColor, 8536);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_TransmissionLinMap, 8548);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_TransmissionLinMapMix, 8552);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_TransmissionLinSpline, 8556);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_TransmissionExpColor, 8812);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_TransmissionExpMap, 8824);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_TransmissionExpMapMix, 8828);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_TransmissionExpSpline, 8832);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_DepthValue, 9088);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_DepthMap, 9092);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_DepthColor, 9096);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_DepthSpline, 9108);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCTransmission_IOR_Value, 9364);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCTransmission_IOR_Color, 9368);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCTransmission_IOR_Map, 9380);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCTransmission_IOR_MapMix, 9384);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCTransmission_IOR_Abbe, 9388);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCTransmission_IOR_Spline, 9392);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCTransmission_IORK_Value, 9648);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCTransmission_IORK_Color, 9652);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCTransmission_IOR_Color_cnd, 9664);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCTransmission_IORK_Map, 9676);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCTransmission_IORK_Spline, 9680);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_AbsorptionColor, 9936);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_AbsorptionMap, 9948);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_AbsorptionValue, 9952);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_AbsorptionMapMix, 9956);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_ScatteringColor, 9960);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_ScatteringMap, 9972);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_ScatteringValue, 9976);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_ScatteringMapMix, 9980);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_DepthColor, 9984);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_DepthMap, 9996);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_DepthValue, 10000);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_PhaseColor, 10004);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_PhaseMap, 10016);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_PhaseValue, 10020);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_EmissionColor, 10024);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_EmissionMap, 10036);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_EmissionValue, 10040);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_KelvinMap, 10044);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_KelvinValue, 10048);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_AbsorptionSpline, 10052);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_ScatteringSpline, 10308);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_DepthSpline, 10564);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_PhaseSpline, 10820);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SSS_EmissionSpline, 11076);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Emission_EmissionColor, 11332);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Emission_EmissionMap, 11344);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Emission_EmissionIntensityValue, 11348);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Emission_EmissionMapMix, 11352);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Emission_EmissionIntensityMap, 11356);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Emission_EmissionIntensitySpline, 11360);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Emission_KelvinValue, 11616);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Emission_KelvinMap, 11620);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Emission_SpotInner, 11624);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Emission_SpotOuter, 11628);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Emission_SpotPower, 11632);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Special_DisplacementValue, 11636);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Special_DisplacementScale, 11640);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Special_DisplacementAdd, 11644);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Special_DisplacementMap, 11648);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Special_CutoutMap, 11652);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Special_CutoutColor, 11656);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Special_CutoutValue, 11668);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Special_CutoutMapMix, 11672);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Special_FlyThroughValue, 11676);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_ReflectionValue, 11680);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_ReflectionColor, 11684);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_ReflectionSpline, 11696);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_ReflectionColorMap, 11952);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_ReflectionWeightMap, 11956);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_EdgeValue, 11960);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_EdgeColor, 11964);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_EdgeSpline, 11976);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_EdgeColorMap, 12232);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_EdgeWeightMap, 12236);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_IORvalue, 12240);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_AbbeValue, 12244);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_IORcolor, 12248);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_IORspline, 12260);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_IORmap, 12516);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_ThicknessValue, 12520);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_ThicknessMap, 12524);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_TransmissionValue, 12528);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_TransmissionColor, 12532);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_TransmissionSpline, 12544);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_TransmissionColorMap, 12800);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_TransmissionWeightMap, 12804);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_DepthValue, 12808);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_DepthColor, 12812);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_DepthSpline, 12824);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.ThinFilm_DepthMap, 13080);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.NestedPriority, 13084);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.States, 13088);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CausticsZone, 13092);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Expert, 13096);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_TreatAsNormalMap, 13100);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_TreatAsNormalMap, 13101);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_TreatAsGlossiness, 13102);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_TreatAsGlossiness, 13103);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SimplifiedModel, 13104);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Thin, 13105);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.FakedShadows, 13106);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.IgnoreDirectEmitters, 13107);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.UseForAnyTransmissionType, 13108);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.EmissionIsIndirectlyVisible, 13109);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.OptimizeEmissionMaps, 13110);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.EmissionIsLambertian, 13111);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.EmissionIsTwoSided, 13112);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.EmissionGlowOnly, 13113);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.EmissionCaustics, 13114);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.EmissionNonCaustics, 13115);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.DisplacementIsVector3, 13116);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.UseThinFilm, 13117);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.UseAdvancedSSS, 13118);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.NoInternalEmitters, 13119);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.NoColorForReflection, 13120);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.SeparateIORforConductor, 13121);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.UseSingleScatterSSS, 13122);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CutoutClip, 13123);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTCRetro_TreatAsGlossiness, 13124);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.UseForMetallic, 13125);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.RTC_UsePBRforRetro, 13126);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.CoatingRetro_TreatAsGlossiness, 13127);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Coating_UsePBRforRetro, 13128);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Exclusive, 13129);
VEMO_CHECK_OFFSET(MaterialRecord, Uber.Reserved13130, 13130);
VEMO_CHECK_SIZE(MaterialUber, 13132 - 268);
// LambertianEmission (5)
VEMO_CHECK_OFFSET(MaterialRecord, LambertianEmission.EmissionColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, LambertianEmission.EmissionMap, 280);
VEMO_CHECK_OFFSET(MaterialRecord, LambertianEmission.IntensityValue, 284);
VEMO_CHECK_OFFSET(MaterialRecord, LambertianEmission.IntensityMap, 288);
VEMO_CHECK_OFFSET(MaterialRecord, LambertianEmission.KelvinValue, 292);
VEMO_CHECK_OFFSET(MaterialRecord, LambertianEmission.KelvinMap, 296);
VEMO_CHECK_OFFSET(MaterialRecord, LambertianEmission.Visible, 300);
VEMO_CHECK_OFFSET(MaterialRecord, LambertianEmission.Lambertian, 301);
VEMO_CHECK_OFFSET(MaterialRecord, LambertianEmission.TwoSided, 302);
VEMO_CHECK_OFFSET(MaterialRecord, LambertianEmission.OptimizeMaps, 303);
VEMO_CHECK_OFFSET(MaterialRecord, LambertianEmission.SplineIntensity, 304);
VEMO_CHECK_SIZE(MaterialLambertianEmission, 560 - 268);
// IdealDiffuse (6)
VEMO_CHECK_OFFSET(MaterialRecord, IdealDiffuse.FrontColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDiffuse.BackColor, 280);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDiffuse.FrontMap, 292);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDiffuse.BackMap, 296);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDiffuse.TranslucenceColor, 300);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDiffuse.TranslucenceMap, 312);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDiffuse.FrontSpline, 316);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDiffuse.BackSpline, 572);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDiffuse.TranslucenceSpline, 828);
VEMO_CHECK_SIZE(MaterialIdealDiffuse, 1084 - 268);
// Diffuse (7)
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.FrontColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.BackColor, 280);
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.FrontMap, 292);
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.BackMap, 296);
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.TranslucenceColor, 300);
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.TranslucenceMap, 312);
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.FrontSpline, 316);
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.BackSpline, 572);
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.TranslucenceSpline, 828);
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.RoughnessType, 1084);
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.RoughnessValue, 1088);
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.RoughnessMap, 1092);
VEMO_CHECK_OFFSET(MaterialRecord, Diffuse.RoughnessSpline, 1096);
VEMO_CHECK_SIZE(MaterialDiffuse, 1352 - 268);
// IdealSpecular (8)
VEMO_CHECK_OFFSET(MaterialRecord, IdealSpecular.SpecularColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, IdealSpecular.PowerValue, 280);
VEMO_CHECK_OFFSET(MaterialRecord, IdealSpecular.SpecularMap, 284);
VEMO_CHECK_OFFSET(MaterialRecord, IdealSpecular.PowerMap, 288);
VEMO_CHECK_OFFSET(MaterialRecord, IdealSpecular.SpecularSpline, 292);
VEMO_CHECK_OFFSET(MaterialRecord, IdealSpecular.PowerSpline, 548);
VEMO_CHECK_SIZE(MaterialIdealSpecular, 804 - 268);
// Bump (10)
VEMO_CHECK_OFFSET(MaterialRecord, Bump.BumpMap, 268);
VEMO_CHECK_OFFSET(MaterialRecord, Bump.BumpHeightMap, 272);
VEMO_CHECK_OFFSET(MaterialRecord, Bump.BumpHeightValue, 276);
VEMO_CHECK_OFFSET(MaterialRecord, Bump.Material, 280);
VEMO_CHECK_SIZE(MaterialBump, 284 - 268);
// Mix (11)
VEMO_CHECK_OFFSET(MaterialRecord, Mix.NumChildren, 268);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.NormalizationType, 272);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.GlobalMask, 276);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.DisplaceType, 280);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.Child, 284);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.Upper, 540);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.Lower, 544);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.UseCurve, 548);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.UseMaskAsChoice, 549);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.Pad550, 550);
VEMO_CHECK_SIZE(MaterialMix, 552 - 268);
// IdealMirror (12)
VEMO_CHECK_OFFSET(MaterialRecord, IdealMirror.ReflectionColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, IdealMirror.ReflectionMap, 280);
VEMO_CHECK_OFFSET(MaterialRecord, IdealMirror.ReflectionSpline, 284);
VEMO_CHECK_SIZE(MaterialIdealMirror, 540 - 268);
// IdealDielectric (13)
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.ReflectionColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.ReflectionMap, 280);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.ReflectionWeight, 284);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.ReflectionWeightMap, 288);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.EdgeColor, 292);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.EdgeMap, 304);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.EdgeWeightMap, 308);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.EdgeValue, 312);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.RetroColor, 316);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.RetroMap, 328);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.RetroWeightMap, 332);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.RetroValue, 336);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.TransmissionColor, 340);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.TransmissionMap, 352);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.IOR_Color, 356);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.IOR_Map, 368);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.IOR_Value, 372);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.TransmissionValue, 376);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.TransmissionWeightMap, 380);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.DepthColor, 384);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.DepthValue, 396);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.DepthMap, 400);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.NestedPriority, 404);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.ReflectionSpline, 408);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.EdgeSpline, 664);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.RetroSpline, 920);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.TransmissionSpline, 1176);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.IOR_Spline, 1432);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.DepthSpline, 1688);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.Thin, 1944);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.FakedShadows, 1945);
VEMO_CHECK_OFFSET(MaterialRecord, IdealDielectric.Pad1946, 1946);
VEMO_CHECK_SIZE(MaterialIdealDielectric, 1948 - 268);
// Cutout (14)
VEMO_CHECK_OFFSET(MaterialRecord, Cutout.MaskMap, 268);
VEMO_CHECK_OFFSET(MaterialRecord, Cutout.Material, 272);
VEMO_CHECK_OFFSET(MaterialRecord, Cutout.MaskValue, 276);
VEMO_CHECK_OFFSET(MaterialRecord, Cutout.FlyThroughValue, 280);
VEMO_CHECK_SIZE(MaterialCutout, 284 - 268);
// NormalMap (15)
VEMO_CHECK_OFFSET(MaterialRecord, NormalMap.NormalMap, 268);
VEMO_CHECK_OFFSET(MaterialRecord, NormalMap.ScaleValue, 272);
VEMO_CHECK_OFFSET(MaterialRecord, NormalMap.Material, 276);
VEMO_CHECK_SIZE(MaterialNormalMap, 280 - 268);
// TwoSided (16)
VEMO_CHECK_OFFSET(MaterialRecord, TwoSided.FrontMaterial, 268);
VEMO_CHECK_OFFSET(MaterialRecord, TwoSided.BackMaterial, 272);
VEMO_CHECK_SIZE(MaterialTwoSided, 276 - 268);
// IdealConductor (17)
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.ReflectionColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.EdgeColor, 280);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.RetroColor, 292);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.IOR_Color, 304);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.IORK_Color, 316);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.ReflectionMap, 328);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.EdgeMap, 332);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.RetroMap, 336);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.ReflectionWeightMap, 340);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.EdgeWeightMap, 344);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.RetroWeightMap, 348);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.IOR_Map, 352);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.IORK_Map, 356);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.ReflectionWeight, 360);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.EdgeWeight, 364);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.RetroWeight, 368);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.IOR_Value, 372);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.IORK_Value, 376);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.ReflectionSpline, 380);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.EdgeSpline, 636);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.RetroSpline, 892);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.IOR_Spline, 1148);
VEMO_CHECK_OFFSET(MaterialRecord, IdealConductor.IORK_Spline, 1404);
VEMO_CHECK_SIZE(MaterialIdealConductor, 1660 - 268);
// IdealCoating (18)
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.ReflectionColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.ReflectionMap, 280);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.ReflectionValue, 284);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.EdgeColor, 288);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.EdgeMap, 300);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.EdgeWeightMap, 304);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.EdgeValue, 308);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.RetroColor, 312);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.RetroMap, 324);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.RetroWeightMap, 328);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.RetroWeight, 332);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.IOR_Color, 336);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.IOR_Map, 348);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.IOR_Value, 352);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.TransmissionColor, 356);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.TransmissionMap, 368);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.TransmissionValue, 372);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.ThicknessValue, 376);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.ThicknessMap, 380);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.UnderlyingValue, 384);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.UnderlyingMap, 388);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.DepthValue, 392);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.DepthMap, 396);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.Material, 400);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.BumpMap, 404);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.BumpHeightMap, 408);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.BumpHeightValue, 412);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.ReflectionSpline, 416);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.EdgeSpline, 672);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.RetroSpline, 928);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.IOR_Spline, 1184);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.TransmissionSpline, 1440);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.DepthSpline, 1696);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.Simplified, 1952);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.NormalMap, 1953);
VEMO_CHECK_OFFSET(MaterialRecord, IdealCoating.Pad1954, 1954);
VEMO_CHECK_SIZE(MaterialIdealCoating, 1956 - 268);
// RoughDielectric (19)
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.ReflectionColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.ReflectionMap, 280);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.ReflectionWeight, 284);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.ReflectionWeightMap, 288);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.EdgeColor, 292);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.EdgeMap, 304);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.EdgeWeightMap, 308);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.EdgeValue, 312);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RetroColor, 316);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RetroMap, 328);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RetroWeightMap, 332);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RetroValue, 336);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.TransmissionColor, 340);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.TransmissionMap, 352);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.IOR_Color, 356);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.IOR_Map, 368);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.IOR_Value, 372);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.TransmissionValue, 376);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.TransmissionWeightMap, 380);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.DepthColor, 384);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.DepthValue, 396);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.DepthMap, 400);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.NestedPriority, 404);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.ReflectionSpline, 408);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.EdgeSpline, 664);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RetroSpline, 920);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.TransmissionSpline, 1176);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.IOR_Spline, 1432);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.DepthSpline, 1688);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.Thin, 1944);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.FakedShadows, 1945);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.Pad1946, 1946);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RoughnessVector, 1948);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RoughnessMap, 1960);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RoughnessAnisotropyMap, 1964);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RoughnessRotationMap, 1968);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RoughnessType, 1972);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RoughnessSpline, 1976);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RoughnessAnisotropySpline, 2232);
VEMO_CHECK_OFFSET(MaterialRecord, RoughDielectric.RoughnessRotationSpline, 2488);
VEMO_CHECK_SIZE(MaterialRoughDielectric, 2744 - 268);
// RoughConductor (20)
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.ReflectionColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.EdgeColor, 280);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RetroColor, 292);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.IOR_Color, 304);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.IORK_Color, 316);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.ReflectionMap, 328);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.EdgeMap, 332);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RetroMap, 336);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.ReflectionWeightMap, 340);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.EdgeWeightMap, 344);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RetroWeightMap, 348);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.IOR_Map, 352);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.IORK_Map, 356);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.ReflectionWeight, 360);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.EdgeWeight, 364);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RetroWeight, 368);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.IOR_Value, 372);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.IORK_Value, 376);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.ReflectionSpline, 380);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.EdgeSpline, 636);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RetroSpline, 892);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.IOR_Spline, 1148);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.IORK_Spline, 1404);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RoughnessVector, 1660);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RoughnessMap, 1672);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RoughnessAnisotropyMap, 1676);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RoughnessRotationMap, 1680);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RoughnessType, 1684);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RoughnessSpline, 1688);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RoughnessAnisotropySpline, 1944);
VEMO_CHECK_OFFSET(MaterialRecord, RoughConductor.RoughnessRotationSpline, 2200);
VEMO_CHECK_SIZE(MaterialRoughConductor, 2456 - 268);
// RoughCoating (21)
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.ReflectionColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.ReflectionMap, 280);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.ReflectionValue, 284);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.EdgeColor, 288);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.EdgeMap, 300);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.EdgeWeightMap, 304);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.EdgeValue, 308);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RetroColor, 312);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RetroMap, 324);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RetroWeightMap, 328);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RetroWeight, 332);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.IOR_Color, 336);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.IOR_Map, 348);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.IOR_Value, 352);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.TransmissionColor, 356);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.TransmissionMap, 368);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.TransmissionValue, 372);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.ThicknessValue, 376);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.ThicknessMap, 380);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.UnderlyingValue, 384);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.UnderlyingMap, 388);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.DepthValue, 392);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.DepthMap, 396);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.Material, 400);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.BumpMap, 404);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.BumpHeightMap, 408);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.BumpHeightValue, 412);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.ReflectionSpline, 416);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.EdgeSpline, 672);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RetroSpline, 928);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.IOR_Spline, 1184);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.TransmissionSpline, 1440);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.DepthSpline, 1696);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.Simplified, 1952);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.NormalMap, 1953);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.Pad1954, 1954);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RoughnessVector, 1956);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RoughnessMap, 1968);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RoughnessAnisotropyMap, 1972);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RoughnessRotationMap, 1976);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RoughnessType, 1980);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RoughnessSpline, 1984);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RoughnessAnisotropySpline, 2240);
VEMO_CHECK_OFFSET(MaterialRecord, RoughCoating.RoughnessRotationSpline, 2496);
VEMO_CHECK_SIZE(MaterialRoughCoating, 2752 - 268);
// DisplacementMap (22)
VEMO_CHECK_OFFSET(MaterialRecord, DisplacementMap.Map, 268);
VEMO_CHECK_OFFSET(MaterialRecord, DisplacementMap.Map2, 272);
VEMO_CHECK_OFFSET(MaterialRecord, DisplacementMap.HeightValue, 276);
VEMO_CHECK_OFFSET(MaterialRecord, DisplacementMap.HeightValue2, 280);
VEMO_CHECK_OFFSET(MaterialRecord, DisplacementMap.WaterLevel, 284);
VEMO_CHECK_OFFSET(MaterialRecord, DisplacementMap.WaterLevel2, 288);
VEMO_CHECK_OFFSET(MaterialRecord, DisplacementMap.iterations, 292);
VEMO_CHECK_OFFSET(MaterialRecord, DisplacementMap.Material, 296);
VEMO_CHECK_OFFSET(MaterialRecord, DisplacementMap._3D, 300);
VEMO_CHECK_OFFSET(MaterialRecord, DisplacementMap._3D_2, 301);
VEMO_CHECK_OFFSET(MaterialRecord, DisplacementMap.Pad302, 302);
VEMO_CHECK_SIZE(MaterialDisplacementMap, 304 - 268);
// Sss (23)
VEMO_CHECK_OFFSET(MaterialRecord, Sss.AbsorptionColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.AbsorptionMap, 280);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.AbsorptionValue, 284);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.ScatteringColor, 288);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.ScatteringMap, 300);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.ScatteringValue, 304);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.DepthColor, 308);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.DepthMap, 320);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.DepthValue, 324);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.PhaseColor, 328);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.PhaseMap, 340);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.PhaseValue, 344);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.EmissionColor, 348);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.EmissionMap, 360);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.EmissionValue, 364);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.KelvinMap, 368);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.KelvinValue, 372);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.Material, 376);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.AbsorptionSpline, 380);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.ScatteringSpline, 636);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.DepthSpline, 892);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.PhaseSpline, 1148);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.EmissionSpline, 1404);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.Expert, 1660);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.UseAdvancedSSS, 1664);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.SingleScatter, 1665);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.Exclusive, 1666);
VEMO_CHECK_OFFSET(MaterialRecord, Sss.Pad1667, 1667);
VEMO_CHECK_SIZE(MaterialSss, 1668 - 268);
// Hair (24)
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalI_RootValue, 268);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalI_TipValue, 272);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalI_MixSpline, 276);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalI_RootMap, 404);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalI_TipMap, 408);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalI_MixMap, 412);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalT_RootColor, 416);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalT_TipColor, 428);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalT_MixSpline, 440);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalT_RootMap, 568);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalT_TipMap, 572);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalT_MixMap, 576);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.DesiredC_RootColor, 580);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.DesiredC_TipColor, 592);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.DesiredC_MixSpline, 604);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.DesiredC_RootMap, 732);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.DesiredC_TipMap, 736);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.DesiredC_MixMap, 740);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_RootValue, 744);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_TipValue, 748);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_RootColor, 752);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_TipColor, 764);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_MixSpline, 776);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_RootMap, 904);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_TipColorMap, 908);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_RootColorMap, 912);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_TipMap, 916);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_MixMap, 920);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_RandomizeMap, 924);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_RandomizeValue, 928);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_RootValue, 932);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_TipValue, 936);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_RootColor, 940);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_TipColor, 952);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_MixSpline, 964);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_RootMap, 1092);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_TipMap, 1096);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_RootColorMap, 1100);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_TipColorMap, 1104);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_MixMap, 1108);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_RandomizeMap, 1112);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_RandomizeValue, 1116);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionI_RootValue, 1120);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionI_TipValue, 1124);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionI_MixSpline, 1128);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionI_RootMap, 1256);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionI_TipMap, 1260);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionI_MixMap, 1264);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionT_RootColor, 1268);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionT_TipColor, 1280);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionT_MixSpline, 1292);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionT_RootMap, 1420);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionT_TipMap, 1424);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionT_MixMap, 1428);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.SecondaryRT_RootColor, 1432);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.SecondaryRT_TipColor, 1444);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.SecondaryRT_MixSpline, 1456);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.SecondaryRT_RootMap, 1584);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.SecondaryRT_TipMap, 1588);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.SecondaryRT_MixMap, 1592);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Roughness_RootValue, 1596);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Roughness_TipValue, 1600);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Roughness_MixSpline, 1604);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Roughness_RootMap, 1732);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Roughness_TipMap, 1736);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Roughness_MixMap, 1740);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Roughness_RootSpline, 1744);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Roughness_TipSpline, 2000);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessA_RootValue, 2256);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessA_TipValue, 2260);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessA_MixSpline, 2264);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessA_RootMap, 2392);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessA_TipMap, 2396);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessA_MixMap, 2400);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessA_RootSpline, 2404);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessA_TipSpline, 2660);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessS_RootValue, 2916);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessS_TipValue, 2920);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessS_MixSpline, 2924);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessS_RootMap, 3052);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessS_TipMap, 3056);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessS_MixMap, 3060);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.IOR_RootValue, 3064);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.IOR_TipValue, 3068);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.IOR_MixSpline, 3072);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.IOR_RootMap, 3200);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.IOR_TipMap, 3204);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.IOR_MixMap, 3208);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.IOR_RootSpline, 3212);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.IOR_TipSpline, 3468);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionI_RootValue, 3724);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionI_TipValue, 3728);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionI_MixSpline, 3732);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionI_RootMap, 3860);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionI_TipMap, 3864);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionI_MixMap, 3868);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionT_RootColor, 3872);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionT_TipColor, 3884);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionT_MixSpline, 3896);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionT_RootMap, 4024);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionT_TipMap, 4028);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionT_MixMap, 4032);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Opacity_RootValue, 4036);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Opacity_TipValue, 4040);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Opacity_MixSpline, 4044);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Opacity_RootMap, 4172);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Opacity_TipMap, 4176);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Opacity_MixMap, 4180);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Material_RootValue, 4184);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Material_TipValue, 4188);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Material_MixSpline, 4192);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Material_RootMap, 4320);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Material_TipMap, 4324);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Material_MixMap, 4328);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Material, 4332);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.UseDesiredColor, 4336);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalI_UseTip, 4337);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.GlobalT_UseTip, 4338);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.DesiredC_UseTip, 4339);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Eumelanin_UseTip, 4340);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pheumelanin_UseTip, 4341);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionI_UseTip, 4342);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.ReflectionT_UseTip, 4343);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.SecondaryRT_UseTip, 4344);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Roughness_UseTip, 4345);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessA_UseTip, 4346);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.RoughnessS_UseTip, 4347);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.IOR_UseTip, 4348);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionI_bTip, 4349);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.TransmissionT_UseTip, 4350);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Opacity_UseTip, 4351);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Material_UseTip, 4352);
VEMO_CHECK_OFFSET(MaterialRecord, Hair.Pad4353, 4353);
VEMO_CHECK_SIZE(MaterialHair, 4356 - 268);
// Volumetric (25)
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.AbsorptionColor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.AbsorptionMap, 280);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.AbsorptionValue, 284);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.ScatteringColor, 288);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.ScatteringMap, 300);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.ScatteringValue, 304);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.DepthValue, 308);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.PhaseColor, 312);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.PhaseMap, 324);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.PhaseValue, 328);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.MieIORcolor, 332);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.MieIOR_Kcolor, 344);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.MieSizeMap, 356);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.MieIORmap, 360);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.MieIOR_Kmap, 364);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.MieSizeValue, 368);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.MieIORvalue, 372);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.MieIOR_Kvalue, 376);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.MieGainValue, 380);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.MieSpreadValue, 384);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.EmissionColor, 388);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.EmissionMap, 400);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.EmissionValue, 404);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.KelvinMap, 408);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.KelvinValue, 412);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.DisplacementScale, 416);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.DisplacementScaleMap, 428);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.DensityValue, 432);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.DensityMap, 436);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.EquAngularFactor, 440);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.PhaseFunctionType, 444);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Material, 448);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.ModelSpaceBoxMin, 452);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.ModelSpaceBoxMax, 464);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.AbsorptionSpline, 476);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.ScatteringSpline, 732);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.PhaseSpline, 988);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.EmissionSpline, 1244);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.DensitySpline, 1500);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.IntensitySpline, 1756);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.KelvinSpline, 2012);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.MieIORspline, 2268);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.MieIOR_Kspline, 2524);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.AccelerationDeep, 2780);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.NestedPriority, 2784);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Expert, 2788);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Threshold, 2792);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.SamplingQuality, 2796);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.EmissionQuality, 2800);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.FileType, 2804);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.AnimationSpeed, 2808);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.AnimationOffset, 2812);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Velocity, 2816);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.DensityInputLow, 2820);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.DensityInputHigh, 2824);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.DensityOutputLow, 2828);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.DensityOutputHigh, 2832);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.DensityBias, 2836);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.IntensityInputLow, 2840);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.IntensityInputHigh, 2844);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.IntensityOutputLow, 2848);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.IntensityOutputHigh, 2852);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.IntensityBias, 2856);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.KelvinInputLow, 2860);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.KelvinInputHigh, 2864);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.KelvinOutputLow, 2868);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.KelvinOutputHigh, 2872);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.KelvinBias, 2876);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.KelvinPhysical, 2880);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.PointRadius, 2884);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.PointRadiusScale, 2888);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.PointMaterial, 2892);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Channel_Density, 2896);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Channel_Intensity, 3152);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Channel_Kelvin, 3408);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Channel_Velocity, 3664);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Channel_PointPosition, 3920);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Channel_PointRadius, 4176);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Channel_PointVelocity, 4432);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Channel_PointUVW, 4688);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Path, 4944);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.ForceBounce, 6480);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.ForceFlyOut, 6481);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.SingleBounce, 6482);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.RelativeUVWcoordinates, 6483);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.BestSamplingQuality, 6484);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.NoInternalEmitters, 6485);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Caustics, 6486);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.UseDensityMapping, 6487);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.UseIntensityMapping, 6488);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.UseKelvinMapping, 6489);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.OptimizeEmission, 6490);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.ApplyDensityToEmission, 6491);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Exclusive, 6492);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.HasCacheData, 6493);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.EmitterResample, 6494);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.Pad6495, 6495);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.cacheData, 6496);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.transformSamples, 6504);
VEMO_CHECK_OFFSET(MaterialRecord, Volumetric.transformSampleCount, 6512);
// Triplanar (26)
VEMO_CHECK_OFFSET(MaterialRecord, Triplanar.SmoothMap, 268);
VEMO_CHECK_OFFSET(MaterialRecord, Triplanar.SmoothValue, 272);
VEMO_CHECK_OFFSET(MaterialRecord, Triplanar.ScaleX, 276);
VEMO_CHECK_OFFSET(MaterialRecord, Triplanar.ScaleY, 280);
VEMO_CHECK_OFFSET(MaterialRecord, Triplanar.ScaleZ, 284);
VEMO_CHECK_OFFSET(MaterialRecord, Triplanar.MaterialX, 288);
VEMO_CHECK_OFFSET(MaterialRecord, Triplanar.MaterialY, 292);
VEMO_CHECK_OFFSET(MaterialRecord, Triplanar.MaterialZ, 296);
VEMO_CHECK_OFFSET(MaterialRecord, Triplanar.ReferenceMatrix, 300);
VEMO_CHECK_OFFSET(MaterialRecord, Triplanar.CoordGen, 348);
VEMO_CHECK_OFFSET(MaterialRecord, Triplanar.UseReferenceMatrix, 492);
VEMO_CHECK_OFFSET(MaterialRecord, Triplanar.Pad493, 493);
VEMO_CHECK_SIZE(MaterialTriplanar, 496 - 268);
// MtlProxy (28)
VEMO_CHECK_OFFSET(MaterialRecord, MtlProxy.Material, 268);
VEMO_CHECK_SIZE(MaterialMtlProxy, 272 - 268);
// RaySwitch (29)
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.MaterialDiffuse, 268);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.WeightDiffuse, 272);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.MaterialDirect, 276);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.WeightDirect, 280);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.MaterialGI, 284);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.WeightGI, 288);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.MaterialReflection, 292);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.WeightReflection, 296);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.MaterialTransmission, 300);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.WeightTransmission, 304);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.MaterialShadow, 308);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.WeightShadow, 312);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.Type, 316);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.DisplaceSource, 320);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.NoShadow, 324);
VEMO_CHECK_OFFSET(MaterialRecord, RaySwitch.Pad325, 325);
VEMO_CHECK_SIZE(MaterialRaySwitch, 328 - 268);
// ThinFilm (30)
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_ReflectionValue, 268);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_ReflectionColor, 272);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_ReflectionSpline, 284);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_ReflectionColorMap, 540);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_ReflectionWeightMap, 544);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_EdgeValue, 548);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_EdgeColor, 552);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_EdgeSpline, 564);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_EdgeColorMap, 820);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_EdgeWeightMap, 824);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_IORvalue, 828);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_AbbeValue, 832);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_IORcolor, 836);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_IORspline, 848);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_IORmap, 1104);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_ThicknessValue, 1108);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_ThicknessMap, 1112);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_TransmissionValue, 1116);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_TransmissionColor, 1120);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_TransmissionSpline, 1132);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_TransmissionColorMap, 1388);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_TransmissionWeightMap, 1392);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_DepthValue, 1396);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_DepthColor, 1400);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_DepthSpline, 1412);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_DepthMap, 1668);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_MetalnessValue, 1672);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.ThinFilm_MetalnessMap, 1676);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_ReflectionValue, 1680);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_ReflectionColor, 1684);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_ReflectionSpline, 1696);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_ReflectionMap, 1952);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_ReflectionWeightMap, 1956);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_EdgeValue, 1960);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_EdgeColor, 1964);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_EdgeSpline, 1976);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_EdgeMap, 2232);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_EdgeWeightMap, 2236);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RetroValue, 2240);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RetroColor, 2244);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RetroSpline, 2256);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RetroMap, 2512);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RetroWeightMap, 2516);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RoughnessValue, 2520);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RoughnessAnisotropyValue, 2524);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RoughnessAngleValue, 2528);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RoughnessType, 2532);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RoughnessMap, 2536);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RoughnessAnisotropyMap, 2540);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RoughnessAngleMap, 2544);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RoughnessSpline, 2548);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RoughnessAnisotropySpline, 2804);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCRetro_RoughnessAngleSpline, 3060);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_IOR_Value, 3316);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_IORK_Value, 3320);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_IOR_Color, 3324);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_IORK_Color, 3336);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_IOR_Map, 3348);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_IORK_Map, 3352);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_IOR_Abbe, 3356);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_IOR_Spline, 3360);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_IORK_Spline, 3616);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_TransmissionValue, 3872);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_TransmissionColor, 3876);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_TransmissionSpline, 3888);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_TransmissionMap, 4144);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_TransmissionWeightMap, 4148);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_DepthValue, 4152);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_DepthColor, 4156);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_DepthSpline, 4168);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_DepthMap, 4424);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCTransmission_IOR_Value, 4428);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCTransmission_IOR_Abbe, 4432);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCTransmission_IOR_Color, 4436);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCTransmission_IOR_Spline, 4448);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCTransmission_IOR_Map, 4704);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCTransmission_IORK_Value, 4708);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCTransmission_IORK_Color, 4712);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCTransmission_IORK_Spline, 4724);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTCTransmission_IORK_Map, 4980);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_RoughnessType, 4984);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_RoughnessValue, 4988);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_RoughnessSpline, 4992);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_RoughnessMap, 5248);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_RoughnessAnisotropyValue, 5252);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_RoughnessAnisotropySpline, 5256);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_RoughnessAnisotropyMap, 5512);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_RoughnessAngleValue, 5516);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_RoughnessAngleSpline, 5520);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_RoughnessAngleMap, 5776);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_BumpHeightValue, 5780);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.RTC_BumpMap, 5784);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.NestedPriority, 5788);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.HasDielectricBody, 5792);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.TreatAsNormalMap, 5793);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.FakedShadows, 5794);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.Thin, 5795);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.UseForMetallic, 5796);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.UsePBRforRetro, 5797);
VEMO_CHECK_OFFSET(MaterialRecord, ThinFilm.Pad5798, 5798);
VEMO_CHECK_SIZE(MaterialThinFilm, 5800 - 268);
// Mie (31)
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieIORcolor, 268);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieIOR_Kcolor, 280);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieSizeMap, 292);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieIORmap, 296);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieIOR_Kmap, 300);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieSizeValue, 304);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieIORvalue, 308);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieIOR_Kvalue, 312);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieGainValue, 316);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieBiasValue, 320);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieSpreadValue, 324);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieIORspline, 328);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MieIOR_Kspline, 584);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.TintColor, 840);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.TintMap, 852);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.TintSpline, 856);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MaterialWeightValue, 1112);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.MaterialWeightMap, 1116);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.Material, 1120);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.CutoutMap, 1124);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.CutoutValue, 1128);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.NestedPriority, 1132);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.FakedShadows, 1136);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.Resample, 1137);
VEMO_CHECK_OFFSET(MaterialRecord, Mie.Pad1138, 1138);
VEMO_CHECK_SIZE(MaterialMie, 1140 - 268);
// StateMask (32)
VEMO_CHECK_OFFSET(MaterialRecord, StateMask.States, 268);
VEMO_CHECK_OFFSET(MaterialRecord, StateMask.DefaultMaterial, 272);
VEMO_CHECK_OFFSET(MaterialRecord, StateMask.NestedPriority, 276);
VEMO_CHECK_OFFSET(MaterialRecord, StateMask.Pattern, 280);
VEMO_CHECK_SIZE(MaterialStateMask, 328 - 268);

// MIX: the 16 child entries, 16 bytes apart from 284.
VEMO_CHECK_OFFSET(MaterialRecord, Mix.Child[0].Material, 284);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.Child[0].Weight, 288);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.Child[0].WeightMap, 292);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.Child[0].MapMix, 296);
VEMO_CHECK_OFFSET(MaterialRecord, Mix.Child[15].MapMix, 536);
// State mask: four pattern entries, 12 bytes apart from 280.
VEMO_CHECK_OFFSET(MaterialRecord, StateMask.Pattern[0].States, 280);
VEMO_CHECK_OFFSET(MaterialRecord, StateMask.Pattern[0].AnyState, 284);
VEMO_CHECK_OFFSET(MaterialRecord, StateMask.Pattern[0].Material, 288);
VEMO_CHECK_OFFSET(MaterialRecord, StateMask.Pattern[3].Material, 324);
// VOLUMETRIC: the stored part ends at 6,496, the run-time fields end at 6,516.
VEMO_CHECK_SIZE(MaterialVolumetric, 6516 - 268);
VEMO_CHECK_SIZE(decltype(MaterialVolumetric::Path), 6480 - 4944);
// UBER: its ThinFilm group (11680..13083) has the layout of THINFILM's (268..1671).
static_assert(offsetof(MaterialRecord, Uber.ThinFilm_DepthMap) - offsetof(MaterialRecord, Uber.ThinFilm_ReflectionValue) ==
              offsetof(MaterialRecord, ThinFilm.ThinFilm_DepthMap) - offsetof(MaterialRecord, ThinFilm.ThinFilm_ReflectionValue));

// ---- Defaults.

// Fills `r` with the defaults that the factory uses for kinds without a
// feature: the whole record zero, then type 6 (IDEALDIFFUSE), id -1, AovID 0,
// empty name; FrontColor, BackColor and TranslucenceColor (1, 1, 1);
// FrontMap, BackMap and TranslucenceMap -1; FrontSpline, BackSpline and
// TranslucenceSpline cleared (ClearSplineCurve) then constant 1.0.
void InitMaterialRecord(MaterialRecord& r);

// ---- Copies.
//
// Each routine copies exactly the members of one kind, head included, from
// byte 0 up to the kind's length, and nothing else: never the bytes beyond the
// kind's part, never the run-time fields after VOLUMETRIC's stored part. The
// rough kinds (and DIFFUSE) call the ideal kind's routine first. A string
// array is copied whole, units after its terminator included. Destination and
// source do not overlap; the destination is returned. No routine checks
// `type`: the caller chooses the routine (see FindMaterialKind).
MaterialRecord& CopyMaterialRecord_Physical(MaterialRecord& dst, const MaterialRecord& src);            // 1, 6,204
MaterialRecord& CopyMaterialRecord_BlendSided(MaterialRecord& dst, const MaterialRecord& src);          // 2, 408
MaterialRecord& CopyMaterialRecord_TopBottom(MaterialRecord& dst, const MaterialRecord& src);           // 3, 536
MaterialRecord& CopyMaterialRecord_Uber(MaterialRecord& dst, const MaterialRecord& src);                // 4, bytes 0..13,130
MaterialRecord& CopyMaterialRecord_LambertianEmission(MaterialRecord& dst, const MaterialRecord& src);  // 5, 560
MaterialRecord& CopyMaterialRecord_IdealDiffuse(MaterialRecord& dst, const MaterialRecord& src);        // 6, 1,084
MaterialRecord& CopyMaterialRecord_Diffuse(MaterialRecord& dst, const MaterialRecord& src);             // 7, 1,352
MaterialRecord& CopyMaterialRecord_IdealSpecular(MaterialRecord& dst, const MaterialRecord& src);       // 8, 804
MaterialRecord& CopyMaterialRecord_IdealMirror(MaterialRecord& dst, const MaterialRecord& src);         // 12, 540
MaterialRecord& CopyMaterialRecord_IdealDielectric(MaterialRecord& dst, const MaterialRecord& src);     // 13, 1,948
MaterialRecord& CopyMaterialRecord_IdealConductor(MaterialRecord& dst, const MaterialRecord& src);      // 17, 1,660
MaterialRecord& CopyMaterialRecord_Coating(MaterialRecord& dst, const MaterialRecord& src);             // 18, 1,956
MaterialRecord& CopyMaterialRecord_RoughDielectric(MaterialRecord& dst, const MaterialRecord& src);     // 19, 2,744
MaterialRecord& CopyMaterialRecord_RoughConductor(MaterialRecord& dst, const MaterialRecord& src);      // 20, 2,456
MaterialRecord& CopyMaterialRecord_RoughCoating(MaterialRecord& dst, const MaterialRecord& src);        // 21, 2,752
MaterialRecord& CopyMaterialRecord_Sss(MaterialRecord& dst, const MaterialRecord& src);                 // 23, 1,668
MaterialRecord& CopyMaterialRecord_Hair(MaterialRecord& dst, const MaterialRecord& src);                // 24, 4,356
MaterialRecord& CopyMaterialRecord_Volumetric(MaterialRecord& dst, const MaterialRecord& src);          // 25, 6,496
MaterialRecord& CopyMaterialRecord_ThinFilm(MaterialRecord& dst, const MaterialRecord& src);            // 30, 5,800
MaterialRecord& CopyMaterialRecord_Mie(MaterialRecord& dst, const MaterialRecord& src);                 // 31, 1,140
// The kinds that the format copies "in place" (the head and the members after
// it as one block): named routines here so that every stored kind can be
// copied by code.
MaterialRecord& CopyMaterialRecord_Bump(MaterialRecord& dst, const MaterialRecord& src);                // 10, 284
MaterialRecord& CopyMaterialRecord_Mix(MaterialRecord& dst, const MaterialRecord& src);                 // 11, 552
MaterialRecord& CopyMaterialRecord_Cutout(MaterialRecord& dst, const MaterialRecord& src);              // 14, 284
MaterialRecord& CopyMaterialRecord_NormalMap(MaterialRecord& dst, const MaterialRecord& src);           // 15, 280
MaterialRecord& CopyMaterialRecord_TwoSided(MaterialRecord& dst, const MaterialRecord& src);            // 16, 276
MaterialRecord& CopyMaterialRecord_DisplacementMap(MaterialRecord& dst, const MaterialRecord& src);     // 22, 304
MaterialRecord& CopyMaterialRecord_Triplanar(MaterialRecord& dst, const MaterialRecord& src);           // 26, 496
MaterialRecord& CopyMaterialRecord_MtlProxy(MaterialRecord& dst, const MaterialRecord& src);            // 28, 272
MaterialRecord& CopyMaterialRecord_RaySwitch(MaterialRecord& dst, const MaterialRecord& src);           // 29, 328
MaterialRecord& CopyMaterialRecord_StateMask(MaterialRecord& dst, const MaterialRecord& src);           // 32, 328

using MaterialCopyFn = MaterialRecord& (*)(MaterialRecord& dst, const MaterialRecord& src);

// One stored material kind.
struct MaterialKindInfo {
  int32_t type;         // the type code
  const char* word;     // the XML `type` word; null for 32, which has none
  uint32_t length;      // the stored length: the kind's part, from byte 0, also
                        // its payload length in the scene file
  uint32_t copyLength;  // the bytes [0, copyLength) that `copy` writes: the
                        // length, but 13,131 for UBER (its last byte is padding)
  bool inPlace;         // the format copies it "in place" (one block)
  MaterialCopyFn copy;  // the kind's copy routine
};

// The stored kind of a type code, or null for a code with no stored form
// (9, 27, 0 and any code outside 1..32). Safe on any int32.
const MaterialKindInfo* FindMaterialKind(int32_t type);

// The XML type word of a code ('s table of 33 entries, "NULL" for
// 27 included), or null for 0, 9, 32 and codes outside 0..32.
const char* MaterialTypeWord(int32_t type);

// The kind of a type word (exact, case-sensitive), or null. "NULL" gives null
// (no stored form).
const MaterialKindInfo* FindMaterialKindByWord(const char* word);

// Copies src into dst with the routine of src.type. Returns false and leaves
// dst untouched when src.type has no stored form.
bool CopyMaterialRecord(MaterialRecord& dst, const MaterialRecord& src);
