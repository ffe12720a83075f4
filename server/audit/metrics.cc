/*
 * Counts audit events, policy levels and plugin failures, and logs the events a plugin failed on.
 * The public functions reach their counters through Get, whose first call creates and registers
 * the whole set, so no setup call has to come before them.
 */
#include "server/audit/metrics.h"

#include <string>

#include "base/log.h"
#include "base/metrics/metrics.h"
#include "server/audit/format.h"

namespace unicorv::server::audit {

namespace metrics = base::metrics;

namespace {

struct Counters {
  std::shared_ptr<metrics::Counter> events = metrics::NewCounter(
      {.Subsystem = "apiserver_audit",
       .Name = "event_total",
       .Help = "Counter of audit events generated and sent to the audit backend."});
  std::shared_ptr<metrics::CounterVec> errors = metrics::NewCounterVec(
      {.Subsystem = "apiserver_audit",
       .Name = "error_total",
       .Help = "Counter of audit events that failed to be audited properly. Plugin identifies the plugin affected by "
               "the error."},
      {"plugin"});
  std::shared_ptr<metrics::CounterVec> levels = metrics::NewCounterVec(
      {.Subsystem = "apiserver_audit", .Name = "level_total", .Help = "Counter of policy levels for audit events (1 per request)."},
      {"level"});

  // The member initializers have run by now, so the registry receives finished counters.
  Counters() {
    metrics::DefaultRegistry().MustRegister(events);
    metrics::DefaultRegistry().MustRegister(errors);
    metrics::DefaultRegistry().MustRegister(levels);
  }
};

Counters& Get() {
  // Initialized once even when threads race, which keeps a second registration from happening. The
  // object is not deleted, so it stays usable while other statics are destroyed at exit.
  static Counters* c = new Counters();
  return *c;
}

}  // namespace

void RegisterMetrics() { Get(); }

void ObserveEvent() { Get().events->Inc(); }

void ObservePolicyLevel(std::string_view level) { Get().levels->WithLabelValues({std::string(level)})->Inc(); }

// Pointers in `events` must not be null, as each is dereferenced. An empty span adds zero but
// still logs the error.
void HandlePluginError(std::string_view name, const base::Status& err,
                       std::span<const apis::audit::Event* const> events) {
  Get().errors->WithLabelValues({std::string(name)})->Add(static_cast<double>(events.size()));
  std::string msg = fmt::format("Error in audit plugin '{}' affecting {} audit events: {}\nImpacted events:\n", name,
                                events.size(), err.message());
  for (const auto* e : events) {
    msg += EventString(*e);
    msg += '\n';
  }
  base::LogError("{}", msg);
}

}  // namespace unicorv::server::audit
