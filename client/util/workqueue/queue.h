// The work queue: hands keys from producers to a controller's workers, first
// in first out, with three promises a plain queue lacks. A key added several
// times before a worker takes it is handed out once; a key is never held by
// two workers at once; a key added while a worker holds it is handed out
// again after that worker's Done.
//
// Workers loop: Get, process, Done(key); they stop when Get returns nullopt.
// Done is called exactly once for every key Get returned.
//
// A worker may also wait without a thread of its own: NotifyWhenReady calls
// it back once a Get would return at once, and the turn it then runs
// (BeginTurn, the work with its Get, EndTurn) takes the key kept for it. The
// queue keeps at most one key for each waiting worker, so no woken worker
// finds its key gone to another; a turn that took none gives its key back.
// A queue's workers all wait one way or all the other.
//
// Thread safety: any number of producers and workers; one mutex guards the
// queue, and the metric hooks run under it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/clock/clock.h"
#include "base/thread_annotations.h"
#include "client/util/workqueue/metrics.h"

namespace unicorv::client::util::workqueue {

class Interface {
 public:
  virtual ~Interface() = default;
  // Ignored once shutting down.
  virtual void Add(const std::string& item) = 0;
  // Of a key not handed out (never, or already done): nothing.
  virtual void Done(const std::string& item) = 0;
  // Blocks for the next key; nullopt once shut down and drained.
  virtual std::optional<std::string> Get() = 0;
  // Keys waiting to be handed out; keys being processed are not counted.
  virtual int Len() = 0;
  // For good: later adds are ignored, keys already queued are still handed
  // out, then every Get returns nullopt at once.
  virtual void ShutDown() = 0;
  virtual bool ShuttingDown() = 0;

  // Calls `ready` once, under none of the queue's locks, when a key is queued
  // that no other woken worker was promised, or the queue shuts down: at once
  // when that holds already, else on the thread that makes it so (an Add, a
  // Done, ShutDown). `ready` must be short: it hands the turn elsewhere.
  virtual void NotifyWhenReady(std::function<void()> ready) = 0;
  // Around the turn `ready` started, on the thread that runs it: the turn's
  // first Get takes the promised key; EndTurn gives it back when none was
  // taken.
  virtual void BeginTurn() = 0;
  virtual void EndTurn() = 0;
};

class Queue final : public Interface {
 public:
  // An empty name reports no metrics. `clock` (null: the real one) times
  // the metrics and must outlive the queue.
  explicit Queue(const std::string& name = "", base::clock::Clock* clock = nullptr);

  void Add(const std::string& item) override;
  void Done(const std::string& item) override;
  std::optional<std::string> Get() override;
  int Len() override;
  void ShutDown() override;
  bool ShuttingDown() override;
  void NotifyWhenReady(std::function<void()> ready) override;
  void BeginTurn() override;
  void EndTurn() override;

 private:
  // The waiters a queued key or the shut-down wakes, each promised its key.
  std::vector<std::function<void()>> TakeReady() REQUIRES(mu_);
  static void Wake(std::vector<std::function<void()>> ready);
  // What the queue knows of a key it holds: one entry, so that a key's add,
  // hand-out and Done each find it once.
  struct Key {
    bool dirty = false;       // queued, or added while being processed
    bool processing = false;  // handed out, not done yet
    // First add since last handed out, and last hand-out (metrics).
    std::optional<base::clock::Time> added, started;
  };
  void MetricAdd(Key& key) REQUIRES(mu_);
  void MetricGet(Key& key) REQUIRES(mu_);
  void MetricDone(Key& key) REQUIRES(mu_);

  base::clock::Clock* clock_;
  const internal::QueueMetricSet metrics_;
  base::Mutex mu_;
  base::CondVar cond_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  // Every key dirty (queued, or added while being processed) or being
  // processed; none other.
  std::unordered_map<std::string, Key> keys_ GUARDED_BY(mu_);
  bool shutting_down_ GUARDED_BY(mu_) = false;
  std::deque<std::function<void()>> waiters_ GUARDED_BY(mu_);
  // Queued keys kept for woken workers whose turn has not taken them yet.
  size_t promised_ GUARDED_BY(mu_) = 0;
};

std::shared_ptr<Interface> New();
std::shared_ptr<Interface> NewNamed(const std::string& name);

}  // namespace unicorv::client::util::workqueue
