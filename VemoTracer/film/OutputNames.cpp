#include "VemoTracer/film/OutputNames.h"

#include <cstring>
#include <string_view>

#include "VemoTracer/film/Film.h"
#include "VemoTracer/core/FrameContext.h"
#include "platform/Utf.h"
#include "shared/records/RenderSettings.h"

namespace {

constexpr std::u16string_view kDefaultMainTemplate = u"defaultOutput_%stereo_%frame";
constexpr std::u16string_view kDefaultElementTemplate = u"defaultOutput_%stereo_%frame_%name_%type";

// Appends to the caller's buffer; once a character would not leave room for
// the terminator the writer stays failed.
struct PathWriter {
  char16_t* out;
  int32_t length = 0;
  bool overflow = false;

  void Put(char16_t c) {
    if (length >= kOutputPathChars - 1) {
      overflow = true;
      return;
    }
    out[length++] = c;
  }
  // File-name text: a separator would open a folder the user did not choose.
  void PutNameChar(char16_t c) { Put((c == u'/' || c == u'\\') ? u'_' : c); }
  void PutName(std::u16string_view s) {
    for (char16_t c : s) PutNameChar(c);
  }
};

void PutFrame(PathWriter& w, int32_t frame) {
  // Widened so that the most negative frame has a magnitude.
  int64_t v = frame;
  if (v < 0) {
    w.Put(u'-');
    v = -v;
  }
  char16_t digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) w.Put(digits[--n]);
}

}  // namespace

bool BuildOutputPath(const Film& film, int32_t frameSeed, char16_t* out, bool elementMode, bool useElement,
                     bool firstEye, const char16_t* extension, const AovChannel* element) {
  std::memset(out, 0, sizeof(char16_t) * kOutputPathChars);
  const RenderSettings& s = gSettings;

  std::u16string_view folder = elementMode ? platform::Utf16View(s.Path) : std::u16string_view{};
  if (folder.empty()) folder = platform::Utf16View(s.OutputPath);
  if (folder.empty()) return false;

  std::u16string_view tmpl;
  if (elementMode) {
    tmpl = platform::Utf16View(s.Name);
    if (tmpl.empty()) tmpl = platform::Utf16View(s.OutputName);
    if (tmpl.empty()) tmpl = kDefaultElementTemplate;
  } else {
    tmpl = platform::Utf16View(s.OutputName);
    if (tmpl.empty()) tmpl = kDefaultMainTemplate;
  }

  // %name and %type expand only for an element file that asks for them.
  const AovChannel* texts = (elementMode && useElement) ? element : nullptr;
  const bool stereo = film.Stereo != 0;

  PathWriter w{out};
  for (char16_t c : folder) w.Put(c);
  if (folder.back() != u'\\' && folder.back() != u'/') w.Put(u'/');
  const int32_t nameStart = w.length;

  for (size_t i = 0; i < tmpl.size();) {
    const std::u16string_view rest = tmpl.substr(i);
    if (rest.starts_with(u"%frame")) {
      PutFrame(w, frameSeed);
      i += 6;
    } else if (rest.starts_with(u"%name")) {
      if (texts) w.PutName(platform::Utf16View(texts->name));
      i += 5;
    } else if (rest.starts_with(u"%type")) {
      if (texts) {
        for (char16_t c : platform::Utf16View(texts->TypeLabel)) w.PutNameChar(c == u' ' ? u'_' : c);
      }
      i += 5;
    } else if (rest.starts_with(u"%stereo")) {
      if (stereo) w.PutName(firstEye ? std::u16string_view{u"left"} : std::u16string_view{u"right"});
      i += 7;
    } else {
      w.PutNameChar(tmpl[i]);
      ++i;
    }
  }
  w.Put(u'.');
  if (extension) w.PutName(std::u16string_view(extension, platform::Utf16LengthBounded(extension, kOutputPathChars)));
  if (w.overflow) return false;

  // A file name of dots alone ("." or "..", possible only with an empty
  // extension) would name the folder or its parent.
  bool onlyDots = true;
  for (int32_t k = nameStart; k < w.length; ++k) onlyDots = onlyDots && out[k] == u'.';
  if (onlyDots) {
    for (int32_t k = nameStart; k < w.length; ++k) out[k] = u'_';
  }
  out[w.length] = 0;
  return true;
}
