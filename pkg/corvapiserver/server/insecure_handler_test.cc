/*
 * Runs the plain-HTTP server on a loopback port and talks to it with a real client. The first test
 * sends requests with different credentials and compares the identity the handler sees and the
 * audit lines written; the second starts two servers on one address. The servers get the full
 * insecure handler chain, built from a default configuration.
 */
#include "pkg/corvapiserver/server/insecure_handler.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/strings/text.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "server/audit/writer.h"

namespace unicorv::pkg::corvapiserver::server {
namespace {

namespace http = base::http;
namespace bh = base::http::bh;
namespace gs = ::unicorv::server::server;

// Static because the codec factory keeps a pointer to the scheme; both are built once and shared
// by the tests.
std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> Codecs() {
  static machinery::runtime::Scheme scheme;
  static auto cf = std::make_shared<machinery::runtime::serializer::CodecFactory>(&scheme);
  return cf;
}

// Keeps audit output in memory. The lock is needed because the server's threads write while the
// test reads, and for the same reason Get hands out a copy.
class Lines final : public ::unicorv::server::audit::Writer {
 public:
  base::Status Write(std::string_view data) override {
    base::MutexLock l(mu_);
    lines_.emplace_back(data);
    return base::OkStatus();
  }
  std::vector<std::string> Get() {
    base::MutexLock l(mu_);
    return lines_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Whatever a caller of the plain-HTTP listener sends, it is the superuser,
// and the audit log says so.
TEST(InsecureServing, EveryCallerIsTheUnsecuredSuperuserAndAudited) {
  gs::Config c = gs::NewConfig(Codecs());
  auto audit = std::make_shared<Lines>();
  // The chain uses this writer only when the advanced auditing feature is off.
  c.LegacyAuditWriter = audit;
  auto mapper = c.RequestContextMapper;
  http::Handler who = [mapper](http::ServerRequest& r, http::ResponseWriter& w) {
    std::string body = "<none>";
    if (auto ctx = mapper->Get(r); ctx && ctx->User()) {
      body = ctx->User()->GetName() + " " + base::strings::Join(ctx->User()->GetGroups(), ",") + " uid=" +
             ctx->User()->GetUID() + " extra=" + std::to_string(ctx->User()->GetExtra().size());
    }
    http::Response res{bh::status::ok, 11};
    res.body() = body;
    (void)w.Send(std::move(res));
  };
  std::stop_source stop;
  // Port 0 lets the system pick a free port, so the client has to ask the server for its address.
  auto s = InsecureServer::NonBlockingRun({"127.0.0.1:0", ""}, BuildInsecureHandlerChain(who, c), stop.get_token());
  ASSERT_TRUE(s.ok()) << s.status().message();

  const struct {
    const char* name;
    const char* authorization;  // none when null
  } cases[] = {
      {"no credentials", nullptr},
      {"a token nobody issued", "Bearer not-a-token"},
      {"a password nobody has", "Basic Zm9vOmJhcg=="},
  };
  http::Client client;
  for (const auto& k : cases) {
    http::Request req{bh::verb::get, "/api/v1/namespaces/default/pods", 11};
    if (k.authorization) req.set(bh::field::authorization, k.authorization);
    // Taken before the request, so that index `before` is the first line this request adds.
    const size_t before = audit->Get().size();
    auto res = client.Do("http://" + (*s)->Address() + "/api/v1/namespaces/default/pods", std::move(req));
    ASSERT_TRUE(res.ok()) << k.name << ": " << res.status().message();
    EXPECT_EQ(res->result_int(), 200) << k.name;
    EXPECT_EQ(res->body(), "system:unsecured system:masters,system:authenticated uid= extra=0") << k.name;
    auto lines = audit->Get();
    ASSERT_GT(lines.size(), before) << k.name;
    EXPECT_NE(lines[before].find(" AUDIT: "), std::string::npos) << lines[before];
    EXPECT_NE(lines[before].find(" user=\"system:unsecured\" "), std::string::npos) << lines[before];
  }
  stop.request_stop();
}

// An address another listener holds is refused at once, naming it, and
// nothing is left serving.
TEST(InsecureServing, AnAddressInUseIsRefused) {
  gs::Config c = gs::NewConfig(Codecs());
  http::Handler ok = [](http::ServerRequest&, http::ResponseWriter& w) {
    (void)w.Send(http::Response{bh::status::ok, 11});
  };
  std::stop_source stop;
  auto first = InsecureServer::NonBlockingRun({"127.0.0.1:0", ""}, BuildInsecureHandlerChain(ok, c), stop.get_token());
  ASSERT_TRUE(first.ok()) << first.status().message();
  // The address actually bound, with the chosen port in place of 0.
  const std::string taken = (*first)->Address();
  auto second = InsecureServer::NonBlockingRun({taken, ""}, BuildInsecureHandlerChain(ok, c), stop.get_token());
  // Listening fails before the serving thread is started, so the half-built server has no thread
  // to join when it is dropped.
  ASSERT_FALSE(second.ok());
  // The trailing colon shows that the underlying cause follows the address.
  EXPECT_TRUE(second.status().message().starts_with("failed to listen on " + taken + ": "))
      << second.status().message();
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::corvapiserver::server
