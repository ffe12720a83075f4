#include "base/periodic.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "base/cores.h"
#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::base {

struct Periodic::State : std::enable_shared_from_this<Periodic::State> {
  State(Run f, Options o)
      : f(std::move(f)),
        period(o.period),
        pause(std::move(o.pause)),
        sliding(o.sliding),
        clock(o.clock ? *o.clock : clock::RealClock::Get()),
        pool(o.pool ? *o.pool : LoopPool()) {}

  // The timer's callback: under the clock's lock, so it only hands over.
  void Due() {
    std::shared_ptr<State> self = shared_from_this();
    // Refused only when a million runs wait: this one is dropped, the loop
    // with it, and nothing waits for it.
    if (!pool.TrySubmit([self] { self->Loop(); })) LogError("periodic run refused: too many queued");
  }

  void Arm(clock::Duration d) REQUIRES(mu) {
    if (d == clock::Duration::max()) {  // until a Wake
      if (timer && armed.exchange(false)) timer->Stop();
      return;
    }
    armed = true;
    if (!timer) {
      std::weak_ptr<State> weak = weak_from_this();
      timer = clock.AfterFunc(d, [weak] {
        if (auto s = weak.lock()) {
          s->armed = false;
          s->Due();
        }
      });
      return;
    }
    timer->Reset(d);
  }

  clock::Duration Next() REQUIRES(mu) { return pause ? pause() : period; }

  void Loop() {
    MutexLock l(mu);
    if (running) {
      again = true;  // due during the run: the next one follows it
      return;
    }
    while (!stopped && !cancelled.load()) {
      running = true;
      runner = std::this_thread::get_id();
      if (!sliding) Arm(Next());
      l.Unlock();
      const bool go_on = f(stop.get_token());
      l.Lock();
      running = false;
      runner = {};
      if (!go_on) stopped = true;
      if (stopped) break;
      if (sliding) Arm(Next());
      if (!again) break;
      again = false;
    }
    cv.NotifyAll();
  }

  void Wake() {
    {
      MutexLock l(mu);
      if (stopped) return;
      if (running) {
        again = true;
        return;
      }
      if (armed) {
        // A timer that already fired has handed its run over: that one comes.
        if (!timer->Stop()) return;
        armed = false;
      }
    }
    Due();
  }

  void Stop() {
    stop.request_stop();
    std::unique_ptr<clock::Timer> t;
    {
      MutexLock l(mu);
      stopped = true;
      t = std::move(timer);
    }
    // Outside our lock: the timer's callback may be waiting on the clock's.
    if (t) t->Stop();
    MutexLock l(mu);
    if (runner == std::this_thread::get_id()) return;
    cv.Wait(l, [&]() REQUIRES(mu) { return !running; });
  }

  const Run f;
  const clock::Duration period;
  const std::function<clock::Duration()> pause;
  const bool sliding;
  clock::Clock& clock;
  WorkerPool& pool;
  std::stop_source stop;
  Mutex mu;
  CondVar cv;
  std::unique_ptr<clock::Timer> timer GUARDED_BY(mu);
  // A pause's timer is set: written under mu, cleared by its callback
  // (under the clock's lock, which never waits for mu).
  std::atomic<bool> armed{false};
  // Options::stop's: set without our lock, since whoever requests that stop
  // may hold the clock's (a timer's callback), which Loop holds ours around.
  std::atomic<bool> cancelled{false};
  bool stopped GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
  bool again GUARDED_BY(mu) = false;
  std::thread::id runner GUARDED_BY(mu);
};

Periodic::Periodic(Run f, Options o) : st_(std::make_shared<State>(std::move(f), o)) {
  if (o.stop.stop_possible()) {
    on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        o.stop, std::function<void()>([st = st_.get()] { st->cancelled = true; }));
  }
  if (o.now) {
    st_->Due();
    return;
  }
  MutexLock l(st_->mu);
  st_->Arm(o.first > clock::Duration(0) ? o.first : o.period);
}

Periodic::~Periodic() {
  on_stop_.reset();
  Stop();
}

void Periodic::Wake() { st_->Wake(); }

void Periodic::Stop() { st_->Stop(); }

size_t LoopPoolBudget() { return std::max<size_t>(4, UsableCores()); }

WorkerPool& LoopPool() {
  static ProcessPool pool({.name = "loops", .max_threads = LoopPoolBudget()});
  return pool.Get();
}

}  // namespace unicorv::base
