// The requests a server's connections hand to its handler threads, in one
// line per caller (HandlerKey), served in turn: a task given to the pool
// runs whichever line's turn it is, one task of it, so a caller that queued
// thousands delays another's request by at most one task of each caller
// waiting, not by all it queued. One caller's tasks keep their order.
//
// Bounded as the pool's queue was (`max_queue` tasks waiting in all), and
// a caller waits with at most `per_key` (0: no bound of its own); of the
// rest the last part is only for a caller waiting with little
// (base::ShareBounds::Fair's small room), so ten callers filling their
// lines leave room for the others. Past a bound only that caller is
// refused. No thread of its own: each task is one of the pool's.
//
// Thread-safe. It must outlive the tasks it gave the pool (stop the pool
// first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/worker_pool.h"

namespace unicorv::base::http {

class HandlerLines {
 public:
  HandlerLines(base::WorkerPool& pool, size_t max_queue, size_t per_key);
  HandlerLines(const HandlerLines&) = delete;
  HandlerLines& operator=(const HandlerLines&) = delete;

  // Runs `fn` on a pool thread in `key`'s turn. False, and `fn` dropped,
  // when `key` waits with its share, the part of the queue it may fill is
  // full, or the pool refused.
  bool TrySubmit(std::string_view key, std::function<void()> fn) EXCLUDES(mu_);

  size_t queued() const EXCLUDES(mu_);
  size_t queued_by(std::string_view key) const EXCLUDES(mu_);

 private:
  struct Task {
    uint64_t id;
    std::function<void()> fn;
  };
  struct Line {
    std::deque<Task> tasks;
  };
  using Lines = std::map<std::string, Line, std::less<>>;

  bool RoomLocked(size_t waiting) const REQUIRES(mu_);
  // The next line's first task, taken off it; empty when none waits.
  std::function<void()> NextLocked() REQUIRES(mu_);
  void RunNext() EXCLUDES(mu_);

  base::WorkerPool& pool_;
  const size_t max_queue_, per_key_;
  size_t small_room_ = 0, small_holding_ = 0;
  mutable base::Mutex mu_;
  Lines lines_ GUARDED_BY(mu_);  // with tasks only
  std::deque<Lines::iterator> turns_ GUARDED_BY(mu_);  // each line once, the next first
  size_t queued_ GUARDED_BY(mu_) = 0;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  // Tasks waiting with no pool task to take them: a refused pool task's
  // own was taken by another. The next pool task that runs takes them too.
  size_t owed_ GUARDED_BY(mu_) = 0;
};

}  // namespace unicorv::base::http
