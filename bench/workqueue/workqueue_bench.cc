// Work queue throughput: adds per second handed out to 16 workers that do
// nothing but Done, with keys spread over a set of 1,000 (so adds of a
// waiting key collapse) and all distinct (every add is handed out).
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "client/util/workqueue/queue.h"

namespace unicorv::client::util::workqueue {
namespace {

void BM_AddsWith16Workers(benchmark::State& state) {
  const int key_space = static_cast<int>(state.range(0));  // 0: all distinct
  std::vector<std::string> keys;
  for (int i = 0; i < (key_space ? key_space : 1 << 20); i++) keys.push_back("ns/pod-" + std::to_string(i));
  Queue q;
  std::vector<std::thread> workers;
  for (int w = 0; w < 16; w++) {
    workers.emplace_back([&] {
      while (auto k = q.Get()) q.Done(*k);
    });
  }
  size_t i = 0;
  for (auto _ : state) {
    q.Add(keys[i]);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  q.ShutDown();
  for (auto& t : workers) t.join();
}
BENCHMARK(BM_AddsWith16Workers)->Arg(1000)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace unicorv::client::util::workqueue

BENCHMARK_MAIN();
