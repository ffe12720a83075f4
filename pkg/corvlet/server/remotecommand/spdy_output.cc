#include "pkg/corvlet/server/remotecommand/spdy_output.h"

#include "base/http/ready.h"

namespace unicorv::pkg::corvlet::server::remotecommand {

size_t SpdyOutput::Add(std::shared_ptr<machinery::util::httpstream::spdy::SpdyStream> s) {
  base::MutexLock l(mu_);
  outs_.push_back(Out{.s = std::move(s)});
  return outs_.size() - 1;
}

base::Status SpdyOutput::Queue(size_t i, std::string_view data) {
  {
    base::MutexLock l(mu_);
    Out& o = outs_.at(i);
    if (o.failed) return base::Unavailable("spdy: the client's stream ended");
    if (data.empty()) return base::OkStatus();
    o.q.emplace_back(data);
    pending_ += data.size();
  }
  Pump(i);
  return base::OkStatus();
}

bool SpdyOutput::Full(std::function<void()> room) {
  base::MutexLock l(mu_);
  if (pending_ < kPending) return false;
  rooms_.push_back(std::move(room));
  return true;
}

void SpdyOutput::CloseWhenSent(std::function<void()> sent) {
  {
    base::MutexLock l(mu_);
    closing_ = true;
    sent_ = std::move(sent);
  }
  // Any stream will do: the check covers all.
  Pump(0);
}

void SpdyOutput::Drop(Out& o) {
  for (const std::string& b : o.q) pending_ -= b.size();
  pending_ += o.off;
  o.q.clear();
  o.off = 0;
}

void SpdyOutput::Pump(size_t i) {
  // `sent` may let the last owner go.
  auto keep = shared_from_this();
  std::shared_ptr<machinery::util::httpstream::spdy::SpdyStream> arm;
  std::vector<std::function<void()>> rooms;
  std::vector<std::shared_ptr<machinery::util::httpstream::spdy::SpdyStream>> fin;
  std::function<void()> sent;
  {
    base::MutexLock l(mu_);
    if (i < outs_.size()) {
      Out& o = outs_[i];
      // One writer at a time per stream: the mutex is held over TryWrite,
      // which never waits, so the bytes go in their order.
      while (!o.q.empty() && !o.failed && !o.armed) {
        std::string_view rest = std::string_view(o.q.front()).substr(o.off);
        auto n = o.s->TryWrite(rest);
        if (n.ok()) {
          pending_ -= *n;
          o.off += *n;
          if (o.off == o.q.front().size()) {
            o.q.pop_front();
            o.off = 0;
          }
          continue;
        }
        if (base::Is(n.status(), base::http::kErrWouldBlock)) {
          o.armed = true;
          arm = o.s;
          break;
        }
        // The stream or the session ended: what waits will never go.
        o.failed = true;
        Drop(o);
      }
    }
    bool all_sent = true;
    for (Out& o : outs_) {
      if (!o.q.empty() && o.s->Done()) {
        // Ended meanwhile: nothing of it will go.
        o.failed = true;
        Drop(o);
      }
      all_sent = all_sent && o.q.empty();
    }
    if (pending_ < kPending) rooms.swap(rooms_);
    if (closing_ && !closed_ && all_sent) {
      closed_ = true;
      for (const Out& o : outs_) {
        if (!o.failed) fin.push_back(o.s);
      }
      sent = std::move(sent_);
    }
  }
  if (arm) {
    // Posted to the session's loop, never run here.
    arm->WhenWritable([weak = weak_from_this(), i] {
      auto self = weak.lock();
      if (!self) return;
      {
        base::MutexLock l(self->mu_);
        self->outs_[i].armed = false;
      }
      self->Pump(i);
    });
  }
  for (auto& f : rooms) f();
  for (auto& s : fin) (void)s->Close();
  if (sent) sent();
}

}  // namespace unicorv::pkg::corvlet::server::remotecommand
