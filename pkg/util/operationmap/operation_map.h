// Runs each operation on a thread of its own under a caller-chosen name and
// refuses a second operation under a name whose operation still runs. With
// back-off on, a name whose last run failed is also refused until its
// growing wait has passed.
//
// Thread safety: every operation may be called from any thread. Operation
// functions under different names run concurrently, never under one name.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/thread_annotations.h"
#include "machinery/util/clock/clock.h"
#include "pkg/util/operationmap/exponentialbackoff/exponential_backoff.h"

namespace unicorv::pkg::util::operationmap {

class OperationMap {
 public:
  virtual ~OperationMap() = default;
  virtual bool IsOperationPending(std::string_view name) = 0;
  // Starts `op` on its own thread and returns at once; refuses with the
  // already-executing error or the back-off error.
  virtual base::Status Run(std::string_view name, std::function<base::Status()> op) = 0;
  // Until no entry is left at all (pending or backing off).
  virtual void Wait() = 0;
  // Until no entry is pending (backing-off entries may stay).
  virtual void WaitForCompletion() = 0;
};

std::unique_ptr<OperationMap> NewOperationMap(
    bool exponential_backoff_on_error,
    const machinery::util::clock::PassiveClock& clk = machinery::util::clock::RealClock::Get());

bool IsAlreadyExists(const base::Status& err);

}  // namespace unicorv::pkg::util::operationmap
