/*
 * Checks the spreading and inter-pod affinity priorities against exact score lists for small
 * hand-made clusters. Placed pods name their node, Nodes::Infos groups them into one aggregate per
 * node, and the priority under test runs over fake listers or a fake node lookup. Scores then
 * verifies that the result has one entry per node in order and reduces it to numbers. The affinity
 * tests depend on a process-wide feature gate, which their fixture switches off after each test.
 * Expected scores run from 0 to 10.
 */
#include "plugin/pkg/scheduler/algorithm/priorities/spreading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/features/features.h"
#include "plugin/pkg/scheduler/algorithm/fake_listers.h"
#include "plugin/pkg/scheduler/algorithm/test_objects.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::priorities {
namespace {

using algorithm::testing::InfoOf;
using algorithm::testing::NodeBuilder;
using algorithm::testing::PodBuilder;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using V = std::vector<int64_t>;

// Spelled out here, so the zone cases hold only while these strings equal the api label constants
// that GetZoneKey looks up.
constexpr char kZone[] = "failure-domain.beta.corvane.internal/zone";
constexpr char kRegion[] = "failure-domain.beta.corvane.internal/region";

ServiceRef Service(std::map<std::string, std::string> selector, std::string ns = "default") {
  v1::Service s;
  s.ObjectMeta.Name = "svc";
  s.ObjectMeta.Namespace = std::move(ns);
  // The selector is set even when the map is empty, so these services never take the scorer's
  // fallback for an absent selector.
  s.Spec.Selector = std::move(selector);
  return std::make_shared<const v1::Service>(s);
}

// Candidate nodes, and the aggregates holding the pods by their node names.
struct Nodes {
  std::vector<NodeRef> nodes;
  // Each listed node gets an entry, if only an empty one. A pod whose node name matches no listed
  // node lands in no aggregate.
  NodeInfoMap Infos(const std::vector<PodRef>& pods) const {
    NodeInfoMap out;
    for (const auto& n : nodes) {
      std::vector<PodRef> on;
      for (const auto& p : pods) {
        if (p->Spec.NodeName == n->ObjectMeta.Name) on.push_back(p);
      }
      out[n->ObjectMeta.Name] = InfoOf(n, on);
    }
    return out;
  }
};

V Scores(const base::Result<HostPriorityList>& r, const std::vector<NodeRef>& nodes) {
  // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. After a
  // failed result the empty list also makes the caller's comparison fail.
  EXPECT_TRUE(r.ok()) << r.status().message();
  V out;
  if (!r.ok()) return out;
  EXPECT_EQ(r->size(), nodes.size());
  for (size_t i = 0; i < r->size(); i++) {
    EXPECT_EQ((*r)[i].Host, nodes[i]->ObjectMeta.Name) << "one entry per node, in node order";
    out.push_back((*r)[i].Score);
  }
  return out;
}

// Carries the label the test services select, so a web pod goes uncounted only because of its
// namespace, its deletion mark or its node.
PodRef Web(const std::string& name, const std::string& node, std::string ns = "default") {
  return PodBuilder(name, std::move(ns)).Label("app", "web").NodeName(node).Build();
}

TEST(SelectorSpreadTest, Table) {
  Nodes plain{{NodeBuilder("a").Build(), NodeBuilder("b").Build(), NodeBuilder("c").Build()}};
  // Nodes a and b share a zone while c has its own, so pods on a also lower the score of b.
  Nodes zoned{{NodeBuilder("a").Label(kZone, "z1").Build(), NodeBuilder("b").Label(kZone, "z1").Build(),
               NodeBuilder("c").Label(kZone, "z2").Build()}};
  auto deleting = PodBuilder("old").Label("app", "web").NodeName("a");
  // The scorer asks only whether a deletion time is set, so a default-constructed one is enough.
  deleting.pod().ObjectMeta.DeletionTimestamp = metav1::Time{};
  // The pod being scheduled has no node and is not among the placed pods, so it does not count
  // against any node.
  auto pod = PodBuilder("new").Label("app", "web").Build();
  struct Case {
    const char* name;
    Nodes nodes;
    std::vector<ServiceRef> services;
    std::vector<PodRef> placed;
    V scores;
  };
  // Scores follow from the matching pods per node. In the namespace and deletion cases the pod on
  // a carries the right label but is skipped, leaving counts 0, 1, 0 and scores 10, 0, 10. In the
  // zone case the counts are 2, 0, 0: a loses both shares, b keeps only its node third, and c
  // keeps both.
  const Case cases[] = {
      {"no matching service or controller", plain, {Service({{"app", "db"}})}, {Web("w1", "a")}, V{10, 10, 10}},
      {"counts 2, 1, 0", plain, {Service({{"app", "web"}})}, {Web("w1", "a"), Web("w2", "a"), Web("w3", "b")},
       V{0, 5, 10}},
      {"pods of other namespaces are invisible", plain, {Service({{"app", "web"}})},
       {Web("w1", "a", "other"), Web("w2", "b")}, V{10, 0, 10}},
      {"pods being deleted are not counted", plain, {Service({{"app", "web"}})}, {deleting.Build(), Web("w2", "b")},
       V{10, 0, 10}},
      {"zones weigh two thirds", zoned, {Service({{"app", "web"}})}, {Web("w1", "a"), Web("w2", "a")}, V{0, 3, 10}},
      {"zoned nodes without any matching pod", zoned, {Service({{"app", "web"}})}, {}, V{10, 10, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = NewSelectorSpreadPriority(std::make_shared<FakeServiceLister>(c.services),
                                       std::make_shared<EmptyControllerLister>(),
                                       std::make_shared<EmptyReplicaSetLister>(),
                                       std::make_shared<EmptyStatefulSetLister>());
    EXPECT_EQ(Scores(f(*pod, c.nodes.Infos(c.placed), c.nodes.nodes), c.nodes.nodes), c.scores);
  }
}

// The service lister is empty in both halves, so a selector can come only from the controller or
// the replica set. With one pod on n "a" the scores are 0 and 10; had the selector been missed,
// both would be 10.
TEST(SelectorSpreadTest, ControllersAndSetsSelectToo) {
  Nodes plain{{NodeBuilder("a").Build(), NodeBuilder("b").Build()}};
  v1::ReplicationController rc;
  rc.ObjectMeta.Namespace = "default";
  rc.Spec.Selector = {{"app", "web"}};
  ::unicorv::pkg::apis::extensions::v1beta1::ReplicaSet rs;
  rs.ObjectMeta.Namespace = "default";
  // The selector is optional and must exist before its labels can be reached through it.
  rs.Spec.Selector = metav1::LabelSelector{};
  rs.Spec.Selector->MatchLabels = {{"app", "web"}};
  auto placed = std::vector<PodRef>{Web("w1", "a")};
  auto pod = PodBuilder("new").Label("app", "web").Build();
  auto by_rc = NewSelectorSpreadPriority(
      std::make_shared<FakeServiceLister>(std::vector<ServiceRef>{}),
      std::make_shared<FakeControllerLister>(std::vector<ControllerRef>{std::make_shared<const v1::ReplicationController>(rc)}),
      std::make_shared<EmptyReplicaSetLister>(), std::make_shared<EmptyStatefulSetLister>());
  EXPECT_EQ(Scores(by_rc(*pod, plain.Infos(placed), plain.nodes), plain.nodes), (V{0, 10}));
  auto by_rs = NewSelectorSpreadPriority(
      std::make_shared<FakeServiceLister>(std::vector<ServiceRef>{}), std::make_shared<EmptyControllerLister>(),
      std::make_shared<FakeReplicaSetLister>(std::vector<ReplicaSetRef>{
          std::make_shared<const ::unicorv::pkg::apis::extensions::v1beta1::ReplicaSet>(rs)}),
      std::make_shared<EmptyStatefulSetLister>());
  EXPECT_EQ(Scores(by_rs(*pod, plain.Infos(placed), plain.nodes), plain.nodes), (V{0, 10}));
}

TEST(ZoneKeyTest, ZoneAndRegionAreDistinct) {
  EXPECT_EQ(GetZoneKey(*NodeBuilder("n").Build()), "");
  // This node has labels, so it passes the check for an empty label map and has to be caught by
  // the check that region and zone are both empty.
  EXPECT_EQ(GetZoneKey(*NodeBuilder("n").Label("other", "x").Build()), "");
  auto only_zone = GetZoneKey(*NodeBuilder("n").Label(kZone, "x").Build());
  auto only_region = GetZoneKey(*NodeBuilder("n").Label(kRegion, "x").Build());
  EXPECT_NE(only_zone, only_region);
  // The length is given because the literal holds a NUL: colon, NUL, colon and "x" make 4
  // characters. Without it the expected string would be just ":".
  EXPECT_EQ(only_zone, std::string(":\0:x", 4));
  EXPECT_EQ(GetZoneKey(*NodeBuilder("n").Label(kRegion, "r").Label(kZone, "z").Build()), std::string("r:\0:z", 5));
}

TEST(ServiceAntiAffinityTest, Table) {
  Nodes nodes{{NodeBuilder("a1").Label("rack", "A").Build(), NodeBuilder("a2").Label("rack", "A").Build(),
               NodeBuilder("b1").Label("rack", "B").Build(), NodeBuilder("bare").Build()}};
  auto service = std::vector<ServiceRef>{Service({{"app", "web"}})};
  // The pod in the other namespace is dropped, and w4 has no node but still counts towards the
  // total of 4. Rack A holds two, so 10 * 2 / 4 = 5; rack B holds one, so 7.5, cut to 7.
  auto pods = std::make_shared<FakePodLister>(
      std::vector<PodRef>{Web("w1", "a1"), Web("w2", "a2"), Web("w3", "b1"), Web("w4", ""), Web("x", "a1", "other")});
  auto pod = PodBuilder("new").Label("app", "web").Build();
  auto f = NewServiceAntiAffinityPriority(pods, std::make_shared<FakeServiceLister>(service), "rack");
  // The aggregates may be empty because this priority does not read them.
  EXPECT_EQ(Scores(f(*pod, {}, nodes.nodes), nodes.nodes), (V{5, 5, 7, 0}));
  // With no service the total is 0, so labelled nodes get 10 while the unlabelled one still gets
  // 0.
  auto lonely = NewServiceAntiAffinityPriority(pods, std::make_shared<FakeServiceLister>(std::vector<ServiceRef>{}),
                                               "rack");
  EXPECT_EQ(Scores(lonely(*pod, {}, nodes.nodes), nodes.nodes), (V{10, 10, 10, 0}));
  // The service has to be found here: without one the pod lister is never asked, and its error
  // could not surface.
  auto failing = NewServiceAntiAffinityPriority(
      std::make_shared<FakePodLister>(std::vector<PodRef>{}, base::Unavailable("lister down")),
      std::make_shared<FakeServiceLister>(service), "rack");
  EXPECT_FALSE(failing(*pod, {}, nodes.nodes).ok());
}

// Node lookup over a fixed list. An unknown name is reported as NotFound, the one kind of failure
// the affinity pass is expected to pass over.
class NodeNames : public predicates::NodeLookup {
 public:
  explicit NodeNames(std::vector<NodeRef> nodes) {
    for (auto& n : nodes) nodes_[n->ObjectMeta.Name] = n;
  }
  base::Result<NodeRef> GetNodeInfo(const std::string& name) const override {
    auto it = nodes_.find(name);
    if (it == nodes_.end()) return base::NotFound("node '" + name + "' not found");
    return it->second;
  }

 private:
  std::map<std::string, NodeRef> nodes_;
};

// Builds a preferred term that selects pods by their app label within a topology. Tests of
// required terms take only the inner PodAffinityTerm, which leaves the weight behind.
v1::WeightedPodAffinityTerm Weighted(int32_t weight, const std::string& app, std::string topology) {
  v1::WeightedPodAffinityTerm t;
  t.Weight = weight;
  t.PodAffinityTerm.LabelSelector = metav1::LabelSelector{};
  t.PodAffinityTerm.LabelSelector->MatchLabels = {{"app", app}};
  t.PodAffinityTerm.TopologyKey = std::move(topology);
  return t;
}

class InterPodAffinityPriorityTest : public ::testing::Test {
 protected:
  // The gate belongs to the whole process, so leaving it on would change how empty topology keys
  // behave in later tests. TearDown runs even when an assertion ended the test early.
  void TearDown() override {
    ASSERT_TRUE(::unicorv::pkg::features::ProcessFeatureGate().Set("AffinityInAnnotations=false").ok());
  }
  // The plain "zone" label puts n1 and n2 together and n3 apart. Only n1 has the failure-domain
  // label as well, which lets the empty-key case tell it from n2.
  Nodes nodes_{{NodeBuilder("n1").Label("zone", "a").Label(kZone, "a").Build(),
                NodeBuilder("n2").Label("zone", "a").Build(), NodeBuilder("n3").Label("zone", "b").Build()}};

  V Run(const PodRef& pod, const std::vector<PodRef>& placed, int hard_weight = 1) {
    // Both listers can be null because this priority keeps them without reading them.
    auto f = NewInterPodAffinityPriority(std::make_shared<NodeNames>(nodes_.nodes), nullptr, nullptr, hard_weight);
    return Scores(f(*pod, nodes_.Infos(placed), nodes_.nodes), nodes_.nodes);
  }
};

TEST_F(InterPodAffinityPriorityTest, Table) {
  v1::Affinity prefer_db;
  prefer_db.PodAffinity = v1::PodAffinity{};
  prefer_db.PodAffinity->PreferredDuringSchedulingIgnoredDuringExecution = {Weighted(5, "db", "zone")};
  v1::Affinity avoid_db;
  avoid_db.PodAntiAffinity = v1::PodAntiAffinity{};
  avoid_db.PodAntiAffinity->PreferredDuringSchedulingIgnoredDuringExecution = {Weighted(5, "db", "zone")};
  // Pulls towards db and pushes away from cache with equal weight, so with db in zone a and cache
  // in zone b the counts have opposite signs.
  v1::Affinity both;
  both.PodAffinity = prefer_db.PodAffinity;
  both.PodAntiAffinity = v1::PodAntiAffinity{};
  both.PodAntiAffinity->PreferredDuringSchedulingIgnoredDuringExecution = {Weighted(5, "cache", "zone")};
  v1::Affinity wants_web_hard;
  wants_web_hard.PodAffinity = v1::PodAffinity{};
  // The weight of 1 is discarded here; what a required term is worth comes from the hard weight of
  // each case.
  wants_web_hard.PodAffinity->RequiredDuringSchedulingIgnoredDuringExecution = {Weighted(1, "web", "zone").PodAffinityTerm};
  // A copy, so clearing its key leaves prefer_db intact for the other cases.
  v1::Affinity empty_key = prefer_db;
  empty_key.PodAffinity->PreferredDuringSchedulingIgnoredDuringExecution[0].PodAffinityTerm.TopologyKey = "";

  auto db_a = PodBuilder("db").Label("app", "db").NodeName("n1").Build();
  auto cache_b = PodBuilder("cache").Label("app", "cache").NodeName("n3").Build();
  auto web = PodBuilder("web").Label("app", "web");
  struct Case {
    const char* name;
    PodRef pod;
    std::vector<PodRef> placed;
    int hard_weight;
    V scores;
  };
  // The expected scores stretch the counts linearly from lowest to highest onto 0 to 10: counts 5,
  // 5, -5 give 10, 10, 0, and counts -5, -5, 0 give 0, 0, 10. Counts that are all zero give 0
  // everywhere, unlike selector spreading, where an even spread of nothing gives 10.
  const Case cases[] = {
      {"no affinity anywhere", PodBuilder("p").Build(), {db_a}, 1, V{0, 0, 0}},
      {"preferred affinity: counts 5, 5, 0", PodBuilder("p").Affinity(prefer_db).Build(), {db_a}, 1, V{10, 10, 0}},
      {"preferred anti-affinity: counts -5, -5, 0", PodBuilder("p").Affinity(avoid_db).Build(), {db_a}, 1,
       V{0, 0, 10}},
      {"counts 5, 5, -5", PodBuilder("p").Affinity(both).Build(), {db_a, cache_b}, 1, V{10, 10, 0}},
      {"a placed pod's required term selecting the pod, hard weight 1",
       web.Build(), {PodBuilder("x").NodeName("n3").Affinity(wants_web_hard).Build()}, 1, V{0, 0, 10}},
      {"hard weight 0 adds nothing", web.Build(), {PodBuilder("x").NodeName("n3").Affinity(wants_web_hard).Build()}, 0,
       V{0, 0, 0}},
      {"an empty topology key matches nothing with the gate off", PodBuilder("p").Affinity(empty_key).Build(), {db_a},
       1, V{0, 0, 0}},
      {"a pod cached on a deleted node counts for no node", PodBuilder("p").Affinity(prefer_db).Build(),
       {db_a, PodBuilder("db2").Label("app", "db").NodeName("gone").Build()}, 1, V{10, 10, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.pod, c.placed, c.hard_weight), c.scores);
  }

  // With the gate on, an empty key shares any default key: only n1 carries
  // the zone failure-domain label, so only n1 shares a topology with db_a.
  ASSERT_TRUE(::unicorv::pkg::features::ProcessFeatureGate().Set("AffinityInAnnotations=true").ok());
  EXPECT_EQ(Run(PodBuilder("p").Affinity(empty_key).Build(), {db_a}), (V{10, 0, 0}));
}

TEST_F(InterPodAffinityPriorityTest, AnUnconvertibleSelectorFailsThePass) {
  v1::Affinity bad;
  bad.PodAffinity = v1::PodAffinity{};
  auto term = Weighted(1, "db", "zone");
  // "Bogus" is not a selector operator, so turning this term into a selector fails. The valid app
  // label beside it does not rescue the term.
  term.PodAffinityTerm.LabelSelector->MatchExpressions.push_back({"app", "Bogus", {"x"}});
  bad.PodAffinity->PreferredDuringSchedulingIgnoredDuringExecution = {term};
  auto f = NewInterPodAffinityPriority(std::make_shared<NodeNames>(nodes_.nodes), nullptr, nullptr, 1);
  auto placed = std::vector<PodRef>{PodBuilder("db").Label("app", "db").NodeName("n1").Build()};
  EXPECT_FALSE(f(*PodBuilder("p").Affinity(bad).Build(), nodes_.Infos(placed), nodes_.nodes).ok());
}

// Only a node the lookup does not know is passed over (its pods are in no
// topology); any other lookup failure fails the pass with its own error.
TEST_F(InterPodAffinityPriorityTest, ALookupThatFailsOtherwiseFailsThePass) {
  // Fails each lookup with a code other than NotFound and puts the node name in the message, so
  // the test can tell which lookup the error came from.
  struct Broken : predicates::NodeLookup {
    base::Result<NodeRef> GetNodeInfo(const std::string& name) const override {
      return base::Unavailable("node cache of " + name + " unreachable");
    }
  };
  v1::Affinity prefer_db;
  prefer_db.PodAffinity = v1::PodAffinity{};
  prefer_db.PodAffinity->PreferredDuringSchedulingIgnoredDuringExecution = {Weighted(5, "db", "zone")};
  auto f = NewInterPodAffinityPriority(std::make_shared<Broken>(), nullptr, nullptr, 1);
  auto placed = std::vector<PodRef>{PodBuilder("db").Label("app", "db").NodeName("n1").Build()};
  auto r = f(*PodBuilder("p").Affinity(prefer_db).Build(), nodes_.Infos(placed), nodes_.nodes);
  ASSERT_FALSE(r.ok());
  // Code and message are both compared, to show that the lookup's error arrives unchanged and
  // concerns n1, the node of the placed pod.
  EXPECT_EQ(r.status().code(), base::Code::kUnavailable);
  EXPECT_EQ(r.status().message(), "node cache of n1 unreachable");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::algorithm::priorities
