#pragma once
// Colour of an ideal blackbody radiator.

// CIE XYZ of a blackbody at `kelvin` (Planck's law against the CIE 1931
// 2-degree observer), scaled to Y = 1; out[3] = 1. A temperature that gives
// no visible light (not positive, not a number) answers (0, 0, 0, 1).
void BlackbodyColor(float kelvin, float out[4]);
