// Strategic merge patches on a 2 KB pod (the PATCH path of the API server),
// and the caches' lookups.
#include <benchmark/benchmark.h>

#include <string>

#include "machinery/reflect/json.h"
#include "machinery/testing/records/records.h"
#include "machinery/util/cache/cache.h"
#include "machinery/util/sets/sets.h"
#include "machinery/util/strategicpatch/patch.h"

namespace {

namespace records = unicorv::machinery::testing::records;
namespace sp = unicorv::machinery::util::strategicpatch;
using unicorv::machinery::reflect::TypeOf;

// Prepares its inputs before each timed loop, so only the patch, lookup or listing itself is
// measured. The patch benchmarks compare the sample pod with an edited copy, both as JSON, and the
// one that applies a patch gets it from the same function the other one times. The cache
// benchmarks step through their keys in order and wrap around, asking only for keys that were
// added.
std::string PodJson(const records::Pod& p) { return *unicorv::machinery::reflect::ToJson(p); }

records::Pod Edited() {
  records::Pod p = records::SamplePod();
  p.ObjectMeta.Labels["rollout"] = "42";
  // The label changes a map entry and the image a field inside a list element, so the patch has to
  // describe both kinds of change. Without containers only the label differs.
  if (!p.Spec.Containers.empty()) p.Spec.Containers[0].Image = "registry.local/app:2.0";
  return p;
}

void BM_ApplyPatch(benchmark::State& state) {
  std::string doc = PodJson(records::SamplePod());
  std::string patch = *sp::CreateTwoWayMergePatch(doc, PodJson(Edited()), TypeOf<records::Pod>());
  for (auto _ : state) {
    auto out = sp::StrategicMergePatch(doc, patch, TypeOf<records::Pod>());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ApplyPatch);

void BM_CreateTwoWayPatch(benchmark::State& state) {
  std::string doc = PodJson(records::SamplePod());
  std::string modified = PodJson(Edited());
  for (auto _ : state) {
    auto out = sp::CreateTwoWayMergePatch(doc, modified, TypeOf<records::Pod>());
    benchmark::DoNotOptimize(out);
  }
  // Both documents are inputs to the comparison, so both count as processed bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size() + modified.size()));
}
BENCHMARK(BM_CreateTwoWayPatch);

void BM_ShardedCacheGet(benchmark::State& state) {
  unicorv::machinery::util::cache::Cache<std::string> c(1 << 16);
  for (uint64_t i = 0; i < (1 << 16); ++i) c.Add(i, "v");
  uint64_t k = 0;
  // The mask keeps keys within the 65,536 added: after 65,535 the next lookup is for key 0 again.
  for (auto _ : state) benchmark::DoNotOptimize(c.Get(k++ & 0xffff));
}
BENCHMARK(BM_ShardedCacheGet)->Threads(1)->Threads(8);

void BM_LRUExpireCacheGet(benchmark::State& state) {
  static unicorv::machinery::util::cache::LRUExpireCache<int, std::string> c(1024);
  // The cache is shared by all threads and filled by the first. The others cannot begin their
  // loops before it is done, because the library starts all threads' loops together. The one-hour
  // expiry outlasts the run.
  if (state.thread_index() == 0) {
    for (int i = 0; i < 1024; ++i) c.Add(i, "v", std::chrono::hours(1));
  }
  int k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(c.Get(k++ & 1023));
}
BENCHMARK(BM_LRUExpireCacheGet)->Threads(1)->Threads(8);

void BM_StringSetList(benchmark::State& state) {
  unicorv::machinery::util::sets::String s;
  for (int i = 0; i < state.range(0); ++i) s.Insert("member-" + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(s.List());
}
BENCHMARK(BM_StringSetList)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
