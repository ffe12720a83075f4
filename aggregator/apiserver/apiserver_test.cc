// The aggregator served for real: a generic server over a real store in
// front of a stand-in core server, the controllers running from their
// hooks, and a remote API service over HTTPS with its own authority.
#include "aggregator/apiserver/apiserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>

#include "aggregator/apis/apiregistration/helpers.h"
#include "aggregator/apiserver/handler_proxy.h"
#include "aggregator/scheme/scheme.h"
#include "aggregator/testing/testing.h"
#include "base/file.h"
#include "base/http/gone_testing.h"
#include "base/mutex.h"
#include "base/tls/cert.h"
#include "base/tls/files.h"
#include "base/unique_fd.h"
#include "client/corvane/clientset.h"
#include "client/rest/http_client.h"
#include "machinery/reflect/json.h"
#include "machinery/util/wait/wait.h"
#include "server/authentication/request/anonymous/anonymous.h"
#include "server/authorization/authorizerfactory/builtin.h"

namespace unicorv::aggregator::apiserver {
namespace {

namespace http = ::unicorv::base::http;
namespace bh = ::unicorv::base::http::bh;
namespace tls = ::unicorv::base::tls;
namespace rest = ::unicorv::client::rest;
namespace wait = ::unicorv::machinery::util::wait;
using aggregator::testing::MakeAPIService;

// The loopback configuration carries this bearer token, and Get and Upgrade send it. Its bearer
// reaches the remote service as system:apiserver in group system:masters, so those are the names
// the proxy tests expect in the X-Remote headers.
constexpr char kToken[] = "aggregator-test-token";

// An authority and the pairs it signs, as PEM.
struct Authority {
  tls::Key key;
  tls::Cert cert;
  // The certificate alone, without the key. This is the form given to clients as trusted_ca_pem,
  // to an APIService as CABundle, and to the backend as client-ca.crt.
  std::string pem;

  // Signs the certificate with its own key: MakeCert gets no issuer here, whereas Issue passes
  // this authority's certificate and key.
  static Authority New(const std::string& name) {
    Authority a;
    a.key = std::move(*tls::NewECKey("prime256v1"));
    tls::CertRequest r;
    r.common_name = name;
    r.is_ca = true;
    r.key_usage = "keyCertSign,cRLSign,digitalSignature";
    // No extended usage is asked for the authority itself; each issued pair gets its purpose,
    // serverAuth or clientAuth, from the usage argument of Issue.
    r.ext_key_usage = "";
    a.cert = std::move(*tls::MakeCert(r, a.key.get()));
    a.pem = *tls::CertPEM(a.cert.get());
    return a;
  }
  // Makes a fresh EC key on each call and returns the certificate first, the key second, both as
  // PEM. Clients that dial by address need that address in ips; a client certificate is issued
  // here with neither list filled.
  std::pair<std::string, std::string> Issue(const std::string& cn, std::vector<std::string> dns, std::vector<std::string> ips,
                                            const std::string& usage) const {
    auto k = tls::NewECKey("prime256v1");
    tls::CertRequest r;
    r.common_name = cn;
    r.dns_names = std::move(dns);
    r.ips = std::move(ips);
    r.ext_key_usage = usage;
    auto c = tls::MakeCert(r, k->get(), cert.get(), key.get());
    return {*tls::CertPEM(c->get()), *tls::KeyPEM(k->get())};
  }
};

// Sends to the port the server bound once it runs ("127.0.0.1:0" in the URL).
class BoundPort final : public rest::HTTPClient {
 public:
  // The port is shared with StartAggregator, which fills it in after this client has been built
  // and handed out. Until then it holds 0 and the URL stays as it was.
  BoundPort(std::shared_ptr<rest::HTTPClient> inner, std::shared_ptr<std::atomic<int>> port)
      : inner_(std::move(inner)), port_(std::move(port)) {}
  base::Result<rest::HTTPResponse> Do(const rest::HTTPRequest& req) override {
    rest::HTTPRequest r = req;
    const std::string from = "127.0.0.1:0";
    if (auto at = r.url.find(from); at != std::string::npos) r.url.replace(at, from.size(), "127.0.0.1:" + std::to_string(port_->load()));
    return inner_->Do(r);
  }

 private:
  std::shared_ptr<rest::HTTPClient> inner_;
  // Atomic because the test thread stores the port while client threads may already be sending.
  std::shared_ptr<std::atomic<int>> port_;
};

// A list with no items but with a resource version, which gives the reader a point from which to
// start its watch.
std::string EmptyList(const std::string& kind) {
  return R"({"kind":")" + kind + R"(","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[]})";
}

// The server behind the aggregator: no services or endpoints (lists are
// empty, watches stay open), every other path answered with its name.
class StandInCore final : public ::unicorv::server::server::DelegationTarget {
 public:
  std::vector<::unicorv::server::server::healthz::CheckerPtr> HealthzChecks() const override { return {}; }
  std::vector<std::string> ListedPaths() const override { return {}; }
  // Its own document, which the aggregator serves merged with its own.
  std::string OpenAPISpec() const override {
    // The namespaces path lies outside the aggregator's own group, so finding listCoreV1Namespace
    // in the served document proves that the delegate's part was merged in.
    return R"({"swagger":"2.0","paths":{"/api/v1/namespaces":{"get":{"operationId":"listCoreV1Namespace"}}}})";
  }
  std::map<std::string, ::unicorv::server::server::PostStartHookEntry> PostStartHooks() const override { return {}; }
  std::shared_ptr<::unicorv::server::endpoints::request::RequestContextMapper> RequestContextMapper() const override {
    return mapper_;
  }
  http::Handler UnprotectedHandler() const override {
    // Answers "core <path>" for whatever is not one of the two lists. Tests take that prefix as
    // proof that a request fell through to the delegate, as opposed to the "remote " prefix of the
    // backend.
    return [](http::ServerRequest& r, http::ResponseWriter& w) {
      const bool watch = r.raw_query.find("watch=true") != std::string::npos;
      // The match is on the whole path, so "/api/v1/namespaces" leaves kind empty and gets the
      // plain "core /api/v1/namespaces" answer.
      std::string kind = r.path == "/api/v1/services" ? "ServiceList" : r.path == "/api/v1/endpoints" ? "EndpointsList" : "";
      if (kind.empty()) {
        // The 11 is Beast's notation for HTTP/1.1.
        http::Response res{bh::status::ok, 11};
        res.body() = "core " + r.path;
        (void)w.Send(std::move(res));
        return;
      }
      if (!watch) {
        http::Response res{bh::status::ok, 11};
        res.set(bh::field::content_type, "application/json");
        res.body() = EmptyList(kind);
        (void)w.Send(std::move(res));
        return;
      }
      bh::fields h;
      h.set(bh::field::content_type, "application/json");
      // Sends the head of a watch and no events. Returning at this point would end the stream and
      // make the informer open its watch again, so the handler stays until the client has left.
      if (!w.StartStream(200, std::move(h)).ok()) return;
      base::http::testing::WaitUntilGone(r);
    };
  }

 private:
  std::shared_ptr<::unicorv::server::endpoints::request::RequestContextMapper> mapper_ =
      ::unicorv::server::endpoints::request::NewRequestContextMapper();
};

// Sends each service to one fixed address whatever its namespace. The service named "gone" is the
// exception and cannot be resolved.
class FixedResolver final : public ServiceResolver {
 public:
  explicit FixedResolver(std::string url) : url_(std::move(url)) {}
  // The service "zeta" is reached below its own path, so the backend tells
  // its requests apart.
  base::Result<std::string> ResolveEndpoint(const std::string&, const std::string& name) const override {
    // This text comes back to the client inside the "missing route (...)" answer, where a test
    // compares it literally.
    if (name == "gone") return base::NotFound("no service \"gone\"");
    return name == "zeta" ? url_ + "/zeta" : url_;
  }

 private:
  std::string url_;
};

// What the remote service saw of the last request.
struct Seen {
  // Shared by the backend's handler threads and the test thread. The condition variable works both
  // ways: the handler signals a new ask or a changed hold count, the test signals that the
  // document may go out.
  base::Mutex mu;
  base::CondVar cv;
  // Overwritten by each request that arrives, document fetches included, so a test must read it
  // before it causes another one.
  http::Request req GUARDED_BY(mu);
  // Common names of the caller's certificate, empty when it presented none that verified against
  // client-ca.crt.
  std::vector<std::string> client_cns GUARDED_BY(mu);
  // How "/swagger.json" answers: held until opened, or too large.
  bool hold_document GUARDED_BY(mu) = false;
  // The answer is then padded with 8192 bytes, twice the 4096 that StartAggregator allows for a
  // document.
  bool large_document GUARDED_BY(mu) = false;
  // The answer is then valid JSON of small size but very deep nesting, so depth is the reason to
  // refuse it and not length.
  bool deep_document GUARDED_BY(mu) = false;
  // The answer is then a 404, given at once even while hold_document is set.
  bool missing_document GUARDED_BY(mu) = false;
  // When set, the body of the n-th ask is the n-th of these, the last one
  // repeated.
  std::vector<std::string> documents GUARDED_BY(mu);
  // Counts asks for "/swagger.json" when they arrive, before they are answered. Fetches of
  // "/zeta/swagger.json" are not counted.
  int document_asks GUARDED_BY(mu) = 0;
  // "/hold" answers nothing until the proxy lets go of it.
  int held GUARDED_BY(mu) = 0;
  // Rises after the wait in "/hold" has ended, which happens when the connection to the proxy is
  // gone.
  int let_go GUARDED_BY(mu) = 0;
};

// Gives each test its own store, backend and running aggregator. SetUp reads request_timeout_,
// service_url_ and proxy_transport_, so a derived fixture has to set them in its constructor; a
// later change has no effect on the running server.
class AggregatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    // Process id and test name keep the certificate files of tests running in parallel apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("aggregator-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The backend comes first because its address, known only once it listens, goes into the
    // resolver that StartAggregator builds.
    StartBackend();
    StartAggregator();
  }
  void TearDown() override {
    // The stop comes first so that the server and its controllers wind down before the reference
    // is dropped. Stopping the backend ends Serve and lets its thread be joined. The pointer is
    // null when StartBackend failed early. The directory goes last, after the server that was
    // configured with its files.
    stop_.request_stop();
    aggregator_.reset();
    if (backend_) (void)backend_->Stop();
    std::filesystem::remove_all(dir_);
  }

  void StartBackend() {
    auto [cert, key] = service_ca_.Issue("api", {"api.wardle.svc", "zeta.wardle.svc"}, {"127.0.0.1"}, "serverAuth");
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "svc.crt").string(), cert, 0600).ok());
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "svc.key").string(), key, 0600).ok());
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "client-ca.crt").string(), client_ca_.pem, 0600).ok());
    http::ServerOptions o;
    // The backend asks its callers for a certificate and checks it against the proxy's authority,
    // which is separate from the one that signed its own certificate.
    o.tls = http::TlsFiles{.cert_file = (dir_ / "svc.crt").string(),
                           .key_file = (dir_ / "svc.key").string(),
                           .trusted_ca_file = (dir_ / "client-ca.crt").string(),
                           .request_client_cert = true};
    // The handler holds its own reference to the record and does not go through the fixture.
    auto seen = seen_;
    auto s = http::Server::New(
        [seen](http::ServerRequest& r, http::ResponseWriter& w) {
          {
            // The lock ends with this block, before any answer is made: the "/hold" and
            // "/swagger.json" branches below take the same mutex again.
            base::MutexLock l(seen->mu);
            seen->req = r.msg;
            seen->client_cns = r.conn.peer_cert_verified ? r.conn.peer_cert_common_names.get() : std::vector<std::string>{};
          }
          // Must stand before the general echo branch, which matches the same Upgrade header. The
          // redirect leads to "/echo", so whoever follows it with the upgrade headers lands in
          // that branch.
          if (r.msg[bh::field::upgrade] == "echo" && r.path.ends_with("/moved")) {
            http::Response moved{bh::status::found, 11};
            moved.set(bh::field::location, "/apis/wardle.example/v1alpha1/echo");
            (void)w.Send(std::move(moved));
            return;
          }
          if (r.msg[bh::field::upgrade] == "echo") {
            // From here on the handler owns the raw connection and writes the 101 head itself. The
            // reply joins the received bytes with the user header, as in "ping as
            // system:apiserver", and so shows that data flowed both ways and whom the proxy named.
            // Returning ends the exchange.
            auto conn = w.Hijack();
            if (!conn.ok()) return;
            (void)(*conn)->Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
            char buf[256];
            auto n = (*conn)->Read(buf, sizeof(buf));
            if (n.ok() && *n > 0) (void)(*conn)->Write(std::string(buf, *n) + " as " + std::string(r.msg["X-Remote-User"]));
            return;
          }
          if (r.path.ends_with("/hold")) {
            base::MutexLock l(seen->mu);
            ++seen->held;
            seen->cv.NotifyAll();
            // The predicate is never true, so the wait ends only through r.gone, when the caller
            // drops the connection. That makes let_go a proof of the proxy letting go.
            seen->cv.Wait(l, r.gone, [] { return false; });
            ++seen->let_go;
            seen->cv.NotifyAll();
            return;
          }
          http::Response res{bh::status::ok, 11};
          // Answered without touching the hold, the document flags or the counter, so a second
          // service can load its document while the first one misbehaves.
          if (r.path == "/zeta/swagger.json") {
            res.body() = R"({"swagger":"2.0","paths":{"/apis/zeta.example/v1/things":{"get":{"operationId":"listZeta"}}}})";
            (void)w.Send(std::move(res));
            return;
          }
          if (r.path == "/swagger.json") {
            bool large = false, deep = false;
            std::string document;
            {
              base::MutexLock l(seen->mu);
              // Counted before the wait below, so a test can see that a fetch is under way while
              // its answer is still held.
              ++seen->document_asks;
              if (seen->missing_document) {
                (void)w.Send(http::Response{bh::status::not_found, 11});
                return;
              }
              seen->cv.NotifyAll();
              // The notice above wakes a test waiting for the ask. The wait releases the mutex, so
              // the test can change the flags, and it also ends when the caller gives up.
              seen->cv.Wait(l, r.gone, [&]() REQUIRES(seen->mu) { return !seen->hold_document; });
              // Read after the wait, so flags set while the answer was held decide what is sent. A
              // test can therefore choose the answer in the same step that releases it.
              large = seen->large_document;
              deep = seen->deep_document;
              if (!seen->documents.empty()) {
                // Asks count from 1. With six documents, ask 1 takes index 0, ask 6 index 5, and
                // ask 7 is capped to index 5 again.
                document = seen->documents[std::min<size_t>(seen->document_asks, seen->documents.size()) - 1];
              }
            }
            // An explicit document wins over the deep answer, that one over the large, and the
            // ordinary document comes last.
            if (!document.empty()) {
              res.body() = document;
              (void)w.Send(std::move(res));
              return;
            }
            if (deep) {
              // 1001 nested arrays inside four objects make 1005 levels. The whole is a little
              // over 2000 bytes and stays below the 4096-byte cap.
              res.body() = R"({"swagger":"2.0","paths":{"/apis/wardle.example/v1alpha1/flunders":{"get":{"operationId":)"
                           R"("deepFlunders","x-deep":)" + std::string(1001, '[') + std::string(1001, ']') + "}}}}";
              (void)w.Send(std::move(res));
              return;
            }
            if (large) {
              res.body() = R"({"swagger":"2.0","paths":{"/apis/wardle.example/v1alpha1/flunders":{"get":{"operationId":)"
                           R"("bigFlunders","x-padding":")" + std::string(8192, 'x') + R"("}}}})";
              (void)w.Send(std::move(res));
              return;
            }
            // Only the first path belongs to v1alpha1 of wardle.example. The other two, another
            // version of the group and a core path, must not show up in the aggregated document.
            res.body() = R"({"swagger":"2.0","paths":{"/apis/wardle.example/v1alpha1/flunders":{"get":{"operationId":"listFlunders"}},)"
                         R"("/apis/wardle.example/v1beta1/flunders":{"get":{"operationId":"otherVersion"}},)"
                         R"("/api/v1/pods":{"get":{"operationId":"notOurs"}}}})";
            (void)w.Send(std::move(res));
            return;
          }
          // Set on ordinary answers so that a test can check that the proxy removes the header on
          // the way back.
          res.set("Access-Control-Allow-Origin", "*");
          // Echoes path and query as they arrived, which shows what the proxy did to the URL. The
          // question mark is there even when the query is empty.
          res.body() = "remote " + r.path + "?" + r.raw_query;
          (void)w.Send(std::move(res));
        },
        std::move(o));
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    backend_ = std::move(*s);
    // Port 0 lets the system pick a free port; the real address is then read back from the
    // listening socket.
    auto fd = http::Listen("127.0.0.1:0");
    ASSERT_TRUE(fd.ok());
    backend_url_ = "https://" + http::LocalAddress(*fd);
    backend_fd_ = *fd;
    // Serve occupies this thread until TearDown calls Stop.
    backend_thread_ = std::jthread([this] { (void)backend_->Serve(backend_fd_); });
  }

  void StartAggregator() {
    // Stays 0 until the server has bound; the loopback client reads it anew for each request.
    auto port = std::make_shared<std::atomic<int>>(0);
    auto [cert, key] = service_ca_.Issue("aggregator", {"localhost"}, {"127.0.0.1"}, "serverAuth");
    auto loopback = std::make_shared<rest::Config>();
    loopback->Host = "https://127.0.0.1:0";
    loopback->BearerToken = kToken;
    loopback->Transport =
        std::make_shared<BoundPort>(rest::NewHTTPClient({.tls = http::TlsFiles{.trusted_ca_pem = service_ca_.pem}}), port);
    loopback_ = loopback;

    // The codecs are not owned here: the empty deleter keeps the shared pointer from deleting what
    // Codecs() refers to.
    Config c{::unicorv::server::server::NewConfig(std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer>(
                 &scheme::Codecs(), [](const auto*) {})),
             {}};
    c.GenericConfig.SecureServing = std::make_shared<::unicorv::server::server::SecureServingInfo>();
    // The port is chosen at bind time and asked for through EffectiveSecurePort after the start.
    c.GenericConfig.SecureServing->BindAddress = "127.0.0.1:0";
    c.GenericConfig.SecureServing->Cert.CertPEM = cert;
    c.GenericConfig.SecureServing->Cert.KeyPEM = key;
    c.GenericConfig.LoopbackClientConfig = loopback;
    c.GenericConfig.RequestTimeout = request_timeout_;
    c.GenericConfig.Authenticator = ::unicorv::server::authentication::request::anonymous::NewAuthenticator();
    // Denies what it is asked about, so the requests of these tests get through on the identity
    // behind the loopback token and not on a permissive rule.
    c.GenericConfig.Authorizer = ::unicorv::server::authorization::authorizerfactory::NewAlwaysDenyAuthorizer();
    c.GenericConfig.RESTOptionsGetter = aggregator::testing::Options(hoard_);
    // One path of the aggregator's own group and one outside it. The merged document must keep
    // listAPIServices and drop getCode.
    c.GenericConfig.OpenAPIDocument = [](const ::unicorv::server::server::webservice::Container&) -> base::Result<std::string> {
      return std::string(R"({"swagger":"2.0","paths":{"/apis/apiregistration.cvz.internal/v1beta1/apiservices":)"
                         R"({"get":{"operationId":"listAPIServices"}},"/version/":{"get":{"operationId":"getCode"}}}})");
    };
    // The core clientset uses the loopback address too: the informers' lists of services and
    // endpoints enter through the aggregator's own port and fall through to StandInCore.
    auto cs = ::unicorv::client::corvane::Clientset::NewForConfig(*loopback);
    ASSERT_TRUE(cs.ok()) << cs.status().ToString();
    c.ExtraConfig.CoreCorvInformers =
        std::make_shared<::unicorv::client::informers::SharedInformerFactory>(*cs, std::chrono::minutes(10));
    // The backend reports this common name from the verified certificate, and a test compares it.
    // The pair is also kept in the fixture for building a second proxy handler with the same
    // identity.
    auto [pcert, pkey] = client_ca_.Issue("aggregator-proxy", {}, {}, "clientAuth");
    proxy_cert_ = pcert;
    proxy_key_ = pkey;
    c.ExtraConfig.ProxyClientCert = pcert;
    c.ExtraConfig.ProxyClientKey = pkey;
    c.ExtraConfig.ProxyTransport = proxy_transport_;
    // A derived fixture can name another address here; left empty, remote services resolve to the
    // backend itself.
    c.ExtraConfig.ServiceResolver = std::make_shared<FixedResolver>(service_url_.empty() ? backend_url_ : service_url_);
    // Long enough that a fetch holding the document lock would stall the
    // test; small enough for the large answer to pass the cap.
    c.ExtraConfig.OpenAPIFetchTimeout = std::chrono::minutes(10);
    c.ExtraConfig.OpenAPIMaxDocumentBytes = 4096;
    // Complete and New both consume the object they are called on, so c must not be used after
    // this line.
    auto a = std::move(c).Complete().New(std::make_shared<StandInCore>());
    ASSERT_TRUE(a.ok()) << a.status().ToString();
    aggregator_ = *a;
    ASSERT_TRUE(aggregator_->GenericAPIServer->PrepareRun().NonBlockingRun(stop_.get_token()).ok());
    // The port is known only once the server runs. From this store on the loopback clients reach
    // it; a request sent earlier still named port 0.
    port->store(aggregator_->GenericAPIServer->EffectiveSecurePort());
    url_ = "https://127.0.0.1:" + std::to_string(port->load());
    // The aggregated document is first built by a start hook, which runs
    // once the port serves: until it has, the root document is served as is.
    const auto hooks = aggregator_->GenericAPIServer->PostStartHooks();
    const auto built = hooks.find("start-corv-aggregator-informers");
    ASSERT_NE(built, hooks.end());
    ASSERT_TRUE(wait::PollImmediate(std::chrono::milliseconds(5), std::chrono::seconds(60), [&]() -> wait::ConditionResult {
                  return {built->second.done->load(), {}};
                }).ok());
    auto agg = client::clientset::Clientset::NewForConfig(*loopback);
    ASSERT_TRUE(agg.ok());
    clients_ = *agg;
  }

  // Sends with the loopback token over a client made for this one call, so no connection outlives
  // it. A transport error is recorded as a test failure and gives a default response.
  http::Response Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Client c({.tls = http::TlsFiles{.trusted_ca_pem = service_ca_.pem}});
    http::Request req{bh::verb::get, target, 11};
    req.set(bh::field::authorization, std::string("Bearer ") + kToken);
    // Inserted, not set, so that a name given twice is sent twice.
    for (auto& [k, v] : headers) req.insert(k, v);
    auto res = c.Do(url_ + target, std::move(req));
    EXPECT_TRUE(res.ok()) << res.status().ToString();
    return res.ok() ? *res : http::Response{};
  }

  // Upgrades `path` through the aggregator and sends "ping": what comes
  // back after the answer's head, or the head itself when it is no 101.
  std::string Upgrade(const std::string& path) {
    // A raw connection is needed because the bytes after the 101 are no longer HTTP. The request
    // head is therefore written out by hand.
    http::Client raw({.tls = http::TlsFiles{.trusted_ca_pem = service_ca_.pem}});
    auto conn = raw.DialRaw(url_);
    if (!conn.ok()) return conn.status().ToString();
    if (!(*conn)
             ->Write("GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                     "\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
             .ok()) {
      return "write failed";
    }
    std::string got;
    char buf[512];
    // A read may return part of the head or bytes beyond it. Reading goes on until the blank line
    // is in the buffer, and a connection that ends earlier gives back what came so far.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = (*conn)->Read(buf, sizeof(buf));
      if (!n.ok() || *n == 0) return got;
      got.append(buf, *n);
    }
    if (!got.starts_with("HTTP/1.1 101")) return got;
    // Drops the head with its four closing bytes and keeps anything of the reply that arrived in
    // the same read.
    got.erase(0, got.find("\r\n\r\n") + 4);
    if (!(*conn)->Write("ping").ok()) return "write failed";
    // The expected reply has 24 characters, 8 for "ping as " and 16 for "system:apiserver". A
    // shorter one, from a wrong user name, is returned when the connection closes and then fails
    // the caller's comparison.
    while (got.find("as ") == std::string::npos || got.size() < std::string("ping as system:apiserver").size()) {
      auto n = (*conn)->Read(buf, sizeof(buf));
      if (!n.ok() || *n == 0) return got;
      got.append(buf, *n);
    }
    return got;
  }

  // The stored object once `pred` holds for it.
  apireg::APIService WaitFor(const std::string& name, const std::function<bool(const apireg::APIService&)>& pred) {
    // Lives outside the poll so that after a time-out the caller still gets the object as last
    // read, or an empty one if it was never found.
    apireg::APIService last;
    auto st = wait::PollImmediate(std::chrono::milliseconds(20), std::chrono::seconds(60), [&]() -> wait::ConditionResult {
      auto [s, err] = clients_->Apiregistration()->APIServices().Get(name, {});
      // An error from Get counts as "not yet" and polling goes on, for at most 60 seconds.
      if (err) return {};
      last = s;
      return {pred(s), {}};
    });
    EXPECT_TRUE(st.ok()) << name << ": " << st.ToString();
    return last;
  }

  // An APIService named "v1alpha1.wardle.example" backed by the service "wardle/api". Its
  // certificate is verified against ca_pem, so the argument decides whether the backend is
  // accepted.
  apireg::APIService Remote(const std::string& ca_pem) {
    auto s = MakeAPIService("wardle.example", "v1alpha1", 100, 10, "wardle/api");
    s.Spec.InsecureSkipTLSVerify = false;
    s.Spec.CABundle = machinery::reflect::Bytes(ca_pem);
    return s;
  }

  ::unicorv::base::clock::Duration request_timeout_ = ::unicorv::server::server::Config{}.RequestTimeout;
  // Where the resolver sends remote services (empty: the backend itself),
  // and how they are dialled.
  std::string service_url_;
  http::ClientOptions proxy_transport_;
  std::string proxy_cert_, proxy_key_;
  pkg::registry::registrytest::Hoard hoard_;
  std::filesystem::path dir_;
  // Separate authorities for servers and for the proxy's client certificate: a mix-up of the two
  // would fail verification and not go unnoticed.
  Authority service_ca_ = Authority::New("service-ca");
  Authority client_ca_ = Authority::New("proxy-client-ca");
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<http::Server> backend_;
  int backend_fd_ = -1;
  std::string backend_url_;
  // Declared after backend_, hence destroyed and joined before the server it runs.
  std::jthread backend_thread_;
  std::shared_ptr<rest::Config> loopback_;
  std::stop_source stop_;
  std::shared_ptr<APIAggregator> aggregator_;
  std::shared_ptr<client::clientset::Clientset> clients_;
  std::string url_;
};

// Creates its objects through the API, so conditions and routes come from the running controllers.
// The other tests call AddAPIService or RemoveAPIService directly.
TEST_F(AggregatorTest, ConditionsRoutesAndMergedDiscovery) {
  auto apis = clients_->Apiregistration()->APIServices();
  ASSERT_FALSE(apis.Create(MakeAPIService("apps", "v1beta1", 17800, 1)).second);
  ASSERT_FALSE(apis.Create(MakeAPIService("batch", "v1", 17400, 15)).second);
  // The core server lists no services, so "wardle/api" is not found. With 18000 this group has the
  // highest priority of the three and would stand before "apps" if it were wrongly listed.
  ASSERT_FALSE(apis.Create(MakeAPIService("wardle.example", "v1alpha1", 18000, 10, "wardle/api")).second);

  auto local = WaitFor("v1beta1.apps", [](const auto& s) { return apireg::IsAPIServiceConditionTrue(s, "Available"); });
  EXPECT_EQ(local.Status.Conditions[0].Reason, "Local");
  // Waits for any condition at all, since the one expected here is False and a wait for Available
  // would never end.
  auto missing = WaitFor("v1alpha1.wardle.example", [](const auto& s) { return !s.Status.Conditions.empty(); });
  ASSERT_EQ(missing.Status.Conditions.size(), 1u);
  EXPECT_EQ(missing.Status.Conditions[0].Status, "False");
  EXPECT_EQ(missing.Status.Conditions[0].Reason, "ServiceNotFound");
  EXPECT_EQ(missing.Status.Conditions[0].Message, "service/api in \"wardle\" is not present");
  WaitFor("v1.batch", [](const auto& s) { return apireg::IsAPIServiceConditionTrue(s, "Available"); });

  // The routes follow once the registration controller has seen the
  // condition: a local group version goes to the server behind.
  ASSERT_TRUE(wait::PollImmediate(std::chrono::milliseconds(20), std::chrono::seconds(60), [&]() -> wait::ConditionResult {
                return {Get("/apis/batch").result_int() == 200, {}};
              }).ok());
  auto proxied = Get("/apis/apps/v1beta1/deployments");
  EXPECT_EQ(proxied.body(), "core /apis/apps/v1beta1/deployments");

  // Our own group first, then by group priority; the never available group
  // is left out, and neither its group path nor its versions are routed.
  auto list = Get("/apis");
  ASSERT_EQ(list.result_int(), 200) << list.body();
  machinery::apis::meta::v1::APIGroupList groups;
  ASSERT_TRUE(machinery::reflect::FromJson(list.body(), &groups).ok()) << list.body();
  std::vector<std::string> names;
  for (const auto& g : groups.Groups) names.push_back(g.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"apiregistration.cvz.internal", "apps", "batch"}));
  EXPECT_NE(list.body().find(R"("kind":"APIGroupList","apiVersion":"v1")"), std::string::npos) << list.body();
  // The path with the trailing slash must give the same merged list and not fall through to the
  // delegate.
  EXPECT_EQ(Get("/apis/").body(), list.body());
  EXPECT_EQ(Get("/apis/wardle.example").body(), "core /apis/wardle.example");
  EXPECT_EQ(Get("/apis/wardle.example/v1alpha1/flunders").body(), "core /apis/wardle.example/v1alpha1/flunders")
      << "no route for an unavailable version: the server behind answers";

  // Deleting removes the route and the group from the list; the group path
  // stays ours but, with no object left, falls through.
  ASSERT_FALSE(apis.Delete("v1.batch", nullptr));
  ASSERT_TRUE(wait::PollImmediate(std::chrono::milliseconds(20), std::chrono::seconds(60), [&]() -> wait::ConditionResult {
                return {Get("/apis").body().find("\"batch\"") == std::string::npos, {}};
              }).ok());
  EXPECT_EQ(Get("/apis/batch").body(), "core /apis/batch");
}

TEST_F(AggregatorTest, ProxiesToTheRemoteServiceAsTheUser) {
  // Never stored, so no controller touches the route.
  aggregator_->AddAPIService(Remote(service_ca_.pem));

  // The client tries to pass itself off as another user, with header names in mixed case. None of
  // these values may reach the service. The query arrives there sorted by key: "b=2&a=1" becomes
  // "a=1&b=2".
  auto res = Get("/apis/wardle.example/v1alpha1/flunders?b=2&a=1",
                 {{"X-Remote-User", "mallory"}, {"x-remote-extra-scopes", "all"}, {"X-Remote-Group", "admins"}});
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.body(), "remote /apis/wardle.example/v1alpha1/flunders?a=1&b=2");
  EXPECT_EQ(res.count("Access-Control-Allow-Origin"), 0u);
  {
    http::Request h;
    std::vector<std::string> cns;
    {
      // Copied under the lock and judged after it is released.
      base::MutexLock l(seen_->mu);
      h = seen_->req;
      cns = seen_->client_cns;
    }
    EXPECT_EQ(h.count(bh::field::authorization), 0u) << "the caller's credentials stay here";
    EXPECT_EQ(h["X-Remote-User"], "system:apiserver");
    std::vector<std::string> groups;
    // A header may occur several times. Collecting all its values shows that "admins" was not
    // merely joined by the right group but removed.
    for (auto [it, end] = h.equal_range("X-Remote-Group"); it != end; ++it) groups.emplace_back(it->value());
    EXPECT_EQ(groups, (std::vector<std::string>{"system:masters"}));
    EXPECT_EQ(h.count("X-Remote-Extra-Scopes"), 0u);
    EXPECT_EQ(cns, (std::vector<std::string>{"aggregator-proxy"}));
  }

  // An upgrade is joined through to the remote service, with the user.
  EXPECT_EQ(Upgrade("/apis/wardle.example/v1alpha1/echo"), "ping as system:apiserver");
}

// Requests time out within seconds here.
class AggregatorDeadlineTest : public AggregatorTest {
 protected:
  // Set in the constructor because SetUp starts the server with this value.
  AggregatorDeadlineTest() { request_timeout_ = std::chrono::seconds(1); }
};

// A remote service that never answers is let go at the request's deadline,
// though the client keeps its connection: the proxy's wait holds no thread
// past it.
TEST_F(AggregatorDeadlineTest, AServiceThatNeverAnswersIsLetGoAtTheRequestsDeadline) {
  aggregator_->AddAPIService(Remote(service_ca_.pem));
  // Kept while the backend is watched: its connection stays open.
  http::Client c({.tls = http::TlsFiles{.trusted_ca_pem = service_ca_.pem}});
  // Built by hand and not through Get, whose client would be gone on return. With c still alive, a
  // dropped backend connection cannot be the result of the client leaving.
  http::Request req{bh::verb::get, "/apis/wardle.example/v1alpha1/hold", 11};
  req.set(bh::field::authorization, std::string("Bearer ") + kToken);
  auto res = c.Do(url_ + "/apis/wardle.example/v1alpha1/hold", std::move(req));
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  // The backend sends nothing on this path, so the 504 is the aggregator's own answer.
  EXPECT_EQ(res->result_int(), 504) << res->body();
  base::MutexLock l(seen_->mu);
  EXPECT_EQ(seen_->held, 1);
  // The 504 can reach the client before the backend notices that its connection is gone, so the
  // count is waited for and not read once.
  EXPECT_TRUE(seen_->cv.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(seen_->mu) { return seen_->let_go == 1; }))
      << "the proxy still waits on the service after the request's deadline";
}

TEST_F(AggregatorTest, AnUpgradeFollowsTheRemoteServicesRedirect) {
  aggregator_->AddAPIService(Remote(service_ca_.pem));
  // Upgrade returns the head of any answer that is no 101. Getting the echoed text means the
  // redirect was followed inside the aggregator and not passed on.
  EXPECT_EQ(Upgrade("/apis/wardle.example/v1alpha1/moved"), "ping as system:apiserver");
}

TEST_F(AggregatorTest, AServiceThatCannotBeResolvedIsAMissingRoute) {
  auto s = Remote(service_ca_.pem);
  // This name makes FixedResolver fail with NotFound, so no connection is attempted. The client
  // sees a 500 that carries the resolver's text.
  s.Spec.Service->Name = "gone";
  aggregator_->AddAPIService(s);
  auto res = Get("/apis/wardle.example/v1alpha1/flunders");
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "missing route (no service \"gone\")\n");
}

TEST_F(AggregatorTest, OpenAPIJoinsOwnGroupAndTheRemoteGroupVersionOnly) {
  auto first = Get("/swagger.json");
  ASSERT_EQ(first.result_int(), 200) << first.body();
  EXPECT_NE(first.body().find("listAPIServices"), std::string::npos) << first.body();
  EXPECT_EQ(first.body().find("getCode"), std::string::npos) << first.body();

  aggregator_->AddAPIService(Remote(service_ca_.pem));
  // The remote document is fetched apart from the request that asks for the aggregate, so it may
  // be missing from the first answers.
  ASSERT_TRUE(wait::PollImmediate(std::chrono::milliseconds(20), std::chrono::seconds(60), [&]() -> wait::ConditionResult {
                return {Get("/swagger.json").body().find("listFlunders") != std::string::npos, {}};
              }).ok());
  const std::string doc = aggregator_->OpenAPIDocument();
  EXPECT_NE(doc.find("listAPIServices"), std::string::npos) << doc;
  EXPECT_NE(doc.find("listCoreV1Namespace"), std::string::npos) << "the server behind it joins whole: " << doc;
  EXPECT_EQ(doc.find("notOurs"), std::string::npos) << "paths outside the remote group stay out: " << doc;
  EXPECT_EQ(doc.find("otherVersion"), std::string::npos)
      << "another version of the group is another service's: " << doc;
  {
    base::MutexLock l(seen_->mu);
    // Still the last request the backend saw: once a document has been taken, the later requests
    // for the aggregate do not fetch it again.
    EXPECT_EQ(seen_->req.target(), "/swagger.json");
    EXPECT_EQ(seen_->req["X-Remote-User"], "system:apiserver") << "fetched as the user who asked";
  }

  // Removal is checked without polling, as the service's part must be gone when the call returns.
  aggregator_->RemoveAPIService("v1alpha1.wardle.example");
  EXPECT_EQ(aggregator_->OpenAPIDocument().find("listFlunders"), std::string::npos);
}

TEST_F(AggregatorTest, OpenAPIRequestsNeverWaitForARemoteServiceAndLargeDocumentsStayOut) {
  {
    base::MutexLock l(seen_->mu);
    // Set before the service is added, so that the first fetch already finds the hold in place.
    seen_->hold_document = true;
  }
  aggregator_->AddAPIService(Remote(service_ca_.pem));
  // Requests for the aggregate are what start a fetch; this one answers 200 although the fetch it
  // sets off is going to hang.
  EXPECT_EQ(Get("/swagger.json").result_int(), 200);
  {
    base::MutexLock l(seen_->mu);
    seen_->cv.Wait(l, [&]() REQUIRES(seen_->mu) { return seen_->document_asks > 0; });
  }
  // The remote service holds its answer; the document is served meanwhile.
  auto meanwhile = Get("/swagger.json");
  EXPECT_EQ(meanwhile.result_int(), 200);
  EXPECT_EQ(meanwhile.body().find("listFlunders"), std::string::npos);
  {
    base::MutexLock l(seen_->mu);
    // Two requests have been served by now but the backend was asked once: a load in progress is
    // not started a second time.
    EXPECT_EQ(seen_->document_asks, 1) << "one fetch at a time";
    // Both flags change under one lock, so the held handler wakes to find the large answer chosen
    // and cannot send the ordinary one.
    seen_->large_document = true;
    seen_->hold_document = false;
    seen_->cv.NotifyAll();
  }
  // Too large: not taken, and asked for again. Fetches run one after the
  // other, so the third ask means the second answer was judged.
  for (int asks = 2; asks <= 3; ++asks) {
    // Each request may start the next fetch, so requests are repeated until the count is reached.
    // The lock is taken after Get returns and released before the next one, since the backend's
    // handler needs it to record a request.
    for (;;) {
      EXPECT_EQ(Get("/swagger.json").result_int(), 200);
      base::MutexLock l(seen_->mu);
      if (seen_->cv.WaitFor(l, std::chrono::milliseconds(50), [&]() REQUIRES(seen_->mu) { return seen_->document_asks >= asks; })) break;
    }
  }
  EXPECT_EQ(aggregator_->OpenAPIDocument().find("bigFlunders"), std::string::npos);
}

// Every walk over a document recurses: one nested deeper than the limit is
// refused like a broken one, and the served document goes on without it.
TEST_F(AggregatorTest, OpenAPIOfARemoteServiceNestedTooDeepStaysOut) {
  {
    base::MutexLock l(seen_->mu);
    seen_->deep_document = true;
  }
  aggregator_->AddAPIService(Remote(service_ca_.pem));
  // Fetches run one after the other, so the second ask means the first
  // answer was judged (refused); a taken document is asked for no more.
  for (;;) {
    auto doc = Get("/swagger.json");
    EXPECT_EQ(doc.result_int(), 200);
    // Checked on each served answer, so a document taken even for a moment would be caught.
    ASSERT_EQ(doc.body().find("deepFlunders"), std::string::npos);
    base::MutexLock l(seen_->mu);
    if (seen_->cv.WaitFor(l, std::chrono::milliseconds(50), [&]() REQUIRES(seen_->mu) { return seen_->document_asks >= 2; })) break;
  }
  EXPECT_EQ(aggregator_->OpenAPIDocument().find("deepFlunders"), std::string::npos);
}

// A document whose members are not of the types a document's are is
// refused like one that cannot be read, and asked for again; a sound one
// is then taken.
TEST_F(AggregatorTest, OpenAPIOfARemoteServiceOfTheWrongShapeStaysOut) {
  // A sound path put into four of the odd documents. If one were accepted in part, oddFlunders
  // would show up in the aggregate and give it away.
  const std::string flunders = R"("/apis/wardle.example/v1alpha1/flunders":{"get":{"operationId":"oddFlunders"}})";
  // One wrong type each: a number as a path item, an array for paths, a string as a definition, a
  // number for swagger, and a number among the schemes.
  const std::vector<std::string> odd = {
      R"({"swagger":"2.0","paths":{)" + flunders + R"(,"/apis/wardle.example/v1alpha1/oddities":5}})",
      R"({"swagger":"2.0","paths":[{"get":{"operationId":"oddFlunders"}}]})",
      R"({"swagger":"2.0","paths":{)" + flunders + R"(},"definitions":{"Flunder":"string"}})",
      R"({"swagger":2,"paths":{)" + flunders + "}}",
      R"({"swagger":"2.0","schemes":["https",443],"paths":{)" + flunders + "}}",
  };
  {
    base::MutexLock l(seen_->mu);
    seen_->documents = odd;
    // The sixth document is sound. Its "x-note":5 sits beside the paths as a vendor extension, so
    // a number is no fault there although it is under "oddities".
    seen_->documents.push_back(R"({"swagger":"2.0","paths":{)" + flunders + R"(,"x-note":5}})");
  }
  aggregator_->AddAPIService(Remote(service_ca_.pem));
  // Loads run one after the other, and a taken document is asked for no
  // more: the sound one is reached only through a refusal of each odd one.
  ASSERT_TRUE(wait::PollImmediate(std::chrono::milliseconds(20), std::chrono::seconds(60), [&]() -> wait::ConditionResult {
                auto doc = Get("/swagger.json");
                // An error returned from the condition ends the poll at once, so a failure is
                // reported without waiting out the 60 seconds.
                if (doc.result_int() != 200) return {false, base::Internal("document answered " + doc.body())};
                if (doc.body().find("oddFlunders") == std::string::npos) return {false, {}};
                base::MutexLock l(seen_->mu);
                // The operation is visible, so some document was taken. With five odd ones, a
                // count of 5 or less means one of them was, and the message quotes the one last
                // asked for; 6 means the sound one was reached.
                if (seen_->document_asks <= static_cast<int>(odd.size())) {
                  return {false, base::Internal("taken: " + odd[seen_->document_asks - 1])};
                }
                return {true, {}};
              }).ok());
  // Occurs only in the first odd document, so it shows that no part of that one stayed behind.
  EXPECT_EQ(aggregator_->OpenAPIDocument().find("oddities"), std::string::npos);
}

TEST_F(AggregatorTest, OpenAPIOfARemoteServiceIsAskedTenTimesThenGivenUp) {
  {
    base::MutexLock l(seen_->mu);
    seen_->missing_document = true;
  }
  aggregator_->AddAPIService(Remote(service_ca_.pem));
  // Each round keeps asking for the aggregate until the backend has seen that many fetches. Every
  // one of those answers must be 200, whatever the remote service does.
  for (int asks = 1; asks <= 10; ++asks) {
    for (;;) {
      EXPECT_EQ(Get("/swagger.json").result_int(), 200);
      base::MutexLock l(seen_->mu);
      if (seen_->cv.WaitFor(l, std::chrono::milliseconds(50), [&]() REQUIRES(seen_->mu) { return seen_->document_asks >= asks; })) break;
    }
  }
  // The document would now load; a second service's load proves a later
  // round ran, and the given-up one was not part of it.
  {
    base::MutexLock l(seen_->mu);
    seen_->missing_document = false;
  }
  // Resolves below "/zeta", where the backend answers without counting, so the final count of ten
  // speaks for the first service alone.
  auto zeta = MakeAPIService("zeta.example", "v1", 100, 10, "wardle/zeta");
  zeta.Spec.InsecureSkipTLSVerify = false;
  zeta.Spec.CABundle = machinery::reflect::Bytes(service_ca_.pem);
  aggregator_->AddAPIService(zeta);
  ASSERT_TRUE(wait::PollImmediate(std::chrono::milliseconds(20), std::chrono::seconds(60), [&]() -> wait::ConditionResult {
                return {Get("/swagger.json").body().find("listZeta") != std::string::npos, {}};
              }).ok());
  EXPECT_EQ(aggregator_->OpenAPIDocument().find("listFlunders"), std::string::npos);
  base::MutexLock l(seen_->mu);
  // Still ten although the document could be had again and further rounds have run.
  EXPECT_EQ(seen_->document_asks, 10);
}

TEST_F(AggregatorTest, RefusesARemoteServiceItsBundleDoesNotVouchFor) {
  Authority other = Authority::New("other-ca");
  // The backend's certificate comes from service-ca, which this bundle does not contain, so the
  // TLS handshake fails and no request is sent.
  aggregator_->AddAPIService(Remote(other.pem));
  auto res = Get("/apis/wardle.example/v1alpha1/flunders");
  EXPECT_EQ(res.result_int(), 503) << res.body();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(res.body().rfind("Error: '", 0), 0u) << res.body();
  EXPECT_NE(res.body().find("Trying to reach: '" + backend_url_ + "/apis/wardle.example/v1alpha1/flunders'"),
            std::string::npos)
      << res.body();

  // Refreshing the same name with the right bundle takes effect at once.
  aggregator_->AddAPIService(Remote(service_ca_.pem));
  EXPECT_EQ(Get("/apis/wardle.example/v1alpha1/flunders").result_int(), 200);
}

// Remote services are dialled with the configured transport's dial function
// (the node tunnels): the resolved address is one nothing listens on, and
// every connection goes to the backend through the dial.
class AggregatorTunnelTest : public AggregatorTest {
 protected:
  AggregatorTunnelTest() {
    // Reaching the backend at all is then proof that the dial function was used.
    service_url_ = "https://127.0.0.2:1";
    // Runs on the aggregator's threads, hence the lock around the record. backend_url_ is read at
    // each call because the backend has not started when this constructor runs.
    proxy_transport_.dial = [this](const std::string& host, const std::string& port,
                                   std::stop_token) -> base::Result<base::UniqueFd> {
      {
        base::MutexLock l(dialed_mu_);
        dialed_.push_back(host + ":" + port);
      }
      const int backend_port = std::stoi(backend_url_.substr(backend_url_.rfind(':') + 1));
      base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(backend_port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return base::Unavailable("no tunnel");
      return fd;
    };
  }
  std::vector<std::string> Dialed() {
    base::MutexLock l(dialed_mu_);
    return dialed_;
  }

  base::Mutex dialed_mu_;
  std::vector<std::string> dialed_ GUARDED_BY(dialed_mu_);
};

// A client made elsewhere in the process for the same TLS settings but
// dialling directly is not the one the tunnelled aggregator uses.
TEST_F(AggregatorTunnelTest, RemoteServicesAreDialledThroughTheConfiguredTransport) {
  // Same certificate pair and same APIService, but default connection settings in place of the
  // dialling ones. It stays alive through the test, so a client shared on TLS settings alone would
  // be picked up and would miss the tunnel.
  ProxyHandler direct(nullptr, nullptr, proxy_cert_, proxy_key_, {}, nullptr);
  direct.UpdateAPIService(Remote(service_ca_.pem));
  ASSERT_NE(direct.HandlingInfo()->client, nullptr);

  aggregator_->AddAPIService(Remote(service_ca_.pem));
  auto res = Get("/apis/wardle.example/v1alpha1/flunders");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.body(), "remote /apis/wardle.example/v1alpha1/flunders?");
  ASSERT_FALSE(Dialed().empty());

  // A refresh of the APIService still dials through the transport.
  aggregator_->AddAPIService(Remote(service_ca_.pem));
  res = Get("/apis/wardle.example/v1alpha1/flunders?again=1");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  // The dial function gets the resolved address and not the backend's, for the first request and
  // for the one after the refresh.
  for (const auto& d : Dialed()) EXPECT_EQ(d, "127.0.0.2:1");

  // So is an upgrade, which dials the service itself.
  const size_t before = Dialed().size();
  EXPECT_EQ(Upgrade("/apis/wardle.example/v1alpha1/echo"), "ping as system:apiserver");
  EXPECT_GT(Dialed().size(), before);
}

TEST_F(AggregatorTest, LocalLegacyVersionGoesToTheServerBehind) {
  // An empty group gives the name "v1." and the path "/api". With no service named, requests go to
  // the delegate.
  auto legacy = MakeAPIService("", "v1", 18000, 1);
  aggregator_->AddAPIService(legacy);
  EXPECT_EQ(Get("/api/v1/namespaces").body(), "core /api/v1/namespaces");
  EXPECT_EQ(Get("/apis/").result_int(), 200);
  // The answer is the same with and without the route: a local version is handed to the delegate,
  // and an unknown path falls through to it.
  aggregator_->RemoveAPIService("v1.");
  EXPECT_EQ(Get("/api/v1/namespaces").body(), "core /api/v1/namespaces") << "unregistered paths fall through";
}

TEST_F(AggregatorTest, ListedPathsNameEachRouteOnceAndAGroupOutlivesItsVersions) {
  auto& mux = aggregator_->GenericAPIServer->Handler().NonRESTMux();
  auto listed = [&] {
    auto p = mux.ListedPaths();
    // Sorted so that two snapshots can be compared whatever order the path table lists them in.
    std::sort(p.begin(), p.end());
    return p;
  };
  // Counts and does not merely search, so a path registered twice shows as 2.
  auto has = [](const std::vector<std::string>& p, const std::string& s) { return std::count(p.begin(), p.end(), s); };
  const auto before = listed();
  EXPECT_EQ(has(before, "/apis"), 1);

  aggregator_->AddAPIService(MakeAPIService("", "v1", 18000, 1));
  aggregator_->AddAPIService(MakeAPIService("apps", "v1beta1", 17800, 1));
  aggregator_->AddAPIService(MakeAPIService("apps", "v1beta2", 17800, 2));
  auto after = listed();
  EXPECT_EQ(has(after, "/api"), 1);
  EXPECT_EQ(has(after, "/apis/apps"), 1) << "one group handler for both versions";
  EXPECT_EQ(has(after, "/apis/apps/v1beta1"), 1);
  EXPECT_EQ(has(after, "/apis/apps/v1beta2"), 1);
  EXPECT_EQ(has(after, "/apis/"), 0) << "the legacy version adds no group path";
  for (const auto& p : after) EXPECT_NE(p.back(), '/') << p;
  // The four are "/api", "/apis/apps", "/apis/apps/v1beta1" and "/apis/apps/v1beta2".
  EXPECT_EQ(after.size(), before.size() + 4);
  // The server behind answers the legacy paths below the prefix.
  EXPECT_EQ(Get("/api/v1/pods").body(), "core /api/v1/pods");

  // Adding a known name again only refreshes it.
  aggregator_->AddAPIService(MakeAPIService("apps", "v1beta1", 17800, 5));
  EXPECT_EQ(listed(), after);

  aggregator_->RemoveAPIService("v1beta1.apps");
  aggregator_->RemoveAPIService("v1beta2.apps");
  auto removed = listed();
  EXPECT_EQ(has(removed, "/apis/apps/v1beta1"), 0);
  EXPECT_EQ(has(removed, "/apis/apps/v1beta2"), 0);
  EXPECT_EQ(has(removed, "/apis/apps"), 1) << "the group path stays registered";
  EXPECT_EQ(Get("/apis/apps").body(), "core /apis/apps") << "with no object of the group it falls through";
  EXPECT_EQ(Get("/apis/apps/v1beta1/deployments").body(), "core /apis/apps/v1beta1/deployments");
}

}  // namespace
}  // namespace unicorv::aggregator::apiserver
