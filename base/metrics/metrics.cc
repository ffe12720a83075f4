/*
 * Turns metric updates from any thread into sorted families that a scrape can print. The
 * constructor helpers pass options through NewDesc, which validates them and stores a failure in
 * the description instead of raising it; Register then returns that failure. Plain metrics keep
 * their values in relaxed atomics, and a label vector maps each tuple of label values to a child
 * metric, created on first lookup. Gather copies the list of collectors under the registry lock,
 * calls Collect on them after releasing it, then merges the results by name and sorts them.
 * Vectors do the same with their children, so collecting does not hold up registration or lookups
 * for its whole length.
 */
#include "base/metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <set>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/mutex.h"

namespace unicorv::base::metrics {

using strings::Quote;
namespace {

bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    // A digit is accepted from the second character on: "a1" passes, "1a" does not. The colon is
    // allowed here but not in label names.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view n) {
  // The "__" prefix is refused up front, while a single leading underscore is fine: "_x" passes,
  // "__x" fails.
  if (n.empty() || n.starts_with("__")) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Constant and variable labels of one series, sorted by name.
LabelPairs SeriesLabels(const Desc& d, const std::vector<std::string>& values) {
  // Constant label env=prod and variable label code with value 200 give {code=200, env=prod}. The
  // loop stops at the shorter of names and values, so a name without a value is left out rather
  // than read past the end. Gather compares these lists directly, which relies on every series
  // having its labels in the same sorted order.
  LabelPairs out = d.const_labels;
  for (size_t i = 0; i < d.variable_labels.size() && i < values.size(); ++i) {
    out.emplace_back(d.variable_labels[i], values[i]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Wraps a single series in a family of its own, which is how an unlabelled metric reports itself.
// VecBase::Collect unwraps such families again and gathers the samples of its children into one.
Family OneFamily(const Desc& d, Sample s) {
  Family f{d.fq_name, d.help, d.type, {}};
  f.samples.push_back(std::move(s));
  return f;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  // The start point has to come from the same steady clock, otherwise the difference means
  // nothing.
  return std::chrono::duration<double>(base::clock::RealClock::Get().SteadyNow() - start).count();
}

}  // namespace

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    // Empty parts are skipped before the separator is added, so "http", "" and "requests_total"
    // give "http_requests_total" without a doubled underscore.
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kSummary: return "summary";
    case Type::kHistogram: return "histogram";
    case Type::kUntyped: return "untyped";
  }
  // Reached just for a value outside the enumerators. The switch has no default, so a compiler's
  // switch warning can point at a newly added Type.
  return "untyped";
}

// Never fails outright: the first problem found goes into `error` and the description is returned
// as it stands. A metric can therefore be built and updated with a bad description, and the
// problem surfaces when Register reads it.
Desc NewDesc(const Opts& opts, Type type, std::vector<std::string> variable_labels) {
  Desc d;
  d.fq_name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  d.help = opts.Help;
  d.type = type;
  d.variable_labels = std::move(variable_labels);
  for (const auto& [k, v] : opts.ConstLabels) d.const_labels.emplace_back(k, v);  // std::map: sorted

  if (!ValidMetricName(d.fq_name)) {
    d.error = InvalidArgument(fmt::format("{} is not a valid metric name", Quote(d.fq_name)));
    return d;
  }
  // Holds views into the strings of `d`, so the label lists must not change while the checks below
  // run. One set serves both loops, which is how a variable label that repeats a constant one is
  // caught.
  std::set<std::string_view> seen;
  auto check = [&](const std::string& label) -> Status {
    if (!ValidLabelName(label)) {
      return InvalidArgument(fmt::format("{} is not a valid label name for metric {}", Quote(label), Quote(d.fq_name)));
    }
    // The text format uses these names itself, "le" for a histogram's bucket bound and "quantile"
    // for a summary's quantile, so a user label of that name would collide. On other metric types
    // both names are allowed.
    if ((type == Type::kHistogram && label == "le") || (type == Type::kSummary && label == "quantile")) {
      return InvalidArgument(
          fmt::format("label name {} is reserved for {}s (metric {})", Quote(label), TypeName(type), Quote(d.fq_name)));
    }
    if (!seen.insert(label).second) {
      return InvalidArgument(fmt::format("duplicate label name {} in metric {}", Quote(label), Quote(d.fq_name)));
    }
    return OkStatus();
  };
  for (const auto& [k, v] : d.const_labels) {
    if (Status s = check(k); !s.ok()) {
      d.error = s;
      return d;
    }
  }
  for (const auto& l : d.variable_labels) {
    if (Status s = check(l); !s.ok()) {
      d.error = s;
      return d;
    }
  }
  return d;
}

Sample MakeSample(const Desc& desc, double value, const std::vector<std::string>& label_values) {
  Sample s;
  s.labels = SeriesLabels(desc, label_values);
  s.value = value;
  return s;
}

// ---------------------------------------------------------------------------

namespace internal {

uint64_t AtomicDouble::ToBits(double v) { return std::bit_cast<uint64_t>(v); }
double AtomicDouble::FromBits(uint64_t b) { return std::bit_cast<double>(b); }

void AtomicDouble::Add(double v) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  // A failed exchange reloads `old` with the current bits, so the sum is recomputed from the
  // newest value and no concurrent addition is lost. Relaxed order is enough because no other data
  // is published through this value.
  while (!bits_.compare_exchange_weak(old, ToBits(FromBits(old) + v), std::memory_order_relaxed)) {
  }
}

}  // namespace internal

// `labels_` is built from the member `desc_`, not from the parameter, which has been moved from by
// then. This depends on `desc_` being declared before `labels_` in the class; the other metrics
// follow the same pattern.
Counter::Counter(Desc desc, std::vector<std::string> label_values)
    : desc_(std::move(desc)), labels_(SeriesLabels(desc_, label_values)) {}

void Counter::Add(double v) {
  if (!(v >= 0)) {  // negative or NaN
    // The exchange returns the previous flag, so one thread logs even when several make the first
    // bad call together. Reset leaves the flag set.
    if (!warned_.exchange(true)) {
      LogError("counter {} cannot decrease: Add({}) ignored", desc_.fq_name, v);
    }
    return;
  }
  // Whole increments stay exact in the integer part however many there are.
  if (v < 9.0e18 && v == std::floor(v)) {
    // Add(3) lands here, while Add(2.5) goes to `frac_` as a whole, not split into 2 and 0.5. The
    // limit keeps the cast within uint64_t; larger values and +Inf take the other branch.
    whole_.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
  } else {
    frac_.Add(v);
  }
}

double Counter::Value() const {
  // The two parts are loaded separately, so a reader racing with updates may see one part newer
  // than the other. The sum is a double, so totals above 2^53 may be rounded here although
  // `whole_` itself is exact.
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) + frac_.Load();
}

Sample Counter::Snapshot() const {
  Sample s;
  s.labels = labels_;
  s.value = Value();
  return s;
}

void Counter::Collect(std::vector<Family>& out) const { out.push_back(OneFamily(desc_, Snapshot())); }

void Counter::Reset() {
  whole_.store(0, std::memory_order_relaxed);
  frac_.Store(0);
}

Gauge::Gauge(Desc desc, std::vector<std::string> label_values)
    : desc_(std::move(desc)), labels_(SeriesLabels(desc_, label_values)) {}

void Gauge::SetToCurrentTime() {
  Set(std::chrono::duration<double>(base::clock::RealClock::Get().Now().time_since_epoch()).count());
}

Sample Gauge::Snapshot() const {
  Sample s;
  s.labels = labels_;
  s.value = Value();
  return s;
}

void Gauge::Collect(std::vector<Family>& out) const { out.push_back(OneFamily(desc_, Snapshot())); }

// ---------------------------------------------------------------------------

std::vector<double> DefBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1) LogFatal("ExponentialBuckets needs a positive count, got {}", count);
  // Written as a negated comparison so that NaN is refused too; `start <= 0` would let it through.
  // The factor and the linear width are tested the same way.
  if (!(start > 0)) LogFatal("ExponentialBuckets needs a positive start, got {}", start);
  if (!(factor > 1)) LogFatal("ExponentialBuckets needs a factor greater than 1, got {}", factor);
  std::vector<double> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    // Start 1, factor 2 and count 4 give 1, 2, 4, 8. The bound is stored before it is multiplied,
    // so the first one is `start` itself.
    out.push_back(start);
    start *= factor;
  }
  return out;
}

std::vector<double> LinearBuckets(double start, double width, int count) {
  if (count < 1) LogFatal("LinearBuckets needs a positive count, got {}", count);
  if (!(width > 0)) LogFatal("LinearBuckets needs a positive width, got {}", width);
  std::vector<double> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    // Start 0, width 5 and count 3 give 0, 5, 10. Unlike the exponential form, `start` may be zero
    // or negative. Repeated addition can leave the later bounds slightly off from start + i*width.
    out.push_back(start);
    start += width;
  }
  return out;
}

Histogram::Histogram(Desc desc, std::vector<double> buckets, std::vector<std::string> label_values)
    : desc_(std::move(desc)), labels_(SeriesLabels(desc_, label_values)), upper_bounds_(std::move(buckets)) {
  // Must come before the +Inf check below, since back() on an empty vector is undefined.
  if (upper_bounds_.empty()) upper_bounds_ = DefBuckets();
  // +Inf is implied; a given one is dropped rather than written twice.
  if (std::isinf(upper_bounds_.back()) && upper_bounds_.back() > 0) upper_bounds_.pop_back();
  for (size_t i = 0; i < upper_bounds_.size(); ++i) {
    // The negated comparison rejects equal neighbours as well as falling ones: {1, 1} and {2, 1}
    // both fail. NaN is tested separately because a lone NaN has no neighbour to be compared with.
    if (std::isnan(upper_bounds_[i]) || (i > 0 && !(upper_bounds_[i] > upper_bounds_[i - 1]))) {
      // An earlier name or label error is kept, so the first problem is the one reported. The
      // object is still fully built, which lets NewHistogramVec use one to check its buckets.
      if (desc_.error.ok()) {
        desc_.error = InvalidArgument(
            fmt::format("histogram {}: buckets must be in strictly increasing order", Quote(desc_.fq_name)));
      }
      break;
    }
  }
  // Sized after a given +Inf was dropped; the extra slot counts observations above the last bound.
  // The array form of make_unique value-initializes, so the counters start at zero. The bounds
  // must not change after this, because Observe and Snapshot index by their size.
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(upper_bounds_.size() + 1);
}

void Histogram::Observe(double v) {
  // NaN is below no bound: it belongs to +Inf only (lower_bound would say 0).
  size_t i = std::isnan(v) ? upper_bounds_.size()
                           : std::lower_bound(upper_bounds_.begin(), upper_bounds_.end(), v) - upper_bounds_.begin();
  // Exactly one slot is raised per observation, and the cumulative counts are formed later in
  // Snapshot. With bounds {1, 2.5}, the values 1, 2 and 3 go to slots 0, 1 and 2, the last being
  // +Inf.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A separate atomic step, so a snapshot taken between the two lines has the count without the
  // value. Observing NaN turns the sum into NaN until Reset.
  sum_.Add(v);
}

void Histogram::ObserveSince(std::chrono::steady_clock::time_point start) { Observe(SecondsSince(start)); }

Sample Histogram::Snapshot() const {
  Sample s;
  s.labels = labels_;
  s.buckets.reserve(upper_bounds_.size());
  uint64_t total = 0;
  for (size_t i = 0; i < upper_bounds_.size(); ++i) {
    // Turns per-bucket counts into the running totals the text format wants: slots {1, 1, 1}
    // become 1 and 2 here, and the last slot brings `count` to 3.
    total += counts_[i].load(std::memory_order_relaxed);
    s.buckets.push_back({upper_bounds_[i], total});
  }
  // The count is the sum of the buckets, so the +Inf bucket and _count agree
  // even while observations race with the gathering.
  total += counts_[upper_bounds_.size()].load(std::memory_order_relaxed);
  s.count = total;
  s.sum = sum_.Load();
  return s;
}

void Histogram::Collect(std::vector<Family>& out) const { out.push_back(OneFamily(desc_, Snapshot())); }

void Histogram::Reset() {
  // Runs through index size() on purpose, to clear the +Inf slot as well.
  for (size_t i = 0; i <= upper_bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
  sum_.Store(0);
}

// ---------------------------------------------------------------------------

ValueFunc::ValueFunc(Desc desc, std::function<double()> fn) : desc_(std::move(desc)), fn_(std::move(fn)) {}

void ValueFunc::Collect(std::vector<Family>& out) const {
  // `fn_` is called on each gathering and nothing is cached. No label values are passed, so the
  // sample carries just the constant labels. An empty `fn_` would throw std::bad_function_call
  // here.
  out.push_back(OneFamily(desc_, MakeSample(desc_, fn_())));
}

// ---------------------------------------------------------------------------

namespace internal {

// Copies the text, because a LabelValue is only a view and may point at a temporary of the calling
// expression.
std::vector<std::string> ToValues(std::initializer_list<LabelValue> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.emplace_back(v.view());
  return out;
}

std::map<std::string, std::string> ToLabels(std::initializer_list<LabelPair> labels) {
  std::map<std::string, std::string> out;
  // A name given twice keeps its last value and counts once, so the map can be smaller than the
  // list passed in.
  for (const auto& l : labels) out[std::string(l.name())] = std::string(l.value());
  return out;
}

void DieOnLabels(const Status& s) { LogFatal("{}", s.message()); }

namespace {
// <0, 0, >0 as a compares with b, element by element.
int CompareValues(const std::vector<std::string>& a, std::span<const LabelValue> b) {
  // Compares the shared length first and lets the shorter tuple go first on a tie: {"a"} sorts
  // before {"a", "b"}. ValuesEqual needs just the zero result.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = std::string_view(a[i]).compare(b[i].view()); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
}  // namespace

namespace {
// The values' hash, the same for a tuple of strings and of views.
template <typename Range, typename View>
size_t HashValues(const Range& values, View view) {
  // Both ValuesHash overloads go through here, since a lookup by views must reach the bucket where
  // the owned strings were stored. Multiplying before mixing in each value makes the order count,
  // so {"a", "b"} and {"b", "a"} normally hash apart.
  size_t h = values.size();
  for (const auto& v : values) h = h * 1000003u ^ std::hash<std::string_view>()(view(v));
  return h;
}
}  // namespace

size_t VecBase::ValuesHash::operator()(const std::vector<std::string>& v) const {
  return HashValues(v, [](const std::string& s) { return std::string_view(s); });
}

size_t VecBase::ValuesHash::operator()(std::span<const LabelValue> v) const {
  return HashValues(v, [](const LabelValue& l) { return l.view(); });
}

bool VecBase::ValuesEqual::operator()(const std::vector<std::string>& a, std::span<const LabelValue> b) const {
  return CompareValues(a, b) == 0;
}

Result<std::shared_ptr<Collector>> VecBase::GetOrCreate(std::span<const LabelValue> values) {
  // A wrong number of values skips the lookup and falls through to the other overload, which
  // builds the error message. On a hit no string is copied.
  if (values.size() == desc_.variable_labels.size()) {
    base::ReaderLock lock(mu_);
    auto it = children_.find(values);
    if (it != children_.end()) return it->second;
  }
  std::vector<std::string> copy;
  copy.reserve(values.size());
  for (const auto& v : values) copy.emplace_back(v.view());
  return GetOrCreate(std::move(copy));
}

Result<std::shared_ptr<Collector>> VecBase::GetOrCreate(std::vector<std::string> values) {
  if (values.size() != desc_.variable_labels.size()) {
    return InvalidArgument(fmt::format("metric {}: inconsistent label cardinality: expected {} label values but got {} in {}",
                                       Quote(desc_.fq_name), desc_.variable_labels.size(), values.size(),
                                       fmt::join(values, ",")));
  }
  {
    base::ReaderLock lock(mu_);
    auto it = children_.find(values);
    if (it != children_.end()) return it->second;
  }
  // The shared lock cannot be upgraded, so it is released first and the lookup repeated under the
  // exclusive one. Another thread may have added the same tuple in between; without the second
  // find, this caller would get a child that is not in the map, and its updates would never be
  // collected.
  base::WriterLock lock(mu_);
  auto it = children_.find(values);
  if (it != children_.end()) return it->second;
  // Runs with the exclusive lock held, so a NewChild override must not call back into this vector.
  // It receives a copy, as `values` is still needed as the key on the next line.
  auto child = NewChild(values);
  children_.emplace(std::move(values), child);
  return child;
}

Result<std::vector<std::string>> VecBase::ValuesFromLabels(const std::map<std::string, std::string>& labels) const {
  // With equal sizes and every variable label found below, the map cannot hold an unknown name, so
  // extra labels need no check of their own. The values come out in the order of
  // `variable_labels`, as the child map's keys require.
  if (labels.size() != desc_.variable_labels.size()) {
    return InvalidArgument(fmt::format("metric {}: inconsistent label cardinality: expected {} labels but got {}",
                                       Quote(desc_.fq_name), desc_.variable_labels.size(), labels.size()));
  }
  std::vector<std::string> values;
  values.reserve(labels.size());
  for (const auto& name : desc_.variable_labels) {
    auto it = labels.find(name);
    if (it == labels.end()) {
      return InvalidArgument(fmt::format("metric {}: label {} missing", Quote(desc_.fq_name), Quote(name)));
    }
    values.push_back(it->second);
  }
  return values;
}

bool VecBase::DeleteLabelValues(const std::vector<std::string>& values) {
  base::WriterLock lock(mu_);
  // Callers that kept the child's pointer can go on updating it, but it is no longer collected. A
  // later lookup of the same values makes a new child starting from zero.
  return children_.erase(values) > 0;
}

bool VecBase::DeleteLabels(const std::map<std::string, std::string>& labels) {
  auto values = ValuesFromLabels(labels);
  // A label set that does not fit this vector cannot have a child, so it counts as not found
  // rather than as an error.
  if (!values.ok()) return false;
  return DeleteLabelValues(*values);
}

void VecBase::Clear() {
  base::WriterLock lock(mu_);
  children_.clear();
}

void VecBase::Collect(std::vector<Family>& out) const {
  std::vector<std::shared_ptr<Collector>> children;
  {
    base::ReaderLock lock(mu_);
    // In the order of their values.
    std::vector<const decltype(children_)::value_type*> ordered;
    // Sorts pointers to the entries instead of copying the keys. They are valid just while the
    // lock is held, so the children are copied out as shared pointers before it is released; a
    // child deleted meanwhile stays alive until this call ends.
    ordered.reserve(children_.size());
    for (const auto& kv : children_) ordered.push_back(&kv);
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    children.reserve(ordered.size());
    for (const auto* kv : ordered) children.push_back(kv->second);
  }
  Family f{desc_.fq_name, desc_.help, desc_.type, {}};
  f.samples.reserve(children.size());
  std::vector<Family> one;
  for (const auto& c : children) {
    one.clear();
    c->Collect(one);
    for (auto& fam : one) {
      for (auto& s : fam.samples) f.samples.push_back(std::move(s));
    }
  }
  // Appended even when there are no children; Registry::Gather drops families without samples.
  out.push_back(std::move(f));
}

void VecBase::Reset() {
  // A shared lock is enough because the map itself does not change. The children stay in it, so
  // pointers held by callers keep feeding the same series.
  base::ReaderLock lock(mu_);
  for (const auto& [k, c] : children_) c->Reset();
}

}  // namespace internal

// The child gets the vector's whole description, variable label names included, and its
// constructor pairs them with `values`. Its family thus has the vector's name and type.
std::shared_ptr<Collector> CounterVec::NewChild(std::vector<std::string> values) const {
  return std::make_shared<Counter>(desc(), std::move(values));
}
std::shared_ptr<Collector> GaugeVec::NewChild(std::vector<std::string> values) const {
  return std::make_shared<Gauge>(desc(), std::move(values));
}
std::shared_ptr<Collector> HistogramVec::NewChild(std::vector<std::string> values) const {
  return std::make_shared<Histogram>(desc(), buckets_, std::move(values));
}
std::shared_ptr<Collector> SummaryVec::NewChild(std::vector<std::string> values) const {
  return std::make_shared<Summary>(desc(), opts_, std::move(values));
}

// ---------------------------------------------------------------------------

std::shared_ptr<Counter> NewCounter(Opts opts) {
  return std::make_shared<Counter>(NewDesc(opts, Type::kCounter, {}));
}
std::shared_ptr<Gauge> NewGauge(Opts opts) { return std::make_shared<Gauge>(NewDesc(opts, Type::kGauge, {})); }
std::shared_ptr<Histogram> NewHistogram(Opts opts, std::vector<double> buckets) {
  return std::make_shared<Histogram>(NewDesc(opts, Type::kHistogram, {}), std::move(buckets));
}
std::shared_ptr<Summary> NewSummary(Opts opts, std::map<double, double> objectives) {
  // The fields not named here keep their SummaryOpts defaults: a ten-minute window in five steps
  // on the real clock.
  return NewSummaryWith(std::move(opts), SummaryOpts{.Objectives = std::move(objectives)});
}
std::shared_ptr<Summary> NewSummaryWith(Opts opts, SummaryOpts sopts) {
  return std::make_shared<Summary>(NewDesc(opts, Type::kSummary, {}), std::move(sopts));
}
std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(NewDesc(opts, Type::kCounter, std::move(label_names)));
}
std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<GaugeVec>(NewDesc(opts, Type::kGauge, std::move(label_names)));
}
std::shared_ptr<HistogramVec> NewHistogramVec(Opts opts, std::vector<double> buckets,
                                              std::vector<std::string> label_names) {
  auto desc = NewDesc(opts, Type::kHistogram, std::move(label_names));
  // Validate the buckets once, on the vector itself, so Register reports them.
  Histogram probe(desc, buckets);
  // A name or label error found by NewDesc wins over a bucket error. Without this step bad buckets
  // would show up just in the children's descriptions, which Register never looks at.
  if (desc.error.ok()) desc.error = probe.Describe()[0].error;
  return std::make_shared<HistogramVec>(std::move(desc), std::move(buckets));
}
std::shared_ptr<SummaryVec> NewSummaryVec(Opts opts, std::vector<std::string> label_names,
                                          std::map<double, double> objectives) {
  return NewSummaryVecWith(std::move(opts), std::move(label_names), SummaryOpts{.Objectives = std::move(objectives)});
}
std::shared_ptr<SummaryVec> NewSummaryVecWith(Opts opts, std::vector<std::string> label_names, SummaryOpts sopts) {
  return std::make_shared<SummaryVec>(NewDesc(opts, Type::kSummary, std::move(label_names)), std::move(sopts));
}
// GaugeFunc and CounterFunc are the same class, so the Type passed here is what sets the two apart
// in the output.
std::shared_ptr<GaugeFunc> NewGaugeFunc(Opts opts, std::function<double()> fn) {
  return std::make_shared<ValueFunc>(NewDesc(opts, Type::kGauge, {}), std::move(fn));
}
std::shared_ptr<CounterFunc> NewCounterFunc(Opts opts, std::function<double()> fn) {
  return std::make_shared<ValueFunc>(NewDesc(opts, Type::kCounter, {}), std::move(fn));
}

// ---------------------------------------------------------------------------

Registry::Registry() = default;
Registry::~Registry() = default;

Status Registry::Register(std::shared_ptr<Collector> c) {
  if (c == nullptr) return InvalidArgument("cannot register a null collector");
  // Called before the lock is taken, so collector code does not run while `mu_` is held. `own`
  // keeps views into `descs`, which must outlive it.
  std::vector<Desc> descs = c->Describe();
  std::set<std::string_view> own;
  for (const auto& d : descs) {
    if (!d.error.ok()) return d.error;
    if (!own.insert(d.fq_name).second) {
      return AlreadyExists(fmt::format("collector describes metric {} twice", Quote(d.fq_name)));
    }
  }
  base::MutexLock lock(mu_);
  // Compares pointers, which also catches a repeated collector that describes no metric and so has
  // no name to clash.
  if (std::find(collectors_.begin(), collectors_.end(), c) != collectors_.end()) {
    return AlreadyExists("collector is registered already");
  }
  // A separate pass over the names before any is inserted, so a clash on the last one leaves the
  // registry unchanged.
  for (const auto& d : descs) {
    if (by_name_.count(d.fq_name)) {
      return AlreadyExists(fmt::format("a metric named {} is registered already", Quote(d.fq_name)));
    }
  }
  // Must precede the move of `c` below; the other way round, the names would map to a null
  // pointer.
  for (const auto& d : descs) by_name_.emplace(d.fq_name, c);
  collectors_.push_back(std::move(c));
  return OkStatus();
}

void Registry::MustRegister(std::shared_ptr<Collector> c) {
  if (Status s = Register(std::move(c)); !s.ok()) LogFatal("registering metric: {}", s.message());
}

bool Registry::Unregister(const Collector& c) {
  base::MutexLock lock(mu_);
  // Matches by address, so an equal-looking collector with the same name is not removed in its
  // place.
  auto it = std::find_if(collectors_.begin(), collectors_.end(), [&](const auto& p) { return p.get() == &c; });
  if (it == collectors_.end()) return false;
  // A collector may own several names, so the whole map is searched. If the registry held the last
  // references, the collector is destroyed by the erase that follows, and `c` must not be used
  // after that.
  std::erase_if(by_name_, [&](const auto& kv) { return kv.second.get() == &c; });
  collectors_.erase(it);
  return true;
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    base::MutexLock lock(mu_);
    // Copying the pointers lets Collect run without the lock, so a ValueFunc callback may itself
    // use the registry. A collector unregistered meanwhile can still appear in this gathering.
    collectors = collectors_;
  }
  std::vector<Family> raw;
  for (const auto& c : collectors) c->Collect(raw);

  std::map<std::string, Family> merged;
  for (auto& f : raw) {
    // Collectors may emit families of the same name; their samples are joined, and help and type
    // come from the first one collected. The map's order by name becomes the order of the output.
    auto [it, inserted] = merged.try_emplace(f.name);
    if (inserted) {
      it->second = std::move(f);
    } else {
      for (auto& s : f.samples) it->second.samples.push_back(std::move(s));
    }
  }
  std::vector<Family> out;
  out.reserve(merged.size());
  for (auto& [name, f] : merged) {
    if (f.samples.empty()) continue;
    std::sort(f.samples.begin(), f.samples.end(),
              [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
    out.push_back(std::move(f));
  }
  return out;
}

std::string Registry::TextExposition() const {
  std::string out;
  WriteText(Gather(), out);
  return out;
}

void Registry::Reset() {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    base::MutexLock lock(mu_);
    collectors = collectors_;
  }
  // Runs outside the lock, as in Gather. Collectors are reset one after another, so a gathering at
  // the same time may see some at zero and others not yet.
  for (const auto& c : collectors) c->Reset();
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry();  // never destroyed: metrics outlive static destructors
  return *r;
}

}  // namespace unicorv::base::metrics
