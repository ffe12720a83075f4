// The stream connection over a SPDY session: keeps the streams it handed
// out, while they are open, so that Close tears them all down at once, and
// routes streams the peer opens to a NewStreamHandler. A stream over (reset
// or closed both ways) is let go when the next one comes, so a long session
// whose peer opens and ends many streams holds only the open ones.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <vector>

#include "base/http/http.h"
#include "base/mutex.h"
#include "machinery/util/httpstream/httpstream.h"
#include "machinery/util/httpstream/spdy/session.h"

namespace unicorv::machinery::util::httpstream::spdy {

inline constexpr std::chrono::seconds kCreateStreamTimeout{30};

class SpdyConnection final : public Connection {
 public:
  SpdyConnection(std::shared_ptr<Session> session, NewStreamHandler handler);
  ~SpdyConnection() override;

  base::Status Close() override;
  const base::Notification& CloseChan() const override { return session_->CloseChan(); }
  base::Result<std::shared_ptr<Stream>> CreateStream(const Header& headers) override;
  void SetIdleTimeout(std::chrono::milliseconds d) override { session_->SetIdleTimeout(d); }

  // The session underneath (PING, GOAWAY, why it ended).
  Session& session() { return *session_; }
  // How many streams are registered; for tests of Close and refusals.
  size_t RegisteredStreams() const;

 private:
  void NewSpdyStream(std::shared_ptr<SpdyStream> st);
  void RegisterStream(std::shared_ptr<SpdyStream> st);

  std::shared_ptr<Session> session_;
  NewStreamHandler handler_;
  mutable base::Mutex stream_lock_;
  // Each stream carries its own reply-sent signal: a handler that holds
  // the stream may wait on it after it returned.
  std::vector<std::shared_ptr<SpdyStream>> streams_ GUARDED_BY(stream_lock_);
};

// Client side: streams the server opens are accepted and ignored. A session
// that cannot be made closes `conn`.
base::Result<std::unique_ptr<SpdyConnection>> NewClientConnection(std::unique_ptr<base::http::HijackedConn> conn,
                                                                  Limits limits = {});
base::Result<std::unique_ptr<SpdyConnection>> NewServerConnection(std::unique_ptr<base::http::HijackedConn> conn,
                                                                  NewStreamHandler handler, Limits limits = {});

}  // namespace unicorv::machinery::util::httpstream::spdy
