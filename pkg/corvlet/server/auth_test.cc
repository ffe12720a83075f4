/*
 * Checks the two halves of the server's access control apart. One test feeds methods and paths to
 * the attributes getter and compares the verb and subresource it derives. The other runs requests
 * through the whole filter with a stub authenticator and authorizer, and checks the status, the
 * exact body and whether the handler was reached.
 */
#include "pkg/corvlet/server/auth.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::server {
namespace {

namespace user = ::unicorv::server::authentication::user;

// Builds a server request without a connection; 11 is Beast's notation for HTTP/1.1.
base::http::ServerRequest Req(base::http::bh::verb v, const std::string& target) {
  auto r = base::http::MakeServerRequest(base::http::Request{v, target, 11});
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

// The near misses matter as much as the matches: "/statsx" and "/executive" must not be taken for
// "/stats/" and "/exec/", and "/containerLogs" must stay "proxy" rather than "log". A path equal
// to the prefix without its slash, such as "/stats" or "/logs", has to match.
TEST(CorvletNodeAttributes, VerbAndSubresourceTable) {
  using V = base::http::bh::verb;
  struct Case {
    V method;
    const char* path;
    const char* verb;
    const char* subresource;
  } cases[] = {
      {V::get, "/stats/summary", "get", "stats"},
      {V::get, "/stats", "get", "stats"},
      {V::get, "/statsx", "get", "proxy"},
      {V::post, "/exec/ns/pod/c", "create", "proxy"},
      // Opening a session needs "create" whatever the method.
      {V::get, "/exec/ns/pod/c", "create", "proxy"},
      {V::get, "/attach/ns/pod/c", "create", "proxy"},
      {V::get, "/portForward/ns/pod", "create", "proxy"},
      {V::get, "/run/ns/pod/c", "create", "proxy"},
      {V::get, "/executive", "get", "proxy"},
      {V::head, "/pods", "", "proxy"},
      {V::options, "/pods", "", "proxy"},
      {V::get, "/logs", "get", "log"},
      {V::get, "/logs/messages", "get", "log"},
      {V::get, "/containerLogs/ns/pod/c", "get", "proxy"},
      {V::get, "/metrics/cadvisor", "get", "metrics"},
      {V::get, "/spec/", "get", "spec"},
      {V::delete_, "/healthz", "delete", "proxy"},
      {V::put, "/pods", "update", "proxy"},
      {V::patch, "/pods", "patch", "proxy"},
  };
  NodeAuthorizerAttributesGetter g("node1");
  auto who = user::MakeInfo("alice", "", std::vector<std::string>{});
  for (const auto& c : cases) {
    auto a = g.GetRequestAttributes(who, Req(c.method, c.path));
    EXPECT_EQ(a->GetVerb(), c.verb) << c.path;
    EXPECT_EQ(a->GetSubresource(), c.subresource) << c.path;
    EXPECT_EQ(a->GetResource(), "nodes");
    EXPECT_EQ(a->GetName(), "node1");
    EXPECT_EQ(a->GetAPIVersion(), "v1");
    EXPECT_TRUE(a->IsResourceRequest());
  }
}

// An authenticator answering with what the request's "X-Who" header says.
authn::RequestPtr ByHeader() {
  // Gives the filter each outcome it tells apart: no header is not recognised, "broken" is a
  // failure, and any other value is a user of that name without groups.
  return std::make_shared<authn::RequestFunc>(
      [](const ::unicorv::server::endpoints::request::Context&, base::http::ServerRequest& r) {
        auto it = r.msg.find("X-Who");
        if (it == r.msg.end()) return authn::Response::NotRecognised();
        std::string who(it->value().data(), it->value().size());
        if (who == "broken") return authn::Response::Failed(base::Internal("bad credentials"));
        return authn::Response::Authenticated(user::MakeInfo(who, "", std::vector<std::string>{}));
      });
}

// The expected bodies also pin down what is not sent: the causes "bad credentials" and "down" and
// the denial's reason "no" appear in none of them. The refusals carry no final line feed, unlike
// the handler's own "ok\n", which shows that Answer has removed it.
TEST(CorvletAuthFilter, AnswersByWhoAsks) {
  auto auth = std::make_shared<CorvletAuth>();
  auth->authenticator = ByHeader();
  auth->attributes = std::make_shared<NodeAuthorizerAttributesGetter>("node1");
  auth->authorizer = authz::MakeAuthorizerFunc(
      [](const ::unicorv::server::endpoints::request::Context&, const authz::Attributes& a) {
        // The user "error" stands for an authorizer that cannot decide, which must give 500 and
        // not the 403 of a plain denial.
        if (a.GetUser()->GetName() == "error") return authz::Decision::Fail(base::Internal("down"));
        return a.GetUser()->GetName() == "admin" ? authz::Decision::Allow() : authz::Decision::Deny("no");
      });
  bool reached = false;
  auto h = WithAuth(auth, [&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    reached = true;
    (void)w.Send(base::http::PlainError(200, "ok"));
  });
  struct Case {
    const char* who;  // null: no credentials
    int status;
    std::string body;
  } cases[] = {
      {nullptr, 401, "Unauthorized"},
      {"broken", 401, "Unauthorized"},
      {"nobody", 403, "Forbidden (user=nobody, verb=get, resource=nodes, subresource=proxy)"},
      {"error", 500, "Authorization error (user=error, verb=get, resource=nodes, subresource=proxy)"},
      {"admin", 200, "ok\n"},
  };
  for (const auto& c : cases) {
    // Reset for each case, or the flag could carry over from an earlier admitted request.
    reached = false;
    auto r = Req(base::http::bh::verb::get, "/pods");
    if (c.who) r.msg.set("X-Who", c.who);
    base::http::ResponseRecorder w;
    h(r, w);
    EXPECT_EQ(w.status, c.status) << (c.who ? c.who : "none");
    EXPECT_EQ(w.ToResponse().body(), c.body);
    // The handler must run for the admitted request and for none of the refused ones; a right
    // status alone would not show that.
    EXPECT_EQ(reached, c.status == 200);
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::server
