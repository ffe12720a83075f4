// The v2 key tree's hot paths: writes (with and without watchers), reads of
// single keys and of listings, the expiry sweep and the snapshot.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "hoard/store/store.h"

namespace {

using namespace unicorv::hoard::store;

// Spreads the keys over 100 directories, and keeps them distinct by putting i in the last part
// too: i = 205 gives /1/dir5/key205. With n = 100000 each directory holds 1000 keys.
std::vector<std::string> Keys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("/1/dir" + std::to_string(i % 100) + "/key" + std::to_string(i));
  return keys;
}

void BM_Set(benchmark::State& state) {
  auto s = New({"/0", "/1"});
  auto keys = Keys(100000);
  const std::string value(state.range(0), 'v');
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps round the key list, so the first 100000 writes create keys and later ones
    // replace them. The argument sets the value's size in bytes.
    auto r = s->Set(keys[i++ % keys.size()], false, value, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Set)->Arg(128)->Arg(1024);

void BM_Get(benchmark::State& state) {
  auto s = New({"/0", "/1"});
  auto keys = Keys(100000);
  for (const auto& k : keys) (void)s->Set(k, false, "value", {});
  size_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 100000, so the steps visit each key once before repeating, while
    // jumping about the tree: indexes 0, 7919, 15838, and after 13 steps 2947.
    auto r = s->Get(keys[(i++ * 7919) % keys.size()], false, false);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get);

// A sorted listing of one directory of n files.
void BM_GetDirSorted(benchmark::State& state) {
  auto s = New({"/0", "/1"});
  for (int i = 0; i < state.range(0); ++i) (void)s->Set("/1/d/k" + std::to_string(i), false, "value", {});
  for (auto _ : state) {
    auto r = s->Get("/1/d", true, true);
    benchmark::DoNotOptimize(r);
  }
  // An item is one listed entry, not one listing, so the rates for 100 and 1000 files compare
  // directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetDirSorted)->Arg(100)->Arg(1000);

// Each write reaches n stream watchers of "/1", which are drained.
void BM_WatchFanout(benchmark::State& state) {
  auto s = New({"/0", "/1"});
  std::vector<std::shared_ptr<Watcher>> ws;
  for (int i = 0; i < state.range(0); ++i) ws.push_back(*s->Watch("/1", true, true, 0));
  for (auto _ : state) {
    (void)s->Set("/1/a/b", false, "v", {});
    // Takes one event from each watcher after each write, so events don't build up in the channels
    // from one iteration to the next.
    for (auto& w : ws) benchmark::DoNotOptimize(w->EventChan().TryReceive());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  for (auto& w : ws) w->Remove();
}
BENCHMARK(BM_WatchFanout)->Arg(1)->Arg(100)->Arg(1000);

// Creates n keys with a TTL, then sweeps them all.
void BM_ExpireSweep(benchmark::State& state) {
  // Taken once, as the base for both the expiry times and the sweep. They run from 1 to 997
  // seconds ahead and the sweep is told it is an hour later, so all keys are due without waiting.
  const Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (auto _ : state) {
    // A sweep empties the store, so each iteration needs a newly filled one, made off the clock.
    // Freeing the swept store at the end of the body is timed.
    state.PauseTiming();
    auto s = New({"/0", "/1"});
    for (int i = 0; i < state.range(0); ++i) {
      (void)s->Set("/1/t/k" + std::to_string(i), false, "v", {now + std::chrono::seconds(1 + i % 997), false});
    }
    state.ResumeTiming();
    s->DeleteExpiredKeys(now + std::chrono::hours(1));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExpireSweep)->Arg(10000);

void BM_SaveRecovery(benchmark::State& state) {
  auto s = New({"/0", "/1"});
  for (const auto& k : Keys(state.range(0))) (void)s->Set(k, false, std::string(64, 'v'), {});
  size_t bytes = 0;
  for (auto _ : state) {
    auto saved = s->Save();
    bytes = saved->size();
    // A new store each time, so recovery starts from an empty tree. The source store never changes
    // in the loop, so the last snapshot's size can stand for all of them in the byte count.
    auto t = New({"/0", "/1"});
    (void)t->Recovery(*saved);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SaveRecovery)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
