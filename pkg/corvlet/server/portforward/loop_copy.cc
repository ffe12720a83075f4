#include "pkg/corvlet/server/portforward/loop_copy.h"

#include <utility>

namespace unicorv::pkg::corvlet::server::portforward {

namespace httpstream = ::unicorv::machinery::util::httpstream;
namespace spdy = ::unicorv::machinery::util::httpstream::spdy;

namespace {

// A SPDY stream pair: the data stream's window holds the client back.
class SpdyClient final : public LoopCopy::Client {
 public:
  SpdyClient(std::shared_ptr<spdy::SpdyStream> data, std::shared_ptr<httpstream::Stream> error)
      : data_(std::move(data)), error_(std::move(error)) {}
  CreditFunc OnData(DataFunc f) override { return data_->OnDataHeld(std::move(f)); }
  base::Result<size_t> TryWrite(std::string_view data) override { return data_->TryWrite(data); }
  void WhenWritable(std::function<void()> f) override { data_->WhenWritable(std::move(f)); }
  void Close() override {
    (void)error_->Close();
    (void)data_->Close();
  }
  void Reset() override { (void)data_->Reset(); }

 private:
  const std::shared_ptr<spdy::SpdyStream> data_;
  const std::shared_ptr<httpstream::Stream> error_;
};

}  // namespace

LoopCopy::LoopCopy(std::shared_ptr<Client> client, std::unique_ptr<base::http::HijackedConn> pod,
                   std::function<void()> done)
    : client_(std::move(client)),
      pod_(std::move(pod)),
      ready_(pod_ ? base::http::AsReady(*pod_) : nullptr),
      done_(std::move(done)) {}

std::shared_ptr<LoopCopy> LoopCopy::Start(std::shared_ptr<spdy::SpdyStream> data,
                                          std::shared_ptr<httpstream::Stream> error,
                                          std::unique_ptr<base::http::HijackedConn> pod, std::function<void()> done) {
  return Start(std::make_shared<SpdyClient>(std::move(data), std::move(error)), std::move(pod), std::move(done));
}

std::shared_ptr<LoopCopy> LoopCopy::Start(std::shared_ptr<Client> client, std::unique_ptr<base::http::HijackedConn> pod,
                                          std::function<void()> done) {
  auto c = std::make_shared<LoopCopy>(std::move(client), std::move(pod), std::move(done));
  if (c->pod_ && !c->ready_) c->pod_->Close();  // no loop to drive it: treated as ended
  // The callbacks hold the copy only weakly: whoever started it keeps it.
  std::weak_ptr<LoopCopy> weak = c;
  auto credit = c->client_->OnData([weak](std::string_view d, bool end) {
    if (auto self = weak.lock()) self->OnData(d, end);
  });
  size_t owed;
  {
    base::MutexLock l(c->mu_);
    c->credit_ = credit;
    owed = std::exchange(c->owed_, 0);
  }
  if (owed) credit(owed);
  c->PullDown();
  return c;
}

void LoopCopy::Stop() {
  if (pod_) pod_->Close();
  {
    base::MutexLock l(mu_);
    up_dead_ = true;
  }
  // Gives back what waits, so a client blocked on the window sees its end.
  PushUp();
  client_->Reset();
}

void LoopCopy::OnData(std::string_view data, bool end) {
  {
    base::MutexLock l(mu_);
    if (end) {
      up_end_ = true;
    } else {
      up_.append(data);  // within the window; dropped by PushUp once dead
    }
  }
  PushUp();
}

void LoopCopy::PushUp() {
  size_t written = 0;
  Client::CreditFunc credit;
  {
    base::MutexLock l(mu_);
    if (up_waiting_) return;
    if (up_dead_ || !ready_) {
      written = up_.size();
      up_.clear();
    }
    while (!up_.empty()) {
      auto n = ready_->TryWrite(up_);
      if (n.ok()) {
        up_.erase(0, *n);
        written += *n;
        continue;
      }
      if (base::Is(n.status(), base::http::kErrWouldBlock)) {
        up_waiting_ = true;
        ready_->WhenWritable([weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self) return;
          {
            base::MutexLock l(self->mu_);
            self->up_waiting_ = false;
          }
          self->PushUp();
        });
        break;
      }
      // The pod's side stopped taking: the rest is dropped, as a closed
      // socket drops it.
      up_dead_ = true;
      written += up_.size();
      up_.clear();
    }
    if (up_.empty() && up_end_ && !pod_write_closed_ && pod_) {
      pod_write_closed_ = true;
      pod_->CloseWrite();
    }
    if (credit_) {
      credit = credit_;
    } else {
      owed_ += written;
      written = 0;
    }
  }
  if (written) credit(written);
  MaybeDone();
}

void LoopCopy::PullDown() {
  {
    base::MutexLock l(mu_);
    for (;;) {
      if (!down_.empty()) {
        auto n = client_->TryWrite(down_);
        if (n.ok()) {
          down_.erase(0, *n);
          continue;
        }
        if (base::Is(n.status(), base::http::kErrWouldBlock)) {
          client_->WhenWritable([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->PullDown();
          });
          return;
        }
        // The client's side is gone: nothing more is read from the pod.
        down_.clear();
        down_eof_ = true;
        if (pod_) pod_->Close();
      }
      if (down_eof_ || !ready_) {
        if (!streams_closed_) {
          streams_closed_ = true;
          client_->Close();
        }
        break;
      }
      down_.resize(kBuffer);
      auto n = ready_->TryRead(down_.data(), down_.size());
      if (n.ok() && *n > 0) {
        down_.resize(*n);
        continue;
      }
      down_.clear();
      if (n.ok() || !base::Is(n.status(), base::http::kErrWouldBlock)) {
        down_eof_ = true;
        continue;
      }
      ready_->WhenReadable([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->PullDown();
      });
      return;
    }
  }
  MaybeDone();
}

void LoopCopy::MaybeDone() {
  std::function<void()> done;
  {
    base::MutexLock l(mu_);
    if (finished_ || !streams_closed_ || !up_end_ || (!up_.empty() && !up_dead_)) return;
    finished_ = true;
    done = std::move(done_);
  }
  if (pod_) pod_->Close();
  if (done) done();
}

}  // namespace unicorv::pkg::corvlet::server::portforward
