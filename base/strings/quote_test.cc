#include "base/strings/quote.h"

#include <gtest/gtest.h>

#include "base/strings/utf8.h"

namespace unicorv::base::strings {
namespace {

using namespace std::string_literals;

struct Case {
  std::string in, quote, ascii, json, json_no_html;
};

// One row per kind of input: every form must give valid, printable output.
const Case kCases[] = {
    {"", R"("")", R"("")", R"("")", R"("")"},
    {"a/b c", R"("a/b c")", R"("a/b c")", R"("a/b c")", R"("a/b c")"},
    {"\"\\", R"("\"\\")", R"("\"\\")", R"("\"\\")", R"("\"\\")"},
    {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
    {"\a\b\f\v", R"("\a\b\f\v")", R"("\x07\x08\x0c\x0b")", R"("\u0007\u0008\u000c\u000b")",
     R"("\u0007\u0008\u000c\u000b")"},
    {"\0\x1f\x7f"s, R"("\x00\x1f\x7f")", R"("\x00\x1f\x7f")", "\"\\u0000\\u001f\x7f\"", "\"\\u0000\\u001f\x7f\""},
    {"<a&b>", R"("<a&b>")", R"("<a&b>")", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
    // Printable UTF-8 stays as it is, except in the ASCII form.
    {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\"",
     R"("caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80")", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\"",
     "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
    // Line separators end a line in scripts; C1 controls and format marks do not print.
    {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")", R"("x\xe2\x80\xa8y\xe2\x80\xa9")", R"("x\u2028y\u2029")",
     R"("x\u2028y\u2029")"},
    {"\xc2\x85\xef\xbb\xbf\xf3\xb0\x80\x80", R"("\u0085\ufeff\U000f0000")", R"("\xc2\x85\xef\xbb\xbf\xf3\xb0\x80\x80")",
     "\"\xc2\x85\xef\xbb\xbf\xf3\xb0\x80\x80\"", "\"\xc2\x85\xef\xbb\xbf\xf3\xb0\x80\x80\""},
    {"a\xe2\x80\x8b" "b", R"("a\u200bb")", R"("a\xe2\x80\x8bb")", "\"a\xe2\x80\x8b" "b\"", "\"a\xe2\x80\x8b" "b\""},
    // Not UTF-8: a lone lead byte, a cut-off sequence, a stray continuation,
    // an overlong form, a surrogate, a code point past U+10FFFF.
    {"\xc4", R"("\xc4")", R"("\xc4")", R"("\ufffd")", R"("\ufffd")"},
    {"0 0 30 \xc4 *", R"("0 0 30 \xc4 *")", R"("0 0 30 \xc4 *")", R"("0 0 30 \ufffd *")", R"("0 0 30 \ufffd *")"},
    {"\xc3\xa9\xe2\x80", "\"\xc3\xa9\\xe2\\x80\"", R"("\xc3\xa9\xe2\x80")", "\"\xc3\xa9\\ufffd\\ufffd\"",
     "\"\xc3\xa9\\ufffd\\ufffd\""},
    {"a\x80z", R"("a\x80z")", R"("a\x80z")", R"("a\ufffdz")", R"("a\ufffdz")"},
    {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
    {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
    {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")", R"("\ufffd\ufffd\ufffd\ufffd")",
     R"("\ufffd\ufffd\ufffd\ufffd")"},
};

TEST(QuoteTest, EveryFormOverTheSameInputs) {
  for (const auto& c : kCases) {
    EXPECT_EQ(Quote(c.in), c.quote) << c.in;
    EXPECT_EQ(QuoteASCII(c.in), c.ascii) << c.in;
    EXPECT_EQ(JSONString(c.in), c.json) << c.in;
    EXPECT_EQ(JSONString(c.in, /*escape_html=*/false), c.json_no_html) << c.in;
  }
}

// The JSON forms look at plain text sixteen bytes at a time: each input
// above, at every place in a longer plain text (across a run's end too),
// is escaped as it is alone, and the plain bytes around it are kept.
TEST(QuoteTest, JSONFormsEscapeAtEveryPlaceInALongerText) {
  auto inner = [](const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); };
  for (const auto& c : kCases) {
    for (size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'x'), after(40 - at, 'y');
      const std::string in = before + c.in + after;
      EXPECT_EQ(JSONString(in), '"' + before + inner(c.json) + after + '"') << at << " " << c.in;
      EXPECT_EQ(JSONString(in, false), '"' + before + inner(c.json_no_html) + after + '"') << at << " " << c.in;
    }
  }
}

TEST(QuoteTest, OutputIsAlwaysValidUTF8AndAsciiFormIsPrintableAscii) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  for (const std::string& out : {Quote(all), QuoteASCII(all), JSONString(all), JSONString(all, false)}) {
    EXPECT_TRUE(ValidUTF8(out)) << out;
  }
  for (unsigned char c : QuoteASCII(all)) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
}

TEST(QuoteTest, AppendKeepsWhatIsThere) {
  std::string out = "x=";
  AppendJSONString(out, "a\"b");
  EXPECT_EQ(out, R"(x="a\"b")");
}

}  // namespace
}  // namespace unicorv::base::strings
