// The watch contract: an ordered stream of change events that one consumer
// reads until the watch ends (its queue is closed) or the consumer calls Stop.
//
// Every watch source in the system implements Interface: the broadcaster's
// watchers (mux.h), the stream watcher (stream_watcher.h), the empty watch
// below, and the watchers of the storage back ends and caches elsewhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "machinery/watch/queue.h"

namespace unicorv::machinery::runtime {
class Object;
}  // namespace unicorv::machinery::runtime

namespace unicorv::machinery::watch {

// What happened to the object of an event.
using EventType = std::string;
inline constexpr std::string_view kAdded = "ADDED";
inline constexpr std::string_view kModified = "MODIFIED";
inline constexpr std::string_view kDeleted = "DELETED";
// For ERROR the object normally is a Status describing the failure.
inline constexpr std::string_view kError = "ERROR";

struct Event {
  EventType type;
  // Shared between every watcher that receives the event; never copied.
  std::shared_ptr<runtime::Object> object;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // The watch's event queue; the same on every call, closed when the watch has
  // ended. Only read from it.
  virtual Queue<Event>& ResultChan() = 0;
  // Ends the watch. May be called more than once and from any thread.
  virtual void Stop() = 0;
};

// A watch that has already ended: its queue is closed from the start.
std::shared_ptr<Interface> NewEmptyWatch();

}  // namespace unicorv::machinery::watch
