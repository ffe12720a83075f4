// One forwarded connection copied on the event loops, with no thread of
// its own: the client's data stream to the pod's port, and the pod's bytes
// back. Each direction holds a bounded buffer and waits for room:
//  - to the pod: at most the stream's receive window, since the window is
//    given back only for what the pod's socket took;
//  - to the client: at most kBuffer read from the pod, read again only once
//    the stream's send window and the session's send queue took it.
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

  // Starts both directions; `done` runs once (on a loop) when both ended:
  // the pod's side ended and the data and error streams were closed, and
  // the client ended its side. Without `pod` (it could not be reached) the
  // streams are closed at once and the client's data is dropped until it
  // ends. `data` must be Pollable.
  static std::shared_ptr<LoopCopy> Start(std::shared_ptr<machinery::util::httpstream::spdy::SpdyStream> data,
                                         std::shared_ptr<machinery::util::httpstream::Stream> error,
                                         std::unique_ptr<base::http::HijackedConn> pod, std::function<void()> done);
  // Ends the copy: the pod's connection closes and the pending waits end.
  void Stop();

  LoopCopy(std::shared_ptr<machinery::util::httpstream::spdy::SpdyStream> data,
           std::shared_ptr<machinery::util::httpstream::Stream> error, std::unique_ptr<base::http::HijackedConn> pod,
           std::function<void()> done);

 private:
  void OnData(std::string_view data, bool end);
  void PushUp();
  void PullDown();
  // Runs `done_` once both directions ended.
  void MaybeDone();

  const std::shared_ptr<machinery::util::httpstream::spdy::SpdyStream> data_;
  const std::shared_ptr<machinery::util::httpstream::Stream> error_;
  const std::unique_ptr<base::http::HijackedConn> pod_;
  base::http::ReadyConn* const ready_;  // the pod's; null without one
  std::function<void()> done_;

  base::Mutex mu_;
  machinery::util::httpstream::spdy::SpdyStream::CreditFunc credit_ GUARDED_BY(mu_);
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
