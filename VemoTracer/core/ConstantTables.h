#pragma once
// Read-only tables shared by the core's kernels. All of them are constant
// data fixed at compile time, so nothing here runs at load: the library can
// be mapped and refused on a processor without AVX before any of it is used.
//
// Every table is 32-byte aligned and behaves like a plain C array (it
// converts to a pointer to its first row), so kernels load rows by address:
//   _mm_load_ps(NoiseGradients3D[i]), _mm256_load_ps(LaneConstants8::One),
//   _mm256_load_si256(reinterpret_cast<const __m256i*>(HitOrderTable[m])).
// A "vector" is four floats (x, y, z, w); a "mask" lane is all ones (-1) or 0.
#include <cstdint>

template <typename T, int N>
struct alignas(32) AlignedTable {
  static constexpr int kCount = N;
  T v[N];
  constexpr operator const T*() const { return v; }
};

using Float4Constant = AlignedTable<float, 4>;
using Float8Constant = AlignedTable<float, 8>;
template <int N> using Vec4Table = AlignedTable<float[4], N>;
template <int N> using Vec8Table = AlignedTable<float[8], N>;
template <int N> using Mask4Table = AlignedTable<int32_t[4], N>;
template <int N> using Mask8Table = AlignedTable<int32_t[8], N>;
template <int N> using Index8Table = AlignedTable<int32_t[8], N>;

// Gradient sets of the noise textures: (x, y, 0, 0), (x, y, z, 0), (x, y, z, w).
extern const Vec4Table<8> NoiseGradients2D;
extern const Vec4Table<16> NoiseGradients3D;
extern const Vec4Table<32> NoiseGradients4D;

// Fitted filmic tone curve; each matrix as three column vectors, so that
// out = r * m[0] + g * m[1] + b * m[2].
extern const Vec4Table<3> AcesFitInputMatrix;
extern const Vec4Table<3> AcesFitOutputMatrix;

// Sample positions (u, v, 0, 0) on an n x n grid for 1, 4, 9 and 16 samples;
// entry 0 is (1/n, 1/n), the rest are the other grid corners.
extern const Vec4Table<1> CellGridTable1;
extern const Vec4Table<4> CellGridTable2;
extern const Vec4Table<9> CellGridTable3;
extern const Vec4Table<16> CellGridTable4;

// Entry i: -1 in component k where bit k of i is clear, else 0; w = 0.
extern const Vec4Table<8> OctantSignOffsets;

// (-1, 0, 0, 0) and (1, 0, 0, 0).
extern const Vec4Table<2> SignedXAxes;

// Broadcast constants, four lanes.
namespace LaneConstants4 {
extern const Float4Constant Zero;
extern const Float4Constant Half;
extern const Float4Constant One;
extern const Float4Constant Two;
extern const Float4Constant Three;
extern const Float4Constant MinusOne;
extern const Float4Constant MinusTwo;
extern const Float4Constant Ramp;     // (0, 1, 2, 3)
extern const Float4Constant XyzOnes;  // (1, 1, 1, 0)
extern const Vec4Table<17> Integers;  // entry k: k in all lanes, k = 0 .. 16
extern const Vec4Table<5> InvPowers;  // entry k: 2^-k in all lanes, k = 0 .. 4
}  // namespace LaneConstants4

// Broadcast constants and masks, eight lanes.
namespace LaneConstants8 {
extern const Float8Constant Zero;
extern const Float8Constant Half;
extern const Float8Constant One;
extern const Float8Constant Two;
extern const Float8Constant Three;
extern const Float8Constant MinusOne;
extern const Float8Constant OneE10;
extern const Float8Constant Ramp;                      // (0, 1, ..., 7)
extern const AlignedTable<int32_t, 8> FirstThreeMask;  // lanes 0..2 set
extern const Mask8Table<8> SingleLaneMasks;            // entry k: lane k set
extern const Float8Constant FirstThreeOnes;            // (1, 1, 1, 0, 0, 0, 0, 0)
extern const Float8Constant FirstFourOnes;             // (1, 1, 1, 1, 0, 0, 0, 0)
}  // namespace LaneConstants8

// Directions to the 26 neighbours of a grid cell, scaled so that a
// neighbour's length is its number of non-zero components: eight corners
// (+-sqrt3, ...), six axes (+-1, 0, 0), ..., twelve edges (+-sqrt2, 0, +-sqrt2), ...
extern const Vec4Table<26> NeighbourOffsets26;

// Coefficients 1/(4^k (k!)^2), k = 0 .. 9, of I0(x) = sum c_k x^2k: each in
// all eight lanes, and in pairs (k = 2j in lanes 0-3, 2j + 1 in lanes 4-7).
extern const Vec8Table<10> BesselI0Series;
extern const Vec8Table<5> BesselI0SeriesPairs;

// Entry k: k in all four lanes, k = 0 .. 3.
extern const Vec4Table<4> LaneGroupRamp;

// Entry n: the first n of eight lanes set, n = 0 .. 8.
extern const Mask8Table<9> LeadingLaneMasks;

// Entry i: lane k (x, y, z) set when bit k of i is set; lane 3 clear. Octant
// i is the child cube in the upper half of every axis whose bit is set.
extern const Mask4Table<8> OctantMasks;

// The corners (i/n, j/n, 0, 0) of an n x n grid other than (0, 0), ordered by
// i and then j.
extern const Vec4Table<3> SubCellOffsets2;
extern const Vec4Table<8> SubCellOffsets3;
extern const Vec4Table<15> SubCellOffsets4;

// (sin a, 0, cos a, 0) and (0, sin a, cos a, 0) for a = 2pi/1024 (entries 0, 1)
// and a = 2pi/256 (entries 2, 3).
extern const Vec4Table<4> TiltedAxes;

// CIE 1931 2-degree colour-matching functions (x, y, z, 0) at 360, 400, ...,
// 720 nm.
extern const Vec4Table<10> CieCoarseTable;

// Real spherical-harmonics normalisation K(l, m) (times sqrt2 for m != 0) at
// index l (l + 1) + m, bands 0 .. 6.
extern const AlignedTable<float, 49> ShNormalisation;

// Front-to-back order of four children. Mask bits: 0 (0,1), 1 (0,2), 2 (0,3),
// 3 (1,2), 4 (1,3), 5 (2,3); a set bit puts the second child of the pair
// first. Entry: the four children in order, each plus 4, then the same four,
// as a permutation of eight lanes.
extern const Index8Table<64> HitOrderTable;

// Entry k: (cos t, -sin t, sin t, cos t), t = B pi/64, where B is row k mod 4,
// column k div 4 of the 4 x 4 Bayer matrix.
extern const Vec4Table<16> BayerRotations;

// Lane permutations rotating eight lanes by k: left row k holds (j + k) mod 8
// in lane j, right row k holds (j - k) mod 8 (its inverse).
extern const Index8Table<8> LaneRotateLeft;
extern const Index8Table<8> LaneRotateRight;

// Entry k: 2^k, respectively 2^-k, in all four lanes, k = 0 .. 15.
extern const Vec4Table<16> PowersOfTwo4;
extern const Vec4Table<16> InvPowersOfTwo4;

// Entries 0 .. 15: k + 1 in all four lanes; entries 16 .. 19: 1, 1/2, 1/4, 1/8.
extern const Vec4Table<20> TraversalLaneConstants;
