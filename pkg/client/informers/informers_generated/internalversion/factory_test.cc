/*
 * Checks the shared informer factory for the internal API version and the ForResource lookup over
 * it. A test builds a clientset from a rest Config, wraps it in a factory, asks for informers and,
 * where traffic matters, calls Start and then waits. Asking comes before Start because asking is
 * what puts an informer into the factory. Tests that need answers run a local TestServer, while
 * the others point at an address that gets no request, since no informer of theirs is started. Two
 * tests walk the same key table, which has to agree with the rows behind ForResource.
 */
#include "pkg/client/informers/informers_generated/internalversion/factory.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/http/gone_testing.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "pkg/client/informers/informers_generated/internalversion/generic.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion {
namespace {

namespace bh = base::http::bh;
using base::http::testing::TestServer;

// Follows one namespace from JSON on the wire, through list, cache and lister, to an internal
// object. The server sees two kinds of request from the informer, a list and a watch, and has to
// answer them differently.
TEST(InternalInformerFactoryTest, ListsIntoInternalObjects) {
  TestServer server([](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    // The query string tells a watch from a list. A watch gets an open stream that carries no
    // events, and a list falls through to the fixed body below.
    if (r.raw_query.find("watch=true") != std::string::npos) {
      bh::fields h;
      h.set(bh::field::content_type, "application/json");
      (void)w.StartStream(200, h);
      // Holds the stream open until the client leaves. Returning at once would end the watch and
      // make the client come back for another one.
      base::http::testing::WaitUntilGone(r);
      return;
    }
    base::http::Response res{bh::status::ok, 11};
    res.set(bh::field::content_type, "application/json");
    // The item carries no kind or apiVersion of its own, so its type has to come from the list
    // around it.
    res.body() = R"({"kind":"NamespaceList","apiVersion":"v1","metadata":{"resourceVersion":"3"},"items":[{"metadata":{"name":"default"},"status":{"phase":"Active"}}]})";
    (void)w.Send(std::move(res));
  });
  ::unicorv::client::rest::Config c;
  c.Host = server.Url("");
  c.QPS = -1;
  auto cs = *CS::NewForConfig(c);
  SharedInformerFactory f(cs, std::chrono::nanoseconds(0));
  // Asking for the lister creates the namespace informer in the factory. Were this done after
  // Start, there would be nothing to start, and the wait would report an empty map.
  auto lister = f.Core().InternalVersion().Namespaces().Lister();
  std::stop_source stop;
  f.Start(stop.get_token());
  auto synced = f.WaitForCacheSync(stop.get_token());
  // One entry, because one informer was asked for. The assertion also guards the next line, which
  // dereferences begin() and so needs a non-empty map.
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_TRUE(synced.begin()->second);
  auto [ns, err] = lister.Get("default");
  ASSERT_FALSE(err) << err.Text();
  // The wire text "Active" must have become the internal phase constant, which shows that the v1
  // item was converted.
  EXPECT_EQ(ns->Status.Phase, ::unicorv::pkg::api::kNamespaceActive);
  // Ends the informer started with this token. The server was declared first and is therefore
  // destroyed last, so it outlives the factory and the clientset.
  stop.request_stop();
}

// The constructor holds the clientset and resync and makes nothing: no
// informer until one is asked for, and each made with that resync.
TEST(InternalInformerFactoryTest, ANewFactoryHoldsNothingAndHandsOnItsResync) {
  ::unicorv::client::rest::Config c;
  c.Host = "http://127.0.0.1:1";
  auto cs = *CS::NewForConfig(c);
  auto f = NewSharedInformerFactory(cs, std::chrono::seconds(30));
  std::stop_source stop;
  // Start and the wait both run on an empty factory. The wait must return an empty map and not
  // block.
  f->Start(stop.get_token());
  EXPECT_TRUE(f->WaitForCacheSync(stop.get_token()).empty());
  std::vector<base::clock::Duration> resyncs;
  std::shared_ptr<CS> handed;
  // The real pod informer builder, wrapped below by a lambda that notes what the factory passes in
  // and then delegates, so InformerFor still receives a genuine informer.
  auto pods = ::unicorv::client::informers::NewInformer<::unicorv::pkg::api::Pod, CS>(
      [](const CS& client) { return client.Core()->Pods(""); });
  (void)f->InformerFor(machinery::reflect::TypeOf<::unicorv::pkg::api::Pod>(),
                       [&](const std::shared_ptr<CS>& client, base::clock::Duration resync) {
                         handed = client;
                         resyncs.push_back(resync);
                         return pods(client, resync);
                       });
  // Comparing the whole vector checks two things at once: the builder ran exactly once, and it was
  // given the 30 seconds from the constructor.
  EXPECT_EQ(resyncs, std::vector<base::clock::Duration>{base::clock::Duration(std::chrono::seconds(30))});
  EXPECT_EQ(handed, cs);
}

// Every group and resource the factory has an informer for.
const std::vector<std::pair<std::string, std::string>> kKeys = {
    {"admissionregistration.cvz.internal", "externaladmissionhookconfigurations"},
    {"admissionregistration.cvz.internal", "initializerconfigurations"},
    {"apps", "controllerrevisions"}, {"apps", "statefulsets"},
    {"autoscaling", "horizontalpodautoscalers"}, {"batch", "cronjobs"}, {"batch", "jobs"},
    {"certificates.cvz.internal", "certificatesigningrequests"},
    {"", "componentstatuses"}, {"", "configmaps"}, {"", "endpoints"}, {"", "events"}, {"", "limitranges"},
    {"", "namespaces"}, {"", "nodes"}, {"", "persistentvolumes"}, {"", "persistentvolumeclaims"}, {"", "pods"},
    {"", "podtemplates"}, {"", "replicationcontrollers"}, {"", "resourcequotas"}, {"", "secrets"},
    {"", "services"}, {"", "serviceaccounts"},
    {"extensions", "daemonsets"}, {"extensions", "deployments"}, {"extensions", "ingresses"},
    {"extensions", "networkpolicies"}, {"extensions", "podsecuritypolicies"}, {"extensions", "replicasets"},
    {"extensions", "thirdpartyresources"}, {"networking.cvz.internal", "networkpolicies"},
    {"policy", "poddisruptionbudgets"},
    {"rbac.authorization.cvz.internal", "clusterroles"}, {"rbac.authorization.cvz.internal", "clusterrolebindings"},
    {"rbac.authorization.cvz.internal", "roles"}, {"rbac.authorization.cvz.internal", "rolebindings"},
    {"settings.cvz.internal", "podpresets"}, {"storage.cvz.internal", "storageclasses"},
};

// Every served internal triple reaches its own informer, made on first ask;
// anything else (a versioned form, another case, a subresource) makes none.
TEST(InternalForResourceTest, EveryKeyHasItsOwnInformer) {
  ::unicorv::client::rest::Config c;
  c.Host = "http://127.0.0.1:1";
  SharedInformerFactory f(*CS::NewForConfig(c), std::chrono::nanoseconds(0));
  const auto& keys = kKeys;
  // Pins the table's size, so a key added or dropped has to be a deliberate change here too.
  ASSERT_EQ(keys.size(), 39u);
  std::set<const void*> seen;
  for (const auto& [group, resource] : keys) {
    auto a = ForResource(f, {group, "__internal", resource});
    ASSERT_TRUE(a.ok()) << group << "/" << resource << ": " << a.status().message();
    // insert reports false when the address is already in the set, which would mean that two keys
    // lead to one informer.
    EXPECT_TRUE(seen.insert(a->Informer().get()).second) << group << "/" << resource << " shares an informer";
    EXPECT_EQ(a->resource.Group, group);
    EXPECT_EQ(a->resource.Resource, resource);
    // A second lookup of the same key: the same informer and one indexer.
    auto b = ForResource(f, {group, "__internal", resource});
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a->Informer(), b->Informer());
    EXPECT_EQ(a->Informer()->GetIndexer(), b->Informer()->GetIndexer());
  }
  // Each entry misses in its own way. For instance "deployments" exists, but under extensions and
  // not apps, and an empty version does not count as the internal one.
  const std::vector<machinery::runtime::schema::GroupVersionResource> refused = {
      {"", "v1", "pods"}, {"", "__internal", "Pods"}, {"", "__internal", "pods/status"},
      {"apps", "__internal", "deployments"}, {"authentication.cvz.internal", "__internal", "tokenreviews"},
      {"extensions", "", "replicasets"},
  };
  for (const auto& r : refused) {
    auto got = ForResource(f, r);
    EXPECT_FALSE(got.ok()) << r.Group << " " << r.Version << " " << r.Resource;
    EXPECT_EQ(got.status().message(), "no informer found for {" + r.Group + " " + r.Version + " " + r.Resource + "}");
  }
  // Nothing was started: the wait reports nothing, even with the stop given.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(f.WaitForCacheSync(stop.get_token()).empty());
}

// Each internal informer, once started, lists its own group's resource
// across every namespace: a wrong group client (the two groups' network
// policies), a wrong resource or a namespace segment would each show here.
TEST(InternalForResourceTest, EachInformerListsItsOwnGroupsResourceInEveryNamespace) {
  const auto& keys = kKeys;
  // Guards seen, which the server's handler appends to while the test reads and clears it.
  base::Mutex mu;
  base::CondVar seen_cv;
  std::vector<std::string> seen;
  TestServer server([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      // The inner scope frees the mutex before the notify, so the woken test can take it straight
      // away.
      base::MutexLock l(mu);
      seen.push_back(r.path);
    }
    seen_cv.NotifyAll();
    (void)w.Send(base::http::PlainError(404, "404 page not found"));
  });
  ::unicorv::client::rest::Config c;
  c.Host = server.Url("");
  c.QPS = -1;
  auto cs = *CS::NewForConfig(c);
  for (const auto& [group, resource] : keys) {
    SCOPED_TRACE(group + "/" + resource);
    {
      base::MutexLock l(mu);
      seen.clear();
    }
    // A fresh factory for each key holds one informer, so the request that arrives belongs to the
    // key under test. The clientset is shared by all rounds.
    SharedInformerFactory f(cs, std::chrono::nanoseconds(0));
    ASSERT_TRUE(ForResource(f, {group, "__internal", resource}).ok());
    std::stop_source stop;
    f.Start(stop.get_token());
    // Declared after f, so the lock is released before the factory is destroyed and a handler
    // waiting for the mutex can finish.
    base::MutexLock l(mu);
    seen_cv.Wait(l, [&] { return !seen.empty(); });
    // The group's own prefix, any served version, then the resource alone.
    const std::string prefix = group.empty() ? "/api/v1" : "/apis/" + group + "/[a-z0-9]+";
    // Dots in the group are escaped to match literally: networking.cvz.internal gives
    // /apis/networking\.cvz\.internal/[a-z0-9]+/networkpolicies. regex_match must cover the whole
    // path, so an extra namespaces segment fails.
    EXPECT_TRUE(std::regex_match(seen.front(), std::regex(std::regex_replace(prefix, std::regex("\\."), "\\.") + "/" +
                                                          resource)))
        << seen.front();
    stop.request_stop();
  }
}

TEST(InternalForResourceTest, InternalVersionOnly) {
  ::unicorv::client::rest::Config c;
  c.Host = "http://127.0.0.1:1";
  SharedInformerFactory f(*CS::NewForConfig(c), std::chrono::nanoseconds(0));
  auto pods = ForResource(f, {"", "__internal", "pods"});
  ASSERT_TRUE(pods.ok()) << pods.status().message();
  // The lookup by key and the typed accessor chain must end at the same informer, or the two
  // routes would keep separate caches.
  EXPECT_EQ(pods->Informer(), f.Core().InternalVersion().Pods().Informer());
  EXPECT_TRUE(ForResource(f, {"extensions", "__internal", "replicasets"}).ok());
  // The two groups' network policies are two kinds with two informers.
  auto ext = ForResource(f, {"extensions", "__internal", "networkpolicies"});
  auto net = ForResource(f, {"networking.cvz.internal", "__internal", "networkpolicies"});
  ASSERT_TRUE(ext.ok() && net.ok());
  EXPECT_EQ(ext->Informer(), f.Extensions().InternalVersion().NetworkPolicies().Informer());
  EXPECT_NE(ext->Informer(), net->Informer());
  // The empty core group prints as nothing, which leaves the blank after the opening brace.
  EXPECT_EQ(ForResource(f, {"", "v1", "pods"}).status().message(), "no informer found for { v1 pods}");
}

}  // namespace
}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion
