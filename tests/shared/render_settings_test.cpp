// RenderSettings: layout, defaults and copies. Every check reads the record as
// raw bytes at the documented offsets, so a field at the wrong place fails
// here even if the struct's own static_asserts were wrong.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/records/RenderSettings.h"

namespace {

constexpr size_t kSize = 38984;
constexpr size_t kStored = 33968;
constexpr size_t kTone = 28752;      // tone block offset
constexpr size_t kChannels = 10704;  // channel array offset
constexpr size_t kChannelSize = 564;
constexpr size_t kPadding = 38964;

static_assert(sizeof(RenderSettings) == kSize);
static_assert(kRenderSettingsStoredSize == kStored);

// Records are big; keep them on the heap.
std::unique_ptr<RenderSettings> NewRecord(uint8_t fill) {
  auto r = std::make_unique<RenderSettings>();
  std::memset(r.get(), fill, sizeof(RenderSettings));
  return r;
}

const uint8_t* RawBytes(const void* p) { return static_cast<const uint8_t*>(p); }

uint32_t ReadU32(const void* rec, size_t off) {
  uint32_t v;
  std::memcpy(&v, RawBytes(rec) + off, 4);
  return v;
}

uint64_t ReadU64(const void* rec, size_t off) {
  uint64_t v;
  std::memcpy(&v, RawBytes(rec) + off, 8);
  return v;
}

// One expected default: a value of 1, 4 or 8 bytes at a byte offset, given as
// its bit pattern (floats by their IEEE single bits).
struct Expect {
  std::string name;
  size_t offset;
  int width;  // 1, 4 or 8 bytes
  uint64_t bits;
};

Expect I32(std::string n, size_t off, int32_t v) {
  return {std::move(n), off, 4, static_cast<uint32_t>(v)};
}
Expect F32(std::string n, size_t off, float v) {
  return {std::move(n), off, 4, std::bit_cast<uint32_t>(v)};
}
Expect Bits(std::string n, size_t off, uint32_t bits) { return {std::move(n), off, 4, bits}; }
Expect U8(std::string n, size_t off, uint8_t v) { return {std::move(n), off, 1, v}; }
Expect U64(std::string n, size_t off, uint64_t v) { return {std::move(n), off, 8, v}; }

// The default tables, with curves and channels expanded. Any
// byte not named here must be zero.
std::vector<Expect> DefaultTable() {
  std::vector<Expect> t = {
      // Quality
      F32("MinNoise", 0, 20.0f),
      F32("AvrNoise", 4, 40.0f),
      I32("MaxIterations", 8, 256),
      I32("MaxTime", 12, 0),
      I32("RaysPerPixel", 16, 1),
      I32("GI2AA", 20, 1),
      I32("NumEmitterSamples", 24, 1),
      I32("EnableMotionBlur", 28, 0),
      I32("EnableDOF", 32, 0),
      I32("EnableSpectralMode", 36, 0),
      I32("EnableDisplacement", 40, 1),
      I32("EnableVolumetrics", 44, 1),
      I32("EnableFluorescence", 48, 1),
      I32("EnableCaustics", 52, 0),
      I32("ImageAdaptationParamA", 56, 2),
      I32("ImageAdaptationParamB", 60, 4),
      // Adaptation
      I32("UseTimeAdaptation", 64, 0),
      I32("UseSpectrumAdaptation", 68, 0),
      I32("UseImageNoiseAdaptation", 72, 1),
      I32("PreferLights", 76, 1),
      I32("EmitterAdaptation", 80, 0),
      I32("EmitterAdaptationGB", 84, 0),
      I32("PathAdaptation", 88, 0),
      I32("PathAdaptationVolume", 92, 1),
      I32("ReservedAdaptation1", 96, 1),
      I32("NumberAdaptationPhases", 100, 1),
      I32("PathAdaptationGB", 104, 0),
      I32("PathAdaptationVolumeGB", 108, 0),
      I32("ReservedAdaptation2", 112, 0),
      I32("ImageAdaptationInterval", 116, 8),
      I32("ImageAdaptationParamC", 120, 5),
      I32("PatternDepth", 124, 5),
      // Sampling
      F32("SpreadAA", 128, 1.0f),
      F32("RayDiameter", 132, 1.0f),
      I32("ReconstructionFilter", 136, 0),
      F32("ReconstructionFilterDiameter", 140, 2.5f),
      I32("UseReconstructionSubKernels", 144, 0),
      I32("UseSubKernels", 148, 1),
      I32("EnableBlueNoiseTail", 152, 0),
      F32("AddChaos", 156, -0.177f),
      I32("BestBumpFilter", 160, 0),
      I32("LockSamplingPattern", 164, 0),
      // Noise filtering
      I32("NoiseFilterType", 168, 0),
      F32("NoiseReductionAmount", 172, -2.0f),
      F32("RemoveFireFlies", 176, 0.5f),
      F32("ClampAA", 180, -10.0f),
      F32("ClampIndirect", 184, 10.0f),
      F32("ClampIndirectSpecular", 188, 1.0f),
      // Colours
      F32("MinWavelenght", 192, 360.0f),
      F32("MaxWavelenght", 196, 830.0f),
      I32("RGBtoXYZ", 200, 3),
      I32("MaxTextureChannels", 204, 3),
      I32("XYZtoRGB", 2256, 0),
      // Tracing
      I32("Integrator", 10436, 0),
      I32("MaxDepth", 10440, 10),
      I32("RussianRouletteStartDepth", 10444, 10),
      I32("MaxEventsGI", 10448, 2),
      I32("MaxVolumetricScatter", 10452, 1),
      I32("MaxDepthSDS", 10456, 0),
      I32("CausticUseMetropolis", 10460, 0),
      I32("CausticUseParticles", 10464, 1),
      I32("CausticMaxSpecularsTotal", 10468, 10),
      I32("CausticMaxSpecularsR", 10472, 10),
      I32("CausticMaxSpecularsT", 10476, 10),
      I32("CausticMinSpecularsTotal", 10480, 1),
      I32("CausticMinSpecularsR", 10484, 0),
      I32("CausticMinSpecularsT", 10488, 0),
      I32("CausticMaxGI", 10492, 1),
      I32("CausticMaxV", 10496, 1),
      F32("CausticRate", 10500, 1.0f),
      F32("CausticRateVol", 10504, 1.0f),
      F32("CausticRateInd", 10508, 1.0f),
      I32("IndirectlyVisibleCaustics", 10512, 1),
      I32("DetectHairsAndParticles", 10516, 0),
      I32("DetectDOF", 10520, 0),
      I32("DetectPureRT", 10524, 0),
      F32("LowLightThreshold", 10528, 0.001f),
      F32("MinPointLightDiameter", 10532, 0.0f),
      I32("PreciseRayTriangleIntersection", 10536, 0),
      I32("BspType", 10540, 3),
      I32("BetterBspQuality", 10544, 0),
      I32("UseFakedShadows", 10548, 1),
      F32("EnvironmentWeight", 10552, 1.0f),
      I32("PreferPreciseMaterials", 10556, 0),
      I32("ForceStartingMedium", 10560, 0),
      I32("StartingMediumDependsOnPixel", 10564, 0),
      I32("DeformationIntervals", 10568, -5),
      I32("BoundingIntervalsPerFrame", 10572, -5),
      I32("BoundingEstimationSubsampling", 10576, -10),
      F32("EnlargeBoundingBox", 10580, 0.0f),
      F32("LightBuildTolerance", 10584, 0.02f),
      F32("SubdivisonVisiblePixels", 10588, 1.0f),
      F32("SubdivisonBackPixels", 10592, 25.0f),
      F32("SubdivisonSidePixels", 10596, 5.0f),
      F32("MetricToSceneUnitsFactor", 10600, 1.0f),
      I32("FrameNumber", 10604, 0),
      I32("FramesPerSecond", 10608, 1),
      // Textures
      I32("LinearizeTextures", 10612, 1),
      I32("TextureFilter", 10616, 0),
      I32("EnableAutoMipmap", 10620, 1),
      I32("FastMipmapGenerationIfLargerThan", 10624, 0),
      I32("MipmapFilter", 10628, 7),
      F32("TextureGamma", 10632, 2.2f),
      I32("ForceSRGBifNoProfile", 10636, 1),
      I32("AnisotropyLevel", 10640, 2),
      F32("BuiltInDiffuseColors[0].r", 10644, 1.0f),
      F32("BuiltInDiffuseColors[0].g", 10648, 0.0f),
      F32("BuiltInDiffuseColors[0].b", 10652, 0.0f),
      F32("BuiltInDiffuseColors[1].r", 10656, 0.0f),
      F32("BuiltInDiffuseColors[1].g", 10660, 1.0f),
      F32("BuiltInDiffuseColors[1].b", 10664, 0.0f),
      F32("BuiltInDiffuseColors[2].r", 10668, 0.0f),
      F32("BuiltInDiffuseColors[2].g", 10672, 0.0f),
      F32("BuiltInDiffuseColors[2].b", 10676, 1.0f),
      // Render elements
      I32("SaveAOV", 10680, 0),
      I32("NumChannels", 10684, 0),
      I32("ChannelShare", 10688, 0),
      I32("HalfPrecision", 10692, 0),
      I32("ApplyToneOperator", 10696, 1),
      I32("CropOutput", 10700, 1),
      // Tone block (offset 28752 + block offset)
      I32("ApplyExposure", kTone + 0, 0),
      F32("ExposureValue", kTone + 4, 0.0f),
      I32("ApplyWhiteBalanceByKelvin", kTone + 8, 0),
      F32("WhiteBalanceByKelvin", kTone + 12, 6500.0f),
      I32("ApplyGreenMagentaTint", kTone + 16, 0),
      F32("GreenMagentaTint", kTone + 20, 0.0f),
      I32("ApplyTintRGB", kTone + 24, 0),
      F32("TintRGB[0]", kTone + 28, 1.0f),
      F32("TintRGB[1]", kTone + 32, 1.0f),
      F32("TintRGB[2]", kTone + 36, 1.0f),
      I32("ApplyVignette", kTone + 40, 0),
      F32("Vignette", kTone + 44, 0.0f),
      I32("ApplyHighlightCompress", kTone + 48, 0),
      F32("HighlightCompress", kTone + 52, 0.5f),
      I32("ApplyPrimaryGain", kTone + 56, 0),
      F32("PrimaryGain", kTone + 60, 1.0f),
      I32("ApplyCausticGain", kTone + 64, 0),
      F32("CausticGain", kTone + 68, 1.0f),
      I32("ApplyGlow", kTone + 72, 0),
      F32("GlowThreshold", kTone + 76, 1.0f),
      F32("GlowSize", kTone + 80, 0.1f),
      F32("GlowScale", kTone + 84, 1.0f),
      F32("GlowChromatic", kTone + 88, 0.0f),
      I32("ApplyGlare", kTone + 92, 0),
      F32("GlareThreshold", kTone + 96, 1.0f),
      F32("GlareSize", kTone + 100, 0.05f),
      F32("GlareScale", kTone + 104, 1.0f),
      F32("GlareBlur", kTone + 108, 0.0f),
      F32("GlareChromatic", kTone + 112, 0.0f),
      I32("GlareFromCamera", kTone + 116, 1),
      I32("GlareNrays", kTone + 120, 6),
      F32("GlareAngle", kTone + 124, 0.0f),
      I32("OperatorType", kTone + 128, 0),
      F32("ReinhardFactor", kTone + 132, 5.0f),
      F32("Filmic_toeStrength", kTone + 136, 0.0f),
      F32("Filmic_toeLength", kTone + 140, 0.5f),
      F32("Filmic_shoulderStrength", kTone + 144, 0.0f),
      F32("Filmic_shoulderLength", kTone + 148, 0.5f),
      F32("Filmic_shoulderAngle", kTone + 152, 0.0f),
      F32("Filmic_gamma", kTone + 156, 1.0f),
      I32("ApplySaturation", kTone + 160, 0),
      F32("Saturation", kTone + 164, 1.0f),
      I32("ApplyGamma", kTone + 168, 0),
      F32("Gamma", kTone + 172, 2.2f),
      I32("ApplyContrast", kTone + 176, 0),
      F32("Contrast", kTone + 180, 0.0f),
      F32("ContrastPivot", kTone + 184, 0.0f),
      I32("ApplyCurvesRGB", kTone + 188, 0),
      I32("ApplyLUT", kTone + 3660, 0),
      I32("ApplySharpen", kTone + 3664, 0),
      F32("SharpenAmount", kTone + 3668, 0.5f),
      F32("SharpenRadius", kTone + 3672, 2.0f),
      F32("SharpenThreshold", kTone + 3676, 0.0f),
      U8("LUTPath[0]", kTone + 3680, 0),
      U8("ReservedTonePath[0]", kTone + 4448, 0),
      // Per-run fields
      I32("ImageSizeX", 33968, 0),
      I32("ImageSizeY", 33972, 0),
      I32("RegionX", 33976, 0),
      I32("RegionY", 33980, 0),
      I32("RegionSizeX", 33984, 0),
      I32("RegionSizeY", 33988, 0),
      U8("OutputPath[0]", 33992, 0),
      U8("OutputName[0]", 34760, 0),
      U8("HTXSavePath[0]", 34888, 0),
      I32("SaveJPEG", 35656, 1),
      I32("SaveTIFF", 35660, 0),
      I32("SaveEXR", 35664, 0),
      I32("SaveHTXtextures", 35668, 0),
      I32("DisableSubKernels", 35672, 0),
      F32("RayDiameterScaleA", 35676, 0.25f),
      F32("RayDiameterScaleB", 35680, 1.0f),
      I32("MaxThreads", 35684, 0),
      I32("LowPriority", 35688, 0),
      I32("NotCheckMaxThreads", 35692, 0),
      I32("NoAffinityMask", 35696, 0),
      I32("AffinityShift", 35700, 0),
      I32("LinearizeAtRendering", 35704, 0),
      I32("TextureCacheSize", 35708, 16384),
      I32("DataCacheSize", 35712, 8192),
      I32("PagedTextureMode", 35716, 0),
      I32("PollMode", 35720, 1),
      I32("IgnoreWarnings", 35724, 0),
      I32("NoCacheClear", 35728, 0),
      I32("DraftMode", 35732, 0),
      I32("SilentRender", 35736, 0),
      I32("ExportScene", 35740, 0),
      I32("ExportOnly", 35744, 0),
      I32("WriteSettingsXml", 35748, 1),
      I32("WriteMaterialsXml", 35752, 0),
      I32("WriteTexmapsXml", 35756, 0),
      I32("PauseAfterFirstFrame", 35760, 0),
      U8("Path[0]", 35764, 0),
      U8("Name[0]", 36532, 0),
      U8("TexturePath[0]", 36660, 0),
      U8("CachePath[0]", 37428, 0),
      U8("ExportPath[0]", 38196, 0),
      I32("Padding", kPadding, 0),
      U64("ModuleHandle", 38968, 0),
      I32("EnableCryptomatte", 38976, 0),
      I32("StartingVolumetricMaterial", 38980, -1),
  };

  // Texture-channel curves: the constant 0, bit for bit.
  for (int ch = 0; ch < 8; ++ch) {
    for (int seg = 0; seg < 8; ++seg) {
      const size_t base = 208 + 256 * ch + 32 * seg;
      const std::string n = "TextureChannels[" + std::to_string(ch) + "].seg" + std::to_string(seg);
      if (seg == 0) {
        t.push_back(Bits(n + ".ts", base + 0, 0xF149F2CAu));   // -1e30
        t.push_back(Bits(n + ".t1", base + 4, 0xF2FC6F7Cu));   // -1e31
        t.push_back(Bits(n + ".t2", base + 8, 0x7149F2CAu));   // 1e30
        t.push_back(Bits(n + ".te", base + 12, 0x7149F2CAu));  // 1e30
        for (int k = 0; k < 4; ++k) t.push_back(Bits(n + ".v" + std::to_string(k), base + 16 + 4 * k, 0));
      } else {
        t.push_back(F32(n + ".ts", base + 0, 1.0f));
        t.push_back(Bits(n + ".t1", base + 4, 0));
        t.push_back(Bits(n + ".t2", base + 8, 0));
        t.push_back(F32(n + ".te", base + 12, 0.0f));
        for (int k = 0; k < 4; ++k) t.push_back(Bits(n + ".v" + std::to_string(k), base + 16 + 4 * k, 0));
      }
    }
  }

  // The 32 channels.
  for (int c = 0; c < 32; ++c) {
    const size_t b = kChannels + kChannelSize * c;
    const std::string n = "Channels[" + std::to_string(c) + "].";
    t.push_back(I32(n + "type", b + 12, 0));
    t.push_back(I32(n + "IncludeID", b + 16, 0));
    t.push_back(I32(n + "ExcludeID", b + 20, 0));
    t.push_back(I32(n + "MaxCryptomatteSamples", b + 24, 6));
    t.push_back(U8(n + "name[0]", b + 28, 0));
    t.push_back(U8(n + "TypeLabel[0]", b + 284, 0));
    const char* flags[] = {"SeparateFile", "HalfFloat",    "Denoise",      "ChannelEnabled",
                           "ToneOperator", "Diffuse",      "Reflection",   "Transmission",
                           "Coat",         "SSS",          "Volumetric",   "Other",
                           "DiffuseDeny",  "ReflectionDeny", "TransmissionDeny", "CoatDeny",
                           "SSSDeny",      "VolumetricDeny", "OtherDeny",  "PrimaryPass",
                           "CausticPass"};
    const uint8_t values[] = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1};
    for (int f = 0; f < 21; ++f) t.push_back(U8(n + flags[f], b + 540 + f, values[f]));
  }

  // Tone curves: identity segment 0, segments 1..31 unused, 33 integers 0.
  const char* curves[] = {"CurveSplineR", "CurveSplineG", "CurveSplineB"};
  const size_t curveOff[] = {192, 1348, 2504};
  for (int c = 0; c < 3; ++c) {
    const size_t base = kTone + curveOff[c];
    for (int seg = 0; seg < 32; ++seg) {
      const size_t s = base + 32 * seg;
      const std::string n = std::string(curves[c]) + ".seg" + std::to_string(seg);
      if (seg == 0) {
        const float id[8] = {0, 0, 1, 1, 0, 0, 1, 1};
        const char* k[8] = {"ts", "t1", "t2", "te", "vs", "v1", "v2", "ve"};
        for (int i = 0; i < 8; ++i) t.push_back(F32(n + "." + k[i], s + 4 * i, id[i]));
      } else {
        t.push_back(F32(n + ".ts", s, 1.0f));
        t.push_back(F32(n + ".te", s + 12, 0.0f));
      }
    }
    for (int i = 0; i < 33; ++i)
      t.push_back(I32(std::string(curves[c]) + ".Integers[" + std::to_string(i) + "]", base + 1024 + 4 * i, 0));
  }
  return t;
}

// The expected byte image: every table entry written at its offset, zero
// everywhere else.
std::vector<uint8_t> ExpectedImage() {
  std::vector<uint8_t> img(kSize, 0);
  for (const Expect& e : DefaultTable()) {
    EXPECT_LE(e.offset + e.width, kSize) << e.name;
    std::memcpy(img.data() + e.offset, &e.bits, e.width);  // little-endian
  }
  return img;
}

uint64_t ReadAt(const void* rec, const Expect& e) {
  switch (e.width) {
    case 1: return RawBytes(rec)[e.offset];
    case 4: return ReadU32(rec, e.offset);
    default: return ReadU64(rec, e.offset);
  }
}

TEST(RenderSettings, Sizes) {
  EXPECT_EQ(sizeof(RenderSettings), 38984u);
  EXPECT_EQ(sizeof(ToneSettings), 5216u);
  EXPECT_EQ(sizeof(ToneCurve), 1156u);
  EXPECT_EQ(sizeof(AovChannel), 564u);
  EXPECT_EQ(sizeof(XYZtoRGBEntry), 16u);
  EXPECT_EQ(kRenderSettingsStoredSize, 33968u);
  EXPECT_EQ(kAovChannelCount, 32);
  EXPECT_EQ(kTextureChannelCount, 8);
  EXPECT_EQ(kXYZtoRGBTableEntries, 511);
  EXPECT_EQ(kSettingsPathLength, 384);
  EXPECT_EQ(kSettingsNameLength, 64);
  EXPECT_TRUE(std::is_standard_layout_v<RenderSettings>);
  EXPECT_TRUE(std::is_trivially_copyable_v<RenderSettings>);
}

TEST(RenderSettings, EnumValues) {
  EXPECT_EQ(SettingsFilter::BOX, 0);
  EXPECT_EQ(SettingsFilter::LANCZOS4, 7);
  EXPECT_EQ(SettingsFilter::GAUSSIAN_BLACKMAN, 11);
  EXPECT_EQ(SettingsFilter::SOFTBELL, 15);
  EXPECT_EQ(SettingsNoiseFilterType::NVIDIA, 5);
  EXPECT_EQ(SettingsRGBtoXYZ::HTSS7, 3);
  EXPECT_EQ(SettingsXYZtoRGB::file, 2);
  EXPECT_EQ(SettingsIntegrator::VCM, 2);
  EXPECT_EQ(SettingsBspType::FAST, 3);
  EXPECT_EQ(SettingsBetterBspQuality::GOOD, 1);
  EXPECT_EQ(SettingsTextureFilter::BSPLINE, 3);
  EXPECT_EQ(SettingsChannelShare::SEPARATE, 2);
  EXPECT_EQ(AovChannelType::TEX0, 11);
  EXPECT_EQ(AovChannelType::TEX7, 18);
  EXPECT_EQ(AovChannelType::CRYPTO_MATERIAL, 24);
  EXPECT_EQ(ToneOperatorType::DISABLED, 4);
}

TEST(RenderSettings, DefaultsByOffset) {
  auto s = NewRecord(0xAB);
  InitRenderSettings(*s);
  for (const Expect& e : DefaultTable())
    EXPECT_EQ(ReadAt(s.get(), e), e.bits) << e.name << " at offset " << e.offset;
}

TEST(RenderSettings, DefaultsWholeImage) {
  // Every byte not in the table must be zero: reserved words, padding, the
  // colour-matching table, the channel strings and reserved bytes, every
  // string array.
  auto s = NewRecord(0xAB);
  InitRenderSettings(*s);
  const std::vector<uint8_t> img = ExpectedImage();
  size_t mismatches = 0;
  for (size_t i = 0; i < kSize; ++i) {
    if (RawBytes(s.get())[i] != img[i]) {
      if (++mismatches <= 10)
        ADD_FAILURE() << "byte " << i << " is " << int(RawBytes(s.get())[i]) << ", expected " << int(img[i]);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(RenderSettings, EdgeCasesThroughMembers) {
  auto s = NewRecord(0xAB);
  InitRenderSettings(*s);
  EXPECT_EQ(s->MaxIterations, 256);
  EXPECT_EQ(s->MipmapFilter, SettingsFilter::LANCZOS4);
  EXPECT_EQ(s->RGBtoXYZ, SettingsRGBtoXYZ::HTSS7);
  EXPECT_EQ(s->TextureCacheSize, 16384);
  EXPECT_EQ(s->StartingVolumetricMaterial, -1);
  EXPECT_EQ(s->ModuleHandle, nullptr);
  const float rgb[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(s->BuiltInDiffuseColors[i], rgb[i]) << i;
  for (int c = 0; c < kAovChannelCount; ++c) {
    const AovChannel& ch = s->Channels[c];
    EXPECT_EQ(ch.MaxCryptomatteSamples, 6) << c;
    EXPECT_EQ(ch.ChannelEnabled, 1) << c;
    EXPECT_EQ(ch.type, AovChannelType::XYZ) << c;
    EXPECT_EQ(ch.name[0], u'\0') << c;
    EXPECT_EQ(ch.TypeLabel[0], u'\0') << c;
  }
  // Every string array is empty, all of its units zero.
  auto allZero = [](const char16_t* p, int n) {
    for (int i = 0; i < n; ++i)
      if (p[i] != 0) return false;
    return true;
  };
  EXPECT_TRUE(allZero(s->ToneOperator.LUTPath, 384));
  EXPECT_TRUE(allZero(s->ToneOperator.ReservedTonePath, 384));
  EXPECT_TRUE(allZero(s->OutputPath, 384));
  EXPECT_TRUE(allZero(s->OutputName, 64));
  EXPECT_TRUE(allZero(s->HTXSavePath, 384));
  EXPECT_TRUE(allZero(s->Path, 384));
  EXPECT_TRUE(allZero(s->Name, 64));
  EXPECT_TRUE(allZero(s->TexturePath, 384));
  EXPECT_TRUE(allZero(s->CachePath, 384));
  EXPECT_TRUE(allZero(s->ExportPath, 384));
  for (int c = 0; c < kAovChannelCount; ++c) {
    EXPECT_TRUE(allZero(s->Channels[c].name, 128)) << c;
    EXPECT_TRUE(allZero(s->Channels[c].TypeLabel, 128)) << c;
  }
}

TEST(RenderSettings, InitSetsEveryByte) {
  // No byte of the 0xAB garbage survives (no default contains the byte 0xAB),
  // and the result does not depend on what the record held before.
  auto a = NewRecord(0xAB);
  auto b = NewRecord(0x00);
  auto c = NewRecord(0xFF);
  InitRenderSettings(*a);
  InitRenderSettings(*b);
  InitRenderSettings(*c);
  for (size_t i = 0; i < kSize; ++i) ASSERT_NE(RawBytes(a.get())[i], 0xAB) << "byte " << i << " left unset";
  EXPECT_EQ(std::memcmp(a.get(), b.get(), kSize), 0);
  EXPECT_EQ(std::memcmp(a.get(), c.get(), kSize), 0);
}

TEST(RenderSettings, InitToneSettingsSetsEveryByte) {
  auto s = NewRecord(0x00);
  InitRenderSettings(*s);
  ToneSettings t;
  std::memset(&t, 0xAB, sizeof(t));
  InitToneSettings(t);
  EXPECT_EQ(std::memcmp(&t, &s->ToneOperator, sizeof(t)), 0);
}

TEST(RenderSettings, InitCurveTable32TouchesOnlyTsTe) {
  ToneCurve c;
  std::memset(&c, 0xAB, sizeof(c));
  InitCurveTable32(c);
  for (int i = 0; i < 32; ++i) {
    const uint8_t* seg = RawBytes(&c) + 32 * i;
    EXPECT_EQ(ReadU32(seg, 0), 0x3F800000u) << i;   // ts 1.0
    EXPECT_EQ(ReadU32(seg, 12), 0x00000000u) << i;  // te 0.0
    for (size_t off : {4u, 8u, 16u, 20u, 24u, 28u}) EXPECT_EQ(ReadU32(seg, off), 0xABABABABu) << i;
  }
  for (size_t i = 1024; i < sizeof(c); ++i) EXPECT_EQ(RawBytes(&c)[i], 0xAB) << i;
}

// Distinct byte patterns for source and destination.
void FillPattern(void* p, size_t n, uint32_t seed) {
  uint8_t* b = static_cast<uint8_t*>(p);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
}

TEST(RenderSettings, CopyFieldsCopiesExactlyTheStoredPart) {
  auto src = NewRecord(0);
  auto dst = NewRecord(0);
  FillPattern(src.get(), kSize, 1);
  FillPattern(dst.get(), kSize, 2);
  std::vector<uint8_t> before(RawBytes(dst.get()), RawBytes(dst.get()) + kSize);
  RenderSettings& r = CopyRenderSettingsFields(*dst, *src);
  EXPECT_EQ(&r, dst.get());
  EXPECT_EQ(std::memcmp(dst.get(), src.get(), kStored), 0);
  EXPECT_EQ(std::memcmp(RawBytes(dst.get()) + kStored, before.data() + kStored, kSize - kStored), 0);
  // Also byte by byte so that a failure names the first wrong byte.
  for (size_t i = 0; i < kSize; ++i) {
    const uint8_t want = i < kStored ? RawBytes(src.get())[i] : before[i];
    ASSERT_EQ(RawBytes(dst.get())[i], want) << "byte " << i;
  }
}

TEST(RenderSettings, CopyCopiesAllButThePadding) {
  auto src = NewRecord(0);
  auto dst = NewRecord(0);
  FillPattern(src.get(), kSize, 3);
  FillPattern(dst.get(), kSize, 4);
  std::vector<uint8_t> before(RawBytes(dst.get()), RawBytes(dst.get()) + kSize);
  RenderSettings& r = CopyRenderSettings(*dst, *src);
  EXPECT_EQ(&r, dst.get());
  for (size_t i = 0; i < kSize; ++i) {
    const bool padding = i >= kPadding && i < kPadding + 4;
    const uint8_t want = padding ? before[i] : RawBytes(src.get())[i];
    ASSERT_EQ(RawBytes(dst.get())[i], want) << "byte " << i;
  }
}

TEST(RenderSettings, CopyReproducesCharactersAfterTheTerminator) {
  auto src = NewRecord(0);
  auto dst = NewRecord(0);
  InitRenderSettings(*src);
  InitRenderSettings(*dst);
  auto put = [](char16_t* p, int n) {
    p[0] = u'a';
    p[1] = u'b';
    p[2] = u'\0';
    for (int i = 3; i < n; ++i) p[i] = static_cast<char16_t>(0x4E00 + i);  // after the terminator
  };
  put(src->OutputPath, 384);
  put(src->OutputName, 64);
  put(src->HTXSavePath, 384);
  put(src->Path, 384);
  put(src->Name, 64);
  put(src->TexturePath, 384);
  put(src->CachePath, 384);
  put(src->ExportPath, 384);
  put(src->ToneOperator.LUTPath, 384);
  put(src->ToneOperator.ReservedTonePath, 384);
  put(src->Channels[0].name, 128);
  put(src->Channels[31].TypeLabel, 128);
  CopyRenderSettings(*dst, *src);
  EXPECT_EQ(std::memcmp(dst->OutputPath, src->OutputPath, sizeof(src->OutputPath)), 0);
  EXPECT_EQ(std::memcmp(dst->OutputName, src->OutputName, sizeof(src->OutputName)), 0);
  EXPECT_EQ(std::memcmp(dst->HTXSavePath, src->HTXSavePath, sizeof(src->HTXSavePath)), 0);
  EXPECT_EQ(std::memcmp(dst->Path, src->Path, sizeof(src->Path)), 0);
  EXPECT_EQ(std::memcmp(dst->Name, src->Name, sizeof(src->Name)), 0);
  EXPECT_EQ(std::memcmp(dst->TexturePath, src->TexturePath, sizeof(src->TexturePath)), 0);
  EXPECT_EQ(std::memcmp(dst->CachePath, src->CachePath, sizeof(src->CachePath)), 0);
  EXPECT_EQ(std::memcmp(dst->ExportPath, src->ExportPath, sizeof(src->ExportPath)), 0);
  EXPECT_EQ(std::memcmp(dst->ToneOperator.LUTPath, src->ToneOperator.LUTPath, 768), 0);
  EXPECT_EQ(std::memcmp(dst->ToneOperator.ReservedTonePath, src->ToneOperator.ReservedTonePath, 768), 0);
  EXPECT_EQ(std::memcmp(dst->Channels[0].name, src->Channels[0].name, 256), 0);
  EXPECT_EQ(std::memcmp(dst->Channels[31].TypeLabel, src->Channels[31].TypeLabel, 256), 0);
  EXPECT_EQ(dst->ExportPath[383], static_cast<char16_t>(0x4E00 + 383));
  EXPECT_EQ(std::memcmp(dst.get(), src.get(), kPadding), 0);
}

TEST(RenderSettings, CopyToneSettingsCopiesTheWholeBlock) {
  ToneSettings src, dst;
  FillPattern(&src, sizeof(src), 5);
  FillPattern(&dst, sizeof(dst), 6);
  ToneSettings& r = CopyToneSettings(dst, src);
  EXPECT_EQ(&r, &dst);
  EXPECT_EQ(std::memcmp(&dst, &src, sizeof(src)), 0);
  // The 33 integers of each curve and both path arrays whole.
  for (const ToneCurve* c : {&dst.CurveSplineR, &dst.CurveSplineG, &dst.CurveSplineB}) {
    const ToneCurve& s = c == &dst.CurveSplineR   ? src.CurveSplineR
                         : c == &dst.CurveSplineG ? src.CurveSplineG
                                                  : src.CurveSplineB;
    for (int i = 0; i < 33; ++i) EXPECT_EQ(c->Integers[i], s.Integers[i]) << i;
  }
  EXPECT_EQ(std::memcmp(dst.LUTPath, src.LUTPath, sizeof(src.LUTPath)), 0);
  EXPECT_EQ(std::memcmp(dst.ReservedTonePath, src.ReservedTonePath, sizeof(src.ReservedTonePath)), 0);
}

TEST(RenderSettings, CopyToneSettingsStaysInsideTheBlock) {
  // The scheduler copies a tone block into its settings copy while a render
  // runs: nothing around the block changes.
  auto rec = NewRecord(0);
  FillPattern(rec.get(), kSize, 7);
  std::vector<uint8_t> before(RawBytes(rec.get()), RawBytes(rec.get()) + kSize);
  ToneSettings src;
  FillPattern(&src, sizeof(src), 8);
  CopyToneSettings(rec->ToneOperator, src);
  EXPECT_EQ(std::memcmp(rec.get(), before.data(), kTone), 0);
  EXPECT_EQ(std::memcmp(RawBytes(rec.get()) + kTone, &src, sizeof(src)), 0);
  EXPECT_EQ(std::memcmp(RawBytes(rec.get()) + kStored, before.data() + kStored, kSize - kStored), 0);
}

TEST(RenderSettings, LoadedStoredPartKeepsPerRunFields) {
  // The loader's pattern: the caller's record copied, then the
  // stored part of the file copied over it keeps the caller's per-run fields.
  auto caller = NewRecord(0);
  InitRenderSettings(*caller);
  caller->ImageSizeX = 640;
  caller->ImageSizeY = 480;
  caller->MaxThreads = 3;
  caller->ExportScene = 1;
  caller->OutputPath[0] = u'o';
  auto loaded = NewRecord(0);
  InitRenderSettings(*loaded);
  loaded->MaxIterations = 17;
  loaded->ToneOperator.Gamma = 1.8f;
  auto copy = NewRecord(0);
  CopyRenderSettings(*copy, *caller);
  CopyRenderSettingsFields(*copy, *loaded);
  EXPECT_EQ(copy->MaxIterations, 17);
  EXPECT_EQ(copy->ToneOperator.Gamma, 1.8f);
  EXPECT_EQ(copy->ImageSizeX, 640);
  EXPECT_EQ(copy->ImageSizeY, 480);
  EXPECT_EQ(copy->MaxThreads, 3);
  EXPECT_EQ(copy->ExportScene, 1);
  EXPECT_EQ(copy->OutputPath[0], u'o');
}

}  // namespace
