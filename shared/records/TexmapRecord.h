#pragma once
// The map record: the fixed-layout description of one map (texture or
// procedural map) that hosts fill, the tracer copies, the scene file stores as
// it is and the XML export writes field by field. Field names are the names of
// the XML elements that carry them.
//
// The record arrives from files and from other modules. Fields marked
// "UNTRUSTED" below are counts, indices or ids that nothing here checks: every
// user range-checks them before using them to index, size or loop.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "shared/records/Curves.h"
#include "shared/records/Layout.h"

// ---------------------------------------------------------------------------
// Kind codes and enumerations

// Map kind, the record's `type`. The enumerators carry the kind's type word;
// 16 and 28 have none (they are neither exported nor stored in scene files).
enum class TexmapType : int32_t {
  IMAGE = 1,
  SIMPLEIMAGE = 2,
  BLEND = 3,
  MATH = 4,
  COLORCORRECTION = 5,
  MATHBLEND = 6,
  COMPOSITE = 7,
  NOISE = 8,
  OUTPUT = 9,
  RGB_MULTIPLY = 10,
  RGB_TINT = 11,
  SHUFFLE = 12,
  COLOR = 13,
  GRADIENT = 14,
  TRIPLANAR = 15,
  Other3DS = 16,  // no type word
  SELECTMAP = 17,
  OCEANSURFACE = 18,
  CACHE = 19,
  RAYSWITCH = 20,
  WIREFRAME = 21,
  AO = 22,
  NORMALMAP = 23,
  FALLOFF = 24,
  UVWSET = 25,
  RETILE = 26,
  SUN = 27,
  FrontBack = 28,  // no type word
};
constexpr int32_t kTexmapTypeFirst = 1;
constexpr int32_t kTexmapTypeLast = 28;

// The enumerations below are stored as int32 and written as the strings of the
// matching ...Names table, indexed by value. Values read from a file may lie
// outside the enumeration: check against the table's size before indexing.

enum class TexmapCoordGenType : int32_t { EXPLICIT, MODELSPACE, WORLDSPACE };
inline constexpr const char* kTexmapCoordGenTypeNames[] = {"EXPLICIT", "MODELSPACE",
                                                           "WORLDSPACE"};

// `Operation` of MATH.
enum class TexmapMathOperation : int32_t {
  Add, Sub, Mul, Div, Mod, Sqr, Sqrt, Exp, Pow, Logn, Sin, Cos, Tan, ASin, ACos,
  ATan, Min, Max, A, B, Abs, Neg, Cross, Dot, Length, Normalize, Diagonal, Floor,
  Ceil, Frac, SRGB2LIN, LIN2SRGB, Threshold,
};
inline constexpr const char* kTexmapMathOperationNames[] = {
    "Add",  "Sub",  "Mul",   "Div",    "Mod",       "Sqr",      "Sqrt",     "Exp",  "Pow",
    "Logn", "Sin",  "Cos",   "Tan",    "ASin",      "ACos",     "ATan",     "Min",  "Max",
    "A",    "B",    "Abs",   "Neg",    "Cross",     "Dot",      "Length",   "Normalize",
    "Diagonal",     "Floor", "Ceil",   "Frac",      "SRGB2LIN", "LIN2SRGB", "Threshold"};

// `Operation` of MATHBLEND, GRADIENT and the composite layers.
enum class TexmapBlendOperation : int32_t {
  A, B, Mul, Add, Sub, Blend, Difference, Average, BW, Screen, Overlay, ColorDodge,
  LinearDodge, Exclusion, ColorBurn, LinearBurn, LinearLight, SoftLight, HardLight,
  VividLight, PinLight, HardMix, Subtract, Divide, Darken, Lighten, DarkenColor,
  LighterColor, SpotLight, SpotLightBlend, Hue, Saturation, Color, Value,
};
inline constexpr const char* kTexmapBlendOperationNames[] = {
    "A",           "B",          "Mul",          "Add",          "Sub",       "Blend",
    "Difference",  "Average",    "BW",           "Screen",       "Overlay",   "ColorDodge",
    "LinearDodge", "Exclusion",  "ColorBurn",    "LinearBurn",   "LinearLight",
    "SoftLight",   "HardLight",  "VividLight",   "PinLight",     "HardMix",   "Subtract",
    "Divide",      "Darken",     "Lighten",      "DarkenColor",  "LighterColor",
    "SpotLight",   "SpotLightBlend", "Hue",      "Saturation",   "Color",     "Value"};

// `NoiseType` of NOISE and GRADIENT.
enum class TexmapNoiseType : int32_t { BRICK, FRACTAL, TURBULENCE };
inline constexpr const char* kTexmapNoiseTypeNames[] = {"BRICK", "FRACTAL", "TURBULENCE"};

// `Type` of FALLOFF.
enum class TexmapFalloffType : int32_t { DEGREE90, DEGREE180, FRESNELL, DISTANCE };
inline constexpr const char* kTexmapFalloffTypeNames[] = {"DEGREE90", "DEGREE180",
                                                          "FRESNELL", "DISTANCE"};

// `Dir` of FALLOFF.
enum class TexmapFalloffDir : int32_t {
  CAMX, CAMY, CAMZ, SHADEPNT, OBJCNT, OBJ2OBJ, OBJX, OBJY, OBJZ,
  WRLDX, WRLDY, WRLDZ, LOCX, LOCY, LOCZ,
};
inline constexpr const char* kTexmapFalloffDirNames[] = {
    "CAMX", "CAMY",  "CAMZ",  "SHADEPNT", "OBJCNT", "OBJ2OBJ", "OBJX", "OBJY",
    "OBJZ", "WRLDX", "WRLDY", "WRLDZ",    "LOCX",   "LOCY",    "LOCZ"};

enum class TexmapGradientType : int32_t {
  LINEAR2, TRIANGLE2, RADIAL2, RADIAL3, LINEAR3, TRIANGLE3, CYLINDER3,
};
inline constexpr const char* kTexmapGradientTypeNames[] = {
    "LINEAR2", "TRIANGLE2", "RADIAL2", "RADIAL3", "LINEAR3", "TRIANGLE3", "CYLINDER3"};

// `Type` of RAYSWITCH.
enum class TexmapRaySwitchType : int32_t { FIRST, LAST, SINGLE };
inline constexpr const char* kTexmapRaySwitchTypeNames[] = {"FIRST", "LAST", "SINGLE"};

// `Type` of AO: which objects occlude.
enum class TexmapAOType : int32_t { NOFILTER, EXCLUDE_SAME, EXCLUDE_ALL_BUT_SAME, BY_LISTS };
inline constexpr const char* kTexmapAOTypeNames[] = {"NOFILTER", "EXCLUDE_SAME",
                                                     "EXCLUDE_ALL_BUT_SAME", "BY_LISTS"};

// `AlphaOperation` of RGB_MULTIPLY.
enum class TexmapAlphaOperation : int32_t { SRC1, SRC2, MULTIPLY };
inline constexpr const char* kTexmapAlphaOperationNames[] = {"SRC1", "SRC2", "MULTIPLY"};

// `Type` of COLOR: where the colour comes from.
enum class TexmapColorType : int32_t {
  COLOR, KELVIN, UVW, INSTANCE_COLOR, INSTANCE_UVW, RANDOM, TIME, NORMAL,
};
inline constexpr const char* kTexmapColorTypeNames[] = {
    "COLOR", "KELVIN", "UVW", "INSTANCE_COLOR", "INSTANCE_UVW", "RANDOM", "TIME", "NORMAL"};

static_assert(std::size(kTexmapMathOperationNames) == 33);
static_assert(std::size(kTexmapBlendOperationNames) == 34);
static_assert(std::size(kTexmapFalloffDirNames) == 15);
static_assert(std::size(kTexmapGradientTypeNames) == 7);
static_assert(std::size(kTexmapColorTypeNames) == 8);

// ---------------------------------------------------------------------------
// Building blocks. Colours are float[3] (R, G, B); map ids are int32 indices of
// other map records, -1 none (UNTRUSTED: may name no map); texture ids are int32
// indices of textures added to the tracer, -1 none (UNTRUSTED); bools are one
// byte, 0 off and anything else on.

// Three rows of four: the 3 x 3 linear part in columns 0 to 2, the translation
// in column 3. (Not the core's transform type; this is the stored form.)
struct RecordMatrix {
  float Rows[3][4];
};
VEMO_CHECK_SIZE(RecordMatrix, 48);

// Written as R, G, B, W, ER, EG, EB, EW.
struct ExtendedColor {
  float R, G, B, W;
  float ER, EG, EB, EW;
};
VEMO_CHECK_SIZE(ExtendedColor, 32);

struct CommonNoise {
  float Amplitude[3];
  float Scale[3];
  float Phase;
  int16_t Levels;  // UNTRUSTED: octave count, bound it before looping
  uint8_t UsePhase;
  uint8_t Pad31;
  float OctaveAmplitude;
  float OctaveSize;
};
VEMO_CHECK_SIZE(CommonNoise, 40);
VEMO_CHECK_OFFSET(CommonNoise, Scale, 12);
VEMO_CHECK_OFFSET(CommonNoise, Phase, 24);
VEMO_CHECK_OFFSET(CommonNoise, Levels, 28);
VEMO_CHECK_OFFSET(CommonNoise, UsePhase, 30);
VEMO_CHECK_OFFSET(CommonNoise, OctaveAmplitude, 32);
VEMO_CHECK_OFFSET(CommonNoise, OctaveSize, 36);

// Coordinate block of the generator kinds.
struct CoordGen {
  RecordMatrix CoordinateMatrix;
  ExtendedColor OutsideColor;  // colour outside the tiled area
  float Blur;
  float BlurOffset;
  int32_t CoordinateChannel;  // UNTRUSTED: mapping channel index
  uint8_t CoordinateEnTileX, CoordinateEnTileY, CoordinateEnTileZ;
  uint8_t CoordinateEnMirrorX, CoordinateEnMirrorY, CoordinateEnMirrorZ;
  // Derived from CoordinateMatrix by SetCoordGenIdentityFlags, not exported.
  uint8_t MatrixNotIdentity;  // any of the twelve elements differs
  uint8_t LinearNotIdentity;  // any of the nine linear elements differs
  int32_t CoordGenType;       // TexmapCoordGenType
  ::CommonNoise CommonNoise;
};
VEMO_CHECK_SIZE(CoordGen, 144);
VEMO_CHECK_OFFSET(CoordGen, OutsideColor, 48);
VEMO_CHECK_OFFSET(CoordGen, Blur, 80);
VEMO_CHECK_OFFSET(CoordGen, BlurOffset, 84);
VEMO_CHECK_OFFSET(CoordGen, CoordinateChannel, 88);
VEMO_CHECK_OFFSET(CoordGen, CoordinateEnTileX, 92);
VEMO_CHECK_OFFSET(CoordGen, CoordinateEnTileZ, 94);
VEMO_CHECK_OFFSET(CoordGen, CoordinateEnMirrorX, 95);
VEMO_CHECK_OFFSET(CoordGen, CoordinateEnMirrorZ, 97);
VEMO_CHECK_OFFSET(CoordGen, MatrixNotIdentity, 98);
VEMO_CHECK_OFFSET(CoordGen, LinearNotIdentity, 99);
VEMO_CHECK_OFFSET(CoordGen, CoordGenType, 100);
VEMO_CHECK_OFFSET(CoordGen, CommonNoise, 104);

// Sets MatrixNotIdentity and LinearNotIdentity from CoordinateMatrix. An element
// matches the identity only strictly within 2^-20 of it; NaN never matches.
// Whoever fills the record calls this after setting the matrix.
void SetCoordGenIdentityFlags(CoordGen& c);

// Output adjustment block.
struct ColorOutput {
  float RgbMul;
  float RgbAdd;
  float AlphaMul;
  float AlphaAdd;
  float LumR, LumG, LumB;
  uint8_t RGB2Lum;
  uint8_t Clamp0;
  uint8_t Clamp1;
  uint8_t Pad31;
  SplineCurve SplineR;
  SplineCurve SplineG;
  SplineCurve SplineB;
  SplineCurve SplineA;
};
VEMO_CHECK_SIZE(ColorOutput, 1056);
VEMO_CHECK_OFFSET(ColorOutput, RgbAdd, 4);
VEMO_CHECK_OFFSET(ColorOutput, AlphaMul, 8);
VEMO_CHECK_OFFSET(ColorOutput, AlphaAdd, 12);
VEMO_CHECK_OFFSET(ColorOutput, LumR, 16);
VEMO_CHECK_OFFSET(ColorOutput, LumG, 20);
VEMO_CHECK_OFFSET(ColorOutput, LumB, 24);
VEMO_CHECK_OFFSET(ColorOutput, RGB2Lum, 28);
VEMO_CHECK_OFFSET(ColorOutput, Clamp0, 29);
VEMO_CHECK_OFFSET(ColorOutput, Clamp1, 30);
VEMO_CHECK_OFFSET(ColorOutput, SplineR, 32);
VEMO_CHECK_OFFSET(ColorOutput, SplineG, 288);
VEMO_CHECK_OFFSET(ColorOutput, SplineB, 544);
VEMO_CHECK_OFFSET(ColorOutput, SplineA, 800);

// One layer of COMPOSITE (XML element `Layer`, attribute `id` = its index).
struct CompositeLayer {
  int32_t Operation;  // TexmapBlendOperation
  int32_t Map;
  int32_t Mask;  // map id
  float Weight;
  float MaskWeight;
  uint8_t Invert;
  uint8_t InvertM;
  uint8_t Clamp;
  uint8_t ClampResult;
  float Color[3];
  float MaskColor[3];
};
VEMO_CHECK_SIZE(CompositeLayer, 48);
VEMO_CHECK_OFFSET(CompositeLayer, Map, 4);
VEMO_CHECK_OFFSET(CompositeLayer, Mask, 8);
VEMO_CHECK_OFFSET(CompositeLayer, Weight, 12);
VEMO_CHECK_OFFSET(CompositeLayer, MaskWeight, 16);
VEMO_CHECK_OFFSET(CompositeLayer, Invert, 20);
VEMO_CHECK_OFFSET(CompositeLayer, InvertM, 21);
VEMO_CHECK_OFFSET(CompositeLayer, Clamp, 22);
VEMO_CHECK_OFFSET(CompositeLayer, ClampResult, 23);
VEMO_CHECK_OFFSET(CompositeLayer, Color, 24);
VEMO_CHECK_OFFSET(CompositeLayer, MaskColor, 36);

// One channel of COLORCORRECTION (XML element `Channel`, attribute `id`).
struct ColorCorrectionChannel {
  int32_t Source;  // UNTRUSTED: source channel selector
  uint8_t Invert;
  uint8_t ClampResult;
  uint8_t Pad6[2];
  float Contrast;
  float Pivot;
  float Ground;
  float Low;
  float High;
  SplineCurve Curve;
};
VEMO_CHECK_SIZE(ColorCorrectionChannel, 284);
VEMO_CHECK_OFFSET(ColorCorrectionChannel, Invert, 4);
VEMO_CHECK_OFFSET(ColorCorrectionChannel, ClampResult, 5);
VEMO_CHECK_OFFSET(ColorCorrectionChannel, Contrast, 8);
VEMO_CHECK_OFFSET(ColorCorrectionChannel, Pivot, 12);
VEMO_CHECK_OFFSET(ColorCorrectionChannel, Ground, 16);
VEMO_CHECK_OFFSET(ColorCorrectionChannel, Low, 20);
VEMO_CHECK_OFFSET(ColorCorrectionChannel, High, 24);
VEMO_CHECK_OFFSET(ColorCorrectionChannel, Curve, 28);

// One channel of SHUFFLE (XML element `Channel`, attribute `id`).
struct ShuffleChannel {
  int32_t Source1;  // UNTRUSTED: source channel selectors
  int32_t Source2;
  float MixValue;
  uint8_t Invert1;
  uint8_t Invert2;
  uint8_t ClampResult;
  uint8_t Pad15;
};
VEMO_CHECK_SIZE(ShuffleChannel, 16);
VEMO_CHECK_OFFSET(ShuffleChannel, Source2, 4);
VEMO_CHECK_OFFSET(ShuffleChannel, MixValue, 8);
VEMO_CHECK_OFFSET(ShuffleChannel, Invert1, 12);
VEMO_CHECK_OFFSET(ShuffleChannel, Invert2, 13);
VEMO_CHECK_OFFSET(ShuffleChannel, ClampResult, 14);

// Points of one COLORCORRECTION point curve (XML `Point`, `X` and `Y`). Its
// count and `Cubic` flag are kept apart from the points in the record.
struct ColorCorrectionPoint {
  float X, Y;
};
struct ColorCorrectionPointCurve {
  ColorCorrectionPoint Points[64];
};
VEMO_CHECK_SIZE(ColorCorrectionPointCurve, 512);

// ---------------------------------------------------------------------------
// Limits

constexpr size_t kTexmapRecordSize = 6568;
constexpr size_t kTexmapHeadSize = 264;    // type, id and name
constexpr size_t kTexmapBaseSize = 1464;   // head, CoordGen and ColorOutput
constexpr int kTexmapNameUnits = 128;      // name array, UTF-16 units
constexpr int kTexmapNameWriteUnits = 64;  // writers: at most 63 characters and NUL
constexpr int kTexmapMaxLayers = 32;       // COMPOSITE
constexpr int kColorCorrectionChannels = 8;
constexpr int kColorCorrectionCurves = 4;  // CurvesW, CurvesR, CurvesG, CurvesB
constexpr int kColorCorrectionMaxPoints = 64;
constexpr int kColorCorrectionPathUnits = 384;  // at most 383 characters and NUL
constexpr int kShuffleChannels = 8;
constexpr int kSelectMapEntries = 8;
constexpr int kTexmapAOListSlots = 64;
constexpr int kNormalMapSlots = 2;  // Primary, Secondary

// Index of the COLORCORRECTION point-curve arrays.
enum class ColorCorrectionCurve : int32_t { W, R, G, B };
inline constexpr const char* kColorCorrectionCurveNames[] = {"CurvesW", "CurvesR", "CurvesG",
                                                             "CurvesB"};

// ---------------------------------------------------------------------------
// Kind-specific parts. Each starts at byte 264 of the record; its size is the
// kind's stored length less the 264-byte head.

struct TexmapImagePart {  // IMAGE (1)
  ::CoordGen CoordGen;
  ::ColorOutput ColorOutput;
  int32_t Texture;  // texture id
};

struct TexmapSimpleImagePart {  // SIMPLEIMAGE (2)
  int32_t Texture;  // texture id
  // Stored and copied with the kind; no XML element.
  uint32_t Unnamed268[2];
};

struct TexmapBlendPart {  // BLEND (3)
  int32_t Map1, Map2, MapBlend;
  float Color1[3], Color2[3];
  float WeightBlend, CurveLow, CurveHigh;
  uint8_t BlendCurve;
  uint8_t Pad313[3];
};

struct TexmapMathPart {  // MATH (4)
  int32_t Map1, Map2;
  float Color1[3], Color2[3];
  float Weight1, Weight2;
  int32_t Operation;  // TexmapMathOperation
  uint8_t Invert1, Invert2, ClampResult;
  uint8_t Pad311;
};

struct TexmapColorCorrectionPart {  // COLORCORRECTION (5)
  float ChildColor[3];
  int32_t ChildMap;
  float MaskWeight;
  int32_t MaskMap;
  ColorCorrectionChannel Channel[kColorCorrectionChannels];  // NumChannels is written as 8
  float BrightnessAlt, ContrastAlt, Contrast;
  int32_t ContrastMap;
  float Pivot;
  int32_t PivotMap;
  float Low, High;
  SplineCurve CurveLevels;
  float Gamma[3];
  int32_t GammaMap;
  float Exposure;
  int32_t ExposureMap;
  float Hue;
  int32_t HueMap;
  float Saturation;
  int32_t SaturationMap;
  float HueTintStrength, HueTint, GreenMagentaTint, Kelvin;
  float TintColor[3], GroundColor[3];
  int32_t TintMap, GroundMap;
  float DefaultLuminance[3];
  float AmountLUT;
  // Per ColorCorrectionCurve (CurvesW, CurvesR, CurvesG, CurvesB).
  int32_t NumPoints[kColorCorrectionCurves];  // UNTRUSTED: each 0..64
  uint8_t Cubic[kColorCorrectionCurves];
  uint8_t ClampResult, Invert, ApplyAlpha, sRGB, AlternativeProcessing, LogSpaceLUT;
  uint8_t Pad2978[2];
  ColorCorrectionPointCurve Curves[kColorCorrectionCurves];
  char16_t LUT[kColorCorrectionPathUnits];  // look-up table file path, NUL-terminated
  // A second path array: stored and copied whole, not exported.
  char16_t SecondPath[kColorCorrectionPathUnits];
};

struct TexmapMathBlendPart {  // MATHBLEND (6)
  int32_t Map1, Map2, MapM;
  float Color1[3], Color2[3];
  float Weight1, Weight2, WeightM;
  float Offset1, Offset2, OffsetM;
  uint8_t Invert1, Invert2, InvertM, ClampResult;
  uint8_t sRGB1, sRGB2, sRGBM, Linearize;
  int32_t Operation;  // TexmapBlendOperation
};

struct TexmapCompositePart {  // COMPOSITE (7)
  // UNTRUSTED: 0..32; the writer emits the first NumLayers layers, so check it
  // before indexing Layer.
  int32_t NumLayers;
  CompositeLayer Layer[kTexmapMaxLayers];  // XML element `Layer`
};

struct TexmapNoisePart {  // NOISE (8)
  ::CoordGen CoordGen;
  ::ColorOutput ColorOutput;
  int32_t Map0, Map1;
  float Color0[3], Color1[3];
  int32_t NoiseType;  // TexmapNoiseType
  // UNTRUSTED: dimensions and octave count, bound them before use.
  int32_t DimensionsIn, DimensionsOut, Levels;
  int32_t Seed;
  float Phase;
  int32_t PhaseMap;
  float ThresholdLow, ThresholdHigh;
  int32_t ThresholdLowMap, ThresholdHighMap;
  float Size[3];
  int32_t SizeMap;
  float Amplitude;
  int32_t AmplitudeMap;
  float Gain;
  int32_t GainMap;
  float Lacunarity;
  int32_t LacunarityMap;
  float Distortion;
  int32_t DistortionMap;
  uint8_t Range01, FrameInterpolation;
  uint8_t Pad1590[2];
};

struct TexmapOutputPart {  // OUTPUT (9)
  int32_t Map;
  ::ColorOutput ColorOutput;
};

struct TexmapRgbMultiplyPart {  // RGB_MULTIPLY (10)
  int32_t Map1, Map2;
  float Color1[3], Color2[3];
  int32_t AlphaOperation;  // TexmapAlphaOperation
};

struct TexmapRgbTintPart {  // RGB_TINT (11)
  int32_t MapSource, MapR, MapG, MapB;
  float ColorR[3], ColorG[3], ColorB[3];
};

struct TexmapShufflePart {  // SHUFFLE (12)
  float Color1[3];
  int32_t Map1;
  float Weight1;
  float Color2[3];
  int32_t Map2;
  float Weight2;
  ShuffleChannel Channel[kShuffleChannels];  // NumChannels is written as 8
  float DefaultLuminance[3];
};

struct TexmapColorPart {  // COLOR (13)
  ::CoordGen CoordGen;
  ::ColorOutput ColorOutput;
  ExtendedColor Color;
  float Kelvin;
  int32_t MapKelvin;
  float Intensity;
  int32_t MapIntensity;
  int32_t MapScatter;
  int32_t IndexUVW;  // UNTRUSTED: mapping channel index
  int32_t Seed;
  int32_t Type;  // TexmapColorType
  uint8_t sRGB, ApplyIntensityToAlpha, PerChannel, KelvinNormalize;
  uint8_t UseInstance, UseMaterial, UsePrimitive;
  uint8_t Pad1535;
};

struct TexmapGradientPart {  // GRADIENT (14)
  ::CoordGen CoordGen;
  ::ColorOutput ColorOutput;
  int32_t Map1, Map2, Map3, NoiseMap;
  float Color1[3], Color2[3], Color3[3], ColorN[3];
  float CenterPosition;
  int32_t GradientType;  // TexmapGradientType
  float NoiseAmount;
  int32_t NoiseType;  // TexmapNoiseType
  float NoiseSize[3];
  float NoisePhase;
  int32_t NoiseNumLevels;  // UNTRUSTED: octave count, bound it before looping
  float NoiseLow, NoiseHigh, NoiseSmooth;
  int32_t Operation;  // TexmapBlendOperation
  RecordMatrix MatrixRefSpace;
  SplineCurve Curve;
  uint8_t RefSpace;
  uint8_t Pad1885[3];
};

struct TexmapTriplanarPart {  // TRIPLANAR (15)
  ::CoordGen CoordGen;
  ::ColorOutput ColorOutput;
  int32_t Map1, Map2, Map3, MapBlur;
  float Color1[3], Color2[3], Color3[3];
  float Blur;
  RecordMatrix ReferenceMatrix;
  uint8_t UseReferenceMatrix, RotateBasis;
  uint8_t Pad1570[2];
};

struct TexmapOther3DSPart {  // kind 16: not stored, not exported
  uint32_t Words[2];  // handed to the map as they are
};

struct TexmapSelectMapPart {  // SELECTMAP (17)
  ::CoordGen CoordGen;
  ::ColorOutput ColorOutput;
  // The entries of `Maps`: entry i is Map[i], Color[i], Probability[i].
  int32_t Map[kSelectMapEntries];
  float Color[kSelectMapEntries][3];
  float Probability[kSelectMapEntries];
  int32_t MaskMap;
  int32_t NumSamples;  // UNTRUSTED: sample count, bound it before looping or sizing
  uint8_t SelectSingle;
  uint8_t Pad1633[3];
};

struct TexmapOceanSurfacePart {  // OCEANSURFACE (18)
  ::CoordGen CoordGen;
  ::ColorOutput ColorOutput;
  uint32_t Unexported1464;
  float WindDirection, WindSpeed, WindDispersion;
  float TimeStart, TimeScale, Choppy;
  float SpectrumScale, Anisotropy, Balance, Gamma;
  int32_t Bits;  // UNTRUSTED: grid resolution exponent, bound it before sizing
  int32_t Seed;
  SplineCurve SpectrumCurve;
  uint8_t Is3D;  // XML `3D`
  uint8_t HalfFloat;
  uint8_t Unnamed1774[6];  // stored and copied with the kind
};

struct TexmapCachePart {  // CACHE (19)
  int32_t Map;
  uint8_t UseCache;
  uint8_t Pad269[3];
};

struct TexmapRaySwitchPart {  // RAYSWITCH (20)
  int32_t MapDiffuse, MapDirect, MapGI, MapReflection, MapTransmission, MapShadow;
  float ColorDiffuse[3], ColorDirect[3], ColorGI[3];
  float ColorReflection[3], ColorTransmission[3], ColorShadow[3];
  int32_t Type;  // TexmapRaySwitchType
};

struct TexmapWireframePart {  // WIREFRAME (21)
  int32_t MapBackground;
  float ValueBackground, ValueEdge, ValueVertex;
  float EdgeDiameter, VertexDiameter, Falloff;
  float ColorBackground[3], ColorEdge[3], ColorVertex[3];
  uint8_t ModePixels, ShowHiddenEdges;
  uint8_t Pad330[2];
};

struct TexmapAOPart {  // AO (22)
  int32_t MapOcclude, MapUnocclude, MapInner, MapMaxTraceDistance;
  float ColorOcclude[3], ColorUnocclude[3], ColorInner[3];
  float WeightOcclude, WeightUnocclude, WeightInner;
  float MaxTraceDistance, Directionality, Gamma;
  int32_t NumSamples;  // UNTRUSTED: sample count, bound it before looping
  int32_t Type;        // TexmapAOType
  float TargetDirection[3];
  // Host object handles; a list ends at its first zero handle or after 64
  // slots. They are copied as the bytes they are and mean something only to
  // the host process that filled the record: a record read from a file carries
  // stale values. Never dereference them; look them up among known objects.
  uint64_t IncludeList[kTexmapAOListSlots];
  uint64_t ExcludeList[kTexmapAOListSlots];
  ::ColorOutput ColorOutput;
  uint8_t TraceInside, traceOutside, bTarget, UseInclude, UseExclude;
  uint8_t bTargetRelative, bCurvatureMode;
  uint8_t Pad2447;
};

// Per-slot flags of NORMALMAP.
struct NormalMapAxes {
  uint8_t FlipX, FlipY, SwapXY;
};

struct TexmapNormalMapPart {  // NORMALMAP (23)
  // Slot 0 is `Primary`, slot 1 `Secondary`.
  int32_t Map[kNormalMapSlots];
  int32_t MapHeight[kNormalMapSlots];
  float WeightHeight[kNormalMapSlots];
  float WeightMips[kNormalMapSlots];
  float WeightSpot[kNormalMapSlots];
  float Gamma[kNormalMapSlots];
  uint8_t NormalMap[kNormalMapSlots];
  NormalMapAxes Axes[kNormalMapSlots];
};

struct TexmapFalloffPart {  // FALLOFF (24)
  int32_t MapLow, MapHigh, MapCenter;
  float ColorLow[3], ColorHigh[3], ColorCenter[3];
  float CenterPosition;
  int32_t Type;  // TexmapFalloffType
  int32_t Dir;   // TexmapFalloffDir
  float Near, Far, IOR;
  RecordMatrix MatrixObject1, MatrixObject2;
  SplineCurve Curve;
  ::ColorOutput ColorOutput;
  uint8_t Extrapolate, Angular, ClampOutput;
  uint8_t Pad1747;
};

struct TexmapUVWsetPart {  // UVWSET (25)
  int32_t MapA, MapB;
  int32_t Channel;  // UNTRUSTED: mapping channel index
};

struct TexmapReTilePart {  // RETILE (26)
  int32_t MapA;
  float Size, Angle, Pivot, Contrast;
  int32_t Seed, Type;
  uint8_t Enable;
  uint8_t Pad293[3];
};

struct TexmapSunPart {  // SUN (27)
  float SunDirection[3];
  float SunDiskAngle;
  float SunDiskLuminance[3];
  float SunKelvin;
  int32_t SunMap, SkyReplacementMap;
  float SkyLuminance[3];
  float SkyTurbidity;
  float SpaceLuminance[3];
  int32_t SpaceMap;
  float GroundLuminance[3];
  float HorizonBlur, HorizonLift, GlowLuminanceScale, GlowAngle;
  float GlobalIntensity[3];
  uint8_t NeedEstimateEnergySunGlow, Analytic, Portals, MoonIllusion;
};

struct TexmapFrontBackPart {  // kind 28: not stored, not exported
  int32_t FrontMap, BackMap;  // map ids, resolved into the map's two children
};

VEMO_CHECK_SIZE(TexmapImagePart, 1468 - 264);
VEMO_CHECK_SIZE(TexmapSimpleImagePart, 276 - 264);
VEMO_CHECK_SIZE(TexmapBlendPart, 316 - 264);
VEMO_CHECK_SIZE(TexmapMathPart, 312 - 264);
VEMO_CHECK_SIZE(TexmapColorCorrectionPart, 6564 - 264);
VEMO_CHECK_SIZE(TexmapMathBlendPart, 336 - 264);
VEMO_CHECK_SIZE(TexmapCompositePart, 1804 - 264);
VEMO_CHECK_SIZE(TexmapNoisePart, 1592 - 264);
VEMO_CHECK_SIZE(TexmapOutputPart, 1324 - 264);
VEMO_CHECK_SIZE(TexmapRgbMultiplyPart, 300 - 264);
VEMO_CHECK_SIZE(TexmapRgbTintPart, 316 - 264);
VEMO_CHECK_SIZE(TexmapShufflePart, 444 - 264);
VEMO_CHECK_SIZE(TexmapColorPart, 1536 - 264);
VEMO_CHECK_SIZE(TexmapGradientPart, 1888 - 264);
VEMO_CHECK_SIZE(TexmapTriplanarPart, 1572 - 264);
VEMO_CHECK_SIZE(TexmapOther3DSPart, 8);
VEMO_CHECK_SIZE(TexmapSelectMapPart, 1636 - 264);
VEMO_CHECK_SIZE(TexmapOceanSurfacePart, 1780 - 264);
VEMO_CHECK_SIZE(TexmapCachePart, 272 - 264);
VEMO_CHECK_SIZE(TexmapRaySwitchPart, 364 - 264);
VEMO_CHECK_SIZE(TexmapWireframePart, 332 - 264);
VEMO_CHECK_SIZE(TexmapAOPart, 2448 - 264);
VEMO_CHECK_SIZE(TexmapNormalMapPart, 320 - 264);
VEMO_CHECK_SIZE(TexmapFalloffPart, 1748 - 264);
VEMO_CHECK_SIZE(TexmapUVWsetPart, 276 - 264);
VEMO_CHECK_SIZE(TexmapReTilePart, 296 - 264);
VEMO_CHECK_SIZE(TexmapSunPart, 380 - 264);
VEMO_CHECK_SIZE(TexmapFrontBackPart, 8);

// ---------------------------------------------------------------------------
// The record

struct TexmapRecord {
  int32_t type;  // TexmapType, 1..28; UNTRUSTED: look it up with FindTexmapKind
  int32_t id;    // index in the library's map table; UNTRUSTED
  // NUL-terminated; writers store at most 63 characters and the terminator in
  // the first 64 units. Readers must not assume a terminator.
  char16_t Name[kTexmapNameUnits];
  // The parts overlay each other; a record holds its own kind's fields only and
  // the bytes its kind does not use are unspecified.
  union {
    uint8_t Raw[kTexmapRecordSize - kTexmapHeadSize];  // first, so {} clears it all
    TexmapImagePart Image;
    TexmapSimpleImagePart SimpleImage;
    TexmapBlendPart Blend;
    TexmapMathPart Math;
    TexmapColorCorrectionPart ColorCorrection;
    TexmapMathBlendPart MathBlend;
    TexmapCompositePart Composite;
    TexmapNoisePart Noise;
    TexmapOutputPart Output;
    TexmapRgbMultiplyPart RgbMultiply;
    TexmapRgbTintPart RgbTint;
    TexmapShufflePart Shuffle;
    TexmapColorPart Color;
    TexmapGradientPart Gradient;
    TexmapTriplanarPart Triplanar;
    TexmapOther3DSPart Other3DS;
    TexmapSelectMapPart SelectMap;
    TexmapOceanSurfacePart OceanSurface;
    TexmapCachePart Cache;
    TexmapRaySwitchPart RaySwitch;
    TexmapWireframePart Wireframe;
    TexmapAOPart AO;
    TexmapNormalMapPart NormalMap;
    TexmapFalloffPart Falloff;
    TexmapUVWsetPart UVWset;
    TexmapReTilePart ReTile;
    TexmapSunPart Sun;
    TexmapFrontBackPart FrontBack;
  };
};
VEMO_CHECK_SIZE(TexmapRecord, 6568);
static_assert(std::is_standard_layout_v<TexmapRecord>);
static_assert(std::is_trivially_copyable_v<TexmapRecord>);

// Every offset the record's description gives, from the record start.
VEMO_CHECK_OFFSET(TexmapRecord, id, 4);
VEMO_CHECK_OFFSET(TexmapRecord, Name, 8);
VEMO_CHECK_OFFSET(TexmapRecord, Raw, 264);

// Generator kinds share the coordinate and output blocks.
VEMO_CHECK_OFFSET(TexmapRecord, Image.CoordGen, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Image.CoordGen.MatrixNotIdentity, 362);
VEMO_CHECK_OFFSET(TexmapRecord, Image.CoordGen.LinearNotIdentity, 363);
VEMO_CHECK_OFFSET(TexmapRecord, Image.CoordGen.CommonNoise, 368);
VEMO_CHECK_OFFSET(TexmapRecord, Image.ColorOutput, 408);
VEMO_CHECK_OFFSET(TexmapRecord, Image.Texture, 1464);

VEMO_CHECK_OFFSET(TexmapRecord, SimpleImage.Texture, 264);

VEMO_CHECK_OFFSET(TexmapRecord, Blend.Map1, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Blend.Map2, 268);
VEMO_CHECK_OFFSET(TexmapRecord, Blend.MapBlend, 272);
VEMO_CHECK_OFFSET(TexmapRecord, Blend.Color1, 276);
VEMO_CHECK_OFFSET(TexmapRecord, Blend.Color2, 288);
VEMO_CHECK_OFFSET(TexmapRecord, Blend.WeightBlend, 300);
VEMO_CHECK_OFFSET(TexmapRecord, Blend.CurveLow, 304);
VEMO_CHECK_OFFSET(TexmapRecord, Blend.CurveHigh, 308);
VEMO_CHECK_OFFSET(TexmapRecord, Blend.BlendCurve, 312);

VEMO_CHECK_OFFSET(TexmapRecord, Math.Map1, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Math.Map2, 268);
VEMO_CHECK_OFFSET(TexmapRecord, Math.Color1, 272);
VEMO_CHECK_OFFSET(TexmapRecord, Math.Color2, 284);
VEMO_CHECK_OFFSET(TexmapRecord, Math.Weight1, 296);
VEMO_CHECK_OFFSET(TexmapRecord, Math.Weight2, 300);
VEMO_CHECK_OFFSET(TexmapRecord, Math.Operation, 304);
VEMO_CHECK_OFFSET(TexmapRecord, Math.Invert1, 308);
VEMO_CHECK_OFFSET(TexmapRecord, Math.Invert2, 309);
VEMO_CHECK_OFFSET(TexmapRecord, Math.ClampResult, 310);

VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.ChildColor, 264);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.ChildMap, 276);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.MaskWeight, 280);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.MaskMap, 284);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Channel, 288);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Channel[1], 288 + 284);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Channel[7], 288 + 284 * 7);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.BrightnessAlt, 2560);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.ContrastAlt, 2564);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Contrast, 2568);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.ContrastMap, 2572);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Pivot, 2576);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.PivotMap, 2580);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Low, 2584);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.High, 2588);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.CurveLevels, 2592);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Gamma, 2848);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.GammaMap, 2860);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Exposure, 2864);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.ExposureMap, 2868);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Hue, 2872);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.HueMap, 2876);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Saturation, 2880);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.SaturationMap, 2884);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.HueTintStrength, 2888);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.HueTint, 2892);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.GreenMagentaTint, 2896);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Kelvin, 2900);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.TintColor, 2904);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.GroundColor, 2916);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.TintMap, 2928);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.GroundMap, 2932);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.DefaultLuminance, 2936);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.AmountLUT, 2948);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.NumPoints[0], 2952);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.NumPoints[1], 2956);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.NumPoints[2], 2960);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.NumPoints[3], 2964);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Cubic[0], 2968);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Cubic[3], 2971);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.ClampResult, 2972);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Invert, 2973);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.ApplyAlpha, 2974);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.sRGB, 2975);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.AlternativeProcessing, 2976);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.LogSpaceLUT, 2977);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Curves[0], 2980);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Curves[1], 3492);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Curves[2], 4004);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.Curves[3], 4516);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.LUT, 5028);
VEMO_CHECK_OFFSET(TexmapRecord, ColorCorrection.SecondPath, 5796);

VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.Map1, 264);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.Map2, 268);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.MapM, 272);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.Color1, 276);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.Color2, 288);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.Weight1, 300);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.Weight2, 304);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.WeightM, 308);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.Offset1, 312);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.Offset2, 316);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.OffsetM, 320);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.Invert1, 324);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.Invert2, 325);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.InvertM, 326);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.ClampResult, 327);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.sRGB1, 328);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.sRGB2, 329);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.sRGBM, 330);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.Linearize, 331);
VEMO_CHECK_OFFSET(TexmapRecord, MathBlend.Operation, 332);

VEMO_CHECK_OFFSET(TexmapRecord, Composite.NumLayers, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Composite.Layer, 268);
VEMO_CHECK_OFFSET(TexmapRecord, Composite.Layer[31], 268 + 48 * 31);

VEMO_CHECK_OFFSET(TexmapRecord, Noise.CoordGen, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.ColorOutput, 408);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Map0, 1464);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Map1, 1468);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Color0, 1472);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Color1, 1484);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.NoiseType, 1496);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.DimensionsIn, 1500);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.DimensionsOut, 1504);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Levels, 1508);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Seed, 1512);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Phase, 1516);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.PhaseMap, 1520);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.ThresholdLow, 1524);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.ThresholdHigh, 1528);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.ThresholdLowMap, 1532);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.ThresholdHighMap, 1536);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Size, 1540);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.SizeMap, 1552);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Amplitude, 1556);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.AmplitudeMap, 1560);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Gain, 1564);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.GainMap, 1568);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Lacunarity, 1572);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.LacunarityMap, 1576);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Distortion, 1580);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.DistortionMap, 1584);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.Range01, 1588);
VEMO_CHECK_OFFSET(TexmapRecord, Noise.FrameInterpolation, 1589);

VEMO_CHECK_OFFSET(TexmapRecord, Output.Map, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Output.ColorOutput, 268);

VEMO_CHECK_OFFSET(TexmapRecord, RgbMultiply.Map1, 264);
VEMO_CHECK_OFFSET(TexmapRecord, RgbMultiply.Map2, 268);
VEMO_CHECK_OFFSET(TexmapRecord, RgbMultiply.Color1, 272);
VEMO_CHECK_OFFSET(TexmapRecord, RgbMultiply.Color2, 284);
VEMO_CHECK_OFFSET(TexmapRecord, RgbMultiply.AlphaOperation, 296);

VEMO_CHECK_OFFSET(TexmapRecord, RgbTint.MapSource, 264);
VEMO_CHECK_OFFSET(TexmapRecord, RgbTint.MapR, 268);
VEMO_CHECK_OFFSET(TexmapRecord, RgbTint.MapG, 272);
VEMO_CHECK_OFFSET(TexmapRecord, RgbTint.MapB, 276);
VEMO_CHECK_OFFSET(TexmapRecord, RgbTint.ColorR, 280);
VEMO_CHECK_OFFSET(TexmapRecord, RgbTint.ColorG, 292);
VEMO_CHECK_OFFSET(TexmapRecord, RgbTint.ColorB, 304);

VEMO_CHECK_OFFSET(TexmapRecord, Shuffle.Color1, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Shuffle.Map1, 276);
VEMO_CHECK_OFFSET(TexmapRecord, Shuffle.Weight1, 280);
VEMO_CHECK_OFFSET(TexmapRecord, Shuffle.Color2, 284);
VEMO_CHECK_OFFSET(TexmapRecord, Shuffle.Map2, 296);
VEMO_CHECK_OFFSET(TexmapRecord, Shuffle.Weight2, 300);
VEMO_CHECK_OFFSET(TexmapRecord, Shuffle.Channel, 304);
VEMO_CHECK_OFFSET(TexmapRecord, Shuffle.Channel[7], 304 + 16 * 7);
VEMO_CHECK_OFFSET(TexmapRecord, Shuffle.DefaultLuminance, 432);

VEMO_CHECK_OFFSET(TexmapRecord, Color.CoordGen, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Color.ColorOutput, 408);
VEMO_CHECK_OFFSET(TexmapRecord, Color.Color, 1464);
VEMO_CHECK_OFFSET(TexmapRecord, Color.Kelvin, 1496);
VEMO_CHECK_OFFSET(TexmapRecord, Color.MapKelvin, 1500);
VEMO_CHECK_OFFSET(TexmapRecord, Color.Intensity, 1504);
VEMO_CHECK_OFFSET(TexmapRecord, Color.MapIntensity, 1508);
VEMO_CHECK_OFFSET(TexmapRecord, Color.MapScatter, 1512);
VEMO_CHECK_OFFSET(TexmapRecord, Color.IndexUVW, 1516);
VEMO_CHECK_OFFSET(TexmapRecord, Color.Seed, 1520);
VEMO_CHECK_OFFSET(TexmapRecord, Color.Type, 1524);
VEMO_CHECK_OFFSET(TexmapRecord, Color.sRGB, 1528);
VEMO_CHECK_OFFSET(TexmapRecord, Color.ApplyIntensityToAlpha, 1529);
VEMO_CHECK_OFFSET(TexmapRecord, Color.PerChannel, 1530);
VEMO_CHECK_OFFSET(TexmapRecord, Color.KelvinNormalize, 1531);
VEMO_CHECK_OFFSET(TexmapRecord, Color.UseInstance, 1532);
VEMO_CHECK_OFFSET(TexmapRecord, Color.UseMaterial, 1533);
VEMO_CHECK_OFFSET(TexmapRecord, Color.UsePrimitive, 1534);

VEMO_CHECK_OFFSET(TexmapRecord, Gradient.CoordGen, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.ColorOutput, 408);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.Map1, 1464);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.Map2, 1468);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.Map3, 1472);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.NoiseMap, 1476);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.Color1, 1480);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.Color2, 1492);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.Color3, 1504);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.ColorN, 1516);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.CenterPosition, 1528);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.GradientType, 1532);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.NoiseAmount, 1536);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.NoiseType, 1540);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.NoiseSize, 1544);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.NoisePhase, 1556);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.NoiseNumLevels, 1560);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.NoiseLow, 1564);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.NoiseHigh, 1568);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.NoiseSmooth, 1572);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.Operation, 1576);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.MatrixRefSpace, 1580);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.Curve, 1628);
VEMO_CHECK_OFFSET(TexmapRecord, Gradient.RefSpace, 1884);

VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.CoordGen, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.ColorOutput, 408);
VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.Map1, 1464);
VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.Map2, 1468);
VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.Map3, 1472);
VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.MapBlur, 1476);
VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.Color1, 1480);
VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.Color2, 1492);
VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.Color3, 1504);
VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.Blur, 1516);
VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.ReferenceMatrix, 1520);
VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.UseReferenceMatrix, 1568);
VEMO_CHECK_OFFSET(TexmapRecord, Triplanar.RotateBasis, 1569);

VEMO_CHECK_OFFSET(TexmapRecord, Other3DS.Words[0], 264);
VEMO_CHECK_OFFSET(TexmapRecord, Other3DS.Words[1], 268);

VEMO_CHECK_OFFSET(TexmapRecord, SelectMap.CoordGen, 264);
VEMO_CHECK_OFFSET(TexmapRecord, SelectMap.ColorOutput, 408);
VEMO_CHECK_OFFSET(TexmapRecord, SelectMap.Map, 1464);
VEMO_CHECK_OFFSET(TexmapRecord, SelectMap.Map[7], 1464 + 4 * 7);
VEMO_CHECK_OFFSET(TexmapRecord, SelectMap.Color, 1496);
VEMO_CHECK_OFFSET(TexmapRecord, SelectMap.Color[7], 1496 + 12 * 7);
VEMO_CHECK_OFFSET(TexmapRecord, SelectMap.Probability, 1592);
VEMO_CHECK_OFFSET(TexmapRecord, SelectMap.Probability[7], 1592 + 4 * 7);
VEMO_CHECK_OFFSET(TexmapRecord, SelectMap.MaskMap, 1624);
VEMO_CHECK_OFFSET(TexmapRecord, SelectMap.NumSamples, 1628);
VEMO_CHECK_OFFSET(TexmapRecord, SelectMap.SelectSingle, 1632);

VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.CoordGen, 264);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.ColorOutput, 408);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.Unexported1464, 1464);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.WindDirection, 1468);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.WindSpeed, 1472);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.WindDispersion, 1476);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.TimeStart, 1480);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.TimeScale, 1484);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.Choppy, 1488);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.SpectrumScale, 1492);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.Anisotropy, 1496);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.Balance, 1500);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.Gamma, 1504);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.Bits, 1508);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.Seed, 1512);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.SpectrumCurve, 1516);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.Is3D, 1772);
VEMO_CHECK_OFFSET(TexmapRecord, OceanSurface.HalfFloat, 1773);

VEMO_CHECK_OFFSET(TexmapRecord, Cache.Map, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Cache.UseCache, 268);

VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.MapDiffuse, 264);
VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.MapDirect, 268);
VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.MapGI, 272);
VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.MapReflection, 276);
VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.MapTransmission, 280);
VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.MapShadow, 284);
VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.ColorDiffuse, 288);
VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.ColorDirect, 300);
VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.ColorGI, 312);
VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.ColorReflection, 324);
VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.ColorTransmission, 336);
VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.ColorShadow, 348);
VEMO_CHECK_OFFSET(TexmapRecord, RaySwitch.Type, 360);

VEMO_CHECK_OFFSET(TexmapRecord, Wireframe.MapBackground, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Wireframe.ValueBackground, 268);
VEMO_CHECK_OFFSET(TexmapRecord, Wireframe.ValueEdge, 272);
VEMO_CHECK_OFFSET(TexmapRecord, Wireframe.ValueVertex, 276);
VEMO_CHECK_OFFSET(TexmapRecord, Wireframe.EdgeDiameter, 280);
VEMO_CHECK_OFFSET(TexmapRecord, Wireframe.VertexDiameter, 284);
VEMO_CHECK_OFFSET(TexmapRecord, Wireframe.Falloff, 288);
VEMO_CHECK_OFFSET(TexmapRecord, Wireframe.ColorBackground, 292);
VEMO_CHECK_OFFSET(TexmapRecord, Wireframe.ColorEdge, 304);
VEMO_CHECK_OFFSET(TexmapRecord, Wireframe.ColorVertex, 316);
VEMO_CHECK_OFFSET(TexmapRecord, Wireframe.ModePixels, 328);
VEMO_CHECK_OFFSET(TexmapRecord, Wireframe.ShowHiddenEdges, 329);

VEMO_CHECK_OFFSET(TexmapRecord, AO.MapOcclude, 264);
VEMO_CHECK_OFFSET(TexmapRecord, AO.MapUnocclude, 268);
VEMO_CHECK_OFFSET(TexmapRecord, AO.MapInner, 272);
VEMO_CHECK_OFFSET(TexmapRecord, AO.MapMaxTraceDistance, 276);
VEMO_CHECK_OFFSET(TexmapRecord, AO.ColorOcclude, 280);
VEMO_CHECK_OFFSET(TexmapRecord, AO.ColorUnocclude, 292);
VEMO_CHECK_OFFSET(TexmapRecord, AO.ColorInner, 304);
VEMO_CHECK_OFFSET(TexmapRecord, AO.WeightOcclude, 316);
VEMO_CHECK_OFFSET(TexmapRecord, AO.WeightUnocclude, 320);
VEMO_CHECK_OFFSET(TexmapRecord, AO.WeightInner, 324);
VEMO_CHECK_OFFSET(TexmapRecord, AO.MaxTraceDistance, 328);
VEMO_CHECK_OFFSET(TexmapRecord, AO.Directionality, 332);
VEMO_CHECK_OFFSET(TexmapRecord, AO.Gamma, 336);
VEMO_CHECK_OFFSET(TexmapRecord, AO.NumSamples, 340);
VEMO_CHECK_OFFSET(TexmapRecord, AO.Type, 344);
VEMO_CHECK_OFFSET(TexmapRecord, AO.TargetDirection, 348);
VEMO_CHECK_OFFSET(TexmapRecord, AO.IncludeList, 360);
VEMO_CHECK_OFFSET(TexmapRecord, AO.ExcludeList, 872);
VEMO_CHECK_OFFSET(TexmapRecord, AO.ColorOutput, 1384);
VEMO_CHECK_OFFSET(TexmapRecord, AO.TraceInside, 2440);
VEMO_CHECK_OFFSET(TexmapRecord, AO.traceOutside, 2441);
VEMO_CHECK_OFFSET(TexmapRecord, AO.bTarget, 2442);
VEMO_CHECK_OFFSET(TexmapRecord, AO.UseInclude, 2443);
VEMO_CHECK_OFFSET(TexmapRecord, AO.UseExclude, 2444);
VEMO_CHECK_OFFSET(TexmapRecord, AO.bTargetRelative, 2445);
VEMO_CHECK_OFFSET(TexmapRecord, AO.bCurvatureMode, 2446);

VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.Map[0], 264);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.Map[1], 268);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.MapHeight[0], 272);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.MapHeight[1], 276);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.WeightHeight[0], 280);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.WeightHeight[1], 284);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.WeightMips[0], 288);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.WeightMips[1], 292);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.WeightSpot[0], 296);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.WeightSpot[1], 300);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.Gamma[0], 304);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.Gamma[1], 308);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.NormalMap[0], 312);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.NormalMap[1], 313);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.Axes[0].FlipX, 314);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.Axes[0].FlipY, 315);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.Axes[0].SwapXY, 316);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.Axes[1].FlipX, 317);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.Axes[1].FlipY, 318);
VEMO_CHECK_OFFSET(TexmapRecord, NormalMap.Axes[1].SwapXY, 319);

VEMO_CHECK_OFFSET(TexmapRecord, Falloff.MapLow, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.MapHigh, 268);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.MapCenter, 272);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.ColorLow, 276);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.ColorHigh, 288);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.ColorCenter, 300);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.CenterPosition, 312);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.Type, 316);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.Dir, 320);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.Near, 324);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.Far, 328);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.IOR, 332);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.MatrixObject1, 336);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.MatrixObject2, 384);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.Curve, 432);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.ColorOutput, 688);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.Extrapolate, 1744);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.Angular, 1745);
VEMO_CHECK_OFFSET(TexmapRecord, Falloff.ClampOutput, 1746);

VEMO_CHECK_OFFSET(TexmapRecord, UVWset.MapA, 264);
VEMO_CHECK_OFFSET(TexmapRecord, UVWset.MapB, 268);
VEMO_CHECK_OFFSET(TexmapRecord, UVWset.Channel, 272);

VEMO_CHECK_OFFSET(TexmapRecord, ReTile.MapA, 264);
VEMO_CHECK_OFFSET(TexmapRecord, ReTile.Size, 268);
VEMO_CHECK_OFFSET(TexmapRecord, ReTile.Angle, 272);
VEMO_CHECK_OFFSET(TexmapRecord, ReTile.Pivot, 276);
VEMO_CHECK_OFFSET(TexmapRecord, ReTile.Contrast, 280);
VEMO_CHECK_OFFSET(TexmapRecord, ReTile.Seed, 284);
VEMO_CHECK_OFFSET(TexmapRecord, ReTile.Type, 288);
VEMO_CHECK_OFFSET(TexmapRecord, ReTile.Enable, 292);

VEMO_CHECK_OFFSET(TexmapRecord, Sun.SunDirection, 264);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.SunDiskAngle, 276);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.SunDiskLuminance, 280);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.SunKelvin, 292);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.SunMap, 296);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.SkyReplacementMap, 300);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.SkyLuminance, 304);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.SkyTurbidity, 316);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.SpaceLuminance, 320);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.SpaceMap, 332);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.GroundLuminance, 336);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.HorizonBlur, 348);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.HorizonLift, 352);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.GlowLuminanceScale, 356);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.GlowAngle, 360);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.GlobalIntensity, 364);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.NeedEstimateEnergySunGlow, 376);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.Analytic, 377);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.Portals, 378);
VEMO_CHECK_OFFSET(TexmapRecord, Sun.MoonIllusion, 379);

VEMO_CHECK_OFFSET(TexmapRecord, FrontBack.FrontMap, 264);
VEMO_CHECK_OFFSET(TexmapRecord, FrontBack.BackMap, 268);

// ---------------------------------------------------------------------------
// Copies. Each routine copies exactly its kind's stored part, bytes 0 up to the
// kind's length, and nothing beyond: no bytes left over from another kind.
// Destination and source must not overlap. Nothing is checked: look the kind
// up with FindTexmapKind first.

ColorOutput& CopyColorOutput(ColorOutput& dst, const ColorOutput& src);

// Head, CoordGen and ColorOutput: bytes 0 to 1463 of a generator kind.
TexmapRecord& CopyTexmapBase(TexmapRecord& dst, const TexmapRecord& src);

TexmapRecord& CopyTexmapRecord_Image(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_SimpleImage(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Blend(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Math(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_ColorCorrection(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_MathBlend(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Composite(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Noise(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Output(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_RgbMultiply(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_RgbTint(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Shuffle(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Color(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Gradient(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Triplanar(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_SelectMap(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_OceanSurface(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Cache(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_RaySwitch(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Wireframe(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_AO(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_NormalMap(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Falloff(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_UVWset(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_ReTile(TexmapRecord& dst, const TexmapRecord& src);
TexmapRecord& CopyTexmapRecord_Sun(TexmapRecord& dst, const TexmapRecord& src);

using TexmapCopyFn = TexmapRecord& (*)(TexmapRecord& dst, const TexmapRecord& src);

// A kind that has a stored form.
struct TexmapKindInfo {
  int32_t type;      // kind code
  const char* word;  // type word of the XML and the scene file
  uint32_t length;   // bytes of the record the kind occupies, its stored length
  TexmapCopyFn copy;
};

// The stored kind of a type code; null for 16, 28 and codes outside 1..28,
// which have no stored form.
const TexmapKindInfo* FindTexmapKind(int32_t type);
