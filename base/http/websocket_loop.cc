#include "base/http/websocket_loop.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/http/conn_errors.h"
#include "base/http/queue_growth.h"

namespace unicorv::base::http {

namespace {

// Messages read in one turn of the loop before the others' turn.
constexpr int kMessagesPerTurn = 64;

}  // namespace

// The most a frame's head adds to its payload (a server's are unmasked).
constexpr size_t kFrameHead = 10;

std::shared_ptr<LoopWebSocket> LoopWebSocket::Start(std::unique_ptr<WebSocketConn>& ws, Options o,
                                                    AnswerBudget::Charge charge) {
  ReadyConn* ready = AsReady(ws->conn());
  if (ready == nullptr) return nullptr;
  auto s = std::make_shared<LoopWebSocket>(std::move(ws), *ready, std::move(o), std::move(charge));
  s->pump_armed_ = true;
  s->Post([s] { s->Pump(); });
  return s;
}

LoopWebSocket::LoopWebSocket(std::unique_ptr<WebSocketConn> ws, ReadyConn& ready, Options o,
                             AnswerBudget::Charge charge)
    : ws_(std::move(ws)), ready_(ready), opts_(std::move(o)), charge_(std::move(charge)) {
  // Pongs and the closes the reader sends go through the queue too.
  ws_->WriteTo([this](std::string frame) { return Queue(std::move(frame)); });
}

LoopWebSocket::~LoopWebSocket() {
  base::MutexLock l(timer_mu_);
  write_timer_.reset();
  linger_timer_.reset();
}

base::clock::Clock& LoopWebSocket::clock() const {
  return opts_.clock ? *opts_.clock : base::clock::RealClock::Get();
}

void LoopWebSocket::ArmPump(bool readable) {
  pump_armed_ = true;
  if (readable) {
    ready_.WhenReadable([self = shared_from_this()] { self->Pump(); });
  } else {
    Post([self = shared_from_this()] { self->Pump(); });
  }
}

void LoopWebSocket::Pump() {
  pump_armed_ = false;
  for (int n = 0; !ended_ && (!closing_ || lingering_) && !held_; ++n) {
    if (n == kMessagesPerTurn) return ArmPump(false);
    auto m = ws_->TryRead();
    if (m.ok()) {
      if (opts_.on_message && !closing_) opts_.on_message(std::move(m).value());
      continue;
    }
    if (base::Is(m.status(), kErrWouldBlock)) return ArmPump(true);
    // The peer closed (answered), broke the protocol (a close of the right
    // code queued) or went: nothing more is read, and the connection ends
    // once what is queued went.
    closing_ = true;
    lingering_ = false;
    if (end_status_.ok()) end_status_ = m.status();
    if (unsent() == 0 && !waiting_write_) End(end_status_);
    return;
  }
}

void LoopWebSocket::HoldReads(bool hold) {
  held_ = hold;
  if (!held_ && !pump_armed_ && !ended_) ArmPump(false);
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
  Count();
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
  // Queued whatever the room; a queue over its owner's share holds the
  // writer back as a full one does, until the budget has room.
  if (charge_ && charge_.Over()) {
    WaitForBudget(0);
    return false;
  }
  return true;
}

void LoopWebSocket::WaitForBudget(size_t fits) {
  if (budget_wait_) return;
  budget_wait_ = true;
  std::weak_ptr<LoopWebSocket> weak = weak_from_this();
  auto wake = [weak] {
    if (auto self = weak.lock()) self->Post([self] { self->BudgetRoom(); });
  };
  if (fits > 0) {
    charge_.WhenFits(fits, weak, std::move(wake));
  } else {
    charge_.WhenRoom(weak, std::move(wake));
  }
}

DetachedStream::Fit LoopWebSocket::WriteIfFits(bool binary, std::string_view data) {
  using Fit = DetachedStream::Fit;
  if (ended_ || closing_) return Fit::kFull;
  if (!charge_ || charge_.reserved()) return Write(binary, data) ? Fit::kQueued : Fit::kFull;
  // What the queue grows by to hold the frame is taken from the owner's
  // room before anything is queued (an empty queue starts again at its
  // front, its room kept).
  const size_t cap = Room();
  const size_t grown = internal::GrownCapacity(unsent() == 0 ? 0 : out_.size(), cap, {data.size() + kFrameHead});
  if (grown > cap && charge_.TryTake(grown - cap) != base::Shares::Met::kNone) {
    WaitForBudget(grown - cap);
    return Fit::kWaits;
  }
  const bool queued = Write(binary, data);
  // What room the owner has left goes on to the next waiter.
  if (grown > cap) charge_.PassRoom();
  return queued ? Fit::kQueued : Fit::kFull;
}

void LoopWebSocket::BudgetRoom() {
  budget_wait_ = false;
  if (ended_ || closing_ || !opts_.on_room) {
    if (charge_) charge_.PassRoom();
    return;
  }
  opts_.on_room();
}

size_t LoopWebSocket::Room() const {
  // A string's own room (no allocation) is not counted.
  static const size_t kInline = std::string().capacity();
  return out_.capacity() > kInline ? out_.capacity() : 0;
}

void LoopWebSocket::Count() {
  if (!charge_) return;
  const size_t held = charge_.held(), cap = Room();
  if (cap > held) charge_.Force(cap - held);
  if (cap < held) charge_.Give(held - cap);
}

void LoopWebSocket::Close(uint16_t code, std::string_view reason, std::chrono::milliseconds linger) {
  if (ended_ || closing_) return;
  closing_ = true;
  end_status_ = base::OkStatus();
  (void)ws_->Close(code, reason);
  if (linger.count() > 0) {
    lingering_ = true;
    {
      base::MutexLock l(timer_mu_);
      // As the write timer: the check goes to the loop.
      linger_timer_ = clock().AfterFunc(linger, [weak = weak_from_this(), ready = &ready_] {
        ready->Post([weak] {
          if (auto self = weak.lock()) self->End(base::OkStatus());
        });
      });
    }
    // What the peer sends until it answers is read (and dropped) even
    // while reads were held.
    held_ = false;
    if (!pump_armed_) ArmPump(false);
    return;
  }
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
  Count();
  if (closing_ && !lingering_) return End(end_status_);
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
    linger_timer_.reset();
  }
  ws_->Abort();
  std::string().swap(out_);
  out_off_ = 0;
  Count();  // kept for a wait woken after the end to pass the room on
  if (opts_.on_end) opts_.on_end(std::move(why));
}

}  // namespace unicorv::base::http
