#pragma once
// Published spectral data, at the resolution the spectral set-up samples it.
//
// - CIE 1931 2-degree standard colorimetric observer (ISO/CIE 11664-1),
//   360-830 nm at 1 nm: {x, y, z} per row.
// - CIE 2006 2-degree XYZ colour-matching functions derived from the cone
//   fundamentals (CIE 170-2), 390-830 nm at 1 nm: {x, y, z} per row.
// - CIE standard illuminant D65, relative spectral power (ISO/CIE 11664-2),
//   360-830 nm at 1 nm.
// - Smits' RGB-to-spectrum basis spectra (white, cyan, magenta, yellow, red,
//   green, blue), 32 samples equally spaced over 380-720 nm, for illuminants
//   and for reflectances.
namespace SpectralData {

constexpr int kCie1931First = 360;
constexpr int kCie1931Count = 471;
constexpr int kCie2006First = 390;
constexpr int kCie2006Count = 441;
constexpr int kD65First = 360;
constexpr int kD65Count = 471;
constexpr int kSmitsCount = 32;
constexpr double kSmitsFirst = 380.0;
constexpr double kSmitsLast = 720.0;

enum SmitsBasis : int { kSmitsWhite, kSmitsCyan, kSmitsMagenta, kSmitsYellow, kSmitsRed, kSmitsGreen, kSmitsBlue };

extern const double kCie1931[kCie1931Count][3];
extern const double kCie2006[kCie2006Count][3];
extern const double kD65[kD65Count];
extern const double kSmitsIlluminant[7][kSmitsCount];
extern const double kSmitsReflectance[7][kSmitsCount];

}  // namespace SpectralData
