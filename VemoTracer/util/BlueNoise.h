#pragma once
// Blue-noise tiles: 128 x 128 arrays of values in [0, 1) in which nearby
// pixels carry dissimilar values, with one component per pixel (1-D tile) or
// two (2-D tile), and the block of 5 two-component and 13 one-component
// tiles that the camera's sample patterns read.
//
// A tile starts as white noise and is improved by swapping the values of two
// random pixels whenever the swap does not raise the summed energy of the two
// pixels. A pixel's energy adds, over the other pixels within torus distance
// 12, a Gaussian of the distance (deviation 2.1 pixels) damped by the
// difference of values:
//   E(i) = sum over p != i, d(p, i) <= 12 of exp(-d^2(p, i) / 2.1^2 - D(p, i)),
//   D = sqrt(|v_p - v_i|) (1-D) or sqrt(dv^2 + dw^2) (2-D),
// terms computed eight pixels at a time in single precision (the exponent
// clamped to the exponential's range) and summed in double precision. Every
// farther term is below 6e-15 and all of them together below 2e-13, so the
// swaps are those the sum over the whole tile (PixelEnergy1D/2D) decides but
// for comparisons closer than that.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "VemoTracer/util/Random.h"
#include "shared/hash/Hash128.h"

class IVemoRenderCallback;
class BlueNoiseWatch;

inline constexpr int32_t kBlueNoiseSide = 128;
inline constexpr int32_t kBlueNoisePixels = kBlueNoiseSide * kBlueNoiseSide;  // 16,384
// Pair tests per tile.
inline constexpr uint32_t kBlueNoiseIterations = 0x400000;
inline constexpr float kBlueNoiseSpatialScale = 0.2267574f;  // 1 / 2.1^2
// The largest torus distance of a pixel that enters another's energy.
inline constexpr int32_t kBlueNoiseRadius = 12;
// The exponential's input range; below it the result is exactly 0.
inline constexpr float kBlueNoiseExpLimit = 88.3762626647949f;

inline constexpr int32_t kBlueNoiseTiles2D = 5;
inline constexpr int32_t kBlueNoiseTiles1D = 13;

// The camera's block, in memory and on disk alike: little-endian floats, no
// header. 2-D tiles hold (component 1, component 2) pairs in pixel order;
// pixel (x, y) is entry y * 128 + x.
struct BlueNoiseBlock {
  float tiles2D[kBlueNoiseTiles2D][kBlueNoisePixels][2];
  float tiles1D[kBlueNoiseTiles1D][kBlueNoisePixels];
};
inline constexpr uint64_t kBlueNoiseBlockBytes = 1507328;     // 0x170000
inline constexpr uint64_t kBlueNoiseTiles1DOffset = 655360;   // 0xA0000
static_assert(sizeof(BlueNoiseBlock) == kBlueNoiseBlockBytes);
static_assert(offsetof(BlueNoiseBlock, tiles1D) == kBlueNoiseTiles1DOffset);

// The block's file in the texture folders: "BlueNoise_%i_%i.dat" with both
// numbers 0. Read only, and only when it has exactly kBlueNoiseBlockBytes.
inline constexpr char16_t kBlueNoiseFileName[] = u"BlueNoise_0_0.dat";
inline constexpr char16_t kBlueNoiseStatusText[] = u"Recreating Blue-Noise samplers...";

// The single-precision exponential of the energy terms, on eight lanes:
// reduction by multiples of ln 2 and a degree-5 polynomial, 2^n built in the
// exponent bits. Inputs are clamped to +-kBlueNoiseExpLimit; every input at
// or below about -87.68 (where n reaches -127) gives exactly +0, which makes
// the kernel's reach finite.
inline __m256 BlueNoiseExp(__m256 x) {
  x = _mm256_min_ps(x, _mm256_set1_ps(kBlueNoiseExpLimit));
  x = _mm256_max_ps(x, _mm256_set1_ps(-kBlueNoiseExpLimit));
  const __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
  x = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  x = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), x);
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
  y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), x);
  y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// One tile, optimised on the calling thread. Energies are computed with
// flush-to-zero and denormals-are-zero whatever the caller's mode, so that a
// tile depends only on the random state, never on the thread or the caller.
class BlueNoiseGenerator {
 public:
  // Allocates the zero-filled arrays (values2 only for more than one
  // component). When an allocation fails every array is null and the
  // generate operations return null.
  BlueNoiseGenerator(int32_t components, float progressBase, float progressSpan);
  ~BlueNoiseGenerator();
  BlueNoiseGenerator(const BlueNoiseGenerator&) = delete;
  BlueNoiseGenerator& operator=(const BlueNoiseGenerator&) = delete;

  void FreeBuffers();

  // values, then values2 if present: one uniform draw per entry.
  void Randomize(Xoroshiro128Plus* state);

  // Randomizes from the state and optimises the tile with the state's next
  // draws, two per pair test; the state is left just after the last pair test
  // made. The callback (may be null) sees OnProgress at most once a second,
  // progressBase + progressSpan * (tests made - 1) / 2^22; a false answer
  // ends the optimisation and the values are returned as they stand. Null
  // when the arrays are missing.
  float* Generate1D(Xoroshiro128Plus* state, int32_t unused, IVemoRenderCallback* callback);
  // As Generate1D with both components; *second gets values2 first.
  float* Generate2D(float** second, Xoroshiro128Plus* state, int32_t unused, IVemoRenderCallback* callback);

  // The energy the optimisation compares: one pixel over its window.
  double WindowEnergy1D(int32_t pixel) const;
  double WindowEnergy2D(int32_t pixel) const;

  // The energy of one pixel over the whole tile, the sum the window stands
  // for; with 2 or more threads the rows are shared among them. Rows are
  // summed one by one and the row sums added in row order, so the result
  // does not depend on the thread count.
  double PixelEnergy1D(int32_t pixel, int32_t threads) const;
  double PixelEnergy2D(int32_t pixel, int32_t threads) const;

  // Pair tests per generate call (kBlueNoiseIterations unless changed).
  void SetIterationCount(uint32_t count) { iterationCount_ = count; }
  // Pair tests the last generate call made, and whether it was stopped.
  uint32_t IterationsDone() const { return iterationsDone_; }
  bool StoppedByCallback() const { return stopped_ != 0; }

  int32_t width;
  int32_t height;
  int32_t valueCount;
  float progressBase;
  float progressSpan;
  float* values;
  float* values2;

 private:
  friend int32_t GenerateBlueNoiseBlock(BlueNoiseBlock*, IVemoRenderCallback*, int32_t, Xoroshiro128Plus*, uint32_t);

  template <bool kTwo>
  void Optimise(Xoroshiro128Plus* state, BlueNoiseWatch* watch);
  template <bool kTwo>
  double WindowEnergy(int32_t pixel) const;
  template <bool kTwo>
  double PixelEnergy(int32_t pixel, int32_t threads) const;
  template <bool kTwo>
  double EnergyOverRows(int32_t pixel, int32_t firstRow, int32_t rowStep) const;
  friend double BlueNoiseEnergyRows1D(const BlueNoiseGenerator*, int32_t, int32_t, int32_t);
  friend double BlueNoiseEnergyRows2D(const BlueNoiseGenerator*, int32_t, int32_t, int32_t);

  void* scratch_ = nullptr;  // working tables of the optimisation
  uint32_t iterationCount_ = kBlueNoiseIterations;
  uint32_t iterationsDone_ = 0;
  uint8_t stopped_ = 0;
};

// The partial energy of a pixel over the rows firstRow, firstRow + rowStep,
// ..., each row summed on its own and the row sums added in row order.
double BlueNoiseEnergyRows1D(const BlueNoiseGenerator* generator, int32_t pixel, int32_t firstRow, int32_t rowStep);
double BlueNoiseEnergyRows2D(const BlueNoiseGenerator* generator, int32_t pixel, int32_t firstRow, int32_t rowStep);

// Fills the block: 13 one-component tiles, then 5 two-component ones, each
// tile drawing from the state as if the generators ran one after the other
// on it (tile k starts where tile k - 1's draws end). The tiles are
// optimised side by side, one per thread, on up to `threads` threads, so the
// block does not depend on the thread count. The callback (may be null)
// gets the status text kBlueNoiseStatusText and progress 0, then at most once
// a second the tiles' summed progress (each one-component tile counts 0.05,
// each two-component tile 0.07), then 1, always on the calling thread.
//
// Level 0: the block is complete and *state is just past its draws. Level 1:
// a generator's arrays could not be had and no tile was started. Level 5: the
// callback answered false, and every tile stopped at its next check. Other
// than at level 0 the block is incomplete and *state is left as it was.
int32_t GenerateBlueNoiseBlock(BlueNoiseBlock* block, IVemoRenderCallback* callback, int32_t threads,
                               Xoroshiro128Plus* state, uint32_t iterations = kBlueNoiseIterations);

// The fixed data-cache key of the block: CityMurmur of the parameter record
// (tile side 128, 13 one-component tiles, 5 two-component tiles, pattern size
// 256), so a change of layout gets a new key.
Hash128 BlueNoiseBlockKey();

enum BlueNoiseSource : int32_t {
  kBlueNoiseNone = 0,       // no block
  kBlueNoiseFromCache = 1,  // the data cache's file of the key
  kBlueNoiseFromFile = 2,   // "BlueNoise_0_0.dat" of the texture folders
  kBlueNoiseGenerated = 3,
};

// Where the caller keeps the block: its data cache, by key, and its texture
// folders, by file name. The store owns the memory of the block it hands out
// (its current block) until Discard, or for good once the caller takes it.
class BlueNoiseStore {
 public:
  // The block cached under `key`, read only, and its size in *bytes; null
  // when the cache holds none. It becomes the current block.
  virtual const void* LoadCached(const Hash128& key, uint64_t* bytes) = 0;
  // A new writable block of `bytes`, the current block from now on; null
  // when it cannot be had.
  virtual void* NewBlock(uint64_t bytes) = 0;
  // Reads the named file into `out` when it holds at most `capacity` bytes.
  // Returns the file's size: 0 when it is missing or could not be read, more
  // than `capacity` when it was not read.
  virtual uint64_t LoadFile(const char16_t* name, void* out, uint64_t capacity) = 0;
  // The current block, a new one, is complete: it is to be written to the
  // cache under `key`.
  virtual void SaveCached(const Hash128& key) = 0;
  // Gives up the current block, if any.
  virtual void Discard() = 0;

 protected:
  ~BlueNoiseStore() = default;
};

// Obtains the camera's block from `store`: the cached block under
// BlueNoiseBlockKey(); else a new kBlueNoiseBlockBytes block, filled from the
// blue-noise file when it has exactly that size, else generated
// (GenerateBlueNoiseBlock with `threads`, `state` and `iterations`). A
// cached or read block whose values are not all in [0, 1) is not used.
//
// Level 0: *block is the store's current block. A read or generated block is
// saved under the key, except one made with any other count of pair tests
// than kBlueNoiseIterations, which must never reach the cache. Otherwise
// *block is null and the store holds no block: 1 when the block could not be
// had or a tile could not be generated, 3 without a store or state, 5 when
// the callback answered false.
int32_t ObtainBlueNoiseBlock(BlueNoiseStore* store, IVemoRenderCallback* callback, int32_t threads,
                             Xoroshiro128Plus* state, const void** block, BlueNoiseSource* source = nullptr,
                             uint32_t iterations = kBlueNoiseIterations);
