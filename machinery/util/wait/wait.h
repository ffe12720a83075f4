// Periodic loops, polling and exponential back-off.
//
// Stop signals are std::stop_token: raised once by request_stop() and raised
// for good afterwards. ForeverStop() is a token that nobody can raise. Every
// loop blocks its caller; run it on a thread of your own for the background.
// The condition of a poll always runs on the caller's thread; each poll runs
// one extra thread, the tick task, which ends when the poll's wait is over.
//
// Every operation takes its time source as the last argument (the real clock
// by default) so that tests can drive time with a FakeClock.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/executor.h"
#include "base/mutex.h"
#include "base/status.h"
#include "machinery/util/clock/clock.h"

namespace unicorv::machinery::util::wait {

using clock::Duration;

// A token that is never raised.
std::stop_token ForeverStop();

// "timed out waiting for the condition": what every poll, wait and back-off
// gives when it gives up. Recognise it with IsConditionTimedOut.
inline constexpr base::ErrorKind kErrConditionTimedOut{base::Code::kDeadlineExceeded,
    "timed out waiting for the condition"};
inline const base::Status& ErrConditionTimedOut() { return base::Sentinel<kErrConditionTimedOut>(); }
bool IsConditionTimedOut(const base::Status& s);

// The awaited state: done means it holds; a non-OK status ends the wait with
// that status (also when done is true).
struct ConditionResult {
  bool done = false;
  base::Status err;
};
using ConditionFunc = std::function<ConditionResult()>;

// Unbuffered stream of empty notifications: a notification reaches only a
// consumer already blocked in Take; closing wakes every taker for good.
class TickSource {
 public:
  TickSource() = default;
  TickSource(const TickSource&) = delete;
  TickSource& operator=(const TickSource&) = delete;
  virtual ~TickSource();

  // Blocks for a notification (true) or the close of the source (false).
  bool Take();
  // Hands one notification to a waiting consumer; dropped when none waits.
  void Offer();
  void Close();
  // Whether a consumer is blocked in Take right now.
  bool ConsumerWaitingForTest();

 protected:
  base::Mutex mu_;
  base::CondVar cv_;
  int waiting_ GUARDED_BY(mu_) = 0;
  bool pending_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Given a stop signal, starts the wait it models and returns its ticks; the
// source closes when the wait is over.
using WaitFunc = std::function<std::shared_ptr<TickSource>(std::stop_token done)>;

// Runs f every period (measured from the end of each run) for ever.
[[noreturn]] void Forever(const std::function<void()>& f, Duration period,
                          clock::Clock& clk = clock::RealClock::Get());
void Until(const std::function<void()>& f, Duration period, std::stop_token stop,
           clock::Clock& clk = clock::RealClock::Get());
// The period runs from the start of each run.
void NonSlidingUntil(const std::function<void()>& f, Duration period, std::stop_token stop,
                     clock::Clock& clk = clock::RealClock::Get());
// Runs f under the crash guard until stop; with jitter_factor > 0 each pause
// is Jitter(period, jitter_factor), drawn afresh; with sliding the pause runs
// from the end of f, without it from the start.
void JitterUntil(const std::function<void()>& f, Duration period, double jitter_factor, bool sliding,
                 std::stop_token stop, clock::Clock& clk = clock::RealClock::Get());

// The loop timer of JitterUntil: made for d when there is none, else
// stopped, drained of an expiry the loop has not taken (unless saw_timeout),
// and re-armed for d.
void ResetOrReuseTimer(std::unique_ptr<clock::Timer>& timer, Duration d, bool saw_timeout, clock::Clock& clk);

// d plus a uniform random part of up to max_factor * d (max_factor <= 0
// counts as 1.0): a value in [d, d + max_factor * d).
Duration Jitter(Duration d, double max_factor);

struct Backoff {
  Duration duration{0};  // the first pause
  double factor = 0;     // each pause is the previous one times this
  double jitter = 0;     // when > 0, each pause is jittered by this factor
  int steps = 0;         // the most condition checks
};

// Checks the condition at once and then after each pause, at most steps times.
base::Status ExponentialBackoff(Backoff backoff, const ConditionFunc& condition,
                                clock::Clock& clk = clock::RealClock::Get());
// ExponentialBackoff without a thread waiting through its pauses: the first
// check runs on this thread, each later one on `then`, posted there by a
// timer of `clk` once its pause passed; `done` gets what ExponentialBackoff
// returns, where the last check ran. REQUIRES: `clk` outlives the back-off.
void ExponentialBackoffLater(Backoff backoff, ConditionFunc condition, clock::Clock& clk,
                             std::shared_ptr<base::Executor> then, std::function<void(base::Status)> done);

// Checks every interval (first check one interval after the call) until done,
// an error, or the time-out (0: none) has passed.
base::Status Poll(Duration interval, Duration timeout, const ConditionFunc& condition,
                  clock::Clock& clk = clock::RealClock::Get());
// As Poll, with one check at once before the ticks start.
base::Status PollImmediate(Duration interval, Duration timeout, const ConditionFunc& condition,
                           clock::Clock& clk = clock::RealClock::Get());
base::Status PollInfinite(Duration interval, const ConditionFunc& condition,
                          clock::Clock& clk = clock::RealClock::Get());
// Polls until done, an error, or stop; after stop the condition is checked
// once more.
base::Status PollUntil(Duration interval, const ConditionFunc& condition, std::stop_token stop,
                       clock::Clock& clk = clock::RealClock::Get());

// Checks the condition at every tick of wait(done) and once more after the
// source closed; ErrConditionTimedOut when it never held.
base::Status WaitFor(const WaitFunc& wait, const ConditionFunc& condition, std::stop_token done);

// The WaitFunc of the polls: ticks every interval, closes after timeout (0:
// never) or when done is raised. REQUIRES: interval > 0.
WaitFunc Poller(Duration interval, Duration timeout, clock::Clock& clk = clock::RealClock::Get());

}  // namespace unicorv::machinery::util::wait
