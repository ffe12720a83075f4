/*
 * Ties a SPDY session to the Connection contract by keeping a locked list of accepted streams.
 * Streams opened by the peer arrive through the callback given to Serve, and local ones through
 * CreateStream; both kinds end up in RegisterStream. Close empties that list, resets what was in
 * it and then closes the session.
 */
#include "machinery/util/httpstream/spdy/connection.h"

#include "base/log.h"

namespace unicorv::machinery::util::httpstream::spdy {
namespace {

base::Result<std::unique_ptr<SpdyConnection>> NewConnection(std::unique_ptr<base::http::HijackedConn> conn,
                                                            bool server, NewStreamHandler handler, Limits limits) {
  base::http::HijackedConn* raw = conn.get();
  auto s = Session::New(std::move(conn), server, limits);
  if (!s.ok()) {
    if (raw) raw->Close();
    return s.status();
  }
  return std::make_unique<SpdyConnection>(std::move(s).value(), std::move(handler));
}

}  // namespace

SpdyConnection::SpdyConnection(std::shared_ptr<Session> session, NewStreamHandler handler)
    : session_(std::move(session)), handler_(std::move(handler)) {
  // Serve starts in the body, once all members are built, because the callback reaches the
  // handler, the lock and the list through `this`.
  session_->Serve([this](std::shared_ptr<SpdyStream> st) { NewSpdyStream(std::move(st)); });
}

SpdyConnection::~SpdyConnection() { (void)Close(); }

void SpdyConnection::NewSpdyStream(std::shared_ptr<SpdyStream> st) {
  base::Notification& reply_sent = st->ReplySent();
  // The handler runs before the reply is sent on this same path, so waiting for reply_sent inside
  // it would never end. An empty handler accepts the stream.
  base::Status st_err = handler_ ? handler_(st, reply_sent) : base::OkStatus();
  if (!st_err.ok()) {
    base::LogWarning("Stream rejected: {}", st_err.message());
    (void)st->Reset();
    return;
  }
  // Registered before the reply, so a peer that sees the acceptance finds the stream already
  // within reach of Close. `st` is copied, not moved, as reply_sent lives only as long as the
  // stream.
  RegisterStream(st);
  (void)st->SendReply(Header(), false);
  reply_sent.Notify();
}

void SpdyConnection::RegisterStream(std::shared_ptr<SpdyStream> st) {
  base::MutexLock lock(stream_lock_);
  // Those over need no reset at Close: they go now.
  std::erase_if(streams_, [](const std::shared_ptr<SpdyStream>& s) { return s->Done(); });
  streams_.push_back(std::move(st));
}

// May count streams already over, since they are swept out only at the next registration.
size_t SpdyConnection::RegisteredStreams() const {
  base::MutexLock lock(stream_lock_);
  return streams_.size();
}

base::Result<std::shared_ptr<Stream>> SpdyConnection::CreateStream(const Header& headers) {
  UNICORV_ASSIGN_OR_RETURN(auto st, session_->CreateStream(headers, false));
  // Waits without holding stream_lock_, so other streams can be registered meanwhile.
  if (base::Status waited = st->WaitForReply(kCreateStreamTimeout); !waited.ok()) {
    // Not handed out: tear it down so neither side keeps it.
    (void)st->Reset();
    return waited;
  }
  RegisterStream(st);
  return std::shared_ptr<Stream>(std::move(st));
}

base::Status SpdyConnection::Close() {
  // Declared outside the locked block, so these references are dropped after the lock is released.
  std::vector<std::shared_ptr<SpdyStream>> streams;
  {
    base::MutexLock lock(stream_lock_);
    streams.swap(streams_);
    // Reset first: every stream ends at once rather than draining.
    for (auto& st : streams) (void)st->Reset();
  }
  return session_->Close();
}

base::Result<std::unique_ptr<SpdyConnection>> NewClientConnection(std::unique_ptr<base::http::HijackedConn> conn,
                                                                  Limits limits) {
  // The no-op handler returns OK, so streams the server opens are still registered and reset by
  // Close.
  return NewConnection(std::move(conn), false, NoOpNewStreamHandler, limits);
}

base::Result<std::unique_ptr<SpdyConnection>> NewServerConnection(std::unique_ptr<base::http::HijackedConn> conn,
                                                                  NewStreamHandler handler, Limits limits) {
  return NewConnection(std::move(conn), true, std::move(handler), limits);
}

}  // namespace unicorv::machinery::util::httpstream::spdy
