/*
 * Drives the typed clients over real HTTP against a local server that records requests and returns
 * a chosen answer, then compares method, target, body and error text with what is expected. A test
 * usually makes a FakeServer, takes a client from it, sets the answer if the default Pod does not
 * fit, makes its calls and drains the record. The server's handler and the test body share the
 * record and the answer under one mutex. Refused calls are recognised by an error together with an
 * empty record. The last test needs no server, since it only looks at how a config record is
 * rewritten.
 */
#include "client/corvane/typed/core/v1/core_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "client/corvane/scheme/scheme.h"
#include "machinery/api/errors/errors.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::client::corvane::typed::core::v1 {
namespace {

namespace bh = base::http::bh;
using base::http::testing::TestServer;

// One request as the server received it. The target is the path with its query, still
// percent-encoded, so the tests compare escapes such as %3D literally.
struct Seen {
  std::string method, target, content_type, body;
};

// Records every request and answers with the body the test chose.
class FakeServer {
 public:
  // The handler captures this and runs when a request arrives, not during construction, so it
  // reads whatever answer is set at that moment.
  FakeServer()
      : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          // The ok status is only a starting value, replaced below by status_; 11 means HTTP/1.1.
          base::http::Response res{bh::status::ok, 11};
          {
            // Recording the request and copying the answer happen under one lock, so a request is
            // never paired with half of a changed answer. The block ends before Send, which keeps
            // the mutex free during network output.
            base::MutexLock l(mu_);
            // The fields are copied into strings because the record has to outlive the request
            // object.
            seen_.push_back({std::string(r.msg.method_string()), std::string(r.msg.target()),
                             std::string(r.msg[bh::field::content_type]), r.msg.body()});
            res.result(status_);
            res.body() = answer_;
          }
          res.set(bh::field::content_type, "application/json");
          (void)w.Send(std::move(res));
        }) {}

  // Each call makes a separate client for the same server, so requests from several clients land
  // in one record. The Result is dereferenced directly, which relies on this config being
  // accepted.
  std::shared_ptr<CoreV1Client> Client() {
    rest::Config c;
    c.Host = server_.Url("");
    c.QPS = -1;
    return *CoreV1Client::NewForConfig(c);
  }
  // The answer stays in force for all later requests until the next call, so it has to be set
  // before the request it is meant for.
  void Answer(int status, std::string body) {
    base::MutexLock l(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  // Hands over the record and leaves an empty one behind. The table tests depend on this: a Take
  // after each case sees only that case's requests, and indexes start at 0 again.
  std::vector<Seen> Take() {
    base::MutexLock l(mu_);
    return std::exchange(seen_, {});
  }

 private:
  // Guards the record and the answer, which the handler and the test body both touch.
  base::Mutex mu_;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
  int status_ GUARDED_BY(mu_) = 200;
  // The default answer is a Pod with resourceVersion 7, a value the tests never send, so finding
  // it in a result shows that the answer was decoded.
  std::string answer_ GUARDED_BY(mu_) =
      R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"web","namespace":"default","resourceVersion":"7"}})";
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them. Moved above mu_, it could run the handler on members that no longer exist.
  TestServer server_;
};

// The namespace set here does not steer the request, because the path follows the client's
// namespace.
api::Pod NamedPod(const std::string& name) {
  api::Pod p;
  p.ObjectMeta.Name = name;
  p.ObjectMeta.Namespace = "default";
  return p;
}

// The calls below and the want table have to stay in the same order, since request i is compared
// with entry i.
TEST(TypedClientTest, VerbsBuildOneRequestEachAndDecodeTheAnswer) {
  FakeServer s;
  auto core = s.Client();
  auto pods = core->Pods("default");

  auto [created, err] = pods.Create(NamedPod("web"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(created.ObjectMeta.Name, "web");
  // The pod that was sent has no resource version, so 7 can only come from the server's answer.
  EXPECT_EQ(created.ObjectMeta.ResourceVersion, "7");
  (void)pods.Get("web", {});
  (void)pods.UpdateStatus(NamedPod("web"));
  metav1::ListOptions opts;
  // The equals sign inside the value has to be escaped in the query: app=web travels as app%3Dweb.
  opts.LabelSelector = "app=web";
  (void)pods.List(opts);
  EXPECT_FALSE(pods.Delete("web", nullptr));
  metav1::DeleteOptions grace;
  // Zero differs from unset here: a grace period of 0 must still be written to the body, which the
  // check on seen[5] confirms.
  grace.GracePeriodSeconds = 0;
  EXPECT_FALSE(pods.Delete("web", &grace));
  (void)pods.Patch("web", kMergePatch, R"({"metadata":{"labels":{"a":"b"}}})", {"status"});
  (void)core->Pods("").List({});
  // The default answer is a Pod, so a Node is set before a Node is decoded. Earlier calls that got
  // a Pod for a list drop their results, as only their requests matter.
  s.Answer(200, R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"worker"}})");
  auto [node, nerr] = core->Nodes().Get("worker", {});
  EXPECT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(node.ObjectMeta.Name, "worker");

  struct Want {
    std::string method, target;
  } want[] = {{"POST", "/api/v1/namespaces/default/pods"},
              {"GET", "/api/v1/namespaces/default/pods/web"},
              {"PUT", "/api/v1/namespaces/default/pods/web/status"},
              {"GET", "/api/v1/namespaces/default/pods?labelSelector=app%3Dweb"},
              {"DELETE", "/api/v1/namespaces/default/pods/web"},
              {"DELETE", "/api/v1/namespaces/default/pods/web"},
              {"PATCH", "/api/v1/namespaces/default/pods/web/status"},
              {"GET", "/api/v1/pods"},
              {"GET", "/api/v1/nodes/worker"}};
  std::vector<Seen> seen = s.Take();
  // A fatal check, because the loop and the fixed indexes after it would read past the end if a
  // request were missing.
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(seen[i].method, want[i].method) << i;
    EXPECT_EQ(seen[i].target, want[i].target) << i;
  }
  EXPECT_NE(seen[0].body.find(R"("name":"web")"), std::string::npos) << seen[0].body;
  EXPECT_EQ(seen[4].body, "");  // no options, no body
  EXPECT_NE(seen[5].body.find(R"("gracePeriodSeconds":0)"), std::string::npos) << seen[5].body;
  // The patch type given by the caller travels as the content type; the body is passed on as
  // written.
  EXPECT_EQ(seen[6].content_type, kMergePatch);
}

TEST(TypedClientTest, WatchCarriesTheFlagAndLeavesTheCallersOptions) {
  FakeServer s;
  // An empty body gives the watch a stream without events.
  s.Answer(200, "");
  metav1::ListOptions opts;
  opts.ResourceVersion = "5";
  // The group client is a temporary that is gone after this statement, while the watch lives on
  // until Stop.
  auto [w, err] = s.Client()->ConfigMaps("ns1").Watch(opts);
  // The watch flag shows up in the query but must not leak into the caller's record, which could
  // be reused for a plain List.
  EXPECT_FALSE(opts.Watch);
  // The watch may be null if the call failed, so it is tested before Stop.
  if (w) w->Stop();
  std::vector<Seen> seen = s.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/namespaces/ns1/configmaps?resourceVersion=5&watch=true");
}

TEST(TypedClientTest, BuilderAndServerErrorsComeBackWithAnEmptyObject) {
  FakeServer s;
  // The temporary group client dies at the end of this statement, so this test also requires a
  // typed client to work without it.
  auto pods = s.Client()->Pods("default");
  // A default Pod has no name, so the request cannot be addressed and fails while being built.
  // Nothing reaches the server, and the object returned equals a default one.
  auto [nameless, err] = pods.Update(api::Pod{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "resource name may not be empty");
  EXPECT_EQ(nameless, api::Pod{});
  EXPECT_TRUE(s.Take().empty());

  // The error text is taken from the message of the Status body, with its escaped quotes decoded,
  // and not from the HTTP code.
  s.Answer(404, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"pods \"x\" not found","reason":"NotFound","code":404})");
  auto [missing, nerr] = pods.Get("x", {});
  ASSERT_TRUE(nerr);
  EXPECT_EQ(nerr.Text(), "pods \"x\" not found");
}

// The server's refusals reach the caller as the status errors it tells
// apart: a claim or namespace not there, a claim changed since it was read,
// a volume whose name is taken.
TEST(TypedClientTest, ServerRefusalsKeepTheirReason) {
  namespace apierrors = machinery::api::errors;
  FakeServer s;
  auto core = s.Client();
  api::PersistentVolumeClaim claim;
  claim.ObjectMeta.Name = "data";
  claim.ObjectMeta.Namespace = "ns1";
  api::PersistentVolume volume;
  volume.ObjectMeta.Name = "pv-1";
  // Doubled braces are literal braces to fmt, single ones take the arguments. The message is
  // inserted without JSON escaping, so case names must not hold quotes or backslashes.
  auto status = [](int code, const char* reason, const std::string& message) {
    return fmt::format(
        R"({{"kind":"Status","apiVersion":"v1","status":"Failure","message":"{}","reason":"{}","code":{}}})", message,
        reason, code);
  };
  struct Case {
    const char* name;
    int code;
    const char* reason;
    // Calls return different pair types, so each lambda reduces its result to the error and one
    // table can hold them all.
    std::function<Error()> call;
    bool (*is)(const Error&);
  };
  // Two cases share code 409 but differ in reason, Conflict against AlreadyExists, so a client
  // that looked only at the code could not satisfy both.
  const Case cases[] = {
      {"claim not there", 404, "NotFound",
       [&] { return core->PersistentVolumeClaims("ns1").Get("data", {}).second; }, apierrors::IsNotFound},
      {"namespace not there", 404, "NotFound", [&] { return core->Namespaces().Get("team", {}).second; },
       apierrors::IsNotFound},
      {"claim changed since read", 409, "Conflict",
       [&] { return core->PersistentVolumeClaims("ns1").Update(claim).second; }, apierrors::IsConflict},
      {"volume name taken", 409, "AlreadyExists", [&] { return core->PersistentVolumes().Create(volume).second; },
       apierrors::IsAlreadyExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the server's message, which lets the loop check that the text
    // arrives unchanged.
    s.Answer(c.code, status(c.code, c.reason, c.name));
    Error err = c.call();
    // Stops the test when no error came back, before the predicate is applied to it.
    ASSERT_TRUE(err);
    EXPECT_TRUE(c.is(err)) << err.Text();
    EXPECT_EQ(err.Text(), c.name);
  }
}

// A client made for every namespace (namespace "") reaches collections
// across namespaces, but never names one object outside a namespace: such
// requests fail unsent. A patch is sent as built (no such check for it);
// subresources follow the name in order.
TEST(TypedClientTest, AClientForEveryNamespace) {
  FakeServer s;
  auto core = s.Client();
  auto all = core->Pods("");
  // Create and the calls that name an object are refused with different texts, so the table shows
  // which check fired.
  const std::string creation = "an empty namespace may not be set during creation";
  const std::string named = "an empty namespace may not be set when a resource name is provided";
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string error;   // empty: sent
    std::string target;  // "METHOD path" when sent
  };
  // The lambdas capture by reference and run only in the loop below, so the clients and texts they
  // use have to stay alive until then.
  const Case cases[] = {
      {"create", [&] { return all.Create(NamedPod("web")).second; }, creation, ""},
      {"get", [&] { return all.Get("web", {}).second; }, named, ""},
      {"update", [&] { return all.Update(NamedPod("web")).second; }, named, ""},
      {"update status", [&] { return all.UpdateStatus(NamedPod("web")).second; }, named, ""},
      {"delete", [&] { return all.Delete("web", nullptr); }, named, ""},
      {"list", [&] { return all.List({}).second; }, "", "GET /api/v1/pods"},
      {"delete collection", [&] { return all.DeleteCollection(nullptr, {}); }, "", "DELETE /api/v1/pods"},
      {"patch", [&] { return all.Patch("web", kMergePatch, "{}", {}).second; }, "", "PATCH /api/v1/pods/web"},
      {"patch of two subresources",
       [&] { return core->Pods("default").Patch("web", kMergePatch, "{}", {"a", "b"}).second; }, "",
       "PATCH /api/v1/namespaces/default/pods/web/a/b"},
      {"node, never a namespace", [&] { return core->Nodes().Delete("n1", nullptr); }, "", "DELETE /api/v1/nodes/n1"},
      {"empty patch bytes are sent, not refused",
       [&] { return core->Pods("default").Patch("web", kMergePatch, "", {}).second; }, "",
       "PATCH /api/v1/namespaces/default/pods/web"},
      {"create goes to the client's namespace, not the object's",
       [&] {
         // The object claims namespace "other" while the client is bound to "default". The
         // expected path shows that the client wins and the object's field does not redirect the
         // request.
         api::Pod p = NamedPod("web");
         p.ObjectMeta.Namespace = "other";
         return core->Pods("default").Create(p).second;
       },
       "", "POST /api/v1/namespaces/default/pods"},
      {"update likewise",
       [&] {
         api::Pod p = NamedPod("web");
         p.ObjectMeta.Namespace = "other";
         return core->Pods("default").Update(p).second;
       },
       "", "PUT /api/v1/namespaces/default/pods/web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call();
    // Drained before the branch, so a refused case is checked for having sent nothing and leaves
    // nothing over for the next one.
    std::vector<Seen> seen = s.Take();
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    // For sent cases only the request is compared. The error is left alone, because the default
    // Pod is not a fitting answer to every call, such as a List.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, c.target);
  }
}

TEST(TypedClientTest, Expansions) {
  FakeServer s;
  auto core = s.Client();
  // The binding's own name becomes the pod's name in the path, here web/binding; the target node
  // travels in the body.
  api::Binding b;
  b.ObjectMeta.Name = "web";
  b.Target.Kind = "Node";
  b.Target.Name = "worker";
  EXPECT_FALSE(core->Pods("ns1").Bind(b));
  api::PodLogOptions lo;
  lo.Container = "c1";
  lo.TailLines = 10;
  (void)core->Pods("ns1").GetLogs("web", lo).DoRaw();
  (void)core->Pods("ns1").GetLogs("web", {}).DoRaw();
  (void)core->Services("ns1").ProxyGet("https", "web", "", "/metrics", {{"a", "1"}}).DoRaw();
  (void)core->Services("ns1").ProxyGet("", "web", "8080", "", {}).DoRaw();
  (void)core->Nodes().PatchStatus("worker", R"({"status":{}})");
  api::Event ev;
  ev.ObjectMeta.Name = "e1";
  ev.ObjectMeta.Namespace = "b";
  // The event belongs to b and the client to a, so this is refused unsent and does not count among
  // the requests checked below.
  auto [refused, rerr] = core->Events("a").CreateWithEventNamespace(ev);
  ASSERT_TRUE(rerr);
  EXPECT_EQ(rerr.Text(), "can't create an event with namespace 'b' in namespace 'a'");
  // An update goes to the event's own namespace through any client.
  (void)core->Events("a").UpdateWithEventNamespace(ev);
  (void)core->Events("").UpdateWithEventNamespace(ev);
  // An all-namespaces client deletes the collection in every namespace;
  // one namespace's client only there.
  EXPECT_FALSE(core->Pods("").DeleteCollection(nullptr, {}));
  // The only difference from the call before is the client's namespace, and it decides between
  // deleting pods everywhere and in ns1 alone.
  EXPECT_FALSE(core->Pods("ns1").DeleteCollection(nullptr, {}));

  std::vector<Seen> seen = s.Take();
  // Ten requests: one binding, two logs, two proxies, one status patch, two event updates and two
  // collection deletes. The indexes below follow that order.
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /api/v1/namespaces/ns1/pods/web/binding");
  EXPECT_EQ(seen[1].target, "/api/v1/namespaces/ns1/pods/web/log?container=c1&tailLines=10");
  // Unset log options leave no parameters, and then no question mark either.
  EXPECT_EQ(seen[2].target, "/api/v1/namespaces/ns1/pods/web/log");
  // A scheme forces the three-part form, so the trailing colon stays even with an empty port:
  // https, web and no port give "https:web:". Without a scheme, web and 8080 give "web:8080".
  EXPECT_EQ(seen[3].target, "/api/v1/namespaces/ns1/services/https:web:/proxy/metrics?a=1");
  EXPECT_EQ(seen[4].target, "/api/v1/namespaces/ns1/services/web:8080/proxy");
  EXPECT_EQ(seen[5].method + " " + seen[5].target, "PATCH /api/v1/nodes/worker/status");
  // The caller passes no patch type to PatchStatus; it is a strategic merge patch by itself.
  EXPECT_EQ(seen[5].content_type, kStrategicMergePatch);
  EXPECT_EQ(seen[5].body, R"({"status":{}})");
  // Both updates reach namespace b, first through a client of a and then through one of every
  // namespace. Unlike create, an update is not refused on a mismatch.
  EXPECT_EQ(seen[6].method + " " + seen[6].target, "PUT /api/v1/namespaces/b/events/e1");
  EXPECT_EQ(seen[7].method + " " + seen[7].target, "PUT /api/v1/namespaces/b/events/e1");
  EXPECT_EQ(seen[8].method + " " + seen[8].target, "DELETE /api/v1/pods");
  EXPECT_EQ(seen[9].method + " " + seen[9].target, "DELETE /api/v1/namespaces/ns1/pods");

  // A term given as nullopt is left out of the selector, so only name and namespace remain.
  auto sel = core->Events("").GetFieldSelector("web", "ns1", std::nullopt, std::nullopt);
  EXPECT_EQ(sel.String(), "involvedObject.name=web,involvedObject.namespace=ns1");
  // With no terms at all the selector is empty text.
  EXPECT_EQ(core->Events("").GetFieldSelector({}, {}, {}, {}).String(), "");
}

// A binding travels as a core record, an eviction as the policy group's,
// though both go to a core path.
TEST(TypedClientTest, BindingAndEvictionBodiesNameTheirOwnGroup) {
  FakeServer s;
  auto core = s.Client();
  api::Binding b;
  b.ObjectMeta.Name = "web";
  b.Target.Kind = "Node";
  b.Target.Name = "worker";
  // The eviction carries no namespace; the client for ns1 supplies it in the path.
  policy::Eviction ev;
  ev.ObjectMeta.Name = "web";
  EXPECT_FALSE(core->Pods("ns1").Bind(b));
  EXPECT_FALSE(core->Pods("ns1").Evict(ev));
  std::vector<Seen> seen = s.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find(R"("kind":"Binding","apiVersion":"v1")"), std::string::npos) << seen[0].body;
  // The body has to name policy/v1beta1 although the path lies under /api/v1, so the version
  // written must follow the object's type and not the client's group.
  EXPECT_NE(seen[1].body.find(R"("kind":"Eviction","apiVersion":"policy/v1beta1")"), std::string::npos)
      << seen[1].body;
}

// Every log option becomes its query parameter in plain text form; the
// time in UTC with whole seconds.
TEST(TypedClientTest, LogOptionsInTheQuery) {
  FakeServer s;
  api::PodLogOptions all;
  all.Follow = true;
  all.Previous = true;
  all.SinceSeconds = 5;
  // The 0.6 second fraction is there to be dropped: the query ends in 05Z, not rounded up to 06Z.
  all.SinceTime = metav1::Time::Unix(1483326245, 600000000, metav1::Zone::kUTC);  // 2017-01-02T03:04:05.6Z
  all.Timestamps = true;
  all.LimitBytes = 100;
  (void)s.Client()->Pods("ns1").GetLogs("web", all).DoRaw();
  std::vector<Seen> seen = s.Take();
  ASSERT_EQ(seen.size(), 1u);
  // Parameters appear in alphabetical order, whatever order the fields were set in. The container,
  // never set, is absent, and the colons of the time are escaped as %3A.
  EXPECT_EQ(seen[0].target,
            "/api/v1/namespaces/ns1/pods/web/log?follow=true&limitBytes=100&previous=true&sinceSeconds=5&"
            "sinceTime=2017-01-02T03%3A04%3A05Z&timestamps=true");
}

// A search asks for the events about one object, by the terms its
// reference carries; a client of another namespace refuses unsent.
TEST(TypedClientTest, SearchAsksForTheEventsAboutOneObject) {
  FakeServer s;
  s.Answer(200, R"({"kind":"EventList","apiVersion":"v1","items":[{"metadata":{"name":"e1"}}]})");
  auto core = s.Client();
  // An empty scheme is enough because the object passed in is already a reference and no kind has
  // to be looked up.
  const machinery::runtime::Scheme no_kinds;  // a reference needs none
  // With only name and namespace set, the selector carries just those two terms; kind and UID are
  // added below to show the other two.
  api::ObjectReference bare;
  bare.Name = "web";
  bare.Namespace = "ns1";
  auto [list, err] = core->Events("ns1").Search(no_kinds, *machinery::runtime::MakeObject(bare));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].ObjectMeta.Name, "e1");
  api::ObjectReference full = bare;
  full.Kind = "Pod";
  full.UID = "u1";
  (void)core->Events("").Search(no_kinds, *machinery::runtime::MakeObject(full));
  std::vector<Seen> seen = s.Take();
  ASSERT_EQ(seen.size(), 2u);
  // The whole selector is one query value, so its own equals signs and commas are escaped as %3D
  // and %2C.
  EXPECT_EQ(seen[0].target,
            "/api/v1/namespaces/ns1/events?fieldSelector=involvedObject.name%3Dweb%2CinvolvedObject.namespace%3Dns1");
  // Through a client of every namespace the path names none, and ns1 survives only as a selector
  // term.
  EXPECT_EQ(seen[1].target,
            "/api/v1/events?fieldSelector=involvedObject.kind%3DPod%2CinvolvedObject.name%3Dweb%2C"
            "involvedObject.namespace%3Dns1%2CinvolvedObject.uid%3Du1");

  // The object lives in ns1 and the client looks in a, so the search could not match and is
  // refused. The record was drained above, which makes the empty check below meaningful.
  auto [none, refused] = core->Events("a").Search(no_kinds, *machinery::runtime::MakeObject(bare));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Text(), "won't be able to find any events of namespace 'ns1' in namespace 'a'");
  EXPECT_TRUE(s.Take().empty());
}

// Where the hand-written operations send, and what they refuse unsent.
TEST(TypedClientTest, ExpansionPathsAndRefusals) {
  FakeServer s;
  auto core = s.Client();
  // Takes the namespace as a parameter because the cases differ in just that: x, b or empty.
  auto event = [](const std::string& ns) {
    api::Event e;
    e.ObjectMeta.Name = "e1";
    e.ObjectMeta.Namespace = ns;
    return e;
  };
  api::Namespace team;
  team.ObjectMeta.Name = "team";
  api::Pod pod = NamedPod("web");
  pod.Spec.NodeName = "worker";
  // The events about a node (cluster-scoped) and about a pod of b.
  api::ObjectReference node_ref;
  node_ref.Kind = "Node";
  node_ref.Name = "n1";
  api::ObjectReference pod_ref;
  // Kind is left unset because the search is refused on the namespace alone.
  pod_ref.Name = "web";
  pod_ref.Namespace = "b";
  const machinery::runtime::Scheme scheme;  // references need none of it
  // Keeps only the error; the events found do not matter here, as the request itself is compared.
  auto search = [&](const std::string& ns, const api::ObjectReference& ref) {
    return core->Events(ns).Search(scheme, machinery::runtime::Object::From(ref)).second;
  };
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string error;   // empty: sent
    std::string target;  // "METHOD path" when sent
  };
  // The create cases show that an empty event namespace is no wildcard: a client of a refuses it
  // like any other mismatch, while a client of every namespace posts it to /api/v1/events.
  const Case cases[] = {
      {"event of x through a client of every namespace",
       [&] { return core->Events("").CreateWithEventNamespace(event("x")).second; }, "",
       "POST /api/v1/namespaces/x/events"},
      {"event without namespace through a client of every namespace",
       [&] { return core->Events("").CreateWithEventNamespace(event("")).second; }, "", "POST /api/v1/events"},
      {"event without namespace through a client of a",
       [&] { return core->Events("a").CreateWithEventNamespace(event("")).second; },
       "can't create an event with namespace '' in namespace 'a'", ""},
      {"event patch of b through a client of a",
       [&] { return core->Events("a").PatchWithEventNamespace(event("b"), "{}").second; },
       "can't patch an event with namespace 'b' in namespace 'a'", ""},
      {"proxy to a service and port", [&] { return core->Services("ns1").ProxyGet("", "web", "81", "x", {}).DoRaw().second; },
       "", "GET /api/v1/namespaces/ns1/services/web:81/proxy/x"},
      {"proxy to a bare service, the path's leading slash dropped",
       [&] { return core->Services("ns1").ProxyGet("", "web", "", "/x", {}).DoRaw().second; }, "",
       "GET /api/v1/namespaces/ns1/services/web/proxy/x"},
      {"proxy with a timeout among the parameters",
       [&] { return core->Services("ns1").ProxyGet("", "web", "", "", {{"timeout", "1s"}}).DoRaw().second; },
       "must set timeout through the corresponding function, not directly.", ""},
      {"finalize names no namespace", [&] { return core->Namespaces().Finalize(team).second; }, "",
       "PUT /api/v1/namespaces/team/finalize"},
      {"finalize without a name", [&] { return core->Namespaces().Finalize(api::Namespace{}).second; },
       "resource name may not be empty", ""},
      {"binding without a name", [&] { return core->Pods("ns1").Bind(api::Binding{}); },
       "resource name may not be empty", ""},
      {"eviction of a pod of the client's namespace",
       [&] {
         // Only the name is set, so the path's namespace has to come from the client.
         policy::Eviction ev;
         ev.ObjectMeta.Name = "web";
         return core->Pods("ns1").Evict(ev);
       },
       "", "POST /api/v1/namespaces/ns1/pods/web/eviction"},
      {"eviction without a name", [&] { return core->Pods("ns1").Evict(policy::Eviction{}); },
       "resource name may not be empty", ""},
      {"logs of no pod", [&] { return core->Pods("ns1").GetLogs("", {}).DoRaw().second; },
       "resource name may not be empty", ""},
      {"search for a node: an empty namespace term, every namespace", [&] { return search("", node_ref); }, "",
       "GET /api/v1/events?fieldSelector=involvedObject.kind%3DNode%2CinvolvedObject.name%3Dn1%2C"
       "involvedObject.namespace%3D"},
      {"search in a for an object of b", [&] { return search("a", pod_ref); },
       "won't be able to find any events of namespace 'b' in namespace 'a'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builder errors are held until the request is run, so the log and proxy lambdas call DoRaw to
    // bring them out.
    Error err = c.call();
    std::vector<Seen> seen = s.Take();
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, c.target);
  }
}

// The group's own version, path and serializer replace the caller's; only
// an empty user agent is filled, and nothing else in the record moves.
TEST(GroupDefaultsTest, TheGroupsOwnSettingsReplaceTheCallers) {
  // Kept in a variable so that the loop can check for this very instance in the config.
  auto serializer = std::make_shared<machinery::runtime::serializer::DirectCodecFactory>(scheme::ClientCodecs());
  struct Case {
    const char* name;
    machinery::runtime::GroupVersion gv;
    std::string user_agent;
    const char* want_path;
    std::string want_agent;
  };
  // The empty group is served under /api and a named one under /apis; the two cases also cover an
  // empty and a given user agent.
  const Case cases[] = {
      {"core group, no agent", {"", "v1"}, "", "/api", rest::DefaultCorvaneUserAgent()},
      {"named group, own agent", {"apps", "v1beta1"}, "mine/1", "/apis", "mine/1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rest::Config c;
    c.Host = "https://example.invalid:6443";
    // Version, path and serializer start with values that differ from the expected ones, so a
    // setting left untouched fails the test.
    c.GroupVersion = machinery::runtime::GroupVersion("batch", "v1");
    c.APIPath = "/elsewhere";
    // A second instance of the same type: shared pointers compare by address, so the check below
    // tells the two apart.
    c.NegotiatedSerializer = std::make_shared<machinery::runtime::serializer::DirectCodecFactory>(scheme::ClientCodecs());
    c.UserAgent = k.user_agent;
    c.QPS = 7;
    c.Burst = 3;
    c.BearerToken = "t";
    ASSERT_TRUE(SetConfigDefaults(&c, k.gv, serializer).ok());
    // The version is optional, so its presence is checked before it is dereferenced.
    ASSERT_TRUE(c.GroupVersion.has_value());
    EXPECT_EQ(*c.GroupVersion, k.gv);
    EXPECT_EQ(c.APIPath, k.want_path);
    EXPECT_EQ(c.NegotiatedSerializer, serializer);
    EXPECT_EQ(c.UserAgent, k.want_agent);
    EXPECT_EQ(c.Host, "https://example.invalid:6443");
    // These values are set only to show that they come through unchanged.
    EXPECT_EQ(c.QPS, 7);
    EXPECT_EQ(c.Burst, 3);
    EXPECT_EQ(c.BearerToken, "t");
  }
}

}  // namespace
}  // namespace unicorv::client::corvane::typed::core::v1
