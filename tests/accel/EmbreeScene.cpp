#include "tests/accel/EmbreeScene.h"

#include <cstdio>
#include <cstring>
#include <limits>

EmbreeScene::EmbreeScene() {
  device_ = rtcNewDevice(nullptr);
  if (!device_) {
    std::fprintf(stderr, "embree: no device (error %d)\n", int(rtcGetDeviceError(nullptr)));
    return;
  }
  rtcSetDeviceMemoryMonitorFunction(device_, &EmbreeScene::Monitor, this);
  scene_ = rtcNewScene(device_);
}

EmbreeScene::~EmbreeScene() {
  if (scene_) rtcReleaseScene(scene_);
  if (device_) rtcReleaseDevice(device_);
}

bool EmbreeScene::Monitor(void* self, ssize_t bytes, bool) {
  static_cast<EmbreeScene*>(self)->bytes_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

uint32_t EmbreeScene::AddTriangles(const meshgen::TriMeshData& mesh) {
  RTCGeometry g = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_TRIANGLE);
  auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                        3 * sizeof(float), mesh.VertexCount()));
  auto* i = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                           3 * sizeof(uint32_t), mesh.TriangleCount()));
  std::memcpy(v, mesh.positions.data(), mesh.positions.size() * sizeof(float));
  std::memcpy(i, mesh.indices.data(), mesh.indices.size() * sizeof(uint32_t));
  rtcCommitGeometry(g);
  const uint32_t id = rtcAttachGeometry(scene_, g);
  rtcReleaseGeometry(g);
  return id;
}

uint32_t EmbreeScene::AddSpheres(const meshgen::SphereData& spheres) {
  RTCGeometry g = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_SPHERE_POINT);
  auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT4,
                                                        4 * sizeof(float), spheres.Count()));
  std::memcpy(v, spheres.xyzr.data(), spheres.xyzr.size() * sizeof(float));
  rtcCommitGeometry(g);
  const uint32_t id = rtcAttachGeometry(scene_, g);
  rtcReleaseGeometry(g);
  return id;
}

uint32_t EmbreeScene::AddRoundBezier(const meshgen::HairData& hair) {
  // Each segment gets its own four control points (segments of a strand
  // share end points anyway).
  RTCGeometry g = rtcNewGeometry(device_, RTC_GEOMETRY_TYPE_ROUND_BEZIER_CURVE);
  auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT4,
                                                        4 * sizeof(float), 4 * hair.Count()));
  auto* i = static_cast<uint32_t*>(
      rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT, sizeof(uint32_t), hair.Count()));
  for (size_t s = 0; s < hair.Count(); ++s) {
    std::memcpy(v + 16 * s, hair.segments[s].data(), 16 * sizeof(float));
    i[s] = uint32_t(4 * s);
  }
  rtcCommitGeometry(g);
  const uint32_t id = rtcAttachGeometry(scene_, g);
  rtcReleaseGeometry(g);
  return id;
}

void EmbreeScene::Commit(RTCBuildQuality quality, bool robust) {
  rtcSetSceneBuildQuality(scene_, quality);
  rtcSetSceneFlags(scene_, robust ? RTC_SCENE_FLAG_ROBUST : RTC_SCENE_FLAG_NONE);
  rtcCommitScene(scene_);
}

namespace {

void FillRay(const Ray& ray, RTCRay* r) {
  r->org_x = ray.origin[0];
  r->org_y = ray.origin[1];
  r->org_z = ray.origin[2];
  r->dir_x = ray.direction[0];
  r->dir_y = ray.direction[1];
  r->dir_z = ray.direction[2];
  r->tnear = ray.minDistance;
  r->tfar = ray.maxDistance;
  r->time = ray.time;
  r->mask = 0xFFFFFFFFu;
  r->id = 0;
  r->flags = 0;
}

}  // namespace

EmbreeScene::Hit EmbreeScene::Closest(const Ray& ray) const {
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  RTCRayHit rh;
  FillRay(ray, &rh.ray);
  rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
  rh.hit.primID = RTC_INVALID_GEOMETRY_ID;
  rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
  rtcIntersect1(scene_, &context, &rh);
  Hit h;
  if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return h;
  h.hit = true;
  h.geometry = rh.hit.geomID;
  h.primitive = rh.hit.primID;
  h.distance = rh.ray.tfar;
  h.u = rh.hit.u;
  h.v = rh.hit.v;
  h.normal[0] = rh.hit.Ng_x;
  h.normal[1] = rh.hit.Ng_y;
  h.normal[2] = rh.hit.Ng_z;
  return h;
}

bool EmbreeScene::Occluded(const Ray& ray) const {
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  RTCRay r;
  FillRay(ray, &r);
  rtcOccluded1(scene_, &context, &r);
  return r.tfar == -std::numeric_limits<float>::infinity();
}
