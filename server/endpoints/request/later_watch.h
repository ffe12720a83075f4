// LaterWatch: the deadlines of answers made after their handler returned
// (a write waiting for the store), watched by one timer of the real clock
// for all of them, so that an answer that comes in time costs a small
// table's insert and erase, not a timer of the clock's shared queue. The
// timer is left armed when its entry goes; one that fires with nothing due
// is armed again for the earliest entry left, off the clock's thread.
//
//   auto fn = std::make_shared<const std::function<void()>>([cancel] { cancel.Expire(); });
//   auto at = LaterWatch::Get().Add(due, fn);
//   ...
//   (void)LaterWatch::Get().Remove(at);  // the answer went in time
#pragma once

#include <absl/container/btree_map.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "server/endpoints/request/watch_timer.h"

namespace unicorv::server::endpoints::request {

class LaterWatch final : public WatchTimer {
 public:
  // One deadline added; empty once removed or fired.
  struct At {
    base::clock::SteadyTime due{};
    uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
  };

  // The process's, on the real clock.
  static LaterWatch& Get();

  // Runs `fn` at `due` on the clock's thread, where only a hand-over may
  // run, unless Remove comes first. Not on the clock's thread. The caller
  // keeps `fn` too, so that it is not dropped on the clock's thread.
  using Fn = std::shared_ptr<const std::function<void()>>;
  At Add(base::clock::SteadyTime due, Fn fn);
  // True when it had not run yet; `at` is empty after.
  bool Remove(At& at);

  size_t Size() const;

 private:
  LaterWatch() = default;

  void Fired(uint64_t gen) override;

  // Deadlines come nearly in order, and leave soon: a B-tree's nodes take
  // them without a block each.
  absl::btree_map<std::pair<base::clock::SteadyTime, uint64_t>, Fn> entries_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
};

}  // namespace unicorv::server::endpoints::request
