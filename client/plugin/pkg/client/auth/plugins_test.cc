/*
 * Checks the path from a provider name in a Config to the Authorization header that leaves the
 * client. The plug-ins are registered, a transport is built from settings that already hold a
 * token with a far-off expiry, and a fake backend records the header it receives.
 */
#include "client/plugin/pkg/client/auth/plugins.h"

#include <gtest/gtest.h>


#include "base/mutex.h"
#include "client/rest/config.h"
#include "machinery/reflect/json.h"
#include "machinery/util/framer/io.h"

namespace unicorv::client::plugin::pkg::client::auth {
namespace {

namespace rest = ::unicorv::client::rest;

// Sits at the bottom of the transport chain, so it sees the request after the provider's wrapper
// has worked on it.
class Backend : public rest::HTTPClient {
 public:
  base::Result<rest::HTTPResponse> Do(const rest::HTTPRequest& req) override {
    base::MutexLock l(mu);
    auth = req.header.Get("Authorization");
    rest::HTTPResponse r;
    r.status = 200;
    r.body = std::make_unique<machinery::util::framer::StringReader>("");
    return r;
  }
  base::Mutex mu;
  std::string auth;
};

// Turns standard base64 into the unpadded URL alphabet of JWT segments: '+' becomes '-', '/'
// becomes '_', and trailing '=' are dropped.
std::string B64URL(std::string_view s) {
  std::string b = machinery::reflect::Base64Encode(s);
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

TEST(PluginsTest, EveryPluginIsRegisteredOnceAndWrapsTheRESTTransport) {
  RegisterPlugins();
  // A second real registration would fail on the duplicate name and end the test process.
  RegisterPlugins();
  // Header, payload and a dummy signature joined by dots; the exp of 4102444800 is the start of
  // 2100 in UTC.
  std::string id_token = B64URL(R"({"alg":"none"})") + "." + B64URL(R"({"exp":4102444800})") + ".sig";
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    std::string want;
  } cases[] = {
      {"gcp", {{"cmd-path", "/bin/false"}, {"access-token", "gcp-token"}, {"expiry", "2100-01-01T00:00:00Z"}},
       "Bearer gcp-token"},
      {"oidc", {{"idp-issuer-url", "https://idp.invalid"}, {"client-id", "c"}, {"id-token", id_token}},
       "Bearer " + id_token},
      {"azure",
       {{"client-id", "c"}, {"tenant-id", "t"}, {"apiserver-id", "a"}, {"access-token", "azure-token"},
        {"refresh-token", "r"}, {"expires-in", "3600"}, {"expires-on", "4102444800"}},
       "Bearer azure-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<Backend>();
    rest::Config config;
    config.Host = "https://c1";
    config.Transport = backend;
    config.AuthProvider = std::make_shared<rest::AuthProviderConfig>(rest::AuthProviderConfig{.Name = c.name, .Config = c.settings});
    auto rt = rest::TransportFor(config);
    ASSERT_TRUE(rt.ok()) << rt.status().ToString();
    auto res = (*rt)->Do(rest::HTTPRequest{.method = "GET", .url = "https://c1/api"});
    ASSERT_TRUE(res.ok()) << res.status().ToString();
    EXPECT_EQ(backend->auth, c.want);
  }
}

}  // namespace
}  // namespace unicorv::client::plugin::pkg::client::auth
