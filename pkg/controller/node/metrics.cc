/*
 * Builds the set of zone-labelled gauges and counters once, on the first call, and registers them
 * with the process's default registry. Later callers get the same object, and calling Register
 * early just forces that first call.
 */
#include "pkg/controller/node/metrics.h"

#include "pkg/controller/node/node_controller.h"

namespace unicorv::pkg::controller::node {

namespace m = ::unicorv::base::metrics;

const NodeMetrics& Metrics() {
  // A function-local static is initialized once even when several threads arrive together, so
  // nothing is registered twice from here. The object is never deleted, which keeps the returned
  // reference valid until the process ends.
  static const NodeMetrics* metrics = [] {
    auto* n = new NodeMetrics;
    n->zone_health = m::NewGaugeVec(
        {.Subsystem = "node_collector", .Name = "zone_health", .Help = "Gauge measuring percentage of healty nodes per zone."},
        {"zone"});
    n->zone_size = m::NewGaugeVec(
        {.Subsystem = "node_collector", .Name = "zone_size", .Help = "Gauge measuring number of registered Nodes per zones."},
        {"zone"});
    n->unhealthy_nodes = m::NewGaugeVec({.Subsystem = "node_collector",
                                         .Name = "unhealty_nodes_in_zone",
                                         .Help = "Gauge measuring number of not Ready Nodes per zones."},
                                        {"zone"});
    n->evictions = m::NewCounterVec(
        {.Subsystem = "node_collector",
         .Name = "evictions_number",
         .Help = "Number of Node evictions that happened since current instance of NodeController started."},
        {"zone"});
    auto& r = m::DefaultRegistry();
    (void)r.Register(n->zone_health);
    (void)r.Register(n->zone_size);
    (void)r.Register(n->unhealthy_nodes);
    (void)r.Register(n->evictions);
    return n;
  }();
  return *metrics;
}

void Register() { (void)Metrics(); }

}  // namespace unicorv::pkg::controller::node
