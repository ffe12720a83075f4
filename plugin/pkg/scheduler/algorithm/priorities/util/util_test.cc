/*
 * Tests the helpers directly on hand-built pods, nodes and request lists. The topology tests
 * switch a process-wide feature gate, so their fixture turns it off again after each one.
 */
#include "plugin/pkg/scheduler/algorithm/priorities/util/util.h"

#include <gtest/gtest.h>

#include "machinery/api/resource/quantity.h"
#include "pkg/features/features.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::priorities::util {
namespace {

using machinery::api::resource::MustParse;

v1::Node NodeWith(std::map<std::string, std::string> labels) {
  v1::Node n;
  n.ObjectMeta.Labels = std::move(labels);
  return n;
}

TEST(NonzeroRequestsTest, Table) {
  struct Case {
    const char* name;
    v1::ResourceList requests;
    int64_t cpu, memory;
  };
  // The default memory of 200 * 1024 * 1024 bytes is 209715200. Each default applies on its own: a
  // cpu request of zero stays 0 while the absent memory still gets its default.
  const Case cases[] = {
      {"nothing requested", {}, 100, 209715200},
      {"zero cpu is a request", {{"cpu", MustParse("0")}}, 0, 209715200},
      {"both given", {{"cpu", MustParse("250m")}, {"memory", MustParse("1Ki")}}, 250, 1024},
      {"other resources have no default", {{"alpha.corvane.internal/nvidia-gpu", MustParse("1")}}, 100, 209715200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetNonzeroRequests(c.requests), std::make_pair(c.cpu, c.memory));
  }
}

TEST(AffinityTermTest, NamespacesAndMatching) {
  v1::Pod carrier;
  carrier.ObjectMeta.Namespace = "A";
  v1::PodAffinityTerm own;
  EXPECT_EQ(GetNamespacesFromPodAffinityTerm(carrier, own).List(), std::vector<std::string>{"A"});
  v1::PodAffinityTerm listed;
  // Once a term lists namespaces, the carrier's own namespace A is no longer included.
  listed.Namespaces = {"B", "C"};
  EXPECT_EQ(GetNamespacesFromPodAffinityTerm(carrier, listed).List(), (std::vector<std::string>{"B", "C"}));

  v1::Pod candidate;
  candidate.ObjectMeta.Namespace = "B";
  candidate.ObjectMeta.Labels = {{"app", "web"}};
  auto web = machinery::labels::SelectorFromValidatedSet({{"app", "web"}});
  auto db = machinery::labels::SelectorFromValidatedSet({{"app", "db"}});
  // The candidate lives in B, so each negative check below breaks just one of the two conditions.
  machinery::util::sets::String b{"B"}, a{"A"};
  EXPECT_TRUE(PodMatchesTermsNamespaceAndSelector(candidate, b, web));
  EXPECT_FALSE(PodMatchesTermsNamespaceAndSelector(candidate, b, db)) << "labels must match";
  EXPECT_FALSE(PodMatchesTermsNamespaceAndSelector(candidate, a, web)) << "namespace must match";
}

class TopologyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Without this reset, later tests in the same process would see empty topology keys match.
    ASSERT_TRUE(::unicorv::pkg::features::ProcessFeatureGate().Set("AffinityInAnnotations=false").ok());
  }
};

TEST_F(TopologyTest, SameTopologyKey) {
  // Short keys stand in as the defaults; the two nodes differ in the first and agree in the
  // second, so a match with an empty key requires trying both.
  Topologies t{{"zone", "region"}};
  auto a = NodeWith({{"zone", "z1"}, {"region", "r1"}});
  auto b = NodeWith({{"zone", "z2"}, {"region", "r1"}});
  auto bare = NodeWith({});
  EXPECT_TRUE(t.NodesHaveSameTopologyKey(a, b, "region"));
  EXPECT_FALSE(t.NodesHaveSameTopologyKey(a, b, "zone"));
  // Comparing the node with itself shows that a missing label is never treated as an equal value.
  EXPECT_FALSE(t.NodesHaveSameTopologyKey(bare, bare, "zone")) << "a node without labels shares no topology";
  EXPECT_FALSE(t.NodesHaveSameTopologyKey(a, b, "")) << "gate off: an empty key matches no pair";
  ASSERT_TRUE(::unicorv::pkg::features::ProcessFeatureGate().Set("AffinityInAnnotations=true").ok());
  EXPECT_TRUE(t.NodesHaveSameTopologyKey(a, b, "")) << "differ by zone, agree by region";
  // The gate is still on here, so the empty default key is tried, but the plain comparison rejects
  // it even for a node against itself.
  EXPECT_FALSE(Topologies{{""}}.NodesHaveSameTopologyKey(a, a, ""));
}

TEST(ControllerRefTest, FirstControllingReference) {
  v1::Pod pod;
  EXPECT_EQ(GetControllerRef(pod), nullptr);
  metav1::OwnerReference plain, controlling;
  plain.Name = "plain";
  plain.Controller = false;
  controlling.Name = "owner";
  controlling.Controller = true;
  // The unset flag and the explicit false come first, so both have to be skipped to reach the
  // owner.
  pod.ObjectMeta.OwnerReferences = {metav1::OwnerReference{}, plain, controlling};
  // Fatal, because the next check dereferences the pointer.
  ASSERT_NE(GetControllerRef(pod), nullptr);
  EXPECT_EQ(GetControllerRef(pod)->Name, "owner");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::algorithm::priorities::util
