#include "VemoTracer/render/ShTables.h"

#include <cmath>

namespace {

ShAzimuthTable gAzimuth;
ShPolarTable gPolar;
ShCellTable gCells;

constexpr double kPi = 3.14159265358979323846;

// Breadth-first walk over an interval tree: records are produced in queue
// order, which is heap order. The queue never holds more than the tree.
struct IntervalItem {
  double first, second;
  int depth;
};

struct IntervalQueue {
  IntervalItem items[kShIntervalNodes];
  int head = 0, tail = 0;
  void Push(double first, double second, int depth) { items[tail++] = {first, second, depth}; }
  bool Empty() const { return head == tail; }
  IntervalItem Pop() { return items[head++]; }
};

void FillAzimuthRecord(double a, double b, float* record) {
  record[0] = static_cast<float>(b - a);
  const double ca = std::cos(a), sa = std::sin(a);
  const double cb = std::cos(b), sb = std::sin(b);
  // cos(mx) and sin(mx) for m - 2 and m - 1, by the Chebyshev recurrence.
  double cosA[2] = {1.0, ca}, sinA[2] = {0.0, sa};
  double cosB[2] = {1.0, cb}, sinB[2] = {0.0, sb};
  for (int m = 1; m <= kShBands - 1; ++m) {
    if (m >= 2) {
      const double nextCosA = 2.0 * ca * cosA[1] - cosA[0];
      const double nextSinA = 2.0 * ca * sinA[1] - sinA[0];
      const double nextCosB = 2.0 * cb * cosB[1] - cosB[0];
      const double nextSinB = 2.0 * cb * sinB[1] - sinB[0];
      cosA[0] = cosA[1], cosA[1] = nextCosA;
      sinA[0] = sinA[1], sinA[1] = nextSinA;
      cosB[0] = cosB[1], cosB[1] = nextCosB;
      sinB[0] = sinB[1], sinB[1] = nextSinB;
    }
    record[2 * m - 1] = static_cast<float>((sinB[1] - sinA[1]) / m);
    record[2 * m] = static_cast<float>((cosA[1] - cosB[1]) / m);
  }
}

void FillTableBySubdivision(double start, double end, ShAzimuthTable& table) {
  IntervalQueue queue;
  queue.Push(start, end, 0);
  for (int k = 0; !queue.Empty(); ++k) {
    const IntervalItem item = queue.Pop();
    FillAzimuthRecord(item.first, item.second, table.v[k]);
    if (item.depth < kShIntervalLevels) {
      const double mid = (item.first + item.second) * 0.5;
      queue.Push(item.first, mid, item.depth + 1);
      queue.Push(mid, item.second, item.depth + 1);
    }
  }
}

// P(l, m)(z) = (1 - z^2)^(m/2) Q(l, m)(z) with Q = (-1)^m d^m/dz^m P(l); the
// coefficients of Q by rising power.
struct LegendreFactors {
  double q[kShBands][kShBands][kShBands] = {};

  LegendreFactors() {
    double p[kShBands][kShBands] = {};  // Legendre polynomials P(l)
    p[0][0] = 1.0;
    p[1][1] = 1.0;
    for (int l = 2; l < kShBands; ++l)
      for (int k = 0; k <= l; ++k)
        p[l][k] = ((k > 0 ? (2 * l - 1) * p[l - 1][k - 1] : 0.0) - (l - 1) * p[l - 2][k]) / l;
    for (int l = 0; l < kShBands; ++l) {
      double d[kShBands];
      for (int k = 0; k < kShBands; ++k) d[k] = p[l][k];
      for (int m = 0; m <= l; ++m) {
        const double sign = (m & 1) ? -1.0 : 1.0;
        for (int k = 0; k < kShBands; ++k) q[l][m][k] = sign * d[k];
        for (int k = 0; k + 1 < kShBands; ++k) d[k] = (k + 1) * d[k + 1];
        d[kShBands - 1] = 0.0;
      }
    }
  }
};

// Antiderivatives of z^k sqrt(1 - z^2), k = 0 .. 6, at z.
void RootMoments(double z, double* j) {
  const double w = std::sqrt(std::fmax(0.0, 1.0 - z * z));
  const double w3 = w * w * w;
  j[0] = 0.5 * (z * w + std::asin(z));
  j[1] = -w3 / 3.0;
  double zPower = z;  // z^(k - 1)
  for (int k = 2; k < kShBands; ++k, zPower *= z) j[k] = ((k - 1) * j[k - 2] - zPower * w3) / (k + 2);
}

// The exact integrals of P(l, m) from lo to hi, by closed forms: for even m
// the integrand is a polynomial, for odd m a polynomial times sqrt(1 - z^2).
void FillPolarRecord(const LegendreFactors& f, double lo, double hi, float* record) {
  double rootLo[kShBands], rootHi[kShBands];
  RootMoments(lo, rootLo);
  RootMoments(hi, rootHi);
  double powerLo[kShBands + 1], powerHi[kShBands + 1];  // z^(k + 1) / (k + 1)
  double zl = 1.0, zh = 1.0;
  for (int k = 0; k <= kShBands; ++k) {
    zl *= lo, zh *= hi;
    powerLo[k] = zl / (k + 1);
    powerHi[k] = zh / (k + 1);
  }
  for (int l = 0; l < kShBands; ++l)
    for (int m = 0; m <= l; ++m) {
      // R = (1 - z^2)^(m/2 rounded down) Q, degree at most 6.
      double r[kShBands + 2] = {};
      for (int k = 0; k < kShBands; ++k) r[k] = f.q[l][m][k];
      for (int h = 0; h < m / 2; ++h)
        for (int k = kShBands + 1; k >= 0; --k) r[k] -= k >= 2 ? r[k - 2] : 0.0;
      double sum = 0.0;
      for (int k = 0; k < kShBands; ++k)
        sum += r[k] * ((m & 1) ? rootHi[k] - rootLo[k] : powerHi[k] - powerLo[k]);
      record[l * (l + 1) / 2 + m] = static_cast<float>(sum);
    }
}

void FillTableBySubdivisionAlt(double first, double second, ShPolarTable& table) {
  const LegendreFactors factors;
  IntervalQueue queue;
  queue.Push(first, second, 0);
  for (int k = 0; !queue.Empty(); ++k) {
    const IntervalItem item = queue.Pop();
    FillPolarRecord(factors, item.second, item.first, table.v[k]);
    if (item.depth < kShIntervalLevels) {
      // The range runs from high z to low z: the lower half comes first.
      const double mid = (item.first + item.second) * 0.5;
      queue.Push(mid, item.second, item.depth + 1);
      queue.Push(item.first, mid, item.depth + 1);
    }
  }
}

void FillQuadTreeCell(int cell, int azimuthNode, int polarNode) {
  float* record = gCells.v[cell];
  for (int i = 0; i < kShCellFloats; ++i) record[i] = 0.0f;
  const float* az = gAzimuth.v[azimuthNode];
  const float* pol = gPolar.v[polarNode];
  for (int l = 0; l < kShBands; ++l)
    for (int m = -l; m <= l; ++m) {
      const int am = m < 0 ? -m : m;
      const float a = m == 0 ? az[0] : (m > 0 ? az[2 * m - 1] : az[2 * am]);
      const int i = l * (l + 1) + m;
      record[i] = ShNormalisation[i] * a * pol[l * (l + 1) / 2 + am];
    }
}

void FillQuadTreeIndexTable(int firstChild, int level, int azimuthNode, int polarNode) {
  if (level + 1 > kShCellLevels) return;
  for (int j = 0; j < 4; ++j)
    FillQuadTreeCell(firstChild + j, 2 * azimuthNode + 1 + (j >> 1), 2 * polarNode + 1 + (j & 1));
  for (int j = 0; j < 4; ++j)
    FillQuadTreeIndexTable(4 * (firstChild + j) + 1, level + 1, 2 * azimuthNode + 1 + (j >> 1),
                           2 * polarNode + 1 + (j & 1));
}

}  // namespace

const ShAzimuthTable& AzimuthIntegralTable = gAzimuth;
const ShPolarTable& PolarIntegralTable = gPolar;
const ShCellTable& CellIntegralTable = gCells;

void FillShTables() {
  static const bool filled = [] {
    FillTableBySubdivision(0.0, 2.0 * kPi, gAzimuth);
    FillTableBySubdivisionAlt(1.0, -1.0, gPolar);
    FillQuadTreeCell(0, 0, 0);
    FillQuadTreeIndexTable(1, 0, 0, 0);
    return true;
  }();
  (void)filled;
}
