// The requests a server's connections hand to its handler threads, in one
// line per caller (HandlerKey), served in turn: a task given to the pool
// runs whichever line's turn it is, one task of it, so a caller that queued
// thousands delays another's request by at most one task of each caller
// waiting, not by all it queued. One caller's tasks keep their order.
//
// Bounded as the pool's queue was (`max_queue` tasks waiting in all), and
// a caller waits with at most `per_key` (0: no bound of its own). Callers
// the lines keep room for (`reserved`: administrators, the cluster's own
// components) are held to the whole alone; `reserve` of it is theirs only,
// and of the rest the last part is only for a caller waiting with little
// (base::ShareBounds::Fair's small room), so ten callers filling their
// lines leave room for the reserved ones and one more. Past a bound only
// that caller is refused. No thread of its own: each task is one of the
// pool's (a server's pool queues whatever its lines let in). Work a task
// leaves for later comes back into its caller's line (Again) whatever the
// bounds: its request was let in once, and refused now it would run
// nowhere but on a connection's loop.
//
// Thread-safe. It must outlive the tasks it gave the pool (stop the pool
// first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/conn_share.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/shares.h"
#include "base/thread_annotations.h"
#include "base/worker_pool.h"

namespace unicorv::base::http {

class HandlerLines {
 public:
  struct Bounds {
    size_t max_queue = 0;  // 0: none
    size_t per_key = 0;    // 0: none
    size_t reserve = 0;    // of max_queue
  };
  // `reserved`: whether a request's caller is one the lines keep room for,
  // as its connection and header show it (null: none is). `known`: the
  // bearer tokens that are callers of their own (HandlerKey); null: every
  // token is. A reserved caller's token is its own caller however new.
  HandlerLines(base::WorkerPool& pool, Bounds b,
               std::function<bool(const ConnInfo&, const bh::fields&)> reserved = nullptr,
               std::shared_ptr<const KnownTokens> known = nullptr);
  HandlerLines(const HandlerLines&) = delete;
  HandlerLines& operator=(const HandlerLines&) = delete;

  // Runs `fn` on a pool thread in `key`'s turn. False, and `fn` dropped,
  // when `key` waits with its share, the part of the queue it may fill is
  // full, or the pool stopped.
  bool TrySubmit(std::string_view key, bool reserved, std::function<void()> fn) EXCLUDES(mu_);

  // TrySubmit for the caller of the request whose connection and header
  // these are (HandlerKey).
  bool TrySubmitFor(const ConnInfo& conn, const bh::fields& head, std::function<void()> fn) EXCLUDES(mu_);

  // The caller whose task this thread runs (lines null off the lines'
  // tasks): work the task leaves for later (an answer made later) goes in
  // the same line, by Again.
  struct Caller {
    HandlerLines* lines = nullptr;
    std::string key;
    bool reserved = false;
  };
  static Caller Current();
  // `fn` in `c`'s line, in its turn, past every bound: what waits there so
  // counts in `c`'s own share (its next requests wait for it) but takes no
  // room of the others'. False when `c` names none, or the pool stopped.
  static bool Again(const Caller& c, std::function<void()> fn);

  // Tasks waiting, those handed back by Again aside.
  size_t queued() const EXCLUDES(mu_);
  size_t queued_by(std::string_view key) const EXCLUDES(mu_);

 private:
  struct Task {
    uint64_t id;
    bool reserved;
    bool handed_back;  // by Again: not in queued_
    std::function<void()> fn;
  };
  struct Line {
    std::deque<Task> tasks;
  };
  using Lines = std::map<std::string, Line, std::less<>>;

  bool Put(std::string_view key, bool reserved, bool handed_back, std::function<void()> fn) EXCLUDES(mu_);
  bool RoomLocked(bool reserved, size_t waiting) const REQUIRES(mu_);
  // The next line's first task, taken off it, and its caller; an empty
  // task when none waits.
  std::function<void()> NextLocked(Caller& caller) REQUIRES(mu_);
  void RunNext() EXCLUDES(mu_);

  base::WorkerPool& pool_;
  const base::ShareBounds b_;
  const std::function<bool(const ConnInfo&, const bh::fields&)> reserved_;
  const std::shared_ptr<const KnownTokens> known_;
  mutable base::Mutex mu_;
  Lines lines_ GUARDED_BY(mu_);  // with tasks only
  std::deque<Lines::iterator> turns_ GUARDED_BY(mu_);  // each line once, the next first
  size_t queued_ GUARDED_BY(mu_) = 0;
  size_t handed_back_ GUARDED_BY(mu_) = 0;  // waiting, by Again
  size_t reserved_queued_ GUARDED_BY(mu_) = 0;  // of queued_, reserved callers' tasks
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  // Tasks waiting with no pool task to take them: a refused pool task's
  // own (the pool stopping) was taken by another. The next pool task that
  // runs takes them too.
  size_t owed_ GUARDED_BY(mu_) = 0;
};

}  // namespace unicorv::base::http
