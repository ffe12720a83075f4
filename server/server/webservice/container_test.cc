/*
 * Checks template matching on its own and then the container as a whole: the choice of a route,
 * the error codes, changes at run time and claims. The container tests mostly build services whose
 * handlers send a known text, run a request through Dispatch or DispatchIfClaimed into a
 * ResponseRecorder, and read the body or status to tell which route answered.
 */
#include "server/server/webservice/container.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/http/http.h"

namespace unicorv::server::server::webservice {
namespace {

namespace http = base::http;

// One map serves several calls, and each successful match replaces it whole. A null map asks only
// whether the path matches.
TEST(MatchTemplate, SegmentsParametersAndTail) {
  PathParams p;
  EXPECT_TRUE(MatchTemplate("/api/v1/namespaces/{namespace}/pods/{name}", "/api/v1/namespaces/ns/pods/p", &p));
  EXPECT_EQ(p["namespace"], "ns");
  EXPECT_EQ(p["name"], "p");
  EXPECT_FALSE(MatchTemplate("/api/v1/pods", "/api/v1/pods/x", nullptr));
  EXPECT_FALSE(MatchTemplate("/api/v1/pods/{name}", "/api/v1/pods", nullptr));
  EXPECT_TRUE(MatchTemplate("/api/v1/proxy/{path:*}", "/api/v1/proxy/a/b/c", &p));
  EXPECT_EQ(p["path"], "a/b/c");
  EXPECT_TRUE(MatchTemplate("/version", "/version/", nullptr));
  // A tail may take no segment: the path has just the three segments that stand before the tail,
  // and "path" is still set, to an empty text.
  EXPECT_TRUE(MatchTemplate("/api/v1/proxy/{path:*}", "/api/v1/proxy", &p));
  EXPECT_EQ(p["path"], "");
  // The parameter takes "v1", but the literal after it differs, so the whole match fails.
  EXPECT_FALSE(MatchTemplate("/api/{v}/pods", "/api/v1/nodes", &p));
  EXPECT_TRUE(MatchTemplate("/api/{v}/pods", "//api//v2/pods", &p));
  // Comparing the whole map also shows that "path" from the earlier match is gone and that doubled
  // slashes add no segment.
  EXPECT_EQ(p, (PathParams{{"v", "v2"}}));
  EXPECT_FALSE(MatchTemplate("/api/v1", "/api/v1/pods", nullptr));
}

TEST(Container, PicksTheRouteOrReportsWhySelectionFailed) {
  Container c;
  auto ws = std::make_shared<WebService>("/api");
  ws->Add({.method = "GET",
           .path = "/v1/{name}",
           .handler = [](http::ServerRequest&, http::ResponseWriter& w, const PathParams& p) {
             http::Response res{http::bh::status::ok, 11};
             res.body() = p.at("name");
             (void)w.Send(std::move(res));
           },
           .produces = {"application/json"}});
  c.Add(ws);
  std::vector<int> errors;
  // Set after the service was added; the next request sees it because setting it publishes a new
  // table.
  c.ServiceErrorHandler([&](int code, const std::string&, http::ServerRequest&, http::ResponseWriter& w) {
    errors.push_back(code);
    (void)w.Send(http::PlainError(code, "x"));
  });
  auto run = [&](http::bh::verb m, std::string target, std::string accept = "") {
    auto r = http::MakeServerRequest(http::Request{m, target, 11});
    if (!accept.empty()) r->msg.set(http::bh::field::accept, accept);
    http::ResponseRecorder rec;
    c.Dispatch(*r, rec);
    return rec;
  };
  EXPECT_EQ(run(http::bh::verb::get, "/api/v1/pods").body, "pods");
  EXPECT_EQ(run(http::bh::verb::get, "/api/v1/pods", "application/*").status, 200);
  // The root "/api" fits, so the route is tried, and its literal "v1" fails against "v2".
  EXPECT_EQ(run(http::bh::verb::get, "/api/v2/x").status, 404);
  EXPECT_EQ(run(http::bh::verb::post, "/api/v1/pods").status, 405);
  EXPECT_EQ(run(http::bh::verb::get, "/api/v1/pods", "text/html").status, 406);
  // Three entries for five requests: the two that reached the route never called the error
  // handler.
  EXPECT_EQ(errors, (std::vector<int>{404, 405, 406}));
}

TEST(Container, ReplacesAndRemovesByRootAtRunTime) {
  Container c;
  auto answering = [](std::string root, std::string text) {
    auto ws = std::make_shared<WebService>(root);
    // An empty path makes the root itself the route. `text` is captured by value because the
    // handler outlives this call.
    ws->Add({.method = "GET", .path = "", .handler = [text](http::ServerRequest&, http::ResponseWriter& w, const PathParams&) {
               http::Response res{http::bh::status::ok, 11};
               res.body() = text;
               (void)w.Send(std::move(res));
             }});
    return ws;
  };
  auto get = [&](std::string target) {
    auto r = http::MakeServerRequest(http::Request{http::bh::verb::get, target, 11});
    http::ResponseRecorder rec;
    c.Dispatch(*r, rec);
    return rec;
  };
  c.Add(answering("/apis/a", "first"));
  c.Add(answering("/apis/b", "other"));
  // Replace does not add: the size check below still finds two services.
  EXPECT_FALSE(c.Replace(answering("/apis/c", "never added")));
  EXPECT_TRUE(c.Replace(answering("/apis/a", "second")));
  EXPECT_EQ(get("/apis/a").body, "second");
  ASSERT_EQ(c.RegisteredWebServices().size(), 2u);
  EXPECT_EQ(c.RegisteredWebServices()[0]->RootPath(), "/apis/a") << "a replacement keeps its place";

  EXPECT_TRUE(c.Remove("/apis/a"));
  EXPECT_FALSE(c.Remove("/apis/a"));
  EXPECT_EQ(get("/apis/a").status, 404);
  EXPECT_EQ(get("/apis/b").body, "other");
  c.Add(answering("/apis/a", "again"));  // its root is free once more
  EXPECT_EQ(get("/apis/a").body, "again");
}

// Services are passed over by their root only when no route of theirs could
// match: a root of "/", a root with a parameter, collapsed slashes and a
// route added after the service was are all still found.
TEST(Container, ServiceRootsNarrowTheSearchWithoutChangingTheChoice) {
  Container c;
  auto answering = [](std::string text) {
    return [text](http::ServerRequest&, http::ResponseWriter& w, const PathParams&) {
      http::Response res{http::bh::status::ok, 11};
      res.body() = text;
      (void)w.Send(std::move(res));
    };
  };
  auto top = std::make_shared<WebService>("/");
  top->Add({.method = "GET", .path = "/healthz", .handler = answering("top")});
  auto api = std::make_shared<WebService>("/api");
  api->Add({.method = "GET", .path = "/v1/{name}", .handler = answering("api")});
  auto param = std::make_shared<WebService>("/{group}");
  param->Add({.method = "GET", .path = "/x", .handler = answering("param")});
  auto late = std::make_shared<WebService>("/apis/late");
  c.Add(top);
  c.Add(api);
  c.Add(param);
  c.Add(late);
  // The container holds the same object, so it sees this route, yet the published table has no
  // template for it; DispatchFrom splits it on the spot.
  late->Add({.method = "GET", .path = "", .handler = answering("late")});
  auto get = [&](std::string target) {
    auto r = http::MakeServerRequest(http::Request{http::bh::verb::get, target, 11});
    http::ResponseRecorder rec;
    c.Dispatch(*r, rec);
    // One string serves both outcomes: the body on 200, otherwise the status as digits.
    return rec.status == 200 ? rec.body : std::to_string(rec.status);
  };
  // "/api/x" passes the "/api" root, but the route there needs three segments, so the search goes
  // on to "/{group}/x". "/ap" and "/apis/lat" show that roots are compared by whole segments, not
  // by characters.
  const std::pair<const char*, const char*> cases[] = {
      {"/healthz", "top"},   {"//api//v1/p", "api"}, {"/api/x", "param"},
      {"/grp/x", "param"},   {"/apis/late/", "late"}, {"/ap", "404"},
      {"/api", "404"},       {"/apis/lat", "404"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(get(target), want) << target;
}

// The first service whose root is claimed, in the order they were added,
// decides that the container routes the request; none claimed: nothing runs.
TEST(Container, DispatchesOnlyWhenARootIsClaimed) {
  Container c;
  for (std::string root : {"/api", "/apis/a", "/apis/b"}) {
    auto ws = std::make_shared<WebService>(root);
    ws->Add({.method = "GET", .path = "/x", .handler = [root](http::ServerRequest&, http::ResponseWriter& w, const PathParams&) {
               http::Response res{http::bh::status::ok, 11};
               res.body() = root;
               (void)w.Send(std::move(res));
             }});
    c.Add(ws);
  }
  struct Case {
    std::string target;
    std::vector<std::string> claimed;  // roots the claim holds for
    bool dispatched;
    // Roots passed to the claim, in order, up to and including the first one claimed.
    std::vector<std::string> tried;
    // Left empty, it stands for a 404 when `dispatched` is true.
    std::string body;
  };
  // In the first case "/apis/a" claims the request and ends the asking, yet the route that answers
  // is under "/apis/b": the claim does not narrow the routing.
  const std::vector<Case> cases = {
      {"/apis/b/x", {"/apis/a", "/apis/b"}, true, {"/api", "/apis/a"}, "/apis/b"},
      {"/apis/b/x", {"/apis/b"}, true, {"/api", "/apis/a", "/apis/b"}, "/apis/b"},
      {"/apis/a/y", {"/apis/a"}, true, {"/api", "/apis/a"}, ""},  // claimed, then no route: 404
      {"/other", {}, false, {"/api", "/apis/a", "/apis/b"}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    std::vector<std::string> tried;
    auto claims = [&](const std::string& root, const http::ServerRequest&) {
      tried.push_back(root);
      return std::find(k.claimed.begin(), k.claimed.end(), root) != k.claimed.end();
    };
    auto r = http::MakeServerRequest(http::Request{http::bh::verb::get, k.target, 11});
    http::ResponseRecorder rec;
    EXPECT_EQ(c.DispatchIfClaimed(claims, *r, rec), k.dispatched);
    EXPECT_EQ(tried, k.tried);
    if (!k.dispatched) {
      // Nothing may be written when no root is claimed, so the caller can still answer.
      EXPECT_FALSE(rec.Started());
    } else if (k.body.empty()) {
      EXPECT_EQ(rec.status, 404);
    } else {
      EXPECT_EQ(rec.body, k.body);
    }
  }
}

TEST(ContainerDeathTest, DuplicateRootPathEndsTheProcess) {
  Container c;
  c.Add(std::make_shared<WebService>("/version"));
  // The exit happens in a child process, so the test run itself goes on; the code 1 comes from
  // std::exit(1) in Container::Add.
  EXPECT_EXIT(c.Add(std::make_shared<WebService>("/version")), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace unicorv::server::server::webservice
