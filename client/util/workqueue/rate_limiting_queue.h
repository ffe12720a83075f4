// The rate-limited queue: a delaying queue that retries a failed key after
// the delay its rate limiter asks for.
//
// Thread safety: any number of threads.
#pragma once

#include <memory>
#include <string>

#include "client/util/workqueue/delaying_queue.h"
#include "client/util/workqueue/rate_limiter.h"

namespace unicorv::client::util::workqueue {

class RateLimitingInterface : public DelayingInterface {
 public:
  // AddAfter with the limiter's delay for the key.
  virtual void AddRateLimited(const std::string& item) = 0;
  // Clears the key's failures in the limiter; the queue is not touched.
  virtual void Forget(const std::string& item) = 0;
  virtual int NumRequeues(const std::string& item) = 0;
};

class RateLimitingQueue final : public RateLimitingInterface {
 public:
  // `clock` (null: the real one) must outlive the queue.
  RateLimitingQueue(std::shared_ptr<RateLimiter> limiter, const std::string& name = "",
                    base::clock::Clock* clock = nullptr)
      : queue_(name, clock), limiter_(std::move(limiter)) {}

  void Add(const std::string& item) override { queue_.Add(item); }
  void AddAfter(const std::string& item, base::clock::Duration d) override { queue_.AddAfter(item, d); }
  void AddRateLimited(const std::string& item) override { queue_.AddAfter(item, limiter_->When(item)); }
  void Done(const std::string& item) override { queue_.Done(item); }
  void Forget(const std::string& item) override { limiter_->Forget(item); }
  std::optional<std::string> Get() override { return queue_.Get(); }
  int Len() override { return queue_.Len(); }
  int NumRequeues(const std::string& item) override { return limiter_->NumRequeues(item); }
  void ShutDown() override { queue_.ShutDown(); }
  bool ShuttingDown() override { return queue_.ShuttingDown(); }
  void NotifyWhenReady(std::function<void()> ready) override { queue_.NotifyWhenReady(std::move(ready)); }
  void BeginTurn() override { queue_.BeginTurn(); }
  void EndTurn() override { queue_.EndTurn(); }

 private:
  DelayingQueue queue_;
  std::shared_ptr<RateLimiter> limiter_;
};

std::shared_ptr<RateLimitingInterface> NewRateLimitingQueue(std::shared_ptr<RateLimiter> limiter);
std::shared_ptr<RateLimitingInterface> NewNamedRateLimitingQueue(std::shared_ptr<RateLimiter> limiter,
                                                                 const std::string& name);

}  // namespace unicorv::client::util::workqueue
