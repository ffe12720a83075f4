// The OOM watcher: the statistics collector's system out-of-memory events
// (the root container's "oom" events) become "SystemOOM" warning events on
// the node, dated when the kernel logged them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/statscollector/events.h"
#include "base/serial_turns.h"

namespace unicorv::pkg::corvlet::oomwatcher {

namespace v1 = ::unicorv::pkg::api::v1;
namespace sc = ::unicorv::pkg::corvlet::statscollector;

inline constexpr char kDefaultKernelMessages[] = "/dev/kmsg";

// The collector's watch (its WatchEvents).
using WatchEventsFunc = std::function<base::Result<std::shared_ptr<sc::EventChannel>>(const sc::EventRequest&)>;

class OOMWatcher {
 public:
  OOMWatcher(WatchEventsFunc watch, std::shared_ptr<client::tools::record::EventRecorder> recorder)
      : watch_(std::move(watch)), recorder_(std::move(recorder)) {}
  ~OOMWatcher();
  // Watches the events, then records them as they come (turns on the
  // periodic pool, no thread while none comes) until `stop` or the end of
  // the stream; a watch that cannot be set up is the error.
  base::Status Start(const v1::ObjectReference& node, std::stop_token stop);

 private:
  WatchEventsFunc watch_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::shared_ptr<sc::EventChannel> events_;
  std::atomic<bool> stopped_{false};
  bool ended_ = false;  // the turns' own: the stream's end was logged
  // Shared with the channel's callback until the destructor takes it back.
  std::shared_ptr<base::SerialTurns> turns_;
  // The caller's stop ends the recording; so does the watcher's destruction.
  std::optional<std::stop_callback<std::function<void()>>> follow_;
};

}  // namespace unicorv::pkg::corvlet::oomwatcher
