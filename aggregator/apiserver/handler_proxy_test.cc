// The proxy handler without a server: what it answers before it reaches a
// remote service.
#include "aggregator/apiserver/handler_proxy.h"

#include <gtest/gtest.h>

#include "aggregator/testing/testing.h"
#include "base/tls/cert.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/request/mapper.h"

namespace unicorv::aggregator::apiserver {
namespace {

namespace http = ::unicorv::base::http;
namespace bh = ::unicorv::base::http::bh;
namespace tls = ::unicorv::base::tls;

// A self-signed client certificate and its key as PEM.
std::pair<std::string, std::string> Pair(const std::string& cn) {
  // The returned key is the one the certificate was made with, so both halves of one call match,
  // while halves taken from two calls do not.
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
  // Only the key of the second pair is used: it is well formed, and wrong just because it belongs
  // to another certificate.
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
    // The null mapper and resolver do not matter to the failing case, since Serve looks at
    // transport_building_error first. If that check moved behind the context check, the body would
    // become "missing context" and the comparison below would fail.
    ProxyHandler h(nullptr, nullptr, cert, c.key, {}, nullptr);
    h.UpdateAPIService(aggregator::testing::MakeAPIService("wardle.example", "v1alpha1", 100, 10, "wardle/api"));
    auto info = h.HandlingInfo();
    ASSERT_TRUE(info);
    const std::string& error = info->transport_building_error;
    // UpdateAPIService stores either a client or the reason there is none, so the two fields are
    // checked against each other.
    EXPECT_EQ(info->client == nullptr, c.fails);
    if (!c.fails) {
      EXPECT_EQ(error, "");
      // The matching pair is not served: without a mapper it would only get the "missing context"
      // answer, which the next test covers.
      continue;
    }
    EXPECT_TRUE(error.starts_with("tls: load key data: ")) << error;
    for (bool upgrade : {false, true}) {
      http::Request msg{bh::verb::get, "/apis/wardle.example/v1alpha1/flunders", 11};
      if (upgrade) {
        // These headers make the request an upgrade. Serve chooses its upgrade path only after the
        // error check, so both rounds expect the same answer.
        msg.set(bh::field::connection, "Upgrade");
        msg.set(bh::field::upgrade, "echo");
      }
      auto r = http::MakeServerRequest(std::move(msg));
      ASSERT_TRUE(r.ok());
      http::ResponseRecorder w;
      h.Serve(*r, w);
      EXPECT_EQ(w.status, 500) << "upgrade " << upgrade;
      // PlainError ends its body with a newline, hence the one added to the stored reason.
      EXPECT_EQ(w.body, error + "\n") << "upgrade " << upgrade;
    }
  }
}

// A fixed context for every request (none when unset).
class FixedMapper final : public ::unicorv::server::endpoints::request::RequestContextMapper {
 public:
  explicit FixedMapper(std::optional<::unicorv::server::endpoints::request::Context> ctx) : ctx_(std::move(ctx)) {}
  std::optional<::unicorv::server::endpoints::request::Context> Get(const http::ServerRequest&) const override {
    // The request is ignored. An unset context is what makes Serve answer "missing context".
    return ctx_;
  }
  base::Status Update(const http::ServerRequest&, ::unicorv::server::endpoints::request::Context) override {
    return base::OkStatus();
  }

 private:
  std::optional<::unicorv::server::endpoints::request::Context> ctx_;
};

// Puts the service name in its error, so the expected body shows both that Serve passes the name
// as the second argument and that it wraps the message in "missing route (...)".
class FailingResolver final : public ServiceResolver {
 public:
  base::Result<std::string> ResolveEndpoint(const std::string&, const std::string& name) const override {
    return base::Unavailable("no endpoints available for service \"" + name + "\"");
  }
};

// What the handler answers itself, before anything is sent to a service.
TEST(ProxyHandler, AnswersOfItsOwn) {
  namespace request = ::unicorv::server::endpoints::request;
  auto with_user = request::WithUser(
      request::Context(), ::unicorv::server::authentication::user::MakeInfo("alice", "", std::vector<std::string>{}));
  const auto remote = aggregator::testing::MakeAPIService("wardle.example", "v1alpha1", 100, 10, "wardle/api");
  // Without the last argument the APIService has no service, which UpdateAPIService turns into a
  // local handler.
  const auto local = aggregator::testing::MakeAPIService("wardle.example", "v1alpha1", 100, 10);
  // The remote rows follow the order of the checks in Serve, each supplying what the row before
  // lacked: no context, a context without a user, then a user whose route fails. The resolver
  // fails in every row, so resolving too early would show as the wrong body.
  struct Case {
    const char* what;
    apireg::APIService service;
    std::optional<request::Context> ctx;
    int status;
    std::string body;
  } cases[] = {
      {"local without a delegate", local, with_user, 404, "\n"},
      {"no context", remote, std::nullopt, 500, "missing context\n"},
      {"no user", remote, request::Context(), 500, "missing user\n"},
      {"no route", remote, with_user, 500, "missing route (no endpoints available for service \"api\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyHandler h(std::make_shared<FixedMapper>(c.ctx), nullptr, "", "", {}, std::make_shared<FailingResolver>());
    h.UpdateAPIService(c.service);
    auto r = http::MakeServerRequest(http::Request{bh::verb::get, "/apis/wardle.example/v1alpha1/flunders", 11});
    ASSERT_TRUE(r.ok());
    http::ResponseRecorder w;
    h.Serve(*r, w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
}

// APIServices with the same TLS settings share one client, so connections
// to a service are pooled; another CA bundle makes another client.
TEST(ProxyHandler, SameTlsSettingsShareOneClient) {
  // The versions differ but the service does not, so the TLS server name is "api.wardle.svc" each
  // time and the CA bundle is the only TLS setting that varies.
  auto service = [](const std::string& version, const std::string& ca) {
    auto s = aggregator::testing::MakeAPIService("wardle.example", version, 100, 10, "wardle/api");
    s.Spec.CABundle.data = ca;
    return s;
  };
  const std::string ca = Pair("ca-one").first, other_ca = Pair("ca-two").first;
  // All three handlers live to the end of the test because the client cache holds weak pointers: a
  // client is found again only while some handler still owns it.
  ProxyHandler a(nullptr, nullptr, "", "", {}, nullptr), b(nullptr, nullptr, "", "", {}, nullptr),
      c(nullptr, nullptr, "", "", {}, nullptr);
  a.UpdateAPIService(service("v1alpha1", ca));
  b.UpdateAPIService(service("v1beta1", ca));
  c.UpdateAPIService(service("v1", other_ca));
  ASSERT_TRUE(a.HandlingInfo()->client) << a.HandlingInfo()->transport_building_error;
  EXPECT_EQ(a.HandlingInfo()->client, b.HandlingInfo()->client);
  EXPECT_NE(a.HandlingInfo()->client, c.HandlingInfo()->client);
}

}  // namespace
}  // namespace unicorv::aggregator::apiserver
