#pragma once
// The shared stages of a camera batch, one algorithm at both widths (bucket
// batches of 256 lanes, single-pixel batches of 8): the shutter stage (tails,
// shape warp and weights), the focal stage (the focal value at each sample's
// time) and the depth-of-field lens stage. Order in a batch with a shutter
// interval: the variant writes `time` in [0, 1); RunShutterStage; the variant
// maps `time` onto the render's shutter; EvaluateTimeCurveBatch when the
// focal mode is not fixed; the lens stage when depth of field is on.
#include <cstdint>

#include "VemoTracer/camera/CameraSampleBlock.h"
#include "VemoTracer/camera/CameraSampler.h"

struct ShadingContext;

// Tails only: `time` of every group becomes its shutter position.
template <int L>
void RemapShutterTimes(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t count);
// Tails and the shape warp; the shutter weight goes into `weight`.
template <int L>
void ApplyShutterWeights(CameraSampler& s, CameraSampleBlock<L>& b, int32_t count, uint8_t* weightValid);
// The shape warp and weights without tails.
template <int L>
void ApplyShutterShapeWeights(CameraSampler& s, CameraSampleBlock<L>& b, int32_t count, uint8_t* weightValid);
// The variant's choice among the three by the sampler's tail and weight flags.
template <int L>
void RunShutterStage(CameraSampler& s, CameraSampleBlock<L>& b, int32_t count, uint8_t* weightValid);

// `focalValue` of every sample at its absolute `time` by the focal mode;
// `fovCurve` is read for FromFov only (the perspective camera's FovX curve).
// Curve times are clamped to the curve's range, so a focal value is never
// taken from outside its curve.
template <int L>
void EvaluateTimeCurveBatch(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t count,
                            const SplineCurve4& fovCurve);
// Every sample's `focalValue` = the focal value at the shutter-open instant
// (FocalScale when Fixed). For batches without a shutter interval.
template <int L>
void FillFixedCurveValue(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t count,
                         const SplineCurve4& fovCurve);

// The batch rule: a curve's value at each of four times (tolerance as the
// caller's); times outside the used segments are clamped to their range, a
// gap between used segments gives 0, an empty curve 0.
void EvaluateCurve4Lanes(const SplineCurve4& curve, const float* times, float* out, float tolerance);

// Where the lens sample pair comes from: the batch's pattern samples
// (`lensU`, `lensV`), or two draws from each lane's generator into `lensX`,
// `lensY`.
enum class LensSampleSource { Pattern, Generator };
// Where the focal value comes from: each sample's `focalValue`, or the
// sampler's FocalScale.
enum class LensFocalSource { PerRay, Fixed };

// The lens stage: `lensX`, `lensY` become the lens point (in focal-value
// units); the Map, Polygon and PolygonEffects kinds write `lensWeight`
// (0 = outside) and set *lensWeightValid. With a constant F-number the
// radius is focal x ApertureScale, else focal x 0.5 / F(time) with F from
// FnumberCurve (0 when F is not positive). `context` is written by the Map
// kind only.
template <int L, LensSampleSource kSource, LensFocalSource kFocal>
void RunLensStage(const CameraSampler& s, CameraSampleBlock<L>& b, int32_t count, uint8_t* lensWeightValid,
                  ShadingContext& context);
