#include "platform/Path.h"

#include "platform/Utf.h"

namespace platform {
namespace {

void Backslashes(std::string& s) {
  for (char& c : s)
    if (c == '\\') c = '/';
}

}  // namespace

PathArg::PathArg(const char* utf8) : PathArg(std::string_view(utf8 ? utf8 : "")) {}

PathArg::PathArg(std::string_view utf8) : path_(utf8) {
  valid_ = path_.find('\0') == std::string::npos;
  Backslashes(path_);
}

PathArg::PathArg(const char16_t* utf16) : path_(Utf16ToUtf8(utf16)) { Backslashes(path_); }

PathArg::PathArg(std::u16string_view utf16) : path_(Utf16ToUtf8(utf16)) {
  valid_ = path_.find('\0') == std::string::npos;
  Backslashes(path_);
}

std::string ToSystemPath(std::string_view utf8) {
  std::string s(utf8);
  Backslashes(s);
  return s;
}

std::string ToSystemPath(std::u16string_view utf16) {
  std::string s = Utf16ToUtf8(utf16);
  Backslashes(s);
  return s;
}

}  // namespace platform
