/*
 * Checks the per-node priorities on small hand-built nodes and pods. Most tests are tables whose
 * rows go through Score, which runs a map function with and without metadata and demands equal
 * answers, so a change to only one of those paths shows up. The reduce functions are tested on
 * bare score lists, apart from the map functions. Other tests check the log lines written at
 * verbosity 10 and the error for a NodeInfo that holds no node.
 */
#include "plugin/pkg/scheduler/algorithm/priorities/node_priorities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "plugin/pkg/scheduler/algorithm/test_objects.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::priorities {
namespace {

using algorithm::testing::InfoOf;
using algorithm::testing::NodeBuilder;
using algorithm::testing::PodBuilder;

// The map function's score, checked equal with and without metadata.
int64_t Score(const PriorityMapFunction& f, const PodRef& pod, const NodeInfo* info) {
  // The metadata is kept in a local, because the map function gets only a raw pointer to it.
  auto meta = GetPriorityMetadata(pod, {});
  auto with = f(*pod, meta.get(), info);
  auto without = f(*pod, nullptr, info);
  EXPECT_TRUE(with.ok()) << with.status().message();
  EXPECT_TRUE(without.ok());
  // No priority here yields -1, so the caller's comparison fails too, and a failed result is never
  // dereferenced.
  if (!with.ok() || !without.ok()) return -1;
  EXPECT_EQ(with->Score, without->Score);
  // Reads the node behind `info`, so this helper fits only a NodeInfo that has one; cases that
  // expect an error call the map function directly.
  EXPECT_EQ(with->Host, info->Node()->ObjectMeta.Name);
  return with->Score;
}

// A node of this capacity already holding pods that request `used` (cpu
// millis, memory bytes) in non-zero terms.
std::shared_ptr<NodeInfo> Loaded(const std::string& cpu, const std::string& memory, const std::string& used_cpu,
                                 const std::string& used_memory) {
  auto node = NodeBuilder("n").Allocatable("cpu", cpu).Allocatable("memory", memory).Build();
  // An explicit request of "0" stays 0 and gets no default: in the row with used memory "0", the
  // total of 209715200 bytes comes from the new pod alone.
  return InfoOf(node, {PodBuilder("used").Container({{"cpu", used_cpu}, {"memory", used_memory}}).Build()});
}

TEST(ResourcePrioritiesTest, Table) {
  // Without containers this pod requests nothing, so rows that use it depend only on the node's
  // load.
  auto none = PodBuilder("p").Build();
  struct Case {
    const char* name;
    std::shared_ptr<NodeInfo> node;
    PodRef pod;
    int64_t least, most, balanced;
  };
  // At exactly full capacity the unused score is 0, the used score 10, and the balance 0 because a
  // fraction of 1 is no longer below 1. In the rows with cpu over capacity or at zero capacity,
  // cpu gives 0 and memory 5, so both averages are 5 / 2 = 2.
  const Case cases[] = {
      // cpu (3000*10)/4000 = 7, memory 5 -> 6; used 1000/4000 -> 2, 5000/10000 -> 5 -> 3;
      // fractions 0.25 and 0.5 -> 10 - 2.5 = 7.
      {"1000 of 4000 millicores and 5000 of 10000 bytes", Loaded("4", "10000", "1", "5000"), none, 6, 3, 7},
      {"requested equals capacity", Loaded("4", "10000", "4", "10000"), none, 0, 10, 0},
      {"cpu above capacity scores 0 for cpu only", Loaded("1", "10000", "2", "5000"), none, 2, 2, 0},
      {"zero cpu capacity", Loaded("0", "10000", "1", "5000"), none, 2, 2, 0},
      {"equal fractions balance perfectly", Loaded("4", "8000", "1", "2000"), none, 7, 2, 10},
      // 1100 of 4000 millicores, 209715200 of 10^9 bytes: unused 7 and 7,
      // used 2 and 2, fractions 0.275 and 0.21 -> 9.
      {"the pod's own defaults count", Loaded("4", "1000000000", "1", "0"), PodBuilder("p").Container().Build(), 7,
       2, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Score(LeastRequestedPriorityMap, c.pod, c.node.get()), c.least);
    EXPECT_EQ(Score(MostRequestedPriorityMap, c.pod, c.node.get()), c.most);
    EXPECT_EQ(Score(BalancedResourceAllocationMap, c.pod, c.node.get()), c.balanced);
  }
}

TEST(ImageLocalityTest, Table) {
  constexpr int64_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    int64_t size;
    std::string image;
    int64_t score;
  };
  // The node always holds "app:1" with the row's size; `image` is what the pod asks for, so the
  // first two rows miss by name and the rest probe the size bounds. One byte below 1000 MiB the
  // quotient is 9, and 9 + 1 already gives 10.
  const Case cases[] = {
      {"no matching image", 500 * MiB, "other:1", 0},
      {"tag differs", 500 * MiB, "app:2", 0},
      {"just below 23 MiB", 23 * MiB - 1, "app:1", 0},
      {"exactly 23 MiB", 23 * MiB, "app:1", 1},
      {"500 MiB", 500 * MiB, "app:1", 5},
      {"just below 1000 MiB", 1000 * MiB - 1, "app:1", 10},
      {"2 GiB", 2048 * MiB, "app:1", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = InfoOf(NodeBuilder("n").Image("app:1", c.size).Build());
    EXPECT_EQ(Score(ImageLocalityPriorityMap, PodBuilder("p").Container({}, c.image).Build(), info.get()), c.score);
  }
  // The same image in two containers counts twice: 2 x 12 MiB reaches 23 MiB.
  auto info = InfoOf(NodeBuilder("n").Image("app:1", 12 * MiB).Build());
  // The sum is 24 MiB: 10 * 1 / 977 = 0, plus 1 = 1. Counted once, 12 MiB would score 0.
  EXPECT_EQ(Score(ImageLocalityPriorityMap, PodBuilder("p").Container({}, "app:1").Container({}, "app:1").Build(),
                  info.get()),
            1);
}

// Passes null metadata and an empty node map, which both reduce functions ignore. Hosts are named
// by position (n0, n1, ...), and the list is rewritten in place.
HostPriorityList Reduce(const PriorityReduceFunction& f, std::vector<int64_t> scores) {
  HostPriorityList list;
  for (size_t i = 0; i < scores.size(); i++) list.push_back({"n" + std::to_string(i), scores[i]});
  EXPECT_TRUE(f(*PodBuilder("p").Build(), nullptr, {}, &list).ok());
  return list;
}

// Drops the host names but keeps the order, so results can be compared with a plain list.
std::vector<int64_t> Scores(const HostPriorityList& l) {
  std::vector<int64_t> out;
  for (const auto& h : l) out.push_back(h.Score);
  return out;
}

TEST(ReduceTest, NodeAffinityAndTaintToleration) {
  using V = std::vector<int64_t>;
  EXPECT_EQ(Scores(Reduce(CalculateNodeAffinityPriorityReduce, {0, 30, 60})), (V{0, 5, 10}));
  // 10 * 1/3 = 3.33 is cut to 3, not rounded.
  EXPECT_EQ(Scores(Reduce(CalculateNodeAffinityPriorityReduce, {1, 3})), (V{3, 10}));
  // With all sums at 0 this reduce step gives 0, whereas the taint step below gives 10 for the
  // same input.
  EXPECT_EQ(Scores(Reduce(CalculateNodeAffinityPriorityReduce, {0, 0})), (V{0, 0}));
  EXPECT_EQ(Scores(Reduce(ComputeTaintTolerationPriorityReduce, {0, 1, 3})), (V{10, 6, 0}));
  EXPECT_EQ(Scores(Reduce(ComputeTaintTolerationPriorityReduce, {0, 0})), (V{10, 10}));
}

v1::PreferredSchedulingTerm Preferred(int32_t weight, std::string key, std::string op, std::vector<std::string> values) {
  v1::PreferredSchedulingTerm t;
  t.Weight = weight;
  // An empty key leaves the term without expressions instead of adding an invalid one.
  if (!key.empty()) t.Preference.MatchExpressions.push_back({std::move(key), std::move(op), std::move(values)});
  return t;
}

TEST(NodeAffinityPriorityTest, Table) {
  auto info = InfoOf(NodeBuilder("n").Label("zone", "a").Label("disk", "ssd").Build());
  struct Case {
    const char* name;
    std::vector<v1::PreferredSchedulingTerm> terms;
    int64_t score;
    bool error;
  };
  // In the first row weights 2 and 3 match and 5 does not, since the zone is "a". The two rows
  // with the operator "Bogus" differ only in weight, which shows that weight 0 is skipped before
  // parsing.
  const Case cases[] = {
      {"matching terms add their weights",
       {Preferred(2, "zone", "In", {"a"}), Preferred(3, "disk", "Exists", {}), Preferred(5, "zone", "In", {"b"})}, 5,
       false},
      {"weight 0 is skipped without evaluation", {Preferred(0, "zone", "Bogus", {"a"})}, 0, false},
      {"a bad term of weight 1 is an error", {Preferred(1, "zone", "Bogus", {"a"})}, 0, true},
      {"a term without expressions matches no node", {Preferred(4, "", "", {})}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Affinity a;
    // The optional must hold a value before the next line writes through it.
    a.NodeAffinity = v1::NodeAffinity{};
    a.NodeAffinity->PreferredDuringSchedulingIgnoredDuringExecution = c.terms;
    auto pod = PodBuilder("p").Affinity(a).Build();
    if (c.error) {
      // Called directly because Score expects success and would report the wanted error as a
      // failure.
      EXPECT_FALSE(CalculateNodeAffinityPriorityMap(*pod, nullptr, info.get()).ok());
    } else {
      EXPECT_EQ(Score(CalculateNodeAffinityPriorityMap, pod, info.get()), c.score);
    }
  }
}

TEST(NodeLabelPriorityTest, Table) {
  auto with = InfoOf(NodeBuilder("a").Label("ssd", "").Build());
  auto without = InfoOf(NodeBuilder("b").Build());
  auto pod = PodBuilder("p").Build();
  // The two functions mirror each other: on the same node one gives 10 where the other gives 0.
  auto [prefer, no_reduce] = NewNodeLabelPriority("ssd", true);
  auto [avoid, unused] = NewNodeLabelPriority("ssd", false);
  EXPECT_EQ(no_reduce, nullptr);
  EXPECT_EQ(Score(prefer, pod, with.get()), 10);
  EXPECT_EQ(Score(prefer, pod, without.get()), 0);
  EXPECT_EQ(Score(avoid, pod, with.get()), 0);
  EXPECT_EQ(Score(avoid, pod, without.get()), 10);
}

TEST(PreferAvoidPodsTest, Table) {
  // The first entry names no controller, so the loop has to pass over it to reach the one for
  // rs-1.
  const char* avoid =
      R"({"preferAvoidPods":[{"podSignature":{}},{"podSignature":{"podController":{"apiVersion":"v1","kind":"ReplicaSet","name":"x","uid":"rs-1","controller":true}}}]})";
  auto node = InfoOf(NodeBuilder("n").Annotation("scheduler.alpha.corvane.internal/preferAvoidPods", avoid).Build());
  auto broken = InfoOf(NodeBuilder("n").Annotation("scheduler.alpha.corvane.internal/preferAvoidPods", "{bad").Build());
  struct Case {
    const char* name;
    PodRef pod;
    std::shared_ptr<NodeInfo> node;
    int64_t score;
  };
  // The last argument of Owner marks the controlling reference. Without it the pod counts as
  // having no controller and scores 10, even though its owner's kind and uid are on the list.
  const Case cases[] = {
      {"listed replica set", PodBuilder("p").Owner("ReplicaSet", "rs-1", true).Build(), node, 0},
      {"other replica set", PodBuilder("p").Owner("ReplicaSet", "rs-2", true).Build(), node, 10},
      {"same uid, other kind", PodBuilder("p").Owner("ReplicationController", "rs-1", true).Build(), node, 10},
      {"stateful set owner is never avoided", PodBuilder("p").Owner("StatefulSet", "rs-1", true).Build(), node, 10},
      {"no controller", PodBuilder("p").Owner("ReplicaSet", "rs-1", false).Build(), node, 10},
      {"the controlling reference counts, not the first",
       PodBuilder("p").Owner("ReplicaSet", "rs-9", false).Owner("ReplicaSet", "rs-1", true).Build(), node, 0},
      {"undecodable annotation", PodBuilder("p").Owner("ReplicaSet", "rs-1", true).Build(), broken, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Score(CalculateNodePreferAvoidPodsPriorityMap, c.pod, c.node.get()), c.score);
  }
}

// A request above capacity is told at verbosity 10; a capacity of zero
// scores 0 without that line.
TEST(ResourcePrioritiesTest, OverCapacityAndScoreLines) {
  // Must be in force before the map functions run, since the lines checked below are written only
  // at this verbosity.
  base::testing::ScopedVerbosity v10(10);
  auto pod = PodBuilder("p").Build();
  {
    // Each block has its own capture, so the over-capacity line from this one cannot reach the
    // check for its absence in the next.
    base::testing::LogCapture log;
    // The temporary NodeInfo lives until the end of the full expression, long enough for Score to
    // use the raw pointer.
    EXPECT_EQ(Score(LeastRequestedPriorityMap, pod, Loaded("1", "10000", "2", "5000").get()), 2);
    EXPECT_TRUE(log.Has("Combined requested resources 2000 from existing pods exceeds capacity 1000 on node n"))
        << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Has("p -> n: Least Requested Priority, capacity 1000 millicores 10000 memory bytes, total request "
                        "2000 millicores 5000 memory bytes, score 0 CPU 5 memory"))
        << ::testing::PrintToString(log.Lines());
  }
  {
    base::testing::LogCapture log;
    EXPECT_EQ(Score(MostRequestedPriorityMap, pod, Loaded("0", "10000", "1", "5000").get()), 2);
    // 1000 requested against 0 is above capacity too, but the zero test comes first and returns
    // without a message.
    for (const auto& l : log.Lines()) EXPECT_FALSE(l.starts_with("Combined requested resources")) << l;
    EXPECT_TRUE(log.Has("p -> n: Most Requested Priority, capacity 0 millicores 10000 memory bytes, total request "
                        "1000 millicores 5000 memory bytes, score 0 CPU 5 memory"))
        << ::testing::PrintToString(log.Lines());
  }
}

TEST(TaintTolerationPriorityTest, CountsUntoleratedSoftTaints) {
  v1::Toleration soft;
  soft.Key = "a";
  soft.Operator = "Exists";
  soft.Effect = "PreferNoSchedule";
  // Starts as a copy, so the operator "Exists" carries over and only key and effect change.
  v1::Toleration hard = soft;
  hard.Key = "b";
  hard.Effect = "NoSchedule";
  auto node = InfoOf(NodeBuilder("n")
                         .Taint("a", "1", "PreferNoSchedule")
                         .Taint("b", "1", "PreferNoSchedule")
                         .Taint("c", "1", "PreferNoSchedule")
                         .Taint("d", "1", "NoSchedule")
                         .Build());
  // Taints a, b and c count; d has the effect NoSchedule and is ignored.
  EXPECT_EQ(Score(ComputeTaintTolerationPriorityMap, PodBuilder("p").Build(), node.get()), 3);
  // The toleration for b is filtered out because of its effect, so only a is tolerated, and b and
  // c remain.
  EXPECT_EQ(Score(ComputeTaintTolerationPriorityMap, PodBuilder("p").Toleration(soft).Toleration(hard).Build(),
                  node.get()),
            2)
      << "a NoSchedule toleration never cancels a soft taint";
}

// A default-built NodeInfo is not null but holds no node, which exercises the second half of the
// check in the map functions.
TEST(NodePrioritiesTest, MissingNodeObject) {
  NodeInfo no_node;
  auto pod = PodBuilder("p").Build();
  for (const auto& f : std::vector<PriorityMapFunction>{
           LeastRequestedPriorityMap, MostRequestedPriorityMap, BalancedResourceAllocationMap, ImageLocalityPriorityMap,
           CalculateNodeAffinityPriorityMap, NewNodeLabelPriority("x", true).first,
           CalculateNodePreferAvoidPodsPriorityMap, ComputeTaintTolerationPriorityMap}) {
    auto r = f(*pod, nullptr, &no_node);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "node not found");
  }
  // Without a pod there is nothing to derive, so the producer returns null instead of an empty
  // object.
  EXPECT_EQ(GetPriorityMetadata(nullptr, {}), nullptr);
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::algorithm::priorities
