// A watch whose consumer may be told when events are there instead of
// waiting for them on a thread: the consumer drains ResultChan with TryTake
// each time it is told, and learns the end from a closed, empty queue.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "machinery/watch/watch.h"

namespace unicorv::machinery::watch {

// A consumer that writes on a loop it shares with other watches' consumers
// (the streams of one connection). A producer may then hand the consumers
// of one loop each event in one pass there, in place of queueing it for
// each of them and waking each: one hand-over per event and loop.
class LoopSink {
 public:
  virtual ~LoopSink() = default;
  // Names the loop: the consumers of one key are passed to on it together.
  virtual const void* LoopKey() const = 0;
  // Runs `f` on that loop, among the consumer's own work there. Callable
  // until the consumer stops the watch.
  virtual void PostToLoop(std::function<void()> f) = 0;
  // On the loop, with nothing queued for the consumer: takes the first
  // events of `evs` now, in order (written in one go, or held in order by
  // the consumer until its stream has room), and says how many (it may
  // move them out); the producer queues the rest as it would have. It never
  // stops the watch from here.
  virtual size_t TakeNow(std::span<Event> evs) = 0;
};

class Notifier {
 public:
  // `ready` runs whenever an event was queued and when the watch ends (and
  // once at once, for what is queued already). It runs on the producer's
  // thread, possibly under its locks: it only hands the work on.
  virtual void SetReady(std::function<void()> ready) = 0;
  // Offers events through `sink` from now on where the producer can (null:
  // no more); the queue and `ready` go on serving what it does not take.
  // Producers that cannot ignore it.
  virtual void SetLoopSink(std::shared_ptr<LoopSink> sink) { (void)sink; }

 protected:
  ~Notifier() = default;
};

}  // namespace unicorv::machinery::watch
