// The node collector's metrics, labelled by zone key.
#pragma once

#include <memory>

#include "base/metrics/metrics.h"

namespace unicorv::pkg::controller::node {

struct NodeMetrics {
  std::shared_ptr<base::metrics::GaugeVec> zone_health, zone_size, unhealthy_nodes;
  std::shared_ptr<base::metrics::CounterVec> evictions;
};
// Registered in the process registry on first use.
const NodeMetrics& Metrics();

}  // namespace unicorv::pkg::controller::node
