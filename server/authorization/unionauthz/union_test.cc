/*
 * Checks how the union combines decisions, and along the way the built-in authorizers and the
 * read-only verb test. Members with a fixed answer come from a helper that also counts calls,
 * which lets a test prove that a member was not asked. Each decision is then examined through its
 * three parts: allowed, reason and error.
 */
#include "server/authorization/unionauthz/union.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "server/authorization/authorizerfactory/builtin.h"

namespace unicorv::server::authorization::unionauthz {
namespace {

using authorizer::AttributesRecord;
using authorizer::AuthorizerPtr;
using authorizer::Decision;
namespace factory = authorizerfactory;

// Pairs an authorizer with the counter it increments. The counter sits behind a shared pointer
// because the authorizer's function holds its own copy of that pointer, so both see the same
// number after this struct is copied or returned.
struct Counted {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  AuthorizerPtr authz;
};

Counted Fixed(Decision d) {
  Counted c;
  c.authz = authorizer::MakeAuthorizerFunc(
      [d, calls = c.calls](const endpoints::request::Context&, const authorizer::Attributes&) {
        ++*calls;
        return d;
      });
  return c;
}

// The default attributes carry no user, which the privileged groups case below relies on to reach
// its failure branch.
Decision Ask(const AuthorizerPtr& a, const AttributesRecord& attrs = {}) {
  return a->Authorize(endpoints::request::Context(), attrs);
}

TEST(UnionAuthzTest, EmptyUnionDeclinesWithoutReasonOrError) {
  Decision d = Ask(New({}));
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "");
  EXPECT_TRUE(d.error.ok());
}

TEST(UnionAuthzTest, FirstAllowWinsAndLaterMembersAreNotAsked) {
  // The deny comes first and has a reason, so the empty reason below shows that the allow
  // discarded it.
  Decision d = Ask(New({factory::NewAlwaysDenyAuthorizer(), factory::NewAlwaysAllowAuthorizer()}));
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.reason, "");
  EXPECT_TRUE(d.error.ok());

  Counted deny = Fixed(Decision::Deny("no"));
  d = Ask(New({factory::NewAlwaysAllowAuthorizer(), deny.authz}));
  EXPECT_TRUE(d.allowed);
  // Zero calls proves the loop stopped at the allow; the result alone could not show it.
  EXPECT_EQ(*deny.calls, 0);

  Counted broken = Fixed(Decision::Fail(base::Unavailable("down")));
  d = Ask(New({broken.authz, factory::NewAlwaysAllowAuthorizer()}));
  EXPECT_TRUE(d.allowed);
  EXPECT_TRUE(d.error.ok());
}

TEST(UnionAuthzTest, DeclinesJoinReasonsAndAggregateErrors) {
  Counted a = Fixed(Decision::Deny("a"));
  // Sits between two members with reasons to show that an empty one leaves no blank line.
  Counted blank = Fixed(Decision::Deny(""));
  Counted b = Fixed(Decision::Deny("b"));
  Decision d = Ask(New({a.authz, blank.authz, b.authz}));
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "a\nb");
  EXPECT_TRUE(d.error.ok());

  Counted e1 = Fixed(Decision::Fail(base::Unavailable("e1")));
  Counted e2 = Fixed(Decision::Fail(base::Unavailable("e2")));
  d = Ask(New({e1.authz, e2.authz}));
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.error.message(), "[e1, e2]");
}

TEST(BuiltinAuthorizersTest, AlwaysDenyAndPrivilegedGroups) {
  Decision d = Ask(factory::NewAlwaysDenyAuthorizer());
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "Everything is forbidden.");

  AuthorizerPtr masters = factory::NewPrivilegedGroups({"system:masters"});
  d = Ask(masters);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "Error");
  EXPECT_EQ(d.error.message(), "no user on request.");

  AttributesRecord attrs;
  attrs.User = authentication::user::MakeInfo("bob", "", std::vector<std::string>{"a", "system:masters"});
  EXPECT_TRUE(Ask(masters, attrs).allowed);

  // The user's name equals the configured group and the group differs only in case, so neither a
  // name match nor a case-insensitive one would pass unnoticed.
  attrs.User = authentication::user::MakeInfo("system:masters", "", std::vector<std::string>{"System:Masters"});
  d = Ask(masters, attrs);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "");
  EXPECT_TRUE(d.error.ok());
}

TEST(AttributesTest, OnlyLowerCaseReadVerbsAreReadOnly) {
  for (const char* v : {"get", "list", "watch"}) EXPECT_TRUE(authorizer::IsReadOnlyVerb(v)) << v;
  // The empty string checks that a missing verb does not count as a read.
  for (const char* v : {"GET", "create", "proxy", ""}) EXPECT_FALSE(authorizer::IsReadOnlyVerb(v)) << v;
}

}  // namespace
}  // namespace unicorv::server::authorization::unionauthz
