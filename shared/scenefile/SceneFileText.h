#pragma once
// Text of the scene file: UTF-16 fields of a copied record are narrowed to
// UTF-8 in place when written and widened back when read. A field whose
// text cannot be kept (a lone surrogate, invalid UTF-8, text longer than the
// rule allows) is left empty; the caller reports it.
#include <cstddef>
#include <cstdint>

namespace scenefile {

// Narrows the UTF-16 text of a field of `units` units into its first
// `keep` bytes (cut at a whole character, terminated); false when the text
// was lost (the `keep` bytes are then cleared). Bytes past `keep` stay.
bool NarrowInPlace(char16_t* field, size_t units, size_t keep);

// Widens the UTF-8 text read within the field's `keep` bytes back into its
// first `keep` bytes (at most 384 units, cut to fit, terminated); false when
// the text was lost (the `keep` bytes are then cleared).
bool WidenInPlace(char16_t* field, size_t keep);

// Text for a payload field of its own: the UTF-8 form of at most `units`
// units of `text` into `field`, zero-filled after it. False (the field
// cleared) for a lone surrogate or text that does not fit with its
// terminator.
bool NarrowToField(const char16_t* text, size_t units, char* field, size_t fieldBytes);

// The UTF-8 text read within `fieldBytes` of `src` into `dst` of `capacity`
// units with its terminator. False (dst empty) for invalid UTF-8 or text
// that does not fit; a null source gives an empty string and true.
bool ConvertToWideFixed(char16_t* dst, size_t capacity, const char* src, size_t fieldBytes);

}  // namespace scenefile
