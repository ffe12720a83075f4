/*
 * Checks UTF-8 decoding, encoding, repair, classification and trimming, mostly at the edges of the
 * valid ranges. Decoding is tested first against literal bytes, and the encoder is then checked by
 * decoding what it wrote. ValidUTF8 and ToValidUTF8 share one table, so a row marked valid must
 * also come back unchanged from repair.
 */
#include "base/strings/utf8.h"

#include <gtest/gtest.h>

namespace unicorv::base::strings {
namespace {

TEST(Utf8Test, DecodeRune) {
  struct Case {
    // A std::string, so that one row can hold a single zero byte.
    std::string in;
    size_t len;
    uint32_t cp;
  } cases[] = {
      {"a", 1, 'a'},
      {std::string(1, '\0'), 1, 0},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xef\xbf\xbd", 3, 0xfffd},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      // Invalid: continuation alone, lone lead bytes, cut-off, bad
      // continuation, overlong forms, surrogates, past U+10FFFF.
      {"\x80", 0, 0},
      {"\xc4", 0, 0},
      {"\xc4 ", 0, 0},
      {"\xe2\x82", 0, 0},
      {"\xc0\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    // A start value that no row expects, so a decoder that returned a length without writing cp
    // would be caught.
    uint32_t cp = 12345;
    EXPECT_EQ(DecodeRune(c.in, 0, &cp), c.len) << c.in;
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp) << c.in;
    }
  }
  // A sequence cut off by the end of the view, not of the buffer behind it.
  std::string_view cut = std::string_view("\xe2\x82\xac", 3).substr(0, 2);
  uint32_t cp;
  // The third byte is still there in memory, so a decoder that ignored the view's size would
  // return 3.
  EXPECT_EQ(DecodeRune(cut, 0, &cp), 0u);
}

TEST(Utf8Test, AppendRuneRoundTripsAndReplacesWhatCannotBeEncoded) {
  // The values sit on both sides of each change in length, such as 0x7ff and 0x800, and on both
  // sides of the surrogate gap.
  for (uint32_t cp : {0x0u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u, 0xffffu, 0x10000u, 0x10ffffu}) {
    std::string s;
    AppendRune(s, cp);
    uint32_t back;
    ASSERT_EQ(DecodeRune(s, 0, &back), s.size()) << cp;
    EXPECT_EQ(back, cp);
  }
  for (uint32_t cp : {0xd800u, 0xdfffu, 0x110000u}) {
    std::string s;
    AppendRune(s, cp);
    EXPECT_EQ(s, kReplacementChar) << cp;
  }
}

TEST(Utf8Test, ValidAndRepaired) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xc3\xa9", true, "caf\xc3\xa9"},
      {"0 0 30 \xc4 *", false, "0 0 30 \xef\xbf\xbd *"},
      {"\xe2\x82", false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a\xed\xa0\x80", false, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    // Replacement goes byte by byte: the cut-off "\xe2\x82" gives two U+FFFD, and the three bytes
    // of an encoded surrogate give three.
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired) << c.in;
  }
}

TEST(Utf8Test, IsPrintable) {
  for (uint32_t cp : {0x20u, 0x61u, 0xa0u, 0xe9u, 0x65e5u, 0x1f600u}) EXPECT_TRUE(IsPrintable(cp)) << cp;
  for (uint32_t cp : {0x0u, 0x1fu, 0x7fu, 0x85u, 0xadu, 0x200bu, 0x2028u, 0x202eu, 0xfeffu, 0xe000u, 0xfffeu,
                      0x1ffffu, 0xf0000u, 0x110000u}) {
    EXPECT_FALSE(IsPrintable(cp)) << cp;
  }
}

TEST(Utf8Test, TrimUnicodeSpace) {
  // In the row with a lone "\xa0" the literal is split before "a", which is a hex digit and would
  // otherwise be read as part of the escape.
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", ""},
           {" \t\n\v\f\r", ""},
           {"  a b  ", "a b"},
           {"\u00a0a\u0085", "a"},
           {"\u3000\u2000a\u200a\u2028\u2029\u202f\u205f\u1680", "a"},
           {"\u200ba\u200b", "\u200ba\u200b"},  // a zero-width space is no white space
           {"\xa0" "a\xc2", "\xa0" "a\xc2"},  // nor is a byte that is not UTF-8
           {"\u00e9", "\u00e9"},
       }) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace unicorv::base::strings
