#pragma once
// Animated lens parameters: four-segment curves over time in sampler form
// (evaluation form of VemoTracer/util/SplineCurve.h: P0, P2, P1, P3 as (t, v)
// pairs), trimmed once to the shutter interval and evaluated per ray.
//
// ClipCurveSegment (declared with the curve evaluation in SplineCurve.h) is
// defined with its helpers in TimeCurves.cpp.
#include "VemoTracer/util/SplineCurve.h"
#include "shared/records/Curves.h"

// The curve's value at time t. Empty curve: 0; before the first segment: its
// P0 v; the first segment whose closed range holds t decides (a shared
// boundary goes to the earlier segment); after the last used segment: its
// P3 v; in a gap between used segments or for NaN: 0.
float EvaluateTimeCurve(const SplineCurve4& curve, float t, float tolerance);

enum class SegmentEnd { Left, Right };

// The curve parameter in [0, 1] where the segment's time reaches x, found by
// halving until the kept t span is at most tol (at most 50 halvings). Left
// gives the lower end of the final bracket, Right the upper; a midpoint that
// lands exactly on x is returned as it is.
float FindSegmentParameter(const CurveSegment& seg, float x, float tol, SegmentEnd end);

// De Casteljau split at s: keeps [s, 1] or [0, s] of the segment in place.
void SplitCurveSegment(CurveSegment& seg, float s, bool keepRight);
