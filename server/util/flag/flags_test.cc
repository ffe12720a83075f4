/*
 * Covers the structured flag values: how text is split and trimmed, what repeated use does to
 * earlier values, how values print, and the exact error texts. The map and list types are checked
 * through the variables they point at as well as through their printed form.
 */
#include "server/util/flag/flags.h"

#include <gtest/gtest.h>

namespace unicorv::server::util::flag {
namespace {

TEST(ConfigurationMap, TrimsAccumulatesAndPrintsSorted) {
  std::map<std::string, std::string> m;
  ConfigurationMap f(&m);
  ASSERT_TRUE(f.Set("a=1, b = 2 ,c").ok());
  // A piece without '=' is stored with an empty value, which String later prints as "c=".
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", ""}}));
  // A second use overwrites the key it names and leaves "b" and "c" in place.
  ASSERT_TRUE(f.Set("a=3").ok());
  EXPECT_EQ(f.String(), "a=3,b=2,c=");
  // The blank piece trims to an empty key, the trailing empty pieces are skipped, and only the
  // first '=' splits.
  ASSERT_TRUE(f.Set("  ,x=y=z,,").ok());
  EXPECT_EQ(m[""], "");
  EXPECT_EQ(m["x"], "y=z");
}

// The text lists the "key=value" items in byte order of the whole item,
// which differs from key order where one key is a prefix of another.
TEST(ConfigurationMap, StringSortsWholeItems) {
  // Both '-' and '/' come before '=' in byte order, so "a-b=2" sorts ahead of "a=1" and
  // "api/all=false" ahead of "api=true".
  struct Case {
    std::map<std::string, std::string> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "1"}}, "a=1,b=2"},
      {{{"a", "1"}, {"a-b", "2"}}, "a-b=2,a=1"},
      {{{"api", "true"}, {"api/all", "false"}}, "api/all=false,api=true"},
  };
  for (auto& c : cases) {
    ConfigurationMap f(&c.in);
    EXPECT_EQ(f.String(), c.want) << c.want;
  }
}

TEST(NamedCertKey, ParsesFilesAndNames) {
  struct Case {
    std::string in;
    bool ok;
    NamedCertKey want;
    std::string err;
  } cases[] = {
      {"foo.crt,foo.key", true, {{}, "foo.crt", "foo.key"}, ""},
      {" foo.crt , foo.key : abc , *.abc ", true, {{"abc", "*.abc"}, "foo.crt", "foo.key"}, ""},
      {"foo.crt,foo.key:", false, {}, "empty names list is not allowed"},
      {"foo.crt", false, {}, "expected comma separated certificate and key file paths"},
      {"a,b,c", false, {}, "expected comma separated certificate and key file paths"},
  };
  for (const auto& c : cases) {
    // A new object for each case keeps names and files from leaking between cases.
    NamedCertKey n;
    auto st = n.Set(c.in);
    EXPECT_EQ(st.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(n, c.want) << c.in;
    } else {
      EXPECT_EQ(st.message(), c.err) << c.in;
    }
  }
  NamedCertKey n{{"a", "b"}, "c.crt", "c.key"};
  EXPECT_EQ(n.String(), "c.crt,c.key:a,b");
}

TEST(NamedCertKeyArray, FirstSetReplacesDefaultsLaterOnesAppend) {
  std::vector<NamedCertKey> v{{{}, "default.crt", "default.key"}};
  NamedCertKeyArray a(&v);
  // A refused value must neither drop the default nor count as the first use.
  EXPECT_FALSE(a.Set("bad").ok());
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].CertFile, "default.crt");
  // This first good value replaces "default.crt"; the next one is appended, which leaves two
  // entries.
  ASSERT_TRUE(a.Set("a.crt,a.key").ok());
  ASSERT_TRUE(a.Set("b.crt,b.key:b").ok());
  EXPECT_EQ(a.String(), "[a.crt,a.key;b.crt,b.key:b]");
}

TEST(StringFlag, RemembersWhetherItWasSet) {
  StringFlag f;
  f.Default("x");
  EXPECT_FALSE(f.Provided());
  EXPECT_EQ(f.Value(), "x");
  // An empty text still counts as set, so Provided is what tells it apart from a flag that was not
  // given.
  ASSERT_TRUE(f.Set("").ok());
  EXPECT_TRUE(f.Provided());
  EXPECT_EQ(f.Value(), "");
}

}  // namespace
}  // namespace unicorv::server::util::flag
