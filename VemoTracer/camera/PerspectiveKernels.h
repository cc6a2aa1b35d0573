#pragma once
// The perspective camera's ray kernels over a sample block: the axis-shift
// stereo kernel, the pinhole kernel, the range kernel that finishes lens
// rays, and the depth-of-field lens kernel. One algorithm per family for both
// block widths; the focal source, the batch timing and the cat-eye test are
// template parameters chosen once per batch by the variant.
#include <cstdint>

#include "VemoTracer/camera/CameraSampleBlock.h"

class CameraSampler_Perspective;

// Where f comes from: each ray's `focalValue`, or the sampler's FocalScale.
enum class RayFocal { TimeCurve, Fixed };
// The time of a ray: its `time` channel (open shutter), or the shutter-open
// instant for every ray (empty shutter).
enum class RayTiming { Blur, NoBlur };
// Whether the lens kernel also tests the cat-eye opening.
enum class RayCatEye { CatEye, Plain };

// Thin-lens factor near the pole at D = 2f: |D - 2f| is held at no less than
// this fraction of f, so the factor stays finite (at most about 17).
inline constexpr float kLensFactorPoleFraction = 1.0f / 16.0f;

// The lens factor of a constant or curve focus (target = false) and of a
// target track (target = true) for focus distance D and focal value f > 0. Continuous in
// D: below f it is (f - D) / (2f - D) for the plane modes and 0 for the
// target mode; above f it is (D - f) / max(D - 2f, f / 16), so focus
// distances between f and 2f still blur and the pole at 2f is capped.
float PerspectiveLensFactor(float distance, float focal, bool target);

// `stereoShiftX` of the first n rays for one eye: the film-plane shift that
// makes both eyes' image centres converge at the stereo focus distance.
template <int L, RayFocal kFocal, RayTiming kTiming>
void PerspectiveRaysAxisShift(const CameraSampler_Perspective& s, CameraSampleBlock<L>& b, int32_t n, bool rightEye);

// Rays from the camera centre through the film-plane points (`originX`,
// `originY`): unit directions, differential components, lens point 0 and,
// with clip planes, starts on the near plane and the near and far distances.
template <int L, RayFocal kFocal>
void PerspectiveRaysPinhole(const CameraSampler_Perspective& s, CameraSampleBlock<L>& b, int32_t n);

// Finishes the rays of a lens kernel: the lens point is the unclipped start;
// with `clip` (mono batches with clip planes) the start moves onto the near
// plane and the near and far distances are written; then the direction and
// its differential components are divided by the direction's length.
template <int L>
void PerspectiveRaysLensRange(const CameraSampler_Perspective& s, CameraSampleBlock<L>& b, int32_t n, bool clip);

// Depth-of-field rays: from the scaled lens point (`lensX`, `lensY`) through
// the point where the pinhole ray of the film-plane point meets the focus
// surface. Directions are left unnormalised. The cat-eye form zeroes
// `lensWeight` of the rays the cat-eye opening blocks and sets
// *lensWeightValid; the plain form touches neither.
template <int L, RayFocal kFocal, RayTiming kTiming, RayCatEye kCatEye>
void PerspectiveRaysLens(const CameraSampler_Perspective& s, CameraSampleBlock<L>& b, int32_t n,
                         uint8_t* lensWeightValid);
