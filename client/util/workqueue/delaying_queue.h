// The delaying queue: a work queue that can also add a key once a delay has
// passed. When a key is asked for several times before it is due, the
// earliest time wins; a later request never postpones it.
//
// Each waiting key holds one clock timer, armed by the caller of AddAfter, so
// AddAfter never blocks and a fake clock's Step fires exactly the keys that
// are due. The timers only hand the key over to a thread that every delaying
// queue of the process shares, which adds it: a clock timer must not call
// back into the clock, and adding (metrics) reads it.
//
// Thread safety: any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/clock/clock.h"
#include "base/thread_annotations.h"
#include "client/util/workqueue/queue.h"

namespace unicorv::client::util::workqueue {

class DelayingInterface : public Interface {
 public:
  // Adds `item` once `d` has passed; at once when d <= 0. Ignored once
  // shutting down. Counts as a retry in the queue's metrics.
  virtual void AddAfter(const std::string& item, base::clock::Duration d) = 0;
};

class DelayingQueue final : public DelayingInterface {
 public:
  // `clock` (null: the real one) must outlive the queue.
  explicit DelayingQueue(const std::string& name = "", base::clock::Clock* clock = nullptr);
  ~DelayingQueue() override;

  void Add(const std::string& item) override { queue_.Add(item); }
  void AddAfter(const std::string& item, base::clock::Duration d) override;
  void Done(const std::string& item) override { queue_.Done(item); }
  std::optional<std::string> Get() override { return queue_.Get(); }
  int Len() override { return queue_.Len(); }
  // Keys still waiting for their time are dropped, never added.
  void ShutDown() override;
  bool ShuttingDown() override { return queue_.ShuttingDown(); }
  void NotifyWhenReady(std::function<void()> ready) override { queue_.NotifyWhenReady(std::move(ready)); }
  void BeginTurn() override { queue_.BeginTurn(); }
  void EndTurn() override { queue_.EndTurn(); }

 private:
  struct Waiting {
    base::clock::Time ready_at;
    uint64_t generation;
    std::unique_ptr<base::clock::Timer> timer;  // null until armed
  };
  // On the clock's timer thread, under its lock.
  void Fired(const std::string& item, uint64_t generation);
  // On the shared thread: adds the fired keys still waiting.
  void Drain();

  base::clock::Clock* clock_;
  Queue queue_;
  const std::shared_ptr<CounterMetric> retries_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::unordered_map<std::string, Waiting> waiting_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, uint64_t>> fired_ GUARDED_BY(mu_);
  uint64_t next_generation_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool drain_posted_ GUARDED_BY(mu_) = false;  // a Drain is queued or running
};

std::shared_ptr<DelayingInterface> NewDelayingQueue();
std::shared_ptr<DelayingInterface> NewNamedDelayingQueue(const std::string& name);

}  // namespace unicorv::client::util::workqueue
