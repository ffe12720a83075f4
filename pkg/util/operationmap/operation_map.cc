/*
 * Holds one map entry per name that is running or backing off, and one worker thread per accepted
 * Run. Run checks and marks the entry under mu_, then starts a thread that calls the operation and
 * hands its status to Complete, which erases the entry or leaves it backing off and wakes the
 * waiters. Finished threads are joined by a later Run or by the destructor.
 */
#include "pkg/util/operationmap/operation_map.h"

#include <fmt/format.h>

#include <atomic>
#include <list>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::pkg::util::operationmap {
namespace {

using exponentialbackoff::ExponentialBackoff;
using machinery::util::validation::field::Quote;

constexpr std::string_view kAlreadyExistsTail = ". An operation with that name is already executing.";
// What IsAlreadyExists recognises; the message names the operation.
constexpr base::ErrorKind kErrAlreadyExecuting{base::Code::kAlreadyExists, "operation already executing"};

// An entry with pending false exists only after a failure with back-off on; in the other cases
// Complete erases the entry.
struct Operation {
  bool pending = false;
  ExponentialBackoff backoff;
};

class OperationMapImpl final : public OperationMap {
 public:
  // The clock is kept by reference and must outlive the map.
  OperationMapImpl(bool backoff_on_error, const machinery::util::clock::PassiveClock& clk)
      : backoff_on_error_(backoff_on_error), clock_(clk) {}
  // The operation threads use this map until they return: every one is
  // joined before the members go.
  ~OperationMapImpl() override {
    // Waits for pending runs only, since Wait would hang on a name left backing off. The joins
    // below are still needed: this can return before the last thread has called NotifyAll on
    // cond_.
    WaitForCompletion();
    std::list<Worker> all;
    {
      base::MutexLock lock(workers_mu_);
      all.swap(workers_);
    }
    for (Worker& w : all) w.thread.join();
  }

  bool IsOperationPending(std::string_view name) override {
    base::ReaderLock lock(mu_);
    auto it = operations_.find(name);
    return it != operations_.end() && it->second.pending;
  }

  base::Status Run(std::string_view name, std::function<base::Status()> op) override {
    // One exclusive lock covers both the check and the marking, so of two simultaneous calls with
    // one name just one starts. The new thread's Complete also has to wait until Run lets go of
    // mu_.
    base::WriterLock lock(mu_);
    auto it = operations_.find(name);
    if (it != operations_.end()) {
      if (it->second.pending) {
        return base::Status(kErrAlreadyExecuting,
                            fmt::format("Failed to create operation with name {}{}", Quote(name), kAlreadyExistsTail));
      }
      UNICORV_RETURN_IF_ERROR(it->second.backoff.SafeToRetry(name, clock_));
    } else {
      it = operations_.emplace(std::string(name), Operation{}).first;
    }
    it->second.pending = true;
    base::MutexLock workers(workers_mu_);
    ReapFinished();
    Worker& w = workers_.emplace_back();
    // A list never moves its elements, so this pointer stays valid until the worker is erased,
    // which comes after its join.
    std::atomic<bool>* done = &w.done;
    w.thread = std::thread([this, done, name = std::string(name), op = std::move(op)]() mutable {
      base::Status err;
      machinery::util::runtime::RecoverFromPanic(&err, [&] { err = op(); });
      op = nullptr;  // what the operation holds goes before the map may
      machinery::util::runtime::HandleCrash([&] { Complete(name, err); });
      done->store(true);
    });
    return base::OkStatus();
  }

  void Wait() override {
    base::WriterLock lock(mu_);
    // With back-off on, a failed name holds this up until a later Run of it succeeds.
    cond_.Wait(lock, [&]() REQUIRES(mu_) { return operations_.empty(); });
  }

  void WaitForCompletion() override {
    base::WriterLock lock(mu_);
    cond_.Wait(lock, [&]() REQUIRES(mu_) {
      for (const auto& [_, op] : operations_)
        if (op.pending) return false;
      return true;
    });
  }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Joins the threads whose operations have returned (their last step is
  // setting done, so the join is short).
  void ReapFinished() REQUIRES(workers_mu_) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      // An operation that calls Run on its own map still has done false here, so its thread never
      // joins itself.
      if (!it->done.load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers_.erase(it);
    }
  }

  void Complete(const std::string& name, const base::Status& err) {
    {
      base::WriterLock lock(mu_);
      auto it = operations_.find(name);
      if (!err.ok() && backoff_on_error_) {
        // The entry keeps its record through reruns, so failures in a row double the wait; a
        // success erases it, and the next failure starts at 500 ms again.
        it->second.backoff.Update(err, clock_);
        it->second.pending = false;
        base::LogError("{}", it->second.backoff.GenerateNoRetriesPermittedMsg(name));
      } else {
        operations_.erase(it);
        if (!err.ok()) base::LogError("operation for {} failed with: {}", Quote(name), err.message());
      }
    }
    // Every waiter re-tests its condition; waking all is what lets Wait and
    // WaitForCompletion share one condition without missing a wake-up.
    cond_.NotifyAll();
  }

  const bool backoff_on_error_;
  const machinery::util::clock::PassiveClock& clock_;
  base::SharedMutex mu_;
  base::CondVar cond_;
  std::map<std::string, Operation, std::less<>> operations_ GUARDED_BY(mu_);
  // Ordered after mu_: Run holds mu_ while it takes workers_mu_.
  base::Mutex workers_mu_;
  std::list<Worker> workers_ GUARDED_BY(workers_mu_);
};

}  // namespace

std::unique_ptr<OperationMap> NewOperationMap(bool exponential_backoff_on_error,
                                              const machinery::util::clock::PassiveClock& clk) {
  return std::make_unique<OperationMapImpl>(exponential_backoff_on_error, clk);
}

bool IsAlreadyExists(const base::Status& err) { return base::Is(err, kErrAlreadyExecuting); }

}  // namespace unicorv::pkg::util::operationmap
