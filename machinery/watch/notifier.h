// A watch whose consumer may be told when events are there instead of
// waiting for them on a thread: the consumer drains ResultChan with TryTake
// each time it is told, and learns the end from a closed, empty queue.
#pragma once

#include <functional>

namespace unicorv::machinery::watch {

class Notifier {
 public:
  // `ready` runs whenever an event was queued and when the watch ends (and
  // once at once, for what is queued already). It runs on the producer's
  // thread, possibly under its locks: it only hands the work on.
  virtual void SetReady(std::function<void()> ready) = 0;

 protected:
  ~Notifier() = default;
};

}  // namespace unicorv::machinery::watch
