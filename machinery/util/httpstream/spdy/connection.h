// The stream connection over a SPDY session: keeps the streams it handed
// out so that Close tears them all down at once, and routes streams the
// peer opens to a NewStreamHandler.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <list>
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
  void RegisterStream(std::shared_ptr<Stream> st);

  std::shared_ptr<Session> session_;
  NewStreamHandler handler_;
  mutable base::Mutex stream_lock_;
  std::vector<std::shared_ptr<Stream>> streams_ GUARDED_BY(stream_lock_);
  // Reply-sent signals live as long as the connection: a handler may keep
  // waiting on one after it returned.
  std::list<base::Notification> replies_ GUARDED_BY(stream_lock_);
};

// Client side: streams the server opens are accepted and ignored. A session
// that cannot be made closes `conn`.
base::Result<std::unique_ptr<SpdyConnection>> NewClientConnection(std::unique_ptr<base::http::HijackedConn> conn,
                                                                  Limits limits = {});
base::Result<std::unique_ptr<SpdyConnection>> NewServerConnection(std::unique_ptr<base::http::HijackedConn> conn,
                                                                  NewStreamHandler handler, Limits limits = {});

}  // namespace unicorv::machinery::util::httpstream::spdy
