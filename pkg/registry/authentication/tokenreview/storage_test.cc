// Token reviews against a fake token authenticator: the posted status is
// never echoed, the token reaches the authenticator as posted, and without
// an authenticator a review fails.
#include "pkg/registry/authentication/tokenreview/storage.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "pkg/apis/authentication/types.h"
#include "server/endpoints/request/context.h"

namespace unicorv::pkg::registry::authentication::tokenreview {
namespace {

namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::authentication;
namespace user = ::unicorv::server::authentication::user;
namespace request = ::unicorv::server::endpoints::request;
namespace apierrors = ::unicorv::machinery::api::errors;

// Gives 0 when err holds no API status error, so an expected 400 or 503 cannot match by accident.
int Code(const rest::Error& err) {
  const auto* s = apierrors::AsStatusError(err);
  return s ? s->ErrStatus.Code : 0;
}

// Posts a status that claims success and an error at once. If Create kept it, the unknown token
// would come back with Authenticated true and the user name posted.
api::TokenReview Posted(std::string token) {
  api::TokenReview r;
  r.Spec.Token = std::move(token);
  r.Status.Authenticated = true;
  r.Status.User.Username = "posted";
  r.Status.Error = "posted error";
  return r;
}

// One REST object answers the token cases in turn. The refusals follow: a request with a
// namespace, an object of another kind, and a storage with a null authenticator.
TEST(TokenReview, AnswersOnlyWhatTheAuthenticatorSays) {
  // The fake appends to this vector by reference, so it has to outlive the calls through authn.
  std::vector<std::string> seen;
  auto authn = std::make_shared<authenticator::TokenFunc>(
      [&](const request::Context&, std::string_view token) -> authenticator::Response {
        seen.emplace_back(token);
        // The three outcomes are a user, a failure with a message, and a token not recognised,
        // which is no error and so sets no message.
        if (token == "good") return authenticator::Response::Authenticated(user::MakeInfo("bob", "u-2", std::vector<std::string>{"g"}));
        if (token == "broken") return authenticator::Response::Failed(base::Unauthenticated("token expired"));
        return authenticator::Response::NotRecognised();
      });
  REST r(authn);
  const request::Context ctx;

  struct Case {
    const char* token;
    bool authenticated;
    const char* username;
    const char* error;
  };
  for (const Case& c : {Case{"good", true, "bob", ""}, Case{"unknown", false, "", ""},
                        Case{"broken", false, "", "token expired"}, Case{"", false, "", ""}}) {
    auto [out, err] = r.Create(ctx, runtime::MakeObject(Posted(c.token)), false);
    // A failed authentication is no failed Create: the broken token also gets an object back, with
    // the message in its status.
    ASSERT_FALSE(err) << c.token << ": " << err.Text();
    const api::TokenReview& tr = *out->As<api::TokenReview>();
    EXPECT_EQ(tr.Status.Authenticated, c.authenticated) << c.token;
    EXPECT_EQ(tr.Status.User.Username, c.username) << c.token;
    EXPECT_EQ(tr.Status.Error, c.error) << c.token;
    EXPECT_EQ(tr.Spec.Token, c.token);
  }
  // Order and number both count: one authenticator call for each review, with the token unchanged.
  EXPECT_EQ(seen, (std::vector<std::string>{"good", "unknown", "broken", ""}));

  // The fake accepts this token, so the 400 can only come from the namespace check.
  auto [ns, nerr] = r.Create(request::WithNamespace(ctx, "ns"), runtime::MakeObject(Posted("good")), false);
  EXPECT_EQ(Code(nerr), 400);
  EXPECT_NE(nerr.Text().find("namespace is not allowed on this type: ns"), std::string::npos) << nerr.Text();

  // UserInfo is a different type, so the cast in Create gives null and the review stops at its
  // first check.
  auto [w, werr] = r.Create(ctx, runtime::MakeObject(api::UserInfo{}), false);
  EXPECT_EQ(Code(werr), 400);

  // The review is of the right kind and has no namespace, so it gets as far as the authenticator
  // check, the last one.
  REST none(nullptr);
  auto [n, err] = none.Create(ctx, runtime::MakeObject(Posted("good")), false);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(Code(err), 503);
}

}  // namespace
}  // namespace unicorv::pkg::registry::authentication::tokenreview
