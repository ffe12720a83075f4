// The three access reviews against a fake authorizer: the attributes it is
// asked about, the status it fills, and the refusals before it is asked.
#include "pkg/registry/authorization/subjectaccessreview/storage.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "pkg/apis/authorization/types.h"
#include "pkg/registry/authorization/localsubjectaccessreview/storage.h"
#include "pkg/registry/authorization/selfsubjectaccessreview/storage.h"
#include "server/endpoints/request/context.h"

namespace unicorv::pkg::registry::authorization::subjectaccessreview {
namespace {

namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::authorization;
namespace user = ::unicorv::server::authentication::user;
namespace request = ::unicorv::server::endpoints::request;
namespace apierrors = ::unicorv::machinery::api::errors;

// Gives 0 when err holds no API status error, so an expected 400 or 422 cannot match by accident.
int Code(const rest::Error& err) {
  const auto* s = apierrors::AsStatusError(err);
  return s ? s->ErrStatus.Code : 0;
}

// Allows "get" on pods, fails on "fail", denies the rest; records each ask.
struct Fake {
  // In the order of the calls, so back is the latest ask and the size shows whether a refused
  // review got through.
  std::vector<authorizer::AttributesRecord> asked;
  // The returned authorizer holds a pointer to this Fake, which must outlive it and stay in place.
  std::shared_ptr<const authorizer::Authorizer> Authorizer() {
    return std::make_shared<authorizer::AuthorizerFunc>(
        [this](const request::Context&, const authorizer::Attributes& a) -> authorizer::Decision {
          // Copies the whole record so that tests can read it after the call. The cast to a
          // reference throws if the attributes are of another type.
          asked.push_back(dynamic_cast<const authorizer::AttributesRecord&>(a));
          // Tested before the allow rule, by verb alone.
          if (a.GetVerb() == "fail") return authorizer::Decision::Fail(base::Internal("rules unavailable"));
          if (a.GetVerb() == "get" && a.GetResource() == "pods") return authorizer::Decision::Allow("rule 1");
          return authorizer::Decision::Deny("no rule");
        });
  }
};

// The defaults fit the fake's allow rule: with verb get the answer is rule 1, with list it is no
// rule.
api::ResourceAttributes Pods(std::string verb, std::string ns = "ns") {
  api::ResourceAttributes r;
  r.Verb = std::move(verb);
  r.Resource = "pods";
  r.Namespace = std::move(ns);
  r.Name = "p";
  return r;
}

// Reuses one storage and one fake for an allowed, a failing and a path review, then for three
// invalid ones; the checks on asked depend on that order.
TEST(SubjectAccessReview, AsksAboutTheSubjectAndReplacesTheStatus) {
  Fake fake;
  REST r(fake.Authorizer());
  const request::Context ctx;

  api::SubjectAccessReview sar;
  sar.Spec.User = "carol";
  sar.Spec.Groups = {"g"};
  sar.Spec.ResourceAttributes = Pods("get");
  // Planted so that a status merged with the posted one would show in the comparison below.
  sar.Status.EvaluationError = "posted";
  sar.Status.Reason = "posted";
  auto [out, err] = r.Create(ctx, runtime::MakeObject(sar), false);
  ASSERT_FALSE(err) << err.Text();
  // Compares the whole status: the posted reason gives way to rule 1 and the posted error is gone.
  EXPECT_EQ(out->As<api::SubjectAccessReview>()->Status, (api::SubjectAccessReviewStatus{true, "rule 1", ""}));
  ASSERT_EQ(fake.asked.size(), 1u);
  EXPECT_EQ(fake.asked[0].User->GetName(), "carol");
  EXPECT_EQ(fake.asked[0].User->GetUID(), "");
  EXPECT_TRUE(fake.asked[0].ResourceRequest);
  EXPECT_EQ(fake.asked[0].Namespace, "ns");

  // The authorizer's own failure leaves Create successful and Allowed false, with the message in
  // EvaluationError.
  sar.Spec.ResourceAttributes = Pods("fail");
  auto [f, ferr] = r.Create(ctx, runtime::MakeObject(sar), false);
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_FALSE(f->As<api::SubjectAccessReview>()->Status.Allowed);
  EXPECT_EQ(f->As<api::SubjectAccessReview>()->Status.EvaluationError, "rules unavailable");

  api::SubjectAccessReview path;
  path.Spec.User = "carol";
  // The verb is get, but a path review names no resource, so the fake's rule for pods does not
  // match and it denies.
  path.Spec.NonResourceAttributes = api::NonResourceAttributes{"/healthz", "get"};
  auto [p, perr] = r.Create(ctx, runtime::MakeObject(path), false);
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(p->As<api::SubjectAccessReview>()->Status.Allowed, false);
  EXPECT_FALSE(fake.asked.back().ResourceRequest);
  EXPECT_EQ(fake.asked.back().Path, "/healthz");
  EXPECT_EQ(fake.asked.back().Resource, "");

  // Neither attribute set, both, or no subject: 422 before any ask.
  const size_t asks = fake.asked.size();
  api::SubjectAccessReview neither;
  neither.Spec.User = "carol";
  // Copied from sar, which still holds resource attributes, so adding the path sets both kinds.
  api::SubjectAccessReview both = sar;
  both.Spec.NonResourceAttributes = path.Spec.NonResourceAttributes;
  api::SubjectAccessReview nobody;
  // Valid attributes, so the missing subject is the only reason for the 422.
  nobody.Spec.ResourceAttributes = Pods("get");
  for (const auto* bad : {&neither, &both, &nobody}) {
    EXPECT_EQ(Code(r.Create(ctx, runtime::MakeObject(*bad), false).second), 422);
  }
  // Still the three asks made above: get, fail and the path.
  EXPECT_EQ(fake.asked.size(), asks);
}

// The subject is the spec's user, groups and extra values, with no UID;
// another kind is refused by its type before any ask.
TEST(SubjectAccessReview, TheSubjectCarriesItsGroupsAndExtrasOtherKindsRefused) {
  Fake fake;
  REST r(fake.Authorizer());
  api::SubjectAccessReview sar;
  sar.Spec.User = "carol";
  sar.Spec.Groups = {"g1", "g2"};
  // The key team has no values and must still reach the authorizer as a key.
  sar.Spec.Extra = {{"scopes", {"a", "b"}}, {"team", {}}};
  sar.Spec.ResourceAttributes = Pods("list");
  // The context has no user, and the review is answered all the same, since its subject comes from
  // the spec.
  auto [out, err] = r.Create(request::Context(), runtime::MakeObject(sar), false);
  ASSERT_FALSE(err) << err.Text();
  // A plain denial gives a reason but no error, unlike the failing verb in the test above.
  EXPECT_EQ(out->As<api::SubjectAccessReview>()->Status, (api::SubjectAccessReviewStatus{false, "no rule", ""}));
  ASSERT_EQ(fake.asked.size(), 1u);
  const auto& who = *fake.asked[0].User;
  EXPECT_EQ(who.GetGroups(), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(who.GetExtra(), (user::ExtraMap{{"scopes", {"a", "b"}}, {"team", {}}}));
  EXPECT_EQ(who.GetUID(), "");
  EXPECT_EQ(fake.asked[0].Verb, "list");
  EXPECT_EQ(fake.asked[0].Name, "p");

  // A related review kind, to show that the exact type counts; its spec is left unset because the
  // type check comes before validation.
  api::SelfSubjectAccessReview other;
  auto [o, oerr] = r.Create(request::Context(), runtime::MakeObject(other), false);
  EXPECT_EQ(Code(oerr), 400);
  EXPECT_NE(oerr.Text().find("not a SubjectAccessReview: "), std::string::npos) << oerr.Text();
  EXPECT_EQ(fake.asked.size(), 1u);
}

// Covers the review without a user first, then the same review with one.
TEST(SelfSubjectAccessReview, AsksAboutTheCallerItself) {
  Fake fake;
  selfsubjectaccessreview::REST r(fake.Authorizer());
  api::SelfSubjectAccessReview self;
  self.Spec.ResourceAttributes = Pods("get");
  // The review itself is valid, so the 400 comes from the missing user.
  EXPECT_EQ(Code(r.Create(request::Context(), runtime::MakeObject(self), false).second), 400);

  auto caller = user::MakeInfo("dave", "u-4", std::vector<std::string>{"g"});
  auto [out, err] = r.Create(request::WithUser(request::Context(), caller), runtime::MakeObject(self), false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(out->As<api::SelfSubjectAccessReview>()->Status.Allowed);
  // One ask after two calls: the review without a user never reached the authorizer.
  ASSERT_EQ(fake.asked.size(), 1u);
  // Expects the very info given to the context, not one rebuilt from its name.
  EXPECT_EQ(fake.asked[0].User, caller);
}

// Changes one namespace at a time, among the request's, the metadata's and the resource's, until
// all three agree.
TEST(LocalSubjectAccessReview, TheRequestsNamespaceMustBeTheReviews) {
  Fake fake;
  localsubjectaccessreview::REST r(fake.Authorizer());
  api::LocalSubjectAccessReview local;
  // Metadata and resource agree on other, so validation passes and the request's ns is what fails,
  // with a 400.
  local.ObjectMeta.Namespace = "other";
  local.Spec.User = "erin";
  local.Spec.ResourceAttributes = Pods("get", "other");

  auto [o, oerr] = r.Create(request::WithNamespace(request::Context(), "ns"), runtime::MakeObject(local), false);
  EXPECT_EQ(Code(oerr), 400);
  EXPECT_NE(oerr.Text().find("must match namespace: ns"), std::string::npos) << oerr.Text();
  // No namespace in the request at all: also a 400, from the check before the comparison.
  EXPECT_EQ(Code(r.Create(request::Context(), runtime::MakeObject(local), false).second), 400);

  // Now request and metadata agree, but the resource still says other, which validation refuses
  // with a 422.
  local.ObjectMeta.Namespace = "ns";
  EXPECT_EQ(Code(r.Create(request::WithNamespace(request::Context(), "ns"), runtime::MakeObject(local), false).second),
            422);
  // None of the three refusals reached the authorizer.
  EXPECT_TRUE(fake.asked.empty());

  // With ns in all three places the review is asked and allowed.
  local.Spec.ResourceAttributes = Pods("get", "ns");
  auto [out, err] = r.Create(request::WithNamespace(request::Context(), "ns"), runtime::MakeObject(local), false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(out->As<api::LocalSubjectAccessReview>()->Status.Allowed);
}

}  // namespace
}  // namespace unicorv::pkg::registry::authorization::subjectaccessreview
