#include "VemoTracer/film/PostProcess.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/core/VemoBaseLog.h"
#include "VemoTracer/film/CubeLUT.h"
#include "VemoTracer/film/FilmicCurve.h"
#include "VemoTracer/materials/Blackbody.h"
#include "shared/memory/Pool.h"
#include "shared/records/RenderSettings.h"

namespace {

constexpr float kPi = 3.14159265358979f;

void Set4(float* v, float a, float b, float c, float d) {
  v[0] = a, v[1] = b, v[2] = c, v[3] = d;
}

// Red and blue widths of a glow or glare spread; green stays 1.
void ChromaticFactors(float chromatic, float* red, float* blue) {
  if (!(chromatic == chromatic)) chromatic = 0.0f;
  chromatic = std::clamp(chromatic, -kMaxChromaticSpread, kMaxChromaticSpread);
  const float c = 1.0f / (1.0f - std::fabs(chromatic) * 0.5f);
  *red = chromatic > 0.0f ? c : 1.0f / c;
  *blue = chromatic < 0.0f ? c : 1.0f / c;
}

void ReorderCurve(const ToneCurve& in, float (*out)[8]) {
  for (int s = 0; s < 32; ++s) {
    const CurveSegment& g = in.Segments[s];
    // Settings: x of P0..P3 then y of P0..P3; block: P0, P2, P1, P3 pairs.
    const float v[8] = {g.ts, g.vs, g.t2, g.v2, g.t1, g.v1, g.te, g.ve};
    std::memcpy(out[s], v, sizeof v);
  }
}

void ReportLutError(const char16_t* path, bool memory) {
  auto* rec = gVemoLog.Error()->AppendText(u"Error loading LUT file ")->AppendText(path);
  rec->AppendText(memory ? u"\nMemory allocation fail!\n" : u"\n")->End();
}

int BitsFor(int n) {
  int b = 0;
  while ((1 << b) < n) ++b;
  return b;
}

void LoadLut(PostProcessBlock& block, const char16_t* rawPath) {
  // The settings' path may lack its terminator.
  char16_t path[385];
  int len = 0;
  while (len < 384 && rawPath[len] != 0) path[len] = rawPath[len], ++len;
  path[len] = 0;
  if (len == 0) return;

  CubeLUT lut;
  if (!lut.LoadFromWidePath(path)) {
    block.LutIndexBits = 0;
    ReportLutError(path, false);
    return;
  }
  const int n3 = lut.Get3DSize();
  const int n1 = lut.Get1DSize();
  float lo[4], hi[4];
  lut.GetDomain(lo, hi);
  if (n3 > 0) {
    block.LutKind = 3;
    const float maxIndex = static_cast<float>(n3 - 1);
    for (int c = 0; c < 4; ++c) {
      const float span = hi[c] - lo[c];
      block.LutMaxIndex[c] = maxIndex;
      block.LutScale[c] = span != 0.0f ? maxIndex / span : 0.0f;
      block.LutOffset[c] = -lo[c] * block.LutScale[c];
    }
    const int b = BitsFor(n3);
    const uint64_t entries = uint64_t{1} << (3 * b);
    auto* table = static_cast<float*>(PoolAllocGlobal(entries * 16, 1));
    if (table == nullptr) {
      block.LutIndexBits = 0;
      ReportLutError(path, true);
      return;
    }
    for (int r = 0; r < n3; ++r)
      for (int g = 0; g < n3; ++g)
        for (int bl = 0; bl < n3; ++bl) {
          const uint64_t idx = (uint64_t(bl) << (2 * b)) | (uint64_t(g & ~1) << b) | (uint64_t(r) << 1) |
                               uint64_t(g & 1);
          float* e = table + idx * 4;
          lut.GetEntry(e, r, g, bl);
          e[3] = 0.0f;
        }
    block.LutTable = table;
    block.LutIndexBits = b;
  } else if (n1 > 0) {
    block.LutKind = 1;
    const float maxIndex = static_cast<float>(n1 - 1);
    const float span = hi[0] - lo[0];
    const float scale = span != 0.0f ? maxIndex / span : 0.0f;
    for (int c = 0; c < 4; ++c) {
      block.LutMaxIndex[c] = maxIndex;
      block.LutScale[c] = scale;
      block.LutOffset[c] = -lo[0] * scale;
    }
    const int b = BitsFor(n1);
    auto* table = static_cast<float*>(PoolAllocGlobal((uint64_t{1} << b) * sizeof(float), 1));
    if (table == nullptr) {
      block.LutIndexBits = 0;
      ReportLutError(path, true);
      return;
    }
    for (int t = 0; t < n1; ++t) {
      float e[4];
      table[t] = lut.GetEntry(e, t, 0, 0)[0];
    }
    block.LutTable = table;
    block.LutIndexBits = b;
  }
}

}  // namespace

void InitColorTransformDefaults(PostProcessBlock& b) {
  b.HasColorStage = b.HasEffectKernels = b.HasSharpenKernel = b.HasToneStage = b.HasCurveStage = 0;
  Set4(b.WhiteBalance, 1, 1, 1, 1);
  Set4(b.ColorGain, 1, 1, 1, 1);
  b.Vignette = 0.0f;
  b.HighlightCompress = 1.0f;
  b.GlowSize = b.GlowThreshold = 0.0f;
  b.GlareSize = b.GlareThreshold = b.GlareBlur = 0.0f;
  b.GlareRays = 6;
  b.GlareAngle = 0.0f;
  b.OperatorType = 0;
  b.ReinhardWhiteInv2 = 1.0f;
  std::memset(b.FilmicCurve, 0, sizeof b.FilmicCurve);
  b.Saturation = b.Gamma = b.ContrastScale = 1.0f;
  b.ContrastOffset = 0.0f;
  b.SharpenAmount = b.SharpenRadius = b.SharpenThreshold = 0.0f;
  b.LutIndexBits = b.LutKind = b.CurveMask = 0;
  b.LutTable = nullptr;
  b.GlowKernel = PixelSplatList{};
  b.GlareKernel = PixelSplatList{};
  b.SharpenKernel = PixelSplatList{};
}

void FreePostProcessResources(PostProcessBlock& b) {
  b.GlowKernel.Free();
  b.GlareKernel.Free();
  b.SharpenKernel.Free();
  PoolFreeIfAny(b.LutTable);
  b.LutTable = nullptr;
}

bool WhiteBalanceFromKelvin(float kelvin, float threshold, float out[4]) {
  if (!(kelvin >= threshold)) {
    Set4(out, 1, 1, 1, 1);
    return false;
  }
  float xyz[4];
  BlackbodyColor(kelvin, xyz);
  static constexpr float kXyzToRgb[3][3] = {{3.2404542f, -1.5371385f, -0.4985314f},
                                            {-0.969266f, 1.8760108f, 0.041556f},
                                            {0.0556434f, -0.2040259f, 1.0572252f}};
  float rgb[3];
  for (int r = 0; r < 3; ++r) {
    const float v = kXyzToRgb[r][0] * xyz[0] + kXyzToRgb[r][1] * xyz[1] + kXyzToRgb[r][2] * xyz[2];
    rgb[r] = v > 0.0f ? v : 0.0f;
  }
  const float m = (rgb[0] + rgb[1] + rgb[2]) / 3.0f;
  if (m != 0.0f)
    Set4(out, rgb[0] / m, rgb[1] / m, rgb[2] / m, 0.0f);
  else
    Set4(out, 0, 0, 0, 0);
  return true;
}

bool IsIdentityCurve(const ToneCurve& curve) {
  const CurveSegment& s = curve.Segments[0];
  return s.ts == 0.0f && s.t1 == 0.0f && s.t2 == 1.0f && s.te == 1.0f && s.vs == 0.0f && s.v1 == 0.0f &&
         s.v2 == 1.0f && s.ve == 1.0f;
}

float (*BuildFilmicCurveTable(float (*table)[4], float toeStrength, float toeLength, float shoulderStrength,
                              float shoulderLength, float shoulderAngle, float gamma))[4] {
  FilmicCurve curve;
  curve.Reset();
  BuildFilmicCurve(curve, MakeFilmicCurveParams(toeStrength, toeLength, shoulderStrength, shoulderLength,
                                                shoulderAngle, gamma));
  float v[24] = {curve.W, curve.invW, curve.x0, curve.x1, curve.y0, curve.y1};
  for (int s = 0; s < 3; ++s) {
    const FilmicSegment& g = curve.segments[s];
    float* e = v + 6 + 6 * s;
    e[0] = g.offsetY, e[1] = g.scaleX, e[2] = g.scaleY, e[3] = g.lnA, e[4] = g.B, e[5] = g.offsetX * g.scaleX;
  }
  for (int i = 0; i < 24; ++i) Set4(table[i], v[i], v[i], v[i], v[i]);
  return table;
}

void BuildPostProcessBlock(PostProcessBlock& b, const ToneSettings& s, const PostProcessCamera& cam) {
  // 1. Start from the reset.
  FreePostProcessResources(b);
  InitColorTransformDefaults(b);

  // 2, 3. Colour gain and white balance.
  if (s.ApplyTintRGB)
    Set4(b.ColorGain, s.TintRGB[0], s.TintRGB[1], s.TintRGB[2], 1.0f);
  else
    std::memcpy(b.ColorGain, cam.WhiteBalanceRGB, sizeof b.ColorGain);
  const float kelvin = s.ApplyWhiteBalanceByKelvin ? s.WhiteBalanceByKelvin : cam.WhiteBalanceK;
  if (WhiteBalanceFromKelvin(kelvin, 500.0f, b.WhiteBalance)) b.HasColorStage = 1;

  // 4. Gains.
  b.CausticGain = s.ApplyCausticGain ? s.CausticGain : 1.0f;
  b.PrimaryGain = s.ApplyPrimaryGain ? s.PrimaryGain : 1.0f;

  // 5, 6. Exposure.
  if (s.ApplyExposure) {
    const float e = std::exp2(std::clamp(s.ExposureValue, -127.5f, 127.5f));
    for (float& g : b.ColorGain) g *= e;
  }
  if (b.ColorGain[0] != 1.0f || b.ColorGain[1] != 1.0f || b.ColorGain[2] != 1.0f) b.HasColorStage = 1;

  // 7. Green-magenta tint; |t| is held below 1, where green would be divided by 0.
  if (s.ApplyGreenMagentaTint && s.GreenMagentaTint != 0.0f && s.GreenMagentaTint == s.GreenMagentaTint) {
    const float t = std::clamp(s.GreenMagentaTint, -kMaxGreenMagentaTint, kMaxGreenMagentaTint);
    const float f = 1.0f - std::fabs(t);
    if (t > 0.0f)
      b.ColorGain[1] /= f;
    else
      b.ColorGain[1] *= f;
    b.HasColorStage = 1;
  }

  // 8, 9. Vignette and highlight compression.
  b.Vignette = s.ApplyVignette ? s.Vignette : 0.0f;
  if (s.ApplyHighlightCompress) {
    const float h = 1.0f - 0.9f * s.HighlightCompress;
    b.HighlightCompress = h * h;
  } else {
    b.HighlightCompress = 0.0f;
  }
  if (b.HighlightCompress > 0.0f) b.HasColorStage = 1;

  const float extent = static_cast<float>(std::max(cam.ImageWidth, cam.ImageHeight));

  // 10. Glow.
  if (s.ApplyGlow && s.GlowSize > 0.0f) {
    b.GlowSize = s.GlowSize;
    b.GlowScale = s.GlowScale;
    b.GlowThreshold = cam.MidGreyLevel * s.GlowThreshold;
    float red, blue;
    ChromaticFactors(s.GlowChromatic, &red, &blue);
    const float widths[4] = {red * s.GlowSize, s.GlowSize, blue * s.GlowSize, s.GlowSize};
    if (b.GlowKernel.BuildRow(extent, widths)) b.GlowKernel.Finish();
    b.HasEffectKernels = 1;
  }

  // 11. Glare.
  if (s.ApplyGlare && s.GlareSize > 0.0f) {
    b.GlareSize = s.GlareSize;
    b.GlareScale = s.GlareScale;
    b.GlareBlur = s.GlareBlur;
    b.GlareThreshold = cam.MidGreyLevel * s.GlareThreshold;
    float red, blue;
    ChromaticFactors(s.GlareChromatic, &red, &blue);
    if (s.GlareFromCamera) {
      b.GlareRays = cam.NumBlades;
      b.GlareAngle = cam.RotationDegrees * (kPi / 180.0f);
    } else {
      b.GlareRays = s.GlareNrays;
      b.GlareAngle = s.GlareAngle * (kPi / 180.0f);
    }
    if (b.GlareRays < 1) {
      b.GlareSize = 0.0f;
    } else {
      const float widths[4] = {red * s.GlareSize, s.GlareSize, blue * s.GlareSize, s.GlareSize};
      if (b.GlareKernel.BuildStreaks(extent, widths, extent * s.GlareBlur, b.GlareAngle,
                                     std::min(b.GlareRays, 32)))
        b.GlareKernel.Finish();
      b.HasEffectKernels = 1;
    }
  }

  // 12. Tone operator. A Reinhard factor of 0 would give an infinite k; it
  // is taken as no white point (the plain x / (1 + x) curve).
  b.OperatorType = s.OperatorType;
  b.ReinhardWhiteInv2 = 0.0f;
  if (s.OperatorType == ToneOperatorType::REINHARD) {
    const float k = 1.0f / (s.ReinhardFactor * s.ReinhardFactor);
    b.ReinhardWhiteInv2 = std::isfinite(k) ? k : 0.0f;
  }
  if (s.OperatorType == ToneOperatorType::FILMIC)
    BuildFilmicCurveTable(b.FilmicCurve, s.Filmic_toeStrength, s.Filmic_toeLength, s.Filmic_shoulderStrength,
                          s.Filmic_shoulderLength, s.Filmic_shoulderAngle, s.Filmic_gamma);
  if (s.OperatorType != ToneOperatorType::EDITOR) b.HasToneStage = 1;

  // 13. Saturation, gamma, contrast. The offset keeps the pivot in place.
  b.Saturation = s.ApplySaturation ? s.Saturation : 1.0f;
  b.Gamma = s.ApplyGamma ? s.Gamma : 1.0f;
  if (s.ApplyContrast) {
    const float c = s.Contrast;
    b.ContrastScale = c >= 0.0f ? 1.0f + c : 1.0f / (1.0f - c);
    b.ContrastOffset = (1.0f - b.ContrastScale) * s.ContrastPivot;
  }
  if (b.Saturation != 1.0f || b.Gamma != 1.0f || b.ContrastScale != 1.0f || b.Vignette != 0.0f)
    b.HasToneStage = 1;

  // 14. Sharpen.
  b.SharpenAmount = s.ApplySharpen && s.SharpenRadius > 0.0f ? s.SharpenAmount : 0.0f;
  const bool sharpen = s.ApplySharpen && b.SharpenAmount > 0.0f;
  b.SharpenRadius = sharpen ? s.SharpenRadius : 0.0f;
  b.SharpenThreshold = sharpen ? s.SharpenThreshold : 0.0f;
  if (b.SharpenAmount > 0.0f) {
    b.HasSharpenKernel = 1;
    const float widths[4] = {0.3f, 0.3f, 0.3f, 0.3f};
    if (b.SharpenKernel.BuildRow(20.0f * b.SharpenRadius, widths)) b.SharpenKernel.Finish();
  }

  // 15. Curves.
  if (s.ApplyCurvesRGB) {
    ReorderCurve(s.CurveSplineR, b.CurveR);
    ReorderCurve(s.CurveSplineG, b.CurveG);
    ReorderCurve(s.CurveSplineB, b.CurveB);
    b.CurveMask = (IsIdentityCurve(s.CurveSplineR) ? 0 : 1) | (IsIdentityCurve(s.CurveSplineG) ? 0 : 2) |
                  (IsIdentityCurve(s.CurveSplineB) ? 0 : 4);
    if (b.CurveMask != 0) b.HasCurveStage = 1;
  }

  // 16. Look-up table.
  if (s.ApplyLUT) LoadLut(b, s.LUTPath);
  if (b.LutIndexBits != 0) b.HasCurveStage = 1;
}
