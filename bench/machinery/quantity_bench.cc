// Parse and format of common quantity texts, the work every request that
// carries resources does.
#include <benchmark/benchmark.h>

#include <string>

#include "machinery/api/resource/quantity.h"

namespace {

using unicorv::machinery::api::resource::ParseQuantity;
using unicorv::machinery::api::resource::Quantity;

const char* const kTexts[] = {"100m", "1.5Gi", "128974848", "1e3"};

void BM_Parse(benchmark::State& state) {
  const char* text = kTexts[state.range(0)];
  state.SetLabel(text);
  for (auto _ : state) {
    auto q = ParseQuantity(text);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_Parse)->DenseRange(0, 3);

// Canonical formatting, bypassing any kept input text.
void BM_Format(benchmark::State& state) {
  const char* text = kTexts[state.range(0)];
  state.SetLabel(text);
  Quantity q = *ParseQuantity(text);
  std::string out;
  out.reserve(64);
  for (auto _ : state) {
    out.clear();
    q.AppendCanonical(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Format)->DenseRange(0, 3);

// What an encoder does: the kept text when there is one, else the canonical.
void BM_String(benchmark::State& state) {
  const char* text = kTexts[state.range(0)];
  state.SetLabel(text);
  Quantity q = *ParseQuantity(text);
  for (auto _ : state) {
    std::string s = q.String();
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_String)->DenseRange(0, 3);

void BM_ParseThenProto(benchmark::State& state) {
  const char* text = kTexts[state.range(0)];
  state.SetLabel(text);
  std::string out;
  out.reserve(64);
  for (auto _ : state) {
    out.clear();
    auto q = ParseQuantity(text);
    AppendProto(*q, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ParseThenProto)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
