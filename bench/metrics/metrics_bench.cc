// Hot-path cost of the metrics registry: counter increments, histogram and
// summary observations, vector child lookups, single-threaded and with 8
// threads on one metric, and the text exposition of 1,000 series.
#include <benchmark/benchmark.h>

#include <string>

#include "base/metrics/metrics.h"

namespace unicorv::base::metrics {
namespace {

// Apart from the exposition benchmark, each function keeps its metric in a local static, so all
// threads of a run update the same object and the eight-thread figures include their contention.
// The metric also keeps its values from one run to the next. None of these metrics is registered;
// only the exposition benchmark builds a registry, fills it once and then renders it repeatedly.
void BM_CounterInc(benchmark::State& state) {
  static std::shared_ptr<Counter> c = NewCounter({.Name = "inc_total"});
  for (auto _ : state) c->Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(8)->UseRealTime();

void BM_CounterAddFraction(benchmark::State& state) {
  static std::shared_ptr<Counter> c = NewCounter({.Name = "add_total"});
  // Unlike Inc's step of one, a half cannot be added as a whole number.
  for (auto _ : state) c->Add(0.5);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterAddFraction)->Threads(1)->Threads(8)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  // The 14 upper bounds double from 0.001 up to 8.192.
  static std::shared_ptr<Histogram> h = NewHistogram({.Name = "h_seconds"}, ExponentialBuckets(0.001, 2, 14));
  // Threads begin at different values, 0.0001 for the first and 0.0008 for the eighth, so they do
  // not walk in step.
  double v = 0.0001 * (state.thread_index() + 1);
  for (auto _ : state) {
    h->Observe(v);
    // From 0.0001 it takes 22 steps to reach about 11.7, which lies above the last bound, and then
    // the walk starts over.
    v = v < 10 ? v * 1.7 : 0.0001;  // walk the buckets
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(8)->UseRealTime();

void BM_SummaryObserve(benchmark::State& state) {
  static std::shared_ptr<Summary> s = NewSummary({.Name = "s_seconds"});
  double v = 1;
  for (auto _ : state) {
    s->Observe(v);
    // Runs through 1, 2.5, 4 and so on up to 1000, then begins again at 1.
    v = v < 1000 ? v + 1.5 : 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SummaryObserve)->Threads(1)->Threads(8)->UseRealTime();

void BM_VecWithInc(benchmark::State& state) {
  static std::shared_ptr<CounterVec> v = NewCounterVec({.Name = "vec_total"}, {"verb", "code"});
  // The lookup by label values is repeated on each pass and is part of the measured cost; the
  // child is created only the first time.
  for (auto _ : state) v->With({"GET", "200"})->Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VecWithInc)->Threads(1)->Threads(8)->UseRealTime();

// 1,000 series: 10 counter vectors of 50 children, 5 histogram vectors
// (14 buckets) of 50 children, 250 gauges.
void BM_Exposition1000Series(benchmark::State& state) {
  Registry reg;
  for (int f = 0; f < 10; ++f) {
    auto v = NewCounterVec({.Subsystem = "bench", .Name = "c" + std::to_string(f) + "_total", .Help = "Counts."},
                           {"resource", "code"});
    for (int i = 0; i < 50; ++i) v->With({"res" + std::to_string(i), "200"})->Add(i * 3);
    reg.MustRegister(v);
  }
  for (int f = 0; f < 5; ++f) {
    auto v = NewHistogramVec({.Subsystem = "bench", .Name = "h" + std::to_string(f) + "_seconds", .Help = "Lat."},
                             ExponentialBuckets(0.001, 2, 14), {"op"});
    for (int i = 0; i < 50; ++i) v->With({"op" + std::to_string(i)})->Observe(0.003 * i);
    reg.MustRegister(v);
  }
  // In the Prometheus text format a histogram child takes 17 lines: 14 buckets, +Inf, sum and
  // count. The 1,000 series thus come to 500 + 4,250 + 250 = 5,000 sample lines.
  for (int g = 0; g < 250; ++g) {
    auto m = NewGauge({.Subsystem = "bench", .Name = "g" + std::to_string(g), .Help = "Level."});
    m->Set(g * 0.25);
    reg.MustRegister(m);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = reg.TextExposition();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // Nothing changes the metrics during the loop, so the last text's size stands for every
  // iteration.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_Exposition1000Series);

}  // namespace
}  // namespace unicorv::base::metrics

BENCHMARK_MAIN();
