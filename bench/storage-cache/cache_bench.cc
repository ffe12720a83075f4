// The watch cache against the store it fronts: a list of 10,000 pods served
// from memory versus read from the version-3 store, the memory one cached
// pod costs, and one change fanned out to 1,000 watchers.
//
// The store is the real embedded one on a temporary directory, reached over
// its loopback client port through the version-3 client, as in the server.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/api/types.h"
#include "server/storage/cacher/cacher.h"
#include "server/storage/hoard3/store.h"
#include "server/storage/testing/embedded_store.h"

namespace {

namespace api = ::unicorv::pkg::api;
namespace runtime = ::unicorv::machinery::runtime;
namespace reflect = ::unicorv::machinery::reflect;
namespace storage = ::unicorv::server::storage;
namespace cacher = ::unicorv::server::storage::cacher;
namespace mwatch = ::unicorv::machinery::watch;
using Clock = std::chrono::steady_clock;

// UNICORV_BENCH_PODS overrides the number of pods (for a quick run).
const int kPods = [] {
  const char* v = std::getenv("UNICORV_BENCH_PODS");
  return v ? std::atoi(v) : 10000;
}();

api::Pod MakePod(int i) {
  api::Pod p;
  p.ObjectMeta.Namespace = "ns-" + std::to_string(i % 10);
  p.ObjectMeta.Name = "pod-" + std::to_string(i);
  p.ObjectMeta.UID = "6f1c2a4e-0000-4000-8000-" + std::to_string(100000000000 + i);
  p.ObjectMeta.Labels = {{"app", "web-" + std::to_string(i % 50)}, {"tier", "frontend"}};
  p.ObjectMeta.Annotations = {{"owner", "team-" + std::to_string(i % 7)}};
  api::Container c;
  c.Name = "main";
  c.Image = "registry.local/web:1.0." + std::to_string(i % 13);
  c.Args = {"--port=8080", "--verbose"};
  api::ContainerPort port;
  port.ContainerPort = 8080;
  port.Protocol = "TCP";
  c.Ports.push_back(port);
  p.Spec.Containers.push_back(c);
  p.Spec.NodeName = "node-" + std::to_string(i % 20);
  p.Spec.RestartPolicy = "Always";
  p.Spec.DNSPolicy = "ClusterFirst";
  p.Status.Phase = "Running";
  p.Status.PodIP = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  return p;
}

std::string Key(const api::Pod& p) { return "pods/" + p.ObjectMeta.Namespace + "/" + p.ObjectMeta.Name; }

unicorv::base::Result<std::string> PodKey(const runtime::Object& o) { return Key(*o.As<api::Pod>()); }
unicorv::base::Result<storage::Attrs> PodAttrs(runtime::Object& o) {
  const api::Pod* p = o.As<api::Pod>();
  return storage::Attrs{p->ObjectMeta.Labels,
                        {{"metadata.name", p->ObjectMeta.Name},
                         {"metadata.namespace", p->ObjectMeta.Namespace},
                         {"spec.nodeName", p->Spec.NodeName}},
                        false};
}

// One store with 10,000 pods and a Cacher in front, made once.
struct World {
  World() {
    if (!hoard.Started().ok()) std::abort();
    client = hoard.NewClient();
    store = storage::hoard3::New(client, storage::testing::CoreProtobufCodec(), "/registry",
                                 storage::value::IdentityTransformer());
    std::vector<std::thread> writers;
    std::atomic<int> next{0};
    for (int t = 0; t < 16; ++t) {
      writers.emplace_back([&] {
        for (int i = next++; i < kPods; i = next++) {
          api::Pod p = MakePod(i);
          std::string k = Key(p);
          if (store->Create(storage::Context(), k, runtime::MakeObject(std::move(p)), nullptr, 0)) std::abort();
        }
      });
    }
    for (auto& w : writers) w.join();
    cacher::CacherConfig c;
    c.CacheCapacity = 1000;
    c.Storage = store;
    c.Type = reflect::TypeOf<api::Pod>();
    c.ResourcePrefix = "pods";
    c.KeyFunc = PodKey;
    c.GetAttrsFunc = PodAttrs;
    c.TriggerPublisherFunc = storage::NoTriggerPublisher;
    c.NewListFunc = [] { return runtime::MakeObject(api::PodList{}); };
    auto made = cacher::NewCacherFromConfig(std::move(c));
    if (!made.ok()) std::abort();
    cache = std::move(*made);
    if (!cache->LastSyncResourceVersion(storage::Context()).ok()) std::abort();
  }
  storage::testing::EmbeddedStore hoard;
  std::shared_ptr<unicorv::hoard::clientv3::Client> client;
  std::shared_ptr<storage::Interface> store;
  std::unique_ptr<cacher::Cacher> cache;
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

void ListFrom(benchmark::State& state, storage::Interface& s, const std::string& rv) {
  size_t n = 0;
  for (auto _ : state) {
    auto list = runtime::MakeObject(api::PodList{});
    if (s.List(storage::Context(), "pods", rv, storage::EverythingPredicate(), list)) std::abort();
    n = list->As<api::PodList>()->Items.size();
    benchmark::DoNotOptimize(list);
  }
  if (n != kPods) std::abort();
  state.counters["pods"] = static_cast<double>(n);
}

void BM_ListFromStore(benchmark::State& state) { ListFrom(state, *TheWorld().store, ""); }
BENCHMARK(BM_ListFromStore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListFromCache(benchmark::State& state) { ListFrom(state, *TheWorld().cache, "0"); }
BENCHMARK(BM_ListFromCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// A label selector that keeps one pod in fifty.
void BM_ListFromCacheSelected(benchmark::State& state) {
  storage::SelectionPredicate pred;
  pred.Label = *unicorv::machinery::labels::Parse("app=web-7");
  pred.Field = unicorv::machinery::fields::Selector::Everything();
  pred.GetAttrs = PodAttrs;
  for (auto _ : state) {
    auto list = runtime::MakeObject(api::PodList{});
    if (TheWorld().cache->List(storage::Context(), "pods", "0", pred, list)) std::abort();
    if (list->As<api::PodList>()->Items.size() != kPods / 50) std::abort();
  }
}
BENCHMARK(BM_ListFromCacheSelected)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two ways to copy 10,000 pods into a list: the compiled copy of the
// record type and the generic copy through its field table (what a list
// from memory uses).
void BM_CopyPods(benchmark::State& state) {
  std::vector<api::Pod> pods;
  for (int i = 0; i < kPods; ++i) pods.push_back(MakePod(i));
  const reflect::TypeInfo* t = reflect::TypeOf<api::Pod>();
  for (auto _ : state) {
    std::vector<api::Pod> out(pods.size());
    if (state.range(0) == 0) {
      for (size_t i = 0; i < pods.size(); ++i) out[i] = pods[i];
    } else {
      for (size_t i = 0; i < pods.size(); ++i) t->copy(&pods[i], &out[i]);
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CopyPods)->ArgName("generic")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap bytes per cached pod: the shared decoded object, its stored entry and
// its share of the ring, against the object alone.
void BM_MemoryPerCachedObject(benchmark::State& state) {
  double per_cached = 0, per_object = 0;
  for (auto _ : state) {
    const size_t base = mallinfo2().uordblks;
    std::vector<cacher::ObjectRef> objects;
    objects.reserve(kPods);
    for (int i = 0; i < kPods; ++i) {
      auto p = MakePod(i);
      p.ObjectMeta.ResourceVersion = std::to_string(i + 1);
      objects.push_back(runtime::MakeObject(std::move(p)));
    }
    const size_t with_objects = mallinfo2().uordblks;
    {
      auto wc = std::make_shared<cacher::WatchCache>(kPods, PodKey, PodAttrs);
      std::vector<unicorv::client::tools::cache::Item> items(objects.begin(), objects.end());
      if (!wc->Replace(items, std::to_string(kPods)).ok()) std::abort();
      items.clear();
      items.shrink_to_fit();
      // Every pod changes once: the ring fills with events carrying both states.
      for (int i = 0; i < kPods; ++i) {
        auto p = *objects[static_cast<size_t>(i)]->As<api::Pod>();
        p.ObjectMeta.ResourceVersion = std::to_string(kPods + i + 1);
        if (!wc->Update(cacher::ObjectRef(runtime::MakeObject(std::move(p)))).ok()) std::abort();
      }
      objects.clear();
      objects.shrink_to_fit();
      const size_t with_cache = mallinfo2().uordblks;
      per_object = static_cast<double>(with_objects - base) / kPods;
      per_cached = static_cast<double>(with_cache - base) / kPods;
    }
  }
  state.counters["bytes_per_pod_object"] = per_object;
  state.counters["bytes_per_cached_pod_with_event"] = per_cached;
}
BENCHMARK(BM_MemoryPerCachedObject)->Iterations(1)->Unit(benchmark::kMillisecond);

// One pod change fanned out to 1,000 watchers of its namespace: from the
// change entering the watch cache (as the reflector hands it over) to the
// last watcher's receipt of its own copy.
void BM_FanOut(benchmark::State& state) {
  World& w = TheWorld();
  const int watchers = static_cast<int>(state.range(0));
  std::vector<storage::WatchPtr> ws;
  for (int i = 0; i < watchers; ++i) {
    auto [watch, err] = w.cache->WatchList(storage::Context(), "pods/ns-3", "0", storage::EverythingPredicate());
    if (err) std::abort();
    for (int j = 0; j < kPods / 10; ++j) {  // the present state first
      if (!watch->ResultChan().Take()) std::abort();
    }
    ws.push_back(watch);
  }
  static uint64_t rv = uint64_t{1} << 40;  // above anything the store has written
  api::Pod pod = MakePod(3);
  for (auto _ : state) {
    pod.ObjectMeta.ResourceVersion = std::to_string(++rv);
    if (!w.cache->watch_cache().Update(cacher::ObjectRef(runtime::MakeObject(pod))).ok()) std::abort();
    for (auto& watch : ws) {
      auto ev = watch->ResultChan().Take();
      if (!ev || ev->type != mwatch::kModified) std::abort();
    }
  }
  state.counters["watchers"] = watchers;
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
