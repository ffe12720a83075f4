// StreamWatcher: turns a decoder of an event stream (such as a watch response
// body) into a watch, decoding on a receive thread of its own and handing each
// event over to the consumer one at a time.
//
// The end of the stream closes the queue. Any other decode error, unless the
// watcher is stopping, is logged and, when an error reporter was given, handed
// to the consumer as one ERROR event before the queue closes, so that a broken
// stream is never mistaken for a clean end.
//
// Thread safety: Stop may be called from any thread, any number of times; it
// never leaves the receive thread blocked, even when the consumer no longer
// reads. Destroying the watcher stops it and waits for the receive thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"
#include "machinery/watch/watch.h"

namespace unicorv::machinery::watch {

struct DecodedEvent {
  EventType type;
  std::shared_ptr<runtime::Object> object;
  base::Status status;  // not OK when no event could be decoded
};

// The source of a stream watcher.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Ends the underlying stream so that a Decode in progress returns an error.
  // Called from another thread than Decode.
  virtual void Close() = 0;
  // Waits for and returns the next event. The end of the stream is an error
  // of kind framer::kEof; a stream cut inside an event, framer::kUnexpectedEof.
  virtual DecodedEvent Decode() = 0;
};

// Makes the object of the ERROR event for a decode error (normally a Status).
using ErrorReporter = std::function<std::shared_ptr<runtime::Object>(const base::Status&)>;

class StreamWatcher : public Interface {
 public:
  // Starts the receive thread. `reporter` may be empty: decode errors then end
  // the watch with a log entry only.
  StreamWatcher(std::unique_ptr<Decoder> source, ErrorReporter reporter);
  ~StreamWatcher() override;

  Queue<Event>& ResultChan() override { return result_; }
  void Stop() override;

 private:
  void Receive();
  bool Stopping();

  base::Mutex mu_;  // guards stopped_ and the closing of source_
  std::unique_ptr<Decoder> source_;
  ErrorReporter reporter_;
  Queue<Event> result_{0};
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

std::shared_ptr<StreamWatcher> NewStreamWatcher(std::unique_ptr<Decoder> source,
                                                ErrorReporter reporter = nullptr);

}  // namespace unicorv::machinery::watch
