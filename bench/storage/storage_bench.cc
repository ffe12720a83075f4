// Create latency through the version-3 storage under 64 concurrent request
// threads, beside the store's own put rate measured the same way in the same
// run: the storage's cost is the difference (encoding, the transformer, the
// create-if-absent transaction).
//
// One embedded store (temporary directory, loopback port), one storage and
// one version-3 client shared by all threads, as one resource's storage is
// shared by the API server's request threads. Each benchmark runs for
// UNICORV_BENCH_SECONDS (default 3) and reports calls/s and p50/p99 in
// microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "pkg/api/types.h"
#include "server/storage/hoard3/store.h"
#include "server/storage/testing/embedded_store.h"

namespace {

namespace storage = ::unicorv::server::storage;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::api;
namespace clientv3 = ::unicorv::hoard::clientv3;

struct Fixture {
  storage::testing::EmbeddedStore hoard;
  std::shared_ptr<clientv3::Client> client;
  std::unique_ptr<storage::Interface> store;
  Fixture() {
    if (!hoard.Started().ok()) std::abort();
    client = hoard.NewClient();
    store = storage::hoard3::New(client, storage::testing::CoreProtobufCodec(), "/registry",
                                 storage::value::IdentityTransformer());
  }
};
Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

std::chrono::milliseconds RunTime() {
  const char* s = std::getenv("UNICORV_BENCH_SECONDS");
  return std::chrono::milliseconds(static_cast<int64_t>((s ? std::atof(s) : 3.0) * 1000));
}

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

runtime::ObjectPtr Pod(const std::string& name) {
  api::Pod p;
  p.ObjectMeta.Namespace = "bench";
  p.ObjectMeta.Name = name;
  p.ObjectMeta.Labels = {{"app", "bench"}, {"tier", "web"}};
  api::Container c;
  c.Name = "main";
  c.Image = "registry.example/bench:1.0";
  p.Spec.Containers = {c};
  p.Spec.NodeName = "node-1";
  return runtime::MakeObject(std::move(p));
}

// Runs `clients` threads calling op(client, seq) for the run time.
void RunLoad(benchmark::State& state, int clients, const std::function<bool(int, uint64_t)>& op) {
  auto& clock = unicorv::base::clock::RealClock::Get();
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> errors{0};
    std::vector<std::thread> threads;
    auto start = clock.SteadyNow();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto& mine = lat[static_cast<size_t>(c)];
        for (uint64_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
          auto t0 = clock.SteadyNow();
          if (!op(c, seq)) errors.fetch_add(1);
          mine.push_back(std::chrono::duration<double, std::micro>(clock.SteadyNow() - t0).count());
        }
      });
    }
    clock.Sleep(RunTime());
    stop = true;
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(clock.SteadyNow() - start).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    state.counters["calls_per_s"] = static_cast<double>(all.size()) / secs;
    state.counters["p50_us"] = Percentile(all, 0.50);
    state.counters["p99_us"] = Percentile(all, 0.99);
    state.counters["errors"] = static_cast<double>(errors.load());
  }
}

std::atomic<uint64_t> run_id{0};

void BM_StorageCreate(benchmark::State& state) {
  auto& f = F();
  int clients = static_cast<int>(state.range(0));
  uint64_t run = run_id.fetch_add(1);
  storage::Context ctx;
  RunLoad(state, clients, [&](int c, uint64_t seq) {
    std::string name = "p-" + std::to_string(run) + "-" + std::to_string(c) + "-" + std::to_string(seq);
    auto out = runtime::MakeObject(api::Pod{});
    return !f.store->Create(ctx, "pods/bench/" + name, Pod(name), out, 0);
  });
}

// The store alone: the same encoded value put by the same client.
void BM_StorePut(benchmark::State& state) {
  auto& f = F();
  int clients = static_cast<int>(state.range(0));
  std::string value;
  if (!storage::testing::CoreProtobufCodec()->Encode(*Pod("template"), &value).ok()) std::abort();
  uint64_t run = run_id.fetch_add(1);
  clientv3::Context ctx;
  RunLoad(state, clients, [&](int c, uint64_t seq) {
    std::string key = "/raw/" + std::to_string(run) + "-" + std::to_string(c) + "-" + std::to_string(seq);
    return f.client->kv().Put(ctx, key, value).ok();
  });
}

BENCHMARK(BM_StorePut)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageCreate)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorePut)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageCreate)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
