// StreamWatcher: turns a decoder of an event stream (such as a watch response
// body) into a watch, handing each event over to the consumer one at a time.
// A source that tells when it can be decoded without waiting is decoded in
// turns on the shared delivery pool (base/serial_turns.h), a few events a
// turn, and costs no thread while idle or while the consumer does not read;
// any other source is decoded on a receive thread of the watcher's own.
//
// The end of the stream closes the queue. Any other decode error, unless the
// watcher is stopping, is logged and, when an error reporter was given, handed
// to the consumer as one ERROR event before the queue closes, so that a broken
// stream is never mistaken for a clean end. A fault (an exception) raised
// while decoding goes to the crash guard, which reports it and, while
// crashing is on, passes it on; otherwise the watch ends there.
//
// Thread safety: Stop may be called from any thread, any number of times,
// also during a turn; it never leaves the decoding blocked, even when the
// consumer no longer reads. Destroying the watcher stops it and waits for the
// receive thread or a turn under way, never for the consumer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/serial_turns.h"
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
  // A source that can be decoded without waiting answers true and runs
  // `ready` (on its own thread, maybe under its locks: it only hands the
  // work on) whenever TryDecode may find more; SetOnReady(nullptr) ends the
  // calls. False: the source only offers Decode.
  virtual bool SetOnReady(std::function<void()> ready) {
    (void)ready;
    return false;
  }
  // Never waits: the next event (errors as Decode's), or nothing yet.
  virtual std::optional<DecodedEvent> TryDecode() { return std::nullopt; }
};

// Makes the object of the ERROR event for a decode error (normally a Status).
using ErrorReporter = std::function<std::shared_ptr<runtime::Object>(const base::Status&)>;

class StreamWatcher : public Interface {
 public:
  // Starts decoding. `reporter` may be empty: decode errors then end the
  // watch with a log entry only.
  StreamWatcher(std::unique_ptr<Decoder> source, ErrorReporter reporter);
  ~StreamWatcher() override;

  Queue<Event>& ResultChan() override { return result_; }
  void Stop() override;

  // Events handed over in one turn at most, so that one busy stream leaves
  // the delivery threads to the others between its turns.
  static constexpr int kEventsPerTurn = 16;

 private:
  void Receive();
  void ReceiveEvents();
  bool Turn();
  bool Stopping();
  // An event could not be decoded: logs why and queues the ERROR event.
  void Failed(const base::Status& st);
  void Finish();

  base::Mutex mu_;  // guards stopped_ and the closing of source_
  std::unique_ptr<Decoder> source_;
  ErrorReporter reporter_;
  std::unique_ptr<base::SerialTurns> turns_;  // null: the receive thread decodes
  Queue<Event> result_{0};
  bool stopped_ GUARDED_BY(mu_) = false;
  // Touched by the turns only, one at a time.
  std::optional<Event> pending_;  // decoded, not yet taken into result_
  bool failed_ = false;           // pending_ is the last event
  bool done_ = false;
  std::thread thread_;
};

std::shared_ptr<StreamWatcher> NewStreamWatcher(std::unique_ptr<Decoder> source,
                                                ErrorReporter reporter = nullptr);

}  // namespace unicorv::machinery::watch
