// A streamed answer that outlives its handler call, so a long stream (a
// watch) holds no handler thread while it waits for something to send:
// the handler starts the stream, detaches it and returns; whoever holds the
// detached stream writes to it from any thread without waiting, the
// connection's loop sends, and Finish ends the answer.
//
//   w.StartStream(200, headers);
//   auto s = base::http::DetachStream(w);  // null: write on this thread
//   s->OnRoom([...] { /* the queue went below its limit */ });
//   s->Write(bytes);  // false: over the limit, wait for OnRoom
//   s->Post([...] { /* on the connection's loop: write a batch */ });
//   s->Finish();
//
// Writers that can hand their stream on implement Detachable, and writers
// that wrap another forward it (and put off what they do at the handler's
// end until OnEnd). An answer made later, whole, is answer_later.h's.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "base/status.h"

namespace unicorv::base::http {

class ResponseWriter;
class LaterAnswer;

// Thread-safe.
class DetachedStream : public base::Executor {
 public:
  virtual ~DetachedStream() = default;
  // Queues `data` for the peer. False when the peer is gone, the stream
  // ended, or the bytes still unsent are over the stream's limit or the
  // server's budget of such bytes (the bytes are queued then all the same;
  // OnRoom tells when to go on). Empty `data` only asks whether there is
  // room, before the caller makes its next bytes.
  virtual bool Write(std::string_view data) = 0;
  // Write for bytes that can wait (a watch's next events): where the
  // answer's owner may not use the reserve of the server's answer budget,
  // `data` is queued only when what it adds fits in the owner's part now;
  // else nothing is queued (kWaits) and OnRoom tells when to try again. So
  // streams that only wait cannot pass their owner's part, however many
  // there are. Elsewhere as Write (kQueued: true, kFull: false).
  enum class Fit { kQueued, kFull, kWaits };
  virtual Fit WriteIfFits(std::string_view data) { return Write(data) ? Fit::kQueued : Fit::kFull; }
  // WriteIfFits of `parts` one after another, bytes others hold too (an
  // event's encoding every watcher of it sends): a stream that can queues
  // them by reference until they are sent, counting each part's bytes in
  // the owner's room; elsewhere they are joined and written as one.
  virtual Fit WriteSharedIfFits(std::span<const std::shared_ptr<const std::string>> parts);
  // Write's look for room (empty `data`), then WriteSharedIfFits, in one
  // go where the stream can: kWaits, nothing queued, where the look finds
  // none (OnRoom tells when to go on, as after a Write answered false).
  virtual Fit WriteSharedIfRoom(std::span<const std::shared_ptr<const std::string>> parts);
  // Ends the answer once what is queued went out. Idempotent; dropping the
  // last reference finishes too.
  virtual void Finish() = 0;
  // Finish with trailers after the body, names in lower case, where the
  // protocol carries them (HTTP/2); elsewhere as Finish.
  virtual void FinishWithTrailers(std::vector<std::pair<std::string, std::string>> trailers) {
    (void)trailers;
    Finish();
  }
  // `f` runs, on the connection's loop or another thread of the server,
  // each time the unsent bytes fall to the limit or below after a Write
  // answered false, and once the peer is gone. Set it before writing.
  virtual void OnRoom(std::function<void()> f) = 0;
  // `f` runs once the answer is over (finished and sent, or the peer
  // gone); at once when it is over already.
  virtual void OnEnd(std::function<void()> f) = 0;
  // Runs `f` soon on the loop that serves the stream's connection, never
  // inside the call; what is posted to one stream runs in order, one at a
  // time. What the streams of one connection write from there leaves
  // together: one wake and one send for all of them.
  void Post(std::function<void()> f) override = 0;
  // Work its holder posts again and again (a watch woken by each change).
  class Task {
   public:
    virtual ~Task() = default;
    virtual void Run() = 0;
  };
  // As Post([t] { t->Run(); }). A stream that can queues the task itself,
  // without a closure made for each post; a task never run (its loop
  // stopped first) is let go with the queue.
  virtual void PostTask(std::shared_ptr<Task> t);
  // True while this thread runs what was posted to this stream's
  // connection: a write made here leaves with that batch, as a posted one
  // would, without another pass through the loop.
  virtual bool InPostedWork() const { return false; }
  // Names the loop that runs what is posted here, the same for each stream
  // of one connection; null where posts have no such loop of their own.
  virtual const void* LoopKey() const { return nullptr; }

  // A request body the handler streamed (StreamBody) goes on after the
  // handler returned, read without waiting: `f` runs whenever more of it
  // came or it ended (under the connection's lock: it must only pass the
  // news on, as Post does), and TakeBody appends what came since the last
  // call to `out`: true when bytes came, false once the body is over,
  // Cancelled while nothing new is here, Unavailable when the stream or
  // connection ended, FailedPrecondition for a body not streamed (and
  // from streams of other makers). Set `f` before the first TakeBody.
  virtual void OnBody(std::function<void()> f) { (void)f; }
  virtual base::Result<bool> TakeBody(std::string& out) {
    (void)out;
    return base::FailedPrecondition("http: no streamed request body");
  }
};

class Detachable {
 public:
  // Only once StartStream succeeded; null otherwise, or when this writer's
  // connection cannot carry on without the handler. After a detach the
  // handler writes only through the stream.
  virtual std::shared_ptr<DetachedStream> Detach() = 0;
  // The whole answer made later, from another thread (answer_later.h):
  // only before anything was answered; null where this writer cannot.
  // After it the handler answers only through what it returned.
  virtual std::shared_ptr<LaterAnswer> AnswerLater() { return nullptr; }

 protected:
  ~Detachable() = default;
};

// `w`'s stream detached, or null when `w` cannot detach.
std::shared_ptr<DetachedStream> DetachStream(ResponseWriter& w);

// What a writer that wraps `inner` keeps to forward Detach and learn
// whether the handler detached.
class DetachForwarder : public Detachable {
 public:
  explicit DetachForwarder(ResponseWriter& inner) : inner_(inner) {}
  std::shared_ptr<DetachedStream> Detach() override {
    if (!detached_) detached_ = DetachStream(inner_);
    return detached_;
  }
  std::shared_ptr<LaterAnswer> AnswerLater() override;
  // The stream the handler detached, if it did.
  const std::shared_ptr<DetachedStream>& detached() const { return detached_; }
  // The answer the handler left to be made later, if it did.
  const std::shared_ptr<LaterAnswer>& later() const { return later_; }

 protected:
  ~DetachForwarder() = default;
  ResponseWriter& inner() const { return inner_; }

 private:
  ResponseWriter& inner_;
  std::shared_ptr<DetachedStream> detached_;
  std::shared_ptr<LaterAnswer> later_;
};

}  // namespace unicorv::base::http
