// Work that runs on the kill pool (container::KillPool), never twice at once for one key (pod
// kills, pod cgroup removals), and the bounded queue through
// which the sync loop hands running pods to the killer without ever
// waiting: a full queue refuses, and the next housekeeping pass offers the
// pod again.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include "base/mutex.h"
#include "base/status.h"
#include "base/worker_pool.h"
#include "pkg/corvlet/container/pools.h"
#include "pkg/corvlet/container/runtime.h"
#include "base/serial_turns.h"

namespace unicorv::pkg::corvlet::podworkers {

class KeyedRunner {
 public:
  // REQUIRES: pool outlives this object.
  explicit KeyedRunner(base::WorkerPool& pool = container::KillPool()) : pool_(pool) {}
  // Waits for all the work it started.
  ~KeyedRunner();
  // Queues `fn` on the pool unless work for `key` is queued or runs; false
  // then, or when the pool's queue is full.
  bool Start(const std::string& key, std::function<void()> fn);
  bool Running(const std::string& key);

 private:
  base::WorkerPool& pool_;
  base::Mutex mu_;
  base::CondVar done_;
  std::set<std::string> running_ GUARDED_BY(mu_);
};

class PodKiller {
 public:
  using KillFn = std::function<base::Status(const container::PodPair&)>;
  static constexpr size_t kQueueSize = 50;
  explicit PodKiller(KillFn kill) : kill_(std::move(kill)) {}

  // False when the queue is full; never waits.
  bool TrySend(container::PodPair pair);
  // Drains the queue from now until `stop` (or the destructor) on the
  // periodic pool, without a thread while it is empty: each kill on the
  // kill pool, one kill per UID at a time. Once.
  void Start(std::stop_token stop);
  // Start, and waits for `stop`.
  void Run(std::stop_token stop);

 private:
  void Kill(container::PodPair pair);

  KillFn kill_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<container::PodPair> queue_ GUARDED_BY(mu_);
  KeyedRunner runner_;
  std::unique_ptr<base::SerialTurns> turns_;  // last: its turn uses the above
};

}  // namespace unicorv::pkg::corvlet::podworkers
