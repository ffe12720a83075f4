/*
 * Runs the predicates that judge a node by its taints, pressure conditions and labels, plus the
 * label helpers, on nodes and pods built in memory. The predicate tests are tables: a loop builds
 * the node's aggregate, calls the predicate and compares the verdict or the reason texts with the
 * row. Service affinity is run twice for each node, once with metadata filled by its modifier and
 * once with none, and both runs must agree. Nothing is shared between tests, so a row can be added
 * without touching the others.
 */
#include "plugin/pkg/scheduler/algorithm/predicates/node_conditions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin/pkg/scheduler/algorithm/predicates/fit_test_util.h"
#include "plugin/pkg/scheduler/algorithm/test_objects.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {
namespace {

using algorithm::testing::InfoOf;
using algorithm::testing::NodeBuilder;
using algorithm::testing::PodBuilder;
using testing::Check;
using testing::Texts;

// The four arguments are all strings, so a swapped pair still compiles; the order is key,
// operator, value, effect. The "Exists" rows leave the value empty, and an empty key or effect
// there widens what is tolerated.
v1::Toleration Tol(std::string key, std::string op, std::string value, std::string effect) {
  v1::Toleration t;
  t.Key = std::move(key);
  t.Operator = std::move(op);
  t.Value = std::move(value);
  t.Effect = std::move(effect);
  return t;
}

TEST(TaintTest, Table) {
  struct Case {
    const char* name;
    NodeBuilder node;
    std::vector<v1::Toleration> tolerations;
    // The first verdict is for the check on NoSchedule and NoExecute taints, the second for the
    // NoExecute-only check. An untolerated NoSchedule taint therefore gives false, true, and an
    // untolerated NoExecute taint gives false, false.
    bool fits, fits_no_execute;
  };
  const Case cases[] = {
      {"no taints", NodeBuilder("n"), {}, true, true},
      {"prefer-no-schedule never filters", NodeBuilder("n").Taint("k", "v", "PreferNoSchedule"), {}, true, true},
      {"no-schedule untolerated", NodeBuilder("n").Taint("k", "v", "NoSchedule"), {}, false, true},
      {"no-execute untolerated", NodeBuilder("n").Taint("k", "v", "NoExecute"), {}, false, false},
      {"tolerated by equal value", NodeBuilder("n").Taint("k", "v", "NoSchedule"),
       {Tol("k", "Equal", "v", "NoSchedule")}, true, true},
      {"other value is not tolerated", NodeBuilder("n").Taint("k", "v", "NoSchedule"),
       {Tol("k", "Equal", "w", "NoSchedule")}, false, true},
      {"exists with empty key tolerates its effect", NodeBuilder("n").Taint("a", "1", "NoExecute").Taint("b", "", "NoExecute"),
       {Tol("", "Exists", "", "NoExecute")}, true, true},
      {"exists with empty key and effect tolerates all",
       NodeBuilder("n").Taint("a", "1", "NoExecute").Taint("b", "", "NoSchedule"), {Tol("", "Exists", "", "")}, true,
       true},
      {"effect must match", NodeBuilder("n").Taint("k", "v", "NoExecute"), {Tol("k", "Equal", "v", "NoSchedule")},
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PodBuilder b("p");
    for (const auto& t : c.tolerations) b.Toleration(t);
    auto pod = b.Build();
    // The aggregate stays in a local because the predicates get only a raw pointer from it.
    auto info = InfoOf(c.node.Build());
    auto r = Check(PodToleratesNodeTaints, pod, info.get());
    EXPECT_EQ(r.fit, c.fits);
    if (!c.fits) {
      // at(0) throws on an empty list, so a rejection that carries no reason fails here instead of
      // reading past the end.
      EXPECT_EQ(r.reasons.at(0), ReasonPodToleratesNodeTaints);
    }
    EXPECT_EQ(Check(PodToleratesNodeNoExecuteTaints, pod, info.get()).fit, c.fits_no_execute);
  }
}

TEST(PressureTest, Table) {
  // A container without requests makes the pod best-effort; a request of 100m cpu is enough to
  // lift the other pod out of that class, which is what the memory pressure rows turn on.
  auto best_effort = PodBuilder("be").Container().Build();
  auto burstable = PodBuilder("b").Container({{"cpu", "100m"}}).Build();
  struct Case {
    const char* name;
    NodeBuilder node;
    PodRef pod;
    // Expected reason texts from each of the two predicates; an empty list means the pod is
    // admitted. Keeping them apart shows that one kind of pressure does not leak into the other
    // check.
    std::vector<std::string> memory, disk;
  };
  const Case cases[] = {
      {"no conditions", NodeBuilder("n"), best_effort, {}, {}},
      {"memory pressure keeps best-effort off", NodeBuilder("n").Condition("MemoryPressure", "True"), best_effort,
       {"NodeUnderMemoryPressure"}, {}},
      {"memory pressure admits burstable", NodeBuilder("n").Condition("MemoryPressure", "True"), burstable, {}, {}},
      {"unknown memory pressure admits", NodeBuilder("n").Condition("MemoryPressure", "Unknown"), best_effort, {}, {}},
      {"disk pressure keeps every pod off", NodeBuilder("n").Condition("DiskPressure", "True"), burstable, {},
       {"NodeUnderDiskPressure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = InfoOf(c.node.Build());
    EXPECT_EQ(Texts(Check(CheckNodeMemoryPressurePredicate, c.pod, info.get())), c.memory);
    EXPECT_EQ(Texts(Check(CheckNodeDiskPressurePredicate, c.pod, info.get())), c.disk);
  }
}

TEST(NodeLabelPresenceTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool presence, fits;
  };
  const Case cases[] = {
      {"empty list", {}, true, true},
      {"all present", {"a", "b"}, true, true},
      {"one missing", {"a", "c"}, true, false},
      {"absence wanted, none carried", {"c", "d"}, false, true},
      {"absence wanted, one carried (any value)", {"c", "b"}, false, false},
  };
  // Label "b" has an empty value on purpose: the predicate looks at keys, not values. With keys
  // {"c", "b"} and presence false, "c" is absent as wanted but "b" is carried, so the node is
  // refused.
  auto info = InfoOf(NodeBuilder("n").Label("a", "1").Label("b", "").Build());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewNodeLabelPredicate(c.keys, c.presence)(*PodBuilder("p").Build(), nullptr, info.get());
    EXPECT_EQ(r.fit, c.fits);
  }
}

TEST(ServiceAffinityTest, Table) {
  class Nodes : public NodeLookup {
   public:
    // Only "n1" can be looked up. A peer on any other node yields an error, so a row whose peer
    // sits on "gone" passes only if the predicate never asks for that node.
    base::Result<NodeRef> GetNodeInfo(const std::string& name) const override {
      if (name == "n1") return NodeBuilder("n1").Label("region", "r1").Label("zone", "z1").Build();
      return base::NotFound("node '" + name + "' not found");
    }
  };
  v1::Service svc;
  svc.ObjectMeta.Name = "svc";
  svc.ObjectMeta.Namespace = "default";
  // The selector matches the app=web label that the pods below carry, which makes them members of
  // this service.
  svc.Spec.Selector = std::map<std::string, std::string>{{"app", "web"}};
  auto services = std::make_shared<FakeServiceLister>(std::vector<ServiceRef>{std::make_shared<const v1::Service>(svc)});
  auto no_services = std::make_shared<FakeServiceLister>(std::vector<ServiceRef>{});
  auto peer = PodBuilder("peer").Label("app", "web").NodeName("n1").Build();
  // Same name, labels and node as the peer above, but in another namespace, so it must not lend
  // its node's labels to the pod.
  auto elsewhere = PodBuilder("peer", "other").Label("app", "web").NodeName("n1").Build();

  // The nodes differ in one label at a time from n1, which is r1/z1. Constraining region alone
  // admits a and b; constraining region and zone admits only a.
  auto r1z1 = InfoOf(NodeBuilder("a").Label("region", "r1").Label("zone", "z1").Build());
  auto r1z2 = InfoOf(NodeBuilder("b").Label("region", "r1").Label("zone", "z2").Build());
  auto r2z1 = InfoOf(NodeBuilder("c").Label("region", "r2").Label("zone", "z1").Build());
  struct Case {
    const char* name;
    PodRef pod;
    std::shared_ptr<FakeServiceLister> services;
    std::vector<PodRef> pods;
    std::vector<std::string> labels;
    std::vector<bool> fits;  // a, b, c
  };
  const Case cases[] = {
      {"node selector gives every key: other pods ignored",
       PodBuilder("p").Label("app", "web").NodeSelector("region", "r2").Build(), services, {peer}, {"region"},
       {false, false, true}},
      {"missing key taken from the first peer's node", PodBuilder("p").Label("app", "web").Build(), services, {peer},
       {"region"}, {true, true, false}},
      {"two keys from the peer's node", PodBuilder("p").Label("app", "web").Build(), services, {peer},
       {"region", "zone"}, {true, false, false}},
      {"no service: the key is not constrained", PodBuilder("p").Label("app", "web").Build(), no_services, {peer},
       {"region"}, {true, true, true}},
      {"no peer in the namespace: not constrained", PodBuilder("p").Label("app", "web").Build(), services,
       {elsewhere}, {"region"}, {true, true, true}},
      // A key the policy lists twice is still given by the node selector:
      // no peer's node is asked for (this one's is unknown).
      {"a key listed twice, given by the node selector",
       PodBuilder("p").Label("app", "web").NodeSelector("region", "r2").Build(), services,
       {PodBuilder("peer").Label("app", "web").NodeName("gone").Build()}, {"region", "region"},
       {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lister = std::make_shared<FakePodLister>(c.pods);
    auto [predicate, precompute] = NewServiceAffinityPredicate(lister, c.services, std::make_shared<Nodes>(), c.labels);
    // The modifier receives nothing but this record, so the pod has to be set in it before
    // precompute runs.
    PredicateMetadata meta;
    meta.pod = c.pod;
    precompute(&meta);
    std::vector<bool> got, got_without;
    // The order a, b, c must match the columns of the row's fits list, since the vectors are
    // compared position by position.
    for (const auto& info : {r1z1, r1z2, r2z1}) {
      auto r = predicate(*c.pod, &meta, info.get());
      // An error also means "does not fit", so it is ruled out first; otherwise a failed node
      // lookup could pass for an expected false.
      ASSERT_TRUE(r.error.ok()) << r.error.message();
      got.push_back(r.fit);
      // With null metadata the predicate must find the service and its peers itself and reach the
      // same verdict.
      got_without.push_back(predicate(*c.pod, nullptr, info.get()).fit);
    }
    EXPECT_EQ(got, c.fits);
    EXPECT_EQ(got_without, c.fits);
  }
}

TEST(LabelUtilsTest, Helpers) {
  LabelSet set{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  // Key "x" is listed but not in the set, so it is left out rather than added with an empty value.
  EXPECT_EQ(FindLabelsInSet({"a", "x"}, set), (LabelSet{{"a", "1"}}));
  LabelSet m{{"a", "0"}};
  // "a" keeps its own "0" although the set has "1", "b" is copied, and "x" is in neither map and
  // stays absent.
  AddUnsetLabelsToMap(&m, {"a", "b", "x"}, set);
  EXPECT_EQ(m, (LabelSet{{"a", "0"}, {"b", "2"}}));
  // An empty selector matches every label set, which is how a pod without constraints passes.
  EXPECT_TRUE(CreateSelectorFromLabels({}).Matches(set));
  EXPECT_FALSE(CreateSelectorFromLabels({{"a", "2"}}).Matches(set));
  auto pods = FilterPodsByNamespace({PodBuilder("x", "a").Build(), PodBuilder("y", "b").Build()}, "c");
  EXPECT_TRUE(pods.empty());
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
