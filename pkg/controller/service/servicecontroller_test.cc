/*
 * Checks the service controller without a cluster or a real cloud: fakes stand in for the load
 * balancer, the status write and the event recorder, and each keeps a log of what reached it. A
 * test puts services and nodes straight into the informers' stores, calls SyncService or
 * NodeSyncLoop by hand, then compares the logs and the key's retry delay with what it expects. The
 * informers are not started and no worker runs, so a sync happens where a test calls for one. Time
 * comes from a fake clock that moves when a test steps it. Logs that are drained on reading must
 * be emptied before the step whose effects are to be compared.
 */
#include "pkg/controller/service/servicecontroller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::controller::service {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;
using ::unicorv::machinery::util::intstr::IntOrString;

// Keeps just enough state to tell whether a service has a balancer, and logs each request as one
// line so that tests can compare order and node counts. The error fields choose the outcome of
// later calls.
class FakeBalancer final : public cloudprovider::LoadBalancer {
 public:
  base::Result<api::LoadBalancerStatus> EnsureLoadBalancer(const std::string&, const api::Service& s,
                                                           const std::vector<api::Node>& nodes) override {
    base::MutexLock l(mu_);
    // Logged ahead of the error check, so failed attempts show up in Calls() as well.
    calls.push_back("ensure " + s.ObjectMeta.Name + " nodes=" + std::to_string(nodes.size()));
    if (!ensure_error.ok()) return ensure_error;
    // Reached on success alone: after a failed ensure, GetLoadBalancer still answers that there is
    // none.
    exists[s.ObjectMeta.Name] = true;
    api::LoadBalancerStatus st;
    st.Ingress.push_back({"1.2.3.4", ""});
    return st;
  }
  base::Status EnsureLoadBalancerDeleted(const std::string&, const api::Service& s) override {
    base::MutexLock l(mu_);
    calls.push_back("delete " + s.ObjectMeta.Name);
    // A failed delete leaves the entry in place, as a balancer that could not be removed would be.
    if (!delete_error.ok()) return delete_error;
    exists.erase(s.ObjectMeta.Name);
    return base::OkStatus();
  }
  // Separates two answers that the node pass treats differently: an error means that existence is
  // unknown, while a result with a false flag means that the balancer is gone. The status part is
  // left empty.
  base::Result<Found> GetLoadBalancer(const std::string&, const api::Service& s) override {
    base::MutexLock l(mu_);
    calls.push_back("get " + s.ObjectMeta.Name);
    if (!get_error.ok()) return get_error;
    return Found{{}, exists.count(s.ObjectMeta.Name) > 0};
  }
  // Does not look at the exists map, so a test that wants the update of a missing balancer to fail
  // must set update_error too.
  base::Status UpdateLoadBalancer(const std::string&, const api::Service& s, const std::vector<api::Node>& nodes) override {
    base::MutexLock l(mu_);
    calls.push_back("update " + s.ObjectMeta.Name + " nodes=" + std::to_string(nodes.size()));
    return update_error;
  }
  // Hands over the log and empties it. A bare call whose result is dropped serves to forget the
  // calls of the setup.
  std::vector<std::string> Calls() {
    base::MutexLock l(mu_);
    auto out = calls;
    calls.clear();
    return out;
  }
  // Public because tests lock it themselves to change the error fields. It must be released before
  // the controller is called, since each balancer method takes the same lock.
  base::Mutex mu_;
  std::vector<std::string> calls GUARDED_BY(mu_);
  std::map<std::string, bool> exists GUARDED_BY(mu_);
  // An error stays in force for every later call until a test sets it back to OkStatus.
  base::Status ensure_error GUARDED_BY(mu_) = base::OkStatus();
  base::Status update_error GUARDED_BY(mu_) = base::OkStatus();
  base::Status delete_error GUARDED_BY(mu_) = base::OkStatus();
  base::Status get_error GUARDED_BY(mu_) = base::OkStatus();
};

// A provider whose load balancer support is the part the tests vary; the other capabilities answer
// null or do nothing.
class FakeCloud final : public cloudprovider::Interface {
 public:
  cloudprovider::Clusters* GetClusters() override { return nullptr; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  cloudprovider::Instances* GetInstances() override { return nullptr; }
  cloudprovider::LoadBalancer* GetLoadBalancer() override { return balancer; }
  std::string ProviderName() override { return "fake"; }
  cloudprovider::Routes* GetRoutes() override { return nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(const std::vector<std::string>& n,
                                                                         const std::vector<std::string>& s) override {
    return {n, s};
  }
  cloudprovider::Zones* GetZones() override { return nullptr; }
  // Null stands for a provider without load balancers, which the controller refuses at
  // construction.
  cloudprovider::LoadBalancer* balancer = nullptr;
};

class FakeStatus final : public ServiceStatusWriter {
 public:
  Error UpdateStatus(const v1::Service& s) override {
    base::MutexLock l(mu_);
    // Recorded whatever the result, so the size of written counts attempts and not successes.
    written.push_back(s);
    return result;
  }
  base::Mutex mu_;
  std::vector<v1::Service> written GUARDED_BY(mu_);
  // The default value means no error; a failure set here is returned for each write that follows.
  Error result GUARDED_BY(mu_);
};

class FakeRecorder final : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string& type, const std::string& reason,
             const std::string& message) override {
    base::MutexLock l(mu_);
    // Flattens an event to "type reason message", the form in which the expectations spell it, for
    // example "Normal DeletedLoadBalancer Deleted load balancer".
    events.push_back(type + " " + reason + " " + message);
  }
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    // The time is dropped. Event takes the lock itself, so it is not taken here.
    Event(o, type, reason, message);
  }
  std::vector<std::string> Take() {
    base::MutexLock l(mu_);
    auto out = events;
    events.clear();
    return out;
  }
  base::Mutex mu_;
  std::vector<std::string> events GUARDED_BY(mu_);
};

// Wraps a typed object in the shared, constant runtime object that the informer stores hold.
template <typename T>
cache::ObjectRef Ref(const T& o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

// A service whose key is "ns/" plus the name. The UID follows from the name, so two calls with one
// name describe the same service.
v1::Service Svc(const std::string& name, const std::string& type) {
  v1::Service s;
  s.ObjectMeta.Namespace = "ns";
  s.ObjectMeta.Name = name;
  s.ObjectMeta.UID = "uid-" + name;
  s.Spec.Type = type;
  // One TCP port alone keeps the service clear of the mixed protocol rule, under which even an
  // unchanged service needs an update.
  s.Spec.Ports = {{"http", "TCP", 80, {}, 30080}};
  return s;
}

// A controller wired to the fakes, with real listers over stores that the helpers below fill.
struct Fixture {
  Fixture() {
    // Must come before ServiceController::New, which asks the provider for its balancer and fails
    // on null.
    cloud.balancer = &balancer;
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs = *client::corvane::Clientset::NewForConfig(c);
    factory = std::make_unique<client::informers::SharedInformerFactory>(cs, 0s);
    auto svcs = factory->Core().V1().Services();
    auto nodes = factory->Core().V1().Nodes();
    controller = *ServiceController::New(svcs.Informer(), svcs.Lister(), nodes.Informer(), nodes.Lister(), "corvane",
                                         {&cloud, status, events, &clock});
  }
  // Adds the service or replaces the one with the same key. Nothing is queued by this, so the test
  // has to sync the key itself. A failed ASSERT here leaves only this helper, not the calling
  // test.
  void Put(const v1::Service& s) {
    ASSERT_TRUE(factory->Core().V1().Services().Informer()->GetIndexer()->Update(Ref(s)).ok());
  }
  void Remove(const v1::Service& s) {
    ASSERT_TRUE(factory->Core().V1().Services().Informer()->GetIndexer()->Delete(Ref(s)).ok());
  }
  // Puts a node with a single Ready condition. The master label gets an empty value because its
  // presence is what counts.
  void PutNode(const std::string& name, bool ready, bool master = false) {
    v1::Node n;
    n.ObjectMeta.Name = name;
    if (master) n.ObjectMeta.Labels["node-role.corvane.internal/master"] = "";
    api::NodeCondition c;
    c.Type = "Ready";
    c.Status = ready ? "True" : "False";
    n.Status.Conditions.push_back(c);
    ASSERT_TRUE(factory->Core().V1().Nodes().Informer()->GetIndexer()->Update(Ref(n)).ok());
  }
  // The clock and the cloud are handed to the controller as plain pointers. Members are destroyed
  // in reverse order, so with the controller declared last its reference is dropped while both
  // still exist.
  base::clock::FakeClock clock;
  FakeBalancer balancer;
  FakeCloud cloud;
  std::shared_ptr<FakeStatus> status = std::make_shared<FakeStatus>();
  std::shared_ptr<FakeRecorder> events = std::make_shared<FakeRecorder>();
  std::shared_ptr<client::corvane::Clientset> cs;
  std::unique_ptr<client::informers::SharedInformerFactory> factory;
  std::shared_ptr<ServiceController> controller;
};

TEST(ServiceControllerConstruction, NeedsACloudWithBalancers) {
  FakeCloud no_lb;
  Fixture f;
  auto services = f.factory->Core().V1().Services().Lister();
  auto nodes = f.factory->Core().V1().Nodes().Lister();
  // The empty Deps carries a null cloud. The informers are null as well, so the refusal has to
  // come before any use of them.
  auto c = ServiceController::New(nullptr, services, nullptr, nodes, "corvane", {});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "WARNING: no cloud provider provided, services of type LoadBalancer will fail.");
  c = ServiceController::New(nullptr, services, nullptr, nodes, "corvane", {&no_lb});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "the cloud provider does not support external load balancers.");
}

TEST(ServiceNeedsUpdate, RulesInOrder) {
  auto lb = Svc("a", "LoadBalancer");
  struct Case {
    std::string name;
    v1::Service old_svc, new_svc;
    bool needs;
    std::string event;
  };
  // Builds a case from one base service: the old side is the base as it is, the new side a copy
  // with the change applied.
  auto c = [&](std::string name, auto change, bool needs, std::string event, v1::Service base) {
    auto n = base;
    change(n);
    return Case{std::move(name), base, n, needs, std::move(event)};
  };
  // The first case changes a field and still needs nothing, as neither side wants a balancer. The
  // "port reorder" case inserts https in front, so http moves from index 0 to 1 and the port count
  // grows from 1 to 2.
  std::vector<Case> cases = {
      c("neither wants one", [](v1::Service& s) { s.Spec.Selector = std::map<std::string, std::string>{{"a", "b"}}; },
        false, "", Svc("a", "ClusterIP")),
      c("type", [](v1::Service& s) { s.Spec.Type = "ClusterIP"; }, true, "Normal Type LoadBalancer -> ClusterIP", lb),
      c("target port only", [](v1::Service& s) { s.Spec.Ports[0].TargetPort = IntOrString::FromInt(9); }, false, "", lb),
      c("selector only", [](v1::Service& s) { s.Spec.Selector = std::map<std::string, std::string>{{"x", "y"}}; },
        false, "", lb),
      c("port reorder",
        [](v1::Service& s) { s.Spec.Ports.insert(s.Spec.Ports.begin(), {"https", "TCP", 443, {}, 30443}); }, true, "",
        lb),
      c("second external address", [](v1::Service& s) { s.Spec.ExternalIPs = {"9.9.9.9", "8.8.8.8"}; }, true,
        "Normal ExternalIP Count: 1 -> 2",
        [&] {
          auto x = lb;
          x.Spec.ExternalIPs = {"9.9.9.9"};
          return x;
        }()),
      c("replaced external address", [](v1::Service& s) { s.Spec.ExternalIPs = {"7.7.7.7"}; }, true,
        "Normal ExternalIP Added: 7.7.7.7",
        [&] {
          // One address on each side, so the count is equal and the event names the new address
          // instead of "Count: 1 -> 2".
          auto x = lb;
          x.Spec.ExternalIPs = {"9.9.9.9"};
          return x;
        }()),
      c("unchanged", [](v1::Service&) {}, false, "", lb),
      c("mixed protocols always", [](v1::Service&) {}, true, "",
        [&] {
          // Old and new are identical here, so the expected true can come only from TCP and UDP
          // standing side by side.
          auto x = lb;
          x.Spec.Ports.push_back({"dns", "UDP", 53, {}, 30053});
          return x;
        }()),
      c("a later port without protocol is mixed too", [](v1::Service&) {}, true, "",
        [&] {
          // An empty protocol is not read as TCP: next to the TCP port it counts as a different
          // one.
          auto x = lb;
          x.Spec.Ports.push_back({"bare", "", 81, {}, 30081});
          return x;
        }()),
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeRecorder rec;
    EXPECT_EQ(NeedsUpdate(k.old_svc, k.new_svc, &rec), k.needs);
    auto got = rec.Take();
    // Compares the whole list: an empty expectation means that no event at all may be recorded,
    // any other that exactly one is.
    EXPECT_EQ(got, k.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.event});
  }
}

TEST(ServiceSync, BalancerFollowsTheServiceType) {
  Fixture f;
  f.PutNode("n1", true);
  f.PutNode("n2", false);
  f.PutNode("m", true, true);
  auto lb = Svc("web", "LoadBalancer");
  f.Put(lb);
  ASSERT_FALSE(f.controller->SyncService("ns/web"));
  // Of the three nodes only n1 counts: n2 is not ready and m carries the master label.
  EXPECT_EQ(f.balancer.Calls(), std::vector<std::string>{"ensure web nodes=1"});
  {
    base::MutexLock l(f.status->mu_);
    ASSERT_EQ(f.status->written.size(), 1u);
    EXPECT_EQ(f.status->written[0].Status.LoadBalancer.Ingress[0].IP, "1.2.3.4");
  }
  // To ClusterIP: the balancer goes and the status is emptied.
  auto plain = lb;
  plain.Spec.Type = "ClusterIP";
  // Set by hand because FakeStatus records the write without putting it into the store. With an
  // empty status there would be nothing to clear and no second write to see.
  plain.Status.LoadBalancer.Ingress = {{"1.2.3.4", ""}};
  f.Put(plain);
  ASSERT_FALSE(f.controller->SyncService("ns/web"));
  // The controller asks for the balancer first and deletes it only because the answer was yes.
  EXPECT_EQ(f.balancer.Calls(), (std::vector<std::string>{"get web", "delete web"}));
  {
    base::MutexLock l(f.status->mu_);
    ASSERT_EQ(f.status->written.size(), 2u);
    EXPECT_TRUE(f.status->written[1].Status.LoadBalancer.Ingress.empty());
  }
  // A plain service that never had one: one look, no write.
  f.Put(Svc("plain", "ClusterIP"));
  ASSERT_FALSE(f.controller->SyncService("ns/plain"));
  EXPECT_EQ(f.balancer.Calls(), std::vector<std::string>{"get plain"});
  base::MutexLock l(f.status->mu_);
  // Still the two writes of the steps above: the plain service's status was empty already.
  EXPECT_EQ(f.status->written.size(), 2u);
}

TEST(ServiceSync, FailuresBackOffAndSuccessResets) {
  Fixture f;
  f.PutNode("n1", true);
  f.Put(Svc("web", "LoadBalancer"));
  {
    base::MutexLock l(f.balancer.mu_);
    f.balancer.ensure_error = base::Unavailable("cloud down");
  }
  base::testing::LogCapture logs;
  std::vector<int64_t> delays;
  for (int i = 0; i < 8; ++i) {
    // SyncService returns no error although the balancer failed; the failure shows in the retry
    // delay, the log and the events. The loop syncs at once instead of waiting for each delay.
    ASSERT_FALSE(f.controller->SyncService("ns/web"));
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*f.controller->RetryDelay("ns/web")).count());
  }
  // Each failure doubles the delay from 5 s, up to the limit: after 160 comes 320, which is cut to
  // 300, and the eighth failure stays there.
  EXPECT_EQ(delays, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
  // The delay is written as people write spans.
  EXPECT_TRUE(logs.Has("Failed to process service. Retrying in 5m0s: Failed to create load balancer for service "
                       "ns/web: cloud down"));
  {
    base::MutexLock l(f.balancer.mu_);
    f.balancer.ensure_error = base::OkStatus();
  }
  ASSERT_FALSE(f.controller->SyncService("ns/web"));
  // Success keeps the entry and sets its delay to zero; an absent entry would make this
  // dereference invalid.
  EXPECT_EQ(*f.controller->RetryDelay("ns/web"), base::clock::Duration(0));
  auto events = f.events->Take();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "Warning CreatingLoadBalancerFailed Error creating load balancer (will retry): Failed to create "
                      "load balancer for service ns/web: cloud down"),
            events.end());
}

TEST(ServiceSync, DeletionRemovesBalancerOnlyForBalancedServices) {
  Fixture f;
  f.PutNode("n1", true);
  auto lb = Svc("web", "LoadBalancer");
  auto plain = Svc("plain", "ClusterIP");
  f.Put(lb);
  f.Put(plain);
  ASSERT_FALSE(f.controller->SyncService("ns/web"));
  ASSERT_FALSE(f.controller->SyncService("ns/plain"));
  f.Remove(lb);
  f.Remove(plain);
  // Forgets the calls of the first two syncs, so that the list below holds those of the deletion
  // alone.
  f.balancer.Calls();
  ASSERT_FALSE(f.controller->SyncService("ns/web"));
  ASSERT_FALSE(f.controller->SyncService("ns/plain"));
  EXPECT_EQ(f.balancer.Calls(), std::vector<std::string>{"delete web"});
  EXPECT_FALSE(f.controller->RetryDelay("ns/web"));
  // Tests presence, not the value: a delay of zero still counts as true. The entry of the plain
  // service outlives the deletion, while that of web went with its balancer.
  EXPECT_TRUE(f.controller->RetryDelay("ns/plain"));
  ASSERT_FALSE(f.controller->SyncService("ns/never"));  // reported, not retried
  EXPECT_EQ(f.controller->queue()->Len(), 0);
}

TEST(ServiceSync, StatusWriteConflictGivesUpAtOnce) {
  Fixture f;
  f.PutNode("n1", true);
  f.Put(Svc("web", "LoadBalancer"));
  {
    base::MutexLock l(f.status->mu_);
    f.status->result = Error(apierrors::NewConflict({"", "services"}, "web", Error(base::Status(base::Code::kUnknown, "changed"))));
  }
  ASSERT_FALSE(f.controller->SyncService("ns/web"));
  base::MutexLock l(f.status->mu_);
  // One write, with no second try after a conflict. Nobody steps the fake clock here, so a try
  // that waited on it would hang the test.
  EXPECT_EQ(f.status->written.size(), 1u);
  EXPECT_EQ(*f.controller->RetryDelay("ns/web"), base::clock::Duration(0));
}

TEST(ServiceSync, UpdateAndDeletionFailuresShareOneRetrySequence) {
  Fixture f;
  f.PutNode("n1", true);
  auto lb = Svc("web", "LoadBalancer");
  f.Put(lb);
  {
    base::MutexLock l(f.balancer.mu_);
    f.balancer.ensure_error = base::Unavailable("cloud down");
    f.balancer.delete_error = base::Unavailable("cloud still down");
  }
  // Dereferences the delay unchecked, so it may be called only while the key has an entry.
  auto delay = [&] { return std::chrono::duration_cast<std::chrono::seconds>(*f.controller->RetryDelay("ns/web")).count(); };
  ASSERT_FALSE(f.controller->SyncService("ns/web"));
  ASSERT_FALSE(f.controller->SyncService("ns/web"));
  EXPECT_EQ(delay(), 10);
  // The service goes while its balancer cannot be made: the deletion takes
  // the sequence over where the updates left it.
  f.Remove(lb);
  f.events->Take();
  // The service has left the lister, so the sync works from the state cached by the failed
  // updates. No balancer was ever made, yet its deletion is requested all the same.
  ASSERT_FALSE(f.controller->SyncService("ns/web"));
  // Updates took the delay to 5 and 10 s; the failed deletion doubles the same entry to 20 instead
  // of starting again at 5.
  EXPECT_EQ(delay(), 20);
  EXPECT_EQ(f.events->Take(),
            (std::vector<std::string>{"Normal DeletingLoadBalancer Deleting load balancer",
                                      "Warning DeletingLoadBalancerFailed Error deleting load balancer (will retry): "
                                      "cloud still down"}));
  {
    base::MutexLock l(f.balancer.mu_);
    f.balancer.delete_error = base::OkStatus();
  }
  ASSERT_FALSE(f.controller->SyncService("ns/web"));
  EXPECT_FALSE(f.controller->RetryDelay("ns/web"));  // the entry goes with the balancer
  EXPECT_EQ(f.events->Take(), (std::vector<std::string>{"Normal DeletingLoadBalancer Deleting load balancer",
                                                        "Normal DeletedLoadBalancer Deleted load balancer"}));
}

TEST(ServiceSync, StatusWriteEndings) {
  // Not found ends quietly after one try; any other failure is tried five
  // times, 5 s apart, and then given up without a retry of the key.
  struct Case {
    std::string name;
    // What every status write of the case returns.
    Error result;
    size_t writes;
    bool gives_up;
  };
  std::vector<Case> cases = {
      {"gone", Error(apierrors::NewNotFound({"", "services"}, "web")), 1, false},
      {"server error", Error(base::Unavailable("store away")), 5, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    f.PutNode("n1", true);
    f.Put(Svc("web", "LoadBalancer"));
    {
      base::MutexLock l(f.status->mu_);
      f.status->result = k.result;
    }
    // The sync waits on the fake clock between writes, so it needs a thread of its own while this
    // one moves the time.
    std::thread sync([&] { EXPECT_FALSE(f.controller->SyncService("ns/web")); });
    for (size_t i = 0; k.gives_up && i < k.writes; ++i) {
      // Waits until the sync sleeps before stepping. A step taken earlier would be over before the
      // sleep began, and the sync would then wait for time that no longer comes. The "gone" case
      // skips the loop, as its single write is followed by no wait.
      f.clock.BlockUntilWaiters(1);
      f.clock.Step(5s);
    }
    sync.join();
    {
      base::MutexLock l(f.status->mu_);
      EXPECT_EQ(f.status->written.size(), k.writes);
    }
    // Giving up is not counted as a failure to back off from: the delay stays zero and the queue
    // stays empty.
    EXPECT_EQ(*f.controller->RetryDelay("ns/web"), base::clock::Duration(0));
    EXPECT_EQ(f.controller->queue()->Len(), 0);
    auto events = f.events->Take();
    const bool warned = std::any_of(events.begin(), events.end(), [](const std::string& e) {
      // Compares the beginning only, because the text of the last write error follows it.
      return e.starts_with("Warning CreatingLoadBalancerFailed Error creating load balancer (will not retry): Failed to "
                           "persist updated status to apiserver, even after retries. Giving up: ");
    });
    EXPECT_EQ(warned, k.gives_up);
  }
}

TEST(ServiceNodes, OnlySchedulableReadyWorkersAreTargets) {
  // Starts from an eligible node, so that each case differs by its one change.
  auto node = [](auto change) {
    v1::Node n;
    n.ObjectMeta.Name = "n";
    api::NodeCondition ready;
    ready.Type = "Ready";
    ready.Status = "True";
    n.Status.Conditions.push_back(ready);
    change(n);
    return n;
  };
  struct Case {
    std::string name;
    v1::Node node;
    bool eligible;
  };
  // Having no conditions at all rules a node out, but lacking only the Ready one does not: the
  // last case has a single DiskPressure condition and is still eligible. "Unknown" counts like
  // "False".
  std::vector<Case> cases = {
      {"ready", node([](v1::Node&) {}), true},
      {"unschedulable", node([](v1::Node& n) { n.Spec.Unschedulable = true; }), false},
      {"master role, any value", node([](v1::Node& n) { n.ObjectMeta.Labels["node-role.corvane.internal/master"] = "x"; }),
       false},
      {"no conditions", node([](v1::Node& n) { n.Status.Conditions.clear(); }), false},
      {"ready unknown", node([](v1::Node& n) { n.Status.Conditions[0].Status = "Unknown"; }), false},
      {"other conditions do not matter", node([](v1::Node& n) {
         // Appends a copy of the Ready condition and then renames the copy, so the true Ready at
         // index 0 stays. A vector's push_back accepts one of its own elements even when it has to
         // grow.
         n.Status.Conditions.push_back(n.Status.Conditions[0]);
         n.Status.Conditions.back().Type = "MemoryPressure";
       }),
       true},
      {"only other conditions", node([](v1::Node& n) { n.Status.Conditions[0].Type = "DiskPressure"; }), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(IsEligibleNode(k.node), k.eligible);
  }
}

TEST(ServiceNodeSync, AnUnanswerableExistenceCheckCountsAsABalancerThatFailed) {
  Fixture f;
  f.PutNode("n1", true);
  f.Put(Svc("web", "LoadBalancer"));
  ASSERT_FALSE(f.controller->SyncService("ns/web"));
  {
    base::MutexLock l(f.balancer.mu_);
    f.balancer.update_error = base::Unavailable("no");
    // After a failed update the controller looks whether the balancer still exists. With this
    // error it cannot tell, and must neither drop the service nor stay silent.
    f.balancer.get_error = base::Unavailable("cannot tell");
  }
  f.events->Take();
  f.balancer.Calls();
  f.controller->NodeSyncLoop();
  EXPECT_EQ(f.events->Take(), std::vector<std::string>{"Warning LoadBalancerUpdateFailed Error updating load balancer "
                                                       "with new hosts [n1]: no"});
  // The node set is the same as in the first pass, so the second update can come only from the
  // list of failed services.
  f.controller->NodeSyncLoop();  // kept for the next pass
  EXPECT_EQ(f.balancer.Calls(),
            (std::vector<std::string>{"update web nodes=1", "get web", "update web nodes=1", "get web"}));
}

TEST(ServiceNodeSync, UpdatesBalancersOnNodeChangesAndRetriesFailures) {
  Fixture f;
  f.PutNode("n1", true);
  f.Put(Svc("web", "LoadBalancer"));
  f.Put(Svc("plain", "ClusterIP"));
  // The node pass works on the services the controller has cached, and these syncs are what puts
  // them there.
  ASSERT_FALSE(f.controller->SyncService("ns/web"));
  ASSERT_FALSE(f.controller->SyncService("ns/plain"));
  f.balancer.Calls();
  f.controller->NodeSyncLoop();  // the first pass counts as a change
  // The plain service is cached too but causes no call, as it wants no balancer.
  EXPECT_EQ(f.balancer.Calls(), std::vector<std::string>{"update web nodes=1"});
  f.controller->NodeSyncLoop();  // nothing changed, nothing to retry
  EXPECT_TRUE(f.balancer.Calls().empty());
  {
    base::MutexLock l(f.balancer.mu_);
    f.balancer.update_error = base::Unavailable("no");
  }
  f.PutNode("n2", true);
  f.controller->NodeSyncLoop();
  // The lookup follows because the update failed; web still exists, so it is kept for a retry.
  EXPECT_EQ(f.balancer.Calls(), (std::vector<std::string>{"update web nodes=2", "get web"}));
  f.controller->NodeSyncLoop();  // retried while the set stays the same
  EXPECT_EQ(f.balancer.Calls(), (std::vector<std::string>{"update web nodes=2", "get web"}));
  // A balancer that the cloud no longer has is neither warned about nor retried.
  {
    base::MutexLock l(f.balancer.mu_);
    // The lookup now answers "not there" without an error, while update_error stays set, so the
    // update itself goes on failing.
    f.balancer.exists.clear();
  }
  f.events->Take();
  f.controller->NodeSyncLoop();
  EXPECT_TRUE(f.events->Take().empty());
  // Drops the calls of the pass that found the balancer gone; the next pass must then make none,
  // which shows that web left the retry list.
  f.balancer.Calls();
  f.controller->NodeSyncLoop();
  EXPECT_TRUE(f.balancer.Calls().empty());
}

}  // namespace
}  // namespace unicorv::pkg::controller::service
