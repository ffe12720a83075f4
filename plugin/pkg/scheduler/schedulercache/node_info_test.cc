/*
 * Checks the per-node aggregate directly, without a cache or a lock. The tests build pods and
 * nodes with the builders, pass them through the constructor, AddPod, RemovePod, SetNode or
 * RemoveNode, and compare totals, ports, text and generation with figures worked out by hand. The
 * generation serves as evidence that a call changed something, or that a failed one did not. The
 * affinity test at the end switches a process-wide feature gate, so it has a test class of its own
 * to put it back.
 */
#include "plugin/pkg/scheduler/schedulercache/node_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "pkg/features/features.h"
#include "plugin/pkg/scheduler/algorithm/test_objects.h"

namespace unicorv::plugin::pkg::scheduler::schedulercache {
namespace {

using algorithm::testing::NodeBuilder;
using algorithm::testing::PodBuilder;

// 200 x 1024 x 1024 bytes, the memory counted for a container that requests none. The matching cpu
// default appears below as 100 thousandths of a core per container.
constexpr int64_t kDefaultMemory = 209715200;

// Without a size the limit stays unset, which differs from a limit of zero although both add 0 to
// the scratch total.
v1::Volume EmptyDir(std::string medium, std::optional<std::string> size) {
  v1::Volume v;
  v.Name = "scratch";
  v1::EmptyDirVolumeSource ed;
  ed.Medium = std::move(medium);
  if (size) ed.SizeLimit = machinery::api::resource::MustParse(*size);
  v.VolumeSource.EmptyDir = ed;
  return v;
}

TEST(NodeInfoTest, AccountsRequestsOfRegularContainersOnly) {
  struct Case {
    const char* name;
    PodRef pod;
    Resource requested;
    int64_t nonzero_cpu, nonzero_memory;
  };
  // Expected totals start from zero, so each record names only the amounts its case should
  // produce. Comparing whole Resources also catches an amount booked under the wrong field.
  Resource none;
  Resource cpu_mem;
  cpu_mem.MilliCPU = 500;
  cpu_mem.Memory = 1024;
  Resource scratch;
  // 1 MiB comes from the volume on the default medium alone: neither the 5Gi scratch request nor
  // the 7Mi volume in memory may show up.
  scratch.StorageScratch = 1024 * 1024;
  Resource extended;
  extended.NvidiaGPU = 2;
  extended.StorageOverlay = 10;
  extended.OpaqueIntResources["pod.alpha.corvane.internal/opaque-int-resource-foo"] = 3;
  const Case cases[] = {
      {"two containers requesting nothing count the defaults each", PodBuilder("a").Container().Container().Build(),
       none, 200, 2 * kDefaultMemory},
      {"init containers are not counted",
       PodBuilder("b").Container({{"cpu", "500m"}, {"memory", "1Ki"}}).InitContainer({{"cpu", "2"}}).Build(), cpu_mem,
       500, 1024},
      {"a zero cpu request is a request", PodBuilder("c").Container({{"cpu", "0"}}).Build(), none, 0, kDefaultMemory},
      {"scratch requests are ignored, a non-memory empty dir adds its size",
       PodBuilder("d")
           .Container({{"storage.corvane.internal/scratch", "5Gi"}})
           .Volume(EmptyDir("", "1Mi"))
           .Volume(EmptyDir("Memory", "7Mi"))
           .Build(),
       scratch, 100, kDefaultMemory},
      {"gpus, overlay and opaque resources",
       PodBuilder("e")
           .Container({{"alpha.corvane.internal/nvidia-gpu", "2"},
                       {"storage.corvane.internal/overlay", "10"},
                       {"pod.alpha.corvane.internal/opaque-int-resource-foo", "3"},
                       {"example.com/other", "9"}})
           .Build(),
       extended, 100, kDefaultMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh aggregate per case, so the totals are those of one pod and the generation is exactly
    // 1.
    NodeInfo info({c.pod});
    EXPECT_EQ(info.RequestedResource(), c.requested);
    EXPECT_EQ(info.NonZeroRequest().MilliCPU, c.nonzero_cpu);
    EXPECT_EQ(info.NonZeroRequest().Memory, c.nonzero_memory);
    EXPECT_EQ(info.Generation(), 1);
  }
}

// A request takes up to 2^63 - 1: pods asking near that much, in one pod's
// containers or across the node's pods, are held at the top of the range.
TEST(NodeInfoTest, TheLargestRequestsAreHeldAtTheTopOfTheRange) {
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  // 9000000000000000 cores are 9 x 10^18 thousandths, just under the top of about 9.22 x 10^18.
  // One such amount fits and two overflow, for cpu as for memory.
  const std::map<std::string, std::string> huge = {{"cpu", "9000000000000000"}, {"memory", "9E"}};
  // Two containers overflow inside CalculateResource; adding the second pod then overflows the
  // node's sum, so both places are exercised.
  auto one = PodBuilder("one").Container(huge).Container(huge).Build();
  auto other = PodBuilder("other").Container(huge).Build();
  NodeInfo info({one, other});
  EXPECT_EQ(info.RequestedResource().MilliCPU, kTop);
  EXPECT_EQ(info.RequestedResource().Memory, kTop);
  EXPECT_EQ(info.NonZeroRequest().MilliCPU, kTop);
  EXPECT_EQ(AddAmounts(kTop, kTop), kTop);
  // Subtracting a positive amount overflows downwards, hence the minimum and not the maximum.
  EXPECT_EQ(SubAmounts(-kTop, kTop), std::numeric_limits<int64_t>::min());
  // Takes 9 x 10^18 from the held maximum, which leaves about 2.2 x 10^17. What went over the top
  // was never stored, so the test asks for a positive rest and not for an exact amount.
  ASSERT_TRUE(info.RemovePod(*other).ok());
  EXPECT_GT(info.RequestedResource().MilliCPU, 0);
}

TEST(NodeInfoTest, AddThenRemoveRestoresTotalsAndFreesPorts) {
  auto a = PodBuilder("a")
               .Container({{"cpu", "1"}, {"memory", "1Gi"}, {"storage.corvane.internal/overlay", "1Gi"}})
               .HostPort(80)
               .Volume(EmptyDir("", "2Mi"))
               .Build();
  auto b = PodBuilder("b").Container({{"cpu", "250m"}}).HostPort(8080).Build();
  // Pod b stays throughout, so the totals must return to its figures and not merely to zero.
  NodeInfo info({b});
  const Resource requested = info.RequestedResource();
  const Resource nonzero = info.NonZeroRequest();
  const int64_t gen = info.Generation();
  info.AddPod(a);
  EXPECT_TRUE(info.UsedPorts().at(80));
  ASSERT_TRUE(info.RemovePod(*a).ok());
  // Equality covers the map of opaque amounts too. Neither pod requests any, so no entry at zero
  // is left behind to make the two differ.
  EXPECT_EQ(info.RequestedResource(), requested);
  EXPECT_EQ(info.NonZeroRequest(), nonzero);
  // One for the addition and one for the removal: the generation counts changes and does not go
  // back when the totals do.
  EXPECT_EQ(info.Generation(), gen + 2);
  // `at` would throw if the entry were gone, so this also shows that a freed port stays in the map
  // as false.
  EXPECT_FALSE(info.UsedPorts().at(80));
  EXPECT_TRUE(info.UsedPorts().at(8080));
  ASSERT_EQ(info.Pods().size(), 1u);
  EXPECT_EQ(info.Pods()[0]->ObjectMeta.Name, "b");
}

TEST(NodeInfoTest, SharedHostPortStaysTakenUntilItsLastUserLeaves) {
  auto a = PodBuilder("a").HostPort(80).Build();
  auto b = PodBuilder("b").HostPort(80).Build();
  NodeInfo info({a, b});
  // Port 80 has two users; the first removal brings the count to 1 and the second to 0, and only
  // then does the entry turn false.
  ASSERT_TRUE(info.RemovePod(*a).ok());
  EXPECT_TRUE(info.UsedPorts().at(80)) << "b still listens on 80";
  ASSERT_TRUE(info.RemovePod(*b).ok());
  EXPECT_FALSE(info.UsedPorts().at(80));
}

TEST(NodeInfoTest, RemovingAPodNotOnTheNodeFailsAndChangesNothing) {
  NodeInfo info({PodBuilder("a").Container({{"cpu", "1"}}).Build()});
  // The node is set so that the error can name it; without one the message would end in an empty
  // name.
  ASSERT_TRUE(info.SetNode(NodeBuilder("n1").Build()).ok());
  const int64_t gen = info.Generation();
  // The lookup fails before any amount is subtracted, so the generation and the 1000 of pod a must
  // be untouched.
  auto status = info.RemovePod(*PodBuilder("ghost").Build());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "no corresponding pod ghost in pods of node n1");
  EXPECT_EQ(info.Generation(), gen);
  EXPECT_EQ(info.RequestedResource().MilliCPU, 1000);
  // Same name in another namespace is another pod.
  EXPECT_FALSE(info.RemovePod(*PodBuilder("a", "other").Build()).ok());
}

TEST(NodeInfoTest, SetNodeAndRemoveNode) {
  NodeInfo info({PodBuilder("a").Build()});
  EXPECT_EQ(info.MemoryPressureCondition(), "") << "no node set yet";
  // DiskPressure is listed twice with different values to show which of the two is kept.
  auto first = NodeBuilder("n1")
                   .Allocatable("cpu", "4")
                   .Allocatable("memory", "8Gi")
                   .Allocatable("pods", "110")
                   .Allocatable("pod.alpha.corvane.internal/opaque-int-resource-x", "5")
                   .Taint("k", "v", "NoSchedule")
                   .Condition("MemoryPressure", "False")
                   .Condition("DiskPressure", "True")
                   .Condition("DiskPressure", "False")
                   .Build();
  ASSERT_TRUE(info.SetNode(first).ok());
  EXPECT_EQ(info.AllocatableResource().MilliCPU, 4000);
  EXPECT_EQ(info.AllocatableResource().Memory, 8LL << 30);
  EXPECT_EQ(info.AllocatableResource().OpaqueIntResources.at("pod.alpha.corvane.internal/opaque-int-resource-x"), 5);
  EXPECT_EQ(info.AllowedPodNumber(), 110);
  EXPECT_EQ(info.Taints().size(), 1u);
  EXPECT_EQ(info.MemoryPressureCondition(), "False");
  EXPECT_EQ(info.DiskPressureCondition(), "False") << "the later condition of a type wins";

  // A node that no longer lists memory keeps the earlier amount.
  ASSERT_TRUE(info.SetNode(NodeBuilder("n1").Allocatable("cpu", "2").Build()).ok());
  EXPECT_EQ(info.AllocatableResource().MilliCPU, 2000);
  EXPECT_EQ(info.AllocatableResource().Memory, 8LL << 30);
  // This node carries no conditions, so the text of the previous one stays. Conditions behave like
  // the amounts here, not like the taints, which are replaced as a whole.
  EXPECT_EQ(info.MemoryPressureCondition(), "False");

  const int64_t gen = info.Generation();
  // Amounts and conditions start over, unlike in the SetNode call above, and the whole removal
  // counts as one change.
  ASSERT_TRUE(info.RemoveNode().ok());
  EXPECT_EQ(info.Node(), nullptr);
  EXPECT_EQ(info.AllocatableResource(), Resource());
  EXPECT_EQ(info.AllowedPodNumber(), 0);
  EXPECT_TRUE(info.Taints().empty());
  EXPECT_EQ(info.MemoryPressureCondition(), "Unknown");
  EXPECT_EQ(info.DiskPressureCondition(), "Unknown");
  EXPECT_EQ(info.Pods().size(), 1u) << "pod removals may still arrive";
  EXPECT_EQ(info.Generation(), gen + 1);
}

TEST(NodeInfoTest, CloneIsIndependentOfItsSource) {
  NodeInfo empty;
  EXPECT_EQ(empty.Generation(), 0);
  EXPECT_TRUE(empty.Clone()->Pods().empty());

  auto a = PodBuilder("a").Container({{"cpu", "1"}}).HostPort(80).Build();
  NodeInfo info({a});
  ASSERT_TRUE(info.SetNode(NodeBuilder("n1").Allocatable("cpu", "4").Build()).ok());
  auto clone = info.Clone();
  // Changes the copy in both directions, so a list or map shared by mistake would show in the
  // source as a missing pod a or an extra port 81.
  clone->AddPod(PodBuilder("b").Container({{"cpu", "1"}}).HostPort(81).Build());
  ASSERT_TRUE(clone->RemovePod(*a).ok());
  EXPECT_EQ(info.Pods().size(), 1u);
  EXPECT_EQ(info.RequestedResource().MilliCPU, 1000);
  EXPECT_TRUE(info.UsedPorts().at(80));
  EXPECT_FALSE(info.UsedPorts().contains(81));
  EXPECT_EQ(clone->Node(), info.Node()) << "the node object is shared";
  // One pod and one SetNode; the two changes made on the clone count only there.
  EXPECT_EQ(info.Generation(), 2);
}

TEST(NodeInfoTest, PodsWithAffinityFollowAddAndRemove) {
  v1::Affinity anti;
  // An empty anti-affinity is enough: what counts is that the part is present, not that it holds
  // terms.
  anti.PodAntiAffinity = v1::PodAntiAffinity{};
  auto plain = PodBuilder("plain").Build();
  auto with = PodBuilder("with").Affinity(anti).Build();
  NodeInfo info({plain, with});
  ASSERT_EQ(info.PodsWithAffinity().size(), 1u);
  EXPECT_EQ(info.PodsWithAffinity()[0]->ObjectMeta.Name, "with");
  ASSERT_TRUE(info.RemovePod(*with).ok());
  EXPECT_TRUE(info.PodsWithAffinity().empty());
}

TEST(NodeInfoTest, ResourceListHasTheFiveAmountsAndOpaqueOnes) {
  Resource r;
  r.MilliCPU = 1500;
  r.Memory = 1024;
  r.SetOpaque("pod.alpha.corvane.internal/opaque-int-resource-a", 2);
  // Adds to the amount just set, so 2 + 3 gives the 5 checked below.
  r.AddOpaque("pod.alpha.corvane.internal/opaque-int-resource-a", 3);
  auto list = r.ResourceList();
  // Five named amounts and one opaque one. Those never set are listed too, with the value 0.
  EXPECT_EQ(list.size(), 6u);
  EXPECT_EQ(list.at("cpu").MilliValue(), 1500);
  EXPECT_EQ(list.at("memory").Value(), 1024);
  EXPECT_EQ(list.at("storage.corvane.internal/scratch").Value(), 0);
  EXPECT_EQ(list.at("pod.alpha.corvane.internal/opaque-int-resource-a").Value(), 5);
}

// The text names the pods and prints each total and the port map with its
// type name and every field or entry.
TEST(NodeInfoTest, StringNamesPodsAndPrintsTotalsWithTheirTypes) {
  struct Case {
    const char* name;
    std::vector<PodRef> pods;
    std::string want;
  };
  // The second case requests opaque amount b before a and port 8080 before 80, yet both print
  // sorted because they live in ordered maps; the pods keep the order in which they were added.
  // The non-zero figures include defaults: 1000 + 100 for cpu, and 209715200 + 1024 for memory.
  const Case cases[] = {
      {"empty", {},
       "&NodeInfo{Pods:[], RequestedResource:schedulercache.Resource{MilliCPU:0, Memory:0, NvidiaGPU:0, "
       "StorageScratch:0, StorageOverlay:0, OpaqueIntResources:map[v1.ResourceName]int64(nil)}, NonZeroRequest: "
       "schedulercache.Resource{MilliCPU:0, Memory:0, NvidiaGPU:0, StorageScratch:0, StorageOverlay:0, "
       "OpaqueIntResources:map[v1.ResourceName]int64(nil)}, UsedPort: map[int]bool{}}"},
      {"two pods, ports and opaque amounts",
       {PodBuilder("a")
            .Container({{"cpu", "1"},
                        {"pod.alpha.corvane.internal/opaque-int-resource-b", "2"},
                        {"pod.alpha.corvane.internal/opaque-int-resource-a", "1"}})
            .HostPort(8080)
            .Build(),
        PodBuilder("b").Container({{"memory", "1Ki"}}).HostPort(80).Build()},
       "&NodeInfo{Pods:[a b], RequestedResource:schedulercache.Resource{MilliCPU:1000, Memory:1024, NvidiaGPU:0, "
       "StorageScratch:0, StorageOverlay:0, OpaqueIntResources:map[v1.ResourceName]int64{"
       "\"pod.alpha.corvane.internal/opaque-int-resource-a\":1, "
       "\"pod.alpha.corvane.internal/opaque-int-resource-b\":2}}, NonZeroRequest: "
       "schedulercache.Resource{MilliCPU:1100, Memory:209716224, NvidiaGPU:0, StorageScratch:0, StorageOverlay:0, "
       "OpaqueIntResources:map[v1.ResourceName]int64(nil)}, UsedPort: map[int]bool{80:true, 8080:true}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodeInfo(c.pods).String(), c.want) << c.name;
  }
}

// The gate belongs to the whole process, so a test that left it on would change what later tests
// in the same run see. TearDown also runs after a failed assertion, which a reset at the end of
// the test body would not.
class AffinityAnnotationsGate : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(::unicorv::pkg::features::ProcessFeatureGate().Set("AffinityInAnnotations=false").ok()); }
};

TEST_F(AffinityAnnotationsGate, ReconcileCompletesTheSpecOnACopy) {
  v1::Affinity spec;
  spec.NodeAffinity = v1::NodeAffinity{};
  const char* annotation =
      R"({"podAntiAffinity":{"requiredDuringSchedulingIgnoredDuringExecution":[{"topologyKey":"zone"}]}})";
  // Spec and annotation each carry a different part, so a merged result must have both, and one
  // that ignored the annotation has only the node affinity.
  auto pod = PodBuilder("a").Affinity(spec).Annotation("scheduler.alpha.corvane.internal/affinity", annotation).Build();

  auto off = ReconcileAffinity(*pod);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->PodAntiAffinity.has_value()) << "the annotation is read only with the gate on";
  EXPECT_FALSE(HasPodAffinityConstraints(*pod));

  ASSERT_TRUE(::unicorv::pkg::features::ProcessFeatureGate().Set("AffinityInAnnotations=true").ok());
  auto on = ReconcileAffinity(*pod);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->NodeAffinity.has_value());
  ASSERT_TRUE(on->PodAntiAffinity.has_value());
  EXPECT_EQ(on->PodAntiAffinity->RequiredDuringSchedulingIgnoredDuringExecution[0].TopologyKey, "zone");
  EXPECT_TRUE(HasPodAffinityConstraints(*pod));
  // Looks at the original pod after the merge: its spec must still lack the part that the returned
  // copy gained.
  EXPECT_FALSE(pod->Spec.Affinity->PodAntiAffinity.has_value()) << "the shared pod is never written";

  // The gate is still on, so the annotation is really parsed. Parsing fails and the spec has no
  // affinity, which leaves no affinity at all and raises no error.
  auto bad = PodBuilder("b").Annotation("scheduler.alpha.corvane.internal/affinity", "{not json").Build();
  EXPECT_FALSE(ReconcileAffinity(*bad).has_value());
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::schedulercache
