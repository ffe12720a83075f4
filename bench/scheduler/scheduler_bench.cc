// Pods scheduled per second through the generic scheduler in-process with
// the default provider's predicates and priorities: 10,000 pending pods
// (100 milli-CPU, 100 MiB each) over 100 or 1,000 ready nodes, each placed
// pod assumed in the cache before the next is scheduled, as the loop does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "plugin/pkg/scheduler/algorithmprovider/defaults/defaults.h"
#include "plugin/pkg/scheduler/core/generic_scheduler.h"
#include "plugin/pkg/scheduler/factory/plugins.h"

namespace unicorv::plugin::pkg::scheduler {
namespace {

namespace v1 = ::unicorv::pkg::api::v1;
namespace resource = ::unicorv::machinery::api::resource;
using algorithm::NodeRef;
using algorithm::PodRef;

// Each iteration builds a cache, nodes and pods with the timer paused, then schedules the pods one
// by one and records each placement in the cache. Small listers supply the plugin factory: pods
// are read from the live cache, so earlier placements are visible, while nodes come from fixed
// collections and services are an empty list. The same node objects are given to the cache, the
// lister and the lookup by name, so the three agree. The factory turns the provider's keys into
// the predicates and priorities that the scheduler is built with.
class Nodes final : public algorithm::NodeLister {
 public:
  explicit Nodes(std::vector<NodeRef> n) : n_(std::move(n)) {}
  // Each call returns a new vector, but copies only the pointers: 1000 nodes mean 1000 pointers,
  // not 1000 node objects.
  base::Result<std::vector<NodeRef>> List() const override { return n_; }

 private:
  std::vector<NodeRef> n_;
};

// The empty list is a successful result, so a priority that asks for a pod's services finds none
// instead of an error.
class NoServices final : public algorithm::ServiceLister {
 public:
  base::Result<std::vector<algorithm::ServiceRef>> GetPodServices(const v1::Pod&) const override {
    return std::vector<algorithm::ServiceRef>{};
  }
  base::Result<std::vector<algorithm::ServiceRef>> List(const machinery::labels::Selector&) const override {
    return std::vector<algorithm::ServiceRef>{};
  }
};

class CachePods final : public algorithm::PodLister {
 public:
  explicit CachePods(std::shared_ptr<schedulercache::Cache> c) : c_(std::move(c)) {}
  base::Result<std::vector<PodRef>> List(const machinery::labels::Selector& s) const override { return c_->List(s); }

 private:
  // Shared ownership keeps the cache alive for as long as a plugin holds this lister.
  std::shared_ptr<schedulercache::Cache> c_;
};

class NodeByName final : public algorithm::predicates::NodeLookup {
 public:
  explicit NodeByName(std::vector<NodeRef> nodes) {
    // A repeated name would replace the earlier node; MakeNode takes the name from the index, so
    // names here are unique.
    for (auto& n : nodes) m_[n->ObjectMeta.Name] = n;
  }
  base::Result<NodeRef> GetNodeInfo(const std::string& name) const override {
    auto it = m_.find(name);
    if (it == m_.end()) return base::NotFound("node '" + name + "' not found");
    return it->second;
  }

 private:
  std::map<std::string, NodeRef> m_;
};

NodeRef MakeNode(int i) {
  auto n = std::make_shared<v1::Node>();
  n->ObjectMeta.Name = "node-" + std::to_string(i);
  n->ObjectMeta.Labels = {{"corvane.internal/hostname", n->ObjectMeta.Name}};
  // Capacity and allocatable get equal amounts, so nothing is held back from pods: 32 CPU, 64 GiB
  // and 110 pods per node.
  for (auto* l : {&n->Status.Capacity, &n->Status.Allocatable}) {
    (*l)["cpu"] = resource::Quantity::FromMilli(32000, resource::Format::kDecimalSI);
    (*l)["memory"] = resource::Quantity::FromInt(int64_t{64} << 30, resource::Format::kBinarySI);
    (*l)["pods"] = resource::Quantity::FromInt(110, resource::Format::kDecimalSI);
  }
  n->Status.Conditions.push_back({.Type = "Ready", .Status = "True"});
  return n;
}

PodRef MakePod(int i) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.Namespace = "bench";
  p->ObjectMeta.Name = "pod-" + std::to_string(i);
  // Name and UID both follow the index, so no two pods of a run coincide in either.
  p->ObjectMeta.UID = "uid-" + std::to_string(i);
  p->ObjectMeta.Labels = {{"app", "bench"}};
  auto& c = p->Spec.Containers.emplace_back();
  c.Name = "c";
  c.Resources.Requests["cpu"] = resource::Quantity::FromMilli(100, resource::Format::kDecimalSI);
  c.Resources.Requests["memory"] = resource::Quantity::FromInt(100 << 20, resource::Format::kBinarySI);
  return p;
}

void BM_ScheduleDefaultProvider(benchmark::State& state) {
  const int nodes_n = static_cast<int>(state.range(0));
  // The pod slots are the tightest limit. 100 nodes offer 100 * 110 = 11,000 slots for 10,000
  // pods, which need only 1000 of 3200 CPU. A count above 11,000 would leave a pod with no node
  // and end that run with an error.
  const int kPods = std::getenv("SCHED_BENCH_PODS") ? std::atoi(std::getenv("SCHED_BENCH_PODS")) : 10000;
  // Registration has to come before DefaultProvider is looked up in the plugin registry below.
  algorithmprovider::defaults::Register();
  std::vector<double> latencies_us;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a new cache, since the placements of an earlier one would still occupy
    // the nodes.
    auto cache = schedulercache::Cache::NewWithoutSweep(std::make_shared<base::clock::RealClock>(), std::chrono::seconds(30));
    std::vector<NodeRef> nodes;
    for (int i = 0; i < nodes_n; ++i) {
      nodes.push_back(MakeNode(i));
      (void)cache->AddNode(nodes.back());
    }
    auto lister = std::make_shared<Nodes>(nodes);
    factory::PluginFactoryArgs args;
    args.PodLister = std::make_shared<CachePods>(cache);
    args.ServiceLister = std::make_shared<NoServices>();
    args.ControllerLister = std::make_shared<algorithm::EmptyControllerLister>();
    args.ReplicaSetLister = std::make_shared<algorithm::EmptyReplicaSetLister>();
    args.StatefulSetLister = std::make_shared<algorithm::EmptyStatefulSetLister>();
    args.NodeLister = lister;
    args.NodeInfo = std::make_shared<NodeByName>(nodes);
    auto& r = factory::Plugins();
    auto provider = *r.GetAlgorithmProvider("DefaultProvider");
    // Predicates and priorities are made from args, so every lister must be set before this point.
    core::GenericScheduler g(cache, *r.GetFitPredicateFunctions(provider.FitPredicateKeys, args, nullptr),
                             r.GetPredicateMetadataProducer(args),
                             *r.GetPriorityFunctionConfigs(provider.PriorityFunctionKeys, args, nullptr),
                             r.GetPriorityMetadataProducer(args), {});
    std::vector<PodRef> pods;
    for (int i = 0; i < kPods; ++i) pods.push_back(MakePod(i));
    state.ResumeTiming();
    for (const auto& pod : pods) {
      const auto start = std::chrono::steady_clock::now();
      auto host = g.Schedule(pod, *lister);
      if (!host.ok()) {
        state.SkipWithError(host.status().message().c_str());
        // Returning here also skips the percentiles and the rate, which would describe only part
        // of a run.
        return;
      }
      // The node name goes into a copy, so the pending pod that was passed to Schedule stays
      // unassigned.
      auto assumed = std::make_shared<v1::Pod>(*pod);
      assumed->Spec.NodeName = *host;
      (void)cache->AssumePod(assumed);
      // The sample covers the scheduling call, the copy of the pod and the update of the cache.
      latencies_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  // The paused setup is not part of the time divided by: 10,000 pods in 20 measured seconds give
  // 500.
  state.counters["pods_per_s"] = benchmark::Counter(static_cast<double>(kPods) * state.iterations(), benchmark::Counter::kIsRate);
  // Samples from all iterations are sorted together; with 10,000 of them these are elements 5000
  // and 9900.
  state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
}
// One iteration is already a full run over all pods. Without the fixed count the library would
// choose its own and could repeat the setup many times.
BENCHMARK(BM_ScheduleDefaultProvider)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler

BENCHMARK_MAIN();
