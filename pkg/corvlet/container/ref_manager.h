// The object reference of each container the runtime manager started, for
// the events of its probes and hooks.
//
// Thread safety: any number of threads; references never change once set.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::container {

class RefManager {
 public:
  using RefPtr = std::shared_ptr<const v1::ObjectReference>;
  // Records the reference, replacing an earlier one.
  void SetRef(const ContainerID& id, RefPtr ref);
  // Forgets the ID; an ID without a reference is no error.
  void ClearRef(const ContainerID& id);
  // The recorded reference, or null.
  RefPtr GetRef(const ContainerID& id) const;

 private:
  mutable base::SharedMutex mu_;
  std::map<ContainerID, RefPtr> refs_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::container
