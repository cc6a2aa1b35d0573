#pragma once
// Clearing of the settings' curve and table sections, and the text helpers of
// the cache folders and the scene export.
//
// Paths are arrays of kSettingsPathLength UTF-16 units (at most 383 characters
// and a terminator). Text inputs are read up to their terminator but never
// past kSettingsPathLength units, so a record's path array that lacks its
// terminator may be passed as it is; a null input reads as empty. No routine
// writes past the capacity it is given.
#include <cstddef>
#include <cstdint>

#include "shared/records/Curves.h"
#include "shared/records/RenderSettings.h"

// Empties the colour and table sections before defaults are applied: the
// texture-channel curves, the XYZtoRGB table, the built-in diffuse colours,
// the first 12 bytes of every AOV channel and the tone curves
// (ClearToneCurves). Every other byte is left as it is.
void ClearSettingsCurves(RenderSettings& s);

// Zeroes TintRGB and the 32 segments of each of the three curve tables; the
// integers after each table's segments are kept.
void ClearToneCurves(ToneSettings& t);

void ClearToneCurveEntry(CurveSegment& e);

// False without a destination or with capacity 0. Otherwise the destination
// receives as much of the source as fits in capacity units, always
// terminated (never half a surrogate pair), and its last unit is set to 0.
// True when the whole source and its terminator fitted, or there was none.
bool CopyWideString(char16_t* dst, size_t capacity, const char16_t* src);

// The cache root: the folder, or the system's temporary folder when it is
// empty, ending in a separator ("/" is added unless it ends in "/", "\\" or
// ":"). Returns 0, or 1 with an empty destination when the result does not
// fit in 383 characters.
int32_t ResolveCacheRoot(char16_t (&dst)[kSettingsPathLength], const char16_t* folder);

// Creates every folder before the last "/" or "\\" of the path (existing ones
// and failures are ignored): a file path gets the folders of its file, a path
// ending in a separator the folder itself.
void CreateDirectoryPath(const char16_t* path);

// folder + separator + the name template ("VemoScene_%frame" when empty) with
// "%frame" replaced by the frame number and "%name", "%type" and "%stereo"
// removed, then "." and the extension. False when the folder is empty, or when
// the name does not fit (out then holds the part that fitted, terminated).
bool BuildSceneFileName(char16_t (&out)[kSettingsPathLength], const char16_t* folder,
                        const char16_t* nameTemplate, const char16_t* extension, int32_t frame);
