// The server side of one HTTP/2 connection without its I/O: bytes in, bytes
// out, requests that are ready to be handled, and the answers their
// handlers write. The connection loop (h2_server.cc) moves the bytes and
// runs each request's handler on a thread of its own.
//
// Internal to base/http.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/answer_budget.h"
#include "base/http/body_budget.h"
#include "base/http/body_shares.h"
#include "base/http/conn_share.h"
#include "base/http/detach.h"
#include "base/http/http.h"
#include "base/http/settings_ack.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"

namespace unicorv::base::http::internal {

class H2Session {
 public:
  struct StreamState;

  // A request whose header and body are in, with the writer its handler
  // answers through. Run calls the handler and ends the answer.
  class Ready {
   public:
    // `admission`: the header alone, for the server's admission of its body
    // (BodyPolicy::admit) before its handler.
    Ready(H2Session* s, std::shared_ptr<StreamState> st, ServerRequest req, bool admission = false);
    ~Ready();
    // True when the handler detached its answer: `release` then runs once
    // that ends (never otherwise). Without `release` no detach is offered.
    // `on_loop`: run by the connection's loop, whose answer's writes never
    // wait for room.
    bool Run(const Handler& h, std::function<void()> release = {}, bool on_loop = false);
    // The request's body (if any) came with it: the handler waits for none.
    bool Whole() const;
    // Whether `on_loop` takes the request to its connection's loop: asked
    // of a whole request, and of a gRPC call whose body all came before it
    // was handed on (deferred), which `on_loop` sees in msg.body(); taken,
    // the call keeps it there and is no longer deferred (nothing to stream).
    bool AskOnLoop(const std::function<bool(const ServerRequest&)>& on_loop);
    const ServerRequest& request() const { return req_; }
    // The peer reset the stream (or the connection ended) before its
    // handler began: nobody waits for an answer.
    bool Closed() const;

   private:
    H2Session* session_;
    std::shared_ptr<StreamState> stream_;
    ServerRequest req_;
    const bool admission_;
  };

  // `wake` is called (under the session's lock, so it must only signal)
  // whenever output is queued from outside Recv/Send.
  // `budget`: the server's, for the request bodies of every connection;
  // `defer_body`: requests go to their handlers before their bodies.
  // `answers`: the server's answer budget (null: none).
  // `cert_streams`: the server's count of open streams by client
  // certificate (null: none). `admission`: the server's, for deferred
  // bodies its connections' loops read before their handlers (null: none).
  H2Session(const ServerOptions& o, ConnInfo info, base::clock::Clock& clock, BodyBudget& budget,
            std::shared_ptr<AnswerBudget> answers, bool defer_body, std::function<void()> wake,
            std::shared_ptr<PerKey> cert_streams = nullptr, const BodyAdmission* admission = nullptr);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Bytes from the peer. Fails on a protocol error (the session then
  // queues its GOAWAY; send it and close).
  base::Status Recv(const uint8_t* data, size_t n);
  // Appends queued bytes to `out` until it holds `max` or nothing is left.
  base::Status Send(std::string& out, size_t max);
  // Whether the session still wants to read or write; neither: it is over.
  bool Alive();
  bool WantWrite();
  // Requests ready for their handlers, oldest first.
  std::vector<std::unique_ptr<Ready>> TakeReady();
  // Applies the time-outs due at `now`; returns the next one (max when none).
  std::chrono::steady_clock::time_point CheckDeadlines(std::chrono::steady_clock::time_point now);
  // The connection is gone or the server stops: every stream's `gone`
  // fires and its writer fails from now on. Idempotent.
  void EndAll();
  // Stop sources to fire, gathered under the lock; fire them outside it.
  std::vector<std::stop_source> TakeGone();
  // How a detached answer's Post reaches the connection's loop; set once,
  // before the first request. Unset (a session without a connection of its
  // own), posts go to one of the server's loops.
  void SetPost(std::function<void(std::function<void()>)> post) { post_ = std::move(post); }
  // The same for a detached answer's PostTask, set with SetPost: the task
  // is queued as it is, in order with what Post queued.
  void SetPostTask(std::function<void(std::shared_ptr<DetachedStream::Task>)> post) { post_task_ = std::move(post); }
  // Marks this thread, for its life, as running what was posted to the
  // session (on the loop SetPost reaches).
  class RunningPosted {
   public:
    explicit RunningPosted(const H2Session* s);
    ~RunningPosted();
    RunningPosted(const RunningPosted&) = delete;
    RunningPosted& operator=(const RunningPosted&) = delete;

   private:
    const H2Session* const prev_;
  };

  class Writer;
  class Detached;
  class Later;

 private:
  friend class Writer;
  friend class Detached;
  friend class Later;
  friend struct Callbacks;

  void Wake() REQUIRES(mu_) { wake_(); }
  void Dispatch(StreamState& st, bool admission = false) REQUIRES(mu_);
  // What came of an admitted body while its admission ran, taken as read
  // before its handler; false: no room for it (refused).
  bool CollectPending(StreamState& st) REQUIRES(mu_);
  void Refuse(StreamState& st, Response res) REQUIRES(mu_);
  // The admission of a request whose body is still coming, on its thread:
  // true when the loop has it from here (it reads the body, then hands the
  // whole request on; or the refusal went out), false when the handler gets
  // it now.
  bool Admit(const std::shared_ptr<StreamState>& st, ServerRequest& r) EXCLUDES(mu_);
  // Requests whose body did not come with their header in one read go to
  // the admission.
  void AskAdmission() REQUIRES(mu_);
  // ReadBody of a request handed on before its body came.
  bool ReadDeferred(StreamState& st, ServerRequest& r, ResponseWriter& w) EXCLUDES(mu_);
  // StreamBody and ReadBodyPart of such a request.
  bool BeginStreamed(StreamState& st) EXCLUDES(mu_);
  base::Result<bool> ReadPart(StreamState& st, std::string& out, std::stop_token stop) EXCLUDES(mu_);
  int SubmitAnswer(StreamState& st, int status, const bh::fields& headers, bool with_body) REQUIRES(mu_);
  // The answer's head kept until ReleaseHead, so it leaves with the
  // answer's first bytes or its end.
  void HoldAnswer(StreamState& st, int status, bh::fields headers, bool with_body) REQUIRES(mu_);
  void ReleaseHead(StreamState& st) REQUIRES(mu_);
  // An answer went out over a request body still arriving: a short rest of
  // declared length is let in and dropped, a longer or unbounded one reset
  // once the answer is out.
  void DropBodyRest(StreamState& st) REQUIRES(mu_);
  void Gone(StreamState& st) REQUIRES(mu_);
  // Bytes of the stream's request came (or its window opened): its wait for
  // the next ones starts again.
  void MoreBytes(StreamState& st) REQUIRES(mu_);
  // The GOAWAY naming the last stream the peer started; open ones go on.
  void FinalGoaway() REQUIRES(mu_);

  const ServerOptions opts_;
  const ConnInfo info_;
  base::clock::Clock& clock_;
  BodyBudget& budget_;
  const std::shared_ptr<AnswerBudget> answers_;
  const bool defer_body_;
  const std::function<void()> wake_;
  const std::shared_ptr<PerKey> cert_streams_;
  const BodyAdmission* const admission_;
  std::function<void(std::function<void()>)> post_;
  std::function<void(std::shared_ptr<DetachedStream::Task>)> post_task_;

  base::Mutex mu_;
  base::CondVar cv_;  // writers wait here for room in their stream's buffer
  nghttp2_session* session_ GUARDED_BY(mu_) = nullptr;
  std::optional<OwedSettingsAck> owed_ack_ GUARDED_BY(mu_);
  // During Send: the batch DATA frames go to straight from their stream's
  // bytes (one copy, not two), and its bound.
  std::string* send_out_ GUARDED_BY(mu_) = nullptr;
  size_t send_max_ GUARDED_BY(mu_) = 0;
  std::map<int32_t, std::shared_ptr<StreamState>> streams_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Ready>> ready_ GUARDED_BY(mu_);
  std::vector<int32_t> undecided_ GUARDED_BY(mu_);  // streams for AskAdmission
  std::vector<std::stop_source> gone_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_active_ GUARDED_BY(mu_);
  bool draining_ GUARDED_BY(mu_) = false;  // idle: the first GOAWAY went out
  // The earliest stream deadline the last look over the streams found; a
  // deadline set earlier since (a new stream, a write over its limit)
  // marks it stale. Until then a step passes the streams by.
  std::chrono::steady_clock::time_point streams_next_ GUARDED_BY(mu_) = std::chrono::steady_clock::time_point::max();
  bool streams_next_stale_ GUARDED_BY(mu_) = true;
  std::chrono::steady_clock::time_point drain_deadline_ GUARDED_BY(mu_) = std::chrono::steady_clock::time_point::max();
};

}  // namespace unicorv::base::http::internal
