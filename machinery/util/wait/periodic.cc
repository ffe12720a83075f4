#include "machinery/util/wait/periodic.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/cores.h"
#include "base/log.h"
#include "base/mutex.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/wait.h"

namespace unicorv::machinery::util::wait {

struct Periodic::State : std::enable_shared_from_this<Periodic::State> {
  State(std::function<void()> f, Options o, clock::Clock& clk) : f(std::move(f)), o(o), clk(clk) {}

  // The timer's callback: under the clock's lock, so it only hands over.
  void Due() {
    std::shared_ptr<State> self = shared_from_this();
    // Refused only when a million runs wait: this one is dropped, the loop
    // with it, and nothing waits for it.
    if (!PeriodicPool().TrySubmit([self] { self->Run(); })) base::LogError("periodic run refused: too many queued");
  }

  void Arm(clock::Duration d) REQUIRES(mu) {
    if (!timer) {
      std::weak_ptr<State> weak = weak_from_this();
      timer = clk.AfterFunc(d, [weak] {
        if (auto s = weak.lock()) s->Due();
      });
      return;
    }
    timer->Reset(d);
  }

  clock::Duration Pause() const { return o.jitter > 0.0 ? Jitter(o.period, o.jitter) : o.period; }

  void Run() {
    base::MutexLock l(mu);
    if (running) {
      again = true;  // due while the last run runs: it starts right after
      return;
    }
    while (!stopped && !cancelled.load()) {
      running = true;
      runner = std::this_thread::get_id();
      clock::Duration pass = Pause();
      if (!o.sliding) Arm(pass);
      l.Unlock();
      runtime::HandleCrash(f);
      l.Lock();
      running = false;
      runner = {};
      if (stopped) break;
      if (o.sliding) Arm(pass);
      if (!again) break;
      again = false;
    }
    cv.NotifyAll();
  }

  void Stop() {
    std::unique_ptr<clock::Timer> t;
    {
      base::MutexLock l(mu);
      stopped = true;
      t = std::move(timer);
    }
    // Outside our lock: the timer's callback may be waiting on the clock's.
    if (t) t->Stop();
    base::MutexLock l(mu);
    if (runner == std::this_thread::get_id()) return;
    cv.Wait(l, [&]() REQUIRES(mu) { return !running; });
  }

  const std::function<void()> f;
  const Options o;
  clock::Clock& clk;
  base::Mutex mu;
  base::CondVar cv;
  std::unique_ptr<clock::Timer> timer GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  // The stop token's: set without our lock, since whoever requests the stop
  // may hold the clock's (a timer's callback), which Run holds ours around.
  std::atomic<bool> cancelled{false};
  bool running GUARDED_BY(mu) = false;
  bool again GUARDED_BY(mu) = false;
  std::thread::id runner GUARDED_BY(mu);
};

Periodic::Periodic(std::function<void()> f, Options o, clock::Clock& clk, std::stop_token stop)
    : st_(std::make_shared<State>(std::move(f), o, clk)) {
  if (stop.stop_possible()) {
    on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        stop, std::function<void()>([st = st_.get()] { st->cancelled = true; }));
  }
  if (o.now) {
    st_->Due();
    return;
  }
  base::MutexLock l(st_->mu);
  st_->Arm(st_->Pause());
}

Periodic::~Periodic() {
  on_stop_.reset();
  Stop();
}

void Periodic::Stop() { st_->Stop(); }

void AwaitStop(std::stop_token stop) {
  base::Mutex mu;
  base::CondVar cv;
  base::MutexLock l(mu);
  if (!stop.stop_possible()) {
    cv.Wait(l, [] { return false; });
  }
  (void)cv.Wait(l, stop, [] { return false; });
}

size_t PeriodicPoolBudget() { return std::max<size_t>(4, base::UsableCores()); }

base::WorkerPool& PeriodicPool() {
  // Kept for the process: a run may still end while statics are destroyed.
  static auto* pool = new base::WorkerPool(base::WorkerPool::Options{
      .keep = 0, .max_threads = PeriodicPoolBudget(), .max_queue = 1 << 20, .idle_exit = std::chrono::seconds(10)});
  return *pool;
}

}  // namespace unicorv::machinery::util::wait
