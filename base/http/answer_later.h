// An answer made after its handler returned, before any of it went out: a
// write whose status is known only once the store answered holds no
// handler thread while it waits. The handler takes the answer
// (AnswerLater), hands it on and returns; its holder sends the whole
// answer from any thread. The request and the writer of the handler call
// are gone by then: what the answer needs is copied first. Over HTTP/1
// the connection reads no next request until the answer went out.
//
//   auto later = base::http::AnswerLater(w);  // null: answer on this thread
//   StartWork([later](Result r) {
//     later->Post([later, r] { (void)later->Send(AnswerOf(r)); });
//   });
//   return;
//
// Writers that wrap another forward AnswerLater (DetachForwarder does) and
// put off what they do at the handler's end until the answer's OnEnd.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/executor.h"
#include "base/http/detach.h"
#include "base/http/http.h"
#include "base/status.h"

namespace unicorv::base::http {

// Thread-safe. Dropped unsent, the answer is "500 Internal Server Error".
class LaterAnswer : public base::Executor {
 public:
  // The whole answer, as ResponseWriter::Send, once: FailedPrecondition
  // after the first, Unavailable once the peer is gone.
  virtual base::Status Send(Response res) = 0;
  // Instead of Send, once: the answer's head goes out now and its body is
  // written through the stream returned, which ends the answer as a
  // detached one does (Finish, or its last reference dropped). Over HTTP/1.1
  // the body goes chunked and the connection goes on; over HTTP/1.0 the
  // body ends with the connection. FailedPrecondition where the answer
  // cannot stream, or once something was answered.
  virtual base::Result<std::shared_ptr<DetachedStream>> StartStream(int status, bh::fields headers) {
    (void)status, (void)headers;
    return base::FailedPrecondition("http: this answer cannot stream");
  }
  // `f` runs once the answer is over (sent, or the peer gone); at once
  // when it is over already.
  virtual void OnEnd(std::function<void()> f) = 0;
  // Runs `f` on a thread of the server's handlers: past their budget it
  // waits in their queue and starts no thread.
  void Post(std::function<void()> f) override = 0;
  // Runs `expire` at `due` on `clock` (unless the answer ended first) with
  // the timer a wrapper keeps for the answer's own deadline: one timer for
  // both. False where none does: the caller keeps a timer of its own.
  // Before the handler returns, once.
  virtual bool ExpireWith(clock::Clock& clock, clock::SteadyTime due, std::function<void()> expire) {
    (void)clock, (void)due, (void)expire;
    return false;
  }
  // Instead of Send, once: the connection is taken over (as
  // ResponseWriter::Hijack), and `done` runs with it on a loop (it must not
  // block); the answer is over once that connection closes (OnEnd's
  // functions run then). FailedPrecondition where the answer cannot (an
  // HTTP/2 stream) or once something was answered, Unavailable once the
  // peer is gone.
  virtual void Hijack(std::function<void(base::Result<std::unique_ptr<HijackedConn>>)> done) {
    done(base::FailedPrecondition("http: this answer cannot take its connection over"));
  }
};

// Runs work posted for an answer made later (LaterAnswer::Post) as a
// handler call is run: a throw fails only its request, logged (the answer
// the work held, dropped unsent, is a 500), never the process.
void RunPosted(const std::function<void()>& f);

// `w`'s answer taken to be made later, or null when `w` cannot (it started
// its answer, runs on the connection's loop, or has no connection).
std::shared_ptr<LaterAnswer> AnswerLater(ResponseWriter& w);

// A later answer wrapping another: each call goes on to it. A writer's
// wrapper derives from it to see or change what is sent.
class LaterForwarder : public LaterAnswer {
 public:
  explicit LaterForwarder(std::shared_ptr<LaterAnswer> inner) : inner_(std::move(inner)) {}
  base::Status Send(Response res) override { return inner_->Send(std::move(res)); }
  base::Result<std::shared_ptr<DetachedStream>> StartStream(int status, bh::fields headers) override {
    return inner_->StartStream(status, std::move(headers));
  }
  void OnEnd(std::function<void()> f) override { inner_->OnEnd(std::move(f)); }
  void Post(std::function<void()> f) override { inner_->Post(std::move(f)); }
  bool ExpireWith(clock::Clock& clock, clock::SteadyTime due, std::function<void()> expire) override {
    return inner_->ExpireWith(clock, due, std::move(expire));
  }
  void Hijack(std::function<void(base::Result<std::unique_ptr<HijackedConn>>)> done) override {
    inner_->Hijack(std::move(done));
  }

 protected:
  const std::shared_ptr<LaterAnswer> inner_;
};

// The writer of an answer made later, for the code that makes it: a whole
// answer goes on at once; a streamed one is kept and goes whole at Flush
// (or when the writer goes). Code it calls may leave the answer for later
// once more (AnswerLater on it gives the same answer, before anything was
// written), so work run later, such as the rest of a handler chain, can
// wait again without a thread.
class LaterWriter final : public ResponseWriter, public Detachable {
 public:
  Detachable* AsDetachable() override { return this; }
  explicit LaterWriter(std::shared_ptr<LaterAnswer> later) : later_(std::move(later)) {}
  ~LaterWriter() override { Flush(); }
  base::Status Send(Response res) override;
  base::Status StartStream(int status, bh::fields headers) override;
  base::Status WriteChunk(std::string_view data) override;
  bool Started() const override { return started_; }
  std::shared_ptr<DetachedStream> Detach() override { return nullptr; }
  std::shared_ptr<LaterAnswer> AnswerLater() override;
  void Flush();
  // Something was answered, or the answer was handed on.
  bool Answered() const { return started_ || handed_; }

 private:
  std::shared_ptr<LaterAnswer> later_;
  bool started_ = false, handed_ = false;
  std::optional<Response> streamed_;
};

}  // namespace unicorv::base::http
