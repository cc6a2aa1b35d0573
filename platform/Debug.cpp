#include "platform/Debug.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/Utf.h"

namespace platform {
namespace {

void AppendOneLine(std::string& line, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
}

void WriteLine(std::string& line) {
  line += '\n';
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere to report it
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void DebugOutput(std::string_view utf8) {
  std::string line;
  AppendOneLine(line, utf8);
  WriteLine(line);
}

void DebugOutput(const char16_t* text) {
  if (!text) return;
  DebugOutput(Utf16ToUtf8(text));
}

void ShowMessageBox(const char16_t* title, const char16_t* text) {
  std::string line;
  AppendOneLine(line, Utf16ToUtf8(title));
  line += ": ";
  AppendOneLine(line, Utf16ToUtf8(text));
  WriteLine(line);
}

}  // namespace platform
