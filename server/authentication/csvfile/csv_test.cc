/*
 * Runs Parse over a table of inputs and compares whole records, then checks how broken quoting is
 * reported.
 */
#include "server/authentication/csvfile/csv.h"

#include <gtest/gtest.h>

namespace unicorv::server::authentication::csvfile {
namespace {

// In the second row the blank lines yield no record, and the last line, though unterminated, still
// does: "d,," gives "d" and two empty fields.
TEST(CsvTest, Records) {
  struct Case {
    std::string in;
    std::vector<Record> want;
  } cases[] = {
      {"a,b,c\n", {{"a", "b", "c"}}},
      {"a,b\r\nc\n\n\nd,,", {{"a", "b"}, {"c"}, {"d", "", ""}}},
      {"\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\"\n", {{"x,y", "say \"hi\"", "two\nlines"}}},
      {" a , b ", {{" a ", " b "}}},
      {"tok,user,uid,\"g1,g2\"", {{"tok", "user", "uid", "g1,g2"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// Positions count from 1: the stray quote is the second character of the second line.
TEST(CsvTest, SyntaxErrorsNameTheLine) {
  EXPECT_EQ(Parse("ok\na\"b\n").status().message(),
            "parse error on line 2, column 2: bare \" in non-quoted-field");
  EXPECT_FALSE(Parse("\"open").ok());
  EXPECT_FALSE(Parse("\"a\"b,c").ok());
}

}  // namespace
}  // namespace unicorv::server::authentication::csvfile
