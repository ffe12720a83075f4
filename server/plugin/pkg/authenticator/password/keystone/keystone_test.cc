#include "server/plugin/pkg/authenticator/password/keystone/keystone.h"

#include <gtest/gtest.h>

#include "base/http/refusing_proxy_testing.h"
#include "base/testing/log_capture.h"
#include "machinery/reflect/value.h"
#include "server/authentication/testing/fakewebhook.h"

namespace unicorv::server::plugin::pkg::authenticator::password::keystone {
namespace {

namespace t = server::authentication::testing;

// An identity service that knows alice with password "pw".
base::http::Response Identity(const base::http::ServerRequest& r) {
  machinery::reflect::Value body;
  if (!machinery::reflect::ParseJsonValue(r.msg.body(), &body).ok()) return t::JSONAnswer(400, "{}");
  const machinery::reflect::Value* u = nullptr;
  if (r.path == "/v3/auth/tokens") {
    const auto* auth = body.Find("auth");
    const auto* id = auth ? auth->Find("identity") : nullptr;
    const auto* pw = id ? id->Find("password") : nullptr;
    u = pw ? pw->Find("user") : nullptr;
    const auto* name = u ? u->Find("name") : nullptr;
    const auto* pass = u ? u->Find("password") : nullptr;
    bool ok = name && pass && name->is_string() && pass->is_string() && name->as_string() == "alice" &&
              pass->as_string() == "pw";
    return t::JSONAnswer(ok ? 201 : 401, "{}");
  }
  if (r.path == "/v2.0/tokens") {
    const auto* auth = body.Find("auth");
    const auto* c = auth ? auth->Find("passwordCredentials") : nullptr;
    const auto* name = c ? c->Find("username") : nullptr;
    const auto* pass = c ? c->Find("password") : nullptr;
    bool ok = name && pass && name->is_string() && pass->is_string() && name->as_string() == "alice" &&
              pass->as_string() == "pw";
    return t::JSONAnswer(ok ? 200 : 401, "{}");
  }
  return t::JSONAnswer(404, "{}");
}

TEST(KeystoneTest, PasswordsCheckedByTheIdentityService) {
  t::FakeWebhook service(Identity);
  ASSERT_TRUE(service.ok());
  for (std::string path : {"/v3", "", "/v2.0"}) {
    auto a = NewKeystoneAuthenticator(service.Base() + path, service.CAFile());
    ASSERT_TRUE(a.ok()) << a.status().message();
    endpoints::request::Context ctx;
    authn::Response r = (*a)->AuthenticatePassword(ctx, "alice", "pw");
    ASSERT_TRUE(r.Succeeded()) << path << ": " << r.error.message();
    EXPECT_EQ(r.user->GetName(), "alice");
    EXPECT_TRUE(r.user->GetGroups().empty());
    base::testing::LogCapture log;
    r = (*a)->AuthenticatePassword(ctx, "alice", "\"wrong\"");
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.error.message(), "Failed to authenticate") << path;
    // The cause is logged, glued to the fixed text.
    EXPECT_TRUE(log.Has("Failed: Starting openstack authenticate client:identity service answered 401")) << path;
  }
}

TEST(KeystoneTest, ConstructionRefusals) {
  EXPECT_EQ(NewKeystoneAuthenticator("http://identity.example", "").status().message(),
            "Auth URL should be secure and start with https");
  EXPECT_FALSE(NewKeystoneAuthenticator("https://identity.example", "/nonexistent/ca.pem").ok());
  EXPECT_TRUE(NewKeystoneAuthenticator("https://identity.example", "").ok());
}

// The identity service is asked through the environment's proxy, as every
// client of the process is: the proxy is asked for a tunnel to it.
TEST(KeystoneTest, IdentityServiceReachedThroughTheEnvironmentsProxy) {
  base::http::testing::RefusingProxy proxy;
  base::http::testing::ProxyEnvironment env(proxy);
  auto a = NewKeystoneAuthenticator("https://identity.example:5000/v3", "");
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE((*a)->AuthenticatePassword(endpoints::request::Context(), "alice", "pw").Succeeded());
  EXPECT_EQ(proxy.FirstLines(), (std::vector<std::string>{"CONNECT identity.example:5000 HTTP/1.1"}));
}

}  // namespace
}  // namespace unicorv::server::plugin::pkg::authenticator::password::keystone
