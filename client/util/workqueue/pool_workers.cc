#include "client/util/workqueue/pool_workers.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/serial_turns.h"
#include "base/stop.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::client::util::workqueue {

// Counts the workers still running; Wait returns once none is.
class PoolWorkers::Running {
 public:
  explicit Running(int n) : n_(n) {}
  void Ended() {
    base::MutexLock l(mu_);
    if (--n_ == 0) cv_.NotifyAll();
  }
  void Wait() {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return n_ == 0; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int n_ GUARDED_BY(mu_);
};

namespace {

// One worker of a loop: waits on its queue without a thread, runs one step
// on the pool when the queue has a key for it, and waits again. It ends once
// a step returns false with the queue shut down. A key the queue has for it
// at once when a step ends is stepped on the same thread, up to
// kStepsInARow, without waking another one for it.
class Worker : public std::enable_shared_from_this<Worker> {
 public:
  Worker(WorkerLoop loop, std::stop_token stop, std::shared_ptr<PoolWorkers::Running> running)
      : loop_(std::move(loop)), stop_(std::move(stop)), running_(std::move(running)) {
    if (loop_.in_delivery_turns) {
      turns_ = std::make_unique<base::SerialTurns>([this] {
        Step();
        return false;
      });
    }
  }

  void Wait() {
    loop_.queue->NotifyWhenReady([self = shared_from_this()] { self->Submit(); });
  }

 private:
  void Submit() {
    if (in_a_row == this) {
      again = true;  // the step that asked runs it, on its own thread
      return;
    }
    // One wake-up a key: a turn runs one step (and those the queue has
    // at once after it), as a pool task does.
    if (turns_) return turns_->Wake();
    OnPool([self = shared_from_this()] { self->Step(); });
  }

  static void OnPool(std::function<void()> fn) {
    if (WorkerStepPool().TrySubmit(fn)) return;
    // Not expected: the pool's queue holds far more than every worker at once.
    base::LogError("the controllers' worker pool refused a step; it runs on a thread of its own");
    std::thread(std::move(fn)).detach();
  }

  void Step() {
    for (int n = 1;; ++n) {
      loop_.queue->BeginTurn();
      // A step that throws is reported as a crash; the worker then starts
      // again as one that returned does.
      bool more = false;
      machinery::util::runtime::HandleCrash([&] { more = loop_.step(); });
      loop_.queue->EndTurn();
      if (!more) break;
      if (n == kStepsInARow) return Wait();
      // The queue calls back at once when it has a key for this worker now,
      // else later from whoever adds one (whose call then submits a step).
      again = false;
      in_a_row = this;
      Wait();
      in_a_row = nullptr;
      if (!again) return;
    }
    if (loop_.queue->ShuttingDown()) return running_->Ended();
    // A step that gave up with the queue still open is started again a
    // second later; only such a worker holds its thread while it waits
    // (a pool thread: a delivery thread never waits so).
    if (turns_) return OnPool([self = shared_from_this()] { self->PauseThenWait(); });
    PauseThenWait();
  }

  void PauseThenWait() {
    base::SleepFor(stop_, std::chrono::seconds(1));
    Wait();
  }

  static constexpr int kStepsInARow = 16;
  // The worker whose step asks for its next key on this thread, and whether
  // the queue answered at once.
  static thread_local const Worker* in_a_row;
  static thread_local bool again;

  const WorkerLoop loop_;
  const std::stop_token stop_;
  const std::shared_ptr<PoolWorkers::Running> running_;
  std::unique_ptr<base::SerialTurns> turns_;  // the steps' turns, if not on the pool; goes first
};

thread_local const Worker* Worker::in_a_row = nullptr;
thread_local bool Worker::again = false;

}  // namespace

PoolWorkers::PoolWorkers(const std::vector<WorkerLoop>& loops, int workers, std::stop_token stop)
    : running_(std::make_shared<Running>(workers * static_cast<int>(loops.size()))) {
  for (int i = 0; i < workers; ++i) {
    for (const auto& loop : loops) {
      auto w = std::make_shared<Worker>(loop, stop, running_);
      if (loop.in_delivery_turns) kept_.push_back(w);
      w->Wait();
    }
  }
}

PoolWorkers::~PoolWorkers() { Wait(); }

void PoolWorkers::Wait() { running_->Wait(); }

base::WorkerPool& WorkerStepPool() {
  static base::ProcessPool pool({.name = "worker-steps", .max_threads = 64});
  return pool.Get();
}

}  // namespace unicorv::client::util::workqueue
