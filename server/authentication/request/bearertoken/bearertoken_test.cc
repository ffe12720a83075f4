/*
 * Runs the bearer authenticator against a fake that knows a few tokens, checking the result, the
 * error and whether the header survives.
 */
#include "server/authentication/request/bearertoken/bearertoken.h"

#include <gtest/gtest.h>

#include "base/http/http.h"

namespace unicorv::server::authentication::request::bearertoken {
namespace {

using authenticator::Response;

// Covers the three answers a token authenticator can give: a user for "good", an error of its own
// for "broken" and a plain miss for the rest. The last two must stay distinguishable in the
// caller's result.
authenticator::TokenPtr Known() {
  return authenticator::MakeTokenFunc([](const endpoints::request::Context&, std::string_view t) {
    if (t == "good") return Response::Authenticated(user::MakeInfo("alice", "", std::vector<std::string>{}));
    if (t == "broken") return Response::Failed(base::Unavailable("remote down"));
    return Response::NotRecognised();
  });
}

TEST(BearerTokenTest, HeaderForms) {
  struct Case {
    const char* header;  // nullptr: none
    bool ok;
    const char* error;  // "" for none
    // Without meaning in the nullptr row, where the check below expects no header whatever this
    // says.
    bool header_kept;
  } cases[] = {
      {nullptr, false, "", true},
      {"Bearer good", true, "", false},
      {"bEaReR good", true, "", false},
      {"  Bearer good  ", true, "", false},
      {"Bearer good extra parts", true, "", false},
      {"Bearer  good", false, "", true},  // two spaces: empty token
      {"Bearer", false, "", true},
      {"Basic Z29vZA==", false, "", true},
      {"Bearer unknown", false, "invalid bearer token", true},
      {"Bearer broken", false, "remote down", true},
  };
  auto auth = New(Known());
  for (const Case& c : cases) {
    base::http::ServerRequest req;
    if (c.header) req.msg.set(base::http::bh::field::authorization, c.header);
    Response r = auth->AuthenticateRequest(endpoints::request::Context(), req);
    std::string label = c.header ? c.header : "(none)";
    EXPECT_EQ(r.Succeeded(), c.ok) << label;
    EXPECT_EQ(r.error.message(), c.error) << label;
    // Both sides are reduced to "exactly one header is present", so one comparison covers kept,
    // removed and never set.
    EXPECT_EQ(req.msg.count(base::http::bh::field::authorization) == 1, c.header && c.header_kept)
        << label;
  }
}

// The table compares message text only; this checks that the error can be matched by kind with
// base::Is, as callers would do.
TEST(BearerTokenTest, UnknownTokenIsItsOwnErrorKind) {
  base::http::ServerRequest req;
  req.msg.set(base::http::bh::field::authorization, "Bearer nope");
  Response r = New(Known())->AuthenticateRequest(endpoints::request::Context(), req);
  EXPECT_TRUE(base::Is(r.error, kErrInvalidToken));
}

}  // namespace
}  // namespace unicorv::server::authentication::request::bearertoken
