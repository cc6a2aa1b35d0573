#pragma once
// The debugger output and message boxes: one line each on standard error.
#include <string_view>

namespace platform {

// Writes the text as one line on standard error: trailing line breaks are
// dropped, inner ones become spaces, and the line goes out in one write so
// that lines of different threads do not mix. A null text writes nothing.
void DebugOutput(const char16_t* text);
void DebugOutput(std::string_view utf8);

// Stands in for a message box: "title: text" as one line on standard error.
// There is nobody to answer, so a caller that asks a question takes its
// default answer.
void ShowMessageBox(const char16_t* title, const char16_t* text);

}  // namespace platform
