// The process-wide metrics registry and its text exposition (format 0.0.4).
//
// Metric objects (counters, gauges, histograms, summaries, their label
// vectors and callback-backed gauges and counters) are collectors: they are
// made once per process (a function-local static or an explicit Register()
// run at start-up) and put into a Registry, which writes every registered
// family in the text format, sorted by name.
//
//   static auto requests = [] {
//     auto c = metrics::NewCounterVec({.Subsystem = "http", .Name = "requests_total",
//                                      .Help = "Requests served."}, {"code"});
//     metrics::DefaultRegistry().MustRegister(c);
//     return c;
//   }();
//   requests->With({"200"})->Inc();
//
// Thread safety: every metric and the Registry may be used from any thread.
// Counter and gauge updates are lock-free; histogram observations are
// lock-free; summary observations take a short per-summary lock. Looking up
// a vector child takes a shared lock (an exclusive one the first time a
// label-value tuple is seen); callers on a hot path keep the child.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"

namespace unicorv::base::metrics {

// ---------------------------------------------------------------------------
// Options and descriptions

struct Opts {
  std::string Namespace, Subsystem, Name, Help;
  // Labels with a fixed value on every series of the metric.
  std::map<std::string, std::string> ConstLabels;
};

// The exported name: the non-empty ones of namespace, subsystem and name
// joined by "_"; empty when `name` is empty.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

enum class Type { kCounter, kGauge, kSummary, kHistogram, kUntyped };
// "counter", "gauge", "summary", "histogram", "untyped".
std::string_view TypeName(Type t);

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// What one metric family looks like. A description that failed validation
// carries the reason in `error`; Registry::Register returns it.
struct Desc {
  std::string fq_name;
  std::string help;
  Type type = Type::kUntyped;
  LabelPairs const_labels;                   // sorted by name
  std::vector<std::string> variable_labels;  // in the order values are given
  Status error;
};

// Builds and validates a description: the name must match
// [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]* without a
// leading "__", no label name twice (constant or variable), no "le" on a
// histogram and no "quantile" on a summary.
Desc NewDesc(const Opts& opts, Type type, std::vector<std::string> variable_labels);

// ---------------------------------------------------------------------------
// Collected samples

struct Bucket {
  double upper_bound;
  uint64_t cumulative_count;
};
struct Quantile {
  double quantile;
  double value;
};

// One series. `labels` holds constant and variable labels sorted by name.
// Counters, gauges and untyped metrics use `value`; histograms use `buckets`
// (without +Inf, which is `count`), `sum` and `count`; summaries use
// `quantiles`, `sum` and `count`.
struct Sample {
  LabelPairs labels;
  double value = 0;
  uint64_t count = 0;
  double sum = 0;
  std::vector<Bucket> buckets;
  std::vector<Quantile> quantiles;
};

struct Family {
  std::string name;
  std::string help;
  Type type = Type::kUntyped;
  std::vector<Sample> samples;
};

// ---------------------------------------------------------------------------
// Collectors

// Anything the registry can gather. Describe() is called once at
// registration; Collect() at every gathering, from any thread.
class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector emits; names must be unique per registry.
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current samples. A collector that cannot read its source
  // leaves its families out of this gathering (and logs why).
  virtual void Collect(std::vector<Family>& out) const = 0;
  // Puts every value back to zero; collectors that read their values from
  // elsewhere keep them.
  virtual void Reset() {}
};

// A sample for custom collectors: a counter/gauge/untyped value with
// variable label values matching `desc.variable_labels`.
Sample MakeSample(const Desc& desc, double value, const std::vector<std::string>& label_values = {});

// ---------------------------------------------------------------------------
// Metrics

namespace internal {
// Lock-free double accumulator.
class AtomicDouble {
 public:
  void Add(double v);
  void Store(double v) { bits_.store(ToBits(v), std::memory_order_relaxed); }
  double Load() const { return FromBits(bits_.load(std::memory_order_relaxed)); }

 private:
  static uint64_t ToBits(double v);
  static double FromBits(uint64_t b);
  std::atomic<uint64_t> bits_{0};
};
}  // namespace internal

class Counter : public Collector {
 public:
  explicit Counter(Desc desc, std::vector<std::string> label_values = {});
  void Inc() { whole_.fetch_add(1, std::memory_order_relaxed); }
  // A negative `v` is refused: ignored, and logged once per counter.
  void Add(double v);
  double Value() const;

  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<Family>& out) const override;
  void Reset() override;
  Sample Snapshot() const;

 private:
  Desc desc_;
  LabelPairs labels_;
  std::atomic<uint64_t> whole_{0};  // Inc() and integral Add()s
  internal::AtomicDouble frac_;     // the rest
  std::atomic<bool> warned_{false};
};

class Gauge : public Collector {
 public:
  explicit Gauge(Desc desc, std::vector<std::string> label_values = {});
  void Set(double v) { v_.Store(v); }
  void Inc() { v_.Add(1); }
  void Dec() { v_.Add(-1); }
  void Add(double v) { v_.Add(v); }
  void Sub(double v) { v_.Add(-v); }
  // Sets the gauge to the current Unix time in seconds.
  void SetToCurrentTime();
  double Value() const { return v_.Load(); }

  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<Family>& out) const override;
  void Reset() override { v_.Store(0); }
  Sample Snapshot() const;

 private:
  Desc desc_;
  LabelPairs labels_;
  internal::AtomicDouble v_;
};

// Buckets are upper bounds, strictly increasing; +Inf is implied. An
// observation v falls into the first bucket with v <= upper bound.
class Histogram : public Collector {
 public:
  Histogram(Desc desc, std::vector<double> buckets, std::vector<std::string> label_values = {});
  void Observe(double v);
  // Observes the seconds elapsed since `start`.
  void ObserveSince(std::chrono::steady_clock::time_point start);

  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<Family>& out) const override;
  void Reset() override;
  Sample Snapshot() const;

 private:
  Desc desc_;
  LabelPairs labels_;
  std::vector<double> upper_bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, +Inf last
  internal::AtomicDouble sum_;
};

// The buckets used when none are given: .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10.
std::vector<double> DefBuckets();
// `count` buckets: start, start*factor, start*factor^2, ...
// REQUIRES: count >= 1, start > 0, factor > 1 (else fatal).
std::vector<double> ExponentialBuckets(double start, double factor, int count);
// `count` buckets: start, start+width, ...  REQUIRES: count >= 1, width > 0.
std::vector<double> LinearBuckets(double start, double width, int count);

struct SummaryOpts {
  // quantile -> allowed rank error; empty: {0.5:0.05, 0.9:0.01, 0.99:0.001}.
  std::map<double, double> Objectives;
  // Observations older than this leave the quantiles (not sum and count).
  std::chrono::nanoseconds MaxAge = std::chrono::minutes(10);
  // The window slides in this many steps.
  int AgeBuckets = 5;
  // The clock whose steady time moves the window; tests pass a fake one.
  // Null: the real clock.
  const clock::PassiveClock* WindowClock = nullptr;
};

// Quantiles over a sliding window, estimated within their rank error.
class Summary : public Collector {
 public:
  Summary(Desc desc, SummaryOpts opts, std::vector<std::string> label_values = {});
  ~Summary() override;
  void Observe(double v);
  void ObserveSince(std::chrono::steady_clock::time_point start);

  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<Family>& out) const override;
  void Reset() override;
  Sample Snapshot() const;

 private:
  struct State;
  Desc desc_;
  LabelPairs labels_;
  std::unique_ptr<State> state_;
};

// A gauge or counter whose value is read from `fn` at every gathering. `fn`
// runs on the gathering thread and must be thread-safe.
class ValueFunc : public Collector {
 public:
  ValueFunc(Desc desc, std::function<double()> fn);
  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  Desc desc_;
  std::function<double()> fn_;
};
using GaugeFunc = ValueFunc;
using CounterFunc = ValueFunc;

// ---------------------------------------------------------------------------
// Label vectors

// A label value given in With({...}): any string-like value.
class LabelValue {
 public:
  LabelValue(const char* s) : v_(s) {}
  LabelValue(const std::string& s) : v_(s) {}
  LabelValue(std::string_view s) : v_(s) {}
  std::string_view view() const { return v_; }

 private:
  std::string_view v_;
};
// A label name with its value in With({{"verb", "GET"}, ...}).
class LabelPair {
 public:
  LabelPair(LabelValue name, LabelValue value) : name_(name.view()), value_(value.view()) {}
  std::string_view name() const { return name_; }
  std::string_view value() const { return value_; }

 private:
  std::string_view name_, value_;
};

namespace internal {
// The label-value tuple -> child map shared by every vector kind.
class VecBase : public Collector {
 public:
  explicit VecBase(Desc desc) : desc_(std::move(desc)) {}
  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<Family>& out) const override;
  void Reset() override;
  const Desc& desc() const { return desc_; }

  // Drops the child of these values; false if there was none.
  bool DeleteLabelValues(const std::vector<std::string>& values);
  bool DeleteLabels(const std::map<std::string, std::string>& labels);
  // Drops every child.
  void Clear();

 protected:
  // The child for `values` (made by NewChild on first use); an error when
  // the number of values is not the number of label names.
  Result<std::shared_ptr<Collector>> GetOrCreate(std::vector<std::string> values);
  // The same without copying the values when the child exists already.
  Result<std::shared_ptr<Collector>> GetOrCreate(std::span<const LabelValue> values);
  Result<std::vector<std::string>> ValuesFromLabels(const std::map<std::string, std::string>& labels) const;
  virtual std::shared_ptr<Collector> NewChild(std::vector<std::string> values) const = 0;

 private:
  Desc desc_;
  mutable base::SharedMutex mu_;
  // Hashed, as every request's metrics look their series up: an ordered
  // map's walk compared the label values at each of its levels. Hash and
  // equality also take LabelValue spans, so a lookup needs no copy.
  // Collect orders the children by their values.
  struct ValuesHash {
    using is_transparent = void;
    size_t operator()(const std::vector<std::string>& v) const;
    size_t operator()(std::span<const LabelValue> v) const;
  };
  struct ValuesEqual {
    using is_transparent = void;
    bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const { return a == b; }
    bool operator()(const std::vector<std::string>& a, std::span<const LabelValue> b) const;
    bool operator()(std::span<const LabelValue> a, const std::vector<std::string>& b) const { return (*this)(b, a); }
  };
  std::unordered_map<std::vector<std::string>, std::shared_ptr<Collector>, ValuesHash, ValuesEqual> children_
      GUARDED_BY(mu_);
};

std::vector<std::string> ToValues(std::initializer_list<LabelValue> values);
std::map<std::string, std::string> ToLabels(std::initializer_list<LabelPair> labels);
[[noreturn]] void DieOnLabels(const Status& s);

template <typename M>
class Vec : public VecBase {
 public:
  using VecBase::VecBase;

  // The child for these label values, in the order of the label names.
  // A wrong number of values is a programming error and fatal.
  std::shared_ptr<M> With(std::initializer_list<LabelValue> values) {
    auto c = GetOrCreate(std::span<const LabelValue>(values.begin(), values.size()));
    if (!c.ok()) DieOnLabels(c.status());
    return std::static_pointer_cast<M>(std::move(c).value());
  }
  // The child for these label names and values; every label name once.
  std::shared_ptr<M> With(std::initializer_list<LabelPair> labels) { return Must(GetWith(ToLabels(labels))); }
  std::shared_ptr<M> WithLabelValues(const std::vector<std::string>& values) { return Must(Get(values)); }
  std::shared_ptr<M> WithLabels(const std::map<std::string, std::string>& labels) {
    return Must(GetWith(labels));
  }
  // As With, but a wrong label set is an error.
  Result<std::shared_ptr<M>> Get(std::vector<std::string> values) {
    UNICORV_ASSIGN_OR_RETURN(auto c, GetOrCreate(std::move(values)));
    return std::static_pointer_cast<M>(std::move(c));
  }
  Result<std::shared_ptr<M>> GetWith(const std::map<std::string, std::string>& labels) {
    UNICORV_ASSIGN_OR_RETURN(auto values, ValuesFromLabels(labels));
    return Get(std::move(values));
  }

 private:
  static std::shared_ptr<M> Must(Result<std::shared_ptr<M>> r) {
    if (!r.ok()) DieOnLabels(r.status());
    return std::move(r).value();
  }
};
}  // namespace internal

class CounterVec : public internal::Vec<Counter> {
 public:
  using Vec::Vec;

 protected:
  std::shared_ptr<Collector> NewChild(std::vector<std::string> values) const override;
};
class GaugeVec : public internal::Vec<Gauge> {
 public:
  using Vec::Vec;

 protected:
  std::shared_ptr<Collector> NewChild(std::vector<std::string> values) const override;
};
class HistogramVec : public internal::Vec<Histogram> {
 public:
  HistogramVec(Desc desc, std::vector<double> buckets) : Vec(std::move(desc)), buckets_(std::move(buckets)) {}

 protected:
  std::shared_ptr<Collector> NewChild(std::vector<std::string> values) const override;

 private:
  std::vector<double> buckets_;
};
class SummaryVec : public internal::Vec<Summary> {
 public:
  SummaryVec(Desc desc, SummaryOpts opts) : Vec(std::move(desc)), opts_(std::move(opts)) {}

 protected:
  std::shared_ptr<Collector> NewChild(std::vector<std::string> values) const override;

 private:
  SummaryOpts opts_;
};

// ---------------------------------------------------------------------------
// Constructors. An invalid name or label set is reported by Register.

std::shared_ptr<Counter> NewCounter(Opts opts);
std::shared_ptr<Gauge> NewGauge(Opts opts);
// Empty `buckets`: DefBuckets().
std::shared_ptr<Histogram> NewHistogram(Opts opts, std::vector<double> buckets);
std::shared_ptr<Summary> NewSummary(Opts opts, std::map<double, double> objectives = {});
// With a window and clock of its own.
std::shared_ptr<Summary> NewSummaryWith(Opts opts, SummaryOpts sopts);
std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names);
std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names);
std::shared_ptr<HistogramVec> NewHistogramVec(Opts opts, std::vector<double> buckets,
                                              std::vector<std::string> label_names);
std::shared_ptr<SummaryVec> NewSummaryVec(Opts opts, std::vector<std::string> label_names,
                                          std::map<double, double> objectives = {});
std::shared_ptr<SummaryVec> NewSummaryVecWith(Opts opts, std::vector<std::string> label_names, SummaryOpts sopts);
std::shared_ptr<GaugeFunc> NewGaugeFunc(Opts opts, std::function<double()> fn);
std::shared_ptr<CounterFunc> NewCounterFunc(Opts opts, std::function<double()> fn);

// ---------------------------------------------------------------------------
// Registry

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds `c`. Errors: InvalidArgument for a bad name or label set (as
  // NewDesc says), AlreadyExists when one of its names is registered already
  // (or the same collector twice). Nothing is added on error.
  Status Register(std::shared_ptr<Collector> c);
  // Register, and a fatal error on failure.
  void MustRegister(std::shared_ptr<Collector> c);
  // Removes `c`; false if it was not registered.
  bool Unregister(const Collector& c);

  // Every family, sorted by name, with each family's series sorted by label
  // values. Empty families are left out.
  std::vector<Family> Gather() const;
  // Gather() in the text format 0.0.4.
  std::string TextExposition() const;
  // Every registered metric back to zero (vector children stay, at zero).
  void Reset();

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Collector>> by_name_ GUARDED_BY(mu_);  // fq name -> collector
  std::vector<std::shared_ptr<Collector>> collectors_ GUARDED_BY(mu_);         // registration order
};

// The process-wide registry.
Registry& DefaultRegistry();

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4";

// Writes `families` (sorted as Gather gives them) in the text format 0.0.4.
void WriteText(const std::vector<Family>& families, std::string& out);
// A sample value as the text format writes it: integers without exponent,
// "NaN", "+Inf", "-Inf", else the shortest form that reads back the same.
std::string FormatValue(double v);

}  // namespace unicorv::base::metrics
