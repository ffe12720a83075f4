/*
 * Checks the informer factory from the client configuration down to what a lister returns. Tests
 * that need traffic start an in-process HTTP server that records or answers lists and watches;
 * those about identity, caches and error texts use a client whose address is not contacted,
 * because no informer there is started with a live stop. The usual path is accessor, then
 * Informer() or Lister() to register, then Start, then WaitForCacheSync. Servers are declared
 * before factories, so a factory has ended its informers by the time its server goes.
 */
#include "client/informers/factory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/http/gone_testing.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::client::informers {
namespace {

namespace bh = base::http::bh;
using base::http::testing::TestServer;
using namespace std::chrono_literals;

// The list's version, 10, is where the watch goes on; the pods' own versions are 8 and 9. Pods a
// and b differ in both namespace and label, so a query that ignores either one gives a visibly
// wrong answer.
constexpr char kPodList[] = R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"10"},"items":[
  {"metadata":{"name":"a","namespace":"ns1","resourceVersion":"8","labels":{"app":"web"}}},
  {"metadata":{"name":"b","namespace":"ns2","resourceVersion":"9","labels":{"app":"db"}}}]})";
// Version 11 follows the list's 10. Pod c shares namespace and label with a, so its arrival raises
// both the count of ns1 and the count of app=web from one to two.
constexpr char kAdded[] =
    R"({"type":"ADDED","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":"c","namespace":"ns1","resourceVersion":"11","labels":{"app":"web"}}}})";

// Lists two pods, then streams one more on the watch and holds it open.
class PodServer {
 public:
  // Picks one of three answers: 404 for a path other than /api/v1/pods, the list for a pod request
  // without watch=true, and the stream for one with it. The 404 is what keeps informers of other
  // kinds unsynced in the tests below.
  PodServer()
      : server_([](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          if (r.path != "/api/v1/pods") {
            (void)w.Send(base::http::PlainError(404, "404 page not found"));
          } else if (r.raw_query.find("watch=true") == std::string::npos) {
            base::http::Response res{bh::status::ok, 11};
            res.set(bh::field::content_type, "application/json");
            res.body() = kPodList;
            (void)w.Send(std::move(res));
          } else {
            bh::fields h;
            h.set(bh::field::content_type, "application/json");
            (void)w.StartStream(200, h);
            (void)w.WriteChunk(std::string(kAdded) + "\n");
            // Keeps the handler, and with it the stream, alive until the client leaves, so the
            // watch delivers c and then stays quiet.
            base::http::testing::WaitUntilGone(r);
          }
        }) {}
  // Makes a new client on each call. Its host is this server's address, so the PodServer has to
  // outlive the informers that use the client.
  std::shared_ptr<corvane::Clientset> Clientset() {
    rest::Config c;
    c.Host = server_.Url("");
    c.QPS = -1;
    return *corvane::Clientset::NewForConfig(c);
  }

 private:
  TestServer server_;
};

// Two factories are used: f shows the identity of informers and what a Start with an ended stop
// does, g runs a pods informer against the server.
TEST(SharedInformerFactoryTest, OneInformerPerTypeListedWatchedAndReadThroughTheLister) {
  PodServer s;
  SharedInformerFactory f(s.Clientset(), 0s);
  core::v1::PodInformer pods = f.Core().V1().Pods();
  // Pods() builds a new wrapper on each call; the informers are equal because the factory finds
  // them by record type.
  EXPECT_EQ(pods.Informer(), f.Core().V1().Pods().Informer());
  // Same kind name, other group versions: other informers.
  EXPECT_NE(f.Apps().V1beta1().Deployments().Informer(), f.Extensions().V1beta1().Deployments().Informer());
  // Three informers are registered by now, but the wait looks at started ones only. The default
  // token can never be stopped, so a wait on any of the three would not return.
  EXPECT_TRUE(f.WaitForCacheSync({}).empty());  // nothing started yet
  std::stop_source given;
  given.request_stop();
  // Launched with a stop already given: counted as started, never synced,
  // and not launched again.
  f.Start(given.get_token());
  // The ended token makes the wait give up after one check per informer instead of blocking on
  // caches that nobody fills.
  auto unsynced = f.WaitForCacheSync(given.get_token());
  // The pods informer and the two deployment informers.
  EXPECT_EQ(unsynced.size(), 3u);
  for (const auto& [type, synced] : unsynced) EXPECT_FALSE(synced);
  // A later Start with a live stop leaves them to whoever holds them: the
  // pods informer can still be started by hand, which it would refuse had
  // the factory run it.
  std::stop_source live;
  // The factory already has all three types in started_, so its insert reports no new entry and
  // the loop skips them.
  f.Start(live.get_token());
  EXPECT_EQ(f.WaitForCacheSync(given.get_token()).size(), 3u);
  auto by_hand = pods.Informer();
  // Works because the factory skipped informer->Start when it saw the ended stop, though it did
  // count the type as started.
  EXPECT_TRUE(by_hand->Start(live.get_token()).ok());
  live.request_stop();
  // The factory's destructor waits for this informer too, and its own stop does not reach a run
  // started by hand. Without the stop given above, that wait would not end.
  by_hand->Wait();

  std::stop_source stop;
  // Only the pods informer can sync against this server.
  SharedInformerFactory g(s.Clientset(), 0s);
  // Asking for the lister is enough to register the pods informer. Otherwise Start would find
  // nothing to run and the wait would return an empty map.
  auto lister = g.Core().V1().Pods().Lister();
  g.Start(stop.get_token());
  auto synced = g.WaitForCacheSync(stop.get_token());
  // Must hold before begin() is read on the next line, hence ASSERT.
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_TRUE(synced.begin()->second);

  // The watched pod arrives after the list.
  for (int i = 0; i < 1000 && lister.Pods("ns1").List(machinery::labels::Selector::Everything()).first.size() < 2; ++i) {
    // Being synced covers the first list only, so c may still be on its way. At most 1000 pauses
    // of 5 ms, about five seconds, are spent on it; after that the count below fails.
    std::this_thread::sleep_for(5ms);
  }
  // Listing without a namespace step searches all of them: a and c match, b carries app=db.
  auto [web, err] = lister.List(*machinery::labels::Parse("app=web"));
  ASSERT_FALSE(err);
  EXPECT_EQ(web.size(), 2u);
  auto [b, berr] = lister.Pods("ns2").Get("b");
  ASSERT_FALSE(berr) << berr.Text();
  // This is b's own version, not the 10 of the list that brought it.
  EXPECT_EQ(b->ObjectMeta.ResourceVersion, "9");
  // Pod a exists in ns1, so a read through ns2 has to miss, with a null object beside the error.
  auto [none, nerr] = lister.Pods("ns2").Get("a");
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(machinery::api::errors::IsNotFound(nerr));
  EXPECT_EQ(nerr.Text(), "pod \"a\" not found");
  // For Get the empty namespace is no wildcard: a is in the cache under ns1 and is still not
  // found.
  auto [empty_ns, eerr] = lister.Pods("").Get("a");
  EXPECT_TRUE(machinery::api::errors::IsNotFound(eerr));
  stop.request_stop();
}

// The constructor of a kind runs once, with the factory's resync period;
// an informer registered after Start stays idle, and out of the wait,
// until a further Start.
TEST(SharedInformerFactoryTest, RegisteredStartedAndWaitedForInThatOrder) {
  PodServer s;
  SharedInformerFactory f(s.Clientset(), 0s);
  int made = 0;
  std::vector<base::clock::Duration> resyncs;
  // The same kind of maker the typed accessor passes. It is wrapped below so that calls and the
  // resync period can be seen.
  auto pods = NewInformer<::unicorv::pkg::api::v1::Pod>([](const corvane::Clientset& cs) { return cs.CoreV1()->Pods(""); });
  // Captures by reference, which works because the factory calls the maker inside InformerFor and
  // the locals outlive the factory's use of it.
  auto counting = [&](const std::shared_ptr<corvane::Clientset>& cs, base::clock::Duration resync) {
    ++made;
    resyncs.push_back(resync);
    return pods(cs, resync);
  };
  auto type = machinery::reflect::TypeOf<::unicorv::pkg::api::v1::Pod>();
  auto first = f.InformerFor(type, counting);
  // The slot is filled already, so the maker handed in here is ignored.
  EXPECT_EQ(f.InformerFor(type, counting), first);
  EXPECT_EQ(f.Core().InformerFor(type, counting), first);  // a group registers through the factory
  EXPECT_EQ(f.Core().V1().InformerFor(type, counting), first);  // and so does a version
  // The typed path brings a maker of its own that the counter would not see; equality with first
  // is what shows that it was not used.
  EXPECT_EQ(f.Core().V1().Pods().Informer(), first);  // the typed path finds the same one
  EXPECT_EQ(made, 1);
  // One entry, the zero period given to the factory's constructor.
  EXPECT_EQ(resyncs, std::vector<base::clock::Duration>{base::clock::Duration(0)});

  std::stop_source stop;
  f.Start(stop.get_token());
  // Registration puts the informer into the factory's map but not among the started ones, and
  // nothing runs it until the next Start.
  auto nodes = f.Core().V1().Nodes().Informer();  // after Start: idle
  auto synced = f.WaitForCacheSync(stop.get_token());
  // Comparing the whole map also shows that the idle nodes informer is left out, rather than
  // reported as false.
  EXPECT_EQ(synced, (std::map<const machinery::reflect::TypeInfo*, bool>{{type, true}}));
  EXPECT_FALSE(nodes->HasSynced());
  // A cluster-scoped kind's cache carries the namespace index too.
  EXPECT_TRUE(nodes->GetIndexer()->ByIndex(tools::cache::kNamespaceIndex, "").ok());
  // An index that was not set up gives an error status, not an empty result. That gives the check
  // before it its meaning: an ok status shows that the namespace index exists.
  EXPECT_FALSE(nodes->GetIndexer()->ByIndex("byName", "").ok());
  // A second Start launches only the newcomer (it never lists against this
  // server); a stopped wait now covers both, each with one last check: the
  // synced pods informer counts, the nodes one does not. Any group's or
  // version's Start is the factory's.
  f.Core().V1().Start(stop.get_token());
  std::stop_source ended;
  ended.request_stop();
  // With an ended token the wait still asks each informer once, so a cache that is already full
  // counts as synced.
  synced = f.WaitForCacheSync(ended.get_token());
  EXPECT_EQ(synced, (std::map<const machinery::reflect::TypeInfo*, bool>{
                        {type, true}, {machinery::reflect::TypeOf<::unicorv::pkg::api::v1::Node>(), false}}));
  (void)f.Batch().V1().Jobs().Informer();
  // Jobs are the third started type. The server answers them with 404, which does not matter, as
  // just the number of entries is checked next.
  f.Batch().Start(stop.get_token());
  EXPECT_EQ(f.WaitForCacheSync(ended.get_token()).size(), 3u);
  // The later Starts skipped the pods informer, so its cache is still the synced one.
  EXPECT_TRUE(first->HasSynced());
  stop.request_stop();
}

TEST(SharedInformerFactoryTest, ANewFactoryHoldsNothingAndHandsOnItsResync) {
  PodServer s;
  auto f = NewSharedInformerFactory(s.Clientset(), 30s);
  std::stop_source stop;
  // With nothing registered, Start has nothing to launch, and the wait returns an empty map
  // without blocking.
  f->Start(stop.get_token());
  EXPECT_TRUE(f->WaitForCacheSync(stop.get_token()).empty());
  std::vector<base::clock::Duration> resyncs;
  auto pods = NewInformer<::unicorv::pkg::api::v1::Pod>([](const corvane::Clientset& cs) { return cs.CoreV1()->Pods(""); });
  (void)f->InformerFor(machinery::reflect::TypeOf<::unicorv::pkg::api::v1::Pod>(),
                       [&](const std::shared_ptr<corvane::Clientset>& cs, base::clock::Duration resync) {
                         // Runs during InformerFor itself. No further Start is needed for the
                         // period to be recorded.
                         resyncs.push_back(resync);
                         return pods(cs, resync);
                       });
  // The 30 seconds travel from NewSharedInformerFactory through default_resync_ into the maker's
  // second argument, and the single entry shows one call.
  EXPECT_EQ(resyncs, std::vector<base::clock::Duration>{base::clock::Duration(30s)});
}

// Every informer lists and watches its kind across all namespaces with the
// options its reflector gives: the list from version 0, the watch from the
// list's version, bounded by a time-out. A watch that lost them would replay
// every object or never end.
TEST(SharedInformerFactoryTest, ListAndWatchCarryTheReflectorsOptions) {
  // The mutex, the condition variable and the record are declared before the server whose handler
  // uses them, so they outlive it.
  base::Mutex mu;
  base::CondVar arrived;
  std::vector<std::pair<std::string, std::string>> requests;  // path, query
  TestServer server([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      // The lock ends with this block, before any answer is sent. A watch handler stays in
      // WaitUntilGone and would otherwise keep the test thread from ever reading the record.
      base::MutexLock l(mu);
      requests.emplace_back(r.path, r.raw_query);
      arrived.NotifyAll();
    }
    // Both kinds get a list and an open watch here, unlike with PodServer, so both informers reach
    // their watch.
    if (r.path != "/api/v1/pods" && r.path != "/api/v1/nodes") {
      (void)w.Send(base::http::PlainError(404, "404 page not found"));
    } else if (r.raw_query.find("watch=true") == std::string::npos) {
      base::http::Response res{bh::status::ok, 11};
      res.set(bh::field::content_type, "application/json");
      // The node list has version 20 and the pod list 10, so a watch that started from the other
      // kind's version would be noticed. An empty item list is enough, since just the requests are
      // examined.
      res.body() = r.path == "/api/v1/pods"
                       ? std::string(kPodList)
                       : R"({"kind":"NodeList","apiVersion":"v1","metadata":{"resourceVersion":"20"},"items":[]})";
      (void)w.Send(std::move(res));
    } else {
      bh::fields h;
      h.set(bh::field::content_type, "application/json");
      (void)w.StartStream(200, h);
      base::http::testing::WaitUntilGone(r);
    }
  });
  rest::Config c;
  c.Host = server.Url("");
  c.QPS = -1;
  SharedInformerFactory f(*corvane::Clientset::NewForConfig(c), 0s);
  (void)f.Core().V1().Pods().Informer();
  (void)f.Core().V1().Nodes().Informer();
  std::stop_source stop;
  f.Start(stop.get_token());

  // Finds the first recorded query for a path, the watch if `watch` is true and the list
  // otherwise, or returns null if none has come. The result points into `requests`, which may move
  // its elements when it grows, so call this and use the pointer with mu held.
  auto query_of = [&](const std::string& path, bool watch) -> const std::string* {
    for (const auto& [p, q] : requests) {
      // The comparison with `watch` serves both uses: for a list, the search for watch=true has to
      // fail, and false == false matches.
      if (p == path && (q.find("watch=true") != std::string::npos) == watch) return &q;
    }
    return nullptr;
  };
  // Held from here to the end of the test, except while WaitFor sleeps, so pointers into the
  // record stay valid. Being declared last, it is released before the factory's destructor waits
  // for its informers.
  base::MutexLock l(mu);
  // An informer lists before it watches, so once both watches are recorded both lists are too. The
  // limit of 60 seconds turns a missing watch into a failure instead of a hang.
  ASSERT_TRUE(arrived.WaitFor(l, 60s, [&] { return query_of("/api/v1/pods", true) && query_of("/api/v1/nodes", true); }));
  // The second value is the version of that kind's list, from which its watch has to continue.
  for (const auto& [path, rv] : {std::pair{"/api/v1/pods", "10"}, std::pair{"/api/v1/nodes", "20"}}) {
    SCOPED_TRACE(path);
    const std::string* list = query_of(path, false);
    ASSERT_NE(list, nullptr);
    EXPECT_NE(list->find("resourceVersion=0"), std::string::npos) << *list;
    // Not null: the wait above ended because this watch was there, and entries are not removed
    // from the record.
    const std::string& watch = *query_of(path, true);
    // For pods this looks for resourceVersion=10, for nodes resourceVersion=20.
    EXPECT_NE(watch.find(std::string("resourceVersion=") + rv), std::string::npos) << watch;
    EXPECT_NE(watch.find("timeoutSeconds="), std::string::npos) << watch;
  }
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::client::informers

#include "client/informers/generic.h"

namespace unicorv::client::informers {
namespace {

TEST(ForResourceTest, FindsTheAccessorsInformerOrSaysWhichTripleItLacks) {
  rest::Config c;
  // No informer is started in this test, so no request goes to this address.
  c.Host = "http://127.0.0.1:1";
  SharedInformerFactory f(*corvane::Clientset::NewForConfig(c), std::chrono::nanoseconds(0));
  // The empty first field is the core group.
  auto pods = ForResource(f, {"", "v1", "pods"});
  ASSERT_TRUE(pods.ok());
  // The lookup ends at the same factory entry as the typed accessor, so both share one informer.
  EXPECT_EQ(pods->Informer(), f.Core().V1().Pods().Informer());
  auto ext = ForResource(f, {"extensions", "v1beta1", "deployments"});
  auto apps = ForResource(f, {"apps", "v1beta1", "deployments"});
  // Both results are checked before either is dereferenced below.
  ASSERT_TRUE(ext.ok() && apps.ok());
  // The resource word is the same in both triples; the group decides which record type, and so
  // which informer, is meant.
  EXPECT_NE(ext->Informer(), apps->Informer());
  EXPECT_TRUE(ForResource(f, {"rbac.authorization.cvz.internal", "v1alpha1", "roles"}).ok());
  // Upper and lower case count in the resource. The text prints group, version and resource with
  // blanks between them, so the empty group leaves a blank right after the brace.
  EXPECT_EQ(ForResource(f, {"", "v1", "Pods"}).status().message(), "no informer found for { v1 Pods}");
  // The group and the resource are known, but with v1beta1. The lookup does not fall back to
  // another version.
  EXPECT_EQ(ForResource(f, {"apps", "v1", "deployments"}).status().message(), "no informer found for {apps v1 deployments}");
}

// A triple the lookup lacks registers nothing, so the next Start has nothing
// more to run; a known one registers its informer for that Start.
TEST(ForResourceTest, OnlyAFoundTripleRegistersAnInformer) {
  rest::Config c;
  c.Host = "http://127.0.0.1:1";
  SharedInformerFactory f(*corvane::Clientset::NewForConfig(c), std::chrono::nanoseconds(0));
  // Ended from the start, so Start marks types as started without running their informers, and a
  // wait returns after one check.
  std::stop_source ended;
  ended.request_stop();
  // Four near misses: a singular word, a capital letter, an empty version and a version the lookup
  // does not have for that group.
  for (const machinery::runtime::schema::GroupVersionResource& r :
       std::vector<machinery::runtime::schema::GroupVersionResource>{
           {"", "v1", "pod"}, {"", "v1", "Pods"}, {"", "", "pods"}, {"apps", "v1", "deployments"}}) {
    EXPECT_FALSE(ForResource(f, r).ok()) << r.Resource;
  }
  f.Start(ended.get_token());
  // An informer registered by one of the failed lookups would have been marked as started and
  // would show up here with false.
  EXPECT_TRUE(f.WaitForCacheSync(ended.get_token()).empty());
  ASSERT_TRUE(ForResource(f, {"", "v1", "pods"}).ok());
  f.Start(ended.get_token());
  // Just the pods entry appears, and it is false because its informer was counted as started but
  // not run.
  EXPECT_EQ(f.WaitForCacheSync(ended.get_token()),
            (std::map<const machinery::reflect::TypeInfo*, bool>{
                {machinery::reflect::TypeOf<::unicorv::pkg::api::v1::Pod>(), false}}));
}

// Every triple the lookup knows gets the informer of that very resource: the
// one it starts lists the triple's own path, and its lister names the group
// and resource without the version.
TEST(ForResourceTest, EachKnownTripleListsItsOwnResource) {
  struct Triple {
    const char* group;
    const char* version;
    const char* resource;
  };
  // One row per triple, 45 in all. The group is written as it stands in the request path, and the
  // resource is the plural.
  const std::vector<Triple> triples = {
      {"admissionregistration.cvz.internal", "v1alpha1", "externaladmissionhookconfigurations"},
      {"admissionregistration.cvz.internal", "v1alpha1", "initializerconfigurations"},
      {"apps", "v1beta1", "controllerrevisions"},
      {"apps", "v1beta1", "deployments"},
      {"apps", "v1beta1", "statefulsets"},
      {"autoscaling", "v1", "horizontalpodautoscalers"},
      {"autoscaling", "v2alpha1", "horizontalpodautoscalers"},
      {"batch", "v1", "jobs"},
      {"batch", "v2alpha1", "cronjobs"},
      {"certificates.cvz.internal", "v1beta1", "certificatesigningrequests"},
      {"", "v1", "componentstatuses"},
      {"", "v1", "configmaps"},
      {"", "v1", "endpoints"},
      {"", "v1", "events"},
      {"", "v1", "limitranges"},
      {"", "v1", "namespaces"},
      {"", "v1", "nodes"},
      {"", "v1", "persistentvolumes"},
      {"", "v1", "persistentvolumeclaims"},
      {"", "v1", "pods"},
      {"", "v1", "podtemplates"},
      {"", "v1", "replicationcontrollers"},
      {"", "v1", "resourcequotas"},
      {"", "v1", "secrets"},
      {"", "v1", "services"},
      {"", "v1", "serviceaccounts"},
      {"extensions", "v1beta1", "daemonsets"},
      {"extensions", "v1beta1", "deployments"},
      {"extensions", "v1beta1", "ingresses"},
      {"extensions", "v1beta1", "podsecuritypolicies"},
      {"extensions", "v1beta1", "replicasets"},
      {"extensions", "v1beta1", "thirdpartyresources"},
      {"networking.cvz.internal", "v1", "networkpolicies"},
      {"policy", "v1beta1", "poddisruptionbudgets"},
      {"rbac.authorization.cvz.internal", "v1alpha1", "clusterroles"},
      {"rbac.authorization.cvz.internal", "v1alpha1", "clusterrolebindings"},
      {"rbac.authorization.cvz.internal", "v1alpha1", "roles"},
      {"rbac.authorization.cvz.internal", "v1alpha1", "rolebindings"},
      {"rbac.authorization.cvz.internal", "v1beta1", "clusterroles"},
      {"rbac.authorization.cvz.internal", "v1beta1", "clusterrolebindings"},
      {"rbac.authorization.cvz.internal", "v1beta1", "roles"},
      {"rbac.authorization.cvz.internal", "v1beta1", "rolebindings"},
      {"settings.cvz.internal", "v1alpha1", "podpresets"},
      {"storage.cvz.internal", "v1", "storageclasses"},
      {"storage.cvz.internal", "v1beta1", "storageclasses"},
  };
  // Declared before the server, so the handler's references stay valid until the server is gone.
  base::Mutex mu;
  base::CondVar seen_cv;
  std::vector<std::string> seen;
  TestServer server([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      base::MutexLock l(mu);
      seen.push_back(r.path);
    }
    // Signalled after the lock is released. The waiting side checks `seen` under the lock, so a
    // request recorded before it starts to wait is not missed.
    seen_cv.NotifyAll();
    (void)w.Send(base::http::PlainError(404, "404 page not found"));
  });
  rest::Config c;
  c.Host = server.Url("");
  c.QPS = -1;
  // One client serves the factories of all rows; what differs per row is the factory.
  auto cs = *corvane::Clientset::NewForConfig(c);
  std::set<std::string> paths;
  for (const auto& t : triples) {
    SCOPED_TRACE(std::string(t.group) + " " + t.version + " " + t.resource);
    // Groups with a name live under /apis/, the core group under /api. {"batch", "v1", "jobs"}
    // gives /apis/batch/v1/jobs, while {"", "v1", "pods"} gives /api/v1/pods, as the empty group
    // adds nothing between /api and the next slash.
    const std::string want = std::string(*t.group ? "/apis/" : "/api") + t.group + "/" + t.version + "/" + t.resource;
    // The set refuses a path it already has, so a row repeated by mistake fails instead of testing
    // one resource twice.
    EXPECT_TRUE(paths.insert(want).second) << "listed twice";
    {
      base::MutexLock l(mu);
      // By now the factory of the previous row has gone and its informer has ended. Without the
      // clearing, front() below would still be the first row's path.
      seen.clear();
    }
    // A new factory per row keeps the rows apart. Both storage versions share one record type, so
    // in a common factory the v1beta1 row would get the informer made for v1, already started, and
    // its own path would not be requested.
    SharedInformerFactory f(cs, std::chrono::nanoseconds(0));
    auto got = ForResource(f, {t.group, t.version, t.resource});
    ASSERT_TRUE(got.ok()) << got.status().message();
    // The result carries group and resource but is not compared by version, since listers name a
    // kind without it.
    EXPECT_EQ(got->resource.Group, t.group);
    EXPECT_EQ(got->resource.Resource, t.resource);
    std::stop_source stop;
    f.Start(stop.get_token());
    // Declared after the factory, so the lock is released before the factory's destructor waits
    // for the informer, and a handler still waiting for mu can go on.
    base::MutexLock l(mu);
    // The wait gives up mu while it sleeps, which lets the handler record the request.
    seen_cv.Wait(l, [&] { return !seen.empty(); });
    // The first request decides. The server answers 404, so an informer may ask again and `seen`
    // may hold more than one entry.
    EXPECT_EQ(seen.front(), want);
    stop.request_stop();
  }
  // Fixes the number of rows, so one that is dropped from or added to the table has to be
  // accounted for here.
  EXPECT_EQ(paths.size(), 45u);
}

// A missing object is reported in the kind's own words: its group and its
// singular resource name.
TEST(SharedInformerFactoryTest, ListersOfClusterKindsSayWhatIsMissing) {
  rest::Config c;
  c.Host = "http://127.0.0.1:1";
  // Nothing is started, so the caches stay empty, and a Get is answered from the cache without
  // reaching the server.
  SharedInformerFactory f(*corvane::Clientset::NewForConfig(c), std::chrono::nanoseconds(0));
  auto admission = f.Admissionregistration().V1alpha1();
  // Get returns an object and an error; `second` keeps the error. The expected text is written out
  // in full, with the word, the group and the quoted name.
  const std::pair<machinery::util::errors::Error, std::string> cases[] = {
      {admission.ExternalAdmissionHookConfigurations().Lister().Get("x").second,
       "externaladmissionhookconfiguration.admissionregistration.cvz.internal \"x\" not found"},
      {admission.InitializerConfigurations().Lister().Get("y").second,
       "initializerconfiguration.admissionregistration.cvz.internal \"y\" not found"},
      {f.Certificates().V1beta1().CertificateSigningRequests().Lister().Get("z").second,
       "certificatesigningrequest.certificates.cvz.internal \"z\" not found"},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_TRUE(machinery::api::errors::IsNotFound(err)) << want;
    EXPECT_EQ(err.Text(), want);
  }
}

// Every core, apps and extensions lister names its own kind, and its
// group, when a name is missing.
TEST(SharedInformerFactoryTest, EveryListerSaysWhichKindIsMissing) {
  rest::Config c;
  c.Host = "http://127.0.0.1:1";
  SharedInformerFactory f(*corvane::Clientset::NewForConfig(c), std::chrono::nanoseconds(0));
  auto core = f.Core().V1();
  auto apps = f.Apps().V1beta1();
  auto ext = f.Extensions().V1beta1();
  // There are 16 core rows, 3 for apps and 6 for extensions. Namespaced kinds go through a step
  // such as ConfigMaps("ns"), cluster-scoped ones call Get on the lister itself. The expected word
  // includes the group where there is one.
  const std::pair<machinery::util::errors::Error, std::string> cases[] = {
      {core.ComponentStatuses().Lister().Get("x").second, "componentstatus"},
      {core.ConfigMaps().Lister().ConfigMaps("ns").Get("x").second, "configmap"},
      {core.Endpoints().Lister().Endpoints("ns").Get("x").second, "endpoints"},
      {core.Events().Lister().Events("ns").Get("x").second, "event"},
      {core.LimitRanges().Lister().LimitRanges("ns").Get("x").second, "limitrange"},
      {core.Namespaces().Lister().Get("x").second, "namespace"},
      {core.Nodes().Lister().Get("x").second, "node"},
      {core.PersistentVolumes().Lister().Get("x").second, "persistentvolume"},
      {core.PersistentVolumeClaims().Lister().PersistentVolumeClaims("ns").Get("x").second, "persistentvolumeclaim"},
      {core.Pods().Lister().Pods("ns").Get("x").second, "pod"},
      {core.PodTemplates().Lister().PodTemplates("ns").Get("x").second, "podtemplate"},
      {core.ReplicationControllers().Lister().ReplicationControllers("ns").Get("x").second, "replicationcontroller"},
      {core.ResourceQuotas().Lister().ResourceQuotas("ns").Get("x").second, "resourcequota"},
      {core.Secrets().Lister().Secrets("ns").Get("x").second, "secret"},
      {core.Services().Lister().Services("ns").Get("x").second, "service"},
      {core.ServiceAccounts().Lister().ServiceAccounts("ns").Get("x").second, "serviceaccount"},
      {apps.ControllerRevisions().Lister().ControllerRevisions("ns").Get("x").second, "controllerrevision.apps"},
      {apps.Deployments().Lister().Deployments("ns").Get("x").second, "deployment.apps"},
      {apps.StatefulSets().Lister().StatefulSets("ns").Get("x").second, "statefulset.apps"},
      {ext.DaemonSets().Lister().DaemonSets("ns").Get("x").second, "daemonset.extensions"},
      {ext.Deployments().Lister().Deployments("ns").Get("x").second, "deployment.extensions"},
      {ext.Ingresses().Lister().Ingresses("ns").Get("x").second, "ingress.extensions"},
      {ext.PodSecurityPolicies().Lister().Get("x").second, "podsecuritypolicy.extensions"},
      {ext.ReplicaSets().Lister().ReplicaSets("ns").Get("x").second, "replicaset.extensions"},
      {ext.ThirdPartyResources().Lister().Get("x").second, "thirdpartyresource.extensions"},
  };
  for (const auto& [err, kind] : cases) {
    EXPECT_TRUE(machinery::api::errors::IsNotFound(err)) << kind;
    // The row "configmap" gives configmap "x" not found, and "deployment.apps" gives
    // deployment.apps "x" not found.
    EXPECT_EQ(err.Text(), kind + " \"x\" not found");
  }
}

// The two autoscaling versions are two record types: two informers over
// two caches, each found again on a second ask, and a missing autoscaler
// named with its group in either.
TEST(SharedInformerFactoryTest, AutoscalingVersionsKeepTheirOwnInformers) {
  rest::Config c;
  c.Host = "http://127.0.0.1:1";
  SharedInformerFactory f(*corvane::Clientset::NewForConfig(c), std::chrono::nanoseconds(0));
  // These hold wrappers, not informers; the informer is looked up in the factory when asked for.
  auto v1 = f.Autoscaling().V1().HorizontalPodAutoscalers();
  auto v2 = f.Autoscaling().V2alpha1().HorizontalPodAutoscalers();
  EXPECT_NE(v1.Informer(), v2.Informer());
  // Compares the caches too, as two informers over one cache would mix objects of different record
  // types.
  EXPECT_NE(v1.Informer()->GetIndexer(), v2.Informer()->GetIndexer());
  EXPECT_EQ(v1.Informer(), f.Autoscaling().V1().HorizontalPodAutoscalers().Informer());
  EXPECT_EQ(v2.Informer(), f.Autoscaling().V2alpha1().HorizontalPodAutoscalers().Informer());
  const machinery::util::errors::Error errs[] = {
      v1.Lister().HorizontalPodAutoscalers("ns").Get("x").second,
      v2.Lister().HorizontalPodAutoscalers("ns").Get("x").second,
  };
  for (const auto& err : errs) {
    ASSERT_TRUE(machinery::api::errors::IsNotFound(err)) << err.Text();
    // The same text serves both versions because it names the group but not the version.
    EXPECT_EQ(err.Text(), "horizontalpodautoscaler.autoscaling \"x\" not found");
    const auto* st = machinery::api::errors::AsStatusError(err);
    // The status pointer and its details are both needed below, so either one missing ends the
    // test here.
    ASSERT_TRUE(st != nullptr && st->ErrStatus.Details);
    EXPECT_EQ(st->ErrStatus.Details->Group, "autoscaling");
  }
}

// `obj` put straight into the cache of `l`'s informer.
template <class Lister, class T>
bool Hold(Lister l, const T& obj) {
  // Asking for the informer registers it with its factory, and the object is then stored as a
  // generic runtime object, the form the cache holds. No Start is needed: listers of the same kind
  // from the same factory read this cache. The result is false if the cache refuses the object.
  return l.Informer()
      ->GetIndexer()
      ->Add(std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(obj)))
      .ok();
}

// A lister's not-found error: its text, and the group its details name.
void ExpectNotFound(const machinery::util::errors::Error& err, const std::string& group, const std::string& want) {
  // A failed ASSERT returns from this helper, not from the test that called it, so the remaining
  // cases are still checked. It also requires the function to return void.
  ASSERT_TRUE(machinery::api::errors::IsNotFound(err)) << want << ": " << err.Text();
  // Callers pass the text without its ending: role.g "x" for a group g becomes role.g "x" not
  // found.
  EXPECT_EQ(err.Text(), want + " not found");
  const auto* st = machinery::api::errors::AsStatusError(err);
  ASSERT_TRUE(st != nullptr && st->ErrStatus.Details) << want;
  // Checked apart from the text, because code that reads the error takes the group from the
  // details.
  EXPECT_EQ(st->ErrStatus.Details->Group, group) << want;
}

// The two role-based access control versions are two record types: each
// kind of each gets an informer and a cache of its own, and a missing object
// is named by the group and the kind's singular word, whatever the version.
TEST(SharedInformerFactoryTest, RbacVersionsKeepTheirOwnCaches) {
  rest::Config c;
  c.Host = "http://127.0.0.1:1";
  SharedInformerFactory f(*corvane::Clientset::NewForConfig(c), std::chrono::nanoseconds(0));
  auto alpha = f.Rbac().V1alpha1();
  auto beta = f.Rbac().V1beta1();
  EXPECT_NE(alpha.Roles().Informer(), beta.Roles().Informer());
  EXPECT_NE(alpha.Roles().Informer()->GetIndexer(), beta.Roles().Informer()->GetIndexer());
  // Fetched through a new chain of accessors, so the equality comes from the factory and not from
  // a kept wrapper.
  EXPECT_EQ(beta.Roles().Informer(), f.Rbac().V1beta1().Roles().Informer());
  // Raw addresses are enough for counting, as the factory keeps the informers alive. Two kinds or
  // versions that shared an informer would leave fewer than eight entries in the set.
  const std::set<const void*> informers = {
      alpha.ClusterRoles().Informer().get(), alpha.ClusterRoleBindings().Informer().get(),
      alpha.Roles().Informer().get(),        alpha.RoleBindings().Informer().get(),
      beta.ClusterRoles().Informer().get(),  beta.ClusterRoleBindings().Informer().get(),
      beta.Roles().Informer().get(),         beta.RoleBindings().Informer().get()};
  EXPECT_EQ(informers.size(), 8u);

  // Stored for v1beta1 only; the v1alpha1 lister has to miss the same name further down.
  pkg::apis::rbac::v1beta1::ClusterRole admin;
  admin.ObjectMeta.Name = "admin";
  ASSERT_TRUE(Hold(beta.ClusterRoles(), admin));
  pkg::apis::rbac::v1beta1::RoleBinding view;
  // The namespace differs from the "ns" used in the cases below, where this binding must not be
  // found.
  view.ObjectMeta.Namespace = "other";
  view.ObjectMeta.Name = "view";
  ASSERT_TRUE(Hold(beta.RoleBindings(), view));
  // A different ClusterRoles() wrapper from the one that stored the object, reading the same
  // cache.
  auto [found, ferr] = beta.ClusterRoles().Lister().Get("admin");
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(found->ObjectMeta.Name, "admin");
  auto [found_binding, fberr] = beta.RoleBindings().Lister().RoleBindings("other").Get("view");
  ASSERT_FALSE(fberr) << fberr.Text();
  EXPECT_EQ(found_binding->ObjectMeta.Namespace, "other");

  const std::pair<machinery::util::errors::Error, std::string> cases[] = {
      // Only in the other version's cache.
      {alpha.ClusterRoles().Lister().Get("admin").second, "clusterrole.rbac.authorization.cvz.internal \"admin\""},
      {beta.ClusterRoles().Lister().Get("edit").second, "clusterrole.rbac.authorization.cvz.internal \"edit\""},
      {alpha.ClusterRoleBindings().Lister().Get("x").second, "clusterrolebinding.rbac.authorization.cvz.internal \"x\""},
      {beta.ClusterRoleBindings().Lister().Get("x").second, "clusterrolebinding.rbac.authorization.cvz.internal \"x\""},
      {alpha.Roles().Lister().Roles("ns").Get("x").second, "role.rbac.authorization.cvz.internal \"x\""},
      {beta.Roles().Lister().Roles("ns").Get("x").second, "role.rbac.authorization.cvz.internal \"x\""},
      {alpha.RoleBindings().Lister().RoleBindings("ns").Get("x").second,
       "rolebinding.rbac.authorization.cvz.internal \"x\""},
      // Only in another namespace.
      {beta.RoleBindings().Lister().RoleBindings("ns").Get("view").second,
       "rolebinding.rbac.authorization.cvz.internal \"view\""},
  };
  // The group is one and the same for all rows, as both versions belong to it.
  for (const auto& [err, want] : cases) ExpectNotFound(err, "rbac.authorization.cvz.internal", want);
}

// Both workload groups define a deployment: two record types, so two
// informers and two caches, and a deployment held by one is missing from the
// other, named by that lister's own group. Every lister of the two groups
// names a missing object by its group and the kind's singular word.
TEST(SharedInformerFactoryTest, WorkloadGroupsKeepTheirOwnDeploymentsAndWords) {
  rest::Config c;
  c.Host = "http://127.0.0.1:1";
  SharedInformerFactory f(*corvane::Clientset::NewForConfig(c), std::chrono::nanoseconds(0));
  auto apps = f.Apps().V1beta1();
  auto ext = f.Extensions().V1beta1();
  EXPECT_NE(apps.Deployments().Informer(), ext.Deployments().Informer());
  EXPECT_NE(apps.Deployments().Informer()->GetIndexer(), ext.Deployments().Informer()->GetIndexer());
  EXPECT_EQ(apps.Deployments().Informer(), f.Apps().V1beta1().Deployments().Informer());
  EXPECT_EQ(ext.Deployments().Informer(), f.Extensions().V1beta1().Deployments().Informer());

  // The apps cache gets "api" and the extensions cache "web", both in namespace ns. When the cases
  // below ask each for the other's name, the miss can come from nothing but the separate caches.
  pkg::apis::apps::v1beta1::Deployment api_web;
  api_web.ObjectMeta.Namespace = "ns";
  api_web.ObjectMeta.Name = "api";
  ASSERT_TRUE(Hold(apps.Deployments(), api_web));
  pkg::apis::extensions::v1beta1::Deployment ext_web;
  ext_web.ObjectMeta.Namespace = "ns";
  ext_web.ObjectMeta.Name = "web";
  ASSERT_TRUE(Hold(ext.Deployments(), ext_web));
  auto [found_apps, aerr] = apps.Deployments().Lister().Deployments("ns").Get("api");
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(found_apps->ObjectMeta.Name, "api");
  // The positive reads show that both objects really are stored, so the misses below are not due
  // to a failed insert.
  auto [found_ext, eerr] = ext.Deployments().Lister().Deployments("ns").Get("web");
  ASSERT_FALSE(eerr) << eerr.Text();
  EXPECT_EQ(found_ext->ObjectMeta.Name, "web");

  // The text is kept without " not found", which ExpectNotFound adds.
  struct Case {
    machinery::util::errors::Error err;
    std::string group, text;
  };
  const Case cases[] = {
      // Only in the other group's cache.
      {apps.Deployments().Lister().Deployments("ns").Get("web").second, "apps", "deployment.apps \"web\""},
      {ext.Deployments().Lister().Deployments("ns").Get("api").second, "extensions", "deployment.extensions \"api\""},
      {apps.ControllerRevisions().Lister().ControllerRevisions("ns").Get("x").second, "apps",
       "controllerrevision.apps \"x\""},
      {apps.StatefulSets().Lister().StatefulSets("ns").Get("x").second, "apps", "statefulset.apps \"x\""},
      {ext.DaemonSets().Lister().DaemonSets("ns").Get("x").second, "extensions", "daemonset.extensions \"x\""},
      {ext.Ingresses().Lister().Ingresses("ns").Get("x").second, "extensions", "ingress.extensions \"x\""},
      {ext.PodSecurityPolicies().Lister().Get("x").second, "extensions", "podsecuritypolicy.extensions \"x\""},
      {ext.ReplicaSets().Lister().ReplicaSets("ns").Get("x").second, "extensions", "replicaset.extensions \"x\""},
      {ext.ThirdPartyResources().Lister().Get("x").second, "extensions", "thirdpartyresource.extensions \"x\""},
  };
  for (const auto& c : cases) ExpectNotFound(c.err, c.group, c.text);
}

// Storage classes have one record type for both versions, so one informer
// and one cache serve v1 and v1beta1. Network policies and pod presets are
// namespaced: the empty namespace lists every one and gets none. A missing
// object is named by its group and the kind's singular word.
TEST(SharedInformerFactoryTest, NetworkingSettingsAndStorageListers) {
  rest::Config c;
  c.Host = "http://127.0.0.1:1";
  SharedInformerFactory f(*corvane::Clientset::NewForConfig(c), std::chrono::nanoseconds(0));
  auto classes_v1 = f.Storage().V1().StorageClasses();
  auto classes_v1beta1 = f.Storage().V1beta1().StorageClasses();
  // The comparison holds because the factory goes by record type and not by version; whichever
  // accessor asks first supplies the maker.
  EXPECT_EQ(classes_v1.Informer(), classes_v1beta1.Informer());

  pkg::apis::storage::StorageClass fast;
  fast.ObjectMeta.Name = "fast";
  // Stored through v1 and then read through the listers of both versions.
  ASSERT_TRUE(Hold(classes_v1, fast));
  for (const auto& lister : {classes_v1.Lister(), classes_v1beta1.Lister()}) {
    auto [got, err] = lister.Get("fast");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got->ObjectMeta.Name, "fast");
  }
  // An object without a namespace is indexed under the empty one, so this finds "fast" through the
  // v1beta1 wrapper.
  auto indexed = classes_v1beta1.Informer()->GetIndexer()->ByIndex("namespace", "");
  ASSERT_TRUE(indexed.ok()) << indexed.status().message();
  EXPECT_EQ(indexed->size(), 1u);

  auto policies = f.Networking().V1().NetworkPolicies();
  pkg::apis::networking::NetworkPolicy deny;
  deny.ObjectMeta.Namespace = "a";
  deny.ObjectMeta.Name = "deny";
  ASSERT_TRUE(Hold(policies, deny));
  // For List the empty namespace means all of them, so the policy in "a" is returned.
  auto [all, lerr] = policies.Lister().NetworkPolicies("").List(machinery::labels::Selector::Everything());
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(all.size(), 1u);
  // Found under its own namespace, which leaves the namespace as the sole reason for the misses of
  // "deny" below.
  EXPECT_FALSE(policies.Lister().NetworkPolicies("a").Get("deny").second);

  // No preset is stored, so its row below tests a plain miss in an empty cache.
  auto presets = f.Settings().V1alpha1().PodPresets();
  struct Case {
    machinery::util::errors::Error err;
    std::string group, text;
  };
  // The policy "deny" is asked for twice, with "" and with "b". It lives in "a", and Get wants the
  // exact namespace, so both miss with the same text, which does not mention a namespace.
  const Case cases[] = {
      {classes_v1.Lister().Get("slow").second, "storage.cvz.internal", "storageclass.storage.cvz.internal \"slow\""},
      {classes_v1beta1.Lister().Get("slow").second, "storage.cvz.internal",
       "storageclass.storage.cvz.internal \"slow\""},
      {policies.Lister().NetworkPolicies("").Get("deny").second, "networking.cvz.internal",
       "networkpolicy.networking.cvz.internal \"deny\""},
      {policies.Lister().NetworkPolicies("b").Get("deny").second, "networking.cvz.internal",
       "networkpolicy.networking.cvz.internal \"deny\""},
      {presets.Lister().PodPresets("a").Get("x").second, "settings.cvz.internal",
       "podpreset.settings.cvz.internal \"x\""},
  };
  for (const auto& c : cases) ExpectNotFound(c.err, c.group, c.text);
}

}  // namespace
}  // namespace unicorv::client::informers
