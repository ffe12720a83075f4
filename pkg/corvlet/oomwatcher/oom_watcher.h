// The OOM watcher: the statistics collector's system out-of-memory events
// (the root container's "oom" events) become "SystemOOM" warning events on
// the node, dated when the kernel logged them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/statscollector/events.h"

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
  // Watches the events, then records them on a thread of its own until
  // `stop` or the end of the stream; a watch that cannot be set up is the
  // error.
  base::Status Start(const v1::ObjectReference& node, std::stop_token stop);

 private:
  WatchEventsFunc watch_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::jthread thread_;
  // The caller's stop ends the thread; so does the watcher's destruction.
  std::optional<std::stop_callback<std::function<void()>>> follow_;
};

}  // namespace unicorv::pkg::corvlet::oomwatcher
