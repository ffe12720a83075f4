#include "pkg/corvlet/corvruntime/log_stream.h"

#include <atomic>

#include "base/log.h"
#include "base/mutex.h"
#include "base/serial_turns.h"
#include "base/shares.h"
#include "base/worker_pool.h"

namespace unicorv::pkg::corvlet::corvruntime {
namespace {

namespace framer = ::unicorv::machinery::util::framer;

// Whether a followed container still runs is asked of the runtime on a
// small pool of its own, one ask a stream at a time: a runtime that keeps
// the asks waiting holds at most its threads, the asks past them wait for a
// turn without one, and the waiting pool's other steps never wait behind
// them.
base::WorkerPool& RunningChecks() {
  static base::ProcessPool pool({.name = "log-check", .max_threads = kRunningCheckTurns, .max_queue = 4096});
  return pool.Get();
}

// The pool's turns, shared out by whom a follow is for.
const std::shared_ptr<base::Shares>& CheckTurns() {
  static const auto* turns =
      new std::shared_ptr<base::Shares>(base::Shares::New(base::ShareBounds::FairPool(kRunningCheckTurns)));
  return *turns;
}

class LogStreamer final : public std::enable_shared_from_this<LogStreamer> {
 public:
  LogStreamer(std::unique_ptr<LogCursor> cursor, std::shared_ptr<base::http::DetachedStream> out,
              ContainerRunning running, std::shared_ptr<void> hold, LogStreamOptions o)
      : cursor_(std::move(cursor)),
        out_(std::move(out)),
        running_(std::move(running)),
        o_(o),
        clock_(o.clock ? *o.clock : base::clock::RealClock::Get()),
        sink_(*this),
        hold_(std::move(hold)),
        turn_(CheckTurns(), o_.owner) {}

  void Start() {
    {
      base::MutexLock l(mu_);
      self_ = shared_from_this();  // until the answer ends
      last_check_ = clock_.SteadyNow();
    }
    std::weak_ptr<LogStreamer> weak = weak_from_this();
    out_->OnRoom([weak] {
      if (auto s = weak.lock()) {
        s->full_ = false;
        s->Wake();
      }
    });
    out_->OnEnd([weak] {
      if (auto s = weak.lock()) s->End();
    });
    Wake();
  }

 private:
  // Hands the lines to the stream; a write over its limit is queued all
  // the same and makes the copy wait for room.
  class Sink final : public framer::Writer {
   public:
    explicit Sink(LogStreamer& s) : s_(s) {}
    framer::IoResult Write(std::string_view data) override {
      if (!data.empty() && !s_.out_->Write(data)) s_.full_ = true;
      return {data.size(), base::OkStatus()};
    }

   private:
    LogStreamer& s_;
  };

  void Wake() {
    base::MutexLock l(mu_);
    if (ended_) return;
    if (scheduled_) {
      again_ = true;
      return;
    }
    Submit();
  }

  void Submit() REQUIRES(mu_) {
    scheduled_ = true;
    again_ = false;
    if (!base::DeliveryPool().TrySubmit([self = shared_from_this()] { self->RunTurn(); })) {
      base::LogError("the delivery pool refused a log turn of {}", cursor_->path());
      scheduled_ = false;
    }
  }

  // One turn; one with more to copy goes behind the pool's other work.
  void RunTurn() {
    bool more = Turn();
    base::MutexLock l(mu_);
    if (!ended_ && (more || again_)) return Submit();
    scheduled_ = false;
  }

  // One turn of copying; true when it should go on at once.
  bool Turn() {
    {
      base::MutexLock l(mu_);
      if (ended_ || finished_) return false;
    }
    auto step = cursor_->Copy(sink_, sink_, o_.turn_bytes, [this] { return full_.load(); });
    if (!step.ok()) {
      UNICORV_V(2)("Log stream of {} ended: {}", cursor_->path(), step.status().message());
      return Finish();
    }
    switch (*step) {
      case LogCursor::Step::kDone:
        return Finish();
      case LogCursor::Step::kMore:
        return !full_;  // full: OnRoom wakes the copy
      case LogCursor::Step::kEnd:
        break;
    }
    std::unique_ptr<base::clock::Timer> old;  // stopped outside the lock: its Tick may wait for it
    {
      base::MutexLock l(mu_);
      if (!cursor_->follow() || stopped_) {
        if (!cursor_->follow()) cursor_->Finished();
        finished_ = true;
        l.Unlock();
        out_->Finish();
        return false;
      }
      if (!armed_ && !ended_) {
        armed_ = true;
        old = std::move(timer_);
        timer_ = clock_.AfterFunc(o_.poll, [weak = weak_from_this()] {
          if (auto s = weak.lock()) s->Tick();
        });
      }
    }
    return false;
  }

  bool Finish() {
    {
      base::MutexLock l(mu_);
      finished_ = true;
    }
    out_->Finish();
    return false;
  }

  // On the clock's timer thread: look for new lines; now and then ask
  // whether the container still runs, on a thread that may wait
  // (RunningChecks).
  void Tick() {
    {
      base::MutexLock l(mu_);
      armed_ = false;
      if (ended_) return;
      // A container known to have stopped is not asked again: what it wrote
      // last is being copied, then the answer ends.
      if (!checking_ && !stopped_ && clock_.SteadyNow() - last_check_ >= o_.running_check) {
        checking_ = true;
        AskLocked();
      }
    }
    Wake();
  }

  // Runs the check in a turn of the follow's owner, or waits for one holding
  // no thread: the wake only posts (it may run under the turns' lock).
  void AskLocked() REQUIRES(mu_) {
    if (turn_.TryTake(1) == base::Shares::Met::kNone) {
      if (RunningChecks().TrySubmitHolding([self = shared_from_this()] { self->Check(); })) return;
      turn_.Give(1);
      checking_ = false;
      return;
    }
    waiting_ = std::make_shared<char>();
    turn_.WhenFits(1, waiting_, [weak = weak_from_this()] {
      if (!RunningChecks().TrySubmitHolding([weak] {
            if (auto s = weak.lock()) s->TurnCame();
          })) {
        // Not here: the wake may run on this follow's own thread, under its lock.
        if (!base::DeliveryPool().TrySubmit([weak] {
              if (auto s = weak.lock()) s->TurnLost();
            })) {
          base::LogError("the log-check pool refused a turn that came");
        }
      }
    });
  }

  void TurnCame() {
    base::MutexLock l(mu_);
    waiting_.reset();
    if (ended_) {
      checking_ = false;
      return turn_.PassRoom();
    }
    if (turn_.TryTake(1) != base::Shares::Met::kNone) {
      // Another ask took the place first.
      turn_.PassRoom();
      return AskLocked();
    }
    l.Unlock();
    Check();
  }

  // The pool took no task for a turn that came: the place goes on to the
  // next waiter, and this follow asks again at a later tick.
  void TurnLost() {
    base::MutexLock l(mu_);
    waiting_.reset();
    checking_ = false;
    turn_.PassRoom();
  }

  // In a turn of the owner's, given back once the runtime answered.
  void Check() {
    {
      // An ended answer asks the runtime nothing (it may be going away).
      base::MutexLock l(mu_);
      if (ended_) {
        checking_ = false;
        turn_.Give(1);
        return;
      }
    }
    auto r = running_();  // waits on the runtime only, within the pool's count
    {
      base::MutexLock l(mu_);
      turn_.Give(1);
      checking_ = false;
      last_check_ = clock_.SteadyNow();
      if (r.ok() && *r) return;
      // Stopped (or unknown): what it wrote last is copied, then the end.
      stopped_ = true;
    }
    if (!r.ok()) {
      UNICORV_V(2)("Log stream of {} ended: {}", cursor_->path(), r.status().message());
    }
    Wake();
  }

  void End() {
    std::unique_ptr<base::clock::Timer> timer;
    std::shared_ptr<LogStreamer> self;
    std::shared_ptr<void> hold;
    {
      base::MutexLock l(mu_);
      ended_ = true;
      // An ask waiting for a turn leaves the queue now.
      waiting_.reset();
      timer = std::move(timer_);
      self = std::move(self_);
      hold = std::move(hold_);
    }
    if (timer) timer->Stop();
  }

  const std::unique_ptr<LogCursor> cursor_;  // the turn's only
  const std::shared_ptr<base::http::DetachedStream> out_;
  const ContainerRunning running_;
  const LogStreamOptions o_;
  base::clock::Clock& clock_;
  Sink sink_;
  std::atomic<bool> full_{false};
  base::Mutex mu_;
  std::shared_ptr<void> hold_ GUARDED_BY(mu_);
  base::Shares::Charge turn_ GUARDED_BY(mu_);  // a running check's turn
  std::shared_ptr<void> waiting_ GUARDED_BY(mu_);  // while an ask waits for a turn
  std::shared_ptr<LogStreamer> self_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  base::clock::SteadyTime last_check_ GUARDED_BY(mu_);
  bool scheduled_ GUARDED_BY(mu_) = false;
  bool again_ GUARDED_BY(mu_) = false;
  bool armed_ GUARDED_BY(mu_) = false;
  bool checking_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace

void StreamLogs(std::unique_ptr<LogCursor> cursor, std::shared_ptr<base::http::DetachedStream> out,
                ContainerRunning running, std::shared_ptr<void> hold, LogStreamOptions o) {
  std::make_shared<LogStreamer>(std::move(cursor), std::move(out), std::move(running), std::move(hold), o)->Start();
}

}  // namespace unicorv::pkg::corvlet::corvruntime
