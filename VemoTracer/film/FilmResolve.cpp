#include "VemoTracer/film/FilmResolve.h"

#include <immintrin.h>

#include <cmath>

#include "VemoTracer/film/Film.h"
#include "VemoTracer/film/FinishingStages.h"

namespace {

// The two pixels of an even column and its right neighbour are adjacent in a
// 2-by-16 tile, so one 256-bit load reads both; the next pair lies one tile
// (32 entries of four floats) further on.
constexpr uint64_t kPairStep = 32 * 4;

// Stand-in for a buffer that does not exist: a step of 0 keeps every read on
// these zeros, so the pixel loop needs no test.
alignas(32) const float kZeroPair[8] = {};

struct PairSource {
  const float* base;
  uint64_t step;
};

PairSource SourceOf(const void* buffer, uint64_t rowBase) {
  if (!buffer) return {kZeroPair, 0};
  return {static_cast<const float*>(buffer) + rowBase * 4, kPairStep};
}

inline __m256 LoadPair(const PairSource& s, uint64_t pair) { return _mm256_loadu_ps(s.base + pair * s.step); }

// An entry with any lane of all ones is held by a writer: it counts as zero.
inline __m256 DropLocked(__m256 v) {
  __m256i held = _mm256_cmpeq_epi32(_mm256_castps_si256(v), _mm256_set1_epi32(-1));
  held = _mm256_or_si256(held, _mm256_shuffle_epi32(held, 0x4E));
  held = _mm256_or_si256(held, _mm256_shuffle_epi32(held, 0xB1));
  return _mm256_andnot_ps(_mm256_castsi256_ps(held), v);
}

struct ResolveSetup {
  PairSource primary[2], caustic[2], primaryFirefly, causticFirefly;
  __m256 primaryGain;
  __m256 causticFactor;
  __m256 causticThreshold;
  __m256 gain;          // G1, times the white balance when the colour stage is off
  __m256 whiteBalance;  // colour stage only
  __m256 highlight;
};

inline __m256 Luminance(__m256 v) {
  return _mm256_dp_ps(v, _mm256_setr_ps(0.212671f, 0.71516f, 0.072169f, 0.0f, 0.212671f, 0.71516f, 0.072169f, 0.0f),
                      0x7F);
}

template <bool Xyz, bool ColorStage, bool Balance, bool Compress>
void ResolveKernel(const ResolveSetup& s, float* out, int32_t width) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  // Columns of the XYZ-to-sRGB (D65) matrix; the fourth lane comes out 0.
  const __m256 mx = _mm256_setr_ps(3.2404542f, -0.969266f, 0.0556434f, 0.0f, 3.2404542f, -0.969266f, 0.0556434f, 0.0f);
  const __m256 my = _mm256_setr_ps(-1.5371385f, 1.8760108f, -0.2040259f, 0.0f, -1.5371385f, 1.8760108f, -0.2040259f,
                                   0.0f);
  const __m256 mz = _mm256_setr_ps(-0.4985314f, 0.041556f, 1.0572252f, 0.0f, -0.4985314f, 0.041556f, 1.0572252f, 0.0f);
  const uint64_t pairs = (static_cast<uint64_t>(width) + 1) >> 1;
  for (uint64_t p = 0; p < pairs; ++p) {
    const __m256 P = _mm256_add_ps(_mm256_add_ps(DropLocked(LoadPair(s.primary[0], p)), DropLocked(LoadPair(s.primary[1], p))),
                                   LoadPair(s.primaryFirefly, p));
    const __m256 C = _mm256_add_ps(_mm256_add_ps(DropLocked(LoadPair(s.caustic[0], p)), DropLocked(LoadPair(s.caustic[1], p))),
                                   LoadPair(s.causticFirefly, p));
    const __m256 pw = _mm256_permute_ps(P, 0xFF);
    __m256 v = _mm256_and_ps(_mm256_div_ps(_mm256_mul_ps(P, s.primaryGain), pw), _mm256_cmp_ps(pw, zero, _CMP_NEQ_UQ));
    const __m256 cw = _mm256_permute_ps(C, 0xFF);
    v = _mm256_add_ps(v, _mm256_and_ps(_mm256_mul_ps(C, s.causticFactor), _mm256_cmp_ps(cw, s.causticThreshold, _CMP_GT_OQ)));
    if constexpr (Xyz) {
      v = _mm256_fmadd_ps(_mm256_permute_ps(v, 0x00), mx,
                          _mm256_fmadd_ps(_mm256_permute_ps(v, 0x55), my, _mm256_mul_ps(_mm256_permute_ps(v, 0xAA), mz)));
      v = _mm256_max_ps(v, zero);
    }
    if constexpr (!ColorStage) {
      v = _mm256_mul_ps(v, s.gain);
    } else {
      if constexpr (Balance) {
        // Hue changes, luminance stays.
        const __m256 w = _mm256_mul_ps(v, s.whiteBalance);
        const __m256 yw = Luminance(w);
        v = _mm256_and_ps(_mm256_div_ps(_mm256_mul_ps(w, Luminance(v)), yw), _mm256_cmp_ps(yw, zero, _CMP_NEQ_UQ));
      }
      v = _mm256_max_ps(_mm256_mul_ps(v, s.gain), zero);
      if constexpr (Compress) v = _mm256_div_ps(_mm256_mul_ps(v, _mm256_fmadd_ps(s.highlight, v, one)), _mm256_add_ps(one, v));
    }
    float* q = out + p * 8;
    if (2 * p + 1 < static_cast<uint64_t>(width))
      _mm256_storeu_ps(q, v);
    else
      _mm_storeu_ps(q, _mm256_castps256_ps128(v));
  }
}

using KernelFn = void (*)(const ResolveSetup&, float*, int32_t);

template <bool Xyz>
KernelFn PickKernel(bool colorStage, bool balance, bool compress) {
  if (!colorStage) return ResolveKernel<Xyz, false, false, false>;
  if (balance) return compress ? ResolveKernel<Xyz, true, true, true> : ResolveKernel<Xyz, true, true, false>;
  return compress ? ResolveKernel<Xyz, true, false, true> : ResolveKernel<Xyz, true, false, false>;
}

template <bool Xyz>
void Resolve(const Film& film, float* outRow, int32_t channel, int32_t row, const ResolveOptions& o) {
  const int32_t finishingType = o.FinishingType;
  const bool firstEye = o.FirstEye, usePrimary = o.UsePrimary, useCaustic = o.UseCaustic;
  const float* primaryFirefly = o.PrimaryFirefly;
  const float* causticFirefly = o.CausticFirefly;
  const bool applyColorGain = o.ApplyColorGain;
  if (finishingType < 0 || finishingType > 7 || outRow == nullptr) return;
  const int32_t width = film.FilmWidth;
  if (width <= 0) return;
  const PostProcessBlock& b = film.ColorBlock;

  // A channel or row from outside the film reads nothing; the row still goes
  // through the stages as black.
  const bool rowInFilm = row >= 0 && row < film.FilmHeight;
  const FilmChannel* ch = rowInFilm ? film.Channel(channel) : nullptr;
  if (ch && ch->BytesPerPixel != 16) ch = nullptr;
  const uint64_t rowBase = film.PixelIndex(0, rowInFilm ? row : 0);

  ResolveSetup s;
  const void* none = nullptr;
  const bool primary = ch && usePrimary, caustic = ch && useCaustic;
  s.primary[0] = SourceOf(primary ? ch->PrimaryBuffers[firstEye ? 0 : 2].Data : none, rowBase);
  s.primary[1] = SourceOf(primary ? ch->PrimaryBuffers[firstEye ? 1 : 3].Data : none, rowBase);
  s.caustic[0] = SourceOf(caustic ? ch->CausticBuffers[firstEye ? 0 : 2].Data : none, rowBase);
  s.caustic[1] = SourceOf(caustic ? ch->CausticBuffers[firstEye ? 1 : 3].Data : none, rowBase);
  s.primaryFirefly = SourceOf(rowInFilm ? primaryFirefly : nullptr, rowBase);
  s.causticFirefly = SourceOf(rowInFilm ? causticFirefly : nullptr, rowBase);

  s.primaryGain = _mm256_set1_ps(b.PrimaryGain);
  const uint64_t paths = film.Paths();  // read once: it grows during a pass
  const float n = paths ? static_cast<float>(1.0 / static_cast<double>(paths)) : 0.0f;
  s.causticFactor = _mm256_set1_ps(b.CausticGain * n);
  // No paths: nothing of the caustic layer may pass, not even a NaN from
  // 0 x inf, so the threshold becomes NaN and every test fails.
  const float threshold = causticFirefly ? 4.0f : 0.0f;
  s.causticThreshold = _mm256_set1_ps(paths ? threshold : std::nanf(""));

  alignas(16) float g1[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  if (applyColorGain)
    for (int k = 0; k < 4; ++k) g1[k] = film.ExposureScale * b.ColorGain[k];
  const bool balance =
      !(b.WhiteBalance[0] == 1.0f && b.WhiteBalance[1] == 1.0f && b.WhiteBalance[2] == 1.0f && b.WhiteBalance[3] == 1.0f);
  const bool colorStage = (finishingType & kFinishColor) != 0;
  alignas(16) float gain[4];
  for (int k = 0; k < 4; ++k) gain[k] = !colorStage && balance ? g1[k] * b.WhiteBalance[k] : g1[k];
  s.gain = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(gain));
  s.whiteBalance = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(b.WhiteBalance));
  const bool compress = b.HighlightCompress > 0.0f;
  s.highlight = _mm256_set1_ps(b.HighlightCompress);

  PickKernel<Xyz>(colorStage, balance, compress)(s, outRow, width);

  if (finishingType & (kFinishTone | kFinishCurves)) {
    FinishPixels(b, outRow, width, row, 0, FinishRowPlaceOf(film), finishingType & (kFinishTone | kFinishCurves));
  }
}

}  // namespace

void ResolveRows(const Film& film, float* outRow, int32_t channel, int32_t row, const ResolveOptions& options) {
  Resolve<true>(film, outRow, channel, row, options);
}

void ResolveRowsAlt(const Film& film, float* outRow, int32_t channel, int32_t row, const ResolveOptions& options) {
  Resolve<false>(film, outRow, channel, row, options);
}
