/*
 * Drives the Basic authenticator with a fake password authenticator that records what it was
 * given. Each case checks the result, the error text, the recorded credentials and that the header
 * is still there.
 */
#include "server/authentication/request/basicauth/basicauth.h"

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "machinery/reflect/json.h"

namespace unicorv::server::authentication::request::basicauth {
namespace {

using authenticator::Response;

std::string Basic(std::string_view userpass) {
  return "Basic " + machinery::reflect::Base64Encode(userpass);
}

TEST(BasicAuthTest, HeaderForms) {
  // Shared between the test and the lambda, which writes "user|password" into it. An empty string
  // after a call therefore means the password authenticator was not reached, since even two empty
  // credentials would leave "|".
  auto seen = std::make_shared<std::string>();
  auto auth = New(authenticator::MakePasswordFunc(
      [seen](const endpoints::request::Context&, std::string_view u, std::string_view p) {
        *seen = std::string(u) + "|" + std::string(p);
        if (u == "alice" && p == "pa:ss") {
          return Response::Authenticated(user::MakeInfo("alice", "", std::vector<std::string>{}));
        }
        // The fake reports a miss without an error, so the message expected for "alice:wrong" must
        // come from the Basic authenticator.
        return Response::NotRecognised();
      }));
  struct Case {
    std::string header;
    bool ok;
    const char* error;
    const char* seen;  // what reached the password authenticator
  } cases[] = {
      {Basic("alice:pa:ss"), true, "", "alice|pa:ss"},  // split at the first colon
      {Basic("alice:wrong"), false, "invalid username/password combination", "alice|wrong"},
      {Basic("no-colon"), false, "", ""},
      {"basic " + machinery::reflect::Base64Encode("alice:pa:ss"), false, "", ""},
      {"Basic !!!", false, "", ""},
      {"Bearer abc", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    // Cleared for each case, or the credentials of an earlier row would show up in rows that never
    // reach the fake.
    seen->clear();
    base::http::ServerRequest req;
    if (!c.header.empty()) req.msg.set(base::http::bh::field::authorization, c.header);
    Response r = auth->AuthenticateRequest(endpoints::request::Context(), req);
    EXPECT_EQ(r.Succeeded(), c.ok) << c.header;
    EXPECT_EQ(r.error.message(), c.error) << c.header;
    EXPECT_EQ(*seen, c.seen) << c.header;
    if (!c.header.empty()) EXPECT_EQ(req.msg.count(base::http::bh::field::authorization), 1u);
  }
}

}  // namespace
}  // namespace unicorv::server::authentication::request::basicauth
