/*
 * Exercises the endpoints controller against an in-memory EndpointsClient. Most tests put services
 * and pods straight into the informers' indexers, call one sync or handler on the test thread,
 * then check the stored objects, the recorded writes or the queued keys. The Fixture starts no
 * informer and no worker, so putting an object triggers nothing: the test has to call SyncService
 * or the handler itself, and drain the queue by hand. The last test runs real informers and a
 * worker instead, to reach the leftover scan that Start launches.
 */
#include "pkg/controller/endpoint/endpoints_controller.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/mutex.h"
#include "client/tools/cache/controller.h"
#include "client/tools/cache/fake_listwatch.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/testing/panic_recorder.h"

namespace unicorv::pkg::controller::endpoint {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;
using ::unicorv::machinery::util::intstr::IntOrString;

// The stored Endpoints objects, with the writes made.
class FakeEndpoints final : public EndpointsClient {
 public:
  // Seeds an object without recording a write, so writes() shows only what the controller did. An
  // empty version becomes "1", the one Create gives, so a seeded object looks like a stored one.
  void Put(v1::Endpoints e) {
    base::MutexLock l(mu_);
    if (e.ObjectMeta.ResourceVersion.empty()) e.ObjectMeta.ResourceVersion = "1";
    // The key is read from e before its members are moved: std::move only casts, and the
    // assignment runs after both operands are evaluated.
    stored_[e.ObjectMeta.Namespace + "/" + e.ObjectMeta.Name] = std::move(e);
  }
  std::vector<std::string> writes() {
    base::MutexLock l(mu_);
    return writes_;
  }
  // Returns a copy, so the caller can inspect it without the lock; nullopt means there is no such
  // object.
  std::optional<v1::Endpoints> stored(const std::string& key) {
    base::MutexLock l(mu_);
    auto it = stored_.find(key);
    if (it == stored_.end()) return std::nullopt;
    return it->second;
  }
  std::pair<v1::Endpoints, Error> Get(const std::string& ns, const std::string& name) override {
    base::MutexLock l(mu_);
    auto it = stored_.find(ns + "/" + name);
    // An absent object answers NotFound, not an empty object without error. The first sync of a
    // service meets this answer and must still succeed, with a create.
    if (it == stored_.end()) return {{}, Error(apierrors::NewNotFound({"", "endpoints"}, name))};
    return {it->second, {}};
  }
  // Replaces an object already under the key instead of failing, so a create where an update was
  // due shows only in writes().
  std::pair<v1::Endpoints, Error> Create(const v1::Endpoints& e) override {
    base::MutexLock l(mu_);
    writes_.push_back("create " + e.ObjectMeta.Namespace + "/" + e.ObjectMeta.Name);
    auto c = e;
    c.ObjectMeta.ResourceVersion = "1";
    stored_[e.ObjectMeta.Namespace + "/" + e.ObjectMeta.Name] = c;
    return {c, {}};
  }
  // Stores e as passed, with no version check and no new version, so an update never ends in a
  // conflict here.
  std::pair<v1::Endpoints, Error> Update(const v1::Endpoints& e) override {
    base::MutexLock l(mu_);
    writes_.push_back("update " + e.ObjectMeta.Namespace + "/" + e.ObjectMeta.Name);
    stored_[e.ObjectMeta.Namespace + "/" + e.ObjectMeta.Name] = e;
    return {e, {}};
  }
  Error Delete(const std::string& ns, const std::string& name) override {
    base::MutexLock l(mu_);
    // Recorded before the erase, so a delete of a missing object is listed too, although it then
    // returns NotFound.
    writes_.push_back("delete " + ns + "/" + name);
    if (stored_.erase(ns + "/" + name) == 0) return Error(apierrors::NewNotFound({"", "endpoints"}, name));
    return {};
  }
  // Lists throw `what` from now on.
  void ThrowOnList(std::string what) {
    // An empty text turns the throwing off again, as ListAll throws only for a non-empty one.
    base::MutexLock l(mu_);
    throw_on_list_ = std::move(what);
  }
  std::pair<std::vector<v1::Endpoints>, Error> ListAll() override {
    base::MutexLock l(mu_);
    // Throws where a client would normally return an Error, so the fault leaves the caller as an
    // exception and only a guard further up can catch it.
    if (!throw_on_list_.empty()) throw std::runtime_error(throw_on_list_);
    std::vector<v1::Endpoints> out;
    for (const auto& [k, e] : stored_) out.push_back(e);
    return {out, {}};
  }

 private:
  // The scan that Start launches calls ListAll off the test thread, so each method takes this lock
  // before touching the fields below.
  base::Mutex mu_;
  std::map<std::string, v1::Endpoints> stored_ GUARDED_BY(mu_);
  std::vector<std::string> writes_ GUARDED_BY(mu_);
  std::string throw_on_list_ GUARDED_BY(mu_);
};

// Wraps a typed object in the shared, const form that both the indexers and the event items take.
template <typename T>
cache::ObjectRef Ref(const T& o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

// A nullopt selector means the service has none, while an empty map is a selector that matches
// every pod; tests depend on the two staying apart. The default port is 80 with target 8080, and
// 8080 is what the Endpoints must show.
v1::Service Service(const std::string& name, std::optional<std::map<std::string, std::string>> selector,
                    std::vector<v1::ServicePort> ports = {{"http", "TCP", 80, IntOrString::FromInt(8080), 0}}) {
  v1::Service s;
  s.ObjectMeta.Namespace = "ns";
  s.ObjectMeta.Name = name;
  s.Spec.Selector = std::move(selector);
  s.Spec.Ports = std::move(ports);
  return s;
}

// Readiness is expressed only through the Ready condition, and an empty ip makes a pod that has no
// address yet. The version matters to UpdatePod, which ignores a pair with equal versions, so
// tests of a real change must set another one. The container port's name, "web", is what a service
// port with a string target is looked up by.
v1::Pod Pod(const std::string& name, const std::string& ip, bool ready, std::map<std::string, std::string> labels = {{"app", "web"}}) {
  v1::Pod p;
  p.ObjectMeta.Namespace = "ns";
  p.ObjectMeta.Name = name;
  p.ObjectMeta.UID = "uid-" + name;
  p.ObjectMeta.ResourceVersion = "1";
  p.ObjectMeta.Labels = std::move(labels);
  p.Spec.NodeName = "node-1";
  v1::Container c;
  c.Name = "c";
  c.Ports.push_back({.Name = "web", .HostPort = 0, .ContainerPort = 8080, .Protocol = "TCP", .HostIP = ""});
  p.Spec.Containers.push_back(c);
  p.Status.PodIP = ip;
  v1::PodCondition cond;
  cond.Type = "Ready";
  cond.Status = ready ? "True" : "False";
  p.Status.Conditions.push_back(cond);
  return p;
}

// Owns one controller together with the informer factory and the fake client it works on. The Put
// methods write to the same indexers that the controller's listers read, so an object is visible
// to the next sync as soon as it is put.
class Fixture {
 public:
  Fixture() {
    client::rest::Config c;
    // The factory needs a clientset, but no request is meant to go to this address: the informers
    // are never started and the Endpoints calls go to endpoints_.
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs_ = *client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, 0s);
    auto pods = factory_->Core().V1().Pods();
    auto services = factory_->Core().V1().Services();
    // The clientset can be null because the fake is passed for the Endpoints calls. endpoints_ is
    // already set at this point, since default member initializers run before the constructor
    // body.
    controller_ = EndpointController::New(pods.Informer(), pods.Lister(), services.Informer(), services.Lister(),
                                          nullptr, endpoints_);
  }
  void PutService(const v1::Service& s) {
    // Update adds the object or replaces the one under its key. ASSERT_TRUE needs a void function
    // and returns only from this helper, not from the test that called it.
    ASSERT_TRUE(factory_->Core().V1().Services().Informer()->GetIndexer()->Update(Ref(s)).ok());
  }
  void PutPod(const v1::Pod& p) {
    ASSERT_TRUE(factory_->Core().V1().Pods().Informer()->GetIndexer()->Update(Ref(p)).ok());
  }
  // Takes all queued keys, sorted. Len is checked first because Get blocks on an empty queue.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (controller_->queue()->Len() > 0) {
      auto k = controller_->queue()->Get();
      out.push_back(*k);
      // Without Done the key would stay marked as being processed, and a later Add of it would not
      // be handed out; one test drains "ns/a" several times.
      controller_->queue()->Done(*k);
    }
    // Sorting keeps the expectations independent of the order in which a handler queued the
    // services.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<FakeEndpoints> endpoints_ = std::make_shared<FakeEndpoints>();
  std::shared_ptr<EndpointController> controller_;
};

std::vector<std::string> Ips(const std::vector<v1::EndpointAddress>& a) {
  std::vector<std::string> out;
  for (const auto& x : a) out.push_back(x.IP);
  return out;
}

// Each case syncs one service over four pods: a is ready, b is not, c has no IP and d carries
// another label. The last two must show up in neither list, whatever the annotation says.
TEST(EndpointSync, ReadyAndNotReadyPodsAreListedApart) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> annotations;
    bool deleting;
    std::vector<std::string> ready, not_ready;
  };
  const std::string kAnn = kTolerateUnreadyEndpointsAnnotation;
  // The annotation is read as a boolean with several spellings: "true", "T" and "1" all count as
  // true. "yes" does not parse, so it counts as false and is logged, yet the sync still succeeds.
  std::vector<Case> cases = {
      {"plain", {}, false, {"10.0.0.1"}, {"10.0.0.2"}},
      {"tolerate", {{kAnn, "true"}}, false, {"10.0.0.1", "10.0.0.2"}, {}},
      {"tolerate spelled T", {{kAnn, "T"}}, false, {"10.0.0.1", "10.0.0.2"}, {}},
      {"unparsable is false", {{kAnn, "yes"}}, false, {"10.0.0.1"}, {"10.0.0.2"}},
      {"deleting pods drop out", {}, true, {}, {}},
      {"deleting pods count when tolerated", {{kAnn, "1"}}, true, {"10.0.0.1", "10.0.0.2"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto s = Service("web", std::map<std::string, std::string>{{"app", "web"}});
    s.ObjectMeta.Annotations = c.annotations;
    s.ObjectMeta.Labels = {{"tier", "front"}};
    f.PutService(s);
    auto a = Pod("a", "10.0.0.1", true);
    auto b = Pod("b", "10.0.0.2", false);
    auto noip = Pod("c", "", true);
    auto other = Pod("d", "10.0.0.4", true, {{"app", "db"}});
    if (c.deleting) {
      // A deletion timestamp takes a pod out of both lists, ready or not, unless the annotation
      // tolerates it; then even the unready b is listed as ready.
      a.ObjectMeta.DeletionTimestamp = metav1::Time::Unix(1, 0);
      b.ObjectMeta.DeletionTimestamp = metav1::Time::Unix(1, 0);
    }
    for (const auto& p : {a, b, noip, other}) f.PutPod(p);
    base::testing::LogCapture log;
    // An Error tests true when it holds one, so ASSERT_FALSE means the sync succeeded.
    ASSERT_FALSE(f.controller_->SyncService("ns/web"));
    // A value outside the accepted spellings is reported, with the value.
    bool reported = false;
    for (const auto& l : log.Lines()) {
      reported |= l.find("] Failed to parse annotation " + kAnn + ": ") != std::string::npos &&
                  l.find("\"yes\"") != std::string::npos;
    }
    // Checked in both directions: the unparsable value must be logged, and the accepted or absent
    // ones must not be.
    EXPECT_EQ(reported, c.name == "unparsable is false");
    auto ep = f.endpoints_->stored("ns/web");
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->ObjectMeta.Labels, s.ObjectMeta.Labels);
    // Gathered over all subsets, so the check does not depend on how the addresses are grouped.
    // With no subsets, as for untolerated deleting pods, both lists stay empty.
    std::vector<std::string> ready, not_ready;
    for (const auto& ss : ep->Subsets) {
      for (const auto& ip : Ips(ss.Addresses)) ready.push_back(ip);
      for (const auto& ip : Ips(ss.NotReadyAddresses)) not_ready.push_back(ip);
      ASSERT_EQ(ss.Ports.size(), 1u);
      // The number is the target port on the pod, 8080, not the service's own 80; the name comes
      // from the service port.
      EXPECT_EQ(ss.Ports[0].Port, 8080);
      EXPECT_EQ(ss.Ports[0].Name, "http");
    }
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(not_ready, c.not_ready);
  }
}

// Pod a's subdomain equals the service name, so its hostname goes into the address. Pod b's
// subdomain names something else, so its address is listed without a hostname.
TEST(EndpointSync, AddressCarriesPodReferenceAndHostnameOnlyForItsSubdomain) {
  Fixture f;
  f.PutService(Service("web", std::map<std::string, std::string>{{"app", "web"}}));
  auto a = Pod("a", "10.0.0.1", true);
  a.Spec.Hostname = "alpha";
  a.Spec.Subdomain = "web";
  auto b = Pod("b", "10.0.0.2", true);
  b.Spec.Hostname = "beta";
  b.Spec.Subdomain = "elsewhere";
  f.PutPod(a);
  f.PutPod(b);
  ASSERT_FALSE(f.controller_->SyncService("ns/web"));
  auto ep = *f.endpoints_->stored("ns/web");
  ASSERT_EQ(ep.Subsets.size(), 1u);
  std::map<std::string, v1::EndpointAddress> by_ip;
  // Indexed by IP so that the checks do not rely on the order of the addresses.
  for (const auto& x : ep.Subsets[0].Addresses) by_ip[x.IP] = x;
  EXPECT_EQ(by_ip["10.0.0.1"].Hostname, "alpha");
  EXPECT_EQ(by_ip["10.0.0.2"].Hostname, "");
  // An ASSERT, since the next lines dereference the reference.
  ASSERT_TRUE(by_ip["10.0.0.1"].TargetRef);
  EXPECT_EQ(by_ip["10.0.0.1"].TargetRef->Kind, "Pod");
  EXPECT_EQ(by_ip["10.0.0.1"].TargetRef->UID, "uid-a");
  EXPECT_EQ(by_ip["10.0.0.1"].NodeName, std::optional<std::string>("node-1"));
}

TEST(EndpointSync, WritesOnlyWhatChanged) {
  Fixture f;
  auto s = Service("web", std::map<std::string, std::string>{{"app", "web"}});
  f.PutService(s);
  f.PutPod(Pod("a", "10.0.0.1", true));
  ASSERT_FALSE(f.controller_->SyncService("ns/web"));
  // Nothing has changed since the first sync, so this one must find the stored object equal and
  // skip the write, leaving the create as the only entry.
  ASSERT_FALSE(f.controller_->SyncService("ns/web"));
  EXPECT_EQ(f.endpoints_->writes(), std::vector<std::string>{"create ns/web"});
  // A label change alone rewrites the object; its annotations survive.
  auto ep = *f.endpoints_->stored("ns/web");
  // This annotation exists only on the stored object, not on the service, so it is lost if an
  // update is built from the service alone.
  ep.ObjectMeta.Annotations = {{"keep", "me"}};
  f.endpoints_->Put(ep);
  s.ObjectMeta.Labels = {{"v", "2"}};
  f.PutService(s);
  ASSERT_FALSE(f.controller_->SyncService("ns/web"));
  EXPECT_EQ(f.endpoints_->writes().back(), "update ns/web");
  EXPECT_EQ(f.endpoints_->stored("ns/web")->ObjectMeta.Annotations.at("keep"), "me");
  EXPECT_EQ(f.endpoints_->stored("ns/web")->ObjectMeta.Labels, s.ObjectMeta.Labels);
}

TEST(EndpointSync, SelectorlessServiceIsLeftAloneAndEmptySelectorTakesAll) {
  Fixture f;
  f.PutService(Service("manual", std::nullopt));
  f.PutService(Service("all", std::map<std::string, std::string>{}));
  // The label appears in no selector, so only a selector without requirements can pick this pod.
  f.PutPod(Pod("a", "10.0.0.1", true, {{"x", "1"}}));
  v1::Endpoints manual;
  manual.ObjectMeta.Namespace = "ns";
  manual.ObjectMeta.Name = "manual";
  v1::EndpointSubset ms;
  // No pod has this address, so a sync that computed the list from pods would visibly replace it.
  ms.Addresses.push_back(v1::EndpointAddress{.IP = "192.168.0.9"});
  ms.Ports.push_back({"p", 1, "TCP"});
  manual.Subsets = {ms};
  f.endpoints_->Put(manual);
  ASSERT_FALSE(f.controller_->SyncService("ns/manual"));
  ASSERT_FALSE(f.controller_->SyncService("ns/all"));
  EXPECT_EQ(f.endpoints_->stored("ns/manual")->Subsets, manual.Subsets);
  ASSERT_EQ(f.endpoints_->stored("ns/all")->Subsets.size(), 1u);
  EXPECT_EQ(Ips(f.endpoints_->stored("ns/all")->Subsets[0].Addresses), std::vector<std::string>{"10.0.0.1"});
}

TEST(EndpointSync, GoneServiceLosesItsEndpointsAndMissingObjectIsFine) {
  Fixture f;
  v1::Endpoints left;
  left.ObjectMeta.Namespace = "ns";
  left.ObjectMeta.Name = "gone";
  f.endpoints_->Put(left);
  // No service "ns/gone" is in the cache; the sync takes the lister's NotFound as a deletion and
  // removes the object of the same name.
  EXPECT_FALSE(f.controller_->SyncService("ns/gone"));
  EXPECT_FALSE(f.endpoints_->stored("ns/gone"));
  EXPECT_FALSE(f.controller_->SyncService("ns/gone"));  // NotFound on delete is success
}

TEST(EndpointSync, ListerFailureOtherThanNotFoundKeepsTheEndpoints) {
  Fixture f;
  v1::Endpoints ep;
  ep.ObjectMeta.Namespace = "ns";
  ep.ObjectMeta.Name = "web";
  f.endpoints_->Put(ep);
  // A cache entry of another kind under the service's key: the lister fails
  // without saying NotFound.
  v1::Pod impostor = Pod("web", "10.0.0.1", true);
  // The pod is also named "web" in "ns", so it lands under "ns/web", the key the service lister
  // looks up.
  ASSERT_TRUE(f.factory_->Core().V1().Services().Informer()->GetIndexer()->Update(Ref(impostor)).ok());
  // The error must come back to the caller and nothing may be written: treating every lister error
  // as a deletion would drop the Endpoints of a service that still exists.
  EXPECT_TRUE(f.controller_->SyncService("ns/web"));
  EXPECT_TRUE(f.endpoints_->stored("ns/web"));
  EXPECT_TRUE(f.endpoints_->writes().empty());
}

TEST(EndpointSync, ServiceMatchingNoPodGetsEmptySubsets) {
  Fixture f;
  f.PutService(Service("web", std::map<std::string, std::string>{{"app", "none"}}));
  f.PutPod(Pod("a", "10.0.0.1", true));
  ASSERT_FALSE(f.controller_->SyncService("ns/web"));
  // The object is still created when no pod matches; it just has no subsets.
  ASSERT_TRUE(f.endpoints_->stored("ns/web"));
  EXPECT_TRUE(f.endpoints_->stored("ns/web")->Subsets.empty());
}

TEST(EndpointSync, UnresolvablePortSkipsOnlyThatPort) {
  Fixture f;
  // The pod's container port is named "web", so the first service port resolves. No container port
  // is named "nope", so the second is left out, while the pod's address stays listed with the
  // remaining port.
  f.PutService(Service("web", std::map<std::string, std::string>{{"app", "web"}},
                       {{"named", "TCP", 80, IntOrString::FromString("web"), 0}, {"missing", "TCP", 81, IntOrString::FromString("nope"), 0}}));
  f.PutPod(Pod("a", "10.0.0.1", true));
  ASSERT_FALSE(f.controller_->SyncService("ns/web"));
  auto ep = *f.endpoints_->stored("ns/web");
  ASSERT_EQ(ep.Subsets.size(), 1u);
  ASSERT_EQ(ep.Subsets[0].Ports.size(), 1u);
  EXPECT_EQ(ep.Subsets[0].Ports[0].Name, "named");
}

TEST(EndpointHandlers, PodChangesQueueTheirServices) {
  Fixture f;
  f.PutService(Service("a", std::map<std::string, std::string>{{"app", "a"}}));
  f.PutService(Service("b", std::map<std::string, std::string>{{"app", "b"}}));
  // Has no selector, so none of the pod events below may queue it.
  f.PutService(Service("noselector", std::nullopt));
  auto old = Pod("p", "10.0.0.1", true, {{"app", "a"}});

  // The IP differs but both versions are "1", so the pair counts as unchanged and queues nothing.
  auto same_rv = old;
  same_rv.Status.PodIP = "10.0.0.9";
  f.controller_->UpdatePod(Ref(old), Ref(same_rv));
  EXPECT_TRUE(f.Drain().empty());

  auto relabeled = old;
  relabeled.ObjectMeta.ResourceVersion = "2";
  relabeled.ObjectMeta.Labels = {{"app", "b"}};
  // Both services are queued: "ns/a" has to drop the pod and "ns/b" has to add it. Using the new
  // labels alone would leave the old address in "ns/a".
  f.controller_->UpdatePod(Ref(old), Ref(relabeled));
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"ns/a", "ns/b"}));

  auto status_only = old;
  status_only.ObjectMeta.ResourceVersion = "2";
  status_only.Status.PodIP = "10.0.0.2";
  // With the labels unchanged, the one service that selects the pod is queued, as its address list
  // is now out of date.
  f.controller_->UpdatePod(Ref(old), Ref(status_only));
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/a"});

  // This tombstone carries a key but no pod, so there are no labels to match services with and
  // nothing is queued.
  f.controller_->DeletePod(cache::Item::Tombstone("ns/p", cache::Item()));
  EXPECT_TRUE(f.Drain().empty());
  f.controller_->DeletePod(Ref(old));
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/a"});
}

TEST(EndpointLeftovers, QueuesAllButLeaderRecords) {
  Fixture f;
  v1::Endpoints orphan, leader;
  orphan.ObjectMeta.Namespace = "ns";
  orphan.ObjectMeta.Name = "orphan";
  leader.ObjectMeta.Namespace = "corv-system";
  leader.ObjectMeta.Name = "corv-controller-manager";
  leader.ObjectMeta.Annotations = {{kLeaderAnnotation, "{}"}};
  f.endpoints_->Put(orphan);
  f.endpoints_->Put(leader);
  f.controller_->CheckLeftoverEndpoints();
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/orphan"});
  // No worker runs here, so the drained key is synced by hand; with no service behind it, the sync
  // deletes the object.
  ASSERT_FALSE(f.controller_->SyncService("ns/orphan"));
  EXPECT_FALSE(f.endpoints_->stored("ns/orphan"));
}

// The scan runs once the caches synced, beside the workers, under the crash
// guard: a fault in it is reported.
TEST(EndpointLeftovers, AFaultInTheScanIsReportedByTheCrashGuard) {
  // Set up before Start, so that a report from the scan cannot come before the recorder is in
  // place.
  machinery::util::runtime::testing::PanicRecorder panics;
  // Informers over empty lists whose watches stay open until stop.
  auto quiet = [](const machinery::reflect::TypeInfo* type) {
    auto lw = std::make_shared<cache::ListWatch>(
        [](const machinery::apis::meta::v1::ListOptions&) {
          // The pod list also serves the service informer: it has no items, so nothing of the
          // wrong kind reaches that store.
          v1::PodList list;
          list.ListMeta.ResourceVersion = "1";
          return std::pair<machinery::runtime::ObjectPtr, cache::Error>{machinery::runtime::MakeObject(std::move(list)),
                                                                         {}};
        },
        [](const machinery::apis::meta::v1::ListOptions&) {
          return std::pair<cache::WatchPtr, cache::Error>{std::make_shared<cache::testing::FakeWatch>(), {}};
        });
    return std::make_shared<cache::SharedIndexInformer>(lw, type, base::clock::Duration(0), cache::Indexers{});
  };
  auto pods = quiet(machinery::reflect::TypeOf<v1::Pod>());
  auto services = quiet(machinery::reflect::TypeOf<v1::Service>());
  std::stop_source stop;
  // Both threads run until stop is requested. They are declared after the informers and the stop
  // source they capture, so they are joined before those are destroyed.
  std::jthread run_pods([&] { (void)pods->Run(stop.get_token()); });
  std::jthread run_services([&] { (void)services->Run(stop.get_token()); });
  const std::vector<std::function<bool()>> synced = {[&] { return pods->HasSynced(); },
                                                     [&] { return services->HasSynced(); }};
  // Waiting here, before Start, means the stop requested right after it finds the caches already
  // synced and cannot keep the scan from running.
  ASSERT_TRUE(cache::WaitForCacheSync(stop.get_token(), synced));
  auto endpoints = std::make_shared<FakeEndpoints>();
  endpoints->ThrowOnList("endpoints list fault");
  // There is no factory here, so the listers are built by hand over the indexers of the same
  // informers that are passed in.
  auto c = EndpointController::New(pods, client::listers::core::v1::PodLister(pods->GetIndexer(), {"", "pods"}),
                                   services,
                                   client::listers::core::v1::ServiceLister(services->GetIndexer(), {"", "services"}),
                                   nullptr, endpoints);
  auto started = c->Start(1, stop.get_token());
  stop.request_stop();
  started->Wait();  // the scan has ended: the caches had synced
  EXPECT_EQ(panics.Texts(), std::vector<std::string>{"endpoints list fault"});
}

}  // namespace
}  // namespace unicorv::pkg::controller::endpoint
