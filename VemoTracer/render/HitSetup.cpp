#include "VemoTracer/render/HitSetup.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "VemoTracer/accel/SceneTraversal.h"
#include "VemoTracer/accel/SceneTree.h"
#include "VemoTracer/materials/MaterialLib.h"
#include "VemoTracer/render/CameraRay.h"
#include "VemoTracer/render/PrimitiveSetup.h"
#include "VemoTracer/util/TransformTrack.h"

using namespace hitvec;

namespace {

constexpr uint32_t kTriangleKind = HitKindBit(HitKind::Triangle);
constexpr uint32_t kLightKinds = HitKindBit(HitKind::LightPassing) | HitKindBit(HitKind::LightBlocking);
constexpr uint32_t kSphereKind = HitKindBit(HitKind::Sphere);
constexpr uint32_t kHairKind = HitKindBit(HitKind::Hair);

// --- Common steps -----------------------------------------------------------------------

bool AllFinite(__m128 v) {
  return _mm_movemask_ps(_mm_cmpeq_ps(_mm_sub_ps(v, v), _mm_setzero_ps())) == 0xF;
}
__m128 FiniteOrZero(__m128 v) { return _mm_and_ps(v, _mm_cmpeq_ps(_mm_sub_ps(v, v), _mm_setzero_ps())); }

int32_t SetupLightHit(ShadingPoint* p) {
  ShadingContext& c = p->context;
  const HitRecord& h = p->hit;
  p->lightIndex = h.material;
  c.objectId = h.material;
  c.objectIndex = h.material;
  c.uvwChannelCount = 0;
  c.uvwChannelOverride = -1;
  c.vertexCount = 0;
  c.filterOverride = kNoTextureOverride;
  c.tilingOverride = kNoTextureOverride;
  Store(c.side, Splat(h.side));
  Store(c.localOutgoing, TransformDirection(c.worldToObject, AsDirection(Load(c.rayDirection))));
  return 1;
}

int32_t SetupCommon(ShadingPoint* p, const ShadingRay* ray, bool differentials) {
  ShadingContext& c = p->context;
  const HitRecord& h = p->hit;
  Store(c.instanceColor, _mm_loadu_ps(h.instanceP));
  Store(c.instanceUvw, _mm_loadu_ps(h.instanceQ));
  c.groupIndex = int32_t(h.instanceWord);
  c.hitKey[0] = int32_t(uint32_t(h.hitKey));
  c.hitKey[1] = int32_t(uint32_t(h.hitKey >> 32));
  c.modelIndex = h.modelIndex;
  c.objectTag = h.instanceC;
  c.instanceTag = h.instanceD;
  std::memcpy(&c.worldToObject, h.instanceTransform, sizeof(c.worldToObject));
  c.materialNameId = 0;
  c.screenPosition[0] = c.screenPosition[1] = 0.0f;
  c.pixel[0] = c.pixel[1] = 0;
  c.objectToWorld = InvertInstanceTransform(c.worldToObject);

  const uint32_t kind = HitKindBit(h.hitKind);
  if (kind & kTriangleKind) return SetupShadingPoint_Triangle(p, differentials ? ray : nullptr);
  if (kind & kLightKinds) return SetupLightHit(p);
  if (kind & kSphereKind) return SetupShadingPoint_Particle(p, ray);
  if (kind & kHairKind) return SetupShadingPoint_Hair(p, ray);
  return SetupShadingPoint_Triangle(p, differentials ? ray : nullptr);
}

}  // namespace

// --- Material answers ----------------------------------------------------------------

int32_t MaterialNameIdOf(const iBSDF* material) {
  return material ? material->GetNameId() : 0;
}
bool MaterialIsTextured(const iBSDF* material) {
  return material && material->IsTextured();
}
bool MaterialNeedsSurfaceDifferentials(const iBSDF* material) {
  return material && material->NeedsHitDifferentials();
}

// --- Rays ----------------------------------------------------------------------------------

ShadingRay ShadingRayOf(const Ray& ray) {
  ShadingRay r;
  Store(r.origin, _mm_loadu_ps(ray.origin));
  Store(r.direction, AsDirection(_mm_loadu_ps(ray.direction)));
  const __m128 zero = _mm_setzero_ps();
  Store(r.originDx, zero);
  Store(r.directionDx, zero);
  Store(r.originDy, zero);
  Store(r.directionDy, zero);
  return r;
}

ShadingRay ShadingRayOf(const CameraRay& ray) {
  ShadingRay r;
  Store(r.origin, _mm_loadu_ps(ray.origin));
  Store(r.direction, _mm_loadu_ps(ray.direction));
  Store(r.originDx, _mm_loadu_ps(ray.diffOriginX));
  Store(r.directionDx, _mm_loadu_ps(ray.diffDirectionX));
  Store(r.originDy, _mm_loadu_ps(ray.diffOriginY));
  Store(r.directionDy, _mm_loadu_ps(ray.diffDirectionY));
  return r;
}

// --- Instance transform ----------------------------------------------------------------

Matrix3x4 InvertInstanceTransform(const Matrix3x4& w) {
  const __m128 a0 = AsDirection(Row(w, 0)), a1 = AsDirection(Row(w, 1)), a2 = AsDirection(Row(w, 2));
  // The inverse's columns are the rows' cross products over the determinant.
  __m128 c0 = Cross(a1, a2), c1 = Cross(a2, a0), c2 = Cross(a0, a1), c3 = _mm_setzero_ps();
  const float det = Dot3f(a0, c0);
  alignas(16) float columns[4];
  _mm_store_ps(columns, _mm_add_ps(_mm_add_ps(_mm_mul_ps(a0, a0), _mm_mul_ps(a1, a1)), _mm_mul_ps(a2, a2)));
  // The transform tracks' rule, |det| > 2^-20 |c0| |c1| |c2|, squared.
  const double bound = 0x1p-40 * double(columns[0]) * double(columns[1]) * double(columns[2]);
  if (double(det) * double(det) > bound) {
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    const __m128 inv = Splat(1.0f / det);
    const __m128 t = _mm_setr_ps(w.m[0][3], w.m[1][3], w.m[2][3], 0.0f);
    const __m128 rows[3] = {_mm_mul_ps(c0, inv), _mm_mul_ps(c1, inv), _mm_mul_ps(c2, inv)};
    Matrix3x4 out;
    bool finite = true;
    for (int i = 0; i < 3; ++i) {
      const __m128 r = _mm_blend_ps(rows[i], _mm_sub_ps(_mm_setzero_ps(), Dot3(rows[i], t)), 0x8);
      finite &= AllFinite(r);
      _mm_storeu_ps(out.m[i], r);
    }
    if (finite) return out;
  }
  // Singular, or an inverse too large for floats: the column rule the
  // transform tracks fall back to, with whatever still overflows there (or
  // came in as NaN) set to zero.
  Matrix3x4 out = InvertRotationScale(w);
  for (int i = 0; i < 3; ++i) _mm_storeu_ps(out.m[i], FiniteOrZero(Row(out, i)));
  return out;
}

// --- Ray cast ---------------------------------------------------------------------------

int32_t CastRayAndShade(const void* sceneTree, TraversalContext* query, const Ray* ray, ShadingPoint* point) {
  int32_t treeType = 0;
  if (sceneTree)
    std::memcpy(&treeType, static_cast<const uint8_t*>(sceneTree) + offsetof(SceneTreeHeader, TreeType), 4);
  const uint32_t slot = uint32_t(treeType) < uint32_t(kQueryTableSlots) ? uint32_t(treeType) : 0u;
  const int32_t result = kTopClosestHit[slot](sceneTree, query, ray, &point->hit);

  ShadingContext& c = point->context;
  point->lightIndex = -1;
  point->material = nullptr;
  const bool hit = result == 1;
  const float distance = hit ? point->hit.distance[0] : kMissDistance;
  c.hitDistance = distance;
  const __m128 direction = AsDirection(_mm_loadu_ps(ray->direction));
  Store(c.rayDirection, direction);
  Store(c.position, _mm_add_ps(_mm_loadu_ps(ray->origin), _mm_mul_ps(Splat(distance), direction)));
  if (hit && (HitKindBit(point->hit.hitKind) & kLightKinds) == 0) {
    const TracerMaterialLibrary* library = gMaterialLibrary;
    // The library hands out shared features; the point never owns one.
    if (library) point->material = const_cast<iBSDF*>(library->GetMaterial(point->hit.material));
  }
  return result;
}

// --- Set-up forms ------------------------------------------------------------------------

int32_t SetupShadingPoint(ShadingPoint* point, const ShadingRay* ray) { return SetupCommon(point, ray, true); }

int32_t SetupShadingPoint(ShadingPoint* point, const Ray* ray) {
  if (!ray) return SetupCommon(point, nullptr, true);
  const ShadingRay r = ShadingRayOf(*ray);
  return SetupCommon(point, &r, true);
}

int32_t SetupShadingPointVariant(ShadingPoint* point, const ShadingRay* ray) {
  return SetupCommon(point, ray, false);
}

int32_t SetupShadingPointVariant(ShadingPoint* point, const Ray* ray) {
  if (!ray) return SetupCommon(point, nullptr, false);
  const ShadingRay r = ShadingRayOf(*ray);
  return SetupCommon(point, &r, false);
}

int32_t SetupShadingPointFromBatchRay(ShadingPoint* point, const CameraRay* ray) {
  const ShadingRay r = ShadingRayOf(*ray);
  const int32_t result = SetupCommon(point, &r, true);
  ShadingContext& c = point->context;
  c.screenPosition[0] = ray->filmU;
  c.screenPosition[1] = ray->filmV;
  c.pixel[0] = ray->pixelCol;
  c.pixel[1] = ray->pixelRow;
  return result;
}
