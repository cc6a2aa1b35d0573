#pragma once
// Paths on their way to the system: UTF-8 with "/" separators.
//
// Paths cross the library boundary as UTF-16 and are read from records and
// files written on either kind of system, so a backslash is taken as a
// separator too and becomes "/".
#include <string>
#include <string_view>

namespace platform {

// A path on its way to the system: UTF-8 with "/" separators. A path holding
// a NUL character is invalid and every operation refuses it with EINVAL.
// A fixed-size array that may be full (no terminator) goes in as
// Utf16View(array) (platform/Utf.h), never as a bare pointer.
class PathArg {
 public:
  PathArg(const char* utf8);  // null is the empty path
  PathArg(std::string_view utf8);
  PathArg(const std::string& utf8) : PathArg(std::string_view(utf8)) {}
  PathArg(const char16_t* utf16);  // null is the empty path
  PathArg(std::u16string_view utf16);
  PathArg(const std::u16string& utf16) : PathArg(std::u16string_view(utf16)) {}

  const char* c_str() const { return path_.c_str(); }
  const std::string& str() const { return path_; }
  bool valid() const { return valid_; }

 private:
  std::string path_;
  bool valid_ = true;
};

// UTF-8 with every backslash turned into "/".
std::string ToSystemPath(std::string_view utf8);
std::string ToSystemPath(std::u16string_view utf16);

}  // namespace platform
