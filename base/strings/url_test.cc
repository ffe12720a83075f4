/*
 * Checks the URL helpers against tables of raw and expected forms. Query and path-segment escapes
 * are run forward and then undone, and malformed escapes are checked for both code and message.
 * The path rows put inputs that are clean already beside ones that must be rebuilt. The query test
 * takes a map to text and back, then parses a string with broken parts in it.
 */
#include "base/strings/url.h"

#include <gtest/gtest.h>

using namespace std::string_view_literals;

namespace unicorv::base::strings {
namespace {

TEST(UrlTest, EscapeAndUnescapeAreInverses) {
  // The "sv" suffix on the row with a zero byte keeps its full length; converting a plain literal
  // would stop at that byte.
  struct Case {
    std::string_view raw, query, path;
  } cases[] = {
      {"", "", ""},
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"/x:y@z", "%2Fx%3Ay%40z", "/x:y@z"},
      {"a&b=c+d", "a%26b%3Dc%2Bd", "a&b=c+d"},
      {"?#%", "%3F%23%25", "%3F%23%25"},
      {"\xc4\x80\x00\xff"sv, "%C4%80%00%FF", "%C4%80%00%FF"},
      {" ab", "+ab", "%20ab"},
      {"ab ", "ab+", "ab%20"},
      {"name-1 two/three.x", "name-1+two%2Fthree.x", "name-1%20two/three.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(QueryEscape(c.raw), c.query);
    // Text already in the string must survive, since AppendQueryEscaped only adds at the end.
    std::string appended = "kept/";
    AppendQueryEscaped(appended, c.raw);
    EXPECT_EQ(appended, "kept/" + std::string(c.query));
    EXPECT_EQ(PathEscape(c.raw), c.path);
    auto back = QueryUnescape(c.query);
    ASSERT_TRUE(back.ok()) << back.status().ToString();
    EXPECT_EQ(*back, c.raw);
  }
  EXPECT_EQ(*QueryUnescape("%c4%80"), "\xc4\x80");  // either case of hex
}

TEST(UrlTest, MalformedEscapesNameTheirFirstThreeBytes) {
  struct Case {
    // The messages are raw strings, so the last row expects the bad byte spelled out as a
    // backslash, "x", "c" and "4".
    std::string_view in, message;
  } cases[] = {
      {"%", R"(invalid URL escape "%")"},
      {"a%4", R"(invalid URL escape "%4")"},
      {"%zz1", R"(invalid URL escape "%zz")"},
      {"%\xc4", R"(invalid URL escape "%\xc4")"},
  };
  for (const auto& c : cases) {
    // Both functions have the same signature, so one list holds pointers to the two, and they must
    // fail alike.
    for (auto unescape : {QueryUnescape, PathUnescape}) {
      auto r = unescape(c.in);
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().code(), Code::kInvalidArgument);
      EXPECT_EQ(r.status().message(), c.message);
    }
  }
}

// A segment escaped alone names itself: no byte of it can end the segment,
// start a query or fragment, read as an escape, or step up the tree.
TEST(UrlTest, PathSegmentEscapeKeepsTheSegmentWhole) {
  struct Case {
    std::string_view raw, segment;
  } cases[] = {
      {"disk-1", "disk-1"},
      {"aZ09-_.~", "aZ09-_.~"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"?x=y", "%3Fx%3Dy"},
      {"a#b", "a%23b"},
      {"%2F", "%252F"},
      {"a+b c", "a%2Bb%20c"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
      {"\xc4\x80\x00"sv, "%C4%80%00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(PathSegmentEscape(c.raw), c.segment);
    // One unescape undoes one escape: "%252F" comes back as "%2F", not as a slash.
    auto back = PathUnescape(c.segment);
    ASSERT_TRUE(back.ok()) << back.status().ToString();
    EXPECT_EQ(*back, c.raw);
  }
  EXPECT_EQ(*PathUnescape("a+b"), "a+b");  // a plus in a path is itself
}

TEST(UrlTest, CleanPath) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "."},          {"/", "/"},        {"//a//b/", "/a/b"}, {"a/./b/.", "a/b"},
      {"/a/../..", "/"},  {"/../a", "/a"},   {"a/../..", ".."},   {"../../a", "../../a"},
      {"a/b/../c", "a/c"}, {"./", "."},      {"a/..", "."},
      // Clean already: as they are.
      {"/api/v1/namespaces/a/configmaps", "/api/v1/namespaces/a/configmaps"}, {"a", "a"}, {"a/b", "a/b"},
      {"/a.b/..c/.d", "/a.b/..c/.d"},
      // Almost: one element or the end to clean.
      {"/a/", "/a"},      {"a/", "a"},       {"/a/.", "/a"},      {"/a/..", "/"},
      {".", "."},         {"..", ".."},      {"/.", "/"},         {"a/./b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  // The leading ".." stays, as no element before it can be dropped, while "." and the end slash
  // go.
  EXPECT_EQ(CleanPath("../a/./b/"), "../a/b");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("a//b"), "a/b");
}

TEST(UrlTest, JoinPath) {
  EXPECT_EQ(JoinPath("/p", "/v2/members"), "/p/v2/members");
  EXPECT_EQ(JoinPath("", "/v2/members"), "/v2/members");
  EXPECT_EQ(JoinPath("/v2/members/", "leader"), "/v2/members/leader");
  // A ".." in the second part climbs into the first: "members" is dropped and "x" takes its place.
  EXPECT_EQ(JoinPath("/v2/members", "../x"), "/v2/x");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("a/", ""), "a");
}

TEST(UrlTest, QueryRoundTripAndBadParts) {
  // The empty name sorts first, and with its one empty value it is written as a bare "=".
  QueryValues v{{"b", {"2"}}, {"a", {"1", "x y"}}, {"", {""}}};
  EXPECT_EQ(EncodeQuery(v), "=&a=1&a=x+y&b=2");
  QueryValues back;
  ASSERT_TRUE(ParseQuery(EncodeQuery(v), back).ok());
  EXPECT_EQ(back, v);

  // Bad parts are skipped, the first error kept; values append to what is there.
  QueryValues out{{"a", {"0"}}};
  // The empty part in "&&" is passed over without an error, and "c" has no "=", so its value is
  // empty. "%x" fails as well, but "%zz" came first and is the error returned.
  Status st = ParseQuery("a=1&&b=%zz&c&%x=3&a=2", out);
  EXPECT_EQ(st.message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(out, (QueryValues{{"a", {"0", "1", "2"}}, {"c", {""}}}));
}

}  // namespace
}  // namespace unicorv::base::strings
