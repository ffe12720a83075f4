/*
 * Exposes the store's atomic counters as metric families. The collector owns no numbers: it holds
 * a reference to a StoreMetrics, reads it whenever Collect runs and writes to it only in Reset.
 * Metrics() creates the process-wide instance and registers a collector for it on first use.
 */
#include "hoard/store/metrics.h"

#include <string>
#include <vector>

namespace unicorv::hoard::store {

namespace metrics = base::metrics;

namespace {

metrics::Desc StoreDesc(std::string name, std::string help, metrics::Type type,
                        std::vector<std::string> labels = {}) {
  return metrics::NewDesc(
      {.Namespace = "hoard_debugging", .Subsystem = "store", .Name = std::move(name), .Help = std::move(help)}, type,
      std::move(labels));
}

// Refers to the StoreMetrics without owning it, so that object must outlive the collector.
class StoreCollector : public metrics::Collector {
 public:
  explicit StoreCollector(StoreMetrics& m) : m_(m) {}

  std::vector<metrics::Desc> Describe() const override { return {reads_, writes_, expires_, watch_requests_, watchers_}; }

  void Collect(std::vector<metrics::Family>& out) const override {
    // Relaxed loads make each number whole but not the set consistent: a write counted during
    // Collect may show in one sample and not in another.
    auto load = [](const auto& a) { return static_cast<double>(a.load(std::memory_order_relaxed)); };
    // The returned reference points into out, and the next push_back may move the elements. Fill
    // each family before opening the next; reads must not be used once writes exists.
    auto family = [&](const metrics::Desc& d) -> metrics::Family& {
      out.push_back({d.fq_name, d.help, d.type, {}});
      return out.back();
    };
    auto& reads = family(reads_);
    reads.samples.push_back(metrics::MakeSample(reads_, load(m_.reads_get), {"get"}));
    reads.samples.push_back(metrics::MakeSample(reads_, load(m_.reads_get_recursive), {"getRecursive"}));
    auto& writes = family(writes_);
    for (const auto& [action, counter] : Writes()) {
      writes.samples.push_back(metrics::MakeSample(writes_, load(*counter), {action}));
    }
    family(expires_).samples.push_back(metrics::MakeSample(expires_, load(m_.expires)));
    family(watch_requests_).samples.push_back(metrics::MakeSample(watch_requests_, load(m_.watch_requests)));
    family(watchers_).samples.push_back(metrics::MakeSample(watchers_, load(m_.watchers)));
  }

  void Reset() override {
    // The watchers gauge is left out on purpose of its kind: it reports a current count, not a
    // running total. A new counter has to be added to this list to be reset.
    for (auto* a : {&m_.reads_get, &m_.reads_get_recursive, &m_.writes_set, &m_.writes_create, &m_.writes_update,
                    &m_.writes_delete, &m_.writes_compare_and_swap, &m_.writes_compare_and_delete, &m_.expires,
                    &m_.watch_requests}) {
      a->store(0, std::memory_order_relaxed);
    }
  }

 private:
  // Pairs each "action" label value with its counter. A new kind of write needs a row here to be
  // reported, and an entry in Reset as well.
  std::vector<std::pair<const char*, const std::atomic<uint64_t>*>> Writes() const {
    return {{"set", &m_.writes_set},
            {"create", &m_.writes_create},
            {"update", &m_.writes_update},
            {"delete", &m_.writes_delete},
            {"compareAndSwap", &m_.writes_compare_and_swap},
            {"compareAndDelete", &m_.writes_compare_and_delete}};
  }

  StoreMetrics& m_;
  const metrics::Desc reads_ =
      StoreDesc("reads_total", "Total number of reads action by (get/getRecursive), local to this member.",
                metrics::Type::kCounter, {"action"});
  const metrics::Desc writes_ =
      StoreDesc("writes_total", "Total number of writes (e.g. set/compareAndDelete) seen by this member.",
                metrics::Type::kCounter, {"action"});
  const metrics::Desc expires_ = StoreDesc("expires_total", "Total number of expired keys.", metrics::Type::kCounter);
  const metrics::Desc watch_requests_ = StoreDesc(
      "watch_requests_total", "Total number of incoming watch requests (new or reestablished).", metrics::Type::kCounter);
  const metrics::Desc watchers_ = StoreDesc("watchers", "Count of currently active watchers.", metrics::Type::kGauge);
};

}  // namespace

// Keeps a reference to m, so m must live as long as the returned collector.
std::shared_ptr<metrics::Collector> NewStoreCollector(StoreMetrics& m) { return std::make_shared<StoreCollector>(m); }

StoreMetrics& Metrics() {
  // A function-local static is initialized once even when threads race on the first call, so the
  // collector is registered a single time. The object is never deleted, which keeps the
  // collector's reference valid during shutdown.
  static StoreMetrics* m = [] {
    auto* made = new StoreMetrics();  // lives as long as the process
    metrics::DefaultRegistry().MustRegister(NewStoreCollector(*made));
    return made;
  }();
  return *m;
}

}  // namespace unicorv::hoard::store
