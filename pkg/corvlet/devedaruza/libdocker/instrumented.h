// The engine client wrapped with per-operation metrics: how often each
// operation ran, its latency, its errors and its time-outs, in the node
// agent's metrics ("corvlet_docker_operations", "..._latency_microseconds",
// "..._errors", "..._timeout", label "operation_type"). Arguments, results
// and errors pass unchanged.
//
// Thread safety: as the wrapped client.
#pragma once

#include <memory>

#include "base/metrics/metrics.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

struct DockerMetrics {
  std::shared_ptr<base::metrics::CounterVec> operations, errors, timeouts;
  std::shared_ptr<base::metrics::SummaryVec> latency;
  // The process's set, registered by the agent's metrics Register.
  static DockerMetrics& Get();
};

std::shared_ptr<Interface> NewInstrumentedInterface(std::shared_ptr<Interface> client);

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
