#include "platform/Utf.h"

#include <iconv.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Code points with their UTF-8 bytes and UTF-16 units, as the standard gives them.
TEST(Utf, KnownSequencesConvertBothWays) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {u"A", Bytes({0x41})},
      {u"\u00E9", Bytes({0xC3, 0xA9})},
      {u"\u07FF", Bytes({0xDF, 0xBF})},
      {u"\u0800", Bytes({0xE0, 0xA0, 0x80})},
      {u"\u20AC", Bytes({0xE2, 0x82, 0xAC})},
      {u"\uFFFD", Bytes({0xEF, 0xBF, 0xBD})},
      {u"\uFFFF", Bytes({0xEF, 0xBF, 0xBF})},
      {{char16_t(0xD800), char16_t(0xDC00)}, Bytes({0xF0, 0x90, 0x80, 0x80})},    // U+10000
      {{char16_t(0xD83D), char16_t(0xDE00)}, Bytes({0xF0, 0x9F, 0x98, 0x80})},    // U+1F600
      {{char16_t(0xDBFF), char16_t(0xDFFF)}, Bytes({0xF4, 0x8F, 0xBF, 0xBF})},    // U+10FFFF
      {u"x\U0001F600y", Bytes({0x78, 0xF0, 0x9F, 0x98, 0x80, 0x79})},
      {u"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  }
  EXPECT_EQ(Utf16ToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

// Every scalar value, converted by us and by the C library's iconv.
TEST(Utf, AllCodePointsAgreeWithIconv) {
  std::u16string all;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x10000) {
      all += static_cast<char16_t>(c);
    } else {
      all += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      all += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string expect(all.size() * 3, '\0');
  char* in = reinterpret_cast<char*>(all.data());
  size_t inLeft = all.size() * 2;
  char* out = expect.data();
  size_t outLeft = expect.size();
  ASSERT_NE(iconv(cd, &in, &inLeft, &out, &outLeft), static_cast<size_t>(-1));
  iconv_close(cd);
  expect.resize(expect.size() - outLeft);

  const std::string ours = Utf16ToUtf8(all);
  ASSERT_EQ(ours.size(), expect.size());
  EXPECT_TRUE(ours == expect);
  EXPECT_TRUE(Utf8ToUtf16(expect) == all);
}

TEST(Utf, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::string r = Bytes({0xEF, 0xBF, 0xBD});
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {{char16_t(0xD83D)}, r},                                   // high at the end
      {{char16_t(0xD83D), u'a'}, r + "a"},                       // high before a non-low
      {{char16_t(0xDE00)}, r},                                   // lone low
      {{u'x', char16_t(0xDE00), char16_t(0xD83D)}, "x" + r + r},  // low then high: no pair
      {{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, r + Bytes({0xF0, 0x9F, 0x98, 0x80})},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf16ToUtf8(c.in), c.out);
}

// Ill-formed UTF-8 gives one U+FFFD per maximal subpart.
TEST(Utf, IllFormedUtf8BecomesReplacementCharacters) {
  const char16_t R = 0xFFFD;
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      // The standard's own example of maximal subparts.
      {Bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
       {u'a', R, R, R, u'b', R, u'c', R, R, u'd'}},
      {Bytes({0x80}), {R}},
      {Bytes({0xC0, 0xAF}), {R, R}},              // overlong "/"
      {Bytes({0xE0, 0x80, 0xAF}), {R, R, R}},     // overlong
      {Bytes({0xED, 0xA0, 0x80}), {R, R, R}},     // an encoded surrogate
      {Bytes({0xF4, 0x90, 0x80, 0x80}), {R, R, R, R}},  // above U+10FFFF
      {Bytes({0xF5, 0x80}), {R, R}},
      {Bytes({0xE2, 0x82}), {R}},                 // cut short at the end
      {Bytes({0xF0, 0x9F, 0x98}), {R}},
      {Bytes({0xF0, 0x9F, 0x98, 0x41}), {R, u'A'}},
      {Bytes({0x61, 0xFF, 0x62}), {u'a', R, u'b'}},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out);
}

TEST(Utf, BoundedConversionsCutAtWholeCharacters) {
  // "ab" then U+1F600: the pair fits only with room for both units.
  const std::string src = "ab" + Bytes({0xF0, 0x9F, 0x98, 0x80});
  for (size_t cap : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {
    char16_t buf[8];
    std::fill(std::begin(buf), std::end(buf), char16_t(0x7777));
    size_t n = platform::Utf8ToUtf16(src, buf, cap);
    const size_t expect = cap == 0 ? 0 : cap <= 3 ? cap - 1 : cap == 4 ? 2 : 4;
    EXPECT_EQ(n, expect) << cap;
    if (cap > 0) {
      EXPECT_EQ(buf[n], 0) << cap;
    }
    for (size_t i = cap; i < 8; ++i) EXPECT_EQ(buf[i], 0x7777) << "wrote past capacity " << cap;
  }

  const std::u16string wide = u"\u00E9\u20AC";  // 2 + 3 bytes
  for (size_t cap : {1u, 2u, 3u, 4u, 5u, 6u}) {
    char buf[8];
    std::memset(buf, 0x77, sizeof buf);
    size_t n = platform::Utf16ToUtf8(wide, buf, cap);
    const size_t expect = cap < 3 ? 0 : cap < 6 ? 2 : 5;
    EXPECT_EQ(n, expect) << cap;
    EXPECT_EQ(buf[n], 0);
    for (size_t i = cap; i < 8; ++i) EXPECT_EQ(buf[i], 0x77);
  }

  char16_t fixed[4];
  EXPECT_EQ(platform::Utf8ToUtf16("hello", fixed), 3u);
  EXPECT_EQ(std::u16string(fixed), u"hel");
}

TEST(Utf, FixedArraysAreBoundedAndCopiesAlwaysTerminated) {
  char16_t full[4] = {u'a', u'b', u'c', u'd'};  // no terminator
  EXPECT_EQ(platform::Utf16Length(full), 4u);
  EXPECT_EQ(platform::Utf16View(full), u"abcd");
  char16_t shortOne[8] = u"ab";
  EXPECT_EQ(platform::Utf16Length(shortOne), 2u);
  EXPECT_EQ(platform::Utf16Length(static_cast<const char16_t*>(nullptr)), 0u);
  EXPECT_EQ(platform::Utf16LengthBounded(nullptr, 5), 0u);

  char16_t dst[4];
  EXPECT_EQ(platform::CopyUtf16(dst, u"abcdef"), 3u);
  EXPECT_EQ(std::u16string(dst), u"abc");
  EXPECT_EQ(platform::CopyUtf16(dst, full), 3u);  // source read only as far as needed
  EXPECT_EQ(std::u16string(dst), u"abc");
  EXPECT_EQ(platform::CopyUtf16(dst, static_cast<const char16_t*>(nullptr)), 0u);
  EXPECT_EQ(dst[0], 0);

  // A pair that does not fit whole is left out whole.
  EXPECT_EQ(platform::CopyUtf16(dst, u"ab\U0001F600"), 2u);
  EXPECT_EQ(std::u16string(dst), u"ab");
  EXPECT_EQ(platform::CopyUtf16(dst, u"a\U0001F600"), 3u);
  EXPECT_EQ(std::u16string(dst), u"a\U0001F600");

  char16_t canary[3] = {1, 2, 3};
  EXPECT_EQ(platform::CopyUtf16(canary, 0, u"xyz"), 0u);
  EXPECT_EQ(canary[0], 1);
  EXPECT_EQ(platform::CopyUtf16(canary, 1, u"xyz"), 0u);
  EXPECT_EQ(canary[0], 0);
  EXPECT_EQ(canary[1], 2);
}

TEST(Utf, LowerCaseFoldsBeyondAscii) {
  struct Case {
    char16_t in, out;
  } cases[] = {{u'A', u'a'}, {u'Z', u'z'}, {u'a', u'a'}, {u'1', u'1'}, {u'\\', u'\\'},
               {u'\u00C4', u'\u00E4'}, {u'\u00D7', u'\u00D7'}, {u'\u0416', u'\u0436'},
               {u'\u03A3', u'\u03C3'}, {u'\u0130', u'\u0069'}, {char16_t(0xD83D), char16_t(0xD83D)}};
  for (const Case& c : cases) EXPECT_EQ(platform::Utf16ToLower(c.in), c.out) << int(c.in);
  std::u16string s = u"C:\\Textures\\\u00C4PFEL.PNG";
  platform::Utf16ToLowerInPlace(s.data(), s.size());
  EXPECT_EQ(s, u"c:\\textures\\\u00E4pfel.png");
}

}  // namespace
