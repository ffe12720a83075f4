// The predicate pass of one scheduling attempt over many nodes: metadata
// once, then the default fit predicates for every node on 16 workers, as the
// generic scheduler runs them; and the per-node priority maps beside it.
#include <benchmark/benchmark.h>

#include <atomic>

#include "client/util/workqueue/parallelizer.h"
#include "plugin/pkg/scheduler/algorithm/fake_listers.h"
#include "plugin/pkg/scheduler/algorithm/predicates/inter_pod_affinity.h"
#include "plugin/pkg/scheduler/algorithm/predicates/node_conditions.h"
#include "plugin/pkg/scheduler/algorithm/predicates/predicates.h"
#include "plugin/pkg/scheduler/algorithm/priorities/node_priorities.h"
#include "plugin/pkg/scheduler/algorithm/test_objects.h"

namespace {

using namespace unicorv::plugin::pkg::scheduler::algorithm;  // NOLINT
namespace v1 = ::unicorv::pkg::api::v1;
using testing::NodeBuilder;
using testing::PodBuilder;

// A generated cluster feeds two benchmarks, each of which evaluates one new pod against the nodes
// in parallel. Cluster keeps the node infos twice: by name for metadata and lookup, and in a
// vector from which a worker takes a node by index. Metadata is built once per iteration before
// the workers start and is then shared by them. The predicate pass counts the nodes that accept
// the pod, while the priority pass adds scores into one slot per node. The lookup class gives the
// affinity predicate a node by name.
class Nodes : public predicates::NodeLookup {
 public:
  explicit Nodes(const NodeInfoMap& infos) : infos_(infos) {}
  unicorv::base::Result<NodeRef> GetNodeInfo(const std::string& name) const override {
    auto it = infos_.find(name);
    if (it == infos_.end()) return unicorv::base::NotFound("node '" + name + "' not found");
    return it->second->Node();
  }

 private:
  // Only a reference, so the map must outlive the lookup. In BM_PredicatePass the cluster is
  // declared before the predicate that holds the lookup and is therefore destroyed after it.
  const NodeInfoMap& infos_;
};

// `nodes` nodes in ten zones, each with `per_node` pods, every tenth pod
// carrying a required anti-affinity term.
struct Cluster {
  NodeInfoMap infos;
  std::vector<NodeInfoRef> list;
  std::vector<PodRef> pods;

  Cluster(int nodes, int per_node) {
    v1::Affinity anti;
    anti.PodAntiAffinity = v1::PodAntiAffinity{};
    v1::PodAffinityTerm term;
    term.LabelSelector = ::unicorv::machinery::apis::meta::v1::LabelSelector{};
    // Existing pods are labelled app0 to app19, so none of them matches this selector. The new pod
    // in BM_PredicatePass is labelled solo and does match, which gives the affinity predicate
    // existing terms to weigh against it.
    term.LabelSelector->MatchLabels = {{"app", "solo"}};
    // Each node carries its own name under this label, so the term reaches no further than the
    // node its pod runs on.
    term.TopologyKey = "corvane.internal/hostname";
    anti.PodAntiAffinity->RequiredDuringSchedulingIgnoredDuringExecution = {term};
    for (int n = 0; n < nodes; n++) {
      std::string name = "node-" + std::to_string(n);
      // Zones repeat every ten nodes and the NoSchedule taint every seven. So node-3 is in z3 with
      // the softer PreferNoSchedule, while node-63 is in z3 with NoSchedule.
      auto node = NodeBuilder(name)
                      .Allocatable("cpu", "32")
                      .Allocatable("memory", "128Gi")
                      .Allocatable("pods", "110")
                      .Label("corvane.internal/hostname", name)
                      .Label("failure-domain.beta.corvane.internal/zone", "z" + std::to_string(n % 10))
                      .Taint("dedicated", "batch", n % 7 == 0 ? "NoSchedule" : "PreferNoSchedule")
                      .Build();
      std::vector<PodRef> on;
      for (int p = 0; p < per_node; p++) {
        PodBuilder b("pod-" + std::to_string(n) + "-" + std::to_string(p));
        // With 30 pods a node has 7.5 CPU and 15 GiB requested out of 32 CPU and 128 GiB, so there
        // is room for the new pod's requests in both benchmarks.
        b.Container({{"cpu", "250m"}, {"memory", "512Mi"}}).Label("app", "app" + std::to_string(p % 20)).NodeName(name);
        // Of 30 pods, numbers 0, 10 and 20 get the term and host ports 9000, 9010 and 9020. The
        // ports differ within a node, and none equals the 8080 that the new pod asks for.
        if (p % 10 == 0) b.Affinity(anti).HostPort(9000 + p);
        on.push_back(b.Build());
      }
      pods.insert(pods.end(), on.begin(), on.end());
      auto info = testing::InfoOf(node, on);
      infos[name] = info;
      list.push_back(info);
    }
  }
};

void BM_PredicatePass(benchmark::State& state) {
  Cluster cluster(static_cast<int>(state.range(0)), 30);
  auto pod_lister = std::make_shared<FakePodLister>(cluster.pods);
  auto affinity = predicates::NewPodAffinityPredicate(std::make_shared<Nodes>(cluster.infos), pod_lister);
  auto producer = predicates::NewPredicateMetadataFactory(pod_lister);
  auto pod = PodBuilder("new")
                 .Container({{"cpu", "500m"}, {"memory", "1Gi"}})
                 .HostPort(8080)
                 .Label("app", "solo")
                 .NodeSelector("failure-domain.beta.corvane.internal/zone", "z3")
                 .Build();
  // Order affects cost: the first refusal ends the work on a node, so the affinity predicate at
  // the end runs only for nodes that passed all the others.
  const std::vector<FitPredicate> predicates = {predicates::GeneralPredicates, predicates::PodToleratesNodeTaints,
                                                predicates::CheckNodeMemoryPressurePredicate,
                                                predicates::CheckNodeDiskPressurePredicate, affinity};
  for (auto _ : state) {
    // Built inside the timed loop, so its cost is part of every pass.
    auto meta = producer(pod, cluster.infos);
    std::atomic<int> fit{0};
    unicorv::client::util::workqueue::Parallelize(16, static_cast<int>(cluster.list.size()), [&](int i) {
      for (const auto& p : predicates) {
        // This return leaves the call for one node only; the other nodes are still checked.
        if (!p(*pod, meta.get(), cluster.list[i].get()).fit) return;
      }
      // Only the total matters, not the order of the additions, so relaxed ordering is enough.
      fit.fetch_add(1, std::memory_order_relaxed);
    });
    benchmark::DoNotOptimize(fit.load());
  }
  // A node counts as handled even if an early predicate refused it: ten passes a second over 1000
  // nodes show as 10,000.
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(state.iterations() * cluster.list.size()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PredicatePass)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PriorityMaps(benchmark::State& state) {
  Cluster cluster(static_cast<int>(state.range(0)), 30);
  auto pod = PodBuilder("new").Container({{"cpu", "500m"}, {"memory", "1Gi"}}).Build();
  const std::vector<PriorityMapFunction> maps = {
      priorities::LeastRequestedPriorityMap, priorities::BalancedResourceAllocationMap,
      priorities::CalculateNodeAffinityPriorityMap, priorities::ComputeTaintTolerationPriorityMap,
      priorities::CalculateNodePreferAvoidPodsPriorityMap};
  for (auto _ : state) {
    auto meta = priorities::GetPriorityMetadata(pod, cluster.infos);
    // All slots exist before the workers start, and the call for node i writes only totals[i], so
    // the sums need no lock. The vector must not be resized while they run.
    std::vector<int64_t> totals(cluster.list.size());
    unicorv::client::util::workqueue::Parallelize(16, static_cast<int>(cluster.list.size()), [&](int i) {
      for (const auto& m : maps) {
        auto r = m(*pod, meta.get(), cluster.list[i].get());
        // A map that fails adds nothing, and the node's total is then the sum of the others.
        if (r.ok()) totals[i] += r->Score;
      }
    });
    benchmark::DoNotOptimize(totals.data());
  }
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(state.iterations() * cluster.list.size()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PriorityMaps)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
