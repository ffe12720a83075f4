// The container collector: applies one fixed policy through the runtime's
// own GarbageCollect.
//
// Thread safety: holds nothing that changes after construction.
#pragma once

#include <memory>

#include "base/status.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::container {

class ContainerGC {
 public:
  virtual ~ContainerGC() = default;
  // Removes dead containers of deleted pods under the policy.
  virtual base::Status GarbageCollect() = 0;
  // The same, and containers of pods that are not yet deleted too.
  virtual base::Status DeleteAllUnusedContainers() = 0;
};

// Fails with "invalid minimum garbage collection age: %v" for a negative
// MinAge. `runtime` and `sources_ready` must outlive the collector.
base::Result<std::unique_ptr<ContainerGC>> NewContainerGC(Runtime* runtime, const ContainerGCPolicy& policy,
                                                          SourcesReadyProvider* sources_ready);

}  // namespace unicorv::pkg::corvlet::container
