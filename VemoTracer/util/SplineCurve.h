#pragma once
// Evaluation of Bezier curve segments and spline curves, the direct-mapped
// value caches that make repeated evaluation cheap, and spectral parameters.
//
// Inside the core a CurveSegment is read in evaluation form: eight floats,
// four (t, v) control points in the order P0, P2, P1, P3 (slots below). The
// field names of CurveSegment describe the record form of the settings record
// (four abscissas, then four values); CurveSegmentFromRecordForm converts.
//  - empty segment: start (P0 t) greater than end (P3 t); the cleared form is
//    start 1, end 0. The first empty segment ends a curve.
//  - constant segment: start greater than P1 t; its value is P0 v everywhere.
#include <array>
#include <cstdint>
#include <cstring>

#include "VemoTracer/core/MathTypes.h"
#include "VemoTracer/util/Spectrum8.h"
#include "shared/records/Curves.h"

enum CurveSlot : int {
  kSegP0t = 0,  // start
  kSegP0v = 1,
  kSegP2t = 2,
  kSegP2v = 3,
  kSegP1t = 4,
  kSegP1v = 5,
  kSegP3t = 6,  // end
  kSegP3v = 7,
};

inline void LoadCurveSegment(const CurveSegment& s, float out[8]) { std::memcpy(out, &s, sizeof(CurveSegment)); }
inline void StoreCurveSegment(CurveSegment& s, const float in[8]) { std::memcpy(&s, in, sizeof(CurveSegment)); }
inline float CurveSlotValue(const CurveSegment& s, int slot) {
  float f[8];
  LoadCurveSegment(s, f);
  return f[slot & 7];
}
inline bool CurveSegmentIsEmpty(const CurveSegment& s) {
  float f[8];
  LoadCurveSegment(s, f);
  return f[kSegP0t] > f[kSegP3t];
}
inline bool CurveSegmentIsConstant(const CurveSegment& s) {
  float f[8];
  LoadCurveSegment(s, f);
  return f[kSegP0t] > f[kSegP1t];
}

// Start 1, end 0; the other slots are kept.
void MakeCurveSegmentEmpty(CurveSegment& s);
// The constant form over [start, end]: P1 t = start - 1, P2 t = P3 t = end,
// all four values v.
void MakeCurveSegmentConstant(CurveSegment& s, float start, float end, float v);
// Record form {P0t, P1t, P2t, P3t, P0v, P1v, P2v, P3v} to evaluation form.
CurveSegment CurveSegmentFromRecordForm(const CurveSegment& record);

// The segment's value at x: P0 v for a constant segment; otherwise the
// Bezier curve is halved (de Casteljau at 1/2, keeping the half whose t span
// holds x) in rounds of four until the kept t span is at most the tolerance
// (at most 7 rounds), and the kept half's P0 v is the value.
inline float EvaluateCurveSegment(const CurveSegment& seg, float x, float tolerance) {
  float f[8];
  LoadCurveSegment(seg, f);
  if (f[kSegP0t] > f[kSegP1t]) return f[kSegP0v];
  float p0t = f[kSegP0t], p0v = f[kSegP0v];
  float p1t = f[kSegP1t], p1v = f[kSegP1v];
  float p2t = f[kSegP2t], p2v = f[kSegP2v];
  float p3t = f[kSegP3t], p3v = f[kSegP3v];
  for (int round = 0; round < 7; ++round) {
    for (int k = 0; k < 4; ++k) {
      float at = (p0t + p1t) * 0.5f, av = (p0v + p1v) * 0.5f;
      float bt = (p1t + p2t) * 0.5f, bv = (p1v + p2v) * 0.5f;
      float ct = (p2t + p3t) * 0.5f, cv = (p2v + p3v) * 0.5f;
      float dt = (at + bt) * 0.5f, dv = (av + bv) * 0.5f;
      float et = (bt + ct) * 0.5f, ev = (bv + cv) * 0.5f;
      float mt = (dt + et) * 0.5f, mv = (dv + ev) * 0.5f;
      if (mt < x) {
        p0t = mt, p0v = mv, p1t = et, p1v = ev, p2t = ct, p2v = cv;
      } else {
        p1t = at, p1v = av, p2t = dt, p2v = dv, p3t = mt, p3v = mv;
      }
    }
    if (p3t - p0t <= tolerance) break;
  }
  return p0v;
}

// Direct-mapped cache of evaluated curve values: a power-of-two table of
// committed memory. Scalar form: 8-byte entries (x, value), empty x = -1e30.
// Eight-lane form: 64-byte entries of eight (wavelength, value) pairs, empty
// = all bits set. Readers take no lock; every pair is written with one
// aligned 8-byte store, so a torn entry is rejected by its key or correct.
struct CurveValueCache {
  void* Entries = nullptr;
  uint32_t Count = 0;
  uint32_t Mask = 0;
  uint32_t ShiftA = 0;
  uint32_t ShiftB = 0;

  CurveValueCache() = default;
  ~CurveValueCache() { Release(); }
  CurveValueCache(const CurveValueCache&) = delete;
  CurveValueCache& operator=(const CurveValueCache&) = delete;

  // Scalar form: releases the table, then for n > 0 commits the smallest
  // power of two of entries not below n, all empty. On a refused commit the
  // cache stays without a table (evaluation then runs uncached).
  void Init(uint32_t n);
  // Eight-lane form, same rules (65,536 entries = 4 MiB).
  void InitEightLane(uint32_t n);
  void Release();
  bool HasTable() const { return Entries != nullptr; }
  uint32_t SlotOf(uint32_t h) const { return (h ^ (h >> ShiftA) ^ (h >> ShiftB)) & Mask; }
};

// Scalar curve value of the first `count` (at most 8) segments at x. Empty
// curve: 0; before the first start: its P0 v; the first segment whose closed
// range holds x decides; beyond the last segment's end: its P3 v; in a gap or
// for NaN: 0.
float EvaluateSplineCurve(const CurveSegment* segments, int count, float x, float tolerance);
// The same through a scalar cache (null or without a table: uncached).
float EvaluateSplineCurveCached(CurveValueCache* cache, const CurveSegment* segments, int count, float x,
                                float tolerance);
inline float EvaluateSplineCurveCached(CurveValueCache* cache, const SplineCurve& curve, float x, float tolerance) {
  return EvaluateSplineCurveCached(cache, curve.Segments, 8, x, tolerance);
}
inline float EvaluateSplineCurveCached(CurveValueCache* cache, const SplineCurve4& curve, float x, float tolerance) {
  return EvaluateSplineCurveCached(cache, curve.Segments, 4, x, tolerance);
}

// A spectrum given as a curve over wavelength, with its eight-lane cache. The
// cleared state has all segments empty and no cache table.
struct SpectralParam {
  alignas(32) SplineCurve Curve;
  CurveValueCache Cache;

  SpectralParam() { Clear(); }
  void Clear();
};

// The curve's values at the eight wavelengths (same unit as the curve's
// abscissas). Per lane the last segment whose closed range holds the
// wavelength decides; lanes outside every segment get 0 (no clamping). The
// cache (null or without a table: uncached) is keyed by the wavelengths
// rotated to start at the smallest, so rotated wavelength sets share entries.
void EvaluateSpectralParam(CurveValueCache* cache, Spectrum8& out, const SplineCurve& curve,
                           const Spectrum8& wavelengths);
inline void EvaluateSpectralParam(SpectralParam& param, Spectrum8& out, const Spectrum8& wavelengths) {
  EvaluateSpectralParam(&param.Cache, out, param.Curve, wavelengths);
}

// Per-lane value of a texture-channel curve at normalised wavelengths u: the
// sum over the non-empty segments whose half-open span [P0 t, P3 t) holds u;
// searching segments are halved to a span of 2^-20 (at most 28 halvings).
Spectrum8 EvaluateChannelCurve(const SplineCurve& curve, const Spectrum8& u);

// --- Record-form curves ------------------------------------------------------
// Light descriptions and material records hand their animated values over in
// record form (ts, t1, t2, te, vs, v1, v2, ve, as the CurveSegment fields are
// named); the functions below read that form directly, so a constructor can
// evaluate a description's curve without converting it first. Callers pass
// tolerance 2^-20.

// Value of a four-segment curve at x, by the rules of the evaluation-form
// EvaluateSplineCurve: empty curve 0, clamped to the first vs before the
// start and to the last used ve after the end, 0 in a gap.
float EvaluateSplineCurve(const SplineCurve4& curve, float x, float tolerance);

// The curve at four abscissas. Unlike the scalar form nothing is clamped:
// lanes before the start, after the end or in a gap give 0. A bracket that is
// constant or whose four ordinates are equal gives its vs; the other lanes
// are halved together, one halving at a time, until every searching lane's
// bracket is at most the tolerance wide (at most 28 halvings).
std::array<float, 4> EvaluateSplineCurveAt4(const SplineCurve4& curve, const std::array<float, 4>& x,
                                            float tolerance);

// Colour of a curve set at x: (R, G, B, 1). Bracket, clamping and gap rules
// as for EvaluateSplineCurve, the constant test on t1[R]. Channels sharing
// their inner abscissas are halved as one (t, R, G, B) curve; otherwise each
// channel on its own, a channel that is flat or whose t1 lies before ts
// giving its vs. Unless t1[R] makes the whole segment constant, a channel's
// value equals, bit for bit, the scalar evaluation of its own curve.
Float4 EvaluateCurveSet(const ColorSplineCurve& set, float x, float tolerance);

// Multiplies vs, v1, v2, ve by factor in each of the four segments with
// ts <= te, also one after an unused segment (the mark is per segment).
void ScaleSplineCurve4(SplineCurve4& curve, float factor);

// True when the curve is non-empty, every used segment is constant (ts > t1)
// and each continues the previous one's ve; value is then the first vs.
bool IsConstantSplineCurve4(const SplineCurve4& curve, float& value);

// Every segment's ts becomes 1 and everything after te 0; te is kept, so a
// cleared set becomes an empty one.
void InitColorTrack(ColorSplineCurve& set);

// Clips one segment to [a, b] with a margin (see the camera and track
// builders): an empty segment stays; for a != b a constant or flat segment
// stays, one wholly outside [a, b] becomes empty, one crossing a (or b) by
// more than the margin on both sides is cut there keeping its Bezier shape,
// and one within [a - margin, b + margin] stays; for a == b it becomes the
// constant segment over [a, b] of its value at a. Defined with the camera's
// time curves (VemoTracer/util/TimeCurves.cpp).
void ClipCurveSegment(CurveSegment& seg, float a, float b, float margin);

// Clips the four segments to [a, b], moves the non-empty ones to the front in
// order and empties the rest. Null is ignored.
void PrepareCurveSegments(SplineCurve4* curve, float a, float b, float margin);
