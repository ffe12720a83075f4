#include "client/util/workqueue/parallelizer.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::client::util::workqueue {

namespace {

// Helper threads kept between calls, so a call costs no thread start (the
// scheduler runs several calls per pod). A task finding no idle helper gets
// a new one: nested calls never wait for a busy helper. Helpers beyond
// kMaxIdle end when they run out of work.
class HelperPool {
 public:
  // Queues `n` copies of `task`; helpers are woken after the lock is
  // released, so a woken helper does not block on it at once.
  void Submit(int n, const std::function<void()>& task) {
    int wake = 0, start = 0;
    {
      base::MutexLock l(mu_);
      for (int i = 0; i < n; i++) {
        tasks_.push_back(task);
        ++(idle_ >= static_cast<int>(tasks_.size()) ? wake : start);
      }
    }
    for (int i = 0; i < wake; i++) cv_.NotifyOne();
    for (int i = 0; i < start; i++) std::thread([this] { Work(); }).detach();
  }

 private:
  static constexpr int kMaxIdle = 64;

  void Work() {
    base::MutexLock l(mu_);
    for (;;) {
      if (tasks_.empty()) {
        if (idle_ >= kMaxIdle) return;
        ++idle_;
        cv_.Wait(l, [&]() REQUIRES(mu_) { return !tasks_.empty(); });
        --idle_;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      l.Unlock();
      task();
      l.Lock();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;
};

HelperPool& Pool() {
  static HelperPool* p = new HelperPool();  // lives for the process
  return *p;
}

struct Call {
  const DoWorkPieceFunc* task;
  int pieces;
  std::atomic<int> next{0};
  base::Mutex mu;
  base::CondVar cv;
  int done GUARDED_BY(mu) = 0;
  // The first panic that goes on past its report: it goes on from the
  // caller once every piece has returned, since the task lives in the
  // caller's frame.
  std::exception_ptr panic GUARDED_BY(mu);
};

}  // namespace

void Parallelize(int workers, int pieces, const DoWorkPieceFunc& task) {
  int threads = std::min(workers, pieces);
  if (threads <= 0) return;
  auto call = std::make_shared<Call>();
  call->task = &task;
  call->pieces = pieces;
  auto run = [](Call& c) {
    int ran = 0;
    std::exception_ptr panic;
    // `task` is only touched for a claimed piece, and the caller waits for
    // every claimed piece: a helper that starts late touches nothing. Each
    // piece runs under the crash guard, which reports a panic; one that
    // goes on is held, and the remaining pieces still run.
    for (int piece; (piece = c.next.fetch_add(1)) < c.pieces; ++ran) {
      try {
        machinery::util::runtime::HandleCrash([&] { (*c.task)(piece); });
      } catch (...) {
        if (!panic) panic = std::current_exception();
      }
    }
    if (ran == 0) return;
    base::MutexLock l(c.mu);
    c.done += ran;
    if (panic && !c.panic) c.panic = panic;
    if (c.done == c.pieces) c.cv.NotifyAll();
  };
  // The caller is one of the workers: it is running already, while a woken
  // helper may wait for a CPU on a busy machine, so small calls end without
  // waiting for any helper at all.
  if (threads > 1) Pool().Submit(threads - 1, [call, run] { run(*call); });
  run(*call);
  std::exception_ptr panic;
  {
    base::MutexLock l(call->mu);
    call->cv.Wait(l, [&]() REQUIRES(call->mu) { return call->done == call->pieces; });
    panic = call->panic;
  }
  if (panic) std::rethrow_exception(panic);
}

}  // namespace unicorv::client::util::workqueue
