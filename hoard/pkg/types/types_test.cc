/*
 * Checks the value types mainly through their text forms: identifiers, URL lists, the name-to-URLs
 * map, single URLs, and string sets by their operations. Tables pair inputs with the exact text or
 * error message expected, and some tests parse what was printed to show that it reads back.
 * Parsing and splitting from url.h are tested here as well.
 */
#include "hoard/pkg/types/types.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::types {
namespace {

TEST(IDTest, TextForms) {
  EXPECT_EQ(ID(0).String(), "0");
  EXPECT_EQ(ID(255).String(), "ff");
  EXPECT_EQ(ID(0xfedcba9876543210ULL).String(), "fedcba9876543210");
  for (const char* s : {"FF", "ff", "00ff"}) {
    auto id = IDFromString(s);
    ASSERT_TRUE(id.ok()) << s;
    EXPECT_EQ(id->value, 255u) << s;
  }
  // "10000000000000000" has 17 digits and needs a 65th bit; the others are empty or hold a
  // character that is no hex digit.
  for (const char* s : {"0x1", "", "10000000000000000", "-1", " 1", "g"}) {
    EXPECT_FALSE(IDFromString(s).ok()) << s;
  }
  EXPECT_EQ(IDFromString("ffffffffffffffff")->value, ~0ULL);
  // ~0 sorts last only in an unsigned comparison; as a signed value it would be -1 and come first.
  IDSlice ids{ID(3), ID(~0ULL), ID(1)};
  Sort(ids);
  EXPECT_EQ(ids, (IDSlice{ID(1), ID(3), ID(~0ULL)}));
}

TEST(URLsTest, Checks) {
  struct Case {
    std::vector<std::string> in;
    std::string want;  // String() of the list, or the error message
  } cases[] = {
      {{" http://10.0.0.1:2380 "}, "http://10.0.0.1:2380"},
      {{"https://10.0.0.2:1", "http://10.0.0.1:1"}, "http://10.0.0.1:1,https://10.0.0.2:1"},
      {{"unix://a:1"}, "unix://a:1"},
      {{"HTTP://10.0.0.1:2380"}, "http://10.0.0.1:2380"},
      {{"http://[::1]:2380"}, "http://[::1]:2380"},
      {{"http://a:1", "http://a:1"}, "http://a:1,http://a:1"},
      {{}, "no valid URLs given"},
      {{"http://10.0.0.1"}, "URL address does not have the form \"host:port\": http://10.0.0.1"},
      {{"http://10.0.0.1:2380/"}, "URL must not contain a path: http://10.0.0.1:2380/"},
      {{" ftp://10.0.0.1:21"}, "URL scheme must be http, https, unix, or unixs: ftp://10.0.0.1:21"},
      {{"10.0.0.1:2380"}, "parse \"10.0.0.1:2380\": first path segment in URL cannot contain colon"},
      {{"http://a:x"}, "parse \"http://a:x\": invalid port \":x\" after host"},
      {{"http://a:1", "bad"}, "URL scheme must be http, https, unix, or unixs: bad"},
  };
  for (const auto& c : cases) {
    auto r = NewURLs(c.in);
    EXPECT_EQ(r.ok() ? r->String() : r.status().message(), c.want);
  }
}

TEST(URLsMapTest, ParseAndPrint) {
  auto m = NewURLsMap("a=http://10.0.0.2:2380,a=http://10.0.0.1:2380");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Len(), 1u);
  EXPECT_EQ(m->Items().at("a").String(), "http://10.0.0.1:2380,http://10.0.0.2:2380");

  // The doubled and trailing commas give empty pieces, which are skipped, and writing b before a
  // shows that printing sorts.
  auto two = NewURLsMap("b=http://10.0.0.2:2,,a=http://10.0.0.1:1,");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->String(), "a=http://10.0.0.1:1,b=http://10.0.0.2:2");
  EXPECT_EQ(two->URLs(), (std::vector<std::string>{"http://10.0.0.1:1", "http://10.0.0.2:2"}));
  auto back = NewURLsMap(two->String());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *two);

  for (const char* empty : {"", ",,,"}) {
    auto e = NewURLsMap(empty);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->Len(), 0u);
    EXPECT_EQ(e->String(), "");
  }
  // With no "=" the URL is empty; it parses, has no scheme and is refused for that, so nothing
  // follows the message's last colon.
  auto bare = NewURLsMap("infra0");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.status().message(), "URL scheme must be http, https, unix, or unixs: ");
}

TEST(URLTest, ParseParts) {
  // The zone's "%25" becomes "%" in Host and "%20" a space in Path, while User and RawQuery stay
  // as written.
  auto u = ParseURL("https://user:pw@[fe80::1%25en0]:443/a%20b?x=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->User, "user:pw");
  EXPECT_EQ(u->Host, "[fe80::1%en0]:443");
  EXPECT_EQ(u->Path, "/a b");
  EXPECT_EQ(u->RawQuery, "x=1");
  EXPECT_EQ(u->Fragment, "frag");
  // The last one hides a colon as "%3a", which would split the host into host and port once
  // decoded.
  for (const char* bad : {":foo", "http://[::1", "%zz", "http://a\x01", "http://a:1b", "http://10.0a%3a1"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
  for (const char* ok : {"", "/x", "example.com", "mailto:a@b", "http://a"}) {
    EXPECT_TRUE(ParseURL(ok).ok()) << ok;
  }
  // A path beginning with "//" under an empty authority must not read back
  // as a host.
  for (const char* text : {"//@//:1x", "////a/b", "//@//h/p?q", "//@//"}) {
    // "//@//:1x" has an empty authority and the path "//:1x"; it prints as "/%2F:1x", which parses
    // to that same path.
    auto once = ParseURL(text);
    ASSERT_TRUE(once.ok()) << text;
    auto again = ParseURL(once->String());
    ASSERT_TRUE(again.ok()) << once->String();
    EXPECT_EQ(again->Path, once->Path) << text;
    EXPECT_EQ(again->String(), once->String()) << text;
  }
  std::string host, port;
  ASSERT_TRUE(SplitHostPort("[::1]:80", &host, &port).ok());
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "80");
  for (const char* bad : {"a", "a:b:c", "[::1]", "[::1"}) {
    EXPECT_FALSE(SplitHostPort(bad, &host, &port).ok()) << bad;
  }
}

TEST(SetTest, Operations) {
  auto s = NewUnsafeSet({"x", "y"});
  auto other = NewUnsafeSet({"y", "z"});
  auto diff = s->Sub(*other);
  EXPECT_TRUE(diff->Equals(*NewUnsafeSet({"x"})));
  EXPECT_EQ(s->Length(), 2u);  // operands unchanged
  EXPECT_EQ(other->Length(), 2u);
  EXPECT_TRUE(NewUnsafeSet()->Equals(*NewUnsafeSet()));
  EXPECT_FALSE(s->Equals(*other));
  EXPECT_TRUE(s->ContainsAll({}));
  EXPECT_TRUE(s->ContainsAll({"x", "y"}));
  EXPECT_FALSE(s->ContainsAll({"x", "z"}));
  // The copy has its own members: removing from c leaves s alone, and removing an absent value
  // does nothing.
  auto c = s->Copy();
  c->Remove("x");
  c->Remove("absent");
  EXPECT_TRUE(s->Contains("x"));
  EXPECT_FALSE(c->Contains("x"));
  EXPECT_EQ(NewUnsafeSet()->Values().size(), 0u);
}

}  // namespace
}  // namespace unicorv::hoard::types
