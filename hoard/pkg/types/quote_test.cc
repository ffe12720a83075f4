/*
 * Runs one table of inputs through both quoting functions, so each row shows where the message and
 * JSON forms agree or part, as for control bytes, HTML characters and UTF-8.
 */
#include "hoard/pkg/types/quote.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::types {
namespace {

TEST(QuoteTest, MessagesAndJSON) {
  struct Case {
    std::string in, quoted, json;
  } cases[] = {
      {"", "\"\"", "\"\""},
      {"a/b c", "\"a/b c\"", "\"a/b c\""},
      {"\"\\", "\"\\\"\\\\\"", "\"\\\"\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\"", "\"\\n\\r\\t\""},
      {std::string("\0\x1f", 2), "\"\\x00\\x1f\"", "\"\\u0000\\u001f\""},
      {"<a&b>", "\"<a&b>\"", "\"\\u003ca\\u0026b\\u003e\""},
      // U+2028 and U+2029 break JavaScript strings; other UTF-8 passes.
      {"x\xe2\x80\xa8y\xe2\x80\xa9", "\"x\\xe2\\x80\\xa8y\\xe2\\x80\\xa9\"", "\"x\\u2028y\\u2029\""},
      {"\xc3\xa9\xe2\x80", "\"\\xc3\\xa9\\xe2\\x80\"", "\"\xc3\xa9\xe2\x80\""},
  };
  // The last row ends in a cut-off separator, e2 80 with no third byte, which the JSON form passes
  // through unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(JSONString(c.in), c.json) << c.in;
  }
}

}  // namespace
}  // namespace unicorv::hoard::types
