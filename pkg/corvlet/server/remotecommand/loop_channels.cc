/*
 * Carries the numbered channels of one WebSocket on its connection's loop, so that no thread has
 * to wait on the socket. Incoming messages lose their channel prefix and go to a route, to a push
 * function, or to a queue that blocking Reads drain; outgoing ones are framed into one shared
 * queue that Flush writes on the loop. One mutex guards the queues and flags, and callbacks to
 * users run outside it. Both directions are bounded: kPending holds back writers, and
 * kReceiveWindow stops reading from the client until enough input was taken. However the
 * connection goes, Ended wakes the waiters and delivers the ends.
 */
#include "pkg/corvlet/server/remotecommand/loop_channels.h"

#include <algorithm>
#include <cstring>

#include "base/http/conn_errors.h"
#include "base/log.h"
#include "machinery/reflect/json.h"

namespace unicorv::pkg::corvlet::server::remotecommand {

namespace http = ::unicorv::base::http;
using ::unicorv::server::util::wsstream::ChannelType;

namespace {

// Input waiting in one piece at most.
constexpr size_t kJoin = 32 << 10;

// The client went away or closed: the end of the connection, not an error.
bool IsEnd(const base::Status& st) {
  return st.ok() || base::Is(st, http::kWebSocketClosed) || base::Is(st, http::kErrConnectionEnded) ||
         base::Is(st, http::kErrClosedConnection);
}

}  // namespace

// A channel's number is its index in both `writable_` and `in_`. A type that is neither read nor
// write still takes its number, but its data is dropped both ways.
LoopChannels::LoopChannels(std::vector<ChannelType> channels, bool base64) : base64_(base64) {
  base::MutexLock l(mu_);
  for (ChannelType t : channels) {
    writable_.push_back(t == ChannelType::kWrite || t == ChannelType::kReadWrite);
    in_.emplace_back().readable = t == ChannelType::kRead || t == ChannelType::kReadWrite;
  }
}

// A routed channel bypasses the input queue: `f` gets each message on the loop, outside the
// receive window, and one last empty call with true at the end.
void LoopChannels::Route(uint8_t num, DataFunc f) {
  base::MutexLock l(mu_);
  if (num < in_.size()) in_[num].route = std::move(f);
}

bool LoopChannels::Start(std::unique_ptr<http::WebSocketConn>& ws, std::chrono::milliseconds idle,
                         std::function<void()> on_closed) {
  http::ReadyConn* ready = http::AsReady(ws->conn());
  if (ready == nullptr) return false;
  // The callbacks hold only a weak reference, so the socket does not keep this object alive, and a
  // late callback does nothing.
  std::weak_ptr<LoopChannels> weak = weak_from_this();
  http::LoopWebSocket::Options o;
  o.on_message = [weak](http::WebSocketMessage m) {
    if (auto self = weak.lock()) self->Received(std::move(m.data));
  };
  o.on_room = [weak] {
    if (auto self = weak.lock()) self->Room();
  };
  o.on_end = [weak](const base::Status& why) {
    if (auto self = weak.lock()) self->Ended(why);
  };
  // Writes wait on the room the queue has, not on a time: the idle
  // time-out ends a client that takes nothing.
  o.write_timeout = std::chrono::milliseconds(0);
  o.max_unsent = kPending;
  // Set before the socket starts, as Ended reads it without the lock.
  on_closed_ = std::move(on_closed);
  // Held while the socket starts, so that a callback on the loop, which takes the lock first,
  // finds `ws_` set.
  base::MutexLock l(mu_);
  ws_ = http::LoopWebSocket::Start(ws, std::move(o));
  if (!ws_) return false;
  idle_.Start(ready, idle, weak, [this]() -> std::shared_ptr<http::LoopWebSocket> {
    base::MutexLock l(mu_);
    return ended_ ? nullptr : ws_;
  });
  // What was queued before the start had no loop to be posted to, so its flush is posted here.
  if (!out_.empty()) PostFlush();
  return true;
}

framer::IoResult LoopChannelIo::Write(std::string_view data) {
  base::Status st = s_->Send(num_, data);
  if (!st.ok()) return {0, st};
  return {data.size(), base::OkStatus()};
}

// Blocks while kPending bytes or more wait, so it must not run on the loop, where Flush makes the
// room. The test is on what already waits, so a message may take the queue past kPending. An end
// or a close wakes it too, and Queue then gives the error.
base::Status LoopChannels::Send(uint8_t num, std::string_view data) {
  {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return ended_ || closing_ || pending_ < kPending; });
  }
  return Queue(num, data);
}

// False means queue now, and `room` is dropped. True means `room` is kept and called once, from
// Flush or Ended, without the lock.
bool LoopChannels::Full(std::function<void()> room) {
  base::MutexLock l(mu_);
  if (ended_ || closing_ || pending_ < kPending) return false;
  rooms_.push_back(std::move(room));
  return true;
}

base::Status LoopChannels::Queue(uint8_t num, std::string_view data) {
  // Data for a channel the client cannot be sent is dropped, and the writer sees success.
  if (num >= writable_.size() || !writable_[num]) return base::OkStatus();
  std::string msg;
  if (base64_) {
    msg.assign(1, static_cast<char>('0' + num));
    msg += machinery::reflect::Base64Encode(data);
  } else {
    msg.assign(1, static_cast<char>(num));
    msg.append(data);
  }
  base::MutexLock l(mu_);
  if (ended_ || closing_) return base::Status(http::kErrClosedConnection, "the client's connection ended");
  // The framed size counts, as Flush subtracts the same: "hi" on channel 1 is 3 bytes in binary,
  // but "1aGk=", 5 bytes, in base64.
  pending_ += msg.size();
  out_.push_back(std::move(msg));
  idle_.Touch();
  if (ws_ && !flush_posted_) PostFlush();
  return base::OkStatus();
}

framer::IoResult LoopChannels::Read(uint8_t num, std::span<char> buf) {
  if (buf.empty()) return {};
  base::MutexLock l(mu_);
  if (num >= in_.size() || !in_[num].readable) return {0, framer::Eof()};
  In& c = in_[num];
  // Data is looked at before the end, so input that came before the client went is still read in
  // full, and Eof follows.
  cv_.Wait(l, [&]() REQUIRES(mu_) { return !c.data.empty() || c.closed || ended_; });
  if (c.data.empty()) return {0, framer::Eof()};
  std::string_view front = std::string_view(c.data.front()).substr(c.off);
  size_t n = std::min(buf.size(), front.size());
  std::memcpy(buf.data(), front.data(), n);
  // `off` counts what was read of the front piece: a 10-byte piece read through a 4-byte buffer
  // gives 4, 4 and 2, and is then removed.
  c.off += n;
  if (c.off == c.data.front().size()) {
    c.data.pop_front();
    c.off = 0;
  }
  Taken(n);
  return {n, base::OkStatus()};
}

void LoopChannels::CloseRead(uint8_t num) {
  base::MutexLock l(mu_);
  if (num >= in_.size()) return;
  In& c = in_[num];
  c.closed = true;
  size_t n = 0;
  for (auto& d : c.data) n += d.size();
  // The read part of the front piece was given back by Read already. Pieces of 100 and 50 bytes
  // with `off` at 30 give back 120; without this, input nobody will read could hold up the other
  // channels.
  n -= c.off;
  c.data.clear();
  c.off = 0;
  Taken(n);
  cv_.NotifyAll();
}

// Pushed bytes stay counted in `held_` until the returned function is called with their number, so
// a receiver that never credits them ends up stopping the client's reads.
LoopChannels::CreditFunc LoopChannels::Push(uint8_t num, DataFunc f) {
  {
    base::MutexLock l(mu_);
    if (num >= in_.size() || !in_[num].readable) return nullptr;
    in_[num].push = std::move(f);
    // What came before goes on from the loop, ahead of what comes next.
    if (ws_) {
      ws_->Post([weak = weak_from_this(), num] {
        if (auto self = weak.lock()) self->Deliver(num);
      });
    }
  }
  return [weak = weak_from_this()](size_t n) {
    if (auto self = weak.lock()) self->Credit(n);
  };
}

// Waits for Ended, which runs on the loop, so it must be called from another thread. With a linger
// of 5 s it waits up to 10 s, aborts, and then waits for the end that follows.
void LoopChannels::CloseGracefully(std::chrono::milliseconds linger) {
  {
    base::MutexLock l(mu_);
    if (!ended_ && !closing_) {
      closing_ = true;
      linger_ = linger;
      cv_.NotifyAll();
      if (ws_ && !flush_posted_) PostFlush();
    }
    if (!ws_) return;
  }
  // The close goes once the queue went, and the client has the linger to
  // answer it; a client that takes nothing has as long for the queue.
  if (over_.WaitFor(2 * linger)) return;
  std::shared_ptr<http::LoopWebSocket> ws;
  {
    base::MutexLock l(mu_);
    ws = ws_;
  }
  ws->Post([ws] { ws->Abort(base::DeadlineExceeded("the client did not answer the close")); });
  over_.Wait();
}

// The form of CloseGracefully that does not wait: `over` runs from Ended, or right here if the
// connection ended or never started. The abort timer is set once, however many callers there are.
void LoopChannels::CloseWhenSent(std::chrono::milliseconds linger, std::function<void()> over) {
  {
    base::MutexLock l(mu_);
    if (!ended_ && ws_) {
      after_.push_back(std::move(over));
      if (!closing_) {
        closing_ = true;
        linger_ = linger;
        cv_.NotifyAll();
        if (!flush_posted_) PostFlush();
      }
      // The close goes once the queue went, and the client has the linger
      // to answer it; a client that takes nothing has as long for the queue.
      if (!linger_timer_) {
        linger_timer_ = base::clock::RealClock::Get().AfterFunc(2 * linger, [weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self) return;
          std::shared_ptr<http::LoopWebSocket> ws;
          {
            base::MutexLock l(self->mu_);
            if (self->ended_) return;
            ws = self->ws_;
          }
          ws->Post([ws] { ws->Abort(base::DeadlineExceeded("the client did not answer the close")); });
        });
      }
      return;
    }
  }
  over();
}

// On the loop.
void LoopChannels::Received(std::string m) {
  uint8_t num;
  DataFunc route;
  {
    base::MutexLock l(mu_);
    idle_.Touch();
    if (m.empty() || ended_) return;
    num = static_cast<uint8_t>(m[0]);
    // A byte below '0' wraps round: '/' becomes 255, which the range check turns away when there
    // are fewer than 256 channels.
    if (base64_) num = static_cast<uint8_t>(num - '0');
    if (num >= in_.size()) {
      UNICORV_V(6)("Frame is targeted for a reader {} that is not valid, possible protocol error", num);
      return;
    }
    In& c = in_[num];
    if (!c.readable) return;
    m.erase(0, 1);
    if (base64_) {
      std::string decoded;
      if (base::Status st = machinery::reflect::Base64Decode(m, &decoded); !st.ok()) {
        // The length only: the data is the client's.
        base::LogError("Unable to write frame to {}: {} ({} bytes)", num, st.message(), m.size());
        return;
      }
      m = std::move(decoded);
    }
    if (m.empty() || c.closed) return;
    if (c.route) {
      route = c.route;
    } else {
      held_ += m.size();
      // Small messages join the last one: what is held is its bytes, not a
      // record a message.
      if (!c.data.empty() && c.data.back().size() + m.size() <= kJoin) {
        // Appending leaves `off` valid even if the last piece is partly read. A 20000-byte piece
        // takes 12768 more bytes, to exactly kJoin; one byte more starts a new piece.
        c.data.back().append(m);
      } else {
        c.data.push_back(std::move(m));
      }
      if (held_ > kReceiveWindow && !holding_) {
        holding_ = true;
        // Stops the whole connection, not one channel, so a slow reader on one channel holds back
        // the others as well.
        ws_->HoldReads(true);
      }
      cv_.NotifyAll();
      if (!c.push) return;
    }
  }
  // Called without the lock, so that the route may queue an answer. Pushed input goes through the
  // queue instead, to stay behind what already waits.
  if (route) return route(m, false);
  Deliver(num);
}

// On the loop: what waits for channel `num`'s push goes, then its end once
// the client went.
void LoopChannels::Deliver(uint8_t num) {
  // One piece a turn, with the lock dropped for the call, as the receiver may credit bytes at
  // once. `end_pushed` keeps the end to one call, and a channel closed for reading gets none.
  for (;;) {
    DataFunc f;
    std::string d;
    bool end = false;
    {
      base::MutexLock l(mu_);
      In& c = in_[num];
      if (!c.push || c.closed) return;
      f = c.push;
      if (!c.data.empty()) {
        d = std::move(c.data.front());
        d.erase(0, c.off);
        c.data.pop_front();
        c.off = 0;
      } else if (ended_ && !c.end_pushed) {
        c.end_pushed = true;
        end = true;
      } else {
        return;
      }
    }
    f(d, end);
    if (end) return;
  }
}

void LoopChannels::Credit(size_t n) {
  base::MutexLock l(mu_);
  Taken(n);
}

// Needs the lock. Reads stop above kReceiveWindow and go on only at half of it or less, so that
// they do not switch with every small read. The min keeps a credit larger than what is held from
// wrapping the count.
void LoopChannels::Taken(size_t n) {
  held_ -= std::min(n, held_);
  if (!holding_ || held_ > kReceiveWindow / 2 || !ws_) return;
  holding_ = false;
  ws_->Post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<http::LoopWebSocket> ws;
    {
      base::MutexLock l(self->mu_);
      // Input may have passed the window again since this was posted; the newer hold then stands.
      if (self->holding_) return;
      ws = self->ws_;
    }
    ws->HoldReads(false);
  });
}

void LoopChannels::Room() {
  {
    base::MutexLock l(mu_);
    full_ = false;
  }
  Flush();
}

// Full's waiters, once less than kPending waits (or the end).
static void RunAll(std::vector<std::function<void()>> fs) {
  for (auto& f : fs) f();
}

// Needs the lock and a started socket. The flag lets one posted Flush serve all the messages
// queued before it runs.
void LoopChannels::PostFlush() {
  flush_posted_ = true;
  ws_->Post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Flush();
  });
}

// On the loop.
void LoopChannels::Flush() {
  std::shared_ptr<http::LoopWebSocket> ws;
  std::chrono::milliseconds linger{0};
  bool close = false;
  std::vector<std::function<void()>> rooms;
  {
    base::MutexLock l(mu_);
    flush_posted_ = false;
    ws = ws_;
    while (!out_.empty() && !full_ && !ended_) {
      std::string msg = std::move(out_.front());
      out_.pop_front();
      pending_ -= msg.size();
      // A false answer from a live socket pauses the queue until Room. The message is already off
      // the queue and is not written again.
      if (!ws_->Write(!base64_, msg) && !ws_->ended()) full_ = true;
    }
    cv_.NotifyAll();
    if (pending_ < kPending) rooms.swap(rooms_);
    // The close waits for an empty queue, so output queued before closing goes ahead of it, and
    // `close_sent_` keeps it to one.
    if (!full_ && !ended_ && closing_ && out_.empty() && !close_sent_) {
      close_sent_ = true;
      linger = linger_;
      close = true;
    }
  }
  RunAll(std::move(rooms));
  if (close) ws->Close(http::kCloseNormal, {}, linger);
}

// On the loop: the client went, the session closed or timed out.
void LoopChannels::Ended(const base::Status& why) {
  // A time-out, such as the linger's abort, is an expected end and is not logged.
  if (!IsEnd(why) && why.code() != base::Code::kDeadlineExceeded) {
    base::LogError("Error on socket receive: {}", why.message());
  }
  std::vector<DataFunc> routes;
  std::vector<std::function<void()>> rooms, after;
  std::unique_ptr<base::clock::Timer> timer;
  size_t channels;
  {
    base::MutexLock l(mu_);
    // Set before the Deliver calls below, which push a channel's end only once they see it. Unsent
    // output is dropped, but unread input stays for Read and Deliver.
    ended_ = true;
    out_.clear();
    pending_ = 0;
    rooms.swap(rooms_);
    after.swap(after_);
    // Moved out and stopped after the lock is released, as the timer's callback takes the same
    // lock.
    timer = std::move(linger_timer_);
    for (auto& c : in_) {
      if (c.route) routes.push_back(c.route);
    }
    channels = in_.size();
    cv_.NotifyAll();
  }
  idle_.Stop();
  for (auto& f : routes) f({}, true);
  for (size_t i = 0; i < channels; ++i) Deliver(static_cast<uint8_t>(i));
  if (on_closed_) on_closed_();
  over_.Notify();
  if (timer) timer->Stop();
  // Writers waiting for room run too: their next Queue gives the error, where otherwise they would
  // wait for ever.
  RunAll(std::move(rooms));
  RunAll(std::move(after));
}

}  // namespace unicorv::pkg::corvlet::server::remotecommand
