#pragma once
// The post-process parameters of a camera: everything the colour, tone and
// curve stages and the glow, glare and sharpen passes read, prepared once
// from the tone settings so that the per-pixel code only loads constants.
#include <cstdint>

#include "VemoTracer/film/PixelSplatList.h"

struct ToneSettings;
struct ToneCurve;

struct alignas(16) PostProcessBlock {
  uint8_t HasColorStage;
  uint8_t HasEffectKernels;
  uint8_t HasSharpenKernel;
  uint8_t HasToneStage;
  uint8_t HasCurveStage;
  alignas(16) float WhiteBalance[4];
  alignas(16) float ColorGain[4];
  float Vignette;
  float PrimaryGain;
  float CausticGain;
  float HighlightCompress;
  float GlowSize, GlowScale, GlowThreshold;
  float GlareSize, GlareScale, GlareThreshold, GlareBlur;
  int32_t GlareRays;
  float GlareAngle;  // radians
  int32_t OperatorType;
  float ReinhardWhiteInv2;
  // W, 1/W, x0, x1, y0, y1, then toe, straight and shoulder segments of six
  // entries (offsetY, scaleX, scaleY, lnA, B, offsetX * scaleX); every value
  // in all four lanes.
  alignas(16) float FilmicCurve[24][4];
  float Saturation, Gamma, ContrastScale, ContrastOffset;
  float SharpenAmount, SharpenRadius, SharpenThreshold;
  int32_t LutIndexBits;  // the table holds 2^bits points per axis; 0 = none
  int32_t LutKind;       // 0 none, 1 one-dimensional, 3 three-dimensional
  int32_t CurveMask;     // bit 0 red, 1 green, 2 blue
  // Per segment the (x, y) pairs of P0, P2, P1, P3.
  alignas(16) float CurveR[32][8];
  alignas(16) float CurveG[32][8];
  alignas(16) float CurveB[32][8];
  alignas(16) float LutScale[4];
  alignas(16) float LutOffset[4];
  alignas(16) float LutMaxIndex[4];
  float* LutTable;  // pool memory
  PixelSplatList GlowKernel, GlareKernel, SharpenKernel;
};

// What PostProcess reads of the camera besides the settings.
struct PostProcessCamera {
  int32_t ImageWidth = 0;
  int32_t ImageHeight = 0;
  float WhiteBalanceK = 0.0f;
  float WhiteBalanceRGB[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  int32_t NumBlades = 0;
  float RotationDegrees = 0.0f;
  float MidGreyLevel = 1.0f;
};

// Limits that keep the set-up's divisions finite.
inline constexpr float kMaxGreenMagentaTint = 0.99f;  // |tint|; 1 would divide green by 0
inline constexpr float kMaxChromaticSpread = 1.98f;   // |glow/glare chromatic|; 2 divides by 0

// Reset values; kernels and table are only cleared (free them first).
void InitColorTransformDefaults(PostProcessBlock& block);
// Frees the three kernels and the look-up table; the fields stay as they are.
void FreePostProcessResources(PostProcessBlock& block);
// White-balance multiplier of a colour temperature (applied from `threshold`
// kelvin up, else 1): blackbody colour in linear sRGB normalised to mean 1.
// Answers whether it was applied.
bool WhiteBalanceFromKelvin(float kelvin, float threshold, float out[4]);
// The reset curve table: first segment 0, 0, 1, 1, 0, 0, 1, 1.
bool IsIdentityCurve(const ToneCurve& curve);
// Fills the 24-entry table from the user's filmic settings; returns it.
float (*BuildFilmicCurveTable(float (*table)[4], float toeStrength, float toeLength, float shoulderStrength,
                              float shoulderLength, float shoulderAngle, float gamma))[4];

// Rebuilds the block from the settings (frees what it owned first).
void BuildPostProcessBlock(PostProcessBlock& block, const ToneSettings& settings, const PostProcessCamera& camera);
