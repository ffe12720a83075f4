/*
 * Fits a SPDY stream to the byte contracts the container runtimes read and write, and lets code
 * that holds only a plain reader or writer find the session behind it. Reads and writes pass
 * straight to the stream, with its zero-byte read turned into Eof, while queued output goes
 * through the shared SpdyOutput under this stream's number. The free functions cross-cast to
 * SessionStream, so a reader or writer of another kind gives an empty answer, not an error.
 */
#include "pkg/corvlet/server/remotecommand/adapters.h"

#include "machinery/util/httpstream/spdy/session.h"

namespace unicorv::pkg::corvlet::server::remotecommand {

framer::IoResult SpdyStreamIo::Read(std::span<char> buf) {
  auto n = s_->Read(buf);
  if (!n.ok()) return {0, n.status()};
  if (*n == 0) {
    ended_ = true;
    return {0, framer::Eof()};
  }
  return {*n, base::OkStatus()};
}

framer::IoResult SpdyStreamIo::Write(std::string_view data) {
  auto n = s_->Write(data);
  if (!n.ok()) return {0, n.status()};
  return {*n, base::OkStatus()};
}

std::stop_token ClientGone(const framer::Reader* in, const framer::Writer* out, const framer::Writer* err) {
  // Cross-casts: the runtimes see the streams by their byte contracts only.
  for (const SessionStream* s : {dynamic_cast<const SessionStream*>(in), dynamic_cast<const SessionStream*>(out),
                                 dynamic_cast<const SessionStream*>(err)}) {
    if (s) return s->ClientGone();
  }
  // A default token never asks to stop, so callers can watch it without a special case.
  return {};
}

SessionStream::CreditFunc SpdyStreamIo::PushInput(PushFunc f) {
  auto* st = dynamic_cast<machinery::util::httpstream::spdy::SpdyStream*>(s_.get());
  // Null tells the caller that input cannot be pushed here.
  if (!st) return nullptr;
  // `f` may outlive this adapter (the session delivers the end later).
  return st->OnDataHeld(std::move(f));
}

SessionStream::CreditFunc PushInput(framer::Reader* in, SessionStream::PushFunc f) {
  auto* s = dynamic_cast<SessionStream*>(in);
  return s ? s->PushInput(std::move(f)) : nullptr;
}

base::Status SpdyStreamIo::Queue(std::string_view data) {
  if (!out_) return base::Unimplemented("queueing");
  return out_->Queue(num_, data);
}

bool SpdyStreamIo::Full(std::function<void()> room) { return out_ && out_->Full(std::move(room)); }

base::Status SpdyStreamIo::Close() { return mode_ == CloseMode::kReset ? s_->Reset() : s_->Close(); }

}  // namespace unicorv::pkg::corvlet::server::remotecommand
