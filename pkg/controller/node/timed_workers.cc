#include "pkg/controller/node/timed_workers.h"

#include <algorithm>
#include <thread>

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
  base::CondVar idle;
  std::map<std::string, Entry> workers GUARDED_BY(mu);
  uint64_t next_gen GUARDED_BY(mu) = 0;
  int running GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;

  // Starts the run of generation `gen` of the key on a thread of its own.
  void Start(const WorkArgs& args, uint64_t gen, int attempt) REQUIRES(mu) {
    ++running;
    std::thread([self = shared_from_this(), args, gen, attempt] { self->Run(args, gen, attempt); }).detach();
  }

  void Run(const WorkArgs& args, uint64_t gen, int attempt) {
    Error err = work(args, attempt);
    // The bookkeeping below is under this same hold of the lock, so no one
    // sees the count drop before it is done.
    base::MutexLock l(mu);
    --running;
    idle.NotifyAll();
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
      Start(args, e.gen, attempt);
      return;
    }
    e.worker = TimedWorker{args, created, fire};
    std::weak_ptr<State> weak = shared_from_this();
    uint64_t gen = e.gen;
    // Timers call back under the clock's own lock: hand over to a thread
    // before taking ours.
    e.timer = clock->AfterFunc(delay, [weak, key, args, gen, attempt] {
      std::thread([weak, key, args, gen, attempt] {
        auto self = weak.lock();
        if (!self) return;
        {
          base::MutexLock l(self->mu);
          auto it = self->workers.find(key);
          if (self->closed || it == self->workers.end() || it->second.gen != gen) return;
          ++self->running;
        }
        self->Run(args, gen, attempt);
      }).detach();
    });
  }
};

TimedWorkerQueue::TimedWorkerQueue(WorkFunc work, base::clock::Clock* clk, RetryBackoff backoff)
    : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
  state_->clock = clk ? clk : &base::clock::RealClock::Get();
  state_->backoff = backoff;
}

TimedWorkerQueue::~TimedWorkerQueue() {
  base::MutexLock l(state_->mu);
  state_->closed = true;
  for (auto& [key, e] : state_->workers) {
    if (e.timer) e.timer->Stop();
  }
  while (state_->running > 0) state_->idle.Wait(l);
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
  return state_->running;
}

}  // namespace unicorv::pkg::controller::node
