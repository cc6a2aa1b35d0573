#pragma once
// A small Embree 3 scene over the same generated geometry as our blocks,
// answering closest hit and any hit for our Ray records. For tests and
// benchmarks only; the library never links Embree.
#include <embree3/rtcore.h>

#include <atomic>
#include <cstdint>

#include "VemoTracer/accel/RayQuery.h"
#include "tests/accel/MeshGenerators.h"

class EmbreeScene {
 public:
  EmbreeScene();
  ~EmbreeScene();
  EmbreeScene(const EmbreeScene&) = delete;
  EmbreeScene& operator=(const EmbreeScene&) = delete;

  // Each returns the geometry id.
  uint32_t AddTriangles(const meshgen::TriMeshData& mesh);
  uint32_t AddSpheres(const meshgen::SphereData& spheres);
  // Round cubic Bezier curves, one per segment (x, y, z, radius per point).
  uint32_t AddRoundBezier(const meshgen::HairData& hair);

  // `robust`: Embree's watertight mode. Bytes counted from here on are
  // the scene's (geometry buffers and the tree).
  void Commit(RTCBuildQuality quality = RTC_BUILD_QUALITY_HIGH, bool robust = false);

  struct Hit {
    bool hit = false;
    uint32_t geometry = RTC_INVALID_GEOMETRY_ID;
    uint32_t primitive = RTC_INVALID_GEOMETRY_ID;
    float distance = 0.0f;
    float u = 0.0f, v = 0.0f;
    float normal[3] = {0, 0, 0};  // geometric, not normalised
  };
  Hit Closest(const Ray& ray) const;
  bool Occluded(const Ray& ray) const;

  // Bytes the device holds (buffers and acceleration structure).
  int64_t Bytes() const { return bytes_.load(); }

 private:
  static bool Monitor(void* self, ssize_t bytes, bool post);
  RTCDevice device_ = nullptr;
  RTCScene scene_ = nullptr;
  std::atomic<int64_t> bytes_{0};
};
