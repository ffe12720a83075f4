/*
 * Binds one flag of each kind to local variables, then checks the recorded defaults, the values
 * written through and the refused inputs. A certificate pair list is bound through Var, which
 * shows how a type with its own Set, String and Type plugs in.
 */
#include "server/util/flag/flagset.h"

#include <gtest/gtest.h>

#include "server/util/flag/flags.h"

namespace unicorv::server::util::flag {
namespace {

TEST(FlagSet, DefaultsAreTheFieldsAtRegistrationAndSetWritesThrough) {
  std::string s = "x";
  int n = 7;
  bool b = true;
  std::vector<std::string> list{"a"};
  std::vector<NamedCertKey> pairs;
  FlagSet fs;
  fs.String(&s, "s", "a string");
  fs.Int(&n, "n", "a number");
  fs.Bool(&b, "b", "a switch");
  fs.StringSlice(&list, "list", "a list");
  NamedCertKeyArray arr(&pairs);
  // The closures refer to arr, so it must live as long as flags are set or printed.
  fs.Var({[&arr](std::string_view v) { return arr.Set(v); }, [&arr] { return arr.String(); },
          std::string(NamedCertKeyArray::Type())},
         "pairs", "pairs");
  EXPECT_EQ(fs.Lookup("s")->default_value, "x");
  EXPECT_EQ(fs.Lookup("n")->default_value, "7");
  EXPECT_EQ(fs.Lookup("b")->default_value, "true");
  EXPECT_EQ(fs.Lookup("list")->default_value, "[a]");
  // No pair was present at registration, so the default prints as bare brackets.
  EXPECT_EQ(fs.Lookup("pairs")->default_value, "[]");
  EXPECT_EQ(fs.Lookup("pairs")->type, "namedCertKey");
  ASSERT_TRUE(fs.Set("s", "y").ok());
  ASSERT_TRUE(fs.Set("n", "-3").ok());
  ASSERT_TRUE(fs.Set("b", "F").ok());
  ASSERT_TRUE(fs.Set("list", "b,c").ok());
  // The first use dropped the default "a"; this one appends, giving b, c, d.
  ASSERT_TRUE(fs.Set("list", "d").ok());
  ASSERT_TRUE(fs.Set("pairs", "a.crt,a.key:a").ok());
  EXPECT_EQ(s, "y");
  EXPECT_EQ(n, -3);
  EXPECT_FALSE(b);
  EXPECT_EQ(list, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(pairs.size(), 1u);
  EXPECT_FALSE(fs.Set("n", "x1").ok());
  EXPECT_FALSE(fs.Set("b", "yes").ok());
  EXPECT_FALSE(fs.Set("missing", "1").ok());
  EXPECT_TRUE(fs.MarkDeprecated("s", "use --t instead."));
  EXPECT_EQ(fs.Lookup("s")->deprecated, "use --t instead.");
}

}  // namespace
}  // namespace unicorv::server::util::flag
