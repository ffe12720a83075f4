#include "base/http/websocket_loop.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/http/conn_errors.h"

namespace unicorv::base::http {

namespace {

// Messages read in one turn of the loop before the others' turn.
constexpr int kMessagesPerTurn = 64;

}  // namespace

std::shared_ptr<LoopWebSocket> LoopWebSocket::Start(std::unique_ptr<WebSocketConn>& ws, Options o) {
  ReadyConn* ready = AsReady(ws->conn());
  if (ready == nullptr) return nullptr;
  auto s = std::make_shared<LoopWebSocket>(std::move(ws), *ready, std::move(o));
  s->Post([s] { s->Pump(); });
  return s;
}

LoopWebSocket::LoopWebSocket(std::unique_ptr<WebSocketConn> ws, ReadyConn& ready, Options o)
    : ws_(std::move(ws)), ready_(ready), opts_(std::move(o)) {
  // Pongs and the closes the reader sends go through the queue too.
  ws_->WriteTo([this](std::string frame) { return Queue(std::move(frame)); });
}

LoopWebSocket::~LoopWebSocket() {
  base::MutexLock l(timer_mu_);
  write_timer_.reset();
}

base::clock::Clock& LoopWebSocket::clock() const {
  return opts_.clock ? *opts_.clock : base::clock::RealClock::Get();
}

void LoopWebSocket::Pump() {
  for (int n = 0; !ended_ && !closing_; ++n) {
    if (n == kMessagesPerTurn) {
      Post([self = shared_from_this()] { self->Pump(); });
      return;
    }
    auto m = ws_->TryRead();
    if (m.ok()) {
      if (opts_.on_message) opts_.on_message(std::move(m).value());
      continue;
    }
    if (base::Is(m.status(), kErrWouldBlock)) {
      ready_.WhenReadable([self = shared_from_this()] { self->Pump(); });
      return;
    }
    // The peer closed (answered), broke the protocol (a close of the right
    // code queued) or went: nothing more is read, and the connection ends
    // once what is queued went.
    closing_ = true;
    end_status_ = m.status();
    if (unsent() == 0 && !waiting_write_) End(end_status_);
    return;
  }
}

base::Status LoopWebSocket::Queue(std::string frame) {
  // Under the connection's write lock: nothing here may write through it or
  // end the connection; a flush follows on the loop.
  if (ended_) return base::Status(kErrClosedConnection);
  if (unsent() == 0) {
    out_.clear();
    out_off_ = 0;
    last_progress_ = clock().SteadyNow();
  }
  out_ += frame;
  if (!waiting_write_) {
    waiting_write_ = true;
    Post([self = shared_from_this()] { self->Flush(); });
  }
  return base::OkStatus();
}

bool LoopWebSocket::Write(bool binary, std::string_view data) {
  if (ended_ || closing_) return false;
  base::Status st = binary ? ws_->WriteBinary(data) : ws_->WriteText(data);
  if (!st.ok()) return false;
  if (unsent() > opts_.max_unsent) {
    full_ = true;
    return false;
  }
  return true;
}

void LoopWebSocket::Close(uint16_t code, std::string_view reason) {
  if (ended_ || closing_) return;
  closing_ = true;
  end_status_ = base::OkStatus();
  (void)ws_->Close(code, reason);
  if (unsent() == 0 && !waiting_write_) End(end_status_);
}

void LoopWebSocket::Abort(base::Status why) { End(std::move(why)); }

void LoopWebSocket::Flush() {
  waiting_write_ = false;
  if (ended_) return;
  while (unsent() > 0) {
    auto n = ready_.TryWrite(std::string_view(out_).substr(out_off_));
    if (n.ok()) {
      out_off_ += *n;
      last_progress_ = clock().SteadyNow();
      continue;
    }
    if (base::Is(n.status(), kErrWouldBlock)) {
      // What went leaves the buffer once it is much of it.
      if (out_off_ >= (64 << 10)) {
        out_.erase(0, out_off_);
        out_off_ = 0;
      }
      waiting_write_ = true;
      ready_.WhenWritable([self = shared_from_this()] { self->Flush(); });
      ArmWriteTimer();
      return;
    }
    return End(n.status());
  }
  // An idle socket keeps no buffer's room.
  std::string().swap(out_);
  out_off_ = 0;
  if (closing_) return End(end_status_);
  if (full_) {
    full_ = false;
    if (opts_.on_room) opts_.on_room();
  }
}

void LoopWebSocket::ArmWriteTimer() {
  if (opts_.write_timeout.count() <= 0) return;
  base::MutexLock l(timer_mu_);
  if (write_timer_) return;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.write_timeout -
                                                                    (clock().SteadyNow() - last_progress_));
  left = std::max(left, std::chrono::milliseconds(1));
  // Only hands the check to the loop: the timer's function runs under the
  // clock's lock, and the connection outlives the timer (the destructor).
  write_timer_ = clock().AfterFunc(left, [weak = weak_from_this(), ready = &ready_] {
    ready->Post([weak] {
      if (auto self = weak.lock()) self->CheckWrite();
    });
  });
}

void LoopWebSocket::CheckWrite() {
  {
    base::MutexLock l(timer_mu_);
    write_timer_.reset();
  }
  if (ended_ || unsent() == 0) return;
  if (clock().SteadyNow() - last_progress_ < opts_.write_timeout) return ArmWriteTimer();
  End(base::DeadlineExceeded(fmt::format("websocket: {} took nothing for {} ms", ws_->conn_info().remote_addr,
                                         opts_.write_timeout.count())));
}

void LoopWebSocket::End(base::Status why) {
  if (ended_) return;
  ended_ = true;
  {
    base::MutexLock l(timer_mu_);
    write_timer_.reset();
  }
  ws_->Abort();
  std::string().swap(out_);
  out_off_ = 0;
  if (opts_.on_end) opts_.on_end(std::move(why));
}

}  // namespace unicorv::base::http
