#include "pkg/controller/node/timed_workers.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "base/log.h"
#include "machinery/apis/meta/v1/time.h"

namespace unicorv::pkg::controller::node {

namespace {

struct Entry {
  std::optional<TimedWorker> worker;  // none: started at once, running or done
  std::unique_ptr<base::clock::Timer> timer;
  uint64_t gen = 0;
  int failures = 0;
};

// A time's text, "2017-06-01 12:00:00.5 +0000 UTC", in the local zone.
std::string Format(base::clock::Time t) {
  return machinery::apis::meta::v1::Time::Unix(
             0, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count())
      .String();
}

}  // namespace

struct TimedWorkerQueue::State : std::enable_shared_from_this<State> {
  WorkFunc work;
  base::clock::Clock* clock;
  RetryBackoff backoff;
  base::Mutex mu;
  std::map<std::string, Entry> workers GUARDED_BY(mu);
  uint64_t next_gen GUARDED_BY(mu) = 0;
  int running GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;

  // Set while the queue's pool takes work; its own lock, for timers call
  // back under the clock's lock, which AddWork takes under `mu`.
  base::Mutex post_mu;
  base::WorkerPool* pool GUARDED_BY(post_mu) = nullptr;

  // Posts not yet begun; not under `mu`, which a timer cannot take.
  std::atomic<int> posted{0};

  // Posts the run of generation `gen` of the key to the pool. The pool's
  // queue takes every post until it stops.
  void Post(const WorkArgs& args, uint64_t gen, int attempt) EXCLUDES(post_mu) {
    ++posted;
    base::MutexLock l(post_mu);
    if (pool && pool->TrySubmitHolding([self = shared_from_this(), args, gen, attempt] {
          self->RunPosted(args, gen, attempt);
        })) {
      return;
    }
    --posted;
  }

  // On a pool thread: runs the work unless it was cancelled or replaced
  // while it waited for its turn.
  void RunPosted(const WorkArgs& args, uint64_t gen, int attempt) {
    {
      base::MutexLock l(mu);
      auto it = workers.find(args.Key());
      bool live = !closed && it != workers.end() && it->second.gen == gen;
      if (live) ++running;  // before the post's count drops: Running() never dips
      --posted;
      if (!live) return;
    }
    Run(args, gen, attempt);
  }

  void Run(const WorkArgs& args, uint64_t gen, int attempt) {
    Error err;
    {
      // Its waits are on the API's work, never on this pool's.
      base::WorkerPool::WaitsOnOthers others;
      err = work(args, attempt);
    }
    // The bookkeeping below is under this same hold of the lock, so no one
    // sees the count drop before it is done.
    base::MutexLock l(mu);
    --running;
    auto key = args.Key();
    auto it = workers.find(key);
    if (!err) {
      if (it == workers.end()) {
        workers[key];  // cancelled while it ran: the done key comes back
      } else if (it->second.gen == gen) {
        it->second.worker.reset();
        it->second.timer.reset();
      }
      // Else cancelled and scheduled anew while this run went on: dropping
      // that timer would lose the new work for good.
      return;
    }
    // Cancelled or replaced meanwhile: nothing to re-arm.
    if (it == workers.end() || it->second.gen != gen || closed) return;
    Entry& e = it->second;
    e.failures = std::max(e.failures, attempt + 1);
    auto delay = backoff.initial;
    for (int i = 1; i < e.failures && delay < backoff.max; ++i) delay *= 2;
    delay = std::min(delay, backoff.max);
    UNICORV_V(2)("Work {} failed ({}), trying again in {}ms", key, err.Text(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    auto now = clock->Now();
    Arm(key, args, now, now + delay, e.failures);
  }

  // Arms the key's work under a new generation.
  void Arm(const std::string& key, const WorkArgs& args, base::clock::Time created, base::clock::Time fire,
           int attempt) REQUIRES(mu) {
    Entry& e = workers[key];
    e.gen = ++next_gen;
    auto delay = fire - created;
    if (delay <= base::clock::Duration::zero()) {
      e.worker.reset();
      e.timer.reset();
      Post(args, e.gen, attempt);
      return;
    }
    e.worker = TimedWorker{args, created, fire};
    std::weak_ptr<State> weak = shared_from_this();
    uint64_t gen = e.gen;
    // Timers call back under the clock's own lock: hand over to the pool
    // before taking ours.
    e.timer = clock->AfterFunc(delay, [weak, args, gen, attempt] {
      if (auto self = weak.lock()) self->Post(args, gen, attempt);
    });
  }
};

TimedWorkerQueue::TimedWorkerQueue(WorkFunc work, base::clock::Clock* clk, RetryBackoff backoff, size_t threads)
    : state_(std::make_shared<State>()),
      // A post is a scheduled work's, small beside the entry the map keeps
      // for it: the queue refuses none.
      pool_(base::WorkerPool::Options{.name = "timed-work",
                                      .max_threads = std::max<size_t>(threads, 1),
                                      .max_queue = std::numeric_limits<size_t>::max()}) {
  state_->work = std::move(work);
  state_->clock = clk ? clk : &base::clock::RealClock::Get();
  state_->backoff = backoff;
  base::MutexLock l(state_->post_mu);
  state_->pool = &pool_;
}

TimedWorkerQueue::~TimedWorkerQueue() {
  {
    base::MutexLock l(state_->mu);
    state_->closed = true;
    for (auto& [key, e] : state_->workers) {
      if (e.timer) e.timer->Stop();
    }
  }
  {
    base::MutexLock l(state_->post_mu);
    state_->pool = nullptr;
  }
  // Runs what is queued (each finds the queue closed) and joins the threads.
  pool_.Stop();
}

void TimedWorkerQueue::AddWork(const WorkArgs& args, base::clock::Time created_at, base::clock::Time fire_at) {
  auto key = args.Key();
  UNICORV_V(4)("Adding TimedWorkerQueue item {} at {} to be fired at {}", key, Format(created_at), Format(fire_at));
  base::MutexLock l(state_->mu);
  if (state_->closed) return;
  if (state_->workers.count(key)) {
    base::LogWarning("Trying to add already existing work for &{{NamespacedName:{}}}. Skipping.", key);
    return;
  }
  state_->Arm(key, args, created_at, fire_at, 0);
}

bool TimedWorkerQueue::CancelWork(const std::string& key) {
  base::MutexLock l(state_->mu);
  auto it = state_->workers.find(key);
  if (it == state_->workers.end()) return false;
  UNICORV_V(4)("Cancelling TimedWorkerQueue item {} at {}", key, Format(state_->clock->Now()));
  bool armed = it->second.worker.has_value();
  if (it->second.timer) it->second.timer->Stop();
  state_->workers.erase(it);
  return armed;
}

std::optional<TimedWorker> TimedWorkerQueue::GetWorkerUnsafe(const std::string& key) const {
  base::MutexLock l(state_->mu);
  auto it = state_->workers.find(key);
  if (it == state_->workers.end()) return std::nullopt;
  return it->second.worker;
}

int TimedWorkerQueue::Running() const {
  base::MutexLock l(state_->mu);
  return state_->running + state_->posted;
}

size_t TimedWorkerQueue::Threads() const { return pool_.threads(); }

}  // namespace unicorv::pkg::controller::node
