// The table every volume operation starts through: at most one operation
// per (volume, pod) key runs at a time, where an operation on the whole
// volume (empty pod) conflicts with every operation on that volume and two
// pods' operations on one volume do not conflict; with back-off on, a key
// whose operation failed may start again only after its wait (500 ms,
// doubling to 2 min 2 s). Each operation runs on a thread of its own; a
// refusal is a normal answer (IsAlreadyExists, IsExponentialBackoff).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "machinery/util/clock/clock.h"
#include "pkg/util/operationmap/exponentialbackoff/exponential_backoff.h"

namespace unicorv::pkg::volume::util::nestedpendingoperations {

namespace backoff = ::unicorv::pkg::util::operationmap::exponentialbackoff;

inline constexpr base::ErrorKind kErrAlreadyExists{base::Code::kAlreadyExists, "operation already executing"};
bool IsAlreadyExists(const base::Status& err);
using backoff::IsExponentialBackoff;

// "\"<volume>\"" or "\"<volume>\" (\"<pod>\")".
std::string OperationName(const std::string& volume, const std::string& pod);

class NestedPendingOperations {
 public:
  explicit NestedPendingOperations(bool exponential_backoff_on_error,
                                   const machinery::util::clock::PassiveClock& clk =
                                       machinery::util::clock::RealClock::Get());
  // Waits for the running operations (failed entries do not count).
  ~NestedPendingOperations();

  // Starts `op` on a new thread, or refuses: already running, or in back-off.
  base::Status Run(const std::string& volume, const std::string& pod, std::function<base::Status()> op);
  bool IsOperationPending(const std::string& volume, const std::string& pod) const;
  // Called once an operation has left the running set, so a loop that found
  // its key busy can look again; set before the first Run. It runs under the
  // table's lock and must not call back into the table.
  void OnComplete(std::function<void()> f) { on_complete_ = std::move(f); }
  // Blocks until the table is empty (a failed entry waiting out its
  // back-off stays until a later run of its key succeeds).
  void Wait();
  // Blocks until no operation runs (failed entries may stay).
  void WaitIdle();

 private:
  struct Operation {
    std::string volume, pod;
    bool pending = false;
    backoff::ExponentialBackoff exp_backoff;
  };
  // Index of the first entry the key conflicts with, or -1.
  int Find(const std::string& volume, const std::string& pod) const REQUIRES(mu_);
  // Index of the first entry of exactly this key, or -1 (no nesting rule).
  int GetOperation(const std::string& volume, const std::string& pod) const REQUIRES(mu_);
  // Removes the first entry of exactly this key: the last entry takes its
  // place.
  void DeleteOperation(const std::string& volume, const std::string& pod) REQUIRES(mu_);
  void Complete(uint64_t thread, const std::string& volume, const std::string& pod, const base::Status& err);
  // Joins the threads whose operations have completed (outside the lock:
  // what an operation leaves behind may call back into the table).
  void JoinFinished() EXCLUDES(mu_);

  const bool backoff_on_error_;
  const machinery::util::clock::PassiveClock& clk_;
  mutable base::Mutex mu_;
  base::CondVar cond_;
  std::vector<Operation> operations_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  // Every operation's thread, joined once its operation has completed.
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);
  uint64_t next_thread_ GUARDED_BY(mu_) = 0;
  std::function<void()> on_complete_;
};

}  // namespace unicorv::pkg::volume::util::nestedpendingoperations
