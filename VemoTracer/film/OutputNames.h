#pragma once
// Full paths of the saved images: an output folder, a file-name template
// with the tokens %frame, %name, %type and %stereo, a dot and the extension.
#include <cstdint>

class Film;
struct AovChannel;

inline constexpr int32_t kOutputPathChars = 384;  // the caller's buffer, terminator included

// Writes the path of one output file into `out` (kOutputPathChars
// characters). elementMode picks the render-element folder and template
// (each falling back to the main one); useElement lets %name and %type take
// the element's texts; firstEye is true for a mono film; %frame is
// frameSeed. Everything after the folder is one file name: separators coming
// from the template, the element texts or the extension become "_", so no
// setting can move the file out of the folder. False when no folder is set
// or the path (with its terminator) does not fit; `out` is not meaningful
// then.
bool BuildOutputPath(const Film& film, int32_t frameSeed, char16_t* out, bool elementMode, bool useElement,
                     bool firstEye, const char16_t* extension, const AovChannel* element);
