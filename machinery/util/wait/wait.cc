/*
 * Repeats functions and checks conditions against a clock, until a stop, a result or a time-out.
 * The loops all go through JitterUntil, which blocks on one reused timer and the stop token. The
 * polls go through WaitFor, which takes ticks from a source fed by PollerSource's thread and runs
 * the condition on the caller's thread. Time-out and stop both reach a poll as the closing of that
 * source, so both end in the same status. Back-off either sleeps on the caller's thread or, in
 * LaterBackoff, moves from timer to executor between checks.
 */
#include "machinery/util/wait/wait.h"

#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "base/mutex.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::machinery::util::wait {
namespace {

// Guards the one engine that all callers of Jitter share; drawing from it changes its state.
base::Mutex jitter_mu;
std::mt19937_64& JitterRng() {
  static std::mt19937_64 rng(std::random_device{}());
  return rng;
}

// The tick source of Poller: owns the tick task and ends it when the source
// is dropped, since nobody can take its ticks any more.
class PollerSource final : public TickSource {
 public:
  PollerSource(Duration interval, Duration timeout, clock::Clock& clk, std::stop_token done)
      : thread_([this, interval, timeout, &clk, done] { Run(interval, timeout, clk, done); }) {}
  // The order matters: Run may be blocked in Select with no time-out set, and only the raised
  // token gets it out, so joining first could wait for ever.
  ~PollerSource() override {
    own_.request_stop();
    thread_.join();
  }

 private:
  void Run(Duration interval, Duration timeout, clock::Clock& clk, std::stop_token done) {
    auto ticker = clk.NewTicker(interval);
    std::unique_ptr<clock::Timer> after;
    // Without a time-out the second Select slot stays null, and only own_ can end the loop.
    if (timeout != Duration(0)) after = clk.NewTimer(timeout);
    {
      // Select takes a single token, so the caller's stop is forwarded to own_, which the
      // destructor raises too. If done is already raised, the callback runs right here in its
      // constructor.
      std::stop_callback on_done(done, [this] { own_.request_stop(); });
      for (;;) {
        int i = clock::Select(own_.get_token(), {&ticker->C(), after ? &after->C() : nullptr});
        // Index 0 is a tick. Index 1 is the time-out and a negative value the stop; both end the
        // loop.
        if (i != 0) break;
        Offer();
      }
    }
    // Every way out of the loop passes here; without it a consumer blocked in Take would never
    // wake for its last check.
    Close();
    ticker->Stop();
    if (after) after->Stop();
  }

  std::stop_source own_;
  std::thread thread_;  // declared last: starts after own_ exists
};

base::Status PollInternal(const WaitFunc& wait, const ConditionFunc& condition) {
  std::stop_source done;
  base::Status s = WaitFor(wait, condition, done.get_token());
  // For a wait that outlives its source. Poller's has ended by now, because WaitFor dropped the
  // last reference and the destructor joined the thread.
  done.request_stop();
  return s;
}

// One check at once; the wait, and with it the tick task and the time-out,
// starts only when that check did not settle the poll.
base::Status PollImmediateInternal(const WaitFunc& wait, const ConditionFunc& condition) {
  ConditionResult r = condition();
  if (!r.err.ok()) return r.err;
  if (r.done) return base::OkStatus();
  return PollInternal(wait, condition);
}

}  // namespace

// One timer for a loop's life: made at the first pass, re-armed at every
// later one. A stale expiry left in its channel would end the next wait
// early, so it is taken out before re-arming unless the loop saw it.
void ResetOrReuseTimer(std::unique_ptr<clock::Timer>& timer, Duration d, bool saw_timeout, clock::Clock& clk) {
  if (!timer) {
    timer = clk.NewTimer(d);
    return;
  }
  if (!timer->Stop() && !saw_timeout) timer->C().TryReceive();
  timer->Reset(d);
}

std::stop_token ForeverStop() { return std::stop_token(); }

bool IsConditionTimedOut(const base::Status& s) { return base::Is(s, kErrConditionTimedOut); }

TickSource::~TickSource() = default;

bool TickSource::Take() {
  base::MutexLock lock(mu_);
  // Offer reads this count to decide whether a tick is delivered or dropped.
  ++waiting_;
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return pending_ || closed_; });
  --waiting_;
  // Looked at before closed_: a tick handed over just before the close is still returned as true,
  // and the next call returns false.
  if (pending_) {
    pending_ = false;
    return true;
  }
  return false;
}

void TickSource::Offer() {
  base::MutexLock lock(mu_);
  // Only a consumer already waiting (and not yet served) gets it.
  if (closed_ || pending_ || waiting_ == 0) return;
  pending_ = true;
  cv_.NotifyOne();
}

bool TickSource::ConsumerWaitingForTest() {
  base::MutexLock lock(mu_);
  // A taker that was handed a tick but has not woken yet does not count as waiting.
  return waiting_ > 0 && !pending_;
}

void TickSource::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

void Forever(const std::function<void()>& f, Duration period, clock::Clock& clk) {
  Until(f, period, ForeverStop(), clk);
  std::abort();  // a never-raised stop cannot end the loop
}

void Until(const std::function<void()>& f, Duration period, std::stop_token stop, clock::Clock& clk) {
  JitterUntil(f, period, 0.0, true, std::move(stop), clk);
}

void NonSlidingUntil(const std::function<void()>& f, Duration period, std::stop_token stop,
                     clock::Clock& clk) {
  JitterUntil(f, period, 0.0, false, std::move(stop), clk);
}

void JitterUntil(const std::function<void()>& f, Duration period, double jitter_factor, bool sliding,
                 std::stop_token stop, clock::Clock& clk) {
  std::unique_ptr<clock::Timer> timer;
  bool saw_timeout = false;
  for (;;) {
    // Besides a stop raised before the first run, this catches one raised during f, whichever of
    // stop and expiry Select then reports.
    if (stop.stop_requested()) return;
    Duration pass = jitter_factor > 0.0 ? Jitter(period, jitter_factor) : period;
    // Armed before f, so the run's own time counts: with a 2 s period and a 3 s run the timer has
    // expired when f returns, and runs start at 0, 3 and 6 s.
    if (!sliding) ResetOrReuseTimer(timer, pass, saw_timeout, clk);
    runtime::HandleCrash(f);
    if (sliding) ResetOrReuseTimer(timer, pass, saw_timeout, clk);
    if (clock::Select(stop, {&timer->C()}) < 0) return;
    // The next pass is reached only after Select took an expiry, so from here on the timer's
    // channel has nothing stale in it.
    saw_timeout = true;
  }
}

Duration Jitter(Duration d, double max_factor) {
  if (max_factor <= 0.0) max_factor = 1.0;
  double r;
  {
    base::MutexLock lock(jitter_mu);
    r = std::uniform_real_distribution<double>(0.0, 1.0)(JitterRng());
  }
  // For d = 10 s, a factor of 0.5 and r = 0.4 this gives 12 s.
  return d + Duration(static_cast<int64_t>(r * max_factor * static_cast<double>(d.count())));
}

base::Status ExponentialBackoff(Backoff backoff, const ConditionFunc& condition, clock::Clock& clk) {
  Duration pause = backoff.duration;
  // With a 1 s duration, factor 2 and 4 steps, the checks fall at 0, 1, 3 and 7 s, and no pause
  // follows the last one. With steps at 0 or below the condition is never called.
  for (int i = 0; i < backoff.steps; ++i) {
    if (i != 0) {
      clk.Sleep(backoff.jitter > 0.0 ? Jitter(pause, backoff.jitter) : pause);
      // Grown from the pause before jitter, so random parts do not compound.
      pause = Duration(static_cast<int64_t>(static_cast<double>(pause.count()) * backoff.factor));
    }
    ConditionResult r = condition();
    if (!r.err.ok()) return r.err;
    if (r.done) return base::OkStatus();
  }
  return ErrConditionTimedOut();
}

namespace {

// One back-off on its way; its timer posts the next check.
struct LaterBackoff : std::enable_shared_from_this<LaterBackoff> {
  LaterBackoff(Backoff b, ConditionFunc c, clock::Clock& k, std::shared_ptr<base::Executor> t,
               std::function<void(base::Status)> d)
      : backoff(b), condition(std::move(c)), clk(k), then(std::move(t)), done(std::move(d)), pause(b.duration) {}
  const Backoff backoff;
  const ConditionFunc condition;
  clock::Clock& clk;
  const std::shared_ptr<base::Executor> then;
  std::function<void(base::Status)> done;
  Duration pause;
  int checked = 0;
  std::unique_ptr<clock::Timer> timer;  // the pause under way; the last one fired

  void Check() {
    timer.reset();
    checked++;
    ConditionResult r = condition();
    if (!r.err.ok()) return Finish(std::move(r.err));
    if (r.done) return Finish(base::OkStatus());
    // Tested before a pause is set up: a back-off of one step ends here without a timer.
    if (checked >= backoff.steps) return Finish(ErrConditionTimedOut());
    const Duration d = backoff.jitter > 0.0 ? Jitter(pause, backoff.jitter) : pause;
    pause = Duration(static_cast<int64_t>(static_cast<double>(pause.count()) * backoff.factor));
    // The timer holds this back-off until it fires; what it posts, until the
    // check ran.
    timer = clk.AfterFunc(d, [self = shared_from_this()] { self->then->Post([self] { self->Check(); }); });
  }
  void Finish(base::Status s) {
    // Moved out first, so whatever done captured is released when this returns, not when the last
    // reference to the back-off goes.
    auto d = std::move(done);
    d(std::move(s));
  }
};

}  // namespace

void ExponentialBackoffLater(Backoff backoff, ConditionFunc condition, clock::Clock& clk,
                             std::shared_ptr<base::Executor> then, std::function<void(base::Status)> done) {
  if (backoff.steps <= 0) return done(ErrConditionTimedOut());
  // No reference is kept here: between checks the back-off lives through the pointer captured by
  // its timer's callback and then by the posted task.
  std::make_shared<LaterBackoff>(backoff, std::move(condition), clk, std::move(then), std::move(done))->Check();
}

WaitFunc Poller(Duration interval, Duration timeout, clock::Clock& clk) {
  // The clock is captured by reference and must outlive this function and each source it makes.
  return [interval, timeout, &clk](std::stop_token done) -> std::shared_ptr<TickSource> {
    return std::make_shared<PollerSource>(interval, timeout, clk, std::move(done));
  };
}

base::Status WaitFor(const WaitFunc& wait, const ConditionFunc& condition, std::stop_token done) {
  std::shared_ptr<TickSource> source = wait(done);
  for (;;) {
    bool open = source->Take();
    // Also runs when Take reported the close, so a condition that came true by the time-out or the
    // stop still gives OK.
    ConditionResult r = condition();
    if (!r.err.ok()) return r.err;
    if (r.done) return base::OkStatus();
    if (!open) return ErrConditionTimedOut();
  }
}

base::Status Poll(Duration interval, Duration timeout, const ConditionFunc& condition, clock::Clock& clk) {
  return PollInternal(Poller(interval, timeout, clk), condition);
}

base::Status PollImmediate(Duration interval, Duration timeout, const ConditionFunc& condition,
                           clock::Clock& clk) {
  return PollImmediateInternal(Poller(interval, timeout, clk), condition);
}

base::Status PollInfinite(Duration interval, const ConditionFunc& condition, clock::Clock& clk) {
  std::stop_source done;
  base::Status s = PollUntil(interval, condition, done.get_token(), clk);
  done.request_stop();
  return s;
}

base::Status PollUntil(Duration interval, const ConditionFunc& condition, std::stop_token stop,
                       clock::Clock& clk) {
  // A zero time-out leaves stop as the one thing that closes the source, so a timed-out status
  // from here means that stop was raised.
  return WaitFor(Poller(interval, Duration(0), clk), condition, std::move(stop));
}

}  // namespace unicorv::machinery::util::wait
