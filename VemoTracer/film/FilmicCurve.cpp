#include "VemoTracer/film/FilmicCurve.h"

#include <cmath>

float FilmicSegment::Eval(float x) const {
  const float u = (x - offsetX) * scaleX;
  const float v = u > 0.0f ? std::exp(lnA + B * std::log(u)) : 0.0f;
  return v * scaleY + offsetY;
}

void FilmicCurve::Reset() {
  W = invW = 1.0f;
  x0 = y0 = 0.25f;
  x1 = y1 = 0.75f;
  const FilmicSegment identity{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
  for (int i = 0; i < 3; ++i) segments[i] = inverseSegments[i] = identity;
}

void BuildFilmicCurve(FilmicCurve& curve, const FilmicCurveParams& params) {
  curve.Reset();
  curve.W = params.W;
  curve.invW = 1.0f / params.W;

  const float x0 = params.x0 / params.W;
  const float x1 = params.x1 / params.W;
  const float ox = params.overshootX / params.W;
  float y0 = params.y0;
  float y1 = params.y1;
  const float g = params.gamma;

  // Straight section, (m * x + b)^g. A NaN width must not pick the fallback.
  const float dx = x1 - x0;
  const float m = dx != 0.0f || std::isnan(dx) ? (y1 - y0) / dx : 1.0f;
  const float b = y0 - x0 * m;
  FilmicSegment& mid = curve.segments[1];
  mid = FilmicSegment{-b / m, 0.0f, 1.0f, 1.0f, g * std::log(m), g};

  const float toeSlope = g * m * std::pow(m * x0 + b, g - 1.0f);
  const float shoulderSlope = g * m * std::pow(m * x1 + b, g - 1.0f);

  // Keep the logarithms below finite.
  y0 = std::fmax(1e-5f, std::pow(y0, g));
  y1 = std::fmax(1e-5f, std::pow(y1, g));
  const float oy = std::pow(1.0f + params.overshootY, g) - 1.0f;
  curve.x0 = x0;
  curve.x1 = x1;
  curve.y0 = y0;
  curve.y1 = y1;

  FilmicSegment& toe = curve.segments[0];
  toe.offsetX = 0.0f;
  toe.offsetY = 0.0f;
  toe.scaleX = 1.0f;
  toe.scaleY = 1.0f;
  toe.B = toeSlope * x0 / y0;
  toe.lnA = std::log(y0) - toe.B * std::log(x0);

  // Mirrored about the asymptote point (1 + ox, 1 + oy).
  FilmicSegment& shoulder = curve.segments[2];
  const float sx = (1.0f + ox) - x1;
  // A straight section that reaches the asymptote (shoulder length 0, no
  // angle) leaves no height for the shoulder; floored like the end points.
  const float sy = std::fmax(1e-5f, (1.0f + oy) - y1);
  shoulder.B = shoulderSlope * sx / sy;
  shoulder.lnA = std::log(sy) - shoulder.B * std::log(sx);
  shoulder.offsetX = 1.0f + ox;
  shoulder.offsetY = 1.0f + oy;
  shoulder.scaleX = -1.0f;
  shoulder.scaleY = -1.0f;

  const float white =
      ox > 0.0f ? (1.0f + oy) - std::exp(shoulder.lnA + shoulder.B * std::log(ox)) : 1.0f + oy;
  const float k = 1.0f / white;
  for (FilmicSegment& s : curve.segments) {
    s.offsetY *= k;
    s.scaleY *= k;
  }
}

FilmicCurveParams MakeFilmicCurveParams(float toeStrength, float toeLength, float shoulderStrength,
                                        float shoulderLength, float shoulderAngle, float gamma) {
  const float length = std::fmax(0.0f, shoulderLength);
  const float strength = std::fmax(1e-5f, shoulderStrength);
  FilmicCurveParams p;
  p.x0 = 0.5f * std::pow(toeLength, 2.2f);
  p.y0 = (1.0f - toeStrength) * p.x0;
  const float d = (1.0f - length) * (1.0f - p.y0);
  p.x1 = p.x0 + d;
  p.y1 = p.y0 + d;
  p.W = (std::exp2(strength) - 1.0f) + (1.0f - p.y0 + p.x0);
  p.overshootX = 2.0f * p.W * shoulderAngle * length;
  p.overshootY = 0.5f * shoulderAngle * length;
  p.gamma = gamma;
  return p;
}
