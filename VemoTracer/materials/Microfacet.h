#pragma once
// Microfacet terms shared by every rough lobe: the normal distribution D and
// the Smith masking G1 for anisotropic, rotatable GGX and Beckmann
// distributions, and the sampling of normals visible from a direction.
//
// All directions are unit vectors in the local shading frame (z along the
// shading normal). A direction (x, y, z) enters the distribution's frame as
// (c x - s y, s x + c y, z) with c, s the block's rotation cosine and sine.
#include <cstddef>
#include <cstdint>

#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/util/Spectrum8.h"

// Filled by the calling feature at every hit. The eight-lane forms read lane i
// of every per-lane field for lane i; the scalar forms and the sampler read
// only the scalar copies of the hero lane. Every alpha must be positive.
struct alignas(32) MicrofacetParams {
  Spectrum8 alphaX;       // width along the first axis of the rotated frame
  Spectrum8 alphaY;       // width along the second axis
  Spectrum8 cosRotation;  // rotation of the anisotropy axes
  Spectrum8 sinRotation;
  Spectrum8 roughnessX;   // the feature's roughness before it became alpha; not read here
  Spectrum8 roughnessY;
  float scalarAlphaX;
  float scalarAlphaY;
  float scalarCosRotation;
  float scalarSinRotation;
  int32_t isGGX;     // 0 Beckmann, any other value GGX
  int32_t heroLane;  // the lane the scalar copies come from; not read here
};
static_assert(sizeof(MicrofacetParams) == 224 && alignof(MicrofacetParams) == 32);
static_assert(offsetof(MicrofacetParams, scalarAlphaX) == 192 && offsetof(MicrofacetParams, isGGX) == 208);

// D(h) at the scalar roughness; 0 for h.z <= 0 and for values not above 1e-20.
float MicrofacetD_Scalar(const MicrofacetParams& p, const Float4& h);

// D per lane, each lane with its own roughness and rotation.
Spectrum8 MicrofacetD(const MicrofacetParams& p, const Spectrum8& hx, const Spectrum8& hy, const Spectrum8& hz);

// Smith G1 of direction w, given the cosine between w and the microfacet
// normal; 0 when w and the normal lie on different sides of the surface.
float MicrofacetG1_Scalar(const MicrofacetParams& p, const Float4& w, float cosWM);

Spectrum8 MicrofacetG1(const MicrofacetParams& p, const Spectrum8& wx, const Spectrum8& wy, const Spectrum8& wz,
                       const Spectrum8& cosWM);

// A microfacet normal drawn from the normals visible from v (v.z >= 0; pass
// (0, 0, 1) for the plain distribution of normals) with uniform u in [0, 1).
// A drawn normal facing away from v is rejected: the result is the zero
// vector and *weight 0; otherwise *weight is 1 in all four floats.
Float4 SampleMicrofacetNormal(const MicrofacetParams& p, const Float4& v, Float2 u, Float4* weight);

// The same normal as SampleMicrofacetNormal for the same inputs, with its
// density G1(v) max(0, v.m) D(m) / v.z per solid angle in all four floats
// (0 when rejected). Needs v.z > 0.
Float4 SampleMicrofacetNormalWithPdf(const MicrofacetParams& p, const Float4& v, Float2 u, Float4* pdf);
