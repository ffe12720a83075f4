/*
 * Builds the server's metrics on the first call, registers them, and hands out the same set from
 * then on.
 */
#include "hoard/hoardserver/metrics.h"

namespace unicorv::hoard::hoardserver {

namespace m = base::metrics;

const ServerMetrics& Metrics() {
  // A function-local static is initialized once even when threads race to the first call. The
  // object is never deleted, so references to it stay valid while other statics are destroyed at
  // exit.
  static const ServerMetrics* sm = [] {
    auto opts = [](const char* name, const char* help) {
      return m::Opts{.Namespace = "hoard", .Subsystem = "server", .Name = name, .Help = help};
    };
    // Filled by position: keep this order equal to the fields of ServerMetrics. Swapping two
    // gauges would still compile.
    auto* s = new ServerMetrics{
        m::NewGauge(opts("has_leader", "Whether or not a leader exists. 1 is existence, 0 is not.")),
        m::NewCounter(opts("leader_changes_seen_total", "The number of leader changes seen.")),
        m::NewGauge(opts("proposals_committed_total", "The total number of consensus proposals committed.")),
        m::NewGauge(opts("proposals_applied_total", "The total number of consensus proposals applied.")),
        m::NewGauge(opts("proposals_pending", "The current number of pending proposals to commit.")),
        m::NewCounter(opts("proposals_failed_total", "The total number of failed proposals seen.")),
    };
    auto& reg = m::DefaultRegistry();
    reg.MustRegister(s->has_leader);
    reg.MustRegister(s->leader_changes_seen_total);
    reg.MustRegister(s->proposals_committed_total);
    reg.MustRegister(s->proposals_applied_total);
    reg.MustRegister(s->proposals_pending);
    reg.MustRegister(s->proposals_failed_total);
    return s;
  }();
  return *sm;
}

}  // namespace unicorv::hoard::hoardserver
