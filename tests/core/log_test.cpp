#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VemoTracer/core/VemoBaseLog.h"
#include "tests/scene/RecordingCallback.h"

namespace {

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();  // the header line goes to the debugger output
    log.SetCallback(&callback);
    testing::internal::GetCapturedStderr();
  }
  VemoBaseLog log;
  RecordingCallback callback;
};

TEST_F(LogTest, LineIsNumberedNamedAndLosesItsNewline) {
  log.Info()->AppendText(u"abc\n")->End();
  log.Info()->AppendText(u"abc\n")->End();
  log.Warning()->AppendText(u"careful")->End();
  log.Error()->AppendText(u"broken")->End();
  auto r = callback.Reports();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].kind, 2);
  EXPECT_EQ(r[0].text, u"1 [Info]: abc");
  EXPECT_EQ(r[0].flag, 0);
  EXPECT_EQ(r[1].text, u"2 [Info]: abc");
  EXPECT_EQ(r[2].kind, 1);
  EXPECT_EQ(r[2].text, u"3 [Warning]: careful");
  EXPECT_EQ(r[3].kind, 0);
  EXPECT_EQ(r[3].text, u"4 [Error]: broken");
}

TEST_F(LogTest, OnlyOneTrailingNewlineIsRemoved) {
  log.Info()->AppendText(u"Vemo Core Renderer: frame finished.")->AppendText(u"\n\n")->End();
  ASSERT_EQ(callback.Reports().size(), 1u);
  EXPECT_EQ(callback.Reports()[0].text, u"1 [Info]: Vemo Core Renderer: frame finished.\n");
}

TEST_F(LogTest, AppendFormats) {
  struct Case {
    std::function<IVemoLog::Record*(IVemoLog::SubLog*)> append;
    std::string expected;
  } cases[] = {
      {[](IVemoLog::SubLog* c) { return c->AppendFloat(0.5f); }, "0.500000"},
      {[](IVemoLog::SubLog* c) { return c->AppendDouble(-1.0 / 3.0); }, "-0.333333"},
      {[](IVemoLog::SubLog* c) { return c->AppendBool(true); }, "1"},
      {[](IVemoLog::SubLog* c) { return c->AppendBool(false); }, "0"},
      {[](IVemoLog::SubLog* c) { return c->AppendHash(Hash128{0x1f, 0xa}); }, "1f.a"},
      {[](IVemoLog::SubLog* c) { return c->AppendHash(Hash128{~0ull, 0}); }, "ffffffffffffffff.0"},
      {[](IVemoLog::SubLog* c) { return c->AppendInt(-2147483647 - 1); }, "-2147483648"},
      {[](IVemoLog::SubLog* c) { return c->AppendSize(int64_t(1) << 40); }, "1099511627776"},
      {[](IVemoLog::SubLog* c) { return c->AppendInt64(-9000000000ll); }, "-9000000000"},
  };
  int number = 1;
  for (const Case& c : cases) {
    c.append(log.Info())->End();
    auto r = callback.Reports();
    ASSERT_EQ(r.size(), static_cast<size_t>(number));
    EXPECT_EQ(r.back().text, U16(std::to_string(number) + " [Info]: " + c.expected));
    ++number;
  }
  // Pieces chain on the record returned by the channel.
  log.Info()->AppendText(u"Using data cache ")->AppendInt(8192)->AppendText(u"MB at ")->AppendText(u"/tmp/")->End();
  EXPECT_EQ(callback.Reports().back().text, U16(std::to_string(number) + " [Info]: Using data cache 8192MB at /tmp/"));
}

TEST_F(LogTest, EndWithCodeCarriesFlagAndCode) {
  log.Error()->AppendText(u"failed")->EndWithCode(0x1234567890ll);
  auto r = callback.Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].flag, 1);
  EXPECT_EQ(r[0].code, 0x1234567890ll);
}

TEST_F(LogTest, SecondEndSendsNothing) {
  IVemoLog::Record* line = log.Info()->AppendText(u"once");
  line->End();
  line->End();
  log.Info()->End();
  EXPECT_EQ(callback.Reports().size(), 1u);
}

TEST_F(LogTest, SetCallbackRestartsNumberingAndWritesHeader) {
  log.Info()->AppendText(u"a")->End();
  log.Info()->AppendText(u"b")->End();
  RecordingCallback second;
  testing::internal::CaptureStderr();
  log.SetCallback(&second);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("##################### Vemo Renderer Log #######################"), std::string::npos);
  log.Warning()->AppendText(u"c")->End();
  ASSERT_EQ(second.Reports().size(), 1u);
  EXPECT_EQ(second.Reports()[0].text, u"1 [Warning]: c");
  EXPECT_EQ(callback.Reports().size(), 2u);
}

TEST_F(LogTest, WithoutCallbackLinesAreDropped) {
  testing::internal::CaptureStderr();
  log.SetCallback(nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Vemo Renderer Log"), std::string::npos);
  log.Error()->AppendText(u"lost")->End();
  EXPECT_TRUE(callback.Reports().empty());
}

TEST_F(LogTest, OverlongLineIsCutInsideItsBuffer) {
  std::u16string big(3000, u'x');
  log.Info()->AppendText(big.c_str())->AppendText(big.c_str())->AppendInt(7)->End();
  auto r = callback.Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text.size(), static_cast<size_t>(VemoBaseLog::kLineChars - 1));
  EXPECT_EQ(r[0].text.substr(0, 10), u"1 [Info]: ");
  EXPECT_EQ(r[0].text.back(), u'x');
}

TEST_F(LogTest, LinesFromSixteenThreadsArriveWhole) {
  constexpr int kThreads = 16;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::u16string tag = U16("T" + std::to_string(t) + ":");
      for (int i = 0; i < kLines; ++i) {
        IVemoLog::SubLog* channel = (i % 3 == 0) ? log.Warning() : log.Info();
        channel->AppendText(tag.c_str())->AppendInt(i)->AppendText(u"|")->AppendText(tag.c_str())->AppendInt(i)->End();
      }
    });
  }
  for (auto& th : threads) th.join();

  auto r = callback.Reports();
  ASSERT_EQ(r.size(), static_cast<size_t>(kThreads * kLines));
  std::set<int> numbers;
  for (const auto& rep : r) {
    std::string s(rep.text.begin(), rep.text.end());
    int number = 0, t1 = -1, i1 = -1, t2 = -2, i2 = -2;
    char name[16] = {};
    ASSERT_EQ(std::sscanf(s.c_str(), "%d [%15[^]]]: T%d:%d|T%d:%d", &number, name, &t1, &i1, &t2, &i2), 6) << s;
    EXPECT_EQ(t1, t2) << s;
    EXPECT_EQ(i1, i2) << s;
    EXPECT_STREQ(name, (i1 % 3 == 0) ? "Warning" : "Info") << s;
    EXPECT_TRUE(numbers.insert(number).second) << "duplicate line number " << number;
  }
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kThreads * kLines);
}

}  // namespace
