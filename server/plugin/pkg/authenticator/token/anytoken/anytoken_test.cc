/*
 * Runs a table of tokens through the authenticator and compares the resulting name and groups.
 */
#include "server/plugin/pkg/authenticator/token/anytoken/anytoken.h"

#include <gtest/gtest.h>

namespace unicorv::server::plugin::pkg::authenticator::token::anytoken {
namespace {

TEST(AnyTokenTest, NameAndGroupsFromTheToken) {
  // The last row pins two rules: only the last slash splits, and an empty group between commas is
  // kept.
  struct Case {
    const char* token;
    const char* name;
    std::vector<std::string> groups;
  } cases[] = {
      {"alice", "alice", {}},
      {"alice/g1,g2", "alice", {"g1", "g2"}},
      {"alice/", "alice", {}},
      {"a/b/g1,,g2", "a/b", {"g1", "", "g2"}},
  };
  AnyTokenAuthenticator a;
  for (const Case& c : cases) {
    auto r = a.AuthenticateToken(endpoints::request::Context(), c.token);
    // Must be an ASSERT, since the next lines read r.user.
    ASSERT_TRUE(r.Succeeded()) << c.token;
    EXPECT_EQ(r.user->GetName(), c.name) << c.token;
    EXPECT_EQ(r.user->GetGroups(), c.groups) << c.token;
  }
}

}  // namespace
}  // namespace unicorv::server::plugin::pkg::authenticator::token::anytoken
