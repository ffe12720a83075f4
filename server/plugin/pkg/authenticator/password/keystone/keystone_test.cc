#include "server/plugin/pkg/authenticator/password/keystone/keystone.h"

#include <gtest/gtest.h>

#include <future>

#include "base/clock/waiters_testing.h"
#include "base/http/refusing_proxy_testing.h"
#include "base/testing/log_capture.h"
#include "machinery/reflect/value.h"
#include "server/authentication/testing/fakewebhook.h"
#include "server/authentication/testing/stalled_service.h"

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

// A watch's request has no deadline of its own; a service that sends its
// head and then stalls still fails the password at the answer's time-out,
// with the same text as any other failure.
TEST(KeystoneTest, AStalledIdentityServiceFailsThePasswordAtItsTimeOut) {
  t::StalledService service;
  ASSERT_TRUE(service.ok());
  auto a = NewKeystoneAuthenticator(service.Base() + "/v3", service.CAFile());
  ASSERT_TRUE(a.ok()) << a.status().message();
  base::clock::FakeClock clock;
  // The request's context only carries the clock: a day is no deadline here.
  auto [ctx, cancel] = endpoints::request::WithTimeout(endpoints::request::Context(), std::chrono::hours(24), &clock);
  std::future<authn::Response> answer;
  struct Releaser {
    t::StalledService& s;
    ~Releaser() { s.Release(); }
  } releaser{service};
  base::testing::LogCapture log;
  answer = std::async(std::launch::async, [&, ctx = ctx] { return (*a)->AuthenticatePassword(ctx, "alice", "pw"); });
  ASSERT_TRUE(service.CallsWithin(1, std::chrono::seconds(60)));
  // The day's timer and the answer's.
  ASSERT_TRUE(base::clock::testing::WaitersWithin(clock, 2, std::chrono::seconds(60))) << "the answer has no time-out";
  EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  clock.Step(std::chrono::seconds(30));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  authn::Response r = answer.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.message(), "Failed to authenticate");
  EXPECT_TRUE(log.Has("Failed: Starting openstack authenticate client:" + service.Base() +
                      "/v3/auth/tokens: no answer within the time-out"));
  cancel();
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
