#include "platform/Debug.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(Debug, OutputIsOneUtf8LinePerCall) {
  struct Case {
    const char16_t* in;
    std::string out;
  } cases[] = {
      {u"##### Vemo Renderer Log #####\n", "##### Vemo Renderer Log #####\n"},
      {u"h\u00e9llo \U0001F600", "h\xC3\xA9llo \xF0\x9F\x98\x80\n"},
      {u"two\nlines\r\n\n", "two lines\n"},
      {u"", "\n"},
  };
  for (const Case& c : cases) {
    CaptureStderr();
    platform::DebugOutput(c.in);
    EXPECT_EQ(GetCapturedStderr(), c.out);
  }
  CaptureStderr();
  platform::DebugOutput(static_cast<const char16_t*>(nullptr));
  platform::DebugOutput(std::string_view("utf8 text\n"));
  EXPECT_EQ(GetCapturedStderr(), "utf8 text\n");
}

TEST(Debug, MessageBoxPutsTitleAndTextOnOneLine) {
  CaptureStderr();
  platform::ShowMessageBox(u"Vemo Renderer", u"Frame buffer is too large.\r\nContinue?");
  platform::ShowMessageBox(nullptr, u"text");
  EXPECT_EQ(GetCapturedStderr(), "Vemo Renderer: Frame buffer is too large.  Continue?\n: text\n");
}

}  // namespace
