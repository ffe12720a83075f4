// Summary quantiles: a targeted-quantile stream (Cormode, Korn,
// Muthukrishnan, Srivastava: "Effective computation of biased quantiles over
// data streams") per age bucket. Every observation goes into every stream;
// the oldest stream answers and is cleared when its age passes MaxAge, so the
// answer covers between (AgeBuckets-1)/AgeBuckets of MaxAge and MaxAge.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/metrics/metrics.h"
#include "base/strings/quote.h"
#include "base/mutex.h"

namespace unicorv::base::metrics {

using strings::Quote;
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufCap = 500;    // observations buffered before a merge
constexpr size_t kExactCap = 500;  // a stream answers exactly up to this many

// A quantile objective as the invariant reads it: q and twice its error.
struct Target {
  double q;
  double twice_e;
};

class QuantileStream {
 public:
  explicit QuantileStream(const std::vector<Target>* targets) : targets_(targets) {}

  // `sorted` in ascending order.
  void Merge(const std::vector<double>& sorted) {
    if (exact_ && n_ + sorted.size() <= kExactCap) {
      // Few observations: keep them all and answer exactly.
      std::vector<Entry> merged;
      merged.reserve(samples_.size() + sorted.size());
      size_t i = 0;
      for (double v : sorted) {
        while (i < samples_.size() && samples_[i].value <= v) merged.push_back(samples_[i++]);
        merged.push_back({v, 1, 0});
      }
      while (i < samples_.size()) merged.push_back(samples_[i++]);
      samples_ = std::move(merged);
      n_ += sorted.size();
      return;
    }
    exact_ = false;
    // Merge with the samples already held, keeping rank bounds (width =
    // rank distance to the previous sample, delta = rank uncertainty).
    std::vector<Entry> merged;
    merged.reserve(samples_.size() + sorted.size());
    double r = 0;
    size_t i = 0;
    for (double v : sorted) {
      while (i < samples_.size() && samples_[i].value <= v) {
        r += samples_[i].width;
        merged.push_back(samples_[i++]);
      }
      double delta = 0;
      // A new extreme is known exactly; an inner one may be off by the
      // invariant at its rank.
      if (i > 0 && i < samples_.size()) delta = std::max(0.0, std::floor(Invariant(r, n_)) - 1);
      merged.push_back({v, 1, delta});
      n_ += 1;
      r += 1;
    }
    while (i < samples_.size()) merged.push_back(samples_[i++]);
    samples_ = std::move(merged);
    Compress();
  }

  double Query(double q) const {
    if (samples_.empty()) return std::numeric_limits<double>::quiet_NaN();
    if (exact_) {
      size_t i = static_cast<size_t>(std::ceil(n_ * q));
      return samples_[i > 0 ? i - 1 : 0].value;
    }
    double t = std::ceil(q * n_);
    t += std::ceil(Invariant(t, n_) / 2);
    const Entry* p = &samples_[0];
    double r = 0;
    for (size_t i = 1; i < samples_.size(); ++i) {
      const Entry& c = samples_[i];
      r += p->width;
      if (r + c.width + c.delta > t) return p->value;
      p = &c;
    }
    return p->value;
  }

  void Clear() {
    samples_.clear();
    n_ = 0;
    exact_ = true;
  }
  bool empty() const { return samples_.empty(); }

 private:
  struct Entry {
    double value;
    double width;
    double delta;
  };

  // The allowed rank error at rank r of n: the tightest over all targets.
  double Invariant(double r, double n) const {
    double m = std::numeric_limits<double>::max();
    // A flat array, walked for every sample of every merge: a map's walk
    // here was most of an observation's cost.
    for (const Target& t : *targets_) {
      double f = (t.q * n <= r) ? (t.twice_e * r / t.q) : (t.twice_e * (n - r) / (1 - t.q));
      m = std::min(m, f);
    }
    return m;
  }

  void Compress() {
    if (samples_.size() < 2) return;
    // Walk from the top, folding a sample into its successor where the
    // combined uncertainty stays within the invariant.
    std::vector<Entry> kept;
    kept.reserve(samples_.size());
    Entry x = samples_.back();
    double r = n_ - 1 - x.width;
    for (size_t k = samples_.size() - 1; k-- > 0;) {
      const Entry& c = samples_[k];
      if (c.width + x.width + x.delta <= Invariant(r, n_)) {
        x.width += c.width;
      } else {
        kept.push_back(x);
        x = c;
      }
      r -= c.width;
    }
    kept.push_back(x);
    std::reverse(kept.begin(), kept.end());
    samples_ = std::move(kept);
  }

  const std::vector<Target>* targets_;
  std::vector<Entry> samples_;
  double n_ = 0;
  bool exact_ = true;  // every observation held as is (width 1, delta 0)
};

}  // namespace

struct Summary::State {
  std::map<double, double> objectives;
  std::vector<double> quantiles;  // the objectives' keys, ascending
  std::vector<Target> targets;    // the objectives, ascending
  std::function<Clock::time_point()> now;
  Clock::duration stream_duration;
  Clock::duration max_age;

  base::Mutex mu;
  std::vector<double> buf GUARDED_BY(mu);  // observations not yet merged into the streams
  std::vector<QuantileStream> streams GUARDED_BY(mu);
  size_t head GUARDED_BY(mu) = 0;  // the oldest stream, which answers
  Clock::time_point head_expiry GUARDED_BY(mu);
  uint64_t count GUARDED_BY(mu) = 0;
  double sum GUARDED_BY(mu) = 0;

  void Flush() REQUIRES(mu) {
    if (buf.empty()) return;
    std::sort(buf.begin(), buf.end());
    for (auto& s : streams) s.Merge(buf);
    buf.clear();
  }

  void Rotate(Clock::time_point t) REQUIRES(mu) {
    if (t < head_expiry) return;
    if (t - head_expiry >= max_age) {
      // Idle for a whole window: everything has aged out, the buffer too
      // (every Observe rotates first, so it holds only older values).
      for (auto& s : streams) s.Clear();
      buf.clear();
      head_expiry = t + stream_duration;
      return;
    }
    // Buffered values predate the rotation and belong in the streams kept.
    Flush();
    while (t >= head_expiry) {
      streams[head].Clear();
      head = (head + 1) % streams.size();
      head_expiry += stream_duration;
    }
  }
};

Summary::Summary(Desc desc, SummaryOpts opts, std::vector<std::string> label_values)
    : desc_(std::move(desc)), state_(std::make_unique<State>()) {
  labels_ = desc_.const_labels;
  for (size_t i = 0; i < desc_.variable_labels.size() && i < label_values.size(); ++i) {
    labels_.emplace_back(desc_.variable_labels[i], label_values[i]);
  }
  std::sort(labels_.begin(), labels_.end());

  State& s = *state_;
  s.objectives = opts.Objectives.empty() ? std::map<double, double>{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}
                                         : std::move(opts.Objectives);
  for (const auto& [q, e] : s.objectives) {
    if (!(q >= 0 && q <= 1) || !(e >= 0 && e <= 1)) {
      if (desc_.error.ok()) {
        desc_.error = InvalidArgument(
            fmt::format("summary {}: objective {} with error {} is out of range [0, 1]", Quote(desc_.fq_name), q, e));
      }
    }
    s.quantiles.push_back(q);
    s.targets.push_back({q, 2 * e});
  }
  if (opts.MaxAge <= std::chrono::nanoseconds::zero() || opts.AgeBuckets < 1) {
    if (desc_.error.ok()) {
      desc_.error =
          InvalidArgument(fmt::format("summary {}: max age and age buckets must be positive", Quote(desc_.fq_name)));
    }
    opts.MaxAge = std::chrono::minutes(10);
    opts.AgeBuckets = 5;
  }
  const clock::PassiveClock* c = opts.WindowClock ? opts.WindowClock : &clock::RealClock::Get();
  s.now = [c] { return c->SteadyNow(); };
  s.max_age = std::chrono::duration_cast<Clock::duration>(opts.MaxAge);
  s.stream_duration = s.max_age / opts.AgeBuckets;
  for (int i = 0; i < opts.AgeBuckets; ++i) s.streams.emplace_back(&s.targets);
  s.head_expiry = s.now() + s.stream_duration;
  s.buf.reserve(kBufCap);
}

Summary::~Summary() = default;

void Summary::Observe(double v) {
  State& s = *state_;
  Clock::time_point t = s.now();
  base::MutexLock lock(s.mu);
  s.count++;
  s.sum += v;
  if (std::isnan(v)) return;  // has no rank
  s.Rotate(t);
  s.buf.push_back(v);
  if (s.buf.size() >= kBufCap) s.Flush();
}

void Summary::ObserveSince(Clock::time_point start) {
  Observe(std::chrono::duration<double>(Clock::now() - start).count());
}

Sample Summary::Snapshot() const {
  State& s = *state_;
  Clock::time_point t = s.now();
  Sample out;
  out.labels = labels_;
  base::MutexLock lock(s.mu);
  s.Rotate(t);
  s.Flush();
  out.count = s.count;
  out.sum = s.sum;
  for (double q : s.quantiles) out.quantiles.push_back({q, s.streams[s.head].Query(q)});
  return out;
}

void Summary::Collect(std::vector<Family>& out) const {
  Family f{desc_.fq_name, desc_.help, desc_.type, {}};
  f.samples.push_back(Snapshot());
  out.push_back(std::move(f));
}

void Summary::Reset() {
  State& s = *state_;
  base::MutexLock lock(s.mu);
  for (auto& st : s.streams) st.Clear();
  s.buf.clear();
  s.count = 0;
  s.sum = 0;
}

}  // namespace unicorv::base::metrics
