/*
 * Runs the inter-pod affinity predicate and GetMatchingAntiAffinityTerms against small hand-built
 * clusters. Term and Required shape the affinity rules, while FakeNodes and a fake pod lister
 * answer the predicate's lookups. Cluster::Fitting groups the placed pods by node, builds metadata
 * once for the new pod, then asks about each node both with that metadata and with null. The
 * remaining tests check the log lines that explain a verdict, the error for an absent node, and
 * how terms of placed pods are matched and scoped by namespace.
 */
#include "plugin/pkg/scheduler/algorithm/predicates/inter_pod_affinity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "plugin/pkg/scheduler/algorithm/predicates/fit_test_util.h"
#include "plugin/pkg/scheduler/algorithm/test_objects.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {
namespace {

using algorithm::testing::InfoOf;
using algorithm::testing::NodeBuilder;
using algorithm::testing::PodBuilder;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

constexpr char kZone[] = "zone";
constexpr char kHost[] = "host";

// The selector has one label requirement, so Term("app", "db", kZone) selects pods labelled app=db
// and compares nodes by their zone label. With no namespaces given, the term applies in the
// namespace of the pod that carries it.
v1::PodAffinityTerm Term(const std::string& key, const std::string& value, std::string topology,
                         std::vector<std::string> namespaces = {}) {
  v1::PodAffinityTerm t;
  metav1::LabelSelector s;
  s.MatchLabels[key] = value;
  t.LabelSelector = s;
  t.TopologyKey = std::move(topology);
  t.Namespaces = std::move(namespaces);
  return t;
}

// An empty list leaves its side unset rather than set to an empty rule: Required({}, {t}) yields
// an affinity with PodAntiAffinity alone.
v1::Affinity Required(std::vector<v1::PodAffinityTerm> affinity, std::vector<v1::PodAffinityTerm> anti = {}) {
  v1::Affinity a;
  if (!affinity.empty()) {
    a.PodAffinity = v1::PodAffinity{};
    a.PodAffinity->RequiredDuringSchedulingIgnoredDuringExecution = std::move(affinity);
  }
  if (!anti.empty()) {
    a.PodAntiAffinity = v1::PodAntiAffinity{};
    a.PodAntiAffinity->RequiredDuringSchedulingIgnoredDuringExecution = std::move(anti);
  }
  return a;
}

// Looks nodes up by name in a map filled at construction. An unlisted name gives a NotFound error,
// not a null node; the pod on "gone" in the table below names such a node.
class FakeNodes : public NodeLookup {
 public:
  explicit FakeNodes(std::vector<NodeRef> nodes) {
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

// Three zoned nodes (a, a, b) and one without labels; the placed pods run
// where their node names say.
struct Cluster {
  // Zone a spans two nodes and zone b one, so a result shows whether a rule reached a whole zone
  // or one host. The bare node shares no zone or host with a placed pod, so anti-affinity on these
  // keys cannot rule it out.
  std::vector<NodeRef> nodes{
      NodeBuilder("n1").Label(kZone, "a").Label(kHost, "n1").Build(),
      NodeBuilder("n2").Label(kZone, "a").Label(kHost, "n2").Build(),
      NodeBuilder("n3").Label(kZone, "b").Label(kHost, "n3").Build(),
      NodeBuilder("bare").Build(),
  };

  // Which nodes the pod fits, with metadata and without (they must agree).
  std::vector<std::string> Fitting(const PodRef& pod, const std::vector<PodRef>& placed) const {
    // The lister gets every placed pod, while the infos below take just the pods on this cluster's
    // nodes. A pod on "gone" is therefore in the lister and in no info, and the two ways of asking
    // must still agree.
    auto lister = std::make_shared<FakePodLister>(placed);
    auto predicate = NewPodAffinityPredicate(std::make_shared<FakeNodes>(nodes), lister);
    NodeInfoMap infos;
    for (const auto& n : nodes) {
      std::vector<PodRef> on;
      for (const auto& p : placed) {
        if (p->Spec.NodeName == n->ObjectMeta.Name) on.push_back(p);
      }
      infos[n->ObjectMeta.Name] = InfoOf(n, on);
    }
    auto meta = PredicateMetadataFactory(lister).GetMetadata(pod, infos);
    // With null metadata both calls below would take the same path, and their agreement would
    // prove nothing.
    EXPECT_NE(meta, nullptr);
    std::vector<std::string> fit;
    for (const auto& n : nodes) {
      auto with = predicate(*pod, meta.get(), infos[n->ObjectMeta.Name].get());
      auto without = predicate(*pod, nullptr, infos[n->ObjectMeta.Name].get());
      EXPECT_EQ(with.fit, without.fit) << n->ObjectMeta.Name;
      EXPECT_TRUE(with.error.ok());
      if (with.fit) {
        fit.push_back(n->ObjectMeta.Name);
      } else {
        EXPECT_EQ(with.reasons.at(0), ReasonMatchInterPodAffinity);
      }
    }
    // The names follow the order of nodes, so an expected list must keep the order n1, n2, n3,
    // bare to compare equal.
    return fit;
  }
};

TEST(InterPodAffinityTest, Table) {
  using V = std::vector<std::string>;
  auto db_in_b = PodBuilder("db").Label("app", "db").NodeName("n3").Build();
  auto web_on_n1 = PodBuilder("web1").Label("app", "web").Label("tier", "front").NodeName("n1").Build();
  // The host key confines the rule to one node: a new app=web pod is kept off n1, while n2 fits
  // although it lies in the same zone.
  auto guard_on_n1 = PodBuilder("guard")
                         .Label("app", "guard")
                         .NodeName("n1")
                         .Affinity(Required({}, {Term("app", "web", kHost)}))
                         .Build();
  // An empty key gives no label to compare nodes by, so the pod is refused even on the bare node.
  auto guard_empty_key = PodBuilder("guard")
                             .NodeName("n1")
                             .Affinity(Required({}, {Term("app", "web", "")}))
                             .Build();
  // For an app=web pod the first term matches and blocks zone a, which is n1 and n2. The second
  // selects app=other and must not count; judging by its host key would leave n2 in the result.
  auto guard_two_terms = PodBuilder("guard")
                             .NodeName("n1")
                             .Affinity(Required({}, {Term("app", "web", kZone), Term("app", "other", kHost)}))
                             .Build();
  auto guard_other_ns = PodBuilder("guard", "other")
                            .NodeName("n1")
                            .Affinity(Required({}, {Term("app", "web", kHost)}))
                            .Build();
  struct Case {
    const char* name;
    PodRef pod;
    std::vector<PodRef> placed;
    V fitting;
  };
  // A required affinity term with no matching pod normally rules out every node, but a pod that
  // matches its own term is let in while no other pod matches; without that, the first of a group
  // could never be placed. The second and fourth cases differ in just this.
  const Case cases[] = {
      {"no affinity fits everywhere", PodBuilder("p").Build(), {db_in_b}, V{"n1", "n2", "n3", "bare"}},
      {"first pod of a group matching its own term fits everywhere",
       PodBuilder("web").Label("app", "web").Affinity(Required({Term("app", "web", kZone)})).Build(), {},
       V{"n1", "n2", "n3", "bare"}},
      {"second pod of the group follows the first's zone",
       PodBuilder("web2").Label("app", "web").Affinity(Required({Term("app", "web", kZone)})).Build(), {web_on_n1},
       V{"n1", "n2"}},
      {"a term selecting others with no match anywhere fits nowhere",
       PodBuilder("p").Affinity(Required({Term("app", "db", kZone)})).Build(), {}, V{}},
      {"near the only matching pod's zone", PodBuilder("p").Affinity(Required({Term("app", "db", kZone)})).Build(),
       {db_in_b}, V{"n3"}},
      {"a matching pod in another namespace is not seen",
       PodBuilder("p").Affinity(Required({Term("app", "db", kZone)})).Build(),
       {PodBuilder("db", "other").Label("app", "db").NodeName("n3").Build()}, V{}},
      {"listed namespaces are searched",
       PodBuilder("p").Affinity(Required({Term("app", "db", kZone, {"other"})})).Build(),
       {PodBuilder("db", "other").Label("app", "db").NodeName("n3").Build()}, V{"n3"}},
      {"own anti-affinity keeps off the matching pod's zone",
       PodBuilder("p").Affinity(Required({}, {Term("app", "db", kZone)})).Build(), {db_in_b}, V{"n1", "n2", "bare"}},
      {"a placed pod's anti-affinity blocks only its host", PodBuilder("w").Label("app", "web").Build(), {guard_on_n1},
       V{"n2", "n3", "bare"}},
      {"a placed pod's term in its own namespace only", PodBuilder("w").Label("app", "web").Build(), {guard_other_ns},
       V{"n1", "n2", "n3", "bare"}},
      {"a matching placed term with an empty topology key blocks every node",
       PodBuilder("w").Label("app", "web").Build(), {guard_empty_key}, V{}},
      {"of two placed terms only the matching one's key counts", PodBuilder("w").Label("app", "web").Build(),
       {guard_two_terms}, V{"n3", "bare"}},
      {"a pod on a deleted node blocks nothing", PodBuilder("w").Label("app", "web").Build(),
       {PodBuilder("guard").NodeName("gone").Affinity(Required({}, {Term("app", "web", kHost)})).Build()},
       V{"n1", "n2", "n3", "bare"}},
  };
  Cluster cluster;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cluster.Fitting(c.pod, c.placed), c.fitting);
  }
}

// The refusal lines name the term that decided, not only its key: of two
// terms with one topology key, the line must tell which one failed.
TEST(InterPodAffinityTest, RefusalLinesNameTheTerm) {
  // old takes the current level before the constructor body raises it, and the destructor puts it
  // back even when a failing ASSERT leaves the test early, so later tests do not run at level 10.
  struct Verbose {
    int old = base::Verbosity();
    Verbose() { base::SetVerbosity(10); }
    ~Verbose() { base::SetVerbosity(old); }
  } verbose;
  base::testing::LogCapture log;
  auto db = PodBuilder("db").Label("app", "db").NodeName("n3").Build();
  auto web = PodBuilder("web1").Label("app", "web").NodeName("n1").Build();
  auto guard = PodBuilder("guard").NodeName("n1").Affinity(Required({}, {Term("app", "web", kHost)})).Build();
  struct Case {
    const char* name;
    PodRef pod;
    std::vector<PodRef> placed;
    const char* node;
    const char* kind;  // the kind of term the line names
    const char* selected;  // the label only the deciding term selects
  };
  // The cases differ in pod, node or kind of term, so the prefix built from these three matches no
  // line of an earlier case; a new case must keep that. In the first, db on n3 satisfies app=db,
  // so the line has to name tier:cache although both terms use the zone key.
  const Case cases[] = {
      {"own affinity term unmet, another with the same key met",
       PodBuilder("p").Affinity(Required({Term("app", "db", kZone), Term("tier", "cache", kZone)})).Build(), {db}, "n3",
       "PodAffinityTerm", "tier:cache"},
      {"own affinity term whose matching pod runs elsewhere",
       PodBuilder("p").Affinity(Required({Term("app", "db", kZone)})).Build(), {db}, "n1", "PodAffinityTerm", "app:db"},
      {"own anti-affinity term matches, another with the same key does not",
       PodBuilder("p").Affinity(Required({}, {Term("app", "other", kZone), Term("app", "db", kZone)})).Build(), {db},
       "n3", "PodAntiAffinityTerm", "app:db"},
      {"a placed pod's term blocks the node", PodBuilder("w").Label("app", "web").Build(), {guard, web}, "n1",
       "PodAntiAffinityTerm", "app:web"},
  };
  Cluster cluster;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lister = std::make_shared<FakePodLister>(c.placed);
    auto predicate = NewPodAffinityPredicate(std::make_shared<FakeNodes>(cluster.nodes), lister);
    // Stays null if no node has that name, so each case must name a node of Cluster.
    NodeRef node;
    for (const auto& n : cluster.nodes) {
      if (n->ObjectMeta.Name == c.node) node = n;
    }
    std::vector<PodRef> on;
    for (const auto& p : c.placed) {
      if (p->Spec.NodeName == c.node) on.push_back(p);
    }
    auto info = InfoOf(node, on);
    // Without metadata the predicate works out its own data. The verdict is asserted first,
    // because a pod that fits would leave no refusal line to look for.
    ASSERT_FALSE(predicate(*c.pod, nullptr, info.get()).fit);
    // The pod by namespace and name, the node by name, then the term.
    const std::string prefix = "Cannot schedule pod " + c.pod->ObjectMeta.Namespace + "/" + c.pod->ObjectMeta.Name +
                               " onto node " + c.node + ",because of " + c.kind + " ";
    std::vector<std::string> named;
    for (const auto& l : log.Lines()) {
      if (l.starts_with(prefix)) named.push_back(l.substr(prefix.size()));
    }
    // None would mean a silent refusal, and two would leave open which term decided.
    ASSERT_EQ(named.size(), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_THAT(named[0], ::testing::HasSubstr(c.selected));
  }
  // A pod that fits is named the same way in the allowed line.
  auto near = PodBuilder("near").Affinity(Required({Term("app", "db", kZone)})).Build();
  NodeRef n3;
  for (const auto& n : cluster.nodes) {
    if (n->ObjectMeta.Name == "n3") n3 = n;
  }
  auto predicate = NewPodAffinityPredicate(std::make_shared<FakeNodes>(cluster.nodes),
                                           std::make_shared<FakePodLister>(std::vector<PodRef>{db}));
  ASSERT_TRUE(predicate(*near, nullptr, InfoOf(n3, {db}).get()).fit);
  EXPECT_TRUE(log.Has("Schedule Pod default/near on Node n3 is allowed, pod (anti)affinity constraints satisfied"))
      << ::testing::PrintToString(log.Lines());
}

TEST(InterPodAffinityTest, MissingNodeObjectIsAnError) {
  auto predicate = NewPodAffinityPredicate(std::make_shared<FakeNodes>(std::vector<NodeRef>{}),
                                           std::make_shared<FakePodLister>(std::vector<PodRef>{}));
  // A default NodeInfo carries no node object. That must come back as an error, not as a refusal
  // with a reason, even for a pod without affinity.
  NodeInfo no_node;
  EXPECT_EQ(predicate(*PodBuilder("p").Build(), nullptr, &no_node).error.message(), "node not found");
}

TEST(MatchingAntiAffinityTermsTest, Table) {
  auto node = NodeBuilder("n1").Build();
  // Only the second term selects app=web, so the result must hold one term, with the zone key.
  auto two_terms = PodBuilder("g").NodeName("n1").Affinity(Required({}, {Term("app", "x", kHost), Term("app", "web", kZone)})).Build();
  NodeInfoMap infos{{"n1", InfoOf(node, {two_terms})}, {"gone", InfoOf(nullptr, {two_terms})}};
  auto r = GetMatchingAntiAffinityTerms(*PodBuilder("w").Label("app", "web").Build(), infos);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->size(), 1u) << "the node-less aggregate is passed over";
  EXPECT_EQ((*r)[0].term.TopologyKey, kZone);
  EXPECT_EQ((*r)[0].node, node);

  auto none = GetMatchingAntiAffinityTerms(*PodBuilder("w").Build(), {{"n1", InfoOf(node, {PodBuilder("x").Build()})}});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  v1::PodAffinityTerm bad = Term("app", "web", kHost);
  // No selector can be built from an unknown operator. The new pod has no labels here, yet the
  // call fails, because selectors are converted before they are matched against the pod.
  bad.LabelSelector->MatchExpressions.push_back({"app", "Bogus", {"v"}});
  auto broken = PodBuilder("g").NodeName("n1").Affinity(Required({}, {bad})).Build();
  EXPECT_FALSE(GetMatchingAntiAffinityTerms(*PodBuilder("w").Build(), {{"n1", InfoOf(node, {broken})}}).ok());
}

// A term without namespaces stands for the namespace of the pod carrying it,
// never for the new pod's; listed namespaces are taken as they are.
TEST(MatchingAntiAffinityTermsTest, TermNamespaces) {
  auto node = NodeBuilder("n1").Build();
  struct Case {
    std::vector<std::string> term_namespaces;
    std::string new_pod_namespace;
    bool matches;
  };
  // The placed pod is in the default namespace throughout. An empty list therefore matches a new
  // pod in default and not one in other; with "other" listed it is the reverse, since the
  // carrier's own namespace is not added to a list.
  const Case cases[] = {
      {{}, "default", true},
      {{}, "other", false},
      {{"other"}, "other", true},
      {{"other"}, "default", false},
  };
  for (const auto& c : cases) {
    auto placed = PodBuilder("g").NodeName("n1").Affinity(Required({}, {Term("app", "web", kHost, c.term_namespaces)})).Build();
    auto r = GetMatchingAntiAffinityTerms(*PodBuilder("w", c.new_pod_namespace).Label("app", "web").Build(),
                                          {{"n1", InfoOf(node, {placed})}});
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->size(), c.matches ? 1u : 0u)
        << "term namespaces " << ::testing::PrintToString(c.term_namespaces) << ", new pod in " << c.new_pod_namespace;
  }
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
