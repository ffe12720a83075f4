#include "server/util/proxy/splice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "base/clock/clock.h"
#include "base/http/conn_errors.h"
#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::server::util::proxy {
namespace {

namespace http = ::unicorv::base::http;
using From = SpdyStreamBudget::Session::From;

class LoopSplice;

// One direction. Its steps run on either connection's loop (a read came,
// or room to write), one at a time under its lock.
class Direction {
 public:
  Direction(LoopSplice& s, http::HijackedConn& from, http::HijackedConn& to, From side, const char* what,
            int64_t rate)
      : s_(s), to_(to), rfrom_(*http::AsReady(from)), rto_(*http::AsReady(to)), side_(side),
        what_(what), rate_(rate) {}
  void Step();
  // Whether it waits for its peer to take what it holds.
  bool Stalled();
  // Whether its source ended its sending.
  bool SourceEnded();

 private:
  // With a rate: whether the next read must wait, and then the timer set
  // that steps again once it may.
  bool Throttled() REQUIRES(mu_);

  LoopSplice& s_;
  http::HijackedConn& to_;  // half-closed when the other side ends
  http::ReadyConn &rfrom_, &rto_;
  const From side_;
  const char* const what_;
  base::Mutex mu_;
  std::string held_ GUARDED_BY(mu_);
  bool eof_ GUARDED_BY(mu_) = false;
  bool over_ GUARDED_BY(mu_) = false;
  bool read_waiting_ GUARDED_BY(mu_) = false;
  bool write_waiting_ GUARDED_BY(mu_) = false;
  const int64_t rate_;  // bytes a second; 0: no limit
  std::optional<base::clock::SteadyTime> start_ GUARDED_BY(mu_);
  int64_t copied_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  // The splice, kept while the timer waits: nothing else may.
  std::shared_ptr<LoopSplice> timer_keeps_ GUARDED_BY(mu_);
};

class LoopSplice final : public Splice, public std::enable_shared_from_this<LoopSplice> {
 public:
  LoopSplice(http::HijackedConn& client, http::HijackedConn& backend, SpdyStreamBudget::Session* streams,
             int64_t rate)
      : client_(client), backend_(backend), streams_(streams),
        up_(*this, client, backend, From::kClient, "client to backend", rate),
        down_(*this, backend, client, From::kBackend, "backend to client", rate) {}
  void Start(std::function<void()> at_end) override {
    {
      base::MutexLock l(mu_);
      at_end_ = std::move(at_end);
      Watch();
    }
    up_.Step();
    down_.Step();
  }

  // Scans what one direction read; false: both connections are ended.
  bool Scan(From side, std::string_view bytes) {
    if (!streams_) return true;
    base::MutexLock l(scan_mu_);
    if (base::Status st = streams_->Scan(side, bytes); !st.ok()) {
      UNICORV_V(1)("Ending a streaming session: {}", st.message());
      Fail();
      return false;
    }
    return true;
  }
  void Fail() {
    client_.Close();
    backend_.Close();
  }
  // Inside a direction's step: the end's work goes to a loop.
  void Ended() {
    base::MutexLock l(mu_);
    if (++ended_ < 2) return;
    if (watch_) watch_->Stop();
    {
      base::MutexLock p(post_mu_);
      at_end_posted_ = true;  // the connections may go from here on
    }
    if (at_end_) http::AsReady(client_)->Post(std::move(at_end_));
  }
  // A direction read or wrote bytes.
  void Moved() { moved_.fetch_add(1, std::memory_order_relaxed); }
  std::shared_ptr<LoopSplice> Self() { return shared_from_this(); }

 private:
  http::HijackedConn &client_, &backend_;
  SpdyStreamBudget::Session* const streams_;
  base::Mutex scan_mu_;  // the budget's scanners are not for two threads at once
  Direction up_, down_;

  // Every kStallTimeout, on the client's loop: a splice that copied nothing
  // since while a side waits for its peer to take what it holds, or after
  // the backend ended its sending (nothing more can come back), ends.
  // Without it a client that stops reading keeps both connections, and what
  // they hold, for ever once the backend went (whose end a full direction
  // never reads). A client that ended its own sending may still be waiting
  // for the backend's answer.
  void Watch() REQUIRES(mu_) {
    // Weak: a splice that ended goes at once, not when the timer is due.
    // The timer runs under the clock's lock, where the splice must not go
    // (its timer's end takes that lock): `this` only, which the timer's end
    // waits for; the check goes to the client's loop, ahead of the end's
    // work if that is to come.
    std::weak_ptr<LoopSplice> weak = shared_from_this();
    watch_ = base::clock::RealClock::Get().AfterFunc(kStallTimeout, [this, weak] {
      base::MutexLock p(post_mu_);
      if (at_end_posted_) return;
      http::AsReady(client_)->Post([weak] {
        if (auto s = weak.lock()) s->Check();
      });
    });
  }
  void Check() {
    const bool waits = up_.Stalled() || down_.Stalled() || down_.SourceEnded();
    {
      base::MutexLock l(mu_);
      if (ended_ == 2) return;
      const uint64_t moved = moved_.load(std::memory_order_relaxed);
      const bool still = moved == seen_;
      seen_ = moved;
      if (!still || !waits) {
        watch_->Reset(kStallTimeout);
        return;
      }
    }
    UNICORV_V(1)("Ending a streaming session: nothing copied for {}s while waiting on a peer that is gone or not reading",
                 std::chrono::duration_cast<std::chrono::seconds>(kStallTimeout).count());
    Fail();
  }

  base::Mutex mu_;
  int ended_ GUARDED_BY(mu_) = 0;
  std::function<void()> at_end_ GUARDED_BY(mu_);
  std::atomic<uint64_t> moved_{0};
  uint64_t seen_ GUARDED_BY(mu_) = 0;
  base::Mutex post_mu_;  // after mu_ and the clock's lock
  bool at_end_posted_ GUARDED_BY(post_mu_) = false;
  // Last, so the first to go: its end waits for a call under way.
  std::unique_ptr<base::clock::Timer> watch_ GUARDED_BY(mu_);
};

bool Direction::Stalled() {
  base::MutexLock l(mu_);
  return !over_ && !held_.empty() && write_waiting_;
}

bool Direction::SourceEnded() {
  base::MutexLock l(mu_);
  return eof_;
}

bool Direction::Throttled() {
  if (rate_ <= 0) return false;
  if (timer_keeps_) return true;
  auto& clock = base::clock::RealClock::Get();
  const auto now = clock.SteadyNow();
  if (!start_) start_ = now;
  const auto due = *start_ + std::chrono::microseconds(copied_ * 1000000 / rate_);
  if (due <= now) return false;
  timer_keeps_ = s_.Self();
  // The timer only hands its news on: it runs under the clock's lock.
  timer_ = clock.AfterFunc(due - now, [this] {
    rfrom_.Post([this] {
      std::shared_ptr<LoopSplice> keep;
      {
        base::MutexLock l(mu_);
        keep = std::move(timer_keeps_);
      }
      Step();
    });
  });
  return true;
}

void Direction::Step() {
  base::MutexLock l(mu_);
  if (over_) return;
  char buf[Splice::kHeld];
  for (;;) {
    bool progressed = false, failed = false, throttled = false;
    if (!held_.empty()) {
      auto n = rto_.TryWrite(held_);
      if (n.ok()) {
        held_.erase(0, *n);
        progressed = true;
        s_.Moved();
      } else if (!base::Is(n.status(), http::kErrWouldBlock)) {
        if (!base::Is(n.status(), http::kErrClosedConnection)) {
          base::LogInfo("Error proxying data from {}: {}", what_, n.status().message());
        }
        failed = true;
      }
    }
    if (!failed && !eof_ && held_.size() < Splice::kHeld) throttled = Throttled();
    if (!failed && !eof_ && held_.size() < Splice::kHeld && !throttled) {
      size_t room = Splice::kHeld - held_.size();
      if (rate_ > 0) room = std::min<size_t>(room, static_cast<size_t>(rate_));
      auto n = rfrom_.TryRead(buf, room);
      if (n.ok() && *n == 0) {
        eof_ = true;
      } else if (n.ok()) {
        if (!s_.Scan(side_, std::string_view(buf, *n))) {
          failed = true;
        } else {
          held_.append(buf, *n);
          copied_ += static_cast<int64_t>(*n);
          progressed = true;
          s_.Moved();
        }
      } else if (!base::Is(n.status(), http::kErrWouldBlock)) {
        if (!base::Is(n.status(), http::kErrClosedConnection)) {
          base::LogInfo("Error proxying data from {}: {}", what_, n.status().message());
        }
        eof_ = true;  // as the blocking copy: a failed read ends this side
        held_.clear();
      }
    }
    if (failed || (eof_ && held_.empty())) {
      over_ = true;
      if (failed) {
        s_.Fail();
      } else {
        to_.CloseWrite();
      }
      s_.Ended();
      return;
    }
    if (progressed) continue;
    auto self = s_.Self();
    if (!held_.empty() && !write_waiting_) {
      write_waiting_ = true;
      rto_.WhenWritable([this, self] {
        {
          base::MutexLock l(mu_);
          write_waiting_ = false;
        }
        Step();
      });
    }
    if (!eof_ && held_.size() < Splice::kHeld && !read_waiting_ && !throttled) {
      read_waiting_ = true;
      rfrom_.WhenReadable([this, self] {
        {
          base::MutexLock l(mu_);
          read_waiting_ = false;
        }
        Step();
      });
    }
    return;
  }
}

}  // namespace

std::shared_ptr<Splice> Splice::New(http::HijackedConn& client, http::HijackedConn& backend,
                                    SpdyStreamBudget::Session* streams, int64_t rate) {
  if (!http::AsReady(client) || !http::AsReady(backend)) return nullptr;
  return std::make_shared<LoopSplice>(client, backend, streams, rate);
}

}  // namespace unicorv::server::util::proxy
