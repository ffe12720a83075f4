/*
 * Pins down which user names split into a namespace and a name, and that every refused one here
 * gives the same error kind and message.
 */
#include "server/authentication/serviceaccount/util.h"

#include <gtest/gtest.h>

namespace unicorv::server::authentication::serviceaccount {
namespace {

TEST(ServiceAccountUsernameTest, SplitsValidNamesAndRefusesTheRest) {
  auto ok = SplitUsername("system:serviceaccount:ns1:builder.x");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->ns, "ns1");
  EXPECT_EQ(ok->name, "builder.x");

  // In order: a second colon, an upper-case namespace, an empty namespace, an empty name, no colon
  // after the prefix, the plural group prefix, no prefix, and an empty string.
  for (const char* bad : {"system:serviceaccount:ns1:builder:extra", "system:serviceaccount:NS:b",
                          "system:serviceaccount::b", "system:serviceaccount:ns:",
                          "system:serviceaccount:nocolon", "system:serviceaccounts:ns:b",
                          "ns:b", ""}) {
    auto r = SplitUsername(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(base::Is(r.status(), kErrInvalidUsername)) << bad;
    EXPECT_EQ(r.status().message(),
              "Username must be in the form system:serviceaccount:namespace:name");
  }
}

// Both parts are valid here, which the round trip needs because MakeUsername does not check them.
TEST(ServiceAccountUsernameTest, MakeThenSplitRoundTrips) {
  std::string u = MakeUsername("corv-system", "default");
  EXPECT_EQ(u, "system:serviceaccount:corv-system:default");
  auto r = SplitUsername(u);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ns, "corv-system");
  EXPECT_EQ(r->name, "default");
}

}  // namespace
}  // namespace unicorv::server::authentication::serviceaccount
