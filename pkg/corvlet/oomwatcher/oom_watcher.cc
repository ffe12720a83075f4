/*
 * Turns out-of-memory events from a channel into node events, in turns that the channel's change
 * callback wakes. Each turn drains the channel until it is empty or the watcher is stopped.
 */
#include "pkg/corvlet/oomwatcher/oom_watcher.h"

#include "base/log.h"
#include "machinery/util/wait/periodic.h"

namespace unicorv::pkg::corvlet::oomwatcher {

OOMWatcher::~OOMWatcher() {
  // Destroying the stop callback waits for one running on another thread, so none touches this
  // object afterwards.
  follow_.reset();
  stopped_ = true;
  if (turns_) turns_->Close();  // waits for a turn under way
  if (events_) events_->OnChange(nullptr);
}

base::Status OOMWatcher::Start(const v1::ObjectReference& node, std::stop_token stop) {
  if (!watch_) return base::Unavailable("no statistics collector to watch");
  sc::EventRequest req{.EventType = {{sc::kEventOom, true}}, .ContainerName = "/", .IncludeSubcontainers = false};
  UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<sc::EventChannel> events, watch_(req));
  events_ = events;
  turns_ = std::make_shared<base::SerialTurns>(machinery::util::wait::PeriodicPool(), [this, events, node] {
    auto node_obj = machinery::runtime::Object::From(node);
    bool closed = false;
    for (;;) {
      // Checked before each event, so a stop also ends a long drain.
      if (stopped_) return false;
      auto e = events->TryPop(&closed);
      if (!e) break;
      UNICORV_V(2)("Got sys oom event: {}", e->Data);
      if (recorder_) recorder_->PastEvent(node_obj, e->Timestamp, "Warning", "SystemOOM", "System OOM encountered");
    }
    // Later turns still find the channel closed; `ended_` keeps this to one log line.
    if (closed && !ended_) {
      ended_ = true;
      base::LogError("Unexpected OOM notifications stopped");
    }
    return false;
  });
  // Runs at once if `stop` was already requested.
  follow_.emplace(stop, std::function<void()>([this] { stopped_ = true; }));
  events->OnChange([t = turns_] { t->Wake(); });
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::oomwatcher
