#include "VemoTracer/render/DirectionGuide.h"

#include <immintrin.h>

#include <cmath>

#include "VemoTracer/lights/AdaptationState.h"
#include "VemoTracer/util/Math8.h"

static_assert(kShCellFloats == 56 && kShCoefficients == 49);  // seven groups of eight
static_assert(sizeof(AdaptationGuideCell::coefficients) == 49 * sizeof(uint16_t));

namespace {

constexpr float kPi = 3.14159265358979324f;
constexpr float kTwoPi = 6.28318530717958648f;
constexpr float kShareMin = 1.0f / 128.0f;
constexpr float kShareMax = 127.0f / 128.0f;
constexpr float kBelowOne = 0x1.fffffep-1f;

// max(x, floor) and min(x, ceiling) in one instruction each (the library's
// fmaxf and fminf are calls); a NaN x gives the bound, so corrupt
// coefficients still give a finite density and a sample inside the rectangle.
inline float MaxOf(float x, float floor) { return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(x), _mm_set_ss(floor))); }
inline float MinOf(float x, float ceiling) { return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(x), _mm_set_ss(ceiling))); }
inline float SqrtOf(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
inline float ClampUnit(float u) { return MinOf(MaxOf(u, 0.0f), kBelowOne); }

// The guide's coefficients in seven registers for the whole descent.
struct Coefficients8 {
  __m256 g0, g1, g2, g3, g4, g5, g6;
  explicit Coefficients8(const float* c)
      : g0(_mm256_load_ps(c)),
        g1(_mm256_load_ps(c + 8)),
        g2(_mm256_load_ps(c + 16)),
        g3(_mm256_load_ps(c + 24)),
        g4(_mm256_load_ps(c + 32)),
        g5(_mm256_load_ps(c + 40)),
        g6(_mm256_load_ps(c + 48)) {}
};

// Eight partial sums of one row's dot product, as a shallow tree: the
// descent waits on every level's masses, so latency counts, not throughput.
inline __m256 RowProducts(const float* row, const Coefficients8& c) {
  const __m256 a = _mm256_fmadd_ps(_mm256_load_ps(row), c.g0, _mm256_mul_ps(_mm256_load_ps(row + 8), c.g1));
  const __m256 b = _mm256_fmadd_ps(_mm256_load_ps(row + 16), c.g2, _mm256_mul_ps(_mm256_load_ps(row + 24), c.g3));
  const __m256 e = _mm256_fmadd_ps(_mm256_load_ps(row + 32), c.g4, _mm256_mul_ps(_mm256_load_ps(row + 40), c.g5));
  return _mm256_add_ps(_mm256_add_ps(a, b), _mm256_fmadd_ps(_mm256_load_ps(row + 48), c.g6, e));
}

// The masses of four siblings (rows first .. first + 3), reduced together.
inline __m128 SiblingMasses(const ShCellTable& nodes, int first, const Coefficients8& c) {
  const float(*rows)[kShCellFloats] = nodes.v + first;
  const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(RowProducts(rows[0], c), RowProducts(rows[1], c)),
                                  _mm256_hadd_ps(RowProducts(rows[2], c), RowProducts(rows[3], c)));
  return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}

// One level of the descent, shared by the density and the sampler so that
// both compute the same probabilities with the same roundings. The three
// split shares come from one division; the choices index small arrays, so
// that the unpredictable branch directions cost no mispredictions.
struct LevelSplit {
  alignas(16) float mass[4];
  // Lane 0: probability of the low-phi pair, (M0 + M1) / parent. Lanes 1 and
  // 2: share of the low-z child in the low-phi and the high-phi pair, with
  // negative masses counted as 0 and an empty pair split evenly.
  alignas(16) float share[4];

  LevelSplit(const ShCellTable& nodes, int first, const Coefficients8& c, float parentMass) {
    const __m128 m = SiblingMasses(nodes, first, c);
    _mm_store_ps(mass, m);
    const __m128 positive = _mm_max_ps(m, _mm_setzero_ps());  // NaN gives 0
    const __m128 pairs = _mm_hadd_ps(positive, positive);      // (P0 + P1, P2 + P3, ...)
    const __m128 num = _mm_blend_ps(_mm_shuffle_ps(positive, positive, _MM_SHUFFLE(0, 2, 0, 0)), _mm_hadd_ps(m, m), 1);
    __m128 den = _mm_blend_ps(_mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 1, 0, 0)), _mm_set_ss(parentMass), 1);
    den = _mm_blend_ps(den, _mm_set1_ps(1.0f), 8);
    const __m128 clamped = _mm_min_ps(_mm_max_ps(_mm_div_ps(num, den), _mm_set1_ps(kShareMin)), _mm_set1_ps(kShareMax));
    const __m128 nonEmpty = _mm_cmpgt_ps(den, _mm_setzero_ps());
    _mm_store_ps(share, _mm_blendv_ps(_mm_set1_ps(0.5f), clamped, nonEmpty));
  }
};

// The probabilities of the low and the high side of a split.
struct SplitSides {
  float p[2];
  explicit SplitSides(float low) : p{low, 1.0f - low} {}
};

// The box the descent is in; the midpoints are those the density compares
// against. Index 0 is the lower bound, 1 the upper.
struct TreeBox {
  float z[2] = {-1.0f, 1.0f};
  float phi[2] = {0.0f, kTwoPi};
  float ZMid() const { return (z[0] + z[1]) * 0.5f; }
  float PhiMid() const { return (phi[0] + phi[1]) * 0.5f; }
  void Shrink(int highPhi, int highZ) {
    const float zMid = ZMid(), phiMid = PhiMid();
    z[1 - highZ] = zMid;
    phi[1 - highPhi] = phiMid;
  }
};

}  // namespace

void DecodeGuideCell(const AdaptationGuideCell& cell, GuideCoefficients& out) {
  const uint16_t* h = cell.coefficients;
  for (int k = 0; k < 6; ++k)
    _mm256_store_ps(out.c + 8 * k, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 8 * k))));
  // The last group holds one coefficient; the upper halves of the register
  // are zero, which decode to 0.0.
  _mm256_store_ps(out.c + 48, _mm256_cvtph_ps(_mm_cvtsi32_si128(h[48])));
  out.total = cell.total;
}

Float2 GuideRectPoint(const Float4& direction) {
  const float x = direction.x, y = direction.y, z = direction.z;
  const float s2 = 1.0f - z * z;
  const float s = s2 > 0.0f ? SqrtOf(s2) : 0.0f;
  const float t = s > 0.0f ? MinOf(MaxOf(y / s, -1.0f), 1.0f) : 0.0f;
  const float a = _mm256_cvtss_f32(Math8::Asin(_mm256_set1_ps(t)));
  float phi;
  if (x >= 0.0f)
    phi = y >= 0.0f ? a : a + kTwoPi;
  else
    phi = kPi - a;
  return {z, phi};
}

float DirectionTreePdf(const ShCellTable& nodes, const Float4& direction, float total, const float* coefficients) {
  if (!(total > 0.0f)) return 1.0f;
  const Coefficients8 c(coefficients);
  const Float2 point = GuideRectPoint(direction);
  const float z = point.x, phi = point.y;
  TreeBox box;
  float d = 1.0f, m = total;
  int node = 0;
  for (int level = 0; level < kGuideTreeLevels && m > 0.0f; ++level) {
    const int first = 4 * node + 1;
    const LevelSplit split(nodes, first, c, m);
    const int highPhi = !(phi < box.PhiMid());
    const int highZ = !(z < box.ZMid());
    const SplitSides phiSides(split.share[0]), zSides(split.share[1 + highPhi]);
    d = d * 4.0f * (phiSides.p[highPhi] * zSides.p[highZ]);
    const int child = 2 * highPhi + highZ;
    const float childMass = split.mass[child];
    if (childMass < 0.0f) break;
    box.Shrink(highPhi, highZ);
    m = childMass;
    node = first + child;
  }
  return d;
}

GuideSample SampleDirectionGuide(const ShCellTable& nodes, const GuideCoefficients& guide, float u1, float u2) {
  // The target point in the current box, as fractions of its z and phi
  // ranges; each split maps the chosen warped part back onto [0, 1).
  float uz = ClampUnit(u1), uphi = ClampUnit(u2);
  TreeBox box;
  float d = 1.0f, m = guide.total;
  if (m > 0.0f) {
    const Coefficients8 c(guide.c);
    int node = 0;
    for (int level = 0; level < kGuideTreeLevels && m > 0.0f; ++level) {
      const int first = 4 * node + 1;
      const LevelSplit split(nodes, first, c, m);
      const float phiShare = split.share[0];
      const int highPhi = !(uphi < phiShare);
      const float zShare = split.share[1 + highPhi];
      const int highZ = !(uz < zShare);
      const SplitSides phiSides(phiShare), zSides(zShare);
      const float phiOffset[2] = {0.0f, phiShare}, zOffset[2] = {0.0f, zShare};
      uphi = ClampUnit((uphi - phiOffset[highPhi]) / phiSides.p[highPhi]);
      uz = ClampUnit((uz - zOffset[highZ]) / zSides.p[highZ]);
      d = d * 4.0f * (phiSides.p[highPhi] * zSides.p[highZ]);
      box.Shrink(highPhi, highZ);
      const int child = 2 * highPhi + highZ;
      const float childMass = split.mass[child];
      if (childMass < 0.0f) break;
      m = childMass;
      node = first + child;
    }
  }
  // Kept strictly below the box's upper edges (the sum may round up to them),
  // so the density's midpoint comparisons put the point in the same box.
  float z = box.z[0] + (box.z[1] - box.z[0]) * uz;
  if (z >= box.z[1]) z = std::nextafter(box.z[1], -2.0f);
  float phi = box.phi[0] + (box.phi[1] - box.phi[0]) * uphi;
  if (phi >= box.phi[1]) phi = std::nextafter(box.phi[1], 0.0f);
  __m256 sinPhi, cosPhi;
  Math8::SinCos(_mm256_set1_ps(phi), sinPhi, cosPhi);
  const float s = SqrtOf(MaxOf(1.0f - z * z, 0.0f));
  GuideSample out;
  out.direction = {s * _mm256_cvtss_f32(cosPhi), s * _mm256_cvtss_f32(sinPhi), z, 0.0f};
  out.pdf = d * kGuideInvFourPi;
  return out;
}
