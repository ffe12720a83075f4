// Event recording. A component makes one EventBroadcaster and recorders from
// it; a recorder turns "this happened to that object" into an Event and
// publishes it; the broadcaster's watchers write each event through a sink
// (after correlation) or log it.
//
// Recording never blocks and never fails towards the caller: events go into
// one bounded queue (1000) that one publisher thread drains into the
// broadcaster; when it is full the event is dropped with a log line. Each
// watcher has a queue of 1000 and misses events while it is full.
//
// Thread safety: recorders and the broadcaster may be used from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/pkg/api/api.h"
#include "client/tools/record/correlator.h"
#include "client/tools/record/sink.h"
#include "machinery/runtime/object.h"
#include "machinery/runtime/scheme.h"
#include "machinery/watch/mux.h"

namespace unicorv::client::tools::record {

inline constexpr char kEventTypeNormal[] = "Normal";
inline constexpr char kEventTypeWarning[] = "Warning";
inline constexpr int kMaxTriesPerEvent = 12;
inline constexpr int kMaxQueuedEvents = 1000;

class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  // `type` is "Normal" or "Warning"; anything else is logged and dropped.
  virtual void Event(const machinery::runtime::Object& object, const std::string& type, const std::string& reason,
                     const std::string& message) = 0;
  // As Event, for something that happened at `timestamp`: the event's first
  // and last timestamps are that time.
  virtual void PastEvent(const machinery::runtime::Object& object, base::clock::Time timestamp,
                         const std::string& type, const std::string& reason, const std::string& message) = 0;

  template <typename... Args>
  void Eventf(const machinery::runtime::Object& object, const std::string& type, const std::string& reason,
              fmt::format_string<Args...> f, Args&&... args) {
    Event(object, type, reason, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void PastEventf(const machinery::runtime::Object& object, base::clock::Time timestamp, const std::string& type,
                  const std::string& reason, fmt::format_string<Args...> f, Args&&... args) {
    PastEvent(object, timestamp, type, reason, fmt::format(f, std::forward<Args>(args)...));
  }
};

class EventBroadcaster {
 public:
  struct Options {
    base::clock::Clock* clock = nullptr;  // null: the real one
    base::clock::Duration sleep = std::chrono::seconds(10);  // between write attempts
  };
  EventBroadcaster() : EventBroadcaster(Options{}) {}
  explicit EventBroadcaster(Options opts);
  // Shuts down.
  ~EventBroadcaster();
  EventBroadcaster(const EventBroadcaster&) = delete;
  EventBroadcaster& operator=(const EventBroadcaster&) = delete;

  // `scheme` must outlive the recorder. The recorder may outlive the
  // broadcaster; its events are then dropped.
  std::shared_ptr<EventRecorder> NewRecorder(const machinery::runtime::Scheme* scheme, api::EventSource source);

  // Each adds one watcher and one thread; Stop on the returned watch ends
  // the delivery once the event in hand is finished.
  std::shared_ptr<machinery::watch::Interface> StartEventWatcher(std::function<void(const api::Event&)> handler);
  std::shared_ptr<machinery::watch::Interface> StartLogging(std::function<void(const std::string&)> log);
  // Writes every event through `sink` after its own correlator; up to 12
  // attempts, the first wait a random fraction of the sleep.
  std::shared_ptr<machinery::watch::Interface> StartRecordingToSink(std::shared_ptr<EventSink> sink);

  // Publishes what is queued, closes every watcher, waits for their threads
  // (cutting their sleeps short). Idempotent.
  void Shutdown();

  class Publisher;

 private:
  base::clock::Clock* clock_;
  const base::clock::Duration sleep_;
  machinery::watch::Broadcaster broadcaster_{kMaxQueuedEvents, machinery::watch::FullChannelBehavior::kDropWhenFull};
  std::shared_ptr<Publisher> publisher_;
  std::stop_source stop_;
  std::once_flag shutdown_;
  base::Mutex mu_;
  std::vector<std::thread> watchers_ GUARDED_BY(mu_);
};

namespace internal {
// One write of an event (create, or patch and create when the stored one is
// gone). True when finished with (written, or refused by the server).
bool RecordEvent(EventSink& sink, api::Event event, const std::string& patch, bool update_existing,
                 EventCorrelator& correlator);
}  // namespace internal

}  // namespace unicorv::client::tools::record
