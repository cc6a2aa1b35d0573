#pragma once
// Brute-force ray answers in double precision, as an outside truth for the
// traversal kernels: every primitive is tested, nothing is culled. Each
// answer carries flags for rays whose float answer may honestly differ
// (near an edge or silhouette, grazing, near the ends of the interval).
#include <cstdint>
#include <vector>

#include "tests/accel/MeshGenerators.h"

namespace rayref {

struct RayD {
  double o[3];
  double d[3];
  double tmin;
  double tmax;
};

struct TriHit {
  bool hit = false;
  uint32_t primitive = ~0u;
  double t = 0.0;
  double u = 0.0, v = 0.0;  // weights of vertex 1 and vertex 2
  bool frontSide = false;   // the ray travels against the geometric normal
  // The ray passes within eps of an edge of a triangle it (nearly) meets,
  // meets a triangle at a grazing angle, another triangle lies at nearly
  // the same distance, or the hit lies near an end of the interval.
  bool doubtful = false;
};

// Nearest crossing in (tmin, tmax). `edgeEps` is a distance in space.
TriHit NearestTriangle(const meshgen::TriMeshData& mesh, const RayD& ray, double edgeEps);
// Every crossing in (tmin, tmax), in increasing distance; `doubtful` as
// above, per crossing.
std::vector<TriHit> AllTriangleCrossings(const meshgen::TriMeshData& mesh, const RayD& ray, double edgeEps);

struct SphereHit {
  bool hit = false;
  uint32_t primitive = ~0u;
  double t = 0.0;
  bool entering = false;
  // The ray passes within `fraction` of a radius of some sphere's
  // silhouette, or a root lies near an end of the interval.
  bool doubtful = false;
};

// Nearest root in (tmin, tmax) of |o + t d - c|^2 = r^2 over all spheres.
SphereHit NearestSphere(const meshgen::SphereData& spheres, const RayD& ray, double fraction);
std::vector<SphereHit> AllSphereCrossings(const meshgen::SphereData& spheres, const RayD& ray, double fraction);

// Round cubic Bezier tube (a sphere swept along the curve, radius varying
// as the curve does): the smallest (distance from the ray's line to the
// centre curve - radius) over the curve. Negative: the line enters the
// tube; its magnitude over the local radius says how far from the
// silhouette the ray passes. `t` receives the ray parameter of the deepest
// point's entry, `radius` the radius there.
double TubeClearance(const float segment[16], const RayD& ray, double* t, double* radius);

// The smallest (distance from p to the centre curve - radius): how far the
// point lies outside (positive) or inside (negative) the tube; the radius
// at the nearest curve point in *radius.
double TubePointClearance(const float segment[16], const double p[3], double* radius);

struct TubeHit {
  bool hit = false;
  uint32_t segment = ~0u;
  double t = 0.0;  // approximate: entry into the sphere at the deepest point
  bool doubtful = false;
};

// Nearest tube the ray's interval enters; doubtful when some tube is passed
// within `fraction` of its radius of its silhouette.
TubeHit NearestTube(const meshgen::HairData& hair, const RayD& ray, double fraction);

}  // namespace rayref
