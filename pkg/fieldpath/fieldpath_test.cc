#include "pkg/fieldpath/fieldpath.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::fieldpath {
namespace {

TEST(FieldPathTest, FormatMapQuotesValues) {
  EXPECT_EQ(FormatMap({{"a", "x"}, {"b", "\"q\""}}), "a=\"x\"\nb=\"\\\"q\\\"\"");
  EXPECT_EQ(FormatMap({}), "");
  EXPECT_EQ(FormatMap({{"t", "tab\there\xff"}}), "t=\"tab\\there\\xff\"");
  // The delete byte is a code point that does not print; other controls are bytes.
  EXPECT_EQ(FormatMap({{"d", "a\x7f\x01\x7f\xc3\xa9"}}), "d=\"a\\u007f\\x01\\u007f\xc3\xa9\"");
}

TEST(FieldPathTest, Extract) {
  machinery::apis::meta::v1::ObjectMeta m;
  m.Name = "pod-1";
  m.Namespace = "ns";
  m.Labels = {{"app", "web"}};
  EXPECT_EQ(*ExtractFieldPathAsString(&m, "metadata.name"), "pod-1");
  EXPECT_EQ(*ExtractFieldPathAsString(&m, "metadata.namespace"), "ns");
  EXPECT_EQ(*ExtractFieldPathAsString(&m, "metadata.labels"), "app=\"web\"");
  EXPECT_EQ(*ExtractFieldPathAsString(&m, "metadata.annotations"), "");
  EXPECT_EQ(ExtractFieldPathAsString(&m, "spec.nodeName").status().message(), "unsupported fieldPath: spec.nodeName");
  EXPECT_EQ(*ExtractFieldPathAsString(nullptr, "metadata.name"), "");
}

// Label and annotation values keep one line each and show what cannot be
// printed, in environment values and downward API files alike; text that
// is not valid UTF-8 is shown byte by byte.
TEST(FieldPathTest, QuotedValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é 中 \xf0\x9f\x99\x82", "\"plain é 中 \xf0\x9f\x99\x82\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\u007f\""},
      {"\xc2\x85 \xc2\xa0 \xe2\x80\x8b \xe2\x80\xa8 \xef\xbb\xbf \xee\x80\x80",
       "\"\\u0085 \\u00a0 \\u200b \\u2028 \\ufeff \\ue000\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      // Unassigned: U+0378, U+2FFFD; a non-character in a supplementary plane.
      {"\xcd\xb8 \xf0\xaf\xbf\xbd \xf0\x9f\xbf\xbe", "\"\\u0378 \\U0002fffd \\U0001fffe\""},
      // Overlong forms, a surrogate, a value past U+10FFFF, a cut sequence.
      {"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe4\xb8",
       "\"\\xc0\\xaf \\xe0\\x80\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xe4\\xb8\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(QuoteValue(in), want) << in;
    EXPECT_EQ(FormatMap({{"k", in}}), "k=" + want) << in;
  }
}

}  // namespace
}  // namespace unicorv::pkg::fieldpath
