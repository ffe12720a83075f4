/*
 * Checks ParseUrl, the Url accessors and ResolveReference against literal examples. The resolving
 * test sends each reference through ParseUrl and compares the printed result, so it depends on the
 * parser and on String() as well.
 */
#include "machinery/util/net/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace unicorv::machinery::util::net {
namespace {

TEST(ParseUrlTest, SplitsTheParts) {
  auto u = ParseUrl("HTTPS://user:pw@[::1]:6443/api/v1?watch=1#frag");
  ASSERT_TRUE(u.ok()) << u.status().ToString();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "[::1]:6443");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "6443");
  EXPECT_EQ(u->path, "/api/v1");
  EXPECT_EQ(u->raw_query, "watch=1");
  EXPECT_EQ(u->fragment, "frag");
  // The scheme went in as upper case and prints in lower case; the other parts come back as
  // written.
  EXPECT_EQ(u->String(), "https://user:pw@[::1]:6443/api/v1?watch=1#frag");
  EXPECT_EQ(ParseUrl("/only/path?q")->String(), "/only/path?q");
  EXPECT_EQ(ParseUrl("mailto:a@b")->opaque, "a@b");
  EXPECT_EQ(ParseUrl("http://h")->Port(), "");
}

// Each text breaks a rule, such as a letter in the port (80x), a bracket left open, a newline,
// nothing before the ":" or a scheme that starts with a digit.
TEST(ParseUrlTest, RefusesMalformedText) {
  for (const std::string& bad : {std::string("http://h:80x/"), std::string("http://[::1/"),
                                 std::string("http://h\n/"), std::string(":nothing"),
                                 std::string("http://a b/"), std::string("1a:b"),
                                 std::string("http://[::1]x/"), std::string("http://h/\x7f"),
                                 std::string("http://h:\xff/")}) {
    EXPECT_FALSE(ParseUrl(bad).ok()) << bad;
  }
  // Empty text is a valid relative reference; the resolving test below uses it to name the base
  // itself.
  EXPECT_TRUE(ParseUrl("").ok());
  EXPECT_TRUE(ParseUrl("http://h/\xc3\xa9").ok()) << "non-ASCII path bytes are data";
  EXPECT_TRUE(ParseUrl("http://h/" + std::string(1 << 20, 'a')).ok());
}

TEST(ResolveReferenceTest, FollowsTheStandardsExamples) {
  Url base = *ParseUrl("http://a/b/c/d;p?q");
  struct Case {
    std::string ref, want;
  };
  // A relative path replaces what follows the last slash of /b/c/d;p: "../g" becomes /b/c/../g and
  // then /b/g. Surplus ".." stops at the root, so "../../../g" gives /g. "?y" keeps the path but
  // replaces the query, while "#s" keeps both.
  for (const Case& c : {
           Case{"g", "http://a/b/c/g"},         Case{"./g", "http://a/b/c/g"},
           Case{"g/", "http://a/b/c/g/"},       Case{"/g", "http://a/g"},
           Case{"//g", "http://g"},             Case{"?y", "http://a/b/c/d;p?y"},
           Case{"g?y", "http://a/b/c/g?y"},     Case{"#s", "http://a/b/c/d;p?q#s"},
           Case{"", "http://a/b/c/d;p?q"},      Case{".", "http://a/b/c/"},
           Case{"..", "http://a/b/"},           Case{"../g", "http://a/b/g"},
           Case{"../../g", "http://a/g"},       Case{"../../../g", "http://a/g"},
           Case{"/./g", "http://a/g"},          Case{"g/../h", "http://a/b/c/h"},
           Case{"https://other:8443/x", "https://other:8443/x"},
       }) {
    auto ref = ParseUrl(c.ref);
    ASSERT_TRUE(ref.ok()) << c.ref;
    EXPECT_EQ(ResolveReference(base, *ref).String(), c.want) << c.ref;
  }
}

}  // namespace
}  // namespace unicorv::machinery::util::net
