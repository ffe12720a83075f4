#include "pkg/corvlet/oomwatcher/oom_watcher.h"

#include "base/log.h"

namespace unicorv::pkg::corvlet::oomwatcher {

OOMWatcher::~OOMWatcher() {
  follow_.reset();
  thread_ = {};  // stops and joins
}

base::Status OOMWatcher::Start(const v1::ObjectReference& node, std::stop_token stop) {
  if (!watch_) return base::Unavailable("no statistics collector to watch");
  sc::EventRequest req{.EventType = {{sc::kEventOom, true}}, .ContainerName = "/", .IncludeSubcontainers = false};
  UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<sc::EventChannel> events, watch_(req));
  thread_ = std::jthread([this, events, node](std::stop_token stop) {
    auto node_obj = machinery::runtime::Object::From(node);
    while (auto e = events->Pop(stop)) {
      UNICORV_V(2)("Got sys oom event: {}", e->Data);
      if (recorder_) recorder_->PastEvent(node_obj, e->Timestamp, "Warning", "SystemOOM", "System OOM encountered");
    }
    if (!stop.stop_requested()) base::LogError("Unexpected OOM notifications stopped");
  });
  follow_.emplace(stop, std::function<void()>([this] { thread_.request_stop(); }));
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::oomwatcher
