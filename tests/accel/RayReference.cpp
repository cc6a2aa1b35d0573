#include "tests/accel/RayReference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rayref {
namespace {

struct V3 {
  double x, y, z;
};
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator*(V3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Length(V3 a) { return std::sqrt(Dot(a, a)); }
V3 Load(const float* p) { return {p[0], p[1], p[2]}; }

// Distance from point p to segment ab.
double SegmentDistance(V3 p, V3 a, V3 b) {
  const V3 ab = b - a;
  const double l2 = Dot(ab, ab);
  const double s = l2 > 0.0 ? std::clamp(Dot(p - a, ab) / l2, 0.0, 1.0) : 0.0;
  return Length(p - (a + ab * s));
}

struct TriTest {
  bool planeHit = false;  // the ray's line crosses the plane (not parallel)
  double t = 0.0, u = 0.0, v = 0.0;
  bool inside = false;
  double edgeDistance = 0.0;  // from the plane point to the nearest edge
  double cosine = 0.0;        // |cos| between ray and normal
  bool front = false;
};

TriTest TestTriangle(const meshgen::TriMeshData& m, uint32_t i, const RayD& ray) {
  TriTest r;
  const V3 a = Load(m.Vertex(m.indices[3 * i])), b = Load(m.Vertex(m.indices[3 * i + 1])),
           c = Load(m.Vertex(m.indices[3 * i + 2]));
  const V3 o = {ray.o[0], ray.o[1], ray.o[2]}, d = {ray.d[0], ray.d[1], ray.d[2]};
  const V3 e1 = b - a, e2 = c - a;
  const V3 n = Cross(e1, e2);
  const double dn = Dot(d, n);
  const double nl = Length(n), dl = Length(d);
  if (nl == 0.0 || dl == 0.0 || dn == 0.0) return r;
  r.planeHit = true;
  r.cosine = std::fabs(dn) / (nl * dl);
  r.front = dn < 0.0;
  r.t = Dot(a - o, n) / dn;
  const V3 p = o + d * r.t;
  // Barycentrics by sub-areas along the normal.
  r.u = Dot(Cross(p - a, e2), n) / Dot(n, n);
  r.v = Dot(Cross(e1, p - a), n) / Dot(n, n);
  r.inside = r.u >= 0.0 && r.v >= 0.0 && r.u + r.v <= 1.0;
  r.edgeDistance = std::min({SegmentDistance(p, a, b), SegmentDistance(p, b, c), SegmentDistance(p, c, a)});
  return r;
}

std::vector<TriHit> Crossings(const meshgen::TriMeshData& mesh, const RayD& ray, double eps, bool* nearEdge) {
  std::vector<TriHit> out;
  const double dl = std::sqrt(ray.d[0] * ray.d[0] + ray.d[1] * ray.d[1] + ray.d[2] * ray.d[2]);
  const double tEps = dl > 0.0 ? eps / dl : 0.0;
  *nearEdge = false;
  for (uint32_t i = 0; i < mesh.TriangleCount(); ++i) {
    const TriTest r = TestTriangle(mesh, i, ray);
    if (!r.planeHit) continue;
    const bool inRange = r.t > ray.tmin && r.t < ray.tmax;
    const bool nearRange = r.t > ray.tmin - tEps && r.t < ray.tmax + tEps;
    const bool edge = nearRange && r.edgeDistance < eps;
    if (edge) *nearEdge = true;
    if (!r.inside || !inRange) continue;
    TriHit h;
    h.hit = true;
    h.primitive = i;
    h.t = r.t;
    h.u = r.u;
    h.v = r.v;
    h.frontSide = r.front;
    h.doubtful = edge || r.cosine < 1e-3 || std::fabs(r.t - ray.tmin) < tEps || std::fabs(r.t - ray.tmax) < tEps;
    out.push_back(h);
  }
  std::sort(out.begin(), out.end(), [](const TriHit& a, const TriHit& b) { return a.t < b.t; });
  return out;
}

}  // namespace

TriHit NearestTriangle(const meshgen::TriMeshData& mesh, const RayD& ray, double edgeEps) {
  bool nearEdge = false;
  const std::vector<TriHit> all = Crossings(mesh, ray, edgeEps, &nearEdge);
  TriHit h;
  if (!all.empty()) {
    h = all[0];
    if (all.size() > 1 && all[1].t - all[0].t <= 1e-6 * std::max(1.0, std::fabs(all[0].t))) h.doubtful = true;
  }
  // An edge passed anywhere may turn a miss into a hit or change which
  // triangle is nearest.
  if (nearEdge) h.doubtful = true;
  return h;
}

std::vector<TriHit> AllTriangleCrossings(const meshgen::TriMeshData& mesh, const RayD& ray, double edgeEps) {
  bool nearEdge = false;
  return Crossings(mesh, ray, edgeEps, &nearEdge);
}

namespace {

// Both roots of one sphere, with the silhouette closeness.
int SphereRoots(const float* s, const RayD& ray, double fraction, double t[2], bool* doubtful) {
  const V3 c = Load(s), o = {ray.o[0], ray.o[1], ray.o[2]}, d = {ray.d[0], ray.d[1], ray.d[2]};
  const double r = s[3];
  const double dd = Dot(d, d);
  if (r <= 0.0 || dd == 0.0) return 0;
  const V3 oc = c - o;
  const double tca = Dot(oc, d) / dd;
  const V3 closest = o + d * tca;
  const double q = Length(c - closest);  // distance of the centre from the line
  if (std::fabs(q - r) < fraction * r) *doubtful = true;
  if (q >= r) return 0;
  const double h = std::sqrt(r * r - q * q) / std::sqrt(dd);
  t[0] = tca - h;
  t[1] = tca + h;
  const double tEps = fraction * r / std::sqrt(dd);
  for (int k = 0; k < 2; ++k)
    if (std::fabs(t[k] - ray.tmin) < tEps || std::fabs(t[k] - ray.tmax) < tEps) *doubtful = true;
  return 2;
}

}  // namespace

std::vector<SphereHit> AllSphereCrossings(const meshgen::SphereData& spheres, const RayD& ray, double fraction) {
  std::vector<SphereHit> out;
  for (uint32_t i = 0; i < spheres.Count(); ++i) {
    double t[2];
    bool doubtful = false;
    const int n = SphereRoots(&spheres.xyzr[4 * size_t(i)], ray, fraction, t, &doubtful);
    for (int k = 0; k < n; ++k) {
      if (!(t[k] > ray.tmin && t[k] < ray.tmax)) continue;
      SphereHit h;
      h.hit = true;
      h.primitive = i;
      h.t = t[k];
      h.entering = k == 0;
      h.doubtful = doubtful;
      out.push_back(h);
    }
  }
  std::sort(out.begin(), out.end(), [](const SphereHit& a, const SphereHit& b) { return a.t < b.t; });
  return out;
}

SphereHit NearestSphere(const meshgen::SphereData& spheres, const RayD& ray, double fraction) {
  SphereHit best;
  bool anyDoubt = false;
  for (uint32_t i = 0; i < spheres.Count(); ++i) {
    double t[2];
    bool doubtful = false;
    const int n = SphereRoots(&spheres.xyzr[4 * size_t(i)], ray, fraction, t, &doubtful);
    anyDoubt = anyDoubt || doubtful;
    for (int k = 0; k < n; ++k) {
      if (!(t[k] > ray.tmin && t[k] < ray.tmax)) continue;
      if (!best.hit || t[k] < best.t) {
        best.hit = true;
        best.primitive = i;
        best.t = t[k];
        best.entering = k == 0;
      }
      break;  // the leaving root lies farther
    }
  }
  best.doubtful = anyDoubt;
  return best;
}

namespace {

void Bezier(const float* s, double u, V3* c, double* r) {
  const double a = 1.0 - u;
  const double w[4] = {a * a * a, 3.0 * u * a * a, 3.0 * u * u * a, u * u * u};
  *c = {0, 0, 0};
  *r = 0.0;
  for (int k = 0; k < 4; ++k) {
    *c = *c + V3{s[4 * k], s[4 * k + 1], s[4 * k + 2]} * w[k];
    *r += s[4 * k + 3] * w[k];
  }
}

// Distance from the line minus the radius at u; the line parameter of the
// closest point in *tc.
double Gap(const float* s, const RayD& ray, double u, double* tc, double* radius, double* along) {
  V3 c;
  double r;
  Bezier(s, u, &c, &r);
  const V3 o = {ray.o[0], ray.o[1], ray.o[2]}, d = {ray.d[0], ray.d[1], ray.d[2]};
  const double dd = Dot(d, d);
  *tc = Dot(c - o, d) / dd;
  const double q = Length(c - (o + d * *tc));
  *radius = r;
  *along = q;
  return q - r;
}

}  // namespace

double TubeClearance(const float segment[16], const RayD& ray, double* t, double* radius) {
  constexpr int kSamples = 128;
  double best = std::numeric_limits<double>::infinity();
  double bestU = 0.0;
  double tc, r, q;
  for (int i = 0; i <= kSamples; ++i) {
    const double u = double(i) / kSamples;
    const double g = Gap(segment, ray, u, &tc, &r, &q);
    if (g < best) best = g, bestU = u;
  }
  // Golden-section refinement around the best sample.
  double lo = std::max(0.0, bestU - 1.0 / kSamples), hi = std::min(1.0, bestU + 1.0 / kSamples);
  const double g = 0.5 * (std::sqrt(5.0) - 1.0);
  for (int it = 0; it < 60; ++it) {
    const double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    if (Gap(segment, ray, a, &tc, &r, &q) < Gap(segment, ray, b, &tc, &r, &q))
      hi = b;
    else
      lo = a;
  }
  const double u = 0.5 * (lo + hi);
  best = std::min(best, Gap(segment, ray, u, &tc, &r, &q));
  const double dl = std::sqrt(ray.d[0] * ray.d[0] + ray.d[1] * ray.d[1] + ray.d[2] * ray.d[2]);
  const double h = r > q ? std::sqrt(r * r - q * q) : 0.0;
  *t = tc - h / dl;
  *radius = r;
  return best;
}

double TubePointClearance(const float segment[16], const double p[3], double* radius) {
  const V3 P = {p[0], p[1], p[2]};
  auto gap = [&](double u, double* r) {
    V3 c;
    Bezier(segment, u, &c, r);
    return Length(P - c) - *r;
  };
  constexpr int kSamples = 128;
  double best = std::numeric_limits<double>::infinity(), bestU = 0.0, r = 0.0;
  for (int i = 0; i <= kSamples; ++i) {
    const double u = double(i) / kSamples;
    const double g = gap(u, &r);
    if (g < best) best = g, bestU = u;
  }
  double lo = std::max(0.0, bestU - 1.0 / kSamples), hi = std::min(1.0, bestU + 1.0 / kSamples);
  const double k = 0.5 * (std::sqrt(5.0) - 1.0);
  for (int it = 0; it < 60; ++it) {
    const double a = hi - k * (hi - lo), b = lo + k * (hi - lo);
    if (gap(a, &r) < gap(b, &r))
      hi = b;
    else
      lo = a;
  }
  const double g = gap(0.5 * (lo + hi), &r);
  if (g < best) {
    best = g;
  } else {
    gap(bestU, &r);
  }
  *radius = r;
  return best;
}

TubeHit NearestTube(const meshgen::HairData& hair, const RayD& ray, double fraction) {
  TubeHit best;
  for (uint32_t i = 0; i < hair.Count(); ++i) {
    double t, r;
    const double gap = TubeClearance(hair.segments[i].data(), ray, &t, &r);
    if (std::fabs(gap) < fraction * std::max(r, 1e-12)) best.doubtful = true;
    if (gap >= 0.0 || !(t > ray.tmin && t < ray.tmax)) continue;
    if (!best.hit || t < best.t) {
      best.hit = true;
      best.segment = i;
      best.t = t;
    }
  }
  return best;
}

}  // namespace rayref
