#pragma once
// The render settings record with its tone block, their
// defaults and their copies.
//
// The record crosses the library boundary and its first 33,968 bytes are the
// settings chunk of the scene file, so the layout is fixed byte for byte:
// 38,984 bytes, little-endian, every field at a fixed offset, no
// padding other than the bytes declared below.
//
// UNTRUSTED DATA. A record comes from scene files, from settings.xml and from
// other modules (clients, plug-ins). This header only defines the record; it
// checks and clamps nothing. Fields marked "UNTRUSTED" below are counts, indices,
// sizes or divisors that every user must check against its own buffers and
// tables before use. Every enum field is an index into its value table (below)
// and must be range-checked the same way. UTF-16 arrays are meant to be
// zero-terminated, but a record from outside may not be: bound every read by
// the array length. Floats may be NaN or infinite.
#include <cstddef>
#include <cstdint>

#include "shared/records/Curves.h"
#include "shared/records/Layout.h"

// ---------------------------------------------------------------------------
// Sizes and counts
// ---------------------------------------------------------------------------
constexpr size_t kRenderSettingsSize = 38984;
constexpr size_t kRenderSettingsStoredSize = 33968;  // bytes 0..33,967: the scene-file chunk
constexpr size_t kToneSettingsSize = 5216;
constexpr size_t kToneCurveSize = 1156;
constexpr size_t kAovChannelSize = 564;

constexpr int kAovChannelCount = 32;        // Channels[]
constexpr int kTextureChannelCount = 8;     // TextureChannels[]
constexpr int kXYZtoRGBTableEntries = 511;  // XYZtoRGBTable[]
constexpr int kSettingsPathLength = 384;    // UTF-16 units of a path array
constexpr int kSettingsNameLength = 64;     // UTF-16 units of a name array
constexpr int kAovStringLength = 128;       // UTF-16 units of AovChannel::name / TypeLabel
constexpr int kToneCurveSegments = 32;
constexpr int kToneCurveIntegers = 33;
constexpr int kPerRunWordCount = 27;        // SaveJPEG .. PauseAfterFirstFrame

// ---------------------------------------------------------------------------
// Value tables. Each is a plain enum inside its own namespace, so the value
// names are those of settings.xml without clashing at global
// scope; `Count` is the number of values (valid indices are 0..Count-1). The
// record stores them as int32_t.
// ---------------------------------------------------------------------------

// ReconstructionFilter and MipmapFilter.
namespace SettingsFilter {
enum Value : int32_t {
  BOX = 0,
  TENT = 1,
  BELL = 2,
  BSPLINE = 3,
  MITCHELL = 4,
  LANCZOS2 = 5,
  LANCZOS3 = 6,
  LANCZOS4 = 7,
  LANCZOS8 = 8,
  LANCZOS12 = 9,
  KAISER = 10,
  GAUSSIAN_BLACKMAN = 11,
  CATMULLROM = 12,
  BLACKMAN = 13,
  GAUSSIAN = 14,
  SOFTBELL = 15,
};
constexpr int32_t Count = 16;
}  // namespace SettingsFilter

namespace SettingsNoiseFilterType {
enum Value : int32_t {
  INTEL = 0,
  INTEL_CPU = 1,
  INTEL_SYCL = 2,
  INTEL_CUDA = 3,
  INTEL_HIP = 4,
  NVIDIA = 5,
};
constexpr int32_t Count = 6;
}  // namespace SettingsNoiseFilterType

namespace SettingsRGBtoXYZ {
enum Value : int32_t {
  Splines = 0,
  Smits1931 = 1,
  HTSS3 = 2,
  HTSS7 = 3,
};
constexpr int32_t Count = 4;
}  // namespace SettingsRGBtoXYZ

namespace SettingsXYZtoRGB {
enum Value : int32_t {
  CIE1931 = 0,
  CIE2006 = 1,
  file = 2,  // the record's XYZtoRGBTable
};
constexpr int32_t Count = 3;
}  // namespace SettingsXYZtoRGB

namespace SettingsIntegrator {
enum Value : int32_t {
  PT = 0,
  BIDIR = 1,
  VCM = 2,
};
constexpr int32_t Count = 3;
}  // namespace SettingsIntegrator

namespace SettingsBspType {
enum Value : int32_t {
  COMPATIBILITY = 0,
  COMPACT = 1,
  COMPROMISE = 2,
  FAST = 3,
};
constexpr int32_t Count = 4;
}  // namespace SettingsBspType

namespace SettingsBetterBspQuality {
enum Value : int32_t {
  BASE = 0,
  GOOD = 1,
};
constexpr int32_t Count = 2;
}  // namespace SettingsBetterBspQuality

namespace SettingsTextureFilter {
enum Value : int32_t {
  BILINEAR = 0,
  BICUBIC = 1,
  ELLIPSE = 2,
  BSPLINE = 3,
};
constexpr int32_t Count = 4;
}  // namespace SettingsTextureFilter

namespace SettingsChannelShare {
enum Value : int32_t {
  AUTO = 0,
  SAME = 1,      // all channels in one file
  SEPARATE = 2,
};
constexpr int32_t Count = 3;
}  // namespace SettingsChannelShare

// AovChannel::type.
namespace AovChannelType {
enum Value : int32_t {
  XYZ = 0,
  RAW = 1,
  ALPHA = 2,
  DEPTH = 3,
  ENV = 4,
  ALBEDO = 5,
  DIRECT = 6,
  INDIRECT = 7,
  EMISSION = 8,
  NRM = 9,
  POS = 10,
  TEX0 = 11,
  TEX1 = 12,
  TEX2 = 13,
  TEX3 = 14,
  TEX4 = 15,
  TEX5 = 16,
  TEX6 = 17,
  TEX7 = 18,
  RR = 19,
  RAY_LIMIT = 20,
  RAY_COUNT = 21,
  CRYPTO_ASSET = 22,
  CRYPTO_OBJECT = 23,
  CRYPTO_MATERIAL = 24,
};
constexpr int32_t Count = 25;
}  // namespace AovChannelType

// ToneSettings::OperatorType.
namespace ToneOperatorType {
enum Value : int32_t {
  EDITOR = 0,
  REINHARD = 1,
  ACES = 2,
  FILMIC = 3,
  DISABLED = 4,
};
constexpr int32_t Count = 5;
}  // namespace ToneOperatorType

// ---------------------------------------------------------------------------
// Sub-records
// ---------------------------------------------------------------------------

// 32 segments (same form and unused-segment rule as a SplineCurve), then 33
// integers that every copy carries unchanged (meaning open, default 0).
struct ToneCurve {
  CurveSegment Segments[32];
  int32_t Integers[33];
};
VEMO_CHECK_SIZE(ToneCurve, 1156);
VEMO_CHECK_OFFSET(ToneCurve, Segments, 0);
VEMO_CHECK_OFFSET(ToneCurve, Integers, 1024);

// One entry of the colour-matching table used with XYZtoRGB = file.
struct XYZtoRGBEntry {
  float X;
  float Y;
  float Z;
  float Wavelength;  // nanometres
};
VEMO_CHECK_SIZE(XYZtoRGBEntry, 16);
VEMO_CHECK_OFFSET(XYZtoRGBEntry, X, 0);
VEMO_CHECK_OFFSET(XYZtoRGBEntry, Y, 4);
VEMO_CHECK_OFFSET(XYZtoRGBEntry, Z, 8);
VEMO_CHECK_OFFSET(XYZtoRGBEntry, Wavelength, 12);

// One render element (settings.xml element `Channel`, attribute id = index).
// Only channels below RenderSettings::NumChannels count.
struct AovChannel {
  uint8_t Reserved[12];             // 0    zero, copied
  int32_t type;                     // 12   AovChannelType; UNTRUSTED range 0..24
  uint32_t IncludeID;               // 16   bits 0..28 ids 1..29, 29 sky, 30 glow, 31 sun
  uint32_t ExcludeID;               // 20   same bits
  int32_t MaxCryptomatteSamples;    // 24   UNTRUSTED: a count from outside
  char16_t name[128];               // 28   UNTRUSTED: may lack its terminator
  char16_t TypeLabel[128];          // 284  UNTRUSTED: may lack its terminator
  uint8_t SeparateFile;             // 540  byte flags, 0 or 1
  uint8_t HalfFloat;                // 541
  uint8_t Denoise;                  // 542
  uint8_t ChannelEnabled;           // 543  0: neither exported nor saved
  uint8_t ToneOperator;             // 544
  uint8_t Diffuse;                  // 545  component switches
  uint8_t Reflection;               // 546
  uint8_t Transmission;             // 547
  uint8_t Coat;                     // 548
  uint8_t SSS;                      // 549
  uint8_t Volumetric;               // 550
  uint8_t Other;                    // 551
  uint8_t DiffuseDeny;              // 552  deny switches
  uint8_t ReflectionDeny;           // 553
  uint8_t TransmissionDeny;         // 554
  uint8_t CoatDeny;                 // 555
  uint8_t SSSDeny;                  // 556
  uint8_t VolumetricDeny;           // 557
  uint8_t OtherDeny;                // 558
  uint8_t PrimaryPass;              // 559
  uint8_t CausticPass;              // 560
  uint8_t Padding[3];               // 561  zero, copied with the channel
};
VEMO_CHECK_SIZE(AovChannel, 564);
VEMO_CHECK_OFFSET(AovChannel, Reserved, 0);
VEMO_CHECK_OFFSET(AovChannel, type, 12);
VEMO_CHECK_OFFSET(AovChannel, IncludeID, 16);
VEMO_CHECK_OFFSET(AovChannel, ExcludeID, 20);
VEMO_CHECK_OFFSET(AovChannel, MaxCryptomatteSamples, 24);
VEMO_CHECK_OFFSET(AovChannel, name, 28);
VEMO_CHECK_OFFSET(AovChannel, TypeLabel, 284);
VEMO_CHECK_OFFSET(AovChannel, SeparateFile, 540);
VEMO_CHECK_OFFSET(AovChannel, HalfFloat, 541);
VEMO_CHECK_OFFSET(AovChannel, Denoise, 542);
VEMO_CHECK_OFFSET(AovChannel, ChannelEnabled, 543);
VEMO_CHECK_OFFSET(AovChannel, ToneOperator, 544);
VEMO_CHECK_OFFSET(AovChannel, Diffuse, 545);
VEMO_CHECK_OFFSET(AovChannel, Reflection, 546);
VEMO_CHECK_OFFSET(AovChannel, Transmission, 547);
VEMO_CHECK_OFFSET(AovChannel, Coat, 548);
VEMO_CHECK_OFFSET(AovChannel, SSS, 549);
VEMO_CHECK_OFFSET(AovChannel, Volumetric, 550);
VEMO_CHECK_OFFSET(AovChannel, Other, 551);
VEMO_CHECK_OFFSET(AovChannel, DiffuseDeny, 552);
VEMO_CHECK_OFFSET(AovChannel, ReflectionDeny, 553);
VEMO_CHECK_OFFSET(AovChannel, TransmissionDeny, 554);
VEMO_CHECK_OFFSET(AovChannel, CoatDeny, 555);
VEMO_CHECK_OFFSET(AovChannel, SSSDeny, 556);
VEMO_CHECK_OFFSET(AovChannel, VolumetricDeny, 557);
VEMO_CHECK_OFFSET(AovChannel, OtherDeny, 558);
VEMO_CHECK_OFFSET(AovChannel, PrimaryPass, 559);
VEMO_CHECK_OFFSET(AovChannel, CausticPass, 560);
VEMO_CHECK_OFFSET(AovChannel, Padding, 561);

// The tone block (settings.xml element `ToneOperator`). Offsets are from the
// start of the block, which lies at byte 28,752 of the record. A flag is an
// int32 that counts as on when it is greater than 0.
struct ToneSettings {
  int32_t ApplyExposure;              // 0
  float ExposureValue;                // 4
  int32_t ApplyWhiteBalanceByKelvin;  // 8
  float WhiteBalanceByKelvin;         // 12
  int32_t ApplyGreenMagentaTint;      // 16
  float GreenMagentaTint;             // 20
  int32_t ApplyTintRGB;               // 24
  float TintRGB[3];                   // 28
  int32_t ApplyVignette;              // 40
  float Vignette;                     // 44
  int32_t ApplyHighlightCompress;     // 48
  float HighlightCompress;            // 52
  int32_t ApplyPrimaryGain;           // 56
  float PrimaryGain;                  // 60
  int32_t ApplyCausticGain;           // 64
  float CausticGain;                  // 68
  int32_t ApplyGlow;                  // 72
  float GlowThreshold;                // 76
  float GlowSize;                     // 80
  float GlowScale;                    // 84
  float GlowChromatic;                // 88
  int32_t ApplyGlare;                 // 92
  float GlareThreshold;               // 96
  float GlareSize;                    // 100
  float GlareScale;                   // 104
  float GlareBlur;                    // 108
  float GlareChromatic;               // 112
  int32_t GlareFromCamera;            // 116
  int32_t GlareNrays;                 // 120  UNTRUSTED: a count of rays from outside
  float GlareAngle;                   // 124
  int32_t OperatorType;               // 128  ToneOperatorType; UNTRUSTED range 0..4
  float ReinhardFactor;               // 132
  float Filmic_toeStrength;           // 136
  float Filmic_toeLength;             // 140
  float Filmic_shoulderStrength;      // 144
  float Filmic_shoulderLength;        // 148
  float Filmic_shoulderAngle;         // 152
  float Filmic_gamma;                 // 156
  int32_t ApplySaturation;            // 160
  float Saturation;                   // 164
  int32_t ApplyGamma;                 // 168
  float Gamma;                        // 172
  int32_t ApplyContrast;              // 176
  float Contrast;                     // 180
  float ContrastPivot;                // 184
  int32_t ApplyCurvesRGB;             // 188
  ToneCurve CurveSplineR;             // 192
  ToneCurve CurveSplineG;             // 1348
  ToneCurve CurveSplineB;             // 2504
  int32_t ApplyLUT;                   // 3660
  int32_t ApplySharpen;               // 3664
  float SharpenAmount;                // 3668
  float SharpenRadius;                // 3672
  float SharpenThreshold;             // 3676
  char16_t LUTPath[384];              // 3680  UNTRUSTED: may lack its terminator
  char16_t ReservedTonePath[384];     // 4448  kept, copied and stored
};
VEMO_CHECK_SIZE(ToneSettings, 5216);
VEMO_CHECK_OFFSET(ToneSettings, ApplyExposure, 0);
VEMO_CHECK_OFFSET(ToneSettings, ExposureValue, 4);
VEMO_CHECK_OFFSET(ToneSettings, ApplyWhiteBalanceByKelvin, 8);
VEMO_CHECK_OFFSET(ToneSettings, WhiteBalanceByKelvin, 12);
VEMO_CHECK_OFFSET(ToneSettings, ApplyGreenMagentaTint, 16);
VEMO_CHECK_OFFSET(ToneSettings, GreenMagentaTint, 20);
VEMO_CHECK_OFFSET(ToneSettings, ApplyTintRGB, 24);
VEMO_CHECK_OFFSET(ToneSettings, TintRGB, 28);
VEMO_CHECK_OFFSET(ToneSettings, ApplyVignette, 40);
VEMO_CHECK_OFFSET(ToneSettings, Vignette, 44);
VEMO_CHECK_OFFSET(ToneSettings, ApplyHighlightCompress, 48);
VEMO_CHECK_OFFSET(ToneSettings, HighlightCompress, 52);
VEMO_CHECK_OFFSET(ToneSettings, ApplyPrimaryGain, 56);
VEMO_CHECK_OFFSET(ToneSettings, PrimaryGain, 60);
VEMO_CHECK_OFFSET(ToneSettings, ApplyCausticGain, 64);
VEMO_CHECK_OFFSET(ToneSettings, CausticGain, 68);
VEMO_CHECK_OFFSET(ToneSettings, ApplyGlow, 72);
VEMO_CHECK_OFFSET(ToneSettings, GlowThreshold, 76);
VEMO_CHECK_OFFSET(ToneSettings, GlowSize, 80);
VEMO_CHECK_OFFSET(ToneSettings, GlowScale, 84);
VEMO_CHECK_OFFSET(ToneSettings, GlowChromatic, 88);
VEMO_CHECK_OFFSET(ToneSettings, ApplyGlare, 92);
VEMO_CHECK_OFFSET(ToneSettings, GlareThreshold, 96);
VEMO_CHECK_OFFSET(ToneSettings, GlareSize, 100);
VEMO_CHECK_OFFSET(ToneSettings, GlareScale, 104);
VEMO_CHECK_OFFSET(ToneSettings, GlareBlur, 108);
VEMO_CHECK_OFFSET(ToneSettings, GlareChromatic, 112);
VEMO_CHECK_OFFSET(ToneSettings, GlareFromCamera, 116);
VEMO_CHECK_OFFSET(ToneSettings, GlareNrays, 120);
VEMO_CHECK_OFFSET(ToneSettings, GlareAngle, 124);
VEMO_CHECK_OFFSET(ToneSettings, OperatorType, 128);
VEMO_CHECK_OFFSET(ToneSettings, ReinhardFactor, 132);
VEMO_CHECK_OFFSET(ToneSettings, Filmic_toeStrength, 136);
VEMO_CHECK_OFFSET(ToneSettings, Filmic_toeLength, 140);
VEMO_CHECK_OFFSET(ToneSettings, Filmic_shoulderStrength, 144);
VEMO_CHECK_OFFSET(ToneSettings, Filmic_shoulderLength, 148);
VEMO_CHECK_OFFSET(ToneSettings, Filmic_shoulderAngle, 152);
VEMO_CHECK_OFFSET(ToneSettings, Filmic_gamma, 156);
VEMO_CHECK_OFFSET(ToneSettings, ApplySaturation, 160);
VEMO_CHECK_OFFSET(ToneSettings, Saturation, 164);
VEMO_CHECK_OFFSET(ToneSettings, ApplyGamma, 168);
VEMO_CHECK_OFFSET(ToneSettings, Gamma, 172);
VEMO_CHECK_OFFSET(ToneSettings, ApplyContrast, 176);
VEMO_CHECK_OFFSET(ToneSettings, Contrast, 180);
VEMO_CHECK_OFFSET(ToneSettings, ContrastPivot, 184);
VEMO_CHECK_OFFSET(ToneSettings, ApplyCurvesRGB, 188);
VEMO_CHECK_OFFSET(ToneSettings, CurveSplineR, 192);
VEMO_CHECK_OFFSET(ToneSettings, CurveSplineG, 1348);
VEMO_CHECK_OFFSET(ToneSettings, CurveSplineB, 2504);
VEMO_CHECK_OFFSET(ToneSettings, ApplyLUT, 3660);
VEMO_CHECK_OFFSET(ToneSettings, ApplySharpen, 3664);
VEMO_CHECK_OFFSET(ToneSettings, SharpenAmount, 3668);
VEMO_CHECK_OFFSET(ToneSettings, SharpenRadius, 3672);
VEMO_CHECK_OFFSET(ToneSettings, SharpenThreshold, 3676);
VEMO_CHECK_OFFSET(ToneSettings, LUTPath, 3680);
VEMO_CHECK_OFFSET(ToneSettings, ReservedTonePath, 4448);

// ---------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------
struct RenderSettings {
  // --- Quality (element Quality) ---
  float MinNoise;                        // 0
  float AvrNoise;                        // 4
  int32_t MaxIterations;                 // 8    below 1: no pass limit
  int32_t MaxTime;                       // 12   seconds; below 1: no limit
  int32_t RaysPerPixel;                  // 16   UNTRUSTED: a per-pass count
  int32_t GI2AA;                         // 20   UNTRUSTED: a ratio/count
  int32_t NumEmitterSamples;             // 24   UNTRUSTED: a count
  int32_t EnableMotionBlur;              // 28
  int32_t EnableDOF;                     // 32
  int32_t EnableSpectralMode;            // 36
  int32_t EnableDisplacement;            // 40
  int32_t EnableVolumetrics;             // 44
  int32_t EnableFluorescence;            // 48
  int32_t EnableCaustics;                // 52
  int32_t ImageAdaptationParamA;         // 56
  int32_t ImageAdaptationParamB;         // 60

  // --- Adaptation (element Adaptation) ---
  int32_t UseTimeAdaptation;             // 64
  int32_t UseSpectrumAdaptation;         // 68
  int32_t UseImageNoiseAdaptation;       // 72
  int32_t PreferLights;                  // 76
  int32_t EmitterAdaptation;             // 80
  int32_t EmitterAdaptationGB;           // 84   UNTRUSTED: a memory size in GiB
  int32_t PathAdaptation;                // 88
  int32_t PathAdaptationVolume;          // 92
  int32_t ReservedAdaptation1;           // 96   reserved, kept and copied
  int32_t NumberAdaptationPhases;        // 100  UNTRUSTED: a count
  int32_t PathAdaptationGB;              // 104  UNTRUSTED: a memory size in GiB
  int32_t PathAdaptationVolumeGB;        // 108  UNTRUSTED: a memory size in GiB
  int32_t ReservedAdaptation2;           // 112  reserved, kept and copied
  int32_t ImageAdaptationInterval;       // 116  UNTRUSTED: a modulus (may be 0 or negative)
  int32_t ImageAdaptationParamC;         // 120
  int32_t PatternDepth;                  // 124  UNTRUSTED: a table size parameter (capped at 30 by its user)

  // --- Sampling (element Sampling) ---
  float SpreadAA;                        // 128
  float RayDiameter;                     // 132
  int32_t ReconstructionFilter;          // 136  SettingsFilter; UNTRUSTED range 0..15
  float ReconstructionFilterDiameter;    // 140
  int32_t UseReconstructionSubKernels;   // 144
  int32_t UseSubKernels;                 // 148
  int32_t EnableBlueNoiseTail;           // 152
  float AddChaos;                        // 156
  int32_t BestBumpFilter;                // 160
  int32_t LockSamplingPattern;           // 164

  // --- Noise filtering (element NoiseFiltration) ---
  int32_t NoiseFilterType;               // 168  SettingsNoiseFilterType; UNTRUSTED range 0..5
  float NoiseReductionAmount;            // 172
  float RemoveFireFlies;                 // 176
  float ClampAA;                         // 180
  float ClampIndirect;                   // 184
  float ClampIndirectSpecular;           // 188

  // --- Colours (element Colors) ---
  float MinWavelenght;                   // 192  (spelling of the file format)
  float MaxWavelenght;                   // 196
  int32_t RGBtoXYZ;                      // 200  SettingsRGBtoXYZ; UNTRUSTED range 0..3
  int32_t MaxTextureChannels;            // 204  UNTRUSTED: 0..8, index bound of TextureChannels
  SplineCurve TextureChannels[8];        // 208  channel i at 208 + 256 i
  int32_t XYZtoRGB;                      // 2256 SettingsXYZtoRGB; UNTRUSTED range 0..2
  XYZtoRGBEntry XYZtoRGBTable[511];      // 2260

  // --- Tracing (element Tracing; StartingVolumetricMaterial at 38980) ---
  int32_t Integrator;                    // 10436 SettingsIntegrator; UNTRUSTED range 0..2
  int32_t MaxDepth;                      // 10440 UNTRUSTED: a path depth (sizes per-path arrays)
  int32_t RussianRouletteStartDepth;     // 10444
  int32_t MaxEventsGI;                   // 10448 UNTRUSTED: a count
  int32_t MaxVolumetricScatter;          // 10452 UNTRUSTED: a count
  int32_t MaxDepthSDS;                   // 10456 UNTRUSTED: a depth
  int32_t CausticUseMetropolis;          // 10460
  int32_t CausticUseParticles;           // 10464
  int32_t CausticMaxSpecularsTotal;      // 10468 UNTRUSTED: a count
  int32_t CausticMaxSpecularsR;          // 10472 UNTRUSTED: a count
  int32_t CausticMaxSpecularsT;          // 10476 UNTRUSTED: a count
  int32_t CausticMinSpecularsTotal;      // 10480
  int32_t CausticMinSpecularsR;          // 10484
  int32_t CausticMinSpecularsT;          // 10488
  int32_t CausticMaxGI;                  // 10492 UNTRUSTED: a count
  int32_t CausticMaxV;                   // 10496 UNTRUSTED: a count
  float CausticRate;                     // 10500
  float CausticRateVol;                  // 10504
  float CausticRateInd;                  // 10508
  int32_t IndirectlyVisibleCaustics;     // 10512
  int32_t DetectHairsAndParticles;       // 10516
  int32_t DetectDOF;                     // 10520
  int32_t DetectPureRT;                  // 10524
  float LowLightThreshold;               // 10528
  float MinPointLightDiameter;           // 10532
  int32_t PreciseRayTriangleIntersection;  // 10536
  int32_t BspType;                       // 10540 SettingsBspType; UNTRUSTED range 0..3
  int32_t BetterBspQuality;              // 10544 SettingsBetterBspQuality; UNTRUSTED range 0..1
  int32_t UseFakedShadows;               // 10548
  float EnvironmentWeight;               // 10552
  int32_t PreferPreciseMaterials;        // 10556
  int32_t ForceStartingMedium;           // 10560
  int32_t StartingMediumDependsOnPixel;  // 10564
  int32_t DeformationIntervals;          // 10568 UNTRUSTED: a count (negative by default)
  int32_t BoundingIntervalsPerFrame;     // 10572 UNTRUSTED: a count (negative by default)
  int32_t BoundingEstimationSubsampling; // 10576 UNTRUSTED: a count (negative by default)
  float EnlargeBoundingBox;              // 10580
  float LightBuildTolerance;             // 10584 no settings.xml key
  float SubdivisonVisiblePixels;         // 10588 (spelling of the file format)
  float SubdivisonBackPixels;            // 10592
  float SubdivisonSidePixels;            // 10596
  float MetricToSceneUnitsFactor;        // 10600
  int32_t FrameNumber;                   // 10604
  int32_t FramesPerSecond;               // 10608 UNTRUSTED: a divisor (may be 0)

  // --- Textures (element Textures; more among the per-run fields) ---
  int32_t LinearizeTextures;             // 10612
  int32_t TextureFilter;                 // 10616 SettingsTextureFilter; UNTRUSTED range 0..3
  int32_t EnableAutoMipmap;              // 10620
  int32_t FastMipmapGenerationIfLargerThan;  // 10624
  int32_t MipmapFilter;                  // 10628 SettingsFilter; UNTRUSTED range 0..15
  float TextureGamma;                    // 10632
  int32_t ForceSRGBifNoProfile;          // 10636
  int32_t AnisotropyLevel;               // 10640 UNTRUSTED: a level/count
  float BuiltInDiffuseColors[9];         // 10644 three RGB triples; no settings.xml key

  // --- Render elements (element AOV; Path and Name among the per-run fields) ---
  int32_t SaveAOV;                       // 10680
  int32_t NumChannels;                   // 10684 UNTRUSTED: 0..32, index bound of Channels
  int32_t ChannelShare;                  // 10688 SettingsChannelShare; UNTRUSTED range 0..2
  int32_t HalfPrecision;                 // 10692
  int32_t ApplyToneOperator;             // 10696
  int32_t CropOutput;                    // 10700
  AovChannel Channels[32];               // 10704 channel i at 10704 + 564 i

  // --- Tone block (element ToneOperator) ---
  ToneSettings ToneOperator;             // 28752 .. 33967: end of the stored part

  // --- Per-run fields: not stored in the scene file ---
  int32_t ImageSizeX;                    // 33968 UNTRUSTED: image width (sizes buffers)
  int32_t ImageSizeY;                    // 33972 UNTRUSTED: image height (sizes buffers)
  int32_t RegionX;                       // 33976 UNTRUSTED: region against the image; negative counts as 0
  int32_t RegionY;                       // 33980 UNTRUSTED
  int32_t RegionSizeX;                   // 33984 UNTRUSTED: below 1 whole image; overhang is cut
  int32_t RegionSizeY;                   // 33988 UNTRUSTED
  char16_t OutputPath[384];              // 33992 UNTRUSTED: may lack its terminator (all strings)
  char16_t OutputName[64];               // 34760
  char16_t HTXSavePath[384];             // 34888
  int32_t SaveJPEG;                      // 35656 first of the 27 words
  int32_t SaveTIFF;                      // 35660
  int32_t SaveEXR;                       // 35664
  int32_t SaveHTXtextures;               // 35668
  int32_t DisableSubKernels;             // 35672
  float RayDiameterScaleA;               // 35676
  float RayDiameterScaleB;               // 35680
  int32_t MaxThreads;                    // 35684 UNTRUSTED: thread count; below 1 or too many: processors
  int32_t LowPriority;                   // 35688
  int32_t NotCheckMaxThreads;            // 35692
  int32_t NoAffinityMask;                // 35696
  int32_t AffinityShift;                 // 35700 UNTRUSTED: a processor index
  int32_t LinearizeAtRendering;          // 35704
  int32_t TextureCacheSize;              // 35708 UNTRUSTED: MiB; below 1 no cache
  int32_t DataCacheSize;                 // 35712 UNTRUSTED: MiB; below 1 no cache
  int32_t PagedTextureMode;              // 35716
  int32_t PollMode;                      // 35720
  int32_t IgnoreWarnings;                // 35724
  int32_t NoCacheClear;                  // 35728
  int32_t DraftMode;                     // 35732
  int32_t SilentRender;                  // 35736
  int32_t ExportScene;                   // 35740
  int32_t ExportOnly;                    // 35744
  int32_t WriteSettingsXml;              // 35748
  int32_t WriteMaterialsXml;             // 35752
  int32_t WriteTexmapsXml;               // 35756
  int32_t PauseAfterFirstFrame;          // 35760 last of the 27 words
  char16_t Path[384];                    // 35764 AOV folder
  char16_t Name[64];                     // 36532 AOV file name
  char16_t TexturePath[384];             // 36660 folders separated by ';'
  char16_t CachePath[384];               // 37428
  char16_t ExportPath[384];              // 38196
  uint8_t Padding[4];                    // 38964 zero; no copy touches it
  void* ModuleHandle;                    // 38968 the caller's module, or null
  int32_t EnableCryptomatte;             // 38976
  int32_t StartingVolumetricMaterial;    // 38980 UNTRUSTED: a material id, -1 none (element Tracing)
};
static_assert(sizeof(void*) == 8, "ModuleHandle is a 64-bit field");

VEMO_CHECK_SIZE(RenderSettings, 38984);
// Quality
VEMO_CHECK_OFFSET(RenderSettings, MinNoise, 0);
VEMO_CHECK_OFFSET(RenderSettings, AvrNoise, 4);
VEMO_CHECK_OFFSET(RenderSettings, MaxIterations, 8);
VEMO_CHECK_OFFSET(RenderSettings, MaxTime, 12);
VEMO_CHECK_OFFSET(RenderSettings, RaysPerPixel, 16);
VEMO_CHECK_OFFSET(RenderSettings, GI2AA, 20);
VEMO_CHECK_OFFSET(RenderSettings, NumEmitterSamples, 24);
VEMO_CHECK_OFFSET(RenderSettings, EnableMotionBlur, 28);
VEMO_CHECK_OFFSET(RenderSettings, EnableDOF, 32);
VEMO_CHECK_OFFSET(RenderSettings, EnableSpectralMode, 36);
VEMO_CHECK_OFFSET(RenderSettings, EnableDisplacement, 40);
VEMO_CHECK_OFFSET(RenderSettings, EnableVolumetrics, 44);
VEMO_CHECK_OFFSET(RenderSettings, EnableFluorescence, 48);
VEMO_CHECK_OFFSET(RenderSettings, EnableCaustics, 52);
VEMO_CHECK_OFFSET(RenderSettings, ImageAdaptationParamA, 56);
VEMO_CHECK_OFFSET(RenderSettings, ImageAdaptationParamB, 60);
// Adaptation
VEMO_CHECK_OFFSET(RenderSettings, UseTimeAdaptation, 64);
VEMO_CHECK_OFFSET(RenderSettings, UseSpectrumAdaptation, 68);
VEMO_CHECK_OFFSET(RenderSettings, UseImageNoiseAdaptation, 72);
VEMO_CHECK_OFFSET(RenderSettings, PreferLights, 76);
VEMO_CHECK_OFFSET(RenderSettings, EmitterAdaptation, 80);
VEMO_CHECK_OFFSET(RenderSettings, EmitterAdaptationGB, 84);
VEMO_CHECK_OFFSET(RenderSettings, PathAdaptation, 88);
VEMO_CHECK_OFFSET(RenderSettings, PathAdaptationVolume, 92);
VEMO_CHECK_OFFSET(RenderSettings, ReservedAdaptation1, 96);
VEMO_CHECK_OFFSET(RenderSettings, NumberAdaptationPhases, 100);
VEMO_CHECK_OFFSET(RenderSettings, PathAdaptationGB, 104);
VEMO_CHECK_OFFSET(RenderSettings, PathAdaptationVolumeGB, 108);
VEMO_CHECK_OFFSET(RenderSettings, ReservedAdaptation2, 112);
VEMO_CHECK_OFFSET(RenderSettings, ImageAdaptationInterval, 116);
VEMO_CHECK_OFFSET(RenderSettings, ImageAdaptationParamC, 120);
VEMO_CHECK_OFFSET(RenderSettings, PatternDepth, 124);
// Sampling
VEMO_CHECK_OFFSET(RenderSettings, SpreadAA, 128);
VEMO_CHECK_OFFSET(RenderSettings, RayDiameter, 132);
VEMO_CHECK_OFFSET(RenderSettings, ReconstructionFilter, 136);
VEMO_CHECK_OFFSET(RenderSettings, ReconstructionFilterDiameter, 140);
VEMO_CHECK_OFFSET(RenderSettings, UseReconstructionSubKernels, 144);
VEMO_CHECK_OFFSET(RenderSettings, UseSubKernels, 148);
VEMO_CHECK_OFFSET(RenderSettings, EnableBlueNoiseTail, 152);
VEMO_CHECK_OFFSET(RenderSettings, AddChaos, 156);
VEMO_CHECK_OFFSET(RenderSettings, BestBumpFilter, 160);
VEMO_CHECK_OFFSET(RenderSettings, LockSamplingPattern, 164);
// Noise filtering
VEMO_CHECK_OFFSET(RenderSettings, NoiseFilterType, 168);
VEMO_CHECK_OFFSET(RenderSettings, NoiseReductionAmount, 172);
VEMO_CHECK_OFFSET(RenderSettings, RemoveFireFlies, 176);
VEMO_CHECK_OFFSET(RenderSettings, ClampAA, 180);
VEMO_CHECK_OFFSET(RenderSettings, ClampIndirect, 184);
VEMO_CHECK_OFFSET(RenderSettings, ClampIndirectSpecular, 188);
// Colours
VEMO_CHECK_OFFSET(RenderSettings, MinWavelenght, 192);
VEMO_CHECK_OFFSET(RenderSettings, MaxWavelenght, 196);
VEMO_CHECK_OFFSET(RenderSettings, RGBtoXYZ, 200);
VEMO_CHECK_OFFSET(RenderSettings, MaxTextureChannels, 204);
VEMO_CHECK_OFFSET(RenderSettings, TextureChannels, 208);
VEMO_CHECK_OFFSET(RenderSettings, XYZtoRGB, 2256);
VEMO_CHECK_OFFSET(RenderSettings, XYZtoRGBTable, 2260);
// Tracing
VEMO_CHECK_OFFSET(RenderSettings, Integrator, 10436);
VEMO_CHECK_OFFSET(RenderSettings, MaxDepth, 10440);
VEMO_CHECK_OFFSET(RenderSettings, RussianRouletteStartDepth, 10444);
VEMO_CHECK_OFFSET(RenderSettings, MaxEventsGI, 10448);
VEMO_CHECK_OFFSET(RenderSettings, MaxVolumetricScatter, 10452);
VEMO_CHECK_OFFSET(RenderSettings, MaxDepthSDS, 10456);
VEMO_CHECK_OFFSET(RenderSettings, CausticUseMetropolis, 10460);
VEMO_CHECK_OFFSET(RenderSettings, CausticUseParticles, 10464);
VEMO_CHECK_OFFSET(RenderSettings, CausticMaxSpecularsTotal, 10468);
VEMO_CHECK_OFFSET(RenderSettings, CausticMaxSpecularsR, 10472);
VEMO_CHECK_OFFSET(RenderSettings, CausticMaxSpecularsT, 10476);
VEMO_CHECK_OFFSET(RenderSettings, CausticMinSpecularsTotal, 10480);
VEMO_CHECK_OFFSET(RenderSettings, CausticMinSpecularsR, 10484);
VEMO_CHECK_OFFSET(RenderSettings, CausticMinSpecularsT, 10488);
VEMO_CHECK_OFFSET(RenderSettings, CausticMaxGI, 10492);
VEMO_CHECK_OFFSET(RenderSettings, CausticMaxV, 10496);
VEMO_CHECK_OFFSET(RenderSettings, CausticRate, 10500);
VEMO_CHECK_OFFSET(RenderSettings, CausticRateVol, 10504);
VEMO_CHECK_OFFSET(RenderSettings, CausticRateInd, 10508);
VEMO_CHECK_OFFSET(RenderSettings, IndirectlyVisibleCaustics, 10512);
VEMO_CHECK_OFFSET(RenderSettings, DetectHairsAndParticles, 10516);
VEMO_CHECK_OFFSET(RenderSettings, DetectDOF, 10520);
VEMO_CHECK_OFFSET(RenderSettings, DetectPureRT, 10524);
VEMO_CHECK_OFFSET(RenderSettings, LowLightThreshold, 10528);
VEMO_CHECK_OFFSET(RenderSettings, MinPointLightDiameter, 10532);
VEMO_CHECK_OFFSET(RenderSettings, PreciseRayTriangleIntersection, 10536);
VEMO_CHECK_OFFSET(RenderSettings, BspType, 10540);
VEMO_CHECK_OFFSET(RenderSettings, BetterBspQuality, 10544);
VEMO_CHECK_OFFSET(RenderSettings, UseFakedShadows, 10548);
VEMO_CHECK_OFFSET(RenderSettings, EnvironmentWeight, 10552);
VEMO_CHECK_OFFSET(RenderSettings, PreferPreciseMaterials, 10556);
VEMO_CHECK_OFFSET(RenderSettings, ForceStartingMedium, 10560);
VEMO_CHECK_OFFSET(RenderSettings, StartingMediumDependsOnPixel, 10564);
VEMO_CHECK_OFFSET(RenderSettings, DeformationIntervals, 10568);
VEMO_CHECK_OFFSET(RenderSettings, BoundingIntervalsPerFrame, 10572);
VEMO_CHECK_OFFSET(RenderSettings, BoundingEstimationSubsampling, 10576);
VEMO_CHECK_OFFSET(RenderSettings, EnlargeBoundingBox, 10580);
VEMO_CHECK_OFFSET(RenderSettings, LightBuildTolerance, 10584);
VEMO_CHECK_OFFSET(RenderSettings, SubdivisonVisiblePixels, 10588);
VEMO_CHECK_OFFSET(RenderSettings, SubdivisonBackPixels, 10592);
VEMO_CHECK_OFFSET(RenderSettings, SubdivisonSidePixels, 10596);
VEMO_CHECK_OFFSET(RenderSettings, MetricToSceneUnitsFactor, 10600);
VEMO_CHECK_OFFSET(RenderSettings, FrameNumber, 10604);
VEMO_CHECK_OFFSET(RenderSettings, FramesPerSecond, 10608);
// Textures
VEMO_CHECK_OFFSET(RenderSettings, LinearizeTextures, 10612);
VEMO_CHECK_OFFSET(RenderSettings, TextureFilter, 10616);
VEMO_CHECK_OFFSET(RenderSettings, EnableAutoMipmap, 10620);
VEMO_CHECK_OFFSET(RenderSettings, FastMipmapGenerationIfLargerThan, 10624);
VEMO_CHECK_OFFSET(RenderSettings, MipmapFilter, 10628);
VEMO_CHECK_OFFSET(RenderSettings, TextureGamma, 10632);
VEMO_CHECK_OFFSET(RenderSettings, ForceSRGBifNoProfile, 10636);
VEMO_CHECK_OFFSET(RenderSettings, AnisotropyLevel, 10640);
VEMO_CHECK_OFFSET(RenderSettings, BuiltInDiffuseColors, 10644);
// Render elements
VEMO_CHECK_OFFSET(RenderSettings, SaveAOV, 10680);
VEMO_CHECK_OFFSET(RenderSettings, NumChannels, 10684);
VEMO_CHECK_OFFSET(RenderSettings, ChannelShare, 10688);
VEMO_CHECK_OFFSET(RenderSettings, HalfPrecision, 10692);
VEMO_CHECK_OFFSET(RenderSettings, ApplyToneOperator, 10696);
VEMO_CHECK_OFFSET(RenderSettings, CropOutput, 10700);
VEMO_CHECK_OFFSET(RenderSettings, Channels, 10704);
// Tone block
VEMO_CHECK_OFFSET(RenderSettings, ToneOperator, 28752);
// Per-run fields
VEMO_CHECK_OFFSET(RenderSettings, ImageSizeX, 33968);
VEMO_CHECK_OFFSET(RenderSettings, ImageSizeY, 33972);
VEMO_CHECK_OFFSET(RenderSettings, RegionX, 33976);
VEMO_CHECK_OFFSET(RenderSettings, RegionY, 33980);
VEMO_CHECK_OFFSET(RenderSettings, RegionSizeX, 33984);
VEMO_CHECK_OFFSET(RenderSettings, RegionSizeY, 33988);
VEMO_CHECK_OFFSET(RenderSettings, OutputPath, 33992);
VEMO_CHECK_OFFSET(RenderSettings, OutputName, 34760);
VEMO_CHECK_OFFSET(RenderSettings, HTXSavePath, 34888);
VEMO_CHECK_OFFSET(RenderSettings, SaveJPEG, 35656);
VEMO_CHECK_OFFSET(RenderSettings, SaveTIFF, 35660);
VEMO_CHECK_OFFSET(RenderSettings, SaveEXR, 35664);
VEMO_CHECK_OFFSET(RenderSettings, SaveHTXtextures, 35668);
VEMO_CHECK_OFFSET(RenderSettings, DisableSubKernels, 35672);
VEMO_CHECK_OFFSET(RenderSettings, RayDiameterScaleA, 35676);
VEMO_CHECK_OFFSET(RenderSettings, RayDiameterScaleB, 35680);
VEMO_CHECK_OFFSET(RenderSettings, MaxThreads, 35684);
VEMO_CHECK_OFFSET(RenderSettings, LowPriority, 35688);
VEMO_CHECK_OFFSET(RenderSettings, NotCheckMaxThreads, 35692);
VEMO_CHECK_OFFSET(RenderSettings, NoAffinityMask, 35696);
VEMO_CHECK_OFFSET(RenderSettings, AffinityShift, 35700);
VEMO_CHECK_OFFSET(RenderSettings, LinearizeAtRendering, 35704);
VEMO_CHECK_OFFSET(RenderSettings, TextureCacheSize, 35708);
VEMO_CHECK_OFFSET(RenderSettings, DataCacheSize, 35712);
VEMO_CHECK_OFFSET(RenderSettings, PagedTextureMode, 35716);
VEMO_CHECK_OFFSET(RenderSettings, PollMode, 35720);
VEMO_CHECK_OFFSET(RenderSettings, IgnoreWarnings, 35724);
VEMO_CHECK_OFFSET(RenderSettings, NoCacheClear, 35728);
VEMO_CHECK_OFFSET(RenderSettings, DraftMode, 35732);
VEMO_CHECK_OFFSET(RenderSettings, SilentRender, 35736);
VEMO_CHECK_OFFSET(RenderSettings, ExportScene, 35740);
VEMO_CHECK_OFFSET(RenderSettings, ExportOnly, 35744);
VEMO_CHECK_OFFSET(RenderSettings, WriteSettingsXml, 35748);
VEMO_CHECK_OFFSET(RenderSettings, WriteMaterialsXml, 35752);
VEMO_CHECK_OFFSET(RenderSettings, WriteTexmapsXml, 35756);
VEMO_CHECK_OFFSET(RenderSettings, PauseAfterFirstFrame, 35760);
VEMO_CHECK_OFFSET(RenderSettings, Path, 35764);
VEMO_CHECK_OFFSET(RenderSettings, Name, 36532);
VEMO_CHECK_OFFSET(RenderSettings, TexturePath, 36660);
VEMO_CHECK_OFFSET(RenderSettings, CachePath, 37428);
VEMO_CHECK_OFFSET(RenderSettings, ExportPath, 38196);
VEMO_CHECK_OFFSET(RenderSettings, Padding, 38964);
VEMO_CHECK_OFFSET(RenderSettings, ModuleHandle, 38968);
VEMO_CHECK_OFFSET(RenderSettings, EnableCryptomatte, 38976);
VEMO_CHECK_OFFSET(RenderSettings, StartingVolumetricMaterial, 38980);

static_assert(offsetof(RenderSettings, ImageSizeX) == kRenderSettingsStoredSize,
              "the stored part ends exactly at the end of the tone block");
static_assert((offsetof(RenderSettings, PauseAfterFirstFrame) -
               offsetof(RenderSettings, SaveJPEG)) / 4 + 1 == kPerRunWordCount);

// ---------------------------------------------------------------------------
// Defaults
// ---------------------------------------------------------------------------

// Sets every byte of the record: the defaults, zero elsewhere
// (reserved words, padding, string arrays, XYZtoRGBTable).
void InitRenderSettings(RenderSettings& s);

// Sets every byte of the tone block to its defaults: identity curves, empty
// paths.
void InitToneSettings(ToneSettings& t);

// Marks all 32 segments unused: ts 1.0 and te 0.0 in each, nothing else.
void InitCurveTable32(ToneCurve& c);

// ---------------------------------------------------------------------------
// Copies: (destination, source), return the destination; they never fail and
// allocate nothing. Destination and source must not overlap.
// ---------------------------------------------------------------------------

// Bytes 0..33,967 (the stored part); the tone block through CopyToneSettings.
RenderSettings& CopyRenderSettingsFields(RenderSettings& dst, const RenderSettings& src);

// The whole tone block, 5,216 bytes, both path arrays whole.
ToneSettings& CopyToneSettings(ToneSettings& dst, const ToneSettings& src);

// The stored part, then every per-run field member by member (strings whole);
// the four padding bytes at 38,964 are never touched.
RenderSettings& CopyRenderSettings(RenderSettings& dst, const RenderSettings& src);
