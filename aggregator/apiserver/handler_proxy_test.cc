// The proxy handler without a server: what it answers before it reaches a
// remote service.
#include "aggregator/apiserver/handler_proxy.h"

#include <gtest/gtest.h>

#include "aggregator/testing/testing.h"
#include "base/tls/cert.h"

namespace unicorv::aggregator::apiserver {
namespace {

namespace http = ::unicorv::base::http;
namespace bh = ::unicorv::base::http::bh;
namespace tls = ::unicorv::base::tls;

// A self-signed client certificate and its key as PEM.
std::pair<std::string, std::string> Pair(const std::string& cn) {
  auto key = tls::NewECKey("prime256v1");
  tls::CertRequest r;
  r.common_name = cn;
  r.ext_key_usage = "clientAuth";
  auto cert = tls::MakeCert(r, key->get());
  return {*tls::CertPEM(cert->get()), *tls::KeyPEM(key->get())};
}

// A proxy client key that is not its certificate's makes no transport: every
// request to the remote service, an upgrade too, is answered 500 with the
// reason, before any user or route is looked at.
TEST(ProxyHandler, ATransportThatCannotBeBuiltAnswersItsReason) {
  auto [cert, key] = Pair("aggregator-proxy");
  const std::string other_key = Pair("someone-else").second;
  struct Case {
    const char* what;
    std::string key;
    bool fails;
  } cases[] = {
      {"matching pair", key, false},
      {"key of another certificate", other_key, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyHandler h(nullptr, nullptr, cert, c.key, {}, nullptr);
    h.UpdateAPIService(aggregator::testing::MakeAPIService("wardle.example", "v1alpha1", 100, 10, "wardle/api"));
    auto info = h.HandlingInfo();
    ASSERT_TRUE(info);
    const std::string& error = info->transport_building_error;
    EXPECT_EQ(info->client == nullptr, c.fails);
    if (!c.fails) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_TRUE(error.starts_with("tls: load key data: ")) << error;
    for (bool upgrade : {false, true}) {
      http::Request msg{bh::verb::get, "/apis/wardle.example/v1alpha1/flunders", 11};
      if (upgrade) {
        msg.set(bh::field::connection, "Upgrade");
        msg.set(bh::field::upgrade, "echo");
      }
      auto r = http::MakeServerRequest(std::move(msg));
      ASSERT_TRUE(r.ok());
      http::ResponseRecorder w;
      h.Serve(*r, w);
      EXPECT_EQ(w.status, 500) << "upgrade " << upgrade;
      EXPECT_EQ(w.body, error + "\n") << "upgrade " << upgrade;
    }
  }
}

}  // namespace
}  // namespace unicorv::aggregator::apiserver
