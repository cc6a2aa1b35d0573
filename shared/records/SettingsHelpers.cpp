#include "shared/records/SettingsHelpers.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/Files.h"
#include "platform/Utf.h"

namespace {

constexpr size_t kPathUnits = kSettingsPathLength;

static_assert(sizeof(RenderSettings::BuiltInDiffuseColors) == 36 &&
                  offsetof(RenderSettings, BuiltInDiffuseColors) + 36 == offsetof(RenderSettings, SaveAOV),
              "the 36 bytes cleared are those just before the AOV section");
static_assert(sizeof(AovChannel::Reserved) == 12);

// Bounded read of a text input: up to its terminator, at most kPathUnits units.
std::u16string_view BoundedText(const char16_t* s) {
  return std::u16string_view(s ? s : u"", platform::Utf16LengthBounded(s, kPathUnits));
}

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// Appends to a fixed buffer, keeping room for the terminator; anything that
// does not fit is dropped and remembered.
class BoundedWriter {
 public:
  BoundedWriter(char16_t* out, size_t capacity) : out_(out), capacity_(capacity) { out_[0] = 0; }

  void Put(char16_t c) {
    if (length_ + 1 < capacity_)
      out_[length_++] = c;
    else
      overflow_ = true;
  }
  void Put(std::u16string_view s) {
    for (char16_t c : s) Put(c);
  }
  void PutInt(int32_t value) {
    char16_t digits[12];
    size_t n = 0;
    int64_t v = value;
    const bool negative = v < 0;
    if (negative) v = -v;
    do {
      digits[n++] = static_cast<char16_t>(u'0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (negative) Put(u'-');
    while (n > 0) Put(digits[--n]);
  }
  void Fail() { overflow_ = true; }

  // Terminates; true when nothing was dropped.
  bool Finish() {
    out_[length_] = 0;
    return !overflow_;
  }

 private:
  char16_t* out_;
  size_t capacity_;
  size_t length_ = 0;
  bool overflow_ = false;
};

// Copies root into dst with a trailing separator; the whole of it or nothing.
int32_t SetCacheRoot(char16_t (&dst)[kSettingsPathLength], std::u16string_view root) {
  dst[0] = 0;
  if (root.empty()) return 1;
  const char16_t lastChar = root.back();
  const bool ends = IsSeparator(lastChar) || lastChar == u':';
  const size_t needed = root.size() + (ends ? 0 : 1);
  // A cut folder, or one glued to the cache folder names without its
  // separator, would put the cache (and its purge) somewhere else.
  if (needed > kPathUnits - 1) return 1;
  std::memcpy(dst, root.data(), root.size() * sizeof(char16_t));
  size_t n = root.size();
  if (!ends) dst[n++] = u'/';
  dst[n] = 0;
  return 0;
}

}  // namespace

void ClearToneCurveEntry(CurveSegment& e) { std::memset(&e, 0, sizeof(e)); }

void ClearToneCurves(ToneSettings& t) {
  t.TintRGB[0] = 0.0f;
  t.TintRGB[1] = 0.0f;
  t.TintRGB[2] = 0.0f;
  for (ToneCurve* c : {&t.CurveSplineR, &t.CurveSplineG, &t.CurveSplineB})
    for (CurveSegment& e : c->Segments) ClearToneCurveEntry(e);
}

void ClearSettingsCurves(RenderSettings& s) {
  for (SplineCurve& c : s.TextureChannels) ClearSplineCurve(c);
  std::memset(s.XYZtoRGBTable, 0, sizeof(s.XYZtoRGBTable));
  std::memset(s.BuiltInDiffuseColors, 0, sizeof(s.BuiltInDiffuseColors));
  for (AovChannel& ch : s.Channels) std::memset(ch.Reserved, 0, sizeof(ch.Reserved));
  ClearToneCurves(s.ToneOperator);
}

bool CopyWideString(char16_t* dst, size_t capacity, const char16_t* src) {
  if (!dst || capacity == 0) return false;
  dst[0] = 0;
  dst[capacity - 1] = 0;
  if (!src) return true;
  // Read no more than capacity units: the source may be an unterminated array.
  const size_t length = platform::Utf16LengthBounded(src, capacity);
  platform::CopyUtf16(dst, capacity, std::u16string_view(src, length));
  return length < capacity;
}

int32_t ResolveCacheRoot(char16_t (&dst)[kSettingsPathLength], const char16_t* folder) {
  const std::u16string_view given = BoundedText(folder);
  if (!given.empty()) return SetCacheRoot(dst, given);
  const std::u16string temp = platform::TempFolderUtf16();
  return SetCacheRoot(dst, temp);
}

void CreateDirectoryPath(const char16_t* path) {
  const std::u16string_view p = BoundedText(path);
  size_t last = p.size();
  for (size_t i = 0; i < p.size(); ++i)
    if (IsSeparator(p[i])) last = i;
  // Nothing before the first separator of "/x" or "\\x", and no separator at all.
  if (last == p.size() || last == 0) return;
  platform::CreateFolders(platform::PathArg(p.substr(0, last)));
}

bool BuildSceneFileName(char16_t (&out)[kSettingsPathLength], const char16_t* folder,
                        const char16_t* nameTemplate, const char16_t* extension, int32_t frame) {
  BoundedWriter w(out, kPathUnits);
  const std::u16string_view dir = BoundedText(folder);
  if (dir.empty()) {
    w.Finish();
    return false;
  }
  // A text that reaches the bound has no terminator within a path's length:
  // the name cannot fit.
  if (dir.size() == kPathUnits) w.Fail();
  w.Put(dir);
  if (!IsSeparator(dir.back())) w.Put(u'/');

  std::u16string_view tmpl = BoundedText(nameTemplate);
  if (tmpl.size() == kPathUnits) w.Fail();
  if (tmpl.empty()) tmpl = u"VemoScene_%frame";
  for (size_t i = 0; i < tmpl.size();) {
    const std::u16string_view rest = tmpl.substr(i);
    if (rest.starts_with(u"%frame")) {
      w.PutInt(frame);
      i += 6;
    } else if (rest.starts_with(u"%name") || rest.starts_with(u"%type")) {
      i += 5;
    } else if (rest.starts_with(u"%stereo")) {
      i += 7;
    } else {
      w.Put(tmpl[i]);
      ++i;
    }
  }

  const std::u16string_view ext = BoundedText(extension);
  if (ext.size() == kPathUnits) w.Fail();
  w.Put(u'.');
  w.Put(ext);
  return w.Finish();
}
