#include "VemoTracer/core/ConstantTables.h"

#include <type_traits>

// Everything below is evaluated by the compiler; the tables land in
// read-only data and need no start-up code.

namespace {

template <int L>
constexpr AlignedTable<float, L> Splat(float x) {
  AlignedTable<float, L> t{};
  for (int i = 0; i < L; ++i) t.v[i] = x;
  return t;
}

template <int L, int N>
constexpr AlignedTable<float[L], N> SplatRows(const float (&values)[N]) {
  AlignedTable<float[L], N> t{};
  for (int k = 0; k < N; ++k)
    for (int i = 0; i < L; ++i) t.v[k][i] = values[k];
  return t;
}

constexpr float Pow2(int k) {
  float p = 1.0f;
  for (; k > 0; --k) p *= 2.0f;
  for (; k < 0; ++k) p *= 0.5f;
  return p;
}

constexpr double kPi = 3.14159265358979323846;

// Only g++ folds the math builtins, so the tables use these instead; the
// g++ build proves them equal to the builtins below, table for table.
struct SeriesMath {
  // Taylor series, for |x| below about 1 (all the angles here are).
  static constexpr double Sin(double x) {
    double term = x, sum = x;
    for (int n = 1; n < 16; ++n) {
      term *= -x * x / ((2.0 * n) * (2.0 * n + 1.0));
      sum += term;
    }
    return sum;
  }
  static constexpr double Cos(double x) {
    double term = 1.0, sum = 1.0;
    for (int n = 1; n < 16; ++n) {
      term *= -x * x / ((2.0 * n - 1.0) * (2.0 * n));
      sum += term;
    }
    return sum;
  }
  // Newton's iteration in double falls monotonically onto the root.
  static constexpr float Sqrt(float x) {
    const double d = x;
    double r = d > 1.0 ? d : 1.0;
    for (int i = 0; i < 200; ++i) {
      const double next = 0.5 * (r + d / r);
      if (!(next < r)) break;
      r = next;
    }
    return static_cast<float>(r);
  }
};

#if defined(__GNUC__) && !defined(__clang__)
struct BuiltinMath {
  static constexpr double Sin(double x) { return __builtin_sin(x); }
  static constexpr double Cos(double x) { return __builtin_cos(x); }
  static constexpr float Sqrt(float x) { return __builtin_sqrtf(x); }
};

template <typename T, int N>
constexpr bool SameTable(const AlignedTable<T, N>& a, const AlignedTable<T, N>& b) {
  for (int i = 0; i < N; ++i) {
    if constexpr (std::is_array_v<T>) {
      for (int k = 0; k < static_cast<int>(std::extent_v<T>); ++k)
        if (a.v[i][k] != b.v[i][k]) return false;
    } else {
      if (a.v[i] != b.v[i]) return false;
    }
  }
  return true;
}
#endif

constexpr Vec4Table<32> MakeNoiseGradients4D() {
  constexpr float c = 0.87f;
  Vec4Table<32> t{};
  for (int group = 0; group < 4; ++group) {
    const int zero = 3 - group;  // w, z, y, x
    for (int s = 0; s < 8; ++s) {
      int bit = 0;
      for (int k = 0; k < 4; ++k) {
        if (k == zero) continue;
        t.v[group * 8 + s][k] = (s >> bit & 1) ? -c : c;
        ++bit;
      }
    }
  }
  return t;
}

constexpr Vec4Table<8> MakeOctantSignOffsets() {
  Vec4Table<8> t{};
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 3; ++k) t.v[i][k] = (i >> k & 1) ? 0.0f : -1.0f;
  return t;
}

constexpr Mask4Table<8> MakeOctantMasks() {
  Mask4Table<8> t{};
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 3; ++k) t.v[i][k] = (i >> k & 1) ? -1 : 0;
  return t;
}

constexpr Mask8Table<9> MakeLeadingLaneMasks() {
  Mask8Table<9> t{};
  for (int n = 0; n <= 8; ++n)
    for (int j = 0; j < n; ++j) t.v[n][j] = -1;
  return t;
}

template <int N>
constexpr Vec4Table<N * N - 1> MakeSubCellOffsets() {
  Vec4Table<N * N - 1> t{};
  int e = 0;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      if (i == 0 && j == 0) continue;
      t.v[e][0] = static_cast<float>(i) / static_cast<float>(N);
      t.v[e][1] = static_cast<float>(j) / static_cast<float>(N);
      ++e;
    }
  return t;
}

template <class Math = SeriesMath>
constexpr Vec4Table<4> MakeTiltedAxes() {
  Vec4Table<4> t{};
  const double angles[2] = {2.0 * kPi / 1024.0, 2.0 * kPi / 256.0};
  for (int a = 0; a < 2; ++a) {
    const float s = static_cast<float>(Math::Sin(angles[a]));
    const float c = static_cast<float>(Math::Cos(angles[a]));
    t.v[2 * a][0] = s;
    t.v[2 * a][2] = c;
    t.v[2 * a + 1][1] = s;
    t.v[2 * a + 1][2] = c;
  }
  return t;
}

template <class Math = SeriesMath>
constexpr Vec4Table<26> MakeNeighbourOffsets26() {
  const float s = Math::Sqrt(3.0f);
  const float t = Math::Sqrt(2.0f);
  return {{
      {s, s, s, 0},    {s, s, -s, 0},   {s, -s, s, 0},   {s, -s, -s, 0},
      {-s, s, s, 0},   {-s, s, -s, 0},  {-s, -s, s, 0},  {-s, -s, -s, 0},
      {1, 0, 0, 0},    {-1, 0, 0, 0},   {0, 1, 0, 0},    {0, -1, 0, 0},
      {0, 0, 1, 0},    {0, 0, -1, 0},
      {t, 0, t, 0},    {-t, 0, t, 0},   {0, t, t, 0},    {0, -t, t, 0},
      {t, t, 0, 0},    {t, -t, 0, 0},   {-t, t, 0, 0},   {-t, -t, 0, 0},
      {t, 0, -t, 0},   {-t, 0, -t, 0},  {0, t, -t, 0},   {0, -t, -t, 0},
  }};
}

constexpr double BesselI0Coefficient(int k) {
  double d = 1.0;
  for (int i = 1; i <= k; ++i) d *= 4.0 * i * i;
  return 1.0 / d;
}

constexpr Vec8Table<10> MakeBesselI0Series() {
  Vec8Table<10> t{};
  for (int k = 0; k < 10; ++k)
    for (int i = 0; i < 8; ++i) t.v[k][i] = static_cast<float>(BesselI0Coefficient(k));
  return t;
}

constexpr Vec8Table<5> MakeBesselI0SeriesPairs() {
  Vec8Table<5> t{};
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 8; ++i)
      t.v[j][i] = static_cast<float>(BesselI0Coefficient(2 * j + (i >= 4 ? 1 : 0)));
  return t;
}

template <class Math = SeriesMath>
constexpr AlignedTable<float, 49> MakeShNormalisation() {
  AlignedTable<float, 49> t{};
  for (int l = 0; l <= 6; ++l)
    for (int m = -l; m <= l; ++m) {
      const int am = m < 0 ? -m : m;
      float product = 1.0f;  // (l + |m|)! / (l - |m|)!, exact in float up to band 6
      for (int i = l - am + 1; i <= l + am; ++i) product *= static_cast<float>(i);
      const float ratio = 1.0f / product;
      float k = Math::Sqrt(static_cast<float>(2 * l + 1) * 0.07957747f * ratio);
      if (m != 0) k *= Math::Sqrt(2.0f);
      t.v[l * (l + 1) + m] = k;
    }
  return t;
}

// Pair bit of children x < y; a set bit orders y before x.
constexpr int PairBit(int x, int y) {
  constexpr int kBits[4][4] = {{-1, 0, 1, 2}, {0, -1, 3, 4}, {1, 3, -1, 5}, {2, 4, 5, -1}};
  return kBits[x][y];
}

constexpr bool OrderedBefore(int mask, int a, int b) {
  const int bit = mask >> PairBit(a, b) & 1;
  return a > b ? bit != 0 : bit == 0;
}

// Selection sort rather than a comparison sort: for inconsistent masks the
// order is whatever this exact procedure yields, and the traversal relies
// on it.
constexpr Index8Table<64> MakeHitOrderTable() {
  Index8Table<64> t{};
  for (int mask = 0; mask < 64; ++mask) {
    int order[4] = {0, 1, 2, 3};
    for (int p = 0; p < 3; ++p) {
      int best = p;
      for (int q = p + 1; q < 4; ++q)
        if (OrderedBefore(mask, order[q], order[best])) best = q;
      const int swap = order[p];
      order[p] = order[best];
      order[best] = swap;
    }
    for (int i = 0; i < 4; ++i) {
      t.v[mask][i] = order[i] + 4;
      t.v[mask][i + 4] = order[i];
    }
  }
  return t;
}

template <class Math = SeriesMath>
constexpr Vec4Table<16> MakeBayerRotations() {
  constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  Vec4Table<16> t{};
  for (int k = 0; k < 16; ++k) {
    const double theta = kBayer[k % 4][k / 4] * kPi / 64.0;
    const float c = static_cast<float>(Math::Cos(theta));
    const float s = static_cast<float>(Math::Sin(theta));
    t.v[k][0] = c;
    t.v[k][1] = -s;
    t.v[k][2] = s;
    t.v[k][3] = c;
  }
  return t;
}

constexpr Index8Table<8> MakeLaneRotate(int direction) {
  Index8Table<8> t{};
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j) t.v[k][j] = (j + direction * k + 8) % 8;
  return t;
}

constexpr Vec4Table<16> MakePowersOfTwo4(int sign) {
  Vec4Table<16> t{};
  for (int k = 0; k < 16; ++k)
    for (int i = 0; i < 4; ++i) t.v[k][i] = Pow2(sign * k);
  return t;
}

constexpr Vec4Table<20> MakeTraversalLaneConstants() {
  float values[20] = {};
  for (int k = 0; k < 16; ++k) values[k] = static_cast<float>(k + 1);
  for (int k = 0; k < 4; ++k) values[16 + k] = Pow2(-k);
  return SplatRows<4, 20>(values);
}

template <int N>
constexpr AlignedTable<float[4], N> MakeIntegers4() {
  float values[N] = {};
  for (int k = 0; k < N; ++k) values[k] = static_cast<float>(k);
  return SplatRows<4, N>(values);
}

template <int L>
constexpr AlignedTable<float, L> RampValues() {
  AlignedTable<float, L> t{};
  for (int i = 0; i < L; ++i) t.v[i] = static_cast<float>(i);
  return t;
}

#if defined(__GNUC__) && !defined(__clang__)
static_assert(SameTable(MakeTiltedAxes(), MakeTiltedAxes<BuiltinMath>()));
static_assert(SameTable(MakeNeighbourOffsets26(), MakeNeighbourOffsets26<BuiltinMath>()));
static_assert(SameTable(MakeShNormalisation(), MakeShNormalisation<BuiltinMath>()));
static_assert(SameTable(MakeBayerRotations(), MakeBayerRotations<BuiltinMath>()));
#endif

}  // namespace

constexpr Vec4Table<8> NoiseGradients2D = {{
    {0.507f, 1.014f, 0, 0},   {-0.507f, 1.014f, 0, 0},
    {0.507f, -1.014f, 0, 0},  {-0.507f, -1.014f, 0, 0},
    {1.014f, 0.507f, 0, 0},   {1.014f, -0.507f, 0, 0},
    {-1.014f, 0.507f, 0, 0},  {-1.014f, -0.507f, 0, 0},
}};

// The twelve cube-edge directions, then four of them again to fill 16.
constexpr Vec4Table<16> NoiseGradients3D = {{
    {0.936f, 0.936f, 0, 0},   {-0.936f, 0.936f, 0, 0},
    {0.936f, -0.936f, 0, 0},  {-0.936f, -0.936f, 0, 0},
    {0.936f, 0, 0.936f, 0},   {-0.936f, 0, 0.936f, 0},
    {0.936f, 0, -0.936f, 0},  {-0.936f, 0, -0.936f, 0},
    {0, 0.936f, 0.936f, 0},   {0, -0.936f, 0.936f, 0},
    {0, 0.936f, -0.936f, 0},  {0, -0.936f, -0.936f, 0},
    {0.936f, 0.936f, 0, 0},   {-0.936f, 0.936f, 0, 0},
    {0, -0.936f, 0.936f, 0},  {0, -0.936f, -0.936f, 0},
}};

constexpr Vec4Table<32> NoiseGradients4D = MakeNoiseGradients4D();

constexpr Vec4Table<3> AcesFitInputMatrix = {{
    {0.59719f, 0.07600f, 0.02840f, 0},
    {0.35458f, 0.90834f, 0.13383f, 0},
    {0.04823f, 0.01566f, 0.83777f, 0},
}};

constexpr Vec4Table<3> AcesFitOutputMatrix = {{
    {1.60475f, -0.10208f, -0.00327f, 0},
    {-0.53108f, 1.10813f, -0.07276f, 0},
    {-0.07367f, -0.00605f, 1.07602f, 0},
}};

constexpr Vec4Table<1> CellGridTable1 = {{{1, 1, 0, 0}}};

constexpr Vec4Table<4> CellGridTable2 = {{
    {0.5f, 0.5f, 0, 0}, {0, 0, 0, 0}, {0.5f, 0, 0, 0}, {0, 0.5f, 0, 0},
}};

constexpr Vec4Table<9> CellGridTable3 = {{
    {1.0f / 3, 1.0f / 3, 0, 0},
    {0, 0, 0, 0},               {1.0f / 3, 0, 0, 0},        {2.0f / 3, 0, 0, 0},
    {0, 1.0f / 3, 0, 0},        {2.0f / 3, 1.0f / 3, 0, 0},
    {0, 2.0f / 3, 0, 0},        {1.0f / 3, 2.0f / 3, 0, 0}, {2.0f / 3, 2.0f / 3, 0, 0},
}};

constexpr Vec4Table<16> CellGridTable4 = {{
    {0.25f, 0.25f, 0, 0},
    {0, 0, 0, 0},        {0, 0.25f, 0, 0},     {0, 0.5f, 0, 0},     {0, 0.75f, 0, 0},
    {0.25f, 0, 0, 0},    {0.25f, 0.5f, 0, 0},  {0.25f, 0.75f, 0, 0},
    {0.5f, 0, 0, 0},     {0.5f, 0.25f, 0, 0},  {0.5f, 0.5f, 0, 0},  {0.5f, 0.75f, 0, 0},
    {0.75f, 0, 0, 0},    {0.75f, 0.25f, 0, 0}, {0.75f, 0.5f, 0, 0}, {0.75f, 0.75f, 0, 0},
}};

constexpr Vec4Table<8> OctantSignOffsets = MakeOctantSignOffsets();

constexpr Vec4Table<2> SignedXAxes = {{{-1, 0, 0, 0}, {1, 0, 0, 0}}};

namespace LaneConstants4 {
constexpr Float4Constant Zero = Splat<4>(0.0f);
constexpr Float4Constant Half = Splat<4>(0.5f);
constexpr Float4Constant One = Splat<4>(1.0f);
constexpr Float4Constant Two = Splat<4>(2.0f);
constexpr Float4Constant Three = Splat<4>(3.0f);
constexpr Float4Constant MinusOne = Splat<4>(-1.0f);
constexpr Float4Constant MinusTwo = Splat<4>(-2.0f);
constexpr Float4Constant Ramp = RampValues<4>();
constexpr Float4Constant XyzOnes = {{1, 1, 1, 0}};
constexpr Vec4Table<17> Integers = MakeIntegers4<17>();
constexpr Vec4Table<5> InvPowers = SplatRows<4, 5>({1.0f, 0.5f, 0.25f, 0.125f, 0.0625f});
}  // namespace LaneConstants4

namespace LaneConstants8 {
constexpr Float8Constant Zero = Splat<8>(0.0f);
constexpr Float8Constant Half = Splat<8>(0.5f);
constexpr Float8Constant One = Splat<8>(1.0f);
constexpr Float8Constant Two = Splat<8>(2.0f);
constexpr Float8Constant Three = Splat<8>(3.0f);
constexpr Float8Constant MinusOne = Splat<8>(-1.0f);
constexpr Float8Constant OneE10 = Splat<8>(1e10f);
constexpr Float8Constant Ramp = RampValues<8>();
constexpr AlignedTable<int32_t, 8> FirstThreeMask = {{-1, -1, -1, 0, 0, 0, 0, 0}};
constexpr Mask8Table<8> SingleLaneMasks = {{
    {-1, 0, 0, 0, 0, 0, 0, 0}, {0, -1, 0, 0, 0, 0, 0, 0},
    {0, 0, -1, 0, 0, 0, 0, 0}, {0, 0, 0, -1, 0, 0, 0, 0},
    {0, 0, 0, 0, -1, 0, 0, 0}, {0, 0, 0, 0, 0, -1, 0, 0},
    {0, 0, 0, 0, 0, 0, -1, 0}, {0, 0, 0, 0, 0, 0, 0, -1},
}};
constexpr Float8Constant FirstThreeOnes = {{1, 1, 1, 0, 0, 0, 0, 0}};
constexpr Float8Constant FirstFourOnes = {{1, 1, 1, 1, 0, 0, 0, 0}};
}  // namespace LaneConstants8

constexpr Vec4Table<26> NeighbourOffsets26 = MakeNeighbourOffsets26();

constexpr Vec8Table<10> BesselI0Series = MakeBesselI0Series();
constexpr Vec8Table<5> BesselI0SeriesPairs = MakeBesselI0SeriesPairs();

constexpr Vec4Table<4> LaneGroupRamp = MakeIntegers4<4>();

constexpr Mask8Table<9> LeadingLaneMasks = MakeLeadingLaneMasks();

constexpr Mask4Table<8> OctantMasks = MakeOctantMasks();

constexpr Vec4Table<3> SubCellOffsets2 = MakeSubCellOffsets<2>();
constexpr Vec4Table<8> SubCellOffsets3 = MakeSubCellOffsets<3>();
constexpr Vec4Table<15> SubCellOffsets4 = MakeSubCellOffsets<4>();

constexpr Vec4Table<4> TiltedAxes = MakeTiltedAxes();

// As the 1931 standard observer tabulates them.
constexpr Vec4Table<10> CieCoarseTable = {{
    {0.0001299f, 0.000003917f, 0.0006061f, 0},  // 360 nm
    {0.01431f, 0.000396f, 0.06785f, 0},         // 400
    {0.34828f, 0.023f, 1.74706f, 0},            // 440
    {0.09564f, 0.13902f, 0.81295f, 0},          // 480
    {0.06327f, 0.71f, 0.07825f, 0},             // 520
    {0.5945f, 0.995f, 0.0039f, 0},              // 560
    {1.0622f, 0.631f, 0.0008f, 0},              // 600
    {0.4479f, 0.175f, 0.00002f, 0},             // 640
    {0.04677f, 0.017f, 0, 0},                   // 680
    {0.002899327f, 0.0010468f, 0, 0},           // 720
}};

constexpr AlignedTable<float, 49> ShNormalisation = MakeShNormalisation();

constexpr Index8Table<64> HitOrderTable = MakeHitOrderTable();

constexpr Vec4Table<16> BayerRotations = MakeBayerRotations();

constexpr Index8Table<8> LaneRotateLeft = MakeLaneRotate(1);
constexpr Index8Table<8> LaneRotateRight = MakeLaneRotate(-1);

constexpr Vec4Table<16> PowersOfTwo4 = MakePowersOfTwo4(1);
constexpr Vec4Table<16> InvPowersOfTwo4 = MakePowersOfTwo4(-1);

constexpr Vec4Table<20> TraversalLaneConstants = MakeTraversalLaneConstants();
