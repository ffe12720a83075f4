#include "pkg/controller/node/node_controller.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/http/test_util.h"
#include "base/strings/url.h"
#include "machinery/util/runtime/testing/panic_recorder.h"
#include "base/testing/log_capture.h"

#include "pkg/controller/node/fake_api.h"
#include "pkg/controller/node/metrics.h"

namespace unicorv::pkg::controller::node {
namespace {

using namespace std::chrono_literals;
using testing::FakeAPI;
using testing::FakeRecorder;
namespace bh = ::boost::beast::http;

metav1::Time At(base::clock::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
}

v1::NodeCondition Cond(std::string type, std::string status, metav1::Time hb, metav1::Time tr) {
  v1::NodeCondition c;
  c.Type = std::move(type);
  c.Status = std::move(status);
  c.LastHeartbeatTime = hb;
  c.LastTransitionTime = tr;
  return c;
}

class Fixture {
 public:
  explicit Fixture(Settings s = {}, bool taint_based = false, cloudprovider::Interface* cloud = nullptr) {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs_ = *client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, 0s);
    s.use_taint_based_evictions = taint_based;
    Options o;
    o.clock = &clock_;
    o.api = api_;
    o.recorder = recorder_;
    o.cloud = cloud;
    auto nc = NodeController::New(*factory_, cs_, s, o);
    EXPECT_TRUE(nc.ok()) << nc.status().message();
    nc_ = *nc;
  }
  // A node as its agent posts it: Ready with heartbeat `hb`, transition `tr`.
  v1::Node MakeNode(const std::string& name, std::optional<std::string> ready, std::string zone = "",
                    std::string version = "v1.6.0") {
    v1::Node n;
    n.ObjectMeta.Name = name;
    n.ObjectMeta.UID = "uid-" + name;
    n.ObjectMeta.CreationTimestamp = At(created_);
    if (!zone.empty()) {
      n.ObjectMeta.Labels[kRegionFailureDomainLabel] = "r";
      n.ObjectMeta.Labels[kZoneFailureDomainLabel] = zone;
    }
    n.Status.NodeInfo.CorvletVersion = version;
    if (ready) n.Status.Conditions.push_back(Cond("Ready", *ready, At(created_), At(created_)));
    return n;
  }
  void PutNode(const v1::Node& n) {
    auto ref = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(n));
    ASSERT_TRUE(factory_->Core().V1().Nodes().Informer()->GetIndexer()->Update(ref).ok());
    api_->PutNode(n);
  }
  // `count` Ready nodes named `zone` and their number, in `zone`, put.
  std::vector<v1::Node> PutZone(const std::string& zone, int count) {
    std::vector<v1::Node> nodes;
    for (int i = 0; i < count; ++i) {
      nodes.push_back(MakeNode(zone + std::to_string(i), "True", zone));
      PutNode(nodes.back());
    }
    return nodes;
  }
  // The agent posts again: a new heartbeat (and transition when the status changes).
  void Heartbeat(v1::Node* n, std::string status) {
    auto& c = n->Status.Conditions[0];
    if (c.Status != status) c.LastTransitionTime = At(clock_.Now());
    c.Status = std::move(status);
    c.LastHeartbeatTime = At(clock_.Now());
    PutNode(*n);
  }
  v1::Pod MakePod(const std::string& name, const std::string& node) {
    v1::Pod p;
    p.ObjectMeta.Namespace = "ns";
    p.ObjectMeta.Name = name;
    p.Spec.NodeName = node;
    v1::PodCondition ready;
    ready.Type = "Ready";
    ready.Status = "True";
    p.Status.Conditions.push_back(ready);
    return p;
  }
  // One pass; the informer then delivers the statuses the pass wrote.
  void Monitor() {
    size_t before = api_->NodeStatusWrites().size();
    ASSERT_FALSE(nc_->MonitorNodeStatus());
    auto writes = api_->NodeStatusWrites();
    for (size_t i = before; i < writes.size(); ++i) {
      auto ref = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(writes[i]));
      ASSERT_TRUE(factory_->Core().V1().Nodes().Informer()->GetIndexer()->Update(ref).ok());
    }
  }
  // The node's Ready condition as last written by the controller.
  std::optional<v1::NodeCondition> WrittenReady(const std::string& name) {
    std::optional<v1::NodeCondition> out;
    for (const auto& n : api_->NodeStatusWrites()) {
      if (n.ObjectMeta.Name != name) continue;
      for (const auto& c : n.Status.Conditions) {
        if (c.Type == "Ready") out = c;
      }
    }
    return out;
  }
  size_t Count(const std::string& reason) {
    size_t n = 0;
    for (const auto& r : recorder_->Reasons()) n += r == reason;
    return n;
  }

  base::clock::FakeClock clock_;
  base::clock::Time created_ = clock_.Now();
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<NodeController> nc_;
};

TEST(NodeControllerHelpers, ZoneKeysAndMasters) {
  v1::Node n;
  EXPECT_EQ(GetZoneKey(n), "");
  n.ObjectMeta.Labels["other"] = "x";
  EXPECT_EQ(GetZoneKey(n), "");
  n.ObjectMeta.Labels[kRegionFailureDomainLabel] = "r";
  EXPECT_EQ(GetZoneKey(n), std::string("r:\0:", 4));
  n.ObjectMeta.Labels[kZoneFailureDomainLabel] = "z";
  EXPECT_EQ(GetZoneKey(n), std::string("r:\0:z", 5));
  struct {
    const char* name;
    bool master;
  } cases[] = {{"master", true},     {"node-master", true}, {"node-master-abc", true}, {"master-abc", true},
               {"xmaster-ab", false}, {"worker", false}, {"master-abcd", false}};
  for (const auto& c : cases) EXPECT_EQ(IsMasterNode(c.name), c.master) << c.name;
}

TEST(NodeControllerHelpers, ComputeZoneState) {
  Fixture f;
  v1::NodeCondition t = Cond("Ready", "True", {}, {}), fa = Cond("Ready", "False", {}, {}),
                    u = Cond("Ready", "Unknown", {}, {});
  struct Case {
    std::vector<const v1::NodeCondition*> conds;
    int not_ready;
    ZoneState want;
  } cases[] = {
      {{}, 0, ZoneState::kNormal},
      {{&t}, 0, ZoneState::kNormal},
      {{&fa}, 1, ZoneState::kFullDisruption},
      {{nullptr, &u}, 2, ZoneState::kFullDisruption},
      {{&t, &fa, &u}, 2, ZoneState::kNormal},
      {{&t, &fa, &u, nullptr}, 3, ZoneState::kPartialDisruption},
      {{&t, &t, &t, &t, &t, &t, &t, &fa, &fa, &fa}, 3, ZoneState::kPartialDisruption},
      {{&t, &t, &t, &t, &t, &t, &t, &t, &fa, &fa}, 2, ZoneState::kNormal},
  };
  for (const auto& c : cases) {
    auto [n, s] = f.nc_->ComputeZoneState(c.conds);
    EXPECT_EQ(n, c.not_ready);
    EXPECT_EQ(s, c.want) << c.conds.size();
  }
  Settings s;
  s.large_cluster_threshold = 50;
  s.secondary_eviction_qps = 0.01f;
  Fixture g(s);
  EXPECT_EQ(g.nc_->ReducedQPS(50), 0);
  EXPECT_EQ(g.nc_->ReducedQPS(51), 0.01f);
}

// A node that leaves the cache is forgotten with one "RemovingNode" event
// (also when another node joins in the same pass) and registered again when
// it comes back.
TEST(NodeController, RemovedNodeIsForgottenAndRegisteredAgain) {
  Fixture f;
  auto a = f.MakeNode("a", "True");
  f.PutNode(a);
  f.PutNode(f.MakeNode("b", "True"));
  f.Monitor();
  auto ref = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(a));
  ASSERT_TRUE(f.factory_->Core().V1().Nodes().Informer()->GetIndexer()->Delete(ref).ok());
  f.PutNode(f.MakeNode("c", "True"));  // as many nodes as before
  f.Monitor();
  EXPECT_EQ(f.Count("RemovingNode"), 1u);
  EXPECT_EQ(f.Count("RegisteredNode"), 3u);
  f.Monitor();
  EXPECT_EQ(f.Count("RemovingNode"), 1u);
  f.PutNode(a);
  f.Monitor();
  EXPECT_EQ(f.Count("RegisteredNode"), 4u);
  EXPECT_EQ(f.Count("RemovingNode"), 1u);
}

// A node that keeps posting stays Ready; one silent past the grace period
// turns Unknown with one "NodeNotReady" event and its pods not ready.
TEST(NodeController, SilentNodeGoesUnknown) {
  Fixture f;
  auto a = f.MakeNode("a", "True");
  auto b = f.MakeNode("b", "True");
  b.Status.Conditions.push_back(Cond("MemoryPressure", "False", At(f.created_), At(f.created_)));
  f.PutNode(a);
  f.PutNode(b);
  f.api_->PutPod(f.MakePod("pb", "b"));
  f.Monitor();
  EXPECT_EQ(f.Count("RegisteredNode"), 2u);
  EXPECT_EQ(f.nc_->ZoneStateOf(""), ZoneState::kNormal);
  for (int i = 0; i < 4; ++i) {
    f.clock_.Step(10s);
    f.Heartbeat(&a, "True");
    f.Monitor();
  }
  EXPECT_TRUE(f.api_->NodeStatusWrites().empty());  // 40 s of silence is not more than the grace period
  f.clock_.Step(1s);
  f.Heartbeat(&a, "True");
  {
    base::testing::ScopedVerbosity v(4);
    base::testing::LogCapture logs;
    f.Monitor();
    // The silence as a duration, the last conditions with their field names.
    auto lines = logs.Lines();
    for (const char* want : {"node b hasn't been updated for 41s. Last ready condition is: {Type:Ready Status:True ",
                             "node b hasn't been updated for 41s. Last MemoryPressure is: {Type:MemoryPressure "
                             "Status:False "}) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(want); }))
          << want << "\n" << ::testing::PrintToString(lines);
    }
  }
  EXPECT_FALSE(f.WrittenReady("a"));
  auto ready = f.WrittenReady("b");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Status, "Unknown");
  EXPECT_EQ(ready->Reason, "NodeStatusUnknown");
  EXPECT_EQ(ready->Message, "Corvlet stopped posting node status.");
  EXPECT_EQ(ready->LastHeartbeatTime, At(f.created_));
  EXPECT_EQ(ready->LastTransitionTime, At(f.clock_.Now()));
  auto written = f.api_->NodeStatusWrites().back();
  std::map<std::string, std::string> reasons;
  for (const auto& c : written.Status.Conditions) reasons[c.Type] = c.Status + "/" + c.Reason;
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"Ready", "Unknown/NodeStatusUnknown"},
                                                         {"MemoryPressure", "Unknown/NodeStatusUnknown"},
                                                         {"OutOfDisk", "Unknown/NodeStatusNeverUpdated"},
                                                         {"DiskPressure", "Unknown/NodeStatusNeverUpdated"}}));
  EXPECT_EQ(f.Count("NodeNotReady"), 1u);
  auto pod = f.api_->Pod("ns/pb");
  ASSERT_TRUE(pod);
  EXPECT_EQ(pod->Status.Conditions[0].Status, "False");
  // The next pass judges the written condition: no second event.
  f.PutNode(written);
  f.clock_.Step(5s);
  f.Monitor();
  EXPECT_EQ(f.Count("NodeNotReady"), 1u);
}

TEST(NodeController, NeverPostedNodeAfterStartupGrace) {
  Fixture f;
  f.PutNode(f.MakeNode("quiet", std::nullopt));
  f.Monitor();
  f.clock_.Step(60s);
  f.Monitor();
  EXPECT_TRUE(f.api_->NodeStatusWrites().empty());
  f.clock_.Step(1s);
  f.Monitor();
  auto writes = f.api_->NodeStatusWrites();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].Status.Conditions.size(), 4u);
  for (const auto& c : writes[0].Status.Conditions) {
    EXPECT_EQ(c.Status, "Unknown") << c.Type;
    EXPECT_EQ(c.Reason, "NodeStatusNeverUpdated") << c.Type;
    EXPECT_EQ(c.Message, "Corvlet never posted node status.");
  }
}

// A pod whose status cannot be written leaves the others to be marked; the
// failures are reported once, joined.
TEST(NodeController, PodsAreMarkedNotReadyPastAFailedWrite) {
  Fixture f;
  f.PutNode(f.MakeNode("b", "True"));
  for (const char* p : {"p1", "p2", "p3"}) f.api_->PutPod(f.MakePod(p, "b"));
  f.api_->FailPodStatus("ns/p1", Error(base::Unavailable("first down")));
  f.api_->FailPodStatus("ns/p3", Error(base::Unavailable("third down")));
  f.Monitor();
  f.clock_.Step(41s);
  base::testing::LogCapture log;
  f.Monitor();
  EXPECT_EQ(f.api_->PodStatusWrites().size(), 3u);
  auto p2 = f.api_->Pod("ns/p2");
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->Status.Conditions[0].Status, "False");
  const auto lines = log.Lines();
  auto count = [&](const std::string& text) {
    return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("Unable to mark all pods NotReady on node b: first down; third down"), 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(count("Failed to update status for pod \"p1_ns()\": first down"), 1);
  EXPECT_EQ(count("Failed to update status for pod \"p3_ns()\": third down"), 1);
}

// The warning for a pod whose status write failed quotes the pod with
// escapes, so a quote in its name cannot end the text early.
TEST(NodeController, PodStatusFailureQuotesThePod) {
  Fixture f;
  f.PutNode(f.MakeNode("b", "True"));
  f.api_->PutPod(f.MakePod("p\"x", "b"));
  f.api_->FailPodStatus("ns/p\"x", Error(base::Unavailable("down")));
  f.Monitor();
  f.clock_.Step(41s);
  base::testing::LogCapture log;
  f.Monitor();
  const auto lines = log.Lines();
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& l) {
                                    return l.find(R"t(Failed to update status for pod "p\"x_ns()": down)t") !=
                                           std::string::npos;
                                  }),
            1)
      << ::testing::PrintToString(lines);
}

TEST(NodeController, OutdatedAgentKeepsItsPods) {
  for (const char* version : {"v1.1.9", "not-a-version"}) {
    Fixture f;
    f.PutNode(f.MakeNode("old", "True", "", version));
    f.api_->PutPod(f.MakePod("p", "old"));
    f.Monitor();
    f.clock_.Step(41s);
    f.Monitor();
    EXPECT_EQ(f.Count("NodeNotReady"), 1u) << version;
    EXPECT_TRUE(f.api_->PodStatusWrites().empty()) << version;
  }
}

// Eviction mode: an unresponsive node's pods are queued 5 min after its
// last heartbeat and deleted, leaving daemon-set and terminating pods.
TEST(NodeController, EvictsPodsOfUnresponsiveNode) {
  Fixture f;
  auto good = f.MakeNode("good", "True");
  auto bad = f.MakeNode("bad", "True");
  f.PutNode(good);
  f.PutNode(bad);
  auto plain = f.MakePod("plain", "bad");
  auto terminating = f.MakePod("terminating", "bad");
  terminating.ObjectMeta.DeletionGracePeriodSeconds = 30;
  auto lost = f.MakePod("lost", "bad");
  lost.Status.Reason = "NodeLost";
  auto daemon = f.MakePod("daemon", "bad");
  daemon.ObjectMeta.Labels["app"] = "agent";
  f.api_->PutPod(plain);
  f.api_->PutPod(terminating);
  f.api_->PutPod(lost);
  f.api_->PutPod(daemon);
  pkg::apis::extensions::v1beta1::DaemonSet ds;
  ds.ObjectMeta.Namespace = "ns";
  ds.ObjectMeta.Name = "agent";
  ds.Spec.Selector = metav1::LabelSelector{};
  ds.Spec.Selector->MatchLabels = {{"app", "agent"}};
  ASSERT_TRUE(f.factory_->Extensions()
                  .V1beta1()
                  .DaemonSets()
                  .Informer()
                  ->GetIndexer()
                  ->Update(std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(ds)))
                  .ok());
  f.Monitor();
  size_t status_writes = 0;
  for (auto step : {41s, 200s, 59s}) {
    f.clock_.Step(step);
    f.Heartbeat(&good, "True");
    f.Monitor();
    f.nc_->DoEvictionPass();
  }
  // 300 s since the last probe: not later than the timeout yet.
  EXPECT_FALSE(f.nc_->ZoneQueued("", "bad"));
  f.clock_.Step(2s);
  f.Heartbeat(&good, "True");
  {
    // The eviction time-out is told as a duration.
    base::testing::ScopedVerbosity v2(2);
    base::testing::LogCapture log;
    f.Monitor();
    EXPECT_TRUE(std::ranges::any_of(log.Lines(), [](const std::string& l) {
      return l.starts_with("Node is unresponsive. Adding Pods on Node bad to eviction queues: ") &&
             l.ends_with(" + 5m0s");
    })) << ::testing::PrintToString(log.Lines());
  }
  EXPECT_TRUE(f.nc_->ZoneQueued("", "bad"));
  EXPECT_FALSE(f.nc_->EvictPods(bad));  // known: not queued twice
  status_writes = f.api_->PodStatusWrites().size();
  f.nc_->DoEvictionPass();
  EXPECT_EQ(f.api_->Deleted(), (std::vector<std::string>{"ns/lost", "ns/plain"}));
  EXPECT_EQ(f.Count("DeletingAllPods"), 1u);
  EXPECT_EQ(f.Count("NodeControllerEviction"), 2u);
  // The daemon-set and terminating pods stay, marked lost all the same.
  for (const char* left : {"terminating", "daemon"}) {
    auto reason = f.api_->Pod(std::string("ns/") + left);
    ASSERT_TRUE(reason) << left;
    EXPECT_EQ(reason->Status.Reason, "NodeLost");
    EXPECT_EQ(reason->Status.Message, fmt::format("Node bad which was running pod {} is unresponsive", left));
  }
  size_t lost_writes = 0;
  auto writes = f.api_->PodStatusWrites();
  for (size_t i = status_writes; i < writes.size(); ++i) lost_writes += writes[i].ObjectMeta.Name == "lost";
  EXPECT_EQ(lost_writes, 0u);  // already "NodeLost"
  // Acted on: still known until cancelled.
  EXPECT_FALSE(f.nc_->EvictPods(bad));
  EXPECT_TRUE(f.nc_->CancelPodEviction(bad));
  EXPECT_TRUE(f.nc_->EvictPods(bad));
}

// A pass that fails on a node keeps it queued: a conflicting "NodeLost"
// write spares that pod and deletes the others, a failed delete stops the
// pass at once, and the next admitted pass finishes the job. Any other
// failure of the status write does not hold the pod back.
TEST(NodeController, FailedEvictionKeepsTheNodeQueued) {
  namespace apierrors = ::unicorv::machinery::api::errors;
  const Error conflict(apierrors::NewConflict({"", "pods"}, "a", Error(base::Aborted("stale"))));
  const Error down(base::Unavailable("server down"));
  struct Case {
    const char* what;
    std::function<void(FakeAPI&)> fail;
    std::vector<std::string> first, second;  // deleted after each pass
    const char* reported;                     // in the "unable to evict" line; null: none
  } cases[] = {
      {"conflicting status write", [&](FakeAPI& api) { api.FailPodStatus("ns/a", conflict); }, {"ns/b"},
       {"ns/b", "ns/a"}, "update status failed for pod \"a_ns()\": "},
      {"failed delete", [&](FakeAPI& api) { api.FailPodDeletes(1, down); }, {}, {"ns/a", "ns/b"}, "server down"},
      {"other status failure", [&](FakeAPI& api) { api.FailPodStatus("ns/a", down); }, {"ns/a", "ns/b"},
       {"ns/a", "ns/b"}, nullptr},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto bad = f.MakeNode("bad", "True");
    f.PutNode(bad);
    f.api_->PutPod(f.MakePod("a", "bad"));
    f.api_->PutPod(f.MakePod("b", "bad"));
    c.fail(*f.api_);
    ASSERT_TRUE(f.nc_->EvictPods(bad)) << c.what;
    {
      base::testing::LogCapture log;
      f.nc_->DoEvictionPass();
      const bool told = std::ranges::any_of(log.Lines(), [&](const std::string& l) {
        return c.reported && l.find("unable to evict node \"bad\": ") != std::string::npos &&
               l.find(c.reported) != std::string::npos;
      });
      EXPECT_EQ(told, c.reported != nullptr) << c.what << ::testing::PrintToString(log.Lines());
    }
    EXPECT_EQ(f.api_->Deleted(), c.first) << c.what;
    EXPECT_FALSE(f.nc_->EvictPods(bad)) << c.what;  // still known
    f.api_->FailPodStatus("ns/a", {});
    f.clock_.Step(10s);  // the zone's next token
    f.nc_->DoEvictionPass();
    EXPECT_EQ(f.api_->Deleted(), c.second) << c.what;
  }
}

// One node in the only zone: not ready puts the cluster in master
// disruption mode (rate 0, nothing evicted); ready again restores the rate.
TEST(NodeController, MasterDisruptionMode) {
  Fixture f;
  auto n = f.MakeNode("only", "True");
  f.PutNode(n);
  f.Monitor();
  EXPECT_FLOAT_EQ(f.nc_->ZoneRate(""), 0.1f);
  f.clock_.Step(41s);
  f.Monitor();
  EXPECT_EQ(f.nc_->ZoneStateOf(""), ZoneState::kFullDisruption);
  EXPECT_EQ(f.nc_->ZoneRate(""), 0);
  f.PutNode(f.api_->NodeStatusWrites().back());
  f.clock_.Step(10min);
  f.Monitor();
  EXPECT_TRUE(f.nc_->ZoneQueued("", "only"));
  f.api_->PutPod(f.MakePod("p", "only"));
  f.nc_->DoEvictionPass();
  EXPECT_TRUE(f.api_->Deleted().empty());
  auto back = f.api_->NodeStatusWrites().back();
  back.Status.Conditions[0] = Cond("Ready", "True", At(f.clock_.Now()), At(f.clock_.Now()));
  f.PutNode(back);
  f.Monitor();
  EXPECT_EQ(f.nc_->ZoneStateOf(""), ZoneState::kNormal);
  EXPECT_FLOAT_EQ(f.nc_->ZoneRate(""), 0.1f);
  EXPECT_EQ(f.nc_->StatusDataOf("only")->probeTimestamp, At(f.clock_.Now()));
  EXPECT_FALSE(f.nc_->ZoneQueued("", "only"));
}

TEST(NodeController, ZonesAreJudgedApart) {
  Fixture f;
  // Zone a: 10 nodes; zone b: one node.
  std::vector<v1::Node> a = f.PutZone("a", 10);
  auto b = f.PutZone("b", 1)[0];
  f.Monitor();
  auto za = std::string("r:\0:a", 5), zb = std::string("r:\0:b", 5);
  f.clock_.Step(41s);
  for (int i = 3; i < 10; ++i) f.Heartbeat(&a[i], "True");  // a0..a2 and b0 fall silent
  f.Monitor();
  EXPECT_EQ(f.nc_->ZoneStateOf(za), ZoneState::kPartialDisruption);
  EXPECT_EQ(f.nc_->ZoneRate(za), 0);  // the reduced rate of a small zone
  EXPECT_EQ(f.nc_->ZoneStateOf(zb), ZoneState::kFullDisruption);
  EXPECT_FLOAT_EQ(f.nc_->ZoneRate(zb), 0.1f);  // the healthy rate, not master mode
}

// The zone gauges follow each pass: size, the share of Ready nodes in
// percent and the not-ready count; a zone whose nodes are all gone reads
// empty and healthy.
TEST(NodeController, ZoneGaugesFollowThePasses) {
  Fixture f;
  std::vector<v1::Node> a = f.PutZone("ga", 4);
  auto b = f.PutZone("gb", 1)[0];
  const auto za = std::string("r:\0:ga", 6), zb = std::string("r:\0:gb", 6);
  const auto& m = Metrics();
  struct Want {
    double size, health, unhealthy;
  };
  auto expect = [&](const std::string& zone, Want w, const char* when) {
    EXPECT_EQ(m.zone_size->WithLabelValues({zone})->Value(), w.size) << when;
    EXPECT_EQ(m.zone_health->WithLabelValues({zone})->Value(), w.health) << when;
    EXPECT_EQ(m.unhealthy_nodes->WithLabelValues({zone})->Value(), w.unhealthy) << when;
  };
  f.Monitor();
  expect(za, {4, 100, 0}, "all ready");
  expect(zb, {1, 100, 0}, "all ready");

  f.clock_.Step(41s);
  f.Heartbeat(&a[0], "True");  // ga1..ga3 fall silent
  f.Heartbeat(&b, "True");
  f.Monitor();
  expect(za, {4, 25, 3}, "three silent");
  expect(zb, {1, 100, 0}, "three silent");

  for (const auto& n : a) {
    auto ref = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(n));
    ASSERT_TRUE(f.factory_->Core().V1().Nodes().Informer()->GetIndexer()->Delete(ref).ok());
  }
  f.Heartbeat(&b, "True");
  f.Monitor();
  expect(za, {0, 100, 0}, "zone emptied");
  EXPECT_FALSE(f.nc_->ZoneStateOf(za).has_value());
  expect(zb, {1, 100, 0}, "zone emptied");
}

TEST(NodeController, TaintBasedModeTaintsAndUntaints) {
  Fixture f({}, /*taint_based=*/true);
  ASSERT_TRUE(f.nc_->UseTaintBasedEvictions());
  auto good = f.MakeNode("good", "True");
  auto bad = f.MakeNode("bad", "True");
  f.PutNode(good);
  f.PutNode(bad);
  f.Monitor();
  f.clock_.Step(41s);
  f.Heartbeat(&good, "True");
  f.Monitor();
  // The next pass sees the Unknown it wrote and queues the node at once,
  // with no eviction timeout.
  EXPECT_FALSE(f.nc_->ZoneQueued("", "bad"));
  f.clock_.Step(5s);
  f.Heartbeat(&good, "True");
  f.Monitor();
  EXPECT_TRUE(f.nc_->ZoneQueued("", "bad"));
  f.nc_->DoTaintingPass();
  auto patches = f.api_->Patches();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_NE(patches[0].find("bad "), std::string::npos);
  EXPECT_NE(patches[0].find("node.alpha.corvane.internal/unreachable"), std::string::npos) << patches[0];
  EXPECT_NE(patches[0].find("NoExecute"), std::string::npos);
  // Ready again with the taint on: the taint is removed.
  auto tainted = f.api_->NodeStatusWrites().back();
  v1::Taint t;
  t.Key = kUnreachableTaintKey;
  t.Effect = "NoExecute";
  tainted.Spec.Taints = {t};
  tainted.Status.Conditions[0] = Cond("Ready", "True", At(f.clock_.Now()), At(f.clock_.Now()));
  f.PutNode(tainted);
  f.Monitor();
  patches = f.api_->Patches();
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_FALSE(f.nc_->ZoneQueued("", "bad"));
}

// The tainting action by the node's Ready status when its turn comes.
TEST(NodeController, TaintingPassFollowsTheCurrentStatus) {
  struct Case {
    std::string status;
    std::vector<std::string> taints_before;
    std::string added;    // "" : no patch
    size_t patches;
  } cases[] = {
      {"Unknown", {kNotReadyTaintKey}, kUnreachableTaintKey, 2},  // add one, remove the other
      {"False", {}, kNotReadyTaintKey, 1},
      {"True", {}, "", 0},  // ready again before its turn: dropped
  };
  for (const auto& c : cases) {
    Fixture f({}, /*taint_based=*/true);
    auto n = f.MakeNode("n", c.status);
    for (const auto& k : c.taints_before) {
      v1::Taint t;
      t.Key = k;
      t.Effect = "NoExecute";
      n.Spec.Taints.push_back(t);
    }
    f.PutNode(n);
    ASSERT_TRUE(f.nc_->MarkNodeForTainting(n));
    f.nc_->DoTaintingPass();
    auto patches = f.api_->Patches();
    ASSERT_EQ(patches.size(), c.patches) << c.status;
    if (!c.added.empty()) EXPECT_NE(patches[0].find(c.added), std::string::npos) << patches[0];
    EXPECT_TRUE(f.nc_->ZoneQueued("", "n")) << "acted on, still known";
  }
}

// A node relabelled into a zone the controller never made a queue for is
// still queued and evicted there.
TEST(NodeController, ZoneQueueIsMadeOnFirstUse) {
  Fixture f;
  auto good = f.MakeNode("good", "True", "a");
  auto moved = f.MakeNode("moved", "True", "a");
  f.PutNode(good);
  f.PutNode(moved);
  f.Monitor();
  moved.ObjectMeta.Labels[kZoneFailureDomainLabel] = "b";
  f.PutNode(moved);
  f.api_->PutPod(f.MakePod("p", "moved"));
  auto zb = std::string("r:\0:b", 5);
  EXPECT_FALSE(f.nc_->ZoneQueued(zb, "moved"));
  ASSERT_TRUE(f.nc_->EvictPods(moved));
  f.nc_->DoEvictionPass();
  EXPECT_EQ(f.api_->Deleted(), std::vector<std::string>{"ns/p"});
  f.clock_.Step(41s);
  f.Heartbeat(&good, "True");
  f.Monitor();  // zone b is judged; its rate is set on the queue made above
  EXPECT_FLOAT_EQ(f.nc_->ZoneRate(zb), 0.1f);
}

// A new heartbeat is logged briefly at verbosity 3 and with both statuses
// whole at verbosity 5.
TEST(NodeController, HeartbeatLineGrowsWithVerbosity) {
  struct Case {
    int verbosity;
    std::string line;  // the line starts with it
    bool whole;        // and goes on with both statuses
  } cases[] = {
      {3, "Node n ReadyCondition updated. Updating timestamp.", false},
      {5, "Node n ReadyCondition updated. Updating timestamp: NodeStatus{", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbosity);
    Fixture f;
    auto n = f.MakeNode("n", "True");
    f.PutNode(n);
    f.Monitor();
    f.clock_.Step(10s);
    f.Heartbeat(&n, "True");
    base::testing::ScopedVerbosity v(c.verbosity);
    base::testing::LogCapture log;
    f.Monitor();
    std::vector<std::string> matching;
    for (const auto& l : log.Lines()) {
      if (l.starts_with("Node n ReadyCondition updated.")) matching.push_back(l);
    }
    ASSERT_EQ(matching.size(), 1u);
    EXPECT_TRUE(matching[0].starts_with(c.line)) << matching[0];
    EXPECT_EQ(matching[0].find(" vs NodeStatus{") != std::string::npos, c.whole) << matching[0];
  }
}

// A status write that fails is retried on a fresh copy; one that keeps
// failing skips the node for the pass (not counted in its zone).
TEST(NodeController, FailedStatusWritesAreRetriedThenSkipped) {
  Fixture f;
  auto a = f.MakeNode("a", "True");
  auto b = f.MakeNode("b", "True");
  f.PutNode(a);
  f.PutNode(b);
  f.Monitor();
  f.clock_.Step(41s);
  f.Heartbeat(&a, "True");
  f.api_->FailNodeStatus(1);
  f.Monitor();
  EXPECT_EQ(f.api_->NodeStatusWrites().size(), 2u);
  EXPECT_EQ(f.WrittenReady("b")->Status, "Unknown");
  f.api_->FailNodeStatus(1000);
  f.PutNode(f.MakeNode("c", "True"));
  f.PutNode(f.MakeNode("d", "True"));
  f.Monitor();
  f.clock_.Step(41s);
  f.Heartbeat(&a, "True");
  // c and d cannot be written: the zone counts a (ready) and b only, else
  // three of four not ready would be a partial disruption.
  f.Monitor();
  EXPECT_EQ(f.nc_->ZoneStateOf(""), ZoneState::kNormal);
}

class Instances final : public cloudprovider::Instances {
 public:
  base::Status AddSSHKeyToAllInstances(const std::string&, const std::string&) override { return {}; }
  base::Result<cloudprovider::NodeName> CurrentNodeName(const std::string& h) override { return h; }
  base::Result<std::string> ExternalID(const cloudprovider::NodeName& node) override {
    if (node == "vanished") return cloudprovider::InstanceNotFound();
    if (node == "unreachable") return base::Unavailable("metadata server down");
    return "id-" + node;
  }
  base::Result<std::string> InstanceID(const cloudprovider::NodeName& n) override { return n; }
  base::Result<std::string> InstanceType(const cloudprovider::NodeName&) override { return ""; }
  base::Result<std::string> InstanceTypeByProviderID(const std::string&) override { return ""; }
  base::Result<std::vector<api::NodeAddress>> NodeAddresses(const cloudprovider::NodeName&) override {
    return std::vector<api::NodeAddress>{};
  }
  base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string&) override {
    return std::vector<api::NodeAddress>{};
  }
};

class Cloud final : public cloudprovider::Interface {
 public:
  Instances instances;
  bool has_instances = true;
  cloudprovider::Clusters* GetClusters() override { return nullptr; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  cloudprovider::Instances* GetInstances() override { return has_instances ? &instances : nullptr; }
  cloudprovider::LoadBalancer* GetLoadBalancer() override { return nullptr; }
  std::string ProviderName() override { return "fake"; }
  cloudprovider::Routes* GetRoutes() override { return nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& ns, const std::vector<std::string>& search) override {
    return {ns, search};
  }
  cloudprovider::Zones* GetZones() override { return nullptr; }
};

TEST(NodeController, NotReadyNodeTheCloudNoLongerKnowsIsDeleted) {
  Cloud cloud;
  Fixture f({}, false, &cloud);
  auto good = f.MakeNode("good", "True");
  f.PutNode(good);
  f.PutNode(f.MakeNode("vanished", "False"));
  f.PutNode(f.MakeNode("known", "False"));
  f.Monitor();
  f.api_->WaitNodeDeleted("vanished");
  EXPECT_EQ(f.Count("DeletingNode"), 1u);
  EXPECT_EQ(f.api_->DeletedNodes(), std::vector<std::string>{"vanished"});
}

// A cloud that cannot tell whether the instance exists never has the node
// deleted: the pass logs why and goes on.
TEST(NodeController, CloudThatCannotTellDeletesNothing) {
  struct Case {
    const char* name;
    const char* node;
    bool has_instances;
    std::string line;
  } cases[] = {
      {"no instances service", "vanished", false,
       "Error determining if node vanished exists in cloud: cloud provider doesn't support instances."},
      {"lookup failed", "unreachable", true, "Error determining if node unreachable exists in cloud: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud cloud;
    cloud.has_instances = c.has_instances;
    Fixture f({}, false, &cloud);
    f.PutNode(f.MakeNode("good", "True"));
    f.PutNode(f.MakeNode(c.node, "False"));
    base::testing::LogCapture log;
    f.Monitor();
    const auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(c.line, 0) == 0; }));
    EXPECT_EQ(f.Count("DeletingNode"), 0u);
    EXPECT_TRUE(f.api_->DeletedNodes().empty());
  }
}

TEST(NodeController, ForcefullyDeleteNodeNamesTheNode) {
  testing::FakeAPI api;
  EXPECT_FALSE(ForcefullyDeleteNode(api, "there"));
  api.FailNodeDeletes(true);
  auto err = ForcefullyDeleteNode(api, "gone");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("unable to delete node \"gone\": ", 0), 0u) << err.Text();
}

TEST(NodeController, TerminatingPodsOfOldAgentsAreForceDeleted) {
  struct Case {
    const char* version;
    bool deleted;
  } cases[] = {{"v1.0.9", true}, {"garbage", true}, {"v1.1.0", false}, {"v1.7.2", false}};
  for (const auto& c : cases) {
    Fixture f;
    f.PutNode(f.MakeNode("n", "True", "", c.version));
    auto p = f.MakePod("p", "n");
    f.api_->PutPod(p);
    auto ref = [](const v1::Pod& pod) {
      return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(pod));
    };
    f.nc_->UpdatePod(ref(p), ref(p));  // not terminating: nothing
    auto q = p;
    q.ObjectMeta.DeletionTimestamp = At(f.clock_.Now());
    f.nc_->UpdatePod(ref(p), ref(q));
    auto orphan = f.MakePod("o", "missing");
    orphan.ObjectMeta.DeletionTimestamp = At(f.clock_.Now());
    f.api_->PutPod(orphan);
    f.nc_->AddPod(ref(orphan));  // node not cached: left alone
    EXPECT_EQ(f.api_->Deleted(), c.deleted ? std::vector<std::string>{"ns/p"} : std::vector<std::string>{})
        << c.version;
    if (c.deleted) EXPECT_EQ(f.api_->DeleteGraces(), (std::vector<std::optional<int64_t>>{0}));
  }
}

// A node's version text and its conditions are the node's own: the lines
// that show them quote them, so a quote or a line break cannot forge a line.
TEST(NodeController, LinesQuoteTheNodesOwnTexts) {
  const std::string forged = "1\"\nI0101 forged";
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
    std::string prefix;  // the line starts with it
    std::string part;    // and holds it
  };
  const std::vector<Case> cases = {
      {"terminating pod on an unreadable version",
       [&](Fixture& f) {
         f.PutNode(f.MakeNode("n", "True", "", forged));
         auto p = f.MakePod("p", "n");
         p.ObjectMeta.DeletionTimestamp = At(f.clock_.Now());
         f.api_->PutPod(p);
         f.nc_->AddPod(std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(p)));
       },
       "Couldn't parse version \"1\\\"\\nI0101 forged\" of node: ", ""},
      {"pods of a silent node on an unreadable version",
       [&](Fixture& f) {
         f.PutNode(f.MakeNode("n", "True", "", forged));
         f.api_->PutPod(f.MakePod("p", "n"));
         f.Monitor();
         f.clock_.Step(41s);
         f.Monitor();
       },
       "couldn't parse version \"1\\\"\\nI0101 forged\" of node ", ""},
      {"a Ready condition that changed its transition",
       [&](Fixture& f) {
         auto n = f.MakeNode("n", "True");
         f.PutNode(n);
         f.Monitor();
         f.clock_.Step(10s);
         n.Status.Conditions[0].Message = forged;
         f.Heartbeat(&n, "False");
         f.Monitor();
       },
       "ReadyCondition for Node n transitioned from True to NodeCondition{Type:\"Ready\", Status:\"False\", ",
       "Message:\"1\\\"\\nI0101 forged\""},
  };
  for (const auto& c : cases) {
    Fixture f;
    base::testing::ScopedVerbosity v(3);
    base::testing::LogCapture logs;
    c.run(f);
    auto lines = logs.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.starts_with(c.prefix) && l.find(c.part) != std::string::npos;
                            }))
        << c.name << "\n" << ::testing::PrintToString(lines);
  }
}

TEST(NodeController, ConstructionErrorsAreReturned) {
  auto cidr = [](const char* text) { return machinery::util::net::ParseCIDR(text)->net; };
  Settings ranged;
  ranged.allocate_node_cidrs = true;
  ranged.cluster_cidr = cidr("10.0.0.0/16");
  ranged.allocator_type = kRangeAllocator;
  struct Case {
    const char* name;
    Settings s;
    std::string want;  // empty: built
    bool lists_fail = false;
  } cases[] = {
      {"no cluster range", [] {
         Settings s;
         s.allocate_node_cidrs = true;
         return s;
       }(),
       "Must specify clusterCIDR"},
      {"cluster range narrower than a node's", [&] {
         Settings s;
         s.allocate_node_cidrs = true;
         s.cluster_cidr = cidr("10.0.0.0/25");
         return s;
       }(),
       "mask size of clusterCIDR must be less than nodeCIDRMaskSize"},
      {"unknown allocator type", [&] {
         Settings s;
         s.allocate_node_cidrs = true;
         s.cluster_cidr = cidr("10.0.0.0/24");  // equal lengths are accepted
         return s;
       }(),
       "Invalid CIDR allocator type: "},
      {"cloud allocator without a cloud", [&] {
         Settings s;
         s.allocate_node_cidrs = true;
         s.cluster_cidr = cidr("10.0.0.0/16");
         s.allocator_type = kCloudAllocator;
         return s;
       }(),
       "cloudCIDRAllocator does not support  provider"},
      {"range allocator", ranged, ""},
      // Given up after the timeout, named as people write spans.
      {"nodes never listed", ranged, "Failed to list all nodes in 20ms, cannot proceed without updating CIDR map", true},
  };
  for (const auto& c : cases) {
    client::rest::Config rc;
    rc.Host = "http://127.0.0.1:1";
    rc.QPS = -1;
    auto cs = *client::corvane::Clientset::NewForConfig(rc);
    client::informers::SharedInformerFactory factory(cs, 0s);
    Options o;
    auto api = std::make_shared<FakeAPI>();
    api->FailNodeLists(c.lists_fail);
    o.api = api;
    o.recorder = std::make_shared<FakeRecorder>();
    o.node_list_interval = std::chrono::milliseconds(1);
    o.node_list_timeout = std::chrono::milliseconds(20);
    auto nc = NodeController::New(factory, cs, c.s, o);
    if (c.want.empty()) {
      ASSERT_TRUE(nc.ok()) << c.name << ": " << nc.status().message();
      EXPECT_NE((*nc)->cidr_allocator(), nullptr);
    } else {
      ASSERT_FALSE(nc.ok()) << c.name;
      EXPECT_NE(nc.status().message().find(c.want), std::string::npos) << c.name << ": " << nc.status().message();
    }
  }
  // The taint-based flag counts only with the taint manager.
  Settings s;
  s.run_taint_manager = false;
  Fixture f(s, /*taint_based=*/true);
  EXPECT_FALSE(f.nc_->UseTaintBasedEvictions());
  EXPECT_EQ(f.nc_->taint_manager(), nullptr);
}

// Without a recorder of the caller's, the allocators' events reach the API
// server from the source "cidrAllocator", the controller's own from
// "controllermanager".
TEST(NodeController, AllocatorEventsComeFromTheirOwnSource) {
  base::Mutex mu;
  base::CondVar posted;
  std::vector<std::string> events;
  base::http::testing::TestServer server([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    base::http::Response res{r.msg.method() == bh::verb::post ? bh::status::created : bh::status::ok, 11};
    res.set(bh::field::content_type, "application/json");
    res.body() = r.msg.body();
    if (r.path.find("/events") != std::string::npos) {
      base::MutexLock l(mu);
      events.push_back(r.msg.body());
      posted.NotifyAll();
    }
    (void)w.Send(std::move(res));
  });
  ASSERT_TRUE(server.error.ok()) << server.error.message();
  client::rest::Config rc;
  rc.Host = server.Url("");
  rc.QPS = -1;
  auto cs = *client::corvane::Clientset::NewForConfig(rc);
  client::informers::SharedInformerFactory factory(cs, 0s);
  auto api = std::make_shared<FakeAPI>();
  Options o;
  o.api = api;
  o.node_list_interval = std::chrono::milliseconds(1);
  Settings s;
  s.allocate_node_cidrs = true;
  s.cluster_cidr = machinery::util::net::ParseCIDR("10.0.0.0/24")->net;  // room for one node
  s.allocator_type = kRangeAllocator;
  auto nc = NodeController::New(factory, cs, s, o);
  ASSERT_TRUE(nc.ok()) << nc.status().message();
  for (const char* name : {"a", "b"}) {
    v1::Node n;
    n.ObjectMeta.Name = name;
    n.ObjectMeta.UID = std::string("uid-") + name;
    api->PutNode(n);
    auto ref = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(n));
    ASSERT_TRUE(factory.Core().V1().Nodes().Informer()->GetIndexer()->Update(ref).ok());
    (*nc)->AddNode(ref);
  }
  auto source_of = [&](const std::string& reason) -> std::string {
    base::MutexLock l(mu);
    posted.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu) {
      return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.find(reason) != e.npos; });
    });
    for (const auto& e : events) {
      if (e.find(reason) == e.npos) continue;
      auto at = e.find("\"component\":\"");
      if (at == e.npos) return "";
      at += 13;
      return e.substr(at, e.find('"', at) - at);
    }
    return "none";
  };
  EXPECT_EQ(source_of("CIDRNotAvailable"), "cidrAllocator");
  ASSERT_FALSE((*nc)->MonitorNodeStatus());
  EXPECT_EQ(source_of("RegisteredNode"), "controllermanager");
}

// A delete notification may carry a tombstone: the pod it holds reaches the
// taint manager like a direct delete, and its armed deletion is cancelled;
// a tombstone of another kind, or another object, is logged and dropped.
TEST(NodeController, PodDeletesUnwrapTombstonesAndDropTheRest) {
  Fixture f;
  auto node = f.MakeNode("n", "True");
  v1::Taint taint = NoExecuteTaint("k");
  node.Spec.Taints.push_back(taint);
  f.PutNode(node);
  auto pod = f.MakePod("p", "n");
  v1::Toleration t;
  t.Key = "k";
  t.Operator = "Exists";
  t.Effect = "NoExecute";
  t.TolerationSeconds = 300;
  pod.Spec.Tolerations.push_back(t);
  f.api_->PutPod(pod);
  auto obj = [](const auto& o) {
    return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
  };
  auto* tm = f.nc_->taint_manager();
  ASSERT_NE(tm, nullptr);
  f.nc_->AddNode(obj(node));
  tm->HandlePending();
  ASSERT_TRUE(tm->queue().GetWorkerUnsafe("ns/p"));
  struct Case {
    const char* what;
    cache::Item item;
    std::string line;  // the error line it gives; empty: none
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"another object", cache::Item(obj(node)), "Received unexpected object: ", false},
      {"a tombstone of a node", cache::Item::Tombstone("n", obj(node)),
       "DeletedFinalStateUnknown contained non-Pod object: ", false},
      {"a tombstone of the pod", cache::Item::Tombstone("ns/p", obj(pod)), "", true},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture logs;
    f.nc_->DeletePod(c.item);
    tm->HandlePending();
    EXPECT_EQ(!tm->queue().GetWorkerUnsafe("ns/p"), c.cancelled) << c.what;
    bool logged = false;
    for (const auto& l : logs.Lines()) logged |= !c.line.empty() && l.starts_with(c.line);
    EXPECT_EQ(logged, !c.line.empty()) << c.what;
  }
}

// An API server that answers the lists of the controller's informers with
// `nodes` and `pods` (JSON items) and ends every watch at once, with a
// factory over it whose informers run and have synced.
struct ServedInformers {
  ServedInformers(std::string nodes, std::string pods)
      : server([nodes, pods](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          base::strings::QueryValues q;
          (void)base::strings::ParseQuery(r.raw_query, q);
          base::http::Response res{bh::status::ok, 11};
          res.set(bh::field::content_type, "application/json");
          auto list = [](const char* kind, const char* version, const std::string& items) {
            return fmt::format(R"({{"kind":"{}","apiVersion":"{}","metadata":{{"resourceVersion":"5"}},"items":[{}]}})",
                               kind, version, items);
          };
          if (q.contains("watch") || r.path.find("/watch/") != std::string::npos) {
            res.body() = "";
          } else if (r.path.find("/nodes") != std::string::npos) {
            res.body() = list("NodeList", "v1", nodes);
          } else if (r.path.find("/pods") != std::string::npos) {
            res.body() = list("PodList", "v1", pods);
          } else {
            res.body() = list("DaemonSetList", "extensions/v1beta1", "");
          }
          (void)w.Send(std::move(res));
        }) {
    EXPECT_TRUE(server.error.ok()) << server.error.message();
    client::rest::Config rc;
    rc.Host = server.Url("");
    rc.QPS = -1;
    cs = *client::corvane::Clientset::NewForConfig(rc);
    factory = std::make_unique<client::informers::SharedInformerFactory>(cs, 0s);
    factory->Core().V1().Pods().Informer();
    factory->Core().V1().Nodes().Informer();
    factory->Extensions().V1beta1().DaemonSets().Informer();
    factory->Start(stop.get_token());
    for (const auto& [type, synced] : factory->WaitForCacheSync(stop.get_token())) EXPECT_TRUE(synced);
  }
  ~ServedInformers() {
    stop.request_stop();
    factory.reset();
  }

  base::http::testing::TestServer server;
  std::shared_ptr<client::corvane::Clientset> cs;
  std::stop_source stop;
  std::unique_ptr<client::informers::SharedInformerFactory> factory;
};

// The controller may be built while its informers run already (on a thread
// of its own, tried again later): their objects are handed over as they are
// registered, and none may find the controller half made. Here the pods come
// while construction still waits for the node list; the terminating pod of
// an old agent's node is deleted at once.
TEST(NodeController, BuiltOverRunningInformersActsOnTheirObjects) {
  ServedInformers served(R"({"metadata":{"name":"old","uid":"u-old","resourceVersion":"3"},)"
                         R"("status":{"nodeInfo":{"corvletVersion":"v1.0.0"}}})",
                         R"({"metadata":{"name":"p","namespace":"ns","uid":"u-p","resourceVersion":"4",)"
                         R"("deletionTimestamp":"2020-01-01T00:00:00Z"},"spec":{"nodeName":"old"}})");

  base::clock::FakeClock clock;
  auto api = std::make_shared<FakeAPI>();
  v1::Node old;
  old.ObjectMeta.Name = "old";
  api->PutNode(old);
  v1::Pod pod;
  pod.ObjectMeta.Namespace = "ns";
  pod.ObjectMeta.Name = "p";
  api->PutPod(pod);
  Options o;
  o.clock = &clock;
  o.api = api;
  o.recorder = std::make_shared<FakeRecorder>();
  o.node_list_interval = 10s;
  Settings s;
  s.allocate_node_cidrs = true;
  s.cluster_cidr = machinery::util::net::ParseCIDR("10.0.0.0/16")->net;
  s.allocator_type = kRangeAllocator;
  std::optional<base::Result<std::shared_ptr<NodeController>>> nc;
  std::thread build([&] { nc.emplace(NodeController::New(*served.factory, served.cs, s, o)); });
  clock.BlockUntilWaiters(1);  // construction waits for the node list now
  bool deleted = api->WaitDeletedFor(1, 60s);
  clock.Step(10s);
  build.join();
  ASSERT_TRUE(nc->ok()) << nc->status().message();
  EXPECT_TRUE(deleted) << "the replayed terminating pod was not handled";
  EXPECT_EQ(api->Deleted(), std::vector<std::string>{"ns/p"});
  EXPECT_EQ(api->DeleteGraces(), std::vector<std::optional<int64_t>>{0});
}

// A fault escaping the run is reported by the crash guard: here the taint
// manager's, listing the pods of a node that carries a NoExecute taint.
TEST(NodeController, AFaultInTheRunIsReportedByTheCrashGuard) {
  machinery::util::runtime::testing::PanicRecorder panics;
  base::testing::LogCapture log;
  ServedInformers served(R"({"metadata":{"name":"n","uid":"u-n","resourceVersion":"3"},)"
                         R"("spec":{"taints":[{"key":"k","effect":"NoExecute"}]}})",
                         "");
  auto api = std::make_shared<FakeAPI>();
  api->ThrowOnPodLists("api client fault");
  base::clock::FakeClock clock;
  Options o;
  o.clock = &clock;
  o.api = api;
  o.recorder = std::make_shared<FakeRecorder>();
  auto nc = NodeController::New(*served.factory, served.cs, Settings{}, o);
  ASSERT_TRUE(nc.ok()) << nc.status().message();
  std::stop_source stop;
  (*nc)->Run(stop.get_token());  // returns once the fault ended the run
  EXPECT_EQ(panics.Texts(), std::vector<std::string>{"api client fault"});
  EXPECT_TRUE(log.Has("Starting node controller")) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Has("Shutting down node controller")) << ::testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace unicorv::pkg::controller::node
