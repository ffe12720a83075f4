// Event recording. A component makes one EventBroadcaster and recorders from
// it; a recorder turns "this happened to that object" into an Event and
// publishes it; the broadcaster's watchers write each event through a sink
// (after correlation) or log it.
//
// Recording never blocks and never fails towards the caller: events go into
// one bounded queue (1000) that is handed out to the watchers in turns on
// the shared delivery pool; when it is full the event is dropped with a log
// line. Each watcher has a queue of 1000, misses events while it is full, and
// runs its handler in turns on the same pool: an idle broadcaster and its
// watchers hold no thread.
//
// Thread safety: recorders and the broadcaster may be used from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/pkg/api/api.h"
#include "client/tools/record/correlator.h"
#include "client/tools/record/sink.h"
#include "machinery/runtime/object.h"
#include "machinery/runtime/scheme.h"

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

// One watcher of a broadcaster.
class EventWatcher {
 public:
  virtual ~EventWatcher() = default;
  // Drops what it holds and waits for the event in hand, unless called from
  // its own handler. May be called more than once.
  virtual void Stop() = 0;
};

class EventBroadcaster {
 public:
  struct Options {
    base::clock::Clock* clock = nullptr;  // null: the real one
    base::clock::Duration sleep = std::chrono::seconds(10);  // between write attempts
    // How long Shutdown lets the watchers handle what they hold: a rate-limited
    // sink writes a full queue only in minutes, and the process is stopping.
    base::clock::Duration drain = std::chrono::seconds(2);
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

  // A watcher of every event published after this returns; Stop on the
  // returned handle ends the delivery once the event in hand is finished.
  std::shared_ptr<EventWatcher> StartEventWatcher(std::function<void(const api::Event&)> handler);
  std::shared_ptr<EventWatcher> StartLogging(std::function<void(const std::string&)> log);
  // Writes every event through `sink` after its own correlator; up to 12
  // attempts, the first wait a random fraction of the sleep.
  std::shared_ptr<EventWatcher> StartRecordingToSink(std::shared_ptr<EventSink> sink);

  // Publishes what is queued, has every watcher handle what it holds
  // (cutting their sleeps short) for at most the drain time on the clock,
  // then ends them; what is left is dropped, and its count logged.
  // Idempotent.
  void Shutdown();

  class Publisher;

 private:
  // One event through the correlator and the sink, with its attempts and
  // the sleeps between them (cut short by a shutdown).
  void RecordToSink(EventSink& sink, const api::Event& event, EventCorrelator& correlator, std::mt19937_64& rng,
                    std::stop_token stop);

  base::clock::Clock* clock_;
  const base::clock::Duration sleep_;
  const base::clock::Duration drain_;
  std::shared_ptr<Publisher> publisher_;
  std::stop_source stop_;
  std::once_flag shutdown_;
};

namespace internal {
// One write of an event (create, or patch and create when the stored one is
// gone). True when finished with (written, or refused by the server).
bool RecordEvent(EventSink& sink, api::Event event, const std::string& patch, bool update_existing,
                 EventCorrelator& correlator);
}  // namespace internal

}  // namespace unicorv::client::tools::record
