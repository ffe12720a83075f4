/*
 * Runs operations on threads of their own, refusing one whose volume and pod conflict with an
 * operation still running. Run records an entry and starts the thread, which ends in Complete;
 * that drops the entry or, after a failure with back-off enabled, keeps it to delay the next try.
 * The table, the running count and the thread lists are shared under one mutex, and waiters sleep
 * on its condition. Finished threads are joined later, by the next Run or the destructor.
 */
#include "pkg/volume/util/nestedpendingoperations/nested_pending_operations.h"

#include <fmt/format.h>

#include <exception>
#include <thread>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::volume::util::nestedpendingoperations {

bool IsAlreadyExists(const base::Status& err) { return base::Is(err, kErrAlreadyExists); }

std::string OperationName(const std::string& volume, const std::string& pod) {
  if (pod.empty()) return base::strings::Quote(volume);
  return fmt::format("{} ({})", base::strings::Quote(volume), base::strings::Quote(pod));
}

NestedPendingOperations::NestedPendingOperations(bool exponential_backoff_on_error,
                                                 const machinery::util::clock::PassiveClock& clk)
    : backoff_on_error_(exponential_backoff_on_error), clk_(clk) {}

NestedPendingOperations::~NestedPendingOperations() {
  {
    base::MutexLock l(mu_);
    // Once the count is zero, every started thread has put its id in the finished list, so the
    // join below reaches them all. The lock is released first because JoinFinished takes it
    // itself. A thread left joinable would terminate the process when destroyed.
    cond_.Wait(l, [&]() REQUIRES(mu_) { return running_ == 0; });
  }
  JoinFinished();
}

void NestedPendingOperations::JoinFinished() {
  std::vector<std::thread> done;
  {
    base::MutexLock l(mu_);
    std::vector<uint64_t> own;  // a finished operation's thread never joins itself
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      if (it->second.get_id() == std::this_thread::get_id()) {
        own.push_back(id);
        continue;
      }
      // Threads are moved out under the lock but joined after it is released, so a slow exit does
      // not hold up other callers.
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_ = std::move(own);
  }
  for (auto& t : done) t.join();
}

// Finds the first entry that conflicts, where an empty pod on either side matches any pod. With an
// entry for "v" and "p1", asking for "v" with "p1" or with no pod finds it, while "v" with "p2"
// does not. An empty volume conflicts with nothing. The caller holds the mutex.
int NestedPendingOperations::Find(const std::string& volume, const std::string& pod) const {
  if (volume.empty()) return -1;
  for (size_t i = 0; i < operations_.size(); ++i) {
    const auto& op = operations_[i];
    if (op.volume == volume && (op.pod.empty() || pod.empty() || op.pod == pod)) return static_cast<int>(i);
  }
  return -1;
}

// Unlike Find, this needs both parts equal, so a completion touches the entry of its own pair and
// not one that merely conflicts.
int NestedPendingOperations::GetOperation(const std::string& volume, const std::string& pod) const {
  for (size_t i = 0; i < operations_.size(); ++i) {
    if (operations_[i].volume == volume && operations_[i].pod == pod) return static_cast<int>(i);
  }
  return -1;
}

void NestedPendingOperations::DeleteOperation(const std::string& volume, const std::string& pod) {
  const int i = GetOperation(volume, pod);
  if (i < 0) return;
  // The last entry fills the gap, which avoids shifting the rest but changes the order, so indexes
  // taken earlier no longer hold.
  operations_[static_cast<size_t>(i)] = std::move(operations_.back());
  operations_.pop_back();
}

base::Status NestedPendingOperations::Run(const std::string& volume, const std::string& pod,
                                          std::function<base::Status()> op) {
  JoinFinished();
  base::MutexLock l(mu_);
  const std::string name = OperationName(volume, pod);
  const int i = Find(volume, pod);
  if (i >= 0) {
    // Any running conflicting entry refuses the start, also when a failed
    // entry comes first in the table: one operation per key at a time.
    for (const auto& e : operations_) {
      if (e.pending && e.volume == volume && (e.pod.empty() || pod.empty() || e.pod == pod)) {
        return base::Status(kErrAlreadyExists,
                            fmt::format("Failed to create operation with name {}. An operation with that name is "
                                        "already executing.",
                                        base::strings::Quote(name)));
      }
    }
    auto& entry = operations_[static_cast<size_t>(i)];
    // Asked before the entry is changed, so a refusal during back-off leaves its pair and its
    // delay as they were.
    if (auto st = entry.exp_backoff.SafeToRetry(name, clk_); !st.ok()) return st;
    entry.pending = true;
    entry.volume = volume;
    // The reused entry may have been found through an empty pod, so it takes this caller's pair;
    // Complete looks it up by exact match.
    entry.pod = pod;
  } else {
    operations_.push_back(Operation{volume, pod, true, {}});
  }
  // Counted before the thread starts, so a waiter cannot see zero while this operation is on its
  // way.
  ++running_;
  const uint64_t id = next_thread_++;
  // Its completion waits for the lock, so the thread is stored before it
  // can be counted as finished.
  threads_[id] = std::thread([this, id, volume, pod, op = std::move(op)] {
    base::Status err;
    // An exception leaving a thread's function would terminate the process. Turned into an error,
    // it also lets Complete run and lower the count.
    try {
      err = op();
    } catch (const std::exception& e) {
      err = base::Internal(fmt::format("operation {} raised: {}", OperationName(volume, pod), e.what()));
    } catch (...) {
      err = base::Internal(fmt::format("operation {} raised an unknown fault", OperationName(volume, pod)));
    }
    Complete(id, volume, pod, err);
  });
  return base::OkStatus();
}

void NestedPendingOperations::Complete(uint64_t thread, const std::string& volume, const std::string& pod,
                                       const base::Status& err) {
  {
    base::MutexLock l(mu_);
    --running_;
    finished_.push_back(thread);
    const std::string name = OperationName(volume, pod);
    // Success forgets the entry along with any earlier back-off. Without back-off a failure is
    // forgotten too, so the next Run may start at once.
    if (err.ok() || !backoff_on_error_) {
      DeleteOperation(volume, pod);
      if (!err.ok()) base::LogError("operation {} failed with: {}", name, err.message());
    } else if (const int i = GetOperation(volume, pod); i < 0) {
      base::LogError(
          "Operation {} completed. error: {}. exponentialBackOffOnError is enabled, but failed to get operation to "
          "update.",
          name, err.message());
    } else {
      auto& entry = operations_[static_cast<size_t>(i)];
      entry.exp_backoff.Update(err, clk_);
      // The entry stays in the table but no longer blocks as running; the next Run for it must
      // pass SafeToRetry.
      entry.pending = false;
      base::LogError("{}", entry.exp_backoff.GenerateNoRetriesPermittedMsg(name));
    }
    // Under the lock: the destructor may end the table as soon as it sees
    // no running operation.
    if (on_complete_) on_complete_();
    cond_.NotifyAll();
  }
}

bool NestedPendingOperations::IsOperationPending(const std::string& volume, const std::string& pod) const {
  base::MutexLock l(mu_);
  const int i = Find(volume, pod);
  // Finding an entry is not enough, as one kept after a failure is no longer pending.
  return i >= 0 && operations_[static_cast<size_t>(i)].pending;
}

void NestedPendingOperations::WaitIdle() {
  base::MutexLock l(mu_);
  // Waits for running operations only; failed entries kept for back-off do not hold it up.
  cond_.Wait(l, [&]() REQUIRES(mu_) { return running_ == 0; });
}

void NestedPendingOperations::Wait() {
  base::MutexLock l(mu_);
  // Waits for an empty table, so with back-off enabled a failed entry keeps it waiting until a
  // later run of that entry succeeds.
  cond_.Wait(l, [&]() REQUIRES(mu_) { return operations_.empty(); });
}

}  // namespace unicorv::pkg::volume::util::nestedpendingoperations
