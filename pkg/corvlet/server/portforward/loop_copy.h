// One forwarded connection copied on the event loops, with no thread of
// its own: the client's data stream to the pod's port, and the pod's bytes
// back. Each direction holds a bounded buffer and waits for room:
//  - to the pod: at most what the client's side holds back until credited
//    (a SPDY stream's receive window), credit going only for what the pod's
//    socket took;
//  - to the client: at most kBuffer read from the pod, read again only once
//    the client's side took it (a SPDY stream's send window and queue).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/http/ready.h"
#include "base/mutex.h"
#include "machinery/util/httpstream/spdy/session.h"

namespace unicorv::pkg::corvlet::server::portforward {

class LoopCopy : public std::enable_shared_from_this<LoopCopy> {
 public:
  static constexpr size_t kBuffer = 64 << 10;

  // The client's side of one forwarded connection. Thread-safe; no call
  // runs a function it is handed before it returned.
  class Client {
   public:
    using DataFunc = std::function<void(std::string_view data, bool end)>;
    using CreditFunc = std::function<void(size_t n)>;
    virtual ~Client() = default;
    // `f` gets what the client sends (and `end` once it ended its side);
    // what it got is held against the client until the answered function
    // is called with it (from any thread).
    virtual CreditFunc OnData(DataFunc f) = 0;
    // As much of `data` as goes to the client now; kErrWouldBlock when none.
    virtual base::Result<size_t> TryWrite(std::string_view data) = 0;
    // `f` runs once on a loop when a TryWrite that would block may go on.
    virtual void WhenWritable(std::function<void()> f) = 0;
    // The pod's side ended: the client's streams close.
    virtual void Close() = 0;
    // The copy was stopped.
    virtual void Reset() = 0;
  };

  // Starts both directions; `done` runs once (on a loop) when both ended:
  // the pod's side ended and the data and error streams were closed, and
  // the client ended its side. Without `pod` (it could not be reached) the
  // streams are closed at once and the client's data is dropped until it
  // ends. `data` must be Pollable.
  static std::shared_ptr<LoopCopy> Start(std::shared_ptr<machinery::util::httpstream::spdy::SpdyStream> data,
                                         std::shared_ptr<machinery::util::httpstream::Stream> error,
                                         std::unique_ptr<base::http::HijackedConn> pod, std::function<void()> done);
  static std::shared_ptr<LoopCopy> Start(std::shared_ptr<Client> client, std::unique_ptr<base::http::HijackedConn> pod,
                                         std::function<void()> done);
  // Ends the copy: the pod's connection closes and the pending waits end.
  void Stop();

  LoopCopy(std::shared_ptr<Client> client, std::unique_ptr<base::http::HijackedConn> pod, std::function<void()> done);

 private:
  void OnData(std::string_view data, bool end);
  void PushUp();
  void PullDown();
  // Runs `done_` once both directions ended.
  void MaybeDone();

  const std::shared_ptr<Client> client_;
  const std::unique_ptr<base::http::HijackedConn> pod_;
  base::http::ReadyConn* const ready_;  // the pod's; null without one
  std::function<void()> done_;

  base::Mutex mu_;
  Client::CreditFunc credit_ GUARDED_BY(mu_);
  size_t owed_ GUARDED_BY(mu_) = 0;  // taken before credit_ was known
  // Client to pod.
  std::string up_ GUARDED_BY(mu_);
  bool up_end_ GUARDED_BY(mu_) = false;
  bool up_dead_ GUARDED_BY(mu_) = false;  // the pod stopped taking: drop
  bool up_waiting_ GUARDED_BY(mu_) = false;
  bool pod_write_closed_ GUARDED_BY(mu_) = false;
  // Pod to client.
  std::string down_ GUARDED_BY(mu_);
  bool down_eof_ GUARDED_BY(mu_) = false;
  bool streams_closed_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::pkg::corvlet::server::portforward
