#pragma once
// The ray cast that ends in a shading point, and the set-up that turns the
// raw hit into shading data. Call order: CastRayAndShade; on a hit one of
// the set-up forms; only then may maps, materials and the medium routines
// read the point.
#include <cstdint>

#include "VemoTracer/accel/RayQuery.h"
#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/render/ShadingPoint.h"

struct CameraRay;
class iBSDF;

// The ray the set-up reads: origin and direction, and the two differential
// rays (x and y) that give the UVW derivatives and differential points.
struct alignas(16) ShadingRay {
  Float4 origin;     // w = 1
  Float4 direction;  // w = 0
  Float4 originDx;
  Float4 directionDx;  // zero in all four lanes: the ray has no differentials
  Float4 originDy;
  Float4 directionDy;
};

// A ray without differentials.
ShadingRay ShadingRayOf(const Ray& ray);
// A camera ray (or a path record that begins with one) with its
// differentials.
ShadingRay ShadingRayOf(const CameraRay& ray);

// Intersects `ray` with the scene and fills the point's hit record,
// hitDistance, position, rayDirection, material and lightIndex; nothing else
// of the context. `sceneTree` is the scene tree block (its header's tree
// type selects the traversal) or null for an empty scene, which never hits;
// `query` goes to the traversal unchanged (it names the surface the ray
// leaves). Returns the traversal's result: 1 for a hit. After a miss only
// hitDistance (1e30), position (origin + 1e30 direction), rayDirection,
// material (null) and lightIndex (-1) are defined.
int32_t CastRayAndShade(const void* sceneTree, TraversalContext* query, const Ray* ray, ShadingPoint* point);

// Fills the context from the hit record after a hit, with UVW derivatives
// and differential points where the ray has differentials. The result is
// 1 for a usable surface or light hit, 0 for a hit without geometry (then
// side and normals are zero); callers may ignore it.
int32_t SetupShadingPoint(ShadingPoint* point, const ShadingRay* ray);
int32_t SetupShadingPoint(ShadingPoint* point, const Ray* ray);
// The same without differentials: triangle hits get zero UVW derivatives and
// differential points equal to the position. Hair still reads the ray's
// origin and direction.
int32_t SetupShadingPointVariant(ShadingPoint* point, const ShadingRay* ray);
int32_t SetupShadingPointVariant(ShadingPoint* point, const Ray* ray);
// SetupShadingPoint for the hits of a camera path: the ray and differentials
// come from the camera ray record, and screenPosition and pixel are its film
// position and pixel instead of zero.
int32_t SetupShadingPointFromBatchRay(ShadingPoint* point, const CameraRay* ray);

// The world-to-object transform's inverse: the general inverse of the 3 x 4
// transform; a singular one (|det| not above 2^-20 times the product of the
// column lengths) gets the per-column rule instead: row i = column i over
// its squared length (1 when that is below 2^-20), translation to match.
// Always finite.
Matrix3x4 InvertInstanceTransform(const Matrix3x4& worldToObject);

