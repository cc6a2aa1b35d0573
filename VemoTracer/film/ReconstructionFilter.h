#pragma once
// Pixel reconstruction filters: the fifteen filter functions, the 8 x 8 tap
// set one sample spreads over, and the render-wide tap sets the main camera
// builds once.
#include <immintrin.h>

#include <cstdint>

// Values of the "ReconstructionFilter" setting. SOFTBELL has no function and
// renders as BOX.
enum ReconstructionFilterKind : int32_t {
  kFilterBox = 0,
  kFilterTent = 1,
  kFilterBell = 2,
  kFilterBSpline = 3,
  kFilterMitchell = 4,
  kFilterLanczos2 = 5,
  kFilterLanczos3 = 6,
  kFilterLanczos4 = 7,
  kFilterLanczos8 = 8,
  kFilterLanczos12 = 9,
  kFilterKaiser = 10,
  kFilterGaussianBlackman = 11,
  kFilterCatmullRom = 12,
  kFilterBlackman = 13,
  kFilterGaussian = 14,
  kFilterSoftBell = 15,
};
inline constexpr int32_t kReconstructionFilterCount = 15;

// Eight arguments in, eight weights out.
using ReconstructionFilterFn = __m256 (*)(__m256);

__m256 ReconstructionFilter_Box(__m256 x);
__m256 ReconstructionFilter_Tent(__m256 x);
__m256 ReconstructionFilter_Bell(__m256 x);
__m256 ReconstructionFilter_BSpline(__m256 x);
__m256 ReconstructionFilter_Mitchell(__m256 x);  // six times the B = C = 1/3 cubic
__m256 ReconstructionFilter_Lanczos2(__m256 x);
__m256 ReconstructionFilter_Lanczos3(__m256 x);
__m256 ReconstructionFilter_Kaiser(__m256 x);
__m256 ReconstructionFilter_GaussianBlackman(__m256 x);
__m256 ReconstructionFilter_CatmullRom(__m256 x);  // six times the usual cubic
__m256 ReconstructionFilter_Blackman(__m256 x);
__m256 ReconstructionFilter_Gaussian(__m256 x);

// Indexed by filter kind 0..14 (LANCZOS4/8/12 share the three-lobe function).
extern const ReconstructionFilterFn kReconstructionFilters[kReconstructionFilterCount];

// The support of a filter kind in its own units; kinds outside 0..14 are BOX.
float ReconstructionFilterRadius(int32_t type);

// Support radius of the Gaussian used by the neighbourhood kernels.
constexpr float PixelFilterRadius() { return 1.5f; }

// weights[j][k] belongs to the pixel at vertical offset j - 3 and horizontal
// offset k - 3 from the sample's pixel. Rows outside FirstRow..LastRow are
// zero; an empty set has First > Last.
struct alignas(32) FilterTaps {
  float weights[8][8];
  int32_t FirstColumn;
  int32_t FirstRow;
  int32_t LastColumn;
  int32_t LastRow;
};

// Fills the taps of a sample at film position (x, y) for a filter stretched
// by `scale` (its half-width in pixels over its radius). Answers 1 when
// normalised, else the reciprocal of the weights' sum. A filter that misses
// every pixel centre (too narrow a scale) falls back to the sample's own
// pixel with weight 1.
float BuildReconstructionFilterTaps(FilterTaps& out, int32_t type, bool normalise, float x, float y, float scale);

// Scales 32 x 32 values so that the largest becomes exactly 1; a kernel
// whose largest value is not above 0 becomes all zeros.
void NormalizeKernelByMax32(float* kernel);

// Render-wide tap sets, written by the main camera's construction before the
// render threads start. CentredTaps: a sample at a pixel centre with the
// camera's filter (not built in pure mode). SubPixelGaussTaps[4 j + i]: the
// Gaussian at sub-pixel position ((i + 0.5) / 4, (j + 0.5) / 4), scale 4/3.
extern FilterTaps CentredTaps;
extern FilterTaps SubPixelGaussTaps[16];

void BuildCentredTaps(int32_t filterType, float filterScale);
void BuildSubPixelGaussTaps();
