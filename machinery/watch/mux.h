// Broadcaster: fans the events of one producer out to any number of watchers,
// each through a bounded queue of its own.
//
// One distribution thread per broadcaster takes events from a queue of 25 and
// offers each to every watcher, holding the broadcaster's lock for the whole
// delivery of one event. With kWaitWhenFull a watcher whose queue is full holds
// up delivery until it reads or stops; with kDropWhenFull it misses the event,
// which DroppedEvents() counts.
//
// A broadcaster is a base::Service and comes started. Stopping closes its
// gate: from then on Action drops the event and Watch answers a watch that has
// ended; every event accepted before is still offered to the watchers, then
// every watcher's queue closes and Wait returns.
//
// Thread safety: every operation, and every watcher's Stop, may be called
// from any thread, before or after the stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "base/service.h"
#include "machinery/watch/watch.h"

namespace unicorv::machinery::watch {

enum class FullChannelBehavior : int {
  kWaitWhenFull = 0,
  kDropWhenFull = 1,
};

class Broadcaster : public base::Service {
 public:
  // Starts the distribution thread. Each watcher's queue holds `queue_length`.
  Broadcaster(int queue_length, FullChannelBehavior behavior);
  // Stops if that has not happened yet.
  ~Broadcaster() override;
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // A watcher that receives every event handed to Action after this returns,
  // and none from before. Waits until the distribution thread registered it.
  std::shared_ptr<Interface> Watch();
  // As Watch, but the watcher first receives `queued`, in order. Its queue
  // holds max(queue length, queued.size() + 1) events.
  std::shared_ptr<Interface> WatchWithPrefix(std::vector<Event> queued);

  // Hands one event to the broadcaster; waits while 25 events wait already.
  // Dropped once stopping.
  void Action(EventType type, std::shared_ptr<runtime::Object> object);

  // Stop without a deadline: returns once every event handed over before was
  // offered and every watcher's queue is closed.
  void Shutdown() { (void)Stop(); }

  // Events that a watcher missed because its queue was full (kDropWhenFull).
  uint64_t DroppedEvents() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  class Watcher;
  struct Core;
  using Item = std::variant<Event, std::function<void()>>;

  base::Status OnStart() override;
  base::Status OnStop() override;
  void Loop();
  void Distribute(const Event& e);
  // Closes every registered watcher's queue and forgets them; their stopped
  // flags stay as they are, so a later Stop finds nothing to remove.
  void CloseAll();
  // Runs fn on the distribution thread, after every event queued before it.
  // False when the broadcaster has been shut down (fn did not run).
  bool BlockQueue(std::function<void()> fn);
  // Registers a watcher whose queue holds `capacity` events, `queued` first.
  std::shared_ptr<Interface> Register(std::vector<Event> queued, size_t capacity);

  std::shared_ptr<Core> core_;
  const int queue_length_;
  const FullChannelBehavior behavior_;
  Queue<Item> incoming_{25};
  std::atomic<uint64_t> dropped_{0};
  std::thread loop_;
};

}  // namespace unicorv::machinery::watch
