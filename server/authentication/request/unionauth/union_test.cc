/*
 * Exercises the union, the authenticated-group adder and the anonymous authenticator through fake
 * authenticators that give a fixed response and count their calls. Fixed builds such a fake, and
 * Authn sends one blank request through whatever was assembled around it. The counters show which
 * authenticators were asked, which the response alone cannot tell.
 */
#include "server/authentication/request/unionauth/union.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/http/http.h"
#include "server/authentication/group/group_adder.h"
#include "server/authentication/request/anonymous/anonymous.h"

namespace unicorv::server::authentication::request::unionauth {
namespace {

using authenticator::RequestPtr;
using authenticator::Response;

// The counter sits behind a shared pointer because the test and the authenticator's closure both
// hold it; copying a Counted copies the pointer, not the count.
struct Counted {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  RequestPtr auth;
};

Counted Fixed(Response r) {
  Counted c;
  // The closure captures the pointer by value, so the counter stays alive as long as either holder
  // does.
  c.auth = authenticator::MakeRequestFunc(
      [r, calls = c.calls](const endpoints::request::Context&, base::http::ServerRequest&) {
        ++*calls;
        return r;
      });
  return c;
}

Response Authn(const RequestPtr& a) {
  base::http::ServerRequest req;
  return a->AuthenticateRequest(endpoints::request::Context(), req);
}

Response Alice() { return Response::Authenticated(user::MakeInfo("alice", "1", std::vector<std::string>{})); }

// Compares addresses, so a wrapper that merely behaved the same would fail.
TEST(UnionTest, SingleAuthenticatorIsReturnedUnwrapped) {
  Counted one = Fixed(Alice());
  EXPECT_EQ(New({one.auth}).get(), one.auth.get());
  EXPECT_EQ(NewFailOnError({one.auth}).get(), one.auth.get());
}

TEST(UnionTest, FirstSuccessWinsAndErrorsAreSkippedUnlessFailOnError) {
  Counted bad = Fixed(Response::Failed(base::Unauthenticated("bad token")));
  Counted good = Fixed(Alice());
  Counted later = Fixed(Alice());

  Response r = Authn(New({bad.auth, good.auth, later.auth}));
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.user->GetName(), "alice");
  EXPECT_EQ(*later.calls, 0);

  r = Authn(NewFailOnError({bad.auth, good.auth}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.message(), "bad token");
  // The first union asked it once; the second stopped at the bad token, so the count stays at 1.
  EXPECT_EQ(*good.calls, 1);  // only from the first union
}

TEST(UnionTest, NothingRecognisedGivesNoErrorAndFailuresAreAggregatedInOrder) {
  Counted miss = Fixed(Response::NotRecognised());
  // Listing the same authenticator twice gives a size of 2, so a real union is built and its loop
  // runs.
  Response r = Authn(New({miss.auth, miss.auth}));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.ok());

  Counted e1 = Fixed(Response::Failed(base::Unauthenticated("one")));
  Counted e2 = Fixed(Response::Failed(base::Unauthenticated("two")));
  r = Authn(New({e1.auth, miss.auth, e2.auth}));
  EXPECT_FALSE(r.ok);
  // The unrecognised answer between the two errors leaves no entry in the aggregate.
  EXPECT_EQ(r.error.message(), "[one, two]");
}

// The group goes at the end, unless the user already has it, is in system:unauthenticated, or is
// named system:anonymous. That last row has no groups, so only the name can hold the group back.
TEST(GroupAdderTest, AddsAuthenticatedOnlyWhereNeeded) {
  struct Case {
    std::string name;
    std::vector<std::string> groups;
    std::vector<std::string> want;
  } cases[] = {
      {"cert", {"system:masters"}, {"system:masters", "system:authenticated"}},
      {"cert", {"system:authenticated", "x"}, {"system:authenticated", "x"}},
      {"proxied", {"system:unauthenticated"}, {"system:unauthenticated"}},
      {"system:anonymous", {}, {}},
      {"bare", {}, {"system:authenticated"}},
  };
  for (const Case& c : cases) {
    auto original = std::make_shared<const user::DefaultInfo>(
        c.name, "uid", c.groups, user::ExtraMap{{"k", {"v"}}});
    Counted inner = Fixed(Response::Authenticated(original));
    Response r = Authn(group::NewAuthenticatedGroupAdder(inner.auth));
    ASSERT_TRUE(r.Succeeded()) << c.name;
    EXPECT_EQ(r.user->GetGroups(), c.want) << c.name;
    EXPECT_EQ(r.user->GetUID(), "uid");
    EXPECT_EQ(r.user->GetExtra().at("k"), std::vector<std::string>{"v"});
    // The inner authenticator hands out this same object, so an adder that wrote to it in place
    // would be caught here.
    EXPECT_EQ(original->Groups, c.groups) << "the handed-out record must stay as it was";
  }
}

TEST(GroupAdderTest, PassesFailuresThroughWithoutUser) {
  Counted bad = Fixed(Response::Failed(base::Unauthenticated("nope")));
  Response r = Authn(group::NewAuthenticatedGroupAdder(bad.auth));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.user, nullptr);
  EXPECT_EQ(r.error.message(), "nope");
}

TEST(AnonymousTest, AcceptsEveryRequestAndNeverGetsAuthenticatedGroup) {
  Response r = Authn(group::NewAuthenticatedGroupAdder(anonymous::NewAuthenticator()));
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.user->GetName(), "system:anonymous");
  EXPECT_EQ(r.user->GetGroups(), std::vector<std::string>{"system:unauthenticated"});
  EXPECT_EQ(r.user->GetUID(), "");
  EXPECT_TRUE(r.user->GetExtra().empty());
}

}  // namespace
}  // namespace unicorv::server::authentication::request::unionauth
