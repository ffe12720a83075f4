// Throughput of the key space over a Cistern file: puts with batched backend
// commits, range reads, and a put's fan-out to many watchers.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "hoard/mvcc/backend/cistern_engine.h"
#include "hoard/mvcc/watchable_store.h"

namespace unicorv::hoard::mvcc {
namespace {

struct World {
  // `keep_changes`: as the store runs it, the backend keeps each change
  // until a commit saved it (to make them again after a commit that found
  // the disk full).
  explicit World(bool keep_changes = false) {
    char tmpl[] = "/tmp/mvcc_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    env = backend::NewCisternEngineEnv();
    b = std::make_unique<backend::Backend>(env, dir + "/db");
    if (keep_changes) b->SetFullDiskHandler([](const base::Status&) {});
    lessor = lease::NewLessor(b.get(), {});
    s = std::make_unique<WatchableStore>(b.get(), lessor.get(), nullptr);
  }
  ~World() {
    s.reset();
    lessor.reset();
    b.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<backend::EngineEnv> env;
  std::unique_ptr<backend::Backend> b;
  std::unique_ptr<lease::Lessor> lessor;
  std::unique_ptr<WatchableStore> s;
};

std::string Key(int i) { return fmt::format("/registry/pods/default/pod-{:08}", i); }

// Puts of new and overwritten keys; commits come from the backend's 100 ms
// loop and its 10,000-change limit, so the figure includes the syncs.
void BM_Put(benchmark::State& state) {
  World w(state.range(1) != 0);
  const std::string value(static_cast<size_t>(state.range(0)), 'v');
  std::mt19937 rng(1);
  for (auto _ : state) w.s->Put(Key(static_cast<int>(rng() % 100000)), value, 0);
  w.b->ForceCommit();
  state.SetItemsProcessed(state.iterations());
  state.counters["commits"] = static_cast<double>(w.b->Commits());
}
BENCHMARK(BM_Put)->ArgsProduct({{128, 1024}, {0, 1}})->ArgNames({"value", "keep"})->UseRealTime();

void Fill(World& w, int n) {
  const std::string value(256, 'v');
  for (int i = 0; i < n; ++i) w.s->Put(Key(i), value, 0);
  w.b->ForceCommit();
}

void BM_RangeOneKey(benchmark::State& state) {
  World w;
  Fill(w, 100000);
  std::mt19937 rng(2);
  for (auto _ : state) {
    auto r = w.s->Range(Key(static_cast<int>(rng() % 100000)), std::nullopt, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangeOneKey)->UseRealTime();

// A prefix range returning state.range(0) keys.
void BM_RangePrefix(benchmark::State& state) {
  World w;
  Fill(w, 100000);
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(3);
  for (auto _ : state) {
    int start = static_cast<int>(rng() % (100000 - n));
    auto r = w.s->Range(Key(start), std::string_view(Key(start + n)), {});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RangePrefix)->Arg(100)->Arg(1000)->UseRealTime();

// One put notifying state.range(0) synced watchers of its key, each on its
// own stream, drained as a watch service would.
void BM_WatchFanout(benchmark::State& state) {
  World w;
  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<WatchStream>> streams;
  for (int i = 0; i < n; ++i) {
    streams.push_back(w.s->NewWatchStream());
    streams.back()->Watch("/registry/pods/", std::string_view("/registry/pods0"), 0);
  }
  const std::string value(256, 'v');
  int64_t events = 0;
  for (auto _ : state) {
    w.s->Put(Key(static_cast<int>(events % 1000)), value, 0);
    for (auto& st : streams) {
      while (auto r = st->Chan().TryRecv()) events += static_cast<int64_t>(r->events.size());
    }
  }
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_WatchFanout)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

// The key index rebuilt from 100,000 keys (a restart's work in the key
// space), one record per key or four, the keys written in key order or
// shuffled.
void BM_Rebuild(benchmark::State& state) {
  World w;
  const int keys = 100000;
  std::vector<int> order(keys);
  for (int i = 0; i < keys; ++i) order[i] = i;
  if (state.range(1) != 0) std::shuffle(order.begin(), order.end(), std::mt19937(3));
  const std::string value(256, 'v');
  for (int round = 0; round < state.range(0); ++round) {
    for (int i : order) w.s->Put(Key(i), value, 0);
  }
  w.b->ForceCommit();
  for (auto _ : state) {
    auto s = std::make_unique<Store>(w.b.get(), nullptr, nullptr);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys * state.range(0));
}
BENCHMARK(BM_Rebuild)
    ->ArgNames({"records_per_key", "shuffled"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace unicorv::hoard::mvcc

BENCHMARK_MAIN();
