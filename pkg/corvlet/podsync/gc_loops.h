// The container and image clean-up loops: one run at once, then one period
// after each run ends, until the agent's run stops. A failed container
// clean-up is a node event at once; a failed image clean-up only from the
// second failure in a row (the statistics may not be ready at first).
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::podsync {

struct GCLoop {
  std::function<base::Status()> collect;
  std::shared_ptr<client::tools::record::EventRecorder> recorder;
  api::v1::ObjectReference node_ref;
  bool failed = false;  // the previous run failed

  void RunContainerGC();
  void RunImageGC();
};

}  // namespace unicorv::pkg::corvlet::podsync
