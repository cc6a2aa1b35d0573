#pragma once
// The importance functions that the sampling tables are built from. The
// light code implements them (environment, surface emission, volume
// emission); the builders here call only the first operation.
#include <immintrin.h>

#include <cstdint>

class ISampler {
 public:
  // The importance at `point`, (x, y, 0, 0) in the unit square or
  // (x, y, z, 0) in the unit cube, of a sample grid whose spacing is
  // `footprint`: (dx, 0, 0, dy) in 2-D, (dx, dy, dz, 0) in 3-D. `reserved`
  // carries nothing. `thread` is 0 in 2-D builds, which run on many threads
  // at once; in 3-D builds it is the calling thread's number in the parallel
  // region, for per-thread scratch. The result is expected finite and >= 0.
  virtual float Importance(__m128 point, __m128 footprint, const void* reserved, int32_t thread) = 0;

 protected:
  ISampler() = default;
  ~ISampler() = default;
};
