/*
 * Checks ProxyHandler from the client's side, over connections to test servers. The front server
 * passes a request to the handler, FakeRedirector picks a location by object name, and the handler
 * forwards to Backend, which echoes the path and query it received. Comparing that echo with the
 * request shows how path, slashes and parameters were combined. Other tests capture the log or
 * swap the fixture's Mapper to reach the failure branches, and JoinLocationPath is also tested
 * directly.
 */
#include "server/endpoints/handlers/proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/net/http.h"
#include "server/endpoints/request/requestinfo.h"
#include "server/endpoints/testing/pods.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace http = base::http;
namespace bh = http::bh;
using http::testing::RawConn;
using http::testing::TestServer;

// Gives every request the context the filter chain would: its request info.
class InfoMapper final : public request::RequestContextMapper {
 public:
  // A request whose info cannot be parsed yields no context, which the handler reports as a 500. A
  // path such as "/healthz" still gets its info and is turned away later, as not being a resource
  // request, with a 404.
  std::optional<request::Context> Get(const http::ServerRequest& req) const override {
    auto info = std::make_shared<request::RequestInfo>();
    if (!request::RequestInfoFactory{}.NewRequestInfo(req, *info).ok()) return std::nullopt;
    return request::WithRequestInfo(request::Context(), info);
  }
  // ServeHTTP calls Get and not Update, so there is nothing to store.
  base::Status Update(const http::ServerRequest&, request::Context) override { return base::OkStatus(); }
};

// Gives every request the one context it was made with (none: no context).
class ContextMapper final : public request::RequestContextMapper {
 public:
  // The two failure cases differ here: nullopt stops ServeHTTP at its first check, while a
  // default-made Context passes that one and fails at the second because it carries no request
  // info.
  explicit ContextMapper(std::optional<request::Context> ctx) : ctx_(std::move(ctx)) {}
  std::optional<request::Context> Get(const http::ServerRequest&) const override { return ctx_; }
  base::Status Update(const http::ServerRequest&, request::Context) override { return base::OkStatus(); }

 private:
  std::optional<request::Context> ctx_;
};

// A location's own round tripper; the default client does the sending.
class AgentTransport final : public machinery::util::net::RoundTripper {
 public:
  // Fails if it is ever used to send, so a 200 through "agentpods" shows that the request went out
  // another way.
  base::Result<machinery::util::net::Response> RoundTrip(machinery::util::net::Request&) override {
    return base::Unimplemented("not used");
  }
};

// Places every pod at the backend under `path` with `query`, reached with
// `transport` when given; "gone" has no location, "busy" fails with a status
// error and "broken" with a plain one.
class FakeRedirector final : public registry::rest::Storage, public registry::rest::Redirector {
 public:
  FakeRedirector(std::string host, std::string path, std::string query,
                 std::shared_ptr<machinery::util::net::RoundTripper> transport = nullptr)
      : host_(std::move(host)), path_(std::move(path)), query_(std::move(query)), transport_(std::move(transport)) {}
  // The proxy route makes no new objects, so null is never looked at.
  registry::rest::ObjectPtr New() const override { return nullptr; }
  std::pair<registry::rest::Location, registry::rest::Error> ResourceLocation(const registry::rest::Context&,
                                                                              const std::string& id) const override {
    registry::rest::Location loc;
    // An empty host without an error is how a Redirector says that there is no location; the
    // handler answers 404.
    if (id == "gone") return {loc, {}};
    if (id == "busy") {
      // This error carries its own status, so the client sees the 503 and not a general failure.
      return {loc, machinery::api::errors::ToError(machinery::api::errors::NewServiceUnavailable("agent busy"))};
    }
    if (id == "broken") return {loc, registry::rest::Error(base::Internal("no route to the agent"))};
    loc.url.host = host_;
    loc.url.path = path_;
    loc.url.raw_query = query_;
    // Null for resources built without a transport, in which case the handler logs no transport
    // name.
    loc.transport = transport_;
    return {loc, {}};
  }

 private:
  std::string host_, path_, query_;
  std::shared_ptr<machinery::util::net::RoundTripper> transport_;
};

// Answers with what it was asked for; "/page" is HTML with a link into itself.
class Backend {
 public:
  Backend()
      : server_([](http::ServerRequest& r, http::ResponseWriter& w) {
          http::Response res{bh::status::ok, 11};
          // Tested on the path after joining, so a request for ".../pods/p/page" arrives as
          // "/base/page" and still matches.
          if (r.path.ends_with("/page")) {
            res.set(bh::field::content_type, "text/html");
            // The link is absolute on the backend, so unless it is rewritten a browser would
            // resolve it against the front server's root, outside the proxy path.
            res.body() = "<a href=\"/base/x\">x</a>";
          } else {
            // The "?" is written even when the query is empty, which is why a case without
            // parameters expects "/base/a?".
            res.body() = r.path + "?" + r.raw_query;
          }
          (void)w.Send(std::move(res));
        }) {}
  std::string addr() const { return server_.addr; }

 private:
  TestServer server_;
};

// Registers one resource per situation: "pods" has a location with its own query, "rootpods" a
// location path ending in a slash, "agentpods" a round tripper of its own, and "configmaps" a
// storage that is no Redirector. A resource left out of the map, such as "secrets", exercises the
// lookup failure.
class LegacyProxyTest : public ::testing::Test {
 protected:
  LegacyProxyTest() {
    // Must agree with the paths the tests request, since rewritten links are built from this
    // prefix and not from the request's path.
    handler_.Prefix = "/api/v1/proxy/";
    handler_.Storage["pods"] = std::make_shared<FakeRedirector>(backend_.addr(), "/base", "a=0&b=2");
    handler_.Storage["rootpods"] = std::make_shared<FakeRedirector>(backend_.addr(), "/base/", "");
    handler_.Storage["agentpods"] =
        std::make_shared<FakeRedirector>(backend_.addr(), "/base", "", std::make_shared<AgentTransport>());
    handler_.Storage["configmaps"] = testing::PodStorage();  // cannot redirect
    handler_.Serializer = testing::PodScope().Serializer;
    handler_.Mapper = std::make_shared<InfoMapper>();
  }

  // Sends the target exactly as given on a connection of its own and does not follow redirects, so
  // a 301 and its Location header can be checked. The close header ends the connection after the
  // one answer.
  bh::response<bh::string_body> Get(const std::string& target) {
    RawConn c(front_.addr);
    c.Write("GET " + target + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n");
    return c.Read();
  }

  // Declared first because the constructor body reads its address, and so that it outlives the
  // front server that forwards to it.
  Backend backend_;
  ProxyHandler handler_;
  // Declared last, so it is destroyed first: its callback uses handler_, which has to exist for as
  // long as requests may arrive.
  TestServer front_{[this](http::ServerRequest& r, http::ResponseWriter& w) { handler_.ServeHTTP(r, w); }};
};

TEST_F(LegacyProxyTest, Answers) {
  struct Case {
    std::string target;
    int code;
    std::string body;      // "" unchecked
    std::string location;  // "" unchecked
  };
  // For "pods/p/x?a=1" the location path "/base" and the remainder "x" give "/base/x", and the
  // location's a=0 comes before the request's a=1, then b=2. The 404 cases leave the handler at
  // different checks: no storage for "secrets", an empty host for "gone", too few parts for the
  // bare collection, and no resource request for "/healthz".
  const Case cases[] = {
      {"/api/v1/proxy/namespaces/ns/pods/p", 301, "", "/api/v1/proxy/namespaces/ns/pods/p/"},
      {"/api/v1/proxy/namespaces/ns/pods/p?q=1", 301, "", "/api/v1/proxy/namespaces/ns/pods/p/?q=1"},
      // The shared proxy keeps the request's trailing "/" on the location too.
      {"/api/v1/proxy/namespaces/ns/pods/p/", 200, "/base/?a=0&b=2", ""},
      {"/api/v1/proxy/namespaces/ns/pods/p/a/b/", 200, "/base/a/b/?a=0&b=2", ""},
      {"/api/v1/proxy/namespaces/ns/pods/p/a/b", 200, "/base/a/b?a=0&b=2", ""},
      {"/api/v1/proxy/namespaces/ns/rootpods/p/a", 200, "/base/a?", ""},
      {"/api/v1/proxy/namespaces/ns/pods/p/x?a=1", 200, "/base/x?a=0&a=1&b=2", ""},
      {"/api/v1/proxy/namespaces/ns/pods/p/x?c=3&a=1", 200, "/base/x?a=0&a=1&b=2&c=3", ""},
      {"/api/v1/proxy/namespaces/ns/configmaps/c/x", 405, "", ""},
      {"/api/v1/proxy/namespaces/ns/secrets/s/x", 404, "", ""},
      {"/api/v1/proxy/namespaces/ns/pods/gone/x", 404, "", ""},
      {"/api/v1/proxy/namespaces/ns/pods", 404, "", ""},
      {"/healthz", 404, "", ""},
      // A failed location keeps its own code; a plain failure is a 500.
      {"/api/v1/proxy/namespaces/ns/pods/busy/x", 503, "", ""},
      {"/api/v1/proxy/namespaces/ns/pods/broken/x", 500, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Get(c.target);
    EXPECT_EQ(res.result_int(), c.code);
    if (!c.body.empty()) EXPECT_EQ(res.body(), c.body);
    if (!c.location.empty()) EXPECT_EQ(std::string(res[bh::field::location]), c.location);
  }
}

// A forwarded request is logged with its URL when it begins and with the time
// it took, as a duration, when it ends.
TEST_F(LegacyProxyTest, LogsTheURLAndTheTimeTaken) {
  // Level 4 is enough for the begin and finish lines; the transport lines need 5.
  base::testing::ScopedVerbosity v(4);
  base::testing::LogCapture log;
  const std::string url = "/api/v1/proxy/namespaces/ns/pods/p/x?a=1";
  ASSERT_EQ(Get(url).result_int(), 200);
  EXPECT_TRUE(log.Has("Beginning proxy " + url + "..."));
  // The whole line has to match, with one number and one unit, such as "1.5ms". The question mark
  // of the URL is escaped because it is an operator in a regular expression.
  const std::regex finished(R"(Proxy /api/v1/proxy/namespaces/ns/pods/p/x\?a=1 finished [0-9][0-9.]*(ns|µs|ms|s)\.)");
  // The finish line is logged after the handler's Serve returns, which can be later than the
  // moment the client has read its answer, so the test waits for it.
  EXPECT_TRUE(log.WaitForMatch([&](const std::string& l) { return std::regex_match(l, finished); },
                               std::chrono::seconds(30)))
      << ::testing::PrintToString(log.Lines());
}

// At verbosity 5 the log says which round tripper a location brought and
// that the link-rewriting layer is made for the request.
TEST_F(LegacyProxyTest, LogsTheTransportAtVerbosityFive) {
  struct Case {
    std::string url;
    bool own_transport;
  };
  const Case cases[] = {
      {"/api/v1/proxy/namespaces/ns/pods/p/x?a=1", false},
      {"/api/v1/proxy/namespaces/ns/agentpods/p/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Verbosity and capture are made anew for each case, so lines from the previous request cannot
    // satisfy this one.
    base::testing::ScopedVerbosity v(5);
    base::testing::LogCapture log;
    ASSERT_EQ(Get(c.url).result_int(), 200);
    const auto lines = log.Lines();
    EXPECT_TRUE(log.Has("making a transport for proxy " + c.url + "...")) << ::testing::PrintToString(lines);
    const std::string prefix = "[" + c.url + "] using transport ";
    // Matches the start and end of the line because the logged type name is qualified with its
    // namespaces, which come before "AgentTransport".
    const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(prefix) && l.ends_with("AgentTransport...");
    });
    // Works in both directions: the name must appear for "agentpods" and must be absent for
    // "pods", whose location has no transport.
    EXPECT_EQ(named, c.own_transport) << ::testing::PrintToString(lines);
  }
}

// Without the context the filter chain gives a request, or without its
// request information, nothing can be looked up: a plain-text 500.
TEST_F(LegacyProxyTest, MissingContextOrRequestInfoIsAnInternalError) {
  struct Case {
    const char* name;
    std::shared_ptr<request::RequestContextMapper> mapper;
    std::string text;
  };
  const Case cases[] = {
      {"no context", std::make_shared<ContextMapper>(std::nullopt), "Error getting request context"},
      {"no request info", std::make_shared<ContextMapper>(request::Context()),
       "Error getting RequestInfo from context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The front server's callback uses the fixture's handler_, so the new mapper takes effect
    // without starting another server.
    handler_.Mapper = c.mapper;
    auto res = Get("/api/v1/proxy/namespaces/ns/pods/p/x");
    EXPECT_EQ(res.result_int(), 500);
    // Finding the text at position 0 is a prefix test, which leaves room for parameters such as a
    // charset after the media type.
    EXPECT_EQ(std::string(res[bh::field::content_type]).rfind("text/plain", 0), 0u);
    EXPECT_NE(res.body().find(c.text), std::string::npos) << res.body();
  }
}

// The error is built from the resource and the action "proxy", and both must reach the client in
// the encoded body along with the reason.
TEST_F(LegacyProxyTest, NotARedirectorNamesResourceAndAction) {
  auto res = Get("/api/v1/proxy/namespaces/ns/configmaps/c/x");
  EXPECT_EQ(res.result_int(), 405);
  EXPECT_NE(res.body().find("\"reason\":\"MethodNotAllowed\""), std::string::npos) << res.body();
  EXPECT_NE(res.body().find("proxy"), std::string::npos) << res.body();
  EXPECT_NE(res.body().find("configmaps"), std::string::npos) << res.body();
}

// The proxy path is put in front of the link and replaces nothing: "/base/x" keeps its "/base" and
// becomes "/api/v1/proxy/namespaces/ns/pods/p/base/x".
TEST_F(LegacyProxyTest, LinksAreRewrittenUnderTheObjectsProxyPath) {
  auto res = Get("/api/v1/proxy/namespaces/ns/pods/p/page");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "<a href=\"/api/v1/proxy/namespaces/ns/pods/p/base/x\">x</a>");
}

TEST(JoinLocationPath, OneSlashBetween) {
  struct Case {
    std::string path, remainder, want;
  };
  // Covers slashes on both sides, on one side and on neither, plus an empty string on either side.
  // An empty remainder adds no slash, and the one at the end of "a/b/" is kept.
  const Case cases[] = {
      {"/base", "", "/base"},        {"/base", "a/b/", "/base/a/b/"}, {"/base/", "a", "/base/a"},
      {"/base/", "/a", "/base/a"},   {"/base", "/a", "/base/a"},      {"", "a", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinLocationPath(c.path, c.remainder), c.want) << c.path << " + " << c.remainder;
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
