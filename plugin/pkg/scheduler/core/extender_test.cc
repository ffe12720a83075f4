/*
 * Runs the extender against a real local HTTP server, FakeService, which gives one canned answer
 * and records each path and body. A test sets the status and reply, builds the extender with Make,
 * calls it, and then checks both the result and what was sent. Together the tests cover missing
 * verbs, the forms of a filter reply, badly typed replies, HTTPS and the proxy.
 */
#include "plugin/pkg/scheduler/core/extender.h"

#include <gtest/gtest.h>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/testing/scoped_env.h"
#include "machinery/reflect/json.h"

namespace unicorv::plugin::pkg::scheduler::core {
namespace {

namespace http = ::unicorv::base::http;

algorithm::NodeRef Node(const std::string& name) {
  v1::Node n;
  n.ObjectMeta.Name = name;
  return std::make_shared<v1::Node>(std::move(n));
}

v1::Pod Pod() {
  v1::Pod p;
  p.ObjectMeta.Namespace = "ns";
  p.ObjectMeta.Name = "p";
  return p;
}

// An extender service answering every call with a fixed status and body,
// remembering what it was sent.
struct FakeService {
  // The handler runs on the server's side while the test goes on, so the record of calls is
  // locked. The status and reply are not: tests change them between calls, when no request is
  // under way.
  base::Mutex mu;
  std::vector<std::pair<std::string, std::string>> calls GUARDED_BY(mu);  // path, body
  int status = 200;
  std::string reply;
  // Declared last and so destroyed first, since its handler reaches the members above through this
  // pointer.
  std::unique_ptr<http::testing::TestServer> server;

  explicit FakeService(std::optional<http::TlsFiles> tls = std::nullopt) {
    http::ServerOptions o;
    o.tls = std::move(tls);
    server = std::make_unique<http::testing::TestServer>(
        [this](http::ServerRequest& r, http::ResponseWriter& w) {
          {
            // The lock covers just the recording and is released before the reply goes out.
            base::MutexLock l(mu);
            calls.emplace_back(std::string(r.msg.target()), r.msg.body());
          }
          http::Response res{static_cast<http::bh::status>(status), 11};
          res.body() = reply;
          (void)w.Send(std::move(res));
        },
        std::move(o));
  }
  std::vector<std::pair<std::string, std::string>> Calls() {
    // Returns a copy made under the lock, so the caller can inspect it without holding anything.
    base::MutexLock l(mu);
    return calls;
  }
};

std::shared_ptr<algorithm::SchedulerExtender> Make(api::ExtenderConfig c) {
  auto e = NewHTTPExtender(c);
  // EXPECT and not ASSERT, which needs a function returning void. A failed build is reported here
  // and gives null.
  EXPECT_TRUE(e.ok()) << e.status().message();
  return e.ok() ? *e : nullptr;
}

// The server is there to prove a negative: it would record any request, and none may arrive.
TEST(HTTPExtender, WithoutVerbsItIsNeverContacted) {
  FakeService svc;
  auto e = Make({.URLPrefix = svc.server->Url("/ext"), .Weight = 3});
  auto nodes = std::vector<algorithm::NodeRef>{Node("a"), Node("b")};
  auto f = e->Filter(Pod(), nodes, {});
  ASSERT_TRUE(f.ok());
  // The same references in the same order, not equal copies.
  EXPECT_EQ(f->nodes, nodes);
  auto p = e->Prioritize(Pod(), nodes);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->priorities, (algorithm::HostPriorityList{{"a", 0}, {"b", 0}}));
  // The configured weight is 3, yet the result carries 0 because no scores were asked for.
  EXPECT_EQ(p->weight, 0);
  EXPECT_FALSE(e->IsBinder());
  EXPECT_EQ(e->Bind({}).message(), "Unexpected empty bindVerb in extender");
  EXPECT_TRUE(svc.Calls().empty());
}

// Nodes "a" and "b" are offered each time, and the reply decides which remain.
TEST(HTTPExtender, FilterRepliesAndTheirReading) {
  struct Case {
    const char* name;
    bool node_cache;
    int status;
    std::string reply;
    std::vector<std::string> want_nodes;  // when ok
    std::string want_error;               // non-empty: the call fails with it
  };
  // "unknown" is dropped because the scheduler has no entry for it. A node-cache extender may
  // still answer with objects. A reply with neither form leaves no node, which is a valid outcome
  // and not an error. Any status but 200 fails, even 201 with a readable body.
  const Case cases[] = {
      {"node objects", false, 200, R"({"Nodes":{"items":[{"metadata":{"name":"b"}}]},"FailedNodes":{"a":"too hot"}})", {"b"}, ""},
      {"keys in lower case", false, 200, R"({"nodes":{"items":[{"metadata":{"name":"a"}}]},"failednodes":{}})", {"a"}, ""},
      {"names from a node-cache extender", true, 200, R"({"NodeNames":["b","unknown"]})", {"b"}, ""},
      {"node objects from a node-cache extender", true, 200, R"({"Nodes":{"items":[{"metadata":{"name":"a"}}]}})", {"a"}, ""},
      {"neither nodes nor names", false, 200, R"({"FailedNodes":{}})", {}, ""},
      {"error in the reply", false, 200, R"({"Error":"extender broke"})", {}, "extender broke"},
      {"status other than 200", false, 201, R"({"Nodes":{"items":[]}})", {}, "Failed filter with extender at URL "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case, so the record holds that case's request alone.
    FakeService svc;
    svc.status = c.status;
    svc.reply = c.reply;
    auto e = Make({.URLPrefix = svc.server->Url("/ext"), .FilterVerb = "filter", .NodeCacheCapable = c.node_cache});
    algorithm::NodeInfoMap infos;
    for (const char* n : {"a", "b"}) {
      infos[n] = std::make_shared<schedulercache::NodeInfo>();
      // Gives the entry a node: a name whose entry has none would be dropped by Filter.
      ASSERT_TRUE(infos[n]->SetNode(Node(n)).ok());
    }
    auto got = e->Filter(Pod(), {infos["a"]->Node(), infos["b"]->Node()}, infos);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      // Compared as a prefix because the message goes on with the server's URL, whose port is not
      // known beforehand.
      EXPECT_TRUE(got.status().message().starts_with(c.want_error)) << got.status().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    std::vector<std::string> names;
    for (const auto& n : got->nodes) names.push_back(n->ObjectMeta.Name);
    EXPECT_EQ(names, c.want_nodes);
    // What was sent: the pod and either node names or node objects.
    auto calls = svc.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "/ext/filter");
    ExtenderArgs sent;
    ASSERT_TRUE(machinery::reflect::FromJson(calls[0].second, &sent).ok()) << calls[0].second;
    EXPECT_EQ(sent.Pod.ObjectMeta.Name, "p");
    // The setting alone picks the form of the request, so exactly one of the two is present.
    EXPECT_EQ(sent.NodeNames.has_value(), c.node_cache);
    EXPECT_EQ(sent.Nodes.has_value(), !c.node_cache);
  }
}

// One service plays both roles, its reply being swapped between the calls. The order of the calls
// matters, as the record is read by index at the end.
TEST(HTTPExtender, PrioritizeAndBindSpeakTheirRecords) {
  FakeService svc;
  // The two entries spell their keys differently, and both must be read.
  svc.reply = R"([{"Host":"a","Score":3},{"host":"b","score":7}])";
  // A prefix ending in a slash gets two.
  auto e = Make({.URLPrefix = svc.server->Url("/ext/"), .PrioritizeVerb = "prio", .Weight = 2, .BindVerb = "bind"});
  auto p = e->Prioritize(Pod(), {Node("a"), Node("b")});
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(p->priorities, (algorithm::HostPriorityList{{"a", 3}, {"b", 7}}));
  // The scores above are still 3 and 7, not doubled: the weight is handed on, not applied.
  EXPECT_EQ(p->weight, 2);

  EXPECT_TRUE(e->IsBinder());
  v1::Binding b;
  b.ObjectMeta = {.Name = "p", .Namespace = "ns", .UID = "u1"};
  b.Target.Kind = "Node";
  b.Target.Name = "a";
  // An empty error text counts as success.
  svc.reply = R"({"Error":""})";
  EXPECT_TRUE(e->Bind(b).ok());
  svc.reply = R"({"error":"no room"})";
  EXPECT_EQ(e->Bind(b).message(), "no room");
  auto calls = svc.Calls();
  // One prioritize and two binds: the refused bind was sent as well.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, "/ext//prio");
  EXPECT_EQ(calls[1].first, "/ext//bind");
  ExtenderBindingArgs sent;
  ASSERT_TRUE(machinery::reflect::FromJson(calls[1].second, &sent).ok());
  // The names come from the binding's metadata and the node from its target, which checks the
  // positional filling of the record.
  EXPECT_EQ(sent.PodName, "p");
  EXPECT_EQ(sent.PodNamespace, "ns");
  EXPECT_EQ(sent.PodUID, "u1");
  EXPECT_EQ(sent.Node, "a");
}

// A reply whose members have the wrong type is a reply the extender did not
// mean: the call fails, never passing for a bind done or an empty refusal.
TEST(HTTPExtender, RepliesOfTheWrongShapeFailTheCall) {
  struct Case {
    const char* call;
    const char* reply;
  };
  // Each reply is valid JSON with one value of the wrong type. The filter replies also list a
  // usable node, which must not be returned once another member fails, and 1.5 is refused because
  // a score is an integer.
  const Case cases[] = {
      {"bind", R"({"Error":5})"},
      {"bind", R"([])"},
      {"filter", R"({"Nodes":{"items":[{"metadata":{"name":"a"}}]},"Error":7})"},
      {"filter", R"({"Nodes":{"items":[{"metadata":{"name":"a"}}]},"FailedNodes":{"b":5}})"},
      {"prioritize", R"([{"Host":"a","Score":"high"}])"},
      {"prioritize", R"([{"Host":"a","Score":1.5}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.reply);
    FakeService svc;
    svc.reply = c.reply;
    auto e = Make({.URLPrefix = svc.server->Url("/ext"), .FilterVerb = "filter", .PrioritizeVerb = "prioritize",
                   .Weight = 1, .BindVerb = "bind"});
    base::Status st;
    if (std::string_view(c.call) == "bind") {
      // An empty binding will do, as the outcome hangs on the reply alone.
      st = e->Bind({});
    } else if (std::string_view(c.call) == "filter") {
      st = e->Filter(Pod(), {Node("a")}, {}).status();
    } else {
      st = e->Prioritize(Pod(), {Node("a")}).status();
    }
    EXPECT_FALSE(st.ok());
    // The text shows that decoding failed, not the connection or the status.
    EXPECT_NE(st.message().find("cannot unmarshal"), std::string::npos) << st.message();
  }
}

TEST(HTTPExtender, HttpsIsNeverDowngraded) {
  http::testing::TestPki pki;
  FakeService svc(pki.ServerFiles(false));
  // An empty array is a valid prioritize reply, so success or failure below depends on TLS alone.
  svc.reply = R"([])";
  const std::string https = svc.server->Url("/ext", true);
  const std::string plain = svc.server->Url("/ext", false);

  // Refused while building, before any request could leave in plain text.
  auto refused = NewHTTPExtender({.URLPrefix = plain, .PrioritizeVerb = "p", .EnableHttps = true});
  EXPECT_FALSE(refused.ok());

  // Verified against the configured authority.
  auto trusted = Make({.URLPrefix = https, .PrioritizeVerb = "p", .EnableHttps = true,
                       .TLSConfig = api::ExtenderTLSConfig{.CAFile = pki.ca.cert_file}});
  EXPECT_TRUE(trusted->Prioritize(Pod(), {Node("a")}).ok());
  // Without one, the system's roots do not know this server.
  auto untrusted = Make({.URLPrefix = https, .PrioritizeVerb = "p", .EnableHttps = true});
  // Building succeeds in this case; the certificate is checked when the call connects.
  EXPECT_FALSE(untrusted->Prioritize(Pod(), {Node("a")}).ok());
}

// An extender is reached through the environment's proxy like every other
// client of the system. 0.0.0.0 is no loopback name, so it is proxied;
// dialled directly it would reach this host as well.
TEST(HTTPExtender, ReachedThroughTheEnvironmentsProxy) {
  // Stands in for the proxy and answers by itself, forwarding nothing.
  FakeService proxy;
  proxy.reply = R"([{"Host":"a","Score":2}])";
  // Only this proxy counts while the test runs.
  const std::string via = "http://" + proxy.server->addr;
  // Set before Make, because building the extender is what asks for the environment's proxy.
  base::testing::ScopedEnv http_proxy("HTTP_PROXY", via.c_str()), lower("http_proxy", nullptr),
      no_proxy("NO_PROXY", nullptr), no_proxy_lower("no_proxy", nullptr);
  // Taking the service's own port means a direct connection would get the same reply, so the
  // result cannot tell the two routes apart. The recorded target can: "/ext/prio" when dialled
  // directly, the full URL when proxied.
  const std::string port = proxy.server->addr.substr(proxy.server->addr.rfind(':') + 1);
  const std::string prefix = "http://0.0.0.0:" + port + "/ext";

  auto e = Make({.URLPrefix = prefix, .PrioritizeVerb = "prio", .Weight = 1});
  auto p = e->Prioritize(Pod(), {Node("a")});
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(p->priorities, (algorithm::HostPriorityList{{"a", 2}}));
  auto calls = proxy.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, prefix + "/prio");  // the absolute form a proxy is sent
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::core
