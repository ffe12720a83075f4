/*
 * Checks the resource, host, port and selector predicates, their two combined forms, the metadata
 * producer and the answers given when a node is missing. Most tests are tables whose rows hold a
 * pod, a node or predicate, and the expected reason texts or error flag. Resource reasons are
 * written as name requested/used/capacity, so a row shows the arithmetic as well as the verdict.
 * The last test registers a precomputation by name, which is state outside the test itself, and
 * replaces its function before returning.
 */
#include "plugin/pkg/scheduler/algorithm/predicates/predicates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/log_capture.h"
#include "plugin/pkg/scheduler/algorithm/fake_listers.h"
#include "plugin/pkg/scheduler/algorithm/predicates/fit_test_util.h"
#include "plugin/pkg/scheduler/algorithm/predicates/node_conditions.h"
#include "plugin/pkg/scheduler/algorithm/test_objects.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {
namespace {

using algorithm::testing::InfoOf;
using testing::Check;
using testing::Texts;
using algorithm::testing::NodeBuilder;
using algorithm::testing::PodBuilder;

// Always sets a pod limit, because a node without one has room for no pods and would add a "pods"
// reason to every row. The builder is returned unbuilt so that a row can add further resources.
NodeBuilder Sized(const std::string& name, const std::string& cpu, const std::string& memory, const std::string& pods) {
  NodeBuilder b(name);
  b.Allocatable("cpu", cpu).Allocatable("memory", memory).Allocatable("pods", pods);
  return b;
}

TEST(PodFitsResourcesTest, Table) {
  const std::string opaque = "pod.alpha.corvane.internal/opaque-int-resource-foo";
  // Puts 5000 millicores and 10 bytes in use on the nodes that list it, leaving 5000 and 10 free
  // on a 10 cpu, 20 byte node.
  auto used = PodBuilder("used").Container({{"cpu", "5"}, {"memory", "10"}}).Build();
  struct Case {
    const char* name;
    PodRef pod;
    NodeBuilder node;
    std::vector<PodRef> placed;
    // Texts in the order the predicate reports them, with cpu in millicores: 8 cpus asked with 5
    // used of 10 reads 8000/5000/10000. An empty list means the pod fits.
    std::vector<std::string> reasons;
  };
  // A vector, since one more row is appended below. The init container rows show that the request
  // is the larger of the containers' sum and the init container's own amount: 100m + 200m = 300m,
  // so 500m raises it to 500 and exceeds 400, while 250m leaves it at 300, which exactly fills a
  // 300m node.
  std::vector<Case> cases = {
      {"nothing requested, room for one more pod", PodBuilder("p").Container().Build(), Sized("n", "10", "20", "32"),
       {used}, {}},
      {"nothing requested on a full node: only the pod count", PodBuilder("p").Container().Build(),
       Sized("n", "10", "20", "1"), {used}, {"pods 1/1/1"}},
      {"no pods entry means no room", PodBuilder("p").Container({{"cpu", "1"}}).Build(),
       NodeBuilder("n").Allocatable("cpu", "10").Allocatable("memory", "20"), {}, {"pods 1/0/0"}},
      {"cpu and memory both short, in that order", PodBuilder("p").Container({{"cpu", "8"}, {"memory", "19"}}).Build(),
       Sized("n", "10", "20", "32"), {used}, {"cpu 8000/5000/10000", "memory 19/10/20"}},
      {"request plus use equal to allocatable fits", PodBuilder("p").Container({{"cpu", "5"}, {"memory", "10"}}).Build(),
       Sized("n", "10", "20", "32"), {used}, {}},
      {"init container raises cpu above the sum",
       PodBuilder("p").Container({{"cpu", "100m"}}).Container({{"cpu", "200m"}}).InitContainer({{"cpu", "500m"}}).Build(),
       Sized("n", "400m", "20", "32"), {}, {"cpu 500/0/400"}},
      {"smaller init container leaves the sum",
       PodBuilder("p").Container({{"cpu", "100m"}}).Container({{"cpu", "200m"}}).InitContainer({{"cpu", "250m"}}).Build(),
       Sized("n", "300m", "20", "32"), {}, {}},
      {"gpu short", PodBuilder("p").Container({{"alpha.corvane.internal/nvidia-gpu", "1"}}).Build(),
       Sized("n", "10", "20", "32"), {}, {"alpha.corvane.internal/nvidia-gpu 1/0/0"}},
      {"opaque resource missing on the node has capacity 0", PodBuilder("p").Container({{opaque, "2"}}).Build(),
       Sized("n", "10", "20", "32"), {}, {opaque + " 2/0/0"}},
      {"an init container asking none of an opaque resource requests nothing",
       PodBuilder("p").Container().InitContainer({{opaque, "0"}}).Build(), Sized("n", "1", "20", "32"), {used}, {}},
      {"opaque resource within allocatable", PodBuilder("p").Container({{opaque, "2"}}).Build(),
       Sized("n", "10", "20", "32").Allocatable(opaque, "2"), {}, {}},
      {"a scratch request by name is ignored",
       PodBuilder("p").Container({{"cpu", "1"}, {"storage.corvane.internal/scratch", "1Gi"}}).Build(),
       Sized("n", "10", "20", "32"), {}, {}},
      {"without overlay capacity overlay counts as scratch",
       PodBuilder("p").Container({{"cpu", "1"}, {"storage.corvane.internal/overlay", "10"}}).Build(),
       Sized("n", "10", "20", "32").Allocatable("storage.corvane.internal/scratch", "5"), {},
       {"storage.corvane.internal/scratch 10/0/5"}},
      {"with overlay capacity overlay is compared on its own",
       PodBuilder("p").Container({{"cpu", "1"}, {"storage.corvane.internal/overlay", "10"}}).Build(),
       Sized("n", "10", "20", "32")
           .Allocatable("storage.corvane.internal/scratch", "5")
           .Allocatable("storage.corvane.internal/overlay", "8"),
       {}, {"storage.corvane.internal/overlay 10/0/8"}},
  };
  // A pod whose only request is an empty-dir size never compares storage.
  v1::Volume scratch;
  scratch.Name = "s";
  // The node offers no scratch space, so comparing 1Gi with it would report a shortage. The row
  // passes because the predicate returns early when cpu, memory, gpu and opaque requests are all
  // absent.
  scratch.VolumeSource.EmptyDir = v1::EmptyDirVolumeSource{"", machinery::api::resource::MustParse("1Gi")};
  cases.push_back({"only scratch from an empty dir: storage not compared", PodBuilder("p").Volume(scratch).Build(),
                   Sized("n", "10", "20", "32"), {}, {}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = InfoOf(c.node.Build(), c.placed);
    auto r = Check(PodFitsResources, c.pod, info.get());
    // Stops before the comparisons, as an error carries no reasons and would look like a fitting
    // pod in the texts.
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(Texts(r), c.reasons);
    // The verdict and the list must agree, because the combined predicates work out their verdict
    // from the reasons alone.
    EXPECT_EQ(r.fit, c.reasons.empty());
  }
}

// The verbosity-10 line of a pod that fits names the pod by namespace and name.
TEST(PodFitsResourcesTest, AllowedLineNamesThePod) {
  base::testing::LogCapture logs;
  // The line is logged at level 10, so the verbosity must be raised before the predicate runs.
  base::testing::ScopedVerbosity v(10);
  auto info = InfoOf(Sized("n", "10", "20", "32").Build(), {});
  // The pod needs a real request: one that asks for nothing returns before the line is logged. The
  // builder takes the name first, whereas the log puts the namespace first, hence team/web.
  ASSERT_TRUE(Check(PodFitsResources, PodBuilder("web", "team").Container({{"cpu", "1"}}).Build(), info.get()).fit);
  auto lines = logs.Lines();
  // Searches all captured lines, so other output at this verbosity does not break the test.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Schedule Pod team/web on Node n is allowed, Node is running only 0 out of 32 Pods."),
            lines.end())
      << ::testing::PrintToString(lines);
}

TEST(InsufficientResourceErrorTest, Texts) {
  InsufficientResourceError e("cpu", 8, 5, 10);
  EXPECT_EQ(e.GetReason(), "Insufficient cpu");
  EXPECT_EQ(e.Error(), "Node didn't have enough resource: cpu, requested: 8, used: 5, capacity: 10");
  // Of 10, 5 are used and 5 are free, so a request for 8 is 3 short.
  EXPECT_EQ(e.GetInsufficientAmount(), 3);
  EXPECT_EQ(ReasonHostName->Error(), "Predicate HostName failed");
}

TEST(EssentialPredicatesTest, HostPortsAndSelector) {
  // Required affinity that is present but lists no terms. It must refuse the node, unlike a pod
  // with no required affinity at all.
  v1::Affinity empty_terms;
  empty_terms.NodeAffinity = v1::NodeAffinity{};
  empty_terms.NodeAffinity->RequiredDuringSchedulingIgnoredDuringExecution = v1::NodeSelector{};
  // "Bogus" is no known operator, so the term cannot be turned into a selector.
  v1::NodeSelectorRequirement bad{"zone", "Bogus", {"a"}};
  v1::NodeSelectorRequirement good{"zone", "In", {"a"}};
  // The second term would match the node, so a refusal proves that the search ended at the bad
  // first one.
  v1::Affinity bad_first;
  bad_first.NodeAffinity = v1::NodeAffinity{};
  bad_first.NodeAffinity->RequiredDuringSchedulingIgnoredDuringExecution =
      v1::NodeSelector{{v1::NodeSelectorTerm{{bad}}, v1::NodeSelectorTerm{{good}}}};
  // Here the first term is valid and merely does not match zone "a", so the search goes on to the
  // second.
  v1::Affinity good_second;
  good_second.NodeAffinity = v1::NodeAffinity{};
  good_second.NodeAffinity->RequiredDuringSchedulingIgnoredDuringExecution = v1::NodeSelector{
      {v1::NodeSelectorTerm{{v1::NodeSelectorRequirement{"zone", "In", {"b"}}}}, v1::NodeSelectorTerm{{good}}}};
  // One term with no expressions, as opposed to no terms: it must match nothing rather than
  // everything.
  v1::Affinity no_expressions;
  no_expressions.NodeAffinity = v1::NodeAffinity{};
  no_expressions.NodeAffinity->RequiredDuringSchedulingIgnoredDuringExecution = v1::NodeSelector{{v1::NodeSelectorTerm{}}};

  auto node = NodeBuilder("n1").Label("zone", "a").Label("disk", "ssd");
  // Occupies host port 80 on the node, so a row asking for 80 conflicts and one asking for 81 does
  // not.
  auto on_80 = PodBuilder("web").HostPort(80).Build();
  struct Case {
    const char* name;
    PodRef pod;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"no constraints", PodBuilder("p").Build(), {}},
      {"node name of this node", PodBuilder("p").NodeName("n1").Build(), {}},
      {"node name of another node", PodBuilder("p").NodeName("n2").Build(), {"HostName"}},
      {"free host port", PodBuilder("p").HostPort(81).Build(), {}},
      {"taken host port", PodBuilder("p").HostPort(80).Build(), {"PodFitsHostPorts"}},
      {"host port 0 never conflicts", PodBuilder("p").HostPort(0).Build(), {}},
      {"matching node selector", PodBuilder("p").NodeSelector("zone", "a").Build(), {}},
      {"node selector value differs", PodBuilder("p").NodeSelector("zone", "b").Build(), {"MatchNodeSelector"}},
      {"empty required term list matches no node", PodBuilder("p").Affinity(empty_terms).Build(),
       {"MatchNodeSelector"}},
      {"a bad first term ends the search", PodBuilder("p").Affinity(bad_first).Build(), {"MatchNodeSelector"}},
      {"terms are ORed", PodBuilder("p").Affinity(good_second).Build(), {}},
      {"a term without expressions matches nothing", PodBuilder("p").Affinity(no_expressions).Build(),
       {"MatchNodeSelector"}},
      {"every failure is reported, in order",
       PodBuilder("p").NodeName("n2").HostPort(80).NodeSelector("zone", "b").Build(),
       {"HostName", "PodFitsHostPorts", "MatchNodeSelector"}},
  };
  // All rows share one aggregate, which works because the predicates take it as const and leave it
  // unchanged.
  auto info = InfoOf(node.Build(), {on_80});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Check(EssentialPredicates, c.pod, info.get());
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(Texts(r), c.reasons);
    EXPECT_EQ(r.fit, c.reasons.empty());
  }
}

TEST(GeneralPredicatesTest, ReasonsInOrderAndSharedValues) {
  // The placed pod asks for no cpu or memory, so both show 0 used while its port 80 is taken. The
  // limit of 10 pods keeps a pod count reason out of the list.
  auto info = InfoOf(Sized("n1", "1", "1Ki", "10").Build(), {PodBuilder("web").HostPort(80).Build()});
  auto pod = PodBuilder("p").Container({{"cpu", "2"}, {"memory", "2Ki"}}).HostPort(80).Build();
  auto r = Check(GeneralPredicates, pod, info.get());
  EXPECT_FALSE(r.fit);
  // The resource reasons come first because that check runs first: 2 cpus are 2000 millicores
  // against 1000, and 2Ki is 2048 bytes against 1024. The port conflict is still reported after
  // them.
  EXPECT_EQ(Texts(r), (std::vector<std::string>{"cpu 2000/0/1000", "memory 2048/0/1024", "PodFitsHostPorts"}));
  // Compares the shared reason object itself, not its text, so a predicate must return the
  // predefined one and not a fresh copy.
  EXPECT_EQ(r.reasons.back(), ReasonPodFitsHostPorts) << "predefined reasons are recognised by identity";
}

TEST(GeneralPredicatesTest, MissingNodeObject) {
  // An aggregate whose node was never set, which differs from a null aggregate pointer but must be
  // answered in the same way.
  NodeInfo no_node;
  auto pod = PodBuilder("p").Build();
  struct Case {
    const char* name;
    FitPredicate p;
    PodRef pod;
    // True when the predicate needs the node object. The host check needs it only if the pod names
    // a node, and the port check not at all.
    bool error;
  };
  const Case cases[] = {
      {"resources", PodFitsResources, pod, true},
      {"selector", PodMatchNodeSelector, pod, true},
      {"host without node name fits", PodFitsHost, pod, false},
      {"host with node name", PodFitsHost, PodBuilder("p").NodeName("n").Build(), true},
      {"ports need no node", PodFitsHostPorts, PodBuilder("p").HostPort(80).Build(), false},
      {"general", GeneralPredicates, pod, true},
  };
  // An aggregate without its node and no aggregate at all answer alike.
  const NodeInfo* const aggregates[] = {&no_node, nullptr};
  for (const auto& c : cases) {
    for (const NodeInfo* info : aggregates) {
      SCOPED_TRACE(std::string(c.name) + (info ? "" : ", no aggregate"));
      auto r = c.p(*c.pod, nullptr, info);
      EXPECT_EQ(!r.error.ok(), c.error);
      if (c.error) {
        // The failure must come back as an error without reasons, so that a caller does not take a
        // missing node for a node that refused the pod.
        EXPECT_EQ(r.error.message(), "node not found");
        EXPECT_FALSE(r.fit);
        EXPECT_TRUE(r.reasons.empty());
      } else {
        EXPECT_TRUE(r.fit);
      }
    }
  }
}

// With no aggregate there are no taints and no pressure ("Unknown"), so a
// pod fits; only a check that needs the node's labels fails.
TEST(GeneralPredicatesTest, NoAggregate) {
  // Best-effort on purpose: memory pressure keeps only such pods off, so any other pod would fit
  // whatever the predicate made of the missing aggregate.
  auto best_effort = PodBuilder("p").Build();
  struct Case {
    const char* name;
    FitPredicate p;
    bool error;
  };
  const Case cases[] = {
      {"taints", PodToleratesNodeTaints, false},
      {"no-execute taints", PodToleratesNodeNoExecuteTaints, false},
      {"memory pressure", CheckNodeMemoryPressurePredicate, false},
      {"disk pressure", CheckNodeDiskPressurePredicate, false},
      {"label presence", NewNodeLabelPredicate({"zone"}, true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both metadata and aggregate are null, the barest call a predicate can get.
    auto r = c.p(*best_effort, nullptr, nullptr);
    EXPECT_EQ(!r.error.ok(), c.error);
    EXPECT_EQ(r.fit, !c.error);
    EXPECT_TRUE(r.reasons.empty());
  }
}

TEST(MetadataTest, ProducerAndRequest) {
  PredicateMetadataFactory f(std::make_shared<FakePodLister>(std::vector<PodRef>{}));
  // Without a pod there is nothing to compute, and the result is null rather than an empty record.
  EXPECT_EQ(f.GetMetadata(nullptr, {}), nullptr);
  // Gives null even for a real pod, which makes the predicates compute their data themselves.
  EXPECT_EQ(EmptyMetadataProducer(PodBuilder("p").Build(), {}), nullptr);
  auto pod = PodBuilder("p").Container({{"cpu", "1"}}).HostPort(80).HostPort(0).Build();
  // The reference is kept in a local because meta is a plain pointer into the record it holds.
  auto ref = f.GetMetadata(pod, {});
  auto meta = AsPredicateMetadata(ref.get());
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->podRequest.MilliCPU, 1000);
  // Host port 0 is dropped when the ports are collected, so only 80 remains.
  EXPECT_EQ(meta->podPorts, (std::set<int32_t>{80}));
  EXPECT_FALSE(meta->podBestEffort);
  EXPECT_TRUE(IsPodBestEffort(*PodBuilder("b").Container().Build()));
  // A limit alone, with no request, is enough to make a pod not best-effort.
  EXPECT_FALSE(IsPodBestEffort(*PodBuilder("l").Limit("memory", "1Gi").Build()));
}

TEST(MetadataTest, PrecomputationsRunOnEveryRecord) {
  int runs = 0;
  RegisterPredicatePrecomputation("count", [&](PredicateMetadata* m) {
    runs++;
    // Sets a list that is present but empty, so the check at the end can tell "computed, no pods"
    // from "never computed".
    m->serviceAffinityMatchingPodList = std::vector<PodRef>{};
  });
  PredicateMetadataFactory f(std::make_shared<FakePodLister>(std::vector<PodRef>{}));
  auto ref = f.GetMetadata(PodBuilder("p").Build(), {});
  auto meta = AsPredicateMetadata(ref.get());
  // The first function refers to the local runs, which ends with this test. The name is therefore
  // given one that touches no local, before any later test can ask for metadata.
  RegisterPredicatePrecomputation("count", [](PredicateMetadata*) {});
  // One GetMetadata call must run the registered function exactly once; building the factory must
  // not run it.
  EXPECT_EQ(runs, 1);
  ASSERT_NE(meta, nullptr);
  EXPECT_TRUE(meta->serviceAffinityMatchingPodList.has_value());
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
