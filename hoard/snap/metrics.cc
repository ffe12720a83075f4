/*
 * Builds both histograms inside one lazily made SnapMetrics object, whose constructor registers
 * them, so the two accessors and RegisterMetrics all go through Get and share the same pair.
 */
#include "hoard/snap/metrics.h"

namespace unicorv::hoard::snap {

namespace metrics = base::metrics;

namespace {

struct SnapMetrics {
  std::shared_ptr<metrics::Histogram> total = New("save_total_duration_seconds",
                                                  "The total latency distributions of save called by snapshot.");
  std::shared_ptr<metrics::Histogram> marshalling = New(
      "save_marshalling_duration_seconds", "The marshalling cost distributions of save called by snapshot.");

  SnapMetrics() {
    metrics::DefaultRegistry().MustRegister(total);
    metrics::DefaultRegistry().MustRegister(marshalling);
  }
  // Fourteen bucket bounds double from 0.001, so the last one is 0.001 * 2^13 = 8.192 seconds.
  static std::shared_ptr<metrics::Histogram> New(std::string name, std::string help) {
    return metrics::NewHistogram(
        {.Namespace = "hoard_debugging", .Subsystem = "snap", .Name = std::move(name), .Help = std::move(help)},
        metrics::ExponentialBuckets(0.001, 2, 14));
  }
};

SnapMetrics& Get() {
  // Initialised once even with concurrent callers, and not deleted, so references stay valid
  // during process exit.
  static SnapMetrics* m = new SnapMetrics();
  return *m;
}

}  // namespace

metrics::Histogram& SaveTotalDurations() { return *Get().total; }
metrics::Histogram& SaveMarshallingDurations() { return *Get().marshalling; }
void RegisterMetrics() { Get(); }

}  // namespace unicorv::hoard::snap
