#pragma once
// The filmic tone curve: a power-function toe, a straight middle section and
// a mirrored power-function shoulder, fitted so that value and slope are
// continuous at the joints and the white point maps to 1.

struct FilmicCurveParams {
  float x0, y0;  // start of the straight section
  float x1, y1;  // end of the straight section
  float W;       // white point: the input that maps to 1
  float overshootX, overshootY;  // the shoulder's asymptote beyond the white point
  float gamma;
};
static_assert(sizeof(FilmicCurveParams) == 8 * sizeof(float));

// u = (x - offsetX) * scaleX; v = exp(lnA + B * ln u) for u > 0, else 0;
// value = v * scaleY + offsetY.
struct FilmicSegment {
  float offsetX, offsetY, scaleX, scaleY, lnA, B;

  float Eval(float x) const;
};
static_assert(sizeof(FilmicSegment) == 6 * sizeof(float));

struct FilmicCurve {
  float W, invW;
  // The straight section's end points: input normalised by W, output after the gamma.
  float x0, x1, y0, y1;
  FilmicSegment segments[3];         // toe, straight section, shoulder
  FilmicSegment inverseSegments[3];  // left in their reset state

  void Reset();
};
static_assert(sizeof(FilmicCurve) == 42 * sizeof(float));

// Fills the curve from its direct parameters; the inverse segments stay reset.
void BuildFilmicCurve(FilmicCurve& curve, const FilmicCurveParams& params);

// The direct parameters from the user's tone settings. Shoulder length sets
// where the straight section ends (and, with the angle, the overshoot);
// shoulder strength sets how far the white point lies beyond it, in stops.
FilmicCurveParams MakeFilmicCurveParams(float toeStrength, float toeLength, float shoulderStrength,
                                        float shoulderLength, float shoulderAngle, float gamma);
