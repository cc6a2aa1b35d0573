#include "VemoTracer/render/Accumulate.h"

#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "VemoTracer/camera/CameraSampler.h"
#include "VemoTracer/core/FrameContext.h"
#include "VemoTracer/film/Film.h"
#include "VemoTracer/render/ThreadWorkspace.h"
#include "shared/records/RenderSettings.h"

namespace {

constexpr uint32_t kSpecularClasses = PathFlag::Reflection | PathFlag::Transmission;
constexpr uint32_t kDiffuseClasses = PathFlag::Diffuse | PathFlag::Volumetric;

// A NaN or infinite lane would poison every sum it reaches, and the film
// refuses a whole sample for one such lane.
Spectrum8 DropNonFinite(const Spectrum8& x) {
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x.v);
  const __m256 finite =
      _mm256_cmp_ps(magnitude, _mm256_set1_ps(std::numeric_limits<float>::infinity()), _CMP_LT_OQ);
  return _mm256_and_ps(x.v, finite);
}

// An element that takes only subsurface or volume light sees it arrive one
// event later than surface light, so its direct light is kind 2.
int32_t DirectKind(int32_t lobeMask) {
  constexpr int32_t delayed = PathFlag::SSS | PathFlag::Volumetric;
  constexpr int32_t others = PathFlag::LobeClasses & ~delayed;
  return (lobeMask & delayed) != 0 && (lobeMask & others) == 0 ? 2 : 1;
}

}  // namespace

void AccumulateClampedContribution(const ThreadWorkspace& ws, const Spectrum8& value, int32_t kind, uint32_t idMask,
                                   uint32_t pathFlags, Spectrum8& mainSum, Spectrum8* elementSums) {
  const Spectrum8 raw = DropNonFinite(value);
  Spectrum8 c = raw;
  if (kind > 1) {
    const bool spectral = ws.spectral != 0;
    if (pathFlags & kSpecularClasses) c = ClampSampleValue(c, gFrame.ClampIndirectSpecularScaled, spectral);
    if (pathFlags & kDiffuseClasses) c = ClampSampleValue(c, gFrame.ClampIndirectScaled, spectral);
  }
  mainSum += c;

  if (!ws.renderElements) return;
  const int32_t count = std::min(ws.channelCount, kMaxRenderElements);
  const Film& film = ws.renderElements->GetFilm();
  const uint32_t lobe = pathFlags ? pathFlags : PathFlag::Other;
  const bool causticPass = ws.causticPass != 0;
  for (int32_t i = 0; i < count; ++i) {
    const FilmChannel& e = *film.Channel(i);
    if (!e.IsSpectral || !(causticPass ? e.CausticPass : e.PrimaryPass)) continue;
    if ((e.IncludeID != 0 && (e.IncludeID & idMask) == 0) || (e.ExcludeID & idMask) != 0) continue;
    const uint32_t include = uint32_t(e.LobeMask);
    if ((include != 0 && (include & lobe) == 0) || (uint32_t(e.LobeDenyMask) & lobe) != 0) continue;
    Spectrum8& sum = elementSums[i];
    switch (e.Kind) {
      case AovChannelType::XYZ:
        sum += c;
        break;
      case AovChannelType::RAW:
        sum += raw;
        break;
      case AovChannelType::ENV:
        if ((lobe & PathFlag::Escaped) != 0 && kind <= 0) sum += c;
        break;
      case AovChannelType::EMISSION:
        if (kind <= 0) sum += c;
        break;
      case AovChannelType::DIRECT:
        if (kind == DirectKind(e.LobeMask)) sum += c;
        break;
      case AovChannelType::INDIRECT:
        if (kind > DirectKind(e.LobeMask)) sum += c;
        break;
      default:  // filled elsewhere
        break;
    }
  }
}
