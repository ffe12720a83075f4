#include "server/util/proxy/upgradeaware.h"

#include <gtest/gtest.h>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/testing/log_capture.h"
#include "pkg/features/feature_gate.h"
#include "server/util/proxy/html.h"

namespace unicorv::server::util::proxy {
namespace {

namespace http = base::http;
namespace bh = http::bh;
using http::testing::RawConn;
using http::testing::TestServer;

class PlainResponder : public ErrorResponder {
 public:
  void Error(http::ResponseWriter& w, const base::Status& err) override {
    (void)w.Send(http::PlainError(err.code() == base::Code::kInvalidArgument ? 400 : 500, err.message()));
  }
};

// The backend: "/up" agrees to upgrade and echoes; "/refuse" and
// "/refuse-chunked" refuse; "/redirect" sends to /login, "/to-up" to /up,
// "/loop" to itself, "/to-ftp" to an ftp URL, "/no-location" nowhere;
// "/page..." answer HTML ("/page-moved" as a redirect to /login); anything
// else echoes what it was sent.
class Backend {
 public:
  Backend()
      : server_([this](http::ServerRequest& r, http::ResponseWriter& w) { Handle(r, w); }) {}
  std::string addr() const { return server_.addr; }
  std::string Seen() {
    base::MutexLock l(mu_);
    return seen_;
  }

 private:
  void Handle(http::ServerRequest& r, http::ResponseWriter& w) {
    std::string seen = std::string(r.msg.method_string()) + " " + r.path + "?" + r.raw_query;
    for (const char* f : {"Authorization", "Impersonate-User", "Impersonate-Group", "X-Forwarded-For",
                          "X-Forwarded-Uri", "X-Forwarded-Host", "X-Forwarded-Proto", "Upgrade", "Keep-Me",
                          "Drop-Me", "X-Relayed-For"}) {
      if (auto it = r.msg.find(f); it != r.msg.end()) seen += std::string("|") + f + "=" + std::string(it->value());
    }
    {
      base::MutexLock l(mu_);
      seen_ = seen;
    }
    if (r.path == "/up") {
      auto conn = w.Hijack();
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE((*conn)->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n").ok());
      char buf[256];
      for (;;) {
        auto n = (*conn)->Read(buf, sizeof(buf));
        if (!n.ok() || *n == 0) break;
        if (!(*conn)->Write(std::string_view(buf, *n)).ok()) break;
      }
      (*conn)->CloseWrite();
      return;
    }
    if (r.path == "/refuse") {
      (void)w.Send(http::PlainError(403, "no upgrade here"));
      return;
    }
    if (r.path == "/refuse-chunked") {
      (void)w.StartStream(403, {});
      (void)w.WriteChunk("no ");
      (void)w.WriteChunk("upgrade");
      return;
    }
    if (r.path.starts_with("/page")) {
      std::string page = "<a href=\"/static/app.js\">a</a><a href=\"http://other/x\">b</a><a href=\"rel\">c</a>"
                         "<a href=\"/api/v1/namespaces/ns/pods/p/proxy/done\">d</a>"
                         "<a href=\"/api/v1/namespaces/ns/pods/p/proxyless\">e</a>";
      http::Response res{bh::status::ok, 11};
      res.set(bh::field::content_type, "text/html; charset=utf-8");
      if (r.path == "/page-moved") {
        res.result(bh::status::found);
        res.set(bh::field::location, "/login");
      }
      if (r.path == "/page-gz") {
        res.set(bh::field::content_encoding, "gzip");
        page = *Gzip(page);
      } else if (r.path == "/page-deflate") {
        res.set(bh::field::content_encoding, "deflate");
      }
      res.body() = page;
      (void)w.Send(std::move(res));
      return;
    }
    http::Response res{bh::status::ok, 11};
    if (r.path == "/redirect") {
      res.result(bh::status::found);
      res.set(bh::field::location, "/login");
    }
    if (r.path == "/to-up") {
      res.result(bh::status::found);
      res.set(bh::field::location, "/up");
    }
    if (r.path == "/loop") {
      res.result(bh::status::found);
      res.set(bh::field::location, "/loop");
    }
    if (r.path == "/to-ftp") {
      res.result(bh::status::found);
      res.set(bh::field::location, "ftp://files.invalid/x");
    }
    if (r.path == "/no-location") res.result(bh::status::found);
    if (r.path == "/long-redirect") {  // fits its field only before the proxy path goes in front
      res.result(bh::status::found);
      res.set(bh::field::location, "/" + std::string(65520, 'l'));
    }
    res.set("Access-Control-Allow-Origin", "*");
    res.body() = seen + "|body=" + r.msg.body();
    (void)w.Send(std::move(res));
  }

  base::Mutex mu_;
  std::string seen_ GUARDED_BY(mu_);
  TestServer server_;
};

// The proxy: "/api/v1/namespaces/ns/pods/p/proxy/<rest>" goes to the
// backend's "/<rest>"; "/bare..." to the backend with an empty path;
// "/required/<rest>" only as an upgrade; "/relay/<rest>" naming "alice" as
// whom it is for, redirects followed.
// Switches the process gate "StreamingProxyRedirects" off for its life; made
// before the servers' threads start and undone after they stop.
class RedirectsGateOff {
 public:
  explicit RedirectsGateOff(bool off) : off_(off) {
    if (off_) EXPECT_TRUE(pkg::features::ProcessFeatureGate().Set("StreamingProxyRedirects=false").ok());
  }
  ~RedirectsGateOff() {
    if (off_) EXPECT_TRUE(pkg::features::ProcessFeatureGate().Set("StreamingProxyRedirects=true").ok());
  }

 private:
  const bool off_;
};

// A writer that can neither detach nor answer later: the proxy then makes
// its answer on the handler's thread.
class HandlerThreadWriter final : public http::ResponseWriter {
 public:
  explicit HandlerThreadWriter(http::ResponseWriter& w) : w_(w) {}
  base::Status Send(http::Response res) override { return w_.Send(std::move(res)); }
  base::Status StartStream(int status, bh::fields headers) override { return w_.StartStream(status, std::move(headers)); }
  base::Status WriteChunk(std::string_view data) override { return w_.WriteChunk(data); }
  bool Started() const override { return w_.Started(); }

 private:
  http::ResponseWriter& w_;
};

class ProxyTest : public ::testing::Test {
 protected:
  explicit ProxyTest(bool redirects_gate_off = false)
      : gate_(redirects_gate_off),
        proxy_([this](http::ServerRequest& r, http::ResponseWriter& w) {
          static constexpr std::string_view kPrefix = "/api/v1/namespaces/ns/pods/p/proxy";
          Location loc{.scheme = "http", .host = backend_.addr()};
          bool required = false, follow = false, handler_thread = false;
          std::string token, relayed_for;
          if (r.path.starts_with("/relay")) {
            loc.path = r.path.substr(6);
            relayed_for = "alice";
            follow = true;
          } else if (r.path.starts_with("/token")) {
            loc.path = r.path.substr(6);
            token = "proxy-token";
          } else if (r.path.starts_with("/follow")) {
            loc.path = r.path.substr(7);
            follow = true;
          } else if (r.path.starts_with(kPrefix)) {
            loc.path = r.path.substr(kPrefix.size());
          } else if (r.path.starts_with("/required")) {
            loc.path = r.path.substr(9);
            required = true;
          } else if (r.path.starts_with("/on-thread")) {
            loc.path = r.path.substr(10);
            handler_thread = true;
          } else if (r.path.starts_with("/unreachable")) {
            loc.host = "127.0.0.1:1";
            loc.path = "/x";
          }
          UpgradeAwareHandler h(loc, nullptr, responder_);
          h.upgrade_required = required;
          h.intercept_redirects = follow;
          h.bearer_token = token;
          h.relayed_for = relayed_for;
          if (handler_thread) {
            HandlerThreadWriter on_thread(w);
            return h.Serve(r, on_thread);
          }
          h.Serve(r, w);
        }) {}

  RedirectsGateOff gate_;
  Backend backend_;
  PlainResponder responder_;
  TestServer proxy_;
};

class ProxyWithRedirectsGateOffTest : public ProxyTest {
 protected:
  ProxyWithRedirectsGateOffTest() : ProxyTest(/*redirects_gate_off=*/true) {}
};

TEST_F(ProxyTest, UpgradeIsJoinedAfterThe101WithoutTheClientsCredentials) {
  RawConn c(proxy_.addr);
  c.Write("GET /api/v1/namespaces/ns/pods/p/proxy/up?q=1 HTTP/1.1\r\nHost: front\r\nConnection: Upgrade\r\n"
          "Upgrade: echo\r\nAuthorization: Bearer secret\r\nImpersonate-User: admin\r\nImpersonate-Group: g\r\n\r\n");
  auto head = c.Read(/*head=*/true);
  EXPECT_EQ(head.result_int(), 101);
  c.Write("ping");
  EXPECT_EQ(c.ReadSome(), "ping");
  EXPECT_EQ(backend_.Seen(), "GET /up?|X-Forwarded-For=127.0.0.1|Upgrade=echo");
}

// A client connection that takes nothing: reads end at once, writes fail.
class DeadClient final : public http::HijackedConn {
 public:
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  base::Status Write(std::string_view) override { return base::Unavailable("broken pipe"); }
  void SetReadTimeout(std::chrono::milliseconds) override {}
  void SetWriteTimeout(std::chrono::milliseconds) override {}
  void Close() override {}
  void CloseWrite() override {}
  const http::ConnInfo& Info() const override { return info_; }

 private:
  http::ConnInfo info_;
};

// A writer whose connection is taken over as a DeadClient.
class HijackedByDeadClient final : public http::ResponseWriter {
 public:
  base::Status Send(http::Response) override { return base::FailedPrecondition("answered on the connection"); }
  base::Status StartStream(int, bh::fields) override { return base::FailedPrecondition("answered on the connection"); }
  base::Status WriteChunk(std::string_view) override { return base::FailedPrecondition("no stream"); }
  bool Started() const override { return false; }
  base::Result<std::unique_ptr<http::HijackedConn>> Hijack() override {
    return std::unique_ptr<http::HijackedConn>(std::make_unique<DeadClient>());
  }
};

// The backend's 101 that cannot reach the client is an error the process
// hears of; the join still runs, and ends when both sides have.
TEST_F(ProxyTest, AnUpgradeAnswerTheClientCannotTakeIsReported) {
  http::Request msg{bh::verb::get, "/up", 11};
  msg.set(bh::field::host, "front");
  msg.set(bh::field::connection, "Upgrade");
  msg.set(bh::field::upgrade, "echo");
  auto r = http::MakeServerRequest(std::move(msg));
  ASSERT_TRUE(r.ok());
  HijackedByDeadClient w;
  base::testing::LogCapture log;
  UpgradeAwareHandler h(Location{.scheme = "http", .host = backend_.addr(), .path = "/up"}, nullptr, responder_);
  h.Serve(*r, w);
  bool reported = false;
  for (const auto& line : log.Lines()) {
    reported = reported || line.ends_with("] Error proxying response from backend to client: broken pipe");
  }
  EXPECT_TRUE(reported) << log.Lines().size();
}

TEST_F(ProxyTest, UpgradeFollowsTheBackendsRedirectOnlyWhenAsked) {
  {
    RawConn c(proxy_.addr);
    c.Write("POST /follow/to-up HTTP/1.1\r\nHost: front\r\nConnection: Upgrade\r\nUpgrade: echo\r\n"
            "Content-Length: 0\r\n\r\n");
    auto head = c.Read(/*head=*/true);
    EXPECT_EQ(head.result_int(), 101);
    c.Write("ping");
    EXPECT_EQ(c.ReadSome(), "ping");
    // The redirect is followed as GET, with the upgrade headers kept.
    EXPECT_EQ(backend_.Seen(), "GET /up?|X-Forwarded-For=127.0.0.1|Upgrade=echo");
  }
  RawConn c(proxy_.addr);
  c.Write("GET /api/v1/namespaces/ns/pods/p/proxy/to-up HTTP/1.1\r\nHost: front\r\nConnection: Upgrade\r\n"
          "Upgrade: echo\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 302);
  EXPECT_EQ(std::string(res[bh::field::location]), "/up");
}

// A redirect that cannot be followed is reported in the follower's words;
// only a failed dial says it was one.
TEST_F(ProxyTest, AnUnfollowableRedirectIsReportedAsSuch) {
  struct Case {
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"/follow/loop", "too many redirects (11)\n"},
      {"/follow/no-location", "302 response missing Location header\n"},
      {"/follow/to-ftp", "error dialing backend: redirect to an unsupported scheme ftp\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    RawConn c(proxy_.addr);
    c.Write(std::string("GET ") + tc.path + " HTTP/1.1\r\nHost: front\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), tc.body);
  }
}

TEST_F(ProxyWithRedirectsGateOffTest, UpgradePassesTheBackendsRedirectBackEvenWhenAsked) {
  RawConn c(proxy_.addr);
  c.Write("GET /follow/to-up HTTP/1.1\r\nHost: front\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 302);
  EXPECT_EQ(std::string(res[bh::field::location]), "/up");
}

TEST_F(ProxyTest, RefusedUpgradeIsPassedBackAndBothConnectionsClose) {
  for (const char* path : {"/refuse", "/refuse-chunked"}) {
    RawConn c(proxy_.addr);
    c.Write(std::string("GET /api/v1/namespaces/ns/pods/p/proxy") + path +
            " HTTP/1.1\r\nHost: front\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 403) << path;
    EXPECT_NE(res.body().find("no upgrade"), std::string::npos) << res.body();
    EXPECT_TRUE(c.ClosedByPeer()) << path;
  }
}

TEST_F(ProxyTest, PlainRequestsKeepTheirPathQueryAndBodyAndLoseCredentials) {
  http::Client client;
  http::Request req{bh::verb::post, "/", 11};
  req.set(bh::field::authorization, "Bearer secret");
  req.set("Impersonate-User", "admin");
  req.set(bh::field::connection, "Drop-Me");
  req.set("Drop-Me", "hop");
  req.set("Keep-Me", "yes");
  req.body() = "payload";
  auto res = client.Do(proxy_.Url("/api/v1/namespaces/ns/pods/p/proxy/x/?a=b"), std::move(req));
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body(),
            "POST /x/?a=b|X-Forwarded-For=127.0.0.1|X-Forwarded-Uri=/api/v1/namespaces/ns/pods/p/proxy/x/"
            "|X-Forwarded-Host=" + proxy_.addr + "|X-Forwarded-Proto=http|Keep-Me=yes|body=payload");
  EXPECT_EQ(res->find("Access-Control-Allow-Origin"), res->end());
}

// The proxy's own token reaches the backend in place of the client's, for
// plain requests and upgrades alike.
TEST_F(ProxyTest, TheProxysBearerTokenReplacesTheClients) {
  http::Client client;
  http::Request req{bh::verb::get, "/", 11};
  req.set(bh::field::authorization, "Bearer secret");
  auto res = client.Do(proxy_.Url("/token/x"), std::move(req));
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_NE(res->body().find("|Authorization=Bearer proxy-token|"), std::string::npos) << res->body();
  EXPECT_EQ(res->body().find("secret"), std::string::npos) << res->body();

  RawConn c(proxy_.addr);
  c.Write("GET /token/up HTTP/1.1\r\nHost: front\r\nConnection: Upgrade\r\nUpgrade: echo\r\n"
          "Authorization: Bearer secret\r\n\r\n");
  EXPECT_EQ(c.Read(/*head=*/true).result_int(), 101);
  EXPECT_EQ(backend_.Seen(), "GET /up?|Authorization=Bearer proxy-token|X-Forwarded-For=127.0.0.1|Upgrade=echo");
}

// Whom a relayed request is for is the proxy's word, never the client's:
// a client's own is dropped, and the proxy's goes with plain requests,
// upgrades and the redirects they follow.
TEST_F(ProxyTest, OnlyTheProxyNamesWhomARelayedRequestIsFor) {
  http::Client client;
  for (const char* path : {"/api/v1/namespaces/ns/pods/p/proxy/x", "/relay/x"}) {
    http::Request req{bh::verb::get, "/", 11};
    req.set("X-Relayed-For", "mallory");
    auto res = client.Do(proxy_.Url(path), std::move(req));
    ASSERT_TRUE(res.ok()) << res.status().ToString();
    EXPECT_EQ(res->body().find("mallory"), std::string::npos) << res->body();
    const bool relayed = std::string_view(path) == "/relay/x";
    EXPECT_EQ(res->body().find("|X-Relayed-For=alice|") != std::string::npos, relayed) << res->body();
  }
  RawConn c(proxy_.addr);
  c.Write("POST /relay/to-up HTTP/1.1\r\nHost: front\r\nConnection: Upgrade\r\nUpgrade: echo\r\n"
          "X-Relayed-For: mallory\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(c.Read(/*head=*/true).result_int(), 101);
  EXPECT_EQ(backend_.Seen(), "GET /up?|X-Forwarded-For=127.0.0.1|Upgrade=echo|X-Relayed-For=alice");
}

TEST_F(ProxyTest, RedirectsComeBackThroughTheProxyPath) {
  http::Client client;
  auto res = client.Do(proxy_.Url("/api/v1/namespaces/ns/pods/p/proxy/redirect"), http::Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->result_int(), 302);
  EXPECT_EQ((*res)[bh::field::location], "/api/v1/namespaces/ns/pods/p/proxy/login");
  // An HTML redirect: its Location is rewritten, its body passed as it came.
  auto moved = client.Do(proxy_.Url("/api/v1/namespaces/ns/pods/p/proxy/page-moved"), http::Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->result_int(), 302);
  EXPECT_EQ((*moved)[bh::field::location], "/api/v1/namespaces/ns/pods/p/proxy/login");
  EXPECT_EQ(moved->body().find("<a href=\"/static/app.js\">"), 0u) << moved->body();
}

TEST_F(ProxyTest, LinksInHtmlAnswersPointBackThroughTheProxy) {
  const std::string kPrefix = "/api/v1/namespaces/ns/pods/p/proxy";
  const std::string want = "<a href=\"" + kPrefix + "/static/app.js\">a</a><a href=\"http://other/x\">b</a>"
                           "<a href=\"rel\">c</a><a href=\"" + kPrefix + "/done\">d</a>"
                           // Only a whole path segment counts as already under the proxy path.
                           "<a href=\"" + kPrefix + "/api/v1/namespaces/ns/pods/p/proxyless\">e</a>";
  http::Client client;
  auto plain = client.Do(proxy_.Url(kPrefix + "/page"), http::Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->body(), want);
  auto gz = client.Do(proxy_.Url(kPrefix + "/page-gz"), http::Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ((*gz)[bh::field::content_encoding], "gzip");
  EXPECT_EQ(Gunzip(gz->body(), 1 << 20).value_or("?"), want);  // a whole gzip stream
  // An encoding that is not understood: passed on whole, links untouched.
  auto deflate = client.Do(proxy_.Url(kPrefix + "/page-deflate"), http::Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(deflate.ok());
  EXPECT_NE(deflate->body().find("<a href=\"/static/app.js\">"), std::string::npos) << deflate->body();
}

// Made on the handler's thread, an HTML answer to a GET is rewritten as on
// the loops, and a HEAD's head passes on: there is no body to rewrite (a
// gzip one would not unpack).
TEST_F(ProxyTest, HtmlAnswersMadeOnTheHandlersThread) {
  http::Client client;
  auto gz = client.Do(proxy_.Url("/on-thread/page-gz"), http::Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(gz->result_int(), 200);
  EXPECT_EQ((*gz)[bh::field::content_encoding], "gzip");
  EXPECT_NE(Gunzip(gz->body(), 1 << 20).value_or("?").find("<a href=\"/on-thread/static/app.js\">"),
            std::string::npos);
  for (const char* page : {"/page", "/page-gz"}) {
    SCOPED_TRACE(page);
    RawConn c(proxy_.addr);
    c.Write(std::string("HEAD /on-thread") + page + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = c.Read(/*head=*/true);
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head[bh::field::content_type], "text/html; charset=utf-8");
  }
}

TEST_F(ProxyTest, EmptyPathRedirectsUnreachableIs503AndUpgradeRequired) {
  http::Client client;
  auto bare = client.Do(proxy_.Url("/bare?a=1"), http::Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->result_int(), 301);
  EXPECT_EQ((*bare)[bh::field::location], "/bare/?a=1");
  // With its trailing slash the request reaches the backend's root.
  auto root = client.Do(proxy_.Url("/bare/?a=1"), http::Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->result_int(), 200);
  EXPECT_EQ(backend_.Seen().substr(0, 9), "GET /?a=1");

  auto gone = client.Do(proxy_.Url("/unreachable"), http::Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->result_int(), 503);
  EXPECT_NE(gone->body().find("Trying to reach: 'http://127.0.0.1:1/x'"), std::string::npos) << gone->body();

  auto plain = client.Do(proxy_.Url("/required/up"), http::Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->result_int(), 400);
  EXPECT_EQ(plain->body(), "Upgrade request required\n");
}

// The fields the proxy makes from the client's (X-Forwarded-For joined from
// the client's with its address, X-Forwarded-Uri from its path) too long
// for a field: the request is not sent, and answered as a backend that
// cannot be sent to, never with the throw out of the field's set (500).
TEST_F(ProxyTest, ForwardingFieldsTooLongToSendAreNotSent) {
  const std::string kPrefix = "/api/v1/namespaces/ns/pods/p/proxy";
  const std::string part(40000, 'f');  // each fits; two joined do not
  const std::string two = "X-Forwarded-For: " + part + "\r\nX-Forwarded-For: " + part + "\r\n";
  struct Case {
    std::string what, path, fields;
    bool upgrade;
  } cases[] = {
      {"X-Forwarded-For", kPrefix + "/x", two, false},
      {"X-Forwarded-For", kPrefix + "/up", two, true},
      {"X-Forwarded-For", "/relay/to-up", two, true},
      {"X-Forwarded-Uri", kPrefix + "/" + std::string(70000, 'u'), "", false},
  };
  for (const Case& c : cases) {
    RawConn conn(proxy_.addr);
    conn.Write("GET " + c.path + " HTTP/1.1\r\nHost: front\r\n" +
               (c.upgrade ? "Connection: Upgrade\r\nUpgrade: echo\r\n" : "") + c.fields + "\r\n");
    auto res = conn.Read();
    const std::string why = "error sending request: the " + c.what + " field is too long";
    // The plain request's answer is the unreachable backend's; the test's
    // responder answers every other error 500.
    EXPECT_EQ(res.result_int(), c.upgrade ? 500 : 503) << c.path.substr(0, 60);
    EXPECT_NE(res.body().find(why), std::string::npos) << res.body().substr(0, 200);
  }
  EXPECT_EQ(backend_.Seen(), "");
}

// A backend's redirect whose Location fits its field, but not once put under
// the proxy path: answered as a bad backend answer (502), never a throw out
// of the field's insert, and the proxy goes on.
TEST_F(ProxyTest, ABackendRedirectTooLongUnderTheProxyPathIs502) {
  http::Client client;
  auto res = client.Do(proxy_.Url("/api/v1/namespaces/ns/pods/p/proxy/long-redirect"), http::Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->result_int(), 502);
  EXPECT_NE(res->body().find("the Location field is too long"), std::string::npos) << res->body().substr(0, 200);
  auto next = client.Do(proxy_.Url("/api/v1/namespaces/ns/pods/p/proxy/redirect"), http::Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(next.ok()) << next.status().ToString();
  EXPECT_EQ(next->result_int(), 302);
}

// A backend that takes the connection and never answers the upgrade: the
// proxy waits for it no longer than its answer time-out (an error to the
// client), nor past the client's leaving; each way its handler returns.
TEST(UpgradeAnswerTest, ABackendThatNeverAnswersIsLetGo) {
  auto silent = http::Listen("127.0.0.1:0");  // the kernel accepts; nobody reads
  ASSERT_TRUE(silent.ok());
  std::string silent_addr = http::LocalAddress(*silent);
  PlainResponder responder;
  base::Mutex mu;
  base::CondVar cv;
  int returned = 0;
  TestServer proxy([&](http::ServerRequest& r, http::ResponseWriter& w) {
    UpgradeAwareHandler h(Location{.scheme = "http", .host = silent_addr, .path = "/x"}, nullptr, responder);
    h.intercept_redirects = r.path.starts_with("/follow");
    h.upgrade_answer_timeout = r.path.ends_with("/short") ? std::chrono::milliseconds(200) : std::chrono::hours(1);
    h.Serve(r, w);
    base::MutexLock l(mu);
    ++returned;
    cv.NotifyAll();
  });
  auto returned_past = [&](int n) {
    base::MutexLock l(mu);
    return cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu) { return returned > n; });
  };
  const char* upgrade = " HTTP/1.1\r\nHost: front\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
  // Closing the backend's listener resets what it never accepted: a
  // handler still waiting then returns, and the test ends.
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { ::close(fd); }
  } close_at_end{*silent};
  int n = 0;
  for (std::string prefix : {"/plain", "/follow"}) {
    SCOPED_TRACE(prefix);
    {
      RawConn c(proxy.addr);
      c.Write("GET " + prefix + "/short" + upgrade);
      ASSERT_TRUE(returned_past(n++)) << "the handler still waits on the backend";
      auto res = c.Read();
      EXPECT_EQ(res.result_int(), 500);  // the responder's code for Unavailable
      EXPECT_NE(res.body().find("error reading backend answer"), std::string::npos) << res.body();
    }
    {
      RawConn c(proxy.addr);
      c.Write("GET " + prefix + "/long" + upgrade);
      c.CloseWrite();
      ASSERT_TRUE(returned_past(n++)) << "the client left and the handler still waits on the backend";
    }
  }
}

// Once joined, the session runs on the connections' loops, throttled or
// not: the handler returns, and the bytes (in order) and the end still pass
// both ways.
TEST(JoinedUpgradeTest, TheHandlerReturnsWhileTheJoinedSessionGoesOn) {
  struct Case {
    const char* name;
    int64_t rate;
    size_t bytes;
  };
  for (const Case& tc : {Case{"unthrottled", 0, 4}, Case{"throttled", 64 << 10, 96 << 10}}) {
    SCOPED_TRACE(tc.name);
    Backend backend;
    PlainResponder responder;
    base::Mutex mu;
    base::CondVar cv;
    bool returned = false;
    TestServer proxy([&](http::ServerRequest& r, http::ResponseWriter& w) {
      UpgradeAwareHandler h(Location{.scheme = "http", .host = backend.addr(), .path = "/up"}, nullptr, responder);
      h.max_bytes_per_sec = tc.rate;
      h.Serve(r, w);
      base::MutexLock l(mu);
      returned = true;
      cv.NotifyAll();
    });
    RawConn c(proxy.addr);
    c.Write("GET /x HTTP/1.1\r\nHost: front\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
    EXPECT_EQ(c.Read(/*head=*/true).result_int(), 101);
    {
      base::MutexLock l(mu);
      EXPECT_TRUE(cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu) { return returned; }))
          << "the handler holds its thread for the joined session";
    }
    std::string sent;
    for (size_t i = 0; sent.size() < tc.bytes; ++i) sent += "ping" + std::to_string(i) + ",";
    sent.resize(tc.bytes);
    c.Write(sent);
    std::string echoed;
    while (echoed.size() < sent.size()) {
      std::string more = c.ReadSome();
      if (more.empty()) break;
      echoed += more;
    }
    EXPECT_EQ(echoed, sent);
    c.CloseWrite();
    EXPECT_EQ(c.ReadToEnd(), "");
  }
}

// A streamed answer goes on from the connections' loops too: the handler
// returns while the backend still sends, each part reaches the client as the
// backend sends it (not gathered until it goes on), and the client gets every
// chunk in order and the end.
TEST(ProxiedStreamTest, TheHandlerReturnsWhileTheStreamGoesOn) {
  base::Notification more;
  TestServer backend([&](http::ServerRequest&, http::ResponseWriter& w) {
    if (!w.StartStream(200, {}).ok()) return;
    (void)w.WriteChunk("one,");
    (void)more.WaitFor(std::chrono::seconds(60));
    (void)w.WriteChunk("two,");
    (void)w.WriteChunk("three");
  });
  PlainResponder responder;
  base::Notification returned;
  TestServer proxy([&](http::ServerRequest& r, http::ResponseWriter& w) {
    UpgradeAwareHandler h(Location{.scheme = "http", .host = backend.addr, .path = "/log"}, nullptr, responder);
    h.Serve(r, w);
    returned.Notify();
  });
  RawConn c(proxy.addr);
  c.Write("GET /log HTTP/1.1\r\nHost: front\r\n\r\n");
  EXPECT_TRUE(returned.WaitFor(std::chrono::seconds(30))) << "the handler holds its thread for the stream";
  // The wire form read raw: head, then chunks.
  std::string seen;
  auto read_until = [&](std::string_view want) {
    while (seen.find(want) == std::string::npos) {
      std::string got = c.ReadSome();
      if (got.empty()) return;
      seen += got;
    }
  };
  read_until("one,");
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200")) << seen;
  EXPECT_NE(seen.find("one,"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("two,"), std::string::npos) << "the first part was held until the backend went on";
  more.Notify();
  read_until("\r\n0\r\n\r\n");
  const size_t one = seen.find("one,"), two = seen.find("two,"), three = seen.find("three");
  EXPECT_TRUE(one < two && two < three && three != std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n0\r\n\r\n")) << seen;
}

}  // namespace
}  // namespace unicorv::server::util::proxy
