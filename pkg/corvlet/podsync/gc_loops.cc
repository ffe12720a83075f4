/*
 * Runs one clean-up, turns its status into log lines and node events, and keeps the outcome in
 * `failed`, which decides how the next run is reported.
 */
#include "pkg/corvlet/podsync/gc_loops.h"

#include "base/log.h"

namespace unicorv::pkg::corvlet::podsync {

void GCLoop::RunContainerGC() {
  base::Status s = collect();
  if (!s.ok()) {
    base::LogError("Container garbage collection failed: {}", s.message());
    // Without a recorder the failure is still logged.
    if (recorder) recorder->Event(machinery::runtime::Object::From(node_ref), "Warning", "ContainerGCFailed", s.message());
    failed = true;
    return;
  }
  if (failed) {
    UNICORV_V(1)("Container garbage collection succeeded");
    failed = false;
  } else {
    UNICORV_V(4)("Container garbage collection succeeded");
  }
}

void GCLoop::RunImageGC() {
  base::Status s = collect();
  if (!s.ok()) {
    // `failed` still tells of the previous run here, so it is read before it is set below: of two
    // failures in a row, the first logs "once" and only the second sends an event.
    if (failed) {
      base::LogError("Image garbage collection failed multiple times in a row: {}", s.message());
      if (recorder) recorder->Event(machinery::runtime::Object::From(node_ref), "Warning", "ImageGCFailed", s.message());
    } else {
      base::LogError("Image garbage collection failed once. Stats initialization may not have completed yet: {}",
                     s.message());
    }
    failed = true;
    return;
  }
  if (failed) {
    UNICORV_V(1)("Image garbage collection succeeded");
    failed = false;
  } else {
    UNICORV_V(4)("Image garbage collection succeeded");
  }
}

}  // namespace unicorv::pkg::corvlet::podsync
