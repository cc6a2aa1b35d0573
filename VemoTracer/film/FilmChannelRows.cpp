#include "VemoTracer/film/FilmChannelRows.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VemoTracer/film/AdaptationFilter.h"
#include "VemoTracer/film/Film.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/FilmResolve.h"
#include "shared/records/RenderSettings.h"

namespace {

constexpr uint32_t kHeld = 0xFFFFFFFFu;

void Fill(float* out, int32_t count, int32_t stride, float a, float b, float c, float d) {
  for (int32_t x = 0; x < count; ++x) {
    float* q = out + static_cast<uint64_t>(x) * stride;
    q[0] = a;
    if (stride == 4) q[1] = b, q[2] = c, q[3] = d;
  }
}

bool RowInFilm(const Film& film, int32_t row) { return row >= 0 && row < film.FilmHeight; }

// The channel's buffer of the wanted pixel size, or null.
const FilmChannel* ChannelAt(const Film& film, int32_t channel, uint32_t bytesPerPixel) {
  const FilmChannel* e = film.Channel(channel);
  return e && e->BytesPerPixel == bytesPerPixel ? e : nullptr;
}

// Four floats of an entry, zeros when a writer holds it.
inline void ReadEntry(const float* e, float* v) {
  uint32_t bits[4];
  std::memcpy(bits, e, sizeof bits);
  if (bits[0] == kHeld || bits[1] == kHeld || bits[2] == kHeld || bits[3] == kHeld) {
    v[0] = v[1] = v[2] = v[3] = 0.0f;
    return;
  }
  std::memcpy(v, e, 4 * sizeof(float));
}

inline void Mix(float* out, float t, float r0, float g0, float b0, float r1, float g1, float b1) {
  out[0] = r0 + (r1 - r0) * t;
  out[1] = g0 + (g1 - g0) * t;
  out[2] = b0 + (b1 - b0) * t;
  out[3] = 1.0f;
}

constexpr float kBinColours[8][3] = {{1.0f, 0.0f, 0.0f}, {0.7f, 0.3f, 0.0f}, {0.4f, 0.6f, 0.0f}, {0.1f, 0.9f, 0.0f},
                                     {0.0f, 0.9f, 0.1f}, {0.0f, 0.6f, 0.4f}, {0.0f, 0.3f, 0.7f}, {0.0f, 0.0f, 1.0f}};

void BinsRow(const Film& film, float* out, int32_t row, const float* cells, bool reversed) {
  const int32_t width = film.FilmWidth;
  if (!cells || !RowInFilm(film, row) || film.BinCellsX <= 0 || film.BinCellsY <= 0) {
    Fill(out, width, 4, 1.0f, 1.0f, 1.0f, 0.0f);
    return;
  }
  for (int32_t x = 0; x < width; ++x) {
    alignas(32) float d[8];
    FilteredAdaptationCdf(cells, film.BinCellsX, film.BinCellsY, x, row, d);
    float rgb[3] = {0.0f, 0.0f, 0.0f};
    float previous = 0.0f;
    for (int k = 0; k < 8; ++k) {
      const float p = (k == 7 ? 1.0f : d[k]) - previous;
      previous = d[k];
      const float* c = kBinColours[reversed ? 7 - k : k];
      for (int j = 0; j < 3; ++j) rgb[j] += p * c[j];
    }
    float* q = out + 4 * static_cast<uint64_t>(x);
    q[0] = rgb[0], q[1] = rgb[1], q[2] = rgb[2], q[3] = 0.0f;
  }
}

}  // namespace

void HeatRamp(float v, float* out) {
  if (!(v > 0.0f)) return Mix(out, 0.0f, 0, 0, 0, 0, 0, 0);
  if (v <= 0.5f) return Mix(out, 2.0f * v, 0, 0, 0, 0, 0, 1);
  if (v <= 1.0f) return Mix(out, 2.0f * (v - 0.5f), 0, 0, 1, 0, 1, 0);
  if (v <= 2.0f) return Mix(out, v - 1.0f, 0, 1, 0, 1, 1, 0);
  if (v <= 3.0f) return Mix(out, v - 2.0f, 1, 1, 0, 1, 0, 1);
  if (v <= 4.0f) return Mix(out, v - 3.0f, 1, 0, 1, 1, 0, 0);
  return Mix(out, 0.0f, 1, 0, 0, 1, 0, 0);
}

void SnrRamp(float s, float avrNoise, float* out) {
  float b = (s - 20.0f) / (std::max(avrNoise, 21.0f) - 20.0f);
  if (!(b > 0.0f)) b = 0.0f;
  if (b <= 0.5f) return Mix(out, 2.0f * b, 1, 0, 0, 1, 0, 1);
  if (b <= 0.75f) return Mix(out, 4.0f * (b - 0.5f), 1, 0, 1, 0, 0, 1);
  if (b <= 0.875f) return Mix(out, 8.0f * (b - 0.75f), 0, 0, 1, 0, 1, 1);
  if (b <= 1.0f) return Mix(out, 8.0f * (b - 0.875f), 0, 1, 1, 0, 1, 0);
  return Mix(out, std::min(b, 2.0f) - 1.0f, 0, 1, 0, 1, 1, 1);
}

void ValueRamp(float v, float* out) {
  v = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
  if (v <= 0.2f) return Mix(out, 5.0f * v, 0, 0, 0, 0, 1, 0);
  if (v <= 0.4f) return Mix(out, 5.0f * (v - 0.2f), 0, 1, 0, 0, 1, 1);
  if (v <= 0.6f) return Mix(out, 5.0f * (v - 0.4f), 0, 1, 1, 0, 0, 1);
  if (v <= 0.8f) return Mix(out, 5.0f * (v - 0.6f), 0, 0, 1, 1, 1, 0);
  return Mix(out, 5.0f * (v - 0.8f), 1, 1, 0, 1, 0, 0);
}

void ReadChannelRow(const Film& film, float* out, int32_t channel, int32_t row, bool normalise, bool firstEye) {
  const int32_t width = film.FilmWidth;
  const FilmChannel* ch = RowInFilm(film, row) ? ChannelAt(film, channel, 16) : nullptr;
  const float* buffer = ch ? ch->PrimaryBuffers[firstEye ? 0 : 2].Floats() : nullptr;
  if (!buffer) return Fill(out, width, 4, 0, 0, 0, 0);
  for (int32_t x = 0; x < width; ++x) {
    float p[4];
    ReadEntry(buffer + film.PixelIndex(x, row) * 4, p);
    float* q = out + 4 * static_cast<uint64_t>(x);
    if (p[3] == 0.0f) {
      q[0] = q[1] = q[2] = q[3] = 0.0f;
      continue;
    }
    const float inv = 1.0f / p[3];
    for (int k = 0; k < 4; ++k) q[k] = p[k] * inv;
    if (normalise) {
      const float len2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
      if (len2 > 0.0f) {
        const float invLen = 1.0f / std::sqrt(len2);
        for (int k = 0; k < 4; ++k) q[k] *= invLen;
      }
    }
  }
}

void ReadScalarChannelRow(const Film& film, float* out, int32_t channel, int32_t row, bool firstEye) {
  const int32_t width = film.FilmWidth;
  const FilmChannel* ch = RowInFilm(film, row) ? ChannelAt(film, channel, 8) : nullptr;
  const float* buffer = ch ? ch->PrimaryBuffers[firstEye ? 0 : 2].Floats() : nullptr;
  if (!buffer) return Fill(out, width, 1, 0, 0, 0, 0);
  for (int32_t x = 0; x < width; ++x) {
    const float* e = buffer + film.PixelIndex(x, row) * 2;
    uint32_t bits[2];
    std::memcpy(bits, e, sizeof bits);
    const bool held = bits[0] == kHeld || bits[1] == kHeld;
    out[x] = !held && e[1] != 0.0f ? e[0] / e[1] : 0.0f;
  }
}

void ViewSampleDensityRow(const Film& film, float* out, int32_t channel, int32_t row, int32_t passes, bool firstEye) {
  const int32_t width = film.FilmWidth;
  const FilmChannel* ch = RowInFilm(film, row) ? ChannelAt(film, channel, 16) : nullptr;
  const float* halves[2] = {nullptr, nullptr};
  if (ch) {
    halves[0] = ch->PrimaryBuffers[firstEye ? 0 : 2].Floats();
    halves[1] = ch->PrimaryBuffers[firstEye ? 1 : 3].Floats();
  }
  const float invPasses = 1.0f / static_cast<float>(std::max(passes, 1));
  for (int32_t x = 0; x < width; ++x) {
    float w = 0.0f;
    for (const float* h : halves) {
      if (!h) continue;
      float p[4];
      ReadEntry(h + film.PixelIndex(x, row) * 4, p);
      w += p[3];
    }
    HeatRamp(w * invPasses, out + 4 * static_cast<uint64_t>(x));
  }
}

void ViewSampleBudgetRow(const Film& film, float* out, int32_t row) {
  const int32_t width = film.FilmWidth;
  const float* budget = film.Budget.Map;
  if (!budget || !RowInFilm(film, row)) return Fill(out, width, 4, 0.0f, 1.0f, 0.0f, 1.0f);
  // A count of 0 or less would divide by zero; one sample is the least.
  const float invRays = 1.0f / static_cast<float>(std::max(gSettings.RaysPerPixel, 1));
  for (int32_t x = 0; x < width; ++x) {
    const float b = budget[film.BudgetIndex(x, row)];
    HeatRamp(b <= -5e29f ? 0.0f : std::fabs(b) * invRays, out + 4 * static_cast<uint64_t>(x));
  }
}

void ViewTimeBinsRow(const Film& film, float* out, int32_t row) { BinsRow(film, out, row, film.TimeBins.Cdf, false); }

void ViewSpectralBinsRow(const Film& film, float* out, int32_t row) {
  BinsRow(film, out, row, film.SpectralBins.Cdf, true);
}

void ViewSnrRow(const Film& film, float* out, const float* snr) {
  const float avr = gSettings.AvrNoise;
  for (int32_t x = 0; x < film.FilmWidth; ++x) SnrRamp(snr[x], avr, out + 4 * static_cast<uint64_t>(x));
}

void ViewRampRow(const Film& film, float* out, const float* values) {
  for (int32_t x = 0; x < film.FilmWidth; ++x) ValueRamp(values[x], out + 4 * static_cast<uint64_t>(x));
}
