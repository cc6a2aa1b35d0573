#include "shared/records/RenderSettings.h"

#include <cstring>

namespace {

template <class T, size_t N>
void ClearArray(T (&a)[N]) {
  std::memset(a, 0, sizeof(a));
}

template <class T, size_t N>
void CopyArray(T (&dst)[N], const T (&src)[N]) {
  std::memcpy(dst, src, sizeof(dst));
}

void CopyToneCurve(ToneCurve& dst, const ToneCurve& src) {
  CopyArray(dst.Segments, src.Segments);  // 32 segments
  CopyArray(dst.Integers, src.Integers);  // then the 33 integers
}

// Segment 0 of a tone curve's identity default: the line from (0,0) to (1,1).
void SetIdentitySegment(CurveSegment& s) {
  s.ts = 0.0f;
  s.t1 = 0.0f;
  s.t2 = 1.0f;
  s.te = 1.0f;
  s.vs = 0.0f;
  s.v1 = 0.0f;
  s.v2 = 1.0f;
  s.ve = 1.0f;
}

void InitAovChannel(AovChannel& c) {
  std::memset(&c, 0, sizeof(c));
  c.MaxCryptomatteSamples = 6;
  c.Denoise = 1;
  c.ChannelEnabled = 1;
  c.ToneOperator = 1;
  c.Diffuse = 1;
  c.Reflection = 1;
  c.Transmission = 1;
  c.Coat = 1;
  c.SSS = 1;
  c.Volumetric = 1;
  c.Other = 1;
  c.PrimaryPass = 1;
  c.CausticPass = 1;
}

}  // namespace

void InitCurveTable32(ToneCurve& c) {
  for (CurveSegment& s : c.Segments) MarkSegmentUnused(s);
}

void InitToneSettings(ToneSettings& t) {
  // Zero the three curve tables with their integers and both path arrays.
  std::memset(&t.CurveSplineR, 0, sizeof(t.CurveSplineR));
  std::memset(&t.CurveSplineG, 0, sizeof(t.CurveSplineG));
  std::memset(&t.CurveSplineB, 0, sizeof(t.CurveSplineB));
  ClearArray(t.LUTPath);
  ClearArray(t.ReservedTonePath);

  // Scalar defaults.
  t.ApplyExposure = 0;
  t.ExposureValue = 0.0f;
  t.ApplyWhiteBalanceByKelvin = 0;
  t.WhiteBalanceByKelvin = 6500.0f;
  t.ApplyGreenMagentaTint = 0;
  t.GreenMagentaTint = 0.0f;
  t.ApplyTintRGB = 0;
  t.TintRGB[0] = 1.0f;
  t.TintRGB[1] = 1.0f;
  t.TintRGB[2] = 1.0f;
  t.ApplyVignette = 0;
  t.Vignette = 0.0f;
  t.ApplyHighlightCompress = 0;
  t.HighlightCompress = 0.5f;
  t.ApplyPrimaryGain = 0;
  t.PrimaryGain = 1.0f;
  t.ApplyCausticGain = 0;
  t.CausticGain = 1.0f;
  t.ApplyGlow = 0;
  t.GlowThreshold = 1.0f;
  t.GlowSize = 0.1f;
  t.GlowScale = 1.0f;
  t.GlowChromatic = 0.0f;
  t.ApplyGlare = 0;
  t.GlareThreshold = 1.0f;
  t.GlareSize = 0.05f;
  t.GlareScale = 1.0f;
  t.GlareBlur = 0.0f;
  t.GlareChromatic = 0.0f;
  t.GlareFromCamera = 1;
  t.GlareNrays = 6;
  t.GlareAngle = 0.0f;
  t.OperatorType = ToneOperatorType::EDITOR;
  t.ReinhardFactor = 5.0f;
  t.Filmic_toeStrength = 0.0f;
  t.Filmic_toeLength = 0.5f;
  t.Filmic_shoulderStrength = 0.0f;
  t.Filmic_shoulderLength = 0.5f;
  t.Filmic_shoulderAngle = 0.0f;
  t.Filmic_gamma = 1.0f;
  t.ApplySaturation = 0;
  t.Saturation = 1.0f;
  t.ApplyGamma = 0;
  t.Gamma = 2.2f;
  t.ApplyContrast = 0;
  t.Contrast = 0.0f;
  t.ContrastPivot = 0.0f;
  t.ApplyCurvesRGB = 0;
  t.ApplyLUT = 0;
  t.ApplySharpen = 0;
  t.SharpenAmount = 0.5f;
  t.SharpenRadius = 2.0f;
  t.SharpenThreshold = 0.0f;

  // All segments unused, then segment 0 the identity line.
  InitCurveTable32(t.CurveSplineR);
  InitCurveTable32(t.CurveSplineG);
  InitCurveTable32(t.CurveSplineB);
  SetIdentitySegment(t.CurveSplineR.Segments[0]);
  SetIdentitySegment(t.CurveSplineG.Segments[0]);
  SetIdentitySegment(t.CurveSplineB.Segments[0]);
}

void InitRenderSettings(RenderSettings& s) {
  // 1. Zero the texture-channel curves, the colour-matching table, the channel
  //    array together with the tone block and the image size and region, and
  //    every string array.
  ClearArray(s.TextureChannels);
  ClearArray(s.XYZtoRGBTable);
  ClearRecordBytes(s, offsetof(RenderSettings, Channels), offsetof(RenderSettings, OutputPath));
  ClearArray(s.OutputPath);
  ClearArray(s.OutputName);
  ClearArray(s.HTXSavePath);
  ClearArray(s.Path);
  ClearArray(s.Name);
  ClearArray(s.TexturePath);
  ClearArray(s.CachePath);
  ClearArray(s.ExportPath);

  // 2. Scalar defaults (every scalar, zero ones included, so that every byte
  //    of the record is set).
  // Quality
  s.MinNoise = 20.0f;
  s.AvrNoise = 40.0f;
  s.MaxIterations = 256;
  s.MaxTime = 0;
  s.RaysPerPixel = 1;
  s.GI2AA = 1;
  s.NumEmitterSamples = 1;
  s.EnableMotionBlur = 0;
  s.EnableDOF = 0;
  s.EnableSpectralMode = 0;
  s.EnableDisplacement = 1;
  s.EnableVolumetrics = 1;
  s.EnableFluorescence = 1;
  s.EnableCaustics = 0;
  s.ImageAdaptationParamA = 2;
  s.ImageAdaptationParamB = 4;
  // Adaptation
  s.UseTimeAdaptation = 0;
  s.UseSpectrumAdaptation = 0;
  s.UseImageNoiseAdaptation = 1;
  s.PreferLights = 1;
  s.EmitterAdaptation = 0;
  s.EmitterAdaptationGB = 0;
  s.PathAdaptation = 0;
  s.PathAdaptationVolume = 1;
  s.ReservedAdaptation1 = 1;
  s.NumberAdaptationPhases = 1;
  s.PathAdaptationGB = 0;
  s.PathAdaptationVolumeGB = 0;
  s.ReservedAdaptation2 = 0;
  s.ImageAdaptationInterval = 8;
  s.ImageAdaptationParamC = 5;
  s.PatternDepth = 5;
  // Sampling
  s.SpreadAA = 1.0f;
  s.RayDiameter = 1.0f;
  s.ReconstructionFilter = SettingsFilter::BOX;
  s.ReconstructionFilterDiameter = 2.5f;
  s.UseReconstructionSubKernels = 0;
  s.UseSubKernels = 1;
  s.EnableBlueNoiseTail = 0;
  s.AddChaos = -0.177f;
  s.BestBumpFilter = 0;
  s.LockSamplingPattern = 0;
  // Noise filtering
  s.NoiseFilterType = SettingsNoiseFilterType::INTEL;
  s.NoiseReductionAmount = -2.0f;
  s.RemoveFireFlies = 0.5f;
  s.ClampAA = -10.0f;
  s.ClampIndirect = 10.0f;
  s.ClampIndirectSpecular = 1.0f;
  // Colours
  s.MinWavelenght = 360.0f;
  s.MaxWavelenght = 830.0f;
  s.RGBtoXYZ = SettingsRGBtoXYZ::HTSS7;
  s.MaxTextureChannels = 3;
  s.XYZtoRGB = SettingsXYZtoRGB::CIE1931;
  // Tracing
  s.Integrator = SettingsIntegrator::PT;
  s.MaxDepth = 10;
  s.RussianRouletteStartDepth = 10;
  s.MaxEventsGI = 2;
  s.MaxVolumetricScatter = 1;
  s.MaxDepthSDS = 0;
  s.CausticUseMetropolis = 0;
  s.CausticUseParticles = 1;
  s.CausticMaxSpecularsTotal = 10;
  s.CausticMaxSpecularsR = 10;
  s.CausticMaxSpecularsT = 10;
  s.CausticMinSpecularsTotal = 1;
  s.CausticMinSpecularsR = 0;
  s.CausticMinSpecularsT = 0;
  s.CausticMaxGI = 1;
  s.CausticMaxV = 1;
  s.CausticRate = 1.0f;
  s.CausticRateVol = 1.0f;
  s.CausticRateInd = 1.0f;
  s.IndirectlyVisibleCaustics = 1;
  s.DetectHairsAndParticles = 0;
  s.DetectDOF = 0;
  s.DetectPureRT = 0;
  s.LowLightThreshold = 0.001f;
  s.MinPointLightDiameter = 0.0f;
  s.PreciseRayTriangleIntersection = 0;
  s.BspType = SettingsBspType::FAST;
  s.BetterBspQuality = SettingsBetterBspQuality::BASE;
  s.UseFakedShadows = 1;
  s.EnvironmentWeight = 1.0f;
  s.PreferPreciseMaterials = 0;
  s.ForceStartingMedium = 0;
  s.StartingMediumDependsOnPixel = 0;
  s.DeformationIntervals = -5;
  s.BoundingIntervalsPerFrame = -5;
  s.BoundingEstimationSubsampling = -10;
  s.EnlargeBoundingBox = 0.0f;
  s.LightBuildTolerance = 0.02f;
  s.SubdivisonVisiblePixels = 1.0f;
  s.SubdivisonBackPixels = 25.0f;
  s.SubdivisonSidePixels = 5.0f;
  s.MetricToSceneUnitsFactor = 1.0f;
  s.FrameNumber = 0;
  s.FramesPerSecond = 1;
  // Textures
  s.LinearizeTextures = 1;
  s.TextureFilter = SettingsTextureFilter::BILINEAR;
  s.EnableAutoMipmap = 1;
  s.FastMipmapGenerationIfLargerThan = 0;
  s.MipmapFilter = SettingsFilter::LANCZOS4;
  s.TextureGamma = 2.2f;
  s.ForceSRGBifNoProfile = 1;
  s.AnisotropyLevel = 2;
  static constexpr float kBuiltInDiffuse[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::memcpy(s.BuiltInDiffuseColors, kBuiltInDiffuse, sizeof(s.BuiltInDiffuseColors));
  // Render elements
  s.SaveAOV = 0;
  s.NumChannels = 0;
  s.ChannelShare = SettingsChannelShare::AUTO;
  s.HalfPrecision = 0;
  s.ApplyToneOperator = 1;
  s.CropOutput = 1;
  // Per-run fields (image size and region were cleared above)
  s.SaveJPEG = 1;
  s.SaveTIFF = 0;
  s.SaveEXR = 0;
  s.SaveHTXtextures = 0;
  s.DisableSubKernels = 0;
  s.RayDiameterScaleA = 0.25f;
  s.RayDiameterScaleB = 1.0f;
  s.MaxThreads = 0;
  s.LowPriority = 0;
  s.NotCheckMaxThreads = 0;
  s.NoAffinityMask = 0;
  s.AffinityShift = 0;
  s.LinearizeAtRendering = 0;
  s.TextureCacheSize = 16384;
  s.DataCacheSize = 8192;
  s.PagedTextureMode = 0;
  s.PollMode = 1;
  s.IgnoreWarnings = 0;
  s.NoCacheClear = 0;
  s.DraftMode = 0;
  s.SilentRender = 0;
  s.ExportScene = 0;
  s.ExportOnly = 0;
  s.WriteSettingsXml = 1;
  s.WriteMaterialsXml = 0;
  s.WriteTexmapsXml = 0;
  s.PauseAfterFirstFrame = 0;
  ClearArray(s.Padding);
  s.ModuleHandle = nullptr;
  s.EnableCryptomatte = 0;
  s.StartingVolumetricMaterial = -1;

  // 3. Each texture-channel curve: the constant 0.
  for (SplineCurve& c : s.TextureChannels) InitConstantCurve(c, 0.0f);

  // 4. Each of the 32 channels: cleared, then its defaults.
  for (AovChannel& c : s.Channels) InitAovChannel(c);

  // 5. The tone block.
  InitToneSettings(s.ToneOperator);
}

ToneSettings& CopyToneSettings(ToneSettings& dst, const ToneSettings& src) {
  // ApplyExposure .. ApplyCurvesRGB
  CopyRecordBytes(dst, src, offsetof(ToneSettings, ApplyExposure), offsetof(ToneSettings, CurveSplineR));
  CopyToneCurve(dst.CurveSplineR, src.CurveSplineR);
  CopyToneCurve(dst.CurveSplineG, src.CurveSplineG);
  CopyToneCurve(dst.CurveSplineB, src.CurveSplineB);
  // ApplyLUT .. SharpenThreshold
  CopyRecordBytes(dst, src, offsetof(ToneSettings, ApplyLUT), offsetof(ToneSettings, LUTPath));
  CopyArray(dst.LUTPath, src.LUTPath);
  CopyArray(dst.ReservedTonePath, src.ReservedTonePath);
  return dst;
}

RenderSettings& CopyRenderSettingsFields(RenderSettings& dst, const RenderSettings& src) {
  // Quality to colours, up to the texture-channel curves.
  CopyRecordBytes(dst, src, 0, offsetof(RenderSettings, TextureChannels));
  for (int i = 0; i < kTextureChannelCount; ++i)
    CopySplineCurve(dst.TextureChannels[i], src.TextureChannels[i]);
  dst.XYZtoRGB = src.XYZtoRGB;
  CopyArray(dst.XYZtoRGBTable, src.XYZtoRGBTable);
  // Tracing, textures and the render-element section.
  CopyRecordBytes(dst, src, offsetof(RenderSettings, Integrator), offsetof(RenderSettings, Channels));
  // The 32 channels, their 3 padding bytes included.
  CopyArray(dst.Channels, src.Channels);
  CopyToneSettings(dst.ToneOperator, src.ToneOperator);
  return dst;
}

RenderSettings& CopyRenderSettings(RenderSettings& dst, const RenderSettings& src) {
  CopyRenderSettingsFields(dst, src);
  // The six words ImageSizeX .. RegionSizeY.
  CopyRecordBytes(dst, src, offsetof(RenderSettings, ImageSizeX), offsetof(RenderSettings, OutputPath));
  CopyArray(dst.OutputPath, src.OutputPath);
  CopyArray(dst.OutputName, src.OutputName);
  CopyArray(dst.HTXSavePath, src.HTXSavePath);
  // The 27 words SaveJPEG .. PauseAfterFirstFrame.
  CopyRecordBytes(dst, src, offsetof(RenderSettings, SaveJPEG), offsetof(RenderSettings, Path));
  CopyArray(dst.Path, src.Path);
  CopyArray(dst.Name, src.Name);
  CopyArray(dst.TexturePath, src.TexturePath);
  CopyArray(dst.CachePath, src.CachePath);
  CopyArray(dst.ExportPath, src.ExportPath);
  // Padding at 38,964 is not copied.
  dst.ModuleHandle = src.ModuleHandle;
  dst.EnableCryptomatte = src.EnableCryptomatte;
  dst.StartingVolumetricMaterial = src.StartingVolumetricMaterial;
  return dst;
}
