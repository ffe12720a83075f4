/*
 * Exercises the scheduler's configuration factory through its pod and node filters, its informer
 * handlers and the configurations it builds, judging by log lines, queue contents and recorded
 * HTTP requests. Fixture wires a factory to a fake clock and a client; the tests start no informer
 * themselves but call the handlers or fill the pod indexer by hand. PodAPI takes the API server's
 * place where a test needs answers. Tests of the back-off keep one order: fail a pod through the
 * configuration's Error, block until the expected number of waiters sit on the clock, step it, and
 * only then look at the result.
 */
#include "plugin/pkg/scheduler/factory/factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "base/http/test_util.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "plugin/pkg/scheduler/algorithmprovider/defaults/defaults.h"
#include "plugin/pkg/scheduler/core/generic_scheduler.h"

namespace unicorv::plugin::pkg::scheduler::factory {
namespace {

using namespace std::chrono_literals;

// Only the conditions passed in exist on the node; nothing is filled in by default, so a case
// without "Ready" tests a node that never reported it.
v1::Node Node(std::vector<std::pair<std::string, std::string>> conditions, bool unschedulable = false) {
  v1::Node n;
  n.ObjectMeta.Name = "n";
  for (auto& [t, s] : conditions) n.Status.Conditions.push_back({.Type = t, .Status = s});
  n.Spec.Unschedulable = unschedulable;
  return n;
}

// An absent condition does not count against a node, so Node({}) passes. A listed one must have
// exactly the good value: "Unknown" for Ready refuses the node, and "Unknown" for OutOfDisk does
// so even though Ready is "True". The pressure conditions play no part in this check.
TEST(NodeIsSchedulable, ConditionsAndTheUnschedulableFlag) {
  struct Case {
    const char* name;
    v1::Node node;
    bool want;
  };
  const Case cases[] = {
      {"no conditions", Node({}), true},
      {"ready", Node({{"Ready", "True"}, {"OutOfDisk", "False"}}), true},
      {"ready unknown", Node({{"Ready", "Unknown"}}), false},
      {"out of disk unknown", Node({{"Ready", "True"}, {"OutOfDisk", "Unknown"}}), false},
      {"network unavailable", Node({{"NetworkUnavailable", "True"}}), false},
      {"only pressure", Node({{"MemoryPressure", "True"}, {"DiskPressure", "True"}}), true},
      {"unschedulable", Node({{"Ready", "True"}}, true), false},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeIsSchedulable(c.node), c.want) << c.name;
}

TEST(PodViews, LivePodsWithANodeGoToTheCacheTheOthersToTheQueue) {
  auto pod = [](std::string node, std::string phase) {
    v1::Pod p;
    p.ObjectMeta.Namespace = "ns";
    p.ObjectMeta.Name = "p";
    p.Spec.NodeName = std::move(node);
    p.Status.Phase = std::move(phase);
    return cache::Item(machinery::runtime::MakeObject(std::move(p)));
  };
  // Both flags may be false, for a finished pod or a foreign object, but no case expects both
  // true: a pod in both views would be queued for scheduling while already counted on a node.
  struct Case {
    const char* name;
    cache::Item item;
    bool assigned, unassigned;
  };
  const Case cases[] = {
      {"pending", pod("", "Pending"), false, true},
      {"running", pod("n", "Running"), true, false},
      {"succeeded", pod("n", "Succeeded"), false, false},
      {"failed unscheduled", pod("", "Failed"), false, false},
      {"tombstone of a placed pod", cache::Item::Tombstone("ns/p", pod("n", "Running")), true, false},
      {"tombstone of a waiting pod", cache::Item::Tombstone("ns/p", pod("", "Pending")), false, false},
      {"not a pod", cache::Item(machinery::runtime::MakeObject(Node({}))), false, false},
  };
  // The two tombstone cases show that the views differ: one carrying a placed pod still counts for
  // the cache, which has to forget that pod, while one carrying a waiting pod counts for neither
  // view.
  for (const auto& c : cases) {
    EXPECT_EQ(AssignedLivePod(c.item), c.assigned) << c.name;
    EXPECT_EQ(UnassignedLivePod(c.item), c.unassigned) << c.name;
  }
  // What a view cannot take is reported by its type, not dumped whole.
  for (const auto& [item, type] : {std::pair{cases[5].item, std::string("DeletedFinalStateUnknown")},
                                   std::pair{cases[6].item, machinery::runtime::MakeObject(Node({}))->TypeName()}}) {
    // The items are taken from the table by position, 5 being the tombstone of a waiting pod and 6
    // the node, so inserting or reordering cases above means changing these indices. The capture
    // starts anew for each item, which keeps one item's report from satisfying the check of the
    // next.
    base::testing::LogCapture log;
    EXPECT_FALSE(UnassignedLivePod(item));
    const auto lines = log.Lines();
    // The line is compared by its end because its head holds the place of the call, which changes
    // with the source. Ending exactly at the type name also proves that nothing of the object's
    // content follows it.
    const std::string want = "] unable to handle object in ConfigFactory: " + type;  // after the caller's place
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(want); }))
        << ::testing::PrintToString(lines);
  }
}

// The factory gets the informer factory as a raw pointer, so it must not outlive it. Members are
// destroyed in reverse order of declaration; keep `factory` last so that it goes first, while
// informers, client and clock still exist.
struct Fixture {
  std::shared_ptr<base::clock::FakeClock> clock = std::make_shared<base::clock::FakeClock>();
  std::shared_ptr<client::corvane::Clientset> client;
  std::unique_ptr<client::informers::SharedInformerFactory> informers;
  std::shared_ptr<cache::SharedIndexInformer> pods;
  std::shared_ptr<ConfigFactory> factory;

  // `host`: the API server; by default one these tests' steps never reach.
  explicit Fixture(int64_t weight = 1, std::string host = "http://127.0.0.1:1") {
    // Has to come before a build by name, or "DefaultProvider" would not be found. It runs for
    // every fixture, so several times in one test process.
    algorithmprovider::defaults::Register();
    client::rest::Config rc;
    rc.Host = std::move(host);
    client = *client::corvane::Clientset::NewForConfig(rc);
    // This factory serves nodes, volumes and the other shared kinds; the pods come from the
    // separate informer made on the next line. Tests reach that one through `pods` to fill its
    // indexer directly.
    informers = std::make_unique<client::informers::SharedInformerFactory>(client, base::clock::Duration(0));
    pods = NewPodInformer(client, base::clock::Duration(0));
    factory = ConfigFactory::New({.SchedulerName = "me",
                                  .Client = client,
                                  .PodInformer = pods,
                                  .Informers = informers.get(),
                                  .HardPodAffinitySymmetricWeight = weight,
                                  .Clock = clock});
  }
  // A test may have let go of the factory already, hence the null check. Otherwise the stop comes
  // before the join, so that a retry still waiting on the fake clock, which nobody steps any more,
  // is ended and not waited for.
  ~Fixture() {
    if (!factory) return;
    factory->Stop();
    factory->JoinRetries();
  }
};

// The namespace is fixed, so the pod named "p" has the key "ns/p" in the queue, the cache and the
// back-off set. An empty node makes a pod that waits for scheduling; the phase stays empty, which
// counts as live.
cache::Item PodItem(const std::string& name, const std::string& scheduler, const std::string& node = "") {
  v1::Pod p;
  p.ObjectMeta.Namespace = "ns";
  p.ObjectMeta.Name = name;
  p.Spec.SchedulerName = scheduler;
  p.Spec.NodeName = node;
  return cache::Item(machinery::runtime::MakeObject(std::move(p)));
}

TEST(ConfigFactory, ScheduledPodListerShowsOnlyPodsOnANode) {
  Fixture f;
  ASSERT_TRUE(f.pods->GetIndexer()->Add(PodItem("placed", "me", "n1")).ok());
  ASSERT_TRUE(f.pods->GetIndexer()->Add(PodItem("waiting", "me")).ok());
  const auto& lister = f.factory->GetScheduledPodLister();
  const auto everything = machinery::labels::Selector::Everything();
  // The same expectation runs against the lister over all namespaces and the one bound to "ns",
  // since each filters the pods on its own. Of the two pods in the indexer only the one with a
  // node may appear.
  for (const auto& [listed, err] : {lister.List(everything), lister.Pods("ns").List(everything)}) {
    ASSERT_FALSE(err);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->ObjectMeta.Name, "placed");
  }
  auto [placed, err] = lister.Pods("ns").Get("placed");
  ASSERT_FALSE(err);
  EXPECT_EQ(placed->Spec.NodeName, "n1");
  // A pod that waits for a node is there, but not as a scheduled pod.
  for (const char* name : {"waiting", "absent"}) {
    auto [pod, get_err] = lister.Pods("ns").Get(name);
    EXPECT_EQ(pod, nullptr) << name;
    EXPECT_TRUE(machinery::api::errors::IsNotFound(get_err)) << name;
    EXPECT_NE(get_err.Text().find(std::string("pods \"") + name + "\" not found"), std::string::npos) << get_err.Text();
  }
}

TEST(ConfigFactory, CacheHandlersRefuseOtherKindsAndLogCacheErrors) {
  Fixture f;
  const cache::Item pod = PodItem("p", "me", "n1");
  v1::Node n;
  n.ObjectMeta.Name = "n1";
  const cache::Item node(machinery::runtime::MakeObject(n));
  // Each tombstone carries the wrong kind on purpose: the one for the pod handler holds a node,
  // the one for the node handler a pod. The handlers must look inside the tombstone to find that
  // out.
  const cache::Item pod_tombstone = cache::Item::Tombstone("ns/x", node);
  const cache::Item node_tombstone = cache::Item::Tombstone("n1", pod);
  // In the events a null old item means an add, a null new item a delete, and two items an update.
  // An update has two conversions that can fail, so the expected line says whether oldObj or
  // newObj was the wrong one.
  struct Case {
    const char* name;
    std::function<void()> event;
    std::string line;  // the start of the error line
    bool names_the_carried_object = false;
  };
  const Case cases[] = {
      {"pod add of a node", [&] { f.factory->OnCachePod(nullptr, &node); }, "cannot convert to *v1.Pod: "},
      {"pod update from a node", [&] { f.factory->OnCachePod(&node, &pod); }, "cannot convert oldObj to *v1.Pod: "},
      {"pod update to a node", [&] { f.factory->OnCachePod(&pod, &node); }, "cannot convert newObj to *v1.Pod: "},
      {"pod delete of a tombstone of a node", [&] { f.factory->OnCachePod(&pod_tombstone, nullptr); },
       "cannot convert to *v1.Pod: ", true},
      {"pod delete of a pod never added", [&] { f.factory->OnCachePod(&pod, nullptr); },
       "scheduler cache RemovePod failed: pod state wasn't added but get removed. Pod key: ns/p"},
      {"node add of a pod", [&] { f.factory->OnCacheNode(nullptr, &pod); }, "cannot convert to *v1.Node: "},
      {"node update from a pod", [&] { f.factory->OnCacheNode(&pod, &node); }, "cannot convert oldObj to *v1.Node: "},
      {"node update to a pod", [&] { f.factory->OnCacheNode(&node, &pod); }, "cannot convert newObj to *v1.Node: "},
      {"node delete of a tombstone of a pod", [&] { f.factory->OnCacheNode(&node_tombstone, nullptr); },
       "cannot convert to *v1.Node: ", true},
  };
  // All cases share one factory. The delete of a pod never added relies on the cases before it
  // being refused without touching the cache; a case that really added ns/p ahead of it would make
  // that delete succeed and its error line disappear.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case is needed because several cases expect the same text, such as
    // "cannot convert to *v1.Pod: ", and an earlier line would otherwise pass for a later one.
    base::testing::LogCapture log;
    c.event();
    std::string got;
    for (const auto& l : log.Lines()) {
      if (l.find(c.line) != std::string::npos) got = l;
    }
    ASSERT_FALSE(got.empty()) << ::testing::PrintToString(log.Lines());
    // The refusal shows what the tombstone carried, not the tombstone.
    if (c.names_the_carried_object) EXPECT_EQ(got.find("DeletedFinalStateUnknown"), std::string::npos) << got;
  }
}

TEST(ConfigFactory, BuildErrors) {
  struct Case {
    const char* name;
    int64_t weight;
    std::string provider;
    std::string want;
  };
  const Case cases[] = {
      {"weight 0", 0, "DefaultProvider", "invalid hardPodAffinitySymmetricWeight: 0, must be in the range 1-100"},
      {"weight 101", 101, "DefaultProvider", "invalid hardPodAffinitySymmetricWeight: 101, must be in the range 1-100"},
      // Out of range at full width, though its low 32 bits would be 1.
      {"weight 2^32+1", (int64_t{1} << 32) + 1, "DefaultProvider",
       "invalid hardPodAffinitySymmetricWeight: 4294967297, must be in the range 1-100"},
      {"unknown provider", 1, "Nope", "plugin \"Nope\" has not been registered"},
      {"default", 1, "DefaultProvider", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The weight is handed over at construction, which takes 0 and 101 without complaint; the
    // range check belongs to the build. That is why each case needs its own factory, and why the
    // error is looked for in the result of CreateFromProvider.
    Fixture f(c.weight);
    auto config = f.factory->CreateFromProvider(c.provider);
    // One comparison covers both outcomes: a successful build has an empty message, so the default
    // case expects "".
    EXPECT_EQ(config.status().message(), c.want);
  }
}

// The build from name sets logs both sets in their set form first, whatever
// the build then makes of them.
TEST(ConfigFactory, BuildFromNamesLogsTheNameSets) {
  Fixture f(0);  // refused right after the line
  // The verbosity is raised before the builds so that the line is logged at all, and the capture
  // is opened before them so that it is caught.
  base::testing::ScopedVerbosity v(2);
  base::testing::LogCapture log;
  // The names are given in the order PodFitsResources, MatchNodeSelector but expected the other
  // way round: the parameter is a std::set, which iterates in sorted order, so the log line does
  // not depend on how the caller wrote them.
  EXPECT_FALSE(f.factory->CreateFromKeys({"PodFitsResources", "MatchNodeSelector"}, {}, {}, nullptr).ok());
  EXPECT_FALSE(f.factory->CreateFromKeys({}, {"LeastRequestedPriority"}, {}, nullptr).ok());
  std::vector<std::string> lines;
  for (auto& l : log.Lines()) {
    if (l.starts_with("Creating scheduler")) lines.push_back(l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Creating scheduler with fit predicates 'map[MatchNodeSelector:{} PodFitsResources:{}]' and "
                       "priority functions 'map[]",
                       "Creating scheduler with fit predicates 'map[]' and priority functions "
                       "'map[LeastRequestedPriority:{}]"}));
}

TEST(ConfigFactory, PolicyWeightReplacesTheFactorysAndBadEntriesAreErrors) {
  Fixture f;
  // One policy is changed step by step, and each step mends the entry that failed before so that
  // the build gets as far as the next check: weight, predicate name, priority weight, extender.
  // The order of the steps therefore matters.
  api::Policy p;
  p.HardPodAffinitySymmetricWeight = 101;
  EXPECT_EQ(f.factory->CreateFromConfig(p).status().message(),
            "invalid hardPodAffinitySymmetricWeight: 101, must be in the range 1-100");
  // The policy's 101 must not be stored before it is checked. If it were, the later step with
  // weight 0, which falls back to the factory's own value, would fail on the range and never reach
  // the unknown predicate.
  EXPECT_EQ(f.factory->GetHardPodAffinitySymmetricWeight(), 1) << "a failed build keeps the factory's weight";
  p.HardPodAffinitySymmetricWeight = (int64_t{1} << 32) + 1;
  EXPECT_EQ(f.factory->CreateFromConfig(p).status().message(),
            "invalid hardPodAffinitySymmetricWeight: 4294967297, must be in the range 1-100");
  p.HardPodAffinitySymmetricWeight = 0;  // keeps the factory's
  p.Predicates = {{.Name = "NoSuchPredicate"}};
  EXPECT_EQ(f.factory->CreateFromConfig(p).status().message(),
            "Invalid configuration: Predicate type not found for NoSuchPredicate");
  p.Predicates = {{.Name = "PodFitsHostPorts"}};
  p.Priorities = {{.Name = "EqualPriority", .Weight = 0}};
  EXPECT_EQ(f.factory->CreateFromConfig(p).status().message(),
            "Priority EqualPriority should have a positive weight applied to it or it has overflown");
  p.Priorities[0].Weight = 2;
  p.ExtenderConfigs = {{.URLPrefix = "http://127.0.0.1:1", .Weight = 1, .EnableHttps = true}};
  {
    base::testing::ScopedVerbosity v(2);
    base::testing::LogCapture log;
    EXPECT_FALSE(f.factory->CreateFromConfig(p).ok()) << "HTTPS configured, plain URL";
    // The whole configuration, its field names too; an inline key is withheld.
    p.ExtenderConfigs[0].TLSConfig = api::ExtenderTLSConfig{.ServerName = "ext", .KeyData = "PRIVATE"};
    EXPECT_FALSE(f.factory->CreateFromConfig(p).ok());
    std::vector<std::string> lines;
    for (auto& l : log.Lines()) {
      if (l.starts_with("Creating extender")) lines.push_back(l);
      EXPECT_EQ(l.find("PRIVATE"), std::string::npos) << l;
    }
    const std::string head =
        "Creating extender with config {URLPrefix:http://127.0.0.1:1 FilterVerb: PrioritizeVerb: Weight:1 BindVerb: "
        "EnableHttps:true TLSConfig:";
    // Two failed builds give two lines, so the configuration is logged before the extender is
    // made. The first shows an unset TLS configuration as <nil>, the second its fields with the
    // key data replaced; the server name stays readable.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         head + "<nil> HTTPTimeout:0 NodeCacheCapable:false}",
                         head + "&{Insecure:false ServerName:ext CertFile: KeyFile: CAFile: CertData: KeyData:<redacted> "
                                "CAData:} HTTPTimeout:0 NodeCacheCapable:false}"}));
    p.ExtenderConfigs[0].TLSConfig.reset();
  }
  p.ExtenderConfigs.clear();
  auto config = f.factory->CreateFromConfig(p);
  ASSERT_TRUE(config.ok()) << config.status().message();
  // Exactly the one predicate named in the policy is there: nothing from the default provider is
  // added to it. The priority likewise carries the policy's weight 2.
  EXPECT_EQ(config->Algorithm->Predicates().size(), 1u);
  EXPECT_EQ(config->Algorithm->Prioritizers().at(0).Weight, 2);
}

TEST(ConfigFactory, TheFirstBindingExtenderBinds) {
  namespace http = ::unicorv::base::http;
  // The server's handler writes to these from its own thread, hence the lock there and around the
  // final comparison. They are declared before the server so that they are still alive when it is
  // destroyed.
  base::Mutex mu;
  std::vector<std::string> paths;
  http::testing::TestServer svc([&](http::ServerRequest& r, http::ResponseWriter& w) {
    {
      base::MutexLock l(mu);
      paths.emplace_back(r.msg.target());
    }
    http::Response res{http::bh::status::ok, 11};
    // An empty "Error" in the answer is what makes the bind count as a success.
    res.body() = R"({"Error":""})";
    (void)w.Send(std::move(res));
  });
  Fixture f;
  api::Policy p;
  // The first extender has no BindVerb and so cannot bind; the second is chosen although it comes
  // later. Its URL prefix and verb join to "/b/bind", and the exact comparison below proves that
  // /a got no request.
  p.ExtenderConfigs = {{.URLPrefix = svc.Url("/a"), .Weight = 1}, {.URLPrefix = svc.Url("/b"), .Weight = 1, .BindVerb = "bind"}};
  auto config = f.factory->CreateFromConfig(p);
  ASSERT_TRUE(config.ok()) << config.status().message();
  v1::Binding b;
  b.ObjectMeta.Name = "p";
  b.Target.Name = "n";
  EXPECT_TRUE(config->Binder->Bind(b).ok());
  base::MutexLock l(mu);
  EXPECT_EQ(paths, std::vector<std::string>{"/b/bind"});
}

TEST(ConfigFactory, QueueTakesUnassignedPodsAndNextPodOnlyOwnOnes) {
  Fixture f;
  auto config = f.factory->Create();
  ASSERT_TRUE(config.ok()) << config.status().message();
  // The foreign pod goes in first on purpose: the queue accepts it, and NextPod has to take it
  // out, see the other scheduler name and go on to "mine". With no pod of our own queued the call
  // would wait.
  f.factory->OnQueueAdd(PodItem("other", "someone-else"));
  f.factory->OnQueueAdd(PodItem("mine", "me"));
  auto pod = config->NextPod();
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->ObjectMeta.Name, "mine");
  EXPECT_TRUE(f.factory->PodQueue()->List().empty()) << "the other scheduler's pod was dropped";

  // The same pod, ns/placed, on two nodes. No node object is ever added, so the cache's entry for
  // node-1 exists only because of this pod and must vanish once the pod is moved to node-2.
  const auto on1 = PodItem("placed", "me", "node-1"), on2 = PodItem("placed", "me", "node-2");
  f.factory->OnCachePod(nullptr, &on1);
  EXPECT_EQ(f.factory->SchedulerCache()->NodeInfoFor("node-1")->Pods().size(), 1u);
  // Reported on another node than recorded: repaired, not fatal.
  f.factory->OnCachePod(&on2, &on2);
  EXPECT_EQ(f.factory->SchedulerCache()->NodeInfoFor("node-1"), nullptr);
}

TEST(ConfigFactory, UpdatesDuringTheBackOffDoNotRequeue) {
  Fixture f;
  auto config = f.factory->Create();
  ASSERT_TRUE(config.ok()) << config.status().message();
  auto item = PodItem("p", "me");
  const auto* pod = item.object()->As<v1::Pod>();
  config->Error(std::make_shared<v1::Pod>(*pod), base::FailedPrecondition("no fit"));
  EXPECT_TRUE(f.factory->BackingOff("ns/p"));
  // The status update that records the failure comes back as an update.
  f.factory->OnQueueUpdate(item);
  f.factory->OnQueueAdd(item);
  EXPECT_TRUE(f.factory->PodQueue()->List().empty());
  // A second failure within the back-off waits no second time.
  config->Error(std::make_shared<v1::Pod>(*pod), base::FailedPrecondition("no fit"));
  // Two sleepers: the cache's sweep and the one retry that waits.
  f.clock->BlockUntilWaiters(2);
  // One second is enough to end a first back-off. Stepping is only sound after the wait above: a
  // timer set after the step would count from the new time and not fire.
  f.clock->Step(1s);
  // The wait is over: the retry reads the pod (the API cannot be reached
  // here, so it keeps trying) and other events queue it again.
  f.clock->BlockUntilWaiters(2);
  EXPECT_FALSE(f.factory->BackingOff("ns/p"));
  // The same update that was ignored during the back-off now queues the pod. The list holds one
  // entry, since the read that would have queued it as well keeps failing.
  f.factory->OnQueueUpdate(item);
  EXPECT_EQ(f.factory->PodQueue()->List().size(), 1u);
}

// Linux lists one entry in this directory for each thread of the process, so counting the entries
// counts the threads.
size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Pods waiting out their back-off hold no thread each: a back-off is a
// timer of the clock.
TEST(ConfigFactory, BackOffsHoldNoThread) {
  Fixture f;
  auto config = f.factory->Create();
  ASSERT_TRUE(config.ok()) << config.status().message();
  // Counted after the build, so that threads started for the factory and its configuration are
  // part of the base and only those added by the failures show.
  const size_t before = ThreadsOfThisProcess();
  constexpr int kPods = 50;
  for (int i = 0; i < kPods; ++i) {
    // Every pod needs its own name: a second failure of a pod already backing off starts no new
    // wait, and the clock would never reach 51 waiters. The pod is copied because the item holding
    // it ends with the iteration.
    auto item = PodItem("p" + std::to_string(i), "me");
    config->Error(std::make_shared<v1::Pod>(*item.object()->As<v1::Pod>()), base::FailedPrecondition("no fit"));
  }
  // The cache's sweep and each back-off.
  f.clock->BlockUntilWaiters(kPods + 1);
  EXPECT_TRUE(f.factory->BackingOff("ns/p0"));
  // With one thread for each of the 50 pods the count would be at least 50 above the base; the
  // margin of 10 leaves room for a few shared threads.
  EXPECT_LT(ThreadsOfThisProcess(), before + 10) << "a thread for each pod backing off";
}

// Letting go of the factory while a retry waits out its back-off ends the
// retry: the factory's end stops and joins it, and the retry never holds the
// factory itself.
TEST(ConfigFactory, ItsEndEndsTheRetries) {
  Fixture f;
  auto config = f.factory->Create();
  ASSERT_TRUE(config.ok()) << config.status().message();
  auto item = PodItem("p", "me");
  config->Error(std::make_shared<v1::Pod>(*item.object()->As<v1::Pod>()), base::FailedPrecondition("no fit"));
  f.clock->BlockUntilWaiters(2);
  std::weak_ptr<ConfigFactory> weak = f.factory;
  // Overwriting the result with an error destroys the configuration, whose functions could
  // otherwise keep the factory alive. After that the fixture holds the last reference the test
  // knows of, and the weak pointer shows whether the waiting retry holds another.
  config = base::Status(base::Code::kCancelled, "dropped");
  // The clock is never stepped, so this returns only if the factory's destructor ends the waiting
  // retry itself. The fixture's destructor then finds a null pointer and does nothing.
  f.factory.reset();
  EXPECT_TRUE(weak.expired());
}

// An API server that answers the reads, status writes and bindings of one
// pod "ns/p" and records each request as "METHOD path".
struct PodAPI {
  // `node` and `exists` are read by the handler without the lock; set them before the first
  // request can arrive.
  std::string node;  // the pod's spec.nodeName when read
  bool exists = true;
  std::atomic<int> failing_reads{0};  // reads answered 500 before the others
  base::Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  // Declared last because the handler uses all the members above: the server is then started after
  // they exist and destroyed before they go.
  base::http::testing::TestServer server{[this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    namespace http = ::unicorv::base::http;
    {
      base::MutexLock l(mu);
      calls.push_back(std::string(r.msg.method_string()) + " " + r.path);
    }
    http::Response res{http::bh::status::ok, 11};
    res.set(http::bh::field::content_type, "application/json");
    // The verb is tested first, so writes do not use up the failures. With 3 set, the reads see 3,
    // 2 and 1 and fail; the fourth sees 0 and gets a real answer, and the counter going below zero
    // does no harm.
    if (r.msg.method() == http::bh::verb::get && failing_reads.fetch_sub(1) > 0) {
      res.result(http::bh::status::internal_server_error);
      res.body() = R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"InternalError","code":500,)"
                   R"("message":"store unavailable"})";
    } else if (!exists) {
      res.result(http::bh::status::not_found);
      res.body() = R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404,)"
                   R"("message":"pods \"p\" not found","details":{"name":"p","kind":"pods"}})";
    } else if (r.path.ends_with("/binding")) {
      res.result(http::bh::status::created);
      res.body() = R"({"kind":"Status","apiVersion":"v1","status":"Success","code":201})";
    } else {
      res.body() = R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","namespace":"ns"},"spec":{"nodeName":")" +
                   node + R"(","schedulerName":"me"}})";
    }
    (void)w.Send(std::move(res));
  }};
  std::vector<std::string> Calls() {
    base::MutexLock l(mu);
    return calls;
  }
};

// After its back-off the pod is read again and queued only while it exists
// and has no node.
TEST(ConfigFactory, TheRetryReadQueuesOnlyAPodStillWithoutNode) {
  struct Case {
    const char* name;
    std::string node;
    bool exists;
    size_t queued;
  };
  const Case cases[] = {
      {"still unscheduled", "", true, 1},
      {"bound meanwhile", "node-1", true, 0},
      {"deleted meanwhile", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the fixture, so that the factory and its retries are gone before the server
    // they read from.
    PodAPI api;
    api.node = c.node;
    api.exists = c.exists;
    Fixture f(1, api.server.Url(""));
    auto config = f.factory->Create();
    ASSERT_TRUE(config.ok()) << config.status().message();
    auto item = PodItem("p", "me");
    config->Error(std::make_shared<v1::Pod>(*item.object()->As<v1::Pod>()), base::FailedPrecondition("no fit"));
    f.clock->BlockUntilWaiters(2);  // the cache's sweep and the back-off
    f.clock->Step(1s);
    f.factory->JoinRetries();  // the read is over
    // Exactly one request in all three cases: a pod not found ends the retry, unlike a failed
    // read, which is repeated.
    EXPECT_EQ(api.Calls(), std::vector<std::string>{"GET /api/v1/namespaces/ns/pods/p"});
    EXPECT_EQ(f.factory->PodQueue()->List().size(), c.queued);
  }
}

// The error function logs by kind of error, and a second failure within the
// back-off waits no second time.
TEST(ConfigFactory, ErrorFunctionLogsByKind) {
  Fixture f;
  auto config = f.factory->Create();
  ASSERT_TRUE(config.ok()) << config.status().message();
  base::testing::ScopedVerbosity v(4);
  base::testing::LogCapture log;
  auto pod = [](const std::string& name) { return std::make_shared<v1::Pod>(*PodItem(name, "me").object()->As<v1::Pod>()); };
  // The clock is not stepped in this test, so the back-off of "c" is still running when its second
  // failure comes and that one is abandoned.
  config->Error(pod("a"), base::Status(core::kErrNoNodesAvailable));
  config->Error(pod("b"), base::Status(core::kErrFit, "No nodes are available"));
  config->Error(pod("c"), base::Internal("binding refused"));
  config->Error(pod("c"), base::Internal("binding refused"));
  for (const char* line : {"Unable to schedule ns a: no nodes are registered to the cluster; waiting",
                           "Unable to schedule ns b: no fit: No nodes are available; waiting",
                           "Error scheduling ns c: binding refused; retrying",
                           "Request for pod ns/c already in flight, abandoning"}) {
    EXPECT_TRUE(log.Has(line)) << line << "\n" << ::testing::PrintToString(log.Lines());
  }
}

// A read of the pod that fails is tried again after 200 ms, then 400 ms,
// then 800 ms.
TEST(ConfigFactory, FailedRetryReadsWaitLongerEachTime) {
  PodAPI api;
  api.failing_reads = 3;
  Fixture f(1, api.server.Url(""));
  auto config = f.factory->Create();
  ASSERT_TRUE(config.ok()) << config.status().message();
  base::testing::LogCapture log;
  config->Error(std::make_shared<v1::Pod>(*PodItem("p", "me").object()->As<v1::Pod>()),
                base::FailedPrecondition("no fit"));
  f.clock->BlockUntilWaiters(2);  // the cache's sweep and the back-off
  f.clock->Step(1s);
  size_t reads = 1;
  for (auto wait : {200ms, 400ms, 800ms}) {
    // The failed read must have set its next wait before the clock moves, or that wait would start
    // late and end after the step meant for it.
    f.clock->BlockUntilWaiters(2);  // the sweep and the wait after a failed read
    EXPECT_EQ(api.Calls().size(), reads);
    // Stepping in two parts pins the wait from both sides. For 200 ms the clock moves 199 ms and
    // the count must stay at 1; the last millisecond then releases the second read, which the next
    // round checks.
    f.clock->Step(wait - 1ms);
    EXPECT_EQ(api.Calls().size(), reads) << "read again before " << wait.count() << " ms";
    f.clock->Step(1ms);
    ++reads;
  }
  f.factory->JoinRetries();
  EXPECT_EQ(api.Calls().size(), 4u);
  EXPECT_EQ(f.factory->PodQueue()->List().size(), 1u) << "the fourth read queues it";
  bool logged = false;
  for (const auto& l : log.Lines()) {
    if (l.starts_with("Error getting pod ns/p for retry: ") && l.ends_with("; retrying...")) logged = true;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(log.Lines());
}

TEST(ConfigFactory, BinderAndConditionUpdaterWriteThroughTheAPI) {
  PodAPI api;
  Fixture f(1, api.server.Url(""));
  auto config = f.factory->Create();
  ASSERT_TRUE(config.ok()) << config.status().message();
  v1::Binding b;
  b.ObjectMeta.Namespace = "ns";
  b.ObjectMeta.Name = "p";
  b.Target.Kind = "Node";
  b.Target.Name = "node-1";
  EXPECT_TRUE(config->Binder->Bind(b).ok());

  // The pod starts without conditions, so the first update differs from what it carries and is
  // written. The list of calls at the end holds one PUT for two updates, which shows that the
  // second was dropped before any request.
  v1::Pod pod = *PodItem("p", "me").object()->As<v1::Pod>();
  const v1::PodCondition unschedulable{.Type = "PodScheduled", .Status = "False", .Reason = "Unschedulable",
                                       .Message = "no fit"};
  EXPECT_TRUE(config->PodConditionUpdater->Update(pod, unschedulable).ok());
  // The pod already carries that condition: nothing to write.
  pod.Status.Conditions.push_back(unschedulable);
  EXPECT_TRUE(config->PodConditionUpdater->Update(pod, unschedulable).ok());
  EXPECT_EQ(api.Calls(), (std::vector<std::string>{"POST /api/v1/namespaces/ns/pods/p/binding",
                                                   "PUT /api/v1/namespaces/ns/pods/p/status"}));
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::factory
