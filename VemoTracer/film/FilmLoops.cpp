#include "VemoTracer/film/FilmLoops.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

#include "VemoTracer/film/Film.h"
#include "VemoTracer/film/FireflyRemoval.h"

void RunInterleaved(int32_t threads, int64_t iterations, LoopBody body, void* context) {
  if (!body || iterations <= 0) return;
  const int32_t requested = std::max(threads, 1);
  if (requested == 1 || iterations == 1) {
    for (int64_t i = 0; i < iterations; ++i) body(context, i, 0);
    return;
  }
#pragma omp parallel num_threads(requested)
  {
    // The runtime may grant fewer threads than asked (nested regions, limits):
    // interleave by the team it gave so that every iteration runs once.
    const int32_t team = omp_get_num_threads();
    const int32_t t = omp_get_thread_num();
    for (int64_t i = t; i < iterations; i += team) body(context, i, t);
  }
}

int32_t FilmRowCount(const Film& film) { return std::max(film.FilmHeight, 0); }

void SaveFireflyPrepass(Film& film, void* primary, void* caustic, int32_t channel, bool firstEye, int32_t threads) {
  if (!film.Buckets.Table || (!primary && !caustic)) return;
  auto body = [&](int64_t bucket, int32_t) {
    const auto index = static_cast<uint32_t>(bucket);
    if (primary) RemovePrimaryFireflies(film, primary, channel, index, firstEye);
    if (caustic) RemoveCausticFireflies(film, caustic, channel, index, firstEye);
  };
  RunInterleaved(threads, film.Buckets.Count, body);
}

bool CopyFilmRows(const RowCopyJob& job, int32_t threads) {
  if (!job.Resolve || !job.Scratch || !job.Destination) return false;
  if (job.PixelBytes != 4 && job.PixelBytes != 16) return false;
  if (job.InvertScalar && job.PixelBytes != 4) return false;
  if (job.Rows < 0 || job.Count < 0 || job.ScratchWidth < 0 || job.Count > job.ScratchWidth) return false;
  if (job.ColumnOffset < 0 || job.RowOffset < 0 || job.Stride < int64_t{job.ColumnOffset} + job.Count) return false;
  if (job.Rows == 0 || job.Count == 0) return true;

  const int32_t team = std::max(threads, 1);
  const uint64_t rowBytes = uint64_t(job.ScratchWidth) * uint64_t(job.PixelBytes);
  const uint64_t copyBytes = uint64_t(job.Count) * uint64_t(job.PixelBytes);
  auto body = [&](int64_t y, int32_t t) {
    // A granted team is never larger than the one asked for, so slot t exists.
    uint8_t* row = static_cast<uint8_t*>(job.Scratch) + uint64_t(t) * rowBytes;
    job.Resolve(job.Context, row, static_cast<int32_t>(y));
    const uint64_t pixel = uint64_t(y + job.RowOffset) * uint64_t(job.Stride) + uint64_t(job.ColumnOffset);
    uint8_t* out = static_cast<uint8_t*>(job.Destination) + pixel * uint64_t(job.PixelBytes);
    if (job.InvertScalar) {
      const auto* in = reinterpret_cast<const float*>(row);
      auto* dst = reinterpret_cast<float*>(out);
      for (int32_t x = 0; x < job.Count; ++x) dst[x] = std::clamp(1.0f - in[x], 0.0f, 1.0f);
    } else {
      std::memcpy(out, row, copyBytes);
    }
  };
  RunInterleaved(team, job.Rows, body);
  return true;
}
