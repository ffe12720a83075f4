#include "hoard/pkg/wait/periodic.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::hoard::pkg::wait {

struct Periodic::State : std::enable_shared_from_this<Periodic::State> {
  State(Run f, Options o)
      : f(std::move(f)),
        period(o.period),
        pause(std::move(o.pause)),
        clock(o.clock ? *o.clock : base::clock::RealClock::Get()),
        pool(o.pool ? *o.pool : PeriodicPool()) {}

  // The timer's callback: under the clock's lock, so it only hands over.
  void Due() {
    std::shared_ptr<State> self = shared_from_this();
    // Refused only when a million runs wait: this one is dropped, the loop
    // with it.
    if (!pool.TrySubmit([self] { self->Loop(); })) base::LogError("periodic run refused: too many queued");
  }

  void Arm(base::clock::Duration d) REQUIRES(mu) {
    if (d == base::clock::Duration::max()) {  // until a Wake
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

  void Loop() {
    base::MutexLock l(mu);
    if (running) {
      again = true;  // a wake during the run: the next one follows it
      return;
    }
    while (!stopped) {
      running = true;
      runner = std::this_thread::get_id();
      l.Unlock();
      const bool go_on = f(stop.get_token());
      l.Lock();
      running = false;
      runner = {};
      if (!go_on) stopped = true;
      if (stopped) break;
      Arm(pause ? pause() : period);
      if (!again) break;
      again = false;
    }
    cv.NotifyAll();
  }

  void Wake() {
    {
      base::MutexLock l(mu);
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
    std::unique_ptr<base::clock::Timer> t;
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

  const Run f;
  const base::clock::Duration period;
  const std::function<base::clock::Duration()> pause;
  base::clock::Clock& clock;
  base::WorkerPool& pool;
  std::stop_source stop;
  base::Mutex mu;
  base::CondVar cv;
  std::unique_ptr<base::clock::Timer> timer GUARDED_BY(mu);
  // A pause's timer is set: written under mu, cleared by its callback
  // (under the clock's lock, which never waits for mu).
  std::atomic<bool> armed{false};
  bool stopped GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
  bool again GUARDED_BY(mu) = false;
  std::thread::id runner GUARDED_BY(mu);
};

Periodic::Periodic(Run f, Options o) : st_(std::make_shared<State>(std::move(f), o)) {
  if (o.now) {
    st_->Due();
    return;
  }
  base::MutexLock l(st_->mu);
  st_->Arm(o.period);  // the first pause is the period, whatever `pause` says
}

Periodic::~Periodic() { Stop(); }

void Periodic::Wake() { st_->Wake(); }

void Periodic::Stop() { st_->Stop(); }

size_t PeriodicPoolBudget() { return 2; }

namespace {
std::atomic<base::WorkerPool*> periodic_pool{nullptr};
std::atomic<base::WorkerPool*> given_pool{nullptr};  // UsePeriodicPool's
}  // namespace

void UsePeriodicPool(base::WorkerPool& pool) { given_pool.store(&pool, std::memory_order_release); }

base::WorkerPool& PeriodicPool() {
  // Kept for the process: a run may still end while statics are destroyed.
  // A child forked without exec (the store's crash tests) has none of the
  // parent's pool threads: the fork forgets the pool and the child's first
  // use makes its own. The fork handler only stores (see
  // schedule::SchedulerPool).
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, [] {
      periodic_pool.store(nullptr, std::memory_order_relaxed);
      given_pool.store(nullptr, std::memory_order_relaxed);
    });
  });
  if (base::WorkerPool* given = given_pool.load(std::memory_order_acquire)) return *given;
  base::WorkerPool* pool = periodic_pool.load(std::memory_order_acquire);
  while (!pool) {
    auto* made = new base::WorkerPool(base::WorkerPool::Options{
        .keep = 0, .max_threads = PeriodicPoolBudget(), .max_queue = 1 << 20, .idle_exit = std::chrono::seconds(10)});
    if (periodic_pool.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread's came first
  }
  return *pool;
}

}  // namespace unicorv::hoard::pkg::wait
