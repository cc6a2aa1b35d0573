#pragma once
// Kernels of MaterialFeature_RoughDiffuse: the lobe values of the LAMBERT,
// OREN_NAYAR, DISNEY and HAMMON reflectance models and the diffuse lobe
// sampling that all of them share (lobe choice, cosine-weighted directions,
// densities and weights, the ray-differential spread and the offset normal).
//
// Everything here works on plain values so that the feature owns the hit and
// its records:
//   - directions are in the local shading frame (z along the shading normal);
//   - DiffuseLobeStack holds entries 0 to 5 of the feature's layer stack;
//   - staticLobeFlags is the feature's static lobe flag word;
//   - the split flag, split count and split index come from the BsdfQuery's
//     flag word (lane-split bit, split count and split index bytes);
//   - u is the pair that `PathSampler::Next2D` returned;
//   - localToWorld is the ShadingContext's shadingFrame (row c holds tangent.c,
//     bitangent.c, normal.c), hitPoint its position;
//   - g is the BsdfQuery's geometric normal in the shading frame.
// A lobe value is the BSDF times cos(theta_i), already times its lobe factor
// (1 - translucency for reflection, translucency for transmission).
#include <immintrin.h>

#include <cstdint>

#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/util/Spectrum8.h"

// Bits of the static lobe flags and of the sampled-lobe word.
inline constexpr uint32_t kDiffuseReflectionLobe = 0x800;
inline constexpr uint32_t kDiffuseTransmissionLobe = 0x1000;

// The model of a rough diffuse feature: MtlDiffuseRoughnessType (LAMBERT 0,
// OREN_NAYAR 1, DISNEY 2, HAMMON 3); any other value behaves as LAMBERT.
using DiffuseModel = int32_t;

// Entries 0 to 5 of the rough diffuse layer stack, in stack order.
struct DiffuseLobeStack {
  Spectrum8 reflectionAlbedo;         // entry 0
  Spectrum8 translucency;             // entry 1
  Spectrum8 transmissionAlbedo;       // entry 2
  Spectrum8 reflectionProbability;    // entry 3
  Spectrum8 transmissionProbability;  // entry 4
  Spectrum8 roughness;                // entry 5 (zero for LAMBERT)
};

// Eight directions, one per lane, as separate x, y, z arrays (the BsdfQuery's
// per-lane direction arrays).
struct Direction8 {
  __m256 x, y, z;
  static Direction8 Broadcast(Float4 d) { return {_mm256_set1_ps(d.x), _mm256_set1_ps(d.y), _mm256_set1_ps(d.z)}; }
  static Direction8 Load(const float* x, const float* y, const float* z) {
    return {_mm256_loadu_ps(x), _mm256_loadu_ps(y), _mm256_loadu_ps(z)};
  }
};

// ---- Model terms (BSDF times cos(theta_i) of one lobe, before its lobe factor).
// wi is mirrored into the outgoing hemisphere; only |z| of either direction
// enters. rho is the lobe's albedo, t the translucency, r the roughness; each
// lane uses its own direction pair.
Spectrum8 LambertTerm(const Direction8& wo, const Direction8& wi, const Spectrum8& rho);
Spectrum8 OrenNayarTerm(const Direction8& wo, const Direction8& wi, const Spectrum8& rho, const Spectrum8& r);
Spectrum8 DisneyTerm(const Direction8& wo, const Direction8& wi, const Spectrum8& rho, const Spectrum8& t,
                     const Spectrum8& r);
Spectrum8 HammonTerm(const Direction8& wo, const Direction8& wi, const Spectrum8& rho, const Spectrum8& r);
Spectrum8 DiffuseModelTerm(DiffuseModel model, const Direction8& wo, const Direction8& wi, const Spectrum8& rho,
                           const Spectrum8& t, const Spectrum8& r);

// Value of the reflection lobe (transmission false) or the transmission lobe
// for one pair: the model's term with the lobe's albedo, times its lobe factor.
Spectrum8 DiffuseLobeValue(DiffuseModel model, bool transmission, Float4 wo, Float4 wiMirrored,
                           const DiffuseLobeStack& stack);

// ---- Sampling.

// Cosine-weighted direction from the concentric disk mapping of u; z is 0 on
// the rim (r = 1). w is 0.
Float4 ConcentricCosineDirection(Float2 u);

// Number k of a split group's n samples that take the reflection lobe:
// truncate(n p + 0.5) clamped to [1, n - 1]; p is reflectionProbability[0].
uint32_t DiffuseSplitReflectionCount(uint32_t n, float p);

// The lobe decisions SampleLobes makes before it draws u.
struct DiffuseLobeDraw {
  uint32_t lobe = 0;        // the lobe chosen before the draw; 0 when u.x chooses it
  bool anyLobe = false;     // false: zero weight, draw nothing
  bool fixedChoice = false; // set the hit's fixed-choice flag
  bool split = false;       // draw with drawSplitCount/drawSplitIndex, then restore
  uint32_t drawSplitCount = 0;
  uint32_t drawSplitIndex = 0;
  float probability = 1.0f; // q of a lobe chosen before the draw
};
DiffuseLobeDraw PrepareDiffuseLobeDraw(uint32_t staticLobeFlags, bool splitFlag, uint32_t splitCount,
                                       uint32_t splitIndex, const DiffuseLobeStack& stack);

struct DiffuseLobeSample {
  Spectrum8 weight;   // value over density per lane; zero when lobe is 0
  Spectrum8 density;  // valid only when lobe is not 0
  Float4 wi;          // sampled direction (local); valid only when lobe is not 0
  uint32_t lobe;      // sampled-lobe word: 0x800, 0x1000, or 0 for no sample
  float offsetSign;   // side sign of the offset normal: s for reflection, -s for transmission
};

// SampleLobes after the draw: the random lobe choice when the draw left it
// open, the direction, density and weight. The geometric normal is not
// tested here: the sampled direction is taken as drawn. A zero weight
// (lobe 0) means the hit must be left untouched.
DiffuseLobeSample SampleLobes(DiffuseModel model, const DiffuseLobeDraw& draw, Float2 u, Float4 wo,
                              const DiffuseLobeStack& stack);

// Spread of the RayDifferentials record (origins of the x and y neighbour
// rays, then their directions) around the sampled direction wi. Does nothing
// when dirX is zero in all four components. wideSpread is the hit's spread
// selector being non-zero (pi/128 instead of pi/512).
void SpreadDiffuseRayDifferentials(Float4 wi, const Matrix3x4& localToWorld, Float4 hitPoint, bool wideSpread,
                                   Float4& originX, Float4& originY, Float4& dirX, Float4& dirY);

// The offset normal for the next ray: (N, 1) times sign, written twice, with N
// the world-space shading normal (third column of localToWorld).
void DiffuseOffsetNormal(const Matrix3x4& localToWorld, float sign, float out[8]);

// ---- Evaluation.

// EvaluateLobes for the hit's pair: writes value (zero on failure) and, only
// when it returns true, density. splitFlag and splitCount as for sampling.
bool EvaluateLobes(DiffuseModel model, uint32_t staticLobeFlags, Float4 wo, Float4 wi, Float4 g, bool splitFlag,
                   uint32_t splitCount, const DiffuseLobeStack& stack, Spectrum8& value, Spectrum8& density);

// PdfLobes for eight pairs, one per lane. laneBits: bit i set when lane i of
// the hit's lane mask is set. The stack holds the per-lane (density form)
// probabilities. Writes value (zero on failure) and, only when some lane is
// active, density.
bool PdfLobes(DiffuseModel model, uint32_t staticLobeFlags, uint32_t laneBits, const Direction8& wo,
              const Direction8& wi, Float4 g, const DiffuseLobeStack& stack, Spectrum8& value, Spectrum8& density);
