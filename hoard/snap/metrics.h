// The snapshotter's metrics in the process-wide registry, two histograms of
// "hoard_debugging" / "snap": the whole save, and the encoding part of it.
// Made and registered on first use; RegisterMetrics() does it at start-up.
#pragma once

#include "base/metrics/metrics.h"

namespace unicorv::hoard::snap {

base::metrics::Histogram& SaveTotalDurations();
base::metrics::Histogram& SaveMarshallingDurations();
void RegisterMetrics();

}  // namespace unicorv::hoard::snap
